// The form run, the upload notice and the application file, through the site application on the
// headless machine: keys in, screen cells and file bytes out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "forms/appfile.h"
#include "forms/fields.h"
#include "forms/forms.h"
#include "machine/headless.h"
#include "screen/images.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr int kTab = 9, kEnter = 13, kBackspace = 8, kEsc = 27;
constexpr int kShiftTab = 15, kPgUp = 73, kPgDn = 81;

// The expected file: each text followed by byte 222.
std::string app(const std::vector<std::string>& texts) {
  std::string s;
  for (const auto& t : texts) s += t + '\xDE';
  return s;
}

// Texts of the site form: all empty but the given ones.
std::vector<std::string> site(std::map<int, std::string> set) {
  std::vector<std::string> v(siteN);
  for (const auto& [i, t] : set) v[static_cast<std::size_t>(i)] = t;
  return v;
}

// The characters of `len` cells from (col, row), as code page 437 bytes.
std::string text_at(const Machine& m, int col, int row, int len) {
  std::string s;
  for (int i = 0; i < len; ++i) s += static_cast<char>(m.at(col + i, row).ch);
  return s;
}

bool same_attr(const Machine& m, int col, int row, int len, std::uint8_t attr) {
  for (int i = 0; i < len; ++i)
    if (m.at(col + i, row).attr != attr) return false;
  return true;
}

std::string image_row(const std::uint8_t* image, int row) {
  std::string s;
  for (int c = 0; c < kCols; ++c) s += static_cast<char>(image[((row - 1) * kCols + c) * 2]);
  return s;
}

std::string notice(const char* stem) {
  return std::string("\xFE U/L QS-") + stem + ".APP to The Obsidian Gate (555) 013-2270  NUP: NIGHTFALL \xFE";
}

struct SiteForm : ::testing::Test {
  TempDir dir;
  HeadlessMachine m;
  Pc pc{m};
  std::map<std::size_t, std::function<void()>> looks;  // by the codes consumed before them
  std::size_t total = 0;                                // codes in the whole script
  SiteForm() {
    pc.dofade = 0;
    m.on_getch = [this] {
      auto it = looks.find(total - m.keys_left());
      if (it != looks.end()) it->second();
    };
  }
  void tab(int n = 1) {
    for (int i = 0; i < n; ++i) m.keys({kTab});
  }
  // From any field of page 1: to the comments page, and through its four lines to the end.
  void finish() {
    m.ext(kPgDn);
    tab(4);
  }
  // Looks at the screen when the script has come to this point.
  void then(std::function<void()> look) { looks[m.keys_left()] = std::move(look); }
  void run() {
    total = m.keys_left();
    siteapp(pc);
    EXPECT_TRUE(m.script_done());
  }
  std::string file(const char* name) {
    EXPECT_TRUE(fs::is_regular_file(name)) << name;
    return slurp(name);
  }
};

TEST(Ulstring, StemAndNotice) {
  struct Row {
    const char* handle;
    const char* stem;
    const char* shown;
    const char* appfile;
  };
  const Row rows[] = {
      {"mr. x-1", "MRX1", "MRX1 ", "QS-MRX1.APP"},
      {"abcdefg", "ABCDE", "ABCDE", "QS-ABCDE.APP"},
      {"a1 b2-c3d4", "A1B2C", "A1B2C", "QS-A1B2C.APP"},
      {"Zz9", "ZZ9", "ZZ9  ", "QS-ZZ9.APP"},
      {" .-!~", "", "     ", "QS-.APP"},
      {"", "", "     ", "QS-.APP"},
      {"\xE9t\xE9", "T", "T    ", "QS-T.APP"},  // only ASCII letters and digits count
  };
  for (const Row& row : rows) {
    HeadlessMachine m;
    Pc pc(m);
    pc.con.puttext(1, 1, 80, 25, SITE01);
    ulstring(pc, row.handle, 'S');
    EXPECT_STREQ(pc.tempfv, row.stem) << row.handle;
    EXPECT_EQ(text_at(m, 5, 1, 72), notice(row.shown)) << row.handle;
    EXPECT_TRUE(same_attr(m, 5, 1, 72, 0x0A)) << row.handle;
    // The corner pieces stay as drawn.
    EXPECT_EQ(text_at(m, 1, 1, 4), image_row(SITE01, 1).substr(0, 4));
    EXPECT_EQ(text_at(m, 77, 1, 4), image_row(SITE01, 1).substr(76, 4));
    char appfile[kAppfileSize];
    appname(appfile, 'S', pc.tempfv);
    EXPECT_STREQ(appfile, row.appfile) << row.handle;
  }
}

