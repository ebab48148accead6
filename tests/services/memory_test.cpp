// The application area, the key slots and the secure memory: argument
// checks and their order, word addresses, chunking, length words, and that
// secrets do not stay behind in the library's buffer.
#include <cstring>
#include <functional>
#include <string>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

using MemoryTest = TokenTest;

// Word address of the start of the application area. Callers pass byte offsets, so a request's
// address is this value plus offset / 2: offset 16044 gives 0x50A8 + 0x1F56 = 0x6FFE, the last
// word of the 16046-byte area. The four private key slots of 360 words end exactly here: 0x4B08 +
// 4 * 360 = 0x50A8.
constexpr std::uint16_t kApplicationArea = 0x50A8;

// Word count and word address of a non-volatile request.
struct NvRequest {
  std::uint16_t code, words, address;
  // Both are byte counts, unlike words. A write sends 8 header bytes plus its data and offers 4
  // bytes for the answer; a read sends the 8 header bytes alone and offers 4 plus the data. One
  // word therefore gives 10 and 4 for a write, 8 and 6 for a read.
  std::size_t sent, offered;
  // Lets EXPECT_EQ compare whole request lists, so a wrong count, order or address of chunks fails
  // in one check.
  bool operator==(const NvRequest&) const = default;
};
// Reduces recorded frames to the header words at bytes 0, 4 and 6 and the two sizes. The word at
// byte 2 is left out, and so is the data; the tests check the data through store_ instead.
std::vector<NvRequest> NvRequests(const std::vector<Request>& frames) {
  std::vector<NvRequest> out;
  for (const Request& r : frames) {
    out.push_back({Word(r.input, 0), Word(r.input, 4), Word(r.input, 6), r.input.size(), r.outLength});
  }
  return out;
}
// GoogleTest finds this overload through the argument's namespace and uses it in failure messages.
// std::hex stays set on a stream, so std::dec has to follow the address or the byte counts would
// print in hex too.
void PrintTo(const NvRequest& r, std::ostream* os) {
  *os << "{code " << r.code << ", words " << r.words << ", address 0x" << std::hex << r.address << std::dec
      << ", sent " << r.sent << ", offered " << r.offered << "}";
}

// The range check wins over the handle check: a bad range gives SM_E_LENGTH even for handle 0, and
// SM_E_NOT_OPEN appears once the range is valid. Offset and length must both be even, the length
// non-zero, and the end no further than 16046. 16044 + 2 just fits. 0xFFFFFFFE + 4 would be 2 in
// 32 bits, so a plain test of the sum would let it through.
TEST_F(MemoryTest, ApplicationAreaArgumentsAreCheckedBeforeTheHandle) {
  std::uint32_t notOpen = 0;
  // Importing device handle 0 yields a module handle with nothing open behind it, which is what
  // produces SM_E_NOT_OPEN below.
  ASSERT_EQ(SM_ImportDeviceHandle(0, &notOpen), SM_OK);
  std::vector<std::uint8_t> buffer(16046);
  struct Case {
    std::uint32_t offset, length;
    std::uint16_t expected;  // for a null or not-open handle
  } const cases[] = {
      {1, 2, SM_E_LENGTH},           // odd offset
      {0, 3, SM_E_LENGTH},           // odd length
      {1, 3, SM_E_LENGTH},
      {16044, 4, SM_E_LENGTH},       // beyond the area
      {16046, 2, SM_E_LENGTH},
      {16048, 0, SM_E_LENGTH},       // offset beyond the area, length 0
      {0xFFFFFFFE, 4, SM_E_LENGTH},  // would wrap around
      {2, 0xFFFFFFFE, SM_E_LENGTH},
      {0, 0, SM_E_LENGTH},           // length 0
      {16046, 0, SM_E_LENGTH},
      {16044, 2, SM_E_NOT_OPEN},     // valid: now the handle counts
      {0, 16046, SM_E_NOT_OPEN},
  };
  // Sets the point from which Exchanges() counts, so the emptiness check after the loop covers the
  // refused calls and not the setup.
  Mark();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    // Null and not-open handles must be indistinguishable to the caller, for valid and invalid
    // ranges alike.
    for (std::uint32_t h : {0u, notOpen}) {
      EXPECT_EQ(SM_WriteNonVolatile(h, c.offset, buffer.data(), c.length), c.expected);
      EXPECT_EQ(SM_ReadNonVolatile(h, c.offset, buffer.data(), c.length), c.expected);
    }
    // An open module refuses the same arguments.
    if (c.expected == SM_E_LENGTH) {
      EXPECT_EQ(SM_WriteNonVolatile(handle_, c.offset, buffer.data(), c.length), SM_E_LENGTH);
      EXPECT_EQ(SM_ReadNonVolatile(handle_, c.offset, buffer.data(), c.length), SM_E_LENGTH);
    }
  }
  EXPECT_TRUE(Exchanges().empty());
  SM_CloseSecModule(notOpen);
}

