// The guest-state registry over guest RAM: each kind's region, clipping, exclusions, the total
// against a plain FNV-1a of the included bytes; and the table file's rows and refusals.
#include "core/host/app/state_regions.h"
#include "core/host/app/state_registry.h"
#include "core/runtime/memory.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Checks how registry rows turn into byte ranges of guest RAM, how those bytes are hashed, and how
// a table file becomes rows. The registry tests fill RAM with a known pattern, plant pointer, end
// or count words with put32, build rows with row() and compare the resolved extent or hash with
// values worked out by hand or by fnv(). RAM and the registered rows are shared state, so a test
// writes the words it relies on first, and the hashing test ends by registering an empty set. The
// table-file tests need no RAM.
uint8_t *ram() { return psx_ram_base(); }
void put32(uint32_t addr, uint32_t v) { memcpy(ram() + psx_ram_offset(addr), &v, 4); }

// Reference hash to compare the registry against. The xor comes before the multiply, as FNV-1a
// requires, and the result depends on byte order. An empty vector gives STATE_FNV_BASIS.
uint64_t fnv(const std::vector<uint8_t> &bytes)
{
    uint64_t h = STATE_FNV_BASIS;
    for (uint8_t b : bytes) h = (h ^ b) * STATE_FNV_PRIME;
    return h;
}

// RAM filled with a pattern no two nearby bytes share.
void fill_ram()
{
    for (uint32_t i = 0; i < PSX_RAM_BYTES; i++) ram()[i] = (uint8_t)(i * 7 + (i >> 8));
}

// The ratchet of -1 is what the parser gives a row without that key; the zeroed rest means no
// exclusions and no flags.
StateRegion row(uint32_t kind, uint32_t addr, uint32_t size, uint32_t second = 0,
                uint32_t stride = 0)
{
    StateRegion r = {};
    r.kind = kind;
    r.address = addr;
    r.size = size;
    r.second = second;
    r.stride = stride;
    r.name = "r";
    r.ratchet = -1;
    return r;
}

