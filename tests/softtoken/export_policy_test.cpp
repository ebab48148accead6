// The export policy at the token: every way a key can leave, for every
// origin of the key and of the key-encryption key that would carry it.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "token/blobs.h"
#include "token/status_words.h"
#include "token/store.h"

namespace sm::softtoken::testing {
namespace {

constexpr std::uint16_t kOk = 0;
const std::uint16_t kRefused = Word(Status::kNotAllowed);  // 69 86
constexpr std::uint16_t kAes = 0x100;

std::uint16_t U16(const Bytes& d, std::size_t off = 0) {
  return static_cast<std::uint16_t>(d.at(off) | d.at(off + 1) << 8);
}

Bytes Value(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 0x1D * i);
  return b;
}

// A logged-in token with one key-encryption key of each origin. A KEK
// comes in wrapped only in a store of smtokend 1.0.0, which took a KEK sent
// to a token key as wrapped; the token is that store (fixtures/
// store_1_0_0.sql), sealed again by this login. The test plays the remote
// party that knows the KEKs it sent.
class ExportPolicyTest : public TokenFixture {
 protected:
  void SetUp() override {
    TokenFixture::SetUp();
    LoadEarlierStore();
    Login(ch_);
    tokenPublic_ = PublicKeyFromBlob(ExportPublic(BasicKey(0)));
    ASSERT_TRUE(tokenPublic_.valid());
  }

  // This test's token becomes the store of smtokend 1.0.0, after `edit`.
  void LoadEarlierStore(const std::string& edit = "") {
    token_.reset();
    WriteEarlierStore();
    if (!edit.empty()) EditStore(edit);
    token_ = LoadToken();
    ASSERT_NE(token_, nullptr);
    ch_ = OpenChannel();
  }

  std::uint16_t ImportKek(std::uint16_t transfer, std::uint16_t form, const Bytes& blob) {
    const Answer a = Run(Frame(command::kImportKek, ch_, {transfer, form}, blob));
    EXPECT_EQ(a.sw, kOk) << "kekForm " << form;
    return a.length == 2 ? U16(a.data) : 0;
  }
  Bytes Oaep(const Bytes& plain) {
    Bytes out;
    EXPECT_TRUE(tokenPublic_.OaepEncrypt(plain, out));
    return out;
  }
  Bytes ExportPublic(std::uint16_t handle) { return Run(Frame(command::kExportPublicKey, ch_, {handle})).data; }
  std::uint16_t BasicKey(std::uint16_t n) { return U16(Run(Frame(command::kBasicKeyHandle, ch_, {n})).data); }
  std::uint16_t Handle(const Answer& a, const std::string& what) {
    EXPECT_EQ(a.sw, kOk) << what;
    return a.length == 2 ? U16(a.data) : 0;
  }

