// The renderer's byte stream, fed to a terminal emulator (libvterm), must reproduce video memory
// cell for cell (glyph and colour) in every colour mode and character set: after whole images,
// palette-only changes, fades, partial updates, in a larger terminal and after resizes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>

#include "e2e/pty_harness.h"
#include "machine/cp437.h"
#include "machine/headless.h"
#include "machine/terminal/renderer.h"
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

struct Term {
  Term(ColorMode mode, Charset charset, int rows = kRows, int cols = kCols)
      : opt{mode, charset, 25, false, false}, renderer(opt), screen(rows, cols) {
    renderer.resize(rows, cols);
  }
  // Renders one frame into the emulator; returns its bytes.
  std::string frame(const Machine& m) {
    std::string out;
    renderer.frame(m, out);
    screen.feed(opt.charset == Charset::cp437 ? cp437_to_utf8(out) : out);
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
        switch (opt.color) {
          case ColorMode::truecolor:
            if (s.fg != true_rgb(dac, fg) || s.bg != true_rgb(dac, bg)) return where + "colour";
            break;
          case ColorMode::c256:
            // The colour sent is the nearest the standard 256-colour palette has (libvterm's
            // own cube differs from the standard one, so the index is what counts).
            for (auto [index, want] : {std::pair{s.fg_index, true_rgb(dac, fg)},
                                       std::pair{s.bg_index, true_rgb(dac, bg)}}) {
              if (index < 16) return where + "not a 256-colour entry";
              if (dist(xterm256(index), want) != nearest_dist(want))
                return where + "not the nearest colour";
            }
            break;
          case ColorMode::c16:
            if (s.fg_index != kAnsi[fg] || s.bg_index != kAnsi[bg]) return where + "ANSI colour";
            break;
          case ColorMode::palette:
            if (s.fg_index != kAnsi[fg] || s.bg_index != kAnsi[bg]) return where + "ANSI colour";
            if (s.fg != true_rgb(dac, fg) || s.bg != true_rgb(dac, bg))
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

TEST(Renderer, CentredInALargerTerminalWithMarginsInEntryZerosColour) {
  for (ColorMode mode : {ColorMode::truecolor, ColorMode::palette}) {
    SCOPED_TRACE(color_mode_name(mode));
    HeadlessMachine m;
    Console con(m);
    Palette pal(con);
    con.puttext(1, 1, 80, 25, MAINMENU);
    pal.getpal();
    Term t(mode, Charset::utf8, 40, 120);
    t.frame(m);
    ASSERT_EQ(t.mismatch(m), "") << t.screen.dump();
    auto margins_are = [&](std::uint32_t want) {
      for (auto [row, col] : {std::pair{1, 1}, {40, 120}, {20, 1}, {20, 20}, {20, 101},
                              {20, 120}, {7, 60}, {33, 60}})
        if (t.screen.cell(row, col).bg != want) return false;
      return true;
    };
    EXPECT_TRUE(margins_are(true_rgb(m.dac(), 0)));
    // Half way through a fade out the border has turned half blue, like the screen.
    for (int i = 0; i < 256; ++i) m.write_dac(i, Rgb{0, 0, 31});
    t.frame(m);
    EXPECT_EQ(t.mismatch(m), "");
    EXPECT_TRUE(margins_are(pty::rgb(0, 0, 31 * 255 / 63))) << t.screen.dump();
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
  EXPECT_EQ(Renderer(o).palette_reset(), "\x1b]104\x1b\\");
  o.st_like = true;
  const std::string st = Renderer(o).palette_reset();
  EXPECT_NE(st.find("\x1b]104;0\x1b\\"), std::string::npos);
  EXPECT_NE(st.find("\x1b]104;15\x1b\\"), std::string::npos);
  o.st_like = false;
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

TEST(TermOptions, DetectionAndOverrides) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> env;
    ColorMode color;
    Charset charset;
    int esc_ms;
  };
  const Row rows[] = {
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"LANG", "en_US.UTF-8"}},
       ColorMode::truecolor, Charset::utf8, 25},
      {{{"TERM", "xterm-256color"}, {"LANG", "C.utf8"}}, ColorMode::c256, Charset::utf8, 25},
      {{{"TERM", "tmux-256color"}, {"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, ColorMode::c256,
       Charset::cp437, 25},
      {{{"TERM", "linux"}, {"COLORTERM", "truecolor"}, {"LC_CTYPE", "de_DE.UTF-8"}},
       ColorMode::c16, Charset::utf8, 25},
      {{{"TERM", "xterm-kitty"}, {"SSH_CONNECTION", "1 2 3 4"}}, ColorMode::truecolor,
       Charset::cp437, 100},
      {{{"TERM", "vt100"}, {"SSH_TTY", "/dev/pts/3"}, {"QX_ESCDELAY", "40"}}, ColorMode::c16,
       Charset::cp437, 40},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "24bit"}, {"QX_COLOR", "palette"},
        {"QX_CHARSET", "cp437"}, {"LANG", "C.UTF-8"}},
       ColorMode::palette, Charset::cp437, 25},
      {{{"TERM", "linux"}, {"QX_COLOR", "256"}, {"QX_CHARSET", "utf8"}}, ColorMode::c256,
       Charset::utf8, 25},
      {{{"TERM", "xterm"}, {"QX_COLOR", "bogus"}, {"QX_ESCDELAY", "x"}}, ColorMode::c16,
       Charset::cp437, 25},
  };
  for (const Row& r : rows) {
    const TermOptions o = detect_options([&](const char* n) -> const char* {
      for (auto [k, v] : r.env)
        if (std::string(k) == n) return v;
      return nullptr;
    });
    std::string env;
    for (auto [k, v] : r.env) env += std::string(k) + "=" + v + " ";
    EXPECT_EQ(o.color, r.color) << env;
    EXPECT_EQ(o.charset, r.charset) << env;
    EXPECT_EQ(o.esc_delay_ms, r.esc_ms) << env;
  }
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
