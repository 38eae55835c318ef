#include "hotkey/keep_chord.h"

#include <cstdlib>

namespace kestova {

namespace {

platform::Chord g_keep_chord = parse_hotkey(DEFAULT_ADD_HOTKEY, HotkeyOs::x11);

// Tells whether two chords of one platform are the same modifiers and key.
bool same_chord(const platform::Chord& a, const platform::Chord& b) { return a.mods == b.mods && a.win_vk == b.win_vk; }

}  // namespace

platform::Chord parse_keep_hotkey(const char* value, const platform::Chord& ask, HotkeyOs os) {
  if (!value || !*value) {
    const platform::Chord chord = parse_hotkey(DEFAULT_ADD_HOTKEY, os);
    // NOTE: a user who moved the asking chord onto Alt+W keeps a run that starts.
    return same_chord(chord, ask) ? parse_hotkey(SPARE_ADD_HOTKEY, os) : chord;
  }
  platform::Chord chord = parse_hotkey(value, os);
  if (same_chord(chord, ask)) throw BadHotkey("与提问热键 " + ask.text + " 相同，请换一个");
  return chord;
}

std::string bad_keep_hotkey_message(std::string_view value, const std::string& reason) {
  return bad_hotkey_message(value, reason, ADD_HOTKEY_SETTING, "ctrl+alt+s");
}

std::string load_keep_hotkey_setting() {
  const char* value = std::getenv(ADD_HOTKEY_SETTING);
  try {
    g_keep_chord = parse_keep_hotkey(value, hotkey_chord(), this_hotkey_os());
  } catch (const BadHotkey& e) {
    return bad_keep_hotkey_message(value ? value : "", e.what());
  }
  return "";
}

const platform::Chord& keep_hotkey_chord() { return g_keep_chord; }

}  // namespace kestova
