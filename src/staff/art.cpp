// Text-art works drawn into cells: SAUCE, the ANSI escape codes such art uses, BIN and XBIN.
#include "staff/art.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "staff/folder.h"

namespace qx {
namespace {

// Takes the text after the last dot in lower case, so "X.ANS" gives "ans"; a name without a dot,
// or ending in one, gives the empty string.
std::string extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : lower(name.substr(dot + 1));
}

// Low byte first: 0x50 0x00 reads as 80. The casts keep bytes above 127 from turning negative.
// Nothing is checked here, so the caller must know that at + 1 lies inside b.
int u16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

// A SAUCE text field: its bytes up to the trailing spaces and zeros.
std::string field(std::string_view b, std::size_t at, std::size_t n) {
  std::string s(b.substr(at, n));
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

// The canvas a work is drawn on: rows are added as the drawing reaches them.
struct Canvas {
  // The width must be final before the first cell is drawn: it turns column and row into an index,
  // and a later change would shift the cells already there.
  Art& art;
  // Grows the grid through this row with grey-on-black spaces; a row that exists, or one at or
  // past kArtMaxRows, changes nothing.
  void reach(int row) {
    const int rows = art.rows();
    if (row >= rows && row < kArtMaxRows)
      art.cells.resize(static_cast<std::size_t>((row + 1) * art.width), Cell{32, 7});
  }
  // Positions off the canvas are dropped, so callers need not check the cursor before drawing.
  void put(int col, int row, std::uint8_t ch, std::uint8_t attr) {
    if (col < 0 || col >= art.width || row < 0 || row >= kArtMaxRows) return;
    reach(row);
    art.cells[static_cast<std::size_t>(row * art.width + col)] = Cell{ch, attr};
  }
};

// The ANSI colour numbers 0-7 (red is 1, blue 4) as PC colours (blue is 1, red 4).
constexpr std::uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Runs a cursor over the bytes. Moving it down by escape code adds no rows; they appear once
// something is drawn or a newline reaches them. The work ends where the cursor first gets to
// kArtMaxRows, even if a later code would move it up again.
void drawansi(std::string_view b, Art& art) {
  Canvas cv{art};
  int col = 0, row = 0, savedcol = 0, savedrow = 0;
  int fg = 7, bg = 0;
  bool bold = false, blink = false;
  // Reads the colour state at the moment of each call. After the parameters 1;31;44, fg is 4, bold
  // adds 8 and bg is 1, giving 12 + 16 = 28.
  const auto attr = [&] {
    return static_cast<std::uint8_t>((fg | (bold ? 8 : 0)) | (bg << 4) | (blink ? 0x80 : 0));
  };
  std::size_t i = 0;
  while (i < b.size() && row < kArtMaxRows) {
    const auto c = static_cast<unsigned char>(b[i++]);
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      ++row;
      col = 0;
      cv.reach(row);
    } else if (c == '\t') {
      // Moves to the next multiple of 8 without drawing: column 10 goes to 16, and at width 80
      // column 79 stays where it is.
      col = std::min(art.width - 1, (col / 8 + 1) * 8);
    } else if (c == 27 && i < b.size() && b[i] == '[') {
      // A control sequence: parameters, then a final byte; at most 16 parameters are kept.
      ++i;
      int params[16] = {};
      int n = 0;
      bool any = false;
      while (i < b.size()) {
        const auto p = static_cast<unsigned char>(b[i]);
        if (p >= '0' && p <= '9') {
          // The cap keeps a long row of digits from overflowing the int, and bounds how far one
          // code can move the cursor.
          if (n < 16) params[n] = std::min(params[n] * 10 + (p - '0'), 9999);
          any = true;
        } else if (p == ';') {
          if (n < 16) ++n;
          any = true;
        } else if (p < 0x20 || p > 0x3F) {
          break;  // the final byte, or a byte that ends a broken sequence
        }
        ++i;  // intermediate and private bytes are skipped
      }
      // The data ended inside the sequence, so there is nothing left to carry out or draw.
      if (i >= b.size()) break;
      const auto f = static_cast<unsigned char>(b[i]);
      if (f < 0x40 || f > 0x7E) continue;  // broken: the byte is drawn as it is
      ++i;
      // Semicolons separate, so there is one more parameter than semicolons: "1;31" has n = 1 and
      // count 2. With no digit or semicolon the count is 0, which lets the cases below choose
      // their own defaults.
      const int count = std::min(n + (any ? 1 : 0), 16);
      const int p0 = count > 0 ? params[0] : 0;
      const int step = std::max(p0, 1);
      switch (f) {
        case 'H':
        case 'f':
          // Positions in the file count from 1, and a missing or zero one means 1: "5;10" becomes
          // row 4, column 9.
          row = std::max((count > 0 ? params[0] : 1), 1) - 1;
          col = std::min(std::max((count > 1 ? params[1] : 1), 1) - 1, art.width - 1);
          break;
        case 'A':
          row = std::max(row - step, 0);
          break;
        case 'B':
          row += step;
          break;
        case 'C':
          col = std::min(col + step, art.width - 1);
          break;
        case 'D':
          col = std::max(col - step, 0);
          break;
        case 's':
          savedcol = col;
          savedrow = row;
          break;
        case 'u':
          col = savedcol;
          row = savedrow;
          break;
        case 'J':
          // Only parameter 2 clears. Dropping the cells also drops the row count, so the work is
          // as tall as what is drawn afterwards.
          if (p0 == 2) {
            art.cells.clear();
            col = row = 0;
          }
          break;
        case 'K':
          for (int x = col; x < art.width; ++x) cv.put(x, row, 32, attr());
          break;
        case 'm':
          // Runs at least once, so a bare "m" with no parameters acts as 0 and resets everything.
          for (int k = 0; k < std::max(count, 1); ++k) {
            const int v = count > 0 ? params[k] : 0;
            if (v == 0) {
              fg = 7;
              bg = 0;
              bold = blink = false;
            } else if (v == 1) {
              bold = true;
            } else if (v == 5 || v == 6) {
              blink = true;
            } else if (v == 7) {
              std::swap(fg, bg);
            } else if (v == 22) {
              bold = false;
            } else if (v == 25) {
              blink = false;
            } else if (v >= 30 && v <= 37) {
              fg = kAnsiToPc[v - 30];
            } else if (v == 39) {
              fg = 7;
            } else if (v >= 40 && v <= 47) {
              bg = kAnsiToPc[v - 40];
            } else if (v == 49) {
              bg = 0;
            } else if (v >= 90 && v <= 97) {
              // The bright bit goes into fg itself, not into bold, so a later 22 does not dim it.
              fg = kAnsiToPc[v - 90] | 8;
            }
          }
          break;
        default:  // anything else moves nothing and draws nothing
          break;
      }
    } else {
      cv.put(col, row, c, attr());
      // Wraps as soon as the last column is filled, but leaves the new row uncreated, so a work
      // ending in a full line gets no blank row below it.
      if (++col >= art.width) {
        col = 0;
        ++row;
      }
    }
  }
}

// Character and attribute pairs, `art.width` a row.
void drawpairs(std::string_view b, Art& art) {
  Canvas cv{art};
  // An odd byte at the end is no pair and is left out. At width 160, cell 165 lands in column 5 of
  // row 1.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const int cell = static_cast<int>(i / 2);
    cv.put(cell % art.width, cell / art.width, static_cast<std::uint8_t>(b[i]),
           static_cast<std::uint8_t>(b[i + 1]));
    if (cell / art.width >= kArtMaxRows) break;
  }
}

