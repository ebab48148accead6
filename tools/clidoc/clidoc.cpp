/*
 * Turns a CLI11 command tree into a troff man page and into bash associative arrays for
 * completion. Main picks one of the two jobs from its arguments, reads the hand-written input, and
 * writes the result only once it is complete in memory. Both jobs walk the same tree through the
 * Subcommands and Options filters, so a hidden command or option is missing from both outputs.
 * Command paths are space-joined names that serve as man page headings and as table keys.
 * AllowedValues gives both sides the values spelled out in an option's type name.
 */
#include "clidoc.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>

namespace sm::clidoc {

namespace {

// The filter matters: without an argument CLI11 returns the subcommands seen in a parse, with one
// it returns the declared ones that match.
std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
}

// The options the help shows (a hidden one has no group).
std::vector<const CLI::Option*> Options(const CLI::App& app) {
  // The help option passes this filter too; WriteCommand leaves it out itself, while ManPage lists
  // it once at the top.
  return app.get_options([](const CLI::Option* o) { return !o->get_group().empty(); });
}

// CLI11 expects zero values for a flag, so a maximum of zero tells it from an option that takes
// one.
bool IsFlag(const CLI::Option& o) { return o.get_items_expected_max() == 0; }

// The type name before validators and alternatives: "FILE" of "FILE", "UINT" of "UINT:{0,1,2}".
std::string BaseType(const CLI::Option& o) {
  const std::string t = o.get_type_name();
  // With neither separator present find_first_of gives npos, and substr then returns the whole
  // name.
  return t.substr(0, t.find_first_of(":|"));
}

// The type name as the man page shows it: a set in place of the generic
// type it refines ("{0,1,2}" for "UINT:{0,1,2}").
std::string DisplayType(const CLI::Option& o) {
  const std::string t = o.get_type_name();
  const std::string base = BaseType(o);
  // Only a colon right after the base marks a refinement. "FILE" ends there and
  // "{des2,aes128}|NUMBER" goes on with a bar, so both are shown whole.
  if (t.size() <= base.size() || t[base.size()] != ':') return t;
  // "UINT:{0,1,2}" is "{0,1,2}"; "UINT:UINT in [1 - 9]" is "UINT in [1 - 9]".
  const std::string refined = t.substr(base.size() + 1);
  // Only these bases say nothing beyond their value set. Another base, as in "FILE:{a,b}", stays
  // visible because it tells the reader more than the set does.
  const bool generic = base == "TEXT" || base == "UINT" || base == "INT";
  if ((generic && refined[0] == '{') || refined.rfind(base + " ", 0) == 0) return refined;
  return t;
}

// Follows getline: empty parts in the middle are kept, but a final separator adds none. "a\n\nb\n"
// gives "a", "" and "b", and an empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string Join(const std::vector<std::string>& words, const std::string& separator) {
  std::string text;
  // The separator depends on the text so far, not on the index, so empty words at the front leave
  // no separator behind.
  for (const std::string& w : words) text += (text.empty() ? "" : separator) + w;
  return text;
}

// troff text: backslashes escaped, a dash that starts a word (an option
// name) made a minus sign, and a line that would start with a control
// character protected.
std::string Escape(const std::string& text) {
  std::string out;
  bool lineStart = true;
  // Starting with a space makes a dash at the very beginning count as the start of a word.
  char previous = ' ';
  for (const char ch : text) {
    // troff reads a line starting with a dot or an apostrophe as a request; the zero-width \& in
    // front makes it plain text.
    if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-' && !std::isalnum(static_cast<unsigned char>(previous))) {
      // In "pre-shared --pin" the first dash follows a letter and stays a hyphen. The next two
      // follow a space and a dash, so both become minus signs.
      out += "\\-";
    } else {
      out += ch;
    }
    lineStart = ch == '\n';
    previous = ch;
  }
  return out;
}

// Every dash a minus sign: option names and command lines.
std::string EscapeCode(const std::string& text) {
  std::string out;
  // Unlike Escape this does not protect the start of a line, so callers put the result after other
  // text on the same line.
  for (const char ch : text) out += ch == '-' ? "\\-" : ch == '\\' ? "\\e" : std::string(1, ch);
  return out;
}

std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

std::string Path(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + " " + name;
}

