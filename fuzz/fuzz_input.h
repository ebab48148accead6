// The fuzz input as two independent streams: the front decides what the
// application does, the back what the device answers. Each side reads its
// own end, so the two never depend on how the threads interleave. When the
// streams meet, every read returns 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sm::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), front_(0), back_(size) {}

  std::uint8_t Front() {
    std::lock_guard lock(mutex_);
    return front_ < back_ ? data_[front_++] : 0;
  }
  std::uint16_t FrontU16() { return static_cast<std::uint16_t>(Front() | Front() << 8); }
  std::uint32_t FrontU32() { return FrontU16() | static_cast<std::uint32_t>(FrontU16()) << 16; }

  std::uint8_t Back() {
    std::lock_guard lock(mutex_);
    return front_ < back_ ? data_[--back_] : 0;
  }
  std::uint16_t BackU16() { return static_cast<std::uint16_t>(Back() | Back() << 8); }
  // Up to `n` bytes from the back; fewer when the input runs out.
  std::vector<std::uint8_t> BackBytes(std::size_t n) {
    std::lock_guard lock(mutex_);
    const std::size_t take = std::min(n, back_ - front_);
    std::vector<std::uint8_t> out(data_ + back_ - take, data_ + back_);
    back_ -= take;
    return out;
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return front_ >= back_;
  }

 private:
  std::mutex mutex_;
  const std::uint8_t* data_;
  std::size_t front_;
  std::size_t back_;
};

}  // namespace sm::fuzz
