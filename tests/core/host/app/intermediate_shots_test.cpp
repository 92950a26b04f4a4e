// The intermediate screenshots over a recording native display and capture table: the alpha
// switch, the pinned time, one hook run per target with the in-between flag, the capture pass's
// path, the lines with and without a capture pair, and the exit line.
#include "core/host/app/intermediate_shots.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/native_display.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/pace.h"
#include "core/host/settings/cli.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the intermediate screenshot step against a scripted display and capture table that record
// what they are asked. For a due target the step pins a time, runs the present hook, takes the
// shot and releases the pin; the tests compare the recorded calls, the stderr lines and the
// counters. The times are chosen so that half a tick, a quarter tick and the horizon give distinct
// results.
const int64_t LATEST = 5000000000, TICK = 33430222, HORIZON = 5100000000;

// The first line of fields holds the answers the fakes give and may be changed in the middle of a
// test; the others collect what the step did.
struct Script {
    int pair = 1, hook_interpolates = 1, shot_fails = 0, hook_installed = 1;
    std::vector<int64_t> pins;       // every set_fixed_now, in order
    std::vector<int64_t> hook_times; // the pinned time seen by each hook run
    std::vector<int> hook_in_between;
    std::vector<std::string> shots;
    // Kept apart from pins so that the hook can sample the time in force while it runs, before the
    // step releases it.
    int64_t pinned = 0;
};
// The table entries are plain functions without a context argument, so they reach the running
// test's script through this pointer. It is valid from SetUp to TearDown.
Script *g_s;

// Records the pinned time and the in-between flag at the moment of the scene build. Setting the
// pace alpha is how this fake scene reports that it interpolated; with hook_interpolates at 0 it
// leaves the pace alone.
void hook(CPUState *)
{
    g_s->hook_times.push_back(g_s->pinned);
    g_s->hook_in_between.push_back(host_in_between_present());
    if (g_s->hook_interpolates) pace_set_interp_alpha(0.5, true);
}
NativePresentHook present_hook()
{
    return g_s->hook_installed ? hook : nullptr;
}
int owns()
{
    return 1;
}
// A nonzero result means the write failed. The path is recorded either way, so shots counts
// attempts, not files.
int shot(const char *path)
{
    g_s->shots.push_back(path);
    return g_s->shot_fails;
}
int pair()
{
    return g_s->pair;
}
int64_t latest()
{
    return LATEST;
}
int64_t horizon()
{
    return HORIZON;
}
// A time of 0 ends the pin and returns to the pacer clock, so a complete run leaves two entries in
// pins.
void pin(int64_t t)
{
    g_s->pins.push_back(t);
    g_s->pinned = t;
}

// The two tables are members handed over by address, so TearDown puts the defaults back before the
// fixture is destroyed. Starting from a copy of the current table keeps the entries that are not
// replaced here callable.
class IntermediateShots : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_s = &s;
        display = *native_display(); // the idle table, with the entries this test answers
        display.owns_display = owns;
        display.present_hook = present_hook;
        display.capture_pass_screenshot = shot;
        native_display_set_ops(&display);
        capture = *interp_ops();
        capture.have_pair = pair;
        capture.latest_capture_time = latest;
        capture.obj_horizon_ns = horizon;
        capture.set_fixed_now = pin;
        interp_ops_set(&capture);
    }
    void TearDown() override
    {
        native_display_set_ops(nullptr);
        interp_ops_set(nullptr);
        unsetenv("TINDREL_INTERMEDIATE_ALPHA");
        env_switches_reread();
        g_s = nullptr;
    }
    // The alpha variable is set or cleared before the switches are reread, and both happen before
    // the init call, so the chosen alpha is in force from the first step.
    void init(std::vector<int32_t> frames, const char *alpha = nullptr)
    {
        if (alpha)
            setenv("TINDREL_INTERMEDIATE_ALPHA", alpha, 1);
        else
            unsetenv("TINDREL_INTERMEDIATE_ALPHA");
        env_switches_reread();
        o = HostOptions{};
        for (int32_t f : frames)
            o.intermediate_frames[o.intermediate_frame_count++] = f;
        // {n} becomes the target frame, not the frame of the capture: target 10 taken on frame 11
        // still writes f10-p0.png.
        o.screenshot_output = "shots/f{n}-p{p}.png";
        intermediate_shots_init(&o);
    }
    std::string step(uint32_t frame, int *written = nullptr)
    {
        int n = 0;
        const std::string out =
            test_capture_stderr([&] { n = intermediate_shots_step(nullptr, frame, TICK); });
        if (written) *written = n;
        return out;
    }
    Script s;
    NativeDisplayOps display;
    InterpCaptureOps capture;
    HostOptions o;
};

bool has(const std::string &t, const char *what)
{
    return t.find(what) != std::string::npos;
}