// An XBIN: its header, then its own palette, a font (which a terminal cannot take, so skipped),
// then pairs, raw or in runs.
void drawxbin(std::string_view b, Art& art) {
  // Each early return leaves the work without cells, and drawart then gives it one blank row.
  if (b.size() < 11 || b.substr(0, 5) != std::string_view("XBIN\x1a", 5)) return;
  const int width = u16(b, 5), height = u16(b, 7), fontsize = static_cast<unsigned char>(b[9]);
  const int flags = static_cast<unsigned char>(b[10]);
  if (width <= 0 || width > kArtMaxCols) return;
  art.width = width;
  // Replaces the value drawart took from the SAUCE record.
  art.ice = (flags & 8) != 0;
  std::size_t at = 11;
  if ((flags & 1) && b.size() >= at + 48) {
    art.palette = true;
    for (int i = 0; i < 16; ++i)
      art.colours[i] = Rgb(b[at + 3 * i], b[at + 3 * i + 1], b[at + 3 * i + 2]);
  }
  // Skipped even when the palette is cut short; the offset then lies past the end and the check
  // below stops the drawing.
  if (flags & 1) at += 48;
  if (flags & 2) at += static_cast<std::size_t>(fontsize) * ((flags & 16) ? 512 : 256);
  if (at >= b.size()) return;
  const std::string_view data = b.substr(at);
  if (!(flags & 4)) {
    // Bytes beyond the size the header gives are not drawn: 80 by 25 takes 4000 bytes.
    drawpairs(data.substr(0, std::min(data.size(), static_cast<std::size_t>(width) * height * 2)),
              art);
    return;
  }
  Canvas cv{art};
  // Bounds the runs below, so one that is longer than the picture is cut off at its last cell.
  const long total = static_cast<long>(width) * std::min(height, kArtMaxRows);
  long cell = 0;
  std::size_t i = 0;
  const auto put = [&](unsigned char ch, unsigned char at2) {
    cv.put(static_cast<int>(cell % width), static_cast<int>(cell / width), ch, at2);
    ++cell;
  };
  while (i < data.size() && cell < total) {
    const auto head = static_cast<unsigned char>(data[i++]);
    // The low six bits hold the run length less one and the top two its type: 0xC4 is type 3 with
    // 5 cells.
    const int n = (head & 63) + 1;
    const int type = head >> 6;
    const auto byte = [&]() -> unsigned char {
      // Past the end this gives 0, so a run cut short is filled out without reading beyond the
      // data.
      return i < data.size() ? static_cast<unsigned char>(data[i++]) : 0;
    };
    if (type == 0) {
      for (int k = 0; k < n && cell < total && i < data.size(); ++k) {
        // The character is read into a variable first because C++ does not fix the order in which
        // arguments are evaluated.
        const unsigned char ch = byte();
        put(ch, byte());
      }
    } else if (type == 1) {
      const unsigned char ch = byte();
      for (int k = 0; k < n && cell < total; ++k) put(ch, byte());
    } else if (type == 2) {
      const unsigned char a = byte();
      for (int k = 0; k < n && cell < total; ++k) put(byte(), a);
    } else {
      const unsigned char ch = byte(), a = byte();
      for (int k = 0; k < n && cell < total; ++k) put(ch, a);
    }
  }
}

}  // namespace

