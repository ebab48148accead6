// Placeholder until the operations of this folder land.
#include "symmetric/symmetric.h"

namespace sm::symmetric {
// Returns kNotOpen without looking at the module or its arguments, and leaves the handle output
// unwritten.
StatusCode GenerateKey(SecModule&, std::uint32_t, std::uint32_t*) { return kNotOpen; }
StatusCode ImportKey(SecModule&, const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t*) { return kNotOpen; }
StatusCode ExportKey(SecModule&, std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t) { return kNotOpen; }
StatusCode DestroyKey(SecModule&, std::uint32_t) { return kNotOpen; }
// kMissingPointer has the same value as kNotOpen, so a caller cannot tell the two conditions apart
// by this status.
StatusCode EncryptInit(SecModule&, std::uint32_t, std::uint32_t) { return kNotOpen; }
StatusCode EncryptUpdate(SecModule&, const std::uint8_t*, std::uint32_t, std::uint8_t*) { return kNotOpen; }
// The output length is not even zeroed here: a caller that held 32 in it before the call still
// reads 32 afterwards. It counts only after kOk.
StatusCode EncryptFinal(SecModule&, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t*) { return kNotOpen; }
StatusCode DecryptInit(SecModule&, std::uint32_t, std::uint32_t) { return kNotOpen; }
StatusCode DecryptUpdate(SecModule&, const std::uint8_t*, std::uint32_t, std::uint8_t*) { return kNotOpen; }
StatusCode DecryptFinal(SecModule&, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t*) { return kNotOpen; }
StatusCode MacInit(SecModule&, std::uint32_t) { return kNotOpen; }
StatusCode MacUpdate(SecModule&, const std::uint8_t*, std::uint32_t) { return kNotOpen; }
// The 8-byte MAC buffer keeps its earlier contents, so check the status before comparing or
// sending it.
StatusCode MacFinal(SecModule&, const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t*) { return kNotOpen; }
StatusCode ImportKEK(SecModule&, const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t*) { return kNotOpen; }
StatusCode DestroyKEK(SecModule&, std::uint32_t) { return kNotOpen; }
// Nothing reaches non-volatile memory, and the slot and form go unchecked: slot 9 gets kNotOpen,
// not kBadKekSlot.
StatusCode WriteSpecKEK(SecModule&, const std::uint8_t*, std::uint32_t, std::uint32_t) { return kNotOpen; }
StatusCode ReadSpecKEK(SecModule&, std::uint8_t*, std::uint32_t, std::uint32_t) { return kNotOpen; }

}  // namespace sm::symmetric
