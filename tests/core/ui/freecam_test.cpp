// The free camera on guest images of the fixture kit with a recording stand-in for the game's
// two routines: what the override hook swallows and replaces, the camera written at both angle
// widths, the flight path and its 64-bit interpolation, the teleport, the pitch bound, the
// speculation hold, the player pose, the terrain's named poses, the movie lock and a game
// without a camera routine.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/paths/terrain/terrain_pose.h"
#include "core/ui/camlock.h"
#include "core/ui/freecam.h"
#include "core/ui/toast.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Feeds the free camera through its hooks and checks what it leaves in guest memory. A test writes
// the camera or hero words at these addresses, engages by toggle or environment variable, then
// enters the camera routine's address once per step and reads the words back. Calls into the game
// are only recorded, so their number and order can be checked. Settings, camera state and recorded
// calls are global and are cleared before and after each test, and also between the cases inside
// one.
enum : uint32_t {
    CAMERA_ROUTINE = 0x80037BD4u,
    SUPPRESSED = 0x8004A200u,
    RESET_PLAYER = 0x8003DFA4u,
    CAMERA_SETUP = 0x80034358u,
    CAMERA_STATE = 0x80075864u,
    GAME_STATE = 0x800757D8u,
    DEMO_TIMER = 0x80075714u,
    CAMERA_MODE = 0x80076E28u,
    CAM_X = 0x80076DF8u,
    // The pitch is the upper half of this word and the yaw the lower half of the next one.
    ANGLES = 0x80076E1Cu,
    RELEASE_A = 0x80076E24u,
    RELEASE_B = 0x80076EBCu,
    HERO = 0x80078A58u,
    HERO_COPY = 0x80078AE4u,
    FACING = 0x80078B74u,
    HEADING = 0x80078A66u,
};

std::vector<uint32_t> s_calls;
// Stands in for calls into the guest: nothing runs, the address is noted in the order of the
// calls.
void record_call(CPUState *, uint32_t addr)
{
    s_calls.push_back(addr);
}
int calls_of(uint32_t addr)
{
    int n = 0;
    for (uint32_t a : s_calls)
        n += a == addr;
    return n;
}

// The variables that clear() unsets. A test that sets another one has to add it here, or the value
// stays for the tests after it.
const char *const VARS[] = {"TINDREL_FREECAM_POSE",  "TINDREL_FREECAM_PATH",
                            "TINDREL_FREECAM",       "TINDREL_PLAYER_POSE",
                            "TINDREL_FREECAM_DRIFT", "TINDREL_FREECAM_SPIN"};

class FreecamTest : public ::testing::Test {
  protected:
    CPUState *cpu = nullptr;
    // The guest's memory is reset here only, so the ready mark is written last and survives each
    // later clear() within the test.
    void SetUp() override
    {
        cpu = gf_reset();
        clear();
        gf_write32(CAMERA_STATE, 0x80100000u); // ready
    }
    void TearDown() override { clear(); }
    // Returns the cameras and switches to their start without touching guest memory, so the camera
    // words of one case are still there in the next. The variables go before the reread, and the
    // recording stub is installed after the reset.
    void clear(void)
    {
        for (const char *v : VARS)
            unsetenv(v);
        env_switches_reread();
        freecam_reset_for_tests();
        camlock_reset_for_tests();
        freecam_set_guest_call_for_tests(record_call);
        // Static, so that the pointer handed over stays valid after this function returns.
        static const FreecamTerrainPoses poses = {terrain_native_topdown_pose,
                                                  terrain_native_sweep_pose};
        freecam_set_terrain_poses(&poses);
        host_set_speculating(0);
        s_calls.clear();
    }
    void env(const char *name, const char *value)
    {
        setenv(name, value, 1);
        env_switches_reread();
    }
    // Whole words are written, so the halves beside the pitch and the yaw become 0.
    void camera(int32_t x, int32_t y, int32_t z, uint16_t yaw, uint16_t pitch)
    {
        gf_write32(CAM_X, (uint32_t)x);
        gf_write32(CAM_X + 4, (uint32_t)y);
        gf_write32(CAM_X + 8, (uint32_t)z);
        gf_write32(ANGLES, (uint32_t)pitch << 16);
        gf_write32(ANGLES + 4, yaw);
    }
    int32_t cam(int i) { return (int32_t)gf_read32(CAM_X + 4 * (uint32_t)i); }
    uint16_t yaw_word(void) { return (uint16_t)gf_read32(ANGLES + 4); }
    uint16_t pitch_word(void) { return (uint16_t)(gf_read32(ANGLES) >> 16); }
    // Expects the camera to be off: the toggle must report 1, on, and a second call would switch
    // it off again.
    void engage(void)
    {
        test_capture_stderr([] { ASSERT_EQ(freecam_toggle(), 1); });
    }
    // One entry of the game's camera routine. 1 means the free camera took its place, 0 that the
    // game's own routine runs.
    int tick(void) { return freecam_update(cpu, CAMERA_ROUTINE); }
    void in_level(void)
    {
        gf_write32(GAME_STATE, 0);
        gf_write32(DEMO_TIMER, 0);
        gf_write32(CAMERA_MODE, 0);
    }
};

