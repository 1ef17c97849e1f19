// The form run, the upload notice and the application file, the member roster check and the four
// forms on the headless machine: keys in, screen cells and file bytes out.
#include "forms/forms.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "forms/appfile.h"
#include "forms/fields.h"
#include "forms/settings.h"
#include "machine/headless.h"
#include "screen/images.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr int kTab = 9, kEnter = 13, kBackspace = 8, kEsc = 27;
constexpr int kShiftTab = 15, kPgUp = 73, kPgDn = 81, kLeft = 75;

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
  return std::string("\xFE U/L QS-") + stem +
         ".APP to The Obsidian Gate (555) 013-2270  NUP: NIGHTFALL \xFE";
}

// A run of its own, for a test that goes through a table of cases.
struct Fresh {
  TempDir dir;
  HeadlessMachine m;
  Pc pc{m};
  Fresh() { pc.dofade = 0; }
};

struct SiteForm : ::testing::Test {
  TempDir dir;
  HeadlessMachine m;
  Pc pc{m};
  void (*routine)(Pc&) = siteapp;
  std::map<std::size_t, std::function<void()>> looks;  // by the codes consumed before them
  std::size_t total = 0;                               // codes in the whole script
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
    routine(pc);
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
    Fresh f;
    f.m.type("ab");
    k.ext ? f.m.ext(k.code) : f.m.keys({k.code});
    f.m.keys({kEsc});  // ignored by every field; marks the read just after the handle was left
    std::string shown;
    f.m.on_getch = [&] {
      if (f.m.keys_left() == 7) shown = text_at(f.m, 5, 1, 72);
    };
    f.m.ext(kPgDn);
    for (int i = 0; i < 4; ++i) f.m.keys({kTab});
    siteapp(f.pc);
    // PgDn goes straight on to the comments page, so only the name tells.
    if (k.code != kPgDn) {
      EXPECT_EQ(shown, notice("AB   ")) << k.code;
    }
    EXPECT_EQ(f.dir.names(), std::vector<std::string>{"QS-AB.APP"}) << k.code;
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
  const std::vector<std::string> typed = {"Mr. X-1",
                                          "Xavier",
                                          "17",
                                          "5550123456",
                                          "555",
                                          "Springfield",
                                          "xy",
                                          "Cobalt Crew",
                                          "  none  ",
                                          "The Dark Tower",
                                          "secret",
                                          "486DX2/66",
                                          "16",
                                          "540MB",
                                          "SVGA 14\"",
                                          "2",
                                          "5550172233",
                                          "5550172234",
                                          "5550179999",
                                          "",
                                          "5550170000",
                                          "1 2 3 4 5",
                                          "I draw at night.",
                                          "",
                                          "  Two examples attached.",
                                          "{|}~ !\"#$%&'()*+,-./:;<=>?@"};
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
    Fresh f;
    f.m.ext(kPgDn);  // to the comments, then to the third line and back to page 1
    f.m.keys({kTab, kTab});
    f.m.ext(kPgUp);
    for (int i = 0; i < from; ++i) f.m.ext(kShiftTab);
    f.m.ext(kPgDn);
    f.m.type("z");
    for (int i = 0; i < 4; ++i) f.m.keys({kTab});
    siteapp(f.pc);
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
    Fresh f;
    f.m.type("ab");
    f.m.keys({kTab, kTab, kTab});
    f.m.type("5550");  // a partial voice phone
    f.m.keys({kTab, kTab, kTab});
    f.m.type("xy");
    f.m.ext(kPgDn);
    f.m.type("why");  // a comment, not shown on page 1
    for (int i = 0; i < w.line; ++i) f.m.keys({kTab});
    f.m.ext(w.key);
    const std::size_t back = f.m.keys_left();  // codes consumed when page 1 is back
    std::size_t total = 0;
    std::string phone, notice_row;
    int col = 0, row = 0;
    f.m.on_getch = [&] {
      if (total - f.m.keys_left() != back) return;
      phone = text_at(f.m, 20, 9, 13);
      notice_row = text_at(f.m, 1, 1, 80);
      col = f.m.cursor_col;
      row = f.m.cursor_row;
      EXPECT_TRUE(same_attr(f.m, 14, 8, 2, 0x08));
      EXPECT_TRUE(same_attr(f.m, 20, 9, 13, 0x08));
      EXPECT_EQ(text_at(f.m, 73, 10, 2), "XY");
    };
    f.m.type("12");  // into "Node 6 Number..:"
    for (int i = 0; i < 18; ++i) f.m.ext(kShiftTab);
    f.m.type("123456");  // the voice phone goes on where it stopped
    f.m.ext(kPgDn);
    for (int i = 0; i < 4; ++i) f.m.keys({kTab});
    total = f.m.keys_left();
    siteapp(f.pc);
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

TEST_F(SiteForm, EveryTextShownAgainWhenItsPageIsDrawn) {
  tab(17);
  m.type("5550123");  // "Node 2 Number..:", in its layout on page 1
  tab();
  m.type("5550");  // "Node 3 Number:", partial
  m.ext(kPgDn);
  tab();
  m.type("why");  // the second comment line
  m.ext(kPgUp);
  then([&] {
    EXPECT_EQ(text_at(m, 55, 20, 13), "555) 012-3\xFA\xFA\xFA");
    EXPECT_TRUE(same_attr(m, 55, 20, 13, 0x08));
    EXPECT_EQ(text_at(m, 22, 21, 13), "555) 0\xFA\xFA-\xFA\xFA\xFA\xFA");
  });
  m.ext(kPgDn);
  then([&] {  // page 2 again: its texts in dark grey, the first line being edited
    EXPECT_EQ(text_at(m, 7, 14, 4), "why\xFA");
    EXPECT_TRUE(same_attr(m, 7, 14, 3, 0x08));
  });
  tab(4);
  run();
  EXPECT_EQ(file("QS-.APP"), app(site({{17, "5550123"}, {18, "5550"}, {23, "why"}})));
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
  m.ext(kPgUp);  // the same field again: no fade
  m.ext(kPgDn);  // to page 2: no fade
  m.ext(kPgUp);  // to page 1: out and in
  finish();
  siteapp(pc);
  // At the first field: the first drawing's fade out and in; after PgUp and on page 2 no more;
  // back on page 1 another pair; on page 2 again none.
  ASSERT_EQ(counts.size(), 12u);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[2], 2u);
  EXPECT_EQ(counts[4], 2u);
  EXPECT_EQ(counts[6], 4u);
  EXPECT_EQ(flat.size(), 4u);
  EXPECT_EQ(m.dac(), standard_dac());
}

// The four comment lines of a site application's file.
std::vector<std::string> comment_lines(const std::string& file) {
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t sep; (sep = file.find('\xDE', start)) != std::string::npos; start = sep + 1)
    texts.push_back(file.substr(start, sep - start));
  return {texts.end() - 4, texts.end()};
}

// A paste into the first comment line goes on over the next ones, each broken before the word
// that would not fit, and stops at the end of the fourth: it never finishes the form.
TEST_F(SiteForm, APasteFlowsOverTheCommentLines) {
  std::string para;
  for (int i = 1; para.size() < 400; ++i) para += (i > 1 ? " w" : "w") + std::string(i % 9, 'x');
  m.type("ab");
  m.ext(kPgDn);
  m.paste(para + "\nmore");
  int row = 0;
  then([&] { row = m.cursor_row; });
  m.type("!");  // typed at the end of the fourth line, which is full: dropped
  m.keys({kTab});
  run();
  EXPECT_EQ(row, 16);
  const std::vector<std::string> lines = comment_lines(file("QS-AB.APP"));
  std::string joined;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(lines[i].size(), 68u);
    joined += (i ? " " : "") + lines[i];
    if (i < 3) {  // the next word would not have fitted
      const std::size_t next = para.find(' ', joined.size() + 1);
      EXPECT_GT(lines[i].size() + (next - joined.size()), 68u);
    }
  }
  EXPECT_EQ(lines[3].size(), 68u);
  EXPECT_EQ(joined, para.substr(0, joined.size()));
}

