// The processors of the affinity mask and the cgroup quotas that bound them.
#include "processor_quota.h"

#include <sched.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "kernel_files.h"
#include "mountinfo.h"

namespace {

// The whole processors that quota microseconds per period grant, at least 1; 0 when
// the text sets no quota.
unsigned ProcessorsOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long whole = quota / period;
  return whole < 1 ? 1 : whole > 4096 ? 4096 : static_cast<unsigned>(whole);
}

// The quota of one cgroup folder, 0 for none: v2 "max 100000" or "50000 100000",
// v1 the two files.
unsigned QuotaAt(const std::string& folder, bool version2) {
  long long quota = 0;
  long long period = 0;
  if (version2) {
    std::istringstream fields(ReadKernelFile(folder + "/cpu.max"));
    std::string first;
    if (!(fields >> first >> period) || first == "max") return 0;
    quota = std::atoll(first.c_str());
  } else {
    quota = std::atoll(ReadKernelFile(folder + "/cpu.cfs_quota_us").c_str());
    period = std::atoll(ReadKernelFile(folder + "/cpu.cfs_period_us").c_str());
  }
  return ProcessorsOf(quota, period);
}

// The tightest quota from the cgroup at path (below the hierarchy's mount) up to the root.
unsigned TightestQuota(const std::string& mountPoint, std::string path, bool version2) {
  unsigned tightest = 0;
  for (;;) {
    const unsigned quota = QuotaAt(mountPoint + path, version2);
    if (quota != 0 && (tightest == 0 || quota < tightest)) tightest = quota;
    if (path.empty() || path == "/") return tightest;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
}

unsigned QuotaProcessors() {
  const std::string mountinfo = ReadMountinfo();
  std::istringstream lines(ReadKernelFile("/proc/self/cgroup"));
  std::string line;
  unsigned tightest = 0;
  // Lines "id:controllers:path"; v2 has id 0 and no controllers.
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    MountEntry mount;
    unsigned quota = 0;
    if (controllers.empty()) {
      if (FindMountOfType(mountinfo, "cgroup2", "", &mount)) quota = TightestQuota(mount.mountPoint, path, true);
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      if (FindMountOfType(mountinfo, "cgroup", "cpu", &mount)) quota = TightestQuota(mount.mountPoint, path, false);
    }
    if (quota != 0 && (tightest == 0 || quota < tightest)) tightest = quota;
  }
  return tightest;
}

}  // namespace

namespace {

unsigned AffinityProcessors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) : 1;
}

}  // namespace

unsigned UsableProcessors() {
  unsigned processors = AffinityProcessors();
  const unsigned quota = QuotaProcessors();
  if (quota != 0 && quota < processors) processors = quota;
  return processors < 1 ? 1 : processors;
}

bool ProcessorQuotaApplies() {
  const unsigned quota = QuotaProcessors();
  return quota != 0 && quota < AffinityProcessors();
}
