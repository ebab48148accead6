// Where the debug log's lines go on Windows (base/debug_log.h): the file
// SECMODULE_DEBUG_FILE names, opened once at the first line for appending;
// without one, OutputDebugString (for a debugger or DebugView, as a
// program without a console has no standard error) and standard error
// where the process has one. A reparse point (a symbolic link or junction)
// or anything but a disk file in the file's place is refused, and the
// lines then go where they would without a file, behind one line that says
// so. A file the log creates gets the default security of its folder.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "platform/device_file.h"

namespace sm::debug_log {
namespace {

void WriteAll(HANDLE file, std::string_view text) noexcept {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void WriteToDebugger(std::string_view text) noexcept {
  char copy[512];
  const std::size_t n = text.size() < sizeof copy - 1 ? text.size() : sizeof copy - 1;
  std::memcpy(copy, text.data(), n);
  copy[n] = '\0';
  OutputDebugStringA(copy);
}

void WriteWithoutFile(std::string_view text) noexcept {
  WriteToDebugger(text);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) WriteAll(error, text);
}

HANDLE OpenSink() noexcept {
  const char* path = std::getenv("SECMODULE_DEBUG_FILE");
  if (path == nullptr || path[0] == '\0') return INVALID_HANDLE_VALUE;
  const HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
      return file;
    }
    error = ERROR_INVALID_PARAMETER;
    CloseHandle(file);
  }
  Line note("secmodule");
  note << "debug log: " << path << " refused (" << platform::SystemErrorName(error)
       << "): a reparse point, not a disk file or not writable; logging to the debugger and standard error";
  WriteWithoutFile(note.Text());
  return INVALID_HANDLE_VALUE;
}

}  // namespace

void Write(std::string_view line) noexcept {
  static const HANDLE file = OpenSink();
  if (file != INVALID_HANDLE_VALUE) {
    WriteAll(file, line);
  } else {
    WriteWithoutFile(line);
  }
}

}  // namespace sm::debug_log

namespace sm::platform {

std::string_view SystemErrorName(std::uint32_t error) {
#define SM_NAMED(code) \
  case code:           \
    return #code;
  switch (error) {
    SM_NAMED(ERROR_SUCCESS)
    SM_NAMED(ERROR_INVALID_FUNCTION)
    SM_NAMED(ERROR_FILE_NOT_FOUND)
    SM_NAMED(ERROR_PATH_NOT_FOUND)
    SM_NAMED(ERROR_ACCESS_DENIED)
    SM_NAMED(ERROR_INVALID_HANDLE)
    SM_NAMED(ERROR_NOT_ENOUGH_MEMORY)
    SM_NAMED(ERROR_OUTOFMEMORY)
    SM_NAMED(ERROR_NOT_READY)
    SM_NAMED(ERROR_BAD_COMMAND)
    SM_NAMED(ERROR_GEN_FAILURE)
    SM_NAMED(ERROR_SHARING_VIOLATION)
    SM_NAMED(ERROR_NOT_SUPPORTED)
    SM_NAMED(ERROR_DEV_NOT_EXIST)
    SM_NAMED(ERROR_INVALID_PARAMETER)
    SM_NAMED(ERROR_BROKEN_PIPE)
    SM_NAMED(ERROR_SEM_TIMEOUT)
    SM_NAMED(ERROR_INSUFFICIENT_BUFFER)
    SM_NAMED(ERROR_ALREADY_EXISTS)
    SM_NAMED(ERROR_PIPE_NOT_CONNECTED)
    SM_NAMED(ERROR_OPERATION_ABORTED)
    SM_NAMED(ERROR_IO_INCOMPLETE)
    SM_NAMED(ERROR_IO_PENDING)
    SM_NAMED(ERROR_DEVICE_NOT_CONNECTED)
    SM_NAMED(ERROR_NO_SYSTEM_RESOURCES)
    default:
      return "system error";
  }
#undef SM_NAMED
}

}  // namespace sm::platform
