// A dump of a running process, for the tests that search one for secrets:
// gcore (gdb, one of the test dependencies: scripts/install-deps.sh) writes
// it, and the search covers the process's memory as the dump holds it.
// POSIX only; header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace sm::test {

inline constexpr const char* kGcorePath = "/usr/bin/gcore";

// Runs gcore on `pid` with the dump going into `dir`: the dump's path, or
// an empty path when gcore failed or wrote none. gcore must be allowed to
// attach (root may attach to any process; another user's process only
// where it is dumpable and Yama lets it).
inline std::filesystem::path TakeCoreDump(pid_t pid, const std::filesystem::path& dir) {
  const std::string prefix = (dir / "core").string();
  const std::string pidText = std::to_string(pid);
  char* argv[] = {const_cast<char*>("gcore"), const_cast<char*>("-o"), const_cast<char*>(prefix.c_str()),
                  const_cast<char*>(pidText.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t gcore = -1;
  const bool started = posix_spawn(&gcore, kGcorePath, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (!started || waitpid(gcore, &status, 0) != gcore || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::filesystem::path core = prefix + "." + pidText;
  return std::filesystem::exists(core) ? core : std::filesystem::path();
}

// The process's memory as the ELF64 little-endian core at `path` holds it:
// the contents of its loadable segments; empty for anything else. The notes
// (the threads' registers) are left out: the vector registers may still
// hold the last bytes the process copied, whoever copied them, and no C++
// code can promise to clear them.
inline std::vector<std::uint8_t> CoreMemory(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> core((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(core[at] | core[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
  auto u64 = [&](std::size_t at) { return static_cast<std::uint64_t>(u32(at)) | static_cast<std::uint64_t>(u32(at + 4)) << 32; };
  std::vector<std::uint8_t> memory;
  if (core.size() < 64 || std::memcmp(core.data(), "\177ELF\2\1", 6) != 0) return memory;
  const std::uint64_t phoff = u64(0x20);
  const std::uint16_t phentsize = u16(0x36), phnum = u16(0x38);
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + std::size_t{i} * phentsize;
    if (ph + 56 > core.size() || u32(ph) != 1) continue;  // PT_LOAD
    const std::uint64_t offset = u64(ph + 8), size = u64(ph + 32);
    if (offset > core.size() || size > core.size() - offset) continue;
    memory.insert(memory.end(), core.begin() + static_cast<std::ptrdiff_t>(offset),
                  core.begin() + static_cast<std::ptrdiff_t>(offset + size));
  }
  return memory;
}

}  // namespace sm::test
