// What the soft-token fuzzers share: reporting a fault, scratch folders for
// token stores and sockets, and provisioning the one token every input
// starts from (PIN "4711-pin", secure-memory password "secure-pw", a fast
// key derivation).
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "token/provision.h"

namespace sm::fuzz {

// Says what went wrong, prefixed with the fuzzer's name, and aborts so the
// fuzzer records the input.
[[noreturn]] inline void Fault(const char* fuzzer, const char* what, unsigned long value) {
  std::fprintf(stderr, "%s: %s (%lu)\n", fuzzer, what, value);
  std::abort();
}

// A new empty folder named after `stem`, in /dev/shm when there is one.
inline std::filesystem::path MakeScratchDir(const char* fuzzer, const char* stem) {
  namespace fs = std::filesystem;
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) Fault(fuzzer, "mkdtemp", static_cast<unsigned long>(errno));
  return pattern;
}

// Provisions the fuzzers' token store in `dir`; aborts when that fails.
inline void ProvisionFuzzToken(const char* fuzzer, const std::filesystem::path& dir) {
  namespace st = sm::softtoken;
  st::ProvisionOptions options;
  const std::string pin = "4711-pin", password = "secure-pw";
  options.pin = st::LockedBytes(st::Bytes(pin.begin(), pin.end()));
  options.secureMemoryPassword = st::LockedBytes(st::Bytes(password.begin(), password.end()));
  options.kdfIterations = 1000;
  options.weakKdfForTests = true;
  std::string error;
  if (!st::Provision(dir, options, error)) Fault(fuzzer, "provisioning failed", 0);
}

}  // namespace sm::fuzz
