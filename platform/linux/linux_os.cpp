// Process and system calls on Linux.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/os.h"

namespace kestova {

const bool IS_WIN = false;
const bool IS_MAC = false;

namespace platform {

void random_bytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

void tune_allocator() {
  // NOTE: glibc raises its mmap threshold to the size of each large block freed, up to 32 MiB;
  // from then on the screenshots, PNGs and request bodies of later tasks come from the heaps of
  // the task threads, and part of them stays resident once freed. A fixed threshold keeps every
  // block over 128 KiB mapped on its own and unmapped when freed; fewer arenas keep the small
  // blocks of many short task threads in fewer heaps.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 4);
}

void release_free_memory() { malloc_trim(0); }

void forbid_core_dumps() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // NOTE: a core_pattern that pipes to a handler (systemd-coredump, apport) ignores the limit;
  // a process that is not dumpable gets no dump at all.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace platform
}  // namespace kestova
