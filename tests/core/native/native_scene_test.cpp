// The native scene: closing and starting scenes, the cap, the w mask, carrying, tinting, stamp
// and word setters, the freeze latch, save and restore, and the triangle helpers.
#include "core/host/base/env_switches.h"
#include "core/native/native_layout.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A null value removes the variable, while an empty string sets it to empty; the tests use both.
// Each change is followed by a reread, so call this rather than setenv alone.
void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    env_switches_reread();
}

// Clears the switches these tests set before resetting the scene, so a value left by an earlier
// row cannot colour or drop the next row's triangles. The vertex precision, the tag split and the
// display are not reset by name here; tests that change the first two put them back themselves.
void fresh(void)
{
    for (const char *s : {"TINDREL_TRUE_W", "TINDREL_TAG_TINT", "TINDREL_TAG_SPLIT",
                          "TINDREL_SCENE_CAPDBG", "TINDREL_SCENE_DROP_BLEND", "TINDREL_SCENE_SIG"})
        unsetenv(s);
    env_switches_reread();
    native_scene_reset_for_tests();
}

// Builds the right triangle (10,10), (50,10), (10,40) at depth 0.5. The other fields stay 0, so a
// test sets just the field it is about. The category need not be filled in for the appends that
// take it as an argument.
SceneTri tri(uint32_t rgba = 0xFF808080u, float w = 100.0f)
{
    SceneTri t;
    memset(&t, 0, sizeof t);
    const float xy[3][2] = {{10, 10}, {50, 10}, {10, 40}};
    for (int i = 0; i < 3; i++) {
        t.v[i].x = xy[i][0];
        t.v[i].y = xy[i][1];
        t.v[i].z = 0.5f;
        t.v[i].rgba = rgba;
        t.v[i].w = w;
    }
    return t;
}

// The live scene's count alone; it leaves out triangles that exist only in the carry list or in
// the history.
int32_t count(void)
{
    SceneWords w;
    native_scene_words(&w);
    return w.count;
}

