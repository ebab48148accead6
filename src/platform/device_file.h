// The device file: the library's connection to the token's driver.
//
// One interface, one implementation per platform (the POSIX device-service
// socket here, DeviceIoControl on Windows), and the scripted test service on
// the far side of the POSIX one. A request goes out with Submit and is then
// pending until a Wait on it (or on a pair that includes it) sees its reply.
// Up to kMaxPending requests may be pending at once; replies may come in any
// order, and whichever thread waits files every reply it reads, so no reader
// thread and no hand-off sit between the device and the caller.
//
// Threads: Submit and the waits are called by one thread at a time (the one
// running the module's operation). Shutdown may be called from any thread at
// any moment; the descriptor itself is closed only by the destructor, so an
// operation that is still running never reaches a descriptor number that the
// system has meanwhile handed to something else.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "devsvc/wire_format.h"

namespace sm::platform {

// I/O control codes of the driver.
using devsvc::kIoctlExchange;
using devsvc::kIoctlRegister;
using devsvc::kIoctlResetChannel;
using devsvc::kIoctlResetPipe;
using devsvc::kIoctlUnregister;

// Completion record of one request. The caller owns it and keeps it, and its
// output buffer, alive until the request is no longer pending.
struct IoRequest {
  enum class State : std::uint8_t { kIdle, kPending, kDone, kFailed };
  State state = State::kIdle;
  std::uint32_t tag = 0;
  std::uint32_t error = 0;          // errno reported by the device, or a local one
  std::uint32_t bytesReturned = 0;  // output bytes the reply carried
  std::span<std::uint8_t> output;   // where the reply's output goes

  bool pending() const { return state == State::kPending; }
  bool succeeded() const { return state == State::kDone; }
};

class DeviceFile {
 public:
  static constexpr int kMaxPending = 4;
  static constexpr std::uint32_t kMaxLength = devsvc::kMaxLength;

  virtual ~DeviceFile() = default;

  // Sends one request. Returns true when it is pending; false when it could
  // not be sent (request->state is then kFailed). Does not block on replies.
  virtual bool Submit(IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output) = 0;

  // Blocks until `request` is no longer pending.
  virtual void Wait(IoRequest& request) = 0;

  // Blocks until `a` or `b` is no longer pending (a record that is not
  // pending counts as completed) and returns 0 or 1, 0 when both are.
  virtual int WaitFirst(IoRequest& a, IoRequest& b) = 0;

  // Makes every pending and every later request fail at once. Thread-safe.
  virtual void Shutdown() = 0;
};

// Connects to the device service for `deviceIndex` in the device directory.
// Returns nullptr and sets `error` (an errno value) when that fails, and
// also, before anything is sent, when the directory or the service is not
// to be trusted (devsvc/device_trust.h): EACCES for a directory that others
// can write, or its group without the sticky bit; EPERM for a service that
// runs as neither the directory's owner nor root.
std::unique_ptr<DeviceFile> OpenDeviceFile(std::uint32_t deviceIndex, int& error);

}  // namespace sm::platform
