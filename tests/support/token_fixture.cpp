/*
 * Plays the token's side of the exchange protocol and checks what the library sent to it. The
 * constructor installs Handle as the device's handler, and each exchange passes from there through
 * the per-command answers, the model and the script, or falls back to the device. Mark records a
 * position in the device's request list and restarts the exchange index; the Requests, Exchanges
 * and Expect helpers look only at what came after it. The scripting state sits under one mutex,
 * which is released before an answer or script runs.
 */
#include "support/token_fixture.h"

namespace sm::test {
namespace {

// The callback has only its 32-bit user value; the record it counts into is
// the running test's.
TokenTest::Progress* g_progress = nullptr;

// Stops at the end of the input instead of failing: offset 6 and n 4 on an 8-byte request give 2
// bytes.
std::vector<std::uint8_t> Tail(const Request& r, std::size_t offset, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = offset; i < offset + n && i < r.input.size(); ++i) out.push_back(r.input[i]);
  return out;
}

}  // namespace

// The i * 3 part alone would repeat every 256 bytes; the (i >> 8) term shifts each block. With
// seed 0, byte 0 is 0 and byte 256 is 7 (768 + 7, modulo 256).
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3 + (i >> 8) * 7);
  return out;
}

// Both the request's index and the position count, so successive answers differ: index 1, position
// 2 gives 73 + 10 + 0 + 1 = 84.
std::uint8_t RandomByte(std::size_t index, std::size_t i) {
  return static_cast<std::uint8_t>(index * 73 + i * 5 + (i >> 8) + 1);
}

std::vector<std::uint8_t> ModelDigest() { return Pattern(32, 0xD1); }
std::vector<std::uint8_t> ModelInitialValue() { return Pattern(32, 0x1F); }

std::vector<std::uint8_t> Mask(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  for (std::uint8_t& b : out) b ^= kCipherMask;
  return out;
}

// A wrong count ends only this helper, not the calling test, and keeps the loop from indexing past
// `sent`. A shape without word6 leaves that word unchecked.
void ExpectFrames(const std::vector<Request>& sent, const std::vector<FrameShape>& shapes) {
  ASSERT_EQ(sent.size(), shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i);
    const Request& r = sent[i];
    EXPECT_EQ(r.code, kCodeExchange);
    EXPECT_EQ(FrameCode(r), shapes[i].code);
    EXPECT_EQ(FrameWord(r, 2), kChannel);
    EXPECT_EQ(FrameWord(r, 4), shapes[i].word4);
    if (shapes[i].word6) {
      EXPECT_EQ(FrameWord(r, 6), *shapes[i].word6);
    }
    EXPECT_EQ(r.input.size(), shapes[i].sent);
    EXPECT_EQ(r.outLength, shapes[i].offered);
  }
}

NonVolatileStore::NonVolatileStore() : bytes_(2 * 0x10000) {
  for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = Initial(i);
}

