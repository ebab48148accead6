// TokenTest: a module opened through the exports on the scripted device, in
// a private device directory, with a small model of the token behind it.
//
// SetUp opens the module (the open request is answered with channel
// kChannel) and TearDown closes it. An exchange request is answered by the
// first of:
//   1. the open and close requests: channel kChannel, success;
//   2. the script installed for its command code with Answer();
//   3. the test's Script(), which sees each request with its index among the
//      exchanges since the last Mark() and the model's answer;
//   4. the model, for the commands it plays:
//        test, version, module status, resource status: fixed answers;
//        random bytes: RandomByte(index, i); echo: the data sent;
//        hash init: ModelInitialValue(), except in mode 0 (no data);
//        hash final: ModelDigest();
//        cipher updates and finals: the data sent, every byte XOR kCipherMask
//        (decrypting what was encrypted gives the input back); MAC update:
//        success; MAC final: kTokenMac;
//        non-volatile reads and writes: a store of 65536 words, only while
//        PlayMemory() is on (a write the script answers is not kept);
//   5. the device's queue (device_.Push()), then the device's default reply
//      (success, no data). A reply queued for a command the model plays is
//      therefore left for the next command it does not play.
// So a test scripts only what it wants to differ. Other requests (control
// codes) are left to the device's script.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chunk_size.h"
#include "base/command_codes.h"
#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::test {

using StatusCode = std::uint16_t;

// Not a small number, so that it cannot be mistaken for another field.
inline constexpr std::uint16_t kChannel = 0x1234;
inline constexpr std::uint8_t kChannelLow = kChannel & 0xFF;
inline constexpr std::uint8_t kChannelHigh = kChannel >> 8;
inline constexpr std::uint8_t kCipherMask = 0x5A;
inline constexpr std::uint8_t kTokenMac[8] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8};

// The little-endian word at `offset`, or 0xFFFF when the bytes end before it.
inline std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return offset + 2 <= bytes.size() ? static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8) : 0xFFFF;
}
inline std::uint16_t FrameWord(const Request& r, std::size_t offset) { return Word(r.input, offset); }
inline std::uint16_t FrameCode(const Request& r) { return FrameWord(r, 0); }

// `n` bytes that are easy to recognise and differ per `seed`; no run of them
// repeats within a chunk.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 0);

inline bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The byte the model's random source gives at position `i` of the answer to
// the `index`-th request of an operation.
std::uint8_t RandomByte(std::size_t index, std::size_t i);
// The model's 32-byte results (hash final and hash init in modes other than 0).
std::vector<std::uint8_t> ModelDigest();
std::vector<std::uint8_t> ModelInitialValue();

// The model's stand-in cipher, applied both ways.
std::vector<std::uint8_t> Mask(std::span<const std::uint8_t> data);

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

// Names a parameterised case by its `name` field.
template <typename Param>
std::string CaseName(const ::testing::TestParamInfo<Param>& param) {
  return param.param.name;
}

// A request as the test expects it on the wire, byte for byte.
struct ExpectedRequest {
  std::vector<std::uint8_t> input;
  std::uint32_t outLength;
};

// What a test expects of one exchange request: its header words and sizes.
struct FrameShape {
  std::uint16_t code;
  std::uint16_t word4;
  std::optional<std::uint16_t> word6;
  std::size_t sent;       // bytes of the request frame
  std::uint32_t offered;  // bytes offered for the response
};

// Checks that `sent` are exchange requests on kChannel of the given shapes.
void ExpectFrames(const std::vector<Request>& sent, const std::vector<FrameShape>& shapes);

// The token's non-volatile memory: 65536 words, initially Initial() of the
// byte address so that every read brings recognisable data. Thread-safe.
class NonVolatileStore {
 public:
  NonVolatileStore();
  static std::uint8_t Initial(std::size_t byteAddress) { return static_cast<std::uint8_t>(byteAddress * 13 + 5); }

  // Answers a read (9) or write (8) request; an address range beyond the
  // memory gets 0x6A82, a write whose data disagrees with its word count
  // 0x6700. A write is kept unless `keep` is false.
  Reply Answer(const Request& r, bool keep = true);
  // `n` bytes from word address `wordAddress`.
  std::vector<std::uint8_t> At(std::uint16_t wordAddress, std::size_t n) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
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
  // Answers a request itself, or returns nullopt to leave it to the model
  // and the queue. `index` counts the exchanges since the last Mark();
  // `model` is the model's answer (success with no data for a command the
  // model does not play).
  using ScriptFn = std::function<std::optional<Reply>(const Request&, std::size_t index, const Reply& model)>;
  using AnswerFn = std::function<Reply(const Request&)>;

  TokenTest();
  ~TokenTest() override;

  void SetUp() override;
  void TearDown() override;

  // The model's answer to an exchange, or nullopt for a command it does not
  // play.
  std::optional<Reply> Model(const Request& r, std::size_t index);

  // Answers command `code` with `answer` from now on.
  void Answer(std::uint16_t code, AnswerFn answer);
  void AnswerWith(std::uint16_t code, std::vector<std::uint8_t> frame);
  void Script(ScriptFn script);
  // Turns the non-volatile store on or off (off: reads and writes go to the
  // queue).
  void PlayMemory(bool on = true) { playMemory_.store(on); }

  // Forgets what was sent so far: the lists below start anew and the
  // exchange index starts at 0 again.
  void Mark();
  // Every request of any code since the module was opened or the last Mark().
  std::vector<Request> Requests() const;
  // The exchange requests among them.
  std::vector<Request> Exchanges() const;
  // The one exchange request among them (a test failure when there is not
  // exactly one).
  Request OnlyExchange() const;
  // True when the requests include the channel reset with which every
  // failed exchange is followed.
  bool Recovered() const;
  // Compares Exchanges() with `expected`, byte for byte.
  void ExpectSent(const std::vector<ExpectedRequest>& expected) const;

  // A second module on channel 0: it exists but is not open. Closed with
  // the fixture.
  std::uint32_t NotOpenModule();

  static void SM_CALL OnProgress(std::uint32_t userData);
  // Installs OnProgress, with `userData`, counting into progress_.
  void CountProgress(std::uint32_t userData = 0x5EC0DE);

  // The store outlives the device whose handler uses it.
  TempDeviceDir dir_;
  NonVolatileStore store_;
  ScriptedDevice device_{dir_.path()};
  std::uint32_t handle_ = 0;
  Progress progress_;

 private:
  std::optional<Reply> Handle(const Request& r);

  std::atomic<bool> playMemory_{false};
  mutable std::mutex mutex_;
  std::map<std::uint16_t, AnswerFn> answers_;  // guarded by mutex_
  ScriptFn script_;                            // guarded by mutex_
  std::size_t index_ = 0;                      // guarded by mutex_
  std::size_t mark_ = 0;                       // guarded by mutex_
  std::uint32_t notOpen_ = 0;
};

}  // namespace sm::test
