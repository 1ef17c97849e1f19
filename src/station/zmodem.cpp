#include "station/zmodem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "station/station.h"
#include "station/works.h"

namespace qx {

namespace {

// Seconds the machine waits past the receiver's own stop before ending it.
constexpr long kGraceS = 5;
// The receiver takes no stop sooner than this.
constexpr long kShortestStopS = 10;

struct Arrived {
  std::string name;
  long long bytes;
};

// The regular files in the folder `dirfd`.
std::vector<Arrived> arrived(int dirfd) {
  std::vector<Arrived> files;
  const int fd = ::dup(dirfd);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return files;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    files.push_back({e->d_name, static_cast<long long>(st.st_size)});
  }
  ::closedir(d);
  return files;
}

// The names the receiver made, from the folder's watch `ifd`, in the order it made them (one
// file after the other), and whether the last one is still there. False when the watch lost
// count.
bool made(int ifd, std::vector<std::string>& names, bool& last_there) {
  last_there = false;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(ifd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) return false;
      if (e->len == 0) continue;
      const std::string name = e->name;
      if (e->mask & IN_CREATE) {
        std::erase(names, name);
        names.push_back(name);
        last_there = true;
      } else if ((e->mask & IN_DELETE) && !names.empty() && names.back() == name) {
        last_there = false;
      }
    }
  }
  return true;
}

// `text` centred in yellow on black in the `width` columns of row `row` from column `from`,
// which it clears; the cursor and the colours stay as they were.
void centred(Pc& pc, int row, int from, int width, const std::string& text) {
  const std::uint8_t attr = pc.con.attribute();
  const int col = pc.con.wherex(), at = pc.con.wherey();
  pc.con.gotoxy(from, row);
  pc.con.textbackground(0);
  pc.con.textcolor(14);
  pc.con.cprintf("%*s", width, "");
  pc.con.gotoxy(from + (width - static_cast<int>(text.size())) / 2, row);
  pc.con.cprintf("%s", text.c_str());
  pc.con.gotoxy(col, at);
  pc.con.textcolor(attr & 15);
  pc.con.textbackground(attr >> 4);
}

// Everything in the folder `dirfd` removed (the receiver makes no folders), then the folder.
void removeall(int dirfd, const std::string& path) {
  for (const Arrived& f : arrived(dirfd)) ::unlinkat(dirfd, f.name.c_str(), 0);
  ::close(dirfd);
  ::rmdir(path.c_str());
}

}  // namespace

std::vector<std::string> rzcommand(const ZmodemBounds& b) {
  return {b.rz,
          "-R",
          "-R",
          "-b",
          "-u",
          "-E",
          "-q",
          "-s",
          "+" + std::to_string(std::max(b.limit_s, kShortestStopS)),
          "-m",
          std::to_string(kMinRate),
          "-M",
          std::to_string(kMinRateS)};
}

