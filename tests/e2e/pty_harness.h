// A pseudo-terminal test harness: runs a program on a pty of a given size with libvterm as the
// terminal, so a test sees the screen as a user would (characters as Unicode, colours as RGB,
// cursor, alternate screen), types keys as a terminal sends them, resizes, signals, and reads
// the exit status and the pty's tty modes before and after. Header-only, for tests and benches.
//
// How to use it:
//
//   qx::pty::Process app({.args = {"/NOFADE"}});         // QXAPP_PATH on 80x25, truecolor
//   ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
//   app.send(qx::pty::key::down);                         // bytes as xterm sends them
//   app.send("\r");
//   ASSERT_TRUE(app.wait_for([&] { return app.screen().cell(1, 11).ch == U'┤'; })) << app.dump();
//   app.send("\x1b");                                     // waits are bounded: false on timeout
//   ASSERT_TRUE(app.wait_exit()) << app.dump();
//   EXPECT_EQ(app.exit_code(), 0);
//   EXPECT_TRUE(qx::pty::same_modes(app.modes_before(), app.modes()));
//
// Options: `path` (default QXAPP_PATH where defined), `args`, `env` (set on top of a small clean
// environment: TERM=xterm-256color, COLORTERM=truecolor, LANG=C.UTF-8; an empty value unsets),
// `rows`, `cols`, `cwd`, and a slow link: `link_rate` bytes a second from the program to the
// screen (its output is taken at once into a queue, as an SSH channel does; the screen's
// answers go back at once), `answers` (false: a terminal that never answers a status query nor
// a device attributes request;
// `set_answers` turns that on and off as it runs) and `answers_after_ms` (the terminal's answers
// are held until that long after the start, then go back in order).
// `answer_gap_ms`: each status answer reaches the program in two pieces, its ESC and, this long
// after, the rest with what was typed meanwhile (a relay that splits it).
// Screen coordinates are 1-based, column first where both are given. `output()` holds every byte
// the program sent that has reached the screen, for checks on the byte stream itself.
//
// Waiting on colours: frames of a fade are shown too, so a single colour can match half way
// through one (black passes (0,0,42) on its way from blue); wait for a condition that only the
// finished screen meets (two cells, or a colour and its neighbour). `wait_quiet` never succeeds
// while the main menu's colour cycles, since that keeps sending.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/cp437.h"

