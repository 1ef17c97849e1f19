#include "door/dropfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qx {

namespace {

// The largest number a handle, node or record line may hold.
constexpr long kMostNumber = 2147483647;

// A drop file is a few hundred bytes; one larger than this is not one.
constexpr std::size_t kMaxBytes = 64 * 1024;

// Printable ASCII only, as a message may show it: other bytes as '?', cut short.
std::string shown(const std::string& s, std::size_t max = 24) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) out += c >= 32 && c <= 126 ? static_cast<char>(c) : '?';
  return s.size() > max ? out + "..." : out;
}

std::string trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// A name field: its printable ASCII characters, without the blanks around them, cut to
// kDropTextMax. Control bytes (an escape sequence in an alias) and bytes above 126 are dropped.
std::string text(const std::string& s) {
  std::string out;
  for (unsigned char c : s)
    if (c >= 32 && c <= 126) out += static_cast<char>(c);
  // Trimmed after the filter, since a dropped control byte can leave a blank at either end, and
  // again after the cut, which can fall just behind a blank.
  out = trim(out);
  if (out.size() > kDropTextMax) out = trim(out.substr(0, kDropTextMax));
  return out;
}

// The file's lines, numbered from 1 as in the messages. A reader that returns false has set
// `error`, so calls can be chained with && and the first failure is the one kept.
class Lines {
 public:
  Lines(const std::string& content, const std::string& name) : name_(name) {
    std::size_t start = 0;
    // A newline ends a line rather than starting another: "a\nb" and "a\nb\n" both give two lines,
    // and empty content gives none.
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      start = end + 1;
    }
  }

  // Line `n` (1-based), or false with the error set when the file ends before it.
  bool get(int n, const char* what, std::string& line) {
    // `n` must be at least 1; 0 would become a huge index below.
    if (n > static_cast<int>(lines_.size())) {
      fail(n, what, "missing (the file has " + std::to_string(lines_.size()) + " lines)");
      return false;
    }
    line = lines_[static_cast<std::size_t>(n - 1)];
    return true;
  }

  // Line `n` as a whole number from `lo` to `hi`.
  bool number(int n, const char* what, long lo, long hi, long& v) {
    std::string line;
    if (!get(n, what, line)) return false;
    const std::string t = trim(line);
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it can't use, so the pointer test refuses "12x". The
    // range is tested last because `v` is only set once the parse has succeeded.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v < lo || v > hi) {
      fail(n, what,
           "'" + shown(t) + "' is not a number from " + std::to_string(lo) + " to " +
               std::to_string(hi));
      return false;
    }
    return true;
  }

  // The bounds must fit an int for the cast to keep the value; kMostNumber is the largest that
  // does. `v` is left alone on failure.
  bool number(int n, const char* what, long lo, long hi, int& v) {
    long l = 0;
    if (!number(n, what, lo, hi, l)) return false;
    v = static_cast<int>(l);
    return true;
  }

  // Line `n` as minutes: a number of zero or more, a fraction allowed.
  bool minutes(int n, const char* what, double& v) {
    std::string line;
    if (!get(n, what, line)) return false;
    const std::string t = trim(line);
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    // strtod also takes "inf", "nan" and signs, hence the tests on the first character; "1e400"
    // overflows to infinity and is refused as not finite. ".5" is refused too, "0.5" is accepted.
    if (t.empty() || *end != 0 || !std::isfinite(v) || v < 0 || t[0] == '-' || t[0] == '+' ||
        !std::isdigit(static_cast<unsigned char>(t[0]))) {
      fail(n, what, "'" + shown(t) + "' is not a number of minutes");
      return false;
    }
    return true;
  }

  // Only a missing line fails: an empty one, or one with nothing printable, gives an empty name.
  bool name(int n, const char* what, std::string& v) {
    std::string line;
    if (!get(n, what, line)) return false;
    v = text(line);
    return true;
  }

  void fail(int n, const char* what, const std::string& problem) {
    error = "drop file " + shown(name_, 200) + " line " + std::to_string(n) + " (" + what +
            "): " + problem;
  }

  std::string error;

 private:
  std::string name_;
  std::vector<std::string> lines_;
};

