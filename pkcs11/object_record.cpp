#include "object_record.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <optional>

#include "secmodule/secmodule.h"

namespace p11 {

namespace {

constexpr std::uint32_t kApplicationArea = 16046;
constexpr std::uint32_t kCopySize = 1024;
// The two copies end the application area, on even offsets.
constexpr std::uint32_t kCopyOffsets[2] = {kApplicationArea - 2 * kCopySize, kApplicationArea - kCopySize};
constexpr char kMagic[8] = {'S', 'M', 'P', '1', '1', 'R', 'E', 'C'};
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeader = 8 + 2 + 2 + 4 + 2;
constexpr std::size_t kCheck = 16;

void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) { return Get16(p) | static_cast<std::uint32_t>(Get16(p + 2)) << 16; }

std::size_t EntrySize(const RecordEntry& e) { return 2 + 2 + 1 + e.id.size() + 1 + e.label.size(); }

struct Copy {
  std::uint32_t sequence;
  std::vector<RecordEntry> entries;
};

// One copy's record, when its magic, version, lengths and check agree.
std::optional<Copy> Parse(const std::uint8_t* data) {
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0 || Get16(data + 8) != kVersion) return std::nullopt;
  const std::size_t length = Get16(data + 10);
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
    if (idLength > kRecordMaxId || static_cast<std::size_t>(end - at) < idLength + 1) return std::nullopt;
    e.id.assign(at, at + idLength);
    at += idLength;
    const std::size_t labelLength = *at++;
    if (labelLength > kRecordMaxLabel || static_cast<std::size_t>(end - at) < labelLength) return std::nullopt;
    e.label.assign(reinterpret_cast<const char*>(at), labelLength);
    at += labelLength;
    copy.entries.push_back(std::move(e));
  }
  if (at != end) return std::nullopt;
  return copy;
}

}  // namespace

bool ObjectRecord::Fits(const std::vector<RecordEntry>& entries) {
  std::size_t size = kHeader + kCheck;
  for (const RecordEntry& e : entries) {
    if (e.id.size() > kRecordMaxId || e.label.size() > kRecordMaxLabel) return false;
    size += EntrySize(e);
  }
  return size <= kCopySize && entries.size() <= 0xFFFF;
}

void ObjectRecord::Read(std::uint32_t module) {
  entries_.clear();
  sequence_ = 0;
  newestCopy_ = -1;
  Bytes data(kCopySize);
  for (int i = 0; i < 2; ++i) {
    if (SM_ReadNonVolatile(module, kCopyOffsets[i], data.data(), kCopySize) != SM_OK) continue;
    std::optional<Copy> copy = Parse(data.data());
    if (!copy || (newestCopy_ >= 0 && copy->sequence <= sequence_)) continue;
    sequence_ = copy->sequence;
    entries_ = std::move(copy->entries);
    newestCopy_ = i;
  }
}

std::uint16_t ObjectRecord::Write(std::uint32_t module, const std::vector<RecordEntry>& entries) {
  if (!Fits(entries)) return SM_E_LENGTH;
  Bytes body;
  for (const RecordEntry& e : entries) {
    Put16(body, e.privateHandle);
    Put16(body, e.publicHandle);
    body.push_back(static_cast<std::uint8_t>(e.id.size()));
    body.insert(body.end(), e.id.begin(), e.id.end());
    body.push_back(static_cast<std::uint8_t>(e.label.size()));
    body.insert(body.end(), e.label.begin(), e.label.end());
  }
  Bytes data(kMagic, kMagic + sizeof kMagic);
  Put16(data, kVersion);
  Put16(data, static_cast<std::uint16_t>(body.size()));
  Put32(data, sequence_ + 1);
  Put16(data, static_cast<std::uint16_t>(entries.size()));
  data.insert(data.end(), body.begin(), body.end());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  data.insert(data.end(), digest, digest + kCheck);
  data.resize(kCopySize, 0xFF);

  const int target = newestCopy_ == 0 ? 1 : 0;
  const std::uint16_t status = SM_WriteNonVolatile(module, kCopyOffsets[target], data.data(), kCopySize);
  if (status != SM_OK) return status;
  entries_ = entries;
  sequence_ += 1;
  newestCopy_ = target;
  return SM_OK;
}

}  // namespace p11
