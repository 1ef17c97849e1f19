// Frame pacing on a simulated link: the whole program runs on a machine whose clock is virtual
// and whose terminal (libvterm) is reached through a link of a given rate and way there and
// back; its frames go as the pacer lets them, and each status query is answered once the link
// has carried everything before it. The first seconds of a thin link so run in milliseconds:
// a key pressed as soon as the menu stands whole on the applicant's screen, and the colours each
// screen ends in.
#include "machine/terminal/pacer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver.h"
#include "e2e/pty_harness.h"
#include "machine/cp437.h"
#include "machine/headless.h"
#include "screen/console.h"
#include "screen/images.h"
#include "screen/pc.h"

namespace qx {
namespace {

// The queries a terminal answers: a status query (DSR) and a device attributes request (DA1).
constexpr std::string_view kStatusQuery = "\x1b[5n", kAttributesQuery = "\x1b[c";

// The program's side of the link and the terminal at its far end. What the program sends waits
// half the way there and back, then goes at `rate` bytes a second; the terminal answers a
// query once everything before it has arrived, and the answer takes the other half.
class SimLink {
 public:
  SimLink(long rate, long trip_ms) : rate_(rate), half_us_(trip_ms * 500) {}
  void send(std::string_view bytes, long now_us) {
    for (std::size_t at = 0; at < bytes.size(); ++at)
      for (std::string_view q : {kStatusQuery, kAttributesQuery})
        if (bytes.substr(at, q.size()) == q)
          queries_.push_back({sent_ + at + q.size(), q[2] == 'c'});
    sent_ += bytes.size();
    on_way_.push_back({now_us + half_us_, std::string(bytes)});
  }
  // Moves the link on to `now_us`: bytes to the screen, answers due to `answers`.
  // False when nothing reached the screen.
  struct Answer {
    long at_us;       // when it reaches the program
    bool attributes;  // to a device attributes request
  };
  bool advance(long now_us, pty::Screen& screen, std::deque<Answer>& answers) {
    for (; !on_way_.empty() && on_way_.front().first <= now_us; on_way_.pop_front()) {
      if (queue_.empty()) line_us_ = std::max(line_us_, on_way_.front().first - burst_us);
      queue_ += on_way_.front().second;
    }
    if (queue_.empty()) return false;
    long n = std::min(static_cast<long>(queue_.size()), (now_us - line_us_) * rate_ / 1000000);
    // libvterm 0.1.4 can misplace the text after a UTF-8 character that reaches it in two
    // pieces: a character is delivered whole.
    while (n > 0 && n < static_cast<long>(queue_.size()) &&
           (static_cast<unsigned char>(queue_[static_cast<std::size_t>(n)]) & 0xC0) == 0x80)
      --n;
    if (n <= 0) return false;
    screen.feed(std::string_view(queue_).substr(0, static_cast<std::size_t>(n)));
    queue_.erase(0, static_cast<std::size_t>(n));
    line_us_ += n * 1000000 / rate_;
    delivered_ += static_cast<std::size_t>(n);
    for (; !queries_.empty() && queries_.front().end <= delivered_; queries_.pop_front())
      if (answers_status || (answers_attributes && queries_.front().attributes))
        answers.push_back({now_us + half_us_, queries_.front().attributes});
    return true;
  }
  // Which queries the terminal answers: st answers device attributes alone.
  bool answers_status = true, answers_attributes = true;
  // A token bucket: an idle line saves up credit for this long at the rate, and bytes covered
  // by it go at once.
  long burst_us = 0;
  std::size_t sent() const { return sent_; }
  std::size_t queued() const { return sent_ - delivered_; }

