// A bulk run allocates nothing, and leaves nothing in its slots: the global
// operator new of this program counts the allocations made on the test's
// thread while a window is open, and can note the blocks of one size (the
// module's two bulk buffers) so that the test can look into them. The
// library's own allocations go through this operator too (the module built
// by SM_OpenSecModule is counted), so a run that allocated would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "support/token_fixture.h"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
// Blocks of t_noteSize bytes allocated on this thread while noting.
constexpr std::size_t kBulkBufferSize = 6064;
thread_local bool t_noting = false;
thread_local std::uint8_t* t_noted[4] = {};
thread_local std::size_t t_notedCount = 0;

void* Counted(std::size_t n) {
  if (t_counting) ++t_allocations;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr && t_noting && n == kBulkBufferSize && t_notedCount < 4) {
    t_noted[t_notedCount++] = static_cast<std::uint8_t*>(p);
  }
  return p;
}

void* Allocate(std::size_t n) {
  if (void* p = Counted(n)) return p;
  throw std::bad_alloc();
}

// Counts the allocations `body` makes on this thread.
template <typename Body>
std::size_t CountAllocations(Body&& body) {
  t_allocations = 0;
  t_counting = true;
  body();
  t_counting = false;
  return t_allocations;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace sm::test {
namespace {

class BulkAllocationTest : public TokenTest {};

TEST_F(BulkAllocationTest, TheCounterSeesTheLibrarysAllocations) {
  std::uint32_t other = 0;
  EXPECT_GT(CountAllocations([&] { ASSERT_EQ(SM_OpenSecModule(&other, 0, 0), SM_OK); }), 0u);
  SM_CloseSecModule(other);
}

TEST_F(BulkAllocationTest, BulkRunsAllocateNothing) {
  CountProgress();
  constexpr std::uint32_t kLength = 16 * kChunkSize;
  std::vector<std::uint8_t> input(kLength, 0x21);
  std::vector<std::uint8_t> output(kLength + 5);
  std::uint8_t digest[32];
  // One run first, so that lazily built state of the test support is not
  // counted against the library.
  ASSERT_EQ(SM_COMMTEST(handle_, input.data(), kLength, output.data()), SM_OK);

  EXPECT_EQ(CountAllocations([&] { ASSERT_EQ(SM_COMMTEST(handle_, input.data(), kLength, output.data()), SM_OK); }),
            0u);
  EXPECT_EQ(CountAllocations([&] { ASSERT_EQ(SM_GenRandom(handle_, output.data(), kLength + 5), SM_OK); }), 0u);
  EXPECT_EQ(CountAllocations([&] { ASSERT_EQ(SM_HashUpdate(handle_, input.data(), kLength), SM_OK); }), 0u);
  EXPECT_EQ(CountAllocations([&] { ASSERT_EQ(SM_HashFinal(handle_, input.data(), kLength, digest), SM_OK); }), 0u);
  EXPECT_EQ(progress_.calls, 16 * 4 + 15);
}

bool AllZero(const std::uint8_t* p) {
  return std::all_of(p, p + kBulkBufferSize, [](std::uint8_t b) { return b == 0; });
}

// What the callback saw in the send buffer before the second chunk.
std::uint8_t* g_sendBuffer = nullptr;
bool g_sawFirstChunk = false;
int g_calls = 0;
std::uint32_t g_module = 0;

void SM_CALL LookIntoTheSlots(std::uint32_t stopBefore) {
  if (g_calls == 1) {
    // Send slot 0 holds chunk 0's echo header (the chunk itself goes out
    // from the caller's buffer where the device file can send it from there).
    g_sawFirstChunk = g_sendBuffer[0] == 44 && g_sendBuffer[1] == 0 && g_sendBuffer[2] == kChannelLow &&
                      g_sendBuffer[3] == kChannelHigh && g_sendBuffer[4] == (1016 & 0xFF) &&
                      g_sendBuffer[5] == (1016 >> 8);
  }
  if (static_cast<std::uint32_t>(g_calls) == stopBefore) SM_StopCurrentTask(g_module);
  ++g_calls;
}

// The slots may hold plaintext, key material or random bytes: every run,
// however it ends, leaves both bulk buffers zeroed.
TEST_F(BulkAllocationTest, EveryRunLeavesTheSlotsWiped) {
  t_notedCount = 0;
  t_noting = true;
  ASSERT_EQ(SM_OpenSecModule(&g_module, 0, 0), SM_OK);
  t_noting = false;
  ASSERT_EQ(t_notedCount, 2u) << "the two bulk buffers, allocated when the module is built";

  std::vector<std::uint8_t> input(4 * 2032, 0x21);
  std::vector<std::uint8_t> output(input.size());
  struct Case {
    const char* name;
    std::uint32_t stopBefore;  // 99: no stop
    std::uint16_t result;
  };
  for (const Case& c : {Case{"complete", 99, SM_OK}, Case{"stopped", 2, SM_E_STOPPED}}) {
    for (std::uint8_t* block : {t_noted[0], t_noted[1]}) {
      g_sendBuffer = block;
      g_calls = 0;
      g_sawFirstChunk = false;
      ASSERT_EQ(SM_SetProcessMsg(g_module, &LookIntoTheSlots, c.stopBefore), SM_OK);
      EXPECT_EQ(SM_COMMTEST(g_module, input.data(), static_cast<std::uint32_t>(input.size()), output.data()),
                c.result)
          << c.name;
      if (g_sawFirstChunk) break;  // found the send buffer
    }
    EXPECT_TRUE(g_sawFirstChunk) << c.name << ": one noted block is the send buffer";
    EXPECT_TRUE(AllZero(t_noted[0])) << c.name;
    EXPECT_TRUE(AllZero(t_noted[1])) << c.name;
  }

  // A run that fails on a chunk status wipes them too.
  Mark();
  Script([](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    return index == 1 ? std::optional(Reply::Ok(Frame(0x6A80, 0))) : std::nullopt;
  });
  ASSERT_EQ(SM_SetProcessMsg(g_module, &LookIntoTheSlots, 99), SM_OK);
  EXPECT_EQ(SM_GenRandom(g_module, output.data(), 3 * 2032), 0x6A80);
  EXPECT_TRUE(AllZero(t_noted[0]));
  EXPECT_TRUE(AllZero(t_noted[1]));
  SM_CloseSecModule(g_module);
}

}  // namespace
}  // namespace sm::test
