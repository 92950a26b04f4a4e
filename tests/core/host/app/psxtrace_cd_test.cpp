// A test guest's CdRead under a generated reference trace: the trace's ".loads" row says the
// read completed two VBLs later at the next record, its ".cdirq" when the sectors came; the
// game's VSync waits follow ".vsync". The sectors and the read callback arrive at the
// reference's VBLANKs, not inside CdRead.
#include "core/host/app/psxtrace_run.h"
#include "core/host/app/ref_schedule.h"
#include "core/host/app/state_registry.h"
#include "core/host/base/env_switches.h"
#include "core/host/settings/cli.h"
#include "core/runtime/cd.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_cd.h"
#include "tests/core/host/app/psxtrace_trace.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Plays a small guest against a four-record trace written by the test and checks at which
// reference VBLANK each sector of a read lands in RAM. A static disc image with computable bytes
// is the source, holds() recomputes those bytes to judge the buffer, and test_dispatch notes the
// VBL count at which the read callback runs. Order matters: the module, registry and hash come
// first, then the trace and its sidecars, then the boot, the disc and the guest calls. A dispatch
// of ANCHOR takes one record, and a VSync call moves the reference on by one VBLANK.
constexpr uint32_t ANCHOR = 0x80001000u;
constexpr uint32_t CALLBACK = 0x80030000u;
constexpr uint32_t BUF = 0x80040000u;
constexpr uint32_t PARAM = 0x80010000u;
constexpr uint32_t RESULT = 0x80010010u;
constexpr int RAW = CD_RAW_SECTOR_BYTES;
constexpr int FRAMES = 100;

// The sum is cut to a byte: the first data byte of sector 60 (i = 24) is 780 + 72 = 852, so 84.
// The 13 per sector gives neighbouring sectors different bytes at the same offset, so a sector in
// the wrong place shows.
uint8_t pattern(int sector, int i) { return (uint8_t)(sector * 13 + i * 3); }

std::vector<uint8_t> &image()
{
    // Built once on first use and kept until the program ends, so the pointer given to
    // RefX_CDFS_Init_Mem stays valid.
    static std::vector<uint8_t> img = [] {
        std::vector<uint8_t> v((size_t)FRAMES * RAW);
        for (int s = 0; s < FRAMES; s++)
            for (int i = 0; i < RAW; i++) v[(size_t)s * RAW + i] = pattern(s, i);
        return v;
    }();
    return img;
}

std::vector<uint32_t> s_callbacks; // tindrel_vbl at each run of the read callback
int test_dispatch(CPUState *, uint32_t addr)
{
    if (addr != CALLBACK) return 0;
    s_callbacks.push_back(tindrel_vbl.load());
    return 1;
}
const RecompModuleDescriptor TEST_MODULE = {1, "fnv1a-0000000000000000-O2", "", test_dispatch};

StateRegion s_row;

uint32_t call(CPUState *cpu, void (*fn)(CPUState *), uint32_t a0 = 0, uint32_t a1 = 0,
              uint32_t a2 = 0)
{
    // MIPS calling convention: registers 4 to 6 carry the first three arguments, register 2 the
    // result.
    cpu->gpr[4] = a0, cpu->gpr[5] = a1, cpu->gpr[6] = a2;
    fn(cpu);
    return cpu->gpr[2];
}

bool holds(CPUState *cpu, int sector, uint32_t bytes)
{
    // The data starts at byte 24 of a raw sector, and each sector yields 2048 bytes of it. Byte
    // 2050 of the buffer is thus compared with raw byte 26 of the next sector.
    for (uint32_t i = 0; i < bytes; i++)
        if (psx_read8(cpu, BUF + i) != pattern(sector + (int)(i / 2048), 24 + (int)(i % 2048)))
            return false;
    return true;
}

