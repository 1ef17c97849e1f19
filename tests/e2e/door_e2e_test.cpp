// qxapp --door on a board's pty and on the caller's telnet socket: the caller's alias in the
// handle, the board's hang-up (SIGHUP, a SIGTERM some seconds later) or the lost carrier keeping
// the answers, a whole application typed over telnet, the minutes left ending the session, a
// caller without ANSI sent back, a pty without a size, and drop files that cannot be used
// refused at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"
#include "e2e/spool.h"
#include "e2e/telnet_caller.h"

namespace {

namespace fs = std::filesystem;
using qx::pty::Options;
using qx::pty::Process;
using qx::pty::slurp;
using qx::pty::Spool;
namespace key = qx::pty::key;

// The station folder, with the board's drop files beside the session folders.
struct Board : Spool {
  fs::path spool() const { return path; }
  // A DOOR32.SYS for a caller on the board's pty (comm type 0), its lines changed by `lines`.
  fs::path door32(std::vector<std::string> lines = {}, const char* name = "door32.sys") const {
    std::vector<std::string> l = {"0",  "0",         "38400",     "The Obsidian Gate",
                                  "42", "Jo Rivers", "Ravenfire", "100",
                                  "58", "1",         "3"};
    for (std::size_t i = 0; i < lines.size() && i < l.size(); ++i)
      if (!lines[i].empty()) l[i] = lines[i];
    std::ofstream out(path / name, std::ios::binary);
    for (const std::string& s : l) out << s << "\r\n";
    return path / name;
  }
};

Options door(const Board& b, const fs::path& dropfile) {
  Options o;
  o.args = {"--door", dropfile.string(), "--station", b.spool().string(), "/NOFADE"};
  o.ansi_bbs = true;
  return o;
}

// From the main menu into the site form, Enter sent as `enter`: the handle starts with the
// alias.
template <class Door>
void tohandle(Door& p, const std::string& enter = "\r") {
  ASSERT_TRUE(p.wait_text("QuoRVaX Site Application")) << p.dump();
  for (int i = 0; i < 4; ++i) p.send(key::down);
  p.send(enter);
  ASSERT_TRUE(p.wait_text("Please Read Before You Apply")) << p.dump();
  p.send(" ");
  ASSERT_TRUE(p.wait_text("[Ravenfire")) << p.dump();
}

// The same, then "Jo" typed in the first name.
template <class Door>
void intoform(Door& p, const std::string& enter = "\r") {
  tohandle(p, enter);
  p.send("\tJo");
  ASSERT_TRUE(p.wait_text("QS-RAVEN.APP")) << p.dump();
  ASSERT_TRUE(p.wait_text("[Jo")) << p.dump();
}

const std::string kKept = "Ravenfire\xDEJo" + std::string(25, '\xDE');

TEST(DoorPty, HangUpKeepsTheAnswersBeforeTheBoardsTerm) {
  // The board's SIGHUP, and the line itself gone (the pty closed).
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "pty closed" : "SIGHUP");
    Board b;
    Process p(door(b, b.door32()));
    intoform(p);
    if (closed)
      p.hang_up();
    else
      p.signal(SIGHUP);
    // The board sends SIGTERM five seconds after the hang-up: the door is gone before that.
    ASSERT_TRUE(p.wait_exit(5000)) << p.dump();
    const auto files = b.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "QS-RAVEN-UNFINISHED.APP");
    EXPECT_NE(files[0].parent_path().filename().string().find("-node3-"), std::string::npos);
    EXPECT_EQ(slurp(files[0]), kKept);
    const auto log = b.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["board"], "The Obsidian Gate");
    EXPECT_EQ(log[0]["user_record"], 42);
    EXPECT_EQ(log[0]["node"], 3);
    EXPECT_EQ(log[0]["status"], "unfinished");
    EXPECT_EQ(log[0]["term"], "ansi-bbs");  // the caller's, not the board's TERM
    EXPECT_EQ(log[0]["peer"], nullptr);     // a pty has no address
    EXPECT_EQ(log[0]["cols"], 80);          // the window the caller had
    EXPECT_EQ(log[0]["rows"], 25);
  }
}

