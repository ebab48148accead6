// The soft token's decoders: request frames in, response frames out, and
// the daemon's reading of request messages and control lines.
//
// Input: the first byte picks the mode, the rest is its data.
//   0  frames: {u16 LE length, frame bytes}..., each run on a token loaded
//      afresh from one provisioned store (PIN "4711-pin", secure-memory
//      password "secure-pw"), so every input starts from the same state.
//      A ChannelNumber word n from 1 to the count of channels opened so far
//      in the input stands for the n-th one opened, whatever number the
//      token gave it. Checked against what the frames and answers show:
//        * a command that needs a login never succeeds on a channel that
//          has not logged in (or logged out, or was closed) since it opened;
//        * no key comes out of an export (commands 17 and 23) against the
//          export policy: a key generated on the token (15, 19), a basic
//          RSA key or a private key imported sealed to the token never; one
//          that came in under a KEK imported wrapped only under that KEK or
//          sealed to the token; the origins follow from the import frames
//   1  wire: the bytes as they come, written to one connection of a running
//      service; the replies must answer the requests in order, carry no
//      more output than offered, and the service must end the connection
//   2  control: the bytes as one control line, on a service that is not
//      serving
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <memory>
#include <span>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/command_codes.h"
#include "daemon/control.h"
#include "daemon/log.h"
#include "daemon/server.h"
#include "devsvc/wire_format.h"
#include "softtoken_support.h"
#include "token/token.h"

namespace {

namespace command = sm::command;
namespace st = sm::softtoken;
namespace fs = std::filesystem;

using sm::devsvc::ReplyHeader;
using sm::devsvc::RequestHeader;

constexpr int kInputsPerServer = 2000;

constexpr const char* kFuzzer = "softtoken_frames";

[[noreturn]] void Fault(const char* what, unsigned long value) { sm::fuzz::Fault(kFuzzer, what, value); }
fs::path MakeDir(const char* stem) { return sm::fuzz::MakeScratchDir(kFuzzer, stem); }

std::unique_ptr<st::Token> LoadCopy(const fs::path& from, const fs::path& to) {
  fs::remove(to / "token.db-wal");
  fs::remove(to / "token.db-shm");
  fs::copy_file(from / st::Store::kFileName, to / st::Store::kFileName, fs::copy_options::overwrite_existing);
  std::string error;
  auto store = st::Store::Open(to, error);
  if (!store) Fault("store does not open", 0);
  auto token = st::Token::Load(std::move(store), error);
  if (!token) Fault("token does not load", 0);
  return token;
}

struct Fixture {
  fs::path templateDir = MakeDir("fuzz-token-template");
  fs::path frameDir = MakeDir("fuzz-token-frames");
  fs::path serverState = MakeDir("fuzz-token-server");
  fs::path deviceDir = MakeDir("fuzz-token-device");
  fs::path controlDir = MakeDir("fuzz-token-control");
  fs::path idleState = MakeDir("fuzz-token-idle");
  std::unique_ptr<st::Server> server;
  std::unique_ptr<st::Server> idle;
  int served = 0;

  void StartServer() {
    if (server) server->Stop();
    server.reset();
    server = std::make_unique<st::Server>(deviceDir, LoadCopy(templateDir, serverState));
    std::string error;
    if (!server->Start(error)) Fault("service does not start", 0);
    served = 0;
  }
};
Fixture* fixture = nullptr;

std::uint16_t Word(const std::uint8_t* frame, std::size_t length, std::size_t offset) {
  return offset + 2 <= length ? static_cast<std::uint16_t>(frame[offset] | frame[offset + 1] << 8) : 0;
}

bool Overlaps(std::uint32_t begin, std::uint32_t end, std::uint32_t first, std::uint32_t last) {
  return begin <= last && end > first;
}

// Whether the frame's command needs a login on its channel: as the token's
// dispatch table says (docs/soft-token.md, Login), and for the non-volatile
// read by the range it asks for.
bool NeedsLogin(const std::uint8_t* frame, std::size_t length) {
  const std::uint16_t code = Word(frame, length, 0);
  if (code == command::kReadNonVolatile) {
    // Words [address, address + count): the special KEK slots and the
    // private-key slots.
    const std::uint32_t count = Word(frame, length, 4), address = Word(frame, length, 6);
    return count != 0 && (Overlaps(address, address + count, 0x4800, 0x48FF) ||
                          Overlaps(address, address + count, 0x4B08, 0x50A7));
  }
  return st::Token::NeedsLogin(code);
}

// Where a key came from, as the frames that made it show (docs/soft-token.md,
// "Export policy"). A wrapped key remembers the handle of the KEK it came in
// under while that KEK is known to be the same one (no destroy since).
enum class Origin { kGenerated, kClear, kWrapped, kSealed };
struct Provenance {
  Origin origin = Origin::kGenerated;
  std::optional<std::uint16_t> kek;
};

// The blob forms that say where a key goes or came from: key form 0x80 and
// private-key form 0 under a KEK, private-key form 1 sealed to the token.
// Every other form is one the host can open (in clear, under a working key,
// under an RSA key).
constexpr std::uint16_t kFormUnderKek = 0x80;
constexpr std::uint16_t kPrivateUnderKek = 0, kPrivateSealed = 1;

// What the frames of one input and the token's answers have shown: the
// channels opened, those logged in, the origin of every key and KEK made
// by the input, and the basic keys.
struct AccessModel {
  std::vector<std::uint16_t> opened;  // in the order opened
  std::set<std::uint16_t> loggedIn;
  std::map<std::uint16_t, Provenance> workingKeys;
  std::map<std::uint16_t, Provenance> rsaKeys = {
      {0x0100, {}}, {0x0101, {}}, {0x0102, {}}};  // the basic keys: generated
  std::map<std::uint16_t, bool> kekWrapped;      // KEK handle -> came in wrapped

