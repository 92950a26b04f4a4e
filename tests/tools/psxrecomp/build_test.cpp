// tests/tools/psxrecomp/build_test.cpp: the first-boot build's use of PSXRecomp, end to end on a
// cross-compiled executable whose linker script puts 28 small functions at the addresses of the
// module's required exports, and on an overlay image: the two translation command lines as the
// build runs them, the dispatch renaming, the overlay table, the compile with the build's flags
// and the link into a module, which the program's loader then accepts and runs.
#include "core/disc/recomp_module.h"
#include "core/runtime/memory.h"
#include "tests/tools/psxrecomp/mips_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

unsigned s_counted;
uint32_t counting_read32(CPUState *cpu, uint32_t addr)
{
    s_counted++;
    return psx_read32(cpu, addr);
}
void counting_write32(CPUState *cpu, uint32_t addr, uint32_t value)
{
    s_counted++;
    psx_write32(cpu, addr, value);
}

const char *const REQUIRED[28] = {
    "800168DC", "80017FE4", "800181AC", "80018880", "800189F0", "800190D4", "8001C694",
    "8001ED5C", "8001F798", "80020F34", "80022A2C", "80023AC4", "800258F0", "80034358",
    "8003DFA4", "8004EBA8", "8004F000", "8004F4BC", "8004FEA0", "80050240", "80050BE0",
    "800573C8", "800580F4", "800584C4", "80058864", "80058D64", "80059A48", "80059F8C"};

const uint32_t SDK_CDREAD = 0x8005C000u;

std::string main_exe_source(void)
{
    std::string s = "volatile unsigned sink;\n";
    for (const char *a : REQUIRED)
        s += std::string("__attribute__((section(\".text.f") + a + "\"), noinline)) void f_" + a +
             "(void) { sink += 0x" + a + "u & 0xFFFFu; }\n";
    s += R"(
__attribute__((section(".text.sdk"), noinline)) int CdRead(int a) { return a + (int)sink; }
__attribute__((section(".text.start"))) void __start(void)
{
    f_800168DC();
    f_80059F8C();
    sink = (unsigned)CdRead(3);
    __asm__ volatile(".globl cone_site\ncone_site:\n  subu $2, $4, $5\n" ::: "$2");
    for (;;) {}
}
)";
    return s;
}

std::string main_exe_ldscript(void)
{
    std::string s = "ENTRY(__start)\nSECTIONS {\n  . = 0x80010000;\n  .text.start : { *(.text.start) }\n"
                    "  .text : { *(.text) }\n";
    for (const char *a : REQUIRED)
        s += std::string("  . = 0x") + a + ";\n  .f" + a + " : { *(.text.f" + a + ") }\n";
    s += "  . = 0x8005C000;\n  .sdk : { *(.text.sdk) }\n  .rodata : { *(.rodata*) }\n"
         "  .data : { *(.data*) *(.sdata*) }\n  .bss : { *(.bss*) *(.sbss*) *(COMMON) }\n"
         "  /DISCARD/ : { *(.reginfo) *(.MIPS.*) *(.pdr) *(.gnu.attributes) *(.comment) *(.note*) }\n}\n";
    return s;
}

const char OVERLAY_S[] = R"(.set noreorder
.text
  .word 48
.globl ovl_main
ovl_main:
  addiu $29, $29, -8
  sw $31, 4($29)
  jal ovl_helper
  nop
  jal 0x800168DC
  nop
  lw $31, 4($29)
  addiu $29, $29, 8
  jr $31
  nop
ovl_helper:
  jr $31
  addiu $2, $2, 1
)";

const char OVERLAY_LD[] = "ENTRY(ovl_main)\nSECTIONS {\n  . = 0x8007AA38;\n  .text : { *(.text) }\n"
                          "  /DISCARD/ : { *(.reginfo) *(.MIPS.*) *(.pdr) *(.gnu.attributes) }\n}\n";

std::map<std::string, uint32_t> symbols(const std::string &elf)
{
    std::map<std::string, uint32_t> m;
    RunResult nm = test_run({"/usr/bin/mipsel-linux-gnu-nm", elf}, test_home());
    std::istringstream in(nm.output);
    std::string addr, type, sym;
    while (in >> addr >> type >> sym)
        m[sym] = (uint32_t)std::stoul(addr, nullptr, 16);
    return m;
}

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// The build's whole-identifier rename.
void rename_identifier(const std::string &path, const std::string &from, const std::string &to)
{
    const std::string in = test_read_file(path);
    auto ident = [](char c) { return isalnum((unsigned char)c) || c == '_'; };
    std::string out;
    for (size_t i = 0; i < in.size();) {
        if (in.compare(i, from.size(), from) == 0 && (i == 0 || !ident(in[i - 1])) &&
            (i + from.size() == in.size() || !ident(in[i + from.size()]))) {
            out += to;
            i += from.size();
        } else {
            out += in[i++];
        }
    }
    test_write_file(path, out);
}

