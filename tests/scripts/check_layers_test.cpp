// scripts/check-layers on a small tree of the layered folders, each with one clean file, and one
// include planted per case: an upward include fails naming the file and line, a downward one
// passes, and the older checks still hold.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// These folders get a clean file in every tree. Planted files may also go into folders not listed
// here, such as core/ui or core/packs.
const char *const FOLDERS[] = {"core/platform",      "core/host/base", "core/host/settings",
                               "core/host/app",      "core/disc",      "core/runtime",
                               "core/mods",          "core/rhi",       "core/native",
                               "refcore"};

// A fresh tree: every folder holds one file that includes only its own header.
std::string make_tree()
{
    // Each case relies on this directory starting empty. A planted file left from an earlier case
    // would be reported again, and a row that should pass would fail.
    const std::string root = test_make_dir("layers");
    // No directory is made here, so test_write_file has to create the parents. For core/disc the
    // file includes "core/disc/clean.h", a header that is never written, so the script has to
    // judge the include by its text and not by opening the target.
    for (const char *f : FOLDERS)
        test_write_file(root + "/" + f + "/clean.cpp",
                        std::string("// clean\n#include \"") + f + "/clean.h\"\n");
    return root;
}

// Runs the script from the source tree with root as its only argument, so the rules under test are
// the current ones while the files examined are the planted ones. The result carries both the exit
// code and the printed text, and the tests check the two together.
RunResult check(const std::string &root)
{
    return test_run({test_source_dir() + "/scripts/check-layers", root}, test_home());
}

// Each row gets its own tree with a single planted file, so a non-zero exit can come only from
// that row's include. The rows that pass matter as much as those that fail: they catch a rule that
// has grown too wide.
TEST(CheckLayers, PlantedIncludes)
{
    // To cover a new rule, add a row for the forbidden direction and one for the nearest allowed
    // include. The sha256_internal.h rows show the pattern: the same include fails from
    // core/host/app and passes from core/host/base.
    const struct {
        const char *file;    // planted, below the tree's root
        const char *include; // the planted line (third line of the file)
        bool fails;
    } cases[] = {
        // upward: nothing below app includes app or settings; runtime never includes disc
        {"core/host/base/up.cpp", "#include \"core/host/app/splash.h\"", true},
        {"core/host/base/up.cpp", "#include \"core/host/settings/cli.h\"", true},
        {"core/disc/up.cpp", "#include \"core/host/app/game_host.h\"", true},
        {"core/disc/up.cpp", "#include \"core/host/settings/cli.h\"", true},
        {"core/runtime/up.cpp", "#include \"core/host/app/game_host.h\"", true},
        {"core/runtime/up.cpp", "  #  include \"core/host/settings/config.h\"", true},
        {"core/runtime/up.h", "#include \"core/disc/recomp_module.h\"", true},
        {"core/runtime/deep/up.cpp", "#include \"core/disc/disc.h\"", true},
        {"core/host/settings/up.cpp", "#include \"core/host/app/boot.h\"", true},
        {"core/mods/up.cpp", "#include \"core/host/app/game_host.h\"", true},
        {"core/mods/up.cpp", "#include \"core/host/settings/cli.h\"", true},
        {"core/runtime/up.cpp", "#include \"core/mods/mods.h\"", true},
        {"core/disc/up.cpp", "#include \"core/mods/mod_build.h\"", true},
        {"core/rhi/up.cpp", "#include \"core/runtime/memory.h\"", true},
        {"core/rhi/up.cpp", "#include \"core/host/app/display.h\"", true},
        {"core/rhi/up.cpp", "#include \"refcore/refx.h\"", true},
        {"core/native/up.cpp", "#include \"core/host/app/boot.h\"", true},
        {"core/native/up.cpp", "#include \"core/host/settings/knob.h\"", true},
        {"core/native/up.cpp", "#include \"core/mods/mods.h\"", true},
        {"core/runtime/up.cpp", "#include \"core/native/native_scene.h\"", true},
        // core/ui sits above the program's lower layers and below app; names below settings
        {"core/host/base/up.cpp", "#include \"core/ui/cheats.h\"", true},
        {"core/runtime/up.cpp", "#include \"core/ui/names/named_value.h\"", true},
        {"core/mods/up.cpp", "#include \"core/ui/levelwarp.h\"", true},
        {"core/packs/up.cpp", "#include \"core/ui/toast.h\"", true},
        {"core/ui/up.cpp", "#include \"core/host/app/game_host.h\"", true},
        {"core/ui/names/up.cpp", "#include \"core/host/base/log.h\"", true},
        {"core/host/settings/up.cpp", "#include \"core/ui/cheats.h\"", true},
        {"core/host/settings/down.cpp", "#include \"core/ui/names/cheat_names.h\"", false},
        {"core/ui/names/down.cpp", "#include \"core/ui/names/named_value.h\"", false},
        {"core/ui/down.cpp", "#include \"core/host/settings/knob.h\"", false},
        {"core/ui/down.cpp", "#include \"core/native/native_scene.h\"", false},
        // downward or sideways
        {"core/host/app/down.cpp", "#include \"core/host/settings/cli.h\"", false},
        {"core/host/app/down.cpp", "#include \"core/disc/library.h\"", false},
        {"core/host/settings/down.cpp", "#include \"core/host/base/paths.h\"", false},
        {"core/runtime/down.cpp", "#include \"core/host/base/log.h\"", false},
        {"core/disc/down.cpp", "#include \"core/runtime/dispatch.h\"", false},
        {"core/disc/down.cpp", "#include \"core/host/base/sha256.h\"", false},
        {"core/mods/down.cpp", "#include \"core/disc/recomp_toolchain.h\"", false},
        {"core/host/app/down.cpp", "#include \"core/mods/mods.h\"", false},
        {"core/rhi/down.cpp", "#include \"core/host/base/env_switches.h\"", false},
        {"core/native/down.cpp", "#include \"core/rhi/rhi_vulkan.h\"", false},
        {"core/native/down.cpp", "#include \"core/runtime/native_services.h\"", false},
        {"core/native/down.cpp", "#include \"refcore/refx_gpu.h\"", false},
        // the render paths reach their verification library only through the check tables
        {"core/native/paths/moby/up.cpp", "#include \"core/native/paths/verify/moby_verify.h\"", true},
        {"core/native/paths/up.cpp", "#include \"core/native/paths/verify/path_checks.h\"", true},
        {"core/native/up.cpp", "#include \"core/native/paths/verify/terrain_diag.h\"", true},
        {"core/host/app/down.cpp", "#include \"core/native/paths/verify/path_checks.h\"", false},
        {"core/native/paths/verify/down.cpp", "#include \"core/native/paths/moby/moby_checks.h\"", false},
        {"core/native/paths/moby/down.cpp", "#include \"core/native/paths/terrain/terrain_tunables.h\"", false},
        // a mention that is not an include
        {"core/runtime/note.cpp", "// the frame loop (\"core/host/app/frame_loop.h\") calls this", false},
        // the older checks
        {"core/disc/os.cpp", "#include <unistd.h>", true},
        {"core/platform/os.cpp", "#include <unistd.h>", false},
        {"refcore/up.cpp", "#include \"core/host/base/log.h\"", true},
        {"core/host/app/inner.cpp", "#include \"core/host/base/sha256_internal.h\"", true},
        {"core/host/base/inner.cpp", "#include \"core/host/base/sha256_internal.h\"", false},
    };
    for (const auto &c : cases) {
        // Several rows share a file name, core/rhi/up.cpp for one, so the include is part of the
        // label that identifies a failing row.
        SCOPED_TRACE(std::string(c.file) + ": " + c.include);
        const std::string root = make_tree();
        test_write_file(root + "/" + c.file, std::string("// planted\n\n") + c.include + "\n");
        const RunResult r = check(root);
        // The code must be exactly 1, so a script that could not start or broke off with another
        // status does not pass for a found violation.
        EXPECT_EQ(r.exit_code, c.fails ? 1 : 0) << r.output;
        if (c.fails) {
            // Only the start of the report is fixed, for the first row "core/host/base/up.cpp:3:".
            // The wording after it can change without touching this test.
            EXPECT_NE(r.output.find(std::string(c.file) + ":3:"), std::string::npos) << r.output;
        } else {
            // A passing run must be silent, so even a warning printed with exit code 0 fails the
            // row.
            EXPECT_EQ(r.output, "");
        }
    }
}

