// Palette routines on the headless machine: fade arithmetic, step counts and pauses on the
// virtual clock, the colour cycle's positions and key tests.
#include <gtest/gtest.h>

#include "machine/headless.h"
#include "screen/palette.h"

namespace qx {
namespace {

struct PaletteTest : ::testing::Test {
  HeadlessMachine m;
  Console con{m};
  Palette palette{con};
};

TEST_F(PaletteTest, FadeOutStepFiftyIsExactIntegerArithmetic) {
  m.write_dac(5, {63, 0, 42});
  palette.getpal();
  int pauses = 0;
  Rgb at_step_50;
  m.on_delay = [&](long) {
    if (pauses++ == 50) at_step_50 = m.dac()[5];
  };
  palette.fade(100, 0, 0, 0, 63);
  EXPECT_EQ(at_step_50, (Rgb{31, 0, 52}));
  EXPECT_EQ(pauses, 101);
  EXPECT_EQ(m.now_ms(), 101);  // one millisecond after each of the 101 steps
  for (const Rgb& e : m.dac()) ASSERT_EQ(e, (Rgb{0, 0, 63}));
}

TEST_F(PaletteTest, FadeOutThenInRestoresTheSavedPaletteExactly) {
  for (int i = 0; i < 256; ++i) m.write_dac(i, {i % 64, (i * 7) % 64, 63 - i % 64});
  const Dac saved = m.dac();
  palette.getpal();
  const long reads = m.dac_reads();
  palette.fade(100, 0, 0, 0, 63);
  m.write_dac(9, {1, 2, 3});  // fade never reads the DAC: it starts from the saved colours
  palette.fade(100, 1, 0, 0, 63);
  EXPECT_EQ(m.dac(), saved);
  EXPECT_EQ(m.dac_reads(), reads);
  EXPECT_EQ(m.dac_writes(), 256 + 1 + 2 * 101 * 256);
}

TEST_F(PaletteTest, FadeFirstAndLastWrites) {
  palette.getpal();
  std::vector<Dac> frames;
  m.on_delay = [&](long) { frames.push_back(m.dac()); };
  palette.fade(100, 1, 0, 0, 63);
  ASSERT_EQ(frames.size(), 101u);
  for (const Rgb& e : frames.front()) ASSERT_EQ(e, (Rgb{0, 0, 63}));
  EXPECT_EQ(frames.back(), palette.pal());
}

TEST_F(PaletteTest, OtherInoutChangesNothing) {
  palette.getpal();
  const long writes = m.dac_writes();
  palette.fade(100, 2, 0, 0, 63);
  palette.fade(100, -1, 0, 0, 63);
  EXPECT_EQ(m.dac_writes(), writes);
  EXPECT_EQ(m.now_ms(), 0);
}

TEST_F(PaletteTest, ShortPacingPausesNothing) {
  palette.getpal();
  palette.fade(99, 0, 0, 0, 63);
  palette.fade(99, 1, 0, 0, 63);
  EXPECT_EQ(m.now_ms(), 0);
  EXPECT_EQ(palette.cycle1(1000, 254, 57, 0, 0, 0), 0);
  EXPECT_EQ(m.now_ms(), 0);
  EXPECT_EQ(palette.cycle1(1000, 2000, 57, 0, 0, 0), 0);
  EXPECT_EQ(m.now_ms(), 256 * 7);  // 2000 / 255 = 7 ms after each of 256 steps
}

TEST_F(PaletteTest, CycleOutboundStepsTowardsTheTarget) {
  m.write_dac(57, {63, 63, 63});
  palette.getpal();
  std::vector<Rgb> steps;
  m.on_delay = [&](long) { steps.push_back(m.dac()[57]); };
  EXPECT_EQ(palette.cycle1(1000, 2000, 57, 0, 0, 0), 0);
  ASSERT_EQ(steps.size(), 256u);
  EXPECT_EQ(steps[0], (Rgb{63, 63, 63}));
  EXPECT_EQ(steps[1], (Rgb{62, 62, 62}));
  EXPECT_EQ(steps[255], (Rgb{0, 0, 0}));
  steps.clear();
  EXPECT_EQ(palette.cycle1(0, 2000, 57, 0, 0, 0), 1000);
  EXPECT_EQ(steps.front(), (Rgb{0, 0, 0}));
  EXPECT_EQ(steps.back(), (Rgb{63, 63, 63}));
}

TEST_F(PaletteTest, CyclePositions) {
  palette.getpal();
  const long writes = m.dac_writes();
  // A finished half makes no step and hands over to the other half.
  EXPECT_EQ(palette.cycle1(1256, 2000, 57, 0, 0, 0), 0);
  EXPECT_EQ(palette.cycle1(256, 2000, 57, 0, 0, 0), 1000);
  EXPECT_EQ(m.dac_writes(), writes);
  // With a key waiting no step is made and the position comes back unchanged.
  m.keys({'x'});
  for (int startat : {0, 17, 255, 1000, 1100, 1255})
    EXPECT_EQ(palette.cycle1(startat, 2000, 57, 0, 0, 0), startat) << startat;
  EXPECT_EQ(m.dac_writes(), writes);
  EXPECT_EQ(m.keys_left(), 1u);  // the key test reads nothing
}

TEST_F(PaletteTest, CycleStopsWithinOneStepOfAKeyAndGoesOnFromThere) {
  palette.getpal();
  m.keys({'x'}, 70);  // due after ten steps of 7 ms
  const int at = palette.cycle1(1000, 2000, 57, 0, 0, 0);
  EXPECT_EQ(at, 1010);
  EXPECT_EQ(m.getch(), 'x');
  const long writes = m.dac_writes();
  m.keys({'y'}, 70 + 7 * 246);
  EXPECT_EQ(palette.cycle1(at, 2000, 57, 0, 0, 0), 1256);
  EXPECT_EQ(m.dac_writes() - writes, 246);
}

TEST_F(PaletteTest, RestpalWritesTheSavedPaletteBack) {
  m.write_dac(57, {1, 2, 3});
  palette.getpal();
  m.write_dac(57, {9, 9, 9});
  m.write_dac(0, {0, 0, 63});
  palette.restpal();
  EXPECT_EQ(m.dac()[57], (Rgb{1, 2, 3}));
  EXPECT_EQ(m.dac()[0], (Rgb{0, 0, 0}));
}

}  // namespace
}  // namespace qx
