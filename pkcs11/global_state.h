// The module's global state and the conventions every C_ function shares:
// the lock, the state C_Initialize makes and C_Finalize ends, the catch-all
// that turns what an implementation throws into its return value, and the
// argument checks.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "p11.h"
#include "session.h"
#include "slot.h"

namespace p11 {

// What C_Initialize makes and C_Finalize ends. The sessions come first so
// that they outlive the slot, whose watcher may close them until it stops.
struct State {
  State(std::mutex& lock, std::condition_variable& event, bool ownWatcher)
      : slot(
            lock,
            [this, &event](bool present) {
              if (!present) sessions.CloseAll();
              event.notify_all();
            },
            ownWatcher) {}
  SessionTable sessions;
  Slot slot;
  // In a forked child, where this state is a parent's left behind: the one
  // left behind before it, so that every such state stays reachable.
  State* leftBefore = nullptr;
};

// These live as long as the process: never destroyed, so that a call that
// comes after the module's static objects have ended (from an exit handler
// the runtime runs later, an application's or a provider's) finds the lock
// and no state. At the process's exit, or when the module is unloaded
// without C_Finalize, the state of this process ends as C_Finalize ends it.
// A forked child starts with none: the parent's state, its sessions and its
// channel on the token are the parent's, left as they are and never closed
// from the child, whose C_Initialize makes a state of its own.
extern std::mutex& g_lock;
extern std::condition_variable& g_slotEvent;  // a slot event, or C_Finalize
extern std::condition_variable& g_drained;    // the last waiter left C_WaitForSlotEvent
extern std::unique_ptr<State>& g_state;
// The threads in C_WaitForSlotEvent, which C_Finalize waits out.
extern int g_waiters;
// A waiter in C_WaitForSlotEvent watches the slot's events itself (a slot
// without a watcher thread); the others wait on g_slotEvent.
extern bool g_watching;

// Ends the state as C_Finalize does; CKR_CRYPTOKI_NOT_INITIALIZED when
// there is none.
CK_RV EndState();

// The return value of the exception being handled: the CK_RV of an Error,
// CKR_HOST_MEMORY, else CKR_GENERAL_ERROR. Only inside a catch block.
CK_RV Caught();

// Runs `body` on the state under the lock; CKR_CRYPTOKI_NOT_INITIALIZED
// when there is none.
template <class Body>
CK_RV Run(Body body) {
  try {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Without a watcher thread each call first takes what the slot's events
    // say (a removal, the device back).
    if (g_state->slot.watchedByCalls()) g_state->slot.TakeSignals();
    return body(*g_state);
  } catch (...) {
    return Caught();
  }
}

// CKR_ARGUMENTS_BAD unless `condition` holds.
void Need(bool condition);
// CKR_SLOT_ID_INVALID for any slot but the module's one.
void NeedSlot(CK_SLOT_ID slot);

// The two-call convention for a result of `size` bytes: CKR_OK with the
// size when `out` is null, CKR_BUFFER_TOO_SMALL with it when the room is
// short; true when the result is to be written.
bool Room(std::uint8_t* out, CK_ULONG* length, std::size_t size, CK_RV* rv);

}  // namespace p11
