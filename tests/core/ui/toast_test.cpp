// Notifications with fed times: budgets, keyed updates, slot replacement, fades, stacking and
// the layout pass.
#include "core/host/base/host_flags.h"
#include "core/ui/toast.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Drives the notification queue with clock values made up here, so that fades, holds and budget
// refills are checked at exact milliseconds without waiting. Posts carry no time of their own: the
// clock moves when pass() hands a time and measured heights to toast_animate, and live() reads
// back what the queue holds. The queue, its enabled flag and its default duration outlive a test,
// so the Fresh fixture resets them first. The layout test works on its own ToastLayout record and
// needs no queue.
constexpr int64_t MS = 1000000;
constexpr int64_t T0 = 1000 * MS; // any non-zero start of the clock

// Relies on toast_clear_all giving back the source budgets along with the lines.
// KeyedRepostUpdatesInPlaceAndRestartsTheHold spends four tokens of "src", clears, and expects the
// next "src" post to be shown with no pass in between. The anchor is not reset here, so a test
// that changes it must put it back.
struct Fresh : ::testing::Test {
    void SetUp() override
    {
        host_set_speculating(0);
        toast_set_enabled(1);
        toast_clear_all();
        toast_set_default_duration(3000);
    }
};

std::vector<ToastText> live(void)
{
    // The entries are copies in queue order, oldest first, and do not follow later changes. Tests
    // therefore call live() again after a post or a pass.
    ToastText t[TOAST_SLOTS];
    const int n = toast_snapshot(t, TOAST_SLOTS);
    return std::vector<ToastText>(t, t + n);
}

// One pass with every live line measured at height h.
std::vector<ToastPlacement> pass(int64_t now, float h = 0.05f)
{
    std::vector<ToastText> l = live();
    std::vector<NativeToastHeight> m;
    // Heights are tied to lines by id. A line left out of this list would not start its fade, so
    // each one the snapshot returned gets an entry.
    for (const ToastText &t : l) m.push_back({t.id, h});
    ToastPlacement out[TOAST_SLOTS];
    const int n = toast_animate(now, m.data(), (int)m.size(), out, TOAST_SLOTS);
    return std::vector<ToastPlacement>(out, out + n);
}

TEST_F(Fresh, SourceBudgetRefillsAtTwoASecond)
{
    for (int i = 0; i < 5; i++) toast_post("src", ("k" + std::to_string(i)).c_str(), 0, "line %d", i);
    ASSERT_EQ(live().size(), 4u);
    EXPECT_STREQ(live()[3].text, "line 3");
    pass(T0);
    pass(T0 + 500 * MS);
    toast_post("src", "k5", 0, "line 5");
    toast_post("src", "k6", 0, "line 6");
    ASSERT_EQ(live().size(), 5u);
    EXPECT_STREQ(live()[4].text, "line 5");
    // Another source has its own budget; null and empty sources are "host".
    toast_post(nullptr, nullptr, 0, "a");
    toast_post("", nullptr, 0, "b");
    EXPECT_EQ(live().size(), 7u);
}

TEST_F(Fresh, KeyedRepostUpdatesInPlaceAndRestartsTheHold)
{
    toast_post("src", "row", 1000, "v1");
    toast_post("src", "other", 1000, "x");
    for (int i = 0; i < 10; i++) toast_post("src", "row", 1000, "v%d", i + 2);
    std::vector<ToastText> l = live();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_STREQ(l[0].text, "v11"); // keeps its place before "x"
    // Ten reposts spent no token: two more keyed lines still fit the budget of four.
    toast_post("src", "k3", 0, "c");
    toast_post("src", "k4", 0, "d");
    EXPECT_EQ(live().size(), 4u);
    toast_clear_all();

    toast_post("src", "row", 1000, "first");
    pass(T0);
    // The fade-in takes 150 ms, so the first hold runs from 150 to 1150 ms and this pass falls
    // inside it.
    pass(T0 + 1000 * MS);              // in its hold
    toast_post("src", "row", 1000, "again");
    pass(T0 + 1100 * MS);              // the hold restarts: it ends at 2100 ms
    std::vector<ToastPlacement> p = pass(T0 + 2050 * MS);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FLOAT_EQ(p[0].alpha, 1.0f); // the first hold would have ended at 1150 ms
    p = pass(T0 + 2110 * MS);          // fading out now
    ASSERT_EQ(p.size(), 1u);
    // A line that is fading out no longer takes updates for its key. The post makes a second line
    // after it, and the old one keeps its text "again".
    toast_post("src", "row", 1000, "new line");
    l = live();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_STREQ(l[0].text, "again");
    EXPECT_STREQ(l[1].text, "new line");
}

