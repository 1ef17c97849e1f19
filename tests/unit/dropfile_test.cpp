// Drop files as boards write them: DOOR32.SYS and DOOR.SYS, good ones, ones cut short, long
// fields, control bytes in the names, and numbers out of range; each fault named by its line.
#include "door/dropfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "unit/tempdir.h"

namespace qx {
namespace {

// Every line gets the ending, the last one too, so an empty list gives an empty string; the "empty
// file" case relies on that.
std::string join(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  std::string s;
  for (const std::string& l : lines) s += l + eol;
  return s;
}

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

// The lines come in by value, so a change that resizes or clears them leaves the caller's list
// alone.
template <class F>
std::string with(std::vector<std::string> lines, F change, const char* eol = "\r\n") {
  change(lines);
  return join(lines, eol);
}

TEST(DropFile, GoodFilesOfBothLayouts) {
  // One record serves all three parses on purpose: each parse has to overwrite what the one before
  // it left.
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

  // DOOR.SYS yields no board name here, so the empty board expected below also proves that "The
  // Obsidian Gate" from the earlier parse was cleared.
  ASSERT_TRUE(parsedropfile(join(doorsys()), "DOOR.SYS", d, error)) << error;
  EXPECT_EQ(d.layout, DropFile::Layout::doorsys);
  EXPECT_EQ(d.comm_type, 1);
  EXPECT_EQ(d.node, 5);
  EXPECT_EQ(d.real_name, "Jo Rivers");
  EXPECT_EQ(d.minutes_left, 30);
  EXPECT_EQ(d.emulation, 1);
  EXPECT_EQ(d.user_record, 17);
  EXPECT_EQ(d.alias, "Sable");
  EXPECT_EQ(d.board, "");
}

TEST(DropFile, FieldsAreTextOfBoundedLength) {
  struct Row {
    const char* name;
    std::string alias_line;
    std::string alias;
  };
  // Control bytes and bytes above 126 are dropped one by one, so ESC goes but the "[2J" behind it
  // stays as plain text. The first literal is split after \x07 because the f of "fire" would
  // otherwise be read as another hex digit of the escape.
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
    // The file name "d" says nothing about the layout; the same name goes with both layouts, and
    // the content tells them apart.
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
       "line 1 (comm port): 'COMX:' is not COM0: to COM99:"},
      {"DOOR.SYS graphics", false, [](auto& l) { l[19] = "VT"; },
       "line 20 (graphics): 'VT' is not GR, NG, RIP or 7E"},
      {"DOOR.SYS node", false, [](auto& l) { l[3] = ""; }, "line 4 (node): '' is not"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DropFile d;
    std::string error;
    EXPECT_FALSE(parsedropfile(with(r.door32 ? door32() : doorsys(), r.change),
                               "/bbs/node1/door.sys", d, error));
    // A match at position 0 means the message begins with the file's path, whatever layout the
    // content has.
    EXPECT_EQ(error.rfind("drop file /bbs/node1/door.sys ", 0), 0u) << error;
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
    // The message has to stay on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(DropFile, GraphicsOfDoorSys) {
  // NG and 7E both give 0, and the lower case "ng" is accepted as well.
  const std::pair<const char*, int> rows[] = {{"GR", 1}, {"ng", 0}, {"7E", 0}, {"RIP", 3}};
  for (const auto& row : rows) {
    DropFile d;
    std::string error;
    ASSERT_TRUE(parsedropfile(with(doorsys(), [&](auto& l) { l[19] = row.first; }), "d", d, error));
    EXPECT_EQ(d.emulation, row.second) << row.first;
  }
  DropFile d;
  std::string error;
  // The port name may be in lower case too, and port 0 gives comm type 0.
  ASSERT_TRUE(parsedropfile(with(doorsys(), [](auto& l) { l[0] = "com0:"; }), "d", d, error));
  EXPECT_EQ(d.layout, DropFile::Layout::doorsys);
  EXPECT_EQ(d.comm_type, 0);
}

TEST(DropFile, ReadFromDisk) {
  TempDir tmp;
  DropFile d;
  std::string error;
  EXPECT_FALSE(readdropfile("missing.sys", d, error));
  EXPECT_EQ(error, "drop file missing.sys: No such file or directory");
  // A directory is refused with a message of its own, not a system error text as for the missing
  // file.
  EXPECT_FALSE(readdropfile(".", d, error));
  EXPECT_EQ(error, "drop file .: not a regular file");
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before it is read.
  std::ofstream("door32.sys", std::ios::binary) << join(door32());
  ASSERT_TRUE(readdropfile("door32.sys", d, error)) << error;
  EXPECT_EQ(d.alias, "Ravenfire");
}

}  // namespace
}  // namespace qx
