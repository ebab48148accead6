// The library's lifecycle, frame, recovery, removal and pipeline cases on
// the real Win32 path (CreateFileA on \\.\trnusb-0, overlapped
// DeviceIoControl, the named removal event and the watcher thread), through
// the test driver under Wine to the scripted peer (wintest/peer/
// scripted_peer), whose script each test chooses and whose log of received
// requests it reads back (wintest/device_script.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/chunk_size.h"
#include "device_control.h"
#include "device_script.h"
#include "secmodule/secmodule.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace script = sm::wintest;
using script::Control;
using script::Select;

constexpr std::uint32_t kCodeExchange = 0x222050;
constexpr std::uint32_t kCodeRegister = 0x22208C;
constexpr std::uint32_t kCodeUnregister = 0x222090;
constexpr std::uint32_t kCodeResetChannel = 0x22203D;
constexpr std::uint32_t kCodeResetPipe = 0x222035;
using sm::kChunkSize;

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One request as the peer received it.
struct Logged {
  std::uint32_t code = 0;
  std::uint32_t outLength = 0;
  Bytes input;
  bool operator==(const Logged&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Logged& r) {
  os << "{code 0x" << std::hex << r.code << std::dec << ", out " << r.outLength << ", in";
  for (std::uint8_t b : r.input) os << ' ' << static_cast<int>(b);
  return os << '}';
}

// What the peer received since the script was chosen.
std::vector<Logged> Log() {
  Control control;
  std::vector<Logged> log;
  const auto [error, bytes] = control.Ask(script::kCodeReadLog, {}, 65536);
  EXPECT_EQ(error, 0u);
  for (std::size_t at = 0; at + 12 <= bytes.size();) {
    const std::uint32_t inLength = Le32(&bytes[at + 8]);
    Logged r{Le32(&bytes[at]), Le32(&bytes[at + 4]), {}};
    at += 12;
    r.input.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + inLength)));
    at += inLength;
    log.push_back(std::move(r));
  }
  return log;
}

std::vector<Logged> Exchanges(const std::vector<Logged>& log) {
  std::vector<Logged> out;
  for (const Logged& r : log) {
    if (r.code == kCodeExchange) out.push_back(r);
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Recovery(const std::vector<Logged>& log) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const Logged& r : log) {
    if (r.code == kCodeResetChannel || r.code == kCodeResetPipe) {
      out.emplace_back(r.code, r.input.size() == 4 ? Le32(r.input.data()) : 0xFFFFFFFF);
    }
  }
  return out;
}

const Logged kOpenDefault{kCodeExchange, 6, {0, 0, 0, 0, 0, 0}};
const Logged kClose{kCodeExchange, 4, {1, 0, script::kChannel, 0}};

TEST(DeviceTest, OpenAndCloseSendTheirFramesAndOneRegistration) {
  Select("token");
  std::uint32_t handle = 0;
  // Only the low 16 bits of each open word travel.
  ASSERT_EQ(SM_OpenSecModule(&handle, 0x10003, 0xFFFF0004), SM_OK);
  std::uint32_t channel = 0;
  ASSERT_EQ(SM_GetDeviceHandle(handle, &channel), SM_OK);
  EXPECT_EQ(channel, script::kChannel);
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
  EXPECT_EQ(SM_GetDeviceHandle(handle, &channel), SM_E_NOT_OPEN) << "a closed handle is dead";

  const std::vector<Logged> log = Log();
  ASSERT_EQ(log.size(), 4u);
  // The registration carries this process's 4-byte handle of the named
  // removal event, and the unregistration the same one.
  EXPECT_EQ(log[0].code, kCodeRegister);
  EXPECT_EQ(log[0].input.size(), 4u);
  EXPECT_EQ(log[1], (Logged{kCodeExchange, 6, {0, 0, 3, 0, 4, 0}}));
  EXPECT_EQ(log[2], kClose);
  EXPECT_EQ(log[3].code, kCodeUnregister);
  EXPECT_EQ(log[3].input, log[0].input);
}

