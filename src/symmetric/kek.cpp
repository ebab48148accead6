// Key-encryption keys: imported and destroyed as live token keys, and kept
// in the four special slots of non-volatile memory below the application
// area (slot s at word 0x4800 + 64 * s, 128 bytes each).
#include <algorithm>

#include "base/command_codes.h"
#include "services/memory.h"
#include "symmetric/response_sizes.h"
#include "symmetric/symmetric.h"

namespace sm::symmetric {
namespace {

constexpr std::uint16_t kSpecKekArea = 0x4800;
constexpr std::uint16_t kSpecKekSlotWords = 64;
constexpr std::uint32_t kSpecKekSlots = 4;

// The blob length of a key-encryption-key form, or 0 for a form that is
// not 0, 1 or 2 (all 32 bits count).
constexpr std::uint32_t KekBlobLength(std::uint32_t kekForm) {
  switch (kekForm) {
    case SM_KEK_FORM_CLEAR:
    case SM_KEK_FORM_KEK:
      return 32;
    case SM_KEK_FORM_RSA:
      return 128;
    default:
      return 0;
  }
}

}  // namespace

StatusCode ImportKEK(SecModule& module, const std::uint8_t* blob, std::uint32_t transferKey, std::uint32_t kekForm,
                     std::uint32_t* keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  const std::uint32_t blobLength = KekBlobLength(kekForm);
  if (blobLength == 0) return kUnsupported;
  if (blob == nullptr || keyHandle == nullptr) return kMissingPointer;

  FrameWriter writer = module.BeginCommand(command::kImportKek);
  writer.U16(Low16(transferKey)).U16(Low16(kekForm)).Bytes(blob, blobLength);
  if (!writer.ok()) return kLengthRule;
  const std::size_t sent = writer.size();
  StatusCode status = module.Transact(sent, kHandleResponse, {.lengthWord = kHandleLengthWord});
  if (status == kOk) *keyHandle = module.ResponseU16(0);
  // The short response overwrote only the head: the blob is still there.
  module.WipeBuffer(std::max(sent, kHandleResponse));
  return status;
}

StatusCode DestroyKEK(SecModule& module, std::uint32_t keyHandle) {
  if (!module.IsOpen()) return kNotOpen;
  FrameWriter writer = module.BeginCommand(command::kDestroyKek);
  writer.U16(Low16(keyHandle));
  return module.Transact(writer.size(), kStatusResponseSize);
}

namespace {

// The checks both slot operations make, slot before form.
StatusCode SpecKekPlace(std::uint32_t kekForm, std::uint32_t slot, std::uint16_t& wordAddress,
                        std::uint32_t& blobLength) {
  if (slot >= kSpecKekSlots) return kBadKekSlot;
  blobLength = KekBlobLength(kekForm);
  if (blobLength == 0) return kUnsupported;
  wordAddress = static_cast<std::uint16_t>(kSpecKekArea + kSpecKekSlotWords * slot);
  return kOk;
}

}  // namespace

StatusCode WriteSpecKEK(SecModule& module, const std::uint8_t* blob, std::uint32_t kekForm, std::uint32_t slot) {
  if (!module.IsOpen()) return kNotOpen;
  std::uint16_t wordAddress = 0;
  std::uint32_t blobLength = 0;
  if (StatusCode status = SpecKekPlace(kekForm, slot, wordAddress, blobLength); status != kOk) return status;
  if (blob == nullptr) return kMissingPointer;
  return services::WriteNonVolatile(module, wordAddress, blob, blobLength);
}

StatusCode ReadSpecKEK(SecModule& module, std::uint8_t* blob, std::uint32_t kekForm, std::uint32_t slot) {
  if (!module.IsOpen()) return kNotOpen;
  std::uint16_t wordAddress = 0;
  std::uint32_t blobLength = 0;
  if (StatusCode status = SpecKekPlace(kekForm, slot, wordAddress, blobLength); status != kOk) return status;
  if (blob == nullptr) return kMissingPointer;
  return services::ReadNonVolatile(module, wordAddress, blob, blobLength);
}

}  // namespace sm::symmetric
