// The staff's review's figures on a station folder of 10,000 applications and 2,000 works, made in
// a temporary directory first: the time from starting `qxapp --review DIR` on a pty of 80x25
// to the list on the screen, the time from a key in the list (Down, PgDn, a filter) to the
// screen showing its effect, and the wall time of `qxapp --read --summary DIR`. Prints figures;
// asserts nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"
#include "station_fixture.h"

namespace {

namespace fs = std::filesystem;
constexpr int kApps = 10000, kWorks = 2000;

using Clock = std::chrono::steady_clock;
double ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A day of applications: every fifth unfinished, the works two each on a thousand sessions.
void makefolder(const fs::path& dir) {
  qx::fixture::Station s(dir);
  const char* kinds[] = {"artist", "mod_artist", "programmer", "site"};
  int works = 0;
  for (int i = 0; i < kApps; ++i) {
    char time[32], session[48];
    std::snprintf(time, sizeof time, "2026-12-24T%02d:%02d:%02dZ", i / 3600 % 24, i / 60 % 60,
                  i % 60);
    std::snprintf(session, sizeof session, "20261224-%02d%02d%02d-s%05d", i / 3600 % 24,
                  i / 60 % 60, i % 60, i);
    qx::fixture::Station::App a{
        time,         session,
        kinds[i % 4], {"Handle" + std::to_string(i % 3000)},
        i % 5 != 0,   "10.0." + std::to_string(i % 250) + ".1:" + std::to_string(1000 + i),
        "ssh"};
    if (i % 10 == 1 && works < kWorks) {
      a.works = {{"WORK" + std::to_string(i) + ".ANS", std::string(2000, 'x')},
                 {"tune" + std::to_string(i) + ".mod", std::string(4000, '\1')}};
      works += 2;
    }
    s.add(a);
  }
}

double summary(const fs::path& dir) {
  std::vector<std::string> args = {QXAPP_PATH, "--read", "--summary", dir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, QXAPP_PATH, &fa, nullptr, argv.data(), environ) == 0)
    waitpid(pid, &status, 0);
  const double t = ms(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (status != 0) std::printf("  (qxapp ended with status %d)\n", status);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char name[] = "/tmp/qxreviewbenchXXXXXX";
  const fs::path dir = mkdtemp(name);
  const fs::path station = dir / "spool";
  const auto t0 = Clock::now();
  makefolder(station);
  std::printf("station folder: %d applications, %d works (made in %.0f ms)\n", kApps, kWorks,
              ms(t0));

  std::vector<double> starts, downs, pages, filters, sums;
  for (int run = 0; run < 5; ++run) {
    sums.push_back(summary(station));
    const auto start = Clock::now();
    qx::pty::Options o;
    o.args = {"--review", station.string()};
    o.env = {{"TZ", "UTC"}};
    qx::pty::Process app(o);
    if (!app.wait_text("10000 of 10000 shown", 10000)) {
      std::printf("the list did not show:\n%s\n", app.dump().c_str());
      return 1;
    }
    starts.push_back(ms(start));
    // A key in the list: the cursor's row is the one drawn on blue.
    const auto picked = [&](int row) { return app.screen().cell(row, 40).bg == 0x0000AA; };
    for (int i = 0; i < 10; ++i) {
      const auto t = Clock::now();
      app.send(qx::pty::key::down);
      if (!app.wait_for([&] { return picked(5 + i); }, 5000)) break;
      downs.push_back(ms(t));
    }
    for (int i = 0; i < 5; ++i) {
      const auto t = Clock::now();
      app.send(qx::pty::key::pgdn);
      const std::string before = app.screen().row_text(4);
      if (!app.wait_for([&] { return app.screen().row_text(4) != before; }, 5000)) break;
      pages.push_back(ms(t));
    }
    for (const char* want : {"2000 of 10000 shown", "10000 of 10000 shown"}) {
      const auto t = Clock::now();
      app.send("u");  // unfinished only, then all again
      if (!app.wait_text(want, 5000)) break;
      filters.push_back(ms(t));
    }
    app.send("\x1b");
    app.wait_exit();
  }
  std::printf("list shown after start:        median %6.1f ms (of %zu runs; target 500 ms)\n",
              median(starts), starts.size());
  std::printf(
      "Down in the list to the screen: median %6.1f ms, worst %.1f ms (%zu keys; target 20 ms)\n",
      median(downs), *std::max_element(downs.begin(), downs.end()), downs.size());
  std::printf("PgDn in the list to the screen: median %6.1f ms, worst %.1f ms (%zu keys)\n",
              median(pages), *std::max_element(pages.begin(), pages.end()), pages.size());
  std::printf("a filter (U) to the screen:     median %6.1f ms, worst %.1f ms (%zu keys)\n",
              median(filters), *std::max_element(filters.begin(), filters.end()), filters.size());
  std::printf("--read --summary:               median %6.1f ms (of %zu runs; target 500 ms)\n",
              median(sums), sums.size());
  fs::remove_all(dir);
  return 0;
}