// A producer's kept run covers what it appended since the first it names; whatever moves,
// removes or replaces the scene's triangles forgets it, and a run is never marked over a dropped
// triangle or under the tag tint (which colours by the slot bits too).
TEST(NativeScene, AKeptRunIsForgottenWhenTheTrianglesMove)
{
    const SceneTri t = tri(), carried = tri();
    const struct {
        // The steps capture the triangles by reference, so they are held as std::function and not
        // as plain function pointers.
        const char *what;
        std::function<void()> mark_then; // marks the run and changes the scene, or not
        bool kept;
    } cases[] = {
        {"nothing", [] {}, true},
        {"a triangle appended behind", [&] { native_scene_add_tri(&t, SCENE_CAT_ACTOR, 0); }, true},
        {"the next frame", [] { native_scene_begin_frame(native_scene_frame() + 1); }, false},
        {"an in-between scene", [] { native_scene_reset_keep_ids(); }, false},
        {"a reorder", [] { native_scene_tris_reorder(); }, false},
        {"a carried triangle removed",
         [&] {
             // An overlay triangle of kind 0 is eligible for carrying, so the removal really takes
             // one out of the scene. The run is forgotten even though the removed triangle lay
             // behind it.
             native_scene_add_tri(&carried, SCENE_CAT_OVERLAY, 0);
             native_scene_remove_carry_eligible();
         },
         false},
        {"a restore",
         [] {
             // The restore puts back the same triangles, yet the run is still forgotten: replacing
             // the list is enough, whatever its content.
             native_scene_save();
             native_scene_restore();
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        native_scene_begin_frame(3);
        native_scene_add_tri(&t, SCENE_CAT_SKY, 0);
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        // Three triangles are in the scene, so a run from index 1 covers indices 1 and 2. The
        // serial 5 is handed back unchanged.
        native_scene_mark_kept(1, 5);
        c.mark_then();
        SceneKeptRun run;
        ASSERT_EQ(native_scene_kept_run(&run), c.kept ? 1 : 0);
        if (c.kept) {
            EXPECT_EQ(run.first, 1);
            // Still 2 in the row that appends a fourth triangle: the run's length is fixed when it
            // is marked.
            EXPECT_EQ(run.count, 2);
            EXPECT_EQ(run.serial, 5u);
        }
    }
    // Each row breaks one condition for marking while the rest are met. The scene holds one
    // triangle, so a first of 4 lies beyond its end.
    const struct {
        const char *what;
        int32_t first;
        uint32_t serial;
        const char *tint;
        int extra; // triangles past the cap
    } refused[] = {
        {"serial 0", 0, 0, nullptr, 0},           {"a first past the end", 4, 5, nullptr, 0},
        {"a negative first", -1, 5, nullptr, 0},  {"the tag tint", 0, 5, "1", 0},
        {"a dropped triangle", 0, 5, nullptr, 1},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        fresh();
        set_switch("TINDREL_TAG_TINT", r.tint);
        native_scene_begin_frame(3);
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        // Runs only for the row with extra set. One triangle is already in, so cap + 1 more fill
        // the scene and leave some dropped before the mark is tried.
        for (int i = 0; r.extra && i < MAX_SCENE_TRIS + r.extra; i++)
            native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        native_scene_mark_kept(r.first, r.serial);
        SceneKeptRun run;
        EXPECT_EQ(native_scene_kept_run(&run), 0);
        // The struct is not initialised here, so the query has to write serial 0 even when it
        // reports no run.
        EXPECT_EQ(run.serial, 0u);
    }
    // Removes the tint switch and the filled scene before the next test.
    fresh();
}

// Frame -1 means no scene has been opened, so the first begin has nothing to close. A begin with
// the open frame's number is ignored, and one with a new number moves the scene to the history and
// starts an empty one with the next epoch.
TEST(NativeScene, FirstBeginClosesNothingAndARepeatedFrameChangesNothing)
{
    fresh();
    EXPECT_EQ(native_scene_frame(), -1);
    native_scene_begin_frame(5);
    EXPECT_EQ(native_scene_history_fill(), 0) << "nothing was open";
    EXPECT_EQ(native_scene_history(1, nullptr), nullptr);
    SceneTri t = tri();
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    native_scene_set_back_color(0xFF102030u);
    SceneWords before;
    native_scene_words(&before);
    // The same number again must keep the triangle, the back colour and the epoch, so calling
    // begin repeatedly within a frame is harmless to the scene.
    native_scene_begin_frame(5);
    SceneWords after;
    native_scene_words(&after);
    EXPECT_EQ(after.count, 1);
    EXPECT_EQ(after.epoch, before.epoch);
    EXPECT_EQ(after.back_color, 0xFF102030u);
    EXPECT_EQ(native_scene_history_fill(), 0);

    native_scene_begin_frame(6);
    SceneHistorySlotWords h;
    // Index 1 is the scene closed last. It keeps the frame number and back colour it was built
    // with, while the new scene's back colour starts at 0.
    const SceneTri *closed = native_scene_history(1, &h);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(h.count, 1);
    EXPECT_EQ(h.frame, 5);
    EXPECT_EQ(h.back_color, 0xFF102030u);
    EXPECT_EQ(count(), 0);
    SceneWords next;
    native_scene_words(&next);
    EXPECT_EQ(next.back_color, 0u);
    EXPECT_EQ(next.epoch, before.epoch + 1);
}

// Frame f gets f triangles, so the count identifies a scene as well as its frame does. Seven
// begins close frames 1 to 6, and frame 7 is still open.
TEST(NativeScene, HistoryKeepsFourClosedScenes)
{
    fresh();
    for (int f = 1; f <= 7; f++) {
        native_scene_begin_frame(f);
        for (int i = 0; i < f; i++) {
            SceneTri t = tri();
            native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        }
    }
    EXPECT_EQ(native_scene_history_fill(), 4);
    // Going back 1 gives frame 6 and going back 4 gives frame 3; frames 1 and 2 have been pushed
    // out.
    for (int back = 1; back <= 4; back++) {
        SceneHistorySlotWords h;
        ASSERT_NE(native_scene_history(back, &h), nullptr);
        EXPECT_EQ(h.frame, 7 - back);
        EXPECT_EQ(h.count, 7 - back);
    }
    EXPECT_EQ(native_scene_history(5, nullptr), nullptr);
}

TEST(NativeScene, CapCountsDroppedAndWarnsOncePerRun)
{
    fresh();
    native_scene_begin_frame(1);
    SceneTri t = tri();
    // Fills the scene exactly to the cap, which must not count as an overflow; the two appends
    // below are the first to be dropped.
    for (int i = 0; i < MAX_SCENE_TRIS; i++) native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    EXPECT_EQ(count(), MAX_SCENE_TRIS);
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.count, MAX_SCENE_TRIS) << "only dropped rises";
    EXPECT_EQ(w.dropped, 2);

    // The warning comes when the scene is closed, not when a triangle is dropped. It therefore
    // names frame 1, and the wanted number is the cap plus the dropped: 131072 + 2 = 131074.
    std::string out = test_capture_stderr([] { native_scene_begin_frame(2); });
    EXPECT_NE(out.find("native: WARNING scene cap 131072 exceeded (frame=1 wanted=131074, 2 tris "
                       "dropped)"),
              std::string::npos)
        << out;
    // Overflows again by 5 to show that the second close stays silent. The new scene then starts
    // with a dropped count of 0.
    for (int i = 0; i < MAX_SCENE_TRIS + 5; i++) native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    out = test_capture_stderr([] { native_scene_begin_frame(3); });
    EXPECT_EQ(out.find("WARNING scene cap"), std::string::npos) << "once per run: " << out;
    native_scene_words(&w);
    EXPECT_EQ(w.dropped, 0);
}

// A block of whole records appended at once comes out as the same records appended one by one
// with the registers set: stamps, group counts, snapping, the w mask, the tint and the carry; past
// the cap the rest only count as dropped.
TEST(NativeScene, ABlockAppendIsTheSameAsOneByOne)
{
    // The rows combine the settings that alter a triangle on its way in: the w mask, the tint and
    // whole-number vertices. Each must act the same on both append paths.
    const struct {
        const char *true_w, *tint;
        int integer;
    } cases[] = {{nullptr, nullptr, 0}, {"6", nullptr, 1}, {"1", "1", 0}, {"0", "1", 1}};
    // Tags fall in groups 0, 3 and 7, and the HUD record of kind 1 and the overlay of kind 0 are
    // the two eligible for carrying, so the group counts and the carry list have something to
    // differ in.
    const struct {
        int category, kind, value;
        uint32_t tag, face;
    } recs[] = {
        {SCENE_CAT_WORLD, 0, 0, 0x00123400u, 0x30F},
        {SCENE_CAT_PLAYER, 0, 3, 0x30000001u, 0},
        {SCENE_CAT_HUD, 1, 0, 0, 0x005},
        {SCENE_CAT_PORTALGUARD, 0, 0, 0, 0x30F},
        {SCENE_CAT_OVERLAY, 0, 9, 0x70000000u, 0},
    };
    const int n = (int)(sizeof recs / sizeof recs[0]);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("true_w ") + (c.true_w ? c.true_w : "-") + " tint " +
                     (c.tint ? c.tint : "-") + " integer " + std::to_string(c.integer));
        SceneTri block[n];
        for (int i = 0; i < n; i++) {
            block[i] = tri(0xFF406080u + (uint32_t)i, 90.0f + (float)i);
            // The fraction .6 gives the vertex snapping something to change; whole coordinates
            // would look the same with it on or off.
            block[i].v[1].x = 50.6f + (float)i;
            block[i].category = recs[i].category;
            block[i].kind = recs[i].kind;
            block[i].value = recs[i].value;
            block[i].tag = recs[i].tag;
            block[i].face = recs[i].face;
        }
        std::vector<SceneTri> one(n), all(n);
        int carried[2] = {};
        uint32_t groups[2][16];
        // Way 0 appends one at a time, way 1 as a block. Both start from a full reset, so neither
        // sees the carry list, counts or registers left by the other.
        for (int way = 0; way < 2; way++) {
            fresh();
            set_switch("TINDREL_TRUE_W", c.true_w);
            set_switch("TINDREL_TAG_TINT", c.tint);
            native_set_vertex_precision(c.integer);
            native_scene_begin_frame(1);
            // These four registers are set for both ways, and the block's own records leave the
            // fields at 0. The results can match only if the block append stamps from the
            // registers too.
            native_scene_set_prim(7);
            native_scene_set_mode(2);
            native_scene_set_seq(5);
            native_scene_set_moby_mark(1);
            if (way == 0) {
                for (int i = 0; i < n; i++) {
                    // Tag and face reach the single append through registers. The block path skips
                    // these calls, so it has to take both from its records.
                    native_scene_set_tag(recs[i].tag);
                    native_scene_set_face_attr(recs[i].face);
                    native_scene_add_tri_ex(&block[i], recs[i].category, recs[i].kind,
                                            recs[i].value);
                }
            } else {
                EXPECT_EQ(native_scene_add_tris(block, n), n);
            }
            ASSERT_EQ(count(), n);
            // The copy is needed because the next pass resets the scene that this pointer leads
            // to.
            memcpy((way ? all : one).data(), native_scene_tris(), sizeof(SceneTri) * n);
            native_scene_carry_building(nullptr, &carried[way], nullptr);
            native_scene_tag_group_counts(groups[way]);
        }
        // fresh() has no line for the precision, so it is put back here, before the comparisons
        // and the next row.
        native_set_vertex_precision(0);
        // Compares whole records byte by byte, so a field stamped on one path only fails the test
        // even if no expectation names it.
        EXPECT_EQ(memcmp(one.data(), all.data(), sizeof(SceneTri) * n), 0);
        EXPECT_EQ(carried[0], carried[1]);
        EXPECT_EQ(memcmp(groups[0], groups[1], sizeof groups[0]), 0);
    }

    fresh();
    native_scene_begin_frame(1);
    SceneTri t = tri();
    // Leaves room for three. Of the block of five, three go in and are reported as appended; the
    // other two count as dropped.
    for (int i = 0; i < MAX_SCENE_TRIS - 3; i++) native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    SceneTri five[5];
    for (SceneTri &r : five) r = t;
    EXPECT_EQ(native_scene_add_tris(five, 5), 3);
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.count, MAX_SCENE_TRIS);
    EXPECT_EQ(w.dropped, 2);
}