TEST_F(SiteForm, EmptyApplication) {
  finish();
  run();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-.APP"});
  EXPECT_EQ(file("QS-.APP"), std::string(26, '\xDE'));
}

TEST_F(SiteForm, HandleKeepsItsOwnCaseInTheFile) {
  m.type("ab");
  finish();
  run();
  EXPECT_EQ(file("QS-AB.APP"), "ab" + std::string(26, '\xDE'));
}

TEST_F(SiteForm, EveryLeavingKeyOfTheHandleRenewsNoticeAndName) {
  struct Key {
    bool ext;
    int code;
  };
  for (Key k : {Key{false, kTab}, Key{false, kEnter}, Key{true, kShiftTab}, Key{true, kPgUp},
                Key{true, kPgDn}}) {
    TempDir here;
    HeadlessMachine hm;
    Pc hpc(hm);
    hpc.dofade = 0;
    hm.type("ab");
    k.ext ? hm.ext(k.code) : hm.keys({k.code});
    hm.keys({kEsc});  // ignored by every field; marks the read just after the handle was left
    std::string shown;
    hm.on_getch = [&] {
      if (hm.keys_left() == 7) shown = text_at(hm, 5, 1, 72);
    };
    hm.ext(kPgDn);
    for (int i = 0; i < 4; ++i) hm.keys({kTab});
    siteapp(hpc);
    // PgDn goes straight on to the comments page, so only the name tells.
    if (k.code != kPgDn) {
      EXPECT_EQ(shown, notice("AB   ")) << k.code;
    }
    EXPECT_EQ(here.names(), std::vector<std::string>{"QS-AB.APP"}) << k.code;
  }
}

TEST_F(SiteForm, OnlyTheLastHandleCounts) {
  m.type("first");
  tab();
  m.ext(kShiftTab);
  for (int i = 0; i < 5; ++i) m.keys({kBackspace});
  m.type("Mr. X-1");
  finish();
  run();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-MRX1.APP"});
  EXPECT_EQ(file("QS-MRX1.APP"), app(site({{0, "Mr. X-1"}})));
}

TEST_F(SiteForm, WholeApplicationTypedFieldByField) {
  const std::vector<std::string> typed = {
      "Mr. X-1", "Xavier", "17", "5550123456", "555", "Springfield", "xy", "Cobalt Crew",
      "  none  ", "The Dark Tower", "secret", "486DX2/66", "16", "540MB", "SVGA 14\"", "2",
      "5550172233", "5550172234", "5550179999", "", "5550170000", "1 2 3 4 5",
      "I draw at night.", "", "  Two examples attached.", "{|}~ !\"#$%&'()*+,-./:;<=>?@"};
  for (std::size_t i = 0; i < typed.size(); ++i) {
    m.type(typed[i]);
    m.keys({i % 2 ? kEnter : kTab});
  }
  run();
  std::vector<std::string> stored = typed;
  stored[6] = "XY";
  EXPECT_EQ(file("QS-MRX1.APP"), app(stored));
}

TEST_F(SiteForm, StateIsUpperCasedAndShownAgain) {
  tab(6);
  m.type("x7");
  tab();
  then([&] {
    EXPECT_EQ(text_at(m, 73, 10, 2), "X7");
    EXPECT_TRUE(same_attr(m, 73, 10, 2, 0x08));
  });
  finish();
  run();
  EXPECT_EQ(file("QS-.APP"), app(site({{6, "X7"}})));
}

