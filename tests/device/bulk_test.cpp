// DeviceLink::RunBulk through the exports that use it: the chunk frames, two
// requests in flight, replies out of order, the progress callback, stop
// requests from the callback and from another thread, chunk failures and
// the null callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

// Cases print as their names (found by argument-dependent lookup).
template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

constexpr std::uint16_t kApplicationArea = 0x50A8;

// The bulk users reached through the exports.
enum class Op { kEcho, kRandom, kHashUpdate, kHashFinal, kWriteNv, kReadNv };

struct Outcome {
  std::uint16_t result;
  std::vector<std::uint8_t> input;   // what the operation was given
  std::vector<std::uint8_t> output;  // what it wrote (prefilled with kUntouched)
};

constexpr std::uint8_t kUntouched = 0x5A;

Outcome RunOp(std::uint32_t handle, Op op, std::uint32_t length, std::uint32_t offset = 0) {
  Outcome run{0, Pattern(length, 0x40), std::vector<std::uint8_t>(length, kUntouched)};
  switch (op) {
    case Op::kEcho:
      run.result = SM_COMMTEST(handle, run.input.data(), length, run.output.data());
      break;
    case Op::kRandom:
      run.result = SM_GenRandom(handle, run.output.data(), length);
      break;
    case Op::kHashUpdate:
      run.result = SM_HashUpdate(handle, run.input.data(), length);
      break;
    case Op::kHashFinal:
      run.output.assign(32, kUntouched);
      run.result = SM_HashFinal(handle, run.input.data(), length, run.output.data());
      break;
    case Op::kWriteNv:
      run.result = SM_WriteNonVolatile(handle, offset, run.input.data(), length);
      break;
    case Op::kReadNv:
      run.result = SM_ReadNonVolatile(handle, offset, run.output.data(), length);
      break;
  }
  return run;
}

// What a successful run must have written: the echo gives the input back;
// random bytes come from the model, chunk k (and the rest as request k) from
// the k-th request of the run; memory reads from the model's store, whose
// chunks of 2032 bytes all differ.
std::vector<std::uint8_t> ModelOutput(Op op, const std::vector<std::uint8_t>& input, std::uint32_t offset = 0) {
  if (op == Op::kEcho) return input;
  std::vector<std::uint8_t> out(input.size());
  for (std::size_t j = 0; j < out.size(); ++j) {
    out[j] = op == Op::kReadNv ? NonVolatileStore::Initial(2 * std::size_t{kApplicationArea} + offset + j)
                               : RandomByte(j / kChunkSize, j % kChunkSize);
  }
  return out;
}

std::span<const std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
  return std::span(v).subspan(from, n);
}

// The token keeps what the memory commands write.
class BulkTest : public TokenTest {
 protected:
  BulkTest() { PlayMemory(); }
};

// ---- Frames ---------------------------------------------------------------------

struct FrameCase {
  const char* name;
  Op op;
  std::uint32_t offset;
  std::uint32_t length;
  int callbacks;
  // The exchanges the run must send, given its input.
  std::function<std::vector<ExpectedRequest>(const std::vector<std::uint8_t>&)> frames;
};

// `n` chunk requests; `word6` is the header word at offset 6 (-1: a 6-byte
// header), advanced by 1016 per chunk for commands 8 and 9.
std::vector<ExpectedRequest> Chunks(std::uint16_t code, std::size_t n, const std::vector<std::uint8_t>* data,
                                    int word6, std::uint32_t outLength) {
  const bool advance = code == command::kWriteNonVolatile || code == command::kReadNonVolatile;
  std::vector<ExpectedRequest> out;
  for (std::size_t k = 0; k < n; ++k) {
    Bytes frame;
    frame.U16(code).U16(kChannel).U16(1016);
    if (word6 >= 0) frame.U16(static_cast<std::uint16_t>(word6 + (advance ? 1016 * k : 0)));
    if (data != nullptr) frame.Append(Slice(*data, k * kChunkSize, kChunkSize));
    out.push_back({frame, outLength});
  }
  return out;
}

