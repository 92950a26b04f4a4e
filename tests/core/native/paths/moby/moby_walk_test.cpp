// The moby record walk over the worker pool (four workers): serial and fanned-out walks of the
// same records merge to the same bytes; the serial rules (first walk, face sets built,
// debug switches, the fan-out minimum); the merge's truncation in record order; the special
// pass's registered objects.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/paths/moby/moby_build.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/moby/moby_walk.h"
#include "tests/support/guest_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Drives the moby walk over fake guest face lists and checks the triangles it leaves in the main
// sink. The fixture wipes guest memory, switches, tables, face sets and the walk census before
// each test, so the first walk after a reset builds face sets and runs serially, and only a repeat
// can fan out. Tests therefore walk the same records twice, then compare the sink or read the
// census to learn which way the walk went.
const uint32_t LISTS = 0x80140000u;
const uint32_t OBJECTS = 0x80120000u;

// A face list of n two-sided plain triangles over vertices (k, k + 1, k + 2), k = i mod 5.
uint32_t face_list(uint32_t at, int32_t n)
{
    // The head word is the byte length of the faces, not their number: 5 faces give 40, and the
    // list takes 44 bytes with the head.
    gf_write32(at, (uint32_t)n * 8);
    for (int32_t i = 0; i < n; i++) {
        const uint32_t k = (uint32_t)i % 5;
        // Since k is at most 4, the highest index is 6, inside the eight vertices that records()
        // sets up.
        gf_write32(at + 4 + 8 * (uint32_t)i, k << 22 | (k + 1) << 13 | (k + 2) << 4 | 1u);
        gf_write32(at + 8 + 8 * (uint32_t)i, (4u * k) << 17 | (4u * k + 4) << 8 | (4u * k + 8) >> 1);
    }
    return at;
}

struct Snapshot {
    std::vector<uint8_t> bytes;
    MobyBuildStats stats;
};

// The sink keeps one array per triangle field, so only the first count entries of each are copied;
// what lies beyond may be left from a longer walk. The result is a copy, which the next walk
// cannot change.
Snapshot snapshot(void)
{
    const MobyTriSink &s = *moby_native_main_sink();
    Snapshot out;
    const size_t n = (size_t)s.count;
    auto add = [&](const void *p, size_t bytes) {
        const uint8_t *b = (const uint8_t *)p;
        out.bytes.insert(out.bytes.end(), b, b + bytes);
    };
    add(s.tris, n * sizeof(MobyFeedTri));
    add(s.key, n * 4);
    add(s.moby, n * 4);
    add(s.klass, n * 2);
    add(s.route, n);
    add(s.front, n);
    add(s.limited, n);
    add(s.depth_offset, n);
    add(s.special, n);
    out.stats = *moby_native_build_stats();
    return out;
}

class MobyWalk : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        workpool_set_workers(4);
    }
    void SetUp() override
    {
        if (workpool_worker_count() < 4) GTEST_SKIP() << "fewer than four workers here";
        for (const char *v : {"TINDREL_MOBY_FANOUT_MIN", "TINDREL_MOBY_CLASSDBG", "TINDREL_MOBY_WALK_SERIAL"})
            unsetenv(v);
        // Must come before reset(), which rereads the switches. A minimum of 0 lets even the small
        // record sets here fan out.
        setenv("TINDREL_MOBY_FANOUT_MIN", "0", 1);
        reset();
    }
    void TearDown() override
    {
        for (const char *v : {"TINDREL_MOBY_FANOUT_MIN", "TINDREL_MOBY_CLASSDBG", "TINDREL_MOBY_WALK_SERIAL"})
            unsetenv(v);
        reset();
        // reset() does not set the pass name, so a name chosen by a test is cleared separately.
        moby_native_set_pass_name("");
    }
    void reset()
    {
        gf_reset();
        env_switches_reread();
        moby_native_tables_reset();
        moby_native_build_reset_for_test();
        moby_native_walk_reset_for_test();
        moby_native_feed_reset_for_test();
        moby_native_face_set_reset();
    }
    // n records, each with its own list of faces faces, all over vertices 0..7.
    void records(int32_t n, int32_t faces, uint32_t list_stride = 0x400)
    {
        // The positions are scattered so that no three consecutive vertices used by a face fall on
        // one line, and the faces wind both ways: k = 0 gives a negative area, k = 2 a positive
        // one.
        MobyProjVertex *v = moby_native_vertices();
        for (int32_t i = 0; i < 8; i++) {
            v[i] = MobyProjVertex{};
            v[i].sx = (float)(i * 7 % 5) * 10.0f;
            v[i].sy = (float)(i * 3 % 4) * 10.0f;
            v[i].depth = 5.0f + (float)i;
        }
        for (int32_t i = 0; i < n; i++) {
            MobyBuildRecord &r = moby_native_records()[i];
            r = MobyBuildRecord{};
            r.object = OBJECTS + 0x100 * (uint32_t)i;
            r.face_list = face_list(LISTS + list_stride * (uint32_t)i, faces);
            r.vertex_count = 8;
            r.zsf4 = 2000;
        }
        moby_native_set_counts(n, 8);
    }
};

