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
    {0x11, 0x10, 0x01, 16, 32},
    {0x41, 0x40, 0x01, 16, 128},
    {0x21, 0x20, 0x01, 16, 32},
    {0x81, 0x80, 0x01, 16, 32},
    {0x12, 0x10, 0x02, 24, 48},
    {0x42, 0x40, 0x02, 24, 128},
    {0x22, 0x20, 0x02, 24, 48},
    {0x82, 0x80, 0x02, 24, 48},
    {0x110, 0x10, 0x100, 16, 32},
    {0x140, 0x40, 0x100, 16, 128},
    {0x120, 0x20, 0x100, 16, 32},
    {0x180, 0x80, 0x100, 16, 32},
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
