// The soft token's commands. RSA keys: basic keys, pairs, import and export, raw key calculation.
#include "token/token.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "token/token_internal.h"

namespace sm::softtoken {

using namespace detail;

// The pointer leads into rsa_, so it must not be used once that entry is erased. An unknown handle
// gives null.
Token::RsaEntry* Token::FindRsa(std::uint16_t handle) {
  auto it = rsa_.find(handle);
  return it == rsa_.end() ? nullptr : &it->second;
}

// Unseals the private key on first use and keeps it in the entry for later calls. When there is no
// private part, no master key or the record does not open, the result is an invalid key, so
// callers must test valid().
const RsaKey& Token::PrivateKey(RsaEntry& e) {
  // The method returns a reference, so the failure value needs an object that outlives the call.
  static const RsaKey kNone;
  if (!e.record.isPrivate || !HaveMasterKey()) return kNone;
  if (e.privateKey.valid()) return e.privateKey;
  LockedBytes payload;
  if (!Store::OpenKey(master_.view(), e.record, payload)) {
    NoteUnusable(KeyName("RSA key", e.record.handle));
    return kNone;
  }
  e.privateKey = UnpackPrivate(payload.view());
  return e.privateKey;
}

// Only the unsealed copies go. The sealed records stay, and PrivateKey opens them again when the
// master key is there.
void Token::DropPrivateKeys() {
  for (auto& [handle, e] : rsa_) e.privateKey = RsaKey();
}

std::size_t Token::heldPrivateKeys() const {
  return static_cast<std::size_t>(
      std::count_if(rsa_.begin(), rsa_.end(), [](const auto& kv) { return kv.second.privateKey.valid(); }));
}


// ---------------------------------------------------------------------------
// RSA keys

bool Token::StoreRsa(const RsaKey& key, const KeyProvenance& provenance, std::uint16_t& handle, bool privateKey) {
  // This also advances nextRsaHandle in state_.token, which is why the token record is stored
  // along with the key below.
  const auto h = NewPersistentHandle(true);
  const auto comps = key.Components();
  if (!h || !comps) return false;
  RsaRecord rec;
  rec.handle = *h;
  rec.isPrivate = privateKey;
  rec.bits = key.bits();
  rec.modulus = comps->n;
  rec.publicExponent = comps->e;
  rec.provenance = provenance;
  // A public record carries no sealed payload, even when the key passed in has a private half, as
  // in GenerateKeyPair.
  if (privateKey) {
    const LockedBytes payload = PackPrivate(*comps);
    if (payload.empty() || !Store::SealKey(master_.view(), payload.view(), rec)) return false;
  }
  // Copied after the handle was taken, so the stored counter already points past it and a restart
  // does not begin from the old value.
  const TokenRecord t = state_.token;
  if (!store_->Transaction([&] { return store_->PutRsa(rec) && store_->PutToken(t); })) return false;
  // Built before rec is moved into the entry. The entry starts with the public key alone, and
  // PrivateKey fills in the private one on demand.
  RsaComponents pub;
  pub.n = rec.modulus;
  pub.e = rec.publicExponent;
  rsa_.emplace(*h, RsaEntry{std::move(rec), RsaKey::FromComponents(pub), RsaKey()});
  handle = *h;
  return true;
}

Response Token::BasicKey(const Request& r) {
  const std::uint16_t n = r.Word(4);
  if (n > 2) return Reply(Status::kWrongParameter);
  auto it = state_.basicKeys.find(n);
  if (it == state_.basicKeys.end()) return Reply(Status::kKeyNotFound);
  return HandleReply(it->second);
}

Response Token::GenerateKeyPair(const Request&) {
  // A pair takes two places, so with one left it is refused before the costly key generation.
  if (rsa_.size() + 2 > kMaxRsaKeys) return Reply(Status::kNoSpace);
  const RsaKey key = RsaKey::Generate(1024);
  if (!key.valid()) return Reply(Status::kInternal);
  std::uint16_t pub = 0, priv = 0;
  const KeyProvenance generated{KeyOrigin::kGenerated, std::nullopt};
  // The same key is stored twice under two handles, first as a public record and then as a private
  // one.
  if (!StoreRsa(key, generated, pub, false)) return Reply(Status::kMemoryFailure);
  if (!StoreRsa(key, generated, priv, true)) {
    // Keep the pair whole: without its private half the public key goes too.
    if (store_->Transaction([&] { return store_->DeleteRsa(pub); })) rsa_.erase(pub);
    return Reply(Status::kMemoryFailure);
  }
  std::uint8_t d[4];
  StoreU16(d, pub);
  StoreU16(d + 2, priv);
  return Data(d);
}

Response Token::ImportPublicKey(const Request& r) {
  if (rsa_.size() >= kMaxRsaKeys) return Reply(Status::kNoSpace);
  const RsaKey key = PublicKeyFromBlob(r.Bytes(4, kRsaPublicBlobLength));
  if (!key.valid()) return Reply(Status::kWrongData);
  std::uint16_t h = 0;
  if (!StoreRsa(key, KeyProvenance{KeyOrigin::kClear, std::nullopt}, h, false)) return Reply(Status::kMemoryFailure);
  return HandleReply(h);
}

// Form 0 is sealed under the KEK that the transfer handle names, form 1 under the token's own
// formKey_, and form 2 is a clear blob. The form also fixes the blob length, so it is checked
// before the length.
Response Token::ImportPrivateKey(const Request& r) {
  const std::uint16_t transfer = r.Word(4), form = r.Word(6);
  if (form > 2) return Reply(Status::kWrongParameter);
  const std::size_t size = form == 2 ? kRsaPrivateBlobLength : kRsaTokenFormLength;
  if (!r.Has(8 + size)) return Malformed();
  if (rsa_.size() >= kMaxRsaKeys) return Reply(Status::kNoSpace);
  const ByteView blob = r.Bytes(8, size);
  RsaKey key;
  KeyProvenance provenance{KeyOrigin::kClear, std::nullopt};
  if (form == 2) {
    key = PrivateKeyFromBlob(blob);
  } else if (form == 1) {
    // The sealed form does not say where the key came from: it stays.
    key = OpenTokenForm(blob, formKey_.view(), kSealedFormMagic);
    provenance.origin = KeyOrigin::kSealed;
  } else {
    KekOrigin origin = KekOrigin::kClear;
    auto kek = KekKey(transfer, &origin);
    if (!kek) return Reply(Status::kKeyNotFound);
    key = OpenTokenForm(blob, kek->view(), kKekFormMagic);
    // The KEK's origin and key bytes go into the provenance, which ExportPrivateKey later hands to
    // MayExport.
    provenance = UnderKek(origin, kek->view());
  }
  // One test serves all three forms: a blob that did not open leaves an invalid key, and a key
  // without a private half is refused too.
  if (!key.valid() || !key.hasPrivate()) return Reply(Status::kWrongData);
  std::uint16_t h = 0;
  if (!StoreRsa(key, provenance, h, true)) return Reply(Status::kMemoryFailure);
  return HandleReply(h);
}

// Needs just the modulus and exponent from the record, so the handle of a private key works as
// well.
Response Token::ExportPublicKey(const Request& r) {
  RsaEntry* e = FindRsa(r.Word(4));
  if (e == nullptr) return Reply(Status::kKeyNotFound);
  const Bytes blob = PublicBlob(e->record.bits, e->record.modulus, e->record.publicExponent);
  if (blob.empty()) return Reply(Status::kInternal);
  return Data(blob);
}

Response Token::ExportPrivateKey(const Request& r) {
  const std::uint16_t transfer = r.Word(6), form = r.Word(8);
  if (form > 2) return Reply(Status::kWrongParameter);
  RsaEntry* e = FindRsa(r.Word(4));
  if (e == nullptr || !e->record.isPrivate) return Reply(Status::kKeyNotFound);
  // The transfer key first, then the export policy, and only then is the
  // private key unsealed.
  std::optional<LockedBytes> kek;
  // Form 0 gets the sealed value here for the moment; the KEK branch below replaces it before the
  // policy is asked.
  ExportForm how = form == 2 ? ExportForm::kClear : ExportForm::kSealedToToken;
  std::optional<KekId> kekId;
  // The clear form uses no transfer key, so a handle given with it is refused instead of ignored.
  if (form == 2 && transfer != 0) return Reply(Status::kNotAllowed);
  if (form == 0) {
    kek = KekKey(transfer);
    if (!kek) return Reply(Status::kKeyNotFound);
    how = ExportForm::kUnderKek;
    // The id is computed from the key bytes and not from the handle.
    kekId = KekIdOf(kek->view());
  }
  // The basic keys were made on the token; the flag holds them back even
  // in a store whose origins say otherwise.
  if (e->basic || !MayExport(e->record.provenance, how, kekId)) return Reply(Status::kNotAllowed);
  const RsaKey& key = PrivateKey(*e);
  if (!key.valid()) return Reply(Status::kInternal);
  Bytes blob;
  if (form == 2) {
    blob = PrivateBlob(key);
  } else if (form == 1) {
    blob = SealTokenForm(key, formKey_.view(), kSealedFormMagic);
  } else {
    blob = SealTokenForm(key, kek->view(), kKekFormMagic);
  }
  if (blob.empty()) return Reply(Status::kInternal);
  Response resp = Data(blob);
  // In form 2 this buffer holds the private key in clear, so the local copy is wiped once the
  // reply has been built.
  OPENSSL_cleanse(blob.data(), blob.size());
  return resp;
}

Response Token::DestroyRsa(const Request& r, bool privateKey) {
  const std::uint16_t h = r.Word(4);
  RsaEntry* e = FindRsa(h);
  // A handle of the other kind is answered like an unknown one, so a private key cannot be removed
  // through the public-key command or the reverse.
  if (e == nullptr || e->record.isPrivate != privateKey) return Reply(Status::kKeyNotFound);
  if (e->basic || e->certified) return Reply(Status::kNotAllowed);
  if (!store_->Transaction([&] { return store_->DeleteRsa(h); })) return Reply(Status::kMemoryFailure);
  rsa_.erase(h);
  return Reply(Status::kOk);
}

// Raw RSA on a 128-byte block, with no padding added or checked. A private handle also serves the
// public calculation, since its entry holds the public key too.
Response Token::KeyCalc(const Request& r, bool privateKey) {
  RsaEntry* e = FindRsa(r.Word(4));
  if (e == nullptr || (privateKey && !e->record.isPrivate)) return Reply(Status::kKeyNotFound);
  std::uint8_t out[128];
  RsaKey::RawResult rc;
  if (privateKey) {
    const RsaKey& key = PrivateKey(*e);
    if (!key.valid()) return Reply(Status::kInternal);
    rc = key.RawPrivate(r.Bytes(6, 128), out);
  } else {
    rc = e->publicKey.RawPublic(r.Bytes(6, 128), out);
  }
  // An operand that is not below the modulus is the host's mistake and gets its own status; other
  // failures are internal.
  if (rc == RsaKey::RawResult::kNotBelowModulus) return Reply(Status::kWrongData);
  if (rc != RsaKey::RawResult::kOk) return Reply(Status::kInternal);
  Response resp = Data(out);
  OPENSSL_cleanse(out, sizeof out);
  return resp;
}

}  // namespace sm::softtoken
