// A board's caller on the far end of a telnet socket, for tests of the door: an ANSI-BBS
// terminal (libvterm decoding code page 437) fed with the data the door sends, its telnet
// commands taken out and kept apart, 255 undoubled. It agrees to what the door asks and
// reports an 80x25 window, as a BBS terminal does. On a raw socket (a board's own relay, its
// telnet already taken out) every byte is data.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"

namespace qx::pty {

// The escape sequences in `bytes` (a door's output) that are not in the ANSI-BBS set its docs
// promise a board's caller: CUP and HVP, the relative moves, SGR, ED and EL, autowrap and the
// cursor shown or hidden.
inline std::vector<std::string> outside_ansi_bbs(const std::string& bytes) {
  static const std::regex kSet(
      "\x1b\\[([0-9;]*[Hfm]|[0-9]*[ABCD]|[012]?[JK]|\\?(7|25)[hl])");
  std::vector<std::string> outside;
  for (std::size_t at = bytes.find('\x1b'); at != std::string::npos;
       at = bytes.find('\x1b', at + 1)) {
    std::size_t end = at + 1;
    if (end < bytes.size() && bytes[end] == '[') {
      ++end;
      while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x20 &&
             static_cast<unsigned char>(bytes[end]) <= 0x3F)
        ++end;
    }
    const std::string seq = bytes.substr(at, end + 1 - at);
    if (!std::regex_match(seq, kSet)) outside.push_back(seq);
  }
  return outside;
}

class TelnetCaller {
 public:
  static constexpr char IAC = '\xff', DONT = '\xfe', DO = '\xfd', WONT = '\xfc', WILL = '\xfb',
                        SB = '\xfa', SE = '\xf0';
  static constexpr char NAWS = 31;

  // The caller's end of a connected socket, which it owns; `raw` when it carries no telnet.
  explicit TelnetCaller(int fd, int rows = 25, int cols = 80, bool raw = false)
      : fd_(fd), screen_(25, 80), rows_(rows), cols_(cols), raw_(raw) {
    screen_.ansi_bbs();
  }
  ~TelnetCaller() { hang_up(); }
  TelnetCaller(const TelnetCaller&) = delete;
  TelnetCaller& operator=(const TelnetCaller&) = delete;

  void say(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size() && fd_ >= 0;) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  int fd() const { return fd_; }
  // The carrier dropped: the caller's end closed.
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads what the door sent, waiting up to `ms` for the first bytes; false at end of stream.
  bool take(int ms = 0) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      std::string data;
      for (ssize_t i = 0; i < n; ++i) data_or_command(buf[i], data);
      seen_ += data;
      screen_.feed(data);
    }
    return n != 0;
  }
  bool wait_for(const std::function<bool()>& cond, int timeout_ms = 10000) {
    const long end = monotonic_ms() + timeout_ms;
    while (!cond()) {
      if (monotonic_ms() >= end || !take(20)) return cond();
    }
    return true;
  }
  bool wait_text(const std::string& text, int timeout_ms = 10000) {
    return wait_for([&] { return screen_.contains(text); }, timeout_ms);
  }

  const Screen& screen() const { return screen_; }
  const std::string& seen() const { return seen_; }          // the door's data
  const std::string& commands() const { return commands_; }  // the door's commands, IAC left out
  std::string dump() const { return screen_.dump(); }

 private:
  void data_or_command(char c, std::string& data) {
    if (raw_) {
      data += c;
      return;
    }
    switch (state_) {
      case 0:
        if (c == IAC)
          state_ = 1;
        else
          data += c;
        return;
      case 1:
        state_ = 0;
        if (c == IAC) {
          data += c;
          return;
        }
        commands_ += c;
        if (c == DO || c == DONT || c == WILL || c == WONT) {
          verb_ = c;
          state_ = 2;
        }
        return;
      case 2:
        commands_ += c;
        state_ = 0;
        if (verb_ == WILL) say({IAC, DO, c});  // the door echoes, suppresses go-ahead, is 8-bit
        if (verb_ == DO && c == NAWS)
          say({IAC, WILL, NAWS, IAC, SB, NAWS, static_cast<char>(cols_ >> 8),
               static_cast<char>(cols_ & 255), static_cast<char>(rows_ >> 8),
               static_cast<char>(rows_ & 255), IAC, SE});
        else if (verb_ == DO)
          say({IAC, WONT, c});
        return;
    }
  }

  int fd_;
  Screen screen_;
  int rows_, cols_;  // the window size reported
  bool raw_;
  std::string seen_, commands_;
  int state_ = 0;  // 0 data, 1 after IAC, 2 the option of a DO/DONT/WILL/WONT
  char verb_ = 0;
};

}  // namespace qx::pty
