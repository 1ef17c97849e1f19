// The main menu's selector: a highlight bar over five item rows, moved with Up and Down
// (wrapping), Enter chooses and Esc leaves. While it waits for a key and fades are on it pulses
// palette entry 57 through the colour cycle.
#pragma once

#include "screen/pc.h"

namespace qx {

// The five item texts, 38 characters each, as the main menu image shows them.
extern const char mmsel[5][39];

// Returns 1 to 5, the item highlighted when Enter was pressed, or 0 for Esc.
int menusel(Pc& pc, int x, int y, int bcfgc, int bcbgc, int regfgc, int regbgc);

}  // namespace qx
