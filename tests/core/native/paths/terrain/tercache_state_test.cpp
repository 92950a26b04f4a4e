// The terrain GPU cache's draw states with the cache on (lavapipe, validation on): the live and
// staged states of canonical stamps, ring states and the scene ring, slot 511, the selection's
// failure line, the census and dumps, the floor of held states; the layouts of the uniform blocks.
#include "core/native/native_scene.h"
#include "core/native/native_scene_ring.h"
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/terrain/terrain_gpu_state.h"
#include "tests/core/native/paths/terrain/tercache_test_support.h"

namespace {

// Checks how draw states are filled, found again by stamp and reused, mostly through the selected
// state's kind, its census and the debug lines on stderr. with_cache gives each test a started
// arena set with empty states and an empty scene ring, and returns the captured output. Stamps
// filled with inter 0 pass through a staged and then a live state, while those filled with inter 1
// go into a ring of states chosen by a moving cursor. A state has to be ended before it is
// selected.
std::string with_cache(const std::function<void()> &fn)
{
    set_switch("TINDREL_TC_INITIAL_CAP", "16384");
    const std::string out = with_device([&](rhi_device *dev) {
        ASSERT_EQ(tercache_arena_start(dev), 1);
        tercache_states_reset();
        native_scene_ring_reset_for_tests();
        native_scene_reset_for_tests();
        native_scene_begin_frame(7);
        fn();
        tercache_states_reset();
        native_scene_ring_reset_for_tests();
        tercache_teardown(dev);
    });
    set_switch("TINDREL_TC_INITIAL_CAP", nullptr);
    // Tests that want debug lines set this switch before calling with_cache; dropping it here
    // keeps it from leaking into the next test.
    set_switch("TINDREL_TC_DBG", nullptr);
    return out;
}

// Writes a state with a single entry. inter 1 sends the stamp to a ring state, 0 to the staged
// canonical one.
void fill(uint32_t stamp, int inter, int slot, uint32_t flags)
{
    tercache_begin_state(stamp, inter);
    tercache_set_sector(slot, 1.0f, 2.0f, 3.0f, flags, nullptr);
    tercache_end_state();
}

// A marked scene id published to the ring, which then holds it.
uint32_t published(void)
{
    // The mark comes before the id is read, so the stamp returned is the marked one that the
    // publish puts into the ring.
    native_mark_scene_id();
    const uint32_t stamp = native_scene_id();
    EXPECT_GE(native_scene_ring_publish(1000, 1, 0.5, 1), 0);
    return stamp;
}

} // namespace

TEST(TercacheState, UniformLayouts)
{
    // Fixed byte offsets, so adding, resizing or reordering a field of the uniform block fails
    // here instead of shifting what follows it.
    EXPECT_EQ(offsetof(TerrainGlobals, sdv), 160u);
    EXPECT_EQ(offsetof(TerrainGlobals, rim_abc), 2304u);
    EXPECT_EQ(offsetof(TerrainGlobals, hd_lad), 4992u);
    EXPECT_EQ(offsetof(TerrainGlobals, hd_ent), 5008u);
    EXPECT_EQ(offsetof(TerrainGlobals, cov_cnt), 31632u);
    EXPECT_EQ(offsetof(TerrainGlobals, cov_poly), 31968u);
    EXPECT_EQ(sizeof(TerrainGlobals), 33504u);
    EXPECT_EQ(sizeof(TercacheSectorEntry), 48u);
    // 512 entries of 48 bytes make 24576, and 33504 + 24576 = 58080.
    EXPECT_EQ(sizeof(TerrainGlobals) + sizeof(TercacheSectorEntry) * TERCACHE_SECTORS, 58080u);
}

