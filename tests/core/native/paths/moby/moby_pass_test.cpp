// The moby pass on the kit's moby scene: the hook gate and the busy flags, the interval and
// the native triangles, render path 2's drawn mark without primitives, the per-frame moby set,
// the specular capture and its validity, captures skipped while speculating, the shaded hook's
// HUD-inline flag, and the list address read through the primitive-end pointer.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pass.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/vbl.h"
#include "tests/core/native/paths/moby/moby_pass_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace moby_pass_fixture;

// Drives the three moby hooks over fake guest draw functions and reads back what each call left
// behind: the return value, the primitive cursor, the scene triangles and the lists of passes.
// SetUp builds a one-object scene and makes the pass wanted; the tests then vary one condition,
// such as a flag, the draw list or the profile, and call the hooks through reg() and special(). A
// hook returns 1 when it has dealt with the call and 0 when the game must run its own function.
// Results that come from inside a fake function go through file-level variables, as those
// functions have no other way back to the test.
int s_inner = -1;
// Stands in for the game's function and calls the same hook again while the outer pass is still
// running. The inner result goes to s_inner for the test to check.
void reenter_reg(CPUState *cpu, uint32_t addr)
{
    write_ft4(cpu, addr);
    s_inner = moby_native_reveal_hook(cpu, addr);
}
void reenter_spec(CPUState *cpu, uint32_t addr)
{
    write_ft4(cpu, addr);
    s_inner = moby_native_spec_hook(cpu, addr);
}

class MobyPass : public ::testing::Test {
  protected:
    CPUState *cpu = nullptr;
    GameProfile profile{};
    void SetUp() override
    {
        // The guest image is reset first, because build_scene() writes its models, lists and fake
        // functions into it.
        cpu = gf_reset();
        unsetenv("TINDREL_MOBY_VERIFY");
        env_switches_reread();
        reset_moby_state();
        host_set_speculating(0);
        // Every test gets a frame number of its own, 7010 for the first and 7020 for the next. The
        // gap of 10 leaves room for a test to step the frame without reaching the next test's
        // number.
        tindrel_frame = next_frame_ += 10;
        build_scene();
        // Both flags are set so that the hooks take the pass; the first test clears owns_display
        // to see them decline.
        g_native.active = g_native.owns_display = 1;
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        host_set_speculating(0);
        // Only one test installs a profile, but dropping it here also covers the case where that
        // test ends early.
        game_profile_set_for_test(nullptr);
        reset_moby_state();
    }
    int reg(void)
    {
        return moby_native_reveal_hook(cpu, game_profile().moby_reveal_hook);
    }
    int special(void)
    {
        return moby_native_spec_hook(cpu, game_profile().moby_spec_hook);
    }
    // Copying into a set loses order and duplicates, so a test that cares about duplicates must
    // look at the returned count itself.
    static std::set<uint32_t> drawn(void)
    {
        const uint32_t *list = nullptr;
        const int32_t n = moby_native_drawn_list(&list);
        return std::set<uint32_t>(list, list + n);
    }
    // Counts the scene triangles whose tag has 1 in its top four bits: 0x10000005 >> 28 is 1 and
    // counts, 0x20000005 does not.
    static int moby_tris(void)
    {
        int n = 0;
        for (const SceneTri &t : gf_scene_tris())
            n += (t.tag >> 28) == 1;
        return n;
    }
    static inline uint32_t next_frame_ = 7000;
};

// Declining shows in three places: the hooks return 0, the fake functions are never dispatched and
// the primitive cursor stays at the start of the buffer.
TEST_F(MobyPass, WithNobodyWantingThePassTheHooksDecline)
{
    g_native.owns_display = 0;
    const GameProfile &gp = game_profile();
    EXPECT_EQ(reg(), 0);
    EXPECT_EQ(special(), 0);
    EXPECT_EQ(moby_native_shaded_hook(cpu, gp.moby_shaded_hook), 0);
    for (uint32_t a : {gp.moby_reveal_hook, gp.moby_spec_hook, gp.moby_shaded_hook})
        EXPECT_EQ(gf_calls(a).dispatched, 0) << std::hex << a << ": the game runs it itself";
    EXPECT_EQ(gf_prim_cursor(), PRIMS);

    // Verification alone wants the pass: the function runs once, nothing is drawn.
    setenv("TINDREL_MOBY_VERIFY", "99999", 1);
    // A changed environment variable takes effect only once the switches are read again.
    // owns_display is still 0 here, so the results below are due to the verification switch alone.
    env_switches_reread();
    moby_native_capture_reset_for_test();
    EXPECT_EQ(reg(), 1);
    EXPECT_EQ(gf_calls(gp.moby_reveal_hook).dispatched, 1);
    EXPECT_EQ(moby_tris(), 0);
    EXPECT_EQ(moby_native_registered().count, 1) << "the lists are kept for verification";
    unsetenv("TINDREL_MOBY_VERIFY");
    env_switches_reread();
}

