/*
 * Carries single commands to the token through one buffer, which holds the request on the way out
 * and the reply afterwards. Transact, OpenRequest and CloseRequest go through Exchange to Send,
 * which submits the frame, waits for it and rejects a reply too short to hold a status. When the
 * exchange fails, these three run Recover before they return kExchangeFailed. Failures of the
 * device or system end up in lastFailure_, while the recovery requests leave it untouched. A
 * caller must have its frame in the buffer before the exchange and read the reply before the next
 * one overwrites it.
 */
#include "device/device_link.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/command_codes.h"
#include "base/command_table.h"
#include "base/debug_log.h"
#include "device/frame_writer.h"

namespace sm::device {
namespace {

constexpr std::size_t kHeaderZeroBytes = 14;

// The default callback: RunBulk refuses a null one with kNotOpen, so a link on which SetProgress
// was never called still needs something to call.
void SM_CALL NoProgress(std::uint32_t) {}

std::string_view StepName(FailureReason::Step step) {
  switch (step) {
    case FailureReason::Step::kNone:
      return "none";
    case FailureReason::Step::kSystemObject:
      return "system object";
    case FailureReason::Step::kOpenDevice:
      return "opening the device";
    case FailureReason::Step::kRegister:
      return "registering the removal event";
    case FailureReason::Step::kExchange:
      return "exchange";
    case FailureReason::Step::kBulkChunk:
      return "bulk chunk";
  }
  return "step";
}

std::string_view ReasonName(platform::OsError reason) {
  switch (reason) {
    case platform::OsError::kNone:
      return "no error";
    case platform::OsError::kNotFound:
      return "not found";
    case platform::OsError::kAccessDenied:
      return "access denied";
    case platform::OsError::kNoMemory:
      return "out of resources";
    case platform::OsError::kInvalid:
      return "invalid";
    case platform::OsError::kBroken:
      return "device gone";
    case platform::OsError::kOther:
      return "other error";
  }
  return "error";
}

}  // namespace

// One flag for the whole process, shared by every link: a removal seen through one stops the
// ordinary commands of the others too. As a function-local static it is initialised at first use,
// even when threads race for it.
std::atomic<bool>& DeviceRemovedFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void SecureWipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
#if defined(__GNUC__)
  // memset, then a barrier that tells the compiler the zeroed memory is
  // read: the stores cannot be dropped as dead (explicit_bzero's form).
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  OPENSSL_cleanse(data, size);
#endif
}

DeviceLink::DeviceLink() : progress_(&NoProgress) {}

// Runs before the members are destroyed, so the memory is wiped while the link still owns it. The
// slot buffers are null when AllocateBulkBuffers was not called or failed.
DeviceLink::~DeviceLink() {
  // The buffers may hold key material or plaintext of the last transfer.
  SecureWipe(buffer_.data(), buffer_.size());
  if (sendBuffer_) SecureWipe(sendBuffer_.get(), kBulkBufferSize);
  if (receiveBuffer_) SecureWipe(receiveBuffer_.get(), kBulkBufferSize);
}

bool DeviceLink::OpenDevice(std::uint32_t deviceIndex) {
  platform::OsError error = platform::OsError::kNone;
  device_ = platform::OpenDeviceFile(deviceIndex, error);
  if (!device_) {
    NoteFailure(FailureReason::Step::kOpenDevice, error);
    return false;
  }
  // Stored after device_ is set, with release, so a thread that sees HasDevice() true also sees
  // the opened file.
  hasDevice_.store(true, std::memory_order_release);
  return true;
}

// The flag falls first, so new open and close requests are refused before the connection goes
// down. device_ itself is not reset, because another thread may be inside a Wait on it.
void DeviceLink::Detach() {
  hasDevice_.store(false, std::memory_order_release);
  if (device_) device_->Shutdown();
}

void DeviceLink::LogFailure() const {
  const FailureReason& f = lastFailure_;
  debug_log::Line line("secmodule");
  line << "failed: " << StepName(f.step) << " on channel " << channelNumber() << ": " << ReasonName(f.reason);
  if (f.systemCode != 0) line << " (" << platform::SystemErrorName(f.systemCode) << ", " << f.systemCode << ")";
  line.Write();
}

// A request that carries no backend code is noted as kOther with system code 0, and LogFailure
// then leaves out the bracketed part.
void DeviceLink::NoteFailedRequest(FailureReason::Step step, const platform::IoRequest& request) {
  NoteFailure(step, request.error != 0 ? platform::TranslateRequestError(request.error) : platform::OsError::kOther,
              request.error);
}

// Waits only for a request that was submitted. Without a device file it returns false and notes
// nothing, so lastFailure_ keeps its earlier reason.
bool DeviceLink::Request(std::uint32_t code, std::span<const std::uint8_t> input, FailureReason::Step step) {
  if (!device_) return false;
  platform::IoRequest request;
  const bool sent = device_->Submit(request, code, input, {});
  if (sent) device_->Wait(request);
  if (sent && request.succeeded()) return true;
  if (step != FailureReason::Step::kNone) NoteFailedRequest(step, request);
  return false;
}

bool DeviceLink::Exchange(std::size_t toSend, std::size_t toReceive) {
  if (debug_log::On()) [[unlikely]] return ExchangeAndLog(toSend, toReceive);
  return Send(toSend, toReceive);
}

bool DeviceLink::ExchangeAndLog(std::size_t toSend, std::size_t toReceive) {
  // Read before Send, because the reply lands in the same buffer and puts its status word where
  // the command code was.
  const std::uint16_t code = LoadU16(buffer_.data());
  const std::uint16_t channel = channelNumber();
  const bool done = Send(toSend, toReceive);
  debug_log::Line line("secmodule");
  line << "exchange " << command::CommandName(code) << " on channel " << channel << ": " << toSend << " bytes out, ";
  if (done) {
    line << exchange_.bytesReturned << " back, status ";
    line.Hex(ResponseStatus(), 4);
  } else {
    line << "failed";
  }
  line.Write();
  return done;
}

