#include "machine/screen/screen_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "machine/clock.h"
#include "machine/end_signals.h"

namespace qx {
namespace {

// Unchanged cells between two changed ones that are sent along rather than starting another
// CELLS message (each message costs its header and a packet).
constexpr int kCellGap = 8;

}  // namespace

std::unique_ptr<ScreenMachine> ScreenMachine::open(int fd, std::string& error) {
  struct stat st {};
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  socklen_t dlen = sizeof domain;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET ||
      getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0 || domain != AF_UNIX) {
    error = "--screen " + std::to_string(fd) + " is not an open AF_UNIX SOCK_SEQPACKET socket";
    return nullptr;
  }
  if (!take_end_signals(error, "the page is already taken")) return nullptr;
  // Programs the session runs (the on-submit command) must not hold the page's socket open.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  return std::unique_ptr<ScreenMachine>(new ScreenMachine(fd));
}

ScreenMachine::~ScreenMachine() {
  give_back_end_signals();
  close(fd_);  // the page sees the end of the stream
}

void ScreenMachine::service() {
  if (!ended_ && g_end_signal != 0) {
    ended_ = true;
    status_ = 128 + g_end_signal;
  }
  if (!ended_ && interrupted_) {
    ended_ = true;
    status_ = 128 + SIGINT;
  }
  if (!ended_ && lost_) {
    ended_ = true;
    status_ = 1;
  }
  if (ended_) throw RunEnded("the page's run was ended");
}