// One option's entry: its names, its type, its description.
void WriteOption(std::ostream& out, const CLI::Option& o) {
  std::vector<std::string> names;
  for (const std::string& s : o.get_snames()) names.push_back("\\fB" + EscapeCode("-" + s) + "\\fR");
  for (const std::string& l : o.get_lnames()) names.push_back("\\fB" + EscapeCode("--" + l) + "\\fR");
  // A purely positional argument has no short or long names, so its positional name stands in, in
  // italics because the user replaces it.
  if (names.empty()) names.push_back("\\fI" + EscapeCode(o.get_name(true)) + "\\fR");
  out << ".TP\n" << Join(names, ", ");
  // A positional argument shows its type only when that lists its values.
  if (!IsFlag(o) && (o.nonpositional() || !AllowedValues(o).empty())) {
    out << " \\fI" << EscapeCode(DisplayType(o)) << "\\fR";
  }
  out << "\n" << Escape(o.get_description());
  if (o.get_required()) out << " (required)";
  if (!o.get_default_str().empty()) out << " (default: " << Escape(o.get_default_str()) << ")";
  out << "\n";
}

// The synopsis of one command: its path, [OPTIONS], its positional
// arguments, SUBCOMMAND when it has some.
std::string Synopsis(const CLI::App& app, const std::string& path) {
  std::string line = "\\fB" + EscapeCode(path) + "\\fR [\\fIOPTIONS\\fR]";
  for (const CLI::Option* o : Options(app)) {
    if (!o->get_positional()) continue;
    const std::string name = "\\fI" + EscapeCode(o->get_name(true)) + "\\fR";
    const bool many = o->get_items_expected_max() > 1;
    // A required argument appears bare and an optional one in brackets, with dots after it when it
    // takes several values: "[FILES] ...".
    line += " " + (o->get_required() ? name : "[" + name + "]") + (many ? " ..." : "");
  }
  if (!Subcommands(app).empty()) line += " \\fISUBCOMMAND\\fR";
  return line;
}

void WriteCommand(std::ostream& out, const CLI::App& app, const std::string& path) {
  out << ".SS \"" << EscapeCode(path) << "\"\n" << Synopsis(app, path) << "\n.PP\n" << Escape(app.get_description());
  const std::vector<const CLI::App*> subs = Subcommands(app);
  if (!subs.empty()) {
    std::vector<std::string> names;
    for (const CLI::App* c : subs) names.push_back(c->get_name());
    out << "; its subcommands: " << Join(names, ", ");
  }
  // The closing period comes after the optional subcommand list, so description and list read as
  // one sentence.
  out << ".\n";
  for (const CLI::Option* o : Options(app)) {
    // Help is skipped here because the introduction that ManPage writes under COMMANDS already
    // mentions it for each command.
    if (o != app.get_help_ptr()) WriteOption(out, *o);
  }
  // Depth first: a nested command gets its own heading with the full path, directly after its
  // parent's options.
  for (const CLI::App* c : subs) WriteCommand(out, *c, Path(path, c->get_name()));
}

// The footer's paragraphs as sections: "Exit codes:" with its "  CODE  text"
// lines becomes EXIT STATUS; "Heading: text" a section of that heading.
void WriteFooter(std::ostream& out, const std::string& footer) {
  std::vector<std::string> block;
  // Writes the collected paragraph and empties the block. An empty block does nothing, so several
  // blank lines in a row are harmless.
  auto flush = [&] {
    if (block.empty()) return;
    const std::string& first = block.front();
    const std::size_t colon = first.find(':');
    // Without a usable heading (no colon, a colon in front, or an indented first line) the
    // paragraph goes under NOTES with its line breaks kept.
    if (colon == std::string::npos || colon == 0 || first[0] == ' ') {
      out << ".SH NOTES\n" << Escape(Join(block, "\n")) << "\n";
    } else {
      const std::string heading = first.substr(0, colon);
      out << ".SH " << (heading == "Exit codes" ? "EXIT STATUS" : Upper(heading)) << "\n";
      std::string rest = first.substr(colon + 1);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (!rest.empty()) rest[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
      std::string paragraph = rest;
      for (std::size_t i = 1; i < block.size(); ++i) {
        const std::string& line = block[i];
        // "  CODE  text": an item; deeper indented lines continue it.
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
          // The search starts at 2 to pass the indent. In "  2  usage error" the gap is at 3, so
          // the code is "2" and the text starts at 5. Without a gap the whole rest is the code and
          // the text is empty.
          const std::size_t gap = line.find("  ", 2);
          out << ".TP\n\\fB" << EscapeCode(line.substr(2, gap - 2)) << "\\fR\n";
          out << Escape(gap == std::string::npos ? "" : line.substr(line.find_first_not_of(' ', gap))) << "\n";
        } else if (!line.empty() && line[0] == ' ') {
          out << Escape(line.substr(line.find_first_not_of(' '))) << "\n";
        } else {
          paragraph += (paragraph.empty() ? "" : " ") + line;
        }
      }
      if (!paragraph.empty()) out << Escape(paragraph) << "\n";
    }
    block.clear();
  };
  for (const std::string& line : Split(footer, '\n')) {
    if (line.empty()) {
      flush();
    } else {
      block.push_back(line);
    }
  }
  // The last paragraph has no blank line after it to trigger the write.
  flush();
}

