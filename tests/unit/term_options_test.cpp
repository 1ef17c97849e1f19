// Reading the answers to the start-up questions out of what the terminal sends back, the
// colour mode they decide, and what the end gives back after them.
#include "machine/terminal/term_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "machine/terminal/renderer.h"
#include "unit/terminal_answers.h"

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

// The nine emulators' own answers, each fed whole and split at every byte.
TEST(ReplyScan, TheEmulatorsAnswers) {
  struct Row {
    const char* name;
    const char* device;
    bool reported, truecolor, c256;
    int shape;
    const char* entry1;  // entry 1 as first reported
    bool takes;          // the probe entry came back changed
  };
  const Row rows[] = {
      {"xterm", "64;1;2;6;9;15;16;17;18;21;22;28", true, true, false, 2, "rgb:cdcd/0000/0000",
       true},
      {"rxvt", "1;2", false, false, false, -1, "rgb:cdcd/0000/0000", true},
      {"PuTTY", "6", false, false, false, -1, "rgb:bbbb/0000/0000", false},
      {"mlterm", "63;1;2;3;4;6;7;15;18;22;29", true, false, true, 2, "rgb:cdcd/0000/0000", true},
      {"st", "6", false, false, false, -1, "rgb:cdcd/0000/0000", true},
      {"lxterminal", "65;1;9", true, false, false, 0, "rgb:aaaa/0000/0000", true},
      {"kitty", "62;", true, true, false, 1, "rgb:cccc/0404/0303", true},
      // It answers once it has taken the change: entry 1 is not known.
      {"alacritty", "6", false, false, false, -1, "", true},
      {"konsole", "62;1;4", false, false, false, -1, "rgb:b2b2/1818/1818", false},
  };
  for (const Row& r : rows) {
    const std::string bytes = answers::emulator(r.name).palette;
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(r.name) + ", cut at " + std::to_string(cut));
      ReplyScan s;
      s.feed(std::string_view(bytes).substr(0, cut));
      s.feed(std::string_view(bytes).substr(cut));
      ASSERT_TRUE(s.attributes());
      EXPECT_EQ(s.device(), r.device);
      EXPECT_EQ(s.reported(), r.reported);
      EXPECT_EQ(s.truecolor(), r.truecolor);
      EXPECT_EQ(s.c256(), r.c256);
      EXPECT_EQ(s.cursor_shape(), r.shape);
      EXPECT_EQ(s.entry(1), r.entry1);
      EXPECT_EQ(s.entry(15), std::string(r.name) == "alacritty" ? "rgb:eaea/eaea/eaea"
                                                                : "rgb:ffff/ffff/ffff");
      EXPECT_EQ(s.palette_takes(), r.takes);
    }
  }
  // Answers that are not what was asked, or not whole, are no answers.
  ReplyScan s;
  s.feed("\x1b]4;16;rgb:ffff/ffff/ffff\a\x1b]4;2;rgb:ffff/ffff\a\x1b]4;3;rgb:fffff/0/0\a"
         "\x1b]4;4;?\a\x1b]10;rgb:ffff/ffff/ffff\a\x1bP1$r7 q\x1b\\\x1bP1$r12 q\x1b\\"
         "\x1b]4;5;rgb:1/2/3");
  for (int n = 0; n < 16; ++n) EXPECT_EQ(s.entry(n), "") << n;
  EXPECT_EQ(s.cursor_shape(), -1);
  s.feed("\x1b\\");
  EXPECT_EQ(s.entry(5), "rgb:1/2/3") << "ended with ST";
}

using Env = std::map<std::string, std::string>;

