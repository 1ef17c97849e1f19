// The six screen images around the forms (main menu, introduction, notice, instructions,
// greetings, sign-off): colours, the cells other code writes over or relies on, the quoted labels,
// and the group's texts from the settings, read back from the compiled image arrays.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "forms/settings.h"
#include "input/menusel.h"
#include "machine/cp437.h"
#include "screen/images.h"

namespace qx {
namespace {

struct Image {
  const char* name;
  const std::uint8_t* bytes;
  int rows;
};

const Image kImages[] = {
    {"MAINMENU", MAINMENU, 25}, {"EXPLAIN", EXPLAIN, 25},     {"PREAPP", PREAPP, 18},
    {"INSTRCT", INSTRCT, 24},   {"GREETS", GREETS, 25},       {"SIGNOFF", SIGNOFF, 25},
    {"STPREAPP", STPREAPP, 18}, {"STINSTRCT", STINSTRCT, 24},
};

std::uint8_t ch(const std::uint8_t* img, int col, int row) {
  return img[((row - 1) * 80 + col - 1) * 2];
}
std::uint8_t attr(const std::uint8_t* img, int col, int row) {
  return img[((row - 1) * 80 + col - 1) * 2 + 1];
}

// The characters of columns c1 to c2 of one row, as code page 437 bytes.
std::string text(const std::uint8_t* img, int row, int c1 = 1, int c2 = 80) {
  std::string s;
  for (int c = c1; c <= c2; ++c) s += static_cast<char>(ch(img, c, row));
  return s;
}

// A UTF-8 literal as code page 437 bytes, so expectations can show the glyphs themselves.
std::string cp(const char* utf8) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
    char32_t u;
    int len = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : 3;
    u = len == 1 ? *p : len == 2 ? (*p & 0x1F) : (*p & 0x0F);
    for (int k = 1; k < len; ++k) u = (u << 6) | (p[k] & 0x3F);
    p += len;
    const int code = cp437_code(u);
    EXPECT_GE(code, 0) << "no code page 437 character for U+" << std::hex
                       << static_cast<std::uint32_t>(u);
    out += static_cast<char>(code);
  }
  return out;
}

// True when row `row` holds the pieces in this order within columns c1 to c2.
bool holds_in_order(const std::uint8_t* img, int row, int c1, int c2,
                    const std::vector<std::string>& pieces) {
  const std::string line = text(img, row, c1, c2);
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    at = line.find(piece, at);
    if (at == std::string::npos) return false;
    at += piece.size();
  }
  return true;
}

// The first row from r1 to r2 that holds the pieces in order, or 0.
int row_holding(const std::uint8_t* img, int r1, int r2, int c1, int c2,
                const std::vector<std::string>& pieces) {
  for (int r = r1; r <= r2; ++r)
    if (holds_in_order(img, r, c1, c2, pieces)) return r;
  return 0;
}

TEST(MainImages, OnlyTheImageColoursOnBlackWithoutBlink) {
  const int allowed[] = {1, 2, 3, 5, 8, 9, 10, 11, 15};
  for (const Image& im : kImages)
    for (int row = 1; row <= im.rows; ++row)
      for (int col = 1; col <= 80; ++col) {
        const std::uint8_t a = attr(im.bytes, col, row);
        bool ok = (a & 0xF0) == 0;
        bool listed = false;
        for (int c : allowed) listed = listed || (a & 0x0F) == c;
        ASSERT_TRUE(ok && listed) << im.name << " column " << col << " row " << row << " attribute "
                                  << int(a);
      }
}

