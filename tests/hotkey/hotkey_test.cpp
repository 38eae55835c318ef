#include "hotkey/hotkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestova {
namespace {

using ::testing::ElementsAre;

const platform::Chord ALT_Q;
// The keeping chord beside it: only the key differs.
const platform::Chord ALT_W = [] {
  platform::Chord c;
  c.win_vk = 'W';
  c.text = "Alt+W";
  return c;
}();

// A key listener that plays a scripted number of chord presses when joined, and records its life.
class FakeListener : public platform::KeyListener {
 public:
  struct Script {
    std::vector<std::string> trail;
    int presses = 0;
    bool start_fails = false;
    bool start_taken = false;
    bool join_fails = false;
    bool join_taken = false;
    bool listen_only = false;
  };

  FakeListener(Script& script, platform::ChordHandler on_chord) : script_(script), on_chord_(std::move(on_chord)) {}

  void start() override {
    script_.trail.push_back("start");
    if (script_.start_fails) throw std::runtime_error("no display");
    if (script_.start_taken) throw platform::ChordTaken("held");
  }
  void join() override {
    script_.trail.push_back("join");
    for (int i = 0; i < script_.presses; ++i) on_chord_();
    if (script_.join_fails) throw std::runtime_error("connection lost");
    if (script_.join_taken) throw platform::ChordTaken("held after a layout change");
  }
  void stop() override { script_.trail.push_back("stop"); }
  bool owns_chord() const override { return !script_.listen_only; }

 private:
  Script& script_;
  platform::ChordHandler on_chord_;
};

// A key listener for one of two chords, each on a thread of its own: it plays its presses when
// joined, then ends with its error or, when told to, only once it is stopped.
class ChordListener : public platform::KeyListener {
 public:
  struct Script {
    int presses = 0;
    bool start_taken = false;
    bool join_taken = false;
    bool runs_until_stopped = false;
    bool stopped = false;
    std::mutex mutex;
    std::condition_variable cv;
  };

  ChordListener(Script& script, platform::ChordHandler on_chord) : script_(script), on_chord_(std::move(on_chord)) {}

  void start() override {
    if (script_.start_taken) throw platform::ChordTaken("held");
  }
  void join() override {
    for (int i = 0; i < script_.presses; ++i) on_chord_();
    if (script_.join_taken) throw platform::ChordTaken("held after a layout change");
    std::unique_lock lock(script_.mutex);
    if (script_.runs_until_stopped) script_.cv.wait(lock, [&] { return script_.stopped; });
  }
  void stop() override {
    std::lock_guard lock(script_.mutex);
    script_.stopped = true;
    script_.cv.notify_all();
  }

 private:
  Script& script_;
  platform::ChordHandler on_chord_;
};

struct TwoChords : ::testing::Test {
  platform::Chord ask = ALT_Q;
  platform::Chord keep = ALT_W;
  std::map<std::string, ChordListener::Script> scripts;  // by the chord's text
  std::vector<std::string> lines;
  int asks = 0;
  int keeps = 0;

