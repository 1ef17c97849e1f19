// The station folder as the staff read it: applications from the log or the files, their works,
// the marks in reviews.jsonl.
#include "staff/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <unordered_map>

namespace qx {
namespace {

using nlohmann::json;

constexpr std::size_t kLineMax = 64 * 1024;  // a longer log line is no line of ours

// Calls `each` with every line of `text` that parses as a JSON object.
template <class F>
void eachobject(const std::string& text, F each) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start <= kLineMax) {
      json j = json::parse(text.begin() + static_cast<long>(start),
                           text.begin() + static_cast<long>(end), nullptr, false);
      if (j.is_object()) each(j);
    }
    start = end + 1;
  }
}

std::string str(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::time_t parsetime(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  return timegm(&tm);
}

std::string isotime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The login name of the account `uid`, or its number.
std::string ownername(uid_t uid) {
  if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

// The last part of the path `dir` as the file system names it (so "." gets its own name).
std::string ownbase(const std::string& dir) {
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return "";
  std::string s = real;
  std::free(real);
  return s.substr(s.rfind('/') + 1);
}

// Whether `dir` is an account folder, as the station makes one in a station folder of
// another's: a folder with a log, named after its owner, who does not own the folder it is in.
bool accountfolder(const std::string& dir) {
  struct stat f, p;
  if (lstat(dir.c_str(), &f) != 0 || !S_ISDIR(f.st_mode) || stat((dir + "/..").c_str(), &p) != 0)
    return false;
  return f.st_uid != p.st_uid && exists(dir + "/applications.jsonl") &&
         ownbase(dir) == ownername(f.st_uid);
}

// A name a session folder, an application or a work may have: no separator, not "." or "..".
bool plainname(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

bool appname(std::string_view s) {
  return s.size() > 4 && lower(s.substr(s.size() - 4)) == ".app" && s[0] != '.';
}

const char* kindofletter(char c) {
  switch (c & ~0x20) {
    case 'A':
      return "artist";
    case 'M':
      return "mod_artist";
    case 'P':
      return "programmer";
    case 'S':
      return "site";
  }
  return "";
}

// The address of a peer "addr:port" or "[addr]:port", without the port.
std::string address(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string::npos || peer.find(':') != colon) {
    if (!peer.empty() && peer[0] == '[') return peer.substr(0, peer.find(']') + 1);
    return peer;
  }
  return peer.substr(0, colon);
}

// Marks each unfinished application that a later run of its session went on from, and each
// that a finished one of the same kind from the same handle or address followed within a day.
void supersede(std::vector<Entry>& v) {
  for (std::size_t j = 0; j < v.size(); ++j) {
    if (v[j].continues.empty() || v[j].continues == v[j].name) continue;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (i != j && !v[i].finished && v[i].session == v[j].session &&
          v[i].name == v[j].continues) {
        v[i].superseded = static_cast<int>(j);
        v[i].supersededby = v[j].key;
      }
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].finished || v[i].superseded >= 0) continue;
    const std::string handle = lower(v[i].handle), addr = address(v[i].peer);
    for (std::size_t j = i + 1; j < v.size() && v[j].t - v[i].t <= 86400; ++j) {
      const Entry& f = v[j];
      // Only an application that is there, told of by a line that can be trusted, stands in
      // the place of another.
      if (!f.finished || f.missing || !f.doubt.empty() || f.kind != v[i].kind) continue;
      if ((!handle.empty() && lower(f.handle) == handle) ||
          (!addr.empty() && address(f.peer) == addr)) {
        v[i].superseded = static_cast<int>(j);
        v[i].supersededby = f.key;
        break;
      }
    }
  }
}

// The first field of an application file: its handle.
std::string handleof(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[128];
  const ssize_t r = read(fd, buf, sizeof buf);
  close(fd);
  if (r <= 0) return "";
  bytes.assign(buf, static_cast<std::size_t>(r));
  const std::size_t sep = bytes.find('\xDE');
  return sep == std::string::npos ? "" : bytes.substr(0, sep);
}

