// The terrain's fill rules and the fill picker's probes and reports, with the picker's answers
// from the test's own overlay table and an injected table of fill faces: floor flags by the
// face normal, the recorded verdict before the table, game state 15, the preview, sectors and
// faces the rules cannot tag; the probe grid's size, the nearer face under a probe and the
// "[fillpick]" and "[fillgrid" lines.
#include "core/native/game_lookups.h"
#include "core/native/game_profile.h"
#include "core/native/native_ui_services.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_fill.h"
#include "core/native/paths/terrain/terrain_geometry.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

namespace {

// Tests how low-detail terrain faces get their floor, fill and preview flags, and what the fill
// picker finds and prints for faces under its screen probes. The picker callbacks all answer from
// one shared struct, which each test edits before it calls the terrain code. Flag tests fetch a
// cached sector record and compare its faces with expected values. Probe tests follow the order of
// a frame: setup clears the probes, triangles are offered one by one, then the probe table is read
// or the report is captured from stderr.
const uint32_t LEVEL = 3;
const uint32_t GAME_STATE = 0x800757D8u;

// The picker as the test sets it.
struct Picker {
    uint32_t generation;
    int enabled, preview;
    int verdict[4]; // by face number, sector 1 only; -1 none
    FillPickTarget target;
    int targets;
};
// File scope, because the service table takes plain function pointers, which cannot carry a test
// object with them.
Picker s_picker;

uint32_t picker_generation(void)
{
    return s_picker.generation;
}
int picker_enabled(void)
{
    return s_picker.enabled;
}
int picker_preview(void)
{
    return s_picker.preview;
}
// Answers 1 for FILL, 0 for NOFILL and -1 for no recorded verdict. The range check on the face
// also keeps the index inside the four entries.
int picker_verdict(uint32_t level, int32_t sector, int32_t face)
{
    if (level != LEVEL || sector != 1 || face < 0 || face > 3) return -1;
    return s_picker.verdict[face];
}
// Counts the call even when no target is passed, so a test can tell a report that sent an empty
// target from one that sent nothing.
void picker_set_target(const FillPickTarget *t)
{
    if (t) s_picker.target = *t;
    s_picker.targets++;
}

// Face 0 leans 30 degrees off straight down, face 1 40 degrees, face 2 names vertex 7 of 4.
GfTerrainSector fill_sector()
{
    // Faces 0 and 1 sit on either side of the floor rule's limit angle. With four vertices, index
    // 7 in face 2 has no position, so no normal can be worked out for it.
    GfTerrainSector s = {};
    s.radius = 300;
    // N = (P1 - P0) x (P2 - P0) = (0, 100c, -100 x 100): tan of the lean = c / 100.
    s.lp_vertices = {{0, 0, 0}, {0, 100, 58}, {100, 0, 0}, {0, 100, 84}};
    s.lp_colours = {0x808080u};
    s.lp_faces = {{{0, 1, 2, 2}, {0, 0, 0, 0}, 1, 0, 2, 0, 0},
                  {{0, 3, 2, 2}, {0, 0, 0, 0}, 1, 0, 2, 0, 0},
                  {{0, 7, 2, 2}, {0, 0, 0, 0}, 1, 0, 2, 0, 0}};
    s.hp_offset_words = -1;
    return s;
}

// Builds the same small world for each test: level 3, a table of two identical sectors and a fill
// table that lists one face. The sector under test has index 1, which the fill table and the
// picker's verdicts both refer to.
class TerrainFill : public ::testing::Test {
  protected:
    uint32_t sector = 0, table = 0;
    void SetUp() override
    {
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        // The picker remembers its last printed pick and whether the grid census has been printed.
        // Without this reset, lines expected by one test could be held back by an earlier one.
        terrain_native_fillpick_reset_for_tests();
        s_picker = {};
        // Clearing the struct leaves 0 here, which is a recorded NOFILL and would override the
        // fill table, so each entry must be set to -1.
        for (int &v : s_picker.verdict)
            v = -1;
        NativeUiServices ui = {};
        ui.fillpick_generation = picker_generation;
        ui.fillpick_enabled = picker_enabled;
        ui.fillpick_preview_active = picker_preview;
        ui.fillpick_verdict_of = picker_verdict;
        ui.fillpick_set_target = picker_set_target;
        native_ui_services_set_ops(&ui);
        // Level, sector and face. Static storage keeps the row alive after SetUp returns, until
        // TearDown removes the table.
        static const FillFaceRow rows[] = {{LEVEL, 1, 1}};
        kelto_fill_face_set_table_for_test(rows, 1);
        gf_write32(game_profile().level_word, LEVEL);
        sector = gf_terrain_sector(fill_sector());
        // The first entry is a twin that pushes the tested sector to index 1. A mix-up of index 0
        // and 1 would then miss both the fill table's row and the verdicts.
        table = gf_terrain_sector_table({gf_terrain_sector(fill_sector()), sector});
        unsetenv("TINDREL_FILLPICK_XY");
        unsetenv("TINDREL_FILLPICK_GRID");
        // Puts the crosshair at (256, 120), the point the probe tests build their triangles
        // around.
        const TerrainProjection proj = {256.0, 256.0, 120.0, 1.0};
        terrain_native_set_projection(&proj);
    }
    void TearDown() override
    {
        unsetenv("TINDREL_FILLPICK_XY");
        unsetenv("TINDREL_FILLPICK_GRID");
        kelto_fill_face_set_table_for_test(nullptr, 0);
        native_ui_services_set_ops(nullptr);
        terrain_native_cache_reset();
        terrain_native_fillpick_reset_for_tests();
    }
    // Goes through the sector cache, so repeated calls give the same record and recompute its
    // flags only after the picker's generation has changed.
    TerrainHostSector *record()
    {
        return terrain_native_sector_lookup(gf_cpu(), sector, 0, 0, 0, 0, table, 2);
    }
};

// The order of precedence is game state 15, then a recorded verdict, then the fill table, then the
// preview for faces still untagged. A previewed face counts as filled too: in the last case face 0
// comes from the preview and face 1 from the table, so the gap count is 2.
TEST_F(TerrainFill, FlagsFromTheNormalTheVerdictsTheTableAndTheGameState)
{
    const struct {
        const char *what;
        uint32_t state;
        int verdict0, verdict1, preview;
        bool in_table;
        int fill[3], preview_flag[2]; // -1: not looked at (untagged faces keep theirs)
        uint32_t gap;
    } cases[] = {
        {"a sector outside the table", 0, -1, -1, 1, false, {0, 0, 0}, {-1, -1}, 0},
        {"the table lists face 1", 0, -1, -1, 0, true, {0, 1, 0}, {0, 0}, 1},
        {"game state 15 tags nothing", 15, -1, -1, 0, true, {0, 0, 0}, {0, 0}, 0},
        {"game state 15 over verdicts and preview", 15, 1, 1, 1, true, {0, 0, 0}, {0, 0}, 0},
        {"a recorded NOFILL beats the table", 0, -1, 0, 0, true, {0, 0, 0}, {0, 0}, 0},
        {"a recorded FILL on an unlisted face", 0, 1, -1, 0, true, {1, 1, 0}, {0, 0}, 2},
        {"the preview marks the untagged face", 0, -1, -1, 1, true, {1, 1, 0}, {1, 0}, 2},
    };
    // The cases share one cached record, so flags set by one case must be cleared by the next.
    // Face 1 is filled in the second case and has to be 0 again in the third.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gf_write32(GAME_STATE, c.state);
        s_picker.verdict[0] = c.verdict0;
        s_picker.verdict[1] = c.verdict1;
        s_picker.preview = c.preview;
        TerrainHostSector *r = record();
        // Both flags start at 1 to show the difference: the floor flag survives on a face with a
        // bad index, while the fill flag is cleared.
        r->lp_faces[2].floor_flag = 1; // what an out-of-range face had before
        r->lp_faces[2].fill_flag = 1;
        // Three null entries stand for a table that does not hold this sector, so no sector index
        // is found and nothing can be tagged.
        const uint32_t t = c.in_table ? table : gf_terrain_sector_table({0, 0, 0});
        terrain_native_fill_flags(gf_cpu(), r, t, c.in_table ? 2 : 3);
        EXPECT_EQ(r->lp_faces[0].floor_flag, 1) << "30 degrees off -z";
        EXPECT_EQ(r->lp_faces[1].floor_flag, 0) << "40 degrees off -z";
        EXPECT_EQ(r->lp_faces[2].floor_flag, 1) << "kept: an index out of range";
        for (int f = 0; f < 3; f++)
            EXPECT_EQ(r->lp_faces[f].fill_flag, c.fill[f]) << "face " << f;
        for (int f = 0; f < 2; f++)
            if (c.preview_flag[f] >= 0) {
                EXPECT_EQ(r->lp_faces[f].fill_preview, c.preview_flag[f]) << "face " << f;
            }
        EXPECT_EQ(r->gap_faces, c.gap);
    }
}

