// The soft token's core: response frames, loading and power, the one
// dispatch table of every command, and channels. The commands themselves
// live in commands_*.cpp, one file per subsystem.
#include "token/token.h"

#include <iterator>
#include <utility>

#include "base/command_table.h"
#include "token/token_internal.h"

namespace sm::softtoken {

using detail::Malformed;

// ---------------------------------------------------------------------------
// Response frames, built in the storage the caller handed to Execute so that
// a caller answering many requests reuses one buffer.

Response Token::Frame(std::size_t dataLength) {
  Response r;
  // Takes over the buffer Execute parked in spare_, capacity included. The move leaves spare_
  // without it, so a second frame built during the same request allocates its own storage.
  r.frame = std::move(spare_);
  r.frame.clear();
  // The clear above makes this resize write zeros over the full length. Without it, bytes of the
  // buffer's previous use would remain in the new response, and the status word would not start at
  // 0.
  r.frame.resize(4 + dataLength);
  // The length word has 16 bits and the cast keeps only the low ones, so dataLength must not
  // exceed 65535. The 4 header bytes are not counted in it.
  StoreU16(r.frame.data() + 2, static_cast<std::uint16_t>(dataLength));
  return r;
}

Response Token::Reply(std::uint16_t sw) {
  Response r = Frame(0);
  StoreU16(r.frame.data(), sw);
  return r;
}

Response Token::Reply(Status s) { return Reply(Word(s)); }

Response Token::Data(ByteView d) {
  // The header, then the data appended: no zero fill of bytes the copy
  // overwrites at once.
  Response r = Frame(0);
  // Replaces the 0 that Frame(0) stored as length. The status word is left as Frame zeroed it, so
  // a reply built here carries status 0 unless the caller overwrites it.
  StoreU16(r.frame.data() + 2, static_cast<std::uint16_t>(d.size()));
  r.frame.insert(r.frame.end(), d.begin(), d.end());
  return r;
}

// Sends a handle as two data bytes, low byte first. Handle 0x8001 gives the frame 00 00 02 00 01
// 80: status 0, length 2, then the handle.
Response Token::HandleReply(std::uint16_t h) {
  std::uint8_t d[2];
  StoreU16(d, h);
  return Data(d);
}

// ---------------------------------------------------------------------------
// Loading and power

Token::Token(std::unique_ptr<Store> store) : store_(std::move(store)) {}
// Defined here rather than in the header because the maps hold Channel, WorkingKey and RsaEntry,
// which are complete types only once token_internal.h is included.
Token::~Token() = default;

std::unique_ptr<Token> Token::Load(std::unique_ptr<Store> store, std::string& error) {
  MapKeyHeap();  // here, past any fork of the daemon's, so that its pages stay locked
  // A plain new, since the constructor is private and std::make_unique could not call it. From
  // here the token owns the store, which is why the error texts below go through t->store_.
  std::unique_ptr<Token> t(new Token(std::move(store)));
  if (!t->store_->Load(t->state_)) {
    error = "state file " + t->store_->path().string() + ": cannot read: " + t->store_->lastError();
    return nullptr;
  }
  for (RsaRecord& r : t->state_.rsaKeys) {
    // The public part must pass what an imported public key passes: a
    // hostile store gets no empty or oversized number past this point.
    RsaEntry e{r, PublicKeyFromParts(r.bits, r.modulus, r.publicExponent), RsaKey()};
    // One damaged key refuses the whole load. The half-built token is destroyed on return, so no
    // caller sees a partial key table.
    if (!e.publicKey.valid()) {
      error = "state file " + t->store_->path().string() + ": RSA key " + std::to_string(r.handle) + " is damaged";
      return nullptr;
    }
    // The entry holds its own copy of the record, so r.handle is still valid after e is moved
    // from. The private key in it starts out empty and is built on first use.
    t->rsa_.emplace(r.handle, std::move(e));
  }
  for (const auto& [number, handle] : t->state_.basicKeys) {
    // Marks the RSA key a basic key number points to. A number whose handle matches no loaded key
    // is passed over and does not fail the load.
    if (auto it = t->rsa_.find(handle); it != t->rsa_.end()) it->second.basic = true;
  }
  for (const auto& [slot, cert] : t->state_.certificates) {
    if (cert.keyHandle) {
      // A slot may hold a certificate without a key handle, or one naming a key that is not there;
      // both leave the flags alone.
      if (auto it = t->rsa_.find(*cert.keyHandle); it != t->rsa_.end()) it->second.certified = true;
    }
  }
  // The records now live in rsa_, and clearing the list leaves one copy in memory to keep current.
  // It has to come after the loop that reads them.
  t->state_.rsaKeys.clear();
  return t;
}

namespace {

// Notices kept for TakeNotices; past it the oldest go.
constexpr std::size_t kMaxNotices = 64;

}  // namespace

// Hands the list over and leaves an empty one behind, so a notice is delivered once. unusable_ is
// not reset here, so a key already named stays silent on later calls.
std::vector<std::string> Token::TakeNotices() { return std::exchange(notices_, {}); }

void Token::Notice(std::string text) {
  // Makes room before adding: with 64 notices held, the first is erased and the new one becomes
  // the 64th.
  if (notices_.size() >= kMaxNotices) notices_.erase(notices_.begin());
  notices_.push_back(std::move(text));
}

void Token::NoteUnusable(const std::string& key) {
  // insert reports false for a name already in the set, which limits the notice to the first
  // failure of that key.
  if (!unusable_.insert(key).second) return;
  Notice(key + ": its sealed record does not open with the attributes the store gives it (the row was edited or "
               "damaged); the key is unusable");
}

void Token::PowerOff() {
  heldNv_ = HeldNv();  // writes not committed yet go with the power
  DropPrivateKeys();
  channels_.clear();
  workingKeys_.clear();
  // Unconditional, unlike on a channel close: the channels were cleared above, so no login is left
  // that could still need the key.
  DropMasterKey();
}

void Token::DropMasterKeyIfUnused() {
  for (const auto& [n, c] : channels_) {
    // A single logged-in channel is enough to keep the key, as all logins share master_. A caller
    // ending a login must clear or erase it before calling, or it counts itself here.
    if (c.loggedIn) return;
  }
  DropMasterKey();
}

void Token::DropMasterKey() {
  master_.Wipe();
  // formKey_ is present only together with master_, so both are wiped in one place.
  formKey_.Wipe();
  Store::ForgetPrivateNv(state_.nv.span());
}

// ---------------------------------------------------------------------------
// Dispatch: one table of every command

const Token::Command* Token::FindCommand(std::uint16_t code) {
  using C = Channel*;
  using R = const Request&;
  // Minimum lengths come from the shared command table; a handler checks
  // only what its own length words add to them.
  static constexpr auto kMin = command::FixedRequestLength;
  // A row's position must equal its command code. Paired commands share a handler and differ in a
  // flag, such as HashUpdate with false for update and true for final. Handlers taking *c may
  // dereference it because Execute passes a null channel for the open request alone.
  static constexpr Command kTable[] = {
      {command::kOpen, kMin(command::kOpen), false, [](Token& t, C, R r) { return t.OpenChannel(r); }},
      {command::kClose, kMin(command::kClose), false, [](Token& t, C, R r) { return t.CloseChannel(r); }},
      {command::kTest, kMin(command::kTest), false, [](Token& t, C, R r) { return t.Test(r); }},
      {command::kVersion, kMin(command::kVersion), false, [](Token& t, C, R r) { return t.Version(r); }},
      {command::kModuleStatus, kMin(command::kModuleStatus), false,
       [](Token& t, C c, R r) { return t.ModuleStatus(*c, r); }},
      {command::kResourceStatus, kMin(command::kResourceStatus), false,
       [](Token& t, C, R r) { return t.Resources(r); }},
      {command::kSysCard, kMin(command::kSysCard), true, [](Token& t, C, R r) { return t.SysCard(r); }},
      {command::kChangePassword, kMin(command::kChangePassword), false,
       [](Token& t, C, R r) { return t.ChangePassword(r); }},
      {command::kWriteNonVolatile, kMin(command::kWriteNonVolatile), true,
       [](Token& t, C, R r) { return t.WriteNv(r); }},
      {command::kReadNonVolatile, kMin(command::kReadNonVolatile), false,
       [](Token& t, C c, R r) { return t.ReadNv(*c, r); }},
      {command::kWriteSecureMemory, kMin(command::kWriteSecureMemory), false,
       [](Token& t, C, R r) { return t.SecureMemory(r, true); }},
      {command::kReadSecureMemory, kMin(command::kReadSecureMemory), false,
       [](Token& t, C, R r) { return t.SecureMemory(r, false); }},
      {command::kLogin, kMin(command::kLogin), false, [](Token& t, C c, R r) { return t.Login(*c, r); }},
      {command::kLogout, kMin(command::kLogout), false, [](Token& t, C c, R r) { return t.Logout(*c, r); }},
      {command::kBasicKeyHandle, kMin(command::kBasicKeyHandle), false,
       [](Token& t, C, R r) { return t.BasicKey(r); }},
      {command::kGenerateKey, kMin(command::kGenerateKey), true, [](Token& t, C, R r) { return t.GenerateKey(r); }},
      {command::kImportKey, kMin(command::kImportKey), true, [](Token& t, C, R r) { return t.ImportKey(r); }},
      {command::kExportKey, kMin(command::kExportKey), true, [](Token& t, C, R r) { return t.ExportKey(r); }},
      {command::kDestroyKey, kMin(command::kDestroyKey), true, [](Token& t, C, R r) { return t.DestroyKey(r); }},
      {command::kGenerateKeyPair, kMin(command::kGenerateKeyPair), true,
       [](Token& t, C, R r) { return t.GenerateKeyPair(r); }},
      {command::kImportPublicKey, kMin(command::kImportPublicKey), true,
       [](Token& t, C, R r) { return t.ImportPublicKey(r); }},
      {command::kImportPrivateKey, kMin(command::kImportPrivateKey), true,
       [](Token& t, C, R r) { return t.ImportPrivateKey(r); }},
      {command::kExportPublicKey, kMin(command::kExportPublicKey), false,
       [](Token& t, C, R r) { return t.ExportPublicKey(r); }},
      {command::kExportPrivateKey, kMin(command::kExportPrivateKey), true,
       [](Token& t, C, R r) { return t.ExportPrivateKey(r); }},
      {command::kDestroyPublicKey, kMin(command::kDestroyPublicKey), true,
       [](Token& t, C, R r) { return t.DestroyRsa(r, false); }},
      {command::kDestroyPrivateKey, kMin(command::kDestroyPrivateKey), true,
       [](Token& t, C, R r) { return t.DestroyRsa(r, true); }},
      {command::kImportKek, kMin(command::kImportKek), true, [](Token& t, C, R r) { return t.ImportKek(r); }},
      {command::kDestroyKek, kMin(command::kDestroyKek), true, [](Token& t, C, R r) { return t.DestroyKek(r); }},
      {command::kEncryptInit, kMin(command::kEncryptInit), true,
       [](Token& t, C c, R r) { return t.CipherInit(*c, r, Direction::kEncrypt); }},
      {command::kEncryptUpdate, kMin(command::kEncryptUpdate), true,
       [](Token& t, C c, R r) { return t.CipherUpdate(*c, r, Direction::kEncrypt, false); }},
      {command::kEncryptFinal, kMin(command::kEncryptFinal), true,
       [](Token& t, C c, R r) { return t.CipherUpdate(*c, r, Direction::kEncrypt, true); }},
      {command::kDecryptInit, kMin(command::kDecryptInit), true,
       [](Token& t, C c, R r) { return t.CipherInit(*c, r, Direction::kDecrypt); }},
      {command::kDecryptUpdate, kMin(command::kDecryptUpdate), true,
       [](Token& t, C c, R r) { return t.CipherUpdate(*c, r, Direction::kDecrypt, false); }},
      {command::kDecryptFinal, kMin(command::kDecryptFinal), true,
       [](Token& t, C c, R r) { return t.CipherUpdate(*c, r, Direction::kDecrypt, true); }},
      {command::kHashInit, kMin(command::kHashInit), false, [](Token& t, C c, R r) { return t.HashInit(*c, r); }},
      {command::kHashUpdate, kMin(command::kHashUpdate), false,
       [](Token& t, C c, R r) { return t.HashUpdate(*c, r, false); }},
      {command::kHashFinal, kMin(command::kHashFinal), false,
       [](Token& t, C c, R r) { return t.HashUpdate(*c, r, true); }},
      {command::kMacInit, kMin(command::kMacInit), true, [](Token& t, C c, R r) { return t.MacInit(*c, r); }},
      {command::kMacUpdate, kMin(command::kMacUpdate), true, [](Token& t, C c, R r) { return t.MacUpdate(*c, r); }},
      {command::kMacFinal, kMin(command::kMacFinal), true, [](Token& t, C c, R r) { return t.MacFinal(*c, r); }},
      {command::kPublicKeyCalc, kMin(command::kPublicKeyCalc), false,
       [](Token& t, C, R r) { return t.KeyCalc(r, false); }},
      {command::kPrivateKeyCalc, kMin(command::kPrivateKeyCalc), true,
       [](Token& t, C, R r) { return t.KeyCalc(r, true); }},
      {command::kRandom, kMin(command::kRandom), false, [](Token& t, C, R r) { return t.Random(r); }},
      {command::kCertificate, kMin(command::kCertificate), false, [](Token& t, C, R r) { return t.Certificate(r); }},
      {command::kEcho, kMin(command::kEcho), false, [](Token& t, C, R r) { return t.Echo(r); }},
  };
  // Together with the next assertion this makes the codes run from 0 to kCommandCount - 1 without
  // gaps. A missing row fails here; two swapped rows pass here and fail there.
  static_assert(std::size(kTable) == command::kCommandCount, "one entry per command");
  static_assert(
      [] {
        for (std::size_t i = 0; i < std::size(kTable); ++i) {
          if (kTable[i].code != i) return false;
        }
        return true;
      }(),
      "the dispatch table is indexed by command code");
  // The bound check comes first because the code is taken straight from the request frame and may
  // be any 16-bit value.
  return code < std::size(kTable) ? &kTable[code] : nullptr;
}

bool Token::NeedsLogin(std::uint16_t code) {
  const Command* command = FindCommand(code);
  return command != nullptr && command->needsLogin;
}

namespace {

// A sender that may use every channel and open one while the table has room.
class AnyChannel final : public ChannelAccess {
 public:
  bool MayUse(std::uint16_t) const override { return true; }
  // With this answer, the limit that remains is the kMaxChannels test in OpenChannel.
  bool MayOpen() const override { return true; }
};

}  // namespace

Response Token::Execute(ByteView frame) { return Execute(frame, Bytes()); }

Response Token::Execute(ByteView frame, Bytes storage) {
  static const AnyChannel kAnyChannel;
  return Execute(frame, std::move(storage), kAnyChannel);
}

Response Token::Execute(ByteView frame, Bytes storage, const ChannelAccess& access) {
  spare_ = std::move(storage);
  try {
    const Request r(frame);
    // The command code and channel number fill the first 4 bytes, and both are read before the
    // command's own minimum length is checked. A 3-byte frame is malformed; a 4-byte one with an
    // unknown code gets a status reply.
    if (!r.Has(4)) return Malformed();
    const Command* command = FindCommand(r.Word(0));
    if (command == nullptr) return Reply(Status::kUnknownCommand);
    Channel* channel = nullptr;
    if (command->code != command::kOpen) {
      auto it = channels_.find(r.Word(2));
      // The test for an open channel must stay first: it protects the iterator, and MayUse may be
      // asked only about open channels.
      if (it == channels_.end() || !access.MayUse(it->first)) {
        Response resp = Reply(Status::kUnknownChannel);
        resp.unknownChannel = true;
        return resp;
      }
      // Points into a std::map node, which stays put while other channels are added or removed.
      // Only erasing this channel invalidates it.
      channel = &it->second;
    }
    // Length problems come before the login: a frame too short for its
    // command is malformed whoever sends it.
    if (!r.Has(command->minimumRequest)) return Malformed();
    // The open request reaches this line with a null channel, so its table row must keep
    // needsLogin false.
    if (command->needsLogin && !channel->loggedIn) return Reply(Status::kSecurityNotSatisfied);
    if (channel == nullptr) {  // the open request names its channel itself
      return access.MayOpen() ? command->run(*this, channel, r) : TableFull();
    }
    const std::uint16_t number = r.Word(2);  // a close request erases the entry
    Response resp = command->run(*this, channel, r);
    resp.channel = number;
    return resp;
  } catch (const std::bad_alloc&) {
    // The spare buffer may already have been moved into a response that was lost, in which case
    // this reply allocates a small frame of its own.
    return Reply(Status::kInternal);
  }
}

// ---------------------------------------------------------------------------
// Channels

Response Token::OpenChannel(const Request&) {
  // openWord1 and openWord2 (offsets 2 and 4) are accepted with any value.
  if (channels_.size() >= kMaxChannels) return TableFull();
  // An unpredictable number: 0 is never a channel, and an open one is not
  // handed out twice.
  std::uint16_t n = 0;
  // At most 15 channels are open here, so no more than 16 of the 65536 possible values are
  // rejected and a redraw is rare, at most 1 in 4096.
  while (n == 0 || channels_.count(n) != 0) {
    std::uint8_t b[2];
    if (!RandomBytes(b)) return Reply(Status::kInternal);
    n = LoadU16(b);
  }
  // Builds the Channel in place inside the map, with no temporary to copy or move.
  channels_.emplace(std::piecewise_construct, std::forward_as_tuple(n), std::forward_as_tuple());
  Response resp = HandleReply(n);
  // Execute returns the open reply as it is, so the new number has to be recorded here.
  resp.channel = n;
  return resp;
}

Response Token::TableFull() { return Reply(Status::kNoSpace); }

Response Token::CloseChannel(const Request& r) {
  // Execute has already found this channel, and its pointer to it dangles after this call.
  ReleaseChannel(r.Word(2));
  return Reply(Status::kOk);
}

bool Token::HasChannel(std::uint16_t number) const { return channels_.count(number) != 0; }

void Token::ReleaseChannel(std::uint16_t number) {
  // Without this return, a number that is not open would still cost the other channels their held
  // private keys.
  if (channels_.count(number) == 0) return;
  // Private keys are held for the token as a whole, so they go even if other channels stay logged
  // in; those build them again on next use.
  DropPrivateKeys();
  channels_.erase(number);
  // Must follow the erase. Before it, the closing channel's own login would still count and the
  // master key would remain in memory.
  DropMasterKeyIfUnused();
}

}  // namespace sm::softtoken
