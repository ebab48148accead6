// DeviceLink::RunBulk, the bulk pipeline: whole 2032-byte chunks with two
// requests in flight.
//
// Chunk i goes out through the first slot whose earlier request has
// completed (slot 0 when both have). Before a slot is reused, the answer of
// its earlier chunk is taken: its data go to the destination recorded when
// that chunk was sent, so chunk k lands at offset 2032 * k whichever slot
// finishes first. Every early return first waits for the requests still in
// flight, so no reply can land in a slot after the run has ended.
#include <cstring>

#include "base/command_table.h"
#include "base/debug_log.h"
#include "device/device_link.h"
#include "device/frame_writer.h"

namespace sm::device {
namespace {

// A bulk run's line in the debug log, out of the way of the run itself.
[[gnu::cold, gnu::noinline]] void LogBulk(std::uint16_t code, std::uint16_t channel, std::size_t chunks,
                                          StatusCode result) {
  debug_log::Line line("secmodule");
  line << "bulk " << command::CommandName(code) << " on channel " << channel << ": " << chunks << " chunks, "
       << chunks * kChunkSize << " bytes: " << debug_log::Status{result};
  line.Write();
}

}  // namespace

bool DeviceLink::AllocateBulkBuffers() {
  sendBuffer_.reset(new (std::nothrow) std::uint8_t[kBulkBufferSize]());
  receiveBuffer_.reset(new (std::nothrow) std::uint8_t[kBulkBufferSize]());
  if (!sendBuffer_ || !receiveBuffer_) return false;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    slots_[s].send = sendBuffer_.get() + s * kSlotSize;
    slots_[s].receive = receiveBuffer_.get() + s * kSlotSize;
  }
  return true;
}

void DeviceLink::WaitInFlight() {
  for (Slot& slot : slots_) {
    if (slot.busy && device_) device_->Wait(slot.request);
    slot.busy = false;
  }
}

StatusCode DeviceLink::ChunkFailed(const platform::IoRequest* failed) {
  if (failed != nullptr) {
    NoteFailedRequest(FailureReason::Step::kBulkChunk, *failed);
  } else {
    NoteFailure(FailureReason::Step::kBulkChunk, platform::OsError::kInvalid);
  }
  return kResponseLength;
}

StatusCode DeviceLink::TakeChunk(Slot& slot) {
  slot.busy = false;
  // A failed request, or a reply without a full ResponseHeader, leaves the
  // slot holding whatever an earlier transfer put there: nothing of it may
  // be taken for this chunk's answer.
  if (!slot.request.succeeded()) return ChunkFailed(&slot.request);
  if (slot.request.bytesReturned < kStatusResponseSize) return ChunkFailed(nullptr);
  if (const std::uint16_t status = LoadU16(slot.receive); status != 0) return status;
  // A status-0 reply shorter than the chunk expects would leave the tail of
  // the slot unwritten: copying it would hand out stale bytes.
  if (slot.request.bytesReturned < slot.expected) return ChunkFailed(nullptr);
  if (slot.destination != nullptr) std::memcpy(slot.destination, slot.receive + kStatusResponseSize, kChunkSize);
  return kOk;
}

StatusCode DeviceLink::RunBulk(const ChunkHeader& header, const std::uint8_t* source, std::size_t wholeLength,
                               std::uint8_t* destination) {
  const std::size_t chunks = wholeLength / kChunkSize;
  if (chunks == 0) return kOk;
  if (!device_ || !sendBuffer_) return kResponseLength;
  // Calling through a null callback is the caller's fault; it is reported
  // the way a fault inside an operation is, before any chunk goes out.
  if (progress_.load(std::memory_order_acquire) == nullptr) return kNotOpen;

  for (std::size_t s = 0; s < slots_.size(); ++s) {
    Slot& slot = slots_[s];
    // Each slot's requests travel on the slot's own completion record.
    slot.request = {};
    slot.request.record = s == 0 ? platform::IoRecord::kSlot0 : platform::IoRecord::kSlot1;
    slot.busy = false;
    slot.used = false;
    slot.destination = nullptr;
    StoreU16(slot.receive, 0);
  }
  stopRequested_.store(false, std::memory_order_release);

  const std::size_t headerLength = header.size();
  const std::size_t toSend = headerLength + (source != nullptr ? kChunkSize : 0);
  const std::size_t toReceive =
      source != nullptr && destination == nullptr ? kStatusResponseSize : kStatusResponseSize + kChunkSize;
  const std::uint16_t channel = channelNumber();
  StatusCode result = kOk;

  for (std::size_t i = 0; i < chunks; ++i) {
    SM_ProgressCallback progress = progress_.load(std::memory_order_acquire);
    if (progress == nullptr) {
      // Replaced by a null callback while the run goes on.
      result = kNotOpen;
      break;
    }
    progress(userData_.load(std::memory_order_relaxed));
    if (stopRequested_.exchange(false, std::memory_order_acq_rel)) {
      result = kStopped;
      break;
    }

    const int s = device_->WaitFirst(slots_[0].request, slots_[1].request);
    if (s < 0) {
      NoteFailure(FailureReason::Step::kBulkChunk, platform::OsError::kOther);
      result = kResponseLength;
      break;
    }
    Slot& slot = slots_[s];
    if (slot.busy) {
      if (StatusCode status = TakeChunk(slot); status != kOk) {
        result = status;
        break;
      }
    }

    slot.used = true;
    FrameWriter writer(std::span(slot.send, headerLength));
    writer.U16(header.code).U16(channel).U16(kChunkWords);
    if (header.hasFourthWord) writer.U16(header.FourthWordOf(i));
    // The chunk goes out from the caller's buffer behind the header in the
    // slot; a device file that needs one piece puts both into the slot.
    const std::span<const std::uint8_t> body =
        source != nullptr ? std::span<const std::uint8_t>(source, kChunkSize) : std::span<const std::uint8_t>();
    if (source != nullptr) source += kChunkSize;
    slot.expected = toReceive;
    // A chunk counts as started only while it stays pending: one the device
    // completed at once (or refused) fails the run.
    if (!device_->SubmitGather(slot.request, platform::kIoctlExchange, std::span(slot.send, headerLength), body,
                               std::span(slot.send, kSlotSize), std::span(slot.receive, toReceive)) ||
        !slot.request.pending()) {
      NoteFailedRequest(FailureReason::Step::kBulkChunk, slot.request);
      result = kResponseLength;
      break;
    }
    slot.busy = true;
    slot.destination = destination;
    if (destination != nullptr) destination += kChunkSize;
  }

  if (result == kOk) {
    // Drain in slot order.
    for (Slot& slot : slots_) {
      if (!slot.busy) continue;
      device_->Wait(slot.request);
      if (StatusCode status = TakeChunk(slot); status != kOk) {
        result = status;
        break;
      }
    }
  }
  WaitInFlight();
  // The slots may hold plaintext, key material or random bytes. A slot this
  // run used holds at most the `toSend` bytes of a request (a chunk only
  // where the device file staged it there) and the `toReceive` bytes
  // offered to the device; a slot it never used holds nothing, every run
  // ending with its slots wiped like this.
  for (Slot& slot : slots_) {
    if (!slot.used) continue;
    SecureWipe(slot.send, toSend);
    SecureWipe(slot.receive, toReceive);
  }
  if (debug_log::On()) [[unlikely]] LogBulk(header.code, channel, chunks, result);
  return result;
}

}  // namespace sm::device
