// smtool's entry point; the tool itself is the smtool_core library, so
// that its command-line parsing can be driven without a process per run.
#include "commands.h"

int main(int argc, char** argv) { return smtool::Run(argc, argv); }
