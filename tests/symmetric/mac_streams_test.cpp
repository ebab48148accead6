// MAC streams through the exports, against the scripted device: chunking,
// the final block area for every remainder, the trailer's byte order and
// the checks on the answer.
#include <gtest/gtest.h>

#include <array>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

// Fills the MAC buffers before a call, so that bytes the export did not write stay recognisable.
constexpr std::uint8_t kSentinel = 0xEE;
// Four different bytes, so a wrong byte order in the final block cannot go unnoticed.
constexpr std::uint32_t kTrailer = 0x04030201;

// A full feed of 1016 words, 2032 bytes behind an 8-byte header. The reply is 4 bytes because a
// feed returns no data, unlike a cipher chunk.
FrameShape MacChunk() { return {38, 1016, 0, 2040, 4}; }

using MacTest = TokenTest;

TEST_F(MacTest, InitSendsTheLowHalfOfTheKeyHandle) {
  AnswerWith(command::kMacInit, Frame(0x6A84, 0));
  EXPECT_EQ(SM_MacInit(handle_, 0x1000C), 0x6A84);
  // The key handle is cut to 0x0C. The request is 6 bytes, two fewer than a cipher init, as there
  // is no option to send, hence the std::nullopt.
  ExpectFrames(Requests(), {{37, 0x0C, std::nullopt, 6, 4}});
}

// One input length with the requests it must produce. The final request is left out of the feeds
// because the test builds it from the area size.
struct MacFinalCase {
  std::uint32_t length;
  std::vector<FrameShape> feeds;  // the chunk and block requests before the final one
  std::size_t area;               // bytes of the final block area
};

TEST_F(MacTest, FinalBlockAreaForEveryKindOfRemainder) {
  // The area holds the remainder and the 4-byte trailer, rounded up to 16: 12 + 4 fits in 16, but
  // 13 + 4 = 17 needs 32. For 4093, two chunks leave 29 bytes, so one block of 16 is fed and 13 go
  // into a 32-byte area.
  const MacFinalCase cases[] = {
      {0, {}, 16},
      {12, {}, 16},
      {13, {}, 32},
      {15, {}, 32},
      {16, {{38, 8, 0, 24, 4}}, 16},
      {2052, {MacChunk(), {38, 8, 0, 24, 4}}, 16},
      {4064, {MacChunk(), MacChunk()}, 16},
      {4093, {MacChunk(), MacChunk(), {38, 8, 0, 24, 4}}, 32},
  };
  for (const MacFinalCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length);
    const std::size_t before = Requests().size();
    const std::vector<std::uint8_t> input = Pattern(c.length, 6);
    // Eight bytes for the MAC and one guard byte behind them.
    std::array<std::uint8_t, 9> mac;
    mac.fill(kSentinel);
    ASSERT_EQ(SM_MacFinal(handle_, input.data(), c.length, kTrailer, mac.data()), SM_OK);
    EXPECT_TRUE(std::equal(std::begin(kTokenMac), std::end(kTokenMac), mac.begin()));
    EXPECT_EQ(mac[8], kSentinel);

    const std::vector<Request> all = Requests();
    const std::vector<Request> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<FrameShape> frames = c.feeds;
    // The header adds 8 bytes to the area on the way out, and the 12 reply bytes are a 4-byte
    // header and the 8-byte MAC.
    frames.push_back({39, static_cast<std::uint16_t>(c.area / 2), 0, 8 + c.area, 12});
    ExpectFrames(sent, frames);
    // The slicing below relies on the last request being the final one, so a wrong count skips to
    // the next case instead of comparing unrelated data.
    if (sent.size() != frames.size()) continue;

    // Every input byte goes out once, in order, the last t in the block area.
    std::vector<std::uint8_t> fed;
    // Leaves out the last request, which is the final block. Writing the bound as i + 1 avoids the
    // wrap that size() - 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) fed.insert(fed.end(), sent[i].input.begin() + 8, sent[i].input.end());
    const std::size_t t = c.length % 16;
    // Must hold before the comparison below, which would otherwise read past the end of the input.
    ASSERT_EQ(fed.size(), c.length - t);
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), input.begin()));

    const std::vector<std::uint8_t> area(sent.back().input.begin() + 8, sent.back().input.end());
    std::vector<std::uint8_t> expected(input.end() - static_cast<std::ptrdiff_t>(t), input.end());
    // The gap between remainder and trailer is filled with 0xAA: for 13 bytes in a 32-byte area
    // that is 15 filler bytes, up to offset 28.
    expected.resize(c.area - 4, 0xAA);
    expected.insert(expected.end(), {0x01, 0x02, 0x03, 0x04});  // least significant byte first
    EXPECT_EQ(area, expected);
  }
}

TEST_F(MacTest, FinalAnswerIsChecked) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    StatusCode expected;
  };
  // The first reply has all eight MAC bytes but announces 6. The second has both a token status
  // and a wrong length, and the status must win.
  const Case cases[] = {
      {"length word 6", Frame(0, 6, {1, 2, 3, 4, 5, 6, 7, 8}), SM_E_RESPONSE_LENGTH},
      {"token status before the length", Frame(0x6A85, 3), 0x6A85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(command::kMacFinal, c.reply);
    std::array<std::uint8_t, 8> mac;
    mac.fill(kSentinel);
    // With no input there is nothing to feed, so the prepared reply answers the call's one
    // request.
    EXPECT_EQ(SM_MacFinal(handle_, nullptr, 0, kTrailer, mac.data()), c.expected);
    EXPECT_TRUE(std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == kSentinel; }));
  }
}

TEST_F(MacTest, AFailedFeedEndsTheFinalBeforeTheFinalBlock) {
  AnswerWith(command::kMacUpdate, Frame(0x6A86, 0));
  const std::vector<std::uint8_t> input = Pattern(20);
  std::array<std::uint8_t, 8> mac{};
  EXPECT_EQ(SM_MacFinal(handle_, input.data(), 20, kTrailer, mac.data()), 0x6A86);
  // 20 bytes would be one fed block and 4 left for the final command. The list ends after the
  // feed, so no final command follows the failure.
  ExpectFrames(Requests(), {{38, 8, 0, 24, 4}});
}

TEST_F(MacTest, UpdateSendsChunksThenWholeBlocks) {
  const std::vector<std::uint8_t> input = Pattern(4096);
  ASSERT_EQ(SM_MacUpdate(handle_, input.data(), 4096), SM_OK);
  // 4096 minus two chunks leaves 32 bytes, sent as one request of 16 words and not block by block.
  ExpectFrames(Requests(), {MacChunk(), MacChunk(), {38, 16, 0, 40, 4}});
}

TEST_F(MacTest, UpdateRefusesLengthsThatAreNotWholeBlocks) {
  const std::vector<std::uint8_t> input = Pattern(64);
  // 2040 is longer than a chunk but leaves 8 bytes over, so it must be refused before its first
  // 2032 bytes are sent. Length 0 is an error here, although MacFinal accepts it.
  for (std::uint32_t length : {0u, 8u, 17u, 2040u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(SM_MacUpdate(handle_, input.data(), length), SM_E_LENGTH);
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace sm::test
