// The cheats, the level warp's harness and the option sync on the demo disc, headless: the
// armed cheats and the option presets in a RAM dump taken in level 10, the harness's title-screen
// request, and the title's music silenced by the music slider at 0.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Audio frames (left and right sample pairs) in one VBL, 44100 / 60; it turns a count of VBLs into
// a position in the audio dump.
const int VBL = 735;

class DemoCheats : public ::testing::Test {
protected:
    // One install and home directory serve every test here, so files a run leaves in the home are
    // still there for the next.
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("cheats");
        s_program = test_install_program(s_home);
    }
    static RunResult run(int vbls, const std::vector<std::string> &options,
                         const std::vector<std::string> &env = {})
    {
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        e.insert(e.end(), env.begin(), env.end());
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--headless",
                                          "--frame-limit", std::to_string(vbls)};
        argv.insert(argv.end(), options.begin(), options.end());
        return test_run(argv, s_home, e);
    }
    static std::string s_home, s_program;
};
std::string DemoCheats::s_home, DemoCheats::s_program;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The mask turns a guest address into an offset in the 2 MB dump: 0x8007596C becomes 0x7596C.
// Nothing checks the size of the dump, so the caller must do so first. The bytes are taken in the
// host's order.
uint32_t word(const std::string &ram, uint32_t guest)
{
    uint32_t v = 0;
    memcpy(&v, ram.data() + (guest & 0x1FFFFFu), 4);
    return v;
}

TEST_F(DemoCheats, CheatsAndOptionPresetsInLevelTen)
{
    const std::string ram = s_home + "/ram.bin";
    // The run goes on five frames past the dump's frame, 500.
    const RunResult r = run(505, {"--cheats", "99_lives,unlock_all_levels", "--music", "5", "--sfx",
                                  "10", "--ram-dump-on-frame", "500", "--ram-dump-output", ram});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "cheats: 99_lives armed — 99 extra lives")) << r.output;
    EXPECT_TRUE(has(r.output, "cheats: unlock_all_levels armed — every level visited"));
    EXPECT_TRUE(has(r.output, "cheats: 99_lives applied in level 10")) << r.output;
    EXPECT_TRUE(has(r.output, "cheats: unlock_all_levels applied in level 10"));
    const std::string bytes = test_read_file(ram);
    // The whole 2 MB must be there before the reads below, which index the string unchecked.
    ASSERT_EQ(bytes.size(), 2097152u) << r.output;
    EXPECT_EQ(word(bytes, 0x8007596Cu), 10u) << "the dump is taken in level 10";
    EXPECT_EQ(word(bytes, 0x8007582Cu), 99u);
    // These two loops index the dump by plain offset, without word() and its mask.
    for (uint32_t i = 0; i < 32; i++) EXPECT_EQ((uint8_t)bytes[0x78E78 + i], 1) << i;
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ((uint8_t)bytes[0x758D0 + i], 2) << i;
    EXPECT_EQ(word(bytes, 0x80075748u), 5u);
    EXPECT_EQ(word(bytes, 0x80076224u), 10240u);
    // 0x2800 is 10240, the value of the word checked above, here in both halves.
    EXPECT_EQ(word(bytes, 0x80075F18u), 0x28002800u);
    EXPECT_EQ(word(bytes, 0x80075754u), 10u);
    EXPECT_EQ(word(bytes, 0x80076228u), 16383u);
    EXPECT_EQ(word(bytes, 0x8007622Cu), 4096u);
}

TEST_F(DemoCheats, TheHarnessAsksForTheTitleScreenBoot)
{
    const RunResult r = run(200, {}, {"TINDREL_LEVELWARP_TEST=150:10"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "levelwarp: harness: warp to level 10 at frame 150")) << r.output;
    EXPECT_TRUE(has(r.output, "levelwarp: queued title-screen boot into level 10")) << r.output;
}

// The root mean square of both channels over audio frames from..to, with to excluded; the doubling
// turns frames into samples. A dump that ends inside the range is measured as far as it goes, and
// one with no sample there gives -1, which tells it from silence at 0.
double dump_rms(const std::string &path, size_t from, size_t to)
{
    const std::string bytes = test_read_file(path);
    std::vector<int16_t> frames(bytes.size() / 2);
    if (!frames.empty()) memcpy(frames.data(), bytes.data(), frames.size() * 2);
    double sum = 0;
    size_t n = 0;
    for (size_t i = from * 2; i < to * 2 && i < frames.size(); i++, n++) sum += (double)frames[i] * frames[i];
    return n ? sqrt(sum / (double)n) : -1.0;
}

TEST_F(DemoCheats, TheMusicSliderAtZeroSilencesTheTitlesMusic)
{
    const struct {
        const char *music;
        bool heard;
    } cases[] = {{nullptr, true}, {"0", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.music ? c.music : "(unset)");
        const std::string dump = s_home + "/a.s16";
        // Both cases write the same path, so a run that wrote no dump would otherwise be measured
        // by the last one's.
        fs::remove(dump);
        std::vector<std::string> options;
        if (c.music) options = {"--music", c.music};
        const RunResult r = run(250, options, {"TINDREL_AUDIO_DUMP=" + dump});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // Audio frames 88200 to 147000, well inside the 250 VBLs of the run.
        const double level = dump_rms(dump, 120 * VBL, 200 * VBL);
        // Without this, the -1 of a short dump would pass as silence below.
        ASSERT_GE(level, 0.0) << "the dump reaches into the title's music";
        if (c.heard) EXPECT_GT(level, 500.0);
        else EXPECT_LT(level, 1.0);
    }
}

} // namespace
