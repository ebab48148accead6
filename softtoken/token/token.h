// The soft token: executes one request frame and returns its response frame.
//
// Request frames start with {u16 command code, u16 ChannelNumber, u16 words
// at 4..12}; response frames with {u16 status word, u16 length word, data}.
// All numbers little-endian. A Token is not thread-safe: the daemon runs
// every frame under its token lock, one at a time, as a real token would.
//
// State: channels, logins, streams, working keys and the unwrapped master
// key live in memory and end with PowerOff (removal). Everything else is in
// the Store and changes only through committed transactions; a change is
// answered with success only after its commit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "token/crypto.h"
#include "token/export_policy.h"
#include "token/status_words.h"
#include "token/store.h"

namespace sm::softtoken {

// Limits and constants of the token (docs/soft-token.md).
inline constexpr unsigned kMaxTries = 3;
inline constexpr std::size_t kMaxChannels = 16;
inline constexpr std::size_t kMaxWorkingKeys = 64;
inline constexpr std::size_t kMaxRsaKeys = 32;
inline constexpr std::size_t kMaxKeks = 16;
inline constexpr std::size_t kSecureMemorySize = 1024;
inline constexpr std::uint16_t kNvFirstWord = 0x4800;
inline constexpr std::uint32_t kNvEndWord = 0x6FFF;  // one past the last word, 0x6FFE
inline constexpr std::size_t kMinPinLength = 4;
inline constexpr std::size_t kMaxPinLength = 64;
inline constexpr std::uint32_t kFirmwareVersion = 0x00010000;  // 1.0
inline constexpr std::uint16_t kInterfaceVersion = 1;

// Result of one frame. `malformed` means the frame was too short for its
// command (or had no command at all): the daemon answers with EINVAL and no
// frame. Otherwise `frame` is the response frame.
struct Response {
  bool malformed = false;
  Bytes frame;
  // The channel the frame ran on (it was open when the frame arrived; a
  // close request has closed it since) or the channel it opened; 0 when the
  // frame named no open channel.
  std::uint16_t channel = 0;
  // The frame named a channel that is not open, or one the sender may not
  // use (ChannelAccess), and was answered 68 81.
  bool unknownChannel = false;
  // A non-volatile write run while writes are held (HoldNvWrites): `frame`
  // is its success, true only once CommitNvWrites has committed it.
  bool awaitsCommit = false;
};

// What the sender of a frame may do with the channel table. A frame on an
// open channel the sender may not use is answered exactly as one on a
// channel that is not open, and an open request the sender may not make
// exactly as one with the table full: the sender learns nothing of the
// channels it may not use. The daemon keeps each user to its own channels
// and to a share of the table this way.
class ChannelAccess {
 public:
  // Asked only for a channel that is open.
  virtual bool MayUse(std::uint16_t channel) const = 0;
  virtual bool MayOpen() const = 0;

 protected:
  ~ChannelAccess() = default;
};

class Token {
 public:
  // Loads the token from a provisioned store. Returns nullptr and a message
  // on failure.
  static std::unique_ptr<Token> Load(std::unique_ptr<Store> store, std::string& error);
  ~Token();

  Response Execute(ByteView request);
  // The same, building the response frame in `storage` (its contents are
  // dropped, its capacity kept): a caller that hands back each frame it is
  // done with answers requests without allocating.
  Response Execute(ByteView request, Bytes storage);
  // The same for a sender limited by `access`.
  Response Execute(ByteView request, Bytes storage, const ChannelAccess& access);

  // Group commit of non-volatile writes. After HoldNvWrites, each write
  // that passes its checks changes a staged image of the memory instead of
  // the store and answers success with awaitsCommit set; CommitNvWrites
  // then commits all of them in one transaction (one durable commit for
  // several requests in flight) and ends the hold. The caller answers none
  // of them before it: true when they are committed (or none were held),
  // false when none of them happened, and each of their replies must then
  // read as FailHeldWrite makes it. Nothing but non-volatile writes may run
  // between the two: reads see the committed memory only.
  void HoldNvWrites();
  bool CommitNvWrites();
  static void FailHeldWrite(Bytes& frame);
  // Whether the request frame is a non-volatile write.
  static bool IsNvWrite(ByteView request);

  // The token loses power: channels, logins, streams, working keys and the
  // unwrapped master key are gone. The store is untouched.
  void PowerOff();

  std::size_t openChannels() const { return channels_.size(); }
  bool HasChannel(std::uint16_t number) const;
  // Closes the channel as its close request would: its login and streams
  // end, held private keys are dropped, the master key when no channel is
  // logged in any more. Nothing happens for a number that is not open.
  void ReleaseChannel(std::uint16_t number);
  // Whether the dispatch table runs command `code` only on a channel that
  // has logged in (false for a code the token does not know). The
  // non-volatile read asks for a login by range on top of this.
  static bool NeedsLogin(std::uint16_t code);

  // How many private keys are held built for use (see PrivateKey).
  std::size_t heldPrivateKeys() const;
  const std::string& lastStoreError() const { return store_->lastError(); }
  // What the token found since the last call that its operator should
  // hear of: keys whose sealed record no longer opens with the attributes
  // the store gives them (each named once per load), and re-sealing that
  // failed. The daemon logs them.
  std::vector<std::string> TakeNotices();

