// The macOS event tap's hotkey decision, made without Apple's headers so that the Linux tests
// cover the rules; mac_key_listener.cpp checks every number below against the SDK.
#pragma once

#include <cstdint>

#include "platform/key_listener.h"

namespace kestova::platform {

// Virtual key codes of the physical keys (HIToolbox kVK_*).
inline constexpr int MAC_KEY_Q = 12;              // kVK_ANSI_Q
inline constexpr int MAC_KEY_RIGHT_COMMAND = 54;  // kVK_RightCommand
inline constexpr int MAC_KEY_COMMAND = 55;        // kVK_Command
inline constexpr int MAC_KEY_SHIFT = 56;          // kVK_Shift
inline constexpr int MAC_KEY_CAPS_LOCK = 57;      // kVK_CapsLock
inline constexpr int MAC_KEY_OPTION = 58;         // kVK_Option
inline constexpr int MAC_KEY_CONTROL = 59;        // kVK_Control
inline constexpr int MAC_KEY_RIGHT_SHIFT = 60;    // kVK_RightShift
inline constexpr int MAC_KEY_RIGHT_OPTION = 61;   // kVK_RightOption
inline constexpr int MAC_KEY_RIGHT_CONTROL = 62;  // kVK_RightControl
inline constexpr int MAC_KEY_FUNCTION = 63;       // kVK_Function

// Modifier bits of an event's flags: one per modifier (CGEventFlags kCGEventFlagMask*), and one
// per physical key where the keyboard tells left from right (IOLLEvent.h NX_DEVICE*KEYMASK).
inline constexpr std::uint64_t MAC_FLAG_ALPHA_SHIFT = 0x00010000;    // kCGEventFlagMaskAlphaShift
inline constexpr std::uint64_t MAC_FLAG_SHIFT = 0x00020000;          // kCGEventFlagMaskShift
inline constexpr std::uint64_t MAC_FLAG_CONTROL = 0x00040000;        // kCGEventFlagMaskControl
inline constexpr std::uint64_t MAC_FLAG_ALTERNATE = 0x00080000;      // kCGEventFlagMaskAlternate
inline constexpr std::uint64_t MAC_FLAG_COMMAND = 0x00100000;        // kCGEventFlagMaskCommand
inline constexpr std::uint64_t MAC_FLAG_NUMERIC_PAD = 0x00200000;    // kCGEventFlagMaskNumericPad
inline constexpr std::uint64_t MAC_FLAG_SECONDARY_FN = 0x00800000;   // kCGEventFlagMaskSecondaryFn
inline constexpr std::uint64_t MAC_FLAG_DEVICE_LCTL = 0x00000001;    // NX_DEVICELCTLKEYMASK
inline constexpr std::uint64_t MAC_FLAG_DEVICE_LSHIFT = 0x00000002;  // NX_DEVICELSHIFTKEYMASK
inline constexpr std::uint64_t MAC_FLAG_DEVICE_RSHIFT = 0x00000004;  // NX_DEVICERSHIFTKEYMASK
inline constexpr std::uint64_t MAC_FLAG_DEVICE_LCMD = 0x00000008;    // NX_DEVICELCMDKEYMASK
inline constexpr std::uint64_t MAC_FLAG_DEVICE_RCMD = 0x00000010;    // NX_DEVICERCMDKEYMASK
inline constexpr std::uint64_t MAC_FLAG_DEVICE_LALT = 0x00000020;    // NX_DEVICELALTKEYMASK
inline constexpr std::uint64_t MAC_FLAG_DEVICE_RALT = 0x00000040;    // NX_DEVICERALTKEYMASK
inline constexpr std::uint64_t MAC_FLAG_DEVICE_RCTL = 0x00002000;    // NX_DEVICERCTLKEYMASK

// The event types the tap looks at.
enum class MacKeyEventKind { key_down, key_up, flags_changed };

// What the tap does with one event: call the hotkey callback, and keep the event from the
// focused application.
struct MacTapDecision {
  bool fire = false;
  bool swallow = false;
};

// Returns the chord modifiers (CHORD_* bits) that an event's flags hold; Caps Lock, fn and the
// keypad bit, which arrows and F keys carry, do not count.
unsigned mac_chord_mods(std::uint64_t flags);

// Follows the chord through the tap's events on the tap's thread: a key-down of the chord's key
// with exactly the chord's modifiers fires and is swallowed, the system's repeats of it too; the
// key-up that ends a swallowed press is swallowed as well, so the application sees neither half.
class MacChordTap {
 public:
  MacChordTap(unsigned mods, int keycode) : mods_(mods), keycode_(keycode) {}
  // Decides one event (its type, kCGKeyboardEventKeycode and flags).
  MacTapDecision on_event(MacKeyEventKind kind, int keycode, std::uint64_t flags);

 private:
  unsigned mods_;
  int keycode_;
  bool swallowing_ = false;  // the last key-down of the chord's key was swallowed
};

}  // namespace kestova::platform
