#include "machine/terminal/terminal_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/clock.h"
#include "machine/lent.h"
#include "machine/terminal/ansi_bbs.h"

namespace qx {
namespace {

// State the signal handlers reach. One terminal machine exists at a time.
volatile sig_atomic_t g_open = 0;        // a machine owns the terminal
volatile sig_atomic_t g_active = 0;      // the terminal is in our modes
volatile sig_atomic_t g_end_signal = 0;  // first signal that ends the run
volatile sig_atomic_t g_tstp = 0;        // Ctrl-Z waits to be acted on
volatile sig_atomic_t g_winch = 0;       // the window changed size
volatile sig_atomic_t g_cont = 0;        // continued after a stop
volatile sig_atomic_t g_stalled = 0;     // the terminal stopped taking output as the run ended
int g_wake[2] = {-1, -1};                // self-pipe: a handler wakes the poll
int g_out = STDOUT_FILENO;               // where the output goes (see open_output)
termios g_saved{};                       // the modes the terminal had when we took it

// The teardown, prepared in advance so a crash handler only has to write it: the part before
// the tty modes are restored and the part after.
char g_down1[1024];
std::size_t g_down1_len = 0;
char g_down2[64];
std::size_t g_down2_len = 0;

// Every signal whose default action ends the process, apart from the crashes below and
// SIGKILL: the run ends with the terminal given back and the status 128 + signal. The real-time
// signals, which also end a process by default, are added to these.
constexpr int kEndSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT,  SIGUSR1, SIGUSR2,
                               SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,  SIGXFSZ, SIGSYS,
                               SIGTRAP, SIGPWR,    SIGIO,   SIGSTKFLT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

template <class F>
void for_each_end_signal(F f) {
  for (int sig : kEndSignals) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

// The actions the signals had before the machine took them, given back when it closes.
struct sigaction g_old[NSIG];
bool g_taken[NSIG];

void wake() {
  const int saved = errno;
  if (g_wake[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(g_wake[1], &b, 1);
  }
  errno = saved;
}

void on_end(int sig) {
  if (g_end_signal == 0) g_end_signal = sig;
  wake();
}
void on_tstp(int) {
  g_tstp = 1;
  wake();
}
void on_winch(int) {
  g_winch = 1;
  wake();
}
void on_cont(int) {
  g_cont = 1;
  wake();
}

// How long the end of a run waits for a terminal to take bytes before giving up on it, and
// the most written at a time then.
constexpr int kEndWaitMs = 1000;
constexpr std::size_t kEndChunk = 256;

// Async-signal-safe: waits up to `ms` for the terminal to take bytes. True also when it is
// gone, so the write that follows reports that.
bool writable(int ms) {
  const long deadline = now_ms() + ms;
  for (;;) {
    pollfd out{g_out, POLLOUT, 0};
    const long left = deadline - now_ms();
    const int r = poll(&out, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Async-signal-safe: the teardown's bytes, each piece once the terminal takes bytes within
// about a second. False when it does not: it is marked stalled then.
bool raw_write(const char* p, std::size_t n) {
  while (n > 0) {
    if (!writable(kEndWaitMs)) {
      g_stalled = 1;
      return false;
    }
    ssize_t w = write(g_out, p, n < kEndChunk ? n : kEndChunk);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      return true;  // the terminal is gone: nothing to give back
    }
  }
  return true;
}

// Async-signal-safe: tcsetattr, again when a signal cut it short. The modes change at once:
// bytes already queued were translated as they were written, and waiting for them to drain
// (TCSADRAIN, TCSAFLUSH) would wait forever on a terminal that stopped reading.
void set_modes(const termios& t) {
  while (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0 && errno == EINTR) {
  }
}

// Whether this process may use the terminal: its group is the terminal's foreground group.
// When that cannot be told (no job control on this terminal, or it went away), it may.
bool in_foreground() {
  const pid_t fg = tcgetpgrp(STDIN_FILENO);
  return fg < 0 || fg == getpgrp();
}

// Async-signal-safe: the terminal back as it was found; false when it was not touched. From
// the background nothing is written and no mode set: the terminal is the shell's then, and
// SIGTTOU stays blocked meanwhile, so a teardown never stops the process. When the terminal
// stopped taking bytes, what it has not taken yet (the rest of a frame, perhaps cut in the
// middle of a sequence) is thrown away, and the whole teardown goes into the empty queue after
// a CAN, which ends any sequence the terminal was left in.
bool give_back() {
  g_active = 0;
  if (!in_foreground()) return false;
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  bool whole = !g_stalled && raw_write(g_down1, g_down1_len);
  set_modes(g_saved);
  tcflush(STDIN_FILENO, TCIFLUSH);
  whole = whole && raw_write(g_down2, g_down2_len);
  if (!whole) {
    tcflush(g_out, TCOFLUSH);
    g_stalled = 0;
    if (raw_write("\x18", 1) && raw_write(g_down1, g_down1_len)) raw_write(g_down2, g_down2_len);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return true;
}

// A crash: give the terminal back, then die of the same signal with its default action (the
// handler was installed with SA_RESETHAND, so the default is in place again).
void on_crash(int sig) {
  if (g_active) give_back();
  raise(sig);
}

// A program that calls exit() skips the destructor: the terminal is given back all the same.
void at_exit() {
  if (g_active) give_back();
}

// Waits, stopped as a background job that touches the terminal is, until this process is in
// the terminal's foreground group. False when a signal ended the run meanwhile (kill %1 sends
// TERM, then CONT). In a process group whose stops are discarded (orphaned) the stop returns at
// once, so each look waits a little.
bool wait_foreground() {
  while (g_end_signal == 0 && !in_foreground()) {
    raise(SIGTTOU);
    if (g_end_signal == 0 && !in_foreground()) poll(nullptr, 0, 100);
  }
  return g_end_signal == 0;
}

// The terminal opened once more for the output, non-blocking: a write never sleeps in the
// kernel, so keys (Ctrl-C among them) are read while a terminal is slow to take a frame, and
// the flag stays on this open file alone, not on the one the shell shares. Standard output
// itself when that cannot be done.
int open_output() {
  const char* name = ttyname(STDOUT_FILENO);
  if (!name) return STDOUT_FILENO;
  const int fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return STDOUT_FILENO;
  struct stat opened {};
  struct stat out {};
  if (fstat(fd, &opened) == 0 && fstat(STDOUT_FILENO, &out) == 0 && opened.st_rdev == out.st_rdev)
    return fd;
  close(fd);
  return STDOUT_FILENO;
}

void handle(int sig, void (*fn)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

// An epoll set watching the terminal's input and the self-pipe `wake`; -1 on failure.
int watch(int wake) {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return -1;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = STDIN_FILENO;
  bool ok = epoll_ctl(fd, EPOLL_CTL_ADD, STDIN_FILENO, &e) == 0;
  e.data.fd = wake;
  ok = ok && epoll_ctl(fd, EPOLL_CTL_ADD, wake, &e) == 0;
  if (!ok) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Every signal that acts on the terminal, held off while it is given back.
sigset_t teardown_signals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGTSTP, SIGWINCH, SIGCONT}) sigaddset(&s, sig);
  for_each_end_signal([&s](int sig) { sigaddset(&s, sig); });
  return s;
}

// Keys byte by byte, unechoed and untranslated. ISIG is off too: the key decoder raises the
// signals of the interrupt, quit and suspend keys itself, so that the same bytes inside a
// paste do nothing.
void make_raw(termios& raw) {
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
}

// The byte of a signal key in the modes the terminal was found in; -1 for none.
int signal_key(const termios& t, int which) {
  if (!(t.c_lflag & ISIG) || t.c_cc[which] == _POSIX_VDISABLE) return -1;
  return t.c_cc[which];
}

// Whether the terminal's Enter key sends LF, as the modes it was found in tell: a CR would end
// no line there (it is not turned into LF), or LF is turned into CR, or CR is ignored.
bool lf_is_enter(const termios& t) {
  return (t.c_iflag & (INLCR | IGNCR)) != 0 || (t.c_iflag & ICRNL) == 0;
}

void take_signal(int sig, void (*fn)(int), int flags) {
  sigaction(sig, nullptr, &g_old[sig]);
  g_taken[sig] = true;
  handle(sig, fn, flags);
}

void drain_wake() {
  char buf[64];
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

void set_teardown(const Renderer& r, bool bbs, const Found& found = {}) {
  std::string a = r.palette_reset(found);
  a += "\x1b[?2026l";  // end a synchronised update a crash may have cut short
  a += "\x1b[0m";      // attributes off
  a += "\x1b[?25h";    // show the cursor
  a += r.cursor_reset(found);
  if (bbs) a += "\x1b[?7h";  // autowrap back on
  // An ANSI-BBS terminal has no alternate screen to leave: the board gets it cleared.
  const std::string b = bbs ? "\x1b[2J\x1b[H"  // clear, home
                           : "\x1b[?2004l"     // bracketed paste off
                             "\x1b[?1049l";    // leave the alternate screen
  if (bbs) a = ansi_bbs_only(a);
  g_down1_len = a.size() < sizeof g_down1 ? a.size() : sizeof g_down1;
  std::memcpy(g_down1, a.data(), g_down1_len);
  g_down2_len = b.size();
  std::memcpy(g_down2, b.data(), g_down2_len);
}

}  // namespace

std::unique_ptr<TerminalMachine> TerminalMachine::open(std::string& error, Seat seat) {
  const bool in_tty = isatty(STDIN_FILENO) == 1, out_tty = isatty(STDOUT_FILENO) == 1;
  if (!in_tty || !out_tty) {
    error = std::string(!in_tty && !out_tty ? "standard input and output are"
                        : !in_tty           ? "standard input is"
                                            : "standard output is") +
            " not a terminal; the program needs a terminal window of at least 80x25";
    return nullptr;
  }
  const auto env = [](const char* name) { return std::getenv(name); };
  TermOptions options = detect_options(env);
  options.suspendable = seat == Seat::local;
  options.remote = seat != Seat::local;
  if (seat == Seat::board) ansi_bbs(options, env);
  if (options.dumb) {
    error = "TERM=dumb cannot show the program; it needs cursor movement and colour";
    return nullptr;
  }
  if (g_open) {
    error = "the terminal is already taken";
    return nullptr;
  }
  termios t{};
  if (tcgetattr(STDIN_FILENO, &t) != 0) {
    error = std::string("cannot read the terminal's modes: ") + std::strerror(errno);
    return nullptr;
  }
  if (pipe(g_wake) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  for (int fd : g_wake) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  const int epoll_fd = watch(g_wake[0]);
  if (epoll_fd < 0) {
    error = std::string("cannot watch the terminal: ") + std::strerror(errno);
    for (int& fd : g_wake) {
      close(fd);
      fd = -1;
    }
    return nullptr;
  }
  g_open = 1;
  g_end_signal = 0;
  g_tstp = 0;
  g_winch = 0;
  g_cont = 0;
  g_stalled = 0;
  g_out = open_output();

  std::unique_ptr<TerminalMachine> m(new TerminalMachine(options));
  m->epoll_fd_ = epoll_fd;
  set_teardown(m->renderer_, options.bbs);
  static bool at_exit_set = false;
  if (!at_exit_set) at_exit_set = std::atexit(at_exit) == 0;
  // A signal ignored when the program started (nohup, a shell without job control) stays
  // ignored.
  for_each_end_signal([](int sig) {
    take_signal(sig, on_end, 0);
    if (g_old[sig].sa_handler == SIG_IGN && !(g_old[sig].sa_flags & SA_SIGINFO))
      handle(sig, SIG_IGN, 0);
  });
  for (int sig : kCrashSignals) take_signal(sig, on_crash, SA_RESETHAND | SA_NODEFER);
  take_signal(SIGTSTP, on_tstp, 0);
  if (g_old[SIGTSTP].sa_handler == SIG_IGN || !options.suspendable) handle(SIGTSTP, SIG_IGN, 0);
  take_signal(SIGWINCH, on_winch, 0);
  take_signal(SIGCONT, on_cont, 0);
  take_signal(SIGPIPE, SIG_IGN, 0);
  // Pauses of a millisecond are the fades' pace: keep the kernel from stretching each one.
  prctl(PR_SET_TIMERSLACK, 1UL);
  // Started in the background (qxapp &): nothing is written and no mode set until the shell
  // brings it to the foreground. Killed meanwhile, the run is over before it began, and the
  // first wait says so.
  if (!wait_foreground()) return m;
  // The modes are read now: in the background they may be those of the shell's line editor.
  g_saved = t;
  if (tcgetattr(STDIN_FILENO, &t) == 0) g_saved = t;
  // Settings not understood are named on the normal screen, where they stay after the end.
  for (const std::string& w : options.warnings)
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, w.c_str());
  m->setup(g_saved);
  m->read_size();
  m->ask_terminal();
  g_cont = 0;
  return m;
}

TerminalMachine::TerminalMachine(const TermOptions& options)
    : opt_(options),
      renderer_(options),
      decoder_(options.esc_delay_ms),
      pacer_(options.remote, !options.bbs) {}

TerminalMachine::~TerminalMachine() {
  if (active_) teardown();
  for (int sig = 1; sig < NSIG; ++sig)
    if (g_taken[sig]) {
      sigaction(sig, &g_old[sig], nullptr);
      g_taken[sig] = false;
    }
  for (int& fd : g_wake) {
    close(fd);
    fd = -1;
  }
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (g_out != STDOUT_FILENO) close(g_out);
  g_out = STDOUT_FILENO;
  g_open = 0;
}

void TerminalMachine::setup(const termios& base) {
  termios raw = base;
  make_raw(raw);
  decoder_.set_signal_keys(signal_key(g_saved, VINTR), signal_key(g_saved, VQUIT),
                           signal_key(g_saved, VSUSP));
  decoder_.set_lf_enter(lf_is_enter(g_saved));
  decoder_.set_del_delete(opt_.bbs);  // a board's caller's Backspace sends BS, its Delete DEL
  write_all(
      "\x1b[?1049h"    // enter the alternate screen
      "\x1b[?2004h");  // bracketed paste on
  // An ANSI-BBS terminal may scroll as soon as the last cell is written: no autowrap.
  if (opt_.bbs) write_all("\x1b[?7l");
  set_modes(raw);
  active_ = true;
  g_active = 1;
  renderer_.invalidate();  // the whole screen, cursor shape and visibility, palette
  // Answers on their way were flushed with the input, or are late. A query now, in raw mode
  // (an echo would show the answer) and before the first frame, comes back after one round trip
  // whatever the frame's size: it tells whether the terminal answers at all, and how long the
  // way there and back takes.
  write_all(pacer_.restart(now_ms()));
}

// Answers still on their way when the terminal is given back would arrive with echo on and show
// as typed text (at the shell's prompt, say): they are read, still in raw mode, for at most a
// moment. Keys typed meanwhile are dropped, as the input flush after the teardown would drop
// them. A terminal that is gone, or a run ended from outside, is not waited for.
void TerminalMachine::await_answers() {
  if (!pacer_.owes_answers() || hung_up_ || g_stalled || g_end_signal == SIGHUP ||
      g_end_signal == SIGTERM || !in_foreground())
    return;
  const std::size_t kept = keys_.size();
  const long until = now_ms() + kLastAnswersMs;
  while (pacer_.owes_answers() && !hung_up_) {
    const long left = until - now_ms();
    if (left <= 0) break;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (p.revents & POLLIN)
      read_input();
    else
      hung_up_ = true;
    keys_.resize(kept);
  }
}

void TerminalMachine::teardown() {
  if (active_) await_answers();
  sigset_t block = teardown_signals(), old;
  sigprocmask(SIG_BLOCK, &block, &old);
  const bool touched = give_back();
  active_ = false;
  // Replies and keys still on their way would land at the shell prompt: let them arrive, drop
  // them.
  if (touched && !hung_up_) {
    poll(nullptr, 0, 10);
    tcflush(STDIN_FILENO, TCIFLUSH);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void TerminalMachine::suspend() {
  teardown();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);  // stops here until continued
  // Continued. A job killed while stopped (TERM, then CONT) ends here: the terminal is the
  // shell's, and is not taken again. Continued in the background (bg), the terminal is not
  // ours to change: stop again until brought to the foreground.
  const bool ours = wait_foreground();
  handle(SIGTSTP, on_tstp, 0);
  if (!ours) return;
  // The shell may have changed the modes meanwhile: those are the ones to give back next time.
  termios t{};
  if (tcgetattr(STDIN_FILENO, &t) == 0) g_saved = t;
  setup(g_saved);
  read_size();
  g_cont = 0;
}

int TerminalMachine::lend(const Lending& l) {
  if (!active_ || ended_) return -1;
  // The screen, shown as it is now, stays (it may tell the applicant what to do meanwhile) and the
  // tty in raw mode, which the program keeps or changes and gives back; the machine reads nothing
  // of it meanwhile. Answers to the machine's status queries are let in first, so none reaches the
  // program.
  sleep_owed();
  present(true);
  await_answers();
  LentProgram program(l.start(STDIN_FILENO, STDOUT_FILENO), l);
  while (!program.done()) {
    if (g_end_signal != 0) program.stop();
    pollfd fds[2] = {{program.fd(), POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (poll(fds, 2, program.wait_ms()) > 0 && (fds[1].revents & POLLIN)) drain_wake();
  }
  if (g_end_signal != 0 || !in_foreground()) return program.status();
  if (!program.clean() && program.status() != -1) write_all(l.farewell);
  // The far side's last bytes (the end of the transfer, what was in flight when it was
  // cancelled) are no keys: dropped until they stop, for a few seconds at most. Then the
  // terminal is taken over again as after Ctrl-Z: modes set afresh, the screen drawn whole.
  for (long end = now_ms() + 3000; now_ms() < end;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 300) <= 0 || !(p.revents & POLLIN)) break;
    char buf[4096];
    if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
  }
  keys_.clear();  // nor is anything typed before the program started, or a key begun then
  pasting_ = false;
  decoder_ = KeyDecoder(opt_.esc_delay_ms);
  setup(g_saved);
  read_size();
  return program.status();
}

void TerminalMachine::check_end() {
  if (!ended_ && g_end_signal != 0) {
    ended_ = true;
    status_ = 128 + g_end_signal;
  }
  if (!ended_ && hung_up_) {
    ended_ = true;
    status_ = 1;
  }
  if (!ended_ && left_) {
    ended_ = true;
    status_ = 0;
  }
  if (ended_) throw RunEnded("the terminal's run was ended");
}

void TerminalMachine::service() {
  check_end();
  if (g_tstp) {
    g_tstp = 0;
    suspend();
    check_end();  // ended while stopped: the terminal was given back before the stop
  }
  if (g_cont) {
    // Continued after a stop we did not make ourselves (kill -STOP, then fg or bg). Meanwhile
    // the shell may have changed any mode (a line editor turns bracketed paste off, a prompt
    // may leave the alternate screen): once in the foreground every one is set again and the
    // screen repainted.
    g_cont = 0;
    if (!wait_foreground()) check_end();
    termios now = g_saved;
    tcgetattr(STDIN_FILENO, &now);
    setup(now);
    read_size();
  }
  if (g_winch) {
    g_winch = 0;
    read_size();
  }
}

void TerminalMachine::read_size() {
  winsize ws{};
  int rows = kRows, cols = kCols;
  // A size of 0 (a pty no terminal gave a size, as under ssh -tt from a pipe) is too small;
  // but a board's caller cannot change the pty the board made, so there it means 80x25.
  size_known_ = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0;
  if (size_known_) {
    if (ws.ws_row != 0 || !opt_.bbs) rows = ws.ws_row;
    if (ws.ws_col != 0 || !opt_.bbs) cols = ws.ws_col;
  }
  renderer_.resize(rows, cols);
}

void TerminalMachine::ask_terminal() {
  // A board's caller is asked nothing: its terminal may show the questions as text, and the
  // board's pty is not its window.
  if (opt_.bbs) return;
  const bool grow = renderer_.too_small();
  const Questions q = questions(opt_);
  if (!grow && !q.any()) {
    // Nothing to wait for; the device attributes' answer still tells the pacer whether the
    // terminal answers status queries.
    write_all(kAttributesQuery);
    return;
  }
  std::string ask;
  if (grow) {  // xterm-like terminals honour it; a dimension that is large enough is kept
    ask += "\x1b[8;" + std::to_string(std::max(renderer_.rows(), kRows)) + ";" +
           std::to_string(std::max(renderer_.cols(), kCols)) + "t";
  }
  write_all(ask + question_bytes(q));

  // Until the terminal has answered and the window has changed (or not, a moment after the
  // answer), at most kReplyWaitMs. What comes meanwhile is decoded as always: the replies are
  // dropped, a status answer counts when it came.
  ReplyScan scan;
  replies_ = &scan;
  const long start = now_ms();
  long answered_ms = -1;
  while (g_end_signal == 0 && !hung_up_) {
    drain_wake();  // the flags it stands for stay set
    const long now = now_ms();
    if (answered_ms < 0 && scan.attributes()) answered_ms = now;
    const bool answered = answered_ms >= 0;
    const bool grown = !grow || g_winch || (answered && now >= answered_ms + kResizeWaitMs);
    if ((answered || !q.any()) && grown) break;
    long until = start + kReplyWaitMs;
    if (answered) until = std::min(until, answered_ms + kResizeWaitMs);
    if (now >= until) break;
    wait_input((until - now) * 1000);
  }
  replies_ = nullptr;
  found_ = found(scan, q);
  const ColorMode was = opt_.color;
  settle_colour(opt_, scan, q);
  if (opt_.color != was) renderer_ = Renderer(opt_);
  set_teardown(renderer_, opt_.bbs, found_);
  g_winch = 0;
  read_size();
}

bool TerminalMachine::write_all(const std::string& bytes) {
  // A board's caller gets the ANSI-BBS set of sequences alone.
  return write_bytes(opt_.bbs ? ansi_bbs_only(bytes) : bytes);
}

bool TerminalMachine::write_bytes(const std::string& bytes) {
  if (g_stalled) return false;
  // A signal meanwhile only sets a flag, looked at once the frame is out (a suspension or a
  // redraw waits for the whole frame); a write it interrupts goes on where it stopped.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0 && !hung_up_) {
    std::size_t chunk = left;
    if (g_end_signal != 0) {
      // The run is ending: the rest of the frame (so no sequence is left cut in half) goes out
      // in small pieces, each only once the terminal takes bytes within about a second. One
      // that does not is given up on, so the end does not wait for it.
      if (!writable(kEndWaitMs)) {
        g_stalled = 1;
        break;
      }
      chunk = left < kEndChunk ? left : kEndChunk;
    }
    ssize_t w = write(g_out, p, chunk);
    if (w > 0) {
      p += w;
      left -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      await_room();
    } else {
      hung_up_ = true;  // EIO or EPIPE: the terminal is gone
      break;
    }
  }
  return left == 0;
}

short TerminalMachine::input_events() const { return keys_.size() < kKeysBound ? POLLIN : 0; }

void TerminalMachine::await_room() {
  pollfd fds[3] = {{g_out, POLLOUT, 0}, {STDIN_FILENO, input_events(), 0}, {g_wake[0], POLLIN, 0}};
  if (poll(fds, 3, -1) <= 0) return;  // a signal: the caller looks at it
  if (fds[1].revents & POLLIN)
    read_input();
  else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
    hung_up_ = true;
  if (fds[2].revents & POLLIN) drain_wake();  // the flags it stands for stay set
}

void TerminalMachine::read_input() {
  char buf[4096];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  decoder_.set_answer_due(pacer_.answer_due());
  if (n > 0 && replies_) replies_->feed(std::string_view(buf, static_cast<std::size_t>(n)));
  if (n > 0)
    decoder_.feed(buf, static_cast<std::size_t>(n), now_ms(), decoded_);
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    hung_up_ = true;  // end of input, or EIO once the terminal is gone
  dispatch();
}

void TerminalMachine::dispatch() {
  for (int code : decoded_) {
    switch (code) {
      case KeyDecoder::kRepaint:
        renderer_.invalidate();
        break;
      // The signals the terminal sends its foreground group for these keys.
      case KeyDecoder::kInterrupt:
        kill(0, SIGINT);
        break;
      case KeyDecoder::kQuit:
        kill(0, SIGQUIT);
        break;
      case KeyDecoder::kSuspend:
        if (opt_.suspendable) kill(0, SIGTSTP);
        break;
      case KeyDecoder::kStatus:  // the terminal has shown every frame up to the oldest query
        pacer_.answered(now_ms());
        break;
      case KeyDecoder::kAttributes:  // the same where the query is DA1 (see Pacer::attributes)
        pacer_.attributes(now_ms());
        break;
      case KeyDecoder::kPasteBegin:
      case KeyDecoder::kPasteEnd:
        pasting_ = code == KeyDecoder::kPasteBegin;
        break;
      default:
        // While the screen cannot be shown (the window is too small), keys and pastes would
        // act unseen: they are dropped.
        if (!renderer_.too_small())
          keys_.push_back({code, pasting_});
        else if (opt_.bbs && code == 27)  // a board's caller may have no way to change the size
          left_ = true;
        break;
    }
  }
  decoded_.clear();
}

void TerminalMachine::present(bool before_read) {
  const std::string frame = pacer_.frame(*this, renderer_, before_read, now_us());
  if (!frame.empty()) write_all(frame);
}

void TerminalMachine::present_if_due() {
  // About 60 frames a second: intermediate steps of a fade nobody could see are not sent. What
  // a key read changed (the menu's highlight, between the steps of its pulse) goes at once.
  if (pacer_.due(now_ms())) present();
}

void TerminalMachine::wait_input(long timeout_us) {
  decoder_.set_answer_due(pacer_.answer_due());  // the start of an answer waits longer for it
  const long pending = decoder_.wait_ms(now_ms());
  if (pending >= 0 && (timeout_us < 0 || pending * 1000 < timeout_us)) timeout_us = pending * 1000;
  // The terminal's input is watched through epoll: a wait, and a test that finds nothing, cost
  // the kernel no look at the terminal of its own (a poll asks the terminal every time). Input
  // is not watched while the program has kKeysBound keys waiting.
  const bool want_input = keys_.size() < kKeysBound;
  if (want_input != watching_input_) {
    epoll_event e{};
    e.events = want_input ? static_cast<std::uint32_t>(EPOLLIN) : 0U;
    e.data.fd = STDIN_FILENO;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, STDIN_FILENO, &e) == 0) watching_input_ = want_input;
  }
  epoll_event events[2];
  int r;
  if (timeout_us < 0) {
    r = epoll_wait(epoll_fd_, events, 2, -1);
  } else {
    const timespec ts{timeout_us / 1000000, (timeout_us % 1000000) * 1000};
    r = epoll_pwait2(epoll_fd_, events, 2, &ts, nullptr);
    if (r < 0 && errno == ENOSYS)  // an older kernel: whole milliseconds, rounded up
      r = epoll_wait(epoll_fd_, events, 2, static_cast<int>((timeout_us + 999) / 1000));
  }
  last_poll_us_ = now_us();
  bool input = false, gone = false;
  for (int i = 0; i < r; ++i) {
    // A signal's flag is looked at by service() in any case; the pipe is emptied only when it
    // woke the wait, so an idle wait costs no read.
    if (events[i].data.fd != STDIN_FILENO)
      drain_wake();
    else if (events[i].events & EPOLLIN)
      input = true;
    else if (events[i].events & (EPOLLHUP | EPOLLERR))
      gone = true;
  }
  if (input)
    read_input();
  else if (gone)
    hung_up_ = true;
  if (decoder_.wait_ms(now_ms()) == 0) {
    decoder_.tick(now_ms(), decoded_);
    dispatch();
  }
}

int TerminalMachine::getch() {
  while (!keywait(-1)) {
  }
  const Key key = keys_.front();
  keys_.pop_front();
  pasted_ = key.pasted;
  pacer_.key_read();
  return key.code;
}

bool TerminalMachine::keywait(int ms) {
  idle_tests_ = 0;
  // The pauses before the wait end first: their last state shows when they are over.
  sleep_owed();
  const long deadline = now_us() + 1000L * ms;
  for (;;) {
    service();
    if (!keys_.empty()) return true;
    present(true);  // the last state is always on the terminal before the wait
    // Keys may have come while the frame was written. A frame held back waits for an answer
    // (input, which wakes the wait) or until the terminal is taken not to answer.
    if (!keys_.empty()) continue;
    long wait = pacer_.wait_us(now_ms());
    if (ms >= 0) {
      const long left = deadline - now_us();
      if (left <= 0) return false;
      if (wait < 0 || wait > left) wait = left;
    }
    wait_input(wait);
  }
}

long TerminalMachine::clock_ms() const { return now_ms(); }

bool TerminalMachine::kbhit() {
  service();
  // Input that came since a poll of a moment ago (a pause just ended) waits for the next one.
  if (keys_.empty() && now_us() - last_poll_us_ >= 1000) wait_input(0);
  service();
  if (!keys_.empty()) {
    idle_tests_ = 0;
    return true;
  }
  if (++idle_tests_ > 3) {
    // A loop that only tests for keys would spin: present and sleep until input comes (it
    // wakes the poll at once). While it only tests, nothing changes on its own: with the frame
    // sent the sleep has no end but input or a signal; a frame held back is tried again when
    // the answer it waits for is overdue, or after a moment.
    present();
    if (keys_.empty()) {
      const long held = pacer_.wait_us(now_ms());
      wait_input(renderer_.unchanged(*this) ? -1 : held >= 0 ? held : kRetryUs);
    }
    service();
  } else {
    present_if_due();
  }
  return !keys_.empty();
}

void TerminalMachine::delay(int ms) {
  idle_tests_ = 0;
  service();
  present_if_due();
  // The pause starts where those before it end, or now once they are over.
  const long now = now_us();
  owed_us_ = std::max(owed_us_, now) + 1000L * std::max(ms, 0);
  if (owed_us_ - now < kCoalesceUs) return;
  // With nothing new to show (the pulse between two of its colours, or a step of it that
  // waits for its turn until after these pauses) there is nothing to wake for: the pauses add
  // up, to be slept by the one after the next change.
  if (owed_us_ - now < kQuietOweUs &&
      (renderer_.unchanged(*this) || pacer_.pulse_waits(*this, renderer_, owed_us_, now)))
    return;
  const bool coalesced = 1000L * ms < kCoalesceUs;
  const std::size_t waiting = keys_.size();
  for (long left = owed_us_ - now; left > 0; left = owed_us_ - now_us()) {
    wait_input(left);  // input is read while sleeping
    service();
    // A key typed during short pauses slept together ends the sleep, so that the program sees
    // it as soon as it would have after one of them; what is owed is slept by the pauses after.
    if (coalesced && keys_.size() > waiting) return;
    // A key's frame held back for a status answer goes once the answer has come, not after
    // the pause. Not on a thin link: there a frame that only recolours waits for the palette
    // to settle, which a moment of sleep in the middle of a fade would pass for.
    if (pacer_.key_pending() && !pacer_.thin()) present();
  }
}

void TerminalMachine::sleep_owed() {
  for (long left = owed_us_ - now_us(); left > 0 && keys_.empty(); left = owed_us_ - now_us()) {
    service();
    wait_input(left);
    if (pacer_.key_pending() && !pacer_.thin()) present();  // as in delay()
  }
}

void TerminalMachine::finish(int rows) {
  if (!active_) return;
  sleep_owed();  // the program's last pauses, with the terminal still answering in raw mode
  teardown();
  std::string lines;
  for (int row = 1; row <= rows && row <= kRows; ++row) lines += renderer_.line(*this, row);
  write_all(lines);
  status_ = 0;
}

}  // namespace qx
