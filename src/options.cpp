/*
 * Turns argv into a CommandLine by checking it against a constant option table, and formats the
 * same table for the usage text, so one row decides both how an option is parsed and how it is
 * listed. parse_command_line walks the arguments once: dashed ones are looked up with find, whose
 * row tells whether a value follows, and the others are collected as they come. Mistakes are
 * returned as text, not printed, and arguments quoted in them pass through shown first.
 * nofadewarning is a separate pass over argv for slash spellings, which the parser takes as plain
 * arguments.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace qx {

namespace {

// clang-format off
constexpr Option kOptions[] = {
    {"/NOFADE",   "",   "", "no palette fades and no pulsing menu colour"},
    {"--read",    "",   "", "print the application files FILE... (DIR: all under it)"},
    {"--json",    "",   "", "with --read: one JSON object a line (JSON Lines)"},
    {"--csv",     "",   "", "with --read: a CSV header and a row per application"},
    {"--csv-exact", "", "", "with --csv: cells exactly as stored (no ' before = + - @)"},
    {"--summary",   "", "", "with --read: a line per application, for scripts"},
    {"--review",    "", "DIR",     "the staff's review of the applications under DIR"},
    {"--station",   "", "DIR",     "a station session: applications kept under DIR"},
    {"--idle",      "", "MINUTES", "with --station: end after so long without a key (15)"},
    {"--on-submit", "", "CMD",     "with --station: run CMD with the path of each file kept"},
    {"--peer",      "", "ADDR",    "with --station: the applicant's address, for the log"},
    {"--contact",   "", "TEXT",    "with --station: how to send examples of work"},
    {"--screen",    "", "FD",      "with --station: a web page's screen on the packet socket FD"},
    {"--door",      "", "DROPFILE", "with --station: a board's door for the caller DROPFILE names"},
    {"--connect",   "", "ADDR",    "with --door: the board's socket HOST:PORT to connect to"},
    {"--raw",       "", "",        "with --door: the socket carries raw bytes, not telnet"},
    {"--via",       "", "WAY",     "with --station: ssh, web or door, for the log (ssh)"},
    {"--host",      "", "HOST",    "with --station: [USER@]HOST of the command for works"},
    {"--port",      "", "N",       "with --station: its port (SSH_CONNECTION's, or 22)"},
    {"--works",     "", "N",       "with --station: at most N works a session (8)"},
    {"--work-size", "", "N",       "with --station: bytes a work may have; K, M after N (16M)"},
    {"--works-size", "", "N",      "with --station: bytes a session's works may have (48M)"},
    {"--code-hours", "", "N",      "with --station: works taken N hours after a session (24)"},
    {"--send-time", "", "N",       "with --station: a work arrives whole within N seconds (300)"},
    {"--send",      "", "CODE",    "with --station: one work for CODE from standard input"},
    {"--help",    "-h", "", "this text"},
    {"--version", "",   "", "the version"},
};
// clang-format on

// An argument as it may be shown on a terminal: bytes outside printable ASCII as \xNN.
std::string shown(std::string_view arg) {
  std::string s;
  for (unsigned char c : arg) {
    // The backslash is escaped too (as \x5C), so a \xNN in the result always stands for one byte;
    // a tab between a and b gives a\x09b.
    if (c >= 32 && c <= 126 && c != '\\') {
      s += static_cast<char>(c);
    } else {
      // Exactly one escape: backslash, x, two digits and the terminating NUL. The unsigned c keeps
      // bytes from 128 up to two digits.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

// The option /NOFADE in another case or with dashes for its slash.
bool nofadelike(std::string_view arg) {
  const std::size_t start = arg.find_first_not_of("-/");
  // 0 means no dash or slash in front, npos that there is nothing else (or nothing at all). For
  // "--nofade" start is 2 and the word is "nofade".
  if (start == 0 || start == std::string_view::npos) return false;
  const std::string_view word = arg.substr(start);
  constexpr std::string_view kWord = "NOFADE";
  if (word.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != kWord[i]) return false;
  return true;
}

// Matches whole names, case included; abbreviations are not found. The result points into `table`,
// null when no row matches.
const Option* find(std::span<const Option> table, std::string_view name) {
  for (const Option& o : table)
    if (o.name == name || (!o.alias.empty() && o.alias == name)) return &o;
  return nullptr;
}

}  // namespace

std::span<const Option> options() { return kOptions; }

std::string nofadewarning(int argc, const char* const* argv) {
  std::string warning;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The scan goes on after a warning is found because a later exact /NOFADE still cancels it.
    if (arg == "/NOFADE") return "";  // given as well: the fades are off
    if (warning.empty() && arg.starts_with('/') && nofadelike(arg))
      warning = "'" + shown(arg) + "' is not an option and fades stay on: the option is /NOFADE";
  }
  return warning;
}

// A switch that was given yields its stored empty string, not `fallback`. The result is a copy,
// independent of both.
std::string CommandLine::value(std::string_view name, std::string_view fallback) const {
  const auto it = given.find(name);
  return std::string(it == given.end() ? fallback : it->second);
}

CommandLine parse_command_line(int argc, const char* const* argv, std::span<const Option> table) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) cl.args.emplace_back(argv[i]);
      break;
    }
    if (arg.empty() || arg[0] != '-') {
      cl.args.emplace_back(arg);
      continue;
    }
    // Only the long form splits at '=': "--idle=5" gives the name "--idle", while "-h=5" is looked
    // up whole and is unknown. With npos the substr below takes the entire argument.
    const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    const std::string_view name = arg.substr(0, eq);
    const Option* o = find(table, name);
    if (!o) {
      cl.error = "unknown option '" + shown(arg) + "'";
      if (nofadelike(arg)) cl.error += "; did you mean /NOFADE?";
      return cl;
    }
    std::string value;
    if (o->value.empty()) {
      if (eq != std::string_view::npos) {
        cl.error = "option '" + std::string(o->name) + "' takes no value";
        return cl;
      }
    } else if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next argument is the value whatever it looks like, even one that begins with '-' or is
      // "--"; the increment keeps the loop from reading it again.
      value = argv[++i];
    } else {
      cl.error = "option '" + std::string(o->name) + "' needs a value " + std::string(o->value);
      return cl;
    }
    if (o->name == "--help") cl.help = true;
    if (o->name == "--version") cl.version = true;
    // Leaves before anything is recorded, so later arguments are not checked; mistakes earlier on
    // the line have already returned.
    if (cl.help || cl.version) return cl;
    // An option given twice keeps its last value.
    cl.given[std::string(o->name)] = std::move(value);
  }
  return cl;
}

std::string option_lines(std::span<const Option> table) {
  const auto label = [](const Option& o) {
    std::string s = o.alias.empty() ? "" : std::string(o.alias) + ", ";
    s += o.name;
    if (!o.value.empty()) s += " " + std::string(o.value);
    return s;
  };
  // It is a minimum: a longer label widens the column, as "--door DROPFILE" does to 15.
  std::size_t width = 12;  // the column of the environment's names in the usage text
  for (const Option& o : table) width = std::max(width, label(o).size());
  std::string lines;
  for (const Option& o : table) {
    const std::string l = label(o);
    // width is at least every label's size, so the subtraction cannot wrap and two spaces or more
    // precede the help; at width 15, "--raw" gets 12.
    lines += "  " + l + std::string(width + 2 - l.size(), ' ') + std::string(o.help) + "\n";
  }
  return lines;
}

}  // namespace qx
