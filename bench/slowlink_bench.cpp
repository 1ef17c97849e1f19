// qxapp behind a slow link, as over SSH from a thin line. Two links: the pty harness's slow-link
// mode (the program's output is taken at once into a queue and reaches the terminal, libvterm,
// at a fixed rate; the terminal's answers go straight back), or a real sshd on 127.0.0.1 with
// its own host key and a key login, reached through a TCP proxy that throttles what the server
// sends. Prints, for 16, 4, 2 and 1 KB/s and no limit, in truecolor, 256 colours and palette
// mode, every time from what the applicant sees: from the first byte of the menu until its text
// stands whole and until it is in its final colours; from a key at the menu until the bar has
// moved on the screen, for keys 0.5, 1, 2, 5, 10 and 20 s after the text stood whole (in
// whatever colours) and the worst of 12 keys 2 to 4 s apart after those; and from Enter on
// item 1 until the introduction stands in its final colours, with its limit: the bytes that
// change the menu into it at the rate, plus the fades' own time (the unlimited link's time).
// Prints figures; asserts nothing.
//
//   slowlink_bench                  every rate and mode on the pty link (side by side, 2 minutes)
//   slowlink_bench --ssh            the same over sshd and the throttling proxy
//   ... --station                   a station's session (qxapp --station) instead of the program
//   ... --only MODE RATE            one run (truecolor, 256 or palette; bytes a second), beside
//                                   the unlimited one in that mode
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

// The bar on menu item `item` (0-4) where the applicant sees it: its row's background is the
// bar's blue, the others' are not (they may still be on their way to their final colours).
bool bar_on(const qx::pty::Screen& s, int item, qx::ColorMode mode) {
  const std::uint32_t blue = shown({0, 0, 42}, mode);
  for (int i = 0; i < 5; ++i)
    if ((s.cell(13 + i, 30).bg == blue) != (i == item)) return false;
  return true;
}

