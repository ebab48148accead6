// The library's debug log as a user turns it on: smtool runs the
// walkthrough's steps against a soft token with SECMODULE_DEBUG set, and the
// log has a line of the expected shape for each export, exchange, bulk run
// and removal notice, and none of the walkthrough's secrets (the PIN, the
// secure-memory password, the plaintext, the key, the memories' data), raw
// or in hex. Without the variable nothing is written; the log file is
// created 0600, appended to, and refused in place of a symbolic link.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_dir.h"
#include "support/soft_token_process.h"
#include "support/temp_device_dir.h"

// Runs the smtool binary as a child process against a soft token and examines the debug log it
// leaves. The fixture starts the token, and keeps the PIN and password files, the captured output
// and the logs in a private work directory. Run is Start followed by Finish; the two are used
// apart when something must happen while the tool is still running. The walkthrough test sends
// many runs into one log and reads it once they have ended, while the later tests take up one
// setting or failure each. POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// An exit of -1 means that there was no normal exit: the tool did not start or was ended by a
// signal.
struct Result {
  int exit = -1;
  std::string out, err;
};

// A file that does not exist yet reads as an empty string, which the polling for the watch output
// relies on.
std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a child opens it.
void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string Hex(const std::string& bytes, bool upper) {
  static const char* kLower = "0123456789abcdef";
  static const char* kUpper = "0123456789ABCDEF";
  std::string hex;
  // The bytes are taken as unsigned, because a negative char would give a negative index after the
  // shift. 0xA7 becomes "a7", or "A7" in upper case.
  for (const unsigned char c : bytes) {
    hex.push_back((upper ? kUpper : kLower)[c >> 4]);
    hex.push_back((upper ? kUpper : kLower)[c & 15]);
  }
  return hex;
}

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = std::make_unique<sm::test::SoftTokenProcess>(dev_.path());
    ASSERT_TRUE(token_->ok()) << token_->log();
    std::error_code error;
    work_ = sm::test::MakePrivateDir("smdebug", error);
    ASSERT_FALSE(error) << error.message();
    // The newline is not part of the PIN: login from this file has to succeed.
    WriteText(work_ / "pin", std::string(sm::test::kSoftTokenPin) + "\n");
    WriteText(work_ / "pw", std::string(sm::test::kSoftTokenSecurePassword) + "\n");
  }
  void TearDown() override {
    std::error_code ec;
    // work_ is still empty if SetUp stopped before making it. The error code overload keeps a
    // failed removal from throwing out of the teardown.
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  // Starts smtool on the test token with `env` added to an environment
  // without the debug variables; stdout and stderr go to files of the work
  // directory named after `run`.
  pid_t Start(const std::vector<std::string>& args, const Env& env, const std::string& run) {
    std::vector<std::string> argv = {SMTOOL_PATH, "--device-dir", dev_.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      // The 15 characters are the whole prefix, so SECMODULE_DEBUG_FILE is left out as well.
      // Settings in the developer's own shell thus cannot switch the log on or redirect it.
      if (std::strncmp(*e, "SECMODULE_DEBUG", 15) != 0) envText.emplace_back(*e);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> argp, envp;
    // Pointers are taken only once both string vectors are complete, since growth could move the
    // strings and leave the pointers dangling. posix_spawn needs a null pointer at the end of each
    // array.
    for (std::string& a : argv) argp.push_back(a.data());
    for (std::string& e : envText) envp.push_back(e.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string out = (work_ / (run + ".out")).string(), err = (work_ / (run + ".err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input, a tool that asks for something meets the end of the file
    // instead of waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  Result Finish(pid_t pid, const std::string& run) {
    int status = 0;
    Result r;
    // The pid is checked first because waitpid with -1 would wait for any child, not just this
    // one. The output is read only after the exit, when it is complete.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    r.out = ReadText(work_ / (run + ".out"));
    r.err = ReadText(work_ / (run + ".err"));
    return r;
  }
  Result Run(const std::vector<std::string>& args, const Env& env = {}) {
    // The counter gives each run its own output files: run1.out, run2.out and so on.
    const std::string run = "run" + std::to_string(++runs_);
    return Finish(Start(args, env, run), run);
  }
  // The log on, into `log`.
  Env LogTo(const fs::path& log) const { return {{"SECMODULE_DEBUG", "1"}, {"SECMODULE_DEBUG_FILE", log.string()}}; }

  sm::test::TempDeviceDir dev_;
  // Held by pointer so that SetUp can start it and a test can end it early. It is declared after
  // dev_, so the token goes before its directory.
  std::unique_ptr<sm::test::SoftTokenProcess> token_;
  fs::path work_;
  int runs_ = 0;
};

// What each step of the walkthrough writes, by the export or event, as a
// whole line.
struct Expected {
  const char* what;
  const char* line;  // a regular expression for one whole line
};

// Handles and channels must start with a digit from 1 to 9, so a line with handle 0, as a failed
// opening writes, does not match. Channel, handle and time vary from run to run and are left open.
const Expected kExpected[] = {
    {"opening", R"(secmodule: SM_OpenSecModule handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"version", R"(secmodule: SM_GetSecModuleVer handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"random", R"(secmodule: SM_GenRandom handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"login", R"(secmodule: SM_Login handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"login exchange", R"(secmodule: exchange login on channel [1-9][0-9]*: [0-9]+ bytes out, 4 back, status 0x0000)"},
    {"key import", R"(secmodule: SM_ImportKey handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"encrypt init", R"(secmodule: SM_EncryptInit handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"encrypt update", R"(secmodule: SM_EncryptUpdate handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"encrypt bulk run", R"(secmodule: bulk encrypt update on channel [1-9][0-9]*: [1-9][0-9]* chunks, [1-9][0-9]* bytes: SM_OK \(0\))"},
    {"encrypt final", R"(secmodule: SM_EncryptFinal handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"decrypt final", R"(secmodule: SM_DecryptFinal handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"MAC final", R"(secmodule: SM_MacFinal handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"signature", R"(secmodule: SM_Signature handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"verify", R"(secmodule: SM_Verify handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"non-volatile write", R"(secmodule: SM_WriteNonVolatile handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"secure memory write", R"(secmodule: SM_WriteSecureMem handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"secure memory read", R"(secmodule: SM_ReadSecureMem handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
    {"unknown key", R"(secmodule: SM_EncryptInit handle [1-9][0-9]*: SM_SW_KEY_NOT_FOUND \(0x886a\) in [0-9]+ us)"},
    {"removal notice", R"(secmodule: removal notice on channel [1-9][0-9]*: the removal event is signalled)"},
    {"closing", R"(secmodule: SM_CloseSecModule handle [1-9][0-9]*: SM_OK \(0\) in [0-9]+ us)"},
};

TEST_F(DebugLogTest, TheWalkthroughLogsEachCallAndNoSecret) {
  // The secrets: a key imported in clear (key || check value, the soft
  // token's clear form), printable plaintext and memory contents, so that a
  // raw copy in the log could be seen.
  std::string key(16, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 16), 1);
  // The check value is the first 16 bytes of SHA-256 over the fixed text followed by the key. With
  // the 16 key bytes in front, the blob is 32 bytes long.
  std::string kcvInput = "smtokend kcv" + key;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kcvInput.data()), kcvInput.size(), digest);
  WriteText(work_ / "blob", key + std::string(reinterpret_cast<const char*>(digest), 16));
  std::string plain;
  // The line number makes the lines differ. The size of at least 300000 bytes gives the bulk path
  // several chunks and leaves room for the sample taken at 200000 below.
  for (int i = 0; plain.size() < 300000; ++i) plain += "walkthrough plaintext line " + std::to_string(i) + "\n";
  WriteText(work_ / "plain", plain);
  // 8 bytes, which is the length the secmem read below asks for.
  const std::string secure = "SecMem-8";
  WriteText(work_ / "secure", secure);
  const std::string nv = "non-volatile words of the walkthrough";
  // The memory is addressed in words, so the data is padded to an even length: 37 characters and a
  // space make 38.
  WriteText(work_ / "nv", nv + (nv.size() % 2 != 0 ? " " : ""));

  const fs::path log = work_ / "debug.log";
  const Env on = LogTo(log);
  const std::string pin = (work_ / "pin").string(), pw = (work_ / "pw").string(), dir = work_.string();
  ASSERT_EQ(Run({"info"}, on).exit, 0);
  ASSERT_EQ(Run({"random", "16", "-o", dir + "/random"}, on).exit, 0);
  ASSERT_EQ(Run({"--pin-file", pin, "login"}, on).exit, 0);
  const Result imported = Run({"-q", "--pin-file", pin, "key", "import", "--algorithm", "aes128-clear", "-i", dir + "/blob"}, on);
  ASSERT_EQ(imported.exit, 0) << imported.err;
  // With -q the first line of the output is the handle, which the later steps pass to --key.
  const std::string handle = imported.out.substr(0, imported.out.find('\n'));
  ASSERT_EQ(Run({"--pin-file", pin, "encrypt", "--key", handle, "-i", dir + "/plain", "-o", dir + "/cipher"}, on).exit, 0);
  ASSERT_EQ(Run({"--pin-file", pin, "decrypt", "--key", handle, "-i", dir + "/cipher", "-o", dir + "/back"}, on).exit, 0);
  // The round trip has to be right, so that the log is judged on calls that did their work.
  ASSERT_EQ(ReadText(work_ / "back"), plain);
  ASSERT_EQ(Run({"-q", "--pin-file", pin, "mac", "--key", handle, "-i", dir + "/plain"}, on).exit, 0);
  const Result pair = Run({"-q", "--pin-file", pin, "rsa", "generate"}, on);
  ASSERT_EQ(pair.exit, 0) << pair.err;
  std::istringstream handles(pair.out);
  std::string publicKey, privateKey;
  // The public handle is printed first; extraction splits at any white space.
  handles >> publicKey >> privateKey;
  ASSERT_EQ(Run({"--pin-file", pin, "sign", "--key", privateKey, "-i", dir + "/plain", "-o", dir + "/sig"}, on).exit, 0);
  ASSERT_EQ(Run({"verify", "--key", publicKey, "-i", dir + "/plain", "--signature", dir + "/sig"}, on).exit, 0);
  ASSERT_EQ(Run({"--pin-file", pin, "nv", "write", "--offset", "0", "-i", dir + "/nv"}, on).exit, 0);
  ASSERT_EQ(Run({"secmem", "write", "--password-file", pw, "--offset", "0", "-i", dir + "/secure"}, on).exit, 0);
  ASSERT_EQ(Run({"secmem", "read", "--password-file", pw, "--offset", "0", "--length", "8", "-o", dir + "/secure.back"}, on).exit, 0);
  // No key has this handle, so the tool exits with 1 and the log gets its line for an unknown key.
  ASSERT_EQ(Run({"--pin-file", pin, "encrypt", "--key", "0x7fff", "-i", dir + "/plain", "-o", dir + "/none"}, on).exit, 1);
  // The token pulled out while watch waits for it.
  const pid_t watch = Start({"watch"}, on, "watch");
  // Polls for up to 500 times 20 ms, about 10 seconds. Removing the token earlier could leave
  // watch without a notice to report. If the word never appears the loop just ends, and the check
  // for "removed" has to tell.
  for (int i = 0; i < 500 && ReadText(work_ / "watch.out").find("waiting") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The last step, since the token is out from here on.
  ASSERT_EQ(token_->Control("remove"), 0);
  const Result watched = Finish(watch, "watch");
  ASSERT_NE(watched.out.find("removed"), std::string::npos) << watched.out << watched.err;

  const std::string text = ReadText(log);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  for (const Expected& e : kExpected) {
    const std::regex shape(e.line);
    bool found = false;
    // One match anywhere is enough: neither the order of the lines nor their number is checked.
    for (const std::string& l : lines) found = found || std::regex_match(l, shape);
    EXPECT_TRUE(found) << e.what << ": no line like\n  " << e.line << "\nin\n" << text;
  }
  for (const std::string& l : lines) {
    // The class runs from space to tilde, the printable ASCII characters. A control character or a
    // byte of 0x80 and above fails the match, as does a line without the prefix.
    EXPECT_TRUE(std::regex_match(l, std::regex("secmodule: [ -~]+"))) << "not one line of printable text: " << l;
  }

  struct Secret {
    const char* what;
    std::string bytes;
  };
  // Long secrets are searched by short pieces, so that a dump cut off after a few bytes is found
  // too. The key is tried whole and in halves, and the plaintext at its start and deep inside,
  // where a later chunk would carry it.
  const Secret secrets[] = {{"PIN", sm::test::kSoftTokenPin},
                            {"secure-memory password", sm::test::kSoftTokenSecurePassword},
                            {"plaintext", plain.substr(0, 24)},
                            {"plaintext further in", plain.substr(200000, 24)},
                            {"key", key},
                            {"key's first half", key.substr(0, 8)},
                            {"key's second half", key.substr(8)},
                            {"secure memory data", secure},
                            {"non-volatile data", nv.substr(0, 16)}};
  for (const Secret& s : secrets) {
    // Each secret is looked for raw, in lower case hex and in upper case hex, the digits without
    // separators.
    for (const std::string& form : {s.bytes, Hex(s.bytes, false), Hex(s.bytes, true)}) {
      EXPECT_EQ(text.find(form), std::string::npos) << "the " << s.what << " is in the log as " << form;
    }
  }
}

TEST_F(DebugLogTest, NothingIsWrittenWithoutTheVariable) {
  const fs::path log = work_ / "never.log";
  // Naming a file alone does not turn the log on, and neither does an empty value or "0". The last
  // case has no file, where lines would go to standard error.
  const Env settings[] = {{{"SECMODULE_DEBUG_FILE", log.string()}},
                          {{"SECMODULE_DEBUG", ""}, {"SECMODULE_DEBUG_FILE", log.string()}},
                          {{"SECMODULE_DEBUG", "0"}, {"SECMODULE_DEBUG_FILE", log.string()}},
                          {{"SECMODULE_DEBUG", "0"}}};
  for (const Env& env : settings) {
    const Result r = Run({"--pin-file", (work_ / "pin").string(), "login"}, env);
    EXPECT_EQ(r.exit, 0) << r.err;
    // An empty standard error rules out that the lines were written there instead of to the file.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(log));
  }
}

TEST_F(DebugLogTest, WithoutAFileTheLinesGoToStandardError) {
  const Result r = Run({"info"}, {{"SECMODULE_DEBUG", "1"}});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.err.find("secmodule: SM_GetSecModuleVer handle "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("secmodule:"), std::string::npos) << "standard output stays the tool's";
}

TEST_F(DebugLogTest, TheFileIsCreated0600AndAppendedTo) {
  // The child inherits this mask, so a log created with 0666 would show as 0666. The old mask is
  // put back before any fatal assertion can leave the test.
  const mode_t saved = umask(0);  // the mode is the log's own, not what a umask left of 0666
  const fs::path log = work_ / "new.log";
  EXPECT_EQ(Run({"info"}, LogTo(log)).exit, 0);
  umask(saved);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string first = ReadText(log);
  EXPECT_NE(first.find("SM_GetSecModuleVer"), std::string::npos);
  EXPECT_EQ(Run({"random", "4", "-o", (work_ / "r").string()}, LogTo(log)).exit, 0);
  const std::string both = ReadText(log);
  // The earlier text must still stand unchanged at the front. The search below starts behind it,
  // so only what the second run added counts.
  EXPECT_EQ(both.substr(0, first.size()), first);
  EXPECT_NE(both.find("SM_GenRandom", first.size()), std::string::npos);
}

TEST_F(DebugLogTest, ASymbolicLinkInPlaceOfTheFileIsRefused) {
  const fs::path target = work_ / "elsewhere";
  WriteText(target, "kept\n");
  const fs::path link = work_ / "link.log";
  fs::create_symlink(target, link);
  // The target exists and has content, so a log written through the link would lengthen it or
  // replace it.
  const Result r = Run({"info"}, LogTo(link));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(ReadText(target), "kept\n");
  // ELOOP is what an open that does not follow links reports for a link. The refusal costs neither
  // the command, which exits with 0, nor the lines, which go to standard error.
  EXPECT_NE(r.err.find("debug log: " + link.string() + " refused (ELOOP)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("secmodule: SM_GetSecModuleVer handle "), std::string::npos) << r.err;
}

TEST_F(DebugLogTest, ARefusedDirectoryIsExplained) {
  fs::permissions(dev_.path(), fs::perms::others_write, fs::perm_options::add);
  const Result r = Run({"info"}, {{"SECMODULE_DEBUG", "1"}});
  // The permission is taken back before the checks, so the directory is normal again whatever they
  // find.
  fs::permissions(dev_.path(), fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(r.exit, 3);
  EXPECT_NE(r.err.find("not opened: the trust check refused it: device directory " + dev_.path().string() +
                       " is writable by others"),
            std::string::npos)
      << r.err;
  // No module was opened, so the line carries handle 0.
  EXPECT_NE(r.err.find("secmodule: SM_OpenSecModule handle 0: SM_E_OPEN_FAILED (1)"), std::string::npos) << r.err;
}

TEST_F(DebugLogTest, TheErrnoBehindAMissingServiceIsNamed) {
  // Ends the token but keeps its directory. Connecting then gives ENOENT if the socket file is
  // gone, or ECONNREFUSED if it is still there with nobody listening; either may occur.
  token_.reset();
  const Result r = Run({"info"}, {{"SECMODULE_DEBUG", "1"}});
  EXPECT_EQ(r.exit, 3);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("not opened: connect \\((ENOENT|ECONNREFUSED), [0-9]+\\)"))) << r.err;
}

}  // namespace
