// The field tables of the four forms: where each input field lies on its page and what kind it
// is, in index order (the order of the application file). The page-1 images and COMSCRN draw
// the brackets and fill characters over exactly these cells; the image tests hold them together.
#pragma once

#include <array>
#include <cstddef>

namespace qx {

// In the application file each field's text, in index order, is followed by this byte.
inline constexpr char kSeparator = static_cast<char>(222);

// One input field as the field editor takes it: text from column `xstart` to `xend` on row `y`,
// of kind `type` (1 digits, 2 text, 3 telephone, 5 yes/no). A telephone field spans the ten
// digit cells from `xstart` to `xstart` + 12, its "(" in `xstart` - 1; a one-column field has
// `xend` equal to `xstart`.
struct FormField {
  int xstart;
  int y;
  int xend;
  int type;
};

// clang-format off
// The personal information that opens every form: fields 0 to 8 of page 1.
inline constexpr FormField personal[9] = {
    {14,  8, 32, 2},  //  0 Handle:
    {47,  8, 63, 2},  //  1 First Name:
    {73,  8, 74, 1},  //  2 Age..:
    {20,  9, 32, 3},  //  3 Voice Phone:
    {51,  9, 63, 3},  //  4 Alt. Phone...:
    {12, 10, 63, 2},  //  5 City:
    {73, 10, 74, 2},  //  6 State:
    {30, 11, 74, 2},  //  7 Affiliations (Present):
    {30, 12, 74, 2},  //  8 Affiliations (Past)...:
};

// The four comment lines of COMSCRN that close every form.
inline constexpr FormField comments[4] = {
    { 7, 13, 74, 2},
    { 7, 14, 74, 2},
    { 7, 15, 74, 2},
    { 7, 16, 74, 2},
};
// clang-format on

// A form's whole table: the personal information, the form's own page-1 fields, the comments.
template <std::size_t K>
constexpr std::array<FormField, 9 + K + 4> formtable(const FormField (&own)[K]) {
  std::array<FormField, 9 + K + 4> t{};
  std::size_t i = 0;
  for (const FormField& f : personal) t[i++] = f;
  for (const FormField& f : own) t[i++] = f;
  for (const FormField& f : comments) t[i++] = f;
  return t;
}

// clang-format off
// Site application: 22 fields on SITE01, then the four comment lines.
inline constexpr int siteN = 26;
inline constexpr int siteP = 22;
inline constexpr std::array<FormField, siteN> sitefields = formtable({
    {21, 17, 54, 2},  //  9 Board Name...:
    {62, 17, 74, 2},  // 10 NUP:
    {21, 18, 34, 2},  // 11 Computer Type:
    {54, 18, 55, 1},  // 12 Megs Of RAM....:
    {69, 18, 74, 2},  // 13 HD Space.:
    {21, 19, 34, 2},  // 14 Monitor Type.:
    {54, 19, 55, 1},  // 15 Number Of Nodes:
    {22, 20, 34, 3},  // 16 Node 1 Number:
    {55, 20, 67, 3},  // 17 Node 2 Number..:
    {22, 21, 34, 3},  // 18 Node 3 Number:
    {55, 21, 67, 3},  // 19 Node 4 Number..:
    {22, 22, 34, 3},  // 20 Node 5 Number:
    {55, 22, 67, 3},  // 21 Node 6 Number..:
});

// Artist application: 16 fields on ART01, then the four comment lines.
inline constexpr int artN = 20;
inline constexpr int artP = 16;
inline constexpr std::array<FormField, artN> artfields = formtable({
    {54, 13, 55, 2},  //  9 Preffered Two Letter Abbreviations For Artwork:
    {23, 17, 74, 2},  // 10 ANSi Experience:
    {23, 18, 74, 2},  // 11 VGA Experience.:
    {23, 19, 74, 2},  // 12 RiP Experience.:
    {23, 20, 74, 2},  // 13 Special Themes.:
    {23, 21, 74, 2},  // 14 Strong Points..:
    {23, 22, 74, 2},  // 15 Weak Points....:
});

// MOD artist application: 18 fields on MOD01, then the four comment lines.
inline constexpr int modN = 22;
inline constexpr int modP = 18;
inline constexpr std::array<FormField, modN> modfields = formtable({
    {54, 13, 55, 2},  //  9 Preffered Two Letter Abbreviations For Artwork:
    {71, 17, 71, 5},  // 10 Do You Have Any Favored Style(s) Of Music That You Write? (Y/N):
    {23, 18, 74, 2},  // 11 MOD Style(s)...:
    {23, 19, 74, 2},  // 12 MOD Experience.:
    {23, 20, 74, 2},  // 13 Strong Points..:
    {23, 21, 74, 2},  // 14 Weak Points....:
    {41, 22, 42, 1},  // 15 MOD Averages for Length in:  Time: (minutes)
    {49, 22, 50, 1},  // 16 (seconds)
    {63, 22, 68, 1},  // 17 Size: (Kbytes)
});

// Programmer application: 20 fields on PROG01, then the four comment lines.
inline constexpr int progN = 24;
inline constexpr int progP = 20;
inline constexpr std::array<FormField, progN> progfields = formtable({
    {49, 18, 49, 1},  //  9 QBasic:
    {67, 18, 67, 1},  // 10 Turbo Pascal:
    {74, 18, 74, 1},  // 11 C:
    {16, 19, 16, 1},  // 12 Assembly:
    {27, 19, 27, 1},  // 13 VGA's:
    {40, 19, 40, 1},  // 14 Loaders:
    {66, 19, 66, 1},  // 15 Sound Card Rountines:
    {24, 20, 25, 1},  // 16 Years Experience:
    {57, 20, 59, 1},  // 17 Number Of Programs Written:
    {24, 21, 74, 2},  // 18 Strong Points...:
    {24, 22, 74, 2},  // 19 Weak Points.....:
});
// clang-format on

}  // namespace qx
