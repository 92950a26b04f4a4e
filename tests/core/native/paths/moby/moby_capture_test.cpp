// The moby path's entry on the guest image: the row's hooks and the inert decision, the
// verification window, the primitive capture and its triangles, the face split helpers and the
// dormant draw-list copy.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_split.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// clear_switches removes only the names in this list, so a test that sets another switch must add
// it here or its value leaks into later tests.
const char *const SWITCHES[] = {"TINDREL_MOBY_CENSUS", "TINDREL_MOBY_VERIFY",
                                "TINDREL_MOBY_VERIFY_FRAME"};

// Answers 1 without touching the CPU state. The hook test needs only a gate pointer that is not
// null.
int32_t fake_gate(CPUState *)
{
    return 1;
}

// The environment, the ops override, the profile override, the capture and the hook table are all
// process-wide. The fixture therefore puts them back on both sides of a test, so that no test
// depends on the order they run in.
class MobyCapture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        clear_switches();
        moby_native_capture_reset_for_test();
        moby_native_set_ops_for_test(nullptr);
        gf_prim_buffer(0x80100000u, 0x80180000u);
    }
    void TearDown() override
    {
        clear_switches();
        // The row keeps the pointer it was given rather than a copy, and the tests pass the
        // address of a local. It has to be dropped here, before anything reads the ops again.
        moby_native_set_ops_for_test(nullptr);
        game_profile_set_for_test(nullptr);
        moby_native_capture_reset_for_test();
        // Runs after both overrides are gone, so the hook table left for the next test is built
        // from the game's own ops and profile.
        moby_native_init(nullptr);
    }
    static void clear_switches()
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        // The switches are read through a stored copy, so changing the environment has no effect
        // on them until this reread.
        env_switches_reread();
    }
    // Walks the row's hook table up to the entry whose guest address is 0. A set ignores the order
    // of registration and folds duplicates, so its size counts distinct addresses.
    static std::set<uint32_t> hooks()
    {
        std::set<uint32_t> out;
        const FeatureHook *h = moby_native_module()->hooks;
        for (; h->guest_addr; h++)
            out.insert(h->guest_addr);
        return out;
    }
};

TEST_F(MobyCapture, TheRowRegistersTheThreeHooksOfThisGame)
{
    const std::string err = test_capture_stderr([] { moby_native_init(nullptr); });
    EXPECT_EQ(hooks(), (std::set<uint32_t>{0x8001F798u, 0x80020F34u, 0x80022A2Cu}));
    EXPECT_EQ(err, "");
    EXPECT_STREQ(moby_native_module()->name, "moby_native");
}

TEST_F(MobyCapture, AMissingDecoderSlotLeavesOnlyTheSrendHook)
{
    MobyGameOps ops = moby_game_ops();
    // One null decoder slot is enough to withdraw all three feeder hooks. The other slots stay
    // filled, which shows that a partial table is treated as no table.
    ops.model_open = nullptr;
    moby_native_set_ops_for_test(&ops);
    std::string err = test_capture_stderr([] { moby_native_init(nullptr); });
    EXPECT_TRUE(hooks().empty());
    EXPECT_EQ(err, "") << "quiet without the census switch";

    setenv("TINDREL_MOBY_CENSUS", "", 1);
    env_switches_reread();
    err = test_capture_stderr([] { moby_native_init(nullptr); });
    EXPECT_EQ(err, "[moby-native] feeder inert: no moby_game decoder slots\n");

    // The srend hook needs both its address and the gate, inert or not.
    GameProfile profile = game_profile();
    // The address differs from the three feeder hooks, so the set shows clearly which kind of hook
    // was registered.
    profile.moby_srend_hook = 0x80030000u;
    game_profile_set_for_test(&profile);
    moby_native_init(nullptr);
    EXPECT_TRUE(hooks().empty()) << "no gate";
    // The override is not set again after this change. The next init sees the gate because it
    // reads this same local through the stored pointer.
    ops.srend_gate = (void *)fake_gate;
    moby_native_init(nullptr);
    EXPECT_EQ(hooks(), (std::set<uint32_t>{0x80030000u}));
    // moby_game_ops() still gives the game's own table while the override is active, so the
    // decoder slot can be restored from it. The three feeder hooks then join the srend hook, 3 + 1
    // = 4.
    ops.model_open = moby_game_ops().model_open;
    moby_native_init(nullptr);
    EXPECT_EQ(hooks().size(), 4u);
}

