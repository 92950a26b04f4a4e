// The run logs' set-up and lines over a registered table: the hash log's header (names made
// safe for CSV, at most 128 columns), its lines against the registry's own hashes, the
// refusal without regions, and the position log.
#include "core/host/app/run_logs.h"
#include "core/host/app/state_registry.h"
#include "core/host/settings/cli.h"
#include "core/runtime/memory.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Registers small regions of guest RAM, opens the run logs on files in a fresh folder, logs one
// VBL and compares the files with expected text. Registration has to come before run_logs_open,
// which takes the hash log's columns from the registry and refuses that log when it is empty. The
// registry is shared by the whole process, so the tests that fill it empty it again at the end.
StateRegion plain(uint32_t addr, uint32_t size, const char *name)
{
    StateRegion r = {};
    r.kind = STATE_REGION_PLAIN;
    r.address = addr;
    r.size = size;
    r.name = name;
    r.ratchet = -1;
    return r;
}

struct Logs {
    HostOptions o;
    std::string dir;
    Logs()
    {
        cli_options_init(&o);
        dir = test_make_dir("run-logs");
    }
    ~Logs() { cli_options_release(&o); }
};

TEST(RunLogs, HashLogHeaderAndLines)
{
    const StateRegion rows[] = {
        plain(0x80010000u, 16, "plain"),
        plain(0x80010010u, 4, "a,b\nc\rd"),
    };
    ASSERT_EQ(host_register_state_registry(rows, 2, 0), 0);
    Logs l;
    const std::string hash = l.dir + "/hash.csv", pos = l.dir + "/pos.csv";
    // The options hold a bare pointer into the string, so hash must stay alive and unchanged while
    // they are in use.
    l.o.gameplay_hash_log = hash.c_str();
    l.o.position_log = pos.c_str();
    ASSERT_EQ(run_logs_open(&l.o, 0, 0), 0);
    // The position log reads three words at this RAM offset. The -6 shows that they are printed as
    // signed numbers.
    const uint32_t hero[3] = {5, (uint32_t)-6, 7};
    memcpy(psx_ram_base() + 0x78A58, hero, sizeof hero);
    run_logs_vbl(3, 7);
    uint64_t per_row[2];
    // Guest RAM does not change between the logged VBL and this call, so the registry's hashes
    // must equal those in the line.
    const uint64_t total = host_gameplay_hash(per_row);
    run_logs_close_vbl_logs();
    char want[256];
    snprintf(want, sizeof want, "frame,vbl,fnv1a64,plain,a_b_c_d\n3,7,%016llx,%016llx,%016llx\n",
             (unsigned long long)total, (unsigned long long)per_row[0],
             (unsigned long long)per_row[1]);
    EXPECT_EQ(test_read_file(hash), want);
    EXPECT_EQ(test_read_file(pos), "frame,vbl,x,y,z\n3,7,5,-6,7\n");
    host_register_state_registry(nullptr, 0, 0);
}

TEST(RunLogs, AtMost128RegionColumns)
{
    std::vector<StateRegion> rows;
    // Two regions more than the 128 columns allowed. Registering them still succeeds; only the
    // log's columns are cut.
    for (int i = 0; i < 130; i++) rows.push_back(plain(0x80020000u + 4u * (uint32_t)i, 4, "r"));
    ASSERT_EQ(host_register_state_registry(rows.data(), rows.size(), 0), 0);
    Logs l;
    const std::string hash = l.dir + "/hash.csv";
    l.o.gameplay_hash_log = hash.c_str();
    int rc = -1;
    const std::string err = test_capture_stderr([&] { rc = run_logs_open(&l.o, 0, 0); });
    ASSERT_EQ(rc, 0);
    EXPECT_NE(err.find("hash-log: too many regions (130 > 128); per-region columns truncated"),
              std::string::npos)
        << err;
    run_logs_vbl(1, 1);
    run_logs_close_vbl_logs();
    const std::string text = test_read_file(hash);
    const std::string header = text.substr(0, text.find('\n'));
    const std::string line = text.substr(text.find('\n') + 1);
    // The frame, vbl and total columns come before the 128 regions, so 131 columns have 130
    // commas. The data line must be cut to the same width as the header.
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 2 + 128);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 2 + 128);
    host_register_state_registry(nullptr, 0, 0);
}

TEST(RunLogs, NoRegionsNoHashLog)
{
    host_register_state_registry(nullptr, 0, 0);
    Logs l;
    const std::string hash = l.dir + "/hash.csv", pos = l.dir + "/pos.csv";
    l.o.position_log = pos.c_str();
    l.o.gameplay_hash_log = hash.c_str();
    int rc = 0;
    const std::string err = test_capture_stderr([&] { rc = run_logs_open(&l.o, 0, 0); });
    EXPECT_EQ(rc, 3);
    // The refusal is an exit code of 3 with a message, not a log without region columns.
    EXPECT_NE(err.find("gameplay-hash-log: this game registers no gameplay-state regions"),
              std::string::npos)
        << err;
    FILE *f = fopen(hash.c_str(), "r");
    EXPECT_EQ(f, nullptr) << "no file made";
    if (f) fclose(f);
    run_logs_vbl(1, 1); // the position log was closed again: nothing more is written
    // The header is there because the position log had been opened before the hash log was
    // refused.
    EXPECT_EQ(test_read_file(pos), "frame,vbl,x,y,z\n");
}

} // namespace
