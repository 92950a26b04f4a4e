// ThunkState: the sizes of its versions, the loads of older records, the packed word of the
// old game-extra versions, and the self-test.
#include "core/runtime/cd.h"
#include "core/runtime/sdk.h"
#include "core/runtime/thunk_state.h"
#include "core/runtime/vbl.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Versions 1 to 5 have a size and any other number gives 0, which marks it as unknown.
TEST(ThunkState, SizesByVersion)
{
    const struct {
        uint32_t version, size;
    } cases[] = {{0, 0}, {1, 96}, {2, 100}, {3, 104}, {4, 120}, {5, 172}, {6, 0}, {0xFFFFFFFFu, 0}};
    for (const auto &c : cases) EXPECT_EQ(thunk_state_size(c.version), c.size) << c.version;
}

TEST(ThunkState, OlderRecordsLoadByTheirSize)
{
    uint8_t rec[172];
    // Fills in the later fields whatever the version says. An older record therefore has a sector
    // and a streaming flag lying beyond its end, and a loader that read past the record's size
    // would pick them up.
    const auto make = [&](uint32_t version) {
        memset(rec, 0, sizeof rec);
        memcpy(rec, &version, 4);
        const uint32_t vsync = 0x80011110u, mode = 1, setloc = 4242, streaming = 1;
        memcpy(rec + 8, &vsync, 4);
        memcpy(rec + 12, &mode, 4);
        memcpy(rec + 96, &setloc, 4);
        memcpy(rec + 100, &streaming, 4);
    };
    // In version 1 the word at offset 12 is a flag, and 1 stands for mode 0xC8; from version 2 it
    // is the mode itself, so the same 1 loads as 1. The sector at 96 needs 100 bytes and the
    // streaming flag at 100 needs 104.
    const struct {
        const char *what;
        uint32_t version;
        size_t size;
        int result;
        uint32_t cd_mode;
        int32_t setloc;
        uint32_t streaming;
    } cases[] = {
        {"version 1, its flag set: mode 0xC8", 1, 96, 0, 0xC8, -7, 0},
        {"version 2 of 100 bytes", 2, 100, 0, 1, 4242, 0},
        {"the same record labelled version 3", 3, 100, -1, 0, -7, 0},
        {"version 3 of 104 bytes", 3, 104, 0, 1, 4242, 1},
        {"below 96 bytes", 1, 95, -1, 0, -7, 0},
        {"version 6", 6, 172, -1, 0, -7, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CdThunk *cd = cd_thunk();
        // These starting values are what must remain where a record is refused or too old to hold
        // the field, such as sector -7 after version 1.
        cd->cd_mode = 0;
        cd->setloc_sector = -7;
        cd->cd_streaming = 0;
        psx_vsync_callback_set(0);
        make(c.version);
        EXPECT_EQ(thunk_state_load(rec, c.size), c.result);
        EXPECT_EQ(cd->cd_mode, c.cd_mode);
        EXPECT_EQ(cd->setloc_sector, c.setloc);
        EXPECT_EQ(cd->cd_streaming, c.streaming);
        EXPECT_EQ(psx_vsync_callback(), c.result == 0 ? 0x80011110u : 0u);
    }
}

TEST(ThunkState, PackedWordOfTheOldVersions)
{
    // The low byte 01 is the mode flag, giving 0xC8, the next byte 03 the filter file and the
    // third byte 05 the channel. With the flag clear the mode is 0x80.
    thunk_state_load_v3(0x80001000u, 0x80002000u, 0x00050301u);
    EXPECT_EQ(cd_thunk()->cd_read_callback, 0x80001000u);
    EXPECT_EQ(psx_vsync_callback(), 0x80002000u);
    EXPECT_EQ(cd_thunk()->cd_mode, 0xC8u);
    EXPECT_EQ(cd_thunk()->xa_filter_file, 3u);
    EXPECT_EQ(cd_thunk()->xa_filter_channel, 5u);
    thunk_state_load_v3(0, 0, 0);
    EXPECT_EQ(cd_thunk()->cd_mode, 0x80u);
}

TEST(ThunkState, SelftestPassesAndLeavesTheStateAsItWas)
{
    // Gives the state values other than zero, so a self-test that left it merely cleared would
    // fail the comparison at the end.
    psx_vsync_callback_set(0x80033330u);
    sdk_pad_countdown_set(5, 9);
    ThunkState before, after;
    thunk_state_save(&before);
    int pass = 0;
    const std::string err = test_capture_stderr([&] { pass = thunk_state_selftest(); });
    EXPECT_EQ(pass, 1);
    EXPECT_NE(err.find("thunk-state selftest: PASS (172 bytes, scramble changed 42/42 fields, load=1, "
                       "roundtrip=identical)"),
              std::string::npos)
        << err;
    thunk_state_save(&after);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

} // namespace