TEST_F(MobyCapture, TheVerificationWindow)
{
    // The first character decides whether verification is on: "05" is off although its number is
    // not 0. The value 1 or a word gives the default window, any other number a single frame, and
    // a range its two ends. A range that runs backwards shrinks to its start, so "7-3" becomes 7
    // to 7.
    struct Case {
        const char *value, *frame;
        int on;
        uint32_t start, end;
        // 1 when the end is worked out as start + 12 instead of being taken from the value: frame
        // 50 gives 50 to 62, and with no frame set the start is 2000.
        int default_window;
    } cases[] = {
        {nullptr, nullptr, 0, 0, 0, 0}, {"", nullptr, 0, 0, 0, 0},
        {"0", nullptr, 0, 0, 0, 0},     {"05", nullptr, 0, 0, 0, 0},
        {"1", nullptr, 1, 2000, 2012, 1}, {"x", nullptr, 1, 2000, 2012, 1},
        {"1", "50", 1, 50, 62, 1},      {"7", nullptr, 1, 7, 7, 0},
        {"7-3", nullptr, 1, 7, 7, 0},   {"100-90", nullptr, 1, 100, 100, 0},
        {"3-9", nullptr, 1, 3, 9, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " frame " +
                     (c.frame ? c.frame : "(unset)"));
        clear_switches();
        if (c.value) setenv("TINDREL_MOBY_VERIFY", c.value, 1);
        if (c.frame) setenv("TINDREL_MOBY_VERIFY_FRAME", c.frame, 1);
        env_switches_reread();
        // Comes after the reread, so that the window is worked out from this case's values and not
        // carried over from the case before.
        moby_native_capture_reset_for_test();
        const MobyVerifyWindow w = moby_native_verify_window();
        EXPECT_EQ(w.on, c.on);
        EXPECT_EQ(moby_native_verify_enabled(), c.on);
        // The zero bounds in the rows that are off are only fillers. The window's bounds are not
        // checked while verification is off.
        if (!c.on) continue;
        EXPECT_EQ(w.start, c.start);
        EXPECT_EQ(w.end, c.end);
        EXPECT_EQ(w.default_window, c.default_window);
    }
}

// Each corner has its own texture coordinates, so a swapped corner shows up. The y of -20 would
// come out as 65516 if the 16-bit half were read unsigned, and only the first corner has a colour
// because a flat packet stores just one.
const GfVertex QUAD[4] = {{10, 20, 1, 2, 0x112233},
                          {30, -20, 3, 4, 0},
                          {10, 40, 5, 6, 0},
                          {30, 40, 7, 8, 0}};
// A different pure channel at each corner shows whether the gouraud colours stay with their own
// vertices.
const GfVertex TRI[3] = {{100, 100, 0, 0, 0x0000FF},
                         {120, 100, 0, 0, 0x00FF00},
                         {100, 120, 0, 0, 0xFF0000}};