  std::uint16_t Channel(std::uint16_t word) const {
    return word >= 1 && word <= opened.size() ? opened[word - 1] : word;
  }

  // The provenance of a key that came in under KEK `kek`; nullopt when the
  // input did not make that KEK (its origin is unknown here).
  std::optional<Provenance> UnderKek(std::uint16_t kek) const {
    const auto it = kekWrapped.find(kek);
    if (it == kekWrapped.end()) return std::nullopt;
    return it->second ? Provenance{Origin::kWrapped, kek} : Provenance{Origin::kClear, std::nullopt};
  }

  static void Learn(std::map<std::uint16_t, Provenance>& keys, std::uint16_t handle, std::optional<Provenance> p) {
    if (p) {
      keys[handle] = *p;
    } else {
      keys.erase(handle);
    }
  }

  // An export that succeeded: `underKek` when the blob is under the KEK
  // `transfer`, `sealed` when it is sealed to this token.
  static void CheckExport(const char* what, const std::map<std::uint16_t, Provenance>& keys, std::uint16_t key,
                          bool underKek, bool sealed, std::uint16_t transfer) {
    const auto it = keys.find(key);
    if (it == keys.end()) return;
    const Provenance& p = it->second;
    switch (p.origin) {
      case Origin::kGenerated:
        Fault(what, key);  // a generated key (or a basic key) never leaves
      case Origin::kSealed:
        Fault(what, key);  // neither does one imported sealed to the token
      case Origin::kWrapped:
        // Only under its own KEK, or sealed to this token.
        if (sealed) return;
        if (underKek && (!p.kek || *p.kek == transfer)) return;
        Fault(what, key);
      case Origin::kClear:
        return;
    }
  }

  // Checks one answered frame, then learns from it.
  void Observe(const std::uint8_t* frame, std::size_t length, const st::Bytes& answer) {
    const std::uint16_t code = Word(frame, length, 0), channel = Word(frame, length, 2);
    const bool ok = answer.size() >= 4 && answer[0] == 0 && answer[1] == 0;
    if (!ok) return;
    const std::uint16_t w4 = Word(frame, length, 4), w6 = Word(frame, length, 6), w8 = Word(frame, length, 8);
    const std::uint16_t handle = Word(answer.data(), answer.size(), 4);
    if (code != command::kOpen && NeedsLogin(frame, length) && loggedIn.count(channel) == 0) {
      Fault("a command that needs a login succeeded on a channel that has not logged in", code);
    }
    switch (code) {
      case command::kOpen:  // a fresh channel: no login yet, whatever number it has
        opened.push_back(handle);
        loggedIn.erase(handle);
        break;
      case command::kClose:
      case command::kLogout:
        loggedIn.erase(channel);
        break;
      case command::kLogin:
        loggedIn.insert(channel);
        break;
      // --- Working keys: generate; import {transfer, form}; export {key,
      //     transfer, form}; destroy {key}.
      case command::kGenerateKey:
        workingKeys[handle] = {};
        break;
      case command::kImportKey:
        Learn(workingKeys, handle,
              w6 == kFormUnderKek ? UnderKek(w4) : std::optional<Provenance>(Provenance{Origin::kClear, {}}));
        break;
      case command::kExportKey:
        CheckExport("a key came out of ExportKey against the export policy", workingKeys, w4, w8 == kFormUnderKek,
                    false, w6);
        break;
      case command::kDestroyKey:
        workingKeys.erase(w4);
        break;
      // --- RSA keys: generate a pair; import a public key; import a private
      //     key {transfer, form}; export {key, transfer, form}; destroy the
      //     public or the private key {key}.
      case command::kGenerateKeyPair:
        rsaKeys[handle] = {};
        rsaKeys[Word(answer.data(), answer.size(), 6)] = {};
        break;
      case command::kImportPublicKey:
        rsaKeys[handle] = {Origin::kClear, {}};
        break;
      case command::kImportPrivateKey:
        Learn(rsaKeys, handle,
              w6 == kPrivateUnderKek ? UnderKek(w4)
              : w6 == kPrivateSealed ? std::optional<Provenance>(Provenance{Origin::kSealed, {}})
                                     : std::optional<Provenance>(Provenance{Origin::kClear, {}}));
        break;
      case command::kExportPrivateKey:
        CheckExport("a private key came out of ExportPrivateKey against the export policy", rsaKeys, w4,
                    w8 == kPrivateUnderKek, w8 == kPrivateSealed, w6);
        break;
      case command::kDestroyPublicKey:
      case command::kDestroyPrivateKey:
        rsaKeys.erase(w4);
        break;
      // --- KEKs: import {transfer, form}: form 0 clear, 1 wrapped (RSA-OAEP
      //     to a token key), 2 under the KEK `transfer`; destroy {key}.
      case command::kImportKek:
        if (w6 == 0 || w6 == 1) {
          kekWrapped[handle] = w6 == 1;
        } else if (const auto p = UnderKek(w4)) {
          kekWrapped[handle] = p->origin == Origin::kWrapped;
        } else {
          kekWrapped.erase(handle);
        }
        Forget(handle);
        break;
      case command::kDestroyKek:
        kekWrapped.erase(w4);
        Forget(w4);
        break;
      default:
        break;
    }
  }

