// The sector cache over sectors the fixture kit writes into a real guest RAM image: re-decoding
// in place on a vertex change, animated sectors kept, eviction of the least recently used within
// a full probe window, the evicted record kept and taken back without a decode (an animated one
// following the animation meanwhile), slot 511, and the colour reader at the end of RAM.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_format.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>

namespace {

GfTerrainSector small_sector(uint32_t seed)
{
    GfTerrainSector s = {};
    s.radius = 100 + seed;
    s.origin_x = seed;
    s.lp_vertices = {{seed & 0x7FF, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    s.lp_colours = {0x102030u};
    s.lp_faces = {{{0, 1, 2, 2}, {0, 0, 0, 0}, 1, 0, 2, 0, 0}};
    s.hp_offset_words = -1;
    return s;
}

// Sector addresses in free RAM, 64 bytes apart at least, whose home slot is home.
std::vector<uint32_t> addresses_with_home(uint32_t home, size_t n)
{
    std::vector<uint32_t> out;
    uint32_t last = 0;
    for (uint32_t a = 0x80140000u; a < 0x801C0000u && out.size() < n; a += 4)
        if (terrain_native_home_slot(a) == home && (out.empty() || a - last >= 64)) {
            out.push_back(a);
            last = a;
        }
    return out;
}

class TerrainCache : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        unsetenv("TINDREL_TERRAIN_VHASH_CENSUS");
        env_switches_reread();
    }
    void TearDown() override
    {
        terrain_native_cache_reset();
        unsetenv("TINDREL_TERRAIN_VHASH_CENSUS");
        env_switches_reread();
    }
    TerrainHostSector *lookup(uint32_t sector, uint32_t table, uint32_t count)
    {
        return terrain_native_sector_lookup(gf_cpu(), sector, 0, 0, 0, 0, table, count);
    }
};

TEST_F(TerrainCache, VertexChangeRedecodesTheSameSlot)
{
    setenv("TINDREL_TERRAIN_VHASH_CENSUS", "1", 1);
    env_switches_reread();
    const uint32_t s = gf_terrain_sector(small_sector(1));
    const uint32_t table = gf_terrain_sector_table({0, s});
    TerrainHostSector *first = lookup(s, table, 2);
    const uint32_t serial = first->decode_serial;
    EXPECT_EQ(lookup(s, table, 2), first); // unchanged: a hit
    TerrainCacheStats st;
    terrain_native_cache_stats(&st);
    EXPECT_EQ(st.hits, 1u);
    EXPECT_EQ(st.misses, 1u);

    gf_write32(s + 28, gf_terrain_vertex_word({9, 2, 3})); // header untouched
    TerrainHostSector *again = lookup(s, table, 2);
    EXPECT_EQ(again, first);
    EXPECT_GT(again->decode_serial, serial);
    EXPECT_EQ(again->lp_vertices[0].x, 9);
    terrain_native_cache_stats(&st);
    EXPECT_EQ(st.misses, 2u);
    EXPECT_EQ(st.vhash_changes, 1u);
    ASSERT_EQ(st.vhash_count, 1u);
    EXPECT_EQ(st.vhash_sectors[0], 1);
}

TEST_F(TerrainCache, AnimatedSectorIsNotRedecoded)
{
    const GameProfile &gp = game_profile();
    const uint32_t s = gf_terrain_sector(small_sector(2));
    const uint32_t table = gf_terrain_sector_table({s});
    gf_terrain_anim_list(gp.terrain_anim_list_b, {0});
    TerrainHostSector *r = lookup(s, table, 1);
    ASSERT_EQ(r->animated, 1);
    const uint32_t serial = r->decode_serial;
    gf_write32(s + 28, gf_terrain_vertex_word({500, 2, 3}));
    EXPECT_EQ(lookup(s, table, 1), r);
    EXPECT_EQ(r->decode_serial, serial);
    EXPECT_EQ(r->lp_vertices[0].x, 2); // the copy of the first decode (seed 2)
    EXPECT_EQ(r->gap_faces, 0u);
    EXPECT_EQ(r->lp_faces[0].fill_flag, 0);
}

TEST_F(TerrainCache, FullWindowEvictsTheLeastRecentlyUsed)
{
    const uint32_t home = 40; // a window of 16 usable slots
    const std::vector<uint32_t> a = addresses_with_home(home, 17);
    ASSERT_EQ(a.size(), 17u);
    for (uint32_t i = 0; i < 17; i++)
        gf_terrain_sector(small_sector(i), 0, a[i]);
    const uint32_t table = gf_terrain_sector_table(a);
    std::vector<TerrainHostSector *> rec;
    for (uint32_t i = 0; i < 16; i++) {
        terrain_native_cache_tick();
        rec.push_back(lookup(a[i], table, 17));
    }
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(rec[i], terrain_native_cache_slot(home + i)) << i;
    terrain_native_cache_tick();
    lookup(a[0], table, 17); // sector 0 used again: sector 1 is now the oldest
    terrain_native_cache_tick();
    TerrainHostSector *r = lookup(a[16], table, 17);
    EXPECT_EQ(r, terrain_native_cache_slot(home + 1));
    EXPECT_EQ(r->address, a[16]);
    EXPECT_EQ(terrain_native_cache_slot(home)->address, a[0]);
    // Sector 1 comes back in the slot of the oldest, sector 2's.
    EXPECT_EQ(lookup(a[1], table, 17), terrain_native_cache_slot(home + 2));
}

// A record its window gives up is kept whole: it comes back into a slot without a decode while
// its header and vertex words stay, and is decoded again when they change or the kept records
// are released.
TEST_F(TerrainCache, AnEvictedRecordComesBackWithoutADecode)
{
    const uint32_t home = 40;
    const std::vector<uint32_t> a = addresses_with_home(home, 17);
    ASSERT_EQ(a.size(), 17u);
    for (uint32_t i = 0; i < 17; i++)
        gf_terrain_sector(small_sector(i), 0, a[i]);
    const uint32_t table = gf_terrain_sector_table(a);
    for (uint32_t i = 0; i < 17; i++) { // sector 16 takes sector 0's slot
        terrain_native_cache_tick();
        lookup(a[i], table, 17);
    }
    const TerrainHostSector *kept = terrain_native_cache_find(a[0]);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->address, a[0]);
    EXPECT_EQ(terrain_native_cache_slot(home)->address, a[16]);
    const uint32_t serial = kept->decode_serial;

