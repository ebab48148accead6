/*
 * Checks which directory modes and which service users are accepted for a device, and that a
 * refusal's text names the command or change that cures it.
 */
#include "devsvc/device_trust.h"

#include <gtest/gtest.h>

namespace sm::devsvc {
namespace {

TEST(DeviceTrust, EachFaultSaysWhatToRun) {
  struct Case {
    mode_t mode;
    DirectoryFault fault;
    const char* text;
  };
  // The leading 04 marks a directory and the 1 after it is the sticky bit. That bit makes group
  // write acceptable (041770) but does not excuse write by others (041777).
  const Case cases[] = {
      {040700, DirectoryFault::kNone, ""},
      {041770, DirectoryFault::kNone, ""},
      {040770, DirectoryFault::kGroupWritableWithoutSticky,
       "device directory /run/sm is writable by its group without the sticky bit: chmod +t /run/sm "
       "(or chmod g-w /run/sm)"},
      {041777, DirectoryFault::kWritableByOthers, "device directory /run/sm is writable by others: chmod o-w /run/sm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeDirectoryMode(c.mode), c.fault) << std::oct << c.mode;
    EXPECT_EQ(DescribeDirectoryFault(c.fault, "/run/sm"), c.text);
  }
}

TEST(DeviceTrust, PeerFaultNamesBothUsers) {
  // The arguments are the peer's uid, then the owner's; root may serve for any owner here.
  EXPECT_TRUE(PeerMayServe(1000, 1000));
  EXPECT_TRUE(PeerMayServe(0, 1000));
  EXPECT_FALSE(PeerMayServe(1001, 1000));
  EXPECT_EQ(DescribePeerFault("trnusb-0", 1001, 1000),
            "the service on trnusb-0 runs as uid 1001, not the directory's owner 1000: run the service as uid 1000 "
            "(or root), or give the directory to uid 1001");
}

}  // namespace
}  // namespace sm::devsvc
