// Hashing on the token through the exports: init in its modes, update with
// its length rule and chunking, final with its split, padding and result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

// Cases print as their names (found by argument-dependent lookup).
template <typename Case>
  requires requires(const Case& c) { c.name; }
// Runs the hash exports against a modelled token and compares the requests they send with frames
// that HashChunk and HashFrame build separately from the same data. Script replaces the model's
// answer for a chosen exchange number, and returning nullopt keeps it. CountProgress records the
// progress callbacks, which come once per whole chunk and not for the request after them. Result
// buffers are prefilled with 0x5A so that an unwanted write shows.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class HashTest : public TokenTest {};

// Chunk k as an update request: the count 1016 is kChunkSize / 2, and the 4 bytes of answer have
// room for just the status and the length word. data must reach to the end of chunk k.
ExpectedRequest HashChunk(const std::vector<std::uint8_t>& data, std::size_t k) {
  return {Bytes().U16(35).U16(kChannel).U16(1016).Append(std::span(data).subspan(k * kChunkSize, kChunkSize)), 4};
}

// part and pad must add up to an even size, because the count is in words. Updates pass a pad of
// 0; a final of 1 byte passes 15, which gives (1 + 15) / 2 = 8 words.
ExpectedRequest HashFrame(std::uint16_t code, std::span<const std::uint8_t> part, std::size_t pad, std::uint32_t out) {
  return {Bytes()
              .U16(code)
              .U16(kChannel)
              .U16(static_cast<std::uint16_t>((part.size() + pad) / 2))
              .Append(part)
              .Fill(0xAA, pad),
          out};
}

// ---- Update ---------------------------------------------------------------------

TEST_F(HashTest, UpdateLengthMustBeANonZeroMultipleOf16) {
  const std::vector<std::uint8_t> data = Pattern(64, 1);
  // 2033 holds a whole chunk but is 127 * 16 + 1, so the empty list below shows that the length is
  // checked before the first chunk goes out.
  for (const std::uint32_t length : {0u, 1u, 15u, 17u, 2033u}) {
    EXPECT_EQ(SM_HashUpdate(handle_, data.data(), length), SM_E_LENGTH) << length;
  }
  EXPECT_TRUE(Exchanges().empty());
}

struct UpdateCase {
  std::uint32_t length;
  std::size_t chunks;  // then a rest request when length % 2032 != 0
};

class HashUpdateTest : public HashTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(HashUpdateTest, SendsWholeChunksThenTheRest) {
  const UpdateCase& c = GetParam();
  const std::vector<std::uint8_t> data = Pattern(c.length, 0x31);
  CountProgress();
  ASSERT_EQ(SM_HashUpdate(handle_, data.data(), c.length), SM_OK);
  std::vector<ExpectedRequest> expected;
  for (std::size_t k = 0; k < c.chunks; ++k) expected.push_back(HashChunk(data, k));
  const std::size_t whole = c.chunks * kChunkSize;
  // A rest needs no padding, since the length and the chunk size 2032 = 127 * 16 are both
  // multiples of 16. For 6128 bytes it is 6128 - 3 * 2032 = 32 bytes.
  if (whole < c.length) expected.push_back(HashFrame(35, std::span(data).subspan(whole), 0, 4));
  ExpectSent(expected);
  EXPECT_EQ(progress_.calls, static_cast<int>(c.chunks));
}

INSTANTIATE_TEST_SUITE_P(Lengths, HashUpdateTest,
                         ::testing::Values(UpdateCase{16, 0}, UpdateCase{2032, 1}, UpdateCase{2048, 1},
                                           UpdateCase{3 * 2032 + 32, 3}),
                         [](const auto& param) { return std::to_string(param.param.length); });

TEST_F(HashTest, UpdateReturnsTheTokensStatusUnmapped) {
  const std::vector<std::uint8_t> data = Pattern(2048, 2);
  Script([](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    // Index 1 is the 16-byte rest of the 2048 bytes; the chunk before it succeeds with the model's
    // answer. The string commands would turn this 0xC063 into SM_E_NULL_ARGUMENT, an update does
    // not.
    return index == 1 ? std::optional(Reply::Ok(Frame(0xC063, 0))) : std::nullopt;
  });
  EXPECT_EQ(SM_HashUpdate(handle_, data.data(), 2048), 0xC063);
}

