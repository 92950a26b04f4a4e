// The terrain's texture tracking on a guest level: the LQ change counters and the face refresh
// they cause, the scroll offsets against the tracked descriptor's two captures (both ends, the
// step that is not interpolated, the lower clamp, a tile out of range), and the texture-pack
// record export: JSON that python3 reads, PNG previews of a synthetic VRAM, the fingerprint.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/native/vram_mirror.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_textrack.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Nanoseconds in a millisecond: the capture and present times below are all in nanoseconds.
const int64_t MS = 1000000;
// SetUp and TearDown both clear these, so neither the caller's environment nor an earlier test can
// turn the export on.
const char *const SWITCHES[] = {"TINDREL_TEXPACK_RECORDS", "TINDREL_TEXPACK_RECORDS_DIR"};

// Both records span corners 0..31 inclusive, a 32 x 32 texel tile. A tpage argument packs the page
// column in its low bits and the colour depth from bit 7: 1 | 2 << 7 is x 64 with 16-bit texels.
// Only the near record takes a CLUT.
GfLqTile lq_tile(uint32_t tpage_far, uint32_t tpage_near, uint32_t clut_near = 0)
{
    GfLqTile t = {};
    t.far_record = {0, 0, 0, 31, 31, tpage_far, 0};
    t.near_record = {0, 0, clut_near, 31, 31, tpage_near, 0};
    return t;
}

// The whole tile and its four quadrants all point at the same 32 x 32 texels, so any quadrant of a
// preview shows the same picture.
GfHqTile hq_tile(uint32_t tpage, uint32_t clut)
{
    GfHqTile t = {};
    t.whole = {0, 0, clut, 31, 31, tpage, 0};
    for (auto &q : t.quadrant)
        q = {0, 0, clut, 31, 31, tpage, 0};
    return t;
}

