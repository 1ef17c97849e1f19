// The screen machine's cost at the idle main menu: qxapp --station DIR --screen 3 on a
// socketpair, this program as the page. With the fades (the menu's pulse) and with /NOFADE:
// bytes, packets and messages a second to the page, frames a second, the program's wake-ups a
// second (context switches) and its CPU; then the time from a key sent to the frame that shows it.
// Prints figures; asserts nothing.
//
//   screen_bench [SECONDS]   (10 by default)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/screen_page.h"
#include "machine/clock.h"

namespace {

using qx::page::clock_ms;
using qx::page::Page;

// Seconds of CPU the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  std::vector<std::string> f;
  std::string field;
  for (std::size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      f.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  // utime and stime are fields 14 and 15; f[0] is field 3.
  return static_cast<double>(std::stol(f[11]) + std::stol(f[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The times the process went to sleep and was woken, or was taken off the processor.
long switches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:"))
      n += std::stol(line.substr(line.find(':') + 1));
  return n;
}

void idle(bool nofade, double seconds) {
  char name[] = "/tmp/qxscreenbenchXXXXXX";
  const std::filesystem::path dir = mkdtemp(name);
  {
    std::vector<std::string> args = {"--station", dir.string(), "--screen", "3"};
    if (nofade) args.push_back("/NOFADE");
    Page page(args);
    if (!page.wait_text("QuoRVaX Site Application")) {
      std::printf("the main menu did not come\n");
      return;
    }
    page.run_for(1500);  // the fade-in over, the pulse running
    const long bytes = page.bytes(), packets = page.packets(), messages = page.messages(),
               frames = page.frames();
    const long sw = switches(page.pid());
    const double cpu = cpu_seconds(page.pid());
    const long start = clock_ms();
    page.run_for(static_cast<long>(seconds * 1000));
    const double s = static_cast<double>(clock_ms() - start) / 1000.0;
    std::printf(
        "%-8s idle menu: %7.1f bytes/s, %5.1f packets/s, %5.1f messages/s, %5.1f frames/s, "
        "%6.1f wake-ups/s, CPU %.2f%%\n",
        nofade ? "/NOFADE" : "fades", static_cast<double>(page.bytes() - bytes) / s,
        static_cast<double>(page.packets() - packets) / s,
        static_cast<double>(page.messages() - messages) / s,
        static_cast<double>(page.frames() - frames) / s,
        static_cast<double>(switches(page.pid()) - sw) / s,
        100.0 * (cpu_seconds(page.pid()) - cpu) / s);

    // A key at the menu: Down moves the highlight; the time until the page has the frame.
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
      const int row = 13 + (i + 1) % 5;  // the item the highlight moves to
      const long t0 = qx::now_us();
      page.keys(std::vector<int>{0, 80});
      if (!page.wait_for([&] { return page.cell(24, row).attr != 0x08; }, 2000)) {
        std::printf("the highlight did not move\n");
        break;
      }
      ms.push_back(static_cast<double>(qx::now_us() - t0) / 1000.0);
      page.run_for(20);
    }
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      std::printf("%-8s key at the menu: p50 %.2f ms, p99 %.2f ms (%zu keys)\n",
                  nofade ? "/NOFADE" : "fades", ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                  ms.size());
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  idle(false, seconds);
  idle(true, seconds);
}
