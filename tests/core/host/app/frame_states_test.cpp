// The game's savestate section by version, run-ahead's speculation and restore, and the
// run-ahead prediction check's diff ranges.
#include "core/host/app/frame_states.h"
#include "core/host/app/frame_interp.h"
#include "core/host/app/game_host.h"
#include "core/host/app/interp_ops.h"
#include "core/host/app/session.h"
#include "core/host/base/fiber.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/pace.h"
#include "core/host/settings/cli.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/memory.h"
#include "core/runtime/cd.h"
#include "core/runtime/mods_state.h"
#include "core/runtime/sdk.h"
#include "core/runtime/thunk_state.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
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

// A game of one counter in RAM that moves each VBL; with wander set, each VBL also leaves it
// waiting at another return address (where no state can be restored); with leave set, the
// counter reaching it starts a transition (the game leaves play).
constexpr uint32_t COUNTER = 0x80040000u;
int s_wander;
uint32_t s_leave;
void counting_game()
{
    CPUState *cpu = psx_cpu_context();
    for (;;) {
        psx_write32(cpu, COUNTER, psx_read32(cpu, COUNTER) + 1);
        if (s_wander) cpu->gpr[31] += 8;
        if (s_leave && psx_read32(cpu, COUNTER) == s_leave)
            psx_write32(cpu, kelto_game_state_address, 5);
        tindrel_frame++;
        co_switch_to_host();
    }
}

int s_notices;
void count_notice() { s_notices++; }

// Run-ahead runs the game two VBLs ahead (one tick) and takes them back: the committed frame and
// RAM stay, and nobody hears of a discontinuity. A restore that is refused (the led game waits
// elsewhere) leaves the led timeline in place, as a refused restore changes nothing; a lead
// that crosses into a transition ends there and keeps the led timeline.
TEST(RunAhead, TheLedFramesAreTakenBackOrKeptWhenTheRestoreIsRefused)
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    cpu->gpr[31] = 0x80091AACu;
    cpu->gpr[29] = 0x801FFF00u;
    psx_write32(cpu, kelto_game_state_address, 0); // in play
    psx_write32(cpu, kelto_level_address, 10);
    discontinuity_reset();
    discontinuity_subscribe(count_notice);
    HostOptions o;
    cli_options_init(&o);
    o.runahead = 1;
    frame_states_reset();
    frame_states_setup(&o);
    co_set_host_fiber(co_active());
    CoFiber game = co_create(1 << 20, counting_game);
    ASSERT_NE(game, nullptr);
    co_set_game_fiber(game);
    frame_states_pass(&o, cpu, 1); // arms the lead
    ASSERT_EQ(host_runahead_ticks(), 1);
    frame_states_fiber_ran(1, 0);

    const struct {
        const char *what;
        int wander;
        uint32_t leave, frame, counter;
    } cases[] = {
        {"restored", 0, 0, 100, 7},
        {"the restore refused: the led timeline kept", 1, 0, 102, 9},
        {"a transition at the first led VBL: the lead ends there", 0, 8, 101, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tindrel_frame = 100;
        psx_write32(cpu, COUNTER, 7);
        psx_write32(cpu, kelto_game_state_address, 0);
        cpu->gpr[31] = 0x80091AACu;
        s_wander = c.wander;
        s_leave = c.leave;
        s_notices = 0;
        EXPECT_EQ(frame_states_after_vbl(cpu, 1), (uint32_t)PACE_VBL_RUNAHEAD);
        EXPECT_EQ(tindrel_frame, c.frame);
        EXPECT_EQ(psx_read32(cpu, COUNTER), c.counter);
        EXPECT_EQ(s_notices, 0) << "a speculative restore tells nobody";
    }
    // No frame submitted in the VBL: no speculation.
    s_wander = 0;
    s_leave = 0;
    psx_write32(cpu, kelto_game_state_address, 0);
    tindrel_frame = 100;
    EXPECT_EQ(frame_states_after_vbl(cpu, 0), 0u);
    EXPECT_EQ(tindrel_frame, 100u);

    frame_states_reset();
    co_set_game_fiber(nullptr);
    co_set_host_fiber(nullptr);
    co_delete(game);
    cli_options_release(&o);
    discontinuity_reset();
}

// The capture table of the test: what each call saw of the counter.
struct InterpCalls {
    std::vector<uint32_t> ticks, counters; // frame and counter at each tick capture
    int object_ticks, resets, commits;
    uint32_t commit_counter;
};
InterpCalls s_ic;
int ic_init() { return 0; }
void ic_flag(int) {}
void ic_step(int, int64_t) {}
void ic_reset() { s_ic.resets++; }
void ic_tick(uint32_t frame, int64_t)
{
    s_ic.ticks.push_back(frame);
    s_ic.counters.push_back(psx_read32(nullptr, COUNTER));
}
void ic_object_tick() { s_ic.object_ticks++; }
void ic_commit()
{
    s_ic.commits++;
    s_ic.commit_counter = psx_read32(nullptr, COUNTER);
}
void ic_time(int64_t) {}
int64_t ic_latest() { return 0; }
int ic_enabled() { return 1; }
int ic_pair() { return 0; }
void ic_counts(uint64_t *captured, uint64_t *held) { *captured = *held = 0; }
const InterpCaptureOps RECORDING = {"recording", ic_init,   ic_flag,   ic_step,   ic_reset, ic_tick,
                                    ic_object_tick, ic_commit, ic_time, ic_latest, ic_enabled,
                                    ic_pair,        ic_latest, ic_counts};

