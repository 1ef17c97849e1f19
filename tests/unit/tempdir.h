// A fresh temporary directory that is the current one while it lives, for tests of the files the
// program writes there; and reading a file whole.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

}  // namespace qx
