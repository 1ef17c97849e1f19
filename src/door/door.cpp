#include "door/door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>

#include "door/dropfile.h"
#include "forms/appfile.h"
#include "machine/clock.h"
#include "machine/telnet/telnet_machine.h"
#include "machine/terminal/terminal_machine.h"
#include "station/session.h"

namespace qx {

namespace {

// What a caller whose terminal shows no ANSI sees, in plain ASCII, before going back.
constexpr char kNeedsAnsi[] =
    "\r\n"
    "QuoRVaX Application Generator 3.0\r\n"
    "\r\n"
    "This door needs an ANSI terminal: 80 columns by 25 rows, colour, and the\r\n"
    "PC character set (code page 437). Your terminal is set to plain text.\r\n"
    "Please choose ANSI in your terminal or in the board's settings, then\r\n"
    "come back to apply.\r\n"
    "\r\n"
    "Press Enter to go back to the board.\r\n";

// How long the message waits for the caller before going back all the same.
constexpr int kNeedsAnsiWaitMs = 60000;

// Shows the message and waits for the caller to press Enter (the board's terminal stays in the
// board's modes: a line comes with Enter; on a socket any key but the telnet commands), or for
// the time to run out.
void needsansi(int in, int out, bool telnet) {
  if (telnet) std::signal(SIGPIPE, SIG_IGN);  // a caller gone is a failed write
  if (!writeall(out, kNeedsAnsi, sizeof kNeedsAnsi - 1)) return;
  TelnetProtocol protocol;
  const long deadline = now_ms() + kNeedsAnsiWaitMs;
  for (long left = kNeedsAnsiWaitMs; left > 0; left = deadline - now_ms()) {
    pollfd p{in, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (!telnet) {
      ::tcflush(in, TCIFLUSH);
      return;
    }
    char buf[256];
    const ssize_t n = ::recv(in, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    std::string data, reply;
    if (n > 0) protocol.feed(buf, static_cast<std::size_t>(n), data, reply);
    if (!reply.empty()) writeall(out, reply.data(), reply.size());
    if (!data.empty()) return;
  }
}

// The caller's address on the socket `fd` as address:port; empty when it has none.
std::string peerof(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "";
}

}  // namespace

int doormain(const CommandLine& cl, bool nofade) {
  DropFile d;
  std::string error;
  if (!readdropfile(cl.value("--door"), d, error)) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  StationSettings s;
  if (!stationsettings(cl, s)) return 2;
  std::unique_ptr<TelnetMachine> caller;  // on a socket; outlives the desk, which asks its size
  // Comm type 2: the caller's socket, its descriptor inherited from the board. Types 0 and 1
  // (and DOOR.SYS): the caller is on the board's pty, the door's standard input and output.
  const bool onsocket = d.comm_type == 2;
  if (onsocket) {
    struct stat st {};
    if (::fstat(d.handle, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "qxapp: drop file %s line 2 (comm handle): %d is not an open socket\n",
                   cl.value("--door").c_str(), d.handle);
      return 2;
    }
    if (s.peer.empty()) s.peer = peerof(d.handle);
    s.term = "ansi-bbs";  // the board's TERM is not the caller's
  }
  // The caller's window as the machine last had it: still known once the caller has dropped.
  std::unique_ptr<TerminalMachine> term;
  s.window = [&caller, &term](int& cols, int& rows) {
    return caller ? caller->window(cols, rows) : term && term->window(cols, rows);
  };
  s.handle = d.alias;
  s.tag = "node" + std::to_string(d.node);
  s.caller = StationSettings::Caller{d.board, d.user_record, d.node};
  s.via = "door";
  auto desk = StationDesk::open(s, error);
  if (!desk) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  if (d.emulation == 0) {
    needsansi(onsocket ? d.handle : STDIN_FILENO, onsocket ? d.handle : STDOUT_FILENO, onsocket);
    return 0;
  }
  const long time_left_ms = std::lround(std::min(d.minutes_left, 1e6) * 60000);
  if (onsocket) {
    // 16 colours show no palette: the fades would only be time spent.
    caller = TelnetMachine::open(d.handle, error);
    if (!caller) {
      std::fprintf(stderr, "qxapp: %s\n", error.c_str());
      return 2;
    }
    return stationrun(caller, *desk, nofade || caller->options().color == ColorMode::c16,
                      time_left_ms);
  }
  // The board's pty: the terminal machine, as for a station session; Ctrl-Z does nothing.
  term = TerminalMachine::open(error, TerminalMachine::Seat::board);
  if (!term) {
    std::fprintf(stderr, "qxapp: %s\n", error.c_str());
    return 2;
  }
  return stationrun(term, *desk, nofade || term->options().color == ColorMode::c16, time_left_ms);
}

}  // namespace qx
