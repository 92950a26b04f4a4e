// tests/core/packs/texpack_identity_test.cpp: the identities of VRAM uploads over RefCore's real
// LIBGPU transfers and the native renderer's VRAM mirror hooks (the program's registration of
// the texture packs): slots kept and killed, the full pool, empty transfers, moves, annotations,
// and the check after a state restore against RefCore's VRAM.
#include "core/native/native_mod_services.h"
#include "core/native/vram_mirror.h"
#include "core/packs/pack_host.h"
#include "core/packs/texpack.h"
#include "core/packs/texpack_internal.h"
#include "core/runtime/discontinuity.h"
#include "refcore/refx_gpu.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// Wires the texture packs to the VRAM mirror once per process, so that LoadImage, MoveImage and
// ClearImage in the tests below end up in the texpack_on_*_locked handlers. The static flag makes
// later calls return at once, which lets every SetUp call it.
void install(void)
{
    static int done;
    if (done) return;
    done = 1;
    PackHostOps host = {};
    host.vram_mirror = [] { return (const uint16_t *)vram_shadow(); };
    packs_set_host_ops(&host);
    NativeModServices ops = {};
    ops.texpack_init = texpack_init;
    ops.texpack_on_load_locked = texpack_on_load_locked;
    ops.texpack_on_move_locked = texpack_on_move_locked;
    ops.texpack_on_clear_locked = texpack_on_clear_locked;
    native_mod_services_set_ops(&ops);
    vram_install_hooks();
}

// A copy of one live identity, so a test can go on comparing it after the lock is released and the
// pool has changed.
struct Ident {
    int slot, x, y, w, h;
    uint64_t thash;
    std::string name;
};
// Walks the pool in index order and skips dead entries, so element 0 is the live identity with the
// lowest slot, not the latest upload.
std::vector<Ident> live(void)
{
    std::vector<Ident> out;
    texpack_lock();
    for (int i = 0; i < texpack_identity_count(); i++) {
        const TexIdentity *t = texpack_identity_at(i);
        // A null name becomes an empty string, because building a std::string from a null pointer
        // is undefined.
        if (t->live) out.push_back({i, t->x, t->y, t->w, t->h, t->thash, t->name ? t->name : ""});
    }
    texpack_unlock();
    return out;
}

// The pixels depend only on size and seed, so a test can rebuild an upload later and hash it
// again. With seed 1, pixel 0 is 131 and pixel 32 is 131 + 224 + 1 = 356.
std::vector<uint16_t> pattern(int w, int h, uint16_t seed)
{
    std::vector<uint16_t> px((size_t)w * h);
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint16_t)(seed * 131 + i * 7 + (i >> 5));
    return px;
}

void load(int x, int y, int w, int h, uint16_t seed)
{
    const std::vector<uint16_t> px = pattern(w, h, seed);
    const RECT r = {(int16_t)x, (int16_t)y, (int16_t)w, (int16_t)h};
    LoadImage(&r, px.data());
}
void move(int sx, int sy, int w, int h, int dx, int dy)
{
    const RECT r = {(int16_t)sx, (int16_t)sy, (int16_t)w, (int16_t)h};
    MoveImage(&r, dx, dy);
}
void clear(int x, int y, int w, int h)
{
    const RECT r = {(int16_t)x, (int16_t)y, (int16_t)w, (int16_t)h};
    ClearImage(&r, 10, 20, 30);
}

class TexpackIdentity : public ::testing::Test {
protected:
    // The hooks must be in place before the restart. Shutting down and starting again empties the
    // pool, which the absolute counts in the tests rely on.
    void SetUp() override
    {
        install();
        test_capture_stderr([] { texpack_shutdown(); });
        test_capture_stderr([] { texpack_init(); });
    }
};

