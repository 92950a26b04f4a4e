// The savestate section table: a section added as one row is saved, checked and restored by the
// file and by the in-memory snapshot alike, and its refusal leaves the machine untouched on both;
// a row read straight into place by a file load waits for every check; a snapshot's CD read mode
// is checked before anything is restored; a snapshot takes the display environments back, so
// the frames run again after it flip buffers as they did.
#include "core/host/base/paths.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/savestate.h"
#include "core/runtime/savestate_internal.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_cd.h"
#include "refcore/refx_gpu.h"
#include "tests/support/test_env.h"
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int no_body(CPUState *, uint32_t) { return 0; }
RecompModuleDescriptor s_module = {TINDREL_RECOMP_ABI_VERSION, "fnv1a-0123456789abcdef-O2",
                                   "fnv1a:fedcba9876543210", no_body};

// The dummy section: 16 bytes of the machine, refused when its first byte is 0xFF; every call
// counted by path.
enum { DUMMY_BYTES = 16, DAMAGED = 0xFF };
struct Dummy {
    uint8_t live[DUMMY_BYTES];
    int saves[3], checks[3], restores[3]; // by SAVESTATE_IN_FILE / _MEMORY
};
Dummy s_dummy;

uint32_t dummy_size(const SavestateStep *) { return DUMMY_BYTES; }
int dummy_save(const SavestateStep *s, uint8_t *out, uint32_t n)
{
    s_dummy.saves[s->path]++;
    memcpy(out, s_dummy.live, n);
    return 0;
}
int dummy_check(const SavestateStep *s, const uint8_t *in, uint32_t)
{
    s_dummy.checks[s->path]++;
    return in[0] == DAMAGED ? -1 : 0;
}
int dummy_restore(const SavestateStep *s, const uint8_t *in, uint32_t n)
{
    s_dummy.restores[s->path]++;
    memcpy(s_dummy.live, in, n);
    return 0;
}

// The built-in table with the dummy after its last row; its size takes the header's first
// reserved word.
std::vector<SavestateSection> with_dummy(void)
{
    int count = 0;
    const SavestateSection *rows = savestate_builtin_sections(&count);
    std::vector<SavestateSection> t(rows, rows + count);
    t.push_back({"dummy", "dummy", SAVESTATE_IN_FILE | SAVESTATE_IN_MEMORY,
                 (uint32_t)offsetof(StateFileHeader, reserved), 0, dummy_size, nullptr, dummy_save,
                 dummy_check, 0, nullptr, dummy_restore, nullptr});
    return t;
}

CPUState *cpu() { return psx_cpu_context(); }

void fill(uint8_t k)
{
    tindrel_vbl.store(1000); // the run's VBLs: the saved frame 601 lies within them
    cpu()->gpr[31] = 0x80091AACu;
    cpu()->gpr[29] = 0x801FFF00u;
    cpu()->gpr[2] = k;
    memset(psx_ram_base() + 0x10000, k, 0x1000);
    memset(s_dummy.live, k, sizeof s_dummy.live);
}

class SavestateSections : public ::testing::Test {
protected:
    void SetUp() override
    {
        paths_set_probe_result_for_test(0);
        psx_cpu_reset(cpu());
        tindrel_recomp_register(&s_module);
        psxtrace_schedule_set_ops(nullptr);
        discontinuity_reset();
        s_dummy = Dummy{};
        dir = test_make_dir("sections");
        table = with_dummy();
        savestate_sections_set(table.data(), (int)table.size());
    }
    void TearDown() override { savestate_sections_set(nullptr, 0); }
    std::vector<uint8_t> ram() const
    {
        return std::vector<uint8_t>(psx_ram_base(), psx_ram_base() + PSX_RAM_BYTES);
    }
    std::string dir;
    std::vector<SavestateSection> table;
};

