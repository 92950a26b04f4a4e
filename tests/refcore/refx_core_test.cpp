// RefCore's start-up in null-GPU mode, the VSync thread and LIBETC, the log, the scene bracket
// without GL, events and debug keys.
#include "refcore/refx.h"
#include "tests/support/test_env.h"
#include <SDL.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Starts RefCore without a window or GL and checks what still has to work: the log, the VBlank
// count, callbacks, and debug keys. The NullGpu fixture brings the library up before each of its
// tests and down afterwards, while the RefXStart tests do both themselves because start and
// shutdown are what they examine. Environment variables, the g_RefX_ flags and the video mode
// belong to the process, so they are set before RefX_Initialise and put back where a later test
// depends on them. This counter serves whichever hook a test installs.
int g_hook_calls;
void count_hook(void) { g_hook_calls++; }

class NullGpu : public ::testing::Test {
protected:
    // The driver and the null-GPU flag must be in place before RefX_Initialise. Its output is kept
    // in start_log_ for the tests to search; if the start fails, the ASSERT keeps the test body
    // from running.
    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        g_RefX_NullGPU = 1;
        testing::internal::CaptureStdout();
        ok_ = RefX_Initialise("refx-test", 320, 240, 0, 1);
        start_log_ = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ok_, 1) << start_log_;
    }
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        RefX_Shutdown();
        testing::internal::GetCapturedStdout();
        g_RefX_NullGPU = 0;
        g_RefX_FastForward = 0;
        // Restores the mode a fresh start has; CallbacksAndVideoMode expects -1 as the previous
        // one.
        SetVideoMode(-1);
    }
    int ok_ = 0;
    std::string start_log_;
};

