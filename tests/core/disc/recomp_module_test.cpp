// The game module loader: test modules compiled here with the host C compiler from the
// module's own sources (recomp/src) and a small guest, accepted or refused by the loader;
// and the program's export set against what the modules may link.
#include "core/disc/recomp_module.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_runtime.h"
#include "tests/support/test_env.h"
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *const GUEST_FUNCS[] = {
    "800168DC", "80017FE4", "800181AC", "80018880", "800189F0", "800190D4", "8001C694",
    "8001ED5C", "8001F798", "80020F34", "80022A2C", "80023AC4", "800258F0", "80034358",
    "8003DFA4", "8004EBA8", "8004F000", "8004F4BC", "8004FEA0", "80050240", "80050BE0",
    "800573C8", "800580F4", "800584C4", "80058864", "80058D64", "80059A48", "80059F8C"};

// One compiled guest body stands for every required function: the linker script names it 28
// times. The main-executable dispatch knows two addresses; the overlay knows one.
const char GUEST_C[] = R"(#include "psx_runtime_internal.h"
void guest_body(CPUState *cpu)
{
    if (psx_override_dispatch(cpu, 0x800168DCu)) return;
    cpu->gpr[2] = 0x600Du;
}
int psx_dispatch_main_exe(CPUState *cpu, uint32_t addr)
{
    if (addr == 0x800168DCu) { guest_body(cpu); return 1; }
    if (addr == 0x80010000u) { call_by_address(cpu, 0x80400040u); cpu->gpr[3] = 0x3333u; return 1; }
    return 0;
}
int psx_dispatch_ovl_a(CPUState *cpu, uint32_t addr)
{
    if (addr != 0x8007AA40u) return 0;
    cpu->gpr[2] = 0x0A0Au;
    return 1;
}
)";
const char TABLE_C[] = R"(#include "kelto_overlay_table.h"
extern int psx_dispatch_ovl_a(CPUState* cpu, uint32_t addr);
const kelto_overlay_entry_t kelto_overlay_table[] = {
    { 48, "ovl_a", psx_dispatch_ovl_a },
};
const size_t kelto_overlay_table_count = sizeof(kelto_overlay_table) / sizeof(kelto_overlay_table[0]);
const uint32_t kelto_overlay_window_lo = 0x8007AA38u;
const uint32_t kelto_overlay_window_hi = 0x8008EA38u;
)";
const char ABI2_C[] = R"(#include "psx_runtime_internal.h"
static int d(CPUState *cpu, uint32_t addr) { return psx_dispatch_main_exe(cpu, addr); }
const RecompModuleDescriptor tindrel_game_recomp_module = { 2, "x", "y", d };
)";

struct Built {
    std::string good, abi2, no_desc, missing3, text, other_rom;
    std::string before_text_hooks; // built when the text-moby functions were not yet required
};
Built s_mods;

const std::set<std::string> TEXT_HOOKS = {"80017FE4", "800181AC", "80018880"};

std::string linker_script(size_t skip, const std::set<std::string> &without)
{
    std::string s;
    for (size_t i = skip; i < sizeof GUEST_FUNCS / sizeof *GUEST_FUNCS; i++)
        if (!without.count(GUEST_FUNCS[i]))
            s += std::string("func_") + GUEST_FUNCS[i] + " = guest_body;\n";
    return s;
}

