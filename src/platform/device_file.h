// The device file: the library's connection to the token's driver.
//
// One interface, one implementation per platform: on POSIX a stream socket
// to a device service (platform/linux/), on Windows the driver's device
// file with overlapped DeviceIoControl requests (platform/win32/). A
// request goes out with Submit and is then pending until a Wait on it (or
// on a pair that includes it) sees its completion. Up to kMaxPending
// requests may be pending at once; they may complete in any order, and
// whichever thread waits takes every completion it sees, so no reader
// thread and no hand-off sit between the device and the caller.
//
// Threads: Submit and the waits are called by one thread at a time (the one
// running the module's operation). Shutdown may be called from any thread at
// any moment; the OS handle itself is closed only by the destructor, so an
// operation that is still running never reaches a handle number that the
// system has meanwhile given to something else. WatchForRemoval runs on the
// module's removal watcher beside all of them: it never reads or writes the
// device, so the replies stay with the thread that waits for them.
//
// A device that can go away by itself: on POSIX the device file is a
// connection to a process, and a connection that ends without the removal
// sequence (the service crashed, was killed or stopped) means the device is
// gone. WatchForRemoval sees that end while the module is idle; a reader
// that meets it during a request fails the request and reports HungUp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "devsvc/wire_format.h"
#include "platform/kernel_objects.h"

namespace sm::platform {

// I/O control codes of the driver.
using devsvc::kIoctlExchange;
using devsvc::kIoctlRegister;
using devsvc::kIoctlResetChannel;
using devsvc::kIoctlResetPipe;
using devsvc::kIoctlUnregister;

// The completion records of a device file. A platform whose requests need
// an OS record and event of their own (Windows) keeps one per record here;
// a request names the one it travels on. The single exchange and the other
// driver requests of the module share kExchange, one at a time; each bulk
// slot has its own.
enum class IoRecord : std::uint8_t { kExchange = 0, kSlot0 = 1, kSlot1 = 2 };
inline constexpr int kIoRecords = 3;

// Completion record of one request. The caller owns it and keeps it, and its
// output buffer, alive until the request is no longer pending.
struct IoRequest {
  enum class State : std::uint8_t { kIdle, kPending, kDone, kFailed };
  State state = State::kIdle;
  IoRecord record = IoRecord::kExchange;
  std::uint32_t tag = 0;
  std::uint32_t error = 0;          // the backend's own code, for diagnostics only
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

  // Sends one request on `request.record`. Returns true when the device took
  // it: it is then pending, or already done when the device completed it at
  // once (only some platforms do). Returns false when it could not be sent
  // or failed at once (request.state is then kFailed). Does not block.
  virtual bool Submit(IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output) = 0;

  // As Submit, for a request whose input is `head` followed by `body` (a
  // chunk header and the caller's chunk). A backend that can send the two
  // pieces where they are does so, and the body is not copied (POSIX: one
  // sendmsg of both); one that needs the input in one piece copies both
  // into `staging` (at least head.size() + body.size() bytes, which the
  // caller keeps alive and wipes like `output`) and sends that. `head` may
  // be the start of `staging`.
  virtual bool SubmitGather(IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> body, std::span<std::uint8_t> staging,
                            std::span<std::uint8_t> output) = 0;

  // Blocks until `request` is no longer pending.
  virtual void Wait(IoRequest& request) = 0;

  // Blocks until `a` or `b` is no longer pending (a record that is not
  // pending counts as completed) and returns 0 or 1, 0 when both are;
  // -1 only when the system refuses the wait itself.
  virtual int WaitFirst(IoRequest& a, IoRequest& b) = 0;

  // Makes every pending and every later request fail at once. Thread-safe.
  virtual void Shutdown() = 0;

  // What ended WatchForRemoval.
  enum class WatchEnd : std::uint8_t {
    kRemovalEvent,  // the named removal event is signalled
    kHungUp,        // the device ended the connection (not a Shutdown)
    kStopped,       // `stop` was signalled
    kFailed,        // the system refused the wait
  };
  // The removal watcher's wait: blocks without limit until `removal` or
  // `stop` is signalled or the device goes away from under this file. When
  // several are due, the removal event comes first, then the hang-up. An
  // auto-reset `stop` is consumed. A connection that this library shut down
  // itself (Shutdown, or a reply that broke the wire rules) is not a
  // hang-up; the wait then goes on for the two events. A device that cannot
  // go away by itself (the driver signals every removal) waits for the two
  // events alone, which is what this does unless overridden.
  virtual WatchEnd WatchForRemoval(const NamedEvent& removal, LocalEvent& stop) {
    switch (WaitForFirst(removal, stop)) {
      case 0:
        return WatchEnd::kRemovalEvent;
      case 1:
        return WatchEnd::kStopped;
      default:
        return WatchEnd::kFailed;
    }
  }

  // True once a request failed because the device ended the connection by
  // itself. Thread-safe.
  virtual bool HungUp() const { return false; }
};

// Opens the device file for `deviceIndex`. Returns nullptr and sets `error`
// when that fails. The POSIX backend also refuses, before anything is sent,
// a device directory or a service that is not to be trusted
// (devsvc/device_trust.h): kAccessDenied for a directory that others can
// write, or its group without the sticky bit, and for a service that runs
// as neither the directory's owner nor root.
std::unique_ptr<DeviceFile> OpenDeviceFile(std::uint32_t deviceIndex, OsError& error);

// The reason behind a failed request's backend code (IoRequest::error: an
// errno value on POSIX, whether the kernel's or the device service's, a
// system error code on Windows). kNone for 0.
OsError TranslateRequestError(std::uint32_t error);

// The system's name of such a code, for the debug log: "ECONNRESET",
// "ERROR_ACCESS_DENIED"; "errno" or "system error" for one it does not name.
std::string_view SystemErrorName(std::uint32_t error);

}  // namespace sm::platform
