// Working keys and key-encryption keys through the exports, against the
// scripted device: request layouts and byte counts, descriptor rows,
// refused identifiers and forms, and the handling of answers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

// Preset in output handles so that a test can tell a value left alone from one set to 0.
constexpr std::uint32_t kUntouched = 0xDEADBEEF;

// In each row algorithmId is formBits combined with familyBits: 0x42 is 0x40 and 0x02, 0x180 is
// 0x80 and 0x100. The blob is twice the key length, except under form 0x40, where it is 128 bytes
// whatever the key.
struct Row {
  std::uint32_t algorithmId;
  std::uint16_t formBits, familyBits, keyLength, blobLength;
};
// The descriptor rows as the token must receive them.
constexpr Row kRows[] = {
    {0x11, 0x10, 0x01, 16, 32},   {0x41, 0x40, 0x01, 16, 128},  {0x21, 0x20, 0x01, 16, 32},
    {0x81, 0x80, 0x01, 16, 32},   {0x12, 0x10, 0x02, 24, 48},   {0x42, 0x40, 0x02, 24, 128},
    {0x22, 0x20, 0x02, 24, 48},   {0x82, 0x80, 0x02, 24, 48},   {0x110, 0x10, 0x100, 16, 32},
    {0x140, 0x40, 0x100, 16, 128}, {0x120, 0x20, 0x100, 16, 32}, {0x180, 0x80, 0x100, 16, 32},
};

using WorkingKeyTest = TokenTest;

TEST_F(WorkingKeyTest, ImportSendsEveryDescriptorRowAndTheBlob) {
  // The handle comes low byte first, so 34 12 must be returned as 0x1234.
  AnswerWith(command::kImportKey, Frame(0, 2, {0x34, 0x12}));
  for (const Row& row : kRows) {
    SCOPED_TRACE(::testing::Message() << "algorithmId 0x" << std::hex << row.algorithmId);
    const std::vector<std::uint8_t> blob = Pattern(row.blobLength, 3);
    // Requests pile up over the rows, so each row checks that exactly one was added.
    const std::size_t before = Requests().size();
    std::uint32_t keyHandle = kUntouched;
    ASSERT_EQ(SM_ImportKey(handle_, blob.data(), 0x10009, row.algorithmId, &keyHandle), SM_OK);
    EXPECT_EQ(keyHandle, 0x1234u);
    const std::vector<Request> sent = Requests();
    ASSERT_EQ(sent.size(), before + 1);
    const Request& r = sent.back();
    EXPECT_EQ(r.input.size(), 12u + row.blobLength);  // 44 for 0x11, 140 for 0x42
    // The 4-byte response header and a 2-byte handle.
    EXPECT_EQ(r.outLength, 6u);
    EXPECT_EQ(FrameCode(r), 16);
    EXPECT_EQ(Word(r.input, 2), kChannel);
    EXPECT_EQ(Word(r.input, 4), 0x0009) << "only the low 16 bits of transferKey";
    EXPECT_EQ(Word(r.input, 6), row.formBits);
    EXPECT_EQ(Word(r.input, 8), row.familyBits);
    EXPECT_EQ(Word(r.input, 10), row.keyLength);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), r.input.begin() + 12));
  }
}

TEST_F(WorkingKeyTest, ExportSendsEveryDescriptorRowAndCopiesTheBlob) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(::testing::Message() << "algorithmId 0x" << std::hex << row.algorithmId);
    const std::vector<std::uint8_t> tokenBlob = Pattern(row.blobLength, 9);
    // Scripted anew for each row, because the length word has to equal that row's blob length.
    AnswerWith(command::kExportKey, Frame(0, row.blobLength, tokenBlob));
    // The extra byte is a sentinel that shows a copy running one byte too far.
    std::vector<std::uint8_t> blob(row.blobLength + 1, 0xEE);
    ASSERT_EQ(SM_ExportKey(handle_, 0x20005, blob.data(), 0x30006, row.algorithmId), SM_OK);
    EXPECT_TRUE(std::equal(tokenBlob.begin(), tokenBlob.end(), blob.begin()));
    EXPECT_EQ(blob.back(), 0xEE) << "nothing written beyond the blob";
    const Request r = Requests().back();
    // Seven 16-bit words and no blob. The key handle goes in word 4 and the transfer key in word
    // 6, both cut to 16 bits.
    EXPECT_EQ(r.input.size(), 14u);
    EXPECT_EQ(r.outLength, 4u + row.blobLength);  // 52 for 0x22
    EXPECT_EQ(FrameCode(r), 17);
    EXPECT_EQ(Word(r.input, 4), 0x0005);
    EXPECT_EQ(Word(r.input, 6), 0x0006);
    EXPECT_EQ(Word(r.input, 8), row.formBits);
    EXPECT_EQ(Word(r.input, 10), row.familyBits);
    EXPECT_EQ(Word(r.input, 12), row.keyLength);
  }
}

