// Terminal machine figures on a real 80x25 pty (libvterm as the terminal): time from start to
// the first frame, and bytes and wall time of one fade out and in of the main menu (202 ms of
// pauses) per colour mode, through termdemo (the terminal machine with the main menu image),
// and the palette states a fast terminal shows of qxapp's first fade and the menu's pulse, for
// this build and, beside it, the qxapp named by QX_BENCH_QXAPP (another build, to compare the
// look). Prints figures; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"

namespace {

using qx::pty::monotonic_ms;
using qx::pty::Options;
using qx::pty::Process;

#ifdef TERMDEMO_PATH
const char* const kDemo = TERMDEMO_PATH;
#else
const char* const kDemo = nullptr;
#endif

Options demo(const char* colour) {
  Options o;
  o.path = kDemo;
  o.env = {{"QX_COLOR", colour}};
  return o;
}

// Start to the first whole frame (the first screen clear and the cells after it, up to the
// status query that ends the frame).
double first_frame_ms(const std::string& path) {
  Options o;
  o.path = path;
  const long t0 = monotonic_ms();
  Process p(o);
  long t1 = 0;
  p.wait_for(
      [&] {
        const std::size_t clear = p.output().find("\x1b[2J");
        if (clear == std::string::npos || p.output().find("\x1b[5n", clear) == std::string::npos)
          return false;
        t1 = monotonic_ms();
        return true;
      },
      5000);
  return t1 ? static_cast<double>(t1 - t0) : -1.0;
}

struct Run {
  long bytes;
  long wall_ms;
  int queries;  // status queries sent (one a frame; on a fast terminal one in 100 ms at most)
};

// Sends `key` and reads until the output has been quiet for 300 ms.
Run until_quiet(Process& p, const char* key) {
  const std::size_t mark = p.output().size();
  const int queries = p.queries();
  const long t0 = monotonic_ms();
  long last = t0;
  std::size_t seen = mark;
  p.send(key);
  p.wait_for(
      [&] {
        if (p.output().size() != seen) {
          seen = p.output().size();
          last = monotonic_ms();
        }
        return monotonic_ms() - last > 300;
      },
      10000);
  return {static_cast<long>(p.output().size() - mark), last - t0, p.queries() - queries};
}

// The colours a cell of the logo (light blue, the colour the menu pulses) takes on the screen
// from the start for `ms`, one entry for each change, with when it was seen.
struct Looks {
  std::vector<std::pair<long, std::uint32_t>> changes;
};

Looks logo_colours(const std::string& path, const char* colour, long ms) {
  Options o;
  o.path = path;
  o.env = {{"QX_COLOR", colour}};
  Process p(o);
  Looks l;
  const long t0 = monotonic_ms();
  p.wait_for(
      [&] {
        const std::uint32_t c = p.screen().cell(3, 10).fg;  // the logo's first block
        if (l.changes.empty() || l.changes.back().second != c)
          l.changes.push_back({monotonic_ms() - t0, c});
        return monotonic_ms() - t0 >= ms;
      },
      static_cast<int>(ms) + 1000);
  p.send("\x1b");
  p.wait_exit(2000);
  return l;
}

void compare_looks(const std::string& before) {
  std::printf(
      "\nThe logo's colour on a fast terminal, 8 s from the start (the fade in, then the\n"
      "menu's pulse from 3 s on): changes a second and distinct colours shown\n");
  std::printf("  %-9s %-8s %14s %14s %12s %12s\n", "mode", "build", "fade changes", "pulse /s",
              "pulse gap", "colours");
  for (const char* colour : {"truecolor", "256", "palette"}) {
    std::vector<std::set<std::uint32_t>> shown;
    for (const std::string& path : {before, std::string(QXAPP_PATH)}) {
      if (path.empty()) continue;
      const Looks l = logo_colours(path, colour, 8000);
      int fade = 0, pulse = 0;
      long gap = 0, last = -1;
      std::set<std::uint32_t> seen;
      for (const auto& [at, c] : l.changes) {
        if (at < 3000) ++fade;
        if (at >= 3000) {
          ++pulse;
          seen.insert(c);
          if (last >= 0) gap = std::max(gap, at - last);
          last = at;
        }
      }
      shown.push_back(seen);
      std::printf("  %-9s %-8s %14d %14.1f %9ld ms %12zu\n", colour,
                  path == before ? "other" : "this", fade, pulse / 5.0, gap, seen.size());
    }
    if (shown.size() == 2) {
      std::size_t both = 0;
      for (std::uint32_t c : shown[0]) both += shown[1].count(c);
      std::printf("  %-9s colours of the pulse both show: %zu of %zu\n", colour, both,
                  shown[0].size());
    }
  }
}

}  // namespace

int main() {
  if (!kDemo) {
    std::printf("termdemo is not built (configure with QX_TESTS=ON)\n");
    return 0;
  }
  std::printf("Start to first frame (ms, 5 runs, median):\n");
  for (const std::string& path : {std::string(kDemo), std::string(QXAPP_PATH)}) {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) t.push_back(first_frame_ms(path));
    std::sort(t.begin(), t.end());
    std::printf("  %-50s %6.1f   (min %.1f, max %.1f)\n", path.c_str(), t[2], t[0], t[4]);
  }

  std::printf("\nOne fade out and in of the main menu (202 ms of pauses) through the pty:\n");
  for (const char* colour : {"truecolor", "256", "16", "palette"}) {
    Process p(demo(colour));
    p.wait_for([&] { return p.screen().contains("QuoRVaX Application Generator"); });
    p.wait_quiet(300);
    std::vector<Run> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(until_quiet(p, "f"));
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall_ms < b.wall_ms; });
    std::printf(
        "  %-9s %8ld bytes, %3d queries, wall %4ld ms (median of 3; last byte after the key)\n",
        colour, runs[1].bytes, runs[1].queries, runs[1].wall_ms);
    p.send("q");
    p.wait_exit();
  }
  const char* other = std::getenv("QX_BENCH_QXAPP");
  compare_looks(other ? other : "");
  return 0;
}
