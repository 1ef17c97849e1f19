// The renderer's byte stream, fed to a terminal emulator (libvterm), must reproduce video memory
// cell for cell (glyph and colour) in every colour mode and character set: after whole images,
// palette-only changes, fades, partial updates, in a larger terminal and after resizes.
#include "machine/terminal/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "e2e/pty_harness.h"
#include "machine/cp437.h"
#include "machine/headless.h"
#include "machine/terminal/term_options.h"
#include "screen/console.h"
#include "screen/images.h"
#include "screen/palette.h"

namespace qx {
namespace {

using pty::Screen;
using pty::ScreenCell;

constexpr ColorMode kModes[] = {ColorMode::truecolor, ColorMode::c256, ColorMode::c16,
                                ColorMode::palette};
constexpr Charset kCharsets[] = {Charset::utf8, Charset::cp437};

// PC colour -> ANSI colour, written out independently of the renderer.
constexpr int kAnsi[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

std::uint32_t true_rgb(const Dac& dac, int pc) {
  const Rgb& c = dac[static_cast<std::size_t>(dac_entry(pc))];
  return pty::rgb(c.r * 255 / 63, c.g * 255 / 63, c.b * 255 / 63);
}

int dist(std::uint32_t a, std::uint32_t b) {
  int d = 0;
  for (int shift : {16, 8, 0}) {
    const int x = static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255);
    d += x * x;
  }
  return d;
}

// The standard xterm 256-colour palette, entries 16-255: a 6x6x6 cube and 24 greys.
std::uint32_t xterm256(int i) {
  static const int level[6] = {0, 95, 135, 175, 215, 255};
  if (i >= 232) return pty::rgb(8 + 10 * (i - 232), 8 + 10 * (i - 232), 8 + 10 * (i - 232));
  i -= 16;
  return pty::rgb(level[i / 36], level[i / 6 % 6], level[i % 6]);
}

// Raw code page 437 output as the PC font would draw it: bytes outside escape sequences become
// their code page 437 characters, so libvterm (a UTF-8 terminal) can show them.
std::string cp437_to_utf8(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    if (b == 0x1b && i + 1 < in.size()) {
      std::size_t j = i + 1;
      if (in[j] == '[') {
        ++j;
        while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7e)) ++j;
      } else if (in[j] == ']') {
        while (j + 1 < in.size() && !(in[j] == 0x1b && in[j + 1] == '\\')) ++j;
        ++j;
      }
      out.append(in, i, j - i + 1);
      i = j;
      continue;
    }
    append_utf8(out, b);
  }
  return out;
}

