/* GTE access: register moves and commands as inline assembly. The two nops before a command
   let the preceding moves settle, and the one after a read covers the coprocessor's delay. */
#pragma once
#include "demo/src/sdk.h"

#define GTE_RTPS  "cop2 0x0180001"
#define GTE_RTPT  "cop2 0x0280030"
#define GTE_NCLIP "cop2 0x1400006"
#define GTE_AVSZ3 "cop2 0x158002D"
#define GTE_NCS   "cop2 0x0C8041E"
#define GTE_NCCS  "cop2 0x108041B"
#define GTE_NCCT  "cop2 0x118043F"
#define GTE_DPCS  "cop2 0x0780010"

#define gte_cmd(op) __asm__ volatile("nop\n\tnop\n\t" op ::: "memory")
#define gte_mtc2(value, reg) __asm__ volatile("mtc2 %0, $" #reg :: "r"((u32)(value)))
#define gte_ctc2(value, reg) __asm__ volatile("ctc2 %0, $" #reg :: "r"((u32)(value)))

#define gte_mfc2(reg) ({ u32 _v; __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(_v)); _v; })
#define gte_cfc2(reg) ({ u32 _v; __asm__ volatile("cfc2 %0, $" #reg "\n\tnop" : "=r"(_v)); _v; })

static inline u32 gte_pack(s16 lo, s16 hi) { return (u16)lo | ((u32)(u16)hi << 16); }

static inline void gte_set_rot(const MATRIX *m)
{
    gte_ctc2(gte_pack(m->m[0][0], m->m[0][1]), 0);
    gte_ctc2(gte_pack(m->m[0][2], m->m[1][0]), 1);
    gte_ctc2(gte_pack(m->m[1][1], m->m[1][2]), 2);
    gte_ctc2(gte_pack(m->m[2][0], m->m[2][1]), 3);
    gte_ctc2((u32)(s32)m->m[2][2], 4);
}

static inline void gte_set_light(const MATRIX *l)
{
    gte_ctc2(gte_pack(l->m[0][0], l->m[0][1]), 8);
    gte_ctc2(gte_pack(l->m[0][2], l->m[1][0]), 9);
    gte_ctc2(gte_pack(l->m[1][1], l->m[1][2]), 10);
    gte_ctc2(gte_pack(l->m[2][0], l->m[2][1]), 11);
    gte_ctc2((u32)(s32)l->m[2][2], 12);
}

static inline void gte_set_color(const MATRIX *c)
{
    gte_ctc2(gte_pack(c->m[0][0], c->m[0][1]), 16);
    gte_ctc2(gte_pack(c->m[0][2], c->m[1][0]), 17);
    gte_ctc2(gte_pack(c->m[1][1], c->m[1][2]), 18);
    gte_ctc2(gte_pack(c->m[2][0], c->m[2][1]), 19);
    gte_ctc2((u32)(s32)c->m[2][2], 20);
}

static inline void gte_set_back(s32 r, s32 g, s32 b)
{
    gte_ctc2(r, 13);
    gte_ctc2(g, 14);
    gte_ctc2(b, 15);
}

static inline void gte_ldv3(const SVECTOR *a, const SVECTOR *b, const SVECTOR *c)
{
    gte_mtc2(gte_pack(a->vx, a->vy), 0);
    gte_mtc2((u32)(s32)a->vz, 1);
    gte_mtc2(gte_pack(b->vx, b->vy), 2);
    gte_mtc2((u32)(s32)b->vz, 3);
    gte_mtc2(gte_pack(c->vx, c->vy), 4);
    gte_mtc2((u32)(s32)c->vz, 5);
}

static inline void gte_ldrgb(u32 rgbc) { gte_mtc2(rgbc, 6); }

/* Twice the signed area of the screen triangle (a, b, c), from NCLIP: positive when its
   corners run clockwise on screen. */
static inline s32 gte_winding(u32 a, u32 b, u32 c)
{
    gte_mtc2(a, 12);
    gte_mtc2(b, 13);
    gte_mtc2(c, 14);
    gte_cmd(GTE_NCLIP);
    return (s32)gte_mfc2(24);
}
