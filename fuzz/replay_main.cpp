// Replay runner: the fuzz entry point without libFuzzer. Feeds every regular
// file of the directories (or the files) named on the command line to
// LLVMFuzzerTestOneInput, in name order, and reports how many it ran. A
// fault aborts the run, as it would under the fuzzer.
//
// Each input runs under a watchdog: one that has not returned within the
// limit (REPLAY_INPUT_SECONDS, default 60, the campaign's -timeout) is named
// and the run aborted, so a hanging input fails the replay test with its
// name instead of holding CI until the test's own timeout.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Watches one input at a time: Start names it and arms the limit, Finish
// disarms it. The watchdog thread sleeps on a condition variable until the
// input finishes or its deadline passes.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void Start(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      name_ = name;
      ++generation_;
      running_ = true;
    }
    changed_.notify_all();
  }
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    changed_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!running_) {
        changed_.wait(lock, [&] { return stopping_ || running_; });
        continue;
      }
      const std::uint64_t generation = generation_;
      const bool finished = changed_.wait_for(lock, limit_, [&] {
        return stopping_ || !running_ || generation_ != generation;
      });
      if (!finished) {
        std::fprintf(stderr, "replay: %s did not finish within %llds: aborting\n", name_.c_str(),
                     static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the state above exists
};

std::chrono::seconds InputLimit() {
  const char* text = std::getenv("REPLAY_INPUT_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(path);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs given\n");
    return 2;
  }
  Watchdog watchdog(InputLimit());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.filename().c_str(), data.size());
    watchdog.Start(file.string());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    watchdog.Finish();
  }
  std::fprintf(stderr, "replay: %zu inputs, no fault\n", files.size());
  return 0;
}