  // The KEKs as the remote party knows them.
  const Bytes kClearKek = Value(16, 0x01);
  const Bytes kClearUnderClear = Value(16, 0x02);
  const Bytes kWrapped = Value(16, 0x03);
  const Bytes kWrappedUnderWrapped = Value(16, 0x04);
  RsaKey tokenPublic_;
  // The KEKs and keys of the store (the fixture's header says how each came).
  const std::uint16_t clearKek_ = 0x1000, clearUnderClear_ = 0x1001, wrapped_ = 0x1002, wrappedUnderWrapped_ = 0x1003;
  const std::uint16_t earlierClear_ = 0x0103, earlierWrapped_ = 0x0104, earlierGenerated_ = 0x0107;
};

// One row: a key of one origin, and for each export path (the columns
// named in the test) whether it leaves: 'Y' it does, '-' 69 86.
struct Row {
  std::string origin;
  std::uint16_t handle;
  std::string expected;
};

TEST_F(ExportPolicyTest, WorkingKeysLeaveOnlyAsTheirOriginAllows) {
  const Bytes transferValue = Value(16, 0x40);
  const std::uint16_t transfer =
      Handle(Run(Frame(command::kImportKey, ch_, {0, kFormClear, kAes, 16}, ClearBlob(transferValue))), "transfer key");
  auto import = [&](std::uint16_t via, std::uint16_t form, const Bytes& blob, const char* what) {
    return Handle(Run(Frame(command::kImportKey, ch_, {via, form, kAes, 16}, blob)), what);
  };
  const Bytes k = Value(16, 0x50);
  const std::uint16_t rsa = BasicKey(0);
  const Row rows[] = {
      // columns: clear, under working key, under RSA key, under KEK: clear, clear under clear,
      // wrapped, wrapped under wrapped
      {"generated", Handle(Run(Frame(command::kGenerateKey, ch_, {kAes})), "generate"), "-------"},
      {"imported in clear", import(0, kFormClear, ClearBlob(k), "clear"), "YYYYYYY"},
      {"imported under a working key", import(transfer, kFormUnderWorkingKey, WrapBlob(Family::kAes128, transferValue, k),
                                              "under a working key"),
       "YYYYYYY"},
      {"imported under an RSA key", import(rsa, kFormRsa, Oaep(k), "under RSA"), "YYYYYYY"},
      {"imported under a clear KEK", import(clearKek_, kFormUnderKek, WrapBlob(Family::kAes128, kClearKek, k), "clear KEK"),
       "YYYYYYY"},
      {"imported under a KEK wrapped under a clear one",
       import(clearUnderClear_, kFormUnderKek, WrapBlob(Family::kAes128, kClearUnderClear, k), "clear under clear"),
       "YYYYYYY"},
      {"imported under a wrapped KEK", import(wrapped_, kFormUnderKek, WrapBlob(Family::kAes128, kWrapped, k), "wrapped"),
       "-----Y-"},
      {"imported under a KEK wrapped under a wrapped one",
       import(wrappedUnderWrapped_, kFormUnderKek, WrapBlob(Family::kAes128, kWrappedUnderWrapped, k),
              "wrapped under wrapped"),
       "------Y"},
  };
  const struct {
    const char* name;
    std::uint16_t form, transfer;
    std::size_t blob;
  } paths[] = {
      {"form 0x10", kFormClear, 0, 32},
      {"form 0x20 under a working key", kFormUnderWorkingKey, transfer, 32},
      {"form 0x40 under an RSA key", kFormRsa, rsa, 128},
      {"form 0x80 under a clear KEK", kFormUnderKek, clearKek_, 32},
      {"form 0x80 under a KEK wrapped under a clear one", kFormUnderKek, clearUnderClear_, 32},
      {"form 0x80 under a wrapped KEK", kFormUnderKek, wrapped_, 32},
      {"form 0x80 under a KEK wrapped under a wrapped one", kFormUnderKek, wrappedUnderWrapped_, 32},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.expected.size(), std::size(paths));
    for (std::size_t i = 0; i < std::size(paths); ++i) {
      const Answer a = Run(Frame(command::kExportKey, ch_, {row.handle, paths[i].transfer, paths[i].form, kAes, 16}));
      const bool leaves = row.expected[i] == 'Y';
      EXPECT_EQ(a.sw, leaves ? kOk : kRefused) << row.origin << ", " << paths[i].name;
      EXPECT_EQ(a.data.size(), leaves ? paths[i].blob : 0u) << row.origin << ", " << paths[i].name;
    }
  }
}

