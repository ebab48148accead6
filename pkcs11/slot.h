// The one slot: the token's presence, the library module that talks to it,
// the user's login, the token's objects and the slot events.
//
// Presence follows events only. The library signals the removal event
// (handed over with SM_SetRemoveEvent) when the token goes; a watcher thread
// waits on it, on the device's appearance after an insertion where the
// platform shows it, and on a stop event (slot_events.h). The device is
// never polled.
//
// Without a thread of its own (the application's CKF_LIBRARY_CANT_CREATE_OS_THREADS)
// the slot is watched by the calling threads instead: each call first takes
// what is signalled (TakeSignals), and a thread blocked in
// C_WaitForSlotEvent waits on the events itself (Watch).
//
// Every member is used with the module's lock held, except the watcher,
// which takes that lock for each change it makes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "object.h"
#include "p11.h"
#include "slot_events.h"

namespace p11 {

class Slot {
 public:
  // `lock` is the module's lock; `onChange` runs with it held after the
  // token has come or gone (sessions to close, waiters to wake).
  // `ownWatcher`: whether the slot starts its watcher thread.
  Slot(std::mutex& lock, std::function<void(bool present)> onChange, bool ownWatcher);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Whether the token is there; when it is not, one attempt to open it.
  bool Present();
  // The library module of the present token; CKR_TOKEN_NOT_PRESENT else.
  std::uint32_t Module();
  // The CK_RV for a failed library call, CKR_DEVICE_REMOVED when the
  // token went away meanwhile.
  CK_RV Map(std::uint16_t status);
  // Throws Map(status) unless it is SM_OK.
  void Check(std::uint16_t status);

  void SlotInfo(CK_SLOT_INFO* info);
  void TokenInfo(CK_TOKEN_INFO* info, CK_ULONG sessions, CK_ULONG rwSessions);

  bool loggedIn() const { return loggedIn_; }
  // CKU_USER login with the PIN of `length` bytes; the PIN is wiped.
  void Login(const CK_UTF8CHAR* pin, CK_ULONG length);
  void Logout();
  void SetPin(const CK_UTF8CHAR* oldPin, CK_ULONG oldLength, const CK_UTF8CHAR* newPin, CK_ULONG newLength);

  // The token's objects, read on first use.
  const ObjectStore& Objects();

  // A new RSA key pair, each half a token object or a session object of
  // its owner (see ObjectStore::GenerateKeyPair); the session pairs of
  // ended processes are destroyed first.
  void GenerateKeyPair(const std::string& label, const Bytes& id, CK_SESSION_HANDLE publicOwner,
                       CK_SESSION_HANDLE privateOwner, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);

  // A new working key of `keySpec` as a session object of `owner`.
  CK_OBJECT_HANDLE GenerateSecretKey(CK_SESSION_HANDLE owner, std::uint32_t keySpec, CK_KEY_TYPE keyType,
                                     CK_ULONG valueLength, const std::string& label, const Bytes& id);
  // Destroys `owner`'s session objects, working keys and key pairs (every
  // session's when 0); the token's refusals are of no consequence then.
  void CloseSessionObjects(CK_SESSION_HANDLE owner);

  // C_DestroyObject and C_SetAttributeValue on the objects, from a session
  // that is `readWrite` or not.
  void DestroyObject(CK_OBJECT_HANDLE handle, bool readWrite);
  void SetAttributes(CK_OBJECT_HANDLE handle, bool readWrite, const CK_ATTRIBUTE* entries, CK_ULONG count);

  // The channel's encrypt and decrypt streams (one each): which cipher
  // operation's stream the token is running, so that it can go on with
  // its next part without beginning the stream again. NewStreamId gives
  // an operation an id no other operation has; HoldsStream says whether
  // the token's stream in that direction is still the one `id` began, and
  // HoldStream records that `id` began it (0: no operation's). A login,
  // logout or a new library module forgets both.
  std::uint64_t NewStreamId() { return ++lastStreamId_; }
  bool HoldsStream(bool encrypt, std::uint64_t id) const { return id != 0 && streamHolder_[encrypt ? 1 : 0] == id; }
  void HoldStream(bool encrypt, std::uint64_t id) { streamHolder_[encrypt ? 1 : 0] = id; }

  // Takes the pending slot event, if any.
  bool TakeEvent();

  // Whether the calling threads watch the slot (no watcher thread).
  bool watchedByCalls() const { return !watcher_.started(); }
  // Handles what is signalled now, without waiting.
  void TakeSignals();
  // Releases `hold` (the module's lock), waits for the next signal, takes
  // the lock again and handles it; false once StopWatching was called.
  bool Watch(std::unique_lock<std::mutex>& hold);
  // Ends every wait on the slot's events, now and from then on.
  void StopWatching() { events_.Stop(); }

 private:
  bool Open();
  void Close();
  void WatchThread();
  // Handles one signal; false for the stop.
  bool Handle(SlotEvents::Wake wake);
  void OnRemoved();
  void ForgetStreams() { streamHolder_[0] = streamHolder_[1] = 0; }
  void OnDeviceAppeared();
  // Marks a slot event pending and tells the waiters.
  void RaiseEvent(bool present);
  // Destroys the session key pairs nobody owns any more, if the token lets
  // it now (ObjectStore::ReclaimOrphans).
  void ReclaimOrphans();

  std::mutex& lock_;
  std::function<void(bool)> onChange_;
  SlotEvents events_;
  std::uint32_t module_ = 0;
  bool loggedIn_ = false;
  bool eventPending_ = false;
  std::uint64_t lastStreamId_ = 0;
  std::uint64_t streamHolder_[2] = {0, 0};  // decrypt, encrypt
  ObjectStore objects_;
  WatcherThread watcher_;
};

}  // namespace p11
