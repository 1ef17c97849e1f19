// The whole program on an 80x25 pseudo-terminal, seen through a terminal emulator: start-up,
// the main menu, the introduction and back, Esc, greetings, the sign-off left on the normal
// screen, the exit status and the terminal's modes.
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "machine/cp437.h"
#include "screen/images.h"

namespace qx {
namespace {

// Whether the terminal shows `image`'s characters on rows top.. of the screen.
bool shows_glyphs(const pty::Screen& s, const std::uint8_t* image, int top, int rows) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 80; ++c) {
      const std::uint8_t code = image[(r * 80 + c) * 2];
      const char32_t want = code == 0 ? U' ' : kCp437[code];
      if (s.cell(top + r, c + 1).ch != want) return false;
    }
  return true;
}

std::uint32_t rgb6(int r, int g, int b) {
  return pty::rgb(r * 255 / 63, g * 255 / 63, b * 255 / 63);
}

// Whether the menu bar stands on item `item` (0-4) with the palette fully faded in: the bar's
// background blue and the other rows' black (a fade in passes that blue on its way to black).
bool bar_on(const pty::Screen& s, int item) {
  for (int i = 0; i < 5; ++i)
    if (s.cell(13 + i, 30).bg != (i == item ? rgb6(0, 0, 42) : rgb6(0, 0, 0))) return false;
  return true;
}

pty::Options with_args(std::vector<std::string> args) {
  pty::Options o;
  o.args = std::move(args);
  return o;
}

pty::Options with_env(std::vector<std::pair<std::string, std::string>> env) {
  pty::Options o;
  o.env = std::move(env);
  return o;
}

TEST(ProgramOnPty, WholeRoadFromStartToSignOff) {
  pty::Process app({});
  const auto& s = app.screen();
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, MAINMENU, 1, 25); })) << app.dump();
  ASSERT_TRUE(app.wait_for([&] { return bar_on(s, 0); })) << app.dump();
  // The bar on item 1, white on blue; the other items dark grey on black.
  EXPECT_EQ(s.cell(13, 30).fg, rgb6(63, 63, 63));
  EXPECT_EQ(s.cell(14, 30).fg, rgb6(21, 21, 21));
  EXPECT_FALSE(s.cursor_visible());

  app.send(pty::key::down);
  ASSERT_TRUE(app.wait_for([&] { return bar_on(s, 1); })) << app.dump();
  app.send(pty::key::up);
  app.send(pty::key::enter);
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, EXPLAIN, 1, 25); })) << app.dump();
  app.send(pty::key::right);  // any key, taken whole
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, MAINMENU, 1, 25); })) << app.dump();
  ASSERT_TRUE(app.wait_for([&] { return bar_on(s, 0); })) << app.dump();

  app.send(pty::key::esc);
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, GREETS, 1, 25); })) << app.dump();
  app.send("g");
  ASSERT_TRUE(app.wait_exit()) << app.dump();
  EXPECT_EQ(app.exit_code(), 0) << app.dump();
  EXPECT_TRUE(pty::same_modes(app.modes_before(), app.modes()));
  // The sign-off lines stay on the normal screen with the cursor, shown, under them.
  EXPECT_FALSE(s.alt_screen());
  EXPECT_TRUE(shows_glyphs(s, SIGNOFF, 1, 3)) << app.dump();
  EXPECT_EQ(s.cursor_row(), 4);
  EXPECT_EQ(s.cursor_col(), 1);
  EXPECT_TRUE(s.cursor_visible());
}

// A paste whose end marker never comes (a garbled link) ends once nothing has come for a while,
// though the menu's pulse keeps the terminal answering status queries meanwhile: the keys after
// it are keys again.
TEST(ProgramOnPty, APasteWithoutItsEndEndsWhenNothingComes) {
  pty::Process app({});
  const auto& s = app.screen();
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, MAINMENU, 1, 25) && bar_on(s, 0); }))
      << app.dump();
  app.send("\x1b[200~ab");
  const long answers = app.answers();
  app.wait_for([] { return false; }, 4000);
  ASSERT_GT(app.answers(), answers + 2) << "the pulse went on, answered";
  app.send(pty::key::enter);
  EXPECT_TRUE(app.wait_for([&] { return shows_glyphs(s, EXPLAIN, 1, 25); })) << app.dump();
}