// Leaves out every erase (ED, EL): a terminal without background-colour-erase fills with its
// default colour, so an erase can never be what paints a colour there.
std::string without_erase(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == 0x1b && i + 1 < in.size() && in[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7e)) ++j;
      if (j < in.size() && (in[j] == 'J' || in[j] == 'K')) {
        i = j;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

struct Term {
  Term(ColorMode mode, Charset charset, int rows = kRows, int cols = kCols)
      : Term(TermOptions{mode, charset, 25, false, false}, rows, cols) {}
  Term(const TermOptions& o, int rows, int cols) : opt(o), renderer(opt), screen(rows, cols) {
    renderer.resize(rows, cols);
  }
  // Renders one frame into the emulator (with `drawn_only`, Renderer::drawn); returns its bytes.
  std::string frame(const Machine& m, bool drawn_only = false) {
    std::string out;
    if (drawn_only)
      renderer.drawn(m, out);
    else
      renderer.frame(m, out);
    const std::string in = opt.bce ? out : without_erase(out);
    screen.feed(opt.charset == Charset::cp437 ? cp437_to_utf8(in) : in);
    return out;
  }
  void resize(int rows, int cols) {
    renderer.resize(rows, cols);
    screen.resize(rows, cols);
  }

  // Empty when the emulated screen shows video memory exactly; else the first mismatch.
  std::string mismatch(const Machine& m) const {
    const int top = screen.rows() > kRows ? (screen.rows() - kRows) / 2 : 0;
    const int left = screen.cols() > kCols ? (screen.cols() - kCols) / 2 : 0;
    const Dac& dac = m.dac();
    for (int row = 1; row <= kRows; ++row)
      for (int col = 1; col <= kCols; ++col) {
        const Cell& c = m.at(col, row);
        const ScreenCell s = screen.cell(top + row, left + col);
        const int fg = c.attr & 15, bg = (c.attr >> 4) & 7;
        std::string where = "cell " + std::to_string(col) + "," + std::to_string(row) +
                            " (code " + std::to_string(c.ch) + ", attr " +
                            std::to_string(c.attr) + "): ";
        const bool printable = c.ch >= 32 && c.ch != 127;
        if (opt.charset == Charset::utf8 || printable) {
          if (s.ch != kCp437[c.ch]) return where + "glyph U+" + std::to_string(s.ch);
        } else if (s.ch < 32) {
          return where + "control shown";
        }
        // A blank shows no foreground, unless a shown cursor sits on it (some terminals draw
        // the cursor in it).
        const bool under_cursor = m.cursor_shape != CursorShape::hidden &&
                                  std::clamp(m.cursor_col, 1, kCols) == col &&
                                  std::clamp(m.cursor_row, 1, kRows) == row;
        const bool shows_fg = (c.ch != 0 && c.ch != 32) || under_cursor;
        switch (opt.color) {
          case ColorMode::truecolor:
            if ((shows_fg && s.fg != true_rgb(dac, fg)) || s.bg != true_rgb(dac, bg))
              return where + "colour";
            break;
          case ColorMode::c256:
            // The colour sent is the nearest the standard 256-colour palette has (libvterm's
            // own cube differs from the standard one, so the index is what counts).
            for (auto [index, want] : {std::pair{shows_fg ? s.fg_index : 16, true_rgb(dac, fg)},
                                       std::pair{s.bg_index, true_rgb(dac, bg)}}) {
              if (index < 16) return where + "not a 256-colour entry";
              if (index == 16 && !shows_fg) continue;
              if (dist(xterm256(index), want) != nearest_dist(want))
                return where + "not the nearest colour";
            }
            break;
          case ColorMode::c16:
            if ((shows_fg && s.fg_index != kAnsi[fg]) || s.bg_index != kAnsi[bg])
              return where + "ANSI colour";
            break;
          case ColorMode::palette:
            if ((shows_fg && s.fg_index != kAnsi[fg]) || s.bg_index != kAnsi[bg])
              return where + "ANSI colour";
            if ((shows_fg && s.fg != true_rgb(dac, fg)) || s.bg != true_rgb(dac, bg))
              return where + "palette entry";
            break;
        }
      }
    return {};
  }

  // Distance from `want` to the nearest standard 256-colour entry, by trying them all.
  int nearest_dist(std::uint32_t want) const {
    auto [it, fresh] = nearest_.try_emplace(want, 1 << 30);
    if (fresh)
      for (int i = 16; i < 256; ++i) it->second = std::min(it->second, dist(xterm256(i), want));
    return it->second;
  }

  TermOptions opt;
  Renderer renderer;
  Screen screen;
  mutable std::map<std::uint32_t, int> nearest_;
};

std::string name(ColorMode mode, Charset charset) {
  return std::string(color_mode_name(mode)) + (charset == Charset::utf8 ? "/utf8" : "/cp437");
}

struct Image {
  const char* name;
  const std::uint8_t* data;
  int top, bottom;
};
const Image kImages[] = {
    {"MAINMENU", MAINMENU, 1, 25}, {"EXPLAIN", EXPLAIN, 1, 25}, {"PREAPP", PREAPP, 4, 21},
    {"INSTRCT", INSTRCT, 1, 24},   {"GREETS", GREETS, 1, 25},   {"SIGNOFF", SIGNOFF, 1, 25},
    {"ART01", ART01, 1, 25},       {"MOD01", MOD01, 1, 25},     {"PROG01", PROG01, 1, 25},
    {"SITE01", SITE01, 1, 25},     {"COMSCRN", COMSCRN, 1, 25},
};

TEST(Renderer, EveryImageInEveryModeAndCharsetIsShownCellForCell) {
  for (const Image& img : kImages)
    for (ColorMode mode : kModes)
      for (Charset cs : kCharsets) {
        SCOPED_TRACE(std::string(img.name) + " " + name(mode, cs));
        HeadlessMachine m;
        Console con(m);
        con.textbackground(0);
        con.clrscr();
        con.puttext(1, img.top, 80, img.bottom, img.data);
        Term t(mode, cs);
        t.frame(m);
        ASSERT_EQ(t.mismatch(m), "") << t.screen.dump();
        EXPECT_EQ(t.frame(m), "") << "an unchanged screen sends nothing";
      }
}

TEST(Renderer, AllCodesShowTheirGlyphsAndNoControlByteIsSent) {
  for (ColorMode mode : kModes)
    for (Charset cs : kCharsets) {
      SCOPED_TRACE(name(mode, cs));
      HeadlessMachine m;
      for (int code = 0; code < 256; ++code)
        m.at(1 + code % 64, 1 + code / 64) = Cell{static_cast<std::uint8_t>(code),
                                                 static_cast<std::uint8_t>(code & 0x7F)};
      Term t(mode, cs);
      const std::string bytes = t.frame(m);
      ASSERT_EQ(t.mismatch(m), "") << t.screen.dump();
      for (char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        ASSERT_TRUE(u >= 0x20 || u == 0x1b) << "control byte " << int(u);
      }
    }
  // Code 0 is a blank, 255 a no-break space.
  HeadlessMachine m;
  m.at(1, 1) = Cell{0, 7};
  m.at(2, 1) = Cell{255, 7};
  Term t(ColorMode::truecolor, Charset::utf8);
  t.frame(m);
  EXPECT_EQ(t.screen.cell(1, 1).ch, U' ');
  EXPECT_EQ(t.screen.cell(1, 2).ch, U'\u00A0');
}

// A machine whose every pause renders a frame into the emulator and checks it.
struct CheckingMachine : HeadlessMachine {
  std::function<void()> on_pause;
  void delay(int ms) override {
    HeadlessMachine::delay(ms);
    if (on_pause) on_pause();
  }
};

TEST(Renderer, PaletteChangesAloneAreShownThroughAWholeFade) {
  for (ColorMode mode : kModes)
    for (Charset cs : {Charset::utf8}) {  // the glyphs do not change in a fade
      SCOPED_TRACE(name(mode, cs));
      CheckingMachine m;
      Console con(m);
      Palette pal(con);
      con.puttext(1, 1, 80, 25, MAINMENU);
      pal.getpal();
      Term t(mode, cs);
      t.frame(m);
      // A step that leaves the 16 shown entries as they were sends nothing; any other sends.
      auto shown = [&] {
        std::array<Rgb, 16> e;
        for (int c = 0; c < 16; ++c) e[static_cast<std::size_t>(c)] = m.dac()[dac_entry(c)];
        return e;
      };
      auto before = shown();
      int step = 0;
      m.on_pause = [&] {
        const bool sent = !t.frame(m).empty();
        const bool changed = shown() != before;
        before = shown();
        ASSERT_EQ(t.mismatch(m), "") << "step " << step << "\n" << t.screen.dump();
        if (mode == ColorMode::c16) {
          EXPECT_FALSE(sent) << "16 colours show no fades";
        } else if (mode != ColorMode::c256) {
          EXPECT_EQ(sent, changed) << "step " << step;
        }
        ++step;
      };
      pal.fade(100, 0, 0, 0, 63);
      pal.fade(100, 1, 0, 0, 63);
      EXPECT_EQ(step, 202);
    }
}

TEST(Renderer, OneEntryOfTheMenuCycleChangesOnlyItsCells) {
  HeadlessMachine m;
  Console con(m);
  con.puttext(1, 1, 80, 25, MAINMENU);
  for (ColorMode mode : {ColorMode::truecolor, ColorMode::palette}) {
    SCOPED_TRACE(color_mode_name(mode));
    m.write_dac(57, Rgb{21, 21, 63});
    Term t(mode, Charset::utf8);
    t.frame(m);
    m.write_dac(57, Rgb{10, 10, 31});
    const std::string bytes = t.frame(m);
    EXPECT_EQ(t.mismatch(m), "");
    if (mode == ColorMode::palette) {
      EXPECT_EQ(bytes, "\x1b]4;12;rgb:28/28/7d\x1b\\") << "one palette write, no cells";
    }
    m.write_dac(100, Rgb{9, 9, 9});  // an entry no text colour shows through
    EXPECT_EQ(t.frame(m), "");
  }
}

// A frame of what was drawn carries exactly what a frame would had the palette not changed
// meanwhile (text in a changed colour goes in the colour the terminal has); the next frame
// brings the palette's changes and the screen is exact. A repaint takes the present colours.
TEST(Renderer, WhatWasDrawnGoesInTheColoursTheTerminalHas) {
  for (ColorMode mode : kModes) {
    SCOPED_TRACE(color_mode_name(mode));
    HeadlessMachine m, same;  // `same` draws alike, its palette unchanged
    for (Machine* each : {static_cast<Machine*>(&m), static_cast<Machine*>(&same)}) {
      Console con(*each);
      con.puttext(1, 1, 80, 25, MAINMENU);
    }
    Term t(mode, Charset::utf8), u(mode, Charset::utf8);
    t.frame(m);
    u.frame(same);
    m.write_dac(57, Rgb{10, 10, 31});  // colour 9, which the menu's art pulses
    for (Machine* each : {static_cast<Machine*>(&m), static_cast<Machine*>(&same)}) {
      Console con(*each);
      con.gotoxy(30, 14);
      con.textcolor(9);
      con.textbackground(1);
      con.cprintf("%s", "typed in colour 9");
    }
    const std::string drawn = t.frame(m, true);
    EXPECT_NE(drawn.find("typed in colour 9"), std::string::npos);
    EXPECT_EQ(drawn, u.frame(same));
    EXPECT_EQ(t.frame(m, true), "") << "nothing more was drawn";
    const std::string rest = t.frame(m);
    EXPECT_EQ(rest.empty(), mode == ColorMode::c16) << "the palette's change follows";
    EXPECT_EQ(t.mismatch(m), "") << t.screen.dump();

    m.write_dac(57, Rgb{21, 21, 63});
    t.renderer.invalidate();
    Term fresh(mode, Charset::utf8);
    EXPECT_EQ(t.frame(m, true), fresh.frame(m)) << "a repaint in the present colours";
    EXPECT_EQ(t.mismatch(m), "") << t.screen.dump();
  }
}

// unchanged() says a frame would be empty, so the machine may skip making one: it must be false
// for every change a frame would show (and for nothing else), in every mode.
TEST(Renderer, UnchangedIsFalseForEveryChangeAFrameWouldShow) {
  struct Change {
    const char* what;
    std::function<void(HeadlessMachine&, Term&)> make;
    bool shows[4];  // truecolor, 256 colours, 16 colours, palette
  };
  const Change changes[] = {
      {"a glyph",
       [](HeadlessMachine& m, Term&) { m.at(40, 12).ch = 'x'; },
       {true, true, true, true}},
      {"a colour",
       [](HeadlessMachine& m, Term&) { m.at(40, 12).attr = 0x1E; },
       {true, true, true, true}},
      {"the cursor moves",
       [](HeadlessMachine& m, Term&) { m.cursor_col = 3; },
       {true, true, true, true}},
      {"the cursor hides",
       [](HeadlessMachine& m, Term&) { m.cursor_shape = CursorShape::hidden; },
       {true, true, true, true}},
      // The menu's pulse: only a mode that shows the DAC shows it.
      {"a shown DAC entry",
       [](HeadlessMachine& m, Term&) {
         m.write_dac(57, Rgb{10, 10, 31});
       },
       {true, true, false, true}},
      {"an unshown DAC entry",
       [](HeadlessMachine& m, Term&) {
         m.write_dac(100, Rgb{9, 9, 9});
       },
       {false, false, false, false}},
      {"Ctrl-L",
       [](HeadlessMachine&, Term& t) { t.renderer.invalidate(); },
       {true, true, true, true}},
      {"the window shrinks",
       [](HeadlessMachine&, Term& t) { t.resize(24, 80); },
       {true, true, true, true}},
  };
  for (std::size_t mode = 0; mode < 4; ++mode)
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(color_mode_name(kModes[mode])) + ": " + change.what);
      HeadlessMachine m;
      Console con(m);
      con.puttext(1, 1, 80, 25, MAINMENU);
      m.cursor_col = 10;
      m.cursor_row = 5;
      Term t(kModes[mode], Charset::utf8);
      EXPECT_FALSE(t.renderer.unchanged(m)) << "before the first frame";
      t.frame(m);
      EXPECT_TRUE(t.renderer.unchanged(m));
      change.make(m, t);
      EXPECT_EQ(t.renderer.unchanged(m), !change.shows[mode]);
      EXPECT_EQ(t.frame(m).empty(), !change.shows[mode]);
      EXPECT_TRUE(t.renderer.unchanged(m)) << "after the frame";
      EXPECT_EQ(t.frame(m), "");
      if (t.screen.rows() == kRows) {
        EXPECT_EQ(t.mismatch(m), "");
      }
    }
}

