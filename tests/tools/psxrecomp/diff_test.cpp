// tests/tools/psxrecomp/diff_test.cpp: recompiled code against qemu-mipsel. Each case loads all
// registers from a data block, runs its instructions, and stores the registers back beside its
// own 256-byte scratch memory; the whole result area is then written to fd 1. The same program
// runs under qemu-mipsel and, recompiled by PSXRecomp, in the test host; the bytes must agree.
// Where the console differs from qemu's MIPS32 (division by zero, load delay slots), cases are
// checked against the console's rules instead.
#include "tests/tools/psxrecomp/mips_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

namespace {

const int NREGS_WORDS = 34; // r0..r31, hi, lo
const int SCRATCH_WORDS = 64;
const int RESULT_WORDS = NREGS_WORDS + SCRATCH_WORDS;

struct Case {
    std::string name;
    std::map<int, uint32_t> init; // registers not named get a value from the seed; 32 hi, 33 lo
    std::string body;             // assembly, .set noreorder
    std::string qemu_body;        // what qemu runs instead, when the console's load delay needs it
};

const char *const REG_NAME[34] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                  "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                  "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra", "hi", "lo"};

// The program: a driver walking a table {init, case, results}, the register load and save
// routines, each case as its own function, then the data. The driver first installs a SIGFPE
// handler that steps over the trapping instruction, so that under qemu an add, addi or sub that
// overflows leaves its destination unwritten as on the console (the recompiled program never
// traps; the system calls are only logged there). The handler runs on a stack of its own
// (sigaltstack, SA_ONSTACK): the cases load sp with anything. for_qemu takes each case's
// qemu_body.
std::string program_source(const std::vector<Case> &cases, uint32_t seed, bool for_qemu)
{
    std::mt19937 rng(seed);
    const uint32_t edge[] = {0, 1, 2, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0xFFFFu, 0x8000u,
                             0x10000u, 0xFFFF8000u, 0x7FFFu, 0x80000001u};
    std::ostringstream s;
    s << ".set noreorder\n.section .text.start,\"ax\"\n.globl __start\n__start:\n"
         "  li $2, 4206\n  la $4, fpe_stack\n  li $5, 0\n  syscall\n"
         "  li $2, 4194\n  li $4, 8\n  la $5, fpe_action\n  li $6, 0\n  li $7, 16\n  syscall\n"
         "  la $8, table\n"
         "loop:\n"
         "  la $9, cursor\n  sw $8, 0($9)\n  lw $26, 0($8)\n  nop\n  jal load_all\n  nop\n"
         "  la $9, cursor\n  lw $8, 0($9)\n  nop\n  lw $8, 4($8)\n  nop\n  jalr $8\n  nop\n"
         "  la $9, cursor\n  lw $8, 0($9)\n  nop\n  lw $26, 8($8)\n  jal save_all\n  nop\n"
         "  la $9, cursor\n  lw $8, 0($9)\n  la $10, table_end\n  addiu $8, $8, 12\n"
         "  bne $8, $10, loop\n  nop\n"
         "  li $2, 4004\n  li $4, 1\n  la $5, results\n  la $6, results_end\n  subu $6, $6, $5\n"
         "  syscall\n  li $2, 4001\n  li $4, 0\n  syscall\n"
         "hang:\n  b hang\n  nop\n"
         ".text\nload_all:\n"
         "  lw $1, 128($26)\n  nop\n  mthi $1\n  lw $1, 132($26)\n  nop\n  mtlo $1\n";
    for (int r = 1; r <= 30; r++)
        if (r != 26)
            s << "  lw $" << r << ", " << 4 * r << "($26)\n";
    s << "  jr $31\n  nop\nsave_all:\n";
    for (int r = 1; r <= 31; r++)
        if (r != 26)
            s << "  sw $" << r << ", " << 4 * r << "($26)\n";
    s << "  mfhi $1\n  sw $1, 128($26)\n  mflo $1\n  sw $1, 132($26)\n  jr $31\n  nop\n";
    // leaf_inc: v0 += 1, a small function for the call cases; tail_inc adds 100 and tail-jumps
    // into it.
    // fpe_handler(sig, 0, sigcontext): sc_pc (a 64-bit word at offset 8) past the instruction.
    s << "fpe_handler:\n  lw $8, 8($6)\n  nop\n  addiu $8, $8, 4\n  sw $8, 8($6)\n  jr $31\n  nop\n";
    // leaf_a0: v0 = a0, read by its first instruction (a load in the caller's delay slot).
    s << ".globl leaf_a0\nleaf_a0:\n  addu $2, $4, $0\n  jr $31\n  nop\n";
    s << ".globl leaf_inc\nleaf_inc:\n  jr $31\n  addiu $2, $2, 1\n"
         ".globl tail_inc\ntail_inc:\n  addiu $2, $2, 100\n  j leaf_inc\n  nop\n";
    for (size_t i = 0; i < cases.size(); i++)
        s << ".globl case_" << i << "\ncase_" << i << ":\n"
          << (for_qemu && !cases[i].qemu_body.empty() ? cases[i].qemu_body : cases[i].body) << "\nend_" << i
          << ":\n  jr $31\n  nop\n";
    s << ".data\n.align 2\nfpe_action: .word 0x08000000, fpe_handler, 0, 0, 0, 0\n"
         "fpe_stack: .word fpe_stack_area, 16384, 0\nfpe_stack_area: .space 16384\ncursor: .word 0\ntable:\n";
    for (size_t i = 0; i < cases.size(); i++)
        s << "  .word init_" << i << ", case_" << i << ", res_" << i << "\n";
    s << "table_end:\n";
    for (size_t i = 0; i < cases.size(); i++) {
        s << "init_" << i << ":";
        for (int r = 0; r < NREGS_WORDS; r++) {
            uint32_t v = (rng() & 3) == 0 ? edge[rng() % (sizeof edge / sizeof edge[0])] : (uint32_t)rng();
            auto it = cases[i].init.find(r);
            if (it != cases[i].init.end())
                v = it->second;
            if (r == 27) {
                s << (r ? "," : " .word") << " scratch_" << i << "+128";
                continue;
            }
            char b[16];
            snprintf(b, sizeof b, "0x%08X", r == 0 || r == 26 || r == 31 ? 0 : v);
            s << (r ? ", " : " .word ") << b;
        }
        s << "\n";
    }
    s << "results:\n";
    for (size_t i = 0; i < cases.size(); i++) {
        s << "res_" << i << ": .space " << 4 * NREGS_WORDS << "\nscratch_" << i << ": .word ";
        for (int w = 0; w < SCRATCH_WORDS; w++) {
            char b[16];
            snprintf(b, sizeof b, "0x%08X", (uint32_t)rng());
            s << (w ? ", " : "") << b;
        }
        s << "\n";
    }
    s << "results_end:\n";
    return s.str();
}

uint32_t word_at(const std::string &b, size_t w)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= (uint32_t)(uint8_t)b[4 * w + i] << (8 * i);
    return v;
}

