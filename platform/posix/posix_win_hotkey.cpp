// The Windows hotkey calls do not exist here: the stand-ins refuse, so the Windows loop fails
// cleanly if it is ever called.
#include "platform/key_listener.h"

namespace kestova::platform {

WinHotkeyApi win_hotkey_api() {
  return WinHotkeyApi{
      [](int, unsigned, unsigned) { return false; },
      []() -> void* { return nullptr; },
      [](void*, int) {},
      [](WinMessage&) { return -1; },
      [] {},
  };
}

}  // namespace kestova::platform
