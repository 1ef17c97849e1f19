// Debian's sz as the terminal program of an applicant who sends works with ZMODEM: sz runs on
// one end of a socket pair, and a thread carries its bytes to and from the applicant's link,
// either a telnet socket (as a board's caller's telnet client: 255 doubled and undoubled, the
// door's questions answered, binary when asked, or CR sent as CR NUL when refused) or a raw link
// (a pty master). It can cancel the transfer as a terminal does (five Ctrl-X), hang up or stall
// once so many of sz's bytes have gone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qx::pty {

class ZmodemSender {
 public:
  struct Plan {
    bool telnet = true;      // the link is a telnet socket
    bool binary = true;      // the telnet client agrees to send binary
    // The client already sends binary (it offered binary at connect and the board before the
    // door left the offer unanswered): the door's request settles it, and gets no answer.
    bool binary_already = false;
    long cancel_after = -1;  // five Ctrl-X once this many of sz's bytes have gone (sz killed)
    long drop_after = -1;    // the link closed then
    long stall_after = -1;   // sz stopped and nothing more sent then
  };

  // Starts `sz FILES...` on the link `fd` (not owned).
  ZmodemSender(int fd, const std::vector<std::string>& files, Plan plan) : fd_(fd), plan_(plan) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::vector<std::string> args = {"sz", "-q"};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execvp("sz", argv.data());
      ::_exit(127);
    }
    ::close(sv[1]);
    sz_ = sv[0];
    thread_ = std::thread([this] { run(); });
  }
  ~ZmodemSender() { finish(); }
  ZmodemSender(const ZmodemSender&) = delete;
  ZmodemSender& operator=(const ZmodemSender&) = delete;

  // Stops carrying bytes and ends sz if it still runs; sz's wait status (-1 when it was killed
  // by the plan or here).
  int finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::kill(pid_, SIGCONT);
        ::waitpid(pid_, &st, 0);
        st = -1;
      }
      status_ = killed_ ? -1 : st;
      pid_ = -1;
    }
    if (sz_ >= 0) ::close(sz_);
    sz_ = -1;
    return status_;
  }
  long sent() const { return sent_; }  // sz's bytes carried to the link
  // sz has ended and its last bytes have gone, or the transfer was cancelled.
  bool ended() const { return ended_; }

 private:
  void say(const std::string& b) {
    for (std::size_t at = 0; at < b.size() && !dropped_;) {
      const ssize_t n = ::write(fd_, b.data() + at, b.size() - at);
      if (n > 0)
        at += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EAGAIN)
        ::poll(nullptr, 0, 1);
      else
        break;
    }
  }
  // The door's telnet command `verb opt` answered as a telnet client answers it.
  void answer(char verb, char opt) {
    constexpr char IAC = '\xff', DONT = '\xfe', DO = '\xfd', WONT = '\xfc', WILL = '\xfb';
    constexpr char SB = '\xfa', SE = '\xf0', NAWS = 31, BINARY = 0;
    if (verb == WILL) {
      say({IAC, DO, opt});
    } else if (verb == DO && opt == NAWS) {
      say({IAC, WILL, NAWS, IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE});
    } else if (verb == DO && opt == BINARY && plan_.binary_already) {
      binary_ = true;
    } else if (verb == DO && opt == BINARY && plan_.binary) {
      binary_ = true;
      say({IAC, WILL, BINARY});
    } else if (verb == DO) {
      say({IAC, WONT, opt});
    } else if (verb == DONT) {
      if (opt == BINARY) binary_ = false;
      say({IAC, WONT, opt});
    }
  }
  // The door's bytes: its data for sz, its commands answered.
  void from_link(const char* p, ssize_t n, std::string& data) {
    for (ssize_t i = 0; i < n; ++i) {
      if (!plan_.telnet || state_ == 0) {  // a run without 255 at once
        const char* end =
            plan_.telnet ? static_cast<const char*>(std::memchr(p + i, '\xff', n - i)) : nullptr;
        const ssize_t stop = end ? end - p : n;
        data.append(p + i, static_cast<std::size_t>(stop - i));
        if (stop == n) break;
        i = stop;
      }
      const char c = p[i];
      if (!plan_.telnet) {
        data += c;
      } else if (state_ == 0) {
        if (c == '\xff')
          state_ = 1;
        else
          data += c;
      } else if (state_ == 1) {
        state_ = 0;
        if (c == '\xff') {
          data += c;
        } else if (c == '\xfd' || c == '\xfe' || c == '\xfb' || c == '\xfc') {
          verb_ = c;
          state_ = 2;
        } else if (c == '\xfa') {
          state_ = 3;
        }
      } else if (state_ == 2) {
        state_ = 0;
        answer(verb_, c);
      } else if (state_ == 3) {
        if (c == '\xff') state_ = 4;
      } else {
        state_ = c == '\xf0' ? 0 : 3;
      }
    }
  }
  // sz's bytes as the telnet client sends them.
  std::string to_link(const char* p, ssize_t n) const {
    std::string out;
    if (!plan_.telnet || (!std::memchr(p, '\xff', n) && (binary_ || !std::memchr(p, '\r', n))))
      return std::string(p, static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      out += p[i];
      if (plan_.telnet && p[i] == '\xff') out += '\xff';
      if (plan_.telnet && !binary_ && p[i] == '\r') out += '\0';
    }
    return out;
  }
  void run() {
    char buf[16384];
    bool stalled = false;
    while (!stop_ && !dropped_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stalled || sz_ < 0 ? -1 : sz_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        std::string data;
        from_link(buf, n, data);
        if (!stalled && !killed_ && !data.empty()) {
          for (std::size_t at = 0; at < data.size();) {
            const ssize_t w = ::write(sz_, data.data() + at, data.size() - at);
            if (w <= 0) break;
            at += static_cast<std::size_t>(w);
          }
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(sz_, buf, sizeof buf);
        if (n <= 0) {
          ::close(sz_);
          sz_ = -1;
          ended_ = true;
          continue;
        }
        say(to_link(buf, n));
        sent_ += n;
        if (plan_.cancel_after >= 0 && sent_ >= plan_.cancel_after && !killed_) {
          ::kill(pid_, SIGKILL);
          killed_ = true;
          ::close(sz_);
          sz_ = -1;
          say(std::string(5, '\x18'));
          ended_ = true;
          break;  // the terminal program is out of the transfer: the rest is the screen's
        }
        if (plan_.drop_after >= 0 && sent_ >= plan_.drop_after) {
          ::shutdown(fd_, SHUT_RDWR);
          dropped_ = true;
        }
        if (plan_.stall_after >= 0 && sent_ >= plan_.stall_after) {
          ::kill(pid_, SIGSTOP);
          stalled = true;
        }
      }
    }
  }

  int fd_;
  Plan plan_;
  pid_t pid_ = -1;
  int sz_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::atomic<bool> ended_{false};
  bool binary_ = false;
  bool killed_ = false;
  bool dropped_ = false;
  int state_ = 0;  // 0 data, 1 after IAC, 2 an option, 3 in a subnegotiation, 4 IAC in one
  char verb_ = 0;
  int status_ = -1;
};

}  // namespace qx::pty
