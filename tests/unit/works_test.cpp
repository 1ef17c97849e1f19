// The works store: codes, the name rule, the SSH request's parsing, and works kept in a
// session's folder (bytes, modes, log lines, bounds, clashes, senders at once, codes that
// expire), and the instruction screen that names the command and lists the works as they come.
#include "station/works.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "machine/headless.h"
#include "station/station.h"
#include "unit/runprogram.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Exercises the keeping of works against real files, descriptors and processes, each test in a
// temporary directory of its own. The plain tests check the parsing of codes, names and requests;
// the Works fixture opens a desk with one application kept, and its tests pass bytes through
// descriptors and compare the result's message, the works folder and the log. Where a sender comes
// from elsewhere, a second desk is attached to the same session by its code. The screen tests add
// a headless machine, queue the keys of a form and read the rows that the program draws.
constexpr int kTab = 9, kEnter = 13, kDown = 80, kPgDn = 81;

// A readable descriptor holding `bytes`, as a sender's stream.
int stream(const std::string& bytes) {
  // A writable array, because mkstemp puts the chosen name into it.
  char name[] = "/tmp/qxworkXXXXXX";
  const int fd = mkstemp(name);
  // The file goes on without a name until its descriptor is closed, so no test has to remove it.
  unlink(name);
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning
  // int can't do.
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing left the offset at the end; without this the reader would find an empty work.
  lseek(fd, 0, SEEK_SET);
  // The caller owns the descriptor and closes it.
  return fd;
}

// The log holds one JSON object a line, and applications are logged there as well, so only lines
// of kind "work" are returned, in file order. A missing file gives an empty list; a line that is
// not whole JSON makes the parser throw and the test fail. `dir` is the folder the log lies in,
// which for an account's own folder is one level below the station's.
std::vector<nlohmann::json> worklines(const fs::path& dir) {
  std::vector<nlohmann::json> v;
  std::ifstream in(dir / "applications.jsonl");
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j["kind"] == "work") v.push_back(j);
  }
  return v;
}

// Every name in the session's works folder, temporaries included.
std::vector<std::string> names(const fs::path& works) {
  std::vector<std::string> v;
  std::error_code none;  // no works folder before the first work
  // With an error code the iterator starts at its end when the folder can't be opened, so a
  // missing folder reads as no names and does not throw.
  for (const auto& e : fs::directory_iterator(works, none)) v.push_back(e.path().filename());
  // Directory order is unspecified, so the expected lists are written sorted.
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WorkCode, HardToMisreadAndTypedInAnyCase) {
  const std::string code = newcode();
  EXPECT_TRUE(std::regex_match(code, std::regex("[2-9A-HJ-NP-Z]{8}"))) << code;
  // Eight characters out of 32 make 2 to the 40th codes, so two even draws being equal by chance
  // is not a practical worry.
  EXPECT_NE(newcode(), code);
  EXPECT_EQ(codeof("k7qw3mzp"), "K7QW3MZP");
  // Several of these are exactly eight characters long, such as "../../..", "k7qw-mzp" and the one
  // ending in a newline, so a check of the length alone would let them through.
  for (const char* bad : {"K7QW3MZ", "K7QW3MZPX", "K7QW0MZP", "K7QWOMZP", "K7QW1MZP", "K7QWIMZP",
                          "k7qw-mzp", "", "../../..", "K7QW3MZ\n"})
    EXPECT_EQ(codeof(bad), "") << bad;
}

