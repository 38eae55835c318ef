// The global hotkey (Alt+Q unless KESTOVA_HOTKEY names another chord): a registered hotkey on
// Windows, a key listener that owns the chord everywhere else. It is taken before the WeChat login
// and kept for the run, so that a chord another program holds stops the run before the QR code.
// Neither variant debounces; the callback decides what a press does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotkey/chord.h"
#include "platform/console.h"
#include "platform/key_listener.h"

namespace kestova {

using HotkeyCallback = std::function<void()>;

// What a press of each chord of the run calls: the asking chord, and the chord that keeps a
// screenshot for the next question (empty: its presses do nothing).
struct HotkeyCallbacks {
  HotkeyCallbacks(HotkeyCallback ask_cb = {}, HotkeyCallback keep_cb = {})
      : ask(std::move(ask_cb)), keep(std::move(keep_cb)) {}
  explicit operator bool() const { return static_cast<bool>(ask); }

  HotkeyCallback ask;
  HotkeyCallback keep;
};

// Windows registration.
inline constexpr int HOTKEY_ID = 1;
inline constexpr int ADD_HOTKEY_ID = 2;
inline constexpr unsigned WM_HOTKEY = 786;
inline constexpr int SW_MINIMIZE = 6;

inline constexpr const char* PERMISSION_LINE_1 = "macOS 首次使用需在「系统设置 → 隐私与安全性」授予两项权限：";
inline constexpr const char* PERMISSION_LINE_2 =
    "  1. 辅助功能（全局热键需要）  2. 屏幕录制（截图需要），授权后重启程序";

// Returns the error text of a chord that another program holds; setting names the variable that
// chooses another.
std::string hotkey_refused(const platform::Chord& chord, std::string_view setting = HOTKEY_SETTING);

// Returns the line shown when the listener can only watch the chord, not keep it.
std::string listen_only_line(const platform::Chord& chord);

// The hotkey, taken for this program; presses before listen() are dropped.
class HeldHotkey {
 public:
  virtual ~HeldHotkey() = default;
  // Calls the callback of the chord once per press until the listener ends; throws when it ends
  // by an error.
  virtual void listen(const HotkeyCallbacks& callbacks) = 0;
};

using KeyListenerFactory =
    std::function<std::unique_ptr<platform::KeyListener>(const platform::Chord&, platform::ChordHandler)>;

// Takes the chord with the key listener: logs the two permission lines, then starts the listener
// (and says so when it may only watch the chord); throws the refusal when another program holds
// the chord and the listener's own error when it cannot start.
std::unique_ptr<HeldHotkey> hold_key_listener(const platform::Chord& chord, const LogFn& log,
                                              const KeyListenerFactory& make_listener = platform::make_key_listener);

// Takes both chords, each with a listener of its own, the same way; the keeping chord's refusal
// names KESTOVA_ADD_HOTKEY. Listening ends when either listener ends.
std::unique_ptr<HeldHotkey> hold_key_listener(const platform::Chord& chord, const std::optional<platform::Chord>& keep,
                                              const LogFn& log,
                                              const KeyListenerFactory& make_listener = platform::make_key_listener);

// Registers the chord with Windows on the calling thread, which must be the one that listens
// later; throws the refusal when registration fails. Listening minimises the console, drops the
// presses made before it and loops over the thread's messages until GetMessageW returns 0 or -1.
std::unique_ptr<HeldHotkey> hold_win_hotkey(const platform::Chord& chord,
                                            const platform::WinHotkeyApi& api = platform::win_hotkey_api());

// Registers both chords, the keeping one under ADD_HOTKEY_ID; throws the refusal of the first
// one that fails.
std::unique_ptr<HeldHotkey> hold_win_hotkey(const platform::Chord& chord, const std::optional<platform::Chord>& keep,
                                            const platform::WinHotkeyApi& api = platform::win_hotkey_api());

}  // namespace kestova
