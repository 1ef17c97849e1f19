// Frame pacing: the model of the link between the program and its terminal. It owns the status
// queries in flight, the link's measured rate and way there and back, the palette as a thin link
// shows it, and the pulse's gap on a remote seat, and decides what frame (if any) may go now. It
// does no I/O and reads no clock: the terminal machine (or a test with a simulated clock and
// link) gives it the time, writes the frames it makes and tells it of each answer.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "machine/headless.h"
#include "machine/machine.h"
#include "machine/terminal/renderer.h"

namespace qx {

// A status query goes out before the first frame and after every frame. Its answer comes once
// the terminal has shown everything before it, which tells how far the terminal has got, how
// long the way there and back takes and how fast the link carries bytes. A frame goes while
// nothing is in flight, or while it and what is in flight fit in kInFlightMs of the link, so a
// terminal behind a slow link gets the latest state instead of a queue of old ones.
class Pacer {
 public:
  // `remote`: the seat is at the far end of a network link (a station's applicant, a board's
  // caller), where the menu's pulse steps less often (see kPulseGapMs). `asks`: the terminal
  // may be sent status queries; a board's caller's is not (a BBS terminal may show them as
  // text), and its frames go unpaced.
  explicit Pacer(bool remote, bool asks = true) : remote_(remote), asks_(asks) {}

  // The terminal was taken over (again) at `now_ms`: answers on their way are void. Returns the
  // query that goes before the first frame; it comes back after one round trip whatever the
  // first frame's size, and tells whether the terminal answers at all.
  std::string restart(long now_ms);
  // The frame that may go now to bring the terminal from what `r` has sent to what `m` shows,
  // its query included, with `r` moved on to it; empty when nothing goes now. `before_read`: the
  // program is about to wait for a key, and the last state goes (paced) whatever it is.
  std::string frame(const Machine& m, Renderer& r, bool before_read, long now_us);
  // The terminal answered the oldest query at `now_ms`.
  void answered(long now_ms);
  // The terminal answered a device attributes request (sent at the start, after the first
  // query) at `now_ms`. Answers come in order: one that comes while the status query before it
  // is unanswered tells that the terminal does not answer status queries (st), and from then on
  // the query is a device attributes request, which every VT100-like terminal answers.
  void attributes(long now_ms);
  // A key was read: the next frame carries its effect and goes as soon as it may.
  void key_read() { key_read_ = true; }
  bool key_pending() const { return key_read_; }
  // Whether a frame is due by the frame rate (about 60 a second), or for a key read.
  bool due(long now_ms) const { return key_read_ || now_ms - last_frame_ms_ >= kFrameGapMs; }
  // The terminal owes an answer to a query.
  bool answer_due() const { return !queries_.empty(); }
  // Answers are on their way from a terminal that answers: at the end, they are waited for.
  bool owes_answers() const { return pacing_ && answered_ && !queries_.empty(); }
  // How long a blocking wait may sleep before a frame held back for an answer is tried again
  // (the answer is overdue then); -1 when nothing is held back for one.
  long wait_us(long now_ms) const;
  // Whether a frame at `at_us` would only move a colour on its own (the menu's pulse) on a
  // remote seat before its turn (see kPulseGapMs).
  bool pulse_waits(const Machine& m, const Renderer& r, long at_us, long now_us);
  // Whether the link is thin: a frame that only recolours cells would keep it busy for longer
  // than kRecolourMs. There a fade's frames wait for the palette to settle.
  bool thin() const { return takes_long(recolour_bytes_); }

 private:
  // What is in flight may take kInFlightMs of the link at the measured rate; more than that
  // only as a single frame. An answer is lost when it has not come kLostFactor times as long as
  // the way there and back and the bytes before it should take, plus kLostSlackMs; until the
  // rate is measured it is taken to be kSlowestRate. After kLostInARow lost answers, or none to
  // the first query within kFirstAnswerMs, frames go unpaced, with a query at most every
  // kProbeMs, and pacing starts again with the next answer. Frames of kRateFrameBytes or more
  // tell the link's rate. A frame of kLargeFrameBytes or more (most of the screen changing, as
  // in a fade) that would take longer than kSlowFrameMs to deliver waits up to kHoldMs for a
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
  // The least a frame cut short to fit beside what is in flight carries (see frame()).
  static constexpr long kLeastPieceBytes = 128;
  static constexpr double kSlowFrameMs = 100;
  static constexpr double kIdleShare = 2;
  static constexpr long kHoldMs = 250;
  // A link where a frame that only recolours cells takes longer than kRecolourMs is shown the
  // palette as it settled: after several entries moved at once, or once it has been still for
  // kStillMs. A frame there that only recolours waits until the palette has settled for
  // kSettleMs.
  static constexpr double kRecolourMs = 60;
  static constexpr long kSettleMs = 20;
  // A link whose first answer takes this long is taken for a thin one until its rate is known.
  static constexpr long kSlowStartMs = 10;
  static constexpr long kStillMs = 300;
  // On a fast link (a terminal on this machine or next to it) a query goes with a frame at most
  // every kQueryGapMs while every answer has come; the frames between go without one, with no
  // more than kFastUnaskedBytes in all, and no more than that is in flight while a query is
  // out: a link that only seemed fast (a token bucket's credit carrying the frames so far at
  // once) has at most twice that to carry before the next answer tells.
  static constexpr long kFastTripMs = 2;
  static constexpr double kFastRate = 200e3;
  static constexpr long kQueryGapMs = 1000;
  static constexpr long kFastUnaskedBytes = 16384;
  // A measurement of the rate at most doubles it, and the first, unless its frame had
  // kFirstRateBytes or more (more than a token bucket on a thin line saves up, half a second at
  // 16 KB/s), is taken as no more than kFirstRate: a frame carried at once by a bucket's credit
  // tells nothing of the rate after it, and a link is taken for fast only after several frames
  // carried fast in a row.
  static constexpr double kFirstRate = 65536;
  static constexpr long kFirstRateBytes = 8192;
  // A link that answers at once is not taken for a slow one (a frame held for a later state, an
  // animation's frame for the link to rest, a frame cut in pieces) until kProvenSamples
  // measurements have told its rate, or one of them was under kFastRate: a terminal on this
  // machine shows every step of the first fade. A measurement under half the rate as it was
  // taken replaces it.
  static constexpr int kProvenSamples = 3;
  // On a remote seat a frame that only moves a colour on its own (the menu's pulse) goes no
  // sooner than kPulseGapMs after the frame before it, nor than that frame's bytes take at
  // kPulseRate: the steps between are merged into it, and it shows the latest colour. Fades,
  // what the program draws and a key's frame go as they always do; so does every frame on a
  // local terminal.
  static constexpr long kPulseGapMs = 60;
  static constexpr double kPulseRate = 16384;
  // About 60 frames a second: intermediate steps of a fade nobody could see are not sent.
  static constexpr long kFrameGapMs = 16;

