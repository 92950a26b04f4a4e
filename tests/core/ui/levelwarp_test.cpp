// The level warp on a guest image with a fake game loop that plays the exit sequence (10, then
// 1 while it chooses the next level, then 0 in the level named by 0x800758B4), the title route
// through the skip-to-level seam, the settings rows, the harness and the saved state; and the
// credits skip's hook with a fake credits routine.
#include "core/host/base/host_flags.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/knob.h"
#include "core/runtime/vbl.h"
#include "core/ui/credits_skip.h"
#include "core/ui/levelwarp.h"
#include "core/ui/ui_host.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The fixed unsigned type keeps these guest addresses, which lie above the range of a signed
// 32-bit int, in the type gf_read32 and gf_write32 are used with.
enum : uint32_t {
    GAME_STATE = 0x800757D8u,
    LEVEL = 0x8007596Cu,
    DEMO_TIMER = 0x80075714u,
    NEXT_LEVEL = 0x800758B4u,
    HOMEWORLD_FLAG = 0x800756D0u,
    LEVEL_READY = 0x800756C4u,
    RETURN_LEVEL = 0x80075818u,
    COMPLETION = 0x800757ACu,
    CREDITS = 0x8002D228u,
};

// Tests pick by position as well as by id: row 3 is level 23, which the alias "far" also names.
// Levels 10 and 20 expect the homeworld flag at 0, levels 11 and 23 at 1.
const LevelTableRow ROWS[] = {
    {"demo_level", "Demo level", 10}, {"stage", "Stage level", 11},
    {"homeworld_two", "Homeworld two", 20}, {"far_level", "Far level", 23},
};
const LevelAlias ALIASES[] = {{"far", 23}};

// The seam takes a plain function pointer, so the levels it receives are kept at file scope and
// cleared by SetUp.
std::vector<int> s_skips;
void record_skip(int level) { s_skips.push_back(level); }
int s_freecam;
int freecam(void) { return s_freecam; }

// Returns a pointer into the knob table, or null when no row has the key. Rows without a key are
// passed over first, because a std::string cannot be built from null. Tests look the row up again
// after knob_reset.
KnobRow *row(const char *key)
{
    int count = 0;
    KnobRow *rows = knob_table(&count);
    for (int i = 0; i < count; i++)
        if (rows[i].key && std::string(rows[i].key) == key) return &rows[i];
    return nullptr;
}

std::string jump_status(void)
{
    char buf[64];
    levelwarp_jump_status(buf, sizeof buf);
    return buf;
}

// The game's side: the exit sequence takes a few ticks in each step.
struct FakeGame {
    // The count is raised before it is compared, so the change comes one step later than the
    // number: the fourth step in state 10 and the third in state 1.
    int exit_ticks = 3, choose_ticks = 2;
    bool chooses = true;
    // Counts steps since this object last changed the state, whoever set the state since. Tests
    // make a fresh FakeGame for a new warp so that old steps do not shorten the exit.
    int in_state = 0;
    void step()
    {
        const uint32_t g = gf_read32(GAME_STATE);
        in_state++;
        if (g == 10 && in_state > exit_ticks && chooses) {
            gf_write32(GAME_STATE, 1);
            in_state = 0;
        } else if (g == 1 && in_state > choose_ticks) {
            // The game enters whatever NEXT_LEVEL holds when choosing ends, so the warp must have
            // written its target during state 1.
            gf_write32(LEVEL, gf_read32(NEXT_LEVEL));
            gf_write32(GAME_STATE, 0);
            in_state = 0;
        }
    }
};

class LevelWarpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        // Empties the knob table before init puts the warp's rows in it.
        knob_reset();
        host_set_speculating(0);
        tindrel_vbl = 0;
        s_skips.clear();
        s_freecam = 0;
        // Static because only its address is handed over, and it must outlive SetUp.
        static const UiHostOps ops = {record_skip};
        ui_host_set_ops(&ops);
        levelwarp_set_freecam_query(freecam);
        // The tables and the harness variable have to be settled before init, which builds the
        // choice list from the one and arms from the other.
        levelwarp_set_tables(ROWS, 4, ALIASES, 1);
        unsetenv("TINDREL_LEVELWARP_TEST");
        init();
        credits_skip_reset();
    }
    void TearDown() override
    {
        // A null table brings back the program's own 35 levels, so the test rows do not leak into
        // later tests.
        levelwarp_set_tables(nullptr, 0, nullptr, 0);
        levelwarp_set_freecam_query(nullptr);
        ui_host_set_ops(nullptr);
        host_set_speculating(0);
        unsetenv("TINDREL_LEVELWARP_TEST");
    }
    std::string init(void)
    {
        return test_capture_stderr([] { levelwarp_init(nullptr); });
    }
    // Writes guest memory alone. The warp has not looked at it yet, so tests tick once before they
    // ask for the status or press Jump.
    void in_level(uint32_t level)
    {
        gf_write32(GAME_STATE, 0);
        gf_write32(LEVEL, level);
        gf_write32(DEMO_TIMER, 0);
    }
    // Ticks the warp and the game until the warp is idle again (at most n ticks): the log.
    std::string run(FakeGame &game, int n = 100)
    {
        return test_capture_stderr([&] {
            for (int i = 0; i < n; i++) {
                levelwarp_tick();
                // The idle check is skipped on the first pass, so the game steps at least once.
                // The warp ticks before the game, and thus reacts to the state the previous step
                // left.
                if (!levelwarp_busy() && i > 0) break;
                game.step();
            }
        });
    }
    std::string tick(void)
    {
        return test_capture_stderr([] { levelwarp_tick(); });
    }
};

TEST_F(LevelWarpTest, JumpInALevelGoesThroughTheExitSequence)
{
    in_level(11);
    tick();
    ASSERT_EQ(levelwarp_select_row(3), 0);
    EXPECT_EQ(levelwarp_jump_enabled(), 1);
    KnobRow *go = row("warp_go");
    ASSERT_NE(go, nullptr);
    EXPECT_STREQ(go->button_label, "Jump");
    // Pressing the button only queues the request. The guest's state changes on the next tick, and
    // until then a further request is refused.
    EXPECT_EQ(go->set(go, 1.0), 0);
    EXPECT_EQ(jump_status(), "queued");
    EXPECT_EQ(levelwarp_jump(), -1) << "a second request while one waits";

    // Every word the warp clears holds something first.
    const uint32_t cleared[] = {0x80078AD0u, 0x8007568Cu, 0x800758B8u, 0x800758ACu, 0x80078CA4u,
                                0x80076EA8u};
    // Any nonzero value would do: the zeros checked later can then only come from the warp.
    for (uint32_t a : cleared) gf_write32(a, 0xAA);
    FakeGame game;
    const std::string start = tick();
    EXPECT_NE(start.find("exiting level 11 for 23"), std::string::npos) << start;
    EXPECT_EQ(gf_read32(GAME_STATE), 10u);
    EXPECT_EQ(gf_read32(0x80078AF4u), 1u);
    // Three of the six words are checked as soon as the exit starts. The full list is checked
    // after arrival, so the other three may be cleared anywhere along the way.
    for (uint32_t a : {0x80078AD0u, 0x8007568Cu, 0x800758B8u}) EXPECT_EQ(gf_read32(a), 0u) << a;
    EXPECT_EQ(jump_status(), "exiting level...");
    EXPECT_EQ(levelwarp_jump_enabled(), 0);
    // The fake game takes four steps in state 10 and three in state 1. The warp retargets in
    // between and reports arrival on the tick that sees state 0 in level 23.
    const std::string log = run(game);
    EXPECT_NE(log.find("retargeted transition to level 23"), std::string::npos) << log;
    EXPECT_NE(log.find("arrived in level 23"), std::string::npos) << log;
    EXPECT_EQ(gf_read32(NEXT_LEVEL), 23u);
    EXPECT_EQ(gf_read32(HOMEWORLD_FLAG), 1u);
    for (uint32_t a : cleared) EXPECT_EQ(gf_read32(a), 0u) << a;
    EXPECT_EQ(gf_read32(LEVEL), 23u);
    EXPECT_FALSE(levelwarp_busy());
    // Preset to 9 so that zeros afterwards prove the call wrote them. An idle warp reports state,
    // target and ticks as 0.
    uint32_t state = 9, ticks = 9;
    int32_t target = 9;
    levelwarp_get_state(&state, &target, &ticks);
    EXPECT_EQ(state + (uint32_t)target + ticks, 0u);
}