 private:
  long rate_, half_us_;
  std::deque<std::pair<long, std::string>> on_way_;  // with when it reaches the line
  std::string queue_;                                // at the line, waiting for its turn
  long line_us_ = -(1L << 40);                       // when the line carried its last byte
  std::size_t sent_ = 0, delivered_ = 0;
  struct Query {
    std::size_t end;  // where it ends in the stream
    bool attributes;  // a device attributes request
  };
  std::deque<Query> queries_;
};

// A machine on the simulated link, its waits as the terminal machine's: a frame at most every
// 16 ms while the program pauses and tests for keys, the last state before a key is read, a
// key's frame in a pause once the answer it waited for came (not on a thin link).
class SimSeat : public Machine {
 public:
  SimSeat(ColorMode mode, long rate, long trip_ms)
      : options_(make_options(mode)),
        renderer_(options_),
        pacer_(true),
        link_(rate, trip_ms),
        screen_(25, 80),
        half_us_(trip_ms * 500) {
    // The query before the first frame, and the start-up's device attributes request.
    link_.send(pacer_.restart(0) + std::string(kAttributesQuery), 0);
  }
  // Called once every virtual millisecond: the test watches the screen and presses keys.
  std::function<void(SimSeat&)> watch;
  // A key pressed now, which reaches the program after half the way there and back.
  void press(int code) {
    pressed_.push_back({now_us_ + half_us_, code});
  }
  void press_ext(int scan) {
    press(0);
    press(scan);
  }
  const pty::Screen& screen() const { return screen_; }
  // Bytes reached the screen in the last millisecond (looked at every 10 ms: a test's look at
  // the whole screen costs more than the program's millisecond).
  bool fed() const { return fed_ && now_us_ % 10000 == 0; }
  SimLink& link() { return link_; }
  std::size_t answered() const { return answered_; }
  long now_ms() const { return now_us_ / 1000; }
  std::size_t sent() const { return link_.sent(); }
  std::size_t queued() const { return link_.queued(); }
  long limit_ms = 120000;  // the run ends (RunEnded) at this virtual time

  int getch() override {
    while (!keywait(-1)) {
    }
    const int code = keys_.front();
    keys_.pop_front();
    pacer_.key_read();
    return code;
  }
  bool kbhit() override {
    if (!keys_.empty()) {
      idle_tests_ = 0;
      return true;
    }
    if (++idle_tests_ > 3) {
      present(false);
      tick();
    } else {
      present_if_due();
    }
    return !keys_.empty();
  }
  void delay(int ms) override {
    idle_tests_ = 0;
    present_if_due();
    for (int i = 0; i < ms; ++i) {
      tick();
      if (pacer_.key_pending() && !pacer_.thin()) present(false);
    }
  }
  bool keywait(int ms) override {
    idle_tests_ = 0;
    // The wait wakes for an answer, or once a frame held back for one is overdue.
    for (long end = now_us_ + 1000L * ms, woken = 1;; woken = tick()) {
      if (!keys_.empty()) return true;
      if (woken || pacer_.wait_us(now_ms()) == 0) present(true);
      if (ms >= 0 && now_us_ >= end) return false;
    }
  }
  long clock_ms() const override { return now_ms(); }

 private:
  static TermOptions make_options(ColorMode mode) {
    TermOptions o;
    o.color = mode;
    o.remote = true;
    return o;
  }
  void present(bool before_read) {
    const std::string frame = pacer_.frame(*this, renderer_, before_read, now_us_);
    if (!frame.empty()) link_.send(frame, now_us_);
  }
  void present_if_due() {
    if (pacer_.due(now_ms())) present(false);
  }
  // One virtual millisecond; true when an answer or a key came.
  bool tick() {
    now_us_ += 1000;
    if (now_us_ > limit_ms * 1000) throw RunEnded("the simulated run is over");
    if (now_us_ % 10000 == 1000) fed_ = false;
    fed_ = link_.advance(now_us_, screen_, answers_) || fed_;
    bool woken = false;
    for (; !answers_.empty() && answers_.front().at_us <= now_us_; answers_.pop_front()) {
      ++answered_;
      if (answers_.front().attributes)
        pacer_.attributes(now_ms());
      else
        pacer_.answered(now_ms());
      woken = true;
    }
    for (; !pressed_.empty() && pressed_.front().first <= now_us_; pressed_.pop_front()) {
      keys_.push_back(pressed_.front().second);
      woken = true;
    }
    if (watch) watch(*this);
    return woken;
  }

