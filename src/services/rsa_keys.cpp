// RSA key management on the token. The library keeps no record of the keys
// and does not look inside them; only the low 16 bits of a key handle
// argument are sent. Private keys are wiped from the CommandBuffer once
// their exchange is over.
#include "services/rsa_keys.h"

#include <cstring>

#include "base/command_codes.h"
#include "services/strings.h"

namespace sm::services {
namespace {

constexpr std::uint32_t kBasicKeys = 3;
// A response that carries one key handle.
constexpr Expect kHandleResponse{.lengthWord = 2};

StatusCode Destroy(SecModule& module, std::uint16_t code, std::uint32_t keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  module.BeginCommand(code).U16(Low16(keyHandle));
  return module.Transact(6, kStatusResponseSize);
}

}  // namespace

StatusCode GetBasicKeyHandle(SecModule& module, std::uint32_t basicKey, std::uint32_t* keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  if (basicKey >= kBasicKeys) return kUnsupported;
  module.BeginCommand(command::kBasicKeyHandle).U16(static_cast<std::uint16_t>(basicKey));
  const StatusCode status = module.Transact(6, 6, kHandleResponse);
  if (status == kOk) *keyHandle = module.ResponseU16(0);
  return status;
}

StatusCode GenerateKeyPair(SecModule& module, std::uint32_t* publicKeyHandle, std::uint32_t* privateKeyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  module.BeginCommand(command::kGenerateKeyPair);
  // The token's length word is not examined here.
  const StatusCode status = module.Transact(4, 8);
  if (status != kOk) return status;
  *publicKeyHandle = module.ResponseU16(0);
  *privateKeyHandle = module.ResponseU16(2);
  return kOk;
}

StatusCode ImportPublicKey(SecModule& module, const RsaPublicKeyBlob* key, std::uint32_t* keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  // No length word: the blob starts at offset 4.
  FrameWriter writer = module.BeginCommand(command::kImportPublicKey);
  writer.Bytes(key, kPublicKeySize);
  if (!writer.ok()) return kLengthRule;
  const StatusCode status = module.Transact(writer.size(), 6, kHandleResponse);
  if (status == kOk) *keyHandle = module.ResponseU16(0);
  return status;
}

StatusCode ImportPrivateKey(SecModule& module, const std::uint8_t* key, std::uint32_t transferKey, std::uint32_t form,
                            std::uint32_t* keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  const std::uint32_t size = PrivateKeySize(form);
  if (size == 0) return kUnsupported;
  FrameWriter writer = module.BeginCommand(command::kImportPrivateKey);
  writer.U16(Low16(transferKey)).U16(static_cast<std::uint16_t>(form)).Bytes(key, size);
  if (!writer.ok()) return kLengthRule;
  const std::size_t sent = writer.size();
  const StatusCode status = module.Transact(sent, 6, kHandleResponse);
  std::uint32_t imported = module.ResponseU16(0);
  // The request held the private key; the response only reached 6 bytes in.
  module.WipeBuffer(sent);
  if (status == kOk) *keyHandle = imported;
  return status;
}

StatusCode ExportPublicKey(SecModule& module, std::uint32_t keyHandle, RsaPublicKeyBlob* blob) {
  if (!module.IsOpen()) return kNotOpen;
  module.BeginCommand(command::kExportPublicKey).U16(Low16(keyHandle));
  const StatusCode status =
      module.Transact(6, kStatusResponseSize + kPublicKeySize, {.lengthWord = static_cast<int>(kPublicKeySize)});
  if (status == kOk) std::memcpy(blob, module.ResponseData().data(), kPublicKeySize);
  return status;
}

StatusCode ExportPrivateKey(SecModule& module, std::uint32_t keyHandle, std::uint8_t* blob, std::uint32_t transferKey,
                            std::uint32_t form) {
  if (!module.IsOpen()) return kNotOpen;
  const std::uint32_t size = PrivateKeySize(form);
  if (size == 0) return kUnsupported;
  module.BeginCommand(command::kExportPrivateKey)
      .U16(Low16(keyHandle))
      .U16(Low16(transferKey))
      .U16(static_cast<std::uint16_t>(form));
  const std::size_t received = kStatusResponseSize + std::size_t{size};
  const StatusCode status = module.Transact(10, received, {.lengthWord = static_cast<int>(size)});
  if (status == kOk) std::memcpy(blob, module.ResponseData().data(), size);
  // The response held the private key, also when its length word was wrong.
  module.WipeBuffer(received);
  return status;
}

StatusCode DestroyPublicKey(SecModule& module, std::uint32_t keyHandle) {
  return Destroy(module, command::kDestroyPublicKey, keyHandle);
}

StatusCode DestroyPrivateKey(SecModule& module, std::uint32_t keyHandle) {
  return Destroy(module, command::kDestroyPrivateKey, keyHandle);
}

}  // namespace sm::services
