// The key decoder: a pure function of the bytes a terminal sends and the time they arrived,
// turning them into PC key codes (a plain key is its character code, an extended key is 0
// followed by its scan code). It reads neither the terminal nor the clock itself.
#pragma once

#include <cstddef>
#include <vector>

namespace qx {

class KeyDecoder {
 public:
  // Not a PC code: the user asked for the whole screen to be drawn again (Ctrl-L).
  static constexpr int kRepaint = -2;

  // `esc_timeout_ms`: how long a lone Esc waits for the rest of a sequence.
  explicit KeyDecoder(int esc_timeout_ms = 25);

  // Feeds bytes that arrived at `now_ms`; appends the finished PC codes (and kRepaint) to `out`.
  void feed(const char* bytes, std::size_t n, long now_ms, std::vector<int>& out);
  // Called when the wait for input ran out: once the timeout has passed, a pending lone Esc is
  // delivered as 27 and any other unfinished sequence is dropped.
  void tick(long now_ms, std::vector<int>& out);
  // Milliseconds from `now_ms` until tick() must be called, or -1 when nothing is pending.
  long wait_ms(long now_ms) const;
};

}  // namespace qx
