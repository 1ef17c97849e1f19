// The field editor on the headless machine: key scripts for all six field kinds, checked on the
// text buffer, the field's cells (character and attribute), the cursor and the result; and long
// random key streams checked against the editor's invariants.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "input/getit.h"
#include "machine/headless.h"

namespace qx {
namespace {

constexpr int kY = 5;
constexpr std::uint8_t kActive = 0x09;    // light blue on black, as the forms edit
constexpr std::uint8_t kInactive = 0x08;  // dark grey on black, as the forms leave a field
constexpr std::uint8_t kTemplate = 0x01;  // the image's telephone punctuation, blue
constexpr char kDot = '\xFA';

using Screen = std::array<Cell, kCols * kRows>;

// Parses a key script into keys, each one or two codes. A character is typed as itself; <Name>
// is a named key; <#n> the plain code n; <0,n> the extended key with scan code n.
std::vector<std::vector<int>> parse(std::string_view s) {
  struct Named {
    const char* name;
    std::vector<int> codes;
  };
  static const Named named[] = {
      {"B", {8}},        {"Tab", {9}},       {"Enter", {13}},    {"Esc", {27}},
      {"STab", {0, 15}}, {"PgUp", {0, 73}},  {"PgDn", {0, 81}},  {"L", {0, 75}},
      {"R", {0, 77}},    {"I", {0, 82}},     {"D", {0, 83}},     {"Home", {0, 71}},
      {"End", {0, 79}},  {"Up", {0, 72}},    {"Down", {0, 80}},  {"F1", {0, 59}},
  };
  std::vector<std::vector<int>> keys;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<') {
      keys.push_back({static_cast<unsigned char>(s[i])});
      continue;
    }
    const std::size_t end = s.find('>', i);
    const std::string token(s.substr(i + 1, end - i - 1));
    i = end;
    if (token[0] == '#') {
      keys.push_back({std::stoi(token.substr(1))});
    } else if (token.rfind("0,", 0) == 0) {
      keys.push_back({0, std::stoi(token.substr(2))});
    } else {
      bool found = false;
      for (const Named& n : named)
        if (token == n.name) keys.push_back(n.codes), found = true;
      if (!found) throw std::invalid_argument("unknown key <" + token + ">");
    }
  }
  return keys;
}

// Columns of a field's own cells: the ten digit cells of a telephone field, xstart to xend for
// the other kinds.
std::vector<int> owned_columns(int type, int xstart, int xend) {
  std::vector<int> cols;
  if (type == kPhoneField) {
    for (int d : {0, 1, 2, 5, 6, 7, 9, 10, 11, 12}) cols.push_back(xstart + d);
  } else {
    for (int x = xstart; x <= xend; ++x) cols.push_back(x);
  }
  return cols;
}

bool is_owned(int type, int xstart, int xend, int col, int row) {
  if (row != kY) return false;
  for (int c : owned_columns(type, xstart, xend))
    if (c == col) return true;
  return false;
}

std::string show(std::uint8_t ch) {
  if (ch == 250) return "\xC2\xB7";  // the middle dot, readable in a failure message
  if (ch < 32 || ch > 126) return "\\x" + std::to_string(ch);
  return std::string(1, static_cast<char>(ch));
}

// A field on row kY of a screen filled with a recognisable pattern; a telephone field gets the
// image's template "(···) ···-····]" around it, as the form images draw it.
struct Field {
  HeadlessMachine m;
  Console con{m};
  int type;
  int xstart;
  int xend;
  char fill;
  char buf[80] = {};
  Screen start{};  // the screen before the first call

  Field(int type_, int xstart_, int xend_, char fill_ = kDot, const char* text = "")
      : type(type_), xstart(xstart_), xend(xend_), fill(fill_) {
    std::strcpy(buf, text);
    for (int row = 1; row <= kRows; ++row)
      for (int col = 1; col <= kCols; ++col)
        m.at(col, row) = Cell{static_cast<std::uint8_t>('a' + (col + row) % 26),
                              static_cast<std::uint8_t>(0x20 | (col % 7))};
    if (type == kPhoneField) {
      const char* tpl = "(\xFA\xFA\xFA) \xFA\xFA\xFA-\xFA\xFA\xFA\xFA]";
      for (int i = 0; tpl[i]; ++i)
        m.at(xstart - 1 + i, kY) = Cell{static_cast<std::uint8_t>(tpl[i]), kTemplate};
    }
    con.textcolor(14);
    con.textbackground(4);
    start = m.video();
  }

  int run() {
    return getit(con, xstart, kY, xend, type, 9, 0, 8, 0, fill, buf);
  }

  // The expected character of a field cell shown in its inactive colours after leaving.
  std::uint8_t inactive_char(int col) const {
    const int len = static_cast<int>(std::strlen(buf));
    if (type == kPhoneField) {
      int i = col - xstart;
      i = i < 3 ? i : i < 8 ? i - 2 : i - 3;  // text index of a digit cell
      return i < len ? static_cast<std::uint8_t>(buf[i]) : 250;
    }
    const int i = col - xstart;
    return i < len ? static_cast<std::uint8_t>(buf[i]) : static_cast<std::uint8_t>(fill);
  }

  // The text is terminated within the kind's longest text, only zeros follow it in the whole
  // buffer, and every character is one the kind accepts.
  ::testing::AssertionResult text_sound() const {
    const int longest = type == kPhoneField ? 10 : type >= kDigitField ? 1 : xend - xstart + 1;
    const void* zero = std::memchr(buf, 0, sizeof buf);
    if (!zero) return ::testing::AssertionFailure() << "text not terminated";
    const int len = static_cast<int>(static_cast<const char*>(zero) - buf);
    if (len > longest) return ::testing::AssertionFailure() << "text longer than " << longest;
    for (int i = len; i < 80; ++i)
      if (buf[i] != 0) return ::testing::AssertionFailure() << "byte " << i << " behind the text";
    for (int i = 0; i < len; ++i) {
      const int c = static_cast<unsigned char>(buf[i]);
      bool ok = false;
      switch (type) {
        case kDigitsField:
        case kPhoneField: ok = (c >= '0' && c <= '9') || c == ' '; break;
        case kTextField: ok = c >= 32 && c <= 126; break;
        case kDigitField: ok = c >= '0' && c <= '9'; break;
        case kYesNoField: ok = c == 'y' || c == 'Y' || c == 'n' || c == 'N'; break;
        case kLetterField: ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); break;
      }
      if (!ok) return ::testing::AssertionFailure() << "character " << c << " at " << i;
    }
    return ::testing::AssertionSuccess();
  }

  // After leaving: the field's redrawn cells show the text and the fill in the inactive colours
  // (a single-character field redraws only xstart, a telephone field shows dots in its empty
  // digit cells); every cell that is not the field's own is as it was before the first call.
  ::testing::AssertionResult left_inactive(const Screen& before_leaving) const {
    for (int row = 1; row <= kRows; ++row)
      for (int col = 1; col <= kCols; ++col) {
        const Cell got = m.at(col, row);
        Cell want = start[static_cast<std::size_t>((row - 1) * kCols + col - 1)];
        if (is_owned(type, xstart, xend, col, row)) {
          if (type >= kDigitField && col != xstart)
            want = before_leaving[static_cast<std::size_t>((row - 1) * kCols + col - 1)];
          else
            want = Cell{inactive_char(col), kInactive};
        }
        if (!(got == want))
          return ::testing::AssertionFailure()
                 << "cell " << col << "," << row << " shows '" << show(got.ch) << "' attr "
                 << int(got.attr) << ", want '" << show(want.ch) << "' attr " << int(want.attr);
      }
    if (con.attribute() != kInactive)
      return ::testing::AssertionFailure() << "current attribute " << int(con.attribute());
    return ::testing::AssertionSuccess();
  }
};

CursorShape shape_of(char s) { return s == 'b' ? CursorShape::block : CursorShape::normal; }

constexpr int kX = 10;  // the first column of the scripted fields, unless a row says otherwise

// One key script into one field, ending with a leaving key.
struct Script {
  const char* name;
  int type;
  int width;          // xend - xstart + 1 (the telephone field ignores it)
  const char* text;   // the text on entry
  const char* keys;   // see parse(); the last key leaves the field
  const char* want;   // the text after the call
  const char* cells;  // the field's cells just before the leaving key ('.' the dot, 250);
                      // a telephone field: its 13 cells from xstart, punctuation included
  int cursor;         // cursor column - xstart just before the leaving key
  char shape;         // cursor shape then: 'n' normal, 'b' solid block
  char fill = kDot;
  int xstart = kX;
};

