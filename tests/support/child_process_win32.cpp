/*
 * Starts a child program on Windows with two anonymous pipes as its stdin and stdout, and keeps
 * the parent's pipe ends and the process handle as integers. Write and Read pass bytes over the
 * pipes until Wait closes them, waits without a time limit and stores the exit code. Kill
 * terminates the child first and then goes through the same Wait, which the destructor calls too.
 */
#include "support/child_process.h"

#include <windows.h>

namespace sm::test {
namespace {

// A name with a slash, backslash or colon is kept as it is; for a test running as C:\t\run.exe,
// peer.exe becomes C:\t\peer.exe.
std::string BesideThisProgram(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string self(path, n);
  const std::size_t slash = self.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + program;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) return;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    CloseHandle(inRead);
    CloseHandle(inWrite);
    return;
  }
  // Only the child's ends are inherited.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  const std::string path = BesideThisProgram(program);
  std::string command = "\"" + path + "\"";
  for (const std::string& a : args) command += " \"" + a + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Handle inheritance must be on (the TRUE) for the child to receive the pipe ends named in
  // startup.
  started_ = CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                            &info) != 0;
  CloseHandle(inRead);
  // If the parent kept this write end, Read would block after the child's exit instead of
  // returning 0.
  CloseHandle(outWrite);
  if (!started_) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    return;
  }
  CloseHandle(info.hThread);
  process_ = reinterpret_cast<std::uintptr_t>(info.hProcess);
  toChild_ = reinterpret_cast<std::uintptr_t>(inWrite);
  fromChild_ = reinterpret_cast<std::uintptr_t>(outRead);
}

ChildProcess::~ChildProcess() { Wait(); }

bool ChildProcess::Write(const std::string& text) {
  DWORD written = 0;
  return WriteFile(reinterpret_cast<HANDLE>(toChild_), text.data(), static_cast<DWORD>(text.size()), &written,
                   nullptr) &&
         written == text.size();
}

std::size_t ChildProcess::Read(char* buffer, std::size_t size) {
  DWORD n = 0;
  // ReadFile fails with a broken pipe once no write end is left, so the end of the output and an
  // error both give 0.
  return ReadFile(reinterpret_cast<HANDLE>(fromChild_), buffer, static_cast<DWORD>(size), &n, nullptr) ? n : 0;
}

void ChildProcess::ClosePipes() {
  CloseHandle(reinterpret_cast<HANDLE>(toChild_));
  CloseHandle(reinterpret_cast<HANDLE>(fromChild_));
}

void ChildProcess::Kill() {
  if (!started_ || waited_) return;
  // TerminateProcess only starts the end: Wait returns once the process
  // handle is signalled.
  TerminateProcess(reinterpret_cast<HANDLE>(process_), 9);
  Wait();
}

int ChildProcess::Wait() {
  if (!started_ || waited_) return status_;
  waited_ = true;
  // This comes before the wait, since a child that reads its stdin to the end would otherwise
  // never exit.
  ClosePipes();
  const HANDLE process = reinterpret_cast<HANDLE>(process_);
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code)) {
    status_ = static_cast<int>(code);
  }
  CloseHandle(process);
  return status_;
}

}  // namespace sm::test
