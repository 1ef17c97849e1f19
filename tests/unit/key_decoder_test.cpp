// The key decoder against the sequences real terminals send, whole and split across reads, and
// its Esc timeout.
#include "machine/terminal/key_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qx {
namespace {

using namespace std::string_literals;
using Codes = std::vector<int>;
// These name results that are not plain characters. kPastedLineEnd is declared in the namespace,
// while the others are constants of KeyDecoder. The SignalKeys test reuses the name kS for a
// different code.
constexpr int kR = KeyDecoder::kRepaint, kS = KeyDecoder::kStatus, kA = KeyDecoder::kAttributes;
constexpr int kPB = KeyDecoder::kPasteBegin, kPE = KeyDecoder::kPasteEnd, kLE = kPastedLineEnd;

// One input and the exact codes it must give. An extended key is a pair, 0 and then its scan code,
// so Up is {0, 72}; a character is a single code page 437 code, so e acute is {130}. Both table
// tests run each row, once whole and once cut at each inner byte, so a row must finish everything
// it starts: input that still waits for a timeout, such as a lone Esc, would fail and belongs in
// the timing tests below.
struct Row {
  const char* terminal;  // who sends it, and which key
  // Rows that contain a NUL need the s suffix on the literal, because a conversion from a plain
  // literal stops at the first NUL. Where a hex escape is followed by a letter such as a, the
  // literal is split in two, since the compiler would otherwise read the letter as another hex
  // digit.
  std::string bytes;
  Codes codes;
};

// clang-format off
const Row kRows[] = {
  {"xterm Up",                              "\033[A",                          {0, 72}},
  {"xterm Down Right Left",                 "\033[B\033[C\033[D",              {0, 80, 0, 77, 0, 75}},
  {"xterm application cursor keys",         "\033OA\033OB\033OC\033OD",        {0, 72, 0, 80, 0, 77, 0, 75}},
  {"xterm Home End",                        "\033[H\033[F",                    {0, 71, 0, 79}},
  {"xterm application Home End",            "\033OH\033OF",                    {0, 71, 0, 79}},
  {"xterm Insert Delete PgUp PgDn",         "\033[2~\033[3~\033[5~\033[6~",    {0, 82, 0, 83, 0, 73, 0, 81}},
  {"xterm Ctrl-Up",                         "\033[1;5A",                       {0, 72}},
  {"xterm Shift-End",                       "\033[1;2F",                       {0, 79}},
  {"xterm Ctrl-Delete",                     "\033[3;5~",                       {0, 83}},
  {"xterm F1-F4",                           "\033OP\033OQ\033OR\033OS",        {0, 59, 0, 60, 0, 61, 0, 62}},
  {"xterm F5-F10",                          "\033[15~\033[17~\033[18~\033[19~\033[20~\033[21~",
                                            {0, 63, 0, 64, 0, 65, 0, 66, 0, 67, 0, 68}},
  {"xterm Shift-F1 Ctrl-F4",                "\033[1;2P\033[1;5S",              {0, 59, 0, 62}},
  {"xterm Shift-F5",                        "\033[15;2~",                      {0, 63}},
  {"xterm Shift-Tab",                       "\033[Z",                          {0, 15}},
  {"xterm F11 F12, Shift-F11",              "\033[23~\033[24~\033[23;2~",      {0, 133, 0, 134, 0, 133}},
  {"xterm Shift-F3 (a cursor report) dropped", "\033[1;2Rx",                   {'x'}},
  {"xterm keypad Enter and 5, application keypad", "\033OM\033Ou",             {13, '5'}},
  {"VTE Ctrl-Right",                        "\033[1;5C",                       {0, 77}},
  {"VTE Alt-PgDn",                          "\033[6;3~",                       {0, 81}},
  {"old VTE Shift-F1",                      "\033O1;2P",                       {0, 59}},
  {"Konsole Shift-F2",                      "\033O2Q",                         {0, 60}},
  {"kitty Ctrl-Shift-Left",                 "\033[1;6D",                       {0, 75}},
  {"kitty Shift-F3",                        "\033[13;2~",                      {0, 61}},
  {"kitty Shift-Delete",                    "\033[3;2~",                       {0, 83}},
  {"alacritty Alt-Down",                    "\033[1;3B",                       {0, 80}},
  {"alacritty Ctrl-PgUp",                   "\033[5;5~",                       {0, 73}},
  {"WezTerm Shift-Home",                    "\033[1;2H",                       {0, 71}},
  {"foot Ctrl-End Shift-Insert",            "\033[1;5F\033[2;2~",              {0, 79, 0, 82}},
  {"rxvt Home End",                         "\033[7~\033[8~",                  {0, 71, 0, 79}},
  {"rxvt Shift-Home Ctrl-End Ctrl-Shift-Delete", "\033[7$\033[8^\033[3@",      {0, 71, 0, 79, 0, 83}},
  {"rxvt Shift-PgUp Ctrl-Insert",           "\033[5$\033[2^",                  {0, 73, 0, 82}},
  {"rxvt Shift arrows",                     "\033[a\033[b\033[c\033[d",        {0, 72, 0, 80, 0, 77, 0, 75}},
  {"rxvt Ctrl arrows",                      "\033Oa\033Ob\033Oc\033Od",        {0, 72, 0, 80, 0, 77, 0, 75}},
  {"rxvt F1-F4",                            "\033[11~\033[12~\033[13~\033[14~", {0, 59, 0, 60, 0, 61, 0, 62}},
  {"rxvt Ctrl-F1",                          "\033[11^",                        {0, 59}},
  {"rxvt Shift-F1 sends F11's code",        "\033[23~x",                       {0, 133, 'x'}},
  {"rxvt Shift-F12",                        "\033[24$x",                       {0, 134, 'x'}},
  {"tmux Home End",                         "\033[1~\033[4~",                  {0, 71, 0, 79}},
  {"GNU screen Home End F1",                "\033[1~\033[4~\033OP",            {0, 71, 0, 79, 0, 59}},
  {"PuTTY F1 F5",                           "\033[11~\033[15~",                {0, 59, 0, 63}},
  {"SyncTERM Home End (ANSI-BBS)",          "\033[H\033[K",                    {0, 71, 0, 79}},
  {"SyncTERM PgUp PgDn Insert (ANSI-BBS)",  "\033[V\033[U\033[@",              {0, 73, 0, 81, 0, 82}},
  {"SyncTERM arrows, Shift-Tab",            "\033[A\033[D\033[Z",              {0, 72, 0, 75, 0, 15}},
  {"SyncTERM F1 F5 F12, Shift-F1",          "\033[11~\033[15~\033[24~\033[11;2~", {0, 59, 0, 63, 0, 134, 0, 59}},
  {"SyncTERM Backspace (BS)",               "\b",                              {8}},
  {"Linux console F1-F5",                   "\033[[A\033[[B\033[[C\033[[D\033[[E",
                                            {0, 59, 0, 60, 0, 61, 0, 62, 0, 63}},
  {"Linux console F6 F10",                  "\033[17~\033[21~",                {0, 64, 0, 68}},
  {"Linux console Shift-Tab (ESC TAB keymap)", "\033\t",                       {0, 15}},
  {"Linux console Shift-F1 (the F13 code) dropped", "\033[25~x",               {'x'}},
  {"Linux console keypad 5 dropped",        "\033[Gx",                         {'x'}},
  {"Linux console unknown function key dropped", "\033[[Zx",                   {'x'}},

  {"any: printable ASCII",                  " azAZ09~",                        {' ', 'a', 'z', 'A', 'Z', '0', '9', '~'}},
  {"any: Tab Enter Backspace ^H",           "\t\r\x7f\b",                      {9, 13, 8, 8}},
  {"any: LF alone is Ctrl-J",               "\n",                              {10}},
  {"any: CR LF is one Enter",               "\r\n",                            {13}},
  {"any: CR CR, then LF LF",                "\r\r\n\n",                        {13, 13, 10}},
  {"any: CR NUL is one Enter (telnet's, through a board's relay)", "\r\0\0x"s, {13, 0, 3, 'x'}},
  {"any: Ctrl-L repaints",                  "\x0c",                            {kR}},
  {"any: Ctrl-A, Ctrl-@, Ctrl-_, Ctrl-G",   "\x01\x00\x1f\x07x"s,              {1, 0, 3, 31, 7, 'x'}},
  {"any: Ctrl with every other letter and \\ ] ^", "\x02\x03\x04\x05\x06\x0b\x0e\x0f\x10\x11\x12\x13"
                                            "\x14\x15\x16\x17\x18\x19\x1a\x1c\x1d\x1e",
   {2, 3, 4, 5, 6, 11, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30}},
  {"any: Esc Esc Up",                       "\033\033[A",                      {27, 0, 72}},
  {"any: Alt-x, Alt-Shift-A, Alt-1, Alt-0", "\033x\033A\0331\0330y",           {0, 45, 0, 30, 0, 120, 0, 129, 'y'}},
  {"any: Alt with each letter",             "\033q\033w\033e\033r\033t\033y\033u\033i\033p\033a\033s\033d\033f"
                                            "\033g\033h\033j\033k\033l\033z\033c\033v\033b\033n\033m",
   {0, 16, 0, 17, 0, 18, 0, 19, 0, 20, 0, 21, 0, 22, 0, 23, 0, 25, 0, 30, 0, 31, 0, 32, 0, 33,
    0, 34, 0, 35, 0, 36, 0, 37, 0, 38, 0, 44, 0, 46, 0, 47, 0, 48, 0, 49, 0, 50}},
  {"any: Alt with a sign dropped",          "\033-\033;y",                     {'y'}},
  {"any: Alt-Enter Alt-Backspace dropped",  "\033\r\033\x7fy",                 {'y'}},

  {"unknown ~ key",                         "\033[99~a",                       {'a'}},
  {"unknown final with parameters",         "\033[5;3xa",                      {'a'}},
  {"unknown SS3 key",                       "\033Oza",                         {'a'}},
  {"over-long CSI (40 bytes) dropped whole", "\033[1;" + std::string(38, '5') + "Aa", {'a'}},
  {"CSI cut by a control",                  "\033[1;\rx",                      {13, 'x'}},
  {"CSI cut by ESC",                        "\033[1;\033[B",                   {0, 80}},
  {"xterm modifyOtherKeys dropped",         "\033[27;5;9~a",                   {'a'}},
  {"reply: cursor position",                "\033[12;40Ra",                    {'a'}},
  {"reply: focus in, out",                  "\033[I\033[Oa",                   {'a'}},
  {"reply: device attributes, an answer",   "\033[?62;22ca",                   {kA, 'a'}},
  {"reply: device attributes in a key",     "\033[1;\033[?6c5A",               {kA, 0, 72}},
  {"reply: no device attributes: DA2, a letter inside", "\033[>1;2c\033[?6xca", {'c', 'a'}},
  {"reply: mode report",                    "\033[?2004;2$ya",                 {'a'}},
  {"reply: kitty keyboard flags",           "\033[?0ua",                       {'a'}},
  {"reply: OSC 11 background colour, ST",   "\033]11;rgb:1e1e/1e1e/1e1e\033\\a", {'a'}},
  {"reply: OSC 4 palette entry, BEL",       "\033]4;1;rgb:cdcd/0000/0000\aa", {'a'}},
  {"reply: DCS capability",                 "\033P1+r544e=787465726d\033\\a", {'a'}},
  {"reply: DCS setting",                    "\033P1$r0m\033\\a",               {'a'}},
  {"reply: APC (graphics)",                 "\033_Gi=1;OK\033\\a",             {'a'}},
  {"reply: PM",                             "\033^note\aa",                    {'a'}},
  {"over-long OSC (300 bytes) dropped whole", "\033]4;1;" + std::string(300, 'f') + "\033\\a", {'a'}},
  {"OSC holding controls and UTF-8",        "\033]2;a\tb\r\xC3\xA9\x03\033\\a"s,  {'a'}},
  {"OSC cut by a key sequence",             "\033]11;rgb:1e\033[Ba",           {0, 80, 'a'}},
  {"OSC cancelled by CAN, DCS by SUB",      "\033]11;rgb\x18" "a\033Pq\x1a" "b", {'a', 'b'}},

  {"UTF-8 e acute",                         "\xC3\xA9",                        {130}},
  {"UTF-8 black square",                    "\xE2\x96\xA0",                    {254}},
  {"UTF-8 no-break space",                  "\xC2\xA0",                        {255}},
  {"UTF-8 emoji dropped",                   "\xF0\x9F\x98\x80" "a",            {'a'}},
  {"UTF-8 inverse bullet (CP437 8) is no Backspace", "\xE2\x97\x98" "a",       {'a'}},
  {"malformed: stray, overlong, surrogate, bad lead", "\x80" "\xC0\xAF" "\xED\xA0\x80" "\xFF" "a", {'a'}},
  {"malformed: cut character",              "\xC3" "a",                        {'a'}},
  {"Alt-e acute dropped",                   "\033\xC3\xA9" "a",                {'a'}},

  {"xterm paste: controls, keys and Esc inside are text or nothing",
   "\033[200~a\tb\r\n\033[A\xC3\xA9\033\033x\x7f\x01" "c\033[23~\033[201~\t",
   {kPB, 'a', ' ', 'b', kLE, 130, 'c', kPE, 9}},
  {"VTE paste: Shift-Tab, F1, Ctrl-L, ESC TAB inside dropped",
   "\033[200~\033[Z\033OP\x0c\033\td\033[201~\r",                              {kPB, 'd', kPE, 13}},
  {"end of paste without a paste",          "\033[201~a",                      {'a'}},
  {"status answers between keys, in a key, in a character, in a paste",
   "a\033[0nb\033[1;\033[0n5A\xC3\033[0n\xA9\033[200~c\033[0nd\033[201~\033O\033[0nB",
   {'a', kS, 'b', kS, 0, 72, kS, 130, kPB, 'c', kS, 'd', kPE, kS, 0, 80}},
  {"a status answer right after a key's first ESC", "\033\033[0n[A",          {kS, 0, 72}},
  {"a status answer inside the console's ESC [ [", "\033[[\033[0nA",         {kS, 0, 59}},
  {"any: Esc then Alt-x, Esc Esc Esc Up",   "\033\033x\033\033\033[A",        {27, 0, 45, 27, 27, 0, 72}},
  {"a status answer does not bring back a key cut by something else",
   "\033[1;\033x\033[0nA",                                                   {0, 45, kS, 'A'}},
  {"paste: a string inside, and its end mark after one cut short",
   "\033[200~a\033]11;?\ab\033]2;x\033[201~c",                                {kPB, 'a', 'b', kPE, 'c'}},
  {"paste: each line break between lines (CR, CR LF, LF), none before or after",
   "\033[200~\r\n\r\na\r\r\n\nb\n\033[201~c",                                {kPB, 'a', kLE, kLE, kLE, 'b', kPE, 'c'}},
  {"paste: a control character dropped between CR and LF, or between two CR LF",
   "\033[200~a\r\x01\nb\r\n\x7f\r\nc\033[201~",                           {kPB, 'a', kLE, 'b', kLE, kLE, 'c', kPE}},
  {"paste: paragraphs keep the blank line between them",
   "\033[200~one\r\ntwo\r\n\r\nthree\n\nfour\033[201~",
   {kPB, 'o', 'n', 'e', kLE, 't', 'w', 'o', kLE, kLE, 't', 'h', 'r', 'e', 'e', kLE, kLE, 'f', 'o', 'u', 'r', kPE}},
  {"paste: blank lines beyond what a form has are one run",
   "\033[200~a" + std::string(40, '\n') + "b\033[201~",                     {kPB, 'a', kLE, kLE, kLE, kLE, kLE, kLE, kLE, kLE, 'b', kPE}},
  {"paste: a line break before a character outside ASCII, a second paste",
   "\033[200~a\r\xC3\xA9\033[201~\033[200~\rb\033[201~",                     {kPB, 'a', kLE, 130, kPE, kPB, 'b', kPE}},
};
// clang-format on

std::string shown(const std::string& bytes) {
  // Renders raw bytes for failure messages: ESC by name, visible ASCII as itself and the rest as
  // two hex digits. "\033[A" becomes "ESC [ A ", and a space, being below 0x21, shows as "20 ".
  std::string s;
  // Reading the bytes as unsigned char matters above 0x7F. With a signed char, 0xC3 would be
  // negative and print as a long run of F digits instead of "C3".
  for (unsigned char c : bytes) {
    if (c == 0x1B) {
      s += "ESC ";
    } else if (c >= 0x21 && c <= 0x7E) {
      s += static_cast<char>(c);
      s += ' ';
    } else {
      // Two digits, a space and the terminating NUL take four bytes, so this holds the output for
      // each byte value.
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X ", c);
      s += hex;
    }
  }
  return s;
}

// Feeds each row in a single read with no tick, so the codes must come from the bytes alone and
// not from a timeout.
TEST(KeyDecoder, TerminalSequences) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.terminal) + ": " + shown(row.bytes));
    // A new decoder for each row keeps half-read sequences, paste state or a remembered CR from
    // leaking into the next one.
    KeyDecoder d;
    Codes out;
    d.feed(row.bytes.data(), row.bytes.size(), 1000, out);
    EXPECT_EQ(out, row.codes);
    EXPECT_EQ(d.wait_ms(1000), -1);  // nothing left pending
  }
}

