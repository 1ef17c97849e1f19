#include "machine/terminal/key_decoder.h"

#include <algorithm>
#include <string_view>

#include "machine/cp437.h"

namespace qx {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr std::size_t kMaxSequence = 32;  // parameter and intermediate bytes kept of a sequence
// The most line breaks kept between two pasted lines: more blank lines than a form has lines
// would only be spent.
constexpr int kMaxPasteBreaks = 8;

// An extended key in the form table: 0 followed by its scan code.
constexpr int ext(int scan) { return 0x100 | scan; }
constexpr int kShiftTab = ext(15), kHome = ext(71), kUp = ext(72), kPgUp = ext(73), kLeft = ext(75),
              kRight = ext(77), kEnd = ext(79), kDown = ext(80), kPgDn = ext(81), kInsert = ext(82),
              kDelete = ext(83);
constexpr int kF1 = ext(59), kF2 = ext(60), kF3 = ext(61), kF4 = ext(62), kF5 = ext(63),
              kF6 = ext(64), kF7 = ext(65), kF8 = ext(66), kF9 = ext(67), kF10 = ext(68),
              kF11 = ext(133), kF12 = ext(134);
constexpr int kCtrlAt = ext(3);  // Ctrl-@ (NUL)

// The PC's scan codes of Alt with a letter a-z, and with a digit 0-9.
constexpr unsigned char kAltLetter[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                          49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr unsigned char kAltDigit[10] = {129, 120, 121, 122, 123, 124, 125, 126, 127, 128};

// Alt with an ASCII key: the PC's extended code for a letter or digit, else 0 (dropped).
int alt_key(unsigned char b) {
  if (b >= 'a' && b <= 'z') return ext(kAltLetter[b - 'a']);
  if (b >= 'A' && b <= 'Z') return ext(kAltLetter[b - 'A']);
  if (b >= '0' && b <= '9') return ext(kAltDigit[b - '0']);
  return 0;
}

struct KeyForm {
  std::string_view seq;  // the bytes after ESC, modifier parameters removed (see below)
  int code;              // plain code, or ext(scan)
};

// Every key sequence known, written as it follows ESC once its modifier is removed: the `1;m`
// of a CSI letter key (ESC [ 1 ; 5 A is "[A"), the `;m` of a `~` key (ESC [ 3 ; 5 ~ is "[3~"),
// the rxvt suffixes $ ^ @ (Shift, Ctrl, Ctrl+Shift; ESC [ 7 $ is "[7~") and any SS3 parameter
// (ESC O 1 ; 2 P and ESC O 2 P are "OP"). A sequence not listed here is dropped.
// The F13-F20 codes that the console and rxvt send for Shift+F3..F10 are left out on purpose:
// they are dropped. (Their Shift+F1 and F2 send F11's and F12's codes, and arrive as those.)
// clang-format off
constexpr KeyForm kKeyForms[] = {
  // cursor keys: CSI (normal mode), SS3 (application mode), rxvt Shift (CSI a-d), Ctrl (SS3 a-d)
  {"[A", kUp},    {"OA", kUp},    {"[a", kUp},    {"Oa", kUp},
  {"[B", kDown},  {"OB", kDown},  {"[b", kDown},  {"Ob", kDown},
  {"[C", kRight}, {"OC", kRight}, {"[c", kRight}, {"Oc", kRight},
  {"[D", kLeft},  {"OD", kLeft},  {"[d", kLeft},  {"Od", kLeft},
  // Home and End: xterm-style letters, the console's 1~ 4~, rxvt's 7~ 8~
  {"[H", kHome},  {"OH", kHome},  {"[1~", kHome}, {"[7~", kHome},
  {"[F", kEnd},   {"OF", kEnd},   {"[4~", kEnd},  {"[8~", kEnd},
  // editing keypad
  {"[2~", kInsert}, {"[3~", kDelete}, {"[5~", kPgUp}, {"[6~", kPgDn},
  // back tab
  {"[Z", kShiftTab},
  // the ANSI-BBS keys (SyncTERM and the BBS terminals before it): End, PgUp, PgDn, Insert
  {"[K", kEnd}, {"[V", kPgUp}, {"[U", kPgDn}, {"[@", kInsert},
  // F1-F4: SS3 (xterm, VTE, screen, tmux), CSI letters (the `1;m` modified forms), 11~-14~
  // (rxvt, PuTTY; kitty's modified F3 is 13;m~), the console's [[A-[[E (F1-F5)
  {"OP", kF1}, {"[P", kF1}, {"[11~", kF1}, {"[[A", kF1},
  {"OQ", kF2}, {"[Q", kF2}, {"[12~", kF2}, {"[[B", kF2},
  {"OR", kF3},              {"[13~", kF3}, {"[[C", kF3},  // CSI 1;m R is a cursor report
  {"OS", kF4}, {"[S", kF4}, {"[14~", kF4}, {"[[D", kF4},
  {"[15~", kF5}, {"[[E", kF5},
  {"[17~", kF6}, {"[18~", kF7}, {"[19~", kF8}, {"[20~", kF9}, {"[21~", kF10},
  {"[23~", kF11}, {"[24~", kF12},
  // numeric keypad in application mode
  {"OM", '\r'},
  {"Op", '0'}, {"Oq", '1'}, {"Or", '2'}, {"Os", '3'}, {"Ot", '4'},
  {"Ou", '5'}, {"Ov", '6'}, {"Ow", '7'}, {"Ox", '8'}, {"Oy", '9'},
  {"Oj", '*'}, {"Ok", '+'}, {"Ol", ','}, {"Om", '-'}, {"On", '.'}, {"Oo", '/'}, {"OX", '='},
};
// clang-format on

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

void push(int code, std::vector<int>& out) {
  if (code & 0x100) {
    out.push_back(0);
    out.push_back(code & 0xFF);
  } else {
    out.push_back(code);
  }
}

}  // namespace

KeyDecoder::KeyDecoder(int esc_timeout_ms) : timeout_ms_(esc_timeout_ms) {}

void KeyDecoder::feed(const char* bytes, std::size_t n, long now_ms, std::vector<int>& out) {
  expire(now_ms, out);
  for (std::size_t i = 0; i < n; ++i) byte(static_cast<unsigned char>(bytes[i]), now_ms, out);
  if (n > 0) last_ms_ = now_ms;
}

void KeyDecoder::tick(long now_ms, std::vector<int>& out) { expire(now_ms, out); }

void KeyDecoder::set_signal_keys(int intr, int quit, int susp) {
  intr_ = intr;
  quit_ = quit;
  susp_ = susp;
}

long KeyDecoder::wait_ms(long now_ms) const {
  long due;
  if (state_ != State::kGround)
    due = last_ms_ +
          (answer_due_ && answer_prefix() > 0 ? std::max(kAnswerWaitMs, timeout_ms_) : timeout_ms_);
  else if (paste_)
    due = paste_ms_ + kPasteIdleMs;
  else
    return -1;
  return due > now_ms ? due - now_ms : 0;
}

KeyDecoder::Partial KeyDecoder::partial() const {
  return {state_, seq_, overflow_, utf8_cp_, utf8_need_, utf8_lo_, utf8_hi_, alt_};
}

void KeyDecoder::restore(const Partial& p) {
  state_ = p.state;
  seq_ = p.seq;
  overflow_ = p.overflow;
  utf8_cp_ = p.utf8_cp;
  utf8_need_ = p.utf8_need;
  utf8_lo_ = p.utf8_lo;
  utf8_hi_ = p.utf8_hi;
  alt_ = p.alt;
  resumed_ = true;
}

void KeyDecoder::cut(unsigned char b, std::vector<int>& out) {
  drop_aside(out);
  if (b == kEsc && !resumed_) {  // a key is kept aside once at most
    aside_ = partial();
    resume_ = true;
  }
  state_ = State::kGround;
}

void KeyDecoder::drop_aside(std::vector<int>& out) {
  if (resume_ && aside_.state == State::kEsc && !paste_) out.push_back(27);
  resume_ = false;
}

int KeyDecoder::answer_prefix() const {
  if (resumed_) return 0;  // a key an answer cut into
  if (state_ == State::kEsc) return 1;
  if (state_ == State::kCsi && !overflow_ && seq_.empty()) return 2;
  if (state_ == State::kCsi && !overflow_ && seq_ == "0") return 3;
  return 0;
}

void KeyDecoder::expire(long now_ms, std::vector<int>& out) {
  if (state_ != State::kGround && now_ms >= last_ms_ + timeout_ms_) {
    if (answer_due_ && answer_prefix() > 0 && now_ms < last_ms_ + kAnswerWaitMs)
      late_ = true;  // perhaps the answer, split: it may go on for a while yet
    else if (late_)
      give_up_answer(now_ms, out);
    else
      end_unfinished(out);
  }
  if (paste_ && state_ == State::kGround && now_ms >= paste_ms_ + kPasteIdleMs) {
    paste_ = false;
    out.push_back(kPasteEnd);
  }
}

void KeyDecoder::end_unfinished(std::vector<int>& out) {
  drop_aside(out);
  if (state_ == State::kEsc && !paste_) out.push_back(27);  // a lone Esc
  // ESC P alone is no string but Alt+Shift+P.
  if (state_ == State::kString && string_empty_ && string_intro_ == 'P' && !paste_)
    push(alt_key('P'), out);
  state_ = State::kGround;  // anything else unfinished: drop
}

void KeyDecoder::give_up_answer(long now_ms, std::vector<int>& out) {
  const std::string late = late_bytes_;
  late_ = false;
  late_bytes_.clear();
  const int pending = answer_prefix() - static_cast<int>(late.size());
  state_ = pending <= 1 ? State::kEsc : State::kCsi;
  seq_ = pending == 3 ? "0" : "";
  end_unfinished(out);
  for (char c : late) byte(static_cast<unsigned char>(c), now_ms, out);
}

void KeyDecoder::byte(unsigned char b, long now_ms, std::vector<int>& out) {
  // Every byte keeps a paste going but a status answer's: the answers to frames drawn meanwhile
  // come on their own, and would keep a paste whose end was lost going for ever.
  if (b == kEsc) answer_from_ms_ = paste_ms_;
  paste_ms_ = now_ms;
  if (late_) {
    if (b != static_cast<unsigned char>("\x1b[0n"[answer_prefix()])) {
      give_up_answer(now_ms, out);  // not the answer: this byte is read after what was pending
    } else if (b == 'n') {
      late_ = false;  // the answer, whole
      late_bytes_.clear();
    } else {
      late_bytes_ += static_cast<char>(b);
    }
  }
  // A signal key acts wherever it comes, as the terminal's own would, but never from a paste.
  if (!paste_ && (b == intr_ || b == quit_ || b == susp_)) {
    drop_aside(out);
    state_ = State::kGround;
    out.push_back(b == intr_ ? kInterrupt : b == quit_ ? kQuit : kSuspend);
    return;
  }
  switch (state_) {
    case State::kGround:
      ground(b, now_ms, out);
      return;

    case State::kEsc:
      if (b != '[') drop_aside(out);  // only a CSI can be the status answer
      if (b == '[' || b == 'O') {
        state_ = b == '[' ? State::kCsi : State::kSs3;
        seq_.clear();
        overflow_ = false;
      } else if (b == ']' || b == 'P' || b == '_' || b == '^') {
        // OSC, DCS, APC, PM: a terminal's reply (a colour, a capability), never a key
        state_ = State::kString;
        string_intro_ = b;
        string_empty_ = true;
      } else if (b == kEsc) {
        // ESC ESC: the first one is the start of a key a status answer cuts into, or a lone Esc
        // (so taken at once when an answer has cut into it before).
        drop_aside(out);
        if (!resumed_) {
          aside_ = partial();
          resume_ = true;
        } else if (!paste_) {
          out.push_back(27);
        }
        resumed_ = false;
      } else if (b == '\t') {
        if (!paste_) push(kShiftTab, out);  // ESC TAB: the console's back tab
        state_ = State::kGround;
      } else if (b >= 0x80) {
        // Alt with a non-ASCII character: read the character, then drop it.
        state_ = State::kGround;
        if (utf8_start(b)) alt_ = true;
      } else {
        // Alt with a letter or a digit: its extended code. Any other (a control, a sign): dropped.
        state_ = State::kGround;
        if (!paste_ && alt_key(b)) push(alt_key(b), out);
      }
      return;

    case State::kCsi:
      if (b >= 0x20 && b <= 0x3F) {
        // rxvt ends its Shift keys with $, which is otherwise an intermediate byte
        if (b == '$' && !overflow_ && all_digits(seq_)) {
          finish_csi(b, out);
          return;
        }
        if (seq_.size() < kMaxSequence)
          seq_ += static_cast<char>(b);
        else
          overflow_ = true;
      } else if (b >= 0x40 && b <= 0x7E) {
        finish_csi(b, out);
      } else {
        // A broken sequence: dropped (or kept aside), and this byte read afresh.
        cut(b, out);
        byte(b, now_ms, out);
      }
      return;

    case State::kSs3:
      if (b >= 0x20 && b <= 0x3F) {
        if (seq_.size() < kMaxSequence)
          seq_ += static_cast<char>(b);
        else
          overflow_ = true;
      } else if (b >= 0x40 && b <= 0x7E) {
        finish_ss3(b, out);
      } else {
        cut(b, out);
        byte(b, now_ms, out);
      }
      return;

    case State::kLinuxFn:
      if (b >= 0x20 && b <= 0x7E) {
        state_ = State::kGround;
        deliver(std::string("[[") + static_cast<char>(b), out);
      } else {
        cut(b, out);
        byte(b, now_ms, out);
      }
      return;

    case State::kString:
      string_empty_ = false;
      // To BEL, ST (ESC and a backslash), or CAN and SUB, which cancel it; however long it is,
      // nothing is kept.
      if (b == 0x07 || b == 0x18 || b == 0x1A)
        state_ = State::kGround;
      else if (b == kEsc)
        state_ = State::kStringEsc;
      return;

    case State::kStringEsc:
      if (b == '\\') {
        state_ = State::kGround;
      } else {
        state_ = State::kEsc;  // the string was cut short by a new sequence
        byte(b, now_ms, out);
      }
      return;

    case State::kUtf8:
      if (b < utf8_lo_ || b > utf8_hi_) {
        // Malformed: the partial character is dropped (or kept aside).
        cut(b, out);
        byte(b, now_ms, out);
        return;
      }
      utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      if (--utf8_need_ > 0) return;
      state_ = State::kGround;
      if (alt_) return;
      {
        // Codes 1-31 and 127 are glyphs, but as keys they would be Backspace, Tab, Enter, Esc
        // and other controls, so only the codes above 127 come from a character.
        int code = cp437_code(utf8_cp_);
        if (code >= 128) text(code, out);
      }
      return;
  }
}

void KeyDecoder::ground(unsigned char b, long now_ms, std::vector<int>& out) {
  bool lf_ends_enter = after_cr_ && now_ms - cr_ms_ < timeout_ms_;
  after_cr_ = false;
  resumed_ = false;  // a new key
  if (b == kEsc) {
    state_ = State::kEsc;
    return;
  }
  if (b >= 0x20 && b <= 0x7E) {
    text(b, out);
    return;
  }
  if (b >= 0x80) {
    utf8_start(b);
    return;
  }
  if (paste_) {
    // A pasted control character is never a key. Line breaks (CR, LF or CR LF) count only
    // between two lines of text, each blank line among them once more, so paragraphs stay
    // apart; a tab is a space. Any other control character is dropped as if it were not there,
    // so one between CR and LF leaves them one line break.
    if (b == '\r' || b == '\n') {
      if (paste_text_ && !(b == '\n' && paste_cr_lf_))
        paste_breaks_ = std::min(paste_breaks_ + 1, kMaxPasteBreaks);
      paste_cr_lf_ = b == '\r';
    } else if (b == '\t') {
      paste_cr_lf_ = false;
      text(' ', out);
    }
    return;
  }
  switch (b) {
    case '\r':
      out.push_back(13);
      after_cr_ = true;
      cr_ms_ = now_ms;
      return;
    case '\n':
      if (!lf_ends_enter) out.push_back(lf_enter_ ? 13 : 10);
      return;
    case '\t':
      out.push_back(9);
      return;
    case 0x7F:
      if (del_delete_) {
        push(kDelete, out);
        return;
      }
      out.push_back(8);
      return;
    case 0x08:
      out.push_back(8);
      return;
    case 0x0C:
      out.push_back(kRepaint);
      return;
    case 0x00:
      // Telnet sends Enter as CR NUL; a board's relay to the door's pty may pass the NUL on.
      if (lf_ends_enter) return;
      push(kCtrlAt, out);
      return;
    default:
      out.push_back(b);  // Ctrl with a letter (1-26) or \ ] ^ _ (28-31), as on the PC
      return;
  }
}

// Starts a multi-byte UTF-8 character at lead byte `b`; false (byte dropped) if `b` cannot
// start one. The ranges exclude overlong forms, surrogates and code points above U+10FFFF.
bool KeyDecoder::utf8_start(unsigned char b) {
  alt_ = false;
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_need_ = 1;
    utf8_cp_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_need_ = 2;
    utf8_cp_ = b & 0x0F;
    if (b == 0xE0) utf8_lo_ = 0xA0;
    if (b == 0xED) utf8_hi_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_need_ = 3;
    utf8_cp_ = b & 0x07;
    if (b == 0xF0) utf8_lo_ = 0x90;
    if (b == 0xF4) utf8_hi_ = 0x8F;
  } else {
    return false;
  }
  state_ = State::kUtf8;
  return true;
}

