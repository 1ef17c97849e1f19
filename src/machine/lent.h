// A program the machine has lent the applicant's link to (Machine::lend): its process, the time
// it may take, and how it is ended early: asked first (SIGTERM, so that it can tell the far side
// the transfer is off), killed when it has not ended a moment later.
#pragma once

#include <sys/types.h>

#include "machine/machine.h"

namespace qx {

class LentProgram {
 public:
  // Watches `pid` (-1: a program that did not start, done at once), lent out as `l` says.
  LentProgram(pid_t pid, const Lending& l);
  ~LentProgram();  // a program still running is killed and reaped
  LentProgram(const LentProgram&) = delete;
  LentProgram& operator=(const LentProgram&) = delete;

  // Readable once the program has ended; -1 when the system gives no such descriptor (then
  // wait_ms() keeps the waits short).
  int fd() const { return pidfd_; }
  // Reaps the program once it has ended, and ends it when its time is up or `going` says so;
  // true once reaped.
  bool done();
  // Ends it: SIGTERM now, SIGKILL kGraceMs later unless it has ended by then.
  void stop();
  // How long a wait may sleep before done() has something to do; -1 for as long as it likes.
  int wait_ms() const;
  // The program's wait status once reaped; -1 for one that did not start.
  int status() const { return status_; }
  // It ran and exited with status 0.
  bool clean() const;

  static constexpr long kGraceMs = 2000;

 private:
  pid_t pid_;
  int pidfd_ = -1;
  std::function<bool()> going_;
  long deadline_ms_;   // when its time is up
  long watch_ms_;      // when `going_` is asked next
  long kill_ms_ = -1;  // when SIGKILL is due; -1 while it has not been asked to end
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace qx
