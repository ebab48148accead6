// Login, logout, password change and system-card text: their frames, the
// status mapping, the refused strings, and that no string stays behind in
// the library's buffer.
#include <functional>
#include <string>

#include "support/token_fixture.h"

namespace sm::test {
namespace {

using AuthTest = TokenTest;

// Calls the exports on an open module from the shared fixture and compares the recorded request
// bytes, the requested answer size and the returned code with literal values. Mark sets the
// requests of one loop pass apart from the next, OnlyExchange fetches the single exchange of a
// call, and device_.Push queues the answer for the coming exchange. Strings travel zero-padded to
// an even size and, where the frame has a count, are counted in 16-bit words.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(AuthTest, LoginHandsOver2048BytesWithThePaddedPassword) {
  struct Case {
    std::string password;
    // The count is the size rounded up to even and halved, so 5 and 6 characters both give 3. The
    // longest password, 2042 characters, fills the frame exactly behind its 6 leading bytes: 6 +
    // 2042 = 2048.
    std::uint16_t words;
  } const cases[] = {{"", 0}, {"abcde", 3}, {"abcdef", 3}, {std::string(2042, 'p'), 1021}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.size());
    Mark();
    ASSERT_EQ(SM_Login(handle_, c.password.c_str()), SM_OK);
    const Request r = OnlyExchange();
    ASSERT_EQ(r.input.size(), 2048u);
    EXPECT_EQ(r.outLength, 2048u);
    EXPECT_EQ(Word(r.input, 0), 12);
    EXPECT_EQ(Word(r.input, 2), kChannel);
    EXPECT_EQ(Word(r.input, 4), c.words);
    EXPECT_TRUE(std::equal(c.password.begin(), c.password.end(), r.input.begin() + 6));
    // The pad byte of an odd-length password is its terminator.
    if (c.password.size() % 2 != 0) {
      EXPECT_EQ(r.input.at(6 + c.password.size()), 0);
    }
  }
}

TEST_F(AuthTest, PasswordChangeCarriesBothPasswordsInTheCallersOrder) {
  // "abc" gets one pad byte and "defg" none, so both count 2 words. The two counts stand before
  // the first string, and the second string therefore starts at byte 8 + 2 * 2 = 12.
  ASSERT_EQ(SM_ChangeUserPassword(handle_, "abc", "defg"), SM_OK);
  const Request r = OnlyExchange();
  const std::vector<std::uint8_t> expected = {7, 0, kChannelLow, kChannelHigh, 2, 0, 2, 0,
                                              'a', 'b', 'c', 0, 'd', 'e', 'f', 'g'};
  EXPECT_EQ(r.input, expected);
  EXPECT_EQ(r.outLength, 4u);

  Mark();
  ASSERT_EQ(SM_ChangeUserPassword(handle_, "", "x"), SM_OK);
  EXPECT_EQ(OnlyExchange().input,
            (std::vector<std::uint8_t>{7, 0, kChannelLow, kChannelHigh, 0, 0, 1, 0, 'x', 0}));
}