void run_script(const Script& s) {
  SCOPED_TRACE(::testing::Message() << "script \"" << s.name << "\": keys " << s.keys);
  const int x = s.xstart;
  Field f(s.type, x, x + s.width - 1, s.fill, s.text);
  const auto keys = parse(s.keys);
  ASSERT_FALSE(keys.empty());
  for (const auto& k : keys)
    for (int code : k) f.m.keys({code});
  const std::size_t leave_codes = keys.back().size();
  const int result = keys.back().back();

  Screen before_leaving{};
  int col = 0, row = 0;
  CursorShape shape = CursorShape::hidden;
  f.m.on_getch = [&] {
    if (f.m.keys_left() == leave_codes) {
      before_leaving = f.m.video();
      col = f.m.cursor_col;
      row = f.m.cursor_row;
      shape = f.m.cursor_shape;
    }
  };
  ASSERT_EQ(f.run(), result);
  EXPECT_TRUE(f.m.script_done()) << "the field was left early";
  EXPECT_STREQ(f.buf, s.want);
  EXPECT_TRUE(f.text_sound());

  // Just before the leaving key: the field's cells in the active colours, the cursor.
  std::ostringstream got, want;
  const int n = static_cast<int>(std::strlen(s.cells));
  for (int i = 0; i < n; ++i) {
    const Cell c = before_leaving[static_cast<std::size_t>((kY - 1) * kCols + x + i - 1)];
    got << show(c.ch);
    want << (s.cells[i] == '.' ? show(250) : show(static_cast<std::uint8_t>(s.cells[i])));
    const bool own = is_owned(s.type, f.xstart, f.xend, x + i, kY);
    EXPECT_EQ(int(c.attr), own ? kActive : kTemplate) << "attribute of column " << x + i;
  }
  EXPECT_EQ(got.str(), want.str()) << "field cells before leaving";
  EXPECT_EQ(col - x, s.cursor) << "cursor column - xstart before leaving";
  EXPECT_EQ(row, kY);
  EXPECT_EQ(shape, shape_of(s.shape)) << "cursor shape before leaving";

  // After it: the inactive redraw, the untouched rest of the screen, the cursor shape.
  EXPECT_TRUE(f.left_inactive(before_leaving));
  const CursorShape after = result == 9 || result == 13 ? CursorShape::normal : shape;
  EXPECT_EQ(f.m.cursor_shape, after) << "cursor shape after leaving";
}

