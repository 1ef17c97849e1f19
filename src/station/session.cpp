#include "station/session.h"

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/screen/screen_machine.h"
#include "machine/terminal/terminal_machine.h"

namespace qx {

namespace {

constexpr const char* kStationOptions[] = {
    "--idle", "--on-submit", "--peer",      "--contact",    "--door",       "--via",  "--host",
    "--port", "--works",     "--work-size", "--works-size", "--code-hours", "--send", "--screen",
    "--connect", "--raw", "--send-time"};

// The environment's variable `name`, which the web gateway sets, taken out of the environment so
// that nothing the station starts inherits it; empty when it is not set.
std::string takeenv(const char* name) {
  const char* value = std::getenv(name);
  std::string text = value ? value : "";
  ::unsetenv(name);
  return text;
}

// MINUTES as milliseconds: a decimal from 0.01 (so tests can wait seconds) to a day; -1 when
// it is none.
long idlems(const std::string& text) {
  char* end = nullptr;
  const double minutes = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != 0 || !std::isfinite(minutes) || minutes < 0.01 || minutes > 1440)
    return -1;
  return std::lround(minutes * 60000);
}

// A whole number from `min` to `max`, with a K or M (binary) after it when `suffixed`; -1 when
// it is none.
long long number(const std::string& text, long long min, long long max, bool suffixed = false) {
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || errno != 0) return -1;
  if (suffixed && (*end == 'K' || *end == 'k' || *end == 'M' || *end == 'm')) {
    const int shift = *end == 'K' || *end == 'k' ? 10 : 20;
    if (n > (max >> shift)) return -1;
    n <<= shift;
    ++end;
  }
  return *end == 0 && n >= min && n <= max ? n : -1;
}

// The host the works command names: a host name or address, and a user before '@'.
bool hostok(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (!std::isalnum(c) && std::strchr(".-_:[]@", c) == nullptr) return false;
  return true;
}

