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

// Called first of all in the program, before any secret is read: keeps
// what the process holds out of the dumps the system would make of it. On
// Linux the process is not dumpable (a crash leaves no core file, and other
// processes of the same user may not attach to it or read its memory); on
// Windows a crash does not invoke Windows Error Reporting, and where a
// report is made anyway it carries no heap.
void KeepOutOfDumps();

// Memory for a secret: whole pages of its own, locked in RAM where the limit
// allows (RLIMIT_MEMLOCK, the working set; a failed lock is not an error)
// and left out of dumps where the system offers it (MADV_DONTDUMP,
// WerRegisterExcludedMemoryBlock). FreeSecretPages wipes them before they
// go back. Throws std::bad_alloc when no pages can be had.
void* AllocateSecretPages(std::size_t bytes);
void FreeSecretPages(void* pages, std::size_t bytes) noexcept;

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

// Output files are replaced whole (ReplacingFile in output.h): written to a
// new file beside the target, which takes the target's place only once the
// command has succeeded. What is at `path` now: nothing, a regular file (the
// one to replace: `resolved` is its real path, symbolic links followed), or
// something else (a device, a pipe), which is written directly.
enum class Target { kMissing, kRegular, kOther };
Target InspectTarget(const std::string& path, std::string& resolved);
// Creates a new file beside `target` (same directory, a hidden name that
// begins with the target's and holds ".smtool-"), writable by its owner
// only, or with the mode of an existing target. Its descriptor and its
// path in `temp`, or -1 and the system's reason in `why`.
int CreateBeside(const std::string& target, std::string& temp, std::string& why);
// Writes the file's data through to the disk and closes it: empty, or the
// system's reason (the descriptor is closed either way).
std::string SyncAndClose(int fd);
// Puts `temp` in the place of `target` in one step and makes the change
// durable (the rename and its directory synced on POSIX; MoveFileEx with
// MOVEFILE_WRITE_THROUGH on Windows): empty, or the system's reason.
std::string ReplaceWith(const std::string& temp, const std::string& target);
void RemoveFile(const std::string& path);
// The file that the second Ctrl-C, which ends the tool at once, removes on
// its way out (nullptr: none). The text must stay valid until cleared.
void RemoveOnForcedExit(const char* path);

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
  // True once the event is signalled, waiting up to `milliseconds` for it.
  bool SignalledWithin(int milliseconds) const;
  // Waits without limit until the event is signalled (true) or Ctrl-C is
  // pressed (false). Throws a ToolError when the system refuses the wait.
  bool WaitOrInterrupt() const;

 private:
  std::uintptr_t event_;
};

}  // namespace smtool
