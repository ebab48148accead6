// Null pointers at every export: one table row per export and pointer
// argument, one driver.
//
// The driver opens a module on the scripted device, calls the export with
// valid arguments except the one pointer the row names, which is null, and
// checks the status, the frames the call sent and, when the call fails,
// that none of its outputs was written. A second test derives every export
// and its pointer parameters from the public header and the export list,
// so that an export or a pointer parameter without its row fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/command_codes.h"
#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace {

using sm::test::Frame;
using sm::test::Reply;
using sm::test::Request;

constexpr std::uint32_t kLength = 32;   // a valid length for every export that takes one
constexpr std::uint8_t kPattern = 0xA5;  // what every output buffer holds before the call
constexpr std::uint16_t kChannel = 7;

// The MD5 digest of the empty message (RFC 1321, A.5), in the block that
// SM_Verify expects back for empty data.
constexpr std::array<std::uint8_t, 16> kEmptyMd5 = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                   0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

std::vector<std::uint8_t> EmptyDataBlock() {
  std::vector<std::uint8_t> block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[111] = 0x00;
  std::copy(kEmptyMd5.begin(), kEmptyMd5.end(), block.begin() + 112);
  return block;
}

// The arguments of one call: pattern-filled buffers for the pointers, but
// null for the one the row names. Every output gets a buffer of its own.
class Args {
 public:
  Args(std::uint32_t moduleHandle, std::string nulled, std::uint32_t lengthArgument, std::uint32_t optionArgument)
      : handle(moduleHandle), length(lengthArgument), option(optionArgument), nulled_(std::move(nulled)) {
    std::memset(input_, 0x3C, sizeof input_);
    std::memset(text_, 0, sizeof text_);
    text_[0] = 'x';
    for (auto& output : outputs_) std::memset(output, kPattern, sizeof output);
  }

  template <typename T = std::uint8_t>
  const T* In(const char* name) {
    return Nulls(name) ? nullptr : reinterpret_cast<const T*>(input_);
  }
  template <typename T = std::uint8_t>
  T* Out(const char* name) {
    if (Nulls(name)) return nullptr;
    if (used_ == outputs_.size()) throw std::logic_error("more outputs than buffers");
    return reinterpret_cast<T*>(outputs_[used_++]);
  }
  // "x", NUL-terminated at the start of a 2048-byte buffer.
  const char* Text(const char* name) { return Nulls(name) ? nullptr : text_; }
  SM_ProgressCallback Callback(const char* name) { return Nulls(name) ? nullptr : &Progress; }

  // Whether the call asked for the argument the row names (else the row
  // nulled nothing).
  bool AskedForNulled() const { return asked_.count(nulled_) != 0; }
  // Whether every output buffer still holds the pattern.
  bool OutputsUntouched() const {
    return std::all_of(outputs_.begin(), outputs_.end(), [](const Buffer& output) {
      return std::all_of(std::begin(output), std::end(output), [](unsigned char b) { return b == kPattern; });
    });
  }

  const std::uint32_t handle;
  const std::uint32_t length;
  const std::uint32_t option;  // the padding switch, or the hash mode

 private:
  using Buffer = unsigned char[4096];
  static void SM_CALL Progress(std::uint32_t) {}
  bool Nulls(const char* name) {
    asked_.insert(name);
    return nulled_ == name;
  }

  std::string nulled_;
  std::set<std::string> asked_;
  alignas(16) unsigned char input_[4096];
  char text_[2048];
  alignas(16) std::array<Buffer, 4> outputs_{};
  std::size_t used_ = 0;
};

// One pointer argument made null.
struct Row {
  const char* argument;
  std::uint16_t expected;
  std::size_t frames = 0;         // frames the call sends; 0 for every refusal
  std::uint32_t length = kLength;  // the export's length argument, where it has one
  std::uint32_t option = 1;        // padding on; hash mode 1
};

struct Export {
  const char* name;
  std::function<std::uint16_t(Args&)> call;  // empty for an export without pointers
  std::vector<Row> rows;
};

constexpr std::uint16_t kOk = SM_OK;
constexpr std::uint16_t k5 = SM_E_NOT_OPEN;
constexpr std::uint16_t k17 = SM_E_LENGTH;