// Pasted lines go on the next comment lines while those are empty; a line that holds text is
// never written over: the paste stays on its own line, a line break being a space there.
TEST_F(SiteForm, PastedLinesFillTheEmptyCommentLines) {
  m.type("ab");
  m.ext(kPgDn);
  m.paste("first\nsecond\nthird");
  m.type("!");  // typing goes on where the paste ended
  m.keys({kTab});
  m.type("keep");
  for (int i = 0; i < 3; ++i) m.ext(kShiftTab);
  m.paste(" one\ntwo");
  tab(4);
  run();
  EXPECT_EQ(comment_lines(file("QS-AB.APP")),
            (std::vector<std::string>{"first one two", "second", "third!", "keep"}));
}

// Pastes into the middle of a comment line flow on as at its end, the text behind the cursor
// going along; a blank line between pasted paragraphs stays an empty comment line.
TEST_F(SiteForm, PastesIntoTheMiddleOfACommentLineFlowOn) {
  const std::string x = std::string(63, 'X'), x30 = std::string(30, 'x');
  const auto w = [](std::size_t n, char c = 'w') { return std::string(n, c); };
  struct Row {
    const char* name;
    std::string typed;
    int lefts;
    std::string paste;
    std::vector<std::string> lines;
    int line;  // the comment line the cursor is on after the paste
  } rows[] = {
      {"70 X into hello world",
       "hello world",
       6,
       std::string(70, 'X'),
       {"hello" + x, "XXXXXXX world", "", ""},
       2},
      {"a line break in the middle", "hello world", 6, "X\nY", {"helloX", "Y world", "", ""}, 2},
      {"words pushing a word on",
       "aaaa bbbb cccc",
       10,
       " " + std::string(55, 'd'),
       {"aaaa " + std::string(55, 'd') + " bbbb", "cccc", "", ""},
       1},
      {"a line break behind words pushed on",
       "aaaa bbbb cccc",
       5,
       std::string(55, 'd') + "\nY",
       {"aaaa bbbb" + std::string(55, 'd'), "Y cccc", "", ""},
       2},
      {"paragraphs", "", 0, "one\n\ntwo\nthree", {"one", "", "two", "three"}, 4},
      {"a blank line with no line left for it", "", 0, "a\nb\nc\n\nd", {"a", "b", "c", "d"}, 4},
      {"paragraphs on the last line", "", 0, "a\nb\nc\nd\n\ne", {"a", "b", "c", "d e"}, 4},
      {"the text behind pushed on a line full of it already",
       "demo 555 a (1993-94) =SUM(A1) ok " + x30 + " supe",
       63,
       "supercalifragilistic ok " + x30 + " =SUM(A1)",
       {"demo supercalifragilistic ok " + x30 + " =SUM(A1)",
        "555 a (1993-94) =SUM(A1) ok " + x30 + " supe", "", ""},
       1},
      {"the text behind pushed on over two lines",
       "one " + w(30) + " " + w(33, 'v'),
       64,
       w(30, 'p') + " " + w(30, 'q') + " " + w(30, 'r'),
       {"one " + w(30, 'p') + " " + w(30, 'q'), w(30, 'r') + w(30), w(33, 'v'), ""},
       2},
      {"a word the paste ends inside breaks at the cursor",
       "=SUM(A1) BBS! " + x30 + " tracker",
       38,
       "demo X-1 Mr. " + x30 + "\na ",
       {"=SUM(A1) BBS! demo X-1 Mr. " + x30, "a " + x30 + " tracker", "", ""},
       2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    m.type("ab");
    m.ext(kPgDn);
    m.type(r.typed);
    for (int i = 0; i < r.lefts; ++i) m.ext(kLeft);
    m.paste(r.paste);
    tab(5 - r.line);
    run();
    EXPECT_EQ(comment_lines(file("QS-AB.APP")), r.lines);
  }
}

// Random pastes into the middle of a first comment line, the others empty: whatever the words,
// every character typed and pasted is kept, in order, and no line is longer than the field.
TEST_F(SiteForm, RandomMidLinePastesLoseNothing) {
  std::mt19937 rng(40);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto words = [&](std::size_t most) {
    std::string t;
    for (;;) {
      std::string word;
      for (int i = pick(12); i >= 0; --i) word += static_cast<char>(33 + pick(94));
      if (t.size() + word.size() + 1 > most) return t;
      t += (t.empty() ? "" : " ") + word;
    }
  };
  auto nonspace = [](const std::string& t) {
    std::string s;
    for (char c : t)
      if (c != ' ') s += c;
    return s;
  };
  for (int i = 0; i < 200; ++i) {
    const std::string typed = words(static_cast<std::size_t>(48 + pick(21)));
    std::string paste = words(static_cast<std::size_t>(30 + pick(100)));
    if (pick(3) == 0)
      paste.insert(static_cast<std::size_t>(pick(static_cast<int>(paste.size()) + 1)), "\n");
    const int lefts = pick(static_cast<int>(typed.size()) + 1);
    SCOPED_TRACE("typed \"" + typed + "\", " + std::to_string(lefts) + " left, pasted \"" + paste +
                 "\"");
    m.type("ab");
    m.ext(kPgDn);
    m.type(typed);
    for (int k = 0; k < lefts; ++k) m.ext(kLeft);
    m.paste(paste);
    m.ext(kPgUp);
    finish();
    run();
    std::string kept;
    for (const std::string& line : comment_lines(file("QS-AB.APP"))) {
      EXPECT_LE(line.size(), 68u);
      kept += line;
    }
    const std::size_t at = typed.size() - static_cast<std::size_t>(lefts);
    std::string want = typed.substr(0, at) + paste + typed.substr(at);
    want.erase(std::remove(want.begin(), want.end(), '\n'), want.end());
    ASSERT_EQ(nonspace(kept), nonspace(want));
  }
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
  EXPECT_NE(message.find("Could not write QS-AB.APP: Is a directory"), std::string::npos)
      << message;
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
  as_ordinary_user(dir.path, [&] {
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
  });
}

// The third choice on a failed write: the same file in the home directory. When that fails too,
// the message names the directory, and the choices stay.
TEST_F(SiteForm, AFailedWriteCanBeSavedInTheHomeDirectory) {
  TempDir home;
  fs::current_path(dir.path);
  setenv("HOME", home.path.c_str(), 1);
  fs::create_directory("QS-AB.APP");
  fs::create_directory(home.path / "QS-AB.APP");
  m.type("ab");
  finish();
  std::string offer, second;
  then([&] { offer = text_at(m, 1, 24, 80); });
  m.keys({'s'});
  then([&] {
    second = text_at(m, 1, 21, 80);
    fs::remove(home.path / "QS-AB.APP");
  });
  m.keys({'S'});
  run();
  const std::string want = "S: save it in " + home.path.string() + " instead";
  EXPECT_EQ(offer, std::string((80 - want.size()) / 2, ' ') + want +
                       std::string(80 - want.size() - (80 - want.size()) / 2, ' '));
  EXPECT_NE(second.find("Could not write QS-AB.APP in " + home.path.string() + ": Is a directory"),
            std::string::npos)
      << second;
  EXPECT_EQ(slurp(home.path / "QS-AB.APP"), app(site({{0, "ab"}})));
  EXPECT_EQ(pc.saved, (home.path / "QS-AB.APP").string());
  EXPECT_TRUE(fs::is_directory("QS-AB.APP"));
  EXPECT_EQ(text_at(m, 1, 24, 80), std::string(80, ' '));
}

TEST(Appfile, WhereElseAnApplicationCanGo) {
  TempDir tmp, home, here;
  const std::string nowhere = (home.path / "gone").string();
  struct Row {
    std::string home, tmpdir, want;
  };
  const Row rows[] = {
      {home.path, tmp.path, home.path},
      {here.path, tmp.path, tmp.path},  // the home directory is the current one
      {nowhere, "", "/tmp"},
      {"", tmp.path, tmp.path},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.home + " " + row.tmpdir);
    setenv("HOME", row.home.c_str(), 1);
    setenv("TMPDIR", row.tmpdir.c_str(), 1);
    EXPECT_EQ(otherdir(), row.want);
  }
  EXPECT_EQ(dirwritable(here.path), 0);
  EXPECT_EQ(dirwritable(nowhere), ENOENT);
}

