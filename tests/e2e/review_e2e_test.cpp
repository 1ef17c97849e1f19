// The staff's review as staff meet it: `qxapp --review` in tmux on a station folder of three
// applications, locally and over Debian's sshd with docs/station/review-sshd.conf (the staff's
// group and the paths adapted to the test; key login for the user running it): the list, an
// application opened on its pages, its works and a text-art work looked at, two marked.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench/sshd.h"
#include "e2e/spool.h"
#include "shell.h"
#include "station_fixture.h"

namespace {

namespace fs = std::filesystem;
using qx::pty::slurp;
using qx::test::quoted;
using qx::test::run;

// A tmux server of the test's own with one window of 80x25.
struct Tmux {
  std::string tmux = "tmux -f /dev/null -L qxreview" + std::to_string(getpid());
  explicit Tmux(const std::string& command) {
    run(tmux + " new-session -d -s d -x 80 -y 25 " + quoted(command));
  }
  ~Tmux() { run(tmux + " kill-server >/dev/null 2>&1"); }
  std::string screen() const { return run(tmux + " capture-pane -p -t d 2>/dev/null"); }
  bool shows(const std::string& text, int timeout_ms = 15000) const {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void keys(const std::string& k) const { run(tmux + " send-keys -t d " + k); }
};

// Three applications of one evening: an artist with two works, a site, an unfinished MOD artist.
void makestation(const fs::path& dir) {
  qx::fixture::Station s(dir);
  const std::string ans = "\x1B[0;1;33mQuoRVaX \x1B[0;44;37m rules \x1B[0m\r\n\xDB\xDB\xB2\xB1\xB0";
  s.add({"2026-12-24T20:31:02Z",
         "20261224-203102-bbb222",
         "artist",
         {"Ace", "Andy", "17", "5550123456"},
         true,
         "10.0.0.5:4100",
         "ssh",
         false,
         {{"SUNSET.ANS",
           ans + qx::fixture::sauce("Sunset", "Ace", 1, 1, 80, 2, false, "IBM VGA", ans.size())},
          {"readme.txt", "Two pieces for QuoRVaX.\n"}}});
  s.add({"2026-12-24T21:00:00Z",
         "20261224-210000-ccc333",
         "site",
         {"Sysop", "Sam", "30"},
         true,
         "10.0.0.9:2200",
         "ssh"});
  s.add({"2026-12-24T21:30:00Z",
         "20261224-213000-ddd444",
         "mod_artist",
         {"Beat"},
         false,
         "10.0.0.7:1000",
         "web"});
}

// The review as staff would make it: the newest is the unfinished MOD artist; the artist's
// application is opened, its works and the ANSI looked at, and it is accepted with a note; the
// site application is declined.
void review(const Tmux& t) {
  ASSERT_TRUE(t.shows("3 of 3 shown: all")) << t.screen();
  const std::string list = t.screen();
  EXPECT_NE(list.find("12-24 21:30  MOD artist  Beat                 unfinished    0  web   new"),
            std::string::npos)
      << list;
  t.keys("N");  // only the new ones: all three
  ASSERT_TRUE(t.shows("3 of 3 shown: new only")) << t.screen();
  t.keys("Down Down Enter");
  ASSERT_TRUE(t.shows("QA-ACE.APP  finished artist  via ssh  seen  1/2")) << t.screen();
  EXPECT_NE(t.screen().find("Handle:[Ace"), std::string::npos) << t.screen();
  EXPECT_NE(t.screen().find("(555) 012-3456"), std::string::npos) << t.screen();
  t.keys("PgDn");
  ASSERT_TRUE(t.shows("Works: 2  SUNSET.ANS, readme.txt")) << t.screen();
  t.keys("w");
  ASSERT_TRUE(t.shows("ASCII text")) << t.screen();  // libmagic's word for the readme
  EXPECT_NE(t.screen().find("SAUCE \"Sunset\" by Ace/QuoRVaX, 80 columns, IBM VGA"),
            std::string::npos)
      << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.shows("QuoRVaX  rules")) << t.screen();
  EXPECT_NE(t.screen().find("SUNSET.ANS  80x2"), std::string::npos) << t.screen();
  t.keys("Escape");
  ASSERT_TRUE(t.shows("Enter view text art")) << t.screen();
  t.keys("Escape");
  ASSERT_TRUE(t.shows("W works  A accept")) << t.screen();
  t.keys("a");
  ASSERT_TRUE(t.shows("Marked accepted.")) << t.screen();
  t.keys("c");
  ASSERT_TRUE(t.shows("Note:")) << t.screen();
  t.keys("-l " + quoted("Ask for a third piece"));
  t.keys("Enter");
  ASSERT_TRUE(t.shows("\"Ask for a third piece\"")) << t.screen();
  t.keys("Escape");
  // Back in the list with only new ones: the site application and the MOD artist's.
  ASSERT_TRUE(t.shows("2 of 3 shown: new only")) << t.screen();
  t.keys("Down Enter");
  ASSERT_TRUE(t.shows("QS-SYSOP.APP  finished site  via ssh")) << t.screen();
  t.keys("d");
  ASSERT_TRUE(t.shows("Marked declined.")) << t.screen();
  t.keys("Escape");
  ASSERT_TRUE(t.shows("1 of 3 shown: new only")) << t.screen();
  t.keys("N");
  ASSERT_TRUE(t.shows("3 of 3 shown: all")) << t.screen();
  EXPECT_NE(t.screen().find(
                "12-24 21:00  site        Sysop                finished      0  ssh   declined"),
            std::string::npos)
      << t.screen();
  t.keys("Escape");
}

// The marks the review left, as (path, mark, note), and that the staff member's name is on them.
void checkmarks(const fs::path& dir, const std::string& staff) {
  std::vector<std::string> got;
  std::istringstream in(slurp(dir / "reviews.jsonl"));
  for (std::string l; std::getline(in, l);) {
    const auto j = nlohmann::json::parse(l);
    EXPECT_EQ(j["staff"], staff);
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    got.push_back(j["path"].get<std::string>() + " " + j["mark"].get<std::string>() + " " +
                  j["note"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "20261224-203102-bbb222/QA-ACE.APP seen ",
                     "20261224-203102-bbb222/QA-ACE.APP accepted ",
                     "20261224-203102-bbb222/QA-ACE.APP accepted Ask for a third piece",
                     "20261224-210000-ccc333/QS-SYSOP.APP seen ",
                     "20261224-210000-ccc333/QS-SYSOP.APP declined ",
                 }));
}

struct Folder {
  fs::path dir;
  Folder() {
    char name[] = "/tmp/qxreviewXXXXXX";
    dir = mkdtemp(name);
    makestation(dir / "spool");
  }
  ~Folder() { fs::remove_all(dir); }
  fs::path spool() const { return dir / "spool"; }
};

std::string login() { return getpwuid(getuid())->pw_name; }

TEST(ReviewE2e, LocalReviewOfThreeWithMarks) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  Folder f;
  const std::string before = slurp(f.spool() / "applications.jsonl");
  {
    Tmux t("TZ=UTC " + std::string(QXAPP_PATH) + " --review " + f.spool().string() +
           "; echo review ended $?; sleep 30");
    review(t);
    ASSERT_TRUE(t.shows("review ended 0")) << t.screen();
  }
  checkmarks(f.spool(), login());
  EXPECT_EQ(slurp(f.spool() / "applications.jsonl"), before);  // the review changed no log
  const std::string summary =
      run(std::string(QXAPP_PATH) + " --read --summary " + f.spool().string());
  EXPECT_NE(summary.find("\tartist\tAce\tfinished\t2\taccepted\t"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\tsite\tSysop\tfinished\t0\tdeclined\t"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\tmod_artist\tBeat\tunfinished\t0\tnew\t"), std::string::npos) << summary;
}

