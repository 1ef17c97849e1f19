// The application station: one applicant's session of `qxapp --station DIR`. Its desk keeps
// every application in a folder of the session's own (created with the first file) under DIR,
// or, where DIR belongs to another account, under DIR/ACCOUNT, the folder of the account the
// station runs as; keeps the answers of a form the session ends in as an unfinished
// application, takes the session's works (station/works.h), tells the staff of each file in the
// applications.jsonl beside the session folders and hands it to the operator's command.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forms/desk.h"
#include "station/works.h"

namespace qx {

struct StationSettings {
  std::string dir;            // the station folder (once opened: the account's folder in it)
  long idle_ms = 15 * 60000;  // a session ends after this long without a key
  std::string on_submit;      // program run with the path of each file kept; empty for none
  std::string peer;           // the applicant's address; empty: taken from SSH_CONNECTION
  std::string contact;        // how to send examples of work; empty for the built-in line
  std::string handle;         // the handle every form starts with; empty for none
  std::string tag;            // in the session folder's name after the time; empty for none
  // A bulletin board's caller, when the station runs as the board's door: told in the log.
  struct Caller {
    std::string board;  // the board's name; empty when the drop file has none
    long user_record;   // the caller's record in the board's user file
    int node;           // the board's node the caller is on
  };
  std::optional<Caller> caller;
  // The applicant's terminal as the log names it, and its window size (false when not known);
  // unset: TERM and the size of standard output.
  std::string term;
  std::function<bool(int& cols, int& rows)> window;
  std::string via = "ssh";  // how the applicant came: "ssh", "web" or "door"
  // The works: the host ([USER@]NAME) and port the instructions' command names (empty: apply@
  // this host's name; 0: the port of SSH_CONNECTION, else 22), the bounds per session, and how
  // long the code takes works after the session ends.
  std::string host;
  int port = 0;
  int max_works = 8;
  long long max_work_bytes = 16LL << 20;
  long long max_works_bytes = 48LL << 20;
  long long code_ms = 24LL * 3600 * 1000;
  long long send_ms = 300 * 1000;  // the longest one work may take to arrive
  // Asked once a work's stream has ended, before it is kept: false when its sender is gone (the
  // stream ended because the connection dropped), and nothing is kept. Unset: always there.
  std::function<bool()> sender_here;
  // Told the session's code when the instructions start waiting for works, and "" when they
  // stop: a page that takes works itself shows its place for them meanwhile. Unset: nothing.
  std::function<void(const std::string& code)> works_wanted;
  // Told the session's code when its first form opens (its folder is made then, so the code
  // names it from then on): a page keeps its credential for it. Unset: nothing.
  std::function<void(const std::string& code)> code_known;
};

// The longest contact line the instructions screen has room for.
constexpr std::size_t kContactMax = 68;
// The longest works command the instructions screen has room for.
constexpr std::size_t kWorksCommandMax = 74;

// The instruction screen's lines that tell how to send works: rows 14 to 16, each at most
// kTextWidth from column 8, but row 15 centred in the panel's kInner columns where works are
// asked for; and row 17, the ZMODEM offer (empty where there is none), kTextWidth at most.
constexpr std::size_t kTextWidth = 70, kInner = 74;
struct InstructionLines {
  std::string text[3];
  bool centred = false;  // row 15 is the works' command or way, centred in the panel
  std::string zmodem;
};
// For a session of `s` with the code `code`, after the form of kind `letter`; `entered`: the
// session has its folder (the works have a place to go).
InstructionLines instructionlines(const StationSettings& s, const std::string& code, char letter,
                                  bool entered);

// The file in a session folder that keeps how its last form was left, so a later run can go on
// with it: JSON, {"status":"unfinished","kind":"A","file":...,"at":N,"pos":N,"insert":true,
// "appfile":...,"inputs":[...]} (and a board's caller's "board" and "user_record"), or
// {"status":"finished","file":...,"time":...}.
constexpr char kFormStateFile[] = ".form-state";
// The longest such file read back.
constexpr std::size_t kFormStateMax = 16 << 10;

// The login name of the account the station runs as (its number when it has none).
std::string accountname();
// Opens the folder `name` in the folder `at` without following a link, and only when it belongs
// to the account the station runs as: its descriptor, or -1 with errno and `why` (what is wrong
// with it, for a message) set.
int openownfolder(int at, const char* name, std::string& why);

// Checks `text` as a contact line: empty when it fits, else what is wrong with it.
std::string contacterror(const std::string& text);

class StationDesk : public Desk {
 public:
  // The desk of a new session under `s.dir`. Null, with `error` set, when DIR is not a folder
  // this user can write in or the on-submit command is not a program it can run.
  static std::unique_ptr<StationDesk> open(StationSettings s, std::string& error);
  ~StationDesk() override;

