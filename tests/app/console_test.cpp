#include "app/console.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <vector>

#include "app/pipeline.h"
#include "tests/app/stdio_capture.h"

namespace kestova {
namespace {

using testing::CapturedStdout;
using testing::EmptyStdin;
using testing::FdSwap;

const std::string STAMP = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

// Waits until the console writer has written every line logged so far.
void settle() { ASSERT_TRUE(console_flush(system_clock(), 60)) << "the console writer did not catch up"; }

// A clock whose waits end at once, as if their time had passed.
class JumpingClock final : public Clock {
 public:
  double monotonic() override { return now_; }
  double wall() override { return 1.7e9 + now_; }
  void sleep(double seconds) override { now_ += seconds; }
  bool wait(Signal& signal, double seconds) override {
    if (!signal.is_set()) now_ += seconds;
    return signal.is_set();
  }

 private:
  std::atomic<double> now_{1000.0};
};

// A console that takes nothing until it is opened, like one with a QuickEdit selection in it;
// records what it took.
class GatedConsole {
 public:
  bool write(std::string_view text) {
    std::unique_lock lock(mutex_);
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --blocked_;
    taken_.emplace_back(text);
    return true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until a write is held at the gate.
  bool wait_until_blocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return blocked_ > 0; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int blocked_ = 0;
  std::vector<std::string> taken_;
};

// Runs f on a thread of its own; false when it has not ended within a minute (it is then left
// to end once unblock has run).
bool ends_on_its_own(const std::function<void()>& f, const std::function<void()>& unblock) {
  auto done = std::make_shared<Signal>();
  std::thread runner([f, done] {
    f();
    done->set();
  });
  const bool ended = done->wait_for(60);
  if (!ended) unblock();
  runner.join();
  return ended;
}

// Runs the test body with the local time zone set to UTC+8 (no daylight saving).
class ShanghaiTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    had_tz_ = std::getenv("TZ") != nullptr;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_tz_ = false;
};

TEST_F(ShanghaiTime, LogLineStampsLocalTimeZeroPaddedOnTheTwentyFourHourClock) {
  // 2024-01-02 21:04:05 in UTC+8.
  EXPECT_EQ(log_line(1704200645, "你好"), "[2024-01-02 21:04:05] 你好\n");
  EXPECT_EQ(log_line(1704128645, ""), "[2024-01-02 01:04:05] \n");
}

TEST_F(ShanghaiTime, LogLineStampsOnlyTheFirstLineOfAMessageWithLineBreaks) {
  EXPECT_EQ(log_line(1704200645, "第一行\n第二行\n"), "[2024-01-02 21:04:05] 第一行\n第二行\n\n");
}

TEST_F(ShanghaiTime, LogLinesStampsEveryLineAlike) {
  EXPECT_EQ(log_lines_text(1704200645, {"请用微信扫描下方二维码:", "  \u2588\u2580", "  \u2584 "}),
            "[2024-01-02 21:04:05] 请用微信扫描下方二维码:\n[2024-01-02 21:04:05]   \u2588\u2580\n"
            "[2024-01-02 21:04:05]   \u2584 \n");
  EXPECT_EQ(log_lines_text(1704200645, {}), "");
}

TEST(Log, WritesOneStampedLineToStandardOutput) {
  CapturedStdout out;
  log("【Mobrel】Kestova");
  settle();
  EXPECT_TRUE(std::regex_match(out.text(), std::regex(STAMP + "【Mobrel】Kestova\n"))) << out.text();
}

TEST(Log, KeepsLineBreaksInsideTheMessageWithoutFurtherStamps) {
  CapturedStdout out;
  log("a\nb\r\nc");
  settle();
  EXPECT_TRUE(std::regex_match(out.text(), std::regex(STAMP + "a\nb\r\nc\n"))) << out.text();
}

TEST(Log, ReturnsNormallyWhenStandardOutputIsClosed) {
  const int saved = dup(STDOUT_FILENO);
  close(STDOUT_FILENO);
  EXPECT_NO_THROW(log("lost"));
  settle();
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

TEST(Log, SurvivesAPipeWhoseReaderHasGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  {
    FdSwap swap(STDOUT_FILENO, fds[1]);
    // Without care, SIGPIPE would end the test process here.
    log("nobody reads this");
    log("nor this");
    settle();
  }
  close(fds[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Log, KeepsLinesFromManyThreadsWhole) {
  CapturedStdout out;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log(std::to_string(t) + ":" + payload);
    });
  }
  for (auto& th : threads) th.join();
  settle();
  std::istringstream lines(out.text());
  const std::regex whole(STAMP + R"(\d:x{300})");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(PauseExit, PromptsWithoutALineBreakAndReturnsAtEndOfInput) {
  EmptyStdin in;
  CapturedStdout out;
  pause_exit();
  EXPECT_EQ(out.text(), "按回车退出…");
}

TEST(PauseExit, ReturnsAfterOneLineAndLeavesTheRestUnread) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "\nnext\n", 6), 6);
  close(fds[1]);
  {
    FdSwap swap(STDIN_FILENO, fds[0]);
    CapturedStdout out;
    pause_exit();
    char rest[8] = {};
    EXPECT_EQ(read(STDIN_FILENO, rest, sizeof rest), 5);
    EXPECT_STREQ(rest, "next\n");
  }
  close(fds[0]);
}

