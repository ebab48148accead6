// smtokend's command line: the daemon's options and the init and ctl
// subcommands, registered on a CLI11 app; the daemon's main parses it, and
// the build makes its man page and completion from the same definitions.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace sm::softtoken {

struct CommandLine {
  // Serving.
  std::string stateDir, deviceDir, pidFile, level = "info", tcpListen, tcpSecretFile;
  bool daemonize = false;
  // init.
  std::string initDir, pin, pinFile, smPassword, smFile;
  unsigned iterations = 0;
  bool weakKdf = false;
  // ctl.
  std::vector<std::string> words;
  CLI::App* init = nullptr;
  CLI::App* ctl = nullptr;
};

void BuildCommandLine(CLI::App& app, CommandLine& c);

}  // namespace sm::softtoken
