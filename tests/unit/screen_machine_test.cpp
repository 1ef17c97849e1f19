// The screen machine on one end of a socketpair, the test as the page on the other: the complete
// first frame and then only what changed (a cell, a palette entry, the cursor), each frame one
// packet; keys, extended keys and pastes as codes, bad messages dropped, Ctrl-C, Ctrl-L and the
// hang-up, and output and input bounded when the other side does not keep up.
#include "machine/screen/screen_machine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace qx {
namespace {

struct Pair {
  int page = -1;
  std::unique_ptr<ScreenMachine> m;
  Pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    page = sv[0];
    std::string error;
    m = ScreenMachine::open(sv[1], error);
    EXPECT_TRUE(m) << error;
  }
  ~Pair() {
    m.reset();
    close(page);
  }
  void send(const std::string& message) {
    ASSERT_EQ(::send(page, message.data(), message.size(), 0),
              static_cast<ssize_t>(message.size()));
  }
  // Every message waiting for the page.
  std::vector<std::string> take() {
    std::vector<std::string> v;
    char buf[8192];
    for (ssize_t n; (n = recv(page, buf, sizeof buf, MSG_DONTWAIT)) > 0;) v.emplace_back(buf, n);
    return v;
  }
  // The machine presents, as before any key wait, and the page takes what it sent.
  std::vector<std::string> frame() {
    m->keywait(0);
    return take();
  }
  struct Code {
    int code;
    bool pasted;
    bool operator==(const Code&) const = default;
  };
  // The codes the program reads now.
  std::vector<Code> codes() {
    std::vector<Code> v;
    while (m->kbhit()) {
      const int c = m->getch();
      v.push_back({c, m->pasted()});
    }
    return v;
  }
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// A frame's packet as its messages, each whole; a packet that breaks the protocol fails.
std::vector<std::string> messages(const std::string& packet) {
  std::vector<std::string> v;
  for (std::size_t at = 0; at < packet.size();) {
    const auto byte = [&](std::size_t i) {
      return at + i < packet.size() ? static_cast<unsigned char>(packet[at + i]) : 0;
    };
    std::size_t size = 0;
    switch (byte(0)) {
      case kCellsMessage:
        size = 5 + 2 * static_cast<std::size_t>(byte(3) | byte(4) << 8);
        break;
      case kPaletteMessage:
        size = 5;
        break;
      case kCursorMessage:
        size = 4;
        break;
      case kFrameMessage:
        size = 1;
        break;
      default:
        ADD_FAILURE() << "a message of type " << int{byte(0)} << " in a frame";
        return v;
    }
    if (at + size > packet.size()) {
      ADD_FAILURE() << "a message runs past its packet";
      return v;
    }
    v.push_back(packet.substr(at, size));
    at += size;
  }
  if (v.empty() || v.back() != bytes({kFrameMessage})) ADD_FAILURE() << "no FRAME at the end";
  return v;
}

TEST(ScreenMachine, FirstFrameIsCompleteThenOnlyWhatChanged) {
  Pair p;
  p.m->at(1, 1) = {'A', 0x1F};
  p.m->cursor_col = 5;
  p.m->cursor_row = 6;
  p.m->cursor_shape = CursorShape::block;
  const auto first = p.frame();
  ASSERT_EQ(first.size(), 1u);  // one packet
  std::vector<bool> cells(2000);
  std::string palette, cursor;
  for (const std::string& m : messages(first[0])) {
    if (m[0] == kCellsMessage) {
      const int at = static_cast<unsigned char>(m[1]) | static_cast<unsigned char>(m[2]) << 8;
      for (std::size_t i = 5; i < m.size(); i += 2) cells[at + (i - 5) / 2] = true;
      if (at == 0) {
        EXPECT_EQ(m.substr(5, 4), bytes({'A', 0x1F, ' ', 7}));
      }
    }
    if (m[0] == kPaletteMessage) palette += m;
    if (m[0] == kCursorMessage) cursor = m;
  }
  EXPECT_EQ(std::count(cells.begin(), cells.end(), true), 2000);
  EXPECT_EQ(first[0].size(), 4090u);  // the largest frame: all cells, all 16 entries
  const Dac dac = standard_dac();
  std::string want;
  for (int c = 0; c < 16; ++c) {
    const Rgb v = dac[static_cast<std::size_t>(dac_entry(c))];
    want += bytes({kPaletteMessage, dac_entry(c), v.r, v.g, v.b});
  }
  EXPECT_EQ(palette, want);
  EXPECT_EQ(cursor, bytes({kCursorMessage, 5, 6, 1}));
  EXPECT_TRUE(p.frame().empty());  // nothing changed: nothing is sent

  // Each frame is one packet: its messages, FRAME last.
  struct Change {
    const char* name;
    void (*act)(Machine&);
    std::vector<std::string> sent;
  };
  const Change changes[] = {
      {"the last cell",
       [](Machine& m) {
         m.at(80, 25) = {'Z', 0x4E};
       },
       {bytes({kCellsMessage, 1999 & 255, 1999 >> 8, 1, 0, 'Z', 0x4E, kFrameMessage})}},
      {"two cells close together, one message",
       [](Machine& m) {
         m.at(10, 2).ch = 'x';
         m.at(12, 2).attr = 0x70;
       },
       {bytes({kCellsMessage, 89, 0, 3, 0, 'x', 7, ' ', 7, ' ', 0x70, kFrameMessage})}},
      {"two cells far apart, two messages",
       [](Machine& m) {
         m.at(1, 3).ch = 'a';
         m.at(80, 3).ch = 'b';
       },
       {bytes({kCellsMessage, 160, 0, 1, 0, 'a', 7, kCellsMessage, 239, 0, 1, 0, 'b', 7,
               kFrameMessage})}},
      {"a palette entry",
       [](Machine& m) { m.write_dac(20, Rgb(1, 2, 3)); },
       {bytes({kPaletteMessage, 20, 1, 2, 3, kFrameMessage})}},
      {"an entry no text colour shows", [](Machine& m) { m.write_dac(100, Rgb(9, 9, 9)); }, {}},
      {"the cursor hidden",
       [](Machine& m) { m.cursor_shape = CursorShape::hidden; },
       {bytes({kCursorMessage, 5, 6, 0, kFrameMessage})}},
      {"a cell, two entries and the cursor in one frame",
       [](Machine& m) {
         m.at(2, 1).ch = 'q';
         m.write_dac(57, Rgb(4, 5, 6));
         m.write_dac(0, Rgb(0, 0, 9));
         m.cursor_col = 80, m.cursor_row = 25;
       },
       {bytes({kCellsMessage,
               1,
               0,
               1,
               0,
               'q',
               7,
               kPaletteMessage,
               0,
               0,
               0,
               9,
               kPaletteMessage,
               57,
               4,
               5,
               6,
               kCursorMessage,
               80,
               25,
               0,
               kFrameMessage})}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.act(*p.m);
    EXPECT_EQ(p.frame(), c.sent);
  }

  // Ctrl-L: the whole screen again.
  p.send(bytes({kKeysMessage, 12}));
  EXPECT_FALSE(p.m->kbhit());
  const auto again = p.frame();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].size(), 4090u);
}

