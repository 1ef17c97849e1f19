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

#include "machine/headless.h"
#include "machine/machine.h"
#include "machine/terminal/key_decoder.h"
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
  // Once, at the start: asks a window smaller than 80x25 to grow, and a terminal that COLORTERM
  // said nothing about whether it takes 24-bit colour; waits a bounded time for the answers.
  void ask_terminal();
  // Sends what changed since the last frame, paced (see below); `before_read`: the program is
  // about to wait for a key.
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
  // Frame pacing: a status query goes out before the first frame and after every frame. Its
  // answer comes once the terminal has shown everything before it, which tells how far the
  // terminal has got, how long the way there and back takes and how fast the link carries bytes.
  // A frame goes while nothing is in flight, or while it and what is in flight fit in
  // kInFlightMs of the link, so a terminal behind a slow link gets the latest state instead of
  // a queue of old ones.
  struct Query;
  bool paced_out();                          // no frame may go now, whatever its size
  // Follows the palette from frame to frame: which of its states is settled.
  void watch_palette();
  // Whether a frame of `bytes` would keep the link busy for longer than kRecolourMs; for the
  // last frame made that only recoloured cells, whether the link is thin (see present()).
  bool takes_long(std::size_t bytes) const;
  // Whether a frame now would only move a colour on its own on a remote link, and may not go
  // before `at_us` (see kPulseGapMs).
  bool pulse_waits(long at_us);
  // This machine, or its screen in the settled palette when that differs.
  const Machine& thin_view();
  long pacing_wait_us() const;               // how long a blocking wait may sleep for that
  long answer_due_ms(const Query& q) const;  // when the answer to q, the oldest, is overdue
  double budget() const;                     // bytes that may be in flight
  bool fast_link() const;  // the terminal answers within kFastTripMs and takes kFastRate or more
  void answered(long now);                   // the terminal answered the oldest query
  void stop_pacing();  // answers stopped coming: frames go unpaced until one comes
  // One frame, whole; false when the terminal is gone, or stopped taking bytes as the run ends.
  bool write_all(const std::string& bytes);

  TermOptions opt_;
  Renderer renderer_;
  KeyDecoder decoder_;
  ReplyScan* replies_ = nullptr;  // while the start-up questions wait: reads what comes back
  struct Key {
    int code;     // a PC key code
    bool pasted;  // it came from a paste
  };
  std::deque<Key> keys_;  // the codes waiting to be read
  // The most codes read ahead of the program; one read adds at most its buffer's worth.
  static constexpr std::size_t kKeysBound = 4096;
  bool pasting_ = false;        // the decoder is inside a paste
  std::vector<int> decoded_;    // scratch for the decoder's output
  long last_frame_ms_ = -1000;  // when the last frame with any bytes was sent
  // Frame pacing. What is in flight may take kInFlightMs of the link at the measured rate; more
  // than that only as a single frame. An answer is lost when it has not come kLostFactor times
  // as long as the way there and back and the bytes before it should take, plus kLostSlackMs;
  // until the rate is measured it is taken to be kSlowestRate. After kLostInARow lost answers,
  // or none to the first query within kFirstAnswerMs, frames go unpaced, with a query at most
  // every kProbeMs, and pacing starts again with the next answer. Frames of kRateFrameBytes or
  // more tell the link's rate. A frame of kLargeFrameBytes or more (most of the screen changing,
  // as in a fade) that would take longer than kSlowFrameMs to deliver waits up to kHoldMs for a
  // later state, unless a key read follows; a frame of an animation on a link that is not fast
  // goes alone, once the link has been idle kIdleShare times as long as it takes, unless a key
  // was read. After a key, a frame that would take longer than kSlowFrameMs carries only what
  // was drawn, in the colours of the frame before; the palette's changes follow.
  static constexpr double kInFlightMs = 150;
  static constexpr long kLostFactor = 3;
  static constexpr long kLostSlackMs = 1000;
  static constexpr double kSlowestRate = 512;
  static constexpr int kLostInARow = 3;
  static constexpr long kFirstAnswerMs = 1000;
  static constexpr long kProbeMs = 2000;
  static constexpr std::size_t kRateFrameBytes = 512;
  // What the way to the terminal adds to each frame (an SSH packet's header, padding and MAC,
  // TCP's and IP's headers), counted with the frame's own bytes.
  static constexpr std::size_t kFrameOverheadBytes = 64;
  static constexpr std::size_t kLargeFrameBytes = 2048;
  static constexpr double kSlowFrameMs = 100;
  static constexpr double kIdleShare = 2;
  static constexpr long kHoldMs = 250;
  // A link where a frame that only recolours cells takes longer than kRecolourMs is shown the
  // palette as it settled: after several entries moved at once, or once it has been still for
  // kStillMs. A frame there that only recolours waits until the palette has settled for
  // kSettleMs.
  static constexpr double kRecolourMs = 60;
  static constexpr long kSettleMs = 20;
  static constexpr long kStillMs = 300;
  // On a fast link (a terminal on this machine or next to it) a query goes with a frame at most
  // every kQueryGapMs while every answer has come; the frames between go without one.
  static constexpr long kFastTripMs = 2;
  static constexpr double kFastRate = 200e3;
  static constexpr long kQueryGapMs = 1000;
  // On a remote link (TermOptions::remote) a frame that only moves a colour on its own (the
  // menu's pulse) goes no sooner than kPulseGapMs after the frame before it, nor than that
  // frame's bytes take at kPulseRate: the steps between are merged into it, and it shows the
  // latest colour. Fades, what the program draws and a key's frame go as they always do; so
  // does every frame on a local terminal.
  static constexpr long kPulseGapMs = 60;
  static constexpr double kPulseRate = 16384;
  // The start-up questions: the most the answers are waited for, and how long a window asked to
  // grow may take to change once the terminal has answered.
  static constexpr long kReplyWaitMs = 1000;
  static constexpr long kResizeWaitMs = 250;
  // At the end, the most the answers still on their way are waited for.
  static constexpr long kLastAnswersMs = 1000;
  struct Query {
    long sent_ms;  // when the frame and its query were sent
    long bytes;  // the frame's size with kFrameOverheadBytes (0: the query before the first frame)
  };
  bool pacing_ = true;         // frames are paced by the terminal's answers
  bool answered_ = false;      // the terminal has answered a query
  std::deque<Query> queries_;  // the unanswered queries, oldest first
  long in_flight_ = 0;         // bytes of the frames whose queries are unanswered
  int lost_ = 0;               // answers lost in a row
  long last_answer_ms_ = 0;    // when the last answer came
  long probe_ms_ = -1;         // unpaced: when the last query went out
  long last_query_ms_ = 0;     // paced: when the last query went out
  long round_trip_ms_ = -1;    // the shortest answer to a query with little before it; -1 none
  double link_rate_ = 0;       // bytes a second the terminal takes, as measured; 0 not yet
  long held_since_ms_ = -1;    // when a slow frame was first held back, -1 none
  bool refused_ = false;       // a frame did not fit beside what is in flight
  long idle_until_ms_ = 0;     // an animation's next frame waits until then on a slow link
  Dac last_dac_{};             // the palette at the last frame tried
  Dac settled_dac_{};          // the palette as a thin link shows it (see watch_palette())
  long moved_ms_ = 0;          // when an entry of the palette was last seen to move
  long settling_ms_ = 0;       // when several entries were last seen to move at once
  HeadlessMachine settled_view_;  // the screen in the settled palette, for a thin link
  std::size_t recolour_bytes_ = 0;  // the last frame made that only recoloured cells
  long pulse_due_us_ = 0;      // remote: when a frame that only moves the pulse may go
  bool key_read_ = false;      // a key was read since the last frame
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
