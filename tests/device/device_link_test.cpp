// The device link on the static component: the removal flag, exchanges and
// bulk runs, against the scripted device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "device/frame_writer.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm {
namespace {

using device::FailureReason;
using platform::OsError;
using test::Frame;
using test::Reply;

// Fixture that gives a test a scripted device in its own temporary directory and a link already
// opened on device 0. The removal flag is reached through a free function and not through the
// link, so it outlives a test; it is therefore put back to false on both sides of one.
class DeviceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device::DeviceRemovedFlag().store(false);
    ASSERT_TRUE(link_.OpenDevice(0));
  }
  void TearDown() override { device::DeviceRemovedFlag().store(false); }

  // Counts requests carrying the exchange code only, so control requests recorded by the device do
  // not disturb the totals.
  std::size_t Exchanges() {
    std::size_t n = 0;
    for (const test::Request& r : device_.Requests()) n += r.code == test::kCodeExchange;
    return n;
  }

  // Declaration order matters: the device is built from dir_'s path, and members are destroyed in
  // reverse, so the link goes first, then the device, then the directory.
  test::TempDeviceDir dir_;
  test::ScriptedDevice device_{dir_.path()};
  device::DeviceLink link_;
};

TEST_F(DeviceLinkTest, AfterARemovalOnlyOpenRequestsGoOutAndAnAnswerClearsTheFlag) {
  device::DeviceRemovedFlag().store(true);
  link_.setChannelNumber(7);
  // Two 16-bit words make the 4-byte request that Transact(4, 8) sends: a length or code of 4,
  // then channel 7. The second argument, 8, is the room offered for the reply.
  device::FrameWriter(link_.buffer()).U16(4).U16(7);
  EXPECT_EQ(link_.Transact(4, 8), kExchangeFailed) << "reported as a failed exchange, not as its own code";
  EXPECT_EQ(Exchanges(), 0u);
  EXPECT_TRUE(device::DeviceRemovedFlag().load());

  // A refused open request still clears the flag.
  device_.Push(Reply::Ok(Frame(0x6A86, 0)));
  // A reply starts with a status word and a length word. This one holds only those two, and its
  // status comes back as the result unchanged.
  EXPECT_EQ(link_.OpenRequest(1, 2), 0x6A86);
  EXPECT_EQ(Exchanges(), 1u);
  EXPECT_FALSE(device::DeviceRemovedFlag().load());
}

TEST_F(DeviceLinkTest, OpenAnsweredWithTheWrongLengthLeavesTheFlagAndNoChannel) {
  device::DeviceRemovedFlag().store(true);
  // The status is 0, but the length word claims 4 data bytes where two follow. The 9 in the data
  // must not become the channel number, and an answer rejected this way does not count as proof
  // that the device is back.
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
  // The replies below answer Transact(4, 8), whose 8 bytes of room are 4 of header and 4 of data.
  // A claim of 9 is thus cut to 4, which the four bytes present satisfy, while a claim of 4 with
  // two bytes present fails. In the first row both the status and the length are off, and the
  // status wins.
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
    // The request is written again on each pass because Transact leaves the reply in this same
    // buffer.
    device::FrameWriter(link_.buffer()).U16(4).U16(7);
    EXPECT_EQ(link_.Transact(4, 8, c.expect), c.result);
  }
}