TEST_F(ExportPolicyTest, PrivateKeysLeaveOnlyAsTheirOriginAllowsAlsoAfterARestart) {
  const RsaKey outside = RsaKey::Generate(1024);
  ASSERT_TRUE(outside.valid());
  auto import = [&](std::uint16_t via, std::uint16_t form, const Bytes& blob, const char* what) {
    return Handle(Run(Frame(command::kImportPrivateKey, ch_, {via, form}, blob)), what);
  };
  const std::uint16_t clear = import(0, 2, PrivateBlob(outside), "clear");
  const Answer sealed = Run(Frame(command::kExportPrivateKey, ch_, {clear, 0, 1}));
  ASSERT_EQ(sealed.length, kRsaTokenFormLength);
  const Row rows[] = {
      // columns: form 2, form 1, form 0 under KEK: clear, clear under clear, wrapped, wrapped under wrapped
      {"generated", U16(Run(Frame(command::kGenerateKeyPair, ch_)).data, 2), "------"},
      {"basic key 0 (the CA key)", BasicKey(0), "------"},
      {"basic key 1", BasicKey(1), "------"},
      {"imported in clear", clear, "YYYYYY"},
      {"imported sealed to this token", import(0, 1, sealed.data, "sealed"), "------"},
      {"imported under a clear KEK", import(clearKek_, 0, SealTokenForm(outside, kClearKek, kKekFormMagic), "clear KEK"),
       "YYYYYY"},
      {"imported under a wrapped KEK", import(wrapped_, 0, SealTokenForm(outside, kWrapped, kKekFormMagic), "wrapped"),
       "-Y--Y-"},
      {"imported under a KEK wrapped under a wrapped one",
       import(wrappedUnderWrapped_, 0, SealTokenForm(outside, kWrappedUnderWrapped, kKekFormMagic),
              "wrapped under wrapped"),
       "-Y---Y"},
  };
  // Origins are kept in the store.
  Reload();
  ch_ = OpenChannel();
  Login(ch_);
  const struct {
    const char* name;
    std::uint16_t form, transfer;
    std::size_t blob;
  } paths[] = {
      {"form 2", 2, 0, kRsaPrivateBlobLength},
      {"form 1", 1, 0, kRsaTokenFormLength},
      {"form 0 under a clear KEK", 0, clearKek_, kRsaTokenFormLength},
      {"form 0 under a KEK wrapped under a clear one", 0, clearUnderClear_, kRsaTokenFormLength},
      {"form 0 under a wrapped KEK", 0, wrapped_, kRsaTokenFormLength},
      {"form 0 under a KEK wrapped under a wrapped one", 0, wrappedUnderWrapped_, kRsaTokenFormLength},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.expected.size(), std::size(paths));
    for (std::size_t i = 0; i < std::size(paths); ++i) {
      const Answer a = Run(Frame(command::kExportPrivateKey, ch_, {row.handle, paths[i].transfer, paths[i].form}));
      const bool leaves = row.expected[i] == 'Y';
      EXPECT_EQ(a.sw, leaves ? kOk : kRefused) << row.origin << ", " << paths[i].name;
      EXPECT_EQ(a.data.size(), leaves ? paths[i].blob : 0u) << row.origin << ", " << paths[i].name;
    }
  }
  // The public half stays free whatever the origin.
  for (const Row& row : rows) EXPECT_EQ(Run(Frame(command::kExportPublicKey, ch_, {row.handle})).sw, kOk) << row.origin;
}