TEST(Renderer, PartialUpdatesKeepTheScreenExact) {
  for (ColorMode mode : kModes)
    for (Charset cs : kCharsets) {
      SCOPED_TRACE(name(mode, cs));
      HeadlessMachine m;
      Console con(m);
      con.puttext(1, 1, 80, 25, SITE01);
      Term t(mode, cs);
      t.frame(m);
      std::mt19937 rng(7);
      for (int round = 0; round < 40; ++round) {
        const int n = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) {
          Cell& c = m.at(1 + static_cast<int>(rng() % 80), 1 + static_cast<int>(rng() % 25));
          c = Cell{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng() & 0x7F)};
        }
        con.gotoxy(1 + static_cast<int>(rng() % 80), 1 + static_cast<int>(rng() % 25));
        con.textcolor(static_cast<int>(rng() % 16));
        con.cprintf("%s", "typed text");
        t.frame(m);
        ASSERT_EQ(t.mismatch(m), "") << "round " << round << "\n" << t.screen.dump();
      }
    }
}

// Blanks cost little where erasing fills with the background: a repaint leaves the blanks in
// entry 0's colour to the erase of the whole screen, a run of changed blanks is erased, and a
// blank's unseen foreground is not sent, except under a shown cursor.
TEST(Renderer, BlanksAreErasedAndTheirForegroundSentOnlyUnderTheCursor) {
  for (ColorMode mode : kModes) {
    SCOPED_TRACE(color_mode_name(mode));
    HeadlessMachine m;
    Console con(m);
    m.cursor_shape = CursorShape::hidden;
    con.textbackground(0);
    con.clrscr();
    Term t(mode, Charset::utf8);
    EXPECT_LT(t.frame(m).size(), 400u) << "an empty screen is one erase (and the palette)";
    ASSERT_EQ(t.mismatch(m), "") << t.screen.dump();
    for (int col = 1; col <= 80; ++col) m.at(col, 10) = Cell{' ', 0x1F};  // a blue line
    const std::string line = t.frame(m);
    EXPECT_NE(line.find("80X"), std::string::npos) << "erased in one";
    EXPECT_LT(line.size(), 40u);
    ASSERT_EQ(t.mismatch(m), "") << t.screen.dump();
    for (int col = 1; col <= 80; ++col) m.at(col, 10).attr = 0x1E;  // yellow on blue: unseen
    EXPECT_EQ(t.frame(m), "");
    m.cursor_shape = CursorShape::block;  // ... except under the cursor
    m.cursor_col = 5;
    m.cursor_row = 10;
    t.frame(m);
    EXPECT_EQ(t.mismatch(m), "") << t.screen.dump();
  }
  // An ANSI-BBS terminal knows no ECH: the line is written.
  HeadlessMachine m;
  for (int col = 1; col <= 80; ++col) m.at(col, 10) = Cell{' ', 0x1F};
  TermOptions o{ColorMode::c16, Charset::cp437, 25, false, false};
  o.bbs = true;
  Renderer r(o);
  std::string out;
  r.frame(m, out);
  EXPECT_EQ(out.find('X'), std::string::npos);
}

