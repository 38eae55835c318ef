// Usable cores on macOS: the cores the system has active (macOS binds no process to a subset of
// them; its affinity tags are only hints).
#include <sys/sysctl.h>
#include <sys/types.h>

#include <thread>

#include "platform/cores.h"

namespace kestova::platform {

int usable_cores() {
  int active = 0;
  std::size_t size = sizeof active;
  if (sysctlbyname("hw.activecpu", &active, &size, nullptr, 0) == 0 && active > 0) return active;
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<int>(all) : 1;
}

}  // namespace kestova::platform
