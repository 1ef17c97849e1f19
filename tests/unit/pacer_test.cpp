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
#include "screen/images.h"
#include "screen/pc.h"

namespace qx {
namespace {

constexpr const char kQuery[] = "\x1b[5n";

// The program's side of the link and the terminal at its far end. What the program sends waits
// half the way there and back, then goes at `rate` bytes a second; the terminal answers a
// status query once everything before it has arrived, and the answer takes the other half.
class SimLink {
 public:
  SimLink(long rate, long trip_ms) : rate_(rate), half_us_(trip_ms * 500) {}
  void send(const std::string& bytes, long now_us) {
    for (std::size_t at = 0; (at = bytes.find(kQuery, at)) != std::string::npos; at += 4)
      query_ends_.push_back(sent_ + at + 4);
    sent_ += bytes.size();
    on_way_.push_back({now_us + half_us_, bytes});
  }
  // Moves the link on to `now_us`: bytes to the screen, answers due to `answers`.
  // False when nothing reached the screen.
  bool advance(long now_us, pty::Screen& screen, std::deque<long>& answers) {
    for (; !on_way_.empty() && on_way_.front().first <= now_us; on_way_.pop_front()) {
      if (queue_.empty()) line_us_ = std::max(line_us_, on_way_.front().first);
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
    for (; !query_ends_.empty() && query_ends_.front() <= delivered_; query_ends_.pop_front())
      answers.push_back(now_us + half_us_ + 1000 * answer_delay_ms);
    return true;
  }
  // Each answer comes this much later (a relay that holds it back); -1: the terminal never
  // answers.
  long answer_delay_ms = 0;
  std::size_t sent() const { return sent_; }
  std::size_t queued() const { return sent_ - delivered_; }

 private:
  long rate_, half_us_;
  std::deque<std::pair<long, std::string>> on_way_;  // with when it reaches the line
  std::string queue_;                                // at the line, waiting for its turn
  long line_us_ = 0;                                 // when the line carried its last byte
  std::size_t sent_ = 0, delivered_ = 0;
  std::deque<std::size_t> query_ends_;  // where each query ends in the stream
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
    link_.send(pacer_.restart(0), 0);
  }
  // Called once every virtual millisecond: the test watches the screen and presses keys.
  std::function<void(SimSeat&)> watch;
  // A key pressed now, which reaches the program after half the way there and back.
  void press(int code) { pressed_.push_back({now_us_ + half_us_, code}); }
  void press_ext(int scan) {
    press(0);
    press(scan);
  }
  const pty::Screen& screen() const { return screen_; }
  // Bytes reached the screen in the last millisecond (looked at every 10 ms: a test's look at
  // the whole screen costs more than the program's millisecond).
  bool fed() const { return fed_ && now_us_ % 10000 == 0; }
  SimLink& link() { return link_; }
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
    for (; !answers_.empty() && answers_.front() <= now_us_; answers_.pop_front())
      if (link_.answer_delay_ms >= 0) {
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
  std::deque<long> answers_;                  // when each answer reaches the program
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
std::string stale(const pty::Screen& s, const std::uint8_t* image, ColorMode mode) {
  const Dac dac = standard_dac();
  for (int r = 1; r <= 25; ++r)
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

// The menu's bar is on item `item` (0-4): its row's background differs from the others'.
bool bar_on(const pty::Screen& s, int item) {
  const std::uint32_t other = s.cell(13 + (item + 1) % 5, 30).bg;
  for (int i = 0; i < 5; ++i)
    if ((s.cell(13 + i, 30).bg == other) == (i == item)) return false;
  return true;
}

struct Link {
  const char* name;
  ColorMode mode;
  long rate;  // bytes a second
  long trip_ms;
};
constexpr Link kThinLinks[] = {{"truecolor 2 KB/s", ColorMode::truecolor, 2048, 20},
                               {"truecolor 1 KB/s", ColorMode::truecolor, 1024, 20},
                               {"256 colours 1 KB/s", ColorMode::c256, 1024, 20},
                               {"truecolor 1 KB/s, 200 ms", ColorMode::truecolor, 1024, 200}};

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
    for (long after_ms : {0L, 10000L}) {
      SCOPED_TRACE(std::string(l.name) + ", Enter " + std::to_string(after_ms) + " ms after");
      SimSeat seat(l.mode, l.rate, l.trip_ms);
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
  seat.link().answer_delay_ms = -1;
  seat.limit_ms = 3000;
  Pc pc(seat);
  pc.dofade = 0;
  const char* argv[] = {"qxapp"};
  EXPECT_THROW(qxmain(pc, 1, argv), RunEnded);
  EXPECT_TRUE(menu_stands(seat.screen()));
  EXPECT_TRUE(bar_on(seat.screen(), 0));
}

}  // namespace
}  // namespace qx
