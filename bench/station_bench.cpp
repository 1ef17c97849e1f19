// A station serving many applicants at once: N `qxapp --station` sessions on pseudo-terminals
// of 80x25 (truecolor), each answered as a terminal answers its status queries. Prints the CPU
// of all sessions waiting at the main menu, the memory of each (resident, and its share of the
// pages the sessions share, the libraries' mostly), the bytes a second an idle session sends,
// and the time from a key to the screen while the others run: a key that moves the menu's
// highlight, and a key echoed in a form. Asserts nothing.
//
//   station_bench [SESSIONS [SECONDS]]      (default 200 sessions, 10 s of measuring)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Session {
  pid_t pid = -1;
  int fd = -1;
  long bytes = 0;
  std::string tail;   // the last bytes read, for a status query split between two reads
  bool keep = false;  // keep what is read in `seen`
  std::string seen;
};

Session start(const std::string& spool) {
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  Session s;
  s.pid = forkpty(&s.fd, nullptr, nullptr, &ws);
  if (s.pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("COLORTERM", "truecolor", 1);
    setenv("LANG", "C.UTF-8", 1);
    execl(QXAPP_PATH, QXAPP_PATH, "--station", spool.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  fcntl(s.fd, F_SETFD, FD_CLOEXEC);  // the sessions started later do not hold it
  return s;
}

// Reads what the session sent and answers its status queries (CSI 5 n) as a terminal would.
void take(Session& s) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(s.fd, buf, sizeof buf);
    if (n <= 0) return;
    s.bytes += n;
    if (s.keep) s.seen.append(buf, static_cast<std::size_t>(n));
    std::string seen = s.tail + std::string(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; (at = seen.find("\x1b[5n", at)) != std::string::npos; at += 4)
      if (at + 4 > s.tail.size()) [[maybe_unused]]
        ssize_t w = write(s.fd, "\x1b[0n", 4);
    s.tail = seen.substr(seen.size() > 3 ? seen.size() - 3 : 0);
  }
}

// Pumps every session for `secs` seconds.
void pump(std::vector<Session>& all, double secs) {
  std::vector<pollfd> fds;
  for (auto& s : all) fds.push_back({s.fd, POLLIN, 0});
  const auto t0 = Clock::now();
  while (since(t0) < secs) {
    if (poll(fds.data(), fds.size(), 10) <= 0) continue;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (fds[i].revents & POLLIN) take(all[i]);
  }
}

// CPU seconds (user + system) a process has used.
double cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/FILE ("Rss:      3584 kB"), in kB.
long kb(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

void send(Session& s, const char* keys) {
  [[maybe_unused]] ssize_t w = write(s.fd, keys, strlen(keys));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const double secs = argc > 2 ? std::atof(argv[2]) : 10;
  char name[] = "/tmp/qxbenchXXXXXX";
  const std::string spool = mkdtemp(name);
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<Session> all;
  for (int i = 0; i < n; ++i) {
    all.push_back(start(spool));
    pump(all, 0.01);  // started a little apart, as applicants arrive
  }
  std::vector<Session> probe = {start(spool)};
  pump(all, 3);  // every session past its first fade, at the menu
  pump(probe, 1);

  // The idle sessions over `secs` seconds.
  for (auto& s : all) s.bytes = 0;
  std::vector<double> before;
  for (auto& s : all) before.push_back(cpu(s.pid));
  const auto t0 = Clock::now();
  pump(all, secs);
  const double wall = since(t0);
  double used = 0;
  long bytes = 0, rss_max = 0, rss_sum = 0, pss_sum = 0, private_sum = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    used += cpu(all[i].pid) - before[i];
    bytes += all[i].bytes;
    const long r = kb(all[i].pid, "status", "VmRSS:");
    rss_sum += r;
    rss_max = std::max(rss_max, r);
    // Most of the resident pages are the shared libraries', the same pages in every session.
    pss_sum += kb(all[i].pid, "smaps_rollup", "Pss:");
    private_sum += kb(all[i].pid, "smaps_rollup", "Private_Dirty:");
  }

  // The probe's keys while the others wait at the menu and are pumped: Down and Up at the menu,
  // each timed until the menu's items are written in their new colours (the pulse alone writes
  // none of their text), then in the site form's first field, where a key's echo is all it sends.
  auto timed = [&](const char* keys, const char* shown) {
    take(probe[0]);
    probe[0].seen.clear();
    send(probe[0], keys);
    const auto t = Clock::now();
    std::vector<pollfd> fds;
    for (auto& s : all) fds.push_back({s.fd, POLLIN, 0});
    fds.push_back({probe[0].fd, POLLIN, 0});
    auto done = [&] {
      return shown ? probe[0].seen.find(shown) != std::string::npos : !probe[0].seen.empty();
    };
    while (!done() && since(t) < 2) {
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < all.size(); ++i)
        if (fds[i].revents & POLLIN) take(all[i]);
      if (fds.back().revents & POLLIN) take(probe[0]);
    }
    const double ms = since(t) * 1000;
    // Keys 20 to 60 ms apart, so that they come at any point of a session's pauses.
    pump(all, 0.02 + 0.04 * std::rand() / RAND_MAX);
    return ms;
  };
  pump(probe, 0.5);  // what it sent meanwhile, read
  std::vector<double> menu, form;
  probe[0].keep = true;
  for (int k = 0; k < 200; ++k)
    menu.push_back(timed(k % 2 == 0 ? "\x1b[B" : "\x1b[A", "Application"));
  send(probe[0], "\x1b[B\x1b[B\x1b[B\x1b[B\r");
  pump(probe, 1);
  send(probe[0], " ");
  pump(probe, 1);
  for (int k = 0; k < 200; ++k) form.push_back(timed(k % 2 == 0 ? "a" : "\x7f", nullptr));
  std::sort(menu.begin(), menu.end());
  std::sort(form.begin(), form.end());

  std::printf("station sessions at the main menu: %d (truecolor, 80x25, fades on)\n", n);
  std::printf("  CPU of all sessions:   %.1f%% of one core (%.2f%% each)\n", 100 * used / wall,
              100 * used / wall / n);
  std::printf("  memory (RSS) each:     %.0f kB mean, %ld kB max; PSS %.0f kB, private %.0f kB\n",
              static_cast<double>(rss_sum) / n, rss_max, static_cast<double>(pss_sum) / n,
              static_cast<double>(private_sum) / n);
  std::printf("  bytes a second each:   %.0f (%.2f MB/s in all)\n",
              static_cast<double>(bytes) / wall / n, static_cast<double>(bytes) / wall / 1e6);
  for (const auto& [what, lat] : {std::pair{"a form", &form}, std::pair{"the menu", &menu}})
    std::printf("  key to screen in %-8s %.1f ms median, %.1f ms p99, %.1f ms max (%zu keys)\n",
                what, (*lat)[lat->size() / 2], (*lat)[lat->size() * 99 / 100], lat->back(),
                lat->size());

  all.push_back(probe[0]);
  for (auto& s : all) kill(s.pid, SIGTERM);
  for (auto& s : all) {
    waitpid(s.pid, nullptr, 0);
    close(s.fd);
  }
  std::filesystem::remove_all(spool);
  return 0;
}
