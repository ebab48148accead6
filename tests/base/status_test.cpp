// The library's status codes and the public header's table of their names.
#include "base/status.h"

#include <gtest/gtest.h>

#include <iterator>

#include "secmodule/secmodule_status.h"

namespace sm {
namespace {

TEST(StatusTableTest, NamesEveryCodeOfTheEnumAndNothingElse) {
  ASSERT_EQ(std::size(kAllStatuses), std::size(SM_STATUS_TABLE));
  for (std::size_t i = 0; i < std::size(kAllStatuses); ++i) {
    EXPECT_EQ(SM_STATUS_TABLE[i].code, kAllStatuses[i]);
    EXPECT_NE(SM_StatusName(kAllStatuses[i]), nullptr);
  }
  EXPECT_EQ(SM_StatusName(0x6982), nullptr) << "the bytes 82 69 are no word of the token";
  EXPECT_STREQ(SM_StatusName(SM_E_STOPPED), "SM_E_STOPPED");
}

// Status 9 is named for what it tells a caller (a null password or text, or a
// refused password); its first macro name still compiles to the same code.
TEST(StatusTableTest, NinePasswordNameWithTheOldNameKept) {
  static_assert(SM_E_PASSWORD == 9 && SM_E_NULL_ARGUMENT == SM_E_PASSWORD);
  EXPECT_STREQ(SM_StatusName(SM_E_NULL_ARGUMENT), "SM_E_PASSWORD");
  EXPECT_STREQ(SM_StatusMessage(SM_E_PASSWORD),
               "a password or text argument is null, or the token refused the password");
}

}  // namespace
}  // namespace sm