namespace qx::pty {

// Key bytes as xterm sends them (normal cursor mode).
namespace key {
inline constexpr const char* up = "\x1b[A";
inline constexpr const char* down = "\x1b[B";
inline constexpr const char* right = "\x1b[C";
inline constexpr const char* left = "\x1b[D";
inline constexpr const char* home = "\x1b[H";
inline constexpr const char* end = "\x1b[F";
inline constexpr const char* insert = "\x1b[2~";
inline constexpr const char* del = "\x1b[3~";
inline constexpr const char* pgup = "\x1b[5~";
inline constexpr const char* pgdn = "\x1b[6~";
inline constexpr const char* shift_tab = "\x1b[Z";
inline constexpr const char* tab = "\t";
inline constexpr const char* enter = "\r";
inline constexpr const char* backspace = "\x7f";
inline constexpr const char* esc = "\x1b";
inline constexpr const char* ctrl_c = "\x03";
inline constexpr const char* ctrl_l = "\x0c";
inline constexpr const char* ctrl_z = "\x1a";
}  // namespace key

// One cell as the terminal shows it.
struct ScreenCell {
  char32_t ch = U' ';      // first character of the cell; a never-written cell reads as a blank
  std::uint32_t fg = 0;    // 0xRRGGBB
  std::uint32_t bg = 0;    // 0xRRGGBB
  int fg_index = -1;       // palette index when the colour was given as one, else -1
  int bg_index = -1;
  bool fg_default = false;  // the terminal's default colour (nothing set)
  bool bg_default = false;
};

inline std::uint32_t rgb(int r, int g, int b) {
  return static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
         static_cast<std::uint32_t>(b);
}

inline void append_utf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// A terminal emulator without a process: libvterm, plus the palette changes and questions
// (OSC 4 / 104) that libvterm passes on without acting on them.
class Screen {
 public:
  Screen(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    static const VTermScreenCallbacks callbacks = {
        nullptr, nullptr, nullptr, &Screen::on_prop, nullptr, nullptr, nullptr, nullptr};
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    static const VTermParserCallbacks fallbacks = {nullptr, nullptr,  nullptr, nullptr,
                                                   &Screen::on_osc, nullptr, nullptr};
    vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    for (int i = 0; i < 16; ++i) vterm_state_get_palette_color(state_, i, &initial_palette_[i]);
    vterm_output_set_callback(vt_, &Screen::on_output, this);
  }
  ~Screen() { vterm_free(vt_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes) {
    if (bbs_) {
      std::string utf8;
      for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        const bool acts = b == 0 || (b >= 7 && b <= 13) || b == 27;
        if (b >= 128 || (b < 32 && !acts) || b == 127)
          qx::append_utf8(utf8, b);
        else
          utf8 += c;
      }
      vterm_input_write(vt_, utf8.data(), utf8.size());
      return;
    }
    if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  }
  // From now on an ANSI-BBS terminal: every byte it is sent is a code page 437 glyph but the
  // few controls it acts on (NUL, BEL to CR, ESC), and bold makes a colour bright.
  void ansi_bbs() {
    bbs_ = true;
    vterm_state_set_bold_highbright(state_, 1);
  }
  void resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  ScreenCell cell(int row, int col) const {
    VTermScreenCell c{};
    ScreenCell out;
    if (!vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &c)) return out;
    out.ch = c.chars[0] ? c.chars[0] : U' ';
    out.fg_default = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
    out.bg_default = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
    if (VTERM_COLOR_IS_INDEXED(&c.fg)) out.fg_index = c.fg.indexed.idx;
    if (VTERM_COLOR_IS_INDEXED(&c.bg)) out.bg_index = c.bg.indexed.idx;
    vterm_screen_convert_color_to_rgb(screen_, &c.fg);
    vterm_screen_convert_color_to_rgb(screen_, &c.bg);
    out.fg = rgb(c.fg.rgb.red, c.fg.rgb.green, c.fg.rgb.blue);
    out.bg = rgb(c.bg.rgb.red, c.bg.rgb.green, c.bg.rgb.blue);
    return out;
  }
  // Row `row` as UTF-8 text, trailing blanks kept.
  std::string row_text(int row) const {
    std::string s;
    for (int col = 1; col <= cols_; ++col) append_utf8(s, cell(row, col).ch);
    return s;
  }
  bool contains(std::string_view text) const {
    for (int row = 1; row <= rows_; ++row)
      if (row_text(row).find(text) != std::string::npos) return true;
    return false;
  }
  // The palette entry `index` as the terminal would show it now.
  std::uint32_t palette(int index) const {
    VTermColor c;
    vterm_state_get_palette_color(state_, index, &c);
    vterm_state_convert_color_to_rgb(state_, &c);
    return rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
  }
  int cursor_row() const {
    VTermPos p;
    vterm_state_get_cursorpos(state_, &p);
    return p.row + 1;
  }
  int cursor_col() const {
    VTermPos p;
    vterm_state_get_cursorpos(state_, &p);
    return p.col + 1;
  }
  bool cursor_visible() const { return cursor_visible_; }
  int cursor_shape() const { return cursor_shape_; }  // VTERM_PROP_CURSORSHAPE_*
  bool cursor_blink() const { return cursor_blink_; }
  bool alt_screen() const { return alt_screen_; }

  // Every row with its number, and the cursor: for failure messages.
  std::string dump() const {
    std::string s = "screen " + std::to_string(cols_) + "x" + std::to_string(rows_) +
                    ", cursor " + std::to_string(cursor_col()) + "," +
                    std::to_string(cursor_row()) + (cursor_visible_ ? " shown" : " hidden") +
                    (alt_screen_ ? ", alternate screen" : "") + "\n";
    for (int row = 1; row <= rows_; ++row) {
      char num[16];
      std::snprintf(num, sizeof num, "%2d|", row);
      s += num + row_text(row) + "|\n";
    }
    return s;
  }

