#include "forms/formrun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "forms/desk.h"
#include "input/getit.h"
#include "screen/images.h"

namespace qx {

void dimat(Pc& pc, int col, int row) {
  pc.con.gotoxy(col, row);
  pc.con.textcolor(8);
  pc.con.textbackground(0);
}

void upcase(char* text) {
  for (char* c = text; *c != 0; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
}

void centred(Pc& pc, int row, int colour, const std::string& text) {
  pc.con.gotoxy(1 + (kCols - static_cast<int>(text.size())) / 2, row);
  pc.con.textcolor(colour);
  pc.con.cprintf("%s", text.c_str());
}

namespace {

constexpr char kFill = static_cast<char>(250);

// The state of one form run; every table starts all zero at each call.
struct Run {
  const FormDesc& f;
  char inputs[kMaxFields][kFieldSize] = {};
  int xpos[kMaxFields] = {};
  int ypos[kMaxFields] = {};
  char appfile[kAppfileSize] = {};
  int at = 0;  // current field
  int ec = 0;  // the key that left the last field
  int kg = 1;  // keep going
  int pu = 1;  // page 1 next
  int pd = 0;  // page 2 next
  int resume_at = -1;  // a continued form: the field page 2 starts at, once
  bool renotice = false;  // a continued form: the notice row shown as the handle left it
  PasteFlow flow{};  // a paste going on over the comment lines
  FieldCursor cursor{};  // the cursor in the field being edited
};

void drawpage1(Pc& pc, Run& r) {
  fadeout(pc);
  pc.con.clrscr();
  pc.con.puttext(1, 1, 80, 25, r.f.page1);
  deskof(pc).page1(pc, r.f.letter, r.inputs[0]);
  if (r.renotice) {
    // The stem between "Qx-" and ".APP", shown as leaving the handle showed it.
    r.renotice = false;
    const std::string stem(r.appfile + 3, std::strlen(r.appfile) - 7);
    ulstring(pc, stem.c_str(), r.f.letter);
  }
  for (int lc = 0; lc < r.f.p; ++lc) {
    const char* t = r.inputs[lc];
    if (t[0] == 0) continue;
    dimat(pc, r.xpos[lc], r.ypos[lc]);
    if (r.f.fields[lc].type == kPhoneField) {
      // Digit positions at or behind the end of the text show the fill character.
      char d[10];
      for (int i = 0; i < 10; ++i) d[i] = t[i] != 0 ? t[i] : kFill;
      pc.con.cprintf("%c%c%c) %c%c%c-%c%c%c%c", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7],
                     d[8], d[9]);
    } else {
      pc.con.cprintf("%s", t);
    }
  }
  fadein(pc);
}

void drawpage2(Pc& pc, Run& r) {
  pc.con.clrscr();
  pc.con.puttext(1, 1, 80, 25, COMSCRN);
  for (int lc = r.f.p; lc < r.f.n; ++lc) {
    dimat(pc, r.xpos[lc], r.ypos[lc]);
    pc.con.cprintf("%s", r.inputs[lc]);
  }
}

// Visits field `at` once and runs the steps that belong to it. Returns false when a step
// refuses the field's text, so the field is visited again.
bool visit(Pc& pc, Run& r) {
  const FormField& fld = r.f.fields[r.at];
  // A paste into a comment line goes on over the empty ones after it.
  PasteFlow* flow = nullptr;
  if (r.at >= r.f.p) {
    r.flow.next.clear();
    for (int i = r.at + 1; i < r.f.n && r.inputs[i][0] == 0; ++i) {
      const FormField& next = r.f.fields[i];
      r.flow.next.push_back({r.inputs[i], next.xstart, next.xend, next.y});
    }
    r.flow.onward = !r.flow.next.empty();
    flow = &r.flow;
  }
  // Until the editor waits for a key, the cursor is taken to be where it enters.
  if (r.cursor.start < 0) {
    r.cursor.pos = static_cast<int>(std::strlen(r.inputs[r.at]));
    r.cursor.insert = true;
  }
  r.ec =
      getit(pc.con, fld.xstart, fld.y, fld.xend, fld.type, 9, 0, 8, 0, kFill, r.inputs[r.at], flow,
            &r.cursor);
  if (r.at == 0) {
    ulstring(pc, r.inputs[0], r.f.letter);
    appname(r.appfile, r.f.letter, pc.tempfv);
  } else if (r.at == 6) {
    upcase(r.inputs[6]);
    dimat(pc, 73, 10);
    pc.con.cprintf("%s", r.inputs[6]);
  }
  return r.f.step == nullptr || r.f.step(pc, r.at, r.inputs);
}

void page1field(Pc& pc, Run& r) {
  if (!visit(pc, r)) return;
  const int last = r.f.p - 1;
  switch (r.ec) {
    case 9:
    case 13:
      if (r.at < last) {
        ++r.at;
      } else {
        r.at = r.f.p;
        r.kg = 0;
        r.pd = 1;
        r.pu = 0;
      }
      break;
    case 15:
      if (r.at > 0) --r.at;
      break;
    case 73:
      r.pu = 1;
      r.pd = 0;
      r.kg = 1;
      break;
    case 81:
      r.pu = 0;
      r.pd = 1;
      r.kg = 0;
      break;
  }
}

void page2field(Pc& pc, Run& r) {
  if (!visit(pc, r)) return;
  switch (r.ec) {
    case kFlowOn:  // the paste goes on in the next comment line
      ++r.at;
      break;
    case 9:
    case 13:
      if (r.at < r.f.n - 1) {
        ++r.at;
      } else {
        r.kg = 0;
        r.pd = 1;
        r.pu = 1;
      }
      break;
    case 15:
      if (r.at > r.f.p) {
        --r.at;
      } else {
        r.kg = 0;
        r.pu = 1;
        r.pd = 0;
        r.at = r.f.p - 1;
      }
      break;
    case 73:
      r.pu = 1;
      r.pd = 0;
      r.kg = 0;
      break;
    case 81:
      r.pu = 0;
      r.pd = 1;
      r.kg = 1;
      break;
  }
}

// Rows of the comments page under its frame, where a failed write is reported.
constexpr int kMessageRow = 21;
constexpr int kChoiceRow = 23;
constexpr int kOtherRow = 24;

void clearrow(Pc& pc, int row) {
  pc.con.gotoxy(1, row);
  pc.con.textbackground(0);
  pc.con.cprintf("%80s", "");
}


// Writes the application file. When that fails, the comments page says so and offers to try
// again (Enter), to save it in another directory (S), or to go on without the file (Esc), until
// the file is written or the applicant has chosen to go on. `pc.saved` tells where it went.
void save(Pc& pc, const Run& r) {
  Desk& desk = deskof(pc);
  std::string dir = ".";
  pc.saved.clear();
  for (;;) {
    const int err = desk.keep(dir, r.appfile, {r.f.letter, r.inputs, r.f.n}, pc.saved);
    if (err == 0) break;
    pc.con._setcursortype(0);
    for (int row : {kMessageRow, kChoiceRow, kOtherRow}) clearrow(pc, row);
    // The message names the directory unless it is the current one, and fits the row.
    const std::string head = "Could not write " + std::string(r.appfile);
    const std::string why = std::string(": ") + std::strerror(err);
    const int room = kCols - static_cast<int>(head.size() + why.size()) - 4;
    const std::string where = dir == "." ? "" : " in " + shownpath(dir, std::max(room, 10));
    centred(pc, kMessageRow, 12, (head + where + why).substr(0, kCols));
    centred(pc, kChoiceRow, 7, "Enter: try again     Esc: go on without the file");
    const std::string other = desk.otherdir();
    if (!other.empty())
      centred(pc, kOtherRow, 7, "S: save it in " + shownpath(other, kCols - 22) + " instead");
    int key;
    do {
      key = pc.con.getch();
      if (key == 0) key = -pc.con.getch();  // an extended key is no choice
      if (key == 's' || key == 'S') key = other.empty() ? 0 : 's';
    } while (key != 13 && key != 27 && key != 's');
    for (int row : {kMessageRow, kChoiceRow, kOtherRow}) clearrow(pc, row);
    pc.con._setcursortype(2);
    if (key == 27) break;
    dir = key == 's' ? other : ".";
  }
  pc.con.textcolor(8);
  pc.con.textbackground(0);
}

// The page loop: pages and fields until the form is complete.
void pages(Pc& pc, Run& r) {
  const FormDesc& form = r.f;
  while (r.kg == 1) {
    if (r.pu == 1) {
      r.pu = 0;
      drawpage1(pc, r);
      while (r.kg == 1) page1field(pc, r);
    }
    if (r.pd == 1) {
      drawpage2(pc, r);
      if (r.resume_at >= 0) fadein(pc);  // a continued form opening on page 2
      r.pd = 0;
      r.pu = 0;
      r.kg = 1;
      r.at = r.resume_at >= form.p ? r.resume_at : form.p;
      r.resume_at = -1;
      while (r.kg == 1) page2field(pc, r);
    }
    if (r.pu == 1 && r.pd == 1 && r.kg == 0) {
      r.pu = 0;
      r.pd = 0;
    } else {
      r.kg = 1;
      r.at = form.p - 1;
    }
  }
}

}  // namespace

void formrun(Pc& pc, const FormDesc& form) {
  Run r{form};
  for (int lc = 0; lc < form.n; ++lc) {
    r.xpos[lc] = form.fields[lc].xstart;
    r.ypos[lc] = form.fields[lc].y;
  }
  // A handle the desk already knows.
  const std::string handle = handletext(deskof(pc).handle());
  handle.copy(r.inputs[0], handle.size());
  // A form an earlier run left unfinished goes on at its field, on its page.
  if (Continued c; deskof(pc).resume(form.letter, form.n, c)) {
    for (int lc = 0; lc < form.n; ++lc) {
      std::memset(r.inputs[lc], 0, kFieldSize);
      c.inputs[static_cast<std::size_t>(lc)].copy(r.inputs[lc], kFieldSize - 1);
    }
    r.at = c.at;
    r.cursor.start = c.pos;
    r.cursor.insert = c.insert;
    if (c.appfile.size() >= 7 && c.appfile.size() < kAppfileSize) {
      c.appfile.copy(r.appfile, c.appfile.size());
      r.renotice = true;
    }
    if (r.at >= form.p) {
      r.pu = 0;
      r.pd = 1;
      r.resume_at = r.at;
    }
  }
  try {
    pages(pc, r);
    save(pc, r);
  } catch (const RunEnded&) {
    // The run is over before the file was written: the desk keeps what was typed.
    deskof(pc).unfinished(
        {form.letter, r.inputs, form.n, r.at, r.appfile, r.cursor.pos, r.cursor.insert});
    throw;
  }
}

}  // namespace qx
