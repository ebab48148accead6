// End to end against the soft token (smtokend): round trips for every
// family and mode it offers, ciphertexts and MACs checked against OpenSSL
// with the keys the test imported, and keys moved under a key-encryption
// key. The token's algorithms are those of its datasheet: two- and
// three-key triple DES and AES-128 in ECB or CBC from a zero block, and
// CMAC truncated to 8 bytes.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"

namespace sm::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Steps by 7 modulo 251. The two share no factor, so 251 bytes in a row are all different before
// the run repeats. With seed 0x31 the bytes start 49, 56, 63.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return out;
}

Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr), 1);
  return digest;
}

// key || check value, the form 0x10 blob (and the kekForm 0 blob).
Bytes ClearBlob(const Bytes& key) {
  // The check value is the start of SHA-256 over this label and the key, cut to the key's own
  // length. A 16-byte key therefore gives a 32-byte blob and a 24-byte key a 48-byte one. The
  // digest has 32 bytes, so no longer key can be used here.
  Bytes in = {'s', 'm', 't', 'o', 'k', 'e', 'n', 'd', ' ', 'k', 'c', 'v'};
  in.insert(in.end(), key.begin(), key.end());
  const Bytes check = Sha256(in);
  Bytes blob = key;
  blob.insert(blob.end(), check.begin(), check.begin() + static_cast<std::ptrdiff_t>(key.size()));
  return blob;
}

// Ties the identifier a clear key is imported under to the OpenSSL ciphers that must give the same
// result. The block size decides which unpadded lengths a family is tested with.
struct Family {
  const char* name;
  std::uint32_t clearAlgorithm;  // form 0x10
  std::size_t keyLength;
  std::size_t block;
  const char* ecb;
  const char* cbc;
};
// The order matters: tests below pick three-key triple DES as row 1 and AES-128 as row 2.
const Family kFamilies[] = {
    {"two-key triple DES", 0x11, 16, 8, "DES-EDE", "DES-EDE-CBC"},
    {"three-key triple DES", 0x12, 24, 8, "DES-EDE3", "DES-EDE3-CBC"},
    {"AES-128", 0x110, 16, 16, "AES-128-ECB", "AES-128-CBC"},
};

// A DES key with odd parity in every byte (harmless for AES).
Bytes KeyFor(const Family& f) {
  Bytes key = Pattern(f.keyLength, 0x31);
  for (std::uint8_t& b : key) {
    // Bit 0 is the parity bit, so it is cleared before the other seven are counted. 0x31 becomes
    // 0x30 with two bits set, which is even, so it returns to 0x31; 0x38 has three bits set and
    // stays.
    b &= 0xFE;
    if (__builtin_popcount(b) % 2 == 0) b |= 1;
  }
  return key;
}

// The whole message through OpenSSL, no padding, zero IV.
Bytes Reference(const char* cipherName, const Bytes& key, const Bytes& data, bool encrypt) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, cipherName, nullptr),
                                                                 EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EXPECT_NE(cipher, nullptr) << cipherName;
  // The EXPECT above does not stop the function, so this return keeps a null cipher or context
  // from being used.
  if (!cipher || !ctx) return {};
  // Sixteen zero bytes cover the AES block; triple DES in CBC reads the first 8, and ECB uses
  // none.
  const std::array<std::uint8_t, 16> iv{};
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr), 1);
  // Padding is on by default and would add a block when encrypting. With it off the data must be a
  // whole number of blocks, or the final call fails.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m), 1);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// CMAC is built on the block cipher that the CBC name selects. AES gives a 16-byte tag, of which
// the first 8 are kept; triple DES gives 8 to begin with.
Bytes Cmac8(const char* cbcName, const Bytes& key, const Bytes& data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr,
                                                                EVP_MAC_CTX_free);
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return {};
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cbcName), 0),
      OSSL_PARAM_construct_end()};
  Bytes tag(16);
  std::size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx.get(), data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx.get(), tag.data(), &n, tag.size()), 1);
  tag.resize(8);
  return tag;
}

// PKCS#7 to a multiple of 16, as the library pads.
Bytes Padded(Bytes data) {
  // p runs from 1 to 16 and is never 0: 15 bytes get one byte of value 1, while 16 bytes or none
  // get a full 16. The same rule serves the triple DES families, although their block is 8.
  const std::size_t p = 16 - data.size() % 16;
  data.insert(data.end(), p, static_cast<std::uint8_t>(p));
  return data;
}

