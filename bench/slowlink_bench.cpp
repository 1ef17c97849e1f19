// qxapp behind a slow link, as over SSH from a thin line: the program's output is taken at once
// into a queue and reaches the terminal (libvterm) at a fixed rate, and the terminal's answers
// go straight back (the pty harness's slow-link mode). Prints, for 8, 16, 32, 64 KB/s and no
// limit, in truecolor and 256 colours: the time from a Down at the main menu (after 10 s there)
// and from an Up (after 30 s) until the bar has moved on the screen, and the time from Enter on
// item 1 until the introduction is fully shown, with its target: 1.5 x (bytes of one full
// repaint of the introduction / rate + 0.2 s of fades). Prints figures; asserts nothing.
//
//   slowlink_bench                  every rate and mode (the runs go side by side, about a minute)
//   slowlink_bench --relay RATE [PROGRAM ARGS...]
//                                   runs PROGRAM (default qxapp) in this terminal through the same
//                                   kind of link, RATE bytes a second, to try it by hand
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"
#include "machine/cp437.h"
#include "machine/headless.h"
#include "machine/terminal/renderer.h"
#include "screen/console.h"
#include "screen/images.h"

namespace {

using qx::pty::monotonic_ms;
using qx::pty::Options;
using qx::pty::Process;

std::uint32_t rgb6(int r, int g, int b) {
  return qx::pty::rgb(r * 255 / 63, g * 255 / 63, b * 255 / 63);
}

// The nearest colour as the terminal shows it in the given mode.
std::uint32_t shown(const qx::Rgb& c, bool c256) {
  if (!c256) return rgb6(c.r, c.g, c.b);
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
bool bar_on(const qx::pty::Screen& s, int item, bool c256) {
  const std::uint32_t blue = shown({0, 0, 42}, c256), black = shown({0, 0, 0}, c256);
  for (int i = 0; i < 5; ++i)
    if (s.cell(13 + i, 30).bg != (i == item ? blue : black)) return false;
  return true;
}

// The whole of `image` on the screen in its colours with the palette at rest.
bool shows(const qx::pty::Screen& s, const std::uint8_t* image, bool c256) {
  const qx::Dac dac = qx::standard_dac();
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      const std::uint8_t ch = image[((r - 1) * 80 + c - 1) * 2];
      const std::uint8_t attr = image[((r - 1) * 80 + c - 1) * 2 + 1];
      const qx::pty::ScreenCell cell = s.cell(r, c);
      if (cell.ch != (ch == 0 ? U' ' : qx::kCp437[ch])) return false;
      if (cell.fg != shown(dac[static_cast<std::size_t>(qx::dac_entry(attr & 15))], c256) ||
          cell.bg != shown(dac[static_cast<std::size_t>(qx::dac_entry((attr >> 4) & 7))], c256))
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

// Bytes of one full repaint of the introduction in the given mode.
long repaint_bytes(qx::ColorMode mode) {
  qx::HeadlessMachine m;
  qx::Console con(m);
  con.puttext(1, 1, 80, 25, qx::EXPLAIN);
  qx::TermOptions o;
  o.color = mode;
  qx::Renderer r(o);
  std::string out;
  r.frame(m, out);
  return static_cast<long>(out.size());
}

struct Result {
  double down_10s = -1, up_30s = -1, change = -1;
};

// One run: the menu for 10 s, Down; on to 30 s, Up; Enter on item 1 to the introduction.
Result run(long rate, bool c256) {
  Options o;
  o.env = {{"QX_COLOR", c256 ? "256" : "truecolor"}};
  o.link_rate = rate;
  Process app(o);
  const auto& s = app.screen();
  Result r;
  if (!app.wait_for([&] { return bar_on(s, 0, c256) && shows_menu(s); }, 60000)) return r;
  const long at_menu = monotonic_ms();
  const long bound = 120000;
  app.wait_for([&] { return monotonic_ms() - at_menu >= 10000; }, 20000);
  long t0 = monotonic_ms();
  app.send(qx::pty::key::down);
  if (app.wait_for([&] { return bar_on(s, 1, c256); }, bound))
    r.down_10s = (monotonic_ms() - t0) / 1000.0;
  app.wait_for([&] { return monotonic_ms() - at_menu >= 30000; }, 40000);
  t0 = monotonic_ms();
  app.send(qx::pty::key::up);
  if (app.wait_for([&] { return bar_on(s, 0, c256); }, bound))
    r.up_30s = (monotonic_ms() - t0) / 1000.0;
  t0 = monotonic_ms();
  app.send(qx::pty::key::enter);
  if (app.wait_for([&] { return shows(s, qx::EXPLAIN, c256); }, bound))
    r.change = (monotonic_ms() - t0) / 1000.0;
  return r;
}

int relay(long rate, std::vector<std::string> argv);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--relay") {
    std::vector<std::string> args(argv + 3, argv + argc);
    if (args.empty()) args.push_back(QXAPP_PATH);
    return relay(std::atol(argv[2]), args);
  }
  const long rates[] = {8 * 1024, 16 * 1024, 32 * 1024, 64 * 1024, 0};
  struct Job {
    long rate;
    bool c256;
    int fd;
    pid_t pid;
  };
  std::vector<Job> jobs;
  // The runs mostly wait, so they go side by side; each reports through a pipe.
  for (bool c256 : {false, true})
    for (long rate : rates) {
      int fds[2];
      if (pipe(fds) != 0) return 1;
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        const Result r = run(rate, c256);
        const std::string line = std::to_string(r.down_10s) + " " + std::to_string(r.up_30s) + " " +
                                 std::to_string(r.change);
        [[maybe_unused]] ssize_t n = write(fds[1], line.data(), line.size());
        _exit(0);
      }
      close(fds[1]);
      jobs.push_back({rate, c256, fds[0], pid});
    }
  std::printf(
      "qxapp behind a slow link (output queued, delivered at the rate; answers back at once)\n");
  std::printf("%-9s %-10s %12s %12s %14s %14s\n", "mode", "link", "Down at 10s", "Up at 30s",
              "menu->intro", "target");
  for (Job& j : jobs) {
    char buf[256] = {};
    std::string text;
    for (ssize_t n; (n = read(j.fd, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    close(j.fd);
    int status = 0;
    waitpid(j.pid, &status, 0);
    double down = -1, up = -1, change = -1;
    std::sscanf(text.c_str(), "%lf %lf %lf", &down, &up, &change);
    const long bytes = repaint_bytes(j.c256 ? qx::ColorMode::c256 : qx::ColorMode::truecolor);
    char link[32], target[48];
    if (j.rate)
      std::snprintf(link, sizeof link, "%ld KB/s", j.rate / 1024);
    else
      std::snprintf(link, sizeof link, "unlimited");
    if (j.rate)
      std::snprintf(target, sizeof target, "%.2f s",
                    1.5 * (static_cast<double>(bytes) / static_cast<double>(j.rate) + 0.2));
    else
      std::snprintf(target, sizeof target, "-");
    auto fmt = [](double v) {
      char b[32];
      if (v < 0)
        std::snprintf(b, sizeof b, "(none)");
      else
        std::snprintf(b, sizeof b, "%.2f s", v);
      return std::string(b);
    };
    std::printf("%-9s %-10s %12s %12s %14s %14s\n", j.c256 ? "256" : "truecolor", link,
                fmt(down).c_str(), fmt(up).c_str(), fmt(change).c_str(), target);
  }
  std::printf("full repaint of the introduction: truecolor %ld bytes, 256 colours %ld bytes\n",
              repaint_bytes(qx::ColorMode::truecolor), repaint_bytes(qx::ColorMode::c256));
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
  std::string queue;
  double credit = 0;
  long last = monotonic_ms();
  bool open = true;
  while (open || !queue.empty()) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master, static_cast<short>(open ? POLLIN : 0), 0}};
    poll(fds, 2, queue.empty() ? 100 : 5);
    char buf[65536];
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) [[maybe_unused]]
        ssize_t w = write(master, buf, static_cast<std::size_t>(n));
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0)
        queue.append(buf, static_cast<std::size_t>(n));
      else
        open = false;
    }
    const long now = monotonic_ms();
    credit += static_cast<double>(now - last) * static_cast<double>(rate) / 1000;
    last = now;
    if (queue.empty()) credit = 0;
    const std::size_t n = std::min(queue.size(), static_cast<std::size_t>(credit));
    if (n > 0) {
      [[maybe_unused]] ssize_t w = write(STDOUT_FILENO, queue.data(), n);
      queue.erase(0, n);
      credit -= static_cast<double>(n);
    }
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace
