// A savestate is restored whole or not at all: a state with any one section damaged, on the
// file path and on the in-memory path, is refused with the gameplay hash, the VRAM, the SPU RAM
// and the SPU state as they were; so is a state the SPU refuses part-way through the restore.
// A state path that is not a regular file is refused without waiting, and a file cut while
// loads read it is refused or loaded whole, never half. A file held still, one open for writing
// elsewhere, one not in memory and the same state in memory load the same machine.
#include "core/host/app/state_registry.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/platform/held_file.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/refcore_sound_pads.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/savestate.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_gpu.h"
#include "refcore/refx_spu.h"
#include "tests/support/test_env.h"
#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

int no_body(CPUState *, uint32_t) { return 0; }
RecompModuleDescriptor s_module = {TINDREL_RECOMP_ABI_VERSION, "fnv1a-0123456789abcdef-O2",
                                   "fnv1a:fedcba9876543210", no_body};
const StateRegion ROWS[] = {
    {STATE_REGION_PLAIN, 0x80010000u, 0x1F0000u, 0, 0, "world", nullptr, 0, 0, 0, 0, 0, 0, -1},
};

CPUState *cpu() { return psx_cpu_context(); }

// The SPU blob of pattern k: a transfer offset and one playing voice, valid for the SPU.
std::vector<uint8_t> spu_blob(uint32_t k)
{
    std::vector<uint8_t> b(SDK_SPU_STATE_BYTES, 0);
    SpuStateBlob s = {};
    s.transfer_offset = 0x1010 + 16 * k;
    s.voices[3].adsr_phase = 1;
    s.voices[3].env_rate = (uint8_t)(k & 0x7F);
    memcpy(b.data(), &s, sizeof s);
    return b;
}

// Fills the machine (RAM, scratchpad, VRAM, SPU RAM and state, VBL) with pattern k.
void fill(uint32_t k)
{
    for (int r = 1; r < 32; r++) cpu()->gpr[r] = k * 0x01000193u + r;
    cpu()->gpr[31] = 0x80091AACu; // where the game waits
    cpu()->gpr[29] = 0x801FFF00u;
    for (uint32_t i = 0; i < PSX_RAM_BYTES; i += 4) {
        const uint32_t w = i * 2654435761u + k;
        memcpy(psx_ram_base() + i, &w, 4);
    }
    memset(psx_scratchpad_base(), (int)(k & 0xFF), PSX_SCRATCHPAD_BYTES);
    std::vector<uint16_t> vram(VRAM_WIDTH * VRAM_HEIGHT); // written as RefCore writes VRAM
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 7 + k);
    ASSERT_EQ(GR_LoadVRAM(vram.data(), VRAM_BYTES), 0);
    std::vector<uint8_t> ram(SDK_SPU_RAM_BYTES);
    for (size_t i = 0; i < ram.size(); i++) ram[i] = (uint8_t)(i * 13 + k);
    ASSERT_EQ(sdk_spu_ram_load(ram.data(), (int)ram.size()), 0);
    const std::vector<uint8_t> blob = spu_blob(k);
    ASSERT_EQ(sdk_spu_state_load(blob.data(), (int)blob.size(), 0), 0);
    tindrel_vbl.store(1000 + k);
}

// What a refused load must leave as it was.
struct Machine {
    uint64_t hash;
    std::vector<uint8_t> cpu, scratch, vram, spumem, spu;
    uint32_t vbl;
    bool operator==(const Machine &o) const
    {
        return hash == o.hash && cpu == o.cpu && scratch == o.scratch && vram == o.vram &&
               spumem == o.spumem && spu == o.spu && vbl == o.vbl;
    }
};
Machine machine()
{
    Machine m;
    m.hash = host_gameplay_hash(nullptr);
    const uint8_t *c = (const uint8_t *)cpu();
    m.cpu.assign(c, c + SAVESTATE_CPU_BYTES);
    m.scratch.assign(psx_scratchpad_base(), psx_scratchpad_base() + PSX_SCRATCHPAD_BYTES);
    const uint8_t *v = (const uint8_t *)RefX_VRAM;
    m.vram.assign(v, v + VRAM_BYTES);
    m.spumem.resize(SDK_SPU_RAM_BYTES);
    EXPECT_EQ(sdk_spu_ram_save(m.spumem.data(), (int)m.spumem.size()), 0);
    m.spu.resize(SDK_SPU_STATE_BYTES);
    EXPECT_EQ(sdk_spu_state_save(m.spu.data(), (int)m.spu.size()), 0);
    m.vbl = tindrel_vbl.load();
    return m;
}

