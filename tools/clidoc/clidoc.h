// Documentation made from a program's own CLI11 command line, so that it
// cannot drift from the options the program takes: a man page with every
// subcommand and its options, and the tables a bash completion script
// completes commands, options and option values from.
//
// An option's allowed values are read from its type name in the help: the
// words of a brace group ("{cbc,ecb}", CLI11's IsMember shows its set the
// same way), several groups joined as in the shell ("{des2,aes128}-{clear,kek}"
// is des2-clear, des2-kek, aes128-clear, aes128-kek). The type names FILE and
// DIR complete file and directory names.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace sm::clidoc {

struct Page {
  std::string name;     // the program: smtool
  int section = 1;
  std::string summary;  // the NAME line: "smtool - <summary>"
  std::string version;  // the footer's version: "smtool 1.0.0"
  std::string date{};   // the footer's date: 2026-01-31
  // The hand-written sections, each a line "[SECTION NAME]" followed by
  // troff text; [DESCRIPTION] is added to the generated description, the
  // others follow the generated sections in their order.
  std::string sections{};
};

// The man page (troff, man macros) of `app`.
std::string ManPage(const CLI::App& app, const Page& page);

// Bash associative arrays for a completion script, named for `tool`
// (smtool gives _smtool_subcommands and so on):
//   _T_subcommands[PATH]     the subcommand names of PATH ("smtool" the program, "smtool key" its key command)
//   _T_options[PATH]         every option PATH takes (its parents' too where they fall through)
//   _T_values[PATH|OPTION]   what follows an option that takes a value: @file, @dir, @text or the words
//   _T_values[PATH|]         what PATH's positional argument is, the same way
std::string CompletionTables(const CLI::App& app, const std::string& tool);

// The values an option's type name allows (empty when it names no set).
std::vector<std::string> AllowedValues(const CLI::Option& option);

// The words of a brace pattern, expanded as bash expands it
// ("{a,b}-{c,d}" -> a-c a-d b-c b-d; no braces -> the text itself).
std::vector<std::string> ExpandBraces(const std::string& pattern);

// A generator's main: "man SECTIONS_FILE DATE OUT" writes the man page,
// "completion TEMPLATE OUT" the completion script (the template's line
// @TABLES@ replaced by the tables, @TOOL@ by the program's name). `page`
// names the program.
int Main(int argc, char** argv, const CLI::App& app, Page page);

}  // namespace sm::clidoc
