// The token in-process: frames in, frames out.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/command_table.h"
#include "support.h"
#include "support/sanitizers.h"
#include "token/blobs.h"
#include "token/store.h"
#include "token/status_words.h"

namespace sm::softtoken::testing {
namespace {

// Drives a token inside the test process: each fixture test builds request frames, passes them to
// the token through Run and checks the parsed status word, length and data. SetUp leaves an open
// channel in ch_ that is not logged in, so a test calls Login before commands that need it. Key
// handles returned by one command are fed into later ones, and results are compared with published
// vectors, with OpenSSL or with earlier answers. Persistence is tested by Reload, which builds a
// new token on the same store; PowerOff keeps the token but ends its channels. After either, a
// test must open a channel again, and log in again where needed.
constexpr std::uint16_t kOk = 0;
// The first code past the command table: no command of the token.
constexpr std::uint16_t kUnknownCommand = command::kCommandCount;
// Word gives a status in the form Answer::sw carries, so the two compare directly.
const std::uint16_t kSecurity = Word(Status::kSecurityNotSatisfied);
const std::uint16_t kRange = Word(Status::kOutOfRange);

// Reads a word low byte first: the bytes 00 04 give 0x0400, which is 1024. The at() calls throw on
// an answer that is too short, so a missing handle ends the test instead of yielding a stray
// value.
std::uint16_t U16(const Bytes& d, std::size_t off = 0) {
  return static_cast<std::uint16_t>(d.at(off) | d.at(off + 1) << 8);
}

// Adds the multi-frame steps that many tests share. The helpers use ch_, so they follow a test
// that replaces the channel, and they record a bad status with EXPECT, which lets the caller go
// on.
class TokenTest : public TokenFixture {
 protected:
  // The header holds no transfer key (0), the clear form, the family and the key length in bytes;
  // the length describes the key, not the blob. Returns the new handle, or 0 when the answer is
  // not exactly one word. The channel must be logged in.
  std::uint16_t ImportClearKey(std::uint16_t family, const Bytes& key) {
    const Bytes blob = ClearBlob(key);
    const Answer a =
        Run(Frame(command::kImportKey, ch_, {0, kFormClear, family, static_cast<std::uint16_t>(key.size())}, blob));
    EXPECT_EQ(a.sw, kOk);
    return a.data.size() == 2 ? U16(a.data) : 0;
  }
  // Runs a whole cipher stream: init, one final with `in`, padding off.
  Answer Cipher(bool encrypt, std::uint16_t key, std::uint16_t option, const Bytes& in) {
    // Init fixes the key and the option for the stream; the final frame that follows names
    // neither. The piece length is sent in words, so `in` must have an even number of bytes: 32
    // bytes go out as 16.
    EXPECT_EQ(Run(Frame(encrypt ? command::kEncryptInit : command::kDecryptInit, ch_, {key, option})).sw, kOk);
    return Run(Frame(encrypt ? command::kEncryptFinal : command::kDecryptFinal, ch_,
                     {0, static_cast<std::uint16_t>(in.size() / 2)}, in));
  }
  // Returns the 260-byte public blob. The handle may name a public key or a private key, since the
  // token answers with the public half for both.
  Bytes ExportPublic(std::uint16_t handle) {
    const Answer a = Run(Frame(command::kExportPublicKey, ch_, {handle}));
    EXPECT_EQ(a.sw, kOk);
    return a.data;
  }
  // Basic keys are asked for by number, 0 to 2 in these tests, because their handles are the
  // token's choice. This works without a login.
  std::uint16_t BasicKey(std::uint16_t n) {
    const Answer a = Run(Frame(command::kBasicKeyHandle, ch_, {n}));
    EXPECT_EQ(a.sw, kOk);
    return U16(a.data);
  }
};

// --- Channels -------------------------------------------------------------

TEST_F(TokenTest, ChannelsAreFreshNonZeroAndRefusedOnceClosed) {
  const std::uint16_t second = OpenChannel();
  EXPECT_NE(ch_, 0);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, ch_);
  // The same frame is sent before and after the close, so the refusal can come only from the
  // channel's state.
  EXPECT_EQ(Run(Frame(command::kModuleStatus, second)).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kClose, second)).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kModuleStatus, second)).sw, Sw(0x68, 0x81));
  // 0 and any number not open are refused.
  const std::uint16_t notOpen = static_cast<std::uint16_t>(ch_ ^ 0x8000);
  // Flipping the top bit gives a number that differs from ch_, the one channel still open here.
  // kVersion needs no login, so the refusal is about the channel alone.
  for (std::uint16_t never : {std::uint16_t{0}, notOpen}) {
    EXPECT_EQ(Run(Frame(command::kVersion, never)).sw, Sw(0x68, 0x81)) << never;
  }
  // Sent on an open channel, so that the answer is about the command code and not 68 81 for the
  // channel.
  EXPECT_EQ(Run(Frame(kUnknownCommand, ch_)).sw, Sw(0x6D, 0x00));
}

TEST_F(TokenTest, ReleasingAChannelEndsItsLoginAndLeavesTheOthers) {
  // Two channels are logged in so that the test can tell a login kept per channel from one shared
  // by the token.
  const std::uint16_t other = OpenChannel();
  Login(ch_);
  Login(other);
  // ReleaseChannel is called on the token directly, not sent as a kClose frame; the channel must
  // be gone for later frames just the same.
  token_->ReleaseChannel(ch_);
  EXPECT_FALSE(token_->HasChannel(ch_));
  EXPECT_EQ(Run(Frame(command::kModuleStatus, ch_)).sw, Sw(0x68, 0x81));
  const Answer status = Run(Frame(command::kModuleStatus, other));
  ASSERT_EQ(status.sw, kOk);
  // Bit 0 of the first status byte is the login flag of the channel that asked.
  EXPECT_EQ(status.data.at(0) & 1, 1);  // still logged in
  token_->ReleaseChannel(ch_);          // a second release does nothing
  EXPECT_TRUE(token_->HasChannel(other));
  token_->ReleaseChannel(other);
  EXPECT_EQ(token_->openChannels(), 0u);
}

TEST_F(TokenTest, PowerOffEndsChannelsButNotTheStore) {
  Login(ch_);
  // The handle is noted before the power-off and compared afterwards on a channel without a login,
  // which shows that basic keys keep their handles.
  const std::uint16_t pair = BasicKey(0);
  token_->PowerOff();
  EXPECT_EQ(Run(Frame(command::kModuleStatus, ch_)).sw, Sw(0x68, 0x81));
  ch_ = OpenChannel();
  EXPECT_EQ(Run(Frame(command::kGenerateKey, ch_, {0x100})).sw, kSecurity);  // the login ended
  EXPECT_EQ(BasicKey(0), pair);
}

// --- Frame lengths --------------------------------------------------------

