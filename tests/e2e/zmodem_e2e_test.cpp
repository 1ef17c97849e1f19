// Works by ZMODEM from the instruction screen, the built qxapp on a pty: a board's caller on
// the board's pty (the door) and an applicant of the station, each pressing U after a finished
// application while Debian's sz, as their terminal's, sends on the pty; the works kept byte for
// byte, logged as come by ZMODEM, listed on the screen, and the screen whole again. A cancel, a
// work over the bound and a hang-up in the middle keep what came before them, and only that.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"
#include "e2e/spool.h"
#include "e2e/telnet_caller.h"
#include "e2e/zmodem_sender.h"

namespace {

namespace fs = std::filesystem;
using qx::pty::Options;
using qx::pty::Process;
using qx::pty::slurp;
using qx::pty::Spool;
using qx::pty::ZmodemSender;
namespace key = qx::pty::key;

struct Way {
  const char* name;
  bool door;  // a board's caller on the board's pty, else a station session
};
// A case prints as its name in gtest's output, not as its bytes.
void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

class ZmodemPty : public ::testing::TestWithParam<Way> {
 protected:
  Spool spool;
  std::unique_ptr<Process> p;

  void SetUp() override {
    // Each work at most 512 KiB.
    Options o;
    if (GetParam().door) {
      std::ofstream(spool.path / "door32.sys", std::ios::binary)
          << "0\r\n0\r\n38400\r\nThe Obsidian Gate\r\n42\r\nJo Rivers\r\nRavenfire\r\n100\r\n58\r\n"
             "1\r\n3\r\n";
      o.args = {"--door",      (spool.path / "door32.sys").string(),
                "--station",   (spool.path / "spool").string(),
                "--work-size", "512K",
                "/NOFADE"};
      o.ansi_bbs = true;
    } else {
      o.args = {"--station", (spool.path / "spool").string(), "--work-size", "512K", "/NOFADE"};
    }
    fs::create_directory(spool.path / "spool");
    p = std::make_unique<Process>(o);
  }
  // Through a MOD artist's application to the instruction screen.
  void apply() {
    ASSERT_TRUE(p->wait_text("QuoRVaX Site Application")) << p->dump();
    p->send(key::down);
    p->send(key::down);
    p->send("\r");
    ASSERT_TRUE(p->wait_text("Please Read Before You Apply")) << p->dump();
    p->send(" ");
    ASSERT_TRUE(p->wait_text("MOD Artist Application")) << p->dump();
    p->send("Jo");
    p->send(key::pgdn);
    ASSERT_TRUE(p->wait_text("Comments")) << p->dump();
    p->send("\t\t\t\t");
    ASSERT_TRUE(p->wait_text("press U to upload your works with Zmodem")) << p->dump();
  }
  // U, then sz on the pty as the terminal's until it ends; the screen is read again after.
  void upload(const std::vector<std::string>& files, ZmodemSender::Plan plan) {
    p->send("u");
    ASSERT_TRUE(p->wait_text("Start the Zmodem upload in your terminal")) << p->dump();
    p->set_reading(false);
    {
      plan.telnet = false;
      ZmodemSender sz(p->master(), files, plan);
      for (long end = qx::pty::monotonic_ms() + 20000;
           !sz.ended() && qx::pty::monotonic_ms() < end;)
        poll(nullptr, 0, 20);
      sz.finish();
    }
    p->set_reading(true);
  }
  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(spool.path / name, std::ios::binary) << bytes;
    return (spool.path / name).string();
  }
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> v;
    std::ifstream in(spool.path / "spool" / "applications.jsonl");
    for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
    return v;
  }
};

std::string module(std::size_t n, unsigned seed) {
  std::string s = "M.K.";
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  for (int i = 0; i < 4; ++i) s += std::string("\r\0", 2);  // telnet's Enter, as data
  for (std::size_t i = 0; i < n; ++i)
    s += static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
  return s;
}

