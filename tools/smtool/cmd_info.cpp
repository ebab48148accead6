// info, random, test, echo, watch, diag.
#include <cstdio>
#include <memory>

#include <fmt/core.h>

#include "commands.h"
#include "device.h"
#include "secmodule/secmodule.h"

namespace smtool {

namespace {

// Two versions, each named for what it is: smtool's, which is the version of
// the secmodule packages, and the library's version record, the four words
// SM_GetSecModuleVer reports, which the library's interface fixes and which
// do not follow the package version.
void ReportVersions(Output& out, const SecModuleVersion& v) {
  out.Field("smtool_version", SECMODULE_VERSION, "smtool version");
  out.Field("library_version",
            fmt::format("{}.{}.{}.{}", v.libraryVersion[0], v.libraryVersion[1], v.libraryVersion[2],
                        v.libraryVersion[3]),
            "library version record");
}

// All four queries come before the first line of output, so a failing one does not leave a
// half-written report.
Exit Info(Globals& g, Output& out) {
  ModuleSession s(g, out);
  SecModuleVersion v{};
  s.Check(SM_GetSecModuleVer(s.handle(), &v), "reading the version record");
  std::uint32_t status = 0, keys = 0, rsaKeys = 0, channel = 0;
  s.Check(SM_GetSecModuleStatus(s.handle(), &status), "reading the module status");
  s.Check(SM_GetResourceStatus(s.handle(), &keys, &rsaKeys), "reading the resources");
  s.Check(SM_GetDeviceHandle(s.handle(), &channel), "reading the channel number");

  ReportDevice(out, g);
  out.Primary("token.firmware", v.tokenVersion1, "firmware", HexWord(v.tokenVersion1, 8));
  out.Primary("token.serial", v.tokenVersion2, "serial", HexWord(v.tokenVersion2, 8));
  out.Field("token.interface", v.tokenVersion3, "interface");
  ReportVersions(out, v);
  out.Field("status.value", status, "module status", HexWord(status, 8));
  // The status word packs flags in its low bits and two 4-bit counters above them: 0x5301 means
  // logged in, nothing blocked, 3 PIN tries (bits 8 to 11) and 5 password tries (bits 12 to 15).
  out.Field("status.logged_in", (status & 1u) != 0, "logged in");
  out.Field("status.pin_blocked", (status & 2u) != 0, "PIN blocked");
  out.Field("status.password_blocked", (status & 4u) != 0, "password blocked");
  out.Field("status.pin_tries", (status >> 8) & 15u, "PIN tries left");
  out.Field("status.password_tries", (status >> 12) & 15u, "password tries left");
  out.Field("resources.working_keys_free", keys, "free working keys");
  out.Field("resources.rsa_keys_free", rsaKeys, "free RSA keys");
  out.Detail("channel", channel, "channel", HexWord(channel));
  return Exit::kOk;
}

// Relies on the range check on N in AddInfoCommands, which keeps length between 1 and 67108864, so
// the buffer is neither empty nor larger than 64 MiB.
Exit Random(Globals& g, Output& out, std::uint32_t length, const std::string& path) {
  ModuleSession s(g, out);
  std::vector<std::uint8_t> bytes(length);
  s.BeginTransfer("random", length);
  s.Check(SM_GenRandom(s.handle(), bytes.data(), length), fmt::format("drawing {} random bytes", length));
  s.EndTransfer();
  out.Field("length", length, "length");
  out.Data("random", bytes, "random", path);
  return Exit::kOk;
}

Exit Test(Globals& g, Output& out, const std::string& text, bool haveText) {
  ModuleSession s(g, out);
  std::uint32_t result = 0;
  // A null pointer means that no text was given. An empty string from the command line still
  // counts as a text, which is why haveText decides here and not text.empty().
  s.Check(SM_TestSecModule(s.handle(), haveText ? text.c_str() : nullptr, &result), "the token's self-test");
  if (result != 0) {
    std::vector<std::string> what;
    if (result & 1u) what.push_back("cipher known-answer test failed");
    if (result & 4u) what.push_back("random generator failed");
    if (result & 0x100u) what.push_back("the system-card text differs");
    // Only the three bits tested above have names: 0x101 lists the cipher and the system-card
    // text, while 0x2 alone leaves the list empty. The message also carries the whole value in
    // hexadecimal, so unnamed bits still show.
    if (what.empty()) what.push_back("unknown bits");
    std::string list;
    for (const std::string& w : what) list += (list.empty() ? "" : ", ") + w;
    throw ToolError(Exit::kFailure, fmt::format("the token's self-test reports {}: {}", HexWord(result, 8), list));
  }
  out.Primary("result", result, "self-test", "passed (result 0x00000000)");
  return Exit::kOk;
}

// Picks one source in a fixed order: generated bytes if length is not 0, then TEXT, then the file
// or stdin. So --length wins when several are given, and an empty TEXT falls through to the input.
Exit Echo(Globals& g, Output& out, const std::string& text, const std::string& input, std::uint32_t length) {
  std::vector<std::uint8_t> data;
  if (length > 0) {
    data.resize(length);
    // The bytes begin 7, 138, 13, 144, and since 131 is odd, all 256 values occur before the
    // pattern repeats. For large i the product wraps at 32 bits, which leaves its low byte
    // unchanged.
    for (std::uint32_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  } else if (!text.empty()) {
    data.assign(text.begin(), text.end());
  } else {
    data = ReadInput(input);
  }
  if (data.empty()) Usage("echo: nothing to send (give TEXT, -i FILE or --length N)");
  ModuleSession s(g, out);
  std::vector<std::uint8_t> back(data.size());
  s.BeginTransfer("echo", data.size());
  s.Check(SM_COMMTEST(s.handle(), data.data(), static_cast<std::uint32_t>(data.size()), back.data()),
          fmt::format("echoing {} bytes", data.size()));
  s.EndTransfer();
  if (back != data) {
    // The search needs no bound: both vectors have the same size and are known to differ, so it
    // stops at a differing byte before the end.
    std::size_t i = 0;
    while (back[i] == data[i]) ++i;
    throw ToolError(Exit::kFailure, fmt::format("echo: the token sent back different bytes (first at offset {})", i));
  }
  out.Field("length", data.size(), "length");
  out.Primary("matched", true, "echo", fmt::format("{} bytes sent and received unchanged", data.size()));
  return Exit::kOk;
}

Exit Watch(Globals& g, Output& out) {
  ModuleSession s(g, out);
  // Written straight to stdout and flushed, because the wait below can be long and buffered text
  // might not reach a pipe until it ended. With g.json set the line is left out, so plain text
  // does not mix with the JSON.
  if (!g.json) {
    const std::string line = fmt::format("waiting: for the token's removal from {} (Ctrl-C ends)\n", DeviceName(g));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (!s.removeEvent().WaitOrInterrupt()) {
    throw ToolError(Exit::kFailure, "watch: interrupted before the token was removed");
  }
  // What serves the token went away with it: no insertion brings it back
  // until that runs again.
  if (s.Removed() && s.gone() == Gone::kServerStopped) {
    // Ends with kNoToken, where an interrupted wait ends with kFailure; a removal for another
    // reason goes on to report success.
    throw ToolError(Exit::kNoToken, GoneMessage("watch", s.gone(), DeviceServer(g)));
  }
  out.Primary("removed", true, "removed", "the token was removed");
  return Exit::kOk;
}

}  // namespace

// Opens the module directly and not through ModuleSession, so that a failure to open becomes
// reported fields and a false return.
bool ReportModule(Output& out) {
  std::uint32_t handle = 0;
  const std::uint16_t status = SM_OpenSecModule(&handle, 0, 0);
  if (status != SM_OK) {
    out.Field("module.opened", false, "module",
              fmt::format("cannot be opened: {} (status {}, {})", StatusMessage(status), status, StatusName(status)));
    out.Field("module.status", status, "status");
    return false;
  }
  SecModuleVersion v{};
  const std::uint16_t vs = SM_GetSecModuleVer(handle, &v);
  // Closes before vs is looked at, so the handle is released even when the version cannot be read.
  // The result is still true then, since it tells only whether the module opened.
  SM_CloseSecModule(handle);
  out.Field("module.opened", true, "module", "opened and closed");
  if (vs == SM_OK) {
    ReportVersions(out, v);
    out.Field("token.firmware", v.tokenVersion1, "firmware", HexWord(v.tokenVersion1, 8));
  }
  return true;
}

void AddInfoCommands(CLI::App& app, Globals& g, Action& run) {
  app.add_subcommand("info", "version record, module status and resources")->callback([&] {
    run = [&g](Output& out) { return Info(g, out); };
  });

  {
    struct Opts {
      std::uint32_t length = 0;
      std::string out;
    };
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand("random", "random bytes from the token (raw into a pipe or file, hex on a terminal)");
    c->add_option("N", o->length, "number of bytes")->required()->check(CLI::Range(1u, 1u << 26));
    c->add_option("-o,--out", o->out, "write the bytes to this file")->type_name("FILE");
    c->callback([&, o] { run = [&g, o](Output& out) { return Random(g, out, o->length, o->out); }; });
  }
  {
    struct Opts {
      std::string text;
    };
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand("test", "the token's own self-test");
    CLI::Option* t = c->add_option("--syscard-text", o->text, "also compare this text with the stored system-card text");
    // count() is read inside the callback because parsing is what sets it; while this function
    // runs it is still 0. The pointer t is copied since it is a local, and the Option it points to
    // belongs to the app.
    c->callback([&, o, t] {
      const bool have = t->count() > 0;
      run = [&g, o, have](Output& out) { return Test(g, out, o->text, have); };
    });
  }
  {
    struct Opts {
      std::string text, in;
      std::uint32_t length = 0;
    };
    auto o = std::make_shared<Opts>();
    CLI::App* c = app.add_subcommand("echo", "send bytes to the token and check they come back unchanged");
    c->add_option("TEXT", o->text, "text to send");
    c->add_option("-i,--in", o->in, "file to send (default: stdin)")->type_name("FILE");
    // Zero lies outside the range, so a length of 0 in Echo means that the option was not given.
    c->add_option("--length", o->length, "send N generated bytes")->check(CLI::Range(1u, 1u << 26));
    c->callback([&, o] { run = [&g, o](Output& out) { return Echo(g, out, o->text, o->in, o->length); }; });
  }
  app.add_subcommand("watch", "wait until the token is removed, and say so")->callback([&] {
    run = [&g](Output& out) { return Watch(g, out); };
  });
  app.add_subcommand("diag", "library version, device directory, socket, permissions")->callback([&] {
    run = [&g](Output& out) { return Diagnose(g, out); };
  });
}

}  // namespace smtool