// The switch is a number read as a bit mask. 6 is binary 110, so only the player loses its w. 9 is
// binary 1001, where bit 0 keeps the player and bit 3 selects no class. The hexadecimal form
// works, and both unset and empty keep w for all classes.
TEST(NativeScene, TrueWMaskByClass)
{
    // Bit 0 player, bit 1 actor, hud, hud3d and actorfront, bit 2 everything else.
    const struct {
        const char *value; // nullptr: unset
        int player, actor, hud, world, sky;
    } cases[] = {
        {"6", 0, 1, 1, 1, 1}, {"0", 0, 0, 0, 0, 0}, {"7", 1, 1, 1, 1, 1},
        {nullptr, 1, 1, 1, 1, 1}, {"", 1, 1, 1, 1, 1}, {"0x1", 1, 0, 0, 0, 0},
        {"9", 1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "<unset>");
        fresh();
        set_switch("TINDREL_TRUE_W", c.value);
        native_scene_begin_frame(1);
        const int cats[5] = {SCENE_CAT_PLAYER, SCENE_CAT_ACTOR, SCENE_CAT_HUD, SCENE_CAT_WORLD,
                             SCENE_CAT_SKY};
        const int keep[5] = {c.player, c.actor, c.hud, c.world, c.sky};
        for (int i = 0; i < 5; i++) {
            // A class outside the mask gets w 0, so the input must be non-zero for the two
            // outcomes to differ.
            SceneTri t = tri(0xFF808080u, 123.0f);
            native_scene_add_tri(&t, cats[i], 0);
        }
        for (int i = 0; i < 5; i++)
            for (int v = 0; v < 3; v++)
                EXPECT_EQ(native_scene_tris()[i].v[v].w, keep[i] ? 123.0f : 0.0f)
                    << native_scene_category_name(cats[i]);
    }
}

