// The application file and the upload notice: the file stem taken from the applicant's handle,
// the notice on row 1 of page 1 that tells the applicant what to upload where, the file name,
// and the file itself (each field's text followed by the separator byte 222).
#pragma once

#include <string>

#include "forms/fields.h"
#include "screen/pc.h"

namespace qx {

constexpr int kFieldSize = 80;    // bytes of one field's text buffer
constexpr int kAppfileSize = 15;  // "Q" letter "-" stem ".APP" and its terminator

// Derives the stem of `name` (its first five ASCII letters and digits, upper-cased) into
// `pc.tempfv` and prints the upload notice with it and the form letter `apptype` at column 5 of
// row 1, in light green on black.
void ulstring(Pc& pc, const char* name, char apptype);

// The file name of a form with letter `apptype` and the stem `stem`: "Q" letter "-" stem ".APP".
void appname(char (&appfile)[kAppfileSize], char apptype, const char* stem);

// The bytes of an application: for each of the `n` fields in order its text, then byte 222.
std::string appcontent(const char (*inputs)[kFieldSize], int n);

// Writes `content` as the file `appfile` in the current directory. The bytes go to a new
// temporary file beside it, reach the disk, and only then replace `appfile` (a link there is
// replaced, never followed), so an existing file stays whole until the new one is and a failed
// write leaves nothing behind. Returns 0, or the errno of the step that failed.
int writeapp(const char* appfile, const std::string& content);

}  // namespace qx
