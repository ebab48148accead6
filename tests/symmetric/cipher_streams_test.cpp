// Cipher streams through the exports, against the scripted device and its
// stand-in cipher (XOR 0x5A): chunking, padding added and stripped, byte
// counts of every request, and what the outputs hold after each failure.
#include <gtest/gtest.h>

#include <cstring>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

// Preset in output lengths before a call, so that a length the export left alone can be told from
// one it set to 0. The decrypt cases depend on that difference.
constexpr std::uint32_t kUntouched = 0xDEADBEEF;
// Fills output buffers before a call; a byte that still holds it afterwards counts as not written.
constexpr std::uint8_t kSentinel = 0xEE;
// The second word of a final request when padding is on. Without padding the same word is 1 for an
// odd length, where one filler byte completes the last 16-bit word, and 0 for an even one.
constexpr std::uint16_t kPaddingOn = 0xFFFF;

// The 8-byte chunk header and 2032 data bytes of a cipher update chunk.
FrameShape Chunk(std::uint16_t code) { return {code, 1016, 0, 2040, 2036}; }

// input || PKCS#7 padding to a multiple of 16.
std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> data) {
  // Ranges from 1 to 16: 21 bytes get 11 and become 32, while 32 bytes get a whole block of 16 and
  // become 48. Aligned data is padded too, so that the last byte can always be read as a pad
  // count.
  const std::size_t p = 16 - data.size() % 16;
  data.insert(data.end(), p, static_cast<std::uint8_t>(p));
  return data;
}

using CipherTest = TokenTest;

TEST_F(CipherTest, InitSendsKeyHandleAndOptionLowHalves) {
  AnswerWith(command::kDecryptInit, Frame(0x6A81, 0));
  // Both arguments have bits above the low 16, and the frame must carry 3 and 4. The command's
  // reply here comes from the fixture's default, as the answer set above is for decryption alone.
  EXPECT_EQ(SM_EncryptInit(handle_, 0x10003, 0x20004), SM_OK);
  EXPECT_EQ(SM_DecryptInit(handle_, 0x3, 0x4), 0x6A81);
  ExpectFrames(Requests(), {{28, 3, 4, 8, 4}, {31, 3, 4, 8, 4}});
}

TEST_F(CipherTest, EncryptFinalOf5000BytesWithPadding) {
  const std::vector<std::uint8_t> input = Pattern(5000);
  // One byte more than the 5008 expected, so that a write past the end shows up as a changed last
  // byte.
  std::vector<std::uint8_t> output(5008 + 1, kSentinel);
  std::uint32_t outLength = kUntouched;
  ASSERT_EQ(SM_EncryptFinal(handle_, input.data(), 5000, output.data(), 1, &outLength), SM_OK);
  EXPECT_EQ(outLength, 5008u);

  const std::vector<Request> sent = Requests();
  // 936 left after two chunks: eight pad bytes of 8, 944 bytes in 472 words.
  ExpectFrames(sent, {Chunk(29), Chunk(29), {30, kPaddingOn, 472, 952, 948}});
  // Ends the test before the indexing below if a request is missing.
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<std::uint8_t> padded = Padded(input);
  // The 8-byte header is skipped. Together the three comparisons cover the padded input without a
  // gap: 0 to 2032, 2032 to 4064, and 4064 to 5008.
  EXPECT_TRUE(std::equal(padded.begin(), padded.begin() + 2032, sent[0].input.begin() + 8));
  EXPECT_TRUE(std::equal(padded.begin() + 2032, padded.begin() + 4064, sent[1].input.begin() + 8));
  EXPECT_TRUE(std::equal(padded.begin() + 4064, padded.end(), sent[2].input.begin() + 8));

  const std::vector<std::uint8_t> expected = Mask(padded);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()));
  EXPECT_EQ(output.back(), kSentinel);
}

TEST_F(CipherTest, UpdateSendsChunksThenTheLastPiece) {
  for (std::uint16_t code : {command::kEncryptUpdate, command::kDecryptUpdate}) {
    SCOPED_TRACE(::testing::Message() << "command " << code);
    // Requests pile up over both rounds of the loop, so each round looks only at those after this
    // position.
    const std::size_t before = Requests().size();
    const std::vector<std::uint8_t> input = Pattern(2048, 1);
    std::vector<std::uint8_t> output(2049, kSentinel);
    const auto update = code == command::kEncryptUpdate ? SM_EncryptUpdate : SM_DecryptUpdate;
    ASSERT_EQ(update(handle_, input.data(), 2048, output.data()), SM_OK);
    const std::vector<Request> all = Requests();
    // 2048 bytes are one chunk of 2032 and one block of 16: 8 words, 8 + 16 = 24 bytes sent and 4
    // + 16 = 20 expected back.
    ExpectFrames({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()},
                 {Chunk(code), {code, 8, 0, 24, 20}});
    const std::vector<std::uint8_t> expected = Mask(input);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()));
    EXPECT_EQ(output.back(), kSentinel);
  }
}

