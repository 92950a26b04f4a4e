// core/platform/cpus.h: how many processors this process may run on.
#pragma once

// The number of CPUs in the calling process's affinity mask (what taskset allows), or 0 when
// it cannot be had.
int plat_affinity_cpu_count(void);
