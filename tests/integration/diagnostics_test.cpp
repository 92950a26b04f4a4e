// The run diagnostics on the demo disc as users run them: the gameplay-hash log against a
// hash computed apart from the program over the RAM dump, two runs that agree, the dumps that
// seed a new run, the write trace of the hero-drawing routine, the position, VRAM, present
// sequence, frame-time and profiler outputs, outputs that cannot be opened, a game without a
// state table, and the crash report of a fault and of a stack overflow.
#include "tests/support/test_env.h"
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the installed program as a child process and judges it by its exit code, its printed text
// and the files it leaves. Install prepares a private copy with the demo ingested, and its run
// method adds the headless and silent-audio settings to the arguments a test gives. The
// Diagnostics tests share one such install, made before the first of them, while the test that
// deletes the region table makes its own. Small text helpers cut the CSV logs into lines and
// columns, and outside tools supply the values to compare with: a Python script for the state hash
// and nm for a symbol's address.
bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

// A newline at the end of the text adds no empty last line, so size() is the header plus the rows
// in a log that ends in one.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Splits on bare commas, with no quoting. An empty last column is dropped: "a,b," gives two
// fields, so a column count checked with this also notices a row cut off after a comma.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    return out;
}

// Copies eight bytes in the host's own order, which reads a little-endian field correctly on a
// little-endian host only. There is no bounds check: the caller must know that at + 8 lies within
// the string. memcpy allows any alignment.
uint64_t le64(const std::string &b, size_t at)
{
    uint64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
}

const std::vector<std::string> QUIET = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};

// A program installed in a folder of its own, with the demo ingested and its module built.
struct Install {
    std::string home, program, dir;

