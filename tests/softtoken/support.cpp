/*
 * Gives token tests their frames, parsed answers, a search of the process's own memory, and a
 * fresh token for each test. One store is provisioned per suite as a template; SetUp copies its
 * file into a scratch directory, loads a token from the copy and keeps the opened channel in ch_,
 * so tests can change their state freely. A test that edits the store on disk must first reset
 * token_, then edit, then load a token and open a channel again.
 */
#include "support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "token/provision.h"

namespace sm::softtoken::testing {

// Takes digits in pairs and drops an odd one at the end: "abc" gives the single byte 0xAB. A pair
// that does not start as a number makes std::stoul throw.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every word goes out low byte first, so 0x0100 becomes 00 01. The payload follows unchanged and
// no length is added: the caller passes its size among the words where the command wants one.
Bytes Frame(std::uint16_t code, std::uint16_t channel, std::initializer_list<std::uint16_t> words,
            ByteView payload) {
  Bytes f;
  auto put = [&](std::uint16_t w) {
    f.push_back(static_cast<std::uint8_t>(w));
    f.push_back(static_cast<std::uint8_t>(w >> 8));
  };
  put(code);
  put(channel);
  for (std::uint16_t w : words) put(w);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Lengths in frames count 16-bit words, so an odd string gets one zero byte: "abc" becomes 4
// bytes, or 2 words. An even string gets no terminator.
Bytes PaddedString(const std::string& s) {
  Bytes b(s.begin(), s.end());
  if (b.size() % 2 != 0) b.push_back(0);
  return b;
}

// The header is two words, low byte first: 84 6A reads as 0x6A84. A malformed or shorter frame
// leaves the other fields as Answer initialises them. The length is reported as sent, not checked
// against the data, so tests can compare the two.
Answer Parse(const Response& r) {
  Answer a;
  a.malformed = r.malformed;
  if (r.malformed || r.frame.size() < 4) return a;
  a.sw = static_cast<std::uint16_t>(r.frame[0] | r.frame[1] << 8);
  a.length = static_cast<std::uint16_t>(r.frame[2] | r.frame[3] << 8);
  a.data.assign(r.frame.begin() + 4, r.frame.end());
  return a;
}

namespace {

struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  bool privateWritable = false;
  std::string flags;  // its VmFlags line
};

std::vector<Mapping> Mappings() {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<Mapping> out;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    // Only a mapping's header line starts with a hex range and permissions; the attribute lines
    // after it, VmFlags among them, belong to the last header seen.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s ", &begin, &end, perms) == 3 && line.find(' ') > line.find('-')) {
      out.push_back(Mapping{begin, end, std::string(perms) == "rw-p", {}});
    } else if (!out.empty() && line.rfind("VmFlags:", 0) == 0) {
      out.back().flags = line;
    }
  }
  return out;
}

}  // namespace

// Counts copies of needle in private writable mappings, split by whether the mapping is excluded
// from core dumps. Each mapping is searched alone, so a copy spanning two of them is not found.
Occurrences FindInMemory(ByteView needle) {
  Occurrences found;
  for (const Mapping& m : Mappings()) {
    if (!m.privateWritable) continue;
    // "dd" is the kernel's flag for MADV_DONTDUMP; the leading space makes it match as a whole
    // flag.
    const bool secret = m.flags.find(" dd") != std::string::npos;
    const auto* at = reinterpret_cast<const std::uint8_t*>(m.begin);
    const auto* end = reinterpret_cast<const std::uint8_t*>(m.end);
    while (at < end) {
      const void* hit = memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
      if (hit == nullptr) break;
      const auto* h = static_cast<const std::uint8_t*>(hit);
      // The caller's own needle may lie in searched memory, so that one address is not counted.
      // Any other copy the caller holds is.
      if (h != needle.data()) ++(secret ? found.secret : found.other);
      at = h + 1;
    }
  }
  return found;
}

