// A reference trace of the demo captured by the program itself, then verified against it:
// the clean run passes under the exact VBL policy, a poked byte of g_vbl_count diverges, and
// damaged copies (an unknown header flag, a cut last record, a waited row of another mode)
// fail the way they should. Capture refuses options that move the run off one timeline.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the installed program, captures one trace of the demo for the whole suite, and judges later
// runs by their exit code and output text. SetUpTestSuite fills s_demo step by step; run() and
// demo_symbol() read it, so they work only after the fields they use are set. The tests share the
// captured trace and must leave it as it is: a test that needs a damaged one works on a copy from
// copy_trace(). Three exit codes matter here: 0 for a pass, 2 for a divergence or a broken record,
// 3 for a refused start.
struct Demo {
    std::string home, program, cue, trace;
};
Demo s_demo;

const std::vector<std::string> CONTINUE = {"TINDREL_PSYQ_STUB_CONTINUE=1"};

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

std::string demo_symbol(const char *name)
{
    const RunResult r = test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"},
                                 s_demo.home);
    std::istringstream in(r.output);
    // Relies on each nm line being address, kind and name. The last eight digits are kept, so a
    // sign-extended ffffffff80012345 becomes 0x80012345; an address shorter than eight digits
    // would make substr throw.
    for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
        if (sym == name) return "0x" + addr.substr(addr.size() - 8);
    // ADD_FAILURE marks the test as failed without leaving it, so the caller still gets a usable
    // string back.
    ADD_FAILURE() << "no symbol " << name << " in demo.elf";
    return "0";
}

RunResult run(std::vector<std::string> args, std::vector<std::string> env = {})
{
    std::vector<std::string> argv = {s_demo.program, s_demo.cue, "--headless", "--mods-dir",
                                     s_demo.home + "/mods"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.end(), CONTINUE.begin(), CONTINUE.end());
    return test_run(argv, s_demo.home, env);
}

void copy_trace(const std::string &to)
{
    // The sidecars go along because they belong to a trace by its path plus a suffix. Overwriting
    // undoes the damage of the case before; a missing source file throws.
    for (const char *suffix : {"", ".vsync", ".srand", ".loads"})
        fs::copy_file(s_demo.trace + suffix, to + suffix, fs::copy_options::overwrite_existing);
}

class PsxtraceDemo : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_demo.cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(s_demo.cue)) << s_demo.cue;
        s_demo.home = test_make_dir("psxtracedemo");
        fs::create_directories(s_demo.home + "/mods");
        s_demo.program = test_install_program(s_demo.home);
        s_demo.trace = s_demo.home + "/t.trace";
        const RunResult first = run({"--frame-limit", "1", "--ingest", s_demo.cue});
        ASSERT_EQ(first.exit_code, 0) << first.output;
        // The limit of 400 is tied to the "consumed 400/400" line that the verify test expects,
        // and the poke at frame 100 must lie inside it. The anchor address is looked up because it
        // can move whenever the demo is rebuilt.
        const RunResult cap =
            run({"--frame-limit", "400", "--psxtrace-anchor-pc", demo_symbol("gfx_end")},
                {"TINDREL_PSXTRACE_CAPTURE=" + s_demo.trace});
        ASSERT_EQ(cap.exit_code, 0) << cap.output;
    }
};

TEST_F(PsxtraceDemo, CaptureWritesTheTraceAndItsSidecars)
{
    for (const char *suffix : {"", ".vsync", ".srand", ".loads"}) {
        SCOPED_TRACE(suffix);
        EXPECT_TRUE(fs::exists(s_demo.trace + suffix));
        EXPECT_FALSE(fs::exists(s_demo.trace + suffix + ".tmp"));
    }
    EXPECT_EQ(test_read_file(s_demo.trace).substr(0, 8), "PSXTRACE");
    EXPECT_EQ(test_read_file(s_demo.trace + ".vsync").substr(0, 15), "psxtrace-vsync\n");
}

