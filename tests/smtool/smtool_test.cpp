// smtool against a soft token in a temporary device directory: one table of
// cases (argv, stdin, exit code, stdout or JSON fields, stderr), one driver.
//
// Built with SMTOOL_EXE (the win32 stage builds it for the build machine),
// the same table runs smtool.exe under Wine against the soft token behind
// the test driver, which wintest/bridge-ctl.sh (BRIDGE_CTL) starts for each
// case with its TCP listener and stops after it; the cases that need what
// only POSIX has (a device directory to judge, a descriptor beyond stdin)
// are skipped there.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chunk_size.h"
#include "support/private_dir.h"

namespace fs = std::filesystem;

namespace {

#ifdef SMTOOL_EXE
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

constexpr const char* kPin = "4711-pin";
constexpr const char* kWrongPin = "0000-nope";
constexpr const char* kPassword = "secure-pw";
// smtool streams in pieces of 64 chunks of 2032 bytes.
constexpr std::size_t kPiece = 64 * sm::kChunkSize;

struct Result {
  int exit = -1;
  std::string out, err;
};

// What the driver does while the tool runs.
enum class During {
  kNothing,
  kInterruptAfterFirstPart,    // stdin in two parts; SIGINT once the first is taken
  kRemoveAfterFirstLine,       // pull the token once stdout has a line
  kKillServiceAfterFirstPart,  // stdin in two parts; the service killed once the first is taken
  kKillServiceAfterFirstLine,  // the service killed once stdout has a line
  kRemoveAfterFirstPart,       // stdin in two parts; the token pulled once the first is taken
  kInterruptAtPrompt,          // a terminal of its own; SIGINT once it asks for the PIN there
};

struct ProcessSpec {
  std::vector<std::string> argv;
  std::string stdinData;
  std::size_t firstPart = 0;  // kInterruptAfterFirstPart: bytes written before the signal
  std::map<std::string, std::string> env;
  std::optional<std::string> fd3;  // written into a pipe the tool sees as descriptor 3
  During during = During::kNothing;
  std::vector<std::string> onFirstLine;  // kRemove*: the command that pulls the token
  std::function<void()> killService;     // kKillService*: kills the device service and waits for its end
  std::string stderrFile;  // stderr into this file instead of a pipe (a daemon keeps it open)
};

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the tool stopped reading: it has its answer already
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

Result RunSync(const std::vector<std::string>& argv);

// Runs a program with its own session (no controlling terminal, so that a
// missing PIN source cannot turn into a prompt) and collects its output.
Result RunProcess(const ProcessSpec& spec) {
  int in[2], out[2], err[2], extra[2] = {-1, -1};
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  if (spec.fd3) {
    EXPECT_EQ(pipe2(extra, O_CLOEXEC), 0);
  }
  // kInterruptAtPrompt: the pseudo-terminal that becomes the tool's
  // controlling terminal, where it asks for the PIN.
  int terminal = -1;
  std::string terminalName;
  if (spec.during == During::kInterruptAtPrompt) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(terminal, 0);
    EXPECT_EQ(grantpt(terminal), 0);
    EXPECT_EQ(unlockpt(terminal), 0);
    terminalName = ptsname(terminal);
  }
  // Held open here too, so that reading the master side waits for the
  // prompt rather than failing until the tool has opened its side.
  const int terminalHeld = terminalName.empty() ? -1 : ::open(terminalName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::vector<char*> args;
  for (const std::string& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (!terminalName.empty()) ::close(::open(terminalName.c_str(), O_RDWR));  // the first tty opened is the controlling one
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (spec.stderrFile.empty()) {
      dup2(err[1], 2);
    } else {
      const int log = ::open(spec.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(log, 2);
    }
    if (spec.fd3) dup2(extra[0], 3);
    for (const auto& [k, v] : spec.env) setenv(k.c_str(), v.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spec.fd3) {
    ::close(extra[0]);
    WriteAll(extra[1], spec.fd3->data(), spec.fd3->size());
    ::close(extra[1]);
  }
  std::thread writer([&] {
    const std::string& d = spec.stdinData;
    if (spec.during == During::kInterruptAfterFirstPart || spec.during == During::kKillServiceAfterFirstPart ||
        spec.during == During::kRemoveAfterFirstPart) {
      // The write of the first part returns only once the tool has read all
      // but a pipe's worth of it, so the tool is up and streaming.
      WriteAll(in[1], d.data(), spec.firstPart);
      if (spec.during == During::kInterruptAfterFirstPart) {
        kill(pid, SIGINT);
      } else if (spec.during == During::kRemoveAfterFirstPart) {
        EXPECT_EQ(RunSync(spec.onFirstLine).exit, 0);
      } else {
        spec.killService();
      }
      WriteAll(in[1], d.data() + spec.firstPart, d.size() - spec.firstPart);
    } else {
      WriteAll(in[1], d.data(), d.size());
    }
    ::close(in[1]);
  });
  if (terminal >= 0) {
    // The prompt on the terminal means the tool waits for the PIN there.
    std::string seen;
    while (seen.find("PIN: ") == std::string::npos) {
      pollfd p{terminal, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char buffer[256];
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("PIN: "), std::string::npos) << seen;
    kill(pid, SIGINT);
  }
  Result r;
  bool acted = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
    }
    if (!acted && r.out.find('\n') != std::string::npos) {
      if (spec.during == During::kRemoveAfterFirstLine) {
        EXPECT_EQ(RunSync(spec.onFirstLine).exit, 0);
      }
      if (spec.during == During::kKillServiceAfterFirstLine) spec.killService();
      acted = true;
    }
  }
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  if (terminal >= 0) ::close(terminal);
  if (terminalHeld >= 0) ::close(terminalHeld);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Result RunSync(const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.argv = argv;
  return RunProcess(spec);
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string ReadText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Bytes(const std::string& hex) {
  std::string s;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) s.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return s;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + seed) ^ (i >> 8));
  return s;
}

// ---- the table ----------------------------------------------------------

struct Step {
  std::vector<std::string> argv;
  int exit = 0;
};

struct Case {
  const char* name;
  std::vector<std::string> argv{};  // after "smtool"; {pin}, {badpin}, {pw}, {dir}, {dev}, {S:L} are filled in
  std::vector<Step> before{};       // run first; stdout line L of step S is {S:L}
  std::string stdinData{};
  int exit = 0;
  std::vector<std::string> stdoutHas{};
  std::vector<std::pair<std::string, nlohmann::json>> json{};  // JSON pointer -> value on stdout
  std::string stdoutEqualsFile{};                              // a file of the work dir
  long stdoutBytes = -1;
  std::string stderrHas{};  // empty: stderr must stay empty
  std::string stderrLacks{};
  std::string stdoutLacks{};
  std::map<std::string, std::string> filesAfter{};   // a file of the work dir -> its whole content afterwards
  std::map<std::string, std::string> fileStarts{};   // a file of the work dir -> how it begins
  std::vector<std::string> filesAbsent{};            // files of the work dir that must not exist afterwards
  std::string deviceDir{};  // the --device-dir given instead of the service's ({dir}, {dev} filled in)
  bool removedFirst = false;  // the token pulled before the command
  bool noToken = false;   // no service in the device directory
  unsigned devMode = 0;   // when set, the device directory's mode once the service runs
  bool pinOnFd3 = false;
  std::map<std::string, std::string> env{};
  During during = During::kNothing;
  std::size_t firstPart = 0;
  bool posixOnly = false;  // a device directory, a descriptor beyond stdin, or a device service that dies
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kData = Pattern(300000, 11);  // several pieces and a rest
const std::string kKeep = "keep me\n";         // the work dir's file "keep", an output that must survive
// AES-128-CBC, NIST SP 800-38A F.2.1 (first block): the key as the soft
// token's clear blob (key, then its check value), the IV, a plaintext block
// and its ciphertext.
const std::string kNistKeyBlob = Bytes("2b7e151628aed2a6abf7158809cf4f3cb3d3bd45cc33e611e56099403e1f275c");
constexpr const char* kNistIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kNistPlain = "6bc1bee22e409f96e93d7e117393172a";
constexpr const char* kNistCipher = "7649abac8119b246cee98e9b12e9197d";
// The header an encrypted file begins with: "SMIV", version 1, IV length 16, two zero bytes.
constexpr const char* kIvHeader = "534d495601100000";
std::string Changed(std::string s) {
  s[1234] ^= 1;
  return s;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Information, JSON and binary output.
      {.name = "InfoText", .argv = {"info"}, .stdoutHas = {"firmware:", "free working keys:", "PIN tries left:"}},
      {.name = "InfoJson",
       .argv = {"--json", "info"},
       .json = {{"/library_version", "1.0.4.1"}, {"/status/logged_in", false}, {"/status/pin_tries", 3}}},
      {.name = "RandomIntoPipeIsRaw", .argv = {"random", "5000"}, .stdoutBytes = 5000},
      {.name = "Version", .argv = {"--version"}, .stdoutHas = {"smtool " SECMODULE_VERSION "\n"}},
      {.name = "VersionWithoutToken", .argv = {"--version"}, .stdoutHas = {"smtool " SECMODULE_VERSION "\n"}, .noToken = true},
      // The two versions, each named for what it is: smtool's (the packages')
      // and the library's fixed version record.
      {.name = "InfoNamesBothVersions",
       .argv = {"info"},
       .stdoutHas = {"smtool version:", " " SECMODULE_VERSION "\n", "library version record: 1.0.4.1\n"}},
      {.name = "InfoJsonHasBothVersions",
       .argv = {"--json", "info"},
       .json = {{"/smtool_version", SECMODULE_VERSION}, {"/library_version", "1.0.4.1"}}},
      {.name = "DiagJsonHasBothVersions",
       .argv = {"--json", "diag"},
       .json = {{"/smtool_version", SECMODULE_VERSION}, {"/library_version", "1.0.4.1"}}},
      {.name = "VersionHelpSaysWhichVersion", .argv = {"--help"}, .stdoutHas = {"smtool's version, which is the secmodule packages'"}, .noToken = true},
      // The help lists the values an option takes, from the tables smtool reads them with.
      {.name = "HelpListsKeyFamilies", .argv = {"key", "generate", "--help"}, .stdoutHas = {"--type {aes128,des2,des3}|NUMBER"}, .noToken = true},
      {.name = "HelpListsAlgorithms",
       .argv = {"key", "import", "--help"},
       .stdoutHas = {"--algorithm {aes128,des2,des3}-{clear,kek,rsa,wrapped}|NUMBER"},
       .noToken = true},
      {.name = "HelpListsModesAndIvs",
       .argv = {"encrypt", "--help"},
       .stdoutHas = {"--mode {cbc,ecb}|NUMBER", "--iv {random,zero}|HEX"},
       .noToken = true},
      {.name = "HelpListsKekSlotsAndForms", .argv = {"kek", "read", "--help"}, .stdoutHas = {"--slot {0,1,2,3}", "--form {0,1,2}"}, .noToken = true},
      {.name = "HelpListsCertificateSlots", .argv = {"cert", "get", "--help"}, .stdoutHas = {"SLOT {0,1,2}"}, .noToken = true},
      {.name = "HelpListsHashModes", .argv = {"hash", "--help"}, .stdoutHas = {"--mode {0,1,2}"}, .noToken = true},
      {.name = "RandomJsonIsHex", .argv = {"--json", "random", "33"}, .json = {{"/length", 33}}},
      {.name = "EchoLongerThanAChunk", .argv = {"-q", "echo", "--length", "5000"}, .stdoutHas = {"5000 bytes"}},
      {.name = "Md5OnTheHost",  // RFC 1321 test suite
       .argv = {"-q", "md5"},
       .stdinData = "abc",
       .stdoutHas = {"900150983cd24fb0d6963f7d28e17f72\n"}},
      // An input file as the last argument, - for stdin; the same result as -i.
      {.name = "Md5OfAPositionalFile",
       .argv = {"-q", "md5", "{dir}/data"},
       .before = {{{"-q", "md5", "-i", "{dir}/data"}}},
       .stdoutHas = {"{0:0}\n"}},
      {.name = "Md5OfDashIsStdin", .argv = {"-q", "md5", "-"}, .stdinData = "abc", .stdoutHas = {"900150983cd24fb0d6963f7d28e17f72\n"}},
      {.name = "HashOfAPositionalFile",
       .argv = {"-q", "--pin-file", "{pin}", "hash", "{dir}/data"},
       .before = {{{"-q", "--pin-file", "{pin}", "hash", "-i", "{dir}/data"}}},
       .stdoutHas = {"{0:0}\n"}},
      {.name = "Md5OfTwoFilesIsAUsageError", .argv = {"md5", "{dir}/data", "{dir}/blocks"}, .exit = 2, .stderrHas = "blocks"},
      {.name = "DiagReachable", .argv = {"--json", "diag"}, .json = {{"/ok", true}, {"/socket/reachable", true}}, .posixOnly = true},
      {.name = "DiagOpensAModule",  // the last step of diag on every system
       .argv = {"--json", "diag"},
       .json = {{"/ok", true}, {"/module/opened", true}, {"/library_version", "1.0.4.1"}}},

      // PIN sources and the wrong or locked PIN.
      {.name = "PinFromFile", .argv = {"--pin-file", "{pin}", "login"}, .stdoutHas = {"PIN accepted"}},
      {.name = "PinFromDescriptor", .argv = {"login", "--pin-fd", "3"}, .stdoutHas = {"PIN accepted"}, .pinOnFd3 = true, .posixOnly = true},
      {.name = "PinFromStdin",
       .argv = {"login", "--pin-fd", "0"},
       .stdinData = std::string(kPin) + "\n",
       .stdoutHas = {"PIN accepted"}},
      {.name = "PinFromEnvironment",
       .argv = {"login", "--pin-env", "SMTOOL_TEST_PIN"},
       .stdoutHas = {"PIN accepted"},
       .env = {{"SMTOOL_TEST_PIN", kPin}}},
      {.name = "PinOnCommandLineWarns",
       .argv = {"login", "--pin", kPin},
       .stdoutHas = {"PIN accepted"},
       .stderrHas = "other users can see it"},
      {.name = "NoPinSourceAndNoTerminal", .argv = {"login"}, .exit = 2, .stderrHas = "--pin-file"},
      {.name = "EmptyPinEnvironment",
       .argv = {"login", "--pin-env", "SMTOOL_UNSET_VARIABLE"},
       .exit = 2,
       .stderrHas = "is not set"},
      {.name = "WrongPin", .argv = {"--pin-file", "{badpin}", "login"}, .exit = 4, .stderrHas = "wrong PIN (status 9, SM_E_PASSWORD)"},
      {.name = "WrongPinJson",
       .argv = {"--json", "--pin-file", "{badpin}", "login"},
       .exit = 4,
       .json = {{"/error/status", 9}, {"/error/name", "SM_E_PASSWORD"}}},
      {.name = "LockedAfterThreeWrongPins",
       .argv = {"--pin-file", "{pin}", "login"},
       .before = {{{"--pin-file", "{badpin}", "login"}, 4},
                  {{"--pin-file", "{badpin}", "login"}, 4},
                  {{"--pin-file", "{badpin}", "login"}, 4}},
       .exit = 5,
       .stderrHas = "locked"},
      {.name = "PasswdThenLoginWithTheNewPin",
       .argv = {"--pin-env", "NEW", "login"},
       .before = {{{"--pin-file", "{pin}", "passwd", "--new-pin-env", "NEW"}, 0}},
       .stdoutHas = {"PIN accepted"},
       .env = {{"NEW", "a-new-pin-42"}}},

      {.name = "SysCardTextFromAFile",  // the file's line end is not part of the text
       .argv = {"-q", "test", "--syscard-text", "8 bytes!"},
       .before = {{{"--pin-file", "{pin}", "syscard", "-i", "{dir}/eightline"}}},
       .stdoutHas = {"passed"}},

      // A login-only command without a login.
      {.name = "CommandThatNeedsThePin", .argv = {"key", "generate"}, .exit = 2, .stderrHas = "--pin-fd"},

      // Symmetric keys, streams and MACs.
      {.name = "EncryptThenDecrypt",
       .argv = {"--pin-file", "{pin}", "decrypt", "--key", "{0:0}", "-i", "{dir}/cipher"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate", "--type", "aes128"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-i", "{dir}/data", "-o", "{dir}/cipher"}}},
       .stdoutEqualsFile = "data"},
      {.name = "EncryptThenDecryptPositionalFiles",
       .argv = {"--pin-file", "{pin}", "decrypt", "--key", "{0:0}", "{dir}/cipher"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate", "--type", "aes128"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-o", "{dir}/cipher", "{dir}/data"}}},
       .stdoutEqualsFile = "data"},
      {.name = "EncryptEcbWithoutPaddingKeepsTheLength",
       .argv = {"--json", "--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "--mode", "ecb", "--no-padding"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate", "--type", "des3"}}},
       .stdinData = std::string(64, 'x'),
       .json = {{"/length", 64}}},
      {.name = "DecryptOfUnpaddedDataFailsThePadding",  // the last plaintext byte, 'x', is no pad count
       .argv = {"--pin-file", "{pin}", "decrypt", "--key", "{0:0}", "-i", "{dir}/cipher"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "--no-padding", "-i", "{dir}/blocks", "-o",
                    "{dir}/cipher"}}},
       .exit = 1,
       .stderrHas = "status 21"},
      {.name = "MacIsStable",
       .argv = {"-q", "--pin-file", "{pin}", "mac", "--key", "{0:0}", "-i", "{dir}/data"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"-q", "--pin-file", "{pin}", "mac", "--key", "{0:0}", "-i", "{dir}/data"}}},
       .stdoutHas = {"{1:0}\n"}},
      {.name = "StoppedTransfer",
       .argv = {"--json", "--pin-file", "{pin}", "encrypt", "--key", "{0:0}"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}}},
       .stdinData = Pattern(8 * kPiece + 1000, 5),
       .exit = 1,
       .json = {{"/error/status", 28}, {"/error/name", "SM_E_STOPPED"}},
       .during = During::kInterruptAfterFirstPart,
       .firstPart = 4 * kPiece},

      // An output file is replaced only by a command that succeeded.
      {.name = "EncryptWithAnUnknownKeyLeavesTheOutput",
       .argv = {"--pin-file", "{pin}", "encrypt", "--key", "0x9999", "-o", "{dir}/keep", "{dir}/data"},
       .exit = 1,
       .stderrHas = "({dir}/keep left unchanged)",
       .filesAfter = {{"keep", kKeep}}},
      {.name = "DecryptWithTheWrongKeyLeavesTheOutput",
       .argv = {"--pin-file", "{pin}", "decrypt", "--key", "{1:0}", "-o", "{dir}/keep", "{dir}/cipher"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-o", "{dir}/cipher", "{dir}/data"}}},
       .exit = 1,
       .stderrHas = "SM_E_PADDING) ({dir}/keep left unchanged)",
       .filesAfter = {{"keep", kKeep}}},
      {.name = "DecryptWithTheWrongKeyCreatesNoFile",
       .argv = {"--pin-file", "{pin}", "decrypt", "--key", "{1:0}", "-o", "{dir}/new", "{dir}/cipher"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-o", "{dir}/cipher", "{dir}/data"}}},
       .exit = 1,
       .stderrHas = "(nothing written to {dir}/new)",
       .filesAbsent = {"new"}},
      {.name = "StoppedEncryptLeavesTheOutput",
       .argv = {"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-o", "{dir}/keep"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}}},
       .stdinData = Pattern(8 * kPiece + 1000, 5),
       .exit = 1,
       .stderrHas = "stopped by Ctrl-C (status 28, SM_E_STOPPED) ({dir}/keep left unchanged)",
       .filesAfter = {{"keep", kKeep}},
       .during = During::kInterruptAfterFirstPart,
       .firstPart = 4 * kPiece},
      // A removal notice makes the removal the cause, whatever the cut call returned.
      {.name = "RemovedDuringEncryptLeavesTheOutput",
       .argv = {"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-o", "{dir}/keep"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}}},
       .stdinData = Pattern(8 * kPiece + 1000, 6),
       .exit = 3,
       .stderrHas = "the token was removed",
       .filesAfter = {{"keep", kKeep}},
       .during = During::kRemoveAfterFirstPart,
       .firstPart = 4 * kPiece},
      {.name = "RemovedDuringHashExits3",
       .argv = {"--json", "--pin-file", "{pin}", "hash"},
       .stdinData = Pattern(8 * kPiece + 1000, 7),
       .exit = 3,
       .json = {{"/error/exit", 3}},
       .during = During::kRemoveAfterFirstPart,
       .firstPart = 4 * kPiece},
      {.name = "OutputToADeviceIsWrittenDirectly",  // never renamed over /dev/null
       .argv = {"random", "100", "-o", "/dev/null"},
       .stdoutHas = {"/dev/null (100 bytes)"},
       .posixOnly = true},

      // CBC's IV: random by default, given in hex, or zero when asked for.
      {.name = "EncryptingTwiceGivesOtherBytes",
       .argv = {"-q", "md5", "{dir}/c2"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-o", "{dir}/c1", "{dir}/data"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-o", "{dir}/c2", "{dir}/data"}},
                  {{"-q", "md5", "{dir}/c1"}}},
       .stdoutLacks = "{3:0}",
       .fileStarts = {{"c1", Bytes(kIvHeader)}, {"c2", Bytes(kIvHeader)}}},
      {.name = "GivenIvIsCbcWithThatIv",  // the header, then the known ciphertext
       .argv = {"--json", "--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "--iv", kNistIv, "--no-padding"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "import", "--algorithm", "aes128-clear", "-i", "{dir}/nistkey"}}},
       .stdinData = Bytes(kNistPlain),
       .json = {{"/ciphertext", std::string(kIvHeader) + kNistIv + kNistCipher}, {"/iv", kNistIv}}},
      {.name = "DecryptWithAGivenIvOfAFileWithoutHeader",
       .argv = {"--json", "--pin-file", "{pin}", "decrypt", "--key", "{0:0}", "--iv", kNistIv, "--no-padding"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "import", "--algorithm", "aes128-clear", "-i", "{dir}/nistkey"}}},
       .stdinData = Bytes(kNistCipher),
       .json = {{"/plaintext", kNistPlain}}},
      {.name = "DecryptReadsTheIvFromTheHeader",
       .argv = {"--pin-file", "{pin}", "decrypt", "--key", "{0:0}", "{dir}/cipher"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate", "--type", "des3"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "--iv", "0123456789abcdef", "-o", "{dir}/cipher",
                    "{dir}/data"}}},
       .stdoutEqualsFile = "data",
       .fileStarts = {{"cipher", Bytes(std::string(kIvHeader) + "0123456789abcdef0000000000000000")}}},
      {.name = "ShortDataWithAnIvRoundTrips",  // the IV and the padding in the one block
       .argv = {"--pin-file", "{pin}", "decrypt", "--key", "{0:0}", "{dir}/cipher"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "-o", "{dir}/cipher", "{dir}/eight"}}},
       .stdoutEqualsFile = "eight"},
      {.name = "ZeroIvOnlyWhenAskedFor",  // then the same bytes each time, and no header
       .argv = {"-q", "md5", "{dir}/c2"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "--iv", "zero", "-o", "{dir}/c1", "{dir}/data"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "--iv", "zero", "-o", "{dir}/c2", "{dir}/data"}},
                  {{"-q", "md5", "{dir}/c1"}}},
       .stdoutHas = {"{3:0}\n"},
       .stdoutLacks = "534d4956"},
      {.name = "ZeroIvFilesWithoutHeaderStillDecrypt",
       .argv = {"--pin-file", "{pin}", "decrypt", "--key", "{0:0}", "{dir}/cipher"},
       .before = {{{"-q", "--pin-file", "{pin}", "key", "generate"}},
                  {{"--pin-file", "{pin}", "encrypt", "--key", "{0:0}", "--iv", "zero", "-o", "{dir}/cipher", "{dir}/data"}}},
       .stdoutEqualsFile = "data"},
      {.name = "IvIsForCbcOnly",
       .argv = {"--pin-file", "{pin}", "encrypt", "--key", "1", "--mode", "ecb", "--iv", "random"},
       .exit = 2,
       .stderrHas = "--iv: only CBC"},
      {.name = "EncryptHelpNamesTheDefaultIv", .argv = {"encrypt", "--help"}, .stdoutHas = {"random (the default)"}},

      // Signatures and certificates.
      {.name = "SignatureVerifies",
       .argv = {"verify", "--key", "{0:0}", "-i", "{dir}/data", "--signature", "{dir}/sig"},
       .before = {{{"-q", "--pin-file", "{pin}", "rsa", "generate"}},
                  {{"--pin-file", "{pin}", "sign", "--key", "{0:1}", "-i", "{dir}/data", "-o", "{dir}/sig"}}},
       .stdoutHas = {"valid"}},
      {.name = "ChangedByteDoesNotVerify",
       .argv = {"verify", "--key", "{0:0}", "-i", "{dir}/other", "--signature", "{dir}/sig"},
       .before = {{{"-q", "--pin-file", "{pin}", "rsa", "generate"}},
                  {{"--pin-file", "{pin}", "sign", "--key", "{0:1}", "-i", "{dir}/data", "-o", "{dir}/sig"}}},
       .exit = 6,
       .stderrHas = "status 22"},
      {.name = "CertificateVerifiesAgainstItsIssuer",
       .argv = {"--json", "cert", "verify", "--slot", "2", "--issuer-slot", "0"},
       .json = {{"/verified", true}}},
      {.name = "CertificateDoesNotVerifyAgainstItsSubject",
       .argv = {"cert", "verify", "--cert", "{dir}/ca.pem", "--issuer-slot", "1"},
       .before = {{{"cert", "get", "0", "-o", "{dir}/ca.pem"}}},
       .exit = 6,
       .stderrHas = "SM_E_VERIFY"},
      {.name = "CertificatePublicKey", .argv = {"--json", "cert", "pubkey", "--slot", "1"}, .json = {{"/bits", 1024}, {"/exponent", "010001"}}},
      {.name = "NoSuchCertificateSlot", .argv = {"cert", "get", "3"}, .exit = 1, .stderrHas = "status 23"},

      // Memories.
      {.name = "NonVolatileRoundTrip",
       .argv = {"nv", "read", "--offset", "100", "--length", "6000"},
       .before = {{{"--pin-file", "{pin}", "nv", "write", "--offset", "100", "-i", "{dir}/nvdata"}}},
       .stdoutEqualsFile = "nvdata"},
      {.name = "SecureMemoryRoundTrip",
       .argv = {"secmem", "read", "--password-file", "{pw}", "--offset", "10", "--length", "8"},
       .before = {{{"secmem", "write", "--password-file", "{pw}", "--offset", "10", "-i", "{dir}/eight"}}},
       .stdoutEqualsFile = "eight"},
      {.name = "SecureMemoryWrongPassword",
       .argv = {"secmem", "read", "--password-file", "{badpin}", "--offset", "0", "--length", "2"},
       .exit = 4,
       .stderrHas = "wrong secure-memory password"},

      // Removal, missing token, usage.
      {.name = "WatchSeesTheRemoval",
       .argv = {"watch"},
       .stdoutHas = {"waiting", "the token was removed"},
       .during = During::kRemoveAfterFirstLine},
      // A device service that dies takes the token with it. (On Windows the
      // driver reports every removal itself.)
      {.name = "WatchSeesTheServiceDie",
       .argv = {"watch"},
       .exit = 3,
       .stdoutHas = {"waiting"},
       .stderrHas = "watch: the token is gone: the device service in {dev} stopped",
       .during = During::kKillServiceAfterFirstLine,
       .posixOnly = true},
      {.name = "TransferWhenTheServiceDies",
       .argv = {"-q", "--pin-file", "{pin}", "hash"},
       .stdinData = Pattern(8 * kPiece + 1000, 9),
       .exit = 3,
       .stderrHas = "the token is gone: the device service in {dev} stopped",
       .during = During::kKillServiceAfterFirstPart,
       .firstPart = 4 * kPiece,
       .posixOnly = true},
      {.name = "NoToken",
       .argv = {"info"},
       .exit = 3,
       .stderrHas = "no token found in {dev} (nothing listens on trnusb-0)",
       .noToken = true, .posixOnly = true},
      {.name = "NoTokenJson", .argv = {"--json", "random", "4"}, .exit = 3, .json = {{"/error/status", 1}}, .noToken = true, .posixOnly = true},
      {.name = "DiagWithoutToken", .argv = {"diag"}, .exit = 3, .stdoutHas = {"NOT reachable"}, .noToken = true, .posixOnly = true},

      // A device directory the library does not trust: someone else could
      // replace the device socket in it.
      {.name = "DiagDirectoryWritableByOthers",
       .argv = {"diag"},
       .exit = 3,
       .stdoutHas = {"device directory {dev} is writable by others: chmod o-w {dev}", "NOT reachable"},
       .devMode = 0777, .posixOnly = true},
      {.name = "DiagGroupWritableWithoutSticky",
       .argv = {"--json", "diag"},
       .exit = 3,
       .json = {{"/ok", false}, {"/device_dir/trusted", false}, {"/module/opened", false}},
       .devMode = 0770, .posixOnly = true},
      {.name = "DiagGroupWritableWithSticky",
       .argv = {"--json", "diag"},
       .json = {{"/ok", true}, {"/device_dir/trusted", true}, {"/socket/trusted", true}},
       .devMode = 01770, .posixOnly = true},
      {.name = "InfoInAnUntrustedDirectory",
       .argv = {"info"},
       .exit = 3,
       .stderrHas = "the library refuses the token: device directory {dev} is writable by its group without the "
                    "sticky bit: chmod +t {dev}",
       .devMode = 0770, .posixOnly = true},
      {.name = "UnknownCommand", .argv = {"frobnicate"}, .exit = 2, .stderrHas = "subcommand"},
      // A word where a subcommand belongs names it and the nearest one.
      {.name = "MistypedCommandSuggestsTheNearest",
       .argv = {"encypt"},
       .exit = 2,
       .stderrHas = "smtool: unknown subcommand 'encypt': did you mean 'encrypt'?"},
      {.name = "MistypedSubcommandSuggestsTheNearest",
       .argv = {"--pin-file", "{pin}", "rsa", "genrate"},
       .exit = 2,
       .stderrHas = "smtool: unknown subcommand 'rsa genrate': did you mean 'rsa generate'?"},
      {.name = "MistypedCommandJson",
       .argv = {"--json", "encypt"},
       .exit = 2,
       .json = {{"/error/exit", 2}, {"/error/message", "unknown subcommand 'encypt': did you mean 'encrypt'? (see smtool --help)"}}},
      {.name = "ParserErrorInPlainWords",
       .argv = {"info", "--bogus"},
       .exit = 2,
       .stderrHas = "smtool: info: unexpected argument: --bogus (see smtool info --help)"},
      {.name = "GroupWithoutItsSubcommand",
       .argv = {"kek"},
       .exit = 2,
       .stderrHas = "smtool: kek needs a subcommand: import, destroy, write, read"},
      // The hint to start a soft token or set the variable only where it fits.
      {.name = "NoTokenWithDeviceDirNamesNoVariable",
       .argv = {"info"},
       .exit = 3,
       .stderrHas = "no token found in {dev} (nothing listens on trnusb-0): start the soft token there or check --device-dir",
       .stderrLacks = "SECMODULE_DEVICE_DIR",
       .noToken = true, .posixOnly = true},
      {.name = "NoTokenAfterTheRemoval",
       .argv = {"info"},
       .exit = 3,
       .stderrHas = "the token was removed from the soft token there: insert it",
       .stderrLacks = "start the soft token",
       .removedFirst = true, .posixOnly = true},
      {.name = "DeviceDirectoryIsAPlainFile",
       .argv = {"info"},
       .exit = 3,
       .stderrHas = "no token found: {dir}/data is not a directory",
       .stderrLacks = "start the soft token",
       .deviceDir = "{dir}/data", .posixOnly = true},
      {.name = "WrongPinSaysTheTriesLeft",
       .argv = {"--pin-file", "{badpin}", "login"},
       .exit = 4,
       .stderrHas = "wrong PIN (status 9, SM_E_PASSWORD); 2 tries left before the PIN locks"},
      {.name = "WrongPinSaysTheNextOneLocks",
       .argv = {"--pin-file", "{badpin}", "encrypt", "--key", "1", "{dir}/data"},
       .before = {{{"--pin-file", "{badpin}", "login"}, 4}},
       .exit = 4,
       .stderrHas = "1 try left: the next wrong PIN locks the token"},
      {.name = "WrongSecureMemoryPasswordSaysTheTriesLeft",
       .argv = {"secmem", "read", "--password-file", "{badpin}", "--offset", "0", "--length", "2"},
       .exit = 4,
       .stderrHas = "2 tries left before the secure-memory password locks"},
      {.name = "CtrlCAtThePinPrompt",
       .argv = {"login"},
       .exit = 130,
       .stderrHas = "smtool: interrupted by Ctrl-C while asking for the PIN",
       .during = During::kInterruptAtPrompt, .posixOnly = true},

      {.name = "RandomNeedsALength", .argv = {"random", "0"}, .exit = 2, .stderrHas = "not in range"},
      {.name = "SelftestWithPin",
       .argv = {"--pin-file", "{pin}", "selftest"},
       .stdoutHas = {"ok    signature", "selftest: passed (13 passed, 0 failed, 0 skipped)"}},
      {.name = "SelftestWithoutPinSkips", .argv = {"-q", "selftest"}, .stdoutHas = {"passed (8 passed, 0 failed, 5 skipped)"}},
  };
  return cases;
}

