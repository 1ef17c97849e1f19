#include "station/works.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "forms/appfile.h"
#include "station/station.h"

namespace qx {

namespace {

// Set by the signals that end a sending process, so a work being read is dropped, not kept.
volatile std::sig_atomic_t g_stop = 0;
void onstop(int) { g_stop = 1; }

// How long a work's stream may stay silent before the send gives up on it.
constexpr int kSilenceMs = 120 * 1000;
// How long a send waits for the first byte before it says where it reads the work from.
constexpr int kHintMs = 3000;
// The longest SSH command taken as a request: a code and a name as long as a path may be, with
// room to spare.
constexpr std::size_t kRequestMax = 8192;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// An extension for a work sent without a name, from its first bytes.
std::string extensionof(const std::string& head) {
  struct Magic {
    std::size_t at;
    const char* bytes;
    const char* ext;
  };
  static constexpr Magic kMagic[] = {
      {0, "\x89PNG", ".png"},
      {0, "GIF8", ".gif"},
      {0, "\xFF\xD8\xFF", ".jpg"},
      {0, "PK\x03\x04", ".zip"},
      {0, "Extended Module: ", ".xm"},
      {0, "IMPM", ".it"},
      {44, "SCRM", ".s3m"},
      {1080, "M.K.", ".mod"},
      {0, "\x1B[", ".ans"},
  };
  for (const Magic& m : kMagic)
    if (head.size() >= m.at + std::strlen(m.bytes) &&
        head.compare(m.at, std::strlen(m.bytes), m.bytes) == 0)
      return m.ext;
  return ".bin";
}

// `name` with "-N" before its extension, within kWorkNameMax characters.
std::string numbered(const std::string& name, int n) {
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::string stem = name.substr(0, name.size() - ext.size());
  const std::string tag = "-" + std::to_string(n);
  stem.resize(std::min(stem.size(), kWorkNameMax - ext.size() - tag.size()));
  return stem + tag + ext;
}

std::string utcstamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Whether standard output still reaches the sender: sshd closes it with the connection, just
// after the work's stream. A moment's grace lets that close land first.
bool stdoutopen() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pollfd p{STDOUT_FILENO, 0, 0};
  return ::poll(&p, 1, 0) == 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// The address wrong codes are counted against: the peer without its port, an IPv6 address by
// its /64 (one holder has all of it) but an IPv4 one written as IPv6 by itself, "local" for
// none.
std::string guesser(const std::string& peer) {
  std::string a = peer;
  if (!a.empty() && a[0] == '[') {
    a = a.substr(1, a.find(']') - 1);
  } else if (a.find(':') == a.rfind(':')) {
    a = a.substr(0, a.find(':'));  // IPv4 with or without a port
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
      return text;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
  }
  for (char c : a)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') return "local";
  return a.empty() ? "local" : a;
}

// The wrong codes of the last kCodeWindowS seconds, one "TIME ADDRESS" line each, in the
// account's own kWrongCodesFile, locked while it is open.
class WrongCodes {
 public:
  explicit WrongCodes(int dirfd) {
    fd_ = ::openat(dirfd, kWrongCodesFile,
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string text(static_cast<std::size_t>(std::min<off_t>(st.st_size, 1 << 16)), '\0');
    const ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const long long now = std::time(nullptr);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const std::size_t space = line.find(' ');
      char* stop = nullptr;
      const long long t = std::strtoll(line.c_str(), &stop, 10);
      if (space == std::string::npos || stop != line.c_str() + space) continue;
      if (t > now - kCodeWindowS && t <= now) seen_.push_back({t, line.substr(space + 1)});
    }
  }
  ~WrongCodes() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  // When codes from `address` are taken again, in seconds from now; 0: now.
  long long held(const std::string& address, bool& everyone) const {
    const long long now = std::time(nullptr);
    everyone = seen_.size() >= static_cast<std::size_t>(kCodeWrongInAll);
    if (everyone) return seen_[seen_.size() - kCodeWrongInAll].first + kCodeWindowS - now;
    std::vector<long long> mine;
    for (const auto& [t, a] : seen_)
      if (a == address) mine.push_back(t);
    if (mine.size() < static_cast<std::size_t>(kCodeWrongPerAddress)) return 0;
    return mine[mine.size() - kCodeWrongPerAddress] + kCodeWindowS - now;
  }
  // Counts a wrong code from `address`; the system log is told when it reaches a bound.
  void add(const std::string& address) {
    const long long now = std::time(nullptr);
    seen_.push_back({now, address});
    while (seen_.size() > static_cast<std::size_t>(kCodeWrongInAll)) seen_.erase(seen_.begin());
    std::string text;
    for (const auto& [t, a] : seen_) text += std::to_string(t) + " " + a + "\n";
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      ::syslog(LOG_ERR, "qxapp: %s: %s", kWrongCodesFile, std::strerror(errno));
    bool everyone = false;
    if (held(address, everyone) > 0) {
      if (everyone)
        ::syslog(LOG_WARNING,
                 "qxapp: %d wrong works codes within %ld minutes: no code is taken for a while",
                 kCodeWrongInAll, kCodeWindowS / 60);
      else
        ::syslog(LOG_WARNING,
                 "qxapp: %d wrong works codes from %s within %ld minutes: its codes are not "
                 "taken for a while",
                 kCodeWrongPerAddress, address.c_str(), kCodeWindowS / 60);
    }
  }

