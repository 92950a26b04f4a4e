// In-memory snapshots, the rewind ring and the discontinuity table: capture and restore,
// speculative and not; the ring's window, keyframe cadence, search and drops; the table's
// dedupe and bound.
#include "core/host/base/env_switches.h"
#include "core/runtime/discontinuity.h"
#include "core/runtime/handoff.h"
#include "core/runtime/memory.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/rewind.h"
#include "core/runtime/savestate.h"
#include "core/runtime/vbl.h"
#include "refcore/refx_gpu.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

CPUState *cpu() { return psx_cpu_context(); }

// The fixture subscribes count_notice to the discontinuity table, so this counts notifications
// sent out since the last time a test zeroed it.
int s_notified;
void count_notice() { s_notified++; }
int s_after_loads;
void after_load(CPUState *) { s_after_loads++; }
// The first three entries are the size, save and load of a game's extra state. Null there means
// the snapshots in most of these tests carry none, and only the call after a load is observed.
const SavestateGameOps GAME = {nullptr, nullptr, nullptr, after_load};
int schedule_on() { return 1; }
// VRAM changes through RefCore's calls, whose change serial the snapshots follow.
void put_pixel(int x, int y, uint16_t v) { GR_UploadVRAM(&v, 0, 0, 1, 1, x, y); }

// The ring, the subscriber table and the registered game table are process-wide, so each test
// starts from a reset of them and clears them again at its end. The tests share the one CPU
// context, guest RAM and VRAM, and RAM and VRAM are not wiped between tests. A test therefore
// writes each byte or pixel it later checks.
class Snapshots : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cpu_reset(cpu());
        // A capture remembers this return address register as the place where the game waits, and
        // a load is refused when the current value differs. Fixing it here lets captures and loads
        // within a test agree until the test changes it on purpose.
        cpu()->gpr[31] = 0x80091AACu;
        cpu()->gpr[29] = 0x801FFF00u;
        // The reset empties the subscriber table, so it has to come before count_notice is
        // subscribed below; the other way round no notice would be counted.
        discontinuity_reset();
        rewind_reset();
        savestate_set_game_ops(&GAME);
        psxtrace_schedule_set_ops(nullptr);
        discontinuity_subscribe(count_notice);
        s_notified = s_after_loads = 0;
    }
    void TearDown() override
    {
        rewind_reset();
        discontinuity_reset();
        savestate_set_game_ops(nullptr);
        psxtrace_schedule_set_ops(nullptr);
    }
};

// The same snapshot is loaded twice, first speculatively and then not. Both loads must bring back
// RAM, scratchpad, VRAM, registers and the VBL counter, but only the second may tell the
// subscribers and run the game's after-load call.
TEST_F(Snapshots, RestoreIsExactAndOnlyANonSpeculativeOneNotifies)
{
    StateSnapshot *s = savestate_mem_new();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(savestate_mem_valid(s), 0);
    uint32_t frame = 0;
    EXPECT_EQ(savestate_mem_load(s, cpu(), &frame, 1), -1) << "never captured";
    psx_ram_base()[123] = 0x11;
    psx_scratchpad_base()[5] = 0x22;
    put_pixel(7, 300, 0x3333);
    cpu()->gpr[8] = 0x44;
    tindrel_vbl.store(900);
    // The frame number 450 is the caller's label: it is kept with the snapshot and handed back
    // through the load's frame pointer. The VBL counter is captured by itself, which is why it is
    // set to a different number, 900.
    ASSERT_EQ(savestate_mem_save(s, cpu(), 450), 0);
    EXPECT_EQ(savestate_mem_frame(s), 450u);

    for (int speculative : {1, 0}) {
        SCOPED_TRACE(speculative);
        // Everything captured is overwritten before each load, so the second pass can't succeed on
        // what the first one left behind. It also shows that a load does not use the snapshot up.
        psx_ram_base()[123] = 0;
        psx_scratchpad_base()[5] = 0;
        put_pixel(7, 300, 0);
        cpu()->gpr[8] = 0;
        tindrel_vbl.store(950);
        s_notified = s_after_loads = 0;
        ASSERT_EQ(savestate_mem_load(s, cpu(), &frame, speculative), 0);
        EXPECT_EQ(frame, 450u);
        EXPECT_EQ(psx_ram_base()[123], 0x11);
        EXPECT_EQ(psx_scratchpad_base()[5], 0x22);
        EXPECT_EQ(RefX_VRAM[1024 * 300 + 7], 0x3333);
        EXPECT_EQ(cpu()->gpr[8], 0x44u);
        EXPECT_EQ(tindrel_vbl.load(), 900u);
        EXPECT_EQ(s_notified, speculative ? 0 : 1);
        EXPECT_EQ(s_after_loads, speculative ? 0 : 1);
    }

    // Refusals change nothing: a reference schedule, and a game now waiting elsewhere.
    cpu()->gpr[8] = 0x55;
    PsxtraceScheduleOps ops = {};
    ops.psxtrace_schedule_active = schedule_on;
    psxtrace_schedule_set_ops(&ops);
    std::string err = test_capture_stderr([&] { EXPECT_EQ(savestate_mem_load(s, cpu(), &frame, 1), -1); });
    EXPECT_NE(err.find("in-memory state load refused: the run is under the reference's schedule"),
              std::string::npos)
        << err;
    psxtrace_schedule_set_ops(nullptr);
    // One instruction past the captured 0x80091AAC. The schedule table is removed first, so the
    // return address is the only reason left for refusing.
    cpu()->gpr[31] = 0x80091AB0u;
    err = test_capture_stderr([&] { EXPECT_EQ(savestate_mem_load(s, cpu(), &frame, 1), -1); });
    EXPECT_NE(err.find("in-memory state load: saved while the game waited at ra=0x80091AAC"),
              std::string::npos)
        << err;
    // Register 8 still holds 0x55 and not the captured 0x44, so both refusals came before the
    // registers were touched.
    EXPECT_EQ(cpu()->gpr[8], 0x55u);
    savestate_mem_free(s);
    savestate_mem_free(nullptr);
}