  // Takes both chords and listens until a listener ends; returns the error's message or "ended".
  std::string run() {
    scripts["Alt+Q"];
    scripts["Alt+W"];
    try {
      auto held = hold_key_listener(
          ask, keep, [this](const std::string& line) { lines.push_back(line); },
          [this](const platform::Chord& c, platform::ChordHandler on_chord) {
            return std::make_unique<ChordListener>(scripts.at(c.text), std::move(on_chord));
          });
      held->listen(HotkeyCallbacks([this] { ++asks; }, [this] { ++keeps; }));
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "ended";
  }
};

TEST_F(TwoChords, EachChordCallsItsOwnCallback) {
  scripts["Alt+Q"].presses = 2;
  scripts["Alt+Q"].runs_until_stopped = true;
  scripts["Alt+W"].presses = 3;
  scripts["Alt+W"].runs_until_stopped = true;
  // Neither ends by itself: the keeping listener's end is the one that ends the run here.
  scripts["Alt+W"].join_taken = true;
  EXPECT_EQ(run(), "Alt+W 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_ADD_HOTKEY 换一个热键");
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(keeps, 3);
  EXPECT_TRUE(scripts["Alt+Q"].stopped) << "the asking chord's listener is stopped when the other one ends";
  EXPECT_THAT(lines, ElementsAre(PERMISSION_LINE_1, PERMISSION_LINE_2));
}

TEST_F(TwoChords, AKeepingChordAnotherProgramHoldsStopsTheStartAndNamesItsSetting) {
  scripts["Alt+W"].start_taken = true;
  EXPECT_EQ(run(), "Alt+W 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_ADD_HOTKEY 换一个热键");
  EXPECT_EQ(asks + keeps, 0);
}

TEST_F(TwoChords, TheAskingListenersEndEndsTheKeepingOne) {
  scripts["Alt+Q"].presses = 1;
  scripts["Alt+W"].runs_until_stopped = true;
  EXPECT_EQ(run(), "ended");
  EXPECT_EQ(asks, 1);
  EXPECT_TRUE(scripts["Alt+W"].stopped);
}

struct MacLoop : ::testing::Test {
  FakeListener::Script script;
  int calls = 0;
  platform::Chord chord = ALT_Q;

  // Takes the chord with the fake listener; the log lines join the listener's trail.
  std::unique_ptr<HeldHotkey> hold() {
    return hold_key_listener(
        chord, [this](const std::string& line) { script.trail.push_back(line); },
        [this](const platform::Chord& c, platform::ChordHandler on_chord) {
          script.trail.push_back("make " + c.text);
          on_chord_ = on_chord;
          return std::make_unique<FakeListener>(script, std::move(on_chord));
        });
  }
  // Takes the chord and listens until the fake listener ends.
  void run() {
    auto held = hold();
    script.trail.push_back("login");
    held->listen(HotkeyCallbacks([this] { ++calls; }));
  }
  // Runs the hold and the listening and returns the message of the error either raises.
  std::string error() {
    try {
      run();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }

  platform::ChordHandler on_chord_;
};

TEST_F(MacLoop, LogsThePermissionLinesAndStartsBeforeTheLoginAndStopsTheListenerAtTheEnd) {
  script.presses = 2;
  run();
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(script.trail,
              ElementsAre(PERMISSION_LINE_1, PERMISSION_LINE_2, "make Alt+Q", "start", "login", "join", "stop"));
}

TEST_F(MacLoop, DropsPressesMadeBeforeTheListeningBegins) {
  auto held = hold();
  on_chord_();  // pressed during the login
  EXPECT_EQ(calls, 0);
  script.presses = 1;
  held->listen(HotkeyCallbacks([this] { ++calls; }));
  EXPECT_EQ(calls, 1);
  on_chord_();  // the callback stays for the rest of the run
  EXPECT_EQ(calls, 2);
}

TEST_F(MacLoop, PassesAListenerErrorToTheCallerAfterStoppingIt) {
  script.join_fails = true;
  EXPECT_EQ(error(), "connection lost");
  EXPECT_THAT(script.trail,
              ElementsAre(PERMISSION_LINE_1, PERMISSION_LINE_2, "make Alt+Q", "start", "login", "join", "stop"));
}

TEST_F(MacLoop, RaisesAStartErrorBeforeTheLoginWithThePermissionLinesAlreadyOut) {
  script.start_fails = true;
  EXPECT_EQ(error(), "no display");
  EXPECT_THAT(script.trail, ElementsAre(PERMISSION_LINE_1, PERMISSION_LINE_2, "make Alt+Q", "start", "stop"));
}

TEST_F(MacLoop, TurnsAChordHeldElsewhereIntoTheRefusalNamingTheChordAndTheSetting) {
  chord.text = "Ctrl+Shift+F5";
  script.start_taken = true;
  EXPECT_EQ(error(), "Ctrl+Shift+F5 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键");
  EXPECT_THAT(script.trail, ElementsAre(PERMISSION_LINE_1, PERMISSION_LINE_2, "make Ctrl+Shift+F5", "start", "stop"));

  script = {};
  script.join_taken = true;
  EXPECT_EQ(error(), "Ctrl+Shift+F5 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键");
}

TEST_F(MacLoop, SaysSoInOneLineBeforeTheLoginWhenTheListenerCanOnlyWatchTheChord) {
  script.listen_only = true;
  script.presses = 1;
  run();
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(script.trail, ElementsAre(PERMISSION_LINE_1, PERMISSION_LINE_2, "make Alt+Q", "start",
                                        "只获得了键盘监听权限：Alt+Q "
                                        "照常可用，但也会传给当前窗口（授予「辅助功能」权限后重启程序即可独占）",
                                        "login", "join", "stop"));
}

TEST_F(MacLoop, PassesAnErrorOfTheCallbackToTheCaller) {
  script.presses = 2;
  auto held = hold();
  EXPECT_THROW(held->listen(HotkeyCallbacks([] { throw std::logic_error("callback failed"); })), std::logic_error);
  EXPECT_THAT(script.trail, ElementsAre(PERMISSION_LINE_1, PERMISSION_LINE_2, "make Alt+Q", "start", "join", "stop"));
}

TEST(MacLoopText, PermissionLinesReadAsTheUserSeesThem) {
  EXPECT_STREQ(PERMISSION_LINE_1, "macOS 首次使用需在「系统设置 → 隐私与安全性」授予两项权限：");
  EXPECT_STREQ(PERMISSION_LINE_2, "  1. 辅助功能（全局热键需要）  2. 屏幕录制（截图需要），授权后重启程序");
}

// The Windows calls, faked: a queue of messages and a record of every call.
struct WinLoop : ::testing::Test {
  bool registration_ok = true;
  void* console = reinterpret_cast<void*>(0x1234);
  std::deque<platform::WinMessage> during_login;           // queued before the listening begins
  std::deque<std::pair<int, platform::WinMessage>> queue;  // result of GetMessageW, message
  std::vector<std::string> calls;
  int hotkeys = 0;

