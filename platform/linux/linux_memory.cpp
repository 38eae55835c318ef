// Big buffers on Linux: anonymous mappings of whole 2 MiB pages, marked for transparent huge
// pages (which the system gives to marked mappings only when set to "madvise").
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/memory.h"

namespace kestova::platform {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Smaller requests go to the C library: a huge page would cost more than it saves.
constexpr std::size_t BIG_FROM = 256 * 1024;

std::size_t huge_pages_for(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }

}  // namespace

void* big_alloc(std::size_t bytes) noexcept {
  if (bytes < BIG_FROM) return std::malloc(bytes ? bytes : 1);
  if (bytes > SIZE_MAX - 2 * HUGE_PAGE) return nullptr;
  const std::size_t size = huge_pages_for(bytes);
  // One huge page more than needed, so that an aligned run fits; the ends are unmapped again.
  void* raw = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (const std::size_t tail = start + HUGE_PAGE - aligned) munmap(reinterpret_cast<void*>(aligned + size), tail);
  // NOTE: only a hint; without huge pages the mapping works with small ones.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void big_free(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < BIG_FROM) {
    std::free(p);
    return;
  }
  munmap(p, huge_pages_for(bytes));
}

}  // namespace kestova::platform
