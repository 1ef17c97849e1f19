// The telnet side of the door: the protocol filter (commands and negotiation taken out of the
// caller's bytes, CR NUL as CR, the window size, 255 doubled) and the telnet machine on one end
// of a socket pair, read back by an ANSI-BBS terminal on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "e2e/telnet_caller.h"
#include "machine/telnet/telnet_machine.h"
#include "machine/telnet/telnet_protocol.h"

namespace qx {
namespace {

constexpr char IAC = '\xff', DONT = '\xfe', DO = '\xfd', WONT = '\xfc', WILL = '\xfb', SB = '\xfa',
               SE = '\xf0';
const std::string kNaws80x25 = {IAC, SB, 31, 0, 80, 0, 25, IAC, SE};

struct Fed {
  std::string data, reply;
};

// Every split of `bytes` into two feeds gives the same data and replies as one feed.
Fed feed_split(const std::string& bytes, TelnetProtocol* out = nullptr) {
  Fed whole;
  {
    TelnetProtocol t;
    t.start();
    t.feed(bytes.data(), bytes.size(), whole.data, whole.reply);
    if (out) *out = t;
  }
  for (std::size_t at = 1; at < bytes.size(); ++at) {
    TelnetProtocol t;
    t.start();
    Fed f;
    t.feed(bytes.data(), at, f.data, f.reply);
    t.feed(bytes.data() + at, bytes.size() - at, f.data, f.reply);
    EXPECT_EQ(f.data, whole.data) << "split at " << at;
    EXPECT_EQ(f.reply, whole.reply) << "split at " << at;
  }
  return whole;
}

TEST(TelnetProtocol, CommandsAreTakenOutOfTheKeys) {
  struct Row {
    const char* name;
    std::string in, data, reply;
  };
  const Row rows[] = {
      {"plain keys", "ab\x1b[A", "ab\x1b[A", ""},
      {"a doubled 255 is the byte",
       {'a', IAC, IAC, 'b'},
       "a\xff"
       "b",
       ""},
      {"CR NUL is CR", {'x', '\r', '\0', 'y'}, "x\ry", ""},
      {"CR LF stays for the key decoder", "x\r\ny", "x\r\ny", ""},
      {"a NUL elsewhere is kept", {'x', '\0'}, std::string("x\0", 2), ""},
      {"NOP, are-you-there, interrupt, break, go-ahead",
       {'a', IAC, '\xf1', IAC, '\xf6', IAC, '\xf4', IAC, '\xf3', IAC, '\xf9', 'b'},
       "ab",
       ""},
      {"a subnegotiation, 255 inside it",
       {'a', IAC, SB, 24, 0, 'x', IAC, IAC, 'y', IAC, SE, 'b'},
       "ab",
       ""},
      {"an option the door does not do", {IAC, DO, 24}, "", {IAC, WONT, 24}},
      {"an option the caller may not do", {IAC, WILL, 1}, "", {IAC, DONT, 1}},
      {"answers to the door's questions need none",
       {IAC, DO, 1, IAC, DO, 3, IAC, WILL, 31},
       "",
       ""},
      {"asked again once agreed: no answer", {IAC, DO, 1, IAC, DO, 1}, "", ""},
      {"a refusal of what was asked: none", {IAC, DONT, 0, IAC, WONT, 31}, "", ""},
      {"taken back after agreeing", {IAC, DO, 1, IAC, DONT, 1}, "", {IAC, WONT, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Fed f = feed_split(r.in);
    EXPECT_EQ(f.data, r.data);
    EXPECT_EQ(f.reply, r.reply);
  }
}

TEST(TelnetProtocol, WindowSizeAndSettling) {
  TelnetProtocol t;
  EXPECT_EQ(t.start(), std::string({IAC, WILL, 1, IAC, WILL, 3, IAC, WILL, 0, IAC, DO, 31}));
  EXPECT_FALSE(t.settled());
  std::string data, reply;
  const std::string answers = {IAC, DO, 1, IAC, DO, 3, IAC, DO, 0, IAC, WILL, 31};
  t.feed(answers.data(), answers.size(), data, reply);
  EXPECT_FALSE(t.settled());  // the size is still to come
  // 255 columns: the byte doubled inside the subnegotiation.
  const std::string size = {IAC, SB, 31, 0, IAC, IAC, 0, 40, IAC, SE};
  t.feed(size.data(), size.size(), data, reply);
  EXPECT_TRUE(t.settled());
  EXPECT_EQ(t.cols(), 255);
  EXPECT_EQ(t.rows(), 40);
  EXPECT_TRUE(t.take_resize());
  EXPECT_FALSE(t.take_resize());
  EXPECT_EQ(data, "");
  EXPECT_EQ(reply, "");

  TelnetProtocol refused;
  refused.start();
  const std::string no = {IAC, DONT, 1, IAC, DONT, 3, IAC, DONT, 0, IAC, WONT, 31};
  refused.feed(no.data(), no.size(), data, reply);
  EXPECT_TRUE(refused.settled());
  EXPECT_EQ(refused.cols(), 0);
}

// A transfer asks the caller to send binary; CR NUL is then two bytes of the file. A caller that
// does not answer is already sending binary: SyncTERM offered it at connect, the board before
// the door never answered, and the door's request settles that offer without a reply.
TEST(TelnetProtocol, ATransferKeepsCrNulUnlessTheCallerRefusedBinary) {
  struct Row {
    const char* name;
    std::string answer, data;
  };
  const Row rows[] = {
      {"agreed", {IAC, WILL, 0}, std::string("x\r\0y", 4)},
      {"no answer: already binary", "", std::string("x\r\0y", 4)},
      {"refused", {IAC, WONT, 0}, "x\ry"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TelnetProtocol t;
    t.start();
    EXPECT_EQ(t.binary(true), std::string({IAC, DO, 0}));
    const std::string in = r.answer + std::string("x\r\0y", 4);
    std::string data, reply;
    t.feed(in.data(), in.size(), data, reply);
    EXPECT_EQ(data, r.data);
  }
}

TEST(TelnetProtocol, ByteTwoFiftyFiveIsDoubledOnTheWayOut) {
  std::string out;
  TelnetProtocol::escape(std::string("a\xff\xff"
                                     "b",
                                     4),
                         out);
  EXPECT_EQ(out, std::string("a\xff\xff\xff\xff"
                             "b",
                             6));
}

// The telnet machine on one end of a socket pair; the test is the caller on the other, with an
// ANSI-BBS terminal.
struct Caller : ::testing::Test {
  int sv[2] = {-1, -1};
  std::unique_ptr<pty::TelnetCaller> caller;

  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    caller = std::make_unique<pty::TelnetCaller>(sv[0]);
  }
  void TearDown() override {
    caller.reset();
    close(sv[1]);
  }
  // The machine, the caller's answers to its questions already on their way.
  std::unique_ptr<TelnetMachine> open(const std::string& answers) {
    caller->say(answers);
    std::string error;
    auto m = TelnetMachine::open(sv[1], error);
    EXPECT_TRUE(m) << error;
    return m;
  }
  const pty::Screen& screen() const { return caller->screen(); }
  void take() { caller->take(); }
};

const std::string kAgreed =
    std::string({IAC, DO, 1, IAC, DO, 3, IAC, DO, 0, IAC, WILL, 31}) + kNaws80x25;

TEST_F(Caller, ScreenCellsArriveAsCodePage437WithTwoFiftyFiveDoubled) {
  auto m = open(kAgreed);
  m->at(1, 1) = {255, 0x1F};   // bright white on blue
  m->at(2, 1) = {0xDB, 0x0C};  // a full block, bright red
  m->at(3, 1) = {0x01, 0x07};  // a smiley: a glyph, not a control
  m->at(4, 1) = {0x1B, 0x07};  // ESC's glyph (an arrow) as a look-alike, never an escape
  m->at(5, 1) = {0x0D, 0x07};  // CR's glyph: a look-alike
  m->cursor_shape = CursorShape::hidden;
  EXPECT_FALSE(m->keywait(0));
  take();
  const std::string& seen = caller->seen();
  EXPECT_NE(seen.find("\xff"), std::string::npos);
  EXPECT_EQ(screen().cell(1, 1).ch, U'\u00A0');
  EXPECT_EQ(screen().cell(1, 2).ch, U'█');
  EXPECT_EQ(screen().cell(1, 3).ch, U'☺');
  EXPECT_EQ(screen().cell(1, 4).ch, U'<');
  EXPECT_EQ(screen().cell(1, 5).ch, U'■');
  EXPECT_EQ(screen().cell(1, 2).fg_index, 9);  // bright red through bold: ANSI 1 + 8
  EXPECT_EQ(screen().cell(1, 1).bg_index, 4);  // blue
  // Back to normal intensity by a reset, the background given again after it.
  m->at(3, 1).attr = 0x17;
  EXPECT_FALSE(m->keywait(0));
  take();
  EXPECT_EQ(screen().cell(1, 3).fg_index, 7);
  EXPECT_EQ(screen().cell(1, 3).bg_index, 4);  // blue
  // Only what ANSI-BBS terminals know: SGR colours 30-37 and 40-47, never the bright set or
  // 24-bit colour, no cursor shapes or synchronised updates.
  for (std::size_t at = 0; (at = seen.find("\x1b[", at)) != std::string::npos; at += 2) {
    const std::size_t end = seen.find_first_not_of("0123456789;", at + 2);
    ASSERT_NE(end, std::string::npos);
    const std::string seq = seen.substr(at, end + 1 - at);
    EXPECT_NE(seq, "\x1b[?2026h");
    EXPECT_NE(seen[end], ' ') << "a cursor shape";
    EXPECT_NE(seen[end], 'G') << "CHA";
    EXPECT_NE(seen[end], 'd') << "VPA";
    if (seen[end] != 'm') continue;
    std::stringstream params(seen.substr(at + 2, end - at - 2));
    for (std::string p; std::getline(params, p, ';');) {
      const int v = std::atoi(p.c_str());
      EXPECT_TRUE(v == 0 || v == 1 || (v >= 30 && v <= 37) || (v >= 40 && v <= 47)) << seq;
    }
  }
  // And every command it sent is one of its own questions.
  EXPECT_EQ(caller->commands(), std::string({WILL, 1, WILL, 3, WILL, 0, DO, 31}));
}

TEST_F(Caller, KeysWithoutTheCallersCommandsAndCrNulAsEnter) {
  auto m = open(kAgreed);
  caller->say(std::string(
      {'a', IAC, '\xf1', 'b', '\r', '\0', IAC, DO, 24, 'c', '\r', '\n', IAC, IAC, 'd'}));
  std::vector<int> keys;
  while (m->keywait(300)) keys.push_back(m->getch());
  // The doubled 255 is a byte of data, not a command; no field takes it.
  EXPECT_EQ(keys, (std::vector<int>{'a', 'b', 13, 'c', 13, 'd'}));
  take();
  EXPECT_NE(caller->commands().find(std::string({WONT, 24})), std::string::npos);
}

TEST_F(Caller, EndOfStreamIsLossOfCarrier) {
  auto m = open(kAgreed);
  caller->hang_up();
  EXPECT_THROW(m->getch(), RunEnded);
  EXPECT_EQ(m->exit_status(), 1);
}

TEST_F(Caller, AWindowTooSmallGetsTheNotice) {
  auto m = open(std::string(
      {IAC, DO, 1, IAC, DO, 3, IAC, DO, 0, IAC, WILL, 31, IAC, SB, 31, 0, 80, 0, 24, IAC, SE}));
  EXPECT_FALSE(m->keywait(0));
  take();
  EXPECT_TRUE(screen().contains("Please make this window at least 80x25")) << screen().dump();
}

TEST_F(Caller, ACallerThatAnswersNothingIs80x25) {
  std::string error;
  auto m = TelnetMachine::open(sv[1], error);  // after the bounded wait
  ASSERT_TRUE(m) << error;
  m->at(80, 25) = {'Z', 7};
  EXPECT_FALSE(m->keywait(0));
  take();
  EXPECT_EQ(screen().cell(25, 80).ch, U'Z') << screen().dump();
}

}  // namespace
}  // namespace qx