// clang-format off
const Script kFreeScripts[] = {
  // name                                   kind width  text     keys                       want      cells                 cur shape
  {"empty width-20 text field",            2, 20, "",     "<Tab>",                         "",       "....................", 0, 'n'},
  {"entered with text: cursor behind it",  2,  5, "ABC",  "<Enter>",                       "ABC",    "ABC..",   3, 'n'},
  {"Backspace behind the text",            2,  5, "ABC",  "<B><Tab>",                      "AB",     "AB...",   2, 'n'},
  {"insert C into ABD on the D",           2,  5, "",     "ABD<L>C<Tab>",                  "ABCD",   "ABCD.",   3, 'n'},
  {"overwrite B of ABD with X",            2,  5, "",     "ABD<L><L><I>X<Tab>",            "AXD",    "AXD..",   2, 'b'},
  {"overwrite behind the text appends",    2,  5, "AB",   "<I>C<PgDn>",                    "ABC",    "ABC..",   3, 'b'},
  {"Insert twice is insert mode again",    2,  5, "AC",   "<L><I><I>B<Tab>",               "ABC",    "ABC..",   2, 'n'},
  {"Backspace inside ABCD on C",           2,  5, "ABCD", "<L><L><B><Tab>",                "ACD",    "ACD..",   1, 'n'},
  {"Backspace inside a longer text",       2,  8, "HELLO","<L><L><B><Tab>",                "HELO",   "HELO....",2, 'n'},
  {"Backspace at the start does nothing",  2,  5, "AB",   "<L><L><B><Tab>",                "AB",     "AB...",   0, 'n'},
  {"Backspace empties a one-char text",    2,  5, "",     "A<B><B><Tab>",                  "",       ".....",   0, 'n'},
  {"Delete inside ABCD on C",              2,  5, "ABCD", "<L><L><D><Tab>",                "ABD",    "ABD..",   2, 'n'},
  {"Delete on the first character",        2,  5, "ABC",  "<L><L><L><D><Tab>",             "BC",     "BC...",   0, 'n'},
  {"Delete on the last character",         2,  5, "ABC",  "<L><D><Tab>",                   "AB",     "AB...",   2, 'n'},
  {"Delete behind the text does nothing",  2,  5, "AB",   "<D><Tab>",                      "AB",     "AB...",   2, 'n'},
  {"Left stops at 0, Right behind text",   2,  5, "AB",   "<L><L><L><R><R><R><Tab>",       "AB",     "AB...",   2, 'n'},
  {"full field drops a character",         2,  3, "",     "ABCD<Tab>",                     "ABC",    "ABC",     3, 'n'},
  {"full, Left, insert mode drops",        2,  3, "ABC",  "<L>X<Tab>",                     "ABC",    "ABC",     2, 'n'},
  {"full, Left, overwrite replaces",       2,  3, "ABC",  "<L><I>X<Tab>",                  "ABX",    "ABX",     3, 'b'},
  {"full, Backspace, refill",              2,  3, "ABC",  "<B>D<Tab>",                     "ABD",    "ABD",     3, 'n'},
  {"ignored keys change nothing",          2,  5, "AB",   "<L><Esc><Home><End><Up><Down><F1><0,99><0,9><0,13>C<Tab>",
                                                                                           "ACB",    "ACB..",   2, 'n'},
  {"Ctrl, Alt, F11 and F12 keys change nothing", 2, 5, "", "<#1><#29><#31><0,3><0,16><0,45><0,120><0,133><0,134>C<Tab>",
                                                                                           "C",      "C....",   1, 'n'},
  {"text drops >126 and control codes",    2,  5, "",     "A<#127><#128><#200><#255><#1><#27><#10>B~ <Tab>",
                                                                                           "AB~ ",   "AB~ .",   4, 'n'},
  {"user text is never a format",          2,  8, "",     "%s%d%n<Tab>",                   "%s%d%n", "%s%d%n..",6, 'n'},
  {"digits field: digits and space only",  1,  6, "",     "1a2-3 .4<Tab>",                 "123 4",  "123 4.",  5, 'n'},
  {"width-1 digits field fills",           1,  1, "",     "78<Enter>",                     "7",      "7",       1, 'n'},
  {"width-1 digits field empties again",   1,  1, "",     "7<B><Enter>",                   "",       ".",       0, 'n'},
  {"PgUp keeps the block cursor",          2,  5, "AB",   "<I><PgUp>",                     "AB",     "AB...",   2, 'b'},
  {"Shift-Tab keeps the normal cursor",    1,  5, "12",   "<STab>",                        "12",     "12...",   2, 'n'},
  {"Tab after overwrite: normal cursor",   2,  5, "AB",   "<I><L><Tab>",                   "AB",     "AB...",   1, 'b'},
  {"Enter after overwrite: normal cursor", 1,  5, "12",   "<I><Enter>",                    "12",     "12...",   2, 'b'},
  {"plain 15, 73, 81 leave no field",      1,  5, "",     "<#15><#73><#81>1<Tab>",         "1",      "1....",   1, 'n'},
  {"another fill character",               2,  4, "AB",   "<B><Tab>",                      "A",      "A___",    1, 'n', '_'},
  // A field ending in column 80: the cursor behind a full text stands in column 81.
  {"right edge: Right behind the text",     2,  5, "ABCDE","<L><R><Tab>",                   "ABCDE",  "ABCDE",   5, 'n', kDot, 76},
  {"right edge: Backspace behind the text", 2,  5, "ABCDE","<L><R><B><Tab>",                "ABCD",   "ABCD.",   4, 'n', kDot, 76},
  {"right edge: refill the last cell",      1,  3, "123",  "<L><R><B>9<Tab>",               "129",    "129",     3, 'n', kDot, 78},
};

