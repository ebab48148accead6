#include "global_state.h"

#include <new>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace p11 {

namespace {

// Static storage for an object that is made once and never destroyed (the
// storage itself has nothing to destroy); it goes with the module's image.
template <class T>
class Lasting {
 public:
  T& Make() { return *new (storage_) T(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

Lasting<std::mutex> g_lockStorage;
Lasting<std::condition_variable> g_slotEventStorage;
Lasting<std::condition_variable> g_drainedStorage;
Lasting<std::unique_ptr<State>> g_stateStorage;

}  // namespace

std::mutex& g_lock = g_lockStorage.Make();
std::condition_variable& g_slotEvent = g_slotEventStorage.Make();
std::condition_variable& g_drained = g_drainedStorage.Make();
std::unique_ptr<State>& g_state = g_stateStorage.Make();
int g_waiters = 0;
bool g_watching = false;
#ifndef _WIN32
// The states forked children's parents left behind, newest first, kept
// reachable so that leak checkers do not take them for leaks. Of
// external linkage, so that the stores to it stay: it is never read.
extern State* g_leftBehind;
State* g_leftBehind = nullptr;
#endif

CK_RV EndState() {
  std::unique_ptr<State> ending;
  {
    std::unique_lock<std::mutex> hold(g_lock);
    if (!g_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    ending = std::move(g_state);
    // Working keys end with the application's use of the token, those it
    // made as token objects too.
    ending->slot.CloseSessionObjects(0);
    ending->slot.CloseSessionObjects(kApplicationOwner);
    // Waiters in C_WaitForSlotEvent see the state gone and leave, the one
    // that watches the slot's events once they stop.
    ending->slot.StopWatching();
    g_slotEvent.notify_all();
    g_drained.wait(hold, [] { return g_waiters == 0; });
  }
  // Outside the lock: the slot's watcher may be waiting for it.
  ending.reset();
  return CKR_OK;
}

namespace {

#ifndef _WIN32
// The lock is held across a fork, so that no call of the module, nor one of
// its calls into the library, is half done in the child.
void BeforeFork() { g_lock.lock(); }
void AfterForkInParent() { g_lock.unlock(); }

// The child's module starts uninitialised. The parent's state stays behind,
// out of use and never ended: its library module shares the parent's
// connection and channel on the token, which closing it would close (and
// the parent's login with it), and its watcher thread is not in the child.
// The lock, held since BeforeFork, and the condition variables, whose
// waiters are threads of the parent, are made anew.
void AfterForkInChild() {
  if (State* parents = g_state.release()) {
    parents->leftBefore = g_leftBehind;
    g_leftBehind = parents;
  }
  new (&g_lock) std::mutex;
  new (&g_slotEvent) std::condition_variable;
  new (&g_drained) std::condition_variable;
  g_waiters = 0;
  g_watching = false;
}
#endif

// From the module's loading to its unloading or the process's exit.
struct ProcessLife {
  ProcessLife() {
#ifndef _WIN32
    // Handlers of a library loaded with dlopen go when it is unloaded.
    (void)pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
#endif
  }
  // An application that did not call C_Finalize: the state of this process
  // ends here, and calls from exit handlers that run later find none.
  ~ProcessLife() {
#ifdef _WIN32
    // At the process's exit Windows has ended every other thread before the
    // module's static objects end, and one may have held the lock or waited
    // in C_WaitForSlotEvent: the state ends without either.
    g_state.reset();
#else
    try {
      EndState();
    } catch (...) {
      // Ending the working keys may fail for want of memory; the token ends
      // them with the channel.
    }
#endif
  }
};

const ProcessLife g_processLife;

}  // namespace

CK_RV Caught() {
  try {
    throw;
  } catch (const Error& e) {
    return e.rv;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

void Need(bool condition) {
  if (!condition) Fail(CKR_ARGUMENTS_BAD);
}

void NeedSlot(CK_SLOT_ID slot) {
  if (slot != kSlotId) Fail(CKR_SLOT_ID_INVALID);
}

bool Room(std::uint8_t* out, CK_ULONG* length, std::size_t size, CK_RV* rv) {
  Need(length != nullptr);
  const CK_ULONG wanted = static_cast<CK_ULONG>(size);
  *rv = CKR_OK;
  if (out == nullptr) {
    *length = wanted;
    return false;
  }
  if (*length < wanted) {
    *length = wanted;
    *rv = CKR_BUFFER_TOO_SMALL;
    return false;
  }
  return true;
}

}  // namespace p11
