// The cheats on a guest image: --cheats arming, the apply in a level with its log lines, the
// settings rows' getter, setter and status, re-arming at the title and nothing while
// speculating.
#include "core/host/base/host_flags.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/knob.h"
#include "core/ui/cheats.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// The tests play the game's part: set_game writes the state, level and demo timer into guest RAM,
// tick runs cheats_tick, and the results are read from guest bytes, the log and the settings rows.
// A cheat is armed by the option or queued by a button, and is applied by the first tick that
// finds a level running. An armed cheat applies once and is armed again by a tick in state 13, the
// title, so a test has to tick there and not merely set the state. The row pointers lead into the
// live knob table, so set and get act on the real cheats.
enum : uint32_t {
    GAME_STATE = 0x800757D8u,
    LEVEL = 0x8007596Cu,
    DEMO_TIMER = 0x80075714u,
    LIVES = 0x8007582Cu,
    VISITED = 0x80078E78u,
    HOMEWORLDS = 0x800758D0u,
};

uint32_t byte_at(uint32_t addr) { return gf_cpu()->read8(gf_cpu(), addr); }

// The demo timer defaults to 0 because a nonzero one keeps any state from counting as a level.
void set_game(uint32_t state, uint32_t level, uint32_t demo_timer = 0)
{
    gf_write32(GAME_STATE, state);
    gf_write32(LEVEL, level);
    gf_write32(DEMO_TIMER, demo_timer);
}

// The key is tested before a string is built from it, since a row may have none. The result is
// null when no row matches.
KnobRow *row(const char *key)
{
    int count = 0;
    KnobRow *rows = knob_table(&count);
    for (int i = 0; i < count; i++)
        if (rows[i].key && std::string(rows[i].key) == key) return &rows[i];
    return nullptr;
}

// The key must name an existing row.
std::string status(const char *key)
{
    char buf[64];
    KnobRow *r = row(key);
    r->get_text(r, buf, sizeof buf);
    return buf;
}

// True only when all 32 visited bytes are 1 and all 6 homeworld bytes are 2. A false result
// therefore means that at least one is not set, not that none are.
bool unlocked(void)
{
    for (uint32_t i = 0; i < 32; i++)
        if (byte_at(VISITED + i) != 1) return false;
    for (uint32_t i = 0; i < 6; i++)
        if (byte_at(HOMEWORLDS + i) != 2) return false;
    return true;
}

class CheatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        knob_reset();
        host_set_speculating(0);
    }
    // Speculation is host-wide state, so it is cleared here even when a test ends early on a
    // failed assertion.
    void TearDown() override { host_set_speculating(0); }
    // A null list stands for the option not being given: nothing is armed, but the rows still
    // work.
    std::string init(const char *cheats)
    {
        HostOptions o{};
        o.cheats = cheats;
        return test_capture_stderr([&] { cheats_init(&o); });
    }
    std::string tick(void)
    {
        return test_capture_stderr([] { cheats_tick(); });
    }
};

TEST_F(CheatsTest, ArmedCheatsApplyInALevelAndAgainAfterTheTitle)
{
    // Names match whatever their case, with a dash for the underscore and a space after the comma.
    const std::string armed = init("99-LIVES, unlock_all_levels");
    EXPECT_NE(armed.find("99_lives armed — 99 extra lives (the \"99 LIVES\" code)"), std::string::npos)
        << armed;
    EXPECT_NE(armed.find("unlock_all_levels armed — every level visited + every homeworld "
                         "unlocked (the \"LEVELS OPEN\" code)"),
              std::string::npos);

    set_game(13, 0);
    tick();
    // Armed, but state 13 is not a level, so the lives stay as they were.
    EXPECT_EQ(gf_read32(LIVES), 0u);

    gf_write32(LIVES, 4);
    set_game(0, 11);
    const std::string applied = tick();
    EXPECT_EQ(gf_read32(LIVES), 99u);
    EXPECT_TRUE(unlocked());
    const size_t lives = applied.find("99_lives applied in level 11");
    const size_t levels = applied.find("unlock_all_levels applied in level 11");
    ASSERT_NE(lives, std::string::npos) << applied;
    ASSERT_NE(levels, std::string::npos) << applied;
    // Both cheats apply in the same tick, 99_lives first.
    EXPECT_LT(lives, levels);
    EXPECT_EQ(status("cheat_99_lives"), "applied");

    // Lost lives stay lost until the next visit to the title screen.
    gf_write32(LIVES, 2);
    EXPECT_EQ(tick(), "");
    EXPECT_EQ(gf_read32(LIVES), 2u);
    set_game(13, 0);
    tick();
    set_game(2, 12);
    EXPECT_NE(tick().find("99_lives applied in level 12"), std::string::npos);
    EXPECT_EQ(gf_read32(LIVES), 99u);
}

