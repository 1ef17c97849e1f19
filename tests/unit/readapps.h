// `qxapp ARGS...` run through the reader in the test's own process, with its output and error
// streams caught, for the reader's and the review's tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "staff/reader.h"

namespace qx {

struct Result {
  int status;
  std::string out, err;
};

inline Result qxapp(std::vector<std::string> args) {
  args.insert(args.begin(), "qxapp");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  char *out = nullptr, *err = nullptr;
  std::size_t outn = 0, errn = 0;
  std::FILE* o = open_memstream(&out, &outn);
  std::FILE* e = open_memstream(&err, &errn);
  Result r;
  r.status = readapps(static_cast<int>(argv.size()), argv.data(), o, e);
  std::fclose(o);
  std::fclose(e);
  r.out.assign(out, outn);
  r.err.assign(err, errn);
  std::free(out);
  std::free(err);
  return r;
}

}  // namespace qx