// Word 4 of the frame is the word count and word 6 the word address, both doubled to bytes in
// size_t so that nothing wraps. At address 0xFFFF one word ends exactly at byte 131072 and fits;
// two words end at 131074 and get 0x6A82.
Reply NonVolatileStore::Answer(const Request& r, bool keep) {
  std::lock_guard lock(mutex_);
  const std::size_t words = FrameWord(r, 4);
  const std::size_t at = 2 * std::size_t{FrameWord(r, 6)};
  if (at + 2 * words > bytes_.size()) return Reply::Ok(Frame(0x6A82, 0));
  if (FrameCode(r) == command::kWriteNonVolatile) {
    if (r.input.size() != 8 + 2 * words) return Reply::Ok(Frame(0x6700, 0));
    if (keep) std::copy(r.input.begin() + 8, r.input.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    return Reply::Ok(Frame(0, 0));
  }
  return Reply::Ok(Frame(0, static_cast<std::uint16_t>(2 * words), std::span(bytes_.data() + at, 2 * words)));
}

// The range is not checked: 2 * wordAddress + n must not exceed the 131072 bytes of the store.
std::vector<std::uint8_t> NonVolatileStore::At(std::uint16_t wordAddress, std::size_t n) const {
  std::lock_guard lock(mutex_);
  const auto from = bytes_.begin() + 2 * std::ptrdiff_t{wordAddress};
  return {from, from + static_cast<std::ptrdiff_t>(n)};
}

// Installed before SetUp opens the module, because the open request already needs Handle to supply
// the channel.
TokenTest::TokenTest() {
  device_.SetHandler([this](const Request& r) { return Handle(r); });
}

TokenTest::~TokenTest() {
  // The handler refers to this fixture; the device outlives it by a little.
  device_.SetHandler(nullptr);
  if (notOpen_ != 0) SM_CloseSecModule(notOpen_);
}

// The closing Mark drops the opening traffic, so a test's lists and exchange index start with its
// own first request.
void TokenTest::SetUp() {
  ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
  ASSERT_NE(handle_, 0u);
  progress_.handle = handle_;
  Mark();
}

// The callback record is detached only after the close, so a callback that arrives during it still
// finds the record.
void TokenTest::TearDown() {
  SM_CloseSecModule(handle_);
  g_progress = nullptr;
}

std::optional<Reply> TokenTest::Handle(const Request& r) {
  if (r.code != kCodeExchange) return std::nullopt;
  const std::uint16_t code = FrameCode(r);
  if (code == command::kOpen) return Reply::Ok(Frame(0, 2, {kChannelLow, kChannelHigh}));
  if (code == command::kClose) return Reply::Ok(Frame(0, 0));
  AnswerFn answer;
  ScriptFn script;
  std::size_t index;
  {
    // The callables are copied out so that they run without the lock and may themselves call
    // Answer, Script or Mark. The index advances even when a per-command answer is used, but not
    // for open and close.
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(code); it != answers_.end()) answer = it->second;
    script = script_;
    index = index_++;
  }
  if (answer) return answer(r);
  // Computed before the script runs, so that the script can return an altered copy of it.
  std::optional<Reply> model = Model(r, index);
  if (script) {
    // The empty success frame is only what the script is shown; if the script declines, an
    // unplayed command still goes to the device's queue.
    if (std::optional<Reply> reply = script(r, index, model ? *model : Reply::Ok(Frame(0, 0)))) return reply;
  }
  // A write reaches the store only when the model's answer is the one sent.
  if (code == command::kWriteNonVolatile && playMemory_.load()) return store_.Answer(r);
  return model;
}

