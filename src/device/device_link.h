// The device side of a module: its device file, its CommandBuffer and the
// two slots of its bulk run (RunBulk), with the driver requests built on them.
//
// Locking: none. One operation at a time uses a DeviceLink (the caller's
// rule). The fields that other threads touch are atomic:
//   * hasDevice_ : cleared by the removal watcher (Detach) at any moment;
//   * stopRequested_ : set by SM_StopCurrentTask from any thread;
//   * progress_/userData_ : single stores by SM_SetProcessMsg;
//   * channelNumber_ : read by SM_StopCurrentTask's open test.
// Detach never frees the device file: it shuts the connection down so that
// every request fails at once, and the descriptor is closed when the link
// is destroyed, when no operation can still be using it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/chunk_size.h"
#include "base/debug_log.h"
#include "base/status.h"
#include "platform/device_file.h"
#include "secmodule/secmodule.h"

namespace sm::device {

inline constexpr std::size_t kCommandBufferSize = 2132;
// The status word and the length word that begin every response: a response
// of these alone (a status response) is this long, and a response's data
// follow them.
inline constexpr std::size_t kStatusResponseSize = 4;
using sm::kChunkSize;  // base/chunk_size.h
using sm::kChunkWords;
inline constexpr std::size_t kSlotSize = 3032;
inline constexpr std::size_t kBulkBufferSize = 2 * kSlotSize;  // 6064

using CommandBuffer = std::array<std::uint8_t, kCommandBufferSize>;

// The header in front of every chunk of a bulk run: the command code, the
// channel number, the length word 1016 and, for the commands that have one,
// a fourth word. That word is `fourth` in the first chunk and grows by
// `step` from each chunk to the next: the non-volatile commands carry their
// word address there and step by one chunk (1016 words); the others carry
// a constant 0.
struct ChunkHeader {
  std::uint16_t code = 0;
  bool hasFourthWord = false;
  std::uint16_t fourth = 0;
  std::uint16_t step = 0;

  std::size_t size() const { return hasFourthWord ? 8 : 6; }
  // The fourth word of chunk `index`, wrapping at 16 bits as the token's
  // word addresses do.
  std::uint16_t FourthWordOf(std::size_t index) const {
    return static_cast<std::uint16_t>(fourth + step * index);
  }
};

// Set by a removal watcher when the token is pulled out; cleared by an open
// request that gets an answer. While set, only open requests are sent.
std::atomic<bool>& DeviceRemovedFlag();

// Wipes memory that held secrets, in a way the compiler cannot drop: at the
// speed of memset, which matters for the bulk slots wiped after every run.
void SecureWipe(void* data, std::size_t size);

// What a command requires of the response before it reads its data.
struct Expect {
  bool mapStatus = false;     // apply the 0xC063 rule to a non-zero status word
  int lengthWord = -1;        // required length word, or -1 for none
};

// The 0xC063 rule: a status word with all bits of 0xC063 set becomes
// kNullArgument.
constexpr StatusCode MapStatus(std::uint16_t status) {
  return (status & 0xC063) == 0xC063 ? StatusCode{kNullArgument} : status;
}

// Why the last failed step of a module failed, as far as the system or the
// device service said: kept for diagnostics, so that a refusal can be
// explained without repeating the step (nothing in the library acts on it).
struct FailureReason {
  enum class Step : std::uint8_t {
    kNone,          // nothing has failed
    kSystemObject,  // one of the module's machine-wide or local objects
    kOpenDevice,    // opening the device file, its trust checks included
    kRegister,      // registering the removal event with the driver
    kExchange,      // a single exchange
    kBulkChunk,     // a chunk of a bulk run
  };
  Step step = Step::kNone;
  platform::OsError reason = platform::OsError::kNone;
  // The backend's own code (IoRequest::error) where it gave one, else 0.
  std::uint32_t systemCode = 0;
};

class DeviceLink {
 public:
  DeviceLink();
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // --- Device file --------------------------------------------------------
  // Opens the device file. False when there is no device to talk to.
  bool OpenDevice(std::uint32_t deviceIndex);
  bool HasDevice() const { return hasDevice_.load(std::memory_order_acquire); }
  // Thread-safe: no further request reaches the device; pending ones fail.
  void Detach();
  // The removal watcher's wait on the device file (DeviceFile::WatchForRemoval);
  // the device file is opened before the watcher starts and lives as long
  // as the link.
  platform::DeviceFile::WatchEnd WatchForRemoval(const platform::NamedEvent& removal, platform::LocalEvent& stop) {
    return device_ ? device_->WatchForRemoval(removal, stop) : platform::DeviceFile::WatchEnd::kFailed;
  }
  // True once a request failed because the device ended the connection by
  // itself. Thread-safe.
  bool HungUp() const { return device_ && device_->HungUp(); }

  // --- Failures -----------------------------------------------------------
  // The last failure of a step that reached the system or the device: the
  // opening of the device file, the registration, an exchange or a bulk
  // chunk (a token status word is an answer, not a failure, and the
  // recovery requests after a failure keep the reason they follow).
  // Overwritten by the next failure, never cleared. Read by the thread that
  // runs the link's operations.
  const FailureReason& lastFailure() const { return lastFailure_; }
  // Records a failed step, and writes it to the debug log; the module notes
  // its own steps here too.
  void NoteFailure(FailureReason::Step step, platform::OsError reason, std::uint32_t systemCode = 0) {
    lastFailure_ = {step, reason, systemCode};
    if (debug_log::On()) [[unlikely]] LogFailure();
  }