// Case addresses for --extra-funcs: the cases are reached only through the driver's table.
std::string case_funcs(const std::string &dir, const std::string &elf)
{
    RunResult nm = test_run({"/usr/bin/mipsel-linux-gnu-nm", elf}, test_home());
    std::istringstream in(nm.output);
    std::string addr, type, name, list;
    while (in >> addr >> type >> name)
        if (name.compare(0, 5, "case_") == 0)
            list += "0x" + addr + "\n";
    const std::string path = dir + "/cases.funcs.txt";
    test_write_file(path, list);
    return path;
}

struct Outputs {
    std::string qemu, recompiled;
    std::string host_log; // the recompiled run's log lines
    bool ok = false;
};

Outputs run_both(const std::string &name, const std::vector<Case> &cases, uint32_t seed)
{
    Outputs out;
    const std::string dir = test_make_dir(name.c_str());
    MipsProgram p = mips_build_asm(dir, name, program_source(cases, seed, false));
    EXPECT_TRUE(p.ok) << p.log;
    MipsProgram pq = mips_build_asm(dir, name + "-qemu", program_source(cases, seed, true));
    EXPECT_TRUE(pq.ok) << pq.log;
    if (!p.ok || !pq.ok)
        return out;
    RunResult q = qemu_run(pq.elf);
    EXPECT_EQ(q.exit_code, 0) << q.output.substr(0, 2000);
    RecompRun r = recomp_run(dir, p.exe, {"--extra-funcs=" + case_funcs(dir, p.elf)});
    EXPECT_EQ(r.recomp.exit_code, 0) << r.recomp.output;
    EXPECT_TRUE(r.compiled) << r.compile_log.substr(0, 4000);
    EXPECT_EQ(r.host.exit_code, 0) << r.host.output.substr(0, 2000);
    out.qemu = q.output;
    out.recompiled = r.output;
    out.host_log = r.host.output;
    const size_t want = cases.size() * RESULT_WORDS * 4;
    EXPECT_EQ(out.qemu.size(), want);
    EXPECT_EQ(out.recompiled.size(), want);
    out.ok = out.qemu.size() == want && out.recompiled.size() == want;
    // The same program with every memory callback replaced: each access, and each group of
    // accesses, takes the slow path, and the result must not change.
    if (r.compiled) {
        const std::string slow_out = dir + "/guest-stdout-callbacks.bin";
        RunResult h = test_run({r.host_bin, p.exe, slow_out, "callbacks"}, test_home());
        EXPECT_EQ(h.exit_code, 0) << h.output.substr(0, 2000);
        const std::string slow = test_read_file(slow_out);
        EXPECT_EQ(slow.size(), out.recompiled.size());
        for (size_t i = 0; i < cases.size() && slow.size() == out.recompiled.size(); i++)
            if (slow.compare(i * RESULT_WORDS * 4, RESULT_WORDS * 4, out.recompiled, i * RESULT_WORDS * 4,
                             RESULT_WORDS * 4) != 0) {
                ADD_FAILURE() << "case " << i << " (" << cases[i].name
                              << ") differs with the callbacks replaced:\n" << cases[i].body;
                out.ok = false;
                break;
            }
    }
    return out;
}

