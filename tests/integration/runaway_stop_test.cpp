// A portable copy of the program meeting guests and mods that never give control back: a state
// whose CPU registers are garbage (the game then spins calling DrawOTag with its VBL counter
// standing still), a manifest without the title's overlay block (the scene load misses the
// overlay again and again at frame 0), a mod whose entry loops and one whose entry crashes, and a
// termination signal in the middle of the first-boot build. Each run ends on the stop request,
// the run's limits or the stall watch with the exit line's reason; the mods are left disabled
// at the next start; the build leaves none of its processes behind. Every wait has a generous
// hang guard; the one bound is a quit's, measured from its signal, far above what it takes.
#include "tests/support/test_env.h"
#include "tests/support/test_proc.h"
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
extern char **environ;

namespace {


bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// Starts program with args in home; its environment is headless (no display, the dummy audio
// driver), keeps the search path and the sanitizers' options, then adds extra_env.
TestProc start(const std::string &program, const std::vector<std::string> &args, const std::string &home,
               const std::vector<std::string> &extra_env = {})
{
    std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "TINDREL_PSYQ_STUB_CONTINUE=1", "DISPLAY="};
    for (char **v = environ; *v; v++) {
        const std::string kv = *v;
        for (const char *keep : {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="})
            if (kv.rfind(keep, 0) == 0) e.push_back(kv);
    }
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return test_proc_start(program, args, home, e);
}

std::string exit_reason(const std::string &out)
{
    const size_t at = out.find("tindrel-exit: reason=");
    if (at == std::string::npos) return "";
    const size_t from = at + strlen("tindrel-exit: reason=");
    return out.substr(from, out.find(' ', from) - from);
}

// The process ids of pid's children.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto &t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(test_read_file(t.path().string() + "/children"));
        for (pid_t c; in >> c;) out.push_back(c);
    }
    return out;
}

// pgrep -g GROUP: the processes of a process group that still run (a killed process lingers as
// a zombie until whoever adopted it collects it), one id a line; empty when none is left.
std::string group_members(pid_t group)
{
    std::istringstream in(test_run({"/usr/bin/pgrep", "-g", std::to_string(group)}, test_home()).output);
    std::string running;
    for (pid_t m; in >> m;) {
        const std::string stat = test_read_file("/proc/" + std::to_string(m) + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
        if (!stat.empty()) running += std::to_string(m) + "\n";
    }
    return running;
}

void write_mod(const std::string &mods, const std::string &id, const std::string &entry_body)
{
    fs::create_directories(mods + "/" + id + "/src");
    test_write_file(mods + "/" + id + "/mod.toml", "[mod]\nid = \"" + id + "\"\nversion = \"1.0\"\n");
    test_write_file(mods + "/" + id + "/src/" + id + ".c",
                    "#include \"tindrel_mod_api.h\"\n"
                    "int tindrel_mod_entry(const ModApi *api, ModRecord *mod)\n{\n    (void)api;\n"
                    "    (void)mod;\n" + entry_body + "    return 0;\n}\n");
}

const char SPIN_BODY[] = "    for (volatile unsigned i = 0;; i++) {\n    }\n";
const char CRASH_BODY[] = "    *(volatile int *)16 = 1;\n";

struct Fixture {
    std::string home, program;     // an installed copy whose module is built
    std::string garbage_state;     // saved at frame 200, registers but ra and sp replaced
    std::string no_overlay;        // a copy whose manifest has no title overlay block
    std::string mods;              // "spin" and "boom"
};
Fixture s_fix;

class RunawayStop : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        const std::string cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build";
        s_fix.home = test_make_dir("runaway");
        s_fix.program = test_install_program(s_fix.home);
        const std::string state = s_fix.home + "/frame200.state";
        RunResult first = test_run({s_fix.program, "--headless", "--frame-limit", "210", "--ingest", cue,
                                    "--state-save-on-frame", "200", "--state-save-output", state},
                                   s_fix.home, {"TINDREL_PSYQ_STUB_CONTINUE=1", "SDL_AUDIODRIVER=dummy"});
        ASSERT_EQ(first.exit_code, 0) << first.output;
        // The CPU section follows the 100-byte header: 32 general registers first. The game
        // must wait where it waited (ra, sp); everything else becomes noise.
        std::string bytes = test_read_file(state);
        ASSERT_GT(bytes.size(), 100u + 32 * 4);
        uint32_t noise = 0x9E3779B9u;
        for (int r = 1; r < 32; r++) {
            if (r == 29 || r == 31) continue;
            noise = noise * 1664525u + 1013904223u;
            memcpy(&bytes[100 + 4 * r], &noise, 4);
        }
        s_fix.garbage_state = s_fix.home + "/garbage.state";
        test_write_file(s_fix.garbage_state, bytes);

        // A second copy without the title's overlay block: its first start builds its own module.
        const std::string other = test_make_dir("no-overlay");
        s_fix.no_overlay = test_install_program(other);
        const std::string manifest = fs::path(s_fix.no_overlay).parent_path().string() + "/recomp/manifest/manifest.toml";
        std::string text = test_read_file(manifest);
        const size_t block = text.find("[[overlay]]\nname = \"titlescreen\"");
        ASSERT_NE(block, std::string::npos) << text;
        const size_t next = text.find("[[overlay]]", block + 1);
        ASSERT_NE(next, std::string::npos) << text;
        text.erase(block, next - block);
        test_write_file(manifest, text);
        RunResult ingest = test_run({s_fix.no_overlay, "--headless", "--max-runtime-seconds", "1", "--ingest", cue},
                                    other, {"TINDREL_PSYQ_STUB_CONTINUE=1", "SDL_AUDIODRIVER=dummy"});
        ASSERT_EQ(ingest.exit_code, 0) << ingest.output;

        s_fix.mods = s_fix.home + "/mods";
        write_mod(s_fix.mods, "spin", SPIN_BODY);
        write_mod(s_fix.mods, "boom", CRASH_BODY);
        RunResult built = test_run({s_fix.program, "--mods-dir", s_fix.mods, "--compile-mods"}, s_fix.home);
        ASSERT_EQ(built.exit_code, 0) << built.output;
    }
};