// In these rows kind 1 is carried whatever the category and kind 2 is not carried. Kind 0 leaves
// it to the category: overlay and hudpanel are carried, hud and world are not.
TEST(NativeScene, CarryEligibility)
{
    const struct {
        int category, kind, carried;
    } cases[] = {
        {SCENE_CAT_HUD, 0, 0},      {SCENE_CAT_HUD, 1, 1},      {SCENE_CAT_OVERLAY, 2, 0},
        {SCENE_CAT_OVERLAY, 0, 1},  {SCENE_CAT_HUDPANEL, 0, 1}, {SCENE_CAT_HUDPANEL, 1, 1},
        {SCENE_CAT_WORLD, 0, 0},    {SCENE_CAT_WORLD, 1, 1},    {SCENE_CAT_WORLD, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(native_scene_category_name(c.category)) + " kind " +
                     std::to_string(c.kind));
        fresh();
        native_scene_begin_frame(1);
        SceneTri t = tri();
        native_scene_add_tri(&t, c.category, c.kind);
        // Starting at -1 shows that the count was really written, even in the rows that expect 0.
        int n = -1;
        const uint32_t *epochs = nullptr;
        native_scene_carry_building(&epochs, &n, nullptr);
        EXPECT_EQ(n, c.carried);
        EXPECT_EQ(count(), 1) << "the triangle enters the scene either way";
    }
}

// Beginning frame 2 empties the live scene but not the carry list under construction. The list
// stops at its own limit, much as the scene does at its cap, and counts the three that did not
// fit.
TEST(NativeScene, CarryListOutlivesSceneStartsAndCountsOverflow)
{
    fresh();
    native_scene_begin_frame(1);
    SceneTri t = tri();
    for (int i = 0; i < OVERLAY_CARRY_MAX + 3; i++) native_scene_add_tri(&t, SCENE_CAT_OVERLAY, 0);
    native_scene_begin_frame(2);
    int n = 0, overflow = 0;
    const uint32_t *epochs = nullptr;
    native_scene_carry_building(&epochs, &n, &overflow);
    EXPECT_EQ(n, OVERLAY_CARRY_MAX);
    EXPECT_EQ(overflow, 3);
    EXPECT_EQ(count(), 0);
}

// The tint needs both a switch that is on and a non-zero tag; the text 0 counts as off.
TEST(NativeScene, TagTintOnlyWithTheSwitchAndNeverForTagZero)
{
    const struct {
        const char *tint;
        uint32_t tag;
        int tinted;
    } cases[] = {
        {nullptr, 0x10000005u, 0}, {"1", 0x10000005u, 1}, {"1", 0, 0}, {"0", 0x10000005u, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tint ? c.tint : "<unset>") + " tag " + std::to_string(c.tag));
        fresh();
        set_switch("TINDREL_TAG_TINT", c.tint);
        native_scene_begin_frame(1);
        native_scene_set_tag(c.tag);
        // Full colour channels make the factor's effect visible: 255 * 0x80 / 256 is 127 and 255 *
        // 0xFF / 256 is 254, so a tinted channel cannot stay at 0xFF. The alpha of 0x7F must pass
        // through.
        SceneTri t = tri(0x7FFFFFFFu);
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        const uint32_t got = native_scene_tris()[0].v[0].rgba;
        EXPECT_EQ(got >> 24, 0x7Fu) << "alpha unchanged";
        if (c.tinted) {
            // Each factor is 0x80..0xFF: every channel ends at 0x7F..0xFE.
            EXPECT_NE(got, 0x7FFFFFFFu);
            for (int s = 0; s < 24; s += 8) {
                EXPECT_GE((got >> s) & 0xFF, 0x7Fu);
                EXPECT_LE((got >> s) & 0xFF, 0xFEu);
            }
        } else {
            EXPECT_EQ(got, 0x7FFFFFFFu);
        }
    }
}

