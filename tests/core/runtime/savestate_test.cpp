// Savestate files: the slot paths, a save and load round trip of the whole machine, the save
// through a temporary file, and every refusal of a load (each leaves the machine and both
// counters exactly as they were).
#include "core/host/base/paths.h"
#include "core/platform/held_file.h"
#include "core/runtime/bios.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/gte.h"
#include "core/runtime/memory.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/refcore_sound_pads.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/savestate.h"
#include "core/runtime/savestate_internal.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include "recomp/src/gte_regs.h"
#include "refcore/refx_gpu.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks savestate files by filling the machine with a seeded pattern, saving it, changing it and
// loading it back. The fixture installs a game table and a discontinuity counter, both seen
// through globals, and gives every test its own folder. Its saving helper leaves a file of pattern
// 1 on disk and pattern 2 in the machine, so a load that did nothing and a load that worked look
// different. Refusal tests edit bytes of a good file, or make its reading fail, and then compare
// full copies of the machine taken before and after. Runtime hooks that a test replaces are
// global, so they have to be put back before the next test runs.
int no_body(CPUState *, uint32_t) { return 0; }
// The stamp in this descriptor goes into the identity a state is saved under, so a state loads
// only while a module with the same stamp is registered.
RecompModuleDescriptor s_module = {TINDREL_RECOMP_ABI_VERSION, "fnv1a-0123456789abcdef-O2",
                                   "fnv1a:fedcba9876543210", no_body};

// The game's table of a test: a 196-byte extra section with a counter the test can see.
struct GameSeen {
    // 196 bytes is also the game-extra size that the file offsets and the expected messages below
    // are built on; changing it moves the end of the file and those numbers.
    uint8_t extra[196];
    int loads, after_loads;
};
GameSeen s_game;
uint32_t extra_size() { return 196; }
void save_extra(uint8_t *out) { memcpy(out, s_game.extra, sizeof s_game.extra); }
// Accepts a section shorter than the current one: with n = 24 only the first 24 bytes are replaced
// and the rest keep their values. The count lets a refusal test prove that the game was never
// handed any bytes.
void load_extra(const uint8_t *in, uint32_t n)
{
    memcpy(s_game.extra, in, n < 196 ? n : 196);
    s_game.loads++;
}
// Counted apart from the section load, so a test can tell that the final hook ran once per
// successful load and not at all after a refusal.
void after_load(CPUState *) { s_game.after_loads++; }
const SavestateGameOps GAME = {extra_size, save_extra, load_extra, after_load};

// Raised by the discontinuity notice. A successful load gives one notice and a refused load must
// give none.
int s_notified;
void count_notice() { s_notified++; }

// Answers yes for either hook of the schedule table, so the same function stands for an active
// schedule and for a running capture.
int schedule_on() { return 1; }

CPUState *cpu() { return psx_cpu_context(); }

// Everything a load may write, copied for comparison.
struct Machine {
    std::vector<uint8_t> cpu, ram, scratch, vram, spumem, spu, extra;
    uint32_t vbl, frame;
    bool operator==(const Machine &o) const
    {
        return cpu == o.cpu && ram == o.ram && scratch == o.scratch && vram == o.vram &&
               spumem == o.spumem && spu == o.spu && extra == o.extra && vbl == o.vbl &&
               frame == o.frame;
    }
};
// Takes deep copies, so a later fill or load cannot change an earlier result. The SPU parts have
// no plain memory to copy here and go through the SDK's save calls, whose failures are reported as
// test failures.
Machine machine()
{
    Machine m;
    const uint8_t *c = (const uint8_t *)cpu();
    m.cpu.assign(c, c + SAVESTATE_CPU_BYTES);
    m.ram.assign(psx_ram_base(), psx_ram_base() + PSX_RAM_BYTES);
    m.scratch.assign(psx_scratchpad_base(), psx_scratchpad_base() + PSX_SCRATCHPAD_BYTES);
    const uint8_t *v = (const uint8_t *)RefX_VRAM;
    m.vram.assign(v, v + VRAM_BYTES);
    m.spumem.resize(SDK_SPU_RAM_BYTES);
    EXPECT_EQ(sdk_spu_ram_save(m.spumem.data(), (int)m.spumem.size()), 0);
    m.spu.resize(SDK_SPU_STATE_BYTES);
    EXPECT_EQ(sdk_spu_state_save(m.spu.data(), (int)m.spu.size()), 0);
    m.extra.assign(s_game.extra, s_game.extra + sizeof s_game.extra);
    m.vbl = tindrel_vbl.load();
    m.frame = tindrel_frame;
    return m;
}

