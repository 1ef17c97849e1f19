// The machine: what DOS and the VGA card were to the program. It owns the video memory, the
// cursor, the DAC and the keyboard queue, and it knows time. The program above this seam knows
// nothing of terminals; the terminal machine and the headless machine implement the outside.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace qx {

constexpr int kCols = 80;
constexpr int kRows = 25;

// One text-screen cell: a code page 437 character code and an attribute byte
// (bits 0-3 foreground, 4-6 background, 7 blink).
struct Cell {
  std::uint8_t ch = 32;
  std::uint8_t attr = 7;
  friend bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 2, "cells compare as bytes");

// One DAC entry: three 6-bit components. The constructor keeps every component within 0-63.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  constexpr Rgb() = default;
  constexpr Rgb(int red, int green, int blue)
      : r(static_cast<std::uint8_t>(red & 63)), g(static_cast<std::uint8_t>(green & 63)),
        b(static_cast<std::uint8_t>(blue & 63)) {}
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class CursorShape { hidden, block, normal };

// A line break inside pasted text: code 10, which no field takes from a key typed (on the PC it
// was Ctrl-J). Only a code that came from a paste means a line break.
constexpr int kPastedLineEnd = 10;

using Dac = std::array<Rgb, 256>;

// The standard VGA text-mode DAC contents: the 16 entries that text colours show through, every
// other entry black.
Dac standard_dac();

// The fixed text-colour-to-entry map: 0-5 -> 0-5, 6 -> 20, 7 -> 7, 8-15 -> 56-63.
constexpr int dac_entry(int colour) {
  constexpr int map[16] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
  return map[colour & 15];
}

// Thrown out of a key read, key test or pause when the run is over: the headless script ran out,
// or the terminal's input ended or hung up. The program's entry catches it and ends normally.
struct RunEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A program the machine lends the applicant's link to.
struct Lending {
  // Starts it with the descriptor it reads the applicant's bytes from and the one it writes the
  // applicant's bytes to (both stay the machine's); returns its process id, or -1.
  std::function<pid_t(int in, int out)> start;
  long limit_ms;  // the most it may run
  // Asked every kWatchMs while it runs (when set): false ends it.
  std::function<bool()> going;
  // Sent to the applicant's terminal when the program did not end cleanly (exit status 0): what
  // tells the far side that the conversation is off, when the program may not have said so.
  std::string farewell;
  static constexpr long kWatchMs = 250;
};

class Machine {
 public:
  Machine() : dac_(standard_dac()) {}
  virtual ~Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Video memory, 1-based column and row as the console counts them.
  Cell& at(int col, int row) { return video_[static_cast<std::size_t>((row - 1) * kCols + col - 1)]; }
  const Cell& at(int col, int row) const {
    return video_[static_cast<std::size_t>((row - 1) * kCols + col - 1)];
  }
  const std::array<Cell, kCols * kRows>& video() const { return video_; }

  // Cursor position (1-based) and shape.
  int cursor_col = 1;
  int cursor_row = 1;
  CursorShape cursor_shape = CursorShape::normal;

  // The DAC: the port sequences of a palette read and write become these two calls.
  Rgb read_dac(int entry) {
    ++dac_reads_;
    return dac_[static_cast<std::size_t>(entry & 255)];
  }
  void write_dac(int entry, Rgb value) {
    ++dac_writes_;
    dac_[static_cast<std::size_t>(entry & 255)] = value;
  }
  const Dac& dac() const { return dac_; }
  // Takes over what `other` shows: video memory, cursor and DAC (for a machine that presents
  // another machine's screen).
  void mirror(const Machine& other) {
    video_ = other.video_;
    cursor_col = other.cursor_col;
    cursor_row = other.cursor_row;
    cursor_shape = other.cursor_shape;
    dac_ = other.dac_;
  }
  long dac_reads() const { return dac_reads_; }
  long dac_writes() const { return dac_writes_; }

  // The keyboard: PC key codes, an extended key being 0 followed by its scan code.
  virtual int getch() = 0;   // waits for one code and takes it
  virtual bool kbhit() = 0;  // true when a code is waiting; takes nothing
  // Whether the code last taken by getch came from pasted text rather than a key typed.
  bool pasted() const { return pasted_; }
  // Pauses for ms milliseconds without spinning.
  virtual void delay(int ms) = 0;
  // Waits up to ms milliseconds for a key without spinning; true once a code is waiting (it is
  // not taken).
  virtual bool keywait(int ms) = 0;
  // The machine's clock in milliseconds (monotonic; virtual time on the headless machine).
  virtual long clock_ms() const = 0;

  // Lends the applicant's link to a program that speaks to the applicant's terminal itself (a
  // file transfer; see Lending), carrying the bytes both ways until the program ends, and draws
  // the screen whole again afterwards. The program is ended sooner when the link goes or a
  // signal ends the run. Returns its wait status, or -1 when the machine has no link to lend or
  // the program did not start.
  virtual int lend(const Lending& l) {
    (void)l;
    return -1;
  }

 protected:
  bool pasted_ = false;  // set by getch for the code it takes

 private:
  std::array<Cell, kCols * kRows> video_{};
  Dac dac_;
  long dac_reads_ = 0;
  long dac_writes_ = 0;
};

}  // namespace qx
