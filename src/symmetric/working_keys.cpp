// Working keys: generated, imported, exported and destroyed on the token.
#include <algorithm>
#include <cstring>

#include "base/command_codes.h"
#include "symmetric/algorithms.h"
#include "symmetric/response_sizes.h"
#include "symmetric/symmetric.h"

namespace sm::symmetric {
namespace {

// Import request: code, channel, transferKey, form, family, key length, blob.
constexpr std::size_t kImportHead = 12;

// Generate and import answer with the new KeyHandle at offset 4.
StatusCode TakeKeyHandle(SecModule& module, std::uint32_t* keyHandle) {
  *keyHandle = module.ResponseU16(0);
  // Offset 0 here counts from the response data, behind the status and the length word: 4 bytes of
  // head plus this 2-byte handle make up the 6 of kHandleResponse. Both callers get here only
  // after Transact has returned kOk, so a failed call leaves the caller's handle unwritten.
  return kOk;
}

}  // namespace

StatusCode GenerateKey(SecModule& module, std::uint32_t keySpec, std::uint32_t* keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  // Refused before a command is begun, so the token does not create a key whose handle could not
  // be handed back.
  if (keyHandle == nullptr) return kMissingPointer;
  FrameWriter writer = module.BeginCommand(command::kGenerateKey);
  writer.U16(Low16(keySpec));
  StatusCode status = module.Transact(writer.size(), kHandleResponse, {.lengthWord = kHandleLengthWord});
  if (status != kOk) return status;
  return TakeKeyHandle(module, keyHandle);
}

// The steps are lookup, pointer checks, request, response and wipe, in that order. The descriptor
// supplies the form, family, key length and blob length, so the caller's identifier itself is not
// sent.
StatusCode ImportKey(SecModule& module, const std::uint8_t* blob, std::uint32_t transferKey, std::uint32_t algorithmId,
                     std::uint32_t* keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  const AlgorithmDescriptor* algorithm = AlgorithmLookup::Instance().Find(algorithmId);
  if (algorithm == nullptr) return kUnsupported;
  if (blob == nullptr || keyHandle == nullptr) return kMissingPointer;

  // Six 16-bit words make the 12-byte head, so a blob of 16 bytes would give a request of 28. The
  // check is made at compile time against the largest blob, which covers shorter ones too.
  static_assert(kImportHead + kLargestBlob <= kCommandBufferSize);
  FrameWriter writer = module.BeginCommand(command::kImportKey);
  writer.U16(Low16(transferKey))
      .U16(algorithm->formBits)
      .U16(algorithm->familyBits)
      .U16(algorithm->keyLength)
      .Bytes(blob, algorithm->blobLength);
  // A request that did not fit is dropped here, before Transact, so a truncated blob is not sent.
  if (!writer.ok()) return kLengthRule;
  const std::size_t sent = writer.size();
  StatusCode status = module.Transact(sent, kHandleResponse, {.lengthWord = kHandleLengthWord});
  // The short response overwrote only the head: the blob is still there.
  if (status == kOk) status = TakeKeyHandle(module, keyHandle);
  // Runs on success and failure alike, because the request put the key blob in the shared buffer.
  // It must follow TakeKeyHandle, which still reads the response from that buffer.
  module.WipeBuffer(std::max(sent, kHandleResponse));
  return status;
}

StatusCode ExportKey(SecModule& module, std::uint32_t keyHandle, std::uint8_t* blob, std::uint32_t transferKey,
                     std::uint32_t algorithmId) {
  if (!module.IsOpen()) return kNotOpen;
  const AlgorithmDescriptor* algorithm = AlgorithmLookup::Instance().Find(algorithmId);
  if (algorithm == nullptr) return kUnsupported;
  if (blob == nullptr) return kMissingPointer;

  FrameWriter writer = module.BeginCommand(command::kExportKey);
  writer.U16(Low16(keyHandle))
      .U16(Low16(transferKey))
      .U16(algorithm->formBits)
      .U16(algorithm->familyBits)
      .U16(algorithm->keyLength);
  // This count serves twice: as the response size Transact is to expect, and as the extent of the
  // wipe below.
  const std::size_t received = kStatusResponseSize + algorithm->blobLength;
  StatusCode status = module.Transact(writer.size(), received, {.lengthWord = algorithm->blobLength});
  // The key blob came back in the buffer: copy it out, then wipe it.
  if (status == kOk) std::memcpy(blob, module.ResponseData().data(), algorithm->blobLength);
  // The wipe does not depend on the status, so a response that was refused leaves no key bytes
  // behind either. On such a failure the caller's `blob` stays as it was.
  module.WipeBuffer(received);
  return status;
}

StatusCode DestroyKey(SecModule& module, std::uint32_t keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  FrameWriter writer = module.BeginCommand(command::kDestroyKey);
  writer.U16(Low16(keyHandle));
  // The answer is a bare status, with no data to read back and no key material to wipe.
  return module.Transact(writer.size(), kStatusResponseSize);
}

}  // namespace sm::symmetric
