// What desktop terminal emulators spend showing the program: each one run under Xvfb as a new
// user would start it (an empty home, its own TERM and COLORTERM, a window of 80x25), with qxapp
// at the main menu, pulsing (fades on) and still (/NOFADE). Prints for each the CPU over SECONDS
// of the emulator's processes and of the X server, their sum, qxapp's, and the bytes a second
// qxapp sent. The emulator's figures include its drawing: kitty and alacritty draw with OpenGL,
// which Xvfb has only in software. An emulator that is not installed is named and left out
// (tools/install-deps --emulators installs them all). Asserts nothing.
//
//   [QX_BENCH_QXAPP=PATH] emulator_bench [SECONDS] [--display N] [--color MODE] [--only NAME,...]
//       (default 10 s; the first free display from :20; the colour mode the program chooses in
//       each, or QX_COLOR=MODE; all nine emulators)
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sshd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How an emulator is started with a window of 80x25 running a command.
struct Emulator {
  const char* name;
  const char* binary;
  std::vector<std::string> size;  // the options that make the window 80x25
  const char* exec;               // the option before the command; "" none; "=" one string
};

const Emulator kEmulators[] = {
    {"xterm", "xterm", {"-geometry", "80x25"}, "-e"},
    {"rxvt-unicode", "urxvt", {"-geometry", "80x25"}, "-e"},
    {"pterm", "pterm", {"-geometry", "80x25"}, "-e"},
    {"mlterm", "mlterm", {"-g", "80x25"}, "-e"},
    {"st", "stterm", {"-g", "80x25"}, "-e"},
    // It hands a new window to a running lxterminal unless told not to; its command is one string.
    {"lxterminal", "lxterminal", {"--geometry=80x25", "--no-remote"}, "="},
    {"kitty", "kitty", {"-o", "initial_window_width=80c", "-o", "initial_window_height=25c"}, ""},
    {"alacritty",
     "alacritty",
     {"-o", "window.dimensions.columns=80", "-o", "window.dimensions.lines=25"},
     "-e"},
    {"konsole",
     "konsole",
     {"--separate", "-p", "TerminalColumns=80", "-p", "TerminalRows=25"},
     "-e"},
};

// The process groups to end if the bench is interrupted: the X server's and the emulator's.
volatile pid_t g_xserver = 0, g_emulator = 0;

void on_signal(int sig) {
  if (g_emulator > 0) kill(-g_emulator, SIGKILL);
  if (g_xserver > 0) kill(-g_xserver, SIGTERM);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string find_binary(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Starts `argv` in a session of its own (so its group can be ended whole) with `env`, output to
// `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> a, e;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

// Ends the process group `pid` leads: SIGTERM, then SIGKILL after two seconds.
void end_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
}

// A process as /proc/PID/stat has it.
struct Proc {
  pid_t pid, ppid, sid;
  long ticks;  // user + system
};

std::vector<Proc> processes() {
  std::vector<Proc> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;  // gone meanwhile
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    Proc p{std::atoi(name.c_str()), 0, 0, 0};
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 4) p.ppid = std::atoi(field.c_str());
      if (i == 6) p.sid = std::atoi(field.c_str());
      if (i == 14 || i == 15) p.ticks += std::atol(field.c_str());
    }
    all.push_back(p);
  }
  return all;
}

// The emulator's own processes (its session: the program runs in a session of its own, on the
// emulator's pty), and the program's (everything under the emulator outside that session).
struct Groups {
  std::map<pid_t, long> emulator, program;
};

Groups groups(pid_t emulator) {
  const std::vector<Proc> all = processes();
  Groups g;
  std::vector<pid_t> under = {emulator};
  for (std::size_t i = 0; i < under.size(); ++i)
    for (const Proc& p : all)
      if (p.ppid == under[i]) under.push_back(p.pid);
  for (const Proc& p : all) {
    if (p.sid == emulator)
      g.emulator[p.pid] = p.ticks;
    else if (std::find(under.begin(), under.end(), p.pid) != under.end())
      g.program[p.pid] = p.ticks;
  }
  return g;
}

