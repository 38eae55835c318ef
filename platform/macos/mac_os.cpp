// Process and system calls on macOS; the host name and the local time come from posix_os.cpp.
#include <stdlib.h>

#include "platform/os.h"

namespace kestova {

const bool IS_WIN = false;
const bool IS_MAC = true;

namespace platform {

void random_bytes(void* buf, std::size_t n) {
  // NOTE: arc4random_buf draws from the kernel's generator and cannot fail, so nothing throws.
  arc4random_buf(buf, n);
}

// The macOS allocator gives large blocks back to the system by itself.
void tune_allocator() {}
void release_free_memory() {}

}  // namespace platform
}  // namespace kestova
