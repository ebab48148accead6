// TokenTest itself: which part of the fixture answers an exchange, and that
// the non-volatile store keeps only writes it answered.
#include "support/token_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sm::test {
namespace {

// The module status word the model gives.
constexpr std::uint32_t kModelStatus = 0x12345678;

// A success reply with status 0, length word 4 and the value low byte first, so StatusFrame(2)
// reads back as status 2.
std::vector<std::uint8_t> StatusFrame(std::uint8_t low) { return Frame(0, 4, {low, 0, 0, 0}); }

class TokenFixtureTest : public TokenTest {
 protected:
  // Expects SM_OK itself, so a test that calls it fails whenever the answer carries an error
  // status.
  std::uint32_t Status() {
    std::uint32_t status = 0;
    EXPECT_EQ(SM_GetSecModuleStatus(handle_, &status), SM_OK);
    return status;
  }
};

TEST_F(TokenFixtureTest, OpensOnItsChannelAndTheModelAnswersBeforeTheQueue) {
  EXPECT_EQ(Status(), kModelStatus);
  EXPECT_EQ(FrameWord(OnlyExchange(), 2), kChannel);

  // The queued reply carries an error status, so if Status() took it by mistake, the SM_OK check
  // inside would fail too.
  device_.Push(Reply::Ok(Frame(0x6982, 0)));
  EXPECT_EQ(Status(), kModelStatus) << "a command the model plays does not take a queued reply";
  EXPECT_EQ(device_.QueuedReplies(), 1u);
  EXPECT_EQ(SM_LoadSysCard(handle_, "x"), 0x6982) << "a command it does not play takes it";
  EXPECT_EQ(device_.QueuedReplies(), 0u);
}

TEST_F(TokenFixtureTest, AnAnswerForTheCodeComesFirstThenTheScriptThenTheModel) {
  std::vector<std::size_t> indexes;
  std::vector<std::uint32_t> models;
  Script([&](const Request&, std::size_t index, const Reply& model) -> std::optional<Reply> {
    indexes.push_back(index);
    // The 32-bit value arrives as two words, low half first: 0x5678 | 0x1234 << 16 gives
    // 0x12345678. Widening before the shift keeps the high half out of signed int arithmetic.
    models.push_back(Word(model.output, 4) | std::uint32_t{Word(model.output, 6)} << 16);
    return Reply::Ok(StatusFrame(2));
  });
  EXPECT_EQ(Status(), 2u);
  EXPECT_EQ(Status(), 2u);
  EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(models, (std::vector<std::uint32_t>{kModelStatus, kModelStatus})) << "the script sees the model's answer";

  // The script stays installed and would still answer 2, so reading 3 shows which of the two
  // replied.
  AnswerWith(command::kModuleStatus, StatusFrame(3));
  EXPECT_EQ(Status(), 3u);
  EXPECT_EQ(indexes.size(), 2u) << "the script is not asked";

  Mark();
  Script(nullptr);
  Answer(command::kModuleStatus,
         [](const Request& r) { return Reply::Ok(StatusFrame(static_cast<std::uint8_t>(r.outLength))); });
  // The request asks for 8 reply bytes, a 4-byte header and the 4-byte status, and the lambda
  // sends that number back as the status.
  EXPECT_EQ(Status(), 8u) << "an answer sees its request";
  EXPECT_EQ(Exchanges().size(), 1u) << "Mark() forgets what was sent before";
}

TEST_F(TokenFixtureTest, TheStoreKeepsOnlyTheWritesItAnswers) {
  constexpr std::uint16_t kApplicationArea = 0x50A8;
  std::vector<std::uint8_t> data = Pattern(4, 0x90);
  // A snapshot rather than a fixed value, so the checks hold whatever the store contains at the
  // start.
  const std::vector<std::uint8_t> before = store_.At(kApplicationArea, 4);

  ASSERT_EQ(SM_WriteNonVolatile(handle_, 0, data.data(), 4), SM_OK);
  EXPECT_EQ(store_.At(kApplicationArea, 4), before) << "the store is off by default";

  PlayMemory();
  // Fails the write code alone; std::nullopt passes every other command on to the next source of
  // answers.
  Script([](const Request& r, std::size_t, const Reply&) -> std::optional<Reply> {
    if (FrameCode(r) == command::kWriteNonVolatile) return Reply::Ok(Frame(0x6581, 0));
    return std::nullopt;
  });
  EXPECT_EQ(SM_WriteNonVolatile(handle_, 0, data.data(), 4), 0x6581);
  EXPECT_EQ(store_.At(kApplicationArea, 4), before) << "a write the script failed is not kept";

  Script(nullptr);
  // The same write as the two that left no trace. With the script gone and the store on, it must
  // land at the application area, where offset 0 of the export maps to 0x50A8.
  ASSERT_EQ(SM_WriteNonVolatile(handle_, 0, data.data(), 4), SM_OK);
  EXPECT_EQ(store_.At(kApplicationArea, 4), data);
  std::vector<std::uint8_t> read(4);
  ASSERT_EQ(SM_ReadNonVolatile(handle_, 0, read.data(), 4), SM_OK);
  EXPECT_EQ(read, data);
}

}  // namespace
}  // namespace sm::test
