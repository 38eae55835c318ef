#include "platform/linux/linux_cgroup.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace kestova::platform {

namespace {

namespace fs = std::filesystem;

// Returns the first line of a file, or an empty text when it cannot be read.
std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Returns the folders from root/path up to root itself, the innermost first; a path that does not
// exist below root (the cgroup seen from inside a container, whose root is its own) starts at root.
std::vector<fs::path> folders_up(const fs::path& root, const std::string& path) {
  std::vector<fs::path> out;
  fs::path relative = fs::path(path).relative_path();
  std::error_code ec;
  while (!relative.empty() && !fs::is_directory(root / relative, ec)) relative = relative.parent_path();
  for (; !relative.empty(); relative = relative.parent_path()) out.push_back(root / relative);
  out.push_back(root);
  return out;
}

// Returns quota over period when both are positive numbers, else 0 (no limit).
double ratio(const std::string& quota, const std::string& period) {
  try {
    const double q = std::stod(quota), p = std::stod(period);
    return q > 0 && p > 0 ? q / p : 0.0;
  } catch (const std::exception&) {
    return 0.0;  // "max", "-1" or nothing
  }
}

// Keeps the least limit seen; 0 means none.
void keep_least(double& least, double limit) {
  if (limit > 0 && (least == 0 || limit < least)) least = limit;
}

}  // namespace

double cgroup_cpu_quota(const std::string& root, const std::string& self_cgroup) {
  std::string v2_path;
  std::string v1_path;
  bool v1 = false;
  std::istringstream lines(self_cgroup);
  for (std::string line; std::getline(lines, line);) {
    // id:controllers:path
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = path;
    std::istringstream names{std::string(controllers)};
    for (std::string name; std::getline(names, name, ',');) {
      if (name == "cpu") {
        v1 = true;
        v1_path = path;
      }
    }
  }
  double least = 0.0;
  if (v1) {
    for (const char* mount : {"cpu,cpuacct", "cpu", "cpuacct,cpu"}) {
      const fs::path hierarchy = fs::path(root) / mount;
      std::error_code ec;
      if (!fs::is_directory(hierarchy, ec)) continue;
      for (const fs::path& dir : folders_up(hierarchy, v1_path)) {
        keep_least(least, ratio(first_line(dir / "cpu.cfs_quota_us"), first_line(dir / "cpu.cfs_period_us")));
      }
      return least;
    }
  }
  if (v2_path.empty()) return least;
  for (const fs::path& dir : folders_up(root, v2_path)) {
    // "max 100000" or "QUOTA PERIOD"
    std::istringstream max(first_line(dir / "cpu.max"));
    std::string quota, period;
    max >> quota >> period;
    keep_least(least, ratio(quota, period));
  }
  return least;
}

}  // namespace kestova::platform