// A KEK the host made itself cannot pull out a key that came in under
// another one: a KEK sent to the token's public key, and one imported
// under a wrapped KEK from a blob the token made of a key the host knows.
TEST_F(ExportPolicyTest, AKekTheHostMadeCannotCarryOutAKeyBoundToAnother) {
  const std::uint16_t bound = Handle(Run(Frame(command::kImportKey, ch_, {wrapped_, kFormUnderKek, kAes, 16},
                                               WrapBlob(Family::kAes128, kWrapped, Value(16, 9)))),
                                     "bound key");
  const Bytes mine = Value(16, 0x77);
  const std::uint16_t minted = ImportKek(BasicKey(0), 1, Oaep(mine));
  const std::uint16_t known =
      Handle(Run(Frame(command::kImportKey, ch_, {0, kFormClear, kAes, 16}, ClearBlob(mine))), "known key");
  const Answer laundered = Run(Frame(command::kExportKey, ch_, {known, wrapped_, kFormUnderKek, kAes, 16}));
  ASSERT_EQ(laundered.sw, kOk);  // a key the host knows may go under any KEK
  const std::uint16_t relabelled = ImportKek(wrapped_, 2, laundered.data);
  for (std::uint16_t kek : {minted, relabelled}) {
    EXPECT_EQ(Run(Frame(command::kExportKey, ch_, {bound, kek, kFormUnderKek, kAes, 16})).sw, kRefused) << kek;
  }
  EXPECT_EQ(Run(Frame(command::kExportKey, ch_, {bound, wrapped_, kFormUnderKek, kAes, 16})).sw, kOk);

  // A KEK sent to a private key the host brought in clear is the host's:
  // what comes in under it leaves in clear.
  const RsaKey hostKey = RsaKey::Generate(1024);
  const std::uint16_t hostPrivate =
      Handle(Run(Frame(command::kImportPrivateKey, ch_, {0, 2}, PrivateBlob(hostKey))), "host key");
  Bytes toHost;
  ASSERT_TRUE(hostKey.OaepEncrypt(Value(16, 0x88), toHost));
  const std::uint16_t hostKek = ImportKek(hostPrivate, 1, toHost);
  const std::uint16_t carried = Handle(Run(Frame(command::kImportKey, ch_, {hostKek, kFormUnderKek, kAes, 16},
                                                 WrapBlob(Family::kAes128, Value(16, 0x88), Value(16, 3)))),
                                       "carried");
  EXPECT_EQ(Run(Frame(command::kExportKey, ch_, {carried, 0, kFormClear, kAes, 16})).sw, kOk);
}

// The keys that came out before: the CA key (basic key 0x0100) under a KEK
// the host imported in clear, whose blob the host could open and check
// p * q = n, and a generated AES key under that KEK, whose blob the host
// could unwrap and compare with the token's ECB output. Neither leaves under
// any form or KEK now, and no blob that did would open to the key.
TEST_F(ExportPolicyTest, TheCaKeyAndAGeneratedAesKeyNoLongerComeOut) {
  const std::uint16_t ca = BasicKey(0);
  ASSERT_EQ(ca, 0x0100);
  const RsaKey caPublic = PublicKeyFromBlob(ExportPublic(ca));
  const auto caModulus = caPublic.Components();
  ASSERT_TRUE(caModulus);
  const struct {
    std::uint16_t form, transfer;
  } kPrivatePaths[] = {{2, 0}, {1, 0}, {0, clearKek_}, {0, clearUnderClear_}, {0, wrapped_}, {0, wrappedUnderWrapped_}};
  for (const auto& p : kPrivatePaths) {
    const Answer a = Run(Frame(command::kExportPrivateKey, ch_, {ca, p.transfer, p.form}));
    EXPECT_EQ(a.sw, kRefused) << "form " << p.form << ", KEK " << p.transfer;
    if (p.form == 0 && p.transfer == clearKek_ && a.length == kRsaTokenFormLength) {
      const RsaKey opened = OpenTokenForm(a.data, kClearKek, kKekFormMagic);
      const auto c = opened.valid() ? opened.Components() : std::nullopt;
      EXPECT_FALSE(c && c->n == caModulus->n) << "the CA key came out under a clear KEK";
    }
  }

  const std::uint16_t aes = U16(Run(Frame(command::kGenerateKey, ch_, {kAes})).data);
  const Bytes block(16, 0x00);
  Run(Frame(command::kEncryptInit, ch_, {aes, 0}));
  const Bytes tokenEcb = Run(Frame(command::kEncryptFinal, ch_, {0, 8}, block)).data;
  ASSERT_EQ(tokenEcb.size(), 16u);
  const std::uint16_t clearTransfer = Handle(
      Run(Frame(command::kImportKey, ch_, {0, kFormClear, kAes, 16}, ClearBlob(Value(16, 0x61)))), "transfer key");
  const struct {
    std::uint16_t form, transfer;
  } kPaths[] = {{kFormClear, 0},
                {kFormUnderWorkingKey, clearTransfer},
                {kFormRsa, ca},
                {kFormUnderKek, clearKek_},
                {kFormUnderKek, clearUnderClear_},
                {kFormUnderKek, wrapped_},
                {kFormUnderKek, wrappedUnderWrapped_}};
  for (const auto& p : kPaths) {
    const Answer a = Run(Frame(command::kExportKey, ch_, {aes, p.transfer, p.form, kAes, 16}));
    EXPECT_EQ(a.sw, kRefused) << "form " << p.form << ", transfer " << p.transfer;
    if (p.form == kFormUnderKek && p.transfer == clearKek_ && a.length == 32) {
      const LockedBytes key = UnwrapBlob(Family::kAes128, kClearKek, a.data, 16);
      Bytes localEcb(16);
      int n = 0;
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_EncryptUpdate(ctx, localEcb.data(), &n, block.data(), 16);
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_NE(localEcb, tokenEcb) << "the generated key came out under a clear KEK";
    }
  }
}

