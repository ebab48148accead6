// The test side of sm_probe (probe.cpp): another process using the library,
// driven line by line.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

namespace sm::test {

// One sm_probe process; the destructor ends it (its stdin closes, so it
// leaves its loop) unless it was killed.
class Probe {
 public:
  Probe() : child_(SM_PROBE_PATH) { EXPECT_TRUE(child_.started()) << SM_PROBE_PATH; }
  std::string Ask(const std::string& command) {
    Send(command);
    return Receive();
  }
  void Send(const std::string& command) { child_.Send(command); }
  // The next answer line; "eof" once the process has gone.
  std::string Receive() {
    std::string line;
    return child_.ReadLine(line) ? line : "eof";
  }
  void Kill() { child_.Kill(); }

 private:
  ChildProcess child_;
};

}  // namespace sm::test
