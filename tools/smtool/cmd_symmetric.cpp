// key generate|import|export|destroy, encrypt, decrypt, mac,
// kek import|destroy|write|read.
#include <map>
#include <memory>

#include <fmt/core.h>

#include "commands.h"
#include "secmodule/secmodule.h"

namespace smtool {

namespace {

struct Family {
  std::uint32_t bits;
  std::uint32_t keyLength;
};
const std::map<std::string, Family>& Families() {
  static const std::map<std::string, Family> kFamilies = {
      {"des2", {0x01, 16}}, {"des3", {0x02, 24}}, {"aes128", {0x100, 16}}};
  return kFamilies;
}
const std::map<std::string, std::uint32_t>& Forms() {
  static const std::map<std::string, std::uint32_t> kForms = {
      {"clear", 0x10}, {"wrapped", 0x20}, {"rsa", 0x40}, {"kek", 0x80}};
  return kForms;
}

std::uint32_t KeySpec(const std::string& type) {
  const auto it = Families().find(type);
  if (it != Families().end()) return it->second.bits;
  return ParseNumber(type, "--type (des2, des3, aes128 or a number)");
}

// An algorithm identifier ("aes128-clear" or a number) and its blob length.
struct Algorithm {
  std::uint32_t id = 0;
  std::size_t blobLength = 0;
};
Algorithm ParseAlgorithm(const std::string& text) {
  Algorithm a;
  const std::size_t dash = text.find('-');
  if (dash != std::string::npos) {
    const auto family = Families().find(text.substr(0, dash));
    const auto form = Forms().find(text.substr(dash + 1));
    if (family == Families().end() || form == Forms().end()) {
      Usage(fmt::format("--algorithm: '{}' is not FAMILY-FORM (des2, des3, aes128; clear, wrapped, rsa, kek)", text));
    }
    a.id = family->second.bits | form->second;
  } else {
    a.id = ParseNumber(text, "--algorithm");
  }
  const std::uint32_t formBits = a.id & 0xF0, familyBits = a.id & ~0xF0u;
  std::size_t keyLength = 0;
  for (const auto& [name, f] : Families()) {
    if (f.bits == familyBits) keyLength = f.keyLength;
  }
  // Unknown combinations go to the library, which refuses them with status 19.
  a.blobLength = formBits == 0x40 ? 128 : (keyLength == 0 ? 32 : 2 * keyLength);
  return a;
}

std::size_t KekBlobLength(std::uint32_t form) { return form == 1 ? 128 : 32; }

Exit KeyGenerate(Globals& g, Output& out, const std::string& type) {
  const std::uint32_t spec = KeySpec(type);
  ModuleSession s(g, out);
  s.Login();
  std::uint32_t key = 0;
  s.Check(SM_GenerateKey(s.handle(), spec, &key), fmt::format("generating a {} key", type));
  out.Primary("key", key, "key handle", HexWord(key));
  return Exit::kOk;
}

Exit KeyImport(Globals& g, Output& out, const std::string& algorithm, const std::string& transfer,
               const std::string& path) {
  const Algorithm a = ParseAlgorithm(algorithm);
  const std::uint32_t transferKey = transfer.empty() ? 0 : ParseNumber(transfer, "--transfer-key");
  std::vector<std::uint8_t> blob = ReadExactly(path, a.blobLength, "the key blob");
  ModuleSession s(g, out);
  s.Login();
  std::uint32_t key = 0;
  const std::uint16_t status = SM_ImportKey(s.handle(), blob.data(), transferKey, a.id, &key);
  Wipe(blob.data(), blob.size());
  s.Check(status, fmt::format("importing a key blob ({})", HexWord(a.id, 3)));
  out.Primary("key", key, "key handle", HexWord(key));
  return Exit::kOk;
}

Exit KeyExport(Globals& g, Output& out, const std::string& keyText, const std::string& algorithm,
               const std::string& transfer, const std::string& path) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  const Algorithm a = ParseAlgorithm(algorithm);
  const std::uint32_t transferKey = transfer.empty() ? 0 : ParseNumber(transfer, "--transfer-key");
  ModuleSession s(g, out);
  s.Login();
  std::vector<std::uint8_t> blob(a.blobLength);
  s.Check(SM_ExportKey(s.handle(), key, blob.data(), transferKey, a.id),
          fmt::format("exporting key {} ({})", HexWord(key), HexWord(a.id, 3)));
  out.Data("blob", blob, "key blob", path);
  Wipe(blob.data(), blob.size());
  return Exit::kOk;
}

Exit KeyDestroy(Globals& g, Output& out, const std::string& keyText) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  ModuleSession s(g, out);
  s.Login();
  s.Check(SM_DestroyKey(s.handle(), key), fmt::format("destroying key {}", HexWord(key)));
  out.Primary("destroyed", key, "destroyed", HexWord(key));
  return Exit::kOk;
}

