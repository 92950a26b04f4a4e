/* recomp/src/gte_regs.h: the console's rules for moving words into and out of the GTE
 * (coprocessor 2) registers held in the CPU context. The generated game module and the
 * program both include this file (C gnu99 and C++); everything here is static inline, so no
 * symbol is shared between them.
 *
 * Contract for compiled code:
 *   mtc2 rt, rd   ->  gte_regs_mtc2(cpu, rd, value)   (also lwc2: value = the loaded word)
 *   ctc2 rt, rd   ->  gte_regs_ctc2(cpu, rd, value)
 *   mfc2 rt, rd   ->  value = gte_regs_mfc2(cpu, rd)  (also swc2: stores the returned word)
 *   cfc2 rt, rd   ->  value = gte_regs_cfc2(cpu, rd)
 *   cop2 command  ->  the command's own entry, gte_<mnemonic>(cpu, instruction word), or
 *                     gte_execute(cpu, instruction word) for any code
 * The context's words are kept in the form the commands read them: every write applies the
 * write rules here, so 16-bit registers hold their sign- or zero-extended value. SXYP, IRGB,
 * ORGB and LZCR (data 15, 28, 29 and 31) are not kept: a read derives them from SXY2, IR1-IR3
 * and LZCS. While all writes go through these functions a plain load of any other cop2 word
 * equals the read function. Register numbers are taken modulo 32.
 *
 * Write side effects applied here (the commands rely on them): SXYP (data 15) pushes the
 * screen-XY FIFO; IRGB (data 28) sets IR1-IR3. ORGB and LZCR are read-only. This GTE keeps no RES1 (data 23 reads 0), reads H (control 26) zero-extended,
 * and a FLAG write keeps bits 12-30 without recomputing bit 31 (the next command does). */
#ifndef TINDREL_GTE_REGS_H
#define TINDREL_GTE_REGS_H
#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    GTE_D_VXY0 = 0, GTE_D_VZ0 = 1, GTE_D_VXY1 = 2, GTE_D_VZ1 = 3, GTE_D_VXY2 = 4, GTE_D_VZ2 = 5,
    GTE_D_RGBC = 6, GTE_D_OTZ = 7, GTE_D_IR0 = 8, GTE_D_IR1 = 9, GTE_D_IR2 = 10, GTE_D_IR3 = 11,
    GTE_D_SXY0 = 12, GTE_D_SXY1 = 13, GTE_D_SXY2 = 14, GTE_D_SXYP = 15,
    GTE_D_SZ0 = 16, GTE_D_SZ1 = 17, GTE_D_SZ2 = 18, GTE_D_SZ3 = 19,
    GTE_D_RGB0 = 20, GTE_D_RGB1 = 21, GTE_D_RGB2 = 22, GTE_D_RES1 = 23,
    GTE_D_MAC0 = 24, GTE_D_MAC1 = 25, GTE_D_MAC2 = 26, GTE_D_MAC3 = 27,
    GTE_D_IRGB = 28, GTE_D_ORGB = 29, GTE_D_LZCS = 30, GTE_D_LZCR = 31
};
enum {
    GTE_C_RT11RT12 = 0, GTE_C_RT13RT21 = 1, GTE_C_RT22RT23 = 2, GTE_C_RT31RT32 = 3, GTE_C_RT33 = 4,
    GTE_C_TRX = 5, GTE_C_TRY = 6, GTE_C_TRZ = 7,
    GTE_C_L11L12 = 8, GTE_C_L13L21 = 9, GTE_C_L22L23 = 10, GTE_C_L31L32 = 11, GTE_C_L33 = 12,
    GTE_C_RBK = 13, GTE_C_GBK = 14, GTE_C_BBK = 15,
    GTE_C_LR1LR2 = 16, GTE_C_LR3LG1 = 17, GTE_C_LG2LG3 = 18, GTE_C_LB1LB2 = 19, GTE_C_LB3 = 20,
    GTE_C_RFC = 21, GTE_C_GFC = 22, GTE_C_BFC = 23, GTE_C_OFX = 24, GTE_C_OFY = 25,
    GTE_C_H = 26, GTE_C_DQA = 27, GTE_C_DQB = 28, GTE_C_ZSF3 = 29, GTE_C_ZSF4 = 30,
    GTE_C_FLAG = 31
};

/* FLAG bits that also raise the error summary bit 31. */
#define GTE_FLAG_ERROR_MASK 0x7F87E000u
/* FLAG bits a write keeps. */
#define GTE_FLAG_WRITABLE 0x7FFFF000u

static inline uint32_t gte_regs_sext16(uint32_t v) { return (uint32_t)(int32_t)(int16_t)(v & 0xFFFFu); }

/* Leading bits equal to bit 31: 32 for 0 and for 0xFFFFFFFF. */
static inline uint32_t gte_regs_lzcr(uint32_t lzcs)
{
    uint32_t v = (lzcs & 0x80000000u) ? ~lzcs : lzcs;
    return v ? (uint32_t)__builtin_clz(v) : 32u;
}

