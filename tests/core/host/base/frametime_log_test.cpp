// The frame-time log: its header and records, the expected times of a constant-rate schedule
// and the refusals at opening.
#include "core/host/base/frametime_log.h"
#include "tests/support/test_env.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Copies the bytes because a field in the string need not be aligned for a direct read. The value
// is taken in the machine's own byte order, and at + 4 must not pass the end; the test asserts the
// file's size first.
uint32_t u32(const std::string &b, size_t at)
{
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
int64_t i64(const std::string &b, size_t at)
{
    int64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
}

TEST(FrameTimeLog, RecordsAgainstTheScheduleFromTheOpening)
{
    const std::string path = test_make_dir("ftl") + "/ft.bin";
    FrameTimeLog log;
    const int64_t period = 1000000000 / 60; // 60 Hz in whole ns: 16,666,666
    const int64_t origin = 5000000000;
    ASSERT_EQ(frametime_log_open(&log, path.c_str(), period, origin), 0);
    // Presents 1 ms late each, with one early.
    for (int i = 0; i < 61; i++) {
        // Record 30 comes 2 ms early and the others 1 ms late. The stored delta is expected minus
        // present, so early is positive: 2000000 there, -1000000 elsewhere.
        const int64_t present = origin + period * i + (i == 30 ? -2000000 : 1000000);
        frametime_log_present(&log, (uint32_t)(2 * i), present);
    }
    EXPECT_EQ(log.records, 61u);
    std::string err = test_capture_stderr([&] { frametime_log_close(&log); });
    // 32 bytes of header and 61 records of 32 make 1984 bytes, or 1.9 KB at 1024 each.
    EXPECT_NE(err.find("closed: 61 records (1.9 KB)"), std::string::npos) << err;
    frametime_log_close(&log); // harmless

    const std::string b = test_read_file(path);
    ASSERT_EQ(b.size(), 32u + 61u * 32u);
    EXPECT_EQ(b.substr(0, 4), "TFTL");
    EXPECT_EQ(u32(b, 4), 1u);
    EXPECT_EQ(i64(b, 8), 16666666);
    // A floor well above origin, which is 5 seconds in ns, so the schedule's start cannot pass for
    // the wall clock.
    EXPECT_GT(i64(b, 16), 1600000000LL * 1000000000LL) << "wall-clock ns since 1970";
    EXPECT_EQ(u32(b, 24), 32u);
    EXPECT_EQ(u32(b, 28), 0u);
    const struct {
        int record;
        int64_t expected, delta;
    } cases[] = {
        {0, origin, -1000000},
        {30, origin + 30 * 16666666LL, 2000000},
        {60, origin + 60 * 16666666LL, -1000000}, // the 61st: one second (in whole ns) on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.record);
        // Record 30 starts at 32 + 960 = 992. Inside a record the frame number is at 0, a zero at
        // 4, the present time at 8, the expected time at 16 and the delta at 24.
        const size_t at = 32 + 32 * (size_t)c.record;
        EXPECT_EQ(u32(b, at), (uint32_t)(2 * c.record));
        EXPECT_EQ(u32(b, at + 4), 0u);
        EXPECT_EQ(i64(b, at + 16), c.expected);
        EXPECT_EQ(i64(b, at + 24), c.delta);
        EXPECT_EQ(i64(b, at + 16) - i64(b, at + 8), c.delta);
    }
    // 60 * 16666666 is 999999960: the period's lost fraction adds up to 40 ns over a second.
    EXPECT_EQ(i64(b, 32 + 32 * 60 + 16), origin + 999999960);
}

TEST(FrameTimeLog, OpeningRefusals)
{
    FrameTimeLog log;
    EXPECT_EQ(frametime_log_open(&log, nullptr, 1, 0), -1);
    EXPECT_EQ(frametime_log_open(&log, "", 1, 0), -1);
    // The folders below the test's own are never made, so fopen fails.
    const std::string bad = test_make_dir("ftl-bad") + "/no/such/folder/ft.bin";
    int rc = 0;
    const std::string err =
        test_capture_stderr([&] { rc = frametime_log_open(&log, bad.c_str(), 1, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("fopen " + bad + " failed: No such file or directory"), std::string::npos)
        << err;
    EXPECT_EQ(log.file, nullptr);
    frametime_log_present(&log, 1, 2); // nothing without a file
    EXPECT_EQ(log.records, 0u);
}

} // namespace
