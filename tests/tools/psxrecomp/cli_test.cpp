// tests/tools/psxrecomp/cli_test.cpp: PSXRecomp's exit codes, channel sites, and the command
// lines of the first-boot build on an executable with the 25 required functions and an overlay,
// compiled with the build's flags into a shared module.
#include "tests/tools/psxrecomp/mips_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs the recompiler as a child process on small MIPS programs assembled by the tests, and judges
// it by exit code and messages and, where it succeeds, by what the generated code does once
// compiled and run on the host. Label addresses are read from the linked ELF by symbols and turned
// by hex into the spelling that list files and messages use. word_at then takes the guest's
// results out of its raw output. One test covers refused input and skipped functions, the other
// the replacement of single instructions.
bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

std::string hex(uint32_t v)
{
    // Ten characters and the terminator fit. The digits are upper case and zero-padded because the
    // tests search messages for this exact text.
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::map<std::string, uint32_t> symbols(const std::string &elf)
{
    // Looking up a name that isn't there with [] adds it with address 0, so a mistyped label shows
    // up as a wrong address and not as an error.
    std::map<std::string, uint32_t> m;
    RunResult nm = test_run({"/usr/bin/mipsel-linux-gnu-nm", elf}, test_home());
    std::istringstream in(nm.output);
    std::string addr, type, sym;
    // Relies on three fields per line, as nm prints for defined symbols; an undefined symbol has
    // no address and would shift the fields.
    while (in >> addr >> type >> sym)
        m[sym] = (uint32_t)std::stoul(addr, nullptr, 16);
    return m;
}

uint32_t word_at(const std::string &b, size_t w)
{
    // Bytes are joined lowest first, so EE FF C0 00 gives 0x00C0FFEE. Bytes past the end count as
    // zero, which keeps short output from being read out of bounds. The cast to uint8_t stops a
    // signed char of 0x80 or more from setting the higher bits.
    uint32_t v = 0;
    for (int i = 0; i < 4 && 4 * w + i < b.size(); i++)
        v |= (uint32_t)(uint8_t)b[4 * w + i] << (8 * i);
    return v;
}

// 4001 is exit in the MIPS Linux o32 system calls, here with status 0. The loop holds the program
// should the call return, and its branch and delay slot make hang + 8 the first address after the
// code.
const char EXIT_SYSCALLS[] = "  li $2, 4001\n  li $4, 0\n  syscall\nhang:\n  b hang\n  nop\n";

// --- exit codes ----------------------------------------------------------------------------

TEST(PsxRecompCli, ExitCodes)
{
    const std::string dir = test_make_dir("exits");
    // A program whose one callee holds a COP3 instruction (no such coprocessor on the console).
    MipsProgram p = mips_build_asm(dir, "broken",
                                   std::string(".set noreorder\n.section .text.start,\"ax\"\n.globl __start\n__start:\n"
                                               "  jal broken\n  nop\n") +
                                       EXIT_SYSCALLS + ".text\n.globl broken\nbroken:\n  .word 0x4C000000\n  jr $31\n  nop\n");
    ASSERT_TRUE(p.ok) << p.log;
    const std::string exe = test_read_file(p.exe);
    // Only the last letter of the 8-byte magic changes; the length and the other header fields
    // stay right.
    test_write_file(dir + "/badmagic.exe", "PS-X EXF" + exe.substr(8));
    std::string truncated = exe;
    truncated.resize(exe.size() - 4); // the header's payload size now runs past the end
    test_write_file(dir + "/truncated.exe", truncated);
    test_write_file(dir + "/short.exe", exe.substr(0, 100));
    test_write_file(dir + "/bad.toml", "CdRead = 0x80010000\n[functions]\n");
    test_write_file(dir + "/far.funcs.txt", "0x90000000\n");
    // A regular file used as a parent folder makes creating the output folder fail whatever the
    // user's permissions.
    test_write_file(dir + "/plainfile", "x");
    const std::string out = "--output-dir=" + dir + "/gen";
    // Code 2 is a wrong command line, 3 an unusable input file, 4 a function that can't be
    // translated and 5 an output failure. The case for 5 passes --skip-on-error because the broken
    // callee would otherwise be a reason for 4.
    const struct {
        const char *what;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"unknown option", {p.exe, out, "--fast"}, 2},
        {"no input", {out}, 2},
        {"two inputs", {p.exe, p.exe, out}, 2},
        {"no output folder", {p.exe}, 2},
        {"raw image without load address", {p.exe, out, "--raw-bin"}, 2},
        {"load address without raw image", {p.exe, out, "--load-addr=0x80000000"}, 2},
        {"bad load address", {p.exe, out, "--raw-bin", "--load-addr=0x8000000G"}, 2},
        {"repeated option", {p.exe, out, out}, 2},
        {"missing input", {dir + "/absent.exe", out}, 3},
        {"bad header", {dir + "/badmagic.exe", out}, 3},
        {"truncated input", {dir + "/truncated.exe", out}, 3},
        {"input shorter than a header", {dir + "/short.exe", out}, 3},
        {"malformed SDK list", {p.exe, out, "--external-symbols=" + dir + "/bad.toml"}, 3},
        {"missing function list", {p.exe, out, "--extra-funcs=" + dir + "/absent.txt"}, 3},
        {"extra function outside the image", {p.exe, out, "--extra-funcs=" + dir + "/far.funcs.txt"}, 3},
        {"untranslatable function", {p.exe, out}, 4},
        {"output folder cannot be made", {p.exe, "--output-dir=" + dir + "/plainfile/gen", "--skip-on-error"}, 5},
        {"untranslatable function skipped", {p.exe, out, "--skip-on-error"}, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {psxrecomp_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = test_run(argv, test_home());
        EXPECT_EQ(r.exit_code, c.code) << c.what << "\n" << r.output;
        if (c.code != 0) {
            EXPECT_TRUE(contains(r.output, "psxrecomp: ")) << c.what << ": no diagnostic\n" << r.output;
        }
    }
    // Without --skip-on-error nothing is written; with it the function is left out and its
    // caller reaches it through call_by_address.
    fs::remove_all(dir + "/gen");
    RecompRun strict = recomp_run(dir + "/strict", p.exe);
    EXPECT_EQ(strict.recomp.exit_code, 4);
    EXPECT_TRUE(contains(strict.recomp.output, "cannot be translated: reserved or non-R3000A instruction 0x4C000000"))
        << strict.recomp.output;
    EXPECT_FALSE(fs::exists(dir + "/strict/gen"));
    const uint32_t broken = symbols(p.elf)["broken"];
    RecompRun skip = recomp_run(dir + "/skip", p.exe, {"--skip-on-error"});
    ASSERT_EQ(skip.recomp.exit_code, 0) << skip.recomp.output;
    ASSERT_TRUE(skip.compiled) << skip.compile_log;
    // The guest gets past the call that finds no code and reaches its own exit with status 0.
    EXPECT_EQ(skip.host.exit_code, 0) << skip.host.output;
    EXPECT_TRUE(contains(skip.host.output, "call_by_address " + hex(broken))) << skip.host.output;
    EXPECT_TRUE(contains(skip.host.output, "no code at " + hex(broken))) << skip.host.output;
}

// --- channel sites -------------------------------------------------------------------------

TEST(PsxRecompCli, ChannelSitesReplaceTheirInstructions)
{
    const std::string dir = test_make_dir("sites");
    // $16 holds the address of out. Each site's result is stored in its own word there, and system
    // call 4004 (write) sends the 16 bytes to fd 1, where word_at finds them.
    MipsProgram p = mips_build_asm(dir, "sites", std::string(R"(.set noreorder
.section .text.start,"ax"
.globl __start
__start:
  la $16, out
  li $4, 50
  li $5, 8
.globl site_sub
site_sub:
  subu $2, $4, $5
  sw $2, 0($16)
.globl site_pair
site_pair:
  addiu $3, $0, 1
  addiu $3, $3, 1
  sw $3, 4($16)
  li $5, 0x5A
.globl site_store
site_store:
  sb $5, 8($16)
  beq $0, $0, 1f
.globl site_delay
site_delay:
  addiu $6, $0, 3
1:
  sw $6, 12($16)
  li $2, 4004
  li $4, 1
  move $5, $16
  li $6, 16
  syscall
)") + EXIT_SYSCALLS + ".data\n.align 2\nout: .space 16\n");
    ASSERT_TRUE(p.ok) << p.log;
    auto sym = symbols(p.elf);
    // The last site lies in data just after the code: no function reaches it.
    test_write_file(dir + "/channel_sites.txt",
                    "# ADDRESS NAME RESULT ARGS\n" + hex(sym["site_sub"]) + " test_site_sum v0 a0 a1\n" +
                        hex(sym["site_pair"]) + "\ttest_site_const $v1 span=2\n" + hex(sym["site_store"]) +
                        " test_site_store - cpu s0+8 a1\n" + hex(sym["site_delay"]) + " test_site_sum r6 $4 7\n" +
                        hex(sym["hang"] + 8) + " test_site_const v0   # only warned about\n");
    // The list mixes spellings on purpose: tabs and spaces, v0, $v1 and r6 for registers, a
    // register plus offset, a plain number, "-" for no result and a trailing comment.
    RecompRun r = recomp_run(dir, p.exe, {"--channel-sites=" + dir + "/channel_sites.txt"});
    ASSERT_EQ(r.recomp.exit_code, 0) << r.recomp.output;
    EXPECT_TRUE(contains(r.recomp.output, "warning: channel site " + hex(sym["hang"] + 8))) << r.recomp.output;
    // The count leaves out the fifth site, which drew the warning.
    EXPECT_TRUE(contains(r.recomp.output, " 4 channel sites")) << r.recomp.output;
    ASSERT_TRUE(r.compiled) << r.compile_log;
    ASSERT_EQ(r.host.exit_code, 0) << r.host.output;
    EXPECT_EQ(word_at(r.output, 0), 1058u);      // 50 + 8 + 1000 instead of 50 - 8
    // Left alone, the pair would give 2; with only its first instruction replaced, the second
    // would still add 1 and give 0xC0FFEF.
    EXPECT_EQ(word_at(r.output, 1), 0xC0FFEEu);  // both replaced instructions gone
    // The register held 0x5A, which a plain sb would have stored.
    EXPECT_EQ(word_at(r.output, 2), 0xA5u);      // the store went through the patch point
    // The arguments are $4, still 50, and the literal 7, so 50 + 7 + 1000; the original
    // instruction would give 3.
    EXPECT_EQ(word_at(r.output, 3), 1057u);      // the delay slot was replaced too

    // The span of 3 from site_store takes in the sb, the beq and its delay slot. site_pair + 8 is
    // an ordinary sw, so only the clash of argument kinds can refuse it. Unlike the data address
    // above, which only drew a warning, an address outside the image is an error.
    const struct {
        const char *what;
        uint32_t addr;
        const char *line;
        int code;
    } refused[] = {
        {"a span over a branch", sym["site_store"], " test_site_const v0 span=3", 4},
        {"the same name with other argument kinds", sym["site_pair"] + 8, " test_site_sum v0 cpu a1", 3},
        {"a site outside the image", 0x00400000u, " test_site_const v0", 3},
    };
    for (const auto &c : refused) {
        // The first line is valid in each round; it also sets the argument kinds of test_site_sum
        // that the second case contradicts.
        test_write_file(dir + "/bad_sites.txt", hex(sym["site_sub"]) + " test_site_sum v0 a0 a1\n" + hex(c.addr) + c.line + "\n");
        RunResult rr = test_run({psxrecomp_path(), p.exe, "--output-dir=" + dir + "/gen2",
                                 "--channel-sites=" + dir + "/bad_sites.txt"},
                                test_home());
        EXPECT_EQ(rr.exit_code, c.code) << c.what << "\n" << rr.output;
    }
}

} // namespace
