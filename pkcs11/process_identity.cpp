#include "process_identity.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace p11 {

#ifdef _WIN32

namespace {

std::uint64_t Ticks(const FILETIME& time) {
  return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// The creation time of the open process `process`; 0 when it cannot be read.
std::uint64_t CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return Ticks(created);
}

}  // namespace

ProcessIdentity ThisProcess() {
  ProcessIdentity self;
  self.pid = GetCurrentProcessId();
  self.start = CreationTime(GetCurrentProcess());
  return self;
}

Liveness Check(const ProcessIdentity& owner) {
  const ProcessIdentity self = ThisProcess();
  if (owner.boot != self.boot || owner.pidNamespace != self.pidNamespace) return Liveness::kGone;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner.pid);
  if (process == nullptr) {
    // No such process; any other refusal (access denied) is one that runs.
    return GetLastError() == ERROR_INVALID_PARAMETER ? Liveness::kGone : Liveness::kUnknown;
  }
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  const std::uint64_t created = CreationTime(process);
  CloseHandle(process);
  if (created == 0) return Liveness::kUnknown;
  return running && created == owner.start ? Liveness::kAlive : Liveness::kGone;
}

#else

namespace {

// The state (field 3) and start time (field 22) of /proc/<pid>/stat; false
// when there is no such process or the file does not read as one. The
// command name (field 2) is in parentheses and may hold anything, so the
// fields are counted from its last ')'.
bool ReadStat(const std::string& pid, char* state, std::uint64_t* start) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string text;
  if (!file || !std::getline(file, text)) return false;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    if (number == 3) *state = field.empty() ? '?' : field[0];
    if (number == 22) {
      char* end = nullptr;
      *start = std::strtoull(field.c_str(), &end, 10);
      return end != field.c_str() && *end == '\0';
    }
  }
  return false;
}

std::uint64_t BootId() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string text;
  if (!file || !std::getline(file, text)) return 0;
  std::uint64_t boot = 0;
  int digits = 0;
  for (char c : text) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (value < 0) continue;
    boot = boot << 4 | static_cast<std::uint64_t>(value);
    if (++digits == 16) break;
  }
  return digits == 16 ? boot : 0;
}

std::uint64_t PidNamespace() {
  struct stat info {};
  if (stat("/proc/self/ns/pid", &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_ino);
}

}  // namespace

ProcessIdentity ThisProcess() {
  ProcessIdentity self;
  self.boot = BootId();
  self.pidNamespace = PidNamespace();
  self.pid = static_cast<std::uint32_t>(getpid());
  char state = 0;
  if (!ReadStat("self", &state, &self.start)) self.start = 0;
  return self;
}

Liveness Check(const ProcessIdentity& owner) {
  const ProcessIdentity self = ThisProcess();
  // Without /proc nothing can be told, not even the boot.
  if (self.boot == 0 || self.start == 0) return Liveness::kUnknown;
  if (owner.boot != self.boot) return Liveness::kGone;
  if (owner.pidNamespace != self.pidNamespace) return Liveness::kUnknown;
  char state = 0;
  std::uint64_t start = 0;
  if (!ReadStat(std::to_string(owner.pid), &state, &start)) return Liveness::kGone;
  // A process of the same pid started later is another one; a zombie has
  // ended and only waits for its parent.
  if (start != owner.start || state == 'Z' || state == 'X') return Liveness::kGone;
  return Liveness::kAlive;
}

#endif

}  // namespace p11
