// The staff's reader: checks application files against the forms' field tables and prints them
// as text for a person, as JSON Lines or as CSV.
#include "staff/reader.h"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "forms/fields.h"
#include "input/getit.h"
#include "staff/folder.h"

namespace qx {
namespace {

// A field's name for scripts (snake_case, stable) and for people (as its page shows it,
// without the dot leaders and the colon).
struct Label {
  const char* key;
  const char* text;
};

// clang-format off
// Fields 0-8 of every form: the personal details.
constexpr Label kPersonal[] = {
    {"handle",               "Handle"},
    {"first_name",           "First Name"},
    {"age",                  "Age"},
    {"voice_phone",          "Voice Phone"},
    {"alt_phone",            "Alt. Phone"},
    {"city",                 "City"},
    {"state",                "State"},
    {"affiliations_present", "Affiliations (Present)"},
    {"affiliations_past",    "Affiliations (Past)"},
};
// The last four fields of every form: the comment lines of the second page.
constexpr Label kComments[] = {
    {"comment_1", "Comment 1"},
    {"comment_2", "Comment 2"},
    {"comment_3", "Comment 3"},
    {"comment_4", "Comment 4"},
};
// Each form's own fields, from field 9 up to the comment lines.
constexpr Label kSiteOwn[] = {
    {"board_name",      "Board Name"},
    {"nup",             "NUP"},
    {"computer_type",   "Computer Type"},
    {"megs_of_ram",     "Megs Of RAM"},
    {"hd_space",        "HD Space"},
    {"monitor_type",    "Monitor Type"},
    {"number_of_nodes", "Number Of Nodes"},
    {"node_1_number",   "Node 1 Number"},
    {"node_2_number",   "Node 2 Number"},
    {"node_3_number",   "Node 3 Number"},
    {"node_4_number",   "Node 4 Number"},
    {"node_5_number",   "Node 5 Number"},
    {"node_6_number",   "Node 6 Number"},
};
constexpr Label kArtOwn[] = {
    {"abbreviation",    "Preffered Two Letter Abbreviations For Artwork"},
    {"ansi_experience", "ANSi Experience"},
    {"vga_experience",  "VGA Experience"},
    {"rip_experience",  "RiP Experience"},
    {"special_themes",  "Special Themes"},
    {"strong_points",   "Strong Points"},
    {"weak_points",     "Weak Points"},
};
constexpr Label kModOwn[] = {
    {"abbreviation",        "Preffered Two Letter Abbreviations For Artwork"},
    {"favored_styles",      "Do You Have Any Favored Style(s) Of Music That You Write? (Y/N)"},
    {"mod_styles",          "MOD Style(s)"},
    {"mod_experience",      "MOD Experience"},
    {"strong_points",       "Strong Points"},
    {"weak_points",         "Weak Points"},
    {"average_time_min",    "Average Time (min)"},
    {"average_time_sec",    "Average Time (sec)"},
    {"average_size_kbytes", "Average Size (Kbytes)"},
};
constexpr Label kProgOwn[] = {
    {"qbasic",                     "QBasic"},
    {"turbo_pascal",               "Turbo Pascal"},
    {"c",                          "C"},
    {"assembly",                   "Assembly"},
    {"vgas",                       "VGA's"},
    {"loaders",                    "Loaders"},
    {"sound_card_routines",        "Sound Card Rountines"},
    {"years_experience",           "Years Experience"},
    {"number_of_programs_written", "Number Of Programs Written"},
    {"strong_points",              "Strong Points"},
    {"weak_points",                "Weak Points"},
};
// clang-format on

constexpr int kPersonalN = static_cast<int>(std::size(kPersonal));
constexpr int kCommentsN = static_cast<int>(std::size(kComments));

// One kind of application; the number of fields in a file tells which.
struct Kind {
  const char* name;  // in JSON and CSV
  const char* who;   // for people: "a site application", "QS-AB.APP: finished site application"
  const char* a;     // its article
  char letter;       // of the file-name prefix "Q" letter "-"
  int n;
  const FormField* fields;
  const Label* own;
};

// clang-format off
constexpr Kind kKinds[] = {
    {"artist",     "artist",     "an", 'A', artN,  artfields.data(),  kArtOwn},
    {"mod_artist", "MOD artist", "a",  'M', modN,  modfields.data(),  kModOwn},
    {"programmer", "programmer", "a",  'P', progN, progfields.data(), kProgOwn},
    {"site",       "site",       "a",  'S', siteN, sitefields.data(), kSiteOwn},
};
// clang-format on
static_assert(std::size(kArtOwn) == artN - kPersonalN - kCommentsN);
static_assert(std::size(kModOwn) == modN - kPersonalN - kCommentsN);
static_assert(std::size(kProgOwn) == progN - kPersonalN - kCommentsN);
static_assert(std::size(kSiteOwn) == siteN - kPersonalN - kCommentsN);

const Label& label(const Kind& k, int i) {
  if (i < kPersonalN) return kPersonal[i];
  if (i >= k.n - kCommentsN) return kComments[i - (k.n - kCommentsN)];
  return k.own[i - kPersonalN];
}

// The longest text a field holds: ten characters for a telephone number, one for the
// single-character kinds, its columns for digits and text.
constexpr int width(const FormField& f) {
  if (f.type == 3) return 10;
  if (f.type >= 4) return 1;
  return f.xend - f.xstart + 1;
}

// The largest file any form can give: its separators and every field full.
constexpr long maxsize() {
  long most = 0;
  for (const Kind& k : kKinds) {
    long size = k.n;
    for (int i = 0; i < k.n; ++i) size += width(k.fields[i]);
    most = std::max(most, size);
  }
  return most;
}
constexpr long kMaxSize = maxsize();

// A file name as it may be shown on a terminal: bytes outside printable ASCII as \xNN, and a
// backslash doubled, so no name can send a control sequence.
std::string shown(std::string_view name) {
  std::string s;
  for (unsigned char c : name) {
    if (c == '\\')
      s += "\\\\";
    else if (c >= 32 && c <= 126)
      s += static_cast<char>(c);
    else
      s += format("\\x%02X", c);
  }
  return s;
}

// What a field of kind `type` holds, for the error on a character it does not take.
const char* takes(int type) {
  switch (type) {
    case kDigitsField:
    case kPhoneField:
      return "a digit or space";
    case kDigitField:
      return "a digit";
    case kYesNoField:
      return "y, Y, n or N";
    case kLetterField:
      return "a letter";
  }
  return "printable";
}

struct Application {
  const Kind* kind = nullptr;
  bool finished = true;                 // false for a session's answers kept before the end
  std::vector<std::string_view> texts;  // into `bytes`
  std::string bytes;
};

// Splits and checks the bytes of one file. Returns what is wrong, or "" when `app` is filled.
std::string parse(Application& app) {
  const std::string_view b = app.bytes;
  if (b.empty()) return "empty file, not an application";
  const auto separators = std::count(b.begin(), b.end(), kSeparator);
  for (const Kind& k : kKinds)
    if (k.n == separators) app.kind = &k;
  if (!app.kind)
    return format("%ld field separator%s (byte 222); an application has 20, 22, 24 or 26",
                  static_cast<long>(separators), separators == 1 ? "" : "s");
  if (b.back() != kSeparator)
    return format("%zu bytes after the last field separator (byte 222)",
                  b.size() - 1 - b.rfind(kSeparator));
  const Kind& k = *app.kind;
  std::size_t start = 0;
  for (int i = 0; i < k.n; ++i) {
    const std::size_t end = b.find(kSeparator, start);
    const std::string_view text = b.substr(start, end - start);
    for (std::size_t j = 0; j < text.size(); ++j) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c < 32 || c > 126)
        return format("%s: byte 0x%02X at offset %zu is not printable", label(k, i).key, c,
                      start + j);
      if (!accepts(k.fields[i].type, c))
        return format("%s: '%c' at offset %zu is not %s", label(k, i).key, c, start + j,
                      takes(k.fields[i].type));
    }
    if (static_cast<int>(text.size()) > width(k.fields[i]))
      return format("%s: %zu characters, more than the field's %d", label(k, i).key, text.size(),
                    width(k.fields[i]));
    app.texts.push_back(text);
    start = end + 1;
  }
  return "";
}

