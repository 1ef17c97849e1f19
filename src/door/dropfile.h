// The drop file a bulletin board writes for a door: who the caller is, how the caller's bytes
// reach the door and how long the caller may stay. Both common layouts are read: DOOR32.SYS
// (11 lines) and DOOR.SYS (52 lines). Only what each field holds is taken from it: numbers as
// numbers in their range, names as printable text of bounded length, never as paths.
#pragma once

#include <string>

namespace qx {

struct DropFile {
  enum class Layout { door32, doorsys };
  Layout layout = Layout::door32;
  int comm_type = 0;        // 0 local, 1 serial, 2 telnet (DOOR.SYS: 0 for COM0:, else 1)
  int handle = 0;           // comm handle: a socket's file descriptor, or -1 for none
  std::string board;        // the board's name (DOOR32.SYS only; empty in DOOR.SYS)
  long user_record = 0;     // the caller's record number in the board's user file
  std::string real_name;    // the caller's real name
  std::string alias;        // the caller's handle on the board
  double minutes_left = 0;  // the caller's time left
  int emulation = 1;        // 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 max graphics
  int node = 0;             // the board's node (line) the caller is on
};

// The longest text kept from a drop file's name fields.
constexpr std::size_t kDropTextMax = 40;

// Reads the drop file at `path` into `d`. On failure returns false with `error` set to one line
// naming the file and the line at fault.
bool readdropfile(const std::string& path, DropFile& d, std::string& error);

// Parses the text of a drop file; `name` is how errors name it.
bool parsedropfile(const std::string& text, const std::string& name, DropFile& d,
                   std::string& error);

}  // namespace qx
