// How wide a POSIX terminal draws the full block, from two cursor-position reports (ESC [ 6 n).
#include "platform/posix/posix_terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace kestova::platform {

namespace {

constexpr char CTRL_C = 0x03;

// Puts a terminal's input into the mode the reports need for as long as it lives: no line
// editing, no echo of the report, and Ctrl+C read as a byte, so that it cannot end the process
// with the terminal left that way.
class RawInput {
 public:
  explicit RawInput(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ok_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawInput() {
    if (ok_) {
      while (tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
      }
    }
    // The interrupt the user typed, once the terminal is as it was.
    if (interrupted_) raise(SIGINT);
  }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  bool ok() const { return ok_; }
  void note_interrupt() { interrupted_ = true; }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
  bool interrupted_ = false;
};

struct Cursor {
  int row = 0;
  int column = 0;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a number of up to four digits from text at i; -1 when none stands there.
int number_at(const std::string& text, std::size_t& i) {
  int value = 0, digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
    value = value * 10 + (text[i++] - '0');
    ++digits;
  }
  return digits == 0 ? -1 : value;
}

// Finds a whole report ESC [ row ; column R in what was read.
std::optional<Cursor> report_in(const std::string& read) {
  for (std::size_t at = read.find("\x1b["); at != std::string::npos; at = read.find("\x1b[", at + 1)) {
    std::size_t i = at + 2;
    const int row = number_at(read, i);
    if (row < 0 || i >= read.size() || read[i++] != ';') continue;
    const int column = number_at(read, i);
    if (column < 0 || i >= read.size() || read[i] != 'R') continue;
    return Cursor{row, column};
  }
  return std::nullopt;
}

// Asks the terminal where the cursor stands and waits for its report until the deadline.
// NOTE: bytes the user typed meanwhile are read with the report and lost; the probe runs once, at
// a login, where nothing is typed.
std::optional<Cursor> ask_cursor(int in, int out, RawInput& raw, std::chrono::steady_clock::time_point deadline) {
  if (!write_all(out, "\x1b[6n")) return std::nullopt;
  std::string read;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{in, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (ready.revents & POLLIN) == 0) return std::nullopt;
    char buffer[64];
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    read.append(buffer, static_cast<std::size_t>(got));
    if (read.find(CTRL_C) != std::string::npos) {
      raw.note_interrupt();
      return std::nullopt;
    }
    if (auto cursor = report_in(read)) return cursor;
    if (read.size() > 256) return std::nullopt;  // no terminal's report
  }
}

}  // namespace

int terminal_block_cells(int in, int out, std::chrono::milliseconds answer_within) {
  if (isatty(in) != 1 || isatty(out) != 1) return 0;
  RawInput raw(in);
  if (!raw.ok()) return 0;
  const auto before = ask_cursor(in, out, raw, std::chrono::steady_clock::now() + answer_within);
  if (!before) return 0;
  winsize size{};
  if (ioctl(out, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && before->column + 2 > size.ws_col) return 0;
  if (!write_all(out, "\u2588")) return 0;
  const auto after = ask_cursor(in, out, raw, std::chrono::steady_clock::now() + answer_within);
  // Back to where the block began, and the rest of the line cleared: whatever its width, it goes.
  write_all(out, "\x1b[" + std::to_string(before->row) + ";" + std::to_string(before->column) + "H\x1b[K");
  if (!after || after->row != before->row) return 0;
  const int cells = after->column - before->column;
  return cells == 1 || cells == 2 ? cells : 0;
}

}  // namespace kestova::platform
