// Global keyboard input: a listener that owns the hotkey chord (systems other than Windows), and
// the Windows calls behind a registered hotkey.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestova::platform {

// Modifier bits of a chord; the values are Windows' MOD_* flags, so they go to RegisterHotKey as
// they are.
inline constexpr unsigned CHORD_ALT = 0x1;
inline constexpr unsigned CHORD_CTRL = 0x2;
inline constexpr unsigned CHORD_SHIFT = 0x4;
inline constexpr unsigned CHORD_WIN = 0x8;

// The hotkey: modifiers and one key, with the key's code on every platform. The defaults are
// DEFAULT_HOTKEY (hotkey/chord.h) parsed, as chord_test checks.
struct Chord {
  unsigned mods = CHORD_ALT;
  // Windows virtual key (VK_*).
  unsigned win_vk = 0x51;
  // macOS virtual key code of the physical key (kVK_*); -1 where a Mac keyboard has no such key.
  int mac_keycode = 12;
  // X11: letters and digits are found by their position (XKB key name such as "AD01"), with the
  // usual keycode as a fallback on servers without XKB; other keys by their symbol.
  std::string xkb_name = "AD01";
  unsigned x11_keycode = 24;
  unsigned x11_keysym = 0;
  // How texts show the chord: "Alt+Q".
  std::string text = "Alt+Q";
};

// Raised when another program already holds the chord.
class ChordTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A listener that takes the chord for this program alone, wherever the focus is, and calls its
// callback once per press of the chord (repeats of a held chord included) on a thread of its own.
class KeyListener {
 public:
  virtual ~KeyListener() = default;
  // Starts the listener thread; throws ChordTaken when another program holds the chord, and
  // std::runtime_error with a clear message when it cannot start otherwise.
  virtual void start() = 0;
  // Blocks until the listener stops; rethrows the error that ended it, if any.
  virtual void join() = 0;
  // Asks the listener to stop; safe to call from any thread and more than once.
  virtual void stop() = 0;
  // Tells, once started, whether the chord is kept from the focused application; false where the
  // system only lets the listener watch.
  virtual bool owns_chord() const { return true; }
};

using ChordHandler = std::function<void()>;

// Creates the platform's global key listener; throws std::runtime_error when it cannot be made.
std::unique_ptr<KeyListener> make_key_listener(const Chord& chord, ChordHandler on_chord);

// Windows message record, reduced to the two fields the hotkey loop reads.
struct WinMessage {
  unsigned message = 0;
  unsigned long long wparam = 0;
};

// The Windows calls of the registered hotkey, wrapped once so the loop can be tested with fakes.
// On other systems they report failure (register false, no console window, get_message -1).
struct WinHotkeyApi {
  // RegisterHotKey(NULL, id, modifiers, vk) != 0.
  std::function<bool(int id, unsigned modifiers, unsigned vk)> register_hotkey;
  // GetConsoleWindow(); nullptr when the process has no console window.
  std::function<void*()> get_console_window;
  // ShowWindow(window, command), result ignored.
  std::function<void(void* window, int command)> show_window;
  // GetMessageW(&msg, NULL, 0, 0): > 0 a message, 0 the quit message, -1 an error.
  std::function<int(WinMessage& msg)> get_message;
  // Removes the hotkey messages waiting in the thread's queue (PeekMessageW with PM_REMOVE).
  std::function<void()> drop_hotkey_messages;
};

// Returns the real Windows calls (or the failing stand-ins elsewhere).
WinHotkeyApi win_hotkey_api();

}  // namespace kestova::platform
