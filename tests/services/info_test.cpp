// Information and diagnostics through the exports: the frames of the test,
// version, status, resource, random and echo commands, their checks of the
// answers, and what reaches the caller.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

// Cases print as their names (found by argument-dependent lookup).
template <typename Case>
  requires requires(const Case& c) { c.name; }
// Exercises single-exchange queries and the commands that split long data, on an open module with
// a modelled token behind it. A test may first replace the model's answer through Script or
// AnswerFirst, then makes the call and compares the requests sent, the returned code and the
// output bytes. Outputs are prefilled with a known pattern, so both a missing and an unwanted
// write show. The last tests close the module or remove the token and expect the state check to
// come before anything else.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class InfoTest : public TokenTest {
 protected:
  // Answers the next exchange of the operation with `reply` instead of the model's.
  void AnswerFirst(Reply reply) {
    // Returning nullopt leaves the model's answer in place, so later exchanges of a longer call go
    // on normally. reply is captured by value because the script runs after this method has
    // returned.
    Script([reply](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
      if (index == 0) return reply;
      return std::nullopt;
    });
  }
};

// ---- Random bytes --------------------------------------------------------------

struct RandomCase {
  std::uint32_t length;
  std::vector<ExpectedRequest> frames;
};

class RandomTest : public InfoTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(RandomTest, AsksForChunksAndAPaddedRestAndWritesExactlyLengthBytes) {
  const RandomCase& c = GetParam();
  std::vector<std::uint8_t> buffer(c.length + 1, 0x5A);  // one guard byte behind
  ASSERT_EQ(SM_GenRandom(handle_, buffer.data(), c.length), SM_OK);
  ExpectSent(c.frames);
  for (std::size_t j = 0; j < c.length; ++j) {
    // The expected byte depends on the number of the request and the position in its answer: byte
    // 2033 must be byte 1 of the second answer. A chunk written to the wrong offset would
    // therefore show.
    ASSERT_EQ(buffer[j], RandomByte(j / kChunkSize, j % kChunkSize)) << "byte " << j;
  }
  EXPECT_EQ(buffer[c.length], 0x5A) << "the pad byte of an odd rest is not written";
}

// A chunk request has an extra zero word behind the count and is 8 bytes long, while a rest
// request has 6. Lengths 2031 and 2032 thus both ask for 1016 words and 2036 bytes of answer, but
// with different frames.
const ExpectedRequest kRandomChunk{Bytes().U16(42).U16(kChannel).U16(1016).U16(0), 2036};
// The answer is the 4-byte header and two bytes per word, so a rest of 6 bytes asks for 3 words
// and 10 bytes. An odd rest is rounded up: 1 byte still asks for a whole word.
ExpectedRequest RandomRest(std::uint16_t words) { return {Bytes().U16(42).U16(kChannel).U16(words), 4u + 2u * words}; }

INSTANTIATE_TEST_SUITE_P(Lengths, RandomTest,
                         ::testing::Values(RandomCase{1, {RandomRest(1)}}, RandomCase{2, {RandomRest(1)}},
                                           RandomCase{2031, {RandomRest(1016)}}, RandomCase{2032, {kRandomChunk}},
                                           RandomCase{2033, {kRandomChunk, RandomRest(1)}},
                                           RandomCase{2 * 2032 + 6, {kRandomChunk, kRandomChunk, RandomRest(3)}}),
                         [](const auto& param) { return std::to_string(param.param.length); });

struct RandomFailureCase {
  const char* name;
  // The call asks for 2035 bytes, which leaves a rest of 3, requested as 2 words. The length word
  // that would be accepted is therefore the padded 4, and 3 is refused just like 2.
  Reply rest;  // the answer to the last request
  std::uint16_t result;
};

class RandomFailureTest : public InfoTest, public ::testing::WithParamInterface<RandomFailureCase> {};

TEST_P(RandomFailureTest, ARefusedRestKeepsTheWholeChunksAndWritesNoRest) {
  const RandomFailureCase& c = GetParam();
  const Reply rest = c.rest;
  Script([rest](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    if (index == 1) return rest;
    return std::nullopt;
  });
  std::vector<std::uint8_t> buffer(2032 + 3, 0x5A);
  EXPECT_EQ(SM_GenRandom(handle_, buffer.data(), 2035), c.result);
  for (std::size_t j = 0; j < 2032; ++j) ASSERT_EQ(buffer[j], RandomByte(0, j));
  // Three of the four answers carry data for the rest, so untouched bytes here show that nothing
  // is copied before the status and the length word have been accepted.
  EXPECT_EQ(buffer[2032], 0x5A);
  EXPECT_EQ(buffer[2034], 0x5A);
}

