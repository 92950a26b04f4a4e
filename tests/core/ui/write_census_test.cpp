// The guest write census on a kit CPU context: the range text, the rows of every kind of store,
// the overlap rule, the install and summary lines and the chaining to the callbacks found.
#include "core/host/base/env_switches.h"
#include "core/ui/write_census.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the log of guest stores to chosen address ranges. run() puts the ranges in the
// environment, installs the census on a fresh CPU context, performs a test's stores and writes the
// summary; rows() then reads the CSV file back. Installing replaces the context's store callbacks
// and the summary restores them, so stores are logged only between the two. The environment
// belongs to the whole process, so it is cleaned up after each run.
enum : uint32_t { LIVES = 0x8007582Cu, LEVEL = 0x8007596Cu };

struct Census {
    std::string path, log;
};

// Installs the census over text into a fresh folder, runs the stores, writes the summary.
Census run(const char *text, const std::function<void(CPUState *)> &stores)
{
    Census c;
    c.path = test_make_dir("census") + "/census.csv";
    // A null text removes the variable, which is a different case from a text without a valid
    // range: the first prints nothing, the second prints a message.
    if (text) setenv("TINDREL_WRITE_CENSUS", text, 1);
    else unsetenv("TINDREL_WRITE_CENSUS");
    setenv("TINDREL_WRITE_CENSUS_OUT", c.path.c_str(), 1);
    // The switches are read again after the variables are set and before the install, which needs
    // the new values. The second reread below makes the removal take effect for later tests.
    env_switches_reread();
    CPUState *cpu = gf_reset();
    c.log = test_capture_stderr([&] {
        write_census_install(cpu);
        stores(cpu);
        write_census_summary();
    });
    unsetenv("TINDREL_WRITE_CENSUS");
    unsetenv("TINDREL_WRITE_CENSUS_OUT");
    env_switches_reread();
    return c;
}

std::vector<std::string> rows(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(test_read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Ranges are plain hex with both ends included and no 0x prefix. Those before the first bad piece
// are kept and the rest is ignored, so 40..50 after a reversed pair is not taken. Of nine good
// ranges, eight fit.
TEST(WriteCensus, ParsesRangesUntilAMalformedPiece)
{
    struct Case {
        const char *text;
        std::vector<WriteCensusRange> want;
    } cases[] = {
        {"8007582c..8007582c,8007596c..8007596c", {{LIVES, LIVES}, {LEVEL, LEVEL}}},
        {"10..20,30..2f,40..50", {{0x10, 0x20}}},  // a reversed pair stops the parsing
        {"10..20,x", {{0x10, 0x20}}},
        {"0x10..20", {}},
        {"123456789..123456789", {}},              // more than 32 bits
        {"", {}},
        {"1..1,2..2,3..3,4..4,5..5,6..6,7..7,8..8,9..9", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5},
                                                        {6, 6}, {7, 7}, {8, 8}}},
    };
    for (const Case &c : cases) {
        WriteCensusRange got[WRITE_CENSUS_RANGES_MAX] = {};
        const int n = write_census_parse(c.text, got, WRITE_CENSUS_RANGES_MAX);
        ASSERT_EQ(n, (int)c.want.size()) << c.text;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(got[i].lo, c.want[i].lo) << c.text;
            EXPECT_EQ(got[i].hi, c.want[i].hi) << c.text;
        }
    }
}

