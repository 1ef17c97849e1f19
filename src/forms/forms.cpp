#include "forms/forms.h"

#include "forms/formrun.h"
#include "forms/roster.h"
#include "screen/images.h"

namespace qx {

namespace {

// The artist and MOD artist forms refuse an abbreviation (field 9) that a member holds.
bool abbreviation(Pc& pc, int at, char (*inputs)[kFieldSize]) {
  return at != 9 || rostercheck(pc, inputs[9]);
}

}  // namespace

void ansiartapp(Pc& pc) { formrun(pc, {artN, artP, artfields.data(), ART01, 'A', abbreviation}); }

void modapp(Pc& pc) { formrun(pc, {modN, modP, modfields.data(), MOD01, 'M', abbreviation}); }

void progapp(Pc& pc) { formrun(pc, {progN, progP, progfields.data(), PROG01, 'P', nullptr}); }

void siteapp(Pc& pc) { formrun(pc, {siteN, siteP, sitefields.data(), SITE01, 'S', nullptr}); }

}  // namespace qx