TEST(PauseExit, ReturnsOnCtrlCAndLeavesTheInterruptHandlingAsItWas) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // the write end stays open: without the interrupt the wait never ends
  // A harmless handler of our own, so that interrupts after the wait do not end the test.
  static std::atomic<int> late{0};
  struct sigaction ours {};
  struct sigaction original {};
  ours.sa_handler = [](int) { ++late; };
  sigemptyset(&ours.sa_mask);
  sigaction(SIGINT, &ours, &original);
  std::atomic<bool> done{false};
  const pthread_t waiter = pthread_self();
  std::thread interrupter;
  {
    FdSwap swap(STDIN_FILENO, fds[0]);
    CapturedStdout out;
    interrupter = std::thread([&] {
      while (!done.load()) {
        pthread_kill(waiter, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    pause_exit();
    done = true;
    interrupter.join();
  }
  struct sigaction after {};
  sigaction(SIGINT, &original, &after);
  EXPECT_EQ(after.sa_handler, ours.sa_handler);
  close(fds[0]);
  close(fds[1]);
}

TEST(Log, ReturnsWhileAPipeOnStandardOutputIsFullAndWritesEveryLineOnceItIsRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string payload(1000, 'y');
  std::string read_back;
  std::thread reader;
  {
    FdSwap swap(STDOUT_FILENO, fds[1]);
    // 300 lines are far more than a pipe holds: a log that wrote itself would stop here.
    const auto drain = [&] {
      reader = std::thread([&] {
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<std::size_t>(n));
      });
    };
    EXPECT_TRUE(ends_on_its_own(
        [&] {
          for (int i = 0; i < 300; ++i) log(std::to_string(i) + ":" + payload);
        },
        drain))
        << "log waited for the reader";
    if (!reader.joinable()) drain();
    settle();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::istringstream lines(read_back);
  int i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    ASSERT_TRUE(std::regex_match(line, std::regex(STAMP + std::to_string(i) + ":y{1000}"))) << line.substr(0, 40);
  }
  EXPECT_EQ(i, 300);
}

TEST(ConsoleWriter, ABlockedConsoleDelaysNeitherTheHotkeyNorTheTaskAndGetsTheLinesInOrderLater) {
  GatedConsole console;
  ConsoleWriter writer([&](std::string_view text) { return console.write(text); });
  JumpingClock clock;
  std::vector<std::string> sent;
  int spawned = 0;
  PipelineIo io;
  io.capture = [] { return std::string("IMAGE"); };
  io.ask = [](const Pictures&) { return std::string("答案"); };
  io.expect_answer = [] { return std::uint64_t{1}; };
  io.drop_answer = [](std::uint64_t) {};
  io.send_answer = [&](std::uint64_t, std::vector<std::string> pieces) {
    const std::string answer = pieces.at(0);
    sent.push_back(answer);
    Delivery delivered;
    delivered.delivered = true;
    delivered.sent = {answer};
    return delivered;
  };
  io.send_extra = [&](const std::string& text) {
    sent.push_back(text);
    return true;
  };
  io.track = [](const std::string&, const EventProps&) {};
  io.capture_exception = [](const std::exception&, const EventProps&) {};
  io.beep = [](int, int) {};
  io.log = [&](const std::string& msg) { writer.write(msg + "\n"); };
  io.clock = &clock;
  // The task runs on the caller's thread, inside on_hotkey; its hint thread is left out.
  io.spawn = [&](std::function<void()> f) {
    if (spawned++ == 0) f();
  };
  Pipeline pipeline(io);

  EXPECT_TRUE(ends_on_its_own([&] { pipeline.on_hotkey(); }, [&] { console.open(); }))
      << "the hotkey or its task waited for the console";
  ASSERT_TRUE(console.wait_until_blocked());
  EXPECT_EQ(sent, (std::vector<std::string>{"答案", CONFIRMATION_TEXT}));
  EXPECT_TRUE(console.taken().empty());

  console.open();
  writer.flush();
  EXPECT_EQ(console.taken(), (std::vector<std::string>{"热键触发，开始截图…\n", "已截图，正在请求模型解答…\n",
                                                       "已获取解答，正在通过微信发送…\n", "[完成] 已发送至微信\n"}));
}

TEST(ConsoleWriter, KeepsTheOrderOfEveryThreadsLines) {
  std::mutex mutex;
  std::vector<std::string> taken;
  ConsoleWriter writer([&](std::string_view text) {
    std::lock_guard lock(mutex);
    taken.emplace_back(text);
    return true;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) writer.write(std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  writer.flush();
  std::vector<int> next(4, 0);
  for (const auto& text : taken) {
    const int t = text[0] - '0';
    ASSERT_EQ(text, std::to_string(t) + " " + std::to_string(next[t])) << "out of order";
    ++next[t];
  }
  EXPECT_EQ(next, (std::vector<int>{500, 500, 500, 500}));
}

TEST(ConsoleWriter, GoesOnAfterTheConsoleRefusedALine) {
  std::vector<std::string> taken;
  ConsoleWriter writer([&](std::string_view text) {
    if (text == "refused") return false;
    if (text == "thrown") throw std::runtime_error("console gone");
    taken.emplace_back(text);
    return true;
  });
  for (const char* text : {"a", "refused", "b", "thrown", "c"}) writer.write(text);
  writer.flush();
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ConsoleWriter, TimedFlushGivesUpOnABlockedConsoleAndTheLinesStillGoOutLater) {
  GatedConsole console;
  ConsoleWriter writer([&](std::string_view text) { return console.write(text); });
  JumpingClock clock;
  EXPECT_TRUE(writer.flush(clock, 3)) << "nothing queued";
  writer.write("a");
  writer.write("b");
  EXPECT_FALSE(writer.flush(clock, 3));
  console.open();
  EXPECT_TRUE(writer.flush(system_clock(), 60));
  EXPECT_EQ(console.taken(), (std::vector<std::string>{"a", "b"}));
}

TEST(ConsoleWriter, DropsWhatDoesNotFitWhileTheConsoleIsBlockedAndSaysHowMuchInItsPlace) {
  GatedConsole console;
  ConsoleWriter writer([&](std::string_view text) { return console.write(text); }, 10);
  writer.write("held\n");  // taken by the writer, held at the gate
  ASSERT_TRUE(console.wait_until_blocked());
  for (const char* text : {"1234\n", "5678\n", "lost\n", "gone\n"}) writer.write(text);
  console.open();
  writer.flush();
  ASSERT_TRUE(writer.flush(system_clock(), 60));  // the note queued behind the flushed lines
  writer.write("next\n");
  writer.flush();
  const auto taken = console.taken();
  ASSERT_EQ(taken.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(taken.begin(), taken.begin() + 3),
            (std::vector<std::string>{"held\n", "1234\n", "5678\n"}));
  EXPECT_TRUE(std::regex_match(taken[3], std::regex(STAMP + "（控制台输出受阻，2 条日志未能显示）\n"))) << taken[3];
  EXPECT_EQ(taken[4], "next\n");
}

TEST(PauseExit, WritesTheLinesLoggedBeforeItAboveThePrompt) {
  EmptyStdin in;
  CapturedStdout out;
  for (int i = 0; i < 50; ++i) log("line " + std::to_string(i));
  pause_exit();
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
  EXPECT_TRUE(text.size() > 20 && text.substr(text.size() - std::string("按回车退出…").size()) == "按回车退出…")
      << text;
}

TEST(ProgramValues, NameTheVersionAndTheHotkey) {
  EXPECT_STREQ(CLIENT_VERSION, "1.1");
  EXPECT_STREQ(HOTKEY, "alt+q");
}

}  // namespace
}  // namespace kestova