// The application files of the folder `dir` (whose name is `session`, or empty) from the files
// themselves.
void filesof(const std::string& dir, const std::string& session, const std::string& prefix,
             std::vector<Entry>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!appname(name)) continue;
    const std::string file = dir + "/" + name;
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Entry a;
    a.t = st.st_mtime;
    a.time = isotime(a.t);
    a.session = session;
    a.name = name;
    a.key = prefix + name;
    a.file = file;
    a.kind = kindofletter(name[1]);
    a.handle = handleof(file);
    a.finished = lower(name).find("-unfinished.app") == std::string::npos;
    a.works = diskworks(dir);
    out.push_back(std::move(a));
  }
  closedir(d);
}

}  // namespace

std::string lower(std::string_view s) {
  std::string l(s);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l;
}

const char* statusof(const Entry& e) {
  if (e.missing) return "missing";
  return e.superseded >= 0 ? "superseded" : e.finished ? "finished" : "unfinished";
}

const char* kindshown(const std::string& kind) {
  if (kind == "mod_artist") return "MOD artist";
  if (kind == "artist" || kind == "programmer" || kind == "site") return kind.c_str();
  return "?";
}

bool readfile(const std::string& path, std::string& out, long limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out.resize(static_cast<std::size_t>(std::min<long>(st.st_size, limit)));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  close(fd);
  return true;
}

std::string sha256file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  struct stat st;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ctx &&
            EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  static thread_local char buf[1 << 16];
  while (ok) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    ok = EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(r)) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  close(fd);
  if (!ok) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

std::vector<WorkFile> diskworks(const std::string& session, const std::vector<WorkFile>& logged) {
  std::vector<WorkFile> works = logged;  // in the order they came, as the log has them
  const std::string dir = session + "/works";
  // Never through a link: what it leads to is not the session's.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return works;
  }
  const std::size_t slash = session.rfind('/');
  const std::string sname = slash == std::string::npos ? session : session.substr(slash + 1);
  std::vector<WorkFile> unlogged;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;  // temporaries, and . and ..
    if (std::any_of(logged.begin(), logged.end(),
                    [&](const WorkFile& w) { return w.name == name; }))
      continue;
    WorkFile w;
    w.name = name;
    w.path = sname + "/works/" + name;
    w.file = dir + "/" + name;
    struct stat st;
    if (lstat(w.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    w.bytes = st.st_size;
    w.sha256 = sha256file(w.file);
    unlogged.push_back(std::move(w));
  }
  closedir(d);
  std::sort(unlogged.begin(), unlogged.end(),
            [](const WorkFile& a, const WorkFile& b) { return a.name < b.name; });
  works.insert(works.end(), unlogged.begin(), unlogged.end());
  return works;
}

std::string stationof(const std::string& appfile, std::string& key) {
  const std::size_t slash = appfile.rfind('/');
  const std::string session = slash == std::string::npos ? "." : appfile.substr(0, slash);
  const std::string name = appfile.substr(slash == std::string::npos ? 0 : slash + 1);
  key = ownbase(session) + "/" + name;
  if (accountfolder(session + "/..")) {
    key = ownbase(session + "/..") + "/" + key;
    return session + "/../..";
  }
  return exists(session + "/../applications.jsonl") ? session + "/.." : "";
}

std::string stationdir(const std::string& dir) {
  if (accountfolder(dir)) return dir + "/..";
  if (accountfolder(dir + "/..")) return dir + "/../..";
  if (!exists(dir + "/applications.jsonl") && exists(dir + "/../applications.jsonl"))
    return dir + "/..";
  return dir;
}

