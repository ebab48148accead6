// The line exchange of ChildProcess, over the platform's pipe ends.
#include "support/child_process.h"

namespace sm::test {

bool ChildProcess::Send(const std::string& line) { return started_ && !waited_ && Write(line + "\n"); }

// Bytes after the first '\n' stay in buffered_ for the next call: a chunk "three\nfour\n" gives
// "three" now and "four" next time without another Read.
bool ChildProcess::ReadLine(std::string& line) {
  if (!started_ || waited_) return false;
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    char chunk[256];
    const std::size_t n = Read(chunk, sizeof chunk);
    // At the end of the output an unfinished last line is not returned; it stays in buffered_.
    if (n == 0) return false;
    buffered_.append(chunk, n);
  }
}

std::string ChildProcess::Ask(const std::string& line) {
  std::string answer;
  if (!Send(line) || !ReadLine(answer)) return {};
  return answer;
}

}  // namespace sm::test
