// First-boot build inputs: the stamps (against an FNV-1a of the test's own), the toolchain
// lookups, the manifest reader and its overlay-name check, the retail check and the
// extraction of the WAD's overlays from a disc the test builds.
#include "core/disc/recomp_extract.h"
#include "core/disc/recomp_manifest.h"
#include "core/disc/recomp_stamps.h"
#include "core/disc/recomp_toolchain.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The textbook FNV-1a 64, written out here so the stamps are checked against an independent
// computation.
uint64_t fnv(const std::string &bytes, uint64_t h = 0xcbf29ce484222325ull)
{
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string hex16(uint64_t h)
{
    char b[17];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)h);
    return b;
}

// A fake install tree: recompiler, manifest folder, sources and a compiler script. The
// compiler answers' cache goes to this test program's own home: beside the executable it would
// be shared with the folder's other test programs, which run at the same time.
std::string make_install(const char *stem)
{
    paths_set_portable(0);
    std::string d = test_make_dir(stem);
    test_write_file(d + "/recomp/tools/PSXRecomp", "recompiler bytes");
    test_write_file(d + "/recomp/manifest/manifest.toml", "m");
    test_write_file(d + "/recomp/manifest/sub/b.txt", "bb");
    test_write_file(d + "/recomp/src/a.c", "int a;");
    return d;
}

struct EnvGuard {
    std::vector<std::pair<std::string, std::string>> saved;
    void set(const char *k, const char *v)
    {
        const char *old = getenv(k);
        saved.push_back({k, old ? old : std::string("\x01")});
        if (v) setenv(k, v, 1);
        else unsetenv(k);
        env_switches_reread();
    }
    ~EnvGuard()
    {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second == "\x01") unsetenv(it->first.c_str());
            else setenv(it->first.c_str(), it->second.c_str(), 1);
            env_switches_reread();
        }
    }
};

} // namespace

TEST(RecompStamps, CodegenStampMatchesIndependentHash)
{
    EnvGuard env;
    env.set("TINDREL_PSXRECOMP", nullptr);
    env.set("TINDREL_CC", nullptr);
    env.set("TINDREL_MODULE_MARCH", nullptr);
    std::string d = make_install("stamp");
    // Files in path order: the recompiler, then manifest.toml before sub/b.txt, then a.c.
    uint64_t h = fnv("recompiler bytes");
    h = fnv("manifest.toml" + std::string("m"), h);
    h = fnv("sub/b.txt" + std::string("bb"), h);
    h = fnv("a.c" + std::string("int a;"), h);
    EXPECT_EQ(recomp_codegen_stamp(d), "fnv1a-" + hex16(h) + "-O2");

    const std::string before = recomp_codegen_stamp(d);
    fs::create_directories(d + "/recomp/manifest/empty");
    EXPECT_EQ(recomp_codegen_stamp(d), before) << "an empty folder changed the stamp";
    fs::rename(d + "/recomp/manifest/sub/b.txt", d + "/recomp/manifest/sub/c.txt");
    EXPECT_NE(recomp_codegen_stamp(d), before) << "a renamed file left the stamp";
}

TEST(RecompStamps, CompilerFirstLineAndMarch)
{
    EnvGuard env;
    env.set("TINDREL_PSXRECOMP", nullptr);
    env.set("TINDREL_MODULE_MARCH", nullptr);
    std::string d = make_install("stampcc");
    std::string cc = d + "/recomp/tools/bin/tindrel-cc";
    test_write_file(cc, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'cc 1.0'; echo \"build $$\"; "
                        "else echo \"macros $1\"; fi\n");
    fs::permissions(cc, fs::perms::owner_all);
    const std::string a = recomp_codegen_stamp(d), b = recomp_codegen_stamp(d);
    EXPECT_EQ(a, b) << "only the first line of the version text counts";
    env.set("TINDREL_MODULE_MARCH", "none");
    EXPECT_EQ(recomp_codegen_stamp(d), a);
    env.set("TINDREL_MODULE_MARCH", "off");
    EXPECT_EQ(recomp_codegen_stamp(d), a);
    env.set("TINDREL_MODULE_MARCH", "znver3");
    EXPECT_NE(recomp_codegen_stamp(d), a);
    env.set("TINDREL_MODULE_MARCH", "x;rm -rf /");
    EXPECT_EQ(recomp_module_march(), "");
    EXPECT_EQ(recomp_codegen_stamp(d), a);
}

