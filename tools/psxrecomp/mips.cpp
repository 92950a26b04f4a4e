// tools/psxrecomp/mips.cpp: R3000A instruction decoding.
#include "tools/psxrecomp/mips.h"

// Splits a 32-bit R3000A word into its fields, then answers questions about control flow and
// register use from those fields alone. Decoding rejects nothing: every field is filled whatever
// the format, and insn_class decides whether the word is a supported instruction. The other
// functions take the decoded Insn, keep no state and can be called in any order. Register queries
// use -1 for "none" and never report r0.
Insn insn_decode(uint32_t w)
{
    Insn in;
    in.word = w;
    in.op = w >> 26;
    in.rs = (w >> 21) & 31;
    in.rt = (w >> 16) & 31;
    in.rd = (w >> 11) & 31;
    in.sa = (w >> 6) & 31;
    in.funct = w & 63;
    in.imm = w & 0xFFFF;
    // Widening through int16_t copies bit 15 upward, so 0xFFFF becomes 0xFFFFFFFF and later
    // unsigned additions wrap to a subtraction.
    in.simm = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF);
    in.target = w & 0x3FFFFFF;
    return in;
}

InsnClass insn_class(const Insn &in)
{
    switch (in.op) {
    case OP_SPECIAL:
        switch (in.funct) {
        case FN_SLL: case FN_SRL: case FN_SRA: case FN_SLLV: case FN_SRLV: case FN_SRAV:
        case FN_SYSCALL: case FN_BREAK: case FN_MFHI: case FN_MTHI: case FN_MFLO: case FN_MTLO:
        case FN_MULT: case FN_MULTU: case FN_DIV: case FN_DIVU: case FN_ADD: case FN_ADDU:
        case FN_SUB: case FN_SUBU: case FN_AND: case FN_OR: case FN_XOR: case FN_NOR:
        case FN_SLT: case FN_SLTU:
            return IC_NORMAL;
        case FN_JR:
            return IC_JR;
        case FN_JALR:
            return IC_JALR;
        default:
            return IC_INVALID;
        }
    case OP_REGIMM:
        // For this opcode rt is no register but selects the operation; bit 4 marks the linking
        // forms.
        switch (in.rt) {
        case 0x00: case 0x01: return IC_BRANCH;
        case 0x10: case 0x11: return IC_BRANCH_LINK;
        default: return IC_INVALID;
        }
    case OP_J: return IC_J;
    case OP_JAL: return IC_JAL;
    case OP_BEQ: case OP_BNE: case OP_BLEZ: case OP_BGTZ: return IC_BRANCH;
    case OP_ADDI: case OP_ADDIU: case OP_SLTI: case OP_SLTIU: case OP_ANDI: case OP_ORI:
    case OP_XORI: case OP_LUI:
    case OP_LB: case OP_LH: case OP_LWL: case OP_LW: case OP_LBU: case OP_LHU: case OP_LWR:
    case OP_SB: case OP_SH: case OP_SWL: case OP_SW: case OP_SWR: case OP_LWC2: case OP_SWC2:
        return IC_NORMAL;
    case OP_COP0:
        if (in.rs == 0x00 || in.rs == 0x04)
            return IC_NORMAL; // mfc0, mtc0
        if (in.rs == 0x10 && in.funct == 0x10)
            return IC_NORMAL; // rfe
        return IC_INVALID;
    case OP_COP2:
        // With the top bit of rs set, the remaining bits belong to the command, so this test must
        // precede the register-move codes.
        if (in.rs & 0x10)
            return IC_NORMAL; // a GTE command
        if (in.rs == 0x00 || in.rs == 0x02 || in.rs == 0x04 || in.rs == 0x06)
            return IC_NORMAL; // mfc2, cfc2, mtc2, ctc2
        return IC_INVALID;
    default:
        return IC_INVALID;
    }
}

uint32_t insn_branch_target(const Insn &in, uint32_t addr)
{
    // The offset counts words from the delay slot, not from the branch. At 0x80010000, an
    // immediate of 0xFFFF adds 4 and then 0xFFFFFFFC, which gives 0x80010000 again.
    return addr + 4 + (in.simm << 2);
}

