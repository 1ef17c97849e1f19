/*
 * Searches the settings roster for a typed abbreviation, entry by entry, and on a match names the
 * holder and empties the text.
 */
#include "forms/roster.h"

#include <cstring>

#include "forms/formrun.h"
#include "forms/settings.h"

namespace qx {

bool rostercheck(Pc& pc, char* text) {
  upcase(text);
  dimat(pc, 54, 13);
  pc.con.cprintf("%s", text);
  for (int k = 0; k < settings::kMembers; ++k) {
    if (std::strcmp(text, settings::abbs[k]) != 0) continue;
    pc.con.textcolor(4);
    pc.con.textbackground(0);
    pc.con.gotoxy(6, 15);
    pc.con.cprintf("%64s", "");
    pc.con.gotoxy(6, 15);
    pc.con.cprintf("The abbreviation, %s, is alredy being used by %s.", text, settings::mnames[k]);
    // Emptied only now, since the message above still prints the text; a refused field is left
    // blank.
    std::memset(text, 0, std::strlen(text));
    return false;
  }
  // Free: the message line is blanked, its cells keeping their colours.
  for (int col = 6; col <= 75; ++col) pc.con.machine().at(col, 15).ch = ' ';
  return true;
}

}  // namespace qx
