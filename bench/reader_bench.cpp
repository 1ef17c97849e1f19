// The reader's figure: the wall time of one `qxapp --read` call on 10,000 application files,
// in each output format, with the output going to /dev/null. The files are full site
// applications (every field at its longest), written to a temporary directory first. Prints
// figures; asserts nothing.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "forms/fields.h"

namespace {

constexpr int kFiles = 10000;

// Runs qxapp with `args` and standard output to /dev/null; returns the seconds it took.
double timed(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, QXAPP_PATH, &fa, nullptr, argv.data(), environ) == 0)
    waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  if (status != 0) std::printf("  (qxapp ended with status %d)\n", status);
  return s;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qxreadbenchXXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  std::string content;
  for (const qx::FormField& f : qx::sitefields) {
    const int width = f.type == 3 ? 10 : f.xend - f.xstart + 1;
    content += std::string(static_cast<std::size_t>(width), f.type == 2 ? 'a' : '5') + '\xDE';
  }
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back((dir / ("QS-" + std::to_string(i) + ".APP")).string());
    std::ofstream(files.back(), std::ios::binary) << content;
  }
  std::printf("reading %d site applications of %zu bytes in one call (best of 5):\n", kFiles,
              content.size());
  for (const char* format : {"--read", "--json", "--csv"}) {
    std::vector<std::string> args = {QXAPP_PATH, "--read", format};
    args.insert(args.end(), files.begin(), files.end());
    double best = 1e9;
    for (int run = 0; run < 5; ++run) best = std::min(best, timed(args));
    std::printf("  %-7s %7.1f ms  (%.1f us a file)\n", format, best * 1e3, best * 1e6 / kFiles);
  }
  fs::remove_all(dir);
}
