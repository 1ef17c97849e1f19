#include "machine/terminal/term_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qx {
namespace {

std::string lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Terminals known to take 24-bit colour even where COLORTERM does not say so (it is lost over
// ssh and sudo).
bool truecolor_term(const std::string& term) {
  static const char* const known[] = {"xterm-kitty", "alacritty", "foot", "wezterm",
                                      "contour",     "xterm-ghostty", "iterm2"};
  for (const char* k : known)
    if (starts_with(term, k)) return true;
  return ends_with(term, "-direct") || ends_with(term, "-truecolor");
}

// The locale's character set (between '.' and '@', case, '-' and '_' ignored) names code page
// 437: "en_US.CP437", "ru_RU.IBM-437@euro", "C.437".
bool cp437_locale(const std::string& locale) {
  const std::size_t dot = locale.find('.');
  if (dot == std::string::npos) return false;
  std::string cs;
  for (std::size_t i = dot + 1; i < locale.size() && locale[i] != '@'; ++i)
    if (locale[i] != '-' && locale[i] != '_') cs += locale[i];
  return cs == "cp437" || cs == "ibm437" || cs == "437";
}

// A value as a warning quotes it: printable ASCII only (a value is not sent to the terminal
// as it stands), and cut short, so the line stays under 80 columns.
std::string quoted(const char* v) {
  std::string out = "\"";
  std::size_t n = 0;
  for (; v[n] && n < 8; ++n) {
    const unsigned char c = static_cast<unsigned char>(v[n]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (v[n]) out += "...";
  return out + "\"";
}

}  // namespace

const char kColourQuery[] =
    "\x1b[48;2;1;2;3m"                     // a 24-bit background, (1,2,3)
    "\x1bP$qm\x1b\\"                       // DECRQSS: report the attributes (SGR)
    "\x1b[m";                              // attributes off
const char kAttributesQuery[] = "\x1b[c";  // DA1
const char kShapeQuery[] = "\x1bP$q q\x1b\\";  // DECRQSS: report the cursor style (DECSCUSR)

namespace {

// The colour the probe entry is set to, and how the terminal reports it back.
constexpr int kProbeRgb[3] = {1, 2, 3};
constexpr const char kProbeColour[] = "rgb:01/02/03";

// "rgb:" and three components of 1 to 4 hex digits; each on the 0-255 scale into `c`.
bool parse_rgb(std::string_view v, int c[3]) {
  if (v.substr(0, 4) != "rgb:") return false;
  std::size_t i = 4;
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && (i >= v.size() || v[i++] != '/')) return false;
    unsigned value = 0, digits = 0;
    for (; i < v.size() && std::isxdigit(static_cast<unsigned char>(v[i])) && digits < 5;
         ++i, ++digits) {
      const int d = std::tolower(static_cast<unsigned char>(v[i]));
      value = value * 16 + static_cast<unsigned>(std::isdigit(d) ? d - '0' : d - 'a' + 10);
    }
    if (digits < 1 || digits > 4) return false;
    c[k] = static_cast<int>(value * 255 / ((1u << (4 * digits)) - 1));
  }
  return i == v.size();
}

// Whether the components `c` are the probe colour's.
bool is_probe(const int c[3]) {
  return c[0] == kProbeRgb[0] && c[1] == kProbeRgb[1] && c[2] == kProbeRgb[2];
}

}  // namespace

std::string palette_query() {
  std::string q;
  for (int n = 0; n < 16; ++n) q += "\x1b]4;" + std::to_string(n) + ";?\a";  // OSC 4: ask entry n
  const std::string probe = std::to_string(kProbeEntry);
  q += "\x1b]4;" + probe + ";" + kProbeColour + "\a";  // OSC 4: set the probe entry
  q += "\x1b]4;" + probe + ";?\a";                     // and ask it again
  return q;
}

// DECRQSS answers "1$r" and the setting (0$r: not known). The attributes carry the background as
// 48;2;r;g;b or 48:2:r:g:b, some with an empty colour space (48:2::r:g:b), or as the nearest
// 256-colour index, 48;5;n; the cursor style is its DECSCUSR number and " q".
void ReplyScan::dcs(const std::string& body) {
  if (body.rfind("1$r", 0) != 0 && body.rfind("0$r", 0) != 0) return;
  reported_ = true;
  if (body[0] != '1') return;
  if (body.size() == 6 && body[3] >= '0' && body[3] <= '6' && body.compare(4, 2, " q") == 0) {
    shape_ = body[3] - '0';
    return;
  }
  if (body.back() != 'm') return;
  std::string sgr = ";" + body.substr(3);
  for (char& c : sgr)
    if (c == ':' || c == 'm') c = ';';
  truecolor_ |= sgr.find(";48;2;1;2;3;") != std::string::npos ||
                sgr.find(";48;2;;1;2;3;") != std::string::npos;
  c256_ |= sgr.find(";48;5;") != std::string::npos;
}

// OSC 4 answers "4;n;rgb:…" for entry n. tmux (3.3) answers only for an entry that was set, and
// leaves the number out: "4;rgb:…" can only be the probe entry's.
void ReplyScan::osc(const std::string& body) {
  if (body.rfind("4;", 0) != 0) return;
  int c[3];
  if (body.compare(2, 4, "rgb:") == 0) {
    if (parse_rgb(std::string_view(body).substr(2), c) && is_probe(c)) takes_ = true;
    return;
  }
  const std::size_t semi = body.find(';', 2);
  if (semi == std::string::npos || semi < 3 || semi > 4) return;
  int n = 0;
  for (std::size_t i = 2; i < semi; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(body[i]))) return;
    n = n * 10 + (body[i] - '0');
  }
  const std::string value = body.substr(semi + 1);
  if (n > 15 || !parse_rgb(value, c)) return;
  // The probe colour is no entry's own: alacritty answers all the questions once it has taken
  // the change after them, so its first answer for the probe entry has the probe colour too.
  std::string& kept = entries_[static_cast<std::size_t>(n)];
  if (n == kProbeEntry && is_probe(c))
    takes_ = true;
  else if (kept.empty())
    kept = value;
}

