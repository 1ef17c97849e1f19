// The staff's review: a station folder read from its log, the applications' works and marks, the
// --read --summary lines, marks appended by several reviews at once, the list screen and its
// filters, an application drawn on its own pages, and text-art works drawn into cells (checked
// against ansilove's picture of the same file).
#include <gtest/gtest.h>
#include <png.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "forms/fields.h"
#include "forms/forms.h"
#include "machine/headless.h"
#include "staff/art.h"
#include "staff/folder.h"
#include "staff/reader.h"
#include "staff/review.h"
#include "screen/images.h"
#include "station_fixture.h"
#include "unit/readapps.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using fixture::Station;

// The works of the fixture's second application.
const std::string kAns = "\x1B[0;1;34m\xDB\xDB\x1B[0;44;33m Hi\r\n\xB0\xB1\x1B[0;5;33;41m\xDC";
std::string sunset() {
  return kAns + fixture::sauce("Sunset", "Ace", 1, 1, 40, 2, true, "IBM VGA", kAns.size());
}

// Eight applications from 20:01 to two days later: unfinished ones followed by a finished one
// of the same kind from the same handle (superseded), from the same address (superseded), of
// another kind, or too late (not superseded); works; marks by two staff members.
void makestation(const fs::path& dir) {
  Station s(dir);
  s.add({"2026-12-24T20:01:02Z",
         "20261224-200102-aaa111",
         "artist",
         {"Ace", "Andy", "17"},
         false,
         "10.0.0.5:4000",
         "ssh"});
  const std::string b = s.add({"2026-12-24T20:31:02Z",
                               "20261224-203102-bbb222",
                               "artist",
                               {"ace", "Andy", "17"},
                               true,
                               "10.0.0.5:4100",
                               "ssh",
                               false,
                               {{"SUNSET.ANS", sunset()}, {"notes.txt", "hello\n"}}});
  s.add({"2026-12-24T20:40:00Z",
         "20261224-204000-ccc333",
         "mod_artist",
         {"Beat"},
         false,
         "10.0.0.7:1000",
         "web"});
  const std::string d = s.add({"2026-12-24T21:00:00Z",
                               "20261224-210000-ddd444",
                               "mod_artist",
                               {"Other"},
                               true,
                               "10.0.0.7:2000",
                               "web",
                               false,
                               {{"TUNE.MOD", std::string(300, '\x01')}}});
  s.add({"2026-12-24T21:10:00Z", "20261224-211000-eee555", "site", {"Sysop"}, false, "", ""});
  s.add({"2026-12-24T22:00:00Z",
         "20261224-220000-node3-fff666",
         "programmer",
         {"Coder"},
         false,
         "",
         "",
         true});
  s.add({"2026-12-24T22:30:00Z", "20261224-223000-ggg777", "artist", {"Coder"}, true, "", "ssh"});
  s.add({"2026-12-26T21:09:00Z", "20261226-210900-hhh888", "site", {"Sysop"}, true, "", ""});
  fixture::put(dir / "20261224-203102-bbb222/works/.upload-1", "half a work");
  s.mark("2026-12-25T08:00:00Z", "alice", b, "seen");
  s.mark("2026-12-25T08:05:00Z", "bob", b, "accepted", "Strong colour");
  s.mark("2026-12-25T08:06:00Z", "alice", d, "declined");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string login() { return getpwuid(getuid())->pw_name; }

TEST(ReviewFolder, ApplicationsWorksAndMarksFromTheLog) {
  TempDir dir;
  makestation("st");
  std::vector<Entry> all;
  ASSERT_EQ(scanfolder("st", all), "");
  struct Row {
    const char* name;
    int superseded;
    const char* via;
    std::size_t works;
    const char* mark;
  };
  const Row rows[] = {
      {"QA-ACE-UNFINISHED.APP", 1, "ssh", 0, ""},   // same handle, any case
      {"QA-ACE.APP", -1, "ssh", 2, "accepted"},     // the dot file is no work
      {"QM-BEAT-UNFINISHED.APP", 3, "web", 0, ""},  // same address, another port
      {"QM-OTHER.APP", -1, "web", 1, "declined"},
      {"QS-SYSOP-UNFINISHED.APP", -1, "ssh", 0, ""},   // the finished one came two days later
      {"QP-CODER-UNFINISHED.APP", -1, "door", 0, ""},  // a door's line without "via"
      {"QA-CODER.APP", -1, "ssh", 0, ""},
      {"QS-SYSOP.APP", -1, "ssh", 0, ""},
  };
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(all[i].name, rows[i].name);
    EXPECT_EQ(all[i].superseded, rows[i].superseded);
    EXPECT_EQ(all[i].via, rows[i].via);
    EXPECT_EQ(all[i].works.size(), rows[i].works);
    EXPECT_EQ(all[i].mark.mark, rows[i].mark);
  }
  EXPECT_EQ(all[1].mark.staff, "bob");
  EXPECT_EQ(all[1].mark.note, "Strong colour");
  EXPECT_EQ(all[1].works[0].sha256, fixture::sha256(sunset()));
  EXPECT_EQ(all[1].works[0].file, "st/20261224-203102-bbb222/works/SUNSET.ANS");

  // A work on the disk that the log does not name still shows, after the logged ones.
  fixture::put("st/20261224-203102-bbb222/works/a-late.txt", "late\n");
  std::vector<Entry> again;
  ASSERT_EQ(scanfolder("st", again), "");
  ASSERT_EQ(again[1].works.size(), 3u);
  EXPECT_EQ(again[1].works[2].name, "a-late.txt");
  EXPECT_EQ(again[1].works[2].sha256, fixture::sha256("late\n"));
  fs::remove("st/20261224-203102-bbb222/works/a-late.txt");

  // An application kept twice in one session: the second replaced the first.
  {
    Station twice("st2");
    twice.add({"2026-12-24T20:35:00Z", "20261224-203500-bbb333", "site", {"Twice"}, true, "", ""});
    twice.add({"2026-12-24T20:36:00Z", "20261224-203500-bbb333", "site", {"Twice"}, true, "", ""});
  }
  std::vector<Entry> two;
  ASSERT_EQ(scanfolder("st2", two), "");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].time, "2026-12-24T20:36:00Z");

  // A session folder alone, and a folder of files without a log.
  std::vector<Entry> one;
  ASSERT_EQ(scanfolder("st/20261224-203102-bbb222", one), "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].file, "st/20261224-203102-bbb222/QA-ACE.APP");
  EXPECT_EQ(one[0].mark.mark, "accepted");
  fs::rename("st/applications.jsonl", "st/log");
  std::vector<Entry> files;
  ASSERT_EQ(scanfolder("st", files), "");
  EXPECT_EQ(files.size(), 8u);
  for (const Entry& e : files)
    if (e.name == "QA-ACE.APP") {
      EXPECT_EQ(e.handle, "ace");
      ASSERT_EQ(e.works.size(), 2u);  // from the disk, without the dot file
      EXPECT_EQ(e.works[0].name, "SUNSET.ANS");
      EXPECT_EQ(e.works[0].sha256, fixture::sha256(sunset()));
      EXPECT_EQ(e.mark.mark, "accepted");
    }
}

