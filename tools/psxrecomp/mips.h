// tools/psxrecomp/mips.h: decoding of R3000A instruction words: fields, the control-flow class
// of an instruction and which registers it reads.
#pragma once
#include <cstdint>

struct Insn {
    uint32_t word;
    uint32_t op, rs, rt, rd, sa, funct;
    uint32_t imm;    // zero-extended 16-bit immediate
    uint32_t simm;   // sign-extended 16-bit immediate, as u32
    uint32_t target; // 26-bit jump field
};

enum InsnClass {
    IC_NORMAL,      // falls through to the next instruction
    IC_BRANCH,      // conditional (or always-taken) branch inside the function
    IC_BRANCH_LINK, // bltzal / bgezal: a conditional call
    IC_J,
    IC_JAL,
    IC_JR,
    IC_JALR,
    IC_INVALID,     // reserved, or not an R3000A instruction (branch-likely, MIPS II, COP1/3)
};

enum {
    OP_SPECIAL = 0x00, OP_REGIMM = 0x01, OP_J = 0x02, OP_JAL = 0x03, OP_BEQ = 0x04, OP_BNE = 0x05,
    OP_BLEZ = 0x06, OP_BGTZ = 0x07, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_SLTI = 0x0A,
    OP_SLTIU = 0x0B, OP_ANDI = 0x0C, OP_ORI = 0x0D, OP_XORI = 0x0E, OP_LUI = 0x0F,
    OP_COP0 = 0x10, OP_COP2 = 0x12, OP_LB = 0x20, OP_LH = 0x21, OP_LWL = 0x22, OP_LW = 0x23,
    OP_LBU = 0x24, OP_LHU = 0x25, OP_LWR = 0x26, OP_SB = 0x28, OP_SH = 0x29, OP_SWL = 0x2A,
    OP_SW = 0x2B, OP_SWR = 0x2E, OP_LWC2 = 0x32, OP_SWC2 = 0x3A,
};

enum {
    FN_SLL = 0x00, FN_SRL = 0x02, FN_SRA = 0x03, FN_SLLV = 0x04, FN_SRLV = 0x06, FN_SRAV = 0x07,
    FN_JR = 0x08, FN_JALR = 0x09, FN_SYSCALL = 0x0C, FN_BREAK = 0x0D, FN_MFHI = 0x10,
    FN_MTHI = 0x11, FN_MFLO = 0x12, FN_MTLO = 0x13, FN_MULT = 0x18, FN_MULTU = 0x19,
    FN_DIV = 0x1A, FN_DIVU = 0x1B, FN_ADD = 0x20, FN_ADDU = 0x21, FN_SUB = 0x22, FN_SUBU = 0x23,
    FN_AND = 0x24, FN_OR = 0x25, FN_XOR = 0x26, FN_NOR = 0x27, FN_SLT = 0x2A, FN_SLTU = 0x2B,
};

Insn insn_decode(uint32_t word);
InsnClass insn_class(const Insn &in);
// Branch or jump target of a control instruction at addr.
uint32_t insn_branch_target(const Insn &in, uint32_t addr);
uint32_t insn_jump_target(const Insn &in, uint32_t addr);
// True when the instruction reads general register r (r0 is never reported).
bool insn_reads(const Insn &in, int r);
// The general register a load writes, or -1 when the instruction is no load to a register.
int insn_load_dest(const Insn &in);
// True for an always-taken branch (b / bal written as beq r,r or bgez(al) $0).
bool insn_branch_always(const Insn &in);
// The general register an instruction writes (jal and the linking branches write ra), or -1.
int insn_dest(const Insn &in);