// Negative values clamp to 0 while values above 1 pass through unchanged, since alpha 1.5 has a
// meaning of its own when the time is chosen.
TEST(IntermediateAlpha, SwitchText)
{
    struct Case {
        const char *text;
        double alpha;
    } cases[] = {{nullptr, 0.5}, {"", 0.5},  {"0.25", 0.25}, {"-1", 0.0},
                 {"0", 0.0},     {"1", 1.0}, {"2.5", 2.5}};
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(intermediate_alpha_from_text(c.text), c.alpha)
            << (c.text ? c.text : "(unset)");
}

TEST_F(IntermediateShots, PairedTargetPinsHalfATickRunsTheHookOnceAndWrites)
{
    init({10});
    int n = 0;
    EXPECT_EQ(step(9, &n), "");
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(s.hook_times.empty()) << "before its frame the target waits";
    // Frame 10 itself is skipped, so this also shows that a target is due on the first step at or
    // after its frame.
    const std::string out = step(11, &n);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(s.hook_times.size(), 1u);
    EXPECT_EQ(s.hook_times[0], LATEST + TICK / 2);
    EXPECT_EQ(s.pins, (std::vector<int64_t>{LATEST + TICK / 2, 0}))
        << "pinned, then the pacer clock";
    EXPECT_EQ(s.hook_in_between, std::vector<int>{1});
    EXPECT_EQ(host_in_between_present(), 0);
    EXPECT_EQ(s.shots, std::vector<std::string>{"shots/f10-p0.png"});
    EXPECT_TRUE(has(
        out,
        "wrote intermediate alpha=0.500 native -vk on frame 11 (target=10, paired=1, bracketed=1)"))
        << out;
    EXPECT_FALSE(has(out, "no interp bracket")) << out;
    EXPECT_EQ(step(12), "") << "a target is taken once";
    EXPECT_EQ(s.hook_times.size(), 1u);
}

TEST_F(IntermediateShots, WithoutAPairWarnsAndCapturesTheCanonicalPose)
{
    s.pair = 0;
    s.hook_interpolates = 0;
    init({5});
    const std::string out = step(5);
    EXPECT_TRUE(has(
        out,
        "intermediate frame 5: no interp bracket (spawn/load/static) — capturing canonical pose"))
        << out;
    EXPECT_TRUE(has(out, "(target=5, paired=0, bracketed=0)")) << out;
    EXPECT_EQ(s.hook_times.size(), 1u) << "the hook still builds the scene";
    IntermediateShotStats st;
    intermediate_shots_stats(&st);
    EXPECT_EQ(st.legs, 1u);
    EXPECT_EQ(st.unbracketed, 1u);
    const std::string report = test_capture_stderr([] { intermediate_shots_report(); });
    EXPECT_TRUE(has(report, "1 intermediate screenshot leg(s): 0 bracketed, 1 unbracketed"))
        << report;
}

TEST_F(IntermediateShots, AlphaSwitchChoosesTheTime)
{
    // A quarter of 33430222 is 8357555.5, which rounds to 8357556. For 1.5 the product would give
    // LATEST + 50145333, which lies before HORIZON, so the expected value shows that the horizon
    // itself is pinned.
    struct Case {
        const char *alpha;
        int64_t time;
        const char *line;
    } cases[] = {{"0.25", LATEST + 8357556, "alpha=0.250"},
                 {"-3", LATEST, "alpha=0.000"},
                 {"1.5", HORIZON, "alpha=1.500"}};
    for (const Case &c : cases) {
        // Assigning in place keeps the address that g_s holds, while the recordings start empty
        // for the next case.
        s = Script{};
        init({1}, c.alpha);
        const std::string out = step(1);
        ASSERT_EQ(s.hook_times.size(), 1u) << c.alpha;
        EXPECT_EQ(s.hook_times[0], c.time) << c.alpha;
        EXPECT_TRUE(has(out, c.line)) << c.alpha << out;
    }
}

TEST_F(IntermediateShots, NothingWithoutAHookAndAFailedWriteIsNoWrite)
{
    s.hook_installed = 0;
    init({3, 4});
    // Both targets are due here, yet without a hook they are not used up, so the same frame can
    // take them once a hook is there.
    EXPECT_EQ(step(4), "");
    EXPECT_TRUE(s.shots.empty());
    s.hook_installed = 1;
    s.shot_fails = 1;
    int n = 0;
    const std::string out = step(4, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s.shots.size(), 2u) << "both targets wait for a hook, then both are tried";
    EXPECT_TRUE(has(out, "intermediate screenshot for shots/f3-p0.png failed on frame 4")) << out;
    EXPECT_FALSE(has(out, "wrote intermediate")) << out;
}

TEST_F(IntermediateShots, TheIdleDisplayTakesNothing)
{
    // The idle table replaces the recording one, so the due target must produce neither a leg nor
    // a report line.
    native_display_set_ops(nullptr);
    init({1});
    EXPECT_EQ(step(2), "");
    IntermediateShotStats st;
    intermediate_shots_stats(&st);
    EXPECT_EQ(st.legs, 0u);
    EXPECT_EQ(test_capture_stderr([] { intermediate_shots_report(); }), "");
}

} // namespace