// One request carries at most 1016 words, 2032 bytes, and the next chunk's address moves on by
// 1016 (0x3F8). A read of 4066 bytes from offset 0 becomes 2032 + 2032 + 2 bytes at 0x50A8, 0x54A0
// and 0x5898. An offset of 100 bytes is 50 words, so that transfer starts at 0x50DA and its
// remaining word goes to 0x54D2.
TEST_F(MemoryTest, TransfersAreChunkedAtTheirWordAddresses) {
  struct Case {
    bool write;
    std::uint32_t offset, length;
    std::vector<NvRequest> requests;
  } const cases[] = {
      {true, 16044, 2, {{8, 1, 0x6FFE, 10, 4}}},
      {false, 16044, 2, {{9, 1, 0x6FFE, 8, 6}}},
      {true, 0, 2032, {{8, 1016, 0x50A8, 2040, 4}}},
      {false, 0, 2032, {{9, 1016, 0x50A8, 8, 2036}}},
      {false, 0, 4066, {{9, 1016, 0x50A8, 8, 2036}, {9, 1016, 0x54A0, 8, 2036}, {9, 1, 0x5898, 8, 6}}},
      {true, 100, 2034, {{8, 1016, 0x50DA, 2040, 4}, {8, 1, 0x54D2, 10, 4}}},
  };
  // From here on store_ stands behind the device: written data lands in it and reads are served
  // from it, so no replies are queued by hand.
  PlayMemory();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.write ? "write " : "read ") << c.offset << "+" << c.length);
    // Restarts the record per case, otherwise the list would still hold the chunks of earlier
    // cases.
    Mark();
    std::vector<std::uint8_t> buffer = Pattern(c.length, 0x31);
    const std::uint16_t status = c.write ? SM_WriteNonVolatile(handle_, c.offset, buffer.data(), c.length)
                                         : SM_ReadNonVolatile(handle_, c.offset, buffer.data(), c.length);
    ASSERT_EQ(status, SM_OK);
    EXPECT_EQ(NvRequests(Exchanges()), c.requests);
    // Each chunk carries (or brings) its own stretch of the area.
    const auto wordAddress = static_cast<std::uint16_t>(kApplicationArea + c.offset / 2);
    if (c.write) {
      // Comparing the full length in one piece shows that the chunks join without a gap, an
      // overlap or a repeated stretch of the caller's buffer.
      EXPECT_EQ(store_.At(wordAddress, c.length), Pattern(c.length, 0x31));
    } else {
      EXPECT_EQ(buffer, store_.At(wordAddress, c.length));
    }
  }
}

