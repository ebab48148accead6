// Bounds-checked building and reading of little-endian frames.
//
// FrameWriter writes into a fixed span; the first write that would run past
// its end sets a sticky error and writes nothing, so a command builds its
// whole request and checks ok() once. FrameReader reads from a span and
// fails, reading nothing, when a field would run past its end. Neither ever
// casts a byte pointer to a wider type.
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

class FrameReader {
 public:
  explicit FrameReader(std::span<const std::uint8_t> data, std::size_t offset = 0)
      : data_(data), pos_(offset <= data.size() ? offset : data.size()) {}

  bool U16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    v = LoadU16(data_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (remaining() < 4) return false;
    v = LoadU32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool Bytes(std::span<std::uint8_t> out) {
    if (remaining() < out.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  bool Skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

}  // namespace sm::device