bool door32(Lines& l, DropFile& d) {
  d.layout = DropFile::Layout::door32;
  std::string ignored;
  return l.number(1, "comm type", 0, 2, d.comm_type) &&
         l.number(2, "comm handle", -1, kMostNumber, d.handle) && l.get(3, "baud rate", ignored) &&
         l.name(4, "board name", d.board) &&
         l.number(5, "user record", 0, kMostNumber, d.user_record) &&
         l.name(6, "real name", d.real_name) && l.name(7, "alias", d.alias) &&
         l.get(8, "security level", ignored) && l.minutes(9, "minutes left", d.minutes_left) &&
         l.number(10, "emulation", 0, 4, d.emulation) &&
         l.number(11, "node", 0, kMostNumber, d.node);
}

bool doorsys(Lines& l, DropFile& d) {
  d.layout = DropFile::Layout::doorsys;
  d.handle = -1;  // DOOR.SYS names no socket
  std::string port, graphics;
  if (!l.get(1, "comm port", port)) return false;
  port = trim(port);
  // COMn: with or without the colon (some boards leave it out), n from 0 to 99.
  long com = -1;
  const std::size_t digits_end = !port.empty() && port.back() == ':' ? port.size() - 1 : port.size();
  if (digits_end >= 4 && digits_end <= 5 && std::isdigit(static_cast<unsigned char>(port[3]))) {
    const auto r = std::from_chars(port.data() + 3, port.data() + digits_end, com);
    if (r.ec != std::errc() || r.ptr != port.data() + digits_end) com = -1;
  }
  if (com < 0) {
    l.fail(1, "comm port", "'" + shown(port) + "' is not COM0 to COM99 (the colon may follow)");
    return false;
  }
  d.comm_type = com == 0 ? 0 : 1;
  if (!l.number(4, "node", 0, kMostNumber, d.node) || !l.name(10, "real name", d.real_name) ||
      !l.minutes(19, "minutes left", d.minutes_left) || !l.get(20, "graphics", graphics) ||
      !l.number(26, "user record", 0, kMostNumber, d.user_record) || !l.name(36, "alias", d.alias))
    return false;
  graphics = trim(graphics);
  for (char& c : graphics) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (graphics == "GR") {
    d.emulation = 1;
  } else if (graphics == "RIP") {
    d.emulation = 3;
  } else if (graphics == "NG" || graphics == "7E") {
    d.emulation = 0;
  } else {
    l.fail(20, "graphics", "'" + shown(graphics) + "' is not GR, NG, RIP or 7E");
    return false;
  }
  return true;
}

}  // namespace

bool parsedropfile(const std::string& content, const std::string& name, DropFile& d,
                   std::string& error) {
  Lines l(content, name);
  d = DropFile{};
  // DOOR.SYS opens with the comm port ("COM1:"), DOOR32.SYS with its comm type (a digit).
  std::string first;
  l.get(1, "comm type", first);
  first = trim(first).substr(0, 3);
  for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool ok = first == "COM" ? doorsys(l, d) : door32(l, d);
  if (!ok) error = l.error;
  return ok;
}

bool readdropfile(const std::string& path, DropFile& d, std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so that the file type test
  // below gets to refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "drop file " + shown(path, 200) + ": " +
            (fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string content;
  char buf[4096];
  ssize_t n = 0;
  // Stops once the content passes the limit, so at most one buffer more than kMaxBytes is held; a
  // file of exactly 65536 bytes is still accepted.
  while (content.size() <= kMaxBytes && (n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // Saved before the close, which may change errno.
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  if (err != 0 || content.size() > kMaxBytes) {
    error = "drop file " + shown(path, 200) + ": " +
            (err != 0 ? std::strerror(err) : "too large to be a drop file");
    return false;
  }
  return parsedropfile(content, path, d, error);
}

}  // namespace qx