TEST(ProgramOnPty, MenuColourPulsesWithFadesAndStaysWithNofade) {
  for (bool nofade : {false, true}) {
    pty::Process app(
        with_args(nofade ? std::vector<std::string>{"/NOFADE"} : std::vector<std::string>{}));
    const auto& s = app.screen();
    ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, MAINMENU, 1, 25); })) << app.dump();
    // The logo is drawn in light blue; with fades on it darkens towards black and comes back.
    int logo_col = 0;
    for (int col = 1; col <= 80 && !logo_col; ++col)
      if (MAINMENU[(2 * 80 + col - 1) * 2 + 1] == 9 && MAINMENU[(2 * 80 + col - 1) * 2] == 219)
        logo_col = col;
    ASSERT_NE(logo_col, 0);
    const std::uint32_t light_blue = rgb6(21, 21, 63);
    const bool darkened = app.wait_for(
        [&] { return bar_on(s, 0) && s.cell(3, logo_col).fg != light_blue; }, nofade ? 1500 : 5000);
    EXPECT_EQ(darkened, !nofade) << app.dump();
    if (!nofade) {
      ASSERT_TRUE(app.wait_for([&] { return s.cell(3, logo_col).fg == rgb6(0, 0, 0); }, 5000));
      ASSERT_TRUE(app.wait_for([&] { return s.cell(3, logo_col).fg == light_blue; }, 5000));
    }
    app.send(pty::key::esc);
    ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, GREETS, 1, 25); })) << app.dump();
    app.send(" ");
    ASSERT_TRUE(app.wait_exit()) << app.dump();
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_TRUE(pty::same_modes(app.modes_before(), app.modes()));
  }
}

TEST(ProgramOnPty, HelpAndVersionNeedNoTerminal) {
  pty::Process help(with_args({"--help"}));
  ASSERT_TRUE(help.wait_exit());
  EXPECT_EQ(help.exit_code(), 0);
  EXPECT_NE(help.output().find("/NOFADE"), std::string::npos);
  EXPECT_NE(help.output().find("QX_COLOR"), std::string::npos);
  EXPECT_NE(help.output().find("--read"), std::string::npos);
  // Every line under 80 columns (the pty turns each new line into CR LF).
  for (std::size_t start = 0, end; (end = help.output().find("\r\n", start)) != std::string::npos;
       start = end + 2)
    EXPECT_LT(end - start, 80u) << help.output().substr(start, end - start);
  pty::Process h(with_args({"-h"}));
  ASSERT_TRUE(h.wait_exit());
  EXPECT_EQ(h.exit_code(), 0);
  EXPECT_EQ(h.output(), help.output());
  pty::Process version(with_args({"--version"}));
  ASSERT_TRUE(version.wait_exit());
  EXPECT_EQ(version.exit_code(), 0);
  EXPECT_NE(version.output().find("qxapp 3.0"), std::string::npos);
}

// A mistyped option is told at once, before the screen is taken.
TEST(ProgramOnPty, MistypedOptionsGetTheUsage) {
  const std::pair<const char*, const char*> rows[] = {
      {"--raed", "unknown option '--raed'"},
      {"-r", "unknown option '-r'"},
      {"--help=x", "option '--help' takes no value"},
  };
  for (const auto& [option, message] : rows) {
    pty::Process app(with_args({option, "F"}));
    ASSERT_TRUE(app.wait_exit()) << app.dump();
    EXPECT_EQ(app.exit_code(), 2);
    EXPECT_EQ(app.output(), "qxapp: " + std::string(message) + "\r\nTry 'qxapp --help'.\r\n");
  }
}

// Runs `command` under sh on a pty and returns what it shows.
std::string shell_output(const std::string& command) {
  pty::Options o;
  o.path = "/bin/sh";
  o.args = {"-c", command};
  pty::Process p(o);
  p.wait_exit();
  return p.output();
}

// --help and --version to a full disk or a closed pipe: a message and status 1.
TEST(ProgramOnPty, HelpAndVersionReportWriteErrors) {
  const std::string app = QXAPP_PATH;
  for (const char* option : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(option);
    std::string out = shell_output(app + " " + option + " >/dev/full; echo status=$?");
    EXPECT_NE(out.find("qxapp: write error: No space left on device\r\nstatus=1"),
              std::string::npos)
        << out;
    // The pipe's reader has ended before anything is written.
    out = shell_output("exec 3>&1; (" + app + " " + option +
                       " 2>&3; echo status=$? >&3) | (exec 0<&-; :)");
    EXPECT_NE(out.find("qxapp: write error: Broken pipe\r\nstatus=1"), std::string::npos) << out;
  }
}

// What the program says before the screen is taken, started as a new user might start it: a
// fade option mistyped, a folder where no file can be made (the reason a save would meet), and
// a station reached over SSH without a terminal.
TEST(ProgramOnPty, MessagesSayWhatToDo) {
  const std::string app = QXAPP_PATH;
  char dir[] = "/tmp/qxstationXXXXXX";
  const std::string station = mkdtemp(dir);
  const std::pair<std::string, std::string> rows[] = {
      {app + " --nofade", "qxapp: unknown option '--nofade'; did you mean /NOFADE?\r\n"},
      {app + " -NoFade", "qxapp: unknown option '-NoFade'; did you mean /NOFADE?\r\n"},
      {app + " /nofade </dev/null",
       "qxapp: '/nofade' is not an option and fades stay on: the option is /NOFADE\r\n"},
      {"cd /sys/kernel && " + app + " </dev/null",
       "qxapp: cannot save applications in /sys/kernel: Permission denied"},
      {"SSH_CONNECTION='192.0.2.1 5000 192.0.2.2 22' " + app + " --station " + station +
           " </dev/null",
       "not a terminal; the program needs a terminal window of at least 80x25\r\n"
       "qxapp: connect with 'ssh -t' to apply\r\n"},
  };
  for (const auto& [command, message] : rows) {
    const std::string out = shell_output(command);
    EXPECT_NE(out.find(message), std::string::npos) << command << "\n" << out;
  }
  rmdir(station.c_str());
}