// The compiler's answers are asked once per compiler file: a second start runs no compiler, a
// changed compiler is asked again, and one that does not answer gives no stamp (never a stamp
// made from an empty answer, which would name a module folder of its own).
TEST(RecompStamps, CompilerAnswersAreCachedByTheCompilersFile)
{
    EnvGuard env;
    env.set("TINDREL_PSXRECOMP", nullptr);
    env.set("TINDREL_MODULE_MARCH", "znver3");
    std::string d = make_install("stampcache");
    const std::string runs = d + "/runs.txt";
    const std::string cc = d + "/recomp/tools/bin/tindrel-cc";
    auto write_cc = [&](const char *version, int code) {
        test_write_file(cc, "#!/bin/sh\necho \"$1\" >> '" + runs + "'\necho '" + version +
                                "'\nexit " + std::to_string(code) + "\n");
        fs::permissions(cc, fs::perms::owner_all);
    };
    auto run_count = [&] {
        std::string t = test_read_file(runs);
        return (int)std::count(t.begin(), t.end(), '\n');
    };
    write_cc("cc 1.0", 0);
    const std::string first = recomp_codegen_stamp(d);
    EXPECT_EQ(run_count(), 2); // --version and the -march macros
    EXPECT_EQ(recomp_codegen_stamp(d), first);
    EXPECT_EQ(run_count(), 2) << "a start with a known compiler ran it again";

    // The compiler gone: the folder of the module it built keeps its name (for the -march it
    // answered for only).
    fs::rename(cc, cc + ".away");
    std::string gone = test_capture_stderr([&] { EXPECT_EQ(recomp_codegen_stamp(d), first); });
    EXPECT_NE(gone.find(cc + " is missing: the stamp names it by its last answer"), std::string::npos)
        << gone;
    env.set("TINDREL_MODULE_MARCH", "znver2");
    EXPECT_NE(recomp_codegen_stamp(d), first);
    env.set("TINDREL_MODULE_MARCH", "znver3");
    fs::rename(cc + ".away", cc);
    EXPECT_EQ(run_count(), 2);

    write_cc("cc 2.00", 0); // another size: file times may not move between two quick writes
    const std::string second = recomp_codegen_stamp(d);
    EXPECT_NE(second, first);
    EXPECT_EQ(run_count(), 4);

    write_cc("cc 3.0 broken", 1);
    std::string err = test_capture_stderr([&] { EXPECT_EQ(recomp_codegen_stamp(d), ""); });
    EXPECT_NE(err.find(cc + " --version failed"), std::string::npos) << err;
}