TEST(ScreenMachine, KeysAndPastesAreTheTerminalsCodes) {
  using Code = Pair::Code;
  const std::string keys(1, static_cast<char>(kKeysMessage));
  const std::string paste(1, static_cast<char>(kPasteMessage));
  struct Case {
    const char* name;
    std::string message;
    std::vector<Code> codes;
  };
  const Case cases[] = {
      {"a key", keys + "a", {{'a', false}}},
      {"an extended key", keys + bytes({0, 72}), {{0, false}, {72, false}}},
      {"Backspace, Tab, Enter, Esc and Shift-Tab",
       keys + bytes({8, 9, 13, 27, 0, 15}),
       {{8, false}, {9, false}, {13, false}, {27, false}, {0, false}, {15, false}}},
      {"a paste with a blank line between two lines",
       paste + "ab\r\n\r\ncd",
       {{'a', true},
        {'b', true},
        {kPastedLineEnd, true},
        {kPastedLineEnd, true},
        {'c', true},
        {'d', true}}},
      {"a paste's controls dropped, a tab a space",
       paste + "a\x01\tb\x7f",
       {{'a', true}, {' ', true}, {'b', true}}},
      {"a paste cannot end itself and type keys",
       paste + "x\x1b[201~\x1b[A",
       {{'x', true},
        {'[', true},
        {'2', true},
        {'0', true},
        {'1', true},
        {'~', true},
        {'[', true},
        {'A', true}}},
      {"a paste's non-ASCII as code page 437",
       paste + "\xc3\xa9\xe2\x96\x91",
       {{130, true}, {176, true}}},
      {"an unknown type", bytes({0x20, 'a'}), {}},
      {"a message only the program sends", bytes({kCellsMessage, 0, 0, 'a', 7}), {}},
      {"keys that end inside an extended key", keys + bytes({'a', 0}), {}},
      {"an empty message", "", {}},
      {"a message longer than any taken", keys + std::string(ScreenMachine::kMaxMessage, 'a'), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.send(c.message);
    p.send(keys + "z");  // read after it either way
    std::vector<Code> want = c.codes;
    want.push_back({'z', false});
    EXPECT_EQ(p.codes(), want);
  }
}

TEST(ScreenMachine, CtrlCAndTheHangUpEndTheRun) {
  {
    Pair p;
    p.send(bytes({kKeysMessage, 'a', 3}));
    EXPECT_THROW(p.m->keywait(1000), RunEnded);
    EXPECT_EQ(p.m->exit_status(), 130);
  }
  {
    Pair p;
    close(p.page);
    p.page = -1;
    EXPECT_THROW(p.m->getch(), RunEnded);
    EXPECT_EQ(p.m->exit_status(), 1);
  }
}

// A page that takes nothing: the frames do not queue up. Once it reads again, it gets the
// latest state.
TEST(ScreenMachine, OutputWaitsForRoomAndThenSendsTheLatestState) {
  Pair p;
  p.frame();
  for (int i = 0; i < 300; ++i) {  // the steps of a fade, a packet each
    p.m->write_dac(7, Rgb(i % 64, 0, 0));
    p.m->keywait(0);
  }
  EXPECT_LT(p.take().size(), 40u);
  for (int i = 0; i < 300; ++i) {
    for (int row = 1; row <= kRows; ++row)
      for (int col = 1; col <= kCols; ++col) p.m->at(col, row) = {static_cast<std::uint8_t>(i), 7};
    p.m->write_dac(7, Rgb(i % 64, 0, 0));
    p.m->keywait(0);
  }
  std::vector<std::string> sent = p.take();
  EXPECT_LT(sent.size(), 10u);  // 300 frames were drawn
  const auto more = p.frame();
  sent.insert(sent.end(), more.begin(), more.end());
  ASSERT_FALSE(sent.empty());
  std::vector<Cell> screen(2000);
  Rgb seven;
  for (const std::string& packet : sent) {
    for (const std::string& m : messages(packet)) {
      if (m[0] == kCellsMessage) {
        const int at = static_cast<unsigned char>(m[1]) | static_cast<unsigned char>(m[2]) << 8;
        for (std::size_t i = 5; i < m.size(); i += 2)
          screen[at + (i - 5) / 2] = {static_cast<std::uint8_t>(m[i]),
                                      static_cast<std::uint8_t>(m[i + 1])};
      }
      if (m[0] == kPaletteMessage && m[1] == 7) seven = Rgb(m[2], m[3], m[4]);
    }
  }
  for (const Cell& c : screen) ASSERT_EQ(c, (Cell{static_cast<std::uint8_t>(299), 7}));
  EXPECT_EQ(seven, Rgb(299 % 64, 0, 0));
}

// A page nobody sees gets no frames, whatever is drawn (the pulse's steps, a new screen), but
// its keys and WORKS; seen again, it gets one frame with what changed, in the latest colours.
// A VIEW message of another size or value is dropped.
TEST(ScreenMachine, AnUnseenPageGetsNothingUntilSeenAgain) {
  Pair p;
  p.frame();
  for (const std::string& bad : {bytes({kViewMessage}), bytes({kViewMessage, 2}),
                                  bytes({kViewMessage, 0, 0})}) {
    p.send(bad);
    EXPECT_FALSE(p.m->keywait(20));  // read
    p.m->write_dac(57, Rgb(1, 1, 1));
    EXPECT_EQ(p.frame().size(), 1u) << "a bad VIEW message was taken";
    p.m->write_dac(57, Rgb(0, 0, 0));
    p.frame();
  }
  p.send(bytes({kViewMessage, 0}));
  EXPECT_FALSE(p.m->keywait(20));
  for (int i = 0; i < 100; ++i) {  // the menu's pulse, 7 ms a step
    p.m->write_dac(57, Rgb(i % 64, 0, 0));
    p.m->delay(7);
    p.m->kbhit();
  }
  p.m->at(3, 4) = {'n', 0x1E};
  p.m->works("abc");
  p.send(bytes({kKeysMessage, 'k'}));
  EXPECT_TRUE(p.m->keywait(1000));
  EXPECT_EQ(p.m->getch(), 'k');
  EXPECT_EQ(p.take(), std::vector<std::string>{bytes({kWorksMessage, 'a', 'b', 'c'})});

  p.send(bytes({kViewMessage, 1}));
  EXPECT_FALSE(p.m->keywait(50));
  EXPECT_EQ(p.take(), std::vector<std::string>{bytes({kCellsMessage, 242, 0, 1, 0, 'n', 0x1E,
                                                      kPaletteMessage, 57, 99 % 64, 0, 0,
                                                      kFrameMessage})});

  // The end shows the last frame even to a page nobody sees.
  p.send(bytes({kViewMessage, 0}));
  EXPECT_FALSE(p.m->keywait(20));
  p.m->at(1, 1).ch = 'e';
  p.m->kbhit();
  p.m->finish(1);
  const auto last = p.take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].substr(0, 7), bytes({kCellsMessage, 0, 0, 1, 0, 'e', 7}));
}

// A page that sends keys faster than the program takes them: past the bound the machine stops
// reading and the page's sends wait; every key still arrives, in order.
TEST(ScreenMachine, KeysPushBackPastTheBound) {
  Pair p;
  std::string message(1, static_cast<char>(kKeysMessage));
  for (int i = 0; i < 1000; ++i) message += static_cast<char>('a' + i % 26);
  long sent = 0;
  for (int refused = 0; refused < 2 && sent < 10000000;) {
    if (::send(p.page, message.data(), message.size(), MSG_DONTWAIT) > 0) {
      sent += 1000;
      refused = 0;
    } else {
      ASSERT_EQ(errno, EAGAIN);
      ++refused;
      p.m->kbhit();  // the program looks for a key, but takes none
    }
  }
  EXPECT_LT(sent, 10000000);
  for (long i = 0; i < sent; ++i) ASSERT_EQ(p.m->getch(), 'a' + i % 1000 % 26) << i;
  EXPECT_FALSE(p.m->kbhit());
}

}  // namespace
}  // namespace qx