// 16046 = 7 * 2032 + 1822, so eight requests go out in each direction. The last one starts 7 *
// 1016 = 7112 words into the area, 0x50A8 + 0x1BC8 = 0x6C70, and covers 911 words.
TEST_F(MemoryTest, TheWholeApplicationAreaRoundTrips) {
  PlayMemory();
  const std::vector<std::uint8_t> data = Pattern(16046, 0x5A);
  ASSERT_EQ(SM_WriteNonVolatile(handle_, 0, data.data(), 16046), SM_OK);
  std::vector<std::uint8_t> back(16046);
  ASSERT_EQ(SM_ReadNonVolatile(handle_, 0, back.data(), 16046), SM_OK);
  EXPECT_EQ(back, data);
  // Seven whole chunks and a rest of 1822 bytes each way.
  const std::vector<NvRequest> requests = NvRequests(Exchanges());
  ASSERT_EQ(requests.size(), 16u);
  // Index 7 is the last write and index 15 the last read, since the eight writes come before the
  // eight reads.
  EXPECT_EQ(requests[7], (NvRequest{8, 911, 0x6C70, 8 + 1822, 4}));
  EXPECT_EQ(requests[15], (NvRequest{9, 911, 0x6C70, 8, 4 + 1822}));
}

// Each chunk is copied out as soon as its own answer has passed the length check. The second
// answer announces 1 byte where 2 were requested, so the call fails, yet the first 2032 bytes are
// already in the caller's buffer. Callers cannot take an error to mean that the buffer is
// unchanged.
TEST_F(MemoryTest, AShortFinalReadGives30AfterTheChunksWereWritten) {
  device_.Push(Reply::Ok(Frame(0, 2032, Pattern(2032, 1))));
  device_.Push(Reply::Ok(Frame(0, 1, {0xAB, 0xCD})));
  std::vector<std::uint8_t> buffer(2034, 0xEE);
  EXPECT_EQ(SM_ReadNonVolatile(handle_, 0, buffer.data(), 2034), SM_E_RESPONSE_LENGTH);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2032, Pattern(2032, 1).begin()));
  EXPECT_EQ(buffer[2032], 0xEE);
  EXPECT_EQ(buffer[2033], 0xEE);
}

// Status words of the non-volatile commands reach the caller as they are, even 0xC063, for which
// the secure memory calls have a mapping of their own. On a failed read the data in the answer is
// not copied.
TEST_F(MemoryTest, NonVolatileStatusWordsPassUnchanged) {
  std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  device_.Push(Reply::Ok(Frame(0xC063, 4, {1, 2, 3, 4})));
  EXPECT_EQ(SM_ReadNonVolatile(handle_, 0, buffer, 4), 0xC063);
  EXPECT_EQ(buffer[0], 0xEE);
  device_.Push(Reply::Ok(Frame(0x6581, 0)));
  EXPECT_EQ(SM_WriteNonVolatile(handle_, 0, buffer, 4), 0x6581);
}

