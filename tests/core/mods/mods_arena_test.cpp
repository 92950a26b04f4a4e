// tests/core/mods/mods_arena_test.cpp: the guest arena and its ledger: allocations and their
// refusals, stream handles, the IMMUTABLE promise, the savestate section byte for byte, its
// check against the live ledger and its apply; and a mod compiled by the test whose hot reloads
// replay its allocations onto the same rows.
#include "core/host/base/env_switches.h"
#include "core/mods/mod_arena.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads four bytes, lowest first, so 03 00 00 00 gives 3. The casts come before the shifts because
// a uint8_t promotes to int, where a shift by 24 could reach the sign bit. There is no bounds
// check: at + 3 must lie inside the buffer.
uint32_t rd32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}
// The inverse of rd32, used to patch one field of a saved section. It overwrites in place and
// never grows the vector, so at + 4 must not pass its end.
void wr32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

std::vector<uint8_t> section(void)
{
    // The size has to be asked first because the writer accepts only a buffer of exactly that
    // size. An EXPECT is used since ASSERT macros cannot return from a function that yields a
    // value.
    std::vector<uint8_t> s(arena_ledger_size());
    EXPECT_EQ(arena_ledger_write(s.data(), (uint32_t)s.size()), 0);
    return s;
}

class Arena : public ::testing::Test {
  protected:
    // The arena and its ledger outlive a single test, so both ends reset them: the expected
    // addresses and row numbers all assume a cursor at 0 and no rows.
    void SetUp() override { mods_reset(); }
    void TearDown() override { mods_reset(); }
};

TEST_F(Arena, AllocationsAndTheirRefusals)
{
    // A junk non-null value, so that the null seen after the first refusal proves the call cleared
    // the pointer.
    void *host = (void *)1;
    std::string log = test_capture_stderr([&] {
        EXPECT_EQ(guest_arena_alloc(16, 3, 0, &host, "m"), 0u) << "alignment 3";
        EXPECT_EQ(host, nullptr);
        EXPECT_EQ(guest_arena_alloc(0, 8, 0, &host, "m"), 0u) << "size 0";
        EXPECT_EQ(guest_arena_alloc(GUEST_ARENA_BYTES + 1, 8, 0, &host, "m"), 0u) << "above 8 MiB";
        EXPECT_EQ(guest_arena_alloc(16, 8, 0, &host, ""), 0u) << "no owner";
        EXPECT_EQ(guest_arena_alloc(16, 8, 0, &host, nullptr), 0u);
    });
    EXPECT_EQ(log, "") << "these refusals are silent";
    // Registration is lazy: refused requests leave the arena unregistered, and the first
    // allocation that succeeds below brings it live and logs the line.
    EXPECT_EQ(guest_arena_base(), nullptr) << "nothing registered the arena yet";

    log = test_capture_stderr([&] { EXPECT_EQ(guest_arena_alloc(1, 1, 0, &host, "m"), GUEST_ARENA_BASE); });
    EXPECT_TRUE(has(log, "guest arena live @ 0x80700000 (8192 KiB)")) << log;
    uint8_t *h = nullptr;
    uint32_t left = 0;
    ASSERT_TRUE(guest_window_lookup(GUEST_ARENA_BASE, &h, &left));
    EXPECT_EQ(h, host) << "the guest address reaches the host bytes";
    // The lookup reports the bytes left in the window from that address, which at the base is the
    // whole arena and not just the one byte allocated.
    EXPECT_EQ(left, GUEST_ARENA_BYTES);
    // The cursor stands at 1 and rounds up to 8; the one byte taken there moves it to 9, so
    // padding counts as used.
    EXPECT_EQ(guest_arena_alloc(1, 0, 0, &host, "m"), GUEST_ARENA_BASE + 8) << "alignment 0 aligns to 8";
    EXPECT_EQ(guest_arena_used(), 9u);

    // At alignment 16 the cursor rounds from 9 up to 16, which leaves 8388608 - 16 = 8388592
    // bytes. One more is refused, and the refusal must leave the cursor at 9, or the exact fit
    // after it would fail.
    const uint32_t rest = GUEST_ARENA_BYTES - 16;
    log = test_capture_stderr([&] {
        EXPECT_EQ(guest_arena_alloc(rest + 1, 16, 0, &host, "m"), 0u);
        EXPECT_EQ(guest_arena_alloc(rest, 16, 0, &host, "m"), GUEST_ARENA_BASE + 16) << "exactly the rest fits";
    });
    EXPECT_TRUE(has(log, "guest arena exhausted (m wanted 8388593 B, 9/8388608 used)")) << log;
    EXPECT_EQ(guest_arena_used(), GUEST_ARENA_BYTES);
    // One row for each of the three successful allocations; refused ones leave none.
    EXPECT_EQ(guest_arena_row_count(), 3u);
}

