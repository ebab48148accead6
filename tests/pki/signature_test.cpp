// SM_HashBlock on the host, SM_Signature and SM_Verify with the token's key
// operations played by the scripted device.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/token_fixture.h"
#include "test_files.h"

namespace {

using sm::test::Frame;
using sm::test::Reply;
using sm::test::Request;
using sm::test::kChannel;
using sm::test::Word;

using Block = std::array<std::uint8_t, 128>;
using Digest = std::array<std::uint8_t, 16>;

// MD5 by OpenSSL in one call, over the whole input at once.
Digest OneShotMd5(const std::vector<std::uint8_t>& data) {
  // The reference for the library's digest: it takes the input in one call, so it cannot share a
  // mistake made where pieces are joined.
  Digest digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr), 1);
  EXPECT_EQ(size, 16u);
  return digest;
}

// The block the library signs: 00 01, 109 bytes FF, 00, the bare digest.
Block ExpectedBlock(const std::vector<std::uint8_t>& data) {
  // The parts fill the block exactly: 2 + 109 + 1 + 16 = 128. The FF bytes are at 2 to 110, the
  // separator at 111 and the digest at 112 to 127.
  Block block;
  block[0] = 0x00;
  block[1] = 0x01;
  for (std::size_t i = 2; i < 111; ++i) block[i] = 0xFF;
  block[111] = 0x00;
  const Digest digest = OneShotMd5(data);
  std::copy(digest.begin(), digest.end(), block.begin() + 112);
  return block;
}

// i * 13 alone would repeat every 256 bytes; adding i >> 8 raises each following run by one, so
// byte 256 is seed + 1 where byte 0 is seed. Pieces that are skipped, repeated or swapped
// therefore change the digest.
std::vector<std::uint8_t> Data(std::size_t length, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
  return data;
}

// ---- SM_HashBlock ---------------------------------------------------------

TEST(HashBlock, Rfc1321TestSuite) {
  // RFC 1321, appendix A.5.
  struct Vector {
    const char* message;
    const char* digest;
  };
  const Vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.message);
    Digest digest;
    digest.fill(0xEE);
    std::uint32_t size = 0;
    // Handle 0 is enough here: hashing runs on the host and needs no open module.
    ASSERT_EQ(SM_HashBlock(0, reinterpret_cast<const uint8_t*>(v.message),
                           static_cast<uint32_t>(std::strlen(v.message)), digest.data(), &size),
              SM_OK);
    EXPECT_EQ(size, 16u);
    const std::vector<std::uint8_t> expected = sm::test::HexBytes(v.digest);
    EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()), expected);
  }
}

TEST(HashBlock, EmptyInputIsNotRead) {
  Digest digest{};
  std::uint32_t size = 0;
  // A null pointer is valid when the length is 0, and the result is the digest of the empty
  // message.
  ASSERT_EQ(SM_HashBlock(0, nullptr, 0, digest.data(), &size), SM_OK);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(digest, OneShotMd5({}));
}

TEST(HashBlock, LengthsAroundThePieceSizeAndAnyHandle) {
  // One byte below, at and above one and two pieces of 2048 bytes. 10000 bytes are four full
  // pieces and a rest of 1808.
  for (const std::size_t length : {2047u, 2048u, 2049u, 4095u, 4096u, 4097u, 10000u}) {
    const std::vector<std::uint8_t> data = Data(length, static_cast<std::uint8_t>(length));
    const Digest expected = OneShotMd5(data);
    // The handle has no influence on the digest, not even a value that belongs to no module.
    for (const std::uint32_t handle : {0u, 1u, 0xDEADBEEFu}) {
      SCOPED_TRACE(testing::Message() << length << " bytes, handle " << handle);
      Digest digest{};
      std::uint32_t size = 0;
      ASSERT_EQ(SM_HashBlock(handle, data.data(), static_cast<uint32_t>(length), digest.data(), &size), SM_OK);
      EXPECT_EQ(size, 16u);
      EXPECT_EQ(digest, expected);
    }
  }
}

// ---- SM_Signature and SM_Verify, frames -------------------------------------

class SignatureTest : public sm::test::TokenTest {};

