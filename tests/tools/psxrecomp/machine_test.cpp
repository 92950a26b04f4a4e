// tests/tools/psxrecomp/machine_test.cpp: recompiled programs in the test host where qemu cannot
// be the reference (COP0, the GTE register rules, SYSCALL, BREAK, the BIOS), a compiled switch
// with a jump table, channel sites, and PSXRecomp's exit codes.
#include "tests/tools/psxrecomp/mips_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace {

uint32_t word_at(const std::string &b, size_t w)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && 4 * w + i < b.size(); i++)
        v |= (uint32_t)(uint8_t)b[4 * w + i] << (8 * i);
    return v;
}

// Symbol -> address from the ELF's symbol table.
uint32_t symbol(const std::string &elf, const std::string &name)
{
    RunResult nm = test_run({"/usr/bin/mipsel-linux-gnu-nm", elf}, test_home());
    std::istringstream in(nm.output);
    std::string addr, type, sym;
    while (in >> addr >> type >> sym)
        if (sym == name)
            return (uint32_t)std::stoul(addr, nullptr, 16);
    ADD_FAILURE() << "no symbol " << name << " in " << elf;
    return 0;
}

std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

TEST(PsxRecompMachine, CoprocessorsSystemCallsAndBios)
{
    const std::string dir = test_make_dir("machine");
    MipsProgram p = mips_build_asm(dir, "machine",
                                   test_read_file(test_source_dir() + "/tests/tools/psxrecomp/fixtures/machine.s"));
    ASSERT_TRUE(p.ok) << p.log;
    const uint32_t add_seven = symbol(p.elf, "add_seven"), gte_site = symbol(p.elf, "gte_site");
    test_write_file(dir + "/extra.funcs.txt", "# reached only through a pointer\n" + hex(add_seven) + "\n");
    RecompRun r = recomp_run(dir, p.exe, {"--extra-funcs=" + dir + "/extra.funcs.txt"});
    ASSERT_EQ(r.recomp.exit_code, 0) << r.recomp.output;
    ASSERT_TRUE(r.compiled) << r.compile_log;
    ASSERT_EQ(r.host.exit_code, 0) << r.host.output;

    const struct {
        const char *what;
        uint32_t value;
    } expect[] = {
        {"SR written", 0x3C},           {"SR after rfe", 0x3F},
        {"SXY0 after the push", 0x00020002}, {"SXY1 after the push", 0x00030003},
        {"SXY2 after the push", 0x00040004}, {"SXYP reads SXY2", 0x00040004},
        {"IR1 from IRGB", 0xF80},       {"IR2 from IRGB", 0x500},
        {"IR3 from IRGB", 0x180},       {"ORGB", 0xD5F},
        {"IR1 sign-extended", 0xFFFFFFFF}, {"VZ0 sign-extended", 0xFFFF8000},
        {"LZCR of 0x0000F000", 16},     {"LZCR of 0xFFFFFFFF", 32},
        {"LZCR of 0xFFF00000", 12},     {"OTZ zero-extended", 0xFFFF},
        {"H zero-extended", 0x8000},    {"RT33 sign-extended", 0xFFFF8001},
        {"FLAG keeps bits 12-30", 0x7FFFF000}, {"lwc2/swc2 through IR1", 0xFFFFCDEF},
        {"v0 after an uncompiled BIOS call", 0}, {"call through a pointer", 12},
    };
    for (size_t i = 0; i < sizeof expect / sizeof expect[0]; i++)
        EXPECT_EQ(word_at(r.output, i), expect[i].value) << "word " << i << ": " << expect[i].what;

    const std::string &log = r.host.output;
    EXPECT_TRUE(contains(log, "gte rtps 0x4A180001 pc=" + hex(gte_site))) << log;
    EXPECT_TRUE(contains(log, "gte execute 0x4A000002 pc=" + hex(gte_site + 4))) << log;
    EXPECT_TRUE(contains(log, "syscall code=0x12345 v0=0")) << log;
    EXPECT_TRUE(contains(log, "BREAK 0x1C00 at")) << log; // "break 7": code field bits 16-25
    EXPECT_TRUE(contains(log, "call_by_address 0x000000A0")) << log;
    EXPECT_TRUE(contains(log, "call_by_address 0x000000B0")) << log;
    EXPECT_TRUE(contains(log, "call_by_address " + hex(add_seven))) << log;
    // Every compiled function asked for overrides on entry: __start, bios_tail, add_seven.
    EXPECT_TRUE(contains(log, "override entries 3")) << log;
}

// The test host swaps all ten memory callbacks for counting ones at SYSCALL 0x100 and puts the
// defaults back at SYSCALL 0x101 (v0 = the count, v1 = the sum of t9 as the callbacks saw it).
// The compiled code accesses RAM itself only while the defaults are installed: in between, each
// of the twelve accesses, one per callback kind and in a callee too, goes through the replaced
// callbacks (the nop is no access). t9 steps by one before each access, so each callback must
// find the newest value in the context: 1 + 2 + ... + 12 = 78.
const char SWAP_S[] = R"(
.set noreorder
.section .text.start,"ax"
.globl __start
__start:
  la $16, buf
  li $25, 0
  syscall 0x100
  jal accesses
  nop
  addiu $25, $25, 1
  lw $8, 0($16)
  addiu $25, $25, 1
  sw $8, 4($16)
  syscall 0x101
  sw $2, 8($16)
  sw $3, 12($16)
  lw $9, 8($16)
  nop
  sw $9, 16($16)
  li $2, 4004
  li $4, 1
  move $5, $16
  li $6, 20
  syscall
  li $2, 4001
  li $4, 0
  syscall
