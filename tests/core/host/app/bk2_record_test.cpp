// The recorder over the input log, and the frame loop's movie services: set-up lines and
// refusals, rows into the pad-0 latch before, within and after a movie, port 1 from a second
// player, the recording stopped by a state discontinuity.
#include "core/host/app/bk2.h"
#include "core/host/app/frame_movie.h"
#include "core/host/app/input.h"
#include "core/host/app/input_phase.h"
#include "core/host/app/inputlog.h"
#include "core/host/app/overlay.h"
#include "core/host/app/padstate.h"
#include "core/host/settings/cli.h"
#include "core/runtime/cd.h"
#include "core/runtime/discontinuity.h"
#include "core/ui/freecam.h"
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

class Bk2Recording : public ::testing::Test {
protected:
    // Movie playback, input log and discontinuity state live outside the fixture, so they are
    // reset on both sides of a test and nothing carries over from one to the next.
    void SetUp() override
    {
        frame_movie_reset();
        inputlog_reset();
        discontinuity_reset();
        // frame_movie_setup changes this delay and TearDown does not restore it. Setting 0 here
        // lets the set-up messages and the load-delay refusal start from a known value.
        cdsched_set_load_delay(0);
        dir = test_make_dir("bk2-record");
    }
    void TearDown() override
    {
        frame_movie_reset();
        inputlog_reset();
        discontinuity_reset();
    }
    // One tick: port 0 (and port 1 when p1_buttons is not 0) staged and appended.
    static int tick(uint16_t p0, uint16_t p1_buttons = 0)
    {
        // Clears what the previous tick staged, so a second pad given to one tick does not carry
        // over into the next.
        padstate_reset(0);
        const uint8_t sticks[4] = {1, 2, 3, 4};
        padstate_set_port0(p0, sticks);
        // Button masks are active low: a clear bit is a held button. 0 therefore serves as "no
        // second pad", and the helper cannot stage a port 1 with every button held.
        if (p1_buttons) padstate_set(1, p1_buttons, nullptr);
        // The append result is handed on because the recording test passes it to bk2_record_frame
        // along with the buttons.
        return inputlog_append();
    }
    std::string dir;
};

TEST_F(Bk2Recording, RecordsFromWhereItBeganAndWritesTheSidecar)
{
    tick(0xFFFF); // before the recording: not in the movie
    const std::string path = dir + "/r.bk2";
    std::string err = test_capture_stderr([&] {
        ASSERT_EQ(bk2_record_begin(path.c_str(), "--headless\n"), 0);
        // A second begin is refused and leaves the running recording alone: the sidecar checked
        // below still holds the first call's argument text.
        EXPECT_EQ(bk2_record_begin(path.c_str(), nullptr), -1);
        // 0xFFFF to 0xBFEF clears 0x4000 and 0x0010, logged as press=[UX] on frame 1. The third
        // mask is the same, so it logs nothing. 0xFFEF sets 0x4000 again, logged as release=[X]
        // while Up stays held. Frames count from 0 at the start of the recording.
        for (uint16_t b : {0xFFFF, 0xBFEF, 0xBFEF, 0xFFEF}) bk2_record_frame(b, tick(b));
    });
    EXPECT_TRUE(has(err, "recording to " + path)) << err;
    EXPECT_TRUE(has(err, "begin called twice")) << err;
    EXPECT_TRUE(has(err, "frame 1: press=[UX] release=[] bits=0xbfef")) << err;
    EXPECT_TRUE(has(err, "frame 3: press=[] release=[X] bits=0xffef")) << err;
    EXPECT_FALSE(has(err, "frame 2:")) << "no change, no line";
    err = test_capture_stderr([&] { EXPECT_EQ(bk2_finalize_if_recording(), 0); });
    EXPECT_TRUE(has(err, "wrote 4 frames to " + path)) << err;
    EXPECT_TRUE(has(err, "wrote args sidecar " + path + ".args")) << err;
    EXPECT_EQ(test_read_file(path + ".args"), "--headless\n");
    EXPECT_FALSE(fs::exists(path + ".args.tmp"));
    EXPECT_EQ(bk2_recording(), 0);
    EXPECT_EQ(bk2_finalize_if_recording(), 0) << "nothing left to finalize";

    Bk2Movie m;
    ASSERT_EQ(bk2_load(path.c_str(), &m), 0);
    // Five ticks were appended in all; the one before bk2_record_begin is left out.
    EXPECT_EQ(m.frame_count, 4);
    EXPECT_EQ(m.second_player, 0);
    EXPECT_EQ(m.p1[1].buttons, 0xBFEF);
    EXPECT_EQ(m.p1[1].sticks[0], 1);
    EXPECT_EQ(m.p1[1].sticks[3], 4);
    bk2_free(&m);
}

