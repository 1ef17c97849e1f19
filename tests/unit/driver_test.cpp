// The menu selector and the driver on the headless machine: highlight moves, results, the
// colour cycle, the command line, the screen sequences and the exit.
#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "input/menusel.h"
#include "machine/headless.h"
#include "screen/images.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr int kUp = 72, kDown = 80;

// Which menu row (0-4) shows the highlight bar, or -1 when none or more than one does.
int highlighted(const HeadlessMachine& m) {
  int found = -1;
  for (int item = 0; item < 5; ++item) {
    bool bar = true;
    for (int i = 0; i < 38; ++i) {
      const Cell& c = m.at(22 + i, 13 + item);
      bar = bar && c.attr == 0x1F && c.ch == static_cast<std::uint8_t>(mmsel[item][i]);
    }
    if (bar) found = found == -1 ? item : -2;
  }
  return found < 0 ? -1 : found;
}

bool shows(const HeadlessMachine& m, const std::uint8_t* image, int top = 1, int rows = 25) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < kCols; ++c) {
      const std::uint8_t* cell = image + (r * kCols + c) * 2;
      if (!(m.at(c + 1, top + r) == Cell{cell[0], cell[1]})) return false;
    }
  return true;
}

struct MenuTest : ::testing::Test {
  HeadlessMachine m;
  Pc pc{m};
  MenuTest() {
    pc.dofade = 0;
    pc.con.puttext(1, 1, 80, 25, MAINMENU);
  }
  int run() { return menusel(pc, 22, 13, 15, 9, 8, 0); }
};

TEST_F(MenuTest, ImageRowsMatchTheItemTexts) {
  for (int item = 0; item < 5; ++item)
    for (int i = 0; i < 38; ++i)
      ASSERT_EQ(m.at(22 + i, 13 + item), (Cell{static_cast<std::uint8_t>(mmsel[item][i]), 8}))
          << "item " << item + 1 << " column " << 22 + i;
}

TEST_F(MenuTest, EnterChoosesTheHighlightedItem) {
  struct Row {
    const char* name;
    std::vector<int> moves;
    int result;
  };
  const Row rows[] = {
      {"enter at once", {}, 1},
      {"up from item 1 wraps to 5", {kUp}, 5},
      {"down from 5 wraps to 1", {kUp, kDown}, 1},
      {"five downs come back", {kDown, kDown, kDown, kDown, kDown}, 1},
      {"two downs", {kDown, kDown}, 3},
      {"down, up, down", {kDown, kUp, kDown}, 2},
  };
  for (const Row& row : rows) {
    HeadlessMachine hm;
    Pc p{hm};
    p.dofade = 0;
    p.con.puttext(1, 1, 80, 25, MAINMENU);
    for (int scan : row.moves) hm.ext(scan);
    hm.keys({13});
    EXPECT_EQ(menusel(p, 22, 13, 15, 9, 8, 0), row.result) << row.name;
    EXPECT_EQ(highlighted(hm), row.result - 1) << row.name << ": the bar stays on the choice";
    for (int item = 0; item < 5; ++item) {
      if (item == row.result - 1) continue;
      EXPECT_EQ(hm.at(22, 13 + item).attr, 8) << row.name << ": item " << item + 1;
    }
  }
}

TEST_F(MenuTest, EscReturnsZeroFromAnyItemWithoutRepainting) {
  for (int downs = 0; downs < 5; ++downs) {
    HeadlessMachine hm;
    Pc p{hm};
    p.dofade = 0;
    for (int i = 0; i < downs; ++i) hm.ext(kDown);
    hm.keys({27});
    EXPECT_EQ(menusel(p, 22, 13, 15, 9, 8, 0), 0);
    EXPECT_EQ(highlighted(hm), downs);
  }
}

