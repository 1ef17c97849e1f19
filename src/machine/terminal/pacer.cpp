#include "machine/terminal/pacer.h"

#include <algorithm>
#include <utility>

#include "machine/terminal/term_options.h"

namespace qx {
namespace {

const char kStatusQuery[] = "\x1b[5n";  // DSR: the terminal answers CSI 0 n

}  // namespace

std::string Pacer::restart(long now_ms) {
  forget_in_flight();
  refused_ = false;
  if (!asks_) {
    pacing_ = false;
    return "";
  }
  if (pacing_)
    queries_.push_back({now_ms, 0});
  else
    probe_ms_ = now_ms;
  return query();
}

const char* Pacer::query() const { return ask_attributes_ ? kAttributesQuery : kStatusQuery; }

long Pacer::answer_due_ms(const Query& q) const {
  // Before any answer only the query before the first frame is out: it needs one round trip.
  if (!answered_) return q.sent_ms + kFirstAnswerMs;
  // The link has carried this frame since it was sent, or since the one before it was shown.
  const double rate = link_rate_ > 0 ? link_rate_ : kSlowestRate;
  const long trip = round_trip_ms_ >= 0 ? round_trip_ms_ : kFirstAnswerMs;
  const long carry = static_cast<long>(static_cast<double>(q.bytes) * 1000.0 / rate);
  return std::max(q.sent_ms, last_answer_ms_) + kLostFactor * (trip + carry) + kLostSlackMs;
}

bool Pacer::unproven() const {
  return rate_samples_ < kProvenSamples && !slow_sample_ && round_trip_ms_ >= 0 &&
         round_trip_ms_ <= kFastTripMs;
}

bool Pacer::fast_link() const {
  return answered_ && round_trip_ms_ >= 0 && round_trip_ms_ <= kFastTripMs &&
         link_rate_ >= kFastRate;
}

double Pacer::budget() const {
  // The bytes a moment of the link carries, and those still on their way back as answers.
  const double b =
      link_rate_ * (kInFlightMs + static_cast<double>(std::max(round_trip_ms_, 0L))) / 1000.0;
  return fast_link() ? std::min(b, static_cast<double>(kFastUnaskedBytes)) : b;
}

bool Pacer::paced_out(long now) {
  if (!pacing_) return false;
  // An answer overdue for what was in flight before it was lost (a relay dropping replies, say):
  // its frame counts as shown. A terminal that never answered, or lost several in a row, is not
  // waited for any more.
  while (!queries_.empty() && now >= answer_due_ms(queries_.front())) {
    if (!answered_ || ++lost_ >= kLostInARow) {
      stop_pacing(now);
      return false;
    }
    in_flight_ -= queries_.front().bytes;
    queries_.pop_front();
    refused_ = false;
  }
  return refused_ || (in_flight_ > 0 && static_cast<double>(in_flight_) >= budget());
}

long Pacer::wait_us(long now_ms) const {
  if (!pacing_ || in_flight_ == 0 || queries_.empty()) return -1;
  const long left = answer_due_ms(queries_.front()) - now_ms;
  return left > 0 ? left * 1000 : 0;
}

void Pacer::forget_in_flight() {
  queries_.clear();
  in_flight_ = 0;
  unasked_ = 0;
}

void Pacer::stop_pacing(long now) {
  pacing_ = false;
  forget_in_flight();
  lost_ = 0;
  refused_ = false;
  probe_ms_ = now;
}

void Pacer::answered(long now) {
  if (!asks_) return;  // not asked: an answer out of nowhere paces nothing
  answered_ = true;
  lost_ = 0;
  refused_ = false;
  if (!pacing_) {
    // Answers come again (or the first came late): frames are paced again from here.
    pacing_ = true;
    last_answer_ms_ = now;
    return;
  }
  if (queries_.empty()) return;  // late, or one of a run before a stop
  const bool was_fast = fast_link();
  const Query q = queries_.front();
  queries_.pop_front();
  in_flight_ -= q.bytes;
  // The frame took from when it was sent, or from when the one before it had been shown, to
  // now: the way there and back and its bytes at the link's rate.
  const long took = now - std::max(q.sent_ms, last_answer_ms_);
  last_answer_ms_ = now;
  if (q.bytes < static_cast<long>(kRateFrameBytes)) {
    // The way there and back: the least a small frame took from when it was sent (from the
    // answer before it, a frame sent right behind another would seem to take no time at all).
    const long trip = now - q.sent_ms;
    if (round_trip_ms_ < 0 || trip < round_trip_ms_) round_trip_ms_ = trip;
    if (q.bytes == 0) slow_start_ = trip >= kSlowStartMs;  // the query before the first frame
    return;
  }
  const long carried = std::max({took - std::max(round_trip_ms_, 0L), took / 2, 1L});
  const double rate = static_cast<double>(q.bytes) * 1000.0 / static_cast<double>(carried);
  ++rate_samples_;
  if (rate < kFastRate) slow_sample_ = true;
  if (link_rate_ <= 0)
    link_rate_ = q.bytes >= kFirstRateBytes ? rate : std::min(rate, kFirstRate);
  else if ((was_fast && rate < kFastRate) || rate < link_rate_ / 2)
    link_rate_ = rate;  // slower than it was taken for: frames are paced by this rate at once
  else
    link_rate_ = std::min((link_rate_ + rate) / 2, 2 * link_rate_);
}

void Pacer::attributes(long now) {
  if (ask_attributes_) {
    answered(now);
  } else if (!answered_ && !queries_.empty()) {
    // The terminal has shown everything before the request; the status queries it left
    // unanswered get no answer.
    ask_attributes_ = true;
    answered(now);
    forget_in_flight();
  }
}

void Pacer::watch_palette(const Machine& m, long now) {
  // Several entries moving at once (a fade) or the whole palette still for kStillMs make the
  // palette as it is the settled one; an entry moving on alone (the menu's pulse, which may
  // start right after a fade) does not.
  if (m.dac() == last_dac_) {  // most calls: nothing moved since the last
    if (settled_dac_ != m.dac() && now - moved_ms_ >= kStillMs) settled_dac_ = m.dac();
    return;
  }
  int moved = 0;
  for (std::size_t i = 0; i < last_dac_.size(); ++i) moved += m.dac()[i] != last_dac_[i];
  last_dac_ = m.dac();
  moved_ms_ = now;
  if (moved > 1) {
    settling_ms_ = now;
    settled_dac_ = m.dac();
  }
}

bool Pacer::takes_long(std::size_t bytes) const {
  // Before the rate is measured, a link whose first answer took kSlowStartMs or more is taken
  // for a thin one: the first screen goes once, in its final colours, rather than in a fade's
  // colours first and then again in its own.
  if (link_rate_ <= 0) return slow_start_;
  if (unproven()) return false;
  return !fast_link() && static_cast<double>(bytes) * 1000.0 / link_rate_ > kRecolourMs;
}

bool Pacer::pulse_waits(const Machine& m, const Renderer& r, long at_us, long now_us) {
  if (!remote_ || key_read_ || at_us >= pulse_due_us_) return false;
  const long now = now_us / 1000;
  watch_palette(m, now);  // a fade that began since the last frame is seen as one
  return now - settling_ms_ >= kStillMs && r.recolours(m) > 0;
}

const Machine& Pacer::thin_view(const Machine& m) {
  if (settled_dac_ == m.dac()) return m;
  settled_view_.mirror(m);
  for (int i = 0; i < 256; ++i)
    settled_view_.write_dac(i, settled_dac_[static_cast<std::size_t>(i)]);
  return settled_view_;
}

bool Pacer::piece(std::size_t& most) {
  most = 0;
  if (!pacing_ || key_read_ || link_rate_ <= 0 || fast_link() || unproven() ||
      (recolour_bytes_ > 0 && !takes_long(recolour_bytes_)))
    return true;
  const double room = std::min(budget() - static_cast<double>(in_flight_), budget() / 2) -
                      static_cast<double>(kFrameOverheadBytes);
  if (in_flight_ > 0 && room < kLeastPieceBytes) {
    refused_ = true;
    return false;
  }
  most = static_cast<std::size_t>(std::max(room, static_cast<double>(kLeastPieceBytes)));
  return true;
}

std::string Pacer::frame(const Machine& m, Renderer& r, bool before_read, long now_us) {
  const long now = now_us / 1000;
  watch_palette(m, now);
  // While the terminal is behind, nothing is sent: the changes gather in video memory, and the
  // next frame carries the latest state of them all. A key's frame may go beside what is in
  // flight when that fits in the budget, as frames cut to fit beside each other do, give or
  // take the cell that ended them (see below).
  const bool beside = key_read_ && static_cast<double>(in_flight_) < budget() + kLeastPieceBytes;
  if (paced_out(now) && !beside) return {};
  const bool slow = !before_read && link_rate_ > 0 && !unproven();
  // A thin link is one where a frame that only recolours cells (the last one made) would keep
  // it busy for longer than kRecolourMs. There the screen is shown in the settled palette: a
  // colour that moves on alone (the menu's pulse, which repaints all its cells in a mode
  // without a palette) stays at rest, since each of its frames would be old before it is
  // shown, and a key's effect would wait behind it.
  bool thin = !before_read && takes_long(recolour_bytes_);
  if (slow && !thin && !key_read_ && now < idle_until_ms_) return {};  // the link rests (below)
  const Machine* shown = thin ? &thin_view(m) : &m;
  // Nothing to show: no frame, nor a copy of the renderer to try one on.
  if (r.unchanged(*shown)) return {};
  // On a thin link nothing goes while the palette is moving (a fade), up to a moment, unless a
  // key was read and drew something: what the fade leads to goes once, in its final colours,
  // not its steps, each old before it is shown, nor a new screen in the fade's colours and then
  // again in its own.
  if (thin && now - settling_ms_ < kSettleMs && (!key_read_ || r.recolours(*shown) > 0)) {
    if (held_since_ms_ < 0) held_since_ms_ = now;
    if (now - held_since_ms_ < kHoldMs) return {};
  }
  // A step of the pulse on a remote link waits for its turn (see kPulseGapMs): each frame is a
  // packet of its own for sshd and the network, however small.
  if (!before_read && pulse_waits(m, r, now_us, now_us)) return {};
  const bool after_key = key_read_ && link_rate_ > 0;
  std::string frame;
  std::size_t most = 0;  // the most bytes of cells the frame carries (see piece())
  if (pacing_ && (in_flight_ > 0 || slow || after_key)) {
    // The frame is made on a copy and kept only when it goes.
    Renderer trial = r;
    bool made = false;
    if (!thin && slow && !fast_link() && r.recolours(m) > 0) {
      trial.frame(*shown, frame);
      if (frame.empty()) return {};
      recolour_bytes_ = frame.size();
      made = !takes_long(frame.size());
      if (!made) {
        thin = true;
        shown = &thin_view(m);
        trial = r;
        frame.clear();
      }
    }
    if (!made) {
      if (!piece(most)) return {};
      trial.frame(*shown, frame, most);
    }
    if (frame.empty()) return {};
    // After a key, a frame that would keep the link busy for a while carries only what the
    // program drew, in the colours the terminal has, when the palette's changes meanwhile
    // would make it more than twice as large: the key's effect would wait for them. They
    // follow in the next frame. A new screen goes whole, in its own colours, rather than in two
    // frames.
    if (after_key && static_cast<double>(frame.size()) * 1000.0 / link_rate_ > kSlowFrameMs) {
      Renderer drawn = r;
      std::string first;
      drawn.drawn(*shown, first);
      if (!first.empty() && 2 * first.size() < frame.size()) {
        trial = std::move(drawn);
        frame = std::move(first);
      }
    }
    // Beside what is in flight only a frame that fits in the rest of the budget; a larger one
    // waits for the answers (and so does every later one, which is no smaller). A key's frame
    // goes beside frames in flight that fit in the budget: it would wait behind their bytes
    // anyway, and need not wait for their answers too.
    const std::size_t bytes = frame.size() + kFrameOverheadBytes;
    if (in_flight_ > 0 && !beside &&
        static_cast<double>(in_flight_ + static_cast<long>(bytes)) > budget()) {
      refused_ = true;
      return {};
    }
    // How long the link takes to carry the frame, when its rate is known.
    const double ms = slow ? static_cast<double>(frame.size()) * 1000.0 / link_rate_ : 0;
    // An animation (the menu's pulse) on a paced link goes one frame at a time and leaves the
    // link idle kIdleShare times as long as each of its frames takes, so that a key's effect
    // finds it mostly free and nothing old ahead of it: the pulse steps less often, each step
    // with the latest state. The frame after a key read goes as soon as it may; a fast
    // terminal gets every frame.
    const long idle_until = last_answer_ms_ + static_cast<long>(kIdleShare * ms);
    if (!key_read_ && slow && !thin && most == 0 && !fast_link() &&
        (in_flight_ > 0 || now < idle_until)) {
      if (in_flight_ == 0) idle_until_ms_ = idle_until;
      return {};
    }
    // On a slow link a large frame in the middle of an animation (a fade) would be old long
    // before it is shown: it waits, up to a moment, for a later state. The state before a key
    // read always goes.
    if (frame.size() >= kLargeFrameBytes && ms > kSlowFrameMs) {
      if (held_since_ms_ < 0) held_since_ms_ = now;
      if (now - held_since_ms_ < kHoldMs) return {};
    }
    r = std::move(trial);
  } else {
    if (!piece(most)) return {};
    r.frame(*shown, frame, most);
    if (frame.empty()) return {};
  }
  held_since_ms_ = -1;
  key_read_ = false;
  const long bytes = static_cast<long>(frame.size() + kFrameOverheadBytes);
  if (pacing_ && queries_.empty() && fast_link() && now - last_query_ms_ < kQueryGapMs &&
      unasked_ + bytes <= kFastUnaskedBytes) {
    // A terminal that shows a frame as soon as it is sent, and has shown every one before: the
    // frame goes without a query of its own (each answer would cost a wake-up, and sshd a round
    // trip). The next query, after the gap or kFastUnaskedBytes, counts it with its own frame
    // and checks that the link is still fast: behind a queue of them, its answer is late.
    unasked_ += bytes;
  } else if (pacing_) {
    queries_.push_back({now, bytes + unasked_});
    unasked_ = 0;
    in_flight_ += queries_.back().bytes;
    last_query_ms_ = now;
    frame += query();  // its answer comes once the terminal has shown the frame
  } else if (asks_ && now - probe_ms_ >= kProbeMs) {
    probe_ms_ = now;
    frame += query();  // now and then: an answer starts pacing again
  }
  if (remote_) {
    const double carry_us = static_cast<double>(frame.size()) * 1e6 / kPulseRate;
    pulse_due_us_ = now_us + std::max(kPulseGapMs * 1000, static_cast<long>(carry_us));
  }
  last_frame_ms_ = now;
  return frame;
}

}  // namespace qx
