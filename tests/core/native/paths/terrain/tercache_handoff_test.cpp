// The terrain GPU cache between its two threads (lavapipe, validation on): the simulation thread
// builds, claims ranges, uploads, releases and changes level while the recording thread (the
// device's display owner) runs the service, selects states and draws the world, pre-pass and
// key kinds from them, for 300 frames each.
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/terrain/terrain_gpu_draw.h"
#include "core/native/paths/terrain/terrain_gpu_state.h"
#include "tests/core/native/paths/terrain/tercache_test_support.h"
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs the cache from two threads at once and checks that it neither stalls nor fails an
// allocation. simulate fills one state per build with freshly claimed ranges, then publishes the
// build number through latest; record loads that number, selects the state and draws from it. A
// level change goes the other way: simulate asks for it and waits until the service run by record
// has the new arenas ready. A Claim remembers what a range was allocated with, because the release
// needs the same arena, buffer, start and count.
struct Claim {
    int arena, buffer;
    uint32_t first;
    int32_t count;
};

void simulate(std::atomic<uint32_t> &latest, std::atomic<int> &done, int *levels)
{
    std::vector<Claim> claims;
    std::vector<TerrainGpuVertex> verts(96);
    for (uint32_t build = 1; build <= 300; build++) {
        if (build % 100 == 0) {
            // Comes at builds 100, 200 and 300, with 10 the first time and 52 for the other two.
            tercache_request_level(build == 100 ? 10 : 52);
            // The service builds the set on the other thread; the swap waits for it.
            while (!tercache_replacing())
                std::this_thread::yield();
            claims.clear(); // every slot is reset before a swap; the swap drops the frees
            (*levels)++;
        }
        tercache_arena_begin_build();
        uint32_t floor;
        int have, live;
        tercache_states_floor(&floor, &have, &live);
        tercache_arena_work_pending(have, floor, nullptr, nullptr);
        tercache_state_choose(build, 0);
        for (int s = 0; s < 4; s++) {
            // The counts are 24, 48, 72 and 96, so the largest just fits the 96 vertices in verts.
            // Adding s to the build number spreads the claims over the arenas.
            Claim c{(int)((build + s) % TERCACHE_ARENAS), 0, 0, 24 + 24 * s};
            // Without a range there is nothing to upload or release, so slot s gets no entry in
            // this state.
            if (tercache_range_alloc(c.arena, c.count, &c.first, &c.buffer) != 0)
                continue;
            for (TerrainGpuVertex &v : verts)
                v.face = (uint32_t)s;
            tercache_upload_vertices(c.arena, c.buffer, c.first, verts.data(), (uint32_t)c.count);
            tercache_set_sector(s, 0, 0, 0, 0x7, nullptr);
            claims.push_back(c);
        }
        tercache_end_state();
        // Leaves the newest 12 claims, three builds' worth when each allocation succeeds, and
        // frees the oldest first.
        while (claims.size() > 12) {
            const Claim &c = claims.front();
            tercache_range_release(c.arena, c.buffer, c.first, c.count);
            claims.erase(claims.begin());
        }
        // Stored after tercache_end_state; the release pairs with the acquire in record, so a
        // thread that sees this number also sees the finished state.
        latest.store(build, std::memory_order_release);
    }
    done.store(1, std::memory_order_release);
}

void record(rhi_device *dev, std::atomic<uint32_t> &latest, std::atomic<int> &done,
            int *selected)
{
    rhi_texture *target = rhi_create_render_target(dev, 32, 32);
    rhi_texture *vram = rhi_create_vram_image(dev, 1024, 512);
    rhi_texture *key = rhi_create_render_target_sampled_depth(dev, 32, 32);
    ASSERT_TRUE(target && vram && key);
    std::vector<uint16_t> zero(1024 * 512, 0);
    rhi_update_texture(dev, vram, zero.data());
    NativeLayoutParams block = {};
    block.display_w = block.clip_rows = 32;
    block.widen_scale = 1;
    block.capture = 1;
    // 300 frames are the minimum. The loop also has to outlast simulate, which waits for the
    // service called here at each level change.
    for (int frame = 0; frame < 300 || !done.load(std::memory_order_acquire); frame++) {
        ASSERT_EQ(rhi_begin_frame(dev), 1);
        tercache_level_arenas();
        // simulate can run several builds ahead between this load and the selection, so a stamp
        // may find no state; the test only asks that some frames select one.
        tercache_select_state(latest.load(std::memory_order_acquire));
        if (tercache_state_selected())
            (*selected)++;
        int32_t valid;
        tercache_sector_census(&valid, nullptr, nullptr, nullptr, nullptr);
        rhi_begin_target_pass(dev, target, 0, 0, 0, 1);
        for (uint32_t kind : {0u, 5u, 6u})
            tercache_draw(kind, &block, vram, kind == 0 ? key : nullptr,
                          kind == 0 ? key : nullptr, 0);
        rhi_end_target_pass(dev, target);
        rhi_end_frame(dev);
    }
    rhi_wait_idle(dev);
    for (rhi_texture *t : {target, vram, key})
        rhi_destroy_texture(dev, t);
}

} // namespace

TEST(TercacheHandoff, SimulationAndRecordingThreads)
{
    set_switch("TINDREL_TC_INITIAL_CAP", "16384");
    int levels = 0, selected = 0;
    const std::string out = with_device([&](rhi_device *dev) {
        ASSERT_EQ(tercache_init(dev), 1);
        // The draw counter is compared with its value at the start, so earlier draws do not count.
        const uint64_t calls = tercache_draw_calls();
        std::atomic<uint32_t> latest{0};
        std::atomic<int> done{0};
        std::thread simulation(simulate, std::ref(latest), std::ref(done), &levels);
        record(dev, latest, done, &selected);
        // levels is a plain int written by the other thread, so it may be read only after the
        // join.
        simulation.join();
        EXPECT_GT(tercache_draw_calls(), calls) << "the recording thread drew arenas";
        TercacheStats st;
        tercache_stats(&st);
        // One arena set for each of the three level requests.
        EXPECT_EQ(st.level_arena_builds, 3u);
        EXPECT_GT(st.prev_draws + st.service_calls, 0u);
        tercache_shutdown(dev);
    });
    set_switch("TINDREL_TC_INITIAL_CAP", nullptr);
    EXPECT_EQ(levels, 3);
    EXPECT_GT(selected, 0);
    EXPECT_EQ(count_lines(out, "allocation failed"), 0) << out;
}