std::uint32_t CipherOption(const std::string& mode) {
  if (mode == "ecb") return 0;
  if (mode == "cbc") return 1;
  return ParseNumber(mode, "--mode (ecb, cbc or a number)");
}

// Streams the input through the token in pieces; the last piece goes to the
// final call, which pads (encrypt) or checks and strips the padding (decrypt).
Exit Cipher(Globals& g, Output& out, bool encrypt, const std::string& keyText, const std::string& mode, bool noPadding,
            const std::string& inPath, const std::string& outPath) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  const std::uint32_t option = CipherOption(mode);
  const char* verb = encrypt ? "encrypting" : "decrypting";
  InputStream in(inPath);
  OutputSink sink(outPath, out);
  ModuleSession s(g, out);
  s.Login();
  s.Check(encrypt ? SM_EncryptInit(s.handle(), key, option) : SM_DecryptInit(s.handle(), key, option),
          fmt::format("starting to {} with key {}", encrypt ? "encrypt" : "decrypt", HexWord(key)));
  std::vector<std::uint8_t> result(kPiece + 16);
  const std::string what = fmt::format("{} {}", verb, in.name());
  const std::uint64_t done = FeedStream(
      s, in, encrypt ? "encrypt" : "decrypt",
      [&](std::span<const std::uint8_t> piece) {
        const std::uint32_t n = static_cast<std::uint32_t>(piece.size());
        s.Check(encrypt ? SM_EncryptUpdate(s.handle(), piece.data(), n, result.data())
                        : SM_DecryptUpdate(s.handle(), piece.data(), n, result.data()),
                what);
        sink.Write({result.data(), piece.size()});
      },
      [&](std::span<const std::uint8_t> last) {
        std::uint32_t length = 0;
        const std::uint32_t padding = noPadding ? 0 : 1;
        const std::uint32_t n = static_cast<std::uint32_t>(last.size());
        const std::uint16_t status =
            encrypt ? SM_EncryptFinal(s.handle(), last.data(), n, result.data(), padding, &length)
                    : SM_DecryptFinal(s.handle(), last.data(), n, result.data(), padding, &length);
        if (status == SM_E_LENGTH) {
          throw ToolError(Exit::kFailure,
                          fmt::format("{}: the data is empty or not whole 16-byte blocks (status 17, SM_E_LENGTH)",
                                      what),
                          status);
        }
        if (status == SM_E_PADDING) {
          throw ToolError(Exit::kFailure,
                          fmt::format("{}: the padding is wrong: wrong key, mode or a damaged file (status 21, "
                                      "SM_E_PADDING)",
                                      what),
                          status);
        }
        s.Check(status, what);
        sink.Write({result.data(), length});
      });
  Wipe(result.data(), result.size());
  out.Field("input_length", done, encrypt ? "plaintext" : "ciphertext", fmt::format("{} bytes", done));
  sink.Report(out, encrypt ? "ciphertext" : "plaintext", encrypt ? "ciphertext" : "plaintext");
  return Exit::kOk;
}

Exit Mac(Globals& g, Output& out, const std::string& keyText, const std::string& trailerText,
         const std::string& inPath) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  const std::uint32_t trailer = trailerText.empty() ? 0 : ParseNumber(trailerText, "--trailer");
  InputStream in(inPath);
  ModuleSession s(g, out);
  s.Login();
  s.Check(SM_MacInit(s.handle(), key), fmt::format("starting a MAC with key {}", HexWord(key)));
  std::uint8_t mac[8] = {};
  const std::string what = fmt::format("computing the MAC of {}", in.name());
  const std::uint64_t done = FeedStream(
      s, in, "mac",
      [&](std::span<const std::uint8_t> piece) {
        s.Check(SM_MacUpdate(s.handle(), piece.data(), static_cast<std::uint32_t>(piece.size())), what);
      },
      [&](std::span<const std::uint8_t> last) {
        s.Check(SM_MacFinal(s.handle(), last.data(), static_cast<std::uint32_t>(last.size()), trailer, mac), what);
      });
  out.Field("length", done, "data", fmt::format("{} bytes", done));
  out.Primary("mac", Hex(mac), "MAC");
  return Exit::kOk;
}

