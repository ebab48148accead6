// Non-volatile memory: moving bytes to and from word addresses, and the
// application area built on it.
#include <cstring>

#include "base/command_codes.h"
#include "module/chunking.h"
#include "services/memory.h"

namespace sm::services {
namespace {

constexpr std::uint16_t kApplicationArea = 0x50A8;
constexpr std::uint32_t kApplicationAreaSize = 16046;

// The header of a chunk run from `wordAddress`: each chunk's address is one
// chunk (1016 words) past the one before.
ChunkHeader RunHeader(std::uint16_t code, std::uint16_t wordAddress) {
  return {.code = code, .hasFourthWord = true, .fourth = wordAddress, .step = kChunkWords};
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

StatusCode WriteNonVolatile(SecModule& module, std::uint16_t wordAddress, const std::uint8_t* data,
                            std::uint32_t length) {
  if (!module.IsOpen()) return kNotOpen;
  const ChunkHeader header = RunHeader(command::kWriteNonVolatile, wordAddress);
  return TransferInChunks(module, header, data, length, nullptr, [&](const RestPiece& rest) {
    FrameWriter writer = module.BeginCommand(command::kWriteNonVolatile);
    writer.U16(static_cast<std::uint16_t>(rest.length / 2)).U16(rest.fourthWord).Bytes(rest.source, rest.length);
    if (!writer.ok()) return StatusCode{kLengthRule};
    const StatusCode status = module.Transact(writer.size(), kStatusResponseSize);
    // The data may be key material: it does not stay in the buffer.
    module.WipeBuffer(writer.size());
    return status;
  });
}

StatusCode ReadNonVolatile(SecModule& module, std::uint16_t wordAddress, std::uint8_t* buffer, std::uint32_t length) {
  if (!module.IsOpen()) return kNotOpen;
  const ChunkHeader header = RunHeader(command::kReadNonVolatile, wordAddress);
  return TransferInChunks(module, header, nullptr, length, buffer, [&](const RestPiece& rest) {
    FrameWriter writer = module.BeginCommand(command::kReadNonVolatile);
    writer.U16(static_cast<std::uint16_t>(rest.length / 2)).U16(rest.fourthWord);
    const StatusCode status =
        module.Transact(writer.size(), kStatusResponseSize + rest.length,
                        {.lengthWord = static_cast<int>(rest.length)});
    if (status == kOk) std::memcpy(rest.destination, module.ResponseData().data(), rest.length);
    module.WipeBuffer(kStatusResponseSize + rest.length);
    return status;
  });
}

}  // namespace sm::services
