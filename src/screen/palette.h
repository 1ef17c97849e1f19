// The palette routines: save the DAC once (getpal), fade the whole palette between the saved
// colours and one flat colour (fade), move one entry to a colour and back while no key waits
// (cycle1), and write the saved colours back (restpal). Integer arithmetic, fixed step counts.
#pragma once

#include "machine/machine.h"
#include "screen/console.h"

namespace qx {

class Palette {
 public:
  explicit Palette(Console& con) : con_(con) {}

  void getpal();
  void fade(int dtime, int inout, int r, int g, int b);
  int cycle1(int startat, int dtime, int color, int r, int g, int b);
  void restpal();

  const Dac& pal() const { return pal_; }

 private:
  Console& con_;
  Dac pal_{};  // the saved palette, filled once by getpal
};

}  // namespace qx
