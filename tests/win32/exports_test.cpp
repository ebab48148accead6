// secmodule.dll as a Windows application meets it: loaded with
// LoadLibrary, every export looked up by name and by ordinal, and called
// through plain stdcall function pointers with the stack pointer checked.
// Runs under Wine, without a token.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "secmodule/secmodule.h"
#include "stdcall_call.h"

namespace {

struct ExportRow {
  const char* name;
  unsigned ordinal;
  unsigned arguments;  // 32-bit arguments in the public header
};

constexpr ExportRow kExports[] = {
#include "export_rows.h"
};
static_assert(std::size(kExports) == 63);

// A loaded secmodule.dll, released at the end of the scope.
class Library {
 public:
  Library() : module_(LoadLibraryA("secmodule.dll")) {}
  ~Library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  HMODULE get() const { return module_; }
  const void* ByName(const char* name) const { return reinterpret_cast<const void*>(GetProcAddress(module_, name)); }
  const void* ByOrdinal(unsigned ordinal) const {
    return reinterpret_cast<const void*>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)));
  }

 private:
  HMODULE module_;
};

std::uint32_t Arg(const void* pointer) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)); }

// Calls `name` with `args` and requires that it removed exactly its own
// arguments. Returns the 16-bit status.
template <std::size_t N>
std::uint16_t Call(const Library& library, const char* name, const std::array<std::uint32_t, N>& args) {
  const void* function = library.ByName(name);
  EXPECT_NE(function, nullptr) << name;
  if (function == nullptr) return 0xFFFF;
  std::int32_t delta = -1;
  const std::uint32_t result = CallStdcall(function, args.data(), static_cast<std::uint32_t>(N), &delta);
  EXPECT_EQ(delta, 0) << name << " left the stack pointer " << delta << " bytes away";
  return static_cast<std::uint16_t>(result);
}

// The measurement itself: a C-convention function leaves its argument for
// the caller to remove, and CallStdcall sees those 4 bytes.
TEST(Exports, TheStackCheckSeesAFunctionThatLeavesItsArguments) {
  HMODULE crt = GetModuleHandleA("msvcrt.dll");
  ASSERT_NE(crt, nullptr);
  const void* labs = reinterpret_cast<const void*>(GetProcAddress(crt, "labs"));
  ASSERT_NE(labs, nullptr);
  const std::uint32_t args[1] = {static_cast<std::uint32_t>(-42)};
  std::int32_t delta = -1;
  EXPECT_EQ(CallStdcall(labs, args, 1, &delta), 42u);
  EXPECT_EQ(delta, -4);
}

TEST(Exports, EveryExportResolvesByNameAndByOrdinalToTheSameAddress) {
  Library library;
  ASSERT_NE(library.get(), nullptr) << "LoadLibrary: error " << GetLastError();
  std::set<const void*> addresses;
  for (const ExportRow& row : kExports) {
    SCOPED_TRACE(row.name);
    const void* byName = library.ByName(row.name);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(library.ByOrdinal(row.ordinal), byName) << "ordinal " << row.ordinal;
    addresses.insert(byName);
    // Only the plain name is exported: no stdcall decoration.
    const std::string decorated = "_" + std::string(row.name) + "@" + std::to_string(4 * row.arguments);
    EXPECT_EQ(library.ByName(decorated.c_str()), nullptr) << decorated;
  }
  EXPECT_EQ(addresses.size(), std::size(kExports)) << "two names share one address";
  EXPECT_EQ(library.ByOrdinal(64), nullptr);
  EXPECT_EQ(library.ByOrdinal(1), library.ByName("SM_ImportDeviceHandle"));
  EXPECT_EQ(library.ByOrdinal(2), library.ByName("SM_Signature"));
  EXPECT_EQ(library.ByOrdinal(3), library.ByName("SM_Verify"));
}