TEST_F(NullGpu, StartsWithoutWindowAndLogsPlainText)
{
    EXPECT_NE(start_log_.find("[Ref-X] Initialising Ref-X 2.8\n"), std::string::npos);
    EXPECT_NE(start_log_.find("[Ref-X] Ref-X null-GPU mode: window/GL/PSX-GPU init skipped\n"),
              std::string::npos);
    EXPECT_EQ(start_log_.find('\033'), std::string::npos) << "no colours off a terminal";
    // Preset to -1 so that the zeros must have been written by the call.
    int w = -1, h = -1;
    RefX_GetWindowSize(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_NE(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u);
    EXPECT_EQ(RefX_BeginScene(), 0) << "no scene ever begins";
    g_hook_calls = 0;
    RefX_EndSceneHook = count_hook;
    RefX_EndScene();
    RefX_EndSceneHook = nullptr;
    EXPECT_EQ(g_hook_calls, 0);
}

// The thread never counts two ticks closer than one period; how far below the rate it falls
// depends on the machine, so only progress is required from below. The bound from above is
// taken from the time that really passed, which a loaded machine stretches past the sleep.
TEST_F(NullGpu, VBlankRateFollowsTheVideoMode)
{
    const struct {
        int mode;
        double period_ms; // the thread's periods: 20 ms, and 16.666667 ms for mode 0
    } rows[] = {{-1, 20.0}, {0, 16.666667}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        SetVideoMode(r.mode);
        // Mode 0 waits for the next tick, while -1 just returns the count. The clock is read
        // before the first count and again after the last, so the measured time covers the counted
        // span. For exactly 500 ms at 20 ms a tick the bound is 25 + 1.
        VSync(0); // align to a tick
        const Uint64 t0 = SDL_GetPerformanceCounter();
        const int start = VSync(-1);
        SDL_Delay(500);
        const int n = VSync(-1) - start;
        const double elapsed_ms =
            1000.0 * (double)(SDL_GetPerformanceCounter() - t0) / (double)SDL_GetPerformanceFrequency();
        EXPECT_LE(n, (int)(elapsed_ms / r.period_ms) + 1) << elapsed_ms << " ms passed";
        EXPECT_GE(n, 5);
    }
}

// In fast-forward VSync(0) returns at once but still adds a tick itself, so code that waits for
// the count to rise keeps moving.
TEST_F(NullGpu, FastForwardSkipsWaitsAndCounts)
{
    g_RefX_FastForward = 1;
    const Uint64 t0 = SDL_GetTicks64();
    const int a = VSync(0);
    const int b = VSync(0);
    EXPECT_GE(b, a + 1);
    EXPECT_LE(b, a + 2); // the thread may tick in between
    for (int i = 0; i < 100; i++) VSync(0);
    EXPECT_LT(SDL_GetTicks64() - t0, 1000u) << "100 waits of 20 ms would take 2 s";
    g_RefX_FastForward = 0;
    const int c = VSync(1);
    const int d = VSync(-1);
    EXPECT_LE(d - c, 1) << "non-zero modes do not wait";
}

TEST_F(NullGpu, CallbacksAndVideoMode)
{
    EXPECT_EQ(VSyncCallback(count_hook), nullptr);
    g_hook_calls = 0;
    // The first wait may end on a tick already close by; two of them leave a whole period in which
    // the hook must run.
    VSync(0);
    VSync(0);
    // Returns the callback it removes, so a second call returns null.
    EXPECT_EQ(ResetCallback(), count_hook);
    EXPECT_EQ(ResetCallback(), nullptr);
    EXPECT_GE(g_hook_calls, 1);
    EXPECT_EQ(StopCallback(), 0);
    EXPECT_EQ(SetVideoMode(0), -1);
    EXPECT_EQ(GetVideoMode(), 0);
}

TEST_F(NullGpu, DebugKeys)
{
    EXPECT_EQ(RefX_GetKeyboardPortMode(), 1);
    // F4 steps the port mode round 1, 2, 3 and back to 1, one step for each press and release.
    const int f4[3] = {2, 3, 1};
    for (int expect : f4) {
        RefX_HandleDebugKey(SDL_SCANCODE_F4, 1);
        RefX_HandleDebugKey(SDL_SCANCODE_F4, 0);
        EXPECT_EQ(RefX_GetKeyboardPortMode(), expect);
    }
    const int filtering = RefX_GetFilteringMode();
    RefX_HandleDebugKey(SDL_SCANCODE_F3, 1);
    RefX_HandleDebugKey(SDL_SCANCODE_F3, 1);
    EXPECT_EQ(RefX_GetFilteringMode(), filtering) << "held: nothing until released";
    testing::internal::CaptureStdout();
    RefX_HandleDebugKey(SDL_SCANCODE_F3, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Ref-X] filtering mode: " + std::to_string(!filtering) + "\n");
    // A second release flips the filtering mode back, so later tests find it unchanged.
    RefX_HandleDebugKey(SDL_SCANCODE_F3, 0);

    SDL_Event ev = {};
    ev.type = SDL_KEYDOWN;
    ev.key.keysym.scancode = SDL_SCANCODE_BACKSPACE;
    RefX_HandleEvent(&ev);
    EXPECT_EQ(g_RefX_FastForward, 1);
    ev.type = SDL_KEYUP;
    RefX_HandleEvent(&ev);
    EXPECT_EQ(g_RefX_FastForward, 0);
}

TEST_F(NullGpu, AltFreezesThePads)
{
    // Goes through RefX_HandleEvent, because the freeze depends on the key state that events leave
    // behind: it lasts from key down to key up.
    SDL_Event ev = {};
    ev.type = SDL_KEYDOWN;
    ev.key.keysym.scancode = SDL_SCANCODE_RALT;
    RefX_HandleEvent(&ev);
    EXPECT_EQ(RefX_UpdateInput(), 1) << "pads keep their last state";
    ev.type = SDL_KEYUP;
    RefX_HandleEvent(&ev);
    EXPECT_EQ(RefX_UpdateInput(), 0) << "the pad update runs again";
}

TEST_F(NullGpu, QuitEventExits)
{
    SDL_Event ev = {};
    ev.type = SDL_QUIT;
    // The exit happens in a child process, so the test process lives on to TearDown.
    EXPECT_EXIT(RefX_HandleEvent(&ev), ::testing::ExitedWithCode(0), "");
}

TEST(RefXStart, ShutdownRunsOnceAndFailedSdlRunsNone)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    g_RefX_NullGPU = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(RefX_IsRunning(), 0);
    ASSERT_EQ(RefX_Initialise("refx-test", 320, 240, 0, 1), 1);
    EXPECT_EQ(RefX_IsRunning(), 1) << "the VBlank thread counts: VSync(0) returns";
    EXPECT_GT(VSync(0), 0);
    RefX_Shutdown();
    EXPECT_EQ(RefX_IsRunning(), 0);
    RefX_Shutdown();
    std::string out = testing::internal::GetCapturedStdout();
    // The first and last match being the same place means the line does not occur twice, although
    // RefX_Shutdown ran twice. The next check rules out that both are npos.
    EXPECT_EQ(out.find("---- LOG CLOSED ----"), out.rfind("---- LOG CLOSED ----"));
    EXPECT_NE(out.find("---- LOG CLOSED ----"), std::string::npos);

    // SDL refuses an unknown driver name, which forces the failure path. The name stays in the
    // environment, so any later start has to set the driver again, as SetUp does.
    setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RefX_Initialise("refx-test", 320, 240, 0, 1), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Ref-X] [RefX_Initialise] - Failed to initialise SDL\n"), std::string::npos);
    EXPECT_EQ(out.find("LOG CLOSED"), std::string::npos) << "no shutdown after a failed SDL start";
    EXPECT_EQ(RefX_IsRunning(), 0);
    g_RefX_NullGPU = 0;
}

// The log is written to the working directory under the title's name, so the test moves into a
// directory of its own and returns before it looks at the files.
TEST(RefXStart, LogFileOnlyWhenAsked)
{
    const std::string dir = test_make_dir("refxlog");
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    g_RefX_NullGPU = 1;
    testing::internal::CaptureStdout();
    // Cleared first, since the variable may be set in the shell that runs the tests.
    unsetenv("TINDREL_REFX_LOG");
    ASSERT_EQ(RefX_Initialise("nolog", 320, 240, 0, 1), 1);
    RefX_Shutdown();
    setenv("TINDREL_REFX_LOG", "1", 1);
    ASSERT_EQ(RefX_Initialise("withlog", 320, 240, 0, 1), 1);
    RefX_Shutdown();
    unsetenv("TINDREL_REFX_LOG");
    testing::internal::GetCapturedStdout();
    g_RefX_NullGPU = 0;
    std::filesystem::current_path(old);
    EXPECT_FALSE(std::filesystem::exists(dir + "/nolog.log"));
    const std::string text = test_read_file(dir + "/withlog.log");
    EXPECT_NE(text.find("[Ref-X] Initialising Ref-X 2.8\n"), std::string::npos);
    EXPECT_NE(text.find("---- LOG CLOSED ----\n"), std::string::npos);
}

} // namespace
