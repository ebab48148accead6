// The function list and the module's global state. Each C_ function is one
// forward to its implementation below, run under the module's lock with one
// catch-all that turns what it throws into the return value.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "mechanism.h"
#include "object.h"
#include "p11.h"
#include "session.h"
#include "slot.h"

#include "secmodule/secmodule.h"

namespace p11 {

namespace {

// What C_Initialize makes and C_Finalize ends. The sessions come first so
// that they outlive the slot, whose watcher may close them until it stops.
struct State {
  // The callback captures this, so a State has to stay at one address; g_state owns it through a
  // pointer, and moving that pointer in Finalize leaves the object where it is.
  State(std::mutex& lock, std::condition_variable& event, bool ownWatcher)
      : slot(
            lock,
            [this, &event](bool present) {
              // The callback takes no lock of its own, so whoever calls it must already hold the
              // mutex handed to the slot. The sessions go before the notify, so a woken waiter
              // finds them closed.
              if (!present) sessions.CloseAll();
              event.notify_all();
            },
            ownWatcher) {}
  SessionTable sessions;
  Slot slot;
};

// Guards g_state and everything in it, g_waiters and g_watching, and is shared with the slot. It
// is not recursive: code running inside Run must not call Run or one of the functions built on it.
std::mutex g_lock;
// Waiters with different reasons share this condition, hence notify_all throughout. A woken thread
// has to check again what it waited for.
std::condition_variable g_slotEvent;  // a slot event, or C_Finalize
// Goes with the test g_waiters == 0 under g_lock; Finalize is the one that waits on it.
std::condition_variable g_drained;    // the last waiter left C_WaitForSlotEvent
// Doubles as the initialized flag: null before Initialize and again from the moment Finalize takes
// the state out.
std::unique_ptr<State> g_state;
// Counts the calls in the blocking part of WaitForSlotEvent. A call that finds an event at once,
// or that may not block, is not counted.
int g_waiters = 0;
// A waiter in C_WaitForSlotEvent watches the slot's events itself (a slot
// without a watcher thread); the others wait on g_slotEvent.
bool g_watching = false;

// Rethrows the exception being handled to sort it by type, so it may be called from inside a catch
// block only; with no exception in flight the bare throw would end the process.
CK_RV Caught() {
  try {
    throw;
  } catch (const Error& e) {
    // A failure the module raised itself carries its PKCS#11 code, which goes to the caller
    // unchanged.
    return e.rv;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    // Anything else, such as a std::system_error from a mutex, has no code of its own. It must
    // still stop here, because the callers are C functions.
    return CKR_GENERAL_ERROR;
  }
}

// Runs `body` on the state under the lock; CKR_CRYPTOKI_NOT_INITIALIZED
// when there is none.
template <class Body>
CK_RV Run(Body body) {
  // The lock is taken inside the try, so a failure to lock becomes a return value too. Unwinding
  // releases the lock before Caught runs.
  try {
    std::lock_guard<std::mutex> hold(g_lock);
    // Tested under the lock, so the state cannot be taken away by Finalize while the body runs.
    if (!g_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Without a watcher thread each call first takes what the slot's events
    // say (a removal, the device back).
    if (g_state->slot.watchedByCalls()) g_state->slot.TakeSignals();
    // References the body obtains to sessions, objects or operations hold for this call only,
    // since the lock goes when it returns.
    return body(*g_state);
  } catch (...) {
    return Caught();
  }
}

// Reports a bad argument by exception, which Run turns into the return value. Callers dereference
// the tested pointer right after, so they count on Fail not returning.
void Need(bool condition) {
  if (!condition) Fail(CKR_ARGUMENTS_BAD);
}

// The module has a single slot, so checking an ID means comparing it with one constant.
void NeedSlot(CK_SLOT_ID slot) {
  if (slot != kSlotId) Fail(CKR_SLOT_ID_INVALID);
}

// The two-call convention for a result of `size` bytes: CKR_OK with the
// size when `out` is null, CKR_BUFFER_TOO_SMALL with it when the room is
// short; true when the result is to be written.
bool Room(std::uint8_t* out, CK_ULONG* length, std::size_t size, CK_RV* rv) {
  // Both answers of the convention are written through length, so it is required even for a size
  // query.
  Need(length != nullptr);
  // With a size of 20: a null out stores 20 and gives CKR_OK; room for 16 stores 20 and gives
  // CKR_BUFFER_TOO_SMALL; room for 32 returns true and leaves 32 in place, so the caller has to
  // store the real length afterwards.
  const CK_ULONG wanted = static_cast<CK_ULONG>(size);
  *rv = CKR_OK;
  if (out == nullptr) {
    *length = wanted;
    // False means that the caller returns *rv at once and leaves its operation running, ready for
    // the second call.
    return false;
  }
  // Nothing is written to out when the room is short, not even a part of the result.
  if (*length < wanted) {
    *length = wanted;
    *rv = CKR_BUFFER_TOO_SMALL;
    return false;
  }
  return true;
}

// ---- general ----------------------------------------------------------------

CK_RV Initialize(CK_VOID_PTR initArgs) {
  // The arguments are judged before the lock is taken, so bad ones are reported even when the
  // module is already initialized.
  if (initArgs != nullptr) {
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs);
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    // Each comparison adds 0 or 1. The four mutex callbacks must come together or not at all:
    // CreateMutex and LockMutex alone give 2, which is refused.
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // The module locks with the operating system's primitives only.
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) return CKR_CANT_LOCK;
  }
  // An application whose threads may not create threads gets a slot that
  // its calls watch instead of a watcher thread of the module's own.
  const bool ownWatcher =
      initArgs == nullptr ||
      (static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs)->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
  // The state is tested and made under one hold of the lock, so of two threads initializing at
  // once one gets CKR_CRYPTOKI_ALREADY_INITIALIZED.
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_state) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // If the constructor throws, g_state stays null and the module remains uninitialized; the
  // exception goes on to the catch in C_Initialize. The slot is built with g_lock held, so
  // whatever needs the lock has to wait until this function returns.
  g_state = std::make_unique<State>(g_lock, g_slotEvent, ownWatcher);
  return CKR_OK;
}

