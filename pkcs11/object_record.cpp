/*
 * Turns a list of key pair entries into a checksummed 1024-byte block and back, and keeps two such
 * blocks in the token's non-volatile memory. Reading parses both blocks and keeps the valid one
 * with the higher sequence number; writing encodes the whole list anew and puts it over the other
 * block. Write relies on the sequence and block number that the last Read or Write left in the
 * object, so Read has to come first. Encoding and parsing must change together, since the fields
 * are laid out by hand on both sides.
 */
#include "object_record.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "secmodule/secmodule.h"

namespace p11 {

namespace {

constexpr std::uint32_t kApplicationArea = 16046;
constexpr std::uint32_t kCopySize = 1024;
// The two copies end the application area, on even offsets.
constexpr std::uint32_t kCopyOffsets[2] = {kApplicationArea - 2 * kCopySize, kApplicationArea - kCopySize};
constexpr char kMagic[8] = {'S', 'M', 'P', '1', '1', 'R', 'E', 'C'};
constexpr std::uint16_t kFirstVersion = 1;  // entries without items
constexpr std::uint16_t kVersion = 2;
// Magic, version, body length, sequence and entry count make 18 bytes. With the 16 bytes of check
// this leaves 1024 - 34 = 990 bytes for the entries.
constexpr std::size_t kHeader = 8 + 2 + 2 + 4 + 2;
constexpr std::size_t kCheck = 16;

constexpr std::uint8_t kOwnerItem = 1;
constexpr std::uint8_t kAttributeItem = 2;
// 29 bytes: halves, boot, namespace, pid and start, which ParseItems reads back at offsets 0, 1,
// 9, 17 and 21.
constexpr std::size_t kOwnerLength = 1 + 8 + 8 + 4 + 8;

void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}
void Put64(Bytes& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) { return Get16(p) | static_cast<std::uint32_t>(Get16(p + 2)) << 16; }
std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | static_cast<std::uint64_t>(Get32(p + 4)) << 32; }

// The entry's bytes; nullopt when a field is longer than the record takes.
std::optional<Bytes> Encode(const RecordEntry& e) {
  if (e.id.size() > kRecordMaxId || e.label.size() > kRecordMaxLabel) return std::nullopt;
  Bytes items;
  if (e.owner) {
    items.push_back(kOwnerItem);
    items.push_back(static_cast<std::uint8_t>(kOwnerLength));
    items.push_back(e.owner->halves);
    Put64(items, e.owner->process.boot);
    Put64(items, e.owner->process.pidNamespace);
    Put32(items, e.owner->process.pid);
    Put64(items, e.owner->process.start);
  }
  for (const RecordAttribute& a : e.attributes) {
    if (a.value.size() > kRecordMaxValue) return std::nullopt;
    items.push_back(kAttributeItem);
    // The length has one byte; the limit of 250 on the value makes the largest 1 + 4 + 250 = 255,
    // so the cast loses nothing.
    items.push_back(static_cast<std::uint8_t>(1 + 4 + a.value.size()));
    items.push_back(a.half);
    Put32(items, static_cast<std::uint32_t>(a.type));
    items.insert(items.end(), a.value.begin(), a.value.end());
  }
  // These items still carry their own tag and length, so they go out byte for byte, though behind
  // the known ones whatever their order was before.
  for (const Bytes& item : e.otherItems) items.insert(items.end(), item.begin(), item.end());
  if (items.size() > 0xFFFF) return std::nullopt;
  Bytes out;
  Put16(out, e.privateHandle);
  Put16(out, e.publicHandle);
  out.push_back(static_cast<std::uint8_t>(e.id.size()));
  out.insert(out.end(), e.id.begin(), e.id.end());
  out.push_back(static_cast<std::uint8_t>(e.label.size()));
  out.insert(out.end(), e.label.begin(), e.label.end());
  Put16(out, static_cast<std::uint16_t>(items.size()));
  out.insert(out.end(), items.begin(), items.end());
  return out;
}

// The items of an entry, from `at` to `end`; false when they do not parse.
bool ParseItems(const std::uint8_t* at, const std::uint8_t* end, RecordEntry& e) {
  while (at != end) {
    // The tag and length bytes must lie before end, and then the value they announce; testing in
    // this order keeps at[1] from being read past the end. A length of 0 passes.
    if (end - at < 2 || end - at - 2 < at[1]) return false;
    const std::uint8_t tag = at[0];
    const std::size_t length = at[1];
    const std::uint8_t* value = at + 2;
    if (tag == kOwnerItem) {
      if (length != kOwnerLength) return false;
      RecordOwner owner;
      owner.halves = value[0];
      owner.process.boot = Get64(value + 1);
      owner.process.pidNamespace = Get64(value + 9);
      owner.process.pid = Get32(value + 17);
      owner.process.start = Get64(value + 21);
      e.owner = owner;
    } else if (tag == kAttributeItem) {
      if (length < 5) return false;
      e.attributes.push_back({value[0], Get32(value + 1), Bytes(value + 5, value + length)});
    } else {
      e.otherItems.emplace_back(at, value + length);
    }
    at = value + length;
  }
  return true;
}

