// The line exchange of ChildProcess, over the platform's pipe ends.
#include "support/child_process.h"

namespace sm::test {

std::string ChildProcess::Ask(const std::string& line) {
  if (!started_ || waited_ || !Write(line + "\n")) return {};
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string answer = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (!answer.empty() && answer.back() == '\r') answer.pop_back();
      return answer;
    }
    char chunk[256];
    const std::size_t n = Read(chunk, sizeof chunk);
    if (n == 0) return {};
    buffered_.append(chunk, n);
  }
}

}  // namespace sm::test