// The code under test keeps its state in globals (cache, tracker, object captures, clocks,
// switches), so the fixture resets them both before and after each test.
class TextureTrack : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        terrain_native_textrack_reset_for_tests();
        interp_obj_reset_for_tests();
        host_set_tick_capture_ns(0);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        for (const char *s : SWITCHES)
            unsetenv(s);
        // The switches are read again after the environment changes; the tests that call setenv
        // have to do the same before they export.
        env_switches_reread();
        inter(false);
    }
    void TearDown() override
    {
        inter(false);
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        // The scroll test pins the present time, and that setting outlives the test body unless it
        // is put back here.
        interp_set_fixed_now(0);
        host_set_tick_capture_ns(0);
        interp_obj_reset_for_tests();
        terrain_native_cache_reset();
        terrain_native_textrack_reset_for_tests();
    }
    // Switches interpolation for texture animation only: vertex animation stays off either way.
    // With false, the tracker gives the canonical scroll of the current phase.
    static void inter(bool on)
    {
        terrain_inter_active = on;
        terrain_inter_tanim = on;
        terrain_inter_vanim = false;
    }
    // Writes both tables anew with n equal tiles. A second call with the same n gives the same
    // contents at another place, which the change counter test relies on.
    static void tiles(uint32_t n)
    {
        std::vector<GfLqTile> lq(n, lq_tile(1 | 2u << 7, 1 | 2u << 7));
        std::vector<GfHqTile> hq(n, hq_tile(1 | 2u << 7, 0));
        gf_terrain_lq_table(lq);
        gf_terrain_hq_table(hq);
        gf_terrain_texture_count(n);
    }
    // A tracked capture of the descriptor at time: its tile and phase word.
    static void capture(uint32_t descriptor, int64_t at_ns, uint16_t tile, uint16_t phase)
    {
        // The timestamp is set before the tick opens, so that the capture belongs to at_ns.
        host_set_tick_capture_ns(at_ns);
        interp_obj_begin_tick();
        // Two little-endian halfwords, tile first: tile 3 at phase 40 becomes 3, 0, 40, 0.
        const uint8_t bytes[4] = {(uint8_t)tile, (uint8_t)(tile >> 8), (uint8_t)phase,
                                  (uint8_t)(phase >> 8)};
        interp_obj_capture(descriptor, bytes, 4);
        interp_obj_end_tick();
    }
    // Only feeds a failure message; a file that can't be opened gives an empty string.
    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(TextureTrack, AChangedLqWordBumpsItsTileAndRefreshesTheFace)
{
    tiles(4);
    GfTerrainSector s = {};
    s.hp_vertices = {{10, 10, 10}, {20, 10, 10}, {10, 20, 10}};
    s.hp_colours_a = {0x10u};
    s.hp_colours_b = {0x20u};
    s.hp_offset_words = -1;
    GfHpFace f = {};
    // The third index is repeated, which makes the face a triangle.
    f.v[0] = 0, f.v[1] = 1, f.v[2] = f.v[3] = 2;
    // The face uses tile 2, the one whose record is changed below, so its refresh must notice that
    // change.
    f.texture = 2;
    s.hp_faces = {f};
    const uint32_t sector = gf_terrain_sector(s);
    const uint32_t table = gf_terrain_sector_table({sector});
    CPUState *cpu = gf_cpu();
    terrain_native_texture_track(cpu);
    const uint32_t lq = terrain_native_lq_table(cpu), hq = terrain_native_hq_table(cpu);
    TerrainHostSector *rec = terrain_native_sector_lookup(cpu, sector, lq, hq, 0, 0, table, 1);
    terrain_native_texture_refresh(cpu, rec, lq, hq, 0, 0);
    const uint32_t revision = rec->texture_revision;
    // The baseline is taken after a first track and refresh, so the counts from first seeing the
    // tables are left out and the checks below are relative.
    uint32_t before[4];
    for (uint32_t i = 0; i < 4; i++)
        before[i] = terrain_native_tile_change(i);
    const uint32_t global = terrain_native_lq_change();

    // The record was built with zero UVs, so this one word differs: only tile 2 may count, and the
    // global counter rises by one.
    gf_write32(terrain_native_lq_record(lq, 2, 1), 0x00000505u); // the near record's UVs
    terrain_native_texture_track(cpu);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(terrain_native_tile_change(i), before[i] + (i == 2 ? 1 : 0)) << i;
    EXPECT_EQ(terrain_native_lq_change(), global + 1);
    terrain_native_texture_refresh(cpu, rec, lq, hq, 0, 0);
    EXPECT_EQ(rec->texture_revision, revision + 1);
    EXPECT_EQ(rec->hp_faces[0].tex_change, terrain_native_tile_change(2));

    // Unchanged words: nothing moves.
    terrain_native_texture_track(cpu);
    EXPECT_EQ(terrain_native_lq_change(), global + 1);

    // The table moved: every tile counts a change.
    tiles(4);
    // Tile 2 ends two above its baseline, one for the written word and one for the move; the
    // others end one above.
    terrain_native_texture_track(cpu);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(terrain_native_tile_change(i), before[i] + (i == 2 ? 2 : 1)) << i;
}

