// The environment-vertex log: its header, the record layout (the probe's words in their file
// order and the camera matrix read through the context), the first frame and the frame budget,
// and a path that cannot be created.
#include "core/host/base/env_switches.h"
#include "core/runtime/memory.h"
#include "core/runtime/patch_points.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t MATRIX = 0x80076DE4u; // the camera matrix the records carry

uint32_t u32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | (uint8_t)s[at + i];
    return v;
}
uint16_t u16_at(const std::string &s, size_t at)
{
    return (uint16_t)((uint8_t)s[at] | (uint8_t)s[at + 1] << 8);
}

void set_switch(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

class Envvert : public testing::Test {
  protected:
    CPUState *cpu = psx_cpu_context();
    std::string path = test_make_dir("envvert") + "/envvert.bin";
    void SetUp() override
    {
        psx_cpu_reset(cpu);
        envvert_probe_reset();
    }
    void TearDown() override
    {
        envvert_probe_reset();
        for (const char *n :
             {"TINDREL_ENVVERT_LOG", "TINDREL_ENVVERT_LOG_SKIP", "TINDREL_ENVVERT_LOG_FRAMES"})
            unsetenv(n);
        env_switches_reread();
        tindrel_frame = 0;
    }
    void arm(const char *log, const char *skip, const char *frames)
    {
        set_switch("TINDREL_ENVVERT_LOG", log);
        set_switch("TINDREL_ENVVERT_LOG_SKIP", skip);
        set_switch("TINDREL_ENVVERT_LOG_FRAMES", frames);
        env_switches_reread();
    }
    // One probe call per entry, each on its frame; a is the frame, b..f follow from it.
    void probe_on(const std::vector<uint32_t> &frames)
    {
        for (uint32_t f : frames) {
            tindrel_frame = f;
            tindrel_envvert_probe(cpu, f, f + 1, f + 2, f + 3, f + 4, f + 5);
        }
        envvert_probe_reset(); // closes the file as the end of the run would
    }
    std::vector<uint32_t> logged_frames(const std::string &log)
    {
        std::vector<uint32_t> out;
        for (size_t at = 32; at + 48 <= log.size(); at += 48)
            out.push_back(u32_at(log, at));
        return out;
    }
};

TEST_F(Envvert, RecordsCarryTheWordsInFileOrderAndTheCameraMatrix)
{
    for (uint32_t i = 0; i < 9; i++)
        psx_write16(cpu, MATRIX + 2 * i, 0x1000 + i * 0x111);
    arm(path.c_str(), nullptr, nullptr);
    probe_on({7});
    const std::string log = test_read_file(path);
    ASSERT_EQ(log.size(), 32u + 48u);
    EXPECT_EQ(log.substr(0, 4), "EVRT");
    EXPECT_EQ(u32_at(log, 4), 1u) << "version";
    EXPECT_EQ(u32_at(log, 8), 48u) << "record size";
    for (size_t i = 12; i < 32; i++)
        EXPECT_EQ(log[i], 0) << "header byte " << i;
    // frame, c, a, b, d, e, f with a = 7, b = 8 ... f = 12
    const uint32_t words[] = {7, 9, 7, 8, 10, 11, 12};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(u32_at(log, 32 + 4 * i), words[i]) << "word " << i;
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(u16_at(log, 32 + 28 + 2 * i), 0x1000 + i * 0x111) << "matrix entry " << i;
    EXPECT_EQ(u16_at(log, 32 + 46), 0u);
}

std::vector<uint32_t> range(uint32_t first, uint32_t end)
{
    std::vector<uint32_t> v;
    for (uint32_t f = first; f < end; f++)
        v.push_back(f);
    return v;
}

TEST_F(Envvert, FirstFrameAndBudgetChooseTheFramesLogged)
{
    const struct {
        const char *what, *skip, *frames;
        std::vector<uint32_t> calls, logged;
    } cases[] = {
        {"one frame: every record of it", nullptr, "1", {0, 0, 0, 1, 2}, {0, 0, 0}},
        {"from frame 5 for two frames", "5", "2", {3, 5, 5, 6, 7, 8}, {5, 5, 6}},
        {"80 frames unless told", nullptr, nullptr, range(0, 100), range(0, 80)},
        {"no frames", nullptr, "0", {0, 1}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        arm(path.c_str(), c.skip, c.frames);
        probe_on(c.calls);
        EXPECT_EQ(logged_frames(test_read_file(path)), c.logged);
    }
}

TEST_F(Envvert, OffWithoutAPathAndWhenTheFileCannotBeCreated)
{
    arm(nullptr, nullptr, nullptr);
    probe_on({0, 1});
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    arm("", nullptr, nullptr);
    probe_on({0, 1});
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    const std::string missing = test_make_dir("envvert") + "/no/such/folder/log.bin";
    arm(missing.c_str(), nullptr, nullptr);
    probe_on({0, 1}); // warns and stays off
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

} // namespace
