// The device link on the static component: the removal flag, exchanges and
// bulk runs, against the scripted device.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "device/frame.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm {
namespace {

using test::Frame;
using test::Reply;

class DeviceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device::DeviceRemovedFlag().store(false);
    ASSERT_TRUE(link_.OpenDevice(0));
  }
  void TearDown() override { device::DeviceRemovedFlag().store(false); }

  std::size_t Exchanges() {
    std::size_t n = 0;
    for (const test::Request& r : device_.Requests()) n += r.code == test::kCodeExchange;
    return n;
  }

  test::TempDeviceDir dir_;
  test::ScriptedDevice device_{dir_.path()};
  device::DeviceLink link_;
};

TEST_F(DeviceLinkTest, AfterARemovalOnlyOpenRequestsGoOutAndAnAnswerClearsTheFlag) {
  device::DeviceRemovedFlag().store(true);
  link_.setChannelNumber(7);
  device::FrameWriter(link_.buffer()).U16(4).U16(7);
  EXPECT_EQ(link_.Transact(4, 8), kExchangeFailed) << "reported as a failed exchange, not as its own code";
  EXPECT_EQ(Exchanges(), 0u);
  EXPECT_TRUE(device::DeviceRemovedFlag().load());

  // A refused open request still clears the flag.
  device_.Push(Reply::Ok(Frame(0x6A86, 0)));
  EXPECT_EQ(link_.OpenRequest(1, 2), 0x6A86);
  EXPECT_EQ(Exchanges(), 1u);
  EXPECT_FALSE(device::DeviceRemovedFlag().load());
}

TEST_F(DeviceLinkTest, OpenAnsweredWithTheWrongLengthLeavesTheFlagAndNoChannel) {
  device::DeviceRemovedFlag().store(true);
  device_.Push(Reply::Ok(Frame(0, 4, {9, 0})));
  EXPECT_EQ(link_.OpenRequest(1, 2), kResponseLength);
  EXPECT_EQ(link_.channelNumber(), 0);
  EXPECT_TRUE(device::DeviceRemovedFlag().load());
}

TEST_F(DeviceLinkTest, StatusComesBeforeTheLengthCheckAndMappingIsOptIn) {
  struct Case {
    std::vector<std::uint8_t> response;
    device::Expect expect;
    StatusCode result;
  };
  const std::vector<Case> cases = {
      {Frame(0x6982, 9), {.lengthWord = 2}, 0x6982},
      {Frame(0xC063, 0), {.mapStatus = false}, 0xC063},
      {Frame(0xC063, 0), {.mapStatus = true}, kNullArgument},
      {Frame(0, 3, {1, 2, 3}), {.lengthWord = 2}, kResponseLength},
      {Frame(0, 2, {1, 2}), {.lengthWord = 2}, kOk},
      // Shorter than its own length word: the data would be stale bytes.
      {Frame(0, 2, {1}), {.lengthWord = 2}, kResponseLength},
      {Frame(0, 4, {1, 2}), {}, kResponseLength},
      // Longer claims than the request offered room for are cut to the offer.
      {Frame(0, 9, {1, 2, 3, 4}), {}, kOk},
  };
  link_.setChannelNumber(7);
  for (const Case& c : cases) {
    device_.Push(Reply::Ok(c.response));
    device::FrameWriter(link_.buffer()).U16(4).U16(7);
    EXPECT_EQ(link_.Transact(4, 8, c.expect), c.result);
  }
}

TEST_F(DeviceLinkTest, ARequestThatDoesNotFitTheCommandBufferIsNeverSent) {
  link_.setChannelNumber(7);
  EXPECT_EQ(link_.Transact(device::kCommandBufferSize + 1, 4), kLengthRule);
  EXPECT_EQ(link_.Transact(4, device::kCommandBufferSize + 1), kLengthRule);
  EXPECT_EQ(device_.RequestCount(), 0u);
}

TEST_F(DeviceLinkTest, AnExchangeLeftPendingGivesTheSameResultAsOneAnsweredAtOnce) {
  link_.setChannelNumber(7);
  for (Reply::When when : {Reply::When::kNow, Reply::When::kWithhold}) {
    Reply reply = Reply::Ok(Frame(0, 2, {5, 6}));
    reply.when = when;
    device_.Push(reply);
    std::thread release;
    if (when == Reply::When::kWithhold) {
      const std::size_t target = device_.RequestCount() + 1;
      release = std::thread([&, target] {
        EXPECT_TRUE(device_.WaitForRequests(target));
        EXPECT_EQ(device_.ReleaseWithheld(), 1u);
      });
    }
    device::FrameWriter(link_.buffer()).U16(4).U16(7);
    EXPECT_EQ(link_.Transact(4, 8, {.lengthWord = 2}), kOk);
    EXPECT_EQ(link_.buffer()[4], 5);
    if (release.joinable()) release.join();
  }
}

TEST_F(DeviceLinkTest, ABulkRunBuildsEveryChunkHeaderFromItsArgumentsAndLeavesTheCommandBufferAlone) {
  struct Case {
    const char* name;
    device::ChunkHeader header;
    std::vector<std::uint16_t> fourthWords;  // expected per chunk; empty: 6-byte header
  };
  const std::vector<Case> cases = {
      {"six-byte header", {.code = 0x0B}, {}},
      {"constant fourth word", {.code = 0x31, .hasFourthWord = true}, {0, 0, 0}},
      // A word address steps by one chunk and wraps at 16 bits.
      {"stepping address",
       {.code = 8, .hasFourthWord = true, .fourth = 0xFC00, .step = device::kChunkWords},
       {0xFC00, 0xFFF8, 0x03F0}},
  };
  constexpr std::size_t kChunks = 3;
  ASSERT_TRUE(link_.AllocateBulkBuffers());
  link_.setChannelNumber(7);
  std::vector<std::uint8_t> source(kChunks * device::kChunkSize);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.buffer().fill(0x5A);
    const std::size_t before = device_.RequestCount();
    ASSERT_EQ(link_.RunBulk(c.header, source.data(), source.size(), nullptr), kOk);

    std::vector<test::Request> chunks = device_.Requests();
    chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(chunks.size(), kChunks);
    const std::size_t headerSize = c.fourthWords.empty() ? 6 : 8;
    for (std::size_t k = 0; k < kChunks; ++k) {
      const std::vector<std::uint8_t>& in = chunks[k].input;
      ASSERT_EQ(in.size(), headerSize + device::kChunkSize) << "chunk " << k;
      EXPECT_EQ(LoadU16(in.data()), c.header.code);
      EXPECT_EQ(LoadU16(in.data() + 2), 7);
      EXPECT_EQ(LoadU16(in.data() + 4), device::kChunkWords);
      if (!c.fourthWords.empty()) {
        EXPECT_EQ(LoadU16(in.data() + 6), c.fourthWords[k]) << "chunk " << k;
      }
      EXPECT_TRUE(std::equal(in.begin() + static_cast<std::ptrdiff_t>(headerSize), in.end(),
                             source.begin() + static_cast<std::ptrdiff_t>(k * device::kChunkSize)))
          << "chunk " << k << " carries its own 2032 bytes";
    }
    EXPECT_TRUE(std::all_of(link_.buffer().begin(), link_.buffer().end(), [](std::uint8_t b) { return b == 0x5A; }))
        << "the run neither reads nor writes the CommandBuffer";
  }
}

}  // namespace
}  // namespace sm