TEST(NativeScene, StampRegistersAndFaceWord)
{
    fresh();
    native_scene_begin_frame(1);
    // The two attributes that end as 0 have a bit set within 0x0F0, and the two that survive have
    // none. Of the survivors, 0x1FC0F loses its higher bits and keeps 0x00F.
    const struct {
        uint32_t attr, face;
    } faces[] = {{0x3F3, 0}, {0x30F, 0x30F}, {0x1FC0F, 0x00F}, {0x010, 0}};
    for (const auto &f : faces) {
        native_scene_set_face_attr(f.attr);
        SceneTri t = tri();
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        EXPECT_EQ(native_scene_tris()[count() - 1].face, f.face) << std::hex << f.attr;
    }
    // The mode register accepts 1 and 2 and turns anything else into 0. The mark register only
    // records whether its input was non-zero, so -1 gives mode 0 but mark 1.
    const struct {
        int32_t in;
        uint32_t mode;
    } modes[] = {{1, 1}, {2, 2}, {3, 0}, {-1, 0}, {0, 0}};
    for (const auto &m : modes) {
        native_scene_set_mode(m.in);
        native_scene_set_moby_mark(m.in);
        SceneTri t = tri();
        native_scene_add_tri_ex(&t, SCENE_CAT_ACTOR, 0, 77);
        const SceneTri &s = native_scene_tris()[count() - 1];
        EXPECT_EQ(s.mode, m.mode) << m.in;
        EXPECT_EQ(s.mark, m.in != 0 ? 1u : 0u) << m.in;
        EXPECT_EQ(s.value, 77);
        EXPECT_EQ(s.category, SCENE_CAT_ACTOR);
    }
    // A tag's group is its top hex digit, 2 here. The nine triangles before it, four for faces and
    // five for modes, had tag 0 and are counted in group 0.
    native_scene_set_tag(0x20001234u);
    native_scene_set_prim(42);
    SceneTri t = tri();
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    uint32_t groups[16];
    native_scene_tag_group_counts(groups);
    EXPECT_EQ(groups[2], 1u);
    EXPECT_EQ(groups[0], (uint32_t)count() - 1);
    // Registers differ in how long they last: a new scene clears the primitive id, while the tag
    // set for the old scene also stamps the first triangle of the new one.
    native_scene_begin_frame(2);
    SceneTri u = tri();
    native_scene_add_tri(&u, SCENE_CAT_WORLD, 0);
    EXPECT_EQ(native_scene_tris()[0].prim, 0u) << "a scene start clears the primitive id";
    EXPECT_EQ(native_scene_tris()[0].tag, 0x20001234u) << "and keeps the tag";
    EXPECT_EQ(native_scene_tris()[0].mark, 0u) << "the mark register set last to 0";
}

TEST(NativeScene, ColourAndFreezeWords)
{
    fresh();
    native_scene_begin_frame(1);
    SceneFrameWords fw;
    // A negative first argument clears the word but still marks it pending, so the next latch
    // takes over the absence of a colour.
    native_scene_set_color_word(-1, 10, 20, 30);
    SceneWords w;
    native_scene_words(&w);
    native_scene_frame_words(&fw);
    EXPECT_EQ(w.color_word, 0u);
    EXPECT_EQ(fw.color_pending, 1) << "still pending";
    // The first argument keeps its low two bits, 6 becoming 2, and the channels are clamped: 300
    // to 255 and -4 to 0. The top bit marks the word as present, which tells a black colour from
    // no word at all.
    native_scene_set_color_word(6, 300, -4, 7);
    native_scene_words(&w);
    EXPECT_EQ(w.color_word, 0x80000000u | 2u << 24 | 255u << 16 | 0u << 8 | 7u);

    // Arguments come as r, g, b and strength, with the strength packed above the colour. It is
    // clamped to 127 so that it stays clear of the top bit: 200 becomes 127, and the word ends as
    // 0xFF0AFF00.
    native_scene_set_freeze_word(10, 300, -5, 200);
    native_scene_words(&w);
    EXPECT_EQ(w.freeze_word, 0x80000000u | 127u << 24 | 10u << 16 | 255u << 8 | 0u);
    native_scene_frame_words(&fw);
    EXPECT_EQ(fw.freeze_pending, 1);
    native_scene_latch_frame_words();
    // Called after the latch, so it can be seen to clear only the live word: nothing becomes
    // pending again and the held freeze keeps its value.
    native_scene_set_freeze_word(-1, 0, 0, 0);
    native_scene_words(&w);
    native_scene_frame_words(&fw);
    EXPECT_EQ(w.freeze_word, 0u);
    EXPECT_EQ(fw.freeze_pending, 0) << "r < 0 touches nothing else";
    EXPECT_EQ(fw.held_freeze, 0xFF0AFF00u);
}

