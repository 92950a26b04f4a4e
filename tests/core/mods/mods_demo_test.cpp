// tests/core/mods/mods_demo_test.cpp: the demo's example mods (demo/mods) and a few broken ones
// in a private mods folder, through headless starts of the demo disc; the level's background
// read from screenshots shows the tint mod's override of the clear colour. Pictures land in
// <build>/test-pictures/mods-demo.
#include "tests/core/mods/mods_test_util.h"
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

// The share of the level's background strip right of the cube and above the floor's far line
// (display coordinates 260..318 x 40..90 of 320 x 240) within 16 of the colour.
double background_share(const std::string &png, int r, int g, int b)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(png.c_str(), &w, &h, &n, 3);
    EXPECT_NE(px, nullptr) << "cannot read " << png;
    // EXPECT_NE records the failure but does not leave the function, so this return keeps the null
    // pointer from being read below.
    if (!px) return 0.0;
    int hits = 0, total = 0;
    // One sample for each display pixel of the strip, 50 rows of 58 columns, so 2900 samples
    // whatever the size of the picture.
    for (int y = 40; y < 90; y++)
        for (int x = 260; x < 318; x++) {
            // Scales display coordinates to the picture: in one of 640 x 480, the point 260,40 is
            // read at pixel 520,80. The factor 3 fits the three channels asked of stbi_load,
            // whatever the file holds.
            const unsigned char *p = px + ((size_t)(y * h / 240) * w + x * w / 320) * 3;
            // Adds 1 when all three channels are close enough; for a green of 96 that means 80 to
            // 112.
            hits += std::abs(p[0] - r) <= 16 && std::abs(p[1] - g) <= 16 && std::abs(p[2] - b) <= 16;
            total++;
        }
    stbi_image_free(px);
    return (double)hits / total;
}

// Runs the installed program as a child process and judges it by exit code, output, files and
// screenshots. The home, the program and the picture folder are set up once and shared, so state
// left by one run, such as the ingested disc, is there for the next one. Mods come from a folder
// given for each run.
class ModsDemo : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("home");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/mods-demo";
        fs::create_directories(s_pictures);
    }
    // A private mods folder holding a copy of demo/mods.
    static std::string example_mods(void)
    {
        // Runs compile into the mods folder and may rewrite a config.toml, so they work on a copy
        // and leave the source tree alone.
        const std::string mods = test_make_dir("mods");
        fs::copy(test_source_dir() + "/demo/mods", mods, fs::copy_options::recursive);
        return mods;
    }
    // A headless run of frames with the given mods folder, screenshots at shots into
    // pictures/<stem>-N-og.png.
    static RunResult play(const std::string &stem, const std::string &mods, int frames, const std::string &shots,
                          const std::vector<std::string> &extra, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {s_program, "--headless", "--frame-limit", std::to_string(frames),
                                         "--mods-dir", mods};
        if (!shots.empty()) {
            // Pictures of an earlier run with this stem go first; otherwise a run that takes no
            // screenshot could be judged by an old one. The dash keeps stems that merely begin
            // alike apart.
            for (const auto &e : fs::directory_iterator(s_pictures))
                if (e.path().filename().string().rfind(stem + "-", 0) == 0) fs::remove(e.path());
            argv.insert(argv.end(), {"--screenshot-on-frame", shots, "--screenshot-output", s_pictures + "/" + stem + "-{n}.png"});
        }
        // The caller's arguments and variables are appended after the common ones.
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_PSYQ_STUB_CONTINUE=1"};
        e.insert(e.end(), env.begin(), env.end());
        return test_run(argv, s_home, e);
    }
    // Builds the name under which play() has the picture of a frame saved; stem and frame must
    // match those passed there.
    static std::string picture(const std::string &stem, int frame)
    {
        return s_pictures + "/" + stem + "-" + std::to_string(frame) + "-og.png";
    }
    static std::string s_home, s_program, s_pictures;
};
std::string ModsDemo::s_home, ModsDemo::s_program, ModsDemo::s_pictures;

