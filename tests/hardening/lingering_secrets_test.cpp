// Lingering secrets: a process logs in, writes and reads secure memory,
// imports a private key and decrypts (single exchanges and whole chunks),
// all with random canary bytes, and wipes its own copies. A core dump of
// it (gcore) then holds none of the canaries: the library left none in its
// CommandBuffer, bulk slots, socket read buffer or work areas. A control
// canary that the process keeps on purpose proves the dump is searched. The
// search covers the process's memory: the dump's loadable segments.
//
// The calls run in a forked child; this process plays the device and never
// sees its memory.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/chunk_size.h"
#include "base/command_codes.h"
#include "secmodule/secmodule.h"
#include "support/core_dump.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"
#include "support/sanitizers.h"

namespace sm::hardening {
namespace {

using test::Frame;
using test::Reply;
using test::Request;

// The canaries, made by the child and sent to the device side.
struct Canaries {
  char password[25];                   // printable, NUL-terminated
  std::uint8_t key[sizeof(RsaPrivateKeyBlob)];
  std::uint8_t secure[64];             // what secure memory gives back
  std::uint8_t plain[64];              // what decryption gives back
  std::uint8_t control[64];            // kept by the child on purpose
};

void Fill(void* p, std::size_t n) {
  auto* bytes = static_cast<std::uint8_t*>(p);
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = getrandom(bytes + done, n - done, 0);
    if (got > 0) done += static_cast<std::size_t>(got);
  }
}

bool WriteAll(int fd, const void* p, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = write(fd, bytes, n);
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* p, std::size_t n) {
  auto* bytes = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, bytes, n);
    if (r <= 0) return false;
    bytes += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The child: never returns. Reports the calls' statuses, then waits to be
// dumped and killed.
[[noreturn]] void Child(int toParent, int fromParent) {
  static Canaries c;  // static: no stray copy on a stack that later calls reuse
  // gcore is the parent's child, not this one's ancestor: where Yama
  // restricts ptrace to ancestors, this process lets it attach.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  Fill(&c, sizeof c);
  for (std::size_t i = 0; i + 1 < sizeof c.password; ++i) c.password[i] = static_cast<char>('a' + c.password[i] % 26);
  c.password[sizeof c.password - 1] = '\0';
  WriteAll(toParent, &c, sizeof c);
  char go = 0;
  ReadAll(fromParent, &go, 1);

  static std::array<std::uint16_t, 9> statuses;
  static std::uint8_t out[2 * kChunkSize + 64];
  std::uint32_t handle = 0, keyHandle = 0;
  statuses[0] = SM_OpenSecModule(&handle, 0, 0);
  statuses[1] = SM_Login(handle, c.password);
  statuses[2] = SM_WriteSecureMem(handle, 0, c.secure, sizeof c.secure, c.password);
  statuses[3] = SM_ReadSecureMem(handle, 0, out, sizeof c.secure, c.password);
  statuses[4] = SM_ImportPrivateKey(handle, c.key, 0, 2, &keyHandle);
  statuses[5] = SM_DecryptInit(handle, keyHandle, 0);
  statuses[6] = SM_DecryptUpdate(handle, out, sizeof c.plain, out);
  statuses[7] = SM_DecryptUpdate(handle, out, 2 * kChunkSize, out);  // two whole chunks
  statuses[8] = SM_ChangeUserPassword(handle, c.password, c.password);
  // The application's own copies are its business: gone before the dump.
  explicit_bzero(out, sizeof out);
  explicit_bzero(c.password, sizeof c.password);
  explicit_bzero(c.key, sizeof c.key);
  explicit_bzero(c.secure, sizeof c.secure);
  explicit_bzero(c.plain, sizeof c.plain);
  WriteAll(toParent, statuses.data(), sizeof statuses);
  ReadAll(fromParent, &go, 1);  // until killed
  _exit(0);
}

// Under a sanitizer the dump is of a different process: the runtime keeps
// freed blocks in quarantine and maps terabytes of shadow.
using sm::test::kSanitized;

bool Contains(const std::vector<std::uint8_t>& haystack, const std::uint8_t* needle, std::size_t n) {
  return std::search(haystack.begin(), haystack.end(), needle, needle + n) != haystack.end();
}

TEST(LingeringSecrets, ACoreDumpHoldsNoCanary) {
  if (kSanitized) GTEST_SKIP() << "a sanitized process is not dumped: run in the default build";
  // gdb is one of the test dependencies (scripts/install-deps.sh): without
  // it the check fails instead of passing unseen.
  ASSERT_TRUE(std::filesystem::exists(test::kGcorePath)) << "gcore is missing: install gdb (scripts/install-deps.sh)";
  test::TempDeviceDir dir;
  std::mutex mutex;
  Canaries c{};
  test::ScriptedDevice device(dir.path());
  device.SetHandler([&](const Request& r) -> std::optional<Reply> {
    if (r.code != test::kCodeExchange || r.input.size() < 2) return std::nullopt;
    const std::uint16_t code = static_cast<std::uint16_t>(r.input[0] | r.input[1] << 8);
    if (code == command::kOpen) return Reply::Ok(Frame(0, 2, {7, 0}));
    if (code == command::kImportPrivateKey) return Reply::Ok(Frame(0, 2, {0x00, 0x01}));
    const std::size_t room = r.outLength >= 4 ? r.outLength - 4 : 0;
    std::vector<std::uint8_t> data(room, 0);
    std::lock_guard lock(mutex);
    if (code == command::kReadSecureMemory || code == command::kDecryptUpdate) {
      const std::uint8_t* source = code == command::kReadSecureMemory ? c.secure : c.plain;
      for (std::size_t i = 0; i < room; ++i) data[i] = source[i % sizeof c.plain];
    }
    return Reply::Ok(Frame(0, static_cast<std::uint16_t>(room), data));
  });

  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    Child(up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  {
    Canaries got{};
    ASSERT_TRUE(ReadAll(up[0], &got, sizeof got));
    std::lock_guard lock(mutex);
    c = got;
  }
  ASSERT_TRUE(WriteAll(down[1], "g", 1));
  std::array<std::uint16_t, 9> statuses{};
  ASSERT_TRUE(ReadAll(up[0], statuses.data(), sizeof statuses));
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], SM_OK) << "call " << i;