  void notice(Pc& pc, char letter, const char* padded) override;
  void page1(Pc& pc, char letter, const char* handle) override;
  int keep(const std::string& dir, const char* appfile, const Answers& a,
           std::string& saved) override;
  std::string otherdir() const override { return ""; }  // everything stays under DIR
  std::string handle() const override { return s_.handle; }
  void unfinished(const Answers& a) override;
  const std::uint8_t* preapp() const override;
  void instructions(Pc& pc) override;
  void instructionswait(Pc& pc) override;

  // What a code is looked up for: its answers name it.
  enum class Use { works, resume, status };
  // The desk of the session whose code is `code`, for works sent from another process. Null,
  // with `error` the one line for the sender, when no session has the code, its time is up or
  // the station folder cannot be used.
  static std::unique_ptr<StationDesk> attach(StationSettings s, const std::string& code,
                                             std::string& error, Use use = Use::works);
  // The desk of a new run of the session whose code is `code`, which goes on with the form that
  // session left unfinished: as attach() finds it, and only while no other run of it lives and
  // it has a form to go on with. Null, with `error` the one line for the applicant, otherwise.
  // `busy`, when given, is set when the refusal is that another run lives now.
  static std::unique_ptr<StationDesk> reopen(StationSettings s, const std::string& code,
                                             std::string& error, bool* busy = nullptr);
  // The one line that tells the applicant what became of the application of the code `code`
  // (when it was received, or that it is not finished); false with the refusal in `line`.
  static bool status(StationSettings s, const std::string& code, std::string& line);
  char continuing(Pc& pc) override;
  bool resume(char letter, int n, Continued& c) override;
  void beforeform(Pc& pc) override;
  // The session kept a form it can go on with (its last file was an unfinished one), and the
  // command that does so: empty where the session's way in has none.
  std::string resumecommand() const;
  bool resumable() const { return resumable_; }
  // The session's code (station/works.h).
  const std::string& code() const { return code_; }
  // Reads one work from `fd` to its end into the session's works folder, as station/works.h
  // says, and logs it with `via` ("ssh", "web", "zmodem").
  WorkResult receivework(int fd, const std::string& name, const std::string& via);
  // The works kept so far, oldest first, as the folder has them (so works another process kept
  // show too).
  std::vector<Work> works() const;

  // The session folder's name (it exists once a file has been kept) and path.
  const std::string& session() const { return session_; }
  std::string folder() const { return s_.dir + "/" + session_; }
  const StationSettings& settings() const { return s_; }
  // The names of the files kept in this session so far, finished or not, each once.
  const std::vector<std::string>& kept() const { return kept_; }

 private:
  explicit StationDesk(StationSettings s) : s_(std::move(s)) {}
  // The settings checked and completed, and DIR opened (the descriptor, or -1 with `error`).
  static int prepare(StationSettings& s, std::string& error);
  int enter();  // the session folder made; 0 or an errno
  int write(const std::string& name, const Answers& a, bool finished);
  void log(const std::string& name, const Answers& a, bool finished, int err);
  void logwork(const WorkResult& w, const std::string& via);
  void append(const std::string& line);                    // one line to DIR/applications.jsonl
  void submit(const std::string& name);                    // `name` under the session folder
  void worksline(Pc& pc, const std::vector<Work>& works);  // row 25 of the instructions
  // The U key of the instructions: works uploaded with ZMODEM (station/zmodem.cpp), the
  // outcome on row 9.
  void zmodem(Pc& pc);
  void keepstate(const std::string& text);  // the form's state, for a later run
  // Takes up the session folder open as sessionfd_ for this run: locks it as a run of it, and
  // reads how its form was left. False with `error` (and `busy` when another run lives).
  bool takeup(std::string& error, bool* busy);
  // A board's caller: the latest session of the same board and user record that left a form
  // unfinished, ended within the code's time and not running now; empty for none.
  std::string callersession() const;
  bool workskind() const { return letter_ != 'S'; }
  // The session is the web page's: its works come through the page's panel.
  bool page() const { return s_.via == "web"; }

  StationSettings s_;
  int dirfd_ = -1;         // DIR, open
  std::string stamp_;      // the session's start time, UTC, and the tag: 20261222-174307-node3
  std::string code_;       // the session's code
  std::string session_;    // stamp_ and the code in small letters
  bool entered_ = false;   // the session folder exists
  bool attached_ = false;  // a desk for works sent from another process
  int sessionfd_ = -1;     // the session folder, locked shared while the session lives
  char letter_ = 'S';      // the kind of the form last kept
  int livefd_ = -1;        // a reopened session: its lock that no other run takes meanwhile
  std::optional<Continued> resume_;  // the form it goes on with, until the form takes it
  char resume_letter_ = 0;
  std::string continues_;  // the unfinished file the form being run goes on from; empty: none
  bool resumable_ = false;  // the last file kept was unfinished, its state kept with it
  std::string candidate_;  // that session, offered to the caller as the run starts
  std::vector<std::string> kept_;  // the files kept, each once
};

}  // namespace qx
