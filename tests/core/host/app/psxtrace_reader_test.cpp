// The reference trace reader: every refusal of the open with its message (nothing left open,
// no schedule loaded), and the verifier's steps: the heal window of a CD-load transient, a
// neutral region, the VBL policies, an early end, a cut record and a header that claims more
// records than the file holds.
#include "core/host/app/psxtrace_reader.h"
#include "core/host/app/ref_schedule.h"
#include "core/host/app/state_registry.h"
#include "core/host/base/env_switches.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/core/host/app/psxtrace_trace.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// Builds traces in memory, writes them to a scratch directory and feeds them to the one reader `r`
// of the fixture, then checks return codes, reader fields and stderr. The tests leave the hashed
// RAM alone, so the hashes taken in SetUp fit every record, and a divergence is made by flipping
// bits in the trace. The registered table, the loaded schedule, the environment switches and the
// VBL count are process-wide, which is why SetUp and TearDown both reset state. Loops that open a
// trace successfully in each case close the reader before the next one.
constexpr uint64_t LAYOUT = 0x1122334455667788ull;

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

StateRegion region(const char *name, uint32_t addr)
{
    StateRegion r = {};
    r.kind = STATE_REGION_PLAIN;
    r.address = addr;
    r.size = 16;
    r.name = name;
    // Zeroing the struct would leave 0 here, so the -1 has to be set by hand.
    r.ratchet = -1;
    return r;
}

// Three regions: a CD-load transient, a gameplay-neutral one and a plain one.
StateRegion s_rows[3];

class PsxtraceReader : public testing::Test {
  protected:
    std::string dir;
    uint64_t per[3] = {};
    uint64_t total = 0;
    // Starts zeroed, and psxtrace_close() is called on it in that state by the loops' first pass,
    // so closing a reader that was never opened has to work.
    PsxTraceReader r = {};

    void SetUp() override
    {
        dir = test_make_dir("psxtrace");
        s_rows[0] = region("t", 0x80010000u);
        s_rows[0].cd_transient = 1;
        s_rows[1] = region("n", 0x80010100u);
        s_rows[1].gameplay_neutral = 1;
        s_rows[2] = region("p", 0x80010200u);
        // Must come before the hashing below, which covers the registered regions. LAYOUT is also
        // what base() puts into the trace, so the table hashes agree unless a case changes one.
        ASSERT_EQ(host_register_state_registry(s_rows, 3, LAYOUT), 0);
        psxtrace_schedule_reset();
        // Values inherited from the shell would change the policy or the heal window, so they are
        // dropped before the switches are read again.
        unsetenv("TINDREL_PSXTRACE_VBL_POLICY");
        unsetenv("TINDREL_PSXTRACE_HEAL_WINDOW");
        env_switches_reread();
        psx_vbl_reset();
        total = host_gameplay_hash(per);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT, so a trace left open in mid-test is still
        // closed here.
        psxtrace_close(&r);
        psxtrace_schedule_reset();
        host_register_state_registry(nullptr, 0, 0);
        // The policy tests leave this variable set after their last case. The reread has to
        // follow, or the switches could keep the old value.
        unsetenv("TINDREL_PSXTRACE_VBL_POLICY");
        env_switches_reread();
    }
    TestTrace base() const
    {
        TestTrace t;
        // Same names in the same order as s_rows: the reader compares them one by one with the
        // registered table.
        t.names = {"t", "n", "p"};
        t.table_hash = LAYOUT;
        return t;
    }
    // A record that matches this run's RAM, with the given frame and stamp.
    TestTraceRecord match(uint32_t frame, uint32_t stamp) const
    {
        // The frame and stamp are free to choose while total and the hashes stay those of the
        // present RAM, so an unedited record never diverges by its hashes.
        return {frame, stamp, 0x80001000u, total, {per[0], per[1], per[2]}};
    }
    std::string write(const TestTrace &t, const char *name = "t.trace")
    {
        const std::string path = dir + "/" + name;
        test_write_file(path, t.bytes());
        return path;
    }
    int open(const std::string &path, std::string *err = nullptr)
    {
        int rc = 0;
        // The output is captured even when the caller does not want it, which keeps the expected
        // refusals out of the test log.
        const std::string e = test_capture_stderr([&] { rc = psxtrace_open(&r, path.c_str()); });
        if (err) *err = e;
        return rc;
    }
};

