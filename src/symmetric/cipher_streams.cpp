// Cipher streams: the token encrypts and decrypts; the library cuts the data
// into whole 2032-byte chunks (DeviceLink::RunBulk) and one last piece, and in the
// final step adds PKCS#7 padding (16-byte block) before encryption or checks
// and strips it after decryption. The token keeps the stream's state; the
// library keeps none and checks no order of calls.
//
// Plaintext passes through the CommandBuffer in one direction or the other,
// so every exchange that carried data wipes the span it used before
// returning. DeviceLink::RunBulk wipes its own slot buffers after each run.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "base/command_codes.h"
#include "module/chunking.h"
#include "symmetric/response_sizes.h"
#include "symmetric/symmetric.h"
#include "symmetric/work_area.h"

namespace sm::symmetric {
namespace {

std::atomic<WorkAreaRefusal> gWorkAreaRefusal{nullptr};

constexpr std::size_t kBlock = 16;
constexpr std::uint16_t kPaddingOn = 0xFFFF;

struct Direction {
  std::uint16_t init;
  std::uint16_t update;
  std::uint16_t final;
};
constexpr Direction kEncrypt{command::kEncryptInit, command::kEncryptUpdate, command::kEncryptFinal};
constexpr Direction kDecrypt{command::kDecryptInit, command::kDecryptUpdate, command::kDecryptFinal};

StatusCode Init(SecModule& module, std::uint16_t code, std::uint32_t keyHandle, std::uint32_t cipherOption) {
  if (!module.IsOpen()) return kNotOpen;
  FrameWriter writer = module.BeginCommand(code);
  writer.U16(Low16(keyHandle)).U16(Low16(cipherOption));
  return module.Transact(writer.size(), kStatusResponseSize);
}

// The Update course of both directions: whole chunks through the
// DeviceLink::RunBulk, then the rest (a multiple of 16 below 2032) by one exchange
// whose response must carry exactly as many bytes.
StatusCode Update(SecModule& module, std::uint16_t code, const std::uint8_t* input, std::uint32_t length,
                  std::uint8_t* output) {
  if (length == 0 || length % kBlock != 0) return kLengthRule;
  if (input == nullptr || output == nullptr) return kMissingPointer;
  const ChunkHeader header{.code = code, .hasFourthWord = true};
  return TransferInChunks(module, header, input, length, output, [&](const RestPiece& rest) {
    FrameWriter writer = module.BeginCommand(code);
    writer.U16(static_cast<std::uint16_t>(rest.length / 2)).U16(0).Bytes(rest.source, rest.length);
    if (!writer.ok()) return StatusCode{kLengthRule};
    const StatusCode status = module.Transact(writer.size(), kStatusResponseSize + rest.length,
                                              {.lengthWord = static_cast<int>(rest.length)});
    if (status == kOk) std::memcpy(rest.destination, module.ResponseData().data(), rest.length);
    module.WipeBuffer(writer.size());
    return status;
  });
}

// PKCS#7 check of decrypted data that ends in `tail` (at least 16 bytes):
// the last byte p is the pad count, at most 16, and the last p bytes all
// equal p. A count of 0 passes and removes nothing.
bool PaddingIsValid(std::span<const std::uint8_t> tail, std::uint8_t& padCount) {
  const std::uint8_t p = tail.back();
  if (p > kBlock) return false;
  for (std::size_t i = tail.size() - p; i < tail.size(); ++i) {
    if (tail[i] != p) return false;
  }
  padCount = p;
  return true;
}

// The last piece of a stream with padding off: `rest` bytes, padded to an
// even length by a zero filler byte that the token's answer also carries.
FrameWriter BuildUnpaddedFinal(SecModule& module, std::uint16_t code, const std::uint8_t* piece,
                                       std::uint32_t rest) {
  const std::uint16_t odd = static_cast<std::uint16_t>(rest % 2);
  FrameWriter writer = module.BeginCommand(code);
  writer.U16(odd).U16(static_cast<std::uint16_t>((rest + 1) / 2)).Bytes(piece, rest).Fill(0, odd);
  return writer;
}

// DecryptFinal of a whole number of chunks with padding on: the plaintext
// goes to a work area first, so that `output` receives only the unpadded
// data and stays untouched when the padding is wrong.
StatusCode DecryptChunksPadded(SecModule& module, const std::uint8_t* input, std::uint32_t length,
                               std::uint8_t* output, std::uint32_t* outLength) {
  std::unique_ptr<std::uint8_t[]> work = AllocateWorkArea(length);
  if (!work) return kSystemObject;
  std::uint8_t* plain = work.get();
  StatusCode status = Update(module, kDecrypt.update, input, length, plain);
  std::uint8_t padCount = 0;
  if (status == kOk) {
    if (PaddingIsValid(std::span<const std::uint8_t>(plain, length), padCount)) {
      std::memcpy(output, plain, length - padCount);
      *outLength = length - padCount;
    } else {
      *outLength = 0;
      status = kBadPadding;
    }
  }
  // Plaintext (in part, after a failure) must not outlive the call.
  SecureWipe(plain, length);
  return status;
}

}  // namespace

std::unique_ptr<std::uint8_t[]> AllocateWorkArea(std::size_t length) {
  if (WorkAreaRefusal refuse = gWorkAreaRefusal.load(std::memory_order_acquire); refuse != nullptr && refuse(length)) {
    return nullptr;
  }
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[length]);
}

