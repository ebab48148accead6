// The export table: ordinals follow their rule, the shared library exports
// exactly the listed names, and the export-call wrapper's null-handle rules hold.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "secmodule/secmodule.h"

namespace {

// Maps each name to its ordinal. Lines of another shape, such as headings, are skipped. A file
// that cannot be opened gives an empty map, which the size check in OrdinalsFollowTheirRule
// catches. A name listed twice keeps its last ordinal and counts once.
std::map<std::string, int> ReadDefFile() {
  std::ifstream def(SECMODULE_DEF_FILE);
  std::map<std::string, int> ordinals;
  const std::regex line(R"(^\s+(SM_\w+)\s+@(\d+)\s*$)");
  for (std::string text; std::getline(def, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) ordinals[m[1]] = std::stoi(m[2]);
  }
  return ordinals;
}

// Asks `nm` for the symbols the built library defines for the dynamic linker, so unlisted names
// show up too; dlsym could only confirm names already known. If the pipe cannot be opened the set
// is empty, and the comparison with the listed names fails.
std::set<std::string> DynamicSymbols() {
  std::set<std::string> names;
  // The single quotes keep a library path with spaces as one shell argument.
  const std::string command = "nm -D --defined-only '" SECMODULE_LIBRARY "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // A line of `nm` ends in the name, after the address and the type letter, so the last space
    // marks where the name begins.
    const std::size_t space = text.find_last_of(' ');
    std::string name = text.substr(space + 1);
    // Drops the newline that fgets keeps; left in place, it would make every name differ from its
    // listed form.
    name.erase(name.find_last_not_of("\r\n") + 1);
    // Version nodes of the script show up as absolute symbols.
    if (text.find(" A ") != std::string::npos) continue;
    // Cuts a version suffix: `SM_Login@@NODE` becomes `SM_Login`. Without an `@`, find returns
    // npos and substr keeps the whole name.
    names.insert(name.substr(0, name.find('@')));
  }
  pclose(pipe);
  return names;
}

// Rebuilds the expected order and compares it with the file: three fixed names take 1 to 3, and
// the other 60, sorted, take 4 to 63. Adding an export therefore shifts the ordinal of each sorted
// name behind it.
TEST(ExportTableTest, OrdinalsFollowTheirRule) {
  const std::map<std::string, int> ordinals = ReadDefFile();
  ASSERT_EQ(ordinals.size(), 63u);
  const std::vector<std::string> fixed = {"SM_ImportDeviceHandle", "SM_Signature", "SM_Verify"};
  std::vector<std::string> rest;
  for (const auto& [name, ordinal] : ordinals) {
    if (std::find(fixed.begin(), fixed.end(), name) == fixed.end()) rest.push_back(name);
  }
  // std::string compares bytes, which is ASCII order: SM_COMMTEST before
  // SM_ChangeUserPassword, SM_GenRandom before SM_GenerateKey.
  std::sort(rest.begin(), rest.end());
  // The fixed names keep the order in which they are written above, so that list must not be
  // sorted.
  std::vector<std::string> expected = fixed;
  expected.insert(expected.end(), rest.begin(), rest.end());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Index 0 stands for ordinal 1. `at` throws for a fixed name the file lacks, instead of
    // quietly adding it with ordinal 0.
    EXPECT_EQ(ordinals.at(expected[i]), static_cast<int>(i + 1)) << expected[i];
  }
  // Two literal anchors that do not depend on the sort above: SM_COMMTEST is the first sorted
  // name, 3 + 1 = 4, and SM_GenerateKey the nineteenth, 3 + 19 = 22.
  EXPECT_EQ(ordinals.at("SM_COMMTEST"), 4);
  EXPECT_EQ(ordinals.at("SM_GenerateKey"), 22);
}

