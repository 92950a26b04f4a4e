// The identity audit through a capture double: which frames it audits, the pixel comparison,
// the summary's percentiles and the dump names.
#include "core/host/base/env_switches.h"
#include "core/host/base/identaudit.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs the audit against fake operations, so no renderer is needed: a test edits the shared g,
// calls run() with a frame number and compares the captured stdout with an exact string. The
// capture double hands out two small images that differ only where g.changes says so, and the
// other doubles count calls or keep paths. Both g and the audit's results outlive a test, so SetUp
// clears them. Switches are read from the environment, so every setenv is followed by
// env_switches_reread() before the next audit call.
struct Double {
    int ready = 1;
    int fail_second = 0;
    int second_w = 4;
    std::vector<std::pair<int, int>> changes; // pixel index, channel delta in the second capture
    int represented = 0, restored = 0;
    std::vector<std::string> pngs;
};
Double g;

int capture(int pass, IdentImage *out)
{
    if (pass == 1 && g.fail_second) return -1;
    const int w = pass == 1 ? g.second_w : 4, h = 2;
    // The buffer leaves through out->rgba and no pointer to it is kept here, so releasing it falls
    // to the caller.
    out->rgba = (uint8_t *)malloc((size_t)w * h * 4);
    // Both passes write the same pattern, so an unedited pair compares equal. A 4x2 image has 32
    // bytes, giving values 100 to 131, which leaves room for a delta without wrapping.
    for (int i = 0; i < w * h * 4; i++) out->rgba[i] = (uint8_t)(100 + i);
    // A negative delta goes to the alpha byte and any other to green: {5, 9} turns byte 21 from
    // 121 into 130, while {6, -40} raises byte 27, an alpha.
    if (pass == 1)
        for (auto [px, d] : g.changes) out->rgba[4 * px + (d < 0 ? 3 : 1)] += (uint8_t)abs(d);
    out->w = w;
    out->h = h;
    return 0;
}
int ready() { return g.ready; }
void represent(void *) { g.represented++; }
void restore() { g.restored++; }
int write_png(const char *path, const uint8_t *, int, int)
{
    g.pngs.push_back(path);
    return 0;
}
// Filled by position, so the order must follow the fields of IdentAuditOps.
const IdentAuditOps OPS = {ready, capture, represent, restore, write_png};

