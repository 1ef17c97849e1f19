// Reading the answers to the start-up questions out of what the terminal sends back.
#include "machine/terminal/term_options.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

// The answers as terminals give them, mixed with keys and other replies; each fed whole and
// split at every byte.
TEST(ReplyScan, AnswersToTheColourQuestion) {
  struct Row {
    const char* what;
    std::string bytes;
    bool attributes, truecolor;
  };
  const Row rows[] = {
      {"xterm: empty colour space", "\x1bP1$r0;48:2::1:2:3m\x1b\\\x1b[?64;1;2;6;22c", true, true},
      {"kitty", "\x1bP1$r0;48:2:1:2:3m\x1b\\\x1b[?62;52;c", true, true},
      {"semicolons", "\x1bP1$r48;2;1;2;3m\x1b\\\x1b[?1;2c", true, true},
      {"kept as the nearest of 256", "\x1bP1$r0;48:5:16m\x1b\\\x1b[?62c", true, false},
      {"another colour", "\x1bP1$r48;2;1;2;30m\x1b\\\x1b[?62c", true, false},
      {"request not known", "\x1bP0$r\x1b\\\x1b[?62c", true, false},
      {"no DECRQSS at all", "\x1b[?65;1;9c", true, false},
      {"nothing yet", "\x1bP1$r0;48:2::1:2:3m", false, false},
      {"keys and other replies around",
       "a\x1b[A\x1b]11;rgb:0/0/0\x1b\\\x1bP1$r48:2:1:2:3m\x1b\\x\x1b[?2004;2$y\x1b[?62;22cb", true,
       true},
      {"a capability reply is no colour", "\x1bP1+r48;2;1;2;3m\x1b\\\x1b[?62c", true, false},
      {"a mode report is no attributes", "\x1b[?2004;2$y\x1b[?62", false, false},
  };
  for (const Row& r : rows) {
    for (std::size_t cut = 0; cut < r.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(r.what) + ", cut at " + std::to_string(cut));
      ReplyScan s;
      s.feed(std::string_view(r.bytes).substr(0, cut));
      s.feed(std::string_view(r.bytes).substr(cut));
      EXPECT_EQ(s.attributes(), r.attributes);
      EXPECT_EQ(s.truecolor(), r.truecolor);
    }
  }
}

}  // namespace
}  // namespace qx
