// The station as applicants reach it: Debian's sshd started from docs/station/sshd_config
// (paths adapted: a private port on 127.0.0.1, key login for the user running the test, files
// in a temporary directory; ForceCommand as in the recipe) and real `ssh -tt` clients in tmux.
// Skipped, saying why, only where sshd cannot be started at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/spool.h"
#include "shell.h"

namespace {

namespace fs = std::filesystem;
using qx::pty::slurp;
using qx::test::quoted;
using qx::test::run;

// Milliseconds on the monotonic clock, which a change of the wall clock does not move; only
// differences between two calls mean anything.
long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// Polls `cond` about every 20 ms until it holds or the time is up. The condition is tested before
// the deadline, so it runs at least once, and a slow one can go past the timeout.
template <class F>
bool eventually(F cond, int timeout_ms = 15000) {
  const long deadline = now_ms() + timeout_ms;
  while (!cond()) {
    if (now_ms() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The port in the address stays 0, so bind lets the kernel pick a free one and getsockname reads
// it back. The socket is closed again because sshd has to bind that port itself.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Whether something listens on the loopback port: the connection is made and closed at once, with
// no SSH spoken over it.
bool accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The recipe's sshd_config with the lines a test must change replaced, and the test's own
// added.
std::string adapted(const std::map<std::string, std::string>& set) {
  std::istringstream in(slurp(fs::path(QX_SOURCE_DIR) / "docs/station/sshd_config"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The keyword is the text before the first space, compared exactly. A comment line such as "#
    // Port" has the word "#" and stays.
    const std::string word = line.substr(0, line.find(' '));
    if (set.count(word) == 0) out += line + "\n";
  }
  // sshd takes the first value it finds for most keywords, so appending works only because the
  // recipe's own lines for these keywords were dropped above.
  for (const auto& [k, v] : set) out += k + " " + v + "\n";
  return out;
}

// One sshd of the station in a temporary directory, and tmux with ssh clients to it.
class Sshd {
 public:
  // Builds the folder, keys and configuration, then starts sshd and waits until it listens. A step
  // that fails puts its reason in why_, so why_not() must be checked before use; the destructor
  // copes with a half-built object. `extra` is glued to the end of the forced command and so must
  // start with a space.
  explicit Sshd(const std::string& extra = "") {
    char name[] = "/tmp/qxsshXXXXXX";
    dir_ = mkdtemp(name);
    spool_ = dir_ / "spool";
    fs::create_directory(spool_);
    const passwd* pw = getpwuid(getuid());
    if (!pw) {
      why_ = "no account for this user";
      return;
    }
    user_ = pw->pw_name;
    // sshd runs a forced command through the account's login shell, so with nologin no session
    // could start.
    if (std::string(pw->pw_shell).find("nologin") != std::string::npos) {
      why_ = "this user's shell is " + std::string(pw->pw_shell);
      return;
    }
    const std::string d = dir_.string();
    // An empty passphrase and no standard input keep ssh-keygen from waiting for an answer. run()
    // returns once the command has ended, so the key files can be used by the lines after it.
    run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key </dev/null >/dev/null 2>&1");
    run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/client_key </dev/null >/dev/null 2>&1");
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    port_ = free_port();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before sshd reads it.
    std::ofstream(dir_ / "sshd_config") << adapted({
        {"Port", std::to_string(port_)},
        {"ListenAddress", "127.0.0.1"},
        {"HostKey", d + "/host_key"},
        {"PidFile", d + "/sshd.pid"},
        {"AllowUsers", user_},
        {"PermitRootLogin", "prohibit-password"},
        {"PubkeyAuthentication", "yes"},
        {"PasswordAuthentication", "no"},
        {"PermitEmptyPasswords", "no"},
        {"AuthorizedKeysFile", d + "/authorized_keys"},
        {"StrictModes", "no"},  // the temporary directory is the test's, not the account's
        {"ForceCommand", std::string(QXAPP_PATH) + " --station " + spool_.string() + extra},
    });
    if (getuid() == 0) fs::create_directories("/run/sshd");  // privilege separation
    // With -t sshd checks the configuration and keys and exits, silent when all is well; any
    // output, a warning too, is taken as a reason not to start.
    const std::string check = run("/usr/sbin/sshd -t -f " + d + "/sshd_config 2>&1");
    if (!check.empty()) {
      why_ = "sshd -t: " + check;
      return;
    }
    pid_ = fork();
    // The child gets its own process group, so a Ctrl-C at the terminal of the test run does not
    // reach sshd directly. With -D sshd stays in the foreground, which makes pid_ the daemon
    // itself, to be signalled and waited for.
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (d + "/sshd_config").c_str(), "-E",
            (d + "/sshd.log").c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves without running the exit handlers or flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    if (!eventually([&] { return accepts(port_); }, 5000)) why_ = "sshd did not listen";
    // A socket name made of the process id and port keeps this tmux server apart from the user's
    // own and from other tests', and /dev/null as its configuration shuts out personal settings.
    tmux_ = "tmux -f /dev/null -L qxssh" + std::to_string(getpid()) + "p" + std::to_string(port_);
  }
  // The order matters: the clients go first, then the listening sshd, then the sessions get up to
  // 5 s, and the folder they write to goes last. The pattern '[-]-station' matches "--station" but
  // not its own text, so pgrep does not find the shell that runs it.
  ~Sshd() {
    if (!tmux_.empty()) run(tmux_ + " kill-server >/dev/null 2>&1");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // Sessions still ending (their connections closed above) are given a moment.
    eventually([&] { return run("pgrep -f -- '[-]-station " + spool_.string() + "'").empty(); },
               5000);
    fs::remove_all(dir_);
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const std::string& why_not() const { return why_; }
  std::string log() const { return slurp(dir_ / "sshd.log"); }
  const fs::path& spool() const { return spool_; }

  // A client in a tmux window of cols x rows, as an applicant would start it. With `keep`, the
  // window stays, showing what the client showed last, once the client has ended.
  // `command`: words given to ssh after the account.
  void connect(const std::string& name, int cols = 80, int rows = 25, bool keep = false,
               const std::string& command = "") {
    const std::string ssh = "exec ssh -tt -p " + std::to_string(port_) + " -i " +
                            (dir_ / "client_key").string() +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                            " -o LogLevel=ERROR -o BatchMode=yes " +
                            user_ + "@127.0.0.1" + (command.empty() ? "" : " " + command);
    const std::string kept = keep ? " \\; set-option -t " + name + " remain-on-exit on" : "";
    run(tmux_ + " new-session -d -s " + name + " -x " + std::to_string(cols) + " -y " +
        std::to_string(rows) + " " + quoted(ssh) + kept);
  }
  // An ssh command without a terminal, as an applicant's other window runs one: `words` (shell
  // words) after the account.
  std::string ssh(const std::string& words) const {
    return "ssh -p " + std::to_string(port_) + " -i " + (dir_ / "client_key").string() +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
           " -o BatchMode=yes " +
           user_ + "@127.0.0.1 " + words;
  }
  // Runs ssh(words) with `input` as its standard input: what it printed and its exit status.
  std::pair<std::string, int> send(const std::string& words, const std::string& input) const {
    const std::string out = run(ssh(words) + " <" + quoted(input) + " 2>&1; echo \"status=$?\"");
    const std::size_t at = out.rfind("status=");
    return {out.substr(0, at), std::stoi(out.substr(at + 7))};
  }
  int port() const { return port_; }
  std::string screen(const std::string& name) const {
    return run(tmux_ + " capture-pane -p -t " + name + " 2>/dev/null");
  }
  bool shows(const std::string& name, const std::string& text, int timeout_ms = 15000) const {
    return eventually([&] { return screen(name).find(text) != std::string::npos; }, timeout_ms);
  }
  // tmux key names ("Down", "Tab", "C-z") or, with `literal`, text typed as it stands.
  void keys(const std::string& name, const std::string& keys, bool literal = false) const {
    run(tmux_ + " send-keys -t " + name + (literal ? " -l " : " ") + keys);
  }
  void type(const std::string& name, const std::string& text) const {
    keys(name, quoted(text), true);
  }
  bool alive(const std::string& name) const {
    return run(tmux_ + " has-session -t " + name + " 2>/dev/null && echo yes") == "yes\n";
  }
  pid_t client(const std::string& name) const {
    return std::stoi("0" + run(tmux_ + " display-message -p -t " + name + " '#{pane_pid}'"));
  }
  // The names in works/ of every session folder, hidden ones too.
  std::vector<std::string> works() const {
    std::vector<std::string> v;
    for (const auto& s : fs::directory_iterator(spool_))
      if (fs::is_directory(s.path() / "works"))
        for (const auto& f : fs::directory_iterator(s.path() / "works"))
          v.push_back(f.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  // The files of every session folder (not the hidden ones being written).
  std::vector<fs::path> files() const {
    std::vector<fs::path> v;
    for (const auto& s : fs::directory_iterator(spool_))
      if (s.is_directory())
        for (const auto& f : fs::directory_iterator(s.path()))
          if (f.path().filename().string()[0] != '.' && !f.is_directory()) v.push_back(f.path());
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  fs::path dir_, spool_;
  // An empty why_ means that sshd is up. tmux_ is the start of each tmux command and stays empty
  // until sshd has been forked, which tells the destructor whether there may be a server to stop.
  std::string user_, why_, tmux_;
  int port_ = 0;
  // Stays -1 if sshd was never forked or the fork failed. The destructor signals only a positive
  // id, because kill with -1 would go to every process the user may signal.
  pid_t pid_ = -1;
};

// `why` must come in empty, as the result is read from it; if several tools are missing, the last
// one tested is named.
bool tools_missing(std::string& why) {
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"})
    if (access(tool, X_OK) != 0) why = std::string(tool) + " is not installed";
  if (run("command -v tmux").empty()) why = "tmux is not installed";
  return !why.empty();
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body, once
// per test since it declares `why`. The Sshd lives until the test ends.
#define START_SSHD(name, ...)                  \
  std::string why;                             \
  if (tools_missing(why)) GTEST_SKIP() << why; \
  Sshd name{__VA_ARGS__};                      \
  if (!name.why_not().empty()) GTEST_SKIP() << name.why_not();

// From the main menu of client `c` into the site form.
void intosite(const Sshd& s, const std::string& c) {
  // Each screen is awaited before the next key, so that no key lands on the wrong one. A failed
  // ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(s.shows(c, "QuoRVaX Site Application")) << s.screen(c) << s.log();
  for (int i = 0; i < 4; ++i) s.keys(c, "Down");
  s.keys(c, "Enter");
  ASSERT_TRUE(s.shows(c, "Please Read Before You Apply")) << s.screen(c);
  s.keys(c, "Space");
  ASSERT_TRUE(s.shows(c, "Personal Info")) << s.screen(c);
}

// The expected file: `n` fields, each ended by the byte DE, with missing ones empty. app({"ab",
// "Jo"}, 26) is "ab", DE, "Jo" and 25 more DE.
std::string app(std::vector<std::string> texts, std::size_t n) {
  texts.resize(n);
  std::string s;
  for (const auto& t : texts) s += t + '\xDE';
  return s;
}

TEST(StationSsh, SiteApplicationReceivedAndReadBack) {
  START_SSHD(sshd);
  const std::string c = "a";
  sshd.connect(c);
  intosite(sshd, c);
  sshd.type(c, "Mr. X-1");
  sshd.keys(c, "Tab");
  sshd.type(c, "Joe");
  sshd.keys(c, "Tab");
  sshd.keys(c, "C-z");  // does nothing: no shell to come back to
  sshd.type(c, "23");
  // These fields were typed after Ctrl-Z, so seeing them shows that the session still takes keys.
  ASSERT_TRUE(sshd.shows(c, "QS-MRX1.APP ")) << sshd.screen(c);
  ASSERT_TRUE(sshd.shows(c, "[23]")) << sshd.screen(c);
  sshd.keys(c, "Tab");
  sshd.type(c, "5551234567");
  sshd.keys(c, "PgDn");
  ASSERT_TRUE(sshd.shows(c, "Comments")) << sshd.screen(c);
  sshd.type(c, "Hello there");
  for (int i = 0; i < 4; ++i) sshd.keys(c, "Tab");
  ASSERT_TRUE(sshd.shows(c, "has been received as QS-MRX1.APP")) << sshd.screen(c);
  const auto files = sshd.files();
  ASSERT_EQ(files.size(), 1u);
  // Date, time and eight characters from a set of 32: the digits 2 to 9 and the small letters
  // without i and o.
  EXPECT_TRUE(std::regex_match(files[0].parent_path().filename().string(),
                               std::regex(R"(\d{8}-\d{6}-[2-9a-hj-np-z]{8})")));
  EXPECT_EQ(files[0].filename(), "QS-MRX1.APP");
  std::vector<std::string> want = {"Mr. X-1", "Joe", "23", "5551234567"};
  // Four answers padded to 22 make the comment line field 23; app() then fills up to 26.
  want.resize(22);
  want.push_back("Hello there");
  EXPECT_EQ(slurp(files[0]), app(want, 26));
  const std::string log = slurp(sshd.spool() / "applications.jsonl");
  EXPECT_NE(log.find("\"status\":\"finished\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"peer\":\"127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("\"cols\":80,\"rows\":25"), std::string::npos) << log;
  const std::string read = run(std::string(QXAPP_PATH) + " --read --json " + files[0].string());
  EXPECT_NE(read.find("\"status\":\"finished\""), std::string::npos) << read;
  EXPECT_NE(read.find("\"value\":\"Mr. X-1\""), std::string::npos) << read;
  // Any key, Esc at the menu, a key on the greetings: the session and the connection end.
  sshd.keys(c, "Space");
  ASSERT_TRUE(sshd.shows(c, "QuoRVaX Site Application")) << sshd.screen(c);
  sshd.keys(c, "Escape");
  // The menu's title going away is the sign that the next key will reach the greetings and not the
  // menu.
  ASSERT_TRUE(
      eventually([&] { return sshd.screen(c).find("Site Application") == std::string::npos; }));
  sshd.keys(c, "Space");
  EXPECT_TRUE(eventually([&] { return !sshd.alive(c); })) << sshd.screen(c);
}

TEST(StationSsh, TwoSessionsWithTheSameHandleKeepTwoFiles) {
  START_SSHD(sshd);
  // Both clients are taken through each step together, so the two sessions are open at the same
  // time.
  for (const char* c : {"a", "b"}) sshd.connect(c);
  for (const char* c : {"a", "b"}) intosite(sshd, c);
  for (const char* c : {"a", "b"}) {
    // Both handles give QS-AB.APP but differ inside the file, so the contents show that neither
    // session overwrote the other.
    sshd.type(c, std::string(c) == "a" ? "ab" : "a-b");  // the same stem
    sshd.keys(c, "PgDn");
  }
  for (const char* c : {"a", "b"})
    for (int i = 0; i < 4; ++i) sshd.keys(c, "Tab");
  for (const char* c : {"a", "b"})
    ASSERT_TRUE(sshd.shows(c, "has been received as QS-AB.APP")) << sshd.screen(c);
  const auto files = sshd.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0].parent_path(), files[1].parent_path());
  std::vector<std::string> got = {slurp(files[0]), slurp(files[1])};
  // The folder order does not tell which client came first, so the contents are sorted; "a-b"
  // comes first because '-' has a lower code than 'b'.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{app({"a-b"}, 26), app({"ab"}, 26)}));
}

TEST(StationSsh, ClientKilledMidFormKeepsTheAnswers) {
  START_SSHD(sshd);
  const std::string c = "a";
  sshd.connect(c);
  intosite(sshd, c);
  sshd.type(c, "ab");
  sshd.keys(c, "Tab");
  sshd.type(c, "Jo");
  ASSERT_TRUE(sshd.shows(c, "[Jo")) << sshd.screen(c);
  const pid_t ssh = sshd.client(c);
  ASSERT_GT(ssh, 0);
  const long killed = now_ms();
  // SIGKILL gives ssh no chance to say goodbye, so the station has only the lost connection to go
  // by.
  kill(ssh, SIGKILL);
  ASSERT_TRUE(eventually([&] { return sshd.files().size() == 1; })) << sshd.log();
  std::printf("unfinished answers kept %ld ms after the client was killed\n", now_ms() - killed);
  const fs::path f = sshd.files()[0];
  EXPECT_EQ(f.filename(), "QS-AB-UNFINISHED.APP");
  EXPECT_EQ(slurp(f), app({"ab", "Jo"}, 26));
  const std::string read = run(std::string(QXAPP_PATH) + " --read --json " + f.string());
  EXPECT_NE(read.find("\"status\":\"unfinished\""), std::string::npos) << read;
}

// Ctrl-C mid-form: once the screen is given back the applicant is told what was kept. A command
// on the line, or no terminal asked for: the applicant is told how to connect.
TEST(StationSsh, TheApplicantIsToldWhatWasKeptAndHowToConnect) {
  START_SSHD(sshd);
  const std::string c = "a";
  sshd.connect(c, 80, 25, true);
  intosite(sshd, c);
  sshd.type(c, "ab");
  ASSERT_TRUE(sshd.shows(c, "[ab")) << sshd.screen(c);
  sshd.keys(c, "C-c");
  EXPECT_TRUE(sshd.shows(c, "qxapp: your answers were kept for the staff: QS-AB-UNFINISHED.APP"))
      << sshd.screen(c);
  EXPECT_TRUE(std::regex_search(
      sshd.screen(c),
      std::regex("qxapp: to continue where you stopped: ssh -t -p " +
                 std::to_string(sshd.port()) + " apply@\\S+ resume [2-9A-HJ-NP-Z]{8}\n")))
      << sshd.screen(c);
  ASSERT_EQ(sshd.files().size(), 1u);
  EXPECT_EQ(sshd.files()[0].filename(), "QS-AB-UNFINISHED.APP");
  // Without a terminal: a command, and none.
  const auto [listed, listed_status] = sshd.send("ls", "/dev/null");
  EXPECT_NE(listed.find("to apply, connect without one: ssh -p "), std::string::npos) << listed;
  EXPECT_EQ(listed_status, 2);
  const auto [none, none_status] = sshd.send("", "/dev/null");
  EXPECT_NE(none.find("qxapp: connect with 'ssh -t' to apply"), std::string::npos) << none;
  EXPECT_EQ(none_status, 2);
}

TEST(StationSsh, IdleSessionEndsAndKeepsTheAnswers) {
  // 0.05 minutes is 3 s, so intosite() has to get each key in within that time of the one before.
  START_SSHD(sshd, " --idle 0.05");
  const std::string c = "a";
  sshd.connect(c);
  intosite(sshd, c);
  sshd.type(c, "ab");
  ASSERT_TRUE(sshd.shows(c, "this session ends in 2 seconds")) << sshd.screen(c);
  EXPECT_TRUE(eventually([&] { return !sshd.alive(c); })) << sshd.screen(c);
  const auto files = sshd.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "QS-AB-UNFINISHED.APP");
  EXPECT_EQ(slurp(files[0]), app({"ab"}, 26));
}

// From the main menu of client `c` through an artist's form (handle "ab") to the instruction
// screen; the code it shows.
std::string artist(const Sshd& s, const std::string& c) {
  // EXPECT is used because ASSERT needs a function returning void. The walk goes on after a
  // failure and ends in an empty code, which callers must check for.
  EXPECT_TRUE(s.shows(c, "QuoRVaX Site Application")) << s.screen(c) << s.log();
  s.keys(c, "Down");
  s.keys(c, "Enter");
  EXPECT_TRUE(s.shows(c, "Please Read Before You Apply")) << s.screen(c);
  s.keys(c, "Space");
  EXPECT_TRUE(s.shows(c, "Artist Application")) << s.screen(c);
  s.type(c, "ab");
  s.keys(c, "PgDn");
  EXPECT_TRUE(s.shows(c, "Comments")) << s.screen(c);
  for (int i = 0; i < 4; ++i) s.keys(c, "Tab");
  EXPECT_TRUE(s.shows(c, "has been received as QA-AB.APP")) << s.screen(c);
  std::smatch m;
  // The match points into this string, so it has to be a named variable that outlives the use of
  // m[1].
  const std::string screen = s.screen(c);
  if (!std::regex_search(screen, m, std::regex("send ([2-9A-HJ-NP-Z]{8}) FILE < FILE"))) return "";
  return m[1];
}

// sha256sum prints 64 hex digits and then the file name; only the digits are kept, and a file that
// cannot be read gives an empty string.
std::string sha256(const fs::path& p) { return run("sha256sum " + p.string()).substr(0, 64); }

fs::path writefile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

TEST(StationSshWorks, AnArtistSendsTwoWorksWithTheCommandTheScreenShows) {
  START_SSHD(sshd);
  const std::string c = "a";
  sshd.connect(c);
  const std::string code = artist(sshd, c);
  ASSERT_FALSE(code.empty()) << sshd.screen(c);
  // The command names the port the applicant came to.
  EXPECT_NE(sshd.screen(c).find("ssh -p " + std::to_string(sshd.port()) + " apply@"),
            std::string::npos)
      << sshd.screen(c);
  ASSERT_TRUE(sshd.shows(c, "Works for code " + code + ": none yet")) << sshd.screen(c);
  std::string binary;
  for (unsigned i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7919 + i / 251) & 255);
  const fs::path one = writefile(sshd.spool().parent_path() / "one", binary);
  const fs::path two = writefile(sshd.spool().parent_path() / "two",
                                 "\x1B[1;36mQuoRVaX\x1B[0m\r\n\x1A" + std::string("SAUCE00"));
  // The code in small letters, and the name as several words.
  std::string lower = code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
  const auto [out1, status1] = sshd.send("send " + lower + " My Piece.bin", one.string());
  EXPECT_EQ(status1, 0) << out1;
  EXPECT_EQ(out1.find("Kept My_Piece.bin: 300000 bytes, SHA-256 " + sha256(one)), 0u) << out1;
  ASSERT_TRUE(sshd.shows(c, "Works for code " + code + ": 1 of 8 My_Piece.bin")) << sshd.screen(c);
  const auto [out2, status2] = sshd.send("send " + code + " logo.ans", two.string());
  EXPECT_EQ(status2, 0) << out2;
  ASSERT_TRUE(sshd.shows(c, "2 of 8 My_Piece.bin, logo.ans")) << sshd.screen(c);
  const auto files = sshd.files();
  ASSERT_EQ(files.size(), 1u);
  const fs::path works = files[0].parent_path() / "works";
  EXPECT_EQ(slurp(works / "My_Piece.bin"), binary);
  EXPECT_EQ(slurp(works / "logo.ans"), slurp(two));
  std::vector<nlohmann::json> lines;
  std::istringstream log(slurp(sshd.spool() / "applications.jsonl"));
  for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["kind"], "artist");
  EXPECT_EQ(lines[0]["via"], "ssh");
  for (int i : {1, 2}) {
    EXPECT_EQ(lines[i]["kind"], "work");
    EXPECT_EQ(lines[i]["session"], lines[0]["session"]);
    EXPECT_EQ(lines[i]["via"], "ssh");
    EXPECT_EQ(lines[i]["sha256"], sha256(works / lines[i]["name"].get<std::string>()));
    EXPECT_EQ(lines[i]["path"], lines[0]["session"].get<std::string>() + "/works/" +
                                    lines[i]["name"].get<std::string>());
    EXPECT_TRUE(lines[i]["peer"].get<std::string>().starts_with("127.0.0.1:"));
  }
  EXPECT_EQ(lines[1]["bytes"], 300000);
  // Names kept as the page keeps them: each byte not printable ASCII, a tab too, as "_", and a
  // name longer than a command used to be cut to 64 characters with its extension.
  const struct {
    std::string given, kept;
  } names[] = {
      {"Caf\xC3\xA9.ans", "Caf__.ans"},
      {"a\tb.ans", "a_b.ans"},
      {std::string(600, 'a') + ".ans", std::string(60, 'a') + ".ans"},
  };
  for (const auto& n : names) {
    const auto [out, status] = sshd.send(quoted("send " + code + " " + n.given), two.string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("Kept " + n.kept + ": "), 0u) << out;
    EXPECT_EQ(slurp(works / n.kept), slurp(two)) << n.kept;
  }
  // The session goes on as before: any key, and the menu.
  sshd.keys(c, "Space");
  EXPECT_TRUE(sshd.shows(c, "QuoRVaX Site Application")) << sshd.screen(c);
}

TEST(StationSshWorks, BadSendsGetOneLineAndLoseNothingKept) {
  START_SSHD(sshd, " --works 3 --work-size 1K");
  const std::string c = "a";
  sshd.connect(c);
  const std::string code = artist(sshd, c);
  ASSERT_FALSE(code.empty()) << sshd.screen(c);
  const fs::path dir = sshd.spool().parent_path();
  const fs::path kilo = writefile(dir / "kilo", std::string(1024, 'k'));
  const fs::path over = writefile(dir / "over", std::string(1025, 'o'));
  const fs::path empty = writefile(dir / "empty", "");
  EXPECT_EQ(sshd.send("send " + code + " kilo", kilo.string()).second, 0);
  const auto one_line = [](const std::string& out) {
    return !out.empty() && out.find('\n') == out.size() - 1;
  };
  const struct {
    std::string words, input, says;
  } cases[] = {
      {"send " + code + " over", over.string(), "more than 1 KiB, the most one work may have"},
      {"send " + code + " empty", empty.string(), "the work was empty"},
      {"send 23456789 x", kilo.string(), "No application has the code 23456789"},
      {"send " + code.substr(0, 7) + " x", kilo.string(), "There is no code like that"},
      {quoted("send " + code + "\nid"), kilo.string(), "There is no code like that"},
      {quoted("send " + code + "; id"), kilo.string(), "There is no code like that"},
      {quoted("$(id) send " + code), kilo.string(), "This station knows the commands"},
      {quoted("'send' " + code), kilo.string(), "This station knows the commands"},
      {"scp -t works", kilo.string(), "This station knows the commands"},
      {quoted("send " + code + " " + std::string(64 * 1024, 'a')), kilo.string(),
       "Not kept: this command is 65550 bytes long, and a send may be 8192 at most"},
  };
  for (const auto& t : cases) {
    const auto [out, status] = sshd.send(t.words, t.input);
    EXPECT_NE(status, 0) << t.words.substr(0, 60);
    EXPECT_TRUE(one_line(out)) << out.substr(0, 200);
    EXPECT_NE(out.find(t.says), std::string::npos) << t.words.substr(0, 60) << ": " << out;
  }
  // Names that try to leave the folder or hide are kept under a safe name, inside it.
  const auto [named, status] =
      sshd.send(quoted("send " + code + " ../../..\\x/.hidden;$(id)"), kilo.string());
  EXPECT_EQ(status, 0) << named;
  EXPECT_EQ(named.find("Kept hidden;$(id):"), 0u) << named;
  EXPECT_EQ(sshd.works(), (std::vector<std::string>{"hidden;$(id)", "kilo"}));
  // A client killed mid-transfer: nothing kept, nothing that looks whole.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t client = fork();
  if (client == 0) {
    const std::string command =
        "exec " + sshd.ssh("send " + code + " killed") + " <" + fifo.string();
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  {
    std::ofstream feed(fifo, std::ios::binary);
    feed << std::string(500, 'h') << std::flush;
    ASSERT_TRUE(eventually([&] { return sshd.works().size() == 3; })) << sshd.log();
    EXPECT_EQ(sshd.works()[0].rfind(".arriving-", 0), 0u);
    // Two sends for one code at once: the second is told, the first goes on.
    const auto [busy, busy_status] = sshd.send("send " + code + " second", kilo.string());
    EXPECT_NE(busy_status, 0);
    EXPECT_NE(busy.find("another work for this code is arriving now"), std::string::npos) << busy;
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
  }
  EXPECT_TRUE(eventually([&] { return sshd.works().size() == 2; })) << sshd.works().size();
  EXPECT_EQ(sshd.works(), (std::vector<std::string>{"hidden;$(id)", "kilo"}));
  // The third work fills the count; a fourth is refused; what was kept is as it was.
  EXPECT_EQ(sshd.send("send " + code + " third", kilo.string()).second, 0);
  const auto [fourth, fourth_status] = sshd.send("send " + code + " fourth", kilo.string());
  EXPECT_NE(fourth_status, 0);
  EXPECT_NE(fourth.find("has its 3 works already"), std::string::npos) << fourth;
  const fs::path works = sshd.files()[0].parent_path() / "works";
  for (const char* name : {"kilo", "third", "hidden;$(id)"})
    EXPECT_EQ(slurp(works / name), std::string(1024, 'k')) << name;
  ASSERT_TRUE(sshd.shows(c, "3 of 3 kilo, hidden;$(id), third")) << sshd.screen(c);
  // None of these started a session: the one session's application is the only one.
  EXPECT_EQ(sshd.files().size(), 1u);
}


// The code the screen before a form shows with the command that continues the session.
std::string resumecode(const Sshd& s, const std::string& c) {
  EXPECT_TRUE(s.shows(c, "Please Read Before You Apply")) << s.screen(c);
  EXPECT_TRUE(s.shows(c, " resume ")) << s.screen(c);
  std::smatch m;
  const std::string screen = s.screen(c);
  const std::regex command("ssh -t -p \\d+ apply@\\S+ resume ([2-9A-HJ-NP-Z]{8})");
  if (!std::regex_search(screen, m, command)) return "";
  return m[1];
}

// Whether the session folder `dir` is free: no run of its session holds it.
bool released(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return free;
}

// Kills client `c` and waits until its session has kept the answers and ended.
void cut(const Sshd& s, const std::string& c) {
  const pid_t ssh = s.client(c);
  ASSERT_GT(ssh, 0);
  kill(ssh, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    for (const fs::path& f : s.files())
      if (f.filename().string().ends_with("-UNFINISHED.APP")) return released(f.parent_path());
    return false;
  })) << s.log();
}

// One step of an applicant's keys, and what the screen shows once it has arrived.
struct Step {
  std::vector<std::string> keys;  // tmux key names, or text after "="
  std::string shows;
};

void play(const Sshd& s, const std::string& c, const Step& step) {
  for (const std::string& k : step.keys) k[0] == '=' ? s.type(c, k.substr(1)) : s.keys(c, k);
  ASSERT_TRUE(s.shows(c, step.shows)) << step.shows << "\n" << s.screen(c);
}

// A client killed mid-form, then `resume CODE` in a new connection: the form comes back at the
// field it stopped in, with the notice row, and finishes into the file an uninterrupted run
// writes; the log tells of the continued run.
TEST(StationSshResume, AClientKilledMidFormIsContinuedToTheSameFile) {
  const std::vector<Step> steps = {
      {{"=Mr. X-1"}, "Mr. X-1"},
      {{"Tab", "=Jo"}, "[Jo"},
      {{"=e", "Tab", "=23", "Tab", "=555123"}, "(555) 123"},
      {{"=4567", "PgDn", "=Hello"}, "Hello"},
      {{"= there", "Tab", "Tab", "Tab", "Tab"}, "has been received as QS-MRX1.APP"},
  };
  std::vector<std::string> want = {"Mr. X-1", "Joe", "23", "5551234567"};
  want.resize(22);
  want.push_back("Hello there");
  // On the screen the continued run opens on: what shows that it is where the cut was.
  const struct {
    std::size_t after;
    std::string back;
  } cuts[] = {{1, "Mr. X-1"}, {2, "QS-MRX1.APP"}, {3, "(555) 123"}, {4, "Hello"}};
  for (const auto& at : cuts) {
    SCOPED_TRACE("cut after step " + std::to_string(at.after));
    START_SSHD(sshd);
    sshd.connect("a");
    ASSERT_TRUE(sshd.shows("a", "QuoRVaX Site Application")) << sshd.screen("a") << sshd.log();
    for (int i = 0; i < 4; ++i) sshd.keys("a", "Down");
    sshd.keys("a", "Enter");
    const std::string code = resumecode(sshd, "a");
    ASSERT_FALSE(code.empty()) << sshd.screen("a");
    sshd.keys("a", "Space");
    ASSERT_TRUE(sshd.shows("a", "Personal Info")) << sshd.screen("a");
    for (std::size_t i = 0; i < at.after; ++i) play(sshd, "a", steps[i]);
    cut(sshd, "a");
    sshd.connect("b", 80, 25, false, "resume " + code);
    ASSERT_TRUE(sshd.shows("b", at.back)) << sshd.screen("b") << sshd.log();
    if (at.after >= 2 && at.after < 4) {
      EXPECT_NE(sshd.screen("b").find("QS-MRX1.APP"), std::string::npos) << sshd.screen("b");
    }
    for (std::size_t i = at.after; i < steps.size(); ++i) play(sshd, "b", steps[i]);
    const auto files = sshd.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].parent_path(), files[1].parent_path());  // one session
    EXPECT_EQ(files[0].filename(), "QS-MRX1-UNFINISHED.APP");
    EXPECT_EQ(files[1].filename(), "QS-MRX1.APP");
    EXPECT_EQ(slurp(files[1]), app(want, 26));
    std::vector<nlohmann::json> lines;
    std::istringstream log(slurp(sshd.spool() / "applications.jsonl"));
    for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["continues"], lines[0]["file"]);
    EXPECT_EQ(lines[1]["via"], "ssh");
    EXPECT_TRUE(lines[1]["peer"].get<std::string>().starts_with("127.0.0.1:"));
  }
}

// Works sent in a session, another form begun and cut: the continued run's instructions list
// them. What each other request of the code is told, over the real sshd.
TEST(StationSshResume, WorksStayAndEachRefusalHasItsLine) {
  START_SSHD(sshd);
  sshd.connect("a");
  const std::string code = artist(sshd, "a");
  ASSERT_FALSE(code.empty()) << sshd.screen("a");
  const fs::path work = writefile(sshd.spool().parent_path() / "w", "a work\n");
  EXPECT_EQ(sshd.send("send " + code + " w1.txt", work.string()).second, 0);
  ASSERT_TRUE(sshd.shows("a", "1 of 8 w1.txt")) << sshd.screen("a");
  // The form is received while the session lives: status says when.
  const auto [told, told_status] = sshd.send("status " + code, "/dev/null");
  EXPECT_TRUE(told.starts_with("The application QA-AB.APP of code " + code + " was received on 20"))
      << told;
  EXPECT_EQ(told_status, 0);
  // The menu, the MOD artist's form begun, and the connection cut.
  sshd.keys("a", "Space");
  ASSERT_TRUE(sshd.shows("a", "QuoRVaX Site Application")) << sshd.screen("a");
  sshd.keys("a", "Down");
  sshd.keys("a", "Down");
  sshd.keys("a", "Enter");
  EXPECT_EQ(resumecode(sshd, "a"), code);
  sshd.keys("a", "Space");
  play(sshd, "a", {{"=cd", "Tab"}, "QM-CD.APP"});
  cut(sshd, "a");
  const auto [open, open_status] = sshd.send("status " + code, "/dev/null");
  EXPECT_NE(open.find("is not finished; its answers are kept. Continue it with: ssh -t -p"),
            std::string::npos)
      << open;
  sshd.connect("b", 80, 25, false, "resume " + code);
  ASSERT_TRUE(sshd.shows("b", "QM-CD.APP")) << sshd.screen("b") << sshd.log();
  // One run at a time.
  const auto [busy, busy_status] = sshd.send("resume " + code, "/dev/null");
  EXPECT_NE(busy.find("is open now"), std::string::npos) << busy;
  EXPECT_EQ(busy_status, 1);
  play(sshd, "b", {{"PgDn", "Tab", "Tab", "Tab", "Tab"}, "has been received as QM-CD.APP"});
  EXPECT_TRUE(sshd.shows("b", "1 of 8 w1.txt")) << sshd.screen("b");
  // A wrong code, and an expired one.
  std::string wrong = code;
  wrong[0] = wrong[0] == '2' ? '3' : '2';
  EXPECT_NE(sshd.send("resume " + wrong, "/dev/null").first.find("No application has the code"),
            std::string::npos);
  sshd.keys("b", "Space");
  ASSERT_TRUE(sshd.shows("b", "QuoRVaX Site Application")) << sshd.screen("b");
  kill(sshd.client("b"), SIGKILL);  // at the menu: nothing left unfinished
  const fs::path folder = sshd.files()[0].parent_path();
  ASSERT_TRUE(eventually([&] { return released(folder); }));
  // Received, and the session over: nothing to continue.
  const auto [received, received_status] = sshd.send("resume " + code, "/dev/null");
  EXPECT_TRUE(received.starts_with("The application of code " + code +
                                    " was received already, as QM-CD.APP on 20"))
      << received;
  EXPECT_EQ(received_status, 1);
  const timespec old[2] = {{time(nullptr) - 25 * 3600, 0}, {time(nullptr) - 25 * 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
  const std::string expired = sshd.send("status " + code, "/dev/null").first;
  EXPECT_NE(expired.find("has expired"), std::string::npos) << expired;
}

}  // namespace
