// The telnet machine: the PC text screen, DAC and keyboard realised on a board's caller's
// socket, a telnet byte stream (or a raw one, where the board has taken its own telnet out of
// the caller's bytes: then no negotiation and no window size). It shares the terminal machine's
// renderer (in ANSI-BBS form) and key decoder; instead of a tty it has the telnet protocol: no
// modes to set and give back, no signals from keys, the window size as the caller reports it
// (80x25 until it does), and the end of the stream or a failed write as loss of carrier.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/telnet/telnet_protocol.h"
#include "machine/terminal/key_decoder.h"
#include "machine/terminal/renderer.h"

namespace qx {

class TelnetMachine : public Machine {
 public:
  // Takes over the caller on the socket `fd` (inherited from the board, or connected to it;
  // left open at the end): negotiates, waiting a moment for the answers, unless `raw`. Null
  // with `error` set when `fd` is not a socket. SIGHUP, SIGTERM, SIGINT and SIGQUIT end the run
  // (the board hanging up).
  static std::unique_ptr<TelnetMachine> open(int fd, std::string& error, bool raw = false);
  ~TelnetMachine() override;

  int getch() override;
  bool kbhit() override;
  void delay(int ms) override;
  bool keywait(int ms) override;
  long clock_ms() const override;
  // The caller's socket passed through to the program (telnet_passthrough.cpp): its commands
  // answered and taken out, byte 255 undoubled from the caller and doubled towards it, binary
  // both ways; keys and the screen start afresh afterwards.
  int lend(const Lending& l) override;

  // The normal end: the first `rows` rows of video memory left on the caller's cleared screen,
  // the cursor under them.
  void finish(int rows);
  // 0 normally, 128 + signal for a signal, 1 when the caller was lost.
  int exit_status() const { return status_; }
  const TermOptions& options() const { return opt_; }
  // The caller's window as it reported it (80x25 when it did not); always known.
  bool window(int& cols, int& rows) const {
    cols = renderer_.cols();
    rows = renderer_.rows();
    return true;
  }

  // How long open() waits for the caller's answers to the negotiation.
  static constexpr int kNegotiateMs = 1000;
  // A caller that takes no byte for this long is lost.
  static constexpr int kStallMs = 30000;
  // The most keys waiting for the program and bytes of replies waiting for the caller: with
  // either full the caller's bytes are not read (its side of the socket fills up and waits), so
  // a caller that sends without reading cannot make the door grow.
  static constexpr std::size_t kMaxKeys = 1024, kMaxReplies = 1024;

 private:
  TelnetMachine(int fd, const TermOptions& options, bool raw);
  // A key decoder as a board's caller's keys need it, at the start and after a lending.
  static KeyDecoder caller_decoder(const TermOptions& options);

  void check_end();                  // throws RunEnded once a signal or the lost caller ended it
  void present();                    // what changed since the last frame, to the caller
  void present_if_due();             // the same, at most about 60 times a second
  void wait_input(long timeout_ms);  // sleeps until input, a signal or the timeout; reads keys
  void read_input();
  bool room() const { return keys_.size() < kMaxKeys && replies_.size() < kMaxReplies; }
  void take_keys();  // what the decoder made of the input, to the keys or acted on
  void send(const std::string& bytes);  // data: 255 doubled, unless the socket is raw
  void send_raw(const std::string& bytes);
  static bool signalled();  // a signal ended the run
  static int wake_fd();     // readable once a signal came
  void quiet();             // the caller's data dropped until it falls silent a moment

  int fd_;
  TermOptions opt_;
  Renderer renderer_;
  KeyDecoder decoder_;
  TelnetProtocol telnet_;
  std::deque<int> keys_;
  std::vector<int> decoded_;
  long last_frame_ms_ = -1000;
  int idle_tests_ = 0;
  bool lost_ = false;     // end of stream, or a write failed
  bool sending_ = false;  // bytes are on their way out: replies wait in replies_
  std::string replies_;
  bool left_ = false;  // the caller, whose window is too small, chose to go back to the board
  bool ended_ = false;
  bool finished_ = false;
  int status_ = 0;
};

}  // namespace qx
