// A session that ended mid-form, taken up again with its code: the form goes on where it
// stopped and finishes as an uninterrupted run would; what refuses a code, and what the
// applicant is told of an application.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "driver.h"
#include "machine/headless.h"
#include "staff/folder.h"
#include "station/station.h"
#include "unit/readapps.h"
#include "unit/runprogram.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr int kTab = 9, kEnter = 13, kBackspace = 8;
constexpr int kShiftTab = 15, kPgUp = 73, kLeft = 75, kDown = 80, kPgDn = 81, kInsert = 82;

// A key as the headless machine queues it: a code, or with `ext` an extended key's scan code.
struct Key {
  int code;
  bool ext = false;
};

std::vector<Key> typed(const std::string& text) {
  std::vector<Key> v;
  for (char c : text) v.push_back({static_cast<unsigned char>(c)});
  return v;
}

std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the program on `keys` with the desk `d` until they run out.
void run(StationDesk& d, const std::vector<Key>& keys) {
  HeadlessMachine m;
  for (const Key& k : keys) k.ext ? m.ext(k.code) : m.keys({k.code});
  runprogram(m, &d);
}

std::vector<nlohmann::json> loglines(const fs::path& dir) {
  std::vector<nlohmann::json> v;
  std::ifstream in(dir / "applications.jsonl");
  for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
  return v;
}

struct Stream {
  const char* name;
  int downs;  // the form's place in the menu
  std::vector<Key> form;  // from the form's first key to the one that finishes it
  const char* file;       // what it is received as
};

// The same keys, cut at each point of the form and taken up again with the code: the file
// received is the one the whole stream gives, in the session's one folder, and the log's line
// for it names the unfinished file it went on from.
TEST(Resume, AFormCutAtAnyKeyAndContinuedGivesTheSameFile) {
  const Stream streams[] = {
      {"site, back to the handle and over both pages, the cursor moved and overwriting", 4,
       typed("Mr. X-1") + std::vector<Key>{{kTab}} + typed("Jo") +
           std::vector<Key>{{kLeft, true}, {kInsert, true}} + typed("ae") +
           std::vector<Key>{{kInsert, true}, {kLeft, true}} + typed("n") +
           std::vector<Key>{{kTab}, {kShiftTab, true}, {kShiftTab, true}, {kBackspace}} +
           typed("2") + std::vector<Key>{{kTab}, {kTab}} + typed("23") +
           std::vector<Key>{{kEnter}} + typed("555123") + std::vector<Key>{{kPgDn, true}} +
           typed("Hi") + std::vector<Key>{{kPgUp, true}} + typed("4567") +
           std::vector<Key>{{kPgDn, true}} + typed(" there") +
           std::vector<Key>{{kTab}, {kTab}, {kTab}, {kTab}},
       "QS-MRX2.APP"},  // first name "Jane"
      {"artist, the handle never left before page 2", 1,
       typed("ab") + std::vector<Key>{{kPgDn, true}} + typed("x") +
           std::vector<Key>{{kTab}, {kTab}, {kTab}, {kTab}},
       "QA-AB.APP"},
  };
  for (const Stream& st : streams) {
    std::vector<Key> menu(static_cast<std::size_t>(st.downs), Key{kDown, true});
    menu = menu + std::vector<Key>{{kEnter}, {' '}};
    TempDir whole;
    StationSettings s;
    s.dir = whole.path.string();
    std::string error;
    {
      auto d = StationDesk::open(s, error);
      ASSERT_TRUE(d) << error;
      run(*d, menu + st.form);
    }
    std::string want;
    for (const auto& f : fs::recursive_directory_iterator(whole.path))
      if (f.path().filename() == st.file) want = slurp(f.path());
    ASSERT_FALSE(want.empty()) << st.name;
    for (std::size_t cut = 1; cut < st.form.size(); ++cut) {
      SCOPED_TRACE(std::string(st.name) + ", cut after key " + std::to_string(cut));
      TempDir tmp;
      s.dir = tmp.path.string();
      std::string code, folder;
      {
        auto d = StationDesk::open(s, error);
        ASSERT_TRUE(d) << error;
        code = d->code();
        run(*d, menu + std::vector<Key>(st.form.begin(), st.form.begin() + cut));
        folder = d->folder();
        ASSERT_FALSE(d->resumecommand().empty());
      }
      auto again = StationDesk::reopen(s, code, error);
      ASSERT_TRUE(again) << error;
      run(*again, std::vector<Key>(st.form.begin() + cut, st.form.end()));
      EXPECT_EQ(again->folder(), folder);
      EXPECT_EQ(slurp(fs::path(folder) / st.file), want);
      const auto log = loglines(tmp.path);
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0]["status"], "unfinished");
      EXPECT_EQ(log[1]["status"], "finished");
      EXPECT_EQ(log[1]["file"], st.file);
      EXPECT_EQ(log[1]["continues"], log[0]["file"]);
      EXPECT_EQ(log[1]["session"], log[0]["session"]);
    }
  }
}

