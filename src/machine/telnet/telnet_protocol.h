// The telnet protocol between the door and a board's caller: what the door asks for at the
// start, the caller's bytes with its commands and negotiation taken out (answered where an
// answer is due), the window size it reports, and byte 255 doubled on the way out. On a raw
// socket (a board that has taken its own telnet out of the caller's bytes) there is no
// protocol: nothing is asked, every byte is data both ways. A pure filter: it does no I/O.
#pragma once

#include <cstddef>
#include <string>

namespace qx {

class TelnetProtocol {
 public:
  static constexpr unsigned char kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                                 kSb = 250, kSe = 240;
  static constexpr unsigned char kBinary = 0, kEcho = 1, kSga = 3, kNaws = 31;

  // `raw`: the socket carries the caller's bytes as they are, without telnet.
  explicit TelnetProtocol(bool raw = false) : raw_(raw) {}
  bool raw() const { return raw_; }

  // What the door sends first: it echoes (the caller's terminal does not), no go-aheads, its
  // output is 8-bit (code page 437, byte 255 among it), and the caller is asked for its window
  // size.
  std::string start();
  // Takes bytes from the caller: the data (keys) is appended to `data`, answers to its
  // negotiation to `reply`. A CR followed by NUL is a CR alone, unless the caller sends binary
  // (on a raw socket: unless a transfer is running).
  void feed(const char* bytes, std::size_t n, std::string& data, std::string& reply);
  // Every question of start() has been answered (the window size too, when the caller agreed
  // to tell it).
  bool settled() const;
  // The window size the caller last reported; 0 when it has not.
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  // True once after a new window size came.
  bool take_resize() {
    const bool r = resized_;
    resized_ = false;
    return r;
  }

  // What asks the caller to send its bytes untranslated (binary), for a file transfer, or to
  // stop doing so afterwards; empty when nothing needs asking.
  std::string binary(bool on);

  // `bytes` as they go out: byte 255 doubled.
  static void escape(const std::string& bytes, std::string& out);
  // `bytes` as they go to this caller: escaped, or as they are on a raw socket.
  void encode(const std::string& bytes, std::string& out) const {
    if (raw_)
      out += bytes;
    else
      escape(bytes, out);
  }

 private:
  enum class State { data, iac, option, sb, sb_iac };
  // An option's state on one side: off, on, or asked for and not answered yet.
  enum class Opt : unsigned char { no, yes, asked };
  void command(unsigned char verb, unsigned char opt, std::string& reply);
  void subnegotiation();

  bool raw_;
  State state_ = State::data;
  unsigned char verb_ = 0;  // DO, DONT, WILL or WONT waiting for its option byte
  bool after_cr_ = false;   // the last data byte was a CR
  std::string sb_;          // the subnegotiation being read, unescaped
  Opt us_[256] = {};        // the door's side of each option
  Opt them_[256] = {};      // the caller's side
  bool binary_in_ = false;  // the caller's binary is wanted (a transfer is running)
  bool sized_ = false;      // a window size came
  bool resized_ = false;
  int cols_ = 0, rows_ = 0;
  // Options the door refused: a request for one of them again changes nothing and is not
  // answered, so a caller repeating it cannot make the door's replies grow.
  bool refused_us_[256] = {};
  bool refused_them_[256] = {};
};

}  // namespace qx
