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

#include <fmt/core.h>

#include "console.h"
#include "output.h"
#include "secrets.h"

namespace smtool {

namespace {

std::atomic<bool> g_interrupted{false};
// Set by the first Ctrl-C, for the waits that Ctrl-C ends (watch). Made
// before the handler is installed and never closed.
HANDLE g_interruptEvent = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // Second Ctrl-C: the user insists, and the default handler ends the process.
  if (g_interrupted.exchange(true)) return FALSE;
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

}  // namespace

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

bool RemoveEvent::Signalled() const { return WaitForSingleObject(Handle(event_), 0) == WAIT_OBJECT_0; }

bool RemoveEvent::WaitOrInterrupt() const {
  // The removal comes first when both are signalled.
  const HANDLE events[2] = {Handle(event_), g_interruptEvent};
  const DWORD rc = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (rc == WAIT_OBJECT_0) return true;
  if (rc == WAIT_OBJECT_0 + 1) return false;
  throw ToolError(Exit::kFailure, fmt::format("watch: waiting failed: {}", ErrorText(GetLastError())));
}

}  // namespace smtool