TEST(DoorPty, TheMinutesLeftEndTheSessionWithAWarning) {
  Board b;
  Process p(door(b, b.door32({"", "", "", "", "", "", "", "", "0.05"})));  // 3 s
  intoform(p);
  ASSERT_TRUE(p.wait_text("Your time on the board is nearly up")) << p.dump();
  p.send("e");  // a key does not buy time
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  const auto files = b.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(slurp(files[0]), "Ravenfire\xDEJoe" + std::string(25, '\xDE'));
  EXPECT_TRUE(p.screen().contains("the time on the board is up")) << p.dump();
  // The warning line is written out to the bottom row's last cell, which scrolls an ANSI-BBS
  // terminal that wraps at once: autowrap is off from before the first frame to the end.
  const std::string& out = p.output();
  const auto off = out.find("\x1b[?7l"), warning = out.find("Your time on the board");
  ASSERT_NE(warning, std::string::npos);
  EXPECT_LT(off, out.find("\x1b[2J"));
  const auto on = out.find("\x1b[?7h");
  ASSERT_NE(on, std::string::npos);
  EXPECT_GT(on, warning);
  EXPECT_EQ(on, out.rfind("\x1b[?7h"));
}

TEST(DoorPty, AnAliasLeftAloneIsNotKept) {
  Board b;
  Process p(door(b, b.door32()));
  tohandle(p);
  p.signal(SIGHUP);
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_TRUE(b.files().empty());
}

TEST(DoorPty, PlainAsciiCallerIsSentBack) {
  Board b;
  Process p(door(b, b.door32({"", "", "", "", "", "", "", "", "", "0"})));
  ASSERT_TRUE(p.wait_text("This door needs an ANSI terminal")) << p.dump();
  EXPECT_FALSE(p.screen().alt_screen());
  EXPECT_EQ(p.output().find('\x1b'), std::string::npos);  // not one escape sequence
  p.send("\r");
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_EQ(p.exit_code(), 0);
}

// A board that gives its pty no size (0x0) leaves the caller no window to make larger: the door
// takes 80x25, as on a socket without a size.
TEST(DoorPty, APtyWithoutASizeIsTakenAsEightyByTwentyFive) {
  Board b;
  Options o = door(b, b.door32());
  o.rows = o.cols = 0;  // the screen is one cell: the output itself is read
  Process p(o);
  ASSERT_TRUE(p.wait_for([&] {
    return p.output().find("QuoRVaX Site Application") != std::string::npos;
  })) << p.output();
  EXPECT_EQ(p.output().find("Please make this window"), std::string::npos);
  p.send(key::esc);
  ASSERT_TRUE(p.wait_for([&] {
    return p.output().find("Every QuoRVaX member and site") != std::string::npos;
  })) << p.output();
  p.send(" ");
  ASSERT_TRUE(p.wait_exit()) << p.output();
  EXPECT_EQ(p.exit_code(), 0);
}

// A pty smaller than 80x25, which the caller may have no way to change: the door says so and
// Esc goes back to the board; other keys do nothing meanwhile.
TEST(DoorPty, ACallerWhoseWindowIsTooSmallMayGoBack) {
  Board b;
  Options o = door(b, b.door32());
  o.rows = 24;
  Process p(o);
  ASSERT_TRUE(p.wait_text("Or press Esc to go back to the board.")) << p.dump();
  p.send("q\r");
  p.send(key::esc);
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_EQ(p.exit_code(), 0) << p.dump();
  EXPECT_TRUE(b.files().empty());
}

TEST(DoorPty, UnusableStartsAreRefused) {
  Board b;
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{"--door", (b.path / "none.sys").string(), "--station", b.spool().string()},
       "drop file " + (b.path / "none.sys").string() + ": No such file or directory"},
      {{"--door", b.door32({"", "", "", "", "", "", "", "", "lots"}, "bad.sys").string(),
        "--station", b.spool().string()},
       "line 9 (minutes left): 'lots' is not"},
      {{"--door", b.door32().string()}, "option '--door' needs --station DIR"},
      {{"--door", b.door32().string(), "--station", b.spool().string(), "--connect",
        "127.0.0.1:1"},
       "--connect 127.0.0.1:1: Connection refused"},
      {{"--door", b.door32().string(), "--station", b.spool().string(), "--connect", "1234"},
       "--connect takes HOST:PORT"},
  };
  for (const Row& r : rows) {
    Options o;
    o.args = r.args;
    Process p(o);
    ASSERT_TRUE(p.wait_exit()) << p.dump();
    EXPECT_EQ(p.exit_code(), 2);
    EXPECT_TRUE(p.screen().contains(r.message)) << p.dump();
  }
}

