// The application station on the headless machine: session folders and their modes, the
// unfinished answers of a run that ends in a form, the idle bound and its warning, the staff's
// log under concurrent appends, and the station's screens.
#include "station/station.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "driver.h"
#include "forms/forms.h"
#include "machine/headless.h"
#include "screen/images.h"
#include "station/idle.h"
#include "unit/runprogram.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr int kTab = 9, kEnter = 13, kEsc = 27, kDown = 80, kPgDn = 81;

std::string row_text(const Machine& m, int row, int c1 = 1, int c2 = kCols) {
  std::string s;
  for (int c = c1; c <= c2; ++c) s += static_cast<char>(m.at(c, row).ch);
  return s;
}

std::vector<nlohmann::json> loglines(const fs::path& dir) {
  std::vector<nlohmann::json> v;
  std::ifstream in(dir / "applications.jsonl");
  for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
  return v;
}

// What a shell command prints.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A station folder in a temporary directory, a desk on it and a headless program run.
struct Station : ::testing::Test {
  TempDir tmp;
  mode_t umask_before = ::umask(0);  // the widest umask: the station must narrow it itself
  HeadlessMachine m;
  std::unique_ptr<StationDesk> desk;
  Station() { open(); }
  ~Station() override { ::umask(umask_before); }
  std::unique_ptr<StationDesk> open(StationSettings s = {}) {
    if (s.dir.empty()) s.dir = tmp.path.string();
    std::string error;
    auto d = StationDesk::open(s, error);
    EXPECT_TRUE(d) << error;
    if (!desk) desk = std::move(d);
    return d;
  }
  fs::path folder() const { return desk->folder(); }
  // The whole program from the main menu, on the machine `on` (the headless one by default).
  void run(Machine* on = nullptr) { runprogram(on ? *on : m, desk.get()); }
  // From the main menu into the site form's first field.
  void site() {
    for (int i = 0; i < 4; ++i) m.ext(kDown);
    m.keys({kEnter, ' '});
  }
};

