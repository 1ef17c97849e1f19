// Frame pacing on a slow link: the terminal machine asks before the first frame and after every
// frame whether the terminal has shown it (a status query) and sends a frame only while what is
// in flight fits in a moment of the link, so a terminal behind a slow link ends on the program's
// latest state instead of a queue of old ones, and a key's effect waits for at most one frame; a
// terminal that never answers, or stops answering, gets every frame; answers are never keys; a
// station's terminal, at the far end of a network link, gets the menu's pulse in fewer steps.
#include <gtest/gtest.h>

#include <string>

#include "e2e/pty_harness.h"
#include "e2e/spool.h"
#include "machine/cp437.h"
#include "machine/terminal/renderer.h"
#include "screen/images.h"

namespace {

using qx::pty::Options;
using qx::pty::Process;

constexpr long kSlow = 16 * 1024;  // bytes a second: the menu's fades take seconds to show
// The most a paced program keeps the link busy with a frame sent beside another, in ms: its
// bound is 150 ms at the rate it measured, which may be a little above the real one.
constexpr double kInFlightBound = 250;

// The standard VGA text colour `pc` as the terminal shows it: in truecolor exactly, in 256
// colours as the nearest entry of the xterm cube.
std::uint32_t standard(int pc, bool c256 = false) {
  static const int dac[16][3] = {{0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},
                                 {42, 0, 0},   {42, 0, 42},  {42, 21, 0},  {42, 42, 42},
                                 {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
                                 {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
  const int r = dac[pc][0] * 255 / 63, g = dac[pc][1] * 255 / 63, b = dac[pc][2] * 255 / 63;
  if (!c256) return qx::pty::rgb(r, g, b);
  qx::pty::Screen probe(1, 1);
  probe.feed("\x1b[48;5;" + std::to_string(qx::nearest256(r, g, b)) + "m ");
  return probe.cell(1, 1).bg;
}

// Rows `top` to `bottom` of the screen show `image` (from its first row) in its colours with the
// palette at rest.
std::string differs(const qx::pty::Screen& s, const std::uint8_t* image, int top, int bottom,
                    bool c256 = false) {
  for (int r = top; r <= bottom; ++r)
    for (int c = 1; c <= 80; ++c) {
      const std::uint8_t ch = image[((r - top) * 80 + c - 1) * 2],
                         attr = image[((r - top) * 80 + c - 1) * 2 + 1];
      const qx::pty::ScreenCell cell = s.cell(r, c);
      // A blank's foreground is not seen, unless the cursor is on it.
      const bool shows_fg = (ch != 0 && ch != 32) ||
                            (s.cursor_visible() && s.cursor_row() == r && s.cursor_col() == c);
      if (cell.ch != (ch == 0 ? U' ' : qx::kCp437[ch]) ||
          (shows_fg && cell.fg != standard(attr & 15, c256)) ||
          cell.bg != standard((attr >> 4) & 7, c256))
        return "cell " + std::to_string(c) + "," + std::to_string(r) + " differs";
    }
  return "";
}

// The main menu's bar is on item `item` (0-4): its row's colour differs from the others'.
bool bar_on(const qx::pty::Screen& s, int item) {
  const std::uint32_t other = s.cell(13 + (item + 1) % 5, 30).bg;
  for (int i = 0; i < 5; ++i)
    if ((s.cell(13 + i, 30).bg == other) == (i == item)) return false;
  return true;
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
  return p.wait_for([&] { return p.link_queued() == 0; }, 60000) && p.wait_quiet(300, 60000) &&
         p.link_queued() == 0;
}

void pause(Process& p, int ms) {
  p.wait_for([] { return false; }, ms);
}

// Through a fade and a colour cycle on a slow link, the terminal ends on exactly the program's
// last state, and a frame beside another never keeps the link busy for longer than a moment.
TEST(Pacing, ASlowLinkEndsOnTheLastStateWithAMomentInFlightAtMost) {
  Process p(demo(kSlow));
  ASSERT_TRUE(p.wait_text("QuoRVaX Application Generator", 20000)) << p.dump();
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 1, 24), "") << p.dump();
  p.send("f");  // fade out and in
  ASSERT_TRUE(p.wait_text("keys: 102 ", 20000)) << p.dump();
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 1, 24), "") << p.dump();
  p.send("c");  // the colour cycle, until a key
  pause(p, 1500);
  p.send("x");
  ASSERT_TRUE(p.wait_text("keys: 102 99 120 ", 20000)) << p.dump();
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 1, 24), "") << p.dump();
  EXPECT_GT(p.queries(), 5);
  EXPECT_LE(p.max_in_flight_ms(), kInFlightBound);
  p.send("q");
  ASSERT_TRUE(p.wait_exit(20000)) << p.dump();
  EXPECT_EQ(p.exit_code(), 0);
}