 private:
  struct Channel;
  struct WorkingKey;
  struct RsaEntry;
  class Request;
  struct Command;
  // Which of a channel's two cipher streams a cipher request drives.
  enum class Direction { kEncrypt, kDecrypt };

  explicit Token(std::unique_ptr<Store> store);

  // The dispatch table's entry for a command code, or nullptr for a code
  // the token does not know.
  static const Command* FindCommand(std::uint16_t code);

  // Response frames: status word, length word, then `dataLength` bytes
  // (zero until the caller fills them in).
  Response Frame(std::size_t dataLength);
  Response Reply(std::uint16_t sw);
  Response Reply(Status s);
  Response Data(ByteView d);
  Response HandleReply(std::uint16_t handle);
  // The answer to an open request when no channel may be opened.
  Response TableFull();

  Response OpenChannel(const Request& r);
  Response CloseChannel(const Request& r);
  Response Test(const Request& r);
  Response Version(const Request& r);
  Response ModuleStatus(Channel& c, const Request& r);
  Response Resources(const Request& r);
  Response SysCard(const Request& r);
  Response ChangePassword(const Request& r);
  Response WriteNv(const Request& r);
  Response ReadNv(Channel& c, const Request& r);
  Response SecureMemory(const Request& r, bool write);
  Response Login(Channel& c, const Request& r);
  Response Logout(Channel& c, const Request& r);
  Response BasicKey(const Request& r);
  Response GenerateKey(const Request& r);
  Response ImportKey(const Request& r);
  Response ExportKey(const Request& r);
  Response DestroyKey(const Request& r);
  Response GenerateKeyPair(const Request& r);
  Response ImportPublicKey(const Request& r);
  Response ImportPrivateKey(const Request& r);
  Response ExportPublicKey(const Request& r);
  Response ExportPrivateKey(const Request& r);
  Response DestroyRsa(const Request& r, bool privateKey);
  Response ImportKek(const Request& r);
  Response DestroyKek(const Request& r);
  Response CipherInit(Channel& c, const Request& r, Direction direction);
  Response CipherUpdate(Channel& c, const Request& r, Direction direction, bool final);
  Response HashInit(Channel& c, const Request& r);
  Response HashUpdate(Channel& c, const Request& r, bool final);
  Response MacInit(Channel& c, const Request& r);
  Response MacUpdate(Channel& c, const Request& r);
  Response MacFinal(Channel& c, const Request& r);
  Response KeyCalc(const Request& r, bool privateKey);
  Response Random(const Request& r);
  Response Certificate(const Request& r);
  Response Echo(const Request& r);

  // Secrets and keys.
  enum class SecretCheck { kOk, kWrong, kBlocked, kStoreFailed };
  SecretCheck CheckPin(ByteView pin, LockedBytes& wrapKey, unsigned& triesLeft);
  bool HaveMasterKey() const { return !master_.empty(); }
  void DropMasterKeyIfUnused();
  // Forgets the master key, the form key and the login-only memory.
  void DropMasterKey();
  // The KEK's key (and its origin when `origin` is given), or nothing when
  // there is no such KEK or no channel is logged in.
  std::optional<LockedBytes> KekKey(std::uint16_t handle, KekOrigin* origin = nullptr);
  RsaEntry* FindRsa(std::uint16_t handle);
  // The entry's private key, held from its first use (an invalid key when
  // there is none or no channel is logged in).
  const RsaKey& PrivateKey(RsaEntry& e);
  // Frees every held private key: on logout, channel close, PIN change and
  // power-off.
  void DropPrivateKeys();
  std::optional<std::uint16_t> NewWorkingHandle();
  std::optional<std::uint16_t> NewPersistentHandle(bool rsa);
  bool StoreRsa(const RsaKey& key, const KeyProvenance& provenance, std::uint16_t& handle, bool privateKey);
  // Takes the seals the store made again into the records in memory.
  void AdoptSeals(const KeySeals& seals);
  // A key (named as the store names it) whose seal does not open: it is
  // unusable, and the operator hears of it once.
  void NoteUnusable(const std::string& key);
  void Notice(std::string text);
  std::uint16_t PutWorkingKey(Family f, LockedBytes key, const KeyProvenance& provenance);

  // The writes held for one commit (HoldNvWrites): the memory with them
  // applied, made from the committed one by the first, and their byte
  // ranges.
  struct HeldNv {
    bool holding = false;
    LockedBytes image;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // offset, length
  };
  HeldNv heldNv_;

  Bytes spare_;  // storage for the next response frame
  std::unique_ptr<Store> store_;
  StoreContents state_;
  // Numbers are drawn at random (non-zero, distinct from the open ones), so
  // that one client cannot find another's channel by counting.
  std::map<std::uint16_t, Channel> channels_;
  std::map<std::uint16_t, WorkingKey> workingKeys_;
  std::uint16_t nextWorkingHandle_ = 0x8000;
  std::map<std::uint16_t, RsaEntry> rsa_;
  LockedBytes master_;   // present while some channel is logged in
  LockedBytes formKey_;  // seals private keys in form 1; present with master_
  std::vector<std::string> notices_;  // for TakeNotices, at most kMaxNotices
  std::set<std::string> unusable_;    // keys already named unusable
};

}  // namespace sm::softtoken