// Fills the machine with a pattern seeded by k.
void fill(uint32_t k)
{
    // Register 0 is left out because it is constant zero on this CPU. The product wraps at 32
    // bits, which is fine for a pattern.
    for (int r = 1; r < 32; r++) cpu()->gpr[r] = k * 0x01000193u + r;
    // ra and sp are the same for every k. A load compares the place where the saved game waited
    // with the place where it waits now, so values that varied with k would make every load over
    // pattern 2 fail.
    cpu()->gpr[31] = 0x80091AACu; // where the game waits
    cpu()->gpr[29] = 0x801FFF00u;
    // Each RAM word holds its own offset whatever k is, so a block restored to the wrong place
    // shows up.
    for (uint32_t i = 0; i < PSX_RAM_BYTES; i += 4) memcpy(psx_ram_base() + i, &(i), 4);
    // The only RAM byte that depends on k. It sits at 0x10000, above the BIOS vectors a load
    // writes again, and so inside the range the round-trip tests compare.
    psx_ram_base()[0x10000] = (uint8_t)k;
    memset(psx_scratchpad_base(), (int)(k & 0xFF), PSX_SCRATCHPAD_BYTES);
    std::vector<uint16_t> vram(VRAM_WIDTH * VRAM_HEIGHT); // written as RefCore writes VRAM
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 7 + k);
    GR_LoadVRAM(vram.data(), VRAM_BYTES);
    std::vector<uint8_t> spu_ram(SDK_SPU_RAM_BYTES);
    for (size_t i = 0; i < spu_ram.size(); i++) spu_ram[i] = (uint8_t)(i * 13 + k);
    EXPECT_EQ(sdk_spu_ram_load(spu_ram.data(), (int)spu_ram.size()), 0);
    memset(s_game.extra, (int)(k * 3 & 0xFF), sizeof s_game.extra);
    // Pattern 1 gives VBL 1001 and frame 501, pattern 2 gives 1002 and 502. The tests save with
    // frame 601, which differs from both frame counters yet stays within both VBL counts, as a
    // load requires.
    tindrel_vbl.store(1000 + k);
    tindrel_frame = 500 + k;
}

class Savestate : public ::testing::Test {
protected:
    // Registers the module and the game table before any save, since both shape the file: one its
    // identity, the other its game-extra section. The counters are cleared last, so nothing done
    // during the set-up is counted.
    void SetUp() override
    {
        paths_set_probe_result_for_test(0);
        psx_cpu_reset(cpu());
        tindrel_recomp_register(&s_module);
        savestate_set_game_ops(&GAME);
        psxtrace_schedule_set_ops(nullptr);
        discontinuity_reset();
        discontinuity_subscribe(count_notice);
        s_notified = 0;
        s_game = GameSeen{};
        dir = test_make_dir("states");
    }
    // Takes down only what SetUp installed and the schedule hooks. A test that sets SPU, mod or
    // file-source hooks has to clear them itself.
    void TearDown() override
    {
        savestate_set_game_ops(nullptr);
        psxtrace_schedule_set_ops(nullptr);
        discontinuity_reset();
    }
    // A state of pattern 1 saved to name; the machine is then changed to pattern 2.
    std::string saved(const char *name = "a.state")
    {
        // The order matters: pattern 1 goes into the file, and pattern 2 is what a refused load
        // has to leave behind. Calling this therefore overwrites whatever the test had put in the
        // machine.
        fill(1);
        const std::string p = dir + "/" + name;
        EXPECT_EQ(savestate_save_file(p.c_str(), cpu(), 601), 0);
        fill(2);
        return p;
    }
    std::string dir;
};

TEST_F(Savestate, SlotPathsAndTheirBound)
{
    char path[SAVESTATE_PATH_BYTES];
    ASSERT_EQ(savestate_slot_path(9, path), 0);
    EXPECT_EQ(fs::path(path).filename(), "slot9.state");
    EXPECT_EQ(fs::path(path).parent_path().filename(), "states");
    // Slots run from 0 to 9, so 10 is the first number refused. The path call reports it, while
    // the existence query just answers 0.
    std::string err = test_capture_stderr([&] { EXPECT_EQ(savestate_slot_path(10, path), -1); });
    EXPECT_NE(err.find("slot 10 out of range (0..9)"), std::string::npos) << err;
    EXPECT_EQ(savestate_slot_exists(10), 0);
    // The slot path does not come from the test's own folder, so a file left there by an earlier
    // run is removed first, and the one made here is removed at the end.
    fs::remove(path);
    EXPECT_EQ(savestate_slot_exists(9), 0);
    fill(1);
    ASSERT_EQ(savestate_save_slot(9, cpu(), 7), 0);
    EXPECT_EQ(savestate_slot_exists(9), 1);
    fs::remove(path);
}