Exit KekImport(Globals& g, Output& out, std::uint32_t form, const std::string& transfer, const std::string& path) {
  const std::uint32_t transferKey = transfer.empty() ? 0 : ParseNumber(transfer, "--transfer-key");
  std::vector<std::uint8_t> blob = ReadExactly(path, KekBlobLength(form), "the key-encryption key blob");
  ModuleSession s(g, out);
  s.Login();
  std::uint32_t key = 0;
  const std::uint16_t status = SM_ImportKEK(s.handle(), blob.data(), transferKey, form, &key);
  Wipe(blob.data(), blob.size());
  s.Check(status, fmt::format("importing a key-encryption key (form {})", form));
  out.Primary("kek", key, "KEK handle", HexWord(key));
  return Exit::kOk;
}

Exit KekDestroy(Globals& g, Output& out, const std::string& keyText) {
  const std::uint32_t key = ParseNumber(keyText, "--key");
  ModuleSession s(g, out);
  s.Login();
  s.Check(SM_DestroyKEK(s.handle(), key), fmt::format("destroying key-encryption key {}", HexWord(key)));
  out.Primary("destroyed", key, "destroyed", HexWord(key));
  return Exit::kOk;
}

Exit KekWrite(Globals& g, Output& out, std::uint32_t slot, std::uint32_t form, const std::string& path) {
  std::vector<std::uint8_t> blob = ReadExactly(path, KekBlobLength(form), "the key-encryption key blob");
  ModuleSession s(g, out);
  s.Login();
  const std::uint16_t status = SM_WriteSpecKEK(s.handle(), blob.data(), form, slot);
  Wipe(blob.data(), blob.size());
  s.Check(status, fmt::format("writing special KEK slot {}", slot));
  out.Primary("slot", slot, "written", fmt::format("slot {} ({} bytes)", slot, blob.size()));
  return Exit::kOk;
}

Exit KekRead(Globals& g, Output& out, std::uint32_t slot, std::uint32_t form, const std::string& path) {
  ModuleSession s(g, out);
  s.Login();
  std::vector<std::uint8_t> blob(KekBlobLength(form));
  s.Check(SM_ReadSpecKEK(s.handle(), blob.data(), form, slot), fmt::format("reading special KEK slot {}", slot));
  out.Data("blob", blob, "blob", path);
  Wipe(blob.data(), blob.size());
  return Exit::kOk;
}

}  // namespace