// The drop files each board writes for a door on its pty: ENiGMA's DOOR32.SYS (comm type 2 and
// handle -1 for standard input and output), a type 0 with -1, WWIV's DOOR.SYS (`COM1`, no colon).
TEST(DoorPty, EachBoardsDropFileForItsPtyIsTaken) {
  Board b;
  std::vector<std::string> doorsys(52, "0");
  doorsys[0] = "COM1";
  doorsys[3] = "3";
  doorsys[18] = "58";
  doorsys[19] = "GR";
  doorsys[35] = "Ravenfire";
  const std::vector<std::string> rows[] = {{"2", "-1"}, {"0", "-1"}, doorsys};
  for (const auto& lines : rows) {
    SCOPED_TRACE(lines[0] + " " + lines[1]);
    const fs::path drop = lines.size() > 11 ? b.path / "DOOR.SYS" : b.door32(lines);
    if (lines.size() > 11) {
      std::ofstream out(drop, std::ios::binary);
      for (const std::string& l : lines) out << l << "\r\n";
    }
    Process p(door(b, drop));
    tohandle(p);  // the caller's alias from the drop file
    p.signal(SIGHUP);
    ASSERT_TRUE(p.wait_exit()) << p.dump();
  }
}

// The test board refuses a station folder the door could not use before any caller comes.
TEST(DoorBoard, AStationFolderItCannotUseIsRefusedAtStart) {
  Options o;
  o.path = DOORBOARD_PATH;
  o.args = {"--station", "/nonexistent/spool", "--port", "1"};
  Process p(o);
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_EQ(p.exit_code(), 2);
  EXPECT_TRUE(p.screen().contains("doorboard: station folder /nonexistent/spool:")) << p.dump();
}

// The door on a socket pair as a board starts it: the handle in DOOR32.SYS (comm type 2) is
// the door's end, inherited; the test is the caller on the other.
class SocketDoor {
 public:
  // `rows`: the window the caller reports; `sndbuf`: the bytes the door's end of the socket
  // holds on their way to the caller (0: the system's default).
  // `lines`: the drop file's, comm type 2 unless line 1 says otherwise.
  SocketDoor(const Board& b, std::vector<std::string> lines = {}, int rows = 25, int sndbuf = 0)
      : board_(b) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    if (sndbuf > 0) setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    lines.resize(std::max<std::size_t>(lines.size(), 2));
    if (lines[0].empty()) lines[0] = "2";
    lines[1] = std::to_string(sv[1]);
    const fs::path drop = b.door32(lines, "socket.sys");
    const std::string err = (b.path / "door.err").string();
    pid_ = fork();
    if (pid_ == 0) {
      close(sv[0]);
      const int null = open("/dev/null", O_RDWR), out = open(err.c_str(), O_WRONLY | O_CREAT, 0600);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      // Memory freed is given back at once, so the door's peak size is what it holds.
      const char* asan = getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=0").c_str(), 1);
      execl(QXAPP_PATH, QXAPP_PATH, "--door", drop.c_str(), "--station", b.spool().c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sv[1]);
    caller_ = std::make_unique<qx::pty::TelnetCaller>(sv[0], rows);
  }
  ~SocketDoor() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  qx::pty::TelnetCaller& caller() { return *caller_; }
  void send(const std::string& bytes) { caller_->say(bytes); }
  bool wait_text(const std::string& text) { return caller_->wait_text(text); }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  bool wait_exit(int timeout_ms = 10000) {
    const long end = qx::pty::monotonic_ms() + timeout_ms;
    while (!exited_ && qx::pty::monotonic_ms() < end) {
      exited_ = waitpid(pid_, &status_, WNOHANG) == pid_;
      if (!exited_ && !caller_->take(20)) poll(nullptr, 0, 20);
    }
    return exited_;
  }
  int exit_code() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  std::string dump() { return caller_->dump() + "stderr: " + slurp(board_.path / "door.err"); }

