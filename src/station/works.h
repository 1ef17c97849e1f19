// The works store: the examples of work an applicant sends with an application. Each session
// has a code that names it (the last part of its folder's name); works sent for the code go
// into the session folder's works/, under the name the applicant gave made safe, bounded in
// number and size, each written to a temporary and named only when whole, each told in the
// staff's log and handed to the operator's command. A work comes from the session itself or
// from another process that names the code: over SSH (`send CODE [NAME]` as the command sshd's
// ForceCommand sees, the work on standard input) or from the web gateway (`--send CODE NAME`).
#pragma once

#include <string>

namespace qx {

struct StationSettings;

// What became of one work.
struct WorkResult {
  bool kept = false;
  std::string name;     // the name it was kept under
  long long bytes = 0;  // its size
  std::string sha256;   // its SHA-256, 64 lower-case hex digits
  std::string message;  // one line: what was kept, or why nothing was
};

// One work kept so far.
struct Work {
  std::string name;
  long long bytes = 0;
  friend bool operator==(const Work&, const Work&) = default;
};

// A code: kCodeLength characters of kCodeAlphabet (5 bits each, from getrandom).
constexpr int kCodeLength = 8;
constexpr char kCodeAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
std::string newcode();
// `text` as a code, in capitals, when it is one typed in any case; else empty.
std::string codeof(const std::string& text);
// The code as the session folder's name ends with it: in small letters.
std::string codetail(const std::string& code);
// The bound on guessing codes: past kCodeWrongPerAddress codes that name no session from one
// address (an IPv6 address by its /64) or kCodeWrongInAll from anywhere within kCodeWindowS
// seconds, codes are not looked at until the oldest of them is that old; the system log says
// when a bound is reached. Counted in the account's folder, in kWrongCodesFile.
constexpr int kCodeWrongPerAddress = 10;
constexpr int kCodeWrongInAll = 100;
constexpr long kCodeWindowS = 3600;
constexpr char kWrongCodesFile[] = ".wrong-codes";

// The longest name a work is kept under.
constexpr std::size_t kWorkNameMax = 64;
// `given` made safe as a work's name: the part after its last '/' or '\', each byte outside
// printable ASCII (and a space) as '_', no leading '.', at most kWorkNameMax characters (the
// extension kept). Empty when nothing is left.
std::string workname(const std::string& given);

// A size for people: "16 MiB", "512 KiB", "100 bytes".
std::string sizetext(long long bytes);
// The command that sends a work for `code`, as the instructions show it:
// "ssh -p 2222 apply@HOST send CODE FILE < FILE".
std::string sendcommand(const StationSettings& s, const std::string& code);

// The command that goes on with the session of `code` after a drop, as the screens show it:
// "ssh -t -p 2222 apply@HOST resume CODE".
std::string resumecommand(const StationSettings& s, const std::string& code);

// A request as sshd's ForceCommand passes it in SSH_ORIGINAL_COMMAND: `send CODE [NAME]`,
// `resume CODE` or `status CODE`.
struct Request {
  std::string verb;   // "send", "resume" or "status"; empty when the command is not a request
  std::string code;   // as typed; empty when the command is not a request
  std::string name;   // the rest of the line after the code; empty for none
  bool send = false;  // the command is a send request
  bool toolong = false;  // a send request longer than any taken: nothing is read
};
Request parserequest(const std::string& command);

// Receives one work for `code` from standard input, as a process of its own (the SSH request
// or --send): prints the one-line answer on standard output. Returns 0 when the work was kept,
// 1 when it was not, 2 for a request that is not one.
int sendwork(const StationSettings& s, const std::string& code, const std::string& name);
// The same for the command sshd's ForceCommand was given instead of a session.
int sshrequest(const StationSettings& s, const std::string& command);

}  // namespace qx