// Labels that stand at fixed cells; row and column count from 1 within the image.
TEST(MainImages, LabelsStandAtTheirCells) {
  struct Case {
    const char* image;
    const std::uint8_t* bytes;
    int row, col;
    std::string label;
  };
  const Case cases[] = {
      {"MAINMENU", MAINMENU, 8, 23, settings::kSlogan},
      {"MAINMENU", MAINMENU, 11, 20, cp("┤ QuoRVaX Application Generator ver. 3.0 ├")},
      {"MAINMENU", MAINMENU, 21, 28, cp("┤Press ESC To Exit To DOS├")},
      {"EXPLAIN", EXPLAIN, 11, 34, cp("┤Introduction├")},
      {"EXPLAIN", EXPLAIN, 20, 28, "Press Any Key To Continue"},
      {"PREAPP", PREAPP, 17, 28, "Press Any Key To Continue"},
      {"INSTRCT", INSTRCT, 11, 34, cp("┤Instructions├")},
      {"INSTRCT", INSTRCT, 20, 28, "Press Any Key To Continue"},
      {"STPREAPP", STPREAPP, 17, 28, "Press Any Key To Continue"},
      {"STINSTRCT", STINSTRCT, 11, 34, cp("┤Instructions├")},
      {"STINSTRCT", STINSTRCT, 20, 28, "Press Any Key To Continue"},
      {"GREETS", GREETS, 24, 28, "Press Any Key To Continue"},
      {"GREETS", GREETS, 11, 14, cp("┤")},
      {"GREETS", GREETS, 11, 67, cp("├")},
      {"SIGNOFF", SIGNOFF, 1, 1, "QuoRVaX Application Generator"},
      {"SIGNOFF", SIGNOFF, 2, 1, "Updated & Compiled on 11/30/94"},
      {"SIGNOFF", SIGNOFF, 3, 1, settings::kCreditLine},
  };
  for (const Case& c : cases) {
    const int last = c.col + static_cast<int>(c.label.size()) - 1;
    ASSERT_LE(last, 80) << c.image << " row " << c.row;
    EXPECT_EQ(text(c.bytes, c.row, c.col, last), c.label) << c.image << " row " << c.row;
  }
  EXPECT_EQ(std::string(settings::kSlogan).size(), 36u);  // columns 23-58
}