// Works in three steps: take the state out so that new calls find none, wait until the blocked
// waiters have left, then destroy it with the lock released.
CK_RV Finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  // Declared outside the inner block so that the state outlives the lock taken there.
  std::unique_ptr<State> ending;
  {
    // A unique_lock, because the wait below has to release the mutex and take it again.
    std::unique_lock<std::mutex> hold(g_lock);
    if (!g_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Empties g_state at once, which is what the waiters' loop tests. The State itself does not
    // move, so the pointers they hold stay valid.
    ending = std::move(g_state);
    // Working keys end with the application's use of the token, those it
    // made as token objects too.
    ending->slot.CloseSessionObjects(0);
    // The call with 0 is the one CloseAllSessions makes too; keys owned by the application outlast
    // that and need this second call.
    ending->slot.CloseSessionObjects(kApplicationOwner);
    // Waiters in C_WaitForSlotEvent see the state gone and leave, the one
    // that watches the slot's events once they stop.
    ending->slot.StopWatching();
    // Wakes the waiters that sleep on the condition; StopWatching above is for the one inside
    // Watch. Both are needed, or the wait below would not end.
    g_slotEvent.notify_all();
    // Releases the lock while it waits, so the waiters can run and count themselves out.
    // Destroying the state earlier would leave them with a dangling pointer.
    g_drained.wait(hold, [] { return g_waiters == 0; });
  }
  // Outside the lock: the slot's watcher may be waiting for it.
  ending.reset();
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info) {
  // Goes through Run although it reads nothing from the state, so that it answers
  // CKR_CRYPTOKI_NOT_INITIALIZED before Initialize and after Finalize.
  return Run([&](State&) {
    Need(info != nullptr);
    // Also sets the flags field, which is not assigned below, to zero.
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    // PKCS#11 text fields have a fixed width, are padded with blanks and have no terminating null,
    // so the field's size goes along with the text.
    Blank(info->manufacturerID, sizeof info->manufacturerID, "secmodule");
    Blank(info->libraryDescription, sizeof info->libraryDescription, "secmodule PKCS#11 module");
    info->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

// ---- slot and token ---------------------------------------------------------

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  // Follows the two-call convention by hand, because Room measures byte buffers and this list
  // counts IDs.
  return Run([&](State& s) {
    Need(count != nullptr);
    // The count is 1 or 0: the slot is left out only when the caller asks for slots with a token
    // and none is present.
    const CK_ULONG slots = (tokenPresent == CK_FALSE || s.slot.Present()) ? 1 : 0;
    if (list == nullptr) {
      *count = slots;
      return CKR_OK;
    }
    // With no slot to report this cannot fail, whatever *count holds; with one slot a *count of 0
    // is too small.
    if (*count < slots) {
      *count = slots;
      return CKR_BUFFER_TOO_SMALL;
    }
    // With nothing to report the list may have no room at all, so it is not touched.
    if (slots != 0) list[0] = kSlotId;
    *count = slots;
    return CKR_OK;
  });
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return Run([&](State& s) {
    NeedSlot(slot);
    Need(info != nullptr);
    s.slot.SlotInfo(info);
    return CKR_OK;
  });
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return Run([&](State& s) {
    NeedSlot(slot);
    Need(info != nullptr);
    // The token information includes session counts, which live in the session table and not in
    // the slot, so they are handed over here.
    s.slot.TokenInfo(info, s.sessions.count(), s.sessions.readWriteCount());
    return CKR_OK;
  });
}

// Does not use Run, since a blocking call must let go of the lock while it waits. It therefore
// repeats the state check, the signal reading and the catch-all itself.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  try {
    std::unique_lock<std::mutex> hold(g_lock);
    if (!g_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
    // Remembered to recognise the state this call began with: once Finalize empties g_state the
    // comparison in the loop fails, and it fails as well if a new state has been made since.
    State* mine = g_state.get();
    if (mine->slot.watchedByCalls()) mine->slot.TakeSignals();
    // An event already pending is taken straight away, with or without CKF_DONT_BLOCK, and the
    // call returns without being counted as a waiter.
    if (!mine->slot.TakeEvent()) {
      if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
      // Raised while the lock is still held from the checks above, so Finalize cannot find zero
      // waiters between the check and the first wait.
      ++g_waiters;
      // Tells apart the ways out of the loop: true when an event was taken, false when the state
      // went or watching stopped.
      bool event = false;
      // `mine` lives until the last waiter has left (C_Finalize waits).
      while (g_state.get() == mine && !(event = mine->slot.TakeEvent())) {
        // One waiter at a time watches; those that find g_watching set sleep on the condition
        // instead.
        if (mine->slot.watchedByCalls() && !g_watching) {
          g_watching = true;
          // Watch gets the held lock object, so g_watching has to be set beforehand for the other
          // waiters to see it. When Watch returns true, the loop tries TakeEvent again.
          const bool watching = mine->slot.Watch(hold);
          g_watching = false;
          // Another waiter watches next, if this one leaves.
          g_slotEvent.notify_all();
          // Watching has stopped, so waiting on would bring nothing; event is still false and the
          // call reports the module as not initialized.
          if (!watching) break;
        } else {
          // A wake without cause does no harm, because the loop's condition is tested again before
          // anything is concluded.
          g_slotEvent.wait(hold);
        }
      }
      // The last waiter out lets Finalize go on. The lock is held until this function returns, so
      // the state is not destroyed under it.
      if (--g_waiters == 0) g_drained.notify_all();
      // Reached without an event when Finalize ran meanwhile or watching ended; *slot is then left
      // untouched.
      if (!event) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    *slot = kSlotId;
    return CKR_OK;
  } catch (...) {
    return Caught();
  }
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return Run([&](State&) {
    NeedSlot(slot);
    Need(count != nullptr);
    // The list comes from the module's own table and not from the slot, so it does not depend on a
    // token being present.
    const auto& mechanisms = Mechanisms();
    const CK_ULONG size = mechanisms.size();
    if (list == nullptr) {
      *count = size;
      return CKR_OK;
    }
    // A short list gets the needed count and no entries, so the caller can enlarge it and call
    // again.
    if (*count < size) {
      *count = size;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < size; ++i) list[i] = mechanisms[i].type;
    *count = size;
    return CKR_OK;
  });
}

// Uses what the lookup returns without a test for an unknown type, so FindMechanism has to report
// one by throwing.
CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return Run([&](State&) {
    NeedSlot(slot);
    Need(info != nullptr);
    *info = FindMechanism(type).info;
    return CKR_OK;
  });
}

// ---- sessions and login -----------------------------------------------------

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  // The application pointer and the notify callback have no parameter names: they are accepted and
  // ignored, and no callback is made.
  return Run([&](State& s) {
    NeedSlot(slot);
    Need(session != nullptr);
    // PKCS#11 keeps this flag for historical reasons and requires it to be set; without it no
    // session is opened.
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    // The result is dropped. The call comes before Open so that, if it throws, no session has been
    // made.
    s.slot.Module();
    *session = s.sessions.Open(flags);
    return CKR_OK;
  });
}