// RefCore's SPU, with two faults a test can switch on: captures that damage voice 3's phase,
// and state or RAM loads (from a buffer or read into place) that refuse what the check passed.
struct SpuFaults {
    int damage_saves, refuse_state_loads, refuse_ram_loads;
};
SpuFaults s_faults;
int faulty_save_state(void *blob, int size)
{
    const int rc = refcore_spu_ops()->RefX_SPU_SaveState(blob, size);
    if (rc == 0 && s_faults.damage_saves) ((SpuStateBlob *)blob)->voices[3].adsr_phase = 9;
    return rc;
}
int faulty_load_state(const void *blob, int size, int keep)
{
    if (s_faults.refuse_state_loads) return -1;
    return refcore_spu_ops()->RefX_SPU_LoadStateEx(blob, size, keep);
}
int faulty_load_ram(const void *src, int size)
{
    if (s_faults.refuse_ram_loads) return -1;
    return refcore_spu_ops()->RefX_SPU_LoadRAM(src, size);
}
int faulty_load_ram_from(int (*read)(void *, void *, int), void *ctx)
{
    if (s_faults.refuse_ram_loads) return -1;
    return refcore_spu_ops()->RefX_SPU_LoadRAMFrom(read, ctx);
}

// Offsets of the sections of a file with no game extra, arena or tag.
constexpr size_t OFF_CPU = 100, OFF_RAM = OFF_CPU + 528, OFF_SCRATCH = OFF_RAM + 0x200000,
                 OFF_VRAM = OFF_SCRATCH + 1024, OFF_SPU = OFF_VRAM + 0x100000,
                 OFF_SPUMEM = OFF_SPU + 2504, OFF_CD = OFF_SPUMEM + 0x200000,
                 OFF_END = OFF_CD + 32;

void put32(std::string &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

class AllOrNothing : public ::testing::Test {
protected:
    void SetUp() override
    {
        paths_set_probe_result_for_test(0);
        psx_cpu_reset(cpu());
        tindrel_recomp_register(&s_module);
        psxtrace_schedule_set_ops(nullptr);
        savestate_set_game_ops(nullptr);
        discontinuity_reset();
        ASSERT_EQ(host_register_state_registry(ROWS, 1, 1), 0);
        s_faults = SpuFaults{};
        SpuOps spu = *refcore_spu_ops();
        spu.RefX_SPU_SaveState = faulty_save_state;
        spu.RefX_SPU_LoadStateEx = faulty_load_state;
        spu.RefX_SPU_LoadRAM = faulty_load_ram;
        spu.RefX_SPU_LoadRAMFrom = faulty_load_ram_from;
        sdk_spu_set_ops(&spu);
        dir = test_make_dir("all-or-nothing");
        fill(1);
        good_path = dir + "/good.state";
        ASSERT_EQ(savestate_save_file(good_path.c_str(), cpu(), 601), 0);
        good = test_read_file(good_path);
        ASSERT_EQ(good.size(), OFF_END);
        fill(2);
    }
    void TearDown() override
    {
        sdk_spu_set_ops(nullptr);
        host_register_state_registry(nullptr, 0, 0);
        discontinuity_reset();
    }
    // Loads path (with the file open for writing meanwhile when writer_open is set: it cannot
    // be held still, so the load reads it whole before restoring from that copy).
    int load(const std::string &path, uint32_t *frame)
    {
        FILE *writer = writer_open ? fopen(path.c_str(), "r+b") : nullptr;
        const int rc = savestate_load_file(path.c_str(), cpu(), frame);
        if (writer) fclose(writer);
        return rc;
    }
    // Loads path: -1 expected, with the line given and the machine unchanged.
    void expect_refused(const std::string &path, const std::string &line)
    {
        const Machine before = machine();
        uint32_t frame = 77;
        const std::string err =
            test_capture_stderr([&] { EXPECT_EQ(load(path, &frame), -1); });
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find("loaded "), std::string::npos) << err;
        EXPECT_TRUE(machine() == before);
        EXPECT_EQ(frame, 77u);
    }
    std::string dir, good_path, good;
    bool writer_open = false;
};

