// The terminal machine's dealings with the terminal itself, through the real program on a
// pseudo-terminal: status answers that arrive in pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/pty_harness.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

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

  for (int i = 0; i < 4; ++i) app.send(pty::key::down);
  app.send(pty::key::enter);
  ASSERT_TRUE(app.wait_text("Please Read Before You Apply")) << app.dump();
  app.send(" ");
  ASSERT_TRUE(app.wait_text("[Page 1/2]")) << app.dump();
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

  // A lone Esc still acts: at the menu it leaves.
  app.send(" ");
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  app.send(pty::key::esc);
  ASSERT_TRUE(app.wait_text("Ravenfire")) << app.dump();
  app.send(" ");
  ASSERT_TRUE(app.wait_exit()) << app.dump();
  EXPECT_EQ(app.exit_code(), 0);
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
    for (int i = 0; i < 4; ++i) app.send(pty::key::down);
    app.send(pty::key::enter);
    ASSERT_TRUE(app.wait_text("Please Read Before You Apply")) << app.dump();
    app.send(" ");
    ASSERT_TRUE(app.wait_text("[Page 1/2]")) << app.dump();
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

}  // namespace
}  // namespace qx