TEST_F(TokenTest, FramesTooShortForTheirCommandAreMalformed) {
  // Logged in first, so that the length is the one thing wrong with these frames. Lengths in the
  // header count words: a login of 10 words needs 20 bytes and gets 4, a write of 4 words needs 8
  // and gets 6, and a final of 8 words needs 16 and gets 15. The secure-memory write spends its 4
  // bytes on the 2-word password and has none left for its data word.
  Login(ch_);
  const struct {
    const char* what;
    Bytes frame;
  } kCases[] = {
      {"no channel word", {3, 0, 1}},
      {"open without openWord2", Frame(command::kOpen, 0)},
      {"login longer than its frame", Frame(command::kLogin, ch_, {10}, Bytes(4))},
      {"non-volatile write shorter than its word count", Frame(command::kWriteNonVolatile, ch_, {4, 0x50A8}, Bytes(6))},
      {"secure-memory write without its data", Frame(command::kWriteSecureMemory, ch_, {2, 1, 0}, Bytes(4))},
      {"key calculation without its block", Frame(command::kPublicKeyCalc, ch_, {0x100}, Bytes(127))},
      {"public key import short of 260 bytes", Frame(command::kImportPublicKey, ch_, {}, Bytes(259))},
      {"echo longer than its frame", Frame(command::kEcho, ch_, {2}, Bytes(3))},
      {"encrypt final without its piece", Frame(command::kEncryptFinal, ch_, {0, 8}, Bytes(15))},
  };
  // A malformed frame is reported through Answer::malformed, not through a status word.
  for (const auto& c : kCases) EXPECT_TRUE(Run(c.frame).malformed) << c.what;
}

TEST_F(TokenTest, EveryCommandRefusesAFrameShortOfItsFixedPartWithOrWithoutLogin) {
  // The pass without a login must come first, as the login then lasts for the rest of the test. A
  // frame refused as malformed has no effect, so the short close and logout frames leave ch_
  // usable for the next command.
  for (bool loggedIn : {false, true}) {
    if (loggedIn) Login(ch_);
    for (const command::CommandInfo& c : command::kCommands) {
      // The frame is first built too long, with a payload as large as the whole fixed part, and
      // then cut to one byte less than the command needs. This way the loop need not know how many
      // header words each command has.
      Bytes frame = Frame(c.code, ch_, {}, Bytes(c.fixedRequestLength));
      frame.resize(c.fixedRequestLength - 1u);
      EXPECT_TRUE(Run(frame).malformed) << c.name << (loggedIn ? ", logged in" : "");
    }
  }
}

TEST_F(TokenTest, CommandsThatNeedALoginAreRefusedWithout) {
  // These frames carry enough bytes for their commands, so they get as far as the login check. The
  // keys they name need not exist: no working key has been made here, yet the answer must be the
  // security status and not that a key is missing.
  const std::map<std::uint16_t, Bytes> kFrames = {
      {command::kSysCard, Frame(command::kSysCard, ch_, {}, Text("card"))},
      {command::kWriteNonVolatile, Frame(command::kWriteNonVolatile, ch_, {1, 0x50A8}, Bytes(2))},
      {command::kGenerateKey, Frame(command::kGenerateKey, ch_, {0x100})},
      {command::kGenerateKeyPair, Frame(command::kGenerateKeyPair, ch_)},
      {command::kImportPrivateKey, Frame(command::kImportPrivateKey, ch_, {0, 2}, Bytes(708))},
      {command::kExportPrivateKey, Frame(command::kExportPrivateKey, ch_, {0x100, 0, 1})},
      {command::kImportKek, Frame(command::kImportKek, ch_, {0, 0}, Bytes(32))},
      {command::kEncryptInit, Frame(command::kEncryptInit, ch_, {0x8000, 0})},
      {command::kMacInit, Frame(command::kMacInit, ch_, {0x8000})},
      {command::kPrivateKeyCalc, Frame(command::kPrivateKeyCalc, ch_, {0x100}, Bytes(128))},
  };
  for (const auto& [code, frame] : kFrames) EXPECT_EQ(Run(frame).sw, kSecurity) << "command " << code;
  // Reading the private-key slots needs a login; the application area not.
  EXPECT_EQ(Run(Frame(command::kReadNonVolatile, ch_, {4, 0x4B08})).sw, kSecurity);
  // Both reads ask for 4 words and differ only in the address, so for this command the need for a
  // login depends on the range and not on the command code.
  EXPECT_EQ(Run(Frame(command::kReadNonVolatile, ch_, {4, 0x50A8})).sw, kOk);
}

// The dispatch table's login column is the list of docs/soft-token.md
// (Login): Execute enforces that column, and the frames fuzzer's access
// oracle reads it through Token::NeedsLogin.
TEST(TokenDispatch, TheCommandsThatNeedALoginAreTheDocumentedOnes) {
  using namespace command;
  // kReadNonVolatile is left out on purpose: its need for a login depends on the address, which a
  // per-command column cannot express.
  const std::set<std::uint16_t> kDocumented = {
      kSysCard,         kWriteNonVolatile, kGenerateKey,      kImportKey,        kExportKey,        kDestroyKey,
      kGenerateKeyPair, kImportPublicKey,  kImportPrivateKey, kExportPrivateKey, kDestroyPublicKey, kDestroyPrivateKey,
      kImportKek,       kDestroyKek,       kEncryptInit,      kEncryptUpdate,    kEncryptFinal,     kDecryptInit,
      kDecryptUpdate,   kDecryptFinal,     kMacInit,          kMacUpdate,        kMacFinal,         kPrivateKeyCalc,
  };
  // A set drops duplicates, so a name entered twice in place of another would shrink it below 24
  // and stop the test here.
  ASSERT_EQ(kDocumented.size(), 24u);
  for (const CommandInfo& c : kCommands) {
    // Compares in both directions: a listed command must need a login, and a command that is not
    // listed must not. A command added to the table with a login therefore fails here until it is
    // also listed.
    EXPECT_EQ(Token::NeedsLogin(c.code), kDocumented.count(c.code) == 1) << c.name;
  }
  EXPECT_FALSE(Token::NeedsLogin(kUnknownCommand));
}

// --- Information ----------------------------------------------------------

TEST_F(TokenTest, InformationCommandsAnswerWithTheirLengthWords) {
  const struct {
    Bytes frame;
    // The expected size in bytes, checked against both the length word and the data received. 0
    // skips both checks and leaves only the status, for the certificate, whose size is not fixed
    // here.
    std::uint16_t length;
  } kCases[] = {
      {Frame(command::kVersion, ch_), 10},
      {Frame(command::kModuleStatus, ch_), 4},
      {Frame(command::kResourceStatus, ch_), 4},
      {Frame(command::kTest, ch_, {0}), 4},
      {Frame(command::kRandom, ch_, {1}), 2},
      {Frame(command::kRandom, ch_, {1016}), 2032},
      {Frame(command::kEcho, ch_, {2}, Bytes{'a', 'b', 'c', 0}), 4},  // three bytes and the pad
      {Frame(command::kCertificate, ch_, {0}), 0 /* checked below */},
  };
  for (const auto& c : kCases) {
    const Answer a = Run(c.frame);
    EXPECT_EQ(a.sw, kOk);
    if (c.length != 0) {
      EXPECT_EQ(a.length, c.length);
      EXPECT_EQ(a.data.size(), c.length);
    }
  }
  EXPECT_EQ(Run(Frame(command::kEcho, ch_, {2}, Bytes{'a', 'b', 'c', 0})).data, (Bytes{'a', 'b', 'c', 0}));
  // The limit is counted in words: 1016 words, or 2032 bytes, are served in the table above, and
  // one word more is refused whole instead of being cut short.
  EXPECT_EQ(Run(Frame(command::kRandom, ch_, {1017})).sw, Sw(0x67, 0x00));
}