// The end address is exclusive. An address in no mapping gives an empty string.
std::string MappingFlags(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  for (const Mapping& m : Mappings()) {
    if (address >= m.begin && address < m.end) return m.flags;
  }
  return {};
}

// As smtokend does first thing in main: this binary's private keys live in
// OpenSSL's secure heap. Run before main, ahead of any test's OpenSSL call.
const bool kKeyAllocationsRouted = RouteKeyAllocations();

std::filesystem::path* TokenFixture::templateDir_ = nullptr;

void TokenFixture::SetUpTestSuite() {
  if (templateDir_ != nullptr) return;
  templateDir_ = new std::filesystem::path(sm::test::MakePrivateDir("smtoken-template"));
  ProvisionOptions o;
  o.pin = LockedBytes(Text(kPin));
  o.secureMemoryPassword = LockedBytes(Text(kSecurePassword));
  o.kdfIterations = 1000;
  // Provision refuses this few iterations unless the flag is set.
  o.weakKdfForTests = true;
  std::string error;
  ASSERT_TRUE(Provision(*templateDir_, o, error)) << error;
}

void TokenFixture::TearDownTestSuite() {
  if (templateDir_ == nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(*templateDir_, ec);
  delete templateDir_;
  // Back to null, so that the next suite using this fixture provisions its own template.
  templateDir_ = nullptr;
}

void TokenFixture::SetUp() {
  ASSERT_NE(templateDir_, nullptr);
  state_ = std::make_unique<ScratchDir>();
  std::filesystem::copy_file(*templateDir_ / Store::kFileName, state_->path() / Store::kFileName);
  token_ = LoadToken();
  ASSERT_NE(token_, nullptr);
  ch_ = OpenChannel();
}

// The store moves into the token. EXPECT is used since ASSERT cannot return from a function with a
// result; callers must check for null.
std::unique_ptr<Token> TokenFixture::LoadToken() {
  std::string error;
  auto store = Store::Open(state_->path(), error);
  EXPECT_NE(store, nullptr) << error;
  if (!store) return nullptr;
  auto token = Token::Load(std::move(store), error);
  EXPECT_NE(token, nullptr) << error;
  return token;
}

void TokenFixture::WriteEarlierStore() {
  ASSERT_EQ(token_, nullptr);
  std::ifstream in(std::filesystem::path(SOFTTOKEN_FIXTURES) / "store_1_0_0.sql");
  ASSERT_TRUE(in) << "fixture store_1_0_0.sql";
  std::stringstream sql;
  sql << in.rdbuf();
  const std::filesystem::path file = stateDir() / Store::kFileName;
  // The side files go too, since a write-ahead log left from the old database does not belong to
  // the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  // O_EXCL makes this fail if the old file is still there. SQLite treats the empty file as a new
  // database, and the file keeps its owner-only mode.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EditStore(sql.str());
}

void TokenFixture::EditStore(const std::string& sql) {
  ASSERT_EQ(token_, nullptr);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((stateDir() / Store::kFileName).c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // The message is copied before it is freed, and the result is asserted last so that the
  // connection is closed on failure too.
  const std::string why = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// The answer carries the channel number as one word, low byte first. If it is not two bytes long,
// 0 is returned.
std::uint16_t TokenFixture::OpenChannel() {
  const Answer a = Run(Frame(command::kOpen, 0x1234, {0x5678}));
  EXPECT_EQ(a.sw, 0);
  EXPECT_EQ(a.length, 2);
  return a.data.size() == 2 ? static_cast<std::uint16_t>(a.data[0] | a.data[1] << 8) : 0;
}

void TokenFixture::Login(std::uint16_t channel) {
  const Bytes pin = PaddedString(kPin);
  const Answer a = Run(Frame(command::kLogin, channel, {static_cast<std::uint16_t>(pin.size() / 2)}, pin));
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_EQ(a.sw, 0);
}

}  // namespace sm::softtoken::testing
