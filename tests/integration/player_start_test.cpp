// A portable copy of the program started as players start it, wrongly: a disc path that names
// nothing, an image format it does not read, no display at all, and a disc whose file system
// reads but whose game code is damaged.
#include "tests/support/test_env.h"
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The lines of out that the program itself prints to the player (not the logger's lines).
std::vector<std::string> program_lines(const std::string &out)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (line.rfind("tindrel: ", 0) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// A start that would wait forever is ended here: the case then fails on its exit code.
const char HANG_GUARD[] = "/usr/bin/timeout";
const char HANG_SECONDS[] = "300";

} // namespace

TEST(PlayerStart, WrongStartsSayWhyAndExitOne)
{
    const std::string home = test_make_dir("wrong-starts");
    const std::string program = test_install_program(home);
    const std::string work = test_make_dir("images");
    const std::string chd = work + "/game.chd", pbp = work + "/EBOOT.PBP";
    test_write_file(chd, "MComprHD" + std::string(120, '\0'));
    test_write_file(pbp, std::string("\0PBP", 4) + std::string(60, '\0'));
    const std::string runtime = test_make_dir("runtime");
    fs::permissions(runtime, fs::perms::owner_all);
    // No display: nothing names one, and SDL is left to find what it can.
    const std::vector<std::string> no_display = {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=",
                                                 "SDL_AUDIODRIVER=dummy", "XDG_RUNTIME_DIR="};
    std::vector<std::string> no_display_with_runtime = no_display;
    no_display_with_runtime.back() = "XDG_RUNTIME_DIR=" + runtime;

    const struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string line; // the one line the player reads
    } cases[] = {
        {"a disc path that names nothing", {"/no/such.cue", "--headless"}, {}, "tindrel: no disc image at /no/such.cue"},
        {"a compressed image", {chd, "--headless"}, {},
         "tindrel: " + chd + " names no readable disc image (CHD images are not read). Pass the .cue, or the .bin itself."},
        {"a wrapped image", {pbp, "--headless"}, {},
         "tindrel: " + pbp + " names no readable disc image (PBP images are not read). Pass the .cue, or the .bin itself."},
        {"no display, a fresh install", {}, no_display, "tindrel: no display is reachable ("},
        {"no display, a runtime folder but no server", {}, no_display_with_runtime,
         "tindrel: no display is reachable (SDL found only its offscreen video driver)"},
        {"no display, a disc named", {"/no/such.cue"}, no_display, "tindrel: no display is reachable ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {HANG_GUARD, "-s", "KILL", HANG_SECONDS, program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = test_run(argv, home, c.env);
        EXPECT_EQ(r.exit_code, 1) << r.output;
        const std::vector<std::string> lines = program_lines(r.output);
        ASSERT_EQ(lines.size(), 1u) << r.output;
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << r.output;
        EXPECT_FALSE(has(r.output, "unknown arg")) << r.output;
        EXPECT_FALSE(has(r.output, "XDG_RUNTIME_DIR is invalid")) << r.output;
    }
}

// A --disc that names nothing, on a first start (the game module is still to be built from the
// disc): the missing image and every file tried are named in the disc's own words, on the
// terminal and in the log file, and nothing is built.
TEST(PlayerStart, AMissingDiscIsNamedOnTheTerminalAndInTheLog)
{
    const std::string home = test_make_dir("missing-disc");
    const std::string program = test_install_program(home);
    const std::string gone = test_make_dir("missing-disc-images") + "/gone.cue";
    const std::string log = home + "/run.log";
    const RunResult r = test_run({HANG_GUARD, "-s", "KILL", HANG_SECONDS, program, "--headless", "--disc", gone,
                                  "--log-file", log},
                                 home, {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    const std::string line = "[error] disc: no disc image at --disc " + gone + " (tried: " + gone + ")\n";
    EXPECT_TRUE(has(r.output, line)) << r.output;
    EXPECT_TRUE(has(test_read_file(log), line)) << test_read_file(log);
    EXPECT_FALSE(has(r.output, "building the recomp module")) << r.output;
}

// A damaged copy of the demo disc under the demo's own file name: the first function the host
// needs of the game module cannot be translated. It is ingested, fails with the line naming the
// damage, is never called no longer needed nor becomes the entry that starts, and the chooser's
// names tell the two demo.bin entries apart.
TEST(PlayerStart, DamagedDiscNeverBecomesTheEntryThatStarts)
{
    const std::string demo = test_demo_dir();
    ASSERT_TRUE(fs::exists(demo + "/demo.cue")) << "the demo disc is built by the normal build";
    const std::string home = test_make_dir("damaged");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};

    RunResult good = test_run({program, "--headless", "--frame-limit", "30", demo + "/demo.cue"}, home, env);
    ASSERT_EQ(good.exit_code, 0) << good.output;
    EXPECT_TRUE(has(good.output, "[library] your original demo.bin is no longer needed")) << good.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(good.output, m, std::regex("\\[library\\] added demo\\.bin \\(([0-9a-f]{64})\\)")))
        << good.output;
    const std::string good_sha = m[1];

    // The boot executable is the sector whose data begin "PS-X EXE"; its header holds the
    // address its text loads at.
    std::string image = test_read_file(demo + "/demo.bin");
    size_t exe = std::string::npos;
    for (size_t at = 24; at + 8 <= image.size(); at += 2352)
        if (image.compare(at, 8, "PS-X EXE") == 0) {
            exe = at;
            break;
        }
    ASSERT_NE(exe, std::string::npos);
    uint32_t text_addr = 0;
    memcpy(&text_addr, &image[exe + 0x18], 4);
    const uint32_t needed = 0x800168DC; // the first of the functions the host binds
    for (uint32_t a = needed; a < needed + 64; a++) {
        const size_t off = 0x800 + (a - text_addr);
        image[exe - 24 + off / 2048 * 2352 + 24 + off % 2048] = (char)0xFF;
    }
    const std::string rip = test_make_dir("bad-rip");
    test_write_file(rip + "/demo.bin", image);
    test_write_file(rip + "/demo.cue", "FILE \"demo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");

    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start == 0 ? "the ingest" : "the same image again");
        RunResult bad = test_run({program, "--headless", "--frame-limit", "30", rip + "/demo.cue"}, home, env);
        EXPECT_EQ(bad.exit_code, 1) << bad.output;
        EXPECT_TRUE(std::regex_search(bad.output, std::regex("tindrel: recomp module '.*' is missing symbols the host "
                                                             "needs: it was built from your disc just now, so the "
                                                             "disc image looks damaged")))
            << bad.output;
        EXPECT_TRUE(has(bad.output, "module is missing symbol func_800168DC")) << bad.output;
        EXPECT_FALSE(has(bad.output, "no longer needed")) << bad.output;
    }

    // The next start without a disc boots the entry that played, named apart from its twin.
    RunResult next = test_run({program, "--headless", "--frame-limit", "30"}, home, env);
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_TRUE(std::regex_search(next.output,
                                  std::regex("\\[library\\] 2 versions installed — booting most recent 'demo\\.bin \\(" +
                                             good_sha.substr(0, 8) + ", added [0-9]{4}-[0-9]{2}-[0-9]{2}\\)'\n")))
        << next.output;
    EXPECT_TRUE(has(next.output, "shared recomp module attached")) << next.output;
}
