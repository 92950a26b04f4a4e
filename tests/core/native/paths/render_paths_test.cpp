// The render-path framework over a real guest RAM image: the registry's intervals and marks, the
// isolation list and its setting, the frame end's census and feed audit, the hook runner with a
// fake game module, and the stand-in hooks of the feature rows.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/path_taps.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/feature_modules_internal.h"
#include "core/runtime/native_services.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/vbl.h"
#include "refcore/refx.h"
#include "refcore/refx_parser.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace {

const uint32_t BUF = 0x80100000u, BUF_END = 0x80110000u;

// Unsets the three switches these tests use and rereads, so neither the caller's environment nor
// an earlier test decides what is printed.
void clear_switches(void)
{
    unsetenv("TINDREL_RP_CENSUS");
    unsetenv("TINDREL_RENDER_PATH_FEED_ASSERT");
    unsetenv("TINDREL_RENDER_PATH_IVDUMP");
    env_switches_reread();
}

// Scene frames only move forward: each test takes fresh ones.
int32_t fresh_scene_frame(void)
{
    static int32_t next = 1000;
    return next++;
}

// The registry, the isolation list, the settings and the native flags are shared by the whole
// process, so they are reset before and after each test. frame_end() and isolate() capture what is
// printed, so a test can check it or ignore it.
class RenderPaths : public ::testing::Test {
  protected:
    void SetUp() override
    {
        clear_switches();
        render_path_reset_for_test();
        native_settings_reset_for_tests();
        game_profile_set_for_test(nullptr);
        g_native.active = 0;
        g_native.owns_display = 0;
        gf_reset();
        // Comes after gf_reset, which would otherwise wipe the buffer set here.
        gf_prim_buffer(BUF, BUF_END);
        tindrel_frame = 500;
    }
    void TearDown() override
    {
        g_native.active = 0;
        g_native.owns_display = 0;
        game_profile_set_for_test(nullptr);
        render_path_reset_for_test();
        clear_switches();
    }
    // The isolation list, its parse lines swallowed.
    static std::string isolate(const char *list)
    {
        return test_capture_stderr([&] { render_path_set_isolation(list); });
    }
    // The size may be smaller than the buffer to test the cut, but must not exceed its 128 bytes.
    static std::string describe(size_t size = 128)
    {
        char buf[128];
        render_path_describe(buf, size);
        return buf;
    }
    static std::string frame_end(void)
    {
        return test_capture_stderr([] { render_path_frame_end(); });
    }
};

// ---- Registry ----