TEST_F(Arena, ReplaysKeepBytesAndAChangedShapeSupersedesItsRow)
{
    uint8_t *p = nullptr, *q = nullptr;
    ASSERT_EQ(guest_arena_alloc(100, 0, 0, (void **)&p, "m"), GUEST_ARENA_BASE);
    // The first block ends at 100, which rounds up to 104 (0x68); this one then ends at 304, where
    // the next fresh block will start.
    ASSERT_EQ(guest_arena_alloc(200, 0, 0, (void **)&q, "m"), GUEST_ARENA_BASE + 104);
    p[0] = 7;
    const std::vector<uint8_t> before = section();

    // Sets the owner's call count back to the start, so its next requests are matched in order
    // against the rows it already has instead of taking new space.
    guest_arena_restart_owner("m"); // the mod's next entry call
    std::string log = test_capture_stderr([&] {
        EXPECT_EQ(guest_arena_alloc(100, 0, 0, (void **)&p, "m"), GUEST_ARENA_BASE);
        // Call #1 recorded 200 bytes and now asks for 300. The old row stays in the ledger, marked
        // superseded, and a third row takes offset 304; the old 200 bytes are not reused.
        EXPECT_EQ(guest_arena_alloc(300, 0, 0, (void **)&q, "m"), GUEST_ARENA_BASE + 304) << "fresh bytes after the cursor";
    });
    EXPECT_EQ(p[0], 7) << "a replay keeps the bytes";
    EXPECT_TRUE(has(log, "guest arena: m call #0 replayed (100 B @0x80700000, bytes kept)")) << log;
    EXPECT_TRUE(has(log, "guest arena: m call #1 changed shape (alloc 200 B/8/0 -> alloc 300 B/8/0) — row #1 superseded; savestates written against it are now refused")) << log;
    EXPECT_EQ(guest_arena_row_count(), 3u);

    // The section saved earlier still holds row #1 as valid, while the live ledger has it
    // superseded, so the check returns -1 rather than restore bytes the mod no longer uses.
    log = test_capture_stderr([&] { EXPECT_EQ(arena_ledger_load(before.data(), (uint32_t)before.size()), -1); });
    EXPECT_TRUE(has(log, "arena ledger: mod \"m\" entry #1 (bytes @+ 0x00000068) was superseded by a reload after this state was saved — REFUSING the load; load with the same mod config and version the state was saved under")) << log;
}

TEST_F(Arena, StreamHandles)
{
    std::string log = test_capture_stderr([&] {
        EXPECT_EQ(guest_arena_stream_handle(0x80005000u, "m"), 0u);
        EXPECT_EQ(guest_arena_stream_handle(0, "m"), 0u);
    });
    EXPECT_TRUE(has(log, "m: vstream_handle(0x80005000): a stream cannot live in the kernel area (the handle range)")) << log;
    const uint32_t h = guest_arena_stream_handle(0x80123400u, "m");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(vstream_handle_address(h), 0x80123400u);
    guest_arena_restart_owner("m");
    EXPECT_EQ(guest_arena_stream_handle(0x80123400u, "m"), h) << "a second entry call gets the same handle";
    // The handle belongs to the address, not the owner. The second owner still gets a row of its
    // own, hence the count of 2 below, while the replay by m added none.
    EXPECT_EQ(guest_arena_stream_handle(0x80123400u, "other"), h) << "an address already bound keeps its handle";
    EXPECT_EQ(guest_arena_row_count(), 2u);
    log = test_capture_stderr([&] {
        guest_arena_restart_owner("m");
        EXPECT_NE(guest_arena_alloc(8, 0, 0, nullptr, "m"), 0u);
    });
    // The kind of call is part of the shape, so an allocation cannot replay a handle row. The
    // message prints the handle row's address in the size position: 2148676608 is 0x80123400.
    EXPECT_TRUE(has(log, "guest arena: m call #0 changed shape (handle 2148676608 B/0/0 -> alloc 8 B/8/0) — row #0 superseded")) << log;
}