// The outer call must return 1 and the inner one 0; if the inner call were taken too, the fake
// function would call itself without end.
TEST_F(MobyPass, AReenteredHookLetsTheGameRun)
{
    const GameProfile &gp = game_profile();
    gf_fake_function(gp.moby_reveal_hook, reenter_reg);
    gf_fake_function(gp.moby_spec_hook, reenter_spec);
    for (int which = 0; which < 2; which++) {
        // -1 is no result of a hook, so the 0 expected below also proves that the inner call took
        // place.
        s_inner = -1;
        EXPECT_EQ(which ? special() : reg(), 1);
        EXPECT_EQ(s_inner, 0) << which;
    }
    EXPECT_EQ(reg(), 1) << "the busy flag is cleared after the pass";
}

TEST_F(MobyPass, ARegPassRecordsItsIntervalAndFeedsTheObjects)
{
    EXPECT_EQ(reg(), 1);
    size_t n = 0;
    const PolybufInterval *iv = render_path_intervals(0, &n);
    // Ends the test when there is no interval, since the lines below read iv[0].
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(iv[0].path, (uint32_t)RP_MOBY);
    EXPECT_EQ(iv[0].begin, PRIMS);
    EXPECT_EQ(iv[0].end, gf_prim_cursor());
    EXPECT_GT(moby_tris(), 0);
    EXPECT_EQ(moby_native_registered().count, 1);
    EXPECT_EQ(moby_native_registered().object[0], object_at(0));
    EXPECT_EQ(drawn(), (std::set<uint32_t>{object_at(0)}));
    EXPECT_EQ(moby_native_last_list(), game_profile().draw_list);
    EXPECT_STREQ(moby_native_pass_name(), "REG");
}

// With a fake function that writes no packet, the primitive interval is empty, so the drawn mark
// can come only from the native triangles. The empty list first shows that a pass by itself does
// not set it.
TEST_F(MobyPass, BuiltTrianglesWithoutPrimitivesMarkThePathDrawn)
{
    const GameProfile &gp = game_profile();
    gf_fake_function(gp.moby_reveal_hook, write_nothing);
    draw_list({});
    EXPECT_EQ(reg(), 1);
    render_path_latch_drawn();
    EXPECT_EQ(render_path_drawn_canon(RP_MOBY), 0) << "nothing built, nothing written";

    draw_list({0});
    EXPECT_EQ(reg(), 1);
    size_t n = 0;
    render_path_intervals(0, &n);
    EXPECT_EQ(n, 0u) << "an empty interval is not recorded";
    render_path_latch_drawn();
    EXPECT_EQ(render_path_drawn_canon(RP_MOBY), 1);
}

TEST_F(MobyPass, ThePerFrameSetGathersEveryPassOfAFrame)
{
    // build_scene() made a single object, so the pool is written again with the three that the
    // lists below name.
    gf_level_pool(POOL, {level_object(0, 0), level_object(0, 1), level_object(0, 2)});
    draw_list({0});
    reg();
    draw_list({1, 0});
    reg();
    draw_list({2});
    special();
    EXPECT_EQ(drawn(), (std::set<uint32_t>{object_at(0), object_at(1), object_at(2)}));
    const uint32_t *list = nullptr;
    EXPECT_EQ(moby_native_drawn_list(&list), 3) << "no duplicates";
    EXPECT_EQ(moby_native_registered().count, 2) << "the last REG pass's records";
    EXPECT_EQ(moby_native_special().count, 1);
    EXPECT_EQ(moby_native_special().object[0], object_at(2));

    // A new frame number starts the set afresh: objects 0 and 2 from the frame before are gone
    // after the first pass.
    tindrel_frame++;
    draw_list({1});
    reg();
    EXPECT_EQ(drawn(), (std::set<uint32_t>{object_at(1)}));
}

