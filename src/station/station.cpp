#include "station/station.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
// The rows that say how to send works (their text from column 8), and the panel's inside
// (columns 4 to 77).
constexpr int kTextCol = 8, kTextRow = 14;
// The row that offers ZMODEM.
constexpr int kZmodemRow = 17;
// How often the instructions read the works folder again while they wait for a key.
constexpr int kWorksPollMs = 500;
// The mode applications.jsonl and on-submit.log are made with: only the account that runs the
// sessions writes them, the staff's group reads them.
constexpr mode_t kLogMode = 0640;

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

// The applicant's address from SSH_CONNECTION ("client port server port"), as address:port.
std::string sshpeer() {
  const char* c = std::getenv("SSH_CONNECTION");
  if (c == nullptr) return "";
  char ip[64] = {}, port[16] = {};
  if (std::sscanf(c, "%63s %15s", ip, port) != 2) return c;
  return std::strchr(ip, ':') ? std::string("[") + ip + "]:" + port : std::string(ip) + ":" + port;
}

// The notice's 72 columns: the letter and the stem (or five placeholders) in a line between
// two characters 254. A stem shorter than five is followed by the spaces that pad it, so the
// line stands where it does for any stem.
std::string noticetext(char letter, const char* padded) {
  const std::string_view stem(padded, strnlen(padded, 5));
  const std::size_t shown = stem.find_last_not_of(' ') + 1;
  char inner[71];
  const int len = std::snprintf(
      inner, sizeof inner, "Your application will be received by QuoRVaX as Q%c-%.*s.APP%*s",
      letter, static_cast<int>(shown), stem.data(), static_cast<int>(stem.size() - shown), "");
  std::string line(72, ' ');
  line.front() = line.back() = '\xFE';
  line.replace(static_cast<std::size_t>(1 + (70 - len) / 2), static_cast<std::size_t>(len), inner);
  return line;
}

// A fault of the station's own (its log, its folder, the operator's command), for the operator:
// the applicant's terminal is the station's standard error, so it goes to the system log.
void fault(const std::string& dir, const std::string& what) {
  ::openlog("qxapp", LOG_PID, LOG_USER);
  ::syslog(LOG_ERR, "station %s: %s", dir.c_str(), what.c_str());
}

// Opens the station's own file `name` in the folder `dirfd` for appending, made with kLogMode:
// never through a link, never waiting on a FIFO, and only a regular file of this account's (the
// staff's tools take each line of a log for its owner's). -1 with `why` set otherwise.
int openown(int dirfd, const char* name, std::string& why) {
  const int fd = ::openat(
      dirfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLogMode);
  struct stat st {};
  if (fd < 0) {
    why = errno == ELOOP   ? "is a symbolic link"
          : errno == ENXIO ? "is not a regular file"
                           : std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "is not a regular file";
    ::close(fd);
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    why = "belongs to another account";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);  // writes wait for the disk as usual
  return fd;
}

}  // namespace

std::string accountname() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return std::to_string(::geteuid());
}

