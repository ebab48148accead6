// The symmetric algorithm descriptors and the lookup that finds them.
//
// A working key travels in or out of the token as a key blob; the token
// needs four values for that (form bits, family bits, key length, blob
// length), which the library keeps for each of the twelve identifiers it
// knows. Only the key-transfer operations (ImportKey, ExportKey) consult
// them; every other number applications pass goes to the token unread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "secmodule/secmodule.h"

namespace sm::symmetric {

struct AlgorithmDescriptor {
  std::uint32_t algorithmId;  // always formBits | familyBits
  std::uint16_t formBits;     // 0x10, 0x20, 0x40 or 0x80
  std::uint16_t familyBits;   // 0x01, 0x02 or 0x100
  std::uint16_t keyLength;    // bytes: 24 for family 0x02, else 16
  std::uint16_t blobLength;   // bytes: 128 with form 0x40, else 2 * keyLength
};

// The descriptor table, constant for the life of the library.
inline constexpr std::array<AlgorithmDescriptor, 12> kAlgorithmDescriptors{{
    {SM_ALG_DES2_CLEAR, SM_FORM_CLEAR, SM_FAMILY_DES2, 16, 32},
    {SM_ALG_DES2_RSA, SM_FORM_RSA, SM_FAMILY_DES2, 16, 128},
    {SM_ALG_DES2_WORKING_KEY, SM_FORM_WORKING_KEY, SM_FAMILY_DES2, 16, 32},
    {SM_ALG_DES2_KEK, SM_FORM_KEK, SM_FAMILY_DES2, 16, 32},
    {SM_ALG_DES3_CLEAR, SM_FORM_CLEAR, SM_FAMILY_DES3, 24, 48},
    {SM_ALG_DES3_RSA, SM_FORM_RSA, SM_FAMILY_DES3, 24, 128},
    {SM_ALG_DES3_WORKING_KEY, SM_FORM_WORKING_KEY, SM_FAMILY_DES3, 24, 48},
    {SM_ALG_DES3_KEK, SM_FORM_KEK, SM_FAMILY_DES3, 24, 48},
    {SM_ALG_AES128_CLEAR, SM_FORM_CLEAR, SM_FAMILY_AES128, 16, 32},
    {SM_ALG_AES128_RSA, SM_FORM_RSA, SM_FAMILY_AES128, 16, 128},
    {SM_ALG_AES128_WORKING_KEY, SM_FORM_WORKING_KEY, SM_FAMILY_AES128, 16, 32},
    {SM_ALG_AES128_KEK, SM_FORM_KEK, SM_FAMILY_AES128, 16, 32},
}};

// The largest blob any descriptor names; key-transfer requests fit the
// CommandBuffer with room to spare.
inline constexpr std::uint16_t kLargestBlob = 128;

// An ordered map from algorithmId (all 32 bits, unsigned order) to its
// descriptor, built from kAlgorithmDescriptors.
//
// Thread safety: Instance() builds the process-wide lookup on its first
// call (a function-local static, so concurrent first calls build it once
// and the others wait for it); afterwards it never changes, and Find() reads
// it without any lock.
class AlgorithmLookup {
 public:
  static const AlgorithmLookup& Instance();

  // The descriptor of `algorithmId`, or nullptr when it is not in the table.
  const AlgorithmDescriptor* Find(std::uint32_t algorithmId) const;

  std::span<const AlgorithmDescriptor> rows() const { return sorted_; }

 private:
  AlgorithmLookup();

  std::array<AlgorithmDescriptor, kAlgorithmDescriptors.size()> sorted_;
};

}  // namespace sm::symmetric
