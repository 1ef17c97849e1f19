// The renderer: turns the machine's video memory, DAC and cursor into the bytes that bring a
// terminal from the last frame it was sent to the present state. It keeps what each cell shows
// (glyph and final colours), the terminal's pen, cursor and palette, so a frame carries only the
// cells whose look changed, one colour change per run and short cursor moves. It does no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "machine/machine.h"
#include "machine/terminal/term_options.h"

namespace qx {

// A DAC component (0-63) on the 0-255 scale of a terminal.
constexpr int rgb8(int v) { return v * 255 / 63; }
// The PC colour's ANSI colour number: red and blue swap places.
constexpr int ansi_colour(int pc) { return (pc & 8) | ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2); }
// The entry of the xterm 256-colour cube or grey ramp (16-255) nearest to an RGB colour.
int nearest256(int r, int g, int b);

class Renderer {
 public:
  explicit Renderer(const TermOptions& options);

  // The terminal's size; the next frame repaints everything (or asks for a larger window).
  void resize(int rows, int cols);
  // The next frame repaints everything: after Ctrl-L, a resize, or a return from suspension.
  void invalidate();
  // Appends the bytes of one frame to `out`; nothing at all when nothing visible changed.
  // `most` above 0: the cells stop once the frame has that many bytes, and the cells left over
  // go with the next frame (see rest()).
  void frame(const Machine& m, std::string& out, std::size_t most = 0);
  // The last frame was cut short: cells of it are still to be sent.
  bool rest() const { return rest_; }
  // A frame of what was drawn since the last one (characters, attributes, the cursor) in the
  // colours of the last frame: what the palette's changes alone would change waits for the next
  // frame. The same as frame() when everything is repainted.
  void drawn(const Machine& m, std::string& out);
  // Whether a frame now would send nothing at all because the screen, the cursor and the
  // colours the screen is shown in are those of the last frame and no repaint is due. Much
  // cheaper than a frame: an animation that steps more often than its colours change (the
  // menu's pulse in 6-bit steps) costs a comparison between its frames, not a frame.
  bool unchanged(const Machine& m) const;
  // How many of the 16 text colours a frame now would change when it would change nothing
  // else: the screen and the cursor are those of the last frame, the palette moved (a fade, the
  // menu's pulse). 0 when the frame would change cells, or nothing.
  int recolours(const Machine& m) const;

  // Bytes that give the cursor back the shape the terminal reported at the start, or else the
  // terminal's default shape.
  std::string cursor_reset(const Found& found = {}) const;
  // Bytes that give the terminal its palette back: each entry it reported at the start
  // explicitly, the others reset one by one. Empty unless palette mode is on or the palette was
  // asked (see palette_query()).
  std::string palette_reset(const Found& found = {}) const;
  // Row `row` (1-25) of video memory in its colours, for the normal screen after the end:
  // trailing black blanks left out, attributes reset at the end, then a new line.
  std::string line(const Machine& m, int row) const;

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  bool too_small() const { return rows_ < kRows || cols_ < kCols; }

 private:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  // Without background-colour erase the margins are written as blanks: only this many columns
  // left and right of the screen and rows above and below it, however large the window.
  static constexpr int kPaintedCols = 160, kPaintedRows = 50;
  // Changed blanks in a row, all in one colour, from which erasing them is cheaper than writing.
  static constexpr int kEraseRun = 8;
  // Room made for a frame's bytes at its start: the menu's pulse takes about 1 KB a frame.
  static constexpr std::size_t kBodyReserve = 2048;
  struct Shown {
    std::uint32_t fg = kUnknown, bg = kUnknown;  // colour values as sent (mode-dependent)
    std::uint8_t ch = 0;
  };

  std::uint32_t value(const Dac& dac, int pc) const;
  void colours(const Dac& dac, std::uint32_t fg[16], std::uint32_t bg[8]) const;
  void sgr(std::string& out, std::uint32_t fg, std::uint32_t bg);
  void append_sgr_colour(std::string& out, std::uint32_t v, bool background) const;
  void glyph(std::string& out, std::uint8_t ch) const;
  std::size_t glyph_size(std::uint8_t ch) const;
  void move(std::string& out, int row, int col);
  std::string move_seq(int row, int col) const;
  void palette(const Dac& dac, std::string& out);
  void blanks(std::string& out, int row, int col, int n);
  void margins(std::string& out, std::uint32_t fg, std::uint32_t bg);
  void cursor(const Machine& m, std::string& out);
  void small_message(std::string& out);
  void render(const Machine& m, bool keep_colours, std::string& out, std::size_t most = 0);

  TermOptions opt_;
  int rows_ = kRows, cols_ = kCols;   // terminal size
  int top_ = 0, left_ = 0;            // where the 80x25 screen starts (0-based)
  bool full_ = true;                  // the next frame repaints everything
  bool small_shown_ = false;          // the "window too small" message is on the terminal
  bool rest_ = false;                 // the last frame was cut short (see frame())
  std::array<Shown, kCols * kRows> shown_{};  // what each cell shows on the terminal
  std::uint32_t pen_fg_ = kUnknown, pen_bg_ = kUnknown;  // the terminal's current colours
  int cur_row_ = -1, cur_col_ = -1;   // the terminal's cursor (0-based), -1 when not known
  int shape_sent_ = -1;               // DECSCUSR shape last sent, -1 none
  int visible_sent_ = -1;             // cursor shown (1) or hidden (0), -1 not known
  std::uint32_t margin_bg_ = kUnknown;  // colour the area around the screen is painted in
  std::array<std::uint32_t, 16> colours_sent_{};  // each PC colour's value in the last frame
  std::array<Rgb, 16> pal_sent_{};    // palette mode: what each ANSI colour was set to
  std::array<bool, 16> pal_known_{};  // palette mode: entry has been set
  // What the last frame was made from: video memory, how the 16 text colours look (see
  // looks()), the cursor. Valid once a frame of the 80x25 screen has been made.
  struct Seen {
    std::array<Cell, kCols * kRows> video{};
    std::array<std::uint32_t, 16> colours{};
    int cursor_col = 0, cursor_row = 0;
    CursorShape cursor_shape = CursorShape::hidden;
    bool valid = false;
  };
  void looks(const Machine& m, std::array<std::uint32_t, 16>& colours) const;
  bool same_as_seen(const Machine& m, const std::array<std::uint32_t, 16>& colours) const;
  Seen seen_;
};

}  // namespace qx