TEST(Renderer, OneTypedCharacterIsOneShortWrite) {
  HeadlessMachine m;
  Console con(m);
  con.puttext(1, 1, 80, 25, SITE01);
  con.gotoxy(14, 8);
  Term t(ColorMode::truecolor, Charset::utf8);
  t.frame(m);
  con.textcolor(15);
  con.textbackground(1);
  con.cprintf("%c", 'Q');
  const std::string bytes = t.frame(m);
  EXPECT_EQ(t.mismatch(m), "");
  EXPECT_LT(bytes.size(), 48u) << "colours, one glyph and no repositioning";
  EXPECT_NE(bytes.find('Q'), std::string::npos);
  EXPECT_EQ(t.screen.cursor_col(), 15);
  EXPECT_EQ(t.screen.cursor_row(), 8);
}

TEST(Renderer, CursorShapesPositionAndTheColumnBehindTheLast) {
  HeadlessMachine m;
  Term t(ColorMode::truecolor, Charset::utf8);
  m.cursor_shape = CursorShape::hidden;
  t.frame(m);
  EXPECT_FALSE(t.screen.cursor_visible());
  m.cursor_shape = CursorShape::normal;
  m.cursor_col = 81;  // one behind a full field at the right edge
  m.cursor_row = 12;
  t.frame(m);
  EXPECT_TRUE(t.screen.cursor_visible());
  EXPECT_EQ(t.screen.cursor_shape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
  EXPECT_EQ(t.screen.cursor_col(), 80);
  EXPECT_EQ(t.screen.cursor_row(), 12);
  m.cursor_shape = CursorShape::block;
  m.cursor_col = 1;
  m.cursor_row = 4;
  t.frame(m);
  EXPECT_TRUE(t.screen.cursor_visible());
  EXPECT_EQ(t.screen.cursor_shape(), VTERM_PROP_CURSORSHAPE_BLOCK);
  EXPECT_EQ(t.screen.cursor_col(), 1);
  EXPECT_EQ(t.screen.cursor_row(), 4);
}

// With background-colour-erase the margins are erased in their colour; without it (GNU screen)
// they are written with blanks in it, as the emulator here leaves every erase out, and only in a
// band of 160 columns and 50 rows around the screen.
TEST(Renderer, CentredInALargerTerminalWithMarginsInEntryZerosColour) {
  struct Size {
    int rows, cols;
  };
  // An odd width, where the right margin is one column wider; one beyond the painted band; no
  // side margins.
  for (Size size : {Size{40, 121}, Size{131, 421}, Size{30, 80}})
    for (ColorMode mode : {ColorMode::truecolor, ColorMode::c256, ColorMode::palette})
      for (bool bce : {true, false}) {
        SCOPED_TRACE(std::string(color_mode_name(mode)) + (bce ? " bce " : " no bce ") +
                     std::to_string(size.cols) + "x" + std::to_string(size.rows));
        HeadlessMachine m;
        Console con(m);
        Palette pal(con);
        con.puttext(1, 1, 80, 25, MAINMENU);
        pal.getpal();
        m.write_dac(0, Rgb{0, 0, 42});  // not the emulator's default black
        TermOptions o{mode, Charset::utf8, 25, false, false};
        o.bce = bce;
        Term t(o, size.rows, size.cols);
        const int top = (size.rows - 25) / 2, left = (size.cols - 80) / 2;
        std::string bytes = t.frame(m);
        ASSERT_EQ(t.mismatch(m), "") << t.screen.dump();
        auto margins_are = [&](std::uint32_t want) {
          for (int row = 1; row <= size.rows; ++row)
            for (int col = 1; col <= size.cols; ++col) {
              if (row > top && row <= top + 25 && col > left && col <= left + 80) continue;
              const bool painted = bce || (row > top - 50 && row <= top + 25 + 50 &&
                                           col > left - 160 && col <= left + 80 + 160);
              const ScreenCell cell = t.screen.cell(row, col);
              if (painted ? cell.bg != want : !cell.bg_default) return false;
            }
          return true;
        };
        const std::uint32_t dark_blue =
            mode == ColorMode::c256 ? t.screen.cell(top + 1, left + 1).bg : pty::rgb(0, 0, 170);
        EXPECT_TRUE(margins_are(dark_blue)) << t.screen.dump();
        // Half way through a fade out the border has turned half blue, like the screen.
        for (int i = 0; i < 256; ++i) m.write_dac(i, Rgb{0, 0, 31});
        const std::string step = t.frame(m);
        bytes += step;
        EXPECT_EQ(t.mismatch(m), "");
        // The 256-colour cube's nearest blue is what both the screen and the margins show.
        const std::uint32_t blue = mode == ColorMode::c256 ? t.screen.cell(top + 1, left + 1).bg
                                                           : pty::rgb(0, 0, 31 * 255 / 63);
        EXPECT_TRUE(margins_are(blue)) << t.screen.dump();
        if (bce) {
          EXPECT_NE(bytes.find("\x1b[2J"), std::string::npos);
        } else {
          EXPECT_EQ(without_erase(bytes).size() + 4, bytes.size()) << "one ED 2 and nothing else";
          const std::size_t ed = bytes.find("\x1b[2J");
          EXPECT_EQ(bytes.rfind("\x1b[", ed - 1), bytes.rfind("\x1b[0m", ed))
              << "erased in the default colours";
        }
        // Cells next to the margins still change alone.
        con.gotoxy(1, 1);
        con.textcolor(14);
        con.cprintf("%s", "A");
        con.gotoxy(80, 25);
        con.cprintf("%s", "Z");
        t.frame(m);
        EXPECT_EQ(t.mismatch(m), "") << t.screen.dump();
        EXPECT_TRUE(margins_are(blue)) << t.screen.dump();
      }
}

// However large the window, painting its margins costs about what it costs in a window a little
// larger than the screen: erases around the screen's rows, or blanks in a bounded band.
TEST(Renderer, TheMarginsOfAHugeWindowCostLittle) {
  for (bool bce : {true, false}) {
    SCOPED_TRACE(bce ? "bce" : "no bce");
    auto margin_bytes = [bce](int rows, int cols) {
      HeadlessMachine m;
      Console con(m);
      con.puttext(1, 1, 80, 25, MAINMENU);
      TermOptions o{ColorMode::truecolor, Charset::utf8, 25, false, false};
      o.bce = bce;
      Renderer r(o);
      r.resize(rows, cols);
      std::string out;
      r.frame(m, out);
      const std::size_t full = out.size();
      out.clear();
      m.write_dac(0, Rgb{0, 0, 42});  // the border turns blue: the margins are painted again
      r.frame(m, out);
      return std::max(full, out.size());
    };
    const std::size_t bound = margin_bytes(131, 421) + 1000;
    EXPECT_LT(margin_bytes(4000, 4000), bound);
    EXPECT_LT(margin_bytes(65535, 65535), bound);
  }
}

TEST(Renderer, TooSmallATerminalAsksForMoreAndTheScreenComesBack) {
  HeadlessMachine m;
  Console con(m);
  con.puttext(1, 1, 80, 25, MAINMENU);
  Term t(ColorMode::truecolor, Charset::utf8, 20, 70);
  t.frame(m);
  EXPECT_TRUE(t.screen.contains("at least 80x25")) << t.screen.dump();
  EXPECT_EQ(t.frame(m), "") << "the request is written once";
  con.puttext(1, 1, 80, 25, EXPLAIN);  // the program goes on meanwhile
  t.frame(m);
  t.resize(25, 80);
  t.frame(m);
  EXPECT_EQ(t.mismatch(m), "") << t.screen.dump();
  t.renderer.invalidate();  // Ctrl-L
  EXPECT_NE(t.frame(m), "");
  EXPECT_EQ(t.mismatch(m), "");
}

TEST(Renderer, LargeFramesAreOneSynchronisedUpdate) {
  HeadlessMachine m;
  Console con(m);
  con.puttext(1, 1, 80, 25, MAINMENU);
  Term t(ColorMode::truecolor, Charset::utf8);
  const std::string bytes = t.frame(m);
  EXPECT_EQ(bytes.rfind("\x1b[?2026h", 0), 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), "\x1b[?2026l");
}

