// A portable copy of the program, its demo entry built once, handed hostile files and values:
// mods whose ids are not their folders', a library entry whose built module lies behind a
// link, a missing bundled compiler (with its last answer on record or not), a second broken
// meta.toml, movies of another run, option and configuration values out of their range, pace
// logs that are no files or carry terminal escapes, and a shader folder of broken modules under
// the native renderer. Each row names its input, the line expected, the exit code and what
// stays unchanged on disk.
// Pictures land in <build>/test-pictures/reliability-ii.
#include "tests/support/test_env.h"
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The search resumes one character past each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". An empty needle matches at each position and past the end, giving the text's
// length plus one.
int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// What a path holds, to compare before and after a run: a file's bytes, a link's target, a
// folder's entries (names, kinds, contents) in name order; "absent" when there is nothing.
std::string disk_state(const fs::path &path)
{
    // The error_code overloads report trouble through ec instead of throwing, so a path that is
    // missing or cannot be examined gives "absent" rather than ending the test.
    std::error_code ec;
    // symlink_status examines the link itself, where status would follow it. A link put in place
    // of a folder with the same contents therefore gives a different text, and the recursion below
    // cannot leave the tree or loop through a link.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return "absent";
    if (fs::is_symlink(st)) return "link to " + fs::read_symlink(path, ec).string();
    // A FIFO is named by its kind only: opening one for reading blocks until a writer appears, and
    // the FIFO row has no writer.
    if (fs::is_fifo(st)) return "fifo";
    if (fs::is_regular_file(st)) return "file " + test_read_file(path.string());
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; without the sort, two snapshots of an unchanged
    // folder could differ.
    std::sort(names.begin(), names.end());
    std::string out = "folder";
    // Each entry is described by the same function, so a difference at any depth shows in the
    // result. A folder holding one file a with the content x gives "folder", then on a new line
    // "a: file x".
    for (const std::string &n : names) out += "\n" + n + ": " + disk_state(path / n);
    return out;
}

// A ".bk2" of the header text and one pressed row then `bad` rows of a bar alone, made with
// Info-ZIP's zip.
std::string make_movie(const std::string &dir, const std::string &name, const std::string &header,
                       int good, int bad)
{
    // The two members are written to a folder of their own and zip is started there, so the
    // archive stores them as bare names with no folder in front. The caller picks a distinct name
    // for each movie, which keeps their sources and archives apart in the one dir.
    const std::string src = dir + "/" + name + ".src";
    fs::create_directories(src);
    test_write_file(src + "/Header.txt", header);
    std::string log;
    // The good rows come first, then the bad ones, and their sum is the movie's frame count: good
    // 2 and bad 498 make the 500 frames the refusal message counts.
    for (int i = 0; i < good; i++) log += "|    1,...|  128,  128,  128,  128,.........X......|\n";
    for (int i = 0; i < bad; i++) log += "|\n";
    test_write_file(src + "/Input Log.txt", log);
    const std::string bk2 = dir + "/" + name + ".bk2";
    const RunResult z = test_run({"/usr/bin/zip", "-q", bk2, "Header.txt", "Input Log.txt"}, dir, {}, src);
    EXPECT_EQ(z.exit_code, 0) << z.output;
    return bk2;
}

// A pace log ("TDPL" version 2, no records) carrying env as its environment text.
std::string pace_log_with(const std::string &env)
{
    // The header is 64 zero bytes with a few fields filled in, and env follows directly at offset
    // 64. For the 20-byte text used below, offset 8 holds 84 (header and text together), offset 12
    // holds 64 and offset 16 holds 20.
    std::string s(64, '\0');
    // Copies the first n bytes of v as they lie in memory, so the fields come out little-endian
    // only on a little-endian host. The caller must keep at + n within the 64 bytes.
    auto put = [&](size_t at, uint64_t v, size_t n) { memcpy(&s[at], &v, n); };
    memcpy(&s[0], "TDPL", 4);
    put(4, 2, 4);
    put(8, 64 + env.size(), 4);
    put(12, 64, 4);
    put(16, env.size(), 8);
    return s + env;
}