// The user's login ends with the application's last session.
void LogoutAfterLastSession(State& s) {
  // Must run after the closing session has left the table, otherwise the last session would still
  // count and the login would stay.
  if (s.sessions.empty() && s.slot.loggedIn()) {
    try {
      // Only Error is swallowed here; any other exception still reaches Run and decides the return
      // value of the close.
      s.slot.Logout();
    } catch (const Error&) {
      // The token went meanwhile: its login ended with it.
    }
  }
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  return Run([&](State& s) {
    // The session goes first: if the handle is refused by exception, no keys are dropped and the
    // login is not touched.
    s.sessions.Close(session);
    // Drops the working keys that GenerateKey made with this session as their owner.
    s.slot.CloseSessionObjects(session);
    LogoutAfterLastSession(s);
    return CKR_OK;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  return Run([&](State& s) {
    NeedSlot(slot);
    s.sessions.CloseAll();
    // The owner 0 is what this file passes when all sessions have gone; keys owned by the
    // application are ended separately, in Finalize.
    s.slot.CloseSessionObjects(0);
    LogoutAfterLastSession(s);
    return CKR_OK;
  });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return Run([&](State& s) {
    // The handle is checked before the pointer, so a call wrong in both ways reports the session.
    const Session& found = s.sessions.Get(session);
    Need(info != nullptr);
    std::memset(info, 0, sizeof *info);
    info->slotID = kSlotId;
    info->flags = found.flags;
    // The login belongs to the slot, not to one session, so a login made through one session
    // changes the state reported for all the others. A read/write session goes from
    // CKS_RW_PUBLIC_SESSION to CKS_RW_USER_FUNCTIONS.
    if (s.slot.loggedIn()) {
      info->state = found.readWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else {
      info->state = found.readWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
  });
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return Run([&](State& s) {
    // Called for its check of the handle; the session itself is not needed, because the login
    // applies to the whole token.
    s.sessions.Get(session);
    // The token has one PIN, the user's; no security officer and no key
    // that asks for a login of its own.
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    // This is where a security officer login, CKU_SO, is turned away.
    if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
    s.slot.Login(pin, length);
    return CKR_OK;
  });
}

CK_RV Logout(CK_SESSION_HANDLE session) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    // Done for the whole table, since the logout affects every session. It comes before Logout, so
    // no private operation is left if that call throws.
    s.sessions.EndPrivateOperations();
    s.slot.Logout();
    return CKR_OK;
  });
}

CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength) {
  return Run([&](State& s) {
    // The PIN is stored on the token, so a read-only session may not change it. No login is asked
    // for here; the old PIN goes along with the new one.
    if (!s.sessions.Get(session).readWrite()) return CKR_SESSION_READ_ONLY;
    s.slot.SetPin(oldPin, oldLength, newPin, newLength);
    return CKR_OK;
  });
}

// ---- objects ------------------------------------------------------------------

const Object& VisibleObject(State& s, CK_OBJECT_HANDLE handle) {
  // What can be seen depends on the login, and a hidden object gives the same error as one that
  // does not exist. The reference returned belongs to the slot's objects, so use it only while the
  // lock is held.
  const Object* object = s.slot.Objects().Get(handle, s.slot.loggedIn());
  if (object == nullptr) Fail(CKR_OBJECT_HANDLE_INVALID);
  return *object;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR entries,
                        CK_ULONG count) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    Need(entries != nullptr || count == 0);
    // The attribute code's own return value is passed on, so this can be an error even though
    // nothing was thrown.
    return VisibleObject(s, object).GetAttributes(entries, count);
  });
}

CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    Need(size != nullptr);
    // Adds the attribute header and the value length for each attribute. Where CK_ATTRIBUTE takes
    // 24 bytes, values of 4 and 128 bytes give 24 + 4 + 24 + 128 = 180. The caller's variable is
    // set at the end, so a failure leaves it alone.
    CK_ULONG total = 0;
    for (const Attribute& a : VisibleObject(s, object).attributes) total += sizeof(CK_ATTRIBUTE) + a.value.size();
    *size = total;
    return CKR_OK;
  });
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Run([&](State& s) {
    // Every object is a token object: changing them needs a read/write session.
    if (!s.sessions.Get(session).readWrite()) return CKR_SESSION_READ_ONLY;
    // The handle is not looked up through VisibleObject here; the slot resolves it and reports
    // what is wrong with it.
    s.slot.DestroyObject(object);
    return CKR_OK;
  });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR entries, CK_ULONG count) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(entries != nullptr || count == 0);
    // A non-null result list marks a running search. It stays until FindObjectsFinal, even after
    // all its handles have been given out.
    if (found.found) return CKR_OPERATION_ACTIVE;
    // The whole search runs now, with the visibility of this moment. FindObjects hands out from
    // this list, so a later login adds nothing to it.
    found.found = s.slot.Objects().Search(entries, count, s.slot.loggedIn());
    // Position of the next handle to give out; without the reset a second search would start where
    // the first one stopped.
    found.foundAt = 0;
    return CKR_OK;
  });
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR count) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    // A null array is accepted only when no handles are asked for, as the loop below then writes
    // nothing.
    Need(count != nullptr && (objects != nullptr || most == 0));
    if (!found.found) return CKR_OPERATION_NOT_INITIALIZED;
    // With 5 matches and most = 2, successive calls give 2, 2, 1 and then 0 handles. The 0 tells
    // the application that the search is exhausted; it is not an error.
    CK_ULONG given = 0;
    while (given < most && found.foundAt < found.found->size()) objects[given++] = (*found.found)[found.foundAt++];
    *count = given;
    return CKR_OK;
  });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    if (!found.found) return CKR_OPERATION_NOT_INITIALIZED;
    // Clearing the list is what allows the next FindObjectsInit on this session.
    found.found.reset();
    return CKR_OK;
  });
}