TEST_F(MenuTest, OtherKeysChangeNothing) {
  // Left, Right, PgUp, PgDn, Home, End, F1, F10, Shift-Tab, F11, F12, Ctrl-@, Alt-Q, Alt-M,
  // Alt-1; Tab, Backspace, letters, digits, Ctrl-A, Ctrl-Z, Ctrl-], Ctrl-_.
  for (int scan : {75, 77, 73, 81, 71, 79, 59, 68, 15, 133, 134, 3, 16, 50, 120}) m.ext(scan);
  m.type("\t\bqQ1 ");
  m.keys({1, 26, 29, 31});
  m.ext(kDown);
  m.keys({13});
  EXPECT_EQ(run(), 2);
}

TEST_F(MenuTest, ExtendedCodeThirteenAfterZeroCountsAsEnter) {
  m.ext(13);  // the Enter test is made on the code just read
  EXPECT_EQ(run(), 1);
  m.keys({0, 27, 13});  // the Esc test only on a first code: 0 27 is ignored
  EXPECT_EQ(run(), 1);
}

TEST(MenuCycle, PulseReachesBlackAndComesBackWhileNoKeyWaits) {
  HeadlessMachine m;
  Pc pc{m};
  pc.palette.getpal();
  const Rgb saved = m.dac()[57];
  std::vector<std::pair<long, Rgb>> seen;
  m.on_delay = [&](long t) { seen.push_back({t, m.dac()[57]}); };
  m.keys({13}, 4000);
  EXPECT_EQ(menusel(pc, 22, 13, 15, 9, 8, 0), 1);
  long black_at = -1, back_at = -1;
  for (auto& [t, rgb] : seen) {
    if (black_at < 0 && rgb == Rgb{0, 0, 0}) black_at = t;
    if (black_at >= 0 && back_at < 0 && rgb == saved) back_at = t;
  }
  EXPECT_GT(black_at, 240 * 7);  // on the way out, before its 256 steps of 7 ms are over
  EXPECT_LE(black_at, 256 * 7);
  EXPECT_EQ(back_at, 512 * 7);
  // Only entry 57 moved.
  for (std::size_t i = 0; i < 256; ++i) {
    if (i == 57) continue;
    ASSERT_EQ(m.dac()[i], pc.palette.pal()[i]) << i;
  }
}

TEST(MenuCycle, KeyHandledInTheMiddleOfTheCycleLetsItGoOn) {
  HeadlessMachine m;
  Pc pc{m};
  pc.palette.getpal();
  std::vector<Rgb> seen;
  m.on_delay = [&](long) { seen.push_back(m.dac()[57]); };
  m.ext(kDown, 700);
  m.keys({13}, 2000);
  EXPECT_EQ(menusel(pc, 22, 13, 15, 9, 8, 0), 2);
  // The cycle goes on from where the key interrupted it: no step is written twice.
  ASSERT_GE(seen.size(), 256u);
  EXPECT_EQ(seen[255], (Rgb{0, 0, 0}));
}

// The whole program on the headless machine.
struct Program {
  HeadlessMachine m;
  Pc pc{m};
  std::vector<std::string> waits;  // what was on screen at each key read
  Program() {
    m.on_getch = [this] { waits.push_back(screen_name()); };
  }
  std::string screen_name() const {
    if (shows(m, SIGNOFF)) return "SIGNOFF";
    if (shows(m, GREETS)) return "GREETS";
    if (shows(m, EXPLAIN)) return "EXPLAIN";
    if (shows(m, PREAPP, 4, 18)) return "PREAPP";
    if (shows(m, INSTRCT, 1, 24)) return "INSTRCT";
    for (int row = 1; row <= 25; ++row)
      if (row < 13 || row > 17)
        for (int col = 1; col <= 80; ++col) {
          const std::uint8_t* cell = MAINMENU + ((row - 1) * 80 + col - 1) * 2;
          if (!(m.at(col, row) == Cell{cell[0], cell[1]})) return "?";
        }
    return "MAINMENU";
  }
  void start(std::vector<const char*> args = {"qxapp"}) {
    qxmain(pc, static_cast<int>(args.size()), args.data());
  }
};

