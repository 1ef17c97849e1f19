#include "screen/palette.h"

namespace qx {

void Palette::getpal() {
  for (int i = 0; i < 256; ++i) pal_[static_cast<std::size_t>(i)] = con_.machine().read_dac(i);
}

void Palette::fade(int dtime, int inout, int r, int g, int b) {
  if (inout != 0 && inout != 1) return;
  const int steps = 100;
  for (int k = 0; k <= steps; ++k) {
    // Weight of the saved colour at this step: falling when fading out, rising when fading in.
    const int keep = inout == 0 ? steps - k : k;
    const int flat = steps - keep;
    for (int i = 0; i < 256; ++i) {
      const Rgb& p = pal_[static_cast<std::size_t>(i)];
      con_.machine().write_dac(i, Rgb(p.r * keep / steps + r * flat / steps,
                                      p.g * keep / steps + g * flat / steps,
                                      p.b * keep / steps + b * flat / steps));
    }
    con_.delay(dtime / steps);
  }
}

int Palette::cycle1(int startat, int dtime, int color, int r, int g, int b) {
  const int steps = 255;
  const Rgb& p = pal_[static_cast<std::size_t>(color & 255)];
  const bool outbound = startat >= 1000;
  int k = outbound ? startat - 1000 : startat;
  while (k <= steps && !con_.kbhit()) {
    // Outbound the saved colour gives way to the target; on the return half the reverse.
    const int keep = outbound ? steps - k : k;
    const int target = steps - keep;
    con_.machine().write_dac(color, Rgb(p.r * keep / steps + r * target / steps,
                                        p.g * keep / steps + g * target / steps,
                                        p.b * keep / steps + b * target / steps));
    con_.delay(dtime / steps);
    ++k;
  }
  if (con_.kbhit()) return outbound ? k + 1000 : k;
  return outbound ? 0 : 1000;
}

void Palette::restpal() {
  for (int i = 0; i < 256; ++i) con_.machine().write_dac(i, pal_[static_cast<std::size_t>(i)]);
}

}  // namespace qx
