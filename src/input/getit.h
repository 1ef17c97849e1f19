// The field editor: edits one input field of a form in place on the text screen, in one of six
// field kinds, and returns the key the field was left with. It owns only the field's own cells
// and the caller's text buffer; it keeps nothing from one call to the next.
#pragma once

#include <string>
#include <vector>

#include "screen/console.h"

namespace qx {

// Field kinds (`type`).
constexpr int kDigitsField = 1;  // digits and space, up to the field width
constexpr int kTextField = 2;    // printable ASCII 32-126, up to the field width
constexpr int kPhoneField = 3;   // up to ten digits or spaces in the layout "(···) ···-····"
constexpr int kDigitField = 4;   // one digit
constexpr int kYesNoField = 5;   // one of y, Y, n, N
constexpr int kLetterField = 6;  // one letter a-z or A-Z

// Whether a field of kind `type` takes the character `c`: the keys the editor lets in, and so
// the only characters an application file can hold in such a field.
bool accepts(int type, int c);

// A field after the one being edited: its text and its cells.
struct PasteLine {
  char* text = nullptr;
  int xstart = 0, xend = 0, y = 0;
};

// Where a paste may go on from a field into the next ones, as over the comment lines.
struct PasteFlow {
  bool onward = false;  // the next field takes what does not fit in this one
  std::string carry;    // text that goes on in the next fields: set when getit returns kFlowOn,
                        // taken first by the next call, which pushes on what does not fit
  // With `onward`, the empty fields after this one, the next first, of this field's width and
  // drawn in the inactive colours: a paste into the middle of this field pushes the end of its
  // text over them, broken as a paste is, the cursor staying here. Empty: a paste never pushes
  // text on.
  std::vector<PasteLine> next;
  // Where the cursor goes in the next field's text: behind the carry when it is npos, else
  // this index of it. Set with `carry`.
  std::size_t at = std::string::npos;
};
// The result of getit when a paste goes on in the next field (only with `flow->onward`).
constexpr int kFlowOn = 256;

// The cursor in a field being edited, for a caller that may take the edit up again later.
struct FieldCursor {
  int pos = 0;         // its index in the text, as the editor last waited for a key
  bool insert = true;  // insert mode, else overwrite
  int start = -1;      // on entry: the index to start at (and `insert` the mode), once; -1 for
                       // behind the text, in insert mode
};

// Edits the field of kind `type` on row `y` from column `xstart` to `xend` (the telephone field
// has a fixed layout of 13 cells from `xstart` and ignores `xend`). The field is drawn in the
// active colours `afgc` on `abgc`, empty cells showing `fillchar`; `vartoret` holds the text on
// entry and the edited text on return, always zero-terminated with only zeros behind it.
// Returns the leaving key: 9 Tab, 13 Enter, 15 Shift-Tab, 73 PgUp or 81 PgDn; the field is then
// shown in the inactive colours `ifgc` on `ibgc`, which stay current.
// Pasted text never leaves the field nor edits it but by its characters: a telephone field takes
// its digits only, and a line break is a space. With `flow`, a paste goes on in the next field
// where the text would not fit: at a line break, or past the field's end, breaking it before the
// last word where that leaves some words here; getit then returns kFlowOn. The text behind the
// cursor goes on with it, so a paste into the middle of a field flows as one at its end, over
// every next field it needs; a word the paste ends inside breaks at the cursor rather than
// taking the pasted part off the line. Where the next fields have no room for it, the pasted
// character is not taken, as a key into a full field is not.
// With `where`, the cursor's index and mode are kept there whenever a key is waited for, and
// its `start` places the cursor on entry.
int getit(Console& con, int xstart, int y, int xend, int type, int afgc, int abgc, int ifgc,
          int ibgc, char fillchar, char* vartoret, PasteFlow* flow = nullptr,
          FieldCursor* where = nullptr);

}  // namespace qx
