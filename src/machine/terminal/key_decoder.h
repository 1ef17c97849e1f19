// The key decoder: a pure function of the bytes a terminal sends and the time they arrived,
// turning them into PC key codes (a plain key is its character code, an extended key is 0
// followed by its scan code). It reads neither the terminal nor the clock itself.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace qx {

class KeyDecoder {
 public:
  // Not a PC code: the user asked for the whole screen to be drawn again (Ctrl-L).
  static constexpr int kRepaint = -2;
  // Not PC codes: the terminal's interrupt, quit and suspend keys (Ctrl-C, Ctrl-\, Ctrl-Z as a
  // rule) typed outside a paste. The machine raises the signal the terminal would have raised.
  static constexpr int kInterrupt = -3, kQuit = -4, kSuspend = -5;
  // Not a PC code: the terminal answered a status query (CSI 0 n), in a paste or not. An
  // answer that comes between the bytes of a key leaves the key whole.
  static constexpr int kStatus = -6;
  // Not a PC code: the terminal answered a device attributes request (CSI ? Ps ; ... c), which
  // no key sends; like a status answer it leaves a key it comes between whole.
  static constexpr int kAttributes = -9;
  // Not PC codes: a bracketed paste begins, and ends (at its end marker, or taken as ended). The
  // codes between them are the pasted text: its characters, a space for a tab, and
  // kPastedLineEnd for each line break between two lines of text (a blank line is one more).
  static constexpr int kPasteBegin = -7, kPasteEnd = -8;
  // A bracketed paste whose end marker has not come after this long with no byte arriving (the
  // terminal's status answers apart) is taken as ended, so a lost end marker cannot swallow the
  // keyboard.
  static constexpr long kPasteIdleMs = 3000;
  // While a status answer is due, an ESC, ESC [ or ESC [ 0 waits this long (from its last
  // byte) for the rest of the answer, which a link may deliver apart from its first bytes.
  static constexpr long kAnswerWaitMs = 1000;

  // `esc_timeout_ms`: how long a lone Esc waits for the rest of a sequence.
  explicit KeyDecoder(int esc_timeout_ms = 25);

  // Feeds bytes that arrived at `now_ms`; appends the finished PC codes (and kRepaint) to `out`.
  // A sequence left unfinished for longer than the timeout ends before these bytes are read, so
  // a late byte never continues it.
  void feed(const char* bytes, std::size_t n, long now_ms, std::vector<int>& out);
  // Called when the wait for input ran out: once the timeout has passed, a pending lone Esc is
  // delivered as 27 and any other unfinished sequence is dropped.
  void tick(long now_ms, std::vector<int>& out);
  // Milliseconds from `now_ms` until tick() must be called, or -1 when nothing is pending.
  long wait_ms(long now_ms) const;
  // The bytes that stand for the interrupt, quit and suspend keys (the terminal's c_cc
  // entries); -1 for none. None are set at first.
  void set_signal_keys(int intr, int quit, int susp);
  // Whether the terminal owes an answer to a status query. While it does, what may begin the
  // answer waits up to kAnswerWaitMs, and past the Esc timeout only the answer's own bytes
  // continue it: any other byte ends it as the Esc timeout would have. Not due at first.
  void set_answer_due(bool due) { answer_due_ = due; }
  // Whether a lone LF is the Enter key (a terminal whose Enter sends LF) rather than Ctrl-J,
  // code 10, which no field takes. LF right after CR is that CR's Enter either way. Ctrl-J at
  // first.
  void set_lf_enter(bool on) { lf_enter_ = on; }
  // Whether DEL (127) is the Delete key, as ANSI-BBS terminals send it (their Backspace sends
  // BS, 8), rather than Backspace, as other terminals send it. Backspace at first.
  void set_del_delete(bool on) { del_delete_ = on; }