// The row alone puts the section in the file after the tag, its size in the header, and back.
TEST_F(SavestateSections, AnAddedSectionTravelsThroughAFile)
{
    int builtin = 0;
    savestate_builtin_sections(&builtin);
    ASSERT_EQ((int)table.size(), builtin + 1);
    const std::string p = dir + "/dummy.state";
    fill(1);
    ASSERT_EQ(savestate_save_file(p.c_str(), cpu(), 601), 0);
    EXPECT_EQ(s_dummy.saves[SAVESTATE_IN_FILE], 1);
    const std::string bytes = test_read_file(p);
    ASSERT_EQ(bytes.size(), 5247068u + DUMMY_BYTES) << "the fixed sections and the dummy";
    uint32_t word = 0;
    memcpy(&word, bytes.data() + offsetof(StateFileHeader, reserved), 4);
    EXPECT_EQ(word, (uint32_t)DUMMY_BYTES);
    EXPECT_EQ(bytes.substr(bytes.size() - DUMMY_BYTES), std::string(DUMMY_BYTES, '\1'));

    fill(2);
    uint32_t frame = 0;
    ASSERT_EQ(savestate_load_file(p.c_str(), cpu(), &frame), 0);
    EXPECT_EQ(frame, 601u);
    EXPECT_EQ(s_dummy.checks[SAVESTATE_IN_FILE], 1);
    EXPECT_EQ(s_dummy.restores[SAVESTATE_IN_FILE], 1);
    EXPECT_EQ(s_dummy.live[0], 1);
    EXPECT_EQ(cpu()->gpr[2], 1u);
    EXPECT_EQ(psx_ram_base()[0x10000], 1);
}

// A file whose dummy is damaged, or that has none, is refused with the machine untouched.
TEST_F(SavestateSections, AFileRefusedByTheAddedSectionChangesNothing)
{
    const std::string good = dir + "/good.state";
    fill(1);
    ASSERT_EQ(savestate_save_file(good.c_str(), cpu(), 601), 0);
    std::string damaged = test_read_file(good);
    damaged[damaged.size() - DUMMY_BYTES] = (char)DAMAGED;
    savestate_sections_set(nullptr, 0);
    const std::string old = dir + "/old.state";
    ASSERT_EQ(savestate_save_file(old.c_str(), cpu(), 601), 0);
    savestate_sections_set(table.data(), (int)table.size());
    const struct {
        const char *what;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"the dummy damaged", damaged, nullptr},
        {"a file saved without the dummy", test_read_file(old),
         "section sizes mismatch (cpu=528/528 ram=2097152/2097152 scratch=1024/1024 "
         "vram=1048576/1048576 spu=2504/2504 spumem=2097152/2097152 cd=32/32 dummy=0/16)"},
        {"the dummy cut short", test_read_file(good).substr(0, damaged.size() - 1),
         "short read in dummy (off=0 want=16 got=15"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = dir + "/bad.state";
        test_write_file(p, c.bytes);
        fill(2);
        const std::vector<uint8_t> before = ram();
        s_dummy.restores[SAVESTATE_IN_FILE] = 0;
        const std::string err = test_capture_stderr(
            [&] { EXPECT_EQ(savestate_load_file(p.c_str(), cpu(), nullptr), -1); });
        if (c.line) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        EXPECT_EQ(s_dummy.restores[SAVESTATE_IN_FILE], 0);
        EXPECT_EQ(s_dummy.live[0], 2);
        EXPECT_EQ(cpu()->gpr[2], 2u);
        EXPECT_EQ(ram(), before);
    }
}

