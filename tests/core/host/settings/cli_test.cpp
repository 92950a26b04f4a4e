// The option loop: defaults, accepted forms and bounds, the exact refusal lines, bare disc
// paths, --help, the movie's launch-arguments file, the recording post-step and the
// environment fallbacks.
#include "core/host/base/env_switches.h"
#include "core/host/settings/cli.h"
#include "core/host/base/paths.h"
#include "core/ui/credits_skip.h"
#include "core/ui/levelwarp.h"
#include "tests/core/host/settings/cli_test_util.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

// Installs the two resolvers that turn level and cutscene names into numbers, because the option
// loop reaches them through pointers it is given. Both are set back to null after each test, so a
// test outside this fixture does not inherit them. A derived fixture that overrides SetUp or
// TearDown has to call these.
class Cli : public ::testing::Test {
protected:
    void SetUp() override { cli_set_game_resolvers(levelwarp_parse_level, credits_skip_parse); }
    void TearDown() override { cli_set_game_resolvers(nullptr, nullptr); }
};

TEST_F(Cli, DefaultsAndTheirEnvironmentSources)
{
    {
        // The four variables are cleared first, since a value set where the tests happen to run
        // would take the place of the default under test. The block ends before the second part
        // sets its own values.
        ScopedEnv env({{"TINDREL_TERRAIN_CACHE", nullptr}, {"TINDREL_DISC_CACHE", nullptr},
                       {"TINDREL_LOAD_DELAY", nullptr}, {"TINDREL_TERRAIN_VISIBILITY", nullptr}});
        HostOptions o;
        cli_options_init(&o);
        EXPECT_STREQ(o.window_title, "Tindrel");
        // -1 is used where 0 is a real setting: --render-fps, --load-delay, --raster-quantize and
        // --mouse-sensitivity accept 0 and their ranges exclude -1, so a field nobody set can be
        // told from one set to 0.
        EXPECT_EQ(o.render_fps, -1);
        EXPECT_EQ(o.tick_scale, 1.0);
        EXPECT_EQ(o.terrain_visibility, 1);
        EXPECT_EQ(o.terrain_cache, 1);
        EXPECT_EQ(o.disc_cache, 1);
        EXPECT_EQ(o.load_delay, -1);
        EXPECT_EQ(o.raster_quantize, -1);
        EXPECT_STREQ(o.screenshot_output, "./screenshot.png");
        EXPECT_STREQ(o.state_save_output, "./frameN.state");
        // 1 is vk, the other choice being refcore with 0. The 2 below it is an anchor counted from
        // top-left as 0 in the order of the refusal text, which makes it top-right; top-center is
        // 1 and bottom-right is 5.
        EXPECT_EQ(o.renderer, 1);
        EXPECT_EQ(o.perf_position, 2);
        EXPECT_EQ(o.osd_timeout_ms, 3000);
        EXPECT_EQ(o.mouse_sensitivity, -1.0f);
        EXPECT_STREQ(o.record_encoder, "libx264");
        EXPECT_EQ(o.record_gop, 120);
        EXPECT_EQ(o.card_present[0], 1);
        EXPECT_EQ(o.card_present[1], 1);
    }
    // cli_options_init reads these variables itself, so no command line is parsed here. "game"
    // gives 0, the opposite of the default 1, and the empty variable is expected to behave like
    // one that is not set.
    ScopedEnv env({{"TINDREL_TERRAIN_CACHE", "0"}, {"TINDREL_DISC_CACHE", ""},
                   {"TINDREL_LOAD_DELAY", "7"}, {"TINDREL_TERRAIN_VISIBILITY", "game"}});
    HostOptions o;
    cli_options_init(&o);
    EXPECT_EQ(o.terrain_cache, 0);
    EXPECT_EQ(o.disc_cache, 1) << "an empty variable leaves the default";
    EXPECT_EQ(o.load_delay, 7);
    EXPECT_EQ(o.terrain_visibility, 0);
}

