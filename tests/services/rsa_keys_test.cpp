// RSA key management on the token: request frames, required length words,
// the handles taken from the answers, form checks and the low 16 bits of a
// handle argument.
#include <cstring>
#include <functional>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

using RsaKeysTest = TokenTest;

// Writes each word low byte first, the order used in the frames: 0xABCD becomes CD AB.
std::vector<std::uint8_t> Header(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t w : words) {
    bytes.push_back(static_cast<std::uint8_t>(w));
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return bytes;
}
// Takes the first vector by value and extends that copy, so a header and a key pattern can be
// joined in a table entry without changing either source.
std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame is the command code, the channel, the 16-bit arguments and then any key data. Key handle
// arguments are cut to their low 16 bits without an error: 0x1ABCD is sent as 0xABCD, 0xFFFF0102
// as 0x0102 and 0x10000 as 0. The form decides how many key bytes travel, 708 for form 2 and 720
// for forms 0 and 1.
TEST_F(RsaKeysTest, RequestFrames) {
  const std::vector<std::uint8_t> publicKey = Pattern(260, 0x40);
  const std::vector<std::uint8_t> privateBlob = Pattern(708, 0x50);
  const std::vector<std::uint8_t> privateOpaque = Pattern(720, 0x60);
  std::uint32_t keyHandle = 0, second = 0;
  std::vector<std::uint8_t> out(720);
  // Views the 720-byte buffer as a public key blob, so one buffer serves both kinds of export; a
  // public key fills its first 260 bytes.
  auto* outBlob = reinterpret_cast<RsaPublicKeyBlob*>(out.data());
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    Reply reply;
    std::vector<std::uint8_t> frame;
    // Room offered for the answer: 4 bytes for status and length word plus the expected data. A
    // returned handle gives 4 + 2 = 6, two handles 8, a public key 264, and a private key 712 or
    // 724 depending on the form.
    std::uint32_t offered;
  } const cases[] = {
      {"basic key 2", [&] { return SM_GetBasicKeyHandle(handle_, 2, &keyHandle); }, Reply::Ok(Frame(0, 2, {1, 0})),
       Header({14, kChannel, 2}), 6},
      {"generate pair", [&] { return SM_GenerateKeyPair(handle_, &keyHandle, &second); },
       Reply::Ok(Frame(0, 4, {1, 0, 2, 0})), Header({19, kChannel}), 8},
      {"import public",
       [&] { return SM_ImportPublicKey(handle_, reinterpret_cast<const RsaPublicKeyBlob*>(publicKey.data()), &keyHandle); },
       Reply::Ok(Frame(0, 2, {1, 0})), Concat(Header({20, kChannel}), publicKey), 6},
      {"import private form 2",
       [&] { return SM_ImportPrivateKey(handle_, privateBlob.data(), 0x10005, 2, &keyHandle); },
       Reply::Ok(Frame(0, 2, {1, 0})), Concat(Header({21, kChannel, 5, 2}), privateBlob), 6},
      {"import private form 1",
       [&] { return SM_ImportPrivateKey(handle_, privateOpaque.data(), 9, 1, &keyHandle); },
       Reply::Ok(Frame(0, 2, {1, 0})), Concat(Header({21, kChannel, 9, 1}), privateOpaque), 6},
      {"export public", [&] { return SM_ExportPublicKey(handle_, 0x1ABCD, outBlob); },
       Reply::Ok(Frame(0, 260, publicKey)), Header({22, kChannel, 0xABCD}), 264},
      {"export private form 0", [&] { return SM_ExportPrivateKey(handle_, 0x20011, out.data(), 0x30004, 0); },
       Reply::Ok(Frame(0, 720, privateOpaque)), Header({23, kChannel, 0x11, 4, 0}), 724},
      {"export private form 2", [&] { return SM_ExportPrivateKey(handle_, 3, out.data(), 4, 2); },
       Reply::Ok(Frame(0, 708, privateBlob)), Header({23, kChannel, 3, 4, 2}), 712},
      {"destroy public", [&] { return SM_DestroyPublicKey(handle_, 0xFFFF0102); }, Reply::Ok(Frame(0, 0)),
       Header({24, kChannel, 0x0102}), 4},
      {"destroy private", [&] { return SM_DestroyPrivateKey(handle_, 0x10000); }, Reply::Ok(Frame(0, 0)),
       Header({25, kChannel, 0}), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    // The answer must be queued before the call, because the exchange takes place inside it.
    device_.Push(c.reply);
    ASSERT_EQ(c.call(), SM_OK);
    // Also checks that the operation took a single exchange; even the 720-byte keys are not split.
    const Request r = OnlyExchange();
    EXPECT_EQ(r.input, c.frame);
    EXPECT_EQ(r.outLength, c.offered);
  }
}

