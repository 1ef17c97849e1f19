// The application station on the headless machine: session folders and their modes, the
// unfinished answers of a run that ends in a form, the idle bound and its warning, the staff's
// log under concurrent appends, and the station's screens.
#include "station/station.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  EXPECT_TRUE(std::regex_match(desk->session(), std::regex(R"(\d{8}-\d{6}-[a-z0-9]{6})")))
      << desk->session();
  const fs::path file = folder() / "QS-MRX1.APP";
  std::string want = "Mr. X-1\xDE" "Joe\xDE" + std::string(24, '\xDE');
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
  const auto log = loglines(tmp.path);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["session"], desk->session());
  EXPECT_EQ(log[0]["file"], "QS-MRX1.APP");
  EXPECT_EQ(log[0]["kind"], "site");
  EXPECT_EQ(log[0]["handle"], "Mr. X-1");
  EXPECT_EQ(log[0]["status"], "finished");
  for (const char* key : {"time", "peer", "term", "cols", "rows"}) EXPECT_TRUE(log[0].contains(key));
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

}  // namespace
}  // namespace qx
