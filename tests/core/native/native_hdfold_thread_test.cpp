// The hdfold atlas across its two threads on a headless lavapipe device with the validation
// layer on: a simulation thread resolves faces (new placements queue tiles under the hdfold
// mutex) while the display-owner thread renders frames that drain the queue; afterwards every
// placement's tile is in the atlas where its record says.
#include "core/host/base/env_switches.h"
#include "core/native/native_frame.h"
#include "core/native/native_hdfold.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "tests/core/native/native_test_rig.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum { FACES = NATIVE_HDFOLD_PLACEMENTS, SIDE = 24 };

// Image n: SIDE x SIDE texels of its own bytes. Read only once the threads start.
std::vector<std::vector<uint8_t>> s_images;

void register_pack(void)
{
    NativeModServices ops = {};
    ops.texpack_active = [] { return 1; };
    ops.texpack_resolve_draw = [](int tp_x, int, int, int, int, int, int, int, int, TexKey *out) {
        out->thash = (uint64_t)tp_x;
        return 1;
    };
    ops.texpack_lookup_image = [](const TexKey *key, TexPackImage *out) {
        *out = {s_images[key->thash].data(), SIDE, SIDE, 0, 0, SIDE, SIDE};
        return 1;
    };
    native_mod_services_set_ops(&ops);
}

TEST(NativeHdfoldThreads, ResolvesWhileFramesUpload)
{
    for (int n = 0; n < FACES; n++) {
        std::vector<uint8_t> im((size_t)SIDE * SIDE * 4);
        for (size_t i = 0; i < im.size(); i++)
            im[i] = (uint8_t)(n * 13 + i * 5 + 3);
        s_images.push_back(std::move(im));
    }
    env_switches_reread();
    native_hdfold_reset_for_tests();
    register_pack();
    native_rig_bring_up();
    native_rig_note_layout();

    std::atomic<int> done{0};
    std::atomic<int> wrong{0};
    std::thread sim([&] {
        const float u[3] = {0, 8, 0}, v[3] = {0, 0, 8};
        // Each face twice: the second answer is the first's placement.
        for (int n = 0; n < FACES; n++)
            for (int again = 0; again < 2; again++)
                if (native_hdfold_resolve_face(n, 0, 0, 0, 16, u, v) != n + 1) wrong++;
        done = 1;
    });
    std::string out;
    int32_t frame = 0;
    // Hang guard only: the loop ends when the resolves are done and the queue is drained.
    for (int i = 0; i < 100000 && !(done && native_hdfold_queued() == 0); i++) {
        native_scene_begin_frame(++frame);
        out += test_capture_stderr([] { native_render_frame(0, 0); });
    }
    sim.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(native_hdfold_queued(), 0);
    EXPECT_EQ(out.find("[rhi/vk] validation:"), std::string::npos) << out;

    int32_t count = 0;
    const NativeHdfoldRecord *rec = native_hdfold_slots(&count, nullptr);
    ASSERT_EQ(count, FACES);
    const std::vector<uint8_t> px = native_rig_sample_texture(native_hdfold_atlas());
    const size_t S = NATIVE_HDFOLD_ATLAS_SIZE;
    ASSERT_EQ(px.size(), S * S * 4);
    int bad_tiles = 0;
    for (int n = 0; n < FACES; n++) {
        const std::vector<uint8_t> &im = s_images[(size_t)n];
        const size_t ax = (size_t)rec[n].atlas_x, ay = (size_t)rec[n].atlas_y;
        bool same = true;
        for (int y = 0; y < SIDE && same; y++)
            for (int x = 0; x < SIDE && same; x++)
                same = memcmp(&px[((ay + y) * S + ax + x) * 4], &im[((size_t)y * SIDE + x) * 4],
                              3) == 0;
        if (!same) bad_tiles++;
    }
    EXPECT_EQ(bad_tiles, 0);
    native_rig_shut_down();
    native_mod_services_set_ops(nullptr);
}

} // namespace