TEST_F(WorkingKeyTest, IdentifiersOutsideTheTableAreRefusedWithoutAnExchange) {
  // Every exchange would fail: the refusal must come before any is tried.
  device_.SetDefaultExchangeReply(Reply::Error(kErrorIo));
  std::array<std::uint8_t, 128> blob{};
  // Each identifier rules out a shortcut. 0x10011 would pass as 0x11 if cut to 16 bits; 0x10 is a
  // form without a family, 0x01 and 0x100 are families without a form; 0x13 sets both triple DES
  // family bits.
  for (std::uint32_t id : {0u, 0x13u, 0x10011u, 0x10u, 0x01u, 0x100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(::testing::Message() << "algorithmId 0x" << std::hex << id);
    for (int round = 0; round < 2; ++round) {  // a second lookup answers the same
      std::uint32_t keyHandle = kUntouched;
      EXPECT_EQ(SM_ImportKey(handle_, blob.data(), 0, id, &keyHandle), SM_E_UNSUPPORTED);
      EXPECT_EQ(keyHandle, kUntouched);
      EXPECT_EQ(SM_ExportKey(handle_, 1, blob.data(), 0, id), SM_E_UNSUPPORTED);
    }
  }
  EXPECT_TRUE(Requests().empty());
  // The blob is also the export's output, so it would show any write by a refused call.
  EXPECT_TRUE(std::all_of(blob.begin(), blob.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(WorkingKeyTest, ExportWithTheWrongLengthWordLeavesTheBlobUntouched) {
  // The frame carries the full 48 bytes that 0x22 calls for, but its length word says 32. The word
  // alone must be enough to refuse the answer, before anything is copied.
  AnswerWith(command::kExportKey, Frame(0, 32, Pattern(48)));
  std::vector<std::uint8_t> blob(48, 0xEE);
  EXPECT_EQ(SM_ExportKey(handle_, 1, blob.data(), 0, 0x22), SM_E_RESPONSE_LENGTH);
  EXPECT_TRUE(std::all_of(blob.begin(), blob.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST_F(WorkingKeyTest, GenerateSendsTheLowHalfOfTheKeySpec) {
  AnswerWith(command::kGenerateKey, Frame(0, 2, {0xCD, 0xAB}));
  std::uint32_t keyHandle = kUntouched;
  ASSERT_EQ(SM_GenerateKey(handle_, 0x50042, &keyHandle), SM_OK);
  EXPECT_EQ(keyHandle, 0xABCDu) << "zero-extended";
  // The frame is three words long, so there is no word 6 to check.
  ExpectFrames(Requests(), {{15, 0x0042, std::nullopt, 6, 6}});
}

// Generate, import and import-KEK all answer with a handle under length word 2.
struct HandleAnswerCase {
  const char* name;
  std::vector<std::uint8_t> reply;
  StatusCode expected;
};

TEST_F(WorkingKeyTest, HandleAnswersAreCheckedBeforeTheHandleIsStored) {
  // Fixes the order of the checks. The first answer is wrong in both status and length, and the
  // status must win; the last two have status 0, so the length decides.
  const HandleAnswerCase cases[] = {
      {"token status first, even with a wrong length word", Frame(0x6A80, 7), 0x6A80},
      {"status 0xC063 is not mapped here", Frame(0xC063, 2, {1, 0}), 0xC063},
      {"length word 4", Frame(0, 4, {1, 0}), SM_E_RESPONSE_LENGTH},
      {"length word 0", Frame(0, 0), SM_E_RESPONSE_LENGTH},
  };
  std::array<std::uint8_t, 128> blob{};
  for (const HandleAnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same answer serves all three commands, as each must treat it alike.
    for (std::uint16_t code : {15, 16, 26}) AnswerWith(code, c.reply);
    std::uint32_t keyHandle = kUntouched;
    EXPECT_EQ(SM_GenerateKey(handle_, 1, &keyHandle), c.expected);
    EXPECT_EQ(SM_ImportKey(handle_, blob.data(), 0, 0x11, &keyHandle), c.expected);
    EXPECT_EQ(SM_ImportKEK(handle_, blob.data(), 0, 0, &keyHandle), c.expected);
    // All three calls were given the same variable, so one check covers them.
    EXPECT_EQ(keyHandle, kUntouched);
  }
}

TEST_F(WorkingKeyTest, DestroyReturnsTheTokenStatusAndNeverChecksTheLength) {
  // The length word claims 9 bytes that are not there, and the call must still succeed.
  AnswerWith(command::kDestroyKey, Frame(0, 9));
  EXPECT_EQ(SM_DestroyKey(handle_, 0x10044), SM_OK);
  AnswerWith(command::kDestroyKey, Frame(0x6A88, 0));
  EXPECT_EQ(SM_DestroyKey(handle_, 0x44), 0x6A88);
  // Both handles reach the token as 0x44, and only the 4 header bytes are offered for the answer.
  ExpectFrames(Requests(), {{18, 0x44, std::nullopt, 6, 4}, {18, 0x44, std::nullopt, 6, 4}});
}

TEST_F(WorkingKeyTest, AFailedExchangeRecoversAndLeavesTheOutputs) {
  // The next request gets an I/O error instead of a response frame, so there is no token status to
  // return.
  device_.Push(Reply::Error(kErrorIo));
  std::uint32_t keyHandle = kUntouched;
  EXPECT_EQ(SM_GenerateKey(handle_, 1, &keyHandle), SM_E_EXCHANGE);
  EXPECT_EQ(keyHandle, kUntouched);
  const std::vector<Request> sent = Requests();
  ASSERT_EQ(sent.size(), 6u) << "the exchange, then the channel reset and four pipe resets";
  EXPECT_EQ(sent[1].code, kCodeResetChannel);
  // The pipe resets must follow the channel reset, in order from pipe 0 to pipe 3.
  for (std::uint32_t pipe = 0; pipe < 4; ++pipe) {
    EXPECT_EQ(sent[2 + pipe].code, kCodeResetPipe);
    EXPECT_EQ(sent[2 + pipe].InputU32(), pipe);
  }
}

// ---- Key-encryption keys ------------------------------------------------------------------

using KekTest = TokenTest;

TEST_F(KekTest, ImportSendsTheBlobLengthOfItsForm) {
  AnswerWith(command::kImportKek, Frame(0, 2, {0x21, 0x00}));
  // Forms 0 and 2 both take 32 bytes, so word 6 has to tell the token which one was meant.
  for (auto [form, length] : {std::pair{0u, 32u}, {1u, 128u}, {2u, 32u}}) {
    SCOPED_TRACE(::testing::Message() << "kekForm " << form);
    const std::vector<std::uint8_t> blob = Pattern(length, 5);
    std::uint32_t keyHandle = kUntouched;
    ASSERT_EQ(SM_ImportKEK(handle_, blob.data(), 0x7000B, form, &keyHandle), SM_OK);
    EXPECT_EQ(keyHandle, 0x21u);
    const Request r = Requests().back();
    EXPECT_EQ(r.input.size(), 8 + length);  // 40 or 136
    EXPECT_EQ(r.outLength, 6u);
    EXPECT_EQ(FrameCode(r), 26);
    EXPECT_EQ(Word(r.input, 4), 0x000B);
    EXPECT_EQ(Word(r.input, 6), form);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), r.input.begin() + 8));
  }
}

TEST_F(KekTest, FormsOtherThanZeroOneTwoAreRefusedWithoutAnExchange) {
  std::array<std::uint8_t, 128> blob{};
  // 0x10000 and 0x10001 have the valid forms 0 and 1 in their low halves. They are refused only if
  // the form is checked in full before it is cut to 16 bits.
  for (std::uint32_t form : {3u, 7u, 0x10000u, 0x10001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(::testing::Message() << "kekForm 0x" << std::hex << form);
    std::uint32_t keyHandle = kUntouched;
    EXPECT_EQ(SM_ImportKEK(handle_, blob.data(), 0, form, &keyHandle), SM_E_UNSUPPORTED);
    EXPECT_EQ(keyHandle, kUntouched);
    // Slot 0 is valid, so the refusal can come only from the form.
    EXPECT_EQ(SM_WriteSpecKEK(handle_, blob.data(), form, 0), SM_E_UNSUPPORTED);
    EXPECT_EQ(SM_ReadSpecKEK(handle_, blob.data(), form, 0), SM_E_UNSUPPORTED);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(KekTest, DestroySendsTheLowHalfOfTheHandle) {
  // The token's error must come back unchanged, and the handle goes out as 0x17.
  AnswerWith(command::kDestroyKek, Frame(0x6A82, 0));
  EXPECT_EQ(SM_DestroyKEK(handle_, 0x90017), 0x6A82);
  ExpectFrames(Requests(), {{27, 0x17, std::nullopt, 6, 4}});
}

TEST_F(KekTest, TheSlotIsCheckedBeforeTheForm) {
  std::array<std::uint8_t, 128> blob{};
  // The first and last pairs are wrong in both slot and form, and the slot error must win. 0x10000
  // would pass as slot 0 if it were cut to 16 bits.
  for (auto [slot, form] : {std::pair{4u, 7u}, {4u, 0u}, {0xFFFFFFFFu, 1u}, {0x10000u, 3u}}) {
    SCOPED_TRACE(::testing::Message() << "slot " << slot << " form " << form);
    EXPECT_EQ(SM_WriteSpecKEK(handle_, blob.data(), form, slot), SM_E_KEK_SLOT);
    EXPECT_EQ(SM_ReadSpecKEK(handle_, blob.data(), form, slot), SM_E_KEK_SLOT);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(KekTest, SpecialSlotsLieAtTheirWordAddresses) {
  // Slots lie 0x40 words, or 128 bytes, apart from 0x4800 on: slot 3 is at 0x4800 + 3 * 0x40 =
  // 0x48C0. The form sets only the length, so slot 3 has the same address under forms 2 and 0.
  struct Case {
    std::uint32_t form, slot;
    std::uint16_t wordAddress;
    std::size_t length;
  };
  const Case cases[] = {{0, 0, 0x4800, 32}, {1, 1, 0x4840, 128}, {1, 2, 0x4880, 128}, {2, 3, 0x48C0, 32},
                        {0, 3, 0x48C0, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "slot " << c.slot << " form " << c.form);
    const std::vector<std::uint8_t> blob = Pattern(c.length, static_cast<std::uint8_t>(c.slot));
    const std::size_t before = Requests().size();
    ASSERT_EQ(SM_WriteSpecKEK(handle_, blob.data(), c.form, c.slot), SM_OK);

    // Differs from the blob just written, so the read has to return the token's answer and not a
    // copy kept from the write.
    const std::vector<std::uint8_t> stored = Pattern(c.length, 77);
    AnswerWith(command::kReadNonVolatile, Frame(0, static_cast<std::uint16_t>(c.length), stored));
    std::vector<std::uint8_t> read(c.length + 1, 0xEE);
    ASSERT_EQ(SM_ReadSpecKEK(handle_, read.data(), c.form, c.slot), SM_OK);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), read.begin()));
    EXPECT_EQ(read.back(), 0xEE);

    const std::vector<Request> all = Requests();
    // Leaves only this case's requests, the write and then the read.
    const std::vector<Request> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // The requests count 16-bit words: 32 bytes are sent as 16, and 128 as 64.
    const auto words = static_cast<std::uint16_t>(c.length / 2);
    ExpectFrames(sent, {{8, words, c.wordAddress, 8 + c.length, 4}, {9, words, c.wordAddress, 8, 4 + static_cast<std::uint32_t>(c.length)}});
    // A failed ASSERT inside ExpectFrames leaves only that function, so the size is checked again
    // before sent[0] is used.
    if (sent.size() == 2) {
      EXPECT_TRUE(std::equal(blob.begin(), blob.end(), sent[0].input.begin() + 8));
    }
  }
}

TEST_F(KekTest, ReadWithTheWrongLengthWordLeavesTheBlobUntouched) {
  // A 32-byte read asks for 16 words, but the answer's length word counts bytes. 16 is therefore
  // wrong here, even though all 32 bytes are present.
  AnswerWith(command::kReadNonVolatile, Frame(0, 16, Pattern(32)));
  std::vector<std::uint8_t> blob(32, 0xEE);
  EXPECT_EQ(SM_ReadSpecKEK(handle_, blob.data(), 0, 1), SM_E_RESPONSE_LENGTH);
  EXPECT_TRUE(std::all_of(blob.begin(), blob.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

}  // namespace
}  // namespace sm::test