// A changed verdict alone is not noticed. The generation has to move as well, and the refresh then
// updates the existing record in place, so pointers to it stay good.
TEST_F(TerrainFill, TheSectorCacheRefreshesTheFlagsWhenThePickerMovesOn)
{
    TerrainHostSector *r = record();
    EXPECT_EQ(r->gap_faces, 1u);
    EXPECT_EQ(r->lp_faces[1].fill_flag, 1);
    EXPECT_EQ(r->lp_faces[0].floor_flag, 1);
    s_picker.verdict[1] = 0;
    EXPECT_EQ(record()->gap_faces, 1u) << "same generation: no refresh";
    s_picker.generation++;
    EXPECT_EQ(record(), r);
    EXPECT_EQ(r->gap_faces, 0u);
    EXPECT_EQ(r->lp_faces[1].fill_flag, 0);
}

// At most 4096 probes exist, the crosshair plus 4095 for the grid. Columns are kept and rows cut
// to fit: 100 columns leave 4095 / 100 = 40 rows, and 64 leave 63. If no full row fits, as with
// 5000 columns, or a size is 0, there is no grid.
TEST_F(TerrainFill, GridSizes)
{
    const struct {
        const char *grid;
        uint32_t probes;
        int columns, rows;
    } cases[] = {
        {nullptr, 1, 0, 0},
        {"100x100", 1 + 100 * 40, 100, 40},
        {"5000x1", 1, 0, 0},
        {"2x3", 7, 2, 3},
        {"0x5", 1, 0, 0},
        {"4095x1", 4096, 4095, 1},
        {"64x64", 1 + 64 * 63, 64, 63},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.grid ? c.grid : "<unset>");
        if (c.grid)
            setenv("TINDREL_FILLPICK_GRID", c.grid, 1);
        else
            unsetenv("TINDREL_FILLPICK_GRID");
        terrain_native_fillpick_setup();
        const TerrainProbeTable *t = terrain_native_fillpick_probes();
        EXPECT_EQ(t->count, c.probes);
        EXPECT_EQ(t->columns, c.columns);
        EXPECT_EQ(t->rows, c.rows);
        EXPECT_DOUBLE_EQ(t->probes[0].x, 256.0);
        EXPECT_DOUBLE_EQ(t->probes[0].y, 120.0);
        EXPECT_EQ(t->probes[t->count - 1].lp[0], -1);
    }
    setenv("TINDREL_FILLPICK_GRID", "2x3", 1);
    terrain_native_fillpick_setup();
    const TerrainProbeTable *t = terrain_native_fillpick_probes();
    EXPECT_DOUBLE_EQ(t->probes[1].x, 128.0); // column 0 of 2: a quarter across
    EXPECT_DOUBLE_EQ(t->probes[2].x, 384.0);
    // Three rows have their centres at -2/3, 0 and 2/3 of the half height 112, so the first lies
    // about 74.7 above the crosshair, at 45.3.
    EXPECT_DOUBLE_EQ(t->probes[1].y, 120.0 - 112.0 * 2 / 3);
    EXPECT_DOUBLE_EQ(t->min_x, 128.0);
    EXPECT_DOUBLE_EQ(t->max_y, 120.0 + 112.0 * 2 / 3);

    // Offsets are fractions of the half size, with negative y upwards: 256 + 0.5 x 256 = 384 and
    // 120 - 0.25 x 112 = 92.
    setenv("TINDREL_FILLPICK_XY", "0.5,-0.25", 1);
    terrain_native_fillpick_setup();
    EXPECT_DOUBLE_EQ(terrain_native_fillpick_probes()->probes[0].x, 384.0);
    EXPECT_DOUBLE_EQ(terrain_native_fillpick_probes()->probes[0].y, 92.0);
}