TEST_F(FreecamTest, InactiveLetsTheGameRunActiveReplacesAndSwallows)
{
    EXPECT_EQ(freecam_update(cpu, CAMERA_ROUTINE), 0);
    EXPECT_EQ(freecam_update(cpu, SUPPRESSED), 0);
    // 0xFF00 is -256 as a signed 16-bit angle. The log and the camera copy show -256, while the
    // guest word must still read 0xFF00.
    camera(100, 200, 300, 0xFF00, 0x0010);
    gf_write32(RELEASE_A, 5);
    gf_write32(RELEASE_B, 5);
    const std::string log = test_capture_stderr([&] {
        ASSERT_EQ(freecam_toggle(), 1);
        EXPECT_EQ(freecam_update(cpu, SUPPRESSED), 1);
        // An address that is neither the camera routine nor the suppressed one is left to the game
        // even while the camera is active.
        EXPECT_EQ(freecam_update(cpu, 0x80012345u), 0);
        EXPECT_EQ(tick(), 1);
    });
    EXPECT_NE(
        log.find(
            "ON — WASD move, arrows look, Space/LShift up/down, [ ] speed (step 2/4), T teleport "
            "Kelto here"),
        std::string::npos);
    EXPECT_NE(log.find("pos=(100, 200, 300) yaw=-256 pitch=16"), std::string::npos) << log;
    int32_t copy[5];
    freecam_camera_copy(copy);
    EXPECT_EQ(copy[3], -256);
    EXPECT_EQ(yaw_word(), 0xFF00);
    EXPECT_EQ(pitch_word(), 0x0010);
    // Both words held 5 before the step, so the active camera must have written all ones to the
    // first and 0 to the second.
    EXPECT_EQ(gf_read32(RELEASE_A), 0xFFFFFFFFu);
    EXPECT_EQ(gf_read32(RELEASE_B), 0u);
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(FreecamTest, AngleWidths)
{
    // Pitch 0xFF0: -16 at 12 bits, 4080 (clamped to 992) at 16. Yaw -2040 turned by 35 wraps at 12.
    struct Case {
        int bits;
        uint16_t yaw_in, pitch_in;
        uint16_t yaw_out, pitch_out;
    } cases[] = {
        {12, 0x808, 0xFF0, 0x7E5, 0xFF0},
        {16, 0xF808, 0xFF0, 0xF7E5, 992},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        clear();
        // A copy of the game's own operations with only the angle width changed, so both cases
        // differ in nothing else.
        FreecamOps ops = *freecam_game_ops();
        ops.angle_bits = c.bits;
        freecam_set_ops(&ops);
        camera(0, 0, 0, c.yaw_in, c.pitch_in);
        engage();
        // The fourth value turns the yaw, here by -35 in one step. From -2040 that gives -2075,
        // which is 0xF7E5 at 16 bits; at 12 bits 4096 is added and the result is 2021, 0x7E5.
        const FreecamInput in = {0, 0, 0, 1, 0};
        freecam_set_input(&in);
        test_capture_stderr([&] { EXPECT_EQ(tick(), 1); });
        EXPECT_EQ(yaw_word(), c.yaw_out);
        EXPECT_EQ(pitch_word(), c.pitch_out);
    }
}

TEST_F(FreecamTest, PathFliesThereAndBack)
{
    env("TINDREL_FREECAM_PATH", "0,0,0;1000,0,0;ticks=10");
    std::string log = test_capture_stderr([&] { freecam_init_from_env(cpu); });
    EXPECT_NE(log.find("flight path armed: 2 waypoint(s), 10 tick(s) per segment"),
              std::string::npos)
        << log;
    std::vector<int32_t> xs;
    log = test_capture_stderr([&] {
        // A segment of 1000 units in 10 ticks moves 100 a tick. Step 10 reaches the second
        // waypoint, and from there the path runs backwards: 500 at step 15 and the start again at
        // step 20.
        for (int t = 0; t <= 20; t++) {
            EXPECT_EQ(tick(), 1);
            if (t % 5 == 0) xs.push_back(cam(0));
        }
    });
    EXPECT_EQ(xs, (std::vector<int32_t>{0, 500, 1000, 500, 0}));
    EXPECT_NE(log.find("path wp1 = (1000, 0, 0) yaw=0 pitch=0"), std::string::npos);
}

TEST_F(FreecamTest, PathOfOneWaypointFliesFreely)
{
    // Empty segments are skipped and blanks trimmed, so exactly one waypoint is left. That is too
    // few for a path, but the camera is engaged all the same.
    env("TINDREL_FREECAM_PATH", ";; 5,6,7 ;ticks=3");
    const std::string log = test_capture_stderr([&] { freecam_init_from_env(cpu); });
    EXPECT_NE(log.find("--freecam-path needs at least 2 waypoints (got 1)"), std::string::npos);
    EXPECT_EQ(freecam_active(), 1);
    camera(10, 0, 0, 0, 0);
    const FreecamInput in = {1, 0, 0, 0, 0};
    freecam_set_input(&in);
    test_capture_stderr([&] { tick(); });
    // The camera moves from 10 to 310: one step with the first input at 1 and yaw 0 adds 300 to x
    // at the starting speed. The 10 was written after the set-up, so the position is picked up at
    // the step.
    EXPECT_EQ(cam(0), 310);
}

// A segment that does not parse is named and no path is armed (the camera flies freely), where
// it was taken as a waypoint that never resolves or its ticks as the default.
TEST_F(FreecamTest, PathSegmentsThatDoNotParseAreNamed)
{
    // One bad segment refuses the whole path, so the expected count is 0 even where the other
    // waypoints are good. Named poses count as waypoints when the path is armed, although no
    // terrain is set up here. Without ticks= a segment lasts 120 ticks.
    const struct {
        const char *path, *bad; // bad: null when the path is armed
        int waypoints, ticks;
    } cases[] = {
        {"topdown;bogus", "bogus", 0, 0},
        {"0,0,0;1000,0,0;ticks=0", "ticks=0", 0, 0},
        {"0,0,0;1000,0,0;ticks=-5", "ticks=-5", 0, 0},
        {"0,0,0;1000,0,0;ticks=10x", "ticks=10x", 0, 0},
        {"0,0,0;1e99,0,0", "1e99,0,0", 0, 0},
        {"0,0,0; 5,6 ", "5,6", 0, 0},
        {"0,0,0;sweep-1", "sweep-1", 0, 0},
        {"0,0,0;1,2,3,4,5,6", "1,2,3,4,5,6", 0, 0},
        {"topdown; sweep2 ;ticks=+7", nullptr, 2, 7},
        {"1,2,3 4 5;-1 -2 -3", nullptr, 2, 120},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        clear();
        env("TINDREL_FREECAM_PATH", c.path);
        const std::string log = test_capture_stderr([&] { freecam_init_from_env(cpu); });
        // The camera is engaged in every case, whether the path was armed or refused.
        EXPECT_EQ(freecam_active(), 1);
        EXPECT_EQ(freecam_path_for_tests(nullptr), c.waypoints);
        if (c.bad)
            EXPECT_NE(log.find(std::string("--freecam-path: \"") + c.bad +
                               "\" is neither x,y,z[,yaw[,pitch]], a named pose nor ticks=N (N > 0); no path"),
                      std::string::npos)
                << log;
        else
            EXPECT_NE(log.find("flight path armed: 2 waypoint(s), " + std::to_string(c.ticks) + " tick(s)"),
                      std::string::npos)
                << log;
    }
}

TEST_F(FreecamTest, LongSegmentsInterpolateWithoutOverflow)
{
    // At step 5000 the product 2000000 * 5000 is 10^10, far beyond 32 bits. Divided by 2 * 10^9
    // ticks it gives 5, and -5 for y. The loop runs 5001 times because step 0 only stands at the
    // start.
    env("TINDREL_FREECAM_PATH", "0,0,0;2000000,-2000000,0;ticks=2000000000");
    test_capture_stderr([&] {
        freecam_init_from_env(cpu);
        for (int t = 0; t <= 5000; t++)
            tick();
    });
    EXPECT_EQ(cam(0), 5);
    EXPECT_EQ(cam(1), -5);
}

TEST_F(FreecamTest, TeleportPlacesTheHeroAndDisengages)
{
    camera(1111, -2222, 3333, 0, 0);
    engage();
    test_capture_stderr([&] { tick(); });
    freecam_request_teleport();
    // The step that carries out the teleport returns 0: the camera has been released, so the
    // game's own routine runs in that same step.
    const std::string log = test_capture_stderr([&] { EXPECT_EQ(tick(), 0); });
    EXPECT_NE(log.find("teleported player to (1111, -2222, 3333)"), std::string::npos) << log;
    EXPECT_NE(log.find("OFF — camera returned to the game"), std::string::npos);
    for (uint32_t base : {HERO, HERO_COPY}) {
        EXPECT_EQ((int32_t)gf_read32(base), 1111);
        EXPECT_EQ((int32_t)gf_read32(base + 4), -2222);
        EXPECT_EQ((int32_t)gf_read32(base + 8), 3333);
    }
    EXPECT_EQ(calls_of(RESET_PLAYER), 1);
    // The camera set-up is not called here, unlike for the player pose from the environment, which
    // calls both routines.
    EXPECT_EQ(calls_of(CAMERA_SETUP), 0);
    EXPECT_EQ(freecam_active(), 0);
    // Not engaged: the request is dropped.
    freecam_request_teleport();
    // A request made while the camera is off must not wait for the next engage and move the hero
    // then.
    EXPECT_EQ(freecam_take_teleport(), 0);
}

TEST_F(FreecamTest, PitchStaysWithinTheBound)
{
    engage();
    // A fixed seed, so that a failing run can be repeated.
    srand(7);
    test_capture_stderr([&] {
        for (int i = 0; i < 400; i++) {
            // The look input is -1, 0 or 1, and the mouse adds up to 2000 units either way, so
            // single steps push hard against both ends.
            const float p = (float)(rand() % 3 - 1);
            const FreecamInput in = {0, 0, 0, 0, p};
            freecam_set_input(&in);
            freecam_add_mouse(rand() % 2001 - 1000, rand() % 4001 - 2000);
            tick();
            // Read as signed, since a pitch of -992 is stored as 0xFC20 and would otherwise look
            // far above the bound.
            const int16_t pitch = (int16_t)pitch_word();
            ASSERT_LE(pitch, 992);
            ASSERT_GE(pitch, -992);
        }
    });
}

TEST_F(FreecamTest, SpeculationHoldsTheCameraAndThePath)
{
    camera(0, 0, 0, 0, 0);
    engage();
    const FreecamInput in = {1, 1, 1, 1, 1};
    freecam_set_input(&in);
    host_set_speculating(1);
    test_capture_stderr([&] {
        for (int i = 0; i < 3; i++)
            tick();
    });
    EXPECT_EQ(cam(0), 0);
    EXPECT_EQ(yaw_word(), 0);

    clear();
    env("TINDREL_FREECAM_PATH", "0,0,0;1000,0,0;ticks=10");
    test_capture_stderr([&] {
        freecam_init_from_env(cpu);
        // The two steps before the hold are path steps 0 and 1, at x 0 and 100. The five held ones
        // do not count, so the next is step 2 at 200; had they counted, it would be step 7 at 700.
        tick();
        tick();
        host_set_speculating(1);
        for (int i = 0; i < 5; i++)
            tick();
        host_set_speculating(0);
        tick();
    });
    EXPECT_EQ(cam(0), 200);
}

TEST_F(FreecamTest, PlayerPoseFromTheEnvironment)
{
    // Six marked words to be copied to 0x80078668. Only the third is replaced on the way, by 1536.
    for (uint32_t i = 0; i < 6; i++)
        gf_write32(0x8006C934u + 4 * i, 0x100 + i);
    env("TINDREL_PLAYER_POSE", "10,20,30,1234");
    // The request is not lost when it comes too early: the same call places the player once the
    // game is in a level.
    gf_write32(GAME_STATE, 13); // the title: not yet
    test_capture_stderr([&] { player_pose_from_env(cpu); });
    EXPECT_TRUE(s_calls.empty());
    in_level();
    const std::string log = test_capture_stderr([&] { player_pose_from_env(cpu); });
    EXPECT_NE(log.find("player placed at (10, 20, 30) yaw=1234"), std::string::npos) << log;
    EXPECT_EQ(gf_read32(HERO), 10u);
    EXPECT_EQ(gf_read32(HERO_COPY + 8), 30u);
    EXPECT_EQ(gf_read32(FACING), 1234u);
    // The heading is a single byte that is not on a word boundary: its address ends in 2 modulo 4,
    // so it is read from bits 16 to 23 of the aligned word. It holds the yaw divided by 16, 1234
    // >> 4 = 77.
    EXPECT_EQ(gf_read32(HEADING & ~3u) >> (8 * (HEADING & 3)) & 0xFF, 1234u >> 4);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(gf_read32(0x80078668u + 4 * i), i == 2 ? 1536u : 0x100 + i);
    EXPECT_EQ(gf_read32(0x80076EA0u), HERO);
    EXPECT_EQ(gf_read32(0x80076EA8u), 0x80078668u);
    EXPECT_EQ(gf_read32(0x80076EA4u), 1234u);
    // The order matters here: the player is reset first and the camera set up after it.
    EXPECT_EQ(s_calls, (std::vector<uint32_t>{RESET_PLAYER, CAMERA_SETUP}));

    // Guest memory still says in a level, so the missing calls come from the refused text and not
    // from the game's state.
    clear();
    env("TINDREL_PLAYER_POSE", "10,20");
    const std::string warn = test_capture_stderr([&] { player_pose_from_env(cpu); });
    EXPECT_NE(
        warn.find("TINDREL_PLAYER_POSE needs x,y,z or x,y,z,yaw (got 2 numbers); not applied"),
        std::string::npos);
    EXPECT_TRUE(s_calls.empty());

    clear();
    env("TINDREL_PLAYER_POSE", "1e99,0,0");
    const std::string named = test_capture_stderr([&] { player_pose_from_env(cpu); });
    EXPECT_NE(named.find("TINDREL_PLAYER_POSE \"1e99,0,0\" is not x,y,z or x,y,z,yaw in whole "
                         "numbers; not applied"),
              std::string::npos)
        << named;
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(FreecamTest, NamedPosesFromTheTerrain)
{
    gf_terrain_reset();
    gf_gte_screen(256 << 16, 120 << 16, 300);
    // Together the sectors span x 1000 to 1300 and y 2000 to 2100. The far corner comes from the
    // second sector's HP vertex, so leaving out either kind of vertex would give other poses. Each
    // sweep corner lies 60 and 20 inside, a fifth of each side.
    GfTerrainSector a = {}, b = {};
    a.radius = b.radius = 500;
    a.origin_x = 1000, a.origin_y = 2000, a.lp_vertices = {{0, 0, 0}, {100, 50, 10}},
    a.hp_offset_words = -1;
    b.origin_x = 1200, b.origin_y = 2000, b.lp_vertices = {{0, 0, 5}},
    b.hp_vertices = {{100, 100, 20}};
    b.hp_offset_words = -1;
    // The 0 between the two is an empty place in the table, which has to be skipped.
    gf_terrain_sector_table({gf_terrain_sector(a), 0, gf_terrain_sector(b)});
    // The top-down pose is asked from the terrain directly, so the test checks that the name leads
    // to it and not how it is worked out. The sweep poses are given as numbers: terrain units
    // times 16, with a quarter turn of 1024 for each corner.
    FreecamPose want = {};
    ASSERT_EQ(terrain_native_topdown_pose(cpu, &want), 1);

    struct Case {
        const char *text;
        bool ok;
        int32_t x, y, z, yaw;
        const char *warning; // when refused
    } cases[] = {
        {"topdown", true, want.x, want.y, want.z, want.yaw, nullptr},
        {" sweep2 ", true, 1240 * 16, 2080 * 16, 84 * 16, 2048, nullptr},
        // The corner number taken round the four corners; none is corner 0.
        {"sweep9", true, 1240 * 16, 2020 * 16, 84 * 16, 1024, nullptr},
        {"sweep", true, 1060 * 16, 2020 * 16, 84 * 16, 0, nullptr},
        {"sweep13", true, 1240 * 16, 2020 * 16, 84 * 16, 1024, nullptr},
        // Names the game has not, and numbers that are not whole, are named.
        {"under", false, 0, 0, 0, 0,
         "TINDREL_FREECAM_POSE \"under\" is neither x,y,z[,yaw[,pitch]] in whole numbers nor a named pose"},
        {"sweep-1", false, 0, 0, 0, 0,
         "TINDREL_FREECAM_POSE \"sweep-1\" is neither x,y,z[,yaw[,pitch]] in whole numbers nor a named pose"},
        {"sweepxyz", false, 0, 0, 0, 0,
         "TINDREL_FREECAM_POSE \"sweepxyz\" is neither x,y,z[,yaw[,pitch]] in whole numbers nor a named pose"},
        {"1e99,0,0", false, 0, 0, 0, 0,
         "TINDREL_FREECAM_POSE \"1e99,0,0\" is neither x,y,z[,yaw[,pitch]] in whole numbers nor a named pose"},
        {"99999999999,0,0", false, 0, 0, 0, 0,
         "TINDREL_FREECAM_POSE \"99999999999,0,0\" is neither x,y,z[,yaw[,pitch]] in whole numbers nor a named pose"},
        {"10,20", false, 0, 0, 0, 0, "TINDREL_FREECAM_POSE needs at least x,y,z or a named pose (got 2 numbers)"},
        {"", false, 0, 0, 0, 0, "TINDREL_FREECAM_POSE needs at least x,y,z or a named pose (got 0 numbers)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        clear();
        // Puts the camera back to 0, since clear() leaves guest memory alone and the last case's
        // pose could otherwise pass for this one's.
        camera(0, 0, 0, 0, 0);
        env("TINDREL_FREECAM_POSE", c.text);
        const std::string log = test_capture_stderr([&] {
            freecam_init_from_env(cpu);
            tick();
        });
        if (c.ok) {
            EXPECT_NE(log.find(" pose set to ("), std::string::npos) << log;
            EXPECT_EQ(cam(0), c.x);
            EXPECT_EQ(cam(1), c.y);
            EXPECT_EQ(cam(2), c.z);
            EXPECT_EQ((int16_t)yaw_word(), c.yaw);
        } else {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
            EXPECT_EQ(cam(0), 0) << "the camera stays";
        }
    }
}

TEST_F(FreecamTest, NumericPoseAndTheMovieLock)
{
    // Blanks separate the numbers as well as commas do.
    env("TINDREL_FREECAM_POSE", "7 8 9 100 -50");
    std::string log = test_capture_stderr([&] {
        freecam_init_from_env(cpu);
        tick();
    });
    EXPECT_NE(log.find("pose set to (7, 8, 9) yaw=100 pitch=-50"), std::string::npos) << log;

    clear();
    // Set after clear(), which resets the camera. The refused toggle returns 0, the state the
    // camera is left in.
    freecam_set_movie_lock(1);
    log = test_capture_stderr([] { EXPECT_EQ(freecam_toggle(), 0); });
    EXPECT_NE(log.find("engage refused: a bk2 movie is replaying or recording"), std::string::npos);
    EXPECT_EQ(freecam_active(), 0);
}

TEST_F(FreecamTest, IntegerListsSaturate)
{
    // Anything that is not part of a number separates, so "a-5b+7,9" gives -5, 7 and 9, and a sign
    // without a digit right after it is passed over. Values too large stop at the 32-bit limits,
    // and reading ends after five numbers.
    struct Case {
        const char *text;
        int n;
        int32_t v[5];
    } cases[] = {
        {"", 0, {}},
        {"a-5b+7,9", 3, {-5, 7, 9}},
        {"- 1 +x2", 2, {1, 2}},
        {"99999999999,-99999999999", 2, {INT32_MAX, INT32_MIN}},
        {"1,2,3,4,5,6,7", 5, {1, 2, 3, 4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t v[5] = {};
        ASSERT_EQ(parse_int_list(c.text, v), c.n);
        for (int i = 0; i < c.n; i++)
            EXPECT_EQ(v[i], c.v[i]);
    }
}

TEST_F(FreecamTest, SpeedStepsStayWithinRange)
{
    // Starting from step 2, three steps up reach 3, 4 and again 4. The step of 0 changes nothing,
    // so 5/4 must never be logged.
    const std::string log = test_capture_stderr([] {
        freecam_step_speed(1);
        freecam_step_speed(1);
        freecam_step_speed(1);
        freecam_step_speed(0);
    });
    EXPECT_EQ(freecam_speed_step(), 4);
    EXPECT_NE(log.find("speed step 3/4"), std::string::npos);
    EXPECT_EQ(log.find("speed step 5/4"), std::string::npos);
    // Six steps down from 4 are two more than needed, so the lower end has to hold at 0.
    for (int i = 0; i < 6; i++)
        test_capture_stderr([] { freecam_step_speed(-1); });
    EXPECT_EQ(freecam_speed_step(), 0);
}

} // namespace

// A game that never enters its camera routine: an engage after the wait is refused, an earlier
// one released when the wait runs out (the user's with a notification), and an environment
// request says once that it still waits. Any entry of the routine, engaged or not, answers.
TEST_F(FreecamTest, AGameWithoutACameraRoutineSaysSo)
{
    const char REFUSED[] = "engage refused: this game has no camera routine";
    // This is the general tick that counts the wait, not an entry of the camera routine; the
    // fixture's tick() is that one, and it would end the wait.
    const auto ticks = [&](int n) {
        for (int i = 0; i < n; i++)
            freecam_tick(cpu);
    };
    // Looks for the notification's text among the toasts on show, up to eight of them.
    const auto notified = [] {
        ToastText lines[8];
        const int n = toast_snapshot(lines, 8);
        for (int i = 0; i < n; i++)
            if (std::string(lines[i].text) == freecam_no_routine_text()) return true;
        return false;
    };
    toast_clear_all();
    // The wait is 600 ticks. One tick short of it an engage is still accepted, and the wait then
    // runs anew from the engage: 599 more ticks leave the camera on, the next one releases it.
    ticks(599);
    engage(); // within the wait: the game may not have reached its camera yet
    std::string log = test_capture_stderr([&] { ticks(599); });
    EXPECT_EQ(freecam_active(), 1) << log;
    log = test_capture_stderr([&] { ticks(1); });
    EXPECT_EQ(freecam_active(), 0);
    EXPECT_EQ(freecam_routine_missing(), 1);
    EXPECT_NE(log.find("OFF — camera returned to the game"), std::string::npos) << log;
    EXPECT_NE(log.find("released: this game has no camera routine"), std::string::npos) << log;
    EXPECT_TRUE(notified());

    log = test_capture_stderr([&] { EXPECT_EQ(freecam_toggle(), 0); });
    EXPECT_EQ(freecam_active(), 0);
    EXPECT_EQ(freecam_routine_missing(), 1);
    EXPECT_NE(log.find(REFUSED), std::string::npos) << log;
    EXPECT_EQ(log.find("ON —"), std::string::npos) << log;

    // One entry of the routine, not engaged: it exists, and the next engage flies it.
    EXPECT_EQ(tick(), 0);
    engage();
    EXPECT_EQ(freecam_routine_missing(), 0);
    // Many times the wait without another entry: once the routine has been seen, the camera is no
    // longer released for want of it.
    log = test_capture_stderr([&] { ticks(2000); });
    EXPECT_EQ(freecam_active(), 1) << log;
    EXPECT_EQ(tick(), 1);

    // The environment's request on a game that is never ready and has no routine.
    clear();
    env("TINDREL_FREECAM", "1");
    // Marks the game as not ready, so the environment's request can never be carried out and has
    // to go on waiting.
    gf_write32(CAMERA_STATE, 0);
    toast_clear_all();
    log = test_capture_stderr([&] {
        // 1500 ticks are more than two full waits, so a message repeated at each wait would show
        // up twice.
        for (int i = 0; i < 1500; i++) {
            freecam_tick(cpu);
            freecam_init_from_env(cpu);
        }
    });
    const std::string waiting = "waiting for the game's camera routine: this game has no camera routine yet";
    const size_t at = log.find(waiting);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(waiting, at + 1), std::string::npos) << "said once";
    EXPECT_EQ(freecam_active(), 0);
    EXPECT_FALSE(notified()) << "not asked for from the keyboard or menu";
}
