// The symmetric operations on the static components: the descriptor lookup
// under concurrent first use, secrets wiped from the CommandBuffer, and a
// DecryptFinal whose work area cannot be allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/chunk_size.h"
#include "base/command_codes.h"
#include "module/sec_module.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"
#include "symmetric/algorithms.h"
#include "symmetric/symmetric.h"
#include "symmetric/work_area.h"

namespace sm::symmetric {
namespace {

using test::Frame;
using test::Reply;
using test::Request;

// Each test runs in its own process (gtest_discover_tests), so this is the
// lookup's first use.
TEST(AlgorithmLookupTest, ConcurrentFirstUseBuildsOneLookup) {
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their first calls to Instance()
  // overlap as closely as possible.
  std::latch start(kThreads);
  std::vector<const AlgorithmLookup*> seen(kThreads);
  // Each thread writes only its own element of seen and found, so no lock is needed; the joins
  // below make the results visible here.
  std::vector<int> found(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const AlgorithmLookup& lookup = AlgorithmLookup::Instance();
      seen[i] = &lookup;
      for (const AlgorithmDescriptor& row : kAlgorithmDescriptors) {
        const AlgorithmDescriptor* d = lookup.Find(row.algorithmId);
        // Adds 1 only when all four other fields match the table, so a row found with wrong
        // contents lowers the count.
        found[i] += d != nullptr && d->formBits == row.formBits && d->familyBits == row.familyBits &&
                    d->keyLength == row.keyLength && d->blobLength == row.blobLength;
      }
      // 0x13 is not in the table. Finding it would take 1 off, so the 12 expected below means that
      // every row matched and this one was refused.
      found[i] -= lookup.Find(0x13) != nullptr;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // The same address in every thread shows that they all got one object.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(found[i], 12);
  }
  const auto rows = AlgorithmLookup::Instance().rows();
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const auto& a, const auto& b) { return a.algorithmId < b.algorithmId; }));
}

// A token that answers every request as the operation expects; the
// decrypting and key-exporting answers carry the secret pattern.
class WipeTest : public ::testing::Test {
 protected:
  static constexpr std::uint8_t kSecret = 0xC5;

  void SetUp() override {
    device_.SetHandler([](const Request& r) -> std::optional<Reply> {
      if (r.code != test::kCodeExchange) return std::nullopt;
      const std::uint16_t code = static_cast<std::uint16_t>(r.input[0] | r.input[1] << 8);
      if (code == command::kOpen) return Reply::Ok(Frame(0, 2, {7, 0}));
      // outLength includes the 4-byte response header, so the rest is what the answer can carry.
      // This relies on each request offering at least those 4 bytes.
      const std::size_t data = r.outLength - 4;
      const std::vector<std::uint8_t> secret(data, kSecret);
      switch (code) {
        // Codes 16 and 26 expect a handle, here 1. The MAC answer uses 0x11 bytes so that it can't
        // be taken for the secret.
        case 16: case 26: return Reply::Ok(Frame(0, 2, {1, 0}));
        case 39: return Reply::Ok(Frame(0, 8, std::vector<std::uint8_t>(8, 0x11)));
        case 8: case 38: return Reply::Ok(Frame(0, 0));
        default: return Reply::Ok(Frame(0, static_cast<std::uint16_t>(data), secret));
      }
    });
    // The handler has to be set first, as opening the module already sends a request that it
    // answers.
    ASSERT_EQ(SecModule::Open(0, 0, module_), kOk);
  }

  // Looks for eight secret bytes in a row, so a lone 0xC5 in a code or length word does not count;
  // nor would a leftover run of fewer than eight.
  bool BufferHoldsSecret() {
    const device::CommandBuffer& buffer = module_->buffer();
    const std::uint8_t run[8] = {kSecret, kSecret, kSecret, kSecret, kSecret, kSecret, kSecret, kSecret};
    return std::search(buffer.begin(), buffer.end(), std::begin(run), std::end(run)) != buffer.end();
  }

  // Members are destroyed in reverse order: the module goes while the device still exists, and the
  // directory goes last.
  test::TempDeviceDir dir_;
  test::ScriptedDevice device_{dir_.path()};
  std::unique_ptr<SecModule> module_;
};