// Compares case by case and names the first few differing words.
void expect_same(const std::vector<Case> &cases, const Outputs &o)
{
    int reported = 0;
    for (size_t i = 0; i < cases.size() && reported < 10; i++) {
        std::string diffs;
        for (int w = 0; w < RESULT_WORDS; w++) {
            const uint32_t a = word_at(o.qemu, i * RESULT_WORDS + w), b = word_at(o.recompiled, i * RESULT_WORDS + w);
            if (a == b)
                continue;
            char line[96];
            if (w < NREGS_WORDS)
                snprintf(line, sizeof line, "  %s: qemu 0x%08X recompiled 0x%08X\n", REG_NAME[w], a, b);
            else
                snprintf(line, sizeof line, "  scratch+%d: qemu 0x%08X recompiled 0x%08X\n",
                         4 * (w - NREGS_WORDS), a, b);
            diffs += line;
        }
        if (!diffs.empty()) {
            reported++;
            ADD_FAILURE() << "case " << i << " (" << cases[i].name << ") differs:\n" << diffs << cases[i].body;
        }
    }
}

// --- random sequences -----------------------------------------------------------------------

struct Gen {
    std::mt19937 rng;
    explicit Gen(uint32_t seed) : rng(seed) {}
    uint32_t pick(uint32_t n) { return rng() % n; }
    int dest()
    {
        static const int d[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                21, 22, 23, 24, 25, 28, 29, 30};
        return pick(24) == 0 ? 0 : d[pick(sizeof d / sizeof d[0])];
    }
    int src() { return (int)pick(32); }
};

struct Piece {
    std::string text;
    std::vector<int> reads; // registers read by the first instruction of the piece
    int load_dest = -1;     // register loaded by the last instruction
    int dest = -1;          // register written by a one-instruction piece without memory access
};

std::string R(int r) { return "$" + std::to_string(r); }

// One straight-line piece: an instruction, or a pair (div with its divisor made odd, lwl/lwr).
// A delay slot gets no lwl/lwr and no trapping add, addi or sub (the handler under qemu steps
// over the trapping instruction, not back to its branch).
Piece gen_plain(Gen &g, bool delay_slot)
{
    static const char *const alu3[] = {"addu", "subu", "and", "or", "xor", "nor", "slt", "sltu", "add", "sub"};
    static const char *const shi[] = {"sll", "srl", "sra"};
    static const char *const shv[] = {"sllv", "srlv", "srav"};
    static const char *const imm[] = {"addiu", "slti", "sltiu", "andi", "ori", "xori", "addi"};
    static const char *const ld[] = {"lb", "lbu", "lh", "lhu", "lw"};
    static const int ldw[] = {1, 1, 2, 2, 4};
    static const char *const st[] = {"sb", "sh", "sw"};
    static const int stw[] = {1, 2, 4};
    Piece p;
    for (;;) {
        const uint32_t k = g.pick(100);
        if (k < 22) {
            const int d = g.dest(), a = g.src(), b = g.src();
            p.text = std::string("  ") + alu3[g.pick(delay_slot ? 8 : 10)] + " " + R(d) + ", " + R(a) + ", " + R(b) + "\n";
            p.reads = {a, b};
            p.dest = d;
        } else if (k < 32) {
            const int d = g.dest(), a = g.src();
            p.text = std::string("  ") + shi[g.pick(3)] + " " + R(d) + ", " + R(a) + ", " + std::to_string(g.pick(32)) + "\n";
            p.reads = {a};
            p.dest = d;
        } else if (k < 38) {
            const int d = g.dest(), a = g.src(), b = g.src();
            p.text = std::string("  ") + shv[g.pick(3)] + " " + R(d) + ", " + R(a) + ", " + R(b) + "\n";
            p.reads = {a, b};
            p.dest = d;
        } else if (k < 52) {
            const int d = g.dest(), a = g.src();
            const int op = (int)g.pick(delay_slot ? 6 : 7);
            const int v = op < 3 || op == 6 ? (int)g.pick(65536) - 32768 : (int)g.pick(65536);
            p.text = std::string("  ") + imm[op] + " " + R(d) + ", " + R(a) + ", " + std::to_string(v) + "\n";
            p.reads = {a};
            p.dest = d;
        } else if (k < 55) {
            p.text = "  lui " + R(g.dest()) + ", " + std::to_string(g.pick(65536)) + "\n";
        } else if (k < 61) {
            const int a = g.src(), b = g.src();
            p.text = std::string("  ") + (g.pick(2) ? "mult" : "multu") + " " + R(a) + ", " + R(b) + "\n";
            p.reads = {a, b};
        } else if (k < 66) {
            // qemu and the console differ on a zero divisor: keep it odd here (the zero case is a
            // console-rule case below). 0x80000000 / -1 stays possible.
            int b = g.dest();
            if (b == 0)
                b = 1;
            const int a = g.src();
            p.text = "  ori " + R(b) + ", " + R(b) + ", 1\n  " + (g.pick(2) ? "div" : "divu") + " $0, " + R(a) + ", " + R(b) + "\n";
            p.reads = {b};
        } else if (k < 70) {
            const uint32_t w = g.pick(4);
            if (w < 2) {
                p.text = std::string("  ") + (w ? "mfhi " : "mflo ") + R(g.dest()) + "\n";
            } else {
                const int a = g.src();
                p.text = std::string("  ") + (w == 2 ? "mthi " : "mtlo ") + R(a) + "\n";
                p.reads = {a};
            }
        } else if (k < 82) {
            const int op = (int)g.pick(5), d = g.dest();
            const int off = ((int)g.pick(256) - 128) & ~(ldw[op] - 1);
            p.text = std::string("  ") + ld[op] + " " + R(d) + ", " + std::to_string(off) + "($27)\n";
            p.reads = {27};
            p.load_dest = d;
        } else if (k < 90) {
            const int op = (int)g.pick(3), v = g.src();
            const int off = ((int)g.pick(256) - 128) & ~(stw[op] - 1);
            p.text = std::string("  ") + st[op] + " " + R(v) + ", " + std::to_string(off) + "($27)\n";
            p.reads = {v, 27};
        } else if (k < 95) {
            if (delay_slot)
                continue;
            // An unaligned word load: the lwl/lwr pair, or one half alone.
            const int d = g.dest(), off = (int)g.pick(253) - 128;
            const uint32_t form = g.pick(4);
            if (form == 0)
                p.text = "  lwl " + R(d) + ", " + std::to_string(off + 3) + "($27)\n  lwr " + R(d) + ", " + std::to_string(off) + "($27)\n";
            else if (form == 1)
                p.text = "  lwr " + R(d) + ", " + std::to_string(off) + "($27)\n  lwl " + R(d) + ", " + std::to_string(off + 3) + "($27)\n";
            else
                p.text = std::string("  ") + (form == 2 ? "lwl " : "lwr ") + R(d) + ", " + std::to_string(off + (int)g.pick(3)) + "($27)\n";
            p.reads = {27, d};
            p.load_dest = d;
        } else {
            const int v = g.src(), off = (int)g.pick(253) - 128;
            const uint32_t form = g.pick(3);
            if (form == 0)
                p.text = "  swl " + R(v) + ", " + std::to_string(off + 3) + "($27)\n  swr " + R(v) + ", " + std::to_string(off) + "($27)\n";
            else
                p.text = std::string("  ") + (form == 1 ? "swl " : "swr ") + R(v) + ", " + std::to_string(off) + "($27)\n";
            p.reads = {v, 27};
        }
        return p;
    }
}