// ---- Final ------------------------------------------------------------------------

struct FinalCase {
  std::uint32_t length;
  // Unless the length is 0, the final request keeps 1 to 2032 bytes, so a multiple of 2032 sends
  // one chunk fewer than it holds: 4064 gives one chunk and a final of 2032, and 2033 gives one
  // chunk and a final of 1.
  std::size_t chunks;  // sent as update chunks before the final request
};

class HashFinalTest : public HashTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(HashFinalTest, SplitsPadsWithAAAndReturnsTheDigest) {
  const FinalCase& c = GetParam();
  const std::vector<std::uint8_t> data = Pattern(c.length, 0x52);
  std::vector<std::uint8_t> digest(33, 0x5A);
  CountProgress();
  ASSERT_EQ(SM_HashFinal(handle_, data.data(), c.length, digest.data()), SM_OK);

  std::vector<ExpectedRequest> expected;
  for (std::size_t k = 0; k < c.chunks; ++k) expected.push_back(HashChunk(data, k));
  const std::span<const std::uint8_t> last = std::span(data).subspan(c.chunks * kChunkSize);
  // The outer % 16 turns a pad of 16 into 0 when the last part is empty or already a multiple of
  // 16. A last part of 20 bytes gets 12 bytes of 0xAA and counts 16 words. The answer is 4 + 32
  // bytes.
  expected.push_back(HashFrame(36, last, (16 - last.size() % 16) % 16, 36));
  ExpectSent(expected);
  EXPECT_EQ(progress_.calls, static_cast<int>(c.chunks));
  const std::vector<std::uint8_t> model = ModelDigest();
  EXPECT_TRUE(std::equal(model.begin(), model.end(), digest.begin()));
  EXPECT_EQ(digest[32], 0x5A) << "32 bytes written";
}

INSTANTIATE_TEST_SUITE_P(Lengths, HashFinalTest,
                         ::testing::Values(FinalCase{0, 0}, FinalCase{1, 0}, FinalCase{15, 0}, FinalCase{16, 0},
                                           FinalCase{2031, 0}, FinalCase{2032, 0}, FinalCase{2033, 1},
                                           FinalCase{4064, 1}, FinalCase{3 * 2032 + 20, 3}),
                         [](const auto& param) { return std::to_string(param.param.length); });

TEST_F(HashTest, FinalOfLengthZeroMayHaveNoData) {
  std::uint8_t digest[32] = {};
  ASSERT_EQ(SM_HashFinal(handle_, nullptr, 0, digest), SM_OK);
  ExpectSent({{Bytes().U16(36).U16(kChannel).U16(0), 36}});
}

struct FinalFailureCase {
  const char* name;
  std::size_t index;  // which exchange of a 2033-byte final gets the reply
  Reply reply;
  std::uint16_t result;
  std::size_t sent;
};

class HashFinalFailureTest : public HashTest, public ::testing::WithParamInterface<FinalFailureCase> {};

TEST_P(HashFinalFailureTest, LeavesTheDigestUntouched) {
  const FinalFailureCase& c = GetParam();
  const Reply reply = c.reply;
  const std::size_t at = c.index;
  Script([reply, at](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    return index == at ? std::optional(reply) : std::nullopt;
  });
  const std::vector<std::uint8_t> data = Pattern(2033, 4);
  std::vector<std::uint8_t> digest(32, 0x5A);
  EXPECT_EQ(SM_HashFinal(handle_, data.data(), 2033, digest.data()), c.result);
  // Exchanges is counted rather than Requests, because a failed exchange is followed by reset
  // requests that would add to the number.
  EXPECT_EQ(Exchanges().size(), c.sent);
  // Two of the answers carry 32 bytes of data, so this holds only if status and length word are
  // both accepted before anything is copied.
  EXPECT_TRUE(std::all_of(digest.begin(), digest.end(), [](auto b) { return b == 0x5A; }));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HashFinalFailureTest,
    ::testing::Values(
        FinalFailureCase{"ChunkStatusStopsBeforeTheFinal", 0, Reply::Ok(Frame(0x6A80, 0)), 0x6A80, 1},
        FinalFailureCase{"LengthWordNot32", 1, Reply::Ok(Frame(0, 31, Pattern(32, 1))), SM_E_RESPONSE_LENGTH, 2},
        FinalFailureCase{"FinalStatusUnmapped", 1, Reply::Ok(Frame(0xC063, 32, Pattern(32, 1))), 0xC063, 2},
        FinalFailureCase{"ExchangeFails", 1, Reply::Error(kErrorIo), SM_E_EXCHANGE, 2}),
    CaseName<FinalFailureCase>);

