// The work area DecryptFinal decrypts into before it checks the padding.
//
// Its allocation may fail (the call then returns 27). So that this path can
// be tested, the component's tests may install a refusal: while one is set,
// every allocation it refuses fails as if the memory could not be had. Like
// every name that is not SM_, it stays inside the shared library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sm::symmetric {

// `length` bytes, or null when they cannot be had.
std::unique_ptr<std::uint8_t[]> AllocateWorkArea(std::size_t length);

// Returns true for a length whose allocation is to fail.
using WorkAreaRefusal = bool (*)(std::size_t length);
// Installs `refuse`, or with nullptr removes it.
void SetWorkAreaRefusal(WorkAreaRefusal refuse);

}  // namespace sm::symmetric
