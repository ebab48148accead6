// The soft token's commands. User authentication: the PIN, login and logout, the system-card text.
#include "token/token.h"

#include "token/token_internal.h"

namespace sm::softtoken {

using namespace detail;

namespace {

constexpr std::size_t kMaxSysCard = 2128;

}  // namespace

// ---------------------------------------------------------------------------
// User authentication

Token::SecretCheck Token::CheckPin(ByteView pin, LockedBytes& wrapKey, unsigned& triesLeft) {
  TokenRecord& t = state_.token;
  if (t.pinTries == 0) return SecretCheck::kBlocked;
  // Count the attempt before looking at the PIN, so that cutting the power
  // in the middle cannot give a free try.
  if (!store_->SetPinTries(t.pinTries - 1)) return SecretCheck::kStoreFailed;
  const unsigned before = t.pinTries;
  t.pinTries = before - 1;
  PinSecrets s = DerivePinSecrets(pin, t.pinSalt, t.kdfIterations);
  if (s.verifier.empty() || !EqualConstantTime(s.verifier, t.pinVerifier)) {
    triesLeft = t.pinTries;
    return SecretCheck::kWrong;
  }
  if (!store_->SetPinTries(kMaxTries)) return SecretCheck::kStoreFailed;
  t.pinTries = kMaxTries;
  wrapKey = std::move(s.wrapKey);
  return SecretCheck::kOk;
}

Response Token::Login(Channel& c, const Request& r) {
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(6 + n)) return Malformed();
  LockedBytes wrapKey;
  unsigned left = 0;
  switch (CheckPin(StringField(r.Bytes(6, n)), wrapKey, left)) {
    case SecretCheck::kBlocked: return Reply(Status::kBlocked);
    case SecretCheck::kStoreFailed: return Reply(Status::kMemoryFailure);
    case SecretCheck::kWrong: return Reply(WrongSecret(left));
    case SecretCheck::kOk: break;
  }
  if (!HaveMasterKey()) {
    LockedBytes mk;
    if (!Open(wrapKey.view(), MasterKeyAad(), state_.token.masterWrapped, mk)) return Reply(Status::kInternal);
    LockedBytes formKey = Store::OpenFormKey(mk.view(), state_.token);
    if (formKey.empty() || !store_->OpenPrivateNv(mk.view(), state_.nv.span())) return Reply(Status::kInternal);
    // Seals an earlier release made are made again, binding what the rows
    // say now; the store stays usable when that cannot be written.
    KeySeals resealed;
    std::vector<std::string> unusable;
    if (!store_->UpgradeSeals(mk.view(), resealed, unusable)) {
      Notice("re-sealing the keys of an earlier release failed: " + store_->lastError());
    }
    AdoptSeals(resealed);
    for (const std::string& key : unusable) NoteUnusable(key);
    master_ = std::move(mk);
    formKey_ = std::move(formKey);
  }
  c.loggedIn = true;
  return Reply(Status::kOk);
}

Response Token::Logout(Channel& c, const Request&) {
  DropPrivateKeys();
  c.loggedIn = false;
  c.EndKeyStreams();
  DropMasterKeyIfUnused();
  return Reply(Status::kOk);
}

Response Token::ChangePassword(const Request& r) {
  const std::size_t n = 2u * r.Word(4), m = 2u * r.Word(6);
  if (!r.Has(8 + n + m)) return Malformed();
  const ByteView current = StringField(r.Bytes(8, n));
  const ByteView fresh = StringField(r.Bytes(8 + n, m));
  // The new PIN is checked first: a refused new PIN costs no try.
  if (fresh.size() < kMinPinLength || fresh.size() > kMaxPinLength) return Reply(Status::kWrongData);
  // Keys held for the old PIN's logins are built again on their next use.
  DropPrivateKeys();
  LockedBytes oldWrap;
  unsigned left = 0;
  switch (CheckPin(current, oldWrap, left)) {
    case SecretCheck::kBlocked: return Reply(Status::kBlocked);
    case SecretCheck::kStoreFailed: return Reply(Status::kMemoryFailure);
    case SecretCheck::kWrong: return Reply(WrongSecret(left));
    case SecretCheck::kOk: break;
  }
  LockedBytes mk;
  if (!Open(oldWrap.view(), MasterKeyAad(), state_.token.masterWrapped, mk)) return Reply(Status::kInternal);
  // A fresh master key: the old PIN with today's store opens nothing.
  PinChange next;
  if (!store_->ChangePin(fresh, mk.view(), state_.token, next)) return Reply(Status::kMemoryFailure);
  state_.token = std::move(next.token);
  AdoptSeals(next.sealed);
  if (HaveMasterKey()) master_ = std::move(next.master);
  return Reply(Status::kOk);
}

void Token::AdoptSeals(const KeySeals& seals) {
  for (const auto& [handle, sealed] : seals.rsa) {
    if (RsaEntry* e = FindRsa(handle)) e->record.sealedPrivate = sealed;
  }
  for (KekRecord& k : state_.keks) {
    if (auto it = seals.kek.find(k.handle); it != seals.kek.end()) k.sealed = it->second;
  }
}

Response Token::SysCard(const Request& r) {
  const ByteView text = StringField(r.From(4));
  if (text.size() > kMaxSysCard) return Reply(Status::kWrongLength);
  TokenRecord t = state_.token;
  t.syscard.assign(text.begin(), text.end());
  if (!store_->Transaction([&] { return store_->PutToken(t); })) return Reply(Status::kMemoryFailure);
  state_.token = std::move(t);
  return Reply(Status::kOk);
}

}  // namespace sm::softtoken