// Rows spelled out once: a null pointer refused with 5.
Row Null(const char* argument) { return {argument, k5}; }
// A null buffer with length 0: no byte would pass through it, so the
// pointer is not refused and the export's length rule answers.
Row Empty(const char* argument, std::uint16_t expected, std::size_t frames = 0, std::uint32_t option = 1) {
  return {argument, expected, frames, 0, option};
}

const std::vector<Export>& Exports() {
  using A = Args;
  static const std::vector<Export> table = {
      {"SM_ImportDeviceHandle", [](A& a) { return SM_ImportDeviceHandle(kChannel, a.Out<uint32_t>("handle")); },
       {{"handle", SM_E_OPEN_FAILED}}},
      {"SM_Signature",
       [](A& a) { return SM_Signature(a.handle, 1, a.In("data"), a.length, a.Out("signature")); },
       {Null("data"), Empty("data", kOk, 1), Null("signature")}},
      {"SM_Verify", [](A& a) { return SM_Verify(a.handle, 1, a.In("data"), a.length, a.In("signature")); },
       {Null("data"), Empty("data", kOk, 1), Null("signature")}},
      {"SM_COMMTEST", [](A& a) { return SM_COMMTEST(a.handle, a.In("input"), a.length, a.Out("output")); },
       {Null("input"), Null("output"), Empty("input", k17), Empty("output", k17)}},
      {"SM_ChangeUserPassword",
       [](A& a) { return SM_ChangeUserPassword(a.handle, a.Text("firstPassword"), a.Text("secondPassword")); },
       {{"firstPassword", SM_E_NULL_ARGUMENT}, {"secondPassword", SM_E_NULL_ARGUMENT}}},
      {"SM_CloseSecModule", {}, {}},
      {"SM_DecryptFinal",
       [](A& a) {
         return SM_DecryptFinal(a.handle, a.In("input"), a.length, a.Out("output"), a.option,
                                a.Out<uint32_t>("outLength"));
       },
       {Null("input"), Null("output"), Null("outLength"), Empty("input", kOk, 0, 0), Empty("output", kOk, 0, 0),
        // Padding on: empty input breaks the length rule.
        Empty("output", k17)}},
      {"SM_DecryptInit", {}, {}},
      {"SM_DecryptUpdate",
       [](A& a) { return SM_DecryptUpdate(a.handle, a.In("input"), a.length, a.Out("output")); },
       {Null("input"), Null("output"), Empty("input", k17)}},
      {"SM_DestroyKEK", {}, {}},
      {"SM_DestroyKey", {}, {}},
      {"SM_DestroyPrivateKey", {}, {}},
      {"SM_DestroyPublicKey", {}, {}},
      {"SM_EncryptFinal",
       [](A& a) {
         return SM_EncryptFinal(a.handle, a.In("input"), a.length, a.Out("output"), a.option,
                                a.Out<uint32_t>("outLength"));
       },
       {Null("input"), Null("output"), Null("outLength"), Empty("input", kOk, 0, 0), Empty("output", kOk, 0, 0),
        // Padding on, empty input: a block of padding still goes to `output`.
        Empty("output", k5)}},
      {"SM_EncryptInit", {}, {}},
      {"SM_EncryptUpdate",
       [](A& a) { return SM_EncryptUpdate(a.handle, a.In("input"), a.length, a.Out("output")); },
       {Null("input"), Null("output"), Empty("output", k17)}},
      {"SM_ExportKey", [](A& a) { return SM_ExportKey(a.handle, 1, a.Out("blob"), 0, 0x11); }, {Null("blob")}},
      {"SM_ExportPrivateKey", [](A& a) { return SM_ExportPrivateKey(a.handle, 1, a.Out("blob"), 0, 0); },
       {Null("blob")}},
      {"SM_ExportPublicKey", [](A& a) { return SM_ExportPublicKey(a.handle, 1, a.Out<RsaPublicKeyBlob>("blob")); },
       {Null("blob")}},
      {"SM_ExtractPublicKey",
       [](A& a) { return SM_ExtractPublicKey(a.handle, a.Text("certificate"), a.Out<RsaPublicKeyBlob>("publicKey")); },
       {{"certificate", SM_E_NO_PUBLIC_KEY}, Null("publicKey")}},
      {"SM_GenRandom", [](A& a) { return SM_GenRandom(a.handle, a.Out("buffer"), a.length); },
       {Null("buffer"), Empty("buffer", k17)}},
      {"SM_GenerateKey", [](A& a) { return SM_GenerateKey(a.handle, 1, a.Out<uint32_t>("keyHandle")); },
       {Null("keyHandle")}},
      {"SM_GenerateKeyPair",
       [](A& a) {
         return SM_GenerateKeyPair(a.handle, a.Out<uint32_t>("publicKeyHandle"), a.Out<uint32_t>("privateKeyHandle"));
       },
       {Null("publicKeyHandle"), Null("privateKeyHandle")}},
      {"SM_GetBasicKeyHandle", [](A& a) { return SM_GetBasicKeyHandle(a.handle, 0, a.Out<uint32_t>("keyHandle")); },
       {Null("keyHandle")}},
      {"SM_GetBindingInfo", {}, {}},
      {"SM_GetCert", [](A& a) { return SM_GetCert(a.handle, 0, a.Out<char>("certificate")); },
       {Null("certificate")}},
      {"SM_GetDeviceHandle", [](A& a) { return SM_GetDeviceHandle(a.handle, a.Out<uint32_t>("channelNumber")); },
       {Null("channelNumber")}},
      {"SM_GetResourceStatus",
       [](A& a) { return SM_GetResourceStatus(a.handle, a.Out<uint32_t>("first"), a.Out<uint32_t>("second")); },
       {Null("first"), Null("second")}},
      {"SM_GetSecModuleStatus", [](A& a) { return SM_GetSecModuleStatus(a.handle, a.Out<uint32_t>("status")); },
       {Null("status")}},
      {"SM_GetSecModuleVer", [](A& a) { return SM_GetSecModuleVer(a.handle, a.Out<SecModuleVersion>("version")); },
       {Null("version")}},
      {"SM_HashBlock",
       [](A& a) {
         return SM_HashBlock(a.handle, a.In("data"), a.length, a.Out("digest"), a.Out<uint32_t>("digestSize"));
       },
       {Null("data"), Empty("data", kOk), Null("digest"), Null("digestSize")}},
      {"SM_HashFinal", [](A& a) { return SM_HashFinal(a.handle, a.In("data"), a.length, a.Out("digest")); },
       {Null("data"), Empty("data", kOk, 1), Null("digest")}},
      // Read in mode 0, possibly written in the others: needed in both.
      {"SM_HashInit", [](A& a) { return SM_HashInit(a.handle, a.Out("initialValue"), a.option); },
       {Null("initialValue"), {"initialValue", k5, 0, kLength, 0}}},
      {"SM_HashUpdate", [](A& a) { return SM_HashUpdate(a.handle, a.In("data"), a.length); },
       {Null("data"), Empty("data", k17)}},
      {"SM_ImportKEK", [](A& a) { return SM_ImportKEK(a.handle, a.In("blob"), 0, 1, a.Out<uint32_t>("keyHandle")); },
       {Null("blob"), Null("keyHandle")}},
      {"SM_ImportKey",
       [](A& a) { return SM_ImportKey(a.handle, a.In("blob"), 0, 0x11, a.Out<uint32_t>("keyHandle")); },
       {Null("blob"), Null("keyHandle")}},
      {"SM_ImportPrivateKey",
       [](A& a) { return SM_ImportPrivateKey(a.handle, a.In("key"), 0, 0, a.Out<uint32_t>("keyHandle")); },
       {Null("key"), Null("keyHandle")}},
      {"SM_ImportPublicKey",
       [](A& a) {
         return SM_ImportPublicKey(a.handle, a.In<RsaPublicKeyBlob>("key"), a.Out<uint32_t>("keyHandle"));
       },
       {Null("key"), Null("keyHandle")}},
      {"SM_LoadSysCard", [](A& a) { return SM_LoadSysCard(a.handle, a.Text("sysCardText")); },
       {{"sysCardText", SM_E_NULL_SYSCARD}}},
      {"SM_Login", [](A& a) { return SM_Login(a.handle, a.Text("password")); }, {{"password", SM_E_NULL_ARGUMENT}}},
      {"SM_Logout", {}, {}},
      {"SM_MacFinal", [](A& a) { return SM_MacFinal(a.handle, a.In("input"), a.length, 0, a.Out("mac")); },
       {Null("input"), Empty("input", kOk, 1), Null("mac")}},
      {"SM_MacInit", {}, {}},
      {"SM_MacUpdate", [](A& a) { return SM_MacUpdate(a.handle, a.In("input"), a.length); },
       {Null("input"), Empty("input", k17)}},
      {"SM_OpenSecModule", [](A& a) { return SM_OpenSecModule(a.Out<uint32_t>("handle"), 0, 0); },
       {{"handle", SM_E_OPEN_FAILED}}},
      {"SM_PrivateKeyCalc", [](A& a) { return SM_PrivateKeyCalc(a.handle, 1, a.In("input"), a.Out("output")); },
       {Null("input"), Null("output")}},
      {"SM_PublicKeyCalc", [](A& a) { return SM_PublicKeyCalc(a.handle, 1, a.In("input"), a.Out("output")); },
       {Null("input"), Null("output")}},
      {"SM_ReadNonVolatile", [](A& a) { return SM_ReadNonVolatile(a.handle, 0, a.Out("buffer"), a.length); },
       {Null("buffer"), Empty("buffer", k17)}},
      {"SM_ReadPrivateKey", [](A& a) { return SM_ReadPrivateKey(a.handle, a.Out("buffer"), 0, 0); },
       {Null("buffer")}},
      {"SM_ReadPublicKey", [](A& a) { return SM_ReadPublicKey(a.handle, a.Out<RsaPublicKeyBlob>("buffer"), 0); },
       {Null("buffer")}},
      // The range is checked before the password.
      {"SM_ReadSecureMem",
       [](A& a) { return SM_ReadSecureMem(a.handle, 0, a.Out("buffer"), a.length, a.Text("password")); },
       {Null("buffer"), Empty("buffer", k17), {"password", SM_E_NULL_ARGUMENT}, Empty("password", k17)}},
      {"SM_ReadSpecKEK", [](A& a) { return SM_ReadSpecKEK(a.handle, a.Out("blob"), 1, 0); }, {Null("blob")}},
      // A null callback is stored; the next bulk transfer refuses to run.
      {"SM_SetProcessMsg", [](A& a) { return SM_SetProcessMsg(a.handle, a.Callback("callback"), 0); },
       {{"callback", kOk}}},
      {"SM_SetRemoveEvent", {}, {}},
      {"SM_StopCurrentTask", {}, {}},
      // A null text is the test without text.
      {"SM_TestSecModule", [](A& a) { return SM_TestSecModule(a.handle, a.Text("text"), a.Out<uint32_t>("result")); },
       {{"text", kOk, 1}, Null("result")}},
      {"SM_UnsetRemoveEvent", {}, {}},
      {"SM_VerifyCert",
       [](A& a) { return SM_VerifyCert(a.handle, a.Text("certificate"), a.Text("issuerCertificate")); },
       {{"certificate", SM_E_VERIFY}, {"issuerCertificate", SM_E_VERIFY}}},
      {"SM_WriteNonVolatile", [](A& a) { return SM_WriteNonVolatile(a.handle, 0, a.In("data"), a.length); },
       {Null("data"), Empty("data", k17)}},
      {"SM_WritePrivateKey", [](A& a) { return SM_WritePrivateKey(a.handle, a.In("key"), 0, 0); }, {Null("key")}},
      {"SM_WritePublicKey", [](A& a) { return SM_WritePublicKey(a.handle, a.In<RsaPublicKeyBlob>("key"), 0); },
       {Null("key")}},
      {"SM_WriteSecureMem",
       [](A& a) { return SM_WriteSecureMem(a.handle, 0, a.In("data"), a.length, a.Text("password")); },
       {Null("data"), Empty("data", k17), {"password", SM_E_NULL_ARGUMENT}, Empty("password", k17)}},
      {"SM_WriteSpecKEK", [](A& a) { return SM_WriteSpecKEK(a.handle, a.In("blob"), 1, 0); }, {Null("blob")}},
  };
  return table;
}