TEST_F(RenderPaths, WithoutAListEveryPathIsEnabledAndOnlyRecordedAddressesAreKept)
{
    // Ids from 12 upwards name no path, yet they too are enabled as long as no list is set.
    for (uint32_t p : {0u, 5u, 11u, 12u, 31u, 0xFFFFFFFFu})
        EXPECT_EQ(render_path_enabled(p), 1) << p;
    EXPECT_EQ(render_path_isolating(), 0);
    render_path_add_interval(RP_MOBY, 0x80100010u, 0x80100020u);
    // The begin address belongs to the interval and the end address does not: 0x8010001F is kept
    // and 0x80100020 is dropped.
    const struct {
        uint32_t addr;
        int kept;
    } cases[] = {
        {0x8010000Fu, 0}, {0x80100010u, 1}, {0x8010001Fu, 1}, {0x80100020u, 0}, {0x80200000u, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(render_path_filter_prim(c.addr), c.kept) << std::hex << c.addr;
        // Both lookups have to agree on every address.
        EXPECT_EQ(render_path_prim_kept(c.addr), c.kept) << std::hex << c.addr;
    }
}

TEST_F(RenderPaths, IntervalsThatAreEmptyOrOverTheTableAreDropped)
{
    render_path_add_interval(RP_MOBY, 0x80100010u, 0x80100010u); // empty
    render_path_add_interval(RP_MOBY, 0x80100020u, 0x80100010u); // reversed
    size_t n = 0;
    render_path_intervals(0, &n);
    EXPECT_EQ(n, 0u);
    // The first RP_MAX_INTERVALS entries fill the table exactly with terrain; the five after them
    // carry another path, so that any surplus entry that got in would show up as a drawn flame.
    for (uint32_t i = 0; i < RP_MAX_INTERVALS + 5; i++)
        render_path_add_interval(i < RP_MAX_INTERVALS ? RP_TERRAIN : RP_FLAME, BUF + 8 * i,
                                 BUF + 8 * i + 8);
    render_path_intervals(0, &n);
    EXPECT_EQ(n, (size_t)RP_MAX_INTERVALS);
    render_path_latch_drawn();
    EXPECT_EQ(render_path_drawn_canon(RP_TERRAIN), 1);
    EXPECT_EQ(render_path_drawn_canon(RP_FLAME), 0) << "the surplus is not seen as drawn";
    EXPECT_EQ(render_path_filter_prim(BUF + 8 * RP_MAX_INTERVALS), 0);
}

// A path counts as drawn either by a mark or by an interval, and both become visible just at the
// latch. Interval path 14 shows that recording an id outside the twelve does not set a bit.
TEST_F(RenderPaths, MarksAndIntervalsLatchIntoTheDrawnMask)
{
    render_path_mark_drawn(RP_PORTAL);
    render_path_mark_drawn(12); // ignored
    render_path_add_interval(RP_SHADOW, BUF, BUF + 16);
    render_path_add_interval(14, BUF + 16, BUF + 32); // recorded, never counted as drawn
    EXPECT_EQ(render_path_drawn_canon(RP_PORTAL), 0) << "not latched yet";
    render_path_latch_drawn();
    for (uint32_t p = 0; p < 16; p++)
        EXPECT_EQ(render_path_drawn_canon(p), p == RP_PORTAL || p == RP_SHADOW) << p;
    // The drawn mask holds until the next frame end's latch.
    render_path_rollover();
    EXPECT_EQ(render_path_drawn_canon(RP_SHADOW), 1);
    // Rollover moved the interval out of the current table and nothing new was recorded, so this
    // latch leaves shadow out.
    render_path_latch_drawn();
    EXPECT_EQ(render_path_drawn_canon(RP_SHADOW), 0);
}

// The addresses of one frame are still looked up after its end. A frame that records nothing does
// not push them out; the next one that records something does, and from then on the old addresses
// are dropped.
TEST_F(RenderPaths, RolloverKeepsThePreviousTableThroughAFrameWithoutIntervals)
{
    render_path_add_interval(RP_MOBY, BUF, BUF + 16);
    frame_end();
    EXPECT_EQ(render_path_filter_prim(BUF), 1) << "the previous table is searched";
    frame_end(); // nothing recorded in this frame
    EXPECT_EQ(render_path_filter_prim(BUF), 1);
    size_t prev = 0, cur = 0;
    render_path_intervals(1, &prev);
    render_path_intervals(0, &cur);
    EXPECT_EQ(prev, 1u);
    EXPECT_EQ(cur, 0u);
    render_path_add_interval(RP_TERRAIN, BUF + 64, BUF + 80);
    frame_end();
    EXPECT_EQ(render_path_filter_prim(BUF), 0) << "a frame with intervals replaces it";
    EXPECT_EQ(render_path_filter_prim(BUF + 64), 1);
}

// Terrain holds BUF to BUF + 32 from the frame before and moby holds BUF + 16 to BUF + 48 now. At
// BUF + 16 both match and the newer moby wins; at BUF + 8 just terrain matches, which the list
// leaves out.
TEST_F(RenderPaths, TheCurrentTableIsSearchedBeforeThePreviousOne)
{
    isolate("moby");
    render_path_add_interval(RP_TERRAIN, BUF, BUF + 32);
    render_path_rollover();
    render_path_add_interval(RP_MOBY, BUF + 16, BUF + 48);
    EXPECT_EQ(render_path_filter_prim(BUF + 16), 1) << "this frame's moby interval decides";
    EXPECT_EQ(render_path_filter_prim(BUF + 8), 0) << "only the previous terrain one holds it";
}

TEST_F(RenderPaths, OverlapsGoToTheFirstRecordedAndLaterIntervalsAreSeen)
{
    isolate("moby");
    // Recorded out of address order and disjoint, then one more after the first lookups.
    render_path_add_interval(RP_MOBY, BUF + 64, BUF + 80);
    // Lies below the first interval although it was recorded later, so a lookup that relied on the
    // order of recording being the order of addresses would miss one of them.
    render_path_add_interval(RP_TERRAIN, BUF, BUF + 16);
    EXPECT_EQ(render_path_filter_prim(BUF + 64), 1);
    EXPECT_EQ(render_path_filter_prim(BUF + 8), 0);
    EXPECT_EQ(render_path_filter_prim(BUF + 32), 0);
    // Anything prepared for the first lookups has to be brought up to date when an interval is
    // added, or this address would still be unknown.
    render_path_add_interval(RP_MOBY, BUF + 32, BUF + 48);
    EXPECT_EQ(render_path_filter_prim(BUF + 32), 1) << "an interval added after a lookup";
    // An overlap: the interval recorded first decides for the shared addresses.
    render_path_add_interval(RP_MOBY, BUF + 8, BUF + 24);
    // The terrain interval covers 0 to 16 and the new moby one 8 to 24, so byte 8 goes to terrain,
    // 20 to moby, and 24 to neither.
    EXPECT_EQ(render_path_filter_prim(BUF + 8), 0) << "inside the terrain interval, first";
    EXPECT_EQ(render_path_filter_prim(BUF + 20), 1);
    EXPECT_EQ(render_path_filter_prim(BUF + 24), 0);
}

// ---- Isolation list ----

TEST_F(RenderPaths, IsolationListsParse)
{
    // One character longer than a name may be: 31 are taken as the name and the last one is read
    // as a name of its own. The row after the next shows the same split with a real name in the
    // rest.
    const std::string thirty_two(32, 'x');
    const struct {
        const char *what;
        std::string list;
        int isolating;
        const char *described;
        std::string line; // in the parse output
    } cases[] = {
        {"two paths between commas and blanks", "moby,, terrain", 1, "moby,terrain",
         "[render-paths] isolating: moby terrain\n"},
        {"every separator run", " ,cyclorama , ,sparkle,", 1, "cyclorama,sparkle",
         "isolating: cyclorama sparkle\n"},
        {"case matters", "Moby", 1, "(none)", "unknown path 'Moby'"},
        {"only unknown names", "sky hero", 1, "(none)",
         "[render-paths] isolating: (none matched — nothing will render)\n"},
        {"a name cut at 31 characters", thirty_two, 1, "(none)",
         std::string("unknown path '") + std::string(31, 'x') + "'"},
        {"the cut name's rest", std::string(31, 'q') + "moby", 1, "moby", "isolating: moby\n"},
        {"a repeated name", "glow glow", 1, "glow", "isolating: glow\n"},
        {"the empty list", "", 0, "(all)", ""},
    };
    // There is no reset between rows, so each call has to replace the list before it completely,
    // and the empty list at the end has to turn isolation off again.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = isolate(c.list.c_str());
        // A list counts as isolating as soon as it holds any name, known or not; one with unknown
        // names alone leaves every path out.
        EXPECT_EQ(render_path_isolating(), c.isolating);
        EXPECT_EQ(render_path_isolating_for_ot(), c.isolating);
        EXPECT_EQ(native_path_isolation(), c.isolating) << "the native renderer is told";
        EXPECT_EQ(describe(), c.described);
        // The line is searched for within the output, because a list with unknown names prints
        // more than one line.
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

TEST_F(RenderPaths, UnknownNamesAreReportedAndTheOthersStillApply)
{
    const std::string out = isolate("moby nonsense flame");
    // The output is compared whole: the unknown name comes first with all names that would be
    // accepted, then the line of those that were.
    EXPECT_EQ(out,
              "[render-paths] unknown path 'nonsense' (known: cyclorama,kelto,moby,terrain,shadow,"
              "flame,particles,tracer,transition,portal,glow,sparkle)\n"
              "[render-paths] isolating: moby flame\n");
    // Runs past the twelve real paths to show that with a list the higher ids are no longer
    // enabled.
    for (uint32_t p = 0; p < 14; p++)
        EXPECT_EQ(render_path_enabled(p), p == RP_MOBY || p == RP_FLAME) << p;
}

TEST_F(RenderPaths, AnIsolationListKeepsOnlyItsPathsPackets)
{
    render_path_add_interval(RP_MOBY, BUF, BUF + 16);
    render_path_add_interval(RP_TERRAIN, BUF + 16, BUF + 32);
    render_path_add_interval(13, BUF + 32, BUF + 48);
    // The list may come after the intervals; they are recorded with their path and the list is
    // applied at the lookup.
    isolate("terrain");
    EXPECT_EQ(render_path_filter_prim(BUF), 0);
    EXPECT_EQ(render_path_filter_prim(BUF + 16), 1);
    EXPECT_EQ(render_path_filter_prim(BUF + 32), 0) << "a path above 11 is never kept";
    // This address lies in no interval. Without an owner there is no path to allow it.
    EXPECT_EQ(render_path_filter_prim(BUF + 64), 0);
    // The new list has no known name. That still counts as isolating, so terrain, kept a moment
    // ago, is dropped.
    isolate("nonsense");
    EXPECT_EQ(render_path_filter_prim(BUF + 16), 0) << "an empty mask keeps nothing";
}

TEST_F(RenderPaths, TheQuietSetterLeavesTheNativeRendererAsItWas)
{
    // The quiet form sets the same mask for the packet filter but does not pass the change on to
    // the native renderer.
    test_capture_stderr([] { render_path_set_isolation_quiet("moby"); });
    EXPECT_EQ(render_path_isolating(), 1);
    EXPECT_EQ(native_path_isolation(), 0);
}

TEST_F(RenderPaths, DescribeIsCutNeverOverrun)
{
    isolate("cyclorama transition sparkle");
    char buf[16];
    // The fill character shows whether anything is written past the given size.
    memset(buf, '#', sizeof buf);
    // The size includes the closing zero, so 12 leaves 11 characters: "cyclorama," and the first
    // letter of the next name.
    render_path_describe(buf, 12);
    EXPECT_STREQ(buf, "cyclorama,t");
    EXPECT_EQ(buf[12], '#');
    // With room for the closing zero alone the text is empty but still terminated.
    render_path_describe(buf, 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(describe(), "cyclorama,transition,sparkle");
}

// "(all)" and "(none)" are texts the getter itself shows, and both are taken as no list when they
// come back through the setter. A list of unknown names is different: it isolates, and is shown as
// "(none)".
TEST_F(RenderPaths, TheSettingTurnsIsolationOnAndOff)
{
    const struct {
        const char *text;
        int isolating;
        const char *shown;
    } cases[] = {
        {"moby,terrain", 1, "moby,terrain"},
        {"(all)", 0, "(all)"},
        {"kelto", 1, "kelto"},
        {"(none)", 0, "(all)"},
        {"nonsense", 1, "(none)"},
        {"", 0, "(all)"},
        {"flame", 1, "flame"},
        {nullptr, 0, "(all)"},
    };
    // The rows switch isolation on and off in turn, so each off row has something to turn off.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        int rc = -1;
        test_capture_stderr([&] { rc = render_path_setting_set(c.text); });
        // The setter reports success for every text, including null and unknown names.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(render_path_isolating(), c.isolating);
        EXPECT_EQ(native_path_isolation(), c.isolating);
        char buf[64];
        render_path_setting_get(buf, sizeof buf);
        EXPECT_STREQ(buf, c.shown);
    }
}

TEST_F(RenderPaths, InitParsesTheListAndInstallsTheFrameEnd)
{
    const std::string out = test_capture_stderr([] { render_path_init("portal"); });
    EXPECT_EQ(out, "[render-paths] isolating: portal\n");
    EXPECT_EQ(native_path_isolation(), 1);
    EXPECT_EQ(native_get_frame_end_hook(), &render_path_frame_end);
    // Isolation was on from the line before, so this shows that a null list really clears it in
    // the renderer as well.
    render_path_init(nullptr); // no options: the renderer is told it is not isolating
    EXPECT_EQ(native_path_isolation(), 0);
    render_path_init("");
    EXPECT_EQ(render_path_isolating(), 0);
}

// ---- Frame end ----

int g_order[8], g_order_n;
// The three callbacks write their own number into the shared g_order, which then shows both the
// order and how often each one ran.
void note_canon(void)
{
    g_order[g_order_n++] = 1;
}
void note_sky(void)
{
    g_order[g_order_n++] = 2;
}
void note_ui(void)
{
    g_order[g_order_n++] = 3;
}

TEST_F(RenderPaths, TheFrameEndRunsItsOpsInOrderAfterTheRollover)
{
    // The counter outlives a test run in the same process, so it starts from 0 here.
    g_order_n = 0;
    const PathFrameEndOps ops = {note_canon, note_sky, note_ui};
    path_frame_end_set_ops(&ops);
    render_path_add_interval(RP_MOBY, BUF, BUF + 8);
    frame_end();
    ASSERT_EQ(g_order_n, 3);
    EXPECT_EQ(g_order[0], 1);
    EXPECT_EQ(g_order[1], 2);
    EXPECT_EQ(g_order[2], 3);
    // Null entries are skipped: just the middle callback runs, which takes the count from 3 to 4.
    const PathFrameEndOps partial = {nullptr, note_sky, nullptr};
    path_frame_end_set_ops(&partial);
    frame_end();
    EXPECT_EQ(g_order_n, 4);
    // Without a table the frame end still does its own work, and the count stays at 4.
    path_frame_end_set_ops(nullptr);
    frame_end();
    EXPECT_EQ(g_order_n, 4);
}

TEST_F(RenderPaths, CensusLinesCoverTheirFrames)
{
    const struct {
        const char *census;
        // Both ends of the range are printed. A row with 0 in both prints nothing: a reversed
        // range, a leading minus, an empty text or letters.
        uint32_t first_printed, last_printed; // 0, 0: none of 9..13
    } cases[] = {
        {"11", 11, 11}, {"10-12", 10, 12}, {"12-10", 0, 0}, {"-3", 0, 0}, {"", 0, 0}, {"x", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.census);
        setenv("TINDREL_RP_CENSUS", c.census, 1);
        env_switches_reread();
        // Each row starts with an empty registry after its switch has been reread.
        render_path_reset_for_test();
        // The frames reach one past the widest range on either side, so 9 and 13 check that the
        // range stops where it should.
        for (uint32_t f = 9; f <= 13; f++) {
            tindrel_frame = f;
            const std::string out = frame_end();
            const bool want = c.first_printed && f >= c.first_printed && f <= c.last_printed;
            EXPECT_EQ(out.find("[rp-census f=" + std::to_string(f) + " CANON]") !=
                          std::string::npos,
                      want)
                << f << ": " << out;
        }
    }
}

TEST_F(RenderPaths, CensusLineNamesDrawnPathsAndTaggedTriangles)
{
    setenv("TINDREL_RP_CENSUS", "7", 1);
    env_switches_reread();
    tindrel_frame = 7;
    const int32_t scene = fresh_scene_frame();
    // All three feeds go into one scene. They are given in another order than the line prints
    // them, since the line goes by path number, and group 12 belongs to no path and is counted as
    // untagged.
    gf_scene_feed(scene, SCENE_GROUP_PARTICLE, 3);
    gf_scene_feed(scene, SCENE_GROUP_MOBY, 2);
    gf_scene_feed(scene, 12, 1);
    render_path_add_interval(RP_MOBY, BUF, BUF + 8);
    // Drawn and fed are separate lists: sparkle is marked but fed no triangles, so it is named
    // just in the first part, while particles appears just in the second.
    render_path_mark_drawn(RP_SPARKLE);
    const std::string out = frame_end();
    EXPECT_NE(out.find("[rp-census f=7 CANON] drawn: moby sparkle | tris: moby=2 particles=3 "
                       "untagged=1 scene=" +
                       std::to_string(scene) + "\n"),
              std::string::npos)
        << out;
}

// A scene group can be accepted by several paths, and it is enough that one of them was drawn.
// Here glow answers for the particle group and an interval for terrain, so of the three fed groups
// the flame alone is reported.
TEST_F(RenderPaths, FeedAuditChargesTheFirstAcceptedPathOncePerScene)
{
    const int32_t scene = fresh_scene_frame();
    gf_scene_feed(scene, SCENE_GROUP_PARTICLE, 4); // particles, glow, sparkle
    gf_scene_feed(scene, SCENE_GROUP_FLAME, 2);
    gf_scene_feed(scene, SCENE_GROUP_TERRAIN, 5);
    render_path_mark_drawn(RP_GLOW); // covers group 5
    render_path_add_interval(RP_TERRAIN, BUF, BUF + 8);
    tindrel_frame = 41;
    std::string out = frame_end();
    EXPECT_EQ(out, "[render-paths] DEFECT f=41 path=flame fed 2 native tris with no polybuf "
                   "interval and no render_path_mark_drawn; sub-tick presents drop it\n");
    // The same scene at the next frame end is not audited again.
    EXPECT_EQ(frame_end(), "");
    out = test_capture_stderr([] { render_path_audit_report(); });
    EXPECT_EQ(out, "render-paths: feed audit: fed_path_frames=3 unmarked_path_frames=1 "
                   "flame=1(2 tris)\n");
    // A new scene that feeds particles with none of the three drawn is charged to particles; the
    // flame's second unmarked frame prints nothing without the assert switch.
    const int32_t next = fresh_scene_frame();
    // The marks and intervals of the first frame are gone by now, so neither group has a drawn
    // path.
    gf_scene_feed(next, SCENE_GROUP_PARTICLE, 6);
    gf_scene_feed(next, SCENE_GROUP_FLAME, 1);
    out = frame_end();
    EXPECT_EQ(out.find("path=flame"), std::string::npos) << out;
    EXPECT_NE(out.find("path=particles fed 6 native tris"), std::string::npos) << out;
    out = test_capture_stderr([] { render_path_audit_report(); });
    // The totals go on from the first scene: fed 3 + 2 = 5, unmarked 1 + 2 = 3, and flame 2 + 1 =
    // 3 triangles. The flame's second frame is counted although no line was printed for it.
    EXPECT_EQ(out, "render-paths: feed audit: fed_path_frames=5 unmarked_path_frames=3 "
                   "flame=2(3 tris) particles=1(6 tris)\n");
}

// With nothing audited the line still appears, with zero counts and no path names after them.
TEST_F(RenderPaths, TheExitLineWithoutAudits)
{
    EXPECT_EQ(test_capture_stderr([] { render_path_audit_report(); }),
              "render-paths: feed audit: fed_path_frames=0 unmarked_path_frames=0\n");
}

TEST_F(RenderPaths, IntervalDumpPrintsOnlyItsFrame)
{
    setenv("TINDREL_RENDER_PATH_IVDUMP", "77", 1);
    env_switches_reread();
    // One frame early, so a valid interval must leave the output empty.
    tindrel_frame = 76;
    std::string out =
        test_capture_stderr([] { render_path_add_interval(RP_TRACER, BUF, BUF + 4); });
    EXPECT_EQ(out, "");
    tindrel_frame = 77;
    out = test_capture_stderr([] {
        render_path_add_interval(RP_TRACER, 0x80100010u, 0x80100024u);
        render_path_add_interval(RP_TRACER, BUF, BUF); // not accepted: not printed
    });
    EXPECT_EQ(out, "[render-paths] ivdump f=77 path=tracer [0x80100010,0x80100024)\n");
}

using RenderPathsDeathTest = RenderPaths;

// The abort happens in a child process, and the parent checks the child's error output against the
// pattern. The switch is set inside the block and so in the child alone.
TEST_F(RenderPathsDeathTest, TheAssertSwitchAbortsAfterTheDefectLine)
{
    // In this style the child starts the program anew and runs just this test up to the block,
    // instead of going on from a fork of the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("TINDREL_RENDER_PATH_FEED_ASSERT", "1", 1);
            env_switches_reread();
            gf_scene_feed(fresh_scene_frame(), SCENE_GROUP_SHADOW, 3);
            tindrel_frame = 90;
            render_path_frame_end();
        },
        "DEFECT f=90 path=shadow fed 3 native tris .*sub-tick presents drop it");
    // "0..." is off.
    setenv("TINDREL_RENDER_PATH_FEED_ASSERT", "0x", 1);
    // The first character decides, so "0x" is off: the line is still printed, but the frame end
    // returns and the test goes on.
    env_switches_reread();
    gf_scene_feed(fresh_scene_frame(), SCENE_GROUP_SHADOW, 3);
    EXPECT_NE(frame_end().find("DEFECT"), std::string::npos);
}