// Frame 1 sets a freeze and latches it; frame 2 sets none, so its latch must decide whether the
// held one goes on. Unmarked world or sky geometry ends it. Otherwise the scene is emptied and the
// held word is put back as its freeze word, unless the latch hold is on.
TEST(NativeScene, HeldFreezeLatch)
{
    // The same word that the call with 0x0A, 0x0B, 0x0C and 127 packs below: 0xFF0A0B0C.
    const uint32_t F = 0x80000000u | 127u << 24 | 0x0A0B0Cu;
    const struct {
        const char *what;
        int latch_hold;
        int category; // of the triangle in the live scene, -1 none
        uint32_t mark;
        uint32_t held_after;
        int emptied;
    } cases[] = {
        {"only 2D: the frozen picture stays", 0, SCENE_CAT_HUD, 0, F, 1},
        {"an empty scene keeps the freeze", 0, -1, 0, F, 1},
        {"live world geometry ends it", 0, SCENE_CAT_WORLD, 0, 0, 0},
        {"sky ends it", 0, SCENE_CAT_SKY, 0, 0, 0},
        {"marked world keeps it", 0, SCENE_CAT_WORLD, 1, F, 1},
        {"the latch hold lets it lapse", 1, SCENE_CAT_HUD, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        native_scene_set_latch_hold(c.latch_hold);
        native_scene_begin_frame(1);
        native_scene_set_freeze_word(0x0A, 0x0B, 0x0C, 127);
        native_scene_latch_frame_words(); // held = F
        native_scene_begin_frame(2);
        if (c.category >= 0) {
            // The mark is a register and has to be set before the append that it stamps.
            native_scene_set_moby_mark((int)c.mark);
            SceneTri t = tri();
            native_scene_add_tri(&t, c.category, 0);
        }
        native_scene_latch_frame_words();
        SceneFrameWords fw;
        native_scene_frame_words(&fw);
        SceneWords w;
        native_scene_words(&w);
        // Holds in the latch-hold row too, so that setting does not stop a new freeze from being
        // latched; it only stops it from being carried on.
        EXPECT_EQ(fw.prev_held_freeze, F);
        EXPECT_EQ(fw.held_freeze, c.held_after);
        if (c.emptied) {
            EXPECT_EQ(w.count, 0);
            EXPECT_EQ(w.freeze_word, F);
        } else {
            // When the freeze ends, the live triangle must still be there to be drawn.
            EXPECT_EQ(w.count, c.category >= 0 ? 1 : 0);
        }
    }
}

// A colour word lasts for one latch, unlike a freeze. The first latch takes 0x81010203 and clears
// the pending flag; the second moves it to the previous word and leaves the current one at 0.
TEST(NativeScene, ColourWordLatch)
{
    fresh();
    native_scene_begin_frame(1);
    native_scene_set_color_word(1, 1, 2, 3);
    native_scene_latch_frame_words();
    SceneFrameWords fw;
    native_scene_frame_words(&fw);
    EXPECT_EQ(fw.color_word, 0x81010203u);
    EXPECT_EQ(fw.color_pending, 0);
    native_scene_latch_frame_words();
    native_scene_frame_words(&fw);
    EXPECT_EQ(fw.prev_color_word, 0x81010203u);
    EXPECT_EQ(fw.color_word, 0u) << "no new word: the next frame has none";
}

// A save serves one restore. The first restore brings back both world triangles and the back
// colour in place of the HUD triangle; the later one finds nothing saved and leaves all three
// triangles alone.
TEST(NativeScene, RestoreTwiceRestoresOnce)
{
    fresh();
    native_scene_begin_frame(1);
    SceneTri t = tri();
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    native_scene_set_back_color(0xFF0000FFu);
    native_scene_restore(); // no save yet: nothing
    EXPECT_EQ(count(), 2);
    ASSERT_EQ(native_scene_save(), 0);
    // Replaces the scene while the save is outstanding, so the restore has a different content to
    // undo.
    native_scene_reset_keep_ids();
    native_scene_add_tri(&t, SCENE_CAT_HUD, 0);
    native_scene_restore();
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.count, 2);
    EXPECT_EQ(w.back_color, 0xFF0000FFu);
    EXPECT_EQ(native_scene_tris()[0].category, SCENE_CAT_WORLD);
    native_scene_add_tri(&t, SCENE_CAT_HUD, 0);
    native_scene_restore();
    EXPECT_EQ(count(), 3) << "the second restore finds no save";
}

// Starting an in-between scene keeps frame 9 but empties the scene, after gathering keys from the
// tags of the one it replaces.
TEST(NativeScene, InBetweenStartKeepsTheFrameAndCollectsFamilyKeys)
{
    fresh();
    native_scene_begin_frame(9);
    const uint32_t tags[] = {0x10000001u, 0x50000400u, 0x10000002u, 0x50000700u, 0x70000000u};
    for (uint32_t tag : tags) {
        native_scene_set_tag(tag);
        SceneTri t = tri();
        t.blend = 2;
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    }
    native_scene_reset_keep_ids();
    SceneWords w;
    native_scene_words(&w);
    EXPECT_EQ(w.frame, 9);
    EXPECT_EQ(w.intermediate, 1);
    EXPECT_EQ(w.count, 0);
    uint32_t keys[16];
    // Five tags give four keys, because 0x10000001 and 0x10000002 share 0x100. In these tags the
    // key is the top hex digit followed by the second-lowest byte: 0x50000400 gives 0x504, and
    // 0x50000700 stays apart as 0x507.
    ASSERT_EQ(native_scene_family_keys(keys, 16), 4);
    EXPECT_EQ(keys[0], 0x100u);
    EXPECT_EQ(keys[1], 0x504u);
    EXPECT_EQ(keys[2], 0x507u);
    EXPECT_EQ(keys[3], 0x700u);
    // An in-between scene replaced by another keeps the canonical scene's keys.
    native_scene_set_tag(0x30000000u);
    SceneTri t = tri();
    t.blend = 1;
    native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    // The scene replaced now is itself an in-between one, so its tag 0x30000000 must neither add a
    // key nor replace the four.
    native_scene_reset_keep_ids();
    EXPECT_EQ(native_scene_family_keys(keys, 16), 4);
}

