// smtool's entry point; the tool itself is the smtool_core library, so
// that its command-line parsing can be driven without a process per run.
#include "commands.h"
#include "console.h"

int main(int argc, char** argv) {
  // Before anything reads a PIN or a password.
  smtool::KeepOutOfDumps();
  return smtool::Run(argc, argv);
}
