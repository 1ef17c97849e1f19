// A station folder for end-to-end tests: a fresh temporary directory, the files its sessions
// kept, the staff's log, and reading a file whole.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace qx::pty {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Spool {
  std::filesystem::path path;
  Spool() {
    char name[] = "/tmp/qxspoolXXXXXX";
    path = mkdtemp(name);
  }
  ~Spool() { std::filesystem::remove_all(path); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  // The files of every session folder (not the hidden ones being written).
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> v;
    for (const auto& s : std::filesystem::directory_iterator(path))
      if (s.is_directory())
        for (const auto& f : std::filesystem::directory_iterator(s.path()))
          if (f.path().filename().string()[0] != '.') v.push_back(f.path());
    return v;
  }
  // The lines of applications.jsonl.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> v;
    std::ifstream in(path / "applications.jsonl");
    for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
    return v;
  }
};

}  // namespace qx::pty
