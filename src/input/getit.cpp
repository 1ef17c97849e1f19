#include "input/getit.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string_view>

namespace qx {

namespace {

constexpr int kTab = 9, kEnter = 13, kBackspace = 8;
constexpr int kShiftTab = 15, kPgUp = 73, kPgDn = 81;  // scan codes behind a 0
constexpr int kLeft = 75, kRight = 77, kInsert = 82, kDelete = 83;
constexpr int kPhoneDigits = 10;

// Where a paste breaks a text longer than `width`: before the last word that starts within its
// first width + 1 characters (a space there is the break itself), but not before `keep`, the
// cursor; else at `keep`, where the cursor is inside a word; else at `width`, a word longer than
// the field being cut.
struct Break {
  std::size_t cut;   // the length that stays
  std::size_t from;  // where the part that goes on starts
  bool at_space;
};
Break breaktext(const std::string& t, std::size_t width, std::size_t keep) {
  const std::size_t space = t.rfind(' ', width), words = t.find_first_not_of(' ');
  if (space != std::string::npos && words < space && space >= keep)
    return {std::max(t.find_last_not_of(' ', space) + 1, keep), space + 1, true};
  if (keep > 0 && keep <= width) return {keep, keep, false};
  return {width, width, false};
}

// The text `t` over lines of `width`, broken as a paste breaks it (`keep` on the first only).
std::vector<std::string> breaklines(std::string t, std::size_t width, std::size_t keep) {
  std::vector<std::string> lines;
  while (t.size() > width) {
    const Break b = breaktext(t, width, keep);
    lines.push_back(t.substr(0, b.cut));
    t.erase(0, b.from);
    keep = 0;
  }
  if (!t.empty()) lines.push_back(t);
  return lines;
}

}  // namespace

bool accepts(int type, int c) {
  const bool digit = c >= '0' && c <= '9';
  switch (type) {
    case kDigitsField:
    case kPhoneField:
      return digit || c == ' ';
    case kTextField:
      return c >= 32 && c <= 126;
    case kDigitField:
      return digit;
    case kYesNoField:
      return c == 'y' || c == 'Y' || c == 'n' || c == 'N';
    case kLetterField:
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return false;
}

int getit(Console& con, int xstart, int y, int xend, int type, int afgc, int abgc, int ifgc,
          int ibgc, char fillchar, char* vartoret, PasteFlow* flow, FieldCursor* where) {
  assert(type >= 1 && type <= 6 && "getit: field kind out of range");
  if (type < 1 || type > 6) type = kTextField;
  const bool phone = type == kPhoneField;
  const bool single = type >= kDigitField;
  // The text of a free-length field never grows past the field width; a field reaching past the
  // right edge of the screen is cut there, so `temp` always holds the part behind the cursor.
  const int width = (xend > kCols ? kCols : xend) - xstart + 1;

  int strpos = 0;      // cursor index in the text, 0 to its length
  int xpos = 0;        // a cursor column remembered across a redraw
  int insmode = 1;     // 1 insert mode, 0 overwrite mode
  int key = 0;         // the last key code read
  char temp[kCols + 1] = {};  // the text behind the cursor while a character is inserted
  char tempchr[2] = {};       // the inserted character as a one-character string
  int offset = 0;             // telephone field: column offset of a digit cell

  // Telephone field: the column of text index i, stepping over ") " and "-".
  auto cell = [&](int i) {
    offset = i < 3 ? 0 : i < 6 ? 2 : 3;
    return xstart + i + offset;
  };
  auto length = [&] { return static_cast<int>(std::strlen(vartoret)); };
  auto active = [&] {
    con.textcolor(afgc);
    con.textbackground(abgc);
  };
  // The ten empty telephone digit cells, as three runs of dots.
  auto dots = [&] {
    con.gotoxy(xstart, y);
    con.cprintf("%s", "\xFA\xFA\xFA");
    con.gotoxy(xstart + 5, y);
    con.cprintf("%s", "\xFA\xFA\xFA");
    con.gotoxy(xstart + 9, y);
    con.cprintf("%s", "\xFA\xFA\xFA\xFA");
  };
  // Every character of a telephone text in its digit cell.
  auto digits = [&] {
    for (int i = 0; i < kPhoneDigits && vartoret[i] != 0; ++i) {
      con.gotoxy(cell(i), y);
      con.cprintf("%c", vartoret[i]);
    }
  };
  // Fill characters over the whole field, then the text from its first cell.
  auto whole = [&] {
    for (int x = xstart; x <= xend; ++x) {
      con.gotoxy(x, y);
      con.cprintf("%c", fillchar);
    }
    con.gotoxy(xstart, y);
    con.cprintf("%s", vartoret);
  };
  // Backspace and Delete in a single-character field: the field becomes empty, the cursor on it.
  auto empty_single = [&] {
    con.gotoxy(xstart, y);
    active();
    con.cprintf("%c", fillchar);
    vartoret[0] = 0;
    con.gotoxy(xstart, y);
    return 0;
  };
  // The inactive redraw; the cursor is hidden during it only when leaving with Tab or Enter.
  auto leave = [&] {
    const bool forward = key == kTab || key == kEnter || key == kFlowOn;
    if (forward) con._setcursortype(0);
    con.textcolor(ifgc);
    con.textbackground(ibgc);
    if (phone) {
      dots();
      digits();
    } else if (single) {
      con.gotoxy(xstart, y);
      if (length() == 1)
        con.cprintf("%c", vartoret[0]);
      else
        con.cprintf("%c", fillchar);
      con.gotoxy(xstart, y);
    } else {
      whole();
    }
    if (forward) con._setcursortype(2);
    return key;
  };

  const bool onward = flow != nullptr && flow->onward;
  const std::size_t uwidth = static_cast<std::size_t>(width);
  // The text pushed on over the next fields; between the text that goes on and it, a space when
  // it was cut from this field at one.
  std::string pushed;
  bool pushed_at_space = false;
  auto joined = [&](const std::string& rest) {
    return rest + (pushed_at_space && !rest.empty() && !pushed.empty() ? " " : "") + pushed;
  };
  // Whether `text` has room in the next fields, its first line broken not before `keep`.
  auto fits = [&](const std::string& text, std::size_t keep) {
    return onward && breaklines(text, uwidth, keep).size() <= flow->next.size();
  };
  // The text pushed on set to `text` (which fits), drawn over the next fields as fields left
  // are; the cursor back here.
  auto set_pushed = [&](const std::string& text) {
    const int x = con.wherex();
    const std::vector<std::string> lines = breaklines(text, uwidth, 0);
    con.textcolor(ifgc);
    con.textbackground(ibgc);
    for (std::size_t i = 0; i < flow->next.size(); ++i) {
      const PasteLine& l = flow->next[i];
      const std::string line = i < lines.size() ? lines[i] : "";
      if (line == l.text) continue;
      std::memset(l.text, 0, std::strlen(l.text));
      line.copy(l.text, line.size());
      for (int c = l.xstart; c <= l.xend; ++c) {
        con.gotoxy(c, l.y);
        con.cprintf("%c", fillchar);
      }
      con.gotoxy(l.xstart, l.y);
      con.cprintf("%s", l.text);
    }
    pushed = text;
    active();
    con.gotoxy(x, y);
  };

  // A paste going on from the field before: its part for this field comes first, the cursor
  // where it says; what does not fit here is pushed on.
  std::size_t enter_at = std::string::npos;
  std::string enter_rest;
  if (flow != nullptr && (!flow->carry.empty() || flow->at != std::string::npos)) {
    std::string text = flow->carry + vartoret;
    enter_at = std::min(flow->at, flow->carry.size());
    if (text.size() > uwidth) {
      const Break b = breaktext(text, uwidth, onward ? enter_at : 0);
      if (onward && fits(text.substr(b.from), 0)) {
        enter_rest = text.substr(b.from);
        pushed_at_space = b.at_space;
        text.resize(b.cut);
      } else {
        text.resize(uwidth);
      }
    }
    std::memset(vartoret, 0, std::strlen(vartoret));
    text.copy(vartoret, text.size());
    flow->carry.clear();
    flow->at = std::string::npos;
  }

  // Entry: the field in the active colours, the cursor behind the text, insert mode.
  active();
  if (phone) {
    con._setcursortype(0);
    dots();
    con._setcursortype(2);
    digits();
    con.gotoxy(cell(length()), y);
  } else {
    whole();
  }
  if (!enter_rest.empty()) set_pushed(enter_rest);
  strpos = length();
  if (enter_at != std::string::npos) {
    strpos = static_cast<int>(std::min(enter_at, static_cast<std::size_t>(strpos)));
    con.gotoxy(xstart + strpos, y);
  } else if (where != nullptr && where->start >= 0) {
    // An edit taken up again: the cursor where it was, in the mode it was in.
    strpos = std::min(where->start, strpos);
    insmode = where->insert || single ? 1 : 0;
    con.gotoxy(phone ? cell(strpos) : xstart + strpos, y);
  }
  if (where != nullptr) where->start = -1;
  xpos = con.wherex();
  con._setcursortype(insmode == 1 ? 2 : 1);

  for (;;) {
    if (where != nullptr) {
      where->pos = strpos;
      where->insert = insmode == 1;
    }
    key = con.getch();
    const int len = length();

    if (con.pasted()) {
      if (key == 0) {  // never from a paste; its scan code is dropped with it
        con.getch();
        continue;
      }
      if (key == kPastedLineEnd) {
        // The line ends at the cursor: the text behind it, and what was pushed on, go on with
        // the paste as the start of the next field, when there is room for them there.
        const std::string behind = vartoret + strpos;
        const std::string rest = !behind.empty()                      ? joined(behind)
                                 : pushed_at_space && !pushed.empty() ? " " + pushed
                                                                      : pushed;
        if (fits(rest, 0)) {
          flow->carry = rest;
          flow->at = 0;
          if (!pushed.empty()) set_pushed("");
          std::memset(vartoret + strpos, 0, static_cast<std::size_t>(len - strpos));
          key = kFlowOn;
          return leave();
        }
        // A line break is a space between words: none at the start of the field, nor a second
        // one behind a space (a blank line with no line left for it).
        if (strpos == 0 || vartoret[strpos - 1] == ' ') continue;
        key = ' ';
      }
      if (key < 32 || (phone && (key < '0' || key > '9'))) continue;
      if (onward && len == width && (insmode == 1 || strpos == len) && accepts(type, key)) {
        // The text with the character in it is one too long: it breaks (breaktext) and the part
        // behind the break goes on in the next fields.
        std::string t(vartoret, static_cast<std::size_t>(len));
        t.insert(static_cast<std::size_t>(strpos), 1, static_cast<char>(key));
        const std::size_t k = static_cast<std::size_t>(strpos) + 1;
        const Break b = breaktext(t, uwidth, strpos < len ? k : 0);
        const std::string rest = t.substr(b.from);
        if (strpos < len) {
          // The cursor stays in this field: the end of its text is pushed on over the next ones.
          const std::string more = joined(rest);
          if (!fits(more, 0)) continue;
          set_pushed(more);
          pushed_at_space = b.at_space;
          std::memset(vartoret, 0, static_cast<std::size_t>(len));
          t.copy(vartoret, b.cut);
          con.gotoxy(xstart, y);
          con.cprintf("%s", vartoret);
          for (int i = static_cast<int>(b.cut); i < width; ++i) con.cprintf("%c", fillchar);
          strpos = static_cast<int>(k);
          con.gotoxy(xstart + strpos, y);
          continue;
        }
        // The cursor goes on with the part behind the break.
        const std::string carry = joined(rest);
        const std::size_t at = k >= b.from ? k - b.from : 0;
        if (!fits(carry, at)) continue;
        if (!pushed.empty()) set_pushed("");
        flow->carry = carry;
        flow->at = at;
        std::memset(vartoret + b.cut, 0, static_cast<std::size_t>(len) - b.cut);
        t.copy(vartoret, b.cut);
        key = kFlowOn;
        return leave();
      }
    }

    if (key == 0) {
      key = con.getch();
      switch (key) {
        case kShiftTab:
        case kPgUp:
        case kPgDn:
          return leave();

        case kLeft:
          if (strpos > 0) {
            if (single) {
              strpos = 0;
              con.gotoxy(xstart, y);
            } else {
              --strpos;
              con.gotoxy(phone ? cell(strpos) : xstart + strpos, y);
            }
          }
          break;

        case kRight:
          if (!single && strpos < len) {
            ++strpos;
            con.gotoxy(phone ? cell(strpos) : xstart + strpos, y);
          }
          break;

        case kInsert:
          if (!single) {
            insmode = insmode == 1 ? 0 : 1;
            con._setcursortype(insmode == 1 ? 2 : 1);
          }
          break;

        case kDelete:
          if (single) {
            strpos = empty_single();
          } else if (strpos < len) {
            // The rest of the text, its terminator included, moves one place left.
            std::memmove(vartoret + strpos, vartoret + strpos + 1,
                         static_cast<std::size_t>(len - strpos));
            active();
            if (phone) {
              xpos = cell(strpos);
              dots();
              digits();
            } else {
              xpos = con.wherex();
              con.gotoxy(xstart, y);
              con.cprintf("%s", vartoret);
              con.cprintf("%c", fillchar);
            }
            con.gotoxy(xpos, y);
          }
          break;

        default:  // Home, End, Up, Down, the function keys, any other scan code
          break;
      }
      continue;
    }

    if (key == kTab || key == kEnter) return leave();

    if (key == kBackspace) {
      if (single) {
        strpos = empty_single();
      } else if (strpos > 0 && strpos == len) {
        // Behind the text: clear the last cell and stand on it.
        active();
        xpos = phone ? cell(strpos - 1) : con.wherex() - 1;
        con.gotoxy(xpos, y);
        con.cprintf("%c", fillchar);
        con.gotoxy(xpos, y);
        vartoret[len - 1] = 0;
        --strpos;
      } else if (strpos > 0) {
        // Inside the text: the character before the cursor goes, the rest moves left.
        xpos = phone ? cell(strpos - 1) : con.wherex() - 1;
        std::memmove(vartoret + strpos - 1, vartoret + strpos,
                     static_cast<std::size_t>(len - strpos + 1));
        active();
        if (phone) {
          digits();
          con.gotoxy(cell(len - 1), y);
        } else {
          con.gotoxy(xstart, y);
          con.cprintf("%s", vartoret);
        }
        con.cprintf("%c", fillchar);
        --strpos;
        con.gotoxy(xpos, y);
      }
      continue;
    }

    if (!accepts(type, key)) continue;  // dropped without a sound
    const char c = static_cast<char>(key);

    if (single) {
      active();
      con.gotoxy(xstart, y);
      con.cprintf("%c", c);
      vartoret[0] = c;
      vartoret[1] = 0;
      strpos = 1;
      if (type != kDigitField) con.gotoxy(xstart, y);
    } else if (strpos < len && insmode == 0) {
      // Overwrite: the character under the cursor is replaced; the length stays.
      active();
      if (phone) con.gotoxy(cell(strpos), y);
      con.cprintf("%c", c);
      vartoret[strpos] = c;
      ++strpos;
      if (phone) con.gotoxy(cell(strpos), y);
    } else if (len < (phone ? kPhoneDigits : width)) {
      if (strpos < len) {
        // Insert inside the text: the part behind the cursor moves one place right.
        std::strcpy(temp, vartoret + strpos);
        vartoret[strpos] = 0;
        tempchr[0] = c;
        active();
        if (phone) {
          xpos = cell(strpos + 1);
          dots();
          std::strcat(vartoret, tempchr);
          std::strcat(vartoret, temp);
          digits();
        } else {
          xpos = con.wherex() + 1;
          con.gotoxy(xstart, y);
          con.cprintf("%s", vartoret);
          con.cprintf("%c", c);
          con.cprintf("%s", temp);
          std::strcat(vartoret, tempchr);
          std::strcat(vartoret, temp);
        }
        con.gotoxy(xpos, y);
        temp[0] = 0;
        tempchr[0] = 0;
        ++strpos;
      } else {
        // Behind the text, either mode: append.
        active();
        if (phone) con.gotoxy(cell(strpos), y);
        con.cprintf("%c", c);
        vartoret[strpos] = c;
        vartoret[strpos + 1] = 0;
        ++strpos;
        if (phone) con.gotoxy(cell(strpos), y);
      }
    }
    // Otherwise the field is full and the character is dropped.
  }
}

}  // namespace qx
