// The console on POSIX systems: raw writes to file descriptor 1, lines from descriptor 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/console.h"
#include "platform/posix/posix_terminal.h"

namespace kestova::platform {

namespace {

// Opens /dev/null on every standard descriptor the process was started without.
// NOTE: otherwise the next file or socket opened takes descriptor 1, and log lines would be
// written into it (the X connection, an HTTPS socket) instead of being dropped.
void reserve_standard_fds() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

[[maybe_unused]] const bool standard_fds_reserved = (reserve_standard_fds(), true);

// Makes a write to a console whose reader has gone fail with EPIPE instead of raising SIGPIPE,
// for every thread at once, where the system offers that per descriptor.
// NOTE: macOS raises the signal of a broken pipe on the whole process, not on the writing
// thread, so blocking it on the writer (QuietPipe below) cannot keep another thread from taking
// the default action and ending the program (`kestova | tee log` whose tee ends).
void quiet_broken_console() {
#ifdef F_SETNOSIGPIPE
  if (fcntl(STDOUT_FILENO, F_SETNOSIGPIPE, 1) == -1 && errno != EBADF) signal(SIGPIPE, SIG_IGN);
#endif
}

[[maybe_unused]] const bool broken_console_quiet = (quiet_broken_console(), true);

void ignore_signal(int) {}

// Blocks SIGPIPE on the calling thread for one write, so that a console whose reader has gone
// gives EPIPE instead of ending the process, and swallows the signal that write raised. Linux
// directs that signal at the writing thread, so this guard is enough there.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~QuietPipe() {
    if (raised_ && !already_pending_) {
      // NOTE: sigwait, not sigtimedwait (which macOS lacks), after a look at the pending set:
      // where the system raised no signal (a descriptor marked as above) it would block.
      sigset_t pending;
      int taken = 0;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe_, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_broken() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool already_pending_ = false;
  bool raised_ = false;
};

}  // namespace

bool console_write(std::string_view bytes) {
  // NOTE: one write(2) per line keeps lines from several threads whole; a short write (a full
  // pipe) is finished with further calls rather than dropped.
  QuietPipe quiet;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) quiet.note_broken();
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool console_read_line(std::string& line) {
  // Ctrl+C must end the wait, not the process: a handler without SA_RESTART makes read(2) fail
  // with EINTR, and the old disposition comes back afterwards.
  struct sigaction quiet {};
  struct sigaction old {};
  quiet.sa_handler = ignore_signal;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;
  const bool installed = sigaction(SIGINT, &quiet, &old) == 0;
  line.clear();
  bool ok = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') {
        ok = true;
        break;
      }
      line.push_back(c);
      continue;
    }
    ok = n == 0 && !line.empty();
    break;
  }
  if (installed) sigaction(SIGINT, &old, nullptr);
  return ok;
}

void console_set_utf8() {}

bool console_is_terminal() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

int console_block_cells() {
  // NOTE: a terminal set to draw East Asian ambiguous-width characters two cells wide (a common
  // choice of CJK users in GNOME Terminal, iTerm2, Terminal.app, xterm -cjk_width) draws U+2588
  // so; only the cursor tells, and only a terminal on both ends can be asked (the probe checks).
  if (!console_is_terminal()) return 0;
  return terminal_block_cells(STDIN_FILENO, STDOUT_FILENO);
}

void console_make_room(int, int) {}

// NOTE: a terminal's window belongs to the terminal program, not to this process.
void console_call_attention() {}

namespace {

int g_interrupt_pipe[2] = {-1, -1};

// Wakes the thread that says the last words; a signal handler may do no more than write.
void note_interrupt(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_interrupt_pipe[1], &c, 1);
}

}  // namespace

void console_on_interrupt(std::function<void()> last) {
  if (g_interrupt_pipe[0] >= 0 || ::pipe(g_interrupt_pipe) != 0) return;
  try {
    std::thread([last = std::move(last)] {
      char c;
      while (::read(g_interrupt_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      last();
      // The status a shell reports for a run ended by SIGINT.
      std::_Exit(130);
    }).detach();
  } catch (const std::exception&) {
    return;  // without the thread, Ctrl+C ends the run as before
  }
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = note_interrupt;
  sigemptyset(&on_interrupt.sa_mask);
  on_interrupt.sa_flags = SA_RESTART;
  sigaction(SIGINT, &on_interrupt, nullptr);
}

}  // namespace kestova::platform
