// doorboard (qxapp-doorboard in the package): a small stand-in for a bulletin board, to try the
// door with a telnet client. It listens on a loopback port and, for each caller, writes a
// DOOR32.SYS (comm type 2, the accepted socket as the comm handle) in a node folder of its own
// and runs `qxapp --door DOOR32.SYS --station DIR` with the socket inherited, as a board does.
// The node folder goes once the door has ended.
//
//   doorboard --station DIR [--port 2323] [--alias NAME] [--minutes 60] [--emulation 1]
//             [--qxapp PATH]
//   telnet 127.0.0.1 2323          (in a CP437 terminal; for a UTF-8 one, start doorboard
//                                   with QX_CHARSET=utf8 in its environment)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Settings {
  std::string station, alias = "Ravenfire", minutes = "60", emulation = "1", qxapp;
  int port = 2323;
};

// The name it was started under (doorboard in a build, qxapp-doorboard from the package), which
// begins every message.
const char* me() { return program_invocation_short_name; }

int usage() {
  std::fprintf(stderr,
               "usage: %s --station DIR [--port N] [--alias NAME] [--minutes M]\n"
               "         [--emulation 0-4] [--qxapp PATH]\n",
               me());
  return 2;
}

// One caller: its node folder and drop file, the door run with the socket, the folder removed.
void serve(const Settings& s, int sock, int node) {
  char dir[] = "/tmp/doorboard-nodeXXXXXX";
  if (mkdtemp(dir) == nullptr) _exit(1);
  const std::string drop = std::string(dir) + "/door32.sys";
  {
    std::ofstream out(drop, std::ios::binary);
    const std::string lines[] = {"2",
                                 std::to_string(sock),
                                 "38400",
                                 "doorboard",
                                 "1",
                                 s.alias,
                                 s.alias,
                                 "100",
                                 s.minutes,
                                 s.emulation,
                                 std::to_string(node)};
    for (const std::string& l : lines) out << l << "\r\n";
  }
  const pid_t door = fork();
  if (door == 0) {
    execl(s.qxapp.c_str(), s.qxapp.c_str(), "--door", drop.c_str(), "--station", s.station.c_str(),
          static_cast<char*>(nullptr));
    std::fprintf(stderr, "%s: %s: %s\n", me(), s.qxapp.c_str(), std::strerror(errno));
    _exit(127);
  }
  close(sock);
  int status = 0;
  while (door > 0 && waitpid(door, &status, 0) < 0 && errno == EINTR) {
  }
  std::fprintf(stderr, "%s: node %d: the door ended with status %d\n", me(), node,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  fs::remove_all(dir);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--station")
      s.station = v;
    else if (a == "--port")
      s.port = std::atoi(v);
    else if (a == "--alias")
      s.alias = v;
    else if (a == "--minutes")
      s.minutes = v;
    else if (a == "--emulation")
      s.emulation = v;
    else if (a == "--qxapp")
      s.qxapp = v;
    else
      return usage();
  }
  if (s.station.empty() || s.port <= 0 || s.port > 65535) return usage();
  s.station = fs::absolute(s.station);
  // Refused at start, as the door would refuse it for every caller.
  std::error_code ec;
  if (!fs::is_directory(s.station, ec)) {
    std::fprintf(stderr, "%s: station folder %s: %s\n", me(), s.station.c_str(),
                 ec ? ec.message().c_str() : "not a folder");
    return 2;
  }
  if (access(s.station.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "%s: station folder %s: %s\n", me(), s.station.c_str(),
                 std::strerror(errno));
    return 2;
  }
  if (s.qxapp.empty()) {  // the qxapp built beside this program
    s.qxapp = (fs::read_symlink("/proc/self/exe").parent_path() / "qxapp").string();
  }
  const int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(s.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // a test board: this machine's callers only
  if (lsock < 0 || bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lsock, 8) != 0) {
    std::fprintf(stderr, "%s: port %d: %s\n", me(), s.port, std::strerror(errno));
    return 1;
  }
  signal(SIGCHLD, SIG_IGN);  // the callers' processes are reaped by the system
  std::fprintf(stderr, "%s: telnet 127.0.0.1 %d\n", me(), s.port);
  for (int node = 1;; ++node) {
    const int sock = accept(lsock, nullptr, nullptr);  // not close-on-exec: the door inherits it
    if (sock < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: accept: %s\n", me(), std::strerror(errno));
      return 1;
    }
    if (fork() == 0) {
      close(lsock);
      signal(SIGCHLD, SIG_DFL);
      serve(s, sock, node);
    }
    close(sock);
  }
}