  // The marks a terminal puts around pasted text, sent through on_reply; none while the
  // program has bracketed paste off, as a real terminal does.
  void start_paste() { vterm_keyboard_start_paste(vt_); }
  void end_paste() { vterm_keyboard_end_paste(vt_); }

  // Bytes the emulated terminal sends back (replies); the process harness passes them on.
  std::function<void(const char*, std::size_t)> on_reply;

 private:
  static int on_prop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Screen*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean;
    if (prop == VTERM_PROP_CURSORSHAPE) self->cursor_shape_ = val->number;
    if (prop == VTERM_PROP_CURSORBLINK) self->cursor_blink_ = val->boolean;
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen_ = val->boolean;
    return 1;
  }
  static void on_output(const char* s, std::size_t len, void* user) {
    auto* self = static_cast<Screen*>(user);
    if (self->on_reply) self->on_reply(s, len);
  }
  // OSC 4 ; n ; rgb:rr/gg/bb [; n ; rgb:...] sets entries; OSC 104 [; n ...] resets them.
  static int on_osc(const char* command, std::size_t len, void* user) {
    auto* self = static_cast<Screen*>(user);
    std::string s(command, len);
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      std::size_t semi = s.find(';', start);
      parts.push_back(s.substr(start, semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    if (parts[0] == "4") {
      for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
        const int n = std::atoi(parts[i].c_str());
        if (n < 0 || n > 255) continue;
        if (parts[i + 1] == "?") {  // answered as xterm does, in 16 bits a component
          const std::uint32_t v = self->palette(n);
          char answer[48];
          std::snprintf(answer, sizeof answer, "\x1b]4;%d;rgb:%02x%02x/%02x%02x/%02x%02x\a", n,
                        v >> 16, v >> 16, (v >> 8) & 255, (v >> 8) & 255, v & 255, v & 255);
          if (self->on_reply) self->on_reply(answer, std::strlen(answer));
          continue;
        }
        // rgb: and 1 to 4 hex digits a component, scaled to 8 bits
        unsigned rgb[3];
        const char* p = parts[i + 1].c_str();
        bool ok = std::strncmp(p, "rgb:", 4) == 0;
        p += 4;
        for (int k = 0; ok && k < 3; ++k) {
          char* end = nullptr;
          const unsigned long v = std::strtoul(p, &end, 16);
          const long digits = end - p;
          ok = digits >= 1 && digits <= 4 && (*end == (k < 2 ? '/' : '\0'));
          if (ok) rgb[k] = static_cast<unsigned>(v * 255 / ((1ul << (4 * digits)) - 1));
          p = end + 1;
        }
        if (!ok) continue;
        VTermColor c;
        vterm_color_rgb(&c, static_cast<std::uint8_t>(rgb[0]), static_cast<std::uint8_t>(rgb[1]),
                        static_cast<std::uint8_t>(rgb[2]));
        vterm_state_set_palette_color(self->state_, n, &c);
      }
      return 1;
    }
    if (parts[0] == "104") {
      for (int i = 0; i < 16; ++i) {
        bool listed = parts.size() == 1;
        for (std::size_t j = 1; j < parts.size(); ++j) listed |= std::atoi(parts[j].c_str()) == i;
        if (listed) vterm_state_set_palette_color(self->state_, i, &self->initial_palette_[i]);
      }
      return 1;
    }
    return 0;
  }

  int rows_, cols_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermState* state_ = nullptr;
  bool bbs_ = false;  // an ANSI-BBS terminal (see ansi_bbs)
  VTermColor initial_palette_[16];
  bool cursor_visible_ = true;
  int cursor_shape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
  bool cursor_blink_ = false;
  bool alt_screen_ = false;
};

// The tty modes that matter for giving a terminal back: flags, control characters, speeds.
inline bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

