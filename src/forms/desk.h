// The application desk: where a finished application goes and what the screens around a form
// say about it, and what becomes of the answers when a run ends before a form is finished. The
// forms hand everything to the desk reached from `Pc`; the plain desk writes into the current
// directory, says "upload it" and keeps nothing unfinished. A station brings its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forms/appfile.h"
#include "screen/pc.h"

namespace qx {

// One application as the form run hands it over.
struct Answers {
  char letter;                       // form letter: S, A, M or P
  const char (*inputs)[kFieldSize];  // the form's field texts, `n` of them
  int n;
  int at = 0;                 // the field being edited when the run ended
  const char* appfile = "";   // the file's name as the handle gave it; empty before it was left
  int pos = 0;                // the cursor's index in that field's text
  bool insert = true;         // insert mode, else overwrite
};

// A form taken up again where an earlier run of it ended: its answers, the field to go on in,
// and the file's name as the notice row showed it (empty when the handle was never left).
struct Continued {
  std::vector<std::string> inputs;  // one per field
  int at = 0;
  int pos = -1;        // the cursor's index in that field; -1: behind its text
  bool insert = true;  // insert mode, else overwrite
  std::string appfile;
};

class Desk {
 public:
  Desk() = default;
  virtual ~Desk() = default;
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // Row 1 of page 1 once the handle has been left: the notice with the form letter and the
  // stem, padded with spaces to five characters, in light green on black from column 5.
  virtual void notice(Pc& pc, char letter, const char* padded);
  // Page 1 has just been pasted, the handle field holding `handle`: the notice row as the image
  // stores it.
  virtual void page1(Pc&, char /*letter*/, const char* /*handle*/) {}
  // Keeps the finished application `a` as the file `appfile`, in the directory `dir` unless
  // the desk has a place of its own. Returns 0 with the file's full name in `saved`, or the
  // errno of the step that failed.
  virtual int keep(const std::string& dir, const char* appfile, const Answers& a,
                   std::string& saved);
  // A directory the failure screen offers when keeping fails; empty for none.
  virtual std::string otherdir() const { return qx::otherdir(); }
  // The text the handle (field 0) of every form starts with, editable as any field; empty for
  // none.
  virtual std::string handle() const { return ""; }
  // The run ended before the form was finished; `a` holds the answers as they were.
  virtual void unfinished(const Answers&) {}
  // The kind of form (its letter) the program opens before its menu, to go on with one an
  // earlier run left unfinished; 0 for none. Asked once, as the program starts; the desk may
  // ask the applicant first.
  virtual char continuing(Pc&) { return 0; }
  // For a form of kind `letter` with `n` fields just opened: true, with `c` filled, when it goes
  // on from where an earlier run left it, else false for an empty form. Asked once per form.
  virtual bool resume(char /*letter*/, int /*n*/, Continued& /*c*/) { return false; }
  // The notice before a form has been drawn (rows 4 to 21): the desk may add to the rows
  // around it.
  virtual void beforeform(Pc&) {}
  // The notice before a form: the image for rows 4 to 21.
  virtual const std::uint8_t* preapp() const;
  // The instructions after a form: rows 1 to 24, and below them what keep() wrote.
  virtual void instructions(Pc& pc);
  // The instructions shown: waits for the key that leaves them and takes it whole.
  virtual void instructionswait(Pc& pc);

 private:
  bool replaced_ = false;  // the last file kept took the place of an earlier one of its name
};

// `text` as the handle field takes it: its characters 32 to 126, cut to the field's width.
std::string handletext(const std::string& text);

// The desk of `pc`, the plain one when none was given.
Desk& deskof(Pc& pc);

}  // namespace qx
