// The occlusion grid published whole: the frame function's thread takes two grids in turn while
// the simulation thread tests one rectangle. Each grid hides the rectangle under its own
// mapping; the mapping of either with the cells of the other shows it, so any visible answer is
// a grid read across two updates.
#include "core/host/base/env_switches.h"
#include "core/native/native_occlusion.h"
#include "core/native/native_prepass.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

const int GW = NATIVE_OCCL_GRID_W, GH = NATIVE_OCCL_GRID_H;

// A wall at view depth 1000 over the left or the right half; nothing drawn on the other.
std::vector<uint8_t> wall(bool left)
{
    const uint32_t near = (uint32_t)((1000.0 - 1) / 1000.0 * 16777215.0), far = 0xFFFFFFu;
    std::vector<uint8_t> px(NATIVE_OCCL_READBACK_BYTES);
    for (int r = 0; r < GH; r++)
        for (int c = 0; c < GW; c++) {
            const uint32_t d = (c < GW / 2) == left ? near : far;
            uint8_t *t = &px[(size_t)(r * GW + c) * 4];
            t[0] = (uint8_t)(d >> 16);
            t[1] = (uint8_t)(d >> 8);
            t[2] = (uint8_t)d;
            t[3] = 255;
        }
    return px;
}

// The console's 512 x 224 picture onto the unit square, moved right by offset.
NativePrepassResult mapping(float offset)
{
    NativePrepassResult m = {};
    m.valid = 1;
    m.u_scale = 1.0f / 512;
    m.u_offset = offset;
    m.v_scale = 1.0f / 224;
    return m;
}

} // namespace

TEST(NativeOcclusionThreads, ATestNeverSeesTwoGridsAtOnce)
{
    env_switches_reread();
    native_occl_reset_for_tests();
    const NativeOcclCamera cam = {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, 1};
    native_set_scene_camera(cam.v);
    // Grid A: the wall on the left, the rectangle (x 0..64) mapped to columns 0..9. Grid B: the
    // wall on the right, the rectangle mapped to columns 37..47.
    const std::vector<uint8_t> cells[2] = {wall(true), wall(false)};
    const NativePrepassResult maps[2] = {mapping(0.0f), mapping(0.6f)};
    const auto take = [&](int k) {
        native_occl_queue_camera(&maps[k], 1);
        native_occl_take_readback(1, cells[k].data(), GW, GH);
    };
    take(0);
    ASSERT_EQ(native_occlusion_test(0, 0, 64, 10, 3000, &cam), 1);
    take(1);
    ASSERT_EQ(native_occlusion_test(0, 0, 64, 10, 3000, &cam), 1);

    std::atomic<int> done{0};
    std::thread frames([&] {
        for (int i = 0; i < 20000; i++) take(i & 1);
        done.store(1, std::memory_order_release);
    });
    uint64_t tests = 0, shown = 0;
    while (!done.load(std::memory_order_acquire) || tests < 1000) {
        shown += native_occlusion_test(0, 0, 64, 10, 3000, &cam) == 0;
        tests++;
    }
    frames.join();
    EXPECT_EQ(shown, 0u) << "of " << tests << " tests";
    uint32_t counters[NATIVE_OCCL_COUNTERS];
    native_occl_counters(counters);
    EXPECT_EQ(counters[NATIVE_OCCL_HIDDEN], tests + 2);
    native_occl_reset_for_tests();
}
