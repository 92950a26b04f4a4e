// The boot sequence's refusals and seeds, the thread-split decision and the split's watchdog,
// in-process with a boot executable of our own.
#include "core/host/app/boot.h"
#include "core/host/app/display.h"
#include "core/host/settings/cli.h"
#include "core/host/app/frame_loop.h"
#include "core/host/app/run_loop.h"
#include "core/host/app/session.h"
#include "core/host/base/env_switches.h"
#include "core/host/settings/knob.h"
#include "core/runtime/memory.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

void put32(std::string &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (char)(v >> (8 * i));
}

std::string write_exe(const std::string &dir)
{
    std::string b(4096, '\0');
    b.replace(0, 8, "PS-X EXE");
    put32(b, 16, 0x80010000u);
    put32(b, 24, 0x80010000u);
    put32(b, 28, 2048);
    test_write_file(dir + "/GAME.EXE", b);
    return dir + "/GAME.EXE";
}

// A "CSv1" file whose pc word is 0x80012340, gp 0x80070000 and r1 0x11.
std::string csv1(size_t size, uint32_t magic)
{
    std::string b(528, '\0');
    put32(b, 0, magic);
    put32(b, 4 + 4 * 1, 0x11u);
    put32(b, 4 + 4 * 28, 0x80070000u);
    put32(b, 132, 0x80012340u);
    b.resize(size);
    return b;
}

struct Boot {
    int code;
    std::string err;
};

Boot boot(HostOptions *o)
{
    testing::internal::CaptureStderr();
    Boot b;
    b.code = host_boot(o);
    // The boot started the reference renderer as the display; each boot here starts it afresh.
    display_ops()->shutdown();
    b.err = testing::internal::GetCapturedStderr();
    return b;
}

