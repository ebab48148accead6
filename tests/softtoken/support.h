// Test support: a provisioned token in a scratch directory and frame helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/command_codes.h"
#include "support/private_dir.h"
#include "token/token.h"

namespace sm::softtoken::testing {

// Whether this binary routed its private keys' OpenSSL allocations to the
// secure heap before main (RouteKeyAllocations).
extern const bool kKeyAllocationsRouted;

inline constexpr const char* kPin = "4711-pin";
inline constexpr const char* kSecurePassword = "secure-pw";

Bytes Hex(const std::string& hex);
Bytes Text(const std::string& s);

// A request frame: command code, channel, header words, then the payload.
Bytes Frame(std::uint16_t code, std::uint16_t channel, std::initializer_list<std::uint16_t> words = {},
            ByteView payload = {});
// A zero-terminated string padded to even length, as the library sends it.
Bytes PaddedString(const std::string& s);

struct Answer {
  bool malformed = false;
  std::uint16_t sw = 0;
  std::uint16_t length = 0;
  Bytes data;
};
Answer Parse(const Response& r);

// The places where `needle` occurs in this process's private writable
// memory, the needle's own bytes not counted: in mappings kept out of core
// dumps (MADV_DONTDUMP: the secret pages and OpenSSL's secure heap) and
// elsewhere (the ordinary heap, stacks, data).
struct Occurrences {
  std::size_t secret = 0;
  std::size_t other = 0;
};
Occurrences FindInMemory(ByteView needle);
// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps.
std::string MappingFlags(const void* p);

// A scratch directory removed at the end of the test.
class ScratchDir : public sm::test::PrivateDir {
 public:
  ScratchDir() : PrivateDir("smtoken-test") {}
};

// Provisions one token per test binary (RSA key generation is the slow
// part) and hands each test a fresh copy of its store.
class TokenFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // A token loaded from this test's copy of the store.
  std::unique_ptr<Token> LoadToken();
  void Reload() { token_.reset(); token_ = LoadToken(); }

  Answer Run(const Bytes& frame) { return Parse(token_->Execute(frame)); }
  std::uint16_t OpenChannel();
  void Login(std::uint16_t channel);

  const std::filesystem::path& stateDir() const { return state_->path(); }

  // Replaces this test's store (the token must be closed) with the store
  // of fixtures/store_1_0_0.sql, as smtokend 1.0.0 wrote it.
  void WriteEarlierStore();
  // Runs `sql` on this test's store (the token must be closed).
  void EditStore(const std::string& sql);

  std::unique_ptr<ScratchDir> state_;
  std::unique_ptr<Token> token_;
  std::uint16_t ch_ = 0;  // a channel opened by SetUp, not logged in

 private:
  static std::filesystem::path* templateDir_;
};

}  // namespace sm::softtoken::testing
