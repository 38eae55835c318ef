// The second hotkey setting KESTOVA_ADD_HOTKEY: the chord that keeps a screenshot for the next
// question, read once at start beside KESTOVA_HOTKEY and checked the same way.
#pragma once

#include <string>

#include "hotkey/chord.h"
#include "platform/key_listener.h"

namespace kestova {

inline constexpr const char* ADD_HOTKEY_SETTING = "KESTOVA_ADD_HOTKEY";
// Alt+W (Option+W): the key beside Q, bound by no desktop of Windows, macOS, GNOME or KDE.
inline constexpr const char* DEFAULT_ADD_HOTKEY = "alt+w";
// Taken instead of the default when KESTOVA_HOTKEY names the default itself.
inline constexpr const char* SPARE_ADD_HOTKEY = "alt+e";

// Returns the keeping chord that value names (unset or empty: the default, or the spare one when
// the asking chord is the default); throws BadHotkey when it names no usable chord or the asking
// chord itself.
platform::Chord parse_keep_hotkey(const char* value, const platform::Chord& ask, HotkeyOs os);

// Returns the console line for a bad value of KESTOVA_ADD_HOTKEY: the value, why, and an example.
std::string bad_keep_hotkey_message(std::string_view value, const std::string& reason);

// Reads KESTOVA_ADD_HOTKEY once, after load_hotkey_setting, into the keeping chord of the run;
// returns the bad value line when it names no usable chord, otherwise an empty text.
std::string load_keep_hotkey_setting();

// Returns the keeping chord of the run: Alt+W until load_keep_hotkey_setting has read another.
const platform::Chord& keep_hotkey_chord();

}  // namespace kestova
