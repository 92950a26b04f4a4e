// tests/core/mods/wadmod_test.cpp: the WAD overlay over disc images the test writes (cooked
// 2048-byte and raw 2352-byte sectors, each case on both) with the level table in sector 37, the
// asset roots of declarative mods booted from a private folder, and destinations in guest RAM.
#include "core/mods/content_registry.h"
#include "core/mods/mod_assets.h"
#include "core/mods/mod_override.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "core/mods/wadmod.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "tests/core/mods/mods_test_util.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

const uint32_t SECTORS = 52;
const uint32_t DEST = 0x80100000u; // where the "CD read" lands in guest RAM
const uint32_t GUEST_TABLE = 0x8007A718u, GUEST_ENTERING = 0x800758B4u;

// The WAD from sector 37: level 10 ovl at 38 (3000 B), data at 40 (5000 B); level 11 ovl at 43
// (2048 B), data at 46 (4096 B); sectors 44 and 45 belong to no part.
struct Part {
    int index, ovl;
    uint32_t sector, size;
};
const Part PARTS[] = {{0, 1, 38, 3000}, {0, 0, 40, 5000}, {1, 1, 43, 2048}, {1, 0, 46, 4096}};

uint8_t disc_byte(uint32_t sector, uint32_t at) { return (uint8_t)(sector * 7 + 1 + (at >> 9)); }

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

std::string make_image(const std::string &dir, int raw)
{
    std::string bytes;
    for (uint32_t s = 0; s < SECTORS; s++) {
        uint8_t user[2048];
        for (uint32_t i = 0; i < 2048; i++) user[i] = disc_byte(s, i);
        if (s == 37) {
            memset(user, 0, sizeof user);
            for (const Part &p : PARTS) {
                uint8_t *e = user + 72 + 16 * p.index + (p.ovl ? 0 : 8);
                put32(e, (p.sector - 37) * 2048);
                put32(e + 4, p.size);
            }
        }
        if (raw) {
            uint8_t head[24] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
            bytes.append((const char *)head, 24);
            bytes.append((const char *)user, 2048);
            bytes.append(280, '\x55');
        } else {
            bytes.append((const char *)user, 2048);
        }
    }
    const std::string path = dir + (raw ? "/disc.bin" : "/disc.iso");
    test_write_file(path, bytes);
    return path;
}

uint8_t *guest(uint32_t addr) { return (uint8_t *)psx_guest_ptr(addr); }

// Just enough of the game's level records for a replace-mode custom level to become active.
const uint32_t LEVEL_ENTRY = 0x8003385Cu;
int fake_dispatch(CPUState *, uint32_t addr) { return addr == LEVEL_ENTRY; }
const RecompModuleDescriptor FAKE_MODULE = {TINDREL_RECOMP_ABI_VERSION, "test", "", fake_dispatch};
int32_t no_level(CPUState *) { return 0; }
const LevelApi API = {LEVEL_ENTRY, no_level, nullptr};
int32_t by_number(const char *text) { return atoi(text); }
int32_t size_ok(CPUState *, int32_t, uint32_t) { return 0; }
const GameOps OPS = {nullptr, nullptr, size_ok, by_number, nullptr, nullptr, nullptr, nullptr, nullptr};

class WadMod : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override
    {
        mods_reset();
        dir = test_make_dir("wad");
        image = make_image(dir, GetParam());
        memset(guest(0x80070000u), 0, 0x20000);
    }
    void TearDown() override { mods_reset(); }
    // Declarative mods, each with an assets folder; the listed ones start enabled.
    std::string boot(const std::vector<std::string> &ids)
    {
        std::string enabled;
        for (const std::string &id : ids) {
            if (!fs::exists(dir + "/mods/" + id + "/mod.toml")) make_mod(dir + "/mods", id);
            fs::create_directories(dir + "/mods/" + id + "/assets/wad");
            enabled += id + "\n";
        }
        test_write_file(dir + "/mods/enabled.txt", enabled);
        const std::string mods_dir = dir + "/mods";
        const ModsRequest req = {mods_dir.c_str(), nullptr, 1, "kelto-1", nullptr, nullptr, 0};
        return test_capture_stderr([&] { mods_load_all(&req); });
    }
    // The mods a and cl, cl with the custom level "Iso" replacing level 10 from its files of
    // 5000 data bytes and ovl_bytes of code (named as ovl_name), applied at a level entry.
    void custom_level_iso(const std::string &ovl_name, size_t ovl_bytes)
    {
        ASSERT_EQ(tindrel_recomp_register(&FAKE_MODULE), 0);
        content_set_level_api(&API);
        content_set_game_ops(&OPS);
        make_mod(dir + "/mods", "cl", "[[level]]\nname = \"Iso\"\nfiles = \"iso\"\ndonor = \"10\"\nreplace = true\n");
        test_write_file(dir + "/mods/cl/levels/iso.wad", std::string(5000, '\xD1'));
        test_write_file(dir + "/mods/cl/levels/" + ovl_name, std::string(ovl_bytes, '\xC1'));
        boot({"a", "cl"});
    }
    void asset(const std::string &mod, const std::string &name, size_t size, char fill)
    {
        test_write_file(dir + "/mods/" + mod + "/assets/wad/" + name, std::string(size, fill));
    }
    // A CD read of count sectors from sector at into guest RAM as the disc delivers it, then
    // the overlay's pass; the log of both.
    std::string read(uint32_t at, uint32_t count)
    {
        for (uint32_t s = 0; s < count; s++)
            for (uint32_t i = 0; i < 2048; i++) guest(DEST)[s * 2048 + i] = disc_byte(at + s, i);
        return test_capture_stderr([&] {
            wadmod_setloc(at);
            wadmod_overlay_read(guest(DEST), count);
        });
    }
    // The guest bytes [from, to) of the destination all equal fill, or all the disc's when fill
    // is 0 (sector at is where the read began).
    bool bytes_are(uint32_t at, uint32_t from, uint32_t to, int fill)
    {
        for (uint32_t i = from; i < to; i++) {
            const uint8_t want = fill ? (uint8_t)fill : disc_byte(at + i / 2048, i % 2048);
            if (guest(DEST)[i] != want) return false;
        }
        return true;
    }
    std::string dir, image;
};
INSTANTIATE_TEST_SUITE_P(Images, WadMod, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(i.param ? "Raw" : "Cooked"); });

