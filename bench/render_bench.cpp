// Renderer figures, with no terminal: the renderer writes into a buffer while the palette
// routines run on a virtual clock that presents frames the way the terminal machine does (at a
// pause, once 16 ms have passed since the last frame; always before a key wait). Prints bytes
// for one fade of the main menu per colour mode, bytes of a full repaint, bytes per second of
// the menu's colour cycle, bytes for one typed character, and the time to render a frame.
// Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <string>

#include "machine/headless.h"
#include "machine/terminal/renderer.h"
#include "screen/console.h"
#include "screen/images.h"
#include "screen/palette.h"

namespace {

using namespace qx;

// A headless machine whose pauses present frames like the terminal machine: coalesced to one
// per 16 ms of (virtual) time, or every pause when `every_step` is set.
struct PacedMachine : HeadlessMachine {
  explicit PacedMachine(const TermOptions& o) : renderer(o) {}
  void delay(int ms) override {
    if (every_step || now_ms() - last_frame_ms >= 16) present();
    HeadlessMachine::delay(ms);
  }
  void present() {
    std::string out;
    renderer.frame(*this, out);
    if (out.empty()) return;
    bytes += static_cast<long>(out.size());
    ++frames;
    last_frame_ms = now_ms();
  }
  Renderer renderer;
  bool every_step = false;
  long last_frame_ms = -1000;
  long bytes = 0;
  int frames = 0;
};

TermOptions options(ColorMode mode, Charset cs = Charset::utf8) {
  TermOptions o;
  o.color = mode;
  o.charset = cs;
  return o;
}

struct Fade {
  long bytes;
  int frames;
};

// One fade out of the main menu, then the frame a key wait presents.
Fade fade_bytes(ColorMode mode, bool every_step) {
  PacedMachine m(options(mode));
  Console con(m);
  Palette pal(con);
  con.puttext(1, 1, 80, 25, MAINMENU);
  pal.getpal();
  m.present();  // the menu as it stands: not counted
  m.bytes = 0;
  m.frames = 0;
  m.every_step = every_step;
  pal.fade(100, 0, 0, 0, 63);
  m.present();
  return {m.bytes, m.frames};
}

long full_repaint(ColorMode mode, Charset cs, const std::uint8_t* image) {
  HeadlessMachine m;
  Console con(m);
  con.puttext(1, 1, 80, 25, image);
  Renderer r(options(mode, cs));
  std::string out;
  r.frame(m, out);
  return static_cast<long>(out.size());
}

double cycle_bytes_per_second(ColorMode mode) {
  PacedMachine m(options(mode));
  Console con(m);
  Palette pal(con);
  con.puttext(1, 1, 80, 25, MAINMENU);
  pal.getpal();
  m.present();
  m.bytes = 0;
  const long start = m.now_ms();
  int cycst = 1000;
  while (m.now_ms() - start < 4000) cycst = pal.cycle1(cycst, 2000, 57, 0, 0, 0);
  return static_cast<double>(m.bytes) * 1000.0 / static_cast<double>(m.now_ms() - start);
}

// One character typed at the end of a field's text: the cell, and the cursor moving on.
long typed_character(ColorMode mode, bool colour_change) {
  HeadlessMachine m;
  Console con(m);
  con.puttext(1, 1, 80, 25, SITE01);
  con.textcolor(15);
  con.textbackground(0);
  con.gotoxy(14, 8);
  con.cprintf("%s", "Mercuri");
  m.cursor_shape = CursorShape::normal;
  Renderer r(options(mode));
  std::string out;
  r.frame(m, out);
  con.cprintf("%s", "o");  // the keystroke before: the pen is left in the field's colours
  r.frame(m, out);
  if (colour_change) {
    // The last frame ended elsewhere in other colours (the cursor came back to the field).
    con.gotoxy(40, 20);
    con.textcolor(2);
    con.cprintf("%s", "x");
    con.gotoxy(22, 8);
    out.clear();
    r.frame(m, out);
    con.textcolor(15);
  }
  con.cprintf("%s", "n");
  out.clear();
  r.frame(m, out);
  return static_cast<long>(out.size());
}

template <class F>
double micros_per_call(F&& f, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         n;
}

}  // namespace

int main() {
  const ColorMode modes[] = {ColorMode::truecolor, ColorMode::c256, ColorMode::c16,
                             ColorMode::palette};
  std::printf("One fade out of the main menu (101 steps, 1 ms each) and the closing frame:\n");
  for (ColorMode mode : modes) {
    const Fade paced = fade_bytes(mode, false), every = fade_bytes(mode, true);
    std::printf("  %-9s %8ld bytes in %3d frames at <= 60/s   (%8ld bytes, %3d frames if every "
                "step were sent)\n",
                color_mode_name(mode), paced.bytes, paced.frames, every.bytes, every.frames);
  }

  std::printf("\nFull repaint of one screen (bytes):\n");
  std::printf("  %-9s %9s %9s %9s %9s\n", "", "MAINMENU", "EXPLAIN", "SITE01", "SITE01cp437");
  for (ColorMode mode : modes)
    std::printf(
        "  %-9s %9ld %9ld %9ld %9ld\n", color_mode_name(mode),
        full_repaint(mode, Charset::utf8, MAINMENU), full_repaint(mode, Charset::utf8, EXPLAIN),
        full_repaint(mode, Charset::utf8, SITE01), full_repaint(mode, Charset::cp437, SITE01));

  std::printf("\nMain menu colour cycle (entry 57), bytes per second:\n");
  for (ColorMode mode : modes)
    std::printf("  %-9s %8.0f\n", color_mode_name(mode), cycle_bytes_per_second(mode));

  std::printf("\nOne character typed at the end of a field (bytes):\n");
  for (ColorMode mode : modes)
    std::printf("  %-9s %3ld (after a keystroke in the same field)   %3ld (colours set again)\n", color_mode_name(mode),
                typed_character(mode, false), typed_character(mode, true));

  std::printf("\nTime to render a frame (microseconds):\n");
  for (ColorMode mode : modes) {
    HeadlessMachine m;
    Console con(m);
    con.puttext(1, 1, 80, 25, MAINMENU);
    Renderer r(options(mode));
    std::string out;
    const double full = micros_per_call([&] {
      r.invalidate();
      out.clear();
      r.frame(m, out);
    }, 2000);
    int k = 0;
    const double step = micros_per_call([&] {
      for (int i = 0; i < 256; ++i) m.write_dac(i, Rgb(k & 63, k & 63, 63));
      ++k;
      out.clear();
      r.frame(m, out);
    }, 2000);
    const double none = micros_per_call([&] {
      out.clear();
      r.frame(m, out);
    }, 20000);
    std::printf("  %-9s full repaint %7.1f   fade step %7.1f   nothing changed %6.1f\n",
                color_mode_name(mode), full, step, none);
  }
  return 0;
}
