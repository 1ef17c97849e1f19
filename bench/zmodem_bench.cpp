// A work sent by ZMODEM: Debian's sz to the station's rz through the telnet machine over a TCP
// connection on 127.0.0.1 (the caller's telnet client doubling 255 and the door passing the
// bytes through), against sz to rz on a bare pty pair. Prints the throughput of each and their
// ratio, the best of a few runs; each time is until the whole work is in rz's file. Asserts
// nothing.
//
//   zmodem_bench [MIB [RUNS]]   (default 4 MiB, 9 runs)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/zmodem_sender.h"
#include "machine/telnet/telnet_machine.h"
#include "station/zmodem.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds from `t` until a file of `bytes` bytes is somewhere under `dir` (looked for every half
// millisecond, for at most a minute): when the transfer has carried the whole work, whatever the
// programs do after it.
double arrival(const fs::path& dir, std::uintmax_t bytes, Clock::time_point t) {
  while (seconds_since(t) < 60) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file(ec) && it->file_size(ec) == bytes) return seconds_since(t);
    usleep(500);
  }
  return -1;
}

pid_t spawn(int in_out, const fs::path& dir, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_out, 0);
    dup2(in_out, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// sz on the master of a fresh pty pair in raw mode, rz on its slave: seconds for the file.
double bare_pty(const fs::path& file, const fs::path& into) {
  int master = -1, slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return -1;
  const auto t = Clock::now();
  const pid_t rz = spawn(slave, into, {"rz", "-q", "-b", "-y"});
  const pid_t sz = spawn(master, into, {"sz", "-q", file.string()});
  const double s = arrival(into, fs::file_size(file), t);
  // Each program's close waits (up to 30 s) for the other to read its last bytes once it has
  // ended: ended here instead.
  kill(sz, SIGKILL);
  kill(rz, SIGKILL);
  waitpid(sz, nullptr, 0);
  waitpid(rz, nullptr, 0);
  close(slave);
  close(master);
  return s;
}

// sz behind a telnet client on a TCP connection to the telnet machine, which lends it to rz.
double through_telnet(const fs::path& file, const fs::path& into) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const int door = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  double s = -1;
  {
    qx::pty::ZmodemSender sz(caller, {file.string()}, {.telnet = true, .binary = true});
    std::string error;
    auto m = qx::TelnetMachine::open(door, error);
    if (!m) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return -1;
    }
    const qx::ZmodemBounds b{64 << 20, 64 << 20, 8, 600};
    const auto t = Clock::now();
    std::thread watch([&] { s = arrival(into, fs::file_size(file), t); });
    long long got = 0;
    const qx::ZmodemOutcome out = qx::zmodemreceive(
        *m, into.string(), b, [&](int fd, const std::string&) { got = lseek(fd, 0, SEEK_END); });
    watch.join();
    if (!out.clean || got != static_cast<long long>(fs::file_size(file))) {
      std::fprintf(stderr, "the transfer through the telnet machine failed: %s\n",
                   out.error.c_str());
      s = -1;
    }
  }
  close(caller);
  close(door);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 4;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  char tmpl[] = "/tmp/zmodem_benchXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path file = dir / "work.bin";
  {
    std::string bytes(static_cast<std::size_t>(mib) << 20, '\0');
    unsigned seed = 1;
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
    std::ofstream(file, std::ios::binary) << bytes;
  }
  std::vector<double> pty_s, telnet_s;
  for (int i = 0; i < runs; ++i) {
    const fs::path into = dir / ("run" + std::to_string(i));
    fs::create_directories(into / "pty");
    fs::create_directories(into / "telnet");
    const double p = bare_pty(file, into / "pty");
    const double t = through_telnet(file, into / "telnet");
    if (p > 0) pty_s.push_back(p);
    if (t > 0) telnet_s.push_back(t);
    std::printf("run %d: bare pty %.3f s, telnet machine %.3f s\n", i + 1, p, t);
    fs::remove_all(into);
  }
  fs::remove_all(dir);
  if (pty_s.empty() || telnet_s.empty()) return 1;
  std::sort(pty_s.begin(), pty_s.end());
  std::sort(telnet_s.begin(), telnet_s.end());
  const double size = static_cast<double>(mib);
  const double pty_med = pty_s[pty_s.size() / 2], telnet_med = telnet_s[telnet_s.size() / 2];
  std::printf("%ld MiB by ZMODEM, %d runs:                 median      best\n", mib, runs);
  std::printf("  sz -> rz on a bare pty pair (MiB/s):        %7.2f   %7.2f\n", size / pty_med,
              size / pty_s.front());
  std::printf("  sz -> telnet machine on 127.0.0.1 -> rz:    %7.2f   %7.2f\n", size / telnet_med,
              size / telnet_s.front());
  std::printf("  ratio (telnet machine / bare pty):          %7.2f x %7.2f x\n",
              pty_med / telnet_med, pty_s.front() / telnet_s.front());
  return 0;
}