inline long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Options {
#ifdef QXAPP_PATH
  std::string path = QXAPP_PATH;
#else
  std::string path;
#endif
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int rows = 25;
  int cols = 80;
  std::string cwd;  // empty: the test's own
  // A slow link, as an SSH channel behaves: the program's output is taken at once into a queue
  // and reaches the screen at this many bytes a second (0: at once).
  long link_rate = 0;
  bool answers = true;  // the terminal answers status queries (CSI 5 n), as nearly every one does
  long answers_after_ms = 0;  // answers held until this long after the start
  // False for a window too large to emulate: the screen is a single cell (it still answers) and
  // the output is only counted (`received()`), not kept.
  bool emulate = true;
  int answer_gap_ms = 0;   // a status answer's ESC goes ahead of the rest by this long
  int reply_delay_ms = 0;  // every reply takes this long to come back (a terminal far away)
  std::function<void(termios&)> modes;  // changes the pty's tty modes before the program starts
  // What the terminal sends back (replies other than status answers) as another terminal would:
  // rewritten, or dropped by returning "". None: libvterm's own.
  std::function<std::string(const std::string&)> replies;
  bool honour_resize = false;  // a window-size request (CSI 8 ; rows ; cols t) resizes the pty
  bool ansi_bbs = false;       // the screen is an ANSI-BBS terminal, as a board's caller has
};