TEST_F(Savestate, RoundTripRestoresTheMachineAndGivesTheFrame)
{
    fill(1);
    const Machine before = machine();
    const std::string p = dir + "/round.state";
    ASSERT_EQ(savestate_save_file(p.c_str(), cpu(), 601), 0);
    EXPECT_EQ(fs::file_size(p), 5247264u) << "every fixed section and the game extra";
    EXPECT_FALSE(fs::exists(p + ".tmp"));
    // Without this change the comparisons below would pass even if the load wrote nothing.
    fill(2);
    uint32_t frame = 0;
    ASSERT_EQ(savestate_load_file(p.c_str(), cpu(), &frame), 0);
    EXPECT_EQ(frame, 601u);
    Machine after = machine();
    // Low RAM takes the BIOS vectors again; the frame is the caller's to set.
    EXPECT_EQ(after.cpu, before.cpu);
    EXPECT_EQ(std::vector<uint8_t>(after.ram.begin() + 0x10000, after.ram.end()),
              std::vector<uint8_t>(before.ram.begin() + 0x10000, before.ram.end()));
    EXPECT_EQ(after.scratch, before.scratch);
    EXPECT_EQ(after.vram, before.vram);
    EXPECT_EQ(after.extra, before.extra);
    EXPECT_EQ(after.vbl, before.vbl);
    // Pattern 2 set the counter to 502 and the file says 601. The load hands 601 out through the
    // pointer and leaves the global counter alone.
    EXPECT_EQ(after.frame, 502u) << "no out pointer use by the runtime itself";
    EXPECT_EQ(s_game.after_loads, 1);
    EXPECT_EQ(s_notified, 1);
    // Without an out pointer the caller's counter stays.
    ASSERT_EQ(savestate_load_file(p.c_str(), cpu(), nullptr), 0);
    EXPECT_EQ(tindrel_frame, 502u);
}

TEST_F(Savestate, AFailedSaveKeepsThePreviousFile)
{
    // The file every failure below is measured against: its bytes are read once and must still be
    // the same after each failed save.
    const std::string p = saved();
    const std::string old = test_read_file(p);
    // A target whose temporary file cannot be made (its folder is gone).
    const std::string gone = dir + "/no-such-folder/x.state";
    std::string err = test_capture_stderr([&] { EXPECT_EQ(savestate_save_file(gone.c_str(), cpu(), 1), -1); });
    EXPECT_NE(err.find("cannot write " + gone + ": "), std::string::npos) << err;
    // A target that is a folder: the rename fails, the temporary file goes.
    const std::string folder = dir + "/folder.state";
    // A regular file cannot be renamed over a directory, so the save gets as far as its last step
    // and fails there, with a complete temporary file to clean up.
    fs::create_directories(folder + "/inside");
    err = test_capture_stderr([&] { EXPECT_EQ(savestate_save_file(folder.c_str(), cpu(), 1), -1); });
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(test_read_file(p), old);
    // The disk fills up part way through the state: the slot keeps the state it had.
    err = test_capture_stderr([&] {
        // A limit of 4096 bytes stops a state of more than 5 MB early in its RAM section, after
        // the header and CPU section have been written. Writing straight to the slot would have
        // destroyed the old state by then.
        test_with_file_size_limit(4096, [&] { EXPECT_EQ(savestate_save_file(p.c_str(), cpu(), 1), -1); });
    });
    EXPECT_NE(err.find(p + ": short write"), std::string::npos) << err;
    EXPECT_EQ(test_read_file(p), old);
}

// A slot that is a symbolic link (a state kept on another disk) stays one: the save replaces
// the file it names.
TEST_F(Savestate, ASaveThroughALinkReplacesItsTarget)
{
    const std::string real = dir + "/elsewhere.state", link = dir + "/slot4.state";
    test_write_file(real, "not a state yet");
    fs::create_symlink(real, link);
    test_capture_stderr([&] { ASSERT_EQ(savestate_save_file(link.c_str(), cpu(), 7), 0); });
    EXPECT_TRUE(fs::is_symlink(link));
    // The target began as a 15-byte text, so a size above 2 MiB shows that the state went to the
    // linked file and not to a new file in place of the link.
    EXPECT_GT(fs::file_size(real), 0x200000u);
    test_capture_stderr([&] { EXPECT_EQ(savestate_load_file(link.c_str(), cpu(), nullptr), 0); });
}

// Offsets of the sections of a file with the game extra and no arena or tag.
constexpr size_t OFF_CPU = 100, OFF_RAM = OFF_CPU + 528, OFF_SCRATCH = OFF_RAM + 0x200000,
                 OFF_VRAM = OFF_SCRATCH + 1024, OFF_SPU = OFF_VRAM + 0x100000,
                 OFF_SPUMEM = OFF_SPU + 2504, OFF_CD = OFF_SPUMEM + 0x200000,
                 OFF_EXTRA = OFF_CD + 32, OFF_END = OFF_EXTRA + 196;