bool reads_reg(const std::vector<int> &reads, int r)
{
    for (int x : reads)
        if (x == r && r != 0)
            return true;
    return false;
}

// A case body of about len instructions with forward branches (targets may be delay slots),
// and the body qemu runs (empty when the same).
std::pair<std::string, std::string> gen_body(Gen &g, int idx, int len)
{
    struct Slot {
        std::string text, qemu_text; // qemu_text: the slot as qemu runs it, when it differs
        std::vector<int> reads;      // read by the slot's first instruction
        bool label = false;
    };
    struct Branch {
        size_t slot;
        int distance;
        int delay_load; // register loaded in the delay slot, or -1
    };
    std::vector<Slot> slots;
    std::vector<Branch> branches;
    int prev_load = -1;
    while ((int)slots.size() < len) {
        const bool control = g.pick(100) < 18;
        if (control) {
            static const char *const two[] = {"beq", "bne"};
            static const char *const one[] = {"blez", "bgtz", "bltz", "bgez"};
            int a = g.src(), b = g.src();
            while (a == prev_load) a = g.src();
            while (b == prev_load) b = g.src();
            const uint32_t form = g.pick(10);
            std::string br;
            if (form < 4)
                br = std::string("  ") + two[g.pick(2)] + " " + R(a) + ", " + R(b) + ", ";
            else if (form < 8)
                br = std::string("  ") + one[g.pick(4)] + " " + R(a) + ", ";
            else if (form < 9)
                br = "  b ";
            else
                br = "  j ";
            // A load in the delay slot: neither the next instruction nor the target may read it
            // (qemu has no load delay; the console's rule is a case of its own below).
            Piece ds = gen_plain(g, true);
            branches.push_back({slots.size(), 1 + (int)g.pick(10), ds.load_dest});
            slots.push_back({br, "", {a, b}});
            slots.push_back({ds.text, "", ds.reads});
            prev_load = ds.load_dest;
            continue;
        }
        Piece p = gen_plain(g, false);
        if (p.load_dest > 0 && p.text.find("lwl") == std::string::npos &&
            p.text.find("lwr") == std::string::npos && g.pick(3) == 0) {
            // A reader right after the load sees the old value on the console; qemu runs the pair
            // the other way round, which is the same when the reader writes neither the loaded
            // register nor the base and touches no memory.
            Piece rd = gen_plain(g, true);
            if (rd.dest >= 0 && rd.dest != p.load_dest && rd.dest != 27 && reads_reg(rd.reads, p.load_dest) &&
                (prev_load <= 0 || !reads_reg(rd.reads, prev_load))) {
                slots.push_back({p.text + rd.text, rd.text + p.text, {27}});
                prev_load = -1;
                continue;
            }
        }
        const bool pair = p.text.find("lwl") != std::string::npos && p.text.find("lwr") != std::string::npos;
        std::vector<int> reads = p.reads;
        if (pair || p.text.find("lwl") == 2 || p.text.find("lwr") == 2)
            reads = {27}; // lwl/lwr merge with a pending load of their own register
        if (prev_load > 0 && reads_reg(reads, prev_load))
            continue;
        slots.push_back({p.text, "", reads});
        prev_load = p.load_dest;
    }
    // Resolve branch targets: a later slot or the end (also instead of a slot that reads the
    // delay slot's load).
    for (const Branch &b : branches) {
        size_t t = b.slot + (size_t)b.distance;
        std::string name;
        if (t >= slots.size() || (b.delay_load > 0 && reads_reg(slots[t].reads, b.delay_load))) {
            name = "end_" + std::to_string(idx);
        } else {
            slots[t].label = true;
            name = "b" + std::to_string(idx) + "_" + std::to_string(t);
        }
        slots[b.slot].text += name + "\n";
    }
    std::string body, qemu_body;
    bool differs = false;
    for (size_t i = 0; i < slots.size(); i++) {
        if (slots[i].label) {
            body += "b" + std::to_string(idx) + "_" + std::to_string(i) + ":\n";
            qemu_body += "b" + std::to_string(idx) + "_" + std::to_string(i) + ":\n";
        }
        body += slots[i].text;
        qemu_body += slots[i].qemu_text.empty() ? slots[i].text : slots[i].qemu_text;
        differs |= !slots[i].qemu_text.empty();
    }
    return {body, differs ? qemu_body : ""};
}

