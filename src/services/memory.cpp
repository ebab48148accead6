// The key slots of the non-volatile memory and the password-protected
// secure memory.
#include <algorithm>
#include <cstring>

#include "base/command_codes.h"
#include "services/memory.h"
#include "services/strings.h"

namespace sm::services {
namespace {

constexpr std::uint32_t kKeySlots = 4;
constexpr std::uint16_t kPublicKeySlots = 0x4900;
constexpr std::uint16_t kPublicKeySlotWords = 130;  // 260 bytes
constexpr std::uint16_t kPrivateKeySlots = 0x4B08;
constexpr std::uint16_t kPrivateKeySlotWords = 360;  // 720 bytes

constexpr std::uint32_t kSecureMemorySize = 1024;
constexpr std::size_t kSecureHeaderLength = 10;
constexpr std::size_t kSecureZeroBytes = 100;

std::uint16_t PublicSlotAddress(std::uint32_t keySlot) {
  return static_cast<std::uint16_t>(kPublicKeySlots + kPublicKeySlotWords * keySlot);
}
std::uint16_t PrivateSlotAddress(std::uint32_t keySlot) {
  return static_cast<std::uint16_t>(kPrivateKeySlots + kPrivateKeySlotWords * keySlot);
}

// The secure-memory range rule; the offset may be odd.
StatusCode CheckSecureRange(std::uint32_t offset, std::uint32_t length) {
  if (offset > kSecureMemorySize || length > kSecureMemorySize - offset) return kLengthRule;
  if (length == 0 || length % 2 != 0) return kLengthRule;
  return kOk;
}

// Writes the common secure-memory header and the padded password; the
// writer then stands at offset 10 + p.
FrameWriter BeginSecureRequest(SecModule& module, std::uint16_t code, std::uint32_t offset,
                                       std::uint32_t length, const TokenString& password) {
  FrameWriter writer = module.BeginCommand(code, kSecureZeroBytes);
  writer.U16(password.words()).U16(static_cast<std::uint16_t>(length / 2)).U16(static_cast<std::uint16_t>(offset));
  password.WriteTo(writer);
  return writer;
}

}  // namespace

StatusCode WritePublicKey(SecModule& module, const RsaPublicKeyBlob* key, std::uint32_t keySlot) {
  if (!module.IsOpen()) return kNotOpen;
  if (keySlot >= kKeySlots) return kBadPublicSlot;
  return WriteNonVolatile(module, PublicSlotAddress(keySlot), reinterpret_cast<const std::uint8_t*>(key),
                            kPublicKeySize);
}

StatusCode ReadPublicKey(SecModule& module, RsaPublicKeyBlob* buffer, std::uint32_t keySlot) {
  if (!module.IsOpen()) return kNotOpen;
  if (keySlot >= kKeySlots) return kBadPublicSlot;
  return ReadNonVolatile(module, PublicSlotAddress(keySlot), reinterpret_cast<std::uint8_t*>(buffer),
                           kPublicKeySize);
}

StatusCode WritePrivateKey(SecModule& module, const std::uint8_t* key, std::uint32_t form, std::uint32_t keySlot) {
  if (!module.IsOpen()) return kNotOpen;
  // The slot is tested before the form.
  if (keySlot >= kKeySlots) return kBadPrivateSlot;
  const std::uint32_t size = PrivateKeySize(form);
  if (size == 0) return kUnsupported;
  // A 708-byte blob leaves the last 12 bytes of its 720-byte slot as they were.
  return WriteNonVolatile(module, PrivateSlotAddress(keySlot), key, size);
}

StatusCode ReadPrivateKey(SecModule& module, std::uint8_t* buffer, std::uint32_t form, std::uint32_t keySlot) {
  if (!module.IsOpen()) return kNotOpen;
  if (keySlot >= kKeySlots) return kBadPrivateSlot;
  const std::uint32_t size = PrivateKeySize(form);
  if (size == 0) return kUnsupported;
  return ReadNonVolatile(module, PrivateSlotAddress(keySlot), buffer, size);
}

StatusCode WriteSecureMem(SecModule& module, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
                          const char* password) {
  if (!module.IsOpen()) return kNotOpen;
  if (StatusCode status = CheckSecureRange(offset, length); status != kOk) return status;
  if (password == nullptr) return kNullArgument;
  const TokenString secret(password);
  // The request must fit the CommandBuffer; an over-long password is
  // refused before anything is sent.
  if (secret.padded > kCommandBufferSize - kSecureHeaderLength - length) return kLengthRule;

  FrameWriter writer = BeginSecureRequest(module, command::kWriteSecureMemory, offset, length, secret);
  writer.Bytes(data, length);
  const std::size_t sent = writer.size();
  StatusCode status =
      writer.ok() ? module.Transact(sent, kStatusResponseSize, {.mapStatus = true}) : StatusCode{kLengthRule};
  // Password and data do not stay behind.
  module.WipeBuffer(sent);
  return status;
}

StatusCode ReadSecureMem(SecModule& module, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length,
                         const char* password) {
  if (!module.IsOpen()) return kNotOpen;
  if (StatusCode status = CheckSecureRange(offset, length); status != kOk) return status;
  if (password == nullptr) return kNullArgument;
  const TokenString secret(password);
  if (secret.padded > kCommandBufferSize - kSecureHeaderLength) return kLengthRule;

  FrameWriter writer = BeginSecureRequest(module, command::kReadSecureMemory, offset, length, secret);
  const std::size_t sent = writer.size();
  const std::size_t received = kStatusResponseSize + std::size_t{length};
  StatusCode status = writer.ok() ? module.Transact(sent, received, {.mapStatus = true, .lengthWord = static_cast<int>(length)})
                                  : StatusCode{kLengthRule};
  if (status == kOk) std::memcpy(buffer, module.ResponseData().data(), length);
  // The response overwrote the request only as far as it reached: wipe both.
  module.WipeBuffer(std::max(sent, received));
  return status;
}

}  // namespace sm::services
