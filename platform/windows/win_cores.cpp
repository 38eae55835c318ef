// Usable cores on Windows: the process's affinity mask.
#include <windows.h>

#include <bit>
#include <thread>

#include "platform/cores.h"

namespace kestova::platform {

int usable_cores() {
  DWORD_PTR process = 0, system = 0;
  // NOTE: a process that spans several processor groups (over 64 cores) gets a mask of 0 here;
  // it then counts the machine's cores.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<unsigned long long>(process));
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? static_cast<int>(all) : 1;
}

}  // namespace kestova::platform