struct Copy {
  std::uint32_t sequence;
  std::vector<RecordEntry> entries;
};

// One copy's record, when its magic, version, lengths and check agree.
std::optional<Copy> Parse(const std::uint8_t* data) {
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return std::nullopt;
  const std::uint16_t version = Get16(data + 8);
  if (version != kFirstVersion && version != kVersion) return std::nullopt;
  const std::size_t length = Get16(data + 10);
  // The length read from the block can be up to 65535, so it is bounded before hashing; otherwise
  // SHA256 would read beyond the 1024-byte buffer.
  if (kHeader + length + kCheck > kCopySize) return std::nullopt;
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data, kHeader + length, digest);
  if (CRYPTO_memcmp(digest, data + kHeader + length, kCheck) != 0) return std::nullopt;
  Copy copy{Get32(data + 12), {}};
  const std::size_t count = Get16(data + 16);
  const std::uint8_t* at = data + kHeader;
  const std::uint8_t* end = at + length;
  for (std::size_t i = 0; i < count; ++i) {
    RecordEntry e;
    if (end - at < 5) return std::nullopt;
    e.privateHandle = Get16(at);
    e.publicHandle = Get16(at + 2);
    const std::size_t idLength = at[4];
    at += 5;
    // The + 1 covers the label length byte behind the ID, which is read below without a check of
    // its own.
    if (idLength > kRecordMaxId || static_cast<std::size_t>(end - at) < idLength + 1) return std::nullopt;
    e.id.assign(at, at + idLength);
    at += idLength;
    const std::size_t labelLength = *at++;
    if (labelLength > kRecordMaxLabel || static_cast<std::size_t>(end - at) < labelLength) return std::nullopt;
    e.label.assign(reinterpret_cast<const char*>(at), labelLength);
    at += labelLength;
    if (version >= kVersion) {
      if (end - at < 2) return std::nullopt;
      const std::size_t itemsLength = Get16(at);
      at += 2;
      if (static_cast<std::size_t>(end - at) < itemsLength || !ParseItems(at, at + itemsLength, e)) {
        return std::nullopt;
      }
      at += itemsLength;
    }
    copy.entries.push_back(std::move(e));
  }
  // The entries must use up the length exactly; bytes left over mean that count and length
  // disagree, and the whole copy is refused.
  if (at != end) return std::nullopt;
  return copy;
}

// The whole copy for `entries` with sequence `sequence`; nullopt when they
// do not fit.
std::optional<Bytes> EncodeCopy(const std::vector<RecordEntry>& entries, std::uint32_t sequence) {
  if (entries.size() > 0xFFFF) return std::nullopt;
  Bytes body;
  for (const RecordEntry& e : entries) {
    std::optional<Bytes> encoded = Encode(e);
    if (!encoded) return std::nullopt;
    body.insert(body.end(), encoded->begin(), encoded->end());
  }
  if (kHeader + body.size() + kCheck > kCopySize) return std::nullopt;
  Bytes data(kMagic, kMagic + sizeof kMagic);
  Put16(data, kVersion);
  Put16(data, static_cast<std::uint16_t>(body.size()));
  Put32(data, sequence);
  Put16(data, static_cast<std::uint16_t>(entries.size()));
  data.insert(data.end(), body.begin(), body.end());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  data.insert(data.end(), digest, digest + kCheck);
  // The filler comes after the digest and is not covered by it; Parse finds the check through the
  // body length and ignores what follows.
  data.resize(kCopySize, 0xFF);
  return data;
}

}  // namespace

void ObjectRecord::Read(std::uint32_t module) {
  entries_.clear();
  sequence_ = 0;
  newestCopy_ = -1;
  Bytes data(kCopySize);
  for (int i = 0; i < 2; ++i) {
    if (SM_ReadNonVolatile(module, kCopyOffsets[i], data.data(), kCopySize) != SM_OK) continue;
    std::optional<Copy> copy = Parse(data.data());
    // On equal sequences copy 0 stays. With 7 in copy 0 and 8 in copy 1, newestCopy_ ends as 1, so
    // the next Write goes to copy 0 with sequence 9.
    if (!copy || (newestCopy_ >= 0 && copy->sequence <= sequence_)) continue;
    sequence_ = copy->sequence;
    entries_ = std::move(copy->entries);
    newestCopy_ = i;
  }
}

std::uint16_t ObjectRecord::Write(std::uint32_t module, const std::vector<RecordEntry>& entries) {
  const std::optional<Bytes> data = EncodeCopy(entries, sequence_ + 1);
  if (!data) return SM_E_LENGTH;
  // With no valid copy (-1) the write goes to copy 0, with sequence 1.
  const int target = newestCopy_ == 0 ? 1 : 0;
  const std::uint16_t status = SM_WriteNonVolatile(module, kCopyOffsets[target], data->data(), kCopySize);
  if (status != SM_OK) return status;
  // The members change only once the token has taken the data, so after a failure they still
  // describe the newest copy and a retry aims at the same block again.
  entries_ = entries;
  sequence_ += 1;
  newestCopy_ = target;
  return SM_OK;
}

}  // namespace p11
