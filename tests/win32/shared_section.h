// The InstanceCounter as every process sees it: the first word of the
// loaded secmodule.dll's TARNO012 section, found through its section table.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace sm::test {

inline volatile std::int32_t* InstanceCounter(HMODULE library) {
  auto* base = reinterpret_cast<std::uint8_t*>(library);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (std::memcmp(section->Name, "TARNO012", 8) == 0) {
      return reinterpret_cast<volatile std::int32_t*>(base + section->VirtualAddress);
    }
  }
  return nullptr;
}

}  // namespace sm::test
