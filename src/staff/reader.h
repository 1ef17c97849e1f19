// The staff's reader: `qxapp --read [--json | --csv | --summary] FILE...` prints application
// files, with their works and the staff's latest mark, for a person, as JSON Lines, as CSV or a
// line each; a folder stands for the applications under it. Each file is checked against the
// four forms' field tables; a broken file gets one line on the error stream and the others are
// still read.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qx {

// True when the command line asks for the reader: "--read", "--json" or "--csv" before any "--".
bool readerwanted(int argc, const char* const* argv);

// Runs the reader on the command line `argv` (argv[0] is the program), writing the readings to
// `out` and the errors and warnings to `err`. Returns the exit status: 0 when every file was
// read, 1 when any file failed or the output could not be written, 2 for a usage error.
int readapps(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

// An application file's fields, checked as the reader checks them.
struct AppFile {
  char letter = 0;                 // form letter: S, A, M or P
  std::vector<std::string> texts;  // the field texts in file order
};

// Reads and checks the application file `path`. Returns "" or what is wrong with it.
std::string loadapp(const std::string& path, AppFile& app);

}  // namespace qx