TEST(ReviewE2e, StaffOverSshReachOnlyTheReview) {
  if (run("command -v tmux").empty() || access("/usr/sbin/sshd", X_OK) != 0)
    GTEST_SKIP() << "tmux or sshd is not installed";
  Folder f;
  qx::bench::Sshd sshd;
  // The staff's block as docs/station gives it, for the group of the user running the test.
  const group* g = getgrgid(getgid());
  ASSERT_NE(g, nullptr);
  std::string block = slurp(fs::path(QX_SOURCE_DIR) / "docs/station/review-sshd.conf");
  block = std::regex_replace(block, std::regex("Match Group qxstaff"),
                             std::string("Match Group ") + g->gr_name);
  block = std::regex_replace(block, std::regex("/usr/bin/qxapp"), QXAPP_PATH);
  block = std::regex_replace(block, std::regex("/var/spool/qxapp"), f.spool().string());
  ASSERT_TRUE(sshd.start());
  std::ofstream(sshd.dir / "review.conf") << block;
  std::ofstream(sshd.dir / "sshd_config", std::ios::app)
      << "AcceptEnv TZ\nInclude " << (sshd.dir / "review.conf").string() << "\n";
  kill(sshd.pid, SIGHUP);  // sshd reads its configuration again, and says so when it listens
  const auto listening = [&] {
    const std::string log = slurp(sshd.dir / "log");
    const std::size_t first = log.find("Server listening");
    return first != std::string::npos &&
           log.find("Server listening", first + 1) != std::string::npos;
  };
  for (int waited = 0; !listening() && waited < 10000; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(listening()) << slurp(sshd.dir / "log");
  std::string ssh =
      "TZ=UTC ssh -F /dev/null -o SendEnv=TZ -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes -i " +
      sshd.key + " -p " + std::to_string(sshd.port) + " -tt " + login() + "@127.0.0.1";
  {
    // Whatever the staff member asks to run, the review comes.
    Tmux t(ssh + " /bin/sh -i; echo ssh ended $?; sleep 30");
    review(t);
    ASSERT_TRUE(t.shows("ssh ended")) << t.screen() << slurp(sshd.dir / "log");
    EXPECT_TRUE(t.shows("ssh ended 0")) << t.screen();
  }
  checkmarks(f.spool(), login());
}

}  // namespace