TEST(PsxRecompDiff, RandomSequencesAgreeWithQemu)
{
    const uint32_t seed = 0x5EED1234u;
    Gen g(seed);
    std::vector<Case> cases;
    for (int i = 0; i < 3000; i++) {
        const auto body = gen_body(g, i, 12 + (int)g.pick(24));
        cases.push_back({"random " + std::to_string(i), {}, body.first, body.second});
    }
    Outputs o = run_both("random", cases, seed);
    ASSERT_TRUE(o.ok);
    expect_same(cases, o);
}

// A body long enough to be split into pieces, with a loop running back across them.
TEST(PsxRecompDiff, GiantFunctionSplitIntoPiecesAgreesWithQemu)
{
    Gen g(0x61A47u);
    // k0 counts the loop: the random instructions read it but never write it.
    const auto b = gen_body(g, 0, 9000);
    const std::string head = "  li $26, 3\nloop_top:\n", tail = "  addiu $26, $26, -1\n  bne $26, $0, loop_top\n  nop\n";
    const std::vector<Case> cases = {{"giant", {}, head + b.first + tail, b.second.empty() ? "" : head + b.second + tail}};
    Outputs o = run_both("giant", cases, 3);
    ASSERT_TRUE(o.ok);
    expect_same(cases, o);
}

// --- hand-picked cases, one or more per opcode ------------------------------------------------

