// The FOV census counted from the work pool's workers: exact sums while the switch is on,
// nothing while it is off, and the exit report's line.
#include "core/host/base/workpool.h"
#include "core/native/paths/path_camera.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>

namespace {

// One pass adds 5000 from each of 64 items to a counter, so the expected rise is 320000 per
// counter, far below the 32-bit limit.
const int ITEMS = 64, ADDS = 5000;

// The order here is the order of the report line, which ReportLine relies on when it stores i + 1
// at index i. There is no range check: i must stay below FOV_CENSUS_COUNTERS.
std::atomic<uint32_t> *counter(int i)
{
    std::atomic<uint32_t> *all[FOV_CENSUS_COUNTERS] = {
        &fov_census.raw_sat,     &fov_census.raw_sat_eff,    &fov_census.gte_sat,
        &fov_census.gte_sat_eff, &fov_census.part_cap,       &fov_census.part_cap_eff,
        &fov_census.moby_near,   &fov_census.moby_near_eff,  &fov_census.terrain_unr,
        &fov_census.terrain_unr_eff, &fov_census.sxy_bound,  &fov_census.bb_untagged,
        &fov_census.reveal_admitted, &fov_census.reveal_spec_solo};
    return all[i];
}

void add_all(int item, int, void *)
{
    // The item number shifts the starting counter so that workers meet on different counters,
    // while c still covers every index once per round.
    for (int k = 0; k < ADDS; k++)
        for (int c = 0; c < FOV_CENSUS_COUNTERS; c++)
            fov_census_count(*counter((c + item) % FOV_CENSUS_COUNTERS));
}

TEST(PathCensusThread, WorkersAddExactlyWhileOn)
{
    workpool_set_workers(8);
    // The counters are global and not cleared here, so the checks compare differences.
    uint32_t before[FOV_CENSUS_COUNTERS];
    for (int c = 0; c < FOV_CENSUS_COUNTERS; c++)
        before[c] = counter(c)->load();

    fov_census_on.store(1);
    workpool_parallel_for(ITEMS, add_all, nullptr);
    for (int c = 0; c < FOV_CENSUS_COUNTERS; c++)
        EXPECT_EQ(counter(c)->load() - before[c], (uint32_t)(ITEMS * ADDS)) << "counter " << c;

    // The same total is expected again: a pass with the switch off must add nothing.
    fov_census_on.store(0);
    workpool_parallel_for(ITEMS, add_all, nullptr);
    for (int c = 0; c < FOV_CENSUS_COUNTERS; c++)
        EXPECT_EQ(counter(c)->load() - before[c], (uint32_t)(ITEMS * ADDS)) << "counter " << c;
}

TEST(PathCensusThread, ReportLine)
{
    for (int c = 0; c < FOV_CENSUS_COUNTERS; c++)
        counter(c)->store((uint32_t)(c + 1));
    // Above 2147483647, so a signed format would print it as negative.
    counter(13)->store(4000000000u);
    EXPECT_EQ(test_capture_stderr(fov_census_report),
              "[fov-census] raw_sat=1/eff2 gte_sat=3/eff4 part_cap=5/eff6 moby_near=7/eff8"
              " terrain_unr=9/eff10 sxy_bound=11 bb_untagged=12 reveal_admitted=13"
              " reveal_spec_solo=4000000000\n");
}

} // namespace
