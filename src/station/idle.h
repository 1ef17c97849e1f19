// The idle bound of a station session: a machine between the program and the terminal machine.
// It forwards every wait, keeps the time of the last key, shows a one-line warning on the
// terminal a while before the bound (over what the program shows: the program's own video
// memory stays as it drew it) and ends the run once the bound has passed without a key. A
// session may also have a time of its own (a board's caller has so many minutes left), which
// ends it whatever is typed, with a warning of its own before.
#pragma once

#include "machine/machine.h"

namespace qx {

class IdleMachine : public Machine {
 public:
  // Ends the run after `bound_ms` without a key; the warning comes a minute before, or half way
  // for a bound of two minutes or less.
  IdleMachine(Machine& inner, long bound_ms);
  // Ends the run `ms` from now whatever is typed; warned a minute before (or half way).
  void set_time_left(long ms);

  int getch() override;
  bool kbhit() override;
  void delay(int ms) override;
  bool keywait(int ms) override;
  long clock_ms() const override { return in_.clock_ms(); }
  // Forwarded, within the session's time; the time it takes counts as keys typed.
  int lend(const Lending& l) override;

  // Copies the program's screen and palette to the inner machine, the warning over it while it
  // is due. Every forwarded wait does this first.
  void sync();
  // Whether the idle bound ended the run, or the session's time.
  bool idled_out() const { return ended_ && !timed_out_; }
  bool timed_out() const { return timed_out_; }
  long bound_ms() const { return bound_ms_; }

  static constexpr int kWarningRow = 25;

 private:
  void check();             // warns when due; throws RunEnded once the bound has passed
  long until_next() const;  // milliseconds to the warning or the end, whichever is next
  void key() {
    last_key_ms_ = in_.clock_ms();
    warned_ = false;
  }

  Machine& in_;
  long bound_ms_;
  long lead_ms_;  // how long before the end the warning shows
  long last_key_ms_;
  bool warned_ = false;  // the warning is showing
  bool ended_ = false;
  long end_ms_ = -1;      // when the session's time runs out; -1 for no such time
  long end_lead_ms_ = 0;  // how long before that its warning shows
  bool time_warned_ = false;
  bool timed_out_ = false;
  // Key tests in a row with no wait between; after kSpinTests they wait (see kbhit).
  static constexpr int kSpinTests = 3;
  int idle_tests_ = 0;
};

}  // namespace qx