TEST_F(TokenTest, TestCommandComparesItsTextWithTheSystemCardText) {
  Login(ch_);
  ASSERT_EQ(Run(Frame(command::kSysCard, ch_, {}, PaddedString("card-7"))).sw, kOk);
  // Both texts take 8 bytes, so only their contents differ: "card-7" is 6 characters, a zero and a
  // pad byte, while "card-8x" is 7 characters and a zero. A mismatch is reported in the data,
  // where the second byte becomes 1.
  const Bytes same = PaddedString("card-7"), other = PaddedString("card-8x");
  EXPECT_EQ(Run(Frame(command::kTest, ch_, {static_cast<std::uint16_t>(same.size() / 2)}, same)).data,
            Bytes({0, 0, 0, 0}));
  EXPECT_EQ(Run(Frame(command::kTest, ch_, {static_cast<std::uint16_t>(other.size() / 2)}, other)).data,
            Bytes({0, 1, 0, 0}));
}

// --- PIN ------------------------------------------------------------------

TEST_F(TokenTest, WrongPinsCountDownPersistAndBlock) {
  const Bytes wrong = PaddedString("wrong"), right = PaddedString(kPin);
  // The header gives the PIN's length in words, terminator and pad included: kPin has 8
  // characters, a zero and a pad, so 10 bytes or 5 words.
  auto login = [&](const Bytes& pin) {
    return Run(Frame(command::kLogin, ch_, {static_cast<std::uint16_t>(pin.size() / 2)}, pin)).sw;
  };
  // WrongSecret(n) is the answer that leaves n tries. Starting from 3, one wrong PIN leaves 2, the
  // right one restores 3, and two more wrong ones leave 1. The third wrong PIN in a row comes
  // after the reload and leaves 0, from where even the right PIN is refused.
  EXPECT_EQ(login(wrong), WrongSecret(2));
  EXPECT_EQ(login(right), kOk);  // resets the counter
  EXPECT_EQ(login(wrong), WrongSecret(2));
  EXPECT_EQ(login(wrong), WrongSecret(1));
  Reload();  // the counter is in the store
  ch_ = OpenChannel();
  EXPECT_EQ(login(wrong), WrongSecret(0));
  EXPECT_EQ(login(right), Word(Status::kBlocked));
  // The library turns 63 Cx into 9 with its 0xC063 rule; 69 83 stays.
  EXPECT_EQ(WrongSecret(0) & 0xC063, 0xC063);
  // The first status byte is the low byte of the word. 63 C0 is therefore 0xC063 and keeps all the
  // mask's bits, while 69 83 is 0x8369, and 0x8369 & 0xC063 gives 0x8061.
  EXPECT_NE(Word(Status::kBlocked) & 0xC063, 0xC063);
  // blocked, 0 PIN tries, 3 password tries
  EXPECT_EQ(Run(Frame(command::kModuleStatus, ch_)).data, Bytes({0x02, 0x30, 0x00, 0x00}));
}

TEST_F(TokenTest, PasswordChangeTakesCurrentThenNew) {
  const Bytes oldPin = PaddedString(kPin), newPin = PaddedString("new-pin-1"), tiny = PaddedString("abc");
  // The two secrets travel back to back in one payload; the two word counts in the header are what
  // tells the token where the first ends.
  auto change = [&](const Bytes& a, const Bytes& b) {
    Bytes payload = a;
    payload.insert(payload.end(), b.begin(), b.end());
    return Run(Frame(command::kChangePassword, ch_,
                     {static_cast<std::uint16_t>(a.size() / 2), static_cast<std::uint16_t>(b.size() / 2)}, payload))
        .sw;
  };
  // The new PIN is offered as the current one, which costs a try as a failed login does. The next
  // call has the right current PIN but a new one of 3 characters, and that is refused as bad data.
  EXPECT_EQ(change(newPin, oldPin), WrongSecret(2));
  EXPECT_EQ(change(oldPin, tiny), Word(Status::kWrongData));
  EXPECT_EQ(change(oldPin, newPin), kOk);
  Reload();
  ch_ = OpenChannel();
  // 2 tries left means that the counter stood at 3 before this login, although the first change
  // above had spent a try: the count was restored along the way and stored.
  EXPECT_EQ(Run(Frame(command::kLogin, ch_, {static_cast<std::uint16_t>(oldPin.size() / 2)}, oldPin)).sw,
            WrongSecret(2));
  EXPECT_EQ(Run(Frame(command::kLogin, ch_, {static_cast<std::uint16_t>(newPin.size() / 2)}, newPin)).sw, kOk);
  // The master key was re-wrapped: private keys still work.
  Bytes block(128, 0);
  // The block is one big-endian number, here 2, which is below any modulus and so is accepted.
  block[127] = 2;
  EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {BasicKey(1)}, block)).sw, kOk);
}

// --- Ciphers and MACs against published vectors ----------------------------