TEST(Driver, WholeRoadFromStartToSignOff) {
  Program run;
  run.m.ext(kDown);
  run.m.ext(kUp);
  run.m.keys({13});  // introduction
  run.m.ext(kDown);  // an extended key as the one key: taken whole
  run.m.keys({27});  // Esc at the menu
  run.m.ext(59);     // any key on the greetings
  run.start();
  EXPECT_EQ(run.waits,
            (std::vector<std::string>{"MAINMENU", "MAINMENU", "MAINMENU", "MAINMENU", "MAINMENU",
                                      "EXPLAIN", "EXPLAIN", "MAINMENU", "GREETS", "GREETS"}));
  EXPECT_TRUE(shows(run.m, SIGNOFF));
  EXPECT_EQ(run.m.cursor_col, 1);
  EXPECT_EQ(run.m.cursor_row, 4);
  EXPECT_EQ(run.m.cursor_shape, CursorShape::normal);
  EXPECT_EQ(run.m.dac(), standard_dac());
  EXPECT_TRUE(run.m.script_done());
}

// Every key a person can press continues a one-key wait: the introduction and the greetings
// go on at Ctrl with a letter, Alt with a letter or digit, F11 and F12 as at any other key.
TEST(Driver, OneKeyWaitsTakeEveryKey) {
  const std::vector<std::vector<int>> keys = {
      {1}, {2}, {17}, {29}, {31}, {0, 3}, {0, 16}, {0, 50}, {0, 120}, {0, 129}, {0, 133}, {0, 134}};
  for (const std::vector<int>& key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key));
    Program run;
    run.m.keys({13});
    for (int code : key) run.m.keys({code});  // on the introduction
    run.m.keys({27});
    for (int code : key) run.m.keys({code});  // on the greetings
    run.start();
    std::vector<std::string> want = {"MAINMENU"};
    want.insert(want.end(), key.size(), "EXPLAIN");  // the wait takes the whole key
    want.push_back("MAINMENU");
    want.insert(want.end(), key.size(), "GREETS");
    EXPECT_EQ(run.waits, want);
    EXPECT_TRUE(shows(run.m, SIGNOFF));
    EXPECT_TRUE(run.m.script_done());
  }
}

TEST(Driver, FadesWrapEveryScreenChange) {
  Program run;
  std::vector<long> flat_at;  // times at which the whole palette was pure blue
  run.m.on_delay = [&](long t) {
    bool flat = true;
    for (const Rgb& e : run.m.dac()) flat = flat && e == Rgb{0, 0, 63};
    if (flat) flat_at.push_back(t);
  };
  run.m.keys({27}, 5000);
  run.m.keys({'x'});
  run.start();
  // start-up fade out, then out before the greetings and out before the sign-off: each one's last
  // step, and each following fade in's first step, is flat blue.
  EXPECT_EQ(flat_at.size(), 6u);
  EXPECT_EQ(run.m.dac(), standard_dac());
  EXPECT_EQ(run.m.dac_reads(), 256);  // the palette is saved once
}

TEST(Driver, KeysTypedDuringTheFadeInAreHandledInOrder) {
  Program run;
  run.m.ext(kDown);
  run.m.ext(kUp);
  run.m.keys({13, 'k', 27, 'k'});  // all due at once, while the menu still fades in
  run.start();
  EXPECT_EQ(run.waits.front(), "MAINMENU");
  EXPECT_NE(std::find(run.waits.begin(), run.waits.end(), "EXPLAIN"), run.waits.end());
  EXPECT_TRUE(shows(run.m, SIGNOFF));
}

TEST(Driver, EveryFormItemRunsItsForm) {
  TempDir dir;
  Program run;
  run.pc.dofade = 0;
  for (int item = 2; item <= 5; ++item) {
    for (int i = 1; i < item; ++i) run.m.ext(kDown);
    run.m.keys({13, ' '});  // the item, a key on the notice
    run.m.type("item" + std::to_string(item));
    run.m.ext(81);                  // PgDn to the comments, and through them
    run.m.keys({9, 9, 9, 9, ' '});  // then a key on the instructions
  }
  run.m.keys({27, 'x'});
  run.start({"qxapp", "/NOFADE"});
  EXPECT_TRUE(shows(run.m, SIGNOFF));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"QA-ITEM2.APP", "QM-ITEM3.APP", "QP-ITEM4.APP",
                                                   "QS-ITEM5.APP"}));
  EXPECT_EQ(slurp("QA-ITEM2.APP"), "item2" + std::string(20, '\xDE'));
  EXPECT_EQ(slurp("QM-ITEM3.APP"), "item3" + std::string(22, '\xDE'));
  EXPECT_EQ(slurp("QP-ITEM4.APP"), "item4" + std::string(24, '\xDE'));
  EXPECT_EQ(slurp("QS-ITEM5.APP"), "item5" + std::string(26, '\xDE'));
}