TEST_F(MobyPass, TheSpecCaptureHoldsTheBlockUntilTheNextRegPass)
{
    const MobyGameOps &o = moby_game_ops();
    const uint32_t addr = o.model_base + o.colour_table_offset;
    EXPECT_EQ(addr, 0x80070DF4u);
    // Each word differs from its neighbours (0xA5000000, 0xA5000004, ...), so a copy taken from a
    // shifted address would not compare equal.
    for (uint32_t i = 0; i < o.colour_end_offset; i += 4)
        gf_write32(addr + i, 0xA5000000u ^ i);
    special();
    MobySpecCapture c = moby_native_spec_capture();
    ASSERT_EQ(c.valid, 1);
    EXPECT_EQ(c.addr, addr);
    EXPECT_EQ(c.length, 0x1300u);
    EXPECT_EQ(c.epoch, canon_capture_epoch());
    // The expected bytes are built from guest words in host byte order, the form in which the
    // capture is compared. The ASSERT above keeps this from reading an invalid capture.
    std::vector<uint8_t> guest(c.length);
    for (uint32_t i = 0; i < c.length; i += 4) {
        const uint32_t w = gf_read32(addr + i);
        memcpy(&guest[i], &w, 4);
    }
    EXPECT_EQ(memcmp(c.bytes, guest.data(), c.length), 0);

    reg();
    EXPECT_EQ(moby_native_spec_capture().valid, 0);
    // The tick is ended before the slot is asked about; the speculating test takes the same steps
    // and expects the opposite answer.
    canon_tick_end();
    EXPECT_TRUE(canon_slot0_current()) << "the REG pass captured the colour row";
}

TEST_F(MobyPass, WhileSpeculatingPassesFeedButCaptureNothing)
{
    host_set_speculating(1);
    special();
    EXPECT_GT(moby_tris(), 0);
    EXPECT_EQ(moby_native_spec_capture().valid, 0);
    host_set_speculating(0);
    // The same pass outside speculation gives a valid copy, which the REG pass below must leave
    // alone. A REG pass that captures would invalidate it.
    special();
    ASSERT_EQ(moby_native_spec_capture().valid, 1);

    host_set_speculating(1);
    // Clears the triangles of the specular passes, so the count below can come only from the REG
    // pass.
    native_scene_reset_for_tests();
    reg();
    EXPECT_GT(moby_tris(), 0);
    EXPECT_EQ(moby_native_spec_capture().valid, 1) << "no capture: the specular copy stays valid";
    canon_tick_end();
    EXPECT_FALSE(canon_slot0_current());
}

TEST_F(MobyPass, TheShadedHookSetsHudInlineInGameState13Only)
{
    const uint32_t shaded = game_profile().moby_shaded_hook;
    // The values on both sides of 13 are tried in rising order, so 14 also shows that the flag
    // goes back to 0 after having been set.
    for (uint32_t state : {12u, 13u, 14u}) {
        gf_write32(0x800757D8u, state);
        EXPECT_EQ(moby_native_shaded_hook(cpu, shaded), 1);
        SceneWords w{};
        native_scene_words(&w);
        EXPECT_EQ(w.hud_inline, state == 13 ? 1 : 0) << state;
    }
    EXPECT_STREQ(moby_native_pass_name(), "SHD");
    canon_tick_end();
    EXPECT_TRUE(canon_slot2_current()) << "the shaded row and camera slot 2";
}

TEST_F(MobyPass, WithoutAProfileListTheAddressComesFromThePrimitiveEnd)
{
    // Works on a copy of the profile and keeps the real list address, because SetUp has already
    // written the draw records there.
    profile = game_profile();
    const uint32_t list = profile.draw_list;
    profile.draw_list = 0;
    profile.moby_list_base_offset = 0x40;
    game_profile_set_for_test(&profile);
    // The word read through level_data_end is the list address plus 0x40, and the pass takes the
    // profile's offset of 0x40 off again to arrive at list.
    gf_write32(profile.level_data_end, list + 0x40);
    EXPECT_EQ(moby_native_pass_list_address(cpu), list);
    EXPECT_EQ(reg(), 1);
    EXPECT_EQ(moby_native_last_list(), list);
    EXPECT_EQ(moby_native_registered().count, 1) << "the records were read from there";
}

int g_prepared;
float g_prepared_h;
void prepare(CPUState *)
{
    g_prepared++;
    // Reads the camera during the callback, so the value is right only if the snapshot was taken
    // before the slot ran. The fixture's H is 256.
    g_prepared_h = (float)moby_native_camera()->h;
}

TEST_F(MobyPass, TheRevealPreparationSlotRunsBeforeEachRegPass)
{
    // The table is a local copy with one slot changed; the override is taken back before the copy
    // goes out of scope.
    MobyGameOps table = moby_game_ops();
    table.reveal_prepare = prepare;
    moby_native_set_ops_for_test(&table);
    g_prepared = 0;
    reg();
    EXPECT_EQ(g_prepared, 1);
    EXPECT_EQ(g_prepared_h, 256.0f) << "with the world camera snapshot";
    special();
    EXPECT_EQ(g_prepared, 1) << "not before specular passes";
    moby_native_set_ops_for_test(nullptr);
    reg();
    EXPECT_EQ(g_prepared, 1) << "this game's table has none";
}

} // namespace
