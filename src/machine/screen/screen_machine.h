// The screen machine: the PC text screen, DAC and keyboard realised for a web page that draws the
// screen itself. It sends what the VGA card held (text cells, palette entries, the cursor) as
// compact binary messages on a packet socket, and takes the keys and pastes the page sends back.
// A web gateway relays the messages between the socket and the page's WebSocket without parsing
// them.
//
// The messages. The socket is one end of socketpair(AF_UNIX, SOCK_SEQPACKET). Byte 0 of each
// message is its type; numbers of more than one byte are little-endian.
//
// Program to page. Each packet is one frame (its CELLS, PALETTE and CURSOR messages one after
// another, FRAME last), or one NOTICE, or one WORKS, or one SESSION:
//   0x01 CELLS    u16 index of the first cell ((row-1)*80 + (col-1), 0..1999), u16 count n
//                 (1..2000), then n (character code, attribute) byte pairs for consecutive cells.
//   0x02 PALETTE  DAC entry 0..255, then r, g, b (components 0..63): one entry. Only the entries
//                 the text colours show through are sent (0-5, 20, 7, 56-63).
//   0x03 CURSOR   column 1..80, row 1..25, shape (0 hidden, 1 solid block, 2 normal underline).
//   0x04 FRAME    the end of the frame: the page shows what it received up to here at once.
//   0x05 NOTICE   UTF-8 text to the end of the packet: a line for the page to show the applicant
//                 (why the session ended), sent before the program closes the socket; one packet
//                 for each line.
//   0x06 WORKS    ASCII text to the end of the packet: the session's code while the screen asks
//                 for examples of work (they may be sent for that code now), empty when it no
//                 longer does. A gateway may read this one packet's type and text: it takes the
//                 works itself and gives the page, in place of the code, its own credential for
//                 them.
//   0x07 SESSION  ASCII text to the end of the packet: the session's code, once as it starts;
//                 empty when a session the page asked to continue cannot be (it was received,
//                 its time is up, there is none). Not for the page: the gateway reads it, keeps
//                 the code and gives the page a credential of its own in its place.
// The first frame is complete: all 2000 cells, the 16 palette entries, the cursor; later frames
// carry what changed. A frame is at most 4,090 bytes (all cells in one CELLS, 16 PALETTE, CURSOR,
// FRAME), so a step of the menu's pulse is one packet of 6 bytes.
//
// Page to program, each packet one message:
//   0x10 KEYS     PC key codes: a plain key is its character code, an extended key 0 followed by
//                 its scan code (Up 0 72). 3 (Ctrl-C) ends the run; 12 (Ctrl-L) asks for a
//                 complete frame.
//   0x11 PASTE    UTF-8 text, taken as a terminal's bracketed paste is: the same codes, marked as
//                 pasted, line breaks as kPastedLineEnd, control characters dropped.
//   0x12 VIEW     one byte: 0 when nobody can see the screen (a tab in the background, a locked
//                 phone, the screen scrolled out of view), 1 when it is seen again. While it is
//                 not seen no frame goes (nor the pulse's steps, nor a fade's): once it is seen
//                 again the next frame carries everything that changed meanwhile. WORKS goes
//                 whether it is seen or not; so do the last frame and a NOTICE, with the frame
//                 still owed before them.
// Any other type, a KEYS message that ends inside an extended key, or a message longer than
// kMaxMessage is dropped.
//
// The end of the stream or a reset is a hang-up: the run ends, as when a terminal hangs up.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/terminal/key_decoder.h"

namespace qx {

// The message types.
enum ScreenMessage : unsigned char {
  kCellsMessage = 0x01,
  kPaletteMessage = 0x02,
  kCursorMessage = 0x03,
  kFrameMessage = 0x04,
  kNoticeMessage = 0x05,
  kWorksMessage = 0x06,
  kSessionMessage = 0x07,
  kKeysMessage = 0x10,
  kPasteMessage = 0x11,
  kViewMessage = 0x12,
};

class ScreenMachine : public Machine {
 public:
  // Takes over the page on `fd`, an AF_UNIX SOCK_SEQPACKET socket (closed with the machine and
  // not passed on to programs the session runs). Null with `error` set when `fd` is not such a
  // socket. SIGHUP, SIGTERM, SIGINT and SIGQUIT end the run.
  static std::unique_ptr<ScreenMachine> open(int fd, std::string& error);
  ~ScreenMachine() override;

