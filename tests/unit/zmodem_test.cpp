// Works by ZMODEM through the telnet machine: Debian's sz as the caller's terminal program on one
// end of a socket pair, the door's rz behind the telnet machine on the other; what arrives is
// read back byte for byte, and a transfer that goes wrong keeps nothing that looks whole.
#include "station/zmodem.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/telnet_caller.h"
#include "e2e/zmodem_sender.h"
#include "machine/telnet/telnet_machine.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr char IAC = '\xff', DO = '\xfd', WILL = '\xfb', SB = '\xfa', SE = '\xf0';

// Every byte value, then what the link could mistake for its own: telnet commands and doubled
// 255s, CR NUL and CR LF, ZMODEM's escape and cancel bytes, a header's start, flow control;
// then `n` bytes of a fixed pseudo-random stream.
std::string work(std::size_t n, unsigned seed) {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  const char tricky[] =
      "\xff\xff\xff\xfb\x01\xff\xfa\x1f\xff\xf0\r\0\r\n\r\x18\x18\x18\x18\x18\x18"
      "**\x18"
      "B00\x11\x13\x10\x90\x91\x93\x8d\r@\r\x7f\xff";
  s.append(tricky, sizeof tricky - 1);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s += static_cast<char>(seed >> 23);
  }
  return s;
}

struct Got {
  std::string name, bytes;
};

class Zmodem : public ::testing::Test {
 protected:
  TempDir dir;
  int sv[2] = {-1, -1};
  std::unique_ptr<pty::TelnetCaller> caller;
  std::unique_ptr<TelnetMachine> m;
  ZmodemBounds bounds{16 << 20, 48 << 20, 8, 60};

  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    caller = std::make_unique<pty::TelnetCaller>(sv[0]);
    caller->say(
        {IAC, DO, 1, IAC, DO, 3, IAC, DO, 0, IAC, WILL, 31, IAC, SB, 31, 0, 80, 0, 25, IAC, SE});
    std::string error;
    m = TelnetMachine::open(sv[1], error);
    ASSERT_TRUE(m) << error;
    caller->take(100);  // the door's questions
    fs::create_directory("send");
    fs::create_directory("spool");
  }
  void TearDown() override {
    m.reset();
    caller.reset();
    close(sv[1]);
  }
  std::string put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path / "send" / name, std::ios::binary) << bytes;
    return (dir.path / "send" / name).string();
  }
  ZmodemOutcome receive(std::vector<Got>& got) {
    return zmodemreceive(*m, (dir.path / "spool").string(), bounds,
                         [&](int fd, const std::string& name) {
                           std::string bytes;
                           char buf[65536];
                           for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                             bytes.append(buf, static_cast<std::size_t>(n));
                           got.push_back({name, bytes});
                         });
  }
  // The machine is whole again: a change to the screen reaches the caller, and a key typed is
  // the key.
  void expect_whole_again() {
    m->at(1, 1) = {'Q', 0x0E};
    m->at(80, 25) = {'Z', 0x0E};
    EXPECT_FALSE(m->keywait(0));
    EXPECT_TRUE(caller->wait_for([&] {
      return caller->screen().cell(1, 1).ch == U'Q' && caller->screen().cell(25, 80).ch == U'Z';
    })) << caller->dump();
    caller->say("x\r");
    ASSERT_TRUE(m->keywait(5000));
    EXPECT_EQ(m->getch(), 'x');
    EXPECT_EQ(m->getch(), 13);
  }
  void expect_no_folder_left() { EXPECT_TRUE(fs::is_empty(dir.path / "spool")); }
};

TEST_F(Zmodem, AReceiverThatCannotStartIsToldAndNothingIsLeft) {
  bounds.rz = (dir.path / "no-rz").string();
  std::vector<Got> got;
  const ZmodemOutcome out = receive(got);
  EXPECT_FALSE(out.ran);
  EXPECT_NE(out.error.find("no-rz could not be started: No such file or directory"),
            std::string::npos)
      << out.error;
  EXPECT_TRUE(got.empty());
  expect_no_folder_left();
  expect_whole_again();
}

class ZmodemBinary : public Zmodem, public ::testing::WithParamInterface<bool> {};

TEST_P(ZmodemBinary, EveryByteValueArrivesExactly) {
  const std::string a = work(1000, 1), b = work(300 * 1024, 2);
  pty::ZmodemSender sz(sv[0], {put("First.ANS", a), put("second work.mod", b)},
                       {.telnet = true, .binary = GetParam()});
  std::vector<Got> got;
  const ZmodemOutcome out = receive(got);
  EXPECT_EQ(sz.finish(), 0);
  EXPECT_TRUE(out.ran && out.clean) << out.error;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "First.ANS");  // the name as sent, its case kept
  EXPECT_TRUE(got[0].bytes == a);
  EXPECT_EQ(got[1].name, "second work.mod");
  EXPECT_EQ(got[1].bytes.size(), b.size());
  EXPECT_TRUE(got[1].bytes == b);
  expect_no_folder_left();
  expect_whole_again();
}

INSTANTIATE_TEST_SUITE_P(CallerSendsBinaryOrNot, ZmodemBinary, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "binary" : "not_binary"; });

// A transfer that goes wrong in the middle of its second file: the first, finished before, is
// kept; the second, not whole, is not.
struct Ending {
  const char* what;
  pty::ZmodemSender::Plan plan;
  long long file_bytes;  // the receiver's bound on one file
  int files;             // on the files of the transfer
  long limit_s;          // on its time
  bool bound;            // one of the receiver's bounds ended it
};
// A case prints as its name in gtest's output, not as its bytes.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.what; }

class ZmodemEnds : public Zmodem, public ::testing::WithParamInterface<Ending> {};

TEST_P(ZmodemEnds, NothingHalfIsKept) {
  const Ending& e = GetParam();
  bounds.file_bytes = e.file_bytes;
  bounds.files = e.files;
  bounds.limit_s = e.limit_s;
  const std::string a = work(2000, 3), b = work(3 << 20, 4);
  pty::ZmodemSender sz(sv[0], {put("one.ans", a), put("two.xm", b)}, e.plan);
  std::vector<Got> got;
  const ZmodemOutcome out = receive(got);
  sz.finish();
  EXPECT_TRUE(out.ran) << out.error;
  EXPECT_FALSE(out.clean);
  EXPECT_EQ(out.bound, e.bound);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "one.ans");
  EXPECT_TRUE(got[0].bytes == a);
  expect_no_folder_left();
  if (e.plan.drop_after >= 0) {
    EXPECT_THROW(m->keywait(1000), RunEnded);  // the caller has gone: the session ends
    EXPECT_EQ(m->exit_status(), 1);
  } else {
    expect_whole_again();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZmodemEnds,
    ::testing::Values(Ending{"cancelled", {.cancel_after = 1 << 20}, 16 << 20, 8, 60, false},
                      Ending{"dropped", {.drop_after = 1 << 20}, 16 << 20, 8, 60, false},
                      Ending{"stalled", {.stall_after = 1 << 20}, 16 << 20, 8, 1, false},
                      Ending{"file_bound", {}, 1 << 20, 8, 60, true},
                      Ending{"count_bound", {}, 16 << 20, 1, 60, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qx
