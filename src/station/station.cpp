#include "station/station.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "screen/images.h"

extern char** environ;

namespace qx {

namespace {

// The contact line when the operator gives none.
constexpr char kDefaultContact[] = "E-mail them to apply@quorvax.example";

// Where the instructions screen shows the received file's name and the contact line.
constexpr int kNameCol = 46, kNameRow = 12;
constexpr int kContactCol = 8, kContactRow = 16;
// The mode applications.jsonl and on-submit.log are made with (0640 under the station's umask).
constexpr mode_t kLogMode = 0660;

const char* kindname(char letter) {
  switch (letter) {
    case 'S':
      return "site";
    case 'A':
      return "artist";
    case 'M':
      return "mod_artist";
    default:
      return "programmer";
  }
}

std::string utcnow(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Six random lower-case letters and digits.
std::string suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6] = {};
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;  // unreachable on Linux 3.17+; the time still sorts
  }
  std::string s;
  for (unsigned char c : r) s += kAlphabet[c % (sizeof kAlphabet - 1)];
  return s;
}

// The applicant's address from SSH_CONNECTION ("client port server port"), as address:port.
std::string sshpeer() {
  const char* c = std::getenv("SSH_CONNECTION");
  if (c == nullptr) return "";
  char ip[64] = {}, port[16] = {};
  if (std::sscanf(c, "%63s %15s", ip, port) != 2) return c;
  return std::strchr(ip, ':') ? std::string("[") + ip + "]:" + port : std::string(ip) + ":" + port;
}

// The notice's 72 columns: the letter and the padded stem (or five placeholders) in a line
// between two characters 254.
std::string noticetext(char letter, const char* padded) {
  char inner[71];
  const int len =
      std::snprintf(inner, sizeof inner,
                    "Your application will be received by QuoRVaX as Q%c-%.5s.APP", letter, padded);
  std::string line(72, ' ');
  line.front() = line.back() = '\xFE';
  line.replace(static_cast<std::size_t>(1 + (70 - len) / 2), static_cast<std::size_t>(len), inner);
  return line;
}

}  // namespace

std::string contacterror(const std::string& text) {
  if (text.size() > kContactMax)
    return "is " + std::to_string(text.size()) + " characters long; the screen has room for " +
           std::to_string(kContactMax);
  for (unsigned char c : text)
    if (c < 32 || c > 126) return "may hold only printable ASCII characters";
  return "";
}

std::unique_ptr<StationDesk> StationDesk::open(StationSettings s, std::string& error) {
  char* real = ::realpath(s.dir.c_str(), nullptr);
  if (real == nullptr) {
    error = "station folder " + s.dir + ": " + std::strerror(errno);
    return nullptr;
  }
  s.dir = real;
  std::free(real);
  const int fd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    error = "station folder " + s.dir + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  if (!s.on_submit.empty()) {
    if (s.on_submit[0] != '/') {
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd) s.on_submit = std::string(cwd) + "/" + s.on_submit;
      std::free(cwd);
    }
    struct stat st {};
    const char* why = nullptr;
    if (::stat(s.on_submit.c_str(), &st) != 0)
      why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
      why = "not a program";
    else if (::access(s.on_submit.c_str(), X_OK) != 0)
      why = std::strerror(errno);
    if (why) {
      error = "--on-submit " + s.on_submit + ": " + why;
      ::close(fd);
      return nullptr;
    }
  }
  // Applicants' telephone numbers are personal data: what the station creates is kept from the
  // world whatever umask it was started with (files 0640, folders 0750). The logs every session
  // appends to are opened for group writing too: the umask takes that away again, except in a
  // folder whose default ACL decides instead, where it lets the other accounts that run
  // sessions append (docs/station/README.md, "The station folder").
  ::umask(027);
  if (s.contact.empty()) s.contact = kDefaultContact;
  if (s.peer.empty()) s.peer = sshpeer();
  // The handle as the form's field takes it, so what is kept unfinished can be told from it.
  s.handle = handletext(s.handle);
  std::unique_ptr<StationDesk> d(new StationDesk(std::move(s)));
  d->dirfd_ = fd;
  d->stamp_ = utcnow("%Y%m%d-%H%M%S");
  if (!d->s_.tag.empty()) d->stamp_ += "-" + d->s_.tag;
  d->session_ = d->stamp_ + "-" + suffix();
  return d;
}

StationDesk::~StationDesk() {
  if (dirfd_ >= 0) ::close(dirfd_);
}

int StationDesk::enter() {
  if (entered_) return 0;
  // Another session may have taken the name (same second, same suffix): a new suffix then.
  for (int tries = 0; ::mkdirat(dirfd_, session_.c_str(), 0750) != 0; ++tries) {
    if (errno != EEXIST || tries == 100) return errno;
    session_ = stamp_ + "-" + suffix();
  }
  // Made 0750 under the station's umask. No chmod after: it would drop the set-group-ID bit
  // the folder takes from DIR, which gives the files the staff's group.
  entered_ = true;
  return 0;
}

int StationDesk::write(const std::string& name, const Answers& a, bool finished) {
  int err = enter();
  if (err == 0) err = writeapp(folder(), name, appcontent(a.inputs, a.n), 0640);
  log(name, a, finished, err);
  if (err == 0) submit(name);
  return err;
}

int StationDesk::keep(const std::string&, const char* appfile, const Answers& a,
                      std::string& saved) {
  const int err = write(appfile, a, true);
  if (err == 0) saved = folder() + "/" + appfile;
  return err;
}

