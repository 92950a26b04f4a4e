// The object tracker on the fixture kit's guest image: snapshots and their times, the table's
// shape, probing and the end-of-tick rehash, a failed allocation, the horizon, and the walkers
// over the object pool, the texture-animation list and the dormant families (on profile copies).
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Drives the object tracker one tick at a time and then inspects its table through find, probe and
// the statistics. A tick publishes a capture time, begins, captures records under their addresses
// and ends; ending it drops the keys that were not captured and closes the gaps they leave. The
// first tests hand host bytes straight to the capture call, while the walker tests write records
// into guest memory and let the walkers find them. The table, the profile pointer and the switches
// are shared by the whole process, so the order of reset, profile, configure and tick matters.
const uint32_t POOL = 0x80120000u; // first level object of the tests' pools
// First address past guest RAM; pools placed just below it have a record that runs off the end.
const uint32_t RAM_END = 0x80200000u;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

void write8(uint32_t addr, uint8_t v) { psx_write8(nullptr, addr, v); }
void write16(uint32_t addr, uint16_t v) { psx_write16(nullptr, addr, v); }

// The struct makes the array copyable, so captures can be returned by value and listed in a
// vector. Its 88 bytes are the tracker's default record size.
struct Bytes {
    uint8_t b[88];
};
// With one value throughout, checking byte 0 of a snapshot is enough to tell which capture it came
// from.
Bytes filled(uint8_t v)
{
    Bytes x;
    memset(x.b, v, sizeof x.b);
    return x;
}

class InterpObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        gf_reset();
        interp_capture_reset_for_tests();
        interp_obj_reset_for_tests();
        host_set_tick_capture_ns(0);
        game_profile_set_for_test(nullptr);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        tindrel_frame = 0;
    }
    void TearDown() override
    {
        // SetUp does not clear this flag, so a forced failure left on would reach the next test.
        interp_obj_fail_alloc_for_tests(false);
        interp_obj_reset_for_tests();
        interp_capture_reset_for_tests();
        host_set_tick_capture_ns(0);
        game_profile_set_for_test(nullptr);
    }
    // One tick: begin, the captures, end.
    static void tick(int64_t at_ns, const std::vector<std::pair<uint32_t, Bytes>> &captures)
    {
        // The time must be published before the captures, which stamp their records with it.
        host_set_tick_capture_ns(at_ns);
        interp_obj_begin_tick();
        // Captures run in list order, so a key listed twice is captured twice within the same
        // tick.
        for (const auto &c : captures) interp_obj_capture(c.first, c.second.b, 88);
        interp_obj_end_tick();
    }
    // The start slot of key: the slot an empty table gives it.
    static uint32_t start_of(uint32_t key)
    {
        bool found = true;
        // This holds only while the table is empty, since a probe moves on from a slot that
        // another key occupies. Call it before the first capture.
        return interp_obj_probe(key, &found);
    }
    // A profile copy with the tests' object pool: the variable holds POOL unless direct.
    GameProfile pool_profile(uint32_t option)
    {
        game_profile_set_for_test(nullptr); // a copy installed before may be out of scope
        GameProfile p = game_profile();
        p.object_pool_option = option;
        // With the option set, the field is the address of the first record; with 0 it is the
        // address of a guest variable that points to it. The caller must keep the returned copy
        // alive while it is installed.
        p.object_pool = option ? POOL : 0x80075828u;
        gf_write32(0x80075828u, POOL);
        return p;
    }
    static void record(uint32_t addr, uint8_t state, uint8_t fill)
    {
        for (uint32_t i = 0; i < 88; i++) write8(addr + i, fill);
        // Byte 72 holds the state. It is written after the fill, which would otherwise overwrite
        // it.
        write8(addr + 72, state);
    }
};

TEST_F(InterpObjects, CapacityIsAPowerOfTwo)
{
    // Zero selects the default of 4096, and other sizes round up to the next power of two: 3 gives
    // 4, and 4097 gives 8192. An exact power such as 4096 stays as it is.
    const struct {
        uint32_t asked, capacity;
    } cases[] = {{0, 4096}, {1, 1}, {2, 2}, {3, 4}, {4096, 4096}, {4097, 8192}, {5000, 8192}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        // A record size of 0 likewise selects the default, 88 bytes.
        interp_obj_configure(nullptr, 0, c.asked);
        EXPECT_EQ(interp_obj_capacity(), c.capacity);
        EXPECT_EQ(interp_obj_record_size(), 88u);
    }
    interp_obj_configure(nullptr, 40, 16);
    EXPECT_EQ(interp_obj_record_size(), 40u);
}

