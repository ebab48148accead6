// LeanDevice: a device service for tests that make hundreds of thousands of
// exchanges, where the scripted device's request log would grow without
// bound. It keeps no log: each request is answered at once by a function of
// the request, one connection at a time, on one thread.
//
// Requests other than exchanges (registration, recovery) are accepted with
// an empty reply. The open request (command 0) is answered {0, 2, channel}.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace sm::hardening {

class LeanDevice {
 public:
  // Builds the response frame for an exchange: `frame` is the request,
  // `offered` the bytes the library offered to receive. The reply is cut to
  // the offer.
  using Answer = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> frame, std::uint32_t offered)>;

  LeanDevice(const std::filesystem::path& dir, Answer answer, std::uint16_t channel = 7);
  ~LeanDevice();
  LeanDevice(const LeanDevice&) = delete;
  LeanDevice& operator=(const LeanDevice&) = delete;

  std::uint64_t exchanges() const { return exchanges_.load(); }

 private:
  void Serve();
  void ServeConnection(int fd);

  std::filesystem::path path_;
  Answer answer_;
  std::uint16_t channel_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connection_{-1};
  std::atomic<std::uint64_t> exchanges_{0};
  std::thread thread_;
};

// A response frame: status, length word, then `data`.
std::vector<std::uint8_t> ResponseFrame(std::uint16_t status, std::uint16_t lengthWord,
                                        std::span<const std::uint8_t> data = {});

}  // namespace sm::hardening