TEST_F(Fresh, NinthLineReplacesTheOldestNotFadingIn)
{
    // One source per line keeps the budget of four out of the way, so the eight slots are the
    // limit under test.
    const char *sources[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    // Every line fading in: the oldest goes.
    for (int i = 0; i < 9; i++) toast_post(sources[i], nullptr, 0, "L%d", i);
    std::vector<ToastText> l = live();
    ASSERT_EQ(l.size(), 8u);
    EXPECT_STREQ(l[0].text, "L1");
    EXPECT_STREQ(l[7].text, "L8");
    toast_clear_all();

    for (int i = 0; i < 4; i++) toast_post(sources[i], nullptr, 0, "old%d", i);
    pass(T0);
    // 200 ms is past the 150 ms fade-in, so the old lines may be replaced while the new ones, not
    // yet passed over, are still fading in. The ninth line drops "old0" and joins at the end of
    // the order.
    pass(T0 + 200 * MS);  // the four hold
    for (int i = 4; i < 8; i++) toast_post(sources[i], nullptr, 0, "new%d", i);
    toast_post(sources[8], nullptr, 0, "ninth");
    l = live();
    ASSERT_EQ(l.size(), 8u);
    EXPECT_STREQ(l[0].text, "old1");
    EXPECT_STREQ(l[7].text, "ninth");
}

// Zero and negative durations take the default of 3000 ms, 45000 is cut to 30000, and 20 is kept
// although it is shorter than the fade-in.
TEST_F(Fresh, DurationsAndAnchors)
{
    const struct {
        int ms;
        int64_t hold_ms; // the line is still fully shown at 150 + hold - 1
    } cases[] = {{0, 3000}, {45000, 30000}, {-5, 3000}, {20, 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        toast_clear_all();
        toast_post("s", nullptr, c.ms, "x");
        pass(T0);
        // One step from T0 jumps over the end of the fade-in. The hold must still count from 150
        // ms and not from this pass: for 3000 it ends at 3150, and a hold started at 3149 would
        // still be fully shown at 3250.
        ASSERT_EQ(pass(T0 + (150 + c.hold_ms - 1) * MS).size(), 1u);
        EXPECT_FLOAT_EQ(pass(T0 + (150 + c.hold_ms - 1) * MS).at(0).alpha, 1.0f);
        pass(T0 + (150 + c.hold_ms + 1) * MS); // the fade-out begins
        EXPECT_LT(pass(T0 + (150 + c.hold_ms + 100) * MS).at(0).alpha, 1.0f);
    }
    toast_set_default_duration(0);
    EXPECT_EQ(toast_default_duration(), 3000);
    toast_set_default_duration(45000);
    EXPECT_EQ(toast_default_duration(), 30000);
    toast_set_default_duration(3000);
    EXPECT_EQ(toast_anchor_from_name("Bottom_Right"), 5);
    EXPECT_EQ(toast_anchor_from_name("bottom right"), -1);
    // 4 is a valid anchor; 6 and -1 are ignored instead of being clamped, so 4 stays.
    toast_set_anchor(4);
    toast_set_anchor(6);
    toast_set_anchor(-1);
    EXPECT_EQ(toast_anchor(), 4);
    toast_set_anchor(0);
}

// With a 1000 ms hold the fade-in covers 0 to 150 ms, the hold 150 to 1150 and the fade-out 1150
// to 1450. The half-way points 75 and 1300 give 0.5, and the pass at 1450 frees the slot.
TEST_F(Fresh, OneLinesAlphaOverItsLife)
{
    toast_post("s", nullptr, 1000, "x");
    const struct {
        int64_t at_ms;
        float alpha; // -1: freed
    } steps[] = {{0, 0.0f},    {75, 0.5f},    {150, 1.0f},  {700, 1.0f},
                 {1149, 1.0f}, {1150, 1.0f},  {1300, 0.5f}, {1450, -1}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.at_ms);
        std::vector<ToastPlacement> p = pass(T0 + s.at_ms * MS);
        if (s.alpha < 0) {
            EXPECT_TRUE(p.empty());
            EXPECT_FALSE(toast_any_live());
            continue;
        }
        ASSERT_EQ(p.size(), 1u);
        EXPECT_NEAR(p[0].alpha, s.alpha, 1e-6);
        EXPECT_EQ(p[0].alpha, p[0].slide);
    }
}

TEST_F(Fresh, TimingStartsAtTheFirstPassAndUnmeasuredLinesWait)
{
    toast_post("s", nullptr, 1000, "x");
    // Passes without a measurement, or with a negative height, leave the line unstarted.
    ToastPlacement out[TOAST_SLOTS];
    EXPECT_EQ(toast_animate(T0, nullptr, 0, out, TOAST_SLOTS), 0);
    const NativeToastHeight unmeasured = {live()[0].id, -1.0f};
    // Five seconds is longer than the line's whole life of 1450 ms, yet it must survive, because
    // its clock has not begun.
    EXPECT_EQ(toast_animate(T0 + 5000 * MS, &unmeasured, 1, out, TOAST_SLOTS), 0);
    EXPECT_FLOAT_EQ(pass(T0 + 60000 * MS).at(0).alpha, 0.0f);
    EXPECT_NEAR(pass(T0 + 60075 * MS).at(0).alpha, 0.5f, 1e-6);
}

TEST_F(Fresh, StackingEasesTowardItsTargets)
{
    toast_post("a", nullptr, 30000, "one");
    toast_post("b", nullptr, 30000, "two");
    std::vector<ToastPlacement> p = pass(T0, 0.05f);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_FLOAT_EQ(p[0].stack, 0.0f);
    EXPECT_FLOAT_EQ(p[1].stack, 0.06f); // set at once on the first pass
    // The taller first line moves the second one's target from 0.05 + 0.01 to 0.11 + 0.01. The
    // line covers 60/61 of that way and ends near 0.119, just short of 0.12.
    p = pass(T0 + 1200 * MS, 0.11f);    // e = 60/61 after 1.2 s
    EXPECT_NEAR(p[1].stack, 0.06f + (0.12f - 0.06f) * 60.0f / 61.0f, 1e-6);
    // out_max stops the walk.
    std::vector<ToastText> l = live();
    const NativeToastHeight m[2] = {{l[0].id, 0.05f}, {l[1].id, 0.05f}};
    ToastPlacement one[1];
    EXPECT_EQ(toast_animate(T0 + 1300 * MS, m, 2, one, 1), 1);
    EXPECT_EQ(one[0].id, l[0].id);
}

// Posts refused during speculation are lost, not held back until it ends. Switching notifications
// off also removes the lines already shown, and switching them on again does not bring those back.
TEST_F(Fresh, NothingPostedWhileOffSpeculatingOrWithoutAFormat)
{
    host_set_speculating(1);
    toast_post("s", nullptr, 0, "during run-ahead");
    host_set_speculating(0);
    toast_post("s", nullptr, 0, nullptr);
    EXPECT_FALSE(toast_any_live());
    toast_post("s", nullptr, 0, "kept");
    toast_set_enabled(0);
    EXPECT_FALSE(toast_any_live());
    toast_post("s", nullptr, 0, "while off");
    toast_set_enabled(1);
    EXPECT_FALSE(toast_any_live());
}

TEST_F(Fresh, LongTextsKeysAndSourcesAreCut)
{
    const std::string long_text(100, 't'), long_key(60, 'k');
    toast_post("s", long_key.c_str(), 0, "%s", long_text.c_str());
    ASSERT_EQ(live().size(), 1u);
    EXPECT_EQ(strlen(live()[0].text), 63u);
    // The key was cut to 39 characters: its first 39 update the line.
    toast_post("s", long_key.substr(0, 39).c_str(), 0, "updated");
    EXPECT_STREQ(live()[0].text, "updated");
    // Two sources equal in their first 23 characters share a budget.
    const std::string a = std::string(23, 's') + "A", b = std::string(23, 's') + "B";
    // Six posts share one budget of four, so four are shown; with the updated line from "s" that
    // makes five. Separate budgets would give seven.
    for (int i = 0; i < 3; i++) toast_post(a.c_str(), nullptr, 0, "a%d", i);
    for (int i = 0; i < 3; i++) toast_post(b.c_str(), nullptr, 0, "b%d", i);
    EXPECT_EQ(live().size(), 5u);
}

TEST(ToastLayout, SixAnchorsAndStacking)
{
    // The usable band runs from d = 0.112 to r = 1.588 and the height is 1. Anchor 4 thus gives x
    // = (0.112 + 1.588 - 0.2) / 2 = 0.75 and y = 1 - 0.012 - 0.05 = 0.938.
    const float w = 0.2f, h = 0.05f, m = 0.012f, left = 0.1f, right = 1.6f;
    const float d = left + m, r = right - m;
    const struct {
        int anchor;
        float x, y;
    } cases[] = {
        {0, d, m},                 {1, (d + r - w) / 2, m},         {2, r - w, m},
        {3, d, 1 - m - h},         {4, (d + r - w) / 2, 1 - m - h}, {5, r - w, 1 - m - h},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.anchor);
        ToastLayout rec;
        toast_layout_begin(&rec, left, right);
        float x = -1, y = -1;
        toast_layout_place(&rec, c.anchor, w, h, m, &x, &y);
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
        // The record remembers what was placed at the anchor, so the same call now moves on by h
        // plus a gap of 0.01: down for the top anchors, up for the bottom ones.
        toast_layout_place(&rec, c.anchor, w, h, m, &x, &y);
        EXPECT_FLOAT_EQ(y, c.anchor < 3 ? c.y + h + 0.01f : c.y - h - 0.01f);
    }
    ToastLayout rec;
    toast_layout_begin(&rec, 0.0f, 0.1f);
    float x = -1, y = -1;
    toast_layout_place(&rec, 2, 0.5f, h, m, &x, &y); // wider than the band: held at the left
    EXPECT_FLOAT_EQ(x, m);
    // An anchor outside 0 to 5 still writes both outputs, replacing the values from the call
    // before with 0.
    toast_layout_place(&rec, 6, w, h, m, &x, &y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    toast_layout_place(nullptr, 0, w, h, m, &x, &y);
    EXPECT_EQ(x, 0.0f);
}

TEST(ToastDemo, SampleLines)
{
    // This test does not use Fresh, so it sets up the queue itself. Getting eight lines from one
    // call shows that the samples are not held to a single source's budget of four.
    toast_set_enabled(1);
    toast_clear_all();
    toast_post_demo(12);
    std::vector<ToastText> l = live();
    ASSERT_EQ(l.size(), 8u);
    toast_clear_all();
    toast_post_demo(3);
    EXPECT_EQ(live().size(), 3u);
    toast_clear_all();
}

} // namespace