 private:
  int fd_ = -1;
  std::vector<std::pair<long long, std::string>> seen_;  // oldest first
};

}  // namespace

std::string newcode() {
  unsigned char r[kCodeLength] = {};
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;  // unreachable on Linux 3.17+
  }
  std::string s;
  for (unsigned char c : r) s += kCodeAlphabet[c & 31];
  return s;
}

std::string codetail(const std::string& code) {
  std::string s = code;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string codeof(const std::string& text) {
  const std::string s = upper(text);
  if (s.size() != kCodeLength) return "";
  for (char c : s)
    if (std::strchr(kCodeAlphabet, c) == nullptr || c == 0) return "";
  return s;
}

std::string workname(const std::string& given) {
  std::string s = given.substr(
      given.find_last_of("/\\") == std::string::npos ? 0 : given.find_last_of("/\\") + 1);
  for (char& c : s)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) c = '_';
  s.erase(0, s.find_first_not_of('.') == std::string::npos ? s.size() : s.find_first_not_of('.'));
  if (s.size() > kWorkNameMax) {
    const std::size_t dot = s.rfind('.');
    const std::size_t ext = dot == std::string::npos ? 0 : s.size() - dot;
    s = ext > 0 && ext <= 16 ? s.substr(0, kWorkNameMax - ext) + s.substr(dot)
                             : s.substr(0, kWorkNameMax);
  }
  return s;
}

