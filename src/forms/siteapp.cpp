/*
 * Hands the site form's tables to formrun, with no field check.
 */
#include "forms/formrun.h"
#include "forms/forms.h"
#include "screen/images.h"

namespace qx {

void siteapp(Pc& pc) { formrun(pc, {siteN, siteP, sitefields, SITE01, 'S', nullptr}); }

}  // namespace qx
