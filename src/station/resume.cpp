// The way back to a session: a later run of a session that ended before its form was finished
// goes on with that form, and the applicant may ask what became of an application, both by the
// session's code and under the same bound on wrong codes as works.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <utility>
#include <nlohmann/json.hpp>

#include "forms/formrun.h"
#include "station/station.h"

namespace qx {

namespace {

// The form state of the session folder `sessionfd`: its JSON, or a discarded value when there is
// none that can be trusted (not a regular file of this account's, too long, not JSON).
nlohmann::json readstate(int sessionfd) {
  const int fd =
      ::openat(sessionfd, kFormStateFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nlohmann::json(nlohmann::json::value_t::discarded);
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size <= static_cast<off_t>(kFormStateMax)) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  return nlohmann::json::parse(text, nullptr, false);
}

std::string text(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A form's state as kept when its run ended unfinished, checked as the form would take it:
// false when anything of it is not what a form can hold.
bool continuedof(const nlohmann::json& j, char& letter, Continued& c) {
  const std::string kind = text(j, "kind");
  if (kind.size() != 1 || std::strchr("AMPS", kind[0]) == nullptr) return false;
  letter = kind[0];
  const auto at = j.find("at"), inputs = j.find("inputs");
  if (at == j.end() || !at->is_number_integer() || inputs == j.end() || !inputs->is_array() ||
      inputs->empty() || inputs->size() > 64)
    return false;
  c.inputs.clear();
  for (const auto& v : *inputs) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    if (s.size() >= static_cast<std::size_t>(kFieldSize)) return false;
    for (unsigned char ch : s)
      if (ch < 32 || ch > 126) return false;
    c.inputs.push_back(s);
  }
  c.at = at->get<int>();
  if (c.at < 0 || c.at >= static_cast<int>(c.inputs.size())) return false;
  // The cursor in that field; a state without it continues behind the text.
  if (const auto pos = j.find("pos"); pos != j.end()) {
    const std::size_t length = c.inputs[static_cast<std::size_t>(c.at)].size();
    if (!pos->is_number_integer() || pos->get<long long>() < 0 ||
        pos->get<long long>() > static_cast<long long>(length))
      return false;
    c.pos = pos->get<int>();
  }
  if (const auto insert = j.find("insert"); insert != j.end()) {
    if (!insert->is_boolean()) return false;
    c.insert = insert->get<bool>();
  }
  // "QA-STEM.APP", the stem as the handle gave it (at most five letters and digits), or empty.
  c.appfile = text(j, "appfile");
  if (c.appfile.empty()) return true;
  if (c.appfile.size() < 7 || c.appfile.size() > 12 || c.appfile[0] != 'Q' ||
      c.appfile[1] != letter || c.appfile[2] != '-' ||
      c.appfile.compare(c.appfile.size() - 4, 4, ".APP") != 0)
    return false;
  for (std::size_t i = 3; i < c.appfile.size() - 4; ++i)
    if (!std::isupper(static_cast<unsigned char>(c.appfile[i])) &&
        !std::isdigit(static_cast<unsigned char>(c.appfile[i])))
      return false;
  return true;
}

// "2027-01-04T09:41:07Z" as "2027-01-04 at 09:41 UTC"; as it stands when it is not one.
std::string when(const std::string& iso) {
  if (iso.size() != 20 || iso[10] != 'T') return iso;
  return iso.substr(0, 10) + " at " + iso.substr(11, 5) + " UTC";
}

}  // namespace

std::unique_ptr<StationDesk> StationDesk::reopen(StationSettings s, const std::string& code,
                                                 std::string& error, bool* busy) {
  if (busy) *busy = false;
  auto d = attach(std::move(s), code, error, Use::resume);
  if (!d || !d->takeup(error, busy)) return nullptr;
  return d;
}

bool StationDesk::takeup(std::string& error, bool* busy) {
  // One run of a session at a time: a reopened run holds .live for as long as it lives, and the
  // session's first run holds the folder itself (a connection that dropped without a word keeps
  // it until its run ends).
  livefd_ = ::openat(sessionfd_, ".live", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0600);
  if (livefd_ < 0) {
    ::syslog(LOG_ERR, "qxapp: %s/%s/.live: %s", s_.dir.c_str(), session_.c_str(),
             std::strerror(errno));
    error = "The station cannot continue sessions now; tell the staff.";
    return false;
  }
  if (::flock(livefd_, LOCK_EX | LOCK_NB) != 0 || ::flock(sessionfd_, LOCK_EX | LOCK_NB) != 0) {
    if (busy) *busy = true;
    error = "The session of code " + code_ +
            " is open now (in another window, or a connection not yet closed): it can be "
            "continued once it ends.";
    return false;
  }
  ::flock(sessionfd_, LOCK_SH);  // lives, as a first run does: works may come meanwhile
  const nlohmann::json state = readstate(sessionfd_);
  const std::string status = state.is_object() ? text(state, "status") : "";
  if (status == "finished") {
    error = "The application of code " + code_ + " was received already, as " +
            text(state, "file") + " on " + when(text(state, "time")) +
            ": it is not opened again.";
    return false;
  }
  Continued c;
  char letter = 0;
  if (status != "unfinished" || !continuedof(state, letter, c)) {
    error = "The session of code " + code_ + " left no unfinished form to continue.";
    return false;
  }
  // The session goes on under its own name, and its folder's time says when this run ends.
  attached_ = false;
  entered_ = true;
  stamp_ = session_.substr(0, session_.size() - kCodeLength - 1);
  letter_ = letter;
  resume_letter_ = letter;
  resume_ = std::move(c);
  continues_ = text(state, "file");
  return true;
}

std::string StationDesk::callersession() const {
  if (!s_.caller) return "";
  const int scan = ::dup(dirfd_);
  DIR* dir = scan >= 0 ? ::fdopendir(scan) : nullptr;
  if (dir == nullptr) {
    if (scan >= 0) ::close(scan);
    return "";
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string best;
  // A session folder's name: its start time, a tag perhaps, and the code.
  const auto sessionname = [](const std::string& n) {
    return n.size() > 16 + kCodeLength && std::isdigit(static_cast<unsigned char>(n[0])) &&
           n[8] == '-' && n[n.size() - kCodeLength - 1] == '-';
  };
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!sessionname(name) || name <= best) continue;  // the latest first: names sort by time
    std::string why;
    const int fd = openownfolder(dirfd_, name.c_str(), why);
    if (fd < 0) continue;
    struct stat st {};
    const nlohmann::json state = readstate(fd);
    const bool mine =
        state.is_object() && text(state, "status") == "unfinished" &&
        text(state, "board") == s_.caller->board && state.contains("user_record") &&
        state["user_record"].is_number_integer() &&
        state["user_record"].get<long long>() == s_.caller->user_record;
    const bool ended = mine && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ended) ::flock(fd, LOCK_UN);
    if (ended && ::fstat(fd, &st) == 0 &&
        (now.tv_sec - st.st_mtim.tv_sec) * 1000LL <= s_.code_ms)
      best = name;
    ::close(fd);
  }
  ::closedir(dir);
  return best;
}