std::vector<Case> opcode_cases(void)
{
    return {
        {"add", {{4, 0x7FFFFFF0u}, {5, 0xF}}, "  add $2, $4, $5\n  add $3, $5, $5\n"},
        {"addi", {{4, 0xFFFFFFFFu}}, "  addi $2, $4, -32768\n  addi $3, $4, 32767\n"},
        {"addu wraps", {{4, 0xFFFFFFFFu}, {5, 2}}, "  addu $2, $4, $5\n  addiu $3, $4, 1\n"},
        {"sub subu", {{4, 5}, {5, 9}, {6, 0x80000000u}}, "  sub $2, $4, $5\n  subu $3, $6, $4\n"},
        {"and or xor nor", {{4, 0xF0F0F0F0u}, {5, 0xFF00FF00u}},
         "  and $2, $4, $5\n  or $3, $4, $5\n  xor $6, $4, $5\n  nor $7, $4, $5\n"},
        {"andi ori xori zero-extend", {{4, 0xFFFFFFFFu}},
         "  andi $2, $4, 0x8001\n  ori $3, $0, 0xFFFF\n  xori $5, $4, 0x8000\n"},
        {"lui", {}, "  lui $2, 0x8000\n  lui $3, 0xFFFF\n  lui $0, 1\n"},
        {"slt sltu sign boundary", {{4, 0x80000000u}, {5, 0x7FFFFFFFu}},
         "  slt $2, $4, $5\n  sltu $3, $4, $5\n  slt $6, $5, $4\n  sltu $7, $5, $4\n"},
        {"slti sltiu sign-extended immediate", {{4, 0xFFFFFFF0u}, {5, 5}},
         "  slti $2, $4, -1\n  sltiu $3, $4, -1\n  sltiu $6, $5, -32768\n  slti $7, $5, 6\n"},
        {"sll srl sra by 0 and 31", {{4, 0x80000001u}},
         "  sll $2, $4, 31\n  srl $3, $4, 31\n  sra $5, $4, 31\n  sra $6, $4, 0\n  srl $7, $4, 1\n"},
        {"variable shifts use the low five bits", {{4, 0x80000000u}, {5, 0xFFFFFFE4u}},
         "  sllv $2, $4, $5\n  srlv $3, $4, $5\n  srav $6, $4, $5\n"},
        {"mult signed corners", {{4, 0x80000000u}, {5, 0x80000000u}}, "  mult $4, $5\n"},
        {"mult -1 by 1", {{4, 0xFFFFFFFFu}, {5, 1}}, "  mult $4, $5\n"},
        {"multu max", {{4, 0xFFFFFFFFu}, {5, 0xFFFFFFFFu}}, "  multu $4, $5\n"},
        {"div truncates toward zero", {{4, 0xFFFFFFF9u}, {5, 2}}, "  div $0, $4, $5\n"},
        {"div negative divisor", {{4, 7}, {5, 0xFFFFFFFEu}}, "  div $0, $4, $5\n"},
        {"div 0x80000000 by -1", {{4, 0x80000000u}, {5, 0xFFFFFFFFu}}, "  div $0, $4, $5\n"},
        {"divu large", {{4, 0xFFFFFFFFu}, {5, 0x10u}}, "  divu $0, $4, $5\n"},
        {"mthi mtlo mfhi mflo", {{4, 0x12345678u}, {5, 0x9ABCDEF0u}},
         "  mthi $4\n  mtlo $5\n  mfhi $2\n  mflo $3\n"},
        {"lb lbu lh lhu sign", {},
         "  li $8, 0x8080FF80\n  sw $8, 0($27)\n  lb $2, 0($27)\n  lbu $3, 1($27)\n"
         "  lh $4, 2($27)\n  lhu $5, 2($27)\n  lb $6, 3($27)\n  nop\n"},
        {"sb sh", {{4, 0x11223344u}}, "  sb $4, -1($27)\n  sh $4, 6($27)\n  sw $4, 12($27)\n"},
        {"lwl at each offset", {{2, 0x01020304u}, {3, 0x01020304u}, {4, 0x01020304u}, {5, 0x01020304u}},
         "  lwl $2, 0($27)\n  lwl $3, 1($27)\n  lwl $4, 2($27)\n  lwl $5, 3($27)\n  nop\n"},
        {"lwr at each offset", {{2, 0x01020304u}, {3, 0x01020304u}, {4, 0x01020304u}, {5, 0x01020304u}},
         "  lwr $2, 4($27)\n  lwr $3, 5($27)\n  lwr $4, 6($27)\n  lwr $5, 7($27)\n  nop\n"},
        {"swl at each offset", {{4, 0xAABBCCDDu}},
         "  swl $4, 0($27)\n  swl $4, 5($27)\n  swl $4, 10($27)\n  swl $4, 15($27)\n"},
        {"swr at each offset", {{4, 0xAABBCCDDu}},
         "  swr $4, 16($27)\n  swr $4, 21($27)\n  swr $4, 26($27)\n  swr $4, 31($27)\n"},
        {"unaligned word copy", {}, "  lwl $2, 8($27)\n  lwr $2, 5($27)\n  swl $2, 40($27)\n  swr $2, 37($27)\n"},
        {"beq taken runs the delay slot", {{4, 3}, {5, 3}},
         "  beq $4, $5, 1f\n  addiu $2, $0, 7\n  addiu $3, $0, 9\n1:\n  addiu $6, $0, 1\n"},
        {"bne not taken", {{4, 3}, {5, 3}},
         "  bne $4, $5, 1f\n  addiu $2, $0, 7\n  addiu $3, $0, 9\n1:\n"},
        {"blez bgtz on 0 and 0x80000000", {{4, 0}, {5, 0x80000000u}},
         "  li $2, 0\n  blez $4, 1f\n  addiu $2, $2, 1\n  addiu $2, $2, 16\n1:\n"
         "  bgtz $5, 2f\n  addiu $2, $2, 2\n  addiu $2, $2, 32\n2:\n  blez $5, 3f\n  nop\n  addiu $2, $2, 64\n3:\n"},
        {"bltz bgez", {{4, 0xFFFFFFFFu}, {5, 0}},
         "  li $2, 0\n  bltz $4, 1f\n  nop\n  addiu $2, $2, 1\n1:\n  bgez $5, 2f\n  nop\n  addiu $2, $2, 2\n2:\n"
         "  bltz $5, 3f\n  nop\n  addiu $2, $2, 4\n3:\n"},
        {"branch to its own delay slot", {{4, 1}},
         "  li $2, 0\n  bne $4, $0, 1f\n1:\n  addiu $2, $2, 1\n"},
        {"counted loop (backward branch)", {},
         "  li $2, 0\n  li $3, 10\n1:\n  addiu $2, $2, 3\n  addiu $3, $3, -1\n  bne $3, $0, 1b\n  nop\n"},
        {"j inside the function", {},
         "  li $2, 1\n  j 1f\n  addiu $2, $2, 1\n  addiu $2, $2, 100\n1:\n  addiu $2, $2, 10\n"},
        {"jal and jr ra", {},
         "  move $25, $31\n  jal leaf_inc\n  li $2, 5\n  jal leaf_inc\n  nop\n  move $31, $25\n"},
        {"jalr links and calls through a register", {},
         "  move $25, $31\n  la $8, leaf_inc\n  li $2, 40\n  jalr $31, $8\n  nop\n  move $9, $31\n"
         "  jalr $8\n  nop\n  subu $9, $31, $9\n  move $31, $25\n"},
        {"j to another function is a tail call", {},
         "  move $25, $31\n  li $2, 1\n  jal tail_inc\n  nop\n  move $31, $25\n"},
        {"bltzal bgezal link and call", {{4, 0xFFFFFFFFu}},
         "  move $25, $31\n  li $2, 0\n  bltzal $4, leaf_inc\n  nop\n  move $24, $31\n  bgezal $4, leaf_inc\n"
         "  nop\n  subu $24, $31, $24\n  move $31, $25\n"},
        // After a call only the registers read before their next write are read back from the
        // context: a read on one path of a branch, after a loop's back edge, in a delay slot,
        // and after an overflowing add (which writes nothing) must each see the callee's value.
        {"a register the callee changed, read on one path and after the loop", {},
         "  move $25, $31\n  li $2, 0\n  li $3, 2\n  li $4, 0\n1:\n  jal leaf_inc\n  nop\n"
         "  beq $3, $0, 2f\n  addiu $3, $3, -1\n  addu $4, $4, $2\n2:\n  bne $3, $0, 1b\n  nop\n"
         "  addu $5, $2, $2\n  move $31, $25\n"},
        {"a register the callee changed, read in a delay slot", {{2, 7}},
         "  move $25, $31\n  jal leaf_inc\n  nop\n  b 1f\n  addu $6, $2, $0\n  addiu $6, $6, 100\n1:\n"
         "  move $31, $25\n"},
        {"a register the callee changed, kept by an overflowing add", {{2, 5}, {4, 0x7FFFFFFFu}},
         "  move $25, $31\n  jal leaf_inc\n  nop\n  add $2, $4, $4\n  addu $6, $2, $0\n  move $31, $25\n"},
        {"add addi sub overflow leaves the destination",
         {{4, 0x7FFFFFFFu}, {5, 1}, {6, 0x80000000u}, {2, 0x1111u}, {3, 0x2222u}, {7, 0x3333u}},
         "  add $2, $4, $5\n  sub $3, $6, $5\n  addi $7, $4, 1\n  addi $8, $6, -1\n  add $9, $6, $6\n"
         "  sub $10, $4, $6\n  add $11, $4, $6\n  sub $12, $6, $6\n"},
        {"writes to r0 are dropped", {{4, 5}},
         "  addu $0, $4, $4\n  lw $0, 0($27)\n  addiu $2, $0, 1\n"},
    };
}

