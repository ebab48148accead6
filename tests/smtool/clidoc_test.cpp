// The documentation made from a CLI11 command line: the values an option's
// type name lists, the man page's entries and the completion tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clidoc.h"

namespace sm::clidoc {
namespace {

// Checks the documentation text that is derived from a CLI11 command line. Brace patterns are
// expanded into words, and an option's allowed values are read from its type name. Program builds
// one small command tree that the man page and completion tests both render; no command line is
// parsed. Those two tests look for fragments, so the text between them is free to change.
struct BraceCase {
  const char* pattern;
  std::vector<std::string> words;
};

class ExpandBracesTest : public ::testing::TestWithParam<BraceCase> {};

TEST_P(ExpandBracesTest, ExpandsAsTheShellDoes) { EXPECT_EQ(ExpandBraces(GetParam().pattern), GetParam().words); }

// With several groups the leftmost varies slowest: {a,b}-{c,d} gives a-c, a-d, b-c, b-d. A group
// of one word loses its braces, and text without braces comes back as the single word.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ExpandBracesTest,
    ::testing::Values(BraceCase{"{cbc,ecb}", {"cbc", "ecb"}}, BraceCase{"plain", {"plain"}}, BraceCase{"{one}", {"one"}},
                      BraceCase{"{a,b}-{c,d}", {"a-c", "a-d", "b-c", "b-d"}},
                      BraceCase{"x{1,2}y", {"x1y", "x2y"}}, BraceCase{"{0,1,2}", {"0", "1", "2"}}));

// An option's allowed values come from its type name, whoever wrote it.
TEST(AllowedValuesTest, ReadsTheSetOfTheTypeName) {
  CLI::App app;
  std::string text;
  unsigned number = 0;
  // IsMember puts its set into the type name, so it reads like a handwritten one. The NUMBER
  // alternative after the bar is dropped, and FILE or a Range, which name no set, give an empty
  // list.
  const struct {
    CLI::Option* option;
    std::vector<std::string> values;
  } cases[] = {
      {app.add_option("--mode", text)->type_name("{cbc,ecb}|NUMBER"), {"cbc", "ecb"}},
      {app.add_option("--level", text)->check(CLI::IsMember({"error", "debug"})), {"error", "debug"}},
      {app.add_option("--form", number)->check(CLI::IsMember({0u, 1u, 2u})), {"0", "1", "2"}},
      {app.add_option("--algorithm", text)->type_name("{des2,aes128}-{clear,kek}|NUMBER"),
       {"des2-clear", "des2-kek", "aes128-clear", "aes128-kek"}},
      {app.add_option("--out", text)->type_name("FILE"), {}},
      {app.add_option("--count", number)->check(CLI::Range(1u, 9u)), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedValues(*c.option), c.values) << c.option->get_name();
}

// A small program: a global flag and option, a command with a subcommand.
struct Program {
  CLI::App app{"tool: does things"};
  std::string dir, type, in;
  bool json = false;
  Program() {
    // A CLI11 subcommand copies this setting from its parent when it is created, so it has to come
    // before add_subcommand.
    app.fallthrough();
    app.add_flag("--json", json, "print JSON");
    app.add_option("--device-dir", dir, "the directory")->type_name("DIR");
    CLI::App* key = app.add_subcommand("key", "keys");
    CLI::App* generate = key->add_subcommand("generate", "make a key");
    // A line that starts with a dot is a request in roff, so the man page must put \& in front of
    // this text.
    generate->add_option("--type", type, ".a description that starts with a dot")->type_name("{aes128,des3}");
    // The bare name FILE makes the option positional as well, which is why the page shows [FILE]
    // and the tables have an entry with nothing after the bar.
    generate->add_option("-i,--in,FILE", in, "input file")->type_name("FILE");
    app.footer("Exit codes:\n  0  success\n  2  usage\n\nSecrets: read from a file.");
  }
};

TEST(ManPageTest, EveryCommandAndOptionWithItsSections) {
  Program p;
  const std::string page = ManPage(
      p.app, {.name = "tool", .summary = "does things", .version = "tool 1.0", .date = "2026-01-01",
              .sections = "[DESCRIPTION]\nMore words.\n[SEE ALSO]\n.BR other (1)\n"});
  for (const char* want : {".TH TOOL 1 \"2026-01-01\" \"tool 1.0\"", ".SH NAME\ntool \\- does things\n",
                           "\\fB\\-\\-device\\-dir\\fR \\fIDIR\\fR\n", ".SS \"tool key generate\"\n",
                           "\\fBtool key generate\\fR [\\fIOPTIONS\\fR] [\\fIFILE\\fR]\n",
                           "\\fB\\-\\-type\\fR \\fI{aes128,des3}\\fR\n\\&.a description",
                           "\\fB\\-i\\fR, \\fB\\-\\-in\\fR \\fIFILE\\fR\n", ".SH EXIT STATUS\n.TP\n\\fB0\\fR\nsuccess\n.TP\n\\fB2\\fR\nusage\n",
                           ".SH SECRETS\nRead from a file.\n", "More words.\n", ".SH SEE ALSO\n.BR other (1)\n"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n---\n" << page;
  }
  // A subcommand's own --help is not listed again under it.
  const std::string generate = page.substr(page.find(".SS \"tool key generate\""));
  // The substring runs to the end of the page, so the word may not occur in the closing sections
  // either.
  EXPECT_EQ(generate.find("help"), std::string::npos) << generate;
}

TEST(CompletionTablesTest, OptionsOnceAndTheValuesTheyTake) {
  Program p;
  const std::string tables = CompletionTables(p.app, "tool");
  // A key is the command path, or the path, a bar and an option. Type names DIR and FILE become
  // @dir and @file; a set becomes its words.
  for (const char* want : {"[\"tool\"]=\"key\"\n", "[\"tool key\"]=\"generate\"\n",
                           // its own options first, then those it takes from above, each once
                           "[\"tool key generate\"]=\"-h --help --type -i --in --json --device-dir\"\n",
                           "[\"tool key generate|--type\"]=\"aes128 des3\"\n",
                           "[\"tool key generate|--device-dir\"]=\"@dir\"\n", "[\"tool key generate|\"]=\"@file\"\n"}) {
    EXPECT_NE(tables.find(want), std::string::npos) << want << "\n---\n" << tables;
  }
  // A flag takes no value.
  EXPECT_EQ(tables.find("|--json\""), std::string::npos) << tables;
}

}  // namespace
}  // namespace sm::clidoc
