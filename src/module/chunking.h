// The chunking rule of every command that streams data: the whole 2032-byte
// chunks go through DeviceLink::RunBulk, two in flight, and what is left (less
// than a chunk) by one exchange of the CommandBuffer. The commands differ
// only in that last exchange (its header, padding and answer), so each
// supplies it as a function of the piece that is left.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "module/sec_module.h"

namespace sm {

// `length` bytes as whole chunks and what is left after them.
struct ChunkSplit {
  std::uint32_t whole;  // a multiple of 2032
  std::uint32_t rest;   // 0 to 2031
};

constexpr ChunkSplit SplitAtChunks(std::uint32_t length) {
  const std::uint32_t rest = length % static_cast<std::uint32_t>(kChunkSize);
  return {length - rest, rest};
}

// The part of a transfer that follows its whole chunks.
struct RestPiece {
  const std::uint8_t* source;  // null when the transfer sends no data
  std::uint8_t* destination;   // null when the transfer takes no data back
  std::uint32_t length;        // 1 to 2031
  std::uint16_t fourthWord;    // the fourth header word a next chunk would carry
};

// Moves `length` bytes: the whole chunks through DeviceLink::RunBulk behind
// `header`, then the rest, if any, by `sendRest(const RestPiece&)`, which
// builds and runs one exchange and returns its status. Stops at the first
// status other than kOk.
template <typename SendRest>
StatusCode TransferInChunks(SecModule& module, const ChunkHeader& header, const std::uint8_t* source,
                            std::uint32_t length, std::uint8_t* destination, SendRest&& sendRest) {
  const ChunkSplit split = SplitAtChunks(length);
  if (split.whole != 0) {
    if (StatusCode status = module.RunBulk(header, source, split.whole, destination); status != kOk) return status;
  }
  if (split.rest == 0) return kOk;
  const RestPiece piece{source != nullptr ? source + split.whole : nullptr,
                        destination != nullptr ? destination + split.whole : nullptr, split.rest,
                        header.FourthWordOf(split.whole / kChunkSize)};
  return sendRest(piece);
}

}  // namespace sm