  platform::WinHotkeyApi api() {
    return {
        [this](int id, unsigned mods, unsigned vk) {
          calls.push_back("register " + std::to_string(id) + " " + std::to_string(mods) + " " + std::to_string(vk));
          return registration_ok;
        },
        [this]() -> void* {
          calls.push_back("console");
          return console;
        },
        [this](void* window, int command) {
          calls.push_back(std::string("show ") + (window == console ? "console " : "other ") + std::to_string(command));
        },
        [this](platform::WinMessage& msg) {
          calls.push_back("get");
          if (!during_login.empty()) {
            msg = during_login.front();
            during_login.pop_front();
            return 1;
          }
          if (queue.empty()) return 0;
          auto [result, m] = queue.front();
          queue.pop_front();
          if (result > 0) msg = m;
          return result;
        },
        [this] {
          calls.push_back("drop");
          std::erase_if(during_login, [](const platform::WinMessage& m) { return m.message == WM_HOTKEY; });
        },
    };
  }
  platform::Chord chord = ALT_Q;
  // Registers, as before the login, then listens.
  void run() {
    auto held = hold_win_hotkey(chord, api());
    calls.push_back("login");
    held->listen(HotkeyCallbacks([this] { ++hotkeys; }));
  }
};

TEST_F(WinLoop, RefusedRegistrationRaisesTheMessageWithoutMinimisingOrLooping) {
  registration_ok = false;
  try {
    run();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Alt+Q 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键");
  }
  EXPECT_THAT(calls, ElementsAre("register 1 1 81"));
}

TEST_F(WinLoop, RegistersTheChosenModifiersAndKeyAndNamesThemWhenRefused) {
  chord.mods = platform::CHORD_CTRL | platform::CHORD_SHIFT;
  chord.win_vk = 0x74;
  chord.text = "Ctrl+Shift+F5";
  registration_ok = false;
  try {
    run();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Ctrl+Shift+F5 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键");
  }
  EXPECT_THAT(calls, ElementsAre("register 1 6 116"));
}

TEST_F(WinLoop, MinimisesTheConsoleAndCallsOnlyForHotkeyMessagesWithItsIdentifier) {
  queue = {{1, {786, 1}}, {1, {786, 2}}, {1, {785, 1}}, {1, {15, 0}}, {1, {786, 1}}, {0, {}}};
  run();
  EXPECT_EQ(hotkeys, 2);
  EXPECT_THAT(calls, ElementsAre("register 1 1 81", "login", "drop", "console", "show console 6", "get", "get", "get",
                                 "get", "get", "get"));
}

TEST_F(WinLoop, DropsTheHotkeyMessagesQueuedDuringTheLoginButKeepsOtherMessages) {
  during_login = {{786, 1}, {15, 0}, {786, 1}};
  queue = {{1, {786, 1}}, {0, {}}};
  run();
  EXPECT_EQ(hotkeys, 1);
  EXPECT_THAT(calls, ElementsAre("register 1 1 81", "login", "drop", "console", "show console 6", "get", "get", "get"));
}

TEST_F(WinLoop, EndsNormallyOnAnErrorFromGetMessage) {
  queue = {{1, {786, 1}}, {-1, {786, 1}}, {1, {786, 1}}};
  EXPECT_NO_THROW(run());
  EXPECT_EQ(hotkeys, 1);
  EXPECT_EQ(queue.size(), 1u);
}

TEST_F(WinLoop, WorksWithoutAConsoleWindow) {
  console = nullptr;
  queue = {{1, {786, 1}}, {0, {}}};
  run();
  EXPECT_EQ(hotkeys, 1);
  EXPECT_THAT(calls, ElementsAre("register 1 1 81", "login", "drop", "console", "get", "get"));
}

TEST_F(WinLoop, RegistersTheKeepingChordUnderItsOwnIdentifierAndCallsItsCallback) {
  queue = {{1, {786, 2}}, {1, {786, 1}}, {1, {786, 2}}, {1, {786, 3}}, {0, {}}};
  auto held = hold_win_hotkey(chord, ALT_W, api());
  int keeps = 0;
  held->listen(HotkeyCallbacks([this] { ++hotkeys; }, [&] { ++keeps; }));
  EXPECT_EQ(hotkeys, 1);
  EXPECT_EQ(keeps, 2);
  EXPECT_EQ(calls[0], "register 1 1 81");
  EXPECT_EQ(calls[1], "register 2 1 87");
}

TEST_F(WinLoop, ARefusedKeepingChordNamesItsSetting) {
  auto base = api();
  platform::WinHotkeyApi refusing = base;
  refusing.register_hotkey = [base](int id, unsigned mods, unsigned vk) {
    return id != ADD_HOTKEY_ID && base.register_hotkey(id, mods, vk);
  };
  try {
    hold_win_hotkey(chord, ALT_W, refusing);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Alt+W 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_ADD_HOTKEY 换一个热键");
  }
}

TEST_F(WinLoop, LeavesTheLoopWithTheCallbacksError) {
  queue = {{1, {786, 1}}, {1, {786, 1}}, {0, {}}};
  auto held = hold_win_hotkey(chord, api());
  EXPECT_THROW(held->listen(HotkeyCallbacks([] { throw std::logic_error("callback failed"); })), std::logic_error);
  EXPECT_EQ(queue.size(), 2u);
}

}  // namespace
}  // namespace kestova