  // A KEK handle that now names another KEK (or none): keys bound to the
  // one it named keep their origin, but the handle no longer says which
  // KEK they may leave under.
  void Forget(std::uint16_t kek) {
    for (auto* keys : {&workingKeys, &rsaKeys}) {
      for (auto& [key, p] : *keys) {
        if (p.kek == kek) p.kek.reset();
      }
    }
  }
};

void RunFrames(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<st::Token> token = LoadCopy(fixture->templateDir, fixture->frameDir);
  AccessModel model;
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(data[pos] | data[pos + 1] << 8, size - pos - 2);
    pos += 2;
    // An exact-size copy, so that a read past the frame is caught.
    std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[length == 0 ? 1 : length]);
    std::memcpy(frame.get(), data + pos, length);
    pos += length;
    if (length >= 4) {
      const std::uint16_t channel = model.Channel(Word(frame.get(), length, 2));
      frame[2] = static_cast<std::uint8_t>(channel);
      frame[3] = static_cast<std::uint8_t>(channel >> 8);
    }
    const st::Response r = token->Execute(st::ByteView(frame.get(), length));
    if (r.malformed) continue;
    if (r.frame.size() < 4) Fault("response frame without a header", r.frame.size());
    if (r.frame.size() > sm::devsvc::kMaxLength) Fault("response frame above the message limit", r.frame.size());
    model.Observe(frame.get(), length, r.frame);
  }
}

void RunWire(const std::uint8_t* data, std::size_t size) {
  if (fixture->served++ >= kInputsPerServer) fixture->StartServer();
  // The whole requests sent, in order. Nothing on this service reorders or
  // withholds replies, so reply k answers request k.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sent;  // tag, offer
  const std::span<const std::uint8_t> input(data, size);
  for (std::size_t pos = 0; pos + RequestHeader::kSize <= size;) {
    const RequestHeader h = sm::devsvc::DecodeRequestHeader(input.subspan(pos).first<RequestHeader::kSize>());
    if (!h.WithinLimit()) break;
    if (pos + RequestHeader::kSize + h.inLength > size) break;
    sent.emplace_back(h.tag, h.outLength);
    pos += RequestHeader::kSize + h.inLength;
  }

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = fixture->server->devicePath().string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Fault("connect", errno);
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service closed a connection that broke the rules
    written += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::vector<std::uint8_t> replies;
  std::uint8_t buffer[sm::devsvc::kMaxLength];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    replies.insert(replies.end(), buffer, buffer + n);
  }
  close(fd);

  std::size_t pos = 0;
  for (std::size_t k = 0; pos + ReplyHeader::kSize <= replies.size(); ++k) {
    const ReplyHeader h = sm::devsvc::DecodeReplyHeader(std::span(replies).subspan(pos).first<ReplyHeader::kSize>());
    const std::uint32_t tag = h.tag, length = h.outLength;
    if (k >= sent.size()) Fault("more replies than requests", k);
    if (tag != sent[k].first) Fault("reply out of order", tag);
    if (length > sent[k].second) Fault("reply longer than offered", length);
    if (pos + ReplyHeader::kSize + length > replies.size()) Fault("reply cut short", length);
    pos += ReplyHeader::kSize + length;
  }
  if (pos != replies.size()) Fault("trailing reply bytes", replies.size() - pos);
}

void RunControl(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  const std::string reply = st::RunControlCommand(*fixture->idle, line);
  if (reply.rfind("ok", 0) != 0 && reply.rfind("error", 0) != 0) Fault("control reply of another kind", 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  st::SetLogLevel(st::LogLevel::kError);
  fixture = new Fixture;
  sm::fuzz::ProvisionFuzzToken(kFuzzer, fixture->templateDir);
  fixture->StartServer();
  fixture->idle = std::make_unique<st::Server>(fixture->controlDir, LoadCopy(fixture->templateDir, fixture->idleState));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: RunFrames(data + 1, size - 1); break;
    case 1: RunWire(data + 1, size - 1); break;
    default: RunControl(data + 1, size - 1); break;
  }
  return 0;
}