const Script kPhoneScripts[] = {
  // name                                   kind width  text          keys                   want          cells            cur shape
  {"empty telephone field",                3, 13, "",           "<Tab>",                    "",           "...) ...-....", 0, 'n'},
  {"ten digits, an eleventh dropped",      3, 13, "",           "12345678901<Tab>",         "1234567890", "123) 456-7890", 13,'n'},
  {"entered with three digits",            3, 13, "123",        "<Tab>",                    "123",        "123) ...-....", 5, 'n'},
  {"entered with six digits",              3, 14, "123456",     "<Enter>",                  "123456",     "123) 456-....", 9, 'n'},
  {"Backspace at cell 3",                  3, 13, "123",        "<B><Tab>",                 "12",         "12.) ...-....", 2, 'n'},
  {"Backspace at cell 6",                  3, 13, "123456",     "<B><Tab>",                 "12345",      "123) 45.-....", 7, 'n'},
  {"Backspace, five digits, p = 3",        3, 13, "12345",      "<L><L><B><Tab>",           "1245",       "124) 5..-....", 2, 'n'},
  {"Backspace, four digits, p = 1",        3, 13, "1234",       "<L><L><L><B><Tab>",        "234",        "234) ...-....", 0, 'n'},
  {"Backspace, seven digits, inside",      3, 13, "1234567",    "<L><B><Tab>",              "123457",     "123) 457-....", 7, 'n'},
  {"Backspace at the first cell: nothing", 3, 13, "12",         "<L><L><B><Tab>",           "12",         "12.) ...-....", 0, 'n'},
  {"Backspace behind: fill character",     3, 13, "123",        "<B><Tab>",                 "12",         "12_) ...-....", 2, 'n', '_'},
  {"Backspace inside: fill character",     3, 13, "1234",       "<L><B><Tab>",              "124",        "124) _..-....", 2, 'n', '_'},
  {"Delete on the 1 of 123",               3, 13, "123",        "<L><L><L><D><Tab>",        "23",         "23.) ...-....", 0, 'n'},
  {"Delete on the 1 of 123, then 9",       3, 13, "123",        "<L><L><L><D>9<Tab>",       "923",        "923) ...-....", 1, 'n'},
  {"Delete inside the last group",         3, 13, "12345678",   "<L><L><D><Tab>",           "1234568",    "123) 456-8...", 9, 'n'},
  {"Delete behind the number: nothing",    3, 13, "12",         "<D><Tab>",                 "12",         "12.) ...-....", 2, 'n'},
  {"insert inside moves the rest right",   3, 13, "12345",      "<L><L><L>9<Tab>",          "129345",     "129) 345-....", 5, 'n'},
  {"Left and Right jump the punctuation",  3, 13, "1234567",    "<L><L><L><L><R><Tab>",     "1234567",    "123) 456-7...", 6, 'n'},
  {"Left from cell 3 to cell 2",           3, 13, "1234",       "<L><L><Tab>",              "1234",       "123) 4..-....", 2, 'n'},
  {"Right behind the number: nothing",     3, 13, "123456",     "<R><Tab>",                 "123456",     "123) 456-....", 9, 'n'},
  {"digits and spaces only",               3, 13, "",           "1a 2-<#200>.<Tab>",        "1 2",        "1 2) ...-....", 5, 'n'},
  {"full number, insert: dropped",         3, 13, "1234567890", "5<L><L>6<Tab>",            "1234567890", "123) 456-7890", 11,'n'},
  {"full number, overwrite end: dropped",  3, 13, "1234567890", "<I>5<Tab>",                "1234567890", "123) 456-7890", 13,'b'},
  {"overwrite inside replaces and steps",  3, 13, "1234567890", "<L><L><L><L><I>5<Tab>",    "1234565890", "123) 456-5890", 10,'b'},
  {"overwrite across the gap",             3, 13, "123456",     "<L><L><L><L><I>99<Tab>",   "129956",     "129) 956-....", 6, 'b'},
  {"leaving with PgUp",                    3, 13, "1234567890", "<PgUp>",                   "1234567890", "123) 456-7890", 13,'n'},
  {"leaving with PgDn in overwrite",       3, 13, "12345",      "<I><PgDn>",                "12345",      "123) 45.-....", 7, 'b'},
  {"ignored keys in a telephone field",    3, 13, "12",         "<Esc><Home><End><Up><Down><F1>3<STab>",
                                                                                            "123",        "123) ...-....", 5, 'n'},
};

