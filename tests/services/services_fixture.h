// A module opened on the scripted device, and helpers to read the frames it
// sends. The device answers the open request with channel 7 and, when asked
// to, plays a non-volatile memory that keeps what commands 8 and 9 move.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::test {

inline constexpr std::uint16_t kChannel = 7;

inline std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

// Bytes that are easy to recognise: seed, seed + 1, ... (mod 256).
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

inline bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The token's non-volatile memory: 65536 words, initially a pattern of the
// byte address so that every read brings recognisable data.
class NonVolatileStore {
 public:
  NonVolatileStore() : bytes_(2 * 0x10000) {
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = Initial(i);
  }
  static std::uint8_t Initial(std::size_t byteAddress) { return static_cast<std::uint8_t>(byteAddress * 13 + 5); }

  Reply Answer(const Request& r) {
    std::lock_guard lock(mutex_);
    const std::size_t words = Word(r.input, 4);
    const std::size_t at = 2 * std::size_t{Word(r.input, 6)};
    if (at + 2 * words > bytes_.size()) return Reply::Ok(Frame(0x6A82, 0));
    if (Word(r.input, 0) == 8) {
      if (r.input.size() != 8 + 2 * words) return Reply::Ok(Frame(0x6700, 0));
      std::copy(r.input.begin() + 8, r.input.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
      return Reply::Ok(Frame(0, 0));
    }
    return Reply::Ok(Frame(0, static_cast<std::uint16_t>(2 * words),
                           std::span(bytes_.data() + at, 2 * words)));
  }
  std::vector<std::uint8_t> At(std::uint16_t wordAddress, std::size_t n) const {
    std::lock_guard lock(mutex_);
    const auto from = bytes_.begin() + 2 * std::ptrdiff_t{wordAddress};
    return {from, from + static_cast<std::ptrdiff_t>(n)};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
};

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() : device_(dir_.path()) {
    device_.SetHandler([this](const Request& r) -> std::optional<Reply> {
      if (r.code != kCodeExchange || r.input.size() < 4) return std::nullopt;
      const std::uint16_t code = Word(r.input, 0);
      if (code == 0) return Reply::Ok(Frame(0, 2, {kChannel, 0}));
      if (code == 1) return Reply::Ok(Frame(0, 0));
      if ((code == 8 || code == 9) && emulateMemory_.load()) return store_.Answer(r);
      return std::nullopt;
    });
    EXPECT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
    opened_ = device_.RequestCount();
  }
  ~ServicesTest() override { SM_CloseSecModule(handle_); }

  // Exchange frames sent since the module was opened.
  std::vector<Request> Frames() const {
    std::vector<Request> frames;
    const std::vector<Request> all = device_.Requests();
    for (std::size_t i = opened_; i < all.size(); ++i) {
      if (all[i].code == kCodeExchange) frames.push_back(all[i]);
    }
    return frames;
  }
  // The only frame sent since the module was opened.
  Request OnlyFrame() const {
    const std::vector<Request> frames = Frames();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Request{} : frames.back();
  }
  // Every request of any kind sent since the module was opened.
  std::size_t Sent() const { return device_.RequestCount() - opened_; }
  void ForgetSent() { opened_ = device_.RequestCount(); }

  // The store outlives the device whose handler uses it.
  TempDeviceDir dir_;
  NonVolatileStore store_;
  std::atomic<bool> emulateMemory_{false};
  ScriptedDevice device_;
  std::uint32_t handle_ = 0;
  std::size_t opened_ = 0;
};

}  // namespace sm::test