// The menu in its final colours: the bar on item 0, every row's background blue or black.
bool menu_final(const qx::pty::Screen& s, qx::ColorMode mode) {
  const std::uint32_t blue = shown({0, 0, 42}, mode), black = shown({0, 0, 0}, mode);
  for (int i = 0; i < 5; ++i)
    if (s.cell(13 + i, 30).bg != (i == 0 ? blue : black)) return false;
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

// When a key is pressed at the menu, after its text stands whole on the applicant's screen.
constexpr long kKeyAtMs[] = {500, 1000, 2000, 5000, 10000, 20000};
constexpr int kKeysAt = sizeof kKeyAtMs / sizeof kKeyAtMs[0];

struct Result {
  // From the first byte the applicant sees until the menu's text stands whole, and until it is
  // in its final colours; the time each key of kKeyAtMs took to show; the worst of 12 keys a
  // few seconds apart after those; from Enter until the introduction stands in its final
  // colours. -1 when it did not show within a minute or two.
  double text = -1, final = -1, keys[kKeysAt] = {-1, -1, -1, -1, -1, -1}, worst_of_12 = -1,
         change = -1;
};

// How a run reaches qxapp: `ssh_port` 0 for the pty link at `rate`, else ssh through a proxy
// on that port.
struct Link {
  long rate = 0;
  int ssh_port = 0;
  std::string key;      // the client's private key
  std::string station;  // a station's folder: the run is a station's session
};

// One run: from the first byte, the menu's text whole and its final colours; the keys of
// kKeyAtMs (Down and Up in turn) after the text stood whole; then 12 keys 2 to 4 s apart; Enter
// on item 1 to the introduction.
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
  if (!app.wait_for([&] { return !app.output().empty(); }, 120000)) return r;
  const long first = monotonic_ms();
  if (!app.wait_for([&] { return shows_menu(s); }, 120000)) return r;
  const long at_text = monotonic_ms();
  r.text = (at_text - first) / 1000.0;
  // A key at `at_ms` after the menu's text stood whole, timed until the bar is on `item`; the
  // menu's final colours noted on the way.
  auto key = [&](long at_ms, const char* k, int item) {
    app.wait_for(
        [&] {
          if (r.final < 0 && menu_final(s, mode)) r.final = (monotonic_ms() - first) / 1000.0;
          return monotonic_ms() - at_text >= at_ms;
        },
        at_ms + 10000);
    const long t0 = monotonic_ms();
    app.send(k);
    if (!app.wait_for([&] { return bar_on(s, item, mode); }, 60000)) return -1.0;
    return (monotonic_ms() - t0) / 1000.0;
  };
  for (int k = 0; k < kKeysAt; ++k) {
    r.keys[k] = key(kKeyAtMs[k], k % 2 == 0 ? qx::pty::key::down : qx::pty::key::up, (k + 1) % 2);
    if (r.keys[k] < 0) return r;  // a key that did not show: nothing after it to tell
  }
  long at = kKeyAtMs[kKeysAt - 1];
  for (int k = 0; k < 12; ++k) {
    at += 2000 + std::rand() % 2000;
    const double t = key(at, k % 2 == 0 ? qx::pty::key::down : qx::pty::key::up, (k + 1) % 2);
    if (t < 0) {
      r.worst_of_12 = -1;
      return r;
    }
    r.worst_of_12 = std::max(r.worst_of_12, t);
  }
  // The bar is on item 0 after an even number of keys.
  app.wait_for([] { return false; }, 2000);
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
      // --only: that run, and the unlimited one in its mode for the fades' own time.
      if (only_rate >= 0 &&
          ((only_rate != rate && rate != 0) || only_mode != qx::color_mode_name(mode)))
        continue;
      Link link{rate, 0, sshd.key, station};
      pid_t proxy = -1;
      if (over_ssh) proxy = start_proxy(sshd.port, rate, burst_ms, trip_ms, link.ssh_port);
      int fds[2];
      if (pipe(fds) != 0) return 1;
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        const Result r = run(link, mode);
        std::string line = std::to_string(r.text) + " " + std::to_string(r.final);
        for (double t : r.keys) line += " " + std::to_string(t);
        line += " " + std::to_string(r.worst_of_12) + " " + std::to_string(r.change);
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
  std::printf("times in seconds, from the first byte the applicant sees of the menu: its text\n"
              "whole, its final colours; from each key at the menu (after the text stood whole,\n"
              "at the time the column names) until it shows; from Enter until the introduction\n"
              "stands in its final colours, against its limit: its bytes at the rate plus the\n"
              "fades' own time (the unlimited run's)\n");
  std::printf("%-9s %-9s %5s %5s", "mode", "link", "text", "final");
  for (long at : kKeyAtMs) {
    char name[16];
    std::snprintf(name, sizeof name, "%gs", static_cast<double>(at) / 1000);
    std::printf(" %5s", name);
  }
  std::printf(" %6s %5s %6s %6s %6s\n", "worst", "goal", "intro", "limit", "ratio");
  struct Row {
    const Job* job;
    double values[4 + kKeysAt];  // text, final, the keys, worst of 12, change
  };
  std::vector<Row> rows;
  std::map<int, double> fades;  // each mode's menu to introduction on the unlimited link
  for (Job& j : jobs) {
    char buf[512] = {};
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
    Row row{&j, {}};
    std::fill(std::begin(row.values), std::end(row.values), -1.0);
    std::size_t at = 0;
    for (double& v : row.values) {
      if (at >= text.size()) break;
      std::size_t used = 0;
      v = std::stod(text.substr(at), &used);
      at += used;
    }
    if (j.rate == 0) fades[static_cast<int>(j.mode)] = row.values[3 + kKeysAt];
    rows.push_back(row);
  }
  auto fmt = [](double v) {
    char b[32];
    if (v < 0)
      std::snprintf(b, sizeof b, "-");
    else
      std::snprintf(b, sizeof b, "%.2f", v);
    return std::string(b);
  };
  for (const Row& row : rows) {
    const Job& j = *row.job;
    char link[32], limit[32] = "-", ratio[32] = "-", goal[16] = "-";
    if (j.rate)
      std::snprintf(link, sizeof link, "%ld KB/s", j.rate / 1024);
    else
      std::snprintf(link, sizeof link, "unlimited");
    const double change = row.values[3 + kKeysAt];
    if (j.rate) {
      // The least the introduction can take: the bytes that change the menu into it at the
      // rate, and the fades' own time.
      const auto f = fades.find(static_cast<int>(j.mode));
      const double least =
          static_cast<double>(frame_bytes(j.mode, qx::EXPLAIN, qx::MAINMENU)) /
              static_cast<double>(j.rate) +
          (f != fades.end() && f->second > 0 ? f->second : 0);
      std::snprintf(limit, sizeof limit, "%.2f", least);
      if (change > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", change / least);
      // A key at the menu: within 0.3 s on links of 2 KB/s and more, 0.5 s at 1 KB/s.
      std::snprintf(goal, sizeof goal, "%.1f", j.rate < 2048 ? 0.5 : 0.3);
    }
    std::printf("%-9s %-9s %5s %5s", qx::color_mode_name(j.mode), link,
                fmt(row.values[0]).c_str(), fmt(row.values[1]).c_str());
    for (int k = 0; k < kKeysAt; ++k) std::printf(" %5s", fmt(row.values[2 + k]).c_str());
    std::printf(" %6s %5s %6s %6s %6s\n", fmt(row.values[2 + kKeysAt]).c_str(), goal,
                fmt(change).c_str(), limit, ratio);
  }
  std::printf("the goals: each key within the goal column, menu to introduction within 1.3x\n"
              "its limit\n");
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