std::string compile(const std::string &dir, const std::string &name, bool main_c,
                    const char *descriptor_c, size_t skip_funcs,
                    const char *rom = "fnv1a:fedcba9876543210",
                    const std::set<std::string> &without = {})
{
    const std::string src = test_source_dir() + "/recomp/src";
    test_write_file(dir + "/guest.c", GUEST_C);
    test_write_file(dir + "/table.c", TABLE_C);
    test_write_file(dir + "/abi2.c", ABI2_C);
    test_write_file(dir + "/" + name + ".ld", linker_script(skip_funcs, without));
    std::vector<std::string> argv = {TD_HOST_CC, "-std=gnu99", "-O2", "-fPIC", "-shared",
                                     "-nostdlib", "-DTINDREL_RECOMP_MODULE_BUILD",
                                     "-DTINDREL_CODEGEN_STAMP=\"fnv1a-0123456789abcdef-O2\"",
                                     std::string("-DTINDREL_ROM_SHA256=\"") + rom + "\"",
                                     "-I" + src, "-o", dir + "/" + name + ".so", dir + "/guest.c",
                                     dir + "/table.c", src + "/overlay_dispatch.c"};
    if (main_c) argv.push_back(src + "/module_main.c");
    if (descriptor_c) argv.push_back(dir + "/" + descriptor_c);
    argv.push_back(dir + "/" + name + ".ld");
    RunResult r = test_run(argv, test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return dir + "/" + name + ".so";
}

std::set<std::string> words_of(const std::string &text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// The export set as the contract lists it: exports.list's names.
std::set<std::string> export_set()
{
    std::set<std::string> out;
    std::istringstream in(test_read_file(test_source_dir() + "/core/runtime/exports.list"));
    for (std::string line; std::getline(in, line);) {
        const size_t semi = line.find(';');
        if (line.rfind("  ", 0) != 0 || semi == std::string::npos) continue;
        out.insert(line.substr(2, semi - 2));
    }
    return out;
}

// Names nm prints for one symbol class of a file, without their version suffix.
std::set<std::string> nm_names(const std::string &file, const char *which)
{
    RunResult r = test_run({"/usr/bin/nm", "-D", which, "--format=just-symbols", file}, test_home());
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::set<std::string> out;
    for (const std::string &w : words_of(r.output)) out.insert(w.substr(0, w.find('@')));
    return out;
}

class RecompModule : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        const std::string dir = test_make_dir("modules");
        s_mods.good = compile(dir, "good", true, nullptr, 0);
        s_mods.abi2 = compile(dir, "abi2", false, "abi2.c", 0);
        s_mods.no_desc = compile(dir, "nodesc", false, nullptr, 0);
        s_mods.missing3 = compile(dir, "missing3", true, nullptr, 3);
        s_mods.other_rom = compile(dir, "otherrom", true, nullptr, 0, "fnv1a:0000000000000001");
        s_mods.before_text_hooks = compile(dir, "beforetext", true, nullptr, 0,
                                           "fnv1a:fedcba9876543210", TEXT_HOOKS);
        s_mods.text = dir + "/kelto1-recomp.so";
        test_write_file(s_mods.text, "this is a text file, not a library\n");
    }
};