// Phases are in quarter texels and wrap at 128, which is 32 texels. The fraction a is (now - t1) /
// period, and the scroll shown is p0 + a * step: 40 to 48 at a = 0.5 gives 44, or 11 texels.
TEST_F(TextureTrack, TheScrollFollowsTheTrackedPhases)
{
    const uint32_t period = (uint32_t)(33 * MS);
    const int64_t t0 = 1000 * MS, t1 = t0 + period;
    const struct {
        const char *what;
        uint16_t p0, p;     // the phase words of the two captures
        int64_t now;        // present time
        double shown;       // the scroll in texels: (p >> 2) + far, modulo 32
    } cases[] = {
        {"a = 0 shows the previous phase", 40, 48, t1, 40 / 4.0},
        {"a = 1 shows the current phase", 40, 48, t1 + period, 48 / 4.0},
        {"a half way", 40, 48, t1 + period / 2, 44 / 4.0},
        {"a step of 33 is not interpolated", 0, 33, t1, 33 / 4.0},
        {"a is at least -0.35", 40, 48, t1 - 10 * period, (48 - 8 * 1.35) / 4.0},
        {"wrapping backwards", 124, 4, t1, 124 / 4.0},
    };
    // Each case starts with an empty history, so the step comes from exactly the two captures made
    // below.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gf_reset();
        gf_terrain_reset();
        terrain_native_textrack_reset_for_tests();
        interp_obj_reset_for_tests();
        const uint32_t array =
            gf_terrain_anim_list(game_profile().terrain_texanim_list, {3}, {c.p});
        // The array's first entry is the descriptor's guest address, the key under which both
        // captures are filed.
        const uint32_t descriptor = gf_read32(array);
        capture(descriptor, t0, 3, c.p0);
        capture(descriptor, t1, 3, c.p);
        CPUState *cpu = gf_cpu();
        terrain_native_texture_track(cpu); // canonical: the current phase
        const TerrainScroll *s = terrain_native_scroll(3);
        ASSERT_NE(s, nullptr);
        // The offset carries the part that p >> 2 drops: phase 33 gives 8 whole texels and an
        // offset of 0.25.
        EXPECT_NEAR((c.p >> 2) + s->far_v, c.p / 4.0, 1e-5);
        interp_set_fixed_now(c.now);
        inter(true);
        terrain_native_texture_track(cpu);
        inter(false);
        s = terrain_native_scroll(3);
        ASSERT_NE(s, nullptr);
        // In the wrapping case p is 4, so p >> 2 is 1 and the expected scroll is 31 texels. The
        // modulo here would accept an offset of 30 or of -2; the two range checks that follow
        // leave only 30.
        EXPECT_NEAR(std::fmod((c.p >> 2) + s->far_v + 32.0, 32.0), std::fmod(c.shown, 32.0), 1e-5);
        EXPECT_GE((c.p >> 2) + s->far_v, 0.0);
        EXPECT_LT((c.p >> 2) + s->far_v, 32.0);
    }
}

// 128 is the first tile out of range and 300 lies well beyond it; neither may take a scroll slot,
// and asking for 128 returns null.
TEST_F(TextureTrack, ADescriptorOfTile128OrMoreIsIgnored)
{
    gf_terrain_anim_list(game_profile().terrain_texanim_list, {128, 300}, {8, 8});
    terrain_native_texture_track(gf_cpu());
    EXPECT_EQ(terrain_native_scroll_in_use(), 0);
    EXPECT_EQ(terrain_native_scroll(128), nullptr);
}