std::string sizetext(long long bytes) {
  if (bytes >= (1LL << 20) && bytes % (1LL << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1LL << 20)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return buf;
  }
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

namespace {

// "ssh -p 2222 apply@HOST": the start of the commands the screens show.
std::string sshcommand(const StationSettings& s, const char* options) {
  std::string host = s.host;
  if (host.empty()) {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    host = name;
  }
  if (host.find('@') == std::string::npos) host = "apply@" + host;
  int port = s.port;
  if (port == 0) {
    // SSH_CONNECTION: "client port server port"; the port the applicant came to.
    const char* c = std::getenv("SSH_CONNECTION");
    char a[64], b[16], d[64];
    if (c == nullptr || std::sscanf(c, "%63s %15s %63s %d", a, b, d, &port) != 4) port = 22;
  }
  return std::string("ssh ") + options +
         (port == 22 ? std::string() : "-p " + std::to_string(port) + " ") + host;
}

}  // namespace

std::string sendcommand(const StationSettings& s, const std::string& code) {
  return sshcommand(s, "") + " send " + code + " FILE < FILE";
}

std::string resumecommand(const StationSettings& s, const std::string& code) {
  return sshcommand(s, "-t ") + " resume " + code;
}

Request parserequest(const std::string& command) {
  Request r;
  // Words are split at spaces alone. Any other byte is data: in the first two words it makes
  // them no "send" and no code; in the name it is made safe as on every other route (workname).
  std::size_t at = command.find_first_not_of(' ');
  const auto word = [&] {
    if (at == std::string::npos) return std::string();
    const std::size_t end = command.find(' ', at);
    std::string w = command.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? end : command.find_first_not_of(' ', end);
    return w;
  };
  const std::string verb = word();
  if (verb != "send" && verb != "resume" && verb != "status") return r;
  const std::string code = word();
  if (code.empty() || (verb != "send" && at != std::string::npos)) return r;
  r.verb = verb;
  r.code = code;
  r.send = verb == "send";
  r.toolong = command.size() > kRequestMax;
  if (at != std::string::npos) {
    r.name = command.substr(at);
    r.name.erase(r.name.find_last_not_of(' ') + 1);
  }
  return r;
}

std::unique_ptr<StationDesk> StationDesk::attach(StationSettings s, const std::string& code,
                                                 std::string& error, Use use) {
  std::string why;
  const char* cannot = use == Use::works    ? "The station cannot take works now; tell the staff."
                       : use == Use::resume ? "The station cannot continue sessions now; tell the "
                                              "staff."
                                            : "The station cannot tell of applications now; tell "
                                              "the staff.";
  const int fd = prepare(s, why);
  if (fd < 0) {
    ::syslog(LOG_ERR, "qxapp: %s", why.c_str());
    error = cannot;
    return nullptr;
  }
  std::unique_ptr<StationDesk> d(new StationDesk(std::move(s)));
  d->dirfd_ = fd;
  d->attached_ = true;
  d->entered_ = true;
  d->code_ = codeof(code);
  if (d->code_.empty()) {
    error = "There is no code like that: a code is " + std::to_string(kCodeLength) +
            " letters and digits, as the " +
            (use == Use::works ? "instruction screen" : "screen before the form") + " shows it.";
    return nullptr;
  }
  // Codes are guessed no faster than the bound on wrong ones lets: past it, no code is looked
  // at, right or wrong.
  WrongCodes wrong(fd);
  const std::string address = guesser(d->s_.peer);
  bool everyone = false;
  if (!wrong.open()) {
    ::syslog(LOG_ERR, "qxapp: %s/%s cannot be used", d->s_.dir.c_str(), kWrongCodesFile);
    error = cannot;
    return nullptr;
  }
  if (const long long wait = wrong.held(address, everyone); wait > 0) {
    const std::string minutes = std::to_string((wait + 59) / 60);
    error = std::string("Too many wrong codes were given ") +
            (everyone ? "to this station" : "from your address") + " within the hour: try again in " +
            minutes + (minutes == "1" ? " minute." : " minutes.");
    return nullptr;
  }
  // The session is the folder whose name ends in "-" and the code.
  const std::string tail = "-" + codetail(d->code_);
  const int scan = ::dup(fd);
  DIR* dir = scan >= 0 ? ::fdopendir(scan) : nullptr;
  if (dir == nullptr) {
    if (scan >= 0) ::close(scan);
    error = cannot;
    return nullptr;
  }
  int found = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) {
      d->session_ = n;
      ++found;
    }
  }
  ::closedir(dir);
  // Only a folder of this account's, never through a link.
  struct stat st {};
  if (found == 1) d->sessionfd_ = openownfolder(fd, d->session_.c_str(), why);
  if (found != 1 || d->sessionfd_ < 0 || ::fstat(d->sessionfd_, &st) != 0) {
    if (found == 0) wrong.add(address);
    error = "No application has the code " + d->code_ +
            (use == Use::works
                 ? ": check it on the instruction screen (it comes with a finished form)."
                 : ": check it on the screen before the form, or the line after the session "
                   "ended.");
    return nullptr;
  }
  // A session that lives holds its folder locked; one that ended set the folder's time then.
  if (::flock(d->sessionfd_, LOCK_EX | LOCK_NB) == 0) {
    ::flock(d->sessionfd_, LOCK_UN);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long ended_ms = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
    if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 - ended_ms > d->s_.code_ms) {
      error = "The code " + d->code_ + " has expired: " +
              (use == Use::works     ? "works are taken"
               : use == Use::resume ? "a session can be continued"
                                    : "it tells of its application") +
              " until " + std::to_string(d->s_.code_ms / 3600000) +
              " hours after the session ends.";
      return nullptr;
    }
  }
  return d;
}

std::vector<Work> StationDesk::works() const {
  std::vector<std::pair<timespec, Work>> found;
  std::string why;
  const int wfd = sessionfd_ >= 0 ? openownfolder(sessionfd_, "works", why) : -1;
  DIR* dir = wfd >= 0 ? ::fdopendir(wfd) : nullptr;
  if (dir == nullptr) {
    if (wfd >= 0) ::close(wfd);
    return {};
  }
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    if (e->d_name[0] == '.' || ::fstatat(wfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    found.push_back({st.st_mtim, Work{e->d_name, static_cast<long long>(st.st_size)}});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second.name < b.second.name;
  });
  std::vector<Work> v;
  for (auto& [t, w] : found) v.push_back(std::move(w));
  return v;
}