// Handles come low byte first and are widened without a sign: 34 12 is 0x1234 and 02 80 is 0x8002,
// not a negative number. No value is reserved, so FF FF is returned as the ordinary handle 65535.
TEST_F(RsaKeysTest, AnswersAreTakenAsTheTokenGivesThem) {
  std::uint32_t keyHandle = 0;
  device_.Push(Reply::Ok(Frame(0, 2, {0xFF, 0xFF})));
  ASSERT_EQ(SM_GetBasicKeyHandle(handle_, 0, &keyHandle), SM_OK);
  EXPECT_EQ(keyHandle, 65535u);

  const std::vector<std::uint8_t> publicKey = Pattern(260, 0x40);
  device_.Push(Reply::Ok(Frame(0, 2, {0x34, 0x12})));
  ASSERT_EQ(SM_ImportPublicKey(handle_, reinterpret_cast<const RsaPublicKeyBlob*>(publicKey.data()), &keyHandle), SM_OK);
  EXPECT_EQ(keyHandle, 0x1234u);

  const std::vector<std::uint8_t> key = Pattern(720, 1);
  device_.Push(Reply::Ok(Frame(0, 2, {0x02, 0x80})));
  ASSERT_EQ(SM_ImportPrivateKey(handle_, key.data(), 0, 0, &keyHandle), SM_OK);
  EXPECT_EQ(keyHandle, 0x8002u);

  RsaPublicKeyBlob blob{};
  device_.Push(Reply::Ok(Frame(0, 260, publicKey)));
  ASSERT_EQ(SM_ExportPublicKey(handle_, 1, &blob), SM_OK);
  EXPECT_EQ(std::memcmp(&blob, publicKey.data(), 260), 0);

  // Exactly the size of form 2, so the caller need not provide the 720 bytes of the other forms.
  std::vector<std::uint8_t> exported(708);
  device_.Push(Reply::Ok(Frame(0, 708, std::span(key.data(), 708))));
  ASSERT_EQ(SM_ExportPrivateKey(handle_, 1, exported.data(), 0, 2), SM_OK);
  EXPECT_TRUE(std::equal(exported.begin(), exported.end(), key.begin()));
}

// Unlike the other calls that return handles, generation accepts whatever length word comes with
// status 0, be it 0 or 0xFFFF. The public handle is the first word of the data and the private
// handle the second.
TEST_F(RsaKeysTest, GeneratedHandlesAreTakenWithoutALengthCheck) {
  for (std::uint16_t lengthWord : {0, 4, 99, 0xFFFF}) {
    SCOPED_TRACE(lengthWord);
    // The filled upper halves show that the full 32 bits are written: 0x21 must come back, not
    // 0xDEAD0021.
    std::uint32_t publicHandle = 0xDEADBEEF, privateHandle = 0xDEADBEEF;
    device_.Push(Reply::Ok(Frame(0, lengthWord, {0x21, 0x00, 0xFF, 0xFF})));
    ASSERT_EQ(SM_GenerateKeyPair(handle_, &publicHandle, &privateHandle), SM_OK);
    EXPECT_EQ(publicHandle, 0x21u);
    EXPECT_EQ(privateHandle, 0xFFFFu);
  }
}

