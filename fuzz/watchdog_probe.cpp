// An entry point for checking the replay runner's watchdog: an input that
// starts with 'h' never returns (it waits for an event nothing sends), any
// other input returns at once.
#include <cstddef>
#include <cstdint>
#include <future>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'h') {
    std::promise<void> never;
    never.get_future().wait();
  }
  return 0;
}
