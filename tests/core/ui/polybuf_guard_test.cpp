// The primitive-buffer guard on kit guest images, through the feature dispatch over scripted
// frames: the episode lines, warning and error by the ordering table, the switch's modes, a
// zero cursor or end, and no guest byte changed.
#include "core/host/base/env_switches.h"
#include "core/native/game_profile.h"
#include "core/runtime/feature_modules.h"
#include "core/runtime/vbl.h"
#include "core/ui/polybuf_guard.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The buffer is 64 KB and the ordering table starts 0x400, or 1024, bytes after its end. That gap
// separates a warning from an error.
enum : uint32_t { BUF = 0x80100000u, END = 0x80110000u, OT = 0x80110400u };

int count(const std::string &s, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each hit, and an npos result ends the loop.
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

class PolybufGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The guard is reached through the feature dispatch, so its hooks must be registered
        // before frame() can run it.
        ASSERT_EQ(feature_module_fill("polybuf_guard", nullptr, polybuf_guard_hooks()), 0);
        polybuf_guard_reset();
        gf_reset();
        gf_prim_buffer(BUF, END);
        gf_write32(game_profile().ot_pointer, OT);
        gf_write32(game_profile().level_word, 21);
        // A negative coordinate checks that the log prints the word as signed: -5 and not
        // 4294967291.
        gf_write32(game_profile().camera_position, (uint32_t)-5);
        gf_write32(game_profile().camera_position + 4, 6);
        gf_write32(game_profile().camera_position + 8, 7);
        mode("1");
    }
    // The environment outlives the test, so the switch is removed again.
    void TearDown() override { mode(nullptr); }
    static void mode(const char *text)
    {
        if (text) setenv("TINDREL_POLYBUF_GUARD", text, 1);
        else unsetenv("TINDREL_POLYBUF_GUARD");
    }
    // One frame f with the cursor at cursor; what the guard logged.
    static std::string frame(uint32_t f, uint32_t cursor)
    {
        // The frame number and the cursor are set before the dispatch because the guard takes both
        // from there. Frames may be skipped, since the number is simply assigned.
        tindrel_frame = f;
        gf_write32(game_profile().prim_alloc, cursor);
        return test_capture_stderr(
            [] { EXPECT_EQ(feature_hooks_dispatch(gf_cpu(), POLYBUF_GUARD_HOOK_ADDRESS), 0); });
    }
};

TEST_F(PolybufGuard, AnEpisodeOf300FramesReportsEvery120AndItsEnd)
{
    // A healthy frame first, 520 bytes before the end, so the episode starts at frame 1000.
    std::string log = frame(999, END - 520);
    // The overrun is 104 bytes, or two primitives of 52, and frame 1100 alone reaches 156, or
    // three. The peak of 156 must therefore survive the later, smaller overruns.
    for (uint32_t f = 1000; f < 1300; f++) log += frame(f, END + 104 + (f == 1100 ? 52 : 0));
    log += frame(1300, END - 52);
    EXPECT_EQ(count(log, "OVERFLOW #"), 1) << log;
    // 1024 bytes of gap less the 104 overrun leave the 920 bytes still short of the table.
    EXPECT_NE(log.find("OVERFLOW #1 @f1000 level=21 \u2014 cursor 80110068 is 104 bytes (2 prims) PAST "
                       "end 80110000, but still 920 bytes short of g_WorldOT 80110400: scribbling "
                       "whatever follows the buffer, not yet OT buckets. camera=(-5, 6, 7)"),
              std::string::npos)
        << log;
    // The reminders fall 120 and 240 frames after the start, at 1120 and 1240; the next would be
    // 1360, after the recovery at 1300.
    EXPECT_EQ(count(log, "still overflowing"), 2);
    EXPECT_NE(log.find("still overflowing @f1120 \u2014 104 bytes (2 prims) past the end, peak 156 "
                       "this episode"),
              std::string::npos);
    EXPECT_NE(log.find("still overflowing @f1240 "), std::string::npos);
    EXPECT_EQ(count(log, "RECOVERED"), 1);
    EXPECT_NE(log.find("RECOVERED @f1300 \u2014 episode lasted 300 frames, peak 156 bytes (3 prims) "
                       "past the end"),
              std::string::npos);
    // The next episode is the second and starts with its own peak.
    log = frame(1400, END + 52);
    // A cursor exactly at the end is not past it, so this frame closes the episode.
    log += frame(1401, END);
    EXPECT_NE(log.find("OVERFLOW #2 @f1400"), std::string::npos);
    EXPECT_NE(log.find("peak 52 bytes (1 prims)"), std::string::npos);
}

