#include "station/session.h"

#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "machine/terminal/terminal_machine.h"

namespace qx {

namespace {

constexpr const char* kStationOptions[] = {"--idle", "--on-submit", "--peer", "--contact",
                                           "--door"};

// MINUTES as milliseconds: a decimal from 0.01 (so tests can wait seconds) to a day; -1 when
// it is none.
long idlems(const std::string& text) {
  char* end = nullptr;
  const double minutes = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != 0 || !std::isfinite(minutes) || minutes < 0.01 || minutes > 1440)
    return -1;
  return std::lround(minutes * 60000);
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

void stationended(const IdleMachine& idle, const StationDesk& desk) {
  if (idle.idled_out())
    std::fprintf(stderr, "qxapp: no key for %g minutes: the session has ended\n",
                 static_cast<double>(idle.bound_ms()) / 60000);
  if (idle.timed_out())
    std::fprintf(stderr, "qxapp: the time on the board is up: the session has ended\n");
  std::string kept;
  for (const std::string& name : desk.kept()) kept += (kept.empty() ? "" : ", ") + name;
  if (kept.empty())
    std::fprintf(stderr, "qxapp: no answers were kept\n");
  else
    std::fprintf(stderr, "qxapp: your answers were kept for the staff: %s\n", kept.c_str());
  // sshd closes the session as the station exits, and may not have read the last lines from
  // the terminal yet: a moment for them to reach the applicant.
  if (::isatty(STDERR_FILENO) == 1) ::poll(nullptr, 0, 200);
}

int stationmain(const CommandLine& cl, bool nofade) {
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
    // Over SSH a command on the line (ssh HOST ls) gets no terminal unless asked for one.
    const bool ssh = std::getenv("SSH_CONNECTION") != nullptr;
    std::fprintf(stderr, "qxapp: %s%s\n", error.c_str(),
                 ssh ? "\nqxapp: connect with 'ssh -t', or without a command" : "");
    return 2;
  }
  return stationrun(term, *desk, nofade);
}

}  // namespace qx