TEST(Appfile, PathsAsShown) {
  EXPECT_EQ(shownpath("/home/a", 20), "/home/a");
  EXPECT_EQ(shownpath("/home/\xC3\xA9t\x1B", 20), "/home/??t?");
  EXPECT_EQ(shownpath("/a/very/long/directory", 12), "...directory");
}

// A replaced file keeps its mode; a new one gets the mode asked for, less the umask.
TEST(Appfile, ModesOfNewAndReplacedFiles) {
  TempDir dir;
  const mode_t mask = umask(027);
  EXPECT_EQ(writeapp(".", "QS-NEW.APP", "a"), 0);
  EXPECT_EQ(writeapp(dir.path, "QS-OWN.APP", "b", 0600), 0);
  std::ofstream("QS-OLD.APP") << "old";
  fs::permissions("QS-OLD.APP", fs::perms(0604));
  EXPECT_EQ(writeapp(".", "QS-OLD.APP", "new"), 0);
  umask(mask);
  EXPECT_EQ(fs::status("QS-NEW.APP").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status("QS-OWN.APP").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status("QS-OLD.APP").permissions(), fs::perms(0604));
  EXPECT_EQ(slurp("QS-OLD.APP"), "new");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"QS-NEW.APP", "QS-OLD.APP", "QS-OWN.APP"}));
}

