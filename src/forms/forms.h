// The four application forms. Each runs one form run from an empty first page to its
// application file in the current directory and returns with the comments page showing, the
// saved palette in place, background 0 current and the cursor visible in the normal shape.
#pragma once

#include "screen/pc.h"

namespace qx {

void ansiartapp(Pc& pc);  // artist application, QA-stem.APP
void modapp(Pc& pc);      // MOD artist application, QM-stem.APP
void progapp(Pc& pc);     // programmer application, QP-stem.APP
void siteapp(Pc& pc);     // site application, QS-stem.APP

}  // namespace qx