// The hand-written sections by name, in their order.
std::vector<std::pair<std::string, std::string>> ParseSections(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> sections;
  for (const std::string& line : Split(text, '\n')) {
    // The size test makes "[]" ordinary text, since a heading needs a name. Lines before the first
    // heading belong to no section and are dropped.
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      sections.emplace_back(line.substr(1, line.size() - 2), "");
    } else if (!sections.empty()) {
      // Split removed the newline. Putting it back ends the section text with one, which ManPage
      // relies on when it writes the next request after it.
      sections.back().second += line + "\n";
    }
  }
  return sections;
}

std::string Quote(const std::string& text) {
  // Inside double quotes bash still interprets these four characters, so each gets a backslash.
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// What completes the value of `o`.
std::string ValueKind(const CLI::Option& o) {
  // A fixed set becomes its words separated by spaces. Otherwise a marker starting with @ tells
  // the completion script what kind of value to expect.
  const std::vector<std::string> values = AllowedValues(o);
  if (!values.empty()) return Join(values, " ");
  const std::string base = BaseType(o);
  if (base == "FILE") return "@file";
  if (base == "DIR") return "@dir";
  return "@text";
}

struct Tables {
  // The first two tables are keyed by command path. Keys in values are the path, a bar and the
  // option name, or nothing after the bar for the positional argument: "tool sub|--out" and "tool
  // sub|".
  std::vector<std::pair<std::string, std::string>> subcommands, options, values;
};

// `inherited`: the options of the commands above that this one takes too,
// by name, with what their values are.
void Collect(const CLI::App& app, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& inherited, Tables& t) {
  std::vector<std::pair<std::string, std::string>> mine;  // option name, value kind ("" for a flag)
  auto add = [&](const std::string& name, const std::string& kind) {
    // The first entry for a name wins. Own options are added before inherited ones, so a command's
    // own option hides one of the same name from above.
    if (std::none_of(mine.begin(), mine.end(), [&](const auto& m) { return m.first == name; })) {
      mine.emplace_back(name, kind);
    }
  };
  bool positional = false;  // every positional word completes as the first positional argument does
  for (const CLI::Option* o : Options(app)) {
    const std::string kind = IsFlag(*o) ? "" : ValueKind(*o);
    for (const std::string& s : o->get_snames()) add("-" + s, kind);
    for (const std::string& l : o->get_lnames()) add("--" + l, kind);
    if (o->get_positional() && !positional) t.values.emplace_back(path + "|", kind);
    positional = positional || o->get_positional();
  }
  // Only a command with fallthrough hands unknown options to its parent, so only there do the
  // parent's options complete as well.
  if (app.get_fallthrough() && app.get_parent() != nullptr) {
    for (const auto& [name, kind] : inherited) add(name, kind);
  }
  std::vector<std::string> names, subs;
  for (const auto& [name, kind] : mine) {
    names.push_back(name);
    // Flags stay in the option list but get no row here, as no value follows them.
    if (!kind.empty()) t.values.emplace_back(path + "|" + name, kind);
  }
  t.options.emplace_back(path, Join(names, " "));
  for (const CLI::App* c : Subcommands(app)) subs.push_back(c->get_name());
  if (!subs.empty()) t.subcommands.emplace_back(path, Join(subs, " "));
  // Passes on the merged list, so options reach deeper levels as long as each level in between has
  // fallthrough.
  for (const CLI::App* c : Subcommands(app)) Collect(*c, Path(path, c->get_name()), mine, t);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing before the check brings out errors that buffering would hide until the destructor,
  // which reports none. A failed open is caught here too.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

std::vector<std::string> ExpandBraces(const std::string& pattern) {
  // One empty word, not an empty list: each step multiplies the words by its alternatives, and
  // zero words would stay zero.
  std::vector<std::string> words = {""};
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::vector<std::string> alternatives;
    if (pattern[i] == '{' && pattern.find('}', i) != std::string::npos) {
      const std::size_t close = pattern.find('}', i);
      alternatives = Split(pattern.substr(i + 1, close - i - 1), ',');
      i = close + 1;
    } else {
      const std::size_t next = std::min(pattern.find('{', i), pattern.size());
      alternatives = {pattern.substr(i, next - i)};
      i = next;
    }
    std::vector<std::string> longer;
    for (const std::string& w : words) {
      // Earlier groups vary slowest: "{a,b}-{1,2}" gives a-1, a-2, b-1, b-2.
      for (const std::string& a : alternatives) longer.push_back(w + a);
    }
    words = std::move(longer);
  }
  return words;
}

std::vector<std::string> AllowedValues(const CLI::Option& option) {
  // "UINT:{0,1,2}", "{des2,aes128}|NUMBER": the part with the braces.
  std::string part;
  for (const std::string& alternative : Split(option.get_type_name(), '|')) {
    for (const std::string& piece : Split(alternative, ':')) {
      if (part.empty() && piece.find('{') != std::string::npos) part = piece;
    }
  }
  // An empty result means the type lists no fixed values; WriteOption and ValueKind both test for
  // that.
  if (part.empty()) return {};
  return ExpandBraces(part);
}

std::string ManPage(const CLI::App& app, const Page& page) {
  const auto sections = ParseSections(page.sections);
  std::ostringstream out;
  out << ".\\\" Made from " << page.name << "'s command line by the build: change the program, not this file.\n";
  out << ".TH " << Upper(page.name) << " " << page.section << " \"" << page.date << "\" \"" << page.version
      << "\" \"User Commands\"\n";
  out << ".SH NAME\n" << page.name << " \\- " << Escape(page.summary) << "\n";
  out << ".SH SYNOPSIS\n" << Synopsis(app, page.name) << " ...\n";
  out << ".SH DESCRIPTION\n";
  if (!app.get_description().empty()) out << Escape(app.get_description()) << "\n";
  for (const auto& [name, text] : sections) {
    // This section joins the program's own description instead of opening a second heading, with a
    // paragraph break only when there is text before it.
    if (name == "DESCRIPTION") out << (app.get_description().empty() ? "" : ".PP\n") << text;
  }
  out << ".SH OPTIONS\n";
  for (const CLI::Option* o : Options(app)) WriteOption(out, *o);
  const std::vector<const CLI::App*> subs = Subcommands(app);
  if (!subs.empty()) {
    out << ".SH COMMANDS\n"
        << (app.get_fallthrough() ? "Each command takes the options above too, before or after its name, and "
                                    "\\fB\\-\\-help\\fR.\n"
                                  : "Each command takes the options listed with it, and \\fB\\-\\-help\\fR.\n");
    for (const CLI::App* c : subs) WriteCommand(out, *c, Path(page.name, c->get_name()));
  }
  WriteFooter(out, app.get_footer());
  for (const auto& [name, text] : sections) {
    // The hand-written text goes out unescaped, so it must already be troff.
    if (name != "DESCRIPTION") out << ".SH " << name << "\n" << text;
  }
  return out.str();
}

std::string CompletionTables(const CLI::App& app, const std::string& tool) {
  Tables t;
  Collect(app, tool, {}, t);
  std::ostringstream out;
  auto write = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& rows) {
    // The tool name becomes part of a shell variable name, so it may hold only letters, digits and
    // underscores. With -g the arrays are global even when the script is loaded inside a function.
    out << "declare -gA _" << tool << "_" << name << "=(\n";
    for (const auto& [key, value] : rows) out << "  [" << Quote(key) << "]=" << Quote(value) << "\n";
    out << ")\n";
  };
  write("subcommands", t.subcommands);
  write("options", t.options);
  write("values", t.values);
  return out.str();
}

// The page is taken by value because the man job fills in its sections and date. Returns 0 on
// success, 1 when reading, building or writing throws, and 2 for a wrong command line.
int Main(int argc, char** argv, const CLI::App& app, Page page) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "man") {
      page.sections = ReadFile(args[1]);
      page.date = args[2];
      WriteFile(args[3], ManPage(app, page));
      return 0;
    }
    if (args.size() == 3 && args[0] == "completion") {
      std::string script;
      for (std::string line : Split(ReadFile(args[1]), '\n')) {
        for (std::size_t at = line.find("@TOOL@"); at != std::string::npos; at = line.find("@TOOL@", at)) {
          line.replace(at, 6, page.name);
        }
        // The marker must be the whole line. The tables end with their own newline, so only
        // ordinary lines get one added.
        script += line == "@TABLES@" ? CompletionTables(app, page.name) : line + "\n";
      }
      WriteFile(args[2], script);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: " << argv[0] << " man SECTIONS_FILE DATE OUT | completion TEMPLATE OUT\n";
  return 2;
}

}  // namespace sm::clidoc
