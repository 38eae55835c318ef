#include "platform/macos/mac_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotkey/chord.h"

namespace kestova::platform {
namespace {

using Kind = MacKeyEventKind;

constexpr std::uint64_t LEFT_OPTION = MAC_FLAG_ALTERNATE | MAC_FLAG_DEVICE_LALT;
constexpr std::uint64_t RIGHT_OPTION = MAC_FLAG_ALTERNATE | MAC_FLAG_DEVICE_RALT;
constexpr std::uint64_t SHIFT = MAC_FLAG_SHIFT | MAC_FLAG_DEVICE_LSHIFT;
constexpr std::uint64_t COMMAND = MAC_FLAG_COMMAND | MAC_FLAG_DEVICE_LCMD;
constexpr std::uint64_t CONTROL = MAC_FLAG_CONTROL | MAC_FLAG_DEVICE_LCTL;
constexpr int MAC_KEY_W = 13;
constexpr int MAC_KEY_F5 = 96;

TEST(MacChordMods, ReadsTheFourModifiersAndIgnoresLocksFnKeypadAndSides) {
  const struct {
    std::uint64_t flags;
    unsigned mods;
  } cases[] = {
      {0, 0},
      {LEFT_OPTION, CHORD_ALT},
      {RIGHT_OPTION, CHORD_ALT},
      {MAC_FLAG_ALTERNATE, CHORD_ALT},  // posted by software, without device bits
      {SHIFT | CONTROL, CHORD_SHIFT | CHORD_CTRL},
      {COMMAND, CHORD_WIN},
      {MAC_FLAG_ALPHA_SHIFT | MAC_FLAG_SECONDARY_FN | MAC_FLAG_NUMERIC_PAD, 0},
      {LEFT_OPTION | MAC_FLAG_ALPHA_SHIFT, CHORD_ALT},
  };
  for (const auto& c : cases) EXPECT_EQ(mac_chord_mods(c.flags), c.mods) << std::hex << c.flags;
}

struct Event {
  Kind kind;
  int keycode;
  std::uint64_t flags;
};

struct TapCase {
  const char* what;
  const char* hotkey;
  std::vector<Event> events;
  // Per event: "F" fired and swallowed, "S" swallowed only, "-" passed on.
  std::string decisions;
};

TEST(MacChordTap, FiresAndSwallowsExactlyTheChordAndTheKeyUpThatEndsIt) {
  const TapCase cases[] = {
      {"Option+Q: both halves swallowed, so no œ is typed",
       "alt+q",
       {{Kind::key_down, MAC_KEY_Q, LEFT_OPTION}, {Kind::key_up, MAC_KEY_Q, LEFT_OPTION}},
       "FS"},
      {"right Option serves as well", "alt+q", {{Kind::key_down, MAC_KEY_Q, RIGHT_OPTION}}, "F"},
      {"the system's repeats of a held chord fire each time",
       "alt+q",
       {{Kind::key_down, MAC_KEY_Q, LEFT_OPTION},
        {Kind::key_down, MAC_KEY_Q, LEFT_OPTION},
        {Kind::key_down, MAC_KEY_Q, LEFT_OPTION},
        {Kind::key_up, MAC_KEY_Q, LEFT_OPTION}},
       "FFFS"},
      {"Q alone is typed", "alt+q", {{Kind::key_down, MAC_KEY_Q, 0}, {Kind::key_up, MAC_KEY_Q, 0}}, "--"},
      {"Option let go before Q: the key-up still belongs to the swallowed press",
       "alt+q",
       {{Kind::key_down, MAC_KEY_Q, LEFT_OPTION}, {Kind::key_up, MAC_KEY_Q, 0}},
       "FS"},
      {"a repeat after Option was let go is an ordinary Q again",
       "alt+q",
       {{Kind::key_down, MAC_KEY_Q, LEFT_OPTION}, {Kind::key_down, MAC_KEY_Q, 0}, {Kind::key_up, MAC_KEY_Q, 0}},
       "F--"},
      {"Q pressed before Option",
       "alt+q",
       {{Kind::key_down, MAC_KEY_Q, 0}, {Kind::key_up, MAC_KEY_Q, LEFT_OPTION}},
       "--"},
      {"an extra modifier is another chord",
       "alt+q",
       {{Kind::key_down, MAC_KEY_Q, LEFT_OPTION | SHIFT}, {Kind::key_down, MAC_KEY_Q, LEFT_OPTION | COMMAND}},
       "--"},
      {"Caps Lock does not count", "alt+q", {{Kind::key_down, MAC_KEY_Q, LEFT_OPTION | MAC_FLAG_ALPHA_SHIFT}}, "F"},
      {"other keys under the chord's modifiers pass",
       "alt+q",
       {{Kind::key_down, MAC_KEY_W, LEFT_OPTION}, {Kind::key_up, MAC_KEY_W, LEFT_OPTION}},
       "--"},
      {"flag changes always pass", "alt+q", {{Kind::flags_changed, MAC_KEY_OPTION, LEFT_OPTION}}, "-"},
      {"a custom chord fires and Option+Q no longer does",
       "ctrl+cmd+w",
       {{Kind::key_down, MAC_KEY_W, CONTROL | COMMAND},
        {Kind::key_up, MAC_KEY_W, CONTROL | COMMAND},
        {Kind::key_down, MAC_KEY_Q, LEFT_OPTION},
        {Kind::key_down, MAC_KEY_W, COMMAND}},
       "FS--"},
      {"an F key alone, with the fn bit the keyboard sets",
       "f5",
       {{Kind::key_down, MAC_KEY_F5, MAC_FLAG_SECONDARY_FN}, {Kind::key_up, MAC_KEY_F5, MAC_FLAG_SECONDARY_FN}},
       "FS"},
      {"Shift+F5 is not F5", "f5", {{Kind::key_down, MAC_KEY_F5, SHIFT | MAC_FLAG_SECONDARY_FN}}, "-"},
  };
  for (const TapCase& c : cases) {
    const Chord chord = parse_hotkey(c.hotkey, HotkeyOs::mac);
    MacChordTap tap(chord.mods, chord.mac_keycode);
    std::string seen;
    for (const Event& e : c.events) {
      const MacTapDecision d = tap.on_event(e.kind, e.keycode, e.flags);
      seen += d.fire ? (d.swallow ? "F" : "f") : (d.swallow ? "S" : "-");
    }
    EXPECT_EQ(seen, c.decisions) << c.what;
  }
}

}  // namespace
}  // namespace kestova::platform
