// The soft token's store opening a hostile token.db: the input is written as
// the database file of a fresh state directory, opened through Store::Open
// and loaded; a store that loads becomes a token that answers a few frames
// that need no login (channel, version, status, resources, the
// non-volatile memory, the basic keys, a certificate). Nothing may crash or
// hang, and a store that opens must either load or say why not.
//
// The PIN is never tried: its cost follows the iteration count the file
// names, and the file belongs to the service's own user.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/log.h"
#include "token/store.h"
#include "token/token.h"

namespace {

namespace st = sm::softtoken;
namespace fs = std::filesystem;

fs::path* stateDir = nullptr;

[[noreturn]] void Fault(const char* what, unsigned long value) {
  std::fprintf(stderr, "softtoken_store: %s (%lu)\n", what, value);
  std::abort();
}

std::vector<std::uint8_t> Frame(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> frame;
  for (std::uint16_t w : words) {
    frame.push_back(static_cast<std::uint8_t>(w));
    frame.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return frame;
}

void Answer(st::Token& token, const std::vector<std::uint8_t>& frame) {
  const st::Response r = token.Execute(st::ByteView(frame.data(), frame.size()));
  if (!r.malformed && r.frame.size() < 4) Fault("response frame without a header", r.frame.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  st::SetLogLevel(st::LogLevel::kError);
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "fuzz-store-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Fault("mkdtemp", static_cast<unsigned long>(errno));
  stateDir = new fs::path(pattern);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = *stateDir;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(dir / (std::string(st::Store::kFileName) + suffix));
  {
    std::ofstream out(dir / st::Store::kFileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  chmod((dir / st::Store::kFileName).c_str(), 0600);

  std::string error;
  std::unique_ptr<st::Store> store = st::Store::Open(dir, error);
  if (!store) {
    if (error.empty()) Fault("Store::Open failed without a message", 0);
    return 0;
  }
  st::StoreContents contents;
  const bool loaded = store->Load(contents);
  if (!loaded && store->lastError().empty()) Fault("Store::Load failed without a message", 0);
  if (loaded && contents.nv.size() != st::kNvPages * st::kNvPageSize) {
    Fault("loaded non-volatile memory of the wrong size", contents.nv.size());
  }
  store.reset();

  store = st::Store::Open(dir, error);
  if (!store) return 0;
  std::unique_ptr<st::Token> token = st::Token::Load(std::move(store), error);
  if (!token) return 0;
  Answer(*token, Frame({0, 0, 0}));                 // open: channel 1 on a fresh token
  const std::uint16_t channel = 1;
  Answer(*token, Frame({3, channel}));              // version
  Answer(*token, Frame({4, channel}));              // module status
  Answer(*token, Frame({5, channel}));              // resources
  Answer(*token, Frame({9, channel, 64, 0x5000}));  // non-volatile memory outside the protected slots
  for (std::uint16_t n = 0; n < 3; ++n) Answer(*token, Frame({14, channel, n}));  // basic keys
  Answer(*token, Frame({22, channel, 0x0100}));     // a basic key's public part
  Answer(*token, Frame({43, channel, 0}));          // certificate slot 0
  return 0;
}