// Overwrites four bytes in host byte order without growing the string, so off + 4 must lie within
// it. Tests that add or remove section bytes change the length separately.
void put32(std::string &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

TEST_F(Savestate, RefusedLoadsLeaveTheMachineUntouched)
{
    const std::string good = test_read_file(saved());
    // Ties the offset table to the real file. If a section changed size, the edits below would hit
    // the wrong bytes, so the test stops here.
    ASSERT_EQ(good.size(), OFF_END);
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases;
    cases.push_back({"short header", good.substr(0, 99), {"short read on header"}});
    cases.push_back({"empty file", "", {"short read on header"}});
    cases.push_back({"ram one byte short, where it ends", good.substr(0, OFF_SCRATCH - 1),
                     {"short read in ram (off=2031616 want=65536 got=65535 errno=0 Success)"}});
    const struct {
        const char *name;
        size_t end;
    } sections[] = {{"cpu", OFF_RAM},       {"ram", OFF_SCRATCH},   {"scratch", OFF_VRAM},
                    {"vram", OFF_SPU},      {"spu", OFF_SPUMEM},    {"spumem", OFF_CD},
                    {"cd", OFF_EXTRA},      {"game-extra", OFF_END}};
    // Cuts the file one byte before the end of each section in turn. The message must name that
    // section, which shows that the ones before it were read whole.
    for (const auto &s : sections)
        cases.push_back({s.name, good.substr(0, s.end - 1),
                         {std::string("short read in ") + s.name, "load refused — running state untouched"}});
    std::string b = good;
    put32(b, 0, 0x31765355u);
    cases.push_back({"bad magic", b, {"bad magic 0x31765355 (expected 0x31765354)"}});
    // Versions either side of this one: an older file is refused as a newer one is.
    for (const uint32_t v : {0u, 2u, 4u, 0xFFFFFFFFu}) {
        b = good;
        put32(b, 4, v);
        cases.push_back({"another version", b,
                         {"version " + std::to_string(v) + " not supported (expected 3)"}});
    }
    // An SPU RAM section one byte shorter or longer, the file's bytes made to match.
    const std::string sizes_tail = " spu=2504/2504 spumem=%/2097152 cd=32/32)";
    // Byte count and header word change together, so the file's total length agrees with its
    // header. The only thing left to refuse is the section size itself, one byte off on either
    // side of 2097152.
    for (const uint32_t n : {0x200000u - 1, 0x200000u + 1}) {
        b = good;
        put32(b, 68, n);
        if (n < 0x200000u) b.erase(OFF_CD - 1, 1);
        else b.insert(OFF_CD, 1, '\0');
        std::string line = sizes_tail;
        line.replace(line.find('%'), 1, std::to_string(n));
        cases.push_back({"spumem size", b, {"section sizes mismatch (" , line}});
    }
    b = good;
    put32(b, 48, 0x100000);
    cases.push_back({"ram size", b, {"section sizes mismatch (cpu=528/528 ram=1048576/2097152"}});
    // The largest 32-bit length: added to the other sizes in 32 bits it would wrap to a small
    // total, so the bound has to be checked on the length itself.
    b = good;
    put32(b, 80, 0xFFFFFFFFu);
    cases.push_back({"tag length 0xFFFFFFFF", b,
                     {"section sizes out of bounds (game-extra=196 tag=4294967295 arena=0)"}});
    b = good;
    put32(b, 76, 1u << 30);
    cases.push_back({"a 1 GiB game extra", b,
                     {"section sizes out of bounds (game-extra=1073741824 tag=0 arena=0)"}});
    b = good;
    put32(b, 84, 16);
    // The 16 bytes are really there, so the refusal comes from having no arena to receive them and
    // not from a short file.
    b.append(16, '\0');
    cases.push_back({"an arena with no arena running", b,
                     {"arena section of 16 bytes", "load refused — running state untouched"}});
    b = good;
    put32(b, 80, 5);
    b.append("mod:a");
    cases.push_back({"another mod set", b,
                     {"MODSET MISMATCH — state saved under [mod:a], running []; load refused"}});
    cases.push_back({"100 bytes appended", good + std::string(100, '\0'),
                     {"the header's sections end at byte 5247264 but the file holds 5247364"}});
    // The section shrinks by 96 bytes in the header only, so the sections end at 5247264 - 96 =
    // 5247168 while the file still holds 5247264.
    b = good;
    put32(b, 76, 100);
    cases.push_back({"a game-extra size that disagrees with the file", b,
                     {"the header's sections end at byte 5247168 but the file holds 5247264"}});
    // The counters of the saved pattern: frame 601, VBL 1001.
    b = good;
    put32(b, 40, 65168);
    cases.push_back({"a frame past the VBL counter", b,
                     {"frame 65168 lies past the VBL counter 1001; load refused — running state untouched"}});
    // One VBL fewer than the saved frame 601, the closest value that is still refused.
    b = good;
    put32(b, 60, 600);
    cases.push_back({"a VBL counter behind the frame", b, {"frame 601 lies past the VBL counter 600"}});
    b = good;
    // Register 31 lies 4 * 31 = 124 bytes into the CPU section. The patched ra is one instruction
    // past the place where the game waits, which is already enough to refuse.
    put32(b, OFF_CPU + 4 * 31, 0x80091AB0u);
    cases.push_back({"a patched ra", b,
                     {"saved while the game waited at ra=0x80091AB0 sp=0x801FFF00, it now "
                      "waits at ra=0x80091AAC sp=0x801FFF00; load refused — running state "
                      "untouched"}});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = dir + "/bad.state";
        test_write_file(p, c.bytes);
        const Machine before = machine();
        // 77 is in no file here, so finding it afterwards proves that a refused load does not
        // write the caller's frame.
        uint32_t frame = 77;
        const std::string err = test_capture_stderr([&] {
            EXPECT_EQ(savestate_load_file(p.c_str(), cpu(), &frame), -1);
        });
        for (const std::string &l : c.lines) EXPECT_NE(err.find(l), std::string::npos) << err;
        EXPECT_TRUE(machine() == before);
        EXPECT_EQ(frame, 77u);
        EXPECT_EQ(s_notified, 0);
        EXPECT_EQ(s_game.loads + s_game.after_loads, 0);
    }
}

