// The VRAM mirror against RefCore's image: random traffic through RefCore's LIBGPU (no GPU),
// the clip rules of the hooks, the changed list and its overflow, and the upload queue. Under
// AddressSanitizer a staged block that leaks fails here.
#include "core/host/base/env_switches.h"
#include "core/native/vram_mirror.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Gives each test two copies of video memory fed by the same calls. LIBGPU draws into RefX_VRAM,
// the installed hooks repeat the drawing in the mirror, and the changed hook lists the touched
// rectangles for native_vram_sync to queue. Both copies start at zero, so comparing them at any
// later point shows whether the mirror followed.
class Mirror : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The switches are read again after the two variables go, because a setting from the shell
        // or an earlier test would otherwise still count.
        unsetenv("TINDREL_VRAM_VERIFY");
        unsetenv("TINDREL_VRAM_CENSUS");
        env_switches_reread();
        g_RefX_NullGPU = 1;
        memset(RefX_VRAM, 0, sizeof RefX_VRAM);
        native_vram_reset_for_tests();
        vram_install_hooks();
        GR_SetVRAMChangedHook(native_on_vram_changed);
    }
    void TearDown() override
    {
        // The hooks come off before the reset, so that drawing in a later test cannot reach a
        // mirror it did not set up.
        RefX_SetVRAMHooks(nullptr);
        GR_SetVRAMChangedHook(nullptr);
        native_vram_reset_for_tests();
    }
    // Rows are 1024 pixels apart, so (1000, 3) is index 4072 and an x of 1024 would read the start
    // of the next row.
    static uint16_t at(int x, int y) { return vram_shadow()[y * 1024 + x]; }
    static int same_as_reference(void)
    {
        return memcmp(vram_shadow(), RefX_VRAM, sizeof RefX_VRAM) == 0;
    }
    // Takes every queued entry and frees it; the number taken.
    static int drain(void)
    {
        int n = 0;
        VramUploadEntry e;
        // A taken entry belongs to the caller, staged pixels included, so each one is freed before
        // the next take reuses e.
        while (native_vram_upload_take(0x7FFFFFFF, &e)) {
            native_vram_entry_free(&e);
            n++;
        }
        return n;
    }
};

// Pixel i in row order is seed + 7 * i, cut to 16 bits, so a test can work out any pixel from its
// place in the source. The first pixel of the second row is seed + 7 * w, which shows whether the
// unclipped width was used as the pitch.
void load(int x, int y, int w, int h, uint16_t seed)
{
    std::vector<uint16_t> px((size_t)w * h);
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint16_t)(seed + i * 7);
    const RECT r = {(int16_t)x, (int16_t)y, (int16_t)w, (int16_t)h};
    LoadImage(&r, px.data());
}

TEST_F(Mirror, RandomTrafficStaysEqualToTheReference)
{
    setenv("TINDREL_VRAM_VERIFY", "1", 1);
    env_switches_reread();
    // The fixed seed repeats the same traffic on each run with the same standard library, so a
    // failing sync number can be reached again.
    std::mt19937 rng(1234);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<uint32_t> rgba(64 * 64);
    int ops = 0, syncs = 0;
    while (ops < 10000) {
        // Mostly a few changes between syncs; now and then more than the list holds.
        const int batch = pick(0, 20) == 0 ? pick(60, 80) : pick(0, 8);
        // A framebuffer copy reaches only the changed list, so the hooks' mirror learns it at
        // the next sync: it gets a window of its own (a move out of it would carry stale pixels
        // into the mirror until then, which the verify would rightly count).
        if (pick(0, 3) == 0) {
            const int w = pick(1, 64), h = pick(1, 64);
            for (auto &p : rgba) p = (uint32_t)rng();
            // The position is picked from what is left after the size, so the copy lies wholly
            // inside the image and this step tests no clipping.
            GR_CopyRGBAFramebufferToVRAM(rgba.data(), pick(0, 1024 - w), pick(0, 512 - h), w, h,
                                         1, pick(0, 1));
            ops++;
            native_vram_sync();
            syncs++;
            ASSERT_TRUE(same_as_reference()) << "after the copy at sync " << syncs;
        }
        for (int k = 0; k < batch; k++, ops++) {
            switch (pick(0, 2)) {
            // Positions run past all four sides of the 1024 x 512 image, so cutting, wrapping and
            // negative starts all come up in the same traffic.
            case 0: load(pick(-40, 1100), pick(-20, 540), pick(1, 80), pick(1, 40), (uint16_t)pick(0, 65535)); break;
            case 1: {
                const RECT r = {(int16_t)pick(-40, 1100), (int16_t)pick(-20, 540),
                                (int16_t)pick(1, 90), (int16_t)pick(1, 60)};
                MoveImage(&r, pick(-40, 1100), pick(-20, 540));
                break;
            }
            default: {
                // Width and height may be zero here, unlike in the load and the move, so empty
                // clears are part of the traffic as well.
                const RECT r = {(int16_t)pick(-40, 1060), (int16_t)pick(-20, 530),
                                (int16_t)pick(0, 100), (int16_t)pick(0, 60)};
                ClearImage(&r, (uint8_t)pick(0, 255), (uint8_t)pick(0, 255), (uint8_t)pick(0, 255));
                break;
            }
            }
        }
        native_vram_sync();
        syncs++;
        ASSERT_TRUE(same_as_reference()) << "after sync " << syncs << " (" << ops << " operations)";
        // Without this the queue would fill up, and the syncs would go on to drop old entries
        // instead of simply adding one.
        drain();
    }
    VramVerifyCounts v;
    native_vram_verify_counts(&v);
    EXPECT_EQ(v.mismatch, 0);
    EXPECT_GT(v.matched, 1000) << "the hooks and the changed list agree on most rectangles";
    EXPECT_GT(v.shadow_only, 0) << "framebuffer copies reach only the changed list";
    EXPECT_GT(v.unverified, 0) << "some windows overflowed";
}

