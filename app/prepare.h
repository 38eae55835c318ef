// Preparation of a run: telemetry, the WeChat login, and the hotkey callback.
#pragma once

#include <functional>
#include <string>

#include "app/pipeline.h"
#include "hotkey/hotkey.h"

namespace kestova {

inline constexpr std::size_t LOGIN_REASON_CHARS = 200;

// The steps of the preparation, so that tests can put fakes in every place.
struct PrepareIo {
  std::function<void()> start_telemetry;  // init with the machine id and the version
  std::function<void()> login;            // blocks until the bot may send; throws on failure
  std::function<void(const std::string& event, const EventProps&)> track;
  std::function<void()> shutdown_telemetry;
  LogFn log;
  std::function<void()> pause_exit;
};

// Starts telemetry and links WeChat; returns false after a failed login that it has reported,
// followed by the Enter prompt.
bool prepare_run(const PrepareIo& io);

// Prepares the real run and returns the callbacks of both chords, or empty ones after a failed
// start-up that it has fully handled (release_hotkey called before the Enter prompt).
HotkeyCallbacks prepare(const std::function<void()>& release_hotkey);

}  // namespace kestova