// Output arguments change on success alone. The length word must match exactly: 2 for a handle,
// 260 for a public key, 708 or 720 for a private key according to the form, so 720 is wrong for
// form 2 even though it is larger. Token statuses pass through as they are, including 0xC063,
// which the secure memory calls map. A failed exchange gives SM_E_EXCHANGE for either device
// error.
TEST_F(RsaKeysTest, WrongLengthWordsAndTokenStatusesLeaveOutputsUntouched) {
  // These values and the 0xEE fill are shared by the whole table and never reset. A case that
  // wrote to an output would therefore fail its own checks and those of the cases after it.
  std::uint32_t keyHandle = 0xDEADBEEF, second = 0xDEADBEEF;
  std::vector<std::uint8_t> out(720, 0xEE);
  const std::vector<std::uint8_t> key = Pattern(720, 1);
  auto* outBlob = reinterpret_cast<RsaPublicKeyBlob*>(out.data());
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    Reply reply;
    std::uint16_t expected;
  } const cases[] = {
      {"basic key length 4", [&] { return SM_GetBasicKeyHandle(handle_, 1, &keyHandle); },
       Reply::Ok(Frame(0, 4, {1, 0})), SM_E_RESPONSE_LENGTH},
      {"import public length 0",
       [&] { return SM_ImportPublicKey(handle_, reinterpret_cast<const RsaPublicKeyBlob*>(key.data()), &keyHandle); },
       Reply::Ok(Frame(0, 0, {1, 0})), SM_E_RESPONSE_LENGTH},
      {"import private length 3", [&] { return SM_ImportPrivateKey(handle_, key.data(), 0, 2, &keyHandle); },
       Reply::Ok(Frame(0, 3, {1, 0})), SM_E_RESPONSE_LENGTH},
      {"export public length 259", [&] { return SM_ExportPublicKey(handle_, 1, outBlob); },
       Reply::Ok(Frame(0, 259, std::span(key.data(), 260))), SM_E_RESPONSE_LENGTH},
      {"export private form 0 length 708", [&] { return SM_ExportPrivateKey(handle_, 1, out.data(), 0, 0); },
       Reply::Ok(Frame(0, 708, key)), SM_E_RESPONSE_LENGTH},
      {"export private form 2 length 720", [&] { return SM_ExportPrivateKey(handle_, 1, out.data(), 0, 2); },
       Reply::Ok(Frame(0, 720, std::span(key.data(), 708))), SM_E_RESPONSE_LENGTH},
      // A non-zero status comes before the length check and is never mapped.
      {"basic key status C063", [&] { return SM_GetBasicKeyHandle(handle_, 1, &keyHandle); },
       Reply::Ok(Frame(0xC063, 2, {1, 0})), 0xC063},
      {"generate status", [&] { return SM_GenerateKeyPair(handle_, &keyHandle, &second); },
       Reply::Ok(Frame(0x6A84, 4, {1, 0, 2, 0})), 0x6A84},
      {"export private status", [&] { return SM_ExportPrivateKey(handle_, 1, out.data(), 0, 0); },
       Reply::Ok(Frame(0xFFFF, 720, key)), 0xFFFF},
      {"destroy public status", [&] { return SM_DestroyPublicKey(handle_, 1); }, Reply::Ok(Frame(0xC063, 0)), 0xC063},
      {"destroy private status", [&] { return SM_DestroyPrivateKey(handle_, 1); }, Reply::Ok(Frame(0x6A88, 0)),
       0x6A88},
      {"export public exchange fails", [&] { return SM_ExportPublicKey(handle_, 1, outBlob); },
       Reply::Error(kErrorIo), SM_E_EXCHANGE},
      {"generate exchange fails", [&] { return SM_GenerateKeyPair(handle_, &keyHandle, &second); },
       Reply::Error(kErrorNoDevice), SM_E_EXCHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.Push(c.reply);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(keyHandle, 0xDEADBEEFu);
    EXPECT_EQ(second, 0xDEADBEEFu);
    EXPECT_EQ(out, std::vector<std::uint8_t>(720, 0xEE));
  }
}

