// The device file on Windows: the driver's device "\\.\trnusb-N", opened
// for overlapped I/O, and DeviceIoControl requests on it.
//
// Each completion record (the exchange record and the two bulk slots) is an
// OVERLAPPED with an event of its own: the exchange's event is manual-reset
// and not signalled, the slots' events are manual-reset and signalled, so
// that a wait for the first free slot returns at once before any chunk has
// gone out. Every request travels with its record and is waited for to its
// end, also those that the driver is expected to finish at once: on a
// handle opened for overlapped I/O a request without a record may return
// before the driver is done with it.
//
// Shutdown (the removal watcher) cancels every request on the file and
// fails every later one; the file handle itself is closed by the
// destructor, when no operation can still be using it.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/debug_log.h"
#include "platform/device_file.h"
#include "platform/win32/errors.h"

namespace sm::platform {
namespace {

class Win32DeviceFile final : public DeviceFile {
 public:
  struct Record {
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    IoRequest* pending = nullptr;
  };

  explicit Win32DeviceFile(HANDLE file) : file_(file) {}

  ~Win32DeviceFile() override {
    // No request outlives the file: whatever is still pending is cancelled
    // and waited for before the handle goes.
    for (Record& record : records_) {
      if (record.pending != nullptr) {
        CancelIoEx(file_, &record.overlapped);
        Complete(record);
      }
    }
    CloseHandle(file_);
    for (Record& record : records_) {
      if (record.event != nullptr) CloseHandle(record.event);
    }
  }

  // Creates the records' events. False when the system has none to give.
  bool CreateEvents() {
    for (int i = 0; i < kIoRecords; ++i) {
      const bool slot = i != static_cast<int>(IoRecord::kExchange);
      records_[i].event = CreateEventA(nullptr, TRUE, slot ? TRUE : FALSE, nullptr);
      if (records_[i].event == nullptr) return false;
    }
    return true;
  }

  bool Submit(IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> input,
              std::span<std::uint8_t> output) override {
    request.error = 0;
    request.bytesReturned = 0;
    request.output = output;
    Record& record = RecordOf(request);
    if (broken_.load() || record.pending != nullptr || input.size() > kMaxLength || output.size() > kMaxLength) {
      request.state = IoRequest::State::kFailed;
      request.error = broken_.load() ? ERROR_DEVICE_NOT_CONNECTED : ERROR_INVALID_PARAMETER;
      return false;
    }
    record.overlapped = OVERLAPPED{};  // file offset 0
    record.overlapped.hEvent = record.event;
    ResetEvent(record.event);
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(file_, code, const_cast<std::uint8_t*>(input.data()),
                                      static_cast<DWORD>(input.size()), output.data(),
                                      static_cast<DWORD>(output.size()), &returned, &record.overlapped);
    if (done) {
      // Completed at once: the request is over, its record free again.
      request.state = IoRequest::State::kDone;
      request.bytesReturned = returned;
      SignalIfSlot(record);
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      request.state = IoRequest::State::kFailed;
      request.error = error;
      SignalIfSlot(record);
      return false;
    }
    request.state = IoRequest::State::kPending;
    record.pending = &request;
    // A Shutdown that ran between the check above and the submission did
    // not cancel this request: it is cancelled here instead.
    if (broken_.load()) CancelIoEx(file_, &record.overlapped);
    return true;
  }

  // DeviceIoControl takes its input in one piece: head and body are put
  // together in `staging`, which stays alive until the request completes.
  bool SubmitGather(IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> body, std::span<std::uint8_t> staging,
                    std::span<std::uint8_t> output) override {
    const std::size_t length = head.size() + body.size();
    if (length > staging.size()) {
      request.state = IoRequest::State::kFailed;
      request.error = ERROR_INVALID_PARAMETER;
      return false;
    }
    if (!head.empty() && head.data() != staging.data()) std::memmove(staging.data(), head.data(), head.size());
    if (!body.empty()) std::memcpy(staging.data() + head.size(), body.data(), body.size());
    return Submit(request, code, staging.first(length), output);
  }

  void Wait(IoRequest& request) override {
    if (!request.pending()) return;
    Complete(RecordOf(request));
  }

  int WaitFirst(IoRequest& a, IoRequest& b) override {
    if (!a.pending()) return 0;
    if (!b.pending()) return 1;
    const HANDLE events[2] = {RecordOf(a).event, RecordOf(b).event};
    // With both signalled the lower index is reported: a.
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
      Complete(RecordOf(a));
      return 0;
    }
    if (which == WAIT_OBJECT_0 + 1) {
      Complete(RecordOf(b));
      return 1;
    }
    return -1;
  }

  void Shutdown() override {
    broken_.store(true);
    // Ends every request on the file, from every thread, with
    // ERROR_OPERATION_ABORTED; the handle stays open until the destructor.
    CancelIoEx(file_, nullptr);
  }

 private:
  Record& RecordOf(const IoRequest& request) {
    const auto index = static_cast<std::size_t>(request.record);
    return records_[index < records_.size() ? index : 0];
  }

  // A slot's event stands for "no request in flight": a request that never
  // went pending leaves it signalled.
  void SignalIfSlot(Record& record) {
    if (&record != &records_[static_cast<std::size_t>(IoRecord::kExchange)]) SetEvent(record.event);
  }

  // Waits for the record's request to end and files its outcome.
  void Complete(Record& record) {
    IoRequest* request = record.pending;
    if (request == nullptr) return;
    DWORD returned = 0;
    const BOOL ok = GetOverlappedResult(file_, &record.overlapped, &returned, TRUE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    record.pending = nullptr;
    request->bytesReturned = ok ? returned : 0;
    request->error = error;
    request->state = ok ? IoRequest::State::kDone : IoRequest::State::kFailed;
  }

  const HANDLE file_;
  std::atomic<bool> broken_{false};
  std::array<Record, kIoRecords> records_{};
};

}  // namespace

std::unique_ptr<DeviceFile> OpenDeviceFile(std::uint32_t deviceIndex, OsError& error) {
  char path[100];
  std::snprintf(path, sizeof path, "\\\\.\\trnusb-%d", static_cast<int>(deviceIndex));
  const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    error = win32::Translate(code);
    if (debug_log::On()) {
      debug_log::Line line("secmodule");
      line << "device file " << path << " not opened: CreateFile (" << SystemErrorName(code) << ", " << code << ")";
      line.Write();
    }
    return nullptr;
  }
  std::unique_ptr<Win32DeviceFile> device(new (std::nothrow) Win32DeviceFile(file));
  if (!device) {
    CloseHandle(file);
    error = OsError::kNoMemory;
    return nullptr;
  }
  if (!device->CreateEvents()) {
    error = win32::Translate(GetLastError());
    return nullptr;  // the destructor closes the file and the events made
  }
  return device;
}

}  // namespace sm::platform