TEST(HostSeedCpu, ReadsExactlyOneCsv1Record)
{
    const std::string dir = test_make_dir("seed");
    const struct {
        const char *what;
        std::string bytes;
        int result;
        const char *log;
    } cases[] = {
        {"a whole record", csv1(528, 0x31765343u), 0, ""},
        {"one byte short", csv1(527, 0x31765343u), -1, "short read 527 of 528"},
        {"another magic", csv1(528, 0x32765343u), -1, "bad magic 0x32765343 (expected 0x31765343 'CSv1')"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CPUState cpu;
        memset(&cpu, 0, sizeof cpu);
        test_write_file(dir + "/cpu.bin", c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(host_seed_cpu(&cpu, (dir + "/cpu.bin").c_str()), c.result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.log), std::string::npos) << err;
        EXPECT_EQ(cpu.pc, c.result == 0 ? 0x80012340u : 0u) << "a refused file changes nothing";
        EXPECT_EQ(cpu.gpr[1], c.result == 0 ? 0x11u : 0u);
    }
}

class HostBoot : public testing::Test {
  protected:
    void SetUp() override
    {
        dir = test_make_dir("boot");
        cli_options_init(&o);
        o.headless = 1;
        exe = write_exe(dir);
        o.exe_path = exe.c_str();
    }
    std::string dir, exe;
    HostOptions o;
};

TEST_F(HostBoot, SeedRamTakesExactlyTwoMebibytes)
{
    const std::string ram = dir + "/ram.bin";
    o.seed_ram = ram.c_str();
    std::string bytes(PSX_RAM_BYTES, '\x5A');
    test_write_file(ram, bytes.substr(0, PSX_RAM_BYTES - 1));
    Boot b = boot(&o);
    EXPECT_EQ(b.code, 3);
    EXPECT_NE(b.err.find("short read from " + ram + ": 2097151 of 2097152 bytes"),
              std::string::npos) << b.err;
    EXPECT_EQ(psx_ram_base()[0x100000], 0) << "a short seed leaves guest RAM alone";
    test_write_file(ram, bytes);
    b = boot(&o);
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(psx_ram_base()[0x100000], 0x5A);
}

TEST_F(HostBoot, RefusalsAndTheirExitCodes)
{
    const std::string bad = dir + "/bad.exe", missing = dir + "/none.exe";
    test_write_file(bad, std::string(4096, 'x'));
    const struct {
        const char *what;
        const char *exe;
        const char *trace;
        int code;
        const char *log;
    } cases[] = {
        {"no executable", missing.c_str(), nullptr, 3, "could not load PSX EXE"},
        {"not an executable", bad.c_str(), nullptr, 1, "Bad magic: not a PSX EXE"},
        {"a trace that cannot be opened", exe.c_str(), "none.trace", 3,
         "open none.trace failed: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        o.exe_path = c.exe;
        o.psxtrace_verify = c.trace;
        const Boot b = boot(&o);
        EXPECT_EQ(b.code, c.code);
        EXPECT_NE(b.err.find(c.log), std::string::npos) << b.err;
    }
}

TEST_F(HostBoot, RunRecompWarnsOnlyWhenItLeavesTheEntry)
{
    for (uint32_t addr : {0x80010000u, 0x80010100u}) {
        SCOPED_TRACE(addr);
        o.run_recomp = addr;
        const Boot b = boot(&o);
        EXPECT_EQ(b.code, 0);
        EXPECT_EQ(b.err.find("bypasses the EXE entry") != std::string::npos, addr != 0x80010000u)
            << b.err;
    }
}

// After the boot the settings rows read and change the program's own values: the window row
// shows the base size, the mouse, notification and sensitivity rows what the options set, the
// render-path row the isolation list.
TEST_F(HostBoot, SettingsRowsReachTheProgram)
{
    o.mouse = 0;
    o.osd_timeout_ms = 5000;
    o.mouse_sensitivity = 2.5f;
    knob_reset();
    ASSERT_EQ(boot(&o).code, 0);
    knob_sync_from_options(&o);
    const auto shown = [](const char *key) {
        int n = 0;
        KnobRow *t = knob_table(&n);
        for (int i = 0; i < n; i++)
            if (strcmp(t[i].key, key) == 0) {
                char buf[KNOB_TEXT_MAX];
                knob_format_value(&t[i], buf, sizeof buf);
                return std::string(buf);
            }
        return std::string("no row");
    };
    EXPECT_EQ(shown("window"), "640x448 (default)");
    EXPECT_EQ(shown("mouse"), "off");
    EXPECT_EQ(shown("mouse_sensitivity"), "2.5");
    EXPECT_EQ(knob_services()->toast_default_duration(), 5000);
    EXPECT_EQ(shown("runahead"), "0");
    EXPECT_EQ(shown("render_paths"), "(all)");
    int n = 0;
    KnobRow *t = knob_table(&n);
    for (int i = 0; i < n; i++)
        if (strcmp(t[i].key, "render_fps") == 0) {
            ASSERT_EQ(t[i].set(&t[i], 90), 0);
            EXPECT_EQ(host_render_fps(), 90) << "the row's setter reaches the frame loop";
            EXPECT_EQ(host_render_fps_changed_take(), 1);
        }
    // The render-path row edits the isolation list while the game runs, and a second boot adds
    // no second row.
    ASSERT_EQ(boot(&o).code, 0);
    t = knob_table(&n);
    int rows = 0;
    for (int i = 0; i < n; i++)
        if (strcmp(t[i].key, "render_paths") == 0) {
            rows++;
            EXPECT_STREQ(t[i].section, "Display");
            EXPECT_STREQ(t[i].flag, "--render-paths");
            EXPECT_EQ(t[i].restart, 0u);
            test_capture_stderr([&] { EXPECT_EQ(t[i].set_text(&t[i], "terrain,moby"), 0); });
            EXPECT_EQ(shown("render_paths"), "moby,terrain");
            EXPECT_EQ(t[i].set_text(&t[i], "(all)"), 0);
            EXPECT_EQ(shown("render_paths"), "(all)");
        }
    EXPECT_EQ(rows, 1);
    knob_reset();
    host_session_reset();
}

TEST(HostThreadSplit, OnlyWindowedRunsWithoutCapturesSplit)
{
    unsetenv("TINDREL_THREAD_SPLIT");
    env_switches_reread();
    HostOptions o;
    cli_options_init(&o);
    EXPECT_TRUE(host_thread_split(&o));
    o.headless = 1;
    EXPECT_FALSE(host_thread_split(&o));
    o.headless = 0;
    o.screenshot_frame_count = 1;
    EXPECT_FALSE(host_thread_split(&o));
    o.screenshot_frame_count = 0;
    o.screenshot_presents_start = 0;
    EXPECT_FALSE(host_thread_split(&o));
}

// The split's watchdog: one warning after 5 s without a heartbeat change, a note on resuming.
TEST(HostWatchdog, WarnsOnceAndNotesTheResume)
{
    const struct {
        unsigned long long now_ms;
        int heartbeat;
        const char *log; // "" = nothing
    } steps[] = {
        {1000, 7, ""},
        {5999, 7, ""},
        {6000, 7, "sim thread has made no progress for 5000 ms (heartbeat 7)"},
        {9000, 7, ""},
        {9500, 8, "sim thread resumed after 8500 ms"},
        {9600, 9, ""},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.now_ms);
        testing::internal::CaptureStderr();
        host_watchdog_step(s.now_ms, s.heartbeat, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (*s.log)
            EXPECT_NE(err.find(s.log), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

// After a quit, each step of the loop's exit restarts the grace; an exit that stalls for the
// whole grace is forced with code 1.
TEST(HostWatchdogDeathTest, AnExitThatMovesKeepsTheQuitsGrace)
{
    EXPECT_EXIT(
        {
            host_request_quit();
            host_watchdog_step(1000, 5, 0);
            host_watchdog_step(3500, 5, 1);
            host_watchdog_step(6000, 5, 2);
            host_watchdog_step(8999, 5, 2);
            fprintf(stderr, "still running\n");
            host_watchdog_step(9000, 5, 2);
        },
        testing::ExitedWithCode(1), "still running(.|\n)*did not stop within 3000 ms");
}

// The quit guard of runs without the split: silent on a heartbeat that stands still, it forces
// only a quit whose exit does not move for the whole grace.
TEST(HostWatchdogDeathTest, TheQuitGuardForcesOnlyAQuitNotTaken)
{
    EXPECT_EXIT(
        {
            host_quit_guard_step(1000, 5, 0);
            host_quit_guard_step(60000, 5, 0);
            fprintf(stderr, "no quit yet\n");
            host_request_quit();
            host_quit_guard_step(60100, 5, 0);
            host_quit_guard_step(62000, 5, 1);
            host_quit_guard_step(64999, 5, 1);
            fprintf(stderr, "still running\n");
            host_quit_guard_step(65000, 5, 1);
        },
        testing::ExitedWithCode(1), "^no quit yet\nstill running\n(.|\n)*did not stop within 3000 ms");
}

// Two waits the steps end: the run's time limit in wall time, once past, for a loop that does
// not stop within the quit's grace (blocked in a driver call, say), its exit steps keeping it;
// and a quit whose loop thread spends no processor time (starved on a busy machine, or waiting
// for the window system), waited for past the grace yet still ended. Each forces code 1.
TEST(HostWatchdogDeathTest, TheTimeLimitAndAStarvedLoopAreForcedInTheirTime)
{
    const struct {
        const char *what;
        bool time_limit; // else a quit, with the loop thread watched
        unsigned long long steps[3], last_ms;
        int exit_step_from; // the step index from which the loop shows an exit step (4: none)
        const char *line;
    } cases[] = {
        {"the time limit", true, {2999, 3001, 5000}, 8000, 2,
         "did not stop within 3000 ms of the run's time limit of 2 s"},
        {"a starved loop", false, {1000, 4000, 30999}, 31000, 4, "did not stop within 30000 ms of the quit request"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                if (c.time_limit) {
                    host_watchdog_set_time_limit(1000, 2);
                } else {
                    host_watchdog_watch_thread();
                    host_request_quit();
                }
                for (int i = 0; i < 3; i++) host_quit_guard_step(c.steps[i], 5, i >= c.exit_step_from);
                fprintf(stderr, "still running\n");
                host_quit_guard_step(c.last_ms, 5, 3 >= c.exit_step_from);
            },
            testing::ExitedWithCode(1), std::string("^still running\n(.|\n)*") + c.line);
    }
}

} // namespace