// ---- digests ------------------------------------------------------------------

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(mechanism != nullptr);
    if (found.digest) return CKR_OPERATION_ACTIVE;
    // If the constructor throws, for a mechanism it does not take for instance, the pointer stays
    // empty and no operation has begun.
    found.digest = std::make_unique<Digest>(mechanism->mechanism);
    return CKR_OK;
  });
}

// The reference points into the session's own pointer, so it ends with the operation.
Digest& ActiveDigest(Session& session) {
  if (!session.digest) Fail(CKR_OPERATION_NOT_INITIALIZED);
  return *session.digest;
}

CK_RV DigestOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Digest& digest = ActiveDigest(found);
    CK_RV rv;
    // Asked before the operation is touched: a size query or a short buffer returns here with the
    // digest still active.
    if (!Room(out, outLength, digest.size(), &rv)) return rv;
    // Taking the operation out of the session ends it on every path from here, return or
    // exception. This is why the data is checked after this line and not before.
    std::unique_ptr<Digest> ending = std::move(found.digest);
    Need(data != nullptr || length == 0);
    ending->Update(data, length);
    const Bytes result = ending->Final();
    // Room was checked against size(), while the copy uses the length of the result, so the two
    // have to agree.
    std::memcpy(out, result.data(), result.size());
    *outLength = result.size();
    return CKR_OK;
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Digest& digest = ActiveDigest(found);
    // Bad data ends the digest, so the application has to begin again with DigestInit. An empty
    // update with a null pointer is fine.
    if (data == nullptr && length != 0) {
      found.digest.reset();
      return CKR_ARGUMENTS_BAD;
    }
    digest.Update(data, length);
    return CKR_OK;
  });
}

CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Digest& digest = ActiveDigest(found);
    CK_RV rv;
    if (!Room(out, outLength, digest.size(), &rv)) return rv;
    // No return to the session after this: the digest is over whether Final succeeds or throws.
    std::unique_ptr<Digest> ending = std::move(found.digest);
    const Bytes result = ending->Final();
    std::memcpy(out, result.data(), result.size());
    *outLength = result.size();
    return CKR_OK;
  });
}

// ---- signatures ---------------------------------------------------------------

CK_RV SignatureInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, bool sign) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(mechanism != nullptr);
    // Here slot names the session's place for the operation, not the token's slot, which is
    // s.slot. Signing and verifying have separate places, so a session can run both at once.
    std::unique_ptr<SignatureOperation>& slot = sign ? found.sign : found.verify;
    if (slot) return CKR_OPERATION_ACTIVE;
    const Object* object = s.slot.Objects().Get(key, s.slot.loggedIn());
    // A private key is hidden until login, so a signer who is not logged in is told to log in. In
    // the other cases the handle itself is taken to be wrong.
    if (object == nullptr) return sign && !s.slot.loggedIn() ? CKR_USER_NOT_LOGGED_IN : CKR_KEY_HANDLE_INVALID;
    // The place is filled only once the constructor has succeeded, so a refused mechanism or key
    // leaves no operation behind.
    slot = std::make_unique<SignatureOperation>(*mechanism, *object, sign);
    return CKR_OK;
  });
}

// Guards the calls that follow an Init. It takes the owning pointer by reference and leaves the
// ownership with the session.
SignatureOperation& Active(std::unique_ptr<SignatureOperation>& operation) {
  if (!operation) Fail(CKR_OPERATION_NOT_INITIALIZED);
  return *operation;
}

// Feeds data to an operation; a failure ends it, as the standard asks.
void Feed(std::unique_ptr<SignatureOperation>& operation, const CK_BYTE* data, CK_ULONG length) {
  // The caller must have made sure that an operation is there. It may pass the session's pointer,
  // as SignatureUpdate does, or a local one already taken out, as SignOnce and VerifyOnce do.
  try {
    Need(data != nullptr || length == 0);
    operation->Update(data, length);
  } catch (...) {
    operation.reset();
    // Passed on after the cleanup, so Run still reports the first cause.
    throw;
  }
}

CK_RV SignOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    SignatureOperation& operation = Active(found.sign);
    CK_RV rv;
    // The signature's size is known before any data is fed, so the query neither uses up data nor
    // ends the operation.
    if (!Room(signature, signatureLength, operation.SignatureSize(), &rv)) return rv;
    // From here the operation ends with this call, however it goes; another signature needs a new
    // SignatureInit.
    std::unique_ptr<SignatureOperation> ending = std::move(found.sign);
    Feed(ending, data, length);
    // Writes straight into the caller's buffer, which Room found large enough for SignatureSize()
    // bytes. The length is reported only after success.
    ending->Sign(s.slot, signature);
    *signatureLength = ending->SignatureSize();
    return CKR_OK;
  });
}

// Feeds the running signature (`sign`) or verification operation.
CK_RV SignatureUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, bool sign) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    std::unique_ptr<SignatureOperation>& operation = sign ? found.sign : found.verify;
    // Called for its check alone: Feed dereferences the pointer without testing it.
    Active(operation);
    Feed(operation, data, length);
    return CKR_OK;
  });
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    SignatureOperation& operation = Active(found.sign);
    CK_RV rv;
    if (!Room(signature, signatureLength, operation.SignatureSize(), &rv)) return rv;
    // Taken out after the size check and before signing, so a failed Sign cannot be repeated on
    // the same data.
    std::unique_ptr<SignatureOperation> ending = std::move(found.sign);
    ending->Sign(s.slot, signature);
    *signatureLength = ending->SignatureSize();
    return CKR_OK;
  });
}

CK_RV VerifyOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
                 CK_ULONG signatureLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Active(found.verify);
    // Verification produces no output, so there is no size query to keep the operation for, and it
    // is over even when the signature pointer turns out to be null.
    std::unique_ptr<SignatureOperation> ending = std::move(found.verify);
    Need(signature != nullptr);
    Feed(ending, data, length);
    // A wrong signature comes back as the return value of Verify; exceptions are for calls that
    // could not be carried out.
    return ending->Verify(s.slot, signature, signatureLength);
  });
}

CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Active(found.verify);
    // The data came in through SignatureUpdate; one comparison with a signature uses the operation
    // up, whatever the outcome.
    std::unique_ptr<SignatureOperation> ending = std::move(found.verify);
    Need(signature != nullptr);
    return ending->Verify(s.slot, signature, signatureLength);
  });
}

// ---- encryption and decryption -----------------------------------------------

// The cipher operations of the working keys. An error ends the operation;
// the two-call convention's answers leave it running.
CK_RV CipherOnce(State& s, std::unique_ptr<CipherOperation>& operation, const CK_BYTE* in, CK_ULONG length,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  CK_RV rv;
  // OnceSize has to cover the output of Update and Final together, because both write below
  // without another check.
  if (!Room(out, outLength, operation->OnceSize(length), &rv)) return rv;
  std::unique_ptr<CipherOperation> ending = std::move(operation);
  Need(in != nullptr || length == 0);
  // Final writes right behind what Update produced. If Update gives 16 bytes and Final 16 more,
  // the second part starts at out + 16 and the length reported is 32.
  std::size_t written = ending->Update(s.slot, in, length, out);
  written += ending->Final(s.slot, out + written);
  *outLength = written;
  return CKR_OK;
}

// RSA encryption: single-part, the modulus's length.
CK_RV RsaEncryptOnce(State& s, std::unique_ptr<RsaCipherOperation>& operation, const CK_BYTE* in, CK_ULONG length,
                     CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  CK_RV rv;
  // The room needed follows from the key and not from the input: a 1024-bit modulus asks for 128
  // bytes, however short the data is.
  if (!Room(out, outLength, operation->ciphertextSize(), &rv)) return rv;
  std::unique_ptr<RsaCipherOperation> ending = std::move(operation);
  Need(in != nullptr || length == 0);
  ending->Encrypt(s.slot, in, length, out);
  *outLength = ending->ciphertextSize();
  return CKR_OK;
}

// RSA decryption: single-part only, as for every RSA mechanism. The length
// asked for with a null buffer is the modulus's, an upper bound; a buffer
// too small for the plaintext gets its exact length. Both leave the
// operation running.
CK_RV RsaDecryptOnce(State& s, std::unique_ptr<RsaCipherOperation>& operation, const CK_BYTE* ciphertext,
                     CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  // Room does not fit here, since the exact plaintext length is known only after decrypting.
  Need(outLength != nullptr);
  if (out == nullptr) {
    *outLength = operation->ciphertextSize();
    return CKR_OK;
  }
  SecretBytes plaintext;
  try {
    // Unlike the input of an encryption, the ciphertext may not be null even with length 0.
    Need(ciphertext != nullptr);
    // Works on the session's own operation instead of taking it out, so that a buffer that is too
    // small can leave it in place. The repeated call then decrypts again.
    operation->Decrypt(s.slot, ciphertext, length, plaintext);
  } catch (...) {
    operation.reset();
    throw;
  }
  // With a plaintext of 20 bytes and room for 16, the caller is told 20 and gets no data; calling
  // again with 20 bytes succeeds.
  if (*outLength < plaintext.size()) {
    *outLength = plaintext.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  // The operation ends here, once the result is certain to fit.
  operation.reset();
  // An empty plaintext is a valid result; the copy is skipped because memcpy may not be given a
  // null pointer even for 0 bytes.
  if (plaintext.size() != 0) std::memcpy(out, plaintext.data(), plaintext.size());
  *outLength = plaintext.size();
  return CKR_OK;
}

// One direction of a session's ciphers: where its symmetric and its RSA
// operation live, and how the RSA one runs in a single call. At most one of
// the two is under way at a time.
struct Direction {
  // Handed to the constructors of both operation types to tell them which way to work.
  bool encrypt;
  // A pointer to a member, applied as found.*d.cipher. It lets one set of functions serve
  // encryption and decryption without branching on the direction.
  std::unique_ptr<CipherOperation> Session::*cipher;
  std::unique_ptr<RsaCipherOperation> Session::*rsa;
  // A function of its own per direction, because RSA encryption knows its output length beforehand
  // and decryption does not.
  CK_RV (*rsaOnce)(State&, std::unique_ptr<RsaCipherOperation>&, const CK_BYTE*, CK_ULONG, CK_BYTE_PTR,
                   CK_ULONG_PTR);
};

constexpr Direction kEncrypting{true, &Session::encryptCipher, &Session::encrypt, RsaEncryptOnce};
constexpr Direction kDecrypting{false, &Session::decryptCipher, &Session::decrypt, RsaDecryptOnce};

CK_RV CipherInit(const Direction& d, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    Need(mechanism != nullptr);
    // Both kinds are tested, which keeps it to one operation per direction. Encrypting and
    // decrypting do not block each other, as they use different members.
    if (found.*d.cipher || found.*d.rsa) return CKR_OPERATION_ACTIVE;
    const Object* object = s.slot.Objects().Get(key, s.slot.loggedIn());
    // Without a login any key that is not found is answered with a request to log in, for
    // encryption as well as decryption. SignatureInit does this for signing only.
    if (object == nullptr) return s.slot.loggedIn() ? CKR_KEY_HANDLE_INVALID : CKR_USER_NOT_LOGGED_IN;
    // The key's class decides between the two, not the mechanism. Every class but a secret key
    // goes to the RSA operation, whose constructor gets the mechanism and the key to judge.
    if (object->objectClass == CKO_SECRET_KEY) {
      found.*d.cipher = std::make_unique<CipherOperation>(*mechanism, *object, d.encrypt);
    } else {
      found.*d.rsa = std::make_unique<RsaCipherOperation>(*mechanism, *object, d.encrypt);
    }
    return CKR_OK;
  });
}

CK_RV CipherOnce(const Direction& d, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    Session& found = s.sessions.Get(session);
    // Calls the overload that takes the State first; this one, with the Direction first, only
    // picks the operation.
    if (found.*d.cipher) return CipherOnce(s, found.*d.cipher, in, length, out, outLength);
    if (!(found.*d.rsa)) return CKR_OPERATION_NOT_INITIALIZED;
    return d.rsaOnce(s, found.*d.rsa, in, length, out, outLength);
  });
}

