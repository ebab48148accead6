// What smtool needs of the operating system besides the library: the
// standard streams as bytes, Ctrl-C, a terminal to ask for a secret without
// echo, files by C runtime descriptor, the remove event and the wiping of
// secrets. One implementation per system: console_posix.cpp (termios,
// signals, eventfd) and console_win32.cpp (the Windows console,
// SetConsoleCtrlHandler, an event object). Nothing else in smtool includes
// an OS header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace smtool {

class SecretText;

// Called once at start: the first Ctrl-C sets the interrupt flag, which the
// next transfer chunk turns into SM_StopCurrentTask (the command then
// reports status 28), and a second one ends the tool at once; a closed pipe
// makes the write fail rather than end the process; stdin and stdout carry
// bytes unchanged (no line-end translation).
void PrepareProcess();
// True once Ctrl-C has been pressed. Safe from any thread.
bool Interrupted();

// True when the descriptor (0, 1, 2) is an interactive terminal or console.
bool IsTerminal(int fd);

// C runtime descriptors for files, in binary mode and not inherited by
// child processes. -1 with errno set on failure. A file opened for writing
// is created readable by its owner only, or truncated.
int OpenForReading(const std::string& path);
int OpenForWriting(const std::string& path);
// The size of the regular file open on `fd`; 0 for anything else (a pipe).
std::uint64_t RegularFileSize(int fd);

// Asks on the terminal: shows `prompt`, reads one line with echo off and
// puts it into `out` without its line end. `why` says what failed for
// kFailed.
enum class Ask { kOk, kNoTerminal, kTooLong, kInterrupted, kFailed };
Ask AskWithoutEcho(std::string_view prompt, SecretText& out, std::string& why);

// The system's text for an error code: an errno value on POSIX, a
// GetLastError() value on Windows.
std::string ErrorText(unsigned long code);

// Overwrites `length` bytes with zeros in a way the compiler keeps.
void Wipe(void* data, std::size_t length);

// The application's remove event that SM_SetRemoveEvent registers: an
// eventfd on POSIX, an unnamed manual-reset event on Windows. The library
// signals it once when the token is removed.
class RemoveEvent {
 public:
  // Throws a ToolError when the system cannot make the event.
  RemoveEvent();
  ~RemoveEvent();
  RemoveEvent(const RemoveEvent&) = delete;
  RemoveEvent& operator=(const RemoveEvent&) = delete;

  // The value SM_SetRemoveEvent takes: the descriptor or the handle.
  std::uint32_t value() const;
  // True once the event is signalled; does not wait.
  bool Signalled() const;
  // Waits without limit until the event is signalled (true) or Ctrl-C is
  // pressed (false). Throws a ToolError when the system refuses the wait.
  bool WaitOrInterrupt() const;

 private:
  std::uintptr_t event_;
};

}  // namespace smtool