 private:
  const Board& board_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::unique_ptr<qx::pty::TelnetCaller> caller_;
};

constexpr char IAC = '\xff';

TEST(DoorSocket, AWholeApplicationTypedOverTelnet) {
  Board b;
  SocketDoor d(b);
  auto& c = d.caller();
  // Raw code page 437: the frame's corner is byte 201, shown as such by the caller's terminal.
  ASSERT_TRUE(c.wait_text("QuoRVaX Site Application")) << d.dump();
  EXPECT_EQ(c.screen().cell(1, 1).ch, U'╔') << d.dump();
  EXPECT_EQ(c.seen().find("\xe2\x95\x94"), std::string::npos);  // never its UTF-8 form
  // The programmer's form, the caller's terminal sending telnet commands meanwhile: none is
  // typed, each one it asks of the door is refused.
  for (int i = 0; i < 3; ++i) c.say(key::down);
  c.say(std::string({IAC, '\xf1', IAC, '\xfd', 24, IAC, '\xfa', 24, 0, 'x', IAC, '\xf0'}));
  c.say("\r\n");
  ASSERT_TRUE(c.wait_text("Please Read Before You Apply")) << d.dump();
  c.say(" ");
  ASSERT_TRUE(c.wait_text("[Programmers Application]")) << d.dump();
  c.say(std::string("\tJo\r\0", 5));            // Enter as CR NUL: on to the age
  c.say(std::string({'4', IAC, '\xf6', '2'}));  // are-you-there in the middle of a field
  ASSERT_TRUE(c.wait_text("Age..:[42]")) << d.dump();
  c.say(key::pgdn);
  ASSERT_TRUE(c.wait_text("[Page 2/2]")) << d.dump();
  c.say("Hi\t\t\t\t");
  ASSERT_TRUE(c.wait_text("Instructions")) << d.dump();
  c.say(" ");
  ASSERT_TRUE(c.wait_text("QuoRVaX Site Application")) << d.dump();
  c.say(key::esc);
  ASSERT_TRUE(c.wait_text("late night art talks")) << d.dump();
  c.say(" ");
  ASSERT_TRUE(d.wait_exit()) << d.dump();
  EXPECT_EQ(d.exit_code(), 0) << d.dump();
  c.wait_for([&] { return c.seen().ends_with("\x1b[?7h"); }, 2000);  // the last bytes read
  const auto files = b.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "QP-RAVEN.APP");
  std::string want =
      "Ravenfire\xDEJo\xDE"
      "42\xDE";
  for (int i = 3; i < 20; ++i) want += '\xDE';
  want += "Hi\xDE\xDE\xDE\xDE";
  EXPECT_EQ(slurp(files[0]), want);
  EXPECT_NE(c.commands().find(std::string({'\xfc', 24})), std::string::npos);  // WONT TTYPE
  EXPECT_EQ(c.seen().substr(c.seen().size() - 5), "\x1b[?7h");  // autowrap given back
}

// SyncTERM's keys (its ANSI-BBS emulation's): Delete sends DEL, Backspace BS, PgDn and PgUp
// ESC [ U and ESC [ V, on the board's pty and on the caller's socket alike.
template <class Door>
void syncterm_keys(Door& d) {
  tohandle(d);
  d.send("\tabcd\x1b[D\x1b[D\x7f");  // "abcd", Left, Left, Delete
  ASSERT_TRUE(d.wait_text("First Name:[abd")) << d.dump();
  d.send("\b");  // Backspace
  ASSERT_TRUE(d.wait_text("First Name:[ad")) << d.dump();
  d.send("\x1b[U");
  ASSERT_TRUE(d.wait_text("[Page 2/2]")) << d.dump();
  d.send("\x1b[V");
  ASSERT_TRUE(d.wait_text("[Page 1/2]")) << d.dump();
}

TEST(DoorPty, SyncTermsKeys) {
  Board b;
  Process p(door(b, b.door32()));
  syncterm_keys(p);
}

TEST(DoorSocket, SyncTermsKeys) {
  Board b;
  SocketDoor d(b);
  syncterm_keys(d);
}