TEST_F(SignatureTest, SignatureSendsTheBlockOfTheDigestToThePrivateKey) {
  // The block sent has the same size for every length of data, including none, because only the
  // digest goes into it.
  for (const std::size_t length : {0u, 5u, 2048u, 5000u}) {
    SCOPED_TRACE(testing::Message() << length << " bytes");
    Mark();
    const std::vector<std::uint8_t> data = Data(length, 7);
    Block token;
    // Any recognisable bytes will do: SM_Signature returns the token's answer without checking
    // that it is a real signature.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i ^ 0x3C);
    device_.Push(Reply::Ok(Frame(0, 128, token)));
    Block signature{};
    // The key handle 0x00020009 is cut to its low 16 bits, so the request below carries 9.
    ASSERT_EQ(SM_Signature(handle_, 0x00020009, data.data(), static_cast<uint32_t>(length), signature.data()), SM_OK);
    EXPECT_EQ(signature, token) << "the token's result, unchanged";

    const Request request = OnlyExchange();
    ASSERT_EQ(request.input.size(), 134u);
    // 41 is the private-key operation, the code SM_PrivateKeyCalc sends; the block follows the
    // three words at offset 6.
    EXPECT_EQ(Word(request.input, 0), 41);
    EXPECT_EQ(Word(request.input, 2), kChannel);
    EXPECT_EQ(Word(request.input, 4), 9);
    const Block expected = ExpectedBlock(data);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), request.input.begin() + 6));
  }
}

TEST_F(SignatureTest, SignatureFailuresLeaveTheSignatureAlone) {
  const std::vector<std::uint8_t> data = Data(100);
  struct Case {
    const char* what;
    Reply reply;
    std::uint16_t expected;
  };
  // The three ways the key operation can fail: the token's own status, a length other than 128,
  // and a failed transfer. Each is passed on unchanged as the result of SM_Signature.
  const Case cases[] = {
      {"token status", Reply::Ok(Frame(0x6982, 0)), 0x6982},
      {"length word 127", Reply::Ok(Frame(0, 127, std::vector<std::uint8_t>(127, 1))), SM_E_RESPONSE_LENGTH},
      {"transfer fault", Reply::Error(sm::test::kErrorIo), SM_E_EXCHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_.Push(c.reply);
    Block signature;
    signature.fill(0x77);
    EXPECT_EQ(SM_Signature(handle_, 1, data.data(), static_cast<uint32_t>(data.size()), signature.data()), c.expected);
    Block untouched;
    untouched.fill(0x77);
    EXPECT_EQ(signature, untouched);
  }
}

TEST_F(SignatureTest, NotOpenSendsNothing) {
  const std::uint32_t notOpen = NotOpenModule();
  // Taken after NotOpenModule, so that anything it may send is not charged to the calls below.
  const std::size_t before = device_.RequestCount();
  const std::vector<std::uint8_t> data = Data(10);
  Block block{};
  for (const std::uint32_t handle : {0u, notOpen}) {
    EXPECT_EQ(SM_Signature(handle, 1, data.data(), 10, block.data()), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_Verify(handle, 1, data.data(), 10, block.data()), SM_E_NOT_OPEN);
  }
  EXPECT_EQ(device_.RequestCount(), before);
}

TEST_F(SignatureTest, VerifySendsTheSignatureToThePublicKeyAndCompares) {
  const std::vector<std::uint8_t> data = Data(3000, 1);
  Block signature;
  for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(200 - i);
  // The device answers with the right block whatever signature it gets, so the test can use any
  // bytes as the signature and look at what is sent.
  device_.Push(Reply::Ok(Frame(0, 128, ExpectedBlock(data))));
  ASSERT_EQ(SM_Verify(handle_, 0x7FFF0003, data.data(), static_cast<uint32_t>(data.size()), signature.data()), SM_OK);

  const Request request = OnlyExchange();
  ASSERT_EQ(request.input.size(), 134u);
  EXPECT_EQ(request.outLength, 132u);
  // 40 is the public-key operation. The key handle 0x7FFF0003 is cut to 3, and the signature goes
  // out unchanged behind the three words.
  EXPECT_EQ(Word(request.input, 0), 40);
  EXPECT_EQ(Word(request.input, 2), kChannel);
  EXPECT_EQ(Word(request.input, 4), 3);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), request.input.begin() + 6));
}

