#include "platform/macos/mac_keys.h"

namespace kestova::platform {

unsigned mac_chord_mods(std::uint64_t flags) {
  unsigned mods = 0;
  if (flags & MAC_FLAG_CONTROL) mods |= CHORD_CTRL;
  if (flags & MAC_FLAG_ALTERNATE) mods |= CHORD_ALT;
  if (flags & MAC_FLAG_SHIFT) mods |= CHORD_SHIFT;
  if (flags & MAC_FLAG_COMMAND) mods |= CHORD_WIN;
  return mods;
}

MacTapDecision MacChordTap::on_event(MacKeyEventKind kind, int keycode, std::uint64_t flags) {
  if (keycode != keycode_) return {};
  switch (kind) {
    case MacKeyEventKind::key_down:
      // NOTE: a repeat after a modifier was let go is an ordinary key again, so it goes through.
      swallowing_ = mac_chord_mods(flags) == mods_;
      return {swallowing_, swallowing_};
    case MacKeyEventKind::key_up: {
      const bool swallow = swallowing_;
      swallowing_ = false;
      return {false, swallow};
    }
    case MacKeyEventKind::flags_changed: return {};
  }
  return {};
}

}  // namespace kestova::platform
