// The global hotkey (Alt+Q unless KESTOVA_HOTKEY names another chord): a registered hotkey on
// Windows, a key listener that owns the chord everywhere else. Neither variant debounces; the
// callback decides what a press does.
#pragma once

#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/key_listener.h"

namespace kestova {

using HotkeyCallback = std::function<void()>;

// Windows registration.
inline constexpr int HOTKEY_ID = 1;
inline constexpr unsigned WM_HOTKEY = 786;
inline constexpr int SW_MINIMIZE = 6;

inline constexpr const char* PERMISSION_LINE_1 = "macOS 首次使用需在「系统设置 → 隐私与安全性」授予两项权限：";
inline constexpr const char* PERMISSION_LINE_2 = "  1. 辅助功能（全局热键需要）  2. 屏幕录制（截图需要），授权后重启程序";

// Returns the error text of a chord that another program holds.
std::string hotkey_refused(const platform::Chord& chord);

// Returns the line shown when the listener can only watch the chord, not keep it.
std::string listen_only_line(const platform::Chord& chord);

using KeyListenerFactory =
    std::function<std::unique_ptr<platform::KeyListener>(const platform::Chord&, platform::ChordHandler)>;

// Runs the key-listener variant: logs the two permission lines, then listens for the chord until
// the listener stops; an error of the listener goes to the caller, a chord held by another
// program as the refusal.
void _hotkey_loop_mac(const platform::Chord& chord, const HotkeyCallback& on_hotkey, const LogFn& log,
                      const KeyListenerFactory& make_listener = platform::make_key_listener);

// Runs the Windows variant: registers the chord, minimises the console, then loops over the
// thread's messages until GetMessageW returns 0 or -1; throws the refusal when registration fails.
void _hotkey_loop_win(const platform::Chord& chord, const HotkeyCallback& on_hotkey,
                      const platform::WinHotkeyApi& api = platform::win_hotkey_api());

}  // namespace kestova
