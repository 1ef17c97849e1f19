// The form run: one pass through a two-page application form, from its first field to the
// written application file. Every form is a description run by this one mechanism: page 1 is
// the form's own image, page 2 the four comment lines of COMSCRN.
#pragma once

#include <cstdint>
#include <string>

#include "forms/appfile.h"
#include "forms/fields.h"
#include "screen/pc.h"

namespace qx {

constexpr int kMaxFields = 26;  // the largest form, the site application

struct FormDesc {
  int n;                      // number of fields
  int p;                      // fields 0 to p-1 are on page 1, p to n-1 on page 2
  const FormField* fields;    // n fields in file order
  const std::uint8_t* page1;  // the page-1 image
  char letter;                // form letter: S, A, M or P
  // The form's own step for a field just left, run before the leaving key acts; returning
  // false keeps that field current, so it is visited again whatever key left it. May be null.
  bool (*step)(Pc& pc, int at, char (*inputs)[kFieldSize]);
};

// Moves to (col, row) in dark grey on black, the colours of a field that is not being edited.
void dimat(Pc& pc, int col, int row);

// `text` centred on row `row` in the colour `colour`, on the background already set.
void centred(Pc& pc, int row, int colour, const std::string& text);

// Upper-cases the letters a-z of `text` in place; every other character stays.
void upcase(char* text);

// Runs the form `form` from an empty first page to its application file in the current
// directory, and returns with the comments page showing.
void formrun(Pc& pc, const FormDesc& form);

}  // namespace qx