// Reads one file, refusing what cannot be an application before reading it whole. Returns
// what is wrong, or "" when `app` is filled.
std::string load(const char* path, Application& app) {
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string error;
  struct stat st;
  if (fstat(fd, &st) != 0)
    error = std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    error = "is a directory";
  else if (!S_ISREG(st.st_mode))
    error = "not a regular file";
  else if (st.st_size > kMaxSize)
    error = format("%lld bytes, too large for an application (at most %ld)",
                   static_cast<long long>(st.st_size), kMaxSize);
  else {
    // One byte more than the limit, in case the file grew since fstat.
    app.bytes.resize(kMaxSize + 1);
    std::size_t got = 0;
    while (got < app.bytes.size()) {
      const ssize_t r = read(fd, app.bytes.data() + got, app.bytes.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) error = std::strerror(errno);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    app.bytes.resize(got);
    if (error.empty() && static_cast<long>(got) > kMaxSize)
      error = format("too large for an application (more than %ld bytes)", kMaxSize);
  }
  close(fd);
  return error.empty() ? parse(app) : error;
}

// A telephone text in the page's layout, "(555) 012-3456", digits not typed shown as "_".
std::string phone(std::string_view text) {
  static constexpr int kCells[10] = {1, 2, 3, 6, 7, 8, 10, 11, 12, 13};
  std::string s = "(___) ___-____";
  for (std::size_t i = 0; i < text.size() && i < 10; ++i) s[kCells[i]] = text[i];
  return s;
}

const char* statusname(const Application& app) { return app.finished ? "finished" : "unfinished"; }

void printtext(std::FILE* out, const std::string& name, const Application& app, const Entry& it) {
  const Kind& k = *app.kind;
  std::fprintf(out, "%s: %s %s application\n", name.c_str(), statusname(app), k.who);
  if (!it.doubt.empty()) std::fprintf(out, "  Not to be trusted: %s\n", shown(it.doubt).c_str());
  if (!it.time.empty())
    std::fprintf(out, "  Received  %s%s%s%s%s\n", shown(it.time).c_str(),
                 it.via.empty() ? "" : " via ", shown(it.via).c_str(),
                 it.peer.empty() ? "" : " from ", shown(it.peer).c_str());
  if (!it.continues.empty() && it.continues != it.name)
    std::fprintf(out, "  Continues %s, which its session left unfinished\n",
                 shown(it.continues).c_str());
  if (!it.supersededby.empty())
    std::fprintf(out, "  Superseded by %s\n", shown(it.supersededby).c_str());
  const int comments = k.n - kCommentsN;
  int column = 0;  // the values line up after the kind's longest label
  for (int i = 0; i < comments; ++i)
    column = std::max(column, static_cast<int>(std::strlen(label(k, i).text)));
  for (int i = 0; i < comments; ++i) {
    const std::string_view text = app.texts[i];
    if (text.empty()) {
      std::fprintf(out, "  %s\n", label(k, i).text);
      continue;
    }
    const std::string value = k.fields[i].type == 3 ? phone(text) : std::string(text);
    std::fprintf(out, "  %-*s  %s\n", column, label(k, i).text, value.c_str());
  }
  std::fputs("  Comments\n", out);
  for (int i = comments; i < k.n; ++i) {
    if (!app.texts[i].empty()) std::fputs("    ", out);
    std::fwrite(app.texts[i].data(), 1, app.texts[i].size(), out);
    std::fputc('\n', out);
  }
  for (const WorkFile& w : it.works)
    std::fprintf(out, "  Work  %s  %lld bytes  sha256 %s\n", shown(w.name).c_str(), w.bytes,
                 shown(w.sha256).c_str());
  if (!it.mark.mark.empty())
    std::fprintf(out, "  Review  %s by %s at %s%s%s\n", shown(it.mark.mark).c_str(),
                 shown(it.mark.staff).c_str(), shown(it.mark.time).c_str(),
                 it.mark.note.empty() ? "" : ": ", shown(it.mark.note).c_str());
}

// The length of the UTF-8 character that `s` begins with, or 0 when its first bytes are not
// one: the well-formed sequences of the Unicode standard, so no overlong form, no surrogate and
// nothing above U+10FFFF.
std::size_t utf8len(std::string_view s) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  const unsigned c = byte(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

// Appends `s` to `j` as a JSON string: UTF-8 as it is, with a quote, a backslash, the control
// characters (\b \t \n \f \r, the others as \u00XX) and the direction controls (U+202A to
// U+202E, U+2066 to U+2069, as \uXXXX) escaped, and each byte that is not part of a UTF-8
// character as \uDCXX, the lone surrogate U+DC80 to U+DCFF that stands for
// byte 0xXX, as a file system's names are carried in other languages' strings.
void jsonstring(std::string& j, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kShort = "\"\\\b\f\n\r\t", kShortLetters = "\"\\bfnrt";
  j += '"';
  while (!s.empty()) {
    // A run of printable ASCII that needs no escape goes in whole.
    std::size_t plain = 0;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' &&
           s[plain] != '\\')
      ++plain;
    j.append(s.data(), plain);
    s.remove_prefix(plain);
    if (s.empty()) break;
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t n = 1;
    if (const std::size_t e = kShort.find(s[0]); e != std::string_view::npos) {
      j += '\\';
      j += kShortLetters[e];
    } else if (c < 0x20 || (n = utf8len(s)) == 0) {
      n = 1;
      j += c < 0x20 ? "\\u00" : "\\udc";
      j += kHex[c >> 4];
      j += kHex[c & 15];
    } else if (const unsigned cp = n == 3 ? (c & 15u) << 12 | (s[1] & 63u) << 6 | (s[2] & 63u) : 0;
               (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      // The direction controls, which would turn the text of a line around where it is shown.
      j += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) j += kHex[cp >> shift & 15];
    } else {
      j.append(s.data(), n);
    }
    s.remove_prefix(n);
  }
  j += '"';
}

// One application as one JSON object on a line, written as it is made:
// {"file":...,"kind":...,"status":...,"time":...,"via":...,"peer":...,
//  "fields":{"handle":{"label":...,"value":...},...},
//  "works":[{"name":...,"bytes":...,"sha256":...,"path":...},...],"review":{...} or null
//  [,"continues":...][,"superseded_by":...][,"account":...][,"warning":...]}
// `j` is the caller's buffer, kept from one object to the next so that it is allocated once.
void printjson(std::FILE* out, std::string_view path, const Application& app, const Entry& it,
               std::string& j) {
  const Kind& k = *app.kind;
  j = "{\"file\":";
  jsonstring(j, path);
  j += ",\"kind\":";
  jsonstring(j, k.name);
  j += ",\"status\":";
  jsonstring(j, statusname(app));
  // What the log says of it (the file's time where there is no log), null where nothing does.
  for (const auto& [key, value] : {std::pair{",\"time\":", &it.time}, std::pair{",\"via\":", &it.via},
                                   std::pair{",\"peer\":", &it.peer}}) {
    j += key;
    if (value->empty())
      j += "null";
    else
      jsonstring(j, *value);
  }
  j += ",\"fields\":{";
  for (int i = 0; i < k.n; ++i) {
    if (i) j += ',';
    jsonstring(j, label(k, i).key);
    j += ":{\"label\":";
    jsonstring(j, label(k, i).text);
    j += ",\"value\":";
    jsonstring(j, app.texts[i]);
    j += '}';
  }
  j += "},\"works\":[";
  for (std::size_t i = 0; i < it.works.size(); ++i) {
    const WorkFile& w = it.works[i];
    j += i ? ",{\"name\":" : "{\"name\":";
    jsonstring(j, w.name);
    j += ",\"bytes\":" + std::to_string(w.bytes) + ",\"sha256\":";
    jsonstring(j, w.sha256);
    j += ",\"path\":";
    jsonstring(j, w.file);  // where it opens from here, as "file" is
    j += '}';
  }
  j += "],\"review\":";
  if (it.mark.mark.empty()) {
    j += "null";
  } else {
    j += "{\"mark\":";
    jsonstring(j, it.mark.mark);
    j += ",\"staff\":";
    jsonstring(j, it.mark.staff);
    j += ",\"time\":";
    jsonstring(j, it.mark.time);
    j += ",\"note\":";
    jsonstring(j, it.mark.note);
    j += '}';
  }
  // Where the log tells it: the account whose log it is, and why the line is not to be trusted;
  // the unfinished file a continued run went on from, and what superseded it.
  for (const auto& [key, value] : {std::pair{",\"continues\":", &it.continues},
                                   std::pair{",\"superseded_by\":", &it.supersededby},
                                   std::pair{",\"account\":", &it.account},
                                   std::pair{",\"warning\":", &it.doubt}}) {
    if (value->empty()) continue;
    j += key;
    jsonstring(j, *value);
  }
  j += "}\n";
  std::fwrite(j.data(), 1, j.size(), out);
}

// Whether a spreadsheet may take a cell as a formula: it begins with = + - or @, or with a tab
// or a carriage return, which some spreadsheets skip before one.
bool formulalike(std::string_view cell) {
  return !cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos;
}

// One CSV record: every field quoted, quotes doubled, CRLF at the end. Unless `exact`, a cell
// that a spreadsheet could take as a formula gets a leading ', which makes it text: the cells
// hold what applicants typed, and that must not run in the staff's spreadsheet.
void csvrecord(std::FILE* out, const std::vector<std::string_view>& fields, bool exact) {
  std::string guarded;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) std::fputc(',', out);
    std::string_view cell = fields[i];
    if (!exact && formulalike(cell)) {
      guarded = '\'';
      cell = guarded.append(cell);
    }
    csv_fwrite(out, cell.data(), cell.size());
  }
  std::fputs("\r\n", out);
}