// Gives each test a running token and a logged-in module handle. dir_ is declared before token_,
// which needs its path, so on destruction the process is stopped before the directory object goes.
// The handle is closed in TearDown, while the token still runs.
class SoftTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first so that a token that failed to start shows its log instead of a puzzling open
    // error.
    ASSERT_TRUE(token_.ok()) << token_.log();
    ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
    ASSERT_EQ(SM_Login(handle_, kSoftTokenPin), SM_OK);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so the handle may still be 0.
    if (handle_ != 0) SM_CloseSecModule(handle_);
  }

  std::uint32_t ImportClear(const Family& f, const Bytes& key) {
    std::uint32_t keyHandle = 0;
    // The temporary blob lives until the end of the full expression, so its pointer is valid for
    // the call. The 0 after it means that no transfer key wraps the blob.
    EXPECT_EQ(SM_ImportKey(handle_, ClearBlob(key).data(), 0, f.clearAlgorithm, &keyHandle), SM_OK);
    return keyHandle;
  }

  TempDeviceDir dir_;
  SoftTokenProcess token_{dir_.path()};
  std::uint32_t handle_ = 0;
};

TEST_F(SoftTokenTest, CipherRoundTripsMatchOpenSsl) {
  // Across the 2032-byte chunk boundaries; unpadded lengths are whole
  // cipher blocks, as the token requires.
  const std::uint32_t paddedLengths[] = {0, 1, 15, 16, 17, 2015, 2031, 2032, 2033, 2047, 4063, 4064, 4065, 5000};
  // The lengths 8, 2040 and 4072 are multiples of 8 but not of 16, so only the triple DES families
  // run them.
  const std::uint32_t unpaddedLengths[] = {0, 8, 16, 2016, 2032, 2040, 2048, 4064, 4072, 4080, 4992};
  for (const Family& f : kFamilies) {
    const Bytes key = KeyFor(f);
    const std::uint32_t keyHandle = ImportClear(f, key);
    for (std::uint32_t mode : {0u, 1u}) {
      for (bool padding : {true, false}) {
        for (std::uint32_t length : padding ? std::vector<std::uint32_t>(std::begin(paddedLengths), std::end(paddedLengths))
                                            : std::vector<std::uint32_t>(std::begin(unpaddedLengths), std::end(unpaddedLengths))) {
          if (length % f.block != 0 && !padding) continue;
          SCOPED_TRACE(::testing::Message() << f.name << (mode ? " CBC" : " ECB") << (padding ? " padded " : " unpadded ")
                                            << length);
          const Bytes plain = Pattern(length, static_cast<std::uint8_t>(length));
          // Padding adds at most 16 bytes, so this is enough in both cases.
          Bytes cipher(length + 16);
          std::uint32_t cipherLength = 0;
          ASSERT_EQ(SM_EncryptInit(handle_, keyHandle, mode), SM_OK);
          // The final call carries the whole message without an update before it, so splitting it
          // into chunks is up to the library.
          ASSERT_EQ(SM_EncryptFinal(handle_, plain.data(), length, cipher.data(), padding, &cipherLength), SM_OK);
          cipher.resize(cipherLength);
          // For a padded length of 2032 the expected ciphertext is 2048 bytes, a whole block of
          // padding included.
          EXPECT_EQ(cipher, Reference(mode ? f.cbc : f.ecb, key, padding ? Padded(plain) : plain, true));

          // Has room for the padding too, though backLength should count only the plaintext.
          Bytes back(cipherLength);
          std::uint32_t backLength = 0;
          ASSERT_EQ(SM_DecryptInit(handle_, keyHandle, mode), SM_OK);
          ASSERT_EQ(SM_DecryptFinal(handle_, cipher.data(), cipherLength, back.data(), padding, &backLength), SM_OK);
          back.resize(backLength);
          EXPECT_EQ(back, plain);
        }
      }
    }
  }
}

