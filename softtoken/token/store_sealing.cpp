// What the store seals and under which key: the associated data of sealed
// objects, the parts of the non-volatile memory, the form key, and the
// re-sealing a PIN change makes. The rows all this goes into are
// store_records.cpp's; nothing here speaks SQL.
#include "token/store.h"

#include <openssl/crypto.h>

#include <algorithm>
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

}  // namespace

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
  LockedBytes plain(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) plain.data()[i] = nv[offsets[i]];
  Bytes sealed;
  if (!Seal(key, PartAad(page, privatePart), plain.view(), sealed)) {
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

  // Re-seals one object from its old seal; false when the old one does not open.
  auto reseal = [&](const char* label, std::uint16_t id, ByteView key, ByteView sealed, Bytes& fresh) {
    LockedBytes plain;
    if (!softtoken::Open(key, ObjectAad(label, id), sealed, plain) || !Seal(master, ObjectAad(label, id), plain.view(), fresh)) {
      lastError_ = std::string("re-sealing ") + label + " " + std::to_string(id) + " failed";
      return false;
    }
    return true;
  };
  const bool ok = Transaction([&] {
    if (!PutToken(t)) return false;
    // Every sealed object of one table, re-sealed in place; the new seals
    // are kept for the caller's copy of the records.
    auto resealTable = [&](const char* label, SealedTable table, auto& resealed) {
      std::vector<std::pair<std::uint16_t, Bytes>> rows;
      if (!ReadSealed(table, rows)) return false;
      for (const auto& [handle, sealed] : rows) {
        Bytes fresh;
        if (!reseal(label, handle, oldMaster, sealed, fresh) || !ReplaceSealed(table, handle, fresh)) return false;
        resealed[handle] = std::move(fresh);
      }
      return true;
    };
    if (!resealTable("rsa", SealedTable::kRsa, next.rsaSealed) ||
        !resealTable("kek", SealedTable::kKek, next.kekSealed)) {
      return false;
    }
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

}  // namespace sm::softtoken
