// The game's hooks on guest memory: the skip-to-level drive of the per-frame game tick with the
// credits skip's hold on it, the level warp's words in the game-extra section, and the override
// hook's render suppression mask and its gem trace.
#include "core/host/app/game_host.h"
#include "core/host/base/env_switches.h"
#include "core/mods/mod_override.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "core/ui/credits_skip.h"
#include "core/ui/levelwarp.h"
#include <cstdlib>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

enum : uint32_t {
    GAME_STATE = 0x800757D8u,
    TITLE_A = 0x80078D78u,
    TITLE_B = 0x80078D7Cu,
    TITLE_C = 0x80078D88u,
    TITLE_D = 0x80078D94u,
    DEMO_SLOT = 0x800757B8u,
    DEMO_LEVELS = 0x8006EE7Cu,
    WAD_TOC = 0x8007A724u,
};

CPUState *cpu() { return psx_cpu_context(); }
void poke(uint32_t addr, uint32_t v) { psx_write32(cpu(), addr, v); }
uint32_t peek(uint32_t addr) { return psx_read32(cpu(), addr); }

// The title screen ready for a demo transition, with level 21's slot (7) claimed or not.
void title_screen(bool slot_claimed)
{
    psx_cpu_reset(cpu());
    poke(GAME_STATE, 13);
    poke(TITLE_C, 3);
    poke(TITLE_B, 1);
    poke(DEMO_SLOT, 2);
    poke(WAD_TOC + 16 * 7, slot_claimed ? 0x1234u : 0);
}

std::string tick(uint32_t frame)
{
    testing::internal::CaptureStderr();
    kelto_game_tick(cpu(), frame);
    return testing::internal::GetCapturedStderr();
}

class SkipToLevel : public testing::Test {
  protected:
    void SetUp() override
    {
        kelto_skip_reset();
        kelto_skip_set_allowed(true);
        testing::internal::CaptureStderr();
        kelto_skip_to_level(21);
        testing::internal::GetCapturedStderr();
    }
};

TEST_F(SkipToLevel, AnUnclaimedSlotIsRefusedAndThePaceReturns)
{
    title_screen(false);
    ASSERT_TRUE(kelto_skip_fast_forward());
    const std::string err = tick(5);
    EXPECT_NE(err.find("[skip-to-level] level=21 has no WAD TOC data"), std::string::npos) << err;
    EXPECT_FALSE(kelto_skip_fast_forward());
    EXPECT_EQ(peek(TITLE_A), 0u) << "the title screen is left alone";
}

TEST_F(SkipToLevel, AClaimedSlotInducesTheDemoTransitionAndEndsWhenPlayable)
{
    title_screen(true);
    std::string err = tick(5);
    EXPECT_NE(err.find("induced demo-transition: level=21 (slot=2) at frame=5"), std::string::npos)
        << err;
    EXPECT_EQ(peek(DEMO_LEVELS + 4 * 2), 21u);
    EXPECT_EQ(peek(TITLE_A), 3u);
    EXPECT_EQ(peek(TITLE_B), 0u);
    EXPECT_EQ(peek(TITLE_D), 2u);
    EXPECT_TRUE(kelto_skip_fast_forward());
    poke(GAME_STATE, 0);
    err = tick(6);
    EXPECT_NE(err.find("level playable — presents resume at frame=6"), std::string::npos) << err;
    EXPECT_FALSE(kelto_skip_fast_forward());
}

TEST_F(SkipToLevel, ASkipThatNeverArrivesGivesUpAfterFourThousandFrames)
{
    title_screen(true);
    poke(TITLE_C, 0); // the title never gets ready
    tick(10);
    EXPECT_TRUE(kelto_skip_fast_forward());
    tick(4010);
    EXPECT_TRUE(kelto_skip_fast_forward());
    const std::string err = tick(4011);
    EXPECT_NE(err.find("presents resume at frame=4011"), std::string::npos) << err;
    EXPECT_FALSE(kelto_skip_fast_forward());
}

