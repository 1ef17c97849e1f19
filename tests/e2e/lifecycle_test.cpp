// The terminal machine's lifecycle on a real pty: every way out gives the terminal back as it
// was found (tty modes, and every mode the byte stream switched on switched off again), also
// when the terminal stops reading; Ctrl-Z with fg, bg and kill under a job-control shell;
// resizing, Ctrl-L, refusing to start without a terminal, and a tmux smoke test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "e2e/pty_harness.h"

namespace {

using qx::pty::Options;
using qx::pty::Process;

// What the byte stream left switched on: DEC private modes set and not reset afterwards, a
// hidden cursor, a cursor shape other than the default, attributes, palette changes.
std::string left_on(const std::string& out) {
  std::string problems;
  std::map<int, bool> dec;  // mode -> last set (h) or reset (l)
  static const std::regex decset("\x1b\\[\\?([0-9;]+)([hl])");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), decset); it != std::sregex_iterator();
       ++it) {
    std::string params = (*it)[1];
    for (std::size_t start = 0; start <= params.size();) {
      std::size_t semi = params.find(';', start);
      if (semi == std::string::npos) semi = params.size();
      dec[std::stoi(params.substr(start, semi - start))] = (*it)[2] == "h";
      start = semi + 1;
    }
  }
  for (auto [mode, on] : dec) {
    if (mode == 25 && !on) problems += "cursor left hidden; ";
    if (mode != 25 && on) problems += "mode ?" + std::to_string(mode) + " left on; ";
  }
  static const std::regex shape("\x1b\\[([0-9]*) q");
  std::string last_shape;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), shape); it != std::sregex_iterator();
       ++it)
    last_shape = (*it)[1];
  // libvterm starts with a blinking block, and reports it as 1.
  if (!last_shape.empty() && last_shape != "0" && last_shape != "1")
    problems += "cursor shape " + last_shape + " left; ";
  static const std::regex sgr("\x1b\\[([0-9;]*)m");
  std::string last_sgr = "0";
  for (auto it = std::sregex_iterator(out.begin(), out.end(), sgr); it != std::sregex_iterator();
       ++it)
    last_sgr = (*it)[1];
  if (last_sgr != "0" && !last_sgr.empty()) problems += "attributes left: " + last_sgr + "; ";
  // Each entry's last change: a reset, or a set to the colour libvterm starts with.
  static const qx::pty::Screen fresh(1, 1);
  static const std::regex osc("\x1b\\](4;([0-9]+);rgb:([0-9a-f]+)/([0-9a-f]+)/([0-9a-f]+)|104(;[0-9]+)?)");
  bool changed[16] = {};
  for (auto it = std::sregex_iterator(out.begin(), out.end(), osc); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    if (m[2].matched) {
      const int n = std::stoi(m[2]);
      if (n > 15) continue;
      std::uint32_t v = 0;
      for (int k = 3; k <= 5; ++k) v = v << 8 | std::stoul(m[k].str().substr(0, 2), nullptr, 16);
      changed[n] = v != fresh.palette(n);
    } else {
      for (int n = 0; n < 16; ++n)
        if (!m[6].matched || std::stoi(m[6].str().substr(1)) == n) changed[n] = false;
    }
  }
  for (int n = 0; n < 16; ++n)
    if (changed[n]) problems += "palette entry " + std::to_string(n) + " left changed; ";
  return problems;
}

Options demo(const char* colour = "truecolor") {
  Options o;
  o.path = TERMDEMO_PATH;
  o.env = {{"QX_COLOR", colour}, {"QX_DEMO_CRASH", "1"}};
  return o;
}

// Up with the image shown and the fade in done.
void started(Process& p) {
  ASSERT_TRUE(p.wait_for([&] {
    return p.screen().alt_screen() && p.screen().contains("QuoRVaX Application Generator");
  })) << p.dump();
  ASSERT_TRUE(p.wait_quiet(150));
}