TEST(Renderer, PaletteWritesAndResetsPerTerminal) {
  TermOptions o{ColorMode::palette, Charset::utf8, 25, false, false};
  // Nothing known of the palette: each entry reset on its own (see also term_options_test).
  std::string each;
  for (int n = 0; n < 16; ++n) each += "\x1b]104;" + std::to_string(n) + "\x1b\\";
  EXPECT_EQ(Renderer(o).palette_reset(), each);
  o.bbs = true;  // a board's caller: a bare reset, with each entry's for st
  EXPECT_EQ(Renderer(o).palette_reset(), "\x1b]104\x1b\\");
  o.st_like = true;
  EXPECT_EQ(Renderer(o).palette_reset(), "\x1b]104\x1b\\" + each);
  o.st_like = o.bbs = false;
  o.linux_console = true;
  EXPECT_EQ(Renderer(o).palette_reset(), "\x1b]R");
  // The Linux console sets entries in its own form: ESC ] P, the entry, rrggbb.
  HeadlessMachine m;
  Renderer linux_console(o);
  std::string bytes;
  linux_console.frame(m, bytes);
  EXPECT_NE(bytes.find("\x1b]P1aa0000"), std::string::npos) << "PC red is ANSI 1";
  EXPECT_NE(bytes.find("\x1b]P9ff5555"), std::string::npos) << "PC light red is ANSI 9";
  EXPECT_EQ(bytes.find("\x1b]4;"), std::string::npos);
  EXPECT_EQ(bytes.find(" q"), std::string::npos) << "no DECSCUSR on the console";
  o.color = ColorMode::truecolor;
  EXPECT_EQ(Renderer(o).palette_reset(), "") << "only palette mode touches the palette";
}

