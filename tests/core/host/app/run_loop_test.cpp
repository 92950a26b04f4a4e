// The program's run as users meet it: a small game module compiled here with the host C
// compiler and a boot executable of our own, run headless, windowed (thread split, SDL's
// offscreen video driver) and in the test modes; signals, the watchdog and the exit codes.
#include "tests/support/test_env.h"
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

const char *const GUEST_FUNCS[] = {
    "800168DC", "80017FE4", "800181AC", "80018880", "800189F0", "800190D4", "8001C694",
    "8001ED5C", "8001F798", "80020F34", "80022A2C", "80023AC4", "800258F0", "80034358",
    "8003DFA4", "8004EBA8", "8004F000", "8004F4BC", "8004FEA0", "80050240", "80050BE0",
    "800573C8", "800580F4", "800584C4", "80058864", "80058D64", "80059A48", "80059F8C"};

// The game: 0x80010000 draws a two-primitive frame and waits a VBL, forever; 0x80010100 does
// one frame and then hangs; 0x80010200 returns 0x600D; 0x80010300 checks a VSync callback
// (0x80010400) the way the SDK's callers rely on it.
const char GUEST_C[] = R"(#include "psx_runtime_internal.h"
#define OT 0x80030000u
#define COUNT 0x80001000u
static void frame(CPUState *cpu)
{
    cpu->write32(cpu, OT, 0x00FFFFFFu);
    cpu->write32(cpu, OT + 4, (4u << 24) | ((OT + 24) & 0xFFFFFFu));
    cpu->write32(cpu, OT + 8, 0x20u << 24);
    cpu->write32(cpu, OT + 24, (3u << 24) | (OT & 0xFFFFFFu));
    cpu->write32(cpu, OT + 28, 0x60u << 24);
    cpu->gpr[4] = OT + 4;
    psyq_DrawOTag(cpu);
    cpu->gpr[4] = 0;
    psyq_VSync(cpu);
}
static volatile unsigned s_spin;
void guest_body(CPUState *cpu) { cpu->gpr[2] = 0x600Du; }
int psx_dispatch_main_exe(CPUState *cpu, uint32_t addr)
{
    switch (addr) {
    case 0x80010000u: for (;;) frame(cpu);
    case 0x80010100u: frame(cpu); for (;;) s_spin++;
    case 0x80010200u: cpu->gpr[2] = 0x600Du; return 1;
    case 0x80010300u:
        cpu->write32(cpu, COUNT, 0);
        cpu->gpr[4] = 0x80010400u;
        psyq_VSyncCallback(cpu);
        cpu->gpr[4] = 0;
        cpu->gpr[31] = 0x80012345u;
        psyq_VSync(cpu);
        cpu->gpr[2] = cpu->read32(cpu, COUNT) == 1 && cpu->gpr[31] == 0x80012345u ? 0x600Du : 0xBADu;
        return 1;
    case 0x80010400u:
        if (cpu->gpr[31] == 0xDEADBEEFu && cpu->gpr[4] == 0)
            cpu->write32(cpu, COUNT, cpu->read32(cpu, COUNT) + 1);
        return 1;
    }
    return 0;
}
)";
const char TABLE_C[] = R"(#include "kelto_overlay_table.h"
const kelto_overlay_entry_t kelto_overlay_table[] = { { 0, "none", 0 } };
const size_t kelto_overlay_table_count = 0;
const uint32_t kelto_overlay_window_lo = 0x8007AA38u;
const uint32_t kelto_overlay_window_hi = 0x8008EA38u;
)";

struct Fixture {
    std::string module, exe;
};
Fixture s_fix;

void put32(std::string &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (char)(v >> (8 * i));
}

// A boot executable: the header and 2 KiB of zeros loaded at 0x80010000, entry there.
std::string make_exe(const std::string &dir)
{
    std::string b(4096, '\0');
    b.replace(0, 8, "PS-X EXE");
    put32(b, 16, 0x80010000u);
    put32(b, 24, 0x80010000u);
    put32(b, 28, 2048);
    put32(b, 48, 0x801FFFF0u);
    test_write_file(dir + "/GAME.EXE", b);
    return dir + "/GAME.EXE";
}

