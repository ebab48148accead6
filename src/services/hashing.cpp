// Hashing on the token: init, update and final of a device hash stream.
// The hash state lives on the token; the library keeps none.
#include <algorithm>
#include <cstring>

#include "base/command_codes.h"
#include "module/chunking.h"
#include "services/hashing.h"

namespace sm::services {
namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kValueSize = 32;  // initial value and result
constexpr std::uint8_t kPadByte = 0xAA;

// Feeds `length` bytes (a non-zero multiple of 16): the whole chunks through
// DeviceLink::RunBulk, the rest by one update request.
StatusCode Update(SecModule& module, const std::uint8_t* data, std::uint32_t length) {
  return TransferInChunks(module, {.code = command::kHashUpdate}, data, length, nullptr, [&](const RestPiece& rest) {
    FrameWriter writer = module.BeginCommand(command::kHashUpdate);
    writer.U16(static_cast<std::uint16_t>(rest.length / 2)).Bytes(rest.source, rest.length);
    if (!writer.ok()) return StatusCode{kLengthRule};
    const StatusCode status = module.Transact(writer.size(), kStatusResponseSize);
    // The data may be confidential: it does not stay in the buffer.
    module.WipeBuffer(writer.size());
    return status;
  });
}

}  // namespace

StatusCode HashInit(SecModule& module, std::uint8_t* initialValue, std::uint32_t mode) {
  if (!module.IsOpen()) return kNotOpen;
  FrameWriter writer = module.BeginCommand(command::kHashInit);
  writer.U16(static_cast<std::uint16_t>(mode));
  if (mode == 0) {
    // The caller's initial value goes to the token; nothing comes back.
    writer.Bytes(initialValue, kValueSize);
    const StatusCode status = module.Transact(writer.size(), kStatusResponseSize);
    module.WipeBuffer(writer.size());
    return status;
  }
  const StatusCode status = module.Transact(writer.size(), kStatusResponseSize + kValueSize);
  // The token's value is taken only when it says it sent one; any other
  // length word leaves the caller's buffer as it was, and is no error.
  if (status == kOk && module.ResponseLength() == kValueSize) {
    std::memcpy(initialValue, module.ResponseData().data(), kValueSize);
  }
  module.WipeBuffer(kStatusResponseSize + kValueSize);
  return status;
}

StatusCode HashUpdate(SecModule& module, const std::uint8_t* data, std::uint32_t length) {
  if (!module.IsOpen()) return kNotOpen;
  if (length == 0 || length % kBlockSize != 0) return kLengthRule;
  return Update(module, data, length);
}

StatusCode HashFinal(SecModule& module, const std::uint8_t* data, std::uint32_t length, std::uint8_t* digest) {
  if (!module.IsOpen()) return kNotOpen;
  // The last part is never empty unless the whole input is: a length that is
  // a multiple of 2032 keeps its last chunk for the final request, which
  // then needs no pad.
  std::uint32_t last = length % kChunkSize;
  if (last == 0 && length != 0) last = kChunkSize;
  const std::uint32_t prefix = length - last;
  if (prefix != 0) {
    if (StatusCode status = Update(module, data, prefix); status != kOk) return status;
  }

  const std::uint32_t pad = (kBlockSize - last % kBlockSize) % kBlockSize;
  FrameWriter writer = module.BeginCommand(command::kHashFinal);
  writer.U16(static_cast<std::uint16_t>((last + pad) / 2)).Bytes(data + prefix, last).Fill(kPadByte, pad);
  if (!writer.ok()) return kLengthRule;
  const StatusCode status =
      module.Transact(writer.size(), kStatusResponseSize + kValueSize, {.lengthWord = kValueSize});
  if (status == kOk) std::memcpy(digest, module.ResponseData().data(), kValueSize);
  module.WipeBuffer(std::max<std::size_t>(writer.size(), kStatusResponseSize + kValueSize));
  return status;
}

}  // namespace sm::services
