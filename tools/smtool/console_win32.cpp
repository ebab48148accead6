// The console of console.h on Windows: SetConsoleCtrlHandler for Ctrl-C,
// the console (CONIN$, CONOUT$) with ENABLE_ECHO_INPUT cleared for secrets,
// an unnamed manual-reset event as the remove event.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/core.h>

#include "console.h"
#include "output.h"
#include "secrets.h"

namespace smtool {

namespace {

std::atomic<bool> g_interrupted{false};
// The output being written, for the second Ctrl-C to remove: it is open
// with FILE_SHARE_DELETE, so the removal takes effect when the process ends.
std::atomic<const char*> g_removeOnExit{nullptr};
// Set by the first Ctrl-C, for the waits that Ctrl-C ends (watch). Made
// before the handler is installed and never closed.
HANDLE g_interruptEvent = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // Second Ctrl-C: the user insists, and the default handler ends the process.
  if (g_interrupted.exchange(true)) {
    if (const char* path = g_removeOnExit.load()) DeleteFileA(path);
    return FALSE;
  }
  SetEvent(g_interruptEvent);
  return TRUE;
}

HANDLE Handle(std::uintptr_t event) { return reinterpret_cast<HANDLE>(event); }

// Reads one line from the console a character at a time, so that nothing
// after it is consumed. Ctrl-C ends a console read with nothing read, and
// OnControl may run only after the read has returned: a read of nothing is
// the interruption.
Ask ReadHiddenLine(HANDLE in, SecretText& out, std::string& why) {
  while (true) {
    char c = 0;
    DWORD n = 0;
    if (!ReadConsoleA(in, &c, 1, &n, nullptr)) {
      if (Interrupted() || GetLastError() == ERROR_OPERATION_ABORTED) return Ask::kInterrupted;
      why = ErrorText(GetLastError());
      return Ask::kFailed;
    }
    if (n == 0) return Ask::kInterrupted;
    if (c == '\n') break;
    if (!out.Push(c)) return Ask::kTooLong;
  }
  out.TrimCarriageReturn();
  return Ask::kOk;
}

// A function of kernel32 that older systems (and Wine) may lack: looked up
// at run time, so that smtool.exe starts everywhere.
template <typename F>
F Kernel32(const char* name) {
  const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  return kernel32 != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel32, name))) : nullptr;
}

}  // namespace

void KeepOutOfDumps() {
  // No Windows Error Reporting for a crash, nor a dialog for a missing
  // drive; the mode is the process's, read back first so nothing else is
  // lost.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // Where a report is made all the same, without the heap.
  constexpr DWORD kNoHeap = 0x4;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  if (const auto setFlags = Kernel32<HRESULT(WINAPI*)(DWORD)>("WerSetFlags")) setFlags(kNoHeap);
}

