// The hotkey setting KESTOVA_HOTKEY: modifiers and one key joined with "+", read once at start,
// turned into the key codes of each platform.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/key_listener.h"

namespace kestova {

inline constexpr const char* HOTKEY_SETTING = "KESTOVA_HOTKEY";
inline constexpr const char* DEFAULT_HOTKEY = "alt+q";

// The platform whose key codes and key names a chord uses.
enum class HotkeyOs { windows, mac, x11 };

// A value of the setting that names no usable chord; what() says why, in Chinese.
class BadHotkey : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Parses a chord such as "ctrl+shift+f5" (case-insensitive, blanks around the parts allowed);
// throws BadHotkey.
platform::Chord parse_hotkey(std::string_view text, HotkeyOs os);

// Returns the console line for a bad value of a hotkey setting: the setting, the value, why, and
// an example.
std::string bad_hotkey_message(std::string_view value, const std::string& reason,
                               std::string_view setting = HOTKEY_SETTING, std::string_view example = "ctrl+alt+a");

// Returns the platform this program runs on.
HotkeyOs this_hotkey_os();

// Reads KESTOVA_HOTKEY once (unset or empty: alt+q) into the chord of the run; returns the bad
// value line when it names no usable chord, otherwise an empty text.
std::string load_hotkey_setting();

// Returns the chord of the run: the default until load_hotkey_setting has read another.
const platform::Chord& hotkey_chord();

}  // namespace kestova