TEST_F(Mirror, HookClipRules)
{
    // Each row gives the load and the rectangle the journal should keep. A start past the image
    // wraps (1030 - 1024 = 6, 521 - 512 = 9), while a size that runs over is cut: 1000 + 64 passes
    // 1024 by 40, which leaves 24 columns.
    const struct {
        const char *what;
        int x, y, w, h;
        VramRect journal;
    } cases[] = {
        {"cut at the right edge", 1000, 3, 64, 2, {1000, 3, 24, 2}},
        {"x wraps", 1030, 3, 4, 2, {6, 3, 4, 2}},
        {"cut at the bottom", 0, 510, 3, 9, {0, 510, 3, 2}},
        {"y wraps", 5, 512 + 9, 2, 2, {5, 9, 2, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        native_vram_reset_for_tests();
        memset(RefX_VRAM, 0, sizeof RefX_VRAM);
        // Taking with no buffer and a maximum of 0 empties the journal, so the one entry expected
        // below comes from this case's load.
        vram_journal_take(nullptr, 0, nullptr);
        load(c.x, c.y, c.w, c.h, 100);
        VramRect j[4];
        // Starts at 1 so that the check for 0 proves the take wrote the flag.
        int overflow = 1;
        ASSERT_EQ(vram_journal_take(j, 4, &overflow), 1);
        EXPECT_EQ(overflow, 0);
        EXPECT_EQ(j[0].x, c.journal.x);
        EXPECT_EQ(j[0].y, c.journal.y);
        EXPECT_EQ(j[0].w, c.journal.w);
        EXPECT_EQ(j[0].h, c.journal.h);
        // The mirror holds what the reference image holds, with the source pitch of w.
        EXPECT_TRUE(same_as_reference());
        EXPECT_EQ(at(c.journal.x, c.journal.y), 100);
        // In the first case this is 100 + 64 * 7 = 548. Stepping the source by the 24 kept columns
        // instead would give 268.
        if (c.journal.h > 1) { EXPECT_EQ(at(c.journal.x, c.journal.y + 1), (uint16_t)(100 + c.w * 7)); }
    }
    EXPECT_EQ(at(1023, 3), 0) << "the last load wrote nothing at the right edge";
}

TEST_F(Mirror, ClearClipsAndMatchesTheReferenceFill)
{
    const RECT r = {-10, 0, 20, 2};
    ClearImage(&r, 255, 0, 8);
    // Each colour loses its low three bits: 255 gives 31 in the lowest five bits and blue 8 gives
    // 1 at bit 10, together 0x041F. The rectangle starts at -10 and is 20 wide, so columns 0 to 9
    // are filled.
    for (int x = 0; x < 10; x++) EXPECT_EQ(at(x, 0), 0x041F) << x;
    EXPECT_EQ(at(10, 0), 0);
    EXPECT_TRUE(same_as_reference());
    VramRect j[2];
    ASSERT_EQ(vram_journal_take(j, 2, nullptr), 1);
    EXPECT_EQ(j[0].x, 0);
    EXPECT_EQ(j[0].w, 10);
    // These go straight to the hook. The first starts one past the last column, the second ends
    // just before column 0 (-10 + 10 = 0), and the third has no width.
    vram_clear_image(1024, 0, 5, 5, 255, 255, 255);
    vram_clear_image(-10, 0, 10, 5, 255, 255, 255);
    vram_clear_image(0, 0, 0, 5, 255, 255, 255);
    EXPECT_EQ(vram_journal_take(j, 2, nullptr), 0) << "wholly outside or empty: nothing";
}

TEST_F(Mirror, JournalOverflowAndTake)
{
    // Six more than the journal holds. The first take returns the 64 kept entries and reports the
    // loss; it also clears the flag, so the empty take after it reports 0.
    for (int i = 0; i < 70; i++) load(i, 0, 1, 1, 1);
    VramRect j[64];
    int overflow = 0;
    EXPECT_EQ(vram_journal_take(j, 64, &overflow), 64);
    EXPECT_EQ(overflow, 1);
    EXPECT_EQ(vram_journal_take(j, 64, &overflow), 0);
    EXPECT_EQ(overflow, 0);
    for (int i = 0; i < 5; i++) load(i, 0, 1, 1, 1);
    EXPECT_EQ(vram_journal_take(j, 3, &overflow), 3);
    EXPECT_EQ(overflow, 1) << "more than max entries";
}

TEST_F(Mirror, SyncQueuesRectanglesThenFullAfterOverflow)
{
    native_vram_sync();
    EXPECT_EQ(native_vram_upload_count(), 0) << "nothing changed queues nothing";

    load(8, 4, 3, 2, 500);
    load(101, 7, 2, 1, 900);
    native_vram_sync();
    ASSERT_EQ(native_vram_upload_count(), 1);
    VramUploadEntry e;
    ASSERT_EQ(native_vram_upload_take(0, &e), 1);
    EXPECT_EQ(e.full, 0);
    ASSERT_EQ(e.rect_count, 2);
    // 3 x 2 pixels (12 bytes), then 2 x 1 pixels at the next multiple of 4 (12).
    EXPECT_EQ(e.pixel_bytes, 16u);
    EXPECT_EQ(e.pixels[0], 500);
    // The fourth staged pixel starts the second row, 500 + 3 * 7 = 521, so rows are packed at the
    // rectangle's own width. The second rectangle begins at byte 12, which is pixel 6.
    EXPECT_EQ(e.pixels[3], 500 + 21);
    EXPECT_EQ(e.pixels[6], 900);
    native_vram_entry_free(&e);

    // The loads are two columns apart, so no two rectangles touch and each needs its own place in
    // the list.
    for (int i = 0; i < 65; i++) load(i * 2, 100, 1, 1, (uint16_t)i);
    native_vram_sync();
    ASSERT_EQ(native_vram_upload_take(0, &e), 1);
    EXPECT_EQ(e.full, 1) << "the 65th rectangle makes a full sync";
    // A full entry stages no pixels, so code that takes entries must look at full before it reads
    // them.
    EXPECT_EQ(e.pixels, nullptr);
    native_vram_entry_free(&e);
    EXPECT_TRUE(same_as_reference());

    load(1, 1, 1, 1, 3);
    native_vram_sync();
    ASSERT_EQ(native_vram_upload_take(0, &e), 1);
    EXPECT_EQ(e.full, 0) << "the next sync is a rectangle one";
    EXPECT_EQ(e.rect_count, 1);
    native_vram_entry_free(&e);
}

TEST_F(Mirror, FullQueueDropsItsOldestForAFullEntry)
{
    // One sync per load queues one entry each time, which brings the queue exactly to its limit
    // before the extra load.
    for (int i = 0; i < VRAM_UPLOAD_RING; i++) {
        load(i, 0, 1, 1, (uint16_t)i);
        native_vram_sync();
    }
    EXPECT_EQ(native_vram_upload_count(), VRAM_UPLOAD_RING);
    // The count stays at the limit because the oldest entry makes room. Its rectangle would then
    // be missing from the uploads, so the new entry is a full one, which covers the lost pixels
    // too.
    load(300, 0, 2, 2, 7);
    native_vram_sync();
    EXPECT_EQ(native_vram_upload_count(), VRAM_UPLOAD_RING);
    VramUploadEntry e;
    int full = 0, n = 0;
    while (native_vram_upload_take(0, &e)) {
        n++;
        if (e.full) full++;
        if (n == VRAM_UPLOAD_RING) { EXPECT_EQ(e.full, 1) << "the newest entry uploads everything"; }
        native_vram_entry_free(&e);
    }
    EXPECT_EQ(n, VRAM_UPLOAD_RING);
    EXPECT_EQ(full, 1);
    EXPECT_TRUE(same_as_reference());
    // Queued entries left behind are freed by the reset, not leaked.
    load(0, 0, 4, 4, 1);
    native_vram_sync();
}

TEST_F(Mirror, ChangedListClipsToTheImage)
{
    // The changed list cuts but does not wrap: -5 with width 10 keeps five columns, 1020 keeps
    // four, and row 512 is dropped, where the load hook would have wrapped it to row 0.
    const struct {
        int x, y, w, h;
        int listed;
    } cases[] = {
        {-5, 0, 10, 1, 1}, {1020, 0, 10, 1, 1}, {-10, 0, 10, 1, 0}, {0, 512, 1, 1, 0},
        {0, 0, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        drain();
        native_on_vram_changed(c.x, c.y, c.w, c.h);
        native_vram_sync();
        EXPECT_EQ(drain(), c.listed);
    }
}

// Each hook and the changed list stop at the right edge: a rectangle from x 1000 that is 64
// wide keeps 24 columns, and the row below (where a spill would land at x 0) stays untouched.
TEST_F(Mirror, RightEdgeClipsKeepTheNextRowUntouched)
{
    // No source pixel is zero, so in the scan below any nonzero pixel outside rows 20 and 21 was
    // written by the operation.
    const std::vector<uint16_t> px(64 * 2, 0x1234);
    const struct {
        const char *what;
        std::function<void()> op;
    } cases[] = {
        {"load", [&] { vram_load_image(1000, 3, 64, 2, px.data()); }},
        {"clear", [] { vram_clear_image(1000, 3, 64, 2, 255, 255, 255); }},
        {"move to the edge", [] { vram_move_image(0, 20, 64, 2, 1000, 3); }},
        {"move from the edge", [] { vram_move_image(1000, 20, 64, 2, 0, 3); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        native_vram_reset_for_tests();
        vram_journal_take(nullptr, 0, nullptr);
        // Fills the two rows the moves read from. The second journal take then drops this clear's
        // entry, leaving the operation's own rectangle as the single one.
        vram_clear_image(0, 20, 1024, 2, 255, 0, 0);
        vram_journal_take(nullptr, 0, nullptr);
        c.op();
        VramRect j[2];
        ASSERT_EQ(vram_journal_take(j, 2, nullptr), 1);
        EXPECT_EQ(j[0].w, 24);
        EXPECT_EQ(j[0].h, 2);
        // Written exactly inside the kept rectangle (rows 20 and 21 hold the move's source).
        int wrong = 0;
        for (int y = 0; y < 512; y++)
            for (int x = 0; x < 1024 && y != 20 && y != 21; x++) {
                const bool inside = x >= j[0].x && x < j[0].x + 24 && y >= 3 && y < 5;
                // Counts each wrong pixel but reports just the first. A spill from row 3 would put
                // 40 pixels at x 0 to 39 of row 4, outside the kept rectangle.
                if ((at(x, y) != 0) != inside && wrong++ == 0) ADD_FAILURE() << x << "," << y;
            }
        EXPECT_EQ(wrong, 0);
    }
    drain();
    native_on_vram_changed(1000, 3, 64, 2);
    native_vram_sync();
    VramUploadEntry e;
    ASSERT_EQ(native_vram_upload_take(0, &e), 1);
    ASSERT_EQ(e.rect_count, 1);
    EXPECT_EQ(e.rects[0].x, 1000);
    EXPECT_EQ(e.rects[0].w, 24);
    EXPECT_EQ(e.pixel_bytes, 24u * 2 * 2);
    native_vram_entry_free(&e);
}

TEST_F(Mirror, VerifyLinesPrintEvery300Presents)
{
    setenv("TINDREL_VRAM_VERIFY", "1", 1);
    setenv("TINDREL_VRAM_CENSUS", "1", 1);
    env_switches_reread();
    native_vram_reset_for_tests();
    // One load and one sync per present give 300 rectangles in 300 presents, hence 1.00 for each.
    // The counters start from the reset above, so the lines come out at the last sync, still
    // inside the capture.
    const std::string out = test_capture_stderr([] {
        for (int i = 0; i < 300; i++) {
            load(i, 0, 1, 1, 1);
            native_vram_sync();
        }
    });
    EXPECT_NE(out.find("[vram-verify] presents=300 dirty=300 ops=300 matched=300 MISMATCH=0 "
                       "shadowOnly=0 opOnly=0 unverifiedWindows=0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[vram-census] presents=300 rects=1.00/present"), std::string::npos) << out;
    // The loop took nothing from the queue, so the entries left in it are freed here.
    drain();
}

} // namespace