TEST(ReviewFolder, ReadSummaryJsonAndText) {
  TempDir dir;
  makestation("st");
  const Result s = qxapp({"--read", "--summary", "st"});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out,
            "2026-12-24T20:01:02Z\tartist\tAce\tsuperseded\t0\tnew\tst/20261224-200102-aaa111/"
            "QA-ACE-UNFINISHED.APP\n"
            "2026-12-24T20:31:02Z\tartist\tace\tfinished\t2\taccepted\tst/20261224-203102-bbb222/"
            "QA-ACE.APP\n"
            "2026-12-24T20:40:00Z\tmod_artist\tBeat\tsuperseded\t0\tnew\tst/20261224-204000-ccc333/"
            "QM-BEAT-UNFINISHED.APP\n"
            "2026-12-24T21:00:00Z\tmod_artist\tOther\tfinished\t1\tdeclined\tst/20261224-210000-"
            "ddd444/QM-OTHER.APP\n"
            "2026-12-24T21:10:00Z\tsite\tSysop\tunfinished\t0\tnew\tst/20261224-211000-eee555/"
            "QS-SYSOP-UNFINISHED.APP\n"
            "2026-12-24T22:00:00Z\tprogrammer\tCoder\tunfinished\t0\tnew\tst/20261224-220000-node3-"
            "fff666/QP-CODER-UNFINISHED.APP\n"
            "2026-12-24T22:30:00Z\tartist\tCoder\tfinished\t0\tnew\tst/20261224-223000-ggg777/"
            "QA-CODER.APP\n"
            "2026-12-26T21:09:00Z\tsite\tSysop\tfinished\t0\tnew\tst/20261226-210900-hhh888/"
            "QS-SYSOP.APP\n");

  // JSON of the whole folder, oldest first, each with its works and latest mark.
  const Result j = qxapp({"--read", "--json", "st"});
  EXPECT_EQ(j.status, 0) << j.err;
  const auto ls = lines(j.out);
  ASSERT_EQ(ls.size(), 8u);
  const auto second = nlohmann::json::parse(ls[1]);
  EXPECT_EQ(second["file"], "st/20261224-203102-bbb222/QA-ACE.APP");
  EXPECT_EQ(second["time"], "2026-12-24T20:31:02Z");
  EXPECT_EQ(second["via"], "ssh");
  EXPECT_EQ(second["peer"], "10.0.0.5:4100");
  EXPECT_EQ(
      second["works"],
      nlohmann::json::parse(R"([{"name":"SUNSET.ANS","bytes":)" + std::to_string(sunset().size()) +
                            R"(,"sha256":")" + fixture::sha256(sunset()) +
                            R"(","path":"st/20261224-203102-bbb222/works/SUNSET.ANS"},)"
                            R"({"name":"notes.txt","bytes":6,"sha256":")" +
                            fixture::sha256("hello\n") +
                            R"(","path":"st/20261224-203102-bbb222/works/notes.txt"}])"));
  EXPECT_EQ(second["review"], nlohmann::json::parse(R"({"mark":"accepted","staff":"bob",)"
                                                    R"("time":"2026-12-25T08:05:00Z",)"
                                                    R"("note":"Strong colour"})"));
  EXPECT_TRUE(nlohmann::json::parse(ls[0])["review"].is_null());

  // One file by name: its works from its session folder, its mark, time, way in and peer from
  // the station's logs.
  const Result t = qxapp({"--read", "st/20261224-203102-bbb222/QA-ACE.APP"});
  EXPECT_EQ(t.status, 0) << t.err;
  const auto tl = lines(t.out);
  ASSERT_GE(tl.size(), 3u);
  EXPECT_EQ(tl[1], "  Received  2026-12-24T20:31:02Z via ssh from 10.0.0.5:4100");
  const auto byname =
      nlohmann::json::parse(qxapp({"--read", "--json", "st/20261224-211000-eee555/"
                                                        "QS-SYSOP-UNFINISHED.APP"}).out);
  EXPECT_EQ(byname["time"], "2026-12-24T21:10:00Z");
  EXPECT_EQ(byname["via"], "ssh");  // a line without "via" or "board": the station's sshd
  EXPECT_TRUE(byname["peer"].is_null());
  EXPECT_EQ(tl[tl.size() - 3], "  Work  SUNSET.ANS  " + std::to_string(sunset().size()) +
                                   " bytes  sha256 " + fixture::sha256(sunset()));
  EXPECT_EQ(tl[tl.size() - 2], "  Work  notes.txt  6 bytes  sha256 " + fixture::sha256("hello\n"));
  EXPECT_EQ(tl.back(), "  Review  accepted by bob at 2026-12-25T08:05:00Z: Strong colour");

  // CSV: the works column holds the names, a line each.
  const Result c = qxapp({"--read", "--csv", "st/20261224-203102-bbb222"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find(",\"works\"\r\n"), std::string::npos);
  EXPECT_NE(c.out.find(",\"SUNSET.ANS\nnotes.txt\"\r\n"), std::string::npos);

  EXPECT_EQ(qxapp({"--read", "--summary", "--json", "st"}).status, 2);
}