void printcsv(std::FILE* out, std::string_view path, const Application& app, const Entry& it,
              bool header, bool exact) {
  const Kind& k = *app.kind;
  std::vector<std::string_view> fields = {"file", "kind", "status"};
  if (header) {
    for (int i = 0; i < k.n; ++i) fields.push_back(label(k, i).key);
    fields.push_back("works");
    csvrecord(out, fields, exact);
  }
  fields = {path, k.name, statusname(app)};
  fields.insert(fields.end(), app.texts.begin(), app.texts.end());
  // The works' names, a line each.
  std::string works;
  for (const WorkFile& w : it.works) works += (works.empty() ? "" : "\n") + w.name;
  fields.push_back(works);
  csvrecord(out, fields, exact);
}

// The base name of a path: what follows its last slash.
std::string_view basename(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a file's name says it holds a session's answers kept before the form was finished:
// it ends in "-UNFINISHED.APP" (in either case), which no finished application's name can.
bool unfinishedname(std::string_view path) {
  constexpr std::string_view kEnding = "-UNFINISHED.APP";
  const std::string_view base = basename(path);
  return base.size() >= kEnding.size() &&
         std::equal(kEnding.begin(), kEnding.end(), base.end() - kEnding.size(),
                    [](char a, char b) { return a == (b & ~0x20) || a == b; });
}

// The kind a file's name gives ("Q" + letter + "-", in either case), or 0.
char namedletter(std::string_view path) {
  const std::string_view base = basename(path);
  if (base.size() < 3 || (base[0] != 'Q' && base[0] != 'q') || base[2] != '-') return 0;
  const char letter = static_cast<char>(base[1] & ~0x20);  // upper case
  return std::strchr("AMPS", letter) ? letter : 0;
}

int usage(std::FILE* err, const std::string& what) {
  std::fprintf(err, "qxapp: %s\nTry 'qxapp --help'.\n", what.c_str());
  return 2;
}

}  // namespace

