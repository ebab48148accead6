// smtool's man page and bash completion, from BuildCommandLine.
#include "clidoc.h"
#include "commands.h"

// Builds smtool's command line without parsing it, so no command runs, and passes it to clidoc's
// Main to be documented.
int main(int argc, char** argv) {
  smtool::Globals g;
  smtool::Action run;
  CLI::App app;
  smtool::BuildCommandLine(app, g, run);
  return sm::clidoc::Main(argc, argv, app,
                          {.name = "smtool", .summary = "the secmodule token from the command line",
                           .version = "smtool " SECMODULE_VERSION});
}