  struct Query {
    long sent_ms;  // when the frame and its query were sent
    long bytes;  // the frame's size with kFrameOverheadBytes (0: the query before the first frame),
                 // and those of the frames sent without a query just before it
  };
  bool paced_out(long now);  // no frame may go now, whatever its size
  // On a thin link (or one not yet known not to be thin) a frame made without a key read
  // carries no more than half the budget, nor more than fits beside what is in flight: `most`
  // is set to that many bytes (0: no bound),
  // and the cells left over go with the frames after it. So a key's frame never waits behind
  // much more than a moment of the link, however large the change before it (the first
  // screen's final colours, a new screen), and while one piece's answer comes back the next is
  // on its way. False when not even a small piece fits now.
  bool piece(std::size_t& most);
  // Follows the palette from frame to frame: which of its states is settled.
  void watch_palette(const Machine& m, long now);
  // Whether a frame of `bytes` would keep the link busy for longer than kRecolourMs.
  bool takes_long(std::size_t bytes) const;
  // `m`, or its screen in the settled palette when that differs.
  const Machine& thin_view(const Machine& m);
  long answer_due_ms(const Query& q) const;  // when the answer to q, the oldest, is overdue
  double budget() const;                     // bytes that may be in flight
  bool fast_link() const;  // the terminal answers within kFastTripMs and takes kFastRate or more
  bool unproven() const;   // it answers within kFastTripMs, its rate not yet known well
  void stop_pacing(long now);  // answers stopped coming: frames go unpaced until one comes
  void forget_in_flight();     // no query is owed an answer, nor any frame's bytes counted

  bool remote_;
  bool asks_;                       // status queries may go to the terminal
  // The query that follows each frame is DA1, answered by CSI ? Ps ; ... c, where the terminal
  // does not answer DSR (CSI 5 n, answered by CSI 0 n).
  bool ask_attributes_ = false;
  const char* query() const;
  bool pacing_ = true;              // frames are paced by the terminal's answers
  bool answered_ = false;           // the terminal has answered a query
  std::deque<Query> queries_;       // the unanswered queries, oldest first
  long in_flight_ = 0;              // bytes of the frames whose queries are unanswered
  long unasked_ = 0;                // fast link: bytes sent since the last query, without one
  int lost_ = 0;                    // answers lost in a row
  long last_answer_ms_ = 0;         // when the last answer came
  long probe_ms_ = -1;              // unpaced: when the last query went out
  long last_query_ms_ = 0;          // paced: when the last query went out
  long round_trip_ms_ = -1;         // the shortest answer to a query with little before it; -1 none
  bool slow_start_ = false;         // the query before the first frame took kSlowStartMs or more
  int rate_samples_ = 0;            // measurements of the rate so far
  bool slow_sample_ = false;        // one of them was under kFastRate
  double link_rate_ = 0;            // bytes a second the terminal takes, as measured; 0 not yet
  long held_since_ms_ = -1;         // when a slow frame was first held back, -1 none
  bool refused_ = false;            // a frame did not fit beside what is in flight
  long idle_until_ms_ = 0;          // an animation's next frame waits until then on a slow link
  long last_frame_ms_ = -1000;      // when the last frame with any bytes was made
  Dac last_dac_{};                  // the palette at the last frame tried
  Dac settled_dac_{};               // the palette as a thin link shows it (see watch_palette())
  long moved_ms_ = 0;               // when an entry of the palette was last seen to move
  long settling_ms_ = 0;            // when several entries were last seen to move at once
  HeadlessMachine settled_view_;    // the screen in the settled palette, for a thin link
  std::size_t recolour_bytes_ = 0;  // the last frame made that only recoloured cells
  long pulse_due_us_ = 0;           // remote: when a frame that only moves the pulse may go
  bool key_read_ = false;           // a key was read since the last frame
};

}  // namespace qx