void KeyDecoder::finish_csi(unsigned char final_byte, std::vector<int>& out) {
  state_ = State::kGround;
  const std::string_view p = seq_;
  const char f = static_cast<char>(final_byte);
  const bool attributes = f == 'c' && p.size() > 1 && p[0] == '?' &&
                          p.find_first_not_of("0123456789;", 1) == std::string_view::npos;
  if (!overflow_ && ((f == 'n' && p == "0") || attributes)) {
    out.push_back(attributes ? kAttributes : kStatus);
    paste_ms_ = answer_from_ms_;
    if (resume_) restore(aside_);  // the key it cut into goes on
    resume_ = false;
    return;
  }
  drop_aside(out);
  if (overflow_) return;
  if (f == '~' && p == "200") {
    if (!paste_) out.push_back(kPasteBegin);
    paste_ = true;
    paste_text_ = paste_cr_lf_ = false;
    paste_breaks_ = 0;
    return;
  }
  if (f == '~' && p == "201") {
    if (paste_) out.push_back(kPasteEnd);
    paste_ = false;
    return;
  }
  if (paste_) return;
  // Keys carry only digits and semicolons: private markers (< = > ?) begin replies (device
  // attributes, mode reports), and intermediate bytes belong to no key.
  for (char c : p)
    if (!is_digit(c) && c != ';') return;

  if (f == '@' && p.empty()) {  // ESC [ @ is the ANSI-BBS Insert, not an rxvt suffix
    deliver("[@", out);
    return;
  }
  if (f == '~' || f == '$' || f == '^' || f == '@') {
    // `n~` or `n;m~`: the key number, with a modifier that is ignored
    std::string_view n = p.substr(0, p.find(';'));
    if (n.size() < p.size() && !all_digits(p.substr(n.size() + 1))) return;
    if (!all_digits(n) || n.size() > 3) return;
    std::string key = "[";  // the key number without leading zeros
    key += std::to_string(std::stoi(std::string(n)));
    key += '~';
    deliver(key, out);
    return;
  }
  if (f == '[' && p.empty()) {
    state_ = State::kLinuxFn;
    return;
  }
  // a letter key: plain, or `1;m` with a modifier that is ignored
  if (!p.empty() && !(p.substr(0, 2) == "1;" && all_digits(p.substr(2)))) return;
  deliver(std::string("[") + f, out);
}

void KeyDecoder::finish_ss3(unsigned char final_byte, std::vector<int>& out) {
  state_ = State::kGround;
  if (overflow_ || paste_) return;
  for (char c : seq_)
    if (!is_digit(c) && c != ';') return;
  deliver(std::string("O") + static_cast<char>(final_byte), out);
}

void KeyDecoder::text(int code, std::vector<int>& out) {
  if (paste_) {
    out.insert(out.end(), static_cast<std::size_t>(paste_breaks_), kPastedLineEnd);
    paste_text_ = true;
    paste_cr_lf_ = false;
    paste_breaks_ = 0;
  }
  out.push_back(code);
}

void KeyDecoder::deliver(const std::string& form, std::vector<int>& out) {
  if (paste_) return;
  for (const KeyForm& k : kKeyForms) {
    if (k.seq == form) {
      push(k.code, out);
      return;
    }
  }
}

}  // namespace qx
