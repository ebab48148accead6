// Secrets at rest: what the state files hold after the token wrote to them.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "support.h"
#include "token/blobs.h"
#include "token/provision.h"
#include "token/status_words.h"

namespace sm::softtoken::testing {
namespace {

constexpr std::uint16_t kOk = 0;

std::uint16_t U16(const Bytes& d, std::size_t off = 0) {
  return static_cast<std::uint16_t>(d.at(off) | d.at(off + 1) << 8);
}

// A pattern of `bytes` bytes that nothing else in a store contains.
Bytes Pattern(const std::string& tag, std::size_t bytes) {
  Bytes p;
  for (std::size_t i = 0; p.size() < bytes; ++i) {
    const std::string piece = tag + "-" + std::to_string(i) + ";";
    p.insert(p.end(), piece.begin(), piece.end());
  }
  p.resize(bytes);
  return p;
}

// The state files that hold `needle`, by name (token.db, -wal, -shm).
std::vector<std::string> FilesHolding(const std::filesystem::path& dir, ByteView needle) {
  std::vector<std::string> found;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = dir / (std::string(Store::kFileName) + suffix);
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::search(content.begin(), content.end(), needle.begin(), needle.end()) != content.end()) {
      found.push_back(file.filename().string());
    }
  }
  return found;
}

// The token row as the files hold it now, read by a second connection.
TokenRecord ReadTokenRecord(const std::filesystem::path& dir) {
  std::string error;
  auto store = Store::Open(dir, error);
  EXPECT_NE(store, nullptr) << error;
  StoreContents contents;
  if (store) {
    EXPECT_TRUE(store->Load(contents));
  }
  return contents.token;
}

// The names of the tables in the store `file`, in order, read without
// writing to it.
std::vector<std::string> Tables(const std::filesystem::path& file) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
          return 0;
        },
        &names, nullptr);
  }
  sqlite3_close(db);
  return names;
}

// The schema version in the token row of the store `file`; -1 when none.
int SchemaVersion(const std::filesystem::path& file) {
  int version = -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "SELECT schema_version FROM token WHERE id = 1",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = values[0] ? std::atoi(values[0]) : -1;
          return 0;
        },
        &version, nullptr);
  }
  sqlite3_close(db);
  return version;
}

class StoreTest : public TokenFixture {
 protected:
  Answer WriteNv(std::uint16_t address, const Bytes& data) {
    return Run(Frame(command::kWriteNonVolatile, ch_, {static_cast<std::uint16_t>(data.size() / 2), address}, data));
  }
  Answer ReadNv(std::uint16_t address, std::size_t bytes) {
    return Run(Frame(command::kReadNonVolatile, ch_, {static_cast<std::uint16_t>(bytes / 2), address}));
  }
  Answer ChangePin(const std::string& current, const std::string& fresh) {
    const Bytes a = PaddedString(current), b = PaddedString(fresh);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    return Run(Frame(command::kChangePassword, ch_,
                     {static_cast<std::uint16_t>(a.size() / 2), static_cast<std::uint16_t>(b.size() / 2)}, both));
  }
  Answer LoginWith(const std::string& pin) {
    const Bytes p = PaddedString(pin);
    return Run(Frame(command::kLogin, ch_, {static_cast<std::uint16_t>(p.size() / 2)}, p));
  }
};

// Where the library keeps what: an address in each kind of range, and the
// page that holds both kinds.
const struct NvCase {
  const char* name;
  std::uint16_t address;
  bool loginOnly;
} kNvCases[] = {
    {"special KEK slot", 0x4840, true},
    {"public-key slot", 0x4900, false},
    {"page shared by a public-key slot and a private-key slot", 0x4B00, false},
    {"private-key slot", 0x4B08, true},
    {"application area", 0x6000, false},
};

