// What the store seals and under which key: the associated data of sealed
// objects, the parts of the non-volatile memory, the form key, and the
// re-sealing a PIN change makes. The rows all this goes into are
// store_records.cpp's; nothing here speaks SQL.
#include "token/store.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "token/blobs.h"

namespace sm::softtoken {
namespace {

// Which key seals a part of the non-volatile memory (nv_part.sealed_by): the
// device key the parts served without a login, the master key the others.
constexpr int kByDeviceKey = 0;
constexpr int kByMasterKey = 1;

const Bytes& FormKeyAad() {
  static const Bytes a = {'f', 'o', 'r', 'm', '-', 'k', 'e', 'y'};
  return a;
}

bool IsPrivateByte(std::size_t offset) {
  for (const NvRange& r : kNvPrivateRanges) {
    if (offset >= r.begin && offset < r.end) return true;
  }
  return false;
}

// The byte offsets of one part of a page, in address order.
std::vector<std::size_t> PartOffsets(std::size_t page, bool privatePart) {
  std::vector<std::size_t> out;
  for (std::size_t i = page * kNvPageSize; i < (page + 1) * kNvPageSize; ++i) {
    if (IsPrivateByte(i) == privatePart) out.push_back(i);
  }
  return out;
}

Bytes PartAad(std::size_t page, bool privatePart) {
  return ObjectAad(privatePart ? "nv-private" : "nv-public", static_cast<std::uint16_t>(page));
}

// Opens a sealed part into its place in `nv`; false when it does not open or
// has the wrong size.
bool OpenPart(ByteView key, std::size_t page, bool privatePart, ByteView sealed, std::span<std::uint8_t> nv) {
  const std::vector<std::size_t> offsets = PartOffsets(page, privatePart);
  LockedBytes plain;
  if (offsets.empty() || !Open(key, PartAad(page, privatePart), sealed, plain) || plain.size() != offsets.size()) {
    return false;
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) nv[offsets[i]] = plain.data()[i];
  return true;
}

void PutLe(Bytes& a, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) a.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A byte string of the associated data, after its length (u16).
void PutField(Bytes& a, ByteView v) {
  PutLe(a, static_cast<std::uint32_t>(v.size()), 2);
  a.insert(a.end(), v.begin(), v.end());
}

// The associated data of the seals: the current format binds what the
// export policy reads of the row (and an RSA key's public part); the
// earlier one, which smtokend 1.0.0 wrote, only the kind and the handle.
Bytes RsaKeyAad(const RsaRecord& r) {
  Bytes a = ObjectAad("rsa-key.2", r.handle);
  a.push_back(static_cast<std::uint8_t>(r.provenance.origin));
  PutField(a, r.provenance.kek ? ByteView(*r.provenance.kek) : ByteView());
  PutLe(a, r.bits, 4);
  PutField(a, r.modulus);
  PutField(a, r.publicExponent);
  return a;
}

Bytes KekAad(const KekRecord& k) {
  Bytes a = ObjectAad("kek.2", k.handle);
  a.push_back(static_cast<std::uint8_t>(k.origin));
  return a;
}

constexpr const char* kRsaKind = "RSA key";
constexpr const char* kKekKind = "KEK";

// Opens `sealed` under the current associated data, else the earlier one.
bool OpenEither(ByteView master, ByteView current, ByteView earlierAad, ByteView sealed, LockedBytes& plain,
                bool* earlier) {
  if (earlier != nullptr) *earlier = false;
  if (softtoken::Open(master, current, sealed, plain)) return true;
  if (!softtoken::Open(master, earlierAad, sealed, plain)) return false;
  if (earlier != nullptr) *earlier = true;
  return true;
}

}  // namespace

bool Store::SealKey(ByteView master, ByteView payload, RsaRecord& r) {
  return Seal(master, RsaKeyAad(r), payload, r.sealedPrivate);
}

bool Store::SealKey(ByteView master, ByteView key, KekRecord& k) { return Seal(master, KekAad(k), key, k.sealed); }

bool Store::OpenKey(ByteView master, const RsaRecord& r, LockedBytes& payload, bool* earlier) {
  return !r.damaged && !r.sealedPrivate.empty() &&
         OpenEither(master, RsaKeyAad(r), ObjectAad("rsa", r.handle), r.sealedPrivate, payload, earlier);
}

bool Store::OpenKey(ByteView master, const KekRecord& k, LockedBytes& key, bool* earlier) {
  return !k.damaged && OpenEither(master, KekAad(k), ObjectAad("kek", k.handle), k.sealed, key, earlier);
}

std::string KeyName(const char* kind, std::uint16_t handle) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(handle));
  return std::string(kind) + " " + hex;
}

