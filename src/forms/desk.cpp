#include "forms/desk.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "forms/fields.h"
#include "forms/settings.h"
#include "screen/images.h"

namespace qx {

namespace {

// Row 25 of the instruction screen: the application file the form wrote and its directory, or
// that it wrote none, between two markers. Words are shaded as the screen shades its own: first
// letter white, second light cyan, third cyan, the rest dark grey; the file name and directory
// stand out in white and light cyan; when the file took the place of an earlier one of its name,
// the line says so. The cursor and the colours stay as the form left them.
void savedline(Pc& pc, bool replaced) {
  constexpr int kShaded = -1;
  struct Piece {
    std::string text;
    int colour;  // or kShaded
  };
  std::vector<Piece> line;
  if (pc.saved.empty()) {
    line = {{"No Application File Was Written", kShaded}};
  } else {
    const std::size_t slash = pc.saved.rfind('/');
    const std::string name = pc.saved.substr(slash + 1);
    const std::string dir = slash == 0 ? "/" : pc.saved.substr(0, slash);
    const std::string over = replaced ? "Replacing The Earlier One" : "";
    line = {{"Saved ", kShaded}, {name, 15}, {" in ", kShaded}};
    line.push_back(
        {shownpath(dir, kCols - 14 - name.size() - (replaced ? 2 + over.size() : 0)), 11});
    if (replaced) line.insert(line.end(), {{", ", 11}, {over, kShaded}});
  }
  line.insert(line.begin(), {"\xFE ", 10});
  line.push_back({" \xFE", 10});
  std::size_t width = 0;
  for (const Piece& p : line) width += p.text.size();
  const std::uint8_t attr = pc.con.attribute();
  pc.con.gotoxy(1 + (kCols - static_cast<int>(width)) / 2, 25);
  pc.con.textbackground(0);
  for (const Piece& p : line) {
    int in_word = 0;
    for (char c : p.text) {
      static constexpr int kShades[3] = {15, 11, 3};
      in_word = c == ' ' ? 0 : in_word + 1;
      if (p.colour != kShaded)
        pc.con.textcolor(p.colour);
      else
        pc.con.textcolor(in_word >= 1 && in_word <= 3 ? kShades[in_word - 1] : 8);
      pc.con.cprintf("%c", c);
    }
  }
  pc.con.gotoxy(1, 1);
  pc.con.textcolor(attr & 15);
  pc.con.textbackground(attr >> 4);
}

}  // namespace

void Desk::notice(Pc& pc, char letter, const char* padded) {
  pc.con.gotoxy(5, 1);
  pc.con.textcolor(10);
  pc.con.textbackground(0);
  pc.con.cprintf("\xFE U/L Q%c-%s.APP to %s %s  NUP: %s \xFE", letter, padded, settings::kHq.name,
                 settings::kHq.number, settings::kHqNewUserPassword);
}

int Desk::keep(const std::string& dir, const char* appfile, const Answers& a, std::string& saved) {
  struct stat st {};
  const bool earlier = ::lstat((dir + "/" + appfile).c_str(), &st) == 0;
  const int err = writeapp(dir, appfile, appcontent(a.inputs, a.n));
  replaced_ = err == 0 && earlier;
  if (err == 0) {
    saved = dir == "." ? currentdir() : dir;
    if (saved.back() != '/') saved += '/';
    saved += appfile;
  }
  return err;
}

const std::uint8_t* Desk::preapp() const { return PREAPP; }

void Desk::instructions(Pc& pc) {
  pc.con.puttext(1, 1, 80, 24, INSTRCT);
  savedline(pc, replaced_ && !pc.saved.empty());
}

void Desk::instructionswait(Pc& pc) {
  if (pc.con.getch() == 0) pc.con.getch();
}

std::string handletext(const std::string& text) {
  const std::size_t width = static_cast<std::size_t>(personal[0].xend - personal[0].xstart + 1);
  std::string s;
  for (unsigned char c : text)
    if (c >= 32 && c <= 126 && s.size() < width) s += static_cast<char>(c);
  return s;
}

Desk& deskof(Pc& pc) {
  static Desk plain;
  return pc.desk != nullptr ? *pc.desk : plain;
}

}  // namespace qx