TEST_F(Bk2Recording, ADiscontinuityFinalizesWithTheFramesSoFar)
{
    const std::string path = dir + "/d.bk2";
    ASSERT_EQ(bk2_record_begin(path.c_str(), nullptr), 0);
    // bk2_record_frame is not called here, yet three frames end up in the movie: the rows come
    // from the input log, and that call is not needed for them. Port 1's 0x7FFF has just bit
    // 0x8000 clear.
    for (int i = 0; i < 3; i++) tick(0xFFFF, 0x7FFF);
    const std::string err = test_capture_stderr([&] { discontinuity_notify(); });
    EXPECT_TRUE(has(err, "guest state replaced (savestate load) at frame 3 — finalizing movie "
                         "here; frames after the load are NOT recorded"))
        << err;
    EXPECT_EQ(bk2_recording(), 0);
    // Appended after the recording has ended, so the movie loaded below must still hold three
    // frames.
    tick(0xFFFF);
    Bk2Movie m;
    ASSERT_EQ(bk2_load(path.c_str(), &m), 0);
    EXPECT_EQ(m.frame_count, 3);
    EXPECT_EQ(m.second_player, 2) << "port 2 was valid: two players";
    bk2_free(&m);
    EXPECT_FALSE(fs::exists(path + ".args")) << "no argument text, no sidecar";
}

TEST_F(Bk2Recording, AFailedArchiveLeavesNoSidecar)
{
    const std::string path = dir + "/missing/x.bk2";
    // Begin accepts a path whose directory does not exist; the failure shows up when finalize
    // writes the archive.
    ASSERT_EQ(bk2_record_begin(path.c_str(), "--headless\n"), 0);
    tick(0xFFFF);
    const std::string err = test_capture_stderr([&] { EXPECT_EQ(bk2_finalize(), -1); });
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".args"));
    EXPECT_EQ(bk2_recording(), 0) << "cleared in every case";
}

TEST_F(Bk2Recording, ASidecarThatCannotBeWrittenWholeIsLeftOut)
{
    // Longer than the writes the test lets through; the movie itself is not.
    const std::string args = "--disc " + std::string(3000, 'd') + "\n";
    // The argument text is 7 + 3000 + 1 = 3008 bytes, over the 2048-byte limit set below, while
    // the one-tick archive fits under it.
    const std::string path = dir + "/s.bk2";
    ASSERT_EQ(bk2_record_begin(path.c_str(), args.c_str()), 0);
    tick(0xFFFF);
    std::string err;
    test_with_file_size_limit(2048, [&] {
        // Finalize reports -1 although the movie itself was written: a lost sidecar counts as a
        // failure but does not take the archive with it.
        err = test_capture_stderr([&] { EXPECT_EQ(bk2_finalize(), -1); });
    });
    EXPECT_TRUE(has(err, "short write on " + path + ".args")) << err;
    EXPECT_TRUE(fs::exists(path)) << err;
    EXPECT_FALSE(fs::exists(path + ".args"));
    // Looks through the whole directory, so a temporary file left by either the archive or the
    // sidecar is caught.
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    EXPECT_EQ(bk2_recording(), 0);
}

HostOptions options(void)
{
    HostOptions o;
    // The defaults matter to the tests: an untouched load_delay is reported as "game default",
    // while an explicit 0 is reported as coming from --load-delay.
    cli_options_init(&o);
    return o;
}