// What a log or the marks hold reaches the staff's terminal escaped, in every format: no
// control sequence, and in JSON no direction control either.
TEST(ReviewFolder, EveryFieldFromTheLogsIsEscapedInEveryFormat) {
  TempDir dir;
  const std::string osc = "\x1B]0;owned\x07", rlo = "\xE2\x80\xAE", lri = "\xE2\x81\xA6";
  std::string key;
  {
    Station s("st");
    key = s.add({"2026-12-24T10:00:00Z", "20261224-100000-aaa111", "site", {"Esc"}, true, "", ""});
    nlohmann::json work = {{"time", osc},        {"session", "20261224-100000-aaa111"},
                           {"kind", "work"},     {"name", "w" + rlo + osc + ".txt"},
                           {"bytes", 1},         {"sha256", osc + rlo},
                           {"via", osc}};
    s.log += work.dump() + "\n";
    nlohmann::json odd = nlohmann::json::parse(s.log.substr(0, s.log.find('\n')));
    odd["time"] = "2026-12-24T11:00:00Z" + osc;
    odd["kind"] = osc + lri;
    odd["file"] = "QS-ESC.APP";
    s.log += odd.dump() + "\n";
    s.mark(osc, osc + rlo, key, "accepted", osc + lri);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--read", "st"}, {"--read", "--summary", "st"},
        {"--read", "--json", "st"}, {"--read", "st/20261224-100000-aaa111/QS-ESC.APP"}}) {
    const Result r = qxapp(args);
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("owned"), std::string::npos) << r.out;
    for (const std::string& bad : {std::string("\x1B"), std::string("\x07"), rlo, lri})
      EXPECT_EQ((r.out + r.err).find(bad), std::string::npos) << r.out;
  }
  const Result j = qxapp({"--read", "--json", "st"});
  EXPECT_NE(j.out.find(R"(\u001b]0;owned\u0007\u202e)"), std::string::npos) << j.out;
}

