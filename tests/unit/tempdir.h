// A fresh temporary directory that is the current one while it lives, for tests of the files the
// program writes there; reading a file whole; running a test's body as an ordinary user; and waiting
// for child processes.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace qx {

struct TempDir {
  std::filesystem::path path;
  std::filesystem::path old = std::filesystem::current_path();
  TempDir() {
    char name[] = "/tmp/qxtestXXXXXX";
    path = mkdtemp(name);
    std::filesystem::current_path(path);
  }
  ~TempDir() {
    std::filesystem::current_path(old);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::filesystem::remove_all(path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Every name in the directory, hidden ones included, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(path))
      v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `body` in a child process and returns its exit status: 0 when it passed, 1 when an
// expectation failed (the body may end the child with a status of its own).
inline int in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Waits for each of the child processes `pids`, expecting every one to have exited with status 0.
inline void expect_exited_zero(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Runs `body` as the ordinary user nobody when the test runs as root, whom permissions do not
// bind: in a child process, after giving `dir` to that user. A failure in the body fails the test.
inline void as_ordinary_user(const std::filesystem::path& dir, const std::function<void()>& body) {
  if (geteuid() != 0) {
    body();
    return;
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(in_child([&] {
              if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                  setresuid(kNobody, kNobody, kNobody) != 0)
                _exit(3);
              body();
            }),
            0);
}

}  // namespace qx
