// Frame pacing on a slow link: the terminal machine asks after every frame whether the terminal
// has shown it (a status query) and holds further frames back while two are unanswered, so a
// terminal behind a slow link ends on the program's latest state instead of a queue of old
// ones; a terminal that never answers gets every frame; answers are never keys.
#include <gtest/gtest.h>

#include <string>

#include "e2e/pty_harness.h"
#include "machine/cp437.h"
#include "screen/images.h"

namespace {

using qx::pty::Options;
using qx::pty::Process;

constexpr long kSlow = 16 * 1024;  // bytes a second: the menu's fades take seconds to show

// The standard VGA text colours as a truecolor terminal shows them.
std::uint32_t standard(int pc) {
  static const int dac[16][3] = {{0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},
                                 {42, 0, 0},   {42, 0, 42},  {42, 21, 0},  {42, 42, 42},
                                 {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
                                 {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
  return qx::pty::rgb(dac[pc][0] * 255 / 63, dac[pc][1] * 255 / 63, dac[pc][2] * 255 / 63);
}

// The first `rows` rows of the screen are `image` in its colours with the palette at rest.
std::string differs(const qx::pty::Screen& s, const std::uint8_t* image, int rows) {
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= 80; ++c) {
      const std::uint8_t ch = image[((r - 1) * 80 + c - 1) * 2],
                         attr = image[((r - 1) * 80 + c - 1) * 2 + 1];
      const qx::pty::ScreenCell cell = s.cell(r, c);
      if (cell.ch != (ch == 0 ? U' ' : qx::kCp437[ch]) || cell.fg != standard(attr & 15) ||
          cell.bg != standard((attr >> 4) & 7))
        return "cell " + std::to_string(c) + "," + std::to_string(r) + " differs";
    }
  return "";
}

Options demo(long rate, bool answers = true) {
  Options o;
  o.path = TERMDEMO_PATH;
  o.env = {{"QX_COLOR", "truecolor"}};
  o.link_rate = rate;
  o.answers = answers;
  return o;
}

// Everything the program sent has reached the screen and nothing more comes.
bool settled(Process& p) {
  return p.wait_for([&] { return p.link_queued() == 0; }, 30000) && p.wait_quiet(300, 30000) &&
         p.link_queued() == 0;
}

// Through a fade and a colour cycle on a slow link, the terminal ends on exactly the program's
// last state, with never more than two frames unanswered.
TEST(Pacing, ASlowLinkEndsOnTheLastStateWithTwoFramesInFlightAtMost) {
  Process p(demo(kSlow));
  ASSERT_TRUE(p.wait_text("QuoRVaX Application Generator", 20000)) << p.dump();
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 24), "") << p.dump();
  p.send("f");  // fade out and in
  ASSERT_TRUE(p.wait_text("keys: 102 ", 20000)) << p.dump();
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 24), "") << p.dump();
  p.send("c");  // the colour cycle, until a key
  p.wait_for([] { return false; }, 1500);
  p.send("x");
  ASSERT_TRUE(p.wait_text("keys: 102 99 120 ", 20000)) << p.dump();
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 24), "") << p.dump();
  EXPECT_GT(p.queries(), 3);
  EXPECT_LE(p.max_unanswered(), 2);
  p.send("q");
  ASSERT_TRUE(p.wait_exit(20000)) << p.dump();
  EXPECT_EQ(p.exit_code(), 0);
}

// A terminal that never answers: after a second pacing is off and every frame goes out, as
// without pacing; the program never waits for it.
TEST(Pacing, ATerminalThatNeverAnswersGetsEveryFrame) {
  Process p(demo(0, false));
  ASSERT_TRUE(p.wait_text("QuoRVaX Application Generator")) << p.dump();
  p.wait_for([] { return false; }, 1200);
  ASSERT_TRUE(p.wait_quiet(150));
  const int queries = p.queries();
  const std::size_t mark = p.output().size();
  p.send("fx");
  ASSERT_TRUE(p.wait_text("keys: 102 120 ")) << p.dump();
  ASSERT_TRUE(p.wait_quiet(150));
  EXPECT_EQ(p.queries(), queries) << "no more queries once pacing is off";
  // A fade out and in: a dozen frames or so, each a synchronised update.
  int frames = 0;
  for (std::size_t at = mark; (at = p.output().find("\x1b[?2026h", at)) != std::string::npos; ++at)
    ++frames;
  EXPECT_GE(frames, 8);
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 24), "") << p.dump();
}

// Answers come back while keys are typed: only the keys arrive, in the demo and in a form's
// field.
TEST(Pacing, AnswersAreNeverKeys) {
  Process p(demo(kSlow));
  ASSERT_TRUE(p.wait_text("QuoRVaX Application Generator", 20000)) << p.dump();
  p.send("f");
  for (const char* k : {"x", "y", "z"}) {
    p.wait_for([] { return false; }, 40);
    p.send(k);
  }
  ASSERT_TRUE(settled(p));
  EXPECT_TRUE(p.screen().row_text(25).find("keys: 102 120 121 122 ") != std::string::npos)
      << p.dump();

  Options o;
  o.link_rate = kSlow;
  Process app(o);
  ASSERT_TRUE(app.wait_text("Site Application", 20000)) << app.dump();
  for (int i = 0; i < 4; ++i) app.send(qx::pty::key::down);
  app.send(qx::pty::key::enter);
  ASSERT_TRUE(app.wait_text("Please Read Before You Apply", 20000)) << app.dump();
  app.send(" ");
  ASSERT_TRUE(app.wait_text("[Page 1/2]", 20000)) << app.dump();
  for (const char* k : {"M", "r", ".", " ", "X", "-", "1"}) {
    app.wait_for([] { return false; }, 30);
    app.send(k);
  }
  ASSERT_TRUE(app.wait_text("Handle:[Mr. X-1\u00b7", 20000)) << app.dump();
  EXPECT_LE(app.max_unanswered(), 2);
}

}  // namespace
