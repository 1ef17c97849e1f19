// The application file and the upload notice: the file stem taken from the applicant's handle,
// the notice on row 1 of page 1 that tells the applicant what to upload where, the file name,
// and the file itself (each field's text followed by the separator byte 222).
#pragma once

#include <sys/types.h>

#include <string>

#include "forms/fields.h"
#include "screen/pc.h"

namespace qx {

constexpr int kFieldSize = 80;    // bytes of one field's text buffer
constexpr int kAppfileSize = 15;  // "Q" letter "-" stem ".APP" and its terminator

// The stem of the handle `name`: its first five ASCII letters and digits, upper-cased, into
// `stem`, zero-terminated. Returns its length.
int stemof(const char* name, char (&stem)[6]);

// Derives the stem of `name` (its first five ASCII letters and digits, upper-cased) into
// `pc.tempfv` and prints the upload notice with it and the form letter `apptype` at column 5 of
// row 1, in light green on black.
void ulstring(Pc& pc, const char* name, char apptype);

// The file name of a form with letter `apptype` and the stem `stem`: "Q" letter "-" stem ".APP".
void appname(char (&appfile)[kAppfileSize], char apptype, const char* stem);

// The bytes of an application: for each of the `n` fields in order its text, then byte 222.
std::string appcontent(const char (*inputs)[kFieldSize], int n);

// Writes all of `data` to `fd`, going on after short writes and interruptions; false when a
// write fails.
bool writeall(int fd, const char* data, std::size_t size);

// Writes `content` as the file `name` in the directory `dir`. The bytes go to a new temporary
// file beside it, reach the disk, and only then replace the file of that name (a link there is
// replaced, never followed), so an existing file stays whole until the new one is and a failed
// write leaves nothing behind. A new file gets `mode` less the umask; a file that is replaced
// keeps its own mode. When the directory takes no new files but an existing file of that name can
// be written, that file is written in place instead (truncated, written, synced), as a plain
// write would. Returns 0, or the errno of the step that failed.
int writeapp(const std::string& dir, const std::string& name, const std::string& content,
             mode_t mode = 0666);

// 0 when a new file can be made in the directory `dir`, or the errno saying why not (EACCES,
// EROFS, ENOSPC for a full disk, ...).
int dirwritable(const std::string& dir);

// The absolute name of the current directory ("." when it has none).
std::string currentdir();

// `path` as it may be shown in `width` cells: bytes outside printable ASCII as "?", and a path
// too long kept to its end behind "...".
std::string shownpath(const std::string& path, std::size_t width);

// Where an application may go when the current directory takes none: the home directory, or else
// $TMPDIR or /tmp, the first that takes new files and is not the current directory; empty when
// none is.
std::string otherdir();

}  // namespace qx
