// The terminal machine's dealings with the terminal itself, through the real program on a
// pseudo-terminal: status answers that arrive in pieces, Ctrl-J, the request to grow a small
// window, and the question whether the terminal takes 24-bit colour.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>

#include "e2e/pty_harness.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

// From the main menu to the first field of the site form.
void to_site_form(pty::Process& app) {
  for (int i = 0; i < 4; ++i) app.send(pty::key::down);
  app.send(pty::key::enter);
  ASSERT_TRUE(app.wait_text("Please Read Before You Apply")) << app.dump();
  app.send(" ");
  ASSERT_TRUE(app.wait_text("[Page 1/2]")) << app.dump();
}

// A terminal whose status answers reach the program split after their ESC, further apart than
// the Esc delay. The answers to the menu's colour cycle must not be Esc (which leaves the menu),
// and the answer to the failure screen's frame must not choose "go on without the file".
TEST(TerminalOnPty, SplitStatusAnswersAreNoEsc) {
  TempDir dir;
  pty::Options opt;
  opt.cwd = dir.path;
  opt.answer_gap_ms = 200;
  std::filesystem::create_directory(dir.path / "QS-A.APP");  // the file cannot be written
  pty::Process app(opt);
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  app.wait_for([] { return false; }, 1500);  // the colour cycle, answered in pieces
  ASSERT_TRUE(app.screen().contains("Site Application")) << app.dump();
  ASSERT_GT(app.queries(), 3);

  to_site_form(app);
  app.send("a");
  app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("QS-A")) << app.dump();
  app.send(pty::key::pgdn);
  ASSERT_TRUE(app.wait_text("[Page 2/2]")) << app.dump();
  for (int i = 0; i < 4; ++i) app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("Could not write")) << app.dump();
  app.wait_for([] { return false; }, 1500);
  ASSERT_TRUE(app.screen().contains("Could not write")) << app.dump();

  std::filesystem::remove(dir.path / "QS-A.APP");
  app.send(pty::key::enter);  // try again
  ASSERT_TRUE(app.wait_text("Instructions")) << app.dump();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path / "QS-A.APP"));

  // A lone Esc still acts: at the menu it leaves for the greetings.
  app.send(" ");
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  app.send(pty::key::esc);
  EXPECT_TRUE(app.wait_text("Ravenfire")) << app.dump();
}

// Ctrl-J (LF) is no key a field takes, unless the terminal's Enter sends LF: the tty modes the
// program was started in say so when a CR would not end a line (no CR-to-LF translation).
TEST(TerminalOnPty, CtrlJIsEnterOnlyWhereEnterSendsLf) {
  for (bool lf_enter : {false, true}) {
    SCOPED_TRACE(lf_enter ? "Enter sends LF" : "Enter sends CR");
    TempDir dir;
    pty::Options opt;
    opt.cwd = dir.path;
    opt.args = {"/NOFADE"};
    if (lf_enter) opt.modes = [](termios& t) { t.c_iflag &= ~static_cast<tcflag_t>(ICRNL); };
    pty::Process app(opt);
    ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
    to_site_form(app);
    app.send("ab\nc");
    if (lf_enter) {  // Enter left the handle: the file name is made, and c went to the name
      ASSERT_TRUE(app.wait_text("QS-AB ")) << app.dump();
      ASSERT_TRUE(app.wait_text("Name:[c")) << app.dump();
    } else {  // still in the handle, whole
      ASSERT_TRUE(app.wait_text("Handle:[abc")) << app.dump();
      app.send(pty::key::tab);
      ASSERT_TRUE(app.wait_text("QS-ABC ")) << app.dump();
    }
  }
}

constexpr const char* kNotice = "Please make this window at least 80x25.";

// A window of 80x24 is asked once to become 80x25; a terminal that does so shows the menu, and
// a later shrink by the user gets the notice without another request.
TEST(TerminalOnPty, AWindowOf80x24IsAskedToGrowOnce) {
  pty::Options opt;
  opt.rows = 24;
  opt.honour_resize = true;
  pty::Process app(opt);
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  EXPECT_EQ(app.screen().rows(), 25);
  EXPECT_EQ(app.resize_requests(), 1);
  EXPECT_EQ(app.last_resize_request(), std::make_pair(25, 80));
  EXPECT_EQ(app.output().find(kNotice), std::string::npos) << "no notice before the answer";

  app.resize(24, 80);
  ASSERT_TRUE(app.wait_text(kNotice)) << app.dump();
  app.resize(25, 80);
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  EXPECT_EQ(app.resize_requests(), 1);
}

