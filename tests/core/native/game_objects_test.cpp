// Object keys, slot generations, the lead objects and the tick capture of each object family on
// the kit's guest image.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_path_ops.h"
#include "core/native/game_objects.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/runtime/memory.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_objects.h"
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

const uint32_t TOP = 0x80180000u;
const uint32_t SLOTS = 0x80110000u;
const uint32_t FLYOUTS = 0x80111000u;
const uint32_t LEADS = 0x80112000u;
const uint32_t POOL = 0x80120000u;
const uint32_t PARTICLES = 0x80130000u;

uint32_t slot_key(uint32_t cls, uint32_t generation, uint32_t slot)
{
    return 0x60000000u | cls << 16 | generation << 10 | slot;
}
uint32_t rank_key(uint32_t cls, uint32_t rank) { return 0x40000000u | cls << 16 | rank; }

const uint32_t *s_drawn;
int32_t s_drawn_count;
int32_t drawn_list(const uint32_t **list)
{
    *list = s_drawn;
    return s_drawn_count;
}

class GameObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        game_objects_reset_for_tests();
        interp_obj_reset_for_tests();
        host_set_tick_capture_ns(0);
        canon_path_ops() = CanonPathOps{};
        unsetenv("TINDREL_GEM_FLYOUT_KEY");
        env_switches_reread();
    }
    void TearDown() override
    {
        canon_path_ops() = CanonPathOps{};
        interp_obj_reset_for_tests();
        unsetenv("TINDREL_GEM_FLYOUT_KEY");
        env_switches_reread();
    }
    // One tracker tick of the game's capture alone.
    static void tick(int64_t at_ns)
    {
        host_set_tick_capture_ns(at_ns);
        interp_obj_begin_tick();
        kelto_capture_tick_objects();
        interp_obj_end_tick();
    }
};

TEST_F(GameObjects, SlotAndClassRankKeysByDistanceBelowTop)
{
    gf_objects_top(TOP);
    for (uint32_t d = 88; d <= 22616; d += 88) gf_object(TOP - d, 7, 0);
    gf_object(TOP - 11352, 9, 0); // the only class 9 record besides the two below
    gf_object(TOP - 11352 + 88 * 3, 9, 0);
    gf_object(TOP - 11352 + 88 * 5, 9, 0);
    struct Case {
        uint32_t state, gate, below, key;
    } cases[] = {
        {15, 0, 88, slot_key(7, 0, 0)},
        {0, 0, 88, rank_key(7, 0)},
        {15, 99, 88, rank_key(7, 0)},   // the gate word above 98
        {15, 98, 88, slot_key(7, 0, 0)},
        {15, 0, 11264, slot_key(7, 0, 127)},
        {15, 0, 11352, rank_key(9, 2)}, // past the slots: the class-9 records between it and top
        {15, 0, 22528, rank_key(7, 255 - 3)}, // all but the three class-9 records
        {15, 0, 22616, TOP - 22616},
        {15, 0, 100, TOP - 100},       // not a multiple of 88
        {15, 0, 0, TOP},                // top itself
    };
    for (const Case &c : cases) {
        gf_game_state(c.state);
        gf_slot_gate(c.gate);
        EXPECT_EQ(kelto_object_key(TOP - c.below), c.key) << "state " << c.state << " below " << c.below;
    }
    gf_objects_top(0x00180000u); // not a KSEG address: no rule applies
    EXPECT_EQ(kelto_object_key(0x00180000u - 88), 0x00180000u - 88);
}

TEST_F(GameObjects, RankStopsAtAnUnmappedRecord)
{
    // top just past RAM's end: the records above the first unmapped one are not counted.
    const uint32_t top = 0x80200000u + 88;
    gf_objects_top(top);
    gf_object(0x80200000u - 88, 3, 0);
    EXPECT_EQ(kelto_object_key(0x80200000u - 88), rank_key(3, 0));
}

TEST_F(GameObjects, OccupancyEdgesRaiseTheGeneration)
{
    gf_objects_top(TOP);
    gf_game_state(15);
    gf_object(TOP - 88 * 3, 5, 0); // slot 2
    const uint8_t steps[] = {1, 2, 1};
    for (uint8_t o : steps) {
        gf_slot_table(SLOTS, {0, 0, o});
        kelto_capture_tick_objects();
    }
    EXPECT_EQ(kelto_slot_generation(2), 2);
    EXPECT_EQ(kelto_slot_occupancy(2), 1);
    EXPECT_EQ(kelto_object_key(TOP - 88 * 3), slot_key(5, 2, 2));
    EXPECT_EQ(kelto_slot_generation(0), 0);

    // A count above 128 leaves both tables as they were.
    gf_write32(0x800756E4u, 129);
    kelto_capture_tick_objects();
    EXPECT_EQ(kelto_slot_occupancy(2), 1);

    gf_game_state(3);
    kelto_capture_tick_objects();
    EXPECT_EQ(kelto_slot_occupancy(2), 0);
    EXPECT_EQ(kelto_slot_generation(2), 2);
}

