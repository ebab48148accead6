#include "hostile_device.h"

#include <array>

#include "base/chunk_size.h"

namespace sm::fuzz {
namespace {

// Status words worth more than their share of random picks: the 0xC063
// rule's edges and the soft token's own refusals.
constexpr std::array<std::uint16_t, 8> kInteresting = {0xC063, 0xFFFF, 0xC062, 0xC163, 0x8269,
                                                       0x0067, 0x836A, 0x0001};

std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  if (bytes.size() < offset + 2) return 0;
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

}  // namespace

HostileDevice::HostileDevice(const std::filesystem::path& dir, FuzzInput& input)
    : input_(input), device_(std::make_unique<test::ScriptedDevice>(dir)), scripted_(device_.get()) {
  device_->SetHandler([this](const test::Request& request) { return Answer(request); });
}

// The service thread may be inside Answer() (which runs outside the
// device's lock) until the device has stopped it: the device goes first,
// and only then the state Answer() uses. Answer() reaches the device through
// scripted_, which no one writes, never through device_, which the
// destruction clears.
HostileDevice::~HostileDevice() { device_.reset(); }

void HostileDevice::BeginCall(std::uint32_t chunks, bool reorderAllowed) {
  std::lock_guard lock(mutex_);
  chunks_ = chunks;
  chunksSeen_ = 0;
  reorderAllowed_ = reorderAllowed;
  earlierClean_ = true;
  previousDeferred_ = false;
  sent_.clear();
}

bool HostileDevice::Sent(std::uint16_t status) {
  std::lock_guard lock(mutex_);
  return sent_.count(status) != 0;
}

bool HostileDevice::removed() {
  std::lock_guard lock(mutex_);
  return removed_;
}

void HostileDevice::Insert() {
  device_->Insert();
  std::lock_guard lock(mutex_);
  removed_ = false;
}

std::optional<test::Reply> HostileDevice::Answer(const test::Request& request) {
  const std::uint8_t op = input_.Back();
  if (request.code == test::kCodeExchange) {
    // Every exchange counts as a chunk while a bulk transfer is expected,
    // whatever it is answered with; a chunk is unclean until Normal() has
    // answered it cleanly.
    std::lock_guard lock(mutex_);
    const bool isChunk = chunks_ > 0 && request.input.size() >= 6 && Word(request.input, 4) == kChunkWords &&
                         chunksSeen_ < chunks_;
    chunkIndex_ = isChunk ? static_cast<int>(chunksSeen_++) : -1;
    earlierCleanNow_ = earlierClean_;
    previousDeferredNow_ = previousDeferred_;
    if (isChunk) earlierClean_ = false;
    previousDeferred_ = false;
  }
  if (request.code != test::kCodeExchange) {
    // Registration, unregistration and the recovery requests: mostly
    // accepted, sometimes refused.
    if (op % 8 == 0) return test::Reply::Error(op & 0x10 ? test::kErrorIo : test::kErrorInvalid);
    return std::nullopt;
  }
  switch (op % 20) {
    case 0: {
      scripted_->Remove();
      std::lock_guard lock(mutex_);
      removed_ = true;
      return test::Reply::Error(test::kErrorNoDevice);
    }
    case 1:
      return test::Reply::Error(test::kErrorIo);
    case 2:
      return test::Reply::Error(test::kErrorNoDevice);
    case 3:
      return test::Reply::Close();
    case 4:  // shorter than a ResponseHeader
      return test::Reply::Ok(input_.BackBytes(input_.Back() % 4));
    case 5: {  // more than was offered: the connection must be given up
      std::vector<std::uint8_t> output(std::min<std::size_t>(request.outLength + 1 + input_.Back() % 16,
                                                             test::kMaxLength));
      return test::Reply::Ok(std::move(output));
    }
    case 6: {  // a tag that matches no request in flight, or another one
      test::Reply reply = Normal(request);
      reply.when = test::Reply::When::kNow;
      {
        std::lock_guard lock(mutex_);
        if (chunkIndex_ >= 0) earlierClean_ = false;
        previousDeferred_ = false;
      }
      reply.tag = request.tag + 1 + input_.Back();
      return reply;
    }
    default:
      return Normal(request);
  }
}

test::Reply HostileDevice::Normal(const test::Request& request) {
  const std::size_t room = request.outLength >= 4 ? request.outLength - 4 : 0;

  std::uint16_t status = 0;
  switch (const std::uint8_t s = input_.Back(); s % 4) {
    case 0:
      status = input_.BackU16();
      break;
    case 1:
      status = kInteresting[(s >> 2) % kInteresting.size()];
      break;
    default:
      break;
  }

  std::uint16_t lengthWord = static_cast<std::uint16_t>(room);
  switch (const std::uint8_t l = input_.Back(); l % 5) {
    case 1:
      lengthWord = input_.BackU16();
      break;
    case 2:
      lengthWord = static_cast<std::uint16_t>(room + (l >> 3) - 16);
      break;
    case 3:
      lengthWord = 0;
      break;
    default:
      break;
  }

  std::size_t dataLength = room;
  if (const std::uint8_t d = input_.Back(); d % 4 == 2) {
    dataLength = room == 0 ? 0 : input_.BackU16() % (room + 1);
  } else if (d % 4 == 3) {
    dataLength = 0;
  }
  std::vector<std::uint8_t> data = input_.BackBytes(std::min<std::size_t>(dataLength, 48));
  data.resize(dataLength, 0x5A);

  test::Reply reply = test::Reply::Ok(test::Frame(status, lengthWord, data));
  // A reply of fewer than 4 bytes was offered room for: cut to the offer.
  if (reply.output.size() > request.outLength) reply.output.resize(request.outLength);

  std::lock_guard lock(mutex_);
  if (reply.output.size() >= 2) sent_.insert(status);
  if (chunkIndex_ >= 0) {
    const std::uint32_t index = static_cast<std::uint32_t>(chunkIndex_);
    // Deferring chunk j is safe only when the pipeline is sure to send chunk
    // j + 1 without waiting for j: there is a next chunk, the chunk before j
    // was not deferred itself (its reply is in), and every chunk before j was
    // answered cleanly. Before sending j + 1 the pipeline takes the answer in
    // the other slot, which may be any earlier chunk not taken yet (when both
    // slots are done it reuses slot 0 and leaves the other one's answer for
    // later), not only j - 1: one unclean earlier answer ends the run there,
    // and the run then waits for j, whose reply would wait for j + 1 for
    // ever.
    const bool mayDefer = reorderAllowed_ && index + 1 < chunks_ && !previousDeferredNow_ && earlierCleanNow_;
    const bool defer = mayDefer && (input_.Back() & 1) != 0;
    if (defer) reply.when = test::Reply::When::kAfterNext;
    previousDeferred_ = defer;
    if (status == 0 && reply.output.size() == request.outLength) earlierClean_ = earlierCleanNow_;
  }
  return reply;
}

}  // namespace sm::fuzz
