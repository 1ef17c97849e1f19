// qxapp --station DIR --screen 3 on a socketpair, the test as the page: a whole application typed
// through KEYS messages, the file byte for byte and the last screen's cells; every way a session
// ends keeps the answers of an unfinished form; the fades and the menu's pulse as PALETTE
// messages over time.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "e2e/screen_page.h"
#include "e2e/site_typed.h"
#include "e2e/spool.h"

namespace {

using qx::page::Page;
using qx::pty::slurp;
using qx::pty::Spool;

const std::vector<int> kDown = {0, 80}, kPgUp = {0, 73}, kPgDn = {0, 81}, kEnd = {0, 79},
                       kShiftTab = {0, 15};

std::vector<std::string> station(const Spool& spool, std::vector<std::string> more = {"/NOFADE"}) {
  std::vector<std::string> args = {"--station", spool.path.string(), "--screen", "3"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Types `text` and waits until the page shows it on row `row`.
void type(Page& page, int row, const std::string& text) {
  ASSERT_TRUE(page.keys(text));
  ASSERT_TRUE(page.wait_for([&] { return page.row_text(row).find(text) != std::string::npos; }))
      << page.dump();
}

void repeat(Page& page, const std::vector<int>& key, int times) {
  for (int i = 0; i < times; ++i) ASSERT_TRUE(page.keys(key));
}

// From the main menu to the site form's first page.
void intoform(Page& page) {
  ASSERT_TRUE(page.wait_text("QuoRVaX Site Application")) << page.dump();
  repeat(page, kDown, 4);
  ASSERT_TRUE(page.keys("\r"));
  ASSERT_TRUE(page.wait_text("Please Read Before You Apply")) << page.dump();
  ASSERT_TRUE(page.keys(" "));
  ASSERT_TRUE(page.wait_text("[Page 1/2]")) << page.dump();
}

TEST(ScreenStation, SiteApplicationTypedOnThePage) {
  Spool spool;
  Page page(station(spool, {"--peer", "192.0.2.7:4711", "/NOFADE"}));
  intoform(page);
  type(page, 8, "Mr. X-1");
  ASSERT_TRUE(page.keys("\t"));
  ASSERT_TRUE(page.wait_text("QS-MRX1")) << page.dump();  // the notice row names the file
  type(page, 8, "Xavier");
  ASSERT_TRUE(page.keys("\t"));
  type(page, 8, "17");
  ASSERT_TRUE(page.keys("\r555012"));  // part of the voice phone: "(555) 012-····"
  ASSERT_TRUE(page.wait_text("(555) 012")) << page.dump();
  ASSERT_TRUE(page.keys("\t\t"));
  type(page, 10, "Boston");
  ASSERT_TRUE(page.keys("\tma\t"));
  ASSERT_TRUE(page.wait_text("State:[MA]")) << page.dump();
  ASSERT_TRUE(page.keys("\t\t"));
  // A paste is typed as pasted text is on a terminal.
  ASSERT_TRUE(page.paste("The Dark Tower"));
  ASSERT_TRUE(page.wait_text("The Dark Tower")) << page.dump();
  ASSERT_TRUE(page.keys(kPgDn));  // a look at the comments page
  ASSERT_TRUE(page.wait_text("[Page 2/2]")) << page.dump();
  type(page, 13, "Long time caller, first time sysop.");
  ASSERT_TRUE(page.keys(kPgUp));  // back: page 1 again, at "Node 6 Number..:"
  ASSERT_TRUE(page.wait_text("[Page 1/2]")) << page.dump();
  ASSERT_TRUE(page.wait_text("(555) 012-")) << page.dump();
  ASSERT_TRUE(page.keys("5550170000"));
  ASSERT_TRUE(page.wait_text("Node 6 Number..:[(555) 017-0000]")) << page.dump();
  repeat(page, kShiftTab, 18);  // to the voice phone
  ASSERT_TRUE(page.keys("3456"));
  ASSERT_TRUE(page.wait_text("Voice Phone:[(555) 012-3456]")) << page.dump();
  ASSERT_TRUE(page.keys(kPgDn));
  ASSERT_TRUE(page.wait_text("[Page 2/2]")) << page.dump();
  ASSERT_TRUE(page.keys(kEnd));
  ASSERT_TRUE(page.keys("!\t\t\t\t"));
  ASSERT_TRUE(page.wait_text("Your application has been received as")) << page.dump();

  const auto files = spool.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "QS-MRX1.APP");
  EXPECT_EQ(slurp(files[0]), qx::e2e::site_typed());
  const auto log = spool.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["peer"], "192.0.2.7:4711");
  EXPECT_EQ(log[0]["term"], "pc-screen");
  EXPECT_EQ(log[0]["via"], "web");
  EXPECT_EQ(log[0]["cols"], 80);
  EXPECT_EQ(log[0]["rows"], 25);

  // Out through the main menu and the greetings: the sign-off's first three rows stay, on a
  // cleared screen, the cursor under them.
  ASSERT_TRUE(page.keys(" "));
  ASSERT_TRUE(page.wait_text("QuoRVaX Site Application")) << page.dump();
  ASSERT_TRUE(page.keys("\x1b"));
  ASSERT_TRUE(page.wait_for([&] {
    return page.screen_text().find("Site Application") == std::string::npos;
  })) << page.dump();  // the greetings
  ASSERT_TRUE(page.keys(" "));
  ASSERT_TRUE(page.wait_exit()) << page.dump();
  EXPECT_EQ(page.exit_status(), 0);
  EXPECT_TRUE(page.notices().empty());
  EXPECT_EQ(page.faults(), "");
  std::string top;
  for (int row = 1; row <= 3; ++row) top += page.row_text(row);
  EXPECT_NE(top.find_first_not_of(' '), std::string::npos) << page.dump();
  for (int row = 4; row <= 25; ++row)
    for (int col = 1; col <= 80; ++col) {
      ASSERT_EQ(page.cell(col, row).ch, ' ') << col << "," << row << "\n" << page.dump();
      ASSERT_EQ(page.cell(col, row).attr, 7) << col << "," << row;
    }
  EXPECT_EQ(page.cursor_col(), 1);
  EXPECT_EQ(page.cursor_row(), 4);
  EXPECT_EQ(page.cursor_shape(), 2);
}

TEST(ScreenStation, EveryWayOutKeepsTheAnswers) {
  const std::string kept = "Your answers were kept for the staff: QS-AB-UNFINISHED.APP.";
  struct Way {
    const char* name;
    void (*act)(Page&);
    std::vector<std::string> args;
    int status;
    std::vector<std::string> notices;  // the page's last lines (none after its own hang-up)
  };
  const std::vector<Way> ways = {
      {"hang-up", [](Page& p) { p.hang_up(); }, {}, 1, {}},
      {"SIGHUP", [](Page& p) { p.signal(SIGHUP); }, {}, 128 + SIGHUP, {kept}},
      {"SIGTERM", [](Page& p) { p.signal(SIGTERM); }, {}, 128 + SIGTERM, {kept}},
      {"Ctrl-C", [](Page& p) { p.keys("\x03"); }, {}, 128 + SIGINT, {kept}},
      {"idle bound",
       [](Page&) {},
       {"--idle", "0.02"},
       0,
       {"No key for 0.02 minutes: the session has ended.", kept}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Spool spool;
    std::vector<std::string> args = way.args;
    args.push_back("/NOFADE");
    Page page(station(spool, args));
    intoform(page);
    ASSERT_TRUE(page.keys("ab\tJo"));
    ASSERT_TRUE(page.wait_text("[Jo")) << page.dump();
    way.act(page);
    ASSERT_TRUE(page.wait_exit()) << page.dump();
    EXPECT_EQ(page.exit_status(), way.status);
    EXPECT_EQ(page.notices(), way.notices);
    const auto files = spool.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "QS-AB-UNFINISHED.APP");
    EXPECT_EQ(slurp(files[0]), "ab\xDEJo" + std::string(25, '\xDE'));
    const auto log = spool.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], "unfinished");
  }
}