TEST_F(Arena, AnImmutableBlockRewrittenIsReportedOnce)
{
    uint8_t *p = nullptr;
    ASSERT_NE(guest_arena_alloc(64, 0, ARENA_FLAG_IMMUTABLE, (void **)&p, "m"), 0u);
    std::string log = test_capture_stderr([&] {
        // The bytes are still untouched, so this check must stay silent; the report below names
        // the second check as the place where the change was seen.
        guest_arena_check_immutable("file save");
        p[3] = 1;
        guest_arena_check_immutable("rewind keyframe");
        // A second change to a block already reported must not produce another line, which keeps
        // repeated saves from flooding the log.
        p[4] = 1;
        guest_arena_check_immutable("file save");
    });
    EXPECT_EQ(occurrences(log, "is marked IMMUTABLE but its bytes changed"), 1) << log;
    EXPECT_TRUE(has(log, "guest arena: m call #0 is marked IMMUTABLE but its bytes changed (64 B @0x80700000, seen at rewind keyframe) — the promise is broken; drop the flag or stop writing the block")) << log;
}

TEST_F(Arena, TheSectionFieldByFieldAndItsCheckAndApply)
{
    EXPECT_EQ(arena_ledger_size(), 0u) << "a run that never used the arena writes no section";
    uint8_t *p = nullptr;
    ASSERT_NE(guest_arena_alloc(10, 4, ARENA_FLAG_IMMUTABLE, (void **)&p, "m"), 0u);
    memcpy(p, "arena!", 6);
    const uint32_t h = guest_arena_stream_handle(0x80040000u, "m");
    const std::vector<uint8_t> s = section();
    // A 12-byte header, two rows of 92 bytes and the 10 used arena bytes make 206. The handle adds
    // a row but no arena bytes.
    ASSERT_EQ(s.size(), 12u + 92u * 2u + 10u);
    EXPECT_EQ(rd32(s, 0), 3u);
    EXPECT_EQ(rd32(s, 4), 2u);
    EXPECT_EQ(rd32(s, 8), 10u);
    EXPECT_STREQ((const char *)&s[12], "m");
    // Rows start at 12 and 104, each with the owner's name in its first 64 bytes. At +72 an
    // allocation holds its size and a handle its address; +76 is the alignment, +80 the flags, and
    // +84 the arena offset or the handle value.
    const struct { size_t at; uint32_t want; } fields[] = {
        {12 + 64, 0}, {12 + 68, 0}, {12 + 72, 10}, {12 + 76, 4}, {12 + 80, 1}, {12 + 84, 0}, {12 + 88, 0},
        {104 + 64, 1}, {104 + 68, 1}, {104 + 72, 0x80040000u}, {104 + 76, 0}, {104 + 80, 0}, {104 + 84, h},
        {104 + 88, 0},
    };
    for (const auto &f : fields) EXPECT_EQ(rd32(s, f.at), f.want) << "byte " << f.at;
    EXPECT_EQ(memcmp(&s[196], "arena!", 6), 0);
    EXPECT_EQ(arena_ledger_write(std::vector<uint8_t>(5).data(), 5), -1) << "a buffer of another size";

    // Fewer saved rows: a state from before the handle loads.
    std::vector<uint8_t> fewer(s.begin(), s.begin() + 104);
    // The copy holds the header and row 0 only, so the count must drop to 1 to match. The arena
    // bytes, which start at 12 + 2 x 92 = 196, are then appended directly after that row.
    wr32(fewer, 4, 1);
    fewer.insert(fewer.end(), s.begin() + 196, s.end());
    EXPECT_EQ(arena_ledger_load(fewer.data(), (uint32_t)fewer.size()), 0);
    EXPECT_EQ(arena_ledger_load(nullptr, 0), 0) << "no section";
    // Anything too short to hold a header counts as no section and is accepted, unlike a full
    // header whose contents do not add up.
    EXPECT_EQ(arena_ledger_load(s.data(), 11), 0) << "shorter than a header";

    // Malformed: another version, too many bytes, too short, and a row count that wraps 32 bits.
    std::vector<std::vector<uint8_t>> bad(4, s);
    wr32(bad[0], 0, 2);
    wr32(bad[1], 8, GUEST_ARENA_BYTES + 1);
    bad[2].pop_back();
    bad[3].resize(12);
    // With no arena bytes either, a 32-bit sum would come to 12, exactly this buffer's length, and
    // the section would pass. The length check must not wrap.
    wr32(bad[3], 4, 0x40000000u); // 92 x 2^30 is 0 modulo 2^32
    wr32(bad[3], 8, 0);
    for (size_t i = 0; i < bad.size(); i++) {
        SCOPED_TRACE(i);
        const std::string log = test_capture_stderr([&] { EXPECT_EQ(arena_ledger_load(bad[i].data(), (uint32_t)bad[i].size()), -1); });
        EXPECT_TRUE(has(log, "arena ledger: malformed section — REFUSING")) << log;
        // Apply is called without heeding the failed load, so it has to validate the section
        // itself; the two live rows must survive.
        test_capture_stderr([&] { arena_ledger_apply(bad[i].data(), (uint32_t)bad[i].size()); });
        EXPECT_EQ(guest_arena_row_count(), 2u) << "a malformed section applies nothing";
    }

    // A live row of another shape: the rows diverge.
    std::vector<uint8_t> other = s;
    // Only the row's size changes, from 10 to 12. The header's byte count and the total length
    // still agree, so the section is well formed and the comparison with the live rows is what
    // refuses it.
    wr32(other, 12 + 72, 12);
    std::string log = test_capture_stderr([&] { EXPECT_EQ(arena_ledger_load(other.data(), (uint32_t)other.size()), -1); });
    EXPECT_TRUE(has(log, "arena ledger: row #0 diverges (saved m alloc #0 12/0x00000000 vs live m alloc #0 10/0x00000000) — REFUSING the load; load with the same mod config and version the state was saved under")) << log;

    // More saved rows than live: adopted, the handle bound again, the bytes restored.
    mods_reset();
    log = test_capture_stderr([&] {
        // The check passes when one ledger is a prefix of the other; here the live one is empty.
        // Apply then does the adopting.
        EXPECT_EQ(arena_ledger_load(s.data(), (uint32_t)s.size()), 0);
        arena_ledger_apply(s.data(), (uint32_t)s.size());
    });
    EXPECT_TRUE(has(log, "arena ledger applied: 2 entries, 10 B restored, cursor 10/8388608")) << log;
    EXPECT_EQ(guest_arena_row_count(), 2u);
    EXPECT_EQ(vstream_handle_address(h), 0x80040000u);
    ASSERT_NE(guest_arena_base(), nullptr);
    EXPECT_EQ(memcmp(guest_arena_base(), "arena!", 6), 0);
    EXPECT_NE(guest_arena_stream_handle(0x80050000u, "n"), h) << "the handle counter passed the adopted handle";
    // The extra 92 bytes are the row for n's new handle; the two adopted rows and their 10 bytes
    // make up the rest.
    EXPECT_EQ(section().size(), s.size() + 92) << "the adopted rows are saved again";
}