// The rule works on bytes and in steps: all up to the last slash or backslash goes, then leading
// dots, then each space, control byte or byte outside ASCII becomes one underscore. In the "My
// Work" row the tab, two control bytes and the two bytes of one accented letter give five
// underscores. Shell characters stay as they are. An empty result means that the work has no
// usable name.
TEST(WorkName, MadeSafe) {
  // "a." and these 60 characters make 62, within the 64 a name may have, so that row is kept
  // whole. A longer name loses the end of its stem and not its extension: 300 letters and ".ans"
  // become 60 letters and ".ans".
  const std::string ext(60, 'x');
  const struct {
    std::string given, kept;
  } cases[] = {
      {"MyWork.ans", "MyWork.ans"},
      {"art/pieces/MyWork.ans", "MyWork.ans"},
      {"C:\\art\\MyWork.ans", "MyWork.ans"},
      {"../../etc/passwd", "passwd"},
      {"..", ""},
      {".hidden.mod", "hidden.mod"},
      {"...", ""},
      {"My Work\t\x01\x7F\xC3\xA9.ans", "My_Work_____.ans"},
      {"$(rm -rf ~);'\"`", "$(rm_-rf_~);'\"`"},
      {std::string(300, 'a') + ".ans", std::string(60, 'a') + ".ans"},
      {std::string(300, 'a'), std::string(64, 'a')},
      {"a." + ext, ("a." + ext).substr(0, 64)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workname(c.given), c.kept) << c.given;
}

// Only spaces separate the parts, and the verb must match in case. For send, the name is the rest
// of the line with its outer spaces cut and its inner ones kept, so "'a b'; rm -rf ~" is simply a
// name. For resume and status anything after the code makes the whole line no request.
TEST(WorkRequest, OnlyExactlySendResumeOrStatusIsARequest) {
  // Names of 4096 and 8192 bytes lie on either side of the bound on length. Too long a name is
  // still parsed and returned, with toolong set, so the caller can tell the sender why it is
  // refused; a long line that is no request does not set it.
  const std::string longname(8192, 'a');
  const struct {
    std::string command;
    std::string verb;  // empty: not a request
    std::string code, name;
    bool toolong;
  } cases[] = {
      {"send K7QW3MZP", "send", "K7QW3MZP", "", false},
      {"send k7qw3mzp MyWork.ans", "send", "k7qw3mzp", "MyWork.ans", false},
      {"  send  K7QW3MZP  My Work.ans  ", "send", "K7QW3MZP", "My Work.ans", false},
      {"send K7QW3MZP 'a b'; rm -rf ~", "send", "K7QW3MZP", "'a b'; rm -rf ~", false},
      // Any byte in a name is the name's, made safe later as on every route.
      {"send K7QW3MZP Caf\xC3\xA9.ans", "send", "K7QW3MZP", "Caf\xC3\xA9.ans", false},
      {"send K7QW3MZP a\tb.ans", "send", "K7QW3MZP", "a\tb.ans", false},
      {"send K7QW3MZP a\nb.ans", "send", "K7QW3MZP", "a\nb.ans", false},
      // A code with other bytes in it is no code (the send says so).
      {"send K7QW3MZP\nid", "send", "K7QW3MZP\nid", "", false},
      {"send K7QW3MZP " + std::string(4096, 'a'), "send", "K7QW3MZP", std::string(4096, 'a'),
       false},
      {"send K7QW3MZP " + longname, "send", "K7QW3MZP", longname, true},
      // resume and status take the code alone.
      {"resume k7qw3mzp", "resume", "k7qw3mzp", "", false},
      {"  status  K7QW3MZP ", "status", "K7QW3MZP", "", false},
      {"resume K7QW3MZP; id", "", "", "", false},
      {"status K7QW3MZP extra", "", "", "", false},
      {"resume", "", "", "", false},
      {"send", "", "", "", false},
      {"Send K7QW3MZP", "", "", "", false},
      {"send;id", "", "", "", false},
      {"sendK7QW3MZP", "", "", "", false},
      {"scp -t works", "", "", "", false},
      {"$(id) send K7QW3MZP", "", "", "", false},
      {"send\tK7QW3MZP", "", "", "", false},
      {"ls " + longname, "", "", "", false},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    const Request r = parserequest(c.command);
    // The rows with long names run to 8 KiB, so a failure shows only the first 40 characters.
    EXPECT_EQ(r.verb, c.verb) << c.command.substr(0, 40);
    EXPECT_EQ(r.send, c.verb == "send") << c.command.substr(0, 40);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.toolong, c.toolong) << c.command.substr(0, 40);
  }
}

// A station folder, a session that kept an artist application, and its works folder.
struct Works : ::testing::Test {
  // Declared first and so destroyed last: the desk is gone before its directory is removed.
  TempDir tmp;
  // Shared by the whole test: a test changes a bound or the peer here and then opens or attaches
  // another desk with it.
  StationSettings s;
  // Owns the session; resetting it is how a test ends the session.
  std::unique_ptr<StationDesk> desk;
  Works() {
    s.dir = tmp.path.string();
    s.peer = "192.0.2.7:5555";
    desk = open();
  }
  // Uses the settings as they are at the call. The application is kept here because the tests need
  // a session that has one, and its log line is why worklines() has to filter by kind.
  std::unique_ptr<StationDesk> open() {
    std::string error;
    auto d = StationDesk::open(s, error);
    EXPECT_TRUE(d) << error;
    char texts[2][kFieldSize] = {"ab", "x"};
    std::string saved;
    EXPECT_EQ(d->keep(".", "QA-AB.APP", {'A', texts, 2}, saved), 0);
    return d;
  }
  // Worked out from the desk at each call, so it can't be used after desk.reset(); the folder
  // itself need not exist yet.
  fs::path works() const { return fs::path(desk->folder()) / "works"; }
  // Sends through `to`, or through the fixture's own desk when none is given, and returns once the
  // work is kept or refused. A file ends by itself, so this can't show a work that is still
  // arriving; tests of that use a pipe.
  WorkResult send(const std::string& bytes, const std::string& name, StationDesk* to = nullptr) {
    const int fd = stream(bytes);
    WorkResult r = (to ? to : desk.get())->receivework(fd, name, "ssh");
    close(fd);
    return r;
  }
};