WorkResult StationDesk::receivework(int fd, const std::string& given, const std::string& via) {
  WorkResult r;
  const auto refuse = [&](const std::string& why) {
    r.message = "Not kept: " + why;
    return r;
  };
  const auto failed = [&](const char* step, int err) {
    ::syslog(LOG_ERR, "qxapp: works of %s: %s: %s", session_.c_str(), step, std::strerror(err));
    return refuse(std::string("the station could not keep it (") + std::strerror(err) +
                  "); tell the staff.");
  };
  if (const int err = enter(); err != 0) return failed("session folder", err);
  // The first work makes works/; the session folder keeps its time, which tells when an ended
  // session ended.
  struct stat folder {};
  ::fstat(sessionfd_, &folder);
  if (::mkdirat(sessionfd_, "works", 0750) == 0) {
    const timespec times[2] = {folder.st_atim, folder.st_mtim};
    if (attached_) ::futimens(sessionfd_, times);
  } else if (errno != EEXIST) {
    return failed("works folder", errno);
  }
  std::string why;
  const Closer works{openownfolder(sessionfd_, "works", why)};
  if (works.fd < 0) return failed("works folder", errno);
  // One work at a time per session: the bounds are counted over what is kept.
  if (::flock(works.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return refuse("another work for this code is arriving now; send this one after it.");
    return failed("lock", errno);
  }
  // With the lock held no other work is being written: a temporary left is one whose sender
  // was killed, and goes.
  long long used = 0;
  int count = 0;
  const int scan = ::dup(works.fd);
  DIR* dir = scan >= 0 ? ::fdopendir(scan) : nullptr;
  if (dir == nullptr) {
    const int err = errno;
    if (scan >= 0) ::close(scan);
    return failed("works folder", err);
  }
  {
    while (const dirent* e = ::readdir(dir)) {
      struct stat st {};
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (e->d_name[0] == '.') {
        ::unlinkat(works.fd, e->d_name, 0);
      } else if (::fstatat(works.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(st.st_mode)) {
        used += st.st_size;
        ++count;
      }
    }
    ::closedir(dir);
  }
  if (count >= s_.max_works)
    return refuse("this application has its " + std::to_string(s_.max_works) +
                  " works already, the most it may have.");
  const long long room = std::min(s_.max_work_bytes, s_.max_works_bytes - used);
  if (room <= 0)
    return refuse("this application's works have the " + sizetext(s_.max_works_bytes) +
                  " they may have in all.");
  const std::string temp = ".arriving-" + codetail(newcode());
  const int out =
      ::openat(works.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out < 0) return failed("temporary", errno);
  const auto drop = [&] {
    ::close(out);
    ::unlinkat(works.fd, temp.c_str(), 0);
  };
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  static constexpr std::size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::string head;  // the first bytes, for the extension of a work sent without a name
  // The whole work within s_.send_ms: a sender that drips it holds the session's lock no longer.
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left =
        s_.send_ms - ((now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000);
    pollfd p{fd, POLLIN, 0};
    const int ready =
        left <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSilenceMs)));
    if (ready == 0 && left <= kSilenceMs) {
      drop();
      return refuse("it did not arrive whole within " + std::to_string(s_.send_ms / 1000) +
                    " seconds, the longest a work may take.");
    }
    if (ready == 0) {
      drop();
      return refuse("nothing came for " + std::to_string(kSilenceMs / 1000) + " seconds.");
    }
    ssize_t n = ready < 0 ? -1 : ::read(fd, buf.get(), kChunk);
    if (n < 0 && errno == EINTR && !g_stop) continue;
    if (n < 0 || g_stop) {
      const int err = g_stop ? EINTR : errno;
      drop();
      if (g_stop) return refuse("the send was stopped before the work's end.");
      return refuse(std::string("the work could not be read (") + std::strerror(err) + ").");
    }
    if (n == 0) break;
    // Never more than one byte past the bound is read.
    if (r.bytes + n > room) {
      drop();
      if (room == s_.max_work_bytes)
        return refuse("it is more than " + sizetext(s_.max_work_bytes) +
                      ", the most one work may have.");
      return refuse("it is more than the " + sizetext(room) + " left of the " +
                    sizetext(s_.max_works_bytes) + " this application's works may have in all.");
    }
    if (head.size() < 1084) head.append(buf.get(), std::min<std::size_t>(n, 1084 - head.size()));
    if (!writeall(out, buf.get(), static_cast<std::size_t>(n))) {
      const int err = errno;
      drop();
      return failed("write", err);
    }
    EVP_DigestUpdate(sha.get(), buf.get(), static_cast<std::size_t>(n));
    r.bytes += n;
  }
  if (r.bytes == 0) {
    drop();
    return refuse("the work was empty; send it with < FILE.");
  }
  if (s_.sender_here && !s_.sender_here()) {
    drop();
    ::syslog(LOG_INFO, "qxapp: works of %s: the sender went before the work's end",
             session_.c_str());
    return refuse("the connection ended before the work did.");
  }
  if (::fsync(out) != 0) {
    const int err = errno;
    drop();
    return failed("fsync", err);
  }
  if (::close(out) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlinkat(works.fd, temp.c_str(), 0);
    return failed("close", err);
  }
  // The name taken only now the work is whole; a name kept already gets a number.
  std::string name = workname(given);
  if (name.empty()) name = "work" + extensionof(head);
  for (int n = 0;; ++n) {
    const std::string want = n == 0 ? name : numbered(name, n);
    if (::renameat2(works.fd, temp.c_str(), works.fd, want.c_str(), RENAME_NOREPLACE) == 0) {
      r.name = want;
      break;
    }
    if (errno != EEXIST || n > 1000) {
      const int err = errno;
      ::unlinkat(works.fd, temp.c_str(), 0);
      return failed("rename", err);
    }
  }
  ::fsync(works.fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdlen = 0;
  EVP_DigestFinal_ex(sha.get(), md, &mdlen);
  r.sha256 = hex(md, mdlen);
  r.kept = true;
  r.message = "Kept " + r.name + ": " + std::to_string(r.bytes) + " bytes, SHA-256 " + r.sha256 +
              ". Work " + std::to_string(count + 1) + " of at most " +
              std::to_string(s_.max_works) + ".";
  logwork(r, via);
  submit("works/" + r.name);
  return r;
}