// Ids are gathered from the live scene first and then from the carry list, without removing
// repeats. The overlay triangle is in both, so its 9 appears twice; the triangle with id 0 is
// skipped.
TEST(NativeScene, CollectAndMapPrimitiveIds)
{
    fresh();
    native_scene_begin_frame(1);
    const uint32_t prims[] = {5, 0, 7};
    for (uint32_t p : prims) {
        native_scene_set_prim(p);
        SceneTri t = tri();
        native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
    }
    native_scene_set_prim(9);
    SceneTri t = tri();
    native_scene_add_tri(&t, SCENE_CAT_OVERLAY, 0);
    uint32_t out[8];
    ASSERT_EQ(native_scene_collect_prims(out, 8), 4) << "live 5, 7, 9 then carried 9";
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 7u);
    EXPECT_EQ(out[2], 9u);
    EXPECT_EQ(out[3], 9u);
    // The size given limits the output, and a null buffer or a size of 0 yields 0 rather than a
    // needed size.
    EXPECT_EQ(native_scene_collect_prims(out, 2), 2);
    EXPECT_EQ(native_scene_collect_prims(nullptr, 8), 0);
    EXPECT_EQ(native_scene_collect_prims(out, 0), 0);
    // The callback turns an id into a sequence number, for live and carried triangles alike: 5
    // gives 50, and the carried 9 gives 90.
    native_scene_map_prim_seq([](uint32_t p) { return p * 10; });
    EXPECT_EQ(native_scene_tris()[0].seq, 50u);
    EXPECT_EQ(native_scene_tris()[1].seq, 0u) << "no primitive id, no sequence number";
    int n = 0;
    const SceneTri *carry = native_scene_carry_building(nullptr, &n, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(carry[0].seq, 90u);
    // A null callback has to be accepted; the test only needs the call to return.
    native_scene_map_prim_seq(nullptr);
}

// With kind 0 the category decides: hud, overlay and hudpanel count, while world and hud3d do not.
TEST(NativeScene, CountTwoD)
{
    SceneTri t[5];
    const int cats[5] = {SCENE_CAT_HUD, SCENE_CAT_OVERLAY, SCENE_CAT_HUDPANEL, SCENE_CAT_WORLD,
                         SCENE_CAT_HUD3D};
    for (int i = 0; i < 5; i++) {
        t[i] = tri();
        t[i].category = cats[i];
    }
    EXPECT_EQ(native_scene_count_2d(t, 5), 3);
    t[3].kind = SCENE_KIND_NO_CARRY;
    EXPECT_EQ(native_scene_count_2d(t, 5), 4) << "any non-zero kind counts";
    EXPECT_EQ(native_scene_count_2d(t, 0), 0);
    EXPECT_EQ(native_scene_count_2d(nullptr, 3), 0);
}

// Blend modes 1 to 4 can be in the family, 0 and 5 are not. A hudpanel triangle has to be textured
// to belong and a portalguard one has to be flat. A shadow decal is an untextured triangle of mode
// 3 in the shadow or world category, and it need not be in the family: the shadow row is a decal
// only.
TEST(NativeSceneHelpers, BlendFamilyAndShadowDecal)
{
    const struct {
        int blend, category, textured, in_family, decal;
    } cases[] = {
        {0, SCENE_CAT_WORLD, 0, 0, 0},      {1, SCENE_CAT_WORLD, 1, 1, 0},
        {4, SCENE_CAT_WORLD, 1, 1, 0},      {5, SCENE_CAT_WORLD, 1, 0, 0},
        {2, SCENE_CAT_HUD, 1, 0, 0},        {2, SCENE_CAT_HUD3D, 1, 0, 0},
        {2, SCENE_CAT_HUDPANEL, 0, 0, 0},   {2, SCENE_CAT_HUDPANEL, 1, 1, 0},
        {2, SCENE_CAT_PORTALGUARD, 1, 0, 0}, {2, SCENE_CAT_PORTALGUARD, 0, 1, 0},
        {3, SCENE_CAT_SHADOW, 0, 0, 1},     {3, SCENE_CAT_WORLD, 0, 1, 1},
        {3, SCENE_CAT_HUD, 0, 0, 0},        {3, SCENE_CAT_WORLD, 1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.blend) + " " + native_scene_category_name(c.category) +
                     (c.textured ? " textured" : " flat"));
        SceneTri t = tri();
        t.blend = c.blend;
        t.category = c.category;
        t.textured = c.textured;
        EXPECT_EQ(native_tri_in_blend_family(&t), c.in_family);
        EXPECT_EQ(native_scene_has_shadow_decal(&t, 1), c.decal);
    }
}

// Decides whether two triangles can be treated as one state. Tags count only with the split
// setting on and blend only when the last argument asks for it, but a different clut_y separates
// them either way.
TEST(NativeSceneHelpers, SameStateWithTagsAndBlend)
{
    fresh();
    SceneTri a = tri(), b = tri();
    a.tag = 1;
    b.tag = 2;
    EXPECT_EQ(native_tri_same_state(&a, &b, 0), 1) << "tags do not split by default";
    native_set_tag_split(1);
    EXPECT_EQ(native_tri_same_state(&a, &b, 0), 0);
    // The split is a global setting, so it is turned off again before the blend checks and later
    // tests.
    native_set_tag_split(0);
    b.blend = 2;
    EXPECT_EQ(native_tri_same_state(&a, &b, 0), 1);
    EXPECT_EQ(native_tri_same_state(&a, &b, 1), 0);
    b.blend = 0;
    b.clut_y = 5;
    EXPECT_EQ(native_tri_same_state(&a, &b, 0), 0);
}