// The frame that moved the bar to menu item `item` (1-4), the first in `out` (ended by its
// status query) to write that item's text; its size, or npos when none did.
std::size_t bar_frame(const std::string& out, int item) {
  static const char* const names[] = {"", "QuoRVaX Artist Application",
                                      "QuoRVaX MOD Artist Application",
                                      "QuoRVaX Programmer Application", "QuoRVaX Site Application"};
  for (std::size_t at = 0, end; (end = out.find("\x1b[5n", at)) != std::string::npos; at = end + 4)
    if (out.substr(at, end - at).find(names[item]) != std::string::npos) return end + 4 - at;
  return std::string::npos;
}

// What a frame that moves the bar takes: its two rows, not the cells of the pulsing colour.
constexpr std::size_t kBarFrameBytes = 400;
// The most two seconds of the pulsing menu send on a thin link, in a mode that repaints the
// pulsing colour's cells.
constexpr std::size_t kQuietBytes = 64;

// The main menu on a thin link, its colour pulsing: the pulse's frames, each as large as the
// logo, do not go, and a key's effect shows after its own frame, however long the menu has been
// there, which carries only the bar; the terminal ends on the program's last state.
void thin_link(long rate, const char* colour) {
  Options o;
  o.env = {{"QX_COLOR", colour}};
  o.link_rate = rate;
  Process app(o);
  const auto& s = app.screen();
  ASSERT_TRUE(app.wait_for([&] { return s.contains("Press ESC To Exit") && bar_on(s, 0); }, 60000))
      << app.dump();
  app.reset_in_flight();
  for (int item = 1; item <= 2; ++item) {
    // The pulse's frames repaint the logo, far more than a moment of this link: none goes once
    // the logo is in its colour at rest, so the link is free when a key comes.
    pause(app, 1000);
    ASSERT_TRUE(app.wait_for([&] { return app.link_queued() == 0; }, 60000));
    const std::size_t before = app.output().size();
    pause(app, 2000);
    if (item > 1) {
      EXPECT_LE(app.output().size() - before, kQuietBytes);
    }
    const std::size_t mark = app.output().size();
    app.send(qx::pty::key::down);
    // The goal is a second or so; this bound only catches a lag that builds up.
    EXPECT_TRUE(app.wait_for([&] { return bar_on(s, item); }, 8000)) << app.dump();
    std::size_t bytes = std::string::npos;  // once the frame's end has reached the screen too
    app.wait_for(
        [&] { return (bytes = bar_frame(app.output().substr(mark), item)) != std::string::npos; });
    EXPECT_LE(bytes, kBarFrameBytes) << "item " << item;
  }
  EXPECT_LE(app.max_in_flight_ms(), kInFlightBound);
  app.send(qx::pty::key::enter);  // the form's notice, which waits for a key: nothing pulses
  ASSERT_TRUE(app.wait_text("Please Read Before You Apply", 60000)) << app.dump();
  ASSERT_TRUE(settled(app));
  EXPECT_EQ(differs(s, qx::PREAPP, 4, 21, std::string(colour) == "256"), "") << app.dump();
}

TEST(Pacing, OnALinkOf2KBAKeyShowsAfterAtMostOneFrame) { thin_link(2048, "truecolor"); }
TEST(Pacing, OnALinkOf1KBAKeyShowsAfterAtMostOneFrame) { thin_link(1024, "256"); }

// The menu's pulse on a fast terminal: the program on this machine shows every step of it; a
// station's session, whose terminal is at the far end of a network link, shows a step at most
// every 60 ms, each in the colour of the moment, so the pulse keeps its pace; a key's frame
// goes at once all the same.
TEST(Pacing, AStationsPulseStepsAtMostEvery60ms) {
  int logo_col = 0;  // a cell of the logo, in the pulsing colour
  for (int col = 1; col <= 80 && !logo_col; ++col)
    if (qx::MAINMENU[(2 * 80 + col - 1) * 2 + 1] == 9 && qx::MAINMENU[(2 * 80 + col - 1) * 2] == 219)
      logo_col = col;
  ASSERT_NE(logo_col, 0);
  constexpr int kWatchMs = 3000;
  constexpr int kStationMost = kWatchMs / 60 + 1;
  qx::pty::Spool spool;
  for (bool station : {false, true}) {
    SCOPED_TRACE(station ? "station" : "local");
    Options o;
    o.env = {{"QX_COLOR", "truecolor"}};
    if (station) o.args = {"--station", spool.path.string()};
    Process app(o);
    const auto& s = app.screen();
    ASSERT_TRUE(app.wait_for([&] { return s.contains("Press ESC To Exit") && bar_on(s, 0); }))
        << app.dump();
    pause(app, 500);  // past the fade in
    int changes = 0;
    std::uint32_t was = s.cell(3, logo_col).fg;
    app.wait_for(
        [&] {
          const std::uint32_t now = s.cell(3, logo_col).fg;
          changes += now != was;
          was = now;
          return false;
        },
        kWatchMs);
    if (station)
      EXPECT_LE(changes, kStationMost);
    else
      EXPECT_GT(changes, kStationMost);
    EXPECT_GT(changes, 15);
    app.send(qx::pty::key::down);
    EXPECT_TRUE(app.wait_for([&] { return bar_on(s, 1); })) << app.dump();
  }
}