INSTANTIATE_TEST_SUITE_P(
    Rest, RandomFailureTest,
    ::testing::Values(RandomFailureCase{"WrongLengthWord", Reply::Ok(Frame(0, 2, {1, 2, 3, 4})), SM_E_RESPONSE_LENGTH},
                      RandomFailureCase{"UnpaddedLengthWord", Reply::Ok(Frame(0, 3, {1, 2, 3, 4})),
                                        SM_E_RESPONSE_LENGTH},
                      RandomFailureCase{"TokenStatusUnmapped", Reply::Ok(Frame(0xC063, 4, {1, 2, 3, 4})), 0xC063},
                      RandomFailureCase{"ExchangeFails", Reply::Error(kErrorIo), SM_E_EXCHANGE}),
    CaseName<RandomFailureCase>);

TEST_F(InfoTest, ZeroLengthIsRefusedBeforeAnythingIsSent) {
  std::uint8_t byte = 0x5A;
  EXPECT_EQ(SM_GenRandom(handle_, &byte, 0), SM_E_LENGTH);
  EXPECT_EQ(SM_COMMTEST(handle_, &byte, 0, &byte), SM_E_LENGTH);
  EXPECT_TRUE(Exchanges().empty());
  EXPECT_EQ(byte, 0x5A);
}

// ---- Echo ---------------------------------------------------------------------------

TEST_F(InfoTest, EchoOfThreeBytesPadsTheRequestAndIgnoresTheLengthWord) {
  const std::uint8_t input[3] = {0xA1, 0xB2, 0xC3};
  std::uint8_t output[4] = {0x5A, 0x5A, 0x5A, 0x5A};
  // The length word 999 fits neither the 3 bytes asked for nor the padded 4, and the call still
  // succeeds: the echo copies as many bytes as the caller passed in.
  AnswerFirst(Reply::Ok(Frame(0, 999, {0x11, 0x22, 0x33, 0x44})));
  ASSERT_EQ(SM_COMMTEST(handle_, input, 3, output), SM_OK);
  ExpectSent({{Bytes().U16(44).U16(kChannel).U16(2).Append(input).Fill(0, 1), 8}});
  EXPECT_EQ(output[0], 0x11);
  EXPECT_EQ(output[2], 0x33);
  EXPECT_EQ(output[3], 0x5A) << "exactly 3 bytes are copied";
}

TEST_F(InfoTest, EchoOf4064BytesIsTwoChunksAndNoRest) {
  const std::vector<std::uint8_t> input = Pattern(4064, 9);
  std::vector<std::uint8_t> output(4064);
  ASSERT_EQ(SM_COMMTEST(handle_, input.data(), 4064, output.data()), SM_OK);
  // Both chunks are full, and a length that is an exact multiple of 2032 must not be followed by a
  // request for an empty rest.
  const auto chunk = [&](std::size_t k) {
    return ExpectedRequest{Bytes().U16(44).U16(kChannel).U16(1016).Append(std::span(input).subspan(k * kChunkSize, kChunkSize)),
                           2036};
  };
  ExpectSent({chunk(0), chunk(1)});
  EXPECT_TRUE(output == input);
}

TEST_F(InfoTest, EchoRestStatusIsReturnedUnchangedAndTheRestIsNotWritten) {
  const std::vector<std::uint8_t> input = Pattern(2032 + 4, 3);
  std::vector<std::uint8_t> output(input.size(), 0x5A);
  Script([](const Request&, std::size_t index, const Reply&) -> std::optional<Reply> {
    // 0xFFFF contains the bits of 0xC063, which the test command would turn into
    // SM_E_NULL_ARGUMENT; the echo passes it on. By then the first chunk is already in the
    // caller's buffer, and it stays there.
    if (index == 1) return Reply::Ok(Frame(0xFFFF, 4, {1, 2, 3, 4}));
    return std::nullopt;
  });
  EXPECT_EQ(SM_COMMTEST(handle_, input.data(), static_cast<std::uint32_t>(input.size()), output.data()), 0xFFFF);
  EXPECT_TRUE(std::equal(output.begin(), output.begin() + 2032, input.begin()));
  EXPECT_TRUE(std::all_of(output.begin() + 2032, output.end(), [](auto b) { return b == 0x5A; }));
}

