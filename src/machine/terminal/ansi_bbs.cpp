#include "machine/terminal/ansi_bbs.h"

namespace qx {

namespace {

constexpr char kEsc = '\x1b';

bool digits(std::string_view s, bool semicolons) {
  for (char c : s)
    if (!(c >= '0' && c <= '9') && !(semicolons && c == ';')) return false;
  return true;
}

// The length of the escape sequence at the start of `s` (which begins with ESC), or 0 when it
// is cut short. CSI: parameter and intermediate bytes, then a final byte. OSC, DCS, APC, PM:
// to BEL or ST. Any other: ESC and one byte.
std::size_t sequence_length(std::string_view s) {
  if (s.size() < 2) return 0;
  const char kind = s[1];
  if (kind == '[') {
    for (std::size_t i = 2; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b >= 0x40 && b <= 0x7E) return i + 1;
      if (b < 0x20 || b > 0x3F) return i;  // broken: up to the byte that broke it
    }
    return 0;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\x07') return i + 1;
      if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return 0;
  }
  return 2;
}

}  // namespace

bool ansi_bbs_sequence(std::string_view seq) {
  if (seq.size() < 3 || seq[0] != kEsc || seq[1] != '[') return false;
  const char final = seq.back();
  const std::string_view p = seq.substr(2, seq.size() - 3);
  switch (final) {
    case 'H':
    case 'f':
    case 'm':
      return digits(p, true);
    case 'A':
    case 'B':
    case 'C':
    case 'D':
      return digits(p, false);
    case 'J':
    case 'K':
      return p.empty() || p == "0" || p == "1" || p == "2";
    case 'h':
    case 'l':
      return p == "?7" || p == "?25";
    default:
      return false;
  }
}

std::string ansi_bbs_only(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t esc = bytes.find(kEsc, at);
    if (esc == std::string_view::npos) {
      out.append(bytes.substr(at));
      break;
    }
    out.append(bytes.substr(at, esc - at));
    const std::size_t n = sequence_length(bytes.substr(esc));
    if (n == 0) {  // cut short: as it is
      out.append(bytes.substr(esc));
      break;
    }
    if (ansi_bbs_sequence(bytes.substr(esc, n))) out.append(bytes.substr(esc, n));
    at = esc + n;
  }
  return out;
}

}  // namespace qx
