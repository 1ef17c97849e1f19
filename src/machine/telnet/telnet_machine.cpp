#include "machine/telnet/telnet_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "machine/clock.h"
#include "machine/end_signals.h"
#include "machine/terminal/ansi_bbs.h"

namespace qx {

std::unique_ptr<TelnetMachine> TelnetMachine::open(int fd, std::string& error, bool raw) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    error = "comm handle " + std::to_string(fd) + " is not an open socket";
    return nullptr;
  }
  if (!take_end_signals(error, "the caller is already taken")) return nullptr;

  // The environment is the board's, not the caller's: only the program's own settings count.
  const auto env = [](const char* name) { return std::getenv(name); };
  TermOptions o = detect_options(env);
  o.linux_console = o.st_like = o.dumb = false;
  o.bce = true;
  if (env("QX_ESCDELAY") == nullptr) o.esc_delay_ms = 100;  // keys cross a network
  ansi_bbs(o, env);

  std::unique_ptr<TelnetMachine> m(new TelnetMachine(fd, o, raw));
  m->send_raw(m->telnet_.start());
  // The answers (the window size among them) come within a round trip; a caller that gives
  // none is taken to be 80x25.
  const long deadline = now_ms() + kNegotiateMs;
  while (!m->telnet_.settled() && !m->lost_ && g_end_signal == 0 && now_ms() < deadline)
    m->wait_input(deadline - now_ms());
  m->renderer_.resize(m->telnet_.rows() > 0 ? m->telnet_.rows() : kRows,
                      m->telnet_.cols() > 0 ? m->telnet_.cols() : kCols);
  m->send_raw("\x1b[?7l");  // no autowrap: the last cell written never scrolls the screen
  return m;
}

TelnetMachine::TelnetMachine(int fd, const TermOptions& options, bool raw)
    : fd_(fd), opt_(options), renderer_(options), decoder_(caller_decoder(options)), telnet_(raw) {}

KeyDecoder TelnetMachine::caller_decoder(const TermOptions& options) {
  KeyDecoder d(options.esc_delay_ms);
  d.set_del_delete(true);  // an ANSI-BBS terminal: Backspace sends BS, Delete DEL
  return d;
}

TelnetMachine::~TelnetMachine() {
  // Given back to the board as a plain screen: colours off, the cursor shown, autowrap on.
  if (!finished_ && !lost_) send_raw("\x1b[0m\x1b[2J\x1b[H\x1b[?25h\x1b[?7h");
  give_back_end_signals();
}

void TelnetMachine::check_end() {
  if (!ended_ && g_end_signal != 0) {
    ended_ = true;
    status_ = 128 + g_end_signal;
  }
  if (!ended_ && lost_) {
    ended_ = true;
    status_ = 1;
  }
  if (!ended_ && left_) {
    ended_ = true;
    status_ = 0;
  }
  if (ended_) throw RunEnded("the caller's run was ended");
}

void TelnetMachine::send_raw(const std::string& bytes) {
  sending_ = true;
  // Answers to the caller's commands that come meanwhile go after the bytes, never among them.
  for (std::string out = bytes; !out.empty() && !lost_; out = std::exchange(replies_, {})) {
    const char* p = out.data();
    std::size_t left = out.size();
    long stalled_since = -1;
    while (left > 0 && !lost_) {
      const ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        p += w;
        left -= static_cast<std::size_t>(w);
        stalled_since = -1;
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        lost_ = true;  // the connection is gone
        break;
      }
      // The caller is slow to take bytes: wait, reading its keys meanwhile (while there is room
      // for them) so neither side waits for the other. A caller that takes nothing for long, or
      // a signal, ends the wait.
      if (g_end_signal != 0) break;
      if (stalled_since < 0) stalled_since = now_ms();
      if (now_ms() - stalled_since >= kStallMs) {
        lost_ = true;
        break;
      }
      const short in = room() ? POLLIN : 0;
      pollfd fds[2] = {{fd_, static_cast<short>(POLLOUT | in), 0}, {g_wake[0], POLLIN, 0}};
      if (poll(fds, 2, 1000) > 0 && (fds[0].revents & POLLIN) && !(fds[0].revents & POLLOUT))
        read_input();
    }
    if (g_end_signal != 0) break;
  }
  sending_ = false;
}

void TelnetMachine::send(const std::string& bytes) {
  std::string out;
  telnet_.encode(ansi_bbs_only(bytes), out);  // a board's caller: the ANSI-BBS set alone
  send_raw(out);
}