TEST_F(StoreTest, NonVolatileMemoryNeverReachesTheStateFilesInClear) {
  Login(ch_);
  for (const NvCase& c : kNvCases) {
    SCOPED_TRACE(c.name);
    const Bytes pattern = Pattern(std::string("nv-") + c.name, 16);
    ASSERT_EQ(WriteNv(c.address, pattern).sw, kOk);
    EXPECT_EQ(FilesHolding(stateDir(), pattern), std::vector<std::string>{}) << "while the token runs";
  }
  token_.reset();
  for (const NvCase& c : kNvCases) {
    EXPECT_EQ(FilesHolding(stateDir(), Pattern(std::string("nv-") + c.name, 16)), std::vector<std::string>{})
        << c.name << ", after the token closed its store";
  }
  // And the token reads it all back: the public ranges without a login, the
  // login-only ones with one.
  token_ = LoadToken();
  ch_ = OpenChannel();
  for (const NvCase& c : kNvCases) {
    SCOPED_TRACE(c.name);
    const Answer before = ReadNv(c.address, 16);
    if (c.loginOnly) {
      EXPECT_EQ(before.sw, Word(Status::kSecurityNotSatisfied));
    } else {
      EXPECT_EQ(before.data, Pattern(std::string("nv-") + c.name, 16));
    }
  }
  Login(ch_);
  for (const NvCase& c : kNvCases) {
    EXPECT_EQ(ReadNv(c.address, 16).data, Pattern(std::string("nv-") + c.name, 16)) << c.name;
  }
}

TEST_F(StoreTest, APinChangeLeavesTheOldPinAndTheOldMasterKeyNothing) {
  Login(ch_);
  const Bytes slot = Pattern("private-slot", 32);
  ASSERT_EQ(WriteNv(0x4B08, slot).sw, kOk);
  // A key that may leave sealed to this token, before the change.
  const Answer imported = Run(Frame(command::kImportPrivateKey, ch_, {0, 2}, PrivateBlob(RsaKey::Generate(1024))));
  ASSERT_EQ(imported.sw, kOk);
  const Answer sealedBefore = Run(Frame(command::kExportPrivateKey, ch_, {U16(imported.data), 0, 1}));
  ASSERT_EQ(sealedBefore.sw, kOk);

  std::string error;
  StoreContents old;
  {
    auto store = Store::Open(stateDir(), error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(store->Load(old));
  }
  const TokenRecord& t0 = old.token;
  const PinSecrets oldPin = DerivePinSecrets(Text(kPin), t0.pinSalt, t0.kdfIterations);
  LockedBytes oldMaster;
  ASSERT_TRUE(Open(oldPin.wrapKey.view(), MasterKeyAad(), t0.masterWrapped, oldMaster));  // the old state works

  ASSERT_EQ(ChangePin(kPin, "new-pin-0815").sw, kOk);
  const TokenRecord t1 = ReadTokenRecord(stateDir());

  // The old PIN against today's files: no verifier match, no master key.
  const PinSecrets again = DerivePinSecrets(Text(kPin), t1.pinSalt, t1.kdfIterations);
  EXPECT_NE(again.verifier, t1.pinVerifier);
  LockedBytes out;
  EXPECT_FALSE(Open(again.wrapKey.view(), MasterKeyAad(), t1.masterWrapped, out));
  EXPECT_FALSE(Open(oldPin.wrapKey.view(), MasterKeyAad(), t1.masterWrapped, out));
  // The old master key (from the old PIN and yesterday's files) opens
  // nothing in today's files.
  StoreContents now;
  {
    auto store = Store::Open(stateDir(), error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(store->Load(now));
  }
  ASSERT_FALSE(now.rsaKeys.empty());
  for (const RsaRecord& r : now.rsaKeys) {
    if (r.sealedPrivate.empty()) continue;
    EXPECT_FALSE(Open(oldMaster.view(), ObjectAad("rsa", r.handle), r.sealedPrivate, out)) << r.handle;
  }
  EXPECT_TRUE(Store::OpenFormKey(oldMaster.view(), t1).empty());
  LockedBytes nv(kNvBytes);
  Store::ForgetPrivateNv(nv.span());
  {
    auto store = Store::Open(stateDir(), error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_FALSE(store->OpenPrivateNv(oldMaster.view(), nv.span()));
  }
  // What the old PIN sealed is gone from the files, not just unused.
  EXPECT_EQ(FilesHolding(stateDir(), t0.masterWrapped), std::vector<std::string>{});
  for (const RsaRecord& r : old.rsaKeys) {
    if (!r.sealedPrivate.empty()) {
      EXPECT_EQ(FilesHolding(stateDir(), r.sealedPrivate), std::vector<std::string>{}) << r.handle;
    }
  }

  // The channel that stayed logged in goes on under the new master key: its
  // keys unseal and what it writes now is sealed under the new key.
  Bytes x(128, 0x01);
  EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {0x0100}, x)).sw, kOk);
  const Bytes later = Pattern("written-after-the-change", 32);
  ASSERT_EQ(WriteNv(0x4B08 + 360, later).sw, kOk);

  // The new PIN has everything: the memory, the keys, and a blob sealed to
  // this token before the change.
  token_->PowerOff();
  ch_ = OpenChannel();
  EXPECT_NE(LoginWith(kPin).sw, kOk);
  ASSERT_EQ(LoginWith("new-pin-0815").sw, kOk);
  EXPECT_EQ(ReadNv(0x4B08, slot.size()).data, slot);
  EXPECT_EQ(ReadNv(0x4B08 + 360, later.size()).data, later);
  EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {0x0100}, x)).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kImportPrivateKey, ch_, {0, 1}, sealedBefore.data)).sw, kOk);
}