std::optional<Reply> TokenTest::Model(const Request& r, std::size_t index) {
  const std::size_t words = FrameWord(r, 4);
  switch (FrameCode(r)) {
    case command::kTest:  // test: a 32-bit result
      return Reply::Ok(Frame(0, 4, {0x11, 0x22, 0x33, 0x44}));
    case command::kVersion:  // version: u32, u32, u16
      return Reply::Ok(Frame(0, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    case command::kModuleStatus:
      return Reply::Ok(Frame(0, 4, {0x78, 0x56, 0x34, 0x12}));
    case command::kResourceStatus:
      return Reply::Ok(Frame(0, 4, {0xFF, 0xFF, 0x01, 0x00}));
    case command::kWriteNonVolatile:  // write and read non-volatile memory
    case command::kReadNonVolatile:
      if (!playMemory_.load()) return std::nullopt;
      // With keep false a write is checked but not stored, since the script may yet replace the
      // answer; Handle stores it afterwards.
      return store_.Answer(r, false);
    case command::kRandom: {  // random bytes
      std::vector<std::uint8_t> data(2 * words);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = RandomByte(index, i);
      return Reply::Ok(Frame(0, static_cast<std::uint16_t>(data.size()), data));
    }
    // The count word gives words, so a count of 3 returns up to 6 bytes.
    case command::kEcho: {  // echo: the bytes behind the 6-byte header come back
      const std::vector<std::uint8_t> data = Tail(r, 6, 2 * words);
      return Reply::Ok(Frame(0, static_cast<std::uint16_t>(data.size()), data));
    }
    case command::kHashInit:  // hash init: a value comes back except in mode 0 (38 bytes sent)
      return r.input.size() == 38 ? Reply::Ok(Frame(0, 0)) : Reply::Ok(Frame(0, 32, ModelInitialValue()));
    case command::kHashFinal:
      return Reply::Ok(Frame(0, 32, ModelDigest()));
    case command::kEncryptUpdate:  // cipher updates and finals: as many bytes as the data sent, filler included
    case command::kEncryptFinal:
    case command::kDecryptUpdate:
    case command::kDecryptFinal: {
      // The data follows an 8-byte header. The min keeps subspan within bounds, so a shorter frame
      // yields an empty answer.
      const auto data = std::span(r.input).subspan(std::min<std::size_t>(8, r.input.size()));
      return Reply::Ok(Frame(0, static_cast<std::uint16_t>(data.size()), Mask(data)));
    }
    case command::kMacUpdate:
      return Reply::Ok(Frame(0, 0));
    case command::kMacFinal:
      return Reply::Ok(Frame(0, 8, kTokenMac));
    default:
      return std::nullopt;
  }
}

void TokenTest::Answer(std::uint16_t code, AnswerFn answer) {
  std::lock_guard lock(mutex_);
  answers_[code] = std::move(answer);
}

void TokenTest::AnswerWith(std::uint16_t code, std::vector<std::uint8_t> frame) {
  Answer(code, [frame = std::move(frame)](const Request&) { return Reply::Ok(frame); });
}

void TokenTest::Script(ScriptFn script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

// The device is asked before the lock is taken, so the fixture's mutex is not held during a call
// into it. After 5 requests mark_ is 5, and the lists begin with the sixth.
void TokenTest::Mark() {
  const std::size_t count = device_.RequestCount();
  std::lock_guard lock(mutex_);
  mark_ = count;
  index_ = 0;
}

std::vector<Request> TokenTest::Requests() const {
  std::vector<Request> all = device_.Requests();
  std::lock_guard lock(mutex_);
  // The min guards against a list shorter than mark_, which then gives an empty result.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
}

std::vector<Request> TokenTest::Exchanges() const {
  std::vector<Request> exchanges;
  for (Request& r : Requests()) {
    if (r.code == kCodeExchange) exchanges.push_back(std::move(r));
  }
  return exchanges;
}

// ASSERT cannot be used in a function that returns a value, so a wrong count is recorded and the
// test goes on with the first request, or a blank one when there is none.
Request TokenTest::OnlyExchange() const {
  const std::vector<Request> exchanges = Exchanges();
  EXPECT_EQ(exchanges.size(), 1u);
  return exchanges.empty() ? Request{} : exchanges.front();
}

bool TokenTest::Recovered() const {
  const std::vector<Request> requests = Requests();
  return std::any_of(requests.begin(), requests.end(), [](const Request& r) { return r.code == kCodeResetChannel; });
}

void TokenTest::ExpectSent(const std::vector<ExpectedRequest>& expected) const {
  const std::vector<Request> sent = Exchanges();
  ASSERT_EQ(sent.size(), expected.size()) << "number of exchanges";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Lengths are compared apart from the bytes so that a mismatch reports the two numbers.
    EXPECT_EQ(sent[i].outLength, expected[i].outLength) << "exchange " << i;
    EXPECT_EQ(sent[i].input.size(), expected[i].input.size()) << "exchange " << i;
    EXPECT_TRUE(sent[i].input == expected[i].input) << "bytes of exchange " << i;
  }
}

// Call this at most once per test: notOpen_ holds a single handle, the one the destructor closes.
std::uint32_t TokenTest::NotOpenModule() {
  std::uint32_t handle = 0;
  EXPECT_EQ(SM_ImportDeviceHandle(0, &handle), SM_OK);
  notOpen_ = handle;
  return handle;
}

// The comparison comes before the increment, so chunks count from 0: stopBeforeChunk 2 stops in
// the third call, and the default -1 never matches. g_progress must be set, which CountProgress
// does.
void SM_CALL TokenTest::OnProgress(std::uint32_t userData) {
  Progress& p = *g_progress;
  p.lastUserData = userData;
  if (p.calls == p.stopBeforeChunk) p.stopResult = SM_StopCurrentTask(p.handle);
  ++p.calls;
}

void TokenTest::CountProgress(std::uint32_t userData) {
  // Set before the callback is registered, so that the first call already has a record to count
  // into.
  g_progress = &progress_;
  ASSERT_EQ(SM_SetProcessMsg(handle_, &TokenTest::OnProgress, userData), SM_OK);
}

}  // namespace sm::test