TEST_F(RecompModule, GoodModuleAttachesAndRunsThroughCallByAddress)
{
    testing::internal::CaptureStderr();
    ASSERT_EQ(recomp_module_attach(s_mods.good.c_str(), nullptr, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("recomp module registered (codegen=fnv1a-0123456789abcdef-O2 "
                       "rom=fnv1a:fedcba9876543210)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("shared recomp module attached: " + s_mods.good), std::string::npos);
    EXPECT_EQ(recomp_module_missing_exports(), 0);

    CPUState *cpu = psx_cpu_context();
    psx_cpu_reset(cpu);
    call_by_address(cpu, 0x800168DC);
    EXPECT_EQ(cpu->gpr[2], 0x600Du);
    cpu->gpr[2] = 0;
    recomp_call_func_80059F8C(cpu);
    EXPECT_EQ(cpu->gpr[2], 0x600Du);

    // A guest call the module does not know is a counted miss that zeroes v0/v1.
    call_by_address(cpu, 0x80010000);
    EXPECT_EQ(psx_stub_miss_count(0x80400040), 1u);
    EXPECT_EQ(cpu->gpr[3], 0x3333u);

    EXPECT_EQ(recomp_call_get_active_overlay_magic(), 0u);
    call_by_address(cpu, 0x8007AA40);
    EXPECT_EQ(psx_stub_miss_count(0x8007AA40), 1u) << "no overlay active yet";
    recomp_call_set_active_overlay_by_magic(48);
    EXPECT_EQ(recomp_call_get_active_overlay_magic(), 48u);
    ASSERT_NE(recomp_call_overlay_find(48), nullptr);
    EXPECT_STREQ(recomp_call_overlay_find(48)->name, "ovl_a");
    EXPECT_EQ(recomp_call_overlay_find(49), nullptr);
    call_by_address(cpu, 0x8007AA40);
    EXPECT_EQ(cpu->gpr[2], 0x0A0Au);
    recomp_call_set_active_overlay_by_magic(7);
    EXPECT_EQ(recomp_call_get_active_overlay_magic(), 0u);
}

// Each refusal keeps the attached module, its handle and its bound exports.
TEST_F(RecompModule, RefusalsLeaveTheRunningStateUntouched)
{
    ASSERT_EQ(recomp_module_attach(s_mods.good.c_str(), nullptr, 0), 0);
    const RecompModuleDescriptor *before = psx_recomp_module();
    void *handle = recomp_module_handle();
    struct Case {
        const std::string *path;
        const char *reason;
        std::vector<const char *> missing; // in binding order
    } cases[] = {
        {&s_mods.abi2, "was built against a different module ABI", {}},
        {&s_mods.no_desc, "has no tindrel_game_recomp_module descriptor", {}},
        {&s_mods.missing3, "is missing symbols the host needs",
         {"func_800168DC", "func_80017FE4", "func_800181AC"}},
        {&s_mods.before_text_hooks, "is missing symbols the host needs",
         {"func_80017FE4", "func_800181AC", "func_80018880"}},
        {&s_mods.text, "cannot be loaded", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(recomp_module_attach(c.path->c_str(), "disc.cue", 0), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("tindrel: recomp module '" + *c.path + "' " + c.reason +
                           "\n  (shared-linkage build: the module is built separately as "
                           "kelto1-recomp; pass --recomp-module PATH to override)\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("rebuilding"), std::string::npos);
        size_t at = 0, lines = 0;
        for (size_t p = 0; (p = err.find("module is missing symbol ", p)) != std::string::npos; p++)
            lines++;
        for (const char *name : c.missing) {
            const size_t p = err.find(std::string("module is missing symbol ") + name + "\n");
            EXPECT_NE(p, std::string::npos) << name;
            EXPECT_GE(p, at) << "reported in binding order";
            at = p;
        }
        EXPECT_EQ(lines, c.missing.size());
        EXPECT_EQ(psx_recomp_module(), before);
        EXPECT_EQ(recomp_module_handle(), handle);
        CPUState *cpu = psx_cpu_context();
        cpu->gpr[2] = 0;
        recomp_call_func_800168DC(cpu);
        EXPECT_EQ(cpu->gpr[2], 0x600Du);
    }
    const char *reason = nullptr;
    EXPECT_EQ(recomp_module_load(s_mods.missing3.c_str(), &reason), nullptr);
    EXPECT_EQ(recomp_module_missing_exports(), 3);
}

std::string s_build_from; // the module the test builder "builds"
int s_builds;
int copy_builder(const char *disc, const char *path)
{
    s_builds++;
    if (s_build_from.empty()) return -1;
    test_write_file(path, test_read_file(s_build_from));
    return 0;
}

TEST_F(RecompModule, AttachBuildsWhenAbsentOrRefused)
{
    recomp_module_set_builder_for_test(copy_builder);
    const std::string dir = test_make_dir("attach");
    // The builds read no disc (the builder copies a module), but the attach checks it is there.
    test_write_file(dir + "/d.cue", "FILE \"d.bin\" BINARY\n");
    test_write_file(dir + "/d.bin", std::string(2352, '\0'));
    struct Case {
        const char *file;
        const std::string *present; // copied in place before the attach, or null
        const std::string *built;   // what the build produces, or null for a failing build
        const char *disc;      // a name in dir, or null
        int rebuild;
        int result, builds;
        const char *expect;
    } cases[] = {
        {"a.so", nullptr, &s_mods.good, "d.cue", 1, 0, 1,
         "tindrel: building the recomp module from your disc — this happens on first boot"},
        {"b.so", &s_mods.abi2, &s_mods.good, "d.cue", 1, 0, 1,
         "tindrel: the recomp module was built against a different module ABI — rebuilding it "
         "from your disc\n"},
        {"c.so", &s_mods.abi2, &s_mods.good, "d.cue", 0, -1, 0,
         "' was built against a different module ABI\n"},
        {"d.so", nullptr, &s_mods.good, nullptr, 1, -1, 0, "' is not there\n"},
        {"e.so", nullptr, nullptr, "d.cue", 1, -1, 1, "' could not be rebuilt\n"},
        // A disc that is not there is named; nothing is built.
        {"h.so", nullptr, &s_mods.good, "gone.cue", 1, -1, 0,
         "[error] disc: no disc image at --disc {dir}/gone.cue (tried: {dir}/gone.cue)\n"},
        {"i.so", &s_mods.abi2, &s_mods.good, "gone.cue", 1, -1, 0,
         "[error] disc: no disc image at --disc {dir}/gone.cue (tried: {dir}/gone.cue)\n"},
        // Built before the text-moby functions were required: rebuilt from the disc.
        {"g.so", &s_mods.before_text_hooks, &s_mods.good, "d.cue", 1, 0, 1,
         "tindrel: the recomp module is missing symbols the host needs — rebuilding it from your "
         "disc\n"},
        // Built from the disc just now and still short of functions: the disc is at fault.
        {"f.so", nullptr, &s_mods.missing3, "d.cue", 1, -1, 1,
         "' is missing symbols the host needs: it was built from your disc just now, so the "
         "disc image looks damaged (some of its game code does not translate; the log names the "
         "functions). Make a new image of the disc, or pass --recomp-module PATH\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        if (c.present) test_write_file(path, test_read_file(*c.present));
        s_build_from = c.built ? *c.built : "";
        s_builds = 0;
        testing::internal::CaptureStderr();
        const std::string disc_path = c.disc ? dir + "/" + c.disc : "";
        EXPECT_EQ(recomp_module_attach(path.c_str(), c.disc ? disc_path.c_str() : nullptr, c.rebuild),
                  c.result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s_builds, c.builds);
        std::string expect = c.expect;
        for (size_t at; (at = expect.find("{dir}")) != std::string::npos;) expect.replace(at, 5, dir);
        EXPECT_NE(err.find(expect), std::string::npos) << err;
        EXPECT_EQ(err.find("no disc image") != std::string::npos, strcmp(c.disc ? c.disc : "", "gone.cue") == 0)
            << err;
        if (c.result == 0) {
            EXPECT_NE(err.find("shared recomp module attached: " + path), std::string::npos);
        }
    }
    recomp_module_set_builder_for_test(nullptr);
}

namespace {
const char *s_disc_rom; // what the disc's code hashes to; null: it cannot be read
int s_rom_asks;
int fake_rom_stamper(const char *, char *out, size_t size)
{
    s_rom_asks++;
    if (!s_disc_rom) return -1;
    snprintf(out, size, "%s", s_disc_rom);
    return 0;
}
} // namespace

// A module translated from other game code than the disc holds is rebuilt, or refused naming
// both stamps; a disc whose code cannot be read compares nothing.
TEST_F(RecompModule, AttachComparesTheRomStamp)
{
    recomp_module_set_builder_for_test(copy_builder);
    recomp_module_set_rom_stamper_for_test(fake_rom_stamper);
    const std::string dir = test_make_dir("rom");
    test_write_file(dir + "/d.cue", "FILE \"d.bin\" BINARY\n");
    test_write_file(dir + "/d.bin", std::string(2352, '\0'));
    const std::string disc = dir + "/d.cue";
    const char GOOD[] = "fnv1a:fedcba9876543210", OTHER[] = "fnv1a:0000000000000001";
    const std::string both = "was built from other game code (module rom=fnv1a:fedcba9876543210, "
                             "disc rom=fnv1a:0000000000000001)";
    struct Case {
        const char *file;
        const char *disc;
        const char *disc_rom;
        int rebuild;
        const std::string *built;
        int result, builds, asks;
        std::string expect;
    } cases[] = {
        {"same.so", "d.cue", GOOD, 1, nullptr, 0, 0, 1, "shared recomp module attached"},
        {"rebuilt.so", "d.cue", OTHER, 1, &s_mods.other_rom, 0, 1, 1,
         "tindrel: the recomp module " + both + " — rebuilding it from your disc\n"},
        {"refused.so", "d.cue", OTHER, 0, nullptr, -1, 0, 1, "' " + both + "\n"},
        {"still.so", "d.cue", OTHER, 1, &s_mods.good, -1, 1, 1, "' " + both + "\n"},
        {"unread.so", "d.cue", nullptr, 1, nullptr, 0, 0, 1, "shared recomp module attached"},
        {"nodisc.so", nullptr, OTHER, 0, nullptr, 0, 0, 0, "shared recomp module attached"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir + "/" + c.file;
        test_write_file(path, test_read_file(s_mods.good));
        s_build_from = c.built ? *c.built : "";
        s_builds = 0;
        s_rom_asks = 0;
        s_disc_rom = c.disc_rom;
        testing::internal::CaptureStderr();
        EXPECT_EQ(recomp_module_attach(path.c_str(), c.disc ? disc.c_str() : nullptr, c.rebuild), c.result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s_builds, c.builds);
        EXPECT_EQ(s_rom_asks, c.asks) << "the disc's code is read once per attach";
        EXPECT_NE(err.find(c.expect), std::string::npos) << err;
        if (c.result == 0 && c.built) {
            EXPECT_NE(err.find("rom=fnv1a:0000000000000001)"), std::string::npos) << err;
        }
    }
    recomp_module_set_rom_stamper_for_test(nullptr);
    recomp_module_set_builder_for_test(nullptr);
}

namespace {
std::atomic<int> s_slow_builds;
// A build that takes a while and installs its result by a rename, as the real link does.
int slow_builder(const char *, const char *path)
{
    s_slow_builds++;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string tmp = std::string(path) + ".tmp-" + std::to_string(s_slow_builds.load());
    test_write_file(tmp, "module " + std::to_string(s_slow_builds.load()));
    fs::rename(tmp, path);
    return 0;
}
} // namespace

// Starts that find the module missing (or refused) at the same moment build it once: the others
// wait on the folder's lock and take its result, and nobody builds over it again.
TEST_F(RecompModule, ConcurrentBuildsOfOneModuleBuildOnce)
{
    recomp_module_set_builder_for_test(slow_builder);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        const std::string dir = test_make_dir("together");
        const std::string path = dir + "/modules/stamp/kelto1-recomp.so";
        // Even rounds: nothing there; odd rounds: a refused module every start saw.
        if (round % 2) test_write_file(path, "refused");
        s_slow_builds = 0;
        RecompBuildContext ctx[3];
        int rc[3] = {-9, -9, -9};
        std::vector<std::thread> starts;
        for (int i = 0; i < 3; i++) {
            ctx[i] = {"d.cue", path.c_str(), {}};
            recomp_module_identity(path.c_str(), ctx[i].seen, sizeof ctx[i].seen);
        }
        for (int i = 0; i < 3; i++) starts.emplace_back([&, i] { rc[i] = recomp_build_task(&ctx[i]); });
        for (auto &t : starts) t.join();
        EXPECT_EQ(s_slow_builds.load(), 1);
        for (int i = 0; i < 3; i++) EXPECT_EQ(rc[i], 0);
        EXPECT_EQ(test_read_file(path), "module 1");
    }
    recomp_module_set_builder_for_test(nullptr);
}

// The default module lives beside the program; a planted file in the working directory is
// never looked at. A bare name the user gives means the file in the working directory (the
// one the presence check read), not a search of the system's library folders.
TEST_F(RecompModule, ModuleLocations)
{
    char path[4096];
    ASSERT_EQ(recomp_module_default_path(path, sizeof path), 0);
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(std::string(path), test_binary_dir() + "/tests/core/disc/kelto1-recomp.so");

    const std::string planted = test_make_dir("cwd");
    test_write_file(planted + "/kelto1-recomp.so", test_read_file(s_mods.good));
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(planted);
    testing::internal::CaptureStderr();
    const int r = recomp_module_attach(nullptr, nullptr, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    test_write_file(planted + "/bare-good.so", test_read_file(s_mods.good));
    EXPECT_EQ(recomp_module_attach("bare-good.so", nullptr, 0), 0);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find("tindrel: recomp module '" + std::string(path) + "' is not there"),
              std::string::npos)
        << err;
}

TEST_F(RecompModule, ModulesImportOnlyTheProgramsExports)
{
    const std::set<std::string> exports = export_set();
    for (const std::string *m : {&s_mods.good, &s_mods.missing3}) {
        for (const std::string &u : nm_names(*m, "--undefined-only"))
            EXPECT_TRUE(exports.count(u)) << *m << " imports " << u;
    }
}

TEST(ProgramExports, EqualTheExportSet)
{
    const std::set<std::string> exports = export_set();
    EXPECT_EQ(exports.size(), 437u);
    // Every GTE command's own entry the compiled code may call.
#define EXPECT_GTE_ENTRY(code, name) EXPECT_TRUE(exports.count("gte_" #name)) << #name;
    PSX_GTE_COMMANDS(EXPECT_GTE_ENTRY)
#undef EXPECT_GTE_ENTRY
    // The list covers the SDK list of the module headers, entry by entry.
    std::istringstream in(test_read_file(test_source_dir() + "/recomp/src/psyq_list.h"));
    int sdk = 0;
    for (std::string line; std::getline(in, line);) {
        std::string name;
        if (line.rfind("PSYQ_NAME(", 0) == 0) name = "psyq_" + line.substr(10, line.size() - 11);
        if (line.rfind("PSYQ_FUNC(", 0) == 0) name = "psyq_func_" + line.substr(10, 8);
        if (line.rfind("PSYQ_DATA(", 0) == 0) name = "psyq_D_" + line.substr(10, 8);
        if (name.empty()) continue;
        sdk++;
        EXPECT_TRUE(exports.count(name)) << name;
    }
    EXPECT_EQ(sdk, 390);
    const std::string program = test_program_path();
    const std::set<std::string> defined = nm_names(program, "--defined-only");
    for (const std::string &name : exports) EXPECT_TRUE(defined.count(name)) << name;
#ifdef TD_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime adds its own exports to every program";
#endif
    // Beyond the set the linker may only add its section markers and names the program shares
    // with its own shared libraries (imported by them, or C++ inline definitions they also
    // hold, which must resolve to one copy).
    std::set<std::string> imported = {"_edata", "_end", "__bss_start"};
    RunResult ldd = test_run({"/usr/bin/ldd", program}, test_home());
    ASSERT_EQ(ldd.exit_code, 0) << ldd.output;
    for (const std::string &w : words_of(ldd.output))
        if (w[0] == '/')
            for (const char *which : {"--undefined-only", "--defined-only"})
                for (const std::string &u : nm_names(w, which)) imported.insert(u);
    for (const std::string &name : defined)
        EXPECT_TRUE(exports.count(name) || imported.count(name)) << "exported: " << name;
}

} // namespace
