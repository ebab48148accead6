#include "module/sec_module.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace sm {
namespace {

std::atomic_ref<std::int32_t> InstanceCounter(const platform::SharedSegment& segment) {
  // The counter is the segment's first 32-bit word; the mapping is page
  // aligned, so the word is suitably aligned for atomic access.
  return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(segment.data()));
}

}  // namespace

SecModule::SecModule(bool imported, std::uint16_t channelNumber) : imported_(imported) {
  link_.setChannelNumber(channelNumber);
}

StatusCode SecModule::Open(std::uint16_t openWord1, std::uint16_t openWord2, std::unique_ptr<SecModule>& out) {
  std::unique_ptr<SecModule> module(new (std::nothrow) SecModule(false, 0));
  if (!module) return kOpenFailed;
  if (StatusCode status = module->Build(); status != kOk) return status;
  if (StatusCode status = module->link_.OpenRequest(openWord1, openWord2); status != kOk) {
    module->link_.Detach();
    return status;
  }
  out = std::move(module);
  return kOk;
}

StatusCode SecModule::Import(std::uint16_t channelNumber, std::unique_ptr<SecModule>& out) {
  std::unique_ptr<SecModule> module(new (std::nothrow) SecModule(true, channelNumber));
  if (!module) return kOpenFailed;
  if (StatusCode status = module->Build(); status != kOk) return status;
  out = std::move(module);
  return kOk;
}

StatusCode SecModule::Build() {
  const std::filesystem::path dir = platform::DeviceDirectory();
  // Without a device directory there is no device service, hence no token.
  if (int err = removalEvent_.Open(dir, kRemovalEventName); err != 0) {
    return err == ENOENT ? kOpenFailed : kSystemObject;
  }
  if (counterMutex_.Open(dir, kCounterMutexName) != 0) return kSystemObject;
  if (segment_.Open(dir, kSharedSegmentName, kSharedSegmentSize) != 0) return kSystemObject;
  if (link_.OpenDevice(kDeviceIndex) != 0) return kOpenFailed;
  if (!link_.AllocateBulkBuffers()) return kSystemObject;
  if (StatusCode status = CountIn(); status != kOk) return status;
  try {
    watcher_ = std::thread(&SecModule::WatchForRemoval, this);
  } catch (const std::system_error&) {
    return kSystemObject;
  }
  return kOk;
}

StatusCode SecModule::CountIn() {
  if (counterMutex_.Lock() != 0) return kOpenFailed;
  auto counter = InstanceCounter(segment_);
  // One registration serves every module of every process: the module that
  // counts in while the count is 0 makes it.
  if (counter.load() == 0 && !link_.Register(kRemovalEventName)) {
    counterMutex_.Unlock();
    return kOpenFailed;
  }
  counter.fetch_add(1);
  countedIn_ = true;
  counterMutex_.Unlock();
  return kOk;
}

void SecModule::CountOut() {
  if (!countedIn_ || counterMutex_.Lock() != 0) return;
  auto counter = InstanceCounter(segment_);
  std::int32_t count = counter.load() - 1;
  if (count < 0) count = 0;
  counter.store(count);
  if (count == 0) link_.Unregister(kRemovalEventName);
  counterMutex_.Unlock();
  countedIn_ = false;
}

SecModule::~SecModule() {
  if (watcher_.joinable()) {
    stopEvent_.Set();
    watcher_.join();
  }
  CountOut();
  // Members release the rest in reverse order: the shared segment, the
  // mutex, the removal event, and last the link with the device file and
  // the (wiped) bulk buffers.
}

void SecModule::WatchForRemoval() {
  if (platform::WaitForFirst(removalEvent_.word(), stopEvent_.word()) == 0) OnRemoval();
}

void SecModule::OnRemoval() {
  link_.Detach();
  device::DeviceRemovedFlag().store(true, std::memory_order_release);
  if (const std::uint32_t fd = removeEvent_.load(std::memory_order_acquire); fd != 0) {
    const std::uint64_t one = 1;
    // An eventfd takes an 8-byte count; the application owns the descriptor.
    [[maybe_unused]] ssize_t n = write(static_cast<int>(fd), &one, sizeof one);
  }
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
