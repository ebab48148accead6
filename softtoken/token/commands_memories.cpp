// The soft token's commands. Non-volatile and secure memory.
#include "token/token.h"

#include <algorithm>
#include <cstring>

#include "base/command_table.h"
#include "token/token_internal.h"

namespace sm::softtoken {

using namespace detail;

namespace {

// The same bytes must be given to Seal and to Open: they go into the GCM tag, so a blob sealed
// with other associated data does not open here.
const Bytes& SecureMemoryAad() {
  static const Bytes a = {'s', 'e', 'c', 'u', 'r', 'e', '-', 'm', 'e', 'm', 'o', 'r', 'y'};
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Non-volatile and secure memory

namespace {

// Word ranges that only a logged-in channel may read: the special
// key-encryption-key slots and the private-key slots.
bool TouchesPrivateArea(std::uint32_t first, std::uint32_t end) {
  // Both ranges are half-open. A read of words 0x47FF to 0x4801 (end excluded) overlaps the first
  // area, while one that ends at 0x4800 does not.
  auto overlaps = [&](std::uint32_t a, std::uint32_t b) { return first < b && a < end; };
  return overlaps(0x4800, 0x4900) || overlaps(0x4B08, 0x50A8);
}

}  // namespace

// Lengths and addresses count 16-bit words, hence the factors of two. While a group is held the
// data goes into heldNv_ and the reply waits for CommitNvWrites; otherwise the write is stored
// before the reply is made.
Response Token::WriteNv(const Request& r) {
  const std::uint32_t words = r.Word(4), address = r.Word(6);
  if (!r.Has(8 + 2u * words)) return Malformed();
  if (words == 0 || address < kNvFirstWord || address + words > kNvEndWord) return Reply(Status::kOutOfRange);
  const std::size_t offset = 2u * (address - kNvFirstWord), length = 2u * words;
  const ByteView data = r.Bytes(8, length);
  if (heldNv_.holding) {
    // The first write of a group starts from the current mirror. Later ones go on top of the same
    // image, so where they overlap the last one wins.
    if (heldNv_.ranges.empty()) heldNv_.image = state_.nv;
    std::memcpy(heldNv_.image.data() + offset, data.data(), length);
    heldNv_.ranges.emplace_back(offset, length);
    Response resp = Reply(Status::kOk);
    resp.awaitsCommit = true;
    return resp;
  }
  LockedBytes pages = state_.nv;  // copy: the mirror changes only after the commit
  std::memcpy(pages.data() + offset, data.data(), length);
  const bool committed =
      store_->Transaction([&] { return store_->PutNv(pages.view(), offset, length, master_.view()); });
  if (!committed) return Reply(Status::kMemoryFailure);
  state_.nv = std::move(pages);
  return Reply(Status::kOk);
}

// Opens a group: from here on WriteNv collects, until CommitNvWrites stores the group and ends it.
void Token::HoldNvWrites() { heldNv_.holding = true; }

// Stores the held ranges in one transaction, so the group is kept or lost as a whole. An empty
// group succeeds without touching the store.
bool Token::CommitNvWrites() {
  heldNv_.holding = false;
  if (heldNv_.ranges.empty()) return true;
  // Ranges that meet or overlap are sealed as one, so that a page two
  // adjacent writes share is sealed and stored once.
  auto& ranges = heldNv_.ranges;
  // Sorted by offset, a range can only join the last one kept, so one pass is enough.
  std::sort(ranges.begin(), ranges.end());
  std::size_t kept = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    auto& last = ranges[kept];
    // Ranges (0, 32) and (32, 16) become (0, 48). The maximum matters when one lies inside the
    // other: (0, 64) and (16, 8) stay (0, 64).
    if (ranges[i].first <= last.first + last.second) {
      last.second = std::max(last.first + last.second, ranges[i].first + ranges[i].second) - last.first;
    } else {
      ranges[++kept] = ranges[i];
    }
  }
  ranges.resize(kept + 1);
  const bool committed = store_->Transaction([&] {
    for (const auto& [offset, length] : ranges) {
      if (!store_->PutNv(heldNv_.image.view(), offset, length, master_.view())) return false;
    }
    return true;
  });
  // Copied rather than moved, and wiped keeping its pages: the next
  // group's image needs no pages mapped and locked.
  if (committed) std::memcpy(state_.nv.data(), heldNv_.image.data(), state_.nv.size());
  heldNv_.image.Wipe();
  heldNv_.ranges.clear();
  return committed;
}

// Turns a reply already built for a held write into a failure by overwriting the status in its
// first two bytes; the rest of the frame stays.
void Token::FailHeldWrite(Bytes& frame) {
  if (frame.size() >= 2) StoreU16(frame.data(), Word(Status::kMemoryFailure));
}

bool Token::IsNvWrite(ByteView request) {
  return request.size() >= 2 && LoadU16(request.data()) == command::kWriteNonVolatile;
}

// Reads the mirror, not the held image, so a write still waiting for its commit is not visible
// here.
Response Token::ReadNv(Channel& c, const Request& r) {
  const std::uint32_t words = r.Word(4), address = r.Word(6);
  if (words == 0 || address < kNvFirstWord || address + words > kNvEndWord) return Reply(Status::kOutOfRange);
  if (2u * words > kChunkSize) return Reply(Status::kWrongLength);
  if (!c.loggedIn && TouchesPrivateArea(address, address + words)) return Reply(Status::kSecurityNotSatisfied);
  return Data(state_.nv.view().subspan(2u * (address - kNvFirstWord), 2u * words));
}

// The secret starts at byte 10 and the data to write follows it. Secret and data lengths come in
// words, the offset in bytes.
Response Token::SecureMemory(const Request& r, bool write) {
  const std::size_t p = 2u * r.Word(4), length = 2u * r.Word(6), offset = r.Word(8);
  if (!r.Has(10 + p + (write ? length : 0))) return Malformed();
  if (length == 0 || offset + length > kSecureMemorySize) return Reply(Status::kOutOfRange);
  if (length > kChunkSize) return Reply(Status::kWrongLength);
  TokenRecord& t = state_.token;
  if (t.smTries == 0) return Reply(Status::kBlocked);
  // The try is taken off in the store before the secret is checked, so an interruption during the
  // check has already cost one.
  if (!store_->SetSecureMemoryTries(t.smTries - 1)) return Reply(Status::kMemoryFailure);
  t.smTries -= 1;
  PinSecrets s = DerivePinSecrets(StringField(r.Bytes(10, p)), t.smSalt, t.kdfIterations);
  if (s.verifier.empty() || !EqualConstantTime(s.verifier, t.smVerifier)) return Reply(WrongSecret(t.smTries));
  LockedBytes memory;
  // The verifier has matched by now, so a failure to open is reported as internal and not as a
  // wrong secret.
  if (!Open(s.wrapKey.view(), SecureMemoryAad(), state_.secureMemorySealed, memory) ||
      memory.size() != kSecureMemorySize) {
    return Reply(Status::kInternal);
  }
  if (!write) {
    if (!store_->SetSecureMemoryTries(kMaxTries)) return Reply(Status::kMemoryFailure);
    t.smTries = kMaxTries;
    return Data(memory.view().subspan(offset, length));
  }
  std::memcpy(memory.data() + offset, r.Bytes(10 + p, length).data(), length);
  Bytes sealed;
  if (!Seal(s.wrapKey.view(), SecureMemoryAad(), memory.view(), sealed)) return Reply(Status::kInternal);
  // The new contents and the restored counter are stored together. The copy keeps the record in
  // memory unchanged if the transaction fails.
  TokenRecord updated = t;
  updated.smTries = kMaxTries;
  if (!store_->Transaction([&] { return store_->PutSecureMemory(sealed) && store_->PutToken(updated); })) {
    return Reply(Status::kMemoryFailure);
  }
  t.smTries = kMaxTries;
  state_.secureMemorySealed = std::move(sealed);
  return Reply(Status::kOk);
}

}  // namespace sm::softtoken