TEST_F(GameObjects, FlyoutKeyFromTheTableUnlessSwitchedOff)
{
    const uint32_t gem = POOL + 88 * 40;
    gf_object(gem, 84, 0);
    gf_write32(gem + 16, 150);
    psx_write8(nullptr, gem + 68, 1);
    psx_write8(nullptr, gem + 69, 2);
    psx_write8(nullptr, gem + 70, 3);
    gf_flyout_table(FLYOUTS, {{1, {1, 2, 3}, 151},  // f differs
                              {0, {1, 2, 3}, 150},  // absent
                              {1, {1, 2, 4}, 150},  // bytes differ
                              {1, {1, 2, 3}, 150},  // names byte differs
                              {1, {1, 2, 3}, 150}});
    psx_write8(nullptr, 0x80077DB8u + 3, 85);
    psx_write8(nullptr, 0x80077DB8u + 4, 84);
    EXPECT_EQ(kelto_object_key(gem), 0xA0000004u);

    psx_write16(nullptr, gem + 54, 88); // outside the gem classes
    EXPECT_EQ(kelto_object_key(gem), gem);
    psx_write16(nullptr, gem + 54, 84);

    setenv("TINDREL_GEM_FLYOUT_KEY", "0", 1);
    env_switches_reread();
    EXPECT_EQ(kelto_object_key(gem), gem);
}

TEST_F(GameObjects, TextMobyKeyComesAfterTheSlotRule)
{
    canon_path_ops().text_moby_key = [](uint32_t addr, uint32_t *key) {
        *key = 0x12345678u;
        return addr == POOL ? 1 : 0;
    };
    EXPECT_EQ(kelto_object_key(POOL), 0x12345678u);
    EXPECT_EQ(kelto_object_key(POOL + 88), POOL + 88);
}

TEST_F(GameObjects, LeadObjectsAreTheFirstN)
{
    gf_object_pool(POOL);
    for (uint32_t n = 0; n <= 9; n++) {
        gf_lead_count(LEADS, n);
        for (uint32_t i = 0; i < 10; i++) {
            const bool lead = n >= 1 && n <= 8 && i < n;
            EXPECT_EQ(canon_object_is_lead(POOL + 88 * i), lead) << "n " << n << " object " << i;
            EXPECT_EQ(kelto_is_lead_object(POOL + 88 * i), lead ? 1 : 0);
        }
    }
    gf_lead_count(LEADS, 4);
    EXPECT_FALSE(canon_object_is_lead(POOL + 44));   // not on the 88-byte grid
    EXPECT_FALSE(canon_object_is_lead(POOL - 88));   // before the pool
    gf_write32(0x80075680u, 0x00112000u);            // the table word outside RAM
    EXPECT_FALSE(canon_object_is_lead(POOL));
}

TEST_F(GameObjects, TickCapturesEachFamilyByItsRule)
{
    interp_obj_configure(interp_obj_tick_default, 0, 0);
    ASSERT_TRUE(interp_obj_alloc());
    // Particles: live, inactive (bit 7), live, the end (0xFF), one past the end.
    gf_particle_list(PARTICLES);
    const uint8_t states[] = {0x10, 0x85, 0x20, 0xFF, 0x00};
    for (uint32_t i = 0; i < 5; i++) gf_particle(PARTICLES + 32 * i, 1, states[i], 9, 0, 0, 0);
    // Sparkles: byte 12 of record 2; glows: the first word of record 3 positive, of 4 negative.
    psx_write8(nullptr, 0x80077108u + 24 * 2 + 12, 1);
    gf_write32(0x80078800u + 36 * 3, 5);
    gf_write32(0x80078800u + 36 * 4, 0xFFFFFFFFu);
    // The shaded list: one pointer, then a word without bit 31.
    const uint32_t shaded = POOL + 88 * 7;
    gf_object(shaded, 2, 0);
    gf_write32(0x800720F4u, shaded);
    gf_write32(0x800720F8u, 0);
    gf_write32(0x800720FCu, POOL + 88 * 8);
    // Drawn mobys: one active, one inactive.
    static const uint32_t drawn[2] = {POOL + 88 * 10, POOL + 88 * 11};
    gf_object(drawn[0], 2, 0);
    gf_object(drawn[1], 2, -1);
    s_drawn = drawn;
    s_drawn_count = 2;
    canon_path_ops().moby_native_drawn_list = drawn_list;
    tick(1000);

    struct Case {
        uint32_t key;
        bool captured;
    } cases[] = {
        {PARTICLES, true}, {PARTICLES + 32, false}, {PARTICLES + 64, true}, {PARTICLES + 96, false},
        {PARTICLES + 128, false},
        {0x80077108u + 24 * 2, true}, {0x80077108u, false},
        {0x80078800u + 36 * 3, true}, {0x80078800u + 36 * 4, false},
        {shaded, true}, {POOL + 88 * 8, false},
        {drawn[0], true}, {drawn[1], false},
        {0x80076248u, false}, // effect word 0 is 0
        {0x80077FECu, true}, {0x80077FECu + 88 * 11, true},
    };
    for (const Case &c : cases) EXPECT_EQ(interp_obj_find(c.key) != nullptr, c.captured) << std::hex << c.key;

    gf_write32(0x80076248u, 1);
    tick(2000);
    EXPECT_NE(interp_obj_find(0x80076248u), nullptr);
    EXPECT_EQ(interp_obj_find(0x80076248u)->length, 44);
}

} // namespace