class IdentAudit : public testing::Test {
  protected:
    void SetUp() override
    {
        g = Double{};
        identaudit_reset();
        identaudit_set_ops(&OPS);
        unsetenv("TINDREL_IDENT_AUDIT_DUMP");
        env_switches_reread();
    }
    void TearDown() override
    {
        identaudit_reset();
        identaudit_set_ops(nullptr);
        unsetenv("TINDREL_IDENT_AUDIT");
        env_switches_reread();
        unsetenv("TINDREL_IDENT_AUDIT_DUMP");
        env_switches_reread();
    }
    // The tick is passed as frame / 2, so frame 5 is reported with tick 2. An empty return means
    // nothing was printed, which is how the tests recognise a skipped frame.
    std::string run(uint32_t frame, const char *tmpl = nullptr)
    {
        testing::internal::CaptureStdout();
        identaudit_run(nullptr, frame, frame / 2, tmpl);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(IdentAudit, TheFirstFrameSwitch)
{
    // Being switched on and being audited are separate: with "10" the switch is on at frame 9, yet
    // the first audited frame is 10.
    const struct {
        const char *value;
        bool on;
        uint32_t frame;
        bool audited;
    } cases[] = {
        {"0", true, 0, true},   {"-1", false, 5, false}, {"", false, 5, false},
        {"10", true, 9, false}, {"10", true, 10, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        identaudit_reset();
        setenv("TINDREL_IDENT_AUDIT", c.value, 1);
        env_switches_reread();
        EXPECT_EQ(identaudit_enabled(), c.on ? 1 : 0);
        EXPECT_EQ(!run(c.frame).empty(), c.audited);
    }
    identaudit_reset();
    unsetenv("TINDREL_IDENT_AUDIT");
    env_switches_reread();
    EXPECT_EQ(identaudit_enabled(), 0);
}

TEST_F(IdentAudit, ComparesRedGreenBlueAndSkipsWhatCannotBeCompared)
{
    setenv("TINDREL_IDENT_AUDIT", "0", 1);
    env_switches_reread();
    EXPECT_EQ(run(1), "[ident-audit f=1 tick=0 px=0 maxch=0]\n") << "identical captures";
    g.changes = {{2, 5}, {5, 9}, {6, -40}}; // -40: alpha only, not compared
    EXPECT_EQ(run(2), "[ident-audit f=2 tick=1 px=2 maxch=9]\n");
    EXPECT_EQ(g.represented, 2);
    EXPECT_EQ(g.restored, 2);
    g.changes.clear();
    g.second_w = 3;
    EXPECT_EQ(run(3), "") << "sizes differ";
    g.second_w = 4;
    g.fail_second = 1;
    EXPECT_EQ(run(4), "") << "a failed capture";
    // Frames 1 to 4 give one restore each, including the two whose comparison was dropped.
    EXPECT_EQ(g.restored, 4) << "the scene is restored either way";
    g.fail_second = 0;
    g.ready = 0;
    EXPECT_EQ(run(5), "") << "the native renderer does not own the display";
    const IdentResult *r;
    EXPECT_EQ(identaudit_results(&r), 2u);
}

TEST_F(IdentAudit, TheSummaryAndTheWorstFrames)
{
    setenv("TINDREL_IDENT_AUDIT", "0", 1);
    env_switches_reread();
    // Differing pixel counts per frame: 0, 0, 3, 1, 8, 2, 0, 5 (frames 1..8).
    const int px[] = {0, 0, 3, 1, 8, 2, 0, 5};
    // Frame f + 1 gets px[f] changed pixels of delta 1, so maxch is 1 for every inexact frame; 8
    // is the whole image.
    for (int f = 0; f < 8; f++) {
        g.changes.clear();
        for (int p = 0; p < px[f]; p++) g.changes.push_back({p, 1});
        run((uint32_t)(f + 1));
    }
    testing::internal::CaptureStdout();
    identaudit_report();
    const std::string out = testing::internal::GetCapturedStdout();
    // Sorted: 0 0 0 1 2 3 5 8; p50 at floor(3.5 + 0.5) = 4 -> 2; p90 at floor(6.3 + 0.5) = 6 -> 5.
    EXPECT_NE(out.find("[ident-audit] ticks=8 exact=3 (37.50%) p50=2 p90=5 max=8\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[ident-audit worst] f=5 tick=2 px=8 maxch=1\n"
                       "[ident-audit worst] f=8 tick=4 px=5 maxch=1\n"),
              std::string::npos)
        << out;
    // Ties by frame ascending: the three exact frames 1, 2, 7 come last in that order.
    EXPECT_NE(out.find("f=1 tick=0 px=0 maxch=0\n[ident-audit worst] f=2 tick=1 px=0 maxch=0\n"
                       "[ident-audit worst] f=7 tick=3 px=0"),
              std::string::npos)
        << out;
}

TEST_F(IdentAudit, DumpsAboveTheThresholdUnderTheTemplatesName)
{
    setenv("TINDREL_IDENT_AUDIT", "0", 1);
    env_switches_reread();
    setenv("TINDREL_IDENT_AUDIT_DUMP", "2", 1);
    env_switches_reread();
    g.changes = {{0, 1}};
    run(1, "shots/f{n}.png");
    EXPECT_TRUE(g.pngs.empty()) << "1 pixel is below the threshold";
    // Two changed pixels meet the threshold of 2 exactly, so the bound is inclusive.
    g.changes = {{0, 1}, {1, 1}};
    run(12, "shots/f{n}.png");
    ASSERT_EQ(g.pngs.size(), 2u);
    EXPECT_EQ(g.pngs[0], "shots/f12-identaudit-canon.png");
    EXPECT_EQ(g.pngs[1], "shots/f12-identaudit-ident.png");
    g.pngs.clear();
    // The two changed pixels still stand, so only the missing template can stop this dump.
    run(13, nullptr);
    EXPECT_TRUE(g.pngs.empty()) << "no template";

    char canon[1100], ident[1100];
    // The dot here belongs to the folder, not to an extension, so the suffix goes at the very end
    // instead of before ".d".
    identaudit_dump_paths("out.d/frame_{n}", 7, canon, ident, sizeof canon);
    EXPECT_STREQ(canon, "out.d/frame_7-identaudit-canon");
    EXPECT_STREQ(ident, "out.d/frame_7-identaudit-ident");
}

} // namespace