// Set equality fails in both directions: for a listed name the library lacks, and for an internal
// symbol that leaks out of it.
TEST(ExportTableTest, LibraryExportsExactlyTheListedNames) {
  const std::map<std::string, int> ordinals = ReadDefFile();
  std::set<std::string> listed;
  for (const auto& entry : ordinals) listed.insert(entry.first);
  EXPECT_EQ(DynamicSymbols(), listed);

  // RTLD_NOW resolves the library's undefined functions at load time, so a missing dependency
  // fails here and not at a first call. RTLD_LOCAL keeps its symbols from serving libraries loaded
  // later.
  void* library = dlopen(SECMODULE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : listed) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  dlclose(library);
}

// Every export that works on a module answers 5 for handle 0; the others
// keep their own rules.
TEST(ExportCallTest, NullHandleRules) {
  // One zeroed buffer serves as input and output for all the calls. The other arguments are chosen
  // to pass the checks that come before the handle, so that status 5 can be put down to handle 0.
  std::uint8_t buf[4096] = {};
  std::uint32_t word = 0;
  RsaPublicKeyBlob pub{};
  SecModuleVersion version{};
  const char* text = "x";
  const std::vector<std::pair<const char*, std::uint16_t>> calls = {
      {"SM_Signature", SM_Signature(0, 1, buf, 1, buf)},
      {"SM_Verify", SM_Verify(0, 1, buf, 1, buf)},
      {"SM_COMMTEST", SM_COMMTEST(0, buf, 4, buf)},
      {"SM_ChangeUserPassword", SM_ChangeUserPassword(0, text, text)},
      {"SM_DecryptFinal", SM_DecryptFinal(0, buf, 16, buf, 1, &word)},
      {"SM_DecryptInit", SM_DecryptInit(0, 1, 0)},
      {"SM_DecryptUpdate", SM_DecryptUpdate(0, buf, 16, buf)},
      {"SM_DestroyKEK", SM_DestroyKEK(0, 1)},
      {"SM_DestroyKey", SM_DestroyKey(0, 1)},
      {"SM_DestroyPrivateKey", SM_DestroyPrivateKey(0, 1)},
      {"SM_DestroyPublicKey", SM_DestroyPublicKey(0, 1)},
      {"SM_EncryptFinal", SM_EncryptFinal(0, buf, 16, buf, 1, &word)},
      {"SM_EncryptInit", SM_EncryptInit(0, 1, 0)},
      {"SM_EncryptUpdate", SM_EncryptUpdate(0, buf, 16, buf)},
      {"SM_ExportKey", SM_ExportKey(0, 1, buf, 0, 0x6601)},
      {"SM_ExportPrivateKey", SM_ExportPrivateKey(0, 1, buf, 0, 2)},
      {"SM_ExportPublicKey", SM_ExportPublicKey(0, 1, &pub)},
      {"SM_ExtractPublicKey", SM_ExtractPublicKey(0, text, &pub)},
      {"SM_GenRandom", SM_GenRandom(0, buf, 16)},
      {"SM_GenerateKey", SM_GenerateKey(0, 1, &word)},
      {"SM_GenerateKeyPair", SM_GenerateKeyPair(0, &word, &word)},
      {"SM_GetBasicKeyHandle", SM_GetBasicKeyHandle(0, 0, &word)},
      {"SM_GetCert", SM_GetCert(0, 0, reinterpret_cast<char*>(buf))},
      {"SM_GetDeviceHandle", SM_GetDeviceHandle(0, &word)},
      {"SM_GetResourceStatus", SM_GetResourceStatus(0, &word, &word)},
      {"SM_GetSecModuleStatus", SM_GetSecModuleStatus(0, &word)},
      {"SM_GetSecModuleVer", SM_GetSecModuleVer(0, &version)},
      {"SM_HashFinal", SM_HashFinal(0, buf, 16, buf)},
      {"SM_HashInit", SM_HashInit(0, buf, 0)},
      {"SM_HashUpdate", SM_HashUpdate(0, buf, 16)},
      {"SM_ImportKEK", SM_ImportKEK(0, buf, 0, 0, &word)},
      {"SM_ImportKey", SM_ImportKey(0, buf, 0, 0x6601, &word)},
      {"SM_ImportPrivateKey", SM_ImportPrivateKey(0, buf, 0, 2, &word)},
      {"SM_ImportPublicKey", SM_ImportPublicKey(0, &pub, &word)},
      {"SM_LoadSysCard", SM_LoadSysCard(0, text)},
      {"SM_Login", SM_Login(0, text)},
      {"SM_Logout", SM_Logout(0)},
      {"SM_MacFinal", SM_MacFinal(0, buf, 16, 0, buf)},
      {"SM_MacInit", SM_MacInit(0, 1)},
      {"SM_MacUpdate", SM_MacUpdate(0, buf, 16)},
      {"SM_PrivateKeyCalc", SM_PrivateKeyCalc(0, 1, buf, buf)},
      {"SM_PublicKeyCalc", SM_PublicKeyCalc(0, 1, buf, buf)},
      {"SM_ReadNonVolatile", SM_ReadNonVolatile(0, 0, buf, 2)},
      {"SM_ReadPrivateKey", SM_ReadPrivateKey(0, buf, 2, 0)},
      {"SM_ReadPublicKey", SM_ReadPublicKey(0, &pub, 0)},
      {"SM_ReadSecureMem", SM_ReadSecureMem(0, 0, buf, 2, text)},
      {"SM_ReadSpecKEK", SM_ReadSpecKEK(0, buf, 0, 0)},
      {"SM_SetProcessMsg", SM_SetProcessMsg(0, nullptr, 0)},
      {"SM_SetRemoveEvent", SM_SetRemoveEvent(0, 0)},
      {"SM_StopCurrentTask", SM_StopCurrentTask(0)},
      {"SM_TestSecModule", SM_TestSecModule(0, nullptr, &word)},
      {"SM_UnsetRemoveEvent", SM_UnsetRemoveEvent(0, 0)},
      {"SM_VerifyCert", SM_VerifyCert(0, text, text)},
      {"SM_WriteNonVolatile", SM_WriteNonVolatile(0, 0, buf, 2)},
      {"SM_WritePrivateKey", SM_WritePrivateKey(0, buf, 2, 0)},
      {"SM_WritePublicKey", SM_WritePublicKey(0, &pub, 0)},
      {"SM_WriteSecureMem", SM_WriteSecureMem(0, 0, buf, 2, text)},
      {"SM_WriteSpecKEK", SM_WriteSpecKEK(0, buf, 0, 0)},
  };
  // The calls already ran while the table was being built; this loop only compares the stored
  // statuses, so one wrong answer does not hide the others.
  for (const auto& [name, status] : calls) EXPECT_EQ(status, SM_E_NOT_OPEN) << name;

  // Closing is the exception to status 5: handle 0 and a handle that was never issued both answer
  // SM_OK.
  EXPECT_EQ(SM_CloseSecModule(0), SM_OK);
  EXPECT_EQ(SM_CloseSecModule(0x12345678), SM_OK) << "an unknown handle is ignored";
  // The same answer for handle 0 and for a nonzero one shows that this status does not hinge on
  // the handle being null.
  EXPECT_EQ(SM_GetBindingInfo(0, 0), SM_E_NO_BINDING);
  EXPECT_EQ(SM_GetBindingInfo(0x1234, 0xFFFF), SM_E_NO_BINDING);
  // The application-area checks come before the handle is looked at.
  EXPECT_EQ(SM_WriteNonVolatile(0, 1, buf, 2), SM_E_LENGTH);
  // Length 3 is refused here, while the table's call with length 2 and the same offset gets as far
  // as the handle and answers 5.
  EXPECT_EQ(SM_ReadNonVolatile(0, 0, buf, 3), SM_E_LENGTH);
  // These two return a handle through a pointer and take no module handle, so a null pointer gives
  // the open failure and not status 5.
  EXPECT_EQ(SM_OpenSecModule(nullptr, 0, 0), SM_E_OPEN_FAILED);
  EXPECT_EQ(SM_ImportDeviceHandle(1, nullptr), SM_E_OPEN_FAILED);
}

}  // namespace