std::string scanfolder(const std::string& dir, std::vector<Entry>& out,
                       std::vector<std::pair<std::string, std::string>>* untrusted) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  const std::string station = stationdir(dir);
  // What was asked for under the station folder: "ACCOUNT/", "SESSION" or "ACCOUNT/SESSION";
  // empty for all of it.
  std::string only;
  if (station != dir) {
    only = ownbase(dir);
    if (only.empty()) return std::strerror(errno);
    if (accountfolder(dir))
      only += "/";
    else if (accountfolder(dir + "/.."))
      only = ownbase(dir + "/..") + "/" + only;
  }
  // The logs: the station folder's own (an earlier version's, or the one of the account that
  // owns it), and each account folder's, with the prefix of its folder.
  std::vector<std::string> prefixes;
  std::vector<std::string> folders;  // every folder of the station folder's
  if (exists(station + "/applications.jsonl")) prefixes.push_back("");
  if (DIR* d = opendir(station.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      struct stat s;
      if (name.empty() || name[0] == '.' || lstat((station + "/" + name).c_str(), &s) != 0 ||
          !S_ISDIR(s.st_mode))
        continue;
      folders.push_back(name);
      if (!exists(station + "/" + name + "/applications.jsonl")) continue;
      if (only.empty() || only.compare(0, name.size() + 1, name + "/") == 0)
        prefixes.push_back(name + "/");
    }
    closedir(d);
  }
  std::sort(prefixes.begin(), prefixes.end());
  if (prefixes.empty()) {
    // No log: the application files of the folder and of the folders in it.
    filesof(dir, "", "", out);
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat s;
        const std::string sub = dir + "/" + name;
        if (stat(sub.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) filesof(sub, name, name + "/", out);
      }
      closedir(d);
    }
  }
  // The files of one session folder asked for are named from it, as it was given.
  const bool onesession = !only.empty() && only.back() != '/';
  std::unordered_map<std::string, std::vector<WorkFile>> works;  // by session
  std::unordered_map<std::string, std::size_t> seen;             // applications, by key
  std::unordered_map<std::string, std::string> doubts;           // by session
  for (const std::string& prefix : prefixes) {
    std::string log;
    const std::string folder = station + "/" + prefix;
    struct stat ls, fs;
    if (!readfile(folder + "applications.jsonl", log) ||
        lstat((folder + "applications.jsonl").c_str(), &ls) != 0 || lstat(folder.c_str(), &fs) != 0)
      continue;
    // Who wrote the log: its owner. Root's is the log an earlier version kept for every account.
    const std::string writer = ownername(ls.st_uid);
    std::string folderdoubt;
    if (!prefix.empty() && prefix != writer + "/")
      folderdoubt = "the folder " + prefix.substr(0, prefix.size() - 1) + " and its log are " +
                    writer + "'s";
    else if (fs.st_uid != ls.st_uid && !(prefix.empty() && ls.st_uid == 0))
      folderdoubt = "the log is " + writer + "'s, its folder " + ownername(fs.st_uid) + "'s";
    // Why a line naming the session folder `session` is not to be trusted: "" when it is.
    const auto doubtof = [&](const std::string& session) {
      const auto [it, fresh] = doubts.emplace(prefix + session, folderdoubt);
      struct stat s;
      if (fresh && it->second.empty() && lstat((folder + session).c_str(), &s) == 0) {
        if (S_ISLNK(s.st_mode))  // what it leads to may be any account's, not this log's
          it->second = "the log of " + writer + " names a link, not a session folder";
        else if (ls.st_uid != 0 && s.st_uid != ls.st_uid)
          it->second = "the log of " + writer + " names a session folder of " +
                       ownername(s.st_uid) + "'s";
      }
      return it->second;
    };
    // A line that names no session folder of this log's own, but a path out of its folder or a
    // session folder of another account's, is given to nobody; it is told once per session.
    std::set<std::string> told;
    const auto distrust = [&](const std::string& raw, const std::string& why) {
      if (untrusted && told.insert(raw).second)
        untrusted->emplace_back(
            folder + "applications.jsonl",
            "the log of " + writer + " names " + (raw.empty() ? "no session" : raw) + ", " + why);
    };
    eachobject(log, [&](const json& j) {
      const std::string raw = str(j, "session"), kind = str(j, "kind");
      const std::string session = prefix + raw;
      if (!only.empty() && session != only && (only.back() != '/' || prefix != only)) return;
      if (!plainname(raw)) return distrust(raw, "which is no name of a session folder");
      if (struct stat s; lstat((folder + raw).c_str(), &s) != 0) {
        for (const std::string& other : folders)
          if (other + "/" != prefix && lstat((station + "/" + other + "/" + raw).c_str(), &s) == 0)
            return distrust(raw, "a session folder in " + other + "/, not in its own folder");
        if (!prefix.empty() && lstat((station + "/" + raw).c_str(), &s) == 0)
          return distrust(raw, "a session folder of the station folder's, not in its own folder");
      }
      if (kind == "work") {
        WorkFile w;
        w.name = str(j, "name");
        if (!plainname(w.name) || w.name[0] == '.') return;
        w.path = session + "/works/" + w.name;
        w.file = onesession ? dir + "/works/" + w.name : station + "/" + w.path;
        if (const auto b = j.find("bytes"); b != j.end() && b->is_number_integer())
          w.bytes = b->get<long long>();
        w.sha256 = str(j, "sha256");
        w.via = str(j, "via");
        doubtof(raw);
        works[session].push_back(std::move(w));
        return;
      }
      if (j.contains("error")) return;  // nothing was kept
      Entry a;
      a.name = str(j, "file");
      if (!plainname(a.name)) return;
      a.time = str(j, "time");
      a.t = parsetime(a.time);
      a.session = session;
      a.key = session + "/" + a.name;
      a.file = onesession ? dir + "/" + a.name : station + "/" + a.key;
      a.kind = kind;
      a.handle = str(j, "handle");
      a.finished = str(j, "status") != "unfinished";
      a.peer = str(j, "peer");
      a.via = str(j, "via");
      if (a.via.empty()) a.via = j.contains("board") ? "door" : "ssh";
      a.continues = str(j, "continues");
      if (!plainname(a.continues)) a.continues.clear();
      a.account = ls.st_uid == 0 && prefix.empty() ? "" : writer;
      a.doubt = doubtof(raw);
      // A second application of the same name in a session replaced the first.
      if (const auto [it, fresh] = seen.emplace(a.key, out.size()); !fresh)
        out[it->second] = std::move(a);
      else
        out.push_back(std::move(a));
    });
  }
  if (!prefixes.empty()) {
    for (Entry& a : out) {
      const auto it = works.find(a.session);
      const std::string folder = a.file.substr(0, a.file.rfind('/'));
      a.works = diskworks(folder, it == works.end() ? std::vector<WorkFile>{} : it->second);
      if (const auto d = doubts.find(a.session); d != doubts.end() && a.doubt.empty())
        a.doubt = d->second;  // a work's line was doubted
      struct stat s;
      a.missing = lstat(a.file.c_str(), &s) != 0 && errno == ENOENT;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.t < b.t; });
  supersede(out);
  const std::map<std::string, Mark> marks = loadmarks(station);
  for (Entry& a : out)
    if (const auto it = marks.find(a.key); it != marks.end()) a.mark = it->second;
  return "";
}