// A session on the page's screen machine: the gateway's socket is descriptor --screen FD.
int screenmain(const CommandLine& cl, bool nofade) {
  const std::string text = cl.value("--screen");
  const long long fd = number(text, 0, INT_MAX);
  if (fd < 0) {
    std::fprintf(stderr, "qxapp: --screen takes a descriptor number, not '%s'\n", text.c_str());
    return 2;
  }
  StationSettings s;
  if (!stationsettings(cl, s)) return 2;
  if (!cl.has("--via")) s.via = "web";  // the page is the gateway's
  s.term = "pc-screen";                 // the page draws the PC's own screen, always 80x25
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
  s.works_wanted = [m = screen.get()](const std::string& code) { m->works(code); };
  s.code_known = [m = screen.get()](const std::string& code) { m->session(code); };
  // A session the page asks to continue: its code from the gateway, in the environment, which
  // no other account can read (a command line any can).
  const std::string resume = takeenv("QXAPP_RESUME");
  if (!resume.empty()) {
    bool busy = false;
    auto desk = StationDesk::reopen(s, resume, error, &busy);
    if (!desk) {
      if (!busy) screen->session("");  // nothing to continue: the page forgets it
      screen->notice(error);
      return 1;
    }
    screen->session(desk->code());
    return stationrun(screen, *desk, nofade);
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
  if (cl.has("--via")) {
    s.via = cl.value("--via");
    if (s.via != "ssh" && s.via != "web" && s.via != "door") {
      std::fprintf(stderr, "qxapp: --via takes ssh, web or door\n");
      return false;
    }
  }
  // The works' settings: each a number within its bounds.
  struct Bound {
    const char* option;
    long long min, max;
    bool suffixed;
    const char* says;
  };
  const Bound bounds[] = {
      {"--port", 1, 65535, false, "a port from 1 to 65535"},
      {"--works", 0, 1000, false, "a number of works from 0 to 1000"},
      {"--work-size", 1, 1LL << 32, true, "a size from 1 byte to 4G (K and M for KiB and MiB)"},
      {"--works-size", 1, 1LL << 40, true, "a size from 1 byte to 1T (K and M for KiB and MiB)"},
      {"--code-hours", 1, 24 * 366, false, "hours from 1 to 8784"},
      {"--send-time", 1, 86400, false, "seconds from 1 to 86400"},
  };
  long long got[6] = {s.port,           s.max_works,         s.max_work_bytes,
                      s.max_works_bytes, s.code_ms / 3600000, s.send_ms / 1000};
  for (int i = 0; i < 6; ++i) {
    if (!cl.has(bounds[i].option)) continue;
    got[i] = number(cl.value(bounds[i].option), bounds[i].min, bounds[i].max, bounds[i].suffixed);
    if (got[i] < 0) {
      std::fprintf(stderr, "qxapp: %s takes %s\n", bounds[i].option, bounds[i].says);
      return false;
    }
  }
  s.port = static_cast<int>(got[0]);
  s.max_works = static_cast<int>(got[1]);
  s.max_work_bytes = got[2];
  s.max_works_bytes = got[3];
  s.code_ms = got[4] * 3600000;
  s.send_ms = got[5] * 1000;
  s.host = cl.value("--host");
  if (cl.has("--host") && !hostok(s.host)) {
    std::fprintf(stderr,
                 "qxapp: --host takes a host name or address, with USER@ before it if need be\n");
    return false;
  }
  // The command must fit the instructions' row with any port and code.
  StationSettings widest = s;
  widest.port = 65535;
  if (const std::size_t n = sendcommand(widest, std::string(kCodeLength, 'X')).size();
      n > kWorksCommandMax) {
    std::fprintf(stderr,
                 "qxapp: --host %s makes the works command %zu characters long; the "
                 "screen has room for %zu\n",
                 s.host.c_str(), n, kWorksCommandMax);
    return false;
  }
  return true;
}

std::vector<std::string> stationended(const IdleMachine& idle, const StationDesk& desk) {
  std::vector<std::string> lines;
  char line[80];
  if (idle.idled_out()) {
    std::snprintf(line, sizeof line, "no key for %g minutes: the session has ended",
                  static_cast<double>(idle.bound_ms()) / 60000);
    lines.push_back(line);
  }
  if (idle.timed_out()) lines.push_back("the time on the board is up: the session has ended");
  std::string kept;
  for (const std::string& name : desk.kept()) kept += (kept.empty() ? "" : ", ") + name;
  lines.push_back(kept.empty() ? "no answers were kept"
                               : "your answers were kept for the staff: " + kept);
  if (const std::string again = desk.resumecommand(); !again.empty())
    lines.push_back("to continue where you stopped: " + again);
  return lines;
}

void stationsay(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(stderr, "qxapp: %s\n", line.c_str());
  // sshd closes the session as the station exits, and may not have read the last lines from
  // the terminal yet: a moment for them to reach the applicant.
  if (!lines.empty() && ::isatty(STDERR_FILENO) == 1) ::poll(nullptr, 0, 200);
}

int stationmain(const CommandLine& cl, bool nofade) {
  if (cl.has("--screen")) return screenmain(cl, nofade);
  StationSettings s;
  if (!stationsettings(cl, s)) return 2;
  // A work sent from the web gateway, or a command given to ssh: no session, one line back.
  if (cl.has("--send")) {
    std::vector<std::string> names;
    for (const std::string& a : cl.args)
      if (a != "/NOFADE") names.push_back(a);
    if (names.size() > 1) {
      std::fprintf(stderr, "qxapp: --send takes CODE and at most one NAME\n");
      return 2;
    }
    // `--send -`: the code from the environment, which no other account can read (a command
    // line any can), as the web gateway gives it.
    std::string code = cl.value("--send");
    if (code == "-") code = takeenv("QXAPP_SEND");
    return sendwork(s, code, names.empty() ? "" : names[0]);
  }
  // A command given to ssh: `resume CODE` runs a session, the others answer in a line.
  std::string resume;
  if (const char* command = std::getenv("SSH_ORIGINAL_COMMAND"); command && *command) {
    const Request r = parserequest(command);
    if (r.verb != "resume") return sshrequest(s, command);
    resume = r.code;
  }
  // The window as the terminal machine last read it: a session that ends because the
  // connection dropped has no terminal left to ask.
  std::unique_ptr<TerminalMachine> term;
  s.window = [&term](int& cols, int& rows) { return term && term->window(cols, rows); };
  std::string error;
  auto desk = resume.empty() ? StationDesk::open(s, error) : StationDesk::reopen(s, resume, error);
  if (!desk && !resume.empty()) {
    std::printf("%s\n", error.c_str());  // the one line a refused request gets
    std::fflush(stdout);
    if (::isatty(STDOUT_FILENO) == 1) ::poll(nullptr, 0, 200);  // as stationsay() waits
    return 1;
  }
  if (!desk) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  // No shell waits behind a station to bring a stopped session back: Ctrl-Z does nothing.
  term = TerminalMachine::open(error, TerminalMachine::Seat::station);
  if (!term) {
    // Over SSH a session asked for without a terminal (ssh -T) gets none.
    const bool ssh = std::getenv("SSH_CONNECTION") != nullptr;
    std::fprintf(stderr, "qxapp: %s%s\n", error.c_str(),
                 ssh ? "\nqxapp: connect with 'ssh -t' to apply" : "");
    return 2;
  }
  return stationrun(term, *desk, nofade);
}

}  // namespace qx
