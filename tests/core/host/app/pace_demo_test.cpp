// tests/core/host/app/pace_demo_test.cpp: the pace statistics and the pace log of the program
// on the demo disc: a paced headless run's log read back, the summary of paced and unpaced
// runs, the pad-read probe at the game's pad-read routine and elsewhere, and the VBL stall
// injection.
#include "tests/support/test_env.h"
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Demo {
    std::string home, program;
};
Demo s_demo;

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

std::string demo_symbol(const char *name)
{
    const RunResult r = test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"},
                                 s_demo.home);
    std::istringstream in(r.output);
    for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
        if (sym == name) return "0x" + addr.substr(addr.size() - 8);
    ADD_FAILURE() << "no symbol " << name << " in demo.elf: " << r.output;
    return "0";
}

// A headless run of 300 frames, paced unless said otherwise, with the SDK calls the runtime
// does not replace yet continuing.
RunResult run(std::vector<std::string> env, const std::vector<std::string> &extra = {},
              bool paced = true)
{
    env.push_back("TINDREL_PSYQ_STUB_CONTINUE=1");
    if (paced) env.push_back("TINDREL_FORCE_PACING=1");
    std::vector<std::string> args = {s_demo.program, "--headless", "--frame-limit", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test_run(args, s_demo.home, env);
}

struct Rec {
    uint8_t kind, sub;
    uint16_t small;
    uint32_t number;
    int64_t time, f0, f1;
};

uint16_t rd16(const std::string &s, size_t at)
{
    uint16_t v;
    memcpy(&v, s.data() + at, 2);
    return v;
}
uint32_t rd32(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}
int64_t rd64(const std::string &s, size_t at)
{
    int64_t v;
    memcpy(&v, s.data() + at, 8);
    return v;
}

std::vector<Rec> records(const std::string &log)
{
    std::vector<Rec> out;
    if (log.size() < 64) return out;
    for (size_t at = rd32(log, 8); at + 64 <= log.size(); at += 64)
        out.push_back({(uint8_t)log[at], (uint8_t)log[at + 1], rd16(log, at + 2), rd32(log, at + 4),
                       rd64(log, at + 8), rd64(log, at + 16), rd64(log, at + 24)});
    return out;
}

class PaceDemo : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        const std::string cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
        s_demo.home = test_make_dir("pacedemo");
        s_demo.program = test_install_program(s_demo.home);
        const RunResult first =
            test_run({s_demo.program, "--headless", "--frame-limit", "1", "--ingest", cue},
                     s_demo.home, {"TINDREL_PSYQ_STUB_CONTINUE=1"});
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
};

// A paced run writes the header, its environment and one record per VBL, with clock syncs and
// sleeps among them; the exit summary counts the paced VBLs.
TEST_F(PaceDemo, PacedRunWritesTheLog)
{
    const std::string path = test_make_dir("paced") + "/p.tdpl";
    const RunResult r = run({}, {"--pace-log", path});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string log = test_read_file(path);
    ASSERT_GE(log.size(), 64u);
    EXPECT_EQ(log.substr(0, 4), "TDPL");
    EXPECT_EQ(rd32(log, 4), 2u);
    EXPECT_EQ(rd32(log, 12), 64u);
    EXPECT_EQ(rd64(log, 40), 2250000);
    EXPECT_EQ(rd64(log, 48), 37609);
    EXPECT_EQ(rd64(log, 56), 2);
    const uint32_t first = rd32(log, 8);
    ASSERT_EQ(first, 64 + rd64(log, 16));
    ASSERT_LE(first, log.size());
    const std::string env = log.substr(64, first - 64);
    EXPECT_TRUE(has(env, "\nheadless=1\n")) << env;
    EXPECT_TRUE(has(env, "\nvirtual_clock=0\n")) << env;
    EXPECT_EQ((log.size() - first) % 64, 0u);
    int vbls = 0, syncs = 0, sleeps = 0;
    for (const Rec &x : records(log)) {
        vbls += x.kind == 1;
        syncs += x.kind == 7;
        sleeps += x.kind == 8;
    }
    EXPECT_GE(vbls, 300);
    EXPECT_GE(syncs, 1);
    EXPECT_GE(sleeps, 1);
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(pace: wrote \d+ record\(s\))")))
        << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(pace: \d+ VBL \(\d+ paced, )")))
        << r.output;
    const RunResult dump = test_run({test_binary_dir() + "/tools/pace-dump/pace-dump", path},
                                    s_demo.home);
    EXPECT_EQ(dump.exit_code, 0) << dump.output.substr(0, 2000);
    EXPECT_TRUE(has(dump.output, " vbl t=")) << dump.output.substr(0, 2000);
}

// On the reference renderer every submitted frame is one canonical present (the demo submits
// every second VBL) and nothing is presented in between.
TEST_F(PaceDemo, CanonicalPresentPerSubmittedFrame)
{
    const std::string path = test_make_dir("presents") + "/p.tdpl";
    const RunResult r = run({}, {"--pace-log", path});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    int canonical = 0, other = 0;
    for (const Rec &x : records(test_read_file(path))) {
        if (x.kind != 2) continue;
        (x.sub == 0 ? canonical : other)++;
    }
    EXPECT_GE(canonical, 140);
    EXPECT_LE(canonical, 160);
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(has(r.output, "; " + std::to_string(canonical) + "+0+0 present;")) << r.output;
}

TEST_F(PaceDemo, UnpacedRunSaysSo)
{
    const RunResult r = run({}, {}, false);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "pace: unpaced (")) << r.output;
}

