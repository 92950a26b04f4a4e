// The environment-vertex log of the exported probe: its header and records, the window of
// frames the switches give, a run without the switch, a file that cannot be created and a disk
// that fills up.
#include "core/host/base/env_switches.h"
#include "core/host/base/le_bytes.h"
#include "core/runtime/envvert_log.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const uint32_t CAMERA_HALVES = 0x80076DE4u;

void configure(const std::string &path, const char *skip, const char *frames)
{
    envvert_log_reset();
    setenv("TINDREL_ENVVERT_LOG", path.c_str(), 1);
    if (skip) setenv("TINDREL_ENVVERT_LOG_SKIP", skip, 1);
    else unsetenv("TINDREL_ENVVERT_LOG_SKIP");
    if (frames) setenv("TINDREL_ENVVERT_LOG_FRAMES", frames, 1);
    else unsetenv("TINDREL_ENVVERT_LOG_FRAMES");
    env_switches_reread();
}

// Two probe calls in each of frames first..last; the words name the frame and the call.
void play(uint32_t first, uint32_t last)
{
    CPUState *cpu = psx_cpu_context();
    for (uint32_t f = first; f <= last; f++) {
        tindrel_frame = f;
        for (uint32_t k = 0; k < 2; k++)
            tindrel_envvert_probe(cpu, 0xA000 + f, 0xB000 + k, 0xC000 + f, 0xD0, 0xE0, 0xF0);
    }
}

struct Log {
    std::string bytes;
    size_t records() const { return (bytes.size() - ENVVERT_HEADER_BYTES) / ENVVERT_RECORD_BYTES; }
    const uint8_t *record(size_t i) const
    {
        return (const uint8_t *)bytes.data() + ENVVERT_HEADER_BYTES + i * ENVVERT_RECORD_BYTES;
    }
};

// The log after the probe ran; the reset closes it.
Log finish(const std::string &path)
{
    envvert_log_reset();
    return Log{test_read_file(path)};
}

class EnvvertLog : public testing::Test {
  protected:
    void SetUp() override
    {
        dir = test_make_dir("envvert");
        psx_cpu_reset(psx_cpu_context());
        for (uint32_t i = 0; i < ENVVERT_CAMERA_HALVES; i++)
            psx_write16(psx_cpu_context(), CAMERA_HALVES + 2 * i, 0x1110 + i);
    }
    void TearDown() override
    {
        envvert_log_reset();
        unsetenv("TINDREL_ENVVERT_LOG");
        env_switches_reread();
    }
    std::string dir;
};

TEST_F(EnvvertLog, HeaderAndRecordsOfTheFramesInTheWindow)
{
    const std::string path = dir + "/evrt.bin";
    configure(path, "3", "2");
    play(1, 6);
    const Log log = finish(path);
    ASSERT_GE(log.bytes.size(), (size_t)ENVVERT_HEADER_BYTES);
    const uint8_t *h = (const uint8_t *)log.bytes.data();
    EXPECT_EQ(log.bytes.substr(0, 4), "EVRT");
    EXPECT_EQ(le32(h + 4), 1u);
    EXPECT_EQ(le32(h + 8), 48u);
    for (int i = 12; i < 32; i++) EXPECT_EQ(h[i], 0) << "header byte " << i;
    ASSERT_EQ((log.bytes.size() - ENVVERT_HEADER_BYTES) % ENVVERT_RECORD_BYTES, 0u);
    ASSERT_EQ(log.records(), 4u) << "two calls in each of frames 3 and 4";
    for (size_t i = 0; i < log.records(); i++) {
        SCOPED_TRACE(i);
        const uint8_t *r = log.record(i);
        const uint32_t frame = 3 + (uint32_t)i / 2;
        const uint32_t want[7] = {frame, 0xC000 + frame, 0xA000 + frame, 0xB000 + (uint32_t)i % 2,
                                  0xD0, 0xE0, 0xF0};
        for (int w = 0; w < 7; w++) EXPECT_EQ(le32(r + 4 * w), want[w]) << "word " << w;
        for (uint32_t k = 0; k < ENVVERT_CAMERA_HALVES; k++)
            EXPECT_EQ(r[28 + 2 * k] | r[29 + 2 * k] << 8, (int)(0x1110 + k)) << "half " << k;
        EXPECT_EQ(r[46] | r[47] << 8, 0);
    }
}

TEST_F(EnvvertLog, FrameBudgetsAndTheDefaultWindow)
{
    const struct {
        const char *skip, *frames;
        uint32_t last_played;
        size_t records;
    } cases[] = {
        {nullptr, "1", 5, 2},     // exactly one frame: frame 0's two calls
        {"2", "0", 5, 0},         // a budget of none: the header alone
        {nullptr, nullptr, 99, 160}, // default: 80 frames from frame 0
        {"10", "5", 8, 0},        // the run ends before the first frame logged
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.skip ? c.skip : "-") + "/" + (c.frames ? c.frames : "-"));
        const std::string path = dir + "/budget.bin";
        configure(path, c.skip, c.frames);
        play(0, c.last_played);
        const Log log = finish(path);
        ASSERT_GE(log.bytes.size(), (size_t)ENVVERT_HEADER_BYTES);
        EXPECT_EQ(log.records(), c.records);
        if (c.records) {
            EXPECT_EQ(le32(log.record(c.records - 1)), (uint32_t)(c.records / 2 - 1));
        }
    }
}

TEST_F(EnvvertLog, NoSwitchWritesNothingAndAnUncreatableFileIsReported)
{
    configure("", nullptr, nullptr);
    play(0, 3);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "an empty path keeps the probe off";

    const std::string path = dir + "/no-such-folder/evrt.bin";
    configure(path, nullptr, nullptr);
    const std::string err = test_capture_stderr([] { play(0, 3); });
    EXPECT_NE(err.find("cannot create " + path), std::string::npos) << err;
    EXPECT_EQ(err.find("cannot create", err.find("cannot create") + 1), std::string::npos)
        << "reported once: " << err;
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EnvvertLog, AFullDiskStopsTheLogAfterTheLastWholeFrame)
{
    const std::string path = dir + "/full.bin";
    configure(path, nullptr, nullptr);
    std::string err;
    // Room for the header and frames 0-3 (the captured lines share the limit): frame 4's records
    // reach the file when frame 5 begins, and do not fit.
    const long room = ENVVERT_HEADER_BYTES + 8 * ENVVERT_RECORD_BYTES;
    test_with_file_size_limit(room, [&] { err = test_capture_stderr([] { play(0, 6); }); });
    EXPECT_NE(err.find(path + ": write failed"), std::string::npos) << err;
    EXPECT_NE(err.find("the log stops here"), std::string::npos) << err;
    const Log log = finish(path);
    ASSERT_EQ(log.bytes.size(), (size_t)room);
    EXPECT_EQ(le32(log.record(7)), 3u);
}

} // namespace
