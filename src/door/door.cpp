#include "door/door.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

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
// the time to run out. `telnet`: `in` and `out` are the caller's socket, `raw` when without
// telnet.
void needsansi(int in, int out, bool telnet, bool raw) {
  if (telnet) std::signal(SIGPIPE, SIG_IGN);  // a caller gone is a failed write
  if (!writeall(out, kNeedsAnsi, sizeof kNeedsAnsi - 1)) return;
  TelnetProtocol protocol(raw);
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

// The caller's address on the socket `fd` as address:port; empty when it has none, or when it
// is a loopback address: then the socket comes from the board's own relay, not from the caller.
std::string peerof(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) return "";
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return "";
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "";
}

bool issocket(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A door that cannot start: one line on standard error, which the caller sees for a moment
// before the board redraws, and the same in syslog, where the board's operator looks.
int refuse(const std::string& line) {
  std::fprintf(stderr, "qxapp: %s\n", line.c_str());
  ::syslog(LOG_ERR, "qxapp: door: %s", line.c_str());
  return 2;
}

// How long connecting to the board's socket may take.
constexpr int kConnectSeconds = 10;

// Connects to HOST:PORT (a name or address; an IPv6 address in brackets), the socket a board
// listens on for its door. The socket's descriptor, or -1 with `error` set.
int connectto(const std::string& hostport, std::string& error) {
  const std::size_t colon = hostport.rfind(':');
  std::string host = colon == std::string::npos ? "" : hostport.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    error = "--connect takes HOST:PORT, such as 127.0.0.1:4000";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); r != 0) {
    error = "--connect " + hostport + ": " + ::gai_strerror(r);
    return -1;
  }
  int fd = -1, err = 0;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const timeval limit{kConnectSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) error = "--connect " + hostport + ": " + std::strerror(err);
  if (fd >= 0) {
    const timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  return fd;
}

}  // namespace

DoorLink doorlink(const DropFile& d, bool tty, bool socket) {
  DoorLink l;
  if (d.comm_type == 2 && socket) {
    l.socket = true;
  } else if (tty) {
    l.socket = false;
  } else if (d.comm_type != 2 && socket) {
    l.socket = true;
  } else if (d.comm_type == 2) {
    l.error = "line 2 (comm handle): " + std::to_string(d.handle) +
              " is not an open socket, and standard input and output are no terminal";
  } else {
    l.error = "line 1 (comm type): " + std::to_string(d.comm_type) +
              " is the board's terminal, but standard input and output are no terminal" +
              (d.layout == DropFile::Layout::door32
                   ? " and comm handle " + std::to_string(d.handle) + " is no open socket"
                   : "");
  }
  return l;
}

const char* emulationname(int emulation) {
  static constexpr const char* kNames[] = {"ascii", "ansi-bbs", "avatar", "rip", "max-graphics"};
  return emulation >= 0 && emulation < 5 ? kNames[emulation] : "ansi-bbs";
}

int doormain(const CommandLine& cl, bool nofade) {
  DropFile d;
  std::string error;
  const std::string path = cl.value("--door");
  if (!readdropfile(path, d, error)) return refuse(error);
  StationSettings s;
  if (!stationsettings(cl, s)) return 2;
  // The caller's socket: the board's listening one the door connects to, the one the drop file
  // names, or none (the board's pty, the door's standard input and output).
  int fd = -1;
  if (cl.has("--connect")) {
    fd = connectto(cl.value("--connect"), error);
    if (fd < 0) return refuse(error);
  } else {
    const DoorLink link =
        doorlink(d, ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO), issocket(d.handle));
    if (!link.error.empty()) return refuse("drop file " + path + " " + link.error);
    if (link.socket) fd = d.handle;
  }
  const bool onsocket = fd >= 0, raw = onsocket && cl.has("--raw");
  if (onsocket && s.peer.empty() && !cl.has("--connect")) s.peer = peerof(fd);
  s.term = emulationname(d.emulation);  // the board's TERM is not the caller's
  std::unique_ptr<TelnetMachine> caller;  // on a socket; outlives the desk, which asks its size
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
  if (!desk) return refuse(error);
  if (d.emulation == 0) {
    needsansi(onsocket ? fd : STDIN_FILENO, onsocket ? fd : STDOUT_FILENO, onsocket, raw);
    return 0;
  }
  const long time_left_ms = std::lround(std::min(d.minutes_left, 1e6) * 60000);
  if (onsocket) {
    // 16 colours show no palette: the fades would only be time spent.
    caller = TelnetMachine::open(fd, error, raw);
    if (!caller) return refuse(error);
    return stationrun(caller, *desk, nofade || caller->options().color == ColorMode::c16,
                      time_left_ms);
  }
  // The board's pty: the terminal machine, as for a station session; Ctrl-Z does nothing.
  term = TerminalMachine::open(error, TerminalMachine::Seat::board);
  if (!term) return refuse(error);
  return stationrun(term, *desk, nofade || term->options().color == ColorMode::c16, time_left_ms);
}

}  // namespace qx