  TermOptions options_;
  Renderer renderer_;
  Pacer pacer_;
  SimLink link_;
  pty::Screen screen_;
  long half_us_;
  long now_us_ = 0;
  int idle_tests_ = 0;
  bool fed_ = false;                          // bytes reached the screen since the last look
  std::deque<SimLink::Answer> answers_;       // answers on their way
  std::size_t answered_ = 0;                  // answers that reached the program
  std::deque<std::pair<long, int>> pressed_;  // keys on their way, with when they arrive
  std::deque<int> keys_;                      // keys the program has not read
};

// A colour of the DAC as the terminal shows it in `mode`.
std::uint32_t shown(const Rgb& c, ColorMode mode) {
  const int r = rgb8(c.r), g = rgb8(c.g), b = rgb8(c.b);
  if (mode != ColorMode::c256) return pty::rgb(r, g, b);
  static std::map<int, std::uint32_t> known;
  const int n = nearest256(r, g, b);
  if (!known.count(n)) {
    pty::Screen probe(1, 1);
    probe.feed("\x1b[48;5;" + std::to_string(n) + "m ");
    known[n] = probe.cell(1, 1).bg;
  }
  return known[n];
}

// The first cell of `image` that the screen does not show in its colours with the palette at
// rest ("" when none: the screen is as a fast terminal shows it). A blank's foreground is not
// seen.
std::string stale(const pty::Screen& s, const std::uint8_t* image, ColorMode mode, int from = 1,
                  int to = 25) {
  const Dac dac = standard_dac();
  for (int r = from; r <= to; ++r)
    for (int c = 1; c <= 80; ++c) {
      const std::uint8_t ch = image[((r - 1) * 80 + c - 1) * 2];
      const std::uint8_t attr = image[((r - 1) * 80 + c - 1) * 2 + 1];
      const pty::ScreenCell cell = s.cell(r, c);
      if (cell.ch != (ch == 0 ? U' ' : kCp437[ch]) ||
          (ch != 0 && ch != ' ' &&
           cell.fg != shown(dac[static_cast<std::size_t>(dac_entry(attr & 15))], mode)) ||
          cell.bg != shown(dac[static_cast<std::size_t>(dac_entry((attr >> 4) & 7))], mode)) {
        char b[96];
        std::snprintf(b, sizeof b, "cell %d,%d: %06x on %06x", c, r, cell.fg, cell.bg);
        return b;
      }
    }
  return "";
}

// The menu's characters all stand on the screen, in whatever colours.
bool menu_stands(const pty::Screen& s) {
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      const std::uint8_t ch = MAINMENU[((r - 1) * 80 + c - 1) * 2];
      if (s.cell(r, c).ch != (ch == 0 ? U' ' : kCp437[ch])) return false;
    }
  return true;
}

// The menu's bar is on item `item` (0-4): its row's background is the bar's blue, the others'
// are not (they may still be on their way to their final colours).
bool bar_on(const pty::Screen& s, int item, ColorMode mode) {
  const std::uint32_t blue = shown({0, 0, 42}, mode);
  for (int i = 0; i < 5; ++i)
    if ((s.cell(13 + i, 30).bg == blue) != (i == item)) return false;
  return true;
}

struct Link {
  const char* name;
  ColorMode mode;
  long rate;  // bytes a second
  long trip_ms;
  bool st = false;  // the terminal answers device attributes alone, as st does
};
constexpr Link kThinLinks[] = {{"truecolor 2 KB/s", ColorMode::truecolor, 2048, 20},
                               {"truecolor 1 KB/s", ColorMode::truecolor, 1024, 20},
                               {"256 colours 1 KB/s", ColorMode::c256, 1024, 20},
                               {"truecolor 1 KB/s, 200 ms", ColorMode::truecolor, 1024, 200},
                               {"st, 256 colours 2 KB/s", ColorMode::c256, 2048, 20, true}};

// What a key's frame takes at most: the bar's two rows, not a repaint of the screen.
constexpr std::size_t kKeyFrameBytes = 600;

// Down pressed `after_ms` after the menu stood whole on the applicant's screen: the bar moves
// after a small frame, however far the first frame's colours are from the final ones, and the
// screen ends in the menu's colours at rest (the pulse aside).
TEST(PacerOnASimulatedLink, AKeyInTheFirstSecondsShowsAfterASmallFrame) {
  for (const Link& l : kThinLinks)
    for (long after_ms : {500L, 2000L, 10000L}) {
      SCOPED_TRACE(std::string(l.name) + ", Down " + std::to_string(after_ms) + " ms after");
      SimSeat seat(l.mode, l.rate, l.trip_ms);
      seat.link().answers_status = !l.st;
      Pc pc(seat);
      long stood = -1, pressed = -1, shown_at = -1;
      std::size_t mark = 0, bytes = 0;
      seat.watch = [&](SimSeat& s) {
        if (stood < 0 && s.fed() && menu_stands(s.screen())) stood = s.now_ms();
        if (stood >= 0 && pressed < 0 && s.now_ms() >= stood + after_ms) {
          pressed = s.now_ms();
          mark = s.sent() - s.queued();
          s.press_ext(80);  // Down
        }
        if (pressed >= 0 && shown_at < 0 && s.fed() && bar_on(s.screen(), 1, l.mode)) {
          shown_at = s.now_ms();
          bytes = s.sent() - s.queued() - mark;
          s.limit_ms = s.now_ms();  // enough
        }
      };
      const char* argv[] = {"qxapp"};
      EXPECT_THROW(qxmain(pc, 1, argv), RunEnded);
      ASSERT_GE(stood, 0) << "the menu never stood whole " << seat.sent() << " " << seat.queued()
                          << "\n"
                          << seat.screen().row_text(3) << "\n"
                          << seat.screen().row_text(13);
      ASSERT_GE(shown_at, 0) << "the key never showed";
      EXPECT_LE(bytes, kKeyFrameBytes) << "shown after " << shown_at - pressed << " ms";
    }
}

// The first screen on a thin link goes once, in the colours it ends in: not in a fade's colours
// first and then again in its own, which would take the link twice as long.
TEST(PacerOnASimulatedLink, TheFirstScreenGoesOnceInItsFinalColours) {
  for (const Link& l : kThinLinks) {
    SCOPED_TRACE(l.name);
    SimSeat seat(l.mode, l.rate, l.trip_ms);
    seat.link().answers_status = !l.st;
    Pc pc(seat);
    long final_ms = -1;
    std::size_t bytes = 0;
    seat.watch = [&](SimSeat& s) {
      // The menu's lines around the bar's, which the program draws on the image.
      if (final_ms < 0 && s.fed() && stale(s.screen(), MAINMENU, l.mode, 1, 12).empty() &&
          stale(s.screen(), MAINMENU, l.mode, 18, 25).empty() && bar_on(s.screen(), 0, l.mode)) {
        final_ms = s.now_ms();
        bytes = s.sent() - s.queued();
        s.limit_ms = final_ms;
      }
    };
    const char* argv[] = {"qxapp"};
    EXPECT_THROW(qxmain(pc, 1, argv), RunEnded);
    ASSERT_GE(final_ms, 0) << "the menu never stood in its colours";
    // One repaint of the screen, its queries and a little more (the screen's clearing).
    TermOptions o;
    o.color = l.mode;
    HeadlessMachine m;
    Console con(m);
    con.puttext(1, 1, 80, 25, MAINMENU);
    Renderer r(o);
    std::string repaint;
    r.frame(m, repaint);
    EXPECT_LT(bytes, repaint.size() * 5 / 4) << "shown after " << final_ms << " ms";
  }
}

// A line behind a token bucket on this machine (no way there and back to speak of): frames
// that fit in the bucket's credit are carried at once, so the first ones seem to go at memory
// speed. The link is not taken for a fast one: nothing queues up at the line for long, and a key
// in the first seconds or later shows within half a second.
TEST(PacerOnASimulatedLink, ATokenBucketsCreditDoesNotMakeASlowLinkFast) {
  for (long after_ms : {500L, 2000L, 10000L}) {
    SCOPED_TRACE("Down " + std::to_string(after_ms) + " ms after the menu stood whole");
    SimSeat seat(ColorMode::truecolor, 16384, 0);
    seat.link().burst_us = 500000;
    Pc pc(seat);
    long stood = -1, pressed = -1, shown_at = -1;
    std::size_t most_queued = 0;
    seat.watch = [&](SimSeat& s) {
      most_queued = std::max(most_queued, s.queued());
      if (stood < 0 && s.fed() && menu_stands(s.screen())) stood = s.now_ms();
      if (stood >= 0 && pressed < 0 && s.now_ms() >= stood + after_ms) {
        pressed = s.now_ms();
        s.press_ext(80);  // Down
      }
      if (pressed >= 0 && shown_at < 0 && s.fed() && bar_on(s.screen(), 1, ColorMode::truecolor)) {
        shown_at = s.now_ms();
        s.limit_ms = shown_at + 1000;
      }
    };
    const char* argv[] = {"qxapp"};
    EXPECT_THROW(qxmain(pc, 1, argv), RunEnded);
    ASSERT_GE(stood, 0) << "the menu never stood whole";
    ASSERT_GE(shown_at, 0) << "the key never showed";
    // Half a second of the link at most, before the key and ahead of it.
    EXPECT_LT(shown_at - pressed, 500);
    EXPECT_LT(most_queued, 8192U);
  }
}

// Enter at the menu on every kind of link: once the link has carried everything, the
// introduction stands in the colours a fast terminal shows it in, no cell left in a colour of
// the menu's pulse or of a fade.
TEST(PacerOnASimulatedLink, EachScreenEndsInAFastTerminalsColours) {
  constexpr Link kLinks[] = {{"truecolor 16 KB/s", ColorMode::truecolor, 16384, 20},
                             {"truecolor 4 KB/s", ColorMode::truecolor, 4096, 20},
                             {"truecolor fast", ColorMode::truecolor, 1 << 20, 0},
                             {"256 colours 4 KB/s", ColorMode::c256, 4096, 20}};
  std::vector<Link> links(std::begin(kThinLinks), std::end(kThinLinks));
  links.insert(links.end(), std::begin(kLinks), std::end(kLinks));
  for (const Link& l : links)
    for (long after_ms : {0L, 5000L}) {
      SCOPED_TRACE(std::string(l.name) + ", Enter " + std::to_string(after_ms) + " ms after");
      SimSeat seat(l.mode, l.rate, l.trip_ms);
      seat.link().answers_status = !l.st;
      Pc pc(seat);
      long stood = -1;
      bool entered = false;
      std::size_t sent = 0;
      long sent_ms = 0;
      seat.watch = [&](SimSeat& s) {
        if (stood < 0 && s.fed() && menu_stands(s.screen())) stood = s.now_ms();
        if (stood >= 0 && !entered && s.now_ms() >= stood + after_ms) {
          entered = true;
          s.press(13);  // Enter, on the introduction
          sent_ms = s.now_ms();
        }
        // The introduction waits for a key: the run ends once the link has been idle a while.
        if (s.sent() != sent) {
          sent = s.sent();
          sent_ms = s.now_ms();
        }
        if (entered && s.queued() == 0 && s.now_ms() - sent_ms >= 5000) s.limit_ms = s.now_ms();
      };
      const char* argv[] = {"qxapp"};
      EXPECT_THROW(qxmain(pc, 1, argv), RunEnded);
      ASSERT_GE(stood, 0) << "the menu never stood whole";
      EXPECT_EQ(seat.queued(), 0U);
      EXPECT_EQ(stale(seat.screen(), EXPLAIN, l.mode), "");
    }
}

// A terminal that never answers: after a moment every frame goes, and the menu ends in its
// colours at rest.
TEST(PacerOnASimulatedLink, ATerminalThatNeverAnswersGetsEveryFrame) {
  SimSeat seat(ColorMode::truecolor, 1 << 20, 0);
  seat.link().answers_status = seat.link().answers_attributes = false;
  seat.limit_ms = 3000;
  Pc pc(seat);
  pc.dofade = 0;
  const char* argv[] = {"qxapp"};
  EXPECT_THROW(qxmain(pc, 1, argv), RunEnded);
  EXPECT_TRUE(menu_stands(seat.screen()));
  EXPECT_TRUE(bar_on(seat.screen(), 0, ColorMode::truecolor));
}

// A terminal that answers device attributes but no status query (st): the first frames are
// not held for an answer that never comes, and frames are paced by its other answers.
TEST(PacerOnASimulatedLink, ATerminalThatAnswersDeviceAttributesAloneIsPacedByThem) {
  for (bool st : {false, true}) {
    SCOPED_TRACE(st ? "st" : "a terminal that answers status queries");
    SimSeat seat(ColorMode::truecolor, 1 << 20, 0);
    seat.link().answers_status = !st;
    long stood = -1;
    seat.watch = [&](SimSeat& s) {
      if (stood < 0 && s.fed() && menu_stands(s.screen())) {
        stood = s.now_ms();
        s.limit_ms = stood + 1000;
      }
    };
    Pc pc(seat);
    const char* argv[] = {"qxapp"};
    EXPECT_THROW(qxmain(pc, 1, argv), RunEnded);
    // The first fade takes about 0.1 s: the menu stands then, not a second later.
    EXPECT_GE(stood, 0);
    EXPECT_LT(stood, 500);
    EXPECT_GT(seat.answered(), 3U) << "paced: queries, and their answers";
  }
}

}  // namespace
}  // namespace qx