TEST_F(Arena, SnapshotsRestoreOnlyTheBytes)
{
    // A null source or a zero length does nothing at all, not even register the arena.
    guest_arena_restore_bytes(nullptr, 10);
    guest_arena_restore_bytes((const uint8_t *)"x", 0);
    EXPECT_EQ(guest_arena_base(), nullptr);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // This path registers the arena on its own and moves the cursor to the length restored, but
    // creates no rows: the ledger is not part of such a snapshot.
    guest_arena_restore_bytes(bytes, 4);
    ASSERT_NE(guest_arena_base(), nullptr);
    EXPECT_EQ(memcmp(guest_arena_base(), bytes, 4), 0);
    EXPECT_EQ(guest_arena_used(), 4u);
    EXPECT_EQ(guest_arena_row_count(), 0u);
}

// A mod whose entry allocates two blocks and shows what the first held.
const char ALLOC_C[] = R"(#include "tindrel_mod_api.h"
int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    unsigned char *p = 0, *q = 0;
    uint32_t a = api->guest_alloc(mod, 100, 0, 0, (void **)&p);
    uint32_t b = api->guest_alloc(mod, SECOND, 0, 0, (void **)&q);
    api->mod_log(mod, 2, "arena %08x %08x first %d", a, b, p ? p[0] : -1);
    if (p) p[0] = 7;
    return 0;
}
)";

TEST_F(Arena, AHotReloadReplaysTheEntrysAllocations)
{
    const std::string program = test_make_dir("program"), dir = test_make_dir("mods");
    test_copy_sdk(program + "/sdk");
    setenv("TINDREL_MOD_CC", TD_HOST_CC, 1);
    env_switches_reread();
    // SECOND sets the size of the mod's second block, and note alters the source text without
    // altering its allocations, so a reload can be tried with the same shape or a new one.
    auto write_mod = [&](int second, const char *note) {
        make_mod(dir, "a", "", "sim_mutative = true\n");
        test_write_file(dir + "/a/src/main.c", "#define SECOND " + std::to_string(second) + "\n/* " + note + " */\n" + ALLOC_C);
    };
    write_mod(200, "one");
    // The request holds bare pointers into dir and program, so both strings must outlive its use.
    const ModsRequest req = {dir.c_str(), nullptr, 1, "kelto-1", program.c_str(), nullptr, 0};
    std::string log = test_capture_stderr([&] { mods_load_all(&req); });
    ASSERT_TRUE(has(log, "arena 80700000 80700068 first 0")) << log;
    // Taken while the second block is still 200 bytes; the same saved section is tried again after
    // each reload.
    const std::vector<uint8_t> saved = section();
    ModRecord *a = mod_find("a");
    ASSERT_NE(a, nullptr);

    write_mod(200, "two");
    log = test_capture_stderr([&] { mod_reload(a); });
    // The entry logs p[0] before writing 7 to it, so 0 marks fresh bytes and 7 shows that the
    // block written by the earlier run was handed back.
    EXPECT_TRUE(has(log, "arena 80700000 80700068 first 7")) << "same addresses, the first run's bytes: " << log;
    EXPECT_EQ(arena_ledger_load(saved.data(), (uint32_t)saved.size()), 0);

    write_mod(300, "three");
    log = test_capture_stderr([&] { mod_reload(a); });
    // The second block moves to 0x130, which is 304, the end of the old 200-byte block at 104. The
    // first call keeps its shape and therefore still reads 7.
    EXPECT_TRUE(has(log, "arena 80700000 80700130 first 7")) << log;
    EXPECT_TRUE(has(log, "guest arena: a call #1 changed shape (alloc 200 B/8/0 -> alloc 300 B/8/0) — row #1 superseded")) << log;
    log = test_capture_stderr([&] { EXPECT_EQ(arena_ledger_load(saved.data(), (uint32_t)saved.size()), -1); });
    EXPECT_TRUE(has(log, "arena ledger: mod \"a\" entry #1 (bytes @+ 0x00000068) was superseded by a reload after this state was saved — REFUSING the load")) << log;
    // The variable is process-wide, so it is removed and the switches read again before other
    // tests run.
    unsetenv("TINDREL_MOD_CC");
    env_switches_reread();
}

} // namespace
