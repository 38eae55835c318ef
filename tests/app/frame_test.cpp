#include "app/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/screen.h"
#include "tests/app/stdio_capture.h"

namespace kestova {
namespace {

using testing::CapturedStdout;
using testing::EmptyStdin;
using ::testing::ElementsAreArray;

const char* const READY = "已就绪：按 ALT+Q 截取屏幕左半边并提问，答案发送至微信。";
const char* const PROMPT = "按回车退出…";

// Splits console output into messages without their stamps; the unfinished tail (the prompt)
// comes last as it stands.
std::vector<std::string> messages(const std::string& text) {
  static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool whole = end != std::string::npos;
    std::string line = text.substr(at, whole ? end - at : std::string::npos);
    at = whole ? end + 1 : text.size();
    out.push_back(whole ? std::regex_replace(line, stamp, "") : line);
  }
  return out;
}

enum class Listener { NotReached, Returns, ThrowsStd, ThrowsOther };

// A listener held from before the login: listen() plays the end the case asks for.
class FakeHeld : public HeldHotkey {
 public:
  FakeHeld(Listener end, int& listens) : end_(end), listens_(listens) {}
  void listen(const HotkeyCallbacks& callbacks) override {
    ++listens_;
    callbacks.ask();  // the listener is handed the callbacks that the preparation returned
    if (end_ == Listener::ThrowsStd) throw std::runtime_error("与 X 显示的连接已断开");
    if (end_ == Listener::ThrowsOther) throw 42;
  }

 private:
  Listener end_;
  int& listens_;
};

struct EndCase {
  const char* what;
  bool prepared;
  Listener listener;
  std::vector<std::string> console;
};

class RunFrame : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunFrame, EndsTheRunInEachOfItsWays) {
  const EndCase& c = GetParam();
  int callback_calls = 0;
  int listens = 0;
  EmptyStdin in;
  CapturedStdout out;
  StartSteps steps;
  steps.check_settings = [] { return true; };
  steps.check_screen = [] {};
  steps.hold = [&] { return std::make_unique<FakeHeld>(c.listener, listens); };
  steps.prepare = [&](const std::function<void()>&) -> HotkeyCallback {
    if (!c.prepared) return {};
    return [&] { ++callback_calls; };
  };
  run_frame(steps);
  EXPECT_THAT(messages(out.text()), ElementsAreArray(c.console)) << c.what;
  EXPECT_EQ(listens, c.prepared ? 1 : 0);
  EXPECT_EQ(callback_calls, listens);
}

INSTANTIATE_TEST_SUITE_P(
    ThreeWaysToEnd, RunFrame,
    ::testing::Values(
        EndCase{"preparation failed: the frame adds nothing", false, Listener::NotReached, {BANNER}},
        EndCase{"listener returned: no line after the ready line", true, Listener::Returns, {BANNER, READY}},
        EndCase{"listener failed: failure line after the ready line, then the prompt",
                true,
                Listener::ThrowsStd,
                {BANNER, READY, "[失败] 热键注册失败: 与 X 显示的连接已断开", PROMPT}},
        EndCase{"listener failed without a message",
                true,
                Listener::ThrowsOther,
                {BANNER, READY, "[失败] 热键注册失败: 未知错误", PROMPT}}));

TEST(RunFrameWithKeptShots, SaysHowToKeepAShotUnderTheReadyLineAndHandsOverBothCallbacks) {
  EmptyStdin in;
  CapturedStdout out;
  int keeps = 0;
  // A listener that presses the keeping chord once.
  class KeepingHeld : public HeldHotkey {
   public:
    void listen(const HotkeyCallbacks& callbacks) override { callbacks.keep(); }
  };
  StartSteps steps;
  steps.hold = [] { return std::make_unique<KeepingHeld>(); };
  steps.prepare = [&](const std::function<void()>&) { return HotkeyCallbacks([] {}, [&] { ++keeps; }); };
  steps.keep_line = keep_line("Alt+W", "Alt+Q");
  run_frame(steps);
  EXPECT_THAT(messages(out.text()),
              ::testing::ElementsAre(BANNER, READY,
                                     "按 Alt+W 暂存一张截图，再按 Alt+Q 时连同暂存的截图一起提问（每次最多 4 张）。"));
  EXPECT_EQ(keeps, 1);
}

