// The group's own texts, in one place so the group changes them here: the slogan, the author's
// handle and lines, the boards with their dial-up numbers, the upload login, the greetings and
// the member roster.
// The screen images in art/ show the same values; the image tests hold the two together.
// Dial-up numbers are fictional 555 numbers.
#pragma once

namespace qx::settings {

// clang-format off
inline constexpr char kSlogan[]        = "[ Where Art And Literature Collide ]";   // 36 columns
inline constexpr char kAuthorHandle[]  = "Mercurion";
inline constexpr char kAuthorRole[]    = "Senior Coder";
inline constexpr char kAuthorTag[]     = "-=\xAF Mercurion/QuoRVaX \xAE=-";
inline constexpr char kSignature[]     = "- Mercurion of QuoRVaX";
inline constexpr char kCreditLine[]    = "Coded by Mercurion for QuoRVaX - (C) 1994 QuoRVaX";  // 49
inline constexpr char kBracketCredit[] = "[Coded By Mercurion For QuoRVaX in '94]";            // 39

struct Board {
  const char* name;
  const char* role;
  const char* number;
};
inline constexpr Board kBoards[3] = {
    {"The Obsidian Gate", "World HQ",     "(555) 013-2270"},
    {"Neon Cathedral",    "US HQ",        "(555) 017-4418"},
    {"Static Harbour",    "Member Board", "(555) 019-6603"},
};
// The headquarters board: where applications are uploaded, and the password for its new users,
// which the upload notice shows to every applicant.
inline constexpr const Board& kHq = kBoards[0];
inline constexpr char kHqNewUserPassword[] = "NIGHTFALL";
// The login the instructions give for uploading applications.
inline constexpr char kUploadAlias[]    = "QXAPP";
inline constexpr char kUploadPassword[] = "NEWBLOOD";

// Greetings: a handle and a short message; the last line greets every member and site.
struct Greeting {
  const char* handle;
  const char* message;
};
inline constexpr Greeting kGreetings[6] = {
    {"Ravenfire",  "Thanks for the late night art talks!"},
    {"Jade Lotus", "Your VGA work keeps raising the bar."},
    {"Cobalt",     "Keep those MODs coming, they rock."},
    {"Sable",      "The best sysop a group could ask for."},
    {"Dr. Hex",    "Thanks for all the beta testing."},
    {"All",        "Every QuoRVaX member and site - you rule!"},
};

// The member roster: each member's handle and the two-character abbreviation that marks the
// member's artwork files. Entry k of abbs belongs to entry k of mnames; no two abbreviations are
// the same, and each is two upper-case letters or digits.
inline constexpr int kMembers = 22;
inline constexpr char mnames[kMembers][15] = {
    "Mercurion",   "Ravenfire",      "Jade Lotus", "Cobalt",     "Sable",     "Dr. Hex",
    "Nightshade",  "Pixel Witch",    "Arcturus",   "Void Runner", "M.C. Quantum", "Lady Ember",
    "Iron Lark",   "Tundra",         "The Alchemist", "Spectre 7", "Kestrel",  "Mr. Bones!",
    "Halcyon",     "Captain Static", "Vex'd",      "4-Bit Bandit",
};
inline constexpr char abbs[kMembers][3] = {
    "MC", "RF", "JL", "CB", "SB", "DH", "NS", "PW", "AR", "VR", "MQ",
    "LE", "IL", "TU", "TA", "S7", "KS", "MB", "HY", "CS", "VX", "4B",
};
// clang-format on

}  // namespace qx::settings