// The Linux console's colours, modelled on libvterm: SGR 90-97 is bold plus 30-37, 100-107 is
// 40-47, and bold shows foregrounds 0-7 as 8-15; its palette writes (ESC ] P nrrggbb, ESC ] R)
// have no terminator and are left out.
class ConsoleScreen {
 public:
  ConsoleScreen() {
    vt_ = vterm_new(kRows, kCols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
    vterm_state_set_bold_highbright(vterm_obtain_state(vt_), 1);
  }
  ~ConsoleScreen() { vterm_free(vt_); }
  ConsoleScreen(const ConsoleScreen&) = delete;
  ConsoleScreen& operator=(const ConsoleScreen&) = delete;

  void feed(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in.compare(i, 3, "\x1b]P") == 0) {
        i += 9;
      } else if (in.compare(i, 3, "\x1b]R") == 0) {
        i += 2;
      } else if (in.compare(i, 2, "\x1b[") == 0 && in.find('m', i) != std::string::npos &&
                 in.find_first_not_of("0123456789;", i + 2) == in.find('m', i)) {
        const std::size_t end = in.find('m', i);
        std::string params = in.substr(i + 2, end - i - 2), sgr;
        for (std::size_t p = 0; p <= params.size();) {
          std::size_t q = params.find(';', p);
          if (q == std::string::npos) q = params.size();
          int v = params.empty() ? 0 : std::stoi(params.substr(p, q - p));
          if (!sgr.empty()) sgr += ';';
          if (v >= 90 && v <= 97) sgr += "1;" + std::to_string(v - 60);
          else sgr += std::to_string(v >= 100 && v <= 107 ? v - 60 : v);
          p = q + 1;
        }
        out += "\x1b[" + sgr + "m";
        i = end;
      } else {
        out += in[i];
      }
    }
    vterm_input_write(vt_, out.data(), out.size());
  }
  // The ANSI colours (0-15) of a cell's foreground and background.
  std::pair<int, int> colours(int row, int col) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &c);
    return {VTERM_COLOR_IS_INDEXED(&c.fg) ? c.fg.indexed.idx : -1,
            VTERM_COLOR_IS_INDEXED(&c.bg) ? c.bg.indexed.idx : -1};
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

// The Linux console takes 90-97 as bold plus the colour and 30-37 leaves the bold on, so a
// normal colour after a bright one would stay bright: bright foregrounds go out as bold.
TEST(Renderer, LinuxConsoleShowsBrightForegroundsThroughBold) {
  for (ColorMode mode : {ColorMode::c16, ColorMode::palette}) {
    SCOPED_TRACE(color_mode_name(mode));
    HeadlessMachine m;
    Console con(m);
    con.puttext(1, 1, 80, 25, MAINMENU);
    const std::uint8_t attrs[] = {0x0C, 0x04, 0x1E, 0x16, 0x07, 0x0F, 0x47, 0x01, 0x09, 0x71};
    for (int col = 1; col <= 80; ++col)
      m.at(col, 25) = Cell{'#', attrs[static_cast<std::size_t>(col) % std::size(attrs)]};
    Renderer r(TermOptions{mode, Charset::utf8, 25, true, false});
    r.resize(kRows, kCols);
    ConsoleScreen screen;
    std::string bytes;
    auto check = [&](const char* when) {
      std::string out;
      r.frame(m, out);
      screen.feed(out);
      bytes += out;
      for (int row = 1; row <= kRows; ++row)
        for (int col = 1; col <= kCols; ++col) {
          const int attr = m.at(col, row).attr;
          auto shown = screen.colours(row, col);
          const std::uint8_t ch = m.at(col, row).ch;
          const bool under_cursor =
              m.cursor_shape != CursorShape::hidden && m.cursor_col == col && m.cursor_row == row;
          if ((ch == 0 || ch == 32) && !under_cursor) shown.first = kAnsi[attr & 15];  // unseen
          ASSERT_EQ(shown, std::pair(kAnsi[attr & 15], kAnsi[(attr >> 4) & 7]))
              << when << ": cell " << col << "," << row << " attr " << attr;
        }
    };
    check("whole screen");
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 12; ++i)
        m.at(1 + static_cast<int>(rng() % 80), 1 + static_cast<int>(rng() % 25)).attr =
            static_cast<std::uint8_t>(rng() & 0x7F);
      check("partial update");
    }
    EXPECT_NE(bytes.find("\x1b[1;31"), std::string::npos) << "light red: bold red";
    EXPECT_NE(bytes.find("\x1b[22;31"), std::string::npos) << "red: normal red";
    for (std::size_t i = bytes.find("\x1b["); i != std::string::npos;
         i = bytes.find("\x1b[", i + 1)) {
      const std::size_t end = bytes.find_first_not_of("0123456789;", i + 2);
      if (end == std::string::npos || bytes[end] != 'm') continue;
      std::string params = ";";  // built in steps: GCC 12 warns wrongly about ";" + a substring
      params += bytes.substr(i + 2, end - i - 2);
      params += ';';
      for (const char* bright : {";90;", ";91;", ";92;", ";93;", ";94;", ";95;", ";96;", ";97;"})
        ASSERT_EQ(params.find(bright), std::string::npos) << "no 90-97: " << params;
    }
  }
  // Other terminals keep 90-97.
  HeadlessMachine m;
  m.at(1, 1) = Cell{'#', 0x0C};
  Renderer r(TermOptions{ColorMode::c16, Charset::utf8, 25, false, false});
  std::string out;
  r.frame(m, out);
  EXPECT_NE(out.find("\x1b[91m#"), std::string::npos) << out;
  EXPECT_EQ(out.find("22;"), std::string::npos);
}