// A token that opens channel 7 and answers the requests a call with a
// legal null pointer goes on to send.
std::optional<Reply> Answer(const Request& r) {
  if (r.code != sm::test::kCodeExchange || r.input.size() < 2) return std::nullopt;
  const std::uint16_t code = static_cast<std::uint16_t>(r.input[0] | r.input[1] << 8);
  switch (code) {
    case sm::command::kOpen:
      return Reply::Ok(Frame(0, 2, {kChannel, 0}));
    case sm::command::kTest:
      return Reply::Ok(Frame(0, 4, {1, 2, 3, 4}));
    case sm::command::kHashFinal:
      return Reply::Ok(Frame(0, 32, std::vector<std::uint8_t>(32, 0x11)));
    case sm::command::kMacFinal:
      return Reply::Ok(Frame(0, 8, std::vector<std::uint8_t>(8, 0x22)));
    case sm::command::kPublicKeyCalc:
      return Reply::Ok(Frame(0, 128, EmptyDataBlock()));
    case sm::command::kPrivateKeyCalc:
      return Reply::Ok(Frame(0, 128, std::vector<std::uint8_t>(128, 0x33)));
    default:
      return Reply::Ok(Frame(0, 0));
  }
}

class NullPointerTest : public ::testing::Test {
 protected:
  NullPointerTest() { device_.SetHandler(Answer); }