// A terminal that never answers: after a second pacing is off and every frame goes out, as
// without pacing; the program never waits for it, and asks again only now and then.
TEST(Pacing, ATerminalThatNeverAnswersGetsEveryFrame) {
  Process p(demo(0, false));
  ASSERT_TRUE(p.wait_text("QuoRVaX Application Generator")) << p.dump();
  pause(p, 1200);
  ASSERT_TRUE(p.wait_quiet(150));
  const int queries = p.queries();
  const std::size_t mark = p.output().size();
  p.send("fx");
  ASSERT_TRUE(p.wait_text("keys: 102 120 ")) << p.dump();
  ASSERT_TRUE(p.wait_quiet(150));
  EXPECT_LE(p.queries(), queries + 1) << "a query every two seconds at most once pacing is off";
  // A fade out and in: a dozen frames or so, each a synchronised update.
  int frames = 0;
  for (std::size_t at = mark; (at = p.output().find("\x1b[?2026h", at)) != std::string::npos; ++at)
    ++frames;
  EXPECT_GE(frames, 8);
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 1, 24), "") << p.dump();
}

// A terminal (or a relay in front of it) that answers and then stops: after a few lost answers
// every frame goes out, so keys show at once again instead of now and then after a wait; once
// answers come back, frames are paced again.
TEST(Pacing, AnswersThatStopAndComeBack) {
  Process p(demo(0));
  ASSERT_TRUE(p.wait_text("QuoRVaX Application Generator")) << p.dump();
  ASSERT_TRUE(p.wait_quiet(150));
  p.send("c");  // the colour cycle: frames all the time
  pause(p, 500);
  p.set_answers(false);
  pause(p, 5000);  // a few answers lost
  std::string keys = "keys: 99";
  for (const char* k : {"x", "c", "y", "c"}) {
    p.send(k);
    keys += " " + std::to_string(static_cast<int>(k[0]));
    EXPECT_TRUE(p.wait_text(keys, 1000)) << p.dump();
    pause(p, 300);
  }
  const int queries = p.queries();
  p.set_answers(true);
  pause(p, 3000);
  EXPECT_GT(p.queries(), queries + 2) << "queries again";
  p.send("q");
  ASSERT_TRUE(p.wait_exit()) << p.dump();
}

// A terminal whose first answers come late (well after the second in which the first is due):
// frames go out unpaced meanwhile, and once the answers come they are paced again.
TEST(Pacing, ATerminalWhoseFirstAnswersComeLateIsPacedOnceTheyCome) {
  Options o = demo(kSlow);
  o.answers_after_ms = 3000;
  Process p(o);
  ASSERT_TRUE(p.wait_text("QuoRVaX Application Generator", 20000)) << p.dump();
  pause(p, 3000);
  ASSERT_TRUE(settled(p));
  p.reset_in_flight();
  const int queries = p.queries();
  p.send("f");
  ASSERT_TRUE(p.wait_text("keys: 102 ", 20000)) << p.dump();
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(differs(p.screen(), qx::MAINMENU, 1, 24), "") << p.dump();
  EXPECT_GE(p.queries(), queries + 3) << "a query after every frame";
  EXPECT_LE(p.max_in_flight_ms(), kInFlightBound);
}

// Answers come back while keys are typed: only the keys arrive, in the demo and in a form's
// field.
TEST(Pacing, AnswersAreNeverKeys) {
  Process p(demo(kSlow));
  ASSERT_TRUE(p.wait_text("QuoRVaX Application Generator", 20000)) << p.dump();
  p.send("f");
  for (const char* k : {"x", "y", "z"}) {
    pause(p, 40);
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
    pause(app, 30);
    app.send(k);
  }
  ASSERT_TRUE(app.wait_text("Handle:[Mr. X-1\u00b7", 20000)) << app.dump();
  EXPECT_LE(app.max_in_flight_ms(), kInFlightBound);
}

// Answers to the last frames' queries, still on their way back from a terminal far away when
// the program ends, never reach the shell after it: the terminal, given back with echo on,
// would show them as typed text.
TEST(Pacing, NoAnswerShowsAfterTheEnd) {
  Options o;
  o.path = "/bin/sh";
  o.args = {"-c", std::string(QXAPP_PATH) + "; sleep 1"};
  o.reply_delay_ms = 100;
  Process p(o);
  ASSERT_TRUE(p.wait_text("Site Application", 20000)) << p.dump();
  p.send(qx::pty::key::esc);
  ASSERT_TRUE(p.wait_text("Press Any Key", 20000)) << p.dump();
  p.send("g");
  ASSERT_TRUE(p.wait_exit(20000)) << p.dump();
  EXPECT_FALSE(p.screen().alt_screen());
  EXPECT_FALSE(p.screen().contains("0n")) << p.dump();
}

}  // namespace
