#include "station/idle.h"

#include <algorithm>
#include <climits>
#include <string>

namespace qx {

IdleMachine::IdleMachine(Machine& inner, long bound_ms)
    : in_(inner),
      bound_ms_(bound_ms),
      lead_ms_(std::min(60000L, bound_ms / 2)),
      last_key_ms_(inner.clock_ms()) {}

namespace {

std::string lead(long ms) {
  return ms >= 60000 ? "a minute" : std::to_string((ms + 999) / 1000) + " seconds";
}

}  // namespace

void IdleMachine::set_time_left(long ms) {
  end_ms_ = in_.clock_ms() + std::max(ms, 0L);
  end_lead_ms_ = std::min(60000L, ms / 2);
}

void IdleMachine::check() {
  if (end_ms_ >= 0 && in_.clock_ms() >= end_ms_) {
    ended_ = timed_out_ = true;
    throw RunEnded("the session's time is up");
  }
  if (end_ms_ >= 0 && in_.clock_ms() >= end_ms_ - end_lead_ms_) time_warned_ = true;
  const long idle = in_.clock_ms() - last_key_ms_;
  if (idle >= bound_ms_) {
    ended_ = true;
    throw RunEnded("no key within the idle bound");
  }
  if (idle >= bound_ms_ - lead_ms_) warned_ = true;
}

long IdleMachine::until_next() const {
  long due = last_key_ms_ + (warned_ ? bound_ms_ : bound_ms_ - lead_ms_);
  if (end_ms_ >= 0) due = std::min(due, time_warned_ ? end_ms_ : end_ms_ - end_lead_ms_);
  return std::clamp(due - in_.clock_ms(), 0L, static_cast<long>(INT_MAX));
}

void IdleMachine::sync() {
  in_.mirror(*this);
  if (!warned_ && !time_warned_) return;
  // White on red across the whole row.
  const std::string line =
      warned_
          ? "No key for a while: this session ends in " + lead(lead_ms_) + ". Press a key to stay."
          : "Your time on the board is nearly up: this session ends in " + lead(end_lead_ms_) + ".";
  const int len = static_cast<int>(line.size());
  const int start = 1 + (kCols - len) / 2;
  for (int col = 1; col <= kCols; ++col) {
    const int i = col - start;
    Cell& c = in_.at(col, kWarningRow);
    c.ch = static_cast<std::uint8_t>(i >= 0 && i < len ? line[i] : ' ');
    c.attr = 0x4F;
  }
}

int IdleMachine::getch() {
  idle_tests_ = 0;
  while (!keywait(INT_MAX)) {
  }
  const int code = in_.getch();
  pasted_ = in_.pasted();  // a paste stays a paste through the idle bound
  key();
  return code;
}

bool IdleMachine::kbhit() {
  check();
  sync();
  // A loop that only tests for keys (the menu without its colour cycle): the inner machine
  // sleeps in such a loop until input comes, knowing nothing of the warning and the end. From
  // the fourth test in a row on (the inner machine's own spin starts after three) it waits here
  // instead, until a key comes or the warning or the end is due.
  if (++idle_tests_ > kSpinTests) return in_.keywait(static_cast<int>(std::max(until_next(), 1L)));
  const bool key = in_.kbhit();
  if (key) idle_tests_ = 0;
  return key;
}

void IdleMachine::delay(int ms) {
  idle_tests_ = 0;
  check();
  sync();
  in_.delay(ms);
}

bool IdleMachine::keywait(int ms) {
  idle_tests_ = 0;
  const long deadline = in_.clock_ms() + ms;
  for (;;) {
    check();
    sync();
    const long left = deadline - in_.clock_ms();
    if (left <= 0) return in_.kbhit();
    if (in_.keywait(static_cast<int>(std::min(left, std::max(until_next(), 1L))))) return true;
  }
}

int IdleMachine::lend(const Lending& l) {
  check();
  sync();
  Lending within = l;
  if (end_ms_ >= 0) within.limit_ms = std::min(l.limit_ms, end_ms_ - in_.clock_ms());
  const int status = in_.lend(within);
  key();
  return status;
}

}  // namespace qx