// ---- Test command ---------------------------------------------------------------

struct TextCase {
  const char* name;
  // Optional, so that a null pointer can be told from an empty string. Both are sent as a count of
  // 0, whereas a login refuses null.
  std::optional<std::string> text;
  std::vector<std::uint8_t> payload;  // length word and text as sent
};

class TestCommandTest : public InfoTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TestCommandTest, SendsThePaddedTextAndReturnsTheTokensResult) {
  const TextCase& c = GetParam();
  std::uint32_t result = 0;
  ASSERT_EQ(SM_TestSecModule(handle_, c.text ? c.text->c_str() : nullptr, &result), SM_OK);
  ExpectSent({{Bytes().U16(2).U16(kChannel).Append(c.payload), 8}});
  EXPECT_EQ(result, 0x44332211u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TestCommandTest,
    ::testing::Values(TextCase{"Null", std::nullopt, Bytes().U16(0)}, TextCase{"Empty", "", Bytes().U16(0)},
                      TextCase{"Abc", "abc", Bytes().U16(2).Append(std::vector<std::uint8_t>{'a', 'b', 'c', 0})},
                      TextCase{"Ab", "ab", Bytes().U16(1).Append(std::vector<std::uint8_t>{'a', 'b'})}),
    CaseName<TextCase>);

TEST_F(InfoTest, TestTextMustFitTheCommandBuffer) {
  std::uint32_t result = 0xCAFE;
  const std::string longest(2126, 't');  // 6 + 2126 = 2132 bytes
  ASSERT_EQ(SM_TestSecModule(handle_, longest.c_str(), &result), SM_OK);
  ASSERT_EQ(Exchanges().size(), 1u);
  EXPECT_EQ(Exchanges()[0].input.size(), 2132u);
  EXPECT_EQ(FrameWord(Exchanges()[0], 4), 1063);

  Mark();
  result = 0xCAFE;
  // 2127 is padded to 2128, and 6 + 2128 = 2134 exceeds the 2132 bytes that fit, so it is refused
  // like 2128 itself.
  for (const std::string& text : {std::string(2127, 't'), std::string(2128, 't'), std::string(100000, 't')}) {
    EXPECT_EQ(SM_TestSecModule(handle_, text.c_str(), &result), SM_E_LENGTH) << text.size();
  }
  EXPECT_TRUE(Exchanges().empty()) << "nothing sent";
  EXPECT_EQ(result, 0xCAFEu);
}

// ---- Single-exchange queries: answers that are refused -------------------------------

struct QueryCase {
  const char* name;
  std::function<std::uint16_t(std::uint32_t handle)> call;  // writes into a guarded output
  std::uint16_t code;
  std::uint32_t requestLength;
  // The 4-byte header plus the data, which is 10 bytes for the version and 4 for the others. The
  // resource query splits its 4 bytes into two 16-bit values.
  std::uint32_t outLength;
};

// Outputs of the queries, prefilled so a write shows.
struct Outputs {
  std::uint32_t a = 0xA5A5A5A5;
  std::uint32_t b = 0xA5A5A5A5;
  SecModuleVersion version;
  // memset also reaches any padding inside the record, so Untouched can compare it byte by byte.
  Outputs() { std::memset(&version, 0xA5, sizeof version); }
  bool Untouched() const {
    const auto* v = reinterpret_cast<const std::uint8_t*>(&version);
    return a == 0xA5A5A5A5 && b == 0xA5A5A5A5 && std::all_of(v, v + sizeof version, [](auto x) { return x == 0xA5; });
  }
};

// Global because the functions in kQueries are built once, before any fixture object exists, and
// capture nothing. The tests share it, so SetUp has to refill it or a successful query would leave
// its values for the next test.
Outputs g_out;

const QueryCase kQueries[] = {
    {"Test", [](std::uint32_t h) { return SM_TestSecModule(h, "abc", &g_out.a); }, 2, 10, 8},
    {"Version", [](std::uint32_t h) { return SM_GetSecModuleVer(h, &g_out.version); }, 3, 4, 14},
    {"Status", [](std::uint32_t h) { return SM_GetSecModuleStatus(h, &g_out.a); }, 4, 4, 8},
    {"Resources", [](std::uint32_t h) { return SM_GetResourceStatus(h, &g_out.a, &g_out.b); }, 5, 4, 8},
};

class QueryTest : public InfoTest, public ::testing::WithParamInterface<QueryCase> {
 protected:
  void SetUp() override {
    InfoTest::SetUp();
    g_out = Outputs();
  }
};

TEST_P(QueryTest, SendsItsFrame) {
  const QueryCase& c = GetParam();
  ASSERT_EQ(c.call(handle_), SM_OK);
  const std::vector<Request> sent = Exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FrameCode(sent[0]), c.code);
  EXPECT_EQ(FrameWord(sent[0], 2), kChannel);
  EXPECT_EQ(sent[0].input.size(), c.requestLength);
  EXPECT_EQ(sent[0].outLength, c.outLength);
}

