// The staff's reader: `qxapp --read [--json | --csv] FILE...` prints application files for a
// person, as JSON Lines or as CSV. Each file is checked against the four forms' field tables;
// a broken file gets one line on the error stream and the others are still read.
#pragma once

#include <cstdio>

namespace qx {

// True when the command line asks for the reader: "--read", "--json" or "--csv" before any "--".
bool readerwanted(int argc, const char* const* argv);

// Runs the reader on the command line `argv` (argv[0] is the program), writing the readings to
// `out` and the errors and warnings to `err`. Returns the exit status: 0 when every file was
// read, 1 when any file failed or the output could not be written, 2 for a usage error.
int readapps(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace qx