// A program running on a pty, its output read into a Screen.
class Process {
 public:
  explicit Process(const Options& opt)
      : screen_(opt.emulate ? std::max(opt.rows, 1) : 1, opt.emulate ? std::max(opt.cols, 1) : 1),
        emulate_(opt.emulate) {
    if (opt.ansi_bbs) screen_.ansi_bbs();
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                              {"TERM", "xterm-256color"},
                                              {"COLORTERM", "truecolor"},
                                              {"LANG", "C.UTF-8"}};
    for (const char* keep : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env[keep] = v;
    for (const auto& [k, v] : opt.env) {
      if (v.empty())
        env.erase(k);
      else
        env[k] = v;
    }
    std::vector<std::string> env_strings, arg_strings = {opt.path};
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    for (const auto& a : opt.args) arg_strings.push_back(a);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    for (auto& s : arg_strings) argv.push_back(s.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);

    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(opt.rows);
    ws.ws_col = static_cast<unsigned short>(opt.cols);
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0)
      throw std::runtime_error("openpty failed");
    if (opt.modes) {
      termios t{};
      tcgetattr(slave, &t);
      opt.modes(t);
      tcsetattr(slave, TCSANOW, &t);
    }
    tcgetattr(slave, &before_);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(master_);
      const rlimit no_core{0, 0};  // a crash test leaves no core file behind
      setrlimit(RLIMIT_CORE, &no_core);
      if (login_tty(slave) != 0) _exit(126);
      if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(slave);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    link_rate_ = opt.link_rate;
    answers_on_ = opt.answers;
    answers_from_ms_ = monotonic_ms() + opt.answers_after_ms;
    screen_.on_reply = [this, replies = opt.replies](const char* s, std::size_t n) {
      std::string reply(s, n);
      if (replies && reply.find(kStatusAnswer) == std::string::npos) reply = replies(reply);
      // A terminal that does not answer: neither a status query nor device attributes (which
      // stand in for status queries where those are not answered).
      for (std::size_t at = 0; !answers_on_ && (at = reply.find("\x1b[", at)) != std::string::npos;) {
        const std::size_t end = reply.find_first_not_of("0123456789;", at + 3);
        if (reply.compare(at, kStatusAnswer.size(), kStatusAnswer) == 0)
          reply.erase(at, kStatusAnswer.size());
        else if (reply[at + 2] == '?' && end != std::string::npos && reply[end] == 'c')
          reply.erase(at, end + 1 - at);
        else
          at += 2;
      }
      // A late terminal: every answer is held, and goes back in order.
      if (monotonic_ms() < answers_from_ms_) {
        held_answers_ += reply;
        return;
      }
      answers_ += status_answers(reply);
      if (reply_delay_ms_ > 0)
        delayed_.push_back({monotonic_ms() + reply_delay_ms_, reply});
      else
        reply_out(reply);
    };
    answer_gap_ms_ = opt.answer_gap_ms;
    reply_delay_ms_ = opt.reply_delay_ms;
    honour_resize_ = opt.honour_resize;
  }
  ~Process() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Types bytes as the terminal would send them (behind a split answer's rest, which the link
  // holds back, while there is one).
  void send(std::string_view bytes) {
    if (!split_rest_.empty()) {
      split_rest_ += bytes;
      return;
    }
    while (!bytes.empty() && master_ >= 0) {
      ssize_t n = write(master_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pump(5);  // the program reads slowly: take its output meanwhile so neither side blocks
      } else {
        break;
      }
    }
  }

  // Types as much of `bytes` as the pty takes now, without waiting; how much that was.
  std::size_t send_some(std::string_view bytes) {
    const ssize_t n = master_ >= 0 ? write(master_, bytes.data(), bytes.size()) : -1;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Pastes text as the terminal would: between the bracketed-paste marks if the program has
  // turned them on, bare otherwise.
  void paste(std::string_view text) {
    screen_.start_paste();
    send(text);
    screen_.end_paste();
  }

  // Reads what the program sent, waiting up to `timeout_ms` for the first byte. While reading
  // is off it only waits, leaving the output in the pty.
  void pump(int timeout_ms) {
    if (master_ >= 0 && !master_closed_ && reading_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) > 0) {
        char buf[65536];
        for (;;) {
          ssize_t n = read(master_, buf, sizeof buf);
          if (n > 0) {
            taken(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
          }
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) master_closed_ = true;
          break;
        }
      }
    } else if (timeout_ms > 0) {
      poll(nullptr, 0, timeout_ms < 10 ? timeout_ms : 10);
    }
    deliver();
    while (!delayed_.empty() && monotonic_ms() >= delayed_.front().first) {
      reply_out(delayed_.front().second);
      delayed_.pop_front();
    }
    if (!split_rest_.empty() && monotonic_ms() >= split_at_)
      reply_out(std::exchange(split_rest_, ""));
    reap();
  }

  // Slow link: bytes taken from the program and not yet on the screen.
  std::size_t link_queued() const { return link_.size(); }
  // The most status queries the program ever had unanswered (read from it, not yet answered).
  int max_unanswered() const { return max_unanswered_; }
  int queries() const { return queries_; }
  int answers() const { return answers_; }
  // Slow link: the longest the link was busy, at its rate, with a frame and what it queued
  // behind (bytes up to a status query), counting only frames written while an earlier one
  // (more than a query's few bytes) was still on its way. A paced program keeps that to about
  // its time bound.
  double max_in_flight_ms() const { return max_in_flight_ms_; }
  void reset_in_flight() { max_in_flight_ms_ = 0; }
  void set_answers(bool on) { answers_on_ = on; }
  // Window-size requests (CSI 8 ; rows ; cols t) the program sent, and the size of the last.
  int resize_requests() const { return resize_requests_; }
  std::pair<int, int> last_resize_request() const { return last_request_; }

  // Pumps until `cond` holds or `timeout_ms` has passed; false on timeout.
  bool wait_for(const std::function<bool()>& cond, int timeout_ms = 10000) {
    const long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
      if (cond()) return true;
      const long left = deadline - monotonic_ms();
      if (left <= 0) return false;
      pump(static_cast<int>(left < 20 ? left : 20));
    }
  }
  bool wait_text(std::string_view text, int timeout_ms = 10000) {
    return wait_for([&] { return screen_.contains(text); }, timeout_ms);
  }
  // Waits until the screen has not changed for `quiet_ms` (bounded by `timeout_ms`).
  bool wait_quiet(int quiet_ms = 200, int timeout_ms = 10000) {
    std::size_t seen = output_.size();
    long since = monotonic_ms();
    return wait_for(
        [&] {
          if (output_.size() != seen) {
            seen = output_.size();
            since = monotonic_ms();
          }
          return monotonic_ms() - since >= quiet_ms;
        },
        timeout_ms);
  }
  // Waits for the program to end, then takes the rest of its output.
  bool wait_exit(int timeout_ms = 10000) {
    if (!wait_for([&] { return exited_; }, timeout_ms)) return false;
    for (int i = 0; i < 50 && master_ >= 0 && !master_closed_; ++i) pump(10);
    return true;
  }

  bool exited() const { return exited_; }
  // The exit code, or -1 when a signal ended the process.
  int exit_code() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // The signal that ended the process, or 0.
  int exit_signal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

  void resize(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (emulate_) screen_.resize(rows, cols);
    ioctl(master_, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the foreground group
  }
  void signal(int sig) { kill(pid_, sig); }
  // The first child of the process (a shell's running command), or -1 when it has none.
  pid_t child_pid() const {
    const std::string task = std::to_string(pid_);
    std::FILE* f = std::fopen(("/proc/" + task + "/task/" + task + "/children").c_str(), "r");
    if (!f) return -1;
    long child = -1;
    if (std::fscanf(f, "%ld", &child) != 1) child = -1;
    std::fclose(f);
    return static_cast<pid_t>(child);
  }
  // A terminal that stops reading (a stalled link) and starts again: while off, every wait
  // leaves the program's output unread, so its writes block once the pty is full.
  void set_reading(bool on) { reading_ = on; }
  // The pty's master side, for a test that talks to the program itself while reading is off.
  int master() const { return master_; }
  // The pty holds as much unread output as it can: a program writing more has to wait.
  bool output_full() const {
    const char* name = ptsname(master_);
    if (!name) return false;
    const int slave = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) return false;
    pollfd p{slave, POLLOUT, 0};
    const bool full = poll(&p, 1, 0) == 0;
    close(slave);
    return full;
  }
  // The terminal goes away: the pty's master side is closed.
  void hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // The pty's tty modes now (Linux answers for the terminal side on the master) and as the
  // program found them.
  termios modes() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }
  const termios& modes_before() const { return before_; }

  const Screen& screen() const { return screen_; }
  const std::string& output() const { return output_; }
  std::size_t received() const { return received_; }
  pid_t pid() const { return pid_; }
  std::string dump() const {
    std::string s = screen_.dump();
    if (exited_)
      s += exit_signal() ? "ended by signal " + std::to_string(exit_signal()) + "\n"
                         : "exited with " + std::to_string(exit_code()) + "\n";
    return s;
  }

 private:
  void reap() {
    if (exited_) return;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  }

  static constexpr std::string_view kStatusQuery = "\x1b[5n", kStatusAnswer = "\x1b[0n";
  static int status_answers(const std::string& replies) {
    int n = 0;
    for (std::size_t at = 0; (at = replies.find(kStatusAnswer, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // The screen's replies to the program; with answer_gap_ms, a status answer split after its ESC
  // (what comes after it waits with the rest, as does a reply while one is split).
  void reply_out(const std::string& reply) {
    const std::size_t at = answer_gap_ms_ > 0 ? reply.find(kStatusAnswer) : std::string::npos;
    if (at == std::string::npos || !split_rest_.empty()) {
      send(reply);
      return;
    }
    send(reply.substr(0, at + 1));
    split_rest_ = reply.substr(at + 1);
    split_at_ = monotonic_ms() + answer_gap_ms_;
  }

  // Counts the window-size requests in the program's output and, when they are honoured,
  // resizes the pty as xterm does.
  void size_requests(std::string_view bytes) {
    std::string seen = request_tail_ + std::string(bytes);
    request_tail_.clear();
    bool asked = false;
    for (std::size_t at = 0; (at = seen.find("\x1b[8;", at)) != std::string::npos; ++at) {
      int rows = 0, cols = 0, used = 0;
      if (std::sscanf(seen.c_str() + at, "\x1b[8;%d;%dt%n", &rows, &cols, &used) == 2 && used > 0) {
        ++resize_requests_;
        last_request_ = {rows, cols};
        asked = true;
      } else if (seen.find('t', at) == std::string::npos && seen.size() - at < 16) {
        request_tail_ = seen.substr(at);  // perhaps cut short: the rest comes with the next read
      }
    }
    if (request_tail_.empty() && !seen.empty()) {
      const std::size_t esc = seen.rfind('\x1b');
      if (esc != std::string::npos && seen.size() - esc < 4) request_tail_ = seen.substr(esc);
    }
    if (asked && honour_resize_) resize(last_request_.first, last_request_.second);
  }

  // Bytes read from the program: onto the screen, or into the slow link's queue.
  void taken(std::string_view bytes) {
    std::string seen = query_tail_ + std::string(bytes);  // a query may come split
    const std::size_t before = link_.size() - std::min(link_.size(), query_tail_.size());
    for (std::size_t at = 0; (at = seen.find(kStatusQuery, at)) != std::string::npos; ++at) {
      ++queries_;
      // A frame ends here: the link carries it and everything before it.
      const std::size_t end = before + at + kStatusQuery.size();
      if (link_rate_ > 0 && frame_behind_ > kBusyBytes) {
        const double ms = static_cast<double>(end) * 1000.0 / static_cast<double>(link_rate_);
        max_in_flight_ms_ = std::max(max_in_flight_ms_, ms);
      }
      frame_behind_ = end;  // what the next frame starts behind
    }
    query_tail_ = seen.substr(seen.size() > 3 ? seen.size() - 3 : 0);
    if (query_tail_.find('\x1b') == std::string::npos) query_tail_.clear();
    if (queries_ - answers_ > max_unanswered_) max_unanswered_ = queries_ - answers_;
    size_requests(bytes);
    if (link_.empty()) {  // an idle link saved nothing up: it carries these from now
      link_ms_ = monotonic_ms();
      link_credit_ = 0;
    }
    link_.append(bytes);
    if (link_rate_ == 0) deliver();
  }
  // What the link has carried since the last call reaches the screen (all of it when there is
  // no limit); the screen's answers go back at once.
  void deliver() {
    const long now = monotonic_ms();
    std::size_t n = link_.size();
    if (link_rate_ > 0) {
      link_credit_ += static_cast<double>(now - link_ms_) * static_cast<double>(link_rate_) / 1000;
      if (link_.empty()) link_credit_ = 0;  // an idle link saves nothing up
      n = std::min(n, static_cast<std::size_t>(link_credit_));
      link_credit_ -= static_cast<double>(n);
    }
    link_ms_ = now;
    if (!held_answers_.empty() && now >= answers_from_ms_) {
      answers_ += status_answers(held_answers_);
      reply_out(std::exchange(held_answers_, {}));
    }
    // libvterm 0.1.4 can misplace the text after a UTF-8 character that reaches it in two
    // pieces: a character is delivered whole.
    while (n > 0 && n < link_.size() && (static_cast<unsigned char>(link_[n]) & 0xC0) == 0x80) --n;
    // libvterm 0.1.4 also garbles an OSC string (a palette entry) that reaches it in pieces:
    // one is delivered whole, once the link has carried all of it.
    if (n < link_.size()) {
      const std::size_t osc = link_.rfind("\x1b]", n == 0 ? 0 : n - 1);
      const std::size_t end = osc == std::string::npos ? 0 : link_.find("\x1b\\", osc);
      if (osc != std::string::npos && (end == std::string::npos || end + 2 > n)) n = osc;
    }
    if (n == 0) return;
    const std::string part = link_.substr(0, n);
    link_.erase(0, n);
    frame_behind_ -= std::min(frame_behind_, n);
    received_ += n;
    if (emulate_) output_ += part;
    screen_.feed(part);
  }

  Screen screen_;
  bool emulate_ = true;
  std::size_t received_ = 0;
  long link_rate_ = 0;
  std::string link_;
  double link_credit_ = 0;
  long link_ms_ = monotonic_ms();
  int queries_ = 0, answers_ = 0, max_unanswered_ = 0;
  std::string query_tail_;
  int answer_gap_ms_ = 0;
  int reply_delay_ms_ = 0;
  std::deque<std::pair<long, std::string>> delayed_;  // replies on their way back, and when due
  bool honour_resize_ = false;
  int resize_requests_ = 0;
  std::pair<int, int> last_request_{0, 0};
  std::string request_tail_;  // the start of a request a read cut short
  std::string split_rest_;    // the rest of a split answer, and what came after it
  long split_at_ = 0;         // when that goes
  bool answers_on_ = true;
  long answers_from_ms_ = 0;
  std::string held_answers_;
  static constexpr std::size_t kBusyBytes = 64;  // more than a query and the modes before it
  std::size_t frame_behind_ = 0;  // bytes on the link up to the end of the last frame
  double max_in_flight_ms_ = 0;
  int master_ = -1;
  bool master_closed_ = false;
  bool reading_ = true;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  termios before_{};
  std::string output_;
};

}  // namespace qx::pty
