// The program's sound on the demo disc, headless: the audio dump of the loopback capture, the
// default device on OpenAL Soft's null backend, and a run with no usable device at all.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Plain substring search, not a regular expression, so the brackets, slashes and parentheses in
// expected messages are matched literally.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The tests share one installed program and one home directory, so each test that dumps audio uses
// its own file name and removes that file before it runs.
class Audio : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("audio");
        s_program = test_install_program(s_home);
    }
    // Extra arguments go after the fixed ones and the test's environment after the dummy SDL
    // driver. CaptureWithoutAnOutputDevice passes a second SDL_AUDIODRIVER and depends on that
    // later entry taking effect.
    static RunResult run(int frames, const std::vector<std::string> &env,
                         const std::vector<std::string> &extra = {})
    {
        const std::string cue = test_demo_dir() + "/demo.cue";
        std::vector<std::string> argv = {s_program, cue, "--headless", "--frame-limit",
                                         std::to_string(frames)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy"};
        e.insert(e.end(), env.begin(), env.end());
        return test_run(argv, s_home, e);
    }
    static std::string s_home, s_program;
};
std::string Audio::s_home, Audio::s_program;

// Every VBL after SpuInit renders 735 stereo frames (2,940 bytes) into the dump.
TEST_F(Audio, DumpHoldsTheCaptureOfEveryVbl)
{
    const std::string dump = s_home + "/a.s16";
    // A dump left by an earlier run would otherwise satisfy the existence and size checks below.
    fs::remove(dump);
    const RunResult r = run(600, {"ALSOFT_DRIVERS=null", "TINDREL_AUDIO_DUMP=" + dump});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "[Ref-X] audio capture: OpenAL loopback active (44100/stereo/s16)"))
        << r.output;
    EXPECT_TRUE(has(r.output, "dump: " + dump + " (s16 stereo 44100)")) << r.output;
    EXPECT_FALSE(has(r.output, "capture ring dropped")) << r.output;
    ASSERT_TRUE(fs::exists(dump));
    const uintmax_t bytes = fs::file_size(dump);
    // 735 frames of two 2-byte samples make 2,940 bytes, so a remainder means that a VBL was
    // written only in part.
    EXPECT_EQ(bytes % 2940, 0u) << bytes;
    // The run lasts 600 frames, and up to 50 may pass before the capture starts. The least size
    // accepted is 550 * 2,940 = 1,617,000 bytes.
    EXPECT_GE(bytes, 550u * 2940) << bytes;
}

// With capture on and no device for the live monitor, the dump is written all the same.
TEST_F(Audio, CaptureWithoutAnOutputDevice)
{
    const std::string dump = s_home + "/quiet.s16";
    fs::remove(dump);
    const RunResult r = run(200, {"ALSOFT_DRIVERS=null", "SDL_AUDIODRIVER=no-such-driver",
                                  "TINDREL_AUDIO_DUMP=" + dump});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "[Ref-X] audio capture: no output device for live monitor "
                              "(capture-only)"))
        << r.output;
    ASSERT_TRUE(fs::exists(dump));
    const uintmax_t bytes = fs::file_size(dump);
    EXPECT_EQ(bytes % 2940, 0u) << bytes;
    // 150 of the 200 frames must be there, 441,000 bytes or 2.5 seconds of sound.
    EXPECT_GE(bytes, 150u * 2940) << bytes;
}

// Neither a dump nor --record is asked for, so the capture must stay off in both cases.
TEST_F(Audio, DevicesWithoutCapture)
{
    // Each case pairs a line that must appear with one that must not, so the two outcomes cannot
    // be confused. Exit code 0 in the second case shows that a missing device does not end the
    // run.
    const struct {
        const char *what, *drivers;
        const char *says, *never;
    } cases[] = {
        {"OpenAL Soft's null backend", "ALSOFT_DRIVERS=null",
         "[Ref-X] PSX SPU effects are supported and initialized", "NULL DEVICE"},
        {"no usable device: no sources, a normal run", "ALSOFT_DRIVERS=none",
         "[Ref-X] [RefX_SPUAL_InitSound] - alcOpenDevice: NULL DEVICE error: ",
         "PSX SPU effects are supported"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run(120, {c.drivers});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, c.says)) << r.output;
        EXPECT_FALSE(has(r.output, c.never)) << r.output;
        EXPECT_FALSE(has(r.output, "audio capture")) << r.output;
    }
}

// The recorder takes the capture ring even though this build cannot encode video: loopback still
// starts, the dump request is refused with a message, and the run ends normally.
TEST_F(Audio, RecordOwnsTheCaptureRing)
{
    const std::string dump = s_home + "/ignored.s16";
    // Needed for the last check, which takes the absence of this file as proof that nothing was
    // dumped.
    fs::remove(dump);
    const RunResult r = run(60, {"ALSOFT_DRIVERS=null", "TINDREL_AUDIO_DUMP=" + dump},
                            {"--record", s_home + "/movie.mp4"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "TINDREL_AUDIO_DUMP ignored: --record owns the capture ring"))
        << r.output;
    EXPECT_TRUE(has(r.output, "audio capture: OpenAL loopback active")) << r.output;
    EXPECT_TRUE(has(r.output, "--record " + s_home + "/movie.mp4 ignored: this build has no video encoder"))
        << r.output;
    EXPECT_FALSE(fs::exists(dump));
}

} // namespace
