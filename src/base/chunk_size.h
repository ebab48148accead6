// The chunk: the data one request frame carries. A command that moves more
// cuts it into chunks; the whole chunks go through DeviceLink::RunBulk with the
// length word kChunkWords in their header, the rest by one more exchange.
// The soft token refuses a request for more data than one chunk in one
// response. A fact of the wire: the library, the soft token, smtool, the
// tests, the benchmarks and the fuzzers take it from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sm {

inline constexpr std::size_t kChunkSize = 2032;  // bytes
inline constexpr std::uint16_t kChunkWords = kChunkSize / 2;

}  // namespace sm
