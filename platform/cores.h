// The processor cores this process may use, which may be fewer than the machine has: an affinity
// mask (taskset, a job's or a container's CPU set) or a CPU quota (a container's cgroup limit).
#pragma once

namespace kestova::platform {

// Returns how many cores the process may run on at once: those of its affinity mask, or fewer
// where a CPU quota grants less time than that (rounded up to whole cores); at least 1.
int usable_cores();

}  // namespace kestova::platform
