// Module information and diagnostics: the token's test, version, status and
// resource queries, random bytes and the echo test.
#include <algorithm>
#include <cstring>

#include "base/command_codes.h"
#include "module/chunking.h"
#include "services/info.h"

namespace sm::services {
namespace {

// The test request clears more of the CommandBuffer than the usual header.
constexpr std::size_t kTestZeroBytes = 100;
// Longest test text whose request (6-byte header + padded text) still fits.
constexpr std::size_t kMaxTestText = kCommandBufferSize - 6;

// The library's own version words, reported behind the token's values.
constexpr std::uint16_t kLibraryVersion[4] = {1, 0, 4, 1};

constexpr std::uint32_t RoundUpEven(std::uint32_t n) { return n + (n & 1U); }

}  // namespace

StatusCode CommTest(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output) {
  if (!module.IsOpen()) return kNotOpen;
  if (length == 0) return kLengthRule;
  return TransferInChunks(module, {.code = command::kEcho}, input, length, output, [&](const RestPiece& rest) {
    const std::uint32_t padded = RoundUpEven(rest.length);
    FrameWriter writer = module.BeginCommand(command::kEcho);
    writer.U16(static_cast<std::uint16_t>(padded / 2)).Bytes(rest.source, rest.length).Fill(0, padded - rest.length);
    if (!writer.ok()) return StatusCode{kLengthRule};
    // The echo's length word is not read: the token sends back as many
    // bytes as it was given.
    const StatusCode status = module.Transact(writer.size(), kStatusResponseSize + padded);
    if (status == kOk) std::memcpy(rest.destination, module.ResponseData().data(), rest.length);
    module.WipeBuffer(std::max<std::size_t>(writer.size(), kStatusResponseSize + padded));
    return status;
  });
}

StatusCode TestSecModule(SecModule& module, const char* text, std::uint32_t* result) {
  if (!module.IsOpen()) return kNotOpen;
  // A text that cannot fit is refused before anything is built or sent;
  // strnlen keeps the scan within one byte past the longest acceptable text.
  const std::size_t length = text != nullptr ? strnlen(text, kMaxTestText + 1) : 0;
  const std::size_t padded = length + (length & 1U);
  if (padded > kMaxTestText) return kLengthRule;

  FrameWriter writer = module.BeginCommand(command::kTest, kTestZeroBytes);
  // A text of odd length carries its zero terminator as the pad byte.
  writer.U16(static_cast<std::uint16_t>(padded / 2)).Bytes(text, padded);
  if (!writer.ok()) return kLengthRule;
  const StatusCode status = module.Transact(writer.size(), 8, {.mapStatus = true, .lengthWord = 4});
  if (status == kOk) *result = module.ResponseU32(0);
  module.WipeBuffer(std::max<std::size_t>(writer.size(), 8));
  return status;
}

StatusCode GetSecModuleVer(SecModule& module, SecModuleVersion* version) {
  if (!module.IsOpen()) return kNotOpen;
  module.BeginCommand(command::kVersion);
  if (StatusCode status = module.Transact(4, 14, {.lengthWord = 10}); status != kOk) return status;
  // The record is written byte by byte, little-endian, as laid out in the
  // public header: three token values, then the four library words.
  std::uint8_t record[sizeof(SecModuleVersion)];
  FrameWriter writer(record);
  writer.U32(module.ResponseU32(0)).U32(module.ResponseU32(4)).U16(module.ResponseU16(8));
  for (std::uint16_t word : kLibraryVersion) writer.U16(word);
  std::memcpy(version, record, sizeof record);
  return kOk;
}

StatusCode GetSecModuleStatus(SecModule& module, std::uint32_t* status) {
  if (!module.IsOpen()) return kNotOpen;
  module.BeginCommand(command::kModuleStatus);
  if (StatusCode result = module.Transact(4, 8, {.lengthWord = 4}); result != kOk) return result;
  *status = module.ResponseU32(0);
  return kOk;
}

StatusCode GetResourceStatus(SecModule& module, std::uint32_t* first, std::uint32_t* second) {
  if (!module.IsOpen()) return kNotOpen;
  module.BeginCommand(command::kResourceStatus);
  if (StatusCode status = module.Transact(4, 8, {.lengthWord = 4}); status != kOk) return status;
  *first = module.ResponseU16(0);
  *second = module.ResponseU16(2);
  return kOk;
}

StatusCode GenRandom(SecModule& module, std::uint8_t* buffer, std::uint32_t length) {
  if (!module.IsOpen()) return kNotOpen;
  if (length == 0) return kLengthRule;
  const ChunkHeader header{.code = command::kRandom, .hasFourthWord = true};
  return TransferInChunks(module, header, nullptr, length, buffer, [&](const RestPiece& rest) {
    const std::uint32_t padded = RoundUpEven(rest.length);
    module.BeginCommand(command::kRandom).U16(static_cast<std::uint16_t>(padded / 2));
    const StatusCode status =
        module.Transact(6, kStatusResponseSize + padded, {.lengthWord = static_cast<int>(padded)});
    if (status == kOk) std::memcpy(rest.destination, module.ResponseData().data(), rest.length);
    // Random bytes may become key material: they do not stay in the buffer.
    module.WipeBuffer(kStatusResponseSize + padded);
    return status;
  });
}

}  // namespace sm::services