TEST_F(TexpackIdentity, SameRectangleKeepsItsSlotAndDropsTheName)
{
    load(64, 0, 16, 16, 1);
    load(128, 0, 16, 16, 2);
    ASSERT_EQ(live().size(), 2u);
    const int slot = live()[0].slot;
    load(64, 0, 16, 16, 3);
    std::vector<Ident> now = live();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].slot, slot);
    const std::vector<uint16_t> px = pattern(16, 16, 3);
    // The hash length is in bytes: 256 pixels of two bytes each make 512.
    EXPECT_EQ(now[0].thash, XXH3_64bits(px.data(), px.size() * 2)) << "the hash is recomputed";

    // A name bound to the rectangle's content now; an upload of other pixels drops it, the same
    // pixels again get it back.
    std::string log = test_capture_stderr([] { texpack_annotate(64, 0, 16, 16, "page"); });
    EXPECT_NE(log.find("[texpack] annotate page: bound to thash="), std::string::npos) << log;
    EXPECT_NE(log.find("(64,0 16x16, live entry)\n"), std::string::npos) << log;
    EXPECT_EQ(live()[0].name, "page");
    // Seed 4 changes the content, so the name goes. The binding itself outlives this, since seed 3
    // brings the name back below without another annotate call.
    load(64, 0, 16, 16, 4);
    EXPECT_EQ(live()[0].name, "");
    load(64, 0, 16, 16, 3);
    EXPECT_EQ(live()[0].name, "page");
}

TEST_F(TexpackIdentity, OverlapsKillAndEmptyTransfersLeaveTheGeneration)
{
    load(0, 256, 64, 64, 1);
    load(32, 288, 8, 8, 2); // inside the first, smaller: the first dies
    std::vector<Ident> now = live();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].x, 32);
    // The neighbours cover columns 32 to 39 and 40 to 47, so they share an edge but no pixel.
    load(40, 288, 8, 8, 3); // touching edges do not overlap
    EXPECT_EQ(live().size(), 2u);

    const uint32_t gen = texpack_generation();
    // Two cases go through LIBGPU with a zero size; the others call the handlers directly with a
    // negative size or null pixels. Several aim at the live identity at (32, 288), so a transfer
    // wrongly taken as real would show in the count as well as in the generation.
    const struct {
        const char *what;
        void (*run)(void);
    } nothing[] = {
        {"move 0 wide", [] { move(0, 0, 0, 8, 100, 100); }},
        {"move negative high", [] { texpack_on_move_locked(0, 0, 8, -1, 100, 100); }},
        {"clear 0 high", [] { clear(32, 288, 8, 0); }},
        {"clear negative wide", [] { texpack_on_clear_locked(32, 288, -4, 8); }},
        {"null upload", [] { texpack_on_load_locked(32, 288, 8, 8, nullptr, 8); }},
    };
    for (const auto &c : nothing) {
        SCOPED_TRACE(c.what);
        c.run();
        EXPECT_EQ(texpack_generation(), gen);
        EXPECT_EQ(live().size(), 2u);
    }
    clear(300, 300, 4, 4); // touches nothing, still a change of VRAM
    EXPECT_EQ(texpack_generation(), gen + 1);
    // Covers columns 36 and 37, inside the first 8 x 8 identity only, so its neighbour from column
    // 40 survives.
    clear(36, 290, 2, 2);
    EXPECT_EQ(live().size(), 1u);
}

TEST_F(TexpackIdentity, OverlappingMoveCopiesOnlyWhatLiesOutsideTheDestination)
{
    load(0, 0, 8, 8, 1);   // inside the source, clear of the destination
    load(16, 0, 8, 8, 2);  // inside the source and the destination: killed, not copied
    load(100, 0, 8, 8, 3); // outside the source
    // Source columns 0 to 31 land on 16 to 47. The identity at 0 is copied to 16, the old one at
    // 16 dies under the destination, and the one at 100 is untouched, which leaves three.
    move(0, 0, 32, 8, 16, 0);
    std::vector<Ident> now = live();
    ASSERT_EQ(now.size(), 3u);
    const std::vector<uint16_t> one = pattern(8, 8, 1);
    int at0 = 0, at16 = 0, at100 = 0;
    for (const Ident &t : now) {
        at0 += t.x == 0;
        at100 += t.x == 100;
        if (t.x == 16) {
            at16++;
            EXPECT_EQ(t.thash, XXH3_64bits(one.data(), one.size() * 2)) << "the copy carries the moved pixels' hash";
        }
    }
    // A total of 3 with one identity each at 0 and 16, as checked next, also proves that the one
    // at 100 survived.
    EXPECT_EQ(at0 + at16 + at100, 3);
    EXPECT_EQ(at0, 1);
    EXPECT_EQ(at16, 1);
}

