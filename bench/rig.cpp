/*
 * Gives benchmarks two routes to a token, the library through Module and hand-built frames through
 * HandFramed, plus the shared failure flag and service pointers. The pointers start null, and main
 * fills them before it registers the benchmarks. A HandFramed borrows the channel of an already
 * opened Module, so that module has to stay open while frames are sent.
 */
#include "rig.h"

#include <cstdlib>

#include "devsvc/device_directory.h"
#include "secmodule/secmodule.h"

namespace sm::bench {

SoftToken* gToken = nullptr;
RawService* gRaw = nullptr;
RawService* gPipe = nullptr;
SoftHsm* gHsm = nullptr;
std::atomic<bool> gFailed{false};

void Fail(benchmark::State& state, const std::string& what) {
  gFailed = true;
  state.SkipWithError(what.c_str());
}
// Leaves gFailed alone, unlike Fail, so the exit status is unaffected.
void Unavailable(benchmark::State& state, const std::string& what) {
  state.SkipWithError(("unavailable: " + what).c_str());
}

std::string Status(const char* call, std::uint16_t rc) { return std::string(call) + " returned " + std::to_string(rc); }

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The cast keeps the low byte: 7, 138, then 269 - 256 = 13.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

std::vector<std::uint8_t> RsaBlock() {
  std::vector<std::uint8_t> block = Pattern(128);
  block[0] = 0;  // below any 1024-bit modulus
  return block;
}

// The directory variable matters only around the opening call. It is put back before the login and
// even when opening failed, so later modules reach the soft token again; gToken must be set when
// deviceDir is given.
Module::Module(bool login, const std::filesystem::path& deviceDir) {
  if (!deviceDir.empty()) setenv(devsvc::kDeviceDirectoryVariable, deviceDir.c_str(), 1);
  rc_ = SM_OpenSecModule(&handle_, 0, 0);
  if (!deviceDir.empty()) setenv(devsvc::kDeviceDirectoryVariable, gToken->deviceDir().c_str(), 1);
  if (rc_ == SM_OK && login) rc_ = SM_Login(handle_, SoftToken::kPin);
}

Module::~Module() {
  // Tests the handle and not rc_, because a module whose login failed is still open.
  if (handle_ != 0) SM_CloseSecModule(handle_);
}

bool Module::Ready(benchmark::State& state) {
  if (rc_ != SM_OK) Fail(state, Status("opening the module", rc_));
  return rc_ == SM_OK;
}

// Connects to device 0's socket in deviceDir, which has to be the directory the module was opened
// on for the channel to mean anything there.
HandFramed::HandFramed(Module& m, const std::filesystem::path& deviceDir) : client_(deviceDir / devsvc::DeviceSocketName(0)) {
  std::uint32_t channel = 0;
  SM_GetDeviceHandle(m.handle(), &channel);
  channel_ = static_cast<std::uint16_t>(channel);
}

std::vector<std::uint8_t> HandFramed::Frame(std::uint16_t code, std::vector<std::uint16_t> words,
                                            const std::vector<std::uint8_t>& data) const {
  std::vector<std::uint8_t> f;
  words.insert(words.begin(), {code, channel_});
  for (std::uint16_t w : words) {
    // Words go out low byte first: 0x0102 is sent as 02 01. Code and channel make four bytes, and
    // two more words give the 8-byte header of a chunk request.
    f.push_back(static_cast<std::uint8_t>(w));
    f.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

bool HandFramed::Exchange(const std::vector<std::uint8_t>& frame, std::size_t outLength) {
  std::span<const std::uint8_t> reply;
  // The status is the first two reply bytes, and a reply shorter than the 4-byte header counts as
  // failure before they are read.
  return client_.Exchange(frame.data(), frame.size(), outLength, reply) && reply.size() >= 4 && reply[0] == 0 &&
         reply[1] == 0;
}

bool HandFramed::Stream(std::size_t count, const std::vector<std::uint8_t>& frame, std::size_t outLength) {
  return client_.Stream(count, 2, frame.data(), frame.size(), outLength);
}

bool HandFramed::Frames(std::size_t count, const std::vector<std::uint8_t>& header, std::uint16_t step,
                        const std::uint8_t* source, std::uint8_t* destination, std::size_t replyBody) {
  return client_.Frames(count, 2, header, step, source, kChunk, destination, replyBody);
}

}  // namespace sm::bench
