// The command line's check: options known by the table, their values, and every mistyped
// argument beginning with '-' told apart from the ones that are left alone.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

// Puts the program's name at index 0, so an empty list still gives argc 1. The array dies on
// return, so the result must not point into it; the literals it points to live on.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "qxapp");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ArgumentTable) {
  struct Row {
    std::vector<const char*> args;
    bool help, version;
    std::string error;
  };
  // An empty error means the arguments were accepted. "-hv" is refused whole, not split into -h
  // and -v, and "--help=x" is a known option with a value it doesn't take. The hint for /NOFADE
  // ignores dashes and case but not extra letters, so "--nofades" gets none.
  const Row rows[] = {
      {{}, false, false, ""},
      {{"/NOFADE", "/nofade", "NOFADE", "x"}, false, false, ""},  // left to the driver
      {{"--read", "--json", "F", "--csv"}, false, false, ""},
      {{"--help"}, true, false, ""},
      {{"-h"}, true, false, ""},
      {{"/NOFADE", "--version"}, false, true, ""},
      {{"--raed", "F"}, false, false, "unknown option '--raed'"},
      {{"-r", "F"}, false, false, "unknown option '-r'"},
      {{"--help=x"}, false, false, "option '--help' takes no value"},
      {{"-"}, false, false, "unknown option '-'"},
      {{"-hv"}, false, false, "unknown option '-hv'"},
      {{"--HELP"}, false, false, "unknown option '--HELP'"},
      {{"--\x1b[2J"}, false, false, "unknown option '--\\x1B[2J'"},
      {{"--nofade"}, false, false, "unknown option '--nofade'; did you mean /NOFADE?"},
      {{"-NOFADE"}, false, false, "unknown option '-NOFADE'; did you mean /NOFADE?"},
      {{"--nofades"}, false, false, "unknown option '--nofades'"},
      // Read in order: the first of a mistake, --help and --version decides.
      {{"--raed", "--help"}, false, false, "unknown option '--raed'"},
      {{"--help", "--raed"}, true, false, ""},
      // After "--" nothing is an option.
      {{"--", "--raed", "--help"}, false, false, ""},
  };
  for (const Row& row : rows) {
    std::string trace;
    // The joined arguments name the failing row; the row without arguments leaves an empty trace.
    for (const char* a : row.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    const CommandLine cl = parse(row.args);
    EXPECT_EQ(cl.help, row.help);
    EXPECT_EQ(cl.version, row.version);
    EXPECT_EQ(cl.error, row.error);
  }
}

// An argument that is /NOFADE in another case is named; /NOFADE itself anywhere silences it.
TEST(CommandLine, NofadeMistypedIsNamed) {
  // The message quotes the first wrong spelling: with /nofade before /NoFade it is /nofade that is
  // named.
  const std::string said = "'/nofade' is not an option and fades stay on: the option is /NOFADE";
  // Near misses stay silent: a further character, a dropped one or no slash is not another case of
  // /NOFADE.
  const std::pair<std::vector<const char*>, std::string> rows[] = {
      {{"/nofade"}, said},
      {{"x", "/nofade", "/NoFade"}, said},
      {{"/nofade", "/NOFADE"}, ""},
      {{"/NOFADE2", "NOFADE", "nofade", "/nofad"}, ""},
      {{}, ""},
  };
  // Each pair is copied because the rows are const and args takes the program's name.
  for (auto [args, want] : rows) {
    args.insert(args.begin(), "qxapp");
    EXPECT_EQ(nofadewarning(static_cast<int>(args.size()), args.data()), want);
  }
}

TEST(CommandLine, SwitchesAreRecordedByName) {
  const CommandLine cl = parse({"--read", "--json", "F"});
  EXPECT_TRUE(cl.has("--read"));
  EXPECT_TRUE(cl.has("--json"));
  EXPECT_FALSE(cl.has("--csv"));
  // For an absent option value() hands back the fallback given.
  EXPECT_EQ(cl.value("--csv", "none"), "none");
}

// Options with values, as a table of the program's kind gives them.
constexpr Option kValued[] = {
    {"--help", "-h", "", "this text"},
    {"--station", "", "DIR", "run as a station"},
    {"--idle", "", "MINUTES", "idle limit"},
};

TEST(CommandLine, ValuesFollowTheirOption) {
  // Hides the outer parse() so that kValued replaces the default table.
  const auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "qxapp");
    return parse_command_line(static_cast<int>(args.size()), args.data(), kValued);
  };
  // A value is taken from the next argument or from after '='; both forms are mixed here.
  CommandLine cl = parse({"--station", "/srv/q", "--idle=5", "/NOFADE"});
  EXPECT_EQ(cl.error, "");
  EXPECT_EQ(cl.value("--station"), "/srv/q");
  EXPECT_EQ(cl.value("--idle"), "5");
  cl = parse({"--station", "-x"});  // a value may begin with '-'
  EXPECT_EQ(cl.value("--station"), "-x");
  // An empty value after '=' counts as given, so the fallback is not used.
  EXPECT_EQ(parse({"--station="}).value("--station", "none"), "");
  EXPECT_EQ(parse({"--idle"}).error, "option '--idle' needs a value MINUTES");
  // The default table has --read, but kValued does not, so it is unknown here.
  EXPECT_EQ(parse({"--read"}).error, "unknown option '--read'");
  // The texts line up two spaces after the longest name: "--idle MINUTES" has 14 characters, so
  // they start at column 2 + 14 + 2 = 18.
  EXPECT_EQ(option_lines(kValued),
            "  -h, --help      this text\n"
            "  --station DIR   run as a station\n"
            "  --idle MINUTES  idle limit\n");
}

TEST(CommandLine, UsageLinesNameEveryOption) {
  const std::string lines = option_lines();
  for (const char* name :
       {"/NOFADE", "--read", "--json", "--csv", "-h, --help", "--version", "--station DIR",
        "--idle MINUTES", "--on-submit CMD", "--peer ADDR", "--contact TEXT"})
    EXPECT_NE(lines.find(name), std::string::npos) << name;
  // The column follows the longest entry here too: 2 + 15 for "--on-submit CMD" + 2 = 19.
  EXPECT_NE(lines.find("  -h, --help       this text\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace qx
