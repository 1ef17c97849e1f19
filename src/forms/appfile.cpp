#include "forms/appfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forms/desk.h"

namespace qx {

int stemof(const char* name, char (&stem)[6]) {
  int temp = 0;
  for (int lc1 = 0; name[lc1] != 0 && temp < 5; ++lc1) {
    const char c = name[lc1];
    if (c >= 'a' && c <= 'z')
      stem[temp++] = static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      stem[temp++] = c;
  }
  stem[temp] = 0;
  return temp;
}

void ulstring(Pc& pc, const char* name, char apptype) {
  char tempstr[6] = {};
  int temp = stemof(name, tempstr);
  const int size = temp;
  while (temp < 5) tempstr[temp++] = ' ';
  deskof(pc).notice(pc, apptype, tempstr);
  std::memcpy(pc.tempfv, tempstr, static_cast<std::size_t>(size));
  pc.tempfv[size] = 0;
}

void appname(char (&appfile)[kAppfileSize], char apptype, const char* stem) {
  std::snprintf(appfile, sizeof appfile, "Q%c-%.5s.APP", apptype, stem);
}

std::string appcontent(const char (*inputs)[kFieldSize], int n) {
  std::string content;
  for (int lc = 0; lc < n; ++lc) {
    content.append(inputs[lc], strnlen(inputs[lc], kFieldSize));
    content.push_back(kSeparator);
  }
  return content;
}

bool writeall(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Writes `content` over the existing regular file `path` (never through a link), as a plain
// write would. Returns 0 or the errno of the write; `fallback` when there is no such file that
// can be opened for writing.
int writeinplace(const std::string& path, const std::string& content, int fallback) {
  // Non-blocking so that a FIFO of that name cannot hang the open; a regular file ignores it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fallback;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    err = fallback;
  else if (::ftruncate(fd, 0) != 0 || !writeall(fd, content.data(), content.size()) ||
           ::fsync(fd) != 0)
    err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

}  // namespace

int writeapp(const std::string& dir, const std::string& name, const std::string& content,
             mode_t mode) {
  const std::string path = dir + "/" + name;
  // A file of that name keeps its mode; a new one gets what a plain create would give it.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask & 0777;
  }
  // The temporary file is hidden beside the target: same directory, so the rename is atomic.
  std::string tmp = dir + "/." + name + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // created exclusively: never an existing file or a link
  if (fd < 0) {
    const int err = errno;
    // A directory that takes no new files may still hold a file of that name that can be written.
    return err == EACCES || err == EPERM ? writeinplace(path, content, err) : err;
  }
  int err = 0;
  if (::fchmod(fd, mode) != 0 || !writeall(fd, content.data(), content.size()) || ::fsync(fd) != 0)
    err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The new name reaches the disk with the directory.
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return 0;
}

int dirwritable(const std::string& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  // A file made as writeapp makes one, so the reason is the one a save would meet.
  std::string probe = dir + "/.qxapp-probe.XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_bavail == 0 || fs.f_favail == 0)) return ENOSPC;
  return 0;
}

std::string currentdir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : ".";
}

std::string shownpath(const std::string& path, std::size_t width) {
  std::string s = path;
  for (char& c : s)
    if (c < 32 || c > 126) c = '?';
  if (s.size() > width) s = "..." + s.substr(s.size() - (width < 3 ? 0 : width - 3));
  return s.substr(0, width);
}

std::string otherdir() {
  struct stat here;
  const bool known = ::stat(".", &here) == 0;
  const char* candidates[] = {std::getenv("HOME"), std::getenv("TMPDIR"), "/tmp"};
  for (const char* dir : candidates) {
    struct stat st;
    if (dir == nullptr || dir[0] == 0 || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (known && st.st_dev == here.st_dev && st.st_ino == here.st_ino) continue;
    if (dirwritable(dir) == 0) return dir;
  }
  return {};
}

}  // namespace qx
