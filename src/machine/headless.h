// The headless machine: video memory and DAC in memory, a script of key codes and a virtual
// clock. delay() advances the clock without sleeping; a scripted key can be due at a virtual
// time; reading past the end of the script ends the run (RunEnded), so a test can drive the
// whole program from start to exit in microseconds.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "machine/machine.h"

namespace qx {

class HeadlessMachine : public Machine {
 public:
  // Queues plain codes, due at the virtual time `at_ms` (or at once).
  void keys(std::initializer_list<int> codes, long at_ms = 0);
  // Queues the characters of a text as typed keys.
  void type(std::string_view text, long at_ms = 0);
  // Queues a text as pasted: its characters, each '\n' as kPastedLineEnd.
  void paste(std::string_view text, long at_ms = 0);
  // Queues an extended key: 0 followed by its scan code.
  void ext(int scan, long at_ms = 0);

  int getch() override;
  bool kbhit() override;
  void delay(int ms) override;
  bool keywait(int ms) override;
  long clock_ms() const override { return now_ms_; }

  long now_ms() const { return now_ms_; }
  bool script_done() const { return script_.empty(); }
  std::size_t keys_left() const { return script_.size(); }

  // Called after every pause with the virtual time, so a test can watch the palette over time.
  std::function<void(long now_ms)> on_delay;
  // Called at every key read before the code is taken, so a test can look at each screen the
  // program waits on.
  std::function<void()> on_getch;
  // A program that waits this long (virtual time) with nothing left in the script is ended.
  long idle_limit_ms = 60000;

 private:
  struct Key {
    long due_ms;
    int code;
    bool pasted = false;
  };
  void idle_check();
  std::deque<Key> script_;
  long now_ms_ = 0;
  long last_key_ms_ = 0;
  int idle_polls_ = 0;  // key tests in a row that found nothing, with no pause between
};

}  // namespace qx
