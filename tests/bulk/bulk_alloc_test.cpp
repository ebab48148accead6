// A bulk run allocates nothing: the global operator new of this program
// counts the allocations made on the test's thread while a window is open.
// The library's own allocations go through this operator too (the module
// built by SM_OpenSecModule is counted), so a run that allocated would show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "token_fixture.h"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

void* Allocate(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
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
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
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
  constexpr std::uint32_t kLength = 16 * 2032;
  std::vector<std::uint8_t> input(kLength, 0x21);
  std::vector<std::uint8_t> output(kLength);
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

}  // namespace
}  // namespace sm::test