TEST_F(CipherTest, UpdateRefusesLengthsThatAreNotWholeBlocks) {
  std::vector<std::uint8_t> buffer(64, kSentinel);
  // 2033 is longer than a chunk, so it shows that the whole length is checked up front and not
  // after the first 2032 bytes have gone out.
  for (std::uint32_t length : {0u, 24u, 8u, 2033u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(SM_EncryptUpdate(handle_, buffer.data(), length, buffer.data()), SM_E_LENGTH);
    EXPECT_EQ(SM_DecryptUpdate(handle_, buffer.data(), length, buffer.data()), SM_E_LENGTH);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CipherTest, UpdateLastPieceMustComeBackWhole) {
  // All 16 data bytes are present but the length word says 8. An update compares that word with
  // the piece it sent and refuses the answer before copying anything.
  AnswerWith(command::kEncryptUpdate, Frame(0, 8, Pattern(16)));
  std::vector<std::uint8_t> input = Pattern(16), output(16, kSentinel);
  EXPECT_EQ(SM_EncryptUpdate(handle_, input.data(), 16, output.data()), SM_E_RESPONSE_LENGTH);
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](std::uint8_t b) { return b == kSentinel; }));
}

// One unpadded or padded encryption: the frames it must send, in order, and the output length it
// must report. An empty frame list means that the call succeeds without contacting the device.
struct EncryptFinalCase {
  std::uint32_t length;
  bool padding;
  std::vector<FrameShape> frames;
  std::uint32_t outLength;
};

TEST_F(CipherTest, EncryptFinalFramesPaddingAndOutputLength) {
  // With padding, 2032 bytes give a full chunk and then a final block made of padding alone, and
  // 2047 bytes leave 15 that take one pad byte. Without padding, 5 bytes travel as 3 words, so 14
  // bytes go out and 10 come back, but the reported length stays 5. A whole number of chunks
  // without padding sends no final command.
  const EncryptFinalCase cases[] = {
      {0, true, {{30, kPaddingOn, 8, 24, 20}}, 16},
      {21, true, {{30, kPaddingOn, 16, 40, 36}}, 32},
      {32, true, {{30, kPaddingOn, 24, 56, 52}}, 48},
      {2032, true, {Chunk(29), {30, kPaddingOn, 8, 24, 20}}, 2048},
      {2047, true, {Chunk(29), {30, kPaddingOn, 8, 24, 20}}, 2048},
      {0, false, {}, 0},
      {5, false, {{30, 1, 3, 14, 10}}, 5},
      {6, false, {{30, 0, 3, 14, 10}}, 6},
      {4064, false, {Chunk(29), Chunk(29)}, 4064},
      {4065, false, {Chunk(29), Chunk(29), {30, 1, 1, 10, 6}}, 4065},
  };
  for (const EncryptFinalCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << (c.padding ? " padded" : " unpadded"));
    const std::size_t before = Requests().size();
    const std::vector<std::uint8_t> input = Pattern(c.length, 2);
    // The extra byte guards the end and also keeps the buffer non-empty for the case with no
    // output.
    std::vector<std::uint8_t> output(c.outLength + 1, kSentinel);
    std::uint32_t outLength = kUntouched;
    ASSERT_EQ(SM_EncryptFinal(handle_, input.data(), c.length, output.data(), c.padding, &outLength), SM_OK);
    EXPECT_EQ(outLength, c.outLength);
    const std::vector<Request> all = Requests();
    const std::vector<Request> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ExpectFrames(sent, c.frames);

    const std::vector<std::uint8_t> expected = Mask(c.padding ? Padded(input) : input);
    // Checks the table's own length against the padding helper, and keeps the comparison below
    // inside the output buffer.
    ASSERT_EQ(expected.size(), c.outLength);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()));
    EXPECT_EQ(output.back(), kSentinel);
    if (c.padding && !sent.empty()) {
      // The final piece: the rest of the data, then the pad bytes.
      const std::vector<std::uint8_t> padded = Padded(input);
      // Where the final piece starts in the padded data: 2047 gives 2032, and 21 gives 0.
      const std::size_t whole = c.length - c.length % kChunkSize;
      EXPECT_TRUE(std::equal(padded.begin() + static_cast<std::ptrdiff_t>(whole), padded.end(),
                             sent.back().input.begin() + 8));
    }
  }
}

