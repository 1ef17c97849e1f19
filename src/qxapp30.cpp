// qxapp: the program entry. Takes over the terminal, runs the driver and gives the terminal
// back, leaving the sign-off lines on the normal screen.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "door/door.h"
#include "driver.h"
#include "forms/appfile.h"
#include "machine/terminal/terminal_machine.h"
#include "options.h"
#include "staff/reader.h"
#include "staff/review.h"
#include "station/session.h"

namespace {

std::string usage() {
  return "usage: qxapp [/NOFADE]\n"
         "       qxapp --station DIR [--idle MINUTES] [--on-submit CMD] [--peer ADDR]\n"
         "             [--contact TEXT] [--host HOST] [--port N] [works bounds] [/NOFADE]\n"
         "       qxapp --station DIR --send CODE [--via WAY] [--peer ADDR] [NAME] <WORK\n"
         "       qxapp --door DROPFILE --station DIR [--connect ADDR] [--raw]\n"
         "             [station options]\n"
         "       qxapp --screen FD --station DIR [station options]\n"
         "       qxapp --read [--json | --csv [--csv-exact] | --summary] FILE|DIR...\n"
         "       qxapp --review DIR\n"
         "QuoRVaX Application Generator " QX_VERSION
         ": pick an application from the main menu,\n"
         "fill in its two pages and the application file is written to the current\n"
         "directory. It needs a terminal window of at least 80 columns and 25 rows.\n"
         "\n" +
         qx::option_lines() +
         "\n"
         "Environment:\n"
         "  QX_COLOR      truecolor, 256, 16 or palette\n"
         "                (default: from COLORTERM and TERM, or asked of the terminal)\n"
         "  QX_CHARSET    utf8 or cp437 (default: utf8; cp437 when the locale is CP437)\n"
         "  QX_ESCDELAY   milliseconds a lone Esc waits for the rest of a key sequence\n"
         "                (default 25, or 100 over SSH)\n";
}

// Writes `text` to standard output; on a full disk or a closed pipe a message and status 1.
int print(const char* text) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, reported like any other
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  std::fprintf(stderr, "qxapp: write error: %s\n", std::strerror(errno));
  return 1;
}

// Says before the screen is taken when the current directory can take no application file, so
// nobody fills in a whole form first to find out; the program still starts.
void warn_unwritable() {
  const int err = qx::dirwritable(".");
  if (err == 0) return;
  const std::string other = qx::otherdir();
  std::fprintf(stderr, "qxapp: cannot save applications in %s: %s%s%s\n",
               qx::shownpath(qx::currentdir(), 200).c_str(), std::strerror(err),
               other.empty() ? "" : "; a finished form offers ",
               other.empty() ? "" : qx::shownpath(other, 200).c_str());
}

// Runs `run(pc)` on the terminal, then gives it back leaving the first `rows` rows of the screen
// on the normal one. Returns the exit status.
template <class F>
int onterminal(int rows, F run) {
  std::string error;
  auto term = qx::TerminalMachine::open(error);
  if (!term) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  qx::Pc pc(*term);
  try {
    run(pc);
    term->finish(rows);
  } catch (const qx::RunEnded&) {
  }
  return term->exit_status();
}

// The staff's review on the terminal: the folder is read before the screen is taken, so a folder
// that cannot be read is one line on the normal screen.
int reviewmain(const std::string& dir) {
  std::vector<qx::Entry> all;
  if (const std::string error = qx::scanfolder(dir, all); !error.empty()) {
    std::fprintf(stderr, "qxapp: %s: %s\n", qx::shownpath(dir, 200).c_str(), error.c_str());
    return 1;
  }
  return onterminal(0, [&](qx::Pc& pc) { qx::review(pc, dir, std::move(all)); });
}

}  // namespace

int main(int argc, char** argv) {
  const qx::CommandLine cl = qx::parse_command_line(argc, argv);
  if (cl.help) return print(usage().c_str());
  if (cl.version) return print("qxapp " QX_VERSION "\n");
  if (qx::readerwanted(argc, argv)) return qx::readapps(argc, argv, stdout, stderr);
  std::string mistake = cl.error;
  if (const std::string o = qx::stationstray(cl); mistake.empty() && !o.empty())
    mistake = "option '" + o + "' needs --station DIR";
  for (const char* o : {"--connect", "--raw"})
    if (mistake.empty() && cl.has(o) && !cl.has("--door"))
      mistake = "option '" + std::string(o) + "' needs --door DROPFILE";
  if (mistake.empty() && cl.has("--door") && cl.has("--screen"))
    mistake = "options '--door' and '--screen' cannot go together";
  if (!mistake.empty()) {
    std::fprintf(stderr, "qxapp: %s\nTry 'qxapp --help'.\n", mistake.c_str());
    return 2;
  }
  if (const std::string w = qx::nofadewarning(argc, argv); !w.empty())
    std::fprintf(stderr, "qxapp: %s\n", w.c_str());
  if (cl.has("--review")) {
    if (cl.has("--station")) {
      std::fprintf(stderr,
                   "qxapp: --review and --station cannot be used together\n"
                   "Try 'qxapp --help'.\n");
      return 2;
    }
    return reviewmain(cl.value("--review"));
  }
  if (cl.has("--station")) {
    bool nofade = false;
    for (int i = 1; i < argc; ++i) nofade = nofade || std::strcmp(argv[i], "/NOFADE") == 0;
    return cl.has("--door") ? qx::doormain(cl, nofade) : qx::stationmain(cl, nofade);
  }
  warn_unwritable();
  return onterminal(3, [&](qx::Pc& pc) { qx::qxmain(pc, argc, argv); });
}
