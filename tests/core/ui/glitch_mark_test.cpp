// Glitch marks on the virtual clock: the ring depth, the three triggers, a mark before any
// present, the mark file's lines in order, where the file goes, and the notification.
#include "core/host/base/env_switches.h"
#include "core/host/base/pacer.h"
#include "core/ui/glitch_mark.h"
#include "tests/support/test_env.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Holds std::string copies of what the callback was given, so later checks do not depend on how
// long the caller's buffers live.
struct Posted {
    std::string source, key, text;
    int ms;
};
// File scope because the callback is a plain function with no context argument; SetUp empties it
// so posts from an earlier test cannot count.
std::vector<Posted> s_posted;

void record_post(const char *source, const char *key, int ms, const char *text)
{
    s_posted.push_back({source, key, text, ms});
}

// A null value removes the variable, which is how a test asks for the default. The reread follows
// the change so that the next glitch_mark_init works from the new value.
void set(const char *name, const char *value)
{
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    env_switches_reread();
}

class GlitchMark : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock starts at one second, not zero, yet marks made without any sleep are expected
        // to say at_ms=0.0: mark time does not count from the clock's own zero.
        pacer_set_virtual(1000000000);
        dir_ = test_make_dir("glitch");
        // getcwd returns its buffer on success and null on failure, so comparing with cwd_ checks
        // the call and fills the buffer at once.
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        // Marks go to "./", so the working directory decides where they land. It belongs to the
        // whole process, which is why TearDown has to put it back.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        s_posted.clear();
        glitch_mark_set_notify(record_post);
    }
    void TearDown() override
    {
        set("TINDREL_GLITCH_MARK_N", nullptr);
        set("TINDREL_GLITCH_MARK_AT", nullptr);
        glitch_mark_shutdown();
        glitch_mark_set_notify(nullptr);
        EXPECT_EQ(chdir(cwd_), 0);
    }
    // A test may call this more than once, and the counts start over: in the trigger test 305
    // walks are recorded, yet the mark after the second init is named 0.
    static void init(const char *n, const char *at)
    {
        set("TINDREL_GLITCH_MARK_N", n);
        set("TINDREL_GLITCH_MARK_AT", at);
        glitch_mark_init();
    }
    // Serials restart at 1 on each call. presents(119) followed by presents(1) therefore ends on
    // serial 1, and the mark at 120 shows that the trigger counts recorded presents and does not
    // read serials.
    static void presents(uint32_t count)
    {
        for (uint32_t i = 0; i < count; i++) {
            GlitchPresentRecord r = {};
            r.serial = i + 1;
            glitch_mark_record_present(&r);
        }
    }
    static void walks(uint32_t count)
    {
        for (uint32_t i = 0; i < count; i++) {
            NativeWalkCensus c = {};
            c.frame = i;
            glitch_mark_record_walk(&c);
        }
    }
    // The poll's file, or "" when it wrote none.
    static std::string poll(void)
    {
        char path[1024] = "";
        return glitch_mark_poll(path, sizeof path) ? path : "";
    }
    std::string dir_;
    char cwd_[4096];
};

