// The command line of qxapp: the table of its options, the check that every argument beginning
// with '-' is one of them, and the option lines of the usage text. Arguments that do not begin
// with '-' are left to the driver ("/NOFADE") and the reader (its file names).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// One option of the table. An option that takes a value is given as "--name VALUE" or
// "--name=VALUE".
struct Option {
  std::string_view name;   // "--read"; a name without a leading '-' is only shown in the usage
  std::string_view alias;  // a short form ("-h"), or empty
  std::string_view value;  // the name of its value in the usage text ("DIR"), empty for a switch
  std::string_view help;   // its line in the usage text
};

// What the command line asks for.
struct CommandLine {
  bool help = false;     // --help or -h came before any mistake
  bool version = false;  // --version came before any mistake
  std::string error;     // the first mistake ("unknown option '--raed'"), empty when none
  std::map<std::string, std::string, std::less<>> given;  // options given, by name: their values
  std::vector<std::string> args;  // the arguments that are no option nor an option's value

  bool has(std::string_view name) const { return given.find(name) != given.end(); }
  // The value of option `name`, or `fallback` when it was not given.
  std::string value(std::string_view name, std::string_view fallback = {}) const;
};

// The program's options.
std::span<const Option> options();

// Reads argv[1..] in order against `table` (what follows a "--" is arguments only); it stops at
// --help, --version or the first mistake.
CommandLine parse_command_line(int argc, const char* const* argv,
                               std::span<const Option> table = options());

// A warning for an argument that looks like /NOFADE but is not it (the option counts only
// exactly as it is spelled): what to say, or empty when there is none.
std::string nofadewarning(int argc, const char* const* argv);

// The table's lines for the usage text, names in one column and the help beside them.
std::string option_lines(std::span<const Option> table = options());

}  // namespace qx