TermOptions options(const Env& env) {
  return detect_options([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// The options once the terminal answered `answers` to what it was asked.
TermOptions answered(const Env& env, const std::string& answers, Found* f = nullptr) {
  TermOptions o = options(env);
  const Questions q = questions(o);
  ReplyScan s;
  s.feed(answers);
  settle_colour(o, s, q);
  if (f) *f = found(s, q);
  return o;
}

Env env_of(const answers::Emulator& e) {
  Env env = {{"TERM", e.term}};
  if (*e.colorterm) env["COLORTERM"] = e.colorterm;
  return env;
}

// TERM, COLORTERM and the answers to the colour mode; the nine emulators as they come, with
// palette mode asked for, and over ssh (COLORTERM lost).
TEST(TermOptions, TheColourModeFromTheEnvironmentAndTheAnswers) {
  struct Row {
    const char* name;
    ColorMode plain, palette, over_ssh;
  };
  using M = ColorMode;
  const Row rows[] = {
      {"xterm", M::truecolor, M::palette, M::truecolor},
      {"rxvt", M::c256, M::palette, M::c256},
      {"PuTTY", M::truecolor, M::c16, M::truecolor},
      {"mlterm", M::c256, M::palette, M::c256},
      {"st", M::c256, M::palette, M::c256},
      {"lxterminal", M::truecolor, M::palette, M::c256},  // VTE: 0$r, TERM says 256
      {"kitty", M::truecolor, M::palette, M::truecolor},  // TERM says 24-bit
      {"alacritty", M::truecolor, M::palette, M::truecolor},
      {"konsole", M::truecolor, M::c16, M::c256},
  };
  for (const Row& r : rows) {
    const answers::Emulator& e = answers::emulator(r.name);
    SCOPED_TRACE(e.name);
    Env env = env_of(e);
    EXPECT_EQ(answered(env, e.plain).color, r.plain);
    env["QX_COLOR"] = "palette";
    EXPECT_EQ(answered(env, e.palette).color, r.palette);
    env.erase("QX_COLOR");
    env.erase("COLORTERM");
    EXPECT_EQ(answered(env, e.plain).color, r.over_ssh);
  }
  const std::string putty = answers::emulator("PuTTY").plain;
  const std::string none = "\x1b[?62c";
  const std::pair<Env, std::string> more[] = {
      {{{"TERM", "putty-256color"}}, putty},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"QX_COLOR", "256"}}, putty},
      {{{"TERM", "vt102"}}, putty},  // no xterm: a VT102 proper
      {{{"TERM", "xterm"}}, none},
      {{{"TERM", "xterm"}}, ""},  // nothing at all
      {{{"TERM", "xterm"}, {"QX_COLOR", "palette"}}, ""},
      {{{"TERM", "linux"}, {"QX_COLOR", "palette"}}, ""},  // the console's own form, not asked
      {{{"TERM", "mlterm"}, {"QX_COLOR", "16"}}, answers::emulator("mlterm").plain},
      // tmux 3.3a: only the probe entry, once set, and without its number
      {{{"TERM", "tmux-256color"}, {"TMUX", "/tmp/tmux-0/default,1,0"}, {"QX_COLOR", "palette"}},
       "\x1b]4;rgb:0101/0202/0303\a\x1b[?1;2c"},
  };
  const ColorMode expected[] = {M::truecolor, M::c256, M::c16,     M::c16, M::c16,
                                M::c16,       M::palette, M::c16, M::palette};
  for (std::size_t i = 0; i < std::size(more); ++i)
    EXPECT_EQ(answered(more[i].first, more[i].second).color, expected[i]) << i;
}

// What the end sends to give the cursor and the palette back, per terminal and its answers:
// the shape and each entry as reported, otherwise what the terminal's own default is.
TEST(TermOptions, TheEndGivesBackWhatTheTerminalReported) {
  struct Row {
    const char* name;  // an emulator, or "none": TERM=xterm-256color answering nothing
    const char* cursor;
    bool all_entries;  // palette mode: every entry set back as reported (else the probe entry's)
  };
  const Row rows[] = {
      {"xterm", "\x1b[2 q", true},  // not CSI 0 q: xterm takes 0 as a blinking block
      {"rxvt", "\x1b[2 q", true},   // not answered, and 0 is a blinking block there too
      {"mlterm", "\x1b[2 q", true},
      {"PuTTY", "\x1b[0 q", false},
      {"st", "\x1b[0 q", true},
      {"none", "\x1b[0 q", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool none = std::string(r.name) == "none";
    const Env env = none ? Env{{"TERM", "xterm-256color"}} : env_of(answers::emulator(r.name));
    Found f;
    TermOptions o = answered(env, none ? "" : answers::emulator(r.name).plain, &f);
    Renderer plain(o);
    EXPECT_EQ(plain.cursor_reset(f), r.cursor);
    EXPECT_EQ(plain.palette_reset(f), "") << "the palette was not touched";

    Env pal_env = env;
    pal_env["QX_COLOR"] = "palette";
    o = answered(pal_env, none ? "" : answers::emulator(r.name).palette, &f);
    EXPECT_EQ(o.color == ColorMode::palette, r.all_entries);
    const std::string back = Renderer(o).palette_reset(f);
    EXPECT_EQ(back.find("\x1b]104\x1b"), std::string::npos) << "no bare reset";
    std::string expected;
    for (int n = 0; n < 16; ++n) {
      if (!r.all_entries && n != kProbeEntry) continue;
      const std::string& was = f.palette[static_cast<std::size_t>(n)];
      expected += was.empty() ? "\x1b]104;" + std::to_string(n) + "\x1b\\"
                              : "\x1b]4;" + std::to_string(n) + ";" + was + "\x1b\\";
      if (!none) {
        EXPECT_FALSE(was.empty()) << n;
      }
    }
    EXPECT_EQ(back, expected);
  }
  // PuTTY's entry 1, which it did not change, set to what it reported; nothing known: reset.
  Found f;
  answered({{"TERM", "xterm"}, {"QX_COLOR", "palette"}}, answers::emulator("PuTTY").palette, &f);
  TermOptions o = options({{"TERM", "xterm"}});
  EXPECT_EQ(Renderer(o).palette_reset(f), "\x1b]4;1;rgb:bbbb/0000/0000\x1b\\");
  EXPECT_EQ(Renderer(o).palette_reset(Found{.palette_asked = true}), "\x1b]104;1\x1b\\");
}

}  // namespace
}  // namespace qx