TEST(WriteCensus, LogsEveryStoreToBothWordsAndChains)
{
    const Census c = run("8007582c..8007582c,8007596c..8007596c", [](CPUState *cpu) {
        cpu->gpr[31] = 0x80012345u;
        cpu->write32(cpu, LIVES, 3);
        cpu->write16(cpu, LEVEL, 0x1234);
        // The logged value is cut to the size of the store, so 0x1FF appears as 0x000000FF.
        cpu->write8(cpu, LEVEL, 0x1FF);
        cpu->write8(cpu, LEVEL + 1, 5);            // the range is the word's first byte
        // The four bytes run from 0x80075969 to 0x8007596C, so the last one touches the range. The
        // row keeps the address where the store began.
        cpu->write32(cpu, LEVEL - 3, 0xAABBCCDDu); // starts three bytes before the range
        cpu->write32(cpu, LEVEL + 4, 7);           // outside both
        // The two partial stores are logged as their whole aligned word, 0x8007582C with size 4,
        // and with the full register value. On this little-endian CPU swr at LIVES + 1 changes
        // bytes 1 to 3 and not the watched byte 0, yet it gets a row.
        cpu->swl(cpu, LIVES + 2, 0x11223344u);
        cpu->swr(cpu, LIVES + 1, 0x55667788u);
    });
    EXPECT_NE(c.log.find("[write-census] 2 range(s) -> " + c.path + "\n"), std::string::npos);
    // Eight stores were made; those at LEVEL + 1 and LEVEL + 4 miss both ranges.
    EXPECT_NE(c.log.find("[write-census] 6 rows, 0 phase marks\n"), std::string::npos);
    const std::vector<std::string> r = rows(c.path);
    const std::vector<std::string> want = {
        "vbl,seq,addr,size,value,ra,entry,phase,overlay",
        "0,0,0x8007582C,4,0x00000003,0x80012345,0x00000000,0,none",
        "0,0,0x8007596C,2,0x00001234,0x80012345,0x00000000,0,none",
        "0,0,0x8007596C,1,0x000000FF,0x80012345,0x00000000,0,none",
        "0,0,0x80075969,4,0xAABBCCDD,0x80012345,0x00000000,0,none",
        "0,0,0x8007582C,4,0x11223344,0x80012345,0x00000000,0,none",
        "0,0,0x8007582C,4,0x55667788,0x80012345,0x00000000,0,none",
    };
    EXPECT_EQ(r, want);
    // The summary put the callbacks back: a store now leaves no row and no file change.
    CPUState *cpu = gf_cpu();
    EXPECT_EQ(write_census_active(), 0);
    cpu->write32(cpu, LIVES, 9);
    EXPECT_EQ(rows(c.path).size(), want.size());
}

TEST(WriteCensus, RamMatchesAnUnwrappedRun)
{
    // The stores cover each width, and the swl and swr land inside a word, where old and new bytes
    // mix. A wrapper that passed on the aligned address or a cut value would leave different
    // memory.
    const auto stores = [](CPUState *cpu) {
        cpu->write32(cpu, LIVES, 0xDEADBEEFu);
        cpu->write16(cpu, LIVES + 4, 0xBEEF);
        cpu->write8(cpu, LEVEL, 0x42);
        cpu->swl(cpu, LEVEL + 9, 0x01020304u);
        cpu->swr(cpu, LEVEL + 14, 0x05060708u);
    };
    const auto snapshot = [] {
        std::vector<uint32_t> words;
        for (uint32_t a = LIVES; a < LEVEL + 32; a += 4) words.push_back(gf_read32(a));
        return words;
    };
    run(nullptr, stores);
    const std::vector<uint32_t> plain = snapshot();
    // This range spans all the stores above, so each one goes through the census before it reaches
    // memory.
    run("80075800..80075a00", stores);
    EXPECT_EQ(snapshot(), plain);
}

TEST(WriteCensus, WithoutARangeNothingIsWrapped)
{
    // The context is copied before run() resets and installs, which keeps the original callback
    // pointers for the comparison.
    CPUState probe = *gf_reset();
    const Census none = run("zz", [&](CPUState *cpu) {
        EXPECT_EQ(cpu->write32, probe.write32);
        EXPECT_EQ(cpu->swl, probe.swl);
    });
    EXPECT_NE(none.log.find("[write-census] TINDREL_WRITE_CENSUS=zz: no range parsed\n"),
              std::string::npos);
    EXPECT_EQ(test_read_file(none.path), "");
    const Census unset = run(nullptr, [&](CPUState *cpu) { EXPECT_EQ(cpu->write32, probe.write32); });
    EXPECT_EQ(unset.log, "");
    EXPECT_EQ(test_read_file(unset.path), "");
}

TEST(WriteCensus, AnUnopenableFileIsNotInstalled)
{
    setenv("TINDREL_WRITE_CENSUS", "10..20", 1);
    // The folder "missing" is never made, so the open fails. The install must then print this one
    // line and stay inactive, with no summary call needed to undo it.
    const std::string path = test_make_dir("census") + "/missing/census.csv";
    setenv("TINDREL_WRITE_CENSUS_OUT", path.c_str(), 1);
    env_switches_reread();
    const std::string log = test_capture_stderr([] { write_census_install(gf_reset()); });
    EXPECT_EQ(log, "[write-census] cannot open " + path + "\n");
    EXPECT_EQ(write_census_active(), 0);
    unsetenv("TINDREL_WRITE_CENSUS");
    unsetenv("TINDREL_WRITE_CENSUS_OUT");
    env_switches_reread();
}

} // namespace
