#include "driver.h"

namespace qx {

void qxmain(Pc& pc, int, const char* const*) { pc.con._setcursortype(0); }

}  // namespace qx