TEST_F(MobyCapture, PolygonsDecodeAndSpritesOnlyCount)
{
    // The cursor before and after the packets gives the address range that the decoder is asked to
    // walk.
    const uint32_t begin = gf_prim_cursor();
    gf_poly(GF_TEXTURED | GF_QUAD, QUAD, 0x7C05, 0x0012); // FT4
    gf_poly(GF_GOURAUD, TRI);                            // G3
    const GfRect sprite = {.size = 0, .flags = GF_TEXTURED, .rgb = 0x808080, .x = 5, .y = 6,
                           .w = 16, .h = 16};
    gf_rect(sprite);
    const uint32_t end = gf_prim_cursor();
    // The seen counter is compared as a difference from this value, so the check holds whatever
    // was counted earlier.
    const uint32_t before_seen = moby_native_prim_capture().seen[0x64];

    std::string err = test_capture_stderr([&] { moby_native_prim_decode(gf_cpu(), begin, end); });
    MobyPrimCapture cap = moby_native_prim_capture();
    // The sprite takes a record as well. It has no vertices, so it adds nothing to the triangle
    // list.
    ASSERT_EQ(cap.count, 3);
    const MobyPrimRecord &ft4 = cap.records[0];
    EXPECT_EQ(ft4.code, 0x2C);
    // One word for command and colour, then a position and a texture word for each of the four
    // corners: 1 + 4 x 2 = 9.
    EXPECT_EQ(ft4.length, 9);
    // The raw copy also holds the tag word in front of the packet, 9 + 1 = 10.
    EXPECT_EQ(ft4.raw_count, 10);
    EXPECT_EQ(ft4.vertex_count, 4);
    EXPECT_EQ(ft4.textured, 1);
    EXPECT_EQ(ft4.quad, 1);
    EXPECT_EQ(ft4.gouraud, 0);
    EXPECT_EQ(ft4.clut, 0x7C05);
    EXPECT_EQ(ft4.tpage, 0x0012);
    EXPECT_EQ(ft4.y[1], -20.0f) << "signed halves";
    EXPECT_EQ(ft4.x[3], 30.0f);
    EXPECT_EQ(ft4.u[3], 7);
    EXPECT_EQ(ft4.v[2], 6);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ft4.colour[i], 0x112233u) << "flat: the first colour repeated";
    const MobyPrimRecord &g3 = cap.records[1];
    EXPECT_EQ(g3.code, 0x30);
    EXPECT_EQ(g3.vertex_count, 3);
    EXPECT_EQ(g3.colour[1], 0x00FF00u);
    EXPECT_EQ(g3.colour[2], 0xFF0000u);
    EXPECT_EQ(g3.x[1], 120.0f);
    EXPECT_EQ(g3.y[2], 120.0f);
    EXPECT_EQ(cap.records[2].code, 0x64);
    EXPECT_EQ(cap.records[2].vertex_count, 0);
    EXPECT_EQ(err.find("native: WARNING undecoded moby prim code 0x64 (vbl="), 0u) << err;
    EXPECT_NE(err.find("add a decoder or explicitly cull\n"), std::string::npos);
    // The first newline is also the last character, so nothing follows the warning.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";

    // The second run only counts the sprite.
    err = test_capture_stderr([&] { moby_native_prim_decode(gf_cpu(), begin, end); });
    EXPECT_EQ(err, "");
    cap = moby_native_prim_capture();
    EXPECT_EQ(cap.seen[0x64] - before_seen, 2u);
    EXPECT_EQ(cap.undecoded[0x64], 2u);
    EXPECT_EQ(cap.undecoded[0x2C], 0u);

    // Two from the quad and one from the triangle. The total is not 6 after two runs because each
    // decode starts a new capture instead of adding to the last.
    EXPECT_EQ(moby_native_prim_tris(), 3);
    int32_t n = 0;
    const MobyPrimTri *t = moby_native_prim_tri_list(&n);
    ASSERT_EQ(n, 3);
    // (0, 1, 2), then (1, 3, 2), with the texture fields of the quad.
    EXPECT_EQ(t[0].y[1], -20.0f);
    EXPECT_EQ(t[0].u[2], 5);
    // The second half starts at corner 1, at (30, -20), then takes corner 3 with u 7 and corner 2
    // with u 5.
    EXPECT_EQ(t[1].x[0], 30.0f);
    EXPECT_EQ(t[1].y[0], -20.0f);
    EXPECT_EQ(t[1].u[1], 7);
    EXPECT_EQ(t[1].u[2], 5);
    EXPECT_EQ(t[1].clut, 0x7C05);
    EXPECT_EQ(t[1].tpage, 0x0012);
    EXPECT_EQ(t[2].colour[2], 0xFF0000u);
}