  const std::filesystem::path corePath = test::TakeCoreDump(pid, dir.path());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(up[0]);
  close(down[1]);

  ASSERT_FALSE(corePath.empty()) << "gcore failed or wrote no dump";
  const std::vector<std::uint8_t> core = test::CoreMemory(corePath);
  // HARDENING_KEEP_CORE=1 keeps the dump (and prints its name) for a look
  // at where a canary was found.
  if (std::getenv("HARDENING_KEEP_CORE") != nullptr) {
    const std::filesystem::path kept = std::filesystem::temp_directory_path() / corePath.filename();
    std::filesystem::copy_file(corePath, kept, std::filesystem::copy_options::overwrite_existing);
    std::printf("core kept in %s; plaintext starts", kept.c_str());
    for (int i = 0; i < 8; ++i) std::printf(" %02x", c.plain[i]);
    std::printf("\n");
  }
  std::filesystem::remove(corePath);

  ASSERT_TRUE(Contains(core, c.control, sizeof c.control)) << "the dump does not even hold the control canary";
  EXPECT_FALSE(Contains(core, reinterpret_cast<const std::uint8_t*>(c.password), sizeof c.password - 1))
      << "password";
  for (std::size_t offset = 0; offset + 32 <= sizeof c.key; offset += 64) {
    EXPECT_FALSE(Contains(core, c.key + offset, 32)) << "private key bytes at offset " << offset;
  }
  EXPECT_FALSE(Contains(core, c.secure, 32)) << "secure memory data";
  EXPECT_FALSE(Contains(core, c.plain, 32)) << "plaintext";
}

}  // namespace
}  // namespace sm::hardening