// ---- The hook runner ----

uint32_t g_seen_native, g_seen_verify;
int g_verify, g_extra, g_pre_calls;
// The descriptor takes plain function pointers, so the answers come from globals that each row of
// a test sets before the run.
int verify_on(void)
{
    return g_verify;
}
int extra_on(void)
{
    return g_extra;
}
// Keeps the two flags the runner passes on, so a test can compare them with the ones returned to
// the caller.
void pre_call(CPUState *, uint32_t native, uint32_t verify)
{
    g_pre_calls++;
    g_seen_native = native;
    g_seen_verify = verify;
}

const uint32_t DRAW = 0x80031000u;
const GfVertex TRI[3] = {{-512, -512, 0, 0, 0x5A}, {10, 0, 0, 0, 0}, {0, 10, 0, 0, 0}};
const GfVertex QUAD[4] = {{0, 0, 0, 0, 1}, {10, 0, 0, 0, 2}, {0, 10, 0, 0, 3}, {10, 10, 0, 0, 4}};

// A game draw function writing two flat triangles through the cursor.
void two_triangles(CPUState *, uint32_t)
{
    // Each flat triangle is a tag and four words, 20 bytes, so a run of this function moves the
    // cursor by 40.
    gf_poly(0, TRI);
    gf_poly(0, TRI);
}
int g_override_calls;
// Writes a packet of another size than the game's function, 36 bytes, so the cursor alone shows
// which of the two ran.
void override_draw(CPUState *, uint32_t)
{
    g_override_calls++;
    gf_poly(GF_GOURAUD | GF_QUAD, QUAD);
}

