// The frame of a run: banner, the checks before the login, preparation, ready line, then the
// hotkey listener.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/console.h"
#include "hotkey/hotkey.h"

namespace kestova {

inline constexpr const char* BANNER = "【Mobrel】Kestova";

// The setting that lets a run go on in a Wayland session, where only X11 windows can be captured.
inline constexpr const char* ALLOW_XWAYLAND_SETTING = "KESTOVA_ALLOW_XWAYLAND";

// Returns the hotkey callbacks, or empty ones when start-up failed and was handled; calls
// release_hotkey before it waits for Enter, so that the hotkey is free while the user reads.
using PrepareFn = std::function<HotkeyCallbacks(const std::function<void()>& release_hotkey)>;
// Takes the hotkey for the run; throws, with the text to show, when it cannot.
using HoldFn = std::function<std::unique_ptr<HeldHotkey>()>;
// Reads one environment variable: nullptr when it is not set.
using EnvFn = std::function<const char*(const char*)>;

// The steps of a run up to the listening, so that tests can put fakes in every place. Everything
// that can stop a run comes before the preparation, which shows the QR code: a user never scans
// for a program that cannot work.
struct StartSteps {
  // Checks the settings and the session before anything is opened; logs its own failure lines
  // and returns false when the run cannot work.
  std::function<bool()> check_settings;
  // Makes sure the screen can be captured; throws with the reason, platform::PermissionMissing
  // when a permission is missing, so that the hotkey's permission is asked for in the same run.
  std::function<void()> check_screen;
  HoldFn hold;
  // Asks the model service once whether the settings work (key, model); logs its own lines and
  // returns false when the run cannot work. Runs last, as it waits on the network.
  std::function<bool()> check_service;
  PrepareFn prepare;
  // The line under the ready line that tells how to keep a screenshot; empty: none.
  std::string keep_line = {};
};

// Returns the line that tells how the keeping chord works.
std::string keep_line(std::string_view keep_hotkey, std::string_view hotkey);

// Returns the ready line's message, with the hotkey's text upper-cased.
std::string ready_message(std::string_view hotkey = HOTKEY);

// Tells whether the session lets the screen be captured: a Wayland session (XDG_SESSION_TYPE is
// "wayland" or WAYLAND_DISPLAY is set) shows its windows to no X11 capture. Logs why and how to
// pick an Xorg session, and returns false, unless KESTOVA_ALLOW_XWAYLAND is "1".
bool check_session(const EnvFn& env, const LogFn& log);

// Runs the start-up sequence and the listening; returns when the run is over.
void run_frame(const StartSteps& steps, std::string_view hotkey = HOTKEY);

// Returns how this platform takes the chords: the registered hotkeys on Windows, the key
// listeners elsewhere.
HoldFn platform_hold(const platform::Chord& chord, const std::optional<platform::Chord>& keep = std::nullopt);

}  // namespace kestova