TEST_F(Bk2Recording, TheLoopPlaysRowsFromTheOffsetAndReleasesAroundThem)
{
    // Three rows: the middle one presses Cross; player 2 holds Square throughout.
    const PsxPadRecord off = {0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0};
    const PsxPadRecord p2 = {0x7FFF, {9, 9, 9, 9}, 1, 0};
    const PsxPadRecord cross = {0xBFFF, {0, 10, 20, 30}, 1, 0};
    const PsxPadRecord none = {0xFFFF, {0x80, 0x80, 0x80, 0x80}, 1, 0};
    // Four records make one tick, player 1 first and player 2 second. Cross is therefore at index
    // 4, the start of row 1.
    const PsxPadRecord entries[12] = {none, p2, off, off, cross, p2, off, off, none, p2, off, off};
    const std::string path = dir + "/p.bk2";
    ASSERT_EQ(bk2_write(path.c_str(), entries, 3, 0), 0);

    HostOptions o = options();
    o.bk2 = path.c_str();
    o.bk2_frame_offset = 10;
    // The offset counts when this flag is set. With 10, movie row 1 plays at frame 11, as the
    // set-up line says.
    o.bk2_frame_offset_set = 1;
    std::string err = test_capture_stderr([&] { ASSERT_EQ(frame_movie_setup(&o), 0); });
    EXPECT_TRUE(has(err, "load delay: 0 VBL(s) per level load (game default)")) << err;
    EXPECT_TRUE(has(err, "loaded 3 frames from " + path + ", first input at bk2-frame=1, "
                         "tindrel_frame=11 → bk2-frame=tindrel_frame-(10) (explicit)"))
        << err;
    EXPECT_EQ(freecam_movie_lock(), 1);
    // Frames 9 and 13 lie just outside rows 0 to 2: port 0 must read released with centred sticks,
    // and port 1 must not be valid.
    const struct {
        uint32_t frame;
        uint16_t buttons;
        uint8_t stick0;
        int port1;
    } rows[] = {{9, 0xFFFF, 0x80, 0}, {10, 0xFFFF, 0x80, 1}, {11, 0xBFFF, 0, 1},
                {12, 0xFFFF, 0x80, 1}, {13, 0xFFFF, 0x80, 0}};
    err = test_capture_stderr([&] {
        for (const auto &r : rows) {
            SCOPED_TRACE(r.frame);
            ASSERT_EQ(frame_movie_row(r.frame), 0);
            PsxPadRecord latch;
            // The latch is filled outside the movie too, with a released pad, so the return value
            // is 1 for all five frames.
            EXPECT_EQ(input_pad0_latch(&latch), 1);
            EXPECT_EQ(latch.buttons, r.buttons);
            EXPECT_EQ(latch.sticks[0], r.stick0);
            // Player 2 travels another way than player 1: frame_movie_stage writes it into the pad
            // state, so the reset has to come before the stage call or it would wipe port 1.
            padstate_reset(r.frame);
            frame_movie_stage();
            PsxPadRecord port1;
            padstate_get(1, &port1);
            EXPECT_EQ(port1.valid, r.port1);
            if (r.port1) {
                EXPECT_EQ(port1.buttons, 0x7FFF);
            }
        }
    });
    EXPECT_TRUE(has(err, "tindrel_frame=11 bk2_frame=1 press=[Cross] release=[] bits=0xBFFF")) << err;
    EXPECT_TRUE(has(err, "tindrel_frame=12 bk2_frame=2 press=[] release=[Cross] bits=0xFFFF")) << err;
    // 13 is the frame read last. A reread does something when the frame counter has changed, as
    // the call with 1 further down shows.
    EXPECT_EQ(frame_movie_reread(13), 0) << "the frame did not move: nothing read";
    frame_movie_finish();
    EXPECT_EQ(freecam_movie_lock(), 0);
    EXPECT_EQ(frame_movie_playing(), 0);

    // Under --bk2-stop-on-end the row after the last ends the run; a load back reads again.
    o.bk2_stop_on_end = 1;
    // bk2_frame_offset still holds 10, but with the flag cleared set-up uses an offset of 0, so
    // row 1 now falls on frame 1.
    o.bk2_frame_offset_set = 0;
    o.load_delay = 0;
    err = test_capture_stderr([&] { ASSERT_EQ(frame_movie_setup(&o), 0); });
    EXPECT_TRUE(has(err, "load delay: 0 VBL(s) per level load (--load-delay)")) << err;
    EXPECT_TRUE(has(err, "tindrel_frame=1 → bk2-frame=tindrel_frame-(0)\n")) << err;
    // Row 2 is the last of the three and still plays, returning 0; the end is reported for frame
    // 3, the first one past it.
    EXPECT_EQ(frame_movie_row(2), 0);
    EXPECT_EQ(frame_movie_reread(1), 0);
    PsxPadRecord latch;
    input_pad0_latch(&latch);
    EXPECT_EQ(latch.buttons, 0xBFFF) << "row 1 read again after the frame counter moved back";
    EXPECT_EQ(frame_movie_row(3), 1);
    frame_movie_finish();
}