TEST(Lifecycle, EveryWayOutGivesTheTerminalBack) {
  struct Way {
    const char* name;
    std::function<void(Process&)> act;
    int code;    // exit code, or -1 when a signal ends the process
    int signal;  // the signal that ends it, or 0
  };
  const Way ways[] = {
      {"normal end", [](Process& p) { p.send("q"); }, 0, 0},
      {"Ctrl-C", [](Process& p) { p.send(qx::pty::key::ctrl_c); }, 128 + SIGINT, 0},
      {"Ctrl-\\", [](Process& p) { p.send("\x1c"); }, 128 + SIGQUIT, 0},
      {"SIGTERM", [](Process& p) { p.signal(SIGTERM); }, 128 + SIGTERM, 0},
      {"SIGHUP", [](Process& p) { p.signal(SIGHUP); }, 128 + SIGHUP, 0},
      {"Ctrl-C during a fade", [](Process& p) { p.send("f\x03"); }, 128 + SIGINT, 0},
      {"SIGTERM in a tight key test",
       [](Process& p) {
         p.send("n");
         p.wait_quiet(100);
         p.signal(SIGTERM);
       },
       128 + SIGTERM, 0},
      {"crash (SIGSEGV)", [](Process& p) { p.send("s"); }, -1, SIGSEGV},
      {"abort", [](Process& p) { p.send("a"); }, -1, SIGABRT},
  };
  for (const char* colour : {"truecolor", "palette"})
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(way.name) + ", " + colour);
      Process p(demo(colour));
      started(p);
      way.act(p);
      ASSERT_TRUE(p.wait_exit()) << p.dump();
      EXPECT_EQ(p.exit_code(), way.code);
      EXPECT_EQ(p.exit_signal(), way.signal);
      EXPECT_TRUE(qx::pty::same_modes(p.modes_before(), p.modes()));
      EXPECT_FALSE(p.screen().alt_screen());
      EXPECT_TRUE(p.screen().cursor_visible());
      EXPECT_EQ(left_on(p.output()), "");
    }
}

TEST(Lifecycle, NormalEndLeavesTheFirstRowsOnTheNormalScreen) {
  Process p(demo());
  started(p);
  p.send("q");
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_FALSE(p.screen().alt_screen());
  EXPECT_EQ(p.screen().cursor_row(), 4);
  EXPECT_EQ(p.screen().cursor_col(), 1);
  EXPECT_NE(p.screen().row_text(1).find("═══"), std::string::npos) << p.dump();
}

TEST(Lifecycle, HangUpEndsTheRunAtOnce) {
  Process p(demo());
  started(p);
  p.send("n");  // waiting in a tight key test, the hardest place to notice
  p.wait_quiet(100);
  p.hang_up();
  ASSERT_TRUE(p.wait_exit()) << "still running after the terminal went away";
  EXPECT_TRUE(p.exit_code() == 1 || p.exit_code() == 128 + SIGHUP) << p.exit_code();
}

TEST(Lifecycle, KeysArriveAsPcCodes) {
  Process p(demo());
  started(p);
  p.send(qx::pty::key::down);
  p.send(qx::pty::key::shift_tab);
  p.send("x");
  EXPECT_TRUE(p.wait_text("keys: 0 80 0 15 120")) << p.dump();
  // A bracketed paste arrives as its characters, a line break as the pasted line end.
  p.send("\x1b[200~y\rz\x1b[201~");
  EXPECT_TRUE(p.wait_text("keys: 0 80 0 15 120 121 10 122 ")) << p.dump();
  EXPECT_NE(p.output().find("\x1b[?2004h"), std::string::npos) << "bracketed paste on";
  p.send(qx::pty::key::esc);  // a lone Esc, told from a sequence by its timeout
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_EQ(p.exit_code(), 0);
}

