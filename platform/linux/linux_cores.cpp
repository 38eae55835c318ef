// Usable cores on Linux: the affinity mask, capped by the cgroup CPU quota.
#include <sched.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/cores.h"
#include "platform/linux/linux_cgroup.h"

namespace kestova::platform {

namespace {

// Returns the number of cores in the process's affinity mask, or 0 when it cannot be read.
int affinity_cores() {
  // A mask sized for many more cores than a fixed cpu_set_t holds, should the machine have them.
  for (int cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 4) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 0;
    if (sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

int usable_cores() {
  int cores = affinity_cores();
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  std::ifstream in("/proc/self/cgroup");
  const std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const double quota = cgroup_cpu_quota("/sys/fs/cgroup", self);
  if (quota > 0 && std::ceil(quota) < cores) cores = static_cast<int>(std::ceil(quota));
  return cores > 0 ? cores : 1;
}

}  // namespace kestova::platform
