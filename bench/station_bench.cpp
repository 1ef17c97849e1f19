// A station serving many applicants at once: N `qxapp --station` sessions on pseudo-terminals
// of 80x25 (truecolor), each answered as a terminal answers its status queries. Prints the CPU
// of all sessions waiting at the main menu, the memory of each (resident, and its share of the
// pages the sessions share, the libraries' mostly), the bytes a second an idle session sends,
// and the time from a key to the screen while the others run: a key that moves the menu's
// highlight, and a key echoed in a form. Asserts nothing.
//
// With --ssh M, M more sessions come through a real sshd on 127.0.0.1: each an `ssh -tt` client
// on a pty of 80x25, answered as the others are, whose command on the server is the station.
// Prints for them the CPU of their qxapp processes and of sshd's processes serving their
// connections (found as the sshd's descendants), and the time from a key to the screen through
// ssh, taken on the first of them.
//
// Wake-ups are the sessions' voluntary context switches (each a return from a sleep), from /proc.
//
//   [QX_BENCH_QXAPP=PATH] station_bench [SESSIONS [SECONDS]] [--ssh M] [--color MODE] [--nofade]
//                 (default 200 sessions, 10 s, no ssh, truecolor, fades on)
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
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "sshd.h"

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

// A session on a pty of 80x25 running `argv`: the station, or an ssh client running it.
Session start(std::vector<std::string> argv, const std::string& color) {
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  Session s;
  s.pid = forkpty(&s.fd, nullptr, nullptr, &ws);
  if (s.pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("COLORTERM", "truecolor", 1);
    setenv("QX_COLOR", color.c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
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
void pump(std::span<Session> all, double secs) {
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

// A line of /proc/PID/FILE ("Rss:      3584 kB"), in kB, or the count such a line gives.
long kb(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

void send(Session& s, const char* keys) {
  [[maybe_unused]] ssize_t w = write(s.fd, keys, strlen(keys));
}

// Every process under `root`, by the parent pids in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, its parent)
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.rfind(')') == std::string::npos) continue;  // gone meanwhile
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent_of.push_back({std::atoi(name.c_str()), ppid});
  }
  std::vector<pid_t> found = {root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, ppid] : parent_of)
      if (ppid == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int m = 0;                        // sessions through sshd
  std::string color = "truecolor";  // QX_COLOR of every session
  bool nofade = false;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--nofade") {
      nofade = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (i + 1 < args.size() && (args[i] == "--ssh" || args[i] == "--color")) {
      if (args[i] == "--ssh")
        m = std::atoi(args[i + 1].c_str());
      else
        color = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else {
      ++i;
    }
  }
  const int n = args.size() > 0 ? std::atoi(args[0].c_str()) : 200;
  const double secs = args.size() > 1 ? std::atof(args[1].c_str()) : 10;
  char name[] = "/tmp/qxbenchXXXXXX";
  const std::string spool = mkdtemp(name);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> station = {qx::bench::qxapp_path(), "--station", spool};
  if (nofade) station.push_back("/NOFADE");
  qx::bench::Sshd sshd;
  if (m > 0 && !sshd.start()) return 1;
  const std::vector<std::string> over_ssh = qx::bench::ssh_command(
      sshd.key, sshd.port,
      "COLORTERM=truecolor QX_COLOR=" + color + " LANG=C.UTF-8 exec " + qx::bench::qxapp_path() +
          " --station " + spool + (nofade ? " /NOFADE" : ""));

  // The pty sessions first, then the ssh sessions, all pumped together.
  std::vector<Session> all;
  for (int i = 0; i < n + m; ++i) {
    all.push_back(start(i < n ? station : over_ssh, color));
    pump(all, 0.01);  // started a little apart, as applicants arrive
  }
  std::vector<Session> probe = {start(station, color)};
  pump(all, 3);  // every session past its first fade, at the menu
  pump(probe, 1);

  // The processes of the ssh sessions on the server: sshd's for each connection, and qxapp.
  std::vector<pid_t> ssh_apps, ssh_servers;
  const std::filesystem::path app = std::filesystem::canonical(qx::bench::qxapp_path());
  for (pid_t pid : m > 0 ? descendants(sshd.pid) : std::vector<pid_t>{}) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    (exe == app ? ssh_apps : ssh_servers).push_back(pid);
  }

  // The idle sessions over `secs` seconds.
  for (auto& s : all) s.bytes = 0;
  std::vector<double> before, apps_before, servers_before;
  std::vector<long> wakes_before;
  for (auto& s : all) before.push_back(cpu(s.pid));
  for (auto& s : all) wakes_before.push_back(kb(s.pid, "status", "voluntary_ctxt_switches:"));
  for (pid_t pid : ssh_apps) apps_before.push_back(cpu(pid));
  for (pid_t pid : ssh_servers) servers_before.push_back(cpu(pid));
  const auto t0 = Clock::now();
  pump(all, secs);
  const double wall = since(t0);
  double used = 0, apps_used = 0, servers_used = 0;
  long bytes = 0, rss_max = 0, rss_sum = 0, pss_sum = 0, private_sum = 0, wakes = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    used += cpu(all[i].pid) - before[i];
    wakes += kb(all[i].pid, "status", "voluntary_ctxt_switches:") - wakes_before[i];
    bytes += all[i].bytes;
    const long r = kb(all[i].pid, "status", "VmRSS:");
    rss_sum += r;
    rss_max = std::max(rss_max, r);
    // Most of the resident pages are the shared libraries', the same pages in every session.
    pss_sum += kb(all[i].pid, "smaps_rollup", "Pss:");
    private_sum += kb(all[i].pid, "smaps_rollup", "Private_Dirty:");
  }
  for (std::size_t i = 0; i < ssh_apps.size(); ++i) apps_used += cpu(ssh_apps[i]) - apps_before[i];
  for (std::size_t i = 0; i < ssh_servers.size(); ++i)
    servers_used += cpu(ssh_servers[i]) - servers_before[i];

  // A probe's keys while the others wait at the menu and are pumped: Down and Up at the menu,
  // each timed until the menu's items are written in their new colours (the pulse alone writes
  // none of their text), then in the site form's first field, where a key's echo is all it sends.
  // The pty probe is a session of its own; the ssh probe is the first ssh session.
  auto timed = [&](Session& p, const char* keys, const char* shown) {
    take(p);
    p.seen.clear();
    send(p, keys);
    const auto t = Clock::now();
    std::vector<pollfd> fds;
    for (auto& s : all)
      if (&s != &p) fds.push_back({s.fd, POLLIN, 0});
    fds.push_back({p.fd, POLLIN, 0});
    auto done = [&] { return shown ? p.seen.find(shown) != std::string::npos : !p.seen.empty(); };
    while (!done() && since(t) < 2) {
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 0, j = 0; i < all.size(); ++i)
        if (&all[i] != &p && (fds[j++].revents & POLLIN)) take(all[i]);
      if (fds.back().revents & POLLIN) take(p);
    }
    const double ms = since(t) * 1000;
    // Keys 20 to 60 ms apart, so that they come at any point of a session's pauses.
    pump(all, 0.02 + 0.04 * std::rand() / RAND_MAX);
    return ms;
  };
  auto keys = [&](Session& p, std::vector<double>& menu, std::vector<double>& form) {
    pump({&p, 1}, 0.5);  // what it sent meanwhile, read
    p.keep = true;
    for (int k = 0; k < 200; ++k)
      menu.push_back(timed(p, k % 2 == 0 ? "\x1b[B" : "\x1b[A", "Application"));
    send(p, "\x1b[B\x1b[B\x1b[B\x1b[B\r");
    pump({&p, 1}, 1);
    send(p, " ");
    pump({&p, 1}, 1);
    for (int k = 0; k < 200; ++k) form.push_back(timed(p, k % 2 == 0 ? "a" : "\x7f", nullptr));
    std::sort(menu.begin(), menu.end());
    std::sort(form.begin(), form.end());
  };
  std::vector<double> menu, form, ssh_menu, ssh_form;
  keys(probe[0], menu, form);
  if (m > 0) keys(all[static_cast<std::size_t>(n)], ssh_menu, ssh_form);

  auto latency = [](const char* what, const std::vector<double>& lat) {
    std::printf("  key to screen in %-8s %.1f ms median, %.1f ms p99, %.1f ms max (%zu keys)\n",
                what, lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(), lat.size());
  };
  std::printf("station sessions at the main menu: %d (%s, 80x25, %s)\n", n, color.c_str(),
              nofade ? "/NOFADE" : "fades on");
  std::printf("  CPU of all sessions:   %.1f%% of one core (%.2f%% each)\n", 100 * used / wall,
              100 * used / wall / n);
  std::printf("  wake-ups each:         %.1f a second\n", static_cast<double>(wakes) / wall / n);
  std::printf("  memory (RSS) each:     %.0f kB mean, %ld kB max; PSS %.0f kB, private %.0f kB\n",
              static_cast<double>(rss_sum) / n, rss_max, static_cast<double>(pss_sum) / n,
              static_cast<double>(private_sum) / n);
  std::printf("  bytes a second each:   %.0f (%.2f MB/s in all)\n",
              static_cast<double>(bytes) / wall / n, static_cast<double>(bytes) / wall / 1e6);
  latency("a form", form);
  latency("the menu", menu);
  if (m > 0) {
    std::printf("and through sshd on 127.0.0.1 (ssh -tt, 80x25): %d sessions, %zu qxapp found\n", m,
                ssh_apps.size());
    std::printf("  CPU of their qxapp:    %.1f%% of one core (%.2f%% each)\n",
                100 * apps_used / wall, 100 * apps_used / wall / m);
    std::printf(
        "  CPU of sshd for them:  %.1f%% of one core (%.2f%% a connection, %zu processes)\n",
        100 * servers_used / wall, 100 * servers_used / wall / m, ssh_servers.size());
    latency("a form", ssh_form);
    latency("the menu", ssh_menu);
  }

  all.push_back(probe[0]);
  for (auto& s : all) kill(s.pid, SIGTERM);
  for (auto& s : all) {
    waitpid(s.pid, nullptr, 0);
    close(s.fd);
  }
  std::filesystem::remove_all(spool);
  return 0;
}
