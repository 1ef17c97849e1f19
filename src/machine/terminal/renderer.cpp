#include "machine/terminal/renderer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/cp437.h"

namespace qx {
namespace {

// A blank shows only its background: its foreground matters only under a shown cursor, which
// some terminals draw in it.
bool blank(std::uint8_t ch) { return ch == 0 || ch == 32; }

constexpr std::uint32_t pack(int r, int g, int b) {
  return static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
         static_cast<std::uint32_t>(b);
}

void append_int(std::string& out, unsigned v) {
  char buf[12];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void append_hex2(std::string& out, int v) {
  static const char digits[] = "0123456789abcdef";
  out += digits[(v >> 4) & 15];
  out += digits[v & 15];
}

// Raw code page 437 output never sends a control byte: the codes whose glyphs sit on C0
// controls (and DEL) go out as a printable look-alike.
std::uint8_t cp437_printable(std::uint8_t ch) {
  switch (ch) {
    case 0: return 32;
    case 7: return 249;  // bullet -> small bullet
    case 9: return 'o';  // circle
    case 16: case 26: return '>';
    case 17: case 27: return '<';
    case 24: case 30: return '^';
    case 25: case 31: return 'v';
    case 18: case 29: return 179;  // double arrows -> line
    default: return ch < 32 || ch == 127 ? 254 : ch;
  }
}

// An ANSI-BBS terminal shows the control-range codes as their glyphs, all but the few it acts
// on: those go out as a printable look-alike.
std::uint8_t bbs_glyph(std::uint8_t ch) {
  switch (ch) {
    case 0:   // NUL: nothing shown
    case 7:   // BEL: a beep
    case 8:   // BS: one column back
    case 9:   // TAB: to the next tab stop
    case 10:  // LF: a line down
    case 11:  // VT
    case 12:  // FF: clears the screen
    case 13:  // CR: to the first column
    case 27:  // ESC: begins a sequence
    case 127:
      return cp437_printable(ch);
    default:
      return ch;
  }
}

}  // namespace

int nearest256(int r, int g, int b) {
  static const int levels[6] = {0, 95, 135, 175, 215, 255};
  auto nearest_level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(levels[i] - v) < std::abs(levels[best] - v)) best = i;
    return best;
  };
  auto dist = [&](int rr, int gg, int bb) {
    return (rr - r) * (rr - r) + (gg - g) * (gg - g) + (bb - b) * (bb - b);
  };
  const int ri = nearest_level(r), gi = nearest_level(g), bi = nearest_level(b);
  int best = 16 + 36 * ri + 6 * gi + bi;
  int best_d = dist(levels[ri], levels[gi], levels[bi]);
  for (int i = 0; i < 24; ++i) {
    const int v = 8 + 10 * i;
    const int d = dist(v, v, v);
    if (d < best_d) {
      best_d = d;
      best = 232 + i;
    }
  }
  return best;
}

Renderer::Renderer(const TermOptions& options) : opt_(options) {}

void Renderer::resize(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
  top_ = rows > kRows ? (rows - kRows) / 2 : 0;
  left_ = cols > kCols ? (cols - kCols) / 2 : 0;
  small_shown_ = false;
  invalidate();
}

void Renderer::invalidate() {
  full_ = true;
  small_shown_ = false;
}

std::uint32_t Renderer::value(const Dac& dac, int pc) const {
  switch (opt_.color) {
    case ColorMode::truecolor: {
      const Rgb& c = dac[static_cast<std::size_t>(dac_entry(pc))];
      return pack(rgb8(c.r), rgb8(c.g), rgb8(c.b));
    }
    case ColorMode::c256: {
      const Rgb& c = dac[static_cast<std::size_t>(dac_entry(pc))];
      return static_cast<std::uint32_t>(nearest256(rgb8(c.r), rgb8(c.g), rgb8(c.b)));
    }
    case ColorMode::c16:
    case ColorMode::palette: return static_cast<std::uint32_t>(ansi_colour(pc));
  }
  return 0;
}