// A snapshot keeps its VRAM copy between captures and takes only the rows changed since, and a
// restore with nothing changed since is left out: across two snapshots taken, changed and
// restored in turn, every restore still gives the image as its snapshot's capture saw it.
TEST_F(Snapshots, VramKeptBetweenCapturesRestoresEveryCapturedImage)
{
    StateSnapshot *snaps[2] = {savestate_mem_new(), savestate_mem_new()};
    ASSERT_NE(snaps[0], nullptr);
    ASSERT_NE(snaps[1], nullptr);
    std::vector<uint16_t> captured[2];
    // Copies the whole VRAM, so a comparison also finds rows that a restore should have left
    // alone.
    auto image = [] { return std::vector<uint16_t>(RefX_VRAM, RefX_VRAM + VRAM_WIDTH * VRAM_HEIGHT); };
    // 'p': pixel at (x, y) = v; 'f': rows y..y+v-1 filled; 's' / 'l': save / load snapshot x.
    const struct {
        char op;
        int x, y, v;
    } steps[] = {
        {'p', 7, 300, 1},  {'s', 0},         {'p', 7, 300, 2}, {'p', 5, 10, 3},
        {'s', 0},          {'p', 7, 300, 4}, {'l', 0},         {'l', 0},
        {'s', 1},          {'p', 0, 511, 5}, {'s', 1},         {'l', 0},
        {'s', 0},          {'f', 0, 100, 100}, {'s', 0},       {'l', 1},
        {'s', 0},          {'p', 5, 10, 6},  {'l', 1},         {'l', 0},
        {'p', 1, 1, 7},    {'s', 1},         {'l', 0},         {'l', 1},
    };
    int at = 0;
    // Numbers are positions in the list from 0. Step 7 repeats the load of step 6 with nothing
    // changed between. Step 14 captures the filled rows 100 to 199 into snapshot 0, and step 15
    // loads snapshot 1, which undoes the fill. The capture at step 16 must then count the rows
    // written by that load as changed, or the load of snapshot 0 at step 19 would bring the fill
    // back.
    for (const auto &st : steps) {
        SCOPED_TRACE(at++);
        if (st.op == 'p') {
            put_pixel(st.x, st.y, (uint16_t)st.v);
        } else if (st.op == 'f') {
            GR_ClearVRAM(0, st.y, VRAM_WIDTH, st.v, 255, 255, 255);
        } else if (st.op == 's') {
            ASSERT_EQ(savestate_mem_save(snaps[st.x], cpu(), 1), 0);
            captured[st.x] = image();
        } else {
            ASSERT_EQ(savestate_mem_load(snaps[st.x], cpu(), nullptr, 1), 0);
            ASSERT_TRUE(image() == captured[st.x]);
        }
    }
    // A whole-image load (a file's) between captures leaves nothing stale either.
    std::vector<uint16_t> other(VRAM_WIDTH * VRAM_HEIGHT, 0x1234);
    ASSERT_EQ(GR_LoadVRAM(other.data(), VRAM_BYTES), 0);
    ASSERT_EQ(savestate_mem_save(snaps[0], cpu(), 1), 0);
    // Snapshot 1 is loaded in between so that VRAM really differs from snapshot 0. Loading 0
    // straight after its own capture could be left out as unchanged and would prove nothing about
    // the rows it holds.
    ASSERT_EQ(savestate_mem_load(snaps[1], cpu(), nullptr, 1), 0);
    ASSERT_EQ(savestate_mem_load(snaps[0], cpu(), nullptr, 1), 0);
    EXPECT_TRUE(image() == other);
    for (StateSnapshot *s : snaps) savestate_mem_free(s);
}

