// Bounds-checked building of little-endian frames.
//
// FrameWriter writes into a fixed span; the first write that would run past
// its end sets a sticky error and writes nothing, so a command builds its
// whole request and checks ok() once. It never casts a byte pointer to a
// wider type. Responses are read at fixed offsets after the exchange has
// checked their status and length (SecModule::ResponseU16 and ResponseU32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/byte_order.h"

namespace sm::device {

using sm::LoadU16;
using sm::LoadU32;
using sm::StoreU16;
using sm::StoreU32;

class FrameWriter {
 public:
  explicit FrameWriter(std::span<std::uint8_t> buffer, std::size_t offset = 0)
      : buffer_(buffer), pos_(offset), ok_(offset <= buffer.size()) {}

  FrameWriter& U16(std::uint16_t v) {
    if (Reserve(2)) StoreU16(buffer_.data() + pos_ - 2, v);
    return *this;
  }
  FrameWriter& U32(std::uint32_t v) {
    if (Reserve(4)) StoreU32(buffer_.data() + pos_ - 4, v);
    return *this;
  }
  FrameWriter& Bytes(std::span<const std::uint8_t> bytes) {
    if (Reserve(bytes.size()) && !bytes.empty()) {
      std::memcpy(buffer_.data() + pos_ - bytes.size(), bytes.data(), bytes.size());
    }
    return *this;
  }
  FrameWriter& Bytes(const void* data, std::size_t n) {
    return Bytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), n));
  }
  FrameWriter& Fill(std::uint8_t value, std::size_t n) {
    if (Reserve(n) && n > 0) std::memset(buffer_.data() + pos_ - n, value, n);
    return *this;
  }

  bool ok() const { return ok_; }
  // Bytes written so far, counted from the start of the buffer.
  std::size_t size() const { return pos_; }

 private:
  bool Reserve(std::size_t n) {
    if (!ok_ || n > buffer_.size() - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }

  std::span<std::uint8_t> buffer_;
  std::size_t pos_;
  bool ok_;
};

}  // namespace sm::device