// First shows that the unplanted tree passes, which the other tests build on, then plants two
// violations in that same tree.
TEST(CheckLayers, CleanTreePassesAndEveryHitIsNamed)
{
    const std::string root = make_tree();
    RunResult r = check(root);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "");

    // The two includes sit in different folders and on different lines, 1 here and 2 in the next
    // file because of its leading newline. A script that stopped at its first hit would miss one
    // of the searches below.
    test_write_file(root + "/core/runtime/a.cpp", "#include \"core/disc/disc.h\"\n");
    test_write_file(root + "/core/host/base/b.cpp", "\n#include \"core/host/app/boot.h\"\n");
    r = check(root);
    // Two hits still give 1: the exit code says that something was found, not how many.
    EXPECT_EQ(r.exit_code, 1);
    // Each hit is searched for separately, so the order in which the script walks the folders does
    // not matter.
    EXPECT_NE(r.output.find("core/runtime/a.cpp:1:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("core/host/base/b.cpp:2:"), std::string::npos) << r.output;
}

// Only the framework sits at the top of core/native/paths: a family's file there fails, named;
// the same file in its folder and a framework file at the top pass.
TEST(CheckLayers, PathFamilyFilesInTheirFolders)
{
    // The path alone decides these rows. terrain_build.cpp and kelto_verify.cpp appear both at the
    // top, where they fail, and inside a folder, where they pass; README.md shows that a document
    // at the top is accepted.
    const struct {
        const char *file;
        bool fails;
    } cases[] = {
        {"core/native/paths/terrain_build.cpp", true},
        {"core/native/paths/moby_pass.h", true},
        {"core/native/paths/path_portal.cpp", true},
        {"core/native/paths/path_shadow_kelto.h", true},
        {"core/native/paths/ui_sprite.cpp", true},
        {"core/native/paths/kelto_verify.cpp", true},
        {"core/native/paths/moby_pass_diag.h", true},
        {"core/native/paths/terrain/terrain_build.cpp", false},
        {"core/native/paths/verify/kelto_verify.cpp", false},
        {"core/native/paths/render_paths.cpp", false},
        {"core/native/paths/path_camera.h", false},
        {"core/native/paths/README.md", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string root = make_tree();
        // The content is a lone comment, so no include rule can be the cause of a failure here.
        test_write_file(root + "/" + c.file, "// planted\n");
        const RunResult r = check(root);
        EXPECT_EQ(r.exit_code, c.fails ? 1 : 0) << r.output;
        // The fault is where the file lies, not one of its lines, so only the path is looked for
        // and no line number.
        if (c.fails)
            EXPECT_NE(r.output.find(c.file), std::string::npos) << r.output;
        else
            EXPECT_EQ(r.output, "");
    }
}

} // namespace
