// The way back to a session: a later run of a session that ended before its form was finished
// goes on with that form, and the applicant may ask what became of an application, both by the
// session's code and under the same bound on wrong codes as works.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/station.h"

namespace qx {

namespace {

// The form state of the session folder `sessionfd`: its JSON, or a discarded value when there is
// none that can be trusted (not a regular file of this account's, too long, not JSON).
nlohmann::json readstate(int sessionfd) {
  const int fd = ::openat(sessionfd, kFormStateFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
  if (!d) return nullptr;
  // One run of a session at a time: a reopened run holds .live for as long as it lives, and the
  // session's first run holds the folder itself (a connection that dropped without a word keeps
  // it until its run ends).
  d->livefd_ = ::openat(d->sessionfd_, ".live",
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (d->livefd_ < 0) {
    ::syslog(LOG_ERR, "qxapp: %s/%s/.live: %s", d->s_.dir.c_str(), d->session_.c_str(),
             std::strerror(errno));
    error = "The station cannot continue sessions now; tell the staff.";
    return nullptr;
  }
  if (::flock(d->livefd_, LOCK_EX | LOCK_NB) != 0 ||
      ::flock(d->sessionfd_, LOCK_EX | LOCK_NB) != 0) {
    if (busy) *busy = true;
    error = "The session of code " + d->code_ +
            " is open now (in another window, or a connection not yet closed): it can be "
            "continued once it ends.";
    return nullptr;
  }
  ::flock(d->sessionfd_, LOCK_SH);  // lives, as a first run does: works may come meanwhile
  const nlohmann::json state = readstate(d->sessionfd_);
  const std::string status = state.is_object() ? text(state, "status") : "";
  if (status == "finished") {
    error = "The application of code " + d->code_ + " was received already, as " +
            text(state, "file") + ": it is not opened again.";
    return nullptr;
  }
  Continued c;
  char letter = 0;
  if (status != "unfinished" || !continuedof(state, letter, c)) {
    error = "The session of code " + d->code_ + " left no unfinished form to continue.";
    return nullptr;
  }
  // The session goes on under its own name, and its folder's time says when this run ends.
  d->attached_ = false;
  d->stamp_ = d->session_.substr(0, d->session_.size() - kCodeLength - 1);
  d->letter_ = letter;
  d->resume_letter_ = letter;
  d->resume_ = std::move(c);
  d->continues_ = text(state, "file");
  return d;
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
  const std::string head = "Should the connection drop, your answers are kept: continue with";
  const std::string command = qx::resumecommand(s_, code_);
  pc.con.textbackground(0);
  pc.con.gotoxy(1 + (kCols - static_cast<int>(head.size())) / 2, 23);
  pc.con.textcolor(3);
  pc.con.cprintf("%s", head.c_str());
  pc.con.gotoxy(1 + (kCols - static_cast<int>(command.size())) / 2, 24);
  pc.con.textcolor(15);
  pc.con.cprintf("%s", command.c_str());
}

}  // namespace qx