struct Runaway {
    const char *what;
    const std::string *program;
    std::vector<std::string> args;
    // The first sign that the runaway has begun.
    std::function<bool(const TestProc &)> running;
};

std::vector<Runaway> runaways(void)
{
    const std::string marker = s_fix.mods + "/spin/.build/spin.loading";
    return {
        {"garbage registers", &s_fix.program,
         {"--headless", "--state-load-input", s_fix.garbage_state, "--state-load-on-frame", "3"},
         [](const TestProc &p) { return has(test_proc_output(p), "savestate: loaded "); }},
        {"no overlay block", &s_fix.no_overlay, {"--headless"},
         [](const TestProc &p) { return has(test_proc_output(p), "stub miss 0x"); }},
        {"looping mod entry", &s_fix.program, {"--headless", "--mods-dir", s_fix.mods, "--mods", "spin"},
         [marker](const TestProc &) { return fs::exists(marker); }},
    };
}

void forget_spin_marker(void)
{
    std::error_code ec;
    fs::remove(s_fix.mods + "/spin/.build/spin.loading", ec);
}

} // namespace

// One termination signal while the guest spins ends the run as a quit ends a playing one: exit
// 0 with "user-quit".
TEST_F(RunawayStop, TerminationSignalEndsEachRunaway)
{
    for (const Runaway &r : runaways()) {
        SCOPED_TRACE(r.what);
        forget_spin_marker();
        TestProc p = start(*r.program, r.args, s_fix.home);
        ASSERT_TRUE(test_proc_wait_until([&] { return r.running(p); })) << test_proc_output(p);
        // Well into the runaway: the stop must come from inside it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A quit the runaway never hands back ends only by the stall watch ("guest-stall",
        // exit 2) or not at all (the wait gives up): neither is a quit's exit.
        kill(p.pid, SIGTERM);
        EXPECT_EQ(test_proc_wait_exit(p), 0) << test_proc_output(p);
        EXPECT_EQ(exit_reason(test_proc_output(p)), "user-quit") << test_proc_output(p);
        EXPECT_TRUE(has(test_read_file(p.out), "tindrel-exit: reason=user-quit ")) << test_proc_output(p);
        EXPECT_TRUE(has(test_read_file(p.out), " code=0\n")) << test_proc_output(p);
    }
}

