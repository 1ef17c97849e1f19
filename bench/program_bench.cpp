// Whole-program figures: runs the built qxapp on an 80x25 pseudo-terminal and prints the CPU it
// uses while the main menu waits (with fades and with /NOFADE), the bytes per second it sends
// while the menu colour cycles, and the bytes and wall time of one screen change (main menu to
// introduction). Prints figures; asserts nothing.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child start(std::vector<std::string> args, const char* color) {
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  Child c;
  c.pid = forkpty(&c.fd, nullptr, nullptr, &ws);
  if (c.pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("COLORTERM", "truecolor", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("QX_COLOR", color, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return c;
}

// Reads for `secs` seconds and returns the number of bytes received.
long drain(const Child& c, double secs) {
  long total = 0;
  auto t0 = Clock::now();
  char buf[65536];
  while (seconds_since(t0) < secs) {
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) break;
      total += n;
    }
  }
  return total;
}

// Reads until nothing has come for `quiet` seconds; returns the bytes and the time the last byte
// arrived, measured from the call.
std::pair<long, double> until_quiet(const Child& c, double quiet) {
  long total = 0;
  auto t0 = Clock::now();
  auto last = t0;
  char buf[65536];
  while (std::chrono::duration<double>(Clock::now() - last).count() < quiet) {
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) break;
      total += n;
      last = Clock::now();
    }
  }
  return {total, std::chrono::duration<double>(last - t0).count()};
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void stop(Child& c) {
  kill(c.pid, SIGTERM);
  drain(c, 0.2);
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.fd);
}

void menu_idle(const char* label, std::vector<std::string> args, const char* color) {
  Child c = start(args, color);
  drain(c, 1.5);  // start-up fade and the menu's fade in
  const double cpu0 = cpu_seconds(c.pid);
  const double window = 5.0;
  const long bytes = drain(c, window);
  const double cpu = cpu_seconds(c.pid) - cpu0;
  std::printf("%-34s CPU %5.2f%% of one core, %8.0f bytes/s\n", label, 100.0 * cpu / window,
              static_cast<double>(bytes) / window);
  stop(c);
}

}  // namespace

int main() {
  const std::string app = QXAPP_PATH;
  std::printf("qxapp on an 80x25 pty (%s)\n", app.c_str());
  menu_idle("menu waits, fades on, truecolor", {app}, "truecolor");
  menu_idle("menu waits, fades on, palette", {app}, "palette");
  menu_idle("menu waits, /NOFADE", {app, "/NOFADE"}, "truecolor");

  Child c = start({app}, "truecolor");
  drain(c, 1.5);
  const char enter = '\r';
  if (write(c.fd, &enter, 1) != 1) return 1;
  auto [bytes, secs] = until_quiet(c, 0.5);
  std::printf("menu to introduction, truecolor    %ld bytes, %.0f ms (fade out + fade in: 202 ms "
              "of pauses)\n",
              bytes, secs * 1000.0);
  stop(c);
  return 0;
}