TEST_F(SignatureTest, VerifyRefusesAChangeInAnyByteClassOfTheBlock) {
  const std::vector<std::uint8_t> data = Data(64, 2);
  struct Change {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  // Each part of the block is changed at its edges, so a comparison that covers only the digest,
  // or starts or ends one byte off, lets at least one of these through.
  const Change changes[] = {
      {"the leading 0x00", 0, 0x01},
      {"the 0x01", 1, 0x02},
      {"the 0x01 as 0x00", 1, 0x00},
      {"the first 0xFF", 2, 0xFE},
      {"a middle 0xFF", 57, 0x00},
      {"the last 0xFF", 110, 0x7F},
      {"the separating 0x00", 111, 0xFF},
      {"the first digest byte", 112, 0},
      {"the last digest byte", 127, 0},
  };
  const Block good = ExpectedBlock(data);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    Block changed = good;
    // The digest bytes depend on the data and may already equal the planned value. In that case
    // the lowest bit is flipped, 0 becoming 1, so the block always differs from the good one in
    // exactly one byte.
    changed[c.offset] = c.value == good[c.offset] ? static_cast<std::uint8_t>(c.value ^ 1) : c.value;
    ASSERT_NE(changed, good);
    device_.Push(Reply::Ok(Frame(0, 128, changed)));
    // The content of the signature does not matter here, because the scripted answer does not
    // depend on it.
    const Block signature{};
    EXPECT_EQ(SM_Verify(handle_, 1, data.data(), static_cast<uint32_t>(data.size()), signature.data()), SM_E_VERIFY);
  }
  {
    SCOPED_TRACE("no 0x01 at byte 1: refused before the data is read");
    // Data on a page the process may not read: reading it would end the test.
    void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    Block changed = good;
    changed[1] = 0x02;
    device_.Push(Reply::Ok(Frame(0, 128, changed)));
    const Block signature{};
    // Apart from byte 1 the block is the good one, so the refusal has to come from that byte
    // alone.
    EXPECT_EQ(SM_Verify(handle_, 1, static_cast<const std::uint8_t*>(unreadable), 64, signature.data()), SM_E_VERIFY);
    munmap(unreadable, 4096);
  }
  {
    SCOPED_TRACE("other data");
    device_.Push(Reply::Ok(Frame(0, 128, good)));
    // Another seed gives other data of the same length. The block is well formed, so only the
    // comparison of the digests can refuse it.
    const std::vector<std::uint8_t> other = Data(64, 3);
    const Block signature{};
    EXPECT_EQ(SM_Verify(handle_, 1, other.data(), static_cast<uint32_t>(other.size()), signature.data()), SM_E_VERIFY);
  }
}