TEST_F(TokenTest, CiphersMatchPublishedVectors) {
  Login(ch_);
  const struct {
    const char* source;
    // The family fixes the key size: 16 bytes for 0x01 and 0x100, 24 for 0x02. Option 0 is ECB and
    // option 1 is CBC starting from a zero block. That is why the two -des-ede vectors share their
    // first 8 bytes, ea86db9decb7cf19, and differ only after them.
    std::uint16_t family, option;
    const char *key, *plain, *cipher;
  } kVectors[] = {
      {"FIPS 197 C.1", 0x100, 0, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"SP 800-38A F.1.1 ECB-AES128", 0x100, 0, "2b7e151628aed2a6abf7158809cf4f3c",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
      // F.2.1 uses IV 000102..0f; the token's CBC starts from zero, so the
      // first block is given already XORed with that IV.
      {"SP 800-38A F.2.1 CBC-AES128", 0x100, 1, "2b7e151628aed2a6abf7158809cf4f3c",
       "6bc0bce12a459991e134741a7f9e1925ae2d8a571e03ac9c9eb76fac45af8e51",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {"SP 800-67 B.1 TDEA three keys", 0x02, 0, "0123456789abcdef23456789abcdef01456789abcdef0123",
       "5468652071756663" "6b2062726f776e20" "666f78206a756d70",
       "a826fd8ce53b855f" "cce21c8112256fe6" "68d5c05dd9b6b900"},
      {"openssl enc -des-ede (two keys, ECB)", 0x01, 0, "0123456789abcdef23456789abcdef01",
       "30313233343536373839616263646566", "ea86db9decb7cf19dcf41b900a929b86"},
      {"openssl enc -des-ede-cbc, zero IV", 0x01, 1, "0123456789abcdef23456789abcdef01",
       "30313233343536373839616263646566", "ea86db9decb7cf19e27a8be9e63f2ef5"},
  };
  for (const auto& v : kVectors) {
    const std::uint16_t key = ImportClearKey(v.family, Hex(v.key));
    const Answer enc = Cipher(true, key, v.option, Hex(v.plain));
    EXPECT_EQ(enc.sw, kOk) << v.source;
    EXPECT_EQ(enc.data, Hex(v.cipher)) << v.source;
    // Decrypts the published ciphertext, not the token's own output, so an error that cancels out
    // between the two directions still shows.
    EXPECT_EQ(Cipher(false, key, v.option, Hex(v.cipher)).data, Hex(v.plain)) << v.source;
  }
}

TEST_F(TokenTest, CipherStreamsChainAcrossUpdatesAndEndWithFinal) {
  Login(ch_);
  const std::uint16_t key = ImportClearKey(0x100, Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  // The first block already has the vector's IV mixed in: 6bc1bee2 XOR 00010203 is 6bc0bce1. The
  // second block is the plain one, because the token itself must chain it to the first ciphertext
  // block.
  const Bytes plain = Hex("6bc0bce12a459991e134741a7f9e1925ae2d8a571e03ac9c9eb76fac45af8e51");
  ASSERT_EQ(Run(Frame(command::kEncryptInit, ch_, {key, 1})).sw, kOk);
  // An update carries its word count in the first header word, a final in the second. Here the
  // final's first word is 0xFFFF instead of the 0 that Cipher sends, and still no padding block is
  // added: 16 bytes go in and 16 come out.
  const Answer first = Run(Frame(command::kEncryptUpdate, ch_, {8, 0}, ByteView(plain).first(16)));
  const Answer last = Run(Frame(command::kEncryptFinal, ch_, {0xFFFF, 8}, ByteView(plain).subspan(16)));
  EXPECT_EQ(first.data, Hex("7649abac8119b246cee98e9b12e9197d"));
  EXPECT_EQ(last.data, Hex("5086cb9b507219ee95db113a917678b2"));
  // The final closed the stream, so another update needs a new init first.
  EXPECT_EQ(Run(Frame(command::kEncryptUpdate, ch_, {8, 0}, Bytes(16))).sw, Word(Status::kConditionsNotSatisfied));
  ASSERT_EQ(Run(Frame(command::kEncryptInit, ch_, {key, 0})).sw, kOk);
  // not a whole block
  EXPECT_EQ(Run(Frame(command::kEncryptFinal, ch_, {0, 4}, Bytes(8))).sw, Word(Status::kWrongLength));
  // An option other than those used above is refused at init, before any data is taken.
  EXPECT_EQ(Run(Frame(command::kEncryptInit, ch_, {key, 7})).sw, Word(Status::kWrongParameter));
}

TEST_F(TokenTest, MacIsCmacTruncatedToEightBytes) {
  Login(ch_);
  const std::uint16_t key = ImportClearKey(0x100, Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  const Bytes m = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  // RFC 4493 examples 2 and 4, fed as updates plus the final block area.
  const struct {
    // Byte counts, halved into words for the header. The last two cases split the same 64 bytes as
    // 32+32 and 48+16 and must give the same tag, so the border between updates and final has no
    // effect on the result.
    std::size_t updates, final;
    const char* tag;
  } kCases[] = {{0, 16, "070a16b46b4d4144"}, {32, 32, "51f0bebf7e3b9d92"}, {48, 16, "51f0bebf7e3b9d92"}};
  for (const auto& c : kCases) {
    ASSERT_EQ(Run(Frame(command::kMacInit, ch_, {key})).sw, kOk);
    // The first case sends no update at all, which checks that a final straight after init is a
    // complete message.
    if (c.updates > 0) {
      const Answer update = Run(Frame(command::kMacUpdate, ch_, {static_cast<std::uint16_t>(c.updates / 2), 0},
                                      ByteView(m).first(c.updates)));
      ASSERT_EQ(update.sw, kOk);
    }
    const Answer a = Run(Frame(command::kMacFinal, ch_, {static_cast<std::uint16_t>(c.final / 2), 0},
                               ByteView(m).subspan(c.updates, c.final)));
    // The full CMAC is 16 bytes; the token returns the first 8, so the expected tags are the
    // published ones cut in half.
    EXPECT_EQ(a.length, 8);
    EXPECT_EQ(a.data, Hex(c.tag)) << c.updates;
  }
  ASSERT_EQ(Run(Frame(command::kMacInit, ch_, {key})).sw, kOk);
  // 4 words are 8 bytes, half an AES block, and the MAC's final refuses a partial block instead of
  // padding it.
  EXPECT_EQ(Run(Frame(command::kMacFinal, ch_, {4, 0}, Bytes(8))).sw, Word(Status::kWrongLength));
}

// --- Device hashing -------------------------------------------------------

TEST_F(TokenTest, HashModesAndStreaming) {
  Bytes data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // Modes 1 and 2 make the token choose the initial value and report it in 32 bytes. Mode 0 takes
  // it from the frame, which lets a caller repeat an earlier digest.
  const Answer init = Run(Frame(command::kHashInit, ch_, {1}));
  ASSERT_EQ(init.length, 32);
  const Bytes iv = init.data;
  const Answer whole = Run(Frame(command::kHashFinal, ch_, {32}, data));
  ASSERT_EQ(whole.length, 32);
  // Mode 0 with the reported value, fed in two pieces, gives the same digest.
  EXPECT_EQ(Run(Frame(command::kHashInit, ch_, {0}, iv)).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kHashUpdate, ch_, {16}, ByteView(data).first(32))).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kHashFinal, ch_, {16}, ByteView(data).subspan(32))).data, whole.data);
  // A different initial value gives a different digest.
  const Answer salted = Run(Frame(command::kHashInit, ch_, {2}));
  // Mode 2 must report an initial value unlike that of mode 1, and the digest of the same 64 bytes
  // must change with it.
  EXPECT_NE(salted.data, iv);
  EXPECT_NE(Run(Frame(command::kHashFinal, ch_, {32}, data)).data, whole.data);
  // The final above ended the stream, so this update finds none to continue.
  EXPECT_EQ(Run(Frame(command::kHashUpdate, ch_, {8}, Bytes(16))).sw, Word(Status::kConditionsNotSatisfied));
  EXPECT_EQ(Run(Frame(command::kHashInit, ch_, {3})).sw, Word(Status::kWrongParameter));
  ASSERT_EQ(Run(Frame(command::kHashInit, ch_, {1})).sw, kOk);
  // 4 words are 8 bytes; the final piece is refused because of its length, as with the MAC.
  EXPECT_EQ(Run(Frame(command::kHashFinal, ch_, {4}, Bytes(8))).sw, Word(Status::kWrongLength));
}

// --- RSA ------------------------------------------------------------------

