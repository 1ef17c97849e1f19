// qxapp --station on a real pty: the answers of a form are kept at every way a session can end
// (hang-up, end of input, SIGTERM, Ctrl-C, Ctrl-\, the idle bound), Ctrl-Z does nothing, the
// operator's command gets each file, and settings that cannot work are refused at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"
#include "e2e/spool.h"

namespace {

namespace fs = std::filesystem;
using qx::pty::Options;
using qx::pty::Process;
using qx::pty::slurp;
using qx::pty::Spool;
namespace key = qx::pty::key;

Options station(const Spool& spool, std::vector<std::string> more = {}) {
  Options o;
  o.args = {"--station", spool.path.string(), "/NOFADE"};
  o.args.insert(o.args.end(), more.begin(), more.end());
  return o;
}

// From the main menu into the site form, with "ab" in the handle and "Jo" in the first name.
void intoform(Process& p) {
  ASSERT_TRUE(p.wait_text("QuoRVaX Site Application")) << p.dump();
  for (int i = 0; i < 4; ++i) p.send(key::down);
  p.send(key::enter);
  ASSERT_TRUE(p.wait_text("Please Read Before You Apply")) << p.dump();
  p.send(" ");
  ASSERT_TRUE(p.wait_text("Personal Info")) << p.dump();
  p.send("ab\tJo");
  ASSERT_TRUE(p.wait_text("QS-AB.APP   ")) << p.dump();
  ASSERT_TRUE(p.wait_text("[Jo")) << p.dump();
}

const std::string kKept = "ab\xDEJo" + std::string(25, '\xDE');

TEST(Station, EveryWayOutKeepsTheAnswers) {
  struct Way {
    const char* name;
    std::function<void(Process&)> act;
    std::vector<std::string> args;
    bool told = true;  // the applicant's terminal is still there to be told what was kept
  };
  const Way ways[] = {
      {"hang-up", [](Process& p) { p.hang_up(); }, {}, false},
      {"SIGHUP", [](Process& p) { p.signal(SIGHUP); }, {}},
      {"SIGTERM", [](Process& p) { p.signal(SIGTERM); }, {}},
      {"Ctrl-C", [](Process& p) { p.send(key::ctrl_c); }, {}},
      {"Ctrl-\\", [](Process& p) { p.send("\x1c"); }, {}},
      {"idle bound", [](Process&) {}, {"--idle", "0.02"}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Spool spool;
    Process p(station(spool, way.args));
    intoform(p);
    way.act(p);
    ASSERT_TRUE(p.wait_exit()) << p.dump();
    const auto files = spool.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "QS-AB-UNFINISHED.APP");
    EXPECT_EQ(slurp(files[0]), kKept);
    // The staff's log has the window the applicant had, also once the terminal is gone.
    const std::string log = slurp(spool.path / "applications.jsonl");
    EXPECT_NE(log.find("\"status\":\"unfinished\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"cols\":80,\"rows\":25"), std::string::npos) << log;
    // After the screen is given back, one line names what was kept.
    if (way.told) {
      EXPECT_TRUE(
          p.screen().contains("qxapp: your answers were kept for the staff: "
                              "QS-AB-UNFINISHED.APP"))
          << p.dump();
    }
  }
}

TEST(Station, IdleBoundWarnsOnTheBottomRowFirst) {
  Spool spool;
  Process p(station(spool, {"--idle", "0.05"}));  // 3 s, the warning after 1.5 s
  intoform(p);
  ASSERT_TRUE(p.wait_text("this session ends in 2 seconds")) << p.dump();
  EXPECT_NE(p.screen().row_text(25).find("Press a key to stay"), std::string::npos) << p.dump();
  p.send("n");  // a key: the warning goes, the page's own row is back
  ASSERT_TRUE(p.wait_for([&] { return !p.screen().contains("this session ends"); })) << p.dump();
  EXPECT_TRUE(p.wait_text("[Jon")) << p.dump();
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_NE(p.screen().contains("the session has ended"), false) << p.dump();
}

// At the main menu with nothing moving (the program only tests for keys) the warning and the
// end come all the same.
TEST(Station, IdleBoundEndsAStillMenu) {
  Spool spool;
  Process p(station(spool, {"--idle", "0.05"}));
  ASSERT_TRUE(p.wait_text("QuoRVaX Site Application")) << p.dump();
  ASSERT_TRUE(p.wait_text("this session ends in 2 seconds")) << p.dump();
  ASSERT_TRUE(p.wait_exit()) << p.dump();
  EXPECT_TRUE(p.screen().contains("the session has ended")) << p.dump();
}

TEST(Station, CtrlZDoesNothing) {
  Spool spool;
  Process p(station(spool));
  intoform(p);
  p.send(key::ctrl_z);
  p.signal(SIGTSTP);
  p.send("e");
  ASSERT_TRUE(p.wait_text("[Joe")) << p.dump();
  EXPECT_FALSE(p.exited());
  EXPECT_TRUE(p.screen().alt_screen());
}

TEST(Station, OnSubmitGetsEachFileAndItsFailuresAreLogged) {
  Spool spool;
  const fs::path got = spool.path / "got";
  const fs::path script = spool.path / "notify.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> " << got.string() << "\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  Process p(station(spool, {"--on-submit", script.string()}));
  intoform(p);
  p.send(key::pgdn);
  p.send("\t\t\t\t");
  ASSERT_TRUE(p.wait_text("has been received as QS-AB.APP")) << p.dump();
  EXPECT_TRUE(p.screen().contains("A site needs to send no examples of work.")) << p.dump();
  const auto files = spool.files();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(p.wait_for([&] { return fs::exists(spool.path / "on-submit.log"); })) << p.dump();
  p.wait_for([&] { return slurp(spool.path / "on-submit.log").find('\n') != std::string::npos; });
  EXPECT_EQ(slurp(got), files[0].string() + "\n");
  EXPECT_NE(slurp(spool.path / "on-submit.log").find("exited with status 3"), std::string::npos)
      << slurp(spool.path / "on-submit.log");
}

TEST(Station, SettingsThatCannotWorkAreRefusedAtStart) {
  Spool spool;
  const std::string dir = spool.path.string();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--station", dir + "/none"}, "No such file or directory"},
      {{"--station", dir, "--idle", "0"}, "--idle takes minutes"},
      {{"--station", dir, "--idle", "ten"}, "--idle takes minutes"},
      {{"--idle", "5"}, "'--idle' needs --station DIR"},
      {{"--station", dir, "--contact", std::string(69, 'x')}, "room for 68"},
      {{"--station", dir, "--contact", "tab\there"}, "printable ASCII"},
      {{"--station", dir, "--on-submit", dir}, "not a program"},
      {{"--station", dir, "--via", "telnet"}, "--via takes ssh, web or door"},
      {{"--station", dir, "--port", "0"}, "--port takes a port from 1 to 65535"},
      {{"--station", dir, "--work-size", "16X"}, "--work-size takes a size"},
      {{"--station", dir, "--works-size", "-1"}, "--works-size takes a size"},
      {{"--station", dir, "--code-hours", "0"}, "--code-hours takes hours"},
      {{"--station", dir, "--host", "a b;c"}, "--host takes a host name"},
      {{"--station", dir, "--host", std::string(60, 'h')}, "the screen has room for 74"},
      {{"--send", "K7QW3MZP"}, "'--send' needs --station DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Options o;
    o.args = c.args;
    Process p(o);
    ASSERT_TRUE(p.wait_exit()) << p.dump();
    EXPECT_EQ(p.exit_code(), 2);
    EXPECT_TRUE(p.screen().contains(c.says)) << p.dump();
    EXPECT_FALSE(p.screen().alt_screen());
  }
}

}  // namespace
