/*
 * Holds a child process to a time limit by polling: between sleeps of wait_ms(), done() reaps it
 * or moves its ending on a step. The limits act only inside done(), so it must be called
 * repeatedly. kill_ms_ holds the stage: -1 while running, a due time after SIGTERM, LONG_MAX after
 * SIGKILL.
 */
#include "machine/lent.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "machine/clock.h"

namespace qx {

LentProgram::LentProgram(pid_t pid, const Lending& l)
    : pid_(pid),
      going_(l.going),
      deadline_ms_(now_ms() + std::max(l.limit_ms, 0L)),
      watch_ms_(now_ms() + Lending::kWatchMs) {
  // kill() with 0 or -1 would signal a whole group or more; counting as reaped keeps stop() and
  // the destructor from it.
  if (pid_ <= 0) {
    reaped_ = true;
    return;
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

LentProgram::~LentProgram() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool LentProgram::done() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means no child is left to wait for: its status is unknown, and -1 makes clean() false.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = r == pid_ ? status : -1;
    return true;
  }
  const long now = now_ms();
  if (kill_ms_ < 0 && now >= deadline_ms_) stop();
  if (kill_ms_ < 0 && going_ && now >= watch_ms_) {
    watch_ms_ = now + Lending::kWatchMs;
    if (!going_()) stop();
  }
  if (kill_ms_ >= 0 && now >= kill_ms_) {
    ::kill(pid_, SIGKILL);
    kill_ms_ = LONG_MAX;  // nothing more to do but wait for it
  }
  return false;
}

bool LentProgram::clean() const {
  return reaped_ && status_ != -1 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

void LentProgram::stop() {
  if (reaped_ || kill_ms_ >= 0) return;
  ::kill(pid_, SIGTERM);
  kill_ms_ = now_ms() + kGraceMs;
}

int LentProgram::wait_ms() const {
  if (reaped_) return 0;
  const long next = kill_ms_ >= 0 ? kill_ms_
                    : going_      ? std::min(deadline_ms_, watch_ms_)
                                  : deadline_ms_;
  // After SIGKILL no timer is left: -1 sleeps until the descriptor wakes it, or becomes 50 without
  // one.
  long wait = next == LONG_MAX ? -1 : std::max(next - now_ms(), 0L);
  if (pidfd_ < 0 && (wait < 0 || wait > 50)) wait = 50;  // no descriptor tells the end: look often
  return static_cast<int>(std::min(wait, static_cast<long>(INT_MAX)));
}

}  // namespace qx