TEST_F(TokenTest, RawRsaOperationsAgreeWithOpenSsl) {
  Login(ch_);
  const std::uint16_t key = BasicKey(2);
  const Bytes pub = ExportPublic(key);
  // The blob is 4 bytes of header, with the bit count in the first word, then modulus and exponent
  // as big-endian numbers of 128 bytes each: 4 + 128 + 128 = 260. The exponent is padded in front
  // to the full width.
  ASSERT_EQ(pub.size(), 260u);
  EXPECT_EQ(U16(pub), 1024);
  BIGNUM* n = BN_bin2bn(pub.data() + 4, 128, nullptr);
  BIGNUM* e = BN_bin2bn(pub.data() + 132, 128, nullptr);
  BN_CTX* bn = BN_CTX_new();
  Bytes x(128);
  // The first byte is 0x3C, so the number is below a 1024-bit modulus, whose top bit is set. The
  // last byte is 0x3C + 127 = 0xBB, so the values do not wrap.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::uint8_t>(0x3C + i);
  // Public operation: x^e mod n.
  const Answer enc = Run(Frame(command::kPublicKeyCalc, ch_, {key}, x));
  ASSERT_EQ(enc.length, 128);
  BIGNUM* bx = BN_bin2bn(x.data(), 128, nullptr);
  BIGNUM* expect = BN_new();
  BN_mod_exp(expect, bx, e, n, bn);
  Bytes expectBytes(128);
  // Padded to 128 bytes because the token's answer has a fixed width; without this, a result with
  // leading zero bytes would compare as different.
  BN_bn2binpad(expect, expectBytes.data(), 128);
  EXPECT_EQ(enc.data, expectBytes);
  // Private operation: its result raised to e gives x back.
  const Answer sig = Run(Frame(command::kPrivateKeyCalc, ch_, {key}, x));
  ASSERT_EQ(sig.length, 128);
  BIGNUM* s = BN_bin2bn(sig.data.data(), 128, nullptr);
  // Recovering x with the public exponent checks the private operation without needing the private
  // key on this side. The same handle serves both operations.
  BN_mod_exp(expect, s, e, n, bn);
  EXPECT_EQ(BN_cmp(expect, bx), 0);
  // Blocks not below the modulus are refused.
  Bytes modulus(pub.begin() + 4, pub.begin() + 132), ones(128, 0xFF);
  // The modulus itself is the smallest value that must be refused, and 128 bytes of FF the largest
  // that fits the block.
  for (const Bytes& bad : {modulus, ones}) {
    EXPECT_EQ(Run(Frame(command::kPublicKeyCalc, ch_, {key}, bad)).sw, Word(Status::kWrongData));
    EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {key}, bad)).sw, Word(Status::kWrongData));
  }
  BN_free(n); BN_free(e); BN_free(bx); BN_free(s); BN_free(expect); BN_CTX_free(bn);
}

TEST_F(TokenTest, PrivateKeysAreHeldWhileLoggedInAndDroppedOnLogoutClosePinChangeAndPowerOff) {
  const Bytes pin = PaddedString(kPin);
  // Changing the PIN to itself still goes through the whole change, while kPin stays valid for the
  // Login of the next case.
  Bytes samePinTwice = pin;
  samePinTwice.insert(samePinTwice.end(), pin.begin(), pin.end());
  const std::uint16_t words = static_cast<std::uint16_t>(pin.size() / 2);
  const struct {
    const char* name;
    // Each step leaves ch_ open, replacing it where the step ended the channel. The lambdas hold
    // references, so they see the current ch_ when they are called.
    std::function<void()> drop;
  } kCases[] = {
      {"logout", [&] { EXPECT_EQ(Run(Frame(command::kLogout, ch_)).sw, kOk); }},
      {"close", [&] {
         EXPECT_EQ(Run(Frame(command::kClose, ch_)).sw, kOk);
         ch_ = OpenChannel();
       }},
      {"pin change", [&] {
         EXPECT_EQ(Run(Frame(command::kChangePassword, ch_, {words, words}, samePinTwice)).sw, kOk);
       }},
      {"power off", [&] {
         token_->PowerOff();
         ch_ = OpenChannel();
       }},
  };
  Bytes x(128);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::uint8_t>(i * 7 + 1);
  x[0] = 0x01;  // below any 1024-bit modulus
  // Holds the result of the case before, empty in the first one. Comparing across cases shows that
  // a key dropped and built again from the store computes the same value.
  std::optional<Bytes> first;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(token_->heldPrivateKeys(), 0u);
    Login(ch_);
    const std::uint16_t key = BasicKey(1);
    EXPECT_EQ(token_->heldPrivateKeys(), 0u);  // built on first use, not at login
    const Answer one = Run(Frame(command::kPrivateKeyCalc, ch_, {key}, x));
    ASSERT_EQ(one.sw, kOk);
    EXPECT_EQ(token_->heldPrivateKeys(), 1u);
    const Answer two = Run(Frame(command::kPrivateKeyCalc, ch_, {key}, x));
    EXPECT_EQ(two.data, one.data);  // the held key gives the same result
    EXPECT_EQ(token_->heldPrivateKeys(), 1u);
    if (first) {
      EXPECT_EQ(one.data, *first);  // and so does one built again
    }
    first = one.data;
    k.drop();
    EXPECT_EQ(token_->heldPrivateKeys(), 0u);
  }
  // Without a login the key is neither used nor built.
  EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {BasicKey(1)}, x)).sw, kSecurity);
  // The refused call must not have built the key as a side effect.
  EXPECT_EQ(token_->heldPrivateKeys(), 0u);
}

// A held key's primes are only ever in memory kept out of core dumps and
// locked (the secret pages, OpenSSL's secure heap), never on the ordinary
// heap, and every copy is gone once the key is dropped: on logout, channel
// close, removal, or when the key is destroyed (then the handle is gone too).
TEST_F(TokenTest, HeldPrivateKeysLiveOnlyInSecretMemoryAndAreWipedWhenDropped) {
  if (!SecretsInOwnPages()) GTEST_SKIP() << "this build keeps secrets on the checked heap";
  // The search reads every readable mapping; under ThreadSanitizer those
  // include its shadow memory, far too large to read.
  if (test::kThreadSanitizer) GTEST_SKIP() << "the process's memory is ThreadSanitizer's shadow: run in the default build";
  // Without the routing, OpenSSL's copies of the key would lie on the ordinary heap and the counts
  // below would mean nothing, so this is a failure and not a skip.
  ASSERT_TRUE(kKeyAllocationsRouted);
  const struct {
    const char* name;
    // Takes the handle because one of the cases destroys the key; the others ignore it.
    std::function<void(std::uint16_t key)> drop;
  } kCases[] = {
      {"logout", [&](std::uint16_t) { EXPECT_EQ(Run(Frame(command::kLogout, ch_)).sw, kOk); }},
      {"close", [&](std::uint16_t) {
         EXPECT_EQ(Run(Frame(command::kClose, ch_)).sw, kOk);
         ch_ = OpenChannel();
       }},
      {"power off", [&](std::uint16_t) {
         token_->PowerOff();
         ch_ = OpenChannel();
       }},
      {"destroy", [&](std::uint16_t key) { EXPECT_EQ(Run(Frame(command::kDestroyPrivateKey, ch_, {key})).sw, kOk); }},
  };
  Bytes x(128, 0x5A);
  x[0] = 0x01;  // below any 1024-bit modulus
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // The prime as OpenSSL keeps it (little-endian words) and as the blobs
    // and the sealed payload carry it (big-endian), the first half of each.
    LockedBytes wordsOfP(32), bytesOfP(32);
    std::uint16_t key = 0;
    {
      // This block ends before the searches on purpose. The outside key and its components hold
      // the same prime, and while they lived they would be counted as copies of the token's.
      const RsaKey outside = RsaKey::Generate(1024);
      std::optional<RsaComponents> c = outside.Components();
      ASSERT_TRUE(c && c->p.size() == 64);
      std::memcpy(bytesOfP.data(), c->p.data(), 32);
      // Reverses the low half of the 64-byte prime: index 0 takes p[63] and index 31 takes p[32].
      // bytesOfP holds the high half in its normal order, so neither needle can match as a copy of
      // the other.
      for (std::size_t i = 0; i < 32; ++i) wordsOfP[i] = c->p[63 - i];
      Login(ch_);
      // The test's own copies of the clear blob go as soon as it is sent.
      Bytes blob = PrivateBlob(outside);
      Bytes request = Frame(command::kImportPrivateKey, ch_, {0, 2}, blob);
      const Answer imported = Run(request);
      // OPENSSL_cleanse is a wipe that the compiler may not drop, as it could a plain memset just
      // before the buffers are freed. A copy left in either buffer would be found by the searches
      // below.
      for (Bytes* b : {&blob, &request}) OPENSSL_cleanse(b->data(), b->size());
      ASSERT_EQ(imported.length, 2);
      key = U16(imported.data);
    }
    // Counted relative to this value, so the check does not depend on what login and import keep.
    // Two calculations must add one held key, not two.
    const std::size_t held = token_->heldPrivateKeys();
    ASSERT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {key}, x)).sw, kOk);
    ASSERT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {key}, x)).sw, kOk);
    EXPECT_EQ(token_->heldPrivateKeys(), held + 1);
    for (const LockedBytes* needle : {&wordsOfP, &bytesOfP}) {
      const Occurrences inUse = FindInMemory(needle->view());
      EXPECT_EQ(inUse.other, 0u);
    }
    // The held key itself: OpenSSL's words of it in the secure heap.
    EXPECT_GE(FindInMemory(wordsOfP.view()).secret, 1u);
    k.drop(key);
    for (const LockedBytes* needle : {&wordsOfP, &bytesOfP}) {
      const Occurrences dropped = FindInMemory(needle->view());
      // Zero in secret memory as well: pages kept out of dumps do not excuse a copy that outlives
      // the key.
      EXPECT_EQ(dropped.secret, 0u);
      EXPECT_EQ(dropped.other, 0u);
    }
    // Destroying the key leaves the channel logged in, unlike the other cases. The lookup must be
    // tried before the logout, or the answer would be the security status instead of the missing
    // key.
    if (std::string(k.name) == "destroy") {
      EXPECT_EQ(Run(Frame(command::kPrivateKeyCalc, ch_, {key}, x)).sw, Word(Status::kKeyNotFound));
      EXPECT_EQ(Run(Frame(command::kLogout, ch_)).sw, kOk);
    }
  }
}