// A station folder of root's with account folders, as the package's accounts make them: each
// log's lines are its owner's; a line naming a session folder of another account's, and a log in
// a folder named after another account, are not trusted; the log of an earlier version (root's,
// in the station folder itself) is read as it was.
TEST(ReviewFolder, EachLineIsItsLogsOwnersAndDoubtedWhereItClaimsAnothersSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to several accounts";
  TempDir dir;
  constexpr uid_t kApply = 65530, kBoard = 65531, kPlanter = 65532;  // accounts without names
  const std::string apply = std::to_string(kApply), board = std::to_string(kBoard),
                    planter = std::to_string(kPlanter);
  {
    Station old("st");
    old.add({"2026-12-24T10:00:00Z", "20261224-100000-aaa111", "site", {"Old"}, true, "", "ssh"});
    Station a("st/" + apply), b("st/" + board), p("st/" + planter);
    a.add({"2026-12-24T11:00:00Z", "20261224-110000-bbb222", "site", {"Own"}, true, "", "ssh"});
    // A line in the board's log for the session of apply's, and one for a work of it.
    b.add({"2026-12-24T12:00:00Z", "../" + apply + "/20261224-110000-bbb222", "site", {"Up"}, true, "", ""});
    b.add({"2026-12-24T12:00:01Z", "20261224-120000-ccc333", "site", {"Forged"}, true, "", "ssh",
           false, {{"junk.txt", "junk"}}});
    // And one for a link to that session, planted in the board's folder.
    b.log += R"({"time":"2026-12-24T12:00:02Z","session":"20261224-120002-eee555",)"
             R"("file":"QS-OWN.APP","kind":"site","handle":"Linked","status":"finished"})"
             "\n";
    // Works for apply's session: by a path to it, and by its name, which no folder of the
    // board's has.
    for (const std::string& session :
         {"../" + apply + "/20261224-110000-bbb222", std::string("20261224-110000-bbb222")})
      b.log += nlohmann::json({{"time", "2026-12-24T12:00:03Z"},
                               {"session", session},
                               {"kind", "work"},
                               {"name", "forged.ans"},
                               {"bytes", 1},
                               {"sha256", "x"},
                               {"via", "ssh"}})
                   .dump() +
               "\n";
    p.add({"2026-12-24T13:00:00Z", "20261224-130000-ddd444", "site", {"Planted"}, true, "", ""});
  }
  const auto own = [](const std::string& path, uid_t uid) {
    ASSERT_EQ(system(("chown -R " + std::to_string(uid) + " " + path).c_str()), 0);
  };
  own("st/" + apply, kApply);
  own("st/" + board, kBoard);
  own("st/" + board + "/20261224-120000-ccc333", kApply);  // the session claimed is apply's
  own("st/" + planter, kBoard);                            // made by the board under another's name
  const std::string link = "st/" + board + "/20261224-120002-eee555";
  ASSERT_EQ(symlink(("../" + apply + "/20261224-110000-bbb222").c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kBoard, static_cast<gid_t>(-1)), 0);
  // A works folder that is a link: what it leads to is no session's works.
  fs::create_directory("elsewhere");
  fixture::put("elsewhere/passwd", "x");
  fs::create_directory_symlink("../../../elsewhere", "st/" + planter + "/20261224-130000-ddd444/works");
  std::vector<Entry> all;
  std::vector<std::pair<std::string, std::string>> untrusted;
  ASSERT_EQ(scanfolder("st", all, &untrusted), "");
  ASSERT_EQ(all.size(), 5u);  // the lines for apply's session are no lines of the board's
  const std::string blog = "st/" + board + "/applications.jsonl";
  const std::string names = "the log of " + board + " names ";
  EXPECT_EQ(untrusted, (std::vector<std::pair<std::string, std::string>>{
                           {blog, names + "../" + apply +
                                      "/20261224-110000-bbb222, which is "
                                      "no name of a session folder"},
                           {blog, names + "20261224-110000-bbb222, a session folder in " + apply +
                                      "/, not in its own folder"}}));
  struct Row {
    const char* handle;
    std::string account, doubt, key;
  } rows[] = {
      {"Old", "", "", "20261224-100000-aaa111/QS-OLD.APP"},
      {"Own", apply, "", apply + "/20261224-110000-bbb222/QS-OWN.APP"},
      {"Forged", board, "the log of " + board + " names a session folder of " + apply + "'s",
       board + "/20261224-120000-ccc333/QS-FORGE.APP"},
      {"Linked", board, "the log of " + board + " names a link, not a session folder",
       board + "/20261224-120002-eee555/QS-OWN.APP"},
      {"Planted", board, "the folder " + planter + " and its log are " + board + "'s",
       planter + "/20261224-130000-ddd444/QS-PLANT.APP"},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].handle);
    EXPECT_EQ(all[i].handle, rows[i].handle);
    EXPECT_EQ(all[i].account, rows[i].account);
    EXPECT_EQ(all[i].doubt, rows[i].doubt);
    EXPECT_EQ(all[i].key, rows[i].key);
  }
  EXPECT_TRUE(all[4].works.empty());
  EXPECT_TRUE(all[1].works.empty());  // the board's forged works are given to nobody
  // The staff are told in every format; an account folder and a session folder in it alone.
  const Result text = qxapp({"--read", "st"}), json = qxapp({"--read", "--json", "st"}),
               summary = qxapp({"--read", "--summary", "st"});
  EXPECT_NE(text.out.find("  Not to be trusted: the log of " + board), std::string::npos);
  EXPECT_NE(json.out.find("\"account\":\"" + board + "\",\"warning\":\"the log of "),
            std::string::npos);
  EXPECT_NE(summary.err.find("QS-FORGE.APP: warning: not to be trusted: the log of "),
            std::string::npos)
      << summary.err;
  for (const Result* r : {&text, &json, &summary})
    for (const auto& [log, why] : untrusted)
      EXPECT_NE(r->err.find(log + ": warning: not to be trusted: " + why), std::string::npos)
          << r->err;
  EXPECT_EQ(json.out.find("forged.ans"), std::string::npos);
  std::vector<Entry> one, session;
  ASSERT_EQ(scanfolder("st/" + apply, one), "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].key, rows[1].key);
  ASSERT_EQ(scanfolder("st/" + rows[1].key.substr(0, rows[1].key.rfind('/')), session), "");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].key, rows[1].key);
  std::string key;
  EXPECT_EQ(stationof("st/" + rows[1].key, key), "st/" + apply + "/20261224-110000-bbb222/../..");
  EXPECT_EQ(key, rows[1].key);
}