// The same row serves the snapshot: captured, checked, restored; a damaged capture is refused.
TEST_F(SavestateSections, AnAddedSectionTravelsThroughASnapshot)
{
    StateSnapshot *s = savestate_mem_new();
    ASSERT_NE(s, nullptr);
    const struct {
        const char *what;
        uint8_t captured;
        int loads;
    } cases[] = {{"a good capture", 1, 1}, {"a damaged capture", DAMAGED, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s_dummy = Dummy{};
        fill(c.captured);
        ASSERT_EQ(savestate_mem_save(s, cpu(), 601), 0);
        EXPECT_EQ(s_dummy.saves[SAVESTATE_IN_MEMORY], 1);
        fill(2);
        const std::vector<uint8_t> before = ram();
        int rc = 0;
        const std::string err =
            test_capture_stderr([&] { rc = savestate_mem_load(s, cpu(), nullptr, 0); });
        EXPECT_EQ(rc, c.loads ? 0 : -1);
        EXPECT_EQ(s_dummy.checks[SAVESTATE_IN_MEMORY], 1);
        EXPECT_EQ(s_dummy.restores[SAVESTATE_IN_MEMORY], c.loads);
        EXPECT_EQ(s_dummy.live[0], c.loads ? c.captured : 2);
        EXPECT_EQ(cpu()->gpr[2], c.loads ? c.captured : 2u);
        if (!c.loads) {
            EXPECT_EQ(ram(), before);
            EXPECT_NE(err.find("the snapshot of f=601 was refused (dummy)"), std::string::npos)
                << err;
        }
        EXPECT_EQ(s_dummy.saves[SAVESTATE_IN_FILE] + s_dummy.checks[SAVESTATE_IN_FILE], 0)
            << "the file path is not involved";
    }
    savestate_mem_free(s);
}

// The placed section: 16 bytes read straight into their place by a held file's load (what
// they overwrite kept aside and put back on a failure), with a switch that fails its restore
// once the bytes went in.
struct Placed {
    uint8_t live[DUMMY_BYTES], kept[DUMMY_BYTES];
    int into, restores, fail_after_read;
};
Placed s_placed;
uint32_t placed_size(const SavestateStep *) { return DUMMY_BYTES; }
int placed_save(const SavestateStep *, uint8_t *out, uint32_t n)
{
    memcpy(out, s_placed.live, n);
    return 0;
}
int placed_restore(const SavestateStep *, const uint8_t *in, uint32_t n)
{
    s_placed.restores++;
    memcpy(s_placed.live, in, n);
    return 0;
}
int placed_restore_into(const SavestateStep *, uint32_t n, SavestateReadFn read, void *ctx)
{
    s_placed.into++;
    if (read(ctx, s_placed.live, (int)n) != 0) return -1;
    return s_placed.fail_after_read ? -1 : 0;
}
int placed_keep(const SavestateStep *)
{
    memcpy(s_placed.kept, s_placed.live, DUMMY_BYTES);
    return 0;
}
void placed_undo(const SavestateStep *) { memcpy(s_placed.live, s_placed.kept, DUMMY_BYTES); }

// A file load reads a row with restore_into straight into its place, and only after every
// check: a checked section after it in the file that is damaged leaves its place as it was; a
// restore into place that fails once its bytes went in puts them back.
TEST_F(SavestateSections, ARowReadIntoPlaceWaitsForEveryCheck)
{
    // The placed row before the dummy, its size in the header's second reserved word.
    table.insert(table.end() - 1,
                 {"placed", "placed", SAVESTATE_IN_FILE,
                  (uint32_t)offsetof(StateFileHeader, reserved) + 4, 0, placed_size, nullptr,
                  placed_save, nullptr, 0, nullptr, placed_restore, nullptr, nullptr, nullptr,
                  placed_restore_into, placed_keep, placed_undo});
    savestate_sections_set(table.data(), (int)table.size());
    const std::string good = dir + "/placed.state";
    fill(1);
    memset(s_placed.live, 1, sizeof s_placed.live);
    ASSERT_EQ(savestate_save_file(good.c_str(), cpu(), 601), 0);
    std::string damaged = test_read_file(good);
    damaged[damaged.size() - DUMMY_BYTES] = (char)DAMAGED;
    const struct {
        const char *what;
        std::string bytes;
        int fail_after_read, rc, into;
        uint8_t placed_after;
        const char *line;
    } cases[] = {
        {"a good file", test_read_file(good), 0, 0, 1, 1, "loaded"},
        {"the dummy after it damaged", damaged, 0, -1, 0, 2, nullptr},
        {"its restore failing once the bytes are in", test_read_file(good), 1, -1, 1, 2,
         "the placed section was refused on restore; load refused — running state untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = dir + "/bad.state";
        test_write_file(p, c.bytes);
        fill(2);
        s_placed = Placed{};
        memset(s_placed.live, 2, sizeof s_placed.live);
        s_placed.fail_after_read = c.fail_after_read;
        int rc = 0;
        const std::string err =
            test_capture_stderr([&] { rc = savestate_load_file(p.c_str(), cpu(), nullptr); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(s_placed.into, c.into);
        EXPECT_EQ(s_placed.restores, 0) << "never restored from a buffer";
        EXPECT_EQ(s_placed.live[0], c.placed_after);
        if (c.line) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        if (c.rc) {
            EXPECT_EQ(cpu()->gpr[2], 2u);
            EXPECT_EQ(psx_ram_base()[0x10000], 2);
        }
    }
    // From bytes in memory the same row is restored from them.
    s_placed = Placed{};
    const std::string bytes = test_read_file(good);
    ASSERT_EQ(savestate_load_bytes("bytes", (const uint8_t *)bytes.data(), bytes.size(), cpu(),
                                   nullptr),
              0);
    EXPECT_EQ(s_placed.restores, 1);
    EXPECT_EQ(s_placed.into, 0);
    EXPECT_EQ(s_placed.live[0], 1);
}

// The gap section: 6000 checked bytes between the CPU section and RAM, so that it ends past the
// header's first 4 KiB page (read with the header) and inside the second; refused when its last
// byte is damaged.
enum { GAP_BYTES = 6000 };
uint8_t s_gap[GAP_BYTES];
uint32_t gap_size(const SavestateStep *) { return GAP_BYTES; }
int gap_save(const SavestateStep *, uint8_t *out, uint32_t n)
{
    memcpy(out, s_gap, n);
    return 0;
}
int gap_check(const SavestateStep *, const uint8_t *in, uint32_t n)
{
    return in[n - 1] == DAMAGED ? -1 : 0;
}
int gap_restore(const SavestateStep *, const uint8_t *in, uint32_t n)
{
    memcpy(s_gap, in, n);
    return 0;
}

// A held file's checked sections are read from the file whatever their size and place: a good
// state loads its gap, and the same state with the gap's last byte damaged is refused though
// the load before it left a good gap in the read buffer.
TEST_F(SavestateSections, ACheckedSectionBetweenTheCpuAndRamIsReadAndChecked)
{
    table.insert(table.begin() + 1,
                 {"gap", "gap", SAVESTATE_IN_FILE, (uint32_t)offsetof(StateFileHeader, reserved) + 8,
                  0, gap_size, nullptr, gap_save, gap_check, 0, nullptr, gap_restore, nullptr});
    savestate_sections_set(table.data(), (int)table.size());
    fill(1);
    for (int i = 0; i < GAP_BYTES; i++) s_gap[i] = (uint8_t)(i * 7 + 1);
    const std::vector<uint8_t> saved(s_gap, s_gap + GAP_BYTES);
    const std::string good = dir + "/gap.state";
    ASSERT_EQ(savestate_save_file(good.c_str(), cpu(), 601), 0);
    std::string damaged = test_read_file(good);
    ASSERT_EQ(damaged.size(), 5247068u + GAP_BYTES + DUMMY_BYTES);
    const size_t gap_end = SAVESTATE_HEADER_BYTES + SAVESTATE_CPU_BYTES + GAP_BYTES;
    ASSERT_GT(gap_end, 4096u);
    ASSERT_LT(gap_end, 8192u);
    damaged[gap_end - 1] = (char)DAMAGED;
    const std::string bad = dir + "/gap-damaged.state";
    test_write_file(bad, damaged);

    fill(2);
    memset(s_gap, 2, sizeof s_gap);
    ASSERT_EQ(savestate_load_file(good.c_str(), cpu(), nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(s_gap, s_gap + GAP_BYTES), saved);
    EXPECT_EQ(psx_ram_base()[0x10000], 1);

    fill(2);
    memset(s_gap, 2, sizeof s_gap);
    const std::vector<uint8_t> before = ram();
    int rc = 0;
    test_capture_stderr([&] { rc = savestate_load_file(bad.c_str(), cpu(), nullptr); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(s_gap[0], 2);
    EXPECT_EQ(ram(), before);
}

// The CD queue's own save, then a read mode the CD cannot read (its modes are 0 and 1).
int (*s_cd_queue_save)(const SavestateStep *, uint8_t *, uint32_t);
int cd_queue_save_mode_7(const SavestateStep *s, uint8_t *out, uint32_t n)
{
    const int rc = s_cd_queue_save(s, out, n);
    ((CdStateBlob *)out)->read_mode = 7;
    return rc;
}

// A snapshot whose CD queue names read mode 7 is refused by the check, before the dummy (staged
// ahead of the CD queue, with nothing to undo it) is restored.
TEST_F(SavestateSections, ASnapshotWithAnUnknownCdReadModeIsRefusedBeforeAnyRestore)
{
    for (SavestateSection &r : table)
        if (!strcmp(r.name, "cd queue")) {
            s_cd_queue_save = r.save;
            r.save = cd_queue_save_mode_7;
        }
    ASSERT_NE(s_cd_queue_save, nullptr);
    table.back().stage = 1;
    savestate_sections_set(table.data(), (int)table.size());
    StateSnapshot *s = savestate_mem_new();
    ASSERT_NE(s, nullptr);
    fill(1);
    ASSERT_EQ(savestate_mem_save(s, cpu(), 601), 0);
    fill(2);
    const std::vector<uint8_t> before = ram();
    int rc = 0;
    const std::string err = test_capture_stderr([&] { rc = savestate_mem_load(s, cpu(), nullptr, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("the snapshot of f=601 was refused (cd queue)"), std::string::npos) << err;
    EXPECT_EQ(s_dummy.restores[SAVESTATE_IN_MEMORY], 0);
    EXPECT_EQ(s_dummy.live[0], 2);
    EXPECT_EQ(cpu()->gpr[2], 2u);
    EXPECT_EQ(ram(), before);
    savestate_mem_free(s);
}

// A double-buffered game shows one buffer while it draws the other: each PutDispEnv of the
// other buffer presents the one set before it. A snapshot taken between two flips and loaded
// after more of them must flip at the next PutDispEnv as the way in did, not read it as the
// same buffer set twice and present the buffer being drawn.
TEST_F(SavestateSections, ASnapshotTakesTheDisplayEnvironmentsBack)
{
    DISPENV top, bottom;
    SetDefDispEnv(&top, 0, 0, 320, 240);
    SetDefDispEnv(&bottom, 0, 240, 320, 240);
    DRAWENV draw_bottom, draw_top;
    SetDefDrawEnv(&draw_bottom, 0, 240, 320, 240);
    SetDefDrawEnv(&draw_top, 0, 0, 320, 240);
    PutDispEnv(&top);
    PutDispEnv(&bottom); // latest bottom, presented top
    PutDrawEnv(&draw_top);
    StateSnapshot *s = savestate_mem_new();
    ASSERT_NE(s, nullptr);
    fill(1);
    ASSERT_EQ(savestate_mem_save(s, cpu(), 601), 0);
    PutDispEnv(&top); // the way in's next frame: presents bottom
    PutDrawEnv(&draw_bottom);
    ASSERT_EQ(RefX_PresentedDispEnv()->disp.y, 240);
    ASSERT_EQ(savestate_mem_load(s, cpu(), nullptr, 0), 0);
    EXPECT_EQ(RefX_PresentedDispEnv()->disp.y, 0);
    EXPECT_EQ(RefX_CurrentDrawEnv()->clip.y, 0);
    PutDispEnv(&top); // the same frame run again
    EXPECT_EQ(RefX_PresentedDispEnv()->disp.y, 240) << "the flip after the load presents bottom";
    savestate_mem_free(s);
}

} // namespace
