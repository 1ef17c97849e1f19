// Whole applications typed into the real program on an 80x25 pseudo-terminal, as a user types
// them, from the main menu to the file it writes.
#include <gtest/gtest.h>

#include <string>

#include "e2e/pty_harness.h"
#include "unit/tempdir.h"

namespace qx {
namespace {

// Types `text` and waits until the terminal shows it on row `row`.
void type(pty::Process& app, int row, const std::string& text) {
  app.send(text);
  ASSERT_TRUE(app.wait_for([&] { return app.screen().row_text(row).find(text) != std::string::npos; }))
      << app.dump();
}

TEST(FormsOnPty, SiteApplication) {
  TempDir dir;
  pty::Options opt;
  opt.cwd = dir.path;
  pty::Process app(opt);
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

  std::string want;
  for (const char* t : {"Mr. X-1", "Xavier", "17", "5550123456", "", "Boston", "MA", "", "",
                        "The Dark Tower", "", "", "", "", "", "", "", "", "", "", "",
                        "5550170000", "Long time caller, first time sysop.!", "", "", ""})
    want += std::string(t) + '\xDE';
  EXPECT_EQ(dir.names(), std::vector<std::string>{"QS-MRX1.APP"});
  EXPECT_EQ(slurp(dir.path / "QS-MRX1.APP"), want);

  app.send(" ");
  ASSERT_TRUE(app.wait_text("Site Application")) << app.dump();
  app.send(pty::key::esc);
  ASSERT_TRUE(app.wait_text("Ravenfire")) << app.dump();
  app.send(" ");
  ASSERT_TRUE(app.wait_exit()) << app.dump();
  EXPECT_EQ(app.exit_code(), 0);
}

}  // namespace
}  // namespace qx