TEST(ReviewMarks, TwoReviewsAtOnceAndAShortWriteUndone) {
  TempDir dir;
  fs::create_directory("st");
  constexpr int kReviews = 2, kEach = 200;
  std::vector<pid_t> kids;
  for (int k = 0; k < kReviews; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string note(100 + k * 900, static_cast<char>('a' + k));  // lines of two sizes
      for (int i = 0; i < kEach; ++i)
        if (appendmark("st", "S" + std::to_string(k) + "/QA-X.APP", "seen", note) != 0) _exit(1);
      _exit(0);
    }
    kids.push_back(pid);
  }
  expect_exited_zero(kids);
  int counts[kReviews] = {};
  for (const std::string& l : lines(slurp("st/reviews.jsonl"))) {
    const auto j = nlohmann::json::parse(l);  // throws on a line torn by the other review
    EXPECT_EQ(j["staff"], login());
    ++counts[j["path"].get<std::string>()[1] - '0'];
  }
  for (int c : counts) EXPECT_EQ(c, kEach);

  // A write cut short by the file size limit leaves the file as it was.
  const std::string before = slurp("st/reviews.jsonl");
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{static_cast<rlim_t>(before.size() + 10),
                     static_cast<rlim_t>(before.size() + 10)};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(appendmark("st", "S9/QA-X.APP", "accepted", "cut short") == 0 ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(slurp("st/reviews.jsonl"), before);
}

// Texts typed into every field of a form's first page, each valid for its kind.
std::vector<std::string> answers(const FormField* fields, int n, const char* abbreviation) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    const FormField& f = fields[i];
    std::string t;
    if (i == 6)
      t = "GA";
    else if (i == 9 && abbreviation)
      t = abbreviation;
    else if (f.type == 3)
      t = i % 2 ? "5550123456" : "55501";
    else if (f.type == 5)
      t = "y";
    else if (f.type == 1)
      t = std::string("9 87654").substr(0, static_cast<std::size_t>(f.xend - f.xstart + 1));
    else
      t = ("Field " + std::to_string(i) + " text")
              .substr(0, static_cast<std::size_t>(f.xend - f.xstart + 1));
    v.push_back(t);
  }
  return v;
}

TEST(ReviewPages, AnApplicationOnItsPagesIsTheFormsOwnScreen) {
  struct Form {
    void (*run)(Pc&);
    char letter;
    int n, p;
    const FormField* fields;
    const char* abbreviation;
  };
  const Form forms[] = {
      {ansiartapp, 'A', artN, artP, artfields.data(), "ZZ"},
      {modapp, 'M', modN, modP, modfields.data(), "Q7"},
      {progapp, 'P', progN, progP, progfields.data(), nullptr},
      {siteapp, 'S', siteN, siteP, sitefields.data(), nullptr},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.letter);
    TempDir dir;
    const std::vector<std::string> texts = answers(form.fields, form.n, form.abbreviation);
    // The form itself, typed into up to the comments page, then PgUp: page 1 drawn again with
    // the answers, as it waits for a key in its last field.
    HeadlessMachine m;
    Pc pc(m);
    pc.dofade = 0;
    std::size_t codes = 0;
    for (int i = 0; i < form.p; ++i) {
      m.type(texts[static_cast<std::size_t>(i)]);
      m.keys({9});
      codes += texts[static_cast<std::size_t>(i)].size() + 1;
    }
    m.ext(73);
    m.ext(72);
    std::vector<std::array<Cell, kCols * kRows>> screens;
    m.on_getch = [&] { screens.push_back(m.video()); };
    try {
      form.run(pc);
    } catch (const RunEnded&) {
    }
    ASSERT_GE(screens.size(), codes + 3);
    const auto& own = screens[codes + 2];
    AppFile app{form.letter, texts};
    HeadlessMachine shown;
    Pc dpc(shown);
    drawapp(dpc, app, 1);
    const FormField& last = form.fields[form.p - 1];  // still in the editor's colours there
    for (int row = 2; row <= kRows; ++row)
      for (int col = 1; col <= kCols; ++col) {
        if (row == last.y && col >= last.xstart - 1 && col <= last.xend + 4) continue;
        EXPECT_EQ(shown.at(col, row), own[static_cast<std::size_t>((row - 1) * kCols + col - 1)])
            << col << "," << row;
      }
    // Page 2: the comments page with the comment lines in the colours of fields not edited.
    app.texts[static_cast<std::size_t>(form.n - 4)] = "Why not?";
    for (int i = form.n - 3; i < form.n; ++i) app.texts[static_cast<std::size_t>(i)].clear();
    drawapp(dpc, app, 2);
    for (int row = 1; row <= kRows; ++row)
      for (int col = 1; col <= kCols; ++col) {
        const std::size_t k = static_cast<std::size_t>((row - 1) * kCols + col - 1) * 2;
        Cell want{COMSCRN[k], COMSCRN[k + 1]};
        if (row == comments[0].y && col >= comments[0].xstart && col < comments[0].xstart + 8)
          want = Cell{static_cast<std::uint8_t>("Why not?"[col - comments[0].xstart]), 8};
        EXPECT_EQ(shown.at(col, row), want) << col << "," << row;
      }
  }
}