// A guest that reaches no VBL presents nothing, so --frame-limit never comes: the stall watch
// stops it after its seconds, naming where it spins (for the storm, the address that keeps
// missing), with the hang watchdog's exit code. A run that plays is never stopped by it: not
// when ordering tables are truncated to nothing (the frames still come), nor when it is paused
// far longer than the watch's seconds (a headless pause spins its passes) and then resumed.
TEST_F(RunawayStop, StallWatchStopsARunThatPresentsNothing)
{
    const std::string line = "watchdog: nothing presented for 2 s: the game reaches no VBL, spinning at 0x";
    // F7 pauses at pass 60 and resumes 6 s after the start.
    const std::string pause = s_fix.home + "/pause-keys.txt";
    test_write_file(pause, "60 keydown F7\n62 keyup F7\n6000ms keydown F7\n6002ms keyup F7\n");
    const struct {
        const char *what;
        const std::string *program;
        std::vector<std::string> args, env;
        bool stalls;
        const char *log; // a line the run writes
    } cases[] = {
        {"no overlay block", &s_fix.no_overlay, {"--headless", "--frame-limit", "100"}, {}, true, ""},
        {"garbage registers", &s_fix.program,
         {"--headless", "--state-load-input", s_fix.garbage_state, "--state-load-on-frame", "3", "--frame-limit",
          "300"},
         {},
         true,
         ""},
        {"the demo playing", &s_fix.program, {"--headless", "--frame-limit", "300"}, {}, false, ""},
        {"ordering tables truncated to nothing", &s_fix.program, {"--headless", "--frame-limit", "300"},
         {"TINDREL_OT_TRUNCATE=0"}, false, "OT truncate armed: submitting first 0 slots only"},
        {"paused and resumed", &s_fix.program, {"--headless", "--frame-limit", "300"},
         {"TINDREL_MOUSE_INJECT=" + pause}, false, "frame-step: resumed at tindrel_frame="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> env = {"TINDREL_STALL_SECONDS=2"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        TestProc p = start(*c.program, c.args, s_fix.home, env);
        const int code = test_proc_wait_exit(p);
        const std::string out = test_proc_output(p);
        EXPECT_TRUE(has(out, c.log)) << out;
        if (!c.stalls) {
            EXPECT_EQ(code, 0) << out;
            EXPECT_EQ(exit_reason(out), "frame-limit") << out;
            EXPECT_FALSE(has(out, "watchdog:")) << out;
            continue;
        }
        EXPECT_EQ(code, 2) << out;
        EXPECT_EQ(exit_reason(out), "guest-stall") << out;
        const size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        const std::string addr = out.substr(at + line.size() - 2, 10);
        EXPECT_TRUE(std::regex_match(addr, std::regex("0x[0-9A-F]{8}"))) << out;
        // The storm names the guest address that keeps missing; garbage registers may spin
        // anywhere, even at 0.
        if (std::string(c.what) == "no overlay block") {
            EXPECT_EQ(addr.substr(0, 3), "0x8") << out;
            EXPECT_TRUE(has(out, "stub miss " + addr + " (#1)")) << out;
        }
    }
}

// --max-runtime-seconds 3 ends each runaway with its reason.
TEST_F(RunawayStop, RuntimeLimitEndsEachRunaway)
{
    for (const Runaway &r : runaways()) {
        SCOPED_TRACE(r.what);
        forget_spin_marker();
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--max-runtime-seconds", "3"});
        TestProc p = start(*r.program, args, s_fix.home);
        EXPECT_EQ(test_proc_wait_exit(p), 0) << test_proc_output(p);
        EXPECT_TRUE(r.running(p)) << test_proc_output(p);
        EXPECT_EQ(exit_reason(test_proc_output(p)), "max-runtime-seconds") << test_proc_output(p);
    }
}

// Frames advance up to frame 3, where the state loads and sets the frame counter to its 200:
// the limit of 5 is then due while the guest spins, and ends the run from inside it.
TEST_F(RunawayStop, FrameLimitEndsTheSpinAfterTheLoad)
{
    TestProc p = start(s_fix.program,
                   {"--headless", "--state-load-input", s_fix.garbage_state, "--state-load-on-frame", "3",
                    "--frame-limit", "5"},
                   s_fix.home);
    EXPECT_EQ(test_proc_wait_exit(p), 0) << test_proc_output(p);
    const std::string out = test_proc_output(p);
    EXPECT_TRUE(has(out, "savestate: loaded ")) << out;
    EXPECT_TRUE(has(out, "tindrel-exit: reason=frame-limit frames=200 ")) << out;
}

// The scene load that misses its overlay logs the same lines thousands of times a second: held
// back on standard error too, with the count of what was held back.
TEST_F(RunawayStop, RepeatedLinesStayBoundedOnStandardError)
{
    TestProc p = start(s_fix.no_overlay, {"--headless", "--max-runtime-seconds", "20"}, s_fix.home,
                   {"TINDREL_STALL_SECONDS=0"});
    EXPECT_EQ(test_proc_wait_exit(p), 0) << test_proc_output(p).substr(0, 4096);
    const std::string err = test_read_file(p.err);
    EXPECT_LT(err.size(), 1u << 20);
    EXPECT_TRUE(has(err, "more line(s) like this one were held back: ")) << err.substr(0, 4096);
    EXPECT_EQ(exit_reason(test_read_file(p.out)), "max-runtime-seconds");
}

// A mod whose entry never returns is given up on after its time limit, naming it; one whose
// entry crashes is named in the crash report. The next start leaves each disabled with one line
// naming it, and plays; once its files change it loads again.
TEST_F(RunawayStop, HangingAndCrashingModsAreDisabledAtTheNextStart)
{
    forget_spin_marker();
    TestProc spin = start(s_fix.program, {"--headless", "--mods-dir", s_fix.mods, "--mods", "spin", "--frame-limit", "5"},
                      s_fix.home);
    EXPECT_EQ(test_proc_wait_exit(spin), 1) << test_proc_output(spin);
    EXPECT_TRUE(has(test_proc_output(spin), "mods: mod spin: entry did not return within 10 s")) << test_proc_output(spin);

    TestProc boom = start(s_fix.program, {"--headless", "--mods-dir", s_fix.mods, "--mods", "boom", "--frame-limit", "5"},
                      s_fix.home);
    EXPECT_NE(test_proc_wait_exit(boom), 0) << test_proc_output(boom);
    EXPECT_TRUE(has(test_proc_output(boom), "MOD ATTRIBUTION: while loading mod 'boom'")) << test_proc_output(boom);

    for (const char *id : {"spin", "boom"}) {
        SCOPED_TRACE(id);
        TestProc next = start(s_fix.program, {"--headless", "--mods-dir", s_fix.mods, "--mods", id, "--frame-limit", "5"},
                          s_fix.home);
        EXPECT_EQ(test_proc_wait_exit(next), 0) << test_proc_output(next);
        const std::string out = test_proc_output(next);
        EXPECT_TRUE(has(out, std::string("mods: mod ") + id + ": disabled — it crashed or did not return while "
                                                              "loading at an earlier start"))
            << out;
        EXPECT_EQ(exit_reason(out), "frame-limit") << out;
    }

    // Mended sources build a new object, which the stale marker does not name.
    write_mod(s_fix.mods, "boom", "");
    TestProc mended = start(s_fix.program, {"--headless", "--mods-dir", s_fix.mods, "--mods", "boom", "--frame-limit", "5"},
                        s_fix.home);
    EXPECT_EQ(test_proc_wait_exit(mended), 0) << test_proc_output(mended);
    EXPECT_TRUE(has(test_proc_output(mended), "loaded boom v1.0")) << test_proc_output(mended);
    EXPECT_FALSE(has(test_proc_output(mended), "mod boom: disabled")) << test_proc_output(mended);
}

// A termination signal while the first-boot build compiles ends the program and every process
// the build started: each compile runs in a process group of its own, and the compiler here
// starts a child of its own that would outlive a compiler stopped alone. The quit is no build
// failure: one line says the build was interrupted, and the program exits as a quit does.
TEST_F(RunawayStop, TerminationDuringTheFirstBootLeavesNoBuildProcess)
{
    const std::string home = test_make_dir("first-boot");
    const std::string program = test_install_program(home);
    const std::string cc = fs::path(program).parent_path().string() + "/recomp/tools/bin/tindrel-cc";
    const std::string real = cc + ".real";
    fs::rename(cc, real);
    test_write_file(cc, "#!/bin/sh\n# Answers the build's queries; every compile waits on a child of its own.\n"
                        "for a in \"$@\"; do\n  if [ \"$a\" = \"-c\" ]; then\n    sleep 600 &\n    wait\n"
                        "    exit 1\n  fi\ndone\nexec \"" + real + "\" \"$@\"\n");
    fs::permissions(cc, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    TestProc p = start(program, {"--headless", "--frame-limit", "5", "--ingest", test_demo_dir() + "/demo.cue"}, home);
    // A compiler's group holding more than the compiler: its child runs.
    std::vector<pid_t> groups;
    ASSERT_TRUE(test_proc_wait_until([&] {
        groups = children_of(p.pid);
        for (pid_t g : groups) {
            std::istringstream members(group_members(g));
            int n = 0;
            for (pid_t m; members >> m;) n++;
            if (n >= 2) return true;
        }
        return false;
    })) << test_proc_output(p);
    kill(p.pid, SIGTERM);
    EXPECT_EQ(test_proc_wait_exit(p), 0) << test_proc_output(p);
    const std::string out = test_proc_output(p);
    size_t lines = 0;
    for (size_t at = out.find("build interrupted"); at != std::string::npos; at = out.find("build interrupted", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_TRUE(has(out, "tindrel: build interrupted by the quit — the recomp module builds again at the next start"))
        << out;
    EXPECT_FALSE(has(out, "command failed")) << out;
    EXPECT_FALSE(has(out, "could not be rebuilt")) << out;
    // SIGKILL reaches a process a moment after it was sent.
    for (pid_t g : groups) {
        SCOPED_TRACE(g);
        EXPECT_TRUE(test_proc_wait_until([&] { return group_members(g).empty(); })) << group_members(g);
    }
}

namespace {

// A compiler for the mods' builds that answers its version query, writes its process id to
// pid_file and then waits, as a long compile would, as that same process.
std::string waiting_compiler(const std::string &home, const std::string &pid_file)
{
    const std::string cc = home + "/waiting-cc";
    test_write_file(cc, "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'waiting cc 1'; exit 0; }\n"
                        "echo $$ > \"" + pid_file + "\"\nexec sleep 600\n");
    fs::permissions(cc, fs::perms::owner_all);
    return cc;
}

// 1 while the process runs (a zombie has ended).
bool running(pid_t pid)
{
    const std::string stat = test_read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

} // namespace

// A quit while a source mod's first build runs is no failure of the mod's: one line says the
// build was interrupted, and the next start builds and loads the mod.
TEST_F(RunawayStop, QuitDuringAModsFirstBuildDisablesNothing)
{
    const std::string mods = test_make_dir("quit-build-mods"), pid_file = mods + "/cc.pid";
    write_mod(mods, "late", "");
    const std::string cc = waiting_compiler(s_fix.home, pid_file);
    const std::vector<std::string> args = {"--headless", "--mods-dir", mods, "--mods", "late", "--frame-limit", "5"};
    TestProc p = start(s_fix.program, args, s_fix.home, {"TINDREL_MOD_CC=" + cc});
    ASSERT_TRUE(test_proc_wait_until([&] { return !test_read_file(pid_file).empty(); })) << test_proc_output(p);
    kill(p.pid, SIGTERM);
    EXPECT_EQ(test_proc_wait_exit(p), 0) << test_proc_output(p);
    const std::string out = test_proc_output(p);
    EXPECT_TRUE(has(out, "mods: late: build interrupted by the quit — not disabled; it compiles again at the next "
                         "start"))
        << out;
    EXPECT_FALSE(has(out, "compile failed")) << out;
    EXPECT_FALSE(fs::exists(mods + "/late/.build/late.so"));

    TestProc next = start(s_fix.program, args, s_fix.home);
    EXPECT_EQ(test_proc_wait_exit(next), 0) << test_proc_output(next);
    EXPECT_TRUE(has(test_proc_output(next), "loaded late v1.0")) << test_proc_output(next);
}

// A program killed outright while a source mod builds takes the compiler with it: nothing is
// left to write the mod's object later.
TEST_F(RunawayStop, KillDuringAModsBuildEndsTheCompiler)
{
    const std::string mods = test_make_dir("kill-build-mods"), pid_file = mods + "/cc.pid";
    write_mod(mods, "late", "");
    const std::string cc = waiting_compiler(s_fix.home, pid_file);
    TestProc p = start(s_fix.program, {"--headless", "--mods-dir", mods, "--mods", "late", "--frame-limit", "5"},
                   s_fix.home, {"TINDREL_MOD_CC=" + cc});
    ASSERT_TRUE(test_proc_wait_until([&] { return !test_read_file(pid_file).empty(); })) << test_proc_output(p);
    const pid_t compiler = (pid_t)std::stol(test_read_file(pid_file));
    ASSERT_TRUE(running(compiler));
    kill(p.pid, SIGKILL);
    EXPECT_EQ(test_proc_wait_exit(p), 128 + SIGKILL);
    EXPECT_TRUE(test_proc_wait_until([&] { return !running(compiler); })) << "compiler " << compiler << " outlived the program";
    EXPECT_FALSE(fs::exists(mods + "/late/.build/late.so"));
}