TEST_F(TokenTest, KeyPairsGeneratePersistExportAndDestroy) {
  Login(ch_);
  const Answer pair = Run(Frame(command::kGenerateKeyPair, ch_));
  ASSERT_EQ(pair.sw, kOk);
  // The answer holds two handles, the public key's at byte 0 and the private key's at byte 2.
  const std::uint16_t pub = U16(pair.data), priv = U16(pair.data, 2);
  EXPECT_EQ(ExportPublic(pub), ExportPublic(priv));
  // A generated key never leaves, not even sealed to this token.
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {priv, 0, 2})).sw, Word(Status::kNotAllowed));
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {priv, 0, 1})).sw, Word(Status::kNotAllowed));
  // A key brought in clear leaves sealed and comes back in after a restart.
  const RsaKey outside = RsaKey::Generate(1024);
  // In the private-key commands form 2 is the clear blob and form 1 the blob sealed by this token.
  // The export right follows from how the key arrived: this one came from outside and may leave,
  // while the generated one above may not.
  const std::uint16_t brought = U16(Run(Frame(command::kImportPrivateKey, ch_, {0, 2}, PrivateBlob(outside))).data);
  const Answer sealed = Run(Frame(command::kExportPrivateKey, ch_, {brought, 0, 1}));
  ASSERT_EQ(sealed.length, 720);
  Reload();
  ch_ = OpenChannel();
  Login(ch_);
  const Answer back = Run(Frame(command::kImportPrivateKey, ch_, {0, 1}, sealed.data));
  ASSERT_EQ(back.length, 2);
  // The sealed blob was made before the reload, so opening it shows that the sealing key is kept
  // in the store. The handle `brought` must still work too.
  EXPECT_EQ(ExportPublic(U16(back.data)), ExportPublic(brought));
  Bytes tampered = sealed.data;
  // One flipped bit inside the sealed blob must make the whole import fail, not yield a damaged
  // key.
  tampered[100] ^= 1;
  EXPECT_EQ(Run(Frame(command::kImportPrivateKey, ch_, {0, 1}, tampered)).sw, Word(Status::kWrongData));
  // Tried while the private key still exists, so the refusal is about its kind and not its
  // absence. The destroy after it then succeeds.
  EXPECT_EQ(Run(Frame(command::kDestroyPublicKey, ch_, {priv})).sw, Word(Status::kKeyNotFound));  // not a public key
  EXPECT_EQ(Run(Frame(command::kDestroyPrivateKey, ch_, {priv})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kExportPublicKey, ch_, {priv})).sw, Word(Status::kKeyNotFound));
  // Basic keys belong to the token and cannot be removed, even with a login.
  EXPECT_EQ(Run(Frame(command::kDestroyPrivateKey, ch_, {BasicKey(0)})).sw, Word(Status::kNotAllowed));
}

TEST_F(TokenTest, ClearPrivateKeyRoundTripsAndPublicKeyImportChecksTheBlob) {
  Login(ch_);
  const RsaKey key = RsaKey::Generate(1024);
  const Bytes blob = PrivateBlob(key);
  const Answer imported = Run(Frame(command::kImportPrivateKey, ch_, {0, 2}, blob));
  ASSERT_EQ(imported.length, 2);
  // The exported blob must equal the imported one byte for byte, so the token may not reorder or
  // recompute any component.
  EXPECT_EQ(Run(Frame(command::kExportPrivateKey, ch_, {U16(imported.data), 0, 2})).data, blob);
  Bytes pub = ExportPublic(U16(imported.data));
  EXPECT_EQ(Run(Frame(command::kImportPublicKey, ch_, {}, pub)).sw, kOk);
  // The bit count is stored low byte first, so 00 04 (1024) becomes FF 04, which is 0x04FF or
  // 1279.
  pub[0] = 0xFF;  // bits no longer match the modulus
  EXPECT_EQ(Run(Frame(command::kImportPublicKey, ch_, {}, pub)).sw, Word(Status::kWrongData));
}

TEST_F(TokenTest, CertificateChainVerifiesAndCertifiesTheBasicKeys) {
  // No login in this test: certificates and public keys are readable on a channel that has none.
  X509* certs[3] = {};
  for (std::uint16_t slot = 0; slot < 3; ++slot) {
    const Answer a = Run(Frame(command::kCertificate, ch_, {slot}));
    ASSERT_EQ(a.sw, kOk);
    ASSERT_GE(a.length, 1);
    ASSERT_LE(a.length, 2044);
    const std::string pem(a.data.begin(), a.data.end());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    // The end line with its newline is 26 characters. Matching it at the very end shows that the
    // answer carries no zero terminator or pad.
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
    // The BIO reads from the answer's buffer without copying it, so it must be used up and freed
    // while `a` is alive.
    BIO* bio = BIO_new_mem_buf(a.data.data(), static_cast<int>(a.data.size()));
    certs[slot] = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(certs[slot], nullptr);
    // The certified key is the basic key of the same number.
    EVP_PKEY* k = X509_get0_pubkey(certs[slot]);
    // Must start as null: OpenSSL then allocates the number, and the test has to free it. The key
    // it comes from is borrowed from the certificate and is not freed.
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k, "n", &n), 1);
    Bytes nb(128);
    BN_bn2binpad(n, nb.data(), 128);
    BN_free(n);
    const Bytes blob = ExportPublic(BasicKey(slot));
    EXPECT_EQ(nb, Bytes(blob.begin() + 4, blob.begin() + 132));
  }
  EVP_PKEY* ca = X509_get0_pubkey(certs[0]);
  // The loop includes slot 0, which therefore must be signed by its own key; slots 1 and 2 are
  // signed by it as well.
  for (X509* c : certs) EXPECT_EQ(X509_verify(c, ca), 1);
  // The counter-check that a wrong key is rejected. It compares with 1 because X509_verify may
  // report failure as 0 or as a negative number.
  EXPECT_NE(X509_verify(certs[0], X509_get0_pubkey(certs[1])), 1);
  for (X509* c : certs) X509_free(c);
  EXPECT_EQ(Run(Frame(command::kCertificate, ch_, {3})).sw, Word(Status::kWrongParameter));
}