TEST_F(InterpObjects, DistinctSnapshotsShiftAndEqualOnesKeepTheirTime)
{
    interp_obj_configure(nullptr, 88, 64);
    EXPECT_EQ(interp_obj_find(0), nullptr);
    tick(100, {{0x80100000u, filled(1)}, {0x80100100u, filled(9)}});
    // Two different captures within one tick: the buffers move twice.
    tick(200, {{0x80100000u, filled(2)}, {0x80100000u, filled(3)}, {0x80100100u, filled(9)}});
    // The capture at 100 stored 1. At 200 the value 2 pushes it to previous, then 3 pushes it on
    // to older, so previous and current both carry the time 200.
    const InterpRecord *r = interp_obj_find(0x80100000u);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->pair_valid);
    EXPECT_TRUE(r->older_valid);
    EXPECT_EQ(r->current[0], 3);
    EXPECT_EQ(r->previous[0], 2);
    EXPECT_EQ(r->older[0], 1);
    EXPECT_EQ(r->current_time_ns, 200);
    EXPECT_EQ(r->previous_time_ns, 200);
    EXPECT_EQ(r->older_time_ns, 100);
    // Unchanged bytes: never a pair, and the time of the first capture.
    tick(300, {{0x80100100u, filled(9)}});
    const InterpRecord *same = interp_obj_find(0x80100100u);
    ASSERT_NE(same, nullptr);
    EXPECT_FALSE(same->pair_valid);
    EXPECT_EQ(same->current_time_ns, 100);
    EXPECT_EQ(same->previous_time_ns, 0);
    int tracked = -1, paired = -1, spawned = -1, despawned = -1;
    // The figures describe the tick that just ended: one key was captured again and stays without
    // a pair, and the other was not captured and is dropped.
    interp_obj_stats(&tracked, &paired, &spawned, &despawned);
    EXPECT_EQ(tracked, 1);
    EXPECT_EQ(paired, 0);
    EXPECT_EQ(spawned, 0);
    EXPECT_EQ(despawned, 1);
    EXPECT_EQ(interp_obj_find(0x80100000u), nullptr);
    // A shorter capture counts as a change and holds only its bytes.
    host_set_tick_capture_ns(400);
    interp_obj_begin_tick();
    // The four bytes equal the start of the stored snapshot, but the length differs from 88, and
    // that alone makes a new snapshot.
    interp_obj_capture(0x80100100u, filled(9).b, 4);
    // Key 0 and null data are both ignored, which is why the statistics below still show one
    // tracked key and no spawn.
    interp_obj_capture(0, filled(1).b, 4);
    interp_obj_capture(0x80100200u, nullptr, 4);
    EXPECT_EQ(interp_obj_find(0x80100100u)->length, 4);
    EXPECT_TRUE(interp_obj_find(0x80100100u)->pair_valid);
    interp_obj_end_tick();
    interp_obj_stats(&tracked, nullptr, &spawned, nullptr);
    EXPECT_EQ(tracked, 1);
    EXPECT_EQ(spawned, 0);
    // The clock is the pacer's while nothing is published.
    host_set_tick_capture_ns(0);
    EXPECT_GT(interp_obj_clock_ns(), 0);
    interp_obj_reset();
    EXPECT_EQ(interp_obj_find(0x80100100u), nullptr);
}

