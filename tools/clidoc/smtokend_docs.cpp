// smtokend's man page and bash completion, from its BuildCommandLine.
#include "clidoc.h"
#include "daemon/command_line.h"

int main(int argc, char** argv) {
  CLI::App app;
  sm::softtoken::CommandLine c;
  sm::softtoken::BuildCommandLine(app, c);
  return sm::clidoc::Main(argc, argv, app,
                          {.name = "smtokend", .summary = "a soft token for the secmodule library",
                           .version = "smtokend " SECMODULE_VERSION});
}