// A directory that takes no new files: an existing writable file of the name is written in
// place; a new name, a file that cannot be written and a link all fail with the directory's
// own error, leaving everything as it was.
TEST(Appfile, AReadOnlyDirectoryStillTakesItsOwnFiles) {
  TempDir dir;
  as_ordinary_user(dir.path, [&] {
    std::ofstream("QS-OLD.APP") << "old and longer";
    fs::permissions("QS-OLD.APP", fs::perms(0620));
    std::ofstream("QS-RO.APP") << "keep";
    fs::permissions("QS-RO.APP", fs::perms(0444));
    std::ofstream("victim") << "keep";
    fs::create_symlink("victim", "QS-LINK.APP");
    const auto inode = [](const char* name) {
      struct stat st {};
      stat(name, &st);
      return st.st_ino;
    };
    const ino_t old = inode("QS-OLD.APP");
    fs::permissions(dir.path, fs::perms(0555));
    EXPECT_EQ(dirwritable("."), EACCES);
    EXPECT_EQ(writeapp(".", "QS-OLD.APP", "new"), 0);
    EXPECT_EQ(writeapp(".", "QS-NEW.APP", "new"), EACCES);
    EXPECT_EQ(writeapp(".", "QS-RO.APP", "new"), EACCES);
    EXPECT_EQ(writeapp(".", "QS-LINK.APP", "new"), EACCES);
    fs::permissions(dir.path, fs::perms(0755));
    EXPECT_EQ(slurp("QS-OLD.APP"), "new");
    EXPECT_EQ(inode("QS-OLD.APP"), old);
    EXPECT_EQ(fs::status("QS-OLD.APP").permissions(), fs::perms(0620));
    EXPECT_EQ(slurp("QS-RO.APP"), "keep");
    EXPECT_EQ(slurp("victim"), "keep");
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"QS-LINK.APP", "QS-OLD.APP", "QS-RO.APP", "victim"}));
  });
}