// A key whose start slot is taken lands after it; once the other despawns, the rehash moves it
// back to its start slot.
TEST_F(InterpObjects, RehashMovesAKeyBackToItsStartSlot)
{
    interp_obj_configure(nullptr, 88, 4096);
    const uint32_t first = 0x80100000u;
    const uint32_t s = start_of(first);
    uint32_t second = 0;
    // The search relies on the empty table, so it has to finish before the first tick. The keys
    // need not be mapped addresses, because the captured bytes come from the host.
    for (uint32_t k = first + 4; k < first + 0x1000000u && !second; k += 4)
        if (start_of(k) == s) second = k;
    ASSERT_NE(second, 0u) << "no key shares the start slot";
    // The first key is captured first and takes slot s, which pushes the second to s + 1. The mask
    // wraps that to slot 0 when s is 4095.
    tick(1, {{first, filled(1)}, {second, filled(2)}});
    bool found = false;
    EXPECT_EQ(interp_obj_probe(second, &found), (s + 1) & 4095u);
    EXPECT_TRUE(found);
    tick(2, {{second, filled(3)}});
    EXPECT_EQ(interp_obj_probe(second, &found), s);
    EXPECT_TRUE(found);
    // The move carries the snapshots along: the 2 from the first tick is still there as previous.
    EXPECT_EQ(interp_obj_find(second)->current[0], 3);
    EXPECT_EQ(interp_obj_find(second)->previous[0], 2);
    // The probe for the dropped key starts at s, finds the second key there and ends on the empty
    // slot after it.
    EXPECT_EQ(interp_obj_probe(first, &found), (s + 1) & 4095u);
    EXPECT_FALSE(found) << "the first empty slot on its path";
}

TEST_F(InterpObjects, FullTableIgnoresNewKeys)
{
    interp_obj_configure(nullptr, 88, 2);
    tick(1, {{0x80100000u, filled(1)}, {0x80100004u, filled(1)}, {0x80100008u, filled(1)}});
    int tracked = 0;
    interp_obj_stats(&tracked, nullptr, nullptr, nullptr);
    EXPECT_EQ(tracked, 2);
    bool found = true;
    // With no free slot and no match, the probe returns the capacity, here 2, which is one past
    // the last valid index. Callers must check for it before indexing.
    EXPECT_EQ(interp_obj_probe(0x80100008u, &found), 2u);
    EXPECT_FALSE(found);
    EXPECT_EQ(interp_obj_find(0x80100008u), nullptr);
}

TEST_F(InterpObjects, FailedAllocationLeavesLookupsNullAndCapturesIgnored)
{
    // The failure is armed before configuring, so neither that call nor the capture after it can
    // obtain a table.
    interp_obj_fail_alloc_for_tests(true);
    interp_obj_configure(nullptr, 88, 4096);
    tick(1, {{0x80100000u, filled(1)}});
    EXPECT_EQ(interp_obj_find(0x80100000u), nullptr);
    bool found = true;
    // Without a table the probe answers as for a full one: the capacity, and not found.
    EXPECT_EQ(interp_obj_probe(0x80100000u, &found), 4096u);
    EXPECT_FALSE(found);
    int tracked = -1;
    interp_obj_stats(&tracked, nullptr, nullptr, nullptr);
    EXPECT_EQ(tracked, 0);
    // The next capture tries again.
    interp_obj_fail_alloc_for_tests(false);
    tick(2, {{0x80100000u, filled(1)}});
    EXPECT_NE(interp_obj_find(0x80100000u), nullptr);
}

TEST_F(InterpObjects, HorizonIsTheTickAfterTheLatestCaptureOrAnObjectsExtrapolation)
{
    canon_set_tick_period_ns(1000);
    interp_obj_configure(nullptr, 88, 64);
    EXPECT_EQ(interp_obj_horizon_ns(), 1000) << "no capture yet: time 0";
    tick(5000, {{0x80100000u, filled(1)}, {0x80100100u, filled(1)}});
    tick(6000, {{0x80100000u, filled(2)}, {0x80100100u, filled(1)}});
    // The second object kept its bytes, so it has no pair; the result comes from the first, which
    // moved from 5000 to 6000.
    EXPECT_EQ(interp_obj_horizon_ns(), 7000) << "2 x 6000 - 5000";
    // A pair within one tick has equal times and extrapolates nothing.
    tick(6000, {{0x80100000u, filled(3)}});
    // The horizon is back at a single period, the same value the empty table gave.
    EXPECT_EQ(interp_obj_horizon_ns(), 1000);
    tick(9000, {{0x80100000u, filled(4)}});
    // The last gap is carried forward: 2 x 9000 - 6000 = 12000, beyond the 10000 that one period
    // after the capture would give.
    EXPECT_EQ(interp_obj_horizon_ns(), 12000);
    canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
}

TEST_F(InterpObjects, TickRunsThePerTickCaptureOnlyWhileCaptureIsEnabled)
{
    static int runs;
    // The counter is static so that a lambda without captures can reach it, and it therefore has
    // to be cleared when the test runs again.
    runs = 0;
    interp_obj_configure([] { runs++; }, 88, 64);
    interp_obj_tick();
    EXPECT_EQ(runs, 0);
    interp_capture_enable(true);
    interp_obj_tick();
    EXPECT_EQ(runs, 1);
    interp_capture_enable(false);
}

TEST_F(InterpObjects, PoolWalk)
{
    // State 0 and 0x7F are captured, 0x80 is skipped while the walk goes on, and 255 ends it. The
    // last record is active but lies behind the marker, so finding it would mean the walk ran too
    // far.
    record(POOL, 0, 1);
    record(POOL + 88, 0x80, 2);  // inactive
    record(POOL + 176, 0x7F, 3);
    record(POOL + 264, 255, 4);  // the end marker
    record(POOL + 352, 0, 5);
    const struct {
        const char *what;
        uint32_t option, capacity;
        bool walked;
    } cases[] = {
        {"through the variable", 0, 1024, true},
        {"the first record itself", 1, 1024, true},
        {"capacity 512", 0, 512, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        interp_obj_reset_for_tests();
        const GameProfile p = pool_profile(c.option);
        game_profile_set_for_test(&p);
        interp_obj_configure(nullptr, 88, c.capacity);
        interp_obj_begin_tick();
        interp_capture_level_objects();
        interp_obj_end_tick();
        EXPECT_EQ(interp_obj_find(POOL) != nullptr, c.walked);
        EXPECT_EQ(interp_obj_find(POOL + 88), nullptr);
        EXPECT_EQ(interp_obj_find(POOL + 176) != nullptr, c.walked);
        EXPECT_EQ(interp_obj_find(POOL + 264), nullptr);
        EXPECT_EQ(interp_obj_find(POOL + 352), nullptr);
        if (c.walked) {
            EXPECT_EQ(interp_obj_find(POOL + 176)->current[0], 3);
        }
    }
    // Not a KSEG address in the variable: nothing.
    interp_obj_reset_for_tests();
    GameProfile p = pool_profile(0);
    // This is the same location without its segment bits, 0x00120000. It has to be written after
    // pool_profile, which stores POOL in the variable.
    gf_write32(0x80075828u, POOL & 0x1FFFFFFFu);
    game_profile_set_for_test(&p);
    interp_obj_configure(nullptr, 88, 1024);
    interp_obj_begin_tick();
    interp_capture_level_objects();
    interp_obj_end_tick();
    EXPECT_EQ(interp_obj_find(POOL & 0x1FFFFFFFu), nullptr);
    EXPECT_EQ(interp_obj_find(POOL), nullptr);
}

TEST_F(InterpObjects, PoolWalkStopsAtAnUnmappedRecord)
{
    // Two whole records below the end of RAM, the third runs past it.
    const uint32_t first = RAM_END - 2 * 88 - 40;
    GameProfile p = pool_profile(1);
    p.object_pool = first;
    // No end marker is written, so the end of RAM has to stop the walk. The third record would
    // start 40 bytes below it and needs 88.
    for (uint32_t i = 0; i < 2; i++) record(first + 88 * i, 0, (uint8_t)(i + 1));
    game_profile_set_for_test(&p);
    interp_obj_configure(nullptr, 88, 1024);
    interp_obj_begin_tick();
    interp_capture_level_objects();
    interp_obj_end_tick();
    int tracked = 0;
    interp_obj_stats(&tracked, nullptr, nullptr, nullptr);
    EXPECT_EQ(tracked, 2);
    EXPECT_EQ(interp_obj_find(first + 176), nullptr);
}

TEST_F(InterpObjects, PoolTraceLines)
{
    // The fill covers the whole record, so it must come before the class at offset 54 and the
    // three position words from offset 12. The negative coordinate checks that positions print as
    // signed.
    record(POOL, 0, 0);
    write16(POOL + 54, 0x2A);
    gf_write32(POOL + 12, (uint32_t)-7);
    gf_write32(POOL + 16, 8);
    gf_write32(POOL + 20, 9);
    record(POOL + 88, 0, 0);
    write16(POOL + 88 + 54, 0x2B);
    record(POOL + 176, 255, 0);
    const GameProfile p = pool_profile(0);
    game_profile_set_for_test(&p);
    tindrel_frame = 77;
    const struct {
        const char *value;
        int lines;
    } cases[] = {{"42", 1}, {"0x2B", 1}, {"0xFFFF", 2}, {"7", 0}, {"junk", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        setenv("TINDREL_CAPTRACE_CLS", c.value, 1);
        // Setting the variable is not enough; the switches have to be read again before the walk
        // sees the new class.
        env_switches_reread();
        interp_obj_reset_for_tests();
        interp_obj_configure(nullptr, 88, 1024);
        const std::string out = test_capture_stderr([] {
            interp_obj_begin_tick();
            interp_capture_level_objects();
            interp_obj_end_tick();
        });
        int lines = 0;
        for (size_t at = out.find("[cap-tick f=77]"); at != std::string::npos;
             at = out.find("[cap-tick f=77]", at + 1))
            lines++;
        EXPECT_EQ(lines, c.lines) << out;
        if (std::string(c.value) == "42") {
            EXPECT_TRUE(has(out, "[cap-tick f=77] m=80120000 cls=02a pos=(-7,8,9)\n")) << out;
        }
    }
    unsetenv("TINDREL_CAPTRACE_CLS");
    env_switches_reread();
}

// The list {count, list}: each non-zero entry's word at entry + 4, keyed by the entry.
TEST_F(InterpObjects, TextureAnimationListWalk)
{
    const uint32_t head = game_profile().terrain_texanim_list;
    const uint32_t list = 0x80130000u, e1 = 0x80131000u, e3 = 0x80132000u;
    gf_write32(head + 4, list);
    gf_write32(list, e1);
    // A zero entry is passed over and does not end the list, so a count of 3 tracks two entries.
    gf_write32(list + 4, 0);
    gf_write32(list + 8, e3);
    gf_write32(e1 + 4, 0x1111);
    gf_write32(e3 + 4, 0x3333);
    // A count of 1024 is still accepted, and the entries behind the third add nothing. At 1025 the
    // whole list is refused, including its valid entries.
    const struct {
        uint32_t count;
        int tracked;
    } cases[] = {{0, 0}, {1, 1}, {3, 2}, {1024, 2}, {1025, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        gf_write32(head, c.count);
        interp_obj_reset_for_tests();
        interp_obj_configure(interp_obj_tick_default, 88, 4096);
        interp_capture_enable(true);
        interp_obj_tick();
        int tracked = -1;
        interp_obj_stats(&tracked, nullptr, nullptr, nullptr);
        EXPECT_EQ(tracked, c.tracked);
        if (c.tracked == 2) {
            const InterpRecord *r = interp_obj_find(e3);
            ASSERT_NE(r, nullptr);
            // Only the word at entry + 4 is kept, so the snapshot is 4 bytes long although the
            // record size is 88.
            EXPECT_EQ(r->length, 4);
            uint32_t w = 0;
            memcpy(&w, r->current, 4);
            EXPECT_EQ(w, 0x3333u);
        }
    }
    interp_capture_enable(false);
}

TEST_F(InterpObjects, DefaultTickRunsTheGameTickAndPrintsItsLines)
{
    static int game_ticks;
    game_ticks = 0;
    // The callback captures one key of its own, which shows that game captures land inside the
    // default tick and appear in its statistics.
    interp_obj_set_game_tick([] {
        game_ticks++;
        interp_obj_capture(0x80140000u, "abcd", 4);
    });
    interp_obj_configure(interp_obj_tick_default, 88, 4096);
    interp_capture_enable(true);
    setenv("TINDREL_INTERP_OBJDBG", "1", 1);
    setenv("TINDREL_INTERP_OBJS_KEYLOG", "1", 1);
    env_switches_reread();
    tindrel_frame = 240;
    std::string out = test_capture_stderr([] { interp_obj_tick(); });
    EXPECT_EQ(game_ticks, 1);
    EXPECT_TRUE(has(out, "[interp-objs] f=240 spawn key=80140000\n")) << out;
    EXPECT_TRUE(has(out, "[interp-objs f=240] tracked=1 paired=0 spawned=1 despawned=0\n")) << out;
    tindrel_frame = 241;
    // The key is already tracked, so there is no spawn line, and the statistics line printed at
    // frame 240 is absent at 241.
    out = test_capture_stderr([] { interp_obj_tick(); });
    EXPECT_FALSE(has(out, "[interp-objs")) << out;
    unsetenv("TINDREL_INTERP_OBJDBG");
    unsetenv("TINDREL_INTERP_OBJS_KEYLOG");
    env_switches_reread();
    // The callback is removed here so that later default ticks do not add its key.
    interp_obj_set_game_tick(nullptr);
    interp_capture_enable(false);
}

// The dormant families are absent for this game: their walkers find nothing; on a profile copy
// that sets them they walk their records.
TEST_F(InterpObjects, DormantWalkers)
{
    interp_obj_configure(nullptr, 88, 4096);
    interp_obj_begin_tick();
    interp_capture_extra_pools();
    interp_obj_end_tick();
    int tracked = -1;
    interp_obj_stats(&tracked, nullptr, nullptr, nullptr);
    EXPECT_EQ(tracked, 0);

    GameProfile p = game_profile();
    // Older particles: 32-byte records, status at 2: captured, skipped, captured, end.
    p.particles_list = 0x80150000u;
    p.particles_stride = 32;
    p.particles_class_offset = 2;
    const uint32_t parts = 0x80151000u;
    // The profile field is the address of a pointer, so the walk goes through it and the keys are
    // record addresses from 0x80151000 on.
    gf_write32(p.particles_list, parts);
    // Statuses 0x0001 and 0x7F02 are captured, 0x8001 is skipped and 0xFF00 ends the walk. The
    // fifth record looks active but comes after the end.
    const uint16_t status[] = {0x0001, 0x8001, 0x7F02, 0xFF00, 0x0001};
    for (uint32_t i = 0; i < 5; i++) write16(parts + 32 * i + 2, status[i]);
    // Glint: three of 16 bytes, active byte 4: on, off, on. Glow: two of 100 bytes (cut to the
    // record size). Zap: the second record runs past the end of RAM.
    p.glint_objects = 0x80160000u;
    p.glint_object_count = 3;
    p.glint_object_stride = 16;
    p.glint_state_offset = 4;
    write8(p.glint_objects + 4, 1);
    // Offset 36 is 2 x 16 + 4, the active byte of the third record; the second keeps its zero and
    // is skipped.
    write8(p.glint_objects + 36, 1);
    p.glow_objects = 0x80170000u;
    p.glow_object_count = 2;
    p.glow_object_stride = 100;
    // The active byte at 90 lies beyond the 88 bytes that are kept, so it must be read from the
    // guest record and not from the snapshot.
    p.glow_state_offset = 90;
    write8(p.glow_objects + 90, 1);
    write8(p.glow_objects + 190, 1);
    // The first record ends 16 bytes below the end of RAM, and the second would need 24.
    p.zap_objects = RAM_END - 40;
    p.zap_object_count = 4;
    p.zap_object_stride = 24;
    p.zap_state_offset = 0;
    write8(p.zap_objects, 1);
    game_profile_set_for_test(&p);
    interp_obj_begin_tick();
    interp_capture_extra_pools();
    interp_obj_end_tick();
    const struct {
        uint32_t key;
        int length; // 0: not tracked
    } want[] = {
        {parts, 32},          {parts + 32, 0},        {parts + 64, 32},        {parts + 128, 0},
        {p.glint_objects, 16}, {p.glint_objects + 16, 0}, {p.glint_objects + 32, 16},
        {p.glow_objects, 88},  {p.glow_objects + 100, 88}, {p.zap_objects, 24},
        {p.zap_objects + 24, 0},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.key);
        const InterpRecord *r = interp_obj_find(w.key);
        // An untracked key reads as length 0, so one comparison covers both presence and size.
        EXPECT_EQ(r ? r->length : 0, w.length);
    }
    interp_obj_stats(&tracked, nullptr, nullptr, nullptr);
    // Two particles, two glints, two glows and one zap record make 7, so nothing outside the table
    // above was captured.
    EXPECT_EQ(tracked, 7);
}

} // namespace