.text
accesses:
  addiu $25, $25, 1
  lb $9, 1($16)
  addiu $25, $25, 1
  lbu $10, 2($16)
  addiu $25, $25, 1
  lh $11, 2($16)
  addiu $25, $25, 1
  lhu $12, 0($16)
  addiu $25, $25, 1
  lwl $13, 7($16)
  addiu $25, $25, 1
  lwr $13, 4($16)
  addiu $25, $25, 1
  swl $13, 11($16)
  addiu $25, $25, 1
  swr $13, 8($16)
  addiu $25, $25, 1
  sb $9, 12($16)
  addiu $25, $25, 1
  sh $11, 14($16)
  jr $31
  nop
.data
buf: .word 0x11223344, 0, 0, 0, 0
)";

TEST(PsxRecompMachine, ReplacedMemoryCallbacksSeeEveryAccess)
{
    const std::string dir = test_make_dir("swap");
    MipsProgram p = mips_build_asm(dir, "swap", SWAP_S);
    ASSERT_TRUE(p.ok) << p.log;
    RecompRun r = recomp_run(dir, p.exe);
    ASSERT_EQ(r.recomp.exit_code, 0) << r.recomp.output;
    ASSERT_TRUE(r.compiled) << r.compile_log;
    ASSERT_EQ(r.host.exit_code, 0) << r.host.output;
    ASSERT_EQ(r.output.size(), 20u);
    EXPECT_EQ(word_at(r.output, 1), 0x11223344u) << "the word copied while counting";
    EXPECT_EQ(word_at(r.output, 2), 12u) << "accesses seen by the replaced callbacks";
    EXPECT_EQ(word_at(r.output, 3), 78u) << "t9 in the context as each callback saw it";
    EXPECT_EQ(word_at(r.output, 4), 12u) << "the count read back through the defaults";
}

// A switch compiled by the cross gcc with jump tables on: every case and the default.
const char SWITCH_C[] = R"(
static void sys_write(const void *p, int n)
{
    register int v0 __asm__("$2") = 4004;
    register int a0 __asm__("$4") = 1;
    register const void *a1 __asm__("$5") = p;
    register int a2 __asm__("$6") = n;
    __asm__ volatile("syscall" : "+r"(v0) : "r"(a0), "r"(a1), "r"(a2) : "$3", "$7", "memory");
}
static void sys_exit(int code)
{
    register int v0 __asm__("$2") = 4001;
    register int a0 __asm__("$4") = code;
    __asm__ volatile("syscall" : "+r"(v0) : "r"(a0) : "memory");
    for (;;) {}
}
volatile int sink;
__attribute__((noinline)) int classify(int x, int y)
{
    switch (x) {
    case 0: return y * 3 + 1;
    case 1: return y ^ 0x55;
    case 2: sink = y; return y - 7;
    case 3: return (y << 4) | 3;
    case 4: return y & 0xF0F;
    case 5: return -y;
    case 6: sink = y + 1; return y + 100;
    case 7: return y >> 2;
    case 8: return y * y;
    case 9: return y | 0x1000;
    case 11: return y + 11;
    default: return 0x7777;
    }
}
int out[20];
__attribute__((section(".text.start"))) void __start(void)
{
    for (int i = -3; i < 17; i++)
        out[i + 3] = classify(i, 1000 + i);
    sys_write(out, sizeof out);
    sys_exit(0);
}
)";

TEST(PsxRecompMachine, CompiledSwitchJumpTableRunsEveryCase)
{
    const std::string dir = test_make_dir("switch");
    MipsProgram p = mips_build_c(dir, "switch", SWITCH_C, "-fjump-tables -fno-tree-switch-conversion");
    ASSERT_TRUE(p.ok) << p.log;
    // The cross compiler did emit a table jump (jr through a register loaded from a table).
    RunResult dis = test_run({"/usr/bin/mipsel-linux-gnu-objdump", "-d", p.elf}, test_home());
    ASSERT_TRUE(contains(dis.output, "jr\tv") || contains(dis.output, "jr\ta") || contains(dis.output, "jr\tt"))
        << dis.output;
    RunResult q = qemu_run(p.elf);
    ASSERT_EQ(q.exit_code, 0) << q.output;
    RecompRun r = recomp_run(dir, p.exe);
    ASSERT_EQ(r.recomp.exit_code, 0) << r.recomp.output;
    EXPECT_TRUE(contains(r.recomp.output, " 1 jump tables")) << r.recomp.output;
    ASSERT_TRUE(r.compiled) << r.compile_log;
    ASSERT_EQ(r.host.exit_code, 0) << r.host.output;
    ASSERT_EQ(q.output.size(), 80u);
    EXPECT_EQ(r.output, q.output);
    // The table's cases are jumps inside classify, never guest calls by address.
    EXPECT_FALSE(contains(r.host.output, "call_by_address")) << r.host.output;
}

} // namespace