  int getch() override;
  bool kbhit() override;
  void delay(int ms) override;
  bool keywait(int ms) override;
  long clock_ms() const override;

  // The normal end: the page left showing the first `rows` rows of video memory on a cleared
  // screen, the cursor under them.
  void finish(int rows);
  // Sends `text` as a NOTICE, after the frame still owed, if the page was shown any (waiting a
  // moment for room).
  void notice(const std::string& text);
  // Sends WORKS with `code`, after the frame still owed (empty: works are no longer asked for).
  void works(const std::string& code);
  // Sends SESSION with `code` (empty: the session asked for cannot be continued).
  void session(const std::string& code);
  // 0 normally, 128 + signal for a signal (Ctrl-C counts as SIGINT), 1 when the page hung up.
  int exit_status() const { return status_; }
  // The page always shows 80x25.
  bool window(int& cols, int& rows) const {
    cols = kCols;
    rows = kRows;
    return true;
  }

  // The longest message taken from the page.
  static constexpr std::size_t kMaxMessage = 4096;
  // Past this many codes waiting, the socket is not read until the program takes some: the
  // page's sends then wait in the kernel.
  static constexpr std::size_t kKeyBound = 4096;
  // The socket's send buffer. The kernel charges each packet with its bookkeeping and doubles
  // the setting; past that (8 KiB) waiting unread, a frame is not taken, so behind a gateway
  // that reads slowly a few frames at most wait in the kernel, never a backlog of a fade's
  // hundreds. A frame that was not taken waits until the socket is writable again (a quarter of
  // that waiting) and then sends the difference against what went.
  static constexpr int kSendBuffer = 4096;
  // How long the end waits for the page to take the last frame and the notice.
  static constexpr long kLastFrameMs = 1000;

 private:
  explicit ScreenMachine(int fd) : fd_(fd) {}

  void service();  // throws RunEnded once a signal, Ctrl-C or the hang-up ended the run
  // Sends what differs from what the page was last sent as one frame. While the socket takes no
  // more, it waits; the next try sends the difference then.
  void present();
  bool cells_shown() const;          // the page was sent every cell as it is now
  bool unchanged() const;            // the page was sent everything: nothing differs
  void present_if_due();             // the same, at most about 60 times a second
  void flush(long bound_ms);         // present, waiting up to bound_ms for room
  void wait_input(long timeout_us);  // sleeps until input, room, a signal or the timeout
  void read_input();                 // the messages waiting on the socket
  void take(const unsigned char* m, std::size_t n);  // one message from the page
  void sleep_owed();
  bool send_message(const std::string& m);      // false when it did not go (no room, or hung up)
  void send_after_frame(const std::string& m);  // after the frame owed, waiting a moment for room
  bool writable() const;                        // the socket has room again

  struct Key {
    int code;     // a PC key code
    bool pasted;  // it came from a paste
  };
  int fd_;
  std::deque<Key> keys_;
  KeyDecoder paste_decoder_;  // turns a paste's text into codes as a terminal's paste is
  std::vector<int> decoded_;
  // What the page was sent, and which of it it has: nothing at first and after Ctrl-L.
  std::array<Cell, kCols * kRows> shown_{};
  std::bitset<kCols * kRows> cell_known_;
  std::array<Rgb, 16> shown_dac_{};
  std::bitset<16> dac_known_;
  int shown_col_ = 0, shown_row_ = 0, shown_shape_ = -1;  // -1: not sent
  bool blocked_ = false;     // the socket took no more: the frame waits for room
  long last_frame_us_ = -1;  // when the last frame went; -1 before the first
  bool key_read_ = false;    // a key was read since the last frame
  int idle_tests_ = 0;       // key tests in a row that found nothing
  // A key test looks at the socket again only this long after the last look.
  static constexpr long kPollGapUs = 1000;
  long polled_us_ = -kPollGapUs;  // when the socket was last looked at
  // Pauses add up; one shorter than kCoalesceUs in all is not slept on its own, nor, up to
  // kQuietOweUs, while the page has everything drawn, so the steps of a fade or of the menu's
  // pulse cost a wake-up about every frame.
  static constexpr long kCoalesceUs = 16000;
  static constexpr long kQuietOweUs = 100000;
  long owed_us_ = 0;
  bool unseen_ = false;       // the page said nobody sees the screen: no frames go
  bool lost_ = false;         // the page hung up
  bool interrupted_ = false;  // Ctrl-C came
  bool ended_ = false;
  int status_ = 0;
};

}  // namespace qx
