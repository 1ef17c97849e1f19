#include "machine/telnet/telnet_protocol.h"

#include <algorithm>
#include <utility>

namespace qx {

namespace {

std::string cmd(unsigned char verb, unsigned char opt) {
  return {static_cast<char>(TelnetProtocol::kIac), static_cast<char>(verb), static_cast<char>(opt)};
}

// The longest subnegotiation kept; the rest of a longer one is read and dropped.
constexpr std::size_t kMaxSb = 64;

}  // namespace

std::string TelnetProtocol::start() {
  std::string s;
  if (raw_) return s;
  for (unsigned char opt : {kEcho, kSga, kBinary}) {
    us_[opt] = Opt::asked;
    s += cmd(kWill, opt);
  }
  them_[kNaws] = Opt::asked;
  s += cmd(kDo, kNaws);
  return s;
}

bool TelnetProtocol::settled() const {
  if (raw_) return true;
  for (unsigned char opt : {kEcho, kSga, kBinary})
    if (us_[opt] == Opt::asked) return false;
  return them_[kNaws] == Opt::no || (them_[kNaws] == Opt::yes && sized_);
}

void TelnetProtocol::command(unsigned char verb, unsigned char opt, std::string& reply) {
  const bool ours = opt == kEcho || opt == kSga || opt == kBinary;  // the door will do these
  // and take these from the caller (binary only while a transfer wants it)
  const bool theirs = opt == kNaws || opt == kSga || (opt == kBinary && binary_in_);
  // Each request is answered only when it changes an option's state, and an option refused is
  // refused once, so two sides that disagree never loop.
  switch (verb) {
    case kDo:
      if (!ours) {
        if (!std::exchange(refused_us_[opt], true)) reply += cmd(kWont, opt);
      } else if (us_[opt] != Opt::yes) {
        if (us_[opt] == Opt::no) reply += cmd(kWill, opt);
        us_[opt] = Opt::yes;
      }
      break;
    case kDont:
      if (us_[opt] == Opt::yes) reply += cmd(kWont, opt);
      us_[opt] = Opt::no;
      break;
    case kWill:
      if (!theirs) {
        if (!std::exchange(refused_them_[opt], true)) reply += cmd(kDont, opt);
      } else if (them_[opt] != Opt::yes) {
        if (them_[opt] == Opt::no) reply += cmd(kDo, opt);
        them_[opt] = Opt::yes;
      }
      break;
    case kWont:
      if (them_[opt] == Opt::yes) reply += cmd(kDont, opt);
      them_[opt] = Opt::no;
      break;
  }
}

void TelnetProtocol::subnegotiation() {
  // NAWS: width and height, 16 bits each, high byte first. Zero means "not known".
  if (sb_.size() == 5 && static_cast<unsigned char>(sb_[0]) == kNaws) {
    const auto b = [this](std::size_t i) { return static_cast<unsigned char>(sb_[i]); };
    const int cols = b(1) << 8 | b(2), rows = b(3) << 8 | b(4);
    sized_ = true;
    if (cols > 0 && rows > 0 && (cols != cols_ || rows != rows_)) {
      cols_ = cols;
      rows_ = rows;
      resized_ = true;
    }
  }
}

void TelnetProtocol::feed(const char* bytes, std::size_t n, std::string& data, std::string& reply) {
  if (raw_ && binary_in_) {
    data.append(bytes, n);
    after_cr_ = false;
    return;
  }
  if (raw_) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!(after_cr_ && bytes[i] == 0)) data += bytes[i];
      after_cr_ = bytes[i] == '\r';
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (state_ == State::data && !after_cr_) {
      // A run of data without 255 or CR goes in whole: a transfer passes megabytes through.
      std::size_t end = i;
      while (end < n && bytes[end] != static_cast<char>(kIac) && bytes[end] != '\r') ++end;
      data.append(bytes + i, end - i);
      if (end == n) break;
      i = end;
    }
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::data:
        if (b == kIac) {
          state_ = State::iac;
        } else {
          // CR NUL is CR unless the caller sends binary. A request for binary that got no
          // answer counts as agreed: a caller already in that state does not answer (SyncTERM
          // offers binary at connect, and the board before the door may never have answered).
          if (!(after_cr_ && b == 0 && them_[kBinary] == Opt::no)) data += static_cast<char>(b);
          after_cr_ = b == '\r';
        }
        break;
      case State::iac:
        state_ = State::data;
        if (b == kIac) {  // a doubled 255: the byte itself
          data += static_cast<char>(b);
          after_cr_ = false;
        } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
          verb_ = b;
          state_ = State::option;
        } else if (b == kSb) {
          sb_.clear();
          state_ = State::sb;
        }
        // Any other command (NOP, break, interrupt, are-you-there, go-ahead...) is dropped:
        // the caller's commands never act as keys or signals.
        break;
      case State::option:
        command(verb_, b, reply);
        state_ = State::data;
        break;
      case State::sb:
        if (b == kIac)
          state_ = State::sb_iac;
        else if (sb_.size() < kMaxSb)
          sb_ += static_cast<char>(b);
        break;
      case State::sb_iac:
        if (b == kSe) {
          subnegotiation();
          state_ = State::data;
        } else {
          if (b == kIac && sb_.size() < kMaxSb) sb_ += static_cast<char>(b);
          state_ = State::sb;
        }
        break;
    }
  }
}

std::string TelnetProtocol::binary(bool on) {
  binary_in_ = on;
  if (raw_) return "";
  if (on == (them_[kBinary] != Opt::no)) return "";
  them_[kBinary] = on ? Opt::asked : Opt::no;
  return cmd(on ? kDo : kDont, kBinary);
}

void TelnetProtocol::escape(const std::string& bytes, std::string& out) {
  // Runs without a 255 are copied whole: a transfer passes megabytes through here.
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t iac = std::min(bytes.find(static_cast<char>(kIac), at), bytes.size());
    out.append(bytes, at, iac - at);
    if (iac < bytes.size()) out.append(2, static_cast<char>(kIac));
    at = iac + 1;
  }
}

}  // namespace qx