TEST_F(SiteForm, PageOneNavigation) {
  m.type("a");
  m.ext(kShiftTab);  // field 0 stays current
  m.type("b");
  tab(5);
  m.type("x");
  std::array<Cell, kCols * kRows> before{};
  then([&] { before = m.video(); });
  m.ext(kPgUp);  // the same field again, nothing else drawn
  then([&] { EXPECT_EQ(m.video(), before); });
  m.type("y");
  m.ext(kShiftTab);
  m.type("4");  // field 4
  finish();
  run();
  EXPECT_EQ(file("QS-AB.APP"), app(site({{0, "ab"}, {4, "4"}, {5, "xy"}})));
}

TEST_F(SiteForm, PgDnFromAnyPageOneFieldLandsOnTheFirstCommentLine) {
  for (int from = 0; from < siteP; ++from) {
    TempDir here;
    HeadlessMachine hm;
    Pc hpc(hm);
    hpc.dofade = 0;
    hm.ext(kPgDn);  // to the comments, then to the third line and back to page 1
    hm.keys({kTab, kTab});
    hm.ext(kPgUp);
    for (int i = 0; i < from; ++i) hm.ext(kShiftTab);
    hm.ext(kPgDn);
    hm.type("z");
    for (int i = 0; i < 4; ++i) hm.keys({kTab});
    siteapp(hpc);
    EXPECT_EQ(slurp("QS-.APP"), app(site({{22, "z"}}))) << "from field " << 21 - from;
  }
}

TEST_F(SiteForm, BackFromTheCommentsLandsOnTheLastPageOneFieldWithPageOneRedrawn) {
  // From each comment line with PgUp, and from the first with Shift-Tab.
  struct Way {
    int line;
    int key;
  };
  for (Way w : {Way{0, kPgUp}, Way{1, kPgUp}, Way{2, kPgUp}, Way{3, kPgUp}, Way{0, kShiftTab}}) {
    TempDir here;
    HeadlessMachine hm;
    Pc hpc(hm);
    hpc.dofade = 0;
    hm.type("ab");
    hm.keys({kTab, kTab, kTab});
    hm.type("5550");  // a partial voice phone
    hm.keys({kTab, kTab, kTab});
    hm.type("xy");
    hm.ext(kPgDn);
    hm.type("why");  // a comment, not shown on page 1
    for (int i = 0; i < w.line; ++i) hm.keys({kTab});
    hm.ext(w.key);
    const std::size_t back = hm.keys_left();  // codes consumed when page 1 is back
    std::size_t total = 0;
    std::string phone, notice_row;
    int col = 0, row = 0;
    hm.on_getch = [&] {
      if (total - hm.keys_left() != back) return;
      phone = text_at(hm, 20, 9, 13);
      notice_row = text_at(hm, 1, 1, 80);
      col = hm.cursor_col;
      row = hm.cursor_row;
      EXPECT_TRUE(same_attr(hm, 14, 8, 2, 0x08));
      EXPECT_TRUE(same_attr(hm, 20, 9, 13, 0x08));
      EXPECT_EQ(text_at(hm, 73, 10, 2), "XY");
    };
    hm.type("12");  // into "Node 6 Number..:"
    for (int i = 0; i < 18; ++i) hm.ext(kShiftTab);
    hm.type("123456");  // the voice phone goes on where it stopped
    hm.ext(kPgDn);
    for (int i = 0; i < 4; ++i) hm.keys({kTab});
    total = hm.keys_left();
    siteapp(hpc);
    const std::string where = "line " + std::to_string(w.line) + " key " + std::to_string(w.key);
    EXPECT_EQ(phone, "555) 0\xFA\xFA-\xFA\xFA\xFA\xFA") << where;
    EXPECT_EQ(notice_row, image_row(SITE01, 1)) << where;
    EXPECT_EQ(col, 55) << where;
    EXPECT_EQ(row, 22) << where;
    EXPECT_EQ(slurp("QS-AB.APP"),
              app(site({{0, "ab"}, {3, "5550123456"}, {6, "XY"}, {21, "12"}, {22, "why"}})))
        << where;
  }
}

TEST_F(SiteForm, PageTwoNavigation) {
  m.ext(kPgDn);
  m.type("a");
  m.ext(kPgDn);  // the same line again
  m.type("b");
  tab();
  m.type("c");
  m.ext(kShiftTab);  // back to the first line, not off the page
  m.type("d");
  tab(4);
  run();
  EXPECT_EQ(file("QS-.APP"), app(site({{22, "abd"}, {23, "c"}})));
}