// One exchange's frame byte for byte, and its answer landing in the
// caller's buffer and nowhere behind it.
TEST(DeviceTest, OneExchangeSendsItsFrameAndWritesExactlyItsAnswer) {
  Select("token");
  std::uint32_t handle = 0;
  ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
  Bytes buffer(6, 0x5A);  // one guard byte behind
  ASSERT_EQ(SM_GenRandom(handle, buffer.data(), 5), SM_OK);
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);

  EXPECT_EQ(Exchanges(Log()), (std::vector<Logged>{kOpenDefault, {kCodeExchange, 10, {42, 0, 7, 0, 3, 0}}, kClose}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(buffer[i], script::RandomByte(0, i)) << "byte " << i;
  EXPECT_EQ(buffer[5], 0x5A) << "the pad byte of an odd rest is not written";
}

// A failed exchange is followed by the channel reset and the four pipe
// resets, in order, each waited for to its end; the first failure ends it.
TEST(DeviceTest, RecoveryAfterAFailedExchangeStopsAtTheFirstFailure) {
  using Step = std::pair<std::uint32_t, std::uint32_t>;
  const struct {
    const char* script;
    std::vector<Step> recovery;
  } cases[] = {
      {"failing",
       {{kCodeResetChannel, 0}, {kCodeResetPipe, 0}, {kCodeResetPipe, 1}, {kCodeResetPipe, 2}, {kCodeResetPipe, 3}}},
      {"failing-pipe1", {{kCodeResetChannel, 0}, {kCodeResetPipe, 0}, {kCodeResetPipe, 1}}},
  };
  for (const auto& c : cases) {
    Select(c.script);
    std::uint32_t handle = 0xDEAD;
    EXPECT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_E_EXCHANGE) << c.script;
    EXPECT_EQ(handle, 0u) << c.script;
    const std::vector<Logged> log = Log();
    EXPECT_EQ(Exchanges(log), std::vector<Logged>{kOpenDefault}) << c.script;
    EXPECT_EQ(Recovery(log), c.recovery) << c.script;
  }
}

