// The X11 key listener against a real Xvfb of its own, with keys typed through XTEST and other
// X clients that hold the chord or have the focus.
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

#include <xcb/xcb.h>

#include "hotkey/chord.h"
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

// Counts the chord's calls and lets a test wait for them.
class Calls {
 public:
  ChordHandler handler() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      cv_.notify_all();
    };
  }
  // Waits until n calls came (10 s at most), then a little longer for any surplus, and returns
  // the count.
  int wait_for(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.lock();
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Another X client of the display: it can hold a key grab or a focused window of its own.
class OtherClient {
 public:
  OtherClient() : conn_(xcb_connect(nullptr, nullptr)) {
    if (const int code = xcb_connection_has_error(conn_))
      throw std::runtime_error("cannot connect: " + std::to_string(code));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(conn_); }

  // Grabs a key with the modifiers on the root window, as a program holding that hotkey does.
  void grab(xcb_keycode_t key, std::uint16_t mods) {
    xcb_generic_error_t* err = xcb_request_check(conn_, xcb_grab_key_checked(conn_, 0, root_, mods, key,
                                                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (err) {
      std::free(err);
      throw std::runtime_error("grab refused");
    }
  }

  // Makes a mapped window that has the keyboard focus and sees key presses.
  void focus_window() {
    const xcb_window_t w = xcb_generate_id(conn_);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_map_window(conn_, w);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

  // Returns the keycodes of the presses that reached the window so far.
  std::vector<int> presses() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      if ((ev->response_type & 0x7f) == XCB_KEY_PRESS) {
        presses_.push_back(reinterpret_cast<xcb_key_press_event_t*>(ev)->detail);
      }
      std::free(ev);
    }
    return presses_;
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
  std::vector<int> presses_;
};

// Keycodes of Xvfb's default keymap.
constexpr xcb_keycode_t KEY_Q = 24;
constexpr xcb_keycode_t KEY_W = 25;
constexpr xcb_keycode_t KEY_ALT_L = 64;

Chord chord(const char* text) { return kestova::parse_hotkey(text, kestova::HotkeyOs::x11); }

std::string start_error() {
  try {
    make_key_listener(Chord{}, [] {})->start();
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
  Calls calls;
};

TEST_F(OnXvfb, CallsOncePerChordPressWithEitherAltAndWithTheLocksOn) {
  auto listener = make_key_listener(Chord{}, calls.handler());
  listener->start();
  ASSERT_EQ(x.type("+Alt_L +q -q -Alt_L +Alt_R +q -q -Alt_R"), 0);
  EXPECT_EQ(calls.wait_for(2), 2);
  ASSERT_EQ(x.type("+Num_Lock -Num_Lock +Caps_Lock -Caps_Lock +Alt_L +q -q -Alt_L"), 0);
  ASSERT_EQ(x.type("+Num_Lock -Num_Lock +Alt_L +q -q -Alt_L +Caps_Lock -Caps_Lock"), 0);
  EXPECT_EQ(calls.wait_for(4), 4);
  listener->stop();
  listener->join();
}

TEST_F(OnXvfb, IgnoresQAloneQBeforeAltOtherKeysAndExtraModifiers) {
  auto listener = make_key_listener(Chord{}, calls.handler());
  listener->start();
  ASSERT_EQ(x.type("+q -q +q +Alt_L -q -Alt_L +Alt_L +w -w -Alt_L +Alt_L +Shift_L +q -q -Shift_L -Alt_L"), 0);
  ASSERT_EQ(x.type("+Control_L +Alt_L +q -q -Alt_L -Control_L +Alt_L +q -q -Alt_L"), 0);
  EXPECT_EQ(calls.wait_for(1), 1);
  listener->stop();
  listener->join();
}

TEST_F(OnXvfb, AFocusedClientDoesNotReceiveTheGrabbedChord) {
  OtherClient focused;
  focused.focus_window();
  auto listener = make_key_listener(Chord{}, calls.handler());
  listener->start();
  ASSERT_EQ(x.type("+q -q +Alt_L +q -q +w -w -Alt_L"), 0);
  EXPECT_EQ(calls.wait_for(1), 1);
  // Q alone and Alt itself reach the window; Q under Alt does not, and W under Alt does.
  EXPECT_THAT(focused.presses(), ElementsAre(KEY_Q, KEY_ALT_L, KEY_W));
  listener->stop();
  listener->join();
}

TEST_F(OnXvfb, RefusesAChordThatAnotherClientHoldsInAnyLockVariant) {
  // NOTE: Xvfb resets when its last client leaves and refuses connections meanwhile.
  OtherClient keeper;
  for (std::uint16_t held : {std::uint16_t{XCB_MOD_MASK_1}, std::uint16_t{XCB_MOD_MASK_1 | XCB_MOD_MASK_2},
                             std::uint16_t{XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK}}) {
    OtherClient holder;
    holder.grab(KEY_Q, held);
    auto listener = make_key_listener(Chord{}, calls.handler());
    EXPECT_THROW(listener->start(), ChordTaken) << held;
  }
  // Once the holder is gone, the chord is free again.
  auto listener = make_key_listener(Chord{}, calls.handler());
  EXPECT_NO_THROW(listener->start());
  listener->stop();
  listener->join();
}

TEST_F(OnXvfb, LeavesNoGrabBehindWhenRefused) {
  OtherClient holder;
  holder.grab(KEY_Q, XCB_MOD_MASK_1 | XCB_MOD_MASK_2);
  auto refused = make_key_listener(Chord{}, calls.handler());
  EXPECT_THROW(refused->start(), ChordTaken);
  // The variants the refused listener had grabbed are free for a third client.
  OtherClient third;
  EXPECT_NO_THROW(third.grab(KEY_Q, XCB_MOD_MASK_1));
}

TEST_F(OnXvfb, AHeldChordFiresWithTheServersRepeat) {
  auto listener = make_key_listener(Chord{}, calls.handler());
  listener->start();
  ASSERT_EQ(x.type("+Alt_L +q"), 0);
  // The server's default repeat starts after 660 ms and then comes 25 times a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(x.type("-q -Alt_L"), 0);
  EXPECT_GE(calls.wait_for(3), 3);
  listener->stop();
  listener->join();
}

TEST_F(OnXvfb, ACustomChordFiresAndAltQThenDoesNot) {
  auto listener = make_key_listener(chord("ctrl+shift+f5"), calls.handler());
  listener->start();
  ASSERT_EQ(x.type("+Alt_L +q -q -Alt_L +F5 -F5 +Control_L +F5 -F5 -Control_L"), 0);
  ASSERT_EQ(x.type("+Control_L +Shift_L +F5 -F5 -Shift_L -Control_L"), 0);
  EXPECT_EQ(calls.wait_for(1), 1);
  listener->stop();
  listener->join();

  Calls alone;
  auto f_key = make_key_listener(chord("f9"), alone.handler());
  f_key->start();
  ASSERT_EQ(x.type("+F9 -F9 +Alt_L +F9 -F9 -Alt_L +Super_L +m -m -Super_L"), 0);
  EXPECT_EQ(alone.wait_for(1), 1);
  f_key->stop();
  f_key->join();

  Calls super;
  auto win = make_key_listener(chord("win+m"), super.handler());
  win->start();
  ASSERT_EQ(x.type("+m -m +Super_L +m -m -Super_L +Alt_L +m -m -Alt_L"), 0);
  EXPECT_EQ(super.wait_for(1), 1);
  win->stop();
  win->join();
}

TEST_F(OnXvfb, FollowsLayoutChangesAndKeepsQAtItsPosition) {
  auto listener = make_key_listener(Chord{}, calls.handler());
  listener->start();
  // AZERTY types "a" at the Q position and "q" where QWERTY has "a"; the option puts Alt on the
  // Windows key and Super on the Alt key.
  ASSERT_EQ(x.run("setxkbmap fr -option altwin:swap_alt_win"), 0);
  ASSERT_EQ(x.type("+Alt_L +q -q -Alt_L +Super_L +a -a -Super_L +Alt_L +a -a -Alt_L"), 0);
  EXPECT_EQ(calls.wait_for(1), 1);
  listener->stop();
  listener->join();
}

TEST_F(OnXvfb, EndsOnAnErrorInTheCallbackAndJoinRethrowsIt) {
  auto listener = make_key_listener(Chord{}, [] { throw std::logic_error("handler failed"); });
  listener->start();
  ASSERT_EQ(x.type("+Alt_L +q -q -Alt_L"), 0);
  EXPECT_THROW(listener->join(), std::logic_error);
}

TEST_F(OnXvfb, StopFromAnotherThreadWakesAWaitingJoin) {
  auto listener = make_key_listener(Chord{}, calls.handler());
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
  auto listener = make_key_listener(Chord{}, calls.handler());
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
  auto listener = make_key_listener(Chord{}, calls.handler());
  listener->start();
  listener.reset();
  SUCCEED();
}

}  // namespace
}  // namespace kestova::platform