uint32_t insn_jump_target(const Insn &in, uint32_t addr)
{
    // The top four bits come from the delay slot's address, so a jump at 0x8FFFFFFC lands in the
    // 0x90000000 region.
    return ((addr + 4) & 0xF0000000u) | (in.target << 2);
}

bool insn_branch_always(const Insn &in)
{
    if (in.op == OP_BEQ)
        return in.rs == in.rt;
    // r0 is always zero, so "greater or equal to zero" holds, while the bltz forms never branch on
    // it.
    if (in.op == OP_REGIMM)
        return in.rs == 0 && (in.rt == 0x01 || in.rt == 0x11);
    return false;
}

int insn_load_dest(const Insn &in)
{
    switch (in.op) {
    case OP_LB: case OP_LH: case OP_LWL: case OP_LW: case OP_LBU: case OP_LHU: case OP_LWR:
        // A load into r0 is discarded, so it counts as having no destination.
        return in.rt ? (int)in.rt : -1;
    case OP_COP0:
        return in.rs == 0x00 && in.rt ? (int)in.rt : -1; // mfc0 has a load delay too
    case OP_COP2:
        return (in.rs == 0x00 || in.rs == 0x02) && in.rt ? (int)in.rt : -1;
    default:
        return -1;
    }
}

bool insn_reads(const Insn &in, int r)
{
    if (r == 0)
        return false;
    // A negative r turns into a huge value that matches no 5-bit field, so the -1 from
    // insn_load_dest or insn_dest can be passed in and yields false.
    const uint32_t u = (uint32_t)r;
    switch (in.op) {
    case OP_SPECIAL:
        switch (in.funct) {
        case FN_SLL: case FN_SRL: case FN_SRA:
            return in.rt == u;
        case FN_JR: case FN_JALR: case FN_MTHI: case FN_MTLO:
            return in.rs == u;
        case FN_SYSCALL: case FN_BREAK: case FN_MFHI: case FN_MFLO:
            return false;
        default:
            return in.rs == u || in.rt == u;
        }
    case OP_REGIMM: case OP_BLEZ: case OP_BGTZ:
        return in.rs == u;
    case OP_BEQ: case OP_BNE:
        return in.rs == u || in.rt == u;
    case OP_J: case OP_JAL: case OP_LUI:
        return false;
    case OP_LWL: case OP_LWR: // the merge reads rt as well
    case OP_SB: case OP_SH: case OP_SWL: case OP_SW: case OP_SWR:
        return in.rs == u || in.rt == u;
    case OP_COP0:
    case OP_COP2:
        return in.rs == 0x04 || in.rs == 0x06 ? in.rt == u : false; // mtc/ctc read rt
    default: // the other immediates, loads, lwc2/swc2: rs only
        return in.rs == u;
    }
}

// Covers loads as well as computed results, so it reports a register wherever insn_load_dest does.
int insn_dest(const Insn &in)
{
    int d = -1;
    switch (in.op) {
    case OP_SPECIAL:
        switch (in.funct) {
        case FN_JR: case FN_SYSCALL: case FN_BREAK: case FN_MTHI: case FN_MTLO: case FN_MULT:
        case FN_MULTU: case FN_DIV: case FN_DIVU:
            break;
        default:
            d = (int)in.rd;
        }
        break;
    case OP_REGIMM:
        // The linking branches write ra whether or not the branch is taken.
        if (in.rt & 0x10)
            d = 31;
        break;
    case OP_JAL:
        d = 31;
        break;
    case OP_ADDI: case OP_ADDIU: case OP_SLTI: case OP_SLTIU: case OP_ANDI: case OP_ORI:
    case OP_XORI: case OP_LUI: case OP_LB: case OP_LH: case OP_LWL: case OP_LW: case OP_LBU:
    case OP_LHU: case OP_LWR:
        d = (int)in.rt;
        break;
    case OP_COP0: case OP_COP2:
        if (in.rs == 0x00 || in.rs == 0x02)
            d = (int)in.rt;
        break;
    default:
        break;
    }
    // Writes to r0 have no effect. The all-zero word decodes as sll with rd 0, so a nop yields -1
    // here.
    return d == 0 ? -1 : d;
}
