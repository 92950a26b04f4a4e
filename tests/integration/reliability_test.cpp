// A portable copy of the program meeting what an adversarial user hands it: a stale write probe,
// a file that is no disc, a plain .iso, a cue sheet of three tracks, a module built from other
// game code than the disc's, a manifest block without a name, and first boots of one entry
// started at the same moment.
#include "tests/support/test_env.h"
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

int entry_count(const std::string &library)
{
    int n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(library, ec))
        if (e.is_directory() && fs::exists(e.path() / "disc.bin")) n++;
    return n;
}

uint32_t le32(const std::string &b, size_t at)
{
    return (uint8_t)b[at] | (uint8_t)b[at + 1] << 8 | (uint8_t)b[at + 2] << 16 | (uint32_t)(uint8_t)b[at + 3] << 24;
}

std::string sha_added(const std::string &out)
{
    std::smatch m;
    static const std::regex re("\\[library\\] (?:added [^ ]+|already in your library) \\(([0-9a-f]{64})\\)");
    return std::regex_search(out, m, re) ? m[1].str() : "";
}

} // namespace

TEST(Reliability, PortableCopyMeetsBadInputs)
{
    const std::string demo = test_demo_dir();
    ASSERT_TRUE(fs::exists(demo + "/demo.iso")) << "the demo disc is built by the normal build";
    const std::string home = test_make_dir("reliability");
    const std::string program = test_install_program(home);
    const std::string bin_dir = fs::path(program).parent_path().string();
    const std::string library = bin_dir + "/library";
    const std::vector<std::string> env = {"TINDREL_PSYQ_STUB_CONTINUE=1", "SDL_AUDIODRIVER=dummy"};
    const std::string work = test_make_dir("inputs");

    // A probe file some earlier start left behind never turns portable mode off.
    test_write_file(bin_dir + "/.tindrel-write-probe", "");
    RunResult report = test_run({program, "--config-report"}, home, env);
    EXPECT_EQ(report.exit_code, 0) << report.output;
    EXPECT_TRUE(has(report.output, "  layout: portable (next to the exe)\n")) << report.output;

    // The raw image first: 400 frames reach the level, the reference for the .iso below.
    RunResult raw = test_run({program, "--headless", "--frame-limit", "400", "--ingest", demo + "/demo.cue",
                              "--gameplay-hash-log", work + "/bin.hash"},
                             home, env);
    ASSERT_EQ(raw.exit_code, 0) << raw.output;
    const std::string sha = sha_added(raw.output);
    ASSERT_FALSE(sha.empty()) << raw.output;

    // A file that is no disc becomes no entry, and the next start boots the entry there is.
    const std::string junk = work + "/junk.bin";
    test_write_file(junk, std::string(2352 * 40, 'x'));
    RunResult refused = test_run({program, "--headless", "--ingest", junk}, home, env);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_TRUE(has(refused.output, "tindrel: --ingest: " + junk + " is not a PlayStation disc image"))
        << refused.output;
    EXPECT_EQ(entry_count(library), 1);
    RunResult next = test_run({program, "--headless", "--frame-limit", "30"}, home, env);
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_FALSE(has(next.output, "module built")) << "the module's rom stamp matches its disc";

    // A lone .iso plays from its entry exactly as the raw image does.
    RunResult iso = test_run({program, "--headless", "--frame-limit", "400", "--ingest", demo + "/demo.iso",
                              "--gameplay-hash-log", work + "/iso.hash"},
                             home, env);
    ASSERT_EQ(iso.exit_code, 0) << iso.output;
    EXPECT_TRUE(has(iso.output, "sector size: 2048")) << iso.output;
    EXPECT_EQ(entry_count(library), 2);
    EXPECT_EQ(test_read_file(work + "/iso.hash"), test_read_file(work + "/bin.hash"));

    // A cue sheet of a data track and two audio tracks installs its data track.
    const std::string tracks = test_make_dir("tracks");
    fs::copy_file(demo + "/demo.bin", tracks + "/data.bin");
    test_write_file(tracks + "/audio2.bin", std::string(2352 * 75, '\0'));
    test_write_file(tracks + "/audio3.bin", std::string(2352 * 75, '\0'));
    test_write_file(tracks + "/game.cue",
                    "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                    "FILE \"audio2.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
                    "FILE \"audio3.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n");
    RunResult three = test_run({program, "--headless", "--frame-limit", "30", "--ingest", tracks + "/game.cue"},
                               home, env);
    EXPECT_EQ(three.exit_code, 0) << three.output;
    EXPECT_EQ(sha_added(three.output), sha) << three.output;
    EXPECT_EQ(entry_count(library), 2);

    // The raw entry's module against a disc whose title overlay differs by one byte: refused,
    // naming both stamps.
    std::string image = test_read_file(demo + "/demo.bin");
    const size_t table = 37 * 2352 + 24;
    const uint32_t title_at = le32(image, table + 16);
    ASSERT_GT(le32(image, table + 20), 200u) << "the title overlay's size";
    image[(37 + title_at / 2048) * 2352 + 24 + 100] ^= 0x5A;
    test_write_file(work + "/changed.bin", image);
    test_write_file(work + "/changed.cue", "FILE \"changed.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    std::string module;
    for (const auto &e : fs::recursive_directory_iterator(library + "/" + sha.substr(0, 16)))
        if (e.path().filename() == "kelto1-recomp.so") module = e.path().string();
    ASSERT_FALSE(module.empty());
    RunResult other = test_run({program, "--headless", "--frame-limit", "30", "--recomp-module", module,
                                "--disc", work + "/changed.cue"},
                               home, env);
    EXPECT_EQ(other.exit_code, 1) << other.output;
    EXPECT_TRUE(std::regex_search(other.output,
                                  std::regex("recomp module '.*' was built from other game code \\(module "
                                             "rom=fnv1a:[0-9a-f]{16}, disc rom=fnv1a:[0-9a-f]{16}\\)")))
        << other.output;

    // A manifest whose overlay block has an empty name fails the build (a new codegen stamp)
    // with a line naming the block, instead of a game that hangs at its first frame.
    const std::string manifest = bin_dir + "/recomp/manifest/manifest.toml";
    std::string text = test_read_file(manifest);
    const size_t name = text.find("name = \"level_10\"");
    ASSERT_NE(name, std::string::npos) << text;
    text.replace(name, strlen("name = \"level_10\""), "name = \"\"");
    test_write_file(manifest, text);
    RunResult unnamed = test_run({program, "--headless", "--frame-limit", "30"}, home, env);
    EXPECT_EQ(unnamed.exit_code, 1) << unnamed.output;
    EXPECT_TRUE(std::regex_search(unnamed.output, std::regex("manifest\\.toml: overlay block [0-9]+ has an empty name")))
        << unnamed.output;
}

// Three first boots of one entry at the same moment, ten rounds: one builds the module, the
// others wait for it and take it; every start exits 0 and nothing lands in the per-user folders.
TEST(Reliability, SimultaneousFirstBootsOfOneEntry)
{
    const std::string home = test_make_dir("together");
    const std::string program = test_install_program(home);
    const std::string library = fs::path(program).parent_path().string() + "/library";
    const std::vector<std::string> env = {"TINDREL_PSYQ_STUB_CONTINUE=1", "SDL_AUDIODRIVER=dummy"};
    RunResult first = test_run({program, "--headless", "--frame-limit", "1", "--ingest",
                                test_demo_dir() + "/demo.cue"},
                               home, env);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    const std::string sha = sha_added(first.output);
    ASSERT_FALSE(sha.empty()) << first.output;
    const std::string modules = library + "/" + sha.substr(0, 16) + "/modules";
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        fs::remove_all(modules);
        RunResult runs[3];
        std::vector<std::thread> starts;
        for (int i = 0; i < 3; i++)
            starts.emplace_back([&, i] {
                runs[i] = test_run({program, "--headless", "--frame-limit", "30"}, home, env);
            });
        for (auto &t : starts) t.join();
        int built = 0;
        for (const RunResult &r : runs) {
            EXPECT_EQ(r.exit_code, 0) << r.output;
            built += has(r.output, "recomp-build: module built: ");
        }
        EXPECT_EQ(built, 1) << "one start builds, the others take its module";
    }
    for (const char *per_user : {"/xdg/config/tindrel", "/xdg/data/tindrel", "/xdg/cache/tindrel",
                                 "/.config/tindrel", "/.local/share/tindrel"})
        EXPECT_FALSE(fs::exists(home + per_user)) << per_user;
}
