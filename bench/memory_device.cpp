/*
 * Keeps submitted requests in a fixed table and fills in their answers when a caller waits for
 * them. Submit records the request's address and words from its input, Wait and WaitFirst look the
 * entry up, and Answer completes the request and frees the entry. A script shared by all devices
 * of the process can replace the default reply.
 */
#include "memory_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "base/command_codes.h"

namespace sm::bench {

namespace {

const std::vector<ScriptedAnswer>* gScript = nullptr;

// The first match wins, so an entry for one argument must stand before a kAnyArgument entry of the
// same command to take effect.
const ScriptedAnswer* Scripted(std::uint16_t command, std::uint16_t argument) {
  if (gScript == nullptr) return nullptr;
  for (const ScriptedAnswer& a : *gScript) {
    if (a.command == command && (a.argument == ScriptedAnswer::kAnyArgument || a.argument == argument)) return &a;
  }
  return nullptr;
}

}  // namespace

void MemoryDevice::SetScript(const std::vector<ScriptedAnswer>* script) { gScript = script; }

bool MemoryDevice::Submit(platform::IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output) {
  request.error = 0;
  request.bytesReturned = 0;
  request.output = output;
  Pending* free = nullptr;
  for (Pending& p : pending_) {
    if (p.request == nullptr) {
      free = &p;
      break;
    }
  }
  // A full table fails the request just as a shut device does, and no order number is used up.
  if (shut_ || free == nullptr) {
    request.state = platform::IoRequest::State::kFailed;
    return false;
  }
  request.state = platform::IoRequest::State::kPending;
  request.tag = static_cast<std::uint32_t>(++submitted_);
  free->request = &request;
  free->code = code;
  free->command = input.size() >= 2 ? LoadU16(input.data()) : 0;
  free->argument = input.size() >= 6 ? LoadU16(input.data() + 4) : 0;
  free->order = submitted_;
  return true;
}

// Matches by address, so a request must stay where it is from Submit until it is answered.
MemoryDevice::Pending* MemoryDevice::Find(const platform::IoRequest& request) {
  for (Pending& p : pending_) {
    if (p.request == &request) return &p;
  }
  return nullptr;
}

void MemoryDevice::Answer(Pending& pending) {
  platform::IoRequest& request = *pending.request;
  pending.request = nullptr;
  ++answered_;
  if (pending.code == platform::kIoctlExchange && request.output.size() >= 4) {
    std::uint8_t* out = request.output.data();
    if (const ScriptedAnswer* a = Scripted(pending.command, pending.argument); a != nullptr) {
      // Data is cut to the room after the header: 100 bytes for a 64-byte output give size 60 and
      // bytesReturned 64. A nonzero status sends the header alone.
      const std::size_t size = a->status == 0 ? std::min(a->data.size(), request.output.size() - 4) : 0;
      StoreU16(out, a->status);
      StoreU16(out + 2, static_cast<std::uint16_t>(size));
      if (size != 0) std::memcpy(out + 4, a->data.data(), size);
      request.bytesReturned = static_cast<std::uint32_t>(4 + size);
      request.state = platform::IoRequest::State::kDone;
      return;
    }
    StoreU16(out, 0);
    StoreU16(out + 2, static_cast<std::uint16_t>(request.output.size() - 4));
    if (pending.command == command::kOpen && request.output.size() >= 6) StoreU16(out + 4, 1);
    request.bytesReturned = static_cast<std::uint32_t>(request.output.size());
  }
  request.state = platform::IoRequest::State::kDone;
}

void MemoryDevice::Wait(platform::IoRequest& request) {
  if (Pending* p = Find(request); p != nullptr) Answer(*p);
}

// Returns which request is finished, 0 for a and 1 for b, or -1 when both are pending but one has
// no entry in this device.
int MemoryDevice::WaitFirst(platform::IoRequest& a, platform::IoRequest& b) {
  if (!a.pending()) return 0;
  if (!b.pending()) return 1;
  Pending* pa = Find(a);
  Pending* pb = Find(b);
  if (pa == nullptr || pb == nullptr) return -1;
  // The older request is answered first, as a device working in order does.
  if (pa->order < pb->order) {
    Answer(*pa);
    return 0;
  }
  Answer(*pb);
  return 1;
}

}  // namespace sm::bench

namespace sm::platform {

// Every module of this program talks to a MemoryDevice of its own.
std::unique_ptr<DeviceFile> OpenDeviceFile(std::uint32_t /*deviceIndex*/, OsError& error) {
  std::unique_ptr<DeviceFile> device(new (std::nothrow) bench::MemoryDevice);
  if (!device) error = OsError::kNoMemory;
  return device;
}

}  // namespace sm::platform