TEST_F(CipherTest, EncryptFinalReportsTheChunksWrittenBeforeAFailure) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> finalReply;
    StatusCode expected;
  };
  // 2100 bytes leave 68 after the first chunk, and 12 pad bytes make that 80. The second reply
  // carries all 80 bytes but announces 79, which must be refused.
  const Case cases[] = {
      {"token status", Frame(0x6F00, 0), 0x6F00},
      {"length word one short", Frame(0, 79, Pattern(80)), SM_E_RESPONSE_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(command::kEncryptFinal, c.finalReply);
    const std::vector<std::uint8_t> input = Pattern(2100);
    std::vector<std::uint8_t> output(2112, kSentinel);
    std::uint32_t outLength = kUntouched;
    EXPECT_EQ(SM_EncryptFinal(handle_, input.data(), 2100, output.data(), 1, &outLength), c.expected);
    // The count covers the chunk already delivered, so a caller can tell how much of the output is
    // valid after a failure.
    EXPECT_EQ(outLength, 2032u);
    EXPECT_EQ(output[2031], input[2031] ^ kCipherMask);
    EXPECT_EQ(output[2032], kSentinel) << "the failed piece is not copied";
  }
  // A failed first chunk: nothing written, and 0 reported.
  Answer(command::kEncryptUpdate, [](const Request&) { return Reply::Ok(Frame(0x6F01, 0)); });
  const std::vector<std::uint8_t> input = Pattern(2100);
  std::vector<std::uint8_t> output(2112, kSentinel);
  std::uint32_t outLength = kUntouched;
  EXPECT_EQ(SM_EncryptFinal(handle_, input.data(), 2100, output.data(), 1, &outLength), 0x6F01);
  // The length is overwritten with 0 even though nothing succeeded, unlike the decrypt calls that
  // leave it alone on a failure.
  EXPECT_EQ(outLength, 0u);
}

// Ciphertext whose stand-in decryption is `plain`.
std::vector<std::uint8_t> CipherOf(const std::vector<std::uint8_t>& plain) { return Mask(plain); }

// `length` bytes of plaintext that end in `tail`.
std::vector<std::uint8_t> PlainEndingIn(std::size_t length, std::vector<std::uint8_t> tail) {
  // The tail must not be longer than `length`, since the unsigned subtraction would wrap to a huge
  // size.
  std::vector<std::uint8_t> plain = Pattern(length - tail.size(), 4);
  plain.insert(plain.end(), tail.begin(), tail.end());
  return plain;
}

// One decryption, described by the plaintext the device should yield, pad bytes included. The test
// derives the ciphertext from it.
struct DecryptFinalCase {
  const char* name;
  std::vector<std::uint8_t> plain;
  bool padding;
  StatusCode expected;
  std::uint32_t outLength;  // kUntouched where the call leaves it
  std::vector<FrameShape> frames;
};

