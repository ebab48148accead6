// The public header from C++, linked through the MSVC-style secmodule.lib:
// the names are found undecorated in secmodule.dll through an import library
// made for other toolchains. Exits 0 when every check holds.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "secmodule/secmodule.h"

// The declarations carry the stdcall convention into C++ function types.
static_assert(std::is_same_v<decltype(&SM_CloseSecModule), std::uint16_t(__stdcall*)(std::uint32_t)>);
static_assert(std::is_same_v<SM_ProgressCallback, void(__stdcall*)(std::uint32_t)>);

int main() {
  int faults = 0;
  std::uint8_t digest[16] = {};
  std::uint32_t digestSize = 0;
  const std::uint8_t md5Empty[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                     0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  if (SM_HashBlock(0, nullptr, 0, digest, &digestSize) != SM_OK || digestSize != 16 ||
      std::memcmp(digest, md5Empty, 16) != 0) {
    std::puts("SM_HashBlock");
    ++faults;
  }
  if (SM_CloseSecModule(0) != SM_OK) {
    std::puts("SM_CloseSecModule");
    ++faults;
  }
  if (SM_GetBindingInfo(1, 2) != SM_E_NO_BINDING) {
    std::puts("SM_GetBindingInfo");
    ++faults;
  }
  return faults == 0 ? 0 : 1;
}