TEST_P(WadMod, WithoutAnAssetRootTheTableNeverLoads)
{
    make_mod(dir + "/mods", "plain");
    boot({});
    wadmod_set_disc(image.c_str());
    std::string log = read(40, 3);
    EXPECT_FALSE(has(log, "WAD TOC")) << log;
    EXPECT_EQ(wadmod_read_level_data(10, nullptr, 0), -1);
    EXPECT_EQ(wadmod_get_read_sector(), 43u) << "the cursor still moves";
}

// The levels the disc's table of contents lists are read from the image itself, without an
// asset root or a loaded table: levels 10 and 11, at most capacity of them; an image that is not
// there is -1 with its line.
TEST_P(WadMod, TheDiscsLevelsAreListedWithoutTheTable)
{
    int32_t ids[4] = {};
    EXPECT_EQ(wadmod_disc_levels(image.c_str(), ids, 4), 2);
    EXPECT_EQ(ids[0], 10);
    EXPECT_EQ(ids[1], 11);
    ids[1] = 0;
    EXPECT_EQ(wadmod_disc_levels(image.c_str(), ids, 1), 1);
    EXPECT_EQ(ids[1], 0) << "nothing past the capacity";
    const std::string gone = dir + "/gone.iso";
    int n = 0;
    const std::string log = test_capture_stderr([&] { n = wadmod_disc_levels(gone.c_str(), ids, 4); });
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(has(log, "no disc image at " + gone + " (tried: " + gone + ")")) << log;
}

TEST_P(WadMod, AnOverrideOfTheExactSizeIsServedAndItsLastSectorKeepsTheDiscTail)
{
    boot({"a"});
    asset("a", "level10.data.bin", 5000, '\xAA');
    wadmod_set_disc(image.c_str());
    const std::string log = read(40, 3);
    EXPECT_TRUE(has(log, "WAD TOC: 2 level data entries; 1 override available")) << log;
    EXPECT_TRUE(has(log, "wad overlay: level 10 data served from a (" + dir + "/mods/a/assets/wad/level10.data.bin)")) << log;
    EXPECT_TRUE(bytes_are(40, 0, 5000, 0xAA));
    EXPECT_TRUE(bytes_are(40, 5000, 3 * 2048, 0)) << "past the file's end the disc's bytes stay";

    std::string stock(5000, 0);
    EXPECT_EQ(wadmod_read_level_data(10, nullptr, 0), 5000);
    EXPECT_EQ(wadmod_read_level_data(10, stock.data(), 4999), -1);
    ASSERT_EQ(wadmod_read_level_data(10, stock.data(), 5000), 5000);
    for (uint32_t i = 0; i < 5000; i += 997) EXPECT_EQ((uint8_t)stock[i], disc_byte(40 + i / 2048, i % 2048)) << i;
    EXPECT_EQ(wadmod_read_level_data(12, nullptr, 0), -1) << "no part in the table";
    EXPECT_EQ(wadmod_read_level_data(69, nullptr, 0), -1) << "index past 35";
}

TEST_P(WadMod, AnOverrideOneByteOffIsNeverServed)
{
    for (size_t size : {4095u, 4097u}) {
        mods_reset();
        boot({"a"});
        asset("a", "level11.data.bin", size, '\xBB');
        wadmod_set_disc(image.c_str());
        const std::string log = read(46, 2);
        EXPECT_FALSE(has(log, "served")) << size << ": " << log;
        EXPECT_TRUE(bytes_are(46, 0, 4096, 0)) << size;
    }
}

