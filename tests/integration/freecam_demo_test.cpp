// The free camera and the camera lock on the demo disc: the keys from an input script (F, "]",
// F again) and their lines, the movie lock while a movie records, the lock's pose warning, and
// the sky-stage movie replayed in the native window (lavapipe, validation on) with the lock
// held at a scripted pose: the view comes from the pose while every gameplay hash stays the one
// of the run without it; the keys of the free camera, typed through the X server (xdotool,
// by keycode) in a windowed run, moving the camera only: Space rises and is no Select, which in
// level 10 sends the demo to its title, until the free camera is off again. The free camera
// flying the demo's camera routine: on the terrain stage its named poses and a path look down
// on the ground or across it, the four sweep poses go round it a corner at a time, each with the
// ground's middle on its left, and looking up lifts the ground's far edge in the picture, against
// the same frame of a run without it; on the sky stage it flies forward, T drops the hero there,
// and the player pose places the hero. Its notification in the native window stands under the
// game's HUD text, not over it.
#include "tests/support/sky_stage_movie.h"
#include "tests/support/terrain_pictures.h"
#include "tests/support/test_env.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

class FreecamDemo : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_cue = test_demo_dir() + "/demo.cue";
        std::string failure;
        ASSERT_TRUE(test_booted_demo("freecam-demo", &s_home, &s_program, &failure)) << failure;
        s_out = test_pictures_dir("freecam-demo");
        fs::create_directories(s_out);
    }
    static std::vector<std::string> env(std::vector<std::string> more = {}) { return test_demo_env(more); }
    // A headless run of n VBLs with an input script (a line per key edge, counted in passes).
    static RunResult scripted(const std::string &name, const std::string &script,
                              std::vector<std::string> args, std::vector<std::string> more_env = {})
    {
        const std::string path = s_out + "/" + name + ".txt";
        test_write_file(path, script);
        std::vector<std::string> argv = {s_program, s_cue, "--headless", "--input-lock"};
        argv.insert(argv.end(), args.begin(), args.end());
        more_env.push_back("TINDREL_MOUSE_INJECT=" + path);
        return test_run(argv, s_home, env(more_env));
    }
    // A headless run that plays the pads from the keyboard (no input lock; the pad's L1 on Q,
    // as its own key, Left Shift, is the camera's descend), with a console picture of frame
    // `shot` as NAME-<shot>-og.png.
    static RunResult played(const std::string &name, const std::string &script, int frames,
                            int shot, std::vector<std::string> more_env = {},
                            std::vector<std::string> args = {})
    {
        const std::string path = s_out + "/" + name + ".txt", config = s_out + "/keys.toml";
        test_write_file(path, script);
        test_write_file(config, "[keys.pad]\nl1 = \"Q\"\n");
        std::vector<std::string> argv = {s_program, s_cue, "--headless", "--config", config,
                                         "--frame-limit", std::to_string(frames)};
        if (shot > 0) {
            argv.insert(argv.end(), {"--screenshot-on-frame", std::to_string(shot),
                                     "--screenshot-output", s_out + "/" + name + "-{n}.png"});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        more_env.push_back("TINDREL_MOUSE_INJECT=" + path);
        return test_run(argv, s_home, env(more_env));
    }
    static Picture picture(const std::string &name, int shot)
    {
        Picture p;
        const std::string path = s_out + "/" + name + "-" + std::to_string(shot) + "-og.png";
        EXPECT_TRUE(p.load(path)) << path;
        return p;
    }
    static std::string s_cue, s_home, s_program, s_out;
};
std::string FreecamDemo::s_cue, FreecamDemo::s_home, FreecamDemo::s_program, FreecamDemo::s_out;