// The peer pulls the token: the driver sets the registered named event, the
// module's watcher takes the module's device away and signals the
// application's event, once.
TEST(DeviceTest, RemovalReachesTheModuleAndTheApplicationsEventOnce) {
  Select("token");
  std::uint32_t handle = 0;
  ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
  HANDLE removed = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset: each signal is seen once
  ASSERT_NE(removed, nullptr);
  ASSERT_EQ(SM_SetRemoveEvent(handle, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(removed))), SM_OK);
  std::uint32_t channel = 0;
  ASSERT_EQ(SM_GetDeviceHandle(handle, &channel), SM_OK) << "open until the removal";

  ASSERT_TRUE(script::RemoveToken());
  EXPECT_EQ(WaitForSingleObject(removed, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(SM_GetDeviceHandle(handle, &channel), SM_E_NOT_OPEN);
  Bytes buffer(4);
  EXPECT_EQ(SM_GenRandom(handle, buffer.data(), 4), SM_E_NOT_OPEN) << "nothing is sent after the removal";
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);
  // The module is closed and its watcher gone: nothing can signal the event
  // any more, so a second signal would still be pending here.
  EXPECT_EQ(WaitForSingleObject(removed, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the event was signalled twice";
  CloseHandle(removed);

  const std::vector<Logged> exchanges = Exchanges(Log());
  EXPECT_EQ(exchanges, std::vector<Logged>{kOpenDefault}) << "only the open reached the token";
}

// Bulk random bytes over three chunks, the first answered only after the
// second has arrived: both slots are in flight, and each reply lands at its
// own chunk's offset.
TEST(DeviceTest, BulkRepliesInReverseOrderLandAtTheirChunksOffsets) {
  Select("reversed");
  std::uint32_t handle = 0;
  ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK);
  Bytes buffer(3 * kChunkSize + 1, 0x5A);
  ASSERT_EQ(SM_GenRandom(handle, buffer.data(), 3 * kChunkSize), SM_OK);
  EXPECT_EQ(SM_CloseSecModule(handle), SM_OK);

  const Logged chunk{kCodeExchange, 2036, {42, 0, 7, 0, 0xF8, 0x03, 0, 0}};  // 1016 words, offset word 0
  EXPECT_EQ(Exchanges(Log()), (std::vector<Logged>{kOpenDefault, chunk, chunk, chunk, kClose}));
  for (std::size_t j = 0; j < 3 * kChunkSize; ++j) {
    ASSERT_EQ(buffer[j], script::RandomByte(j / kChunkSize, j % kChunkSize)) << "byte " << j;
  }
  EXPECT_EQ(buffer[3 * kChunkSize], 0x5A);
}

// The driver completes a chosen exchange request before returning (the
// test's choice, wintest/device_script.h), so DeviceIoControl returns TRUE
// at once. A single exchange takes that answer as it would a pending one; a
// bulk chunk counts as started only while it stays pending, so the run ends
// with SM_E_RESPONSE_LENGTH once the chunk already in flight is answered,
// and sends no further chunk. Either way nothing stays outstanding: the next
// exchange works and the module closes cleanly, with no recovery run.
TEST(DeviceTest, AnExchangeCompletedAtOnceIsDoneButABulkChunkFails) {
  const struct {
    const char* what;
    std::uint32_t atOnce;  // which exchange after the open: 1 is the next
    std::size_t length;
    std::uint32_t status;
    std::size_t chunksSent;  // bulk chunk requests that reached the peer
  } cases[] = {
      {"single exchange", 1, 5, SM_OK, 0},
      {"first chunk", 1, 3 * kChunkSize, SM_E_RESPONSE_LENGTH, 1},
      {"second chunk", 2, 3 * kChunkSize, SM_E_RESPONSE_LENGTH, 2},
  };
  const Logged chunk{kCodeExchange, 2036, {42, 0, 7, 0, 0xF8, 0x03, 0, 0}};
  const Logged small{kCodeExchange, 10, {42, 0, 7, 0, 3, 0}};
  for (const auto& c : cases) {
    Select("token");
    std::uint32_t handle = 0;
    ASSERT_EQ(SM_OpenSecModule(&handle, 0, 0), SM_OK) << c.what;
    Control control;
    ASSERT_TRUE(control.open());
    const auto choose = [&control](std::uint32_t n) {
      const Bytes input{static_cast<std::uint8_t>(n), 0, 0, 0};
      const auto [error, left] = control.Ask(script::kCodeCompleteAtOnce, input, 4);
      EXPECT_EQ(error, 0u);
      return left.size() == 4 ? Le32(left.data()) : 0xFFFFFFFF;
    };
    choose(c.atOnce);

    Bytes buffer(c.length);
    EXPECT_EQ(SM_GenRandom(handle, buffer.data(), static_cast<std::uint32_t>(c.length)), c.status) << c.what;
    EXPECT_EQ(choose(0), 0u) << c.what << ": the chosen request was not the one completed at once";
    if (c.status == SM_OK) {
      for (std::size_t i = 0; i < c.length; ++i) EXPECT_EQ(buffer[i], script::RandomByte(0, i)) << c.what;
    }
    // The next exchange gets the next random frame's answer: no reply of
    // the failed run is left over to land in it.
    Bytes next(5);
    EXPECT_EQ(SM_GenRandom(handle, next.data(), 5), SM_OK) << c.what;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(next[i], script::RandomByte(c.status == SM_OK ? 1 : c.chunksSent, i)) << c.what;
    }
    EXPECT_EQ(SM_CloseSecModule(handle), SM_OK) << c.what;

    std::vector<Logged> expected{kOpenDefault};
    if (c.status == SM_OK) expected.push_back(small);
    expected.insert(expected.end(), c.chunksSent, chunk);
    expected.push_back(small);
    expected.push_back(kClose);
    const std::vector<Logged> log = Log();
    EXPECT_EQ(Exchanges(log), expected) << c.what;
    EXPECT_TRUE(Recovery(log).empty()) << c.what;
  }
}

}  // namespace
