// The guest arena and the present hooks in the program, on the demo disc under Xvfb on lavapipe:
// a source mod the program compiles from a private mods folder allocates two blocks at entry and
// logs its present hook's info; a state saved with its ledger loads in a second run, and is
// refused once the mod is rebuilt with another size, the run going on.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Drives one mod source through four program runs that share a home, a mods folder and a state
// file. write_mod sets the size of the mod's second block, run starts the program on that mod, and
// the checks read the run's output for exact lines. The order matters: the first run writes the
// state the next two load, and the source is rewritten between those two so that only the block
// size differs. The last run repeats the mod under the other renderer, without a state.
bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// SECOND is not defined in this text: write_mod puts its #define in front. The hook logs its first
// three calls only, which keeps a run of hundreds of frames readable.
const char MOD_C[] = R"(#include "tindrel_mod_api.h"
static const ModApi *A;
static ModRecord *M;
static int calls;
static void hook(const PresentHookInfo *info)
{
    if (calls++ < 3) A->mod_log(M, 2, "hook frame %d alpha %.2f aspect %.3f", info->frame, info->alpha, info->aspect);
}
int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    void *host = 0;
    A = api;
    M = mod;
    uint32_t a = api->guest_alloc(mod, 100, 0, 0, &host);
    uint32_t b = api->guest_alloc(mod, SECOND, 0, 0, &host);
    api->mod_log(mod, 2, "arena 0x%08X 0x%08X", a, b);
    api->register_present_hook(mod, hook);
    return 0;
}
)";

class ModsArenaDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("mods-arena-demo");
        s_program = test_install_program(s_home);
        s_mods = test_make_dir("mods-arena-demo-mods");
        s_state = test_make_dir("mods-arena-demo-states") + "/arena.tdss";
    }
    // Overwrites the same mod in place, so a later run builds the new size under the same id and
    // version.
    static void write_mod(int second)
    {
        test_write_file(s_mods + "/arena/mod.toml",
                        "[mod]\nid = \"arena\"\nversion = \"1.0\"\ngame = \"kelto-1\"\nsim_mutative = true\n"
                        "state = \"rebuildable\"\nrunahead = \"pure\"\n");
        test_write_file(s_mods + "/arena/src/main.c", "#define SECOND " + std::to_string(second) + "\n" + MOD_C);
        fs::create_directories(s_mods + "/arena/assets");
    }
    static RunResult run(const std::vector<std::string> &extra, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--mods-dir", s_mods,
                                         "--mods", "arena", "--window", "640x480"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The caller's variables come after the two that silence the audio.
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        e.insert(e.end(), env.begin(), env.end());
        return test_run(argv, s_home, e);
    }
    static std::string s_home, s_program, s_mods, s_state;
};
std::string ModsArenaDemo::s_home, ModsArenaDemo::s_program, ModsArenaDemo::s_mods, ModsArenaDemo::s_state;

TEST_F(ModsArenaDemo, TheLedgerTravelsInAStateAndRefusesAnotherShape)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    write_mod(200);
    // A file left by an earlier run would satisfy the existence check below without this run
    // having saved anything.
    fs::remove(s_state);
    const RunResult a = run({"--renderer", "vk", "--frame-limit", "320", "--state-save-on-frame", "300",
                             "--state-save-output", s_state},
                            {"TINDREL_MOD_TABLE_CENSUS=1"});
    ASSERT_EQ(a.exit_code, 0) << a.output;
    EXPECT_TRUE(has(a.output, "guest arena live @ 0x80700000 (8192 KiB)")) << a.output;
    // The second address shows the rounding: 100 bytes take 104 (0x68), so the next block starts
    // at 0x80700068.
    EXPECT_TRUE(has(a.output, "arena 0x80700000 0x80700068")) << a.output;
    // 640 / 480 = 1.333, from the window size that run passes.
    EXPECT_TRUE(has(a.output, " alpha 0.00 aspect 1.333")) << a.output;
    EXPECT_TRUE(has(a.output, "asset root registered: ")) << a.output;
    for (const char *table : {"mod-table: arena_rows count=2", "mod-table: present_hooks count=1",
                              "mod-table: asset_roots count=1"})
        EXPECT_TRUE(has(a.output, table)) << table << "\n" << a.output;
    ASSERT_TRUE(fs::exists(s_state)) << a.output;

    const RunResult b = run({"--renderer", "vk", "--frame-limit", "160", "--state-load-on-frame", "100",
                             "--state-load-input", s_state});
    ASSERT_EQ(b.exit_code, 0) << b.output;
    // 104 bytes for the first block plus 200 for the second make the 304; 8388608 is the arena's
    // 8192 KiB.
    EXPECT_TRUE(has(b.output, "arena ledger applied: 2 entries, 304 B restored, cursor 304/8388608")) << b.output;

    write_mod(300);
    const RunResult c = run({"--renderer", "vk", "--frame-limit", "160", "--state-load-on-frame", "100",
                             "--state-load-input", s_state});
    ASSERT_EQ(c.exit_code, 0) << "the run goes on: " << c.output;
    // The addresses stay as before, since the second block's start depends only on the first
    // block's size.
    EXPECT_TRUE(has(c.output, "arena 0x80700000 0x80700068")) << c.output;
    // Rows count from 0, so row #1 is the second block: the same offset 0x68, but 200 bytes saved
    // against 300 live.
    EXPECT_TRUE(has(c.output, "arena ledger: row #1 diverges (saved arena alloc #1 200/0x00000068 vs live arena alloc #1 300/0x00000068) — REFUSING the load")) << c.output;
    EXPECT_FALSE(has(c.output, "arena ledger applied")) << c.output;

    const RunResult d = run({"--renderer", "refcore", "--frame-limit", "160"});
    ASSERT_EQ(d.exit_code, 0) << d.output;
    EXPECT_TRUE(has(d.output, "arena 0x80700000 0x80700068")) << d.output;
    EXPECT_FALSE(has(d.output, "hook frame")) << "present hooks run only over the native picture: " << d.output;
}

} // namespace
