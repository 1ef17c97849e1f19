#include "machine/headless.h"

namespace qx {

void HeadlessMachine::keys(std::initializer_list<int> codes, long at_ms) {
  for (int c : codes) script_.push_back({at_ms, c});
}

void HeadlessMachine::type(std::string_view text, long at_ms) {
  for (char c : text) script_.push_back({at_ms, static_cast<unsigned char>(c)});
}

void HeadlessMachine::paste(std::string_view text, long at_ms) {
  for (char c : text)
    script_.push_back({at_ms, c == '\n' ? kPastedLineEnd : static_cast<unsigned char>(c), true});
}

void HeadlessMachine::ext(int scan, long at_ms) { keys({0, scan}, at_ms); }

int HeadlessMachine::getch() {
  idle_polls_ = 0;
  if (on_getch) on_getch();
  if (script_.empty()) throw RunEnded("end of the key script");
  Key k = script_.front();
  script_.pop_front();
  if (k.due_ms > now_ms_) now_ms_ = k.due_ms;  // a blocking read waits for the key to come
  last_key_ms_ = now_ms_;
  pasted_ = k.pasted;
  return k.code;
}

bool HeadlessMachine::kbhit() {
  if (!script_.empty() && script_.front().due_ms <= now_ms_) {
    idle_polls_ = 0;
    return true;
  }
  // A tight polling loop makes no pause; after many empty tests in a row the time it would
  // spend waiting is skipped, so the next key comes due.
  if (++idle_polls_ >= 1000) {
    idle_polls_ = 0;
    if (script_.empty()) throw RunEnded("program idles with nothing left in the key script");
    now_ms_ = script_.front().due_ms;
  }
  idle_check();
  return false;
}

void HeadlessMachine::delay(int ms) {
  idle_polls_ = 0;
  if (ms > 0) now_ms_ += ms;
  if (on_delay) on_delay(now_ms_);
  idle_check();
}

bool HeadlessMachine::keywait(int ms) {
  idle_polls_ = 0;
  if (!script_.empty() && script_.front().due_ms <= now_ms_ + ms) {
    if (script_.front().due_ms > now_ms_) now_ms_ = script_.front().due_ms;
    return true;
  }
  delay(ms);
  return false;
}

void HeadlessMachine::idle_check() {
  if (script_.empty() && now_ms_ - last_key_ms_ > idle_limit_ms)
    throw RunEnded("program idles with nothing left in the key script");
}

}  // namespace qx