// An entry point that returns 3. Anything a mod returns here other than success makes the loader
// disable it. It needs tindrel_mod_api.h included before it, which the test puts in front.
const std::string STOCK_ENTRY = "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { (void)api; (void)mod; return 3; }\n";

// One start meets working mods, a dependency cycle, a mod for a newer API, a mod whose entry
// refuses and a name without a folder. Each bad one is disabled with its own message while the run
// continues to its frame limit. A second start then shows that the compiled mods are reused.
TEST_F(ModsDemo, BootLinesRefusalsAndTheStaleCompileOnce)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::string mods = example_mods();
    make_mod(mods, "cyc_a", "", "deps = [\"cyc_b\"]\n");
    make_mod(mods, "cyc_b", "", "deps = [\"cyc_a\"]\n");
    make_mod(mods, "future", "", "api = 13\n");
    make_mod(mods, "refuser");
    test_write_file(mods + "/refuser/src/main.c", "#include \"tindrel_mod_api.h\"\n" + STOCK_ENTRY);
    // Seven names are listed and two end up active, hello and tint. The three compiled are these
    // two and refuser, which has to be built before its entry can return 3.
    test_write_file(mods + "/enabled.txt", "hello\ntint\ncyc_a\ncyc_b\nfuture\nrefuser\nmissing\n"); // padwatch: unlisted
    const std::vector<std::string> env = {"TINDREL_MOD_TABLE_CENSUS=1"};

    const RunResult first = play("boot", mods, 30, "", {"--ingest", cue}, env);
    const std::string &out = first.output;
    EXPECT_EQ(first.exit_code, 0) << out;
    EXPECT_EQ(occurrences(out, "3 mods stale — compiling before boot"), 1) << out;
    EXPECT_TRUE(has(out, "hello: compiling 1 source file")) << out;
    EXPECT_TRUE(has(out, "enabled.txt names \"missing\" but there is no mods/missing/ folder (or <id>.zip) here — skipped (mods dir: " + mods + ")")) << out;
    EXPECT_EQ(occurrences(out, "names \"missing\" but"), 1) << "the compile before boot and the boot say it once\n" << out;
    EXPECT_TRUE(has(out, "dependency cycle through \"cyc_a\" — disabled")) << out;
    EXPECT_TRUE(has(out, "mod \"future\" needs api 13, engine has 12 — disabled")) << out;
    EXPECT_TRUE(has(out, "mods: SDK symbol table: ")) << out;
    EXPECT_TRUE(has(out, "mod:hello: hi from a mod")) << out;
    EXPECT_TRUE(has(out, "loaded hello v1.0 (" + mods + "/hello/.build/hello.so)")) << out;
    EXPECT_TRUE(has(out, "mod:tint: clear colour 0,96,0")) << out;
    EXPECT_TRUE(has(out, "mod:tint: override registered: gfx_begin (0x")) << out;
    EXPECT_TRUE(has(out, "loaded tint v1.0 (" + mods + "/tint/.build/tint.so)")) << out;
    EXPECT_TRUE(has(out, "refuser: tindrel_mod_entry returned 3 — disabled")) << out;
    EXPECT_TRUE(has(out, "2 mods active (dir: " + mods + ")")) << out;
    EXPECT_TRUE(has(out, "mod-table: mods count=2")) << out;
    EXPECT_TRUE(has(out, "tindrel-exit: reason=frame-limit frames=30")) << "the run goes on: " << out;

    // The same mods folder again, now without --ingest: the disc is known from the first run and
    // the libraries in .build are current, so nothing may be compiled.
    const RunResult second = play("boot", mods, 30, "", {}, env);
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_FALSE(has(second.output, "stale — compiling")) << second.output;
    EXPECT_TRUE(has(second.output, "loaded tint v1.0 (")) << second.output;
}