std::vector<std::string> lines(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(test_read_file(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(GlitchMark, TheDepthIsClampedAndZeroSwitchesTheFeatureOff)
{
    // Unset gives 600, positive values are held between 16 and 65536, and zero or a negative
    // number gives capacity 0.
    const struct {
        const char *n;
        int want;
    } cases[] = {{nullptr, 600}, {"5", 16}, {"100000", 65536}, {"700", 700}, {"0", 0}, {"-3", 0}};
    for (const auto &c : cases) {
        init(c.n, nullptr);
        EXPECT_EQ(glitch_mark_capacity(), c.want) << (c.n ? c.n : "(unset)");
    }
    // The loop ended on "-3", so the feature is off here, and neither a request nor new presents
    // may lead to a file.
    glitch_mark_request("key");
    presents(3);
    EXPECT_EQ(poll(), "");
    EXPECT_EQ(glitch_mark_count(), 0u);
}

TEST_F(GlitchMark, TriggersFireOnceWhenReached)
{
    // The W prefix counts walks: 299 leave the trigger waiting and the 300th sets it off. The five
    // after that must not set it off again.
    init("16", "W300");
    walks(299);
    EXPECT_EQ(poll(), "");
    walks(1);
    EXPECT_EQ(poll(), "./glitch-mark-300.txt");
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // "env" tells a switch trigger from a request, which prints its own text.
    EXPECT_EQ(lines("glitch-mark-300.txt")[1].rfind("mark reason=env ", 0), 0u);
    walks(5);
    EXPECT_EQ(poll(), "");

    // The M suffix means milliseconds on the virtual clock. The first sleep stops at 2499 ms, one
    // short, and the second adds the last one. Nothing was recorded since init, so the file number
    // is 0.
    init("16", "2500M");
    EXPECT_EQ(poll(), "");
    pacer_sleep_until(pacer_now_ns() + 2499000000LL);
    EXPECT_EQ(poll(), "");
    pacer_sleep_until(pacer_now_ns() + 1000000LL);
    EXPECT_EQ(poll(), "./glitch-mark-0.txt");
    EXPECT_NE(lines("glitch-mark-0.txt")[1].find(" at_ms=2500.0 "), std::string::npos);

    // A bare number counts presents.
    init("16", "120");
    presents(119);
    EXPECT_EQ(poll(), "");
    presents(1);
    EXPECT_EQ(poll(), "./glitch-mark-120.txt");
}

TEST_F(GlitchMark, BadTriggersWarn)
{
    // A zero count, a negative number, a letter alone and a plain word are refused, and the
    // warning quotes the text as it was given.
    for (const char *t : {"W0", "-5", "p", "junk"}) {
        const std::string log = test_capture_stderr([&] { init("16", t); });
        EXPECT_NE(log.find(std::string("TINDREL_GLITCH_MARK_AT=\"") + t + "\" is not a trigger"),
                  std::string::npos)
            << t;
    }
}

TEST_F(GlitchMark, AMarkBeforeAnyPresentIsNamedByTheWalks)
{
    init("16", nullptr);
    walks(3);
    glitch_mark_request("key");
    EXPECT_EQ(poll(), "./glitch-mark-3.txt");
    const std::vector<std::string> l = lines("glitch-mark-3.txt");
    // Guards the fixed indexes below. An empty ring still writes its count line and its column
    // line, which puts "walks n=3" at index 4.
    ASSERT_GE(l.size(), 9u);
    EXPECT_EQ(l[2], "presents n=0");
    EXPECT_EQ(l[4], "walks n=3");
    EXPECT_EQ(l.back(), "lost presents=0 walks=0");
}

TEST_F(GlitchMark, TheMarkListsBothRingsInOrder)
{
    init("16", nullptr);
    // The last two rows cover values without a name: kind 3 and kind -1 print "?", as does shows
    // 4, while shows 3 is still "clear".
    const struct {
        int32_t kind, shows;
        const char *names;
    } kinds[] = {{0, 0, "kind=canonical shows=scene"},     {1, 1, "kind=intermediate shows=vram-fb"},
                 {2, 2, "kind=inline shows=refcore-ref"}, {3, 3, "kind=? shows=clear"},
                 {-1, 4, "kind=? shows=?"}};
    // Twenty records go into rings of 16, so the first four are overwritten and serials 5 to 20
    // remain.
    for (int i = 0; i < 20; i++) {
        // The last initializer, i & 1, is printed as sub: 0 for i = 4 and 1 for i = 19.
        NativeWalkCensus c = {0.0f, (uint32_t)(100 + i), 1, 2, 3, 4, 5, i & 1};
        glitch_mark_record_walk(&c);
        GlitchPresentRecord r = {};
        r.serial = (uint32_t)i + 1;
        r.tick = 100 + (uint32_t)i;
        r.stamp = 0xABCD0000u + (uint32_t)i;
        r.alpha = 0.25f;
        r.type = kinds[i % 5].kind;
        r.shows = kinds[i % 5].shows;
        r.paired = 1;
        r.grid_age = -1;
        r.tris = 10;
        // Printed as tercache. The wSectors column comes from the walk copied in below, where the
        // value is 1.
        r.sectors = 7;
        r.camera_valid = i != 19;
        r.camera[0] = 1, r.camera[1] = 2, r.camera[2] = 3;
        // forward (-1, 0.5, 0): a quarter turn of yaw; pitch asin(0.5) = 1/12 turn
        r.camera[9] = -1.0f, r.camera[10] = 0.5f, r.camera[11] = 0.0f;
        // The walk was recorded earlier in this pass, so the present carries the walk of its own
        // pass: serial 5 prints wOrd=5 and wTick=104. Fetching it before recording would pair each
        // present with the walk before.
        glitch_mark_latest_walk(&r.walk);
        glitch_mark_record_present(&r);
    }
    glitch_mark_request("seen it");
    const std::string path = poll();
    ASSERT_EQ(path, "./glitch-mark-20.txt");
    const std::vector<std::string> l = lines(path);
    // Two heading lines, then a count line, a column line and 16 records for each ring, then the
    // lost line: 39 lines, the last at index 38.
    ASSERT_EQ(l.size(), 2u + 2 + 16 + 2 + 16 + 1);
    EXPECT_EQ(l[0], "# tindrel glitch mark");
    EXPECT_EQ(l[1], "mark reason=seen it at_ms=0.0 depth=16 presents_total=20 walks_total=20");
    EXPECT_EQ(l[2], "presents n=16");
    EXPECT_EQ(l[3], "# P serial tick kind shows alpha paired stamp tris tercache gridage cam yaw "
                    "pitch | walk census of the scene composed");
    // Angles are in 4096ths of a turn: a quarter turn is 1024, and a twelfth is 341.3, printed as
    // 341.
    EXPECT_EQ(l[4], "P serial=5 tick=104 kind=? shows=? alpha=0.2500 paired=1 stamp=abcd0004 "
                    "tris=10 tercache=7 gridage=-1 cam=(1, 2, 3) yaw=1024 pitch=341 | wOrd=5 "
                    "wTick=104 wSub=0 wSectors=1 wTris=2 wNearFaces=3 wNearTris=4 wOccl=5");
    // The oldest surviving record was made with i = 4, so the cycle of five kinds is read four
    // places further on.
    for (int i = 0; i < 16; i++)
        EXPECT_NE(l[4 + i].find(kinds[(i + 4) % 5].names), std::string::npos) << l[4 + i];
    EXPECT_NE(l[19].find(" cam=none | wOrd=20 "), std::string::npos) << l[19];
    EXPECT_EQ(l[20], "walks n=16");
    EXPECT_EQ(l[21], "# W ord tick sub sectors tris nearFaces nearTris occl");
    EXPECT_EQ(l[22], "W ord=5 tick=104 sub=0 sectors=1 tris=2 nearFaces=3 nearTris=4 occl=5");
    EXPECT_EQ(l[37], "W ord=20 tick=119 sub=1 sectors=1 tris=2 nearFaces=3 nearTris=4 occl=5");
    EXPECT_EQ(l[38], "lost presents=0 walks=0");
    ASSERT_EQ(s_posted.size(), 1u);
    EXPECT_EQ(s_posted[0].source, "host");
    EXPECT_EQ(s_posted[0].key, "glitch.mark");
    EXPECT_EQ(s_posted[0].ms, 4000);
    EXPECT_EQ(s_posted[0].text, "GLITCH MARK: glitch-mark-20.txt");
    GlitchWalkRecord latest;
    glitch_mark_latest_walk(&latest);
    EXPECT_EQ(latest.ordinal, 20u);
}

TEST_F(GlitchMark, ASlotBeingWrittenIsLost)
{
    init("16", nullptr);
    presents(4);
    // Present 2 is held as if its writer were halfway through. It is the second record line, index
    // 5, and must come out as lost instead of being printed.
    glitch_mark_hold_present_slot_for_test(2, 1);
    glitch_mark_request("key");
    const std::vector<std::string> l = lines(poll());
    EXPECT_EQ(l[5], "P lost serial=2");
    EXPECT_EQ(l.back(), "lost presents=1 walks=0");
}

TEST_F(GlitchMark, AnUnwritableFolderWarns)
{
    init("16", nullptr);
    // Files cannot be created in /proc even by root, so the write fails whoever runs the test.
    ASSERT_EQ(chdir("/proc"), 0);
    glitch_mark_request("key");
    // Starts as "x" so that an empty result proves the poll ran and gave no path.
    std::string path = "x";
    const std::string log = test_capture_stderr([&] { path = poll(); });
    EXPECT_EQ(path, "");
    EXPECT_NE(log.find("cannot write ./glitch-mark-0.txt"), std::string::npos) << log;
    EXPECT_EQ(glitch_mark_count(), 0u);
}

} // namespace