Bytes ObjectAad(const char* label, std::uint16_t id) {
  Bytes a(label, label + std::strlen(label));
  a.push_back(static_cast<std::uint8_t>(id));
  a.push_back(static_cast<std::uint8_t>(id >> 8));
  return a;
}

const Bytes& MasterKeyAad() {
  static const Bytes a = {'m', 'a', 's', 't', 'e', 'r', '-', 'k', 'e', 'y'};
  return a;
}

bool Store::PutNvPart(ByteView nv, std::size_t page, bool privatePart, ByteView key, int sealedBy) {
  const std::vector<std::size_t> offsets = PartOffsets(page, privatePart);
  // One buffer in secret pages for the parts of every write, wiped after
  // each, rather than pages mapped, locked and unmapped for each part.
  if (partPlain_.size() < kNvPageSize) partPlain_ = LockedBytes(kNvPageSize);
  const std::span<std::uint8_t> plain = partPlain_.span().first(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) plain[i] = nv[offsets[i]];
  Bytes sealed;
  const bool ok = Seal(key, PartAad(page, privatePart), plain, sealed);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) {
    lastError_ = "sealing non-volatile page " + std::to_string(page) + " failed";
    return false;
  }
  return PutNvRow(page, privatePart, sealedBy, sealed);
}

bool Store::PutNv(ByteView nv, std::size_t offset, std::size_t length, ByteView master) {
  if (nv.size() != kNvBytes || length == 0 || offset + length > kNvBytes) {
    lastError_ = "non-volatile write outside the memory";
    return false;
  }
  for (std::size_t page = offset / kNvPageSize; page <= (offset + length - 1) / kNvPageSize; ++page) {
    for (bool privatePart : {false, true}) {
      // Only the parts the write touches are sealed again.
      bool touched = false;
      for (std::size_t i = std::max(offset, page * kNvPageSize);
           i < std::min(offset + length, (page + 1) * kNvPageSize) && !touched; ++i) {
        touched = IsPrivateByte(i) == privatePart;
      }
      if (!touched) continue;
      if (privatePart && master.empty()) {
        lastError_ = "the login-only non-volatile memory needs the master key";
        return false;
      }
      if (!PutNvPart(nv, page, privatePart, privatePart ? master : deviceKey_.view(),
                     privatePart ? kByMasterKey : kByDeviceKey)) {
        return false;
      }
    }
  }
  return true;
}

bool Store::OpenPrivateNv(ByteView master, std::span<std::uint8_t> nv) {
  if (nv.size() != kNvBytes) return false;
  if (OpenPrivateParts(master, nv, nullptr)) return true;
  ForgetPrivateNv(nv);
  return false;
}

bool Store::OpenPublicNv(std::span<std::uint8_t> nv) {
  return ForEachNvPart(false, [&](std::size_t page, ByteView sealed) {
    if (page >= kNvPages || !OpenPart(deviceKey_.view(), page, false, sealed, nv)) {
      lastError_ = "non-volatile page " + std::to_string(page) + " does not open";
      return false;
    }
    return true;
  });
}

bool Store::OpenPrivateParts(ByteView master, std::span<std::uint8_t> nv, std::vector<std::size_t>* pages) {
  return ForEachNvPart(true, [&](std::size_t page, ByteView sealed) {
    if (page >= kNvPages || !OpenPart(master, page, true, sealed, nv)) {
      lastError_ = "non-volatile page " + std::to_string(page) + " does not open";
      return false;
    }
    if (pages != nullptr) pages->push_back(page);
    return true;
  });
}

void Store::ForgetPrivateNv(std::span<std::uint8_t> nv) {
  for (const NvRange& r : kNvPrivateRanges) {
    if (r.end > nv.size()) continue;
    OPENSSL_cleanse(nv.data() + r.begin, r.end - r.begin);
    std::memset(nv.data() + r.begin, 0xFF, r.end - r.begin);
  }
}

LockedBytes Store::OpenFormKey(ByteView master, const TokenRecord& t) {
  LockedBytes key;
  if (!softtoken::Open(master, FormKeyAad(), t.formKeySealed, key) || key.size() != 32) return {};
  return key;
}

bool Store::NewFormKey(ByteView master, TokenRecord& t) {
  LockedBytes key(32);
  return RandomBytes(key.span()) && Seal(master, FormKeyAad(), key.view(), t.formKeySealed);
}

