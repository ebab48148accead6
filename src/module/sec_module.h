// SecModule: one open connection to the token.
//
// It owns the device link (device file, CommandBuffer, bulk slots), the
// machine-wide objects it opened (removal event, counter mutex, shared
// segment) and its RemovalWatcher thread, and releases them in its
// destructor. The operations of each subsystem are free functions in their
// own folders that act on a SecModule through the primitives below.
//
// Threads: one application thread runs an operation at a time; the watcher
// thread calls only OnRemoval(); SM_StopCurrentTask may run concurrently and
// touches only the link's atomic stop flag. removeEvent_ is atomic because
// the watcher reads it while the application may replace it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/status.h"
#include "device/device_link.h"
#include "device/frame.h"
#include "platform/kernel_objects.h"

namespace sm {

// Names of the machine-wide objects every module shares.
inline constexpr std::string_view kRemovalEventName = "Global\\TARNOUSB-123456789";
inline constexpr std::string_view kCounterMutexName = "0123456789-TARNOUSB";
inline constexpr std::string_view kSharedSegmentName = "TARNO012";
inline constexpr std::size_t kSharedSegmentSize = 260;
inline constexpr std::uint32_t kDeviceIndex = 0;

class SecModule {
 public:
  // Builds a module and runs the open request. On failure `out` stays empty
  // and the partly built module has been destroyed.
  static StatusCode Open(std::uint16_t openWord1, std::uint16_t openWord2, std::unique_ptr<SecModule>& out);
  // Builds a module that adopts an already open channel; no open request.
  static StatusCode Import(std::uint16_t channelNumber, std::unique_ptr<SecModule>& out);

  virtual ~SecModule();
  SecModule(const SecModule&) = delete;
  SecModule& operator=(const SecModule&) = delete;

  // A module is open while it has its device file and a channel number.
  bool IsOpen() const { return link_.IsOpen(); }
  bool imported() const { return imported_; }
  std::uint16_t channelNumber() const { return link_.channelNumber(); }

  // --- Primitives for the command operations -------------------------------
  device::CommandBuffer& buffer() { return link_.buffer(); }
  // Clears the first `zeroBytes` of the CommandBuffer and writes the command
  // code and the channel number; the returned writer stands at offset 4.
  device::FrameWriter BeginCommand(std::uint16_t code, std::size_t zeroBytes = 14);
  // One exchange with status and length checks (see DeviceLink::Transact).
  StatusCode Transact(std::size_t toSend, std::size_t toReceive, device::Expect expect = {}) {
    return link_.Transact(toSend, toReceive, expect);
  }
  // The response data from offset 4 of the CommandBuffer.
  std::span<const std::uint8_t> ResponseData() const {
    return std::span(link_.buffer().data() + 4, device::kCommandBufferSize - 4);
  }
  std::uint16_t ResponseLength() const { return link_.ResponseLength(); }
  StatusCode RunBulk(std::size_t headerLength, const std::uint8_t* source, std::size_t wholeLength,
                     std::uint8_t* destination) {
    return link_.RunBulk(headerLength, source, wholeLength, destination);
  }
  // Wipes the first `n` bytes of the CommandBuffer (after secrets passed).
  void WipeBuffer(std::size_t n = device::kCommandBufferSize);

  // --- Lifecycle calls ------------------------------------------------------
  StatusCode CloseRequest() { return link_.CloseRequest(); }
  void SetRemoveEvent(std::uint32_t removeEvent) { removeEvent_.store(removeEvent, std::memory_order_release); }
  StatusCode UnsetRemoveEvent(std::uint32_t removeEvent);
  void SetProgress(SM_ProgressCallback callback, std::uint32_t userData) { link_.SetProgress(callback, userData); }
  StatusCode RequestStop();

  device::DeviceLink& link() { return link_; }

 private:
  explicit SecModule(bool imported, std::uint16_t channelNumber);
  // Steps 2 to 10 of building, shared by both opening functions.
  StatusCode Build();
  StatusCode CountIn();
  void CountOut();
  void WatchForRemoval();
  void OnRemoval();

  const bool imported_;
  device::DeviceLink link_;
  platform::NamedEvent removalEvent_;
  platform::NamedMutex counterMutex_;
  platform::SharedSegment segment_;
  platform::LocalEvent stopEvent_{false, false};  // auto-reset: ends the watcher
  std::thread watcher_;
  bool countedIn_ = false;
  std::atomic<std::uint32_t> removeEvent_{0};  // eventfd of the application, 0: none
};

}  // namespace sm
