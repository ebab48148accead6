/*
 * Registers the options of the daemon and of its init and ctl subcommands on one CLI11 app, each
 * bound to a field of a CommandLine. CLI11 keeps references to those fields and fills them when
 * the app parses, so the CommandLine must stay in place until then. The two subcommand pointers
 * stored in it let the caller ask which one was given.
 */
#include "daemon/command_line.h"

#include "devsvc/device_directory.h"
#include "token/provision.h"

namespace sm::softtoken {

void BuildCommandLine(CLI::App& app, CommandLine& c) {
  app.description("smtokend: a soft token that plays driver and token for the secmodule library");
  // A field whose option is not given keeps what it holds before the parse, so these two defaults
  // are set up front.
  c.deviceDir = sm::devsvc::DeviceDirectory().string();
  c.iterations = ProvisionOptions{}.kdfIterations;
  app.add_option("--state-dir", c.stateDir, "directory of the token's persistent store")->type_name("DIR");
  app.add_option("--device-dir", c.deviceDir,
                 std::string("device directory (default $") + sm::devsvc::kDeviceDirectoryVariable + " or " +
                     sm::devsvc::kDefaultDeviceDirectory + ")")
      ->type_name("DIR");
  app.add_flag("--daemon", c.daemonize, "detach from the terminal once serving");
  app.add_option("--pid-file", c.pidFile, "write the daemon's process id here")->type_name("FILE");
  // The two literals are joined at compile time, so SECMODULE_VERSION has to be a string literal.
  app.set_version_flag("--version", "smtokend " SECMODULE_VERSION);
  app.add_option("--tcp-listen", c.tcpListen,
                 "also serve 127.0.0.1:PORT (0: any free port) for a client that cannot reach the Unix socket; "
                 "off by default")
      ->type_name("PORT");
  app.add_option("--tcp-secret-file", c.tcpSecretFile,
                 "with --tcp-listen: the new file (mode 0600) that gets the port and the secret a TCP client "
                 "must send first")
      ->type_name("FILE");
  // Other values fail the parse, including the short form warn, which ParseLogLevel would accept.
  app.add_option("--log-level", c.level, "error, warning, info (default) or debug")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}));

  c.init = app.add_subcommand("init", "provision a fresh token in a state directory");
  // Fills initDir, not the stateDir of the daemon's own --state-dir, and init does not parse
  // without it.
  c.init->add_option("--state-dir", c.initDir, "directory for the new token's store")->required()->type_name("DIR");
  c.init->add_option("--pin", c.pin, "user PIN (visible to other users in the process list; prefer --pin-file)");
  c.init->add_option("--pin-file", c.pinFile, "file whose first line is the user PIN")->type_name("FILE");
  c.init->add_option("--secure-password", c.smPassword, "secure-memory password");
  c.init->add_option("--secure-password-file", c.smFile, "file whose first line is the secure-memory password")
      ->type_name("FILE");
  c.init->add_option("--kdf-iterations", c.iterations,
                     "PBKDF2 iterations for PIN and password (default " + std::to_string(kDefaultKdfIterations) +
                         ", at least " + std::to_string(kMinKdfIterations) + ")");
  c.init->add_flag("--weak-kdf-for-tests", c.weakKdf,
                   "tests only: allow --kdf-iterations down to " + std::to_string(kMinTestKdfIterations) +
                       " (the store then gives up its PIN to guessing quickly)");

  c.ctl = app.add_subcommand("ctl", "control a running smtokend: remove, insert, fail N, withhold, "
                                    "reverse, link usb-full|usb-high|off|latency US [BPS], status");
  // Takes one or more words and checks none of them; the type name is help text. For example, ctl
  // link latency 125 leaves link, latency and 125 in words.
  c.ctl->add_option("command", c.words, "the control command and its arguments")
      ->required()
      ->type_name("{remove,insert,fail,withhold,reverse,link,status}");
  c.ctl->add_option("--device-dir", c.deviceDir, "device directory of the daemon")->type_name("DIR");
  // Neither subcommand is needed, since a command line without one is the daemon's own; init and
  // ctl together are refused.
  app.require_subcommand(0, 1);
}

}  // namespace sm::softtoken
