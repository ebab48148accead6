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
// The benchmark executable that links it provides sm::platform::OpenDeviceFile
// itself (memory_device.cpp), so the socket device file of the static
// platform component is never linked in.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/device_file.h"

namespace sm::bench {

class MemoryDevice final : public platform::DeviceFile {
 public:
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