// Public slots are 130 words apart from 0x4900, so slot 3 lies at 0x4900 + 390 = 0x4A86. Private
// slots follow from 0x4B08 and are 360 words apart whatever the form: slot 3 is at 0x4B08 + 1080 =
// 0x4F40. The form sets the length alone, 354 words for form 2 and 360 for forms 0 and 1. The
// private key calls take the form before the slot.
TEST_F(MemoryTest, KeySlotsLieAtTheirWordAddresses) {
  struct Case {
    const char* name;
    std::function<std::uint16_t(std::uint8_t*)> call;
    NvRequest request;
  } const cases[] = {
      {"write public 0", [&](std::uint8_t* b) { return SM_WritePublicKey(handle_, reinterpret_cast<RsaPublicKeyBlob*>(b), 0); },
       {8, 130, 0x4900, 268, 4}},
      {"write public 1", [&](std::uint8_t* b) { return SM_WritePublicKey(handle_, reinterpret_cast<RsaPublicKeyBlob*>(b), 1); },
       {8, 130, 0x4982, 268, 4}},
      {"read public 3", [&](std::uint8_t* b) { return SM_ReadPublicKey(handle_, reinterpret_cast<RsaPublicKeyBlob*>(b), 3); },
       {9, 130, 0x4A86, 8, 264}},
      {"write private form 2 slot 3", [&](std::uint8_t* b) { return SM_WritePrivateKey(handle_, b, 2, 3); },
       {8, 354, 0x4F40, 716, 4}},
      {"write private form 0 slot 0", [&](std::uint8_t* b) { return SM_WritePrivateKey(handle_, b, 0, 0); },
       {8, 360, 0x4B08, 728, 4}},
      {"read private form 1 slot 1", [&](std::uint8_t* b) { return SM_ReadPrivateKey(handle_, b, 1, 1); },
       {9, 360, 0x4C70, 8, 724}},
      {"read private form 2 slot 2", [&](std::uint8_t* b) { return SM_ReadPrivateKey(handle_, b, 2, 2); },
       {9, 354, 0x4DD8, 8, 712}},
  };
  PlayMemory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    const std::size_t size = 2 * std::size_t{c.request.words};
    std::vector<std::uint8_t> buffer = Pattern(size, 0x77);
    // A read that copied more than the key's own size would overwrite these 16 bytes; form 2 must
    // stop at 708 although its slot holds 720.
    buffer.resize(size + 16, 0xEE);  // a guard behind the key
    ASSERT_EQ(c.call(buffer.data()), SM_OK);
    EXPECT_EQ(NvRequests(Exchanges()), std::vector<NvRequest>{c.request});
    const std::vector<std::uint8_t> key(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    if (c.request.code == command::kWriteNonVolatile) {
      EXPECT_EQ(store_.At(c.request.address, size), Pattern(size, 0x77));
    } else {
      EXPECT_EQ(key, store_.At(c.request.address, size));
    }
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.end() - 16, buffer.end()), std::vector<std::uint8_t>(16, 0xEE));
  }
}

// Writing form 2 sends 708 bytes and does not clear the rest of the 720-byte slot. Reading the
// slot as form 0 therefore returns the new blob followed by the last 12 bytes of the earlier
// content.
TEST_F(MemoryTest, AShortBlobInAFullSlotLeavesItsTailAsItWas) {
  PlayMemory();
  // Has to be taken before the write, because it is the reference for the 12 bytes that must
  // survive. 0x4B08 + 360 is private slot 1.
  const std::vector<std::uint8_t> before = store_.At(0x4B08 + 360, 720);
  const std::vector<std::uint8_t> blob = Pattern(708, 3);
  ASSERT_EQ(SM_WritePrivateKey(handle_, blob.data(), 2, 1), SM_OK);
  std::vector<std::uint8_t> slot(720);
  ASSERT_EQ(SM_ReadPrivateKey(handle_, slot.data(), 0, 1), SM_OK);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), slot.begin()));
  EXPECT_TRUE(std::equal(slot.begin() + 708, slot.end(), before.begin() + 708));
}