long ticks_of(pid_t pid) {
  for (const Proc& p : processes())
    if (p.pid == pid) return p.ticks;
  return 0;
}

// Ticks used between two looks, by the processes there at the second (a newcomer: all of its).
long used(const std::map<pid_t, long>& before, const std::map<pid_t, long>& after) {
  long sum = 0;
  for (const auto& [pid, ticks] : after) {
    const auto was = before.find(pid);
    sum += ticks - (was == before.end() ? 0 : was->second);
  }
  return sum;
}

// Bytes the program's processes have written (to the emulator, all of it).
long written(const std::map<pid_t, long>& program) {
  long sum = 0;
  for (const auto& [pid, ticks] : program) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("wchar: ", 0) == 0) sum += std::atol(line.c_str() + 7);
  }
  return sum;
}

// TERM and COLORTERM as the emulator gave them to the program.
std::string term_of(const std::map<pid_t, long>& program) {
  std::string term = "?", colorterm = "-";
  for (const auto& [pid, ticks] : program) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    for (std::string v; std::getline(in, v, '\0');) {
      if (v.rfind("TERM=", 0) == 0) term = v.substr(5);
      if (v.rfind("COLORTERM=", 0) == 0) colorterm = v.substr(10);
    }
  }
  return term + " / " + colorterm;
}

struct Figures {
  bool ran = false;
  double emulator = 0, xserver = 0, program = 0;  // per cent of one core
  double kb_per_s = 0;                            // what the program sent
  std::string term;
};

// One run: the emulator started with qxapp, given time to reach the menu and finish its fade,
// then measured over `seconds`.
Figures measure(const Emulator& em, const std::string& binary, bool fades, double seconds,
                int display, pid_t xserver, const std::string& color, const fs::path& work) {
  const fs::path home = work / (std::string(em.name) + (fades ? "-pulse" : "-still"));
  fs::remove_all(home);
  fs::create_directories(home / "run");
  chmod((home / "run").c_str(), 0700);
  const passwd* pw = getpwuid(getuid());
  const std::string user = pw ? pw->pw_name : "user";
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + home.string(),
                                  "USER=" + user,
                                  "LOGNAME=" + user,
                                  "SHELL=/bin/sh",
                                  "LANG=C.UTF-8",
                                  "DISPLAY=:" + std::to_string(display),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string()};
  if (!color.empty()) env.push_back("QX_COLOR=" + color);

  std::vector<std::string> program = {qx::bench::qxapp_path()};
  if (!fades) program.push_back("/NOFADE");
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), em.size.begin(), em.size.end());
  if (std::string(em.exec) == "=") {
    std::string line;
    for (const std::string& a : program) line += (line.empty() ? "'" : " '") + a + "'";
    argv.push_back("--command=" + line);
  } else {
    if (*em.exec) argv.push_back(em.exec);
    argv.insert(argv.end(), program.begin(), program.end());
  }
  const pid_t pid = spawn(argv, env, (home / "log").string());
  g_emulator = pid;

  Figures f;
  // The program's start, then its first fade (about half a second) and the emulator settling.
  const auto until = Clock::now() + std::chrono::seconds(15);
  Groups g;
  while (Clock::now() < until && (g = groups(pid)).program.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!g.program.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Groups a = groups(pid);
    const long xa = ticks_of(xserver), wa = written(a.program);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Groups b = groups(pid);
    const long xb = ticks_of(xserver);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double per_cent = 100.0 / (wall * static_cast<double>(sysconf(_SC_CLK_TCK)));
    f.ran = !b.program.empty();
    f.emulator = static_cast<double>(used(a.emulator, b.emulator)) * per_cent;
    f.program = static_cast<double>(used(a.program, b.program)) * per_cent;
    f.xserver = static_cast<double>(xb - xa) * per_cent;
    f.kb_per_s = static_cast<double>(written(b.program) - wa) / 1024.0 / wall;
    f.term = term_of(b.program);
  }
  end_group(pid);
  g_emulator = 0;
  return f;
}

