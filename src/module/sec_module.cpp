#include "module/sec_module.h"

#include <cstring>
#include <new>

#include "base/debug_log.h"

namespace sm {

SecModule::SecModule(bool imported, std::uint16_t channelNumber) : imported_(imported) {
  link_.setChannelNumber(channelNumber);
}

StatusCode SecModule::Open(std::uint16_t openWord1, std::uint16_t openWord2, std::unique_ptr<SecModule>& out,
                            device::FailureReason* failure) {
  std::unique_ptr<SecModule> module(new (std::nothrow) SecModule(false, 0));
  if (!module) return NoModule(failure);
  StatusCode status = module->Build();
  if (status == kOk) {
    status = module->link_.OpenRequest(openWord1, openWord2);
    if (status != kOk) module->link_.Detach();
  }
  if (status != kOk) {
    if (failure != nullptr) *failure = module->lastFailure();
    return status;
  }
  out = std::move(module);
  return kOk;
}

StatusCode SecModule::Import(std::uint16_t channelNumber, std::unique_ptr<SecModule>& out,
                              device::FailureReason* failure) {
  std::unique_ptr<SecModule> module(new (std::nothrow) SecModule(true, channelNumber));
  if (!module) return NoModule(failure);
  if (StatusCode status = module->Build(); status != kOk) {
    if (failure != nullptr) *failure = module->lastFailure();
    return status;
  }
  out = std::move(module);
  return kOk;
}

StatusCode SecModule::NoModule(device::FailureReason* failure) {
  if (failure != nullptr) *failure = {device::FailureReason::Step::kSystemObject, platform::OsError::kNoMemory};
  return kOpenFailed;
}

StatusCode SecModule::Build() {
  using platform::OsError;
  if (OsError err = removalEvent_.Open(kRemovalEventName); err != OsError::kNone) return SharedObjectFailed(err);
  if (OsError err = counterMutex_.Open(kCounterMutexName); err != OsError::kNone) return SharedObjectFailed(err);
  if (OsError err = counter_.Open(); err != OsError::kNone) return SharedObjectFailed(err);
  if (OsError err = stopEvent_.Create(false, false); err != OsError::kNone) return SystemObjectFailed(err);
  if (OsError err = removalHandled_.Create(true, false); err != OsError::kNone) return SystemObjectFailed(err);
  if (!link_.OpenDevice(kDeviceIndex)) return kOpenFailed;
  if (!link_.AllocateBulkBuffers()) return SystemObjectFailed(OsError::kNoMemory);
  if (StatusCode status = CountIn(); status != kOk) return status;
  if (OsError err = watcher_.Start(&SecModule::WatchForRemoval, this); err != OsError::kNone) {
    return SystemObjectFailed(err);
  }
  return kOk;
}

StatusCode SecModule::SystemObjectFailed(platform::OsError reason, StatusCode status) {
  link_.NoteFailure(device::FailureReason::Step::kSystemObject, reason);
  return status;
}

StatusCode SecModule::SharedObjectFailed(platform::OsError reason) {
  using platform::OsError;
  // Where the named objects cannot exist at all (no device directory on
  // POSIX) there is no device service, hence no token; where this user may
  // not use them, there is none for this user.
  const bool refused = reason == OsError::kNotFound || reason == OsError::kAccessDenied;
  return SystemObjectFailed(reason, refused ? kOpenFailed : kSystemObject);
}

StatusCode SecModule::CountIn() {
  if (platform::OsError err = counterMutex_.Lock(); err != platform::OsError::kNone) {
    return SystemObjectFailed(err, kOpenFailed);
  }
  if (platform::OsError err = counter_.CountIn(); err != platform::OsError::kNone) {
    counterMutex_.Unlock();
    return SystemObjectFailed(err);
  }
  // One registration serves every module of every process: the module that
  // counts in while no other one is counted in makes it. The flag is raised
  // before the request goes out and lowered only once the registration is
  // withdrawn, so a raised flag with nobody counted in means a process died
  // before it could withdraw its registration: that one goes first, and the
  // device keeps exactly one.
  if (counter_.Others() == 0) {
    const auto name = removalEvent_.RegistrationBytes();
    if (counter_.registered()) {
      link_.Unregister(name);
      counter_.setRegistered(false);
    }
    counter_.setRegistered(true);
    if (!link_.Register(name)) {
      counter_.setRegistered(false);
      counter_.CountOut();
      counterMutex_.Unlock();
      return kOpenFailed;
    }
  }
  countedIn_ = true;
  counterMutex_.Unlock();
  return kOk;
}

void SecModule::CountOut(bool deviceGone) {
  if (!countedIn_ || counterMutex_.Lock() != platform::OsError::kNone) return;
  // The last module counted in withdraws the registration. Modules of dead
  // processes no longer count, so this also holds when one of them never
  // counted out.
  if (counter_.Others() == 0) {
    if (!deviceGone) link_.Unregister(removalEvent_.RegistrationBytes());
    counter_.setRegistered(false);
  }
  counter_.CountOut();
  counterMutex_.Unlock();
  countedIn_ = false;
}

SecModule::~SecModule() {
  if (watcher_.joinable()) {
    stopEvent_.Set();
    watcher_.Join();
  }
  CountOut(false);
  // Members release the rest in reverse order: the stop event, the shared
  // counter, the mutex, the removal event, and last the link with the
  // device file and the (wiped) bulk buffers.
}

void SecModule::WatchForRemoval(void* module) {
  auto* self = static_cast<SecModule*>(module);
  using End = platform::DeviceFile::WatchEnd;
  // One wait for everything that means the device is gone: the named
  // removal event, or the device ending the connection by itself whether a
  // call is running or not. Whichever comes first is the one removal.
  const End end = self->link_.WatchForRemoval(self->removalEvent_, self->stopEvent_);
  if (end == End::kRemovalEvent || end == End::kHungUp) {
    if (debug_log::On()) {
      debug_log::Line line("secmodule");
      line << "removal notice on channel " << self->link_.channelNumber() << ": "
           << (end == End::kRemovalEvent ? "the removal event is signalled" : "the device service hung up");
      line.Write();
    }
    self->OnRemoval();
  } else {
    // No notice follows; a call that met a hang-up must not wait for one.
    self->removalHandled_.Set();
  }
}

void SecModule::OnRemoval() {
  link_.Detach();
  device::DeviceRemovedFlag().store(true, std::memory_order_release);
  // Before the notice, so that a module the application opens once it has
  // heard of the removal registers with the service that serves it then.
  // The mutex is held only around a request to the device, which fails at
  // once while the device is gone.
  if (platform::RemovalEndsRegistration()) CountOut(true);
  // The application owns its event; it is signalled, never closed.
  if (const std::uint32_t event = removeEvent_.load(std::memory_order_acquire); event != 0) {
    platform::SignalApplicationEvent(event);
  }
  removalHandled_.Set();
}

FrameWriter SecModule::BeginCommand(std::uint16_t code, std::size_t zeroBytes) {
  CommandBuffer& buf = link_.buffer();
  std::memset(buf.data(), 0, std::min(zeroBytes, buf.size()));
  FrameWriter writer(buf);
  writer.U16(code).U16(link_.channelNumber());
  return writer;
}

void SecModule::WipeBuffer(std::size_t n) { device::SecureWipe(link_.buffer().data(), std::min(n, kCommandBufferSize)); }

StatusCode SecModule::UnsetRemoveEvent(std::uint32_t removeEvent) {
  std::uint32_t expected = removeEvent;
  return removeEvent_.compare_exchange_strong(expected, 0) ? kOk : kNotOpen;
}

StatusCode SecModule::RequestStop() {
  if (!IsOpen()) return kNotOpen;
  link_.RequestStop();
  return kOk;
}

}  // namespace sm
