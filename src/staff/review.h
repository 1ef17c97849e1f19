// The staff's review: `qxapp --review DIR` shows the applications under a station folder in the
// program's own screens. A list, newest first, with filters; an application drawn on its own
// form pages, read-only; its works, text art drawn in its colours; marks kept in
// DIR/reviews.jsonl.
#pragma once

#include <string>
#include <vector>

#include "staff/folder.h"
#include "staff/reader.h"
#include "screen/pc.h"

namespace qx {

// Draws the application `app` on its page `page` (1 or 2) as the form run shows it: the page's
// image with each field's text over it in the colours of a field not being edited. The notice
// row is the page image's.
void drawapp(Pc& pc, const AppFile& app, int page);

// Runs the review over the folder `dir`, whose applications `all` are as scanfolder read them, on
// `pc` until Esc.
void review(Pc& pc, const std::string& dir, std::vector<Entry> all);

}  // namespace qx
