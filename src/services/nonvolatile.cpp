// Non-volatile memory: moving bytes to and from word addresses, and the
// application area built on it.
#include <cstring>

#include "base/command_codes.h"
#include "device/frame.h"
#include "services/memory.h"

namespace sm::services {
namespace {


constexpr std::uint16_t kApplicationArea = 0x50A8;
constexpr std::uint32_t kApplicationAreaSize = 16046;
constexpr std::size_t kHeaderLength = 8;

void WriteHeader(SecModule& module, std::uint16_t code, std::uint16_t words, std::uint16_t wordAddress) {
  module.BeginCommand(code).U16(words).U16(wordAddress);
}

}  // namespace

StatusCode ApplicationAreaAddress(std::uint32_t offset, std::uint32_t length, std::uint16_t& wordAddress) {
  if (offset % 2 != 0 || length % 2 != 0) return kLengthRule;
  // Compared without wrap-around: an offset beyond the area always fails.
  if (offset > kApplicationAreaSize || length > kApplicationAreaSize - offset) return kLengthRule;
  if (length == 0) return kLengthRule;
  wordAddress = static_cast<std::uint16_t>(kApplicationArea + offset / 2);
  return kOk;
}

StatusCode WriteNonVolatileAt(SecModule& module, std::uint16_t wordAddress, const std::uint8_t* data,
                              std::uint32_t length) {
  if (!module.IsOpen()) return kNotOpen;
  const std::uint32_t rest = length % device::kChunkSize;
  const std::uint32_t whole = length - rest;
  if (whole != 0) {
    WriteHeader(module, command::kWriteNonVolatile, device::kChunkWords, wordAddress);
    if (StatusCode status = module.RunBulk(kHeaderLength, data, whole, nullptr); status != kOk) return status;
  }
  if (rest == 0) return kOk;
  device::FrameWriter writer = module.BeginCommand(command::kWriteNonVolatile);
  writer.U16(static_cast<std::uint16_t>(rest / 2))
      .U16(static_cast<std::uint16_t>(wordAddress + whole / 2))
      .Bytes(data + whole, rest);
  if (!writer.ok()) return kLengthRule;
  StatusCode status = module.Transact(writer.size(), 4);
  // The data may be key material: it does not stay in the buffer.
  module.WipeBuffer(writer.size());
  return status;
}

StatusCode ReadNonVolatileAt(SecModule& module, std::uint16_t wordAddress, std::uint8_t* buffer, std::uint32_t length) {
  if (!module.IsOpen()) return kNotOpen;
  const std::uint32_t rest = length % device::kChunkSize;
  const std::uint32_t whole = length - rest;
  if (whole != 0) {
    WriteHeader(module, command::kReadNonVolatile, device::kChunkWords, wordAddress);
    if (StatusCode status = module.RunBulk(kHeaderLength, nullptr, whole, buffer); status != kOk) return status;
  }
  if (rest == 0) return kOk;
  WriteHeader(module, command::kReadNonVolatile, static_cast<std::uint16_t>(rest / 2),
              static_cast<std::uint16_t>(wordAddress + whole / 2));
  StatusCode status = module.Transact(kHeaderLength, 4 + rest, {.lengthWord = static_cast<int>(rest)});
  if (status == kOk) std::memcpy(buffer + whole, module.ResponseData().data(), rest);
  module.WipeBuffer(4 + rest);
  return status;
}

StatusCode WriteNonVolatile(SecModule& module, std::uint16_t wordAddress, const std::uint8_t* data,
                            std::uint32_t length) {
  return WriteNonVolatileAt(module, wordAddress, data, length);
}

StatusCode ReadNonVolatile(SecModule& module, std::uint16_t wordAddress, std::uint8_t* buffer, std::uint32_t length) {
  return ReadNonVolatileAt(module, wordAddress, buffer, length);
}

}  // namespace sm::services