TEST_P(WadMod, AReadStartingTwoSectorsEarlyIsServedFromThePartsFirstSectorOn)
{
    boot({"a"});
    asset("a", "level11.data.bin", 4096, '\xBB');
    wadmod_set_disc(image.c_str());
    read(44, 4);
    EXPECT_TRUE(bytes_are(44, 0, 2 * 2048, 0)) << "sectors 44 and 45 are no part's";
    EXPECT_TRUE(bytes_are(44, 2 * 2048, 4 * 2048, 0xBB));
}

TEST_P(WadMod, TheLastRootServesAndDisablingItFallsBackFromTheNextLoad)
{
    boot({"a", "b"});
    asset("a", "level11.data.bin", 4096, '\xA1');
    asset("b", "level11.data.bin", 4096, '\xB2');
    wadmod_set_disc(image.c_str());
    std::string log = read(46, 2);
    EXPECT_TRUE(has(log, "served from b")) << log;
    EXPECT_TRUE(bytes_are(46, 0, 4096, 0xB2));
    ASSERT_EQ(mod_toggle_request("b", 0), 0);
    mods_tick(psx_cpu_context(), 1);
    read(47, 1);
    EXPECT_TRUE(bytes_are(47, 0, 2048, 0xB2)) << "a read inside the part keeps the decision";
    log = read(46, 2);
    EXPECT_TRUE(has(log, "served from a")) << log;
    EXPECT_TRUE(bytes_are(46, 0, 4096, 0xA1));
}

TEST_P(WadMod, AnOvlRootWithADataFileOfTheWrongSizeIsSkipped)
{
    boot({"a", "c"});
    asset("a", "level10.ovl.bin", 3000, '\xA1');
    asset("c", "level10.ovl.bin", 3000, '\xC3');
    asset("c", "level10.data.bin", 4999, '\xC3');
    wadmod_set_disc(image.c_str());
    const std::string log = read(38, 2);
    EXPECT_TRUE(has(log, "wad overlay: level 10 ovl served from a")) << log;
    EXPECT_TRUE(bytes_are(38, 0, 3000, 0xA1));
}

TEST_P(WadMod, ACustomLevelOnTheLevelServesBeforeTheAssetRoots)
{
    custom_level_iso("ISO.OVL", 3000);
    asset("a", "level10.ovl.bin", 3000, '\xA1');
    mod_override_dispatch(psx_cpu_context(), LEVEL_ENTRY); // the row becomes active
    wadmod_set_disc(image.c_str());
    std::string log = read(38, 2);
    EXPECT_TRUE(has(log, "wad overlay: level 10 ovl served from custom level (" + dir + "/mods/cl/levels/ISO.OVL)")) << log;
    EXPECT_TRUE(bytes_are(38, 0, 3000, 0xC1));
    log = read(40, 3);
    EXPECT_TRUE(has(log, "level 10 data served from custom level")) << log;
    EXPECT_TRUE(bytes_are(40, 0, 5000, 0xD1));
}

// A custom level placed on a level whose overlay file is of another size than the game's table
// declares is not served, and the overlay says so: the disc's bytes reach the game.
TEST_P(WadMod, ACustomLevelOfTheWrongSizeIsNotServedAndSaysSo)
{
    custom_level_iso("iso.ovl", 2999);
    mod_override_dispatch(psx_cpu_context(), LEVEL_ENTRY);
    wadmod_set_disc(image.c_str());
    const std::string log = read(38, 2);
    EXPECT_TRUE(has(log, "wad overlay: level 10 ovl: the custom level's " + dir +
                             "/mods/cl/levels/iso.ovl is 2999 bytes and its iso.wad 5000, the game's table declares "
                             "3000 and 5000 — not served"))
        << log;
    EXPECT_FALSE(has(log, "served from custom level")) << log;
    EXPECT_FALSE(bytes_are(38, 0, 2999, 0xC1));
}

TEST_P(WadMod, ALargerOverrideNeverWritesIntoTheNextPartsFirstRead)
{
    // The game's own table gives level 10 a data part of 9000 bytes, as for a custom level.
    uint8_t *e = guest(GUEST_TABLE);
    put32(e, 1 * 2048);
    put32(e + 4, 3000);
    put32(e + 8, 3 * 2048);
    put32(e + 12, 9000);
    put32(guest(GUEST_ENTERING), 10);
    boot({"a"});
    asset("a", "level10.data.bin", 9000, '\xCC');
    wadmod_set_disc(image.c_str());
    read(40, 5);
    EXPECT_TRUE(bytes_are(40, 0, 3 * 2048, 0xCC));
    EXPECT_TRUE(bytes_are(40, 3 * 2048, 5 * 2048, 0)) << "the first read is bounded by the stock extent";
    read(40, 5);
    EXPECT_TRUE(bytes_are(40, 0, 9000, 0xCC)) << "then by the override's";
    read(43, 1);
    EXPECT_TRUE(bytes_are(43, 0, 2048, 0)) << "level 11's ovl part starts here";
}

} // namespace