TEST_F(AllOrNothing, AFileWithOneDamagedSectionIsRefusedWhole)
{
    struct Case {
        const char *what;
        std::string bytes;
        const char *line;
    };
    std::vector<Case> cases;
    std::string b = good;
    b[OFF_SPU + 8 + 3 * 104 + 72] = 9; // voice 3's phase
    cases.push_back({"spu: a voice phase past release", b, "the spu section is damaged"});
    b = good;
    put32(b, OFF_SPU, 0x300000);
    cases.push_back({"spu: a transfer offset past SPU RAM", b, "the spu section is damaged"});
    b = good;
    put32(b, OFF_CPU + 4 * 31, 0x80091AB0u);
    cases.push_back({"cpu: another wait", b, "saved while the game waited at ra=0x80091AB0"});
    b = good;
    put32(b, 0, 0x31765355u);
    cases.push_back({"header: magic", b, "bad magic"});
    b = good;
    b[10] ^= 1;
    cases.push_back({"header: identity", b, "identity mismatch"});
    b = good;
    put32(b, 80, 3);
    b.append("mod");
    cases.push_back({"modset-tag", b, "MODSET MISMATCH"});
    const struct {
        const char *name;
        size_t end;
    } cut[] = {{"ram", OFF_SCRATCH}, {"scratch", OFF_VRAM}, {"vram", OFF_SPU},
               {"spu", OFF_SPUMEM},  {"spumem", OFF_CD},    {"cd", OFF_END}};
    for (const auto &c : cut)
        cases.push_back({c.name, good.substr(0, c.end - 1), "load refused — running state untouched"});
    for (const bool w : {false, true}) {
        writer_open = w;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (w ? ", open for writing elsewhere" : ""));
            const std::string p = dir + "/bad.state";
            test_write_file(p, c.bytes);
            expect_refused(p, c.line);
        }
    }
}

TEST_F(AllOrNothing, ARestoreTheSpuRefusesPartWayIsUndone)
{
    const struct {
        const char *what;
        int SpuFaults::*fault;
        const char *line;
    } cases[] = {
        {"SPU RAM refused", &SpuFaults::refuse_ram_loads, "the spumem section was refused on restore"},
        {"SPU state refused after the SPU RAM", &SpuFaults::refuse_state_loads,
         "the spu section was refused on restore"},
    };
    for (const bool w : {false, true}) {
        writer_open = w;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (w ? ", open for writing elsewhere" : ""));
            s_faults = SpuFaults{};
            s_faults.*c.fault = 1;
            expect_refused(good_path, c.line);
        }
    }
    writer_open = false;
    s_faults = SpuFaults{};
    const std::string err = test_capture_stderr(
        [&] { EXPECT_EQ(savestate_load_file(good_path.c_str(), cpu(), nullptr), 0); });
    EXPECT_NE(err.find("loaded " + good_path + " (frame=601)"), std::string::npos) << err;
}

// Drops the file's pages from the page cache (written to the disk first), so a read of it
// goes to the disk: true when they went (a file in memory only, on tmpfs, keeps them; the build
// tree is on a disk).
bool evict(const std::string &path)
{
    uint64_t size = 0;
    const int fd = plat_held_open(path.c_str(), &size);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    const bool gone = !plat_held_in_memory(fd, size);
    plat_held_close(fd);
    return gone;
}

// A file held still and cached has RAM, VRAM and SPU RAM read straight into the machine; one
// open for writing elsewhere, or whose pages are not in memory, is read whole first; a state in
// memory is restored from its bytes. All give the same machine (low RAM's BIOS vectors written
// again, the whole VRAM image counted changed, the SPU state over the SPU RAM it plays from).
TEST_F(AllOrNothing, HeldOpenElsewhereUncachedAndInMemoryLoadTheSameMachine)
{
    tindrel_log_parse_levels("savestate:debug");
    const struct {
        const char *what;
        bool writer, uncached, bytes;
        const char *line; // the debug line of a file read whole first
    } cases[] = {{"held still", false, false, false, nullptr},
                 {"open for writing elsewhere", true, false, false, "cannot be held still"},
                 {"not in memory", false, true, false, "not all in memory; read whole first"},
                 {"in memory", false, false, true, nullptr}};
    // The temporary folder may be tmpfs, whose pages never leave memory.
    const std::string disk_dir = test_binary_dir() + "/test-states/all-or-nothing";
    fs::create_directories(disk_dir);
    const std::string on_disk = disk_dir + "/good.state";
    test_write_file(on_disk, good);
    std::vector<Machine> loaded;
    std::vector<std::vector<uint8_t>> low_ram;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fill(2);
        memset(psx_ram_base(), 0xEE, 0x200); // over the vectors
        const uint64_t serial = GR_VRAMChangeSerial();
        g_RefX_VRAMDirty = 0;
        writer_open = c.writer;
        const std::string path = c.uncached ? on_disk : good_path;
        if (c.uncached) {
            ASSERT_TRUE(evict(path)) << "the pages of a file on the disk can be dropped";
        }
        const bool whole_first = c.writer || c.uncached;
        uint32_t frame = 0;
        const std::string err = test_capture_stderr([&] {
            const int rc = c.bytes ? savestate_load_bytes("bytes", (const uint8_t *)good.data(),
                                                          good.size(), cpu(), &frame)
                                   : load(path, &frame);
            EXPECT_EQ(rc, 0);
        });
        EXPECT_EQ(frame, 601u);
        EXPECT_EQ(err.find("read whole first") != std::string::npos, whole_first) << err;
        if (whole_first) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        EXPECT_GT(GR_VRAMChangeSerial(), serial);
        EXPECT_EQ(g_RefX_VRAMDirty, 1);
        loaded.push_back(machine());
        low_ram.emplace_back(psx_ram_base(), psx_ram_base() + 0x200);
        EXPECT_NE(low_ram.back(), std::vector<uint8_t>(0x200, 0xEE)) << "the vectors";
    }
    writer_open = false;
    fs::remove(on_disk);
    tindrel_log_parse_levels("savestate:info");
    fill(1);
    EXPECT_TRUE(loaded[0] == machine()) << "a held file's load restores the saved machine";
    for (size_t i = 1; i < loaded.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(loaded[i] == loaded[0]);
        EXPECT_EQ(low_ram[i], low_ram[0]);
    }
}

