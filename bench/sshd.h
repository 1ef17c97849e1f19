// What the benchmarks need for a real sshd: Debian's sshd on 127.0.0.1 at a free port with its
// own host key and a client key that may log in, and the small socket and process helpers it
// is built on, and which qxapp the benchmarks run. Header-only.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qx::bench {

#ifdef QXAPP_PATH
// The qxapp a benchmark runs: QX_BENCH_QXAPP (another build, to compare), or this build's. The
// path is made absolute: an ssh session runs it from another directory.
inline std::string qxapp_path() {
  const char* path = std::getenv("QX_BENCH_QXAPP");
  return std::filesystem::absolute(path && *path ? path : QXAPP_PATH).string();
}
#endif

// Runs a command (no shell) and waits for it; its output goes to `log`.
inline bool run_command(std::vector<std::string> argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(log.c_str(), "a", stdout) == nullptr || dup2(1, 2) < 0) _exit(126);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A socket listening on 127.0.0.1 at a port the system picks; -1 when that fails.
inline int listen_local(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline int connect_local(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Debian's sshd on 127.0.0.1 at a free port, with everything in a directory of its own: a host
// key, a client key that may log in, the configuration and the log. Stopped and removed with
// the object. Its connections are served by processes forked from `pid`.
struct Sshd {
  std::filesystem::path dir;
  std::string key;  // the client's private key
  int port = 0;
  pid_t pid = -1;
  std::string extra_config;  // lines added to the configuration, each ending in a newline

  bool start() {
    char name[] = "/tmp/qxsshd.XXXXXX";
    if (!mkdtemp(name)) return false;
    dir = name;
    key = (dir / "client").string();
    const std::string host = (dir / "host").string(), log = (dir / "log").string();
    for (const std::string& k : {host, key})
      if (!run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k}, log)) {
        std::fprintf(stderr, "%s: ssh-keygen failed (see %s)\n", program_invocation_short_name,
                     log.c_str());
        return false;
      }
    std::filesystem::copy_file(key + ".pub", dir / "authorized_keys");
    const int probe = listen_local(port);
    if (probe < 0) return false;
    close(probe);
    // sshd refuses to start as root without its privilege separation directory, which only
    // Debian's own ssh unit makes, at boot.
    if (getuid() == 0) {
      std::error_code ignored;
      std::filesystem::create_directories("/run/sshd", ignored);
    }
    std::ofstream(dir / "sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << host
        << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string() << "\nPidFile "
        << (dir / "sshd.pid").string()
        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
           "StrictModes no\nPermitRootLogin prohibit-password\nMaxStartups 100\n"
        << extra_config;
    pid = fork();
    if (pid == 0) {
      if (std::freopen(log.c_str(), "a", stderr) == nullptr) _exit(126);
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      const int fd = connect_local(port);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      poll(nullptr, 0, 50);
    }
    std::fprintf(stderr, "%s: sshd did not start (see %s)\n", program_invocation_short_name,
                 log.c_str());
    return false;
  }
  ~Sshd() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// The start of the command line of `program` (ssh or scp) logging in with `key` to the server
// at `port` on 127.0.0.1: no configuration, no host key check, no prompts.
inline std::vector<std::string> client_command(const std::string& program, const std::string& key,
                                               int port) {
  return {program,
          "-F",
          "/dev/null",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "LogLevel=ERROR",
          "-o",
          "BatchMode=yes",
          "-i",
          key,
          program.ends_with("scp") ? "-P" : "-p",
          std::to_string(port)};
}

// The command line of an ssh client that logs in with `key` to the server at `port` on
// 127.0.0.1, with a terminal, and runs `command` there.
inline std::vector<std::string> ssh_command(const std::string& key, int port,
                                            const std::string& command) {
  std::vector<std::string> argv = client_command("/usr/bin/ssh", key, port);
  argv.insert(argv.end(), {"-tt", "127.0.0.1", command});
  return argv;
}

}  // namespace qx::bench