TEST_F(Snapshots, RewindWindow)
{
    // A window of n seconds gets n + 1 slots: 30 gives 31, and the limit of 600 gives 601. Zero or
    // a negative window turns the ring off.
    std::string err = test_capture_stderr([] { rewind_configure(30); });
    EXPECT_NE(err.find("window 30 s (31 keyframes x ~3.1 MiB + arena)"), std::string::npos) << err;
    EXPECT_EQ(rewind_slot_count(), 31u);
    rewind_configure(30); // a second configuration subscribes the ring once
    s_notified = 0;
    rewind_keyframe(cpu(), 100, 1, 0);
    ASSERT_NE(rewind_find_keyframe(100), nullptr);
    // Two subscribers hear this one notice: the ring, which drops its keyframe at 100, and
    // count_notice, which must count exactly one.
    discontinuity_notify();
    EXPECT_EQ(rewind_find_keyframe(100), nullptr) << "the ring's subscriber cleared it";
    EXPECT_EQ(s_notified, 1);
    rewind_configure(0);
    EXPECT_EQ(rewind_enabled(), 0);
    rewind_configure(601);
    EXPECT_EQ(rewind_slot_count(), 601u) << "the window is at most 600 s";
    rewind_configure(-5);
    EXPECT_EQ(rewind_enabled(), 0);
}

TEST_F(Snapshots, KeyframesSixtyFramesApartWhileAllowed)
{
    rewind_configure(2); // three keyframes
    const struct {
        uint32_t frame;
        int allowed;
        bool captured;
    } steps[] = {
        {10, 1, true},  {11, 1, false}, {69, 1, false}, {70, 1, true},
        {100, 0, false}, // a menu or level load empties the ring
        {101, 1, true},  // and the next allowed frame captures at once
        {161, 1, true},  {221, 1, true}, {281, 1, true}, // the fourth overwrites the oldest
    };
    // The ring is empty at 10, so that frame captures at once; 69 is 59 frames later and too
    // early, 70 is 60 later and captures. A capture at 11 or 69 would put the next one after 70,
    // so the check at 70 also covers those two frames.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.frame);
        // The last argument is the input log's length at that frame. Four times the frame number
        // gives every keyframe its own value, so a length stored with the wrong keyframe shows.
        rewind_keyframe(cpu(), s.frame, s.allowed, s.frame * 4);
        const RewindKeyframe *k = rewind_find_keyframe(s.frame);
        if (s.captured) {
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->frame, s.frame);
            EXPECT_EQ(k->input_log_length, s.frame * 4);
        }
        if (!s.allowed) {
            EXPECT_EQ(k, nullptr);
        }
    }
    // Between two keyframes the earlier; below every keyframe none; 101 was overwritten.
    EXPECT_EQ(rewind_find_keyframe(200)->frame, 161u);
    EXPECT_EQ(rewind_find_keyframe(221)->frame, 221u);
    EXPECT_EQ(rewind_find_keyframe(160), nullptr);
    // The oldest state the window holds, wherever the ring's write position left it.
    ASSERT_NE(rewind_oldest_keyframe(), nullptr);
    EXPECT_EQ(rewind_oldest_keyframe()->frame, 161u);
    // The drop keeps the named frame itself: 221 and 281 go, 161 stays, and a search for 300 falls
    // back to it.
    rewind_drop_after(161);
    EXPECT_EQ(rewind_find_keyframe(300)->frame, 161u);
    EXPECT_EQ(rewind_oldest_keyframe()->frame, 161u);
    rewind_clear();
    EXPECT_EQ(rewind_find_keyframe(300), nullptr);
    EXPECT_EQ(rewind_oldest_keyframe(), nullptr);
}

