// The frame of a run: banner, preparation, ready line, then the hotkey listener.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/console.h"
#include "hotkey/hotkey.h"

namespace kestova {

inline constexpr const char* BANNER = "【Mobrel】Kestova";

// Returns the hotkey callback, or an empty function when start-up failed and was handled.
using PrepareFn = std::function<HotkeyCallback()>;
// Runs the platform's listener with the callback until it ends; throws when it fails.
using ListenFn = std::function<void(const HotkeyCallback&)>;

// Returns the ready line's message, with the hotkey's text upper-cased.
std::string ready_message(std::string_view hotkey = HOTKEY);

// Runs the start-up sequence and the listening; returns when the run is over.
void run_frame(const PrepareFn& prepare, const ListenFn& listen, std::string_view hotkey = HOTKEY);

// Returns the listener of this platform for the chord: the registered hotkey on Windows, the key
// listener elsewhere.
ListenFn platform_listener(const platform::Chord& chord);

}  // namespace kestova
