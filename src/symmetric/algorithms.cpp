/*
 * Finds the descriptor of an algorithm identifier by binary search over a sorted copy of the
 * constant table. A compile-time check holds each table row to the rules that tie its fields
 * together, so an inconsistent row stops the build. The first Instance() call sorts the copy, and
 * Find() depends on that order.
 */
#include "symmetric/algorithms.h"

#include <algorithm>

namespace sm::symmetric {
namespace {

constexpr bool DescriptorsAreConsistent() {
  for (const AlgorithmDescriptor& d : kAlgorithmDescriptors) {
    if (d.algorithmId != static_cast<std::uint32_t>(d.formBits | d.familyBits)) return false;
    if (d.keyLength != (d.familyBits == SM_FAMILY_DES3 ? 24 : 16)) return false;
    if (d.blobLength != (d.formBits == SM_FORM_RSA ? 128 : 2 * d.keyLength)) return false;
    if (d.blobLength > kLargestBlob) return false;
  }
  return true;
}
static_assert(DescriptorsAreConsistent(), "every descriptor follows from its form and family bits");

}  // namespace

AlgorithmLookup::AlgorithmLookup() : sorted_(kAlgorithmDescriptors) {
  std::sort(sorted_.begin(), sorted_.end(),
            [](const AlgorithmDescriptor& a, const AlgorithmDescriptor& b) { return a.algorithmId < b.algorithmId; });
}

const AlgorithmLookup& AlgorithmLookup::Instance() {
  // Built once, on first use; the static's guard makes concurrent first
  // calls wait for the one that builds it.
  static const AlgorithmLookup lookup;
  return lookup;
}

const AlgorithmDescriptor* AlgorithmLookup::Find(std::uint32_t algorithmId) const {
  const auto it = std::lower_bound(
      sorted_.begin(), sorted_.end(), algorithmId,
      [](const AlgorithmDescriptor& d, std::uint32_t id) { return d.algorithmId < id; });
  // lower_bound stops at the first id not below the one asked for, so an unknown id can land on a
  // larger neighbour; the equality test rejects it.
  if (it == sorted_.end() || it->algorithmId != algorithmId) return nullptr;
  return &*it;
}

}  // namespace sm::symmetric
