// Terminal machine figures on a real 80x25 pty (libvterm as the terminal): time from start to
// the first frame, and bytes and wall time of one fade out and in of the main menu (202 ms of
// pauses) per colour mode, through termdemo (the terminal machine with the main menu image).
// Prints figures; asserts nothing.
#include <algorithm>
#include <cstdio>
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
  int frames;  // frames sent (each ends with a status query)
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
        "  %-9s %8ld bytes, %3d frames, wall %4ld ms (median of 3; last byte after the key)\n",
        colour, runs[1].bytes, runs[1].frames, runs[1].wall_ms);
    p.send("q");
    p.wait_exit();
  }
  return 0;
}