// The header is 36 bytes, the names of "t", "n" and "p" 6, the table hash 8.
TEST_F(PsxtraceReader, RefusalsNameTheirCause)
{
    // The `keep` sizes follow from the layout: 20 ends inside the 36-byte header, 38 inside the
    // names (36 to 41), 45 inside the table hash (42 to 49), and 50 exactly where the build block
    // would start. Longer names or a new block in base() would move these limits.
    const struct {
        const char *what, *policy;
        void (*edit)(TestTrace &t);
        size_t keep; // bytes of the file kept (0: all)
        // Null marks the bad-magic case: the loop then spoils byte 0 and expects the message that
        // carries the file name.
        const char *message;
    } cases[] = {
        {"bad magic", nullptr, [](TestTrace &) {}, 0, nullptr},
        {"short header", nullptr, [](TestTrace &) {}, 20, "short header"},
        {"version 3", nullptr, [](TestTrace &t) { t.version = 3; }, 0,
         "unsupported version 3 (wanted 2 — rebuild trace)"},
        {"ram size", nullptr, [](TestTrace &t) { t.ram_size = 0x100000; }, 0,
         "unexpected ram_size 0x100000"},
        {"region count 0", nullptr, [](TestTrace &t) { t.region_count = 0; }, 0,
         "region_count 0 — a trace over no regions verifies nothing"},
        {"region count 129", nullptr, [](TestTrace &t) { t.region_count = 129; }, 0,
         "region_count 129 > max 128"},
        {"flag bit 5", nullptr, [](TestTrace &t) { t.flags |= 0x20; }, 0,
         "header flags 0x34 carry bits this reader does not know (0x20); its header blocks "
         "would misalign the records"},
        {"64-byte name", nullptr, [](TestTrace &t) { t.names[1] = std::string(64, 'x'); }, 0,
         "region 1 name is 64 bytes, max 63"},
        {"names end before every region has one", nullptr,
         [](TestTrace &t) { t.names.pop_back(), t.region_count = 3; }, 0, "truncated names blob"},
        {"names blob cut by the end of the file", nullptr, [](TestTrace &) {}, 38,
         "truncated names blob"},
        {"table-hash block cut", nullptr, [](TestTrace &) {}, 45, "truncated table-hash block"},
        {"build block cut", nullptr, [](TestTrace &t) { t.flags |= PSXTRACE_FLAG_BUILD; }, 50,
         "truncated scm-hash block"},
        {"zstd payloads", nullptr,
         [](TestTrace &t) { t.flags |= PSXTRACE_FLAG_ZSTD | PSXTRACE_FLAG_RAM; }, 0,
         "zstd RAM payloads not yet supported in C reader"},
        {"unknown VBL policy", "fast", [](TestTrace &) {}, 0,
         "TINDREL_PSXTRACE_VBL_POLICY=fast: wanted exact or log"},
        {"exact policy without stamps", "exact",
         [](TestTrace &t) { t.flags &= ~PSXTRACE_FLAG_VBL; }, 0,
         "TINDREL_PSXTRACE_VBL_POLICY=exact but the trace carries no VBL stamps — recapture"},
        {"region count mismatch", nullptr, [](TestTrace &t) { t.names.pop_back(); }, 0,
         "trace region_count=2 but tindrel has 3 — manifest mismatch (rebuild trace from same "
         "manifest)"},
        {"name mismatch", nullptr, [](TestTrace &t) { t.names[2] = "q"; }, 0,
         "region 2 is \"q\" in the trace but \"p\" in the registered table — manifest differs "
         "from capture"},
        {"table hash mismatch with equal names", nullptr, [](TestTrace &t) { t.table_hash = 1; },
         0,
         "table hash 0x0000000000000001 but the registered table is 0x1122334455667788 — "
         "manifest differs from capture"},
        {"no table-hash block", nullptr,
         [](TestTrace &t) { t.flags &= ~PSXTRACE_FLAG_TABLE_HASH; }, 0,
         "no table-hash block (captured before the module read its table from the manifest) — "
         "recapture"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.policy)
            setenv("TINDREL_PSXTRACE_VBL_POLICY", c.policy, 1);
        else
            unsetenv("TINDREL_PSXTRACE_VBL_POLICY");
        // The environment has just changed in either branch, so the switches are read again before
        // the open.
        env_switches_reread();
        TestTrace t = base();
        // One matching record, so that the case's own edit is the only thing wrong with the trace.
        t.records = {match(1, 10)};
        c.edit(t);
        std::string bytes = t.bytes();
        // Spoiling and cutting work on the finished bytes, so they come after edit() and bytes(),
        // which would otherwise write a whole header again.
        if (!c.message) bytes[0] = 'X';
        if (c.keep) bytes.resize(c.keep);
        const std::string path = dir + "/refused.trace";
        test_write_file(path, bytes);
        // A sidecar beside it: a refusal after the schedule loaded must unload it again.
        test_write_file(path + ".srand", "psxtrace-srand\n0 0 0 1\n");
        std::string err;
        EXPECT_EQ(open(path, &err), -1);
        EXPECT_TRUE(has(err, c.message ? c.message : "refused.trace: bad magic")) << err;
        // This loop never closes `r`, so a refused open has to release what it took and leave both
        // pointers null for the next pass.
        EXPECT_EQ(r.file, nullptr);
        EXPECT_EQ(r.ram, nullptr);
        EXPECT_FALSE(psxtrace_schedule_active());
    }
}

