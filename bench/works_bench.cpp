// A work sent the station's way against scp of the same file, over one sshd on 127.0.0.1: a
// 16 MiB work with `ssh ... send CODE NAME < FILE` to a key whose authorized_keys line runs the
// station (as sshd's ForceCommand does), and `scp` of the file to the same account with an
// ordinary key (the SFTP protocol scp uses by default, and the legacy one, scp -O). Prints the
// throughput of each, best of the runs, a login alone for scale, and the station's way as a
// share of scp's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sshd.h"

namespace {

namespace fs = std::filesystem;

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs argv with standard input from `in` (or /dev/null) and output to `log`; its seconds, or
// -1 when it failed.
double timed(std::vector<std::string> argv, const std::string& in, const std::string& log) {
  const double start = now_s();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0 || std::freopen(log.c_str(), "a", stdout) == nullptr ||
        dup2(1, 2) < 0)
      _exit(126);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = now_s() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

}  // namespace

int main() {
  constexpr long long kBytes = 16LL << 20;
  constexpr int kRuns = 5;
  qx::bench::Sshd sshd;
  sshd.extra_config = "Subsystem sftp internal-sftp\n";
  if (!sshd.start()) return 1;
  const fs::path spool = sshd.dir / "spool", received = sshd.dir / "received";
  fs::create_directories(spool);
  fs::create_directories(received);
  const std::string log = (sshd.dir / "clients.log").string();
  // A session of the station, ended a moment ago: its code takes works.
  const std::string code = "K7QW3MZP";
  const fs::path works = spool / "20261225-000000-k7qw3mzp" / "works";
  fs::create_directories(works);
  // The station's key: sshd runs the station for it whatever the client asks, as ForceCommand.
  const std::string station_key = (sshd.dir / "station").string();
  if (!qx::bench::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", station_key},
                              log))
    return 1;
  {
    std::ifstream pub(station_key + ".pub");
    std::string line;
    std::getline(pub, line);
    std::ofstream(sshd.dir / "authorized_keys", std::ios::app)
        << "command=\"" << QXAPP_PATH << " --station " << spool.string()
        << " --works 1000 --works-size 1000M\",restrict " << line << "\n";
  }
  const fs::path work = sshd.dir / "work.bin";
  {
    std::ofstream out(work, std::ios::binary);
    std::uint64_t x = 88172645463325252ULL;
    for (long long i = 0; i < kBytes / 8; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      out.write(reinterpret_cast<const char*>(&x), 8);
    }
  }
  double best_send = 1e9, best_scp = 1e9, best_scp_legacy = 1e9, best_login = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<std::string> send =
        qx::bench::client_command("/usr/bin/ssh", station_key, sshd.port);
    for (const char* w : {"127.0.0.1", "send", code.c_str(), "work.bin"}) send.push_back(w);
    const double s = timed(send, work.string(), log);
    std::vector<std::string> scp = qx::bench::client_command("/usr/bin/scp", sshd.key, sshd.port);
    scp.push_back(work.string());
    scp.push_back("127.0.0.1:" + (received / "copy.bin").string());
    const double c = timed(scp, "", log);
    scp.insert(scp.begin() + 1, "-O");
    const double l = timed(scp, "", log);
    std::vector<std::string> login = qx::bench::client_command("/usr/bin/ssh", sshd.key, sshd.port);
    login.push_back("127.0.0.1");
    login.push_back("true");
    best_login = std::min(best_login, timed(login, "", log));
    if (s < 0 || c < 0 || l < 0 || fs::file_size(received / "copy.bin") != kBytes) {
      std::fprintf(stderr, "works_bench: a transfer failed (see %s)\n", log.c_str());
      return 1;
    }
    best_send = std::min(best_send, s);
    best_scp = std::min(best_scp, c);
    best_scp_legacy = std::min(best_scp_legacy, l);
    fs::remove_all(works);  // every run's work under the same name
    fs::create_directories(works);
  }
  const auto mibs = [](double s) { return static_cast<double>(kBytes) / (1 << 20) / s; };
  std::printf(
      "16 MiB work over sshd on 127.0.0.1, best of %d runs (whole command, login included)\n",
      kRuns);
  std::printf("  station: ssh send CODE NAME < FILE  %6.3f s  %7.1f MiB/s\n", best_send,
              mibs(best_send));
  std::printf("  scp (SFTP protocol)                 %6.3f s  %7.1f MiB/s\n", best_scp,
              mibs(best_scp));
  std::printf("  scp -O (legacy protocol)            %6.3f s  %7.1f MiB/s\n", best_scp_legacy,
              mibs(best_scp_legacy));
  std::printf("  a login alone (ssh HOST true)       %6.3f s\n", best_login);
  std::printf("  station / scp: %.2fx; station / scp -O: %.2fx (target at least 0.8x)\n",
              best_scp / best_send, best_scp_legacy / best_send);
  return 0;
}
