// How the terminal machine talks to the terminal: colour mode, character set, Esc delay and the
// terminal's quirks, detected from the environment (COLORTERM, TERM, the locale, SSH, GNU
// screen's STY) with QX_COLOR, QX_CHARSET and QX_ESCDELAY overriding each choice.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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
  bool bbs = false;            // an ANSI-BBS terminal (a board's caller): 16 colours as 30-37 and
                               // 40-47 with bright as bold, code page 437 glyphs of the control
                               // range sent as they are but for the few such a terminal acts on,
                               // only the moves and modes ANSI.SYS knew
  bool dumb = false;           // TERM=dumb: no cursor movement, no colours; the program cannot run
  // Neither COLORTERM nor QX_COLOR decided and TERM does not say 24-bit: the terminal is asked
  // whether it takes 24-bit colour (ssh and sudo do not pass COLORTERM on).
  bool ask_colour = false;
  bool suspendable = true;  // Ctrl-Z and SIGTSTP stop the program (not where no shell can
                            // bring it back, as in a station)
  bool remote = false;      // the terminal is at the far end of a network link (a station's
                            // applicant, a board's caller): the menu's pulse steps less often
  // One line for each setting that was not understood: the variable, its value and what is
  // used instead (under 80 columns with the program's name before it).
  std::vector<std::string> warnings = {};
};

// Looks up an environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

TermOptions detect_options(const EnvLookup& env);

// A bulletin board's caller: an ANSI-BBS terminal (`bbs`), in 16 colours and raw code page 437
// unless QX_COLOR or QX_CHARSET choose otherwise (a board that translates for its callers).
void ansi_bbs(TermOptions& o, const EnvLookup& env);

const char* color_mode_name(ColorMode m);

// The start-up question whether the terminal takes 24-bit colour: a 24-bit background is set
// and the terminal asked to report its attributes (DECRQSS of SGR), which one that kept the
// colour reports back; then the attributes are reset.
extern const char kColourQuery[];
// The device attributes request (DA1), which every terminal answers, after the answers to
// anything asked before it: asked last, its answer says no other is coming.
extern const char kAttributesQuery[];

// Reads the answers to those questions out of what the terminal sends back, in pieces as it
// came, keys and other replies mixed in. It only looks: the key decoder drops the replies.
class ReplyScan {
 public:
  void feed(std::string_view bytes);
  bool attributes() const { return attributes_; }  // the device attributes came
  bool truecolor() const { return truecolor_; }    // the 24-bit colour was reported back

 private:
  std::string pending_;  // from an ESC that may begin a reply, until the reply is whole
  bool attributes_ = false;
  bool truecolor_ = false;
};

}  // namespace qx