// Without a lead the committed state is captured; a lead captures its led state and, back at the
// committed state, offers the capture its re-commit (which copies only under
// TINDREL_RA_CAM_COMMIT); on a changed input it flags the next present as following a
// re-simulation of the tick it shows; a lead that crosses into a transition resets the capture
// instead; a VBL without a submitted frame is not captured.
TEST(RunAhead, TheTickCaptureTakesTheLedStateAndIsOfferedTheCommittedOneBack)
{
    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    cpu->gpr[31] = 0x80091AACu;
    cpu->gpr[29] = 0x801FFF00u;
    psx_write32(cpu, kelto_level_address, 10);
    discontinuity_reset();
    interp_ops_set(&RECORDING);
    frame_interp_reset_state();
    host_session_reset(); // the run-ahead request is new again
    HostOptions o;
    cli_options_init(&o);
    o.runahead = 1;
    frame_states_reset();
    frame_states_setup(&o);
    co_set_host_fiber(co_active());
    CoFiber game = co_create(1 << 20, counting_game);
    ASSERT_NE(game, nullptr);
    co_set_game_fiber(game);
    const uint32_t PAD = 0x80104000u;
    cpu->gpr[4] = PAD;
    cpu->gpr[5] = PAD + 0x40;
    psyq_PadInitDirect(cpu);
    ASSERT_EQ(sdk_pad_buffer_address(), PAD);

    // Not in play: no lead, the committed state.
    psx_write32(cpu, kelto_game_state_address, 5);
    frame_states_pass(&o, cpu, 1);
    frame_states_fiber_ran(1, 0);
    s_ic = InterpCalls{};
    tindrel_frame = 50;
    psx_write32(cpu, COUNTER, 3);
    EXPECT_EQ(frame_states_after_vbl(cpu, 1), 0u);
    EXPECT_EQ(s_ic.ticks, std::vector<uint32_t>{50});
    EXPECT_EQ(s_ic.counters, std::vector<uint32_t>{3});
    EXPECT_EQ(s_ic.object_ticks, 1);
    EXPECT_EQ(s_ic.commits, 0);

    const struct {
        const char *what;
        int submitted;
        uint32_t leave;
        uint16_t buttons;
        std::vector<uint32_t> ticks, counters;
        int rebase, commits, resets;
    } cases[] = {
        {"led two VBLs, the re-commit offered after the restore", 1, 0, 0xFFFF, {102}, {9}, 0, 1, 0},
        {"the same input again: the prediction held", 1, 0, 0xFFFF, {102}, {9}, 0, 1, 0},
        {"a changed input: the next present rebased", 1, 0, 0xDFFF, {102}, {9}, 1, 1, 0},
        {"a transition in the lead: reset, no capture", 1, 8, 0xDFFF, {}, {}, 0, 0, 1},
        {"no frame submitted: neither led nor captured", 0, 0, 0xFFFF, {}, {}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        psx_write32(cpu, kelto_game_state_address, 0);
        frame_states_pass(&o, cpu, 1); // arms the lead
        ASSERT_EQ(host_runahead_ticks(), 1);
        tindrel_frame = 100;
        psx_write32(cpu, COUNTER, 7);
        cpu->gpr[31] = 0x80091AACu;
        s_wander = 0;
        s_leave = c.leave;
        psx_write16(cpu, PAD + 2, c.buttons);
        s_ic = InterpCalls{};
        host_set_ra_rebase_present(0);
        frame_states_after_vbl(cpu, c.submitted);
        EXPECT_EQ(s_ic.ticks, c.ticks);
        EXPECT_EQ(s_ic.counters, c.counters);
        EXPECT_EQ(host_ra_rebase_present(), c.rebase);
        EXPECT_EQ(s_ic.commits, c.commits);
        EXPECT_EQ(s_ic.resets, c.resets);
        if (c.commits) {
            EXPECT_EQ(s_ic.commit_counter, 7u) << "offered after the restore";
        }
        if (c.rebase) {
            EXPECT_EQ(psx_read32(nullptr, COUNTER), 7u) << "the machine is back at the committed state";
        }
    }
    host_set_ra_rebase_present(0);
    sdk_reset();
    s_leave = 0;
    frame_states_reset();
    interp_ops_set(nullptr);
    frame_interp_reset_state();
    co_set_game_fiber(nullptr);
    co_set_host_fiber(nullptr);
    co_delete(game);
    cli_options_release(&o);
    discontinuity_reset();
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
