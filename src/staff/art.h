// Text-art works as the staff see them: an ANSI, ASCII, NFO, DIZ, BIN or XBIN file drawn into
// a grid of screen cells (code page 437 characters and PC attributes), read with its SAUCE
// record for width, font and iCE colours. The file's bytes only ever become cells; nothing in
// them reaches the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"

namespace qx {

// What a SAUCE record says, where a file has one.
struct Sauce {
  bool present = false;
  std::string title, author, group, font;  // trailing spaces and zeros gone
  int datatype = 0, filetype = 0;
  int tinfo1 = 0, tinfo2 = 0;
  bool ice = false;  // the blink bit is a bright background
};

// A drawn work: `width` columns, cells row by row.
struct Art {
  int width = 80;
  std::vector<Cell> cells;
  Sauce sauce;
  bool ice = false;      // from SAUCE, or an XBIN's own flag
  bool palette = false;  // an XBIN's own colours, in `colours`
  Rgb colours[16] = {};  // text colours 0-15 as the work wants them shown
  int rows() const { return static_cast<int>(cells.size()) / width; }
  const Cell& at(int col, int row) const {  // 0-based
    return cells[static_cast<std::size_t>(row * width + col)];
  }
};

// The most rows and columns a work is drawn to; what lies beyond is not shown.
constexpr int kArtMaxRows = 5000;
constexpr int kArtMaxCols = 1000;

// Whether a work's name is one of the text-art formats: .ANS .ASC .NFO .DIZ .BIN .XB (any case).
bool artname(std::string_view name);

// The SAUCE record at the end of `bytes`, and how many bytes before it belong to the work.
Sauce readsauce(std::string_view bytes, std::size_t& datalen);

// Draws the work `bytes` named `name` (its extension tells the format).
Art drawart(std::string_view name, std::string_view bytes);

// A cell of a work as the text screen can show it, which has eight background colours and a
// blink bit: a bright background of iCE colours is shown by swapping the colours of a block or
// half block, or as its dim colour where nothing can be swapped; blinking is shown steady.
Cell screencell(const Cell& c, bool ice);

}  // namespace qx
