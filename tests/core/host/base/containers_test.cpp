// tests/core/host/base/containers_test.cpp: growth, zero-filling and stable addresses of the
// shared containers, and the exit-time census.
#include "core/host/base/containers.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Pins down the growth, zero-filling and addressing rules of the shared containers, then runs a
// separate probe program to read the census it prints at exit. The vector tests fill slots with
// nonzero data before shrinking or growing, so stale contents would show in the zero checks. The
// stable-table tests keep element pointers while more chunks are added, which the vector does not
// promise. Much of the checking reads struct fields such as capacity, peak and grow_count
// directly, so those are part of what is fixed here.
static bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

TEST(ModVec, GrowsFromEightByDoubling)
{
    ModVec v;
    mod_vec_init(&v, 24, 0, nullptr, 0);
    EXPECT_EQ(v.capacity, 0u) << "init allocates nothing";
    // Pushes are cumulative, and the first allocation counts as a growth. The 9th push finds 8
    // slots full and doubles to 16; the 17th doubles to 32.
    const struct {
        size_t pushes, capacity, grew;
    } steps[] = {{1, 8, 1}, {8, 8, 1}, {9, 16, 2}, {17, 32, 3}};
    size_t pushed = 0;
    for (const auto &s : steps) {
        while (pushed < s.pushes) {
            void *e = mod_vec_push(&v);
            ASSERT_NE(e, nullptr);
            EXPECT_TRUE(all_zero(e, 24));
            memset(e, 0xAB, 24);
            pushed++;
        }
        EXPECT_EQ(v.capacity, s.capacity) << s.pushes << " pushes";
        EXPECT_EQ(v.grow_count, s.grew) << s.pushes << " pushes";
    }
    EXPECT_EQ(mod_vec_count(&v), 17u);
    EXPECT_EQ(v.peak, 17u);
    mod_vec_free(&v);
    EXPECT_EQ(v.data, nullptr);
}

TEST(ModVec, OldContentsNeverReappear)
{
    ModVec v;
    mod_vec_init(&v, sizeof(int), 4, nullptr, 0);
    for (int i = 0; i < 5; i++) *(int *)mod_vec_push(&v) = 100 + i;
    ASSERT_EQ(mod_vec_resize(&v, 20), 0);
    for (size_t i = 5; i < 20; i++) EXPECT_EQ(*(int *)mod_vec_get(&v, i), 0) << i;
    // Dirties the slots that are about to be dropped. After the truncate to 3, the push reuses
    // slot 3, which held 103, and the resize to 10 brings back slots 4 to 9, which held 104 and
    // 7s; they must read as zero.
    for (size_t i = 5; i < 20; i++) *(int *)mod_vec_get(&v, i) = 7;
    mod_vec_truncate(&v, 3);
    EXPECT_EQ(*(int *)mod_vec_push(&v), 0) << "push after truncate";
    ASSERT_EQ(mod_vec_resize(&v, 10), 0);
    for (size_t i = 4; i < 10; i++) EXPECT_EQ(*(int *)mod_vec_get(&v, i), 0) << i;
    EXPECT_EQ(v.peak, 20u);
    mod_vec_truncate(&v, 50); // never raises the count
    EXPECT_EQ(mod_vec_count(&v), 10u);
    mod_vec_clear(&v);
    EXPECT_EQ(mod_vec_count(&v), 0u);
    EXPECT_NE(mod_vec_data(&v), nullptr) << "clear keeps the storage";
    mod_vec_free(&v);
}

TEST(ModVec, RemoveAndOutOfRange)
{
    ModVec v;
    mod_vec_init(&v, sizeof(int), 0, nullptr, 0);
    for (int i = 0; i < 6; i++) *(int *)mod_vec_push(&v) = i;
    // Removal closes the gap and keeps the order: 0 1 2 3 4 5 becomes 0 1 3 4 5, then 0 1 3 4. The
    // third call's index 4 now equals the count.
    mod_vec_remove(&v, 2);
    mod_vec_remove(&v, 4); // the last one now
    mod_vec_remove(&v, 4); // out of range: nothing
    const int want[] = {0, 1, 3, 4};
    ASSERT_EQ(mod_vec_count(&v), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(*(int *)mod_vec_get(&v, i), want[i]);
    EXPECT_EQ(mod_vec_get(&v, 4), nullptr);
    mod_vec_free(&v);

    ModVec empty;
    mod_vec_init(&empty, 0, 0, nullptr, 0);
    EXPECT_EQ(mod_vec_push(&empty), nullptr) << "element size 0";
    EXPECT_EQ(mod_vec_resize(&empty, 3), -1);
    EXPECT_EQ(mod_vec_count(&empty), 0u);
    ModVec huge;
    mod_vec_init(&huge, 1u << 20, 0, nullptr, 0);
    // The byte size, count times 1 MiB, does not fit in size_t, so the resize has to fail and
    // leave the count at 0.
    EXPECT_EQ(mod_vec_resize(&huge, SIZE_MAX / 2), -1) << "size overflow";
    EXPECT_EQ(mod_vec_count(&huge), 0u);
    mod_vec_free(&huge);
}

TEST(ModStableTable, ChunkShiftFromChunkSize)
{
    // The shift is the base-2 logarithm of the chunk size rounded up to a power of two: 3 becomes
    // 4 and gives 2, 17 becomes 32 and gives 5. A size of 0 behaves like 1.
    const struct {
        size_t chunk_size;
        uint32_t shift;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {16, 4}, {17, 5}, {64, 6}};
    for (const auto &c : cases) {
        ModStableTable t;
        mod_stable_table_init(&t, 4, c.chunk_size, nullptr, 0);
        EXPECT_EQ(t.chunk_shift, c.shift) << "chunk size " << c.chunk_size;
        mod_stable_table_free(&t);
    }
}

TEST(ModStableTable, AddressesStayWhileTheTableGrows)
{
    ModStableTable t;
    mod_stable_table_init(&t, sizeof(uint64_t), 64, nullptr, 0);
    std::vector<uint64_t *> first;
    for (int i = 0; i < 64; i++) {
        uint64_t *e = (uint64_t *)mod_stable_table_append(&t);
        ASSERT_NE(e, nullptr);
        *e = (uint64_t)i;
        first.push_back(e);
    }
    uint64_t *e64 = (uint64_t *)mod_stable_table_append(&t);
    // With a shift of 6, index 64 splits into chunk 64 >> 6 = 1 and slot 64 & 63 = 0.
    EXPECT_EQ(e64, t.chunks[1]) << "element 64 starts the second chunk";
    *e64 = 64;
    for (int i = 65; i < 1064; i++) {
        uint64_t *e = (uint64_t *)mod_stable_table_append(&t);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(*e, 0u);
        *e = (uint64_t)i;
    }
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(mod_stable_table_get(&t, (size_t)i), first[(size_t)i]);
        EXPECT_EQ(*first[(size_t)i], (uint64_t)i);
    }
    EXPECT_EQ(mod_stable_table_count(&t), 1064u);
    // One growth is one chunk: 1064 / 64 is 16.6, so 17 chunks are needed.
    EXPECT_EQ(t.grow_count, 17u) << "1064 elements in chunks of 64";
    EXPECT_EQ(mod_stable_table_get(&t, 1064), nullptr);
    mod_stable_table_free(&t);
}

TEST(ModStableTable, RemoveMovesContentsAcrossChunks)
{
    ModStableTable t;
    mod_stable_table_init(&t, sizeof(int), 64, nullptr, 0);
    for (int i = 0; i < 100; i++) *(int *)mod_stable_table_append(&t) = i;
    int *slot63 = (int *)mod_stable_table_get(&t, 63);
    // Returns the new count. The contents move down one slot while the slots stay put, so a
    // pointer held to slot 63 now sees the element that was at 64, and callers must not treat an
    // address as an element's identity across a removal.
    EXPECT_EQ(mod_stable_table_remove(&t, 63), 99u);
    EXPECT_EQ(slot63, mod_stable_table_get(&t, 63)) << "addresses stay";
    EXPECT_EQ(*slot63, 64) << "element 64 moved in from the next chunk";
    EXPECT_EQ(*(int *)mod_stable_table_get(&t, 98), 99);
    EXPECT_EQ(mod_stable_table_remove(&t, 99), 99u) << "out of range: unchanged";
    mod_stable_table_clear(&t);
    EXPECT_EQ(mod_stable_table_count(&t), 0u);
    int *again = (int *)mod_stable_table_append(&t);
    EXPECT_EQ(*again, 0) << "a reused chunk still hands out zeroes";
    EXPECT_EQ(t.chunk_count, 2u) << "clear keeps the chunks";
    mod_stable_table_free(&t);

    ModStableTable none;
    mod_stable_table_init(&none, 0, 8, nullptr, 0);
    EXPECT_EQ(mod_stable_table_append(&none), nullptr);
    mod_stable_table_free(&none);
}

TEST(ModTableCounter, StorageNeverFalls)
{
    ModTableCounter c;
    mod_census_counter_init(&c, nullptr, 0, 0);
    mod_census_counter_set(&c, 10, 100);
    // The count follows the latest value, while peak and storage keep their maximum: 10 and 100
    // survive the drop to 4 and 50.
    mod_census_counter_set(&c, 4, 50);
    EXPECT_EQ(c.count, 4u);
    EXPECT_EQ(c.peak, 10u);
    EXPECT_EQ(c.storage, 100u);
    mod_census_counter_set_count(&c, 12);
    EXPECT_EQ(c.peak, 12u);
    // A null counter is accepted by these three calls; reaching the end without a crash is the
    // check.
    mod_census_counter_init(nullptr, "x", 0, 0);
    mod_census_counter_set(nullptr, 1, 1);
    mod_census_counter_set_count(nullptr, 1);
}

// The freed container is not listed, and arming twice still prints one report. The storage unit
// depends on the container: test.vec shows 16 element slots after 9 pushes, while test.table shows
// 2 chunks for 65 elements in chunks of 64.
static const char CENSUS[] = "mod-table: tables=3\n"
                             "mod-table: test.counter count=2 peak=3 was=16 storage=100 grew=0\n"
                             "mod-table: test.table count=65 peak=65 was=128 storage=2 grew=2\n"
                             "mod-table: test.vec count=9 peak=9 was=32 storage=16 grew=2\n";

// The probe fills three named containers, frees a fourth and exits with the census armed.
TEST(ModTableCensus, PrintsAtExitWhereAsked)
{
    const std::string home = test_make_dir("census");
    const std::string file = home + "/census.txt", missing = home + "/no-such-folder/c.txt";
    // An empty value or "0" turns the census off, "1" prints it, and anything else here is a path
    // to write to. When the path cannot be opened, a message comes first and the census is printed
    // after it, so the report is not lost.
    const struct {
        std::string value, output;
    } cases[] = {
        {"", ""},
        {"0", ""},
        {"1", CENSUS},
        {missing, "mod-table: cannot write " + missing + "\n" + CENSUS},
        {file, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const RunResult r = test_run({TD_CENSUS_PROBE}, home, {"TINDREL_MOD_TABLE_CENSUS=" + c.value});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, c.output);
    }
    // Only the last case names a writable path; its output was empty because the report went here.
    EXPECT_EQ(test_read_file(file), CENSUS);
}
