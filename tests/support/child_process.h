// A second process for the tests that need one: a program started with
// pipes for its stdin and stdout, spoken to one line at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sm::test {

class ChildProcess {
 public:
  // Starts `program` with `args`. On Windows a `program` without a
  // directory is the file of that name beside the running program.
  ChildProcess(const std::string& program, const std::vector<std::string>& args = {});
  // Closes its stdin and waits for it to exit.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  // Sends `line` and a '\n'; false when the child cannot take it.
  bool Send(const std::string& line);
  // The next line of its stdout, without its '\n' (or "\r\n"); false once
  // the child has gone.
  bool ReadLine(std::string& line);
  // Send, then ReadLine; "" when the child has gone.
  std::string Ask(const std::string& line);
  // Closes its stdin and waits: its exit status, or -1.
  int Wait();
  // Ends the child at once (SIGKILL, TerminateProcess), without letting it
  // run another instruction, and waits until it has ended.
  void Kill();

 private:
  // The platform's pipe ends: every byte of `text` to the child's stdin;
  // up to `size` bytes of its stdout (0 at its end or on an error).
  bool Write(const std::string& text);
  std::size_t Read(char* buffer, std::size_t size);
  // Closes both pipe ends.
  void ClosePipes();

  bool started_ = false;
  bool waited_ = false;
  int status_ = -1;
  std::uintptr_t process_ = 0;  // pid_t on POSIX, HANDLE on Windows
  std::uintptr_t toChild_ = 0;  // descriptor or HANDLE
  std::uintptr_t fromChild_ = 0;
  std::string buffered_;
};

}  // namespace sm::test