TEST_F(CipherTest, DecryptFinalChecksAndStripsThePadding) {
  // Whole-chunk input sends no final command, so its padding is checked on the work area and a bad
  // pad reports length 0. Otherwise the last piece goes out with the final command, and a bad pad
  // leaves the length untouched. A valid pad of 1 to 16 equal bytes is removed, as 4064 - 5 = 4059
  // and 2112 - 4 = 2108 show. A count of 0 is accepted and removes nothing, while 17 is an error.
  const DecryptFinalCase cases[] = {
      {"4064 bytes in the work area, pad 5", PlainEndingIn(4064, {5, 5, 5, 5, 5}), true, SM_OK, 4059,
       {Chunk(32), Chunk(32)}},
      {"4064 bytes, a pad byte differs", PlainEndingIn(4064, {4, 5, 5, 5, 5}), true, SM_E_PADDING, 0,
       {Chunk(32), Chunk(32)}},
      {"2032 bytes, pad count 17", PlainEndingIn(2032, {17}), true, SM_E_PADDING, 0, {Chunk(32)}},
      {"2032 bytes, a whole block of padding", PlainEndingIn(2032, std::vector<std::uint8_t>(16, 16)), true, SM_OK,
       2016, {Chunk(32)}},
      {"32 bytes, pad count 0 removes nothing", PlainEndingIn(32, {0}), true, SM_OK, 32,
       {{33, kPaddingOn, 16, 40, 36}}},
      {"32 bytes, pad count 17", PlainEndingIn(32, {17}), true, SM_E_PADDING, kUntouched,
       {{33, kPaddingOn, 16, 40, 36}}},
      {"32 bytes, pad 3 with a differing byte", PlainEndingIn(32, {2, 3, 3}), true, SM_E_PADDING, kUntouched,
       {{33, kPaddingOn, 16, 40, 36}}},
      {"16 bytes of pad 16", std::vector<std::uint8_t>(16, 16), true, SM_OK, 0, {{33, kPaddingOn, 8, 24, 20}}},
      {"2112 bytes, pad 4", PlainEndingIn(2112, {4, 4, 4, 4}), true, SM_OK, 2108,
       {Chunk(32), {33, kPaddingOn, 40, 88, 84}}},
      {"2112 bytes, pad 17 in the last piece", PlainEndingIn(2112, {17}), true, SM_E_PADDING, kUntouched,
       {Chunk(32), {33, kPaddingOn, 40, 88, 84}}},
      {"4064 bytes unpadded", Pattern(4064), false, SM_OK, 4064, {Chunk(32), Chunk(32)}},
      {"5 bytes unpadded", Pattern(5), false, SM_OK, 5, {{33, 1, 3, 14, 10}}},
      {"2037 bytes unpadded", Pattern(2037), false, SM_OK, 2037, {Chunk(32), {33, 1, 3, 14, 10}}},
  };
  for (const DecryptFinalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Requests().size();
    // XOR with a fixed mask is its own inverse, so masking the plaintext gives the input that the
    // device turns back into it.
    const std::vector<std::uint8_t> input = CipherOf(c.plain);
    const auto length = static_cast<std::uint32_t>(input.size());
    std::vector<std::uint8_t> output(length + 1, kSentinel);
    std::uint32_t outLength = kUntouched;
    EXPECT_EQ(SM_DecryptFinal(handle_, input.data(), length, output.data(), c.padding, &outLength), c.expected);
    EXPECT_EQ(outLength, c.outLength);
    const std::vector<Request> all = Requests();
    ExpectFrames({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, c.frames);

    // Exactly the unpadded plaintext is written; a padding failure in the
    // work area writes nothing, one in the last piece keeps the chunks.
    std::size_t written = 0;
    // A success writes the stripped length. A bad pad in the last piece leaves the chunks before
    // it in place: 2032 of 2112 bytes, or 0 of 32. The remaining case, a reported length of 0,
    // keeps the initial 0.
    if (c.expected == SM_OK) written = c.outLength;
    else if (c.outLength == kUntouched) written = length - length % kChunkSize;
    EXPECT_TRUE(std::equal(c.plain.begin(), c.plain.begin() + static_cast<std::ptrdiff_t>(written), output.begin()));
    // Covers the guard byte and also the removed pad bytes, which must not reach the caller's
    // buffer.
    EXPECT_TRUE(std::all_of(output.begin() + static_cast<std::ptrdiff_t>(written), output.end(),
                            [](std::uint8_t b) { return b == kSentinel; }));
  }
}

TEST_F(CipherTest, DecryptFinalLengthRules) {
  std::vector<std::uint8_t> buffer(32, kSentinel);
  std::uint32_t outLength = kUntouched;
  EXPECT_EQ(SM_DecryptFinal(handle_, buffer.data(), 0, buffer.data(), 0, &outLength), SM_OK);
  EXPECT_EQ(outLength, 0u);
  // Length 0 is fine without padding but an error with it, because padded ciphertext holds at
  // least one block. 20 and 8 are not multiples of 16.
  for (std::uint32_t length : {0u, 20u, 8u}) {
    SCOPED_TRACE(length);
    outLength = kUntouched;
    EXPECT_EQ(SM_DecryptFinal(handle_, buffer.data(), length, buffer.data(), 1, &outLength), SM_E_LENGTH);
    EXPECT_EQ(outLength, kUntouched);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CipherTest, DecryptFinalFailuresLeaveTheOutputLengthAsDescribed) {
  // A failed chunk of a whole-chunk unpadded run still reports the length.
  AnswerWith(command::kDecryptUpdate, Frame(0x6F02, 0));
  std::vector<std::uint8_t> input = Pattern(2032), output(2032, kSentinel);
  std::uint32_t outLength = kUntouched;
  EXPECT_EQ(SM_DecryptFinal(handle_, input.data(), 2032, output.data(), 0, &outLength), 0x6F02);
  // The length is set although the chunk failed, so here a caller has to go by the status and not
  // by the length.
  EXPECT_EQ(outLength, 2032u);
  // Padded: the work area's failure leaves it untouched.
  outLength = kUntouched;
  EXPECT_EQ(SM_DecryptFinal(handle_, input.data(), 2032, output.data(), 1, &outLength), 0x6F02);
  EXPECT_EQ(outLength, kUntouched);
  // The buffer was not refilled between the two calls, so this shows that neither of them wrote to
  // it.
  EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](std::uint8_t b) { return b == kSentinel; }));
  // A refused last piece: untouched too.
  AnswerWith(command::kDecryptFinal, Frame(0x6F03, 0));
  // 48 bytes are less than a chunk, so the call goes straight to the final command and does not
  // meet the update failure set earlier.
  input.resize(48);
  EXPECT_EQ(SM_DecryptFinal(handle_, input.data(), 48, output.data(), 1, &outLength), 0x6F03);
  EXPECT_EQ(outLength, kUntouched);
}