TEST(PsxRecompBuild, FirstBootCommandLinesGiveAModuleTheLoaderAccepts)
{
    const std::string work = test_make_dir("firstboot");
    const std::string B = work + "/build", R = work + "/recomp", src = recomp_src_dir();
    fs::create_directories(B + "/inputs");
    fs::create_directories(B + "/gen");
    fs::create_directories(B + "/obj");
    fs::create_directories(R + "/manifest");

    MipsProgram exe = mips_build_c(work, "main", main_exe_source(), "", main_exe_ldscript());
    ASSERT_TRUE(exe.ok) << exe.log;
    auto sym = symbols(exe.elf);
    for (const char *a : REQUIRED)
        ASSERT_EQ(sym[std::string("f_") + a], (uint32_t)std::stoul(a, nullptr, 16)) << a;
    ASSERT_EQ(sym["CdRead"], SDK_CDREAD);
    fs::copy_file(exe.exe, B + "/inputs/PSX.EXE");
    MipsProgram ovl = mips_build_asm(work, "ovl", OVERLAY_S, OVERLAY_LD);
    ASSERT_TRUE(ovl.ok) << ovl.log;
    ASSERT_TRUE(mips_flat_binary(ovl.elf, B + "/inputs/ovl.ovl"));
    const uint32_t ovl_main = symbols(ovl.elf)["ovl_main"];

    test_write_file(R + "/manifest/psyq.toml",
                    "[functions]\nCdRead = " + hex(SDK_CDREAD) + "\nVSync = 0x8005C100\n");
    std::string funcs = "# the required exports\n";
    for (const char *a : REQUIRED)
        funcs += std::string("0x") + a + "\n";
    test_write_file(R + "/manifest/main_exe.funcs.txt", funcs);
    test_write_file(R + "/manifest/ovl.funcs.txt", hex(ovl_main) + "\n");
    test_write_file(R + "/manifest/channel_sites.txt",
                    hex(sym["cone_site"]) + " psx_runtime_cone_widen_permoby v0 a0 a1 a2 a3\n");

    // The build's two translation commands (main executable, then the overlay), as argument
    // vectors.
    const std::string rc = psxrecomp_path();
    RunResult main_run = test_run({rc, B + "/inputs/PSX.EXE", "--output-dir=" + B + "/gen",
                                   "--external-symbols=" + R + "/manifest/psyq.toml", "--external-prefix=psyq_",
                                   "--extra-funcs=" + R + "/manifest/main_exe.funcs.txt",
                                   "--channel-sites=" + R + "/manifest/channel_sites.txt", "--skip-on-error"},
                                  test_home());
    ASSERT_EQ(main_run.exit_code, 0) << main_run.output;
    RunResult ovl_run = test_run({rc, B + "/inputs/ovl.ovl", "--raw-bin", "--load-addr=0x8007AA38",
                                  "--output-stem=ovl.bin", "--output-dir=" + B + "/gen",
                                  "--external-symbols=" + R + "/manifest/psyq.toml", "--external-prefix=psyq_",
                                  "--func-prefix=func_ovl_", "--extra-funcs=" + R + "/manifest/ovl.funcs.txt",
                                  "--skip-on-error"},
                                 test_home());
    ASSERT_EQ(ovl_run.exit_code, 0) << ovl_run.output;

    // Only the two dispatch files name psx_dispatch_compiled; SDK calls use the prefix.
    std::vector<std::string> gen_c;
    for (const auto &e : fs::directory_iterator(B + "/gen")) {
        const std::string name = e.path().filename().string(), text = test_read_file(e.path().string());
        if (e.path().extension() == ".c")
            gen_c.push_back(name);
        const bool dispatch = name == "PSX.EXE_dispatch.c" || name == "ovl.bin_dispatch.c";
        EXPECT_EQ(text.find("psx_dispatch_compiled") != std::string::npos, dispatch) << name;
        if (text.find("CdRead(") != std::string::npos && !dispatch) {
            EXPECT_NE(text.find("psyq_CdRead(cpu);"), std::string::npos) << name;
        }
        if (name.compare(0, 8, "ovl.bin_") == 0 && e.path().extension() == ".c" && !dispatch &&
            name != "ovl.bin_helpers.c") {
            EXPECT_NE(text.find("call_by_address(cpu, 0x800168DCu);"), std::string::npos) << name;
        }
    }
    ASSERT_TRUE(fs::exists(B + "/gen/PSX.EXE_dispatch.c"));
    ASSERT_TRUE(fs::exists(B + "/gen/ovl.bin_dispatch.c"));
    rename_identifier(B + "/gen/PSX.EXE_dispatch.c", "psx_dispatch_compiled", "psx_dispatch_main_exe");
    rename_identifier(B + "/gen/ovl.bin_dispatch.c", "psx_dispatch_compiled", "psx_dispatch_ovl");
    test_write_file(B + "/gen/kelto_overlay_table.c",
                    "/* AUTO-GENERATED by the first-boot module build \xE2\x80\x94 do not edit. */\n"
                    "#include \"kelto_overlay_table.h\"\n\n"
                    "extern int psx_dispatch_ovl(CPUState* cpu, uint32_t addr);\n"
                    "\nconst kelto_overlay_entry_t kelto_overlay_table[] = {\n"
                    "    { 48, \"ovl\", psx_dispatch_ovl },\n"
                    "};\nconst size_t kelto_overlay_table_count = sizeof(kelto_overlay_table) / "
                    "sizeof(kelto_overlay_table[0]);\nconst uint32_t kelto_overlay_window_lo = 0x8007AA38u;\n"
                    "const uint32_t kelto_overlay_window_hi = 0x8008EA38u;\n");

    // The compile of every file with the build's flags, module_main.c with the stamps; the link.
    // -fPIC is what the toolchain's wrapper adds for a shared object on this platform.
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(B + "/gen"))
        if (e.path().extension() == ".c")
            files.push_back(e.path().string());
    files.push_back(src + "/overlay_dispatch.c");
    files.push_back(src + "/module_main.c");
    std::string rsp;
    for (const std::string &f : files) {
        const std::string name = fs::path(f).filename().string(), obj = B + "/obj/" + name + ".o";
        std::vector<std::string> argv = {"/usr/bin/cc", "-c", "-O2", "-DTINDREL_RECOMP_MODULE_BUILD", "-w",
                                         "-std=gnu99", "-I" + src, "-fPIC", "-fvisibility=hidden"};
        if (name == "module_main.c") {
            argv.push_back("-DTINDREL_CODEGEN_STAMP=\"fnv1a-0123456789abcdef-O2\"");
            argv.push_back("-DTINDREL_ROM_SHA256=\"fnv1a:0123456789abcdef\"");
        }
        argv.insert(argv.end(), {"-o", obj, f});
        RunResult c = test_run(argv, test_home());
        ASSERT_EQ(c.exit_code, 0) << name << "\n" << c.output;
        rsp += "\"" + obj + "\"\n";
    }
    test_write_file(B + "/link.rsp", rsp);
    const std::string module = work + "/kelto1-recomp.so";
    RunResult link = test_run({"/usr/bin/cc", "-shared", "-o", module, "@" + B + "/link.rsp"}, test_home());
    ASSERT_EQ(link.exit_code, 0) << link.output;

    const char *reason = nullptr;
    const RecompModuleDescriptor *d = recomp_module_load(module.c_str(), &reason);
    ASSERT_NE(d, nullptr) << (reason ? reason : "?");
    EXPECT_EQ(d->abi_version, 1u);
    EXPECT_STREQ(d->codegen_stamp, "fnv1a-0123456789abcdef-O2");

    // The module runs: a required export adds its share to the guest word `sink`, the
    // descriptor's dispatch finds compiled entries and the overlay table names the overlay.
    static CPUState cpu;
    psx_cpu_reset(&cpu);
    std::string image = test_read_file(exe.exe);
    psx_load(0x80010000u, image.data() + 2048, (uint32_t)(image.size() - 2048));
    cpu.gpr[29] = 0x801FFF00u;
    recomp_call_func_800168DC(&cpu);
    EXPECT_EQ(psx_read32(&cpu, sym["sink"]), 0x68DCu);
    EXPECT_EQ(d->dispatch_fn(&cpu, 0x80059F8Cu), 1);
    EXPECT_EQ(psx_read32(&cpu, sym["sink"]), 0x68DCu + 0x9F8Cu);
    EXPECT_EQ(d->dispatch_fn(&cpu, 0x80059F90u), 0); // not an entry

    // A tool replacing one callback in the running module sees every access again, and the
    // other callbacks are called too (the module keeps RAM to itself only under the defaults).
    s_counted = 0;
    cpu.read32 = counting_read32;
    psx_cpu_note_callbacks(&cpu);
    recomp_call_func_800168DC(&cpu);
    EXPECT_EQ(s_counted, 1u) << "sink's load";
    EXPECT_EQ(psx_read32(&cpu, sym["sink"]), 2 * 0x68DCu + 0x9F8Cu);
    cpu.write32 = counting_write32;
    psx_cpu_note_callbacks(&cpu);
    recomp_call_func_800168DC(&cpu);
    EXPECT_EQ(s_counted, 3u) << "sink's load and store";
    cpu.read32 = psx_read32;
    cpu.write32 = psx_write32;
    psx_cpu_note_callbacks(&cpu);
    recomp_call_func_800168DC(&cpu);
    EXPECT_EQ(s_counted, 3u) << "the defaults are back";
    EXPECT_EQ(psx_read32(&cpu, sym["sink"]), 4 * 0x68DCu + 0x9F8Cu);
    const kelto_overlay_entry_t *row = recomp_call_overlay_find(48);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, "ovl");
}

} // namespace