// A disk with a bad byte at fail_at: a read over it stops there with EIO (plat_held_read's
// contract); the bytes around it read.
size_t s_fail_at;
// Reads that miss the bad byte pass through. One that covers it delivers the bytes before it and
// then fails: a 65536-byte read at RAM offset 0x180000 with the bad byte at 0x180001 gets 1 byte.
// If the bad byte is the first one wanted, it gets 0.
int failing_read(int fd, uint64_t offset, void *dst, size_t n, size_t *got)
{
    if (offset > s_fail_at || offset + n <= s_fail_at) return plat_held_read(fd, offset, dst, n, got);
    const int rc = plat_held_read(fd, offset, dst, s_fail_at - (size_t)offset, got);
    if (rc != 0) return rc;
    // Set after the inner read, which could otherwise leave its own errno behind; the expected
    // messages print errno=5.
    errno = EIO;
    return -1;
}

// A read that fails after every check passed, in any section and on either path (the file held
// still and read into place, or open for writing elsewhere and read whole first), leaves the
// machine as it was: what went into place is put back.
TEST_F(Savestate, AReadThatFailsPartWayLeavesTheMachineAsItWas)
{
    // Set before the state is saved, so that the file holds real SPU RAM and the comparison after
    // a failed load can notice SPU bytes that were not put back.
    sdk_spu_set_ops(refcore_spu_ops()); // an SPU that keeps its RAM
    const std::string p = saved();
    const struct {
        const char *what;
        size_t fail_at;
        const char *line; // of the file held still
    } cases[] = {
        {"in the header's page", 60, "short read on header"},
        {"in ram", OFF_RAM + 0x180001, "short read in ram (off=1572864 want=65536 got=1 errno=5"},
        {"in scratch", OFF_SCRATCH + 10, "short read in scratch"},
        {"in vram", OFF_VRAM + 0x80000, "short read in vram (off=524288 want=65536 got=0 errno=5"},
        {"in spu", OFF_SPU + 2000, "short read in spu"},
        {"in spumem", OFF_SPUMEM + 0x1FFFFF, "short read in spumem (off=2031616 want=65536 got=65535"},
        {"in cd", OFF_CD + 31, "short read in cd"},
        {"in game-extra", OFF_END - 1, "short read in game-extra"},
    };
    // Installed only after the good state has been saved, since the failure is meant for loads.
    savestate_source_set(failing_read);
    for (const bool writer : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (writer ? ", open for writing elsewhere" : ""));
            fill(2);
            const Machine before = machine();
            s_fail_at = c.fail_at;
            // Mode r+b opens for writing without truncating, so the state stays intact while the
            // load sees a writer and reads the whole file first. That path reports a byte position
            // instead of a section name.
            FILE *w = writer ? fopen(p.c_str(), "r+b") : nullptr;
            uint32_t frame = 77;
            const std::string err = test_capture_stderr(
                [&] { EXPECT_EQ(savestate_load_file(p.c_str(), cpu(), &frame), -1); });
            if (w) fclose(w);
            EXPECT_NE(err.find(writer ? "read failed at byte" : c.line), std::string::npos) << err;
            EXPECT_EQ(err.find("loaded "), std::string::npos) << err;
            EXPECT_TRUE(machine() == before);
            EXPECT_EQ(frame, 77u);
            EXPECT_EQ(s_notified + s_game.loads + s_game.after_loads, 0);
        }
    }
    // No read can end beyond this position, so the substitute now passes everything through. The
    // load that follows shows that the earlier failures left nothing behind that blocks a good
    // one.
    s_fail_at = SIZE_MAX;
    uint32_t frame = 0;
    EXPECT_EQ(savestate_load_file(p.c_str(), cpu(), &frame), 0) << "the same source, no failure";
    EXPECT_EQ(frame, 601u);
    savestate_source_set(nullptr);
    sdk_spu_set_ops(nullptr);
}