  // --- Driver requests ----------------------------------------------------
  // One single exchange of the CommandBuffer: `toSend` bytes out, up to
  // `toReceive` bytes back into the same buffer. True when it completed
  // without error and brought at least a ResponseHeader (4 bytes). Not sent
  // (false) while the DeviceRemovedFlag is set, unless it is an open request.
  // With the debug log on, one line names the command, the channel, the
  // lengths and the status word.
  bool Exchange(std::size_t toSend, std::size_t toReceive);
  // Registers / unregisters the named removal event with the driver; the
  // input names the event as the platform does (NamedEvent's
  // RegistrationBytes).
  bool Register(std::span<const std::uint8_t> event);
  void Unregister(std::span<const std::uint8_t> event);
  // Resets the channel and the four pipes, stopping at the first failure.
  void Recover();

  // --- Command frame ------------------------------------------------------
  CommandBuffer& buffer() { return buffer_; }
  const CommandBuffer& buffer() const { return buffer_; }
  std::uint16_t channelNumber() const { return channelNumber_.load(std::memory_order_relaxed); }
  void setChannelNumber(std::uint16_t channel) { channelNumber_.store(channel, std::memory_order_relaxed); }
  bool IsOpen() const { return HasDevice() && channelNumber() != 0; }

  // Runs one exchange; on failure runs the recovery sequence and returns
  // kExchangeFailed. Then a non-zero status word is returned (mapped if
  // asked), and a length word other than a required one gives
  // kResponseLength, as does a response shorter than its length word says
  // (within the `toReceive` bytes offered). Refuses with kLengthRule, and
  // sends nothing, a request or response that does not fit the
  // CommandBuffer.
  StatusCode Transact(std::size_t toSend, std::size_t toReceive, Expect expect = {});
  std::uint16_t ResponseStatus() const;
  std::uint16_t ResponseLength() const;

  StatusCode OpenRequest(std::uint16_t openWord1, std::uint16_t openWord2);
  StatusCode CloseRequest();

  // --- Bulk run (bulk_pipeline.cpp) ---------------------------------------
  // Allocates the two 6064-byte slot buffers once. Returns false when out of
  // memory.
  bool AllocateBulkBuffers();
  // Sends `wholeLength` bytes (a multiple of 2032) as chunks, two in flight,
  // each behind the chunk header built from `header` and this link's
  // channel number. `source` and `destination` may each be null. Returns
  // kOk, the first non-zero chunk status word unmapped, kStopped when
  // stopped, kResponseLength when a chunk could not be started or
  // completed, kNotOpen when no progress callback is set. The CommandBuffer
  // is neither read nor written. With the debug log on, a run that sent
  // chunks writes one line: the command, the channel, the chunks, the bytes
  // and the result.
  StatusCode RunBulk(const ChunkHeader& header, const std::uint8_t* source, std::size_t wholeLength,
                     std::uint8_t* destination);

  void SetProgress(SM_ProgressCallback callback, std::uint32_t userData);
  void RequestStop() { stopRequested_.store(true, std::memory_order_release); }

 private:
  struct Slot {
    platform::IoRequest request;
    std::uint8_t* send = nullptr;
    std::uint8_t* receive = nullptr;
    std::uint8_t* destination = nullptr;
    std::size_t expected = 0;  // bytes the chunk's reply must carry
    bool busy = false;
    bool used = false;  // a chunk went through it in this run
  };
  // Takes the answer of a completed busy slot: 0, or the status to end with.
  StatusCode TakeChunk(Slot& slot);
  // Waits for every busy slot; their answers are not used.
  void WaitInFlight();
  // Notes a chunk whose request failed (`failed`) or whose reply is too
  // short (null) and returns kResponseLength; apart from TakeChunk, whose
  // path for a good chunk then needs no stack frame.
  [[gnu::cold, gnu::noinline]] StatusCode ChunkFailed(const platform::IoRequest* failed);
  // Writes lastFailure_ to the debug log.
  [[gnu::cold, gnu::noinline]] void LogFailure() const;
  // Exchange, without its log line, and with it (out of the way of the
  // path without the log).
  bool Send(std::size_t toSend, std::size_t toReceive);
  [[gnu::cold, gnu::noinline]] bool ExchangeAndLog(std::size_t toSend, std::size_t toReceive);
  // One driver request on a record of its own; a failure is noted as `step`
  // unless that is kNone.
  bool Request(std::uint32_t code, std::span<const std::uint8_t> input, FailureReason::Step step);
  // Notes a failed request: its backend code and what that code means (a
  // request that failed without one, or completed when it should have
  // stayed pending, counts as kOther).
  void NoteFailedRequest(FailureReason::Step step, const platform::IoRequest& request);

  std::unique_ptr<platform::DeviceFile> device_;
  std::atomic<bool> hasDevice_{false};
  std::atomic<std::uint16_t> channelNumber_{0};
  platform::IoRequest exchange_;
  CommandBuffer buffer_{};

  std::unique_ptr<std::uint8_t[]> sendBuffer_;
  std::unique_ptr<std::uint8_t[]> receiveBuffer_;
  std::array<Slot, 2> slots_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<SM_ProgressCallback> progress_;
  std::atomic<std::uint32_t> userData_{0};
  FailureReason lastFailure_;
};

}  // namespace sm::device