CK_RV CipherUpdate(const Direction& d, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                   CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    // Only the symmetric operation can be fed in parts. With an RSA operation under way this
    // pointer is empty, so the call is refused and the RSA operation stays as it was.
    std::unique_ptr<CipherOperation>& operation = s.sessions.Get(session).*d.cipher;
    if (!operation) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv;
    // UpdateSize is asked for this input length; a query or a short buffer consumes none of the
    // input, so the same data has to be passed again.
    if (!Room(out, outLength, operation->UpdateSize(length), &rv)) return rv;
    try {
      Need(in != nullptr || length == 0);
      *outLength = operation->Update(s.slot, in, length, out);
    } catch (...) {
      // The operation is still in the session here, unlike in the single-part call, so a failure
      // has to clear it explicitly. On success it stays for the next part.
      operation.reset();
      throw;
    }
    return CKR_OK;
  });
}

CK_RV CipherFinal(const Direction& d, CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return Run([&](State& s) {
    std::unique_ptr<CipherOperation>& operation = s.sessions.Get(session).*d.cipher;
    if (!operation) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv;
    // Final may still have output to deliver, so it follows the same convention; a query leaves
    // the operation running.
    if (!Room(out, outLength, operation->FinalSize(), &rv)) return rv;
    std::unique_ptr<CipherOperation> ending = std::move(operation);
    // Room above may have accepted a null buffer for an empty result.
    std::uint8_t none[1];
    *outLength = ending->Final(s.slot, out != nullptr ? out : none);
    return CKR_OK;
  });
}

// The encrypting functions from here on add nothing but the direction; the state check, the lock
// and the errors are handled in the shared ones.
CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return CipherInit(kEncrypting, session, mechanism, key);
}

CK_RV EncryptOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return CipherOnce(kEncrypting, session, in, length, out, outLength);
}

CK_RV EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength) {
  return CipherUpdate(kEncrypting, session, in, length, out, outLength);
}

CK_RV EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return CipherFinal(kEncrypting, session, out, outLength);
}

// The same shared functions with the other direction, which makes them use the session's
// decrypting members.
CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return CipherInit(kDecrypting, session, mechanism, key);
}

CK_RV DecryptOnce(CK_SESSION_HANDLE session, CK_BYTE_PTR ciphertext, CK_ULONG length, CK_BYTE_PTR out,
                  CK_ULONG_PTR outLength) {
  // For an RSA key this ends in RsaDecryptOnce, where a null buffer gets an upper bound for the
  // length and not the exact one.
  return CipherOnce(kDecrypting, session, ciphertext, length, out, outLength);
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                    CK_ULONG_PTR outLength) {
  return CipherUpdate(kDecrypting, session, in, length, out, outLength);
}

CK_RV DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  return CipherFinal(kDecrypting, session, out, outLength);
}

// ---- key generation -----------------------------------------------------------

// What a key-pair template may ask of the token's keys: 1024 bits, the
// exponent 65537, a token object; the label and ID to record. Usage
// attributes are the token's own and are not taken from the template.
void ReadKeyPairTemplate(const CK_ATTRIBUTE* entries, CK_ULONG count, std::string& label, Bytes& id) {
  // label and id are changed only when the template has them. GenerateKeyPair relies on this when
  // it runs two templates over the same variables.
  Need(entries != nullptr || count == 0);
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = entries[i];
    const auto* value = static_cast<const std::uint8_t*>(a.pValue);
    // Lets the cases below read the value after checking its length alone: a null pointer comes
    // with length 0.
    Need(value != nullptr || a.ulValueLen == 0);
    switch (a.type) {
      case CKA_MODULUS_BITS: {
        CK_ULONG bits = 0;
        // The length is tested before the copy, which would otherwise read past a shorter value.
        // memcpy is used because the caller's pointer need not be aligned for a CK_ULONG.
        if (a.ulValueLen != sizeof bits) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        std::memcpy(&bits, value, sizeof bits);
        if (bits != 1024) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      }
      case CKA_PUBLIC_EXPONENT: {
        // The exponent is a big-endian number that may have leading zeros: 00 01 00 01 gives skip
        // = 1 and matches. An empty or all-zero value leaves no bytes and is refused.
        CK_ULONG skip = 0;
        while (skip < a.ulValueLen && value[skip] == 0) ++skip;
        if (Bytes(value + skip, value + a.ulValueLen) != Bytes{0x01, 0x00, 0x01}) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      }
      case CKA_TOKEN:
        // The length comes first, so value[0] is not read from an empty value. CK_FALSE is
        // refused: these key pairs cannot be session objects.
        if (a.ulValueLen != sizeof(CK_BBOOL) || value[0] != CK_TRUE) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_LABEL:
        // Labels and IDs longer than the record can hold are refused, not cut.
        if (a.ulValueLen > kRecordMaxLabel) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        label.assign(reinterpret_cast<const char*>(value), a.ulValueLen);
        break;
      case CKA_ID:
        if (a.ulValueLen > kRecordMaxId) Fail(CKR_ATTRIBUTE_VALUE_INVALID);
        id.assign(value, value + a.ulValueLen);
        break;
      // Other attributes are passed over without an error, so a template that asks for something
      // unusual here still succeeds.
      default:
        break;
    }
  }
}

CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR entries, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR key) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    Need(mechanism != nullptr && key != nullptr && (entries != nullptr || count == 0));
    // None of the mechanisms below takes a parameter, so any given one is an error. This is tested
    // before the mechanism itself.
    if (mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    // keySpec and key of each working-key family of the token.
    std::uint32_t keySpec = 0;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG valueLength = 0;
    // The mechanism fixes the length in bytes as well: 16 for AES, which is a 128-bit key, 16 for
    // two-key and 24 for three-key DES.
    switch (mechanism->mechanism) {
      case CKM_AES_KEY_GEN:
        keySpec = 0x100, keyType = CKK_AES, valueLength = 16;
        break;
      case CKM_DES2_KEY_GEN:
        keySpec = 0x01, keyType = CKK_DES2, valueLength = 16;
        break;
      case CKM_DES3_KEY_GEN:
        keySpec = 0x02, keyType = CKK_DES3, valueLength = 24;
        break;
      default:
        return CKR_MECHANISM_INVALID;
    }
    std::string label;
    Bytes id;
    // Without a CKA_TOKEN entry the key belongs to the session and goes when CloseSession is
    // called for it.
    CK_SESSION_HANDLE owner = session;
    for (CK_ULONG i = 0; i < count; ++i) {
      const CK_ATTRIBUTE& a = entries[i];
      const auto* value = static_cast<const std::uint8_t*>(a.pValue);
      Need(value != nullptr || a.ulValueLen == 0);
      // A length may be given but has to be the one the mechanism implies: asking for a 32-byte
      // AES key fails, since 32 is not 16.
      if (a.type == CKA_VALUE_LEN) {
        CK_ULONG wanted = 0;
        if (a.ulValueLen != sizeof wanted) return CKR_ATTRIBUTE_VALUE_INVALID;
        std::memcpy(&wanted, value, sizeof wanted);
        if (wanted != valueLength) return CKR_ATTRIBUTE_VALUE_INVALID;
      } else if (a.type == CKA_TOKEN) {
        // Working keys end with a removal: a token object is the
        // application's, until C_Finalize.
        if (a.ulValueLen != sizeof(CK_BBOOL) || value[0] > CK_TRUE) return CKR_ATTRIBUTE_VALUE_INVALID;
        // The owner decides how long the key lives, and through the check after the loop also what
        // kind of session is needed.
        owner = value[0] == CK_TRUE ? kApplicationOwner : session;
      } else if (a.type == CKA_LABEL) {
        label.assign(reinterpret_cast<const char*>(value), a.ulValueLen);
      } else if (a.type == CKA_ID) {
        id.assign(value, value + a.ulValueLen);
      }
    }
    // Can be tested only after the whole template is read, because CKA_TOKEN may come last. A
    // read-only session can still make keys that belong to itself.
    if (owner == kApplicationOwner && !s.sessions.Get(session).readWrite()) return CKR_SESSION_READ_ONLY;
    *key = s.slot.GenerateSecretKey(owner, keySpec, keyType, valueLength, label, id);
    return CKR_OK;
  });
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  return Run([&](State& s) {
    const Session& found = s.sessions.Get(session);
    Need(mechanism != nullptr && publicKey != nullptr && privateKey != nullptr);
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    if (mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    // Unlike in GenerateKey this is asked without looking at the template, as key pairs are token
    // objects in every case.
    if (!found.readWrite()) return CKR_SESSION_READ_ONLY;
    std::string label;
    Bytes id;
    // Both templates go through the same checks, so a modulus size other than 1024 is refused in
    // either of them.
    ReadKeyPairTemplate(publicTemplate, publicCount, label, id);
    // The private template's label and ID, where it has them, win.
    ReadKeyPairTemplate(privateTemplate, privateCount, label, id);
    s.slot.GenerateKeyPair(label, id, publicKey, privateKey);
    return CKR_OK;
  });
}

// ---- random -------------------------------------------------------------------

CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    Need(out != nullptr || length == 0);
    // A request for nothing succeeds before the slot or the library is used.
    if (length == 0) return CKR_OK;
    // The library takes a 32-bit length; longer requests go in pieces.
    constexpr CK_ULONG kPiece = 1u << 20;
    // For 2,500,000 bytes the pieces are 1,048,576, 1,048,576 and 402,848. The whole loop runs
    // under the module's lock, so a long request holds up other calls.
    for (CK_ULONG done = 0; done < length;) {
      const CK_ULONG piece = std::min(kPiece, length - done);
      // The piece is at most 2 to the power of 20, so the cast loses nothing. If a later piece
      // fails, the earlier ones are already in the caller's buffer.
      s.slot.Check(SM_GenRandom(s.slot.Module(), out + done, static_cast<std::uint32_t>(piece)));
      done += piece;
    }
    return CKR_OK;
  });
}