TEST(Renderer, SignOffLinesOnTheNormalScreenInTheirColours) {
  HeadlessMachine m;
  Console con(m);
  con.puttext(1, 1, 80, 25, SIGNOFF);
  for (ColorMode mode : kModes) {
    SCOPED_TRACE(color_mode_name(mode));
    Term t(mode, Charset::utf8);
    std::string bytes;
    for (int row = 1; row <= 3; ++row) bytes += t.renderer.line(m, row);
    t.screen.feed(bytes);
    for (int row = 1; row <= 3; ++row) {
      int last = 80;
      while (last > 0 && m.at(last, row).ch == 32) --last;
      for (int col = 1; col <= last; ++col)
        ASSERT_EQ(t.screen.cell(row, col).ch, kCp437[m.at(col, row).ch]) << col << "," << row;
      if (mode == ColorMode::truecolor && last > 0) {
        EXPECT_EQ(t.screen.cell(row, last).fg, true_rgb(m.dac(), m.at(last, row).attr & 15));
      }
      EXPECT_TRUE(t.screen.cell(row, last + 1).bg_default) << "attributes reset after the line";
    }
    EXPECT_EQ(t.screen.cursor_row(), 4);
    EXPECT_EQ(t.screen.cursor_col(), 1);
  }
}

using Env = std::vector<std::pair<const char*, const char*>>;

// The options detected from `env` alone, and `env` as NAME=value words for a failure message.
TermOptions options_for(const Env& env) {
  return detect_options([&](const char* n) -> const char* {
    for (auto [k, v] : env)
      if (std::string(k) == n) return v;
    return nullptr;
  });
}
std::string shown_env(const Env& env) {
  std::string s;
  for (auto [k, v] : env) s += std::string(k) + "=" + v + " ";
  return s;
}

TEST(TermOptions, DetectionAndOverrides) {
  struct Row {
    Env env;
    ColorMode color;
    Charset charset;
    int esc_ms;
    bool bce = true;
  };
  const Row rows[] = {
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"LANG", "en_US.UTF-8"}},
       ColorMode::truecolor, Charset::utf8, 25},
      {{{"TERM", "xterm-256color"}, {"LANG", "C.utf8"}}, ColorMode::c256, Charset::utf8, 25},
      // The first of LC_ALL, LC_CTYPE, LANG that is set decides.
      {{{"TERM", "tmux-256color"}, {"LC_ALL", "en_US.CP437"}, {"LANG", "en_US.UTF-8"}},
       ColorMode::c256, Charset::cp437, 25},
      {{{"TERM", "xterm"}, {"LC_ALL", ""}, {"LC_CTYPE", "C"}, {"LANG", "ru_RU.IBM437"}},
       ColorMode::c16, Charset::utf8, 25},
      {{{"TERM", "xterm"}, {"LC_CTYPE", "ru_RU.ibm-437@euro"}}, ColorMode::c16, Charset::cp437,
       25},
      {{{"TERM", "xterm"}, {"LANG", "C.437"}}, ColorMode::c16, Charset::cp437, 25},
      {{{"TERM", "xterm"}, {"LANG", "POSIX"}}, ColorMode::c16, Charset::utf8, 25},
      {{{"TERM", "xterm"}, {"LANG", "de_DE.ISO-8859-1"}}, ColorMode::c16, Charset::utf8, 25},
      {{{"TERM", "xterm"}, {"LANG", "en_US.CP4370"}}, ColorMode::c16, Charset::utf8, 25},
      {{{"TERM", "linux"}, {"COLORTERM", "truecolor"}, {"LC_CTYPE", "de_DE.UTF-8"}},
       ColorMode::c16, Charset::utf8, 25},
      // xterm-kitty over SSH, no LANG: kitty takes only UTF-8.
      {{{"TERM", "xterm-kitty"}, {"SSH_CONNECTION", "1 2 3 4"}}, ColorMode::truecolor,
       Charset::utf8, 100},
      {{{"TERM", "vt100"}, {"SSH_TTY", "/dev/pts/3"}, {"QX_ESCDELAY", "40"}}, ColorMode::c16,
       Charset::utf8, 40},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "24bit"}, {"QX_COLOR", "palette"},
        {"QX_CHARSET", "cp437"}, {"LANG", "C.UTF-8"}},
       ColorMode::palette, Charset::cp437, 25},
      {{{"TERM", "linux"}, {"QX_COLOR", "256"}, {"QX_CHARSET", "utf8"}, {"LANG", "C.CP437"}},
       ColorMode::c256, Charset::utf8, 25},
      {{{"TERM", "xterm"}, {"QX_COLOR", "bogus"}, {"QX_ESCDELAY", "x"}}, ColorMode::c16,
       Charset::utf8, 25},
      // Directly inside GNU screen the outer COLORTERM and truecolor TERM names do not count,
      // and erasing does not fill with the background colour.
      {{{"TERM", "screen"}, {"STY", "4242.pts-1.host"}, {"COLORTERM", "truecolor"}},
       ColorMode::c16, Charset::utf8, 25, false},
      {{{"TERM", "screen.xterm-256color"}, {"STY", "4242.pts-1.host"}, {"COLORTERM", "24bit"}},
       ColorMode::c256, Charset::utf8, 25, false},
      {{{"TERM", "xterm-kitty"}, {"STY", "4242.pts-1.host"}}, ColorMode::c16, Charset::utf8, 25,
       false},
      {{{"TERM", "screen-256color"}, {"STY", "4242.pts-1.host"}, {"QX_COLOR", "truecolor"}},
       ColorMode::truecolor, Charset::utf8, 25, false},
      // tmux inside screen: tmux is the terminal; screen inside tmux: screen is.
      {{{"TERM", "tmux-256color"}, {"STY", "4242.pts-1.host"}, {"TMUX", "/tmp/t,1,0"},
        {"COLORTERM", "truecolor"}},
       ColorMode::truecolor, Charset::utf8, 25},
      {{{"TERM", "screen"}, {"STY", "4242.pts-1.host"}, {"TMUX", "/tmp/t,1,0"},
        {"COLORTERM", "truecolor"}},
       ColorMode::c16, Charset::utf8, 25, false},
      {{{"TERM", "xterm-256color"}, {"TMUX", "/tmp/t,1,0"}, {"COLORTERM", "truecolor"}},
       ColorMode::truecolor, Charset::utf8, 25},
      {{{"TERM", "xterm-256color"}, {"STY", ""}, {"COLORTERM", "truecolor"}},
       ColorMode::truecolor, Charset::utf8, 25},
  };
  for (const Row& r : rows) {
    const TermOptions o = options_for(r.env);
    const std::string env = shown_env(r.env);
    EXPECT_EQ(o.color, r.color) << env;
    EXPECT_EQ(o.charset, r.charset) << env;
    EXPECT_EQ(o.esc_delay_ms, r.esc_ms) << env;
    EXPECT_EQ(o.bce, r.bce) << env;
  }
}