TEST_F(Station, FinishedApplicationInTheSessionFolderWithPrivateModes) {
  site();
  m.type("Mr. X-1");
  m.keys({kTab});
  m.type("Joe");
  m.ext(kPgDn);
  m.keys({kTab, kTab, kTab, kTab, ' ', kEsc, ' '});
  run();
  EXPECT_TRUE(std::regex_match(desk->session(), std::regex(R"(\d{8}-\d{6}-[2-9a-hj-np-z]{8})")))
      << desk->session();
  const fs::path file = folder() / "QS-MRX1.APP";
  std::string want =
      "Mr. X-1\xDE"
      "Joe\xDE" +
      std::string(24, '\xDE');
  EXPECT_EQ(slurp(file), want);
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing else in the station folder but the session and the log.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{desk->session(), "applications.jsonl"}));
  ASSERT_EQ(::stat((tmp.path / "applications.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto log = loglines(tmp.path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["session"], desk->session());
  EXPECT_EQ(log[0]["file"], "QS-MRX1.APP");
  EXPECT_EQ(log[0]["kind"], "site");
  EXPECT_EQ(log[0]["handle"], "Mr. X-1");
  EXPECT_EQ(log[0]["status"], "finished");
  for (const char* key : {"time", "peer", "term", "cols", "rows"})
    EXPECT_TRUE(log[0].contains(key));
}

// A station folder whose default ACL gives a group write access (as the package's earlier
// layout did): what a session makes, its log among them, leaves it out.
TEST_F(Station, ADefaultAclGivesItsGroupNothingOfWhatASessionMakes) {
  const fs::path dir = tmp.path / "shared";
  fs::create_directory(dir);
  if (std::system(("setfacl -m d:u::rwx,d:g::rwx,d:g:nogroup:-w-,d:m::rwx,d:o::--- " +
                   dir.string() + " 2>/dev/null")
                      .c_str()) != 0)
    GTEST_SKIP() << "no setfacl, or a file system without ACLs";
  StationSettings s;
  s.dir = dir.string();
  desk = open(s);
  site();
  m.type("Acl");
  m.ext(kPgDn);
  m.keys({kTab, kTab, kTab, kTab, ' '});
  run();
  const auto acl = [](const fs::path& p) {
    const std::string out = output("getfacl -cp " + p.string());
    const auto at = out.find("group:nogroup:");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ(acl(dir / "applications.jsonl"), "group:nogroup:-w-\t#effective:---");
  EXPECT_EQ(acl(folder()), "group:nogroup:-w-\t#effective:---");
  EXPECT_EQ(acl(folder() / "QS-ACL.APP"), "group:nogroup:-w-\t#effective:---");
}

TEST_F(Station, SecondApplicationOfAStemReplacesTheFirstWithinTheSession) {
  for (const char* handle : {"ab", "a-b"}) {
    site();
    m.type(handle);
    m.ext(kPgDn);
    m.keys({kTab, kTab, kTab, kTab, ' '});
  }
  run();
  EXPECT_EQ(slurp(folder() / "QS-AB.APP"), "a-b" + std::string(26, '\xDE'));
  EXPECT_EQ(loglines(tmp.path).size(), 2u);
}

TEST_F(Station, TwoSessionsWithTheSameStemKeepTwoFiles) {
  auto other = open();
  ASSERT_NE(other->session(), desk->session());
  const char texts[1][kFieldSize] = {"ab"};
  const char texts2[1][kFieldSize] = {"AB!"};
  std::string saved;
  ASSERT_EQ(desk->keep(".", "QS-AB.APP", {'S', texts, 1}, saved), 0);
  EXPECT_EQ(saved, desk->folder() + "/QS-AB.APP");
  ASSERT_EQ(other->keep(".", "QS-AB.APP", {'S', texts2, 1}, saved), 0);
  EXPECT_EQ(slurp(folder() / "QS-AB.APP"), "ab\xDE");
  EXPECT_EQ(slurp(fs::path(other->folder()) / "QS-AB.APP"), "AB!\xDE");
}

// A run that ends in a form keeps the answers under the -UNFINISHED name, all fields present;
// one that ends elsewhere, or in a form where nothing was typed, keeps nothing.
TEST_F(Station, RunEndingInAFormKeepsItsAnswers) {
  site();
  m.type("Mr. X-1");
  m.keys({kTab});
  m.type("Jo");  // still in field 1 when the script (the connection) ends
  run();
  const fs::path file = folder() / "QS-MRX1-UNFINISHED.APP";
  EXPECT_EQ(slurp(file), "Mr. X-1\xDEJo" + std::string(25, '\xDE'));
  const auto log = loglines(tmp.path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["status"], "unfinished");
  EXPECT_EQ(log[0]["file"], "QS-MRX1-UNFINISHED.APP");
}

TEST_F(Station, HandleBeingTypedNamesTheUnfinishedFile) {
  for (int i = 0; i < 3; ++i) m.ext(kDown);
  m.keys({kEnter, ' '});
  m.type("--");  // no letter or digit: the empty stem
  run();
  EXPECT_EQ(slurp(folder() / "QP--UNFINISHED.APP"), "--" + std::string(24, '\xDE'));
}

TEST_F(Station, NothingTypedNothingKept) {
  site();
  run();
  // The form opened: its session's folder is there for its code to name, with nothing in it.
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_FALSE(fs::exists(tmp.path / "applications.jsonl"));
}

TEST_F(Station, IdleBoundWarnsThenEndsAndKeepsTheAnswers) {
  IdleMachine idle(m, 5 * 60000);
  site();
  m.type("ab");
  // What the terminal is given at each pause, and the program's own bottom row.
  std::map<long, std::string> shown;
  m.on_delay = [&](long now) { shown[now] = row_text(m, 25); };
  m.idle_limit_ms = 10 * 60000;
  run(&idle);
  EXPECT_TRUE(idle.idled_out());
  EXPECT_EQ(m.now_ms(), 5 * 60000);
  ASSERT_GE(shown.size(), 2u);
  const std::string page = row_text(idle, 25);
  for (const auto& [now, row] : shown) {
    if (now < 4 * 60000) {
      EXPECT_EQ(row, page) << now;  // the page's own bottom row until the warning
    } else if (now > 4 * 60000) {
      EXPECT_NE(row.find("this session ends in a minute"), std::string::npos) << now << row;
    }
  }
  EXPECT_EQ(m.at(1, 25).attr, 0x4F);
  EXPECT_EQ(idle.at(1, 25).attr, SITE01[(24 * kCols) * 2 + 1]);  // the program's cells untouched
  EXPECT_EQ(slurp(folder() / "QS-AB-UNFINISHED.APP"), "ab" + std::string(26, '\xDE'));
}

// Pasted keys stay pasted through the idle bound, so the forms treat them as pastes.
TEST(IdleMachine, APasteStaysAPaste) {
  HeadlessMachine m;
  IdleMachine idle(m, 60000);
  m.type("a");
  m.paste("b");
  EXPECT_EQ(idle.getch(), 'a');
  EXPECT_FALSE(idle.pasted());
  EXPECT_EQ(idle.getch(), 'b');
  EXPECT_TRUE(idle.pasted());
}

// Row 1 of page 1 in a station: the same 72 columns between the corner pieces, dark grey with
// five placeholders until the handle is left, then light green with the file's exact name (the
// padding after it). A handle the form starts with (a board's alias) names the file from the
// start.
TEST_F(Station, NoticeSaysTheApplicationIsReceivedUnderItsName) {
  const std::string words = "\xFE     Your application will be received by QuoRVaX as ";
  struct Row {
    std::string handle, typed;
    std::string first, left;  // the row on entering the handle, and once it is left
    std::uint8_t first_attr;
  } rows[] = {
      {"", "Mr. X-1", words + "QS-\xB1\xB1\xB1\xB1\xB1.APP     \xFE",
       words + "QS-MRX1.APP      \xFE", 0x08},
      {"", "Ab", words + "QS-\xB1\xB1\xB1\xB1\xB1.APP     \xFE", words + "QS-AB.APP        \xFE",
       0x08},
      {"Ravenfire", "", words + "QS-RAVEN.APP     \xFE", words + "QS-RAVEN.APP     \xFE", 0x0A},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.handle + r.typed);
    StationSettings s;
    s.handle = r.handle;
    desk = nullptr;
    open(s);
    HeadlessMachine hm;
    for (int i = 0; i < 4; ++i) hm.ext(kDown);
    hm.keys({kEnter, ' '});
    std::string first, left;
    std::uint8_t first_attr = 0, left_attr = 0;
    hm.on_getch = [&] {
      if (hm.cursor_row != 8) return;  // not yet at the first row of fields
      if (first.empty()) {
        first = row_text(hm, 1, 5, 76);
        first_attr = hm.at(40, 1).attr;
      } else if (left.empty() && hm.cursor_col > 40) {
        left = row_text(hm, 1, 5, 76);
        left_attr = hm.at(40, 1).attr;
      }
    };
    hm.type(r.typed);
    hm.keys({kTab});
    run(&hm);
    EXPECT_EQ(first, r.first);
    EXPECT_EQ(first_attr, r.first_attr);
    EXPECT_EQ(left, r.left);
    EXPECT_EQ(left_attr, 0x0A);
    // The corners stay the image's.
    EXPECT_EQ(static_cast<char>(hm.at(1, 1).ch), static_cast<char>(SITE01[0]));
    EXPECT_EQ(static_cast<char>(hm.at(80, 1).ch), static_cast<char>(SITE01[79 * 2]));
  }
}

TEST_F(Station, ScreensAroundTheFormNameTheFileAndTheContact) {
  StationSettings s;
  s.contact = "Mail your work to art@example.org";
  desk = nullptr;
  open(s);
  std::vector<std::string> screens;
  m.on_getch = [&] {
    std::string all;
    for (int row = 1; row <= kRows; ++row) all += row_text(m, row) + "\n";
    screens.push_back(all);
  };
  site();
  m.type("ab");
  m.ext(kPgDn);
  m.keys({kTab, kTab, kTab, kTab, ' '});
  run();
  auto has = [&](const std::string& t) {
    for (const auto& sc : screens)
      if (sc.find(t) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("the name shown at the top"));       // the station's notice
  EXPECT_TRUE(has("has been received as QS-AB.APP"));  // its instructions
  EXPECT_TRUE(has("A site needs to send no examples of work."));
  EXPECT_FALSE(has("Mail your work"));
  EXPECT_FALSE(has("Upload"));
  EXPECT_FALSE(has("Saved "));  // no row 25 naming where the station keeps it
}

TEST_F(Station, AnArtistWhoseApplicationWasNotKeptIsGivenTheContact) {
  StationSettings s;
  s.dir = (tmp.path / "gone").string();
  s.contact = "Mail your work to art@example.org";
  fs::create_directory(s.dir);
  desk = nullptr;
  open(s);
  fs::remove(s.dir);  // nothing can be kept now
  std::string screen;
  m.on_getch = [&] {
    if (row_text(m, 11).find("Instructions") != std::string::npos && screen.empty())
      for (int row = 1; row <= kRows; ++row) screen += row_text(m, row) + "\n";
  };
  m.ext(kDown);
  m.keys({kEnter, ' '});
  m.type("ab");
  m.ext(kPgDn);
  m.keys({kTab, kTab, kTab, kTab, kEsc});  // Esc: on without the file
  run();
  EXPECT_NE(screen.find("(not kept: tell the staff)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Send at least two examples of your work:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("   Mail your work to art@example.org   "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Works for code"), std::string::npos) << screen;
}

TEST(StationLog, LinesOfSessionsWritingAtOnceNeverMix) {
  TempDir tmp;
  constexpr int kSessions = 8, kEach = 50;
  std::vector<pid_t> kids;
  for (int k = 0; k < kSessions; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      StationSettings s;
      s.dir = tmp.path.string();
      s.peer = std::string(3000, 'p');  // long lines: one write each still
      std::string error;
      auto desk = StationDesk::open(s, error);
      char texts[2][kFieldSize] = {"ab", "x"};
      std::string saved;
      for (int i = 0; i < kEach; ++i) desk->keep(".", "QS-AB.APP", {'S', texts, 2}, saved);
      _exit(0);
    }
    kids.push_back(pid);
  }
  expect_exited_zero(kids);
  std::map<std::string, int> per_session;
  for (const auto& j : loglines(tmp.path)) {  // every line parses
    EXPECT_EQ(j["peer"].get<std::string>().size(), 3000u);
    ++per_session[j["session"]];
  }
  EXPECT_EQ(per_session.size(), static_cast<std::size_t>(kSessions));
  for (const auto& [session, n] : per_session) EXPECT_EQ(n, kEach) << session;
}

// Runs `body` (its expectations count) in a child with a /dev of its own, whose system log is a
// socket read at the end, and a tmpfs of `kb` kB over `dir` when `kb` is not 0: the messages
// the body sent to the system log, one a line. Nothing where no mount namespace can be made.
std::optional<std::string> syslogged(const std::function<void()>& body, const fs::path& dir = {},
                                     int kb = 0) {
  int p[2];
  if (pipe(p) != 0) return std::nullopt;
  const int status = in_child([&] {
    ::close(p[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0 ||
        (kb > 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0,
                           ("size=" + std::to_string(kb) + "k").c_str()) != 0))
      _exit(77);
    ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/log");
    if (::bind(log, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(77);
    ::chmod("/dev/log", 0666);
    body();
    char buf[4096];
    for (ssize_t n; (n = ::recv(log, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      [[maybe_unused]] ssize_t w = ::write(p[1], buf, static_cast<std::size_t>(n));
      w = ::write(p[1], "\n", 1);
    }
  });
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  if (status == 77) return std::nullopt;
  EXPECT_EQ(status, 0);
  return got;
}

char kTexts[2][kFieldSize] = {"ab", "x"};

// The staff's log in a station folder whose disk fills up: the line cut short is taken back
// whole (the next session's line is never joined to it), the application file is still kept,
// and the operator's system log says what was lost.
TEST(StationFaults, ALineTheDiskHasNoRoomForIsTakenBack) {
  TempDir tmp;
  const fs::path log = tmp.path / "applications.jsonl";
  const std::string earlier = "{\"file\":\"QA-OLD.APP\"}\n";
  const auto told = syslogged(
      [&] {
        // The log ends near the end of its page, and the disk has one page left: the application
        // file takes it, and the log line runs out of room.
        std::string first = earlier + std::string(4096 - 60 - earlier.size(), ' ') + "\n";
        { std::ofstream(log, std::ios::binary) << first; }
        const int filler = ::open((tmp.path / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string page(4096, 'f');
        while (::write(filler, page.data(), page.size()) == 4096) {
        }
        ::ftruncate(filler, ::lseek(filler, 0, SEEK_END) / 4096 * 4096 - 4096);
        ::close(filler);
        StationSettings s;
        s.dir = tmp.path.string();
        std::string error, saved;
        auto desk = StationDesk::open(s, error);
        ASSERT_TRUE(desk) << error;
        EXPECT_EQ(desk->keep(".", "QS-AB.APP", {'S', kTexts, 2}, saved), 0);
        EXPECT_EQ(slurp(saved), std::string("ab\xDEx\xDE"));
        EXPECT_EQ(slurp(log), first);
        // Room again: the next session's line stands on its own.
        fs::remove(tmp.path / "filler");
        auto next = StationDesk::open(s, error);
        EXPECT_EQ(next->keep(".", "QP-CD.APP", {'P', kTexts, 2}, saved), 0);
        std::ifstream in(log);
        std::string line;
        for (int i = 0; i < 2; ++i) std::getline(in, line);
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(nlohmann::json::parse(line)["file"], "QP-CD.APP");
      },
      tmp.path, 64);
  if (!told) GTEST_SKIP() << "no mount namespace here";
  EXPECT_NE(told->find("applications.jsonl No space left on device: not written: {"),
            std::string::npos)
      << *told;
  EXPECT_NE(told->find("\"file\":\"QS-AB.APP\""), std::string::npos) << *told;
}

// A log the station cannot write (a root-owned 0444 file) and files planted in the station
// folder under the station's own names (FIFOs, links): the session never waits on them, never
// writes through them, keeps the application and tells the operator's system log.
TEST(StationFaults, OwnFilesItCannotUseAreToldToTheSystemLog) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::vector<std::string> told;
  };
  const fs::path target = "/tmp/qx-planted-target";
  const Row rows[] = {
      {"unwritable log",
       [](const fs::path& d) {
         std::ofstream(d / "applications.jsonl") << "";
         fs::permissions(d / "applications.jsonl",
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       {"applications.jsonl Permission denied: not written: {\"time\""}},
      {"FIFOs",
       [](const fs::path& d) {
         ::mkfifo((d / "applications.jsonl").c_str(), 0666);
         ::mkfifo((d / "on-submit.log").c_str(), 0666);
       },
       {"applications.jsonl is not a regular file: not written: {\"time\"",
        "on-submit.log is not a regular file"}},
      {"links",
       [&](const fs::path& d) {
         fs::create_symlink(target, d / "applications.jsonl");
         fs::create_symlink(target, d / "on-submit.log");
       },
       {"applications.jsonl is a symbolic link", "on-submit.log is a symbolic link"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir tmp;
    { std::ofstream(target) << "kept"; }
    r.plant(tmp.path);
    // The station runs as an ordinary user, who owns what was planted (but the root's log).
    for (const auto& e : fs::directory_iterator(tmp.path))
      if (std::string(r.name) != "unwritable log") ::lchown(e.path().c_str(), 65534, 65534);
    ::chown(tmp.path.c_str(), 65534, 65534);
    const auto told = syslogged([&] {
      ::alarm(10);  // a session held on a FIFO ends the child, and the test fails
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0)
        _exit(3);
      StationSettings s;
      s.dir = tmp.path.string();
      s.on_submit = "/bin/true";
      std::string error, saved;
      auto desk = StationDesk::open(s, error);
      ASSERT_TRUE(desk) << error;
      EXPECT_EQ(desk->keep(".", "QS-AB.APP", {'S', kTexts, 2}, saved), 0);
      EXPECT_EQ(slurp(saved), std::string("ab\xDEx\xDE"));
    });
    if (!told) GTEST_SKIP() << "no mount namespace here";
    for (const std::string& t : r.told) EXPECT_NE(told->find(t), std::string::npos) << *told;
    EXPECT_EQ(slurp(target), "kept");
  }
  fs::remove(target);
}

// A station folder that takes no new folder once the session has begun: the applicant is told
// the file was not kept (the form offers to try again), the operator's system log says why.
TEST(StationFaults, AFolderItCannotKeepInIsToldToTheSystemLog) {
  TempDir tmp;
  ::chown(tmp.path.c_str(), 65534, 65534);
  const auto told = syslogged([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(3);
    StationSettings s;
    s.dir = tmp.path.string();
    std::string error, saved;
    auto desk = StationDesk::open(s, error);
    ASSERT_TRUE(desk) << error;
    ::chmod(tmp.path.c_str(), 0555);
    EXPECT_EQ(desk->keep(".", "QS-AB.APP", {'S', kTexts, 2}, saved), EACCES);
  });
  if (!told) GTEST_SKIP() << "no mount namespace here";
  EXPECT_NE(told->find("/QS-AB.APP was not kept: Permission denied"), std::string::npos) << *told;
  EXPECT_NE(told->find("applications.jsonl Permission denied: not written: {"), std::string::npos)
      << *told;
}

}  // namespace
}  // namespace qx