TEST_F(SoftTokenTest, UpdatesAndFinalChainAsOneStream) {
  const Family& f = kFamilies[2];
  const Bytes key = KeyFor(f);
  const std::uint32_t keyHandle = ImportClear(f, key);
  const Bytes plain = Pattern(5000, 3);
  // 5000 leaves 8 over a multiple of 16, so the padding adds 8 bytes.
  Bytes cipher(5008);
  std::uint32_t tail = 0;
  ASSERT_EQ(SM_EncryptInit(handle_, keyHandle, 1), SM_OK);
  // The first update is longer than one 2032-byte chunk and the second is exactly one, which
  // leaves 920 bytes from offset 4080. Those are padded to 928, the tail checked below. The result
  // must equal one pass by OpenSSL, which holds only if the CBC chain carries over from call to
  // call.
  ASSERT_EQ(SM_EncryptUpdate(handle_, plain.data(), 2048, cipher.data()), SM_OK);
  ASSERT_EQ(SM_EncryptUpdate(handle_, plain.data() + 2048, 2032, cipher.data() + 2048), SM_OK);
  ASSERT_EQ(SM_EncryptFinal(handle_, plain.data() + 4080, 920, cipher.data() + 4080, 1, &tail), SM_OK);
  EXPECT_EQ(tail, 928u);
  EXPECT_EQ(cipher, Reference(f.cbc, key, Padded(plain), true));

  Bytes back(5008);
  ASSERT_EQ(SM_DecryptInit(handle_, keyHandle, 1), SM_OK);
  // The split differs from the encrypting side: two chunks here and 944 bytes in the final call.
  // Removing 8 bytes of padding leaves 936, and 4064 + 936 is 5000 again.
  ASSERT_EQ(SM_DecryptUpdate(handle_, cipher.data(), 4064, back.data()), SM_OK);
  ASSERT_EQ(SM_DecryptFinal(handle_, cipher.data() + 4064, 944, back.data() + 4064, 1, &tail), SM_OK);
  EXPECT_EQ(tail, 936u);
  back.resize(4064 + tail);
  EXPECT_EQ(back, plain);
}

TEST_F(SoftTokenTest, MacMatchesCmacOverTheFinalBlockArea) {
  constexpr std::uint32_t kTrailer = 0x80000001;
  for (const Family& f : kFamilies) {
    const Bytes key = KeyFor(f);
    const std::uint32_t keyHandle = ImportClear(f, key);
    for (std::uint32_t length : {0u, 12u, 13u, 15u, 16u, 2032u, 2052u, 4064u, 5000u}) {
      SCOPED_TRACE(::testing::Message() << f.name << " length " << length);
      const Bytes data = Pattern(length, 9);
      // What the token MACs: the data, the filler, the trailer LSB first.
      Bytes macced = data;
      const std::size_t t = length % 16;
      // The filler brings the length to 12 modulo 16, so that the 4-byte trailer completes a
      // block. Length 0 gets 12 filler bytes and length 12 gets none. Length 13 has no room left
      // for the trailer in its block, so it gets 15, reaching 28 and then 32.
      macced.resize(length + (t <= 12 ? 12 - t : 28 - t), 0xAA);
      // The trailer goes in as 01 00 00 80.
      for (int i = 0; i < 4; ++i) macced.push_back(static_cast<std::uint8_t>(kTrailer >> (8 * i)));

      std::array<std::uint8_t, 8> mac{};
      ASSERT_EQ(SM_MacInit(handle_, keyHandle), SM_OK);
      ASSERT_EQ(SM_MacFinal(handle_, data.data(), length, kTrailer, mac.data()), SM_OK);
      EXPECT_EQ(Bytes(mac.begin(), mac.end()), Cmac8(f.cbc, key, macced));

      // Applies to 2052, 4064 and 5000, leaving 4, 2016 and 2952 bytes for the final call. As 2048
      // is a multiple of 16, the filler stays the same.
      if (length >= 2048) {  // the same MAC fed in two calls
        std::array<std::uint8_t, 8> split{};
        ASSERT_EQ(SM_MacInit(handle_, keyHandle), SM_OK);
        ASSERT_EQ(SM_MacUpdate(handle_, data.data(), 2048), SM_OK);
        ASSERT_EQ(SM_MacFinal(handle_, data.data() + 2048, length - 2048, kTrailer, split.data()), SM_OK);
        EXPECT_EQ(split, mac);
      }
    }
  }
}