// The order is handle, slot, form: form 7 in slot 4 reports the slot, and with a module that is
// not open it reports the handle. This differs from the application area calls, where the range
// comes first. Slot and form are compared in all 32 bits; cut to 16, slot 0x10000 would pass as 0
// and form 0x10002 as 2.
TEST_F(MemoryTest, SlotAndFormChecksComeInOrderWithNothingSent) {
  std::uint32_t notOpen = 0;
  ASSERT_EQ(SM_ImportDeviceHandle(0, &notOpen), SM_OK);
  std::vector<std::uint8_t> buffer(720);
  auto* blob = reinterpret_cast<RsaPublicKeyBlob*>(buffer.data());
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    std::uint16_t expected;
  } const cases[] = {
      {"write public slot 4", [&] { return SM_WritePublicKey(handle_, blob, 4); }, SM_E_PUBLIC_SLOT},
      {"read public slot 0x10000", [&] { return SM_ReadPublicKey(handle_, blob, 0x10000); }, SM_E_PUBLIC_SLOT},
      {"read private slot 4 form 7", [&] { return SM_ReadPrivateKey(handle_, buffer.data(), 7, 4); }, SM_E_PRIVATE_SLOT},
      {"write private slot 4 form 0", [&] { return SM_WritePrivateKey(handle_, buffer.data(), 0, 4); }, SM_E_PRIVATE_SLOT},
      {"write private slot 3 form 3", [&] { return SM_WritePrivateKey(handle_, buffer.data(), 3, 3); }, SM_E_UNSUPPORTED},
      {"read private slot 0 form 0x10002", [&] { return SM_ReadPrivateKey(handle_, buffer.data(), 0x10002, 0); },
       SM_E_UNSUPPORTED},
      {"not open, slot 4 form 7", [&] { return SM_ReadPrivateKey(notOpen, buffer.data(), 7, 4); }, SM_E_NOT_OPEN},
      {"not open, public slot 4", [&] { return SM_WritePublicKey(notOpen, blob, 4); }, SM_E_NOT_OPEN},
  };
  Mark();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_TRUE(Exchanges().empty());
  SM_CloseSecModule(notOpen);
}

// Secure memory is 1024 bytes. The length must be even and non-zero, but the offset may be odd,
// unlike in the application area: 1 + 2 is accepted. 1022 + 2 ends exactly at the limit, 1023 + 2
// goes one byte past it. 0xFFFFFFFF + 2 and 4 + 0xFFFFFFFE would wrap to 1 and 2 and must still be
// refused.
TEST_F(MemoryTest, SecureMemoryRangeIsTestedBeforeThePassword) {
  std::vector<std::uint8_t> buffer(1026);
  struct Case {
    std::uint32_t offset, length;
    bool accepted;
  } const cases[] = {
      {1022, 2, true},  {1023, 2, false}, {1, 2, true},      {0, 1024, true},     {0, 1026, false},
      {2, 3, false},    {0, 0, false},    {1024, 0, false},  {0xFFFFFFFF, 2, false}, {4, 0xFFFFFFFE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    Mark();
    if (c.accepted) {
      EXPECT_EQ(SM_WriteSecureMem(handle_, c.offset, buffer.data(), c.length, "pw"), SM_OK);
      // The read compares the answer's length word with the requested length, so a matching answer
      // has to be queued first. The write above succeeds without one.
      device_.Push(Reply::Ok(Frame(0, static_cast<std::uint16_t>(c.length), Pattern(c.length, 1))));
      EXPECT_EQ(SM_ReadSecureMem(handle_, c.offset, buffer.data(), c.length, "pw"), SM_OK);
      EXPECT_EQ(Exchanges().size(), 2u);
      EXPECT_EQ(SM_WriteSecureMem(handle_, c.offset, buffer.data(), c.length, nullptr), SM_E_NULL_ARGUMENT);
      EXPECT_EQ(SM_ReadSecureMem(handle_, c.offset, buffer.data(), c.length, nullptr), SM_E_NULL_ARGUMENT);
      // Still the two exchanges from before: a null password is refused before anything is sent.
      EXPECT_EQ(Exchanges().size(), 2u);
    } else {
      EXPECT_EQ(SM_WriteSecureMem(handle_, c.offset, buffer.data(), c.length, "pw"), SM_E_LENGTH);
      EXPECT_EQ(SM_ReadSecureMem(handle_, c.offset, buffer.data(), c.length, "pw"), SM_E_LENGTH);
      // The range comes before the password.
      EXPECT_EQ(SM_WriteSecureMem(handle_, c.offset, buffer.data(), c.length, nullptr), SM_E_LENGTH);
      EXPECT_EQ(SM_ReadSecureMem(handle_, c.offset, buffer.data(), c.length, nullptr), SM_E_LENGTH);
      EXPECT_TRUE(Requests().empty());
    }
  }
}

// The offset is sent in bytes, so 1 stays 1 and 1000 goes out as E8 03; it is not halved like a
// non-volatile address. The password follows the 10-byte header and is filled with a zero byte to
// an even length: "abc" takes four bytes, "abcd" gets no filler. A write appends its data after
// that.
TEST_F(MemoryTest, SecureMemoryFrames) {
  const std::vector<std::uint8_t> data = {0xD1, 0xD2, 0xD3, 0xD4};
  ASSERT_EQ(SM_WriteSecureMem(handle_, 1, data.data(), 4, "abc"), SM_OK);
  Request r = OnlyExchange();
  EXPECT_EQ(r.input, (std::vector<std::uint8_t>{10, 0, kChannelLow, kChannelHigh, 2, 0, 2, 0, 1, 0, 'a', 'b', 'c', 0,
                                                0xD1, 0xD2, 0xD3, 0xD4}));
  EXPECT_EQ(r.outLength, 4u);

  Mark();
  device_.Push(Reply::Ok(Frame(0, 4, {9, 8, 7, 6})));
  std::uint8_t buffer[4] = {};
  ASSERT_EQ(SM_ReadSecureMem(handle_, 1000, buffer, 4, "abcd"), SM_OK);
  r = OnlyExchange();
  EXPECT_EQ(r.input,
            (std::vector<std::uint8_t>{11, 0, kChannelLow, kChannelHigh, 2, 0, 2, 0, 0xE8, 0x03, 'a', 'b', 'c', 'd'}));
  EXPECT_EQ(r.outLength, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4), (std::vector<std::uint8_t>{9, 8, 7, 6}));
}