TEST_F(TerrainFill, AProbeOnASharedEdgeTakesTheNearerFaceTheFirstOnEqualDepth)
{
    // Two triangles whose shared edge runs through the crosshair at (256, 120).
    const struct {
        const char *what;
        double first, second; // view depths
        int32_t face;         // the winner's face id
    } cases[] = {
        {"equal depths: the first", 100, 100, 10},
        {"the second nearer", 100, 50, 11},
        {"the first nearer", 50, 100, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        terrain_native_fillpick_setup();
        // The leading 1 files the hit under lp, a 0 under hp. Sector and face id follow and come
        // back as lp[0] and lp[1].
        terrain_native_fillpick_probe(1, 1, 10, 5, 6, 246, 110, c.first, 266, 110, c.first, 246,
                                      130, c.first);
        terrain_native_fillpick_probe(1, 1, 11, 7, 8, 266, 110, c.second, 266, 130, c.second, 246,
                                      130, c.second);
        const TerrainFillProbe &p = terrain_native_fillpick_probes()->probes[0];
        EXPECT_EQ(p.lp[1], c.face);
        EXPECT_DOUBLE_EQ(p.lp_depth, c.first < c.second ? c.first : c.second);
        EXPECT_EQ(p.hp[0], -1);
    }
    // A triangle beside the probe, a degenerate one and one behind the eye leave it alone.
    terrain_native_fillpick_setup();
    terrain_native_fillpick_probe(0, 1, 2, 0, 0, 300, 100, 10, 320, 100, 10, 300, 140, 10);
    // All three points lie on y = 120 and the probe lies on that line, so an edge test without an
    // area check would accept it.
    terrain_native_fillpick_probe(0, 1, 3, 0, 0, 240, 120, 10, 260, 120, 10, 280, 120, 10);
    // One vertex at depth 0 is enough to drop the triangle. The same outline with depth 40 is
    // accepted below, which proves the depth was the reason.
    terrain_native_fillpick_probe(0, 1, 4, 0, 0, 200, 80, 0, 320, 80, 10, 256, 200, 10);
    EXPECT_EQ(terrain_native_fillpick_probes()->probes[0].hp[0], -1);
    terrain_native_fillpick_probe(0, 1, 5, 0, 0, 200, 80, 40, 320, 80, 40, 256, 200, 40);
    EXPECT_EQ(terrain_native_fillpick_probes()->probes[0].hp[1], 5);
}

TEST_F(TerrainFill, PickLineOnlyWhenThePickChanges)
{
    gf_write32(GAME_STATE, 0);
    // Plays one frame with an LP face over the crosshair and returns what was printed. An hp_depth
    // of 0 means no HP face is offered.
    auto pick = [&](int32_t face, double lp_depth, double hp_depth) {
        terrain_native_fillpick_setup();
        terrain_native_fillpick_probe(1, 1, face, 9, 0, 200, 80, lp_depth, 320, 80, lp_depth, 256,
                                      200, lp_depth);
        if (hp_depth > 0)
            terrain_native_fillpick_probe(0, 1, 4, 0, 0, 200, 80, hp_depth, 320, 80, hp_depth, 256,
                                          200, hp_depth);
        return test_capture_stderr([] { terrain_native_fillpick_report(gf_cpu()); });
    };
    EXPECT_EQ(pick(0, 100, 0), "[fillpick] level3 1 0  tag=NOFILL  lp_vz=100  hp=none\n");
    EXPECT_EQ(s_picker.target.valid, 1);
    EXPECT_EQ(s_picker.target.sector, 1);
    EXPECT_EQ(s_picker.target.lp_id2, 9);
    EXPECT_STREQ(s_picker.target.label, "level3");
    EXPECT_EQ(pick(0, 120, 0), "") << "same face, another depth";
    EXPECT_EQ(pick(1, 100, 60), "[fillpick] level3 1 1  tag=FILL  lp_vz=100  hp=s1/f4 vz=60 (in "
                                "front of LP by 40)\n");
    EXPECT_EQ(s_picker.target.hp_valid, 1);
    EXPECT_EQ(s_picker.target.hp_face, 4);
    // The generation is left alone here: the report asks for the verdict itself. The changed tag
    // brings a new line for the same face, and the star marks a tag that comes from a recorded
    // verdict.
    s_picker.verdict[1] = 0;
    EXPECT_EQ(pick(1, 100, 130), "[fillpick] level3 1 1  tag=NOFILL*  lp_vz=100  hp=s1/f4 "
                                 "vz=130 (behind LP by 30)\n");
    // Losing the HP face does not count as a new pick, so nothing is printed.
    EXPECT_EQ(pick(1, 100, 0), "");
    gf_write32(game_profile().level_word, 4);
    // Level 4 has neither a verdict nor a row in the fill table, so the tag is a plain NOFILL
    // without the star.
    EXPECT_EQ(pick(1, 100, 0), "[fillpick] level4 1 1  tag=NOFILL  lp_vz=100  hp=none\n");

    // No face under the crosshair: the picker gets an empty target, nothing is printed.
    terrain_native_fillpick_setup();
    const int targets = s_picker.targets;
    EXPECT_EQ(test_capture_stderr([] { terrain_native_fillpick_report(gf_cpu()); }), "");
    EXPECT_EQ(s_picker.targets, targets + 1);
    EXPECT_EQ(s_picker.target.valid, 0);
    EXPECT_EQ(s_picker.target.level, 4u);
}

TEST_F(TerrainFill, GridCensusOncePerRun)
{
    gf_write32(GAME_STATE, 0);
    setenv("TINDREL_FILLPICK_GRID", "2x1", 1); // probes at (128, 120) and (384, 120)
    auto frame = [] {
        terrain_native_fillpick_setup();
        // One LP face under both grid probes, an HP face over the left one, nearer.
        terrain_native_fillpick_probe(1, 1, 1, 0, 0, -100, 0, 100, 612, 0, 100, 256, 400, 100);
        terrain_native_fillpick_probe(0, 1, 6, 0, 0, 100, 100, 50, 160, 100, 50, 128, 160, 50);
        return test_capture_stderr([] { terrain_native_fillpick_report(gf_cpu()); });
    };
    // The right probe sees the LP face with nothing over it (bare=1), the left one has the HP face
    // 50 nearer (cover=1). The HP triangle misses the crosshair, hence hp=none in the pick line.
    EXPECT_EQ(frame(), "[fillgrid-hdr] level3 grid=2x1 faces=1\n"
                       "[fillgrid] level3 1 1 tag=FILL bare=1 behind=0 cover=1\n"
                       "[fillpick] level3 1 1  tag=FILL  lp_vz=100  hp=none\n");
    // The second frame is silent for two reasons: the census has already been printed, and the
    // pick has not changed.
    EXPECT_EQ(frame(), "");
}

} // namespace
