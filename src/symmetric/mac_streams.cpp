// MAC streams: the token computes an 8-byte MAC; the library feeds it whole
// 16-byte blocks (2032-byte chunks through DeviceLink::RunBulk, the rest by one
// exchange) and builds the final block area itself: the last t < 16 bytes,
// filler bytes 0xAA, then the caller's 32-bit trailer, little-endian.
//
// The data may be secret, so each exchange that carried it wipes the span
// of the CommandBuffer it used.
#include <cstring>

#include "base/command_codes.h"
#include "module/chunking.h"
#include "symmetric/response_sizes.h"
#include "symmetric/symmetric.h"

namespace sm::symmetric {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::uint8_t kFiller = 0xAA;
constexpr std::size_t kTrailerSize = 4;
constexpr std::size_t kMacSize = 8;
constexpr std::size_t kMacResponse = kStatusResponseSize + kMacSize;

// Sends `length` bytes of whole blocks (length a multiple of 16, may be 0)
// as MAC update requests; the token answers each with a status only.
StatusCode FeedBlocks(SecModule& module, const std::uint8_t* input, std::uint32_t length) {
  const ChunkHeader header{.code = command::kMacUpdate, .hasFourthWord = true};
  return TransferInChunks(module, header, input, length, nullptr, [&](const RestPiece& rest) {
    FrameWriter writer = module.BeginCommand(command::kMacUpdate);
    writer.U16(static_cast<std::uint16_t>(rest.length / 2)).U16(0).Bytes(rest.source, rest.length);
    if (!writer.ok()) return StatusCode{kLengthRule};
    const StatusCode status = module.Transact(writer.size(), kStatusResponseSize);
    module.WipeBuffer(writer.size());
    return status;
  });
}

}  // namespace

StatusCode MacInit(SecModule& module, std::uint32_t keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  FrameWriter writer = module.BeginCommand(command::kMacInit);
  writer.U16(Low16(keyHandle));
  return module.Transact(writer.size(), kStatusResponseSize);
}

StatusCode MacUpdate(SecModule& module, const std::uint8_t* input, std::uint32_t length) {
  if (!module.IsOpen()) return kNotOpen;
  if (length == 0 || length % kBlock != 0) return kLengthRule;
  if (input == nullptr) return kMissingPointer;
  return FeedBlocks(module, input, length);
}

StatusCode MacFinal(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint32_t macTrailer,
                    std::uint8_t* mac) {
  if (!module.IsOpen()) return kNotOpen;
  if (mac == nullptr || (length != 0 && input == nullptr)) return kMissingPointer;
  // Whole chunks, then the whole blocks of the rest: two calls, so that the
  // chunks go through DeviceLink::RunBulk and the blocks by one exchange.
  const std::uint32_t t = length % kBlock;
  const std::uint32_t blocks = length - t;
  if (StatusCode status = FeedBlocks(module, input, blocks); status != kOk) return status;

  // The final block area always exists, also for empty data: 16 bytes for
  // t <= 12, else 32, the trailer in its last four bytes.
  const std::size_t area = t + kTrailerSize <= kBlock ? kBlock : 2 * kBlock;
  FrameWriter writer = module.BeginCommand(command::kMacFinal);
  writer.U16(static_cast<std::uint16_t>(area / 2))
      .U16(0)
      .Bytes(input + blocks, t)
      .Fill(kFiller, area - kTrailerSize - t)
      .U32(macTrailer);
  if (!writer.ok()) return kLengthRule;
  StatusCode status = module.Transact(writer.size(), kMacResponse, {.lengthWord = kMacSize});
  if (status == kOk) std::memcpy(mac, module.ResponseData().data(), kMacSize);
  module.WipeBuffer(writer.size());
  return status;
}

}  // namespace sm::symmetric
