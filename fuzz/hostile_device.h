// A device service whose every answer comes from the fuzz input: any status
// word, any length word, short, overlong and out-of-order replies, errors,
// replies with a foreign tag, closed connections and the token pulled out.
//
// Replies are only reordered where the library is sure to send the request
// that releases them (a chunk of a bulk transfer whose successor the
// pipeline sends without waiting for it: see Normal()); everything else is
// answered at once, so no input can make the library wait for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "fuzz_input.h"
#include "support/scripted_device.h"

namespace sm::fuzz {

class HostileDevice {
 public:
  HostileDevice(const std::filesystem::path& dir, FuzzInput& input);
  ~HostileDevice();

  test::ScriptedDevice& device() { return *device_; }

  // Before each export: how many whole chunks it sends through the bulk
  // pipeline (0 when unsure or none), and whether replies may be reordered
  // (not when the call may stop its transfer half-way).
  void BeginCall(std::uint32_t chunks, bool reorderAllowed);
  // Status words the device sent since BeginCall: a call may return them.
  bool Sent(std::uint16_t status);
  bool removed();
  // Puts the token back after a removal.
  void Insert();

 private:
  std::optional<test::Reply> Answer(const test::Request& request);
  test::Reply Normal(const test::Request& request);

  FuzzInput& input_;
  std::unique_ptr<test::ScriptedDevice> device_;
  test::ScriptedDevice* const scripted_;  // the same device, for the service thread

  std::mutex mutex_;
  std::uint32_t chunks_ = 0;
  std::uint32_t chunksSeen_ = 0;
  bool reorderAllowed_ = false;
  bool earlierClean_ = true;       // every chunk of the call so far answered cleanly
  bool previousDeferred_ = false;  // the last chunk's reply was deferred
  bool removed_ = false;
  // The exchange being answered: its chunk index (-1: not a chunk) and what
  // was known of the chunk before it.
  int chunkIndex_ = -1;
  bool earlierCleanNow_ = false;
  bool previousDeferredNow_ = false;
  std::set<std::uint16_t> sent_;
};

}  // namespace sm::fuzz