void Renderer::colours(const Dac& dac, std::uint32_t fg[16], std::uint32_t bg[8]) const {
  for (int c = 0; c < 16; ++c) fg[c] = value(dac, c);
  for (int c = 0; c < 8; ++c) bg[c] = fg[c];
}

void Renderer::append_sgr_colour(std::string& out, std::uint32_t v, bool background) const {
  switch (opt_.color) {
    case ColorMode::truecolor:
      out += background ? "48;2;" : "38;2;";
      append_int(out, v >> 16);
      out += ';';
      append_int(out, (v >> 8) & 255);
      out += ';';
      append_int(out, v & 255);
      break;
    case ColorMode::c256:
      out += background ? "48;5;" : "38;5;";
      append_int(out, v);
      break;
    case ColorMode::c16:
    case ColorMode::palette:
      // 30-37 / 40-47, the bright set 90-97. The Linux console shows bright foregrounds through
      // bold and takes 90-97 as bold plus the colour, which 30-37 does not undo: there the
      // foreground is 30-37 with bold (1) or normal intensity (22) put before it by sgr().
      // ANSI-BBS terminals know 30-37 and 40-47 only: bright is bold there too.
      if ((opt_.linux_console || opt_.bbs) && !background)
        append_int(out, 30 + (v & 7));
      else
        append_int(out, (v < 8 ? (background ? 40 : 30) : (background ? 100 : 90)) + (v & 7));
      break;
  }
}

void Renderer::sgr(std::string& out, std::uint32_t fg, std::uint32_t bg) {
  bool set_fg = fg != pen_fg_, set_bg = bg != pen_bg_;
  if (!set_fg && !set_bg) return;
  out += "\x1b[";  // SGR: select colours
  const bool console16 = (opt_.linux_console || opt_.bbs) &&
                         (opt_.color == ColorMode::c16 || opt_.color == ColorMode::palette);
  // The pen's intensity is known whenever its foreground is: only sgr() sets either.
  if (set_fg && console16 && (pen_fg_ == kUnknown || (pen_fg_ >= 8) != (fg >= 8))) {
    if (opt_.bbs && fg < 8) {
      // ANSI-BBS terminals have no normal intensity (22): a reset (0) ends bold, and the
      // background with it.
      out += "0;";
      set_bg = true;
    } else {
      out += fg >= 8 ? "1;" : "22;";  // bold (bright) or normal intensity
    }
  }
  if (set_fg) append_sgr_colour(out, fg, false);
  if (set_fg && set_bg) out += ';';
  if (set_bg) append_sgr_colour(out, bg, true);
  out += 'm';
  pen_fg_ = fg;
  pen_bg_ = bg;
}

void Renderer::glyph(std::string& out, std::uint8_t ch) const {
  if (opt_.charset == Charset::utf8)
    append_utf8(out, ch);
  else if (opt_.bbs)
    out += static_cast<char>(bbs_glyph(ch));
  else
    out += static_cast<char>(cp437_printable(ch));
}