TEST_P(ZmodemPty, TwoModulesUploadedAndListed) {
  apply();
  const std::string one = module(100000, 1), two = module(250000, 2);
  upload({put("tune.mod", one), put("Second Tune.xm", two)}, {});
  ASSERT_TRUE(p->wait_text("Zmodem: 2 works kept.")) << p->dump();
  ASSERT_TRUE(p->wait_text("2 of 8 tune.mod, Second_Tune.xm")) << p->dump();
  // Drawn whole again: the panel as it was, and the code's line on row 25.
  EXPECT_TRUE(p->screen().contains("has been received as QM-")) << p->dump();
  EXPECT_TRUE(p->screen().contains("press U to upload your works with Zmodem")) << p->dump();
  const std::vector<nlohmann::json> lines = log();
  ASSERT_EQ(lines.size(), 3u);
  const std::string session = lines[0]["session"];
  const fs::path works = spool.path / "spool" / session / "works";
  EXPECT_EQ(slurp(works / "tune.mod"), one);
  EXPECT_EQ(slurp(works / "Second_Tune.xm"), two);
  for (int i : {1, 2}) {
    EXPECT_EQ(lines[i]["kind"], "work");
    EXPECT_EQ(lines[i]["via"], "zmodem");
  }
  EXPECT_EQ(lines[1]["name"], "tune.mod");
  EXPECT_EQ(lines[2]["bytes"], static_cast<long>(two.size()));
  EXPECT_EQ(std::vector<std::string>({"Second_Tune.xm", "tune.mod"}), [&] {
    std::vector<std::string> v;  // nothing else in works/: the receiver's folder is gone
    for (const auto& f : fs::directory_iterator(works)) v.push_back(f.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }());
  // Keys are keys again: any key goes on to the menu.
  p->send(" ");
  EXPECT_TRUE(p->wait_text("QuoRVaX Site Application")) << p->dump();
  if (GetParam().door) {
    // To the end: a board's caller got only the ANSI-BBS set, from the start to the end.
    p->send(key::esc);
    ASSERT_TRUE(p->wait_text("late night art talks")) << p->dump();
    p->send(" ");
    ASSERT_TRUE(p->wait_exit()) << p->dump();
    EXPECT_EQ(qx::pty::outside_ansi_bbs(p->output()), std::vector<std::string>{});
  }
}

TEST_P(ZmodemPty, AWorkOverTheBoundIsNotKeptAndTheBoundIsNamed) {
  apply();
  const std::string one = module(1000, 5);
  upload({put("small.mod", one), put("huge.mod", module(600 << 10, 6))}, {});
  ASSERT_TRUE(
      p->wait_text("Zmodem: 1 work kept, then a bound: 8 works, 512 KiB each, 48 MiB in all."))
      << p->dump();
  ASSERT_TRUE(p->wait_text("1 of 8 small.mod")) << p->dump();
  const std::vector<nlohmann::json> lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["name"], "small.mod");
}

TEST_P(ZmodemPty, ACancelKeepsWhatCameBefore) {
  apply();
  const std::string one = module(1000, 3);
  upload({put("first.mod", one), put("big.mod", module(450 << 10, 4))},
         {.cancel_after = 200 << 10});
  ASSERT_TRUE(p->wait_text("the upload broke off; 1 work kept, nothing half kept")) << p->dump();
  ASSERT_TRUE(p->wait_text("1 of 8 first.mod")) << p->dump();
  const std::vector<nlohmann::json> lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      slurp(spool.path / "spool" / lines[0]["session"].get<std::string>() / "works" / "first.mod"),
      one);
  p->send(" ");
  EXPECT_TRUE(p->wait_text("QuoRVaX Site Application")) << p->dump();
}