std::string make_module(const std::string &dir)
{
    const std::string src = test_source_dir() + "/recomp/src";
    test_write_file(dir + "/guest.c", GUEST_C);
    test_write_file(dir + "/table.c", TABLE_C);
    std::string ld;
    for (const char *f : GUEST_FUNCS) ld += std::string("func_") + f + " = guest_body;\n";
    test_write_file(dir + "/funcs.ld", ld);
    const std::vector<std::string> argv = {
        TD_HOST_CC, "-std=gnu99", "-O2", "-fPIC", "-shared", "-nostdlib",
        "-DTINDREL_RECOMP_MODULE_BUILD", "-DTINDREL_CODEGEN_STAMP=\"fnv1a-0123456789abcdef-O2\"",
        "-DTINDREL_ROM_SHA256=\"fnv1a:fedcba9876543210\"", "-I" + src, "-o", dir + "/game.so",
        dir + "/guest.c", dir + "/table.c", src + "/overlay_dispatch.c", src + "/module_main.c",
        dir + "/funcs.ld"};
    const RunResult r = test_run(argv, test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return dir + "/game.so";
}

// One run of the program in a folder of its own, output joined into a file.
struct Proc {
    pid_t pid = -1;
    std::string log;
};

Proc spawn(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    const std::string dir = test_make_dir("run");
    const std::string prog = dir + "/tindrel";
    fs::copy_file(test_program_path(), prog);
    Proc p;
    p.log = dir + "/output.txt";
    std::vector<std::string> a = {prog, "--recomp-module", s_fix.module, "--exe-path", s_fix.exe};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<std::string> e = {"HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
                                  "XDG_DATA_HOME=" + dir + "/data", "SDL_AUDIODRIVER=dummy",
                                  "PATH=/usr/bin:/bin", "TINDREL_LOG_TERMINAL=trace"};
    // The sanitizer build's settings reach the program too.
    e.insert(e.end(), env.begin(), env.end());
    for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const std::string key = std::string(v) + "=";
        bool given = false;
        for (const auto &x : env) given |= x.rfind(key, 0) == 0;
        if (const char *val = getenv(v); val && !given) e.push_back(key + val);
    }
    std::vector<char *> av, ev;
    for (auto &s : a) av.push_back(s.data());
    for (auto &s : e) ev.push_back(s.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, p.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    EXPECT_EQ(posix_spawn(&p.pid, prog.c_str(), &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

using Clock = std::chrono::steady_clock;

// Waits until the output holds text; false after timeout_s.
bool wait_for(const Proc &p, const char *text, double timeout_s)
{
    const auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (Clock::now() < end) {
        if (test_read_file(p.log).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The exit code (128 + signal for a signal death), or -1 after timeout_s (then killed).
int wait_exit(Proc &p, double timeout_s)
{
    const auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
    int status = 0;
    while (Clock::now() < end) {
        if (waitpid(p.pid, &status, WNOHANG) == p.pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &status, 0);
    return -1;
}

bool has_sim_thread(pid_t pid)
{
    for (const auto &t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        if (test_read_file(t.path().string() + "/comm").rfind("tindrel-sim", 0) == 0) return true;
    return false;
}

const std::vector<std::string> WINDOWED = {"SDL_VIDEODRIVER=offscreen"};

class RunLoop : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        const std::string dir = test_make_dir("game");
        s_fix.module = make_module(dir);
        s_fix.exe = make_exe(dir);
    }
};

TEST_F(RunLoop, HeadlessRunEndsAtTheFrameLimitSingleThreaded)
{
    Proc p = spawn({"--headless", "--frame-limit", "600"}, {});
    ASSERT_TRUE(wait_for(p, "fibers ready", 120));
    EXPECT_FALSE(has_sim_thread(p.pid));
    EXPECT_EQ(wait_exit(p, 30), 0);
    const std::string out = test_read_file(p.log);
    EXPECT_NE(out.find("tindrel-exit: reason=frame-limit frames=600 ms="), std::string::npos) << out;
}

// A paced run sleeps to its deadlines and ends at the frame limit. The exact rate is checked on
// the virtual pacer clock (frame_loop_paced_test); the wall-clock rate is only printed.
TEST_F(RunLoop, ForcedPacingRunsToTheFrameLimit)
{
    Proc p = spawn({"--headless", "--frame-limit", "600"}, {"TINDREL_FORCE_PACING=1"});
    ASSERT_EQ(wait_exit(p, 60), 0);
    const std::string out = test_read_file(p.log);
    unsigned frames = 0, ms = 0;
    const size_t at = out.find("tindrel-exit: ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + at, "tindrel-exit: reason=frame-limit frames=%u ms=%u", &frames,
                     &ms), 2) << out;
    EXPECT_EQ(frames, 600u);
    // 600 paced VBLs take at least 600 periods of 16.715 ms: the run did sleep.
    EXPECT_GE(ms, 10000u) << "the run was not paced";
    printf("paced run: %u frames in %u ms = %.4f of the console's VBL rate\n", frames, ms,
           frames * 1000.0 / ms / (2250000.0 / 37609.0));
}

TEST_F(RunLoop, TestModeRunsOneFunctionAndChecksItsResult)
{
    const struct {
        const char *addr, *expect;
        int code;
        const char *text;
    } cases[] = {
        {"0x80010200", "0x600D", 0, "tindrel-exit: reason=recomp-smoke-test v0=0x0000600D code=0"},
        {"0x80010300", "0x600D", 0, "tindrel-exit: reason=recomp-smoke-test v0=0x0000600D code=0"},
        {"0x80010200", "0x1234", 2, "v0 mismatch: got=0x0000600D expected=0x00001234"},
        {"0x80019990", "0x600D", 1, "no recompiled function at 0x80019990"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.addr << " " << c.expect);
        Proc p = spawn({"--headless", "--test-recomp-call", c.addr, "--test-recomp-expect-v0",
                        c.expect}, {});
        EXPECT_EQ(wait_exit(p, 30), c.code);
        const std::string out = test_read_file(p.log);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

TEST_F(RunLoop, TestSegvDiesBySegv)
{
    // AddressSanitizer would turn the fault into its own report and exit 1.
    Proc p = spawn({"--headless", "--test-segv"}, {"ASAN_OPTIONS=handle_segv=0:detect_leaks=0"});
    EXPECT_EQ(wait_exit(p, 30), 128 + SIGSEGV);
    EXPECT_NE(test_read_file(p.log).find("deliberately raising SIGSEGV"), std::string::npos);
}

// With no way to get GL, RefCore cannot start: the boot and the test mode say why and exit 1
// instead of running without it. SDL's dummy driver has video but no GL; a driver that does not
// exist fails SDL's video itself (headless runs start it in RefCore, not before).
TEST_F(RunLoop, NoGlAtAllExitsOneWithTheDisplayAdvice)
{
    const struct {
        std::vector<std::string> args;
        const char *driver;
    } cases[] = {
        {{"--renderer", "refcore"}, "dummy"},
        {{"--renderer", "refcore", "--headless"}, "dummy"},
        {{"--renderer", "refcore", "--headless"}, "nonexistent"},
        {{"--headless", "--test-recomp-call", "0x80010200"}, "nonexistent"},
        {{"--test-recomp-call", "0x80010200"}, "dummy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.back() << " on " << c.driver);
        Proc p = spawn(c.args, {std::string("SDL_VIDEODRIVER=") + c.driver, "DISPLAY=",
                                "WAYLAND_DISPLAY="});
        EXPECT_EQ(wait_exit(p, 30), 1);
        const std::string out = test_read_file(p.log);
        EXPECT_NE(out.find("RefCore init failed (SDL: "), std::string::npos) << out;
        EXPECT_EQ(out.find("(SDL: )"), std::string::npos) << "SDL's reason is lost: " << out;
        EXPECT_NE(out.find("). No display is reachable; even --headless needs one, because RefCore "
                           "rasterizes for the oracle. Over ssh, export XDG_RUNTIME_DIR and "
                           "WAYLAND_DISPLAY (or DISPLAY) from the login session."),
                  std::string::npos) << out;
        EXPECT_EQ(out.find("dispatching recompiled function"), std::string::npos) << out;
    }
}

TEST_F(RunLoop, WindowedSigintEndsThroughTheOrderlyShutdown)
{
    Proc p = spawn({}, WINDOWED);
    ASSERT_TRUE(wait_for(p, "loop: frame=65 ", 120)) << test_read_file(p.log);
    EXPECT_TRUE(has_sim_thread(p.pid));
    kill(p.pid, SIGINT);
    EXPECT_EQ(wait_exit(p, 60), 0);
    const std::string out = test_read_file(p.log);
    EXPECT_NE(out.find("thread split: main owns window+pump"), std::string::npos) << out;
    EXPECT_NE(out.find("tindrel-exit: reason=user-quit "), std::string::npos) << out;
    EXPECT_NE(out.find("last tindrel_frame="), std::string::npos) << out;
}

TEST_F(RunLoop, WindowedWithTheSplitOffRunsSingleThreaded)
{
    Proc p = spawn({}, {"SDL_VIDEODRIVER=offscreen", "TINDREL_THREAD_SPLIT=0"});
    ASSERT_TRUE(wait_for(p, "loop: frame=65 ", 120)) << test_read_file(p.log);
    EXPECT_FALSE(has_sim_thread(p.pid));
    kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p, 60), 0);
    EXPECT_NE(test_read_file(p.log).find("tindrel-exit: reason=user-quit "), std::string::npos);
}

TEST_F(RunLoop, SecondSigintExits130EvenWhenTheGameHangs)
{
    Proc p = spawn({"--run-recomp", "0x80010100"}, WINDOWED);
    ASSERT_TRUE(wait_for(p, "fast-boot ended", 120)) << test_read_file(p.log);
    // The game hangs at its second VBL; the watchdog's warning shows it is hung (a fixed sleep
    // here let a loaded machine take the first SIGINT before the hang).
    ASSERT_TRUE(wait_for(p, "sim thread has made no progress for ", 60)) << test_read_file(p.log);
    kill(p.pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(p.pid, SIGINT);
    EXPECT_EQ(wait_exit(p, 60), 130) << test_read_file(p.log);
}

TEST_F(RunLoop, HungGameGetsTheWatchdogWarningAndAQuitForcesExitOne)
{
    Proc p = spawn({"--run-recomp", "0x80010100"}, WINDOWED);
    ASSERT_TRUE(wait_for(p, "fast-boot ended", 120)) << test_read_file(p.log);
    ASSERT_TRUE(wait_for(p, "sim thread has made no progress for ", 60)) << test_read_file(p.log);
    const auto quit = Clock::now();
    kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p, 60), 1);
    const double waited = std::chrono::duration<double>(Clock::now() - quit).count();
    EXPECT_GE(waited, 2.9);
    const std::string out = test_read_file(p.log);
    EXPECT_NE(out.find("sim thread did not stop within 3000 ms of the quit request"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("sim thread has made no progress"),
              out.rfind("sim thread has made no progress")) << "one warning";
}

} // namespace