// The text of row `row` of the machine's screen.
std::string rowtext(const Machine& m, int row) {
  std::string s;
  for (int col = 1; col <= kCols; ++col) s += static_cast<char>(m.at(col, row).ch);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(ReviewScreens, ListFiltersOpenAndMark) {
  TempDir dir;
  makestation("st");
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<Entry> all;
  ASSERT_EQ(scanfolder("st", all), "");
  HeadlessMachine m;
  Pc pc(m);
  std::vector<std::vector<std::string>> lists;  // the list's rows at each key read on it
  std::vector<std::string> keylines;            // row 25 at each key read on a page of it
  m.on_getch = [&] {
    if (rowtext(m, 2).find("When") == std::string::npos) {
      keylines.push_back(rowtext(m, 25));
      return;
    }
    std::vector<std::string> rows;
    for (int r = 4; r <= 22 && !rowtext(m, r).empty(); ++r) rows.push_back(rowtext(m, r));
    rows.push_back(rowtext(m, 24));
    lists.push_back(rows);
  };
  m.type("nnukkkkk");  // new only, off; unfinished only; MOD artist only, then every kind again
  m.keys({13});        // opens the newest
  m.type("a");
  m.keys({27});
  m.keys({27});
  review(pc, "st", std::move(all));
  ASSERT_EQ(lists.size(), 10u);
  // Page 1 of the application opened, then page 2 once it was marked: each says its keys.
  EXPECT_EQ(keylines, (std::vector<std::string>{
                          " PgDn comments  W works  A accept  D decline  C note  Esc list",
                          " PgUp PgDn pages  W works  A accept  D decline  C note  Esc list"}));
  EXPECT_EQ(lists[0].size(), 9u);
  EXPECT_EQ(lists[0][0],
            " 12-26 21:09  site        Sysop                finished      0  ssh   new");
  EXPECT_EQ(lists[0][6],
            " 12-24 20:31  artist      ace                  finished      2  ssh   accepted*");
  EXPECT_EQ(lists[0][7],
            " 12-24 20:01  artist      Ace                  superseded    0  ssh   new");
  EXPECT_EQ(lists[0].back(), " 8 of 8 shown: all   * with a note");
  EXPECT_EQ(lists[1].back(), " 6 of 8 shown: new only   * with a note");
  EXPECT_EQ(lists[2].back(), " 8 of 8 shown: all   * with a note");
  EXPECT_EQ(lists[3].back(), " 4 of 8 shown: unfinished only   * with a note");
  EXPECT_EQ(lists[5].size(), 2u);
  EXPECT_EQ(lists[5][0],
            " 12-24 20:40  MOD artist  Beat                 superseded    0  web   new");
  EXPECT_EQ(lists[5].back(), " 1 of 8 shown: unfinished only, MOD artist only   * with a note");
  EXPECT_EQ(lists[8].back(), " 4 of 8 shown: unfinished only   * with a note");
  // The cursor stayed on the site application shown last, which was opened (seen) and
  // accepted, as the user running the review.
  EXPECT_EQ(lists[9][1],
            " 12-24 21:10  site        Sysop                unfinished    0  ssh   accepted");
  const auto marks = lines(slurp("st/reviews.jsonl"));
  ASSERT_EQ(marks.size(), 5u);
  const auto seen = nlohmann::json::parse(marks[3]), accepted = nlohmann::json::parse(marks[4]);
  EXPECT_EQ(seen["mark"], "seen");
  EXPECT_EQ(seen["path"], "20261224-211000-eee555/QS-SYSOP-UNFINISHED.APP");
  EXPECT_EQ(seen["staff"], login());
  EXPECT_EQ(accepted["mark"], "accepted");
  // Nothing but the marks changed.
  EXPECT_EQ(fixture::sha256(slurp("st/20261224-203102-bbb222/works/SUNSET.ANS")),
            fixture::sha256(sunset()));
}

// A finished application the log tells of but whose file is not there (lost, or a line made up
// in a writer's own log) is shown as missing, said on the error stream with status 1, and does
// not stand in the place of the unfinished application of the same handle before it.
TEST(ReviewFolder, AnApplicationWhoseFileIsNotThereIsMissing) {
  TempDir dir;
  {
    Station s("st");
    s.add({"2026-12-24T20:01:02Z", "20261224-200102-aaa111", "artist", {"Ghost"}, false, "", "ssh"});
    const std::string gone =
        s.add({"2026-12-24T20:31:02Z", "20261224-203102-bbb222", "artist", {"Ghost"}, true, "",
               "web"});
    fs::remove(fs::path("st") / gone);
  }
  const Result r = qxapp({"--read", "--summary", "st"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "2026-12-24T20:01:02Z\tartist\tGhost\tunfinished\t0\tnew\tst/20261224-200102-aaa111/"
            "QA-GHOST-UNFINISHED.APP\n"
            "2026-12-24T20:31:02Z\tartist\tGhost\tmissing\t0\tnew\tst/20261224-203102-bbb222/"
            "QA-GHOST.APP\n");
  EXPECT_NE(r.err.find("st/20261224-203102-bbb222/QA-GHOST.APP: No such file or directory"),
            std::string::npos)
      << r.err;

  std::vector<Entry> all;
  ASSERT_EQ(scanfolder("st", all), "");
  setenv("TZ", "UTC", 1);
  tzset();
  HeadlessMachine m;
  Pc pc(m);
  std::vector<std::string> rows;
  m.on_getch = [&] {
    for (int r = 4; r <= 5; ++r) rows.push_back(rowtext(m, r));
  };
  m.keys({27});
  review(pc, "st", std::move(all));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      " 12-24 20:31  artist      Ghost                missing       0  web   new",
                      " 12-24 20:01  artist      Ghost                unfinished    0  ssh   new"}));
}