// With a null handle and null pointers every export refuses without
// touching anything, so each can be called with zeros: each must remove its
// arguments itself, as many as the public header declares.
TEST(Exports, EveryExportRemovesItsOwnArgumentsFromTheStack) {
  Library library;
  ASSERT_NE(library.get(), nullptr);
  const std::uint32_t zeros[8] = {};
  for (const ExportRow& row : kExports) {
    SCOPED_TRACE(row.name);
    ASSERT_LE(row.arguments, std::size(zeros));
    std::int32_t delta = -1;
    const std::uint32_t result = CallStdcall(library.ByName(row.name), zeros, row.arguments, &delta);
    EXPECT_EQ(delta, 0) << "stack pointer off by " << delta << " bytes";
    const std::uint16_t status = static_cast<std::uint16_t>(result);
    if (std::strcmp(row.name, "SM_CloseSecModule") == 0) {
      EXPECT_EQ(status, SM_OK);
    } else if (std::strcmp(row.name, "SM_GetBindingInfo") == 0) {
      EXPECT_EQ(status, SM_E_NO_BINDING);
    } else {
      EXPECT_NE(status, SM_OK);
    }
  }
}

TEST(Exports, HostSideExportsWorkThroughStdcallPointers) {
  Library library;
  ASSERT_NE(library.get(), nullptr);

  // MD5("abc"), on the host, whatever the handle.
  const char data[] = "abc";
  std::uint8_t digest[16] = {};
  std::uint32_t digestSize = 0;
  EXPECT_EQ(Call<5>(library, "SM_HashBlock", {0x1234, Arg(data), 3, Arg(digest), Arg(&digestSize)}), SM_OK);
  const std::uint8_t md5abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                   0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(digest, md5abc, sizeof digest), 0);
  EXPECT_EQ(digestSize, 16u);

  EXPECT_EQ(Call<2>(library, "SM_GetBindingInfo", {0x1234, 0x5678}), SM_E_NO_BINDING);

  // The certificate and version exports need an open module: without one
  // they refuse and write nothing.
  char certificate[2048] = "-----BEGIN CERTIFICATE-----\n";
  RsaPublicKeyBlob key;
  std::memset(&key, 0xA5, sizeof key);
  EXPECT_EQ(Call<3>(library, "SM_ExtractPublicKey", {0, Arg(certificate), Arg(&key)}), SM_E_NOT_OPEN);
  EXPECT_EQ(key.bits, 0xA5A5A5A5u);
  SecModuleVersion version;
  std::memset(&version, 0xA5, sizeof version);
  EXPECT_EQ(Call<2>(library, "SM_GetSecModuleVer", {0, Arg(&version)}), SM_E_NOT_OPEN);
  EXPECT_EQ(version.tokenVersion1, 0xA5A5A5A5u);

  // A progress callback is a stdcall function of the application's: it is
  // stored without being called.
  EXPECT_EQ(Call<3>(library, "SM_SetProcessMsg", {0, 0, 7}), SM_E_NOT_OPEN);
  EXPECT_EQ(Call<1>(library, "SM_CloseSecModule", {0}), SM_OK);
}

// Loading and unloading the DLL runs its entry point and its static
// constructors and destructors each time; none of it may fail. Until
// libcrypto has started, FreeLibrary unloads the DLL for real. Once it has
// (the first digest), libcrypto holds the DLL loaded until the process
// ends, so that its exit handlers find their code: loading it again then
// gives the same module, still working.
TEST(Exports, TheDllUnloadsAndLoadsAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      Library library;
      ASSERT_NE(library.get(), nullptr) << "LoadLibrary: error " << GetLastError();
      EXPECT_EQ(Call<2>(library, "SM_GetBindingInfo", {0, 0}), SM_E_NO_BINDING);
      EXPECT_EQ(Call<1>(library, "SM_CloseSecModule", {0}), SM_OK);
    }
    EXPECT_EQ(GetModuleHandleA("secmodule.dll"), nullptr) << "still loaded after FreeLibrary";
  }
  HMODULE first = nullptr;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Library library;
    ASSERT_NE(library.get(), nullptr) << "LoadLibrary: error " << GetLastError();
    if (round == 0) first = library.get();
    EXPECT_EQ(library.get(), first);
    std::uint8_t digest[16] = {};
    std::uint32_t digestSize = 0;
    EXPECT_EQ(Call<5>(library, "SM_HashBlock", {0, 0, 0, Arg(digest), Arg(&digestSize)}), SM_OK);
    EXPECT_EQ(digestSize, 16u);
  }
}

}  // namespace
