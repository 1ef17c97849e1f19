// What nine terminal emulators of Debian 12 answered to the start-up questions, recorded under
// Xvfb from each one as it comes (its own TERM and COLORTERM, no settings of a user's): the
// colour question (kColourQuery) and the cursor's shape (kShapeQuery), then the same with the
// palette's (palette_query()), each followed by the device attributes request.
#pragma once

#include <stdexcept>
#include <string_view>

namespace qx::answers {

// Holds recorded replies as constant data, so that a scan of them can be tested without a
// terminal. Each entry pairs the environment an emulator sets with two complete reply streams, one
// without the palette questions and one with them. A test looks an entry up by the start of its
// name, builds TERM and COLORTERM from it and feeds one of the streams to a ReplyScan. Nothing
// here is changed at run time, so tests may use the entries in any order.
struct Emulator {
  // The emulator with its version. Lookup is by prefix, so this must begin with the short name the
  // tests use: "PuTTY" finds "PuTTY 0.78 (pterm)".
  const char* name;
  // Not unique, and often not the emulator's own name: xterm and PuTTY both say "xterm",
  // lxterminal and konsole both "xterm-256color". Only the other fields tell such pairs apart.
  const char* term;
  // Empty, and not null, where the emulator sets no COLORTERM: the tests read its first character
  // to decide whether to put the variable in the environment at all. A value need not mean 24-bit
  // colour, as "rxvt-xpm" shows.
  const char* colorterm;
  // The device attributes reply (ESC [ ? ... c) comes last and marks the end of the answers. An
  // emulator that answered neither question has that reply alone, as rxvt, PuTTY, st, alacritty
  // and konsole do; lxterminal's "0$r" is a refusal of the colour question, which is still an
  // answer.
  const char* plain;    // to the colour and shape questions
  // After any colour and shape replies come entries 0 to 15, then entry 1 a second time, then the
  // device attributes. The second report of entry 1 shows whether a change was taken: xterm goes
  // from cdcd/0000/0000 to 0101/0202/0303, while PuTTY and konsole repeat their first value.
  // Alacritty gives the changed value both times, so its original entry 1 can't be told from these
  // bytes.
  const char* palette;  // to the colour, shape and palette questions
};

inline const Emulator kEmulators[] = {
    {"xterm 379", "xterm", "",
     // colour, shape
     "\x1bP1$r0;48:2::1:2:3m\x1b\\\x1bP1$r2 q\x1b\\\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c",
     // colour, shape, palette
     "\x1bP1$r0;48:2::1:2:3m\x1b\\\x1bP1$r2 q\x1b\\\x1b]4;0;rgb:0000/0000/0000\a"
         "\x1b]4;1;rgb:cdcd/0000/0000\a\x1b]4;2;rgb:0000/cdcd/0000\a"
         "\x1b]4;3;rgb:cdcd/cdcd/0000\a\x1b]4;4;rgb:0000/0000/eeee\a"
         "\x1b]4;5;rgb:cdcd/0000/cdcd\a\x1b]4;6;rgb:0000/cdcd/cdcd\a"
         "\x1b]4;7;rgb:e5e5/e5e5/e5e5\a\x1b]4;8;rgb:7f7f/7f7f/7f7f\a"
         "\x1b]4;9;rgb:ffff/0000/0000\a\x1b]4;10;rgb:0000/ffff/0000\a"
         "\x1b]4;11;rgb:ffff/ffff/0000\a\x1b]4;12;rgb:5c5c/5c5c/ffff\a"
         "\x1b]4;13;rgb:ffff/0000/ffff\a\x1b]4;14;rgb:0000/ffff/ffff\a"
         "\x1b]4;15;rgb:ffff/ffff/ffff\a\x1b]4;1;rgb:0101/0202/0303\a"
         "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c"},
    {"rxvt-unicode 9.30", "rxvt-unicode-256color", "rxvt-xpm",
     // colour, shape
     "\x1b[?1;2c",
     // colour, shape, palette
     "\x1b]4;0;rgb:0000/0000/0000\a\x1b]4;1;rgb:cdcd/0000/0000\a"
         "\x1b]4;2;rgb:0000/cdcd/0000\a\x1b]4;3;rgb:cdcd/cdcd/0000\a"
         "\x1b]4;4;rgb:0000/0000/cdcd\a\x1b]4;5;rgb:cdcd/0000/cdcd\a"
         "\x1b]4;6;rgb:0000/cdcd/cdcd\a\x1b]4;7;rgb:e5e5/e5e5/e5e5\a"
         "\x1b]4;8;rgb:4d4d/4d4d/4d4d\a\x1b]4;9;rgb:ffff/0000/0000\a"
         "\x1b]4;10;rgb:0000/ffff/0000\a\x1b]4;11;rgb:ffff/ffff/0000\a"
         "\x1b]4;12;rgb:0000/0000/ffff\a\x1b]4;13;rgb:ffff/0000/ffff\a"
         "\x1b]4;14;rgb:0000/ffff/ffff\a\x1b]4;15;rgb:ffff/ffff/ffff\a"
         "\x1b]4;1;rgb:0101/0202/0303\a\x1b[?1;2c"},
    {"PuTTY 0.78 (pterm)", "xterm", "",
     // colour, shape
     "\x1b[?6c",
     // colour, shape, palette
     "\x1b]4;0;rgb:0000/0000/0000\a\x1b]4;1;rgb:bbbb/0000/0000\a"
         "\x1b]4;2;rgb:0000/bbbb/0000\a\x1b]4;3;rgb:bbbb/bbbb/0000\a"
         "\x1b]4;4;rgb:0000/0000/bbbb\a\x1b]4;5;rgb:bbbb/0000/bbbb\a"
         "\x1b]4;6;rgb:0000/bbbb/bbbb\a\x1b]4;7;rgb:bbbb/bbbb/bbbb\a"
         "\x1b]4;8;rgb:5555/5555/5555\a\x1b]4;9;rgb:ffff/5555/5555\a"
         "\x1b]4;10;rgb:5555/ffff/5555\a\x1b]4;11;rgb:ffff/ffff/5555\a"
         "\x1b]4;12;rgb:5555/5555/ffff\a\x1b]4;13;rgb:ffff/5555/ffff\a"
         "\x1b]4;14;rgb:5555/ffff/ffff\a\x1b]4;15;rgb:ffff/ffff/ffff\a"
         "\x1b]4;1;rgb:bbbb/0000/0000\a\x1b[?6c"},
    {"mlterm 3.9.0", "mlterm", "",
     // colour, shape
     "\x1bP1$r0;48;5;16m\x1b\\\x1bP1$r2 q\x1b\\\x1b[?63;1;2;3;4;6;7;15;18;22;29c",
     // colour, shape, palette
     "\x1bP1$r0;48;5;16m\x1b\\\x1bP1$r2 q\x1b\\\x1b]4;0;rgb:0000/0000/0000\x1b\\"
         "\x1b]4;1;rgb:cdcd/0000/0000\x1b\\\x1b]4;2;rgb:0000/cdcd/0000\x1b\\"
         "\x1b]4;3;rgb:cdcd/cdcd/0000\x1b\\\x1b]4;4;rgb:0000/0000/eeee\x1b\\"
         "\x1b]4;5;rgb:cdcd/0000/cdcd\x1b\\\x1b]4;6;rgb:0000/cdcd/cdcd\x1b\\"
         "\x1b]4;7;rgb:e5e5/e5e5/e5e5\x1b\\\x1b]4;8;rgb:5050/5050/5050\x1b\\"
         "\x1b]4;9;rgb:ffff/0000/0000\x1b\\\x1b]4;10;rgb:0000/ffff/0000\x1b\\"
         "\x1b]4;11;rgb:ffff/ffff/0000\x1b\\\x1b]4;12;rgb:5c5c/5c5c/ffff\x1b\\"
         "\x1b]4;13;rgb:ffff/0000/ffff\x1b\\\x1b]4;14;rgb:0000/ffff/ffff\x1b\\"
         "\x1b]4;15;rgb:ffff/ffff/ffff\x1b\\\x1b]4;1;rgb:0101/0202/0303\x1b\\"
         "\x1b[?63;1;2;3;4;6;7;15;18;22;29c"},
    {"st 0.9", "st-256color", "",
     // colour, shape
     "\x1b[?6c",
     // colour, shape, palette
     "\x1b]4;0;rgb:0000/0000/0000\a\x1b]4;1;rgb:cdcd/0000/0000\a"
         "\x1b]4;2;rgb:0000/cdcd/0000\a\x1b]4;3;rgb:cdcd/cdcd/0000\a"
         "\x1b]4;4;rgb:0000/0000/eeee\a\x1b]4;5;rgb:cdcd/0000/cdcd\a"
         "\x1b]4;6;rgb:0000/cdcd/cdcd\a\x1b]4;7;rgb:e5e5/e5e5/e5e5\a"
         "\x1b]4;8;rgb:7f7f/7f7f/7f7f\a\x1b]4;9;rgb:ffff/0000/0000\a"
         "\x1b]4;10;rgb:0000/ffff/0000\a\x1b]4;11;rgb:ffff/ffff/0000\a"
         "\x1b]4;12;rgb:5c5c/5c5c/ffff\a\x1b]4;13;rgb:ffff/0000/ffff\a"
         "\x1b]4;14;rgb:0000/ffff/ffff\a\x1b]4;15;rgb:ffff/ffff/ffff\a"
         "\x1b]4;1;rgb:0101/0202/0303\a\x1b[?6c"},
    {"lxterminal (VTE 0.70)", "xterm-256color", "truecolor",
     // colour, shape
     "\x1bP0$r\x1b\\\x1bP1$r0 q\x1b\\\x1b[?65;1;9c",
     // colour, shape, palette
     "\x1bP0$r\x1b\\\x1bP1$r0 q\x1b\\\x1b]4;0;rgb:0000/0000/0000\a"
         "\x1b]4;1;rgb:aaaa/0000/0000\a\x1b]4;2;rgb:0000/aaaa/0000\a"
         "\x1b]4;3;rgb:aaaa/5555/0000\a\x1b]4;4;rgb:0000/0000/aaaa\a"
         "\x1b]4;5;rgb:aaaa/0000/aaaa\a\x1b]4;6;rgb:0000/aaaa/aaaa\a"
         "\x1b]4;7;rgb:aaaa/aaaa/aaaa\a\x1b]4;8;rgb:5555/5555/5555\a"
         "\x1b]4;9;rgb:ffff/5555/5555\a\x1b]4;10;rgb:5555/ffff/5555\a"
         "\x1b]4;11;rgb:ffff/ffff/5555\a\x1b]4;12;rgb:5555/5555/ffff\a"
         "\x1b]4;13;rgb:ffff/5555/ffff\a\x1b]4;14;rgb:5555/ffff/ffff\a"
         "\x1b]4;15;rgb:ffff/ffff/ffff\a\x1b]4;1;rgb:0101/0202/0303\a\x1b[?65;1;9c"},
    {"kitty 0.26.5", "xterm-kitty", "truecolor",
     // colour, shape
     "\x1bP1$r48:2:1:2:3m\x1b\\\x1bP1$r1 q\x1b\\\x1b[?62;c",
     // colour, shape, palette
     "\x1bP1$r48:2:1:2:3m\x1b\\\x1bP1$r1 q\x1b\\\x1b]4;0;rgb:0000/0000/0000\x1b\\"
         "\x1b]4;1;rgb:cccc/0404/0303\x1b\\\x1b]4;2;rgb:1919/cbcb/0000\x1b\\"
         "\x1b]4;3;rgb:cece/cbcb/0000\x1b\\\x1b]4;4;rgb:0d0d/7373/cccc\x1b\\"
         "\x1b]4;5;rgb:cbcb/1e1e/d1d1\x1b\\\x1b]4;6;rgb:0d0d/cdcd/cdcd\x1b\\"
         "\x1b]4;7;rgb:dddd/dddd/dddd\x1b\\\x1b]4;8;rgb:7676/7676/7676\x1b\\"
         "\x1b]4;9;rgb:f2f2/2020/1f1f\x1b\\\x1b]4;10;rgb:2323/fdfd/0000\x1b\\"
         "\x1b]4;11;rgb:ffff/fdfd/0000\x1b\\\x1b]4;12;rgb:1a1a/8f8f/ffff\x1b\\"
         "\x1b]4;13;rgb:fdfd/2828/ffff\x1b\\\x1b]4;14;rgb:1414/ffff/ffff\x1b\\"
         "\x1b]4;15;rgb:ffff/ffff/ffff\x1b\\\x1b]4;1;rgb:0101/0202/0303\x1b\\\x1b[?62;c"},
    {"alacritty 0.11", "alacritty", "truecolor",
     // colour, shape
     "\x1b[?6c",
     // colour, shape, palette
     "\x1b]4;0;rgb:1d1d/1f1f/2121\a\x1b]4;1;rgb:0101/0202/0303\a"
         "\x1b]4;2;rgb:b5b5/bdbd/6868\a\x1b]4;3;rgb:f0f0/c6c6/7474\a"
         "\x1b]4;4;rgb:8181/a2a2/bebe\a\x1b]4;5;rgb:b2b2/9494/bbbb\a"
         "\x1b]4;6;rgb:8a8a/bebe/b7b7\a\x1b]4;7;rgb:c5c5/c8c8/c6c6\a"
         "\x1b]4;8;rgb:6666/6666/6666\a\x1b]4;9;rgb:d5d5/4e4e/5353\a"
         "\x1b]4;10;rgb:b9b9/caca/4a4a\a\x1b]4;11;rgb:e7e7/c5c5/4747\a"
         "\x1b]4;12;rgb:7a7a/a6a6/dada\a\x1b]4;13;rgb:c3c3/9797/d8d8\a"
         "\x1b]4;14;rgb:7070/c0c0/b1b1\a\x1b]4;15;rgb:eaea/eaea/eaea\a"
         "\x1b]4;1;rgb:0101/0202/0303\a\x1b[?6c"},
    {"konsole 22.12", "xterm-256color", "truecolor",
     // colour, shape
     "\x1b[?62;1;4c",
     // colour, shape, palette
     "\x1b]4;0;rgb:0000/0000/0000\a\x1b]4;1;rgb:b2b2/1818/1818\a"
         "\x1b]4;2;rgb:1818/b2b2/1818\a\x1b]4;3;rgb:b2b2/6868/1818\a"
         "\x1b]4;4;rgb:1818/1818/b2b2\a\x1b]4;5;rgb:b2b2/1818/b2b2\a"
         "\x1b]4;6;rgb:1818/b2b2/b2b2\a\x1b]4;7;rgb:b2b2/b2b2/b2b2\a"
         "\x1b]4;8;rgb:6868/6868/6868\a\x1b]4;9;rgb:ffff/5454/5454\a"
         "\x1b]4;10;rgb:5454/ffff/5454\a\x1b]4;11;rgb:ffff/ffff/5454\a"
         "\x1b]4;12;rgb:5454/5454/ffff\a\x1b]4;13;rgb:ffff/5454/ffff\a"
         "\x1b]4;14;rgb:5454/ffff/ffff\a\x1b]4;15;rgb:ffff/ffff/ffff\a"
         "\x1b]4;1;rgb:b2b2/1818/1818\a\x1b[?62;1;4c"},
};

// The emulator named `name` in kEmulators.
inline const Emulator& emulator(const char* name) {
  // Searching backwards from position 0 can match only at position 0, which makes this a test for
  // a prefix. The first match wins, so a new entry must not begin with a short name that is meant
  // for a later one. Case counts: "putty" finds nothing.
  for (const Emulator& e : kEmulators)
    if (std::string_view(e.name).rfind(name, 0) == 0) return e;
  // A misspelt name ends the test with an exception that carries the name, instead of letting it
  // go on with another emulator's bytes.
  throw std::out_of_range(name);
}

}  // namespace qx::answers