TEST_P(QueryTest, AWrongLengthWordGives30AndLeavesOutputsUntouched) {
  const QueryCase& c = GetParam();
  const std::uint16_t wrong = c.code == command::kVersion ? 12 : 2;  // the version wants 10, the others 4
  // The data has its full size, so the length word is the one thing wrong with this answer.
  AnswerFirst(Reply::Ok(Frame(0, wrong, Pattern(c.outLength - 4, 0x77))));
  EXPECT_EQ(c.call(handle_), SM_E_RESPONSE_LENGTH);
  EXPECT_TRUE(g_out.Untouched());
}

TEST_P(QueryTest, ATokenStatusComesBeforeTheLengthCheck) {
  const QueryCase& c = GetParam();
  // Only the test command carries a text and applies the 0xC063 rule.
  for (const std::uint16_t status : {0xC063, 0xFFFF, 0xC062}) {
    // A length word of 0 would be refused as well, so getting the status back shows that it is
    // looked at first.
    AnswerFirst(Reply::Ok(Frame(status, 0)));
    // 0xFFFF & 0xC063 is 0xC063 and is mapped; 0xC062 lacks bit 0 and is not. The other queries
    // return even 0xC063 as it came.
    const bool mapped = c.code == command::kTest && (status & 0xC063) == 0xC063;
    EXPECT_EQ(c.call(handle_), mapped ? SM_E_NULL_ARGUMENT : status) << std::hex << status;
    Mark();
  }
  EXPECT_TRUE(g_out.Untouched());
}