TEST_F(Snapshots, FramesBetweenKeyframesLeaveEveryKeyframeRestorable)
{
    // Two slots: after the keyframe at 60 the frames up to 119 prepare the slot that still
    // holds the keyframe at 0, which must restore as captured until 120 overwrites it.
    rewind_configure(1);
    // Keyframes are captured at 0 and 60 only. The RAM byte and the pixel both encode the frame,
    // so a restored state tells which frame it came from: frame 60 gives 0x3C and 0x13C. Any
    // mixture of two frames in one slot would show as a wrong value.
    for (uint32_t f = 0; f < 120; f++) {
        psx_ram_base()[0x1000] = (uint8_t)f;
        put_pixel(1023, 511, (uint16_t)(0x100 + f));
        rewind_keyframe(cpu(), f, 1, f);
    }
    const struct {
        uint32_t target, frame;
    } finds[] = {{30, 0}, {119, 60}};
    for (const auto &c : finds) {
        SCOPED_TRACE(c.target);
        RewindKeyframe *k = rewind_find_keyframe(c.target);
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(k->frame, c.frame);
        uint32_t frame = 0;
        // The load is speculative, so it sends no notice. A notice would clear the ring and with
        // it the keyframes still to be checked.
        ASSERT_EQ(savestate_mem_load(k->snapshot, cpu(), &frame, 1), 0);
        EXPECT_EQ(frame, c.frame);
        EXPECT_EQ(psx_ram_base()[0x1000], (uint8_t)c.frame);
        EXPECT_EQ(RefX_VRAM[1024 * 511 + 1023], 0x100 + c.frame);
    }
    // A snapshot touched ahead of its first capture captures and restores whole.
    StateSnapshot *s = savestate_mem_new();
    ASSERT_NE(s, nullptr);
    // Prepare answers 0 while work remains and 1 when there is none. The budget here leaves the
    // snapshot only partly prepared, and the capture below has to complete it.
    EXPECT_EQ(savestate_mem_prepare(s, 100000), 0);
    // The last byte of RAM is the one a capture would miss if it covered only the part already
    // prepared.
    psx_ram_base()[PSX_RAM_BYTES - 1] = 0x7E;
    ASSERT_EQ(savestate_mem_save(s, cpu(), 5), 0);
    EXPECT_EQ(savestate_mem_prepare(s, SIZE_MAX), 1) << "a capture leaves nothing to prepare";
    psx_ram_base()[PSX_RAM_BYTES - 1] = 0;
    ASSERT_EQ(savestate_mem_load(s, cpu(), nullptr, 1), 0);
    EXPECT_EQ(psx_ram_base()[PSX_RAM_BYTES - 1], 0x7E);
    savestate_mem_free(s);
}

uint8_t s_extra_saved, s_extra_loaded;
uint32_t s_extra_load_size;
uint32_t extra_size() { return 196; }
void save_extra(uint8_t *p) { memset(p, s_extra_saved, 196); }
// Reads the last byte, p[195] for the 196 bytes saved here, so the test sees that the block
// arrived at full length. It needs n above zero.
void load_extra(const uint8_t *p, uint32_t n)
{
    s_extra_loaded = p[n - 1];
    s_extra_load_size = n;
}

TEST_F(Snapshots, SnapshotMadeBeforeTheGameRegistersCarriesItsExtraState)
{
    savestate_set_game_ops(nullptr); // a rewind window configured before the game's table
    // No game table is registered yet, so the extra state's size is unknown at creation. The
    // snapshot must find room for the 196 bytes later, once the table is there.
    StateSnapshot *s = savestate_mem_new();
    ASSERT_NE(s, nullptr);
    const SavestateGameOps game = {extra_size, save_extra, load_extra, after_load};
    savestate_set_game_ops(&game);
    s_extra_saved = 0x5C;
    ASSERT_EQ(savestate_mem_save(s, cpu(), 1), 0);
    ASSERT_EQ(savestate_mem_load(s, cpu(), nullptr, 1), 0);
    EXPECT_EQ(s_extra_load_size, 196u);
    EXPECT_EQ(s_extra_loaded, 0x5C);
    savestate_mem_free(s);
}

int s_calls[17];
// Each N makes a separate function with its own address and its own counter. The table recognises
// duplicates by function, so filling it needs this many different ones.
template <int N> void fn() { s_calls[N]++; }

