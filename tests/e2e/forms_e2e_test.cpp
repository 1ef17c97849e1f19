// Whole applications typed into the real program on an 80x25 pseudo-terminal, as a user types
// them, from the main menu to the file it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "e2e/pty_harness.h"
#include "e2e/site_typed.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

pty::Options in(const TempDir& dir) {
  pty::Options opt;
  opt.cwd = dir.path;
  return opt;
}

// Types `text` and waits until the terminal shows it on row `row`.
void type(pty::Process& app, int row, const std::string& text) {
  app.send(text);
  ASSERT_TRUE(app.wait_for([&] {
    return app.screen().row_text(row).find(text) != std::string::npos;
  })) << app.dump();
}

TEST(FormsOnPty, SiteApplication) {
  TempDir dir;
  pty::Process app(in(dir));
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  for (int i = 0; i < 4; ++i) app.send(pty::key::down);
  app.send(pty::key::enter);
  ASSERT_TRUE(app.wait_text("Please Read Before You Apply")) << app.dump();
  app.send(" ");
  ASSERT_TRUE(app.wait_text("[Page 1/2]")) << app.dump();

  type(app, 8, "Mr. X-1");
  app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("U/L QS-MRX1 .APP")) << app.dump();
  type(app, 8, "Xavier");
  app.send(pty::key::tab);
  type(app, 8, "17");
  app.send(pty::key::enter);
  app.send("555012");  // part of the voice phone: "(555) 012-····"
  ASSERT_TRUE(app.wait_text("(555) 012")) << app.dump();
  app.send(pty::key::tab);
  app.send(pty::key::tab);
  type(app, 10, "Boston");
  app.send(pty::key::tab);
  app.send("ma");
  app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("State:[MA]")) << app.dump();
  for (int i = 7; i <= 8; ++i) app.send(pty::key::tab);
  type(app, 17, "The Dark Tower");
  app.send(pty::key::pgdn);  // a look at the comments page
  ASSERT_TRUE(app.wait_text("[Page 2/2]")) << app.dump();
  type(app, 13, "Long time caller, first time sysop.");
  app.send(pty::key::pgup);  // back: page 1 again, at "Node 6 Number..:"
  ASSERT_TRUE(app.wait_text("[Page 1/2]")) << app.dump();
  ASSERT_TRUE(app.wait_text("(555) 012-")) << app.dump();
  app.send("5550170000");
  ASSERT_TRUE(app.wait_text("Node 6 Number..:[(555) 017-0000]")) << app.dump();
  for (int i = 0; i < 18; ++i) app.send(pty::key::shift_tab);  // to the voice phone
  app.send("3456");
  ASSERT_TRUE(app.wait_text("Voice Phone:[(555) 012-3456]")) << app.dump();
  app.send(pty::key::pgdn);
  ASSERT_TRUE(app.wait_text("[Page 2/2]")) << app.dump();
  app.send(pty::key::end);
  app.send("!");
  for (int i = 0; i < 4; ++i) app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("Instructions")) << app.dump();

  EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-MRX1.APP"});
  EXPECT_EQ(slurp(dir.path / "QS-MRX1.APP"), e2e::site_typed());

  app.send(" ");
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  app.send(pty::key::esc);
  ASSERT_TRUE(app.wait_text("Ravenfire")) << app.dump();
  app.send(" ");
  ASSERT_TRUE(app.wait_exit()) << app.dump();
  EXPECT_EQ(app.exit_code(), 0);
}

// Starts the program in `dir`, chooses menu item `item` (1-5) and passes the notice.
void open_form(pty::Process& app, int item, const char* title) {
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  for (int i = 1; i < item; ++i) app.send(pty::key::down);
  app.send(pty::key::enter);
  ASSERT_TRUE(app.wait_text("Please Read Before You Apply")) << app.dump();
  app.send(pty::key::esc);  // Esc goes on to the form like any key
  ASSERT_TRUE(app.wait_text(title)) << app.dump();
}