  sm::test::TempDeviceDir dir_;
  sm::test::ScriptedDevice device_{dir_.path()};
};

TEST_F(NullPointerTest, EveryPointerOfEveryExport) {
  for (const Export& e : Exports()) {
    for (const Row& row : e.rows) {
      SCOPED_TRACE(::testing::Message() << e.name << " with a null " << row.argument << ", length " << row.length
                                        << ", option " << row.option);
      std::uint32_t handle = 0;
      ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
      const std::size_t before = device_.RequestCount();

      Args args(handle, row.argument, row.length, row.option);
      EXPECT_EQ(e.call(args), row.expected);
      EXPECT_TRUE(args.AskedForNulled()) << "the call does not take " << row.argument;
      EXPECT_EQ(device_.RequestCount() - before, row.frames);
      if (row.expected != SM_OK) {
        EXPECT_TRUE(args.OutputsUntouched());
      }

      SM_CloseSecModule(handle);
    }
  }
}

// ---- The table covers every export and every pointer parameter ---------------

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> DefExports() {
  std::set<std::string> names;
  const std::string def = ReadFile(SECMODULE_DEF_FILE);
  const std::regex line(R"(\n\s+(SM_\w+)\s+@\d+)");
  for (auto it = std::sregex_iterator(def.begin(), def.end(), line); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Each declared export with the names of its pointer parameters (a `*` in
// the type, or the callback type).
std::map<std::string, std::set<std::string>> HeaderPointers() {
  std::map<std::string, std::set<std::string>> exports;
  const std::string header = ReadFile(SECMODULE_HEADER_FILE);
  const std::regex declaration(R"(SM_EXPORT\s+uint16_t\s+SM_CALL\s+(SM_\w+)\s*\(([^)]*)\)\s*;)");
  const std::regex parameter(R"(^\s*(.*?)\s*\b(\w+)\s*$)");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator(); ++it) {
    std::set<std::string>& pointers = exports[(*it)[1]];
    std::stringstream list((*it)[2].str());
    for (std::string text; std::getline(list, text, ',');) {
      std::smatch m;
      if (!std::regex_match(text, m, parameter)) continue;
      const std::string type = m[1];
      if (type.find('*') != std::string::npos || type == "SM_ProgressCallback") pointers.insert(m[2]);
    }
  }
  return exports;
}

TEST(NullPointerTableTest, CoversEveryExportAndEveryPointerParameter) {
  const std::set<std::string> listed = DefExports();
  const std::map<std::string, std::set<std::string>> declared = HeaderPointers();
  ASSERT_EQ(listed.size(), 63u);
  std::set<std::string> declaredNames;
  for (const auto& [name, pointers] : declared) declaredNames.insert(name);
  EXPECT_EQ(declaredNames, listed) << "the header and the export list disagree";

  std::set<std::string> inTable;
  for (const Export& e : Exports()) {
    EXPECT_TRUE(inTable.insert(e.name).second) << e.name << " twice in the table";
    std::set<std::string> rowArguments;
    for (const Row& row : e.rows) rowArguments.insert(row.argument);
    const auto it = declared.find(e.name);
    ASSERT_NE(it, declared.end()) << e.name << " is not declared";
    EXPECT_EQ(rowArguments, it->second) << e.name << ": rows and pointer parameters differ";
    EXPECT_EQ(static_cast<bool>(e.call), !e.rows.empty()) << e.name;
  }
  EXPECT_EQ(inTable, listed) << "every export needs its entry in the table";
}

}  // namespace