void TelnetMachine::read_input() {
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    lost_ = true;  // end of stream: the caller hung up
    return;
  }
  if (n < 0) return;
  std::string data, reply;
  telnet_.feed(buf, static_cast<std::size_t>(n), data, reply);
  if (sending_)
    replies_ += reply;
  else if (!reply.empty())
    send_raw(reply);
  if (telnet_.take_resize()) renderer_.resize(telnet_.rows(), telnet_.cols());
  decoder_.feed(data.data(), data.size(), now_ms(), decoded_);
  take_keys();
}

void TelnetMachine::take_keys() {
  for (int code : decoded_) {
    if (code == KeyDecoder::kRepaint)
      renderer_.invalidate();
    else if (code >= 0 && !renderer_.too_small())
      keys_.push_back(code);
    else if (code == 27)  // Esc: the caller may have no way to change the window's size
      left_ = true;
    // Other keys in a window too small would act unseen: dropped.
  }
  decoded_.clear();
}

void TelnetMachine::wait_input(long timeout_ms) {
  const long pending = decoder_.wait_ms(now_ms());
  if (pending >= 0 && (timeout_ms < 0 || pending < timeout_ms)) timeout_ms = pending;
  // Keys the program has not taken yet fill the room: the caller's bytes wait in the socket.
  pollfd fds[2] = {{fd_, static_cast<short>(room() ? POLLIN : 0), 0}, {g_wake[0], POLLIN, 0}};
  const int r =
      poll(fds, 2, timeout_ms < 0 ? -1 : static_cast<int>(std::min(timeout_ms, 1L << 30)));
  if (r > 0 && (fds[0].revents & POLLIN))
    read_input();
  else if (r > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
    lost_ = true;
  if (r > 0 && (fds[1].revents & POLLIN)) drain_wake();
  if (decoder_.wait_ms(now_ms()) == 0) {
    decoder_.tick(now_ms(), decoded_);
    take_keys();
  }
}

void TelnetMachine::present() {
  if (lost_) return;
  std::string frame;
  renderer_.frame(*this, frame);
  if (frame.empty()) return;
  send(frame);
  last_frame_ms_ = now_ms();
}

void TelnetMachine::present_if_due() {
  if (now_ms() - last_frame_ms_ >= 16) present();
}

int TelnetMachine::getch() {
  while (!keywait(-1)) {
  }
  const int code = keys_.front();
  keys_.pop_front();
  return code;
}

bool TelnetMachine::keywait(int ms) {
  idle_tests_ = 0;
  const long deadline = now_ms() + ms;
  for (;;) {
    check_end();
    if (!keys_.empty()) return true;
    present();  // the last state is always on the caller's screen before the wait
    if (!keys_.empty()) continue;
    long wait = -1;
    if (ms >= 0) {
      wait = deadline - now_ms();
      if (wait <= 0) return false;
    }
    wait_input(wait);
  }
}

bool TelnetMachine::kbhit() {
  check_end();
  if (keys_.empty()) wait_input(0);
  check_end();
  if (!keys_.empty()) {
    idle_tests_ = 0;
    return true;
  }
  if (++idle_tests_ > 3) {
    // A loop that only tests for keys would spin: present and sleep a little for input.
    present();
    wait_input(10);
    check_end();
  } else {
    present_if_due();
  }
  return !keys_.empty();
}

void TelnetMachine::delay(int ms) {
  idle_tests_ = 0;
  check_end();
  present_if_due();
  const long deadline = now_ms() + ms;
  for (long left = ms; left > 0; left = deadline - now_ms()) {
    wait_input(left);
    check_end();
  }
}

long TelnetMachine::clock_ms() const { return now_ms(); }

bool TelnetMachine::signalled() { return g_end_signal != 0; }

int TelnetMachine::wake_fd() {
  drain_wake();
  return g_wake[0];
}

void TelnetMachine::finish(int rows) {
  if (lost_ || finished_) return;
  std::string out = "\x1b[0m\x1b[2J\x1b[H";  // attributes off, clear, home
  for (int row = 1; row <= rows && row <= kRows; ++row) out += renderer_.line(*this, row);
  out += "\x1b[?25h\x1b[?7h";  // cursor shown, autowrap back on
  send(out);
  finished_ = true;
  status_ = 0;
}

}  // namespace qx
