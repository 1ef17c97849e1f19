// The terminal machine: the PC text screen, DAC and keyboard realised in a Linux terminal. It
// owns the tty (raw mode, alternate screen, bracketed paste), presents video memory through the
// renderer whenever the program waits, reads keys through the key decoder, and gives the
// terminal back as it found it on every way out (normal end, signals, hang-up, crashes).
#pragma once

#include <termios.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/terminal/key_decoder.h"
#include "machine/terminal/pacer.h"
#include "machine/terminal/renderer.h"
#include "machine/terminal/term_options.h"

namespace qx {

class TerminalMachine : public Machine {
 public:
  // Who sits at the terminal: the user of the program on this machine, a station's applicant
  // at the far end of a network link, or a board's caller (an ANSI-BBS terminal, see
  // ansi_bbs). Only the local user can stop the program with Ctrl-Z: no shell waits behind the
  // others to bring it back, and there Ctrl-Z and SIGTSTP do nothing.
  enum class Seat { local, station, board };
  // Takes over the terminal on standard input and output (raw mode, alternate screen). Returns
  // null and sets `error` when that cannot be done (standard input or output not a terminal);
  // the terminal is left untouched then.
  static std::unique_ptr<TerminalMachine> open(std::string& error, Seat seat = Seat::local);
  ~TerminalMachine() override;

  int getch() override;
  bool kbhit() override;
  void delay(int ms) override;
  bool keywait(int ms) override;
  long clock_ms() const override;
  // The terminal let go of while the program runs on it (the screen left as it is), then taken
  // over again as after Ctrl-Z and drawn whole.
  int lend(const Lending& l) override;

  // The normal end: gives the terminal back and leaves the first `rows` rows of video memory on
  // the normal screen, with the prompt under them.
  void finish(int rows);
  // Exit status for the way the run ended: 0 normally, 128 + signal for a signal, 1 when the
  // terminal's input ended or hung up.
  int exit_status() const { return status_; }

  const TermOptions& options() const { return opt_; }
  // The terminal's window size as last read (at the start and after each change); false when
  // it could not be read. It stays known once the terminal is gone.
  bool window(int& cols, int& rows) const {
    if (!size_known_) return false;
    cols = renderer_.cols();
    rows = renderer_.rows();
    return true;
  }

 private:
  explicit TerminalMachine(const TermOptions& options);

  void setup(const termios& base);  // raw mode made from `base`, alternate screen, paste, repaint
  void teardown();                  // everything setup() changed, back as it was
  void suspend();    // Ctrl-Z: terminal back, stop, take it over again in the foreground
  void service();    // acts on signals and hang-up; throws RunEnded when over
  void check_end();  // throws RunEnded once a signal ended the run or the terminal is gone
  void read_size();  // the terminal's size to the renderer (repaints)
  // Once, at the start: asks a window smaller than 80x25 to grow, a terminal that COLORTERM
  // said nothing about whether it takes 24-bit colour, the cursor's shape and, for palette
  // mode, the palette and whether it takes changes; waits a bounded time for the answers.
  void ask_terminal();
  // Sends what changed since the last frame, as the pacer lets it; `before_read`: the program
  // is about to wait for a key.
  void present(bool before_read = false);
  void present_if_due();             // the same, at most about 60 times a second
  void wait_input(long timeout_us);  // sleeps until input, a signal or the timeout; reads keys
  void sleep_owed();  // sleeps until owed_us_ (see below), reading input; returns for a key
  void read_input();  // reads what the terminal sent and decodes it
  // What the waits poll the terminal's input for: nothing while kKeysBound keys wait, so that
  // a terminal that sends faster than the program reads is held back by the kernel's buffers
  // (hang-up is still seen).
  short input_events() const;
  void dispatch();  // acts on decoded codes: keys queued, signal keys raised
  // Sleeps until the terminal takes output again, reading keys meanwhile; returns early for a
  // signal.
  void await_room();
  void await_answers();
  // One frame, whole; false when the terminal is gone, or stopped taking bytes as the run ends.
  bool write_all(const std::string& bytes);
  bool write_bytes(const std::string& bytes);  // write_all's bytes, as they are

  TermOptions opt_;
  Renderer renderer_;
  KeyDecoder decoder_;
  ReplyScan* replies_ = nullptr;  // while the start-up questions wait: reads what comes back
  Found found_;                   // what the terminal answered it had: given back at the end
  struct Key {
    int code;     // a PC key code
    bool pasted;  // it came from a paste
  };
  std::deque<Key> keys_;  // the codes waiting to be read
  // The most codes read ahead of the program; one read adds at most its buffer's worth.
  static constexpr std::size_t kKeysBound = 4096;
  bool pasting_ = false;        // the decoder is inside a paste
  std::vector<int> decoded_;    // scratch for the decoder's output
  Pacer pacer_;  // what frame may go when (see Pacer)
  // The start-up questions: the most the answers are waited for, and how long a window asked to
  // grow may take to change once the terminal has answered.
  static constexpr long kReplyWaitMs = 1000;
  static constexpr long kResizeWaitMs = 250;
  // At the end, the most the answers still on their way are waited for.
  static constexpr long kLastAnswersMs = 1000;
  int idle_tests_ = 0;         // key tests in a row that found nothing, with no pause between
  long last_poll_us_ = 0;      // when the terminal's input was last polled
  int epoll_fd_ = -1;          // watches the terminal's input and the signals' self-pipe
  bool watching_input_ = true;  // the terminal's input is in epoll_fd_'s set
  bool size_known_ = false;    // the window size was read from the terminal
  // Pauses add up: owed_us_ is when the program's pauses so far end. A pause that leaves less
  // than kCoalesceUs owed is not slept on its own: the program goes on at once, and the pause
  // that brings what is owed to kCoalesceUs sleeps it all. The 7 ms steps of the menu's colour
  // cycle and the steps of a fade so cost a wake-up about every frame, not one each (no more
  // than a frame goes to the terminal in that time anyway). A key typed meanwhile ends such a
  // sleep; a key wait, and the normal end, first sleep what is still owed.
  static constexpr long kCoalesceUs = 16000;
  // Pauses while the screen shows everything drawn are slept together up to this much owed.
  static constexpr long kQuietOweUs = 100000;
  // A loop that only tests for keys tries a frame held back again after this long.
  static constexpr long kRetryUs = 10000;
  long owed_us_ = 0;
  bool active_ = false;        // the terminal is in our modes
  bool ended_ = false;         // the run is over; every further wait throws
  bool hung_up_ = false;       // input ended or the terminal went away
  bool left_ = false;  // a board's caller, the window too small, chose to go back to the board
  int status_ = 0;
};

}  // namespace qx
