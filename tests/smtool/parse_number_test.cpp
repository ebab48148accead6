// smtool's numbers: decimal, or 0x and hex digits, nothing else.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands.h"
#include "output.h"

namespace smtool {
namespace {

struct NumberCase {
  const char* text;
  std::optional<std::uint32_t> value;  // nothing: a usage error
};

class ParseNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumberTest, AcceptsDecimalAndHexOnly) {
  const NumberCase& c = GetParam();
  // Stays empty when ParseNumber throws ToolError, so a refused text such as "12a" equals a row
  // whose value is {}, while a number returned for it fails the comparison below.
  std::optional<std::uint32_t> got;
  try {
    got = ParseNumber(c.text, "--key");
  } catch (const ToolError& e) {
    EXPECT_EQ(e.exit(), Exit::kUsage) << c.text;
  }
  // The quotes make the empty text and the blanks in " 1" and "1 " visible in a failure message.
  EXPECT_EQ(got, c.value) << "'" << c.text << "'";
}

// "010" must give 10, not octal 8. 4294967295 is the largest 32-bit value; 4294967296 must be
// refused, not wrap to 0. Signs are tried after 0x too.
INSTANTIATE_TEST_SUITE_P(Table, ParseNumberTest,
                         ::testing::Values(NumberCase{"0", 0u}, NumberCase{"10", 10u}, NumberCase{"010", 10u},
                                           NumberCase{"0x10", 16u}, NumberCase{"0XfF", 255u},
                                           NumberCase{"4294967295", 0xFFFFFFFFu},
                                           NumberCase{"0xFFFFFFFF", 0xFFFFFFFFu}, NumberCase{"4294967296", {}},
                                           NumberCase{"0x100000000", {}}, NumberCase{"", {}}, NumberCase{"0x", {}},
                                           NumberCase{"-1", {}}, NumberCase{"+1", {}}, NumberCase{" 1", {}},
                                           NumberCase{"1 ", {}}, NumberCase{"0x-1", {}}, NumberCase{"0x+1", {}},
                                           NumberCase{"12a", {}}, NumberCase{"0x1g", {}}));

}  // namespace
}  // namespace smtool