TEST_P(ZmodemPty, AHangUpMidTransferEndsTheSessionWithWhatCameBefore) {
  apply();
  const std::string one = module(1000, 7);
  p->send("u");
  ASSERT_TRUE(p->wait_text("Start the Zmodem upload in your terminal")) << p->dump();
  p->set_reading(false);
  ZmodemSender sz(p->master(), {put("first.mod", one), put("big.mod", module(450 << 10, 8))},
                  {.telnet = false, .stall_after = 200 << 10});
  for (long end = qx::pty::monotonic_ms() + 10000;
       sz.sent() < (200 << 10) && qx::pty::monotonic_ms() < end;)
    poll(nullptr, 0, 20);
  sz.finish();
  p->hang_up();  // the line drops in the middle of the second file
  ASSERT_TRUE(p->wait_exit()) << p->dump();
  const std::vector<nlohmann::json> lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["name"], "first.mod");
  const fs::path works = spool.path / "spool" / lines[0]["session"].get<std::string>() / "works";
  EXPECT_EQ(slurp(works / "first.mod"), one);
  EXPECT_EQ(std::distance(fs::directory_iterator(works), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ZmodemPty,
                         ::testing::Values(Way{"door", true}, Way{"station", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ways a board hands the door its caller's socket, each with sz behind the caller: the
// caller's telnet socket inherited (DOOR32.SYS comm type 2; the telnet client speaks binary,
// agreeing when asked or, behind a board that left its own offer unanswered, already), a
// raw socket inherited (a board's relay, its own telnet already taken out), and a raw socket on
// a local TCP port that the door connects to (`--connect`). The bytes pass through the door's
// socket machine whole.
struct SocketWay {
  const char* name;
  bool raw;      // the socket carries no telnet: --raw
  bool connect;  // the board listens and the door connects: --connect
  bool binary_already = false;  // the caller leaves the door's request for binary unanswered
};

void PrintTo(const SocketWay& w, std::ostream* os) { *os << w.name; }

class ZmodemSocket : public ::testing::TestWithParam<SocketWay> {};

TEST_P(ZmodemSocket, ABoardsCallerAppliesAndUploadsTwoModules) {
  const SocketWay way = GetParam();
  Spool spool;
  fs::create_directory(spool.path / "spool");
  // The caller's end, and the door's: inherited from a socket pair, or connected to the board's
  // listening TCP socket on the loopback.
  int caller = -1, door = -1, listener = -1;
  std::string port;
  if (way.connect) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = std::to_string(ntohs(a.sin_port));
  } else {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    caller = sv[0];
    door = sv[1];
  }
  // ENiGMA's DOOR32.SYS for a socket door names no handle: -1.
  std::ofstream(spool.path / "door32.sys", std::ios::binary)
      << "2\r\n"
      << door << "\r\n38400\r\nThe Obsidian Gate\r\n42\r\nJo Rivers\r\nRavenfire\r\n"
      << "100\r\n58\r\n1\r\n3\r\n";
  std::vector<std::string> args = {QXAPP_PATH, "--door", (spool.path / "door32.sys").string(),
                                   "--station", (spool.path / "spool").string()};
  if (way.raw) args.push_back("--raw");
  if (way.connect) args.insert(args.end(), {"--connect", "127.0.0.1:" + port});
  const pid_t pid = fork();
  if (pid == 0) {
    if (caller >= 0) close(caller);
    const int null = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(QXAPP_PATH, argv.data());
    _exit(127);
  }
  if (way.connect) {
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(caller, 0);
  } else {
    close(door);
  }
  qx::pty::TelnetCaller c(caller, 25, 80, way.raw);
  ASSERT_TRUE(c.wait_text("QuoRVaX Site Application")) << c.dump();
  c.say(key::down);
  c.say(key::down);
  c.say("\r");
  ASSERT_TRUE(c.wait_text("Please Read Before You Apply")) << c.dump();
  c.say(" ");
  ASSERT_TRUE(c.wait_text("MOD Artist Application")) << c.dump();
  c.say("\tJo\t21");
  ASSERT_TRUE(c.wait_text("Age..:[21]")) << c.dump();
  c.say(key::pgdn);
  ASSERT_TRUE(c.wait_text("Comments")) << c.dump();
  c.say("Hi\t\t\t\t");
  ASSERT_TRUE(c.wait_text("press U to upload your works with Zmodem")) << c.dump();
  c.say("U");
  ASSERT_TRUE(c.wait_text("Start the Zmodem upload in your terminal")) << c.dump();
  const std::string one = module(200000, 9), two = module(100000, 10);
  std::ofstream(spool.path / "one.mod", std::ios::binary) << one;
  std::ofstream(spool.path / "two.s3m", std::ios::binary) << two;
  {
    ZmodemSender sz(caller, {(spool.path / "one.mod").string(), (spool.path / "two.s3m").string()},
                    {.telnet = !way.raw, .binary = true, .binary_already = way.binary_already});
    for (long end = qx::pty::monotonic_ms() + 20000; !sz.ended() && qx::pty::monotonic_ms() < end;)
      poll(nullptr, 0, 20);
    EXPECT_EQ(sz.finish(), 0);
  }
  ASSERT_TRUE(c.wait_text("Zmodem: 2 works kept.")) << c.dump();
  ASSERT_TRUE(c.wait_text("2 of 8 one.mod, two.s3m")) << c.dump();
  std::ifstream in(spool.path / "spool" / "applications.jsonl");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"], "finished");
  EXPECT_EQ(lines[1]["via"], "zmodem");
  // Every line names the caller as the drop file does: its terminal, node and user record. A
  // socket pair has no address, and the board's relay on the loopback is not the caller's.
  for (const nlohmann::json& line : lines) {
    EXPECT_EQ(line["term"], "ansi-bbs");
    EXPECT_EQ(line["node"], 3);
    EXPECT_EQ(line["user_record"], 42);
    EXPECT_EQ(line["board"], "The Obsidian Gate");
    EXPECT_EQ(line["peer"], nullptr);
  }
  const fs::path works = spool.path / "spool" / lines[0]["session"].get<std::string>() / "works";
  EXPECT_EQ(slurp(works / "one.mod"), one);
  EXPECT_EQ(slurp(works / "two.s3m"), two);
  const auto files = [&] {
    std::vector<fs::path> v;
    for (const auto& f : fs::directory_iterator(works.parent_path()))
      if (f.is_regular_file() && f.path().filename().string()[0] != '.') v.push_back(f.path());
    return v;
  }();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(slurp(files[0]).substr(0, 16), "Ravenfire\xDEJo\xDE" "21\xDE");
  // Keys are keys again, and the door ends as it should.
  c.say(" ");
  ASSERT_TRUE(c.wait_text("QuoRVaX Site Application")) << c.dump();
  c.say(key::esc);
  ASSERT_TRUE(c.wait_text("late night art talks")) << c.dump();
  c.say(" ");
  int status = -1;
  for (long end = qx::pty::monotonic_ms() + 10000;
       waitpid(pid, &status, WNOHANG) == 0 && qx::pty::monotonic_ms() < end;)
    c.take(20);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Only the ANSI-BBS set, before, between and after the transfer.
  EXPECT_EQ(qx::pty::outside_ansi_bbs(c.seen()), std::vector<std::string>{});
  // No telnet on a raw socket: not one command.
  if (way.raw) {
    EXPECT_EQ(c.commands(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ZmodemSocket,
                         ::testing::Values(SocketWay{"telnet", false, false},
                                           SocketWay{"telnet_binary_unanswered", false, false, true},
                                           SocketWay{"raw", true, false},
                                           SocketWay{"connect_raw", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
