// login, logout, passwd, syscard.
#include <memory>

#include <fmt/core.h>

#include "commands.h"
#include "secmodule/secmodule.h"

namespace smtool {

namespace {

// Carries out the PIN commands and the system-card load, each in a ModuleSession of its own.
// AddAuthCommands only registers subcommands: parsing stores an action in run, and running that
// action calls the function here. PINs and text are read before the session opens, and the code
// after a Check counts on the call having succeeded.
Exit Login(Globals& g, Output& out) {
  SecretText pin = ReadSecret(g.pin);  // before opening: a usage error touches no token
  ModuleSession s(g, out);
  s.Check(SM_Login(s.handle(), pin.c_str()), "login", Carrying::kPin);
  pin.Clear();
  std::uint32_t status = 0;
  s.Check(SM_GetSecModuleStatus(s.handle(), &status), "reading the module status");
  out.Primary("logged_in", (status & 1u) != 0, "login", "PIN accepted (the login lasts for this command's channel)");
  // The tries are a 4-bit counter in bits 8 to 11: a status of 0x301 means logged in with 3 tries
  // left.
  out.Field("pin_tries", (status >> 8) & 15u, "PIN tries left");
  return Exit::kOk;
}

Exit Logout(Globals& g, Output& out) {
  ModuleSession s(g, out);
  s.Check(SM_Logout(s.handle()), "logout");
  out.Primary("logged_out", true, "logout", "the channel's login has ended");
  return Exit::kOk;
}

Exit Passwd(Globals& g, Output& out, SecretSource& next) {
  SecretText current = ReadSecret(g.pin);
  SecretText fresh = ReadSecret(next, true);
  ModuleSession s(g, out);
  s.Check(SM_ChangeUserPassword(s.handle(), current.c_str(), fresh.c_str()), "changing the PIN", Carrying::kPin);
  out.Primary("changed", true, "PIN", "changed");
  return Exit::kOk;
}

Exit SysCard(Globals& g, Output& out, const std::string& path) {
  std::vector<std::uint8_t> text = ReadInput(path);
  // A text file's one line end is not part of the text.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Comes after the newline test so that "abc\r\n" becomes "abc"; only one line end goes, so
  // "abc\n\n" keeps its first newline.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  for (std::uint8_t b : text) {
    if (b == 0) Usage("syscard: the text holds a NUL byte");
  }
  // The library takes a C string, so the terminator is added here, after the NUL test above; the
  // sizes reported below subtract it again.
  text.push_back(0);
  ModuleSession s(g, out);
  s.Login();
  s.Check(SM_LoadSysCard(s.handle(), reinterpret_cast<const char*>(text.data())), "loading the system-card text");
  out.Primary("loaded", text.size() - 1, "system-card text", fmt::format("loaded ({} bytes)", text.size() - 1));
  return Exit::kOk;
}

}  // namespace

void AddAuthCommands(CLI::App& app, Globals& g, Action& run) {
  app.add_subcommand("login", "check the PIN by logging in (PIN from --pin-file, --pin-fd, --pin-env or the terminal)")
      ->callback([&] { run = [&g](Output& out) { return Login(g, out); }; });
  app.add_subcommand("logout", "end the login of this command's channel")->callback([&] {
    run = [&g](Output& out) { return Logout(g, out); };
  });
  {
    auto next = std::make_shared<SecretSource>("new-pin", "new PIN");
    CLI::App* c = app.add_subcommand("passwd", "change the PIN (current one from --pin-*, new one from --new-pin-*)");
    AddSecretOptions(*c, *next);
    // next is captured by copy because it is local and the callback runs after this function has
    // returned; g and run belong to the caller.
    c->callback([&, next] { run = [&g, next](Output& out) { return Passwd(g, out, *next); }; });
  }
  {
    auto in = std::make_shared<std::string>();
    CLI::App* c = app.add_subcommand("syscard", "hand the token the system-card text (logs in first)");
    c->add_option("-i,--in", *in, "file with the text (default: stdin); one trailing line end is dropped")
        ->type_name("FILE");
    c->callback([&, in] { run = [&g, in](Output& out) { return SysCard(g, out, *in); }; });
  }
}

}  // namespace smtool