TEST_F(FreecamDemo, KeysToggleAndStepTheSpeed)
{
    const RunResult r = scripted("keys",
                                 "100 keydown F\n102 keyup F\n110 keydown ]\n112 keyup ]\n"
                                 "120 keydown F\n122 keyup F\n",
                                 {"--frame-limit", "200"}, {"TINDREL_CAMLOCK_POSE=100,200"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output,
                    "freecam: ON — WASD move, arrows look, Space/LShift up/down, [ ] speed (step "
                    "2/4), T teleport Kelto here"))
        << r.output;
    EXPECT_TRUE(has(r.output, "speed step 3/4")) << r.output;
    EXPECT_TRUE(has(r.output, "OFF — camera returned to the game")) << r.output;
    EXPECT_TRUE(has(r.output, "TINDREL_CAMLOCK_POSE needs at least x,y,z (got 2 numbers)"))
        << r.output;
}

// The pixels inside [x0, x1) x [y0, y1) where a and b (of one size) differ by more than a
// few levels in a channel.
int differing_in(const Picture &a, const Picture &b, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y < y1 && y < a.h; y++)
        for (int x = x0; x < x1 && x < a.w; x++) {
            const size_t at = ((size_t)y * a.w + x) * 3;
            for (int c = 0; c < 3; c++)
                if (abs(a.rgb[at + c] - b.rgb[at + c]) > 24) {
                    n++;
                    break;
                }
        }
    return n;
}

// In the native window the free camera's "FREECAM: ON" stands in the top-left corner under the
// game's HUD text there ("LEVEL 10", the frame and save counts), not over it. Against the same
// frame without the notification, the HUD's band is unchanged and the line is drawn below it.
// The 640x480 window shows the 320x240 picture at twice its size: the HUD's lines end at y 88.
TEST_F(FreecamDemo, TheNotificationKeepsClearOfTheHud)
{
    const auto shot = [&](const std::string &name, const std::string &script) {
        const std::string path = s_out + "/" + name + ".txt";
        test_write_file(path, script);
        const RunResult r = test_run(
            {s_program, s_cue, "--renderer", "vk", "--window", "640x480", "--input-lock",
             "--perf-stats", "off", "--version-osd", "off", "--osd-timeout", "30",
             "--frame-limit", "820", "--screenshot-on-frame", "800", "--screenshot-output",
             s_out + "/" + name + "-{n}.png"},
            s_home, env({"TINDREL_MOUSE_INJECT=" + path}));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        Picture p;
        EXPECT_TRUE(p.load(s_out + "/" + name + "-800-vk.png")) << r.output;
        return std::make_pair(r, p);
    };
    // Level 10 is on screen well before pass 740; the line stays up 30 s, which the 60 passes
    // to the picture take even in the sanitizer build on a busy machine.
    const auto [on_run, on] = shot("notice-freecam", "740 keydown F\n742 keyup F\n");
    const auto [plain_run, plain] = shot("notice-plain", "");
    ASSERT_TRUE(has(on_run.output, "freecam: ON")) << on_run.output;
    ASSERT_EQ(on.w, 640);
    ASSERT_EQ(plain.w, 640);
    ASSERT_EQ(on.h, plain.h);
    EXPECT_LT(differing_in(on, plain, 0, 0, 320, 92), 100) << "the notification covers the HUD";
    EXPECT_GT(differing_in(on, plain, 0, 92, 320, 200), 1000) << "no notification under the HUD";
}

TEST_F(FreecamDemo, RecordingAMovieRefusesTheFreeCamera)
{
    const std::string movie = s_out + "/recorded.bk2";
    const RunResult r = scripted("record", "100 keydown F\n102 keyup F\n",
                                 {"--frame-limit", "200", "--bk2-record", movie});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "engage refused: a bk2 movie is replaying or recording")) << r.output;
    EXPECT_FALSE(has(r.output, "freecam: ON")) << r.output;
}