// The probe at the game's pad-read address finds the demo's pad-read routine, entered once a
// frame while the game plays: one read in each VBL that has one, each logged inside its VBL's
// window after that VBL's start and counted in that VBL's record. A frame that enters a scene
// reads again after the load (the first title and the title's timeout here). Armed at another
// function (the demo's pad_update, which the routine calls) it counts reads too; armed at an
// address no function starts at it is never reached.
TEST_F(PaceDemo, PadReadProbe)
{
    const std::string path = test_make_dir("padread") + "/p.tdpl";
    const RunResult game = run({}, {"--pace-log", path});
    ASSERT_EQ(game.exit_code, 0) << game.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(game.output, m, std::regex(R"(pad read: (\d+) in (\d+) VBL\(s\), <=)")))
        << game.output;
    const int reads = std::stoi(m[1].str()), read_vbls = std::stoi(m[2].str());
    EXPECT_GE(read_vbls, 100) << m[0];
    std::map<uint32_t, int> counted, logged;
    int rows = 0;
    for (const Rec &x : records(test_read_file(path))) {
        if (x.kind == 1 && x.small) counted[x.number] = x.small;
        if (x.kind != 10) continue;
        rows++;
        SCOPED_TRACE("pad read in VBL " + std::to_string(x.number));
        EXPECT_EQ(x.sub, 0);
        EXPECT_EQ(x.small, ++logged[x.number]);
        EXPECT_GT(x.f0, 0);
        EXPECT_GE(x.time, x.f0);
        if (x.f1) {
            EXPECT_GE(x.time, x.f1);
        }
    }
    EXPECT_EQ(rows, reads);
    EXPECT_EQ((int)logged.size(), read_vbls);
    EXPECT_EQ(counted, logged);
    int again = 0;
    for (const auto &v : logged) {
        EXPECT_LE(v.second, 2) << "VBL " << v.first;
        again += v.second > 1;
    }
    EXPECT_LE(again, 2);

    const RunResult at_pad = run({"TINDREL_PAD_READ_PC=" + demo_symbol("pad_update")});
    ASSERT_EQ(at_pad.exit_code, 0) << at_pad.output;
    ASSERT_TRUE(std::regex_search(at_pad.output, m, std::regex(R"(pad read: (\d+) in (\d+) VBL\(s\))")))
        << at_pad.output;
    EXPECT_GE(std::stoi(m[2].str()), 100) << m[0];
    EXPECT_GE(std::stoi(m[1].str()), std::stoi(m[2].str()));

    const RunResult inside = run({"TINDREL_PAD_READ_PC=0x80053C6C"});
    ASSERT_EQ(inside.exit_code, 0) << inside.output;
    EXPECT_TRUE(has(inside.output, "pad read: NEVER (probe armed)")) << inside.output;
}

// Every fifth paced VBL is stalled 2 ms before its start time is taken, and no VBL starts
// before its deadline: at least a fifth of them start 2 ms or more late.
TEST_F(PaceDemo, InjectedStalls)
{
    const std::string path = test_make_dir("inject") + "/p.tdpl";
    const RunResult r = run({"TINDREL_PACE_INJECT_US=2000,5"}, {"--pace-log", path});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "INJECTING a 2000 us stall every 5 paced VBL — instrument "
                              "calibration only, never a play path"))
        << r.output;
    int paced = 0, late = 0;
    for (const Rec &x : records(test_read_file(path))) {
        if (x.kind != 1 || !x.f0 || (x.sub & 2)) continue;
        paced++;
        late += x.time - x.f0 >= 2000000;
    }
    EXPECT_GE(paced, 250);
    EXPECT_GE(late * 5, paced) << late << " of " << paced;
}

} // namespace