void ReplyScan::feed(std::string_view bytes) {
  constexpr std::size_t kLongest = 256;  // longer than any reply looked for
  pending_ += bytes;
  for (;;) {
    const std::size_t esc = pending_.find('\x1b');
    if (esc == std::string::npos) {
      pending_.clear();
      return;
    }
    pending_.erase(0, esc);
    std::size_t used = 1;             // not a reply looked for: the search goes on after this ESC
    if (pending_.size() < 3) return;  // too little to tell yet
    if (pending_[1] == 'P' || pending_[1] == ']') {
      // DCS to ST; OSC to BEL or ST
      std::size_t end = pending_.find("\x1b\\", 2), len = 2;
      if (pending_[1] == ']') {
        const std::size_t bel = pending_.find('\a', 2);
        if (bel < end) end = bel, len = 1;
      }
      if (end == std::string::npos && pending_.size() < kLongest) return;
      if (end != std::string::npos) {
        const std::string body = pending_.substr(2, end - 2);
        if (pending_[1] == 'P')
          dcs(body);
        else
          osc(body);
        used = end + len;
      }
    } else if (pending_[1] == '[' && pending_[2] == '?') {
      // DA1: CSI ? digits and semicolons c
      std::size_t i = 3;
      while (i < pending_.size() &&
             ((pending_[i] >= '0' && pending_[i] <= '9') || pending_[i] == ';'))
        ++i;
      if (i == pending_.size() && i < kLongest) return;
      if (i < pending_.size() && pending_[i] == 'c') {
        attributes_ = true;
        device_ = pending_.substr(3, i - 3);
        used = i + 1;
      }
    }
    pending_.erase(0, used);
  }
}

Questions questions(const TermOptions& o) {
  Questions q;
  if (o.bbs || o.dumb) return q;
  q.colour = o.ask_colour;
  q.shape = !o.linux_console && (!o.remote || o.ask_colour);
  q.palette = o.color == ColorMode::palette && !o.linux_console;
  return q;
}

std::string question_bytes(const Questions& q) {
  std::string ask;
  if (q.colour) ask += kColourQuery;
  if (q.shape) ask += kShapeQuery;
  if (q.palette) ask += palette_query();
  return ask + kAttributesQuery;
}

Found found(const ReplyScan& s, const Questions& q) {
  Found f;
  if (q.shape) f.cursor_shape = s.cursor_shape();
  if (q.palette)
    for (int n = 0; n < 16; ++n) f.palette[static_cast<std::size_t>(n)] = s.entry(n);
  f.palette_asked = q.palette;
  return f;
}

void settle_colour(TermOptions& o, const ReplyScan& s, const Questions& q) {
  if (q.colour) {
    // PuTTY (and what is built on it) answers DA1 as a VT102 and no DECRQSS, under TERM=xterm,
    // and has shown 24-bit colour since 0.71; st and alacritty answer so too and show it too.
    const bool putty = s.device() == "6" && !s.reported() && o.xterm_named;
    if (s.truecolor() || putty)
      o.color = ColorMode::truecolor;
    else if (s.c256() && o.color == ColorMode::c16)
      o.color = ColorMode::c256;
  }
  if (q.palette && o.color == ColorMode::palette && !s.palette_takes()) o.color = ColorMode::c16;
}

void ansi_bbs(TermOptions& o, const EnvLookup& env) {
  o.bbs = true;
  o.ask_colour = false;  // such a terminal would show the question as text
  if (env("QX_COLOR") == nullptr) o.color = ColorMode::c16;
  if (env("QX_CHARSET") == nullptr) o.charset = Charset::cp437;
}

