// SM_PublicKeyCalc and SM_PrivateKeyCalc against the scripted device: the
// 134-byte request, the 132-byte answer and what each failure leaves.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "support/token_fixture.h"

namespace {

using sm::test::Frame;
using sm::test::Reply;
using sm::test::kChannel;
using sm::test::Word;

using Block = std::array<std::uint8_t, 128>;
using KeyCalcFunction = uint16_t (*)(uint32_t, uint32_t, const uint8_t*, uint8_t*);

// Both exports have the same signature, so each test runs over this table and checks both
// operations alike.
struct Operation {
  const char* name;
  KeyCalcFunction function;
  std::uint16_t code;
};
const Operation kOperations[] = {
    {"SM_PublicKeyCalc", &SM_PublicKeyCalc, 40},
    {"SM_PrivateKeyCalc", &SM_PrivateKeyCalc, 41},
};

// 31 is odd, so the 128 values in a block are all different modulo 256, and a shifted or swapped
// byte cannot go unnoticed.
Block Pattern(std::uint8_t seed) {
  Block block;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return block;
}

class KeyCalcTest : public sm::test::TokenTest {};

TEST_F(KeyCalcTest, SendsCodeChannelLowKeyHandleAndTheBlockUnchanged) {
  struct Input {
    const char* what;
    std::uint32_t keyHandle;
    Block block;
  };
  // Only the low 16 bits of the key handle are sent: 0x0001ABCD goes out as 0xABCD and 0xFFFF0007
  // as 7, without an error.
  const Input inputs[] = {
      {"a pattern", 0x0000ABCD, Pattern(1)},
      {"bit 16 set in the key handle", 0x0001ABCD, Pattern(2)},
      {"all high bits set", 0xFFFF0007, Pattern(3)},
      {"an all-zero block", 0x00000002, Block{}},
  };
  for (const Operation& op : kOperations) {
    for (const Input& in : inputs) {
      SCOPED_TRACE(testing::Message() << op.name << ": " << in.what);
      const std::size_t before = device_.RequestCount();
      // The seeds become 0xA8 and 0xA9, unlike those of the inputs, so an output that merely
      // echoes the input would fail.
      const Block result = Pattern(static_cast<std::uint8_t>(0x80 + op.code));
      device_.Push(Reply::Ok(Frame(0, 128, result)));
      Block output{};
      ASSERT_EQ(op.function(handle_, in.keyHandle, in.block.data(), output.data()), SM_OK);
      EXPECT_EQ(output, result);

      ASSERT_EQ(device_.RequestCount(), before + 1);
      const sm::test::Request request = device_.Requests().back();
      EXPECT_EQ(request.code, sm::test::kCodeExchange);
      // 134 is three 16-bit words plus the 128-byte block; the 132 bytes asked for are the 4-byte
      // header plus the 128-byte result.
      ASSERT_EQ(request.input.size(), 134u);
      EXPECT_EQ(request.outLength, 132u);
      EXPECT_EQ(Word(request.input, 0), op.code);
      EXPECT_EQ(Word(request.input, 2), kChannel);
      EXPECT_EQ(Word(request.input, 4), in.keyHandle & 0xFFFF);
      EXPECT_TRUE(std::equal(in.block.begin(), in.block.end(), request.input.begin() + 6));
    }
  }
}

TEST_F(KeyCalcTest, FailuresLeaveTheOutputAlone) {
  const Block full = Pattern(9);
  struct Case {
    const char* what;
    Reply reply;
    std::uint16_t expected;
    bool recovers;
  };
  // 127 and 129 lie directly on either side of the only valid length. The status 0x6A88 comes with
  // a complete block, which still must not reach the output. An answer of two bytes cannot hold
  // the 4-byte header, so it counts as a failed exchange and not as a wrong length.
  const Case cases[] = {
      {"length word 127", Reply::Ok(Frame(0, 127, std::span(full).first(127))), SM_E_RESPONSE_LENGTH, false},
      {"length word 129", Reply::Ok(Frame(0, 129, full)), SM_E_RESPONSE_LENGTH, false},
      {"length word 0", Reply::Ok(Frame(0, 0)), SM_E_RESPONSE_LENGTH, false},
      {"token status", Reply::Ok(Frame(0x6A88, 128, full)), 0x6A88, false},
      {"a status matching 0xC063 is not mapped", Reply::Ok(Frame(0xC063, 0)), 0xC063, false},
      {"transfer fault", Reply::Error(sm::test::kErrorIo), SM_E_EXCHANGE, true},
      {"answer shorter than a header", Reply::Ok({0, 0}), SM_E_EXCHANGE, true},
  };
  for (const Operation& op : kOperations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << op.name << ": " << c.what);
      device_.Push(c.reply);
      Block output;
      output.fill(0x5A);
      const Block input = Pattern(4);
      EXPECT_EQ(op.function(handle_, 1, input.data(), output.data()), c.expected);
      Block untouched;
      untouched.fill(0x5A);
      EXPECT_EQ(output, untouched);
      // Recovery follows only when the exchange itself failed; a token that answers with an error
      // status or a wrong length is not reset.
      EXPECT_EQ(Recovered(), c.recovers);
      Mark();  // the next case looks at its own requests only
    }
  }
}

TEST_F(KeyCalcTest, NotOpenSendsNothing) {
  const std::uint32_t notOpen = NotOpenModule();
  // Counted after NotOpenModule, so that only the calls under test are measured.
  const std::size_t before = device_.RequestCount();
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    const Block input = Pattern(5);
    Block output{};
    EXPECT_EQ(op.function(notOpen, 1, input.data(), output.data()), SM_E_NOT_OPEN);
    EXPECT_EQ(op.function(0, 1, input.data(), output.data()), SM_E_NOT_OPEN);
    EXPECT_EQ(output, Block{});
  }
  EXPECT_EQ(device_.RequestCount(), before);
}

}  // namespace
