// The soft token's commands. Working keys, key-encryption keys, cipher and MAC streams.
#include "token/token.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "token/token_internal.h"

namespace sm::softtoken {

using namespace detail;

// ---------------------------------------------------------------------------
// Working keys and key-encryption keys

std::optional<std::uint16_t> Token::NewWorkingHandle() {
  // This limit also lets the loop below end: there are 32767 handles from 0x8000 to 0xFFFE, so a
  // free one exists as long as the limit is not above that.
  if (workingKeys_.size() >= kMaxWorkingKeys) return std::nullopt;
  for (;;) {
    // 0xFFFF is never handed out. After 0xFFFE has been given the counter stands at 0xFFFF, and
    // the next call starts again at 0x8000.
    if (nextWorkingHandle_ < 0x8000 || nextWorkingHandle_ == 0xFFFF) nextWorkingHandle_ = 0x8000;
    const std::uint16_t h = nextWorkingHandle_++;
    if (workingKeys_.count(h) == 0) return h;
  }
}

// Takes the handle without testing it, so callers must first make sure that workingKeys_ is below
// kMaxWorkingKeys, as GenerateKey and ImportKey do.
std::uint16_t Token::PutWorkingKey(Family f, LockedBytes key, const KeyProvenance& provenance) {
  const std::uint16_t h = *NewWorkingHandle();
  workingKeys_.emplace(h, WorkingKey{f, std::move(key), provenance});
  return h;
}

// Finds a free handle for an RSA key or a KEK by walking its range from the stored counter. Each
// handle is tried at most once, 3840 for RSA and 4096 for KEKs, and nullopt means that all are in
// use.
std::optional<std::uint16_t> Token::NewPersistentHandle(bool rsa) {
  // A reference, so the search moves the counter in state_.token itself. The caller has to store
  // that record together with the new key.
  std::uint16_t& next = rsa ? state_.token.nextRsaHandle : state_.token.nextKekHandle;
  const std::uint16_t first = rsa ? 0x0100 : 0x1000, last = rsa ? 0x0FFF : 0x1FFF;
  for (unsigned i = 0; i <= static_cast<unsigned>(last - first); ++i) {
    // After 0x0FFF the RSA counter stands at 0x1000, which belongs to the KEKs, so it returns to
    // 0x0100.
    if (next < first || next > last) next = first;
    const std::uint16_t h = next++;
    const bool used = rsa ? rsa_.count(h) != 0
                          : std::any_of(state_.keks.begin(), state_.keks.end(),
                                        [&](const KekRecord& k) { return k.handle == h; });
    if (!used) return h;
  }
  return std::nullopt;
}

// Unseals the KEK anew on each call and hands the caller its own copy. The origin is written only
// on success and may be null when the caller has no use for it.
std::optional<LockedBytes> Token::KekKey(std::uint16_t handle, KekOrigin* origin) {
  if (!HaveMasterKey()) return std::nullopt;
  for (const KekRecord& k : state_.keks) {
    if (k.handle != handle) continue;
    LockedBytes key;
    if (!Store::OpenKey(master_.view(), k, key)) {
      NoteUnusable(KeyName("KEK", handle));
      return std::nullopt;
    }
    if (origin != nullptr) *origin = k.origin;
    return key;
  }
  return std::nullopt;
}


Response Token::GenerateKey(const Request& r) {
  const auto family = FamilyFromBits(r.Word(4));
  if (!family) return Reply(Status::kWrongParameter);
  // Checked before the key is made, and needed by PutWorkingKey, which does not check for itself.
  if (workingKeys_.size() >= kMaxWorkingKeys) return Reply(Status::kNoSpace);
  LockedBytes key = NewSymmetricKey(*family);
  if (key.empty()) return Reply(Status::kInternal);
  return HandleReply(PutWorkingKey(*family, std::move(key), KeyProvenance{KeyOrigin::kGenerated, std::nullopt}));
}

Response Token::ImportKey(const Request& r) {
  const std::uint16_t transfer = r.Word(4), form = r.Word(6);
  const auto family = FamilyFromBits(r.Word(8));
  const std::size_t keyLength = r.Word(10);
  // A blob for a 16-byte key takes 32 bytes and one for a 24-byte key 48, while an RSA block is
  // 128 whatever the key length.
  const std::size_t blobLength = form == kFormRsa ? 128 : 2 * keyLength;
  if (!r.Has(12 + blobLength)) return Malformed();
  if (!family || !IsKeyForm(form)) return Reply(Status::kWrongParameter);
  // The host states the family and the length separately, and they must agree: 24 bytes for
  // kTdes3, 16 for the others.
  if (keyLength != KeyLength(*family)) return Reply(Status::kWrongLength);
  if (workingKeys_.size() >= kMaxWorkingKeys) return Reply(Status::kNoSpace);
  const ByteView blob = r.Bytes(12, blobLength);
  LockedBytes key;
  // Only a KEK can carry a key the host does not know: whoever may encrypt
  // with a working key or knows an RSA public key can make those blobs.
  KeyProvenance provenance{KeyOrigin::kClear, std::nullopt};
  switch (form) {
    case kFormClear:
      key = OpenClearBlob(blob, keyLength);
      break;
    case kFormUnderWorkingKey: {
      auto it = workingKeys_.find(transfer);
      if (it == workingKeys_.end()) return Reply(Status::kKeyNotFound);
      // The blob is opened with the family of the wrapping key, which may differ from that of the
      // key inside.
      key = UnwrapBlob(it->second.family, it->second.key.view(), blob, keyLength);
      break;
    }
    case kFormUnderKek: {
      KekOrigin origin = KekOrigin::kClear;
      auto kek = KekKey(transfer, &origin);
      if (!kek) return Reply(Status::kKeyNotFound);
      key = UnwrapBlob(Family::kAes128, kek->view(), blob, keyLength);
      // Of the four forms this one alone replaces the clear provenance set above.
      provenance = UnderKek(origin, kek->view());
      break;
    }
    case kFormRsa: {
      RsaEntry* e = FindRsa(transfer);
      if (e == nullptr || !e->record.isPrivate) return Reply(Status::kKeyNotFound);
      const RsaKey& priv = PrivateKey(*e);
      LockedBytes plain;
      // An unusable private key, a failed decryption and a wrong length share one status, so the
      // reply does not tell which it was.
      if (!priv.valid() || !priv.OaepDecrypt(blob, plain) || plain.size() != keyLength) {
        return Reply(Status::kWrongData);
      }
      key = std::move(plain);
      break;
    }
  }
  // The helpers for the clear and wrapped forms report a bad blob through an empty key, which is
  // caught here in one place.
  if (key.empty()) return Reply(Status::kWrongData);
  return HandleReply(PutWorkingKey(*family, std::move(key), provenance));
}

// Goes through the form twice: the first switch finds the transfer key and names the export form
// for the policy, the second builds the blob. No blob is made before MayExport has agreed.
Response Token::ExportKey(const Request& r) {
  const std::uint16_t handle = r.Word(4), transfer = r.Word(6), form = r.Word(8);
  const auto family = FamilyFromBits(r.Word(10));
  const std::size_t keyLength = r.Word(12);
  if (!family || !IsKeyForm(form)) return Reply(Status::kWrongParameter);
  auto it = workingKeys_.find(handle);
  if (it == workingKeys_.end()) return Reply(Status::kKeyNotFound);
  const WorkingKey& k = it->second;
  // The host must name the family and length the key really has; the request cannot convert or
  // shorten it.
  if (k.family != *family || keyLength != k.key.size()) return Reply(Status::kWrongParameter);
  // The transfer key first (a missing one is 6A 88 whatever the key), then
  // the export policy for the form, then the blob.
  const WorkingKey* wrapper = nullptr;
  std::optional<LockedBytes> kek;
  const RsaEntry* rsa = nullptr;
  ExportForm how = ExportForm::kClear;
  std::optional<KekId> kekId;
  switch (form) {
    case kFormClear:
      if (transfer != 0) return Reply(Status::kNotAllowed);
      break;
    case kFormUnderWorkingKey: {
      auto t = workingKeys_.find(transfer);
      if (t == workingKeys_.end()) return Reply(Status::kKeyNotFound);
      // Points into workingKeys_, which must not lose this entry before the blob is built. Nothing
      // is added or erased in between.
      wrapper = &t->second;
      how = ExportForm::kUnderWorkingKey;
      break;
    }
    case kFormUnderKek:
      kek = KekKey(transfer);
      if (!kek) return Reply(Status::kKeyNotFound);
      how = ExportForm::kUnderKek;
      kekId = KekIdOf(kek->view());
      break;
    case kFormRsa:
      rsa = FindRsa(transfer);
      if (rsa == nullptr) return Reply(Status::kKeyNotFound);
      how = ExportForm::kUnderRsaKey;
      break;
  }
  if (!MayExport(k.provenance, how, kekId)) return Reply(Status::kNotAllowed);
  Bytes blob;
  switch (form) {
    case kFormClear:
      blob = ClearBlob(k.key.view());
      break;
    case kFormUnderWorkingKey:
      blob = WrapBlob(wrapper->family, wrapper->key.view(), k.key.view());
      break;
    case kFormUnderKek:
      blob = WrapBlob(Family::kAes128, kek->view(), k.key.view());
      break;
    case kFormRsa:
      // ImportKey expects RSA blobs of exactly 128 bytes, so another size is refused here.
      if (!rsa->publicKey.OaepEncrypt(k.key.view(), blob) || blob.size() != 128) return Reply(Status::kWrongData);
      break;
  }
  if (blob.empty()) return Reply(Status::kInternal);
  Response resp = Data(blob);
  // In the clear form this buffer holds the key itself, so it is wiped after the reply has taken
  // the data.
  OPENSSL_cleanse(blob.data(), blob.size());
  return resp;
}

Response Token::DestroyKey(const Request& r) {
  if (workingKeys_.erase(r.Word(4)) == 0) return Reply(Status::kKeyNotFound);
  // A stream that uses the key keeps its own key schedule; it may finish.
  return Reply(Status::kOk);
}

// Opens the blob by its form, then seals the 16-byte KEK under the master key and stores it. Form
// 0 is clear, form 1 comes under an RSA key and form 2 under another KEK.
Response Token::ImportKek(const Request& r) {
  const std::uint16_t transfer = r.Word(4), form = r.Word(6);
  if (form > 2) return Reply(Status::kWrongParameter);
  // Checked after the form, which decides the length: 32 bytes for a 16-byte key, clear or
  // wrapped, and 128 for an RSA block.
  const std::size_t blobLength = form == 1 ? 128 : 32;
  if (!r.Has(8 + blobLength)) return Malformed();
  if (state_.keks.size() >= kMaxKeks) return Reply(Status::kNoSpace);
  const ByteView blob = r.Bytes(8, blobLength);
  LockedBytes key;
  // A KEK under a KEK takes the outer one's origin: whoever knows the outer
  // key knows the inner one. One sent to a private key came in clear
  // (export_policy.h): the blob is an RSA block that the raw private-key
  // calculation (41), or an import of it as a working key in form 0x40,
  // opens for anyone logged in.
  KekOrigin origin = KekOrigin::kClear;
  if (form == 0) {
    key = OpenClearBlob(blob, 16);
  } else if (form == 2) {
    auto kek = KekKey(transfer, &origin);
    if (!kek) return Reply(Status::kKeyNotFound);
    key = UnwrapBlob(Family::kAes128, kek->view(), blob, 16);
  } else {
    RsaEntry* e = FindRsa(transfer);
    if (e == nullptr || !e->record.isPrivate) return Reply(Status::kKeyNotFound);
    const RsaKey& priv = PrivateKey(*e);
    LockedBytes plain;
    // Any failure leaves key empty, and the test below answers it like a bad blob of the other
    // forms.
    if (priv.valid() && priv.OaepDecrypt(blob, plain) && plain.size() == 16) key = std::move(plain);
  }
  if (key.empty()) return Reply(Status::kWrongData);
  // Taken only once the key has opened, so a bad blob does not use up a handle.
  const auto handle = NewPersistentHandle(false);
  if (!handle) return Reply(Status::kNoSpace);
  KekRecord rec{*handle, {}, origin};
  if (!Store::SealKey(master_.view(), key.view(), rec)) return Reply(Status::kInternal);
  // The copy is made after NewPersistentHandle has moved nextKekHandle, so the KEK and the counter
  // that lies past its handle are stored together.
  const TokenRecord t = state_.token;
  if (!store_->Transaction([&] { return store_->PutKek(rec) && store_->PutToken(t); })) {
    return Reply(Status::kMemoryFailure);
  }
  state_.keks.push_back(std::move(rec));
  return HandleReply(*handle);
}

Response Token::DestroyKek(const Request& r) {
  const std::uint16_t h = r.Word(4);
  auto it = std::find_if(state_.keks.begin(), state_.keks.end(), [&](const KekRecord& k) { return k.handle == h; });
  if (it == state_.keks.end()) return Reply(Status::kKeyNotFound);
  // The store comes first: if the transaction fails, the KEK stays usable in memory too.
  if (!store_->Transaction([&] { return store_->DeleteKek(h); })) return Reply(Status::kMemoryFailure);
  state_.keks.erase(it);
  return Reply(Status::kOk);
}

// ---------------------------------------------------------------------------
// Cipher, MAC and hash streams

Response Token::CipherInit(Channel& c, const Request& r, Direction direction) {
  const std::uint16_t option = r.Word(6);
  // The option is cast to CipherMode below, so values that name no mode must be stopped here.
  if (option > 1) return Reply(Status::kWrongParameter);
  auto it = workingKeys_.find(r.Word(4));
  if (it == workingKeys_.end()) return Reply(Status::kKeyNotFound);
  const bool encrypt = direction == Direction::kEncrypt;
  // A channel has one stream for each direction, so an encryption and a decryption can run side by
  // side. A new init replaces the earlier stream of its direction.
  CipherStream& s = encrypt ? c.encrypt : c.decrypt;
  if (!s.Init(it->second.family, it->second.key.view(), static_cast<CipherMode>(option), encrypt)) {
    return Reply(Status::kInternal);
  }
  return Reply(Status::kOk);
}

// In an update the word at 4 is the data length; in a final call it is the marker and the length
// moves to 6. The data starts at 8 in both.
Response Token::CipherUpdate(Channel& c, const Request& r, Direction direction, bool final) {
  const std::uint16_t marker = r.Word(4);
  const std::size_t n = 2u * (final ? r.Word(6) : r.Word(4));
  if (!r.Has(8 + n)) return Malformed();
  CipherStream& s = direction == Direction::kEncrypt ? c.encrypt : c.decrypt;
  if (!s.active()) return Reply(Status::kConditionsNotSatisfied);
  // A refused final call still ends the stream, so the host must begin again with CipherInit.
  if (final && marker != 0 && marker != 1 && marker != 0xFFFF) {
    s.Reset();
    return Reply(Status::kWrongParameter);
  }
  // No padding is added, so the data must fill whole blocks: 24 bytes pass with 8-byte blocks but
  // not with 16-byte ones. An update refused here leaves the stream as it was.
  if (n % s.block() != 0) {
    if (final) s.Reset();
    return Reply(Status::kWrongLength);
  }
  Response out = Frame(n);
  // The output goes straight into the reply after its four header bytes. That space must be
  // exactly n bytes, or the stream refuses the call.
  const bool ok = s.Update(r.Bytes(8, n), std::span<std::uint8_t>(out.frame).subspan(4));
  if (final) s.Reset();
  if (!ok) return Reply(Status::kInternal);
  return out;
}


Response Token::MacInit(Channel& c, const Request& r) {
  auto it = workingKeys_.find(r.Word(4));
  if (it == workingKeys_.end()) return Reply(Status::kKeyNotFound);
  if (!c.mac.Init(it->second.family, it->second.key.view())) return Reply(Status::kInternal);
  return Reply(Status::kOk);
}

// Takes multiples of 16 bytes whatever the family, although the TDES block is 8. A wrong length
// leaves the stream running, unlike in MacFinal.
Response Token::MacUpdate(Channel& c, const Request& r) {
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(8 + n)) return Malformed();
  if (!c.mac.active()) return Reply(Status::kConditionsNotSatisfied);
  if (n % 16 != 0) return Reply(Status::kWrongLength);
  if (!c.mac.Update(r.Bytes(8, n))) return Reply(Status::kInternal);
  return Reply(Status::kOk);
}

// Takes the last 16 or 32 bytes and answers with the MAC. Once the frame is complete and a stream
// is active, every outcome ends that stream.
Response Token::MacFinal(Channel& c, const Request& r) {
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(8 + n)) return Malformed();
  if (!c.mac.active()) return Reply(Status::kConditionsNotSatisfied);
  if (n != 16 && n != 32) {
    c.mac.Reset();
    return Reply(Status::kWrongLength);
  }
  Bytes tag;
  // Final drops the context by itself; the reset is for the case where the last update fails
  // first.
  if (!c.mac.Update(r.Bytes(8, n)) || !c.mac.Final(tag) || tag.size() < 8) {
    c.mac.Reset();
    return Reply(Status::kInternal);
  }
  // The MAC is cut to its first 8 bytes: half of the 16-byte AES tag, the whole of a TDES one. The
  // size test above makes the cut valid.
  return Data(ByteView(tag).first(8));
}

}  // namespace sm::softtoken
