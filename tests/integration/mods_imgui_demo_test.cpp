// The mods' ImGui table in the program, on the demo disc under Xvfb on lavapipe: padwatch is bound
// to the table (its bind line names the SDK header's slot count), and a mod calling ImGui_Text from
// its present hook on every present is reported once while the run goes on.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

const char HOOK_C[] = R"(#include "tindrel_imgui_macros.h"
#include "tindrel_mod_api.h"
TINDREL_IMGUI_DESC_DEFINE();
static const ModApi *A;
static ModRecord *M;
static int presents;
static void hook(const PresentHookInfo *info)
{
    (void)info;
    ImGui_Text("present %d", presents);
    if (++presents == 30) A->mod_log(M, 2, "30 presents with ImGui_Text");
}
int tindrel_mod_entry(const ModApi *api, ModRecord *mod)
{
    A = api;
    M = mod;
    return api->register_present_hook(mod, hook) == 0 ? 0 : 1;
}
)";

// TINDREL_IMGUI_SLOT_COUNT of the SDK header the program stages.
std::string sdk_slot_count(const std::string &program)
{
    const std::string header = test_read_file(fs::path(program).parent_path().string() + "/sdk/tindrel_imgui_table.h");
    const std::string key = "#define TINDREL_IMGUI_SLOT_COUNT ";
    const size_t at = header.find(key);
    if (at == std::string::npos) return "?";
    const size_t from = at + key.size();
    return header.substr(from, header.find('u', from) - from);
}

TEST(ModsImGuiDemo, BoundAndDroppedFromAPresentHook)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    const std::string home = test_make_dir("mods-imgui-demo");
    const std::string program = test_install_program(home);
    const std::string mods = test_make_dir("mods-imgui-demo-mods");
    fs::copy(test_source_dir() + "/demo/mods/padwatch", mods + "/padwatch", fs::copy_options::recursive);
    test_write_file(mods + "/hooktext/mod.toml",
                    "[mod]\nid = \"hooktext\"\nversion = \"1.0\"\ngame = \"kelto-1\"\nsim_mutative = false\n"
                    "state = \"none\"\nrunahead = \"pure\"\n");
    test_write_file(mods + "/hooktext/src/main.c", HOOK_C);
    const RunResult r = test_run({program, test_demo_dir() + "/demo.cue", "--mods-dir", mods, "--mods",
                                  "padwatch,hooktext", "--window", "640x480", "--renderer", "vk", "--frame-limit", "200"},
                                 home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(occurrences(r.output, "padwatch: ImGui bound (1.86, " + sdk_slot_count(program) + " entries)"), 1)
        << r.output;
    EXPECT_EQ(occurrences(r.output, "hooktext: ImGui bound (1.86, "), 1) << r.output;
    EXPECT_EQ(occurrences(r.output, "mod:hooktext: 30 presents with ImGui_Text"), 1) << "the run goes on: " << r.output;
    EXPECT_EQ(occurrences(r.output, "hooktext: ImGui_Text called outside the mod's UI section (from a present or "
                                    "tick hook) — dropped\n"),
              1)
        << r.output;
    EXPECT_EQ(occurrences(r.output, "called outside the mod's UI section"), 1) << r.output;
}

} // namespace
