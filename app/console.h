// The console log and the Enter prompt, and the program-wide values of the frame.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "app/version.h"
#include "platform/os.h"

namespace kestova {

inline constexpr const char* CLIENT_VERSION = KESTOVA_VERSION;
inline constexpr const char* HOTKEY = "alt+q";

// Writes "[%Y-%m-%d %H:%M:%S] " + msg + a line break to standard output in one write; any
// failure is swallowed. Callable from any thread without a lock.
void log(const std::string& msg);

// Builds the log line for msg at time t, as log writes it.
std::string log_line(std::time_t t, std::string_view msg);

// Writes "按回车退出…" and waits for a line; end of input and Ctrl+C end the wait too.
void pause_exit();

}  // namespace kestova
