// The five form images (ART01, MOD01, PROG01, SITE01, COMSCRN) against the cells the program
// relies on: colours, the upload notice row, frames, titles, the message line, and every field of
// the field tables with its label, brackets and fill characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "forms/fields.h"
#include "forms/settings.h"
#include "machine/cp437.h"
#include "screen/images.h"

namespace qx {
namespace {

// Checks screen images that are stored as flat arrays of character and attribute bytes, 80 cells
// to a row, without running the program that shows them. Small readers turn a column and row, both
// counted from 1, into a cell; the expect_ helpers build on them to compare text, shading, boxes,
// the logo and field drawings. The tests then walk tables of pages and forms through those
// helpers. The images and field tables are constant, so the tests share no changing state and can
// run in any order. Expected texts are written in UTF-8 and go through cp() before their length or
// cells are compared.
struct Img {
  const char* name;
  const std::uint8_t* cells;
};

// Column and row count from 1 and each cell takes two bytes, so column 5 of row 1 is cell 4 and
// its character is byte 8. There is no range check: column 0 of row 2 would quietly read column 80
// of row 1.
int ch(const Img& img, int col, int row) { return img.cells[((row - 1) * 80 + col - 1) * 2]; }
int attr(const Img& img, int col, int row) {
  return img.cells[((row - 1) * 80 + col - 1) * 2 + 1];
}
// The low four bits hold the letter colour; the high four hold background and blink, which the
// colour test requires to be zero.
int fg(const Img& img, int col, int row) { return attr(img, col, row) & 15; }

// A UTF-8 text as the code page 437 codes the image holds for it.
std::string cp(const std::string& utf8) {
  // Each code point adds exactly one byte to the result, so its size is a width in screen columns.
  // The size of the UTF-8 source is not: a box-drawing character takes three bytes there.
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length, and its remaining bits start the code point. For
    // "┤" (E2 94 A4), E2 >> 4 is 14, so the length is 3; the value goes from 2 to 0x94 to 0x2524.
    // The input must be complete, valid UTF-8, because the following bytes are read without a
    // check.
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t u = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) u = (u << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(static_cast<char>(cp437_code(u)));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Columns `from` to `to` of a row as code page 437 codes.
std::string row_text(const Img& img, int row, int from = 1, int to = 80) {
  // Position 0 of the result is column `from`, so callers that search it must add `from` to an
  // offset to get a column. Codes above 127 go through the same cast to char as in cp(), which
  // keeps the two comparable.
  std::string s;
  for (int col = from; col <= to; ++col) s.push_back(static_cast<char>(ch(img, col, row)));
  return s;
}

std::string where(const Img& img, int col, int row) {
  return std::string(img.name) + " column " + std::to_string(col) + " row " + std::to_string(row);
}

// The text at (col, row), compared in its code page 437 codes.
void expect_text(const Img& img, int col, int row, const std::string& utf8) {
  // The number of columns read comes from the converted text. Only characters are compared here;
  // colours need a separate check.
  const std::string want = cp(utf8);
  EXPECT_EQ(row_text(img, row, col, col + static_cast<int>(want.size()) - 1), want)
      << where(img, col, row) << ": \"" << utf8 << "\"";
}

// Word-by-word shading: first letter 15, second 11, third 3, the rest 8. Words end at a blank
// or at one of `seps`, which are not shaded.
void expect_shaded(const Img& img, int col, int row, const std::string& text,
                   const std::string& seps = "") {
  // k counts the letters since the last word break. "Page" expects 15, 11, 3, 8, and punctuation
  // counts as a letter unless it is in `seps`, so "C:" expects 15, 11. One byte of `text` stands
  // for one column, so a text with characters beyond ASCII must be converted with cp() first.
  int k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int c = col + static_cast<int>(i);
    if (text[i] == ' ' || seps.find(text[i]) != std::string::npos) {
      k = 0;
      continue;
    }
    const int want = k == 0 ? 15 : k == 1 ? 11 : k == 2 ? 3 : 8;
    EXPECT_EQ(fg(img, c, row), want) << where(img, c, row) << " in \"" << text << "\"";
    ++k;
  }
}

const Img kArt{"ART01", ART01};
const Img kMod{"MOD01", MOD01};
const Img kProg{"PROG01", PROG01};
const Img kSite{"SITE01", SITE01};
const Img kCom{"COMSCRN", COMSCRN};

// The first and last characters join the banner to the frame line, and expect_bottom strips them
// before it checks the shading. The text is 62 columns wide, so starting in column 10 it ends in
// column 71 with nine columns left on each side.
const char kBanner[] = "┤Don't Forget To Include At Least TWO Examples Of Your Work!!├";

// Runs over all 25 rows of the five images, so a cell that no other test looks at still has to
// keep to the permitted colours.
TEST(FormImages, OnlyTheImageColoursOnBlackWithoutBlink) {
  for (const Img& img : {kArt, kMod, kProg, kSite, kCom})
    for (int row = 1; row <= 25; ++row)
      for (int col = 1; col <= 80; ++col) {
        const int a = attr(img, col, row);
        const int f = a & 15;
        EXPECT_EQ(a & 0xF0, 0) << where(img, col, row);
        EXPECT_TRUE(f == 1 || f == 2 || f == 3 || f == 5 || f == 8 || f == 9 || f == 10 ||
                    f == 11 || f == 15)
            << where(img, col, row) << " colour " << f;
      }
}

// What differs between the page-one images. The columns give the place of the opening character, a
// bracket or "┤", so shading starts one column further right. `banner` chooses which of the two
// checks expect_bottom makes on the last row.
struct Page1 {
  Img img;
  char letter;
  const char* title;
  int title_col;
  int page_col;
  const char* box2;
  int box2_col;
  bool banner;
};

const Page1 kPages[] = {
    {kArt, 'A', "[ANSi/VGA/RiP Artist Application]", 38, 50, "┤ Application Info ├", 31, true},
    {kMod, 'M', "[MOD Artist Application]", 42, 49, "┤ Application Info ├", 31, true},
    {kProg, 'P', "[Programmers Application]", 42, 49, "┤ Application Info ├", 31, true},
    {kSite, 'S', "[Site Application]", 45, 49, "┤ Primary Board Info ├", 30, false},
};

// The notice the program prints on row 1 once the handle is known, with the stem still unknown.
std::string placeholder_notice(char letter) {
  // The fixed parts take 32 columns, so the board name, number and password from the settings must
  // add up to 40 for the notice to fill its 72. Changing the length of one of them means changing
  // the images too.
  return std::string("■ U/L Q") + letter + "-▒▒▒▒▒.APP to " + settings::kHq.name + " " +
         settings::kHq.number + "  NUP: " + settings::kHqNewUserPassword + " ■";
}

TEST(FormImages, UploadNoticePlaceholderBetweenCornersOnRowOne) {
  for (const Page1& p : kPages) {
    const Img& img = p.img;
    const std::string notice = placeholder_notice(p.letter);
    // The width is checked first because the columns below depend on it: 72 codes from column 5
    // end in column 76. A failure here ends the test, so later pages are not looked at.
    ASSERT_EQ(cp(notice).size(), 72u) << img.name;
    expect_text(img, 5, 1, notice);
    for (int col = 5; col <= 76; ++col) EXPECT_EQ(fg(img, col, 1), 8) << where(img, col, 1);
    // The five shaded characters of the stem: the notice starts in column 5 and has nine
    // characters before them, which puts them in 14 to 18. Their code is 177.
    for (int col = 14; col <= 18; ++col) EXPECT_EQ(ch(img, col, 1), 177) << where(img, col, 1);
    for (int col : {1, 2, 3, 4, 77, 78, 79, 80}) {
      EXPECT_NE(ch(img, col, 1), ' ') << where(img, col, 1);
      EXPECT_EQ(fg(img, col, 1), 1) << where(img, col, 1);
    }
  }
}

// A single-line box from column 5 to 76 with its title centred in the top line.
void expect_box(const Img& img, int top, int bottom, const std::string& title, int title_col) {
  EXPECT_EQ(ch(img, 5, top), 218) << where(img, 5, top);
  EXPECT_EQ(ch(img, 76, top), 191) << where(img, 76, top);
  EXPECT_EQ(ch(img, 5, bottom), 192) << where(img, 5, bottom);
  EXPECT_EQ(ch(img, 76, bottom), 217) << where(img, 76, bottom);
  for (int row = top + 1; row < bottom; ++row)
    for (int col : {5, 76}) EXPECT_EQ(ch(img, col, row), 179) << where(img, col, row);
  // The title interrupts the top line, so its columns are left out of the check for line
  // characters. "┤ Application Info ├" is 20 codes wide and covers columns 31 to 50.
  const int title_end = title_col + static_cast<int>(cp(title).size()) - 1;
  for (int col = 6; col <= 75; ++col) {
    EXPECT_EQ(ch(img, col, bottom), 196) << where(img, col, bottom);
    if (col < title_col || col > title_end) {
      EXPECT_EQ(ch(img, col, top), 196) << where(img, col, top);
    }
  }
  expect_text(img, title_col, top, title);
  // Drops the two frame characters, which do not follow the word shading. The cut has to be made
  // on converted text, where each of them is a single byte.
  const std::string inner = cp(title).substr(1, cp(title).size() - 2);
  expect_shaded(img, title_col + 1, top, inner);
}

// The small logo: block letters within columns 6-29 of three rows, the same on every page.
void expect_logo(const Img& img, int top) {
  for (int row = top; row < top + 3; ++row) {
    int blocks = 0;
    for (int col = 6; col <= 29; ++col) {
      const int c = ch(img, col, row);
      if (c == 219 || c == 220 || c == 221 || c == 222 || c == 223) {
        ++blocks;
        EXPECT_EQ(fg(img, col, row), 9) << where(img, col, row);
      }
      // COMSCRN is the reference copy, with its logo on rows 6 to 8: for a logo starting on row 3,
      // row 3 is compared with row 6 and row 5 with row 8. Moving the logo on COMSCRN therefore
      // breaks the checks of the other pages, and the 6 here must move with it.
      EXPECT_EQ(ch(img, col, row), ch(kCom, col, row - top + 6)) << where(img, col, row);
      EXPECT_EQ(attr(img, col, row), attr(kCom, col, row - top + 6)) << where(img, col, row);
    }
    EXPECT_GE(blocks, 10) << img.name << " row " << row;
    for (int col : {3, 4, 5, 30, 31})
      EXPECT_EQ(ch(img, col, row), ' ') << where(img, col, row);
  }
}

// `row` is the closing frame line, which must have no blank in its 80 columns; the row below holds
// the banner. Without a banner that row may still hold blanks and graphic characters, but no
// printable ASCII from '!' to '~'.
void expect_bottom(const Img& img, int row, bool banner) {
  for (int col = 1; col <= 80; ++col) EXPECT_NE(ch(img, col, row), ' ') << where(img, col, row);
  if (banner) {
    expect_text(img, 10, row + 1, kBanner);
    const std::string inner = cp(kBanner).substr(1, cp(kBanner).size() - 2);
    expect_shaded(img, 11, row + 1, inner);
  } else {
    for (int col = 1; col <= 80; ++col) {
      const int c = ch(img, col, row + 1);
      EXPECT_FALSE(c >= '!' && c <= '~') << where(img, col, row + 1);
    }
  }
}

TEST(FormImages, PageOneFrameTitlesAndBoxes) {
  for (const Page1& p : kPages) {
    const Img& img = p.img;
    for (int row = 2; row <= 23; ++row)
      for (int col : {1, 80}) EXPECT_EQ(ch(img, col, row), 186) << where(img, col, row);
    expect_logo(img, 3);
    expect_text(img, p.title_col, 3, p.title);
    const std::string title = p.title;
    // The slash is passed as a separator so that "ANSi/VGA/RiP" starts its shading anew at each
    // part. The colour of the slashes themselves is not checked.
    expect_shaded(img, p.title_col + 1, 3, title.substr(1, title.size() - 2), "/");
    expect_text(img, p.page_col, 4, "[Page 1/2]");
    expect_text(img, 35, 5, settings::kBracketCredit);
    for (int col = 4; col <= 77; ++col) EXPECT_EQ(ch(img, col, 6), 196) << where(img, col, 6);
    expect_box(img, 7, 14, "┤ Personal Info ├", 32);
    expect_box(img, 16, 23, p.box2, p.box2_col);
    expect_bottom(img, 24, p.banner);
  }
}

TEST(FormImages, MessageLineAndExampleNameOfTheArtistForms) {
  struct Case {
    Img img;
    const char* example;
  };
  for (const Case& c : {Case{kArt, "[A-Z]{2}-ANSI\\.QXA"}, Case{kMod, "[A-Z]{2}-MUSIC\\.MOD"}}) {
    // Row 15 lies between the two boxes, which end on row 14 and start on row 16, and has to be
    // blank for messages.
    for (int col = 6; col <= 75; ++col) EXPECT_EQ(ch(c.img, col, 15), ' ') << where(c.img, col, 15);
    // Beside the abbreviation field, whose closing bracket stands in column 56.
    EXPECT_TRUE(std::regex_search(row_text(c.img, 13, 57, 75), std::regex(c.example)))
        << c.img.name << ": " << row_text(c.img, 13, 57, 75);
  }
}

TEST(FormImages, ProgrammerRatingHeadings) {
  const std::string rate = "Rate Your Ability In The Following Catagories On The Scale of 0-9";
  const std::string scale = "(0=Non-Existant  And  9=Superior):";
  const std::size_t rate_at = row_text(kProg, 17, 1, 75).find(rate);
  // find returns an offset from 0, so the column is one more; an offset of at least 5 means column
  // 6 or later, inside the box side in column 5. The assertion must come before the offset is used
  // as a column.
  ASSERT_NE(rate_at, std::string::npos);
  EXPECT_GE(rate_at, 5u);
  expect_shaded(kProg, static_cast<int>(rate_at) + 1, 17, rate);
  const std::string row18 = row_text(kProg, 18, 1, 80);
  const std::size_t at = row18.find(scale);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(at, 5u);
  // The end offset lies one past the heading, so the strict comparison leaves at least one cell
  // free before the "QBasic:" label.
  EXPECT_LT(at + scale.size(), row18.find("QBasic:"));
  expect_shaded(kProg, static_cast<int>(at) + 1, 18, scale);
}

TEST(FormImages, ModLengthAndSizeRow) {
  const std::string row = row_text(kMod, 22, 1, 80);
  // Gives the column of a word's first letter. A word that is not there gives npos, which becomes
  // -1 and then column 0, and that fails the position checks below.
  auto col = [&](const char* s) { return static_cast<int>(row.find(s)) + 1; };
  // The label is 34 characters long, so it must start in column 6 and end in column 39 for the
  // bracket to follow in column 40.
  EXPECT_EQ(col("MOD Averages for Length in:  Time:") + 34, 40);  // just before field 15's "["
  EXPECT_GT(col("min"), 43);  // between field 15 (41-42) and field 16 (49-50)
  EXPECT_LT(col("min") + 2, 48);
  EXPECT_GT(col("sec"), 51);  // after field 16
  EXPECT_LT(col("sec") + 2, col("Size:"));
  EXPECT_EQ(col("Size:") + 5, 62);  // just before field 17's "["
  EXPECT_GT(col("Kbytes"), 69);  // after field 17 (63-68)
  EXPECT_LE(col("Kbytes") + 5, 75);
  for (const char* word : {"min", "sec", "Kbytes"}) expect_shaded(kMod, col(word), 22, word);
}

// `n` counts the fields of the form and `p` those on page one; indexes from `p` up to `n` are the
// comment lines on COMSCRN. `labels` needs exactly `p` entries, and `fields` only points at the
// table, which it does not own.
struct Form {
  Img img;
  const FormField* fields;
  int n;
  int p;
  std::vector<const char*> labels;  // page-1 labels in index order; nullptr for none
};

// Labels stand in the index order of the field table and are matched letter for letter, so their
// spelling and dots must change together with the image. The nullptr in the MOD list is field 16,
// the seconds, which shares the "Time:" label of field 15.
const Form kForms[] = {
    {kSite, sitefields.data(), siteN, siteP,
     {"Handle:", "First Name:", "Age..:", "Voice Phone:", "Alt. Phone...:", "City:", "State:",
      "Affiliations (Present):", "Affiliations (Past)...:", "Board Name...:", "NUP:",
      "Computer Type:", "Megs Of RAM....:", "HD Space.:", "Monitor Type.:", "Number Of Nodes:",
      "Node 1 Number:", "Node 2 Number..:", "Node 3 Number:", "Node 4 Number..:",
      "Node 5 Number:", "Node 6 Number..:"}},
    {kArt, artfields.data(), artN, artP,
     {"Handle:", "First Name:", "Age..:", "Voice Phone:", "Alt. Phone...:", "City:", "State:",
      "Affiliations (Present):", "Affiliations (Past)...:",
      "Preffered Two Letter Abbreviations For Artwork:", "ANSi Experience:",
      "VGA Experience.:", "RiP Experience.:", "Special Themes.:", "Strong Points..:",
      "Weak Points....:"}},
    {kMod, modfields.data(), modN, modP,
     {"Handle:", "First Name:", "Age..:", "Voice Phone:", "Alt. Phone...:", "City:", "State:",
      "Affiliations (Present):", "Affiliations (Past)...:",
      "Preffered Two Letter Abbreviations For Artwork:",
      "Do You Have Any Favored Style(s) Of Music That You Write? (Y/N):", "MOD Style(s)...:",
      "MOD Experience.:", "Strong Points..:", "Weak Points....:",
      "MOD Averages for Length in:  Time:", nullptr, "Size:"}},
    {kProg, progfields.data(), progN, progP,
     {"Handle:", "First Name:", "Age..:", "Voice Phone:", "Alt. Phone...:", "City:", "State:",
      "Affiliations (Present):", "Affiliations (Past)...:", "QBasic:", "Turbo Pascal:", "C:",
      "Assembly:", "VGA's:", "Loaders:", "Sound Card Rountines:", "Years Experience:",
      "Number Of Programs Written:", "Strong Points...:", "Weak Points.....:"}},
};

// First and last column of a field's drawing, brackets included.
int open_col(const FormField& f) { return f.type == 3 ? f.xstart - 2 : f.xstart - 1; }
int close_col(const FormField& f) { return f.type == 3 ? f.xstart + 13 : f.xend + 1; }

// A field drawn over exactly its cells: brackets in colour 1, fill character 250 in `fill`.
void expect_field(const Img& img, const FormField& f, int fill, int index) {
  const std::string at = " field " + std::to_string(index);
  EXPECT_EQ(ch(img, open_col(f), f.y), '[') << where(img, open_col(f), f.y) << at;
  EXPECT_EQ(fg(img, open_col(f), f.y), 1) << where(img, open_col(f), f.y) << at;
  EXPECT_EQ(ch(img, close_col(f), f.y), ']') << where(img, close_col(f), f.y) << at;
  EXPECT_EQ(fg(img, close_col(f), f.y), 1) << where(img, close_col(f), f.y) << at;
  if (f.type == 3) {
    EXPECT_EQ(f.xend, f.xstart + 12) << img.name << at;
    // Starts at xstart - 1, so offset 0 below is the first digit. The offsets left out, 3, 4 and
    // 8, are the ")", the blank and the "-", whose colour is not checked.
    const std::string layout = "(···) ···-····]";
    expect_text(img, f.xstart - 1, f.y, layout);
    for (int off : {0, 1, 2, 5, 6, 7, 9, 10, 11, 12})
      EXPECT_EQ(fg(img, f.xstart + off, f.y), fill) << where(img, f.xstart + off, f.y) << at;
  } else {
    for (int col = f.xstart; col <= f.xend; ++col) {
      EXPECT_EQ(ch(img, col, f.y), 250) << where(img, col, f.y) << at;
      EXPECT_EQ(fg(img, col, f.y), fill) << where(img, col, f.y) << at;
    }
  }
}

TEST(FormImages, EveryPageOneFieldWithItsLabelInsideTheBox) {
  for (const Form& form : kForms) {
    ASSERT_EQ(static_cast<int>(form.labels.size()), form.p) << form.img.name;
    for (int i = 0; i < form.p; ++i) {
      const FormField& f = form.fields[i];
      // The first field, the handle, is drawn in colour 9 and the others in 8.
      expect_field(form.img, f, i == 0 ? 9 : 8, i);
      // The label ends right before the opening bracket, after whatever lies to its left on
      // the row: the box side in column 5 or the closing bracket of the field before it.
      int left = 5;
      // Neighbours are found by row and xstart, so the table need not be sorted from left to
      // right. For MOD field 17 the nearest is field 16, which closes in column 51, so the label
      // is looked for in columns 52 to 61.
      for (int j = 0; j < form.p; ++j)
        if (form.fields[j].y == f.y && form.fields[j].xstart < f.xstart)
          left = std::max(left, close_col(form.fields[j]));
      // The drawing of a field without a label has already been checked at this point; only the
      // label checks are skipped.
      if (form.labels[static_cast<std::size_t>(i)] == nullptr) continue;
      const std::string label = form.labels[static_cast<std::size_t>(i)];
      const std::string between = row_text(form.img, f.y, left + 1, open_col(f) - 1);
      // Searches from the right because the label has to end at the bracket, and other words may
      // stand before it, such as "sec" before "Size:".
      const std::size_t at = between.rfind(label);
      ASSERT_NE(at, std::string::npos)
          << form.img.name << " field " << i << ": \"" << label << "\" not in \"" << between
          << "\"";
      EXPECT_EQ(at + label.size(), between.size()) << form.img.name << " field " << i;
      expect_shaded(form.img, left + 1 + static_cast<int>(at), f.y, label);
    }
    EXPECT_EQ(form.fields[0].xstart, 14);
    EXPECT_EQ(form.fields[0].xend, 32);
    EXPECT_EQ(form.fields[0].y, 8);
  }
}

TEST(FormImages, CommentLinesOfEveryFormOnComscrn) {
  for (const Form& form : kForms) {
    // The four comment lines of each form are drawn by the same cells of COMSCRN, so the field
    // tables must agree on their place. Index `p` is on row 13 and `p` + 3 on row 16, the last row
    // inside the box. Moving them for one form would need a different image.
    ASSERT_EQ(form.n - form.p, 4) << form.img.name;
    for (int i = form.p; i < form.n; ++i) {
      const FormField& f = form.fields[i];
      EXPECT_EQ(f.xstart, 7);
      EXPECT_EQ(f.xend, 74);
      EXPECT_EQ(f.y, 13 + i - form.p);
      EXPECT_EQ(f.type, 2);
      expect_field(kCom, f, 8, i);
    }
  }
}

TEST(FormImages, ComscrnLayout) {
  for (int row : {1, 2, 3, 20, 21, 22, 23, 24, 25})
    for (int col = 1; col <= 80; ++col) EXPECT_EQ(ch(kCom, col, row), ' ') << where(kCom, col, row);
  for (int col = 1; col <= 80; ++col) EXPECT_NE(ch(kCom, col, 4), ' ') << where(kCom, col, 4);
  for (int row = 5; row <= 17; ++row)
    for (int col : {1, 80}) EXPECT_EQ(ch(kCom, col, row), 186) << where(kCom, col, row);
  expect_text(kCom, 38, 6, settings::kSlogan);
  expect_text(kCom, 49, 7, "[Page 2/2]");
  expect_text(kCom, 35, 8, settings::kBracketCredit);
  for (int col = 4; col <= 77; ++col) EXPECT_EQ(ch(kCom, col, 9), 196) << where(kCom, col, 9);
  expect_box(kCom, 10, 17, "┤ Comments ├", 35);
  // Joins the two prompt rows so that a phrase may stand on either one. A phrase wrapped from one
  // row to the next is found only if no padding falls at the join.
  const std::string ask = row_text(kCom, 11, 6, 74) + row_text(kCom, 12, 6, 74);
  EXPECT_NE(ask.find("Senior Staff"), std::string::npos) << ask;
  EXPECT_NE(ask.find("Member"), std::string::npos) << ask;
  EXPECT_NE(ask.find("Anything Else You Feel Is Needed"), std::string::npos) << ask;
  for (int row : {11, 12}) {
    const std::string line = row_text(kCom, row, 6, 74);
    const std::size_t first = line.find_first_not_of(' ');
    const std::size_t last = line.find_last_not_of(' ');
    ASSERT_NE(first, std::string::npos) << "row " << row;
    // Leading and trailing blanks are cut off, and the offset of the first character is added to
    // 6, the column where `line` starts. An empty row would have no such offset, which is why the
    // assertion comes first.
    expect_shaded(kCom, 6 + static_cast<int>(first), row, line.substr(first, last - first + 1));
    EXPECT_EQ(ch(kCom, 5, row), 179);
    EXPECT_EQ(ch(kCom, 75, row), ' ');
  }
  // The frame closes on row 18 here instead of row 24, so the banner is expected on row 19, above
  // the blank rows checked at the start.
  expect_bottom(kCom, 18, true);
}

}  // namespace
}  // namespace qx