TEST(PsxtraceCd, AScheduledReadCompletesAtTheReferenceVblank)
{
    CPUState *cpu = psx_cpu_context();
    ASSERT_EQ(tindrel_recomp_register(&TEST_MODULE), 0);
    psx_cpu_reset(cpu);
    psx_vbl_reset();
    cdsched_reset();
    cdrom_reset();
    host_psxtrace_reset();
    cd_game_hooks_set(game_cd_hooks());
    host_psxtrace_install_tables();
    s_row = {STATE_REGION_PLAIN, 0x80100000u, 16, 0, 0, "w", nullptr, 0, 0, 0, 0, 0, 0, -1};
    ASSERT_EQ(host_register_state_registry(&s_row, 1, 0xABCD), 0);
    uint64_t per[1];
    // Hashed after the registration, since the registered table decides what is hashed. The guest
    // calls below leave the region at 0x80100000 alone, so one value serves all four records.
    const uint64_t total = host_gameplay_hash(per);

    // Record k is stamped at VBLANK 10 + 2k; each record waits twice, one VBL each.
    TestTrace t;
    t.names = {"w"};
    t.table_hash = 0xABCD;
    for (uint32_t k = 0; k < 4; k++) t.records.push_back({k, 10 + 2 * k, ANCHOR, total, {per[0]}});
    const std::string dir = test_make_dir("psxtracecd");
    const std::string path = dir + "/cd.trace";
    test_write_file(path, t.bytes());
    std::string vsync = "psxtrace-vsync\n";
    // Row 2 comes out as "2 2 0 12 13 0 0 0": record 2, mode 0, a wait from VBLANK 12 to 13.
    // Record numbers start at 1 because the first wait follows the first anchor pass.
    for (uint32_t i = 0; i < 6; i++)
        vsync += std::to_string(i) + " " + std::to_string(1 + i / 2) + " 0 " +
                 std::to_string(10 + i) + " " + std::to_string(11 + i) + " " +
                 std::to_string(i % 2) + " 0 0\n";
    test_write_file(path + ".vsync", vsync);
    // Two sectors to BUF issued at record 1, VBLANK 10; complete at record 2, VBLANK 13.
    test_write_file(path + ".loads", "psxtrace-loads\n0 1 10 0 0 2 80040000 0 2 13 -\n");
    test_write_file(path + ".cdirq", "psxtrace-cdirq 1\n"
                                     "C 0 1 10 80001000 6 0\n"
                                     "I 0 1 10 3 1 02\n"
                                     "I 0 1 11 1 1 22\n"
                                     "I 0 2 12 1 1 22\n"
                                     "I 0 2 13 2 1 02\n");

    HostOptions o = {};
    const std::string trace = path;
    o.psxtrace_verify = trace.c_str();
    std::string log;
    // An ASSERT inside the lambda leaves only the lambda, so the schedule check below has to stop
    // the test after a failed boot.
    log += test_capture_stderr([&] { ASSERT_EQ(host_psxtrace_boot(&o), 0); });
    ASSERT_TRUE(psxtrace_schedule_active()) << log;

    RefX_CDFS_Init_Mem(image().data(), image().size(), 0, 0);
    ASSERT_EQ(call(cpu, psyq_CdInit), 1u);
    call(cpu, psyq_CdReadCallback, CALLBACK);
    s_callbacks.clear();

    log += test_capture_stderr([&] {
        psx_override_dispatch(cpu, ANCHOR); // record 0: the boot ends at its stamp
        EXPECT_EQ(psxtrace_ref_vblank(), 10u);
        // The position is minute, second and frame in BCD. 00:02:60 is absolute frame 2 * 75 + 60
        // = 210, less the 150 frames before sector 0.
        psx_write8(cpu, PARAM, 0x00), psx_write8(cpu, PARAM + 1, 0x02),
            psx_write8(cpu, PARAM + 2, 0x60), psx_write8(cpu, PARAM + 3, 0); // sector 60
        call(cpu, psyq_CdControl, 0x02, PARAM, RESULT);
        // The mask turns 0x80040000 into RAM offset 0x40000. The 0xCC fill covers both sectors and
        // differs from the expected first byte, 84, so an early arrival is visible.
        memset(psx_ram_base() + (BUF & 0x1FFFFF), 0xCC, 4096);
        ASSERT_EQ(call(cpu, psyq_CdRead, 2, BUF, 0x80), 1u);
        EXPECT_EQ(psx_read8(cpu, BUF), 0xCC) << "nothing arrives inside CdRead";

        call(cpu, psyq_VSync, 0); // reference VBLANK 11: the first sector
        EXPECT_EQ(psxtrace_ref_vblank(), 11u);
        EXPECT_TRUE(holds(cpu, 60, 2048));
        call(cpu, psyq_VSync, 0); // 12
        // Record 1 is stamped 12, so this anchor pass falls between the two sectors and the read
        // stays pending across it.
        psx_override_dispatch(cpu, ANCHOR); // record 1
        EXPECT_TRUE(s_callbacks.empty());
        call(cpu, psyq_VSync, 0); // 13: the second sector, and the read completes
        EXPECT_TRUE(holds(cpu, 60, 4096));
        EXPECT_EQ(s_callbacks, std::vector<uint32_t>{3}) << "3 VBLs after the run's first";
        call(cpu, psyq_VSync, 0); // 14
        psx_override_dispatch(cpu, ANCHOR); // record 2
    });
    const char *fail = nullptr;
    EXPECT_FALSE(psxtrace_schedule_failure(&fail)) << fail << "\n" << log;
    // Three anchor passes took records 0 to 2. The fourth record and the last two wait rows stay
    // unused, and the report must still return 0.
    EXPECT_EQ(host_psxtrace_record(), 3u);
    int result = -1;
    log = test_capture_stderr([&] { result = host_psxtrace_report(); });
    EXPECT_EQ(result, 0) << log;
    EXPECT_TRUE(log.find("1/1 reads (0 sync, 1 async)") != std::string::npos) << log;
    host_psxtrace_reset();
    // The registry and the ops are shared by the whole process, so they are taken out again for
    // the tests that follow.
    host_register_state_registry(nullptr, 0, 0);
    cd_schedule_set_ops(nullptr);
    psxtrace_schedule_set_ops(nullptr);
}

} // namespace