TEST_F(Snapshots, DiscontinuityTableDedupesAndHoldsSixteen)
{
    // Takes out the count_notice entry made by the fixture, which would otherwise occupy one of
    // the sixteen places.
    discontinuity_reset();
    EXPECT_EQ(discontinuity_subscribe(nullptr), -1);
    DiscontinuityFn fns[] = {fn<0>,  fn<1>,  fn<2>,  fn<3>,  fn<4>,  fn<5>,  fn<6>,  fn<7>, fn<8>,
                             fn<9>,  fn<10>, fn<11>, fn<12>, fn<13>, fn<14>, fn<15>, fn<16>};
    EXPECT_EQ(discontinuity_subscribe(fns[0]), 0);
    EXPECT_EQ(discontinuity_subscribe(fns[0]), 0) << "already there: one entry";
    for (int i = 1; i < 16; i++) EXPECT_EQ(discontinuity_subscribe(fns[i]), 0);
    std::string err = test_capture_stderr([&] { EXPECT_EQ(discontinuity_subscribe(fns[16]), -1); });
    EXPECT_NE(err.find("subscriber table full (16); bump MAX_SUBSCRIBERS"), std::string::npos) << err;
    err = test_capture_stderr([] { discontinuity_notify(); });
    EXPECT_NE(err.find("notified 16 subscribers"), std::string::npos) << err;
    // The first function was subscribed twice and must still run once; the seventeenth was refused
    // and must not run.
    for (int i = 0; i < 17; i++) EXPECT_EQ(s_calls[i], i < 16 ? 1 : 0) << i;
}

// Follows three sessions: one resumed from a state file, one whose handoff frame comes due, and
// one given a file that cannot load. Arming only records the file and the frame; the work is done
// by the step calls.
TEST_F(Snapshots, HandoffResumesOnceAndReportsADueHandoffOnce)
{
    const std::string dir = test_make_dir("handoff");
    const std::string p = dir + "/h.state";
    psx_ram_base()[0x10099] = 0x5A;
    tindrel_vbl.store(700);
    ASSERT_EQ(savestate_save_file(p.c_str(), cpu(), 600), 0);
    // The byte and the frame counter get values other than the saved ones, so finding 0x5A and 600
    // afterwards can only come from the file.
    psx_ram_base()[0x10099] = 0;
    tindrel_frame = 3;
    handoff_reset();
    setenv("TINDREL_HANDOFF_AT", "0x10", 1);
    // The switches are held between reads, so a change to the environment takes effect only after
    // a reread. The value 0x10 is read as hexadecimal, giving frame 16.
    env_switches_reread();
    std::string err = test_capture_stderr([&] { handoff_arm(p.c_str()); });
    EXPECT_NE(err.find("armed at frame 16"), std::string::npos) << err;
    err = test_capture_stderr([] { handoff_step(cpu()); });
    EXPECT_NE(err.find("session resumed at frame 600"), std::string::npos) << err;
    EXPECT_EQ(tindrel_frame, 600u);
    EXPECT_EQ(psx_ram_base()[0x10099], 0x5A);
    EXPECT_FALSE(std::filesystem::exists(p));
    // After a resume the armed frame is gone and nothing is reported.
    err = test_capture_stderr([] { handoff_step(cpu()); });
    EXPECT_EQ(err.find("POSIX-only"), std::string::npos) << err;

    handoff_reset();
    err = test_capture_stderr([] { handoff_arm(nullptr); });
    tindrel_frame = 15;
    err = test_capture_stderr([] { handoff_step(cpu()); });
    EXPECT_EQ(err.find("POSIX-only"), std::string::npos) << "not yet due";
    tindrel_frame = 16;
    // The frame is due at the first step, still due at the second, and asked for outright before
    // the third. Together they may print the message only once.
    err = test_capture_stderr([] {
        handoff_step(cpu());
        handoff_step(cpu());
        handoff_request();
        handoff_step(cpu());
    });
    EXPECT_NE(err.find("process handoff is POSIX-only for now (Windows rides distribution D-track)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("POSIX-only", err.find("POSIX-only") + 1), std::string::npos)
        << "once per process";

    // A resume file that cannot load: reported, the file stays, the game goes on.
    handoff_reset();
    test_write_file(p, "TSv1");
    handoff_arm(p.c_str());
    // Frame 5 lies before the armed frame 16, so no handoff is due and the failed load is the only
    // thing this step has to deal with.
    tindrel_frame = 5;
    err = test_capture_stderr([] { handoff_step(cpu()); });
    EXPECT_NE(err.find("resume load failed (" + p + ") — continuing as a fresh session"),
              std::string::npos)
        << err;
    EXPECT_EQ(tindrel_frame, 5u);
    EXPECT_TRUE(std::filesystem::exists(p));
    unsetenv("TINDREL_HANDOFF_AT");
    env_switches_reread();
    handoff_reset();
}

} // namespace