// Accepted forms: each row parses, leaves the expected field and prints what it should (most
// print nothing).
TEST_F(Cli, AcceptedFormsAndBounds)
{
    // A value out of range is treated in one of two ways, and the table pins which. --fov,
    // --fog-scale, --ssaa and --runahead pull it to the nearest bound and say so, as 200 becomes
    // 120; the options in RefusalLines stop the start instead. Other rows pin silent conversions:
    // "4abc" gives 4 for --raster-quantize, --dither turns 5 into 1, "on" means 10 for a volume,
    // and --halt-hit reads "010" as octal 8.
    const struct {
        // Rows with several arguments show how the loop walks them. --input-lock has an optional
        // value, so a following --headless is left to be read as an option. A repeated option
        // takes its last value, and a repeated frame list replaces the earlier one: "1,2" and then
        // "3" leaves one frame. --disc takes any text as its value, even one that starts with a
        // dash.
        std::vector<std::string> args;
        // Most values are compared exactly, since they are stored as given or come from the same
        // arithmetic; 16:9 has no exact binary form and gets a tolerance. 0.0015 seconds is 1.5 ms
        // and is stored as 2. For --record-cfr, 60 divided by 29.913 is about 2.006, so the rate
        // becomes twice the NTSC tick rate and a line reports the change.
        std::function<bool(const HostOptions &)> check;
        const char *err_line; // expected first stderr line, "" for none
    } cases[] = {
        {{"--fov", "0"}, [](auto &o) { return o.fov == 0.0f; }, ""},
        {{"--fov", "20"}, [](auto &o) { return o.fov == 30.0f; }, "tindrel: --fov clamped to [30,120]; got 20.00"},
        {{"--fov", "-5"}, [](auto &o) { return o.fov == 30.0f; }, "tindrel: --fov clamped to [30,120]; got -5.00"},
        {{"--fov", "29.99"}, [](auto &o) { return o.fov == 30.0f; }, "tindrel: --fov clamped to [30,120]; got 29.99"},
        {{"--fov", "200"}, [](auto &o) { return o.fov == 120.0f; }, "tindrel: --fov clamped to [30,120]; got 200.00"},
        {{"--fov", "75"}, [](auto &o) { return o.fov == 75.0f; }, ""},
        {{"--fog-scale", "0.1"}, [](auto &o) { return o.fog_scale == 0.25f; }, "tindrel: --fog-scale clamped to [0.25,128]; got 0.10"},
        {{"--ssaa", "8"}, [](auto &o) { return o.ssaa == 4; }, "tindrel: --ssaa 8 exceeds the 4x maximum (VRAM); using 4x"},
        {{"--ssaa", "2"}, [](auto &o) { return o.ssaa == 2; }, ""},
        {{"--osd-timeout", "30"}, [](auto &o) { return o.osd_timeout_ms == 30000; }, ""},
        {{"--osd-timeout", "0.0015"}, [](auto &o) { return o.osd_timeout_ms == 2; }, ""},
        {{"--record-cfr", "60"}, [](auto &o) { return o.record_cfr == 2 * 29.91305272674094; },
         "tindrel: --record-cfr 60 -> 59.826105 fps (NTSC 2x)"},
        {{"--record-cfr", "29.913"}, [](auto &o) { return o.record_cfr == 29.91305272674094; }, ""},
        {{"--raster-quantize", "4abc"}, [](auto &o) { return o.raster_quantize == 4; }, ""},
        {{"--raster-quantize", "0"}, [](auto &o) { return o.raster_quantize == 0; }, ""},
        {{"--input-lock", "--headless"}, [](auto &o) { return o.input_lock == 1 && o.headless == 1; }, ""},
        {{"--input-lock", "off"}, [](auto &o) { return o.input_lock == 0; }, ""},
        {{"--background"}, [](auto &o) { return o.background == 1; }, ""},
        {{"--tick-scale", "0.05"}, [](auto &o) { return o.tick_scale == 0.05; }, ""},
        {{"--tick-scale", "8"}, [](auto &o) { return o.tick_scale == 8.0; }, ""},
        {{"--render-fps", "0"}, [](auto &o) { return o.render_fps == 0; }, ""},
        {{"--render-fps", "1000"}, [](auto &o) { return o.render_fps == 1000; }, ""},
        {{"--window", "1280x720"}, [](auto &o) { return o.window_w == 1280 && o.window_h == 720; }, ""},
        {{"--aspect", "16:9"}, [](auto &o) { return std::fabs(o.aspect - 16.0f / 9.0f) < 1e-6; }, ""},
        {{"--aspect", "auto"}, [](auto &o) { return o.aspect == 0; }, ""},
        {{"--aspect", "4:1"}, [](auto &o) { return o.aspect == 4.0f; }, ""},
        {{"--aspect", "1:4"}, [](auto &o) { return o.aspect == 0.25f; }, ""},
        {{"--halt-at-pc", "0x80010000"}, [](auto &o) { return o.halt_at_pc == 0x80010000u; }, ""},
        {{"--halt-hit", "010"}, [](auto &o) { return o.halt_hit == 8u; }, ""},
        {{"--frame-limit", "-5"}, [](auto &o) { return o.frame_limit == -5; }, ""},
        {{"--frame-limit", " +7"}, [](auto &o) { return o.frame_limit == 7; }, ""},
        {{"--max-runtime-seconds", "60"}, [](auto &o) { return o.max_runtime_seconds == 60; }, ""},
        {{"--rewind", "0"}, [](auto &o) { return o.rewind == 0; }, ""},
        {{"--rewind", "10"}, [](auto &o) { return o.rewind == 10; }, ""},
        {{"--fov", " 60"}, [](auto &o) { return o.fov == 60.0f; }, ""},
        {{"--frame-limit", "2147483647"}, [](auto &o) { return o.frame_limit == 2147483647; }, ""},
        {{"--halt-at-pc", "0xFFFFFFFF"}, [](auto &o) { return o.halt_at_pc == 0xFFFFFFFFu; }, ""},
        {{"--runahead", "7"}, [](auto &o) { return o.runahead == 3; }, "tindrel: --runahead clamped to [0,3]; got 7, using 3"},
        {{"--runahead", "-2"}, [](auto &o) { return o.runahead == 0; }, "tindrel: --runahead clamped to [0,3]; got -2, using 0"},
        {{"--frame-limit", "1", "--frame-limit", "2"}, [](auto &o) { return o.frame_limit == 2; }, ""},
        {{"--bk2-frame-offset", "-3"}, [](auto &o) { return o.bk2_frame_offset == -3 && o.bk2_frame_offset_set; }, ""},
        {{"--dither", "5"}, [](auto &o) { return o.dither == 1; }, ""},
        {{"--perf-position", "Bottom_Right"}, [](auto &o) { return o.perf_position == 5; }, ""},
        {{"--osd-position", "top-center"}, [](auto &o) { return o.osd_position == 1; }, ""},
        {{"--perf-stats", "detailed"}, [](auto &o) { return o.perf_stats == 2; }, ""},
        {{"--show-fps", "off"}, [](auto &o) { return o.perf_stats == 0; }, ""},
        {{"--osd", "off"}, [](auto &o) { return o.osd == 0; }, ""},
        {{"--mute", "on"}, [](auto &o) { return o.mute == 1; }, ""},
        {{"--sfx", "on"}, [](auto &o) { return o.sfx == 10; }, ""},
        {{"--music", "-1"}, [](auto &o) { return o.music == -1; }, ""},
        {{"--vibration", "off"}, [](auto &o) { return o.vibration == 0; }, ""},
        {{"--mouse-sensitivity", ""}, [](auto &o) { return o.mouse_sensitivity == 0.0f; }, ""},
        {{"--mouse-sensitivity", "2.5"}, [](auto &o) { return o.mouse_sensitivity == 2.5f; }, ""},
        {{"--runahead", "9"}, [](auto &o) { return o.runahead == 3; }, "tindrel: --runahead clamped to [0,3]; got 9, using 3"},
        {{"--runahead", "4"}, [](auto &o) { return o.runahead == 3; }, "tindrel: --runahead clamped to [0,3]; got 4, using 3"},
        {{"--runahead", "3"}, [](auto &o) { return o.runahead == 3; }, ""},
        {{"--load-delay", "0"}, [](auto &o) { return o.load_delay == 0; }, ""},
        {{"--load-delay", "2147483647"}, [](auto &o) { return o.load_delay == 2147483647; }, ""},
        {{"--rewind-hold", "30:4"}, [](auto &o) { return o.rewind_hold_a == 30 && o.rewind_hold_n == 4; }, ""},
        {{"--renderer", "refcore"}, [](auto &o) { return o.renderer == 0; }, ""},
        {{"--lod", "extended"}, [](auto &o) { return o.lod == 1; }, ""},
        {{"--no-lod"}, [](auto &o) { return o.lod == 1; }, ""},
        {{"--no-log-file"}, [](auto &o) { return o.log_file && strcmp(o.log_file, "off") == 0; }, ""},
        {{"--no-card"}, [](auto &o) { return o.card_present[0] == 0 && o.card_present[1] == 0; }, ""},
        {{"--log-format", "json"}, [](auto &o) { return o.log_json == 1; }, ""},
        {{"--screenshot-on-frame", "1,2", "--screenshot-on-frame", "3"},
         [](auto &o) { return o.screenshot_frame_count == 1 && o.screenshot_frames[0] == 3 && !o.screenshot_on_tick; }, ""},
        {{"--screenshot-on-tick", "4 5,,6"},
         [](auto &o) { return o.screenshot_frame_count == 3 && o.screenshot_frames[2] == 6 && o.screenshot_on_tick; }, ""},
        {{"--screenshot-intermediate-on-frame", "9"},
         [](auto &o) { return o.intermediate_frame_count == 1 && o.screenshot_native_only; }, ""},
        {{"--unlock-frames", "5, 10-7 x 20"},
         [](auto &o) {
             // "10-7" is stored with its ends in order, as 7 to 10, and the single 5 becomes a
             // range from 5 to 5. The list ends at the "x": the 20 behind it adds no third range.
             return o.unlock_range_count == 2 && o.unlock_ranges[0].first == 5 && o.unlock_ranges[0].last == 5 &&
                    o.unlock_ranges[1].first == 7 && o.unlock_ranges[1].last == 10;
         }, ""},
        {{"--cheats", "99-LIVES, unlock_all_levels"}, [](auto &o) { return o.cheats != nullptr; }, ""},
        {{"--skip-to-level", "42"}, [](auto &o) { return o.skip_to_level == 42; }, ""},
        {{"--render-fps", "1000"}, [](auto &o) { return o.render_fps == 1000; }, ""},
        {{"--window", "16384x1"}, [](auto &o) { return o.window_w == 16384 && o.window_h == 1; }, ""},
        {{"--log-level", "*:debug,,cd:error"},
         [](auto &o) { return o.log_level && strcmp(o.log_level, "*:debug,,cd:error") == 0; }, ""},
        {{"--skip-to-cutscene", "Credits-100"}, [](auto &o) { return o.skip_to_cutscene == 2; }, ""},
        {{"--skip-to-cutscene", "1"}, [](auto &o) { return o.skip_to_cutscene == 1; }, ""},
        {{"--disc", "-weird-name.cue"}, [](auto &o) { return strcmp(o.disc, "-weird-name.cue") == 0; }, ""},
    };
    for (const auto &c : cases) {
        // The joined arguments name the failing row, as the rows have no titles of their own.
        std::string what;
        for (auto &a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        ParseRun r(c.args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(c.check(r.o));
        // For a row with "" the first line has to be empty, so an unexpected message fails the row
        // even when the value was stored correctly.
        EXPECT_EQ(first_line(r.err), c.err_line);
    }
}

// Refusals: exit code 3 and the exact first line.
TEST_F(Cli, RefusalLines)
{
    // Limits are tested one step outside: 2147483648 is one more than an int holds, 1001 one above
    // the frame rate limit, and 401:100 is 4.01 against a limit of 4. Values past 32 bits guard
    // against silent cutting: 4294967296 would become 0 and 4294967301 would become 5. For
    // --record-cfr, 45 is about 1.5 times the tick rate and so near no multiple, while 500 lies
    // beyond 16 times.
    const struct {
        // An option without its value is refused in two ways. Those that check a set of words or a
        // range, such as --osd or --osd-timeout, report an empty text after "got: "; --frame-limit
        // and --disc say that the value is missing. "--fov=90" is unknown as a whole, because a
        // value has to be an argument of its own.
        std::vector<std::string> args;
        // Some options have two messages, and the order of their checks decides which one appears.
        // --tick-scale first asks for a positive number, which 0, -2 and nan fail, and then for
        // the range, which 0.01 and 9 fail. --render-fps first asks for a whole number, so "1e9"
        // gets that line and 1001 the range. Level and cutscene names print their list before the
        // error, so the list's heading is the first line.
        const char *line;
    } cases[] = {
        {{"--ssaa", "0"}, "tindrel: --ssaa expects 1..4 (1 = off), got: 0"},
        {{"--osd-timeout", "0"}, "tindrel: --osd-timeout expects seconds in (0, 30], got: 0"},
        {{"--osd-timeout", "31"}, "tindrel: --osd-timeout expects seconds in (0, 30], got: 31"},
        {{"--osd-timeout", "5s"}, "tindrel: --osd-timeout expects seconds in (0, 30], got: 5s"},
        {{"--osd-timeout"}, "tindrel: --osd-timeout expects seconds in (0, 30], got: "},
        {{"--record-cfr", "500"},
         "tindrel: --record-cfr expects an integer multiple of the NTSC tick rate 1125000/37609 "
         "(29.913, 59.826, 119.652, ... up to 16x), got: 500"},
        {{"--record-cfr", "45"},
         "tindrel: --record-cfr expects an integer multiple of the NTSC tick rate 1125000/37609 "
         "(29.913, 59.826, 119.652, ... up to 16x), got: 45"},
        {{"--raster-quantize", "-1"}, "tindrel: --raster-quantize expects 0 (off) or a grid multiplier in [1,16], got: -1"},
        {{"--raster-quantize", "17"}, "tindrel: --raster-quantize expects 0 (off) or a grid multiplier in [1,16], got: 17"},
        {{"--extract-threads", "9"}, "tindrel: --extract-threads expects 0 (auto), 1 (serial) or a count in [2,8], got: 9"},
        {{"--screenshot-on-tick", "5", "--screenshot-on-frame", "7"},
         "tindrel: --screenshot-on-frame and --screenshot-on-tick are mutually exclusive"},
        {{"--screenshot-on-frame", "1,-2"}, "tindrel: --screenshot-on-frame expects N[,N2,...], got: 1,-2"},
        {{"--screenshot-on-tick", "3x"}, "tindrel: --screenshot-on-tick expects N[,N2,...], got: 3x"},
        {{"--fov=90"}, "tindrel: unknown arg: --fov=90"},
        {{"--no-such-option"}, "tindrel: unknown arg: --no-such-option"},
        {{"--tick-scale", "0"}, "tindrel: --tick-scale expects a positive number (e.g. 0.5), got: 0"},
        {{"--tick-scale", "-2"}, "tindrel: --tick-scale expects a positive number (e.g. 0.5), got: -2"},
        {{"--tick-scale", "nan"}, "tindrel: --tick-scale expects a positive number (e.g. 0.5), got: nan"},
        {{"--tick-scale", "0.01"}, "tindrel: --tick-scale expects a number in 0.05..8, got: 0.01"},
        {{"--tick-scale", "1e-300"}, "tindrel: --tick-scale expects a number in 0.05..8, got: 1e-300"},
        {{"--tick-scale", "9"}, "tindrel: --tick-scale expects a number in 0.05..8, got: 9"},
        {{"--render-fps", "-1"}, "tindrel: --render-fps expects a non-negative integer"},
        {{"--render-fps", "1001"}, "tindrel: --render-fps expects 0..1000, got: 1001"},
        {{"--window", "1280"}, "tindrel: --window expects WxH (e.g. 1280x720), got: 1280"},
        {{"--window", "0x720"}, "tindrel: --window expects WxH (e.g. 1280x720), got: 0x720"},
        {{"--aspect", "0:9"}, "tindrel: --aspect expects W:H (e.g. 16:9) or auto, got: 0:9"},
        {{"--aspect", "16:9x"}, "tindrel: --aspect expects W:H (e.g. 16:9) or auto, got: 16:9x"},
        {{"--aspect", "-16:9"}, "tindrel: --aspect expects W:H (e.g. 16:9) or auto, got: -16:9"},
        {{"--aspect", "1:100000"}, "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 1:100000"},
        {{"--aspect", "100000:1"}, "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 100000:1"},
        {{"--aspect", "2147483647:1"},
         "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 2147483647:1"},
        {{"--aspect", "99999999999:1"},
         "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 99999999999:1"},
        {{"--aspect", "401:100"}, "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 401:100"},
        {{"--aspect", "100:401"}, "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 100:401"},
        {{"--load-delay", "-1"}, "tindrel: --load-delay must be >= 0"},
        {{"--load-delay", "99999999999"},
         "tindrel: --load-delay expects a whole number of VBLs 0..2147483647, got: 99999999999"},
        {{"--load-delay", "4294967296"},
         "tindrel: --load-delay expects a whole number of VBLs 0..2147483647, got: 4294967296"},
        {{"--load-delay", "2147483648"},
         "tindrel: --load-delay expects a whole number of VBLs 0..2147483647, got: 2147483648"},
        {{"--load-delay", "abc"}, "tindrel: --load-delay expects a whole number of VBLs 0..2147483647, got: abc"},
        {{"--load-delay", "5x"}, "tindrel: --load-delay expects a whole number of VBLs 0..2147483647, got: 5x"},
        {{"--load-delay", ""}, "tindrel: --load-delay expects a whole number of VBLs 0..2147483647, got: "},
        {{"--rewind-hold", "5"}, "tindrel: --rewind-hold expects A:N, got: 5"},
        {{"--record-gop", "-1"}, "tindrel: --record-gop expects a non-negative integer"},
        {{"--record-frames", "-4"}, "tindrel: --record-frames expects a non-negative integer"},
        {{"--mouse-sensitivity", "101"}, "tindrel: --mouse-sensitivity expects a number in 0..100, got: 101"},
        {{"--mouse-sensitivity", "1x"}, "tindrel: --mouse-sensitivity expects a number in 0..100, got: 1x"},
        {{"--sfx", "11"},
         "tindrel: --sfx expects 0..10 (on|off also accepted, -1 = leave the game's own setting alone), got: 11"},
        {{"--vibration", "5x"},
         "tindrel: --vibration expects 0..10 (on|off also accepted, -1 = leave the game's own setting alone), got: 5x"},
        {{"--vsync", "yes"}, "tindrel: --vsync expects 0|1 (on|off also accepted), got: yes"},
        {{"--mute", "2"}, "tindrel: --mute expects 0|1 (on|off also accepted), got: 2"},
        {{"--osd", "maybe"}, "tindrel: --osd expects on|off, got: maybe"},
        {{"--version-osd"}, "tindrel: --version-osd expects on|off, got: "},
        {{"--renderer", "gl"}, "tindrel: --renderer expects refcore|vk, got: gl"},
        {{"--vertex-precision", "float"}, "tindrel: --vertex-precision expects subpixel|integer, got: float"},
        {{"--texture-mapping", "flat"}, "tindrel: --texture-mapping expects perspective|affine, got: flat"},
        {{"--lod", "high"}, "tindrel: --lod expects original|extended, got: high"},
        {{"--terrain-visibility", "all"}, "tindrel: --terrain-visibility expects game|frustum, got: all"},
        {{"--log-format", "xml"}, "tindrel: unknown --log-format value: xml"},
        {{"--perf-stats", "3"}, "tindrel: --perf-stats expects off|fps|detailed (0|1|2 also accepted), got: 3"},
        {{"--osd-position", "middle"},
         "tindrel: --osd-position expects one of top-left|top-center|top-right|bottom-left|bottom-center|bottom-right, got: middle"},
        {{"--perf-position"},
         "tindrel: --perf-position expects one of top-left|top-center|top-right|bottom-left|bottom-center|bottom-right, got: "},
        {{"--frame-limit"}, "tindrel: missing value for --frame-limit"},
        // Text that is no number would read as 0 (no limit) or as its leading digits.
        {{"--max-runtime-seconds", "abc"},
         "tindrel: --max-runtime-seconds expects a number from -2147483648 to 2147483647, got: abc"},
        {{"--frame-limit", "abc"},
         "tindrel: --frame-limit expects a number from -2147483648 to 2147483647, got: abc"},
        {{"--frame-limit", "10abc"},
         "tindrel: --frame-limit expects a number from -2147483648 to 2147483647, got: 10abc"},
        {{"--frame-limit", ""}, "tindrel: --frame-limit expects a number from -2147483648 to 2147483647, got: "},
        {{"--bk2-frame-offset", "x"},
         "tindrel: --bk2-frame-offset expects a number from -2147483648 to 2147483647, got: x"},
        {{"--halt-at-pc", "pc"}, "tindrel: --halt-at-pc expects a number from 0 to 4294967295, got: pc"},
        {{"--rewind", "abc"}, "tindrel: --rewind expects a non-negative integer"},
        {{"--rewind", "-5"}, "tindrel: --rewind expects a non-negative integer"},
        {{"--rewind", "99999999999"}, "tindrel: --rewind expects a number from 0 to 2147483647, got: 99999999999"},
        {{"--record-gop", "many"}, "tindrel: --record-gop expects a non-negative integer"},
        {{"--fov", "wide"}, "tindrel: --fov expects degrees in [30,120] (0 = the game's projection), got: wide"},
        {{"--fov", "60abc"}, "tindrel: --fov expects degrees in [30,120] (0 = the game's projection), got: 60abc"},
        {{"--fov", ""}, "tindrel: --fov expects degrees in [30,120] (0 = the game's projection), got: "},
        {{"--frame-limit", "4294967301"},
         "tindrel: --frame-limit expects a number from -2147483648 to 2147483647, got: 4294967301"},
        {{"--frame-limit", "2147483648"},
         "tindrel: --frame-limit expects a number from -2147483648 to 2147483647, got: 2147483648"},
        {{"--halt-at-pc", "0x100000000"},
         "tindrel: --halt-at-pc expects a number from 0 to 4294967295, got: 0x100000000"},
        {{"--runahead", "99999999999"},
         "tindrel: --runahead expects a number from -2147483648 to 2147483647, got: 99999999999"},
        {{"--disc"}, "tindrel: missing value for --disc"},
        {{"--cheats", ""}, "tindrel: --cheats: expected a cheat name"},
        {{"--cheats", " , "}, "tindrel: --cheats: no cheat names in ' , '"},
        {{"--cheats", "99_lives,foo"}, "tindrel: --cheats: unknown cheat 'foo'"},
        {{"--render-fps", "1e9"}, "tindrel: --render-fps expects a non-negative integer"},
        {{"--render-fps", "1.5e3"}, "tindrel: --render-fps expects a non-negative integer"},
        {{"--render-fps", "-1"}, "tindrel: --render-fps expects a non-negative integer"},
        {{"--render-fps", "1001"}, "tindrel: --render-fps expects 0..1000, got: 1001"},
        {{"--render-fps", "99999999999999999999"},
         "tindrel: --render-fps expects 0..1000, got: 99999999999999999999"},
        {{"--window", "99999999x99999999"},
         "tindrel: --window expects each side in 1..16384, got: 99999999x99999999"},
        {{"--window", "16385x720"}, "tindrel: --window expects each side in 1..16384, got: 16385x720"},
        {{"--window", "1280x720junk"}, "tindrel: --window expects WxH (e.g. 1280x720), got: 1280x720junk"},
        {{"--window", "0x720"}, "tindrel: --window expects WxH (e.g. 1280x720), got: 0x720"},
        {{"--log-level", "bogus"},
         "tindrel: --log-level expects TAG:LEVEL[,TAG:LEVEL...] (LEVEL one of trace|debug|info|warn|error, "
         "TAG * for every tag), got: bogus"},
        {{"--log-level", "cd:loud"},
         "tindrel: --log-level expects TAG:LEVEL[,TAG:LEVEL...] (LEVEL one of trace|debug|info|warn|error, "
         "TAG * for every tag), got: cd:loud"},
        {{"--log-level", "*:debug,:warn"},
         "tindrel: --log-level expects TAG:LEVEL[,TAG:LEVEL...] (LEVEL one of trace|debug|info|warn|error, "
         "TAG * for every tag), got: *:debug,:warn"},
        {{"--skip-to-level", "nowhere"}, "valid level names:"},
        {{"--skip-to-level"}, "valid level names:"},
        {{"--skip-to-level", "-3"}, "valid level names:"},
        {{"--skip-to-cutscene", "3"}, "valid cutscene names:"},
        {{"--skip-to-cutscene", "intro"}, "valid cutscene names:"},
        {{"--help"}, "Tindrel Keltovar"},
        {{"-h"}, "Tindrel Keltovar"},
    };
    // Only the code and the first line are compared; what the options hold after a refusal is left
    // open.
    for (const auto &c : cases) {
        std::string what;
        for (auto &a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        ParseRun r(c.args);
        EXPECT_EQ(r.rc, 3);
        EXPECT_EQ(first_line(r.err), c.line);
    }
}

// The name-table options explain themselves: the valid names follow the error, and the
// resolver's refusal gets the option's own line.
TEST_F(Cli, NameTableOptionsListTheValidNames)
{
    {
        // For cheats the error comes first and the names follow it, the reverse of the level and
        // cutscene options below. RefusalLines pins that first line; here the list behind it is
        // checked.
        ParseRun r({"--cheats", "99_lives,foo"});
        EXPECT_NE(r.err.find("valid --cheats names:\n  99_lives           99 extra lives"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("\n  unlock_all_levels  every level visited"), std::string::npos);
    }
    {
        // The table is short enough to compare in full. Two names share the value 2, which is why
        // "Credits-100" resolves to 2 in AcceptedFormsAndBounds; case and the kind of dash do not
        // matter there.
        ParseRun r({"--skip-to-cutscene", "intro"});
        EXPECT_EQ(r.err, "valid cutscene names:\n"
                         "  credits            (1)\n"
                         "  credits_100        (2)\n"
                         "  full_credits       (2)\n"
                         "tindrel: --skip-to-cutscene: unknown cutscene 'intro'\n");
    }
    {
        ParseRun r({"--skip-to-level", "nowhere"});
        EXPECT_NE(r.err.find("tindrel: --skip-to-level: unknown level 'nowhere'\n"), std::string::npos);
    }
    // A text the resolver is not handed (empty, or "-" first) is named after the list too.
    for (const char *text : {"-1", "", "--headless"}) {
        // "--headless" stands in the place of the value and is reported as a level name; it is not
        // run as the next option. The first line and the error are checked separately, as the long
        // list lies between them.
        SCOPED_TRACE(text);
        ParseRun r({"--skip-to-level", text});
        EXPECT_EQ(r.rc, 3);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "valid level names:");
        EXPECT_NE(r.err.find(std::string("tindrel: --skip-to-level: unknown level '") + text + "'\n"),
                  std::string::npos)
            << r.err;
    }
    {
        // A missing value only prints the list.
        ParseRun r({"--skip-to-cutscene"});
        // There is no text to name in this case, so the line with the unknown name has to be
        // absent.
        EXPECT_EQ(r.err.find("unknown cutscene"), std::string::npos);
    }
}

// An argument that belongs to no option is taken as a disc to ingest when its name looks like a
// disc image and no --disc was given. The blocks change one condition at a time: upper-case
// extension, a disc already named, an existing file of another kind, a missing image and a missing
// file of another kind.
TEST_F(Cli, BareDiscPath)
{
    const std::string dir = test_make_dir("bare");
    const std::string cue = dir + "/GAME.CUE", txt = dir + "/notes.txt";
    test_write_file(cue, "FILE \"GAME.BIN\" BINARY\n");
    test_write_file(txt, "x");
    {
        ParseRun r({cue});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_STREQ(r.o.ingest, cue.c_str());
    }
    {
        // The same path that was accepted above is now an unknown argument, because --disc has
        // already chosen the disc.
        ParseRun r({"--disc", "other.bin", cue});
        EXPECT_EQ(r.rc, 3);
        EXPECT_EQ(first_line(r.err), "tindrel: unknown arg: " + cue);
    }
    {
        // This file exists and is refused all the same, so being there is not enough; the next
        // block shows that a missing image is accepted. The name decides.
        ParseRun r({txt});
        EXPECT_EQ(first_line(r.err), "tindrel: unknown arg: " + txt);
    }
    {
        // A disc image's name that names nothing is still the player's disc: the library says
        // it is missing.
        const std::string missing = dir + "/nothere.cue";
        ParseRun r({missing});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_STREQ(r.o.ingest, missing.c_str());
    }
    {
        ParseRun r({dir + "/nothere.txt"});
        EXPECT_EQ(first_line(r.err), "tindrel: unknown arg: " + dir + "/nothere.txt");
    }
}

// getline removes the line break and gives no empty last entry for a text that ends with one, so
// back() is the last line printed.
std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(Cli, HelpText)
{
    ParseRun r({"--help"});
    ASSERT_EQ(r.rc, 3);
    const auto lines = lines_of(r.err);
    // An ASSERT, because the lines after it index into the vector.
    ASSERT_GT(lines.size(), 70u);
    EXPECT_EQ(lines[0], "Tindrel Keltovar");
    EXPECT_EQ(lines[1], "Usage: tindrel [options] [DISC-IMAGE]");
    EXPECT_EQ(lines.back(), "  (plus dev/diagnostic flags, hidden in this build)");

    // The public entries, in order, each padded to column 29.
    const char *const order[] = {
        "--disc PATH", "--disc-cache 0|1", "--load-delay N", "--run-recomp HEX", "--renderer MODE",
        "--window WxH", "--aspect W:H|auto", "--fov DEG", "--ssaa N", "--vsync 0|1",
        "--fullscreen 0|1", "--background [0|1]", "--perf-stats LEVEL", "--show-fps 0|1",
        "--perf-position ANCHOR", "--osd on|off", "--osd-position ANCHOR", "--osd-timeout SECONDS",
        "--version-osd on|off", "--rewind N", "--runahead N", "--render-fps N", "--tick-scale F",
        "--lod MODE", "--terrain-visibility MODE", "--terrain-cache 0|1", "--fog-scale N",
        "--vertex-precision MODE", "--raster-quantize N", "--extract-threads N", "--dither N",
        "--refcore-native-raster N", "--texture-mapping MODE", "--sfxpack-dir PATH",
        "--texpack-dir PATH", "--controller-db PATH", "--mods-dir PATH", "--mods ID[,ID...]",
        "--card1 PATH", "--card2 PATH", "--card-dir PATH", "--no-card", "--card-unformatted",
        "--adopt-saves", "--mute 0|1", "--sfx N", "--music N", "--vibration N", "--mouse 0|1",
        "--input-lock [0|1]", "--mouse-sensitivity S", "--skip-to-level L", "--skip-to-cutscene C",
        "--cheats A,B,...", "--bk2 PATH", "--bk2-frame-offset N", "--bk2-stop-on-end",
        "--bk2-record [PATH]",
    };
    // The position is not reset between entries, so the search goes forward only. An entry that
    // stands too early in the text is passed over, at runs to the end, and the ASSERT reports it
    // as missing or out of order.
    size_t at = 0;
    for (const char *left : order) {
        SCOPED_TRACE(left);
        // The space added in the comparison ends the value's name, so an entry whose value name
        // merely starts the same does not match.
        std::string head = std::string("  ") + left;
        while (at < lines.size() && lines[at].rfind(head + " ", 0) != 0) at++;
        ASSERT_LT(at, lines.size()) << "missing or out of order";
        // Counted from 0, the description starts at index 29. The search begins behind the
        // option's own text and skips the padding.
        EXPECT_EQ(lines[at].find_first_not_of(' ', head.size()), 29u);
        // The lines up to the next option, or up to a line that opens with a bracket such as the
        // closing note, belong to this entry and have to start in the same column as its
        // description.
        for (size_t k = at + 1; k < lines.size() && lines[k].rfind("  --", 0) != 0 &&
                                lines[k].rfind("  (", 0) != 0;
             k++)
            EXPECT_EQ(lines[k].find_first_not_of(' '), 29u) << "continuation: " << lines[k];
    }
    EXPECT_NE(r.err.find("  --renderer MODE            which rasterizer draws: vk (native Vulkan — default) | refcore\n"
                         "                             (the GL reference). The native window displays either.\n"),
              std::string::npos);
    // These options work, as AcceptedFormsAndBounds shows for two of them, but the help must not
    // mention them; the closing note stands in for them.
    for (const char *hidden : {"--frame-limit", "--test-segv", "--halt-at-pc"})
        EXPECT_EQ(r.err.find(hidden), std::string::npos) << hidden;

    // The word "default" in the --renderer entry follows the options passed in and is not fixed
    // text. With renderer 0 it moves from vk to refcore, so the usage is printed a second time
    // with that setting.
    HostOptions o;
    cli_options_init(&o);
    o.window_title = "Keltovar";
    cli_set_renderer(&o, 0);
    std::string text = capture_stderr([&] { cli_print_usage(&o, "tindrel"); });
    EXPECT_NE(text.find("vk (native Vulkan) | refcore\n                             (the GL reference — default)."),
              std::string::npos);
}

// A movie's launch-arguments file beside it ("<movie>.args").
class Sidecar : public Cli {
protected:
    std::string movie;
    // Overriding hides the base version, so it is called first to install the resolvers. The
    // movie's three bytes are enough for these tests, as parsing succeeds with them; each test
    // writes the ".args" file beside it.
    void SetUp() override
    {
        Cli::SetUp();
        movie = test_make_dir("movie") + "/run.bk2";
        test_write_file(movie, "bk2");
    }
    void TearDown() override
    {
        // --player-pose passes its value on through this variable of the process, where it would
        // outlive the test and make a later --bk2-record fail. The switches are read again after
        // the removal, since the other order would keep the old value.
        unsetenv("TINDREL_PLAYER_POSE");
        env_switches_reread();
        Cli::TearDown();
    }
};

TEST_F(Sidecar, UnsafeOptionsAreDroppedOthersKept)
{
    // Two options that may not come from a movie stand before two that may. Their values have to
    // go with them: a path left behind would be read as an argument of its own.
    test_write_file(movie + ".args",
                    "--recomp-module /tmp/evil.so --log-file /etc/evil.log\n"
                    "--player-pose \"1 2 3\" --tick-scale 2\n");
    ParseRun r({"--bk2", movie});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.o.recomp_module, nullptr);
    EXPECT_EQ(r.o.log_file, nullptr);
    EXPECT_EQ(r.o.tick_scale, 2.0);
    // The quotes keep the three numbers together as one argument, and the option's effect shows in
    // the environment.
    EXPECT_STREQ(getenv("TINDREL_PLAYER_POSE"), "1 2 3");
    const std::string path = movie + ".args";
    EXPECT_NE(r.err.find("tindrel: bk2 sidecar " + path + ": dropped --recomp-module"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tindrel: bk2 sidecar " + path + ": dropped --log-file"), std::string::npos);
    // The four are --player-pose, its quoted value, --tick-scale and 2.
    EXPECT_NE(r.err.find("tindrel: bk2 sidecar " + path + " -> 4 arg(s) prepended\n"), std::string::npos);
    EXPECT_EQ(r.err.find("evil"), std::string::npos) << "a dropped value is never used";
}

// A FIFO beside the movie is refused at once, never waited on; so is a bare disc path that names
// one (it is no image to ingest).
TEST_F(Sidecar, NonRegularFilesAreNotOpened)
{
    const std::string path = movie + ".args";
    // Opening a FIFO for reading blocks until something opens it for writing, and nothing here
    // does. The file's type therefore has to be checked before the open, or this test would hang.
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    ParseRun r({"--bk2", movie});
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.err.find("tindrel: bk2 sidecar " + path + ": not a regular file\n"), std::string::npos) << r.err;

    // The name ends like a disc image, so the name alone would let it through. A path that exists
    // has to be a regular file as well, while one that does not exist is still accepted, as
    // BareDiscPath shows.
    const std::string pipe_bin = test_make_dir("pipe") + "/game.bin";
    ASSERT_EQ(mkfifo(pipe_bin.c_str(), 0644), 0);
    ParseRun bare({pipe_bin});
    EXPECT_EQ(bare.o.ingest, nullptr);
}

TEST_F(Sidecar, DropListCoversCodeAndWrittenPaths)
{
    // The file holds options that load code, choose files or folders, or write output, followed by
    // two that are harmless. A new option of the first kind belongs in this list as well as in the
    // drop list.
    test_write_file(movie + ".args",
                    "--mods a --mods-dir d --config c.toml --screenshot-output s --ram-dump-output r "
                    "--state-save-output t --halt-cpu-dump-output h --record v --position-log p "
                    "--gameplay-hash-log g --frame-time-log f --pace-log q --profile-out o "
                    "--extract-recomp-inputs e --dump-sfx-pack x --card1 1 --card2 2 --card-dir k "
                    "--bk2-record out.bk2 --resume-handoff z --render-paths --mods --frame-limit 9");
    ParseRun r({"--bk2", movie});
    ASSERT_EQ(r.rc, 0) << r.err;
    // These fields are samples. The count at the end covers the rest: --render-paths, its value
    // "--mods", --frame-limit and 9 make 4, and one more option kept with its value would make it
    // 6.
    EXPECT_EQ(r.o.mods, nullptr);
    EXPECT_EQ(r.o.card1, nullptr);
    EXPECT_EQ(r.o.record, nullptr);
    EXPECT_FALSE(r.o.bk2_record_requested);
    EXPECT_EQ(r.o.resume_handoff, nullptr);
    // "--mods" as the value of --render-paths is a value, not an option.
    EXPECT_STREQ(r.o.render_paths, "--mods");
    EXPECT_EQ(r.o.frame_limit, 9);
    EXPECT_NE(r.err.find("-> 4 arg(s) prepended"), std::string::npos) << r.err;
}

// A bare disc path in the file would ingest it, so it is dropped; an option at the file's end
// without its value never takes the first typed argument ("--bk2").
TEST_F(Sidecar, BareDiscPathsAndTrailingOptions)
{
    const std::string image = test_make_dir("discs") + "/game.cue";
    test_write_file(image, "FILE \"game.bin\" BINARY\n");
    const std::string path = movie + ".args";
    // The file's arguments go in front of the typed ones, so what stands last in the file is
    // followed directly by "--bk2". An option there that needs a value is dropped. --input-lock
    // can do without one, yet the count is 2 for the single word, because a value is added to keep
    // "--bk2" from being looked at. --osd is refused with an empty text after "got: ", which shows
    // that it did not take "--bk2" either.
    const struct {
        std::string text;
        int rc;
        std::function<bool(const HostOptions &)> check;
        std::string line; // expected in stderr
    } cases[] = {
        {image + " --frame-limit 4", 0,
         [](auto &o) { return !o.ingest && !o.disc && o.frame_limit == 4; },
         "tindrel: bk2 sidecar " + path + ": dropped " + image +
             " (a bare disc path means --ingest; a movie names its disc with --disc)\n"},
        {"--frame-limit 4 --render-paths", 0,
         [](auto &o) { return !o.render_paths && o.frame_limit == 4; },
         "tindrel: bk2 sidecar " + path +
             ": dropped --render-paths (its value is missing at the end of the file)\n"},
        {"--input-lock", 0, [](auto &o) { return o.input_lock == 1; }, "-> 2 arg(s) prepended\n"},
        {"--input-lock 0", 0, [](auto &o) { return o.input_lock == 0; }, "-> 2 arg(s) prepended\n"},
        {"--osd", 3, [](auto &) { return true; }, "tindrel: --osd expects on|off, got: \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        test_write_file(path, c.text);
        ParseRun r({"--bk2", movie});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_TRUE(c.check(r.o));
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        // A refused run may stop before it reaches the typed arguments, so bk2 is checked for the
        // successful rows only.
        if (c.rc == 0) {
            EXPECT_STREQ(r.o.bk2, movie.c_str()) << "the typed --bk2 stays an option";
        }
    }
}

TEST_F(Sidecar, TokensQuotesAndComments)
{
    test_write_file(movie + ".args",
                    "# a comment --frame-limit 1\n"
                    "--render-paths \"a b \\\"q\\\" \\\\ \\x\" --record-encoder pre\"mid dle\"post "
                    "--frame-limit 3 # trailing\n"
                    "--screenshot-on-frame a#b\r\n");
    {
        ParseRun r({"--bk2", movie, "--frame-limit", "5"});
        EXPECT_EQ(r.rc, 3) << "the sidecar's a#b is a token, not a comment";
        // The text is cut at the start of the refusal because other lines about the sidecar may
        // stand before it.
        EXPECT_EQ(first_line(r.err.substr(r.err.find("tindrel: --screenshot"))),
                  "tindrel: --screenshot-on-frame expects N[,N2,...], got: a#b");
        // Options are stored as the loop reaches them, so the two before the refused one can still
        // be read although the run failed.
        EXPECT_STREQ(r.o.record_encoder, "premid dlepost");
        EXPECT_STREQ(r.o.render_paths, "a b \"q\" \\ \\x");
    }
    // The file's arguments come first and the last value of an option wins, so a typed option
    // overrides the movie's: 5 replaces 3.
    test_write_file(movie + ".args", "--frame-limit 3\n");
    ParseRun typed_wins({"--bk2", movie, "--frame-limit", "5"});
    EXPECT_EQ(typed_wins.o.frame_limit, 5);
}

TEST_F(Sidecar, SizeAndTokenLimits)
{
    const std::string path = movie + ".args";
    // "--frame-limit 7" is 15 characters, so 4096 - 15 spaces make a file of exactly 4096 bytes,
    // which is accepted, and one space more is refused. The token limit is met the same way: 32
    // pairs make 64 tokens and pass, 65 do not. Both of those texts are under 800 bytes, so the
    // size limit cannot be what stops them.
    const struct {
        std::string text;
        int rc;
        const char *line;
    } cases[] = {
        {"--frame-limit 7" + std::string(4096 - 15, ' '), 0, ""},
        {"--frame-limit 7" + std::string(4097 - 15, ' '), 3, "rejected (size=4097; cap 4096)"},
        {"--render-paths \"open", 3, "tindrel: unterminated quote in args file"},
        {[] {
             std::string s;
             for (int i = 0; i < 32; i++) s += "--headless --test-segv ";
             return s;
         }(),
         0, ""},
        {[] {
             std::string s;
             for (int i = 0; i < 65; i++) s += "--headless ";
             return s;
         }(),
         3, "tindrel: too many tokens in args file (max 64)"},
        {"", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        test_write_file(path, c.text);
        ParseRun r({"--bk2", movie});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        // An empty text here means that the row has no line to look for; finding "" would succeed
        // in any output and prove nothing.
        if (*c.line) {
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        }
        // An empty file is silent: there is not even a line saying that nothing was prepended.
        if (c.text.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(Cli, Bk2RecordDefaultPathAndLaunchArguments)
{
    // Set before the first parse and changed again by the last line, so that the default path made
    // by the option and the folder this test asks for below are worked out under the same
    // condition.
    paths_set_probe_result_for_test(0);
    // A pose in the environment makes --bk2-record fail, as the third block shows, so it is
    // cleared for the others. The scope lasts to the end of the test because --player-pose in the
    // last block sets the variable again.
    ScopedEnv pose({{"TINDREL_PLAYER_POSE", nullptr}});
    {
        // --bk2-record is followed by an option, so it takes no path and falls back to the default
        // one. The remaining arguments are chosen for their quoting: a space, an empty text, a
        // leading # and a quote with a backslash.
        ParseRun r({"--bk2-record", "--bk2", "movie.bk2", "--render-paths", "a b", "--frame-limit", "9",
                    "--log-level", "", "--mods", "#x", "--seed-ram", "q\"\\", "--bk2-frame-offset", "4"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(r.o.bk2_record_requested);
        EXPECT_STREQ(r.o.bk2, "movie.bk2");
        char dir[1024];
        ASSERT_EQ(paths_writable_dir_for("bk2", dir, sizeof dir, 0), 0);
        ASSERT_NE(r.o.bk2_record, nullptr);
        const std::string rec = r.o.bk2_record;
        EXPECT_EQ(rec.rfind(std::string(dir) + "/", 0), 0u) << rec;
        // The name depends on the clock, so its length is checked in place of its text: the
        // folder, a slash, 8 + 1 + 6 = 15 characters of date and time, and 4 for ".bk2".
        EXPECT_EQ(rec.size(), strlen(dir) + 1 + 15 + 4) << "YYYYmmdd-HHMMSS.bk2: " << rec;
        EXPECT_NE(r.err.find("tindrel: --bk2-record: recording to " + rec + "\n"), std::string::npos);
        EXPECT_STREQ(r.o.bk2_args_text,
                     "# tindrel --bk2-record: launch args auto-captured for replay via --bk2\n"
                     "# (excludes --bk2* flags and anything sourced from tindrel.toml)\n"
                     "--render-paths \"a b\" --frame-limit 9 --log-level \"\" --mods \"#x\" --seed-ram "
                     "\"q\\\"\\\\\"\n");
    }
    {
        ParseRun r({"--bk2-record", "given.bk2", "--headless"});
        EXPECT_STREQ(r.o.bk2_record, "given.bk2");
        // "--headless" and its line break are 11 characters, so this compares the end of the text
        // and skips the two comment lines in front.
        EXPECT_STREQ(r.o.bk2_args_text + strlen(r.o.bk2_args_text) - 11, "--headless\n");
    }
    {
        // A pose from the environment would be missing from the captured arguments, so the replay
        // would start elsewhere; the run is refused before it records. The next block passes the
        // pose as an option, which the captured text can hold, and succeeds.
        ScopedEnv env({{"TINDREL_PLAYER_POSE", "1,2,3"}});
        ParseRun r({"--bk2-record", "x.bk2"});
        EXPECT_EQ(r.rc, 3);
        EXPECT_EQ(first_line(r.err),
                  "tindrel: --bk2-record: TINDREL_PLAYER_POSE is set but a bk2 replays only the command "
                  "line; pass --player-pose \"1,2,3\" instead");
    }
    {
        ParseRun r({"--bk2-record", "x.bk2", "--player-pose", "4,5,6"});
        EXPECT_EQ(r.rc, 0) << r.err;
    }
    paths_set_probe_result_for_test(-1);
}

TEST_F(Cli, EnvironmentFallbacks)
{
    // A variable counts when its option was not typed: TINDREL_MOUSE=off gives 0 alone and 1
    // beside "--mouse 1". This holds for a bad value too: TINDREL_LOAD_DELAY=abc stops the start,
    // but with "--load-delay 4" it is not reported. Values follow the option's rules, so "on"
    // means 10 for the vibration.
    const struct {
        // More than one variable is needed for the conflict row: the input lock is refused
        // together with TINDREL_INPUT_LEGACY=1 even when both come from the environment, while a
        // value of 0 leaves --input-lock usable.
        std::vector<std::pair<const char *, const char *>> env;
        std::vector<std::string> args;
        int rc;
        std::function<bool(const HostOptions &)> check;
        const char *line;
    } cases[] = {
        {{{"TINDREL_MOUSE", "off"}}, {}, 0, [](auto &o) { return o.mouse == 0; }, ""},
        {{{"TINDREL_MOUSE", "off"}}, {"--mouse", "1"}, 0, [](auto &o) { return o.mouse == 1; }, ""},
        {{{"TINDREL_BACKGROUND", "on"}}, {}, 0, [](auto &o) { return o.background == 1; }, ""},
        {{{"TINDREL_INPUT_LOCK", "maybe"}}, {}, 3, [](auto &) { return true; },
         "tindrel: TINDREL_INPUT_LOCK expects 0|1 (on|off also accepted), got: maybe"},
        {{{"TINDREL_VIBRATION", "on"}}, {}, 0, [](auto &o) { return o.vibration == 10; }, ""},
        {{{"TINDREL_VIBRATION", "on"}}, {"--vibration", "3"}, 0, [](auto &o) { return o.vibration == 3; }, ""},
        {{{"TINDREL_INPUT_LOCK", "1"}, {"TINDREL_INPUT_LEGACY", "1"}}, {}, 3, [](auto &) { return true; },
         "tindrel: --input-lock cannot be combined with TINDREL_INPUT_LEGACY=1"},
        {{{"TINDREL_INPUT_LEGACY", "0"}}, {"--input-lock"}, 0, [](auto &o) { return o.input_lock == 1; }, ""},
        {{{"TINDREL_LOAD_DELAY", "12"}}, {}, 0, [](auto &o) { return o.load_delay == 12; }, ""},
        {{{"TINDREL_LOAD_DELAY", "99999999999"}}, {}, 3, [](auto &) { return true; },
         "tindrel: TINDREL_LOAD_DELAY expects a whole number of VBLs 0..2147483647, got: 99999999999"},
        {{{"TINDREL_LOAD_DELAY", "4294967296"}}, {}, 3, [](auto &) { return true; },
         "tindrel: TINDREL_LOAD_DELAY expects a whole number of VBLs 0..2147483647, got: 4294967296"},
        {{{"TINDREL_LOAD_DELAY", "abc"}}, {}, 3, [](auto &) { return true; },
         "tindrel: TINDREL_LOAD_DELAY expects a whole number of VBLs 0..2147483647, got: abc"},
        {{{"TINDREL_LOAD_DELAY", "-3"}}, {}, 3, [](auto &) { return true; }, "tindrel: TINDREL_LOAD_DELAY must be >= 0"},
        {{{"TINDREL_LOAD_DELAY", "abc"}}, {"--load-delay", "4"}, 0, [](auto &o) { return o.load_delay == 4; }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env[0].first);
        // Made anew for each row, so that the variables of one row are gone before the next. They
        // have to be set before ParseRun, as the parse reads them.
        ScopedEnv env;
        for (auto &[k, v] : c.env) env.set(k, v);
        ParseRun r(c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_TRUE(c.check(r.o));
        EXPECT_EQ(first_line(r.err), c.line);
    }
}

// Default options name no disc and no executable, so the check fails with the line that says how
// to supply one. Setting test_segv lifts the requirement, and the same options then pass without a
// game.
TEST_F(Cli, RequireGame)
{
    HostOptions o;
    cli_options_init(&o);
    // The return value is checked inside the lambda because capture_stderr hands back only the
    // text.
    std::string err = capture_stderr([&] { EXPECT_EQ(cli_require_game(&o), 3); });
    EXPECT_EQ(err, "tindrel: no game found — pass --disc PATH (or --exe-path), or install a disc into "
                   "the library with --ingest PATH\n");
    o.test_segv = 1;
    EXPECT_EQ(cli_require_game(&o), 0);
}

} // namespace