TEST_F(AllOrNothing, ADamagedSnapshotIsRefusedWhole)
{
    StateSnapshot *s = savestate_mem_new();
    ASSERT_NE(s, nullptr);
    const struct {
        const char *what;
        int damage_saves, refuse_state_loads;
        uint32_t wait_ra;
        const char *line;
    } cases[] = {
        {"spu section damaged", 1, 0, 0x80091AACu, "the snapshot of f=601 was refused (spu)"},
        {"spu refuses the restore", 0, 1, 0x80091AACu, "the snapshot of f=601 was refused (spu)"},
        {"cpu: the game waits elsewhere", 0, 0, 0x80091AB0u, "saved while the game waited"},
    };
    for (int speculative : {1, 0}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (speculative ? ", speculative" : ""));
            s_faults = SpuFaults{};
            fill(1);
            s_faults.damage_saves = c.damage_saves;
            ASSERT_EQ(savestate_mem_save(s, cpu(), 601), 0);
            fill(2);
            cpu()->gpr[31] = c.wait_ra;
            s_faults.refuse_state_loads = c.refuse_state_loads;
            const Machine before = machine();
            uint32_t frame = 77;
            const std::string err = test_capture_stderr(
                [&] { EXPECT_EQ(savestate_mem_load(s, cpu(), &frame, speculative), -1); });
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
            EXPECT_TRUE(machine() == before);
            EXPECT_EQ(frame, 77u);
        }
    }
    // The same snapshot, undamaged, restores.
    s_faults = SpuFaults{};
    fill(1);
    Machine want = machine();
    ASSERT_EQ(savestate_mem_save(s, cpu(), 601), 0);
    fill(2);
    want.spumem = machine().spumem; // a snapshot leaves the SPU RAM out
    ASSERT_EQ(savestate_mem_load(s, cpu(), nullptr, 1), 0);
    EXPECT_TRUE(machine() == want);
    savestate_mem_free(s);
}

// A FIFO would hold the load until a writer opened it; a folder has nothing to read.
TEST_F(AllOrNothing, StatePathsThatAreNotRegularFilesAreRefused)
{
    const std::string fifo = dir + "/fifo.state";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder.state";
    fs::create_directories(folder);
    const std::string link = dir + "/link.state";
    fs::remove(link);
    fs::create_symlink(fifo, link);
    for (const std::string &p : {fifo, folder, link}) {
        SCOPED_TRACE(p);
        expect_refused(p, p + ": not a regular file; load refused — running state untouched");
    }
    fs::remove(link);
    fs::create_symlink(good_path, link);
    EXPECT_EQ(savestate_load_file(link.c_str(), cpu(), nullptr), 0) << "a link to a state is followed";
}

// A file cut and written again while loads read it: each load takes it whole or refuses it
// with the machine as it was. Nothing is timed: the writer runs until the loads are done.
TEST_F(AllOrNothing, AFileCutWhileLoadsReadItIsRefusedOrLoadedWhole)
{
    const std::string p = dir + "/cut.state";
    test_write_file(p, good);
    std::atomic<int> done{0};
    std::thread writer([&] {
        for (size_t n = 0; !done.load(); n++) {
            std::error_code ec;
            fs::resize_file(p, (n * 7919u) % OFF_END, ec);
            test_write_file(p, good);
        }
    });
    int loaded = 0, refused = 0;
    for (int i = 0; i < 40; i++) {
        fill(2);
        const Machine before = machine();
        int rc = 0;
        const std::string err =
            test_capture_stderr([&] { rc = savestate_load_file(p.c_str(), cpu(), nullptr); });
        EXPECT_EQ(err.find("loaded ") != std::string::npos, rc == 0) << err;
        if (rc == 0) {
            loaded++;
            continue;
        }
        refused++;
        EXPECT_NE(err.find("[error] savestate: " + p), std::string::npos) << err;
        EXPECT_TRUE(machine() == before) << "refusal " << refused;
    }
    done.store(1);
    writer.join();
    EXPECT_EQ(loaded + refused, 40);
}

} // namespace