void AddSymmetricCommands(CLI::App& app, Globals& g, Action& run) {
  struct Opts {
    std::string type = "aes128", algorithm, transfer, key, in, out, mode = "cbc", trailer;
    bool noPadding = false;
    std::uint32_t form = 0, slot = 0;
  };
  {
    CLI::App* key = app.add_subcommand("key", "working keys on the token (all log in first)");
    key->require_subcommand(1);
    auto o = std::make_shared<Opts>();
    CLI::App* c = key->add_subcommand("generate", "make a working key; prints its handle");
    c->add_option("--type", o->type, "des2, des3 or aes128 (default), or a keySpec number");
    c->callback([&, o] { run = [&g, o](Output& out) { return KeyGenerate(g, out, o->type); }; });

    c = key->add_subcommand("import", "import a key blob; prints the new handle");
    c->add_option("--algorithm", o->algorithm, "FAMILY-FORM (e.g. aes128-clear, des3-wrapped) or a number")->required();
    c->add_option("--transfer-key", o->transfer, "handle of the key that unwraps the blob (0: none)");
    c->add_option("-i,--in", o->in, "blob file (default: stdin)");
    c->callback([&, o] { run = [&g, o](Output& out) { return KeyImport(g, out, o->algorithm, o->transfer, o->in); }; });

    c = key->add_subcommand("export", "export a key blob");
    c->add_option("--key", o->key, "key handle")->required();
    c->add_option("--algorithm", o->algorithm, "FAMILY-FORM or a number")->required();
    c->add_option("--transfer-key", o->transfer, "handle of the key that wraps the blob (0: none)");
    c->add_option("-o,--out", o->out, "blob file");
    c->callback([&, o] {
      run = [&g, o](Output& out) { return KeyExport(g, out, o->key, o->algorithm, o->transfer, o->out); };
    });

    c = key->add_subcommand("destroy", "destroy a working key");
    c->add_option("--key", o->key, "key handle")->required();
    c->callback([&, o] { run = [&g, o](Output& out) { return KeyDestroy(g, out, o->key); }; });
  }
  for (const bool encrypt : {true, false}) {
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand(encrypt ? "encrypt" : "decrypt",
                                     encrypt ? "encrypt a file or stdin with a working key (logs in first)"
                                             : "decrypt a file or stdin with a working key (logs in first)");
    c->add_option("--key", o->key, "working key handle")->required();
    c->add_option("--mode", o->mode, "cbc (default, from a zero IV) or ecb");
    c->add_flag("--no-padding", o->noPadding, "the data is whole blocks; add or strip no padding");
    c->add_option("-i,--in,FILE", o->in, "input file, also as the last argument (default or -: stdin)");
    c->add_option("-o,--out", o->out, "output file (default: stdout; hex on a terminal)");
    c->callback([&, o, encrypt] {
      run = [&g, o, encrypt](Output& out) {
        return Cipher(g, out, encrypt, o->key, o->mode, o->noPadding, o->in, o->out);
      };
    });
  }
  {
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand("mac", "8-byte MAC of a file or stdin with a working key (logs in first)");
    c->add_option("--key", o->key, "working key handle")->required();
    c->add_option("--trailer", o->trailer, "32-bit trailer word of the last block (default 0)");
    c->add_option("-i,--in,FILE", o->in, "input file, also as the last argument (default or -: stdin)");
    c->callback([&, o] { run = [&g, o](Output& out) { return Mac(g, out, o->key, o->trailer, o->in); }; });
  }
  {
    CLI::App* kek = app.add_subcommand("kek", "key-encryption keys and the special KEK slots (all log in first)");
    kek->require_subcommand(1);
    auto o = std::make_shared<Opts>();
    const auto formCheck = CLI::Range(0u, 0xFFFFu);
    CLI::App* c = kek->add_subcommand("import", "import a key-encryption key blob; prints its handle");
    c->add_option("--form", o->form, "0 clear (32 bytes), 1 RSA-wrapped (128), 2 KEK-wrapped (32)")->required()->check(formCheck);
    c->add_option("--transfer-key", o->transfer, "handle of the unwrapping key");
    c->add_option("-i,--in", o->in, "blob file (default: stdin)");
    c->callback([&, o] { run = [&g, o](Output& out) { return KekImport(g, out, o->form, o->transfer, o->in); }; });

    c = kek->add_subcommand("destroy", "destroy a key-encryption key");
    c->add_option("--key", o->key, "KEK handle")->required();
    c->callback([&, o] { run = [&g, o](Output& out) { return KekDestroy(g, out, o->key); }; });

    c = kek->add_subcommand("write", "store a blob in a special KEK slot (0-3)");
    c->add_option("--slot", o->slot, "slot 0-3")->required();
    c->add_option("--form", o->form, "blob form 0, 1 or 2")->required()->check(formCheck);
    c->add_option("-i,--in", o->in, "blob file (default: stdin)");
    c->callback([&, o] { run = [&g, o](Output& out) { return KekWrite(g, out, o->slot, o->form, o->in); }; });

    c = kek->add_subcommand("read", "read a special KEK slot (0-3)");
    c->add_option("--slot", o->slot, "slot 0-3")->required();
    c->add_option("--form", o->form, "blob form 0, 1 or 2")->required()->check(formCheck);
    c->add_option("-o,--out", o->out, "blob file");
    c->callback([&, o] { run = [&g, o](Output& out) { return KekRead(g, out, o->slot, o->form, o->out); }; });
  }
}

}  // namespace smtool