TEST(Lifecycle, CursorShapesAndTheColumnBehindTheLast) {
  Process p(demo());
  started(p);
  EXPECT_FALSE(p.screen().cursor_visible());
  p.send("u");
  ASSERT_TRUE(p.wait_for([&] { return p.screen().cursor_visible(); })) << p.dump();
  EXPECT_EQ(p.screen().cursor_shape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
  EXPECT_EQ(p.screen().cursor_col(), 80);
  EXPECT_EQ(p.screen().cursor_row(), 12);
  p.send("b");
  ASSERT_TRUE(p.wait_for([&] { return p.screen().cursor_shape() == VTERM_PROP_CURSORSHAPE_BLOCK; }))
      << p.dump();
  p.send("h");
  ASSERT_TRUE(p.wait_for([&] { return !p.screen().cursor_visible(); })) << p.dump();
}

// Where `text` starts on the screen: {column, row}, or {0, 0}.
std::pair<int, int> find(const qx::pty::Screen& s, const std::string& text) {
  for (int row = 1; row <= s.rows(); ++row) {
    const std::string line = s.row_text(row);
    const std::size_t at = line.find(text);
    if (at == std::string::npos) continue;
    int col = 1;
    for (std::size_t i = 0; i < at; ++i)
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
    return {col, row};
  }
  return {0, 0};
}

TEST(Lifecycle, ResizeAsksForRoomAndCentresTheScreen) {
  Process p(demo());
  started(p);
  const auto home = find(p.screen(), "QuoRVaX Application Generator");
  ASSERT_NE(home.first, 0);
  p.resize(20, 60);
  EXPECT_TRUE(p.wait_text("at least 80x25")) << p.dump();
  p.send("y");  // typed unseen: dropped
  p.wait_for([] { return false; }, 100);
  p.resize(31, 100);
  ASSERT_TRUE(p.wait_for([&] {
    return find(p.screen(), "QuoRVaX Application Generator").first == home.first + 10;
  })) << p.dump();
  p.send("x");
  ASSERT_TRUE(p.wait_for([&] {
    return find(p.screen(), "QuoRVaX Application Generator") ==
               std::pair{home.first + 10, home.second + 3} &&
           find(p.screen(), "keys: 120 ") == std::pair{3 + 10, 25 + 3};
  })) << p.dump();
  // The margins show DAC entry 0 (black at rest), with the terminal's default nowhere.
  EXPECT_FALSE(p.screen().cell(1, 1).bg_default);
  EXPECT_EQ(p.screen().cell(1, 1).bg, 0u);
  EXPECT_EQ(p.screen().cell(20, 100).bg, 0u);
  p.send("q");
  ASSERT_TRUE(p.wait_exit());
  EXPECT_TRUE(qx::pty::same_modes(p.modes_before(), p.modes()));
}

TEST(Lifecycle, CtrlLRepaintsEverything) {
  Process p(demo());
  started(p);
  const std::size_t before = p.output().size();
  p.send(qx::pty::key::ctrl_l);
  ASSERT_TRUE(p.wait_for([&] { return p.output().find("\x1b[2J", before) != std::string::npos; }));
  ASSERT_TRUE(p.wait_quiet(100));
  EXPECT_GT(p.output().size() - before, 4000u) << "every cell sent again";
  EXPECT_TRUE(p.screen().contains("QuoRVaX Application Generator"));
}

// An interactive job-control shell on the pty; the shell reports a job's change of state as
// it happens (set -b).
Options shell() {
  Options o;
  o.path = "/bin/bash";
  o.args = {"--norc", "--noprofile", "--noediting", "-i"};
  o.env = {{"PS1", "qx$ "}, {"QX_COLOR", "truecolor"}};
  return o;
}

// The demo started from the shell and up.
void started_from(Process& sh) {
  ASSERT_TRUE(sh.wait_text("qx$ ")) << sh.dump();
  sh.send("set -b\r");
  sh.send(std::string(TERMDEMO_PATH) + "\r");
  ASSERT_TRUE(sh.wait_for([&] {
    return sh.screen().alt_screen() && sh.screen().contains("QuoRVaX Application Generator");
  })) << sh.dump();
  ASSERT_TRUE(sh.wait_quiet(150));
}

// q ends the demo: the shell's prompt on the normal screen.
void quit_to_prompt(Process& sh) {
  sh.send("q");
  ASSERT_TRUE(sh.wait_for([&] {
    return !sh.screen().alt_screen() &&
           sh.screen().row_text(sh.screen().cursor_row()).rfind("qx$ ", 0) == 0;
  })) << sh.dump();
}

// The demo started from the shell, up and stopped with Ctrl-Z.
void started_and_stopped(Process& sh) {
  started_from(sh);
  if (testing::Test::HasFatalFailure()) return;
  sh.send(qx::pty::key::ctrl_z);
  ASSERT_TRUE(sh.wait_for([&] {
    return !sh.screen().alt_screen() && sh.screen().contains("Stopped");
  })) << sh.dump();
}

// Ctrl-Z under a job-control shell: the terminal is cooked while stopped; fg brings raw mode and
// the whole screen back.
TEST(Lifecycle, SuspendAndResume) {
  Process sh(shell());
  started_and_stopped(sh);
  if (testing::Test::HasFatalFailure()) return;
  termios stopped = sh.modes();
  EXPECT_TRUE(stopped.c_lflag & ICANON);
  EXPECT_TRUE(stopped.c_lflag & ECHO);
  EXPECT_TRUE(sh.screen().cursor_visible());
  const std::size_t mark = sh.output().size();
  sh.send("fg\r");
  ASSERT_TRUE(sh.wait_for([&] {
    return sh.screen().alt_screen() && sh.screen().contains("QuoRVaX Application Generator") &&
           sh.output().find("\x1b[2J", mark) != std::string::npos;
  })) << sh.dump();
  termios running = sh.modes();
  EXPECT_FALSE(running.c_lflag & ICANON);
  EXPECT_FALSE(running.c_lflag & ECHO);
  EXPECT_FALSE(running.c_lflag & ISIG);  // the signal keys are read as keys, and raised
  sh.send("q");
  // A fresh prompt under the sign-off lines (keys typed before it would be dropped at the end).
  ASSERT_TRUE(sh.wait_for([&] {
    return !sh.screen().alt_screen() &&
           sh.screen().row_text(sh.screen().cursor_row()).rfind("qx$ ", 0) == 0 &&
           sh.screen().cursor_row() > 5;
  })) << sh.dump();
  EXPECT_TRUE(qx::pty::same_modes(sh.modes_before(), sh.modes()));
  sh.send("exit\r");
  EXPECT_TRUE(sh.wait_exit()) << sh.dump();
}

// Continued in the background (bg), the program leaves the terminal alone and stops again; fg
// brings raw mode and the screen back.
TEST(Lifecycle, BackgroundThenForeground) {
  Process sh(shell());
  started_and_stopped(sh);
  if (testing::Test::HasFatalFailure()) return;
  std::size_t mark = sh.output().size();
  sh.send("bg\r");
  ASSERT_TRUE(sh.wait_for([&] { return sh.output().find("Stopped", mark) != std::string::npos; }))
      << "stopped again in the background\n"
      << sh.dump();
  ASSERT_TRUE(sh.wait_quiet(150));
  EXPECT_FALSE(sh.screen().alt_screen()) << sh.dump();
  EXPECT_EQ(sh.output().find("\x1b[?1049h", mark), std::string::npos)
      << "the shell's screen left alone";
  EXPECT_TRUE(sh.modes().c_lflag & ICANON);
  EXPECT_TRUE(sh.modes().c_lflag & ECHO);
  mark = sh.output().size();
  sh.send("fg\r");
  ASSERT_TRUE(sh.wait_for([&] {
    return sh.screen().alt_screen() && sh.screen().contains("QuoRVaX Application Generator") &&
           sh.output().find("\x1b[2J", mark) != std::string::npos;
  })) << sh.dump();
  EXPECT_FALSE(sh.modes().c_lflag & ICANON);
  EXPECT_FALSE(sh.modes().c_lflag & ECHO);
  // Keys are decoded, not echoed.
  sh.send(qx::pty::key::down);
  sh.send("x");
  EXPECT_TRUE(sh.wait_text("keys: 0 80 120")) << sh.dump();
  EXPECT_FALSE(sh.screen().contains("^[")) << sh.dump();
  quit_to_prompt(sh);
  EXPECT_TRUE(qx::pty::same_modes(sh.modes_before(), sh.modes()));
  sh.send("exit\r");
  EXPECT_TRUE(sh.wait_exit()) << sh.dump();
}

// Started in the background (&), it writes nothing and sets no mode, waiting stopped to be
// brought to the foreground: fg gives the full start; kill %1 ends it with 128 + SIGTERM.
TEST(Lifecycle, StartedInTheBackground) {
  for (const bool to_foreground : {true, false}) {
    SCOPED_TRACE(to_foreground ? "fg" : "kill %1");
    Process sh(shell());
    ASSERT_TRUE(sh.wait_text("qx$ ")) << sh.dump();
    sh.send("set -b\r");
    ASSERT_TRUE(sh.wait_quiet(100));
    std::size_t mark = sh.output().size();
    sh.send(std::string(TERMDEMO_PATH) + " &\r");
    ASSERT_TRUE(sh.wait_for([&] { return sh.output().find("Stopped", mark) != std::string::npos; }))
        << sh.dump();
    ASSERT_TRUE(sh.wait_quiet(150));
    EXPECT_EQ(sh.output().find("\x1b[?", mark), std::string::npos) << "no mode set";
    EXPECT_FALSE(sh.screen().alt_screen()) << sh.dump();
    EXPECT_TRUE(qx::pty::same_modes(sh.modes_before(), sh.modes()));
    mark = sh.output().size();
    if (!to_foreground) {
      sh.send("kill %1\r");
      ASSERT_TRUE(sh.wait_for([&] {
        return sh.output().find("Exit 143", mark) != std::string::npos;
      })) << sh.dump();
      EXPECT_EQ(sh.output().find("\x1b[?", mark), std::string::npos)
          << "the shell's screen left alone";
      EXPECT_TRUE(qx::pty::same_modes(sh.modes_before(), sh.modes()));
      continue;
    }
    sh.send("fg\r");
    ASSERT_TRUE(sh.wait_for([&] {
      return sh.screen().alt_screen() && sh.screen().contains("QuoRVaX Application Generator");
    })) << sh.dump();
    EXPECT_NE(sh.output().find("\x1b[?2004h", mark), std::string::npos) << "bracketed paste on";
    EXPECT_FALSE(sh.modes().c_lflag & ICANON);
    EXPECT_FALSE(sh.modes().c_lflag & ECHO);
    sh.send("x");
    EXPECT_TRUE(sh.wait_text("keys: 120")) << sh.dump();
    quit_to_prompt(sh);
    EXPECT_TRUE(qx::pty::same_modes(sh.modes_before(), sh.modes()));
  }
}

// Stopped by a signal it did not see coming (kill -STOP), while the shell turns bracketed paste
// and the alternate screen off: fg sets every mode again (alternate screen, paste, cursor,
// palette) and repaints, so a pasted newline is no Enter.
TEST(Lifecycle, ContinuedAfterAForeignStopSetsEveryModeAgain) {
  Options o = shell();
  o.env.push_back({"QX_COLOR", "palette"});
  Process sh(o);
  started_from(sh);
  if (testing::Test::HasFatalFailure()) return;
  kill(sh.child_pid(), SIGSTOP);
  ASSERT_TRUE(sh.wait_text("Stopped")) << sh.dump();
  sh.send("printf '\\033[?2004l\\033[?1049l\\033]104\\007'; fg\r");
  ASSERT_TRUE(sh.wait_for([&] {
    const std::size_t off = sh.output().rfind("\x1b[?1049l");
    return off != std::string::npos && sh.output().find("\x1b[?1049h", off) != std::string::npos &&
           sh.screen().alt_screen() && sh.screen().contains("QuoRVaX Application Generator");
  })) << sh.dump();
  ASSERT_TRUE(sh.wait_quiet(150));
  const std::size_t off = sh.output().rfind("\x1b[?1049l");
  EXPECT_NE(sh.output().find("\x1b[?2004h", off), std::string::npos) << "bracketed paste on";
  EXPECT_NE(sh.output().find("\x1b]4;", off), std::string::npos) << "the palette set again";
  EXPECT_NE(sh.output().find("\x1b[?25l", off), std::string::npos) << "the cursor hidden again";
  sh.paste("a\rb");
  EXPECT_TRUE(sh.wait_text("keys: 97 10 98 ")) << sh.dump();
  quit_to_prompt(sh);
  EXPECT_EQ(left_on(sh.output().substr(off)), "");
  sh.send("exit\r");
  EXPECT_TRUE(sh.wait_exit()) << sh.dump();
}

// Stopped by kill -STOP and continued in the background (bg): it stops again, touching nothing,
// and kill %1 then ends it with 128 + SIGTERM, the teardown from the background writing nothing.
TEST(Lifecycle, ForeignStopThenBackgroundThenKill) {
  Process sh(shell());
  started_from(sh);
  if (testing::Test::HasFatalFailure()) return;
  kill(sh.child_pid(), SIGSTOP);
  ASSERT_TRUE(sh.wait_text("Stopped")) << sh.dump();
  ASSERT_TRUE(sh.wait_quiet(100));
  std::size_t mark = sh.output().size();
  sh.send("bg\r");
  ASSERT_TRUE(sh.wait_for([&] { return sh.output().find("Stopped", mark) != std::string::npos; }))
      << sh.dump();
  ASSERT_TRUE(sh.wait_quiet(150));
  EXPECT_EQ(sh.output().find("\x1b[?", mark), std::string::npos)
      << "nothing written from the background";
  mark = sh.output().size();
  sh.send("kill %1\r");
  ASSERT_TRUE(sh.wait_for([&] { return sh.output().find("Exit 143", mark) != std::string::npos; }))
      << sh.dump();
  EXPECT_EQ(sh.output().find("\x1b[?", mark), std::string::npos)
      << "nothing written from the background";
  sh.send("exit\r");
  EXPECT_TRUE(sh.wait_exit()) << sh.dump();
}

// kill %1 on the stopped job (TERM, then CONT): it ends with 128 + SIGTERM without taking the
// terminal again.
TEST(Lifecycle, KilledWhileStopped) {
  Process sh(shell());
  started_and_stopped(sh);
  if (testing::Test::HasFatalFailure()) return;
  const std::size_t mark = sh.output().size();
  sh.send("kill %1\r");
  // The shell reports "Exit 143" for that status; "Terminated" would be a death by the signal.
  ASSERT_TRUE(sh.wait_for([&] { return sh.output().find("Exit 143", mark) != std::string::npos; }))
      << sh.dump();
  EXPECT_EQ(sh.output().find("\x1b[?1049h", mark), std::string::npos)
      << "the shell's screen left alone";
  EXPECT_FALSE(sh.screen().alt_screen());
  EXPECT_TRUE(qx::pty::same_modes(sh.modes_before(), sh.modes()));
  sh.send("exit\r");
  EXPECT_TRUE(sh.wait_exit()) << sh.dump();
}

// Full repaints (Ctrl-L) until the pty is full, seen three times in a row so a moment when the
// terminal side happens to be full does not count.
void fill_output(Process& p) {
  int seen = 0;
  ASSERT_TRUE(p.wait_for([&] {
    seen = p.output_full() ? seen + 1 : 0;
    if (seen == 0) p.send(qx::pty::key::ctrl_l);
    return seen >= 3;
  })) << "the program's output never filled the pty";
}

// A terminal that stops reading (a stalled link) does not hold the end up: SIGTERM while a frame
// waits to be written ends the program with the tty modes back.
TEST(Lifecycle, EndsWhileTheTerminalTakesNothing) {
  for (const char* colour : {"truecolor", "palette"}) {
    SCOPED_TRACE(colour);
    Process p(demo(colour));
    started(p);
    p.set_reading(false);
    fill_output(p);
    if (testing::Test::HasFatalFailure()) return;
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait_exit()) << "still running with its output unread";
    EXPECT_EQ(p.exit_code(), 128 + SIGTERM);
    EXPECT_TRUE(qx::pty::same_modes(p.modes_before(), p.modes()));
  }
}