const char* const QR_HEADING = "请用微信扫描下方二维码:";
const char* const REFUSAL =
    "[失败] 热键注册失败: Alt+Q 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键";
const char* const NO_DISPLAY = "[失败] 截图: 无法连接 X 显示服务器 :99";
const char* const NO_SCREEN_RECORDING = "[失败] 截图: 无法截图：缺少「屏幕录制」权限";

// A key listener whose start finds the chord taken, or cannot reach the display.
class RefusingListener : public platform::KeyListener {
 public:
  explicit RefusingListener(bool taken) : taken_(taken) {}
  void start() override {
    if (taken_) throw platform::ChordTaken("held by another client");
    throw std::runtime_error("无法连接 X 显示：未设置 DISPLAY 环境变量");
  }
  void join() override {}
  void stop() override {}

 private:
  bool taken_;
};

// A listener that takes the chord and ends at once when listened to.
class TakingListener : public platform::KeyListener {
 public:
  void start() override {}
  void join() override {}
  void stop() override {}
};

// The start of a run whose every step a check can fail, with the real key-listener hold and a
// preparation that stands for the WeChat login: it fetches a QR code and prints it.
struct StartCase {
  const char* what;
  std::map<std::string, std::string> env;
  enum { Opens, Fails, NoPermission } screen = Opens;
  enum { Free, Taken, NoDisplay } chord = Free;
  std::vector<std::string> console;  // the lines after the banner and the permission lines
  bool fetches_qr = false;
};

class StartChecks : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartChecks, StopTheRunBeforeAnyQrCodeIsFetched) {
  const StartCase& c = GetParam();
  EmptyStdin in;
  CapturedStdout out;
  int qr_fetches = 0;
  int listeners = 0;
  StartSteps steps;
  steps.check_settings = [&c] {
    return check_session(
        [&c](const char* name) -> const char* {
          const auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        log);
  };
  steps.check_screen = [&c] {
    if (c.screen == StartCase::Fails) throw std::runtime_error("无法连接 X 显示服务器 :99");
    if (c.screen == StartCase::NoPermission) throw platform::PermissionMissing("无法截图：缺少「屏幕录制」权限");
  };
  steps.hold = [&] {
    return hold_key_listener(platform::Chord{}, log,
                             [&](const platform::Chord&,
                                 platform::ChordHandler) -> std::unique_ptr<platform::KeyListener> {
                               ++listeners;
                               if (c.chord == StartCase::Free) return std::make_unique<TakingListener>();
                               return std::make_unique<RefusingListener>(c.chord == StartCase::Taken);
                             });
  };
  steps.prepare = [&](const std::function<void()>&) -> HotkeyCallback {
    ++qr_fetches;
    log(QR_HEADING);
    return [] {};
  };
  run_frame(steps);
  std::vector<std::string> lines = messages(out.text());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.front(), BANNER);
  lines.erase(lines.begin());
  std::erase(lines, std::string(PERMISSION_LINE_1));
  std::erase(lines, std::string(PERMISSION_LINE_2));
  EXPECT_THAT(lines, ElementsAreArray(c.console)) << c.what;
  EXPECT_EQ(qr_fetches, c.fetches_qr ? 1 : 0) << c.what;
  // A session or a display that cannot work is known before the hotkey is taken.
  const bool hold_reached = c.screen != StartCase::Fails && !c.console.empty() &&
                            c.console.front().find("Wayland") == std::string::npos;
  EXPECT_EQ(listeners, hold_reached || c.fetches_qr ? 1 : 0) << c.what;
}

const char* const WAYLAND_1 =
    "[失败] 当前是 Wayland 会话，无法截取屏幕：截图里只有 X11 程序的窗口，模型会看到一片空白。";
const char* const WAYLAND_2 =
    "请注销，在登录界面选中用户后点右下角的齿轮图标（KDE 在左下角的会话菜单），选择带 Xorg 或 X11 字样的会话"
    "（如「Ubuntu on Xorg」「GNOME on Xorg」「Plasma (X11)」），登录后再启动本程序。";