// --- Working keys and key-encryption keys -----------------------------------

TEST_F(TokenTest, WorkingKeyBlobsRoundTripInEveryForm) {
  Login(ch_);
  const std::uint16_t kek =
      U16(Run(Frame(command::kImportKek, ch_, {0, 0}, ClearBlob(Hex("000102030405060708090a0b0c0d0e0f")))).data);
  const std::uint16_t wrapper = U16(Run(Frame(command::kGenerateKey, ch_, {0x02})).data);
  const std::uint16_t rsa = BasicKey(1);
  const Bytes probe(32, 0x5A);
  for (std::uint16_t family : {std::uint16_t{0x01}, std::uint16_t{0x02}, std::uint16_t{0x100}}) {
    const std::uint16_t keyLength = family == 0x02 ? 24 : 16;
    // Brought in clear, so that the export policy lets it out in every form.
    Bytes value(keyLength);
    // A different value per family, cut to a byte: family 0x01 starts 01 14 27, while 0x100 loses
    // its high byte and starts 00 13 26.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(0x13 * i + family);
    const std::uint16_t key = ImportClearKey(family, value);
    // The key's value cannot be seen through its handle, so a fixed 32-byte text is encrypted in
    // CBC with the original and later with each re-imported copy. Equal output shows an equal key.
    const Bytes reference = Cipher(true, key, 1, probe).data;
    const struct {
      // `transfer` is the handle that protects the blob: a working key, a key-encryption key or an
      // RSA key, according to the form. Symmetric blobs are twice the key length, 32 or 48 bytes;
      // the RSA blob is as long as the 1024-bit modulus, 128 bytes.
      std::uint16_t form, transfer;
      std::size_t blob;
    } kForms[] = {{kFormUnderWorkingKey, wrapper, 2u * keyLength}, {kFormUnderKek, kek, 2u * keyLength},
                  {kFormRsa, rsa, 128}};
    for (const auto& f : kForms) {
      const Answer out = Run(Frame(command::kExportKey, ch_, {key, f.transfer, f.form, family, keyLength}));
      ASSERT_EQ(out.length, f.blob) << family << " form " << f.form;
      const Answer in = Run(Frame(command::kImportKey, ch_, {f.transfer, f.form, family, keyLength}, out.data));
      ASSERT_EQ(in.length, 2);
      EXPECT_EQ(Cipher(true, U16(in.data), 1, probe).data, reference) << family << " form " << f.form;
      Bytes bad = out.data;
      // Flips one bit near the start. All three forms must detect it instead of importing a
      // changed key.
      bad[3] ^= 0x40;
      EXPECT_EQ(Run(Frame(command::kImportKey, ch_, {f.transfer, f.form, family, keyLength}, bad)).sw,
                Word(Status::kWrongData));
    }
  }
  // A key imported in clear leaves in clear as it came.
  const Bytes clear = ClearBlob(Hex("00112233445566778899aabbccddeeff"));
  const std::uint16_t known = U16(Run(Frame(command::kImportKey, ch_, {0, kFormClear, 0x100, 16}, clear)).data);
  EXPECT_EQ(Run(Frame(command::kExportKey, ch_, {known, 0, kFormClear, 0x100, 16})).data, clear);
  EXPECT_EQ(Run(Frame(command::kDestroyKey, ch_, {known})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kDestroyKey, ch_, {known})).sw, Word(Status::kKeyNotFound));
  // 0x04 is not a family the token knows. The next frame names a known family with the wrong size,
  // 24 bytes for one that takes 16, and gets the length status instead.
  EXPECT_EQ(Run(Frame(command::kGenerateKey, ch_, {0x04})).sw, Word(Status::kWrongParameter));
  EXPECT_EQ(Run(Frame(command::kImportKey, ch_, {0, kFormClear, 0x100, 24}, Bytes(48))).sw, Word(Status::kWrongLength));
}

TEST_F(TokenTest, KeyEncryptionKeysPersistAndUnwrapEachOther) {
  Login(ch_);
  const Bytes kekBytes = Hex("0f0e0d0c0b0a09080706050403020100");
  const std::uint16_t first = U16(Run(Frame(command::kImportKek, ch_, {0, 0}, ClearBlob(kekBytes))).data);
  // Wrapped here, outside the token, with the key bytes that went in. The import after the reload
  // can succeed only if the handle `first` still stands for exactly these bytes.
  const Bytes wrapped = WrapBlob(Family::kAes128, kekBytes, Hex("00112233445566778899aabbccddeeff"));
  Reload();
  ch_ = OpenChannel();
  Login(ch_);
  // The header is the transfer key and the form: 0 is clear, 1 is under an RSA key and 2 is under
  // another key-encryption key. 3 is refused below.
  const Answer second = Run(Frame(command::kImportKek, ch_, {first, 2}, wrapped));
  ASSERT_EQ(second.length, 2);
  Bytes oaep;
  ASSERT_TRUE(PublicKeyFromBlob(ExportPublic(BasicKey(0))).OaepEncrypt(kekBytes, oaep));
  EXPECT_EQ(Run(Frame(command::kImportKek, ch_, {BasicKey(0), 1}, oaep)).length, 2);
  EXPECT_EQ(Run(Frame(command::kImportKek, ch_, {0, 3}, Bytes(32))).sw, Word(Status::kWrongParameter));
  EXPECT_EQ(Run(Frame(command::kDestroyKek, ch_, {first})).sw, kOk);
  EXPECT_EQ(Run(Frame(command::kDestroyKek, ch_, {first})).sw, Word(Status::kKeyNotFound));
}

// --- Memories ----------------------------------------------------------------

TEST_F(TokenTest, NonVolatileMemoryRangesAndPersistence) {
  Login(ch_);
  const struct {
    std::uint16_t words, address, sw;
  } kCases[] = {
      {1, 0x6FFE, kOk},     {2, 0x6FFE, kRange}, {1, 0x4800, kOk}, {1, 0x47FF, kRange},
      {0, 0x50A8, kRange},  {1016, 0x50A8, kOk}, {1, 0x7000, kRange},
  };
  // Addresses and counts are in words. The first usable address is 0x4800 and the last 0x6FFE, so
  // 2 words at 0x6FFE reach one too far. No words at all is also a range error. Reads must draw
  // the same borders as writes.
  for (const auto& c : kCases) {
    EXPECT_EQ(Run(Frame(command::kWriteNonVolatile, ch_, {c.words, c.address}, Bytes(2u * c.words, 0x11))).sw, c.sw)
        << c.words << " words at " << std::hex << c.address;
    EXPECT_EQ(Run(Frame(command::kReadNonVolatile, ch_, {c.words, c.address})).sw, c.sw);
  }
  // A request over the frame's limit of 1016 words gets the length status, although the address is
  // valid.
  EXPECT_EQ(Run(Frame(command::kReadNonVolatile, ch_, {1017, 0x50A8})).sw, Word(Status::kWrongLength));
  // The words lie below the 1016-word block written at 0x50A8. The read after the reload starts
  // one word earlier, at 0x4FFF, which no case has written, and so returns ffff before cafe f00d.
  ASSERT_EQ(Run(Frame(command::kWriteNonVolatile, ch_, {2, 0x5000}, Hex("cafef00d"))).sw, kOk);
  Reload();
  ch_ = OpenChannel();
  Login(ch_);
  // unwritten words read as erased
  EXPECT_EQ(Run(Frame(command::kReadNonVolatile, ch_, {3, 0x4FFF})).data, Hex("ffffcafef00d"));
}