// Keys typed while a frame waits for a slow terminal are read meanwhile, and acted on once it
// has taken the frame.
TEST(Lifecycle, KeysTypedWhileAFrameWaitsAreActedOn) {
  Process p(demo());
  started(p);
  p.set_reading(false);
  fill_output(p);
  if (testing::Test::HasFatalFailure()) return;
  p.send("x");
  p.wait_for([] { return false; }, 200);
  p.set_reading(true);
  EXPECT_TRUE(p.wait_text("keys: 120")) << p.dump();
}

// The same with a flood of keys, from a terminal that never answers a status query (so frames
// are not paced and the program waits for the pty to take one): once enough keys wait for the
// program, it stops reading them, the pty takes no more and the program's memory stays as it
// was; the keys it read are acted on once the terminal reads again.
TEST(Lifecycle, AFloodOfKeysWhileAFrameWaitsIsHeldBack) {
  Options o = demo();
  o.answers = false;
  Process p(o);
  started(p);
  p.set_reading(false);
  fill_output(p);
  if (testing::Test::HasFatalFailure()) return;
  auto status_kb = [&](const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(p.pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return 0L;
  };
  const long peak_before = status_kb("VmHWM:");
  std::string keys;
  while (keys.size() < 65536) keys += "xy";  // each changes the row of the last keys
  const std::size_t most = 32 << 20;
  std::size_t sent = 0;
  for (long refused_since = -1; sent < most;) {
    const std::size_t n = p.send_some(keys);
    sent += n;
    if (n > 0)
      refused_since = -1;
    else if (refused_since < 0)
      refused_since = qx::pty::monotonic_ms();
    else if (qx::pty::monotonic_ms() - refused_since >= 1000)
      break;  // held back: nothing taken for a second
    else
      poll(nullptr, 0, 10);
  }
  EXPECT_LT(sent, most) << "the program kept reading keys";
  EXPECT_LT(status_kb("VmHWM:") - peak_before, 8 * 1024) << "kB more at the peak";
  p.set_reading(true);
  EXPECT_TRUE(p.wait_text("120 121 120", 60000)) << p.dump();
}

// The stalled terminal of the test above, reading again once the program has ended: it gets a
// whole teardown, not the rest of a frame cut in the middle of a sequence, and the shell's next
// output is intact. A stall alone (longer than any wait of the program) ends nothing.
TEST(Lifecycle, StalledTerminalReadingAgainGetsAWholeTeardown) {
  for (const char* colour : {"truecolor", "palette"}) {
    SCOPED_TRACE(colour);
    Options o = demo(colour);
    o.path = "/bin/sh";
    o.args = {"-c", std::string(TERMDEMO_PATH) + "; echo after the end"};
    Process sh(o);
    started(sh);
    const pid_t demo_pid = sh.child_pid();
    ASSERT_GT(demo_pid, 0);
    sh.set_reading(false);
    fill_output(sh);
    if (testing::Test::HasFatalFailure()) return;
    if (std::string(colour) == "truecolor") {
      sh.wait_for([] { return false; }, 6000);
      EXPECT_EQ(kill(demo_pid, 0), 0) << "a stall alone ended the run";
    }
    kill(demo_pid, SIGTERM);
    // Gone, and the shell waiting for its output to be read.
    ASSERT_TRUE(sh.wait_for([&] { return sh.output_full() || kill(demo_pid, 0) != 0; }));
    sh.wait_for([] { return false; }, 1500);
    sh.set_reading(true);
    ASSERT_TRUE(sh.wait_exit()) << sh.dump();
    EXPECT_EQ(sh.exit_code(), 0);
    EXPECT_FALSE(sh.screen().alt_screen()) << sh.dump();
    EXPECT_TRUE(sh.screen().cursor_visible());
    EXPECT_EQ(left_on(sh.output()), "");
    bool intact = false;
    for (int row = 1; row <= sh.screen().rows(); ++row)
      intact |= sh.screen().row_text(row).rfind("after the end ", 0) == 0;
    EXPECT_TRUE(intact) << sh.dump();
    EXPECT_TRUE(qx::pty::same_modes(sh.modes_before(), sh.modes()));
  }
}

// Control characters in a paste are text to drop, never signals; typed, they still are.
TEST(Lifecycle, PastedSignalKeysDoNothing) {
  Process p(demo());
  started(p);
  p.paste("x\x03y\x1az\x1cw");
  ASSERT_TRUE(p.wait_text("keys: 120 121 122 119 ")) << p.dump();
  EXPECT_FALSE(p.exited());
  p.send(qx::pty::key::ctrl_c);
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_EQ(p.exit_code(), 128 + SIGINT);
}

// Every other signal whose default would end the process gives the terminal back and ends with
// 128 + signal; one ignored when the program started stays ignored.
TEST(Lifecycle, EveryEndingSignalGivesTheTerminalBack) {
  const int signals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,   SIGXCPU,  SIGXFSZ,
                         SIGSYS,  SIGTRAP, SIGPWR,  SIGIO,     SIGSTKFLT, SIGRTMIN, SIGRTMAX};
  for (int sig : signals) {
    SCOPED_TRACE(std::string("signal ") + std::to_string(sig));
    Process p(demo("palette"));
    started(p);
    p.signal(sig);
    ASSERT_TRUE(p.wait_exit()) << p.dump();
    EXPECT_EQ(p.exit_code(), 128 + sig);
    EXPECT_TRUE(qx::pty::same_modes(p.modes_before(), p.modes()));
    EXPECT_FALSE(p.screen().alt_screen());
    EXPECT_TRUE(p.screen().cursor_visible());
    EXPECT_EQ(left_on(p.output()), "");
  }
  Options o = demo();
  o.path = "/bin/sh";
  o.args = {"-c", std::string("trap '' USR1; exec ") + TERMDEMO_PATH};
  Process p(o);
  started(p);
  p.signal(SIGUSR1);
  p.send("x");
  ASSERT_TRUE(p.wait_text("keys: 120")) << p.dump();
  p.send("q");
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_EQ(p.exit_code(), 0);
}