TEST(DoorSocket, LostCarrierMidFormKeepsTheAnswers) {
  Board b;
  SocketDoor d(b, {"", "", "", "", "", "", "", "", "", "2"});  // emulation 2: Avatar
  intoform(d, std::string("\r\0", 2));  // Enter as CR NUL
  d.caller().hang_up();
  ASSERT_TRUE(d.wait_exit(5000)) << d.dump();
  EXPECT_EQ(d.exit_code(), 1);
  const auto files = b.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "QS-RAVEN-UNFINISHED.APP");
  EXPECT_EQ(slurp(files[0]), kKept);
  const auto log = b.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["node"], 3);
  EXPECT_EQ(log[0]["status"], "unfinished");
  EXPECT_EQ(log[0]["term"], "avatar");  // the caller's, from the drop file
  EXPECT_EQ(log[0]["cols"], 80);
  EXPECT_EQ(log[0]["rows"], 25);
}

// A caller who dropped mid-form calls again: the door asks whether to continue, and the form
// goes on where it stopped, to the file an unbroken call writes. Another user record of the
// board is not asked; a caller who answers N starts anew.
TEST(DoorSocket, ACallerWhoDroppedIsOfferedTheFormAgain) {
  Board b;
  {
    SocketDoor d(b);
    intoform(d, std::string("\r\0", 2));
    d.caller().hang_up();
    ASSERT_TRUE(d.wait_exit(5000)) << d.dump();
  }
  {
    SocketDoor other(b, {"", "", "", "", "43"});  // another user record
    ASSERT_TRUE(other.wait_text("QuoRVaX Site Application")) << other.dump();
    EXPECT_FALSE(other.caller().seen().find("Continue it") != std::string::npos) << other.dump();
  }
  {
    SocketDoor d(b);
    ASSERT_TRUE(d.wait_text("Continue it where you stopped?")) << d.dump();
    d.send("y");
    ASSERT_TRUE(d.wait_text("QS-RAVEN.APP")) << d.dump();
    ASSERT_TRUE(d.wait_text("[Jo")) << d.dump();
    d.send("e");
    d.send(key::pgdn);
    ASSERT_TRUE(d.wait_text("[Page 2/2]")) << d.dump();
    d.send("Hi\t\t\t\t");
    ASSERT_TRUE(d.wait_text("Instructions")) << d.dump();
  }
  std::vector<fs::path> files = b.files();
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].parent_path(), files[1].parent_path());  // one session
  EXPECT_EQ(files[1].filename(), "QS-RAVEN.APP");
  std::string want = "Ravenfire\xDEJoe";
  want += std::string(21, '\xDE') + "Hi" + std::string(4, '\xDE');
  EXPECT_EQ(slurp(files[1]), want);
  const auto log = b.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["continues"], "QS-RAVEN-UNFINISHED.APP");
  EXPECT_EQ(log[1]["via"], "door");
  EXPECT_EQ(log[1]["user_record"], 42);
  // Received: the next call is not asked; N starts anew as well.
  {
    SocketDoor d(b);
    ASSERT_TRUE(d.wait_text("QuoRVaX Site Application")) << d.dump();
    EXPECT_FALSE(d.caller().seen().find("Continue it") != std::string::npos) << d.dump();
    for (int i = 0; i < 4; ++i) d.send(key::down);
    d.send("\r");
    ASSERT_TRUE(d.wait_text("Please Read Before You Apply")) << d.dump();
    d.send(" \tAl");
    ASSERT_TRUE(d.wait_text("[Al")) << d.dump();
    d.caller().hang_up();
    ASSERT_TRUE(d.wait_exit(5000)) << d.dump();
  }
  SocketDoor d(b);
  ASSERT_TRUE(d.wait_text("Continue it where you stopped?")) << d.dump();
  d.send("n");
  ASSERT_TRUE(d.wait_text("QuoRVaX Site Application")) << d.dump();
}

// WWIV's socket chain: comm type 0 with the caller's socket as the handle, standard input and
// output not a terminal (the board's own).
TEST(DoorSocket, CommTypeZeroWithASocketAndNoTerminalIsThatSocket) {
  Board b;
  SocketDoor d(b, {"0"});
  intoform(d, std::string("\r\0", 2));
  d.caller().hang_up();
  ASSERT_TRUE(d.wait_exit(5000)) << d.dump();
  ASSERT_EQ(b.files().size(), 1u);
  EXPECT_EQ(slurp(b.files()[0]), kKept);
}