TEST(StateRegistry, EachKindResolvesItsRegion)
{
    fill_ram();
    const uint32_t V = 0x80010000u, C = 0x80010010u, POOL = 0x80020000u;
    // RAM is 2 MiB, so a plain row at 0x801FFFF0 keeps 16 of its 64 bytes. With an end pointer the
    // length is end minus base: 880 stands, 50000 is cut to 45056, and an end below the base gives
    // 0 instead of wrapping. With a count it is count times stride: 3 x 112 = 336, while 200 x 112
    // = 22400 is cut to 14336. The scan row's terminator offset 0x10 equals its stride of 16, so
    // it lies outside the record and the full 640 bytes count.
    const struct {
        const char *what;
        uint32_t var, count_or_end; // words written at V and C
        StateRegion r;
        uint32_t offset;
        uint64_t length;
    } cases[] = {
        {"plain", 0, 0, row(STATE_REGION_PLAIN, 0x80030000u, 676), 0x30000, 676},
        {"plain through KSEG1", 0, 0, row(STATE_REGION_PLAIN, 0xA0030000u, 8), 0x30000, 8},
        {"plain clipped at the end of RAM", 0, 0, row(STATE_REGION_PLAIN, 0x801FFFF0u, 64),
         0x1FFFF0, 16},
        {"plain outside RAM", 0, 0, row(STATE_REGION_PLAIN, 0x1F800000u, 16), 0, 0},
        {"pointer", POOL, 0, row(STATE_REGION_POINTER, V, 88), 0x20000, 88},
        {"pointer 0", 0, 0, row(STATE_REGION_POINTER, V, 88), 0, 0},
        {"pointer variable outside RAM", POOL, 0, row(STATE_REGION_POINTER, 0x1F800000u, 88), 0,
         0},
        {"pointer_end inside the bound", POOL, POOL + 880,
         row(STATE_REGION_POINTER_END, V, 45056, C, 88), 0x20000, 880},
        {"pointer_end past the bound", POOL, POOL + 50000,
         row(STATE_REGION_POINTER_END, V, 45056, C, 88), 0x20000, 45056},
        {"pointer_end below the base", POOL, POOL - 4,
         row(STATE_REGION_POINTER_END, V, 45056, C, 88), 0x20000, 0},
        {"pointer_count below the bound", POOL, 3,
         row(STATE_REGION_POINTER_COUNT, V, 14336, C, 112), 0x20000, 336},
        {"pointer_count x stride above the bound", POOL, 200,
         row(STATE_REGION_POINTER_COUNT, V, 14336, C, 112), 0x20000, 14336},
        {"pointer_count x stride past 32 bits", POOL, 0xFFFFFFFFu,
         row(STATE_REGION_POINTER_COUNT, V, 14336, C, 112), 0x20000, 14336},
        {"pointer_count exactly the bound", POOL, 128,
         row(STATE_REGION_POINTER_COUNT, V, 14336, C, 112), 0x20000, 14336},
        {"scan: offset not below the stride", POOL, 0,
         row(STATE_REGION_SCAN, V, 640, 0xFF10, 16), 0x20000, 640},
        {"pointer to the last bytes of RAM", 0x801FFFF8u, 0, row(STATE_REGION_POINTER, V, 88),
         0x1FFFF8, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put32(V, c.var);
        put32(C, c.count_or_end);
        uint32_t off = 99;
        uint64_t len = 99;
        host_state_region_extent(&c.r, &off, &len);
        EXPECT_EQ(len, c.length);
        // An empty region has no meaningful offset, so the zeros listed for those cases are not
        // compared.
        if (c.length) {
            EXPECT_EQ(off, c.offset);
        }
    }
}

// The terminator word holds the byte value in bits 8 to 15 and the offset within the record in the
// low byte. The length covers the whole records before the terminator: found in record 3, it gives
// 3 x 24 = 72.
TEST(StateRegistry, ScanCountsRecordsUpToTheTerminatorWithoutIt)
{
    fill_ram();
    const uint32_t V = 0x80010000u, POOL = 0x80020000u;
    put32(V, POOL);
    // Records of 24 bytes; byte 2 of a record equal to 0xEE ends the list.
    const uint32_t term = 0xEE02;
    for (uint32_t i = 0; i < 64; i++) ram()[0x20000 + i * 24 + 2] = 0x11;
    // A bound of 24 x 5 + 10 = 130 holds five whole records, and the 10 bytes left over are
    // dropped. From 0x801FFFC0 there are 64 bytes to the end of RAM, enough for two records, so
    // the length is 48. Record 99 is past the 64 prepared ones, so that case plants no terminator.
    const struct {
        const char *what;
        uint32_t bound, terminator_record, scan_base;
        uint64_t length;
    } cases[] = {
        {"terminator in record 3", 24 * 40, 3, POOL, 3 * 24},
        {"terminator in record 0", 24 * 40, 0, POOL, 0},
        {"bound reached first", 24 * 5 + 10, 9, POOL, 5 * 24},
        {"end of RAM reached first", 24 * 40, 99, 0x801FFFC0u, 2 * 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put32(V, c.scan_base);
        for (uint32_t i = 0; i < 64; i++) ram()[0x20000 + i * 24 + 2] = i == c.terminator_record ? 0xEE : 0x11;
        // The last case scans these two records; setting their byte 2 keeps the fill pattern from
        // deciding the result.
        ram()[0x1FFFC0 + 2] = 0x11;
        ram()[0x1FFFC0 + 24 + 2] = 0x11;
        const StateRegion r = row(STATE_REGION_SCAN, V, c.bound, term, 24);
        uint32_t off = 0;
        uint64_t len = 99;
        host_state_region_extent(&r, &off, &len);
        EXPECT_EQ(len, c.length);
    }
}

TEST(StateRegistry, TotalIsTheHashOfAllIncludedBytesAndRowsHashTheirOwn)
{
    fill_ram();
    const uint32_t HERO = 0x80030000u, V = 0x80010000u, E = 0x80010004u, POOL = 0x80020000u;
    put32(V, POOL);
    // The end lies 88 x 4 = 352 bytes past the base, so this row resolves to four records.
    put32(E, POOL + 88 * 4);
    const uint16_t hero_excl[] = {673, 672};
    const uint16_t pool_excl[] = {84};
    StateRegion rows[4] = {
        row(STATE_REGION_PLAIN, HERO, 676),
        row(STATE_REGION_POINTER_END, V, 45056, E, 88),
        row(STATE_REGION_POINTER, 0x80010008u, 64), // holds 0: contributes nothing
        row(STATE_REGION_PLAIN, 0x80040000u, 300),
    };
    // The fill pattern left a nonzero word here, so the null pointer has to be written.
    put32(0x80010008u, 0);
    rows[0].exclude = hero_excl;
    rows[0].exclude_count = 2;
    rows[1].exclude = pool_excl;
    rows[1].exclude_count = 1;
    // The exclusion now repeats at the stride: 84, 172, 260 and 348 are skipped.
    rows[1].per_record = 1;
    rows[3].exclude = pool_excl; // without the per-record flag: offset 84 only
    rows[3].exclude_count = 1;
    // Offsets 172 and 260 also fall inside these 300 bytes, so a stride that repeated the
    // exclusion without the flag would change the hash.
    rows[3].stride = 88;
    ASSERT_EQ(host_register_state_registry(rows, 4, 0x1234), 0);

    std::vector<uint8_t> all, hero, pool, plain;
    for (uint32_t i = 0; i < 676; i++)
        if (i != 672 && i != 673) hero.push_back(ram()[0x30000 + i]);
    for (uint32_t i = 0; i < 88 * 4; i++)
        if (i != 84 && i != 172 && i != 260 && i != 348) pool.push_back(ram()[0x20000 + i]);
    for (uint32_t i = 0; i < 300; i++)
        if (i != 84) plain.push_back(ram()[0x40000 + i]);
    // The total is one hash run across the rows in registration order, not a combination of the
    // row hashes, so the order of these appends matters.
    all = hero;
    all.insert(all.end(), pool.begin(), pool.end());
    all.insert(all.end(), plain.begin(), plain.end());

    uint64_t per_row[4] = {1, 1, 1, 1};
    const uint64_t total = host_gameplay_hash(per_row);
    EXPECT_EQ(total, fnv(all));
    EXPECT_EQ(per_row[0], fnv(hero));
    EXPECT_EQ(per_row[1], fnv(pool));
    // A row without bytes reports 0, not the basis that hashing zero bytes would give.
    EXPECT_EQ(per_row[2], 0u) << "pointer 0";
    EXPECT_EQ(per_row[3], fnv(plain));
    EXPECT_EQ(host_gameplay_hash(nullptr), total);

    // The pointer-0 row leaves the total as it is without it.
    StateRegion without[3] = {rows[0], rows[1], rows[3]};
    ASSERT_EQ(host_register_state_registry(without, 3, 0), 0);
    EXPECT_EQ(host_gameplay_hash(nullptr), total);

    // An excluded byte changes nothing; an included one changes the total and its row only.
    ram()[0x20000 + 172] ^= 0xFF;
    EXPECT_EQ(host_gameplay_hash(nullptr), total);
    // Offset 173 is 84 + 88 + 1, right after the excluded byte of the second record. In FNV-1a two
    // different states stay different when fed the same bytes, so one changed byte cannot collide
    // back to the old total.
    ram()[0x20000 + 173] ^= 0xFF;
    uint64_t after[3];
    EXPECT_NE(host_gameplay_hash(after), total);
    EXPECT_EQ(after[0], per_row[0]);
    EXPECT_NE(after[1], per_row[1]);
    // Only three rows are registered now, so index 2 is the former row 3.
    EXPECT_EQ(after[2], per_row[3]);

    // A null pointer with count 0 is a valid registration that empties the registry; the total is
    // then the bare basis.
    ASSERT_EQ(host_register_state_registry(nullptr, 0, 0), 0);
    EXPECT_EQ(host_gameplay_hash(nullptr), STATE_FNV_BASIS);
    EXPECT_EQ(host_state_registry_count(), 0u);
}

// ---- the table file ----

const char GOOD[] = R"(
[[region]]
name = "g_game"
kind = "plain"
address = 0x80090000
size = 64
constant_ok = true

[[region]]
name = "pool"
kind = "pointer_end"
address = 0x80090040
size = 45056
second = 0x80090044
stride = 88
exclude = [84]
per_record = true
cd_transient = true
ratchet = 0

[[region]]
name = "s_fb"
kind = "scan"
address = 0x80090048
size = 640
second = 0xFF02
stride = 16
gameplay_neutral = true
host_precision = true
)";

TEST(StateRegions, AFileGivesItsRowsAndALayoutHash)
{
    StateRegionTable t = {};
    // The minus one leaves out the literal's closing NUL, which is not part of the text.
    ASSERT_EQ(state_regions_parse(GOOD, sizeof GOOD - 1, "good.toml", &t), 0);
    ASSERT_EQ(t.count, 3u);
    EXPECT_STREQ(t.rows[0].name, "g_game");
    EXPECT_EQ(t.rows[0].kind, (uint32_t)STATE_REGION_PLAIN);
    EXPECT_EQ(t.rows[0].address, 0x80090000u);
    EXPECT_EQ(t.rows[0].size, 64u);
    EXPECT_EQ(t.rows[0].constant_ok, 1);
    // An absent ratchet becomes -1, which keeps it apart from the explicit 0 in the second row.
    EXPECT_EQ(t.rows[0].ratchet, -1);
    EXPECT_EQ(t.rows[0].exclude_count, 0);
    const StateRegion &p = t.rows[1];
    EXPECT_EQ(p.kind, (uint32_t)STATE_REGION_POINTER_END);
    EXPECT_EQ(p.second, 0x80090044u);
    EXPECT_EQ(p.stride, 88u);
    ASSERT_EQ(p.exclude_count, 1);
    EXPECT_EQ(p.exclude[0], 84);
    EXPECT_EQ(p.per_record, 1);
    EXPECT_EQ(p.cd_transient, 1);
    EXPECT_EQ(p.constant_ok, 0);
    EXPECT_EQ(p.ratchet, 0);
    EXPECT_EQ(t.rows[2].kind, (uint32_t)STATE_REGION_SCAN);
    EXPECT_EQ(t.rows[2].gameplay_neutral, 1);
    EXPECT_EQ(t.rows[2].host_precision, 1);
    EXPECT_EQ(t.layout_hash, state_regions_layout_hash(t.rows, t.count));

    // Every field is part of the layout.
    const uint64_t h = t.layout_hash;
    // A field is put back before the next one changes, so a different hash has a single cause.
    t.rows[1].ratchet = 1;
    EXPECT_NE(state_regions_layout_hash(t.rows, t.count), h);
    t.rows[1].ratchet = 0;
    t.rows[2].host_precision = 0;
    EXPECT_NE(state_regions_layout_hash(t.rows, t.count), h);
    t.rows[2].host_precision = 1;
    EXPECT_EQ(state_regions_layout_hash(t.rows, t.count), h);
    state_regions_free(&t);
    EXPECT_EQ(t.rows, nullptr);

    StateRegionTable empty = {};
    ASSERT_EQ(state_regions_parse("", 0, "empty.toml", &empty), 0);
    EXPECT_EQ(empty.count, 0u);
}

TEST(StateRegions, ABadRowRefusesTheWholeTable)
{
    // With a valid row in front, the faulty one is row 2 in the messages, which count from 1.
    const std::string first = "[[region]]\nname = \"ok\"\nkind = \"plain\"\naddress = 0\nsize = 4\n";
    // The messages are fragments to find in the error line. The last case repeats a key, which
    // TOML itself forbids, so only the word "line" is expected there.
    const struct {
        const char *row;
        const char *message;
    } cases[] = {
        {"kind = \"plain\"\naddress = 0\nsize = 4", "row 2 (unnamed): missing \"name\""},
        {"name = \"\"\nkind = \"plain\"\naddress = 0\nsize = 4", "missing \"name\""},
        {"name = \"b\"\nkind = \"ring\"\naddress = 0\nsize = 4",
         "row 2 (b): \"kind\" is not plain, pointer"},
        {"name = \"b\"\nkind = \"plain\"\nsize = 4", "row 2 (b): missing \"address\""},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0", "missing \"size\""},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0x100000000\nsize = 4",
         "\"address\" is outside 0..0xFFFFFFFF"},
        {"name = \"b\"\nkind = \"plain\"\naddress = -1\nsize = 4", "\"address\" is outside"},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0\nsize = \"4\"", "\"size\" is not an integer"},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0\nsize = 4\nexclude = [70000]",
         "\"exclude\" holds a value that is not an offset"},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0\nsize = 4\nexclude = 3",
         "\"exclude\" is not a list"},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0\nsize = 4\nper_record = 1",
         "\"per_record\" is not true or false"},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0\nsize = 4\nratchet = -2", "\"ratchet\""},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0\nsize = 4\nstrides = 8",
         "unknown key \"strides\""},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0\nsize = 4\n[oops]", "unknown top-level key"},
        {"name = \"b\"\nkind = \"plain\"\naddress = 0\nsize = 4\nname = \"c\"", "line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        const std::string text = first + "[[region]]\n" + c.row + "\n";
        StateRegionTable t = {};
        // A value no parse here would produce, so any write to the output on failure shows up.
        t.count = 77;
        int rc = 0;
        const std::string err = test_capture_stderr(
            [&] { rc = state_regions_parse(text.data(), text.size(), "bad.toml", &t); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(t.count, 77u) << "the output is untouched";
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("bad.toml"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    }
}

// An absent file returns 1, distinct from the -1 of a refused table, and stays silent.
TEST(StateRegions, AMissingFileIsNoTableAndNoMessage)
{
    StateRegionTable t = {};
    int rc = 0;
    const std::string dir = test_make_dir("regions");
    const std::string err =
        test_capture_stderr([&] { rc = state_regions_load((dir + "/none.toml").c_str(), &t); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(err, "");
    test_write_file(dir + "/good.toml", GOOD);
    ASSERT_EQ(state_regions_load((dir + "/good.toml").c_str(), &t), 0);
    EXPECT_EQ(t.count, 3u);
    state_regions_free(&t);
}

} // namespace