TEST_F(PsxtraceDemo, CaptureRefusesWhatLeavesOneTimeline)
{
    const std::string anchor = demo_symbol("gfx_end");
    const std::string path = "TINDREL_PSXTRACE_CAPTURE=" + s_demo.home + "/refused.trace";
    // The first three cases pass a good anchor, so only the option under test can cause the
    // refusal; the last one leaves out nothing but the anchor.
    const struct {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"--runahead", "1", "--psxtrace-anchor-pc", anchor}, "cannot run with --runahead"},
        {{"--rewind", "5", "--psxtrace-anchor-pc", anchor}, "cannot run with --rewind"},
        {{"--psxtrace-verify", s_demo.trace, "--psxtrace-anchor-pc", anchor},
         "cannot run with --psxtrace-verify"},
        {{}, "needs --psxtrace-anchor-pc HEX"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = c.args;
        // Bounds the run: if a refusal did not come, the program would still end after ten frames
        // and the exit code check would fail instead of hanging.
        args.insert(args.end(), {"--frame-limit", "10"});
        const RunResult r = run(args, {path});
        EXPECT_EQ(r.exit_code, 3) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        EXPECT_FALSE(fs::exists(s_demo.home + "/refused.trace"));
    }
}

TEST_F(PsxtraceDemo, VerifyAgainstItsOwnCapturePasses)
{
    // No frame limit is passed: the end of the trace has to end the run, which the psxtrace-eof
    // reason below confirms.
    const RunResult r = run({"--psxtrace-verify", s_demo.trace});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "vbl deltas: policy=exact mismatches=0")) << r.output;
    EXPECT_TRUE(has(r.output, "schedule: consumed 400/400 waited VSync rows")) << r.output;
    EXPECT_TRUE(has(r.output, "verdict: PASS")) << r.output;
    EXPECT_TRUE(has(r.output, "tindrel-exit: reason=psxtrace-eof")) << r.output;
    EXPECT_TRUE(has(r.output, "code=0")) << r.output;
}

TEST_F(PsxtraceDemo, FailuresOfTheRunAndOfDamagedCopies)
{
    const std::string g_vbl_count = demo_symbol("g_vbl_count");
    const struct {
        const char *what;
        void (*damage)(const std::string &path);
        std::vector<std::string> env;
        int code;
        std::vector<const char *> lines;
    } cases[] = {
        {"a poked byte of g_vbl_count", nullptr, {"TINDREL_PSXTRACE_POKE=" + g_vbl_count + ":0x55:100"}, 2,
         {"DIVERGED (non-transient) at frame=100", "verdict: FAIL", "reason=psxtrace-divergence"}},
        {"flag bit 5",
         [](const std::string &p) {
             std::string b = test_read_file(p);
             // Byte 20 is the low byte of the header's flags. The capture writes 0x1c there, so
             // the message shows 0x3c; a capture with other flags changes that text.
             b[20] |= 0x20;
             test_write_file(p, b);
         },
         {}, 3, {"header flags 0x3c carry bits this reader does not know (0x20)"}},
        {"cut inside the last record",
         [](const std::string &p) {
             std::string b = test_read_file(p);
             // Region hashes are 8 bytes each and end the record, so 10 bytes take the last one
             // and part of the one before. The open still succeeds and the step fails, hence code
             // 2 and not 3.
             b.resize(b.size() - 10);
             test_write_file(p, b);
         },
         {}, 2, {"short hash array", "reason=psxtrace-error", "code=2"}},
        {"a waited row of mode 1",
         [](const std::string &p) {
             std::string v = test_read_file(p + ".vsync");
             // The leading newline pins the match to the start of a row, so row 14 or a field
             // ending in 4 cannot match.
             const size_t row = v.find("\n4 ");
             // Steps over the row number and the record number to the third field, the mode: in "4
             // 3 0 ..." it lands on the 0. This holds whatever the number of digits in the record
             // field.
             const size_t kind = v.find(' ', v.find(' ', row + 1) + 1) + 1;
             v[kind] = '1';
             test_write_file(p + ".vsync", v);
         },
         {}, 2, {"DIVERGED (schedule)", "schedule failed: VSync row 4: mode 1, tindrel called VSync(0)", "verdict: FAIL"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = s_demo.home + "/copy.trace";
        copy_trace(copy);
        if (c.damage) c.damage(copy);
        const RunResult r = run({"--psxtrace-verify", copy}, c.env);
        EXPECT_EQ(r.exit_code, c.code) << r.output;
        for (const char *line : c.lines) EXPECT_TRUE(has(r.output, line)) << line << "\n" << r.output;
    }
}

} // namespace