// The main menu without its colour cycle only tests for keys: the machine sleeps until input,
// and the idle bound still ends the session.
TEST(ScreenStation, IdleBoundEndsAStillMainMenu) {
  Spool spool;
  Page page(station(spool, {"--idle", "0.02", "/NOFADE"}));
  ASSERT_TRUE(page.wait_text("QuoRVaX Site Application")) << page.dump();
  ASSERT_TRUE(page.wait_exit()) << page.dump();
  EXPECT_EQ(page.exit_status(), 0);
  EXPECT_EQ(page.notices(),
            (std::vector<std::string>{"No key for 0.02 minutes: the session has ended.",
                                      "No answers were kept."}));
}

// The fade-in of the main menu raises every text colour from black to its own value, and the
// menu's pulse takes entry 57 (light blue) to black and back, step by step, as PALETTE messages,
// a frame of one packet each.
TEST(ScreenStation, FadesAndThePulseArePaletteMessages) {
  Spool spool;
  Page page(station(spool, {}));
  const qx::page::Rgb light_blue{21, 21, 63}, white{63, 63, 63};
  const auto& steps = page.palette_steps();
  const auto reached = [&](int entry, qx::page::Rgb v, std::size_t from) {
    for (std::size_t i = from; i < steps.size(); ++i)
      if (steps[i].entry == entry && steps[i].value == v) return i + 1;
    return std::size_t{0};
  };
  // The start fades out to black, then the menu fades in: entry 63 (white) rises from (nearly)
  // black through several steps, never falling, to its own value.
  std::size_t low = 0;
  ASSERT_TRUE(page.wait_for([&] {
    int least = 64;
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (steps[i].entry == 63 && steps[i].value.r < least) least = steps[low = i].value.r;
    return least < 8 && reached(63, white, low) > 0;
  })) << page.dump();
  std::vector<int> whites;
  for (std::size_t i = low; i < reached(63, white, low); ++i)
    if (steps[i].entry == 63) whites.push_back(steps[i].value.r);
  EXPECT_GT(std::set<int>(whites.begin(), whites.end()).size(), 5u);
  EXPECT_TRUE(std::is_sorted(whites.begin(), whites.end()));
  // The pulse: to black and back to light blue, over many steps.
  std::size_t dark = 0, back = 0;
  ASSERT_TRUE(page.wait_for([&] { return (dark = reached(57, {0, 0, 0}, 0)) > 0; })) << page.dump();
  const long packets = page.packets(), frames = page.frames(), bytes = page.bytes();
  ASSERT_TRUE(page.wait_for([&] { return (back = reached(57, light_blue, dark)) > 0; }))
      << page.dump();
  // Each step is one packet of 6 bytes: the entry and the frame's end.
  EXPECT_EQ(page.packets() - packets, page.frames() - frames);
  EXPECT_EQ(page.bytes() - bytes, 6 * (page.frames() - frames));
  int pulse_steps = 0;
  for (std::size_t i = dark; i < back; ++i) pulse_steps += steps[i].entry == 57;
  EXPECT_GT(pulse_steps, 10);
  // Only the pulsing entry changes at the menu.
  for (std::size_t i = dark; i < back; ++i) EXPECT_EQ(steps[i].entry, 57);
  EXPECT_EQ(page.faults(), "");
}

}  // namespace

TEST(ScreenStation, SettingsThatCannotWorkAreRefusedAtStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string notice;  // the start of the page's line; empty: the page is told nothing
  };
  const Case cases[] = {
      {"no descriptor number", {"--station", "/tmp", "--screen", "x"}, ""},
      {"not a packet socket", {"--station", "/tmp", "--screen", "0"}, ""},
      {"with --door", {"--station", "/tmp", "--screen", "3", "--door", "DOOR32.SYS"}, ""},
      {"a station folder that is not there",
       {"--station", "/nonexistent/qxapp", "--screen", "3"},
       "The station cannot take applications just now: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(c.args);
    ASSERT_TRUE(page.wait_exit()) << page.dump();
    EXPECT_EQ(page.exit_status(), 2);
    EXPECT_EQ(page.frames(), 0);
    if (c.notice.empty()) {
      EXPECT_TRUE(page.notices().empty());
    } else {
      ASSERT_EQ(page.notices().size(), 1u);
      EXPECT_TRUE(page.notices()[0].starts_with(c.notice)) << page.notices()[0];
    }
  }
}
