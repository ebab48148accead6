// The record of the key pairs the module generated, kept on the token in
// the last 2048 bytes of the non-volatile application area so that every
// process sees the same objects.
//
// Two copies of 1024 bytes, each:
//
//   "SMP11REC" | version u16 (1) | length u16 | sequence u32 | count u16
//   | count entries | SHA-256 of everything before it, first 16 bytes
//
// with little-endian numbers, `length` the bytes of the entries and each
// entry: private key handle u16 | public key handle u16 | ID length u8
// (at most 20) | ID | label length u8 (at most 32) | label. A write goes to
// the copy not holding the newest record, with the next sequence number,
// so that a torn write leaves the other copy whole; a read takes the valid
// copy with the highest sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p11.h"

namespace p11 {

struct RecordEntry {
  std::uint16_t privateHandle = 0;
  std::uint16_t publicHandle = 0;
  Bytes id;
  std::string label;
};

inline constexpr std::size_t kRecordMaxId = 20;
inline constexpr std::size_t kRecordMaxLabel = 32;

class ObjectRecord {
 public:
  // Reads both copies; an empty record when neither is valid (a fresh
  // token's erased memory) or the area cannot be read.
  void Read(std::uint32_t module);
  // Writes `entries` as the next record. The token's status on failure.
  std::uint16_t Write(std::uint32_t module, const std::vector<RecordEntry>& entries);
  const std::vector<RecordEntry>& entries() const { return entries_; }
  // Whether `entries` fit one copy.
  static bool Fits(const std::vector<RecordEntry>& entries);

 private:
  std::vector<RecordEntry> entries_;
  std::uint32_t sequence_ = 0;
  int newestCopy_ = -1;
};

}  // namespace p11
