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
  EXPECT_EQ(SM_StatusName(0x6982), nullptr) << "token status words have no library name";
  EXPECT_STREQ(SM_StatusName(SM_E_STOPPED), "SM_E_STOPPED");
}

}  // namespace
}  // namespace sm