TEST(TermOptions, ColourIsAskedOnlyWhereNothingElseDecides) {
  const std::pair<Env, bool> rows[] = {
      {{{"TERM", "xterm-256color"}}, true},  // over ssh: COLORTERM lost
      {{{"TERM", "xterm"}, {"COLORTERM", ""}}, true},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, false},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "rxvt"}}, false},  // it said something
      {{{"TERM", "xterm-kitty"}}, false},                            // TERM says 24-bit
      {{{"TERM", "xterm-256color"}, {"QX_COLOR", "256"}}, false},
      {{{"TERM", "xterm-256color"}, {"QX_COLOR", "bogus"}}, false},  // named with the mode used
      {{{"TERM", "linux"}}, false},
      {{{"TERM", "screen-256color"}, {"STY", "4242.pts-1.host"}}, false},
      {{{"TERM", "tmux-256color"}, {"TMUX", "/tmp/t,1,0"}}, true},
      {{{"TERM", "dumb"}}, false},
  };
  for (const auto& [env, ask] : rows) EXPECT_EQ(options_for(env).ask_colour, ask) << shown_env(env);
}

// A setting that is not understood gives one line naming the variable, its value (printable,
// cut short) and what is used instead; one that is understood gives none.
TEST(TermOptions, WarningsForSettingsNotUnderstood) {
  struct Row {
    const char* name;
    const char* value;
    std::string warning;  // empty: none
  };
  const Row rows[] = {
      {"QX_COLOR", "bogus", "QX_COLOR=\"bogus\" is not truecolor/256/16/palette; using 256"},
      {"QX_COLOR", "24BIT", ""},
      {"QX_CHARSET", "latin1", "QX_CHARSET=\"latin1\" is not utf8 or cp437; using utf8"},
      {"QX_CHARSET", "UTF-8", ""},
      {"QX_ESCDELAY", "abc", "QX_ESCDELAY=\"abc\" is not 0 to 2000 ms; using 25"},
      {"QX_ESCDELAY", "-5", "QX_ESCDELAY=\"-5\" is not 0 to 2000 ms; using 25"},
      {"QX_ESCDELAY", "12ms", "QX_ESCDELAY=\"12ms\" is not 0 to 2000 ms; using 25"},
      {"QX_ESCDELAY", "5000", "QX_ESCDELAY=\"5000\" is over 2000 ms; using 2000"},
      {"QX_ESCDELAY", "99999999999999999999", "QX_ESCDELAY=\"99999999...\" is not 0 to 2000 ms; using 25"},
      {"QX_ESCDELAY", "2000", ""},
      {"QX_COLOR", "\x1b[2J\x1b]0;x\a-long-value-to-cut",
       "QX_COLOR=\"?[2J?]0;...\" is not truecolor/256/16/palette; using 256"},
      {"QX_COLOR", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    const TermOptions o = detect_options([&](const char* n) -> const char* {
      if (std::string(n) == "TERM") return "xterm-256color";
      return std::string(n) == r.name ? r.value : nullptr;
    });
    if (r.warning.empty()) {
      EXPECT_TRUE(o.warnings.empty());
      continue;
    }
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_EQ(o.warnings[0], r.warning);
    EXPECT_LT(std::string("qxapp: ").size() + o.warnings[0].size(), 80u);
  }
  // The longest possible lines stay under 80 columns too.
  const TermOptions o = detect_options([](const char* n) -> const char* {
    if (std::string(n) == "TERM") return "xterm-kitty";
    return std::string(n).rfind("QX_", 0) == 0 ? "an-unknown-and-rather-long-value" : nullptr;
  });
  ASSERT_EQ(o.warnings.size(), 3u);
  for (const std::string& w : o.warnings) EXPECT_LT(7 + w.size(), 80u) << w;
}

TEST(Renderer, ColourArithmetic) {
  EXPECT_EQ(rgb8(0), 0);
  EXPECT_EQ(rgb8(21), 85);
  EXPECT_EQ(rgb8(42), 170);
  EXPECT_EQ(rgb8(63), 255);
  for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(ansi_colour(pc), kAnsi[pc]) << pc;
  EXPECT_EQ(nearest256(0, 0, 0), 16);
  EXPECT_EQ(nearest256(255, 255, 255), 231);
  EXPECT_EQ(nearest256(128, 128, 128), 244);
}

}  // namespace
}  // namespace qx
