// The station as applicants reach it: Debian's sshd started from docs/station/sshd_config
// (paths adapted: a private port on 127.0.0.1, key login for the user running the test, files
// in a temporary directory; ForceCommand as in the recipe) and real `ssh -tt` clients in tmux.
// Skipped, saying why, only where sshd cannot be started at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a command through the shell; its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

template <class F>
bool eventually(F cond, int timeout_ms = 15000) {
  const long deadline = now_ms() + timeout_ms;
  while (!cond()) {
    if (now_ms() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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
    const std::string word = line.substr(0, line.find(' '));
    if (set.count(word) == 0) out += line + "\n";
  }
  for (const auto& [k, v] : set) out += k + " " + v + "\n";
  return out;
}

// One sshd of the station in a temporary directory, and tmux with ssh clients to it.
class Sshd {
 public:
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
    if (std::string(pw->pw_shell).find("nologin") != std::string::npos) {
      why_ = "this user's shell is " + std::string(pw->pw_shell);
      return;
    }
    const std::string d = dir_.string();
    run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key </dev/null >/dev/null 2>&1");
    run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/client_key </dev/null >/dev/null 2>&1");
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    port_ = free_port();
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
    const std::string check = run("/usr/sbin/sshd -t -f " + d + "/sshd_config 2>&1");
    if (!check.empty()) {
      why_ = "sshd -t: " + check;
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (d + "/sshd_config").c_str(), "-E",
            (d + "/sshd.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!eventually([&] { return accepts(port_); }, 5000)) why_ = "sshd did not listen";
    tmux_ = "tmux -f /dev/null -L qxssh" + std::to_string(getpid()) + "p" + std::to_string(port_);
  }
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

  // A client in a tmux window of cols x rows, as an applicant would start it; with `command`,
  // `ssh HOST COMMAND` without asking for a terminal. With `keep`, the window stays, showing
  // what the client showed last, once the client has ended.
  void connect(const std::string& name, int cols = 80, int rows = 25,
               const std::string& command = "", bool keep = false) {
    const std::string ssh = "exec ssh " + std::string(command.empty() ? "-tt" : "-T") + " -p " +
                            std::to_string(port_) + " -i " + (dir_ / "client_key").string() +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                            " -o LogLevel=ERROR -o BatchMode=yes " +
                            user_ + "@127.0.0.1 " + command;
    const std::string kept = keep ? " \\; set-option -t " + name + " remain-on-exit on" : "";
    run(tmux_ + " new-session -d -s " + name + " -x " + std::to_string(cols) + " -y " +
        std::to_string(rows) + " " + quoted(ssh) + kept);
  }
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
  // The files of every session folder (not the hidden ones being written).
  std::vector<fs::path> files() const {
    std::vector<fs::path> v;
    for (const auto& s : fs::directory_iterator(spool_))
      if (s.is_directory())
        for (const auto& f : fs::directory_iterator(s.path()))
          if (f.path().filename().string()[0] != '.') v.push_back(f.path());
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  fs::path dir_, spool_;
  std::string user_, why_, tmux_;
  int port_ = 0;
  pid_t pid_ = -1;
};

bool tools_missing(std::string& why) {
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"})
    if (access(tool, X_OK) != 0) why = std::string(tool) + " is not installed";
  if (run("command -v tmux").empty()) why = "tmux is not installed";
  return !why.empty();
}

#define START_SSHD(name, ...)                  \
  std::string why;                             \
  if (tools_missing(why)) GTEST_SKIP() << why; \
  Sshd name{__VA_ARGS__};                      \
  if (!name.why_not().empty()) GTEST_SKIP() << name.why_not();

// From the main menu of client `c` into the site form.
void intosite(const Sshd& s, const std::string& c) {
  ASSERT_TRUE(s.shows(c, "QuoRVaX Site Application")) << s.screen(c) << s.log();
  for (int i = 0; i < 4; ++i) s.keys(c, "Down");
  s.keys(c, "Enter");
  ASSERT_TRUE(s.shows(c, "Please Read Before You Apply")) << s.screen(c);
  s.keys(c, "Space");
  ASSERT_TRUE(s.shows(c, "Personal Info")) << s.screen(c);
}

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
  EXPECT_TRUE(std::regex_match(files[0].parent_path().filename().string(),
                               std::regex(R"(\d{8}-\d{6}-[a-z0-9]{6})")));
  EXPECT_EQ(files[0].filename(), "QS-MRX1.APP");
  std::vector<std::string> want = {"Mr. X-1", "Joe", "23", "5551234567"};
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
  ASSERT_TRUE(
      eventually([&] { return sshd.screen(c).find("Site Application") == std::string::npos; }));
  sshd.keys(c, "Space");
  EXPECT_TRUE(eventually([&] { return !sshd.alive(c); })) << sshd.screen(c);
}

TEST(StationSsh, TwoSessionsWithTheSameHandleKeepTwoFiles) {
  START_SSHD(sshd);
  for (const char* c : {"a", "b"}) sshd.connect(c);
  for (const char* c : {"a", "b"}) intosite(sshd, c);
  for (const char* c : {"a", "b"}) {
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
// on the line gets no terminal: the applicant is told how to connect.
TEST(StationSsh, TheApplicantIsToldWhatWasKeptAndHowToConnect) {
  START_SSHD(sshd);
  const std::string c = "a";
  sshd.connect(c, 80, 25, "", true);
  intosite(sshd, c);
  sshd.type(c, "ab");
  ASSERT_TRUE(sshd.shows(c, "[ab")) << sshd.screen(c);
  sshd.keys(c, "C-c");
  EXPECT_TRUE(sshd.shows(c, "qxapp: your answers were kept for the staff: QS-AB-UNFINISHED.APP"))
      << sshd.screen(c);
  ASSERT_EQ(sshd.files().size(), 1u);
  EXPECT_EQ(sshd.files()[0].filename(), "QS-AB-UNFINISHED.APP");
  const std::string cmd = "b";
  sshd.connect(cmd, 80, 25, "ls", true);
  EXPECT_TRUE(sshd.shows(cmd, "qxapp: connect with 'ssh -t', or without a command"))
      << sshd.screen(cmd);
}

TEST(StationSsh, IdleSessionEndsAndKeepsTheAnswers) {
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

}  // namespace