// Held writes (group commit): answered success only on the commit, which
// stores all of them in order in one transaction; reads see the committed
// memory until then; a failed commit stores none of them.
TEST_F(TokenTest, HeldNonVolatileWritesCommitTogetherOrNotAtAll) {
  Login(ch_);
  // In the part of the memory served without a login, which the store's
  // contents show without the master key.
  ASSERT_EQ(Run(Frame(command::kWriteNonVolatile, ch_, {2, 0x5100}, Hex("00010002"))).sw, kOk);
  // Looks at the store through a connection of its own while the token is running, so it sees only
  // what has been committed. The memory starts at 0x4800, so word 0x5100 lies at byte 2 * 0x900 =
  // 4608; three words are returned. A store that cannot be read gives an empty result, which
  // matches no expected value.
  auto stored = [&] {
    std::string error;
    auto store = Store::Open(stateDir(), error);
    StoreContents contents;
    if (store == nullptr || !store->Load(contents)) return Bytes();
    const std::size_t off = 2u * (0x5100 - 0x4800);
    return Bytes(contents.nv.data() + off, contents.nv.data() + off + 6);
  };
  const Bytes before = stored();
  ASSERT_EQ(before, Hex("00010002ffff"));
  // The failing pass comes first: it must change nothing, so `before` is still right for the
  // second pass.
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "commit refused" : "commit");
    token_->HoldNvWrites();
    // Calls Execute directly, because Answer has no place for awaitsCommit. The two writes overlap
    // at 0x5101: the first puts bbbb there and the second cccc. In order they give aaaa cccc 0101;
    // in reverse bbbb would remain.
    const Response first = token_->Execute(Frame(command::kWriteNonVolatile, ch_, {2, 0x5100}, Hex("aaaabbbb")));
    const Response second = token_->Execute(Frame(command::kWriteNonVolatile, ch_, {2, 0x5101}, Hex("cccc0101")));
    const Response outside = token_->Execute(Frame(command::kWriteNonVolatile, ch_, {1, 0x7000}, Bytes(2)));
    EXPECT_TRUE(first.awaitsCommit);
    EXPECT_TRUE(second.awaitsCommit);
    EXPECT_FALSE(outside.awaitsCommit);  // refused at once, nothing to commit
    EXPECT_EQ(Parse(outside).sw, kRange);
    EXPECT_EQ(stored(), before);  // nothing in the store before the commit
    sqlite3* lock = nullptr;
    if (fails) {
      // Another writer holds the database: the commit's transaction cannot begin.
      ASSERT_EQ(sqlite3_open_v2((stateDir() / Store::kFileName).c_str(), &lock, SQLITE_OPEN_READWRITE, nullptr),
                SQLITE_OK);
      // With no waiting time, a lock held by someone else makes this setup fail at once instead of
      // stalling the test.
      sqlite3_busy_timeout(lock, 0);
      ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(token_->CommitNvWrites(), !fails);
    if (lock != nullptr) {
      // Gives up the write lock, which the commit of the next pass needs.
      sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(lock);
    }
    const Bytes want = fails ? before : Hex("aaaacccc0101");
    EXPECT_EQ(stored(), want);
    // The token's own view must agree with the store, also after a failed commit, so that it never
    // serves words that were not saved.
    EXPECT_EQ(Run(Frame(command::kReadNonVolatile, ch_, {3, 0x5100})).data, want);
    // What the service then answers in place of the held success.
    Response failed = second;
    // Changes the frame in place, hence the copy; the untouched `second` still shows the success
    // it was holding.
    Token::FailHeldWrite(failed.frame);
    EXPECT_EQ(Parse(second).sw, kOk);
    EXPECT_EQ(Parse(failed).sw, Word(Status::kMemoryFailure));
  }
  // Without a hold a write commits by itself again.
  ASSERT_EQ(Run(Frame(command::kWriteNonVolatile, ch_, {1, 0x5102}, Hex("1234"))).sw, kOk);
  // The third word is now 1234 with no call to CommitNvWrites, so the hold ended with the commit.
  EXPECT_EQ(stored(), Hex("aaaacccc1234"));
}

TEST_F(TokenTest, SecureMemoryRangesPasswordAndPersistence) {
  const Bytes pw = PaddedString(kSecurePassword), wrong = PaddedString("nope");
  // The password goes with each access and comes first in the payload. Its length and the data's
  // are sent in words but the offset in bytes, so a range may start at an odd byte but has an even
  // length.
  auto write = [&](const Bytes& p, std::uint16_t offset, const Bytes& data) {
    Bytes payload = p;
    payload.insert(payload.end(), data.begin(), data.end());
    return Run(Frame(command::kWriteSecureMemory, ch_,
                     {static_cast<std::uint16_t>(p.size() / 2), static_cast<std::uint16_t>(data.size() / 2), offset},
                     payload))
        .sw;
  };
  auto read = [&](const Bytes& p, std::uint16_t offset, std::uint16_t length) {
    return Run(Frame(command::kReadSecureMemory, ch_,
                     {static_cast<std::uint16_t>(p.size() / 2), static_cast<std::uint16_t>(length / 2), offset}, p));
  };
  const struct {
    std::uint16_t offset, length, sw;
  } kRanges[] = {{1022, 2, kOk}, {1023, 2, kRange}, {1, 2, kOk}, {0, 1024, kOk}, {0, 0, kRange}, {2, 1024, kRange}};
  // The memory has 1024 bytes: 1022 + 2 just fits, while 1023 + 2 and 2 + 1024 go past the end.
  // The fourth case fills the whole memory with 22, which the last read relies on.
  for (const auto& r : kRanges) {
    EXPECT_EQ(write(pw, r.offset, Bytes(r.length, 0x22)), r.sw) << r.offset << "+" << r.length;
  }
  EXPECT_EQ(write(wrong, 0, Bytes(2)), WrongSecret(2));
  // Reading and writing share one counter, so this second wrong password leaves 1 try although it
  // is the first for a read.
  EXPECT_EQ(read(wrong, 0, 2).sw, WrongSecret(1));
  ASSERT_EQ(write(pw, 5, Hex("a1b2c3d4")), kOk);  // resets the counter
  Reload();
  ch_ = OpenChannel();
  // Reads one byte either side of the four written at offset 5: bytes 4 and 9 still hold the 22 of
  // the fill. No login has taken place in this test; the password alone opens this memory.
  const Answer a = read(pw, 4, 6);
  EXPECT_EQ(a.length, 6);
  EXPECT_EQ(a.data, Hex("22a1b2c3d422"));
}

}  // namespace
}  // namespace sm::softtoken::testing