// Runs path_srend_run on a fake game function at DRAW. A run leaves the state busy until
// path_srend_done is called, so every successful run in these tests needs its done before the
// next.
class HookRunner : public RenderPaths {
  protected:
    void SetUp() override
    {
        RenderPaths::SetUp();
        g_verify = g_extra = g_pre_calls = 0;
        g_override_calls = 0;
        // 99 is neither of the values the runner can pass, so a call that never came is not
        // mistaken for one with 0.
        g_seen_native = g_seen_verify = 99;
        state_ = {};
        // The descriptor points to state_, and copies of it point to the same one; that is what
        // lets a copy find the state busy.
        desc_ = {RP_MOBY, "test.srend", nullptr, verify_on, extra_on, pre_call, &state_, 0};
        gf_fake_function(DRAW, two_triangles);
    }
    // The outputs are the cursor before the draw, the cursor after it, whether the native renderer
    // wants it, and whether verification does.
    int run(const SrendDesc &d, uint32_t out[4])
    {
        return path_srend_run(gf_cpu(), DRAW, &d, &out[0], &out[1], &out[2], &out[3]);
    }
    SrendState state_;
    SrendDesc desc_;
};

// One wish is enough to run the draw: the native renderer, verification, another consumer or an
// isolation list. The list need not name the draw's own path, as the flame row shows for a moby
// draw. SREND_NO_ISOLATION_RUN takes the list out of these reasons and leaves the others.
TEST_F(HookRunner, RunsOnlyWhenSomebodyWantsTheDraw)
{
    const struct {
        const char *what;
        int native, verify, extra;
        const char *list;
        uint32_t flags;
        int ran;
    } cases[] = {
        {"nobody", 0, 0, 0, nullptr, 0, 0},
        {"the native renderer", 1, 0, 0, nullptr, 0, 1},
        {"verification", 0, 1, 0, nullptr, 0, 1},
        {"another consumer", 0, 0, 1, nullptr, 0, 1},
        {"an isolation list", 0, 0, 0, "flame", 0, 1},
        {"an isolation list alone, not for this draw", 0, 0, 0, "moby", SREND_NO_ISOLATION_RUN, 0},
        {"isolation and verification, not for this draw", 0, 1, 0, "moby", SREND_NO_ISOLATION_RUN,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        render_path_reset_for_test();
        isolate(c.list);
        g_native.active = g_native.owns_display = (uint8_t)c.native;
        g_verify = c.verify;
        g_extra = c.extra;
        g_pre_calls = 0;
        state_ = {};
        // A copy, so the flag of one row does not reach the next; the busy state is still shared
        // with desc_.
        SrendDesc d = desc_;
        d.flags = c.flags;
        const uint32_t before = gf_prim_cursor();
        // The counter keeps growing over the rows, so the check uses the difference.
        const int dispatched = gf_calls(DRAW).dispatched;
        // 7 stands for a value that was not written, which a refused run has to leave in all four
        // places.
        uint32_t out[4] = {7, 7, 7, 7};
        EXPECT_EQ(run(d, out), c.ran);
        EXPECT_EQ(gf_calls(DRAW).dispatched - dispatched, c.ran);
        EXPECT_EQ(g_pre_calls, c.ran);
        size_t n = 0;
        render_path_intervals(0, &n);
        EXPECT_EQ(n, (size_t)c.ran);
        if (!c.ran) {
            for (uint32_t v : out)
                EXPECT_EQ(v, 7u) << "outputs untouched";
            // A refused run must not leave the state taken either, since its caller has no reason
            // to call done.
            EXPECT_EQ(state_.busy, 0);
            continue;
        }
        EXPECT_EQ(out[0], before);
        // 2 * 5 * 4 = 40 bytes.
        EXPECT_EQ(out[1], before + 2 * 5 * 4) << "two packets of a tag and four words";
        EXPECT_EQ(out[2], (uint32_t)c.native);
        EXPECT_EQ(out[3], (uint32_t)c.verify);
        EXPECT_EQ(g_seen_native, (uint32_t)c.native);
        EXPECT_EQ(g_seen_verify, (uint32_t)c.verify);
        EXPECT_EQ(state_.busy, 1) << "busy until done";
        EXPECT_EQ(path_srend_done(&d), 1);
        EXPECT_EQ(state_.busy, 0);
    }
}

TEST_F(HookRunner, TheIntervalIsTheCursorBeforeAndAfter)
{
    g_extra = 1;
    // Another buffer than the fixture's, so the recorded addresses must come from the cursor and
    // not from a fixed place.
    gf_prim_buffer(0x80120100u, 0x80121000u);
    uint32_t out[4];
    ASSERT_EQ(run(desc_, out), 1);
    path_srend_done(&desc_);
    size_t n = 0;
    const PolybufInterval *iv = render_path_intervals(0, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(iv[0].path, (uint32_t)RP_MOBY);
    EXPECT_EQ(iv[0].begin, 0x80120100u);
    // 0x80120100 + 40 = 0x80120128, the first byte after the second packet.
    EXPECT_EQ(iv[0].end, 0x80120128u);
    // A draw that writes nothing (a full buffer) runs but records no interval.
    gf_prim_buffer(0x80120100u, 0x80120104u);
    ASSERT_EQ(run(desc_, out), 1);
    path_srend_done(&desc_);
    // The 4 bytes left are too few for a triangle, so begin and end are equal and the registry
    // drops the empty interval; the count below stays 1.
    EXPECT_EQ(out[0], out[1]);
    render_path_intervals(0, &n);
    EXPECT_EQ(n, 1u);
}

TEST_F(HookRunner, TheOverrideRunsInsteadOfTheModule)
{
    g_extra = 1;
    SrendDesc d = desc_;
    // With an override set, the runner calls it and does not go through the module's function,
    // while cursor, interval and busy state are handled as before.
    d.srend = override_draw;
    uint32_t out[4];
    ASSERT_EQ(run(d, out), 1);
    path_srend_done(&d);
    EXPECT_EQ(g_override_calls, 1);
    EXPECT_EQ(gf_calls(DRAW).dispatched, 0);
    EXPECT_EQ(out[1] - out[0], 4u * 9) << "a gouraud quad: tag and eight words";
}

// Re-entered while busy: the inner run is refused and the draw goes on unreplaced.
SrendDesc *g_inner;
int g_inner_result;
// Plays a game draw that reaches its own hook again. The four outputs start with marker values to
// show that the refused inner run does not write them, and the packet is still drawn.
void reenter(CPUState *cpu, uint32_t addr)
{
    uint32_t b = 1, e = 2, n = 3, v = 4;
    g_inner_result = path_srend_run(cpu, addr, g_inner, &b, &e, &n, &v);
    EXPECT_EQ(b, 1u);
    gf_poly(0, TRI);
}

TEST_F(HookRunner, ABusyStateRefusesEveryDescriptorSharingIt)
{
    g_extra = 1;
    SrendDesc other = desc_;
    // A different path, but the same state behind it; the state decides, not the path.
    other.path = RP_GLOW; // another kind of draw sharing the state
    for (SrendDesc *inner : {&desc_, &other}) {
        g_inner = inner;
        g_inner_result = -1;
        gf_fake_function(DRAW, reenter);
        uint32_t out[4];
        ASSERT_EQ(run(desc_, out), 1);
        EXPECT_EQ(g_inner_result, 0);
        // The draw has returned, but done has not been called, so the state is still taken.
        EXPECT_EQ(run(*inner, out), 0) << "still busy until done";
        path_srend_done(&desc_);
        // After done the same descriptor runs again. Its fake draw re-enters once more and is
        // refused as before.
        EXPECT_EQ(run(*inner, out), 1);
        path_srend_done(inner);
    }
}

TEST_F(HookRunner, ShouldFeedNeedsTheDisplayTheListAndTheLastCanonicalFrame)
{
    render_path_add_interval(RP_MOBY, BUF, BUF + 8);
    // The frame end latches the interval into the drawn mask, which the feed question looks at; it
    // does not see what the current frame has recorded so far.
    frame_end();
    EXPECT_EQ(path_should_feed(RP_MOBY), 0) << "RefCore owns the display";
    // Now the native side owns the display, and the drawn mask alone separates moby from terrain.
    g_native.active = g_native.owns_display = 1;
    EXPECT_EQ(path_should_feed(RP_MOBY), 1);
    EXPECT_EQ(path_should_feed(RP_TERRAIN), 0) << "not drawn";
    isolate("terrain");
    EXPECT_EQ(path_should_feed(RP_MOBY), 0) << "not isolated";
}

// ---- The stand-in hooks ----

struct TapCase {
    const char *what;
    uint32_t addr;
    const char *list;
    int handled;
    // The fake counts two kinds of run separately, and a tap uses one or the other for its draw. A
    // handled call has to raise exactly one of them.
    int dispatched, required;
    int32_t recorded; // path of the interval, -1 none
    int marked;       // the portal path drawn
};

void one_packet(CPUState *, uint32_t)
{
    gf_poly(0, TRI);
}

// Tests the real rows of path_tap_modules without installing them: calls go straight through the
// list, with the guest's functions replaced by fakes.
class Taps : public RenderPaths {
  protected:
    void SetUp() override
    {
        RenderPaths::SetUp();
        rows_ = path_tap_modules(&count_);
    }
    // Returns 0 when no row handles the address, in which case the game's function goes on as if
    // there were no tap.
    int dispatch(uint32_t addr)
    {
        return feature_hooks_dispatch_list(rows_, count_, gf_cpu(), addr);
    }
    const FeatureModule *rows_ = nullptr;
    size_t count_ = 0;
};

std::set<uint32_t> g_claims;
// The list takes a plain function pointer, so the addresses are collected in a global set that
// each test clears first.
void claim(uint32_t addr)
{
    g_claims.insert(addr);
}

TEST_F(Taps, TheRowsClaimTheProfilesAddressesAndTheConstantOnes)
{
    const GameProfile &p = game_profile();
    g_claims.clear();
    feature_hooks_claims_list(rows_, count_, claim);
    // Eight addresses come from the game profile and twelve are constants. The sets are compared
    // whole, so a missing claim fails as well as one too many.
    const std::set<uint32_t> want = {
        p.sky_hook,     p.hero_hook,   p.moby_reveal_hook, p.moby_spec_hook, p.moby_shaded_hook,
        p.terrain_hook, p.shadow_hook, p.flame_hook,       0x80059A48u,      0x800573C8u,
        0x800580F4u,    0x800584C4u,   0x80058864u,        0x800189F0u,      0x8004F000u,
        0x8001C694u,    0x80050BE0u,   0x8004F4BCu,        0x8004FEA0u,      0x80050240u,
    };
    EXPECT_EQ(g_claims, want);
    for (size_t i = 0; i < count_; i++) {
        SCOPED_TRACE(rows_[i].name);
        EXPECT_EQ(feature_module_fill(rows_[i].name, nullptr, nullptr), 0) << "a runtime row";
    }
    feature_module_fill("render_paths", nullptr, nullptr);
    // -1 is the answer for a name that is not in the table, which gives the 0 of the loop above
    // its meaning.
    EXPECT_EQ(feature_module_fill("no_such_row", nullptr, nullptr), -1);
}

// A profile without a certain hook has 0 in that field. The row must then claim nothing for it,
// rather than address 0, and keep its other hooks.
TEST_F(Taps, AZeroProfileFieldClaimsNoAddress)
{
    GameProfile copy = game_profile();
    const uint32_t sky = copy.sky_hook, moby_spec = copy.moby_spec_hook;
    copy.sky_hook = 0;
    copy.moby_spec_hook = 0;
    game_profile_set_for_test(&copy);
    // The rows take their addresses from the profile in init, so it has to run again after the
    // profile was changed.
    for (size_t i = 0; i < count_; i++)
        if (rows_[i].init) rows_[i].init(nullptr);
    g_claims.clear();
    feature_hooks_claims_list(rows_, count_, claim);
    EXPECT_EQ(g_claims.count(sky), 0u);
    EXPECT_EQ(g_claims.count(moby_spec), 0u);
    EXPECT_EQ(g_claims.count(copy.moby_reveal_hook), 1u) << "the row's other hooks stay";
    EXPECT_EQ(g_claims.count(copy.moby_shaded_hook), 1u);
    // The old address is no longer claimed, so a call there is not handled.
    EXPECT_EQ(dispatch(sky), 0);
}

TEST_F(Taps, EachTapRunsItsDrawAsItsRowSays)
{
    const GameProfile &p = game_profile();
    // Most lists name another path than the row's own, since any list makes these taps run and
    // record. The star is the exception and stays out under a list alone. The freeze and the
    // portal function at 0x80050BE0 run but record no interval of their own.
    const TapCase cases[] = {
        {"sky under the list", p.sky_hook, "cyclorama", 1, 1, 0, RP_CYCLORAMA, 0},
        {"sky unwanted", p.sky_hook, nullptr, 0, 0, 0, -1, 0},
        {"hero", p.hero_hook, "kelto", 1, 0, 1, RP_KELTO, 0},
        {"moby shaded", p.moby_shaded_hook, "terrain", 1, 1, 0, RP_MOBY, 0},
        {"terrain", p.terrain_hook, "terrain", 1, 1, 0, RP_TERRAIN, 0},
        {"shadow", p.shadow_hook, "moby", 1, 1, 0, RP_SHADOW, 0},
        {"hero shadow", 0x80059A48u, "moby", 1, 0, 1, RP_SHADOW, 0},
        {"flame", p.flame_hook, "moby", 1, 1, 0, RP_FLAME, 0},
        {"particles", 0x800573C8u, "moby", 1, 0, 1, RP_PARTICLES, 0},
        {"glow", 0x800580F4u, "moby", 1, 0, 1, RP_GLOW, 0},
        {"sparkle", 0x800584C4u, "moby", 1, 0, 1, RP_SPARKLE, 0},
        {"star under a list alone", 0x80058864u, "particles", 0, 0, 0, -1, 0},
        {"tracer", 0x800189F0u, "moby", 1, 0, 1, RP_TRACER, 0},
        {"transition", 0x8004F000u, "moby", 1, 0, 1, RP_TRANSITION, 0},
        {"freeze unwanted", 0x8001C694u, nullptr, 0, 0, 0, -1, 0},
        {"freeze under a list", 0x8001C694u, "moby", 1, 0, 1, -1, 0},
        {"portal unwanted", 0x80050BE0u, nullptr, 0, 0, 0, -1, 0},
        {"portal under a list", 0x80050BE0u, "portal", 1, 0, 1, -1, 0},
        // the draw records its primitives, so the reference isolated to the path keeps them
        {"portal draw under a list", 0x8004FEA0u, "portal", 1, 0, 1, RP_PORTAL, 1},
    };
    for (const TapCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Both the recorded intervals and the portal mark are checked per row, so they must not
        // carry over.
        render_path_reset_for_test();
        isolate(c.list);
        gf_fake_function(c.addr, one_packet);
        // The counts before the call are kept, because the checks compare differences.
        const GfCalls before = gf_calls(c.addr);
        const uint32_t at = gf_prim_cursor();
        EXPECT_EQ(dispatch(c.addr), c.handled);
        EXPECT_EQ(gf_calls(c.addr).dispatched - before.dispatched, c.dispatched);
        EXPECT_EQ(gf_calls(c.addr).required - before.required, c.required);
        size_t n = 0;
        const PolybufInterval *iv = render_path_intervals(0, &n);
        ASSERT_EQ(n, c.recorded < 0 ? 0u : 1u);
        if (n) {
            EXPECT_EQ(iv[0].path, (uint32_t)c.recorded);
            EXPECT_EQ(iv[0].begin, at);
            // One flat triangle, a tag and four words, is 20 bytes.
            EXPECT_EQ(iv[0].end, at + 20);
        }
        // The mark becomes visible just after a latch. In this table the portal draw is the one
        // row that sets it.
        render_path_latch_drawn();
        EXPECT_EQ(render_path_drawn_canon(RP_PORTAL), c.marked);
        // A tap that ran is free again for the next call.
        if (c.handled && c.recorded >= 0) {
            // If the tap had left its state busy, this second call would be refused and return 0.
            EXPECT_EQ(dispatch(c.addr), 1);
        }
    }
}

// The particle draw calling the glow draw: one state, so the inner tap refuses.
int g_inner_tap = -1;
const FeatureModule *g_rows;
size_t g_row_count;
// The result of the inner dispatch goes into a global, since the fake has no other way to hand it
// back to the test.
void particles_calling_glow(CPUState *cpu, uint32_t)
{
    gf_poly(0, TRI);
    g_inner_tap = feature_hooks_dispatch_list(g_rows, g_row_count, cpu, 0x800580F4u);
}

// The glow tap is free on its own but not inside the particle draw, because both use the same
// state. The glow packets written there lie inside the particle draw's cursor range in any case.
TEST_F(Taps, TheParticleDrawsShareOneState)
{
    isolate("particles glow");
    g_rows = rows_;
    g_row_count = count_;
    gf_fake_function(0x800573C8u, particles_calling_glow);
    gf_fake_function(0x800580F4u, one_packet);
    EXPECT_EQ(dispatch(0x800573C8u), 1);
    EXPECT_EQ(g_inner_tap, 0) << "the glow draw goes on unreplaced inside the particle draw";
    // The refused tap did not run the glow function, so the count is still 0 at this point.
    EXPECT_EQ(gf_calls(0x800580F4u).required, 0);
    EXPECT_EQ(dispatch(0x800580F4u), 1) << "and runs under its own tap afterwards";
}

// The freeze function calls the transition draw from inside: only the transition's packet is
// recorded, so isolation keeps it and not the freeze's own.
const FeatureModule *g_freeze_rows;
size_t g_freeze_count;
uint32_t g_freeze_packet, g_transition_packet;
// Keeps the address of its packet, so the test can ask the filter about exactly this one.
void transition_draw(CPUState *, uint32_t)
{
    g_transition_packet = gf_poly(0, TRI);
}
// Draws a packet of its own before the inner call, which goes through the rows just as the game's
// call would.
void freeze_draw(CPUState *cpu, uint32_t)
{
    g_freeze_packet = gf_poly(0, TRI);
    feature_hooks_dispatch_list(g_freeze_rows, g_freeze_count, cpu, 0x8004F000u);
}

// If the freeze recorded its whole cursor range, that interval would also hold the transition's
// packet and the two could not be told apart. Leaving it without one lets the inner tap own its
// packet.
TEST_F(Taps, TheFreezeRecordsOnlyTheTransitionInsideIt)
{
    isolate("transition");
    g_freeze_rows = rows_;
    g_freeze_count = count_;
    gf_fake_function(0x8001C694u, freeze_draw);
    gf_fake_function(0x8004F000u, transition_draw);
    EXPECT_EQ(dispatch(0x8001C694u), 1);
    EXPECT_EQ(render_path_filter_prim(g_transition_packet), 1);
    EXPECT_EQ(render_path_filter_prim(g_freeze_packet), 0);
}

// ---- The fixture kit's records through the game's DrawOTag ----

// The records DrawOTag built from the last list: {length, first GP0 word}.
std::vector<std::pair<uint32_t, uint32_t>> draw_list(uint32_t first)
{
    // With the null GPU the list is still parsed into records, but nothing has to be rendered.
    g_RefX_NullGPU = 1;
    // Register 4 holds the first argument in the MIPS calling convention, here the address where
    // the list starts.
    gf_cpu()->gpr[4] = first;
    psyq_DrawOTag(gf_cpu());
    uint32_t n = 0;
    const RefX_OTTag *p = sdk_gpu_last_chain(&n, nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // The walk stops at the terminator or at the reported count, whichever comes first. An empty
    // record has no first word to read and gets 0.
    for (uint32_t i = 0; i < n && p != RefX_OTTerminator(); i++, p = p->next)
        out.push_back({p->len, p->len ? RefX_PacketWords(p)[0] : 0});
    return out;
}

// Checks the fixture's packet builders against the game's own list parser, so that the other tests
// can rely on the packets they build.
class GuestFixture : public RenderPaths {
  protected:
    void SetUp() override
    {
        // The base resets the guest memory, so the ordering table has to be set up after it.
        RenderPaths::SetUp();
        sdk_gpu_reset();
        gf_ot_setup(0x80140000u);
    }
    void TearDown() override
    {
        // The service table is shared by the process; a filter left in place would drop packets in
        // later tests.
        native_services_set_ops(nullptr);
        RenderPaths::TearDown();
    }
};

// The word count leaves out the tag. A flat triangle is a colour word and three vertices, 4;
// gouraud and textured together need three words for each vertex, 9. A polyline has one more word
// to end it: colour, three vertices and the end make 5.
TEST_F(GuestFixture, EveryPacketKindHasTheGpusWordCount)
{
    const GfVertex v[4] = {{1, 2, 3, 4, 0x112233},
                           {5, 6, 7, 8, 0x445566},
                           {9, 10, 11, 12, 0x778899},
                           {13, 14, 15, 16, 0xAABBCC}};
    const uint32_t modes[2] = {0xE1000200u, 0xE6000000u};
    const struct {
        const char *what;
        std::function<uint32_t()> build;
        uint32_t words;
    } cases[] = {
        {"flat triangle", [&] { return gf_poly(0, v); }, 4},
        {"textured triangle", [&] { return gf_poly(GF_TEXTURED | GF_SEMI, v, 0x7FC0, 0x1F); }, 7},
        {"gouraud triangle", [&] { return gf_poly(GF_GOURAUD, v); }, 6},
        {"gouraud textured triangle", [&] { return gf_poly(GF_GOURAUD | GF_TEXTURED, v); }, 9},
        {"flat quad", [&] { return gf_poly(GF_QUAD, v); }, 5},
        {"textured quad", [&] { return gf_poly(GF_QUAD | GF_TEXTURED | GF_RAW, v); }, 9},
        {"gouraud quad", [&] { return gf_poly(GF_QUAD | GF_GOURAUD | GF_SEMI, v); }, 8},
        {"gouraud textured quad", [&] { return gf_poly(GF_QUAD | GF_GOURAUD | GF_TEXTURED, v); },
         12},
        {"tile of any size",
         [&] {
             return gf_rect({0, 0, 0x10, 4, 4, 20, 10});
         },
         3},
        {"dot",
         [&] {
             return gf_rect({1, 0, 0x10, 4, 4});
         },
         2},
        {"8x8 tile",
         [&] {
             return gf_rect({8, GF_SEMI, 0x10, 4, 4});
         },
         2},
        {"16x16 tile",
         [&] {
             return gf_rect({16, 0, 0x10, 4, 4});
         },
         2},
        {"sprite of any size",
         [&] {
             return gf_rect({0, GF_TEXTURED, 0x80, 4, 4, 32, 16, 8, 8, 0x7FC0});
         },
         4},
        {"8x8 sprite",
         [&] {
             return gf_rect({8, GF_TEXTURED, 0x80, 4, 4});
         },
         3},
        {"16x16 sprite",
         [&] {
             return gf_rect({16, GF_TEXTURED | GF_RAW, 0x80, 4, 4});
         },
         3},
        {"line", [&] { return gf_line(0, v, 2); }, 3},
        {"gouraud line", [&] { return gf_line(GF_GOURAUD, v, 2); }, 4},
        {"polyline of three", [&] { return gf_line(GF_QUAD, v, 3); }, 5},
        {"gouraud polyline of four", [&] { return gf_line(GF_QUAD | GF_GOURAUD, v, 4); }, 9},
        {"mode words", [&] { return gf_packet(modes, 2); }, 2},
    };
    // The list runs from the highest entry down to 0, so falling entries keep the packets in the
    // order of the table. Twenty cases in steps of 100 end at 2047 - 1900 = 147, still inside the
    // table.
    uint32_t entry = 2047;
    std::vector<uint32_t> packets;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t at = c.build();
        ASSERT_NE(at, 0u);
        EXPECT_EQ(gf_packet_length(at), c.words);
        // The cursor moves by the words and the tag, so the next packet starts right behind this
        // one.
        EXPECT_EQ(gf_prim_cursor(), at + 4 * (c.words + 1));
        gf_ot_add(entry, at);
        entry -= 100; // entries from the last towards the first
        packets.push_back(at);
    }
    const uint32_t first = gf_ot_chain();
    // Walks the guest's links directly, before the game's parser is asked, so that a wrong link is
    // found apart from a wrong length.
    EXPECT_EQ(gf_list_packets(first), packets) << "entry 2047 first, each packet once";
    const auto records = draw_list(first);
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(records[i].first, cases[i].words) << "DrawOTag's own count for the code";
        // The word at +4 is the first one behind the tag, with the command code in its top byte.
        EXPECT_EQ(records[i].second, gf_read32(packets[i] + 4));
    }
}

TEST_F(GuestFixture, EntriesChainInOrderAndAFullBufferTakesNothing)
{
    const GfVertex v[3] = {};
    // The last argument of d sets the tag's length by hand, here to 0, so that its packet is
    // linked but counts as empty.
    const uint32_t a = gf_poly(0, v), b = gf_poly(0, v), c = gf_poly(0, v),
                   d = gf_poly(0, v, 0, 0, 0);
    gf_ot_add(5, a);
    gf_ot_add(5, b); // after a in its entry
    gf_ot_add(2047, c);
    gf_ot_add(0, d);
    EXPECT_EQ(gf_packet_length(d), 0u) << "tag length as given";
    // Entry 2047 comes first, then 5 with a before b as they were added, then 0.
    EXPECT_EQ(gf_list_packets(gf_ot_chain()), (std::vector<uint32_t>{c, a, b, d}));
    // The limit leaves 0x13 = 19 bytes and a flat triangle needs 20. The builder then returns 0
    // and neither moves the cursor nor writes part of a packet.
    gf_prim_buffer(0x80120000u, 0x80120013u); // one byte short of a flat triangle
    EXPECT_EQ(gf_poly(0, v), 0u);
    EXPECT_EQ(gf_prim_cursor(), 0x80120000u);
    EXPECT_EQ(gf_read32(0x80120000u), 0u) << "nothing written";
    gf_drawenv(1, 0, 240, 512, 240, 0, 240, 1, 10, 20, 30);
    gf_set_drawn(1);
    // The profile's variable holds the address of the buffer being drawn, so choosing buffer 1 has
    // to store that address there.
    EXPECT_EQ(gf_read32(game_profile().drawenv), gf_draw_buffer(1));
    EXPECT_EQ(gf_draw_buffer(1) - gf_draw_buffer(0), 132u);
    // Two 16-bit values in one little-endian word: x 0 in the low half and y 240 in the high half.
    EXPECT_EQ(gf_read32(gf_draw_buffer(1)), 240u << 16) << "clip x, y";
    // Read from the lowest byte: 1 for isbg, then 10, 20 and 30 as 0x0A, 0x14 and 0x1E.
    EXPECT_EQ(gf_read32(gf_draw_buffer(1) + 24), 0x1E140A01u)
        << "isbg, r0, g0, b0 after the texture window, tpage, dtd and dfe";
}

TEST_F(GuestFixture, DrawOTagKeepsOnlyTheIsolatedPathsDrawingPackets)
{
    // Just the two services that DrawOTag needs for the isolation are filled in; the designated
    // initialiser leaves the rest zero.
    const NativeServices filter = {.render_path_isolating_for_ot = render_path_isolating_for_ot,
                                   .render_path_filter_prim = render_path_filter_prim};
    native_services_set_ops(&filter);
    const GfVertex v[3] = {};
    const uint32_t modes[1] = {0xE1000200u};
    // The packets are built one after another without gaps, so the address of each one is also the
    // end of the one before, which the two intervals below rely on.
    const uint32_t moby = gf_poly(0, v);
    const uint32_t terrain = gf_poly(GF_GOURAUD, v);
    const uint32_t mode = gf_packet(modes, 1);
    // A drawing packet that belongs to no interval: it passes without a list and is dropped under
    // any list.
    const uint32_t loose = gf_rect({8, 0, 0x10, 1, 1});
    render_path_add_interval(RP_MOBY, moby, terrain);
    render_path_add_interval(RP_TERRAIN, terrain, mode);
    for (uint32_t p : {moby, terrain, mode, loose})
        gf_ot_add(9, p);
    const uint32_t first = gf_ot_chain();
    // The mode word is in every row, even with a list that keeps no path, although no interval
    // holds it. The filter is for packets that draw; dropping a mode change would alter how the
    // kept ones look.
    const struct {
        const char *list;
        std::vector<uint32_t> kept; // first words of the records
    } cases[] = {
        {nullptr, {gf_read32(moby + 4), gf_read32(terrain + 4), modes[0], gf_read32(loose + 4)}},
        {"moby", {gf_read32(moby + 4), modes[0]}},
        {"terrain,moby", {gf_read32(moby + 4), gf_read32(terrain + 4), modes[0]}},
        {"nonsense", {modes[0]}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list ? c.list : "(no list)");
        // The same guest list is parsed each time; the first row has no isolation and so shows the
        // full list.
        isolate(c.list);
        std::vector<uint32_t> got;
        for (const auto &r : draw_list(first))
            got.push_back(r.second);
        EXPECT_EQ(got, c.kept);
    }
    // The fast boot ends at the first table with more than one drawing packet of the game's, also
    // when the list keeps only one of them.
    psx_vbl_reset();
    isolate("moby");
    // Makes sure that fast boot is really on after the reset, or the check below would hold
    // without the list having ended it.
    ASSERT_EQ(psx_fast_boot_active(), 1);
    draw_list(first);
    // The table holds three drawing packets, of which the list keeps one. Counting just the kept
    // one would not reach two, so the count has to be taken before the filter.
    EXPECT_EQ(psx_fast_boot_active(), 0);
}

} // namespace