TEST(DoorSocket, TheBoardsHangUpKeepsTheAnswers) {
  Board b;
  SocketDoor d(b);
  intoform(d, std::string("\r\0", 2));  // Enter as CR NUL
  d.signal(SIGHUP);                     // as a board sends it when its caller drops
  ASSERT_TRUE(d.wait_exit(5000)) << d.dump();
  const auto files = b.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(slurp(files[0]), kKept);
}

// A caller whose window is too small, which a board's terminal may have no way to change, is told
// so and may go back to the board with Esc; other keys do nothing meanwhile.
TEST(DoorSocket, ACallerWhoseWindowIsTooSmallMayGoBack) {
  Board b;
  SocketDoor d(b, {}, 24);
  ASSERT_TRUE(d.wait_text("Or press Esc to go back to the board.")) << d.dump();
  EXPECT_TRUE(d.caller().screen().contains("(it is 80x24 now)")) << d.dump();
  d.send("q\r");
  d.send(key::esc);
  ASSERT_TRUE(d.wait_exit()) << d.dump();
  EXPECT_EQ(d.exit_code(), 0) << d.dump();
  EXPECT_TRUE(b.files().empty());
}

TEST(DoorSocket, PlainAsciiCallerIsSentBack) {
  Board b;
  SocketDoor d(b, {"", "", "", "", "", "", "", "", "", "0"});
  ASSERT_TRUE(d.caller().wait_text("This door needs an ANSI terminal")) << d.dump();
  EXPECT_EQ(d.caller().seen().find('\x1b'), std::string::npos);
  d.caller().say(std::string({IAC, '\xfb', 31}));  // a telnet command is not the key it waits for
  d.caller().say("\r\n");
  ASSERT_TRUE(d.wait_exit()) << d.dump();
  EXPECT_EQ(d.exit_code(), 0);
}

// The most memory the process `pid` has held so far, in kB, from /proc.
long peak_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A caller that sends without ever reading, while the door waits for room on the socket: a flood
// of a request the door refuses, and repaints with letters typed in a form. The door reads only
// while it has room for what the bytes make, so it stays small, answers the request once, and
// goes on once the caller reads.
TEST(DoorSocket, ACallerWhoNeverReadsCannotGrowTheDoor) {
  struct Row {
    const char* name;
    std::string unit;
    bool inform;
  };
  const Row rows[] = {{"IAC DO 99", {IAC, '\xfd', 99}, false},
                      {"Ctrl-L and letters",
                       "\x0c"
                       "abcdefgh",
                       true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Board b;
    SocketDoor d(b, {}, 25, 4096);
    auto& c = d.caller();
    if (r.inform)
      tohandle(d);
    else
      ASSERT_TRUE(c.wait_text("QuoRVaX Site Application")) << d.dump();
    const long before = peak_kb(d.pid());
    std::string chunk;
    while (chunk.size() < 65536) chunk += r.unit;
    long sent = 0;
    const long end = qx::pty::monotonic_ms() + 3000;
    for (std::size_t at = 0; qx::pty::monotonic_ms() < end;) {
      const ssize_t n =
          ::send(c.fd(), chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += n;
        at = (at + static_cast<std::size_t>(n)) % chunk.size();
      } else {
        poll(nullptr, 0, 5);
      }
    }
    const long grown = peak_kb(d.pid()) - before;
    EXPECT_LT(grown, 8 * 1024) << sent << " bytes sent";
    std::printf("%s: %ld bytes sent, the door's peak grew by %ld kB\n", r.name, sent, grown);
    // The caller reads again: the door is still there and still answers.
    ASSERT_TRUE(c.wait_text(r.inform ? "[Ravenfire" : "QuoRVaX Site Application")) << d.dump();
    c.take(200);
    const std::string refusal = {'\xfc', 99}, &seen = c.commands();
    if (!r.inform) {
      EXPECT_NE(seen.find(refusal), std::string::npos);
      EXPECT_EQ(seen.find(refusal), seen.rfind(refusal));  // refused once
    }
    c.hang_up();
    ASSERT_TRUE(d.wait_exit()) << d.dump();
  }
}

}  // namespace
