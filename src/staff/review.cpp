// The staff's review screens: the list, an application's pages, its works, a work drawn as art.
#include "staff/review.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "forms/appfile.h"
#include "forms/fields.h"
#include "forms/formrun.h"
#include "input/getit.h"
#include "staff/art.h"
#include "staff/folder.h"
#include "screen/images.h"

namespace qx {
namespace {

constexpr char kFill = static_cast<char>(250);  // the fields' fill character
constexpr int kListTop = 4;                     // the list's first row
// The cursor and the page keys also use this as the height of the window, so a change here moves
// the scrolling in drawlist and the step of PgUp and PgDn in review. The rule under the list is
// drawn on the fixed row 23.
constexpr int kListRows = 19;                   // rows 4 to 22
constexpr int kWorksTop = 4;                    // the works screen's first row
// Nine works at two rows each fill rows 4 to 21, which ends just above the rule that viewworks
// draws on row 22.
constexpr int kWorksShown = 9;                  // works on the screen at once, two rows each
// 16L << 20 is 16,777,216 bytes.
constexpr long kArtMax = 16L << 20;             // the most of a work read to be drawn

// Colours of the review's screens.
constexpr int kBar = 0x1F;      // title bar: white on blue
constexpr int kHead = 0x0B;     // column heads: light cyan
constexpr int kRule = 0x01;     // rules: blue
constexpr int kKeys = 0x30;     // key line: black on cyan
constexpr int kPicked = 0x1E;   // the row the cursor is on: yellow on blue
constexpr int kMessage = 0x0E;  // a message: yellow
constexpr int kNotice = 0x0A;   // the notice row of a page: light green

// One form's field table and page-1 image, by form letter.
struct Form {
  char letter;
  // n counts the fields of both pages and p those of page 1, so fields 0 to p - 1 lie on page 1
  // and p to n - 1 on page 2.
  int n, p;
  const FormField* fields;
  const std::uint8_t* page1;
};
const Form* formof(char letter) {
  // The table is static, so the pointer handed back stays valid for the whole run. A letter that
  // is not in it gives null, which the caller has to test.
  static const Form forms[] = {
      {'S', siteN, siteP, sitefields.data(), SITE01},
      {'A', artN, artP, artfields.data(), ART01},
      {'M', modN, modP, modfields.data(), MOD01},
      {'P', progN, progP, progfields.data(), PROG01},
  };
  for (const Form& f : forms)
    if (f.letter == letter) return &f;
  return nullptr;
}

// Text from a log or a file as the screen may show it: its bytes 32 to 126, others as '?'.
std::string clean(std::string_view s, std::size_t width) {
  // The cut to `width` comes before the replacement and each byte gives exactly one character, so
  // the result is never longer than `width`. A two-byte UTF-8 letter shows as two question marks.
  std::string t;
  for (unsigned char c : s.substr(0, std::min(s.size(), width)))
    t += (c >= 32 && c <= 126) ? static_cast<char>(c) : '?';
  return t;
}

// Writes `text` at (col, row) in the attribute `attr`.
void at(Pc& pc, int col, int row, int attr, const std::string& text) {
  pc.con.gotoxy(col, row);
  // The low four bits are the foreground and the next three the background: 0x1F gives 15 on 1.
  // Bit 7 is masked off.
  pc.con.textcolor(attr & 15);
  pc.con.textbackground((attr >> 4) & 7);
  // The text is passed as an argument, not as the format, so a percent sign in it prints as it
  // stands.
  pc.con.cprintf("%s", text.c_str());
}

// Fills row `row` with `text`, padded with spaces to 80 columns.
void row(Pc& pc, int r, int attr, const std::string& text) {
  std::string t = text.substr(0, std::min<std::size_t>(text.size(), kCols));
  t.resize(kCols, ' ');
  at(pc, 1, r, attr, t);
}

std::string timeshown(std::time_t t, const char* format) {
  // The time is shown in the local zone. A format must expand to at most 31 characters, since
  // strftime leaves the buffer's contents undefined when the result does not fit; "%m-%d %H:%M"
  // takes 11.
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

const char* viashown(const std::string& via) {
  // The pointer returned points into `via` itself, so it is good only while the caller's string
  // lives and is unchanged.
  if (via == "ssh" || via == "web" || via == "door") return via.c_str();
  return "?";
}

// An empty mark means that nobody has marked the application yet; "new" is only how it is shown
// and is not stored by this code.
std::string markof(const Entry& e) { return e.mark.mark.empty() ? "new" : e.mark.mark; }

// The mark in the list, with a '*' where the staff kept a note with it.
std::string marklisted(const Entry& e) { return markof(e) + (e.mark.note.empty() ? "" : "*"); }

int markcolour(const Entry& e) {
  if (e.mark.mark == "accepted") return 10;
  if (e.mark.mark == "declined") return 12;
  if (e.mark.mark == "seen") return 7;
  // New applications, and marks with another name, show in bright white.
  return 15;
}

// A key: a plain code, or 256 + the scan code of an extended key.
int key(Pc& pc) {
  // An extended key arrives as a 0 followed by its scan code, so two reads are needed. Adding 256
  // keeps it apart from plain codes: Up becomes 328, while 72 alone is the letter H.
  const int c = pc.con.getch();
  return c == 0 ? 256 + pc.con.getch() : c;
}
constexpr int kUp = 256 + 72, kDown = 256 + 80, kPgUp = 256 + 73, kPgDn = 256 + 81;
constexpr int kHome = 256 + 71, kEnd = 256 + 79, kLeft = 256 + 75, kRight = 256 + 77;

// The state of one review.
struct Review {
  std::string dir;      // the folder under review
  std::string station;  // where the marks go
  // `shown` and `at` refer into this list by position, so filter has to run after the list is
  // replaced and before it is drawn again.
  std::vector<Entry> all;
  std::vector<int> shown;  // indices into `all`, newest first, as the filters let through
  // filter keeps it between 0 and the last row shown; with nothing shown it is 0, so test that
  // `shown` is not empty before using it as an index.
  int at = 0;              // the cursor, an index into `shown`
  int top = 0;             // the first row shown
  bool newonly = false, unfinishedonly = false;
  int kind = 0;         // 0 every kind, else one of kKinds
  std::string message;  // row 24 until the next key
  // Null when libmagic could not be opened or its database not loaded; the review then runs
  // without file types.
  magic_t magic = nullptr;
};

// The position in this table is the value of Review::kind, and the K key steps through it modulo
// 5, so a kind added here needs that number changed too.
constexpr const char* kKinds[] = {"", "artist", "mod_artist", "programmer", "site"};

void filter(Review& d) {
  d.shown.clear();
  // The walk runs from the back because `all` is held oldest first, which puts the newest
  // application at the front of `shown`.
  for (int i = static_cast<int>(d.all.size()) - 1; i >= 0; --i) {
    const Entry& e = d.all[static_cast<std::size_t>(i)];
    if (d.newonly && !e.mark.mark.empty()) continue;
    if (d.unfinishedonly && e.finished) continue;
    if (d.kind && e.kind != kKinds[d.kind]) continue;
    d.shown.push_back(i);
  }
  // A filter may shorten the list below the cursor. With three left, a cursor at 7 moves to 2;
  // with none left the inner max keeps the upper bound at 0, so clamp never gets a bound below its
  // lower one.
  d.at = std::clamp(d.at, 0, std::max(0, static_cast<int>(d.shown.size()) - 1));
}

void reloadmarks(Review& d) {
  const auto marks = loadmarks(d.station);
  for (Entry& e : d.all) {
    const auto it = marks.find(e.key);
    // An entry without a mark in the file is reset to an empty one. Entries are changed in place,
    // so references into `all` stay valid.
    e.mark = it == marks.end() ? Mark{} : it->second;
  }
}

// Appends a mark and takes in every mark since, the other staff's too.
void mark(Review& d, Entry& e, const std::string& m, const std::string& note) {
  // When the append fails, the message is set and the marks are still read again, so the screens
  // show what the file holds and not what was asked for.
  if (const int err = appendmark(d.station, e.key, m, note); err != 0)
    d.message = format("Could not keep the mark in reviews.jsonl: %s", std::strerror(err));
  reloadmarks(d);
}

void title(Pc& pc, const std::string& right) {
  std::string t = " QuoRVaX Staff Review";
  const std::string r = clean(right, 50) + " ";
  // The right part is at most 51 characters, which leaves at least 29 for the left; the 21
  // characters of the title therefore always survive the resize.
  t.resize(kCols - r.size(), ' ');
  row(pc, 1, kBar, t + r);
}

std::string listline(const Entry& e) {
  // The columns add up to 79 characters, and their widths must match the heads that drawlist puts
  // on row 2. The mark's 9 columns just hold "accepted*".
  return format(" %-11s  %-10s  %-19s  %-10s  %3zu  %-4s  %-9s",
                timeshown(e.t, "%m-%d %H:%M").c_str(), kindshown(e.kind),
                clean(e.handle, 19).c_str(), statusof(e), e.works.size(), viashown(e.via),
                marklisted(e).c_str());
}

void drawlist(Pc& pc, Review& d) {
  pc.con._setcursortype(0);
  title(pc, d.dir);
  row(pc, 2, kHead, " When         Kind        Handle               Status      Works Via   Mark");
  row(pc, 3, kRule, std::string(kCols, '\xC4'));
  // Scrolls only as far as needed to bring the cursor into the window. With top at 0 and the
  // cursor at 25, top becomes 25 - 19 + 1 = 7, and the cursor sits on the last of the 19 rows.
  if (d.at < d.top) d.top = d.at;
  if (d.at >= d.top + kListRows) d.top = d.at - kListRows + 1;
  for (int r = 0; r < kListRows; ++r) {
    const int i = d.top + r;
    if (i >= static_cast<int>(d.shown.size())) {
      // Rows past the end are written as blanks because the screen is not cleared between draws; a
      // shorter list would otherwise leave old lines standing.
      row(pc, kListTop + r, 7,
          d.shown.empty() && r == 0 ? "   No applications here with these filters." : "");
      continue;
    }
    const Entry& e = d.all[static_cast<std::size_t>(d.shown[static_cast<std::size_t>(i)])];
    // Superseded and missing applications are dark grey whatever their mark, and the cursor's
    // colour goes before both.
    const int colour = e.superseded >= 0 || e.missing ? 8 : markcolour(e);
    row(pc, kListTop + r, i == d.at ? kPicked : colour, listline(e));
  }
  row(pc, 23, kRule, std::string(kCols, '\xC4'));
  std::string filters = format(" %zu of %zu shown:", d.shown.size(), d.all.size());
  filters += d.newonly ? " new only," : "";
  filters += d.unfinishedonly ? " unfinished only," : "";
  filters += d.kind ? format(" %s only,", kindshown(kKinds[d.kind])) : "";
  filters += !d.newonly && !d.unfinishedonly && !d.kind ? " all" : "";
  // Each active filter ends in a comma, and the last one is dropped here, giving for example " 3
  // of 12 shown: new only, unfinished only".
  if (filters.back() == ',') filters.pop_back();
  if (std::any_of(d.all.begin(), d.all.end(), [](const Entry& e) { return !e.mark.note.empty(); }))
    filters += "   * with a note";
  row(pc, 24, d.message.empty() ? 7 : kMessage, d.message.empty() ? filters : " " + d.message);
  row(pc, 25, kKeys,
      " \x18\x19 PgUp PgDn  Enter open  N new  U unfinished  K kind  R reload  Esc quit");
}

// The notice row of an application's page: its name, status, way in and mark.
void notice(Pc& pc, const Entry& e, int page) {
  std::string inner = format("%s  %s %s  via %s  %s  %d/2", clean(e.name, 24).c_str(), statusof(e),
                             kindshown(e.kind), viashown(e.via), markof(e).c_str(), page);
  std::string line(72, ' ');
  line.front() = line.back() = '\xFE';
  inner = inner.substr(0, 68);
  // Centres the text between the two end marks. With 40 characters it starts at index 1 + 30 / 2 =
  // 16; at the limit of 68 it starts at 2 and ends at 69, so it never touches the mark at index
  // 71.
  line.replace(static_cast<std::size_t>(1 + (70 - static_cast<int>(inner.size())) / 2),
               inner.size(), inner);
  at(pc, 5, 1, kNotice, line);
}

// Rows 20 to 25 of the comments page, under its frame: the mark, the works, the keys.
void page2foot(Pc& pc, const Entry& e, const std::string& message) {
  std::string m = " Mark: " + markof(e);
  std::tm tm{};
  // The stored time is read as UTC by timegm and shown in local time by timeshown. If it does not
  // parse, the line keeps the mark and leaves out who set it and when.
  if (!e.mark.mark.empty() && strptime(e.mark.time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm))
    m += format(" by %s at %s", clean(e.mark.staff, 16).c_str(),
                timeshown(timegm(&tm), "%m-%d %H:%M").c_str());
  row(pc, 21, markcolour(e), m);
  row(pc, 22, 7, e.mark.note.empty() ? "" : "   \"" + clean(e.mark.note, 74) + "\"");
  std::string w = format(" Works: %zu", e.works.size());
  // Stops adding names once the line has 76 characters; the last name may run over, so the line is
  // cut to 80 below.
  for (std::size_t i = 0; i < e.works.size() && w.size() < 76; ++i)
    w += (i ? ", " : "  ") + clean(e.works[i].name, 64);
  row(pc, 23, 11, w.substr(0, 80));
  row(pc, 24, kMessage, message.empty() ? "" : " " + message);
  row(pc, 25, kKeys, " PgUp PgDn pages  W works  A accept  D decline  C note  Esc list");
}

std::string worktype(Review& d, const WorkFile& w) {
  if (!d.magic) return "";
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer, and O_NOFOLLOW
  // makes it fail when the last part of the path is a symbolic link. The reason for a failure is
  // returned in place of the type, so it shows on the work's row.
  const int fd = open(w.file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::strerror(errno);
  const char* t = magic_descriptor(d.magic, fd);
  // libmagic owns the text it returns, so it is copied here. A null result falls back to the
  // library's error text, and to nothing if there is none.
  std::string type = t ? t : magic_error(d.magic) ? magic_error(d.magic) : "";
  close(fd);
  return type;
}

// A work drawn as art, scrolling, until Esc.
void viewart(Pc& pc, const WorkFile& w) {
  std::string bytes;
  if (!readfile(w.file, bytes, kArtMax)) return;
  const Art art = drawart(w.name, bytes);
  // The last row of the screen is kept for the status line, so the art gets one row less.
  const int rows = art.rows(), view = kRows - 1;
  int top = 0, left = 0;
  // A work with colours of its own shows in them while it is on the screen.
  Machine& m = pc.con.machine();
  Rgb saved[16];
  for (int i = 0; i < 16; ++i) {
    // All 16 colours are saved even when the work has none of its own, because the restore below
    // writes them back in every case.
    saved[i] = m.read_dac(dac_entry(i));
    if (art.palette) m.write_dac(dac_entry(i), art.colours[i]);
  }
  struct Restore {
    Machine& m;
    const Rgb* saved;
    // Runs on every way out of viewart, an exception thrown while waiting for a key included.
    // `saved` is declared before `restore`, so it is still alive when this reads it.
    ~Restore() {
      for (int i = 0; i < 16; ++i) m.write_dac(dac_entry(i), saved[i]);
    }
  } restore{m, saved};
  for (;;) {
    for (int r = 0; r < view; ++r)
      for (int c = 0; c < kCols; ++c) {
        const int ar = top + r, ac = left + c;
        // Cells beyond the work's width or height are drawn as light grey blanks, which also wipes
        // what the screen showed before.
        pc.con.machine().at(c + 1, r + 1) =
            ar < rows && ac < art.width ? screencell(art.at(ac, ar), art.ice) : Cell{32, 7};
      }
    std::string s = format(" %s  %dx%d", clean(w.name, 30).c_str(), art.width, rows);
    if (art.ice) s += "  iCE";
    if (art.palette) s += "  own colours";
    if (!art.sauce.font.empty()) s += "  " + clean(art.sauce.font, 22);
    if (!art.sauce.title.empty()) s += "  \"" + clean(art.sauce.title, 35) + "\"";
    if (!art.sauce.author.empty()) s += " by " + clean(art.sauce.author, 20);
    s = s.substr(0, 56);
    // The description is cut or padded to 56 characters so that the row numbers after it stay in
    // one place while scrolling.
    s.resize(56, ' ');
    s += format("rows %d-%d %s Esc", top + 1, std::min(top + view, rows),
                art.width > kCols ? "\x1B\x1A" : "");
    row(pc, kRows, kKeys, s);
    const int k = key(pc);
    // The largest first row that still fills the view: 100 rows in a view of 24 give 76, and a
    // work shorter than the view gives 0, so it does not scroll.
    const int most = std::max(0, rows - view);
    if (k == 27) return;
    if (k == kUp) top = std::max(0, top - 1);
    if (k == kDown) top = std::min(most, top + 1);
    if (k == kPgUp) top = std::max(0, top - view);
    if (k == kPgDn || k == ' ') top = std::min(most, top + view);
    if (k == kHome) top = 0;
    if (k == kEnd) top = most;
    if (k == kLeft) left = std::max(0, left - 8);
    // Sideways steps are 8 columns, stopping where the right edge of the work meets that of the
    // screen: a width of 100 allows 20, and 80 or less allows none.
    if (k == kRight) left = std::min(std::max(0, art.width - kCols), left + 8);
  }
}

// One work's two rows on the works screen, and what is known of it.
struct WorkInfo {
  std::string type, sha256;
  bool there = false;
};

void viewworks(Pc& pc, Review& d, const Entry& e) {
  // Filled once on entry, since hashing and typing read whole files or parts of them; redrawing
  // uses these results. The entries stand in the same order as e.works and are looked up by the
  // same index.
  std::vector<WorkInfo> info;
  for (const WorkFile& w : e.works) {
    WorkInfo i;
    i.sha256 = sha256file(w.file);
    // An empty digest is taken to mean that the file could not be read. Such a work is shown in
    // red as not found, and Enter does not open it.
    i.there = !i.sha256.empty();
    i.type = i.there ? worktype(d, w) : "not found";
    std::string bytes;
    if (i.there && artname(w.name) && readfile(w.file, bytes, kArtMax)) {
      std::size_t datalen;
      const Sauce s = readsauce(bytes, datalen);
      if (s.present) {
        i.type += "; SAUCE";
        if (!s.title.empty()) i.type += " \"" + s.title + "\"";
        if (!s.author.empty()) i.type += " by " + s.author;
        if (!s.group.empty()) i.type += "/" + s.group;
        // For SAUCE data type 1, character files, the first type field holds the width in columns;
        // for other types it means something else.
        if (s.datatype == 1 && s.tinfo1 > 0) i.type += format(", %d columns", s.tinfo1);
        if (s.ice) i.type += ", iCE";
        if (!s.font.empty()) i.type += ", " + s.font;
      }
    }
    info.push_back(std::move(i));
  }
  int at = 0, top = 0;
  const int n = static_cast<int>(e.works.size());
  for (;;) {
    title(pc, format("%s: works", clean(e.name, 24).c_str()));
    row(pc, 2, kHead,
        format(" %s, %s %s application: %d work%s", clean(e.handle, 20).c_str(), statusof(e),
               kindshown(e.kind), n, n == 1 ? "" : "s"));
    row(pc, 3, kRule, std::string(kCols, '\xC4'));
    if (at < top) top = at;
    // Same scrolling as in drawlist, counted in works and not in rows.
    if (at >= top + kWorksShown) top = at - kWorksShown + 1;
    for (int r = 0; r < kWorksShown; ++r) {
      const int i = top + r;
      const int y = kWorksTop + 2 * r;
      if (i >= n) {
        row(pc, y, 7, n == 0 && r == 0 ? "   No works have come with this application." : "");
        row(pc, y + 1, 7, "");
        continue;
      }
      const WorkFile& w = e.works[static_cast<std::size_t>(i)];
      const WorkInfo& wi = info[static_cast<std::size_t>(i)];
      std::string line = format(" %-32s %10lld bytes  %s", clean(w.name, 32).c_str(), w.bytes,
                                artname(w.name) ? "text art" : "");
      row(pc, y, i == at ? kPicked : 15, line);
      std::string detail = "   " + clean(wi.type, 76);
      row(pc, y + 1, wi.there ? 7 : 12, detail);
    }
    row(pc, 22, kRule, std::string(kCols, '\xC4'));
    if (n > 0) {
      const WorkFile& w = e.works[static_cast<std::size_t>(at)];
      const WorkInfo& wi = info[static_cast<std::size_t>(at)];
      row(pc, 23, 7, " SHA-256 " + (wi.there ? wi.sha256 : std::string("-")));
      // A change is reported only when both digests are known; a work without one in the log shows
      // its path here instead.
      const bool differs = wi.there && !w.sha256.empty() && w.sha256 != wi.sha256;
      row(pc, 24, differs ? 12 : 8,
          differs ? " Not the SHA-256 the log has for it: the file changed since it came"
                  : " " + clean(w.path, 78));
    } else {
      row(pc, 23, 7, "");
      row(pc, 24, 7, "");
    }
    row(pc, 25, kKeys, " \x18\x19 pick  Enter view text art  Esc back");
    const int k = key(pc);
    if (k == 27) return;
    if (k == kUp) at = std::max(0, at - 1);
    // With no works the inner max keeps the cursor at 0 and not at -1.
    if (k == kDown) at = std::min(std::max(0, n - 1), at + 1);
    if (k == 13 && n > 0 && artname(e.works[static_cast<std::size_t>(at)].name) &&
        info[static_cast<std::size_t>(at)].there)
      viewart(pc, e.works[static_cast<std::size_t>(at)]);
  }
}

// A one-line note typed on row 24 with the field editor; empty when none was typed.
std::string asknote(Pc& pc, const Entry& e) {
  row(pc, 24, kMessage, " Note:");
  row(pc, 25, kKeys, " Type a one-line note, Enter to keep it (empty: none)");
  char text[kFieldSize] = {};
  // Starts the editor with the note already kept, up to 68 bytes. The array is zeroed first
  // because strncpy adds no terminator when it copies the full count.
  std::strncpy(text, e.mark.note.c_str(), 68);
  pc.con._setcursortype(2);
  getit(pc.con, 8, 24, 75, kTextField, 15, 1, 7, 0, kFill, text);
  pc.con._setcursortype(0);
  return text;
}

// An application, read-only on its pages, until Esc.
void viewapp(Pc& pc, Review& d, int index) {
  // The reference stays valid while the application is open: marking changes the entries in place,
  // and the list itself is replaced only in review, after this returns.
  Entry& e = d.all[static_cast<std::size_t>(index)];
  AppFile app;
  // A file that fails its check returns to the list with the reason on row 24, before any mark is
  // made, so the application stays new.
  if (const std::string error = loadapp(e.file, app); !error.empty()) {
    d.message = clean(e.name, 24) + ": " + error;
    return;
  }
  // Opening an unmarked application marks it as seen; one that already has a mark keeps it.
  if (e.mark.mark.empty()) mark(d, e, "seen", "");
  int page = 1;
  // Takes over a message left by the mark just made, so that a failure to keep it shows on the
  // page and not later in the list.
  std::string message = d.message;
  d.message.clear();
  for (;;) {
    pc.con._setcursortype(0);
    drawapp(pc, app, page);
    if (page == 1) {
      notice(pc, e, 1);
      row(pc, 25, message.empty() ? kKeys : kMessage,
          message.empty() ? " PgDn comments  W works  A accept  D decline  C note  Esc list"
                          : " " + message);
    } else {
      page2foot(pc, e, message);
    }
    // A message lasts for one draw; the next key replaces it with the usual row.
    message.clear();
    const int k = key(pc);
    if (k == 27) return;
    // Tab and Enter also go to the comments page, and Shift-Tab, scan code 15, goes back.
    if (k == kPgDn || k == 9 || k == 13) page = 2;
    if (k == kPgUp || k == 256 + 15) page = 1;
    if (k == 'w' || k == 'W') viewworks(pc, d, e);
    // The present note is handed on because each mark is recorded with its own note; an empty one
    // would lose it from the latest mark.
    if (k == 'a' || k == 'A') mark(d, e, "accepted", e.mark.note);
    if (k == 'd' || k == 'D') mark(d, e, "declined", e.mark.note);
    if (k == 'c' || k == 'C') {
      // The note is typed on row 24 of the comments page, so that page has to be drawn before the
      // editor starts.
      if (page == 1) {
        page = 2;
        drawapp(pc, app, page);
        page2foot(pc, e, "");
      }
      const std::string note = asknote(pc, e);
      // A note cannot stand without a mark, so it goes with the present one, or with "seen" when
      // there is none.
      mark(d, e, e.mark.mark.empty() ? "seen" : e.mark.mark, note);
    }
    if (k == 'a' || k == 'A' || k == 'd' || k == 'D' || k == 'c' || k == 'C') {
      page = 2;
      const bool note = k == 'c' || k == 'C';
      // An error from appendmark goes before the confirmation. The mark named is the one read back
      // from the file.
      message = !d.message.empty() ? d.message : note ? "Note kept." : "Marked " + markof(e) + ".";
      d.message.clear();
    }
  }
}

}  // namespace

void drawapp(Pc& pc, const AppFile& app, int page) {
  const Form* f = formof(app.letter);
  // An unknown form letter leaves the screen as it was.
  if (!f) return;
  pc.con.clrscr();
  pc.con.puttext(1, 1, 80, 25, page == 1 ? f->page1 : COMSCRN);
  const int first = page == 1 ? 0 : f->p, last = page == 1 ? f->p : f->n;
  // The second bound keeps the loop inside `texts` when it holds fewer fields than the form has.
  for (int i = first; i < last && i < static_cast<int>(app.texts.size()); ++i) {
    const std::string& t = app.texts[static_cast<std::size_t>(i)];
    // An empty field prints nothing, so the page image shows through there.
    if (t.empty()) continue;
    const FormField& fld = f->fields[i];
    dimat(pc, fld.xstart, fld.y);
    // A phone number is stored as bare digits and gets its punctuation here: "5551234567" prints
    // as "555) 123-4567".
    if (fld.type == kPhoneField) {
      // Digit positions behind the end of the text show the fill character.
      char dg[10];
      for (std::size_t j = 0; j < 10; ++j) dg[j] = j < t.size() ? t[j] : kFill;
      pc.con.cprintf("%c%c%c) %c%c%c-%c%c%c%c", dg[0], dg[1], dg[2], dg[3], dg[4], dg[5], dg[6],
                     dg[7], dg[8], dg[9]);
    } else {
      pc.con.cprintf("%s", t.c_str());
    }
  }
}

void review(Pc& pc, const std::string& dir, std::vector<Entry> all) {
  Review d;
  d.dir = dir;
  d.station = stationdir(dir);
  d.all = std::move(all);
  d.magic = magic_open(MAGIC_ERROR);
  // A null path loads libmagic's default database. On failure the handle is closed and cleared,
  // which worktype and the close at the end both test for.
  if (d.magic && magic_load(d.magic, nullptr) != 0) {
    magic_close(d.magic);
    d.magic = nullptr;
  }
  // `shown` starts empty, so the list has to be filtered once before the first draw.
  filter(d);
  for (;;) {
    drawlist(pc, d);
    // Cleared after drawing, so a message stays on the screen until the next key and is gone from
    // the draw after it.
    d.message.clear();
    const int k = key(pc);
    const int n = static_cast<int>(d.shown.size());
    if (k == 27 || k == 'q' || k == 'Q') break;
    if (k == kUp) d.at = std::max(0, d.at - 1);
    if (k == kDown) d.at = std::min(std::max(0, n - 1), d.at + 1);
    if (k == kPgUp) d.at = std::max(0, d.at - kListRows);
    if (k == kPgDn) d.at = std::min(std::max(0, n - 1), d.at + kListRows);
    if (k == kHome) d.at = 0;
    if (k == kEnd) d.at = std::max(0, n - 1);
    if (k == 'n' || k == 'N') d.newonly = !d.newonly;
    if (k == 'u' || k == 'U') d.unfinishedonly = !d.unfinishedonly;
    if (k == 'k' || k == 'K') d.kind = (d.kind + 1) % 5;
    if (k == 'r' || k == 'R') {
      // The folder is read into a list of its own, so a failed read leaves the present one in
      // place.
      std::vector<Entry> all;
      if (const std::string e = scanfolder(dir, all); e.empty())
        d.all = std::move(all);
      else
        d.message = "Could not read the folder again: " + e;
    }
    if (k == 13 && n > 0) {
      // The cursor counts rows of the filtered list, while viewapp takes a position in `all`,
      // hence the step through `shown`.
      const int index = d.shown[static_cast<std::size_t>(d.at)];
      viewapp(pc, d, index);
    }
    // Enter is among these keys because viewing can change a mark: an application opened under the
    // new-only filter becomes seen and has to leave the list.
    if (k == 'n' || k == 'N' || k == 'u' || k == 'U' || k == 'k' || k == 'K' || k == 'r' ||
        k == 'R' || k == 13) {
      // Keep the cursor on the same application where the filters still show it.
      const int was = n > 0 ? d.shown[static_cast<std::size_t>(d.at)] : -1;
      filter(d);
      // With nothing shown `was` is -1, which matches no index. If the application is filtered
      // out, the cursor keeps its row, as clamped by filter.
      const auto it = std::find(d.shown.begin(), d.shown.end(), was);
      if (it != d.shown.end()) d.at = static_cast<int>(it - d.shown.begin());
    }
  }
  if (d.magic) magic_close(d.magic);
  pc.con.clrscr();
}

}  // namespace qx
