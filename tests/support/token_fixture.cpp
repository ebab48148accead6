#include "support/token_fixture.h"

namespace sm::test {
namespace {

// The callback has only its 32-bit user value; the record it counts into is
// the running test's.
TokenTest::Progress* g_progress = nullptr;

std::vector<std::uint8_t> Tail(const Request& r, std::size_t offset, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = offset; i < offset + n && i < r.input.size(); ++i) out.push_back(r.input[i]);
  return out;
}

}  // namespace

std::uint16_t FrameCode(const Request& r) { return FrameWord(r, 0); }

std::uint16_t FrameWord(const Request& r, std::size_t offset) {
  if (r.input.size() < offset + 2) return 0xFFFF;
  return static_cast<std::uint16_t>(r.input[offset] | r.input[offset + 1] << 8);
}

std::uint8_t RandomByte(std::size_t index, std::size_t i) {
  return static_cast<std::uint8_t>(index * 73 + i * 5 + (i >> 8) + 1);
}

std::vector<std::uint8_t> ModelDigest() { return Pattern(32, 0xD1); }
std::vector<std::uint8_t> ModelInitialValue() { return Pattern(32, 0x1F); }

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3 + (i >> 8) * 7);
  return out;
}

Reply TokenTest::Model(const Request& r, std::size_t index) {
  const std::size_t words = FrameWord(r, 4);
  switch (FrameCode(r)) {
    case 2:  // test: a 32-bit result
      return Reply::Ok(Frame(0, 4, {0x11, 0x22, 0x33, 0x44}));
    case 3:  // version: u32, u32, u16
      return Reply::Ok(Frame(0, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    case 4:
      return Reply::Ok(Frame(0, 4, {0x78, 0x56, 0x34, 0x12}));
    case 5:
      return Reply::Ok(Frame(0, 4, {0xFF, 0xFF, 0x01, 0x00}));
    case 9:    // read non-volatile memory
    case 42: {  // random bytes
      std::vector<std::uint8_t> data(2 * words);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = RandomByte(index, i);
      return Reply::Ok(Frame(0, static_cast<std::uint16_t>(data.size()), data));
    }
    case 44: {  // echo: the bytes behind the 6-byte header come back
      const std::vector<std::uint8_t> data = Tail(r, 6, 2 * words);
      return Reply::Ok(Frame(0, static_cast<std::uint16_t>(data.size()), data));
    }
    case 34:  // hash init: a value comes back except in mode 0 (38 bytes sent)
      return r.input.size() == 38 ? Reply::Ok(Frame(0, 0)) : Reply::Ok(Frame(0, 32, ModelInitialValue()));
    case 36:
      return Reply::Ok(Frame(0, 32, ModelDigest()));
    default:  // hash update, write non-volatile memory, ...
      return Reply::Ok(Frame(0, 0));
  }
}

void TokenTest::SetUp() {
  device_ = std::make_unique<ScriptedDevice>(dir_.path());
  device_->SetHandler([this](const Request& r) -> std::optional<Reply> {
    if (r.code != kCodeExchange) return std::nullopt;
    if (FrameCode(r) == 0) return Reply::Ok(Frame(0, 2, {kChannel, 0}));
    if (FrameCode(r) == 1) return Reply::Ok(Frame(0, 0));
    ScriptFn script;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      script = script_;
      index = index_++;
    }
    Reply model = Model(r, index);
    if (script) {
      if (std::optional<Reply> reply = script(r, index, model)) return reply;
    }
    return model;
  });
  ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
  progress_.handle = handle_;
  Mark();
}

void TokenTest::TearDown() {
  SM_CloseSecModule(handle_);
  g_progress = nullptr;
  device_.reset();
}

void TokenTest::Script(ScriptFn script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void TokenTest::Mark() {
  std::lock_guard lock(mutex_);
  mark_ = device_->RequestCount();
  index_ = 0;
}

std::vector<Request> TokenTest::AllSince() const {
  std::vector<Request> all = device_->Requests();
  std::lock_guard lock(mutex_);
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
}

std::vector<Request> TokenTest::Sent() const {
  std::vector<Request> sent;
  for (Request& r : AllSince()) {
    if (r.code == kCodeExchange && FrameCode(r) != 1) sent.push_back(std::move(r));
  }
  return sent;
}

void TokenTest::ExpectSent(const std::vector<ExpectedRequest>& expected) const {
  const std::vector<Request> sent = Sent();
  ASSERT_EQ(sent.size(), expected.size()) << "number of exchanges";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].outLength, expected[i].outLength) << "exchange " << i;
    EXPECT_EQ(sent[i].input.size(), expected[i].input.size()) << "exchange " << i;
    EXPECT_TRUE(sent[i].input == expected[i].input) << "bytes of exchange " << i;
  }
}

void SM_CALL TokenTest::OnProgress(std::uint32_t userData) {
  Progress& p = *g_progress;
  p.lastUserData = userData;
  if (p.calls == p.stopBeforeChunk) p.stopResult = SM_StopCurrentTask(p.handle);
  ++p.calls;
}

void TokenTest::CountProgress(std::uint32_t userData) {
  g_progress = &progress_;
  ASSERT_EQ(SM_SetProcessMsg(handle_, &TokenTest::OnProgress, userData), SM_OK);
}

}  // namespace sm::test