TEST(NativeSceneHelpers, KeyAndRankVertices)
{
    const int32_t display[8] = {0, 0, 320, 240, 0, 0, 320, 240};
    native_layout_set_display(display);
    // A hero key sets the depth as 1e-6 + (key - 1) * 1e-8, with the key capped at 4096: 101 gives
    // 2e-6, and 9000 gives 1e-6 + 4095e-8 = 4.195e-5. Without a hero key the class matters: in
    // class 1 a non-zero w is used ahead of z, so the 0.2 in that row does not show in the result.
    const struct {
        const char *what;
        float hero_key, koff, w, z;
        int key_class;
        float depth;
    } cases[] = {
        {"hero key 1", 1.0f, 0, 0, 0.5f, 0, 1e-6f},
        {"hero key 101", 101.0f, 0, 0, 0.5f, 0, 1e-6f + 100 * 1e-8f},
        {"hero key above 4096", 9000.0f, 0, 0, 0.5f, 2, 4.195e-5f},
        {"koff 1.5", 0, 1.5f, 0, 0.5f, 0, 1.0f / 4097.0f},
        {"actor class from w", 0, 1.5f, 4096.0f, 0.2f, 1, 0.5f},
        {"actor class from z", 0, 1.5f, 0, 0.5f, 1, 0.5f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SceneTri t = tri(0xFF123456u, c.w);
        t.hero_key = c.hero_key;
        t.koff = c.koff;
        for (auto &v : t.v) v.z = c.z;
        rhi_vertex out[3];
        native_tri_key_vertices(&t, c.key_class, 1, out);
        for (int i = 0; i < 3; i++) {
            // The tolerance equals ten steps of the hero key, so neighbouring keys would not be
            // told apart here; 1 and 101 are 1e-6 apart and are.
            EXPECT_NEAR(out[i].pos[2], c.depth, 1e-7);
            // The key vertices are opaque black whatever the triangle's colour, and their koff is
            // 0.5 for each input koff in the table.
            EXPECT_EQ(out[i].color, 0xFF000000u);
            EXPECT_EQ(out[i].koff, 0.5f);
            EXPECT_EQ(out[i].uv[0], t.v[i].u);
        }
    }
    SceneTri t = tri(0xFF123456u, 0);
    t.rank = 0.75f;
    // The order word is an integer in the triangle and has to be converted to a float by value;
    // copying its bits would give a tiny number instead of 37.
    t.mord = 37;
    rhi_vertex out[3];
    native_tri_rank_vertices(&t, 0, out);
    EXPECT_EQ(out[0].rank[0], 0.75f);
    EXPECT_EQ(out[0].rank[1], 37.0f) << "the order word reaches the shader as its value";
    EXPECT_EQ(out[0].pos[2], 0.0f);
    EXPECT_EQ(out[0].w, 0.0f) << "no texture, no w";
}

// The line goes to stderr with n as the number of triangles and d as the number of different ones.
// Two of the five are identical, hence 5 and 4. The actorfront triangle is counted under A.
TEST(NativeScene, SignatureLineCountsCategories)
{
    fresh();
    set_switch("TINDREL_SCENE_SIG", "1");
    native_scene_begin_frame(1);
    const int cats[] = {SCENE_CAT_WORLD, SCENE_CAT_WORLD, SCENE_CAT_ACTORFRONT, SCENE_CAT_SKY,
                        SCENE_CAT_HUD};
    for (int c : cats) {
        SceneTri t = tri();
        native_scene_add_tri(&t, c, 0);
    }
    const std::string out = test_capture_stderr([] { native_scene_log_signature(1); });
    EXPECT_NE(out.find("[scene-sig] f="), std::string::npos) << out;
    EXPECT_NE(out.find("leg=CANON"), std::string::npos) << out;
    EXPECT_NE(out.find(" n=5 d=4 "), std::string::npos) << "two world triangles are alike: " << out;
    EXPECT_NE(out.find("W=2 A=1 S=1 P=0 H=1"), std::string::npos) << out;
    set_switch("TINDREL_SCENE_SIG", nullptr);
}

// The switch's blend mode is dropped at the close; a mode the switch's getter refuses drops
// nothing (blend mode 0 included).
TEST(NativeScene, DropBlendAtClose)
{
    // Refused text must not be read as mode 0: that would drop the first triangle and leave 2, 1,
    // 2.
    const struct {
        const char *text;
        std::vector<int> kept;
    } cases[] = {
        {"2", {0, 1}},
        {"abc", {0, 2, 1, 2}},
        {"", {0, 2, 1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        fresh();
        set_switch("TINDREL_SCENE_DROP_BLEND", c.text);
        native_scene_begin_frame(1);
        for (int b : {0, 2, 1, 2}) {
            SceneTri t = tri();
            t.blend = b;
            native_scene_add_tri(&t, SCENE_CAT_WORLD, 0);
        }
        // The close is what applies the switch, so the result has to be read from the history. The
        // triangles that remain keep their order.
        native_scene_begin_frame(2);
        SceneHistorySlotWords h;
        const SceneTri *closed = native_scene_history(1, &h);
        // Must be an ASSERT, since the loop below indexes the closed scene by the expected length.
        ASSERT_EQ(h.count, c.kept.size());
        for (size_t i = 0; i < c.kept.size(); i++) EXPECT_EQ(closed[i].blend, c.kept[i]);
    }
    set_switch("TINDREL_SCENE_DROP_BLEND", nullptr);
}

} // namespace