bool artname(std::string_view name) {
  const std::string e = extension(name);
  return e == "ans" || e == "asc" || e == "nfo" || e == "diz" || e == "bin" || e == "xb";
}

Sauce readsauce(std::string_view b, std::size_t& datalen) {
  Sauce s;
  // Set before any return, since the caller passes it in uninitialised; without a record the whole
  // file is the work.
  datalen = b.size();
  if (b.size() < 128 || b.substr(b.size() - 128, 7) != "SAUCE00") return s;
  const std::string_view r = b.substr(b.size() - 128);
  s.present = true;
  s.title = field(r, 7, 35);
  s.author = field(r, 42, 20);
  s.group = field(r, 62, 20);
  s.datatype = static_cast<unsigned char>(r[94]);
  s.filetype = static_cast<unsigned char>(r[95]);
  s.tinfo1 = u16(r, 96);
  s.tinfo2 = u16(r, 98);
  const int comments = static_cast<unsigned char>(r[104]);
  s.ice = (static_cast<unsigned char>(r[105]) & 1) != 0;
  s.font = field(r, 106, 22);
  datalen = b.size() - 128;
  // A comment block before the record, "COMNT" and 64 bytes a line.
  const std::size_t block = 5 + static_cast<std::size_t>(comments) * 64;
  // The parts come off from the end backwards. Of 1000 bytes, the record leaves 872, a block of 2
  // comment lines (133 bytes) leaves 739, and an end-of-file character leaves 738.
  if (comments > 0 && datalen >= block && b.substr(datalen - block, 5) == "COMNT") datalen -= block;
  // The end-of-file character before the record belongs to neither.
  if (datalen > 0 && b[datalen - 1] == 0x1a) --datalen;
  return s;
}

