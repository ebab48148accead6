// scripted_peer: the test support's ScriptedDevice in its TCP form behind
// the test driver. It listens on 127.0.0.1 on an ephemeral port, stores the
// port and a fresh secret as the driver's PeerPort and PeerSecret (wine reg
// import), runs the command it is given (a Win32 test program under Wine),
// takes each connection after the driver's handshake, answers as the script
// the test chooses (device_script.h), and exits with the command's exit
// status.
//
//   scripted_peer COMMAND [ARGS...]
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/command_codes.h"
#include "device_script.h"
#include "peer_command.h"
#include "support/scripted_device.h"

namespace {

using sm::test::Frame;
using sm::test::Reply;
using sm::test::Request;
using sm::test::ScriptedDevice;
namespace script = sm::wintest;

std::uint16_t FrameWord(const Request& r, std::size_t offset) {
  return r.input.size() >= offset + 2 ? sm::LoadU16(r.input.data() + offset) : 0xFFFF;
}

bool IsScriptCode(std::uint32_t code) {
  return code == script::kCodeSelectScript || code == script::kCodeReadLog || code == script::kCodeRemoveToken;
}

// The scripts of device_script.h, run by the device's service thread (the
// handler is never called concurrently).
class Scripts {
 public:
  explicit Scripts(ScriptedDevice& device) : device_(device) {}

  std::optional<Reply> Answer(const Request& r) {
    switch (r.code) {
      case script::kCodeSelectScript:
        return Select(r.InputString());
      case script::kCodeReadLog:
        return Reply::Ok(Log(r.outLength));
      case script::kCodeRemoveToken:
        // Remove() answers this request with ENODEV as it closes its
        // connection; the reply returned here is never sent.
        device_.Remove();
        device_.Insert();
        return Reply::Error(sm::test::kErrorNoDevice);
      default:
        break;
    }
    const bool failing = name_ == "failing" || name_ == "failing-pipe1";
    if (r.code == sm::test::kCodeResetPipe && name_ == "failing-pipe1" && r.InputU32() == 1u) {
      return Reply::Error(sm::test::kErrorIo);
    }
    if (r.code != sm::test::kCodeExchange) return std::nullopt;
    if (failing) return Reply::Error(sm::test::kErrorIo);
    if (name_ == "pkcs11") {
      if (std::optional<Reply> reply = TokenQuery(FrameWord(r, 0))) return reply;
    }
    switch (FrameWord(r, 0)) {
      case 0:
        return Reply::Ok(Frame(0, 2, {static_cast<std::uint8_t>(script::kChannel), 0}));
      case 42: {
        const std::size_t frame = randomFrames_++;
        std::vector<std::uint8_t> data(2u * FrameWord(r, 4));
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = script::RandomByte(frame, i);
        Reply reply = Reply::Ok(Frame(0, static_cast<std::uint16_t>(data.size()), data));
        if (name_ == "reversed" && frame == 0) reply.when = Reply::When::kAfterNext;
        return reply;
      }
      default:
        return Reply::Ok(Frame(0, 0));
    }
  }

 private:
  // The "pkcs11" script's answers to the token's queries.
  static std::optional<Reply> TokenQuery(std::uint16_t command) {
    switch (command) {
      case sm::command::kVersion: {
        std::vector<std::uint8_t> data(10, 0);
        sm::StoreU32(data.data(), script::kTokenVersion1);
        sm::StoreU32(data.data() + 4, script::kTokenVersion2);
        return Reply::Ok(Frame(0, 10, data));
      }
      case sm::command::kModuleStatus: {
        std::vector<std::uint8_t> data(4);
        sm::StoreU32(data.data(), script::kModuleStatus);
        return Reply::Ok(Frame(0, 4, data));
      }
      case sm::command::kResourceStatus: {
        std::vector<std::uint8_t> data(4);
        sm::StoreU16(data.data(), script::kFreeWorkingKeys);
        sm::StoreU16(data.data() + 2, script::kFreeRsaKeys);
        return Reply::Ok(Frame(0, 4, data));
      }
      case sm::command::kBasicKeyHandle:
        return Reply::Ok(Frame(script::kNoSuchKey, 0));
      case sm::command::kCertificate:
        return Reply::Ok(Frame(script::kEmptyCertificateSlot, 0));
      default:
        return std::nullopt;
    }
  }

  std::optional<Reply> Select(const std::string& name) {
    if (name != "token" && name != "failing" && name != "failing-pipe1" && name != "reversed" && name != "pkcs11") {
      return Reply::Error(sm::test::kErrorInvalid);
    }
    name_ = name;
    randomFrames_ = 0;
    logStart_ = device_.RequestCount();
    return Reply::Ok();
  }

  // The requests since the selection, cut to what the caller offered.
  std::vector<std::uint8_t> Log(std::uint32_t room) const {
    std::vector<std::uint8_t> out;
    const std::vector<Request> log = device_.Requests();
    for (std::size_t i = logStart_; i < log.size(); ++i) {
      const Request& r = log[i];
      if (IsScriptCode(r.code)) continue;
      std::uint8_t head[12];
      sm::StoreU32(head, r.code);
      sm::StoreU32(head + 4, r.outLength);
      sm::StoreU32(head + 8, static_cast<std::uint32_t>(r.input.size()));
      if (out.size() + sizeof head + r.input.size() > room) break;
      out.insert(out.end(), head, head + sizeof head);
      out.insert(out.end(), r.input.begin(), r.input.end());
    }
    return out;
  }

  ScriptedDevice& device_;
  std::string name_ = "token";
  std::size_t randomFrames_ = 0;
  std::size_t logStart_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  sm::wintest::peer::Secret secret;
  if (const int status = sm::wintest::peer::Prepare("scripted_peer", argc, argv, secret); status != 0) return status;
  ScriptedDevice device(sm::test::LoopbackTcp{secret});
  Scripts scripts(device);
  device.SetHandler([&scripts](const Request& r) { return scripts.Answer(r); });
  if (!sm::wintest::peer::PublishPeer("scripted_peer", device.port(), secret)) return 1;
  const int status = sm::wintest::peer::Run(sm::wintest::peer::CommandOf(argc, argv));
  for (const std::string& v : device.Violations()) std::fprintf(stderr, "scripted_peer: %s\n", v.c_str());
  return status;
}