TEST_F(PsxtraceReader, OpensAMatchingTraceAndHandsItsStampsToTheSchedule)
{
    TestTrace t = base();
    // The flag adds the build block, from which the "build=test" part of the expected line comes.
    t.flags |= PSXTRACE_FLAG_BUILD;
    t.records = {match(1, 10), match(2, 12), match(3, 14)};
    const std::string path = write(t);
    // One row is enough to make the schedule active: record 1, mode 0, a wait from VBLANK 10 to
    // 12. No policy is set in the environment, so the exact policy checked below comes from the
    // schedule and the stamps.
    test_write_file(path + ".vsync", "psxtrace-vsync\n0 1 0 10 12 0 0 0\n");
    std::string err;
    ASSERT_EQ(open(path, &err), 0) << err;
    EXPECT_TRUE(has(err, "anchor_pc=0x80001000 table=0x1122334455667788 build=test")) << err;
    EXPECT_EQ(r.record_count, 3u);
    EXPECT_EQ(r.policy, PSXTRACE_VBL_EXACT) << "a schedule over a stamped trace is exact";
    uint32_t stamp = 0;
    // Indexes count from 0: 2 is the third record, stamped 14, and 3 is already past the end,
    // which gives 0 instead of a stamp.
    EXPECT_EQ(psxtrace_anchor_stamp(2, &stamp), 1);
    EXPECT_EQ(stamp, 14u);
    EXPECT_EQ(psxtrace_anchor_stamp(3, &stamp), 0);
}

TEST_F(PsxtraceReader, AHugeRecordCountClaimAllocatesOnlyWhatTheFileHolds)
{
    TestTrace t = base();
    t.records = {match(1, 10), match(2, 12)};
    // A record with three regions takes 28 + 24 = 52 bytes, so the claim stands for about 223 GB.
    // The count has to come from the file's size instead, which holds two.
    t.count_override = 0xFFFFFFFFu;
    ASSERT_EQ(open(write(t)), 0);
    EXPECT_EQ(r.record_count, 2u);
    EXPECT_EQ(r.stamp_count, 2u);
}

