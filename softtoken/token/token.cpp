#include "token/token.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "token/blobs.h"

namespace sm::softtoken {

// ---------------------------------------------------------------------------
// In-memory state

struct Token::Channel {
  bool loggedIn = false;
  CipherStream encrypt, decrypt;
  CmacStream mac;
  Mdc2Aes hash;

  void EndKeyStreams() {
    encrypt.Reset();
    decrypt.Reset();
    mac.Reset();
  }
};

struct Token::WorkingKey {
  Family family;
  SecretBytes key;
  bool clearExportable;  // imported in clear form: the host knows it already
};

struct Token::RsaEntry {
  RsaRecord record;
  RsaKey publicKey;
  // The private key, unsealed and built on its first use while a channel is
  // logged in and kept for the operations after it; dropped (and freed,
  // which clears its numbers) by DropPrivateKeys. Only ever in memory.
  RsaKey privateKey;
  bool basic = false;
  bool certified = false;  // a certificate slot refers to it
};

// A bounds-checked view of a request frame. Word(off) may only be called
// after Has(off + 2) or Need() said the frame is long enough.
class Token::Request {
 public:
  explicit Request(ByteView b) : b_(b) {}
  bool Has(std::size_t n) const { return b_.size() >= n; }
  std::uint16_t Word(std::size_t off) const {
    return static_cast<std::uint16_t>(b_[off] | (b_[off + 1] << 8));
  }
  ByteView Bytes(std::size_t off, std::size_t n) const { return b_.subspan(off, n); }
  ByteView From(std::size_t off) const { return b_.subspan(off); }
  std::size_t size() const { return b_.size(); }