TEST(RecompStamps, RomStampAndNoRecompiler)
{
    std::string d = test_make_dir("rom");
    test_write_file(d + "/PSX.EXE", "exe");
    test_write_file(d + "/level_10.ovl", "ovl");
    EXPECT_EQ(recomp_rom_stamp(d, {"level_10", "missing"}), "fnv1a:" + hex16(fnv("exeovl")));
    EnvGuard env;
    env.set("TINDREL_PSXRECOMP", "");
    EXPECT_EQ(recomp_codegen_stamp(make_install("none")), "");
    char buf[128] = "untouched";
    EXPECT_EQ(recomp_codegen_stamp_text(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "untouched");
}

TEST(RecompToolchain, Lookups)
{
    EnvGuard env;
    std::string d = make_install("tools");
    env.set("TINDREL_CC", "/no/such/cc");
    EXPECT_EQ(recomp_find_compiler(d), "/no/such/cc") << "an unset install place takes TINDREL_CC untested";
    test_write_file(d + "/recomp/tools/bin/tindrel-cc", "");
    EXPECT_EQ(recomp_find_compiler(d), d + "/recomp/tools/bin/tindrel-cc");
    env.set("TINDREL_PSXRECOMP", "");
    EXPECT_EQ(recomp_find_psxrecomp(d), "") << "an empty TINDREL_PSXRECOMP means none";
    env.set("TINDREL_PSXRECOMP", nullptr);
    EXPECT_EQ(recomp_find_psxrecomp(d), d + "/recomp/tools/PSXRecomp");
    env.set("TINDREL_MODULE_MARCH", "None");
    EXPECT_EQ(recomp_module_march(), "None");
}

// A tool that hangs is stopped at its limit with a line naming it, whether it still writes to
// its pipe, closed it, or shares our output.
TEST(RecompToolchain, CommandsHaveATimeLimit)
{
    const struct {
        const char *what;
        std::vector<std::string> argv;
        RecompOutput output;
    } cases[] = {
        {"captured", {"/bin/sleep", "30"}, RECOMP_OUTPUT_CAPTURE},
        {"into the log", {"/bin/sleep", "30"}, RECOMP_OUTPUT_LOG},
        {"output closed", {"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, RECOMP_OUTPUT_CAPTURE},
        {"inherited output", {"/bin/sleep", "30"}, RECOMP_OUTPUT_INHERIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        std::string err = test_capture_stderr(
            [&] { EXPECT_EQ(recomp_run_command(c.argv, c.output, &out, 1), -1); });
        EXPECT_NE(err.find(c.argv[0] + " did not finish within 1 s and was stopped"),
                  std::string::npos) << err;
    }
    EXPECT_EQ(recomp_run_command({"/bin/sh", "-c", "exit 3"}, RECOMP_OUTPUT_CAPTURE, nullptr, 5), 3);
}

TEST(RecompToolchain, CommandsAreArgumentVectors)
{
    std::string out;
    EXPECT_EQ(recomp_run_command({"/bin/sh", "-c", "echo \"$0\" >&2; exit 4", "a b $(x) `y`"},
                                 RECOMP_OUTPUT_CAPTURE, &out),
              4);
    EXPECT_EQ(out, "a b $(x) `y`\n");
    EXPECT_EQ(recomp_run_command({"/no/such/program"}, RECOMP_OUTPUT_CAPTURE, &out), -1);
    std::string err = test_capture_stderr([] {
        EXPECT_EQ(recomp_run_command({"/bin/sh", "-c", "echo to-stdout; echo compiler-error >&2"},
                                     RECOMP_OUTPUT_LOG),
                  0);
    });
    EXPECT_NE(err.find("compiler-error"), std::string::npos) << err;
    EXPECT_EQ(err.find("to-stdout"), std::string::npos) << err;
}

TEST(RecompManifest, LineReader)
{
    const struct {
        const char *what, *text;
        bool ok;
        size_t overlays;
        int magic0;
        const char *main_sha;
        const char *error = nullptr; // the log line's end, when one names the fault
    } cases[] = {
        {"second block without a name", "sha256 = \"aa\"\n[[overlay]]\nname = \"level_10\"\nmagic = 48\n"
                                        "sha256 = \"bb\"\n[[overlay]]\nmagic = 5\n", true, 1, 48, "aa"},
        {"hex magic reads as 0", "[[overlay]]\nname = \"titlescreen\"\nmagic = 0x30\n", true, 1, 0, ""},
        {"magic without blanks ignored", "[[overlay]]\nname = \"credits\"\nmagic=7\n", true, 1, 0, ""},
        {"indented name ignored", "[[overlay]]\n  name = \"credits\"\n", false, 0, 0, ""},
        {"no overlay block", "sha256 = \"aa\"\n", false, 0, 0, ""},
        {"path in a name refused", "[[overlay]]\nname = \"../../x\"\n", false, 0, 0, ""},
        {"blank in a name refused", "[[overlay]]\nname = \"a b\"\n", false, 0, 0, ""},
        {"unknown level id refused", "[[overlay]]\nname = \"level_16\"\n", false, 0, 0, ""},
        {"an empty name refused", "[[overlay]]\nname = \"credits\"\n[[overlay]]\nname = \"\"\n", false,
         0, 0, "", ": overlay block 2 has an empty name"},
        {"an empty name named again", "[[overlay]]\nname = \"\"\nname = \"credits\"\n", true, 1, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = test_make_dir("manifest") + "/manifest.toml";
        test_write_file(p, c.text);
        RecompManifest m;
        std::string err = test_capture_stderr([&] { ASSERT_EQ(recomp_manifest_read(p, &m), c.ok); });
        if (c.error) {
            EXPECT_NE(err.find(p + c.error), std::string::npos) << err;
        }
        if (!c.ok) continue;
        EXPECT_EQ(m.overlays.size(), c.overlays);
        EXPECT_EQ(m.overlays[0].magic, c.magic0);
        EXPECT_EQ(m.main_sha256, c.main_sha);
    }
}

TEST(RecompManifest, RetailCheckReportsEveryDifference)
{
    std::string d = test_make_dir("retail");
    test_write_file(d + "/PSX.EXE", "modified");
    test_write_file(d + "/level_10.ovl", "x");
    test_write_file(d + "/titlescreen.ovl", "same");
    RecompManifest m;
    m.main_sha256 = std::string(64, '0');
    m.overlays = {{"level_10", 1, std::string(64, '1')},
                  {"titlescreen", 2, recomp_sha256_file_hex(d + "/titlescreen.ovl")},
                  {"credits", 3, "AB"}};
    int count = -1;
    std::string err = test_capture_stderr([&] { count = recomp_retail_check(m, d); });
    EXPECT_EQ(count, 3);
    EXPECT_EQ(err, "[first-boot] NOTE: PSX.EXE differs from the retail binary\n"
                   "[first-boot] NOTE: level_10 differs from the retail binary\n"
                   "[first-boot] NOTE: credits differs from the retail binary\n"
                   "[first-boot] WARNING: 3 of 4 game binaries are modified (romhack?). "
                   "Recompiling with retail metadata — best effort; report stub-miss warnings if "
                   "the game misbehaves.\n");
}

namespace {

// A plain 2048-byte-sector image: a minimal ISO 9660 volume made by genisoimage with the boot
// file, then a WAD table at LBA 37 and overlay sectors written over the image past its end.
std::string make_wad_disc(const std::string &dir, int bad_offset_for_level_11)
{
    std::string tree = dir + "/tree";
    test_write_file(tree + "/KLTV_506.13", "boot executable");
    std::string iso = dir + "/disc.iso";
    auto r = test_run({"/usr/bin/genisoimage", "-quiet", "-o", iso, tree}, test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::string img = test_read_file(iso);
    if (img.size() < 60 * 2048) img.resize(60 * 2048, '\0');
    std::string table(2048, '\0');
    auto put = [&](size_t at, uint32_t off, uint32_t size) {
        for (int i = 0; i < 4; i++) {
            table[at + i] = (char)(off >> (8 * i));
            table[at + 4 + i] = (char)(size >> (8 * i));
        }
    };
    put(72, 2048, 5000);                        // level_10: three sectors, 5000 bytes
    put(72 + 16, bad_offset_for_level_11, 100); // level_11
    put(16, 4 * 2048, 10);                      // titlescreen
    memcpy(&img[37 * 2048], table.data(), 2048);
    for (size_t i = 0; i < 3 * 2048; i++) img[38 * 2048 + i] = (char)('a' + i % 26);
    memcpy(&img[41 * 2048], "TITLEDATA!", 10);
    test_write_file(iso, img);
    return iso;
}

} // namespace

TEST(RecompExtract, CarvesOverlaysAndCountsFailures)
{
    std::string dir = test_make_dir("extract");
    std::string disc = make_wad_disc(dir, 4 * 2048);
    std::string out = dir + "/out";
    std::string err = test_capture_stderr([&] { EXPECT_EQ(extract_recomp_inputs(disc.c_str(), out.c_str()), 0); });
    EXPECT_NE(err.find("recomp inputs: PSX.EXE + 3/3 overlays -> " + out), std::string::npos) << err;
    EXPECT_EQ(test_read_file(out + "/PSX.EXE"), "boot executable");
    std::string l10 = test_read_file(out + "/level_10.ovl");
    ASSERT_EQ(l10.size(), 5000u);
    EXPECT_EQ(l10[4999], (char)('a' + 4999 % 26));
    EXPECT_EQ(test_read_file(out + "/titlescreen.ovl"), "TITLEDATA!");
    EXPECT_FALSE(fs::exists(out + "/credits.ovl"));

    std::string dir2 = test_make_dir("extract-bad");
    std::string bad = make_wad_disc(dir2, 0x801);
    err = test_capture_stderr([&] { EXPECT_EQ(extract_recomp_inputs(bad.c_str(), (dir2 + "/out").c_str()), -1); });
    EXPECT_NE(err.find("level_11.ovl: unaligned WAD offset 0x801"), std::string::npos) << err;
    EXPECT_NE(err.find("carve failed: level_11"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir2 + "/out/level_10.ovl")) << "the other overlays are still written";
    EXPECT_NE(err.find("2/3 overlays"), std::string::npos);

    err = test_capture_stderr([] { EXPECT_EQ(extract_recomp_inputs(nullptr, "x"), -1); });
    EXPECT_EQ(err, "extract-recomp-inputs: needs --disc and a directory\n");
}

// The credits overlay is on the disc when its WAD entry has a size: the test disc has none until
// its entry is filled; no disc at all is an error, not a disc without credits.
TEST(RecompExtract, TheCreditsEntryTellsWhetherTheDiscHasCredits)
{
    const std::string dir = test_make_dir("extract-credits");
    const std::string disc = make_wad_disc(dir, 4 * 2048);
    EXPECT_EQ(extract_wad_has_credits(disc.c_str()), 0);
    std::string img = test_read_file(disc);
    const size_t size_word = 37 * 2048 + EXTRACT_CREDITS_ENTRY + 4;
    img[size_word] = 10;
    test_write_file(disc, img);
    EXPECT_EQ(extract_wad_has_credits(disc.c_str()), 1);
    EXPECT_EQ(extract_wad_has_credits((dir + "/missing.iso").c_str()), -1);
    EXPECT_EQ(extract_wad_has_credits(nullptr), -1);
    EXPECT_EQ(extract_wad_has_credits(""), -1);
}

// A disk that fills up names the file and the system's reason (/dev/full answers every write
// with ENOSPC).
TEST(RecompExtract, AFullDiskNamesTheFile)
{
    std::string dir = test_make_dir("full");
    std::string disc = make_wad_disc(dir, 4 * 2048);
    const struct {
        const char *file;
    } cases[] = {{"PSX.EXE"}, {"level_10.ovl"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string out = test_make_dir("full-out");
        fs::create_symlink("/dev/full", out + "/" + c.file);
        std::string err = test_capture_stderr(
            [&] { EXPECT_EQ(extract_recomp_inputs(disc.c_str(), out.c_str()), -1); });
        EXPECT_NE(err.find("cannot write " + out + "/" + c.file + ": No space left on device"),
                  std::string::npos) << err;
    }
}