TEST_F(DeviceLinkTest, ARequestThatDoesNotFitTheCommandBufferIsNeverSent) {
  link_.setChannelNumber(7);
  // One byte over the limit is tried on either side, first as request size and then as reply room;
  // both are refused before anything reaches the device.
  EXPECT_EQ(link_.Transact(device::kCommandBufferSize + 1, 4), kLengthRule);
  EXPECT_EQ(link_.Transact(4, device::kCommandBufferSize + 1), kLengthRule);
  // The count is taken from the device's start, so it also shows that opening the link in SetUp
  // records no request.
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
      // Computed before Transact sends anything: taken later, the count might already include the
      // withheld request, and the thread would wait for one more that never comes.
      const std::size_t target = device_.RequestCount() + 1;
      // Transact blocks this thread until the reply arrives, so another thread has to release it.
      // The target is captured by value because it goes out of scope at the end of this block
      // while the thread may still be running.
      release = std::thread([&, target] {
        EXPECT_TRUE(device_.WaitForRequests(target));
        EXPECT_EQ(device_.ReleaseWithheld(), 1u);
      });
    }
    device::FrameWriter(link_.buffer()).U16(4).U16(7);
    EXPECT_EQ(link_.Transact(4, 8, {.lengthWord = 2}), kOk);
    // Data starts at byte 4, after the status and length words, so the 5 of {5, 6} is found here.
    EXPECT_EQ(link_.buffer()[4], 5);
    // Only the withheld pass starts a thread. It must be joined before the pass ends, since
    // destroying a joinable std::thread terminates the program.
    if (release.joinable()) release.join();
  }
}