/* The 5:5:5 view of IR1-IR3 in the data words d: each IR >> 7 limited to 0..31. */
static inline uint32_t gte_regs_orgb_of(const uint32_t *d)
{
    uint32_t out = 0;
    for (int i = 0; i < 3; i++) {
        int32_t c = (int32_t)(int16_t)(d[GTE_D_IR1 + i] & 0xFFFFu) >> 7;
        if (c < 0) c = 0;
        if (c > 31) c = 31;
        out |= (uint32_t)c << (5 * i);
    }
    return out;
}
static inline uint32_t gte_regs_orgb(const CPUState *cpu) { return gte_regs_orgb_of(cpu->cop2_data); }

/* mtc2: write GTE data register reg. */
static inline void gte_regs_mtc2(CPUState *cpu, uint32_t reg, uint32_t value)
{
    uint32_t *d = cpu->cop2_data;
    switch (reg & 31u) {
    case GTE_D_VZ0: case GTE_D_VZ1: case GTE_D_VZ2:
    case GTE_D_IR0: case GTE_D_IR1: case GTE_D_IR2: case GTE_D_IR3:
        d[reg & 31u] = gte_regs_sext16(value);
        break;
    case GTE_D_OTZ: case GTE_D_SZ0: case GTE_D_SZ1: case GTE_D_SZ2: case GTE_D_SZ3:
        d[reg & 31u] = value & 0xFFFFu;
        break;
    case GTE_D_SXYP:
        d[GTE_D_SXY0] = d[GTE_D_SXY1];
        d[GTE_D_SXY1] = d[GTE_D_SXY2];
        d[GTE_D_SXY2] = value;
        break;
    case GTE_D_RES1:
        d[GTE_D_RES1] = 0;
        break;
    case GTE_D_IRGB:
        d[GTE_D_IR1] = (value & 0x1Fu) << 7;
        d[GTE_D_IR2] = ((value >> 5) & 0x1Fu) << 7;
        d[GTE_D_IR3] = ((value >> 10) & 0x1Fu) << 7;
        break;
    case GTE_D_ORGB: case GTE_D_LZCR:
        break;
    default:
        d[reg & 31u] = value;
        break;
    }
}

/* ctc2: write GTE control register reg. */
static inline void gte_regs_ctc2(CPUState *cpu, uint32_t reg, uint32_t value)
{
    uint32_t *c = cpu->cop2_ctrl;
    switch (reg & 31u) {
    case GTE_C_RT33: case GTE_C_L33: case GTE_C_LB3: case GTE_C_DQA: case GTE_C_ZSF3:
    case GTE_C_ZSF4:
        c[reg & 31u] = gte_regs_sext16(value);
        break;
    case GTE_C_H:
        c[GTE_C_H] = value & 0xFFFFu;
        break;
    case GTE_C_FLAG:
        c[GTE_C_FLAG] = value & GTE_FLAG_WRITABLE;
        break;
    default:
        c[reg & 31u] = value;
        break;
    }
}

/* mfc2: read GTE data register reg. */
static inline uint32_t gte_regs_mfc2(const CPUState *cpu, uint32_t reg)
{
    const uint32_t *d = cpu->cop2_data;
    switch (reg & 31u) {
    case GTE_D_VZ0: case GTE_D_VZ1: case GTE_D_VZ2:
    case GTE_D_IR0: case GTE_D_IR1: case GTE_D_IR2: case GTE_D_IR3:
        return gte_regs_sext16(d[reg & 31u]);
    case GTE_D_OTZ: case GTE_D_SZ0: case GTE_D_SZ1: case GTE_D_SZ2: case GTE_D_SZ3:
        return d[reg & 31u] & 0xFFFFu;
    case GTE_D_SXYP:
        return d[GTE_D_SXY2];
    case GTE_D_RES1:
        return 0;
    case GTE_D_IRGB: case GTE_D_ORGB:
        return gte_regs_orgb(cpu);
    case GTE_D_LZCR:
        return gte_regs_lzcr(d[GTE_D_LZCS]);
    default:
        return d[reg & 31u];
    }
}

/* cfc2: read GTE control register reg. */
static inline uint32_t gte_regs_cfc2(const CPUState *cpu, uint32_t reg)
{
    const uint32_t *c = cpu->cop2_ctrl;
    switch (reg & 31u) {
    case GTE_C_RT33: case GTE_C_L33: case GTE_C_LB3: case GTE_C_DQA: case GTE_C_ZSF3:
    case GTE_C_ZSF4:
        return gte_regs_sext16(c[reg & 31u]);
    case GTE_C_H:
        return c[GTE_C_H] & 0xFFFFu;
    case GTE_C_FLAG:
        return c[GTE_C_FLAG] & (GTE_FLAG_WRITABLE | 0x80000000u);
    default:
        return c[reg & 31u];
    }
}

#ifdef __cplusplus
}
#endif
#endif