TEST_F(SoftTokenTest, AKeyExportedUnderAKekImportsBack) {
  const Bytes kek = Pattern(16, 0x44);
  std::uint32_t kekHandle = 0;
  ASSERT_EQ(SM_ImportKEK(handle_, ClearBlob(kek).data(), 0, 0, &kekHandle), SM_OK);

  // A key the host brought in clear may leave under any KEK; one the token
  // generated never leaves (the soft token's export policy).
  const std::uint32_t original = ImportClear(kFamilies[2], Pattern(16, 0x21));
  std::array<std::uint8_t, 32> blob{};
  ASSERT_EQ(SM_ExportKey(handle_, original, blob.data(), kekHandle, 0x180), SM_OK);
  std::uint32_t imported = 0;
  ASSERT_EQ(SM_ImportKey(handle_, blob.data(), kekHandle, 0x180, &imported), SM_OK);
  // The import must create a second key object, not hand back the handle of the first.
  EXPECT_NE(imported, original);
  std::uint32_t generated = 0;
  // Shows that the refusal depends on where the key came from, as the KEK and the form are those
  // that worked above.
  ASSERT_EQ(SM_GenerateKey(handle_, 0x100, &generated), SM_OK);
  std::array<std::uint8_t, 32> refused{};
  EXPECT_EQ(SM_ExportKey(handle_, generated, refused.data(), kekHandle, 0x180), 0x8669);  // 69 86

  // The same key: the same ciphertext under both handles.
  const Bytes plain = Pattern(64, 1);
  // The lambda returns a value, so it has to use EXPECT; ASSERT works only in functions returning
  // void. It runs ECB without padding over four AES blocks, so equal keys give equal output.
  auto encrypt = [&](std::uint32_t keyHandle) {
    Bytes out(64);
    std::uint32_t n = 0;
    EXPECT_EQ(SM_EncryptInit(handle_, keyHandle, 0), SM_OK);
    EXPECT_EQ(SM_EncryptFinal(handle_, plain.data(), 64, out.data(), 0, &n), SM_OK);
    EXPECT_EQ(n, 64u);
    return out;
  };
  EXPECT_EQ(encrypt(imported), encrypt(original));
  // Without this, the equality above would also hold if neither call had encrypted anything.
  EXPECT_NE(encrypt(imported), plain);

  // A key imported in clear leaves in clear as it came.
  const Family& f = kFamilies[1];
  const Bytes key = KeyFor(f);
  const std::uint32_t clear = ImportClear(f, key);
  // 24 key bytes and 24 check bytes.
  std::array<std::uint8_t, 48> back{};
  ASSERT_EQ(SM_ExportKey(handle_, clear, back.data(), 0, f.clearAlgorithm), SM_OK);
  EXPECT_EQ(Bytes(back.begin(), back.end()), ClearBlob(key));

  EXPECT_EQ(SM_DestroyKey(handle_, imported), SM_OK);
  EXPECT_NE(SM_EncryptInit(handle_, imported, 0), SM_OK) << "a destroyed key is gone";
  EXPECT_EQ(SM_DestroyKEK(handle_, kekHandle), SM_OK);
  // This blob imported before, so what has changed is that its KEK is gone.
  EXPECT_NE(SM_ImportKey(handle_, blob.data(), kekHandle, 0x180, &imported), SM_OK);
}

TEST_F(SoftTokenTest, SpecialSlotsKeepWhatWasWritten) {
  const Bytes big = Pattern(128, 5), small = Pattern(32, 99);
  // The long blob has to be written to slot 2 before the short one, so that the bytes after the
  // first 32 can be seen to survive.
  ASSERT_EQ(SM_WriteSpecKEK(handle_, big.data(), 1, 2), SM_OK);
  ASSERT_EQ(SM_WriteSpecKEK(handle_, small.data(), 0, 2), SM_OK);
  ASSERT_EQ(SM_WriteSpecKEK(handle_, small.data(), 2, 3), SM_OK);
  std::array<std::uint8_t, 128> slot2{};
  // Form 1 reads all 128 bytes of the slot, although the last write to it was a 32-byte form.
  ASSERT_EQ(SM_ReadSpecKEK(handle_, slot2.data(), 1, 2), SM_OK);
  Bytes expected = small;
  expected.insert(expected.end(), big.begin() + 32, big.end());  // a short blob leaves the rest
  EXPECT_EQ(Bytes(slot2.begin(), slot2.end()), expected);
  std::array<std::uint8_t, 32> slot3{};
  ASSERT_EQ(SM_ReadSpecKEK(handle_, slot3.data(), 2, 3), SM_OK);
  EXPECT_EQ(Bytes(slot3.begin(), slot3.end()), small);
}

}  // namespace
}  // namespace sm::test