void* AllocateSecretPages(std::size_t bytes) {
  const std::size_t length = bytes == 0 ? 1 : bytes;
  void* p = VirtualAlloc(nullptr, length, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  // Best effort: beyond the working set's minimum the pages stay pageable.
  VirtualLock(p, length);
  if (const auto exclude = Kernel32<HRESULT(WINAPI*)(PVOID, DWORD)>("WerRegisterExcludedMemoryBlock")) {
    exclude(p, static_cast<DWORD>(length));
  }
  return p;
}

void FreeSecretPages(void* pages, std::size_t bytes) noexcept {
  if (pages == nullptr) return;
  const std::size_t length = bytes == 0 ? 1 : bytes;
  if (const auto include = Kernel32<HRESULT(WINAPI*)(PVOID)>("WerUnregisterExcludedMemoryBlock")) include(pages);
  SecureZeroMemory(pages, length);
  VirtualUnlock(pages, length);
  VirtualFree(pages, 0, MEM_RELEASE);
}

void PrepareProcess() {
  g_interruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnControl, TRUE);
  // Data goes through the standard streams as it is, and text lines end in
  // "\n" as on POSIX.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

bool Interrupted() { return g_interrupted.load(); }

bool IsTerminal(int fd) {
  // _isatty is true for any character device, NUL included; only a console
  // has a console mode.
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int OpenForReading(const std::string& path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int OpenForWriting(const std::string& path) {
  // The file takes the directory's access rules; the mode only decides
  // whether it is read-only.
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

std::uint64_t RegularFileSize(int fd) {
  struct _stat64 st {};
  if (_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) return static_cast<std::uint64_t>(st.st_size);
  return 0;
}

Target InspectTarget(const std::string& path, std::string& resolved) {
  resolved = path;
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Target::kMissing : Target::kOther;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return Target::kOther;
  // NUL, CON and the like have no attributes of a device here but are not files.
  struct _stat64 st {};
  if (_stat64(path.c_str(), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return Target::kOther;
  return Target::kRegular;
}

int CreateBeside(const std::string& target, std::string& temp, std::string& why) {
  const std::size_t slash = target.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = fmt::format("{}.{}.smtool-{:08x}{:04x}", dir, name, GetTickCount(),
                                         (GetCurrentProcessId() + attempt * 7919) & 0xFFFF);
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      why = ErrorText(GetLastError());
      return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      why = std::strerror(errno);
      CloseHandle(h);
      DeleteFileA(path.c_str());
      return -1;
    }
    temp = path;
    return fd;
  }
  why = "no free name for a temporary file";
  return -1;
}

std::string SyncAndClose(int fd) {
  std::string why;
  if (_commit(fd) != 0) why = std::strerror(errno);
  if (_close(fd) != 0 && why.empty()) why = std::strerror(errno);
  return why;
}

std::string ReplaceWith(const std::string& temp, const std::string& target) {
  if (!MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ErrorText(GetLastError());
  }
  return {};
}

void RemoveFile(const std::string& path) { DeleteFileA(path.c_str()); }

void RemoveOnForcedExit(const char* path) { g_removeOnExit.store(path); }

Ask AskWithoutEcho(std::string_view prompt, SecretText& out, std::string& why) {
  const HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Ask::kNoTerminal;
  DWORD saved = 0;
  if (!GetConsoleMode(in, &saved)) {
    CloseHandle(in);
    return Ask::kNoTerminal;
  }
  const HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  // Line input with Ctrl-C handled by OnControl, without echo.
  SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  DWORD written = 0;
  if (screen != INVALID_HANDLE_VALUE) {
    WriteConsoleA(screen, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
  }
  const Ask result = ReadHiddenLine(in, out, why);
  SetConsoleMode(in, saved);
  if (screen != INVALID_HANDLE_VALUE) {
    WriteConsoleA(screen, "\r\n", 2, &written, nullptr);
    CloseHandle(screen);
  }
  CloseHandle(in);
  return result;
}

std::string ErrorText(unsigned long code) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = fmt::format("error {}", code);
  return message;
}

void Wipe(void* data, std::size_t length) {
  if (length > 0) SecureZeroMemory(data, length);
}

RemoveEvent::RemoveEvent() {
  const HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) {
    throw ToolError(Exit::kFailure, fmt::format("cannot make the remove event: {}", ErrorText(GetLastError())));
  }
  event_ = reinterpret_cast<std::uintptr_t>(h);
}

RemoveEvent::~RemoveEvent() { CloseHandle(Handle(event_)); }

// A handle of a 32-bit process fits the 32-bit argument.
std::uint32_t RemoveEvent::value() const { return static_cast<std::uint32_t>(event_); }

bool RemoveEvent::Signalled() const { return SignalledWithin(0); }

bool RemoveEvent::SignalledWithin(int milliseconds) const {
  return WaitForSingleObject(Handle(event_), static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
}

bool RemoveEvent::WaitOrInterrupt() const {
  // The removal comes first when both are signalled.
  const HANDLE events[2] = {Handle(event_), g_interruptEvent};
  const DWORD rc = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (rc == WAIT_OBJECT_0) return true;
  if (rc == WAIT_OBJECT_0 + 1) return false;
  throw ToolError(Exit::kFailure, fmt::format("watch: waiting failed: {}", ErrorText(GetLastError())));
}

}  // namespace smtool