TEST(Lifecycle, WithoutATerminalItRefusesWithOneLine) {
  // Standard input from /dev/null, output into pipes.
  int err[2], out[2];
  ASSERT_EQ(pipe(err), 0);
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execl(QXAPP_PATH, QXAPP_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(read(out[0], buf, sizeof buf), 0) << "nothing on standard output";
  close(err[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(text.rfind("qxapp: ", 0), 0u) << text;
  EXPECT_NE(text.find("terminal"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;

  // Input on the terminal but output redirected: the terminal is left untouched.
  Options o;
  o.path = "/bin/sh";
  o.args = {"-c", std::string(QXAPP_PATH) + " >/dev/null; echo status=$?"};
  Process p(o);
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_TRUE(p.screen().contains("qxapp: standard output is not a terminal")) << p.dump();
  EXPECT_TRUE(p.screen().contains("status=2")) << p.dump();
  EXPECT_TRUE(qx::pty::same_modes(p.modes_before(), p.modes()));
  EXPECT_EQ(p.output().find("\x1b["), std::string::npos);
}

TEST(Lifecycle, QxappEndsCleanlyOnCtrlCAtTheMainMenu) {
  Process p(Options{});
  // The menu's colour cycle keeps sending; the first frames are enough.
  ASSERT_TRUE(p.wait_for([&] { return p.screen().alt_screen() && p.output().size() > 4000; }))
      << p.dump();
  p.send(qx::pty::key::ctrl_c);
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_EQ(p.exit_code(), 128 + SIGINT);
  EXPECT_TRUE(qx::pty::same_modes(p.modes_before(), p.modes()));
  EXPECT_FALSE(p.screen().alt_screen());
  EXPECT_EQ(left_on(p.output()), "");
}

}  // namespace

namespace {

// Runs a tmux command on this test's own server; returns its standard output.
std::string tmux(const std::string& socket, const std::string& args) {
  std::string out;
  FILE* f = popen(("tmux -L " + socket + " " + args + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

// tmux as a second real terminal: the screen shows, a key ends it, the shell's modes are back.
TEST(Tmux, SmokeTest) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string socket = "qxtest-" + std::to_string(getpid());
  const std::string script = "stty -a > " + socket + ".before; " + TERMDEMO_PATH +
                             "; echo rc=$?; stty -a > " + socket + ".after; sleep 30";
  tmux(socket, "-f /dev/null new-session -d -s t -x 100 -y 30 \"" + script + "\"");
  auto wait_pane = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      const std::string pane = tmux(socket, "capture-pane -p -t t");
      if (pane.find(text) != std::string::npos) return pane;
      usleep(50000);
    }
    return std::string();
  };
  const std::string shown = wait_pane("QuoRVaX Application Generator");
  ASSERT_NE(shown, "") << tmux(socket, "capture-pane -p -t t");
  // Centred: the image's top left corner is 10 columns and 2 rows in.
  EXPECT_EQ(shown.find("\n\n          \u2554"), 0u) << shown;
  tmux(socket, "send-keys -t t q");
  const std::string after = wait_pane("rc=0");
  EXPECT_NE(after, "") << tmux(socket, "capture-pane -p -t t");
  usleep(200000);
  std::ifstream b(socket + ".before"), a(socket + ".after");
  const std::string before_modes((std::istreambuf_iterator<char>(b)),
                                 std::istreambuf_iterator<char>());
  const std::string after_modes((std::istreambuf_iterator<char>(a)),
                                std::istreambuf_iterator<char>());
  EXPECT_FALSE(before_modes.empty());
  EXPECT_EQ(before_modes, after_modes);
  tmux(socket, "kill-server");
  std::remove((socket + ".before").c_str());
  std::remove((socket + ".after").c_str());
}

}  // namespace
