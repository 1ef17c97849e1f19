// qxapp behind a slow link, as over SSH from a thin line. Two links: the pty harness's slow-link
// mode (the program's output is taken at once into a queue and reaches the terminal, libvterm,
// at a fixed rate; the terminal's answers go straight back), or a real sshd on 127.0.0.1 with
// its own host key and a key login, reached through a TCP proxy that throttles what the server
// sends. Prints, for 16, 4, 2 and 1 KB/s and no limit, in truecolor, 256 colours and palette
// mode: the time from a key at the main menu until the bar has moved on the screen (Down after
// 10 s there, Up after 20 s, Down after 60 s, the worst of 12 keys 2 to 4 s apart after that),
// and the time from Enter on item 1 until the introduction is fully shown, with its limit: the
// bytes that change the menu into it, at the rate. Prints figures; asserts nothing.
//
//   slowlink_bench                  every rate and mode on the pty link (side by side, 2 minutes)
//   slowlink_bench --ssh            the same over sshd and the throttling proxy
//   ... --station                   a station's session (qxapp --station) instead of the program
//   ... --only MODE RATE            one run alone (truecolor, 256 or palette; bytes a second)
//   ... --burst MS                  the proxy a token bucket holding MS of the rate (sshd only)
//   ... --trip MS                   the proxy's way there and back takes MS (sshd only)
//   QX_BENCH_QXAPP=PATH             runs that qxapp instead of this build's (a build to compare)
//   slowlink_bench --relay RATE [PROGRAM ARGS...]
//                                   runs PROGRAM (default qxapp) in this terminal through the pty
//                                   kind of link, RATE bytes a second, to try it by hand
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"
#include "machine/cp437.h"
#include "machine/headless.h"
#include "machine/terminal/renderer.h"
#include "screen/console.h"
#include "screen/images.h"
#include "sshd.h"

namespace {

using qx::bench::connect_local;
using qx::bench::listen_local;
using qx::bench::qxapp_path;
using qx::bench::ssh_command;
using qx::bench::Sshd;
using qx::pty::monotonic_ms;
using qx::pty::Options;
using qx::pty::Process;

std::uint32_t rgb6(int r, int g, int b) {
  return qx::pty::rgb(r * 255 / 63, g * 255 / 63, b * 255 / 63);
}

// The nearest colour as the terminal shows it in the given mode (palette mode shows the DAC's
// colours through the terminal's palette, as truecolor does).
std::uint32_t shown(const qx::Rgb& c, qx::ColorMode mode) {
  if (mode != qx::ColorMode::c256) return rgb6(c.r, c.g, c.b);
  static std::map<int, std::uint32_t> known;  // what the terminal shows for each entry
  const int n = qx::nearest256(qx::rgb8(c.r), qx::rgb8(c.g), qx::rgb8(c.b));
  if (!known.count(n)) {
    qx::pty::Screen probe(1, 1);
    probe.feed("\x1b[48;5;" + std::to_string(n) + "m ");
    known[n] = probe.cell(1, 1).bg;
  }
  return known[n];
}

// The bar on menu item `item` (0-4), the palette at rest: its background blue, the others'
// black.
bool bar_on(const qx::pty::Screen& s, int item, qx::ColorMode mode) {
  const std::uint32_t blue = shown({0, 0, 42}, mode), black = shown({0, 0, 0}, mode);
  for (int i = 0; i < 5; ++i)
    if (s.cell(13 + i, 30).bg != (i == item ? blue : black)) return false;
  return true;
}

// The whole of `image` on the screen in its colours with the palette at rest (a blank's
// foreground is not seen).
bool shows(const qx::pty::Screen& s, const std::uint8_t* image, qx::ColorMode mode) {
  const qx::Dac dac = qx::standard_dac();
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      const std::uint8_t ch = image[((r - 1) * 80 + c - 1) * 2];
      const std::uint8_t attr = image[((r - 1) * 80 + c - 1) * 2 + 1];
      const qx::pty::ScreenCell cell = s.cell(r, c);
      if (cell.ch != (ch == 0 ? U' ' : qx::kCp437[ch])) return false;
      if ((ch != 0 && ch != ' ' &&
           cell.fg != shown(dac[static_cast<std::size_t>(qx::dac_entry(attr & 15))], mode)) ||
          cell.bg != shown(dac[static_cast<std::size_t>(qx::dac_entry((attr >> 4) & 7))], mode))
        return false;
    }
  return true;
}

// The menu's lines are on the screen (its colours pulse, so only the characters are compared).
bool shows_menu(const qx::pty::Screen& s) {
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      const std::uint8_t ch = qx::MAINMENU[((r - 1) * 80 + c - 1) * 2];
      if (s.cell(r, c).ch != (ch == 0 ? U' ' : qx::kCp437[ch])) return false;
    }
  return true;
}