TEST_F(MobyWalk, SerialAndFannedOutWalksMergeTheSameBytes)
{
    records(64, 5);
    moby_native_walk(gf_cpu());
    EXPECT_EQ(moby_native_walk_census().serial, 1u) << "the first walk (and its new face sets) is serial";
    const Snapshot serial = snapshot();
    ASSERT_GT(moby_native_main_sink()->count, 64);

    moby_native_walk(gf_cpu());
    EXPECT_EQ(moby_native_walk_census().fanout, 1u);
    const Snapshot fanned = snapshot();
    // Equal sizes mean equal triangle counts, and memcmp needs them to stay inside both buffers.
    ASSERT_EQ(serial.bytes.size(), fanned.bytes.size());
    EXPECT_EQ(memcmp(serial.bytes.data(), fanned.bytes.data(), serial.bytes.size()), 0);
    EXPECT_EQ(memcmp(&serial.stats, &fanned.stats, sizeof serial.stats), 0);
    EXPECT_EQ(fanned.stats.face_sets, 64u);

    // A record with a list not yet cached: the pre-walk builds its set, so the walk is serial.
    MobyBuildRecord &r = moby_native_records()[63];
    // Slot 80 lies past the 64 lists already written, so this address has no face set yet. One
    // such record is enough to make the whole walk serial.
    r.face_list = face_list(LISTS + 0x400 * 80, 5);
    moby_native_walk(gf_cpu());
    EXPECT_EQ(moby_native_walk_census().serial, 2u);
    moby_native_walk(gf_cpu());
    EXPECT_EQ(moby_native_walk_census().fanout, 2u);
}

TEST_F(MobyWalk, SwitchesThatKeepTheWalkSerial)
{
    struct Case {
        const char *name, *value;
        bool fans;
    } cases[] = {{"TINDREL_MOBY_CLASSDBG", "0", false},
                 {"TINDREL_MOBY_CLASSDBG", "", false},
                 {"TINDREL_MOBY_WALK_SERIAL", "1", false},
                 {"TINDREL_MOBY_FANOUT_MIN", "", false}, // 400 faces: 64 x 5 is below
                 {"TINDREL_MOBY_FANOUT_MIN", "320", true},
                 {"TINDREL_MOBY_FANOUT_MIN", "321", false}};
    for (const Case &c : cases) {
        reset();
        setenv(c.name, c.value, 1);
        // reset() reread the switches before this case's value was set, so they are read again.
        env_switches_reread();
        records(64, 5);
        // This walk is serial in every case; only the second can raise the fan-out count.
        moby_native_walk(gf_cpu());
        moby_native_walk(gf_cpu());
        EXPECT_EQ(moby_native_walk_census().fanout, c.fans ? 1u : 0u) << c.name << "=\"" << c.value << "\"";
        unsetenv(c.name);
        // Unsetting the case's switch may have removed the fixture's minimum, so it is put back
        // for the next case.
        setenv("TINDREL_MOBY_FANOUT_MIN", "0", 1);
    }
}

TEST_F(MobyWalk, MergeTruncatesLaterRecordsFirst)
{
    // Three records of 6000 faces make 18000 triangles for 16384 places, so the last record keeps
    // 4384. Each list takes 48004 bytes, hence the wider stride; 0x400 would make them overlap.
    records(3, 6000, 0x10000);
    moby_native_walk(gf_cpu());
    const MobyTriSink &s = *moby_native_main_sink();
    ASSERT_EQ(s.count, 16384);
    moby_native_walk(gf_cpu());
    ASSERT_EQ(moby_native_walk_census().fanout, 1u);
    ASSERT_EQ(s.count, 16384);
    EXPECT_EQ(s.moby[0], OBJECTS);
    EXPECT_EQ(s.moby[5999], OBJECTS);
    EXPECT_EQ(s.moby[6000], OBJECTS + 0x100);
    EXPECT_EQ(s.moby[12000], OBJECTS + 0x200);
    EXPECT_EQ(s.moby[16383], OBJECTS + 0x200);
}

TEST_F(MobyWalk, TheSpecialPassSkipsRegisteredObjects)
{
    records(4, 2);
    moby_native_list_add(moby_native_registered(), OBJECTS + 0x100);
    for (const char *pass : {"REG", "SPEC"}) {
        moby_native_set_pass_name(pass);
        // Walked twice so that the skip holds on a first walk and on a repeat. Four records of two
        // faces give 8 triangles, or 6 without the registered one.
        for (int k = 0; k < 2; k++) {
            moby_native_walk(gf_cpu());
            const MobyTriSink &s = *moby_native_main_sink();
            bool seen = false;
            for (int32_t i = 0; i < s.count; i++)
                seen = seen || s.moby[i] == OBJECTS + 0x100;
            EXPECT_EQ(seen, pass[0] == 'R') << pass << " walk " << k;
            EXPECT_EQ(s.count, pass[0] == 'R' ? 8 : 6) << pass;
        }
    }
}

} // namespace