TEST_F(Savestate, LoadsFromFilesOfEveryKindAndFromBytes)
{
    fill(1);
    const Machine want = machine();
    const std::string good = test_read_file(saved());
    const std::string trailing = dir + "/trailing.state";
    // Appending 70000 bytes gives 5247264 + 70000 = 5317264, the length quoted in the expected
    // message.
    test_write_file(trailing, good + std::string(70000, '\x5A')); // bytes after the last section
    const struct {
        const char *what;
        std::string path; // empty: the bytes themselves
        bool loads;
        const char *line;
    } cases[] = {
        {"bytes after the state", trailing, false,
         "the header's sections end at byte 5247264 but the file holds 5317264; load refused — "
         "running state untouched"},
        {"the state's bytes", "", true, "loaded"},
        {"a folder", dir, false, "load refused — running state untouched"},
        {"a missing file", dir + "/missing.state", false, "for read failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fill(2);
        const Machine before = machine();
        const std::string err = test_capture_stderr([&] {
            // An empty path picks the in-memory entry point with the same good bytes, so both
            // entry points face the same checks in one loop.
            const int rc = c.path.empty()
                               ? savestate_load_bytes("bytes", (const uint8_t *)good.data(),
                                                      good.size(), cpu(), nullptr)
                               : savestate_load_file(c.path.c_str(), cpu(), nullptr);
            EXPECT_EQ(rc, c.loads ? 0 : -1);
        });
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        const Machine after = machine();
        if (!c.loads) {
            EXPECT_TRUE(after == before);
            continue;
        }
        EXPECT_EQ(after.cpu, want.cpu);
        // The comparison starts at 0x10000 because a load writes the BIOS vectors into low RAM
        // again, so that part need not equal the saved pattern.
        EXPECT_EQ(std::vector<uint8_t>(after.ram.begin() + 0x10000, after.ram.end()),
                  std::vector<uint8_t>(want.ram.begin() + 0x10000, want.ram.end()));
        EXPECT_EQ(after.vram, want.vram);
        EXPECT_EQ(after.extra, want.extra);
    }
}

TEST_F(Savestate, AnotherBuildsStateIsAnIdentityMismatch)
{
    const std::string p = saved();
    char before_id[32];
    savestate_identity(before_id);
    EXPECT_EQ(strlen(before_id), 30u);
    RecompModuleDescriptor other = s_module;
    // Only the stamp differs from the registered module, so the mismatch can come from nothing
    // else. The identity is read before and after the change because the message has to quote
    // both.
    other.codegen_stamp = "fnv1a-0000000000000000-O2";
    tindrel_recomp_register(&other);
    char after_id[32];
    savestate_identity(after_id);
    const Machine before = machine();
    const std::string err = test_capture_stderr([&] { EXPECT_EQ(savestate_load_file(p.c_str(), cpu(), nullptr), -1); });
    const std::string want = std::string("identity mismatch (file=") + before_id +
                             ", this build=" + after_id + ") — state was made against a different "
                             "ROM / recomp module / state ABI";
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_TRUE(machine() == before);
    tindrel_recomp_register(&s_module);
}

// A schedule and a capture of this run each hold one timeline a state cannot carry.
TEST_F(Savestate, UnderAReferenceScheduleOrACaptureLoadsAreRefused)
{
    const std::string p = saved();
    const struct {
        const char *what;
        int (*active)(void);
        int (*capturing)(void);
        const char *reason;
    } cases[] = {
        {"schedule", schedule_on, nullptr, "the run is under the reference's schedule"},
        {"capture", nullptr, schedule_on, "the run is capturing a reference trace"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with every hook null and sets one per case, so the reason reported can only come
        // from the hook under test.
        PsxtraceScheduleOps ops = {};
        ops.psxtrace_schedule_active = c.active;
        ops.psxtrace_capturing = c.capturing;
        psxtrace_schedule_set_ops(&ops);
        const Machine before = machine();
        const std::string err = test_capture_stderr([&] { EXPECT_EQ(savestate_load_file(p.c_str(), cpu(), nullptr), -1); });
        EXPECT_NE(err.find(p + " refused: " + c.reason + ", whose position no state carries"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(machine() == before);
    }
}

TEST_F(Savestate, AnOlderShorterGameExtraLoads)
{
    std::string b = test_read_file(saved());
    // The file is cut to 24 bytes of extra and the header word is set to match. Changing the
    // header alone would be refused, because the sections would no longer end where the file does.
    b.resize(OFF_EXTRA + 24);
    put32(b, 76, 24);
    const std::string p = dir + "/v3.state";
    test_write_file(p, b);
    ASSERT_EQ(savestate_load_file(p.c_str(), cpu(), nullptr), 0);
    EXPECT_EQ(s_game.loads, 1);
}

// Global because the tag hook takes no argument. Changing the string changes the tag of the
// running mod set at once.
std::string s_tag;
const char *running_tag() { return s_tag.c_str(); }

// The mod-set tag's section holds at most 1,023 characters: a tag of that length loads, one of
// 1,024 is refused before its bytes are placed.
TEST_F(Savestate, TheModsetTagLengthIsBoundedAt1023)
{
    ModServices mods = {};
    mods.mods_modset_tag = running_tag;
    mods_services_set_ops(&mods);
    s_tag.assign(SAVESTATE_TAG_MAX, 't');
    const std::string p = saved("tag.state");
    std::string b = test_read_file(p);
    ASSERT_EQ(b.size(), OFF_END + SAVESTATE_TAG_MAX);
    uint32_t frame = 0;
    ASSERT_EQ(savestate_load_file(p.c_str(), cpu(), &frame), 0) << "a tag at the bound";
    EXPECT_EQ(frame, 601u);

    // The running tag grows along with the one in the file, so the two still match and the refusal
    // can only be about the length.
    s_tag.push_back('t');
    put32(b, 80, SAVESTATE_TAG_MAX + 1);
    b.push_back('t');
    test_write_file(p, b);
    fill(2);
    const Machine before = machine();
    const std::string err = test_capture_stderr(
        [&] { EXPECT_EQ(savestate_load_file(p.c_str(), cpu(), nullptr), -1); });
    EXPECT_NE(err.find("section sizes out of bounds (game-extra=196 tag=1024 arena=0)"),
              std::string::npos)
        << err;
    EXPECT_TRUE(machine() == before);
    mods_services_set_ops(nullptr);
}

// The file keeps every GTE word as a read returns it (the derived IRGB, ORGB and LZCR
// included), a loaded state reads the same, and saving it again gives the same bytes; raw
// words in a file are taken with the GTE's write rules.
TEST_F(Savestate, GteRegistersKeepTheirStoredForm)
{
    fill(1);
    // A load writes these vectors into low RAM. Having them there before the first save is what
    // lets the second save, made after a load, match it byte for byte.
    bios_install_vectors(psx_ram_base());  // as a load leaves low RAM
    const uint32_t writes[][2] = {{GTE_D_IR1, 0x0900}, {GTE_D_IR2, 0xFFFFFF00}, {GTE_D_IR3, 0x7FFF},
                                  {GTE_D_LZCS, 0x00F00000}, {GTE_D_SXYP, 0x00050006},
                                  {GTE_D_VZ0, 0x8001}};
    for (const auto &w : writes) gte_regs_mtc2(cpu(), w[0], w[1]);
    gte_regs_ctc2(cpu(), GTE_C_H, 0x155);
    // With the 12-bit shift, IR1 becomes 0x900 * 0x900 >> 12 = 0x510, IR2 becomes 0x10, and IR3
    // would be 0x3FFF0 and is capped at 0x7FFF, which sets flag bit 22.
    gte_execute(cpu(), 0x4A080028);  // SQR: IR1-IR3 and MAC1-MAC3 change, IR3 saturates
    uint32_t reads[64];
    for (uint32_t r = 0; r < 32; r++) {
        reads[r] = gte_regs_mfc2(cpu(), r);
        reads[32 + r] = gte_regs_cfc2(cpu(), r);
    }
    // Each colour field is IR / 0x80 limited to 0x1F: 0x510 gives 0x0A, 0x10 gives 0, and 0x7FFF
    // gives 0x1F in bits 10 to 14, together 0x7C0A. LZCR is 8 because 0x00F00000 has eight leading
    // zero bits.
    ASSERT_EQ(reads[GTE_D_IRGB], 0x7C0Au);
    ASSERT_EQ(reads[32 + GTE_C_FLAG], 0x00400000u);
    ASSERT_EQ(reads[GTE_D_LZCR], 8u);
    const std::string a = dir + "/gte-a.state", b = dir + "/gte-b.state";
    ASSERT_EQ(savestate_save_file(a.c_str(), cpu(), 601), 0);
    const std::string first = test_read_file(a);
    ASSERT_EQ(first.size(), OFF_END);
    // Runs through all 64 words from the start of the data registers, which relies on the control
    // registers following them directly in the CPU state.
    for (uint32_t r = 0; r < 64; r++) {
        uint32_t w;
        memcpy(&w, &first[OFF_CPU + offsetof(CPUState, cop2_data) + 4 * r], 4);
        EXPECT_EQ(w, reads[r]) << "stored word " << r;
    }

    fill(2);
    // Spoils the data registers first, so that values left over from before the save cannot pass
    // for restored ones.
    for (uint32_t r = 0; r < 32; r++) gte_regs_mtc2(cpu(), r, 0x11111111u * (r & 7));
    ASSERT_EQ(savestate_load_file(a.c_str(), cpu(), nullptr), 0);
    for (uint32_t r = 0; r < 32; r++) {
        EXPECT_EQ(gte_regs_mfc2(cpu(), r), reads[r]) << "data " << r << " after the load";
        EXPECT_EQ(gte_regs_cfc2(cpu(), r), reads[32 + r]) << "control " << r << " after the load";
    }
    ASSERT_EQ(savestate_save_file(b.c_str(), cpu(), 601), 0);
    EXPECT_TRUE(test_read_file(b) == first) << "a loaded state saves to the same bytes";

    // An edited file: IR1 with high bits, H and SZ1 with bits above 16, a stale IRGB.
    std::string raw = first;
    const size_t d = OFF_CPU + offsetof(CPUState, cop2_data), c = OFF_CPU + offsetof(CPUState, cop2_ctrl);
    put32(raw, d + 4 * GTE_D_IR1, 0x12340100);
    put32(raw, d + 4 * GTE_D_SZ1, 0xABCD0010);
    // A write to IRGB would normally set IR1 to IR3; 0x1234 would make IR1 0x14 * 0x80 = 0xA00.
    // The checks below expect IR1 = 0x100 and an IRGB derived from the IR registers, so the stored
    // word must have no effect.
    put32(raw, d + 4 * GTE_D_IRGB, 0x1234);
    put32(raw, c + 4 * GTE_C_H, 0xFFFF8000);
    const std::string p = dir + "/gte-raw.state";
    test_write_file(p, raw);
    ASSERT_EQ(savestate_load_file(p.c_str(), cpu(), nullptr), 0);
    EXPECT_EQ(gte_regs_mfc2(cpu(), GTE_D_IR1), 0x100u);
    EXPECT_EQ(gte_regs_mfc2(cpu(), GTE_D_IRGB), 0x7C00u | 0x02u);
    EXPECT_EQ(gte_regs_mfc2(cpu(), GTE_D_SZ1), 0x10u);
    EXPECT_EQ(gte_regs_cfc2(cpu(), GTE_C_H), 0x8000u);
    // AVSZ3 multiplies ZSF3 by the sum of SZ1 to SZ3: 0x1000 * 0x10 = 0x10000. Bits of SZ1 above
    // 16 that had survived inside the GTE would change this result even if a plain register read
    // hid them.
    gte_regs_ctc2(cpu(), GTE_C_ZSF3, 0x1000);
    gte_execute(cpu(), 0x4A00002D);  // AVSZ3 reads SZ1 as loaded; SZ2 and SZ3 are 0
    EXPECT_EQ(gte_regs_mfc2(cpu(), GTE_D_MAC0), 0x10000u);

    // The in-memory snapshot keeps the same form.
    StateSnapshot *snap = savestate_mem_new();
    ASSERT_NE(snap, nullptr);
    // Loads the unedited state again, because the edited file and AVSZ3 have changed registers
    // since the reference values were read.
    ASSERT_EQ(savestate_load_file(a.c_str(), cpu(), nullptr), 0);
    ASSERT_EQ(savestate_mem_save(snap, cpu(), 601), 0);
    for (uint32_t r = 0; r < 32; r++) gte_regs_mtc2(cpu(), r, 0);
    ASSERT_EQ(savestate_mem_load(snap, cpu(), nullptr, 0), 0);
    for (uint32_t r = 0; r < 32; r++)
        EXPECT_EQ(gte_regs_mfc2(cpu(), r), reads[r]) << "data " << r << " after the snapshot";
    savestate_mem_free(snap);
}

} // namespace