// Bytes of the frame that brings a terminal showing `before` (nothing: a full repaint) to
// `image`, in the given mode.
long frame_bytes(qx::ColorMode mode, const std::uint8_t* image,
                 const std::uint8_t* before = nullptr) {
  qx::HeadlessMachine m;
  qx::Console con(m);
  qx::TermOptions o;
  o.color = mode;
  qx::Renderer r(o);
  std::string out;
  if (before) {
    con.puttext(1, 1, 80, 25, before);
    r.frame(m, out);
    out.clear();
  }
  con.puttext(1, 1, 80, 25, image);
  r.frame(m, out);
  return static_cast<long>(out.size());
}

struct Result {
  // Down after 10 s at the menu, Up after 20 s, Down after 60 s, the worst of 12 keys a few
  // seconds apart after that, menu to introduction; -1 when it did not show within a minute.
  double down_10s = -1, up_20s = -1, down_60s = -1, worst_of_12 = -1, change = -1;
};

// How a run reaches qxapp: `ssh_port` 0 for the pty link at `rate`, else ssh through a proxy
// on that port.
struct Link {
  long rate = 0;
  int ssh_port = 0;
  std::string key;      // the client's private key
  std::string station;  // a station's folder: the run is a station's session
};

// One run: the menu for 10 s, Down; at 20 s, Up; at 60 s, Down; then 12 keys 2 to 4 s apart,
// Up and Down in turn; Enter on item 1 to the introduction.
Result run(const Link& link, qx::ColorMode mode) {
  Options o;
  const std::string colour = qx::color_mode_name(mode);
  const std::string station = link.station.empty() ? "" : " --station " + link.station;
  if (link.ssh_port == 0) {
    o.path = qxapp_path();
    if (!link.station.empty()) o.args = {"--station", link.station};
    o.env = {{"QX_COLOR", colour}};
    o.link_rate = link.rate;
  } else {
    const std::vector<std::string> argv =
        ssh_command(link.key, link.ssh_port,
                    "QX_COLOR=" + colour + " LANG=C.UTF-8 exec " + qxapp_path() + station);
    o.path = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
  }
  Process app(o);
  const auto& s = app.screen();
  Result r;
  if (!app.wait_for([&] { return bar_on(s, 0, mode) && shows_menu(s); }, 120000)) return r;
  const long at_menu = monotonic_ms();
  // A key at `at_ms` after the menu showed, timed until the bar is on `item`.
  auto key = [&](long at_ms, const char* k, int item) {
    app.wait_for([&] { return monotonic_ms() - at_menu >= at_ms; }, at_ms + 10000);
    const long t0 = monotonic_ms();
    app.send(k);
    if (!app.wait_for([&] { return bar_on(s, item, mode); }, 60000)) return -1.0;
    return (monotonic_ms() - t0) / 1000.0;
  };
  r.down_10s = key(10000, qx::pty::key::down, 1);
  r.up_20s = key(20000, qx::pty::key::up, 0);
  r.down_60s = key(60000, qx::pty::key::down, 1);
  long at = 60000;
  for (int k = 0; k < 12; ++k) {
    at += 2000 + std::rand() % 2000;
    const double t = key(at, k % 2 == 0 ? qx::pty::key::up : qx::pty::key::down, k % 2);
    if (t < 0) {  // a key that did not show: no worst to tell, nor a screen change
      r.worst_of_12 = -1;
      return r;
    }
    r.worst_of_12 = std::max(r.worst_of_12, t);
  }
  if (key(at + 2000, qx::pty::key::up, 0) < 0) return r;
  const long t0 = monotonic_ms();
  app.send(qx::pty::key::enter);
  if (app.wait_for([&] { return shows(s, qx::EXPLAIN, mode); }, 60000))
    r.change = (monotonic_ms() - t0) / 1000.0;
  return r;
}

int relay(long rate, std::vector<std::string> argv);

