// qxapp --door on a board's pty: the caller's alias in the handle, the board's hang-up (SIGHUP,
// a SIGTERM some seconds later) keeping the answers, the minutes left ending the session, a
// caller without ANSI sent back, and drop files that cannot be used refused at start.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"

namespace {

namespace fs = std::filesystem;
using qx::pty::Options;
using qx::pty::Process;
namespace key = qx::pty::key;

struct Board {
  fs::path path;
  Board() {
    char name[] = "/tmp/qxboardXXXXXX";
    path = mkdtemp(name);
    fs::create_directory(spool());
  }
  ~Board() { fs::remove_all(path); }
  fs::path spool() const { return path / "spool"; }
  // A DOOR32.SYS for a caller on the board's pty (comm type 0), its lines changed by `lines`.
  fs::path door32(std::vector<std::string> lines = {}, const char* name = "door32.sys") const {
    std::vector<std::string> l = {"0",  "0",         "38400",     "The Obsidian Gate", "42",
                                  "Jo Rivers", "Ravenfire", "100", "58", "1", "3"};
    for (std::size_t i = 0; i < lines.size() && i < l.size(); ++i)
      if (!lines[i].empty()) l[i] = lines[i];
    std::ofstream out(path / name, std::ios::binary);
    for (const std::string& s : l) out << s << "\r\n";
    return path / name;
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> v;
    for (const auto& s : fs::directory_iterator(spool()))
      if (s.is_directory())
        for (const auto& f : fs::directory_iterator(s.path())) v.push_back(f.path());
    return v;
  }
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> v;
    std::ifstream in(spool() / "applications.jsonl");
    for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
    return v;
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Options door(const Board& b, const fs::path& dropfile) {
  Options o;
  o.args = {"--door", dropfile.string(), "--station", b.spool().string(), "/NOFADE"};
  o.ansi_bbs = true;
  return o;
}

// From the main menu into the site form; the handle starts with the alias, "Jo" is typed in the
// first name.
void intoform(Process& p) {
  ASSERT_TRUE(p.wait_text("QuoRVaX Site Application")) << p.dump();
  for (int i = 0; i < 4; ++i) p.send(key::down);
  p.send(key::enter);
  ASSERT_TRUE(p.wait_text("Please Read Before You Apply")) << p.dump();
  p.send(" ");
  ASSERT_TRUE(p.wait_text("[Ravenfire")) << p.dump();
  p.send("\tJo");
  ASSERT_TRUE(p.wait_text("QS-RAVEN.APP")) << p.dump();
  ASSERT_TRUE(p.wait_text("[Jo")) << p.dump();
}

const std::string kKept = "Ravenfire\xDEJo" + std::string(25, '\xDE');

TEST(DoorPty, HangUpKeepsTheAnswersBeforeTheBoardsTerm) {
  Board b;
  Process p(door(b, b.door32()));
  intoform(p);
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
}

TEST(DoorPty, AnAliasLeftAloneIsNotKept) {
  Board b;
  Process p(door(b, b.door32()));
  ASSERT_TRUE(p.wait_text("QuoRVaX Site Application")) << p.dump();
  for (int i = 0; i < 4; ++i) p.send(key::down);
  p.send(key::enter);
  ASSERT_TRUE(p.wait_text("Please Read Before You Apply")) << p.dump();
  p.send(" ");
  ASSERT_TRUE(p.wait_text("[Ravenfire")) << p.dump();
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

TEST(DoorPty, UnusableStartsAreRefused) {
  Board b;
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{"--door", (b.path / "none.sys").string(), "--station", b.spool().string()},
       "drop file " + (b.path / "none.sys").string() + ": No such file or directory"},
      {{"--door", b.door32({"", "", "", "", "", "", "", "", "lots"}, "bad.sys").string(), "--station",
        b.spool().string()},
       "line 9 (minutes left): 'lots' is not"},
      {{"--door", b.door32().string()}, "option '--door' needs --station DIR"},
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

}  // namespace
