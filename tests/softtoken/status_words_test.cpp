// The token status words the public header names are the words the soft
// token sends: every word the token has a name for is in the header's table
// (or is one of the wrong-secret words 63 Cx), and every word in the table
// is one the token sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "secmodule/secmodule_status.h"
#include "token/status_words.h"

namespace sm::softtoken {
namespace {

bool InPublicTable(std::uint16_t word) {
  for (const SM_StatusInfo& info : SM_TOKEN_STATUS_TABLE) {
    if (info.code == word) return true;
  }
  return false;
}

TEST(PublicStatusWordsTest, NameEveryWordTheTokenSendsAndNoOther) {
  unsigned named = 0;
  for (std::uint32_t w = 1; w <= 0xFFFF; ++w) {
    const auto word = static_cast<std::uint16_t>(w);
    const bool tokenSends = StatusName(word) != "unknown";
    if (tokenSends) ++named;
    if (SM_SW_IS_WRONG_SECRET(word)) {
      EXPECT_TRUE(tokenSends) << std::hex << word;
      EXPECT_STREQ(SM_StatusName(word), "SM_SW_WRONG_SECRET") << std::hex << word;
      continue;
    }
    EXPECT_EQ(InPublicTable(word), tokenSends) << "word 0x" << std::hex << word;
    if (tokenSends) {
      EXPECT_FALSE(SM_IsLibraryStatus(word)) << std::hex << word;
    }
  }
  EXPECT_EQ(named, std::size(SM_TOKEN_STATUS_TABLE) + 16) << "the table's words and the sixteen 63 Cx";
}

// The header's byte order is the token's: SW1 first in the frame.
TEST(PublicStatusWordsTest, ByteOrderIsTheTokens) {
  EXPECT_EQ(SM_SW(0x6A, 0x84), Sw(0x6A, 0x84));
  EXPECT_EQ(SM_SW_NO_SPACE, Word(Status::kNoSpace));
  EXPECT_EQ(SM_SW_SECURITY_NOT_SATISFIED, Word(Status::kSecurityNotSatisfied));
  EXPECT_EQ(SM_SW_WRONG_SECRET(2), WrongSecret(2));
  EXPECT_EQ(SM_SW_TRIES_LEFT(WrongSecret(3)), 3u);
}

}  // namespace
}  // namespace sm::softtoken
