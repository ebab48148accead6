// ChildProcess against cat(1), which echoes each line it is sent.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sm::test::ChildProcess;

TEST(ChildProcessTest, LinesGoBothWaysAndKillEndsTheChildBySignal) {
  ChildProcess child("/bin/cat");
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Ask("one"), "one");
  EXPECT_EQ(child.Ask("two\r"), "two") << "a line ended by \\r\\n comes back without the \\r";
  ASSERT_TRUE(child.Send("three"));
  ASSERT_TRUE(child.Send("four"));
  std::string line;
  ASSERT_TRUE(child.ReadLine(line));
  EXPECT_EQ(line, "three");
  ASSERT_TRUE(child.ReadLine(line));
  EXPECT_EQ(line, "four");

  child.Kill();
  // cat ends with status 0 at the end of its input: -1 is the signal.
  EXPECT_EQ(child.Wait(), -1);
  EXPECT_FALSE(child.Send("five"));
  EXPECT_FALSE(child.ReadLine(line));
}

TEST(ChildProcessTest, WaitClosesTheInputAndGivesTheExitStatus) {
  ChildProcess child("/bin/cat");
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Ask("late"), "");
}

}  // namespace