TEST(TercacheState, CanonicalStampsSelectLiveAndStaged)
{
    set_switch("TINDREL_TC_DBG", "1");
    const std::string out = with_cache([] {
        fill(6, 0, 3, 0x1007);
        // Beginning 7 moves 6 from staged to live, so both can be selected afterwards.
        fill(7, 0, 4, 0x2203);
        tercache_select_state(6);
        EXPECT_EQ(tercache_state_kind(), 2) << "the live state holds 6";
        int32_t valid, f2, f4, f200, bins[8];
        tercache_sector_census(&valid, &f2, &f4, &f200, bins);
        EXPECT_EQ(valid, 1);
        // The bits from 12 up choose the bin: 0x1007 counts in bin 1, and 0x2203 below in bin 2.
        EXPECT_EQ(bins[1], 1);
        char dump[64];
        tercache_dump_sectors(dump, sizeof dump);
        // The dump prints the slot and the low 12 bits of the flags, so 0x1007 shows as 007.
        EXPECT_STREQ(dump, " 3:007");
        tercache_select_state(7);
        EXPECT_EQ(tercache_state_kind(), 3) << "the staged state holds 7";
        EXPECT_EQ(tercache_state_nonempty(), 1);
        tercache_sector_census(&valid, &f2, &f4, &f200, bins);
        EXPECT_EQ(valid, 1);
        EXPECT_EQ(f2, 1);
        EXPECT_EQ(f4, 0);
        // 0x2203 has bits 0x200, 2 and 1 set but not 4, which is why f4 is 0 while the other
        // counts are 1.
        EXPECT_EQ(f200, 1);
        EXPECT_EQ(bins[2], 1);
        tercache_dump_sectors(dump, sizeof dump);
        EXPECT_STREQ(dump, " 4:203") << "the old entry of slot 3 was cleared";
        // A stamp that no state holds also drops the earlier selection, so kind, count and dump
        // all turn empty. 42 is the 0000002a in the line checked below.
        tercache_select_state(42);
        EXPECT_EQ(tercache_state_selected(), 0);
        EXPECT_EQ(tercache_state_kind(), 0);
        EXPECT_EQ(tercache_state_nonempty(), 0);
        tercache_dump_sectors(dump, sizeof dump);
        EXPECT_STREQ(dump, "");
    });
    EXPECT_EQ(count_lines(out, "[tc] select stamp=0000002a no state (live=00000006 "
                               "staged=00000007)"),
              1)
        << out;
}