    TerrainCacheStats st;
    terrain_native_cache_tick();
    TerrainHostSector *back = lookup(a[0], table, 17); // in sector 1's slot, the oldest
    EXPECT_EQ(back, terrain_native_cache_slot(home + 1));
    EXPECT_EQ(back->address, a[0]);
    EXPECT_EQ(back->decode_serial, serial);
    ASSERT_NE(back->lp_vertices, nullptr);
    EXPECT_EQ(back->lp_vertices[0].x, 0);
    terrain_native_cache_stats(&st);
    EXPECT_EQ(st.misses, 17u);
    EXPECT_EQ(st.hits, 1u);
    EXPECT_EQ(st.taken_back, 1u);

    // Sector 1, kept, has a vertex changed: decoded again.
    gf_write32(a[1] + 28, gf_terrain_vertex_word({9, 2, 3}));
    terrain_native_cache_tick();
    TerrainHostSector *moved = lookup(a[1], table, 17);
    EXPECT_EQ(moved->lp_vertices[0].x, 9);
    EXPECT_GT(moved->decode_serial, st.decode_serial);
    // Sector 2, kept, is written again with other header words: its copy is stale.
    gf_terrain_sector(small_sector(40), 0, a[2]);
    terrain_native_cache_tick();
    EXPECT_EQ(lookup(a[2], table, 17)->radius, 140u);
    terrain_native_cache_stats(&st);
    EXPECT_EQ(st.misses, 19u);
    EXPECT_EQ(st.taken_back, 1u);

    // Sector 3 is kept until the kept records are released.
    EXPECT_NE(terrain_native_cache_find(a[3]), nullptr);
    terrain_native_cache_release_kept();
    EXPECT_EQ(terrain_native_cache_find(a[3]), nullptr);
    terrain_native_cache_tick();
    lookup(a[3], table, 17);
    terrain_native_cache_stats(&st);
    EXPECT_EQ(st.misses, 20u);
}