ZmodemOutcome zmodemreceive(Machine& m, const std::string& parent, const ZmodemBounds& b,
                            const std::function<void(int fd, const std::string& name)>& keep) {
  ZmodemOutcome out;
  std::string path = parent + "/.zmodem-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    out.error = "cannot make a folder for ZMODEM in " + parent + ": " + std::strerror(errno);
    return out;
  }
  const int dirfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) {
    out.error = "cannot open " + path + ": " + std::strerror(errno);
    ::rmdir(path.c_str());
    return out;
  }
  // What the receiver makes and removes, in order: a transfer broken off in the middle of a file
  // leaves that file last (the receiver removes it in some cases, not in others).
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0 || ::inotify_add_watch(ifd, path.c_str(), IN_CREATE | IN_DELETE) < 0) {
    out.error = std::string("cannot watch a folder: ") + std::strerror(errno);
    if (ifd >= 0) ::close(ifd);
    removeall(dirfd, path);
    return out;
  }
  // Everything the child needs is made before the fork: after it, only calls that are safe
  // there.
  const std::vector<std::string> args = rzcommand(b);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char envpath[] = "PATH=/usr/bin:/bin";
  char* envp[] = {envpath, nullptr};
  const rlimit fsize{static_cast<rlim_t>(b.file_bytes), static_cast<rlim_t>(b.file_bytes)};
  const rlimit nocore{0, 0};
  // CPU time never exceeds the time it has: a bound set before it starts, as well as the
  // machine's on the clock.
  const rlim_t seconds = static_cast<rlim_t>(b.limit_s + kGraceS);
  const rlimit cpu{seconds, seconds + 1};
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    out.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(ifd);
    removeall(dirfd, path);
    return out;
  }
  Lending l;
  l.limit_ms = (b.limit_s + kGraceS) * 1000;
  // ZMODEM's abort: eight CANs, then backspaces over them on a terminal that shows them.
  l.farewell = std::string(8, '\x18') + std::string(10, '\x08');
  l.start = [&](int in, int outfd) -> pid_t {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The receiver: no shell, the folder its only place, its standard input and output the
    // applicant's link, nothing else open, each file bounded (a write past the bound raises
    // SIGXFSZ, which ends it; the machine then sends the sender ZMODEM's abort).
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    int err = 0;
    if (in != 0 && ::dup2(in, 0) < 0) err = errno;
    if (outfd != 1 && ::dup2(outfd, 1) < 0) err = errno;
    if (null < 0 || ::dup2(null, 2) < 0) err = errno;
    if (::fchdir(dirfd) != 0) err = errno;
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) err = errno;
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) err = errno;
    ::setrlimit(RLIMIT_CORE, &nocore);
    // Nothing else of the station's stays open (a caller's socket, the station folder): only the
    // pipe that tells a failed start, which closes itself as the receiver starts.
    if (failed[1] > 3) ::close_range(3, static_cast<unsigned>(failed[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(failed[1]) + 1, ~0U, 0);
    if (err == 0) {
      ::execve(argv[0], argv.data(), envp);
      err = errno;
    }
    [[maybe_unused]] ssize_t w = ::write(failed[1], &err, sizeof err);
    ::_exit(127);
  };
  // The transfer is ended once its files, together, are past what may be kept.
  l.going = [&] {
    long long bytes = 0;
    const std::vector<Arrived> files = arrived(dirfd);
    for (const Arrived& f : files) bytes += f.bytes;
    out.bound = static_cast<int>(files.size()) > b.files || bytes > b.all_bytes;
    return !out.bound;
  };
  const int status = m.lend(l);
  ::close(failed[1]);
  int err = 0;
  if (::read(failed[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err))
    out.error = b.rz + " could not be started: " + std::strerror(err);
  ::close(failed[0]);
  out.ran = status != -1 && out.error.empty();
  out.clean = out.ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A file past its bound: the signal, or the receiver's own exit for it (128 + the signal).
  if (out.ran && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGXFSZ)))
    out.bound = true;
  std::vector<std::string> names;
  bool last_there = false;
  const bool counted = made(ifd, names, last_there);
  ::close(ifd);
  // Broken off: the file it was in the middle of goes (and everything, when the count was lost).
  if (!out.clean && (!counted || last_there) && !names.empty()) names.pop_back();
  if (!out.clean && !counted) names.clear();
  // The bounds of the whole transfer, counted again here: a transfer quicker than the watch is
  // held to them all the same.
  long long bytes = 0;
  for (const std::string& name : names) {
    if (!out.ran) break;
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    bytes += st.st_size;
    if (out.whole == b.files || bytes > b.all_bytes) {
      ::close(fd);
      out.bound = true;
      out.clean = false;
      break;
    }
    keep(fd, name);
    ::close(fd);
    ++out.whole;
  }
  removeall(dirfd, path);
  return out;
}

void StationDesk::zmodem(Pc& pc) {
  // What may still come: the session's bounds less what it has.
  const std::vector<Work> had = works();
  long long used = 0;
  for (const Work& w : had) used += w.bytes;
  ZmodemBounds b{std::min(s_.max_work_bytes, s_.max_works_bytes - used), s_.max_works_bytes - used,
                 s_.max_works - static_cast<int>(had.size()), kZmodemLimitS};
  std::string outcome;
  int kept = 0;
  if (b.files <= 0 || b.file_bytes <= 0) {
    outcome = "This application has all the works it may have.";
  } else {
    // Row 25 says what to do while the link is lent: the screen stays as it is meanwhile.
    centred(pc, 25, 1, kCols,
            "\xFE Start the Zmodem upload in your terminal; five Ctrl-X cancel it \xFE");
    std::string refused;
    ZmodemOutcome z;
    if (::mkdirat(dirfd_, (session_ + "/works").c_str(), 0750) != 0 && errno != EEXIST) {
      z.error = folder() + "/works: " + std::strerror(errno);
    } else {
      z = zmodemreceive(pc.con.machine(), folder() + "/works", b,
                        [&](int fd, const std::string& name) {
                          const WorkResult r = receivework(fd, name, "zmodem");
                          if (r.kept)
                            ++kept;
                          else if (refused.empty())
                            refused = r.message;
                        });
    }
    if (!z.error.empty())
      ::syslog(LOG_ERR, "qxapp: ZMODEM for %s: %s", session_.c_str(), z.error.c_str());
    const std::string count = std::to_string(kept) + (kept == 1 ? " work" : " works") + " kept";
    if (!z.ran)
      outcome = "Zmodem could not be started here; please send your works as above.";
    else if (!refused.empty())
      outcome = "Zmodem: " + count + ". " + refused;
    else if (z.bound)
      outcome = "Zmodem: " + count + ", then a bound: " + std::to_string(s_.max_works) +
                " works, " + sizetext(s_.max_work_bytes) + " each, " +
                sizetext(s_.max_works_bytes) + " in all.";
    else if (!z.clean)
      outcome = "Zmodem: the upload broke off; " + count + ", nothing half kept.";
    else
      outcome = "Zmodem: " + count + ".";
  }
  // Row 9, above the panel, until the next upload.
  if (outcome.size() > 76) outcome = outcome.substr(0, 73) + "...";
  centred(pc, kOutcomeRow, 3, 76, outcome);
  worksline(pc, works());
}

}  // namespace qx