// The length word matters to the read alone; a write with status 0 succeeds whatever length is
// announced. 0xC0E7 contains all the bits of 0xC063 and comes back as SM_E_NULL_ARGUMENT, the same
// code as for a null password, while 0x6982 passes unchanged.
TEST_F(MemoryTest, SecureMemoryAnswers) {
  struct Case {
    const char* name;
    Reply writeReply, readReply;
    std::uint16_t write, read;  // expected results
  } const cases[] = {
      {"length word one short", Reply::Ok(Frame(0, 3)), Reply::Ok(Frame(0, 3, {1, 2, 3, 4})), SM_OK,
       SM_E_RESPONSE_LENGTH},
      {"status matching C063", Reply::Ok(Frame(0xC0E7, 0)), Reply::Ok(Frame(0xC0E7, 4, {1, 2, 3, 4})),
       SM_E_NULL_ARGUMENT, SM_E_NULL_ARGUMENT},
      {"other status", Reply::Ok(Frame(0x6982, 0)), Reply::Ok(Frame(0x6982, 4, {1, 2, 3, 4})), 0x6982, 0x6982},
      {"exchange fails", Reply::Error(kErrorIo), Reply::Error(kErrorIo), SM_E_EXCHANGE, SM_E_EXCHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    device_.Push(c.writeReply);
    EXPECT_EQ(SM_WriteSecureMem(handle_, 0, buffer, 4, "pw"), c.write);
    device_.Push(c.readReply);
    EXPECT_EQ(SM_ReadSecureMem(handle_, 0, buffer, 4, "pw"), c.read);
    // Holds for the failed reads too, although three of those answers carry four data bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4), std::vector<std::uint8_t>(4, 0xEE));
  }
}

// A request may be 2132 bytes long. A write shares that between header, padded password and data:
// 10 + 1098 + 1024 = 2132, while 1099 is padded to 1100 and makes 2134. A read sends no data, so
// its password may take up to 2122 bytes.
TEST_F(MemoryTest, AnOverlongSecureMemoryPasswordIsRefusedWithNothingSent) {
  std::vector<std::uint8_t> data(1024);
  const std::string fits(1098, 'p'), tooLong(1099, 'p');  // padded 1098 fits a 1024-byte write, 1100 does not
  ASSERT_EQ(SM_WriteSecureMem(handle_, 0, data.data(), 1024, fits.c_str()), SM_OK);
  EXPECT_EQ(OnlyExchange().input.size(), 2132u);
  Mark();
  EXPECT_EQ(SM_WriteSecureMem(handle_, 0, data.data(), 1024, tooLong.c_str()), SM_E_LENGTH);
  const std::string readLimit(2122, 'p'), readTooLong(2123, 'p');  // 10 + 2122 = 2132
  device_.Push(Reply::Ok(Frame(0, 2, {1, 2})));
  EXPECT_EQ(SM_ReadSecureMem(handle_, 0, data.data(), 2, readLimit.c_str()), SM_OK);
  EXPECT_EQ(OnlyExchange().input.size(), 2132u);
  Mark();
  EXPECT_EQ(SM_ReadSecureMem(handle_, 0, data.data(), 2, readTooLong.c_str()), SM_E_LENGTH);
  EXPECT_TRUE(Requests().empty());
}

// A login hands over 2048 bytes of the CommandBuffer; none of an earlier
// call's secrets may be among them.
TEST_F(MemoryTest, NoSecretLingersInTheBufferForTheNextRequest) {
  const std::vector<std::uint8_t> marker = Pattern(24, 0xA0);
  // The marker lies at bytes 200 to 223, inside the shortest stretch that carries it (400 bytes)
  // and well behind the start of the buffer, where the login's own header could cover a leftover.
  std::vector<std::uint8_t> data(720, 0x11);
  std::copy(marker.begin(), marker.end(), data.begin() + 200);
  std::string password = std::string(150, 'w') + "password-marker-xyz";
  // The last 19 characters are the marker. The 150 leading characters push it deep into the frame
  // for the same reason as the offset of 200 above.
  const std::vector<std::uint8_t> passwordMarker(password.end() - 19, password.end());
  std::vector<std::uint8_t> out(720);
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    // A reference, so the vectors it names must be declared before the table and outlive it.
    const std::vector<std::uint8_t>& secret;
  } const cases[] = {
      {"secure write data", [&] { return SM_WriteSecureMem(handle_, 0, data.data(), 400, "pw"); }, marker},
      {"secure write password", [&] { return SM_WriteSecureMem(handle_, 0, data.data(), 2, password.c_str()); },
       passwordMarker},
      {"secure read password",
       [&] {
         device_.Push(Reply::Ok(Frame(0, 2, {0, 0})));
         return SM_ReadSecureMem(handle_, 0, out.data(), 2, password.c_str());
       },
       passwordMarker},
      {"secure read data",
       [&] {
         // Here the secret arrives with the answer rather than the request, so clearing the sent
         // bytes alone would not be enough.
         device_.Push(Reply::Ok(Frame(0, 400, std::span(data.data(), 400))));
         return SM_ReadSecureMem(handle_, 0, out.data(), 400, "pw");
       },
       marker},
      {"write private key", [&] { return SM_WritePrivateKey(handle_, data.data(), 0, 2); }, marker},
      {"read private key",
       [&] {
         device_.Push(Reply::Ok(Frame(0, 708, std::span(data.data(), 708))));
         return SM_ReadPrivateKey(handle_, out.data(), 2, 2);
       },
       marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call must succeed, or the secret might never have reached the buffer and its absence
    // would prove nothing.
    ASSERT_EQ(c.call(), SM_OK);
    // Comes after the call under test, so that OnlyExchange() returns the login's request and not
    // the one that rightly carried the secret.
    Mark();
    ASSERT_EQ(SM_Login(handle_, ""), SM_OK);
    EXPECT_FALSE(Contains(OnlyExchange().input, c.secret));
  }
}

}  // namespace
}  // namespace sm::test
