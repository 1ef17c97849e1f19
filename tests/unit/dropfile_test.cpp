// Drop files as boards write them: DOOR32.SYS and DOOR.SYS, good ones, ones cut short, long
// fields, control bytes in the names, and numbers out of range; each fault named by its line.
// Where the door finds the caller from the comm type and handle.
#include "door/dropfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "door/door.h"

#include "unit/tempdir.h"

namespace qx {
namespace {

// The terminator follows the last line too, so an empty vector gives an empty string, while an
// element of "" gives a line that is present but blank. The fault rows depend on that difference:
// a cleared list is "missing", a blank node is quoted as ''.
std::string join(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  std::string s;
  for (const std::string& l : lines) s += l + eol;
  return s;
}

// Index i holds line i + 1 of the file, so the tests change the alias through l[6] and the minutes
// through l[8]. The numbers differ from one another, so a field read from the wrong line shows up.
// Each call builds a new list that a test may alter freely.
std::vector<std::string> door32() {
  return {"2",  "7", "115200", "The Obsidian Gate", "42", "Jo Rivers", "Ravenfire", "100",
          "58", "1", "3"};
}

// DOOR.SYS: the lines a door reads filled in, the others as boards commonly write them.
std::vector<std::string> doorsys() {
  std::vector<std::string> l(52, "0");
  l[0] = "COM1:";
  l[3] = "5";
  l[9] = "Jo Rivers";
  l[18] = "30";
  l[19] = "GR";
  l[25] = "17";
  l[35] = "Sable";
  return l;
}

// The lines come in by value and change edits that copy by reference before it is joined. F is a
// template parameter so that capturing lambdas and the plain function pointers of the fault table
// both fit.
template <class F>
std::string with(std::vector<std::string> lines, F change, const char* eol = "\r\n") {
  change(lines);
  return join(lines, eol);
}

TEST(DropFile, GoodFilesOfBothLayouts) {
  DropFile d;
  std::string error;
  ASSERT_TRUE(parsedropfile(join(door32()), "door32.sys", d, error)) << error;
  EXPECT_EQ(d.layout, DropFile::Layout::door32);
  EXPECT_EQ(d.comm_type, 2);
  EXPECT_EQ(d.handle, 7);
  EXPECT_EQ(d.board, "The Obsidian Gate");
  EXPECT_EQ(d.user_record, 42);
  EXPECT_EQ(d.real_name, "Jo Rivers");
  EXPECT_EQ(d.alias, "Ravenfire");
  EXPECT_EQ(d.minutes_left, 58);
  EXPECT_EQ(d.emulation, 1);
  EXPECT_EQ(d.node, 3);

  // Lines ending in LF alone, and a trailing line beyond the layout, are read the same.
  ASSERT_TRUE(parsedropfile(with(
                                door32(), [](auto& l) { l.push_back("extra"); }, "\n"),
                            "x", d, error))
      << error;
  EXPECT_EQ(d.alias, "Ravenfire");

  ASSERT_TRUE(parsedropfile(join(doorsys()), "DOOR.SYS", d, error)) << error;
  EXPECT_EQ(d.layout, DropFile::Layout::doorsys);
  EXPECT_EQ(d.comm_type, 1);
  EXPECT_EQ(d.node, 5);
  EXPECT_EQ(d.real_name, "Jo Rivers");
  EXPECT_EQ(d.minutes_left, 30);
  EXPECT_EQ(d.emulation, 1);
  EXPECT_EQ(d.user_record, 17);
  EXPECT_EQ(d.alias, "Sable");
  // The same d held the DOOR32.SYS result a moment ago, board name included, so this also checks
  // that nothing of an earlier parse survives in a reused DropFile.
  EXPECT_EQ(d.board, "");
}

TEST(DropFile, FieldsAreTextOfBoundedLength) {
  struct Row {
    const char* name;
    std::string alias_line;
    std::string alias;
  };
  // Only the control bytes themselves go, not the sequence they begin: ESC [2J leaves [2J in the
  // alias. The first literal is split after \x07 because the f of "fire" is a hex digit and would
  // be read as part of the escape.
  const Row rows[] = {
      {"escape sequence",
       "\x1b[2JRaven\x07"
       "fire\x1b]0;x\x07",
       "[2JRavenfire]0;x"},
      {"bytes above 126", "Rav\xe9n\xff", "Ravn"},
      {"blanks around", "  Sable \t", "Sable"},
      {"path", "../../etc/passwd", "../../etc/passwd"},  // text: the stem rule makes the name
      {"long", std::string(300, 'x'), std::string(kDropTextMax, 'x')},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DropFile d;
    std::string error;
    ASSERT_TRUE(parsedropfile(with(door32(), [&](auto& l) { l[6] = r.alias_line; }), "d", d, error))
        << error;
    EXPECT_EQ(d.alias, r.alias);
    ASSERT_TRUE(
        parsedropfile(with(doorsys(), [&](auto& l) { l[35] = r.alias_line; }), "d", d, error))
        << error;
    EXPECT_EQ(d.alias, r.alias);
  }
}

TEST(DropFile, FaultsNameTheFileAndTheLine) {
  using Change = void (*)(std::vector<std::string>&);
  struct Row {
    const char* name;
    bool door32;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    Change change;
    // A fragment looked for anywhere in the message, so a row may give only the part it cares
    // about.
    const char* error;
  };
  const Row rows[] = {
      {"empty file", true, [](auto& l) { l.clear(); }, "line 1 (comm type): missing"},
      {"cut short", true, [](auto& l) { l.resize(8); }, "line 9 (minutes left): missing"},
      {"comm type 3", true, [](auto& l) { l[0] = "3"; },
       "line 1 (comm type): '3' is not a number from 0 to 2"},
      {"handle not a number", true, [](auto& l) { l[1] = "sock"; }, "line 2 (comm handle): 'sock'"},
      {"negative minutes", true, [](auto& l) { l[8] = "-5"; },
       "line 9 (minutes left): '-5' is not a number of minutes"},
      {"minutes with text", true, [](auto& l) { l[8] = "58m"; }, "line 9 (minutes left)"},
      {"emulation 7", true, [](auto& l) { l[9] = "7"; }, "line 10 (emulation)"},
      {"control bytes in a number", true, [](auto& l) { l[10] = "\x1b[31m"; },
       "line 11 (node): '?[31m'"},
      {"DOOR.SYS cut before the alias", false, [](auto& l) { l.resize(35); },
       "line 36 (alias): missing (the file has 35 lines)"},
      {"DOOR.SYS port", false, [](auto& l) { l[0] = "COMX:"; },
       "line 1 (comm port): 'COMX:' is not COM0 to COM99"},
      {"DOOR.SYS port 100", false, [](auto& l) { l[0] = "COM100"; }, "'COM100' is not COM0"},
      {"DOOR.SYS port with a sign", false, [](auto& l) { l[0] = "COM-0"; }, "'COM-0' is not"},
      {"DOOR.SYS port without a number", false, [](auto& l) { l[0] = "COM:"; }, "'COM:' is not"},
      {"handle below -1", true, [](auto& l) { l[1] = "-2"; },
       "line 2 (comm handle): '-2' is not a number from -1"},
      {"DOOR.SYS graphics", false, [](auto& l) { l[19] = "VT"; },
       "line 20 (graphics): 'VT' is not GR, NG, RIP or 7E"},
      {"DOOR.SYS node", false, [](auto& l) { l[3] = ""; }, "line 4 (node): '' is not"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DropFile d;
    std::string error;
    // DOOR32.SYS contents are passed under a door.sys name here and must still give DOOR32.SYS
    // faults, so the layout cannot be taken from the file name.
    EXPECT_FALSE(parsedropfile(with(r.door32 ? door32() : doorsys(), r.change),
                               "/bbs/node1/door.sys", d, error));
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(error.rfind("drop file /bbs/node1/door.sys ", 0), 0u) << error;
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(DropFile, GraphicsOfDoorSys) {
  // The words map to the same emulation numbers that DOOR32.SYS gives directly, and case does not
  // matter.
  const std::pair<const char*, int> rows[] = {{"GR", 1}, {"ng", 0}, {"7E", 0}, {"RIP", 3}};
  for (const auto& row : rows) {
    DropFile d;
    std::string error;
    ASSERT_TRUE(parsedropfile(with(doorsys(), [&](auto& l) { l[19] = row.first; }), "d", d, error));
    EXPECT_EQ(d.emulation, row.second) << row.first;
  }
}

// The comm port and handle as boards write them: WWIV's DOOR.SYS has `COM1` without the colon,
// ENiGMA's DOOR32.SYS a handle of -1 for a door on standard input and output.
TEST(DropFile, CommPortsAndHandlesAsBoardsWriteThem) {
  struct Row {
    bool door32;
    const char* line;
    int comm_type, handle;
  };
  const Row rows[] = {{false, "com0:", 0, -1}, {false, "COM1", 1, -1}, {false, "COM12:", 1, -1},
                      {false, "COM0", 0, -1},  {true, "-1", 2, -1},    {true, "0", 2, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    DropFile d;
    std::string error;
    ASSERT_TRUE(parsedropfile(r.door32 ? with(door32(), [&](auto& l) { l[1] = r.line; })
                                       : with(doorsys(), [&](auto& l) { l[0] = r.line; }),
                              "d", d, error))
        << error;
    EXPECT_EQ(d.layout, r.door32 ? DropFile::Layout::door32 : DropFile::Layout::doorsys);
    EXPECT_EQ(d.comm_type, r.comm_type);
    EXPECT_EQ(d.handle, r.handle);
  }
}

// Where the caller is, for each comm type, with standard input and output a terminal or not
// and the handle an open socket or not.
TEST(DoorLink, EachBoardsWayFindsTheCaller) {
  struct Row {
    const char* name;
    int comm_type;
    bool tty, socket;
    const char* link;  // "socket", "pty", or the error's start
  };
  // Type 2 takes the socket first and falls back to the terminal; types 0 and 1 take the terminal
  // first, even with a socket inherited. With neither, the error names the line to look at.
  const Row rows[] = {
      {"type 2 on a socket (Synchronet, Mystic)", 2, false, true, "socket"},
      {"type 2 on a socket, the board's tty beside it", 2, true, true, "socket"},
      {"type 2, handle -1, on a pty (ENiGMA's stdio)", 2, true, false, "pty"},
      {"type 0 on a pty", 0, true, false, "pty"},
      {"type 1 on a pty, a socket inherited too", 1, true, true, "pty"},
      {"type 0, no terminal, a socket (WWIV's socket chain)", 0, false, true, "socket"},
      {"type 2, no socket, no terminal", 2, false, false, "line 2 (comm handle): 7 is not"},
      {"type 0, no socket, no terminal", 0, false, false, "line 1 (comm type): 0 is the board's"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DropFile d;
    d.comm_type = r.comm_type;
    d.handle = 7;
    // Both probe results are passed in as flags, so no real socket or terminal is needed. The
    // handle is 7 in every row, and the type 2 error quotes it.
    const DoorLink l = doorlink(d, r.tty, r.socket);
    // The error is tested first, because a link that failed has no socket either and would
    // otherwise count as "pty".
    const std::string got = !l.error.empty() ? l.error : l.socket ? "socket" : "pty";
    EXPECT_EQ(got.rfind(r.link, 0), 0u) << got;
  }
}

TEST(DropFile, ReadFromDisk) {
  TempDir tmp;
  DropFile d;
  std::string error;
  EXPECT_FALSE(readdropfile("missing.sys", d, error));
  EXPECT_EQ(error, "drop file missing.sys: No such file or directory");
  // A directory exists, so it gets past the missing-file case and has to be refused for its kind.
  EXPECT_FALSE(readdropfile(".", d, error));
  EXPECT_EQ(error, "drop file .: not a regular file");
  // Binary mode keeps the CR LF endings as joined on every platform. The temporary stream is
  // destroyed at the end of this statement, which flushes and closes the file before it is read
  // back.
  std::ofstream("door32.sys", std::ios::binary) << join(door32());
  ASSERT_TRUE(readdropfile("door32.sys", d, error)) << error;
  EXPECT_EQ(d.alias, "Ravenfire");
}

}  // namespace
}  // namespace qx
