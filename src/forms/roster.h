// The member roster check of the artist and MOD artist forms: an abbreviation that a member of
// the group already holds is refused, naming the member on the message line (row 15) of page 1.
#pragma once

#include "screen/pc.h"

namespace qx {

// Checks the abbreviation `text` (field 9) when the field has been left: upper-cases it and shows
// it again, then looks it up in the roster. Returns true when it is free (the message line is
// blanked); false when a member holds it (the message shows, the text is emptied).
bool rostercheck(Pc& pc, char* text);

}  // namespace qx