char StationDesk::continuing(Pc& pc) {
  if (resume_) return resume_letter_;
  if (candidate_.empty()) return 0;
  const std::string name = std::exchange(candidate_, "");
  // The board told who the caller is: the question, and no code.
  pc.con.textbackground(0);
  pc.con.clrscr();
  centred(pc, 10, 14, "You began an application here that is not finished yet.");
  centred(pc, 12, 15, "Continue it where you stopped?");
  centred(pc, 14, 3, "Y: continue it     N: start anew");
  fadein(pc);
  int key = 0;
  do {
    key = pc.con.getch();
    if (key == 0) key = -pc.con.getch();  // an extended key is no answer
  } while (key != 'y' && key != 'Y' && key != 'n' && key != 'N' && key != 13 && key != 27);
  fadeout(pc);
  pc.con.clrscr();
  if (key != 'y' && key != 'Y' && key != 13) return 0;
  // This run becomes a run of that session.
  std::string why;
  const int fd = openownfolder(dirfd_, name.c_str(), why);
  if (fd < 0) return 0;
  const std::string was_session = session_, was_code = code_;
  sessionfd_ = fd;
  session_ = name;
  code_ = codeof(name.substr(name.size() - kCodeLength));
  std::string error;
  if (!takeup(error, nullptr)) {
    ::syslog(LOG_NOTICE, "qxapp: %s: %s", name.c_str(), error.c_str());
    if (livefd_ >= 0) ::close(livefd_);
    ::close(sessionfd_);
    livefd_ = sessionfd_ = -1;
    entered_ = false;
    attached_ = false;
    session_ = was_session;
    code_ = was_code;
    return 0;
  }
  return resume_letter_;
}

bool StationDesk::status(StationSettings s, const std::string& code, std::string& line) {
  auto d = attach(std::move(s), code, line, Use::status);
  if (!d) return false;
  const bool live = ::flock(d->sessionfd_, LOCK_EX | LOCK_NB) != 0;
  if (!live) ::flock(d->sessionfd_, LOCK_UN);
  const nlohmann::json state = readstate(d->sessionfd_);
  const std::string status = state.is_object() ? text(state, "status") : "";
  if (status == "finished")
    line = "The application " + text(state, "file") + " of code " + d->code_ +
           " was received on " + when(text(state, "time")) + ".";
  else if (live)
    line = "The session of code " + d->code_ + " is open now: its form is not finished yet.";
  else if (status == "unfinished")
    line = "The application of code " + d->code_ +
           " is not finished; its answers are kept. Continue it with: " +
           qx::resumecommand(d->s_, d->code_);
  else
    line = "The session of code " + d->code_ + " kept no application.";
  return true;
}

bool StationDesk::resume(char letter, int n, Continued& c) {
  if (!resume_ || letter != resume_letter_) return false;
  const bool fits = static_cast<int>(resume_->inputs.size()) == n;
  if (fits) c = std::move(*resume_);
  else
    continues_.clear();  // not this form's answers: the form starts empty
  resume_.reset();
  return fits;
}

std::string StationDesk::resumecommand() const {
  return resumable_ && s_.via == "ssh" ? qx::resumecommand(s_, code_) : "";
}

void StationDesk::beforeform(Pc& pc) {
  // From the first form on, the code names the session: its folder is made now (a failure shows
  // when the first file cannot be kept), and a page is told the code.
  if (!entered_) {
    if (const int err = enter(); err != 0)
      ::syslog(LOG_ERR, "qxapp: session folder %s: %s", folder().c_str(), std::strerror(err));
    else if (s_.code_known)
      s_.code_known(code_);
  }
  // Before a drop can happen, an applicant over SSH learns how to come back: rows 23 and 24,
  // under the notice's image.
  if (s_.via != "ssh") return;
  pc.con.textbackground(0);
  centred(pc, 23, 3, "Should the connection drop, your answers are kept: continue with");
  centred(pc, 24, 15, qx::resumecommand(s_, code_));
}

}  // namespace qx
