// Slot and token management: the one slot, its token, its events and
// the mechanisms it offers.
#include "functions.h"

#include <cstring>
#include <mutex>

#include "global_state.h"
#include "mechanism.h"

namespace p11 {

// Zero or one slot is reported. Asking for slots with a token goes through Present(), which may
// try to open the token. A null list only asks for the number. With a token present and *count 0,
// the caller gets *count = 1 and CKR_BUFFER_TOO_SMALL, and list is not written.
CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return Run([&](State& s) {
    Need(count != nullptr);
    const CK_ULONG slots = (tokenPresent == CK_FALSE || s.slot.Present()) ? 1 : 0;
    if (list == nullptr) {
      *count = slots;
      return CKR_OK;
    }
    if (*count < slots) {
      *count = slots;
      return CKR_BUFFER_TOO_SMALL;
    }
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
    // The session counts are passed in because the slot does not keep them itself.
    s.slot.TokenInfo(info, s.sessions.count(), s.sessions.readWriteCount());
    return CKR_OK;
  });
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
  try {
    std::unique_lock<std::mutex> hold(g_lock);
    if (!g_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
    State* mine = g_state.get();
    // Without a watcher thread nobody else has handled a signal that came since the last call, so
    // it is taken here first; a CKF_DONT_BLOCK caller then sees it too.
    if (mine->slot.watchedByCalls()) mine->slot.TakeSignals();
    if (!mine->slot.TakeEvent()) {
      if ((flags & CKF_DONT_BLOCK) != 0) return CKR_NO_EVENT;
      ++g_waiters;
      bool event = false;
      // `mine` lives until the last waiter has left (C_Finalize waits).
      while (g_state.get() == mine && !(event = mine->slot.TakeEvent())) {
        // SlotEvents::Wait allows one thread at a time, so one waiter watches and the others sleep
        // on g_slotEvent.
        if (mine->slot.watchedByCalls() && !g_watching) {
          // Set before Watch, which releases the lock while it waits, and cleared once the lock is
          // held again.
          g_watching = true;
          const bool watching = mine->slot.Watch(hold);
          g_watching = false;
          // Another waiter watches next, if this one leaves.
          g_slotEvent.notify_all();
          if (!watching) break;
        } else {
          g_slotEvent.wait(hold);
        }
      }
      // The last waiter to leave wakes whoever waits on g_drained for `mine` to be unused.
      if (--g_waiters == 0) g_drained.notify_all();
      // The loop ended without an event: the state was taken away or replaced, or StopWatching
      // ended the watch.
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
    const auto& mechanisms = Mechanisms();
    const CK_ULONG size = mechanisms.size();
    if (list == nullptr) {
      *count = size;
      return CKR_OK;
    }
    if (*count < size) {
      *count = size;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < size; ++i) list[i] = mechanisms[i].type;
    *count = size;
    return CKR_OK;
  });
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return Run([&](State&) {
    NeedSlot(slot);
    Need(info != nullptr);
    *info = FindMechanism(type).info;
    return CKR_OK;
  });
}

}  // namespace p11
