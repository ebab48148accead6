// The slot's events on Windows: two manual-reset events, the removal event
// that the library sets (SetEvent) when the token goes and the stop event,
// and an auto-reset event for Raise.
#include <windows.h>

#include <utility>

#include "p11.h"
#include "slot_events.h"

namespace p11 {

struct SlotEvents::Handles {
  HANDLE remove = nullptr;
  HANDLE stop = nullptr;
  HANDLE raise = nullptr;
};

SlotEvents::SlotEvents() : handles_(std::make_unique<Handles>()) {
  Handles& h = *handles_;
  // Manual reset: RemovalSignalled looks without taking, Wait takes.
  h.remove = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  h.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  h.raise = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (h.remove == nullptr || h.stop == nullptr || h.raise == nullptr) {
    for (HANDLE e : {h.remove, h.stop, h.raise}) {
      if (e != nullptr) CloseHandle(e);
    }
    Fail(CKR_HOST_MEMORY);
  }
}

SlotEvents::~SlotEvents() {
  CloseHandle(handles_->remove);
  CloseHandle(handles_->stop);
  CloseHandle(handles_->raise);
}

// A HANDLE of a 32-bit process fits the library's uint32_t argument.
std::uint32_t SlotEvents::removeEvent() const {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handles_->remove));
}

void SlotEvents::ClearRemoval() { ResetEvent(handles_->remove); }

bool SlotEvents::RemovalSignalled() const { return WaitForSingleObject(handles_->remove, 0) == WAIT_OBJECT_0; }

namespace {

// `raise` null leaves a Raise out.
SlotEvents::Wake Look(HANDLE stop, HANDLE remove, HANDLE raise, DWORD timeout) {
  // The stop event first: when several are set, stopping wins.
  const HANDLE events[3] = {stop, remove, raise};
  switch (WaitForMultipleObjects(raise != nullptr ? 3 : 2, events, FALSE, timeout)) {
    case WAIT_OBJECT_0 + 1:
      ResetEvent(remove);
      return SlotEvents::Wake::kRemoved;
    case WAIT_OBJECT_0 + 2:  // auto-reset: taken by the wait
      return SlotEvents::Wake::kRaised;
    case WAIT_TIMEOUT:
      return SlotEvents::Wake::kNothing;
    default:
      // The stop event, or a wait that failed: the watcher ends either way.
      return SlotEvents::Wake::kStop;
  }
}

}  // namespace

SlotEvents::Wake SlotEvents::Wait() { return Look(handles_->stop, handles_->remove, handles_->raise, INFINITE); }

SlotEvents::Wake SlotEvents::Take() { return Look(handles_->stop, handles_->remove, nullptr, 0); }

void SlotEvents::Stop() { SetEvent(handles_->stop); }

void SlotEvents::Raise() { SetEvent(handles_->raise); }

struct WatcherThread::Handle {
  HANDLE thread = nullptr;
  HMODULE pinned = nullptr;  // the reference the thread releases as it ends
  std::function<void()> body;
};

namespace {

DWORD WINAPI RunWatcher(void* argument) {
  auto* handle = static_cast<WatcherThread::Handle*>(argument);
  handle->body();
  // The reference on the DLL goes with the thread: the code this returns
  // into would otherwise be unloaded under it.
  FreeLibraryAndExitThread(handle->pinned, 0);
}

}  // namespace

WatcherThread::WatcherThread() = default;

WatcherThread::~WatcherThread() { Join(); }

void WatcherThread::Start(std::function<void()> body) {
  auto handle = std::make_unique<Handle>();
  handle->body = std::move(body);
  // A reference on the DLL that holds this code.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunWatcher),
                          &handle->pinned)) {
    Fail(CKR_HOST_MEMORY);
  }
  handle->thread = CreateThread(nullptr, 0, RunWatcher, handle.get(), 0, nullptr);
  if (handle->thread == nullptr) {
    FreeLibrary(handle->pinned);
    Fail(CKR_HOST_MEMORY);
  }
  handle_ = std::move(handle);
}

void WatcherThread::Join() {
  if (!handle_ || handle_->thread == nullptr) return;
  WaitForSingleObject(handle_->thread, INFINITE);
  CloseHandle(handle_->thread);
  handle_->thread = nullptr;
}

}  // namespace p11
