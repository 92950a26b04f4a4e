// core/platform/cpus.cpp: sched_getaffinity.
#include "core/platform/cpus.h"
#include <sched.h>

// Counts the calling thread's affinity mask; a failed query gives 0.
int plat_affinity_cpu_count(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}