// Stands outside the test body because the overlay's callback is a plain function that takes no
// argument.
int s_menu_open;
int menu_is_open(void) { return s_menu_open; }

// While the menu is open the game sees a released pad even during a replay; the pass after it
// closes keeps the movie's row instead of leaving port 0 unlatched.
TEST_F(Bk2Recording, TheRowAfterTheMenuClosesStaysLatched)
{
    const PsxPadRecord off = {0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0};
    const PsxPadRecord cross = {0xBFFF, {0x80, 0x80, 0x80, 0x80}, 1, 0};
    // Both rows press Cross, so a released latch on the first pass can come from the menu alone,
    // not from the movie.
    const PsxPadRecord entries[8] = {cross, off, off, off, cross, off, off, off};
    const std::string path = dir + "/menu.bk2";
    ASSERT_EQ(bk2_write(path.c_str(), entries, 2, 0), 0);
    HostOptions o = options();
    o.bk2 = path.c_str();
    ASSERT_EQ(frame_movie_setup(&o), 0);
    // Starts from the idle operations and replaces one callback, leaving the rest as they were.
    OverlayOps ov = *overlay_idle_ops();
    ov.menu_is_open = menu_is_open;
    overlay_set_ops(&ov);
    PsxPadRecord latch;
    s_menu_open = 1;
    // The movie row goes in first and the input phase follows, and the phase overrides the row
    // while the menu is open.
    frame_movie_row(0);
    input_phase_begin(&o, false);
    EXPECT_EQ(input_pad0_latch(&latch), 1);
    EXPECT_EQ(latch.buttons, 0xFFFF) << "the open menu holds the pad released";
    s_menu_open = 0;
    frame_movie_row(1);
    input_phase_begin(&o, false);
    EXPECT_EQ(input_pad0_latch(&latch), 1);
    EXPECT_EQ(latch.buttons, 0xBFFF);
    // ov is a local, so the overlay must stop using it before the test returns. The fixture resets
    // neither the overlay nor the input phase, hence both calls here.
    overlay_set_ops(nullptr);
    input_phase_reset();
}

TEST_F(Bk2Recording, SetUpRefusesWhatCannotReplay)
{
    const PsxPadRecord none = {0xFFFF, {0x80, 0x80, 0x80, 0x80}, 1, 0};
    const PsxPadRecord entry[4] = {none, none, none, none};
    const std::string delayed = dir + "/delay3.bk2";
    ASSERT_EQ(bk2_write(delayed.c_str(), entry, 1, 3), 0);
    HostOptions o = options();
    o.bk2 = delayed.c_str();
    // A refused set-up returns 3, both for a delay mismatch and for a file that cannot be opened.
    std::string err = test_capture_stderr([&] { EXPECT_EQ(frame_movie_setup(&o), 3); });
    EXPECT_TRUE(has(err, delayed + " was recorded with a load delay of 3 VBL(s); this run uses 0. "
                                   "Pass --load-delay 3 to replay it."))
        << err;
    EXPECT_EQ(frame_movie_playing(), 0);
    EXPECT_EQ(freecam_movie_lock(), 0);
    o.load_delay = 3;
    err = test_capture_stderr([&] { EXPECT_EQ(frame_movie_setup(&o), 0); });
    // Accepting the movie also applies its delay to the CD scheduler, which is why it is set back
    // to 0 before the next cases.
    EXPECT_EQ(cdsched_load_delay(), 3);
    frame_movie_finish();
    cdsched_set_load_delay(0);

    const std::string missing = dir + "/none.bk2";
    o = options();
    o.bk2 = missing.c_str();
    err = test_capture_stderr([&] { EXPECT_EQ(frame_movie_setup(&o), 3); });
    EXPECT_TRUE(has(err, "cannot open " + missing + " as zip: ")) << err;

    // A recording begun twice in one run (a test's leftover) refuses the set-up.
    o = options();
    const std::string rec = dir + "/rec.bk2";
    o.bk2_record = rec.c_str();
    // Begins the recording directly, so the set-up's own begin for bk2_record is the second one
    // and fails.
    ASSERT_EQ(bk2_record_begin(rec.c_str(), nullptr), 0);
    err = test_capture_stderr([&] { EXPECT_EQ(frame_movie_setup(&o), 3); });
    EXPECT_TRUE(has(err, "begin called twice")) << err;
}

} // namespace