const char* const WAYLAND_3 = "只需截取 X11 程序的窗口时，可设置环境变量 KESTOVA_ALLOW_XWAYLAND=1 继续运行。";
const char* const XWAYLAND_ALLOWED =
    "当前是 Wayland 会话：已按 KESTOVA_ALLOW_XWAYLAND=1 继续，只能截到 X11 程序的窗口，Wayland 窗口在截图里是空白。";

INSTANTIATE_TEST_SUITE_P(
    EveryCheck, StartChecks,
    ::testing::Values(
        StartCase{"an X11 session with the chord free: the QR code comes",
                  {{"XDG_SESSION_TYPE", "x11"}},
                  StartCase::Opens,
                  StartCase::Free,
                  {QR_HEADING, READY},
                  true},
        StartCase{"the chord held by another program", {}, StartCase::Opens, StartCase::Taken, {REFUSAL, PROMPT}},
        StartCase{"the key listener cannot reach the display",
                  {},
                  StartCase::Opens,
                  StartCase::NoDisplay,
                  {"[失败] 热键注册失败: 无法连接 X 显示：未设置 DISPLAY 环境变量", PROMPT}},
        StartCase{"the display cannot be opened: the hotkey is not even tried",
                  {},
                  StartCase::Fails,
                  StartCase::Free,
                  {NO_DISPLAY, PROMPT}},
        StartCase{"a missing permission: the hotkey's permission is still asked for",
                  {},
                  StartCase::NoPermission,
                  StartCase::Free,
                  {NO_SCREEN_RECORDING, PROMPT}},
        StartCase{"a missing permission and the chord taken: both lines",
                  {},
                  StartCase::NoPermission,
                  StartCase::Taken,
                  {NO_SCREEN_RECORDING, REFUSAL, PROMPT}},
        StartCase{"XDG_SESSION_TYPE says wayland",
                  {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}},
                  StartCase::Opens,
                  StartCase::Free,
                  {WAYLAND_1, WAYLAND_2, WAYLAND_3, PROMPT}},
        StartCase{"WAYLAND_DISPLAY is set",
                  {{"WAYLAND_DISPLAY", "wayland-0"}},
                  StartCase::Opens,
                  StartCase::Free,
                  {WAYLAND_1, WAYLAND_2, WAYLAND_3, PROMPT}},
        StartCase{"an empty WAYLAND_DISPLAY is no Wayland session",
                  {{"WAYLAND_DISPLAY", ""}},
                  StartCase::Opens,
                  StartCase::Free,
                  {QR_HEADING, READY},
                  true},
        StartCase{"the setting lets a Wayland user go on",
                  {{"XDG_SESSION_TYPE", "wayland"}, {"KESTOVA_ALLOW_XWAYLAND", "1"}},
                  StartCase::Opens,
                  StartCase::Free,
                  {XWAYLAND_ALLOWED, QR_HEADING, READY},
                  true},
        StartCase{"the setting takes 1 only",
                  {{"WAYLAND_DISPLAY", "wayland-0"}, {"KESTOVA_ALLOW_XWAYLAND", "yes"}},
                  StartCase::Opens,
                  StartCase::Free,
                  {WAYLAND_1, WAYLAND_2, WAYLAND_3, PROMPT}}));

const char* const RELEASED = "(the hotkey is free)";
const char* const KEY_REFUSED = "[失败] 模型服务拒绝了这个 API Key（HTTP 401）";
const char* const LOGIN_FAILED = "[失败] 微信登录失败";

// A hotkey whose release shows among the console lines, so that a case sees it before or after
// the prompt.
class ReleaseShown : public HeldHotkey {
 public:
  explicit ReleaseShown(Listener end) : end_(end) {}
  ~ReleaseShown() override { log(RELEASED); }
  void listen(const HotkeyCallbacks&) override {
    if (end_ == Listener::ThrowsStd) throw std::runtime_error("与 X 显示的连接已断开");
  }

 private:
  Listener end_;
};

struct ServiceCase {
  const char* what;
  bool settings_ok;
  bool holds;  // false: the hold fails
  bool service_ok;
  enum { Callback, Fails } prepare;
  Listener listener;
  std::vector<std::string> steps;    // the steps asked, in order
  std::vector<std::string> console;  // the lines after the banner
  friend void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.what; }
};

