// A module opened on the scripted device, with a small model of the token
// behind it, for the tests of the bulk transfers, the information commands
// and device hashing. All of them drive the library through its exports.
//
// The model answers every exchange as a well-behaved token would (echo,
// random bytes from a pattern, hash results), so a test only scripts what it
// wants to differ: through Script(), which sees each request with its index
// among the requests of the operation under test and the model's answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::test {

inline constexpr std::uint16_t kChannel = 7;
inline constexpr std::size_t kChunk = 2032;

std::uint16_t FrameCode(const Request& r);
std::uint16_t FrameWord(const Request& r, std::size_t offset);

// The byte the model's random source gives at position `i` of the answer to
// the `index`-th request of an operation.
std::uint8_t RandomByte(std::size_t index, std::size_t i);
// The model's 32-byte results (hash final and hash init in modes other than 0).
std::vector<std::uint8_t> ModelDigest();
std::vector<std::uint8_t> ModelInitialValue();

// `n` bytes of a pattern that differs per `seed`.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed);

// Little-endian frame builder for expected requests.
class Bytes {
 public:
  Bytes& U16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  Bytes& Append(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Bytes& Fill(std::uint8_t value, std::size_t n) {
    bytes_.insert(bytes_.end(), n, value);
    return *this;
  }
  operator std::vector<std::uint8_t>() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A request as the test expects it on the wire.
// Names a parameterised case by its `name` field.
template <typename Param>
std::string CaseName(const ::testing::TestParamInfo<Param>& param) {
  return param.param.name;
}

struct ExpectedRequest {
  std::vector<std::uint8_t> input;
  std::uint32_t outLength;
};

class TokenTest : public ::testing::Test {
 public:
  // Callback state: counts calls and can stop the run before a given call.
  struct Progress {
    std::uint32_t handle = 0;
    int calls = 0;
    int stopBeforeChunk = -1;  // call SM_StopCurrentTask in the call before this chunk
    std::uint32_t lastUserData = 0;
    std::uint16_t stopResult = 0xFFFF;  // what SM_StopCurrentTask returned
  };

 protected:
  // Answers a request itself, or returns nullopt for the model's answer
  // (`model`). `index` counts the exchanges of the operation under test.
  using ScriptFn = std::function<std::optional<Reply>(const Request&, std::size_t index, const Reply& model)>;

  void SetUp() override;
  void TearDown() override;

  // The model's answer to an exchange of the operation under test.
  static Reply Model(const Request& r, std::size_t index);

  void Script(ScriptFn script);
  // The exchanges sent since the module was opened, or since the last Mark().
  std::vector<Request> Sent() const;
  void Mark();
  // Every request of any code since the last Mark().
  std::vector<Request> AllSince() const;
  // Compares the exchanges since the last Mark() with `expected`, byte for byte.
  void ExpectSent(const std::vector<ExpectedRequest>& expected) const;

  static void SM_CALL OnProgress(std::uint32_t userData);
  // Installs OnProgress, with `userData`, counting into progress_.
  void CountProgress(std::uint32_t userData = 0x5EC0DE);

  TempDeviceDir dir_;
  std::unique_ptr<ScriptedDevice> device_;
  std::uint32_t handle_ = 0;
  Progress progress_;

 private:
  mutable std::mutex mutex_;
  ScriptFn script_;
  std::size_t index_ = 0;  // guarded by mutex_
  std::size_t mark_ = 0;
};

}  // namespace sm::test