TEST_F(FreecamDemo, TheLockedViewIsRenderOnly)
{
    const std::string movie = test_sky_stage_movie(s_home);
    ASSERT_FALSE(movie.empty());
    std::string logs[2];
    for (int locked = 0; locked < 2; locked++) {
        const std::string hashes = s_out + (locked ? "/locked.csv" : "/free.csv");
        std::vector<std::string> e = env();
        if (locked) e.push_back("TINDREL_CAMLOCK_POSE=100,200,300");
        const RunResult r =
            test_run({s_program, s_cue, "--bk2", movie, "--window", "640x480", "--renderer", "vk",
                      "--frame-limit", "300", "--gameplay-hash-log", hashes},
                     s_home, e);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        if (locked) {
            EXPECT_TRUE(has(r.output, "scripted pose (100, 200, 300) yaw=0 pitch=0")) << r.output;
            EXPECT_TRUE(has(r.output, "[camlock] pos=(100, 200, 300) yaw=0 pitch=0")) << r.output;
        }
        logs[locked] = test_read_file(hashes);
    }
    ASSERT_FALSE(logs[0].empty());
    EXPECT_EQ(logs[0], logs[1]);
}

// Level 10's picture with the free camera on and Space held lands in
// space-held.png in <build>/test-pictures/freecam-demo (in its shard's folder under CTest).
TEST_F(FreecamDemo, TheFreeCamerasKeysReachNoPad)
{
    const std::string dir = test_make_dir("freecam-keys"), log = dir + "/run.log";
    RunResult run;
    std::atomic<int> done{0};
    std::thread game([&] {
        run = test_run({s_program, s_cue, "--window", "640x480", "--max-runtime-seconds", "240",
                        "--log-file", log},
                       s_home, env());
        done.store(1);
    });
    auto logged = [&](const std::string &what) { return has(test_read_file(log), what); };
    auto wait_for = [&](const std::string &what) {
        for (int i = 0; i < 1800 && !done.load() && !logged(what); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return logged(what);
    };
    auto scenes = [&] {
        const std::string text = test_read_file(log);
        size_t n = 0;
        for (size_t at = text.find("demo: scene "); at != std::string::npos;
             at = text.find("demo: scene ", at + 1))
            n++;
        return n;
    };
    // The loop logs a line every 64 frames: a key is held until two more lines are in the log
    // (and at least two seconds), so its level is seen by the loop on a busy machine too.
    auto loop_lines = [&] {
        const std::string text = test_read_file(log);
        size_t n = 0;
        for (size_t at = text.find("loop: frame="); at != std::string::npos;
             at = text.find("loop: frame=", at + 1))
            n++;
        return n;
    };
    auto hold = [&](const char *keycode) {
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keydown", keycode}, s_home, {}).exit_code, 0);
        const size_t before = loop_lines();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int i = 0; i < 1200 && !done.load() && loop_lines() < before + 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keyup", keycode}, s_home, {}).exit_code, 0);
    };
    ASSERT_TRUE(wait_for("demo: scene 10")) << test_read_file(log);
    EXPECT_EQ(test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Keltovar",
                        "windowfocus", "--sync"},
                       s_home, {})
                  .exit_code,
              0);
    const size_t in_level = scenes();
    hold("41"); // F: the free camera on
    EXPECT_TRUE(wait_for("freecam: ON")) << test_read_file(log);
    EXPECT_EQ(test_run({"/usr/bin/xdotool", "keydown", "65"}, s_home, {}).exit_code, 0); // Space
    const std::string shot = s_out + "/space-held.png";
    fs::remove(shot);
    test_take_player_screenshot(s_home, shot, [&] { return done.load() != 0; });
    EXPECT_TRUE(fs::exists(shot));
    hold("65");
    EXPECT_EQ(scenes(), in_level) << "Space reached the game as Select:\n" << test_read_file(log);
    hold("41"); // F: the free camera off, and Space is Select again
    EXPECT_TRUE(wait_for("freecam: OFF")) << test_read_file(log);
    hold("65");
    for (int i = 0; i < 1800 && !done.load() && scenes() == in_level; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(scenes(), in_level) << "Space is no Select with the free camera off:\n"
                                  << test_read_file(log);
    for (int i = 0; i < 20 && !done.load(); i++) {
        test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    game.join();
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

// The terrain stage's clear colour, behind the ground.
bool sky(const Picture &p, int x, int y)
{
    const unsigned char *c = &p.rgb[3 * ((size_t)y * p.w + x)];
    return std::abs(c[0] - 0x30) <= 12 && std::abs(c[1] - 0x40) <= 12 && std::abs(c[2] - 0x60) <= 12;
}

// The first row (from the top) where at least a tenth of the pixels are ground; h for none.
int ground_top(const Picture &p)
{
    for (int y = 0; y < p.h; y++) {
        int ground = 0;
        for (int x = 0; x < p.w; x++)
            ground += !sky(p, x, y);
        if (ground * 10 >= p.w) return y;
    }
    return p.h;
}

// The share of the picture's border pixels that are sky.
double border_sky(const Picture &p)
{
    int n = 0, on = 0;
    for (int x = 0; x < p.w; x++)
        for (int y : {0, p.h - 1}) {
            n++;
            on += sky(p, x, y);
        }
    for (int y = 0; y < p.h; y++)
        for (int x : {0, p.w - 1}) {
            n++;
            on += sky(p, x, y);
        }
    return (double)on / n;
}

double ground_share(const Picture &p)
{
    size_t ground = 0;
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            ground += !sky(p, x, y);
    return (double)ground / ((size_t)p.w * p.h);
}

// L1 at the title (Q held across frames 60-140): the terrain stage.
const char TERRAIN[] = "60 keydown Q\n140 keyup Q\n";
constexpr int SHOT = 320;

TEST_F(FreecamDemo, PosesAndAPathLookAtTheTerrainStage)
{
    const RunResult plain = played("terrain-plain", TERRAIN, SHOT + 10, SHOT);
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    ASSERT_TRUE(has(plain.output, "demo: scene 12")) << plain.output;
    const Picture p = picture("terrain-plain", SHOT);
    ASSERT_GT(p.w, 0);
    // The stage's own camera looks ahead over the ground: it fills the picture up to near the
    // top, the bottom row and most of the sides.
    EXPECT_LT(border_sky(p), 0.75);
    EXPECT_LT(ground_top(p), p.h / 4);

    const RunResult top = played("terrain-topdown", TERRAIN, SHOT + 10, SHOT,
                                 {"TINDREL_FREECAM_POSE=topdown"});
    ASSERT_EQ(top.exit_code, 0) << top.output;
    EXPECT_TRUE(has(top.output, "topdown pose set to (")) << top.output;
    EXPECT_TRUE(has(top.output, "pitch=992")) << top.output;
    EXPECT_TRUE(has(top.output, "[info ] freecam: pos=(")) << top.output;
    // Straight down from above the whole ground: all of it inside, sky all round it.
    const Picture t = picture("terrain-topdown", SHOT);
    EXPECT_GT(border_sky(t), 0.99);
    EXPECT_GT(ground_share(t), 0.2);

    const RunResult sweep = played("terrain-sweep", TERRAIN, SHOT + 10, SHOT,
                                   {"TINDREL_FREECAM_POSE=sweep2"});
    ASSERT_EQ(sweep.exit_code, 0) << sweep.output;
    EXPECT_TRUE(has(sweep.output, "sweep2 pose set to (")) << sweep.output;
    // Level, from a corner just above the ground: the ground stays below the middle.
    const Picture w = picture("terrain-sweep", SHOT);
    EXPECT_GT(ground_top(w), p.h / 2);
    EXPECT_LT(ground_top(w), p.h);

    // A path going up and down above the middle of the ground, looking straight down: the
    // ground inside the picture, sky all round it.
    const RunResult path = played("terrain-path", TERRAIN, SHOT + 10, SHOT, {},
                                  {"--freecam-path",
                                   "15360,15360,41000,0,992;15360,15360,37000,0,992;ticks=40"});
    ASSERT_EQ(path.exit_code, 0) << path.output;
    EXPECT_TRUE(has(path.output, "flight path armed: 2 waypoint(s), 40 tick(s) per segment"))
        << path.output;
    EXPECT_TRUE(has(path.output, "path wp1 = (15360, 15360, 37000) yaw=0 pitch=992")) << path.output;
    const Picture a = picture("terrain-path", SHOT);
    EXPECT_GT(border_sky(a), 0.9);
    EXPECT_GT(ground_share(a), 0.2);
}

// The ground pixels of the picture's left and right thirds.
std::pair<int, int> ground_thirds(const Picture &p)
{
    int left = 0, right = 0;
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            if (sky(p, x, y)) continue;
            left += x * 3 < p.w;
            right += x * 3 >= 2 * p.w;
        }
    return {left, right};
}

// The sweep poses stand at the four corners of the ground's middle three fifths, in turn round
// the top-down pose's centre, level, just above the ground, each looking along an edge towards
// the next corner: a quarter turn from one to the next, and "sweep4" is "sweep0". The corners go
// round counter-clockwise, so the middle of the ground lies on the left of every view: the left
// third of each picture holds more ground than the right third.
TEST_F(FreecamDemo, TheSweepPosesGoRoundTheTerrainStage)
{
    struct Pose {
        int x = 0, y = 0, z = 0, yaw = 0, pitch = 0;
        bool found = false;
    };
    auto pose_of = [](const std::string &out, const std::string &name) {
        Pose p;
        const std::regex line(name + " pose set to \\((-?\\d+), (-?\\d+), (-?\\d+)\\) yaw=(-?\\d+) pitch=(-?\\d+)");
        std::smatch m;
        if (!std::regex_search(out, m, line)) return p;
        p = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), true};
        return p;
    };
    const RunResult top = played("terrain-sweep-centre", TERRAIN, SHOT + 10, SHOT, {"TINDREL_FREECAM_POSE=topdown"});
    ASSERT_EQ(top.exit_code, 0) << top.output;
    const Pose centre = pose_of(top.output, "topdown");
    ASSERT_TRUE(centre.found) << top.output;
    Pose corner[5];
    Picture shot[5];
    for (int n = 0; n < 5; n++) {
        const std::string name = "sweep" + std::to_string(n);
        SCOPED_TRACE(name);
        const RunResult r = played("terrain-" + name, TERRAIN, SHOT + 10, SHOT, {"TINDREL_FREECAM_POSE=" + name});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        corner[n] = pose_of(r.output, name);
        ASSERT_TRUE(corner[n].found) << r.output;
        shot[n] = picture("terrain-" + name, SHOT);
        ASSERT_GT(shot[n].w, 0);
    }
    // Corner signs in turn: (-, -), (+, -), (+, +), (-, +).
    const int SX[4] = {-1, 1, 1, -1}, SY[4] = {-1, -1, 1, 1};
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE("sweep" + std::to_string(n));
        const Pose &c = corner[n], &opposite = corner[(n + 2) % 4], &next = corner[(n + 1) % 4];
        EXPECT_EQ(c.x > centre.x ? 1 : -1, SX[n]);
        EXPECT_EQ(c.y > centre.y ? 1 : -1, SY[n]);
        EXPECT_LE(std::abs((c.x + opposite.x) / 2 - centre.x), 16) << "opposite corners about the centre";
        EXPECT_LE(std::abs((c.y + opposite.y) / 2 - centre.y), 16);
        EXPECT_EQ(c.z, corner[0].z);
        EXPECT_LT(c.z, centre.z / 4) << "just above the ground";
        EXPECT_EQ(c.pitch, 0);
        EXPECT_EQ(((next.yaw - c.yaw) % 4096 + 4096) % 4096, 1024) << "a quarter turn to the next corner";
        const auto [left, right] = ground_thirds(shot[n]);
        printf("sweep%d at (%d, %d) yaw %d: ground %d px in the left third, %d in the right\n", n, c.x, c.y, c.yaw,
               left, right);
        EXPECT_GT(right, 0) << "the ground reaches the right third";
        EXPECT_GT(left, right * 6 / 5) << "the middle of the ground lies on the left";
        EXPECT_LT(ground_top(shot[n]), shot[n].h) << "ground in the picture";
        EXPECT_GT(ground_top(shot[n]), shot[n].h / 2) << "level: the ground below the middle";
        EXPECT_NE(shot[n].rgb, shot[(n + 1) % 4].rgb) << "another view at each corner";
    }
    EXPECT_EQ(corner[4].x, corner[0].x);
    EXPECT_EQ(corner[4].y, corner[0].y);
    EXPECT_EQ(corner[4].yaw, corner[0].yaw);
    EXPECT_EQ(shot[4].rgb, shot[0].rgb) << "sweep4 is sweep0";
}