TEST_F(TextureTrack, TheRecordExportListsAtMost128TilesAsJson)
{
    const std::string dir = test_make_dir("texrec");
    const std::string file = dir + "/records.json";
    tiles(128);
    // The count is raised past the 128 tiles in the tables: the JSON must report 130 as texCnt yet
    // list only 128 entries.
    gf_terrain_texture_count(130);
    setenv("TINDREL_TEXPACK_RECORDS", file.c_str(), 1);
    env_switches_reread();
    const std::string err = test_capture_stderr([] { terrain_native_texture_records(gf_cpu()); });
    // The newline directly after the path also shows that no preview directory was reported, since
    // only the JSON switch is set.
    EXPECT_NE(err.find("[texpack-records] wrote 128 logical tiles -> " + file + "\n"),
              std::string::npos)
        << err;
    const std::string check = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                              "assert d['texCnt']==130 and len(d['tiles'])==128; "
                              "t=d['tiles'][5]; assert t['n']==5 and len(t['hq'])==4; "
                              "assert t['lq_far']['id'] is None and t['hq'][3]['q']==3\" " +
                              file;
    // The exit status is 0 only if python3 runs, the file parses and every assert holds; otherwise
    // the start of the file is printed.
    EXPECT_EQ(system(check.c_str()), 0) << slurp(file).substr(0, 400);

    // The same tables again: nothing is written.
    remove(file.c_str());
    const std::string again =
        test_capture_stderr([] { terrain_native_texture_records(gf_cpu()); });
    EXPECT_EQ(again.find("[texpack-records]"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);
}

TEST_F(TextureTrack, ThePreviewsDecodeTheVramMirror)
{
    const std::string dir = test_make_dir("texrec-png");
    // Far record: 16 bits at page (64, 0). Near record: 4 bits at page (128, 0), CLUT (0, 500).
    // HQ quadrants: 8 bits at page (192, 0), CLUT (16, 501).
    gf_terrain_lq_table({lq_tile(1 | 2u << 7, 2, 500u << 6)});
    gf_terrain_hq_table({hq_tile(3 | 1u << 7, 1 | 501u << 6)});
    gf_terrain_texture_count(1);
    // One 16-bit texel per preview rule: bit 15 alone is black at alpha 128, zero is fully
    // transparent, then opaque white, red and green.
    const uint16_t far_row[5] = {0x8000, 0x0000, 0x7FFF, 0x001F, 0x03E0};
    vram_load_image(64, 0, 5, 1, far_row);
    // Texels are packed lowest nibble first, so 0x3210 gives CLUT indices 0, 1, 2, 3 from left to
    // right: red, green, blue, then black at alpha 128.
    const uint16_t nibbles = 0x3210;
    vram_load_image(128, 0, 1, 1, &nibbles);
    const uint16_t clut4[4] = {0x001F, 0x03E0, 0x7C00, 0x8000};
    vram_load_image(0, 500, 4, 1, clut4);
    // The low byte comes first: index 1 (blue), then index 2 (red). Entry 0 of the CLUT isn't used
    // by these two texels.
    const uint16_t bytes = 0x0201;
    vram_load_image(192, 0, 1, 1, &bytes);
    const uint16_t clut8[3] = {0, 0x7C00, 0x001F};
    vram_load_image(16, 501, 3, 1, clut8);
    setenv("TINDREL_TEXPACK_RECORDS", (dir + "/r.json").c_str(), 1);
    setenv("TINDREL_TEXPACK_RECORDS_DIR", dir.c_str(), 1);
    env_switches_reread();
    const std::string err = test_capture_stderr([] { terrain_native_texture_records(gf_cpu()); });
    EXPECT_NE(err.find(", pixels -> " + dir), std::string::npos) << err;

    struct Pixel {
        const char *file;
        int x, y;
        uint8_t rgba[4];
    };
    // Pixel (32, 32) of the HQ preview is the first texel of the bottom-right quadrant, so it
    // repeats the blue of (0, 0) and shows that the quadrants are laid out in a 2 x 2 grid.
    const Pixel pixels[] = {
        {"rec00-lqfar.png", 0, 0, {0, 0, 0, 128}},   {"rec00-lqfar.png", 1, 0, {0, 0, 0, 0}},
        {"rec00-lqfar.png", 2, 0, {255, 255, 255, 255}}, {"rec00-lqfar.png", 3, 0, {255, 0, 0, 255}},
        {"rec00-lqfar.png", 4, 0, {0, 255, 0, 255}}, {"rec00-lq.png", 0, 0, {255, 0, 0, 255}},
        {"rec00-lq.png", 1, 0, {0, 255, 0, 255}},    {"rec00-lq.png", 2, 0, {0, 0, 255, 255}},
        {"rec00-lq.png", 3, 0, {0, 0, 0, 128}},      {"rec00-hq.png", 0, 0, {0, 0, 255, 255}},
        {"rec00-hq.png", 1, 0, {255, 0, 0, 255}},    {"rec00-hq.png", 32, 32, {0, 0, 255, 255}},
    };
    for (const Pixel &p : pixels) {
        SCOPED_TRACE(std::string(p.file) + " " + std::to_string(p.x));
        int w = 0, h = 0, n = 0;
        // Asking for 4 channels makes the pixel index below hold whatever channel count the PNG
        // was saved with.
        unsigned char *img = stbi_load((dir + "/" + p.file).c_str(), &w, &h, &n, 4);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(w, std::string(p.file) == "rec00-hq.png" ? 64 : 32);
        EXPECT_EQ(w, h);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(img[4 * (p.y * w + p.x) + k], p.rgba[k]) << k;
        stbi_image_free(img);
    }
}

} // namespace