std::map<std::string, Mark> loadmarks(const std::string& dir) {
  std::map<std::string, Mark> marks;
  std::string text;
  if (!readfile(dir + "/reviews.jsonl", text)) return marks;
  eachobject(text, [&](const json& j) {
    Mark m{str(j, "time"), str(j, "staff"), str(j, "mark"), str(j, "note")};
    if (m.mark == "seen" || m.mark == "accepted" || m.mark == "declined")
      marks[str(j, "path")] = std::move(m);
  });
  return marks;
}

int appendmark(const std::string& dir, const std::string& key, const std::string& mark,
               const std::string& note) {
  const nlohmann::ordered_json j = {{"time", isotime(std::time(nullptr))},
                                    {"staff", ownername(getuid())},
                                    {"path", key},
                                    {"mark", mark},
                                    {"note", note}};
  const std::string line =
      j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  const std::string path = dir + "/reviews.jsonl";
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0660);
  if (fd < 0) return errno;
  int err = 0;
  struct stat st;
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) {
      err = errno;
      break;
    }
  if (err == 0 && fstat(fd, &st) != 0) err = errno;
  if (err == 0) {
    ssize_t w;
    do w = write(fd, line.data(), line.size());
    while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(line.size())) {
      err = w < 0 ? errno : ENOSPC;
      // A part of a line would spoil the next one: the file goes back to where it was.
      if (ftruncate(fd, st.st_size) != 0) err = errno;
    }
  }
  close(fd);  // the lock goes with it
  return err;
}

std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

}  // namespace qx