// Building the demo's module is done once for the suite, and the tests share that install through
// the static strings. A test that moves or rewrites part of it has to put it back, or the tests
// after it start from a different library.
class ReliabilityII : public ::testing::Test {
protected:
    // One install whose library holds the demo entry and its built module.
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("reliability-ii");
        s_program = test_install_program(s_home);
        s_bin = fs::path(s_program).parent_path().string();
        s_mods = test_make_dir("reliability-ii-mods");
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "5", "--mods-dir",
                                          s_mods, "--ingest", test_demo_dir() + "/demo.cue"},
                                         s_home, env());
        ASSERT_EQ(first.exit_code, 0) << first.output;
        // Both loops keep the last name they meet, which is enough because a fresh install that
        // ingested one disc has one entry with one stamp folder. s_entry is a full path, while
        // s_stamp is the bare folder name, since the expected messages and the link row need the
        // name alone.
        for (const auto &e : fs::directory_iterator(s_bin + "/library")) s_entry = e.path().string();
        for (const auto &e : fs::directory_iterator(s_entry + "/modules")) s_stamp = e.path().filename().string();
        ASSERT_FALSE(s_stamp.empty()) << first.output;
    }
    static std::vector<std::string> env(void)
    {
        return {"TINDREL_PSYQ_STUB_CONTINUE=1", "SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    }
    // These are static because SetUpTestSuite is static and GoogleTest makes a new fixture object
    // for each test; ordinary members would not survive from the setup to the tests.
    static std::string s_home, s_program, s_bin, s_mods, s_entry, s_stamp;
};
std::string ReliabilityII::s_home, ReliabilityII::s_program, ReliabilityII::s_bin,
    ReliabilityII::s_mods, ReliabilityII::s_entry, ReliabilityII::s_stamp;

// Runs a table of hostile inputs against the one install. For each row the input is made, the path
// to be kept is recorded, the program is run, its exit code, message and the kept path are
// checked, and the input is undone. The rows share the library, so they depend on one another's
// undo; the start after the loop confirms that the install came through unchanged.
TEST_F(ReliabilityII, HostileFilesAndValuesAreRefused)
{
    const std::string work = test_make_dir("reliability-ii-inputs");
    const std::string p = s_program;
    const std::vector<std::string> run5 = {"--headless", "--frame-limit", "5", "--mods-dir", s_mods};
    // Puts a row's own options after the common ones. The shared mods folder is already among
    // them, so rows that need another one use headless_with_mods instead of passing --mods-dir
    // twice.
    auto args = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = {p};
        a.insert(a.end(), run5.begin(), run5.end());
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    auto headless_with_mods = [&](const std::string &mods, std::vector<std::string> extra) {
        std::vector<std::string> a = {p, "--headless", "--frame-limit", "5", "--mods-dir", mods};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // Mods folders, one per row.
    const std::string twin = work + "/mods-twin", longid = work + "/mods-long", zipped = work + "/mods-zip";
    // Both mods claim the id "a", but only the first lives in a folder of that name. The row
    // therefore expects the complaint about b, whichever folder is read first.
    test_write_file(twin + "/a/mod.toml", "[mod]\nid = \"a\"\nversion = \"1\"\n");
    test_write_file(twin + "/b/mod.toml", "[mod]\nid = \"a\"\nversion = \"1\"\n");
    // 300 characters is far over the limit of 63 that the message names, and the message itself
    // must shorten the id to its first 32 characters and "...".
    test_write_file(longid + "/long/mod.toml", "[mod]\nid = \"" + std::string(300, 'x') + "\"\nversion = \"1\"\n");
    test_write_file(work + "/zsrc/zid/mod.toml", "[mod]\nid = \"other\"\nversion = \"1\"\n");
    fs::create_directories(zipped);
    // zip runs inside zsrc so that the archive's paths begin with zid/. The archive and its folder
    // then agree on the name zid, and only the id "other" inside mod.toml disagrees.
    ASSERT_EQ(test_run({"/usr/bin/zip", "-qr", zipped + "/zid.zip", "zid"}, s_home, {}, work + "/zsrc").exit_code, 0);
    // Movies.
    const std::string nes = make_movie(work, "nes", "Platform NES\r\nCore QuickNes\r\n", 1, 0);
    const std::string from_state =
        make_movie(work, "state", "Platform PSX\r\nCore Octoshock\r\nStartsFromSavestate True\r\n", 1, 0);
    // 498 bad rows of 500 are well over the half at which the message says a movie is refused,
    // while the two good rows show that some readable input does not save it.
    const std::string mostly_bad = make_movie(work, "bad", "Platform PSX\r\n", 2, 498);
    // 2147483647 is the largest signed 32-bit value. One row expects it back undamaged in the
    // advice to pass --load-delay, and the next follows that advice and expects the movie to load.
    const std::string long_delay = make_movie(work, "delay", "Platform PSX\r\nLoadDelay 2147483647\r\n", 1, 0);
    // Pace logs for the outside reader.
    const std::string fifo = work + "/fifo.tdpl", escapes = work + "/escapes.tdpl";
    // Nothing ever writes to this FIFO, so a reader that simply opened it would block. The row
    // expects a refusal naming the file type instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The text holds an escape sequence that sets a terminal's title and one that clears its
    // screen. The row expects the control bytes spelled out as \x1b and \x07 in plain characters.
    test_write_file(escapes, pace_log_with("term=\x1b]0;owned\x07\x1b[2J\n"));
    // What the entry's stamp folder, module and meta.toml are before any row.
    const std::string stamp_dir = s_entry + "/modules/" + s_stamp, outside = work + "/outside";
    // Read before any row runs, because the broken meta.toml row overwrites the file and its undo
    // writes these bytes back.
    const std::string meta = test_read_file(s_entry + "/meta.toml");
    // The configuration file sits beside the program and is read at start, so a row that writes it
    // removes it in its undo; left behind, it would change the outcome of the rows that follow.
    const std::string config = s_bin + "/tindrel.toml";
    const std::string cc = s_bin + "/recomp/tools/bin/tindrel-cc";
    const std::string answers = s_bin + "/cache/compiler-version.txt";

    // The rows are built before the first one runs, so argv, line and kept are fixed texts by
    // then. The make and undo functions capture the paths by reference and act on the disk only
    // when the loop calls them.
    const struct Row {
        const char *what;
        std::function<void()> make; // the hostile input
        std::vector<std::string> argv;
        std::string line;
        int exit_code;
        std::string kept;            // stays as it was before the run
        std::function<void()> undo;  // puts the install back for the next row
    } rows[] = {
        {"two folders claim one id", [] {}, headless_with_mods(twin, {}),
         twin + "/b/mod.toml: [mod] id \"a\" is not the name of its folder (or zip) \"b\" — disabled", 0,
         twin + "/b", [] {}},
        {"a 300-character id", [] {}, headless_with_mods(longid, {}),
         longid + "/long/mod.toml: [mod] id \"" + std::string(32, 'x') + "...\" exceeds 63 characters — disabled", 0,
         longid + "/long", [] {}},
        {"--mods zid, whose mod calls itself other", [] {}, headless_with_mods(zipped, {"--mods", "zid"}),
         zipped + "/.unpacked/zid/mod.toml: [mod] id \"other\" is not the name of its folder (or zip) \"zid\" — disabled",
         0, zipped + "/zid.zip", [] {}},
        {"the built module's stamp folder is a link out of the library",
         [&] {
             // The real folder is moved out of the library and a link of the same name takes its
             // place, so the path still resolves and only a check of the link itself can tell. The
             // row keeps the outside folder, which shows that nothing was written through the
             // link. The rename needs both places on one file system.
             fs::create_directories(outside);
             fs::rename(stamp_dir, outside + "/" + s_stamp);
             fs::create_directory_symlink(outside + "/" + s_stamp, stamp_dir);
         },
         args({}), "[library] " + s_entry + " skipped: its modules/" + s_stamp + " is a symbolic link", 3, outside,
         [&] {
             // fs::remove deletes the link and not the folder it points to. It has to come first,
             // because the folder cannot be renamed onto a name the link still holds.
             fs::remove(stamp_dir);
             fs::rename(outside + "/" + s_stamp, stamp_dir);
         }},
        {"the bundled compiler is missing, its module built", [&] { fs::rename(cc, cc + ".away"); }, args({}),
         cc + " is missing: the stamp names it by its last answer", 0, s_entry + "/modules",
         [&] { fs::rename(cc + ".away", cc); }},
        {"the bundled compiler is missing and its last answer is not on record",
         [&] {
             // With both the compiler and its recorded answer gone, the program cannot name the
             // stamp as in the row before, and must fall back to the module already built. Keeping
             // the modules folder shows that no second stamp folder appears.
             fs::rename(cc, cc + ".away");
             fs::rename(answers, answers + ".away");
         },
         args({}),
         cc + " is missing: booting " + stamp_dir + "/kelto1-recomp.so, which it built from the same inputs", 0,
         s_entry + "/modules",
         [&] {
             fs::rename(cc + ".away", cc);
             fs::rename(answers + ".away", answers);
         }},
        {"a second broken meta.toml",
         [&] {
             // meta.toml.broken is already taken, so the newly broken file must be kept as
             // meta.toml.broken1. The row's kept path proves that the earlier copy is not
             // overwritten.
             test_write_file(s_entry + "/meta.toml.broken", "the first one kept");
             test_write_file(s_entry + "/meta.toml", "the second one\x01");
         },
         args({}),
         "[library] " + s_entry + "/meta.toml was unreadable: kept as meta.toml.broken1 and rebuilt from disc.bin", 0,
         s_entry + "/meta.toml.broken",
         [&] {
             // Both kept copies go, and the original bytes replace the meta.toml that the run
             // rebuilt, so later rows do not depend on how the rebuilt one reads.
             fs::remove(s_entry + "/meta.toml.broken");
             fs::remove(s_entry + "/meta.toml.broken1");
             test_write_file(s_entry + "/meta.toml", meta);
         }},
        {"a movie of another platform", [] {}, args({"--bk2", nes}),
         nes + " is a movie of platform \"NES\", not PSX — not loaded", 3, nes, [] {}},
        {"a movie starting from a savestate", [] {}, args({"--bk2", from_state}),
         from_state + " starts from a savestate, which cannot be restored here — not loaded", 3, from_state, [] {}},
        {"a movie of 498 malformed rows in 500", [] {}, args({"--bk2", mostly_bad}),
         "498 of 500 frame(s) are malformed (more than half) — not loaded", 3, mostly_bad, [] {}},
        {"a movie's load delay of 2147483647, read whole", [] {}, args({"--bk2", long_delay}),
         long_delay + " was recorded with a load delay of 2147483647 VBL(s); this run uses 0. Pass --load-delay "
                      "2147483647 to replay it.",
         3, long_delay, [] {}},
        {"the advised load delay is one the option takes", [] {},
         args({"--bk2", long_delay, "--load-delay", "2147483647"}), "loaded 1 frames from " + long_delay, 0,
         long_delay, [] {}},
        {"--render-fps 1e9", [] {}, args({"--render-fps", "1e9"}),
         "tindrel: --render-fps expects a non-negative integer", 3, s_entry + "/meta.toml", [] {}},
        {"--render-fps 1.5e3", [] {}, args({"--render-fps", "1.5e3"}),
         "tindrel: --render-fps expects a non-negative integer", 3, s_entry + "/meta.toml", [] {}},
        {"render_fps = 1e9", [&] { test_write_file(config, "render_fps = 1e9\n"); }, args({}),
         "tindrel: --render-fps expects a non-negative integer", 3, config, [&] { fs::remove(config); }},
        {"--log-level bogus", [] {}, args({"--log-level", "bogus"}),
         "tindrel: --log-level expects TAG:LEVEL[,TAG:LEVEL...] (LEVEL one of trace|debug|info|warn|error, TAG * "
         "for every tag), got: bogus",
         3, s_entry + "/meta.toml", [] {}},
        {"--skip-to-level 999", [] {}, args({"--skip-to-level", "999"}),
         "tindrel: --skip-to-level: unknown level '999'", 3, s_entry + "/meta.toml", [] {}},
        {"--window 99999999x99999999", [] {}, args({"--window", "99999999x99999999"}),
         "tindrel: --window expects each side in 1..16384, got: 99999999x99999999", 3, s_entry + "/meta.toml",
         [] {}},
        {"--aspect 2147483647:1", [] {}, args({"--aspect", "2147483647:1"}),
         "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 2147483647:1", 3, s_entry + "/meta.toml", [] {}},
        {"--aspect 1:100000", [] {}, args({"--aspect", "1:100000"}),
         "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 1:100000", 3, s_entry + "/meta.toml", [] {}},
        {"--aspect 99999999999:1", [] {}, args({"--aspect", "99999999999:1"}),
         "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: 99999999999:1", 3, s_entry + "/meta.toml",
         [] {}},
        {"fov = true", [&] { test_write_file(config, "fov = true\n"); }, args({}),
         "tindrel: config: " + config + " (global): 'fov' expects a number, got: true", 3, config,
         [&] { fs::remove(config); }},
        {"[keys.pad] cross = 5", [&] { test_write_file(config, "[keys.pad]\ncross = 5\n"); }, args({}),
         "tindrel: config: " + config + " (global): [keys.pad] 'cross' must be a string or an array of strings", 3,
         config, [&] { fs::remove(config); }},
        {"pace-dump of a FIFO", [] {}, {PACE_DUMP_BIN, fifo}, "pace-dump: " + fifo + " is not a regular file", 1,
         fifo, [] {}},
        {"pace-dump of terminal escapes", [] {}, {PACE_DUMP_BIN, escapes},
         "environment:\nterm=\\x1b]0;owned\\x07\\x1b[2J\nrecords:\n", 0, escapes, [] {}},
    };
    // The checks in the loop are EXPECTs and not ASSERTs: a failed row must still reach its undo,
    // or the following rows would fail for its reasons.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        r.make();
        // Taken after make, so the hostile input is part of the recorded state and the comparison
        // shows only what the run itself changed.
        const std::string before = disk_state(r.kept);
        const RunResult run = test_run(r.argv, s_home, env());
        EXPECT_EQ(run.exit_code, r.exit_code) << run.output;
        EXPECT_TRUE(has(run.output, r.line)) << run.output;
        EXPECT_EQ(disk_state(r.kept), before) << r.kept;
        // Looks for the raw escape byte. The pace-dump row prints the four characters \x1b, which
        // do not count here, so it can pass both this check and its expected line.
        EXPECT_EQ(occurrences(run.output, "\x1b"), 0) << "a terminal escape reached the output";
        r.undo();
    }
    // The install is as the rows found it: the next start plays its module without building.
    const RunResult after = test_run(args({}), s_home, env());
    EXPECT_EQ(after.exit_code, 0) << after.output;
    // Building again would mean that some undo left the compiler, its recorded answer or the stamp
    // folder different from what the rows found.
    EXPECT_FALSE(has(after.output, "module built")) << after.output;
}

// A shader folder of a truncated module, one of random words and one with another interface:
// the demo plays in the native renderer with the built-in modules, each override refused with
// one line, and its picture is the one the built-in modules draw.
TEST_F(ReliabilityII, BrokenShaderFolderPlaysWithTheBuiltInModules)
{
    const std::string shaders = test_binary_dir() + "/shaders";
    const std::string dir = test_make_dir("reliability-ii-shaders");
    const std::string quad = test_read_file(shaders + "/quad.frag.spv");
    // More than 64 bytes leaves at least 32 after the halving below, enough for SPIR-V's 20-byte
    // header, so the cut falls in the module's body.
    ASSERT_GT(quad.size(), 64u);
    // Dividing by 8 and multiplying by 4 gives about half the size, rounded down to whole 32-bit
    // words: 1004 bytes become 500. The cut module keeps a valid header and a plausible length, so
    // neither of those alone gives it away.
    test_write_file(dir + "/quad.frag.spv", quad.substr(0, quad.size() / 8 * 4));
    // The seed is fixed and the C++ standard defines this generator's sequence, so each run of the
    // test writes the same bytes. 4096 is a multiple of four, so the length is again that of whole
    // words.
    std::mt19937 rng(47);
    std::string random(4096, '\0');
    for (char &c : random) c = (char)rng();
    test_write_file(dir + "/psx_scene.frag.spv", random);
    // This module is well formed but belongs to another shader. It gets past a check of the format
    // and has to be refused for its interface, here the push constants.
    test_write_file(dir + "/blit.frag.spv", test_read_file(shaders + "/psx_sample.frag.spv"));

    const std::string pictures = test_binary_dir() + "/test-pictures/reliability-ii";
    fs::create_directories(pictures);
    // Runs the demo once and leaves its picture of frame 100 under the given stem. Both calls
    // share every option except the stem and the extra environment, so a difference between the
    // pictures can be laid to the shader folder.
    auto play = [&](const std::string &stem, const std::vector<std::string> &extra_env) {
        // A picture left by an earlier test run would otherwise be loaded and compared if this run
        // wrote none. Removing a file that does not exist is no error.
        fs::remove(pictures + "/" + stem + "-100-vk.png");
        std::vector<std::string> e = env();
        e.insert(e.end(), extra_env.begin(), extra_env.end());
        // Presents at the game's own rate, so the two pictures are the same canonical frame and
        // not in-between presents of their own moments (the title's star turns).
        return test_run({s_program, "--renderer", "vk", "--perf-stats", "off", "--version-osd", "off", "--window", "640x480", "--frame-limit", "120", "--render-fps", "30",
                         "--mods-dir", s_mods, "--screenshot-on-frame", "100", "--screenshot-output",
                         pictures + "/" + stem + "-{n}.png"},
                        s_home, e);
    };
    const RunResult broken = play("overrides", {"TINDREL_SHADER_DIR=" + dir});
    ASSERT_EQ(broken.exit_code, 0) << broken.output;
    const struct {
        const char *file, *reason;
    } refusals[] = {
        {"quad.frag.spv", "not valid SPIR-V: "},
        {"psx_scene.frag.spv", "not valid SPIR-V: "},
        {"blit.frag.spv", "uses push constants and the built-in has none"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.file);
        // Counts every message about the file, refused or not, so a module reported twice fails
        // here even though the check below would be satisfied.
        EXPECT_EQ(occurrences(broken.output, "[rhi/vk] TINDREL_SHADER_DIR: " + dir + "/" + r.file), 1)
            << broken.output;
        EXPECT_TRUE(has(broken.output, "[rhi/vk] TINDREL_SHADER_DIR: " + dir + "/" + r.file + " refused (" +
                                           r.reason))
            << broken.output;
    }
    EXPECT_FALSE(has(broken.output, "[rhi/vk] validation:")) << broken.output;
    // The picture comparison says something about the native renderer only if the run with the
    // broken folder really displayed through it.
    EXPECT_FALSE(has(broken.output, "native display unavailable")) << broken.output;

    const RunResult builtin = play("builtin", {});
    ASSERT_EQ(builtin.exit_code, 0) << builtin.output;
    int w[2] = {}, h[2] = {}, n = 0;
    unsigned char *px[2] = {};
    const char *stems[2] = {"overrides", "builtin"};
    for (int i = 0; i < 2; i++) {
        // The last argument asks for three channels, so each buffer holds width * height * 3 bytes
        // whatever the PNG stores; n merely receives the file's own channel count.
        px[i] = stbi_load((pictures + "/" + stems[i] + "-100-vk.png").c_str(), &w[i], &h[i], &n, 3);
        ASSERT_NE(px[i], nullptr) << stems[i];
    }
    // The loop below measures both buffers by the first picture's size, so unequal sizes must stop
    // the test before it reads past the end of the smaller one.
    ASSERT_EQ(w[0], w[1]);
    ASSERT_EQ(h[0], h[1]);
    size_t differ = 0;
    // Each comparison adds 0 or 1, so differ counts channel bytes and not pixels; a 640x480
    // picture has 921600 of them. The cast makes the multiplication run in size_t.
    for (size_t i = 0; i < (size_t)w[0] * h[0] * 3; i++) differ += px[0][i] != px[1][i];
    EXPECT_EQ(differ, 0u) << "the refused overrides changed the picture";
    for (unsigned char *p : px) stbi_image_free(p);
}

} // namespace