TEST_F(SiteForm, FadesOnTheWayToPageOneOnly) {
  pc.dofade = 1;
  pc.palette.getpal();
  std::vector<long> flat;  // virtual times at which the whole palette was pure blue
  m.on_delay = [&](long t) {
    bool all = true;
    for (const Rgb& e : m.dac()) all = all && e == Rgb{0, 0, 63};
    if (all) flat.push_back(t);
  };
  std::vector<std::size_t> counts;
  m.on_getch = [&] { counts.push_back(flat.size()); };
  m.ext(kPgDn);  // to page 2: no fade
  m.ext(kPgUp);  // to page 1: out and in
  finish();
  siteapp(pc);
  // At the first field: the first drawing's fade out and in; on page 2 no more; back on page 1
  // another pair; on page 2 again none.
  ASSERT_EQ(counts.size(), 10u);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[2], 2u);
  EXPECT_EQ(counts[4], 4u);
  EXPECT_EQ(flat.size(), 4u);
  EXPECT_EQ(m.dac(), standard_dac());
}

TEST_F(SiteForm, ASecondApplicationReplacesTheFirstAndStartsEmpty) {
  m.type("ab");
  tab();
  m.type("first");
  finish();
  run();
  m.type("AB");
  finish();
  run();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-AB.APP"});
  EXPECT_EQ(file("QS-AB.APP"), app(site({{0, "AB"}})));
}

TEST_F(SiteForm, AFailedWriteIsShownAndCanBeTriedAgain) {
  fs::create_directory("QS-AB.APP");  // a directory in the way
  m.type("ab");
  finish();
  std::string message, choice;
  then([&] {
    message = text_at(m, 1, 21, 80);
    choice = text_at(m, 1, 23, 80);
    EXPECT_EQ(m.at(20, 21).attr, 0x0C);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-AB.APP"});  // no temporary file
  });
  m.keys({'x', kEnter});  // other keys do nothing; Enter tries again and fails again
  then([&] { fs::remove("QS-AB.APP"); });
  m.keys({kEnter});  // tries again with the cause mended
  run();
  EXPECT_NE(message.find("Could not write QS-AB.APP: Is a directory"), std::string::npos) << message;
  EXPECT_NE(choice.find("Enter: try again     Esc: go on without the file"), std::string::npos);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-AB.APP"});
  EXPECT_EQ(file("QS-AB.APP"), app(site({{0, "ab"}})));
  EXPECT_EQ(text_at(m, 1, 21, 80), std::string(80, ' '));  // the message gone again
  EXPECT_EQ(m.cursor_shape, CursorShape::normal);
  EXPECT_EQ(pc.con.attribute() & 0x70, 0);
}

TEST_F(SiteForm, GoingOnWithoutTheFileLeavesNothingBehind) {
  fs::create_directory("QS-AB.APP");
  m.type("ab");
  finish();
  m.ext(80);  // Down: an extended key is not a choice
  m.keys({kEsc});
  run();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-AB.APP"});
  EXPECT_TRUE(fs::is_directory("QS-AB.APP"));
}

TEST_F(SiteForm, AReadOnlyDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  finish();
  std::string message;
  then([&] {
    message = text_at(m, 1, 21, 80);
    fs::permissions(dir.path, fs::perms::owner_all);
  });
  m.keys({kEnter});
  run();
  EXPECT_NE(message.find("Could not write QS-.APP: Permission denied"), std::string::npos);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-.APP"});
}

TEST_F(SiteForm, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir elsewhere;
  const fs::path victim = elsewhere.path / "victim";
  std::ofstream(victim) << "keep";
  fs::current_path(dir.path);
  fs::create_symlink(victim, "QS-AB.APP");
  m.type("ab");
  finish();
  run();
  EXPECT_FALSE(fs::is_symlink("QS-AB.APP"));
  EXPECT_EQ(file("QS-AB.APP"), app(site({{0, "ab"}})));
  EXPECT_EQ(slurp(victim), "keep");
}

}  // namespace
}  // namespace qx