TEST_F(CipherTest, DecryptFinalLastPieceMustCarryItsBytes) {
  // The length word is not required to match, but an answer without the
  // plaintext must not pass the request's own bytes off as plaintext.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    bool padding;
    StatusCode expected;
  };
  // Starts from a different pattern value than the input below, so request bytes passed off as
  // plaintext would not match.
  const std::vector<std::uint8_t> plain = Pattern(48, 8);
  std::vector<std::uint8_t> padded = plain;
  // A pad count of 1, so the accepted answer of 48 bytes yields 47.
  padded.back() = 1;
  // What counts is the data present: 47 bytes for a 48-byte piece is refused, while 48 bytes under
  // a length word of 50 is accepted.
  const Case cases[] = {
      {"no data, padded", Frame(0, 0), true, SM_E_RESPONSE_LENGTH},
      {"no data, unpadded", Frame(0, 0), false, SM_E_RESPONSE_LENGTH},
      {"one byte short", Frame(0, 47, std::span(plain).first(47)), false, SM_E_RESPONSE_LENGTH},
      {"a longer length word is not examined", Frame(0, 50, padded), true, SM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(command::kDecryptFinal, c.reply);
    const std::vector<std::uint8_t> input = Pattern(48, 1);
    std::vector<std::uint8_t> output(48, kSentinel);
    std::uint32_t outLength = kUntouched;
    EXPECT_EQ(SM_DecryptFinal(handle_, input.data(), 48, output.data(), c.padding, &outLength), c.expected);
    if (c.expected == SM_OK) {
      EXPECT_EQ(outLength, 47u);
      EXPECT_TRUE(std::equal(padded.begin(), padded.end() - 1, output.begin()));
    } else {
      EXPECT_EQ(outLength, kUntouched);
      EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](std::uint8_t b) { return b == kSentinel; }));
    }
  }
}

TEST_F(CipherTest, AStopFromTheProgressCallbackEndsTheChunks) {
  // Holds what the callback needs: the handle to stop and the number of times it has run.
  struct Context {
    std::uint32_t handle;
    int calls = 0;
  } context{handle_};
  // The callback receives just a number and captures nothing, so it finds its context through this
  // static pointer. It is assigned separately below because a static initializer would run once
  // and leave a repeated test with a dead context.
  static Context* current = nullptr;
  current = &context;
  auto callback = [](std::uint32_t) {
    // The stop is requested from inside the running task, on the second progress call.
    if (++current->calls == 2) SM_StopCurrentTask(current->handle);
  };
  ASSERT_EQ(SM_SetProcessMsg(handle_, callback, 0), SM_OK);
  const std::vector<std::uint8_t> input = Pattern(3 * 2032);
  std::vector<std::uint8_t> output(input.size(), kSentinel);
  EXPECT_EQ(SM_EncryptUpdate(handle_, input.data(), 3 * 2032, output.data()), SM_E_STOPPED);
  EXPECT_EQ(context.calls, 2);
  // Two progress calls but one chunk sent: the callback runs before each chunk, and the stop takes
  // effect before the second one leaves.
  ExpectFrames(Requests(), {Chunk(29)});
}

}  // namespace
}  // namespace sm::test