// ---- Init -------------------------------------------------------------------------

TEST_F(HashTest, InitInMode0SendsTheValueAndNeverChangesIt) {
  std::vector<std::uint8_t> value = Pattern(32, 0x60);
  const std::vector<std::uint8_t> before = value;
  // Even an answer whose length word announces a value leaves the caller's alone.
  Script([](const Request&, std::size_t, const Reply&) -> std::optional<Reply> { return Reply::Ok(Frame(0, 32)); });
  ASSERT_EQ(SM_HashInit(handle_, value.data(), 0), SM_OK);
  ExpectSent({{Bytes().U16(34).U16(kChannel).U16(0).Append(before), 4}});
  EXPECT_TRUE(value == before);
}

struct InitCase {
  const char* name;
  std::uint32_t mode;
  // The low 16 bits of mode, whereas the choice to send the caller's value looks at all 32. Mode
  // 0x10000 goes out as 0, yet without the value and with room for 36 bytes in the answer.
  std::uint16_t modeWord;  // as sent
  std::uint16_t lengthWord;  // of the answer
  bool taken;
};

class HashInitTest : public HashTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(HashInitTest, OtherModesTakeTheTokensValueOnlyWhenItSendsOne) {
  const InitCase& c = GetParam();
  const std::uint16_t lengthWord = c.lengthWord;
  Script([lengthWord](const Request&, std::size_t, const Reply&) -> std::optional<Reply> {
    // The 32 value bytes are in the answer whatever the length word says, so that word alone
    // decides: 32 is taken, while 0 and 16 leave the caller's bytes as they were and the call
    // still succeeds.
    return Reply::Ok(Frame(0, lengthWord, ModelInitialValue()));
  });
  std::vector<std::uint8_t> value(32, 0x5A);
  ASSERT_EQ(SM_HashInit(handle_, value.data(), c.mode), SM_OK);
  ExpectSent({{Bytes().U16(34).U16(kChannel).U16(c.modeWord), 36}});
  EXPECT_TRUE(value == (c.taken ? ModelInitialValue() : std::vector<std::uint8_t>(32, 0x5A)));
}

INSTANTIATE_TEST_SUITE_P(Modes, HashInitTest,
                         ::testing::Values(InitCase{"Mode1", 1, 1, 32, true},
                                           InitCase{"Mode1LengthWord0", 1, 0x0001, 0, false},
                                           InitCase{"Mode1LengthWord16", 1, 0x0001, 16, false},
                                           // Mode 0 means all 32 bits zero; the token sees the low 16.
                                           InitCase{"Mode0x10000", 0x10000, 0, 32, true},
                                           InitCase{"Mode0xFFFF0002", 0xFFFF0002, 2, 32, true}),
                         CaseName<InitCase>);

TEST_F(HashTest, InitReturnsTheTokensStatusUnmappedAndKeepsTheValue) {
  Script([](const Request&, std::size_t, const Reply&) -> std::optional<Reply> {
    return Reply::Ok(Frame(0xC063, 0));
  });
  std::vector<std::uint8_t> value(32, 0x5A);
  EXPECT_EQ(SM_HashInit(handle_, value.data(), 1), 0xC063);
  EXPECT_EQ(SM_HashInit(handle_, value.data(), 0), 0xC063);
  EXPECT_TRUE(value == std::vector<std::uint8_t>(32, 0x5A));
}

}  // namespace
}  // namespace sm::test
