// How many processors the process may really use: those its affinity mask allows, no
// more than its cgroup's processor quota (cgroup v2 cpu.max, v1 cpu.cfs_quota_us) grants
// it, the tightest quota on the way from its cgroup up to the root counting.
#pragma once

// At least 1.
unsigned UsableProcessors();

// Whether the cgroup's quota grants fewer processors than the affinity mask allows.
bool ProcessorQuotaApplies();
