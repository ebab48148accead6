// SecModule: one open connection to the token.
//
// It owns the device link (device file, CommandBuffer, bulk slots), the
// machine-wide objects it opened (removal event, counter mutex, shared
// segment) and its RemovalWatcher thread, and releases them in its
// destructor. The operations of each subsystem are free functions in their
// own folders that act on a SecModule through the primitives below: a
// SecModule is the only way the layers above reach the device, and this
// header names the part of the command vocabulary they use.
//
// Threads: one application thread runs an operation at a time; the watcher
// thread waits on the link (DeviceLink::WatchForRemoval, which never reads
// the device) and then calls only OnRemoval(); SM_StopCurrentTask may run
// concurrently and touches only the link's atomic stop flag. removeEvent_
// is atomic because the watcher reads it while the application may replace
// it. countedIn_ and the counter objects belong to the building thread until
// the watcher starts, to the watcher until it is joined, and to the
// destructor after that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/byte_order.h"
#include "base/status.h"
#include "device/device_link.h"
#include "device/frame_writer.h"
#include "platform/kernel_objects.h"

namespace sm {

// Names of the machine-wide objects every module shares.
using devsvc::kRemovalEventName;
inline constexpr std::string_view kCounterMutexName = "0123456789-TARNOUSB";
inline constexpr std::uint32_t kDeviceIndex = 0;

// The command vocabulary of the operations built on a SecModule.
using device::ChunkHeader;
using device::CommandBuffer;
using device::Expect;
using device::FrameWriter;
using device::kChunkSize;
using device::kChunkWords;
using device::kCommandBufferSize;
using device::kStatusResponseSize;
// The wipe of the module's own buffers, for secrets an operation keeps in
// memory of its own (a work area): memset speed, never dropped as dead.
using device::SecureWipe;

class SecModule {
 public:
  // Builds a module and runs the open request. On failure `out` stays empty
  // and the partly built module has been destroyed; `failure`, when given,
  // receives why its last failed step failed (kNone when the token refused
  // the open request with a status word).
  static StatusCode Open(std::uint16_t openWord1, std::uint16_t openWord2, std::unique_ptr<SecModule>& out,
                         device::FailureReason* failure = nullptr);
  // Builds a module that adopts an already open channel; no open request.
  // `failure` as for Open.
  static StatusCode Import(std::uint16_t channelNumber, std::unique_ptr<SecModule>& out,
                           device::FailureReason* failure = nullptr);

  ~SecModule();
  SecModule(const SecModule&) = delete;
  SecModule& operator=(const SecModule&) = delete;

  // A module is open while it has its device file and a channel number.
  bool IsOpen() const { return link_.IsOpen(); }
  bool imported() const { return imported_; }
  std::uint16_t channelNumber() const { return link_.channelNumber(); }
  // Why the module's last failed step failed (DeviceLink::lastFailure): its
  // machine-wide and local objects, the device file, the registration, an
  // exchange or a bulk chunk. Read by the thread that runs its operations.
  const device::FailureReason& lastFailure() const { return link_.lastFailure(); }

  // --- Primitives for the command operations -------------------------------
  CommandBuffer& buffer() { return link_.buffer(); }
  // Clears the first `zeroBytes` of the CommandBuffer and writes the command
  // code and the channel number; the returned writer stands at offset 4.
  FrameWriter BeginCommand(std::uint16_t code, std::size_t zeroBytes = 14);
  // One exchange with status and length checks (see DeviceLink::Transact).
  StatusCode Transact(std::size_t toSend, std::size_t toReceive, Expect expect = {}) {
    return Settle(link_.Transact(toSend, toReceive, expect));
  }
  // The response data: the CommandBuffer after the status and length words
  // (kStatusResponseSize).
  std::span<const std::uint8_t> ResponseData() const {
    return std::span(link_.buffer().data() + kStatusResponseSize, kCommandBufferSize - kStatusResponseSize);
  }
  // The little-endian word at `offset` of the response data.
  std::uint16_t ResponseU16(std::size_t offset) const { return LoadU16(ResponseData().data() + offset); }
  std::uint32_t ResponseU32(std::size_t offset) const { return LoadU32(ResponseData().data() + offset); }
  std::uint16_t ResponseLength() const { return link_.ResponseLength(); }
  // Whole chunks, two in flight (see DeviceLink::RunBulk); the
  // commands use it through TransferInChunks (module/chunking.h).
  StatusCode RunBulk(const ChunkHeader& header, const std::uint8_t* source, std::size_t wholeLength,
                     std::uint8_t* destination) {
    return Settle(link_.RunBulk(header, source, wholeLength, destination));
  }
  // Wipes the first `n` bytes of the CommandBuffer (after secrets passed).
  void WipeBuffer(std::size_t n = kCommandBufferSize);

  // --- Lifecycle calls ------------------------------------------------------
  StatusCode CloseRequest() { return link_.CloseRequest(); }
  void SetRemoveEvent(std::uint32_t removeEvent) { removeEvent_.store(removeEvent, std::memory_order_release); }
  StatusCode UnsetRemoveEvent(std::uint32_t removeEvent);
  void SetProgress(SM_ProgressCallback callback, std::uint32_t userData) { link_.SetProgress(callback, userData); }
  StatusCode RequestStop();

 private:
  explicit SecModule(bool imported, std::uint16_t channelNumber);
  // Opens the machine-wide objects and the device file, allocates the bulk
  // buffers, counts the module in and starts its removal watcher; shared by
  // both opening functions.
  StatusCode Build();
  // Notes that a machine-wide or local object failed with `reason` and
  // returns `status`.
  StatusCode SystemObjectFailed(platform::OsError reason, StatusCode status = kSystemObject);
  // The same for one of the machine-wide objects the module shares with
  // every other: where it cannot exist (kNotFound: no device directory) or
  // this process may not use it (kAccessDenied: a device directory shared by
  // a group this user is not in) the device is not this process's to open,
  // a failed open (kOpenFailed) as a refused device file is; anything else
  // is kSystemObject.
  StatusCode SharedObjectFailed(platform::OsError reason);
  // The failure of a module that could not even be allocated.
  static StatusCode NoModule(device::FailureReason* failure);
  StatusCode CountIn();
  // With `deviceGone`, after a removal: the registration ended with the
  // device, so none is withdrawn (and nothing is sent).
  void CountOut(bool deviceGone);
  static void WatchForRemoval(void* module);
  void OnRemoval();
  // A call that failed because the device ended the connection, or because
  // the watcher detached the device meanwhile, returns once the watcher has
  // acted on the removal (the remove event is signalled, the module is not
  // open), so that the application sees one removal and not first a failure
  // without a cause. Only the watcher's OnRemoval detaches an open module,
  // and it always ends by setting removalHandled_.
  StatusCode Settle(StatusCode status) {
    if (status != kOk && (link_.HungUp() || !link_.HasDevice())) removalHandled_.Wait();
    return status;
  }

  const bool imported_;
  device::DeviceLink link_;
  platform::NamedEvent removalEvent_;
  platform::NamedMutex counterMutex_;
  platform::SharedCounter counter_;
  platform::LocalEvent stopEvent_;  // auto-reset: ends the watcher
  platform::LocalEvent removalHandled_;  // manual-reset: the watcher is done with a removal
  platform::Thread watcher_;
  bool countedIn_ = false;
  std::atomic<std::uint32_t> removeEvent_{0};  // the application's event, 0: none
};

}  // namespace sm