TEST_F(FreecamDemo, LookingUpLiftsTheGroundsFarEdge)
{
    const int shot = 300;
    const RunResult plain = played("look-plain", TERRAIN, shot + 10, shot);
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    // Engaged at pass 240, then Up held for 20 passes: the camera pitches up from where it was.
    const RunResult up =
        played("look-up",
               std::string(TERRAIN) + "240 keydown F\n242 keyup F\n250 keydown Up\n270 keyup Up\n",
               shot + 10, shot);
    ASSERT_EQ(up.exit_code, 0) << up.output;
    EXPECT_TRUE(has(up.output, "freecam: ON")) << up.output;
    EXPECT_TRUE(has(up.output, "freecam: pos=(")) << up.output;
    const Picture p = picture("look-plain", shot), u = picture("look-up", shot);
    ASSERT_EQ(p.w, u.w);
    EXPECT_GT(ground_top(u), ground_top(p) + p.h / 8)
        << "the ground's far edge at row " << ground_top(u) << ", without the camera "
        << ground_top(p);
}

// The hero's x in the position log's row of frame f (frame, vbl, x, y, z); INT32_MIN for none.
int hero_x_at(const std::string &log, int f)
{
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        int frame = 0, vbl = 0, x = 0, y = 0, z = 0;
        if (sscanf(line.c_str(), "%d,%d,%d,%d,%d", &frame, &vbl, &x, &y, &z) == 5 && frame == f)
            return x;
    }
    return INT32_MIN;
}

