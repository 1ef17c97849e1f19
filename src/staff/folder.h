// A station folder as the staff read it: the applications under it (from the staff's log
// applications.jsonl, or from the files themselves where there is no log), each with its works
// and the staff's latest mark from reviews.jsonl; and the marks appended there. Nothing here
// changes an application, a work or the applications log.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// One work of an application's session, as the staff read it.
struct WorkFile {
  std::string name;  // as kept
  std::string path;  // as the log names it, relative to the station folder ("SESSION/works/NAME")
  std::string file;  // where it can be opened
  long long bytes = 0;
  std::string sha256;  // 64 lower-case hex digits; empty when the log does not say
  std::string via;     // "ssh", "web" or "zmodem"; empty when not known
};

// The staff's latest mark of an application.
struct Mark {
  std::string time;   // UTC, "2026-12-25T01:02:03Z"
  std::string staff;  // login name
  std::string mark;   // "seen", "accepted" or "declined"; empty when never marked
  std::string note;   // one line; may be empty
};

// One application under the folder.
struct Entry {
  std::string time;     // UTC, "2026-12-25T01:02:03Z"
  std::time_t t = 0;    // the same as seconds
  std::string session;  // the session folder's name; empty for a file outside one
  std::string name;     // the file's name, "QA-STEM.APP"
  std::string key;      // the path the marks name it by: "SESSION/NAME", relative to the folder
  std::string file;     // where it can be opened
  std::string kind;     // "site", "artist", "mod_artist", "programmer"; empty when not known
  std::string handle;
  bool finished = true;
  std::string peer;  // "addr:port"; empty when not known
  std::string via;   // "ssh", "web" or "door"
  std::vector<WorkFile> works;
  int superseded = -1;  // the index of the finished application that followed it, or -1
  std::string supersededby;  // that application's key; empty when none did
  std::string continues;  // the unfinished file of its session a continued run went on from
  Mark mark;
  std::string account;  // the account whose log tells of it (the log's owner); empty: not known
  std::string doubt;    // why the log's line is not to be trusted; empty when nothing is amiss
  bool missing = false;  // the log names a file that is not there (lost, or never made)
};

// The applications under `dir`, oldest first: a station folder (it has applications.jsonl, or
// account folders: folders of their own of the accounts that run sessions in a station folder
// of another's, each with its applications.jsonl), one of its account or session folders, or
// any folder of application files. Each log's lines are taken for its owner's: a line that
// names a session folder of another account's, or a log in a folder named after another
// account, gets a doubt. A line given to nobody, since it names a path out of its log's folder
// or a session folder of another account's, adds to `untrusted` (when given) the log's path and
// why, once per log and session. Returns "" or what is wrong.
std::string scanfolder(const std::string& dir, std::vector<Entry>& out,
                       std::vector<std::pair<std::string, std::string>>* untrusted = nullptr);

// The works of the session folder `session`: those the log names (`logged`, as it has them,
// whether or not their files are still there), then the other regular files of its works/
// folder whose names do not start with a dot, by name, with their SHA-256 computed.
std::vector<WorkFile> diskworks(const std::string& session,
                                const std::vector<WorkFile>& logged = {});

// The station folder an application file lies in (the parent of its session folder, when that
// has applications.jsonl, or of its account folder), or "", and the key its marks name it by.
std::string stationof(const std::string& appfile, std::string& key);

// The folder whose reviews.jsonl holds the marks of the applications under `dir`: `dir` itself,
// or the station folder when `dir` is one of its account or session folders.
std::string stationdir(const std::string& dir);

// The latest mark of each application in `dir`/reviews.jsonl, by its key.
std::map<std::string, Mark> loadmarks(const std::string& dir);

// Appends a mark for the application `key` to `dir`/reviews.jsonl, as the user running the
// program (its login name from the password database) at the present time: one line in one
// write under an exclusive lock, a short write undone. Returns 0 or the errno.
int appendmark(const std::string& dir, const std::string& key, const std::string& mark,
               const std::string& note);

// Reads at most `limit` bytes of the regular file `path` (a link is not followed) into `out`;
// false when it cannot be opened as one.
bool readfile(const std::string& path, std::string& out, long limit = 1L << 30);

// The SHA-256 of the file `path` as 64 lower-case hex digits, or "" when it cannot be read.
std::string sha256file(const std::string& path);

// `s` with its ASCII capitals made small letters; other bytes as they are.
std::string lower(std::string_view s);

// How an application stands: "missing", "superseded", "finished" or "unfinished", the first
// that holds.
const char* statusof(const Entry& e);

// The kind's name for people: "artist", "MOD artist", "programmer", "site".
const char* kindshown(const std::string& kind);

// printf into a string of at most 511 characters (a line of the reader or the review).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qx
