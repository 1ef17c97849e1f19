// How the terminal machine talks to the terminal: colour mode, character set, Esc delay and the
// terminal's quirks, detected from the environment (COLORTERM, TERM, the locale, SSH, GNU
// screen's STY) with QX_COLOR, QX_CHARSET and QX_ESCDELAY overriding each choice; the start-up
// questions put to the terminal, the reading of its answers, and the colour mode and the
// cursor shape and palette to give back that the answers decide.
#pragma once

#include <array>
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
  bool rxvt = false;           // rxvt: CSI 0 SP q is a blinking block, not its own default
  bool xterm_named = false;    // TERM names xterm or PuTTY (see settle_colour)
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
// The cursor's shape, asked so that it is given back as it was: DECRQSS of DECSCUSR.
extern const char kShapeQuery[];
// The palette entry set to kProbeColour and read back, which tells whether the terminal takes
// OSC 4 palette changes (some answer the question but ignore the change).
constexpr int kProbeEntry = 1;
// The 16 entries palette mode changes, each asked with OSC 4 ; n ; ? (ended with BEL: rxvt
// answers a question ended with ST with a lone ESC), then the probe entry set and asked again.
std::string palette_query();

// Reads the answers to those questions out of what the terminal sends back, in pieces as it
// came, keys and other replies mixed in. It only looks: the key decoder drops the replies.
class ReplyScan {
 public:
  void feed(std::string_view bytes);
  bool attributes() const { return attributes_; }  // the device attributes came
  const std::string& device() const { return device_; }  // their parameters: "64;1;2;6;22"
  bool reported() const { return reported_; }      // any DECRQSS answer came, known or not
  bool truecolor() const { return truecolor_; }    // the 24-bit colour was reported back
  bool c256() const { return c256_; }              // it came back as a 256-colour index
  int cursor_shape() const { return shape_; }      // the DECSCUSR shape reported; -1 none
  // Palette entry n as first reported ("rgb:cdcd/0000/0000"); empty when it was not.
  const std::string& entry(int n) const { return entries_[static_cast<std::size_t>(n)]; }
  bool palette_takes() const { return takes_; }    // the probe entry came back changed

 private:
  void osc(const std::string& body);   // between OSC and its end
  void dcs(const std::string& body);   // between DCS and ST
  std::string pending_;  // from an ESC that may begin a reply, until the reply is whole
  bool attributes_ = false;
  std::string device_;
  bool reported_ = false;
  bool truecolor_ = false;
  bool c256_ = false;
  int shape_ = -1;
  std::array<std::string, 16> entries_{};
  bool takes_ = false;
};

// What the terminal is asked at the start, besides a window too small asked to grow. The
// colour where ask_colour says so; the cursor's shape where the program sets it: always in a
// terminal of the program's own, a station's applicant only with the colour question, which is
// a DECRQSS too (a terminal that does not take DECRQSS may show it); the palette where palette
// mode would change it, in the OSC 4 that mode sends anyway. A board's caller is asked nothing.
struct Questions {
  bool colour = false, shape = false, palette = false;
  bool any() const { return colour || shape || palette; }
};
Questions questions(const TermOptions& o);
// The questions' bytes, the device attributes request last.
std::string question_bytes(const Questions& q);

// What the terminal had when the program found it, as far as it answered: given back at the end.
struct Found {
  int cursor_shape = -1;                  // DECSCUSR shape, -1 not known
  std::array<std::string, 16> palette{};  // each entry as reported ("rgb:…"), empty not known
  bool palette_asked = false;             // palette_query() went out: the probe entry changed
};
Found found(const ReplyScan& s, const Questions& q);

// The colour mode as the answers to `q` decide it: 24-bit colour reported back, or PuTTY's
// answers (a VT102 that reports no attributes, under an xterm or PuTTY TERM), give truecolor; a
// 256-colour index gives at least 256 colours; palette mode stays only where the probe entry
// changed, and is 16 colours otherwise.
void settle_colour(TermOptions& o, const ReplyScan& s, const Questions& q);

}  // namespace qx