// A station folder with one session that ended in the middle of a site form.
struct Refusals : ::testing::Test {
  TempDir tmp;
  StationSettings s;
  std::string code, folder;
  Refusals() {
    s.dir = tmp.path.string();
    s.peer = "192.0.2.7:5555";
    s.via = "ssh";
    s.host = "apply@example.org";
    s.port = 2222;
    std::string error;
    auto d = StationDesk::open(s, error);
    EXPECT_TRUE(d) << error;
    code = d->code();
    run(*d, std::vector<Key>(4, {kDown, true}) + std::vector<Key>{{kEnter}, {' '}} + typed("ab"));
    folder = d->folder();
  }
  std::string refusal(const std::string& c) {
    std::string error;
    EXPECT_FALSE(StationDesk::reopen(s, c, error));
    return error;
  }
  std::string status() {
    std::string line;
    EXPECT_TRUE(StationDesk::status(s, code, line)) << line;
    return line;
  }
};

TEST_F(Refusals, OneRunAtATimeAndNeverAReceivedOne) {
  EXPECT_EQ(status(), "The application of code " + code +
                          " is not finished; its answers are kept. Continue it with: ssh -t -p "
                          "2222 apply@example.org resume " + code);
  std::string error;
  {
    auto first = StationDesk::reopen(s, code, error);
    ASSERT_TRUE(first) << error;
    HeadlessMachine m;
    Pc pc(m);
    EXPECT_EQ(first->continuing(pc), 'S');
    EXPECT_NE(refusal(code).find("is open now"), std::string::npos);
    EXPECT_NE(status().find("is open now"), std::string::npos);
    run(*first, std::vector<Key>{{kPgDn, true}, {kTab}, {kTab}, {kTab}, {kTab}});
  }
  EXPECT_TRUE(std::regex_match(
      refusal(code), std::regex("The application of code " + code +
                                " was received already, as QS-AB\\.APP on 20\\d\\d-\\d\\d-\\d\\d at "
                                "\\d\\d:\\d\\d UTC: it is not opened again\\.")));
  EXPECT_NE(status().find("The application QS-AB.APP of code " + code + " was received on 20"),
            std::string::npos);
}