void SetWorkAreaRefusal(WorkAreaRefusal refuse) { gWorkAreaRefusal.store(refuse, std::memory_order_release); }

StatusCode EncryptInit(SecModule& module, std::uint32_t keyHandle, std::uint32_t cipherOption) {
  return Init(module, kEncrypt.init, keyHandle, cipherOption);
}

StatusCode DecryptInit(SecModule& module, std::uint32_t keyHandle, std::uint32_t cipherOption) {
  return Init(module, kDecrypt.init, keyHandle, cipherOption);
}

StatusCode EncryptUpdate(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output) {
  if (!module.IsOpen()) return kNotOpen;
  return Update(module, kEncrypt.update, input, length, output);
}

StatusCode DecryptUpdate(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output) {
  if (!module.IsOpen()) return kNotOpen;
  return Update(module, kDecrypt.update, input, length, output);
}

StatusCode EncryptFinal(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                        std::uint32_t padding, std::uint32_t* outLength) {
  if (!module.IsOpen()) return kNotOpen;
  const bool padded = padding != 0;
  if (outLength == nullptr || (length != 0 && input == nullptr) || ((length != 0 || padded) && output == nullptr)) {
    return kMissingPointer;
  }
  *outLength = 0;
  const auto [whole, rest] = SplitAtChunks(length);
  if (whole != 0) {
    if (StatusCode status = Update(module, kEncrypt.update, input, whole, output); status != kOk) return status;
    *outLength = whole;
  }
  if (!padded && rest == 0) return kOk;  // nothing left: no final request

  FrameWriter writer(module.buffer());
  std::uint32_t produced = rest;  // bytes that come back, filler included
  if (padded) {
    // 1 to 16 pad bytes of value p; rest + p is at most one chunk.
    const std::uint32_t p = kBlock - rest % kBlock;
    produced = rest + p;
    writer = module.BeginCommand(kEncrypt.final);
    writer.U16(kPaddingOn)
        .U16(static_cast<std::uint16_t>(produced / 2))
        .Bytes(input + whole, rest)
        .Fill(static_cast<std::uint8_t>(p), p);
  } else {
    produced = rest + rest % 2;
    writer = BuildUnpaddedFinal(module, kEncrypt.final, input + whole, rest);
  }
  if (!writer.ok()) return kLengthRule;
  StatusCode status =
      module.Transact(writer.size(), kStatusResponseSize + produced, {.lengthWord = static_cast<int>(produced)});
  if (status == kOk) {
    // With padding off the filler's counterpart is dropped.
    const std::uint32_t kept = padded ? produced : rest;
    std::memcpy(output + whole, module.ResponseData().data(), kept);
    *outLength += kept;
  }
  module.WipeBuffer(writer.size());
  return status;
}

StatusCode DecryptFinal(SecModule& module, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                        std::uint32_t padding, std::uint32_t* outLength) {
  if (!module.IsOpen()) return kNotOpen;
  const bool padded = padding != 0;
  if (outLength == nullptr) return kMissingPointer;
  if (!padded && length == 0) {
    *outLength = 0;
    return kOk;
  }
  if (padded && (length == 0 || length % kBlock != 0)) return kLengthRule;
  if (input == nullptr || output == nullptr) return kMissingPointer;

  const auto [whole, rest] = SplitAtChunks(length);
  if (rest == 0) {
    if (padded) return DecryptChunksPadded(module, input, length, output, outLength);
    // Reported as `length` whatever the result; a failure's status says
    // that only the chunks before it were written.
    StatusCode status = Update(module, kDecrypt.update, input, length, output);
    *outLength = length;
    return status;
  }
  if (whole != 0) {
    if (StatusCode status = Update(module, kDecrypt.update, input, whole, output); status != kOk) return status;
  }

  FrameWriter writer(module.buffer());
  if (padded) {
    writer = module.BeginCommand(kDecrypt.final);
    writer.U16(kPaddingOn).U16(static_cast<std::uint16_t>(rest / 2)).Bytes(input + whole, rest);
  } else {
    writer = BuildUnpaddedFinal(module, kDecrypt.final, input + whole, rest);
  }
  if (!writer.ok()) return kLengthRule;
  const std::size_t sent = writer.size();
  // The response's length word need not equal the piece's, but it must
  // cover it: an answer that carries fewer bytes would leave the request's
  // own ciphertext where the plaintext should be.
  StatusCode status = module.Transact(sent, kStatusResponseSize + rest + rest % 2);
  if (status == kOk && module.ResponseLength() < rest) status = kResponseLength;
  if (status == kOk) {
    const std::span<const std::uint8_t> plain = module.ResponseData().first(rest);
    std::uint8_t padCount = 0;
    if (!padded) {
      std::memcpy(output + whole, plain.data(), rest);
      *outLength = length;
    } else if (PaddingIsValid(plain, padCount)) {
      std::memcpy(output + whole, plain.data(), rest - padCount);
      *outLength = whole + rest - padCount;
    } else {
      status = kBadPadding;
    }
  }
  module.WipeBuffer(sent);
  return status;
}

}  // namespace sm::symmetric