std::size_t Renderer::glyph_size(std::uint8_t ch) const {
  if (opt_.charset == Charset::cp437) return 1;
  const char32_t u = kCp437[ch];
  return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

std::string Renderer::move_seq(int row, int col) const {
  auto digits = [](int n) { return n >= 100 ? 3 + (n >= 1000) + (n >= 10000) : 1 + (n >= 10); };
  // CSI n <final>, n left out when it is 1.
  auto csi_size = [&](int n) { return 3 + (n != 1 ? digits(n) : 0); };
  auto csi = [](std::string& s, int n, char final_byte) {
    s += "\x1b[";
    if (n != 1) append_int(s, static_cast<unsigned>(n));
    s += final_byte;
  };
  // CUP: absolute row and column.
  int best =
      3 + (row != 0 || col != 0 ? digits(row + 1) : 0) + (col != 0 ? 1 + digits(col + 1) : 0);
  // Or a move to the row (VPA, CUD or CUU) and one along it (CHA, CUF or CUB), each in its
  // shortest form, when the cursor's place is known.
  char vertical = 0, across = 0;
  int vn = 0, an = 0;
  if (cur_row_ >= 0 && cur_col_ >= 0) {
    int v_size = 0, a_size = 0;
    if (row != cur_row_) {
      const int rel = row > cur_row_ ? row - cur_row_ : cur_row_ - row;
      vertical = 'd', vn = row + 1, v_size = csi_size(vn);  // VPA: row in this column
      if (opt_.bbs || csi_size(rel) < v_size)               // ANSI-BBS terminals know no VPA
        vertical = row > cur_row_ ? 'B' : 'A', vn = rel, v_size = csi_size(rel);
    }
    if (col != cur_col_) {
      const int rel = col > cur_col_ ? col - cur_col_ : cur_col_ - col;
      across = 'G', an = col + 1, a_size = csi_size(an);  // CHA: column in this row
      if (opt_.bbs || csi_size(rel) < a_size)             // nor CHA
        across = col > cur_col_ ? 'C' : 'D', an = rel, a_size = csi_size(rel);
    }
    if (v_size + a_size < best) {
      std::string s;
      if (vertical) csi(s, vn, vertical);
      if (across) csi(s, an, across);
      return s;
    }
  }
  std::string s = "\x1b[";
  if (row != 0 || col != 0) {
    append_int(s, static_cast<unsigned>(row + 1));
    if (col != 0) {
      s += ';';
      append_int(s, static_cast<unsigned>(col + 1));
    }
  }
  return s += 'H';
}

void Renderer::move(std::string& out, int row, int col) {
  if (row == cur_row_ && col == cur_col_) return;
  out += move_seq(row, col);
  cur_row_ = row;
  cur_col_ = col;
}

void Renderer::palette(const Dac& dac, std::string& out) {
  for (int pc = 0; pc < 16; ++pc) {
    const Rgb c = dac[static_cast<std::size_t>(dac_entry(pc))];
    const int n = ansi_colour(pc);
    if (pal_known_[static_cast<std::size_t>(n)] && pal_sent_[static_cast<std::size_t>(n)] == c)
      continue;
    if (opt_.linux_console) {
      out += "\x1b]P";  // Linux console: set palette entry n to rrggbb
      out += "0123456789abcdef"[n];
      append_hex2(out, rgb8(c.r));
      append_hex2(out, rgb8(c.g));
      append_hex2(out, rgb8(c.b));
    } else {
      out += "\x1b]4;";  // OSC 4: set palette entry n
      append_int(out, static_cast<unsigned>(n));
      out += ";rgb:";
      append_hex2(out, rgb8(c.r));
      out += '/';
      append_hex2(out, rgb8(c.g));
      out += '/';
      append_hex2(out, rgb8(c.b));
      out += "\x1b\\";
    }
    pal_known_[static_cast<std::size_t>(n)] = true;
    pal_sent_[static_cast<std::size_t>(n)] = c;
  }
}

std::string Renderer::cursor_reset(const Found& found) const {
  if (opt_.bbs) return {};                         // one shape only
  if (opt_.linux_console) return "\x1b[?0c";       // Linux console: default cursor
  if (found.cursor_shape >= 0)                     // DECSCUSR: the shape reported
    return "\x1b[" + std::to_string(found.cursor_shape) + " q";
  // DECSCUSR 0 is the terminal's default shape, but rxvt takes it as a blinking block, and
  // keeps the last shape set through its own reset: a steady block, as it starts out.
  return opt_.rxvt ? "\x1b[2 q" : "\x1b[0 q";
}

std::string Renderer::palette_reset(const Found& found) const {
  if (opt_.color != ColorMode::palette && !found.palette_asked) return {};
  if (opt_.linux_console) return "\x1b]R";  // Linux console: default palette
  std::string s;
  if (opt_.bbs) {
    s = "\x1b]104\x1b\\";  // OSC 104: reset the whole palette
    if (!opt_.st_like) return s;
  }
  // Outside palette mode only the probe entry was changed. A bare OSC 104 is not sent: mlterm
  // and st ignore it, mlterm drops the byte after it and rxvt shows the backslash of its ST.
  for (unsigned n = 0; n < 16; ++n) {
    if (opt_.color != ColorMode::palette && n != kProbeEntry) continue;
    const std::string& was = found.palette[n];
    s += was.empty() || opt_.bbs ? "\x1b]104;" : "\x1b]4;";  // OSC 104 ; n: reset entry n
    append_int(s, n);                                        // OSC 4 ; n ; rgb:…: set it
    if (!was.empty() && !opt_.bbs) s += ";" + was;
    s += "\x1b\\";
  }
  return s;
}

void Renderer::blanks(std::string& out, int row, int col, int n) {
  move(out, row, col);
  out.append(static_cast<std::size_t>(n), ' ');
  if (col + n >= cols_)
    cur_row_ = cur_col_ = -1;  // waiting to wrap after the last column
  else
    cur_col_ = col + n;
}

void Renderer::margins(std::string& out, std::uint32_t fg, std::uint32_t bg) {
  // Erasing fills with the current background colour; the foreground does not matter.
  sgr(out, pen_fg_ == kUnknown ? fg : pen_fg_, bg);
  margin_bg_ = bg;
  const int right = left_ + kCols;  // first column right of the screen
  if (!opt_.bce) {
    // Erasing would fill with the terminal's default colour: write blanks in the colour. Only a
    // band around the screen is painted, so a huge window cannot make a frame huge.
    const int row0 = std::max(0, top_ - kPaintedRows),
              row1 = std::min(rows_, top_ + kRows + kPaintedRows);
    const int col0 = std::max(0, left_ - kPaintedCols),
              col1 = std::min(cols_, right + kPaintedCols);
    for (int r = row0; r < row1; ++r) {
      if (r < top_ || r >= top_ + kRows) {
        blanks(out, r, col0, col1 - col0);
        continue;
      }
      if (col0 < left_) blanks(out, r, col0, left_ - col0);
      if (right < col1) blanks(out, r, right, col1 - right);
    }
    return;
  }
  // Everything above the screen and the left margin of its first row, the margins of each of its
  // rows, then everything below: the same few sequences at any size.
  if (top_ > 0 || left_ > 0) {
    if (left_ > 0)
      move(out, top_, left_ - 1);
    else
      move(out, top_ - 1, cols_ - 1);
    out += "\x1b[1J";  // ED 1: erase from the screen's start to the cursor
  }
  for (int r = top_; r < top_ + kRows; ++r) {
    if (left_ > 0 && r > top_) {
      move(out, r, left_ - 1);
      out += "\x1b[1K";  // EL 1: erase from the line's start to the cursor
    }
    if (right < cols_ && r < top_ + kRows - 1) {
      move(out, r, right);
      out += "\x1b[K";  // EL 0: erase from the cursor to the line's end
    }
  }
  if (right < cols_ || top_ + kRows < rows_) {
    if (right < cols_)
      move(out, top_ + kRows - 1, right);
    else
      move(out, top_ + kRows, 0);
    out += "\x1b[J";  // ED 0: erase from the cursor to the screen's end
  }
}

void Renderer::cursor(const Machine& m, std::string& out) {
  if (m.cursor_shape == CursorShape::hidden) {
    if (visible_sent_ != 0) out += "\x1b[?25l";  // hide the cursor
    visible_sent_ = 0;
    return;
  }
  int col = m.cursor_col < 1 ? 1 : m.cursor_col > kCols ? kCols : m.cursor_col;
  int row = m.cursor_row < 1 ? 1 : m.cursor_row > kRows ? kRows : m.cursor_row;
  move(out, top_ + row - 1, left_ + col - 1);
  // DECSCUSR: 2 steady block; 3 blinking underline, the PC's normal cursor. The Linux console
  // has its own form: CSI ? 6 c full block, CSI ? 2 c underline.
  const int shape = m.cursor_shape == CursorShape::block ? 2 : 3;
  if (shape_sent_ != shape && !opt_.bbs) {  // ANSI-BBS terminals have one cursor shape
    if (opt_.linux_console)
      out += shape == 2 ? "\x1b[?6c" : "\x1b[?2c";
    else
      out += shape == 2 ? "\x1b[2 q" : "\x1b[3 q";
    shape_sent_ = shape;
  }
  if (visible_sent_ != 1) out += "\x1b[?25h";  // show the cursor
  visible_sent_ = 1;
}

void Renderer::small_message(std::string& out) {
  out += "\x1b[0m\x1b[2J\x1b[?25l";  // attributes off, clear, hide the cursor
  pen_fg_ = pen_bg_ = kUnknown;
  visible_sent_ = 0;
  char size[64];
  std::snprintf(size, sizeof size, "(it is %dx%d now)", cols_, rows_);
  // A board's caller may have no way to change the window's size: Esc goes back to the board.
  // SyncTERM, the BBS terminal most callers use, is 80x24 by default with its status line shown.
  const std::string lines[4] = {
      "Please make this window at least 80x25.", size,
      "SyncTERM: hide its status line (the entry's Status Line Visibility, or -c).",
      "Or press Esc to go back to the board."};
  const int n = opt_.bbs ? 4 : 2;
  // A size of 0 is one the terminal did not tell (no window): the message goes at the top.
  const int rows = rows_ > 0 ? rows_ : n, cols = cols_ > 0 ? cols_ : kCols;
  for (int i = 0; i < n; ++i) {
    std::string text = lines[i].substr(0, static_cast<std::size_t>(cols));
    const int row = rows / 2 - 1 + i;
    if (row < 0 || row >= rows) continue;
    cur_row_ = cur_col_ = -1;
    move(out, row, (cols - static_cast<int>(text.size())) / 2);
    out += text;
  }
  cur_row_ = cur_col_ = -1;
  small_shown_ = true;
  full_ = true;  // the screen comes back whole once the window is large enough
}

void Renderer::looks(const Machine& m, std::array<std::uint32_t, 16>& colours) const {
  // In palette mode the cells name ANSI colours and the terminal's palette shows the DAC: the
  // DAC's entries are what a frame shows. Otherwise the colour values the cells are sent in.
  for (int pc = 0; pc < 16; ++pc) {
    const Rgb& c = m.dac()[static_cast<std::size_t>(dac_entry(pc))];
    colours[static_cast<std::size_t>(pc)] =
        opt_.color == ColorMode::palette ? pack(c.r, c.g, c.b) : value(m.dac(), pc);
  }
}

bool Renderer::same_as_seen(const Machine& m, const std::array<std::uint32_t, 16>& colours) const {
  return seen_.valid && !full_ && !rest_ && m.cursor_col == seen_.cursor_col &&
         m.cursor_row == seen_.cursor_row && m.cursor_shape == seen_.cursor_shape &&
         colours == seen_.colours &&
         std::memcmp(m.video().data(), seen_.video.data(), sizeof seen_.video) == 0;
}

bool Renderer::unchanged(const Machine& m) const {
  if (too_small()) return small_shown_;
  std::array<std::uint32_t, 16> colours;
  looks(m, colours);
  return same_as_seen(m, colours);
}

int Renderer::recolours(const Machine& m) const {
  if (too_small() || !seen_.valid || full_ || m.cursor_col != seen_.cursor_col ||
      m.cursor_row != seen_.cursor_row || m.cursor_shape != seen_.cursor_shape ||
      std::memcmp(m.video().data(), seen_.video.data(), sizeof seen_.video) != 0)
    return 0;
  std::array<std::uint32_t, 16> colours;
  looks(m, colours);
  int off = 0;
  for (std::size_t pc = 0; pc < colours.size(); ++pc) off += colours[pc] != seen_.colours[pc];
  return off;
}

void Renderer::frame(const Machine& m, std::string& out, std::size_t most) {
  render(m, false, out, most);
}

void Renderer::drawn(const Machine& m, std::string& out) { render(m, true, out); }

void Renderer::render(const Machine& m, bool keep_colours, std::string& out, std::size_t most) {
  if (too_small()) {
    if (!small_shown_) small_message(out);
    return;
  }
  // Every cell, the cursor, the margins and the palette already show this: the frame would be
  // empty.
  std::array<std::uint32_t, 16> look;
  looks(m, look);
  if (same_as_seen(m, look)) return;
  // Drawn in the colours the terminal has, only the cells the program drew since the last frame
  // go: the others may wait for colours (a frame cut short, the palette's changes).
  const bool only_drawn = keep_colours && seen_.valid && !full_;
  if (!only_drawn) seen_.video = m.video();  // else after the cells, which are compared with it
  // Drawn in the colours the terminal has, the screen still looks as before in its colours.
  if (!keep_colours || full_ || !seen_.valid) seen_.colours = look;
  seen_.cursor_col = m.cursor_col;
  seen_.cursor_row = m.cursor_row;
  seen_.cursor_shape = m.cursor_shape;
  seen_.valid = true;
  std::string body;
  body.reserve(kBodyReserve);  // one allocation for most frames, not one per doubling
  std::uint32_t fg[16], bg[8];
  const bool full = full_;
  keep_colours = keep_colours && !full;
  if (keep_colours) {
    std::copy(colours_sent_.begin(), colours_sent_.end(), fg);
    std::copy(colours_sent_.begin(), colours_sent_.begin() + 8, bg);
  } else {
    colours(m.dac(), fg, bg);
    std::copy(fg, fg + 16, colours_sent_.begin());
  }
  if (full) {
    body += "\x1b[0m";  // SGR 0: no bold, underline, reverse left from before
    pen_fg_ = pen_bg_ = kUnknown;
    cur_row_ = cur_col_ = -1;
    shape_sent_ = visible_sent_ = -1;
    pal_known_.fill(false);
  }
  if (opt_.color == ColorMode::palette && !keep_colours) palette(m.dac(), body);
  const bool larger = rows_ > kRows || cols_ > kCols;
  if (full && opt_.bce) {
    // Clear in DAC entry 0's colour: that paints the margins of a larger terminal, and every
    // cell is a blank in it.
    sgr(body, fg[7], bg[0]);
    body += "\x1b[2J";  // ED 2: erase the whole screen
    margin_bg_ = bg[0];
    shown_.fill(Shown{kUnknown, bg[0], 32});
  } else if (full) {
    body += "\x1b[2J";  // ED 2, in the default colours: the cells and margins are written over
    shown_.fill(Shown{});
    if (larger) margins(body, fg[7], bg[0]);
  } else if (bg[0] != margin_bg_ && larger) {
    margins(body, fg[7], bg[0]);
  }
  margin_bg_ = bg[0];

  // The cell under the cursor, when it is shown, -1 when not.
  int cursor_at = -1;
  if (m.cursor_shape != CursorShape::hidden)
    cursor_at =
        (std::clamp(m.cursor_row, 1, kRows) - 1) * kCols + std::clamp(m.cursor_col, 1, kCols) - 1;
  auto loose = [cursor_at](const Cell& c, std::size_t i) {
    return blank(c.ch) && static_cast<int>(i) != cursor_at;  // its foreground does not matter
  };
  bool cut = false, left = false;  // the frame was cut short; cells were left for the next
  for (int r = 0; r < kRows && !cut; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const std::size_t i = static_cast<std::size_t>(r * kCols + c);
      const Cell& cell = m.video()[i];
      Shown now{fg[cell.attr & 15], bg[(cell.attr >> 4) & 7], cell.ch};
      Shown& was = shown_[i];
      const bool free_fg = loose(cell, i);
      if (was.bg == now.bg && (free_fg ? blank(was.ch) : was.ch == now.ch && was.fg == now.fg))
        continue;
      if (only_drawn && cell == seen_.video[i]) {
        left = true;
        continue;
      }
      // The frame is as large as it may be: this cell and those after it wait for the next.
      if (most > 0 && body.size() >= most) {
        cut = true;
        break;
      }
      const int row = top_ + r, col = left_ + c;
      if (free_fg && opt_.bce && !opt_.bbs) {
        // A run of changed blanks in one colour is erased (in the current background) rather
        // than written (ECH, which ANSI.SYS did not know).
        int n = 1;
        for (std::size_t j = i + 1; c + n < kCols; ++j, ++n) {
          const Cell& next = m.video()[j];
          if (!loose(next, j) || bg[(next.attr >> 4) & 7] != now.bg ||
              (shown_[j].bg == now.bg && blank(shown_[j].ch)))
            break;
        }
        if (n >= kEraseRun) {
          move(body, row, col);
          sgr(body, pen_fg_ == kUnknown ? now.fg : pen_fg_, now.bg);
          body += "\x1b[";  // ECH: erase n characters from the cursor, which stays
          append_int(body, static_cast<unsigned>(n));
          body += 'X';
          for (int k = 0; k < n; ++k)
            shown_[i + static_cast<std::size_t>(k)] = {kUnknown, now.bg, 32};
          c += n - 1;
          continue;
        }
      }
      // A short gap of unchanged cells in the current colours is cheaper to write again than
      // to jump over.
      if (row == cur_row_ && col > cur_col_ && cur_col_ >= left_) {
        std::size_t cost = 0;
        bool same_pen = true;
        const std::size_t first = static_cast<std::size_t>(r * kCols + cur_col_ - left_);
        for (std::size_t j = first; j < i && same_pen; ++j) {
          const Shown& gap = shown_[j];
          same_pen = gap.bg == pen_bg_ && ((blank(gap.ch) && static_cast<int>(j) != cursor_at) ||
                                           (gap.fg == pen_fg_ && gap.ch >= 32 && gap.ch != 127));
          cost += glyph_size(gap.ch);
        }
        if (same_pen && cost <= move_seq(row, col).size()) {
          for (std::size_t j = first; j < i; ++j) {
            glyph(body, shown_[j].ch);
            shown_[j].fg = pen_fg_;
          }
          cur_col_ = col;
        }
      }
      move(body, row, col);
      // A blank keeps the pen's foreground, which saves changing it back and forth.
      if (free_fg && pen_fg_ != kUnknown) now.fg = pen_fg_;
      sgr(body, now.fg, now.bg);
      glyph(body, now.ch);
      was = now;
      // After the last column the cursor waits to wrap; after a glyph some terminals draw
      // double width (the C0 pictures) its place is not certain either.
      if (col + 1 >= cols_ ||
          (opt_.charset == Charset::utf8 && now.ch != 0 && (now.ch < 32 || now.ch == 127)))
        cur_row_ = cur_col_ = -1;
      else
        ++cur_col_;
    }
  }
  rest_ = cut || left;
  if (only_drawn) seen_.video = m.video();
  cursor(m, body);
  full_ = false;
  if (body.empty()) return;
  // Large frames are bracketed as one synchronised update where the terminal supports it.
  const bool sync = body.size() > 1024 && !opt_.bbs;
  if (!sync && out.empty()) {
    out.swap(body);  // the frame as it is, without a copy
    return;
  }
  if (sync) out += "\x1b[?2026h";  // begin synchronised update
  out += body;
  if (sync) out += "\x1b[?2026l";  // end synchronised update
}

std::string Renderer::line(const Machine& m, int row) const {
  std::string out;
  int last = kCols;
  while (last > 0) {
    const Cell& c = m.at(last, row);
    const bool blank = c.ch == 0 || c.ch == 32 || c.ch == 255;
    if (!blank || ((c.attr >> 4) & 7) != 0) break;
    --last;
  }
  std::uint32_t fg[16], bg[8];
  colours(m.dac(), fg, bg);
  Renderer pen(opt_);  // a fresh pen: nothing about the colours on the line is known yet
  for (int col = 1; col <= last; ++col) {
    const Cell& c = m.at(col, row);
    pen.sgr(out, fg[c.attr & 15], bg[(c.attr >> 4) & 7]);
    glyph(out, c.ch);
  }
  out += "\x1b[0m\r\n";  // attributes off, new line
  return out;
}

}  // namespace qx