// Select at the title (Space held across passes 40-60): the sky stage with its hero.
const char SKY[] = "40 keydown Space\n60 keyup Space\n";

TEST_F(FreecamDemo, FlyingForwardAndTeleportingTheHero)
{
    const std::string log = s_out + "/teleport-positions.csv";
    const RunResult r = played("teleport",
                               std::string(SKY) +
                                   "200 keydown F\n202 keyup F\n210 keydown W\n230 keyup W\n"
                                   "300 keydown T\n302 keyup T\n",
                               400, 0, {}, {"--position-log", log});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(has(r.output, "demo: scene 11")) << r.output;
    EXPECT_TRUE(has(r.output, "freecam: pos=(0, 0, 4000)")) << r.output;
    const size_t at = r.output.find("teleported player to (");
    ASSERT_NE(at, std::string::npos) << r.output;
    int tx = 0, ty = 0, tz = 0;
    ASSERT_EQ(sscanf(r.output.c_str() + at, "teleported player to (%d, %d, %d)", &tx, &ty, &tz), 3);
    // W flew the camera forward (the stage looks along +x) a long way from the stage's eye.
    EXPECT_GT(tx, 2000);
    EXPECT_TRUE(has(r.output, "OFF — camera returned to the game")) << r.output;
    const std::string positions = test_read_file(log);
    const int before = hero_x_at(positions, 290), after = hero_x_at(positions, 390);
    ASSERT_NE(before, INT32_MIN) << positions.substr(0, 400);
    ASSERT_NE(after, INT32_MIN);
    EXPECT_LT(before, 1000);
    // The stage walks the hero on from where it was dropped (its walk moves it by +-60).
    EXPECT_LT(std::abs(after - tx), 200) << "hero x " << after << ", dropped at " << tx;
}

TEST_F(FreecamDemo, PlayerPosePlacesTheHero)
{
    const std::string log = s_out + "/player-pose-positions.csv";
    const RunResult r =
        played("player-pose", SKY, 300, 0, {}, {"--player-pose", "5000,-300,3900", "--position-log", log});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "player placed at (5000, -300, 3900)")) << r.output;
    const int x = hero_x_at(test_read_file(log), 290);
    EXPECT_LT(std::abs(x - 5000), 200) << x;
}

} // namespace
