// The eight library calls that stream whole chunks, and what a benchmark of
// one needs: its stream begun on a module, the call itself, and the same
// chunks framed by hand on the module's channel.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rig.h"

namespace sm::bench {

// The application area's word address and its whole chunks (16046 bytes).
constexpr std::uint16_t kApplicationArea = 0x50A8;
constexpr std::size_t kNonVolatileChunks = 7;

// An AES-128-CBC working key generated on the token and a stream begun on
// it in one direction.
class AesStream {
 public:
  explicit AesStream(Module& m, bool encrypt = true);
  ~AesStream();
  AesStream(const AesStream&) = delete;
  AesStream& operator=(const AesStream&) = delete;
  std::uint32_t key() const { return key_; }
  std::uint16_t rc() const { return rc_; }
  bool Ready(benchmark::State& state);

 private:
  Module& m_;
  std::uint32_t key_ = 0;
  std::uint16_t rc_ = 0;
};

// Every library call that streams whole chunks through DeviceLink::RunBulk,
// with the chunk header it sends: what the hand-framed baseline sends too.
enum class Stream { kNone, kEncrypt, kDecrypt, kMac, kHash };
struct BulkUser {
  const char* name;
  std::uint16_t code;
  bool fourthWord;    // the header carries a fourth word
  bool nonVolatile;   // the fourth word is the word address, stepping by a chunk
  bool sends;         // a request carries its chunk
  bool receives;      // a reply carries its chunk
  bool login;
  Stream stream;
};
inline constexpr BulkUser kBulkUsers[] = {
    {"SM_GenRandom", 42, true, false, false, true, false, Stream::kNone},
    {"SM_COMMTEST", 44, false, false, true, true, false, Stream::kNone},
    {"SM_EncryptUpdate", 29, true, false, true, true, true, Stream::kEncrypt},
    {"SM_DecryptUpdate", 32, true, false, true, true, true, Stream::kDecrypt},
    {"SM_MacUpdate", 38, true, false, true, false, true, Stream::kMac},
    {"SM_HashUpdate", 35, false, false, true, false, false, Stream::kHash},
    {"SM_WriteNonVolatile", 8, true, true, true, false, true, Stream::kNone},
    {"SM_ReadNonVolatile", 9, true, true, false, true, false, Stream::kNone},
};
// The user of that name; aborts for a name not in kBulkUsers.
const BulkUser& User(const char* name);

// Bytes of one call: the run's size, or the application area's whole chunks.
std::size_t BulkBytes(const BulkUser& u);

// The stream a user's calls feed, begun on the module for the life of the
// object; the token keeps it per channel, so hand-framed requests on the
// module's channel feed it too.
class BulkSetup {
 public:
  BulkSetup(Module& m, const BulkUser& u);
  bool Ready(benchmark::State& state);

 private:
  std::optional<AesStream> aes_;
  std::uint16_t rc_ = 0;
};

// The user's library call on `bytes` (whole chunks) of `in` / `out`.
std::uint16_t CallBulk(const BulkUser& u, std::uint32_t h, const std::uint8_t* in, std::size_t bytes,
                       std::uint8_t* out);

// A bulk user's chunk requests framed by hand, with the chunk header the
// library builds for it, sent two in flight on the module's channel from the
// caller's buffers, each reply's data copied to the caller's output as the
// library does.
class HandFramedUser {
 public:
  HandFramedUser(HandFramed& hand, const BulkUser& u);
  bool Run(std::size_t chunks, const std::uint8_t* in, std::uint8_t* out);

 private:
  HandFramed& hand_;
  const BulkUser& u_;
  std::vector<std::uint8_t> header_;
};

// A module set up for a bulk user (logged in, its stream begun) with a
// hand-framed client on its channel.
struct BulkRig {
  explicit BulkRig(const BulkUser& u) : m(u.login), setup(m, u), hand(m), frames(hand, u) {}
  bool Ready(benchmark::State& state) { return m.Ready(state) && setup.Ready(state); }
  Module m;
  BulkSetup setup;
  HandFramed hand;
  HandFramedUser frames;
};

}  // namespace sm::bench