// From the instructions back to the menu, and out through the greetings.
void leave(pty::Process& app) {
  app.send(" ");
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  app.send(pty::key::esc);
  ASSERT_TRUE(app.wait_text("Ravenfire")) << app.dump();
  app.send(" ");
  ASSERT_TRUE(app.wait_exit()) << app.dump();
  EXPECT_EQ(app.exit_code(), 0);
}

// Tab to the comments, through them, and the instructions back to the menu and out.
void finish_and_leave(pty::Process& app) {
  app.send(pty::key::pgdn);
  ASSERT_TRUE(app.wait_text("[Page 2/2]")) << app.dump();
  for (int i = 0; i < 4; ++i) app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("Instructions")) << app.dump();
  leave(app);
}

// The file of a form of `n` fields, empty but for the given texts.
std::string app_file(int n, std::map<int, std::string> texts) {
  std::string s;
  for (int i = 0; i < n; ++i) s += texts[i] + '\xDE';
  return s;
}

// In a directory that takes no new files, as an ordinary user: one line says so before the
// screen is taken, the program starts all the same, and the finished form can be saved in the
// home directory, which the instruction screen then names.
TEST(FormsOnPty, AnUnwritableDirectoryIsToldAtStartAndTheFormGoesHome) {
  TempDir home, dir;
  pty::Options opt = in(dir);
  opt.env = {{"HOME", home.path}};
  opt.args = {"/NOFADE"};
  TempDir bin;
  if (geteuid() == 0) {
    // Permissions do not bind root: the program runs as nobody, from a copy in a folder nobody
    // can enter (a checkout under root's home is closed to other accounts).
    const fs::path copy = bin.path / "qxapp";
    fs::copy_file(QXAPP_PATH, copy);
    fs::permissions(bin.path, fs::perms(0755));
    ASSERT_EQ(chown(home.path.c_str(), 65534, 65534), 0);
    opt.path = "/usr/bin/setpriv";
    opt.args = {"--reuid=65534", "--regid=65534", "--clear-groups", copy.string(), "/NOFADE"};
  }
  fs::permissions(dir.path, fs::perms(0555));
  pty::Process app(opt);
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  EXPECT_EQ(app.output().find("qxapp: cannot save applications in " + dir.path.string() +
                              ": Permission denied; a finished form offers " + home.path.string() +
                              "\r\n"),
            0u)
      << app.output().substr(0, 200);
  open_form(app, 5, "[Site Application]");
  type(app, 8, "ab");
  app.send(pty::key::pgdn);
  ASSERT_TRUE(app.wait_text("[Page 2/2]")) << app.dump();
  for (int i = 0; i < 4; ++i) app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("Could not write QS-AB.APP: Permission denied")) << app.dump();
  ASSERT_TRUE(app.wait_text("S: save it in " + home.path.string() + " instead")) << app.dump();
  app.send("s");
  ASSERT_TRUE(app.wait_text("Saved QS-AB.APP in " + home.path.string())) << app.dump();
  EXPECT_EQ(slurp(home.path / "QS-AB.APP"), app_file(26, {{0, "ab"}}));
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
  leave(app);
  fs::permissions(dir.path, fs::perms(0755));
}
// Pastes as a terminal sends them (bracketed): a telephone number keeps its digits, a line break
// joins two words with a space, and a paste into the comments goes on over the next lines.
TEST(FormsOnPty, PastesIntoAForm) {
  TempDir dir;
  pty::Process app(in(dir));
  open_form(app, 4, "[Programmers Application]");
  app.paste("Byte\r\nRider\r\n");  // the handle: a space for the line break, none after it
  ASSERT_TRUE(app.wait_text("Handle:[Byte Rider")) << app.dump();
  for (int i = 0; i < 3; ++i) app.send(pty::key::tab);
  app.paste("(555) 012-3456");
  ASSERT_TRUE(app.wait_text("(555) 012-3456")) << app.dump();
  app.send(pty::key::pgdn);
  ASSERT_TRUE(app.wait_text("[Page 2/2]")) << app.dump();
  app.paste("Assembler since 1989.\rDemos and BBS doors.");
  ASSERT_TRUE(app.wait_text("[Demos and BBS doors.")) << app.dump();
  app.send(pty::key::tab);
  app.send(pty::key::tab);
  app.send(pty::key::tab);  // from the second line: the form ends
  ASSERT_TRUE(app.wait_text("Instructions")) << app.dump();
  EXPECT_EQ(slurp(dir.path / "QP-BYTER.APP"), app_file(24, {{0, "Byte Rider"},
                                                            {3, "5550123456"},
                                                            {20, "Assembler since 1989."},
                                                            {21, "Demos and BBS doors."}}));
  leave(app);
}