TEST_F(LevelWarpTest, TheHomeworldFlagFollowsTheTarget)
{
    const struct {
        int target;
        uint32_t flag;
    } cases[] = {{20, 0}, {23, 1}, {10, 0}, {11, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        in_level(12);
        // Seven is neither expected value, so a flag the warp left alone would fail the case.
        gf_write32(HOMEWORLD_FLAG, 7);
        tick();
        levelwarp_start(c.target);
        FakeGame game;
        const std::string log = run(game);
        EXPECT_EQ(gf_read32(HOMEWORLD_FLAG), c.flag);
        EXPECT_NE(log.find("arrived in level " + std::to_string(c.target)), std::string::npos);
    }
}

TEST_F(LevelWarpTest, WarpsThatGoWrongAreAbandoned)
{
    in_level(11);
    tick();
    levelwarp_start(23);
    // State 5 belongs to neither step of the exit sequence, so the warp gives up at once instead
    // of waiting.
    gf_write32(GAME_STATE, 5);
    EXPECT_NE(tick().find("aborted (left the exit sequence)"), std::string::npos);
    EXPECT_FALSE(levelwarp_busy());

    // Called while the state word still holds 5: unlike levelwarp_jump, this asks for no route and
    // puts the game into the exit sequence itself.
    levelwarp_start(23);
    FakeGame never;
    // The game stays in state 10 for good, so the warp can only end by its own limit, which has to
    // fall within the 20005 passes.
    never.chooses = false;
    const std::string log = run(never, 20005);
    EXPECT_NE(log.find("aborted (stuck)"), std::string::npos);
    EXPECT_FALSE(levelwarp_busy());

    // The game lands elsewhere.
    in_level(11);
    levelwarp_start(23);
    // Skips the exit wait and goes straight to choosing. After the tick has set the target, the
    // game is made to land in level 20 anyway, which ends the warp with a message and no retry.
    gf_write32(GAME_STATE, 1);
    tick();
    gf_write32(LEVEL, 20);
    gf_write32(GAME_STATE, 0);
    EXPECT_NE(tick().find("landed in level 20, wanted 23"), std::string::npos);
}

TEST_F(LevelWarpTest, RoutesAndTheirStatus)
{
    // The title screen: the skip-to-level seam gets the level.
    gf_write32(GAME_STATE, 13);
    tick();
    EXPECT_EQ(jump_status(), "from title (resets progress)");
    levelwarp_select_row(3);
    ASSERT_EQ(levelwarp_jump(), 0);
    EXPECT_NE(tick().find("queued title-screen boot into level 23"), std::string::npos);
    // The title route hands the level over and is done: the warp does not follow the boot, so it
    // is idle right after this tick.
    EXPECT_EQ(s_skips, std::vector<int>{23});
    EXPECT_FALSE(levelwarp_busy());

    // The free camera engaged: no route.
    in_level(11);
    s_freecam = 1;
    tick();
    KnobRow *go = row("warp_go");
    EXPECT_EQ(go->get(go), 0.0);
    EXPECT_EQ(go->set(go, 1.0), -1);
    EXPECT_EQ(jump_status(), "freecam active");
    s_freecam = 0;
    tick();
    EXPECT_EQ(go->get(go), 1.0);
    EXPECT_EQ(jump_status(), "");

    // State 4 offers no route, so the request is refused before anything is queued.
    gf_write32(GAME_STATE, 4);
    tick();
    EXPECT_EQ(jump_status(), "not in a level");
    EXPECT_EQ(levelwarp_jump(), -1);

    // A request that finds no route when it is served.
    in_level(11);
    tick();
    // Accepted while in a level, but the state changes before the tick. The route is worked out
    // again when the request is served, so it is dropped instead of forcing an exit from state 4.
    ASSERT_EQ(levelwarp_jump(), 0);
    gf_write32(GAME_STATE, 4);
    EXPECT_NE(tick().find("ignored (no route from this state)"), std::string::npos);

    // Speculating: nothing is served.
    gf_write32(GAME_STATE, 13);
    tick();
    ASSERT_EQ(levelwarp_jump(), 0);
    // A speculative tick must leave no trace: it logs nothing and keeps the request, which the
    // first ordinary tick then serves.
    host_set_speculating(1);
    EXPECT_EQ(tick(), "");
    host_set_speculating(0);
    EXPECT_NE(tick().find("queued title-screen boot"), std::string::npos);
}

TEST_F(LevelWarpTest, TheSelectedRowFollowsTheLevelUntilPicked)
{
    KnobRow *level = row("warp_level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->choice_count, 4);
    EXPECT_STREQ(level->choices[2], "Homeworld two");
    in_level(20);
    tick();
    EXPECT_EQ(level->get(level), 2.0);
    in_level(11);
    tick();
    EXPECT_EQ(level->get(level), 1.0);
    // Setting the row counts as a pick and stops it from following the level. Row 4 is past the
    // end of four rows and is refused without disturbing the pick: level 20 would otherwise move
    // the row to 2, yet it stays at 3.
    EXPECT_EQ(level->set(level, 3.0), 0);
    EXPECT_EQ(level->set(level, 4.0), -1);
    in_level(20);
    tick();
    EXPECT_EQ(level->get(level), 3.0);
}

TEST_F(LevelWarpTest, AnEmptyTableOffersNoJump)
{
    knob_reset();
    // A table of zero rows is not the same as a null one, which would select the program's own
    // levels.
    levelwarp_set_tables(ROWS, 0, nullptr, 0);
    init();
    in_level(11);
    tick();
    KnobRow *go = row("warp_go");
    EXPECT_EQ(go->get(go), 0.0);
    EXPECT_EQ(go->set(go, 1.0), -1);
    EXPECT_EQ(row("warp_level")->choice_count, 0);
    // A plain number is read without looking in the table, so it still works when the table is
    // empty.
    EXPECT_EQ(levelwarp_parse_level("23"), 23);
}

// A disc image whose WAD header (sector 37) lists the data parts of the given table indexes,
// and the ovl part alone of index 34 (level 64).
std::string wad_disc(const std::string &dir, std::vector<int> data_indexes)
{
    // Sectors are 2048 bytes and sector 37 is the last of the 38, so the image ends right after
    // the header.
    std::string bytes(38 * 2048, '\0');
    // Writes the low byte first, as the header's words are stored.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) bytes[at + i] = (char)(v >> (8 * i));
    };
    // An entry is 16 bytes: ovl offset and size, then data offset and size. For index 4 the entry
    // starts 64 bytes in, its data offset sits 8 bytes further, and the value written is 2048 * 5
    // = 10240.
    const size_t toc = 37 * 2048 + 72;
    for (int j : data_indexes) {
        put32(toc + 16 * j + 8, 2048u * (uint32_t)(j + 1));
        put32(toc + 16 * j + 12, 100);
    }
    // Level 64 gets an ovl part and no data part, so the disc must count as holding four levels,
    // not five.
    put32(toc + 16 * 34, 2048u * 40);
    put32(toc + 16 * 34 + 4, 100);
    const std::string path = dir + "/wad.iso";
    test_write_file(path, bytes);
    return path;
}

// The program's own table: the game's 35 level ids, slugs "level<id>", plain titles. The choice
// offers the levels the disc's WAD holds (an ovl part alone is no level), and Jump goes to the
// chosen row's level; without a disc, or with one that is not there, it offers all 35.
TEST_F(LevelWarpTest, TheChoiceListsTheLevelsTheDiscHolds)
{
    levelwarp_set_tables(nullptr, 0, nullptr, 0);
    size_t count = 0;
    const LevelTableRow *rows = levelwarp_level_table(&count);
    ASSERT_EQ(count, 35u);
    EXPECT_STREQ(rows[0].slug, "level10");
    EXPECT_STREQ(rows[0].title, "Level 10");
    // The ids are not consecutive: the first group ends at 15 in row 5 and row 6 starts at 20. A
    // row number therefore cannot be turned into an id by adding 10.
    EXPECT_EQ(rows[5].level_id, 15);
    EXPECT_EQ(rows[6].level_id, 20);
    EXPECT_STREQ(rows[34].slug, "level64");
    EXPECT_EQ(levelwarp_parse_level("level23"), 23);
    const std::string refused = test_capture_stderr([] { EXPECT_EQ(levelwarp_parse_level("level65"), -1); });
    EXPECT_NE(refused.find("valid level names:\n  level10 "), std::string::npos) << refused;
    EXPECT_NE(refused.find("  level64 "), std::string::npos) << refused;

    const std::string dir = test_make_dir("levelwarp-disc");
    // Table indexes match rows of the program's table: 0, 2 and 4 are levels 10, 12 and 14, and 7
    // is the row after level 20, so 21.
    const std::string disc = wad_disc(dir, {0, 2, 4, 7});
    const std::string gone = dir + "/gone.cue";
    const struct {
        const char *what;
        const char *disc;
        // An empty list stands for the full choice of 35, and a null line means the log is not
        // checked.
        std::vector<std::string> names;
        const char *line;
    } cases[] = {
        {"the disc's levels", disc.c_str(), {"Level 10", "Level 12", "Level 14", "Level 21"},
         "the disc holds 4 of the 35 levels; the warp lists 10 12 14 21"},
        {"no disc", nullptr, {}, nullptr},
        {"a disc that is not there", gone.c_str(), {}, "no disc image at "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's rows, so the row found below was built from this case's disc.
        knob_reset();
        HostOptions o = {};
        o.disc = c.disc;
        const std::string log = test_capture_stderr([&] { levelwarp_init(&o); });
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        const KnobRow *level = row("warp_level");
        ASSERT_NE(level, nullptr);
        if (c.names.empty()) {
            ASSERT_EQ(level->choice_count, 35);
            EXPECT_STREQ(level->choices[34], "Level 64");
            continue;
        }
        ASSERT_EQ(level->choice_count, (int)c.names.size());
        for (size_t i = 0; i < c.names.size(); i++) EXPECT_EQ(level->choices[i], c.names[i]);
    }

    // The disc's list again: its third row is level 14, which Jump enters from a level.
    knob_reset();
    HostOptions o = {};
    o.disc = disc.c_str();
    test_capture_stderr([&] { levelwarp_init(&o); });
    in_level(12);
    tick();
    // Rows are counted in the disc's list of 10, 12, 14 and 21. In the full table level 12 would
    // be row 2, and picking row 2 below would enter 12 instead of 14.
    EXPECT_EQ(row("warp_level")->get(row("warp_level")), 1.0) << "the row follows level 12";
    ASSERT_EQ(levelwarp_select_row(2), 0);
    KnobRow *go = row("warp_go");
    ASSERT_EQ(go->set(go, 1.0), 0);
    EXPECT_NE(tick().find("exiting level 12 for 14"), std::string::npos);
    FakeGame game;
    EXPECT_NE(run(game).find("arrived in level 14"), std::string::npos);
}

TEST_F(LevelWarpTest, TheHarnessFiresOnceAtItsFrame)
{
    // The form is frame, colon, level, and the level may be an alias: "far" becomes 23.
    setenv("TINDREL_LEVELWARP_TEST", "300:far", 1);
    knob_reset();
    const std::string armed = init();
    EXPECT_NE(armed.find("harness: warp to level 23 at frame 300"), std::string::npos) << armed;
    in_level(11);
    // One frame early nothing may be logged. At frame 300 the warp starts with no row picked and
    // no button pressed.
    tindrel_vbl = 299;
    EXPECT_EQ(tick(), "");
    tindrel_vbl = 300;
    EXPECT_NE(tick().find("exiting level 11 for 23"), std::string::npos);
    FakeGame game;
    run(game);
    // The frame is past 300 and the warp is idle again, so a harness that did not disarm itself
    // would start a second warp here.
    tindrel_vbl = 400;
    EXPECT_EQ(tick(), "");
    EXPECT_FALSE(levelwarp_busy());

    // An unknown level arms nothing, and the names that would work are listed instead.
    setenv("TINDREL_LEVELWARP_TEST", "300:nowhere", 1);
    knob_reset();
    const std::string refused = init();
    EXPECT_EQ(refused.find("harness:"), std::string::npos);
    EXPECT_NE(refused.find("valid level names:"), std::string::npos) << refused;
}

TEST_F(LevelWarpTest, SavedStatesLoadAndFinish)
{
    in_level(11);
    tick();
    levelwarp_start(23);
    uint32_t state = 0, ticks = 0;
    int32_t target = 0;
    levelwarp_get_state(&state, &target, &ticks);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(target, 23);
    // Zeros drop the warp but leave guest memory alone, so the game is still in its exit state.
    // Putting the saved values back lets the same warp carry on to its arrival.
    levelwarp_set_state(0, 0, 0);
    EXPECT_FALSE(levelwarp_busy());
    levelwarp_set_state(state, target, ticks);
    FakeGame game;
    const std::string log = run(game);
    EXPECT_NE(log.find("arrived in level 23"), std::string::npos) << log;

    // State 7 is not one the warp knows, so the whole set is discarded: the target 23 and the 5
    // ticks are zeroed too, not just the state.
    levelwarp_set_state(7, 23, 5);
    EXPECT_FALSE(levelwarp_busy());
    levelwarp_get_state(&state, &target, &ticks);
    EXPECT_EQ(state + (uint32_t)target + ticks, 0u);
}

// ---- The credits skip ----

struct Credits {
    int calls;
    uint32_t a0;
};
Credits s_credits;
// Register 4 carries the first argument and register 31 the return address in the MIPS calling
// convention. Overwriting the return address here lets the test see that the hook restores it.
void credits_routine(CPUState *cpu, uint32_t)
{
    s_credits.calls++;
    s_credits.a0 = cpu->gpr[4];
    cpu->gpr[31] = 0x80001234u;
}

TEST_F(LevelWarpTest, CreditsSkipStartsTheRollFromALevel)
{
    s_credits = Credits{};
    gf_fake_function(CREDITS, credits_routine);
    // The parsed value is one more than the argument of credits_skip_arm: 2 goes with the full
    // roll, armed by 1, and 1 with the short roll, armed by 0.
    EXPECT_EQ(credits_skip_parse("credits_100"), 2);
    EXPECT_EQ(credits_skip_parse("credits"), 1);
    credits_skip_arm(1);
    EXPECT_EQ(credits_skip_pending(), 1);
    CPUState *cpu = gf_cpu();
    cpu->gpr[31] = 0x80040000u;
    in_level(11);
    gf_write32(LEVEL_READY, 1);

    // Not yet: speculating, outside state 0, a demo running, the level not ready.
    host_set_speculating(1);
    EXPECT_EQ(credits_skip_hook(cpu, CREDITS_SKIP_HOOK_ADDRESS), 0);
    host_set_speculating(0);
    // One condition is broken at a time and mended before the next, so each call is held back by a
    // single cause. The request must survive them and stay pending.
    gf_write32(GAME_STATE, 13);
    credits_skip_hook(cpu, CREDITS_SKIP_HOOK_ADDRESS);
    gf_write32(GAME_STATE, 0);
    gf_write32(DEMO_TIMER, 1);
    credits_skip_hook(cpu, CREDITS_SKIP_HOOK_ADDRESS);
    gf_write32(DEMO_TIMER, 0);
    gf_write32(LEVEL_READY, 0);
    credits_skip_hook(cpu, CREDITS_SKIP_HOOK_ADDRESS);
    EXPECT_EQ(s_credits.calls, 0);
    EXPECT_EQ(gf_read32(RETURN_LEVEL), 0u);
    EXPECT_EQ(credits_skip_pending(), 1);

    gf_write32(LEVEL_READY, 1);
    // The hook returns 0 here as well, the same as when it was held back, so its result does not
    // tell whether the roll was started.
    const std::string log = test_capture_stderr(
        [&] { EXPECT_EQ(credits_skip_hook(cpu, CREDITS_SKIP_HOOK_ADDRESS), 0); });
    EXPECT_NE(log.find("full (100%) credits started from level 11; the roll returns there"),
              std::string::npos)
        << log;
    EXPECT_EQ(s_credits.calls, 1);
    EXPECT_EQ(s_credits.a0, 1u);
    EXPECT_EQ(cpu->gpr[31], 0x80040000u);
    EXPECT_EQ(gf_read32(RETURN_LEVEL), 11u);
    // The full roll writes 10 to the completion word before this check; the short one below must
    // leave the 3 it finds.
    EXPECT_EQ(gf_read32(COMPLETION), 10u);
    EXPECT_EQ(credits_skip_pending(), 0);
    // Starting the roll used up the request, so another pass through the hook adds no call.
    credits_skip_hook(cpu, CREDITS_SKIP_HOOK_ADDRESS);
    EXPECT_EQ(s_credits.calls, 1);

    // The short roll leaves the completion word and passes 0.
    gf_write32(COMPLETION, 3);
    credits_skip_arm(0);
    const std::string short_log = test_capture_stderr([&] { credits_skip_hook(cpu, CREDITS_SKIP_HOOK_ADDRESS); });
    EXPECT_NE(short_log.find("short credits started from level 11"), std::string::npos);
    EXPECT_EQ(s_credits.a0, 0u);
    EXPECT_EQ(gf_read32(COMPLETION), 3u);

    // Unarmed: nothing.
    credits_skip_hook(cpu, CREDITS_SKIP_HOOK_ADDRESS);
    // Two in total, one full roll and one short.
    EXPECT_EQ(s_credits.calls, 2);
}

} // namespace