// A store written before origins were recorded: its columns are added on
// opening, the keys it had let in clear still leave, and nothing else does.
TEST_F(ExportPolicyTest, AStoreWithoutOriginsOpensAndLetsOnlyItsClearKeysOut) {
  const RsaKey outside = RsaKey::Generate(1024);
  // The store of 1.0.0 as a release before it would have left it: its seals
  // bind only kind and handle, and it has no origin columns.
  LoadEarlierStore(
      "ALTER TABLE rsa_key DROP COLUMN origin; ALTER TABLE rsa_key DROP COLUMN origin_kek; "
      "ALTER TABLE kek DROP COLUMN origin;");
  Login(ch_);
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {earlierClear_, 0, 2})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {earlierWrapped_, wrapped_, 0})).sw, kRefused);  // reads as generated
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {BasicKey(0), 0, 1})).sw, kRefused);
  // The old KEK reads as having come in clear: what it carries is the host's.
  const std::uint16_t carried = Handle(
      Run(Frame(command::kImportKey, ch_, {wrapped_, kFormUnderKek, kAes, 16}, WrapBlob(Family::kAes128, kWrapped, Value(16, 5)))),
      "carried");
  EXPECT_EQ(Run(Frame(command::kExportKey, ch_, {carried, 0, kFormClear, kAes, 16})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kExportKey, ch_, {Handle(Run(Frame(command::kGenerateKey, ch_, {kAes})), "generated"), 0, kFormClear, kAes, 16})).sw,
            kRefused);
  // The origins written from now on are kept: a KEK sent to a token key
  // came in clear, and so did a private key under it.
  const Bytes fresh = Value(16, 0x66);
  const std::uint16_t kek = ImportKek(BasicKey(0), 1, Oaep(fresh));
  const std::uint16_t again =
      Handle(Run(Frame(command::kImportPrivateKey, ch_, {kek, 0}, SealTokenForm(outside, fresh, kKekFormMagic))), "after the upgrade");
  const std::uint16_t sealedAgain =
      Handle(Run(Frame(command::kImportPrivateKey, ch_, {0, 1}, Run(Frame(command::kExportPrivateKey, ch_, {again, 0, 1})).data)), "sealed after the upgrade");
  Reload();
  ch_ = OpenChannel();
  Login(ch_);
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {again, 0, 2})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {again, kek, 0})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {sealedAgain, 0, 2})).sw, kRefused);
  EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {sealedAgain}, Bytes(128, 0x01))).sw, kOk);
}