TEST(FormsOnPty, ArtistApplicationWithARefusedAbbreviation) {
  TempDir dir;
  pty::Process app(in(dir));
  open_form(app, 2, "[ANSi/VGA/RiP Artist Application]");
  type(app, 8, "Pixel Kid");
  for (int i = 0; i < 6; ++i) app.send(pty::key::tab);
  app.send("ga");
  app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("State:[GA]")) << app.dump();
  app.send(pty::key::tab);
  app.send(pty::key::tab);
  app.send("jl");
  app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_text("The abbreviation, JL, is alredy being used by Jade Lotus."))
      << app.dump();
  app.send("pk");
  app.send(pty::key::tab);
  ASSERT_TRUE(app.wait_for([&] {
    return app.screen().row_text(15).find("alredy") == std::string::npos;
  })) << app.dump();
  type(app, 17, "Five years of ANSi.");
  finish_and_leave(app);
  EXPECT_EQ(slurp(dir.path / "QA-PIXEL.APP"),
            app_file(20, {{0, "Pixel Kid"}, {6, "GA"}, {9, "PK"}, {10, "Five years of ANSi."}}));
}

TEST(FormsOnPty, ModArtistApplication) {
  TempDir dir;
  pty::Process app(in(dir));
  open_form(app, 3, "[MOD Artist Application]");
  type(app, 8, "Beat 4");
  app.send(pty::key::tab);
  app.send(pty::key::tab);
  type(app, 8, "19");
  for (int i = 2; i < 10; ++i) app.send(pty::key::tab);
  app.send("y");
  app.send(pty::key::tab);
  type(app, 18, "Techno, chip");
  for (int i = 11; i < 15; ++i) app.send(pty::key::tab);
  app.send("4");
  app.send(pty::key::tab);
  app.send("30");
  app.send(pty::key::tab);
  app.send("512");
  ASSERT_TRUE(app.wait_text("512")) << app.dump();
  finish_and_leave(app);
  EXPECT_EQ(slurp(dir.path / "QM-BEAT4.APP"), app_file(22, {{0, "Beat 4"},
                                                            {2, "19"},
                                                            {10, "y"},
                                                            {11, "Techno, chip"},
                                                            {15, "4"},
                                                            {16, "30"},
                                                            {17, "512"}}));
}

TEST(FormsOnPty, ProgrammerApplication) {
  TempDir dir;
  pty::Process app(in(dir));
  open_form(app, 4, "[Programmers Application]");
  type(app, 8, "mr. x-1");
  app.send(pty::key::tab);
  app.send(pty::key::tab);
  app.send(pty::key::tab);
  app.send("5550");  // a partial voice phone
  ASSERT_TRUE(app.wait_text("(555) 0")) << app.dump();
  for (int i = 3; i < 9; ++i) app.send(pty::key::tab);
  for (const char* r : {"9", "8", "7", "6", "5", "4", "3"}) {
    app.send(r);
    app.send(pty::key::tab);
  }
  app.send("12");
  ASSERT_TRUE(app.wait_text("Years Experience:[12]")) << app.dump();
  finish_and_leave(app);
  EXPECT_EQ(slurp(dir.path / "QP-MRX1.APP"), app_file(24, {{0, "mr. x-1"},
                                                           {3, "5550"},
                                                           {9, "9"},
                                                           {10, "8"},
                                                           {11, "7"},
                                                           {12, "6"},
                                                           {13, "5"},
                                                           {14, "4"},
                                                           {15, "3"},
                                                           {16, "12"}}));
}

}  // namespace
}  // namespace qx
