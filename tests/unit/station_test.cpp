// The application station on the headless machine: session folders and their modes, the
// unfinished answers of a run that ends in a form, the idle bound and its warning, the staff's
// log under concurrent appends, and the station's screens.
#include "station/station.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "driver.h"
#include "forms/forms.h"
#include "machine/headless.h"
#include "screen/images.h"
#include "station/idle.h"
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
  void run(Machine* on = nullptr) {
    Pc pc(on ? *on : m);
    pc.dofade = 0;
    pc.desk = desk.get();
    const char* argv[] = {"qxapp"};
    try {
      qxmain(pc, 1, argv);
    } catch (const RunEnded&) {
    }
  }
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

// A station folder shared by several accounts (the package's layout): its default ACL gives their
// group write access, which the log takes up (they all append to it) and what a session makes
// leaves out (none of them reads another's session).
TEST_F(Station, ADefaultAclLetsItsGroupAppendToTheLogAndReadNothing) {
  const fs::path dir = tmp.path / "shared";
  fs::create_directory(dir);
  if (std::system(("setfacl -m d:u::rwx,d:g::rwx,d:g:nogroup:-w-,d:m::rwx,d:o::--- " +
                   dir.string() + " 2>/dev/null").c_str()) != 0)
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
  EXPECT_EQ(acl(dir / "applications.jsonl"), "group:nogroup:-w-");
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
  EXPECT_FALSE(fs::exists(folder()));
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
// five placeholders until the handle is left, then light green with the stem.
TEST_F(Station, NoticeSaysTheApplicationIsReceivedUnderItsName) {
  site();
  std::string placeholder, shown;
  std::uint8_t placeholder_attr = 0, shown_attr = 0;
  m.on_getch = [&] {
    if (m.cursor_row != 8) return;  // not yet at the first row of fields
    if (placeholder.empty()) {
      placeholder = row_text(m, 1, 5, 76);
      placeholder_attr = m.at(40, 1).attr;
    } else if (shown.empty() && m.cursor_col > 40) {
      shown = row_text(m, 1, 5, 76);
      shown_attr = m.at(40, 1).attr;
    }
  };
  m.type("Mr. X-1");
  m.keys({kTab});
  run();
  const std::string words = "Your application will be received by QuoRVaX as ";
  EXPECT_EQ(placeholder, "\xFE     " + words + "QS-\xB1\xB1\xB1\xB1\xB1.APP     \xFE");
  EXPECT_EQ(placeholder_attr, 0x08);
  EXPECT_EQ(shown, "\xFE     " + words + "QS-MRX1 .APP     \xFE");
  EXPECT_EQ(shown_attr, 0x0A);
  // The corners stay the image's.
  EXPECT_EQ(static_cast<char>(m.at(1, 1).ch), static_cast<char>(SITE01[0]));
  EXPECT_EQ(static_cast<char>(m.at(80, 1).ch), static_cast<char>(SITE01[79 * 2]));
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
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<std::string, int> per_session;
  for (const auto& j : loglines(tmp.path)) {  // every line parses
    EXPECT_EQ(j["peer"].get<std::string>().size(), 3000u);
    ++per_session[j["session"]];
  }
  EXPECT_EQ(per_session.size(), static_cast<std::size_t>(kSessions));
  for (const auto& [session, n] : per_session) EXPECT_EQ(n, kEach) << session;
}

}  // namespace
}  // namespace qx