const Script kSingleScripts[] = {
  // name                                   kind width  text  keys                 want  cells cur shape
  {"yes/no: y then N, x dropped",          5, 1, "",   "yNx<Tab>",            "N",  "N",   0, 'n'},
  {"yes/no: Backspace empties, Enter",     5, 1, "n",  "<B><Enter>",          "",   ".",   0, 'n'},
  {"yes/no keeps the case",                5, 1, "",   "Y<L>n<Tab>",          "n",  "n",   0, 'n'},
  {"yes/no: letters other than y/n drop",  5, 1, "",   "aq1<Tab>",            "",   ".",   0, 'n'},
  {"single digit: cursor behind it",       4, 1, "",   "7<Tab>",              "7",  "7",   1, 'n'},
  {"single digit: Left onto it, 3 typed",  4, 1, "",   "7<L>3<Enter>",        "3",  "3",   1, 'n'},
  {"single digit: Left onto the digit",    4, 1, "",   "7<L><Tab>",           "7",  "7",   0, 'n'},
  {"single digit: letters dropped",        4, 1, "",   "a 5-<Tab>",           "5",  "5",   1, 'n'},
  {"single digit: Delete empties",         4, 1, "5",  "<D><Tab>",            "",   ".",   0, 'n'},
  {"single letter: cursor on the letter",  6, 1, "",   "q<Tab>",              "q",  "q",   0, 'n'},
  {"single letter: replaced, 1 ! dropped", 6, 1, "",   "aQ1!<PgDn>",          "Q",  "Q",   0, 'n'},
  {"entered holding a character",          5, 1, "Y",  "<Tab>",               "Y",  "Y",   1, 'n'},
  {"Right and Insert change nothing",      5, 1, "Y",  "<R><I><R><Tab>",      "Y",  "Y",   1, 'n'},
  {"Left on an empty field: nothing",      6, 1, "",   "<L><Tab>",            "",   ".",   0, 'n'},
  {"Backspace on an empty field",          4, 1, "",   "<B><D><STab>",        "",   ".",   0, 'n'},
  {"wide single field: only xstart",       5, 3, "",   "n<PgUp>",             "n",  "n..", 0, 'n'},
  {"ignored keys in a single field",       6, 1, "",   "<Esc><Home><Up><F1>x<Tab>", "x", "x", 0, 'n'},
};
// clang-format on

TEST(Getit, DigitsAndTextFieldScripts) {
  for (const Script& s : kFreeScripts) run_script(s);
}

TEST(Getit, TelephoneFieldScripts) {
  for (const Script& s : kPhoneScripts) run_script(s);
}

TEST(Getit, SingleCharacterFieldScripts) {
  for (const Script& s : kSingleScripts) run_script(s);
}

// Typing ten digits walks the cursor over the digit cells and jumps the punctuation; the dots
// are drawn with the cursor hidden.
TEST(Getit, TelephoneCursorWalk) {
  Field f(kPhoneField, kX, kX + 12);
  f.m.type("12345678901");
  f.m.keys({9});
  std::vector<int> cols;
  f.m.on_getch = [&] { cols.push_back(f.m.cursor_col - kX); };
  ASSERT_EQ(f.run(), 9);
  EXPECT_EQ(cols, (std::vector<int>{0, 1, 2, 5, 6, 7, 9, 10, 11, 12, 13, 13}));
  EXPECT_STREQ(f.buf, "1234567890");
}

// A field is entered in insert mode with the normal cursor, however the last one was left.
TEST(Getit, EveryCallStartsInInsertMode) {
  for (int type : {kTextField, kPhoneField}) {
    SCOPED_TRACE(type);
    Field f(type, kX, kX + 12, kDot, "123");
    f.m.ext(82);  // Insert: overwrite mode
    f.m.ext(73);  // PgUp
    ASSERT_EQ(f.run(), 73);
    EXPECT_EQ(f.m.cursor_shape, CursorShape::block);
    CursorShape entered = CursorShape::hidden;
    f.m.on_getch = [&] {
      if (f.m.keys_left() == 4) entered = f.m.cursor_shape;
    };
    f.m.ext(75);  // Left onto the 3
    f.m.type("9");
    f.m.keys({13});
    ASSERT_EQ(f.run(), 13);
    EXPECT_EQ(entered, CursorShape::normal);
    EXPECT_STREQ(f.buf, "1293");  // inserted, not overwritten
  }
}

