// The cores a process may use: the cgroup CPU quota read from fake cgroup folders (v2 and v1,
// nested limits, containers that see their own cgroup as the root), and the count on this machine.
#include "platform/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/linux_cgroup.h"

namespace kestova::platform {
namespace {

namespace fs = std::filesystem;

// A cgroup file system of its own under a fresh temporary folder: files and their contents.
class FakeCgroup {
 public:
  explicit FakeCgroup(const std::vector<std::pair<std::string, std::string>>& files)
      : root_(fs::temp_directory_path() /
              ("kestova-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::remove_all(root_);
    for (const auto& [path, text] : files) {
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path) << text << "\n";
    }
    fs::create_directories(root_);
  }
  ~FakeCgroup() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(CgroupCpuQuota, ReadsTheLeastLimitAlongTheCgroupsPath) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string self;
    double cores;
  };
  const std::vector<Case> cases = {
      {"v2 without a limit", {{"cpu.max", "max 100000"}, {"user.slice/cpu.max", "max 100000"}}, "0::/user.slice\n", 0},
      {"v2, a container of two cores seen from inside", {{"cpu.max", "200000 100000"}}, "0::/\n", 2},
      {"v2, one and a half cores", {{"a/cpu.max", "150000 100000"}}, "0::/a\n", 1.5},
      {"v2, the parent limits more than the child",
       {{"cpu.max", "max 100000"}, {"kube/cpu.max", "100000 100000"}, {"kube/pod/cpu.max", "400000 100000"}},
       "0::/kube/pod\n",
       1},
      {"v2, a path that the container's view lacks falls back to its root",
       {{"cpu.max", "300000 100000"}},
       "0::/system.slice/docker-1234.scope\n",
       3},
      {"v2, an unreadable quota is no limit", {{"cpu.max", "lots 100000"}}, "0::/\n", 0},
      {"v1 under cpu,cpuacct",
       {{"cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "200000"}, {"cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000"}},
       "12:memory:/docker/c1\n4:cpu,cpuacct:/docker/c1\n1:name=systemd:/docker/c1\n",
       2},
      {"v1 without a quota (-1)",
       {{"cpu/cpu.cfs_quota_us", "-1"}, {"cpu/cpu.cfs_period_us", "100000"}},
       "3:cpuacct,cpu:/\n",
       0},
      {"v1 and v2 both listed: the cpu controller is on v1",
       {{"cpu.max", "max 100000"}, {"cpu/cpu.cfs_quota_us", "50000"}, {"cpu/cpu.cfs_period_us", "100000"}},
       "0::/\n5:cpu:/\n",
       0.5},
      {"no cgroup file system", {}, "0::/\n", 0},
      {"no /proc/self/cgroup", {{"cpu.max", "100000 100000"}}, "", 0},
  };
  for (const Case& c : cases) {
    const FakeCgroup cgroup(c.files);
    EXPECT_DOUBLE_EQ(cgroup_cpu_quota(cgroup.root(), c.self), c.cores) << c.what;
  }
}

TEST(UsableCores, CountsTheAffinityMaskNotTheMachine) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const int all = usable_cores();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, CPU_COUNT(&before));
  // One core of those the process has: the count follows the mask of the process's main thread,
  // which this test runs on.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = usable_cores();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace kestova::platform