 private:
  enum class State {
    kGround,     // between keys
    kEsc,        // ESC seen, nothing after it yet
    kCsi,        // ESC [ and its parameter and intermediate bytes
    kSs3,        // ESC O and its parameter bytes
    kLinuxFn,    // ESC [ [ (console function keys), waiting for the key letter
    kUtf8,       // inside a multi-byte UTF-8 character
    kString,     // inside an OSC, DCS, APC or PM string, read to its end and dropped
    kStringEsc,  // ESC inside such a string: ST if a backslash follows
  };

  void expire(long now_ms, std::vector<int>& out);
  void end_unfinished(std::vector<int>& out);  // what is pending ends as the timeout ends it
  // How much of a status answer (ESC [ 0 n) the pending bytes are: 1-3, or 0 when they are not
  // its beginning.
  int answer_prefix() const;
  // A late answer did not come: what was pending ends as it would have at the Esc timeout and
  // the bytes that came after it are read afresh.
  void give_up_answer(long now_ms, std::vector<int>& out);
  void byte(unsigned char b, long now_ms, std::vector<int>& out);
  void ground(unsigned char b, long now_ms, std::vector<int>& out);
  bool utf8_start(unsigned char b);
  void finish_csi(unsigned char final_byte, std::vector<int>& out);
  void finish_ss3(unsigned char final_byte, std::vector<int>& out);
  void deliver(const std::string& form, std::vector<int>& out);
  void text(int code, std::vector<int>& out);  // a character, typed or pasted
  // A byte that cannot go on the sequence or character being read: that is dropped, or kept
  // aside when the byte is an ESC (a status answer may be cutting into it).
  void cut(unsigned char b, std::vector<int>& out);
  // The key kept aside will not go on: a lone Esc kept aside is delivered, anything else dropped.
  void drop_aside(std::vector<int>& out);

  // What is being read, kept aside while a sequence that cut into it is read: a status answer
  // gives it back.
  struct Partial {
    State state;
    std::string seq;
    bool overflow;
    char32_t utf8_cp;
    int utf8_need;
    unsigned char utf8_lo, utf8_hi;
    bool alt;
  };
  Partial partial() const;
  void restore(const Partial& p);

  long timeout_ms_;
  State state_ = State::kGround;
  std::string seq_;           // parameter and intermediate bytes of the sequence being read
  bool overflow_ = false;     // the sequence grew too long; it is read to its end and dropped
  long last_ms_ = 0;          // arrival of the last byte fed
  long paste_ms_ = 0;         // arrival of the last byte that was not part of a status answer
  long answer_from_ms_ = 0;   // paste_ms_ before the ESC that may begin a status answer
  bool paste_ = false;        // inside a bracketed paste: only text gets through
  bool paste_text_ = false;   // some text of the paste has come
  int paste_breaks_ = 0;      // pasted line breaks waiting for the paste's next text
  bool paste_cr_lf_ = false;  // a pasted CR came last: an LF now is the same line break
  bool after_cr_ = false;     // the last byte was a CR (a LF or NUL right after it: the same Enter)
  long cr_ms_ = 0;            // arrival of that CR
  char32_t utf8_cp_ = 0;      // code point gathered so far
  int utf8_need_ = 0;         // continuation bytes still to come
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // range the next continuation byte must fall in
  bool alt_ = false;  // the character being read came with Alt (ESC before it): drop it
  int intr_ = -1, quit_ = -1, susp_ = -1;  // the signal keys
  unsigned char string_intro_ = 0;         // the byte after ESC that began the string
  bool string_empty_ = false;              // nothing of the string has come yet
  bool resume_ = false;                    // `aside_` holds a key cut by the sequence being read
  Partial aside_{};
  bool resumed_ = false;     // what is being read was given back after a status answer
  bool answer_due_ = false;  // the terminal owes an answer to a status query
  bool lf_enter_ = false;    // a lone LF is Enter
  bool del_delete_ = false;  // DEL is the Delete key
  bool late_ = false;        // the pending answer start outlived the Esc timeout
  std::string late_bytes_;   // the answer's bytes that came after that
};

}  // namespace qx
