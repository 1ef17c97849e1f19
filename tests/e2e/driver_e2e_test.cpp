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

std::uint32_t rgb6(int r, int g, int b) { return pty::rgb(r * 255 / 63, g * 255 / 63, b * 255 / 63); }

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

TEST(ProgramOnPty, MenuColourPulsesWithFadesAndStaysWithNofade) {
  for (bool nofade : {false, true}) {
    pty::Process app(with_args(nofade ? std::vector<std::string>{"/NOFADE"}
                                      : std::vector<std::string>{}));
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
        [&] { return bar_on(s, 0) && s.cell(3, logo_col).fg != light_blue; },
        nofade ? 1500 : 5000);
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
  pty::Process version(with_args({"--version"}));
  ASSERT_TRUE(version.wait_exit());
  EXPECT_EQ(version.exit_code(), 0);
  EXPECT_NE(version.output().find("qxapp 3.0"), std::string::npos);
}

}  // namespace
}  // namespace qx