TEST(SkipToCutscene, ArmsTheCreditsAndHoldsTheFastForwardUntilTheyStart)
{
    kelto_skip_reset();
    credits_skip_reset();
    kelto_skip_set_allowed(true);
    title_screen(false);
    poke(WAD_TOC, 0x1234u); // level 10's slot
    testing::internal::CaptureStderr();
    kelto_skip_to_cutscene(2);
    const std::string armed = testing::internal::GetCapturedStderr();
    EXPECT_NE(armed.find("fast-forwarding presents until level 10 loads"), std::string::npos);
    EXPECT_EQ(credits_skip_pending(), 1);
    EXPECT_NE(tick(5).find("induced demo-transition: level=10"), std::string::npos);
    poke(GAME_STATE, 0);
    EXPECT_EQ(tick(6).find("presents resume"), std::string::npos) << "the credits are pending";
    EXPECT_TRUE(kelto_skip_fast_forward());
    credits_skip_reset();
    EXPECT_NE(tick(7).find("presents resume at frame=7"), std::string::npos);
    kelto_skip_reset();
}

TEST(GameExtra, TheLevelWarpsWordsTravelWithTheSection)
{
    std::vector<uint8_t> section(kelto_game_extra_bytes());
    levelwarp_set_state(1, 23, 17);
    kelto_save_game_extra(section.data());
    uint32_t words[3];
    memcpy(words, section.data() + section.size() - 12, 12);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 23u);
    EXPECT_EQ(words[2], 17u);
    levelwarp_set_state(0, 0, 0);
    kelto_load_game_extra(section.data(), (uint32_t)section.size());
    uint32_t state = 0, ticks = 0;
    int32_t target = 0;
    levelwarp_get_state(&state, &target, &ticks);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(target, 23);
    EXPECT_EQ(ticks, 17u);

    // A damaged state word loads as idle.
    const uint32_t seven = 7;
    memcpy(section.data() + section.size() - 12, &seven, 4);
    kelto_load_game_extra(section.data(), (uint32_t)section.size());
    levelwarp_get_state(&state, &target, &ticks);
    EXPECT_EQ(state + (uint32_t)target + ticks, 0u);

    // Version 4 keeps the three words at 24; version 3 leaves the warp alone.
    uint32_t v4[9] = {4, 0, 0, 0, 0, 0, 2, 20, 3};
    kelto_load_game_extra((const uint8_t *)v4, sizeof v4);
    levelwarp_get_state(&state, &target, &ticks);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(target, 20);
    uint32_t v3[6] = {3, 0, 0, 0, 0, 0};
    kelto_load_game_extra((const uint8_t *)v3, sizeof v3);
    levelwarp_get_state(&state, &target, &ticks);
    EXPECT_EQ(state, 2u);
    levelwarp_set_state(0, 0, 0);
}

TEST(SkipToLevelHeadless, ArmsNoFastForward)
{
    kelto_skip_reset();
    kelto_skip_set_allowed(false);
    testing::internal::CaptureStderr();
    kelto_skip_to_level(21);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(kelto_skip_fast_forward());
}

// TINDREL_NOOP_SREND is read once per process; this is the executable's only reader.
TEST(OverrideHook, RenderSuppressionMaskReturnsItsFunctionsAtOnce)
{
    setenv("TINDREL_NOOP_SREND", "8", 1);
    env_switches_reread();
    psx_cpu_reset(cpu());
    const struct { uint32_t addr; int handled; } cases[] = {
        {0x80023AC4u, 1}, {0x80059F8Cu, 1}, {0x8001F158u, 0}, {0x800258F0u, 0}, {0x80010000u, 0},
    };
    testing::internal::CaptureStderr();
    for (const auto &c : cases) EXPECT_EQ(kelto_override_hook(cpu(), c.addr), c.handled) << c.addr;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[noop-srend] mask=8"), std::string::npos) << err;
}