TEST(PsxRecompDiff, HandPickedOpcodesAgreeWithQemu)
{
    const std::vector<Case> cases = opcode_cases();
    Outputs o = run_both("opcodes", cases, 7);
    ASSERT_TRUE(o.ok);
    expect_same(cases, o);
    for (const char *op : {"add", "sub", "addi"})
        EXPECT_NE(o.host_log.find(std::string("integer overflow in ") + op + " at 0x"), std::string::npos)
            << op << "\n" << o.host_log.substr(0, 2000);
}

// --- the console's rules where qemu (a MIPS32 CPU) differs ------------------------------------

struct ConsoleCase {
    Case c;
    std::map<int, uint32_t> expect; // register (32 hi, 33 lo) -> the console's value
    const char *why;
};

TEST(PsxRecompDiff, ConsoleRulesWhereQemuDiffers)
{
    const std::vector<ConsoleCase> cc = {
        {{"div by zero, dividend >= 0", {{4, 7}, {5, 0}}, "  div $0, $4, $5\n"},
         {{33, 0xFFFFFFFFu}, {32, 7}}, "qemu leaves LO = dividend; the console's LO is -1"},
        {{"div by zero, dividend < 0", {{4, 0xFFFFFFF9u}, {5, 0}}, "  div $0, $4, $5\n"},
         {{33, 1}, {32, 0xFFFFFFF9u}}, "the console's LO is +1 for a negative dividend"},
        {{"divu by zero", {{4, 0x80000000u}, {5, 0}}, "  divu $0, $4, $5\n"},
         {{33, 0xFFFFFFFFu}, {32, 0x80000000u}}, "the console's LO is 0xFFFFFFFF"},
        {{"load delay: the next instruction sees the old value", {{2, 0x11111111u}},
          "  li $8, 0x22222222\n  sw $8, 0($27)\n  lw $2, 0($27)\n  addu $3, $2, $0\n  addu $4, $2, $0\n"},
         {{2, 0x22222222u}, {3, 0x11111111u}, {4, 0x22222222u}}, "qemu has no load delay slot"},
        {{"load delay: a branch after a load compares the old value", {{2, 0}},
          "  li $8, 5\n  sw $8, 0($27)\n  li $5, 0\n  lw $2, 0($27)\n  beq $2, $0, 1f\n  nop\n  li $5, 1\n1:\n"},
         {{5, 0}, {2, 5}}, "the branch reads v0 before the load lands"},
        {{"load delay: lwr merges with the pending lwl of its register", {{2, 0}},
          "  li $8, 0x44332211\n  sw $8, 0($27)\n  li $8, 0x88776655\n  sw $8, 4($27)\n"
          "  lwl $2, 4($27)\n  lwr $2, 1($27)\n  nop\n"},
         {{2, 0x55443322u}}, "lwl/lwr pairs need no delay between them"},
        {{"load delay: a jump to the instruction after a load sees the loaded value", {{2, 1}},
          "  li $8, 5\n  sw $8, 0($27)\n  li $10, 2\n  li $3, 0\n  lw $2, 0($27)\n2:\n  addu $3, $3, $2\n"
          "  addiu $10, $10, -1\n  bne $10, $0, 2b\n  nop\n"},
         {{3, 6}}, "first pass the old v0 (1), then 5 once the branch comes back"},
        {{"load delay: a write in the delay slot wins", {{2, 0}},
          "  li $8, 9\n  sw $8, 0($27)\n  lw $2, 0($27)\n  addiu $2, $2, 100\n  nop\n"},
         {{2, 100}}, "the instruction after the load overwrites the loaded register"},
        {{"load delay: an always-taken branch's target sees the old value of its delay slot's load", {{2, 1}},
          "  li $8, 5\n  sw $8, 0($27)\n  b 1f\n  lw $2, 0($27)\n  li $3, 99\n1:\n  addu $3, $2, $0\n  addu $4, $2, $0\n"},
         {{3, 1}, {4, 5}, {2, 5}}, "the load lands after the target's first instruction"},
        {{"load delay: a taken branch's target sees the old value", {{2, 1}, {9, 1}},
          "  li $8, 5\n  sw $8, 0($27)\n  li $5, 0\n  bne $9, $0, 1f\n  lw $2, 0($27)\n  li $5, 7\n"
          "1:\n  addu $3, $2, $0\n  addu $4, $2, $0\n"},
         {{3, 1}, {4, 5}, {5, 0}}, "taken: the target's first instruction reads the old v0"},
        {{"load delay: a not-taken branch's next instruction sees the old value", {{2, 1}},
          "  li $8, 5\n  sw $8, 0($27)\n  bne $0, $0, 1f\n  lw $2, 0($27)\n  addu $3, $2, $0\n"
          "  addu $4, $2, $0\n1:\n"},
         {{3, 1}, {4, 5}}, "not taken: the fall-through instruction reads the old v0"},
        {{"load delay: a group of accesses right after a not-taken branch's load stores the old value", {{2, 1}},
          "  li $8, 5\n  sw $8, 0($27)\n  bne $0, $0, 1f\n  lw $2, 0($27)\n  sw $2, 4($27)\n  lw $3, 4($27)\n"
          "  nop\n1:\n"},
         {{3, 1}, {2, 5}}, "the group's first store reads the old v0, also when the group takes the slow path"},
        {{"load delay: a backward branch's target sees the old value", {{2, 0}},
          "  li $8, 5\n  sw $8, 0($27)\n  li $10, 2\n  li $3, 0\n2:\n  addu $3, $3, $2\n  addiu $10, $10, -1\n"
          "  bne $10, $0, 2b\n  lw $2, 0($27)\n  addu $4, $2, $0\n"},
         {{3, 0}, {4, 5}}, "both passes add the old v0 (0): the load lands after the add"},
        {{"load delay: a callee's first instruction sees the old value", {{4, 3}},
          "  move $25, $31\n  li $8, 5\n  sw $8, 0($27)\n  jal leaf_a0\n  lw $4, 0($27)\n  move $31, $25\n"},
         {{2, 3}, {4, 5}}, "leaf_a0 copies a0 in its first instruction"},
    };
    std::vector<Case> cases;
    for (const ConsoleCase &c : cc)
        cases.push_back(c.c);
    Outputs o = run_both("console", cases, 11);
    ASSERT_TRUE(o.ok);
    for (size_t i = 0; i < cc.size(); i++)
        for (const auto &e : cc[i].expect) {
            const uint32_t got = word_at(o.recompiled, i * RESULT_WORDS + e.first);
            EXPECT_EQ(got, e.second) << cc[i].c.name << ": " << REG_NAME[e.first] << " (" << cc[i].why << ")";
        }
}

} // namespace