inline bool DeviceLink::Send(std::size_t toSend, std::size_t toReceive) {
  if (!device_ || toSend > buffer_.size() || toReceive > buffer_.size()) return false;
  // After a removal only an open request goes out; anything else is failed
  // here, so the caller recovers and reports kExchangeFailed rather than
  // reading its own request back as a status word.
  if (DeviceRemovedFlag().load(std::memory_order_acquire) && LoadU16(buffer_.data()) != command::kOpen) {
    NoteFailure(FailureReason::Step::kExchange, platform::OsError::kBroken);
    return false;
  }
  const bool sent = device_->Submit(exchange_, platform::kIoctlExchange, std::span(buffer_.data(), toSend),
                                    std::span(buffer_.data(), toReceive));
  if (sent) device_->Wait(exchange_);
  if (!sent || !exchange_.succeeded()) {
    NoteFailedRequest(FailureReason::Step::kExchange, exchange_);
    return false;
  }
  // A reply too short to hold a status response is no answer at all.
  if (exchange_.bytesReturned < kStatusResponseSize) {
    NoteFailure(FailureReason::Step::kExchange, platform::OsError::kInvalid);
    return false;
  }
  return true;
}

bool DeviceLink::Register(std::span<const std::uint8_t> event) {
  return Request(platform::kIoctlRegister, event, FailureReason::Step::kRegister);
}

void DeviceLink::Unregister(std::span<const std::uint8_t> event) {
  Request(platform::kIoctlUnregister, event, FailureReason::Step::kNone);
}

// Every request here passes kNone, so the failure that led to the recovery stays in lastFailure_.
// The result of the channel reset is not looked at; the pipe resets end with the first that fails.
void DeviceLink::Recover() {
  std::uint8_t word[4];
  StoreU32(word, 0);
  Request(platform::kIoctlResetChannel, word, FailureReason::Step::kNone);
  for (std::uint32_t pipe = 0; pipe < 4; ++pipe) {
    StoreU32(word, pipe);
    if (!Request(platform::kIoctlResetPipe, word, FailureReason::Step::kNone)) break;
  }
}

std::uint16_t DeviceLink::ResponseStatus() const { return LoadU16(buffer_.data()); }
// Meaningful only after a successful exchange: until then these bytes still belong to the request.
std::uint16_t DeviceLink::ResponseLength() const { return LoadU16(buffer_.data() + 2); }

StatusCode DeviceLink::Transact(std::size_t toSend, std::size_t toReceive, Expect expect) {
  if (toSend > buffer_.size() || toReceive > buffer_.size()) return kLengthRule;
  if (!Exchange(toSend, toReceive)) {
    Recover();
    return kExchangeFailed;
  }
  if (const std::uint16_t status = ResponseStatus(); status != 0) {
    return expect.mapStatus ? MapStatus(status) : status;
  }
  if (expect.lengthWord >= 0 && ResponseLength() != expect.lengthWord) return kResponseLength;
  // A response that carries fewer data bytes than its own length word (as
  // far as the request offered room) would leave earlier bytes of the
  // CommandBuffer where its data should be.
  if (exchange_.bytesReturned < std::min<std::size_t>(toReceive, kStatusResponseSize + std::size_t{ResponseLength()})) {
    // With 204 bytes offered and a length word of 100, at least 104 bytes must have come back;
    // with only 50 offered, 50 are enough.
    return kResponseLength;
  }
  return kOk;
}

StatusCode DeviceLink::OpenRequest(std::uint16_t openWord1, std::uint16_t openWord2) {
  if (!HasDevice()) return kOpenFailed;
  std::memset(buffer_.data(), 0, kHeaderZeroBytes);
  FrameWriter(buffer_).U16(command::kOpen).U16(openWord1).U16(openWord2);
  // Six bytes each way: three words out, and back the status, the length word (which must be 2)
  // and the channel number.
  if (!Exchange(6, 6)) {
    Recover();
    return kExchangeFailed;
  }
  const std::uint16_t status = ResponseStatus();
  if (status == 0) {
    if (ResponseLength() != 2) return kResponseLength;
    setChannelNumber(LoadU16(buffer_.data() + kStatusResponseSize));
  }
  // Reached with a non-zero status as well: any answered open shows that the token is there again.
  // A failed exchange, or a success with the wrong length word, returns earlier and leaves the
  // flag as it was.
  DeviceRemovedFlag().store(false, std::memory_order_release);
  return status;
}

StatusCode DeviceLink::CloseRequest() {
  if (!IsOpen()) return kNotOpen;
  std::memset(buffer_.data(), 0, kHeaderZeroBytes);
  FrameWriter(buffer_).U16(command::kClose).U16(channelNumber());
  if (!Exchange(4, kStatusResponseSize)) {
    Recover();
    return kExchangeFailed;
  }
  const std::uint16_t status = ResponseStatus();
  // A refused or failed close keeps the channel number, so IsOpen() can stay true and the close
  // can be tried again.
  if (status == 0) setChannelNumber(0);
  return status;
}

void DeviceLink::SetProgress(SM_ProgressCallback callback, std::uint32_t userData) {
  // The order matters: the release store of the callback publishes userData, so a bulk run that
  // loads the new callback does not pass it the older value.
  userData_.store(userData, std::memory_order_relaxed);
  progress_.store(callback, std::memory_order_release);
}

}  // namespace sm::device
