// A stand-in for the web page of the screen machine, for tests and benches: runs a program (the
// built qxapp by default) with one end of a socketpair(AF_UNIX, SOCK_SEQPACKET) as descriptor 3,
// keeps the screen as the page shows it (cells, the 16 palette entries and the cursor as of the
// last FRAME), every PALETTE entry with the time it came, the notices, and counts messages,
// packets and bytes; sends KEYS and PASTE messages; hangs up by closing its end. Header-only.
//
//   qx::page::Page page({"--station", dir, "--screen", "3", "/NOFADE"});
//   ASSERT_TRUE(page.wait_text("Site Application"));
//   page.keys({0, 80});            // Down
//   page.keys("ab\t");             // plain keys as their codes
//   page.paste("text");
//   ASSERT_TRUE(page.wait_exit());
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx::page {

inline long clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Cell {
  std::uint8_t ch = 0, attr = 0;
};
struct Rgb {
  int r = -1, g = -1, b = -1;  // -1: never sent
  bool operator==(const Rgb&) const = default;
};
struct PaletteStep {
  long ms;  // since the start
  int entry;
  Rgb value;
};

class Page {
 public:
  explicit Page(const std::vector<std::string>& args, const std::string& path =
#ifdef QXAPP_PATH
                                                          QXAPP_PATH
#else
                                                          ""
#endif
  ) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    start_ms_ = clock_ms();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(sv[1], 3);  // dup2 clears close-on-exec on the copy
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(sv[1]);
    fd_ = sv[0];
  }
  ~Page() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // Sends one message; false when the program's end took it not.
  bool send(const std::string& m) {
    return fd_ >= 0 && ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<long>(m.size());
  }
  bool keys(const std::vector<int>& codes) {
    std::string m(1, '\x10');
    for (int c : codes) m += static_cast<char>(c);
    return send(m);
  }
  bool keys(const std::string& codes) { return send("\x10" + codes); }
  bool paste(const std::string& text) { return send("\x11" + text); }
  // Closes the page's end: the program sees a hang-up.
  void hang_up() {
    close(fd_);
    fd_ = -1;
  }

  // Reads what comes for up to `ms`, or until `done` holds; true once it does.
  bool wait_for(const std::function<bool()>& done, long ms = 10000) {
    const long deadline = clock_ms() + ms;
    for (;;) {
      if (done()) return true;
      const long left = deadline - clock_ms();
      if (left <= 0 || !pump(static_cast<int>(left))) return done();
    }
  }
  bool wait_text(const std::string& text, long ms = 10000) {
    return wait_for([&] { return screen_text().find(text) != std::string::npos; }, ms);
  }
  // Reads for `ms` whatever comes.
  void run_for(long ms) {
    wait_for([] { return false; }, ms);
  }
  // Reads to the end of the stream and waits for the program's exit; false on timeout.
  bool wait_exit(long ms = 10000) {
    const long deadline = clock_ms() + ms;
    while (clock_ms() < deadline && pump(static_cast<int>(deadline - clock_ms()))) {
    }
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      if (clock_ms() >= deadline) return false;
      usleep(5000);
    }
  }
  int exit_status() const { return status_; }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The screen as of the last FRAME.
  const Cell& cell(int col, int row) const {
    return shown_[static_cast<std::size_t>((row - 1) * 80 + col - 1)];
  }
  // Row `row` as text: code page 437's printable ASCII as itself, any other code as '.'.
  std::string row_text(int row) const {
    std::string s;
    for (int col = 1; col <= 80; ++col) {
      const int c = cell(col, row).ch;
      s += c >= 32 && c < 127 ? static_cast<char>(c) : '.';
    }
    return s;
  }
  std::string screen_text() const {
    std::string s;
    for (int row = 1; row <= 25; ++row) s += row_text(row) + "\n";
    return s;
  }
  const Rgb& palette(int entry) const { return shown_dac_[static_cast<std::size_t>(entry & 255)]; }
  int cursor_col() const { return cursor_[0]; }
  int cursor_row() const { return cursor_[1]; }
  int cursor_shape() const { return cursor_[2]; }
  const std::vector<PaletteStep>& palette_steps() const { return steps_; }
  const std::vector<std::string>& notices() const { return notices_; }
  // The SESSION messages' texts, as they came.
  const std::vector<std::string>& sessions() const { return sessions_; }
  long frames() const { return frames_; }
  long messages() const { return messages_; }
  long packets() const { return packets_; }
  long bytes() const { return bytes_; }
  bool ended() const { return eof_; }
  // Messages that broke the protocol (an unknown type, a cell out of the screen, a wrong
  // length); empty when none did.
  const std::string& faults() const { return faults_; }
  // A dump for a failing test.
  std::string dump() const { return screen_text() + faults_; }

 private:
  // One message, or none within `ms`; false at the end of the stream.
  bool pump(int ms) {
    if (eof_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    unsigned char m[8192];
    const ssize_t n = recv(fd_, m, sizeof m, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    ++packets_;
    bytes_ += n;
    take(m, static_cast<std::size_t>(n));
    return true;
  }
  // One packet: a frame's messages, or a NOTICE, WORKS or SESSION alone.
  void take(const unsigned char* m, std::size_t n) {
    if (m[0] == 0x05 || m[0] == 0x06 || m[0] == 0x07) {
      ++messages_;
      if (m[0] == 0x05) notices_.emplace_back(reinterpret_cast<const char*>(m + 1), n - 1);
      if (m[0] == 0x07) sessions_.emplace_back(reinterpret_cast<const char*>(m + 1), n - 1);
      return;
    }
    for (std::size_t at = 0; at < n;) {
      const std::size_t size = message_size(m + at, n - at);
      if (size == 0) return;
      take_message(m + at, size, at + size == n);
      at += size;
    }
    if (m[n - 1] != 0x04) faults_ += "a packet that does not end with FRAME\n";
  }
  // The size of the frame's message at `m` (`n` bytes left in the packet); 0 for a fault.
  std::size_t message_size(const unsigned char* m, std::size_t n) {
    std::size_t size = 0;
    switch (m[0]) {
      case 0x01:
        size = n >= 5 ? 5 + 2 * static_cast<std::size_t>(m[3] | m[4] << 8) : 0;
        if (size == 5 || size > n || (m[1] | m[2] << 8) + (size - 5) / 2 > 2000) size = 0;
        break;
      case 0x02:
        size = n >= 5 ? 5 : 0;
        break;
      case 0x03:
        size = n >= 4 ? 4 : 0;
        break;
      case 0x04:
        size = 1;
        break;
      default:
        faults_ += "message of unknown type " + std::to_string(m[0]) + "\n";
        return 0;
    }
    if (size == 0) faults_ += "bad message of type " + std::to_string(m[0]) + "\n";
    return size;
  }
  void take_message(const unsigned char* m, std::size_t n, bool last) {
    ++messages_;
    switch (m[0]) {
      case 0x01: {
        std::size_t i = m[1] | m[2] << 8;
        for (std::size_t k = 5; k + 1 < n; k += 2) pending_[i++] = {m[k], m[k + 1]};
        return;
      }
      case 0x02: {
        const Rgb v{m[2], m[3], m[4]};
        if (v.r > 63 || v.g > 63 || v.b > 63) faults_ += "PALETTE component above 63\n";
        pending_dac_[m[1]] = v;
        steps_.push_back({clock_ms() - start_ms_, m[1], v});
        return;
      }
      case 0x03:
        if (m[1] < 1 || m[1] > 80 || m[2] < 1 || m[2] > 25 || m[3] > 2) {
          faults_ += "bad CURSOR message\n";
          return;
        }
        pending_cursor_ = {m[1], m[2], m[3]};
        return;
      default:  // FRAME
        if (!last) faults_ += "FRAME before the end of its packet\n";
        shown_ = pending_;
        shown_dac_ = pending_dac_;
        cursor_ = pending_cursor_;
        ++frames_;
    }
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  bool eof_ = false;
  bool exited_ = false;
  int status_ = -1;
  long start_ms_ = 0;
  std::array<Cell, 2000> pending_{}, shown_{};
  std::array<Rgb, 256> pending_dac_{}, shown_dac_{};
  std::array<int, 3> pending_cursor_{}, cursor_{};
  std::vector<PaletteStep> steps_;
  std::vector<std::string> notices_;
  std::vector<std::string> sessions_;
  std::string faults_;
  long frames_ = 0, messages_ = 0, packets_ = 0, bytes_ = 0;
};

}  // namespace qx::page
