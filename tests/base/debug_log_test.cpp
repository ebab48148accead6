// The debug log's lines (base/debug_log.h): how each piece is written, the
// cut of a line too long for its buffer, and the switch's reading of
// SECMODULE_DEBUG.
#include "base/debug_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/command_table.h"
#include "base/status.h"

namespace {

using sm::debug_log::Line;

// One row of the table: `build` appends its pieces to a fresh Line, and the result must equal
// `text`, which also holds the "secmodule: " prefix.
struct Shape {
  const char* name;
  std::function<void(Line&)> build;
  std::string text;  // the whole line, '\n' included
};

// Hex's second argument is a minimum number of digits: 0x5 with 4 is padded to 0x0005, while
// 0x12345 with 2 keeps all five. The literal "\x01" "c" is split because a hex escape takes every
// hex digit after it, so "\x01c" would be the single character 0x1C.
const Shape kShapes[] = {
    {"Text", [](Line& l) { l << "SM_Login handle " << 65537u; }, "secmodule: SM_Login handle 65537\n"},
    {"LibraryStatusByName", [](Line& l) { l << sm::debug_log::Status{sm::kNotOpen}; }, "secmodule: SM_E_NOT_OPEN (5)\n"},
    {"TokenWordByNameInHex",
     [](Line& l) { l << sm::debug_log::Status{0x886a}; },
     "secmodule: SM_SW_KEY_NOT_FOUND (0x886a)\n"},
    {"UnnamedStatusByNumber", [](Line& l) { l << sm::debug_log::Status{0x1234}; }, "secmodule: status 4660\n"},
    {"HexPadded", [](Line& l) { l.Hex(0x5, 4); }, "secmodule: 0x0005\n"},
    {"HexWiderThanItsDigits", [](Line& l) { l.Hex(0x12345, 2); }, "secmodule: 0x12345\n"},
    {"SignedNumber", [](Line& l) { l << -7; }, "secmodule: -7\n"},
    {"ControlCharactersBecomeQuestionMarks", [](Line& l) { l << "a\nb\x01" "c"; }, "secmodule: a?b?c\n"},
    {"NullText", [](Line& l) { l << static_cast<const char*>(nullptr); }, "secmodule: (null)\n"},
    {"CommandName", [](Line& l) { l << sm::command::CommandName(sm::command::kEncryptUpdate); },
     "secmodule: encrypt update\n"},
    {"UnknownCommandName", [](Line& l) { l << sm::command::CommandName(0x7777); }, "secmodule: unknown command\n"},
};

class LineShape : public ::testing::TestWithParam<Shape> {};

TEST_P(LineShape, IsWrittenSo) {
  Line line("secmodule");
  GetParam().build(line);
  EXPECT_EQ(std::string(line.Text()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, LineShape, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& p) { return std::string(p.param.name); });

// The prefix takes 11 characters, so of the 1000 x's 386 stay: 11 + 386 + 3 dots + '\n' = 401.
TEST(DebugLogLine, ALineTooLongIsCutAndMarkedAndStaysOneLine) {
  Line line("secmodule");
  line << std::string(1000, 'x');
  const std::string text(line.Text());
  EXPECT_EQ(text.size(), 401u);
  EXPECT_EQ(text.substr(text.size() - 4), "...\n");
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST(DebugLogLine, TheTimeIsInMicroseconds) {
  Line line("secmodule");
  // A start set 3 ms in the past gives a known lower bound without sleeping; the upper end stays
  // open, as the thread may be delayed.
  line << sm::debug_log::Since{std::chrono::steady_clock::now() - std::chrono::milliseconds(3)};
  const std::string text(line.Text());
  ASSERT_EQ(text.substr(text.size() - 4), " us\n") << text;
  // The number starts right after the prefix, and stol stops at the space before "us".
  EXPECT_GE(std::stol(text.substr(std::string("secmodule: ").size())), 3000);
}

struct Setting {
  const char* value;  // nullptr: unset
  bool on;
};

TEST(DebugLogSwitch, OnForAnyValueButEmptyAndZero) {
  // "00" counts as on, so the text is compared, not its numeric value.
  const Setting settings[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
  for (const Setting& s : settings) {
    if (s.value == nullptr) {
      unsetenv("SECMODULE_DEBUG");
    } else {
      setenv("SECMODULE_DEBUG", s.value, 1);
    }
    // On() answers from a kept value, so each new setting needs a fresh read.
    sm::debug_log::ReadVariableAgain();
    EXPECT_EQ(sm::debug_log::On(), s.on) << (s.value != nullptr ? s.value : "(unset)");
  }
  // The environment and the kept value outlive this test, so both are reset, in this order.
  unsetenv("SECMODULE_DEBUG");
  sm::debug_log::ReadVariableAgain();
}

TEST(DebugLogSwitch, ReadOnceAndKept) {
  setenv("SECMODULE_DEBUG", "1", 1);
  sm::debug_log::ReadVariableAgain();
  // Variable and kept value now disagree, which shows which one On() uses.
  unsetenv("SECMODULE_DEBUG");
  EXPECT_TRUE(sm::debug_log::On()) << "the value read first holds until it is read again";
  sm::debug_log::ReadVariableAgain();
  EXPECT_FALSE(sm::debug_log::On());
}

}  // namespace