// Cuts each row at each position inside it and expects the same codes as for the whole. The three
// bytes of Up give two runs, ESC then [A, and ESC [ then A; a row of one byte has no inner cut and
// is skipped here.
TEST(KeyDecoder, SequencesSplitAcrossReads) {
  for (const Row& row : kRows) {
    for (std::size_t cut = 1; cut < row.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(row.terminal) + ": " + shown(row.bytes.substr(0, cut)) + "| " +
                   shown(row.bytes.substr(cut)));
      // The timeout is given explicitly so that the 10 ms between the two reads stays well inside
      // it. With a timeout of 10 or less the second read would count as late, and cut sequences
      // would come out differently.
      KeyDecoder d(25);
      Codes out;
      d.feed(row.bytes.data(), cut, 1000, out);
      d.feed(row.bytes.data() + cut, row.bytes.size() - cut, 1010, out);
      // Both reads append to the same vector, so a code given too early for the first part would
      // show up here as an extra or wrong entry.
      EXPECT_EQ(out, row.codes);
      EXPECT_EQ(d.wait_ms(1010), -1);
    }
  }
}

// Passes the length along with the pointer, so NUL bytes inside the string reach the decoder too.
void feed(KeyDecoder& d, const std::string& bytes, long now_ms, Codes& out) {
  d.feed(bytes.data(), bytes.size(), now_ms, out);
}