TEST_F(DeviceLinkTest, ABulkRunBuildsEveryChunkHeaderFromItsArgumentsAndLeavesTheCommandBufferAlone) {
  struct Case {
    const char* name;
    device::ChunkHeader header;
    std::vector<std::uint16_t> fourthWords;  // expected per chunk; empty: 6-byte header
  };
  // A chunk is 2032 bytes, or 1016 words (0x3F8). From 0xFC00 the address goes to 0xFFF8, and the
  // next step gives 0x103F0, which is kept as 0x03F0. Without a step the fourth word stays at its
  // starting value of 0.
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
  // The pattern repeats after 256 bytes, and 2032 is not a multiple of that, so the three chunks
  // start with different bytes: 0, 144 and 32. A chunk sent twice or out of order fails the
  // comparison.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A filler that matches no expected header word: a header built from the command buffer would
    // show 0x5A5A, and a write into the buffer would break the check at the end of the pass.
    link_.buffer().fill(0x5A);
    const std::size_t before = device_.RequestCount();
    // No reply is pushed in this test, so the run depends on what the scripted device answers when
    // its queue is empty.
    ASSERT_EQ(link_.RunBulk(c.header, source.data(), source.size(), nullptr), kOk);

    std::vector<test::Request> chunks = device_.Requests();
    // The device keeps requests from earlier cases, so those are dropped to leave just this run's
    // chunks.
    chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(chunks.size(), kChunks);
    // The header is code, channel and word count, 2 bytes each, with the optional fourth word
    // making it 8 bytes. The chunk's data follows directly.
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

// A refused opening keeps its reason: the trust check's refusal of the
// device directory is an access denial, told apart from a device that is
// not there.
TEST(DeviceLinkFailureTest, AFailedOpenKeepsWhyTheDeviceFileWasRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    bool serving;
    OsError reason;
  };
  const std::vector<Case> cases = {
      {"no device service listening", 0700, false, OsError::kNotFound},
      {"a directory others may write", 0777, true, OsError::kAccessDenied},
      {"a group-writable directory without the sticky bit", 0770, true, OsError::kAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDeviceDir dir;
    std::optional<test::ScriptedDevice> device;
    if (c.serving) device.emplace(dir.path());
    // The mode is changed after the device has set itself up in the directory, so in the serving
    // cases the mode alone causes the refusal.
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    device::DeviceLink link;
    EXPECT_FALSE(link.OpenDevice(0));
    EXPECT_EQ(link.lastFailure().step, FailureReason::Step::kOpenDevice);
    EXPECT_EQ(link.lastFailure().reason, c.reason);
    if (device) {
      EXPECT_EQ(device->RequestCount(), 0u) << "nothing is sent to a device that is not trusted";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    // The same directory, once private again, opens; the earlier reason is
    // not cleared by the success.
    if (c.serving) {
      EXPECT_TRUE(link.OpenDevice(0));
      EXPECT_EQ(link.lastFailure().reason, c.reason);
    }
  }
}

TEST_F(DeviceLinkTest, AFailedExchangeKeepsTheReasonTheDeviceGave) {
  struct Case {
    const char* name;
    Reply reply;
    bool failRecovery;  // the reset requests after the failure fail too
    StatusCode result;
    FailureReason expected;
  };
  // Order matters, since lastFailure survives later calls: the status-word row expects an empty
  // reason and would fail after any other row. The last row is refused by the link itself, as two
  // bytes cannot hold a status and a length word, so its system code is 0.
  const std::vector<Case> cases = {
      // First, while nothing has failed: a status word is the token's answer.
      {"a status word", Reply::Ok(Frame(0x6982, 0)), false, 0x6982, {}},
      {"a transfer fault", Reply::Error(test::kErrorIo), false, kExchangeFailed,
       {FailureReason::Step::kExchange, OsError::kOther, test::kErrorIo}},
      {"the token gone", Reply::Error(test::kErrorNoDevice), false, kExchangeFailed,
       {FailureReason::Step::kExchange, OsError::kBroken, test::kErrorNoDevice}},
      // The recovery's own failures do not replace the reason they follow.
      {"a malformed request, then a failed recovery", Reply::Error(test::kErrorInvalid), true, kExchangeFailed,
       {FailureReason::Step::kExchange, OsError::kInvalid, test::kErrorInvalid}},
      {"a reply too short for a status", Reply::Ok({1, 2}), false, kExchangeFailed,
       {FailureReason::Step::kExchange, OsError::kInvalid, 0}},
  };
  link_.setChannelNumber(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A control failure set for one case would otherwise stay armed for the next.
    device_.ClearControlFailures();
    // The reset fails with a different code than the exchange did, so a reason overwritten during
    // recovery would show up as kBroken instead of kInvalid.
    if (c.failRecovery) device_.FailControl(test::kCodeResetChannel, test::kErrorNoDevice);
    device_.Push(c.reply);
    device::FrameWriter(link_.buffer()).U16(4).U16(7);
    EXPECT_EQ(link_.Transact(4, 8), c.result);
    EXPECT_EQ(link_.lastFailure().step, c.expected.step);
    EXPECT_EQ(link_.lastFailure().reason, c.expected.reason);
    EXPECT_EQ(link_.lastFailure().systemCode, c.expected.systemCode);
  }
}

TEST_F(DeviceLinkTest, AFailedBulkChunkKeepsTheReasonTheDeviceGave) {
  ASSERT_TRUE(link_.AllocateBulkBuffers());
  link_.setChannelNumber(7);
  std::vector<std::uint8_t> source(3 * device::kChunkSize, 0x11);
  // Chunks that go out and come back with a bare status need 4-byte replies.
  device_.Push(Reply::Ok(Frame(0, 0)));
  device_.Push(Reply::Error(test::kErrorNoDevice));
  // The return value does not name the cause: the missing device gives kExchangeFailed from
  // Transact but kResponseLength here. Only lastFailure tells that the second chunk met a broken
  // device.
  EXPECT_EQ(link_.RunBulk({.code = 0x0B}, source.data(), source.size(), nullptr), kResponseLength);
  EXPECT_EQ(link_.lastFailure().step, FailureReason::Step::kBulkChunk);
  EXPECT_EQ(link_.lastFailure().reason, OsError::kBroken);
  EXPECT_EQ(link_.lastFailure().systemCode, test::kErrorNoDevice);
}

TEST_F(DeviceLinkTest, ARefusedRegistrationKeepsItsReasonAndAFailedUnregistrationDoesNot) {
  const std::vector<std::uint8_t> name = {'e', 'v'};
  device_.FailControl(test::kCodeRegister, test::kErrorInvalid);
  EXPECT_FALSE(link_.Register(name));
  EXPECT_EQ(link_.lastFailure().step, FailureReason::Step::kRegister);
  EXPECT_EQ(link_.lastFailure().reason, OsError::kInvalid);
  EXPECT_EQ(link_.lastFailure().systemCode, test::kErrorInvalid);

  // The error differs from the one that refused the registration, and the step checked below must
  // still be the earlier one.
  device_.FailControl(test::kCodeUnregister, test::kErrorIo);
  link_.Unregister(name);
  EXPECT_EQ(link_.lastFailure().step, FailureReason::Step::kRegister) << "closing keeps the reason it follows";
}

}  // namespace
}  // namespace sm
