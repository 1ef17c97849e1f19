// Works by ZMODEM: the applicant's terminal sends files to Debian's `rz`, run on the link the
// machine lends (a board's pty, a caller's telnet socket, an SSH session's pty) in a folder of
// its own, restricted and bounded; what arrived whole is handed on one file at a time and the
// folder removed.
#pragma once

#include <functional>
#include <string>

#include "machine/machine.h"

namespace qx {

// Where the receiver is and the most it may be given.
struct ZmodemBounds {
  long long file_bytes;  // the most one file may hold (the receiver cannot write past it)
  long long all_bytes;   // the most all the files of one transfer may hold together
  int files;             // the most files one transfer may bring
  long limit_s;          // the most the transfer may take, in seconds
  std::string rz = "/usr/bin/rz";
};

// The receiver's command line: restricted twice (no paths, no directories, no names with a
// leading dot, nothing existing changed, no commands from the sender; never -C), binary (bytes
// kept exactly), names kept in their case, a clash renamed, quiet, stopped after `limit_s`
// seconds or when slower than kMinRate bytes a second for kMinRateS seconds.
std::vector<std::string> rzcommand(const ZmodemBounds& b);

constexpr long kMinRate = 64, kMinRateS = 120;
// The most one upload from the instructions may take, in seconds.
constexpr long kZmodemLimitS = 30 * 60;
// The instructions' row that tells how the last upload went.
constexpr int kOutcomeRow = 9;

struct ZmodemOutcome {
  bool ran = false;    // a transfer was run (the machine lent its link, the receiver started)
  bool clean = false;  // it ended as the sender meant: every file it sent arrived and was kept
  bool bound = false;  // it was ended by a bound: a file, or all of them, too large, or too many
  int whole = 0;       // files that arrived whole (and were handed on)
  std::string error;   // why none could be run, for the station's log
};

// Receives what the applicant's terminal sends by ZMODEM on `m`'s link into a new folder
// `.zmodem-XXXXXX` under `parent` (0700; removed afterwards), and hands each file that arrived
// whole to `keep`, open for reading, with the name it arrived under, in the order they came. A
// transfer that does not end cleanly (cancelled, dropped, stalled, past a bound) keeps only the
// files finished before it went wrong: the one it was in the middle of is dropped.
ZmodemOutcome zmodemreceive(Machine& m, const std::string& parent, const ZmodemBounds& b,
                            const std::function<void(int fd, const std::string& name)>& keep);

}  // namespace qx
