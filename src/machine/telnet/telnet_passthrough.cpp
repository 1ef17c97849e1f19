// The telnet machine lending the caller's socket to a program (a file transfer): the program
// gets one end of a socket pair as its standard input and output, and the machine carries the
// bytes between that and the caller through the telnet protocol (as they are on a raw socket).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "machine/clock.h"
#include "machine/lent.h"
#include "machine/telnet/telnet_machine.h"

namespace qx {

namespace {

// The most bytes waiting for either side; a side is not read while the other's queue is full,
// so a slow reader slows the writer down instead of growing the queue.
constexpr std::size_t kQueue = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// After the program: the caller's bytes still on their way (the end of the transfer, what was in
// flight when it was cancelled) are dropped until none has come for kQuietMs, at most kQuietMaxMs.
constexpr long kQuietMs = 300, kQuietMaxMs = 3000;

bool again(ssize_t n) {
  return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

int TelnetMachine::lend(const Lending& l) {
  if (lost_ || ended_) return -1;
  present();  // the screen as it is now stays while the program runs
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  send_raw(telnet_.binary(true));
  // A transfer's small frames (headers, acknowledgements) go at once both ways: none waits for
  // the acknowledgement of the one before (Nagle's algorithm), on this side or, through acks
  // sent at once, on the caller's.
  int one = 1, nodelay = 0;
  socklen_t len = sizeof nodelay;
  const bool tcp = ::getsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == 0;
  if (tcp) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  LentProgram program(l.start(sv[1], sv[1]), l);
  ::close(sv[1]);
  int child = sv[0];
  ::fcntl(child, F_SETFL, ::fcntl(child, F_GETFL) | O_NONBLOCK);
  std::string in, out;  // the caller's data for the program; the program's bytes for the caller
  long stalled_since = -1;
  char buf[kChunk];
  for (;;) {
    if (lost_ || signalled()) {
      program.stop();
      in.clear();
      out.clear();
    }
    // Done once the program has ended, its last bytes have been read and have reached the caller.
    if (program.done() && child < 0 && out.empty()) break;
    // A side is polled only for what can be done: a full queue is not added to (the caller's
    // bytes add to both: data for the program, answers to its commands for it).
    const short ev0 = static_cast<short>((in.size() < kQueue && out.size() < kQueue ? POLLIN : 0) |
                                         (out.empty() ? 0 : POLLOUT));
    const short ev1 =
        static_cast<short>((out.size() < kQueue ? POLLIN : 0) | (in.empty() ? 0 : POLLOUT));
    pollfd fds[4] = {{lost_ || ev0 == 0 ? -1 : fd_, ev0, 0},
                     {ev1 == 0 ? -1 : child, ev1, 0},
                     {program.fd(), POLLIN, 0},
                     {wake_fd(), POLLIN, 0}};
    int wait = program.wait_ms();
    if (!out.empty()) {
      if (stalled_since < 0) stalled_since = now_ms();
      const long left = std::max(stalled_since + kStallMs - now_ms(), 0L);
      if (left == 0) lost_ = true;  // the caller takes nothing: gone
      if (wait < 0 || left < wait) wait = static_cast<int>(left);
    }
    if (::poll(fds, 4, wait) <= 0) continue;
    if ((ev0 & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (tcp) ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        std::string data, reply;
        telnet_.feed(buf, static_cast<std::size_t>(n), data, reply);
        in += data;
        out += reply;  // between whole bytes of the program's: never inside a doubled 255
        if (telnet_.take_resize()) renderer_.resize(telnet_.rows(), telnet_.cols());
      } else if (!again(n)) {
        lost_ = true;
      }
    }
    if (!lost_ && (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) && !out.empty()) {
      const ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
        stalled_since = -1;
      } else if (!again(n)) {
        lost_ = true;
      }
    }
    if ((fds[1].revents & (POLLOUT | POLLHUP | POLLERR)) && !in.empty()) {
      const ssize_t n = ::send(child, in.data(), in.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        in.erase(0, static_cast<std::size_t>(n));
      else if (!again(n))
        in.clear();  // the program has gone: what it did not take is dropped
    }
    if ((ev1 & POLLIN) && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(child, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        telnet_.encode(std::string(buf, static_cast<std::size_t>(n)), out);
      } else if (!again(n)) {
        ::close(child);  // the program and everything it started have closed their end
        child = -1;
        in.clear();
      }
    }
  }
  if (child >= 0) ::close(child);
  if (tcp) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  if (!lost_ && !signalled()) {
    if (!program.clean() && program.status() != -1) send(l.farewell);
    send_raw(telnet_.binary(false));
    quiet();
  }
  keys_.clear();
  decoder_ = caller_decoder(opt_);
  renderer_.invalidate();
  return program.status();
}

void TelnetMachine::quiet() {
  const long end = now_ms() + kQuietMaxMs;
  for (long last = now_ms(); !lost_ && !signalled();) {
    const long wait = std::min(last + kQuietMs, end) - now_ms();
    if (wait <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait)) <= 0) continue;
    char buf[kChunk];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && !again(n))) {
      lost_ = true;
      break;
    }
    if (n < 0) continue;
    std::string data, reply;
    telnet_.feed(buf, static_cast<std::size_t>(n), data, reply);  // commands still answered
    if (!reply.empty()) send_raw(reply);
    if (telnet_.take_resize()) renderer_.resize(telnet_.rows(), telnet_.cols());
    if (!data.empty()) last = now_ms();
  }
}

}  // namespace qx