// Edits a mod's source while the program runs and expects it to be rebuilt and swapped in without
// a restart.
TEST_F(ModsDemo, ASourceChangeMidRunReloadsTheMod)
{
    const std::string program = test_install_program(s_home);
    const std::string log_path = test_make_dir("hot-log") + "/tindrel.log";
    const std::string mods = example_mods();
    // Once tint is loaded, a line appended to its source; the poll looks every 64th tick. The
    // compile before boot can take long on a loaded machine: the editor waits as long as the run.
    std::atomic<bool> ended{false};
    // test_run blocks until the program ends, so the edit has to come from a second thread. It
    // looks into the log every 20 ms, appends one comment line once tint is loaded, and finishes.
    // The ended flag lets it stop when that line never appears.
    std::thread editor([&] {
        while (!ended.load()) {
            if (has(test_read_file(log_path), "loaded tint v1.0")) {
                std::ofstream(mods + "/tint/src/tint.c", std::ios::app) << "/* edited while running */\n";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const RunResult r =
        test_run({program, "--headless", "--frame-limit", "600", "--mods-dir", mods, "--mods", "tint", "--disc",
                  test_demo_dir() + "/demo.cue", "--log-file", log_path},
                 s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_FORCE_PACING=1", "TINDREL_MOD_HOT_RELOAD=1"});
    // Stop and join come before the first ASSERT: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    ended.store(true);
    editor.join();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "hot reload armed (dev mode)")) << r.output;
    EXPECT_TRUE(has(r.output, "hot reload: tint (source change)")) << r.output;
    EXPECT_TRUE(has(r.output, "hot reload: tint live")) << r.output;
    // The entry prints this line, so two of them mean one from the first load and one from the
    // reload.
    EXPECT_EQ(occurrences(r.output, "mod:tint: clear colour"), 2) << r.output;
    // The reloaded build gets a file name of its own beside the first library.
    EXPECT_TRUE(fs::exists(mods + "/tint/.build/tint.hot1.so"));
}

// Examples lying in the mods folder next to the program, with no option naming them: a headless
// start ignores them, while a start with a window compiles and loads them but leaves each disabled
// until the user enables it.
TEST_F(ModsDemo, InstalledExamplesLoadDisabledInAWindow)
{
    const std::string program = test_install_program(s_home);
    const std::string beside = fs::path(program).parent_path().string();
    fs::copy(fs::path(test_program_path()).parent_path() / "mods", beside + "/mods", fs::copy_options::recursive);
    // These ten examples have code. Dropping their build folders makes every one stale, so the
    // count of ten below holds whether or not the copied folder came with builds; removing a
    // folder that is not there is no error.
    for (const char *id : {"hello", "tint", "padwatch", "grade", "caption", "arena", "sfx", "material", "fog", "cratetex"})
        fs::remove_all(beside + "/mods/" + id + "/.build");
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const std::string cue = test_demo_dir() + "/demo.cue";
    // This run also ingests the disc, so the start with a window below needs no disc argument.
    RunResult r = test_run({program, "--frame-limit", "30", "--ingest", cue, "--headless"}, s_home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "stale — compiling")) << "headless runs stay vanilla: " << r.output;
    EXPECT_FALSE(has(r.output, "loaded tint")) << r.output;

    r = test_run({program, "--frame-limit", "30"}, s_home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "10 mods stale — compiling before boot")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded hello v1.0 (" + beside + "/mods/hello/.build/hello.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded tint v1.0 (" + beside + "/mods/tint/.build/tint.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded padwatch v1.0 (" + beside + "/mods/padwatch/.build/padwatch.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded resound v1.0 (declarative; disabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded grade v1.0 (" + beside + "/mods/grade/.build/grade.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded caption v1.0 (" + beside + "/mods/caption/.build/caption.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded wadtext v1.0 (declarative; disabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded retexture v1.0 (declarative; disabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded arena v1.0 (" + beside + "/mods/arena/.build/arena.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded sfx v1.0 (" + beside + "/mods/sfx/.build/sfx.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded material v1.0 (" + beside + "/mods/material/.build/material.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded levels v1.0 (declarative; disabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded fog v1.0 (" + beside + "/mods/fog/.build/fog.so; entry deferred until enabled)")) << r.output;
    EXPECT_TRUE(has(r.output, "loaded cratetex v1.0 (" + beside + "/mods/cratetex/.build/cratetex.so; entry deferred until enabled)")) << r.output;
    // Ten compiled mods and the four declarative ones, resound, wadtext, retexture and levels.
    EXPECT_TRUE(has(r.output, "14 more mods loaded disabled (entry deferred)")) << r.output;
    EXPECT_FALSE(has(r.output, "grade.frag compiled")) << "no entry ran: " << r.output;
    EXPECT_FALSE(has(r.output, "stripes.frag compiled")) << "no entry ran: " << r.output;
    EXPECT_FALSE(has(r.output, "clear colour")) << "no entry ran: " << r.output;
    EXPECT_FALSE(has(r.output, "from a mod")) << "no entry ran: " << r.output;
    EXPECT_FALSE(has(r.output, "caption: first present")) << "no entry ran: " << r.output;
}

// A segmentation fault inside a mod's override must end the run with a report that names the
// overridden address and the mod that registered it.
TEST_F(ModsDemo, ACrashInsideAnOverrideNamesTheMod)
{
    const std::string mods = test_make_dir("crash-mods");
    make_mod(mods, "crasher");
    // The override stores to address 0. The volatile keeps the compiler from dropping the store,
    // so the fault really happens once gfx_begin is called.
    test_write_file(mods + "/crasher/src/main.c",
                    "#include \"tindrel_mod_api.h\"\n"
                    "static void boom(CPUState *c) { (void)c; *(volatile int *)0 = 1; }\n"
                    "int tindrel_mod_entry(const ModApi *api, ModRecord *mod) { return api->override_name(mod, \"gfx_begin\", boom); }\n");
    const RunResult r = play("crash", mods, 30, "", {"--disc", test_demo_dir() + "/demo.cue"});
    // 139 is 128 plus 11, the usual exit code for a process ended by SIGSEGV.
    EXPECT_EQ(r.exit_code, 139) << r.output;
    const std::string symbols = test_read_file(fs::path(s_program).parent_path().string() + "/recomp/manifest/sdk_symbols.txt");
    // The leading newline ties the match to the start of a line, so a longer name ending in
    // gfx_begin is not taken. The newline, the name and the blank are 11 characters, so at + 11 is
    // the 0 of "0x", and 10 characters cover it with eight hex digits.
    const size_t at = symbols.find("\ngfx_begin 0x");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(has(r.output, "  MOD ATTRIBUTION: inside override of " + symbols.substr(at + 11, 10) +
                                  " registered by mod 'crasher'\n"))
        << r.output;
}

// Four runs in a fixed order: stock picture, tint, a config change during play, and toggling
// during play. The last three share one mods folder, so the second compiles for the later two, and
// the config edit has to be undone before the toggle run.
TEST_F(ModsDemo, TintedBackgroundLiveConfigAndToggles)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << cue;
    // A run with an empty mods folder ingests the disc for the later runs and shows that the tint
    // colour is not in the stock picture, without which the checks for green would prove nothing.
    const std::string empty = test_make_dir("no-mods");
    RunResult r = play("stock", empty, 400, "390", {"--ingest", cue}, {"TINDREL_INPUT_VGAMEPAD=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "compiling")) << r.output;
    EXPECT_LT(background_share(picture("stock", 390), 0, 96, 0), 0.1) << "the stock background";

    const std::string mods = example_mods();
    // The run names its card folder, so the virtual gamepad's run writes the cards there (the
    // mod set's tag below), not on copies.
    const std::string cards = (fs::path(s_program).parent_path() / "cards").string();
    r = play("tint", mods, 400, "390", {"--mods", "tint,padwatch", "--card-dir", cards}, {"TINDREL_INPUT_VGAMEPAD=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "2 mods stale — compiling before boot")) << r.output;
    EXPECT_TRUE(has(r.output, "mod:padwatch: override registered: pad_update (0x")) << r.output;
    EXPECT_TRUE(has(r.output, "2 mods active")) << r.output;
    // The virtual gamepad's pattern presses south and north, the bindings' pad sources.
    EXPECT_TRUE(has(r.output, "mod:padwatch: mark down")) << r.output;
    EXPECT_TRUE(has(r.output, "mod:padwatch: shout down")) << r.output;
    EXPECT_TRUE(has(r.output, "mod:padwatch: port 0 buttons 0x")) << r.output;
    EXPECT_GT(background_share(picture("tint", 390), 0, 96, 0), 0.9) << r.output;
    // Two mods were active, but the tag beside the card lists tint alone; padwatch does not appear
    // in it.
    EXPECT_EQ(test_read_file(s_home + "/" + fs::path(s_program).parent_path().filename().string() + "/cards/card1.mcr.modset"),
              "tint@1.0\n");

    // The schedule sets clear.r of tint to 200 at tick 100. The reload has to be through by frame
    // 390, where the background must be 200,96,0: the new red with the old green and blue.
    r = play("cfg", mods, 400, "390", {"--mods", "tint"},
             {"TINDREL_INPUT_VGAMEPAD=1", "TINDREL_MODS_CFG_APPLY=100:tint:clear.r=200"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "stale — compiling")) << "the next start compiles nothing: " << r.output;
    EXPECT_TRUE(has(r.output, "config-apply schedule: tint clear.r=200 at tick 100")) << r.output;
    EXPECT_TRUE(has(r.output, "hot reload: tint (config or shader change)")) << r.output;
    EXPECT_TRUE(has(r.output, "hot reload: tint live")) << r.output;
    EXPECT_GT(background_share(picture("cfg", 390), 200, 96, 0), 0.9) << r.output;
    std::string stock = test_read_file(test_source_dir() + "/demo/mods/tint/config.toml");
    // Makes sure the text to be replaced is there, since replace() with a position of npos would
    // throw.
    ASSERT_NE(stock.find("r = 0    # red"), std::string::npos);
    EXPECT_EQ(test_read_file(mods + "/tint/config.toml"), stock.replace(stock.find("r = 0"), 5, "r = 200"))
        << "only the value changed, its comment kept";
    // The run before saved r = 200 into this copy. Without restoring it the toggle run would start
    // with 200,96,0 and miss the green it looks for.
    test_write_file(mods + "/tint/config.toml", test_read_file(test_source_dir() + "/demo/mods/tint/config.toml"));

    // Toggles count ticks while screenshots count frames, and the two do not run at the same rate.
    // Frame 470 has to fall after tick 200 and before tick 260, while tint is off, and frame 590
    // after tick 260; changing one of these numbers means checking the others.
    r = play("toggle", mods, 600, "470,590", {"--mods", "tint"},
             {"TINDREL_INPUT_VGAMEPAD=1", "TINDREL_MODS_TOGGLE=200:tint:0,260:tint:1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "toggle schedule armed (2 entries)")) << r.output;
    EXPECT_TRUE(has(r.output, "live toggle: tint DISABLED (tick 200)")) << r.output;
    EXPECT_TRUE(has(r.output, "live toggle: tint ENABLED (tick 260)")) << r.output;
    EXPECT_TRUE(has(r.output, "mod:tint: toggle -> 0")) << r.output;
    EXPECT_TRUE(has(r.output, "mod:tint: toggle -> 1")) << r.output;
    EXPECT_EQ(occurrences(r.output, "clear colour"), 1) << "re-enabling runs no entry: " << r.output;
    EXPECT_LT(background_share(picture("toggle", 470), 0, 96, 0), 0.1) << "stock while disabled";
    EXPECT_GT(background_share(picture("toggle", 590), 0, 96, 0), 0.9) << "tinted again";
}

} // namespace