TEST_F(WipeTest, SecretsDoNotStayInTheCommandBuffer) {
  // 2100 bytes do not fit in one chunk, so the final calls need more than one exchange. Padded,
  // they make 2112, which fits in out.
  std::vector<std::uint8_t> secret(2100, kSecret), out(2200);
  std::uint32_t word = 0;
  // The decrypting case runs unpadded because the token answers with 0xC5 bytes, which are no
  // valid padding and would fail the kOk check.
  const std::pair<const char*, std::function<StatusCode(SecModule&)>> cases[] = {
      {"ImportKey", [&](SecModule& m) { return ImportKey(m, secret.data(), 0, 0x42, &word); }},
      {"ExportKey", [&](SecModule& m) { return ExportKey(m, 1, out.data(), 0, 0x42); }},
      {"EncryptUpdate", [&](SecModule& m) { return EncryptUpdate(m, secret.data(), 2048, out.data()); }},
      {"EncryptFinal", [&](SecModule& m) { return EncryptFinal(m, secret.data(), 2100, out.data(), 1, &word); }},
      {"DecryptUpdate", [&](SecModule& m) { return DecryptUpdate(m, secret.data(), 2048, out.data()); }},
      {"DecryptFinal unpadded", [&](SecModule& m) { return DecryptFinal(m, secret.data(), 2100, out.data(), 0, &word); }},
      {"MacUpdate", [&](SecModule& m) { return MacUpdate(m, secret.data(), 2048); }},
      {"MacFinal", [&](SecModule& m) { return MacFinal(m, secret.data(), 2100, 0, out.data()); }},
      {"ImportKEK", [&](SecModule& m) { return ImportKEK(m, secret.data(), 0, 1, &word); }},
      {"WriteSpecKEK", [&](SecModule& m) { return WriteSpecKEK(m, secret.data(), 1, 0); }},
      {"ReadSpecKEK", [&](SecModule& m) { return ReadSpecKEK(m, out.data(), 1, 0); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(*module_), kOk);
    // Checked after each call, since a later one could overwrite what an earlier one left.
    EXPECT_FALSE(BufferHoldsSecret());
  }
}

// DecryptFinal of whole chunks with padding on decrypts into a work area
// first. When that cannot be allocated the call fails with 27 before any
// exchange, and the output and its length stay as they were.
using WorkAreaTest = WipeTest;

// Refuses exactly the work area of two chunks.
bool RefuseTwoChunks(std::size_t length) { return length == 2 * kChunkSize; }

// The refusal matches one exact length, so the two cases differ only in whether the work area is
// granted. In both, the caller's output must keep its sentinel bytes: a message with bad padding
// must not hand out decrypted data.
TEST_F(WorkAreaTest, AWorkAreaThatCannotBeAllocatedGives27AndTouchesNothing) {
  struct Case {
    std::uint32_t length;
    StatusCode expected;
  };
  const Case cases[] = {
      {2 * kChunkSize, kSystemObject},  // refused
      {2032, kBadPadding},        // allocated: decrypted, and the token's bytes are no padding
  };
  constexpr std::uint32_t kUntouched = 0xDEADBEEF;
  constexpr std::uint8_t kSentinel = 0xEE;
  // Stays in force until it is reset below. The loop uses only EXPECT checks, so a failed one
  // still reaches the reset.
  SetWorkAreaRefusal(&RefuseTwoChunks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> input(c.length, 0x33), output(c.length, kSentinel);
    std::uint32_t outLength = kUntouched;
    // Counted after the module was opened, so any difference comes from the call below.
    const std::size_t before = device_.RequestCount();
    EXPECT_EQ(DecryptFinal(*module_, input.data(), c.length, output.data(), 1, &outLength), c.expected);
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](std::uint8_t b) { return b == kSentinel; }));
    if (c.expected == kSystemObject) {
      EXPECT_EQ(outLength, kUntouched);
      EXPECT_EQ(device_.RequestCount(), before) << "nothing is sent without a work area";
    } else {
      EXPECT_GT(device_.RequestCount(), before);
    }
  }
  // With the hook gone, the length refused before must get as far as the padding check.
  SetWorkAreaRefusal(nullptr);
  std::uint32_t outLength = 0;
  std::vector<std::uint8_t> input(2 * kChunkSize, 0x33), output(2 * kChunkSize);
  EXPECT_EQ(DecryptFinal(*module_, input.data(), 2 * kChunkSize, output.data(), 1, &outLength), kBadPadding)
      << "without the refusal the same call gets its work area";
}

}  // namespace
}  // namespace sm::symmetric