TEST(ProvisionTest, KdfIterationsBelowTheMinimumAreRefusedOutsideTests) {
  EXPECT_GE(kDefaultKdfIterations, 600000u);
  EXPECT_GT(kMinKdfIterations, 1000u);
  const struct {
    unsigned iterations;
    bool weakForTests;
    bool accepted;
  } kCases[] = {
      {1000, false, false},
      {kMinKdfIterations - 1, false, false},
      {kMinTestKdfIterations - 1, true, false},
      {kMinTestKdfIterations, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.iterations << (c.weakForTests ? " for tests" : ""));
    ScratchDir dir;
    ProvisionOptions o;
    o.pin = LockedBytes(Text(kPin));
    o.secureMemoryPassword = LockedBytes(Text(kSecurePassword));
    o.kdfIterations = c.iterations;
    o.weakKdfForTests = c.weakForTests;
    std::string error;
    EXPECT_EQ(Provision(dir.path(), o, error), c.accepted) << error;
    EXPECT_EQ(std::filesystem::exists(dir.path() / Store::kFileName), c.accepted);
  }
  ProvisionOptions defaults;
  EXPECT_EQ(defaults.kdfIterations, kDefaultKdfIterations);
  EXPECT_FALSE(defaults.weakKdfForTests);
}

// A store whose token row names another schema version is refused with a
// message saying so, and the file is left as it was.
TEST_F(StoreTest, AStoreOfAnotherSchemaVersionIsRefusedAndLeftAlone) {
  token_.reset();
  const std::filesystem::path file = stateDir() / Store::kFileName;
  for (const int version : {1, 3}) {
    SCOPED_TRACE(version);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string update = "UPDATE token SET schema_version = " + std::to_string(version);
    EXPECT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db);
    const std::vector<std::string> tables = Tables(file);
    std::string error;
    EXPECT_EQ(Store::Open(stateDir(), error), nullptr);
    EXPECT_NE(error.find("unknown schema version"), std::string::npos) << error;
    EXPECT_EQ(Tables(file), tables);
    EXPECT_EQ(SchemaVersion(file), version);
  }
}

// The sealed bytes of every private RSA payload and KEK in the store
// `file`, by "rsa <handle>" and "kek <handle>".
std::map<std::string, Bytes> Seals(const std::filesystem::path& file) {
  std::map<std::string, Bytes> seals;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    for (const char* sql : {"SELECT 'rsa ' || handle, sealed_private FROM rsa_key WHERE sealed_private IS NOT NULL",
                            "SELECT 'kek ' || handle, sealed FROM kek"}) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) continue;
      while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
        seals[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = Bytes(p, p + sqlite3_column_bytes(s, 1));
      }
      sqlite3_finalize(s);
    }
  }
  sqlite3_close(db);
  return seals;
}