// Pastes into each field kind: text only, never a leaving key. A telephone field keeps the
// digits; a line break is a space where a space is taken; the field shows the result, inactive.
TEST(Getit, PastesIntoEveryKind) {
  struct Row {
    const char* name;
    int type, width;
    const char* text;   // on entry
    std::string paste;  // '\n' a pasted line break
    const char* want;
  };
  // clang-format off
  const Row rows[] = {
    {"phone: punctuation dropped",     kPhoneField,  13, "",    "(555) 012-3456",   "5550123456"},
    {"phone: a space is no digit",     kPhoneField,  13, "",    "555 016 7781",     "5550167781"},
    {"phone: ten digits at most",      kPhoneField,  13, "",    "+1 (555) 012-3456", "1555012345"},
    {"phone: after digits typed",      kPhoneField,  13, "555", "012-3456\n",       "5550123456"},
    {"digits: a line break is a space", kDigitsField, 10, "",   "12\n34",           "12 34"},
    {"text: a line break is a space",  kTextField,   30, "",    "(1993-94)\nnext",  "(1993-94) next"},
    {"text: keys in a paste do nothing", kTextField, 10, "",    "a\b\t\r\x1b" "b",   "ab"},
    {"text: an extended code and its scan code dropped", kTextField, 10, "", std::string("a\0Hb", 4), "ab"},
    {"text: cut at the field's end",   kTextField,    5, "",    "abcdefgh",         "abcde"},
    {"text: inside the text",          kTextField,   10, "ad",  "bc",               "adbc"},
    {"digit",                          kDigitField,   1, "",    "a7\n",             "7"},
    {"yes/no",                         kYesNoField,   1, "",    "yes\n",            "y"},
    {"letter",                         kLetterField,  1, "",    "1b",               "b"},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Field f(row.type, kX, kX + row.width - 1, kDot, row.text);
    f.m.paste(row.paste);
    const Screen before = f.m.video();
    f.m.keys({9});
    ASSERT_EQ(f.run(), 9);
    EXPECT_STREQ(f.buf, row.want);
    EXPECT_TRUE(f.m.script_done());
    EXPECT_TRUE(f.text_sound());
    EXPECT_TRUE(f.left_inactive(before));
  }
}

// With somewhere to go on, a paste that does not fit leaves the field, breaking it before the
// last word; without, it is cut as any text is.
TEST(Getit, APasteFlowsOnIntoTheNextField) {
  struct Row {
    const char* paste;
    bool onward;
    const char* carry_in;
    const char* want;
    int result;
    const char* carry;  // for the next field
    std::size_t rest;   // codes of the paste still to read
  };
  // clang-format off
  const Row rows[] = {
    {"hello big world", true,  "",   "hello big",  kFlowOn, "w",     4},
    {"abcde fghij klm", true,  "",   "abcde",      kFlowOn, "fghij", 4},
    {"abcdefghijkl",    true,  "",   "abcdefghij", kFlowOn, "k",     1},  // one word: cut
    {"abcdefghij kl",   true,  "",   "abcdefghij", kFlowOn, "",      2},  // the space is the break
    {"ab\ncd",          true,  "",   "ab",         kFlowOn, "",      2},
    {"z",               true,  "xy", "xyz",        9,       "",      0},
    {"hello big world", false, "",   "hello big ", 9,       "",      0},
    {"ab\ncd",          false, "",   "ab cd",      9,       "",      0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.paste);
    Field f(kTextField, kX, kX + 9);
    char next[80] = {};  // the next field, on the row below
    PasteFlow flow{row.onward, row.carry_in, {}};
    if (row.onward) flow.next.push_back({next, kX, kX + 9, kY + 1});
    f.m.paste(row.paste);
    if (row.result == 9) f.m.keys({9});
    const Screen before = f.m.video();
    ASSERT_EQ(getit(f.con, kX, kY, kX + 9, kTextField, 9, 0, 8, 0, kDot, f.buf, &flow), row.result);
    EXPECT_STREQ(f.buf, row.want);
    EXPECT_EQ(flow.carry, row.carry);
    EXPECT_EQ(f.m.keys_left(), row.rest);
    EXPECT_TRUE(f.text_sound());
    EXPECT_TRUE(f.left_inactive(before));
  }
}

