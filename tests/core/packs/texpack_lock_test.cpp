// tests/core/packs/texpack_lock_test.cpp: the texpack lock under load. One thread uploads, moves
// and clears (as the simulation thread's VRAM hooks do), another resolves draws and looks up
// their images (as the render paths do), a third re-verifies after restores; a pack folder the
// test writes names one of the uploads so the lookups decode and return it.
#include "tests/core/packs/texpack_fixture.h"
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

TEST(TexpackLock, TransfersLookupsAndRestoresOnThreeThreads)
{
    texpack_test_install();
    const std::string base = test_make_dir("base");
    const std::vector<uint16_t> page = texpack_test_pattern(16, 16, 3);
    const uint64_t th = XXH3_64bits(page.data(), page.size() * 2);
    ASSERT_EQ(texpack_test_png(base + "/" + texpack_key_name("", th, 0, 0, 16, 16, 0, 16), 4, 4, 0xFF00FFFFu), 0);
    texpack_test_restart(base);

    const int rounds = 2000;
    std::atomic<int> done{0};
    std::thread sim([&] {
        std::vector<uint16_t> other = texpack_test_pattern(8, 8, 5);
        for (int i = 0; i < rounds; i++) {
            texpack_on_load_locked(64, 64, 16, 16, page.data(), 16);
            texpack_on_load_locked(200 + (i % 50), 100, 8, 8, other.data(), 8);
            texpack_on_move_locked(200, 100, 64, 8, 300, 100 + (i % 4));
            texpack_on_clear_locked(300, 100, 64, 16);
        }
        done = 1;
    });
    std::thread render([&] {
        while (!done) {
            TexKey key;
            if (texpack_active() && texpack_resolve_draw(64, 64, 0, 0, 16, 0, 0, 15, 15, &key)) {
                TexPackImage img;
                if (texpack_lookup_image(&key, &img)) { EXPECT_EQ(img.pixels[0], 255); }
                texpack_has_replacement(&key);
            }
            texpack_generation();
        }
    });
    std::string log = test_capture_stderr([&] {
        std::thread restore([&] {
            for (int i = 0; i < 50; i++) texpack_on_state_restored();
        });
        restore.join();
        sim.join();
        render.join();
    });
    // After the last round the page is live again: one more lookup finds its image.
    texpack_on_load_locked(64, 64, 16, 16, page.data(), 16);
    TexKey key;
    ASSERT_EQ(texpack_resolve_draw(64, 64, 0, 0, 16, 0, 0, 15, 15, &key), 1);
    TexPackImage img;
    ASSERT_EQ(texpack_lookup_image(&key, &img), 1);
    EXPECT_EQ(img.pixels[0], 255);
    EXPECT_NE(log.find("[texpack] guest restore:"), std::string::npos) << log;
}

} // namespace
