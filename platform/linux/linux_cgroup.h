// The CPU quota of a Linux cgroup, read from the cgroup file system; kept apart from the system
// calls so that the tests read it from a fake cgroup folder.
#pragma once

#include <string>

namespace kestova::platform {

// Returns the CPU time the process's cgroups grant, in cores (quota over period, the least along
// the cgroup's path up to the root), or 0 when none is limited. root is where the cgroup file
// system is mounted ("/sys/fs/cgroup"); self_cgroup is the text of /proc/self/cgroup. Reads
// cgroup v2's cpu.max, else cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a hierarchy
// mounted as cpu,cpuacct, cpu or cpuacct,cpu under root).
double cgroup_cpu_quota(const std::string& root, const std::string& self_cgroup);

}  // namespace kestova::platform
