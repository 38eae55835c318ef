// Process and system calls on macOS; the host name and the local time come from posix_os.cpp.
#include <CoreGraphics/CoreGraphics.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "platform/os.h"

namespace kestova {

const bool IS_WIN = false;
const bool IS_MAC = true;

namespace {

// HACK: CoreGraphics sets up its window-server connection on its first call, and a first call
// from another thread than the main one can abort the process (CGS_REQUIRE_INIT); the key
// listener's tap and every capture run on threads of their own, and ScreenCaptureKit can abort a
// process that never spoke to the window server. Static initialisation runs on the main thread
// before main() and before any other thread exists, and this file is in every program (IS_MAC).
[[maybe_unused]] const CGDirectDisplayID main_display_at_start = CGMainDisplayID();

}  // namespace

namespace platform {

void random_bytes(void* buf, std::size_t n) {
  // NOTE: arc4random_buf draws from the kernel's generator and cannot fail, so nothing throws.
  arc4random_buf(buf, n);
}

// The macOS allocator gives large blocks back to the system by itself.
void tune_allocator() {}
void release_free_memory() {}

void forbid_core_dumps() {
  // macOS writes a core file only within this limit; crash reports hold no memory.
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace platform
}  // namespace kestova