// Draws `bytes` as the work `name` and gives its cells row by row.
Art art(const std::string& name, const std::string& bytes) { return drawart(name, bytes); }

TEST(ReviewArt, AnsiBinAndXbinIntoCells) {
  // The fixture's work: SAUCE says 40 columns and iCE colours.
  const Art a = art("SUNSET.ANS", sunset());
  EXPECT_EQ(a.width, 40);
  EXPECT_TRUE(a.ice);
  EXPECT_EQ(a.sauce.title, "Sunset");
  EXPECT_EQ(a.sauce.font, "IBM VGA");
  ASSERT_EQ(a.rows(), 2);
  const Cell want[][6] = {
      {{0xDB, 0x09}, {0xDB, 0x09}, {' ', 0x16}, {'H', 0x16}, {'i', 0x16}, {' ', 0x07}},
      {{0xB0, 0x16}, {0xB1, 0x16}, {0xDC, 0xC6}, {' ', 0x07}, {' ', 0x07}, {' ', 0x07}},
  };
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 6; ++c) EXPECT_EQ(a.at(c, r), want[r][c]) << c << "," << r;
  // The bright red background of iCE colours: the half block's colours swapped.
  EXPECT_EQ(screencell(a.at(2, 1), true), (Cell{0xDF, 0x6C}));
  EXPECT_EQ(screencell(a.at(2, 1), false), (Cell{0xDC, 0x46}));

  // Wrapping at the width; bytes after the end-of-file character are no part of the work.
  const Art w = art("w.asc", std::string(85, 'x') + "\x1A\x1B[2Jgarbage");
  ASSERT_EQ(w.rows(), 2);
  EXPECT_EQ(w.at(4, 1).ch, 'x');
  EXPECT_EQ(w.at(5, 1).ch, ' ');
  // Cursor moves and a broken sequence: nothing is lost or drawn outside the canvas.
  const Art m = art("m.ans", "\x1B[\x80Z\x1B[3;5HA\x1B[2DB\x1B[99999;99999HC");
  EXPECT_EQ(m.at(0, 0).ch, 0x80);  // the broken sequence's ESC [ is dropped, the rest drawn
  EXPECT_EQ(m.at(1, 0).ch, 'Z');
  EXPECT_EQ(m.at(4, 2).ch, 'A');
  EXPECT_EQ(m.at(3, 2).ch, 'B');
  EXPECT_EQ(m.rows(), 3);  // 'C' lay beyond the most rows drawn

  // BIN: 160 columns unless SAUCE says; XBIN with runs.
  std::string bin;
  for (int i = 0; i < 160 * 2; ++i) bin += i % 2 ? '\x1F' : 'b';
  EXPECT_EQ(art("x.bin", bin).width, 160);
  EXPECT_EQ(art("x.bin", bin).rows(), 1);
  const std::string bin80 = bin + fixture::sauce("", "", 5, 40, 0, 0, false, "", bin.size());
  EXPECT_EQ(art("x.BIN", bin80).width, 80);
  EXPECT_EQ(art("x.BIN", bin80).rows(), 2);
  std::string xb = std::string("XBIN\x1A", 5) + '\x04' + '\0' + '\x02' + '\0' + '\x10' + '\x0C';
  xb += '\xC3';  // both compressed, 4 times
  xb += "Z\x1E";
  xb += '\x43';  // character compressed, 4 times
  xb += "Y\x01\x02\x03\x04";
  const Art x = art("x.xb", xb);
  EXPECT_FALSE(x.palette);
  EXPECT_EQ(x.width, 4);
  EXPECT_TRUE(x.ice);
  ASSERT_EQ(x.rows(), 2);
  EXPECT_EQ(x.at(3, 0), (Cell{'Z', 0x1E}));
  EXPECT_EQ(x.at(2, 1), (Cell{'Y', 0x03}));
  // An XBIN with its own palette (16 colours of three 6-bit parts), raw pairs after it.
  std::string xp = std::string("XBIN\x1A", 5) + '\x01' + '\0' + '\x01' + '\0' + '\x10' + '\x01';
  for (int i = 0; i < 48; ++i)
    xp += static_cast<char>(i % 3 == 0 ? 63 - i / 3 : i % 3 == 1 ? i / 3 : 5);
  xp += "Q\x0F";
  const Art p = art("p.xb", xp);
  ASSERT_TRUE(p.palette);
  EXPECT_EQ(p.colours[0], (Rgb{63, 0, 5}));
  EXPECT_EQ(p.colours[15], (Rgb{48, 15, 5}));
  EXPECT_EQ(p.at(0, 0), (Cell{'Q', 0x0F}));
}