TEST(TercacheState, SlotFiveElevenIsIgnored)
{
    with_cache([] {
        // 511 is the last index of the 512-entry table and is still refused, as is 600, which lies
        // beyond it.
        fill(9, 0, 511, 0x1);
        tercache_begin_state(9, 0);
        tercache_set_sector(600, 0, 0, 0, 1, nullptr);
        tercache_end_state();
        tercache_set_sector(2, 0, 0, 0, 1, nullptr); // no state being filled
        tercache_select_state(9);
        // Selected and non-empty are separate answers: the state for stamp 9 is found although
        // none of its entries were taken.
        EXPECT_EQ(tercache_state_selected(), 1);
        EXPECT_EQ(tercache_state_nonempty(), 0);
        int32_t valid;
        tercache_sector_census(&valid, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(valid, 0);
    });
}

TEST(TercacheState, RingStatesSkipHeldStamps)
{
    set_switch("TINDREL_TC_DBG", "1");
    std::string picks;
    const std::string out = with_cache([&] {
        const uint32_t held = published();
        fill(held, 1, 0, 1); // ring state 0, held by the ring
        // Fills the remaining ring states, which brings the cursor round to state 0.
        for (int i = 1; i < TERCACHE_RING_STATES; i++)
            fill(0x80001000u + i, 1, 0, 1); // marked ids never published

        uint32_t floor = 0;
        int have = 0, live = 0;
        tercache_states_floor(&floor, &have, &live);
        // Only the published stamp counts as held; the other ring states carry ids the scene ring
        // does not know.
        EXPECT_EQ(have, 1);
        EXPECT_EQ(live, 1);
        // The cursor is back at 0, whose stamp the ring holds: the next is taken.
        const uint32_t next = 0x80002000u;
        fill(next, 1, 5, 1);
        char want[96];
        snprintf(want, sizeof want, "[tc] state pick=1 for stamp=%08x", next);
        picks = want;
        tercache_select_state(next);
        EXPECT_EQ(tercache_state_kind(), 1);
        // Finding the held stamp again shows that the fill before it did not overwrite state 0.
        tercache_select_state(held);
        EXPECT_EQ(tercache_state_kind(), 1);
        // Clears the top bit that marks an id: 0x80002000 becomes 0x00002000.
        tercache_select_state(next & 0x7fffffffu);
        EXPECT_EQ(tercache_state_selected(), 0) << "an unmarked stamp never finds a ring state";
    });
    EXPECT_EQ(count_lines(out, picks), 1) << out;
}

TEST(TercacheState, AllRingStatesHeldTakesTheCursor)
{
    set_switch("TINDREL_TC_DBG", "1");
    std::string want_line;
    const std::string out = with_cache([&] {
        fill(0x80001000u, 1, 0, 1); // cursor moves to 1
        native_scene_ring_reset_for_tests();
        // Each fill uses a published stamp. State 0 can be taken on the last turn because its
        // first stamp was not published, and the cursor then stands at 1 again.
        for (int i = 0; i < TERCACHE_RING_STATES; i++)
            fill(published(), 1, 0, 1); // states 1..47, then 0: all held
        const uint32_t extra = 0x80002000u;
        // With no free state left the cursor's own state 1 is reused although its stamp is held,
        // so the fill still gets a state.
        fill(extra, 1, 0, 1);
        char want[96];
        snprintf(want, sizeof want, "[tc] state pick=1 for stamp=%08x", extra);
        want_line = want;
    });
    EXPECT_EQ(count_lines(out, want_line), 1) << out;
}

TEST(TercacheState, BeginFrameFillsTheCameraGlobals)
{
    set_switch("TINDREL_TC_DBG", "1");
    const std::string out = with_cache([] {
        static TercacheCamera cam{};
        // Gives the matrix the values 1 to 9 so that a swapped row or column shows: mrow1[0] must
        // be matrix[3] = 4 and mrow2[2] must be matrix[8] = 9.
        for (int i = 0; i < 9; i++)
            cam.matrix[i] = (float)(i + 1);
        cam.ofx = 160;
        cam.ofy = 120;
        // heff and h differ on purpose, since they end up in separate globals, dH and dspare.
        cam.heff = 300;
        cam.h = 256;
        cam.pos[0] = 10;
        cam.pos[1] = 20;
        cam.pos[2] = 30;
        cam.fog_scale = 1.5;
        cam.anim_alpha = 1.0;
        cam.near_z = 1.0;
        cam.lod_base = 4;
        cam.cull = 2;
        cam.variant = 0x13;
        cam.scroll[5][1] = 8.0f;
        cam.portal_count = 1;
        cam.rim_o[0][2] = 7.0;
        // Outline 1 lies beyond portal_count = 1, as cover index 2 lies beyond cover_count = 1,
        // yet the checks below expect them in the globals: the counts do not limit the copy.
        cam.rim_outline[1][3][1] = 9.0;
        cam.cover_count = 1;
        cam.cover_points[2] = 5;
        cam.cover_outline[2][4][0] = 3.0f;
        const uint32_t first = [] {
            uint32_t f = 0;
            int b = 0;
            EXPECT_EQ(tercache_range_alloc(0, 8, &f, &b), 0);
            return f;
        }();
        // Leaves one freed range for the later begins to deal with; the line checked at the end
        // reports it as released.
        tercache_range_release(0, 0, first, 8);
        for (int i = 0; i < 6; i++) {
            tercache_begin_frame(&cam, 100 + i, 0);
            tercache_set_sector(1, 0, 0, 0, 3, nullptr);
            tercache_end_state();
        }
        // Must not start a state: if it did, stamp 105 would move from staged to live and the kind
        // below would be 2.
        tercache_begin_frame(nullptr, 200, 0); // no camera: nothing
        tercache_select_state(105);
        // An ASSERT, because tercache_selected() is dereferenced right after it.
        ASSERT_EQ(tercache_state_kind(), 3);
        const TerrainGlobals &g = tercache_selected()->globals;
        EXPECT_EQ(g.mrow1[0], 4.0f);
        EXPECT_EQ(g.mrow2[2], 9.0f);
        EXPECT_EQ(g.mrow0[3], 0.0f);
        EXPECT_EQ(g.dcam_zf[0], 30.0);
        EXPECT_EQ(g.dcam_zf[1], 1.5);
        EXPECT_EQ(g.dH[0], 300.0);
        EXPECT_EQ(g.dspare[0], 256.0);
        EXPECT_EQ(g.fog[0], 4);
        EXPECT_EQ(g.fog[1], 0x13);
        EXPECT_EQ(g.fog[2], 2);
        EXPECT_EQ(g.sdv[5][1], 8.0f);
        EXPECT_EQ(g.rim_O[0][2], 7.0);
        // Outlines are stored flat with 16 points each, so outline 1, point 3 is row 19, and cover
        // outline 2, point 4 is row 36.
        EXPECT_EQ(g.rim_pv[16 + 3][1], 9.0);
        EXPECT_EQ(g.cov_abc[2][3], 5.0);
        EXPECT_EQ(g.cov_poly[32 + 4][0], 3.0f);
        EXPECT_EQ(g.hd_lad[3], 0.0f) << "no fold placements";
        char cam_text[256];
        EXPECT_GT(tercache_dump_camera(cam_text, sizeof cam_text), 0);
        EXPECT_NE(std::string(cam_text).find("cam=10,20,30 of=160.0,120.0 H=300.0 near=1.0 fog=4 "
                                              "gfl=00000013 cull=2 m0=1.000,2.000,3.000"),
                  std::string::npos)
            << cam_text;
        tercache_select_state(104);
        EXPECT_EQ(tercache_state_kind(), 2) << "the previous canonical stamp went live";
    });
    // Stamp 104 is 0x68 and the fifth of the six begins, hence ctr=5. No ring state was filled, so
    // have and live_states are 0.
    EXPECT_EQ(count_lines(out, "[tc] begin stamp=00000068 ctr=5 floor=0 have=0 live_states=0 "
                               "released=1 held=0"),
              1)
        << out;
}