// The rows of a store edited without the PIN (with sqlite3, the daemon
// stopped): an edit of what the export policy reads makes the key
// unusable, and the token says so, but never lets it out. The store is
// that of 1.0.0, sealed again at a first login here (every store after its
// first login with this release) or, in the last rows, as 1.0.0 left it.
TEST_F(ExportPolicyTest, AnEditedRowMakesItsKeyUnusableNeverMoreExportable) {
  const std::uint16_t gen = earlierGenerated_, wrappedKey = earlierWrapped_;
  const KekId clearId = KekIdOf(kClearKek);
  std::string clearIdHex;
  for (std::uint8_t b : clearId) clearIdHex += "0123456789abcdef"[b >> 4], clearIdHex += "0123456789abcdef"[b & 15];
  const std::string dropOrigins =
      "ALTER TABLE rsa_key DROP COLUMN origin; ALTER TABLE rsa_key DROP COLUMN origin_kek; "
      "ALTER TABLE kek DROP COLUMN origin;";
  const Bytes block(128, 0x01);
  const Bytes underWrapped = WrapBlob(Family::kAes128, kWrapped, Value(16, 0x31));
  // What the edit is after, and a use of the key.
  auto exportClear = [&](std::uint16_t h) { return [&, h] { return Run(Frame(command::kExportPrivateKey, ch_, {h, 0, 2})); }; };
  auto privateOp = [&](std::uint16_t h) { return [&, h] { return Run(Frame(command::kPrivateKeyCalc, ch_, {h}, block)); }; };
  auto underKekLeavesClear = [&](std::uint16_t kek) {
    return [&, kek] {
      const Answer in = Run(Frame(command::kImportKey, ch_, {kek, kFormUnderKek, kAes, 16}, underWrapped));
      return in.sw != kOk ? in : Run(Frame(command::kExportKey, ch_, {U16(in.data), 0, kFormClear, kAes, 16}));
    };
  };
  auto importUnder = [&](std::uint16_t kek) {
    return [&, kek] { return Run(Frame(command::kImportKey, ch_, {kek, kFormUnderKek, kAes, 16}, underWrapped)); };
  };
  const struct {
    const char* what;
    bool sealedAgain;  // the store had its first login here before the edit
    std::string edit;
    std::string key;  // the key the token names unusable; empty: none
    std::function<Answer()> aim, use;
    bool usable;
  } rows[] = {
      {"nothing edited", true, "", "", exportClear(gen), privateOp(gen), true},
      {"extractable set on a generated private key", true,
       "UPDATE rsa_key SET extractable = 1 WHERE handle = " + std::to_string(gen), "RSA key 0x0107", exportClear(gen),
       privateOp(gen), false},
      {"origin and extractable say clear on a generated private key", true,
       "UPDATE rsa_key SET extractable = 1, origin = 1 WHERE handle = " + std::to_string(gen), "RSA key 0x0107",
       exportClear(gen), privateOp(gen), false},
      {"a wrapped key made clear", true,
       "UPDATE rsa_key SET extractable = 1, origin = 1, origin_kek = NULL WHERE handle = " + std::to_string(wrappedKey),
       "RSA key 0x0104", exportClear(wrappedKey), privateOp(wrappedKey), false},
      {"a wrapped key bound to a clear KEK", true,
       "UPDATE rsa_key SET origin_kek = x'" + clearIdHex + "' WHERE handle = " + std::to_string(wrappedKey),
       "RSA key 0x0104", [&] { return Run(Frame(command::kExportPrivateKey, ch_, {wrappedKey, clearKek_, 0})); }, privateOp(wrappedKey),
       false},
      {"a wrapped KEK made clear", true, "UPDATE kek SET origin = 0 WHERE handle = " + std::to_string(wrapped_),
       "KEK 0x1002", underKekLeavesClear(wrapped_), importUnder(wrapped_), false},
      {"the origin columns dropped: the wrapped KEK", true, dropOrigins, "KEK 0x1002", underKekLeavesClear(wrapped_),
       importUnder(wrapped_), false},
      {"the origin columns dropped: a key bound to it", true, dropOrigins, "RSA key 0x0104",
       [&] { return Run(Frame(command::kExportPrivateKey, ch_, {wrappedKey, wrapped_, 0})); }, privateOp(wrappedKey), false},
      {"1.0.0, nothing edited", false, "", "", exportClear(gen), privateOp(gen), true},
      {"1.0.0, extractable set on a generated private key", false,
       "UPDATE rsa_key SET extractable = 1 WHERE handle = " + std::to_string(gen), "RSA key 0x0107", exportClear(gen),
       privateOp(gen), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LoadEarlierStore();
    if (row.sealedAgain) Login(ch_);
    token_.reset();
    if (!row.edit.empty()) EditStore(row.edit);
    token_ = LoadToken();
    ASSERT_NE(token_, nullptr);
    ch_ = OpenChannel();
    Login(ch_);
    const Answer aimed = row.aim();
    EXPECT_NE(aimed.sw, kOk);
    EXPECT_EQ(aimed.data.size(), 0u);
    EXPECT_EQ(row.use().sw == kOk, row.usable);
    const std::vector<std::string> notices = token_->TakeNotices();
    const bool named = std::any_of(notices.begin(), notices.end(), [&](const std::string& n) {
      return !row.key.empty() && n.rfind(row.key + ":", 0) == 0;
    });
    EXPECT_EQ(named, !row.key.empty()) << (notices.empty() ? std::string("no notice") : notices.front());
    if (row.key.empty()) {
      EXPECT_TRUE(notices.empty()) << notices.front();
    }
  }
}

// A KEK sent to a token key (kekForm 1) is an RSA block the token opens for
// anyone logged in: as the raw private-key calculation's input, or imported
// as a working key in form 0x40, whose value then leaves in clear. So the
// KEK counts as having come in clear, and so does whatever comes in under
// it; the token no longer holds back keys whose wrapping the host can open.
TEST_F(ExportPolicyTest, AKekSentToATokenKeyIsTheHosts) {
  const RsaKey outside = RsaKey::Generate(1024);
  const Bytes secret = Value(16, 0x5A);
  const Bytes blob = Oaep(secret);
  const std::uint16_t kek = ImportKek(BasicKey(0), 1, blob);
  ASSERT_NE(kek, 0);

  // Anyone logged in reads the KEK from the blob it came in.
  EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {BasicKey(0)}, blob)).length, 128);
  const std::uint16_t copy = Handle(Run(Frame(command::kImportKey, ch_, {BasicKey(0), kFormRsa, kAes, 16}, blob)), "the blob as a key");
  const Answer out = Run(Frame(command::kExportKey, ch_, {copy, 0, kFormClear, kAes, 16}));
  ASSERT_EQ(out.sw, kOk);
  const LockedBytes recovered = OpenClearBlob(out.data, 16);
  EXPECT_EQ(Bytes(recovered.view().begin(), recovered.view().end()), secret);

  // So what comes in under it leaves as a clear key does, also after a
  // restart, and a KEK under it is clear too.
  const std::uint16_t working =
      Handle(Run(Frame(command::kImportKey, ch_, {kek, kFormUnderKek, kAes, 16}, WrapBlob(Family::kAes128, secret, Value(16, 7)))),
             "working key");
  const std::uint16_t priv =
      Handle(Run(Frame(command::kImportPrivateKey, ch_, {kek, 0}, SealTokenForm(outside, secret, kKekFormMagic))), "private key");
  const std::uint16_t inner = ImportKek(kek, 2, WrapBlob(Family::kAes128, secret, Value(16, 8)));
  const std::uint16_t underInner =
      Handle(Run(Frame(command::kImportKey, ch_, {inner, kFormUnderKek, kAes, 16}, WrapBlob(Family::kAes128, Value(16, 8), Value(16, 9)))),
             "under the inner KEK");
  EXPECT_EQ(Run(Frame(command::kExportKey, ch_, {working, 0, kFormClear, kAes, 16})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kExportKey, ch_, {underInner, 0, kFormClear, kAes, 16})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {priv, 0, 2})).sw, kOk);
  Reload();
  ch_ = OpenChannel();
  Login(ch_);
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {priv, 0, 2})).sw, kOk);
}

}  // namespace
}  // namespace sm::softtoken::testing