TEST_F(TexpackIdentity, ArmedAnnotationBindsOnTheExactRectangleOnly)
{
    std::string log = test_capture_stderr([] { texpack_annotate(512, 256, 32, 16, "title_ui"); });
    EXPECT_EQ(log, "[texpack] annotate title_ui: armed for the next upload on 512,256 32x16\n");
    // Same origin and height but half the width: the annotation must stay armed for the exact
    // rectangle uploaded next.
    load(512, 256, 16, 16, 1); // another rectangle: no name
    EXPECT_EQ(live()[0].name, "");
    log = test_capture_stderr([] { load(512, 256, 32, 16, 2); });
    EXPECT_NE(log.find("[texpack] annotate title_ui: bound to thash="), std::string::npos) << log;
    EXPECT_NE(log.find("(512,256 32x16, on upload)\n"), std::string::npos) << log;
    EXPECT_EQ(live()[0].name, "title_ui");
    log = test_capture_stderr([] { load(512, 256, 32, 16, 3); });
    EXPECT_EQ(log, "") << "bound once";
    EXPECT_EQ(live()[0].name, "") << "other pixels at the rectangle get no name";
}

TEST_F(TexpackIdentity, HashMatchesRefCoresVramAtAWideStride)
{
    // 40 pixels a row from column 1000: the mirror clips to 24, the data keeps its stride of 40.
    load(1000, 100, 40, 4, 7);
    std::vector<Ident> now = live();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].w, 24);
    // The readback is packed at 24 pixels a row, so the hashes agree only if the upload's hash
    // skips the 16 clipped pixels at the end of each 40-pixel row.
    std::vector<uint16_t> back(24 * 4);
    GR_ReadVRAM(back.data(), 1000, 100, 24, 4);
    EXPECT_EQ(now[0].thash, XXH3_64bits(back.data(), back.size() * 2));
}

TEST_F(TexpackIdentity, RestoreKillsChangedAndOutOfRangeIdentities)
{
    load(0, 0, 16, 16, 1);
    load(32, 0, 16, 16, 2);
    const std::vector<uint16_t> px = pattern(40, 20, 3);
    // Called directly so that the rectangle keeps its full size instead of being clipped by the
    // mirror: it ends at column 1040 and row 520.
    texpack_on_load_locked(1000, 500, 40, 20, px.data(), 40); // past column 1023 and row 511
    ASSERT_EQ(live().size(), 3u);
    // RefCore's VRAM changes under the second one without a hook (as a restored state would).
    const std::vector<uint16_t> other = pattern(16, 16, 9);
    GR_UploadVRAM(other.data(), 0, 0, 16, 16, 32, 0);
    const uint32_t gen = texpack_generation();
    const std::string log = test_capture_stderr([] { discontinuity_notify(); });
    // The two stale entries are the overwritten one at column 32 and the one reaching past VRAM's
    // edges.
    EXPECT_NE(log.find("[texpack] guest restore: 1 entries verified live, 2 stale (killed)\n"), std::string::npos) << log;
    std::vector<Ident> now = live();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].x, 0);
    // Two identities died, yet the generation moves by one for the whole restore.
    EXPECT_EQ(texpack_generation(), gen + 1);
    test_capture_stderr([] { discontinuity_notify(); });
    EXPECT_EQ(texpack_generation(), gen + 1) << "nothing stale, nothing moves";
}

TEST_F(TexpackIdentity, FullPoolTakesSlotZeroAndSaysSoOnce)
{
    std::vector<uint16_t> px(1, 0x1234);
    test_capture_stderr([&] {
        // Each index gets its own pixel, for example 1025 goes to (1, 1), so no upload overlaps an
        // earlier one and every slot fills up. The uploads after the loop need rows 100 and 101 to
        // be still unused.
        for (int i = 0; i < TEXPACK_IDENTITIES; i++) texpack_on_load_locked(i % 1024, i / 1024, 1, 1, px.data(), 1);
    });
    ASSERT_EQ(live().size(), (size_t)TEXPACK_IDENTITIES);
    std::string log = test_capture_stderr([&] { texpack_on_load_locked(0, 100, 1, 1, px.data(), 1); });
    EXPECT_EQ(log, "[texpack] entry pool full\n");
    std::vector<Ident> now = live();
    EXPECT_EQ(now.size(), (size_t)TEXPACK_IDENTITIES);
    EXPECT_EQ(now[0].slot, 0);
    EXPECT_EQ(now[0].y, 100);
    // Another upload into the full pool stays silent, because the message was already given.
    log = test_capture_stderr([&] { texpack_on_load_locked(0, 101, 1, 1, px.data(), 1); });
    EXPECT_EQ(log, "");
}

} // namespace
