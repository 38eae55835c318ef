// The registered hotkey on Windows; other systems' key listener does not exist here.
#include <windows.h>

#include <stdexcept>

#include "platform/key_listener.h"

namespace kestova::platform {

std::unique_ptr<KeyListener> make_key_listener(const Chord&, ChordHandler) {
  throw std::runtime_error("Windows uses the registered hotkey, not a key listener");
}

WinHotkeyApi win_hotkey_api() {
  return WinHotkeyApi{
      [](int id, unsigned modifiers, unsigned vk) { return RegisterHotKey(nullptr, id, modifiers, vk) != 0; },
      []() -> void* { return GetConsoleWindow(); },
      [](void* window, int command) { ShowWindow(static_cast<HWND>(window), command); },
      [](WinMessage& out) {
        MSG msg;
        const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
        if (r > 0) {
          out.message = msg.message;
          out.wparam = msg.wParam;
        }
        return static_cast<int>(r);
      },
      [] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE)) {
        }
      },
  };
}

}  // namespace kestova::platform
