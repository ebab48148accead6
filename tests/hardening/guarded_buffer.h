// A caller buffer that ends right before an inaccessible page, so that a
// byte written (or read) past its end faults at once. The bytes in front of
// it, up to the start of its mapping, are filled like the buffer and checked
// by Intact(), which catches writes before it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace sm::hardening {

class GuardedBuffer {
 public:
  static constexpr std::uint8_t kFill = 0xA5;

  explicit GuardedBuffer(std::size_t size) : size_(size) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    dataPages_ = (size + page_ - 1) / page_ + (size % page_ == 0 ? 1 : 0);
    mapLength_ = (dataPages_ + 1) * page_;
    void* map = mmap(nullptr, mapLength_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap");
    map_ = static_cast<std::uint8_t*>(map);
    if (mprotect(map_ + dataPages_ * page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    Reset();
  }
  ~GuardedBuffer() { munmap(map_, mapLength_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  std::uint8_t* data() { return map_ + dataPages_ * page_ - size_; }
  std::size_t size() const { return size_; }

  void Reset() { std::memset(map_, kFill, dataPages_ * page_); }
  // No byte of the buffer changed.
  bool Untouched() const { return Unchanged(map_, dataPages_ * page_); }
  // No byte in front of the buffer changed.
  bool Intact() const { return Unchanged(map_, dataPages_ * page_ - size_); }
  // Bytes of the buffer that differ from the fill.
  std::size_t Written() const {
    std::size_t n = 0;
    const std::uint8_t* p = map_ + dataPages_ * page_ - size_;
    for (std::size_t i = 0; i < size_; ++i) n += p[i] != kFill;
    return n;
  }

 private:
  static bool Unchanged(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != kFill) return false;
    }
    return true;
  }

  std::size_t size_;
  std::size_t page_ = 0;
  std::size_t dataPages_ = 0;
  std::size_t mapLength_ = 0;
  std::uint8_t* map_ = nullptr;
};

}  // namespace sm::hardening