class ServiceCheck : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceCheck, RunsAfterTheHoldAndEveryPromptComesWithTheHotkeyFree) {
  const ServiceCase& c = GetParam();
  EmptyStdin in;
  CapturedStdout out;
  std::vector<std::string> asked;
  StartSteps steps;
  steps.check_settings = [&] {
    asked.push_back("settings");
    return c.settings_ok;
  };
  steps.hold = [&]() -> std::unique_ptr<HeldHotkey> {
    asked.push_back("hold");
    if (!c.holds) throw std::runtime_error("Alt+Q 已被占用");
    return std::make_unique<ReleaseShown>(c.listener);
  };
  steps.check_service = [&] {
    asked.push_back("service");
    if (!c.service_ok) log(KEY_REFUSED);
    return c.service_ok;
  };
  steps.prepare = [&](const std::function<void()>& release_hotkey) -> HotkeyCallback {
    asked.push_back("prepare");
    if (c.prepare == ServiceCase::Callback) return [] {};
    // As the real preparation fails: its line, the hotkey given back, then the prompt.
    log(LOGIN_FAILED);
    release_hotkey();
    pause_exit();
    return {};
  };
  run_frame(steps);
  std::vector<std::string> lines = messages(out.text());
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.front(), BANNER);
  lines.erase(lines.begin());
  EXPECT_THAT(lines, ElementsAreArray(c.console)) << c.what;
  EXPECT_THAT(asked, ElementsAreArray(c.steps)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, ServiceCheck,
    ::testing::Values(ServiceCase{"a refused key stops the run before the QR code, the hotkey given back first",
                                  true,
                                  true,
                                  false,
                                  ServiceCase::Callback,
                                  Listener::NotReached,
                                  {"settings", "hold", "service"},
                                  {KEY_REFUSED, RELEASED, PROMPT}},
                      ServiceCase{"a service that works lets the preparation and the listening follow",
                                  true,
                                  true,
                                  true,
                                  ServiceCase::Callback,
                                  Listener::Returns,
                                  {"settings", "hold", "service", "prepare"},
                                  {READY, RELEASED}},
                      ServiceCase{"a failed login gives the hotkey back before its prompt",
                                  true,
                                  true,
                                  true,
                                  ServiceCase::Fails,
                                  Listener::NotReached,
                                  {"settings", "hold", "service", "prepare"},
                                  {LOGIN_FAILED, RELEASED, PROMPT}},
                      ServiceCase{"a listener that fails gives the hotkey back before its prompt",
                                  true,
                                  true,
                                  true,
                                  ServiceCase::Callback,
                                  Listener::ThrowsStd,
                                  {"settings", "hold", "service", "prepare"},
                                  {READY, "[失败] 热键注册失败: 与 X 显示的连接已断开", RELEASED, PROMPT}},
                      ServiceCase{"settings that cannot work: the service is not asked",
                                  false,
                                  true,
                                  true,
                                  ServiceCase::Callback,
                                  Listener::NotReached,
                                  {"settings"},
                                  {PROMPT}},
                      ServiceCase{"a hotkey that cannot be held: the service is not asked",
                                  true,
                                  false,
                                  true,
                                  ServiceCase::Callback,
                                  Listener::NotReached,
                                  {"settings", "hold"},
                                  {"[失败] 热键注册失败: Alt+Q 已被占用", PROMPT}}));

TEST(ReadyMessage, ShowsTheHotkeyUpperCased) {
  EXPECT_EQ(ready_message(), READY);
  EXPECT_EQ(ready_message("Alt+Q"), READY);
  EXPECT_EQ(ready_message("Ctrl+Shift+PageUp"), "已就绪：按 CTRL+SHIFT+PAGEUP 截取屏幕左半边并提问，答案发送至微信。");
}

TEST(RunFrame, ShowsTheChosenChordInTheReadyLine) {
  EmptyStdin in;
  CapturedStdout out;
  int listens = 0;
  StartSteps steps;
  steps.hold = [&] { return std::make_unique<FakeHeld>(Listener::Returns, listens); };
  steps.prepare = [](const std::function<void()>&) -> HotkeyCallback { return [] {}; };
  run_frame(steps, "Win+F5");
  EXPECT_THAT(messages(out.text()),
              ElementsAreArray(
                  {std::string(BANNER), std::string("已就绪：按 WIN+F5 截取屏幕左半边并提问，答案发送至微信。")}));
}

}  // namespace
}  // namespace kestova