TEST_F(SignatureTest, VerifyReturnsTheKeyOperationsFailure) {
  const std::vector<std::uint8_t> data = Data(64);
  struct Case {
    const char* what;
    Reply reply;
    std::uint16_t expected;
  };
  // The first answer carries the very block that would verify; its status still decides, so a
  // failed key operation can never count as a valid signature.
  const Case cases[] = {
      {"token status", Reply::Ok(Frame(0x6A88, 128, ExpectedBlock(data))), 0x6A88},
      {"length word 129", Reply::Ok(Frame(0, 129, ExpectedBlock(data))), SM_E_RESPONSE_LENGTH},
      {"transfer fault", Reply::Error(sm::test::kErrorIo), SM_E_EXCHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_.Push(c.reply);
    const Block signature{};
    EXPECT_EQ(SM_Verify(handle_, 1, data.data(), static_cast<uint32_t>(data.size()), signature.data()), c.expected);
  }
}

// ---- A real RSA key behind the scripted device ------------------------------

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The raw RSA operation (no padding) of `key` on a 128-byte block: the
// private one (m^d) or the public one (c^e).
std::optional<Block> RawRsa(EVP_PKEY* key, bool usePrivate, const std::uint8_t* input) {
  // Without padding, decryption is the bare private operation and encryption the bare public one.
  // The input, read as a number, must be below the modulus; a block from ExpectedBlock is, since
  // it starts with 00 while a 1024-bit modulus has its top bit set.
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
  Block output{};
  // Goes in as the space available and comes back as the number of bytes written, which is why it
  // is checked against 128 at the end.
  std::size_t length = output.size();
  bool ok = context != nullptr;
  if (ok && usePrivate) {
    ok = EVP_PKEY_decrypt_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
         EVP_PKEY_decrypt(context, output.data(), &length, input, 128) == 1;
  } else if (ok) {
    ok = EVP_PKEY_encrypt_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
         EVP_PKEY_encrypt(context, output.data(), &length, input, 128) == 1;
  }
  // Reached after success and failure alike, so the context is released on every path; a null
  // context is accepted.
  EVP_PKEY_CTX_free(context);
  if (!ok || length != 128) return std::nullopt;
  return output;
}

TEST_F(SignatureTest, SignaturesOfARealKeyOpenToTheBlockAndVerify) {
  const KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  ASSERT_TRUE(key);
  // Key handle 5 is the private key, 6 the public one.
  Script([&](const Request& r, std::size_t, const Reply&) -> std::optional<Reply> {
    // Only key operations, which are 134 bytes long, are played here; for other requests this
    // function supplies no reply.
    if (r.code != sm::test::kCodeExchange || r.input.size() != 134) return std::nullopt;
    const std::uint16_t code = Word(r.input, 0);
    const std::uint16_t keyHandle = Word(r.input, 4);
    // Command and key handle have to match as a pair, so using the private key's handle for a
    // public operation is answered like an unknown key.
    const bool privateKey = code == sm::command::kPrivateKeyCalc && keyHandle == 5;
    const bool publicKey = code == sm::command::kPublicKeyCalc && keyHandle == 6;
    if (!privateKey && !publicKey) return Reply::Ok(Frame(0x6A88, 0));
    const std::optional<Block> result = RawRsa(key.get(), privateKey, r.input.data() + 6);
    // A status of its own keeps a failed RSA operation in the test apart from an unknown key
    // handle, which gives 0x6A88.
    if (!result) return Reply::Ok(Frame(0x6F00, 0));
    return Reply::Ok(Frame(0, 128, *result));
  });

  // 4321 bytes are two full pieces of 2048 and a rest of 225, so the signed digest spans several
  // pieces.
  const std::vector<std::uint8_t> data = Data(4321, 9);
  Block signature{};
  ASSERT_EQ(SM_Signature(handle_, 5, data.data(), static_cast<uint32_t>(data.size()), signature.data()), SM_OK);

  // OpenSSL's own public operation opens it to 00 01 FF..FF 00 MD5(data).
  const std::optional<Block> opened = RawRsa(key.get(), false, signature.data());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, ExpectedBlock(data));

  // It is not an RSASSA-PKCS1-v1_5 signature with MD5 (no DigestInfo).
  EVP_MD_CTX* check = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(check, nullptr, EVP_md5(), nullptr, key.get()), 1);
  // The check must fail although key, data and digest are right, because a standard verification
  // expects the digest wrapped in a DigestInfo.
  EXPECT_NE(EVP_DigestVerify(check, signature.data(), signature.size(), data.data(), data.size()), 1);
  EVP_MD_CTX_free(check);

  EXPECT_EQ(SM_Verify(handle_, 6, data.data(), static_cast<uint32_t>(data.size()), signature.data()), SM_OK);
  std::vector<std::uint8_t> other = data;
  // A single changed bit in the data is enough to make the digest, and with it the block, differ.
  other[1000] ^= 0x40;
  EXPECT_EQ(SM_Verify(handle_, 6, other.data(), static_cast<uint32_t>(other.size()), signature.data()), SM_E_VERIFY);
  // One less than the signature as a number: still below the modulus, so the
  // public operation runs and opens it to something else.
  Block changed = signature;
  // Looks for the last byte that is not zero: decrementing a 0x00 would wrap to 0xFF and make the
  // number larger, possibly beyond the modulus.
  std::size_t last = changed.size() - 1;
  while (changed[last] == 0) --last;
  --changed[last];
  EXPECT_EQ(SM_Verify(handle_, 6, data.data(), static_cast<uint32_t>(data.size()), changed.data()), SM_E_VERIFY);
  // Handle 7 matches neither key, so the device's 0x6A88 has to come back as it is and not as a
  // failed verification.
  EXPECT_EQ(SM_Verify(handle_, 7, data.data(), static_cast<uint32_t>(data.size()), signature.data()), 0x6A88);
  // The script refers to `key`, which is destroyed when the test body ends, so it is removed
  // before any later request could run it.
  Script(nullptr);
}

}  // namespace
