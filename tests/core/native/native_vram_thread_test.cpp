// The VRAM upload queue across threads, as the ring renders use it: the simulation thread loads
// through RefCore's LIBGPU (the hooks write the mirror without the lock) and syncs under the
// native VRAM mutex, while an upload thread takes the entries under the same mutex. Each entry's
// staged pixels must be the ones of its own scene however far the loads have gone on since, and
// under ThreadSanitizer nothing the two threads share is touched unguarded.
#include "core/native/vram_mirror.h"
#include "core/runtime/vbl.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// DRAIN_EVERY stays under the queue's 64 entries.
enum { SCENES = 3000, RECTS = 4, SIDE = 32, DRAIN_EVERY = 32 };

// The pixel every load of a scene's rectangle k writes.
uint16_t pixel_of(uint32_t scene, int k)
{
    return (uint16_t)(scene * RECTS + (uint32_t)k);
}

TEST(MirrorThreads, EveryStagedEntryHoldsItsOwnScene)
{
    g_RefX_NullGPU = 1;
    memset(RefX_VRAM, 0, sizeof RefX_VRAM);
    native_vram_reset_for_tests();
    vram_install_hooks();
    GR_SetVRAMChangedHook(native_on_vram_changed);

    std::atomic<int> done{0};
    int checked = 0, full = 0, wrong = 0;
    std::thread upload([&] {
        for (;;) {
            const int last = done.load();
            native_vram_lock();
            VramUploadEntry e;
            while (native_vram_upload_take(0x7FFFFFFF, &e)) {
                if (e.full) {
                    full++;
                } else {
                    const uint8_t *block = (const uint8_t *)e.pixels;
                    uint64_t at = 0;
                    for (int i = 0; i < e.rect_count; i++) {
                        const VramRect &r = e.rects[i];
                        at = (at + 3) & ~3ull;
                        const uint16_t *px = (const uint16_t *)(block + at);
                        const int k = r.x / SIDE;
                        for (int p = 0; p < r.w * r.h; p++)
                            wrong += px[p] != pixel_of((uint32_t)e.scene_id, k);
                        at += (uint64_t)r.w * r.h * 2;
                    }
                    checked++;
                }
                native_vram_entry_free(&e);
            }
            native_vram_unlock();
            if (last) break;
            std::this_thread::yield();
        }
    });

    std::vector<uint16_t> px(SIDE * SIDE);
    for (uint32_t scene = 1; scene <= SCENES; scene++) {
        // The same rectangles every scene, so a later load overwrites what an entry staged.
        for (int k = 0; k < RECTS; k++) {
            std::fill(px.begin(), px.end(), pixel_of(scene, k));
            const RECT r = {(int16_t)(k * SIDE), (int16_t)(scene % 2 * SIDE), SIDE, SIDE};
            LoadImage(&r, px.data());
        }
        tindrel_frame = scene;
        native_vram_lock();
        native_vram_sync();
        native_vram_unlock();
        // Every so often the queue drains before the loads go on, so the upload thread takes
        // staged entries however the machine schedules it: a starved one would otherwise find
        // only the whole uploads a full queue leaves.
        if (scene % DRAIN_EVERY == 0) {
            for (;;) {
                native_vram_lock();
                const int left = native_vram_upload_count();
                native_vram_unlock();
                if (!left) break;
                std::this_thread::yield();
            }
        }
    }
    done.store(1);
    upload.join();

    EXPECT_EQ(wrong, 0) << "staged pixels of another scene";
    EXPECT_GT(checked, 0);
    EXPECT_LE(checked + full, SCENES);
    EXPECT_EQ(native_vram_upload_count(), 0) << "every entry left was taken";

    RefX_SetVRAMHooks(nullptr);
    GR_SetVRAMChangedHook(nullptr);
    native_vram_reset_for_tests();
}

} // namespace