// The vertex animation finds an animated record while it is kept, so it comes back with the
// vertices the animation read, still without a decode.
TEST_F(TerrainCache, AKeptAnimatedRecordFollowsTheAnimation)
{
    const std::vector<uint32_t> a = addresses_with_home(40, 17);
    ASSERT_EQ(a.size(), 17u);
    for (uint32_t i = 0; i < 17; i++)
        gf_terrain_sector(small_sector(i), 0, a[i]);
    const uint32_t table = gf_terrain_sector_table(a);
    gf_terrain_anim_list(game_profile().terrain_anim_list_b, {0});
    for (uint32_t i = 0; i < 17; i++) { // sector 16 takes animated sector 0's slot
        terrain_native_cache_tick();
        lookup(a[i], table, 17);
    }
    const TerrainHostSector *kept = terrain_native_cache_find(a[0]);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->animated, 1);
    const uint32_t serial = kept->decode_serial;
    gf_write32(a[0] + TERRAIN_HEADER_BYTES, gf_terrain_vertex_word({77, 2, 3}));
    terrain_native_set_build_serial(terrain_native_build_serial() + 1);
    terrain_native_vertex_anim(gf_cpu(), table, 17);
    terrain_native_cache_tick();
    const TerrainHostSector *back = lookup(a[0], table, 17);
    EXPECT_EQ(back->decode_serial, serial);
    EXPECT_EQ(back->lp_vertices[0].x, 77);
    TerrainCacheStats st;
    terrain_native_cache_stats(&st);
    EXPECT_EQ(st.taken_back, 1u);
    EXPECT_EQ(st.misses, 17u);
}

TEST_F(TerrainCache, Slot511IsNeverAssigned)
{
    const uint32_t home = 500; // the window 500..515 wraps past 511
    const std::vector<uint32_t> a = addresses_with_home(home, 17);
    ASSERT_EQ(a.size(), 17u);
    for (uint32_t i = 0; i < 17; i++)
        gf_terrain_sector(small_sector(i), 0, a[i]);
    const uint32_t table = gf_terrain_sector_table(a);
    for (uint32_t i = 0; i < 17; i++) {
        terrain_native_cache_tick();
        TerrainHostSector *r = lookup(a[i], table, 17);
        EXPECT_NE(r, terrain_native_cache_slot(TERRAIN_CACHE_NEVER));
        EXPECT_EQ(r->address, a[i]);
    }
    EXPECT_EQ(terrain_native_cache_slot(TERRAIN_CACHE_NEVER)->address, 0u);
    // 15 slots for 17 sectors: the first two were evicted.
    uint32_t held = 0;
    for (uint32_t p = 0; p < 16; p++)
        held += terrain_native_cache_slot((home + p) % 512)->address != 0;
    EXPECT_EQ(held, 15u);
}

// Reads through the context's callback, counted.
uint32_t s_callback_reads;
psx_read32_fn s_read32;
uint32_t counting_read32(CPUState *cpu, uint32_t addr)
{
    s_callback_reads++;
    return s_read32(cpu, addr);
}

TEST_F(TerrainCache, ColourPastItsArrayAtTheEndOfRamReadsThroughTheCallbacks)
{
    CPUState *cpu = gf_cpu();
    const uint32_t base = 0x801FFFF8u; // two colours: the last two words of RAM
    gf_write32(base, 0xAA010203u);
    gf_write32(base + 4, 0x00040506u);
    TerrainColourArray arr;
    terrain_native_colour_array(&arr, base, 2);
    ASSERT_NE(arr.host, nullptr);
    s_read32 = cpu->read32;
    cpu->read32 = counting_read32;
    s_callback_reads = 0;
    EXPECT_EQ(terrain_native_colour_entry(cpu, &arr, 0), 0x010203u);
    EXPECT_EQ(terrain_native_colour_entry(cpu, &arr, 4), 0x040506u);
    EXPECT_EQ(s_callback_reads, 0u);
    const uint32_t past = terrain_native_colour_entry(cpu, &arr, 8);
    const uint32_t far_past = terrain_native_colour_entry(cpu, &arr, 252);
    EXPECT_EQ(s_callback_reads, 2u);
    cpu->read32 = s_read32;
    EXPECT_EQ(past, psx_read32(cpu, base + 8) & 0xFFFFFFu);
    EXPECT_EQ(far_past, psx_read32(cpu, base + 252) & 0xFFFFFFu);

    // An array running past the end of RAM gets no host view at all.
    terrain_native_colour_array(&arr, base, 3);
    EXPECT_EQ(arr.host, nullptr);
}

} // namespace