// A store smtokend 1.0.0 wrote opens and every key in it works; its first
// login seals its keys again (binding what the rows say), the next ones
// write nothing, and a PIN change after it carries every key along.
TEST_F(StoreTest, AStoreOfRelease100KeepsWorkingAndIsSealedAgainAtItsFirstLogin) {
  token_.reset();
  WriteEarlierStore();
  const std::filesystem::path file = stateDir() / Store::kFileName;
  const std::map<std::string, Bytes> before = Seals(file);
  ASSERT_EQ(before.size(), 11u);  // 7 private RSA payloads, 4 KEKs
  const std::uint16_t privateKeys[] = {0x0100, 0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0107};
  const std::uint16_t keks[] = {0x1000, 0x1001, 0x1002, 0x1003};
  auto everyKeyWorks = [&] {
    for (std::uint16_t h : privateKeys) EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {h}, Bytes(128, 0x01))).sw, kOk) << h;
    for (std::uint16_t h : keks) {
      EXPECT_EQ(Run(Frame(command::kImportKey, ch_, {h, kFormUnderKek, 0x100, 16}, Bytes(32, 0x02))).sw, Word(Status::kWrongData))
          << "KEK " << h << " opens (the blob does not)";
    }
    EXPECT_TRUE(token_->TakeNotices().empty());
  };
  token_ = LoadToken();
  ASSERT_NE(token_, nullptr);
  ch_ = OpenChannel();
  EXPECT_EQ(Seals(file), before);  // opening seals nothing
  ASSERT_EQ(LoginWith(kPin).sw, kOk);
  everyKeyWorks();
  const std::map<std::string, Bytes> after = Seals(file);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, sealed] : before) EXPECT_NE(after.at(name), sealed) << name << " was not sealed again";

  Reload();
  ch_ = OpenChannel();
  ASSERT_EQ(LoginWith(kPin).sw, kOk);
  everyKeyWorks();
  EXPECT_EQ(Seals(file), after);
  ASSERT_EQ(ChangePin(kPin, "a-new-pin").sw, kOk);
  Reload();
  ch_ = OpenChannel();
  ASSERT_EQ(LoginWith("a-new-pin").sw, kOk);
  everyKeyWorks();
}

// A store whose RSA public part would not pass as an imported public key
// (an empty or zero number, an even exponent, a bit count that is not the
// modulus's, a number wider than its blob field) is refused at load,
// before any frame can reach it.
TEST_F(StoreTest, AnRsaKeyWhosePublicPartWouldNotImportIsRefusedAtLoad) {
  token_.reset();
  const std::filesystem::path file = stateDir() / Store::kFileName;
  std::ifstream in(file, std::ios::binary);
  const Bytes original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const struct {
    const char* what;
    const char* set;
  } cases[] = {
      {"empty modulus", "modulus = x''"},
      {"empty exponent", "public_exponent = x''"},
      {"zero modulus", "modulus = x'00'"},
      {"zero exponent", "public_exponent = x'000000'"},
      {"even exponent", "public_exponent = x'010000'"},
      {"bit count not the modulus's", "bits = 1023"},
      {"modulus wider than 128 bytes", "modulus = x'01' || modulus"},
      {"exponent wider than 128 bytes", "public_exponent = x'01' || zeroblob(127) || x'01'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
    }
    EditStore(std::string("UPDATE rsa_key SET ") + c.set + " WHERE handle = 256");
    std::string error;
    auto store = Store::Open(stateDir(), error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(Token::Load(std::move(store), error), nullptr);
    EXPECT_NE(error.find("RSA key 256 is damaged"), std::string::npos) << error;
  }
}

TEST(LockedBytesTest, LiveInPagesKeptOutOfCoreDumps) {
  if (!SecretsInOwnPages()) GTEST_SKIP() << "this build keeps secrets on the checked heap";
  LockedBytes master(32), unsealed(kNvBytes);
  for (const LockedBytes* s : {&master, &unsealed}) {
    const std::string flags = MappingFlags(s->data());
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;  // MADV_DONTDUMP
  }
}

}  // namespace
}  // namespace sm::softtoken::testing