TEST(GetitDeathTest, KindOutOfRangeIsLoudInDebugBuilds) {
  HeadlessMachine m;
  Console con(m);
  char buf[80] = {};
  m.type("ab");
  m.keys({9});
  EXPECT_DEBUG_DEATH(
      { EXPECT_EQ(getit(con, kX, kY, kX + 4, 7, 9, 0, 8, 0, kDot, buf), 9); }, "kind");
#ifdef NDEBUG
  EXPECT_STREQ(buf, "ab");  // taken as a text field
#endif
}

// Long random key streams into every kind, the field left and entered again regularly: after
// every call the result is a leaving key, the text is sound, the field shows it inactive and no
// cell outside the field's own changed.
TEST(Getit, RandomKeyStreamsKeepTheInvariants) {
  struct Kind {
    int type, xstart, xend;
  };
  const Kind kinds[] = {
      {kDigitsField, 5, 5},   {kDigitsField, 30, 45}, {kTextField, 7, 74}, {kTextField, 60, 64},
      {kPhoneField, 20, 32},  {kPhoneField, 51, 64},  {kDigitField, 40, 40},
      {kYesNoField, 71, 71},  {kYesNoField, 10, 12},  {kLetterField, 3, 3},
  };
  const int scans[] = {15, 73, 81, 71, 72, 75, 75, 77, 77, 79, 80, 82, 83, 83, 59, 68, 1, 99};
  const int leaving[] = {9, 13, 15, 73, 81};
  for (const Kind& k : kinds) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(::testing::Message() << "kind " << k.type << " at " << k.xstart << "-"
                                        << k.xend << ", seed " << seed);
      std::mt19937 rng(seed * 7919 + static_cast<unsigned>(k.type));
      auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      Field f(k.type, k.xstart, k.xend);
      for (int key = 0; key < 4000; ++key) {
        const int r = pick(100);
        if (r < 40) {
          f.m.keys({pick(10) < 7 ? '0' + pick(10) : 32 + pick(95)});  // a printable character
        } else if (r < 50) {
          f.m.keys({1 + pick(255)});  // any plain code
        } else if (r < 60) {
          f.m.keys({8});
        } else if (r < 88) {
          f.m.ext(scans[pick(18)]);
        } else if (r < 90) {
          f.m.ext(pick(256));  // any scan code
        } else if (r < 93) {
          const int code = leaving[pick(5)];
          if (code == 9 || code == 13)
            f.m.keys({code});
          else
            f.m.ext(code);
        } else if (r < 97) {
          f.m.keys({"yYnNaZ"[pick(6)]});
        } else {
          // A paste: characters, line breaks, controls, an extended code with its scan code.
          std::string text;
          for (int i = pick(12); i >= 0; --i) {
            const int c = pick(10);
            text += c < 5 ? static_cast<char>(32 + pick(95)) : c < 7 ? '\n' : c < 9 ? '0' : '\t';
          }
          if (pick(4) == 0) text += std::string(1, '\0') + static_cast<char>(pick(256));
          f.m.paste(text);
        }
      }
      f.m.keys({9, 9});  // a stray 0 may take the first one as its scan code
      int calls = 0;
      while (!f.m.script_done()) {
        Screen before_leaving{};
        f.m.on_getch = [&] { before_leaving = f.m.video(); };
        int result = 0;
        try {
          result = f.run();
        } catch (const RunEnded&) {
          FAIL() << "the script ran out inside a field";
        }
        ++calls;
        ASSERT_TRUE(result == 9 || result == 13 || result == 15 || result == 73 || result == 81)
            << result;
        ASSERT_TRUE(f.text_sound()) << "after call " << calls << ", text \"" << f.buf << "\"";
        ASSERT_TRUE(f.left_inactive(before_leaving)) << "after call " << calls;
        if (result == 9 || result == 13) {
          ASSERT_EQ(f.m.cursor_shape, CursorShape::normal);
        }
      }
      EXPECT_GT(calls, 50);
    }
  }
}

}  // namespace
}  // namespace qx