// ---- the fixture -----------------------------------------------------------

// Provisions one token per test binary (key generation is the slow part);
// each case serves a fresh copy of its store from its own device directory.
class SmtoolTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    templateDir_ = new fs::path(sm::test::MakePrivateDir("smtool-template"));
    WriteText(*templateDir_ / "pin", std::string(kPin) + "\n");
    WriteText(*templateDir_ / "pw", std::string(kPassword) + "\n");
    const Result r = RunSync({SMTOKEND_PATH, "init", "--state-dir", (*templateDir_ / "state").string(), "--pin-file",
                              (*templateDir_ / "pin").string(), "--secure-password-file",
                              (*templateDir_ / "pw").string(), "--kdf-iterations", "1000", "--weak-kdf-for-tests"});
    ASSERT_EQ(r.exit, 0) << r.err;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*templateDir_, ec);
    delete templateDir_;
  }

  void SetUp() override {
    if (kWindows && GetParam().posixOnly) GTEST_SKIP() << "needs a device directory or a descriptor beyond stdin";
    dir_ = sm::test::MakePrivateDir("smtool-case");
    // Behind the test driver, the device directory is the one that
    // wintest/bridge-ctl.sh makes in its run directory.
    dev_ = kWindows ? dir_ / "run" / "device" : dir_ / "dev";
    state_ = dir_ / "state";
    WriteText(dir_ / "pin", std::string(kPin) + "\n");
    WriteText(dir_ / "badpin", std::string(kWrongPin) + "\n");
    WriteText(dir_ / "pw", std::string(kPassword) + "\n");
    WriteText(dir_ / "data", kData);
    WriteText(dir_ / "other", Changed(kData));
    WriteText(dir_ / "nvdata", Pattern(6000, 3));
    WriteText(dir_ / "eight", "8 bytes!");
    WriteText(dir_ / "eightline", "8 bytes!\n");
    WriteText(dir_ / "blocks", std::string(32, 'x'));
    WriteText(dir_ / "keep", kKeep);
    WriteText(dir_ / "nistkey", kNistKeyBlob);
    fs::create_directories(dev_);
    fs::permissions(dev_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(state_);
    fs::permissions(state_, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(*templateDir_ / "state" / "token.db", state_ / "token.db");
    fs::permissions(state_ / "token.db", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    if (!GetParam().noToken) StartToken();
    if (GetParam().devMode != 0) fs::permissions(dev_, static_cast<fs::perms>(GetParam().devMode), fs::perm_options::replace);
  }

  void TearDown() override {
    StopToken();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void StartToken() {
#ifdef SMTOOL_EXE
    ProcessSpec bridge;
    bridge.argv = {BRIDGE_CTL, "start", "--smtokend", SMTOKEND_PATH, "--state-dir", state_.string(), "--run-dir",
                   (dir_ / "run").string()};
    bridge.stderrFile = (dir_ / "bridge-ctl.log").string();
    const Result started = RunProcess(bridge);
    ASSERT_EQ(started.exit, 0) << ReadText(dir_ / "bridge-ctl.log") << ReadText(dir_ / "run" / "smtokend.log");
    bridgeStarted_ = true;
    return;
#endif
    ProcessSpec spec;
    spec.argv = {SMTOKEND_PATH, "--state-dir", state_.string(), "--device-dir", dev_.string(), "--daemon",
                 "--pid-file", (dir_ / "pid").string(), "--log-level", "error"};
    spec.stderrFile = (dir_ / "smtokend.log").string();
    const Result r = RunProcess(spec);
    ASSERT_EQ(r.exit, 0) << ReadText(dir_ / "smtokend.log");  // the parent returns once the sockets are up
    pid_ = std::stoi(ReadText(dir_ / "pid"));
  }

  // Ends the daemon with `signal` and waits for it: it holds the state
  // directory's lock until it exits, so taking that lock is the wait.
  void StopToken(int signal = SIGTERM) {
#ifdef SMTOOL_EXE
    if (bridgeStarted_) {
      EXPECT_EQ(RunSync({BRIDGE_CTL, "stop", "--run-dir", (dir_ / "run").string()}).exit, 0);
    }
    bridgeStarted_ = false;
#endif
    if (pid_ <= 0) return;
    const int lock = ::open((state_ / "smtokend.lock").c_str(), O_RDWR | O_CLOEXEC);
    kill(pid_, signal);
    if (lock >= 0) {
      while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
      }
      ::close(lock);
    }
    pid_ = 0;
  }

  std::string Fill(std::string s, const std::vector<std::vector<std::string>>& captured) const {
    const std::map<std::string, std::string> names = {{"{pin}", (dir_ / "pin").string()},
                                                      {"{badpin}", (dir_ / "badpin").string()},
                                                      {"{pw}", (dir_ / "pw").string()},
                                                      {"{dir}", dir_.string()},
                                                      {"{dev}", dev_.string()}};
    for (const auto& [k, v] : names) {
      for (std::size_t at = s.find(k); at != std::string::npos; at = s.find(k)) s.replace(at, k.size(), v);
    }
    for (std::size_t step = 0; step < captured.size(); ++step) {
      for (std::size_t line = 0; line < captured[step].size(); ++line) {
        const std::string k = "{" + std::to_string(step) + ":" + std::to_string(line) + "}";
        for (std::size_t at = s.find(k); at != std::string::npos; at = s.find(k)) {
          s.replace(at, k.size(), captured[step][line]);
        }
      }
    }
    return s;
  }

  std::vector<std::string> Argv(const std::vector<std::string>& args,
                                const std::vector<std::vector<std::string>>& captured) const {
#ifdef SMTOOL_EXE
    std::vector<std::string> argv = {"wine", SMTOOL_EXE};
#else
    const std::string& deviceDir = GetParam().deviceDir;
    std::vector<std::string> argv = {SMTOOL_PATH, "--device-dir", deviceDir.empty() ? dev_.string() : Fill(deviceDir, {})};
#endif
    for (const std::string& a : args) argv.push_back(Fill(a, captured));
    return argv;
  }

  static inline fs::path* templateDir_ = nullptr;
  fs::path dir_, dev_, state_;
  pid_t pid_ = 0;
  bool bridgeStarted_ = false;
};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_P(SmtoolTest, Case) {
  const Case& c = GetParam();
  const std::vector<std::string> pullToken = {SMTOKEND_PATH, "ctl", "--device-dir", dev_.string(), "remove"};
  if (c.removedFirst) {
    ASSERT_EQ(RunSync(pullToken).exit, 0);
  }
  std::vector<std::vector<std::string>> captured;
  for (const Step& step : c.before) {
    ProcessSpec before;
    before.argv = Argv(step.argv, captured);
    before.env = c.env;
    const Result r = RunProcess(before);
    ASSERT_EQ(r.exit, step.exit) << "before-step failed:\n" << r.out << r.err;
    captured.push_back(Lines(r.out));
  }
  ProcessSpec spec;
  spec.argv = Argv(c.argv, captured);
  spec.stdinData = c.stdinData;
  spec.env = c.env;
  if (c.pinOnFd3) spec.fd3 = std::string(kPin) + "\n";
  spec.during = c.during;
  spec.firstPart = c.firstPart;
  spec.onFirstLine = pullToken;
  spec.killService = [this] { StopToken(SIGKILL); };
  const Result r = RunProcess(spec);

  EXPECT_EQ(r.exit, c.exit) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  for (const std::string& want : c.stdoutHas) {
    EXPECT_NE(r.out.find(Fill(want, captured)), std::string::npos) << r.out;
  }
  if (!c.json.empty()) {
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not one JSON document:\n" << r.out;
    for (const auto& [pointer, value] : c.json) {
      const nlohmann::json::json_pointer p(pointer);
      ASSERT_TRUE(doc.contains(p)) << pointer << " missing in\n" << r.out;
      EXPECT_EQ(doc.at(p), value) << pointer;
    }
  }
  if (!c.stdoutEqualsFile.empty()) {
    EXPECT_TRUE(r.out == ReadText(dir_ / c.stdoutEqualsFile)) << r.out.size() << " bytes";
  }
  if (c.stdoutBytes >= 0) {
    EXPECT_EQ(static_cast<long>(r.out.size()), c.stdoutBytes);
  }
  if (!c.stdoutLacks.empty()) {
    EXPECT_EQ(r.out.find(Fill(c.stdoutLacks, captured)), std::string::npos) << r.out;
  }
  if (!c.stderrLacks.empty()) {
    EXPECT_EQ(r.err.find(Fill(c.stderrLacks, captured)), std::string::npos) << r.err;
  }
  for (const auto& [name, content] : c.filesAfter) {
    EXPECT_TRUE(ReadText(dir_ / name) == content) << name << " holds " << ReadText(dir_ / name).size() << " bytes";
  }
  for (const auto& [name, start] : c.fileStarts) {
    EXPECT_EQ(ReadText(dir_ / name).substr(0, start.size()), start) << name;
  }
  for (const std::string& name : c.filesAbsent) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  }
  // Output files are written beside their target and renamed into place:
  // nothing of a temporary file stays behind, whatever happened.
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".smtool-"), std::string::npos) << e.path();
  }
  // stderr carries prompts, progress and the error only; with no terminal
  // there is neither prompt nor progress.
  if (c.stderrHas.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(Fill(c.stderrHas, captured)), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SmtoolTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