// Moves bytes between a client (read from `in`, written to `out`) and a server (`b`) until
// either closes: the client's at once, the server's through a queue emptied at `rate` bytes a
// second (0: at once), as a thin line behind a well-buffered server does. `burst_ms` above 0:
// a token bucket, whose credit builds up while the line is idle, up to that long at the rate.
// `trip_ms`: the way there and back takes that long, half each way.
void throttle(int in, int out, int b, long rate, long burst_ms, long trip_ms) {
  const double most = burst_ms > 0 ? static_cast<double>(rate * burst_ms) / 1000 : 1e18;
  std::string queue;
  // Bytes on their way (to the server, and to the line), with when they arrive.
  std::deque<std::pair<long, std::string>> to_server, to_line;
  double credit = 0;
  long last = monotonic_ms();
  bool open = true;
  while (open || !queue.empty() || !to_line.empty()) {
    pollfd fds[2] = {{in, POLLIN, 0}, {b, static_cast<short>(open ? POLLIN : 0), 0}};
    poll(fds, 2, queue.empty() && to_line.empty() && to_server.empty() ? 100 : 5);
    // What the line could have carried since the last turn. An idle line saves nothing up: it is
    // counted before what the server sent meanwhile joins the queue, else the first bytes after
    // a pause would go at once, up to a whole poll's worth.
    const long now = monotonic_ms();
    credit = queue.empty() && burst_ms <= 0
                 ? 0
                 : std::min(most, credit + static_cast<double>(now - last) *
                                               static_cast<double>(rate) / 1000);
    last = now;
    char buf[65536];
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(in, buf, sizeof buf);
      if (n <= 0) return;
      to_server.push_back({now + trip_ms / 2, std::string(buf, static_cast<std::size_t>(n))});
    }
    for (; !to_server.empty() && to_server.front().first <= now; to_server.pop_front()) {
      const std::string& data = to_server.front().second;
      for (std::size_t done = 0; done < data.size();) {
        const ssize_t w = write(b, data.data() + done, data.size() - done);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
      }
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(b, buf, sizeof buf);
      if (n > 0)
        to_line.push_back({now + trip_ms / 2, std::string(buf, static_cast<std::size_t>(n))});
      else
        open = false;
    }
    for (; !to_line.empty() && to_line.front().first <= now; to_line.pop_front())
      queue += to_line.front().second;
    const std::size_t n =
        rate ? std::min(queue.size(), static_cast<std::size_t>(credit)) : queue.size();
    if (n > 0) {
      const ssize_t w = write(out, queue.data(), n);
      if (w <= 0) return;
      queue.erase(0, static_cast<std::size_t>(w));
      credit -= static_cast<double>(w);
    }
  }
}

