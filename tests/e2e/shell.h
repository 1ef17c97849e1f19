// Shell helpers for the end-to-end tests that drive ssh and tmux: a command's output, and a
// word quoted for the shell.
#pragma once

#include <cstdio>
#include <string>

namespace qx::test {

// Runs a command through the shell; its standard output.
inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// `s` as one word for the shell, in single quotes.
inline std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace qx::test