TEST_F(MobyCapture, ABadFirstTagGivesAnEmptyCapture)
{
    // A packet of no words and one longer than the decoder accepts. Either length has to be
    // refused before the words are used.
    for (int len : {0, 25}) {
        SCOPED_TRACE(len);
        gf_prim_buffer(0x80100000u, 0x80180000u);
        const uint32_t begin = gf_prim_cursor();
        // 0x28 is a flat quad, whose five words are all here. The code is therefore valid and only
        // the length in the tag can cause the refusal.
        const uint32_t words[] = {0x28000000u, 0, 0, 0, 0};
        gf_packet(words, 5, len);
        // A good triangle behind the bad packet. The count of 0 shows that the walk ends at the
        // bad tag and does not skip ahead to the next packet.
        gf_poly(0, TRI);
        moby_native_prim_decode(gf_cpu(), begin, gf_prim_cursor());
        EXPECT_EQ(moby_native_prim_capture().count, 0);
        EXPECT_EQ(moby_native_prim_tris(), 0);
    }
}

TEST_F(MobyCapture, TheCaptureAndTheTrianglesStopAtTheirBudgets)
{
    // 8,193 flat quads: the capture keeps 8,192, whose halves fill all 16,384 triangles.
    const GfVertex q[4] = {{0, 0, 0, 0, 1}, {8, 0, 0, 0, 1}, {0, 8, 0, 0, 1}, {8, 8, 0, 0, 1}};
    const uint32_t begin = gf_prim_cursor();
    // One quad more than the capture can hold, so the limit is crossed and not just reached.
    for (int i = 0; i < 8193; i++)
        gf_poly(GF_QUAD, q);
    moby_native_prim_decode(gf_cpu(), begin, gf_prim_cursor());
    EXPECT_EQ(moby_native_prim_capture().count, 8192);
    EXPECT_EQ(moby_native_prim_tris(), 16384);
}

