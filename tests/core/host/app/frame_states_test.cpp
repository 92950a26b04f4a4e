// The game's savestate section by version, and the run-ahead prediction check's diff ranges.
#include "core/host/app/frame_states.h"
#include "core/host/app/game_host.h"
#include "core/runtime/cd.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/thunk_state.h"
#include "core/runtime/vbl.h"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

uint32_t s_sector;
uint32_t get_sector() { return s_sector; }
void set_sector(uint32_t v) { s_sector = v; }

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

TEST(GameExtra, VersionsBySize)
{
    ModStateOps ops = {};
    ops.wadmod_get_read_sector = get_sector;
    ops.wadmod_set_read_sector = set_sector;
    mods_state_set_ops(&ops);

    // A current section carries the WAD sector and the whole ThunkState.
    s_sector = 4321;
    psx_vsync_callback_set(0x80077770u);
    cd_thunk()->cd_mode = 0x31;
    std::vector<uint8_t> v5(kelto_game_extra_bytes());
    kelto_save_game_extra(v5.data());
    ASSERT_EQ(v5.size(), 196u);
    uint32_t word;
    memcpy(&word, &v5[0], 4);
    EXPECT_EQ(word, 5u);
    memcpy(&word, &v5[12], 4);
    EXPECT_EQ(word, 5u) << "the thunk record's own version";

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t sector, vsync, cd_mode;
    };
    std::vector<Case> cases;
    cases.push_back({"version 5 whole", v5, 4321, 0x80077770u, 0x31});
    std::vector<uint8_t> b(v5.begin(), v5.begin() + 195);
    cases.push_back({"version 5 shorter than its thunk record + 24", b, 4321, 0, 0x20});
    b.assign(24, 0);
    put32(b, 0, 3);
    put32(b, 4, 77);
    put32(b, 12, 0x80001000u);
    put32(b, 16, 0x80002000u);
    put32(b, 20, 0x0101u);
    cases.push_back({"version 3 of 24 bytes", b, 77, 0x80002000u, 0xC8});
    b.resize(20);
    cases.push_back({"version 3 of 20 bytes: the WAD sector only", b, 77, 0, 0x20});
    b.assign(8, 0);
    put32(b, 4, 99);
    cases.push_back({"version 0", b, 0, 0, 0x20});
    b.assign(7, 0);
    b[0] = 1;
    cases.push_back({"7 bytes", b, 0, 0, 0x20});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s_sector = 0;
        psx_vsync_callback_set(0);
        cd_thunk()->cd_mode = 0x20;
        kelto_load_game_extra(c.bytes.data(), (uint32_t)c.bytes.size());
        EXPECT_EQ(s_sector, c.sector);
        EXPECT_EQ(psx_vsync_callback(), c.vsync);
        EXPECT_EQ(cd_thunk()->cd_mode, c.cd_mode);
    }
    mods_state_set_ops(nullptr);
}

TEST(RunAheadDiff, RangesEndAfterSixteenEqualBytesOrAt4095)
{
    std::vector<uint8_t> led(10000, 0), comm(10000, 0);
    const auto differ = [&](size_t at, size_t n) {
        for (size_t i = 0; i < n; i++) comm[at + i] = 1;
    };
    differ(10, 1);
    differ(20, 1);   // 9 equal bytes between: the same range
    differ(37, 1);   // 16 equal bytes after 20: a new range
    differ(100, 5000); // longer than 4,095 bytes: cut there, the rest a second range
    differ(9999, 1); // the last byte
    RaDiffRange r[16];
    const int n = ra_diff_ranges(led.data(), comm.data(), led.size(), r, 16);
    const RaDiffRange want[] = {{10, 11}, {37, 1}, {100, 4095}, {4195, 905}, {9999, 1}};
    ASSERT_EQ(n, 5);
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].offset, want[i].offset);
        EXPECT_EQ(r[i].length, want[i].length);
    }
    EXPECT_EQ(ra_diff_ranges(led.data(), comm.data(), led.size(), r, 2), 2) << "at most max";
    EXPECT_EQ(ra_diff_ranges(led.data(), led.data(), led.size(), r, 16), 0);
}

} // namespace