// A transient opened at frame F heals at any frame up to F + 601; at F + 601 a difference is
// a hard failure.
TEST_F(PsxtraceReader, TransientHealsInsideTheWindowOnly)
{
    const uint32_t F = 10;
    // With F = 10 the window ends at frame 611. In the second case frames 10 to 610 differ and 611
    // agrees, which still heals; in the third 611 differs too, and the agreeing frame 612 comes
    // too late.
    const struct {
        const char *what;
        uint32_t last_differing; // frames F..last_differing differ, the next one agrees
        bool hard;
    } cases[] = {
        {"healed at F + 1", F, false},
        {"healed at F + 601", F + 600, false},
        {"still differing at F + 601", F + 601, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psxtrace_close(&r);
        TestTrace t = base();
        // The records carry stamp 0 throughout, so the flag that announces stamps is taken off and
        // no VBL deltas are judged.
        t.flags &= ~PSXTRACE_FLAG_VBL;
        t.records.push_back(match(F - 1, 0));
        for (uint32_t f = F; f <= c.last_differing; f++) {
            TestTraceRecord x = match(f, 0);
            // Flips one bit of region 0, the CD-load transient, and leaves the total as it was.
            // The region's own hash must be enough to open the burst.
            x.hashes[0] ^= 1;
            t.records.push_back(x);
        }
        t.records.push_back(match(c.last_differing + 1, 0));
        ASSERT_EQ(open(write(t)), 0);
        std::string err = test_capture_stderr([&] {
            // The loop runs until a step returns something other than 1, so it covers the end of
            // the trace as well as an error.
            while (psxtrace_step(&r) == 1) {
            }
        });
        EXPECT_EQ(r.hard_failed, c.hard ? 1 : 0) << err;
        if (c.hard) {
            EXPECT_STREQ(r.hard_reason, "unhealed");
            EXPECT_EQ(r.hard_frame, F + 601);
        } else {
            // Counts bursts and not frames: it is 1 for a single differing frame as well as for
            // 601 of them.
            EXPECT_EQ(r.transients_absorbed, 1u);
            EXPECT_TRUE(has(err, "CD-load transient absorbed: region=0 (t) ticks 10..")) << err;
        }
    }
}

TEST_F(PsxtraceReader, RegionKindsDecideWhatADifferenceMeans)
{
    // A region of -1 edits no region hash, which leaves the total as the only difference in the
    // last case.
    const struct {
        const char *what;
        int region;
        bool total_only;
        const char *reason;
    } cases[] = {
        {"plain region", 2, false, "non-transient"},
        {"neutral region", 1, false, nullptr},
        {"only the total differs", -1, true, "total-only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psxtrace_close(&r);
        TestTrace t = base();
        t.flags &= ~PSXTRACE_FLAG_VBL;
        for (uint32_t f = 1; f <= 3; f++) {
            TestTraceRecord x = match(f, 0);
            // Frame 1 agrees and frames 2 and 3 differ, so a hard failure must name frame 2, the
            // first one, and the neutral region must count 2 diverging records.
            if (f >= 2 && c.region >= 0) x.hashes[c.region] ^= 4;
            if (f >= 2 && c.total_only) x.total ^= 4;
            t.records.push_back(x);
        }
        ASSERT_EQ(open(write(t)), 0);
        std::string err = test_capture_stderr([&] {
            while (psxtrace_step(&r) == 1) {
            }
            // The verdict is asked for only after the last step, because its note on regions still
            // diverging at the end of the trace depends on every record having been read.
            psxtrace_verdict(&r);
        });
        if (c.reason) {
            EXPECT_STREQ(r.hard_reason, c.reason);
            EXPECT_EQ(r.hard_frame, 2u);
            EXPECT_TRUE(has(err, "verdict: FAIL")) << err;
        } else {
            EXPECT_EQ(r.hard_failed, 0);
            EXPECT_EQ(r.diverged[1], 2u);
            EXPECT_TRUE(has(err, "gameplay_neutral region=1 (n) diverging at EOF (burst opened tick 2)"))
                << err;
            EXPECT_TRUE(has(err, "verdict: PASS")) << err;
        }
    }
}

TEST_F(PsxtraceReader, AnEarlyEndWithAnOpenTransientPassesWithItsNote)
{
    TestTrace t = base();
    t.flags &= ~PSXTRACE_FLAG_VBL;
    t.records = {match(1, 0), match(2, 0), match(3, 0)};
    // The second record is frame 2, so the burst opens there. The test takes just two steps and
    // never reaches record 3, which would have healed it.
    t.records[1].hashes[0] ^= 1;
    ASSERT_EQ(open(write(t)), 0);
    std::string err = test_capture_stderr([&] {
        psxtrace_step(&r);
        psxtrace_step(&r);
        psxtrace_verdict(&r);
    });
    EXPECT_EQ(r.hard_failed, 0);
    EXPECT_TRUE(has(err, "run ended early (2/3 records) with region=0 (t) mid-transient (opened "
                         "tick 2) — unverified, not a failure"))
        << err;
    EXPECT_TRUE(has(err, "verdict: PASS")) << err;
}

// Stamps 10, 12, 15: the reference took 3 VBLs where this run takes 2.
TEST_F(PsxtraceReader, VblPolicies)
{
    const struct {
        const char *policy;
        bool hard;
    } cases[] = {{"log", false}, {"exact", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.policy);
        psxtrace_close(&r);
        setenv("TINDREL_PSXTRACE_VBL_POLICY", c.policy, 1);
        env_switches_reread();
        // The pass before left the count at 6 after three additions of 2, so each policy starts
        // again from the same count.
        psx_vbl_reset();
        TestTrace t = base();
        t.records = {match(1, 10), match(2, 12), match(3, 15)};
        ASSERT_EQ(open(write(t)), 0);
        std::string err = test_capture_stderr([&] {
            for (int i = 0; i < 3; i++) {
                // The third step finds the mismatch and still returns 1. A hard failure shows in
                // hard_failed, not in the step's result.
                ASSERT_EQ(psxtrace_step(&r), 1);
                // Added after the step, so it counts towards the next record: records 1 and 2 each
                // see a delta of 2, and the addition after record 2 is seen by none.
                tindrel_vbl.fetch_add(2);
            }
        });
        EXPECT_EQ(r.vbl_mismatches, 1u);
        // Three records give two deltas, 2 and 3 on the reference against 2 and 2 here. Only the
        // second pair differs, and it belongs to record 2, counted from 0.
        EXPECT_EQ(r.vbl_mismatch_record, 2u);
        EXPECT_EQ(r.hist_ref[3], 1u);
        EXPECT_EQ(r.hist_td[2], 2u);
        EXPECT_EQ(r.hard_failed, c.hard ? 1 : 0);
        if (c.hard) { EXPECT_TRUE(has(err, "record 2: VBL delta 3 on the reference, 2 in tindrel")) << err; }
    }
}

TEST_F(PsxtraceReader, DamagedRecordsAreStepErrors)
{
    // A record is 28 fixed bytes and three 8-byte hashes. Cutting 4 halves the last hash, r=2;
    // cutting 34 removes all hashes and 10 fixed bytes, leaving 18 of 28. The magic is read as a
    // little-endian word, so an X (0x58) in its first byte changes the lowest byte of the value,
    // 0x524d5258.
    const struct {
        const char *what;
        size_t cut;  // bytes cut off the end
        char magic;  // replaces the last record's first byte when set
        const char *message;
    } cases[] = {
        {"cut inside the hashes", 4, 0, "record 1: short hash array at r=2"},
        {"cut inside the fixed part", 8 * 3 + 10, 0, "record 1: short fixed header"},
        {"bad record magic", 0, 'X', "record 1: bad magic 0x524d5258 (expected 'FRMR')"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psxtrace_close(&r);
        TestTrace t = base();
        t.flags &= ~PSXTRACE_FLAG_VBL;
        t.records = {match(1, 0), match(2, 0)};
        std::string bytes = t.bytes();
        // Steps back one whole record of 52 bytes from the uncut end, so it has to run before the
        // resize.
        if (c.magic) bytes[bytes.size() - (28 + 24)] = c.magic;
        bytes.resize(bytes.size() - c.cut);
        const std::string path = dir + "/damaged.trace";
        test_write_file(path, bytes);
        // The damage must not stop the open: it comes to light when the second record is read,
        // after the first has passed with 1.
        ASSERT_EQ(open(path), 0);
        int second = 0;
        std::string err = test_capture_stderr([&] {
            EXPECT_EQ(psxtrace_step(&r), 1);
            second = psxtrace_step(&r);
        });
        EXPECT_EQ(second, -1);
        EXPECT_TRUE(has(err, c.message)) << err;
    }
}

TEST_F(PsxtraceReader, SkipMovesOverRecordsAndKeepsTheirStamps)
{
    TestTrace t = base();
    t.records = {match(1, 10), match(2, 12), match(3, 14), match(4, 16)};
    ASSERT_EQ(open(write(t)), 0);
    // Moves over records 0 to 2 without comparing them. The stamp of record 2, 14, is kept so that
    // the step on record 3 has a predecessor to measure its delta from: 16 - 14 = 2.
    ASSERT_EQ(psxtrace_skip_to(&r, 3), 0);
    EXPECT_EQ(r.index, 3u);
    EXPECT_EQ(r.skipped, 3u);
    EXPECT_EQ(r.prev_stamp, 14u);
    ASSERT_EQ(psxtrace_step(&r), 1);
    // Record 3 was the last, so the next step returns 0 for the end, as distinct from -1 for an
    // error.
    EXPECT_EQ(psxtrace_step(&r), 0);
    PsxTraceReader none = {};
    // A reader with no open trace has to be refused with -1 rather than used.
    EXPECT_EQ(psxtrace_skip_to(&none, 1), -1);
}

} // namespace
