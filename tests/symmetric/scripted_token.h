// A small token behind the scripted device service, for the symmetric tests.
//
// It answers the open request with channel 7 and the close request with
// success. Cipher requests (29, 30, 32, 33) are answered by a stand-in
// cipher, every byte XOR 0x5A, so that decrypting what was encrypted gives
// the input back and a test can compute every expected output itself; its
// answer carries as many bytes as the request's data, filler included.
// MAC requests are answered with status 0 (update) or a fixed 8-byte code
// (final). Any code a test scripts with Answer() is answered by that script
// instead; every other request falls through to the device's queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::test {

using StatusCode = std::uint16_t;

inline constexpr std::uint16_t kChannel = 7;
inline constexpr std::uint8_t kCipherMask = 0x5A;
inline constexpr std::uint8_t kTokenMac[8] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8};

inline std::uint16_t U16At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return offset + 2 <= bytes.size() ? static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8) : 0xFFFF;
}
inline std::uint16_t FrameCode(const Request& r) { return U16At(r.input, 0); }

// The stand-in cipher, applied both ways.
inline std::vector<std::uint8_t> Mask(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  for (std::uint8_t& b : out) b ^= kCipherMask;
  return out;
}

// Bytes 0, 1, 2, ... (mod 251, so no run repeats within a chunk).
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return out;
}

class SymmetricTest : public ::testing::Test {
 protected:
  using Script = std::function<Reply(const Request&)>;

  SymmetricTest() {
    device_.SetHandler([this](const Request& r) -> std::optional<Reply> { return Handle(r); });
  }
  ~SymmetricTest() override {
    if (handle_ != 0) SM_CloseSecModule(handle_);
  }

  void SetUp() override {
    ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
    ASSERT_NE(handle_, 0u);
    opened_ = device_.RequestCount();
  }

  // Answers command `code` with `script` from now on.
  void Answer(std::uint16_t code, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[code] = std::move(script);
  }
  void AnswerWith(std::uint16_t code, std::vector<std::uint8_t> frame) {
    Answer(code, [frame](const Request&) { return Reply::Ok(frame); });
  }

  // Every request the test's calls sent (the module's opening excluded).
  std::vector<Request> Sent() const {
    std::vector<Request> all = device_.Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(opened_), all.end()};
  }

  TempDeviceDir dir_;
  ScriptedDevice device_{dir_.path()};
  std::uint32_t handle_ = 0;

 private:
  std::optional<Reply> Handle(const Request& r) {
    if (r.code != kCodeExchange) return std::nullopt;
    const std::uint16_t code = FrameCode(r);
    if (code == 0) return Reply::Ok(Frame(0, 2, {kChannel, 0}));
    if (code == 1) return Reply::Ok(Frame(0, 0));
    {
      std::lock_guard lock(mutex_);
      if (auto it = scripts_.find(code); it != scripts_.end()) return it->second(r);
    }
    switch (code) {
      case 29: case 30: case 32: case 33: {
        const auto data = std::span(r.input).subspan(std::min<std::size_t>(8, r.input.size()));
        return Reply::Ok(Frame(0, static_cast<std::uint16_t>(data.size()), Mask(data)));
      }
      case 38:
        return Reply::Ok(Frame(0, 0));
      case 39:
        return Reply::Ok(Frame(0, 8, kTokenMac));
      default:
        return std::nullopt;
    }
  }

  std::size_t opened_ = 0;
  std::mutex mutex_;
  std::map<std::uint16_t, Script> scripts_;
};

// What a test expects of one exchange request.
struct FrameShape {
  std::uint16_t code;
  std::uint16_t word4;
  std::optional<std::uint16_t> word6;
  std::size_t sent;     // bytes of the request frame
  std::uint32_t offered; // bytes offered for the response
};

inline void ExpectFrames(const std::vector<Request>& sent, const std::vector<FrameShape>& shapes) {
  ASSERT_EQ(sent.size(), shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i);
    const Request& r = sent[i];
    EXPECT_EQ(r.code, kCodeExchange);
    EXPECT_EQ(FrameCode(r), shapes[i].code);
    EXPECT_EQ(U16At(r.input, 2), kChannel);
    EXPECT_EQ(U16At(r.input, 4), shapes[i].word4);
    if (shapes[i].word6) {
      EXPECT_EQ(U16At(r.input, 6), *shapes[i].word6);
    }
    EXPECT_EQ(r.input.size(), shapes[i].sent);
    EXPECT_EQ(r.outLength, shapes[i].offered);
  }
}

}  // namespace sm::test