int openownfolder(int at, const char* name, std::string& why) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    why = errno == ELOOP || errno == ENOTDIR ? "is not a folder"
                                             : std::string("cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    why = "belongs to another account";
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

std::string contacterror(const std::string& text) {
  if (text.size() > kContactMax)
    return "is " + std::to_string(text.size()) + " characters long; the screen has room for " +
           std::to_string(kContactMax);
  for (unsigned char c : text)
    if (c < 32 || c > 126) return "may hold only printable ASCII characters";
  return "";
}

int StationDesk::prepare(StationSettings& s, std::string& error) {
  char* real = ::realpath(s.dir.c_str(), nullptr);
  if (real == nullptr) {
    error = "station folder " + s.dir + ": " + std::strerror(errno);
    return -1;
  }
  s.dir = real;
  std::free(real);
  // A station folder shared by several accounts lets them make folders in it but not list it.
  int fd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::open(s.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat dir {};
  if (fd < 0 || ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0 || ::fstat(fd, &dir) != 0) {
    error = "station folder " + s.dir + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Applicants' telephone numbers are personal data: what the station creates is kept from the
  // world and from the other accounts whatever umask it was started with (files 0640, folders
  // 0750), and only this account writes in it.
  ::umask(027);
  // A station folder of another's (the package's, root's, which several accounts run sessions
  // in): this account keeps its sessions and logs in a folder of its own there, named after it,
  // made 0750 at its first session. No other account can list, enter or replace it, so none
  // learns this account's codes or writes its log; one made by another account under this
  // account's name is refused, never used.
  if (dir.st_uid != ::geteuid()) {
    const std::string name = accountname();
    std::string why;
    if (::mkdirat(fd, name.c_str(), 0750) != 0 && errno != EEXIST)
      why = std::string("cannot be made: ") + std::strerror(errno);
    const int own = why.empty() ? openownfolder(fd, name.c_str(), why) : -1;
    ::close(fd);
    if (own < 0) {
      error = "station folder " + s.dir + ": " + name + " in it " + why;
      return -1;
    }
    fd = own;
    s.dir += "/" + name;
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
      return -1;
    }
  }
  if (s.contact.empty()) s.contact = kDefaultContact;
  if (s.peer.empty()) s.peer = sshpeer();
  return fd;
}

std::unique_ptr<StationDesk> StationDesk::open(StationSettings s, std::string& error) {
  const int fd = prepare(s, error);
  if (fd < 0) return nullptr;
  // The handle as the form's field takes it, so what is kept unfinished can be told from it.
  s.handle = handletext(s.handle);
  std::unique_ptr<StationDesk> d(new StationDesk(std::move(s)));
  d->dirfd_ = fd;
  d->stamp_ = utcnow("%Y%m%d-%H%M%S");
  if (!d->s_.tag.empty()) d->stamp_ += "-" + d->s_.tag;
  d->code_ = newcode();
  d->session_ = d->stamp_ + "-" + codetail(d->code_);
  d->candidate_ = d->callersession();
  return d;
}

StationDesk::~StationDesk() {
  // The session ends: the folder's time says when, and the lock that said it lives goes, so
  // its code takes works for so long from now (station/works.h).
  if (sessionfd_ >= 0) {
    if (!attached_) ::futimens(sessionfd_, nullptr);
    ::close(sessionfd_);
  }
  if (livefd_ >= 0) ::close(livefd_);
  if (dirfd_ >= 0) ::close(dirfd_);
}

int StationDesk::enter() {
  if (entered_) return 0;
  // Another session may have taken the name (same second, same code): a new code then.
  for (int tries = 0; ::mkdirat(dirfd_, session_.c_str(), 0750) != 0; ++tries) {
    if (errno != EEXIST || tries == 100) return errno;
    code_ = newcode();
    session_ = stamp_ + "-" + codetail(code_);
  }
  // Made 0750 under the station's umask. No chmod after: it would drop the set-group-ID bit
  // the folder takes from DIR, which gives the files the staff's group.
  entered_ = true;
  std::string why;
  sessionfd_ = openownfolder(dirfd_, session_.c_str(), why);
  if (sessionfd_ < 0) return errno;
  ::flock(sessionfd_, LOCK_SH);
  return 0;
}

int StationDesk::write(const std::string& name, const Answers& a, bool finished) {
  int err = enter();
  if (err == 0) err = writeapp(folder(), name, appcontent(a.inputs, a.n), 0640);
  if (err != 0) fault(s_.dir, folder() + "/" + name + " was not kept: " + std::strerror(err));
  log(name, a, finished, err);
  if (err == 0 && std::find(kept_.begin(), kept_.end(), name) == kept_.end()) kept_.push_back(name);
  if (err == 0) submit(name);
  return err;
}

int StationDesk::keep(const std::string&, const char* appfile, const Answers& a,
                      std::string& saved) {
  letter_ = a.letter;
  const int err = write(appfile, a, true);
  if (err == 0) {
    continues_.clear();
    saved = folder() + "/" + appfile;
    // Received: a later run of the session does not open it again.
    nlohmann::ordered_json j;
    j["status"] = "finished";
    j["file"] = appfile;
    j["time"] = utcnow("%Y-%m-%dT%H:%M:%SZ");
    keepstate(j.dump() + "\n");
    resumable_ = false;
  }
  return err;
}

void StationDesk::keepstate(const std::string& state) {
  if (const int err = writeapp(folder(), kFormStateFile, state, 0640); err != 0)
    fault(s_.dir, folder() + "/" + kFormStateFile + " was not kept: " + std::strerror(err));
}

void StationDesk::unfinished(const Answers& a) {
  // Nothing was typed (the handle as the desk gave it counts for nothing): nothing to keep.
  bool typed = std::string(a.inputs[0], strnlen(a.inputs[0], kFieldSize)) != s_.handle;
  for (int i = 1; i < a.n; ++i) typed = typed || a.inputs[i][0] != 0;
  if (!typed) {
    continues_.clear();
    return;
  }
  char stem[6];
  stemof(a.inputs[0], stem);
  const std::string name = std::string("Q") + a.letter + "-" + stem + "-UNFINISHED.APP";
  const int err = write(name, a, false);
  continues_.clear();
  if (err != 0) return;
  // How the form was left, so that a later run of the session goes on with it.
  nlohmann::ordered_json j;
  j["status"] = "unfinished";
  j["kind"] = std::string(1, a.letter);
  j["file"] = name;
  j["at"] = a.at;
  j["pos"] = a.pos;
  j["insert"] = a.insert;
  j["appfile"] = a.appfile ? a.appfile : "";
  j["inputs"] = nlohmann::ordered_json::array();
  for (int i = 0; i < a.n; ++i)
    j["inputs"].push_back(std::string(a.inputs[i], strnlen(a.inputs[i], kFieldSize)));
  if (s_.caller) {  // a board's caller: the board and the user record find it again
    j["board"] = s_.caller->board;
    j["user_record"] = s_.caller->user_record;
  }
  keepstate(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  resumable_ = true;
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
  j["via"] = s_.via;
  // A run that went on with an unfinished form: the file it took up.
  if (!continues_.empty()) j["continues"] = continues_;
  if (err != 0) j["error"] = std::strerror(err);
  append(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

void StationDesk::append(const std::string& line) {
  // One write of the whole line to a file opened for appending, under an exclusive lock, so the
  // lines of sessions writing at once never mix. A line the disk has no room for is taken back
  // whole, so the next line never joins a broken one.
  std::string why;
  const int fd = openown(dirfd_, "applications.jsonl", why);
  if (fd >= 0) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    if (!writeall(fd, line.data(), line.size())) {
      why = std::strerror(errno);
      if (sized) ::ftruncate(fd, st.st_size);
    }
    ::close(fd);
  }
  // The line itself goes with the fault, so the staff can still learn of what it tells.
  if (!why.empty())
    fault(s_.dir, "applications.jsonl " + why +
                      ": not written: " + line.substr(0, line.find_last_not_of('\n') + 1));
}

void StationDesk::submit(const std::string& name) {
  if (s_.on_submit.empty()) return;
  const std::string path = folder() + "/" + name;
  // The command's output goes to DIR/on-submit.log, opened here so that what is planted there
  // is refused before anything runs (the command's output then goes nowhere).
  std::string why;
  int log = openown(dirfd_, "on-submit.log", why);
  if (log < 0) fault(s_.dir, "on-submit.log " + why + ": the output of --on-submit is lost");
  // A command that could not run or failed: a line in DIR/on-submit.log, and in the system log.
  const auto failed = [&](const std::string& what) {
    const std::string line = "on-submit " + s_.on_submit + " " + path + ": " + what;
    if (log >= 0) {
      const std::string stamped = utcnow("%Y-%m-%dT%H:%M:%SZ") + " " + line + "\n";
      writeall(log, stamped.data(), stamped.size());
    }
    fault(s_.dir, line);
  };
  // Two forks: the command's parent leaves its session and the station at once, so a slow
  // command never holds the applicant and outlives the connection.
  const pid_t child = ::fork();
  if (child < 0) failed(std::string("could not be started: fork: ") + std::strerror(errno));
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
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(1);
    ::dup2(null, 0);
    ::dup2(log >= 0 ? log : null, 1);
    ::dup2(log >= 0 ? log : null, 2);
    if (log >= 0) log = 2;
    ::closelog();  // the system log is reached again after the descriptors are closed
    if (::close_range(3, ~0U, 0) != 0) {
      const long most = std::min(::sysconf(_SC_OPEN_MAX), 1L << 20);
      for (int fd = 3; fd < most; ++fd) ::close(fd);
    }
    const pid_t waiter = ::fork();
    if (waiter < 0) failed(std::string("could not be started: fork: ") + std::strerror(errno));
    if (waiter != 0) ::_exit(0);
    char* argv[] = {const_cast<char*>(s_.on_submit.c_str()), const_cast<char*>(path.c_str()),
                    nullptr};
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
    int status = 0;
    if (err != 0) {
      failed(std::string("could not be started: ") + std::strerror(err));
      ::_exit(0);
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      failed("exited with status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
      failed(std::string("was killed by signal ") + std::to_string(WTERMSIG(status)));
    ::_exit(0);
  }
  if (log >= 0) ::close(log);
  while (child > 0 && ::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void StationDesk::notice(Pc& pc, char letter, const char* padded) {
  pc.con.gotoxy(5, 1);
  pc.con.textcolor(10);
  pc.con.textbackground(0);
  pc.con.cprintf("%s", noticetext(letter, padded).c_str());
}

void StationDesk::page1(Pc& pc, char letter, const char* handle) {
  // A handle the form starts with gives the name from the start.
  char stem[6];
  const int n = stemof(handle, stem);
  if (n > 0) {
    std::string padded(stem);
    padded.resize(5, ' ');
    notice(pc, letter, padded.c_str());
    return;
  }
  pc.con.gotoxy(5, 1);
  pc.con.textcolor(8);
  pc.con.textbackground(0);
  pc.con.cprintf("%s", noticetext(letter, "\xB1\xB1\xB1\xB1\xB1").c_str());
}

InstructionLines instructionlines(const StationSettings& s, const std::string& code, char letter,
                                  bool entered) {
  // Rows 14 to 16: how to send the works, with this session's code, when the session has a
  // folder to keep them in, else the contact line (drawn apart); a site sends none.
  InstructionLines l;
  const bool workskind = letter != 'S', works = workskind && entered, page = s.via == "web";
  // A board's caller is told of the SSH way only where the operator named its host: the board
  // itself is rarely reachable over SSH, and its callers upload with ZMODEM anyway.
  const bool ssh = !page && (s.via != "door" || !s.host.empty());
  l.centred = works;
  if (works && page) {
    l.text[0] = "Send at least two examples of your work from this page:";
    l.text[1] = "drop them on the works panel, or pick them there";
  } else if (works && !ssh) {
    l.text[0] = "Send at least two examples of your work from your terminal,";
    l.text[1] = "with its Zmodem upload, as into a board's file area";
  } else if (works) {
    l.text[0] = "Send at least two examples of your work from another window, each as:";
    l.text[1] = sendcommand(s, code);
  }
  if (works) {
    l.text[2] = "At most " + std::to_string(s.max_works) + " works, " +
                sizetext(s.max_work_bytes) + " each, " + sizetext(s.max_works_bytes) + " in all.";
    if (l.text[2].size() + 23 <= kTextWidth) l.text[2] += " They are listed below.";
  } else if (workskind) {
    l.text[0] = "Send at least two examples of your work:";
  } else {
    l.text[0] = "A site needs to send no examples of work.";
  }
  // Row 17: the other way, for a terminal that speaks ZMODEM (a page has none).
  if (works && !page)
    l.zmodem = std::string(ssh ? "Or press " : "Then press ") +
               "U to upload your works with Zmodem; other keys: the menu.";
  return l;
}

const std::uint8_t* StationDesk::preapp() const { return STPREAPP; }

void StationDesk::instructions(Pc& pc) {
  pc.con.puttext(1, 1, 80, 24, STINSTRCT);
  pc.con.gotoxy(kNameCol, kNameRow);
  pc.con.textcolor(15);
  // The name only: where the station keeps it is the staff's business.
  const std::string name = pc.saved.substr(pc.saved.rfind('/') + 1);
  pc.con.cprintf("%s", name.empty() ? "(not kept: tell the staff)" : name.c_str());
  const InstructionLines lines = instructionlines(s_, code_, letter_, entered_);
  for (int i = 0; i < 3; ++i) {
    pc.con.gotoxy(kTextCol, kTextRow + i);
    pc.con.textcolor(3);
    pc.con.cprintf("%-*s", static_cast<int>(kTextWidth),
                   i == 1 && lines.centred ? "" : lines.text[i].c_str());
  }
  if (lines.centred) {  // works are asked for: row 15 is their command or way
    pc.con.gotoxy(4 + static_cast<int>(kInner - lines.text[1].size()) / 2, kTextRow + 1);
    pc.con.textcolor(15);
    pc.con.cprintf("%s", lines.text[1].c_str());
    // Row 17: the other way, for a terminal that speaks ZMODEM (a page has none).
    if (!lines.zmodem.empty()) {
      pc.con.gotoxy(kTextCol, kZmodemRow);
      pc.con.textcolor(3);
      pc.con.cprintf("%-*s", static_cast<int>(kTextWidth), lines.zmodem.c_str());
      pc.con.gotoxy(kTextCol + static_cast<int>(lines.zmodem.find('U')), kZmodemRow);
      pc.con.textcolor(15);
      pc.con.cprintf("%s", "U");
    }
    worksline(pc, works());
  } else if (workskind()) {
    pc.con.gotoxy(kContactCol + static_cast<int>(kContactMax - s_.contact.size()) / 2, kContactRow);
    pc.con.textcolor(14);
    pc.con.cprintf("%s", s_.contact.c_str());
  }
  pc.con.textbackground(0);
}

void StationDesk::worksline(Pc& pc, const std::vector<Work>& works) {
  // "■ Works for code K7QW3MZP: none yet ■", or how many and their names, the latest when they
  // are too many for the row. The cursor and the colours stay as they were.
  struct Piece {
    std::string text;
    int colour;
  };
  std::vector<Piece> line = {{"\xFE Works for code ", 3}, {code_, 15}, {": ", 3}};
  if (works.empty()) line.push_back({"none yet", 8});
  std::string names;
  for (const Work& w : works) names += (names.empty() ? "" : ", ") + w.name;
  const std::string count = std::to_string(works.size()) + " of " + std::to_string(s_.max_works);
  if (!works.empty()) {
    line.push_back({count + " ", 14});
    std::size_t room = 78 - 2;
    for (const Piece& p : line) room -= p.text.size();
    if (names.size() > room) names = "..." + names.substr(names.size() - (room - 3));
    line.push_back({names, 11});
  }
  line.push_back({" \xFE", 3});
  line.front().colour = 10;
  line.back().colour = 10;
  std::size_t width = 0;
  for (const Piece& p : line) width += p.text.size();
  const std::uint8_t attr = pc.con.attribute();
  const int col = pc.con.wherex(), row = pc.con.wherey();
  pc.con.textbackground(0);
  pc.con.gotoxy(1, 25);
  pc.con.cprintf("%80s", "");
  pc.con.gotoxy(1 + (kCols - static_cast<int>(width)) / 2, 25);
  for (const Piece& p : line) {
    pc.con.textcolor(p.colour);
    pc.con.cprintf("%s", p.text.c_str());
  }
  pc.con.gotoxy(col, row);
  pc.con.textcolor(attr & 15);
  pc.con.textbackground(attr >> 4);
}

void StationDesk::instructionswait(Pc& pc) {
  // Row 25 follows the works folder, read again every kWorksPollMs while no key is waiting.
  // U uploads works with ZMODEM, and the screen waits again.
  if (workskind() && entered_) {
    if (s_.works_wanted) s_.works_wanted(code_);
    for (;;) {
      std::vector<Work> shown = works();
      while (!pc.con.machine().keywait(kWorksPollMs)) {
        std::vector<Work> now = works();
        if (now != shown) worksline(pc, now);
        shown = std::move(now);
      }
      const int key = pc.con.getch();
      if (key == 0) pc.con.getch();
      if ((key != 'u' && key != 'U') || page()) break;
      zmodem(pc);
    }
    if (s_.works_wanted) s_.works_wanted("");
    return;
  }
  Desk::instructionswait(pc);
}

}  // namespace qx