// The handle is checked first: basic key 3 or form 3 gives SM_E_NOT_OPEN on a module that is not
// open and SM_E_UNSUPPORTED on an open one. Basic key numbers and forms are compared in full
// width, unlike key handles, which are cut to 16 bits. 0x10000 is therefore refused and not taken
// as 0.
TEST_F(RsaKeysTest, RefusedArgumentsSendNothing) {
  std::uint32_t notOpen = 0;
  // Gives a non-zero handle without an open module; the last case uses handle 0 and must get the
  // same answer.
  ASSERT_EQ(SM_ImportDeviceHandle(0, &notOpen), SM_OK);
  std::uint32_t keyHandle = 0xDEADBEEF, second = 0xDEADBEEF;
  std::vector<std::uint8_t> buffer(720, 0xEE);
  auto* blob = reinterpret_cast<RsaPublicKeyBlob*>(buffer.data());
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    std::uint16_t expected;
  } const cases[] = {
      {"basic key 3", [&] { return SM_GetBasicKeyHandle(handle_, 3, &keyHandle); }, SM_E_UNSUPPORTED},
      {"basic key 0x10000", [&] { return SM_GetBasicKeyHandle(handle_, 0x10000, &keyHandle); }, SM_E_UNSUPPORTED},
      {"import private form 3", [&] { return SM_ImportPrivateKey(handle_, buffer.data(), 0, 3, &keyHandle); },
       SM_E_UNSUPPORTED},
      {"export private form 0x10000", [&] { return SM_ExportPrivateKey(handle_, 1, buffer.data(), 0, 0x10000); },
       SM_E_UNSUPPORTED},
      {"not open: basic key 3", [&] { return SM_GetBasicKeyHandle(notOpen, 3, &keyHandle); }, SM_E_NOT_OPEN},
      {"not open: generate", [&] { return SM_GenerateKeyPair(notOpen, &keyHandle, &second); }, SM_E_NOT_OPEN},
      {"not open: import public", [&] { return SM_ImportPublicKey(notOpen, blob, &keyHandle); }, SM_E_NOT_OPEN},
      {"not open: import private form 3", [&] { return SM_ImportPrivateKey(notOpen, buffer.data(), 0, 3, &keyHandle); },
       SM_E_NOT_OPEN},
      {"not open: export public", [&] { return SM_ExportPublicKey(notOpen, 1, blob); }, SM_E_NOT_OPEN},
      {"not open: export private", [&] { return SM_ExportPrivateKey(notOpen, 1, buffer.data(), 0, 0); }, SM_E_NOT_OPEN},
      {"not open: destroy public", [&] { return SM_DestroyPublicKey(notOpen, 1); }, SM_E_NOT_OPEN},
      {"null handle: destroy private", [&] { return SM_DestroyPrivateKey(0, 1); }, SM_E_NOT_OPEN},
  };
  // Leaves the setup out of the count, so that the check after the loop covers the refused calls
  // alone.
  Mark();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_TRUE(Exchanges().empty());
  EXPECT_EQ(keyHandle, 0xDEADBEEFu);
  EXPECT_EQ(second, 0xDEADBEEFu);
  // The buffer is input for the imports and output for the exports; neither may change it when the
  // call is refused.
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(720, 0xEE));
  SM_CloseSecModule(notOpen);
}

// A login hands over 2048 bytes of the CommandBuffer; a private key of an
// earlier call may not be among them.
TEST_F(RsaKeysTest, NoPrivateKeyLingersInTheBufferForTheNextRequest) {
  std::vector<std::uint8_t> key(720, 0x11);
  const std::vector<std::uint8_t> marker = Pattern(24, 0xB0);
  // At bytes 300 to 323 the marker is far enough in that the short start of a login request does
  // not overwrite it, yet inside the 2048 bytes that are handed over.
  std::copy(marker.begin(), marker.end(), key.begin() + 300);
  std::vector<std::uint8_t> out(720);
  std::uint32_t keyHandle = 0;
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    // Import puts the key into the buffer with the request, export with the answer, so the two
    // cases cover both directions. The third answer announces 700 bytes instead of 720 and takes
    // the error path, where the key has already arrived and must be cleared as well.
    Reply reply;
  } const cases[] = {
      {"import", [&] { return SM_ImportPrivateKey(handle_, key.data(), 0, 0, &keyHandle); }, Reply::Ok(Frame(0, 2, {1, 0}))},
      {"export", [&] { return SM_ExportPrivateKey(handle_, 1, out.data(), 0, 0); }, Reply::Ok(Frame(0, 720, key))},
      {"export with a wrong length word", [&] { return SM_ExportPrivateKey(handle_, 1, out.data(), 0, 0); },
       Reply::Ok(Frame(0, 700, key))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.Push(c.reply);
    // The result is not checked because the case with the wrong length word is meant to fail; what
    // counts is the state of the buffer afterwards.
    c.call();
    // Drops the import or export from the record, since an import request rightly contains the
    // marker.
    Mark();
    ASSERT_EQ(SM_Login(handle_, ""), SM_OK);
    EXPECT_FALSE(Contains(OnlyExchange().input, marker));
  }
}

}  // namespace
}  // namespace sm::test