CK_RV SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR, CK_ULONG) {
  return Run([&](State& s) {
    // The handle is still checked, so a bad session is reported in preference to the fixed answer
    // below.
    s.sessions.Get(session);
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

// Serves both C_GetFunctionStatus and C_CancelFunction, which PKCS#11 keeps as leftovers of
// parallel sessions.
CK_RV NotParallel(CK_SESSION_HANDLE session) {
  return Run([&](State& s) {
    s.sessions.Get(session);
    return CKR_FUNCTION_NOT_PARALLEL;
  });
}

}  // namespace

}  // namespace p11

// ---- the exported functions ---------------------------------------------------

extern "C" {

// The header declares the functions dllexport on Windows (CRYPTOKI_EXPORTS);
// elsewhere the version script keeps only these names visible.
#if defined(_WIN32)
#define P11_EXPORT __declspec(dllexport)
#else
// Makes the names visible even in a build that hides symbols by default.
#define P11_EXPORT __attribute__((visibility("default")))
#endif

// Initialize does not go through Run, so the catch-all is needed here: an exception must not leave
// an extern "C" function and enter a C caller.
P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR a) {
  try {
    return p11::Initialize(a);
  } catch (...) {
    return p11::Caught();
  }
}
// Finalize also works without Run, since it has to give up the lock before it destroys the state;
// hence the same catch-all.
P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR a) {
  try {
    return p11::Finalize(a);
  } catch (...) {
    return p11::Caught();
  }
}
// From here on the forwards need no try of their own, because Run or the function itself turns
// exceptions into codes.
P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR a) { return p11::GetInfo(a); }
// Declared ahead because the function list names this function, while its definition needs the
// address of that list.
P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR a);
P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL a, CK_SLOT_ID_PTR b, CK_ULONG_PTR c) { return p11::GetSlotList(a, b, c); }
P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID a, CK_SLOT_INFO_PTR b) { return p11::GetSlotInfo(a, b); }
P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID a, CK_TOKEN_INFO_PTR b) { return p11::GetTokenInfo(a, b); }
P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID a, CK_MECHANISM_TYPE_PTR b, CK_ULONG_PTR c) {
  return p11::GetMechanismList(a, b, c);
}
P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID a, CK_MECHANISM_TYPE b, CK_MECHANISM_INFO_PTR c) {
  return p11::GetMechanismInfo(a, b, c);
}
// Provisioning belongs to the token's own tools: no C_InitToken, C_InitPIN.
P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  // The unsupported functions answer without looking at the state or their arguments, so they give
  // this code even before C_Initialize. They exist so that the function list has no null entries.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE a, CK_UTF8CHAR_PTR b, CK_ULONG c, CK_UTF8CHAR_PTR d, CK_ULONG e) {
  return p11::SetPIN(a, b, c, d, e);
}
P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID a, CK_FLAGS b, CK_VOID_PTR c, CK_NOTIFY d, CK_SESSION_HANDLE_PTR e) {
  return p11::OpenSession(a, b, c, d, e);
}
P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE a) { return p11::CloseSession(a); }
P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID a) { return p11::CloseAllSessions(a); }
P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE a, CK_SESSION_INFO_PTR b) { return p11::GetSessionInfo(a, b); }
P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE a, CK_USER_TYPE b, CK_UTF8CHAR_PTR c, CK_ULONG d) {
  return p11::Login(a, b, c, d);
}
P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE a) { return p11::Logout(a); }
P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b) { return p11::DestroyObject(a, b); }
P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ULONG_PTR c) {
  return p11::GetObjectSize(a, b, c);
}
P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d) {
  return p11::GetAttributeValue(a, b, c, d);
}
P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c) {
  return p11::FindObjectsInit(a, b, c);
}
P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE a, CK_OBJECT_HANDLE_PTR b, CK_ULONG c, CK_ULONG_PTR d) {
  return p11::FindObjects(a, b, c, d);
}
P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE a) { return p11::FindObjectsFinal(a); }
P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return p11::EncryptInit(a, b, c);
}
P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return p11::EncryptOnce(a, b, c, d, e);
}
P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return p11::EncryptUpdate(a, b, c, d, e);
}
P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return p11::EncryptFinal(a, b, c);
}
P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return p11::DecryptInit(a, b, c);
}
P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return p11::DecryptOnce(a, b, c, d, e);
}
P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return p11::DecryptUpdate(a, b, c, d, e);
}
P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) {
  return p11::DecryptFinal(a, b, c);
}
P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b) { return p11::DigestInit(a, b); }
P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return p11::DigestOnce(a, b, c, d, e);
}
P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return p11::DigestUpdate(a, b, c); }
// Digesting a key would need the key's value, which never leaves the token.
P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) { return p11::DigestFinal(a, b, c); }
// The last argument selects the session's signing place; C_VerifyInit passes false for the
// verifying one. The update functions have to pass the same value as their Init.
P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return p11::SignatureInit(a, b, c, true);
}
P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG_PTR e) {
  return p11::SignOnce(a, b, c, d, e);
}
P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return p11::SignatureUpdate(a, b, c, true);
}
P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG_PTR c) { return p11::SignFinal(a, b, c); }
P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// Shares its code with C_SignInit, but C_Verify and C_VerifyFinal have functions of their own, as
// they take a signature in and give none out.
P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_OBJECT_HANDLE c) {
  return p11::SignatureInit(a, b, c, false);
}
P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c, CK_BYTE_PTR d, CK_ULONG e) {
  return p11::VerifyOnce(a, b, c, d, e);
}
P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return p11::SignatureUpdate(a, b, c, false);
}
P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return p11::VerifyFinal(a, b, c); }
P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                               CK_OBJECT_HANDLE_PTR e) {
  return p11::GenerateKey(a, b, c, d, e);
}
P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE a, CK_MECHANISM_PTR b, CK_ATTRIBUTE_PTR c, CK_ULONG d,
                                   CK_ATTRIBUTE_PTR e, CK_ULONG f, CK_OBJECT_HANDLE_PTR g, CK_OBJECT_HANDLE_PTR h) {
  return p11::GenerateKeyPair(a, b, c, d, e, f, g, h);
}
P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                           CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                             CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) { return p11::SeedRandom(a, b, c); }
P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE a, CK_BYTE_PTR b, CK_ULONG c) {
  return p11::GenerateRandom(a, b, c);
}
P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE a) { return p11::NotParallel(a); }
P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE a) { return p11::NotParallel(a); }
// The one forward whose call can block for long; it lets go of the lock meanwhile, so other
// threads can go on using the module.
P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS a, CK_SLOT_ID_PTR b, CK_VOID_PTR c) {
  return p11::WaitForSlotEvent(a, b, c);
}

// The entries are matched by position, so their order has to follow CK_FUNCTION_LIST. Several
// share a signature, C_Encrypt and C_Decrypt for instance, and swapping those would compile
// without complaint. The version in front should stay equal to the one GetInfo reports.
static CK_FUNCTION_LIST g_functionList = {
    {2, 40},
    C_Initialize,          C_Finalize,          C_GetInfo,           C_GetFunctionList,     C_GetSlotList,
    C_GetSlotInfo,         C_GetTokenInfo,      C_GetMechanismList,  C_GetMechanismInfo,    C_InitToken,
    C_InitPIN,             C_SetPIN,            C_OpenSession,       C_CloseSession,        C_CloseAllSessions,
    C_GetSessionInfo,      C_GetOperationState, C_SetOperationState, C_Login,               C_Logout,
    C_CreateObject,        C_CopyObject,        C_DestroyObject,     C_GetObjectSize,       C_GetAttributeValue,
    C_SetAttributeValue,   C_FindObjectsInit,   C_FindObjects,       C_FindObjectsFinal,    C_EncryptInit,
    C_Encrypt,             C_EncryptUpdate,     C_EncryptFinal,      C_DecryptInit,         C_Decrypt,
    C_DecryptUpdate,       C_DecryptFinal,      C_DigestInit,        C_Digest,              C_DigestUpdate,
    C_DigestKey,           C_DigestFinal,       C_SignInit,          C_Sign,                C_SignUpdate,
    C_SignFinal,           C_SignRecoverInit,   C_SignRecover,       C_VerifyInit,          C_Verify,
    C_VerifyUpdate,        C_VerifyFinal,       C_VerifyRecoverInit, C_VerifyRecover,       C_DigestEncryptUpdate,
    C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey,       C_GenerateKeyPair,
    C_WrapKey,             C_UnwrapKey,         C_DeriveKey,         C_SeedRandom,          C_GenerateRandom,
    C_GetFunctionStatus,   C_CancelFunction,    C_WaitForSlotEvent,
};

// Takes no lock and needs no state, because an application calls it first to find C_Initialize.
// The list is static, so the pointer holds as long as the module is loaded and must not be freed.
P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &g_functionList;
  return CKR_OK;
}

}  // extern "C"