bool Store::ChangePin(ByteView newPin, ByteView oldMaster, const TokenRecord& current, PinChange& out) {
  out = PinChange{};
  lastError_.clear();
  PinChange next;
  next.token = current;
  TokenRecord& t = next.token;
  t.pinSalt.assign(16, 0);
  next.master = LockedBytes(32);
  if (!RandomBytes(t.pinSalt) || !RandomBytes(next.master.span())) {
    lastError_ = "the random generator failed";
    return false;
  }
  const ByteView master = next.master.view();
  PinSecrets pin = DerivePinSecrets(newPin, t.pinSalt, t.kdfIterations);
  // The form key stays what it was, so that blobs sealed to this token
  // before the change still import; only its seal changes.
  const LockedBytes formKey = OpenFormKey(oldMaster, current);
  if (pin.verifier.empty() || formKey.empty() || !Seal(pin.wrapKey.view(), MasterKeyAad(), master, t.masterWrapped) ||
      !Seal(master, FormKeyAad(), formKey.view(), t.formKeySealed)) {
    lastError_ = "sealing the new master key failed";
    return false;
  }
  t.pinVerifier = pin.verifier;

  const bool ok = Transaction([&] {
    if (!PutToken(t) || !ResealKeys(oldMaster, master, next.sealed, nullptr)) return false;
    // The login-only memory, from the store (no channel need be logged in).
    LockedBytes nv(kNvBytes);
    std::memset(nv.data(), 0xFF, nv.size());
    std::vector<std::size_t> pages;
    if (!OpenPrivateParts(oldMaster, nv.span(), &pages)) return false;
    for (std::size_t page : pages) {
      if (!PutNvPart(nv.view(), page, true, master, kByMasterKey)) return false;
    }
    return true;
  });
  if (!ok) return false;
  out = std::move(next);
  return true;
}

bool Store::ResealKeys(ByteView from, ByteView to, KeySeals& resealed, std::vector<std::string>* damaged) {
  std::vector<RsaRecord> rsa;
  std::vector<KekRecord> keks;
  if (!ReadRsaRecords(rsa) || !ReadKekRecords(keks)) return false;
  // One record, whose sealed bytes are `sealed`: opened under `from` and,
  // unless only earlier seals are made again and it is current, sealed
  // under `to` and written in place. False stops the whole.
  auto one = [&](auto& record, const Bytes& sealed, const char* kind, SealedTable table,
                 std::map<std::uint16_t, Bytes>& into) {
    LockedBytes plain;
    bool earlier = false;
    if (!OpenKey(from, record, plain, &earlier)) {
      if (damaged != nullptr) {
        damaged->push_back(KeyName(kind, record.handle));
        return true;
      }
    } else if (damaged != nullptr && !earlier) {
      return true;
    } else if (SealKey(to, plain.view(), record) && ReplaceSealed(table, record.handle, sealed)) {
      into[record.handle] = sealed;
      return true;
    }
    if (lastError_.empty()) lastError_ = "re-sealing " + KeyName(kind, record.handle) + " failed";
    return false;
  };
  for (RsaRecord& r : rsa) {
    if (r.sealedPrivate.empty()) continue;  // a public key
    if (!one(r, r.sealedPrivate, kRsaKind, SealedTable::kRsa, resealed.rsa)) return false;
  }
  for (KekRecord& k : keks) {
    if (!one(k, k.sealed, kKekKind, SealedTable::kKek, resealed.kek)) return false;
  }
  return true;
}

bool Store::UpgradeSeals(ByteView master, KeySeals& resealed, std::vector<std::string>& damaged) {
  resealed = KeySeals{};
  damaged.clear();
  lastError_.clear();
  // A look first, outside a transaction: a store whose seals are all
  // current (every store after its first login here) is not written.
  std::vector<RsaRecord> rsa;
  std::vector<KekRecord> keks;
  if (!ReadRsaRecords(rsa) || !ReadKekRecords(keks)) return false;
  bool any = false;
  auto look = [&](const auto& record, const char* kind) {
    LockedBytes plain;
    bool earlier = false;
    if (!OpenKey(master, record, plain, &earlier)) {
      damaged.push_back(KeyName(kind, record.handle));
    } else if (earlier) {
      any = true;
    }
  };
  for (const RsaRecord& r : rsa) {
    if (!r.sealedPrivate.empty()) look(r, kRsaKind);
  }
  for (const KekRecord& k : keks) look(k, kKekKind);
  if (!any) return true;
  damaged.clear();
  return Transaction([&] { return ResealKeys(master, master, resealed, &damaged); });
}

}  // namespace sm::softtoken