// The hook's claims: what each of its steps may claim (the free camera's two routines, a mod's chain, the rows of the mask in
// force, the hero-drawing routine), nothing the hook always passes on.
std::set<uint32_t> s_claims;
TEST(OverrideHook, ClaimsNameEveryAddressTheHookMayClaim)
{
    setenv("TINDREL_NOOP_SREND", "8", 1);
    env_switches_reread();
    ASSERT_EQ(mod_override_chain_add(0x80010000u, [](CPUState *) {}, "m"), 0);
    kelto_override_claims([](uint32_t a) { s_claims.insert(a); });
    mod_override_reset();
    const std::set<uint32_t> want = {0x80010000u, 0x80023AC4u, 0x800573C8u, 0x800580F4u, 0x80058D64u,
                                     0x80059A48u, 0x80059F8Cu, 0x80037BD4u, 0x8004A200u};
    EXPECT_EQ(s_claims, want);
}

// The gem trace over a guest fixture: the camera block, and an object table holding a gem in
// its view cube, a gem outside it, an object of another class, an empty slot and a pointer
// outside RAM. Lines at frames 2999 and 3000 only, with the switch only; the call is never
// claimed.
TEST(OverrideHook, GemTraceReportsTheGemClassesAtItsTwoFrames)
{
    setenv("TINDREL_NOOP_SREND", "8", 1); // the mask this executable reads once; not the gems' bit
    unsetenv("TINDREL_GEM_TRACE");
    env_switches_reread();
    psx_cpu_reset(cpu());
    const uint32_t CAMERA_ROWS = 0x80076DD0u, CAMERA_POS = 0x80076DF8u, TABLE = 0x800720F4u;
    const int32_t cam[3] = {1000, 2000, 300};
    for (uint32_t i = 0; i < 3; i++) poke(CAMERA_POS + 4 * i, (uint32_t)cam[i]);
    const int16_t rows[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    for (uint32_t i = 0; i < 9; i++) psx_write16(cpu(), CAMERA_ROWS + 2 * i, (uint16_t)rows[i]);
    const struct { uint32_t addr; uint16_t cls; int32_t x, y, z; uint8_t range; } objects[] = {
        {0x80100000u, 84, 1400, 1200, 300, 2},  // dxyz (400,-800,0): inside 512
        {0x80100100u, 87, 9000, 2000, 300, 1},  // 8000 >> 2 is past 256
        {0x80100200u, 10, 1000, 2000, 300, 2},  // not a gem
    };
    uint32_t slot = TABLE;
    for (const auto &o : objects) {
        psx_write16(cpu(), o.addr + 54, o.cls);
        poke(o.addr + 12, (uint32_t)o.x);
        poke(o.addr + 16, (uint32_t)o.y);
        poke(o.addr + 20, (uint32_t)o.z);
        psx_write8(cpu(), o.addr + 80, o.range);
        poke(slot, o.addr);
        slot += 8; // an empty slot after each
    }
    poke(slot, 0x7F000000u); // outside RAM: skipped
    poke(0x80072270u, objects[0].addr); // the table's last slot

    const auto call_at = [](uint32_t frame) {
        tindrel_frame = frame;
        testing::internal::CaptureStderr();
        EXPECT_EQ(kelto_override_hook(cpu(), 0x80022A2Cu), 0) << "the trace never claims the call";
        return testing::internal::GetCapturedStderr();
    };
    call_at(0); // the mask's one line, when this test is the first to read it
    EXPECT_EQ(call_at(3000), "") << "without the switch";
    setenv("TINDREL_GEM_TRACE", "1", 1);
    env_switches_reread();
    const std::string gem =
        "  moby 0x80100000 cls=84 dxyz=(400,-800,0) cube=(512,1) cone=(200,100,-139)\n";
    const std::string want =
        "[gem-trace f=2999 cam=(1000,2000,300) R0=(4096,0,0) R2=(0,0,4096)]\n" + gem +
        "  moby 0x80100100 cls=87 dxyz=(8000,0,0) cube=(256,0) cone=(0,2000,-6639)\n" + gem;
    EXPECT_EQ(call_at(2998), "");
    EXPECT_EQ(call_at(2999), want);
    EXPECT_NE(call_at(3000).find("[gem-trace f=3000 "), std::string::npos);
    EXPECT_EQ(call_at(3001), "");
    unsetenv("TINDREL_GEM_TRACE");
    env_switches_reread();
    tindrel_frame = 0;
}

} // namespace