TEST_F(MobyCapture, TheQuadSplit)
{
    // With keep set, the areas are ignored and only a missing fourth corner drops the second half.
    // Otherwise a two-sided triangle needs an area other than 0, and a one-sided triangle a
    // positive one.
    struct Case {
        const char *what;
        int quad, two_sided, keep;
        // For a one-sided quad the first half shows when a is negative and the second when b is
        // positive, so -3 and 3 show both. The sign of a therefore means the opposite of what it
        // means for a lone triangle.
        double a, b;
        int fourth;
        int32_t n;
        // Only the first n rows are compared. A second half shown alone is (3, 1, 2), while beside
        // the first half it is (1, 3, 2), so the corner order depends on the case.
        int32_t tris[2][3];
    } cases[] = {
        {"triangle facing", 0, 0, 0, 5, 0, 0, 1, {{0, 1, 2}}},
        {"triangle edge-on", 0, 0, 0, 0, 0, 0, 0, {}},
        {"triangle away", 0, 0, 0, -5, 0, 0, 0, {}},
        {"two-sided triangle away", 0, 1, 0, -5, 0, 0, 1, {{0, 1, 2}}},
        {"two-sided triangle edge-on", 0, 1, 0, 0, 0, 0, 0, {}},
        {"two-sided kept edge-on", 0, 1, 1, 0, 0, 0, 1, {{0, 1, 2}}},
        {"two-sided kept quad", 1, 1, 1, 3, 3, 1, 2, {{0, 1, 2}, {1, 3, 2}}},
        {"two-sided kept, no fourth corner", 1, 1, 1, 3, 3, 0, 1, {{0, 1, 2}}},
        {"quad both halves", 1, 0, 0, -3, 3, 1, 2, {{0, 1, 2}, {1, 3, 2}}},
        {"quad first half only", 1, 0, 0, -3, -3, 1, 1, {{0, 1, 2}}},
        {"quad second half only", 1, 0, 0, 3, 3, 1, 1, {{3, 1, 2}}},
        {"quad hidden", 1, 0, 0, 3, -3, 1, 0, {}},
        {"quad, no fourth corner", 1, 0, 0, 3, 3, 0, 0, {}},
        {"two-sided quad flipped", 1, 1, 0, 3, -3, 1, 2, {{0, 1, 2}, {1, 3, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t out[2][3] = {};
        ASSERT_EQ(moby_native_quad_split(c.quad, c.two_sided, c.keep, c.a, c.b, c.fourth, out), c.n);
        for (int i = 0; i < c.n; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(out[i][k], c.tris[i][k]);
    }
    // The class is the blend mode plus one, for all four modes.
    EXPECT_EQ(moby_native_blend_class(0), 1);
    EXPECT_EQ(moby_native_blend_class(1), 2);
    EXPECT_EQ(moby_native_blend_class(2), 3);
    EXPECT_EQ(moby_native_blend_class(3), 4);
    // The result is the cross product of two edges, twice the real area: 4 x 3 - 0 x 0 = 12.
    // Swapping the last two corners reverses the sign, which is how facing is told.
    EXPECT_EQ(moby_native_tri_area(0, 0, 4, 0, 0, 3), 12.0);
    EXPECT_EQ(moby_native_tri_area(0, 0, 0, 3, 4, 0), -12.0);
}

// Does nothing, so a call to the guest function at the list hook leaves the records just as the
// test wrote them.
void fake_list_draw(CPUState *, uint32_t) {}

TEST_F(MobyCapture, TheDrawListCopy)
{
    GameProfile profile = game_profile();
    profile.moby_list_hook = 0x80031000u;
    game_profile_set_for_test(&profile);
    gf_fake_function(0x80031000u, fake_list_draw);
    const uint32_t base = profile.draw_list;
    // A record is 14 words, or 56 bytes. Each word gets its own value, so a read from the wrong
    // offset cannot pass by chance.
    for (uint32_t k = 0; k < 14; k++) {
        gf_write32(base + 4 * k, 0x1000 + k);
        gf_write32(base + 56 + 4 * k, 0x2000 + k);
    }
    gf_write32(base + 56 + 52, 0x80040000u); // the second record's instance
    // The zero word behind the second record, at 2 x 56 = 112, ends the list.
    gf_write32(base + 112, 0);

    EXPECT_EQ(moby_native_list_capture(gf_cpu(), 0x80031000u), 0) << "nobody wants it";
    setenv("TINDREL_MOBY_VERIFY", "1", 1);
    env_switches_reread();
    moby_native_capture_reset_for_test();
    ASSERT_EQ(moby_native_list_capture(gf_cpu(), 0x80031000u), 1);
    EXPECT_EQ(moby_native_list_base(), base);

    // Guest memory is changed after the capture, so the aligned read can return 0x1001 only from
    // the copy. The next word changes too, because the unaligned read at base + 6 spans both.
    gf_write32(base + 4, 0xDEADBEEFu);
    gf_write32(base + 8, 0xCAFEF00Du);
    EXPECT_EQ(moby_native_list_word(gf_cpu(), base + 4), 0x1001u) << "the copy";
    EXPECT_EQ(moby_native_list_word(gf_cpu(), base + 6), gf_read32(base + 6))
        << "unaligned: guest memory";
    EXPECT_NE(gf_read32(base + 6), 0x1001u);
    EXPECT_EQ(moby_native_list_word(gf_cpu(), base + 200), gf_read32(base + 200)) << "past it";
    EXPECT_EQ(moby_native_list_contains(gf_cpu(), 0x80040000u), 1);
    EXPECT_EQ(moby_native_list_contains(gf_cpu(), 0x80050000u), 0);

    // The new record takes the place of the old end mark at base + 112 and comes back zeroed. The
    // end moves one record on, to 3 x 56 = 168.
    uint32_t at = 0;
    uint32_t *rec = moby_native_list_append(&at);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(at, base + 112);
    EXPECT_EQ(moby_native_list_word(gf_cpu(), base + 112), 0u);
    EXPECT_EQ(moby_native_list_word(gf_cpu(), base + 168), 0u) << "the list ends behind it";
    EXPECT_EQ(moby_native_list_stub(), 0);
}

} // namespace