// The group's texts from the settings, on the rows that carry them.
TEST(MainImages, SettingsAppearOnTheirRows) {
  struct Case {
    const char* image;
    const std::uint8_t* bytes;
    int row, c1, c2;
    const char* value;
  };
  const Case cases[] = {
      {"MAINMENU", MAINMENU, 25, 1, 80, settings::kCreditLine},
      {"EXPLAIN", EXPLAIN, 18, 4, 77, settings::kSignature},
      {"EXPLAIN", EXPLAIN, 24, 1, 80, settings::kAuthorTag},
      {"PREAPP", PREAPP, 15, 9, 72, settings::kSignature},
      {"INSTRCT", INSTRCT, 18, 4, 77, settings::kSignature},
      {"INSTRCT", INSTRCT, 24, 1, 80, settings::kAuthorTag},
      {"STPREAPP", STPREAPP, 15, 9, 72, settings::kSignature},
      {"STINSTRCT", STINSTRCT, 18, 4, 77, settings::kSignature},
      {"STINSTRCT", STINSTRCT, 24, 1, 80, settings::kAuthorTag},
      {"GREETS", GREETS, 11, 14, 67, settings::kAuthorHandle},
      {"GREETS", GREETS, 11, 14, 67, settings::kAuthorRole},
      {"GREETS", GREETS, 21, 15, 64, settings::kAuthorTag},
      {"GREETS", GREETS, 25, 1, 80, settings::kCreditLine},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(holds_in_order(c.bytes, c.row, c.c1, c.c2, {c.value}))
        << c.image << " row " << c.row << " lacks \"" << c.value << "\": \"" << text(c.bytes, c.row)
        << "\"";
}

TEST(MainImages, MenuRowsMatchTheSelectorItemsCellForCell) {
  for (int i = 0; i < 5; ++i) {
    const int row = 13 + i;
    EXPECT_EQ(text(MAINMENU, row, 22, 59), std::string(mmsel[i])) << "row " << row;
    for (int col = 22; col <= 59; ++col)
      EXPECT_EQ(attr(MAINMENU, col, row), 8) << "column " << col << " row " << row;
  }
}

TEST(MainImages, PressAnyKeyIsShadedWordByWord) {
  // First letter 15, second 11, third 3, the rest 8; blanks between words are not looked at.
  const char shade[] = "fb388 fb3 fb3 fb fb38888";
  struct Case {
    const char* image;
    const std::uint8_t* bytes;
    int row;
  };
  const Case cases[] = {{"EXPLAIN", EXPLAIN, 20},     {"PREAPP", PREAPP, 17},
                        {"INSTRCT", INSTRCT, 20},     {"STPREAPP", STPREAPP, 17},
                        {"STINSTRCT", STINSTRCT, 20}, {"GREETS", GREETS, 24}};
  for (const Case& c : cases)
    for (int i = 0; shade[i]; ++i) {
      if (shade[i] == ' ') continue;
      const int want = shade[i] <= '9' ? shade[i] - '0' : shade[i] - 'a' + 10;
      EXPECT_EQ(attr(c.bytes, 28 + i, c.row), want) << c.image << " column " << 28 + i;
    }
}

TEST(MainImages, LogoIsBlockLettersSharedByFourScreens) {
  const Image with_logo[] = {
      {"EXPLAIN", EXPLAIN, 25}, {"INSTRCT", INSTRCT, 24}, {"GREETS", GREETS, 25}};
  for (const Image& im : with_logo) {
    for (int row = 1; row <= 9; ++row)
      EXPECT_EQ(text(im.bytes, row), text(MAINMENU, row)) << im.name << " row " << row;
    EXPECT_EQ(0, std::memcmp(im.bytes, MAINMENU, 9 * 160)) << im.name << " logo colours";
  }

  // Letters drawn with full and half blocks in light blue, not typed as text.
  int blocks = 0;
  for (int row = 2; row <= 7; ++row)
    for (int col = 3; col <= 78; ++col) {
      const std::uint8_t c = ch(MAINMENU, col, row);
      if (c == 219 || c == 220 || c == 223) {
        ++blocks;
        EXPECT_EQ(attr(MAINMENU, col, row), 9) << "column " << col << " row " << row;
      }
      EXPECT_FALSE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
          << "plain letter in the logo at column " << col << " row " << row;
    }
  EXPECT_GT(blocks, 150);

  // The side frames spell the group's name downwards in dark grey, left and right.
  const std::string name = "QuoRVaX";
  for (int row = 2; row <= 22; ++row)
    for (int col : {2, 79}) {
      EXPECT_EQ(ch(MAINMENU, col, row), name[static_cast<std::size_t>((row - 2) % 7)])
          << "column " << col << " row " << row;
      EXPECT_EQ(attr(MAINMENU, col, row), 8) << "column " << col << " row " << row;
    }
}

TEST(MainImages, FramesAndBoxesWhereTheLayoutPutsThem) {
  struct Case {
    const char* image;
    const std::uint8_t* bytes;
    int col, row;
    std::string glyphs;  // any one of these
  };
  // clang-format off
  const Case cases[] = {
      {"MAINMENU", MAINMENU, 1, 1, cp("╔")},   {"MAINMENU", MAINMENU, 80, 1, cp("╗")},
      {"MAINMENU", MAINMENU, 3, 10, cp("┌")},  {"MAINMENU", MAINMENU, 78, 10, cp("┐")},
      {"MAINMENU", MAINMENU, 3, 22, cp("└")},  {"MAINMENU", MAINMENU, 78, 22, cp("┘")},
      {"EXPLAIN", EXPLAIN, 14, 19, cp("┌")},   {"EXPLAIN", EXPLAIN, 65, 19, cp("┐")},
      {"EXPLAIN", EXPLAIN, 14, 20, cp("│")},   {"EXPLAIN", EXPLAIN, 65, 20, cp("│")},
      {"EXPLAIN", EXPLAIN, 14, 21, cp("└┴")},  {"EXPLAIN", EXPLAIN, 65, 21, cp("┘┴")},
      {"INSTRCT", INSTRCT, 14, 19, cp("┌")},   {"INSTRCT", INSTRCT, 65, 19, cp("┐")},
      {"INSTRCT", INSTRCT, 14, 20, cp("│")},   {"INSTRCT", INSTRCT, 65, 20, cp("│")},
      {"INSTRCT", INSTRCT, 14, 21, cp("└┴")},  {"INSTRCT", INSTRCT, 65, 21, cp("┘┴")},
      {"GREETS", GREETS, 14, 20, cp("┌")},     {"GREETS", GREETS, 65, 20, cp("┐")},
      {"GREETS", GREETS, 14, 21, cp("│")},     {"GREETS", GREETS, 65, 21, cp("│")},
      {"GREETS", GREETS, 14, 22, cp("└┴")},    {"GREETS", GREETS, 65, 22, cp("┘┴")},
      {"PREAPP", PREAPP, 8, 1, cp("╔")},       {"PREAPP", PREAPP, 73, 1, cp("╗")},
      {"PREAPP", PREAPP, 8, 18, cp("╚")},      {"PREAPP", PREAPP, 73, 18, cp("╝")},
      {"PREAPP", PREAPP, 14, 16, cp("┌")},     {"PREAPP", PREAPP, 65, 16, cp("┐")},
      {"PREAPP", PREAPP, 14, 17, cp("│")},     {"PREAPP", PREAPP, 65, 17, cp("│")},
      {"PREAPP", PREAPP, 14, 18, cp("└╧")},    {"PREAPP", PREAPP, 65, 18, cp("┘╧")},
  };
  // clang-format on
  for (const Case& c : cases)
    EXPECT_NE(c.glyphs.find(static_cast<char>(ch(c.bytes, c.col, c.row))), std::string::npos)
        << c.image << " column " << c.col << " row " << c.row << " holds code "
        << int(ch(c.bytes, c.col, c.row));
  // The notice's frame spans columns 8-73: nothing is drawn outside it.
  for (int row = 1; row <= 18; ++row)
    EXPECT_EQ(text(PREAPP, row, 1, 7) + text(PREAPP, row, 74, 80), std::string(14, ' '))
        << "row " << row;
  // Row 25 of the introduction is blank.
  EXPECT_EQ(text(EXPLAIN, 25), std::string(80, ' '));
}

TEST(MainImages, BoardsAndUploadLoginAreShown) {
  using settings::kBoards;
  // The notice names all three boards, the instructions the two headquarters boards.
  struct Case {
    const char* image;
    const std::uint8_t* bytes;
    int r1, r2, c1, c2, boards;
  };
  const Case cases[] = {{"PREAPP", PREAPP, 4, 13, 9, 72, 3},
                        {"INSTRCT", INSTRCT, 13, 17, 4, 77, 2}};
  for (const Case& c : cases) {
    int last = 0;
    for (int b = 0; b < c.boards; ++b) {
      const int row = row_holding(c.bytes, c.r1, c.r2, c.c1, c.c2,
                                  {kBoards[b].name, kBoards[b].role, kBoards[b].number});
      EXPECT_GT(row, last) << c.image << ": board " << b << " missing or out of order";
      last = row;
    }
    EXPECT_GT(row_holding(c.bytes, c.r1, c.r2, c.c1, c.c2,
                          {settings::kUploadAlias, settings::kUploadPassword}),
              0)
        << c.image << ": upload alias and password";
  }
  // What the notice and the introduction are about, in their own words.
  std::string notice, intro;
  for (int row = 4; row <= 13; ++row) notice += text(PREAPP, row) + " ";
  for (int row = 13; row <= 17; ++row) intro += text(EXPLAIN, row) + " ";
  for (const char* word : {"any position", "two examples", "Tab", "Shift-Tab", "PgUp", "PgDn"})
    EXPECT_NE(notice.find(word), std::string::npos) << "notice lacks " << word;
  for (const char* word : {"art and literature", "talent", "good time", "application", "ANSi",
                           "VGA", "MOD", "programmers", "sites"})
    EXPECT_NE(intro.find(word), std::string::npos) << "introduction lacks " << word;
}

TEST(MainImages, GreetingsOneHandleAndMessagePerRow) {
  for (int i = 0; i < 6; ++i) {
    const settings::Greeting& g = settings::kGreetings[i];
    EXPECT_TRUE(holds_in_order(GREETS, 13 + i, 4, 77, {g.handle, "\xED", g.message}))
        << "row " << 13 + i << ": \"" << text(GREETS, 13 + i) << "\"";
  }
}

TEST(MainImages, SignOffIsThreeLinesOverBlankWhite) {
  EXPECT_EQ(text(SIGNOFF, 1, 30, 80), std::string(51, ' '));
  EXPECT_EQ(text(SIGNOFF, 2, 31, 80), std::string(50, ' '));
  EXPECT_EQ(text(SIGNOFF, 3, 50, 80), std::string(31, ' '));
  for (int row = 4; row <= 25; ++row)
    for (int col = 1; col <= 80; ++col) {
      ASSERT_EQ(ch(SIGNOFF, col, row), ' ') << "column " << col << " row " << row;
      ASSERT_EQ(attr(SIGNOFF, col, row), 15) << "column " << col << " row " << row;
    }
}

// The station's notice and instructions are their originals with other words: the frames,
// labels and everything outside the rows of text stay cell for cell, and nothing speaks of
// uploading, boards or dialling.
TEST(MainImages, StationVariantsKeepTheirOriginalsButTheWords) {
  struct Case {
    const char* name;
    const std::uint8_t* station;
    const std::uint8_t* original;
    int rows, first, last;  // the rows of text that differ, and the columns between the frame
    int c1, c2;
  };
  const Case cases[] = {{"STPREAPP", STPREAPP, PREAPP, 18, 5, 9, 9, 72},
                        {"STINSTRCT", STINSTRCT, INSTRCT, 24, 12, 17, 4, 77}};
  for (const Case& c : cases) {
    for (int row = 1; row <= c.rows; ++row)
      for (int col = 1; col <= 80; ++col) {
        if (row >= c.first && row <= c.last && col >= c.c1 && col <= c.c2) continue;
        ASSERT_EQ(ch(c.station, col, row), ch(c.original, col, row))
            << c.name << " column " << col << " row " << row;
        ASSERT_EQ(attr(c.station, col, row), attr(c.original, col, row))
            << c.name << " column " << col << " row " << row;
      }
    std::string words;
    for (int row = 1; row <= c.rows; ++row) words += text(c.station, row) + " ";
    for (char& w : words) w = static_cast<char>(std::tolower(static_cast<unsigned char>(w)));
    for (const char* banned : {"upload", "u/l", "dial", "board", "log in", "password", "555"})
      EXPECT_EQ(words.find(banned), std::string::npos) << c.name << " says " << banned;
  }
  EXPECT_TRUE(row_holding(STPREAPP, 4, 9, 9, 72, {"received"}));
  EXPECT_TRUE(row_holding(STINSTRCT, 12, 12, 4, 77, {"has been received as"}));
  EXPECT_TRUE(row_holding(STINSTRCT, 13, 15, 4, 77, {"two examples"}));
  // The rows the station writes over: the file's name after row 12's words, the contact line.
  EXPECT_EQ(text(STINSTRCT, 12, 46, 76), std::string(31, ' '));
  EXPECT_EQ(text(STINSTRCT, 16, 4, 77), std::string(74, ' '));
}

}  // namespace
}  // namespace qx