 private:
  ByteView b_;
};

namespace {

constexpr std::size_t kMaxFrameData = 2032;  // data a response to one request may carry
constexpr std::size_t kMaxSysCard = 2128;

Response Malformed() { return Response{true, {}}; }

void PutU16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
  PutU16(p, v);
  PutU16(p + 2, v >> 16);
}

// A string field of `words` words: the bytes before the terminator that
// pads an odd-length string.
ByteView StringField(ByteView padded) {
  if (!padded.empty() && padded.back() == 0) return padded.first(padded.size() - 1);
  return padded;
}

Bytes Aad(const char* label, std::uint16_t handle) {
  Bytes a(label, label + std::strlen(label));
  a.push_back(static_cast<std::uint8_t>(handle));
  a.push_back(static_cast<std::uint8_t>(handle >> 8));
  return a;
}

const Bytes& MasterAad() {
  static const Bytes a = {'m', 'a', 's', 't', 'e', 'r', '-', 'k', 'e', 'y'};
  return a;
}
const Bytes& SecureMemoryAad() {
  static const Bytes a = {'s', 'e', 'c', 'u', 'r', 'e', '-', 'm', 'e', 'm', 'o', 'r', 'y'};
  return a;
}

bool NeedsLogin(std::uint16_t code) {
  switch (code) {
    case 6: case 8: case 15: case 16: case 17: case 18: case 19: case 20: case 21: case 23:
    case 24: case 25: case 26: case 27: case 28: case 29: case 30: case 31: case 32: case 33:
    case 37: case 38: case 39: case 41:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Response frames, built in the storage the caller handed to Execute so that
// a caller answering many requests reuses one buffer.

Response Token::Frame(std::size_t dataLength) {
  Response r;
  r.frame = std::move(spare_);
  r.frame.clear();
  r.frame.resize(4 + dataLength);
  r.frame[2] = static_cast<std::uint8_t>(dataLength);
  r.frame[3] = static_cast<std::uint8_t>(dataLength >> 8);
  return r;
}

Response Token::Reply(std::uint16_t sw) {
  Response r = Frame(0);
  r.frame[0] = static_cast<std::uint8_t>(sw);
  r.frame[1] = static_cast<std::uint8_t>(sw >> 8);
  return r;
}

Response Token::Reply(Status s) { return Reply(Word(s)); }

Response Token::Data(ByteView d) {
  Response r = Frame(d.size());
  if (!d.empty()) std::memcpy(r.frame.data() + 4, d.data(), d.size());
  return r;
}

Response Token::HandleReply(std::uint16_t h) {
  std::uint8_t d[2];
  PutU16(d, h);
  return Data(d);
}

// ---------------------------------------------------------------------------
// Loading and power

Token::Token(std::unique_ptr<Store> store) : store_(std::move(store)) {}
Token::~Token() = default;

std::unique_ptr<Token> Token::Load(std::unique_ptr<Store> store, std::string& error) {
  std::unique_ptr<Token> t(new Token(std::move(store)));
  if (!t->store_->Load(t->state_)) {
    error = "state file " + t->store_->path().string() + ": cannot read: " + t->store_->lastError();
    return nullptr;
  }
  for (RsaRecord& r : t->state_.rsaKeys) {
    RsaComponents c;
    c.n = r.modulus;
    c.e = r.publicExponent;
    RsaEntry e{r, RsaKey::FromComponents(c), RsaKey()};
    if (!e.publicKey.valid()) {
      error = "state file " + t->store_->path().string() + ": RSA key " + std::to_string(r.handle) + " is damaged";
      return nullptr;
    }
    t->rsa_.emplace(r.handle, std::move(e));
  }
  for (const auto& [number, handle] : t->state_.basicKeys) {
    if (auto it = t->rsa_.find(handle); it != t->rsa_.end()) it->second.basic = true;
  }
  for (const auto& [slot, cert] : t->state_.certificates) {
    if (cert.keyHandle) {
      if (auto it = t->rsa_.find(*cert.keyHandle); it != t->rsa_.end()) it->second.certified = true;
    }
  }
  t->state_.rsaKeys.clear();
  return t;
}

void Token::PowerOff() {
  DropPrivateKeys();
  channels_.clear();
  workingKeys_.clear();
  master_.Wipe();
}

void Token::DropMasterKeyIfUnused() {
  for (const auto& [n, c] : channels_) {
    if (c.loggedIn) return;
  }
  master_.Wipe();
}

// ---------------------------------------------------------------------------
// Dispatch

Response Token::Execute(ByteView frame) { return Execute(frame, Bytes()); }

Response Token::Execute(ByteView frame, Bytes storage) {
  spare_ = std::move(storage);
  try {
    const Request r(frame);
    if (!r.Has(4)) return Malformed();
    const std::uint16_t code = r.Word(0);
    if (code > 44) return Reply(Status::kUnknownCommand);
    if (code == 0) return OpenChannel(r);
    auto it = channels_.find(r.Word(2));
    if (it == channels_.end()) return Reply(Status::kUnknownChannel);
    const std::uint16_t number = it->first;  // a close request erases the entry
    Response resp = Dispatch(code, &it->second, r);
    resp.channel = number;
    return resp;
  } catch (const std::bad_alloc&) {
    return Reply(Status::kInternal);
  }
}

Response Token::Dispatch(std::uint16_t code, Channel* ch, const Request& r) {
  Channel& c = *ch;
  if (NeedsLogin(code) && !c.loggedIn) {
    // Length problems still come first: a frame too short for its command
    // is malformed whoever sends it.
    static constexpr std::uint16_t kMinimum[45] = {
        6, 4, 6, 4, 4, 4, 4, 8, 8, 8, 10, 10, 6, 4, 6, 6, 12, 14, 6, 4, 264, 8, 6,
        10, 6, 6, 8, 6, 8, 8, 8, 8, 8, 8, 6, 6, 6, 6, 8, 8, 134, 134, 6, 6, 6};
    if (!r.Has(kMinimum[code])) return Malformed();
    return Reply(Status::kSecurityNotSatisfied);
  }
  switch (code) {
    case 1: return CloseChannel(r);
    case 2: return Test(r);
    case 3: return Version(r);
    case 4: return ModuleStatus(c, r);
    case 5: return Resources(r);
    case 6: return SysCard(r);
    case 7: return ChangePassword(r);
    case 8: return WriteNv(r);
    case 9: return ReadNv(c, r);
    case 10: return SecureMemory(r, true);
    case 11: return SecureMemory(r, false);
    case 12: return Login(c, r);
    case 13: return Logout(c, r);
    case 14: return BasicKey(r);
    case 15: return GenerateKey(r);
    case 16: return ImportKey(r);
    case 17: return ExportKey(r);
    case 18: return DestroyKey(r);
    case 19: return GenerateKeyPair(r);
    case 20: return ImportPublicKey(r);
    case 21: return ImportPrivateKey(r);
    case 22: return ExportPublicKey(r);
    case 23: return ExportPrivateKey(r);
    case 24: return DestroyRsa(r, false);
    case 25: return DestroyRsa(r, true);
    case 26: return ImportKek(r);
    case 27: return DestroyKek(r);
    case 28: return CipherInit(c, r, true);
    case 29: return CipherUpdate(c, r, true, false);
    case 30: return CipherUpdate(c, r, true, true);
    case 31: return CipherInit(c, r, false);
    case 32: return CipherUpdate(c, r, false, false);
    case 33: return CipherUpdate(c, r, false, true);
    case 34: return HashInit(c, r);
    case 35: return HashUpdate(c, r, false);
    case 36: return HashUpdate(c, r, true);
    case 37: return MacInit(c, r);
    case 38: return MacUpdate(c, r);
    case 39: return MacFinal(c, r);
    case 40: return KeyCalc(r, false);
    case 41: return KeyCalc(r, true);
    case 42: return Random(r);
    case 43: return Certificate(r);
    case 44: return Echo(r);
    default: return Reply(Status::kUnknownCommand);
  }
}

// ---------------------------------------------------------------------------
// Channels and information

Response Token::OpenChannel(const Request& r) {
  if (!r.Has(6)) return Malformed();
  // openWord1 and openWord2 (offsets 2 and 4) are accepted with any value.
  if (channels_.size() >= kMaxChannels) return Reply(Status::kNoSpace);
  // An unpredictable number: 0 is never a channel, and an open one is not
  // handed out twice.
  std::uint16_t n = 0;
  while (n == 0 || channels_.count(n) != 0) {
    std::uint8_t b[2];
    if (!RandomBytes(b)) return Reply(Status::kInternal);
    n = static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  channels_.emplace(std::piecewise_construct, std::forward_as_tuple(n), std::forward_as_tuple());
  Response resp = HandleReply(n);
  resp.channel = n;
  return resp;
}

Response Token::CloseChannel(const Request& r) {
  ReleaseChannel(r.Word(2));
  return Reply(Status::kOk);
}

bool Token::HasChannel(std::uint16_t number) const { return channels_.count(number) != 0; }

void Token::ReleaseChannel(std::uint16_t number) {
  if (channels_.count(number) == 0) return;
  DropPrivateKeys();
  channels_.erase(number);
  DropMasterKeyIfUnused();
}

Response Token::Test(const Request& r) {
  if (!r.Has(6)) return Malformed();
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(6 + n)) return Malformed();
  std::uint32_t result = 0;
  if (!SelfTestCiphers()) result |= 1u << 0;
  {
    std::uint8_t probe[16];
    if (!RandomBytes(probe)) result |= 1u << 2;
  }
  if (n > 0) {
    const ByteView text = StringField(r.Bytes(6, n));
    if (!std::equal(text.begin(), text.end(), state_.token.syscard.begin(), state_.token.syscard.end())) {
      result |= 1u << 8;
    }
  }
  std::uint8_t d[4];
  PutU32(d, result);
  return Data(d);
}

Response Token::Version(const Request&) {
  std::uint8_t d[10];
  PutU32(d, kFirmwareVersion);
  PutU32(d + 4, state_.token.serial);
  PutU16(d + 8, kInterfaceVersion);
  return Data(d);
}

Response Token::ModuleStatus(Channel& c, const Request&) {
  std::uint32_t s = 0;
  if (c.loggedIn) s |= 1u << 0;
  if (state_.token.pinTries == 0) s |= 1u << 1;
  if (state_.token.smTries == 0) s |= 1u << 2;
  s |= (state_.token.pinTries & 0xFu) << 8;
  s |= (state_.token.smTries & 0xFu) << 12;
  if (c.encrypt.active() || c.decrypt.active()) s |= 1u << 16;
  if (c.mac.active()) s |= 1u << 17;
  if (c.hash.active()) s |= 1u << 18;
  std::uint8_t d[4];
  PutU32(d, s);
  return Data(d);
}

Response Token::Resources(const Request&) {
  std::uint8_t d[4];
  PutU16(d, static_cast<std::uint32_t>(kMaxWorkingKeys - workingKeys_.size()));
  PutU16(d + 2, static_cast<std::uint32_t>(kMaxRsaKeys - rsa_.size()));
  return Data(d);
}

Response Token::Random(const Request& r) {
  if (!r.Has(6)) return Malformed();
  const std::size_t n = 2u * r.Word(4);
  if (n > kMaxFrameData) return Reply(Status::kWrongLength);
  Response out = Frame(n);
  if (!RandomBytes(std::span<std::uint8_t>(out.frame).subspan(4))) return Reply(Status::kInternal);
  return out;
}

Response Token::Echo(const Request& r) {
  if (!r.Has(6)) return Malformed();
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(6 + n)) return Malformed();
  return Data(r.Bytes(6, n));
}

// ---------------------------------------------------------------------------
// User authentication

Token::SecretCheck Token::CheckPin(ByteView pin, SecretBytes& wrapKey, unsigned& triesLeft) {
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
  if (!r.Has(6)) return Malformed();
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(6 + n)) return Malformed();
  SecretBytes wrapKey;
  unsigned left = 0;
  switch (CheckPin(StringField(r.Bytes(6, n)), wrapKey, left)) {
    case SecretCheck::kBlocked: return Reply(Status::kBlocked);
    case SecretCheck::kStoreFailed: return Reply(Status::kMemoryFailure);
    case SecretCheck::kWrong: return Reply(WrongSecret(left));
    case SecretCheck::kOk: break;
  }
  if (!HaveMasterKey()) {
    SecretBytes mk;
    if (!Open(wrapKey.view(), MasterAad(), state_.token.masterWrapped, mk)) return Reply(Status::kInternal);
    master_ = std::move(mk);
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
  if (!r.Has(8)) return Malformed();
  const std::size_t n = 2u * r.Word(4), m = 2u * r.Word(6);
  if (!r.Has(8 + n + m)) return Malformed();
  const ByteView current = StringField(r.Bytes(8, n));
  const ByteView fresh = StringField(r.Bytes(8 + n, m));
  // The new PIN is checked first: a refused new PIN costs no try.
  if (fresh.size() < kMinPinLength || fresh.size() > kMaxPinLength) return Reply(Status::kWrongData);
  // Keys held for the old PIN's logins are built again on their next use.
  DropPrivateKeys();
  SecretBytes oldWrap;
  unsigned left = 0;
  switch (CheckPin(current, oldWrap, left)) {
    case SecretCheck::kBlocked: return Reply(Status::kBlocked);
    case SecretCheck::kStoreFailed: return Reply(Status::kMemoryFailure);
    case SecretCheck::kWrong: return Reply(WrongSecret(left));
    case SecretCheck::kOk: break;
  }
  SecretBytes mk;
  if (!Open(oldWrap.view(), MasterAad(), state_.token.masterWrapped, mk)) return Reply(Status::kInternal);
  TokenRecord t = state_.token;
  t.pinSalt.assign(16, 0);
  if (!RandomBytes(t.pinSalt)) return Reply(Status::kInternal);
  PinSecrets s = DerivePinSecrets(fresh, t.pinSalt, t.kdfIterations);
  if (s.verifier.empty() || !Seal(s.wrapKey.view(), MasterAad(), mk.view(), t.masterWrapped)) {
    return Reply(Status::kInternal);
  }
  t.pinVerifier = s.verifier;
  if (!store_->Transaction([&] { return store_->PutToken(t); })) return Reply(Status::kMemoryFailure);
  state_.token = std::move(t);
  return Reply(Status::kOk);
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

// ---------------------------------------------------------------------------
// Non-volatile and secure memory

namespace {

// Word ranges that only a logged-in channel may read: the special
// key-encryption-key slots and the private-key slots.
bool TouchesPrivateArea(std::uint32_t first, std::uint32_t end) {
  auto overlaps = [&](std::uint32_t a, std::uint32_t b) { return first < b && a < end; };
  return overlaps(0x4800, 0x4900) || overlaps(0x4B08, 0x50A8);
}

}  // namespace

Response Token::WriteNv(const Request& r) {
  if (!r.Has(8)) return Malformed();
  const std::uint32_t words = r.Word(4), address = r.Word(6);
  if (!r.Has(8 + 2u * words)) return Malformed();
  if (words == 0 || address < kNvFirstWord || address + words > kNvEndWord) return Reply(Status::kOutOfRange);
  const std::size_t offset = 2u * (address - kNvFirstWord), length = 2u * words;
  const ByteView data = r.Bytes(8, length);
  Bytes pages = state_.nv;  // copy: the mirror changes only after the commit
  std::memcpy(pages.data() + offset, data.data(), length);
  const std::size_t firstPage = offset / kNvPageSize, lastPage = (offset + length - 1) / kNvPageSize;
  const bool committed = store_->Transaction([&] {
    for (std::size_t p = firstPage; p <= lastPage; ++p) {
      if (!store_->PutNvPage(p, ByteView(pages).subspan(p * kNvPageSize, kNvPageSize))) return false;
    }
    return true;
  });
  if (!committed) return Reply(Status::kMemoryFailure);
  state_.nv = std::move(pages);
  return Reply(Status::kOk);
}

Response Token::ReadNv(Channel& c, const Request& r) {
  if (!r.Has(8)) return Malformed();
  const std::uint32_t words = r.Word(4), address = r.Word(6);
  if (words == 0 || address < kNvFirstWord || address + words > kNvEndWord) return Reply(Status::kOutOfRange);
  if (2u * words > kMaxFrameData) return Reply(Status::kWrongLength);
  if (!c.loggedIn && TouchesPrivateArea(address, address + words)) return Reply(Status::kSecurityNotSatisfied);
  return Data(ByteView(state_.nv).subspan(2u * (address - kNvFirstWord), 2u * words));
}

Response Token::SecureMemory(const Request& r, bool write) {
  if (!r.Has(10)) return Malformed();
  const std::size_t p = 2u * r.Word(4), length = 2u * r.Word(6), offset = r.Word(8);
  if (!r.Has(10 + p + (write ? length : 0))) return Malformed();
  if (length == 0 || offset + length > kSecureMemorySize) return Reply(Status::kOutOfRange);
  if (length > kMaxFrameData) return Reply(Status::kWrongLength);
  TokenRecord& t = state_.token;
  if (t.smTries == 0) return Reply(Status::kBlocked);
  if (!store_->SetSecureMemoryTries(t.smTries - 1)) return Reply(Status::kMemoryFailure);
  t.smTries -= 1;
  PinSecrets s = DerivePinSecrets(StringField(r.Bytes(10, p)), t.smSalt, t.kdfIterations);
  if (s.verifier.empty() || !EqualConstantTime(s.verifier, t.smVerifier)) return Reply(WrongSecret(t.smTries));
  SecretBytes memory;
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
  TokenRecord updated = t;
  updated.smTries = kMaxTries;
  if (!store_->Transaction([&] { return store_->PutSecureMemory(sealed) && store_->PutToken(updated); })) {
    return Reply(Status::kMemoryFailure);
  }
  t.smTries = kMaxTries;
  state_.secureMemorySealed = std::move(sealed);
  return Reply(Status::kOk);
}

// ---------------------------------------------------------------------------
// Working keys and key-encryption keys

std::optional<std::uint16_t> Token::NewWorkingHandle() {
  if (workingKeys_.size() >= kMaxWorkingKeys) return std::nullopt;
  for (;;) {
    if (nextWorkingHandle_ < 0x8000 || nextWorkingHandle_ == 0xFFFF) nextWorkingHandle_ = 0x8000;
    const std::uint16_t h = nextWorkingHandle_++;
    if (workingKeys_.count(h) == 0) return h;
  }
}

std::uint16_t Token::PutWorkingKey(Family f, SecretBytes key, bool clearExportable) {
  const std::uint16_t h = *NewWorkingHandle();
  workingKeys_.emplace(h, WorkingKey{f, std::move(key), clearExportable});
  return h;
}

std::optional<std::uint16_t> Token::NewPersistentHandle(bool rsa) {
  std::uint16_t& next = rsa ? state_.token.nextRsaHandle : state_.token.nextKekHandle;
  const std::uint16_t first = rsa ? 0x0100 : 0x1000, last = rsa ? 0x0FFF : 0x1FFF;
  for (unsigned i = 0; i <= static_cast<unsigned>(last - first); ++i) {
    if (next < first || next > last) next = first;
    const std::uint16_t h = next++;
    const bool used = rsa ? rsa_.count(h) != 0
                          : std::any_of(state_.keks.begin(), state_.keks.end(),
                                        [&](const KekRecord& k) { return k.handle == h; });
    if (!used) return h;
  }
  return std::nullopt;
}

std::optional<SecretBytes> Token::KekKey(std::uint16_t handle) {
  if (!HaveMasterKey()) return std::nullopt;
  for (const KekRecord& k : state_.keks) {
    if (k.handle != handle) continue;
    SecretBytes key;
    if (!Open(master_.view(), Aad("kek", handle), k.sealed, key)) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

Token::RsaEntry* Token::FindRsa(std::uint16_t handle) {
  auto it = rsa_.find(handle);
  return it == rsa_.end() ? nullptr : &it->second;
}

const RsaKey& Token::PrivateKey(RsaEntry& e) {
  static const RsaKey kNone;
  if (!e.record.isPrivate || !HaveMasterKey()) return kNone;
  if (e.privateKey.valid()) return e.privateKey;
  SecretBytes payload;
  if (!Open(master_.view(), Aad("rsa", e.record.handle), e.record.sealedPrivate, payload)) return kNone;
  e.privateKey = UnpackPrivate(payload.view());
  return e.privateKey;
}

void Token::DropPrivateKeys() {
  for (auto& [handle, e] : rsa_) e.privateKey = RsaKey();
}

std::size_t Token::heldPrivateKeys() const {
  return static_cast<std::size_t>(
      std::count_if(rsa_.begin(), rsa_.end(), [](const auto& kv) { return kv.second.privateKey.valid(); }));
}

Response Token::GenerateKey(const Request& r) {
  if (!r.Has(6)) return Malformed();
  const auto family = FamilyFromBits(r.Word(4));
  if (!family) return Reply(Status::kWrongParameter);
  if (workingKeys_.size() >= kMaxWorkingKeys) return Reply(Status::kNoSpace);
  SecretBytes key = NewSymmetricKey(*family);
  if (key.empty()) return Reply(Status::kInternal);
  return HandleReply(PutWorkingKey(*family, std::move(key), false));
}

Response Token::ImportKey(const Request& r) {
  if (!r.Has(12)) return Malformed();
  const std::uint16_t transfer = r.Word(4), form = r.Word(6);
  const auto family = FamilyFromBits(r.Word(8));
  const std::size_t keyLength = r.Word(10);
  const std::size_t blobLength = form == kFormRsa ? 128 : 2 * keyLength;
  if (!r.Has(12 + blobLength)) return Malformed();
  if (!family || !IsKeyForm(form)) return Reply(Status::kWrongParameter);
  if (keyLength != KeyLength(*family)) return Reply(Status::kWrongLength);
  if (workingKeys_.size() >= kMaxWorkingKeys) return Reply(Status::kNoSpace);
  const ByteView blob = r.Bytes(12, blobLength);
  SecretBytes key;
  switch (form) {
    case kFormClear:
      key = OpenClearBlob(blob, keyLength);
      break;
    case kFormUnderWorkingKey: {
      auto it = workingKeys_.find(transfer);
      if (it == workingKeys_.end()) return Reply(Status::kKeyNotFound);
      key = UnwrapBlob(it->second.family, it->second.key.view(), blob, keyLength);
      break;
    }
    case kFormUnderKek: {
      auto kek = KekKey(transfer);
      if (!kek) return Reply(Status::kKeyNotFound);
      key = UnwrapBlob(Family::kAes128, kek->view(), blob, keyLength);
      break;
    }
    case kFormRsa: {
      RsaEntry* e = FindRsa(transfer);
      if (e == nullptr || !e->record.isPrivate) return Reply(Status::kKeyNotFound);
      const RsaKey& priv = PrivateKey(*e);
      SecretBytes plain;
      if (!priv.valid() || !priv.OaepDecrypt(blob, plain) || plain.size() != keyLength) {
        return Reply(Status::kWrongData);
      }
      key = std::move(plain);
      break;
    }
  }
  if (key.empty()) return Reply(Status::kWrongData);
  return HandleReply(PutWorkingKey(*family, std::move(key), form == kFormClear));
}

Response Token::ExportKey(const Request& r) {
  if (!r.Has(14)) return Malformed();
  const std::uint16_t handle = r.Word(4), transfer = r.Word(6), form = r.Word(8);
  const auto family = FamilyFromBits(r.Word(10));
  const std::size_t keyLength = r.Word(12);
  if (!family || !IsKeyForm(form)) return Reply(Status::kWrongParameter);
  auto it = workingKeys_.find(handle);
  if (it == workingKeys_.end()) return Reply(Status::kKeyNotFound);
  const WorkingKey& k = it->second;
  if (k.family != *family || keyLength != k.key.size()) return Reply(Status::kWrongParameter);
  Bytes blob;
  switch (form) {
    case kFormClear:
      if (!k.clearExportable || transfer != 0) return Reply(Status::kNotAllowed);
      blob = ClearBlob(k.key.view());
      break;
    case kFormUnderWorkingKey: {
      auto t = workingKeys_.find(transfer);
      if (t == workingKeys_.end()) return Reply(Status::kKeyNotFound);
      blob = WrapBlob(t->second.family, t->second.key.view(), k.key.view());
      break;
    }
    case kFormUnderKek: {
      auto kek = KekKey(transfer);
      if (!kek) return Reply(Status::kKeyNotFound);
      blob = WrapBlob(Family::kAes128, kek->view(), k.key.view());
      break;
    }
    case kFormRsa: {
      RsaEntry* e = FindRsa(transfer);
      if (e == nullptr) return Reply(Status::kKeyNotFound);
      if (!e->publicKey.OaepEncrypt(k.key.view(), blob) || blob.size() != 128) return Reply(Status::kWrongData);
      break;
    }
  }
  if (blob.empty()) return Reply(Status::kInternal);
  return Data(blob);
}

Response Token::DestroyKey(const Request& r) {
  if (!r.Has(6)) return Malformed();
  if (workingKeys_.erase(r.Word(4)) == 0) return Reply(Status::kKeyNotFound);
  // A stream that uses the key keeps its own key schedule; it may finish.
  return Reply(Status::kOk);
}

Response Token::ImportKek(const Request& r) {
  if (!r.Has(8)) return Malformed();
  const std::uint16_t transfer = r.Word(4), form = r.Word(6);
  if (form > 2) return Reply(Status::kWrongParameter);
  const std::size_t blobLength = form == 1 ? 128 : 32;
  if (!r.Has(8 + blobLength)) return Malformed();
  if (state_.keks.size() >= kMaxKeks) return Reply(Status::kNoSpace);
  const ByteView blob = r.Bytes(8, blobLength);
  SecretBytes key;
  if (form == 0) {
    key = OpenClearBlob(blob, 16);
  } else if (form == 2) {
    auto kek = KekKey(transfer);
    if (!kek) return Reply(Status::kKeyNotFound);
    key = UnwrapBlob(Family::kAes128, kek->view(), blob, 16);
  } else {
    RsaEntry* e = FindRsa(transfer);
    if (e == nullptr || !e->record.isPrivate) return Reply(Status::kKeyNotFound);
    const RsaKey& priv = PrivateKey(*e);
    SecretBytes plain;
    if (priv.valid() && priv.OaepDecrypt(blob, plain) && plain.size() == 16) key = std::move(plain);
  }
  if (key.empty()) return Reply(Status::kWrongData);
  const auto handle = NewPersistentHandle(false);
  if (!handle) return Reply(Status::kNoSpace);
  KekRecord rec{*handle, {}};
  if (!Seal(master_.view(), Aad("kek", *handle), key.view(), rec.sealed)) return Reply(Status::kInternal);
  const TokenRecord t = state_.token;
  if (!store_->Transaction([&] { return store_->PutKek(rec) && store_->PutToken(t); })) {
    return Reply(Status::kMemoryFailure);
  }
  state_.keks.push_back(std::move(rec));
  return HandleReply(*handle);
}

Response Token::DestroyKek(const Request& r) {
  if (!r.Has(6)) return Malformed();
  const std::uint16_t h = r.Word(4);
  auto it = std::find_if(state_.keks.begin(), state_.keks.end(), [&](const KekRecord& k) { return k.handle == h; });
  if (it == state_.keks.end()) return Reply(Status::kKeyNotFound);
  if (!store_->Transaction([&] { return store_->DeleteKek(h); })) return Reply(Status::kMemoryFailure);
  state_.keks.erase(it);
  return Reply(Status::kOk);
}

// ---------------------------------------------------------------------------
// Cipher, MAC and hash streams

Response Token::CipherInit(Channel& c, const Request& r, bool encrypt) {
  if (!r.Has(8)) return Malformed();
  const std::uint16_t option = r.Word(6);
  if (option > 1) return Reply(Status::kWrongParameter);
  auto it = workingKeys_.find(r.Word(4));
  if (it == workingKeys_.end()) return Reply(Status::kKeyNotFound);
  CipherStream& s = encrypt ? c.encrypt : c.decrypt;
  if (!s.Init(it->second.family, it->second.key.view(), static_cast<CipherMode>(option), encrypt)) {
    return Reply(Status::kInternal);
  }
  return Reply(Status::kOk);
}

Response Token::CipherUpdate(Channel& c, const Request& r, bool encrypt, bool final) {
  if (!r.Has(8)) return Malformed();
  const std::uint16_t marker = r.Word(4);
  const std::size_t n = 2u * (final ? r.Word(6) : r.Word(4));
  if (!r.Has(8 + n)) return Malformed();
  CipherStream& s = encrypt ? c.encrypt : c.decrypt;
  if (!s.active()) return Reply(Status::kConditionsNotSatisfied);
  if (final && marker != 0 && marker != 1 && marker != 0xFFFF) {
    s.Reset();
    return Reply(Status::kWrongParameter);
  }
  if (n % s.block() != 0) {
    if (final) s.Reset();
    return Reply(Status::kWrongLength);
  }
  Response out = Frame(n);
  const bool ok = s.Update(r.Bytes(8, n), std::span<std::uint8_t>(out.frame).subspan(4));
  if (final) s.Reset();
  if (!ok) return Reply(Status::kInternal);
  return out;
}

Response Token::HashInit(Channel& c, const Request& r) {
  if (!r.Has(6)) return Malformed();
  const std::uint16_t mode = r.Word(4);
  if (mode == 0) {
    if (!r.Has(38)) return Malformed();
    c.hash.Init(r.Bytes(6, 32));
    return Reply(Status::kOk);
  }
  std::array<std::uint8_t, 32> iv{};
  if (mode == 1) {
    iv = Mdc2Aes::StandardIv();
  } else if (mode == 2) {
    if (!RandomBytes(iv)) return Reply(Status::kInternal);
  } else {
    return Reply(Status::kWrongParameter);
  }
  c.hash.Init(iv);
  return Data(iv);
}

Response Token::HashUpdate(Channel& c, const Request& r, bool final) {
  if (!r.Has(6)) return Malformed();
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(6 + n)) return Malformed();
  if (!c.hash.active()) return Reply(Status::kConditionsNotSatisfied);
  if (n % Mdc2Aes::kBlockLength != 0) {
    if (final) c.hash.Reset();
    return Reply(Status::kWrongLength);
  }
  if (!c.hash.Update(r.Bytes(6, n))) return Reply(Status::kInternal);
  if (!final) return Reply(Status::kOk);
  const auto digest = c.hash.state();
  c.hash.Reset();
  return Data(digest);
}

Response Token::MacInit(Channel& c, const Request& r) {
  if (!r.Has(6)) return Malformed();
  auto it = workingKeys_.find(r.Word(4));
  if (it == workingKeys_.end()) return Reply(Status::kKeyNotFound);
  if (!c.mac.Init(it->second.family, it->second.key.view())) return Reply(Status::kInternal);
  return Reply(Status::kOk);
}

Response Token::MacUpdate(Channel& c, const Request& r) {
  if (!r.Has(8)) return Malformed();
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(8 + n)) return Malformed();
  if (!c.mac.active()) return Reply(Status::kConditionsNotSatisfied);
  if (n % 16 != 0) return Reply(Status::kWrongLength);
  if (!c.mac.Update(r.Bytes(8, n))) return Reply(Status::kInternal);
  return Reply(Status::kOk);
}

Response Token::MacFinal(Channel& c, const Request& r) {
  if (!r.Has(8)) return Malformed();
  const std::size_t n = 2u * r.Word(4);
  if (!r.Has(8 + n)) return Malformed();
  if (!c.mac.active()) return Reply(Status::kConditionsNotSatisfied);
  if (n != 16 && n != 32) {
    c.mac.Reset();
    return Reply(Status::kWrongLength);
  }
  Bytes tag;
  if (!c.mac.Update(r.Bytes(8, n)) || !c.mac.Final(tag) || tag.size() < 8) {
    c.mac.Reset();
    return Reply(Status::kInternal);
  }
  return Data(ByteView(tag).first(8));
}

// ---------------------------------------------------------------------------
// RSA keys

bool Token::StoreRsa(const RsaKey& key, bool extractable, std::uint16_t& handle, bool privateKey) {
  const auto h = NewPersistentHandle(true);
  const auto comps = key.Components();
  if (!h || !comps) return false;
  RsaRecord rec;
  rec.handle = *h;
  rec.isPrivate = privateKey;
  rec.bits = key.bits();
  rec.modulus = comps->n;
  rec.publicExponent = comps->e;
  rec.extractable = extractable;
  if (privateKey) {
    const SecretBytes payload = PackPrivate(*comps);
    if (payload.empty() || !Seal(master_.view(), Aad("rsa", *h), payload.view(), rec.sealedPrivate)) return false;
  }
  const TokenRecord t = state_.token;
  if (!store_->Transaction([&] { return store_->PutRsa(rec) && store_->PutToken(t); })) return false;
  RsaComponents pub;
  pub.n = rec.modulus;
  pub.e = rec.publicExponent;
  rsa_.emplace(*h, RsaEntry{std::move(rec), RsaKey::FromComponents(pub), RsaKey()});
  handle = *h;
  return true;
}

Response Token::BasicKey(const Request& r) {
  if (!r.Has(6)) return Malformed();
  const std::uint16_t n = r.Word(4);
  if (n > 2) return Reply(Status::kWrongParameter);
  auto it = state_.basicKeys.find(n);
  if (it == state_.basicKeys.end()) return Reply(Status::kKeyNotFound);
  return HandleReply(it->second);
}

Response Token::GenerateKeyPair(const Request&) {
  if (rsa_.size() + 2 > kMaxRsaKeys) return Reply(Status::kNoSpace);
  const RsaKey key = RsaKey::Generate(1024);
  if (!key.valid()) return Reply(Status::kInternal);
  std::uint16_t pub = 0, priv = 0;
  if (!StoreRsa(key, false, pub, false)) return Reply(Status::kMemoryFailure);
  if (!StoreRsa(key, false, priv, true)) {
    // Keep the pair whole: without its private half the public key goes too.
    if (store_->Transaction([&] { return store_->DeleteRsa(pub); })) rsa_.erase(pub);
    return Reply(Status::kMemoryFailure);
  }
  std::uint8_t d[4];
  PutU16(d, pub);
  PutU16(d + 2, priv);
  return Data(d);
}

Response Token::ImportPublicKey(const Request& r) {
  if (!r.Has(264)) return Malformed();
  if (rsa_.size() >= kMaxRsaKeys) return Reply(Status::kNoSpace);
  const RsaKey key = PublicKeyFromBlob(r.Bytes(4, kRsaPublicBlobLength));
  if (!key.valid()) return Reply(Status::kWrongData);
  std::uint16_t h = 0;
  if (!StoreRsa(key, true, h, false)) return Reply(Status::kMemoryFailure);
  return HandleReply(h);
}

Response Token::ImportPrivateKey(const Request& r) {
  if (!r.Has(8)) return Malformed();
  const std::uint16_t transfer = r.Word(4), form = r.Word(6);
  if (form > 2) return Reply(Status::kWrongParameter);
  const std::size_t size = form == 2 ? kRsaPrivateBlobLength : kRsaTokenFormLength;
  if (!r.Has(8 + size)) return Malformed();
  if (rsa_.size() >= kMaxRsaKeys) return Reply(Status::kNoSpace);
  const ByteView blob = r.Bytes(8, size);
  RsaKey key;
  if (form == 2) {
    key = PrivateKeyFromBlob(blob);
  } else if (form == 1) {
    key = OpenTokenForm(blob, master_.view(), kSealedFormMagic);
  } else {
    auto kek = KekKey(transfer);
    if (!kek) return Reply(Status::kKeyNotFound);
    key = OpenTokenForm(blob, kek->view(), kKekFormMagic);
  }
  if (!key.valid() || !key.hasPrivate()) return Reply(Status::kWrongData);
  std::uint16_t h = 0;
  if (!StoreRsa(key, form == 2, h, true)) return Reply(Status::kMemoryFailure);
  return HandleReply(h);
}

Response Token::ExportPublicKey(const Request& r) {
  if (!r.Has(6)) return Malformed();
  RsaEntry* e = FindRsa(r.Word(4));
  if (e == nullptr) return Reply(Status::kKeyNotFound);
  const Bytes blob = PublicBlob(e->record.bits, e->record.modulus, e->record.publicExponent);
  if (blob.empty()) return Reply(Status::kInternal);
  return Data(blob);
}

Response Token::ExportPrivateKey(const Request& r) {
  if (!r.Has(10)) return Malformed();
  const std::uint16_t transfer = r.Word(6), form = r.Word(8);
  if (form > 2) return Reply(Status::kWrongParameter);
  RsaEntry* e = FindRsa(r.Word(4));
  if (e == nullptr || !e->record.isPrivate) return Reply(Status::kKeyNotFound);
  const RsaKey& key = PrivateKey(*e);
  if (!key.valid()) return Reply(Status::kInternal);
  Bytes blob;
  if (form == 2) {
    if (!e->record.extractable || transfer != 0) return Reply(Status::kNotAllowed);
    blob = PrivateBlob(key);
  } else if (form == 1) {
    blob = SealTokenForm(key, master_.view(), kSealedFormMagic);
  } else {
    auto kek = KekKey(transfer);
    if (!kek) return Reply(Status::kKeyNotFound);
    blob = SealTokenForm(key, kek->view(), kKekFormMagic);
  }
  if (blob.empty()) return Reply(Status::kInternal);
  Response resp = Data(blob);
  OPENSSL_cleanse(blob.data(), blob.size());
  return resp;
}

Response Token::DestroyRsa(const Request& r, bool privateKey) {
  if (!r.Has(6)) return Malformed();
  const std::uint16_t h = r.Word(4);
  RsaEntry* e = FindRsa(h);
  if (e == nullptr || e->record.isPrivate != privateKey) return Reply(Status::kKeyNotFound);
  if (e->basic || e->certified) return Reply(Status::kNotAllowed);
  if (!store_->Transaction([&] { return store_->DeleteRsa(h); })) return Reply(Status::kMemoryFailure);
  rsa_.erase(h);
  return Reply(Status::kOk);
}

Response Token::KeyCalc(const Request& r, bool privateKey) {
  if (!r.Has(134)) return Malformed();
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
  if (rc == RsaKey::RawResult::kNotBelowModulus) return Reply(Status::kWrongData);
  if (rc != RsaKey::RawResult::kOk) return Reply(Status::kInternal);
  Response resp = Data(out);
  OPENSSL_cleanse(out, sizeof out);
  return resp;
}

Response Token::Certificate(const Request& r) {
  if (!r.Has(6)) return Malformed();
  const std::uint16_t slot = r.Word(4);
  if (slot > 2) return Reply(Status::kWrongParameter);
  auto it = state_.certificates.find(slot);
  if (it == state_.certificates.end() || it->second.pem.empty()) return Reply(Status::kNotFound);
  const std::string& pem = it->second.pem;
  return Data(ByteView(reinterpret_cast<const std::uint8_t*>(pem.data()), std::min<std::size_t>(pem.size(), 2044)));
}

}  // namespace sm::softtoken