TEST_F(PolybufGuard, ReachingTheOrderingTableIsAnError)
{
    const std::string into = frame(5, OT + 8);
    EXPECT_NE(into.find("and 8 bytes INTO g_WorldOT 80110400: primitives are overwriting OT "
                        "buckets"),
              std::string::npos)
        << into;
    // Ends the episode, so the next overrun is logged as a new one and not as a continuation.
    frame(6, END);
    polybuf_guard_reset();
    // The boundary itself counts as inside the table, with 0 bytes; one byte less, below, is still
    // the warning.
    const std::string at = frame(7, OT);
    EXPECT_NE(at.find("and 0 bytes INTO g_WorldOT"), std::string::npos);
    frame(8, END);
    const std::string short_of = frame(9, OT - 1);
    EXPECT_NE(short_of.find("but still 1 bytes short of g_WorldOT"), std::string::npos);
    EXPECT_NE(into.find("[error] polybuf: OVERFLOW"), std::string::npos) << into;
    EXPECT_NE(short_of.find("[warn ] polybuf: OVERFLOW"), std::string::npos) << short_of;
}

TEST_F(PolybufGuard, TheSwitchIsReadOnEveryCall)
{
    // Unset, empty, 0 and words starting with n in either case are off. The other values log the
    // overflow, and those starting with v also log the two healthy frames, which makes three
    // lines.
    struct Case {
        const char *text;
        int lines; // over two healthy frames and one overflowing
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"no", 0}, {"N", 0},
                 {"1", 1}, {"yes", 1}, {"v", 3}, {"Verbose", 3}};
    for (const Case &c : cases) {
        // Clears the episode and the closest distance left by the previous case, on which both the
        // line count and the text depend.
        polybuf_guard_reset();
        mode(c.text);
        std::string log = frame(1, END - 104);
        log += frame(2, END - 52);
        log += frame(3, END + 4);
        EXPECT_EQ(count(log, "\n"), c.lines) << (c.text ? c.text : "(unset)") << ": " << log;
        if (c.lines == 3) {
            // The first frame left 104 bytes and this one 52, so the closest distance has moved
            // down to 52.
            EXPECT_NE(log.find("f2 ok \u2014 52 bytes free (1 prims), closest ever 52"),
                      std::string::npos);
        }
    }
}

TEST_F(PolybufGuard, AZeroCursorOrEndStopsAndNoGuestByteChanges)
{
    // Verbose mode logs healthy frames too, so an empty capture proves that the guard stopped
    // early and did not merely find nothing wrong.
    mode("v");
    EXPECT_EQ(frame(1, 0), "");
    gf_write32(game_profile().level_data_end, 0);
    EXPECT_EQ(frame(2, END + 64), "");
    gf_write32(game_profile().level_data_end, END);
    // Set before the snapshot to the value frame() will write, so the test's own store does not
    // show up as a difference.
    gf_write32(game_profile().prim_alloc, END + 64);
    std::vector<uint32_t> before;
    for (uint32_t a = 0x80070000u; a < 0x80080000u; a += 4) before.push_back(gf_read32(a));
    // The three frames cover the start of an episode, a reminder 197 frames later and the
    // recovery, so the comparison spans each of these paths.
    frame(3, END + 64);
    frame(200, END + 64);
    frame(201, END - 8);
    gf_write32(game_profile().prim_alloc, END + 64); // the one word the test itself moved
    std::vector<uint32_t> after;
    for (uint32_t a = 0x80070000u; a < 0x80080000u; a += 4) after.push_back(gf_read32(a));
    EXPECT_EQ(before, after);
}

} // namespace