TEST_F(Works, KeptWholeUnderItsNameWithTheLogLine) {
  std::string bytes = "\x1B[0;1;33mhello\r\n";
  // The NUL is added as a counted string, since a literal would end at it. With it, 0xFF and 0x1A
  // the work shows that bytes are kept unchanged and none of them ends it early.
  bytes += std::string(1, '\0') + "\xFF\x1A" + "SAUCE00";
  const WorkResult r = send(bytes, "../My Work.ans");
  ASSERT_TRUE(r.kept) << r.message;
  EXPECT_EQ(r.name, "My_Work.ans");
  EXPECT_EQ(r.bytes, static_cast<long long>(bytes.size()));
  EXPECT_EQ(slurp(works() / "My_Work.ans"), bytes);
  struct stat st {};
  ASSERT_EQ(stat((works() / "My_Work.ans").c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits, so the modes must match exactly: the owner
  // writes, the group reads, others get nothing.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(works().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_NE(r.message.find("Kept My_Work.ans"), std::string::npos) << r.message;
  // The message must stay on one line.
  EXPECT_EQ(r.message.find('\n'), std::string::npos);
  // "abc" has the SHA-256 every reference gives.
  const WorkResult abc = send("abc", "abc.txt");
  EXPECT_EQ(abc.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto log = worklines(tmp.path);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["session"], desk->session());
  EXPECT_EQ(log[1]["name"], "abc.txt");
  // The path in the log is relative to the station's folder and begins with the session.
  EXPECT_EQ(log[1]["path"], desk->session() + "/works/abc.txt");
  EXPECT_EQ(log[1]["bytes"], 3);
  EXPECT_EQ(log[1]["sha256"], abc.sha256);
  EXPECT_EQ(log[1]["peer"], "192.0.2.7:5555");
  EXPECT_EQ(log[1]["via"], "ssh");
  EXPECT_EQ(desk->works(), (std::vector<Work>{{"My_Work.ans", r.bytes}, {"abc.txt", 3}}));
}

// The number goes before the extension, a.ans, a-1.ans, a-2.ans, and the work already there is
// left alone.
TEST_F(Works, AClashGetsANumberAndANamelessWorkANameFromItsBytes) {
  EXPECT_EQ(send("one", "a.ans").name, "a.ans");
  EXPECT_EQ(send("two", "a.ans").name, "a-1.ans");
  EXPECT_EQ(send("three", "a.ans").name, "a-2.ans");
  EXPECT_EQ(send("\x1B[0m", "").name, "work.ans");
  // A module file carries the mark "M.K." at offset 1080, so 1084 bytes are the least that can
  // show it. The name ".." is reduced to nothing, which is why this work is named from its bytes
  // too.
  std::string mod(1084, '\0');
  mod.replace(1080, 4, "M.K.");
  EXPECT_EQ(send(mod, "..").name, "work.mod");
  EXPECT_EQ(send("plain", "").name, "work.bin");
  EXPECT_EQ(slurp(works() / "a-1.ans"), "two");
  const std::string long_name = std::string(64, 'z');
  EXPECT_EQ(send("x", long_name).name, long_name);
  // The number counts towards the 64 characters: "-1" takes two, so the stem is cut to 62.
  EXPECT_EQ(send("y", long_name).name, std::string(62, 'z') + "-1");
}

// The steps build on one another: 10 bytes kept, 11 refused as one work too large, 10 more kept
// for 20 in all, 6 refused with 5 left, 5 kept for 25. Refused works use up neither the count nor
// the total, or the later steps would fail.
TEST_F(Works, BoundsRefuseSayingWhichAndKeepWhatWasKept) {
  s.max_works = 3;
  s.max_work_bytes = 10;
  s.max_works_bytes = 25;
  std::string error;
  // Attached after the bounds were lowered, to the session that the fixture opened.
  auto d = StationDesk::attach(s, desk->code(), error);
  ASSERT_TRUE(d) << error;
  EXPECT_TRUE(send(std::string(10, 'a'), "ten", d.get()).kept);
  const WorkResult over = send(std::string(11, 'b'), "eleven", d.get());
  EXPECT_FALSE(over.kept);
  EXPECT_NE(over.message.find("more than 10 bytes, the most one work may have"), std::string::npos)
      << over.message;
  EXPECT_TRUE(send(std::string(10, 'c'), "ten", d.get()).kept);
  const WorkResult total = send(std::string(6, 'd'), "six", d.get());
  EXPECT_NE(total.message.find("more than the 5 bytes left of the 25 bytes"), std::string::npos)
      << total.message;
  EXPECT_TRUE(send(std::string(5, 'e'), "five", d.get()).kept);
  // Now the count and the total are both used up, and the message names the count.
  const WorkResult fourth = send("f", "one", d.get());
  EXPECT_NE(fourth.message.find("has its 3 works already"), std::string::npos) << fourth.message;
  const WorkResult empty = send("", "empty");
  EXPECT_NE(empty.message.find("empty"), std::string::npos) << empty.message;
  EXPECT_EQ(names(works()), (std::vector<std::string>{"five", "ten", "ten-1"}));
  // One line for each work kept, none for those refused.
  EXPECT_EQ(worklines(tmp.path).size(), 3u);
}

TEST_F(Works, ASenderGoneBeforeTheEndKeepsNothing) {
  // The bytes come from a file that ends normally, so the end of the stream looks the same as a
  // finished work; this answer is what tells that the sender had gone.
  s.sender_here = [] { return false; };
  std::string error;
  auto d = StationDesk::attach(s, desk->code(), error);
  ASSERT_TRUE(d) << error;
  const WorkResult r = send("half a work", "a.ans", d.get());
  EXPECT_FALSE(r.kept);
  EXPECT_NE(r.message.find("connection ended"), std::string::npos) << r.message;
  EXPECT_TRUE(names(works()).empty());
  EXPECT_TRUE(worklines(tmp.path).empty());
}

TEST_F(Works, TwoSendersAtOnceTheSecondIsToldAndTheFirstKept) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  WorkResult first;
  // The pipe's writing end stays open, so this call goes on waiting for more bytes and the first
  // work is still arriving while the second is tried.
  std::thread a([&] { first = desk->receivework(p[0], "first.ans", "ssh"); });
  ASSERT_EQ(write(p[1], "part one ", 9), 9);
  // The first is arriving: its temporary exists, hidden, and is no work yet.
  for (int i = 0; i < 500 && names(works()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 5 seconds, 500 times 10 ms, for the thread to have made its
  // temporary.
  ASSERT_EQ(names(works()).size(), 1u);
  EXPECT_EQ(names(works())[0][0], '.');
  EXPECT_TRUE(desk->works().empty());
  std::string error;
  auto other = StationDesk::attach(s, desk->code(), error);
  ASSERT_TRUE(other) << error;
  const WorkResult second = send("second", "second.ans", other.get());
  EXPECT_FALSE(second.kept);
  EXPECT_NE(second.message.find("another work for this code is arriving now"), std::string::npos)
      << second.message;
  ASSERT_EQ(write(p[1], "part two", 8), 8);
  // Closing the writing end is what ends the first work; joining the thread before it would wait
  // for bytes that don't come.
  close(p[1]);
  a.join();
  close(p[0]);
  EXPECT_TRUE(first.kept) << first.message;
  EXPECT_EQ(slurp(works() / "first.ans"), "part one part two");
  EXPECT_EQ(names(works()), (std::vector<std::string>{"first.ans"}));
}

TEST_F(Works, ASendThatTheSessionsEndOvertakesIsKept) {
  std::string error;
  // A desk of its own, so that ending the fixture's session does not destroy the object the thread
  // is using.
  auto sender = StationDesk::attach(s, desk->code(), error);
  ASSERT_TRUE(sender) << error;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  WorkResult r;
  std::thread a([&] { r = sender->receivework(p[0], "late.ans", "ssh"); });
  ASSERT_EQ(write(p[1], "begun ", 6), 6);
  desk.reset();  // the session ends while the work arrives
  ASSERT_EQ(write(p[1], "and ended", 9), 9);
  close(p[1]);
  a.join();
  close(p[0]);
  EXPECT_TRUE(r.kept) << r.message;
  // Built from the sender's session, because works() would go through the desk that was reset.
  EXPECT_EQ(slurp(tmp.path / sender->session() / "works" / "late.ans"), "begun and ended");
  // The code still takes works after the end.
  auto again = StationDesk::attach(s, sender->code(), error);
  ASSERT_TRUE(again) << error;
  EXPECT_TRUE(send("after", "after.ans", again.get()).kept);
}

TEST_F(Works, ALeftTemporaryIsNoWorkAndGoesWithTheNextSend) {
  // Made by hand, as no work has been sent yet that would have made it.
  fs::create_directory(works());
  std::ofstream(works() / ".arriving-killed") << "half";
  EXPECT_TRUE(desk->works().empty());
  EXPECT_TRUE(send("whole", "a.ans").kept);
  EXPECT_EQ(names(works()), (std::vector<std::string>{"a.ans"}));
}

TEST_F(Works, CodesNameTheirSessionUntilTheirTimeAfterItEnds) {
  std::string error;
  // Well formed, but no session has it; the next code contains a character no code may have, and
  // gets a different message.
  EXPECT_FALSE(StationDesk::attach(s, "23456789", error));
  EXPECT_NE(error.find("No application has the code 23456789"), std::string::npos) << error;
  EXPECT_FALSE(StationDesk::attach(s, "K7QW3MZ!", error));
  EXPECT_NE(error.find("There is no code like that"), std::string::npos) << error;
  // In any case; and while the session lives, however old its folder's time.
  std::string code = desk->code();
  for (char& c : code) c = static_cast<char>(std::tolower(c));
  const fs::path folder = desk->folder();
  // Access and modification times 25 hours back, one hour past the 24 for which a code lasts.
  const timespec old[2] = {{time(nullptr) - 25 * 3600, 0}, {time(nullptr) - 25 * 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
  EXPECT_TRUE(StationDesk::attach(s, code, error)) << error;
  // The session ends: 24 hours from then.
  desk.reset();
  // This works although the folder's time was set 25 hours back, so ending the session must have
  // renewed it. Only when it is set back again does the code expire.
  EXPECT_TRUE(StationDesk::attach(s, code, error)) << error;
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
  EXPECT_FALSE(StationDesk::attach(s, code, error));
  EXPECT_NE(error.find("has expired"), std::string::npos) << error;
  // The same 25 hours are within a limit of 26.
  s.code_ms = 26LL * 3600 * 1000;
  EXPECT_TRUE(StationDesk::attach(s, code, error)) << error;
}

TEST_F(Works, PlantedLinksAreNotFollowed) {
  const fs::path elsewhere = tmp.path / "elsewhere";
  fs::create_directory(elsewhere);
  // A link with a session folder's name: its code names no session.
  fs::create_directory_symlink(elsewhere, tmp.path / "20270104-065417-k7qw3mzp");
  std::string error;
  // The link's name ends in this code in lower case, so a search by name alone would find it.
  EXPECT_FALSE(StationDesk::attach(s, "K7QW3MZP", error));
  EXPECT_NE(error.find("No application has the code"), std::string::npos) << error;
  // A works folder that is a link: nothing is written through it.
  fs::create_directory_symlink(elsewhere, works());
  const WorkResult r = send("bytes", "a.ans");
  EXPECT_FALSE(r.kept);
  EXPECT_NE(r.message.find("could not keep it"), std::string::npos) << r.message;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(desk->works().empty());
}

TEST_F(Works, WrongCodesAreBoundedPerAddressAndInAll) {
  std::string error;
  // True only if the code was looked up and not found, which tells a counted wrong code from one
  // refused by the bound. It leaves s.peer changed, so each later step sets its own.
  const auto wrong = [&](const std::string& peer) {
    s.peer = peer;
    return StationDesk::attach(s, "23456789", error) == nullptr &&
           error.find("No application has the code") != std::string::npos;
  };
  for (int i = 0; i < kCodeWrongPerAddress; ++i) ASSERT_TRUE(wrong("192.0.2.9:4000")) << error;
  // The address's next code is not looked at, right or wrong; another address's is.
  s.peer = "192.0.2.9:4001";
  // The right code is refused as well, and from another port: the address counts, without its
  // port.
  EXPECT_FALSE(StationDesk::attach(s, desk->code(), error));
  EXPECT_NE(error.find("Too many wrong codes were given from your address"), std::string::npos)
      << error;
  EXPECT_NE(error.find("try again in 60 minutes"), std::string::npos) << error;
  s.peer = "192.0.2.10:4000";
  EXPECT_TRUE(StationDesk::attach(s, desk->code(), error)) << error;
  // An IPv6 address counts by its /64.
  for (int i = 0; i < kCodeWrongPerAddress; ++i)
    ASSERT_TRUE(wrong("[2001:db8:1:2::" + std::to_string(i + 1) + "]:22")) << error;
  // The first four groups are those of the addresses above and the rest differs, so it falls under
  // the bound they used up.
  s.peer = "[2001:db8:1:2:ffff::1]:22";
  EXPECT_FALSE(StationDesk::attach(s, desk->code(), error));
  // An IPv4 address written as IPv6 counts as itself: the first address's, and no other's.
  s.peer = "[::ffff:192.0.2.9]:22";
  EXPECT_FALSE(StationDesk::attach(s, desk->code(), error));
  s.peer = "[::ffff:192.0.2.11]:22";
  // Without this a rule that put all such written addresses under one count would pass too.
  EXPECT_TRUE(StationDesk::attach(s, desk->code(), error)) << error;
  // In all: from many addresses, then nobody's code is looked at.
  for (int i = 2 * kCodeWrongPerAddress; i < kCodeWrongInAll; ++i)
    ASSERT_TRUE(wrong("198.51.100." + std::to_string(i) + ":1")) << error;
  // The loop above starts at twice the bound for one address, since two addresses have used theirs
  // up, and so ends exactly at the bound for all.
  s.peer = "203.0.113.1:1";
  EXPECT_FALSE(StationDesk::attach(s, desk->code(), error));
  EXPECT_NE(error.find("Too many wrong codes were given to this station"), std::string::npos)
      << error;
  // An hour later they are forgotten, and the file holds no more than the bound.
  const fs::path file = tmp.path / kWrongCodesFile;
  std::string text = slurp(file), old;
  // Refused attempts and right codes add no line, or there would be more.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kCodeWrongInAll);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Puts a time one second past the window in front of each line, keeping the rest from its first
  // space on. Every line has to end in a newline: when none is found the position wraps to 0 and
  // the loop starts over.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    old += std::to_string(time(nullptr) - kCodeWindowS - 1) +
           text.substr(text.find(' ', at), text.find('\n', at) + 1 - text.find(' ', at));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next attach reads it.
  std::ofstream(file) << old;
  EXPECT_TRUE(StationDesk::attach(s, desk->code(), error)) << error;
}

TEST_F(Works, ASendDrippedPastItsTimeIsCutOffAndKeepsNothing) {
  // A byte comes every 100 ms, so a limit on silence alone would not be reached; it is the time
  // for the whole work that runs out.
  s.send_ms = 2000;
  std::string error;
  auto d = StationDesk::attach(s, desk->code(), error);
  ASSERT_TRUE(d) << error;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::atomic<bool> done = false;
  std::thread drip([&] {
    while (!done && write(p[1], "x", 1) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  const WorkResult r = d->receivework(p[0], "slow.ans", "ssh");
  done = true;
  drip.join();
  // Closed only after the writer has stopped: writing to a pipe that nobody reads raises SIGPIPE,
  // which by default ends the process.
  close(p[0]);
  close(p[1]);
  EXPECT_FALSE(r.kept);
  EXPECT_NE(r.message.find("did not arrive whole within 2 seconds"), std::string::npos)
      << r.message;
  EXPECT_TRUE(names(works()).empty());
  // The lock went with it: the next work comes in.
  EXPECT_TRUE(send("quick", "quick.ans").kept);
}

// A station folder of another's, as the package makes it: each account keeps its sessions in a
// folder of its own, which no other account lists, enters or takes over.
TEST(WorksAccounts, EachAccountKeepsToAFolderOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as several accounts";
  // mkdtemp gives this directory mode 0700. It is opened to 0711 below so that the other accounts
  // can pass through to the station's folder.
  TempDir tmp;
  const fs::path dir = tmp.path / "station";
  fs::create_directory(dir);
  // Anyone may make a folder in it and none may list it or remove another's: mode 1733, root's.
  ASSERT_EQ(chmod(tmp.path.c_str(), 0711), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01733), 0);
  constexpr uid_t kApply = 65530, kBoard = 65531, kLate = 65532, kLinked = 65533;  // no names
  // Runs `body` in a child, because giving up root can't be undone. The groups go first, as a
  // process that has changed its user may no longer change them. Status 3 means that the change of
  // user failed, 1 that an expectation in the body did.
  const auto as = [](uid_t uid, const std::function<void()>& body) {
    EXPECT_EQ(in_child([&] {
                if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                    setresuid(uid, uid, uid) != 0)
                  _exit(3);
                body();
              }),
              0);
  };
  StationSettings s;
  s.dir = dir.string();
  s.peer = "192.0.2.7:5555";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // One account's session, with an application and a work; its code goes back to the test.
  as(kApply, [&] {
    std::string error;
    auto d = StationDesk::open(s, error);
    ASSERT_TRUE(d) << error;
    char texts[2][kFieldSize] = {"ab", "x"};
    std::string saved;
    ASSERT_EQ(d->keep(".", "QA-AB.APP", {'A', texts, 2}, saved), 0);
    // The desk works in a folder below the one it was given, named after the account; attach() is
    // given the outer folder and finds the session there too.
    EXPECT_EQ(d->settings().dir, s.dir + "/" + accountname());
    auto sender = StationDesk::attach(s, d->code(), error);
    ASSERT_TRUE(sender) << error;
    const int fd = stream("art");
    EXPECT_TRUE(sender->receivework(fd, "a.ans", "ssh").kept);
    close(fd);
    // The child has its own copy of memory, so the code has to come back through the pipe.
    ASSERT_EQ(write(p[1], d->code().data(), kCodeLength), kCodeLength);
  });
  // Closed before reading: if the child wrote nothing, the read then ends at once and does not
  // wait.
  close(p[1]);
  char code[kCodeLength + 1] = {};
  ASSERT_EQ(read(p[0], code, kCodeLength), kCodeLength);
  close(p[0]);
  const fs::path own = dir / std::to_string(kApply);
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kApply);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat((own / "applications.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Another account: no listing, no way in, no write to the log; the code names nothing of its.
  // A folder it makes under a third account's name is not taken by that account, nor is a link.
  as(kBoard, [&] {
    EXPECT_EQ(opendir(dir.c_str()), nullptr);
    EXPECT_EQ(opendir(own.c_str()), nullptr);
    EXPECT_LT(open((own / "applications.jsonl").c_str(), O_WRONLY | O_APPEND), 0);
    std::string error;
    EXPECT_FALSE(StationDesk::attach(s, code, error));
    EXPECT_NE(error.find("No application has the code"), std::string::npos) << error;
    EXPECT_EQ(mkdir((dir / std::to_string(kLate)).c_str(), 0700), 0);
    // Open to everyone, so when that account is refused below it is for the folder's owner and not
    // for want of permission. A separate chmod is needed because mkdir's mode is cut by the umask.
    EXPECT_EQ(chmod((dir / std::to_string(kLate)).c_str(), 0777), 0);
    EXPECT_EQ(symlink(own.c_str(), (dir / std::to_string(kLinked)).c_str()), 0);
  });
  for (const uid_t uid : {kLate, kLinked})
    as(uid, [&] {
      std::string error;
      EXPECT_FALSE(StationDesk::open(s, error));
      EXPECT_NE(error.find(uid == kLate ? "belongs to another account" : "is not a folder"),
                std::string::npos)
          << error;
    });
  // The other accounts' attempts added nothing to the first one's log.
  EXPECT_EQ(worklines(own).size(), 1u);
}

TEST(WorksDisk, AFullDiskKeepsNothingHalfAndSaysSo) {
  TempDir tmp;
  const fs::path small = tmp.path / "small";
  fs::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no small tmpfs to fill: mount: " << std::strerror(errno);
  {
    StationSettings s;
    s.dir = small.string();
    std::string error;
    auto desk = StationDesk::open(s, error);
    ASSERT_TRUE(desk) << error;
    char texts[2][kFieldSize] = {"ab", "x"};
    std::string saved;
    ASSERT_EQ(desk->keep(".", "QA-AB.APP", {'A', texts, 2}, saved), 0);
    int fd = stream("kept before");
    ASSERT_TRUE(desk->receivework(fd, "a.ans", "ssh").kept);
    close(fd);
    // 1 MiB, four times what the file system holds but far below the default bound for one work,
    // so the disk is what refuses it.
    fd = stream(std::string(1 << 20, 'x'));
    const WorkResult full = desk->receivework(fd, "big.ans", "ssh");
    close(fd);
    EXPECT_FALSE(full.kept);
    EXPECT_NE(full.message.find("No space left on device"), std::string::npos) << full.message;
    EXPECT_EQ(full.message.find('\n'), std::string::npos);
    const fs::path works = fs::path(desk->folder()) / "works";
    EXPECT_EQ(names(works), (std::vector<std::string>{"a.ans"}));
    EXPECT_EQ(slurp(works / "a.ans"), "kept before");
    EXPECT_EQ(worklines(small).size(), 1u);
    // With room again, the next work is kept.
    fd = stream("after");
    // There is room only if the part of the big work that was written has been removed.
    EXPECT_TRUE(desk->receivework(fd, "b.ans", "ssh").kept);
    close(fd);
  }
  // The desk's block has ended by now. The mount has to go before the temporary directory is
  // removed, since a mount point can't be deleted.
  umount2(small.c_str(), MNT_DETACH);
}

// The instruction screen after an artist's form, and a site's.
struct WorksScreen : Works {
  HeadlessMachine m;
  // Columns and rows count from 1.
  std::string row(int r) {
    std::string t;
    for (int c = 1; c <= kCols; ++c) t += static_cast<char>(m.at(c, r).ch);
    return t;
  }
  // Only queues the keys; the program takes them when it runs. One line down the menu is the
  // artist's form, four the site's.
  void form(int downs) {
    for (int i = 0; i < downs; ++i) m.ext(kDown);
    m.keys({kEnter, ' '});
    m.type("ab");
    m.ext(kPgDn);
    for (int i = 0; i < 4; ++i) m.keys({kTab});
  }
  void run(StationDesk& d) { runprogram(m, &d); }
  // Rows 12 to 25 of the instruction screen after the form `downs` lines down the menu, for a
  // session of `settings`; `code` is the session's.
  std::string instructions(const StationSettings& settings, int downs, std::string& code) {
    std::string error;
    auto d = StationDesk::open(settings, error);
    EXPECT_TRUE(d) << error;
    if (!d) return "";
    code = d->code();
    form(downs);
    std::string screen;
    const auto take = [&] {
      // Taken once, the first time the title is on row 11, so later changes to the screen do not
      // show in the result.
      if (row(11).find("Instructions") != std::string::npos && screen.empty())
        for (int r = 12; r <= 25; ++r) screen += row(r) + "\n";
    };
    // Looks both while the program waits and when it asks for a key, so the screen is seen either
    // way. The hooks refer to this call's local variables, so each call sets them again before it
    // runs the program.
    m.on_delay = [&](long) { take(); };
    m.on_getch = take;
    m.idle_limit_ms = 200000;
    run(*d);
    return screen;
  }
};

TEST_F(WorksScreen, ArtistIsToldTheCommandAndSeesWorksArrive) {
  s.host = "apply@bbs.example.org";
  s.port = 2222;
  std::string error;
  auto d = StationDesk::open(s, error);
  ASSERT_TRUE(d) << error;
  form(1);  // the artist's form
  std::vector<std::string> rows25;
  bool arrived = false;
  std::string screen;
  m.on_delay = [&](long now) {
    if (row(11).find("Instructions") == std::string::npos) return;
    if (screen.empty())
      for (int r = 12; r <= 25; ++r) screen += row(r) + "\n";
    // Recorded only when it changes, so the two rows expected below are the one before the work
    // and the one after.
    if (rows25.empty() || rows25.back() != row(25)) rows25.push_back(row(25));
    if (!arrived && now > 100000) {
      // Set before sending, so that the work is sent once however often the hook is called.
      arrived = true;
      std::string e;
      auto other = StationDesk::attach(s, d->code(), e);
      const int fd = stream("an ANSI");
      other->receivework(fd, "Piece.ans", "ssh");
      close(fd);
    }
  };
  // The work arrives after 100000, so the limit must be well above that for the changed row to be
  // seen.
  m.idle_limit_ms = 200000;
  run(*d);
  EXPECT_NE(screen.find("has been received as QA-AB.APP"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ssh -p 2222 apply@bbs.example.org send " + d->code() + " FILE < FILE"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("At most 8 works, 16 MiB each, 48 MiB in all."), std::string::npos)
      << screen;
  ASSERT_EQ(rows25.size(), 2u);
  EXPECT_NE(rows25[0].find("Works for code " + d->code() + ": none yet"), std::string::npos)
      << rows25[0];
  EXPECT_NE(rows25[1].find("Works for code " + d->code() + ": 1 of 8 Piece.ans"), std::string::npos)
      << rows25[1];
}

TEST_F(WorksScreen, PageSessionIsToldItsPanelNotTheCommandOrZmodem) {
  s.via = "web";
  std::string code;
  const std::string screen = instructions(s, 1, code);  // the artist's form
  EXPECT_NE(screen.find("drop them on the works panel, or pick them there"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("< FILE"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Zmodem"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Works for code " + code + ": none yet"), std::string::npos) << screen;
}

TEST_F(WorksScreen, BoardCallerIsToldOfZmodemAndOfSshOnlyWhereItsHostIsNamed) {
  for (const bool named : {false, true}) {
    StationSettings door = s;
    door.via = "door";
    if (named) door.host = "apply@bbs.example.org";
    std::string code;
    const std::string screen = instructions(door, 1, code);  // the artist's form
    // Compares two truths, so the command must be there with a host and must be missing without
    // one.
    EXPECT_EQ(screen.find("< FILE") != std::string::npos, named) << screen;
    EXPECT_NE(screen.find(named ? "Or press U to upload your works with Zmodem"
                                : "Then press U to upload your works with Zmodem"),
              std::string::npos)
        << screen;
  }
}

// Every variant of every line fits its place in the panel: each kind of form, with a folder for
// the works or without, each way in, with and without --host (the widest it may be), and the
// works' bounds at their defaults and at their widest.
TEST(InstructionLines, EveryVariantFitsItsBox) {
  StationSettings wide;
  wide.port = 65535;
  wide.host = "apply@" + std::string(kWorksCommandMax, 'h');
  // Starts from a host that is too long and drops a letter at a time until the command just fits.
  // The port is set first because it is part of the command, and 65535 is as wide as a port can
  // be.
  while (sendcommand(wide, std::string(kCodeLength, 'X')).size() > kWorksCommandMax)
    wide.host.pop_back();
  wide.max_works = 1000;
  // 4294967295, and the total below is 1099511627775: long numbers just short of a round size. The
  // LL keeps the shifts from overflowing an int.
  wide.max_work_bytes = (1LL << 32) - 1;
  wide.max_works_bytes = (1LL << 40) - 1;
  for (const char letter : {'S', 'A', 'M', 'P'})
    for (const bool entered : {false, true})
      for (const char* via : {"ssh", "web", "door"})
        for (const bool host : {false, true})
          for (const bool bounds : {false, true}) {
            StationSettings s;
            s.via = via;
            if (host) {
              s.host = wide.host;
              s.port = wide.port;
            }
            if (bounds) {
              s.max_works = wide.max_works;
              s.max_work_bytes = wide.max_work_bytes;
              s.max_works_bytes = wide.max_works_bytes;
            }
            const InstructionLines l =
                instructionlines(s, std::string(kCodeLength, 'X'), letter, entered);
            // Names the failing one of the 96 combinations.
            SCOPED_TRACE(std::string(1, letter) + " " + via + (entered ? " entered" : "") +
                         (host ? " --host" : "") + (bounds ? " widest bounds" : ""));
            // Only the middle line may be as wide as the box, and only when it is centred.
            for (int i = 0; i < 3; ++i)
              EXPECT_LE(l.text[i].size(), i == 1 && l.centred ? kInner : kTextWidth)
                  << l.text[i];
            EXPECT_LE(l.zmodem.size(), kTextWidth) << l.zmodem;
            // Works are asked for where a form needs them and they have a place to go; the page
            // has no ZMODEM.
            EXPECT_EQ(l.centred, letter != 'S' && entered);
            // For an artist's form with a folder the line is there by door and by ssh and empty on
            // the web; for a site's form it is empty whichever way the caller came.
            EXPECT_EQ(!l.zmodem.empty(), letter != 'S' && entered && std::string(via) != "web");
          }
}

TEST_F(WorksScreen, SiteNeedsNoWorks) {
  std::string code;
  const std::string screen = instructions(s, 4, code);  // the site's form
  EXPECT_NE(screen.find("A site needs to send no examples of work."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("< FILE"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Works for code"), std::string::npos) << screen;
}

}  // namespace
}  // namespace qx
