// MemoryDevice: a device file that answers every request from memory, in
// the calling thread, with no system call and no other thread: what is left
// of a call is the library's own work.
//
// A request stays pending after Submit (as a socket's does) and is answered
// by the Wait or WaitFirst that asks for it, requests in the order they were
// submitted. An exchange is answered with status 0 and a length word that
// fills the output offered (4 bytes of header, the rest data); an open
// request also gets channel 1. The data bytes of an answer are left as the
// output buffer held them: a device writes them by DMA, not with the
// library's CPU, so they are not part of the library's cost. Every other
// driver request succeeds with no output.
//
// A script (SetScript) gives chosen requests a real answer instead: a
// status and the data bytes a token would send, which the device copies in
// as it answers (its DMA, paid the same by every caller on the device).
// That is what lets a client that reads the token's objects, such as the
// PKCS#11 module, run on it: a key's public numbers, a certificate, the
// block of an RSA operation.
//
// The benchmark executable that links it provides sm::platform::OpenDeviceFile
// itself (memory_device.cpp), so the socket device file of the static
// platform component is never linked in.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/device_file.h"

namespace sm::bench {

// The answer to every exchange of `command` whose first argument word
// (the word after the channel) is `argument`, or any with kAnyArgument: the
// status, and when it is 0 the data with its length word.
struct ScriptedAnswer {
  static constexpr int kAnyArgument = -1;
  std::uint16_t command = 0;
  int argument = kAnyArgument;
  std::uint16_t status = 0;
  std::vector<std::uint8_t> data;
};

class MemoryDevice final : public platform::DeviceFile {
 public:
  // The answers every MemoryDevice of the process gives from now on, the
  // first matching entry for a request; null (the start) for none. The
  // script stays the caller's and may be changed between calls.
  static void SetScript(const std::vector<ScriptedAnswer>* script);

  bool Submit(platform::IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> input,
              std::span<std::uint8_t> output) override;
  // Like a socket, it takes the two pieces where they are.
  bool SubmitGather(platform::IoRequest& request, std::uint32_t code, std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> /*body*/, std::span<std::uint8_t> /*staging*/,
                    std::span<std::uint8_t> output) override {
    return Submit(request, code, head, output);
  }
  void Wait(platform::IoRequest& request) override;
  int WaitFirst(platform::IoRequest& a, platform::IoRequest& b) override;
  void Shutdown() override { shut_ = true; }

  // Requests answered so far, for the benchmark's own checks.
  std::uint64_t answered() const { return answered_; }

 private:
  struct Pending {
    platform::IoRequest* request = nullptr;
    std::uint32_t code = 0;
    std::uint16_t command = 0;
    std::uint16_t argument = 0;
    std::uint64_t order = 0;
  };
  void Answer(Pending& pending);
  Pending* Find(const platform::IoRequest& request);

  std::array<Pending, kMaxPending> pending_{};
  std::uint64_t submitted_ = 0;
  std::uint64_t answered_ = 0;
  bool shut_ = false;
};

}  // namespace sm::bench
