// The X11 key listener against a real Xvfb of its own, with keys typed through XTEST.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/key_listener.h"

namespace kestova::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An Xvfb server on a display number it picks itself; ended by the destructor.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
  }
  ~Xvfb() { kill_now(); }

  const std::string& name() const { return name_; }

  // Runs an X client command against this display; returns its exit status.
  int run(const std::string& command) const { return std::system(("DISPLAY=" + name_ + " " + command).c_str()); }
  // Presses and releases keys exactly as listed ("+keysym", "-keysym").
  int type(const std::string& keys) const { return run(std::string(XTEST_KEYS) + " " + keys); }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Sets DISPLAY for the test's lifetime, or removes it for a null name.
class DisplayVariable {
 public:
  explicit DisplayVariable(const char* name) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (name) {
      setenv("DISPLAY", name, 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ~DisplayVariable() {
    if (old_.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

// What the handlers saw, as "+name/vk" for a press and "-name/vk" for a release.
class Recorder {
 public:
  KeyHandler handler(char sign) {
    return [this, sign](const KeyEvent& key) {
      std::lock_guard lock(mutex_);
      seen_.push_back(sign + key.name + "/" + (key.vk ? std::to_string(*key.vk) : "-"));
      cv_.notify_all();
    };
  }
  // Waits until n events were seen (10 s at most) and returns them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

std::string start_error() {
  try {
    make_key_listener([](const KeyEvent&) {}, [](const KeyEvent&) {})->start();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(X11KeyListener, NamesTheMissingDisplayVariableWhenItIsUnset) {
  DisplayVariable unset(nullptr);
  EXPECT_THAT(start_error(), HasSubstr("未设置 DISPLAY"));
}

TEST(X11KeyListener, NamesTheDisplayThatCannotBeReached) {
  // NOTE: a display number far above the ones servers pick for themselves, and without a socket
  // or lock: the number of a server this test stopped could be taken by another test's Xvfb at
  // once.
  int n = 1000;
  while (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0 ||
         access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) {
    ++n;
  }
  const std::string gone = ":" + std::to_string(n);
  DisplayVariable display(gone.c_str());
  EXPECT_THAT(start_error(), HasSubstr("无法连接 X 显示 " + gone));
}

struct OnXvfb : ::testing::Test {
  Xvfb x;
  DisplayVariable display{x.name().c_str()};
  Recorder seen;
};

TEST_F(OnXvfb, ReportsBothAltKeysByNameAndOnlyTheQPositionWithCode12) {
  auto listener = make_key_listener(seen.handler('+'), seen.handler('-'));
  listener->start();
  ASSERT_EQ(x.type("+Alt_L -Alt_L +Alt_R -Alt_R +q -q +w -w"), 0);
  EXPECT_THAT(seen.wait_for(8),
              ElementsAre("+alt_l/-", "-alt_l/-", "+alt_r/-", "-alt_r/-", "+/12", "-/12", "+/-", "-/-"));
  listener->stop();
  listener->join();
}

TEST_F(OnXvfb, FollowsLayoutChangesAndKeepsQAtItsPosition) {
  auto listener = make_key_listener(seen.handler('+'), seen.handler('-'));
  listener->start();
  // AZERTY types "a" at the Q position and "q" where QWERTY has "a"; the option puts Alt on the
  // Windows key and Super on the Alt key.
  ASSERT_EQ(x.run("setxkbmap fr -option altwin:swap_alt_win"), 0);
  ASSERT_EQ(x.type("+a -a +q -q +Alt_L -Alt_L +Super_L -Super_L"), 0);
  EXPECT_THAT(seen.wait_for(8), ElementsAre("+/12", "-/12", "+/-", "-/-", "+alt_l/-", "-alt_l/-", "+/-", "-/-"));
  listener->stop();
  listener->join();
}

TEST_F(OnXvfb, EndsOnAnErrorInAHandlerAndJoinRethrowsIt) {
  auto listener =
      make_key_listener([](const KeyEvent&) { throw std::logic_error("handler failed"); }, seen.handler('-'));
  listener->start();
  ASSERT_EQ(x.type("+w -w"), 0);
  EXPECT_THROW(listener->join(), std::logic_error);
}

TEST_F(OnXvfb, StopFromAnotherThreadWakesAWaitingJoin) {
  auto listener = make_key_listener(seen.handler('+'), seen.handler('-'));
  listener->start();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener->stop();
    listener->stop();
  });
  EXPECT_NO_THROW(listener->join());
  stopper.join();
}

TEST_F(OnXvfb, EndsWithAnErrorWhenTheServerGoesAway) {
  auto listener = make_key_listener(seen.handler('+'), seen.handler('-'));
  listener->start();
  x.kill_now();
  try {
    listener->join();
    FAIL() << "join returned normally";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "与 X 显示的连接已断开");
  }
}

TEST_F(OnXvfb, CanBeDestroyedWhileRunning) {
  auto listener = make_key_listener(seen.handler('+'), seen.handler('-'));
  listener->start();
  listener.reset();
  SUCCEED();
}

}  // namespace
}  // namespace kestova::platform
