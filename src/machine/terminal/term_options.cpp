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
    if (pending_[1] == 'P') {
      // DCS: DECRQSS answers "1$r" and the attributes with the background in them, as
      // 48;2;r;g;b or 48:2:r:g:b, some with an empty colour space (48:2::r:g:b).
      const std::size_t st = pending_.find("\x1b\\", 2);
      if (st == std::string::npos && pending_.size() < kLongest) return;
      if (st != std::string::npos) {
        std::string body = pending_.substr(2, st - 2);
        if (body.rfind("1$r", 0) == 0) {
          body.replace(0, 3, ";");
          for (char& c : body)
            if (c == ':' || c == 'm') c = ';';
          truecolor_ |= body.find(";48;2;1;2;3;") != std::string::npos ||
                        body.find(";48;2;;1;2;3;") != std::string::npos;
        }
        used = st + 2;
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
        used = i + 1;
      }
    }
    pending_.erase(0, used);
  }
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