// The record is read first because it can set the width, which must be known before drawing
// starts. An extension other than "xb" or "bin" is drawn as ANSI text.
Art drawart(std::string_view name, std::string_view bytes) {
  Art art;
  std::size_t datalen;
  art.sauce = readsauce(bytes, datalen);
  art.ice = art.sauce.ice;
  std::string_view data = bytes.substr(0, datalen);
  const std::string e = extension(name);
  if (e == "xb") {
    drawxbin(data, art);
  } else if (e == "bin") {
    art.width = 160;
    // The file type holds half the width here, so 80 means 160 columns.
    if (art.sauce.present && art.sauce.datatype == 5 && art.sauce.filetype > 0)
      art.width = art.sauce.filetype * 2;
    drawpairs(data, art);
  } else {
    if (const std::size_t eof = data.find('\x1a'); eof != std::string_view::npos)
      data = data.substr(0, eof);
    if (art.sauce.present && art.sauce.datatype == 1 && art.sauce.tinfo1 > 0)
      art.width = std::min<int>(art.sauce.tinfo1, kArtMaxCols);
    drawansi(data, art);
  }
  // Guarantees at least one row, also for empty or refused input.
  if (art.cells.empty()) art.cells.resize(static_cast<std::size_t>(art.width), Cell{32, 7});
  return art;
}

// The result never has the blink bit set, as every background passed to make is below 8.
Cell screencell(const Cell& c, bool ice) {
  const int fg = c.attr & 15;
  const int bg = ((c.attr >> 4) & 7) | (ice && (c.attr & 0x80) ? 8 : 0);
  const auto make = [](int ch, int f, int b) {
    return Cell{static_cast<std::uint8_t>(ch), static_cast<std::uint8_t>(f | (b << 4))};
  };
  if (bg < 8) return make(c.ch, fg, bg);
  // A bright background: what the cell shows in it is drawn in the foreground instead.
  switch (c.ch) {
    case 0:
    case 32:
    case 255:
      return make(219, bg, 0);
    case 219:
      // A full block hides its background, so that can be dropped without a visible change.
      return make(219, fg, 0);
    case 220:  // lower half: the upper half shows the background
      // With ice, attribute 0x94 has foreground 4 on background 9; it becomes character 223 with
      // attribute 0x49, the same picture. The foreground must be below 8 because it turns into the
      // background.
      if (fg < 8) return make(223, bg, fg);
      break;
    case 223:
      if (fg < 8) return make(220, bg, fg);
      break;
    case 221:
      if (fg < 8) return make(222, bg, fg);
      break;
    case 222:
      if (fg < 8) return make(221, bg, fg);
      break;
  }
  // Reached when no swap helps, as with text or two bright colours: the background loses its
  // bright bit, 9 becoming 1.
  return make(c.ch, fg, bg & 7);
}

}  // namespace qx
