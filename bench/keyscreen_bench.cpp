// Key-to-screen time and the bytes a waiting main menu sends, for qxapp --station on a local
// 80x25 pty with libvterm as the terminal (it answers the status queries, as a terminal does).
// The same two figures as web/bench/web_bench.mjs measures in a browser tab, which prints them
// side by side with these. Prints figures; asserts nothing.
//   keyscreen_bench [KEYS]     KEYS keys typed (default 200, at most 272)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Says what the screen showed when an expected step did not come.
int fail(qx::pty::Process& app, const char* what) {
  std::fprintf(stderr, "keyscreen_bench: no %s\n%s", what, app.dump().c_str());
  return 1;
}

// The comment lines: 68 cells from column 7, rows 13 to 16.
constexpr int kColumn = 7, kRow = 13, kWidth = 68, kLines = 4;

}  // namespace

int main(int argc, char** argv) {
  const int keys = std::clamp(argc > 1 ? std::atoi(argv[1]) : 200, 1, kWidth * kLines);
  std::string dir = (std::filesystem::temp_directory_path() / "qxkeyscreen-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;

  qx::pty::Options opt;
  opt.args = {"--station", dir};
  qx::pty::Process app(opt);
  if (!app.wait_text("Site Application")) return fail(app, "main menu");
  app.wait_for([] { return false; }, 1500);  // the menu's fade in
  const std::size_t before = app.output().size();
  const auto t0 = Clock::now();
  app.wait_for([] { return false; }, 10000);
  const double menu_bytes_per_s =
      static_cast<double>(app.output().size() - before) * 1000.0 / ms_since(t0);

  // To the first comment line of the site form, then 'x' typed along the comment lines (a Tab,
  // not timed, at the end of each): each key fills the next cell.
  for (int i = 0; i < 4; ++i) app.send(qx::pty::key::down);
  app.send(qx::pty::key::enter);
  if (!app.wait_text("Please Read Before You Apply")) return fail(app, "notice");
  app.send(" ");
  if (!app.wait_text("[Page 1/2]")) return fail(app, "page 1");
  app.send(qx::pty::key::pgdn);
  if (!app.wait_text("[Page 2/2]")) return fail(app, "page 2");
  app.wait_quiet();
  std::vector<double> samples;
  for (int i = 0; i < keys; ++i) {
    if (i > 0 && i % kWidth == 0) {
      app.send(qx::pty::key::tab);
      app.wait_quiet(100);
    }
    const int col = kColumn + i % kWidth, row = kRow + i / kWidth;
    const auto t = Clock::now();
    app.send("x");
    if (!app.wait_for([&] { return app.screen().cell(row, col).ch == U'x'; }))
      return fail(app, "change for the key");
    samples.push_back(ms_since(t));
  }
  std::printf("local pty key-to-screen ms: p50 %.2f p95 %.2f p99 %.2f max %.2f (n %d)\n",
              percentile(samples, 0.5), percentile(samples, 0.95), percentile(samples, 0.99),
              percentile(samples, 1.0), keys);
  std::printf("local pty menu bytes/s: %.0f\n", menu_bytes_per_s);
  std::filesystem::remove_all(dir);
  return 0;
}
