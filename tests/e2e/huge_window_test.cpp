// A huge window costs the program no more than a large one: inside GNU screen (no
// background-colour erase, so the margins are painted with blanks) on a pty of up to 65535x65535,
// through fades that repaint the margins in every step, the bytes sent and the memory used stay
// small.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/pty_harness.h"

namespace {

using qx::pty::Options;
using qx::pty::Process;

// The most resident memory the process has used, in KB; -1 when it cannot be read.
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(HugeWindow, PaintingTheMarginsStaysSmallAtAnySize) {
  for (int size : {4000, 65535}) {
    SCOPED_TRACE(std::to_string(size) + "x" + std::to_string(size));
    Options o;
    o.path = TERMDEMO_PATH;
    o.env = {{"TERM", "screen"}, {"STY", "4242.pts-1.host"}, {"QX_COLOR", "256"}};
    o.rows = o.cols = size;
    o.emulate = false;
    Process p(o);
    ASSERT_TRUE(p.wait_quiet(300, 20000));
    p.send("f");  // a fade out and in: the border changes colour in every step
    ASSERT_TRUE(p.wait_quiet(300, 20000));
    ASSERT_FALSE(p.exited()) << p.dump();
    // A few dozen frames of the screen and a band of margins around it.
    EXPECT_LT(p.received(), 4u << 20);
    // Generous: the sanitizers' own memory is most of it.
    const long rss = peak_rss_kb(p.pid());
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 60 * 1024);
    p.send("q");
    ASSERT_TRUE(p.wait_exit(20000)) << p.dump();
    EXPECT_EQ(p.exit_code(), 0);
  }
}

}  // namespace
