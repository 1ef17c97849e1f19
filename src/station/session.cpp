#include "station/session.h"

#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "machine/screen/screen_machine.h"
#include "machine/terminal/terminal_machine.h"

namespace qx {

namespace {

constexpr const char* kStationOptions[] = {"--idle",    "--on-submit", "--peer",
                                           "--contact", "--door",      "--screen"};

// MINUTES as milliseconds: a decimal from 0.01 (so tests can wait seconds) to a day; -1 when
// it is none.
long idlems(const std::string& text) {
  char* end = nullptr;
  const double minutes = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != 0 || !std::isfinite(minutes) || minutes < 0.01 || minutes > 1440)
    return -1;
  return std::lround(minutes * 60000);
}

// A session on the page's screen machine: the gateway's socket is descriptor --screen FD.
int screenmain(const CommandLine& cl, bool nofade) {
  const std::string text = cl.value("--screen");
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || errno != 0 || fd < 0 || fd > INT_MAX) {
    std::fprintf(stderr, "qxapp: --screen takes a descriptor number, not '%s'\n", text.c_str());
    return 2;
  }
  StationSettings s;
  if (!stationsettings(cl, s)) return 2;
  s.term = "pc-screen";  // the page draws the PC's own screen, always 80x25
  s.window = [](int& cols, int& rows) {
    cols = kCols;
    rows = kRows;
    return true;
  };
  std::string error;
  auto screen = ScreenMachine::open(static_cast<int>(fd), error);
  if (!screen) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  auto desk = StationDesk::open(s, error);
  if (!desk) {
    // The station's own fault: for the operator in syslog, and a line for the applicant.
    openlog("qxapp", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "station %s: %s", s.dir.c_str(), error.c_str());
    closelog();
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    screen->notice("The station cannot take applications just now: " + error);
    return 2;
  }
  return stationrun(screen, *desk, nofade);
}

}  // namespace

std::string stationstray(const CommandLine& cl) {
  if (cl.has("--station")) return "";
  for (const char* o : kStationOptions)
    if (cl.has(o)) return o;
  return "";
}

bool stationsettings(const CommandLine& cl, StationSettings& s) {
  s.dir = cl.value("--station");
  s.on_submit = cl.value("--on-submit");
  s.peer = cl.value("--peer");
  s.contact = cl.value("--contact");
  if (cl.has("--idle")) {
    s.idle_ms = idlems(cl.value("--idle"));
    if (s.idle_ms < 0) {
      std::fprintf(stderr, "qxapp: --idle takes minutes from 0.01 to 1440, not '%s'\n",
                   cl.value("--idle").c_str());
      return false;
    }
  }
  if (const std::string e = contacterror(s.contact); !e.empty()) {
    std::fprintf(stderr, "qxapp: --contact %s\n", e.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> stationended(const IdleMachine& idle) {
  std::vector<std::string> lines;
  char line[80];
  if (idle.idled_out()) {
    std::snprintf(line, sizeof line, "no key for %g minutes: the session has ended",
                  static_cast<double>(idle.bound_ms()) / 60000);
    lines.push_back(line);
  }
  if (idle.timed_out()) lines.push_back("the time on the board is up: the session has ended");
  return lines;
}

int stationmain(const CommandLine& cl, bool nofade) {
  if (cl.has("--screen")) return screenmain(cl, nofade);
  StationSettings s;
  if (!stationsettings(cl, s)) return 2;
  // The window as the terminal machine last read it: a session that ends because the
  // connection dropped has no terminal left to ask.
  std::unique_ptr<TerminalMachine> term;
  s.window = [&term](int& cols, int& rows) { return term && term->window(cols, rows); };
  std::string error;
  auto desk = StationDesk::open(s, error);
  if (!desk) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  // No shell waits behind a station to bring a stopped session back: Ctrl-Z does nothing.
  term = TerminalMachine::open(error, false);
  if (!term) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  return stationrun(term, *desk, nofade);
}

}  // namespace qx