// A terminal that does not grow its window: the notice, after the one request, which keeps a
// dimension that is larger already. A window of 0x0 (no terminal gave it a size) gets the
// notice too, and the screen once it has a size.
TEST(TerminalOnPty, AWindowThatDoesNotGrowGetsTheNotice) {
  struct Case {
    int rows, cols;
    std::pair<int, int> request;
  };
  for (const Case& c : {Case{24, 120, {25, 120}}, Case{40, 60, {40, 80}}, Case{0, 0, {25, 80}}}) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    pty::Options opt;
    opt.rows = c.rows;
    opt.cols = c.cols;
    pty::Process app(opt);
    ASSERT_TRUE(app.wait_for([&] { return app.output().find(kNotice) != std::string::npos; }))
        << app.dump();
    EXPECT_NE(app.output().find("(it is " + std::to_string(c.cols) + "x" + std::to_string(c.rows) +
                                " now)"),
              std::string::npos);
    EXPECT_EQ(app.resize_requests(), 1);
    EXPECT_EQ(app.last_resize_request(), c.request);
    app.resize(25, 80);
    ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
    EXPECT_EQ(app.resize_requests(), 1);
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait_exit()) << app.dump();
    EXPECT_EQ(app.exit_signal() ? app.exit_signal() : app.exit_code(), 128 + SIGTERM);
  }
  pty::Process app({});
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  EXPECT_EQ(app.resize_requests(), 0) << "80x25 is asked nothing";
}

// Without COLORTERM the terminal is asked whether it takes 24-bit colour: one that reports the
// colour back gets it, one that does not, or never answers, gets what TERM says (256 colours).
TEST(TerminalOnPty, TheTerminalIsAskedAboutColourWhereColortermIsMissing) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> replies;
    bool truecolor;
  };
  const Case cases[] = {
      {"reports the colour back", nullptr, true},
      {"reports the nearest of 256",
       [](const std::string& r) {
         const std::size_t at = r.find("48:2:1:2:3");
         return at == std::string::npos ? r : r.substr(0, at) + "48:5:16" + r.substr(at + 10);
       },
       false},
      {"never answers", [](const std::string&) { return std::string(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pty::Options opt;
    opt.env = {{"COLORTERM", ""}, {"QX_COLOR", ""}};
    opt.args = {"/NOFADE"};
    opt.replies = c.replies;
    pty::Process app(opt);
    ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
    ASSERT_TRUE(app.wait_quiet(100));
    const std::string& out = app.output();
    EXPECT_NE(out.find("\x1bP$qm\x1b\\"), std::string::npos);
    EXPECT_EQ(out.find("38;2;") != std::string::npos, c.truecolor);
    EXPECT_EQ(out.find("38;5;") != std::string::npos, !c.truecolor);
    app.send(pty::key::esc);  // the replies typed nothing: the first key acts
    ASSERT_TRUE(app.wait_text("Ravenfire")) << app.dump();
  }
  pty::Process app({});  // COLORTERM=truecolor: nothing asked
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  EXPECT_EQ(app.output().find("\x1bP$qm"), std::string::npos);
}

// The cursor's shape and the palette given back as the terminal reported them; palette mode
// only where the terminal takes palette changes (the harness does, as xterm; here it answers
// with the colour it had, as konsole does).
TEST(TerminalOnPty, TheEndGivesBackTheShapeAndPaletteReported) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> replies;
    bool palette;
  };
  const auto steady_underline = [](std::string r) {
    const std::size_t at = r.find("1$r1 q");  // libvterm: a blinking block
    if (at != std::string::npos) r.replace(at, 6, "1$r4 q");
    return r;
  };
  const Case cases[] = {
      {"takes the changes", steady_underline, true},
      {"ignores them",
       [&](std::string r) {
         const std::size_t at = r.find("\x1b]4;1;rgb:0101/0202/0303");
         if (at != std::string::npos) r.replace(at, 26, "\x1b]4;1;rgb:aaaa/0000/0000");
         return steady_underline(r);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pty::Options opt;
    opt.env = {{"QX_COLOR", "palette"}};
    opt.args = {"/NOFADE"};
    opt.replies = c.replies;
    pty::Process app(opt);
    ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
    ASSERT_TRUE(app.wait_quiet(100));
    const std::string start = app.output();
    EXPECT_EQ(start.find("\x1b]4;2;rgb:") != std::string::npos, c.palette) << "entries set";
    app.send(pty::key::esc);
    ASSERT_TRUE(app.wait_text("Ravenfire")) << app.dump();
    app.send(pty::key::esc);
    ASSERT_TRUE(app.wait_exit()) << app.dump();
    const std::string end = app.output().substr(start.size());
    EXPECT_NE(end.find("\x1b[4 q"), std::string::npos) << "the shape reported";
    for (int n = 0; n < 16; ++n)
      EXPECT_EQ(app.screen().palette(n), pty::Screen(1, 1).palette(n)) << "entry " << n;
  }
}

}  // namespace
}  // namespace qx
