// The signals of a machine that owns no terminal (the telnet machine on a board's caller's
// socket, the screen machine on a web page's): SIGHUP and SIGTERM (the board or the gateway
// ending the session), SIGINT and SIGQUIT (Ctrl-C or Ctrl-\ where it was started) end the run;
// SIGPIPE and SIGTSTP (nobody could bring a stopped session back) are ignored. The handler keeps
// the first signal and wakes the machine's poll through a self-pipe. One such machine exists at
// a time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qx {

inline volatile sig_atomic_t g_end_signal = 0;  // first signal that ends the run
inline int g_wake[2] = {-1, -1};                // self-pipe: a handler wakes the poll

namespace end_signals {

constexpr int kEnd[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
constexpr int kIgnored[] = {SIGPIPE, SIGTSTP};
inline struct sigaction g_old[NSIG];  // the actions before, given back at the end

inline void on_end(int sig) {
  const int saved = errno;
  if (g_end_signal == 0) g_end_signal = sig;
  const char b = 1;
  [[maybe_unused]] ssize_t n = write(g_wake[1], &b, 1);
  errno = saved;
}

inline void take(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, &g_old[sig]);
}

}  // namespace end_signals

// Takes the signals and makes the pipe; false with `error` set when a machine has them already
// (`taken` says so) or the pipe cannot be made.
inline bool take_end_signals(std::string& error, const char* taken) {
  if (g_wake[0] >= 0) {
    error = taken;
    return false;
  }
  if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  g_end_signal = 0;
  for (int sig : end_signals::kEnd) end_signals::take(sig, end_signals::on_end);
  for (int sig : end_signals::kIgnored) end_signals::take(sig, SIG_IGN);
  return true;
}

// The actions the signals had before, and the pipe closed.
inline void give_back_end_signals() {
  for (int sig : end_signals::kEnd) sigaction(sig, &end_signals::g_old[sig], nullptr);
  for (int sig : end_signals::kIgnored) sigaction(sig, &end_signals::g_old[sig], nullptr);
  for (int& w : g_wake) {
    close(w);
    w = -1;
  }
}

// Empties the pipe once a handler has written to it.
inline void drain_wake() {
  char buf[64];
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace qx
