// The operating system the program runs on, and the few process-wide calls every part needs.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace kestova {

// True when the program runs on Windows, fixed for the run.
extern const bool IS_WIN;
// True when the program runs on macOS, fixed for the run.
extern const bool IS_MAC;

namespace platform {

// Fills buf with n bytes from the operating system's random source; throws std::runtime_error
// when the source fails. Safe from many threads at once.
void random_bytes(void* buf, std::size_t n);

// Converts a wall-clock time to local calendar time; returns false when the system cannot.
bool local_time(std::time_t t, std::tm& out);

// Returns the host name, or an empty text when the system does not tell.
std::string host_name();

// Makes the allocator give large freed blocks back to the system at once, so that a burst of
// tasks leaves no resident memory behind. Call at start, before any other thread exists.
void tune_allocator();

// Keeps the process from leaving a core dump (and, on Linux, from being read by a debugger of
// the same user): its memory holds the API key and the bot token. Call once at start.
void forbid_core_dumps();

// Gives the free memory the allocator still holds back to the system. Costs a walk over its
// heaps: call when the program falls idle, not on a hot path.
void release_free_memory();

}  // namespace platform
}  // namespace kestova
