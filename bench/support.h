// Benchmark support: private directories, the soft token and the raw
// baseline service as child processes, and the raw baseline client.
//
// Every wait here ends on an event: a child's exit (waitpid, or a pidfd for
// the detached daemon), a readiness byte on a pipe, or a socket reply.
#pragma once

#include "devsvc/socket_reader.h"
#include "support/private_dir.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace sm::bench {

// A fresh 0700 directory under $TMPDIR, else /tmp, removed with everything
// in it by the destructor: the tests' own (support/private_dir.h).
using PrivateDir = sm::test::PrivateDir;

// Takes the program's own options out of argv: each argument `own`
// accepts (returns true for) is removed, the rest stay in order for
// Google Benchmark, argc counting them.
void TakeOwnArguments(int& argc, char** argv, const std::function<bool(const char*)>& own);

// Runs `argv` to completion; returns its exit status (-1 if it did not run
// or did not exit normally).
int RunProcess(const std::vector<std::string>& argv);

// A provisioned soft token served by a detached smtokend in its own device
// directory. The constructor points SECMODULE_DEVICE_DIR at that directory
// (call it before any other thread starts); the destructor stops the daemon
// and waits for it to exit. Throws std::runtime_error when a step fails.
class SoftToken {
 public:
  SoftToken(const std::filesystem::path& smtokend, const std::filesystem::path& root);
  ~SoftToken();
  SoftToken(const SoftToken&) = delete;
  SoftToken& operator=(const SoftToken&) = delete;

  const std::filesystem::path& deviceDir() const { return deviceDir_; }
  // The daemon's process (its /proc entries show its descriptors and threads).
  pid_t pid() const { return pid_; }
  static constexpr const char* kPin = "bench-pin-4711";
  // Sends one control line ("link usb-full", "status", ...); returns the
  // reply line. Throws when the control socket cannot be reached.
  std::string Control(const std::string& line) const;

 private:
  std::filesystem::path deviceDir_;
  pid_t pid_ = -1;
};

// The raw baseline: a service process of the same shape as the soft token
// (one thread per connection, requests read through a buffer, each reply one
// sendmsg) that answers every request at once with the first outLength bytes
// of its input and does nothing else.
class RawService {
 public:
  // With a latency it is the echo device with a pipelined link instead (see
  // raw_service.cpp).
  RawService(const std::filesystem::path& executable, const std::filesystem::path& socketPath,
             unsigned latencyUs = 0);
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;
  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  std::filesystem::path socketPath_;
  pid_t pid_ = -1;
};

// The raw baseline client: the cheapest way to talk the device protocol.
// Each request goes out in one sendmsg of a pre-built message; replies are
// read through one buffer and only their headers are looked at.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socketPath);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One request of `requestBody` bytes, then its reply of `replyBody` bytes.
  // False when the connection failed.
  bool PingPong(std::size_t requestBody, std::size_t replyBody);
  // `count` requests with at most `inFlight` outstanding at a time, each
  // carrying `body` (zeros when null) and each answered with `replyBody`
  // bytes.
  bool Stream(std::size_t count, std::size_t inFlight, const std::uint8_t* body, std::size_t requestBody,
              std::size_t replyBody);
  // One exchange of a given frame; `reply` views the reply's output until the
  // next call. False when the connection failed or the reply carries an error.
  bool Exchange(const std::uint8_t* frame, std::size_t length, std::size_t outLength,
                std::span<const std::uint8_t>& reply);

  // A bulk run framed by hand, as the library frames it, at most `inFlight`
  // requests outstanding: `count` chunk requests, each `header` (with its
  // fourth word, when it has one, grown by `step` from chunk to chunk)
  // followed by chunk i of `source` (none when null), straight from that
  // buffer; each reply's data after its 4-byte status and length goes to
  // chunk i of `destination` (nowhere when null). Replies of `replyBody`
  // bytes with status 0 are expected. False when the connection failed or a
  // reply did not match.
  bool Frames(std::size_t count, std::size_t inFlight, std::span<const std::uint8_t> header, std::uint16_t step,
              const std::uint8_t* source, std::size_t chunk, std::uint8_t* destination, std::size_t replyBody);

 private:
  bool Send(const std::uint8_t* body, std::size_t length, std::size_t outLength);
  bool ReadReply(std::span<const std::uint8_t>& reply, std::uint32_t* tag = nullptr);

  int fd_ = -1;
  std::uint32_t nextTag_ = 1;
  std::vector<std::uint8_t> message_;
  devsvc::SocketReader reader_;
};

}  // namespace sm::bench