bool readerwanted(int argc, const char* const* argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    for (const char* option : {"--read", "--json", "--csv", "--csv-exact", "--summary"})
      if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

int readapps(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  bool read = false, json = false, csv = false, exact = false, summary = false, options = true;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (options && a == "--")
      options = false;
    else if (options && a == "--read")
      read = true;
    else if (options && a == "--json")
      json = true;
    else if (options && a == "--csv")
      csv = true;
    else if (options && a == "--csv-exact")
      exact = true;
    else if (options && a == "--summary")
      summary = true;
    else if (options && a.size() > 1 && a[0] == '-')
      return usage(err, "unknown option '" + shown(a) + "'");
    else
      files.push_back(argv[i]);
  }
  const char* given = json ? "--json" : csv ? "--csv" : summary ? "--summary" : "--csv-exact";
  if (!read) return usage(err, std::string(given) + " goes with --read");
  if (json && csv) return usage(err, "--json and --csv cannot be used together");
  if (summary && (json || csv)) return usage(err, "--summary cannot be used with --json or --csv");
  if (exact && !csv) return usage(err, "--csv-exact goes with --csv");
  if (files.empty()) return usage(err, "--read needs at least one FILE");

  int status = 0;
  const auto fail = [&](const std::string& name, const std::string& error) {
    std::fflush(out);
    std::fprintf(err, "qxapp: %s: %s\n", name.c_str(), error.c_str());
    status = 1;
  };
  // A log's line that is not to be trusted, on the error stream whatever the format.
  const auto doubted = [&](const Entry& e) {
    std::fflush(out);
    std::fprintf(err, "qxapp: %s: warning: not to be trusted: %s\n", shown(e.file).c_str(),
                 shown(e.doubt).c_str());
  };
  // A folder stands for the applications under it, oldest first.
  std::vector<Entry> entries;
  std::map<std::string, std::map<std::string, Mark>> marks;  // by station folder, read once
  std::map<std::string, std::map<std::string, Entry>> logged;  // the same, from the log
  for (const char* path : files) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      std::vector<Entry> under;
      std::vector<std::pair<std::string, std::string>> untrusted;  // lines given to nobody
      const std::string error = scanfolder(path, under, &untrusted);
      for (const auto& [log, why] : untrusted)
        std::fprintf(err, "qxapp: %s: warning: not to be trusted: %s\n", shown(log).c_str(),
                     shown(why).c_str());
      if (!error.empty())
        fail(shown(path), error);
      else if (under.empty())
        fail(shown(path), "no applications in this folder");
      std::move(under.begin(), under.end(), std::back_inserter(entries));
      continue;
    }
    Entry e;
    e.file = path;
    e.finished = !unfinishedname(path);
    const std::string_view base = basename(path);
    e.name = base;
    const std::string dir = base.size() == std::strlen(path)
                                ? std::string(".")
                                : std::string(path, std::strlen(path) - base.size() - 1);
    e.works = diskworks(dir);
    if (const std::string station = stationof(path, e.key); !station.empty()) {
      e.session = e.key.substr(0, e.key.rfind('/'));
      auto known = marks.find(station);
      if (known == marks.end()) known = marks.emplace(station, loadmarks(station)).first;
      if (const auto it = known->second.find(e.key); it != known->second.end()) e.mark = it->second;
      // The time it came, the way in and the peer, as the station's log has them.
      auto log = logged.find(station);
      if (log == logged.end()) {
        std::vector<Entry> all;
        scanfolder(station, all);
        log = logged.emplace(station, std::map<std::string, Entry>{}).first;
        for (Entry& a : all) log->second.emplace(a.key, std::move(a));
      }
      if (const auto it = log->second.find(e.key); it != log->second.end()) {
        e.time = it->second.time;
        e.t = it->second.t;
        e.via = it->second.via;
        e.peer = it->second.peer;
        e.account = it->second.account;
        e.doubt = it->second.doubt;
        e.superseded = it->second.superseded;
        e.supersededby = it->second.supersededby;
        e.continues = it->second.continues;
      }
    }
    entries.push_back(std::move(e));
  }

  if (summary) {
    // For scripts: tab-separated, a line per application.
    for (const Entry& e : entries) {
      std::string kind = e.kind, handle = e.handle;
      if (e.kind.empty()) {  // a file given by name: its own fields tell
        Application app;
        if (const std::string error = load(e.file.c_str(), app); !error.empty()) {
          fail(shown(e.file), error);
          continue;
        }
        kind = app.kind->name;
        handle = std::string(app.texts[0]);
      }
      std::fprintf(out, "%s\t%s\t%s\t%s\t%zu\t%s\t%s\n",
                   e.time.empty() ? "-" : shown(e.time).c_str(), shown(kind).c_str(),
                   shown(handle).c_str(), statusof(e), e.works.size(),
                   e.mark.mark.empty() ? "new" : shown(e.mark.mark).c_str(), shown(e.file).c_str());
      if (!e.doubt.empty()) doubted(e);
      if (e.missing) fail(shown(e.file), std::strerror(ENOENT));
    }
  } else {
    const Kind* csvkind = nullptr;  // the kind of the CSV's rows, set by its first application
    bool first = true;
    std::string line;  // a JSON object
    for (const Entry& e : entries) {
      const std::string name = shown(e.file);  // for the terminal; JSON and CSV carry the path
      Application app;
      app.finished = e.finished;
      std::string error = load(e.file.c_str(), app);
      if (error.empty() && csv && csvkind && app.kind != csvkind)
        error = format("%s %s application; --csv began with %s ones", app.kind->a, app.kind->who,
                       csvkind->who);
      if (!error.empty()) {
        fail(name, error);
        continue;
      }
      const char letter = namedletter(e.file);
      if (letter && letter != app.kind->letter) {
        std::fflush(out);
        std::fprintf(err, "qxapp: %s: warning: named Q%c-, but holds %s %s application\n",
                     name.c_str(), letter, app.kind->a, app.kind->who);
      }
      if (!e.doubt.empty() && csv) doubted(e);
      if (json)
        printjson(out, e.file, app, e, line);
      else if (csv)
        printcsv(out, e.file, app, e, !csvkind, exact);
      else {
        if (!first) std::fputc('\n', out);
        printtext(out, name, app, e);
      }
      first = false;
      if (csv) csvkind = app.kind;
    }
  }
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(err, "qxapp: cannot write the output: %s\n", std::strerror(errno));
    status = 1;
  }
  return status;
}

std::string loadapp(const std::string& path, AppFile& app) {
  Application a;
  const std::string error = load(path.c_str(), a);
  if (!error.empty()) return error;
  app.letter = a.kind->letter;
  app.texts.assign(a.texts.begin(), a.texts.end());
  return "";
}

}  // namespace qx
