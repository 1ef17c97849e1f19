// How the terminal machine talks to the terminal: colour mode, character set, Esc delay and the
// terminal's quirks, detected from the environment (COLORTERM, TERM, the locale, SSH, GNU
// screen's STY) with QX_COLOR, QX_CHARSET and QX_ESCDELAY overriding each choice.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qx {

enum class ColorMode {
  truecolor,  // every cell's colours through the DAC as 24-bit RGB
  c256,       // the nearest of the xterm 256-colour cube and grey ramp
  c16,        // the PC colour as its ANSI colour; the DAC is not shown
  palette,    // ANSI colours 0-15, with the 16 shown DAC entries written as palette changes
};

enum class Charset {
  utf8,   // code page 437 through its Unicode table
  cp437,  // raw code page 437 bytes, for clients that draw the PC font themselves
};

struct TermOptions {
  ColorMode color = ColorMode::truecolor;
  Charset charset = Charset::utf8;
  int esc_delay_ms = 25;       // how long a lone Esc waits for the rest of a sequence
  bool linux_console = false;  // TERM=linux: palette changes in the console's own form
  bool st_like = false;        // st ignores a bare palette reset: reset 0-15 one by one too
  bool bce = true;             // erasing fills with the current background colour (GNU screen:
                               // not by default, so coloured areas are painted with spaces)
  bool dumb = false;           // TERM=dumb: no cursor movement, no colours; the program cannot run
  bool suspendable = true;     // Ctrl-Z and SIGTSTP stop the program (not where no shell can
                               // bring it back, as in a station)
  // One line for each setting that was not understood: the variable, its value and what is
  // used instead (under 80 columns with the program's name before it).
  std::vector<std::string> warnings = {};
};

// Looks up an environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

TermOptions detect_options(const EnvLookup& env);

const char* color_mode_name(ColorMode m);

}  // namespace qx