void StationDesk::logwork(const WorkResult& w, const std::string& via) {
  nlohmann::ordered_json j;
  j["time"] = utcstamp();
  j["session"] = session_;
  j["kind"] = "work";
  j["name"] = w.name;
  j["path"] = session_ + "/works/" + w.name;
  j["bytes"] = w.bytes;
  j["sha256"] = w.sha256;
  j["peer"] = s_.peer.empty() ? nullptr : nlohmann::ordered_json(s_.peer);
  if (s_.caller) {  // a board's caller, named as on the application's line
    j["term"] = s_.term;
    j["board"] = s_.caller->board.empty() ? nullptr : nlohmann::ordered_json(s_.caller->board);
    j["user_record"] = s_.caller->user_record;
    j["node"] = s_.caller->node;
  }
  j["via"] = via;
  append(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

int sendwork(const StationSettings& settings, const std::string& code, const std::string& name) {
  std::signal(SIGPIPE, SIG_IGN);  // a sender gone is a write error, not the end of the process
  struct sigaction sa {};
  sa.sa_handler = onstop;  // no SA_RESTART: a read waiting for the work returns at once
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  const auto answer = [](const std::string& line, int status) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return status;
  };
  if (::isatty(STDIN_FILENO))
    return answer(
        "Not kept: send takes the work on standard input, without a terminal: "
        "no -t, and < FILE.",
        1);
  // A larger pipe from sshd lets it hand the work over in fewer, larger writes.
  ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  StationSettings s = settings;
  if (!s.sender_here) s.sender_here = stdoutopen;
  std::string error;
  auto desk = StationDesk::attach(s, code, error);
  if (!desk) return answer(error, 1);
  // A send typed without "< FILE" reads the applicant's keyboard: said once, on standard error,
  // when nothing comes at first.
  pollfd first{STDIN_FILENO, POLLIN, 0};
  if (::poll(&first, 1, kHintMs) == 0)
    std::fprintf(stderr,
                 "Waiting for the work on standard input: send it with < FILE "
                 "(Ctrl-C stops, Ctrl-D ends what was typed).\n");
  const WorkResult r = desk->receivework(STDIN_FILENO, name, s.via);
  return answer(r.message, r.kept ? 0 : 1);
}

int sshrequest(const StationSettings& s, const std::string& command) {
  const Request r = parserequest(command);
  if (r.verb == "status") {
    std::string line;
    const bool ok = StationDesk::status(s, r.code, line);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
  }
  if (!r.send) {
    const std::string send = sendcommand(s, "CODE");
    std::printf(
        "This station knows the commands %s, resume CODE (with ssh -t) and status CODE; to "
        "apply, connect without one: %s\n",
        send.c_str(), send.substr(0, send.find(" send ")).c_str());
    std::fflush(stdout);
    return 2;
  }
  if (r.toolong) {
    std::printf("Not kept: this command is %zu bytes long, and a send may be %zu at most; "
                "give the work a shorter name.\n",
                command.size(), kRequestMax);
    std::fflush(stdout);
    return 1;
  }
  return sendwork(s, r.code, r.name);
}

}  // namespace qx