int free_display() {
  for (int n = 20; n < 100; ++n)
    if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
        !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      return n;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int display = -1;
  std::string color, only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--display" && i + 1 < argc)
      display = std::atoi(argv[++i]);
    else if (a == "--color" && i + 1 < argc)
      color = argv[++i];
    else if (a == "--only" && i + 1 < argc)
      only = "," + std::string(argv[++i]) + ",";
    else if (std::atof(a.c_str()) > 0)
      seconds = std::atof(a.c_str());
    else {
      std::fprintf(
          stderr,
          "usage: emulator_bench [SECONDS] [--display N] [--color MODE] [--only NAME,...]\n");
      return 2;
    }
  }
  const std::string xvfb = find_binary("Xvfb");
  if (xvfb.empty()) {
    std::fprintf(stderr,
                 "emulator_bench: Xvfb is not installed (tools/install-deps --emulators)\n");
    return 1;
  }
  if (display < 0) display = free_display();
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
  if (display < 0 || fs::exists(socket)) {
    std::fprintf(stderr, "emulator_bench: display :%d is taken\n", display);
    return 1;
  }

  char dir[] = "/tmp/emulator_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const fs::path work = dir;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  const pid_t xserver = spawn({xvfb, ":" + std::to_string(display), "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp", "-noreset"},
                              {"PATH=/usr/bin:/bin"}, (work / "xvfb.log").string());
  g_xserver = xserver;
  for (int i = 0; i < 100 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!fs::exists(socket)) {
    std::fprintf(stderr, "emulator_bench: Xvfb did not start (see %s/xvfb.log)\n", dir);
    end_group(xserver);
    return 1;
  }

  std::printf("CPU (per cent of one core) at the main menu, %.0f s each, on Xvfb :%d, colour %s\n",
              seconds, display, color.empty() ? "as the program chooses" : color.c_str());
  std::printf("%-13s %-34s | %-34s | %-34s\n", "", "", "pulsing (fades on)", "still (/NOFADE)");
  std::printf("%-13s %-34s | %6s %6s %6s %6s %6s | %6s %6s %6s %6s %6s\n", "emulator",
              "TERM / COLORTERM", "emu", "X", "sum", "qxapp", "KB/s", "emu", "X", "sum", "qxapp",
              "KB/s");
  bool failed = false;
  for (const Emulator& em : kEmulators) {
    if (!only.empty() && only.find("," + std::string(em.name) + ",") == std::string::npos) continue;
    const std::string binary = find_binary(em.binary);
    if (binary.empty()) {
      std::printf("%-13s not installed\n", em.name);
      continue;
    }
    const Figures pulse = measure(em, binary, true, seconds, display, xserver, color, work);
    const Figures still = measure(em, binary, false, seconds, display, xserver, color, work);
    failed |= !pulse.ran || !still.ran;
    const auto cells = [](const Figures& f) {
      char s[64];
      if (!f.ran)
        std::snprintf(s, sizeof s, "%34s", "did not run");
      else
        std::snprintf(s, sizeof s, "%6.1f %6.1f %6.1f %6.1f %6.1f", f.emulator, f.xserver,
                      f.emulator + f.xserver, f.program, f.kb_per_s);
      return std::string(s);
    };
    std::printf("%-13s %-34s | %s | %s\n", em.name, (pulse.ran ? pulse.term : still.term).c_str(),
                cells(pulse).c_str(), cells(still).c_str());
    std::fflush(stdout);
  }
  end_group(xserver);
  if (failed)
    std::printf("the emulators' output is in %s\n", dir);
  else
    fs::remove_all(work);
  return 0;
}