TEST_F(Refusals, WrongExpiredAndGuessedCodes) {
  EXPECT_NE(refusal("K7QW3MZ!").find("There is no code like that"), std::string::npos);
  // Expired: the session ended longer ago than the code lives.
  const timespec old[2] = {{time(nullptr) - 25 * 3600, 0}, {time(nullptr) - 25 * 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
  EXPECT_NE(refusal(code).find("has expired: a session can be continued until 24 hours after"),
            std::string::npos);
  std::string line;
  EXPECT_FALSE(StationDesk::status(s, code, line));
  EXPECT_NE(line.find("has expired"), std::string::npos) << line;
  // Wrong codes count with those of the works: past the bound even the right one is refused.
  std::string wrong = code;
  wrong[0] = wrong[0] == '2' ? '3' : '2';
  for (int i = 0; i < kCodeWrongPerAddress; ++i)
    EXPECT_NE(refusal(wrong).find("No application has the code"), std::string::npos);
  EXPECT_NE(refusal(code).find("Too many wrong codes were given from your address"),
            std::string::npos);
}

// A form state the session did not write as it stands is not taken up: the refusal says there
// is nothing to continue, and nothing of it reaches a form.
TEST_F(Refusals, AStateThatIsNotAFormsIsNotContinued) {
  const std::string good = slurp(fs::path(folder) / kFormStateFile);
  const auto with = [&](const std::string& key, const nlohmann::json& value) {
    nlohmann::json j = nlohmann::json::parse(good);
    j[key] = value;
    return j.dump();
  };
  const std::string cases[] = {
      "",
      "not json",
      with("kind", "X"),
      with("at", 26),
      with("at", -1),
      with("inputs", nlohmann::json::array({std::string(80, 'a')})),
      with("inputs", nlohmann::json::array({"a\x1B]0;x\x07"})),
      with("inputs", nlohmann::json::array({1})),
      with("pos", 3),  // past the end of "ab"
      with("pos", -1),
      with("insert", "yes"),
      with("appfile", "QS-../x.APP"),
      with("appfile", "QA-AB.APP"),
      good + std::string(kFormStateMax, ' '),
  };
  for (const std::string& c : cases) {
    std::ofstream(fs::path(folder) / kFormStateFile, std::ios::trunc) << c;
    EXPECT_EQ(refusal(code),
              "The session of code " + code + " left no unfinished form to continue.")
        << c.substr(0, 60);
  }
  std::ofstream(fs::path(folder) / kFormStateFile, std::ios::trunc) << good;
  std::string error;
  EXPECT_TRUE(StationDesk::reopen(s, code, error)) << error;
}

// The staff see one application: the finished file, the unfinished one superseded by it, and
// the run that finished it as continued, by which way and from where.
TEST_F(Refusals, TheStaffSeeOneApplicationAndTheUnfinishedSuperseded) {
  s.peer = "198.51.100.9:6000";
  std::string error;
  {
    auto again = StationDesk::reopen(s, code, error);
    ASSERT_TRUE(again) << error;
    run(*again, std::vector<Key>{{kPgDn, true}, {kTab}, {kTab}, {kTab}, {kTab}});
  }
  std::vector<Entry> all;
  ASSERT_EQ(scanfolder(tmp.path.string(), all), "");
  ASSERT_EQ(all.size(), 2u);
  const std::string session = fs::path(folder).filename();
  EXPECT_EQ(all[0].name, "QS-AB-UNFINISHED.APP");
  EXPECT_EQ(all[0].superseded, 1);
  EXPECT_EQ(all[0].supersededby, session + "/QS-AB.APP");
  EXPECT_EQ(all[1].continues, "QS-AB-UNFINISHED.APP");
  EXPECT_EQ(all[1].superseded, -1);
  const Result summary = qxapp({"--read", "--summary", tmp.path.string()});
  EXPECT_NE(summary.out.find("\tsuperseded\t0\tnew\t"), std::string::npos) << summary.out;
  const Result text = qxapp({"--read", folder + "/QS-AB.APP"});
  EXPECT_NE(text.out.find(" via ssh from 198.51.100.9:6000\n"
                          "  Continues QS-AB-UNFINISHED.APP, which its session left unfinished\n"),
            std::string::npos)
      << text.out;
  const Result byname = qxapp({"--read", "--json", folder + "/QS-AB-UNFINISHED.APP"});
  const auto j = nlohmann::json::parse(byname.out);
  EXPECT_EQ(j["superseded_by"], session + "/QS-AB.APP");
  EXPECT_EQ(j["peer"], "192.0.2.7:5555");
}

}  // namespace
}  // namespace qx