TEST_F(CheatsTest, AnUnknownNameArmsNothing)
{
    // One bad name voids the whole list: 99_lives is valid and comes first, yet the tick below
    // applies nothing.
    const std::string err = init("99_lives,foo");
    EXPECT_NE(err.find("tindrel: --cheats: unknown cheat 'foo'"), std::string::npos) << err;
    EXPECT_NE(err.find("valid --cheats names:"), std::string::npos);
    EXPECT_NE(err.find("  99_lives           99 extra lives"), std::string::npos) << err;
    set_game(0, 11);
    EXPECT_EQ(tick(), "");
    EXPECT_EQ(gf_read32(LIVES), 0u);
}

TEST_F(CheatsTest, WhatCountsAsInALevel)
{
    init(nullptr);
    // Three conditions must hold together: state 0, 2 or 3, a nonzero level and a demo timer of 0.
    // The last two rows each break one of them while the state is good.
    const struct {
        uint32_t state, level, demo_timer;
        bool in_level;
    } cases[] = {
        {0, 11, 0, true}, {2, 11, 0, true}, {3, 11, 0, true}, {1, 11, 0, false},
        {10, 11, 0, false}, {13, 11, 0, false}, {0, 0, 0, false}, {0, 11, 5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.level << " " << c.demo_timer);
        set_game(c.state, c.level, c.demo_timer);
        tick();
        KnobRow *r = row("cheat_99_lives");
        // The getter reports whether the game is in a level, not whether the cheat is on.
        EXPECT_EQ(r->get(r), c.in_level ? 1.0 : 0.0);
        EXPECT_EQ(status("cheat_99_lives"), c.in_level ? "" : "not in a level");
    }
}

TEST_F(CheatsTest, ButtonsQueueUntilALevelAndTopUp)
{
    init(nullptr);
    KnobRow *lives = row("cheat_99_lives");
    KnobRow *levels = row("cheat_unlock_all_levels");
    ASSERT_TRUE(lives && levels);
    EXPECT_EQ(lives->kind, (uint32_t)KNOB_ACTION);
    EXPECT_STREQ(lives->section, "Gameplay");
    EXPECT_STREQ(lives->button_label, "Apply");
    EXPECT_STREQ(levels->label, "Cheat: unlock all levels");

    set_game(13, 0);
    tick();
    // A press outside a level is accepted with 0 and waits instead of being refused.
    EXPECT_EQ(lives->set(lives, 1.0), 0);
    EXPECT_EQ(status("cheat_99_lives"), "queued");
    // Only the pressed row is queued; the other still reports why it cannot act.
    EXPECT_EQ(status("cheat_unlock_all_levels"), "not in a level");
    tick();
    // A tick outside a level must not use up or drop the request.
    EXPECT_EQ(status("cheat_99_lives"), "queued");

    set_game(0, 11);
    const std::string log = tick();
    EXPECT_NE(log.find("99_lives applied in level 11"), std::string::npos);
    EXPECT_EQ(log.find("unlock_all_levels applied"), std::string::npos);
    EXPECT_EQ(gf_read32(LIVES), 99u);
    // A press applies its own cheat only.
    EXPECT_FALSE(unlocked());
    EXPECT_EQ(status("cheat_99_lives"), "applied");

    gf_write32(LIVES, 1);
    // A button works again after "applied", without the visit to the title that an armed cheat
    // needs.
    EXPECT_EQ(lives->set(lives, 1.0), 0);
    tick();
    EXPECT_EQ(gf_read32(LIVES), 99u);
    // A key that belongs to no cheat returns -1.
    EXPECT_EQ(cheats_button_press("cheat_other"), -1);
}

TEST_F(CheatsTest, NothingIsWrittenWhileSpeculating)
{
    init("99_lives,unlock_all_levels");
    set_game(0, 11);
    host_set_speculating(1);
    EXPECT_EQ(tick(), "");
    EXPECT_EQ(gf_read32(LIVES), 0u);
    EXPECT_FALSE(unlocked());
    // The skipped tick must not use up the arming: once speculation ends, the same cheat applies
    // in the same level.
    host_set_speculating(0);
    tick();
    EXPECT_EQ(gf_read32(LIVES), 99u);
}

} // namespace