const char* color_mode_name(ColorMode m) {
  switch (m) {
    case ColorMode::truecolor: return "truecolor";
    case ColorMode::c256: return "256";
    case ColorMode::c16: return "16";
    case ColorMode::palette: return "palette";
  }
  return "?";
}

TermOptions detect_options(const EnvLookup& env) {
  TermOptions o;
  const std::string term = lower(env("TERM"));
  const std::string colorterm = lower(env("COLORTERM"));
  o.dumb = term == "dumb";
  o.linux_console = term == "linux" || starts_with(term, "linux-");
  o.st_like = term == "st" || starts_with(term, "st-");
  o.rxvt = starts_with(term, "rxvt");
  o.xterm_named = term == "xterm" || starts_with(term, "xterm-") || starts_with(term, "putty");

  // Directly inside GNU screen the outer terminal's COLORTERM is still in the environment, but
  // screen before version 5 misreads 24-bit colour and leaves background-colour-erase off. STY
  // says screen is there; with TMUX set as well, either runs inside the other, and only a tmux
  // TERM says tmux is the inner one (256 or 16 colours and painted blanks are right in both).
  const char* sty = env("STY");
  const char* tmux = env("TMUX");
  const bool in_screen = sty && *sty && (!(tmux && *tmux) || !starts_with(term, "tmux"));
  o.bce = !in_screen;

  if (o.linux_console)
    o.color = ColorMode::c16;
  else if (in_screen)
    o.color = term.find("256col") != std::string::npos ? ColorMode::c256 : ColorMode::c16;
  else if (colorterm == "truecolor" || colorterm == "24bit" || truecolor_term(term))
    o.color = ColorMode::truecolor;
  else if (term.find("256col") != std::string::npos)
    o.color = ColorMode::c256;
  else
    o.color = ColorMode::c16;
  const std::string color = lower(env("QX_COLOR"));
  // Only a terminal can tell where nothing here did (a mode chosen on purpose, as for screen
  // and the console, is kept; a QX_COLOR not understood is named with the mode used).
  o.ask_colour = !o.linux_console && !in_screen && !o.dumb && colorterm.empty() &&
                 o.color != ColorMode::truecolor && color.empty();
  if (color == "truecolor" || color == "24bit")
    o.color = ColorMode::truecolor;
  else if (color == "256")
    o.color = ColorMode::c256;
  else if (color == "16")
    o.color = ColorMode::c16;
  else if (color == "palette")
    o.color = ColorMode::palette;
  else if (!color.empty())
    o.warnings.push_back("QX_COLOR=" + quoted(env("QX_COLOR")) +
                         " is not truecolor/256/16/palette; using " +
                         color_mode_name(o.color));

  // The first of LC_ALL, LC_CTYPE and LANG that is set decides, as it does for the C library.
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = env(name);
    if (v && *v) {
      locale = lower(v);
      break;
    }
  }
  // UTF-8 unless the locale's character set is code page 437 itself: a C or POSIX locale (or
  // none, as often over ssh) says nothing about the terminal, and nearly every terminal today
  // takes UTF-8, while raw code page 437 bytes show as garbage on one that does not draw them.
  o.charset = cp437_locale(locale) ? Charset::cp437 : Charset::utf8;
  const std::string charset = lower(env("QX_CHARSET"));
  if (charset == "utf8" || charset == "utf-8")
    o.charset = Charset::utf8;
  else if (charset == "cp437")
    o.charset = Charset::cp437;
  else if (!charset.empty())
    o.warnings.push_back("QX_CHARSET=" + quoted(env("QX_CHARSET")) +
                         " is not utf8 or cp437; using " +
                         (o.charset == Charset::utf8 ? "utf8" : "cp437"));

  // Over SSH the bytes of one key can arrive apart; wait longer before taking Esc alone.
  const char* ssh_conn = env("SSH_CONNECTION");
  const char* ssh_tty = env("SSH_TTY");
  o.esc_delay_ms = (ssh_conn && *ssh_conn) || (ssh_tty && *ssh_tty) ? 100 : 25;
  if (const char* d = env("QX_ESCDELAY"); d && *d) {
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(d, &end, 10);
    const bool number = end != d && *end == '\0' && errno == 0 && ms >= 0;
    if (number && ms <= 2000)
      o.esc_delay_ms = static_cast<int>(ms);
    else if (number)
      o.esc_delay_ms = 2000;
    if (!number || ms > 2000)
      o.warnings.push_back("QX_ESCDELAY=" + quoted(d) +
                           (number ? " is over 2000 ms; using " : " is not 0 to 2000 ms; using ") +
                           std::to_string(o.esc_delay_ms));
  }
  return o;
}

}  // namespace qx
