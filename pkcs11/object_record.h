// The record of the key pairs the module generated, kept on the token in
// the last 2048 bytes of the non-volatile application area so that every
// process sees the same objects.
//
// Two copies of 1024 bytes, each:
//
//   "SMP11REC" | version u16 (2) | length u16 | sequence u32 | count u16
//   | count entries | SHA-256 of everything before it, first 16 bytes
//
// with little-endian numbers, `length` the bytes of the entries and each
// entry: private key handle u16 | public key handle u16 | ID length u8
// (at most 20) | ID | label length u8 (at most 32) | label | items length
// u16 | items. An item is tag u8 | length u8 | value:
//
//   1 owner: the halves that are session objects u8 (1 public, 2 private)
//     | boot u64 | pid namespace u64 | pid u32 | start time u64 of the
//     process whose session objects they are (process_identity.h)
//   2 attribute: half u8 (0 both, 1 public, 2 private) | type u32 | value,
//     an attribute the application changed, over the one the pair was
//     made with
//
// Items of other tags, from later versions of the module, are kept as they
// are. Version 1 records (entries without items) are read as well; writes
// are version 2. A write goes to the copy not holding the newest record,
// with the next sequence number, so that a torn write leaves the other copy
// whole; a read takes the valid copy with the highest sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p11.h"
#include "process_identity.h"

namespace p11 {

// The halves of a recorded pair, as bits.
inline constexpr std::uint8_t kPublicHalf = 1;
inline constexpr std::uint8_t kPrivateHalf = 2;
inline constexpr std::uint8_t kBothHalves = 0;

struct RecordOwner {
  std::uint8_t halves = 0;  // kPublicHalf | kPrivateHalf
  ProcessIdentity process;
};

struct RecordAttribute {
  std::uint8_t half = kBothHalves;
  CK_ATTRIBUTE_TYPE type = 0;
  Bytes value;
};

struct RecordEntry {
  std::uint16_t privateHandle = 0;
  std::uint16_t publicHandle = 0;
  Bytes id;
  std::string label;
  std::optional<RecordOwner> owner;  // session objects of a process
  std::vector<RecordAttribute> attributes;
  std::vector<Bytes> otherItems;  // whole items (tag, length, value) of tags not known here
};

inline constexpr std::size_t kRecordMaxId = 20;
inline constexpr std::size_t kRecordMaxLabel = 32;
// The longest value of an attribute item.
inline constexpr std::size_t kRecordMaxValue = 255 - 5;

class ObjectRecord {
 public:
  // Reads both copies; an empty record when neither is valid (a fresh
  // token's erased memory) or the area cannot be read.
  void Read(std::uint32_t module);
  // Writes `entries` as the next record. The token's status on failure;
  // SM_E_LENGTH when they do not fit.
  std::uint16_t Write(std::uint32_t module, const std::vector<RecordEntry>& entries);
  const std::vector<RecordEntry>& entries() const { return entries_; }

 private:
  std::vector<RecordEntry> entries_;
  std::uint32_t sequence_ = 0;
  int newestCopy_ = -1;
};

}  // namespace p11