// Follows one Esc from arrival to delivery. It arrives at 100 with a timeout of 25, so it is held
// at 110 and comes out at 125.
TEST(KeyDecoder, LoneEscWaitsForTheTimeout) {
  KeyDecoder d(25);
  Codes out;
  // -1 means there is nothing to wait for, so a caller need not set a timer.
  EXPECT_EQ(d.wait_ms(0), -1);
  feed(d, "\033", 100, out);
  EXPECT_EQ(d.wait_ms(100), 25);
  d.tick(110, out);
  EXPECT_EQ(out, Codes{});
  // The wait is what is left and not the full timeout: 100 + 25 - 110 = 15. The tick at 110 must
  // not restart the count.
  EXPECT_EQ(d.wait_ms(110), 15);
  // The deadline itself counts as expired: a tick at exactly 100 + 25 delivers the Esc.
  d.tick(125, out);
  EXPECT_EQ(out, Codes{27});
  EXPECT_EQ(d.wait_ms(125), -1);
  d.tick(200, out);
  EXPECT_EQ(out, Codes{27});  // delivered once
}

// Checks the timeout when further bytes arrive. Most cases use no tick, so feed has to compare the
// arrival time with the pending input first and settle what has expired before it reads the new
// bytes. With a timeout of 25, "[B" at 24 completes Down, while at 25 it comes after a finished
// Esc as two typed characters.
TEST(KeyDecoder, EscTimeoutAgainstLaterBytes) {
  struct Case {
    const char* what;
    int timeout;
    // Times are absolute, but the timeout counts from the latest read. Reads at 0, 20 and 40 form
    // one key although 40 is beyond 25, because each gap is only 20.
    std::vector<std::pair<long, std::string>> reads;  // arrival time, bytes
    long tick_at;                                     // 0: no tick
    Codes codes;
  };
  // clang-format off
  const Case cases[] = {
    {"rest of the sequence just in time", 25, {{0, "\033"}, {24, "[B"}}, 0, {0, 80}},
    {"rest too late: Esc, then typed text", 25, {{0, "\033"}, {25, "[B"}}, 0, {27, '[', 'B'}},
    {"each read within the timeout of the last", 25, {{0, "\033"}, {20, "[1;"}, {40, "5A"}}, 0, {0, 72}},
    {"longer timeout (remote session)", 100, {{0, "\033"}, {90, "[A"}}, 0, {0, 72}},
    {"unfinished sequence dropped at the tick", 25, {{0, "\033[1;5"}, {40, "A"}}, 30, {'A'}},
    {"unfinished character dropped at the tick", 25, {{0, "\xE2\x96"}, {40, "a"}}, 30, {'a'}},
    {"Esc, Esc then Up split after the first", 25, {{0, "\033"}, {10, "\033[A"}}, 0, {27, 0, 72}},
    {"CR then LF much later: Enter, Ctrl-J", 25, {{0, "\r"}, {100, "\n"}}, 0, {13, 10}},
    {"ESC P alone is Alt-Shift-P", 25, {{0, "\033P"}, {30, "x"}}, 0, {0, 25, 'x'}},
    {"ESC P then its string in time is none", 25, {{0, "\033P"}, {20, "1$r0m\033\\"}}, 0, {}},
    {"Alt-O and Alt-[ cannot be told from a key's start: dropped", 25,
     {{0, "\033O"}, {30, "x\033["}, {60, "y"}}, 0, {'x', 'y'}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyDecoder d(c.timeout);
    Codes out;
    for (const auto& [at, bytes] : c.reads) {
      // Puts the tick between the reads it separates: with tick_at 30 and reads at 0 and 40, it
      // runs just before the second one. It would run again before each further read later than
      // tick_at, but the cases that use it have only one such read.
      if (c.tick_at && at > c.tick_at) d.tick(c.tick_at, out);
      feed(d, bytes, at, out);
    }
    EXPECT_EQ(out, c.codes);
    // The last input of each case is complete, so no timer may be left running, whatever was
    // dropped or delivered on the way.
    EXPECT_EQ(d.wait_ms(1000), -1);
  }
}

// While a status answer is due, its first bytes wait longer than the Esc timeout for the rest,
// and only the rest of the answer continues them; anything else is read as it would have been
// without an answer due. With none due, a late "[0n" is typed text after an Esc.
TEST(KeyDecoder, SplitStatusAnswerWhileOneIsDue) {
  // The cases rely on this window being longer than 300 ms, since one of them sends its bytes 300
  // ms apart and still expects a single answer. Like the Esc timeout, it restarts with each read
  // and has run out once exactly w has passed.
  const long w = KeyDecoder::kAnswerWaitMs;
  struct Case {
    const char* what;
    // Whether the decoder is told that an answer is expected. The same late "[0n" gives kS with it
    // and {27, '[', '0', 'n'} without it.
    bool due;
    std::vector<std::pair<long, std::string>> reads;  // arrival time, bytes
    // Moments at which the test asks whether the wait is over; a tick follows only if it is.
    std::vector<long> ticks;                          // after the reads
    Codes codes;
  };
  // clang-format off
  const Case cases[] = {
    {"ESC | [0n", true, {{0, "\033"}, {200, "[0n"}}, {}, {kS}},
    {"ESC [ | 0n", true, {{0, "\033["}, {200, "0n"}}, {}, {kS}},
    {"ESC [ 0 | n", true, {{0, "\033[0"}, {200, "n"}}, {}, {kS}},
    {"a byte at a time, each within the window", true,
     {{0, "\033"}, {300, "["}, {600, "0"}, {900, "n"}}, {}, {kS}},
    {"no answer due: Esc and typed text", false, {{0, "\033"}, {200, "[0n"}}, {}, {27, '[', '0', 'n'}},
    {"too late even for an answer", true, {{0, "\033"}, {w, "[0n"}}, {}, {27, '[', '0', 'n'}},
    {"a lone Esc acts once the window has passed", true, {{0, "\033"}}, {w - 1, w}, {27}},
    {"no answer due: a lone Esc after the usual delay", false, {{0, "\033"}}, {24, 25}, {27}},
    {"Esc, then a late key", true, {{0, "\033"}, {200, "x"}}, {}, {27, 'x'}},
    {"Esc, then a late [A", true, {{0, "\033"}, {200, "[A"}}, {}, {27, '[', 'A'}},
    {"ESC [ then a late A is dropped as without an answer", true, {{0, "\033["}, {200, "A"}}, {}, {'A'}},
    {"ESC [ 1 is no answer: dropped at the usual time", true, {{0, "\033[1"}, {40, "A"}}, {30}, {'A'}},
    {"a late answer's ESC ends a lone Esc", true, {{0, "\033"}, {200, "\033[0n"}}, {}, {27, kS}},
    {"a lone Esc, then the answer whole in time", true, {{0, "\033"}, {10, "\033[0n"}}, {34, 10 + w},
     {kS, 27}},
    {"a split answer after a key's first ESC", true, {{0, "\033\033"}, {200, "[0n"}, {210, "[A"}}, {},
     {kS, 0, 72}},
    {"a split answer inside a key", true, {{0, "\033[1;\033"}, {200, "[0n"}, {210, "5A"}}, {},
     {kS, 0, 72}},
    {"a split answer inside ESC [ [", true, {{0, "\033[[\033["}, {200, "0n"}, {210, "B"}}, {},
     {kS, 0, 60}},
    {"a lone Esc that answers keep cutting into acts after the first", true,
     {{0, "\033"}, {5, "\033"}, {200, "[0n"}, {205, "\033"}, {400, "[0n"}}, {}, {kS, 27, kS}},
    {"a signal key during the window", true, {{0, "\033["}, {200, "0\x03"}}, {}, {'0', KeyDecoder::kInterrupt}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyDecoder d(25);
    // Only the interrupt key is set, to Ctrl-C (3), for the last case; -1 matches no byte, which
    // leaves quit and suspend without a key.
    d.set_signal_keys(3, -1, -1);
    // This has to be set before the first read, since it decides how long that read's unfinished
    // bytes are held. One answer does not use it up: in the case where answers keep cutting into a
    // lone Esc, a second answer split by 195 ms is still recognised.
    d.set_answer_due(c.due);
    Codes out;
    for (const auto& [at, bytes] : c.reads) feed(d, bytes, at, out);
    for (long at : c.ticks) {
      // Ticks only when wait_ms says the time has come, so a wait reported too long shows up as a
      // missing code. For the lone Esc with an answer due, w - 1 must leave it pending and w must
      // release it as 27.
      if (d.wait_ms(at) == 0) d.tick(at, out);
    }
    EXPECT_EQ(out, c.codes);
    // With no answer due and a tick far in the future, anything still held would have to come out
    // now. Unchanged output shows that the codes compared above were complete.
    d.set_answer_due(false);
    d.tick(100000, out);
    EXPECT_EQ(out, c.codes) << "nothing more pending";
  }
}

// A paste whose end mark never comes must still end, or later keys would go on being read as
// pasted text. The first half shows that pasted bytes restart the idle time, the second that
// status answers do not.
TEST(KeyDecoder, PasteWithoutEndMarkerEndsWhenIdle) {
  KeyDecoder d;
  Codes out;
  feed(d, "\033[200~ab", 0, out);
  EXPECT_EQ(out, (Codes{kPB, 'a', 'b'}));
  // Inside an open paste the wait is the idle limit and not the much shorter Esc timeout.
  EXPECT_EQ(d.wait_ms(0), KeyDecoder::kPasteIdleMs);
  feed(d, "\t\r", 1000, out);  // still the paste: a space, and a line break nothing follows
  // The last pasted bytes came at 1000, so this is one millisecond before the paste would end. The
  // CR fed at the same moment restarts the idle time.
  d.tick(1000 + KeyDecoder::kPasteIdleMs - 1, out);
  feed(d, "\r", 1000 + KeyDecoder::kPasteIdleMs - 1, out);
  // The tab has become a space, which shows the paste is still open. The CRs give nothing yet,
  // because a line break is passed on only when more text follows it.
  EXPECT_EQ(out, (Codes{kPB, 'a', 'b', ' '}));
  // The last CR came at 999 + kPasteIdleMs, so one further idle period ends exactly here. The
  // paste closes with kPB's partner kPE and the waiting line breaks are discarded.
  d.tick(999 + 2 * KeyDecoder::kPasteIdleMs, out);
  EXPECT_EQ(d.wait_ms(999 + 2 * KeyDecoder::kPasteIdleMs), -1);
  // The same byte that was a space inside the paste is the Tab key, 9, now that the paste has
  // ended.
  feed(d, "\t", 999 + 2 * KeyDecoder::kPasteIdleMs, out);
  EXPECT_EQ(out, (Codes{kPB, 'a', 'b', ' ', kPE, 9}));

  // Status answers that come meanwhile (frames drawn during the paste) do not keep it going.
  KeyDecoder e;
  // The vector is shared with the first half and has to be emptied, or its codes would stand
  // before those of the second decoder.
  out.clear();
  feed(e, "\033[200~a", 0, out);
  // Sends answers at 500, 1000 and so on below the idle limit. The five kS expected at the end fit
  // a limit above 2500 and up to 3000, so a change of kPasteIdleMs may need a different count
  // there.
  for (long at = 500; at < KeyDecoder::kPasteIdleMs; at += 500) feed(e, "\033[0n", at, out);
  // The idle time still counts from the pasted text at 0. Had the answers restarted it, more than
  // 500 would be left here.
  EXPECT_EQ(e.wait_ms(KeyDecoder::kPasteIdleMs - 500), 500);
  e.tick(KeyDecoder::kPasteIdleMs, out);
  feed(e, "\t", KeyDecoder::kPasteIdleMs, out);
  EXPECT_EQ(out, (Codes{kPB, 'a', kS, kS, kS, kS, kS, kPE, 9}));
}

// Where the terminal's Enter sends LF, a lone LF is Enter; CR is Enter too, and CR LF one Enter.
TEST(KeyDecoder, LfEnter) {
  // Without this setting a lone LF is Ctrl-J, 10, as in the table above. With it, two LFs in a row
  // are two Enters, while the LF straight after a CR still adds nothing.
  const std::pair<std::string, Codes> cases[] = {
      {"\n", {13}}, {"\r\n", {13}}, {"a\n\nb", {'a', 13, 13, 'b'}}, {"\r", {13}}};
  for (const auto& [bytes, codes] : cases) {
    SCOPED_TRACE(shown(bytes));
    KeyDecoder d;
    d.set_lf_enter(true);
    Codes out;
    feed(d, bytes, 0, out);
    EXPECT_EQ(out, codes);
  }
}

// The terminal's interrupt, quit and suspend keys, wherever they come outside a paste; inside
// one they are dropped like every control character. Without them set, nothing is a signal.
// DEL is Backspace from most terminals, and Delete from an ANSI-BBS terminal (a board's
// caller), whose Backspace sends BS.
TEST(KeyDecoder, DelIsDeleteForABoardsCaller) {
  // Only DEL depends on the setting: it gives Delete, {0, 83}, when set and Backspace, 8, when
  // not. BS gives 8 both times.
  for (const bool board : {false, true}) {
    KeyDecoder d;
    d.set_del_delete(board);
    Codes out;
    d.feed("\x7f\b", 2, 0, out);
    EXPECT_EQ(out, board ? Codes({0, 83, 8}) : Codes({8, 8}));
  }
}

// A signal key takes effect at once even in the middle of a sequence and discards what was begun:
// after ESC [ 1 ; and Ctrl-C, the A that follows is a plain letter and not the end of an Up key.
// Within a paste the same bytes give nothing, and they work again right after its end mark.
TEST(KeyDecoder, SignalKeys) {
  // Within this test kS means the suspend code and hides the status answer code that has the same
  // name at the top.
  constexpr int kI = KeyDecoder::kInterrupt, kQ = KeyDecoder::kQuit, kS = KeyDecoder::kSuspend;
  struct Case {
    std::string bytes;
    Codes codes;
  };
  const Case cases[] = {
      {"a\x03"
       "b",
       {'a', kI, 'b'}},
      {"\x1c\x1a", {kQ, kS}},
      {"\033\x03", {kI}},  // after Esc: no Esc, the signal
      {"\033[1;\x03"
       "A",
       {kI, 'A'}},
      {"\033]11;rgb\x03", {kI}},
      {"\033[200~\x03\x1a\x1c"
       "a\033[201~\x03",
       {kPB, 'a', kPE, kI}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.bytes));
    KeyDecoder d;
    d.set_signal_keys(3, 28, 26);
    Codes out;
    feed(d, c.bytes, 0, out);
    EXPECT_EQ(out, c.codes);
  }
  // The same three bytes again, for a decoder on which set_signal_keys was not called; they should
  // pass as ordinary control characters.
  KeyDecoder d;
  Codes out;
  feed(d,
       "\x03\x1c\x1a"
       "a",
       0, out);
  // This tells signals from characters only as long as the signal codes are negative.
  for (int code : out) EXPECT_GE(code, 0);
}

// Whatever arrives, the decoder gives only codes a PC keyboard gives: a 0 is always followed by
// one of the scan codes above.
TEST(KeyDecoder, RandomBytesGiveOnlyPcCodes) {
  // ESC, [, O, the semicolon and ~ are repeated so that random picks form key sequences more
  // often, and the high bytes make both whole and broken UTF-8. There is no letter n, so no status
  // answer can form; adding one would bring in kStatus, which the checks below do not list.
  const std::string alphabet =
      "\033\033\033[[[OOO0123456789;;;~~$^@?ABCDHFPQRSZabcdxyz \t\r\n\x7f\b\x0c"
      "\x01\x80\xA9\xC3\xE2\x96\xF0\x9F\xFF"s;
  // Besides the function and cursor keys this holds 3, which a NUL byte gives (Ctrl-@), 15 for
  // Shift-Tab, and 133 and 134 for F11 and F12. A new scan code in the decoder has to be added
  // here too.
  std::set<int> scans = {3,  15, 59, 60, 61, 62, 63, 64, 65, 66, 67,  68,
                         71, 72, 73, 75, 77, 79, 80, 81, 82, 83, 133, 134};
  // The whole range is taken for simplicity, so 27, for example, is accepted although it lies
  // between Alt-P at 25 and Alt-A at 30.
  for (int alt = 16; alt <= 50; ++alt) scans.insert(alt);    // letters (and a few unused)
  for (int alt = 120; alt <= 129; ++alt) scans.insert(alt);  // digits
  // The fixed seed makes a failure repeatable with the same standard library. The distributions
  // may map the generator's numbers differently in another library, so the bytes can differ there.
  std::mt19937 rng(2026);
  // len serves twice: for the 1 to 12 bytes of a read and, times 3, for the 3 to 36 ms that pass
  // before it arrives.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), len(1, 12);
  // One decoder takes all the reads, so unfinished sequences carry over from read to read and meet
  // whatever comes next.
  KeyDecoder d;
  Codes out;
  long now = 0;
  for (int read = 0; read < 20000; ++read) {
    std::string bytes;
    for (std::size_t i = len(rng); i > 0; --i) bytes += alphabet[pick(rng)];
    now += static_cast<long>(len(rng) * 3);  // sometimes within the timeout, sometimes not
    if (d.wait_ms(now) == 0) d.tick(now, out);
    feed(d, bytes, now, out);
  }
  // Makes sure there is enough output for the checks below to mean something; an empty vector
  // would pass them all.
  ASSERT_GT(out.size(), 1000u);
  bool pasting = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int c = out[i];
    if (c == kPB || c == kPE) {
      // A begin mark needs pasting to be false and an end mark needs it to be true, so nested
      // pastes and stray end marks both fail.
      EXPECT_EQ(pasting, c == kPE) << "paste markers in pairs";
      pasting = c == kPB;
    } else if (c == kLE && pasting) {
      // Looking one back is within bounds: pasting is true only after a begin mark at a smaller
      // index.
      EXPECT_NE(out[i - 1], kPB) << "no line break before a paste's text";
    } else if (c == 0) {
      // An assertion and not an expectation, because the next line reads the following element and
      // must not run past the end if the output stops at a 0.
      ASSERT_LT(i + 1, out.size());
      // The increment consumes the scan code, so the loop does not judge it again as a character.
      // The message is built after the comparison and therefore shows the same element.
      EXPECT_EQ(scans.count(out[++i]), 1u) << "scan " << out[i];
    } else {
      // 12 is left out because Ctrl-L must arrive as kRepaint, and 127 because DEL must arrive as
      // Backspace, 8.
      EXPECT_TRUE(c == KeyDecoder::kRepaint || (c >= 1 && c <= 126 && c != 12) ||
                  (c >= 128 && c <= 255))
          << "code " << c;
    }
  }
}

}  // namespace
}  // namespace qx
