// hash (on the token), md5 (on the host), nv read|write, secmem read|write.
#include <memory>

#include <fmt/core.h>

#include "commands.h"
#include "secmodule/secmodule.h"

namespace smtool {

namespace {

// Hashes input on the token or the host, and copies bytes to and from two token memories.
// AddDataCommands binds options to shared Opts objects; parsing a subcommand stores an action in
// run, which later calls the matching function with those values. Input files and passwords are
// opened or read before a ModuleSession starts, and results are reported only after the library's
// status has been checked. Md5 stands apart, with no session and its own throw.
Exit Hash(Globals& g, Output& out, std::uint32_t mode, const std::string& ivPath, const std::string& inPath) {
  // Mode 0 sends the caller's 32 bytes. Any other mode sends zeros, and the buffer is printed at
  // the end, so the initial value shown is what it holds once SM_HashInit has returned.
  std::uint8_t initial[32] = {};
  if (mode == 0) {
    if (ivPath.empty()) Usage("hash --mode 0 needs --initial-value FILE (32 bytes)");
    const std::vector<std::uint8_t> iv = ReadExactly(ivPath, 32, "the initial value");
    std::copy(iv.begin(), iv.end(), initial);
  }
  InputStream in(inPath);
  ModuleSession s(g, out);
  s.Check(SM_HashInit(s.handle(), initial, mode), fmt::format("starting a token hash (mode {})", mode));
  std::uint8_t digest[32] = {};
  const std::string what = fmt::format("hashing {} on the token", in.name());
  // FeedStream gets one callback for the pieces and one for the last piece. SM_HashFinal takes
  // data as well as giving the digest, so the last piece must not also go through SM_HashUpdate,
  // or it would be hashed twice.
  const std::uint64_t done = FeedStream(
      s, in, "hash",
      [&](std::span<const std::uint8_t> piece) {
        s.Check(SM_HashUpdate(s.handle(), piece.data(), static_cast<std::uint32_t>(piece.size())), what);
      },
      [&](std::span<const std::uint8_t> last) {
        s.Check(SM_HashFinal(s.handle(), last.data(), static_cast<std::uint32_t>(last.size()), digest), what);
      });
  out.Field("length", done, "data", fmt::format("{} bytes", done));
  out.Primary("digest", Hex(digest), "digest");
  if (mode != 0) out.Field("initial_value", Hex(initial), "initial value");
  return Exit::kOk;
}

Exit Md5(Output& out, const std::string& inPath) {
  const std::vector<std::uint8_t> data = ReadInput(inPath);
  std::uint8_t digest[16] = {};
  std::uint32_t size = 0;
  // Host-side: the library never looks at the module handle here.
  const std::uint16_t status = SM_HashBlock(0, data.data(), static_cast<std::uint32_t>(data.size()), digest, &size);
  if (status != SM_OK) throw Failure(status, "md5", Carrying::kNothing, Gone::kNo, {});
  out.Field("length", data.size(), "data", fmt::format("{} bytes", data.size()));
  out.Primary("md5", Hex({digest, size}), "MD5");
  return Exit::kOk;
}

// The limits named in the message are not tested here: an offset of 3, for example, goes to the
// library as given, and its status decides.
Exit NvRead(Globals& g, Output& out, std::uint32_t offset, std::uint32_t length, const std::string& path) {
  ModuleSession s(g, out);
  std::vector<std::uint8_t> data(length);
  s.BeginTransfer("nv read", length);
  s.Check(SM_ReadNonVolatile(s.handle(), offset, data.data(), length),
          fmt::format("reading {} bytes of non-volatile memory at offset {} (even offset and length, at most "
                      "16046 bytes in all)",
                      length, offset));
  s.EndTransfer();
  out.Field("offset", offset, "offset");
  out.Field("length", length, "length");
  out.Data("data", data, "data", path);
  return Exit::kOk;
}

Exit NvWrite(Globals& g, Output& out, std::uint32_t offset, const std::string& path) {
  // The whole input is taken in first, so BeginTransfer knows its size and waiting for stdin is
  // over before the session opens.
  const std::vector<std::uint8_t> data = ReadInput(path);
  ModuleSession s(g, out);
  s.Login();
  s.BeginTransfer("nv write", data.size());
  s.Check(SM_WriteNonVolatile(s.handle(), offset, data.data(), static_cast<std::uint32_t>(data.size())),
          fmt::format("writing {} bytes of non-volatile memory at offset {} (even offset and length, at most "
                      "16046 bytes in all)",
                      data.size(), offset));
  s.EndTransfer();
  out.Primary("written", data.size(), "written", fmt::format("{} bytes at offset {}", data.size(), offset));
  return Exit::kOk;
}

// Makes no Login call: the secure-memory password travels with the read itself.
Exit SecRead(Globals& g, Output& out, SecretSource& password, std::uint32_t offset, std::uint32_t length,
             const std::string& path) {
  SecretText secret = ReadSecret(password);
  ModuleSession s(g, out);
  std::vector<std::uint8_t> data(length);
  s.Check(SM_ReadSecureMem(s.handle(), offset, data.data(), length, secret.c_str()),
          fmt::format("reading {} bytes of secure memory at offset {} (even length, at most 1024 bytes in all)",
                      length, offset),
          Carrying::kPassword);
  secret.Clear();
  out.Field("offset", offset, "offset");
  out.Field("length", length, "length");
  out.Data("data", data, "data", path);
  // Has to follow out.Data, which still needs the bytes; wiping earlier would output the wiped
  // buffer in their place.
  Wipe(data.data(), data.size());
  return Exit::kOk;
}

Exit SecWrite(Globals& g, Output& out, SecretSource& password, std::uint32_t offset, const std::string& path) {
  std::vector<std::uint8_t> data = ReadInput(path);
  SecretText secret = ReadSecret(password);
  ModuleSession s(g, out);
  // The status is kept and not passed straight to Check, so that the wipe on the next line happens
  // whether the write succeeded or failed.
  const std::uint16_t status =
      SM_WriteSecureMem(s.handle(), offset, data.data(), static_cast<std::uint32_t>(data.size()), secret.c_str());
  Wipe(data.data(), data.size());
  // Wipe gets only a pointer and a length, so the vector keeps its size and data.size() still
  // gives the byte count for the messages below.
  s.Check(status,
          fmt::format("writing {} bytes of secure memory at offset {} (even length, at most 1024 bytes in all)",
                      data.size(), offset),
          Carrying::kPassword);
  out.Primary("written", data.size(), "written", fmt::format("{} bytes at offset {}", data.size(), offset));
  return Exit::kOk;
}

}  // namespace

// The callbacks run during parsing, after this function has returned. Capturing g and run by
// reference works because they belong to the caller, but o is local and must be captured by copy.
// That shared_ptr copy also keeps alive the fields the options write into.
void AddDataCommands(CLI::App& app, Globals& g, Action& run) {
  struct Opts {
    std::uint32_t mode = 1, offset = 0, length = 0;
    std::string iv, in, out;
  };
  {
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand("hash", "hash a file or stdin on the token (32-byte digest)");
    // The brace label gives the completion generator the words 0, 1 and 2; type_name sets only the
    // label and does not itself limit what parses.
    c->add_option("--mode", o->mode, "1 fixed initial value (default), 2 random (salted), 0 your own")
        ->type_name("{0,1,2}");
    c->add_option("--initial-value", o->iv, "file with the 32-byte initial value (mode 0)")->type_name("FILE");
    // The name without dashes makes the same option positional as well, so "hash -i a.bin" and
    // "hash a.bin" both set o->in.
    c->add_option("-i,--in,FILE", o->in, "input file, also as the last argument (default or -: stdin)")
        ->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return Hash(g, out, o->mode, o->iv, o->in); }; });
  }
  {
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand("md5", "MD5 of a file or stdin, computed on the host by the library");
    c->add_option("-i,--in,FILE", o->in, "input file, also as the last argument (default or -: stdin)")
        ->type_name("FILE");
    c->callback([&, o] { run = [o](Output& out) { return Md5(out, o->in); }; });
  }
  {
    CLI::App* nv = app.add_subcommand("nv", "the application area of the non-volatile memory (16046 bytes)");
    // Exactly one of read and write must follow. That lets the two share one Opts, where both bind
    // --offset to the same field.
    nv->require_subcommand(1);
    auto o = std::make_shared<Opts>();
    CLI::App* c = nv->add_subcommand("read", "read bytes (offset and length even)");
    c->add_option("--offset", o->offset, "byte offset")->required();
    c->add_option("--length", o->length, "number of bytes")->required();
    c->add_option("-o,--out", o->out, "output file")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return NvRead(g, out, o->offset, o->length, o->out); }; });
    c = nv->add_subcommand("write", "write a file or stdin (logs in first)");
    c->add_option("--offset", o->offset, "byte offset")->required();
    c->add_option("-i,--in", o->in, "input file (default: stdin)")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return NvWrite(g, out, o->offset, o->in); }; });
  }
  {
    CLI::App* sec = app.add_subcommand("secmem", "the 1024-byte secure memory (its own password)");
    sec->require_subcommand(1);
    auto o = std::make_shared<Opts>();
    auto password = std::make_shared<SecretSource>("password", "secure-memory password");
    CLI::App* c = sec->add_subcommand("read", "read bytes (length even)");
    AddSecretOptions(*c, *password);
    c->add_option("--offset", o->offset, "byte offset")->required();
    c->add_option("--length", o->length, "number of bytes")->required();
    c->add_option("-o,--out", o->out, "output file")->type_name("FILE");
    c->callback([&, o, password] {
      run = [&g, o, password](Output& out) { return SecRead(g, out, *password, o->offset, o->length, o->out); };
    });
    c = sec->add_subcommand("write", "write a file or stdin (length even)");
    AddSecretOptions(*c, *password);
    c->add_option("--offset", o->offset, "byte offset")->required();
    c->add_option("-i,--in", o->in, "input file (default: stdin)")->type_name("FILE");
    c->callback([&, o, password] {
      run = [&g, o, password](Output& out) { return SecWrite(g, out, *password, o->offset, o->in); };
    });
  }
}

}  // namespace smtool
