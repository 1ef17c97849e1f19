// The monotonic clock the machines time pauses, key waits and frames by.
#pragma once

#include <time.h>

namespace qx {

inline long now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline long now_ms() { return now_us() / 1000; }

}  // namespace qx