    // Returns void because ASSERT_EQ needs that. The one-frame run with --ingest does the slow
    // preparation here, so that later runs can go without naming a disc.
    void make(const char *stem)
    {
        home = test_make_dir(stem);
        program = test_install_program(home);
        dir = fs::path(program).parent_path().string();
        const RunResult r = run({"--ingest", test_demo_dir() + "/demo.cue", "--frame-limit", "1"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    // Takes args by value since it puts the program and --headless in front of them. The caller's
    // environment entries come after the quiet audio ones.
    RunResult run(std::vector<std::string> args, const std::vector<std::string> &env = {}) const
    {
        args.insert(args.begin(), {program, "--headless"});
        std::vector<std::string> e = QUIET;
        e.insert(e.end(), env.begin(), env.end());
        return test_run(args, home, e);
    }
    // The table lies beside the installed program, so deleting it touches this install alone.
    std::string regions() const { return dir + "/recomp/manifest/gameplay_state_regions.toml"; }
};

class Diagnostics : public testing::Test {
  protected:
    // Called once by GoogleTest before the suite's first test. The install is therefore shared,
    // and a test here must not change its files in a way another test would notice.
    static void SetUpTestSuite() { s_install.make("diagnostics"); }
    static Install s_install;
};
Install Diagnostics::s_install;

// Gives the first line the script prints, which has to have the form of a hash log row without its
// first two columns: the total, then the regions' hashes.
std::string python_hash(const std::string &ram, const std::string &regions)
{
    const RunResult r = test_run({"/usr/bin/python3", test_source_dir() + "/tests/integration/gameplay_hash.py",
                                  ram, regions},
                                 test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output.substr(0, r.output.find('\n'));
}

TEST_F(Diagnostics, HashLogMatchesTheDumpRunsAgreeAndTheDumpsSeedARun)
{
    const std::string a = test_make_dir("run-a"), b = test_make_dir("run-b");
    // Both runs get the same options apart from the folder, so their logs can be compared byte for
    // byte. The limit of 505 leaves room for the dump at 500 and the trace up to 502.
    auto args = [](const std::string &d) {
        return std::vector<std::string>{"--frame-limit", "505", "--gameplay-hash-log", d + "/hash.csv",
                                        "--position-log", d + "/pos.csv", "--ram-dump-on-frame", "500",
                                        "--ram-dump-output", d + "/ram.bin", "--halt-cpu-dump-output",
                                        d + "/cpu.bin"};
    };
    const RunResult ra = s_install.run(args(a), {"TINDREL_WRITE_TRACE_FRAMES=500-502",
                                                 "TINDREL_WRITE_TRACE_PATH=" + a + "/trace.csv"});
    ASSERT_EQ(ra.exit_code, 0) << ra.output;
    EXPECT_TRUE(has(ra.output, "wrote 2097152 bytes to " + a + "/ram.bin on frame 500 (target=500)"))
        << ra.output;
    EXPECT_TRUE(has(ra.output, "cpu wrote 528 bytes to " + a + "/cpu.bin (sp=0x")) << ra.output;
    EXPECT_EQ(fs::file_size(a + "/ram.bin"), 2097152u);
    EXPECT_EQ(fs::file_size(a + "/cpu.bin"), 528u);

    // The header names every region; frame 500's total is the hash of the dump taken then.
    const std::vector<std::string> hash = lines_of(test_read_file(a + "/hash.csv"));
    // More than 500 lines means the header and at least 500 rows.
    ASSERT_GT(hash.size(), 500u);
    const std::vector<std::string> header = fields(hash[0]);
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(header[0] + "," + header[1] + "," + header[2], "frame,vbl,fnv1a64");
    for (const char *name : {"g_game", "g_vbl_count", "s_fb", "s_level_file", "s_level"})
        EXPECT_NE(std::find(header.begin(), header.end(), name), header.end()) << name;
    std::string line500;
    // The prefix must stand at position 0, so "1500," or a 500 in a later column does not match.
    for (const std::string &l : hash)
        if (l.rfind("500,", 0) == 0) line500 = l;
    ASSERT_FALSE(line500.empty());
    const std::vector<std::string> cols = fields(line500);
    EXPECT_EQ(cols.size(), header.size());
    // Skips the frame and vbl columns by finding the second comma: "500,498,ab,cd" leaves "ab,cd".
    EXPECT_EQ(line500.substr(line500.find(',', line500.find(',') + 1) + 1),
              python_hash(a + "/ram.bin", s_install.regions()))
        << "the total and every region's own hash";

    // The hero record the level writes each frame: the cube stands at the origin.
    const std::vector<std::string> pos = lines_of(test_read_file(a + "/pos.csv"));
    ASSERT_GT(pos.size(), 400u);
    EXPECT_EQ(pos[0], "frame,vbl,x,y,z");
    EXPECT_EQ(fields(pos.back()).size(), 5u);
    EXPECT_EQ(pos.back().substr(pos.back().size() - 6), ",0,0,0");

    // The write trace: each call to the routine in ticks 500 to 502 first stores the hero's
    // three words, then writes its known packet (the colour word naming 0x80023AC4) and moves
    // the primitive cursor on.
    const std::vector<std::string> trace = lines_of(test_read_file(a + "/trace.csv"));
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(trace[0], "frame,call,addr,value,t9,at,t8");
    const char *addrs[] = {"0x80078A58", "0x80078A5C", "0x80078A60"};
    // Keyed by frame and call number, as the frame alone would mix several calls. Rows are
    // appended in file order, which the check of the first three writes depends on.
    std::map<std::pair<int, int>, std::vector<std::vector<std::string>>> calls;
    for (size_t i = 1; i < trace.size(); i++) {
        SCOPED_TRACE(trace[i]);
        const std::vector<std::string> f = fields(trace[i]);
        ASSERT_EQ(f.size(), 7u);
        const int frame = std::stoi(f[0]);
        EXPECT_GE(frame, 500);
        EXPECT_LE(frame, 502);
        calls[{frame, std::stoi(f[1])}].push_back(f);
    }
    EXPECT_FALSE(calls.empty());
    for (const auto &[call, writes] : calls) {
        SCOPED_TRACE(std::to_string(call.first) + "," + std::to_string(call.second));
        // Stops here on a short call, since the loop below indexes the first three writes
        // directly.
        ASSERT_GE(writes.size(), 3u);
        for (size_t k = 0; k < 3; k++) EXPECT_EQ(writes[k][2], addrs[k]);
        // Looks through all of the call's writes, whatever their order. Column 3 is the value and
        // column 2 the address.
        const auto wrote = [&](size_t column, const char *value) {
            return std::any_of(writes.begin(), writes.end(),
                               [&](const std::vector<std::string> &w) { return w[column] == value; });
        };
        EXPECT_TRUE(wrote(3, "0x205A3AC4")) << "the known packet";
        EXPECT_TRUE(wrote(2, "0x800757B0")) << "the primitive cursor";
    }

    // A second run keeps the same logs; its trace path is a symbolic link, which is refused.
    const std::string target = b + "/keep.txt";
    // Known content in the link's target shows a write or a truncation made through the link.
    test_write_file(target, "unchanged\n");
    ASSERT_EQ(symlink(target.c_str(), (b + "/trace.csv").c_str()), 0);
    const RunResult rb = s_install.run(args(b), {"TINDREL_WRITE_TRACE_FRAMES=500-502",
                                                 "TINDREL_WRITE_TRACE_PATH=" + b + "/trace.csv"});
    // A refused trace path is only reported and the run still ends with 0, unlike the outputs that
    // stop a run with exit code 3.
    ASSERT_EQ(rb.exit_code, 0) << rb.output;
    // Run a wrote a trace and run b could not, so equal logs also show that tracing leaves the
    // hashed state alone.
    EXPECT_EQ(test_read_file(b + "/hash.csv"), test_read_file(a + "/hash.csv"));
    EXPECT_EQ(test_read_file(b + "/pos.csv"), test_read_file(a + "/pos.csv"));
    EXPECT_EQ(test_read_file(target), "unchanged\n");
    EXPECT_TRUE(has(rb.output, "cannot open " + b + "/trace.csv")) << rb.output;

    // The dumps boot a run of their own.
    const RunResult rc = s_install.run({"--frame-limit", "20", "--seed-ram", a + "/ram.bin",
                                        "--seed-cpu", a + "/cpu.bin"});
    EXPECT_EQ(rc.exit_code, 0) << rc.output;
    EXPECT_TRUE(has(rc.output, "g_ram primed from " + a + "/ram.bin (2097152 bytes)")) << rc.output;
    // The count is the new run's own: 20 frames, not 500 and 20.
    EXPECT_TRUE(has(rc.output, "tindrel-exit: reason=frame-limit frames=20")) << rc.output;
}

TEST_F(Diagnostics, VramPresentSequenceFrameTimeAndProfilerOutputs)
{
    const std::string d = test_binary_dir() + "/test-pictures/diagnostics";
    // The folder outlives the test, and pictures from an earlier run would spoil the count of
    // three below.
    fs::remove_all(d);
    fs::create_directories(d);
    const RunResult r = s_install.run(
        {"--frame-limit", "460", "--screenshot-presents-start", "400", "--screenshot-presents-count",
         "3", "--screenshot-output", d + "/present-{n}-{p}.png", "--frame-time-log", d + "/ft.bin",
         "--profile-out", d + "/trace.tdpr"},
        {"TINDREL_VRAM_DUMP=" + d + "/vram.bin", "TINDREL_VRAM_DUMP_FRAME=450"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // 1024 x 512 pixels of two bytes are 1048576 bytes.
    EXPECT_EQ(fs::file_size(d + "/vram.bin"), 1048576u);
    // The text ends at "45", so any frame from 450 to 459 satisfies it, not only the requested
    // 450.
    EXPECT_TRUE(has(r.output, "wrote " + d + "/vram.bin (1024x512 u16) on frame 45")) << r.output;
    int pictures = 0;
    for (const auto &e : fs::directory_iterator(d))
        pictures += e.path().filename().string().rfind("present-", 0) == 0;
    EXPECT_EQ(pictures, 3);
    EXPECT_TRUE(has(r.output, "present sequence: 3 captured, 0 native-intermediate, extent "))
        << r.output;
    EXPECT_TRUE(has(r.output, " (VACUOUS: no intermediate)")) << r.output;
    EXPECT_TRUE(has(r.output, "kind=refcore-canonical")) << r.output;

    // One record per canonical present (one per tick) against the tick period.
    const std::string ft = test_read_file(d + "/ft.bin");
    // A 32-byte header and at least three records of 32 bytes, 128 bytes in all. This also keeps
    // the unsigned size - 32 below from wrapping.
    ASSERT_GE(ft.size(), 32u + 3u * 32u);
    EXPECT_EQ(ft.substr(0, 4), "TFTL");
    EXPECT_EQ(le64(ft, 8), 33430222u);
    EXPECT_EQ((ft.size() - 32) % 32, 0u);
    const size_t records = (ft.size() - 32) / 32;
    EXPECT_GT(records, 200u);
    // Each record has a time at its byte 16. For i = 1 the offsets are 80 and 48, and the
    // difference must be exactly the period given in the header.
    for (size_t i = 1; i < records; i++)
        ASSERT_EQ(le64(ft, 32 + 32 * i + 16) - le64(ft, 32 + 32 * (i - 1) + 16), 33430222u) << i;
    EXPECT_TRUE(has(r.output, "closed: " + std::to_string(records) + " records")) << r.output;
    EXPECT_EQ(test_read_file(d + "/trace.tdpr").substr(0, 4), "TDPR");
}

TEST_F(Diagnostics, AnOutputThatCannotBeOpenedStopsTheRunBeforeItStarts)
{
    // The parent folder is never created, so opening the path for writing fails.
    const std::string missing = test_make_dir("no-outputs") + "/missing-folder/out";
    const struct {
        const char *option;
        const char *line;
    } cases[] = {
        {"--position-log", "position-log: fopen "},
        {"--gameplay-hash-log", "gameplay-hash-log: fopen "},
        {"--frame-time-log", "frame-time-log: fopen "},
        {"--profile-out", "[profile] "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        const RunResult r = s_install.run({"--frame-limit", "5", c.option, missing});
        EXPECT_EQ(r.exit_code, 3) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        // The exit line is printed by runs that got going, so its absence shows that the refusal
        // came first.
        EXPECT_FALSE(has(r.output, "tindrel-exit:")) << "no pass ran: " << r.output;
    }
}

TEST(DiagnosticsWithoutTable, TheHashLogRefusesAGameWithoutRegions)
{
    Install bare;
    bare.make("diagnostics-bare");
    // remove returns false when there was no file, so this also proves that the install had a
    // table to lose.
    ASSERT_TRUE(fs::remove(bare.regions()));
    // The log's folder exists, which leaves the absent table as the reason for exit code 3.
    const RunResult r = bare.run({"--frame-limit", "5", "--gameplay-hash-log",
                                  test_make_dir("bare") + "/hash.csv"});
    EXPECT_EQ(r.exit_code, 3) << r.output;
    EXPECT_TRUE(has(r.output, "this game registers no gameplay-state regions (no "
                              "games/<game>/manifest/gameplay_state_regions.toml); a hash over "
                              "zero regions is vacuous"))
        << r.output;
}

// Reads nm's output as triples of address, kind and name, so a line with fewer words would shift
// the ones after it. The last eight digits are kept, which turns a sign-extended ffffffff80012345
// into 0x80012345. An unknown name fails the test, yet still returns a string for the caller to
// use.
std::string demo_symbol(const char *name)
{
    const RunResult r =
        test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"}, test_home());
    std::istringstream in(r.output);
    for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
        if (sym == name) return "0x" + addr.substr(addr.size() - 8);
    ADD_FAILURE() << "no symbol " << name << " in demo.elf";
    return "0";
}

TEST_F(Diagnostics, CrashReportsOnTheTerminalAndInTheLog)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    const RunResult segv = s_install.run({cue, "--test-segv"});
    // 139 is 128 + 11, the shell's form of an end by SIGSEGV.
    EXPECT_EQ(segv.exit_code, 139) << segv.output;
    const size_t at = segv.output.find("log file: ");
    ASSERT_NE(at, std::string::npos) << segv.output;
    // The path lies between "log file: ", ten characters long, and " (build".
    const std::string path = segv.output.substr(at + 10, segv.output.find(" (build", at) - at - 10);
    const std::string log = test_read_file(path);
    // The same texts must be in both places, as a report on the terminal alone would be lost to a
    // user who sends the log.
    for (const std::string &text :
         {std::string("=== tindrel crash: EXCEPTION_ACCESS_VIOLATION (0xC0000005) thread="),
          std::string(" (main) ===\n"), std::string("  fault addr=0x10 kind=write\n"),
          std::string("  host RIP=0x"), std::string("  pc=0x"), std::string("  v0=0x"),
          std::string("  guest pc = _start+0x0\n"), std::string("  guest ra = 0xBFC03D60 (no symbol)\n")}) {
        EXPECT_TRUE(has(segv.output, text)) << text << "\n" << segv.output;
        EXPECT_TRUE(has(log, text)) << text << "\n" << log;
    }
    // Starts the demo's fail_recurse directly by its address. The overflow must be reported as
    // such and not as an access violation, although both end with 139. Failure messages are cut to
    // 4000 characters to keep a long output readable.
    const RunResult deep = s_install.run({cue, "--test-recomp-call", demo_symbol("fail_recurse")});
    EXPECT_EQ(deep.exit_code, 139) << deep.output.substr(0, 4000);
    EXPECT_TRUE(has(deep.output, "=== tindrel crash: EXCEPTION_STACK_OVERFLOW (0xC00000FD) thread="))
        << deep.output.substr(0, 4000);
}

} // namespace