// A terminal that cannot show the program gets one line and status 2, and is left untouched;
// no TERM at all, or a plain VT100, still run it.
TEST(ProgramOnPty, TerminalsThatCannotShowItAreToldSo) {
  pty::Process dumb(with_env({{"TERM", "dumb"}}));
  ASSERT_TRUE(dumb.wait_exit()) << dumb.dump();
  EXPECT_EQ(dumb.exit_code(), 2);
  EXPECT_EQ(dumb.output(),
            "qxapp: TERM=dumb cannot show the program; it needs cursor movement and colour\r\n");
  EXPECT_TRUE(pty::same_modes(dumb.modes_before(), dumb.modes()));
  for (const char* term : {"", "vt100"}) {
    SCOPED_TRACE(std::string("TERM=") + term);
    pty::Process app(with_env({{"TERM", term}, {"COLORTERM", ""}}));
    ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(app.screen(), MAINMENU, 1, 25); }))
        << app.dump();
    app.send(pty::key::ctrl_c);
    ASSERT_TRUE(app.wait_exit()) << app.dump();
  }
}

// Settings that are not understood: one line each on standard error, left on the normal screen
// above the sign-off lines; the program runs all the same.
TEST(ProgramOnPty, SettingsNotUnderstoodAreNamed) {
  pty::Process app(
      with_env({{"QX_COLOR", "bogus"}, {"QX_CHARSET", "latin1"}, {"QX_ESCDELAY", "5000"}}));
  const auto& s = app.screen();
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, MAINMENU, 1, 25); })) << app.dump();
  app.send(pty::key::esc);
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, GREETS, 1, 25); }, 15000)) << app.dump();
  app.send("g");
  ASSERT_TRUE(app.wait_exit()) << app.dump();
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(s.row_text(1).rfind("qxapp: QX_COLOR=\"bogus\" is not truecolor/256/16/palette; "
                                "using truecolor",
                                0),
            0u)
      << app.dump();
  EXPECT_EQ(s.row_text(2).rfind("qxapp: QX_CHARSET=\"latin1\" is not utf8 or cp437; using utf8", 0),
            0u);
  EXPECT_EQ(s.row_text(3).rfind("qxapp: QX_ESCDELAY=\"5000\" is over 2000 ms; using 2000", 0), 0u);
  EXPECT_TRUE(shows_glyphs(s, SIGNOFF, 4, 3)) << app.dump();
}

// While the window is too small to show the screen, keys and pastes are dropped, not acted on
// then or later; Ctrl-C still ends the program.
TEST(ProgramOnPty, KeysWaitUnseenWhileTheWindowIsTooSmall) {
  pty::Process app({});
  const auto& s = app.screen();
  ASSERT_TRUE(app.wait_for([&] { return bar_on(s, 0); })) << app.dump();
  app.resize(24, 80);
  ASSERT_TRUE(app.wait_text("at least 80x25")) << app.dump();
  app.send(pty::key::down);
  app.send(pty::key::esc);
  app.wait_for([] { return false; }, 300);  // the lone Esc has long been taken
  app.send(pty::key::enter);
  app.paste("\x1b[B\r");
  app.wait_for([] { return false; }, 300);
  app.resize(25, 80);
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, MAINMENU, 1, 25) && bar_on(s, 0); }))
      << app.dump();
  app.wait_for([] { return false; }, 500);
  EXPECT_TRUE(shows_glyphs(s, MAINMENU, 1, 25) && bar_on(s, 0)) << "still at the menu\n"
                                                                << app.dump();
  app.resize(20, 70);
  ASSERT_TRUE(app.wait_text("at least 80x25")) << app.dump();
  app.send(pty::key::ctrl_c);
  ASSERT_TRUE(app.wait_exit()) << app.dump();
  EXPECT_EQ(app.exit_code(), 130);
}

// The keys a PC has beyond the ones the program uses continue its one-key waits: Ctrl with a
// letter on the introduction, Alt with a letter on the greetings, F12 nowhere else.
TEST(ProgramOnPty, OneKeyWaitsTakeCtrlAltAndF12) {
  pty::Process app({});
  const auto& s = app.screen();
  ASSERT_TRUE(app.wait_for([&] { return bar_on(s, 0); })) << app.dump();
  app.send("\x1b[24~\x01");  // F12 and Ctrl-A at the menu: nothing
  app.send(pty::key::enter);
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, EXPLAIN, 1, 25); })) << app.dump();
  app.send("\x01");
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, MAINMENU, 1, 25); })) << app.dump();
  app.send(pty::key::esc);
  ASSERT_TRUE(app.wait_for([&] { return shows_glyphs(s, GREETS, 1, 25); })) << app.dump();
  app.send("\x1bx");
  ASSERT_TRUE(app.wait_exit()) << app.dump();
  EXPECT_EQ(app.exit_code(), 0);
}

}  // namespace
}  // namespace qx
