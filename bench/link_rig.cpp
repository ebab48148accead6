/*
 * Computes the best rate a simulated link allows and runs the same echo transfer over it in three
 * ways. LinkModels lists the links, LinkSetting switches one on at the soft token and off again,
 * and LinkRig ties that to a module and its buffers. gToken, gPipe and gOptions must be set up
 * before a rig is built.
 */
#include "link_rig.h"

#include <algorithm>

#include "options.h"
#include "secmodule/secmodule.h"

namespace sm::bench {
namespace {

std::filesystem::path LinkDeviceDir(const LinkModel& model) {
  return model.pipelined() ? gPipe->socketPath().parent_path() : gToken->deviceDir();
}

}  // namespace

double LinkModel::BoundBytesPerSecond() const {
  const double bytesUs = bytesPerSecond > 0 ? (kEchoRequest + kChunkReply) * 1e6 / bytesPerSecond : 0;
  // With 200 us of latency and free bytes this gives max(0, 100) = 100 us a chunk. With 1000 us of
  // latency and 1200 us of bytes, the bytes are the limit: max(1200, 1100) = 1200.
  const double us = std::max(bytesUs, (latencyUs + bytesUs) / 2);
  return kChunk / (us * 1e-6);
}

std::vector<LinkModel> LinkModels() {
  const std::string us = std::to_string(gOptions.latencyUs);
  return {{"usb-full", "link usb-full", 1000, 1'000'000},
          {"latency-" + us + "us", "link latency " + us, static_cast<double>(gOptions.latencyUs), 0},
          {"pipelined-" + us + "us", "", static_cast<double>(gOptions.latencyUs), 0}};
}

LinkSetting::LinkSetting(const LinkModel& model) : set_(!model.pipelined()) {
  if (set_) reply_ = gToken->Control(model.command);
}

LinkSetting::~LinkSetting() {
  if (set_) gToken->Control("link off");
}

bool LinkSetting::Ready(benchmark::State& state) {
  if (set_ && reply_.rfind("ok", 0) != 0) Fail(state, "link model refused: " + reply_);
  return !set_ || reply_.rfind("ok", 0) == 0;
}

// link_ is the last member, so the module and the frame are set up before the model takes effect,
// and the model is switched off before they are torn down.
LinkRig::LinkRig(const LinkModel& model)
    : m_(false, LinkDeviceDir(model)),
      in_(Pattern(gOptions.linkBytes)),
      out_(gOptions.linkBytes),
      hand_(m_, LinkDeviceDir(model)),
      frame_(hand_.Frame(44, {kChunk / 2}, Pattern(kChunk))),
      link_(model) {}

bool LinkRig::Run(benchmark::State& state, LinkMode mode) {
  const std::size_t bytes = gOptions.linkBytes;
  std::uint16_t rc = SM_OK;
  switch (mode) {
    case LinkMode::kOneTransfer:
      rc = SM_COMMTEST(m_.handle(), in_.data(), static_cast<std::uint32_t>(bytes), out_.data());
      break;
    case LinkMode::kChunkCalls:
      for (std::size_t off = 0; off < bytes && rc == SM_OK; off += kChunk) {
        rc = SM_COMMTEST(m_.handle(), in_.data() + off, kChunk, out_.data() + off);
      }
      break;
    case LinkMode::kHandFramed:
      if (!hand_.Stream(bytes / kChunk, frame_, kChunkReply)) {
        Fail(state, "hand-framed stream failed");
        return false;
      }
      return true;
  }
  if (rc != SM_OK) {
    Fail(state, Status("SM_COMMTEST", rc));
    return false;
  }
  return true;
}

// Has meaning after the two library modes; kHandFramed does not fill out_.
bool LinkRig::Echoed(benchmark::State& state) {
  if (out_ != in_) Fail(state, "SM_COMMTEST: the echo differs from the input");
  return out_ == in_;
}

}  // namespace sm::bench