TEST(Driver, SiteApplicationFromTheMenuToTheInstructions) {
  TempDir dir;
  Program run;
  bool notice_alone = false, instructions_cursor = false;
  run.m.on_getch = [&] {
    const std::string name = run.screen_name();
    run.waits.push_back(name);
    if (name == "PREAPP") {
      notice_alone = true;  // rows 1-3 and 22-25 blank on black
      for (int row : {1, 2, 3, 22, 23, 24, 25})
        for (int col = 1; col <= 80; ++col)
          notice_alone =
              notice_alone && run.m.at(col, row).ch == 32 && (run.m.at(col, row).attr & 0x70) == 0;
    }
    if (name == "INSTRCT")
      instructions_cursor = run.m.cursor_shape == CursorShape::normal && run.m.cursor_col == 1 &&
                            run.m.cursor_row == 1;
  };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) run.m.ext(kDown);
    run.m.keys({13, 27});              // item 5, then Esc on the notice goes on to the form
    if (round == 0) run.m.type("ab");  // the second round leaves every field empty
    run.m.ext(81);                     // PgDn to the comments, and through them
    run.m.keys({9, 9, 9, 9});
    run.m.ext(kDown);  // any key on the instructions
  }
  run.m.keys({27, 'x'});
  run.start();
  const std::vector<std::string> one = {"MAINMENU", "MAINMENU", "MAINMENU", "MAINMENU", "MAINMENU",
                                        "MAINMENU", "MAINMENU", "MAINMENU", "MAINMENU", "PREAPP"};
  std::vector<std::string> want = one;
  want.insert(want.end(), 8, "?");  // the form's own pages
  want.insert(want.end(), {"INSTRCT", "INSTRCT"});
  want.insert(want.end(), one.begin(), one.end());
  want.insert(want.end(), 6, "?");
  want.insert(want.end(), {"INSTRCT", "INSTRCT", "MAINMENU", "GREETS"});
  EXPECT_EQ(run.waits, want);
  EXPECT_TRUE(notice_alone);
  EXPECT_TRUE(instructions_cursor);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"QS-.APP", "QS-AB.APP"}));
  EXPECT_EQ(slurp("QS-AB.APP"), "ab" + std::string(26, '\xDE'));
  EXPECT_EQ(slurp("QS-.APP"), std::string(26, '\xDE'));
  EXPECT_EQ(run.m.dac(), standard_dac());
}