std::vector<ExpectedRequest> Join(std::vector<ExpectedRequest> a, const std::vector<ExpectedRequest>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const FrameCase kFrameCases[] = {
    {"EchoOneChunk", Op::kEcho, 0, 2032, 1, [](auto& in) { return Chunks(44, 1, &in, -1, 2036); }},
    {"EchoThreeChunks", Op::kEcho, 0, 3 * 2032, 3, [](auto& in) { return Chunks(44, 3, &in, -1, 2036); }},
    {"EchoTwoChunksAndRest", Op::kEcho, 0, 2 * 2032 + 5, 2,
     [](auto& in) {
       return Join(Chunks(44, 2, &in, -1, 2036),
                   {{Bytes().U16(44).U16(kChannel).U16(3).Append(Slice(in, 4064, 5)).Fill(0, 1), 10}});
     }},
    {"RandomOneChunk", Op::kRandom, 0, 2032, 1, [](auto&) { return Chunks(42, 1, nullptr, 0, 2036); }},
    {"RandomThreeChunksAndRest", Op::kRandom, 0, 3 * 2032 + 3, 3,
     [](auto&) { return Join(Chunks(42, 3, nullptr, 0, 2036), {{Bytes().U16(42).U16(kChannel).U16(2), 8}}); }},
    {"RandomRestOnly", Op::kRandom, 0, 5, 0, [](auto&) {
       return std::vector<ExpectedRequest>{{Bytes().U16(42).U16(kChannel).U16(3), 10}};
     }},
    {"HashUpdateTwoChunks", Op::kHashUpdate, 0, 2 * 2032, 2, [](auto& in) { return Chunks(35, 2, &in, -1, 4); }},
    // Commands 8 and 9 advance the word address by 1016 per chunk.
    {"WriteNonVolatileThreeChunks", Op::kWriteNv, 4, 3 * 2032, 3,
     [](auto& in) { return Chunks(8, 3, &in, kApplicationArea + 2, 4); }},
    {"ReadNonVolatileThreeChunks", Op::kReadNv, 0, 3 * 2032, 3,
     [](auto&) { return Chunks(9, 3, nullptr, kApplicationArea, 2036); }},
    // The rest goes to the word address right after the last chunk's.
    {"WriteNonVolatileTwoChunksAndRest", Op::kWriteNv, 4, 2 * 2032 + 10, 2,
     [](auto& in) {
       return Join(Chunks(8, 2, &in, kApplicationArea + 2, 4),
                   {{Bytes().U16(8).U16(kChannel).U16(5).U16(kApplicationArea + 2 + 2032).Append(Slice(in, 4064, 10)),
                     4}});
     }},
    {"ReadNonVolatileTwoChunksAndRest", Op::kReadNv, 0, 2 * 2032 + 6, 2,
     [](auto&) {
       return Join(Chunks(9, 2, nullptr, kApplicationArea, 2036),
                   {{Bytes().U16(9).U16(kChannel).U16(3).U16(kApplicationArea + 2032), 10}});
     }},
};

class BulkFrameTest : public BulkTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(BulkFrameTest, SendsEachChunkByteForByteAndCallsBackBeforeEach) {
  const FrameCase& c = GetParam();
  CountProgress(0xFEEDF00D);
  const Outcome run = RunOp(handle_, c.op, c.length, c.offset);
  ASSERT_EQ(run.result, SM_OK);
  EXPECT_EQ(progress_.calls, c.callbacks);
  if (c.callbacks > 0) {
    EXPECT_EQ(progress_.lastUserData, 0xFEEDF00Du);
  }
  ExpectSent(c.frames(run.input));
  if (c.op == Op::kEcho || c.op == Op::kRandom || c.op == Op::kReadNv) {
    EXPECT_TRUE(run.output == ModelOutput(c.op, run.input, c.offset)) << "each chunk at 2032 * k";
  }
  EXPECT_TRUE(device_.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, BulkFrameTest, ::testing::ValuesIn(kFrameCases),
                         CaseName<FrameCase>);

// ---- Two in flight, replies out of order ----------------------------------------

struct OrderCase {
  const char* name;
  Op op;
  std::uint32_t length;
};

class BulkOrderTest : public BulkTest, public ::testing::WithParamInterface<OrderCase> {};

// Every even chunk's reply is held back until the next chunk has arrived, so
// each pair is answered in reverse order. A pipeline that awaited chunk 0's
// answer before sending chunk 1 would never get it.
TEST_P(BulkOrderTest, RepliesInReverseOrderLandAtTheirChunksOffsets) {
  const OrderCase& c = GetParam();
  CountProgress();
  const std::size_t chunks = c.length / kChunkSize;
  Script([chunks](const Request&, std::size_t index, const Reply& model) -> std::optional<Reply> {
    if (index % 2 != 0 || index + 1 >= chunks) return std::nullopt;
    Reply reply = model;
    reply.when = Reply::When::kAfterNext;
    return reply;
  });
  const Outcome run = RunOp(handle_, c.op, c.length);
  ASSERT_EQ(run.result, SM_OK);
  EXPECT_EQ(Exchanges().size(), chunks + (c.length % kChunkSize != 0));
  EXPECT_EQ(progress_.calls, static_cast<int>(chunks));
  EXPECT_TRUE(run.output == ModelOutput(c.op, run.input));
}

const OrderCase kOrderCases[] = {
    {"EchoThreeChunks", Op::kEcho, 3 * 2032},
    {"EchoFourChunksAndRest", Op::kEcho, 4 * 2032 + 9},
    {"RandomFiveChunks", Op::kRandom, 5 * 2032},
    {"ReadNonVolatileFourChunks", Op::kReadNv, 4 * 2032},
};

INSTANTIATE_TEST_SUITE_P(Order, BulkOrderTest, ::testing::ValuesIn(kOrderCases),
                         CaseName<OrderCase>);

// ---- Stop -------------------------------------------------------------------------

class BulkStopTest : public BulkTest, public ::testing::WithParamInterface<int> {};

TEST_P(BulkStopTest, StopFromTheCallbackBeforeChunkKEndsTheRunWith28) {
  const int k = GetParam();
  constexpr int kChunks = 4;
  CountProgress();
  progress_.stopBeforeChunk = k;
  const Outcome run = RunOp(handle_, Op::kRandom, kChunks * kChunkSize + 10);
  EXPECT_EQ(run.result, SM_E_STOPPED);
  EXPECT_EQ(progress_.stopResult, SM_OK);
  EXPECT_EQ(progress_.calls, k + 1);
  ExpectSent(Chunks(42, static_cast<std::size_t>(k), nullptr, 0, 2036));  // chunks 0 to k-1, no rest

  // The flag was cleared when the run honoured it: the next run goes through.
  progress_ = Progress{.handle = handle_};
  Mark();
  const Outcome next = RunOp(handle_, Op::kRandom, 2 * 2032);
  EXPECT_EQ(next.result, SM_OK);
  EXPECT_EQ(progress_.calls, 2);
  EXPECT_EQ(Exchanges().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stop, BulkStopTest, ::testing::Values(0, 1, 2, 3));

// The device service's thread asks for the stop while the application's
// thread is inside the run, waiting for a chunk.
TEST_F(BulkTest, StopFromAnotherThreadDuringALongTransfer) {
  constexpr std::size_t kChunks = 64;
  constexpr std::size_t kStopAt = 2;
  CountProgress();
  std::atomic<std::uint16_t> stopResult{0xFFFF};  // written by the service thread
  Script([&](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    if (index == kStopAt) stopResult = SM_StopCurrentTask(handle_);
    return std::nullopt;
  });
  const Outcome run = RunOp(handle_, Op::kRandom, kChunks * kChunkSize);
  EXPECT_EQ(run.result, SM_E_STOPPED);
  const std::size_t sent = Exchanges().size();
  // The stop lands before the answer to chunk kStopAt, and at most two more
  // chunks can go out before the next callback looks at the flag.
  EXPECT_GE(sent, kStopAt + 1);
  EXPECT_LE(sent, kStopAt + 3);
  EXPECT_EQ(progress_.calls, static_cast<int>(sent) + 1);
  Script(nullptr);
  EXPECT_EQ(stopResult, SM_OK);

  Mark();
  EXPECT_EQ(RunOp(handle_, Op::kRandom, 3 * 2032).result, SM_OK);
  EXPECT_EQ(Exchanges().size(), 3u);
  EXPECT_TRUE(device_.Violations().empty());
}

TEST_F(BulkTest, StopBetweenOperationsHasNoEffectOnTheNextTransfer) {
  CountProgress();
  ASSERT_EQ(SM_StopCurrentTask(handle_), SM_OK);
  const Outcome run = RunOp(handle_, Op::kEcho, 3 * 2032);
  EXPECT_EQ(run.result, SM_OK);
  EXPECT_EQ(progress_.calls, 3);
  EXPECT_EQ(Exchanges().size(), 3u);
  EXPECT_TRUE(run.output == run.input);
}

TEST_F(BulkTest, StopAndSetProcessMsgNeedAModule) {
  EXPECT_EQ(SM_StopCurrentTask(0), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_SetProcessMsg(0, &TokenTest::OnProgress, 0), SM_E_NOT_OPEN);
  const std::uint32_t closed = handle_;
  ASSERT_EQ(SM_CloseSecModule(closed), SM_OK);
  EXPECT_EQ(SM_StopCurrentTask(closed), SM_E_NOT_OPEN);
  ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);  // for TearDown
}

// ---- Chunk failures ------------------------------------------------------------

struct StatusCase {
  const char* name;
  std::uint16_t status;
  std::size_t chunks;
  std::size_t failing;  // index of the chunk answered with the status
  std::size_t sent;     // chunk requests that go out
};

class BulkStatusTest : public BulkTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(BulkStatusTest, ChunkStatusIsReturnedUnmappedAndLaterChunksAreNotSent) {
  const StatusCase& c = GetParam();
  CountProgress();
  Script([&c](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    if (index == c.failing) return Reply::Ok(Frame(c.status, 0));
    return std::nullopt;
  });
  const Outcome run = RunOp(handle_, Op::kEcho, static_cast<std::uint32_t>(c.chunks * kChunkSize + 7));
  EXPECT_EQ(run.result, c.status);
  EXPECT_EQ(Exchanges().size(), c.sent) << "no rest request after a failed chunk";
  // Answers taken before the failing one were copied; nothing after it.
  const std::size_t copied = c.failing * kChunkSize;
  EXPECT_TRUE(std::equal(run.output.begin(), run.output.begin() + copied, run.input.begin()));
  EXPECT_TRUE(std::all_of(run.output.begin() + copied, run.output.end(), [](auto b) { return b == kUntouched; }));
}

const StatusCase kStatusCases[] = {
    {"C063OnChunk1Of4", 0xC063, 4, 1, 3},
    {"FFFFOnChunk0Of3", 0xFFFF, 3, 0, 2},
    {"TokenStatusOnLastChunkInDrain", 0x6A82, 2, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Status, BulkStatusTest, ::testing::ValuesIn(kStatusCases),
                         CaseName<StatusCase>);

struct BadReplyCase {
  const char* name;
  Reply reply;
};

class BulkBadReplyTest : public BulkTest, public ::testing::WithParamInterface<BadReplyCase> {};

// A chunk reply that does not carry the 2032 bytes its chunk expects fails
// the run: the slot's tail would otherwise hand the caller stale bytes of an
// earlier transfer.
TEST_P(BulkBadReplyTest, ShortOrFailedChunkReplyGives30AndNoStaleBytes) {
  CountProgress();
  // An earlier transfer leaves its bytes behind wherever it can.
  const Outcome earlier = RunOp(handle_, Op::kEcho, 2 * 2032);
  ASSERT_EQ(earlier.result, SM_OK);

  Mark();
  const Reply bad = GetParam().reply;
  Script([bad](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    if (index == 0) return bad;
    return std::nullopt;
  });
  const Outcome run = RunOp(handle_, Op::kRandom, 2 * 2032);
  EXPECT_EQ(run.result, SM_E_RESPONSE_LENGTH);
  EXPECT_TRUE(std::all_of(run.output.begin(), run.output.end(), [](auto b) { return b == kUntouched; }))
      << "no byte of the failed run reaches the caller";
}

Reply ShortData() { return Reply::Ok(Frame(0, 2032, Pattern(100, 1))); }

const BadReplyCase kBadReplies[] = {
    {"ShortData", ShortData()},
    {"HeaderOnly", Reply::Ok(Frame(0, 2032))},
    {"LessThanAHeader", Reply::Ok({0, 0})},
    {"DeviceError", Reply::Error(kErrorIo)},
    {"ConnectionClosed", Reply::Close()},
};

INSTANTIATE_TEST_SUITE_P(BadReply, BulkBadReplyTest, ::testing::ValuesIn(kBadReplies),
                         CaseName<BadReplyCase>);

TEST_F(BulkTest, StatusOnlyChunkReplyShorterThanAHeaderGives30) {
  CountProgress();
  Script([](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    if (index == 1) return Reply::Ok({0, 0});
    return std::nullopt;
  });
  EXPECT_EQ(RunOp(handle_, Op::kHashUpdate, 3 * 2032).result, SM_E_RESPONSE_LENGTH);
}

// ---- Null callback ---------------------------------------------------------------

struct NullCallbackCase {
  const char* name;
  Op op;
  std::uint32_t length;
  int chunks;  // when a callback is set
};

class BulkNullCallbackTest : public BulkTest, public ::testing::WithParamInterface<NullCallbackCase> {};

TEST_P(BulkNullCallbackTest, NullCallbackGives5BeforeAnyChunk) {
  const NullCallbackCase& c = GetParam();
  ASSERT_EQ(SM_SetProcessMsg(handle_, nullptr, 0), SM_OK);
  EXPECT_EQ(RunOp(handle_, c.op, c.length).result, SM_E_NOT_OPEN);
  EXPECT_TRUE(Exchanges().empty());

  // Operations without whole chunks do not call back, and still work.
  EXPECT_EQ(RunOp(handle_, Op::kEcho, 3).result, SM_OK);
  EXPECT_EQ(Exchanges().size(), 1u);

  CountProgress();
  Mark();
  EXPECT_EQ(RunOp(handle_, c.op, c.length).result, SM_OK);
  EXPECT_EQ(progress_.calls, c.chunks);
}

const NullCallbackCase kNullCallbackCases[] = {
    {"Echo", Op::kEcho, 2032 + 1, 1},
    {"Random", Op::kRandom, 2 * 2032, 2},
    {"HashUpdate", Op::kHashUpdate, 2032 + 16, 1},
    {"HashFinal", Op::kHashFinal, 2 * 2032, 1},  // the last 2032 bytes go in the final request
    {"ReadNonVolatile", Op::kReadNv, 2032, 1},
};

INSTANTIATE_TEST_SUITE_P(NullCallback, BulkNullCallbackTest, ::testing::ValuesIn(kNullCallbackCases),
                         CaseName<NullCallbackCase>);

// Without SM_SetProcessMsg a module calls back nothing and runs normally.
TEST_F(BulkTest, WithoutACallbackSetTransfersRun) {
  const Outcome run = RunOp(handle_, Op::kEcho, 2 * 2032);
  EXPECT_EQ(run.result, SM_OK);
  EXPECT_TRUE(run.output == run.input);
}

}  // namespace
}  // namespace sm::test
