#include "platform/posix/posix_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>
#endif

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kestova::platform {
namespace {

using namespace std::chrono_literals;

// How the terminal on the other end of the pseudo-terminal behaves.
enum class Answers { at_once, never, with_ctrl_c };

// A pseudo-terminal whose terminal end is played here: it keeps the cursor and the drawn cells
// of the sequences the probe writes, draws the block block_width cells wide, and answers the
// cursor-position report as told.
class PlayedTerminal {
 public:
  PlayedTerminal(int block_width, Answers answers, int start_column = 1, int columns = 80)
      : width_(block_width), answers_(answers), column_(start_column) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    player_ = std::thread([this] { play(); });
  }
  ~PlayedTerminal() {
    stop_ = true;
    player_.join();
    close(slave_);
    close(master_);
  }

  int slave() const { return slave_; }
  // The cursor and whether any cell is still drawn.
  std::pair<int, int> cursor() {
    std::lock_guard lock(mutex_);
    return {row_, column_};
  }
  bool blank() {
    std::lock_guard lock(mutex_);
    return drawn_.empty();
  }
  int reports_asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void play() {
    std::string pending;
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 5) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.append(buffer, static_cast<std::size_t>(n));
      take(pending);
    }
  }
  // Takes the whole sequences and characters of pending.
  void take(std::string& pending) {
    std::lock_guard lock(mutex_);
    for (;;) {
      if (pending.rfind("\x1b[6n", 0) == 0) {
        pending.erase(0, 4);
        ++asked_;
        answer();
      } else if (pending.rfind("\x1b[K", 0) == 0) {
        pending.erase(0, 3);
        std::erase_if(drawn_,
                      [this](const auto& cell) { return cell.first.first == row_ && cell.first.second >= column_; });
      } else if (pending.rfind("\x1b[", 0) == 0 && pending.find('H') != std::string::npos) {
        const std::size_t end = pending.find('H');
        const std::string args = pending.substr(2, end - 2);
        row_ = std::stoi(args.substr(0, args.find(';')));
        column_ = std::stoi(args.substr(args.find(';') + 1));
        pending.erase(0, end + 1);
      } else if (pending.rfind("\u2588", 0) == 0) {
        pending.erase(0, 3);
        for (int k = 0; k < width_; ++k) drawn_[{row_, column_++}] = true;
      } else {
        return;  // an incomplete sequence, or nothing
      }
    }
  }
  void answer() {
    std::string reply;
    if (answers_ == Answers::at_once) reply = "\x1b[" + std::to_string(row_) + ";" + std::to_string(column_) + "R";
    if (answers_ == Answers::with_ctrl_c) reply = "\x03";
    if (!reply.empty()) (void)!write(master_, reply.data(), reply.size());
  }

  int master_ = -1, slave_ = -1;
  int width_;
  Answers answers_;
  std::mutex mutex_;
  int row_ = 7;
  int column_;
  int asked_ = 0;
  std::map<std::pair<int, int>, bool> drawn_;
  std::atomic<bool> stop_{false};
  std::thread player_;
};

// The input modes the probe changes.
tcflag_t local_modes(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t.c_lflag;
}

TEST(TerminalBlockCells, TellsTheBlocksWidthAndLeavesTheTerminalAsItWas) {
  const struct {
    const char* terminal;
    int block_width;
    Answers answers;
    int start_column;
    int cells;
    int reports;
  } cases[] = {
      {"a terminal that draws ambiguous-width characters two cells wide (xterm -cjk_width)", 2, Answers::at_once, 1, 2,
       2},
      {"a terminal that draws them one cell wide", 1, Answers::at_once, 1, 1, 2},
      {"a two-cell terminal, the cursor further on in the line", 2, Answers::at_once, 30, 2, 2},
      {"a terminal whose block would wrap at the line's end", 2, Answers::at_once, 79, 0, 1},
      {"a terminal that never answers", 2, Answers::never, 1, 0, 1},
  };
  for (const auto& c : cases) {
    PlayedTerminal terminal(c.block_width, c.answers, c.start_column);
    const tcflag_t before = local_modes(terminal.slave());
    ASSERT_NE(before & ICANON, 0u);
    const auto start = terminal.cursor();
    EXPECT_EQ(terminal_block_cells(terminal.slave(), terminal.slave(), 200ms), c.cells) << c.terminal;
    std::this_thread::sleep_for(50ms);  // what the probe wrote last reaches the played terminal
    EXPECT_EQ(local_modes(terminal.slave()), before) << c.terminal;
    EXPECT_TRUE(terminal.blank()) << c.terminal << ": the block stays on screen";
    EXPECT_EQ(terminal.cursor(), start) << c.terminal;
    EXPECT_EQ(terminal.reports_asked(), c.reports) << c.terminal;
  }
}

std::atomic<int> g_interrupts{0};

void count_interrupt(int) { ++g_interrupts; }

TEST(TerminalBlockCells, CtrlCTypedDuringTheProbeIsRaisedOnceTheTerminalIsBack) {
  struct sigaction counting {};
  struct sigaction old {};
  counting.sa_handler = count_interrupt;
  sigemptyset(&counting.sa_mask);
  sigaction(SIGINT, &counting, &old);
  PlayedTerminal terminal(2, Answers::with_ctrl_c);
  const tcflag_t before = local_modes(terminal.slave());
  EXPECT_EQ(terminal_block_cells(terminal.slave(), terminal.slave(), 200ms), 0);
  EXPECT_EQ(local_modes(terminal.slave()), before);
  EXPECT_EQ(g_interrupts.load(), 1);
  sigaction(SIGINT, &old, nullptr);
}

TEST(TerminalBlockCells, AskNothingOfAPipe) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_EQ(terminal_block_cells(pipe_ends[0], pipe_ends[1], 200ms), 0);
  close(pipe_ends[1]);
  char c;
  EXPECT_EQ(read(pipe_ends[0], &c, 1), 0) << "the probe wrote into a pipe";
  close(pipe_ends[0]);
}

}  // namespace
}  // namespace kestova::platform