// Row 25 of the instruction screen names the file the form wrote and its directory, and whether
// it replaced an earlier file of that name, or says that none was written, centred between two
// markers; the cursor stays at column 1, row 1.
TEST(Driver, TheInstructionsSayWhatWasSaved) {
  TempDir dir;
  fs::create_directory("QS-.APP");  // in the way of the second application
  Program run;
  run.pc.dofade = 0;
  std::vector<std::string> rows;
  std::vector<std::uint8_t> marker, name;
  run.m.on_getch = [&] {
    if (run.screen_name() != "INSTRCT" || run.m.cursor_row != 1 || run.m.cursor_col != 1) return;
    std::string row;
    for (int col = 1; col <= 80; ++col) row += static_cast<char>(run.m.at(col, 25).ch);
    rows.push_back(row);
    marker.push_back(run.m.at(static_cast<int>(row.find('\xFE')) + 1, 25).attr);
    if (row.find("QS-") != std::string::npos)
      name.push_back(run.m.at(static_cast<int>(row.find("QS-")) + 1, 25).attr);
  };
  std::vector<std::uint8_t> replacing;  // the colours of ", Rep"
  run.m.on_getch = [&, shown = run.m.on_getch] {
    shown();
    const std::size_t at = rows.empty() ? std::string::npos : rows.back().find(", Rep");
    if (run.m.cursor_row != 1 || at == std::string::npos || !replacing.empty()) return;
    for (std::size_t i = 0; i < 5; ++i)
      replacing.push_back(run.m.at(static_cast<int>(at + i) + 1, 25).attr);
  };
  for (const char* handle : {"ab", "ab", ""}) {
    for (int i = 0; i < 4; ++i) run.m.ext(kDown);
    run.m.keys({13, ' '});
    run.m.type(handle);
    run.m.ext(81);
    run.m.keys({9, 9, 9, 9});
    if (handle[0] == 0) run.m.keys({27});  // the write fails: go on without the file
    run.m.keys({' '});
  }
  run.m.keys({27, 'x'});
  run.start();
  const auto centred = [](const std::string& text) {
    const std::size_t left = (80 - text.size()) / 2;
    return std::string(left, ' ') + text + std::string(80 - left - text.size(), ' ');
  };
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], centred("\xFE Saved QS-AB.APP in " + cwd + " \xFE"));
  EXPECT_EQ(rows[1],
            centred("\xFE Saved QS-AB.APP in " + cwd + ", Replacing The Earlier One \xFE"));
  EXPECT_EQ(rows[2], centred("\xFE No Application File Was Written \xFE"));
  EXPECT_EQ(marker[0], 0x0A);
  EXPECT_EQ(name, (std::vector<std::uint8_t>{0x0F, 0x0F}));
  EXPECT_EQ(replacing, (std::vector<std::uint8_t>{0x0B, 0x0B, 0x0F, 0x0B, 0x03}));
  EXPECT_EQ(slurp("QS-AB.APP"), "ab" + std::string(26, '\xDE'));
}

TEST(Driver, NofadeOption) {
  struct Row {
    std::vector<const char*> args;
    int dofade;
  };
  const Row rows[] = {
      {{"qxapp"}, 1},
      {{"qxapp", "/NOFADE"}, 0},
      {{"qxapp", "x", "/NOFADE", "y"}, 0},
      {{"qxapp", "/NOFADE", "/NOFADE"}, 0},
      {{"/NOFADE", "x"}, 0},  // argument 0 counts too
      {{"/NOFADE"}, 1},       // but only when there is more than one argument
      {{"qxapp", "/nofade"}, 1},
      {{"qxapp", "/NoFade"}, 1},
      {{"qxapp", "NOFADE"}, 1},
      {{"qxapp", "/NOFADE2"}, 1},
      {{"qxapp", " /NOFADE"}, 1},
  };
  for (const Row& row : rows) {
    Program run;
    run.m.write_dac(57, {1, 2, 3});  // a palette as found at start
    const Dac found = run.m.dac();
    const long writes = run.m.dac_writes();
    run.m.keys({13, 'x', 27, 'x'}, 3000);
    run.start(row.args);
    EXPECT_EQ(run.pc.dofade, row.dofade) << row.args.back();
    EXPECT_EQ(run.m.dac(), found) << row.args.back();
    if (row.dofade == 0) {
      EXPECT_EQ(run.m.dac_reads(), 0) << row.args.back();
      EXPECT_EQ(run.m.dac_writes(), writes) << row.args.back();
    }
    EXPECT_TRUE(shows(run.m, SIGNOFF));
  }
}

TEST(Driver, MenuIsRedrawnWithTheBarOnItemOneAfterTheIntroduction) {
  Program run;
  run.pc.dofade = 0;
  std::vector<int> bars;
  run.m.on_getch = [&] { bars.push_back(highlighted(run.m)); };
  run.m.ext(kDown);
  run.m.ext(kUp);
  run.m.keys({13, ' ', 27, ' '});
  run.start({"qxapp", "/NOFADE"});
  // Down, Up, Enter on the menu; the introduction's key; Esc on the menu again.
  EXPECT_EQ(bars[0], 0);
  EXPECT_EQ(bars[6], 0);
  EXPECT_EQ(run.m.cursor_shape, CursorShape::normal);
}

}  // namespace
}  // namespace qx