// A proxy process in front of the server's port: each connection to `port` (set here) is
// passed on, the server's side throttled to `rate`. Its process id.
pid_t start_proxy(int server_port, long rate, long burst_ms, long trip_ms, int& port) {
  const int listener = listen_local(port);
  const pid_t pid = fork();
  if (pid != 0) {
    close(listener);
    return pid;
  }
  signal(SIGCHLD, SIG_IGN);  // connections end on their own
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    if (fork() == 0) {
      const int server = connect_local(server_port);
      if (server >= 0) throttle(client, client, server, rate, burst_ms, trip_ms);
      _exit(0);
    }
    close(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--relay") {
    std::vector<std::string> args(argv + 3, argv + argc);
    if (args.empty()) args.push_back(qxapp_path());
    return relay(std::atol(argv[2]), args);
  }
  bool over_ssh = false;
  std::string station;  // --station: a station's folder, made for the runs
  std::string only_mode;  // --only MODE RATE: that run alone
  long only_rate = -1;
  long burst_ms = 0, trip_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--ssh") over_ssh = true;
    if (std::string(argv[i]) == "--station") {
      char name[] = "/tmp/qxslowlinkXXXXXX";
      if (station.empty() && mkdtemp(name)) station = name;
    }
    if (std::string(argv[i]) == "--burst" && i + 1 < argc) burst_ms = std::atol(argv[++i]);
    if (std::string(argv[i]) == "--trip" && i + 1 < argc) trip_ms = std::atol(argv[++i]);
    if (std::string(argv[i]) == "--only" && i + 2 < argc) {
      only_mode = argv[i + 1];
      only_rate = std::atol(argv[i + 2]);
      i += 2;
    }
  }
  Sshd sshd;
  if (over_ssh && !sshd.start()) return 1;
  const long rates[] = {16 * 1024, 4 * 1024, 2 * 1024, 1024, 0};
  const qx::ColorMode modes[] = {qx::ColorMode::truecolor, qx::ColorMode::c256,
                                 qx::ColorMode::palette};
  struct Job {
    long rate;
    qx::ColorMode mode;
    int fd;
    pid_t pid, proxy;
  };
  std::vector<Job> jobs;
  // The runs mostly wait, so they go side by side; each reports through a pipe.
  for (qx::ColorMode mode : modes)
    for (long rate : rates) {
      if (only_rate >= 0 && (only_rate != rate || only_mode != qx::color_mode_name(mode))) continue;
      Link link{rate, 0, sshd.key, station};
      pid_t proxy = -1;
      if (over_ssh) proxy = start_proxy(sshd.port, rate, burst_ms, trip_ms, link.ssh_port);
      int fds[2];
      if (pipe(fds) != 0) return 1;
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        const Result r = run(link, mode);
        const std::string line = std::to_string(r.down_10s) + " " + std::to_string(r.up_20s) +
                                 " " + std::to_string(r.down_60s) + " " +
                                 std::to_string(r.worst_of_12) + " " + std::to_string(r.change);
        [[maybe_unused]] ssize_t n = write(fds[1], line.data(), line.size());
        _exit(0);
      }
      close(fds[1]);
      jobs.push_back({rate, mode, fds[0], pid, proxy});
    }
  std::printf("qxapp behind a slow link: %s\n",
              over_ssh
                  ? "sshd on 127.0.0.1 behind a proxy throttling what the server sends"
                  : "the pty harness (output queued, delivered at the rate; answers back at once)");
  if (over_ssh && burst_ms > 0) std::printf("the proxy a token bucket of %ld ms\n", burst_ms);
  if (over_ssh && trip_ms > 0) std::printf("the way there and back %ld ms\n", trip_ms);
  if (!station.empty()) std::printf("a station's sessions (qxapp --station %s)\n", station.c_str());
  std::printf("%-9s %-9s %8s %8s %8s %9s %8s %12s %8s %6s\n", "mode", "link", "Down 10s",
              "Up 20s", "Down 60s", "worst/12", "goal", "menu->intro", "limit", "ratio");
  for (Job& j : jobs) {
    char buf[256] = {};
    std::string text;
    for (ssize_t n; (n = read(j.fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    close(j.fd);
    int status = 0;
    waitpid(j.pid, &status, 0);
    if (j.proxy > 0) {
      kill(j.proxy, SIGTERM);
      waitpid(j.proxy, &status, 0);
    }
    double down = -1, up = -1, down60 = -1, worst = -1, change = -1;
    std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf", &down, &up, &down60, &worst, &change);
    char link[32], limit[32] = "-", ratio[32] = "-", goal[16] = "-";
    if (j.rate)
      std::snprintf(link, sizeof link, "%ld KB/s", j.rate / 1024);
    else
      std::snprintf(link, sizeof link, "unlimited");
    // The least the introduction can take: the bytes that change the menu into it, at the rate.
    if (j.rate) {
      const double least =
          static_cast<double>(frame_bytes(j.mode, qx::EXPLAIN, qx::MAINMENU)) / static_cast<double>(j.rate);
      std::snprintf(limit, sizeof limit, "%.2f s", least);
      if (change > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", change / least);
    }
    // The goals for a key at the menu: truecolor, 256 colours, palette mode; at 2 KB/s every
    // mode under 0.3 s, at 1 KB/s with a long way there and back under 0.5 s.
    const double goals[3][3] = {{0.5, 0.4, 0.3}, {0.3, 0.3, 0.3}, {1.5, 1.2, 0.5}};
    const int row = j.rate == 4096 ? 0 : j.rate == 2048 ? 1 : j.rate == 1024 ? 2 : -1;
    const int col = j.mode == qx::ColorMode::truecolor ? 0 : j.mode == qx::ColorMode::c256 ? 1 : 2;
    if (row >= 0)
      std::snprintf(goal, sizeof goal, "< %.1f s",
                    row == 2 && trip_ms >= 200 ? 0.5 : goals[row][col]);
    auto fmt = [](double v) {
      char b[32];
      if (v < 0)
        std::snprintf(b, sizeof b, "(none)");
      else
        std::snprintf(b, sizeof b, "%.2f s", v);
      return std::string(b);
    };
    std::printf("%-9s %-9s %8s %8s %8s %9s %8s %12s %8s %6s\n", qx::color_mode_name(j.mode), link,
                fmt(down).c_str(), fmt(up).c_str(), fmt(down60).c_str(), fmt(worst).c_str(), goal,
                fmt(change).c_str(), limit, ratio);
  }
  std::printf("the goals: a key at the menu as the column says, the worst of 12 under 1 s at\n"
              "1 KB/s, menu to introduction within 1.3x its limit\n");
  std::printf("full repaint (bytes)   main menu  introduction\n");
  for (qx::ColorMode mode : modes)
    std::printf("  %-20s %9ld %13ld\n", qx::color_mode_name(mode),
                frame_bytes(mode, qx::MAINMENU), frame_bytes(mode, qx::EXPLAIN));
  if (!station.empty()) std::filesystem::remove_all(station);
  return 0;
}

namespace {

// The relay: PROGRAM on a pty of this terminal's size; its output is read at once into a queue
// and written to this terminal at `rate` bytes a second; this terminal's bytes (keys, answers)
// go to the program at once.
int relay(long rate, std::vector<std::string> argv) {
  winsize ws{};
  ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &saved, &ws);
  if (pid < 0) return 1;
  if (pid == 0) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  termios raw = saved;
  cfmakeraw(&raw);
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  throttle(STDIN_FILENO, STDOUT_FILENO, master, rate, 0, 0);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace
