// The terrain GPU cache's arenas on a headless lavapipe device with validation on: the free
// list's merging, deferred release with dead vertices, overflow requests and their adoption or
// failure, the level swap's retirement and a failed replacement, the initial capacity switch.
#include "core/native/paths/terrain/terrain_gpu_cache.h"
#include "core/native/paths/verify/path_checks.h"
#include "core/rhi/rhi_vulkan_internal.h"
#include "tests/core/native/paths/terrain/tercache_test_support.h"
#include <string>

namespace {

// Exercises the fifteen vertex arenas of the terrain cache and the writer that fills lists for
// them. A range is taken at once, but its release is queued and takes effect builds later; larger
// changes, such as an overflow buffer or a level's new set, are requested first, made by
// tercache_level_arenas and taken into use by the next tercache_arena_begin_build. The tests step
// through these calls by hand, and their exact order and number is what is being checked. Arena
// state and switches are process-wide, so the capacity must be set before with_cache starts the
// arenas, and it is cleared when the scope ends.
struct CapScope {
    explicit CapScope(const char *cap) { set_switch("TINDREL_TC_INITIAL_CAP", cap); }
    ~CapScope()
    {
        // Also clears the switches a test sets on its own, so that an assertion leaving the test
        // body early does not keep allocation failures armed for the next test.
        set_switch("TINDREL_TC_INITIAL_CAP", nullptr);
        set_switch("TINDREL_RHI_FAIL_MEMTYPE", nullptr);
        set_switch("TINDREL_TC_DBG", nullptr);
    }
};

// Runs fn with the cache's arenas started on a fresh device, torn down after.
std::string with_cache(const std::function<void()> &fn)
{
    // Returns the text captured while the device ran, which the tests search for log lines. An
    // ASSERT that fails inside fn returns from fn alone, so the teardown still happens.
    return with_device([&](rhi_device *dev) {
        ASSERT_EQ(tercache_arena_start(dev), 1);
        fn();
        tercache_teardown(dev);
    });
}

uint32_t alloc(int arena, int32_t n, int *buffer = nullptr)
{
    uint32_t first = 0;
    // Stays -1 if the allocation fails, so a caller comparing the buffer index sees the failure
    // too.
    int b = -1;
    EXPECT_EQ(tercache_range_alloc(arena, n, &first, &b), 0) << "arena " << arena << " n " << n;
    if (buffer)
        *buffer = b;
    return first;
}

// One pass is what a build does to the queue: advance the counter, then work off what is due.
// Passing 0, 0 means no held state delays a release.
void builds(int n)
{
    for (int i = 0; i < n; i++) {
        tercache_arena_begin_build();
        tercache_arena_work_pending(0, 0, nullptr, nullptr);
    }
}

// Looks into the mapped vertex memory directly, so it shows what a draw would fetch. The arena and
// buffer must exist; the result is not checked.
uint32_t face_word(int arena, int buffer, uint32_t vertex)
{
    const TercacheArena *b = tercache_arena_buffer(arena, buffer, nullptr);
    const auto *v = (const TerrainGpuVertex *)b->vertices->mapped;
    return v[vertex].face;
}

} // namespace

TEST(TercacheArena, FreeBetweenTouchingRangesMerges)
{
    CapScope cap("16384");
    with_cache([] {
        // A fresh arena hands out ranges from its start, so these lie at 0, 100 and 200.
        const uint32_t a = alloc(3, 100), b = alloc(3, 100), c = alloc(3, 100);
        alloc(3, 16384 - 300); // the tail is used up: only the free list can serve
        tercache_range_release(3, 0, a, 100);
        tercache_range_release(3, 0, c, 100);
        // Brings a and c to the free list as two separate entries, with b still in use between
        // them.
        builds(5);
        tercache_range_release(3, 0, b, 100);
        builds(5);
        // With the tail used up, 300 vertices fit at 0 only if b joined its neighbours on both
        // sides. Afterwards the arena is full again, so even one vertex is refused.
        EXPECT_EQ(alloc(3, 300), 0u) << "the three ranges became one entry";
        uint32_t first;
        int buf;
        EXPECT_EQ(tercache_range_alloc(3, 1, &first, &buf), -1);
    });
}

TEST(TercacheArena, ReleaseWaitsForHeldStatesAndFiveBuilds)
{
    CapScope cap("16384");
    set_switch("TINDREL_TC_DBG", "1");
    const std::string out = with_cache([] {
        builds(1);
        // Taken before the range is released, so a state filled at this count may still refer to
        // the range.
        const uint32_t older_state = tercache_build_counter(); // a held state filled before
        const uint32_t first = alloc(0, 64);
        TerrainGpuVertex v[64] = {};
        // A recognisable face value, to tell untouched vertices from dead ones later.
        for (TerrainGpuVertex &r : v)
            r.face = 7;
        tercache_upload_vertices(0, 0, first, v, 64);
        builds(1);
        tercache_range_release(0, 0, first, 64);
        int released = -1, held = -1;
        // Eight builds are more than the five a release waits otherwise, so here the held state
        // alone keeps the range back.
        for (int i = 0; i < 8; i++) {
            tercache_arena_begin_build();
            tercache_arena_work_pending(1, older_state, &released, &held);
            ASSERT_EQ(released, 0) << "build " << i;
            ASSERT_EQ(held, 1);
        }
        // While a release is held the vertices must keep their contents, because the older state
        // can still draw them.
        EXPECT_EQ(face_word(0, 0, first), 7u);
        tercache_arena_begin_build();
        // The held state is gone and the five builds have long passed, so this first build
        // releases at once.
        tercache_arena_work_pending(0, 0, &released, &held);
        EXPECT_EQ(released, 1);
        EXPECT_EQ(held, 0);
        // The release overwrites the whole range with the dead face, not just its first vertex.
        for (uint32_t i = 0; i < 64; i++)
            ASSERT_EQ(face_word(0, 0, first + i), (uint32_t)TERCACHE_DEAD_FACE) << i;
        EXPECT_EQ(alloc(0, 64), first) << "the range is reused";
    });
    EXPECT_EQ(count_lines(out, "[tc] release arena=0 first=0 count=64"), 1) << out;
}

TEST(TercacheArena, ReleaseWithoutHeldStateWaitsFiveBuilds)
{
    CapScope cap("16384");
    with_cache([] {
        const uint32_t first = alloc(1, 10);
        tercache_range_release(1, 0, first, 10);
        int released = 0, held = 0;
        for (int i = 1; i <= 5; i++) {
            tercache_arena_begin_build();
            tercache_arena_work_pending(0, 0, &released, &held);
            // The count is per call: nothing for builds 1 to 4, then the one range on the fifth.
            EXPECT_EQ(released, i == 5 ? 1 : 0) << "build " << i;
        }
    });
}

TEST(TercacheArena, OverflowIsRequestedOnceAndAdopted)
{
    CapScope cap("16384");
    const std::string out = with_cache([] {
        alloc(3, 16384);
        uint32_t first;
        int buf;
        EXPECT_EQ(tercache_range_alloc(3, 500, &first, &buf), -1);
        // A second refusal while the first request is open counts as a failure but adds no
        // request.
        EXPECT_EQ(tercache_range_alloc(3, 700, &first, &buf), -1);
        const uint32_t generation = tercache_build_count();
        tercache_level_arenas();
        tercache_level_arenas(); // a second service finds no new request
        // The service call made the buffer; it comes into use here, at the start of a build.
        tercache_arena_begin_build();
        EXPECT_EQ(tercache_build_count(), generation + 1);
        int b = -1;
        alloc(3, 500, &b);
        EXPECT_EQ(b, 1) << "the adopted buffer serves from the next build on";
        TercacheStats st;
        tercache_stats(&st);
        EXPECT_EQ(st.caps[3], 16384u + 16384u) << "the table's size, not the switch's";
        EXPECT_EQ(st.adoptions[3], 1u);
        // Counts refusals, not requests: the 500 and the 700 above.
        EXPECT_EQ(st.alloc_failures[3], 2u);
        // Fills the second buffer, 500 + 15884 = 16384, so that the next vertex overflows again.
        alloc(3, 16384 - 500);
        EXPECT_EQ(tercache_range_alloc(3, 1, &first, &buf), -1);
        tercache_level_arenas();
        tercache_arena_begin_build();
        tercache_stats(&st);
        EXPECT_EQ(st.adoptions[3], 1u) << "one overflow per arena set";
    });
    // The numbers follow from the calls above: two services and one build lie between the request
    // and the adoption.
    EXPECT_EQ(count_lines(out, "[ter-gpu] arena 3 overflow buffer of 16384 vertices adopted 2 "
                               "service calls / 1 builds after the request"),
              1)
        << out;
}

TEST(TercacheArena, OverflowAllocationFailureShowsOnce)
{
    CapScope cap("16384");
    const std::string out = with_cache([] {
        alloc(5, 16384);
        uint32_t first;
        int buf;
        EXPECT_EQ(tercache_range_alloc(5, 1, &first, &buf), -1);
        // Makes device allocations fail for the one service call that tries the overflow buffer.
        set_switch("TINDREL_RHI_FAIL_MEMTYPE", "0");
        tercache_level_arenas();
        set_switch("TINDREL_RHI_FAIL_MEMTYPE", nullptr);
        tercache_arena_begin_build();
        EXPECT_EQ(tercache_range_alloc(5, 1, &first, &buf), -1);
        // Allocation would work again by now, so the unchanged capacity below shows that a failed
        // overflow is not tried a second time.
        tercache_level_arenas();
        tercache_arena_begin_build();
        TercacheStats st;
        tercache_stats(&st);
        EXPECT_EQ(st.caps[5], 16384u);
        EXPECT_EQ(st.adoptions[5], 0u);
    });
    EXPECT_EQ(count_lines(out, "[ter-gpu] arena 5 overflow buffer of 311296 vertices: allocation "
                               "failed, its sectors stay on the CPU walk"),
              1)
        << out;
    // The failed buffer must not be reported as adopted in either of the two builds.
    EXPECT_EQ(count_lines(out, "adopted"), 0) << out;
}

TEST(TercacheArena, LevelSwapRetiresAfterBuildsAndServices)
{
    // Unset, so that the sizes come from the level table.
    CapScope cap(nullptr);
    with_cache([] {
        TercacheStats st;
        tercache_stats(&st);
        EXPECT_EQ(st.caps[0], 393216u) << "start-up takes the fallback row";
        // Kept for comparing addresses; it is not read through after the swap.
        const TercacheArena *old0 = tercache_arena_buffer(0, 0, nullptr);
        // A request by itself changes nothing. The service makes the new set, which counts as
        // replacing, and the next build swaps it in.
        tercache_request_level(10);
        EXPECT_EQ(tercache_replacing(), 0);
        tercache_level_arenas();
        EXPECT_EQ(tercache_replacing(), 1);
        tercache_arena_begin_build();
        EXPECT_EQ(tercache_replacing(), 0);
        EXPECT_NE(tercache_arena_buffer(0, 0, nullptr), old0);
        tercache_stats(&st);
        EXPECT_EQ(st.caps[0], 212992u);
        EXPECT_EQ(st.caps[10], 180224u);
        EXPECT_EQ(st.level_arena_builds, 1u);
        // Retirement needs more than 4 builds and more than 2 services since the swap; until
        // then a new level request waits.
        tercache_request_level(52);
        // Three services satisfy the service half of the condition, so the builds alone decide
        // what follows.
        for (int i = 0; i < 3; i++)
            tercache_level_arenas();
        builds(4);
        tercache_level_arenas();
        tercache_stats(&st);
        EXPECT_EQ(st.level_arena_builds, 1u) << "4 builds: still retiring";
        // The fifth build since the swap, the first count above 4.
        builds(1);
        tercache_level_arenas(); // retires
        // Retiring the old set and making the next one take a service call each, so one call fewer
        // would leave the count at 1.
        tercache_level_arenas(); // builds level 52's set
        tercache_stats(&st);
        EXPECT_EQ(st.level_arena_builds, 2u);
        // Level 52's set exists but is not in use until another build begins.
        EXPECT_EQ(tercache_replacing(), 1);
    });
}

TEST(TercacheArena, FailedReplacementKeepsLiveBuffers)
{
    CapScope cap("16384");
    const std::string out = with_cache([] {
        const TercacheArena *live = tercache_arena_buffer(4, 0, nullptr);
        set_switch("TINDREL_RHI_FAIL_MEMTYPE", "0");
        // Two failing levels in a row, 20 and 21, to show that the message appears for the first
        // and is not repeated.
        for (int i = 0; i < 2; i++) {
            tercache_request_level(20 + i);
            tercache_level_arenas();
            EXPECT_EQ(tercache_replacing(), 0);
            tercache_arena_begin_build();
        }
        set_switch("TINDREL_RHI_FAIL_MEMTYPE", nullptr);
        EXPECT_EQ(tercache_arena_buffer(4, 0, nullptr), live);
        // The live buffer is not just still there but still hands out ranges, starting at 0.
        EXPECT_EQ(alloc(4, 10), 0u);
    });
    EXPECT_EQ(count_lines(out, "[ter-gpu] arena replacement at level 20: allocation failed, the "
                               "live buffers stay"),
              1)
        << out;
    // The shorter text would also match a message for level 21, so a count of 1 rules that out.
    EXPECT_EQ(count_lines(out, "arena replacement at level"), 1) << out;
}

TEST(TercacheArena, InitialCapacitySwitchSizesEveryArena)
{
    // A positive switch value wins at any level listed here; 0 and -5 are ignored and the table's
    // size is used. Level -1 selects the start-up row.
    struct Case {
        const char *value;
        int32_t level;
        int arena;
        uint32_t want;
    } cases[] = {
        {"16384", -1, 0, 16384},  {"16384", 10, 0, 16384},  {"16384", 52, 14, 16384},
        {nullptr, 10, 5, 81920},  {nullptr, 52, 10, 65536}, {nullptr, 33, 12, 32768},
        {"0", -1, 0, 393216},     {"-5", -1, 9, 32768},     {"", 10, 1, 16384},
    };
    for (const Case &c : cases) {
        // Lives for one pass of the loop, so a value cannot leak into the next case.
        CapScope cap(c.value);
        EXPECT_EQ(tercache_initial_capacity(c.level, c.arena), c.want)
            << (c.value ? c.value : "(unset)") << " level " << c.level << " arena " << c.arena;
    }
    CapScope cap("16384");
    with_cache([] {
        TercacheStats st;
        tercache_stats(&st);
        for (int a = 0; a < TERCACHE_ARENAS; a++)
            EXPECT_EQ(st.caps[a], 16384u) << a;
        // Five arenas each at 64, 96 and 88 bytes per vertex: 1240 bytes times 16384 is 20316160.
        EXPECT_EQ(st.buffer_bytes, 16384ull * (5 * 64 + 5 * 96 + 5 * 88));
    });
}

TEST(TercacheArena, OffAndBadArguments)
{
    uint32_t first;
    int buf;
    // No arenas have been started at this point, so the call must refuse instead of touching a
    // device.
    EXPECT_EQ(tercache_range_alloc(0, 1, &first, &buf), -1) << "off";
    EXPECT_EQ(tercache_arena_start(nullptr), 0);
    CapScope cap("16384");
    with_cache([] {
        uint32_t f;
        int b;
        // 15 is one past the last arena; the next two lines try a negative arena and an empty
        // range.
        EXPECT_EQ(tercache_range_alloc(15, 1, &f, &b), -1);
        EXPECT_EQ(tercache_range_alloc(-1, 1, &f, &b), -1);
        EXPECT_EQ(tercache_range_alloc(0, 0, &f, &b), -1);
        tercache_range_release(0, 0, 0, 0);
        tercache_range_release(0, 2, 0, 5);
        tercache_range_release(0, 1, 0, 5); // no second buffer
        const uint32_t first = alloc(0, 10);
        // The arena has handed out 10 vertices, and this range would run from 5 to 15.
        tercache_range_release(0, 0, first + 5, 10); // runs past the tail
        TercacheStats st;
        tercache_stats(&st);
        // None of the four refused releases may enter the queue, where it would later free
        // vertices that are still in use or were not handed out.
        EXPECT_EQ(st.pending, 0u);
    });
    TercacheStats saved;
    tercache_stats(&saved);
    EXPECT_EQ(saved.caps[0], 16384u) << "the saved statistics outlive the teardown";
}

TEST(TercacheArena, ReleaseRangesAndStatsLine)
{
    CapScope cap("16384");
    // Must come before the stats line is printed, or its lists could not be formatted.
    path_checks_install(); // the line's lists are formatted by the verification library
    const std::string out = with_cache([] {
        TerrainGpuRanges r{};
        r.first[2] = alloc(2, 30);
        r.count[2] = 30;
        r.first[12] = alloc(12, 6);
        r.count[12] = 6;
        r.state = 1;
        TercacheStats st;
        tercache_stats(&st);
        EXPECT_EQ(st.live_ranges, 2u);
        EXPECT_EQ(st.live_vertices, 36u);
        // Zeroes the counts and the state along with the release, so the caller's record no longer
        // claims the ranges.
        terrain_native_release_ranges(&r);
        EXPECT_EQ(r.count[2], 0u);
        EXPECT_EQ(r.state, 0u);
        tercache_stats(&st);
        // The ranges stop counting as live at once, though they stay pending until enough builds
        // have passed.
        EXPECT_EQ(st.live_ranges, 0u);
        EXPECT_EQ(st.pending, 2u);
        terrain_native_gpu_stats_line(77, 3);
    });
    // The high-water mark of arena 2 stays at 30 although its range has just been released.
    EXPECT_EQ(count_lines(out, "[ter-gpu f=77] hwm=0/16384,0/16384,30/16384,"), 1) << out;
    // 20316160 bytes divided by 1048576 is 19.375, printed as 19.4.
    EXPECT_EQ(count_lines(out, "caps=19.4MiB svc=0/0 draws-retired=0 rebake=3"), 1) << out;
}

// The writer: the packed word, colours with alpha, the side streams, near copies and contexts.
TEST(TercacheWriter, TriangleRecords)
{
    TerrainGpuFaceIn face{};
    for (int i = 0; i < 12; i++) {
        // Distinct values per element, so a swapped or shifted corner shows up; element 11 is 44,
        // and the previous corners count down from 0.
        face.corners[i] = (int16_t)(i * 4);
        face.prev_corners[i] = (int16_t)(-i);
    }
    face.face = 0x20000205u;
    face.tex[0] = 0x07000000u;
    // Bits 3, 4, 13 and 15 are clear here, leaving room for the corner number, the second-triangle
    // bit and the near copy bit that the writer adds.
    face.texid = 0x5007; // HQ sub-quad, quadrant 3, semi-transparent, textured
    TerrainGpuVertexIn vin[3] = {};
    for (int k = 0; k < 3; k++) {
        vin[k].pos[0] = (int16_t)(100 * k);
        vin[k].prev[0] = (int16_t)(100 * k - 1);
        vin[k].col_far = 0x112233u + k;
        vin[k].col_near = 0xaabbccu + k;
        vin[k].uv[0] = (uint8_t)(10 + k);
        vin[k].corner = (uint8_t)k;
    }
    // The arena is the class plus the kind, so class 1 with kind 5 goes to arena 6. A near
    // triangle goes to its base arena and, as two copies, to the class plus 10.
    struct Case {
        const char *what;
        int cls, kind, near, second;
        int base, base_count, near_count;
    } cases[] = {
        {"base class 4", 4, 0, 0, 0, 4, 3, 0},
        {"animated class 1, second triangle", 1, 5, 0, 1, 6, 3, 0},
        {"near base class 0", 0, 0, 1, 0, 0, 3, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TerrainGpuList lists[TERCACHE_ARENAS] = {};
        // The flags tell a list which side stream it carries; the five arenas from 5 have the
        // previous positions, the five from 10 the near data.
        for (int a = 5; a < 10; a++)
            lists[a].has_anim = 1;
        for (int a = 10; a < 15; a++)
            lists[a].has_near = 1;
        ASSERT_EQ(terrain_native_gpu_write_tri(lists, c.cls, c.kind, c.near, &face, vin, c.second),
                  0);
        for (int a = 0; a < TERCACHE_ARENAS; a++) {
            // Checks the untouched arenas too, so a record written to a wrong list is noticed.
            const uint32_t want = a == c.base ? c.base_count : a == c.cls + 10 ? c.near_count : 0;
            EXPECT_EQ(lists[a].count, want) << "arena " << a;
        }
        const TerrainGpuList &b = lists[c.base];
        for (int k = 0; k < 3; k++) {
            const TerrainGpuVertex &v = b.records[k];
            // For k = 2 of a second triangle this is 0x10 | 0x5007 | 0x2000 = 0x7017.
            EXPECT_EQ((uint16_t)v.pos[3], (uint16_t)((k << 3) | 0x5007 | (c.second ? 0x2000 : 0)));
            EXPECT_EQ(v.pos[0], 100 * k);
            EXPECT_EQ(v.col_far, 0xff112233u + k);
            EXPECT_EQ(v.col_near, 0xffaabbccu + k);
            EXPECT_EQ(v.face, face.face);
            EXPECT_EQ(v.mat[0], face.tex[0]);
            EXPECT_EQ(v.corners[11], 44);
            if (b.has_anim) {
                EXPECT_EQ(b.anim[k].prev_pos[0], 100 * k - 1);
                // The fourth element carries the packed word in the main record; in the previous
                // position it is 0.
                EXPECT_EQ(b.anim[k].prev_pos[3], 0);
                EXPECT_EQ(b.anim[k].prev_corners[5], -5);
            }
        }
        if (c.near) {
            const TerrainGpuList &n = lists[c.cls + 10];
            for (int i = 0; i < 6; i++) {
                // Records 0 to 2 are the first copy and 3 to 5 the second, which has bit 15 set: k
                // = 1 there gives 0xD00F.
                const int k = i % 3, copy = i / 3;
                EXPECT_EQ((uint16_t)n.records[i].pos[3],
                          (uint16_t)((k << 3) | 0x5007 | (copy ? 0x8000 : 0)));
                // A near record carries its two neighbours in winding order: for k = 2, a is
                // corner 0 with 10 and b is corner 1 with 11.
                EXPECT_EQ(n.near[i].a_uv[0], 10 + (k + 1) % 3);
                EXPECT_EQ(n.near[i].b_uv[0], 10 + (k + 2) % 3);
                EXPECT_EQ(n.near[i].a_col[0], 0xff112233u + (k + 1) % 3);
                EXPECT_EQ(n.near[i].b_col[1], 0xffaabbccu + (k + 2) % 3);
            }
        }
        for (TerrainGpuList &l : lists)
            terrain_native_gpu_list_free(&l);
    }
}

TEST(TercacheWriter, ListGrowsByDoubling)
{
    TerrainGpuList list{};
    list.has_near = 1;
    TerrainGpuVertex v{};
    TerrainGpuNearSide ns{};
    // 257 is one more than the first allocation of 256, so the last append makes the list grow
    // once.
    for (uint32_t i = 0; i < 257; i++) {
        v.face = i;
        ns.a_uv[0] = (uint8_t)i;
        // No animation record is passed, because the list does not carry that stream.
        ASSERT_EQ(terrain_native_gpu_list_append(&list, &v, nullptr, &ns), 0);
        if (i == 0) {
            EXPECT_EQ(list.capacity, 256u);
        }
    }
    EXPECT_EQ(list.capacity, 512u);
    EXPECT_EQ(list.records[256].face, 256u);
    // The side stream has to grow together with the records and keep its old entries; 255 is the
    // last one written before the growth.
    EXPECT_EQ(list.near[255].a_uv[0], 255);
    EXPECT_EQ(list.anim, nullptr);
    terrain_native_gpu_list_free(&list);
}