TEST_F(AuthTest, SysCardTextHasNoLengthWord) {
  struct Case {
    const char* text;
    // With no count in the frame, the text's size shows only in the size of the request, pad
    // included: "abc" and "abcd" both give 8 bytes, and an empty text leaves the bare 4-byte
    // header.
    std::vector<std::uint8_t> frame;
  } const cases[] = {
      {"", {6, 0, kChannelLow, kChannelHigh}},
      {"abc", {6, 0, kChannelLow, kChannelHigh, 'a', 'b', 'c', 0}},
      {"abcd", {6, 0, kChannelLow, kChannelHigh, 'a', 'b', 'c', 'd'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Mark();
    ASSERT_EQ(SM_LoadSysCard(handle_, c.text), SM_OK);
    const Request r = OnlyExchange();
    EXPECT_EQ(r.input, c.frame);
    EXPECT_EQ(r.outLength, 4u);
  }
}

TEST_F(AuthTest, LogoutIsTheBareHeader) {
  ASSERT_EQ(SM_Logout(handle_), SM_OK);
  const Request r = OnlyExchange();
  EXPECT_EQ(r.input, (std::vector<std::uint8_t>{13, 0, kChannelLow, kChannelHigh}));
  EXPECT_EQ(r.outLength, 4u);
}

TEST_F(AuthTest, StringCommandsMapTokenStatusesAndLogoutDoesNot) {
  const std::function<std::uint16_t(std::uint32_t)> login = [](std::uint32_t h) { return SM_Login(h, "pin"); };
  const std::function<std::uint16_t(std::uint32_t)> change = [](std::uint32_t h) {
    return SM_ChangeUserPassword(h, "old", "new");
  };
  const std::function<std::uint16_t(std::uint32_t)> sysCard = [](std::uint32_t h) { return SM_LoadSysCard(h, "x"); };
  const std::function<std::uint16_t(std::uint32_t)> logout = [](std::uint32_t h) { return SM_Logout(h); };
  struct Case {
    const char* name;
    const std::function<std::uint16_t(std::uint32_t)>& call;
    std::uint16_t status;
    // A status becomes SM_E_NULL_ARGUMENT when all bits of 0xC063 are set in it, whatever the
    // others are: 0xE0E3 & 0xC063 is 0xC063, while 0xC062 lacks bit 0 and 0x4063 lacks bit 15.
    // Logout carries no string and passes even 0xC063 through.
    std::uint16_t expected;
  } const cases[] = {
      {"login C063", login, 0xC063, SM_E_NULL_ARGUMENT},
      {"login FFFF", login, 0xFFFF, SM_E_NULL_ARGUMENT},
      {"login E0E3", login, 0xE0E3, SM_E_NULL_ARGUMENT},
      {"login C062", login, 0xC062, 0xC062},
      {"login 4063", login, 0x4063, 0x4063},
      {"login 6983", login, 0x6983, 0x6983},
      {"change C063", change, 0xC063, SM_E_NULL_ARGUMENT},
      {"change C061", change, 0xC061, 0xC061},
      {"syscard C0E3", sysCard, 0xC0E3, SM_E_NULL_ARGUMENT},
      {"syscard 0063", sysCard, 0x0063, 0x0063},
      {"logout C063", logout, 0xC063, 0xC063},
      {"logout FFFF", logout, 0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.Push(Reply::Ok(Frame(c.status, 0)));
    EXPECT_EQ(c.call(handle_), c.expected);
  }
}

TEST_F(AuthTest, NullOrOverlongStringsAreRefusedWithNothingSent) {
  const std::string login2043(2043, 'p');          // padded 2044 > 2042
  const std::string sysCard2129(2129, 't');        // padded 2130 > 2128
  // The limit applies to the sum of the two padded strings, so the longer one is tried in either
  // place. With the 8 bytes before them, 2124 bytes of strings make the largest frame, 2132.
  const std::string half1062(1062, 'a'), half1063(1063, 'b');  // 1062 + 1064 > 2124
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    std::uint16_t expected;
  } const cases[] = {
      {"login null", [&] { return SM_Login(handle_, nullptr); }, SM_E_NULL_ARGUMENT},
      {"change null first", [&] { return SM_ChangeUserPassword(handle_, nullptr, "b"); }, SM_E_NULL_ARGUMENT},
      {"change null second", [&] { return SM_ChangeUserPassword(handle_, "a", nullptr); }, SM_E_NULL_ARGUMENT},
      {"syscard null", [&] { return SM_LoadSysCard(handle_, nullptr); }, SM_E_NULL_SYSCARD},
      {"login 2043", [&] { return SM_Login(handle_, login2043.c_str()); }, SM_E_LENGTH},
      {"syscard 2129", [&] { return SM_LoadSysCard(handle_, sysCard2129.c_str()); }, SM_E_LENGTH},
      {"change 1062+1063", [&] { return SM_ChangeUserPassword(handle_, half1062.c_str(), half1063.c_str()); },
       SM_E_LENGTH},
      {"change 1063+1062", [&] { return SM_ChangeUserPassword(handle_, half1063.c_str(), half1062.c_str()); },
       SM_E_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
    // Requests also lists channel and pipe resets, so an empty list shows that a refusal starts no
    // recovery either. Nothing is marked between rows, so the check covers the earlier rows too.
    EXPECT_TRUE(Requests().empty());
  }
}

TEST_F(AuthTest, StringsAtTheirLimitsAreSent) {
  const std::string sysCard2128(2128, 't');
  const std::string half1062(1062, 'a');
  ASSERT_EQ(SM_LoadSysCard(handle_, sysCard2128.c_str()), SM_OK);
  EXPECT_EQ(OnlyExchange().input.size(), 2132u);
  Mark();
  ASSERT_EQ(SM_ChangeUserPassword(handle_, half1062.c_str(), half1062.c_str()), SM_OK);
  const Request r = OnlyExchange();
  ASSERT_EQ(r.input.size(), 2132u);
  EXPECT_EQ(Word(r.input, 4), 531);
  EXPECT_EQ(Word(r.input, 6), 531);
}

TEST_F(AuthTest, AFailedExchangeRunsTheRecoveryAndGives29) {
  device_.Push(Reply::Error(kErrorIo));
  EXPECT_EQ(SM_Login(handle_, "pin"), SM_E_EXCHANGE);
  std::vector<std::uint32_t> codes;
  for (const Request& r : Requests()) codes.push_back(r.code);
  // One channel reset and then four pipe resets follow the failed exchange; comparing the whole
  // list fixes their order as well as their number.
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{kCodeExchange, kCodeResetChannel, kCodeResetPipe, kCodeResetPipe,
                                               kCodeResetPipe, kCodeResetPipe}));
}

// A later request hands the token bytes of the CommandBuffer that it does not
// overwrite (a login sends 2048 bytes whatever the password). A string of an
// earlier call must not be among them.
TEST_F(AuthTest, NoStringLingersInTheBufferForTheNextRequest) {
  // The marker sits 150 characters into the string, well behind the few bytes that the next login
  // writes itself. In a login it lies at bytes 156 to 179.
  const std::string secret = std::string(150, 'q') + "secret-marker-0123456789" + std::string(800, 'r');
  const std::vector<std::uint8_t> marker = Bytes("secret-marker-0123456789");
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
  } const cases[] = {
      {"login", [&] { return SM_Login(handle_, secret.c_str()); }},
      {"change first", [&] { return SM_ChangeUserPassword(handle_, secret.c_str(), "new"); }},
      {"change second", [&] { return SM_ChangeUserPassword(handle_, "old", secret.c_str()); }},
      {"syscard", [&] { return SM_LoadSysCard(handle_, secret.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    ASSERT_EQ(c.call(), SM_OK);
    ASSERT_TRUE(Contains(OnlyExchange().input, marker));  // it did travel
    Mark();
    // The empty password leaves everything from byte 6 on for leftovers to show. The four calls
    // place the marker at byte 162 at the furthest, well inside the 2048 bytes sent here.
    ASSERT_EQ(SM_Login(handle_, ""), SM_OK);
    EXPECT_FALSE(Contains(OnlyExchange().input, marker));
  }
}

TEST_F(AuthTest, AModuleThatIsNotOpenGives5BeforeAnyStringCheck) {
  std::uint32_t notOpen = 0;
  ASSERT_EQ(SM_ImportDeviceHandle(0, &notOpen), SM_OK);
  Mark();
  for (std::uint32_t h : {notOpen, 0u}) {
    // Null strings are passed on purpose: were they checked first, the login would return
    // SM_E_NULL_ARGUMENT and the system card SM_E_NULL_SYSCARD.
    EXPECT_EQ(SM_Login(h, nullptr), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_Logout(h), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_ChangeUserPassword(h, nullptr, nullptr), SM_E_NOT_OPEN);
    EXPECT_EQ(SM_LoadSysCard(h, nullptr), SM_E_NOT_OPEN);
  }
  EXPECT_TRUE(Exchanges().empty());
  SM_CloseSecModule(notOpen);
}

}  // namespace
}  // namespace sm::test
