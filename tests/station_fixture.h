// A station folder made by hand, for the review's tests and benchmark: session folders with
// application files, works and the staff's log lines as the station writes them, and marks.
// Header-only.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qx::fixture {

// The bytes of an application of `n` fields: `texts` and then empty fields, each followed by
// byte 222.
inline std::string appbytes(int n, const std::vector<std::string>& texts) {
  std::string b;
  for (int i = 0; i < n; ++i) {
    if (i < static_cast<int>(texts.size())) b += texts[static_cast<std::size_t>(i)];
    b += '\xDE';
  }
  return b;
}

inline std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", md[i]);
    hex += h;
  }
  return hex;
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A SAUCE record (with the end-of-file character before it) for a character work.
inline std::string sauce(const std::string& title, const std::string& author, int datatype,
                         int filetype, int width, int lines, bool ice, const std::string& font,
                         std::size_t filesize) {
  std::string r = "\x1ASAUCE00";
  const auto field = [&](const std::string& s, std::size_t n) {
    r += s.substr(0, n) + std::string(n - std::min(n, s.size()), ' ');
  };
  const auto u16 = [&](int v) {
    r += static_cast<char>(v & 255);
    r += static_cast<char>(v >> 8 & 255);
  };
  field(title, 35);
  field(author, 20);
  field("QuoRVaX", 20);
  r += "20261224";
  for (int i = 0; i < 4; ++i) r += static_cast<char>(filesize >> (8 * i) & 255);
  r += static_cast<char>(datatype);
  r += static_cast<char>(filetype);
  u16(width);
  u16(lines);
  u16(0);
  u16(0);
  r += '\0';  // no comment lines
  r += static_cast<char>(ice ? 1 : 0);
  r += font + std::string(22 - font.size(), '\0');
  return r;
}

// A station folder being made: add() writes an application and its works and logs them.
struct Station {
  std::filesystem::path dir;
  std::string log;

  explicit Station(std::filesystem::path d) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
  }
  ~Station() { flush(); }
  void flush() { std::ofstream(dir / "applications.jsonl", std::ios::binary) << log; }

  struct App {
    std::string time;                // "2026-12-24T20:01:02Z"
    std::string session;             // "20261224-200102-aaa111"
    std::string kind;                // "artist", ...
    std::vector<std::string> texts;  // the handle first
    bool finished = true;
    std::string peer;                                             // empty: null
    std::string via;                                              // empty: no "via" member
    bool board = false;                                           // a door's line
    std::vector<std::pair<std::string, std::string>> works = {};  // name, bytes
  };

  static std::pair<char, int> form(const std::string& kind) {
    if (kind == "artist") return {'A', 20};
    if (kind == "mod_artist") return {'M', 22};
    if (kind == "programmer") return {'P', 24};
    return {'S', 26};
  }

  // Returns the application's key, "SESSION/FILE".
  std::string add(const App& a) {
    const auto [letter, n] = form(a.kind);
    std::string stem;
    for (char c : a.texts.empty() ? std::string() : a.texts[0])
      if (std::isalnum(static_cast<unsigned char>(c)) && stem.size() < 5)
        stem += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string file =
        std::string("Q") + letter + "-" + stem + (a.finished ? ".APP" : "-UNFINISHED.APP");
    const auto session = dir / a.session;
    std::filesystem::create_directories(session);
    put(session / file, appbytes(n, a.texts));
    nlohmann::ordered_json j = {{"time", a.time},
                                {"session", a.session},
                                {"file", file},
                                {"kind", a.kind},
                                {"handle", a.texts.empty() ? "" : a.texts[0]},
                                {"status", a.finished ? "finished" : "unfinished"}};
    j["peer"] = a.peer.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(a.peer);
    j["term"] = "xterm-256color";
    j["cols"] = 80;
    j["rows"] = 25;
    if (a.board) {
      j["board"] = "The Obsidian Gate";
      j["user_record"] = 7;
      j["node"] = 3;
    }
    if (!a.via.empty()) j["via"] = a.via;
    log += j.dump() + "\n";
    for (const auto& [name, bytes] : a.works) {
      std::filesystem::create_directories(session / "works");
      put(session / "works" / name, bytes);
      nlohmann::ordered_json w = {{"time", a.time},
                                  {"session", a.session},
                                  {"kind", "work"},
                                  {"name", name},
                                  {"path", a.session + "/works/" + name},
                                  {"bytes", bytes.size()},
                                  {"sha256", sha256(bytes)}};
      w["peer"] = a.peer.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(a.peer);
      w["via"] = "ssh";
      log += w.dump() + "\n";
    }
    return a.session + "/" + file;
  }

  // A mark as the review writes it.
  void mark(const std::string& time, const std::string& staff, const std::string& key,
            const std::string& mark, const std::string& note = "") {
    const nlohmann::ordered_json j = {
        {"time", time}, {"staff", staff}, {"path", key}, {"mark", mark}, {"note", note}};
    std::ofstream(dir / "reviews.jsonl", std::ios::binary | std::ios::app) << j.dump() << "\n";
  }
};

}  // namespace qx::fixture