void StationDesk::unfinished(const Answers& a) {
  // Nothing was typed (the handle as the desk gave it counts for nothing): nothing to keep.
  bool typed = std::string(a.inputs[0], strnlen(a.inputs[0], kFieldSize)) != s_.handle;
  for (int i = 1; i < a.n; ++i) typed = typed || a.inputs[i][0] != 0;
  if (!typed) return;
  char stem[6];
  stemof(a.inputs[0], stem);
  write(std::string("Q") + a.letter + "-" + stem + "-UNFINISHED.APP", a, false);
}

void StationDesk::log(const std::string& name, const Answers& a, bool finished, int err) {
  nlohmann::ordered_json j;
  j["time"] = utcnow("%Y-%m-%dT%H:%M:%SZ");
  j["session"] = session_;
  j["file"] = name;
  j["kind"] = kindname(a.letter);
  j["handle"] = std::string(a.inputs[0], strnlen(a.inputs[0], kFieldSize));
  j["status"] = finished ? "finished" : "unfinished";
  j["peer"] = s_.peer.empty() ? nullptr : nlohmann::ordered_json(s_.peer);
  const char* term = s_.term.empty() ? std::getenv("TERM") : s_.term.c_str();
  j["term"] = term ? nlohmann::ordered_json(term) : nullptr;
  winsize ws{};
  int cols = 0, rows = 0;
  if (s_.window ? s_.window(cols, rows) : ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    j["cols"] = s_.window ? cols : ws.ws_col;
    j["rows"] = s_.window ? rows : ws.ws_row;
  } else {
    j["cols"] = nullptr;
    j["rows"] = nullptr;
  }
  if (s_.caller) {
    j["board"] = s_.caller->board.empty() ? nullptr : nlohmann::ordered_json(s_.caller->board);
    j["user_record"] = s_.caller->user_record;
    j["node"] = s_.caller->node;
  }
  if (err != 0) j["error"] = std::strerror(err);
  const std::string line =
      j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // One write of the whole line to a file opened for appending, under an exclusive lock, so the
  // lines of sessions writing at once never mix.
  const int fd = ::openat(dirfd_, "applications.jsonl",
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogMode);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  writeall(fd, line.data(), line.size());
  ::close(fd);
}

void StationDesk::submit(const std::string& name) {
  if (s_.on_submit.empty()) return;
  const std::string path = folder() + "/" + name;
  // One line in DIR/on-submit.log for a command that could not run or failed.
  const auto failed = [&](int fd, const std::string& why) {
    const std::string line = utcnow("%Y-%m-%dT%H:%M:%SZ") + " on-submit " + s_.on_submit + " " +
                             path + ": " + why + "\n";
    writeall(fd, line.data(), line.size());
  };
  const auto openlog = [&] {
    return ::openat(dirfd_, "on-submit.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    kLogMode);
  };
  // Two forks: the command's parent leaves its session and the station at once, so a slow
  // command never holds the applicant and outlives the connection.
  const pid_t child = ::fork();
  if (child < 0) {
    const int fd = openlog();
    if (fd >= 0) {
      failed(fd, std::string("could not be started: fork: ") + std::strerror(errno));
      ::close(fd);
    }
    return;
  }
  if (child == 0) {
    // The station's signal handlers only set flags: here the defaults act, and nothing is
    // blocked.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    // Standard input from nowhere, output to DIR/on-submit.log; the terminal let go of, and
    // every other descriptor (a caller's socket among them) closed.
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = openlog();
    if (null < 0 || out < 0) ::_exit(1);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::close_range(3, ~0U, 0) != 0) {
      const long most = std::min(::sysconf(_SC_OPEN_MAX), 1L << 20);
      for (int fd = 3; fd < most; ++fd) ::close(fd);
    }
    const pid_t waiter = ::fork();
    if (waiter < 0) failed(2, std::string("could not be started: fork: ") + std::strerror(errno));
    if (waiter != 0) ::_exit(0);
    char* argv[] = {const_cast<char*>(s_.on_submit.c_str()), const_cast<char*>(path.c_str()),
                    nullptr};
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
    int status = 0;
    if (err != 0) {
      failed(2, std::string("could not be started: ") + std::strerror(err));
      ::_exit(0);
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      failed(2, "exited with status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
      failed(2, std::string("was killed by signal ") + std::to_string(WTERMSIG(status)));
    ::_exit(0);
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void StationDesk::notice(Pc& pc, char letter, const char* padded) {
  pc.con.gotoxy(5, 1);
  pc.con.textcolor(10);
  pc.con.textbackground(0);
  pc.con.cprintf("%s", noticetext(letter, padded).c_str());
}

void StationDesk::page1(Pc& pc, char letter) {
  pc.con.gotoxy(5, 1);
  pc.con.textcolor(8);
  pc.con.textbackground(0);
  pc.con.cprintf("%s", noticetext(letter, "\xB1\xB1\xB1\xB1\xB1").c_str());
}

const std::uint8_t* StationDesk::preapp() const { return STPREAPP; }

void StationDesk::instructions(Pc& pc) {
  pc.con.puttext(1, 1, 80, 24, STINSTRCT);
  pc.con.gotoxy(kNameCol, kNameRow);
  pc.con.textcolor(15);
  // The name only: where the station keeps it is the staff's business.
  const std::string name = pc.saved.substr(pc.saved.rfind('/') + 1);
  pc.con.cprintf("%s", name.empty() ? "(not kept: tell the staff)" : name.c_str());
  pc.con.gotoxy(kContactCol + static_cast<int>(kContactMax - s_.contact.size()) / 2, kContactRow);
  pc.con.textcolor(14);
  pc.con.cprintf("%s", s_.contact.c_str());
  pc.con.textbackground(0);
}

}  // namespace qx
