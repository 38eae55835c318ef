#include "app/frame.h"

#include <cctype>
#include <exception>
#include <string>

#include "app/console.h"
#include "app/kept_shots.h"
#include "platform/console.h"
#include "platform/screen.h"

namespace kestova {

namespace {

// Returns the message of the error being handled, or a stand-in when it carries none.
std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

// Runs the checks and takes the hotkey; returns nothing after a failure it has logged.
std::unique_ptr<HeldHotkey> start_checks(const StartSteps& steps) {
  if (steps.check_settings && !steps.check_settings()) return nullptr;
  // NOTE: a missing permission (macOS) does not stop the checks at once: the hotkey's permission
  // is asked for in the same run, so that one restart after granting both is enough.
  bool screen_ok = true;
  if (steps.check_screen) {
    try {
      steps.check_screen();
    } catch (const platform::PermissionMissing& e) {
      log(std::string("[失败] 截图: ") + e.what());
      screen_ok = false;
    } catch (...) {
      log("[失败] 截图: " + current_error_text());
      return nullptr;
    }
  }
  std::unique_ptr<HeldHotkey> held;
  try {
    held = steps.hold();
  } catch (...) {
    log("[失败] 热键注册失败: " + current_error_text());
    return nullptr;
  }
  if (!screen_ok) return nullptr;
  if (steps.check_service && !steps.check_service()) return nullptr;
  return held;
}

}  // namespace

std::string ready_message(std::string_view hotkey_text) {
  std::string hotkey(hotkey_text);
  for (char& c : hotkey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "已就绪：按 " + hotkey + " 截取屏幕左半边并提问，答案发送至微信。";
}

bool check_session(const EnvFn& env, const LogFn& log) {
  const char* type = env("XDG_SESSION_TYPE");
  const char* wayland_display = env("WAYLAND_DISPLAY");
  const bool wayland = (type && std::string_view(type) == "wayland") || (wayland_display && *wayland_display);
  if (!wayland) return true;
  const char* allow = env(ALLOW_XWAYLAND_SETTING);
  if (allow && std::string_view(allow) == "1") {
    log("当前是 Wayland 会话：已按 KESTOVA_ALLOW_XWAYLAND=1 继续，只能截到 X11 程序的窗口，Wayland "
        "窗口在截图里是空白。");
    return true;
  }
  log("[失败] 当前是 Wayland 会话，无法截取屏幕：截图里只有 X11 程序的窗口，模型会看到一片空白。");
  log("请注销，在登录界面选中用户后点右下角的齿轮图标（KDE 在左下角的会话菜单），选择带 Xorg 或 X11 字样的会话"
      "（如「Ubuntu on Xorg」「GNOME on Xorg」「Plasma (X11)」），登录后再启动本程序。");
  log("只需截取 X11 程序的窗口时，可设置环境变量 KESTOVA_ALLOW_XWAYLAND=1 继续运行。");
  return false;
}

void run_frame(const StartSteps& steps, std::string_view hotkey) {
  // The process ends when the run does: every line logged by then goes out first.
  struct FlushAtEnd {
    ~FlushAtEnd() { console_flush(system_clock(), EXIT_FLUSH_S); }
  } flush_at_end;
  if (IS_WIN) platform::console_set_utf8();
  log(BANNER);
  // NOTE: the hotkey is given back before every wait for Enter, so that a second start made
  // meanwhile does not find it taken and blame another program.
  std::unique_ptr<HeldHotkey> held = start_checks(steps);
  if (!held) {
    pause_exit();
    return;
  }
  const HotkeyCallbacks callbacks = steps.prepare([&held] { held.reset(); });
  if (!callbacks) return;
  log(ready_message(hotkey));
  if (!steps.keep_line.empty()) log(steps.keep_line);
  try {
    held->listen(callbacks);
  } catch (...) {
    log("[失败] 热键注册失败: " + current_error_text());
    held.reset();
    pause_exit();
  }
}

std::string keep_line(std::string_view keep_hotkey, std::string_view hotkey) {
  return "按 " + std::string(keep_hotkey) + " 暂存一张截图，再按 " + std::string(hotkey) +
         " 时连同暂存的截图一起提问（每次最多 " + std::to_string(MAX_PICTURES) + " 张）。";
}

HoldFn platform_hold(const platform::Chord& chord, const std::optional<platform::Chord>& keep) {
  if (IS_WIN) return [chord, keep] { return hold_win_hotkey(chord, keep); };
  return [chord, keep] { return hold_key_listener(chord, keep, log); };
}

}  // namespace kestova