TEST_P(QueryTest, AFailedExchangeRunsTheRecoveryAndGives29) {
  const QueryCase& c = GetParam();
  AnswerFirst(Reply::Error(kErrorIo));
  EXPECT_EQ(c.call(handle_), SM_E_EXCHANGE);
  std::size_t resets = 0;
  // One channel reset and four pipe resets make 5. The failed exchange has another code and adds
  // nothing; the order is not checked here.
  for (const Request& r : Requests()) resets += r.code == kCodeResetChannel || r.code == kCodeResetPipe;
  EXPECT_EQ(resets, 5u);
  EXPECT_TRUE(g_out.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryTest, ::testing::ValuesIn(kQueries),
                         CaseName<QueryCase>);

// ---- What the queries report -----------------------------------------------------

TEST_F(InfoTest, VersionRecordHoldsTheTokensValuesAndTheFixedLibraryWords) {
  for (const std::uint8_t seed : {0x00, 0xF0}) {
    const std::vector<std::uint8_t> values = Pattern(10, seed);
    AnswerFirst(Reply::Ok(Frame(0, 10, values)));
    SecModuleVersion version;
    std::memset(&version, 0xA5, sizeof version);
    ASSERT_EQ(SM_GetSecModuleVer(handle_, &version), SM_OK);
    // 10 bytes come from the token and 8 from the library. Copying the record out as bytes checks
    // its layout without relying on field names; the fixed part reads as the little-endian words
    // 1, 0, 4, 1.
    std::uint8_t record[18];
    std::memcpy(record, &version, sizeof record);
    EXPECT_TRUE(std::equal(values.begin(), values.end(), record)) << "bytes 0 to 9 as the token sent them";
    const std::uint8_t library[8] = {1, 0, 0, 0, 4, 0, 1, 0};
    EXPECT_EQ(std::memcmp(record + 10, library, 8), 0);
    Mark();
  }
}

TEST_F(InfoTest, StatusAndResourcesAreZeroExtendedTokenValues) {
  std::uint32_t status = 0;
  ASSERT_EQ(SM_GetSecModuleStatus(handle_, &status), SM_OK);
  EXPECT_EQ(status, 0x12345678u);
  // The upper half is filled beforehand so that a write of just 16 bits would show: it would leave
  // 0xA5A5FFFF instead of 65535.
  std::uint32_t first = 0xA5A5A5A5;
  std::uint32_t second = 0xA5A5A5A5;
  ASSERT_EQ(SM_GetResourceStatus(handle_, &first, &second), SM_OK);  // the model sends 0xFFFF, 0x0001
  EXPECT_EQ(first, 65535u);
  EXPECT_EQ(second, 1u);
}

TEST_F(InfoTest, BindingInfoIsAlways31AndSendsNothing) {
  // Handle 0, an open module and an arbitrary number give the same result, so this call does not
  // check first whether the module is open.
  EXPECT_EQ(SM_GetBindingInfo(0, 0), SM_E_NO_BINDING);
  EXPECT_EQ(SM_GetBindingInfo(handle_, 0xFFFFFFFF), SM_E_NO_BINDING);
  EXPECT_EQ(SM_GetBindingInfo(0x12345678, 1), SM_E_NO_BINDING);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(InfoTest, EveryOperationNeedsAnOpenModule) {
  std::uint8_t bytes[64] = {};
  std::uint32_t a = 0, b = 0;
  SecModuleVersion version{};
  const std::uint32_t closed = handle_;
  ASSERT_EQ(SM_CloseSecModule(closed), SM_OK);
  Mark();
  for (const std::uint32_t h : {0u, closed}) {
    EXPECT_EQ(SM_COMMTEST(h, bytes, 3, bytes), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_TestSecModule(h, nullptr, &a), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_GetSecModuleVer(h, &version), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_GetSecModuleStatus(h, &a), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_GetResourceStatus(h, &a, &b), SM_E_NOT_OPEN);
    // The lengths from here on would pass their own checks, 16 for the update for example, which
    // leaves the handle as the reason for the refusal.
    EXPECT_EQ(SM_GenRandom(h, bytes, 1), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_HashInit(h, bytes, 0), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_HashUpdate(h, bytes, 16), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_HashFinal(h, bytes, 1, bytes + 32), SM_E_NOT_OPEN);
  }
  EXPECT_TRUE(Requests().empty());
  ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);  // for TearDown
}

// A module whose token was pulled out exists but is no longer open.
TEST_F(InfoTest, OperationsOnAModuleWhoseTokenWasRemovedGive5) {
  // Created without EFD_NONBLOCK, so the read below waits until the removal is signalled. Without
  // that wait the calls could run while the module still counts as open.
  const int event = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0);
  ASSERT_EQ(SM_SetRemoveEvent(handle_, static_cast<std::uint32_t>(event)), SM_OK);
  device_.Remove();
  std::uint64_t count = 0;
  ASSERT_EQ(read(event, &count, sizeof count), static_cast<ssize_t>(sizeof count));  // the watcher has run

  std::uint8_t bytes[64] = {};
  std::uint32_t a = 0xA5A5A5A5;
  EXPECT_EQ(SM_GenRandom(handle_, bytes, 2033), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_COMMTEST(handle_, bytes, 3, bytes), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_GetSecModuleStatus(handle_, &a), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_HashFinal(handle_, bytes, 0, bytes), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_StopCurrentTask(handle_), SM_E_NOT_OPEN);
  EXPECT_EQ(SM_SetProcessMsg(handle_, nullptr, 0), SM_OK) << "works whatever the module's state";
  EXPECT_EQ(SM_GetBindingInfo(handle_, 0), SM_E_NO_BINDING);
  EXPECT_EQ(a, 0xA5A5A5A5u);
  // The event is unregistered before its descriptor is closed, so the library is not left with a
  // number that the system may hand out again.
  SM_UnsetRemoveEvent(handle_, static_cast<std::uint32_t>(event));
  close(event);
}

}  // namespace
}  // namespace sm::test
