#include "forms/appfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forms/settings.h"

namespace qx {

void ulstring(Pc& pc, const char* name, char apptype) {
  char tempstr[6] = {};
  int temp = 0;
  for (int lc1 = 0; name[lc1] != 0 && temp < 5; ++lc1) {
    const char c = name[lc1];
    if (c >= 'a' && c <= 'z')
      tempstr[temp++] = static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      tempstr[temp++] = c;
  }
  const int size = temp;
  while (temp < 5) tempstr[temp++] = ' ';
  pc.con.gotoxy(5, 1);
  pc.con.textcolor(10);
  pc.con.textbackground(0);
  pc.con.cprintf("\xFE U/L Q%c-%s.APP to %s %s  NUP: %s \xFE", apptype, tempstr, settings::kHq.name,
                 settings::kHq.number, settings::kHqNewUserPassword);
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

namespace {

// Writes all of `data` to `fd`, going on after short writes and interruptions.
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

}  // namespace

int writeapp(const char* appfile, const std::string& content) {
  // The temporary file is hidden beside the target: same directory, so the rename is atomic.
  char tmp[kAppfileSize + 16];
  std::snprintf(tmp, sizeof tmp, ".%s.XXXXXX", appfile);
  const int fd = ::mkstemp(tmp);  // created exclusively: never an existing file or a link
  if (fd < 0) return errno;
  // The file gets the permissions a plain create would give it, not mkstemp's private ones.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int err = 0;
  if (::fchmod(fd, 0666 & ~mask) != 0 || !writeall(fd, content.data(), content.size()) ||
      ::fsync(fd) != 0)
    err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(tmp, appfile) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp);
    return err;
  }
  // The new name reaches the disk with the directory.
  const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace qx