// A full disk, where a small file system of its own can be mounted for the test: the start-up
// check tells it, and a failed write leaves the old file whole and no temporary file behind.
TEST(Appfile, AFullDisk) {
  TempDir dir;
  const int status = in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=16k") != 0)
      _exit(77);
    fs::current_path(dir.path);
    std::ofstream("QS-OLD.APP") << "old";
    std::ofstream("fill") << std::string(64 * 1024, 'x');
    EXPECT_EQ(dirwritable("."), ENOSPC);
    EXPECT_EQ(writeapp(".", "QS-OLD.APP", std::string(8192, 'n')), ENOSPC);
    EXPECT_EQ(slurp("QS-OLD.APP"), "old");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"QS-OLD.APP", "fill"}));
  });
  if (status == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
  EXPECT_EQ(status, 0);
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

// The artist, MOD artist and programmer forms, on the same fixture.
using Form = SiteForm;

// Texts of a form of `n` fields: all empty but the given ones.
std::vector<std::string> texts(int n, std::map<int, std::string> set) {
  std::vector<std::string> v(static_cast<std::size_t>(n));
  for (const auto& [i, t] : set) v[static_cast<std::size_t>(i)] = t;
  return v;
}

TEST(Roster, TwentyTwoMembersWithUniqueAbbreviations) {
  std::set<std::string> seen;
  for (int k = 0; k < settings::kMembers; ++k) {
    const std::string a = settings::abbs[k];
    ASSERT_EQ(a.size(), 2u) << k;
    for (char c : a) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << a;
    EXPECT_TRUE(seen.insert(a).second) << a;
    EXPECT_LE(std::strlen(settings::mnames[k]), 14u) << k;
  }
  EXPECT_EQ(seen.size(), 22u);
}

TEST(Roster, AbbreviationCheck) {
  struct Row {
    const char* typed;
    const char* member;  // the handle named, or null when free
    const char* stored;
  };
  const Row rows[] = {
      {"mc", "Mercurion", ""},      {"Mc", "Mercurion", ""}, {"4b", "4-Bit Bandit", ""},
      {"cs", "Captain Static", ""}, {"", nullptr, ""},       {"m", nullptr, "M"},
      {"zq", nullptr, "ZQ"},        {"4!", nullptr, "4!"},   {" m", nullptr, " M"},
      {"C", nullptr, "C"},          {"vx", "Vex'd", ""},
  };
  for (void (*form)(Pc&) : {ansiartapp, modapp}) {
    for (const Row& row : rows) {
      Fresh f;
      HeadlessMachine& m = f.m;
      Pc& pc = f.pc;
      for (int i = 0; i < 9; ++i) m.keys({kTab});
      m.type(row.typed);
      m.keys({kTab});
      std::string line, field;
      std::uint8_t attr = 0;
      int col = 0, rowat = 0;
      m.on_getch = [&] {
        if (m.keys_left() != 6) return;  // the read after the abbreviation was left
        line = text_at(m, 1, 15, 80);
        attr = m.at(6, 15).attr;
        field = text_at(m, 54, 13, 2);
        col = m.cursor_col;
        rowat = m.cursor_row;
      };
      m.ext(kPgDn);
      for (int i = 0; i < 4; ++i) m.keys({kTab});
      form(pc);
      const std::string where = std::string(row.typed) + (form == modapp ? " MOD" : " artist");
      if (row.member) {
        std::string a = row.typed;
        for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string msg =
            "The abbreviation, " + a + ", is alredy being used by " + row.member + ".";
        EXPECT_EQ(line.substr(5, msg.size()), msg) << where;
        EXPECT_EQ(line.substr(5 + msg.size(), 69 - 5 - msg.size()),
                  std::string(64 - msg.size(), ' '))
            << where;
        EXPECT_EQ(attr, 0x04) << where;
        EXPECT_EQ(field, "\xFA\xFA") << where;  // emptied, and edited again
        EXPECT_EQ(col, 54) << where;
        EXPECT_EQ(rowat, 13) << where;
      } else {
        EXPECT_EQ(line.substr(5, 70), std::string(70, ' ')) << where;
        EXPECT_EQ(col, form == modapp ? 71 : 23) << where;  // on to field 10
        EXPECT_EQ(rowat, 17) << where;
      }
      // After a refusal the PgDn leaves the emptied field, which is free.
      const int n = form == modapp ? modN : artN;
      EXPECT_EQ(slurp(form == modapp ? "QM-.APP" : "QA-.APP"), app(texts(n, {{9, row.stored}})))
          << where;
    }
  }
}

TEST_F(Form, ARefusedAbbreviationKeepsEveryKeyInItsField) {
  routine = ansiartapp;
  tab(9);
  struct Leave {
    bool ext;
    int code;
  };
  for (Leave k :
       {Leave{true, kPgDn}, Leave{true, kShiftTab}, Leave{true, kPgUp}, Leave{false, kEnter}}) {
    m.type("rf");
    k.ext ? m.ext(k.code) : m.keys({k.code});
    then([&, k] {
      EXPECT_EQ(m.cursor_col, 54) << k.code;
      EXPECT_EQ(m.cursor_row, 13) << k.code;
      EXPECT_EQ(text_at(m, 6, 15, 56), "The abbreviation, RF, is alredy being used by Ravenfire.")
          << k.code;
      EXPECT_EQ(text_at(m, 1, 3, 80), image_row(ART01, 3)) << k.code;  // still page 1
    });
  }
  m.type("rg");
  tab();
  then([&] {
    EXPECT_EQ(text_at(m, 6, 15, 70), std::string(70, ' '));
    EXPECT_EQ(text_at(m, 54, 13, 2), "RG");
    EXPECT_EQ(m.cursor_col, 23);
    EXPECT_EQ(m.cursor_row, 17);
  });
  m.type("ansi");
  finish();
  run();
  EXPECT_EQ(file("QA-.APP"), app(texts(artN, {{9, "RG"}, {10, "ansi"}})));
}

TEST_F(Form, MessageLineOfTheRosterCheck) {
  routine = ansiartapp;
  tab(9);
  m.type("4b");  // the longer message first
  tab();
  m.type("mc");
  tab();
  then([&] {  // the shorter one covers it: red spaces up to column 69
    EXPECT_EQ(text_at(m, 6, 15, 64),
              "The abbreviation, MC, is alredy being used by Mercurion." + std::string(8, ' '));
    EXPECT_TRUE(same_attr(m, 6, 15, 64, 0x04));
  });
  m.type("zz");
  tab();
  then([&] {  // blanked, each cell keeping its colour; the free text in dark grey
    EXPECT_EQ(text_at(m, 6, 15, 70), std::string(70, ' '));
    EXPECT_TRUE(same_attr(m, 6, 15, 64, 0x04));
    for (int col = 70; col <= 75; ++col)
      EXPECT_EQ(m.at(col, 15).attr, ART01[((15 - 1) * 80 + col - 1) * 2 + 1]) << col;
    EXPECT_EQ(text_at(m, 54, 13, 2), "ZZ");
    EXPECT_TRUE(same_attr(m, 54, 13, 2, 0x08));
  });
  finish();
  run();
  EXPECT_EQ(file("QA-.APP"), app(texts(artN, {{9, "ZZ"}})));
}

TEST_F(Form, ReturnsFromTheCommentsLandOnTheLastPageOneField) {
  struct Row {
    void (*form)(Pc&);
    int n, p;
    const char* name;
  };
  for (Row row : {Row{ansiartapp, artN, artP, "QA-.APP"}, Row{modapp, modN, modP, "QM-.APP"},
                  Row{progapp, progN, progP, "QP-.APP"}, Row{siteapp, siteN, siteP, "QS-.APP"}}) {
    Fresh f;
    f.m.keys({kTab});  // field 1, then straight to the comments
    f.m.ext(kPgDn);
    f.m.keys({kTab, kTab});
    f.m.ext(kPgUp);  // from the third comment line
    f.m.type("1");
    f.m.keys({kTab});    // the last page-1 field goes on to the first comment line
    f.m.ext(kShiftTab);  // and Shift-Tab from there comes back again
    f.m.type("2");
    f.m.keys({kEnter});
    for (int i = 0; i < 3; ++i) f.m.keys({kTab});
    f.m.type("end");
    f.m.keys({kEnter});
    row.form(f.pc);
    EXPECT_EQ(slurp(row.name), app(texts(row.n, {{row.p - 1, "12"}, {row.n - 1, "end"}})))
        << row.name;
  }
}

TEST_F(Form, ModArtistAnswersStoredAsTyped) {
  routine = modapp;
  tab(10);
  m.type("n");  // the yes/no answer keeps its case
  tab(5);
  m.type("7");
  tab();
  m.type("75");  // seconds need not be under 60
  tab();
  m.type("1 2 ");  // a size with blanks
  tab();
  m.type("first comment");
  tab(4);
  run();
  EXPECT_EQ(
      file("QM-.APP"),
      app(texts(modN, {{10, "n"}, {15, "7"}, {16, "75"}, {17, "1 2 "}, {18, "first comment"}})));
}

TEST_F(Form, ModArtistYesNoLeftUntouchedStaysEmpty) {
  routine = modapp;
  m.type("Tracker");
  tab(10);
  tab(8);  // through the answer and on to the comments
  tab(4);
  run();
  EXPECT_EQ(file("QM-TRACK.APP"), app(texts(modN, {{0, "Tracker"}})));
}

TEST_F(Form, ProgrammerRatings) {
  routine = progapp;
  m.type("mr. x-1");
  tab(9);
  for (const char* r : {"98", "8", "7", "6", "5", "4", "3"}) {  // a rating holds one digit
    m.type(r);
    tab();
  }
  then([&] {  // Tab from "Sound Card Rountines:" arrives at "Years Experience:"
    EXPECT_EQ(m.cursor_col, 24);
    EXPECT_EQ(m.cursor_row, 20);
  });
  for (int i = 0; i < 7; ++i) m.ext(kShiftTab);
  m.ext(kShiftTab);  // from "QBasic:" back to "Affiliations (Past)...:"
  then([&] {
    EXPECT_EQ(m.cursor_col, 30);
    EXPECT_EQ(m.cursor_row, 12);
  });
  finish();
  run();
  std::string want = "mr. x-1" + std::string(9, '\xDE');
  for (const char* d : {"9", "8", "7", "6", "5", "4", "3"}) want += std::string(d) + '\xDE';
  want += std::string(8, '\xDE');
  EXPECT_EQ(file("QP-MRX1.APP"), want);
}

TEST_F(Form, StateUpperCasedInEveryForm) {
  for (void (*form)(Pc&) : {ansiartapp, modapp, progapp}) {
    Fresh f;
    for (int i = 0; i < 6; ++i) f.m.keys({kTab});
    f.m.type("g");
    f.m.keys({kTab});
    f.m.ext(kPgDn);
    for (int i = 0; i < 4; ++i) f.m.keys({kTab});
    form(f.pc);
    const auto names = f.dir.names();
    ASSERT_EQ(names.size(), 1u);
    const std::string content = slurp(names[0]);
    EXPECT_EQ(content.substr(5, 3), "\xDEG\xDE") << names[0];
  }
}

}  // namespace
}  // namespace qx