bool ScreenMachine::send_message(const std::string& m) {
  for (;;) {
    if (::send(fd_, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
      blocked_ = true;  // the gateway has not taken the packets before: wait for room
    else
      lost_ = true;  // the gateway closed its end
    return false;
  }
}

bool ScreenMachine::writable() const {
  pollfd p{fd_, POLLOUT, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
}

bool ScreenMachine::cells_shown() const {
  return cell_known_.all() && std::memcmp(shown_.data(), video().data(), sizeof shown_) == 0;
}

bool ScreenMachine::unchanged() const {
  if (!cells_shown()) return false;
  for (std::size_t c = 0; c < 16; ++c)
    if (!dac_known_[c] ||
        shown_dac_[c] != dac()[static_cast<std::size_t>(dac_entry(static_cast<int>(c)))])
      return false;
  return cursor_col == shown_col_ && cursor_row == shown_row_ &&
         static_cast<int>(cursor_shape) == shown_shape_;
}

void ScreenMachine::present() {
  if (lost_ || unseen_) return;
  if (blocked_ && !writable()) return;  // still no room
  blocked_ = false;
  const auto& video = this->video();
  const auto changed = [&](int i) {
    return !cell_known_[static_cast<std::size_t>(i)] ||
           shown_[static_cast<std::size_t>(i)] != video[static_cast<std::size_t>(i)];
  };
  const auto u16 = [](std::string& m, int v) {
    m += static_cast<char>(v & 255);
    m += static_cast<char>(v >> 8);
  };
  std::string frame;  // the frame's messages, one after another
  constexpr int kCells = kCols * kRows;
  // Cells that differ, in runs (none to look for while the page has every cell as it is).
  for (int i = cells_shown() ? kCells : 0; i < kCells;) {
    if (!changed(i)) {
      ++i;
      continue;
    }
    int last = i;
    for (int j = i + 1; j < kCells && j - last <= kCellGap; ++j)
      if (changed(j)) last = j;
    frame += static_cast<char>(kCellsMessage);
    u16(frame, i);
    u16(frame, last - i + 1);
    for (int j = i; j <= last; ++j) {
      frame += static_cast<char>(video[static_cast<std::size_t>(j)].ch);
      frame += static_cast<char>(video[static_cast<std::size_t>(j)].attr);
    }
    i = last + 1;
  }
  for (std::size_t c = 0; c < 16; ++c) {
    const int entry = dac_entry(static_cast<int>(c));
    const Rgb v = dac()[static_cast<std::size_t>(entry)];
    if (dac_known_[c] && shown_dac_[c] == v) continue;
    frame += {static_cast<char>(kPaletteMessage), static_cast<char>(entry), static_cast<char>(v.r),
              static_cast<char>(v.g), static_cast<char>(v.b)};
  }
  const int shape = static_cast<int>(cursor_shape);  // hidden 0, block 1, normal 2
  if (cursor_col != shown_col_ || cursor_row != shown_row_ || shape != shown_shape_)
    frame += {static_cast<char>(kCursorMessage), static_cast<char>(cursor_col),
              static_cast<char>(cursor_row), static_cast<char>(shape)};
  if (frame.empty()) return;  // nothing changed: nothing is sent
  frame += static_cast<char>(kFrameMessage);
  if (!send_message(frame)) return;  // no room: the next try sends the difference then
  // The page has all of it now.
  shown_ = video;
  cell_known_.set();
  for (std::size_t c = 0; c < 16; ++c)
    shown_dac_[c] = dac()[static_cast<std::size_t>(dac_entry(static_cast<int>(c)))];
  dac_known_.set();
  shown_col_ = cursor_col;
  shown_row_ = cursor_row;
  shown_shape_ = shape;
  key_read_ = false;
  last_frame_us_ = now_us();
}

void ScreenMachine::present_if_due() {
  // About 60 frames a second: steps of a fade nobody could see are not sent. What a key read
  // changed goes at once.
  if (key_read_ || now_us() - last_frame_us_ >= 16000) present();
}

void ScreenMachine::flush(long bound_ms) {
  const long deadline = now_us() + bound_ms * 1000;
  present();
  while (blocked_ && !lost_ && now_us() < deadline) {
    wait_input(deadline - now_us());
    present();
  }
}

void ScreenMachine::wait_input(long timeout_us) {
  short events = 0;
  if (keys_.size() < kKeyBound) events |= POLLIN;  // past the bound the page's sends wait
  if (blocked_) events |= POLLOUT;
  pollfd fds[2] = {{fd_, events, 0}, {g_wake[0], POLLIN, 0}};
  timespec ts{timeout_us / 1000000, (timeout_us % 1000000) * 1000};
  const int r = ppoll(fds, 2, timeout_us < 0 ? nullptr : &ts, nullptr);
  polled_us_ = now_us();
  if (r <= 0) return;
  if (fds[1].revents & POLLIN) drain_wake();
  if (fds[0].revents & POLLOUT) blocked_ = false;
  if (fds[0].revents & POLLIN)
    read_input();
  else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
    lost_ = true;
}

void ScreenMachine::read_input() {
  unsigned char buf[kMaxMessage];
  // A few messages at a time, so a page that sends without pause cannot hold the program here.
  for (int k = 0; k < 64 && keys_.size() < kKeyBound && !lost_; ++k) {
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) lost_ = true;  // a reset: the page is gone
      return;
    }
    if (n == 0) {
      // An empty message, or the end of the stream: only the end leaves the socket hung up.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) lost_ = true;
      continue;
    }
    if (static_cast<std::size_t>(n) > sizeof buf) continue;  // too long: dropped whole
    take(buf, static_cast<std::size_t>(n));
  }
}

void ScreenMachine::take(const unsigned char* m, std::size_t n) {
  if (m[0] == kKeysMessage) {
    // A message that ends inside an extended key is dropped whole.
    for (std::size_t i = 1; i < n; ++i)
      if (m[i] == 0 && ++i == n) return;
    for (std::size_t i = 1; i < n; ++i) {
      if (m[i] == 0) {
        keys_.push_back({0, false});
        keys_.push_back({m[++i], false});
      } else if (m[i] == 3) {
        interrupted_ = true;  // Ctrl-C ends the run, as the terminal's interrupt key does
        return;
      } else if (m[i] == 12) {  // Ctrl-L: the whole screen again
        cell_known_.reset();
        dac_known_.reset();
        shown_shape_ = -1;
      } else {
        keys_.push_back({m[i], false});
      }
    }
  } else if (m[0] == kPasteMessage) {
    // The text as a terminal's bracketed paste, through the same decoder: the same codes, line
    // breaks and characters. Control characters are dropped first (Tab and line breaks apart),
    // so that no ESC in the text can end the paste and be read as keys.
    std::string paste = "\x1b[200~";  // paste begins
    for (std::size_t i = 1; i < n; ++i)
      if (m[i] >= 0x20 || m[i] == '\t' || m[i] == '\r' || m[i] == '\n')
        paste += static_cast<char>(m[i]);
    paste += "\x1b[201~";  // paste ends
    paste_decoder_.feed(paste.data(), paste.size(), now_ms(), decoded_);
    bool in = false;
    for (int code : decoded_) {
      if (code == KeyDecoder::kPasteBegin || code == KeyDecoder::kPasteEnd)
        in = code == KeyDecoder::kPasteBegin;
      else if (in && code >= 0)
        keys_.push_back({code, true});
    }
    decoded_.clear();
  } else if (m[0] == kViewMessage && n == 2 && m[1] <= 1) {
    // Seen again: what changed meanwhile goes at once, as after a key.
    if (unseen_ && m[1] == 1) key_read_ = true;
    unseen_ = m[1] == 0;
  }
  // Any other message is dropped.
}

int ScreenMachine::getch() {
  while (!keywait(-1)) {
  }
  const Key key = keys_.front();
  keys_.pop_front();
  pasted_ = key.pasted;
  key_read_ = true;
  return key.code;
}

bool ScreenMachine::keywait(int ms) {
  idle_tests_ = 0;
  sleep_owed();  // the pauses before the wait end first: their last state shows
  const long deadline = now_us() + 1000L * ms;
  for (;;) {
    service();
    if (!keys_.empty()) return true;
    present();  // the last state is always on the page before the wait
    long wait = -1;
    if (ms >= 0) {
      wait = deadline - now_us();
      if (wait <= 0) return false;
    }
    wait_input(wait);
  }
}

bool ScreenMachine::kbhit() {
  service();
  // The socket was looked at a moment ago (the pulse tests for a key at every step, several
  // steps a wake-up): what came since is read by the next look or the next wait.
  if (keys_.empty() && now_us() - polled_us_ >= kPollGapUs) wait_input(0);
  service();
  if (!keys_.empty()) {
    idle_tests_ = 0;
    return true;
  }
  if (++idle_tests_ > 3) {
    // A loop that only tests for keys would spin: present and sleep until input comes (it wakes
    // the sleep at once). While it only tests, nothing changes on its own: the sleep has no end
    // but input, a signal, or room for a frame that waits for it.
    present();
    if (keys_.empty()) wait_input(-1);
    service();
  } else {
    present_if_due();
  }
  return !keys_.empty();
}

void ScreenMachine::delay(int ms) {
  idle_tests_ = 0;
  service();
  present_if_due();
  // The pause starts where those before it end, or now once they are over.
  const long now = now_us();
  owed_us_ = std::max(owed_us_, now) + 1000L * std::max(ms, 0);
  if (owed_us_ - now < kCoalesceUs) return;
  // With nothing new to show (the pulse between two of its colours) there is nothing to wake
  // for: the pauses add up, to be slept by the one after the next change.
  if (owed_us_ - now < kQuietOweUs && (unseen_ || unchanged())) return;
  const bool coalesced = 1000L * ms < kCoalesceUs;
  const std::size_t waiting = keys_.size();
  for (long left = owed_us_ - now; left > 0; left = owed_us_ - now_us()) {
    wait_input(left);
    service();
    present_if_due();  // a frame that waited for room goes once there is
    // A key typed during short pauses slept together ends the sleep; what is owed is slept by
    // the pauses after.
    if (coalesced && keys_.size() > waiting) return;
  }
}

void ScreenMachine::sleep_owed() {
  for (long left = owed_us_ - now_us(); left > 0 && keys_.empty(); left = owed_us_ - now_us()) {
    service();
    wait_input(left);
  }
}

long ScreenMachine::clock_ms() const { return now_ms(); }

void ScreenMachine::finish(int rows) {
  if (lost_) return;
  unseen_ = false;  // the page keeps the last frame, seen or not
  for (int row = rows + 1; row <= kRows; ++row)
    for (int col = 1; col <= kCols; ++col) at(col, row) = Cell{};
  cursor_col = 1;
  cursor_row = std::min(rows + 1, kRows);
  cursor_shape = CursorShape::normal;
  flush(kLastFrameMs);
  status_ = 0;
}

void ScreenMachine::notice(const std::string& text) {
  unseen_ = false;  // the session ends: the page keeps the frame before the notice
  send_after_frame(static_cast<char>(kNoticeMessage) + text.substr(0, kMaxMessage - 1));
}

void ScreenMachine::works(const std::string& code) {
  send_after_frame(static_cast<char>(kWorksMessage) + code.substr(0, kMaxMessage - 1));
}

void ScreenMachine::session(const std::string& code) {
  send_after_frame(static_cast<char>(kSessionMessage) + code.substr(0, kMaxMessage - 1));
}

void ScreenMachine::send_after_frame(const std::string& m) {
  const long deadline = now_us() + kLastFrameMs * 1000;
  // A session that showed nothing sends only the message.
  if (last_frame_us_ >= 0) flush(kLastFrameMs);
  while (!lost_ && !send_message(m) && blocked_ && now_us() < deadline)
    wait_input(deadline - now_us());
}

}  // namespace qx