// ansilove's picture of a work: 8 by 16 pixels a cell, RGB.
// `options`: ansilove's own ("-i" for iCE colours, which it does not take from SAUCE).
bool ansilove(const std::string& file, std::vector<std::uint8_t>& rgb, int& width, int& height,
              const std::string& options = "") {
  const std::string png = file + ".png";
  const std::string cmd = "ansilove -q " + options + " -o " + png + " " + file + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
}

TEST(ReviewArt, CellsAgreeWithAnsilove) {
  TempDir dir;
  // Every foreground on every background, in blocks, shades and letters, bold and not.
  std::string ans;
  for (int bg = 0; bg < 8; ++bg) {
    for (int fg = 0; fg < 16; ++fg) {
      ans += "\x1B[0;" + std::string(fg >= 8 ? "1;" : "") + std::to_string(30 + fg % 8) + ";" +
             std::to_string(40 + bg) + "m";
      ans += fg % 3 == 0 ? "\xDB" : fg % 3 == 1 ? "\xB1" : "A";
      ans += " \xDC";
    }
    ans += "\x1B[0m\r\n";
  }
  fixture::put("c.ans", ans);
  std::vector<std::uint8_t> rgb;
  int width = 0, height = 0;
  ASSERT_TRUE(ansilove("c.ans", rgb, width, height));
  const Art a = art("c.ans", ans);
  ASSERT_EQ(width, a.width * 8);
  ASSERT_GE(height / 16, 8);
  const Dac dac = standard_dac();
  const auto colour = [&](int pc) {
    const Rgb v = dac[static_cast<std::size_t>(dac_entry(pc))];
    return std::array<int, 3>{v.r * 255 / 63, v.g * 255 / 63, v.b * 255 / 63};
  };
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 48; ++col) {
      const Cell c = screencell(a.at(col, row), a.ice);
      const auto fg = colour(c.attr & 15), bg = colour(c.attr >> 4 & 7);
      bool sawfg = false, sawbg = false, other = false;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x) {
          const std::size_t p = (static_cast<std::size_t>(row * 16 + y) * width + col * 8 + x) * 3;
          const std::array<int, 3> px{rgb[p], rgb[p + 1], rgb[p + 2]};
          sawfg = sawfg || px == fg;
          sawbg = sawbg || px == bg;
          other = other || (px != fg && px != bg);
        }
      SCOPED_TRACE(std::to_string(col) + "," + std::to_string(row));
      EXPECT_FALSE(other);  // only the cell's two colours
      if (c.ch == ' ') {
        EXPECT_TRUE(sawbg);
      } else if (c.ch == 0xDB) {
        EXPECT_TRUE(sawfg);
      } else {
        EXPECT_TRUE(sawfg && (sawbg || fg == bg));
      }
    }
}

TEST(ReviewArt, IceColoursAgreeWithAnsilove) {
  TempDir dir;
  // Bright red backgrounds (iCE colours, from the SAUCE record) behind blocks and half blocks:
  // the screen shows them with the block's colours swapped, the same picture.
  std::string ans;
  for (int fg = 0; fg < 8; ++fg)
    ans += "\x1B[0;5;" + std::to_string(30 + fg) + ";41m \xDB\xDC\xDF\xDD\xDE";
  ans += "\x1B[0m\r\n";
  fixture::put("ice.ans", ans + fixture::sauce("", "", 1, 1, 80, 1, true, "IBM VGA", ans.size()));
  std::vector<std::uint8_t> rgb;
  int width = 0, height = 0;
  ASSERT_TRUE(ansilove("ice.ans", rgb, width, height, "-i"));
  const Art a = art("ice.ans", slurp("ice.ans"));
  ASSERT_TRUE(a.ice);
  const Dac dac = standard_dac();
  const auto colour = [&](int pc) {
    const Rgb v = dac[static_cast<std::size_t>(dac_entry(pc))];
    return std::array<int, 3>{v.r * 255 / 63, v.g * 255 / 63, v.b * 255 / 63};
  };
  const auto pixel = [&](int x, int y) {
    const std::size_t p = (static_cast<std::size_t>(y) * width + x) * 3;
    return std::array<int, 3>{rgb[p], rgb[p + 1], rgb[p + 2]};
  };
  for (int col = 0; col < 48; ++col) {
    SCOPED_TRACE(col);
    const Cell c = screencell(a.at(col, 0), true);
    // What the cell shows at its four quarters: a half block's half in the foreground.
    for (const auto& [x, y] : {std::pair{1, 2}, {6, 2}, {1, 13}, {6, 13}}) {
      bool fore = c.ch == 0xDB || (c.ch == 0xDC && y > 8) || (c.ch == 0xDF && y < 8) ||
                  (c.ch == 0xDD && x < 4) || (c.ch == 0xDE && x >= 4);
      EXPECT_EQ(pixel(col * 8 + x, y), colour(fore ? c.attr & 15 : c.attr >> 4 & 7))
          << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace qx
