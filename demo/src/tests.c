/* Entry points the program's test mode calls one at a time: each checks one area of the
   console as the game sees it and returns 0x600D, or 0xBAD0 + the number of the failed
   check. The fail_ functions drive the program into its error paths on purpose. */
#include "demo/src/demo.h"
#include "demo/src/gte.h"

#define GOOD 0x600D
/* A failed check returns from the calling function at once, so later checks may build on earlier
   ones, and whatever the test has opened or registered by then stays so. The do/while makes it one
   statement, which lets it stand as the body of a loop or an if without braces. */
#define CHECK(n, cond) do { if (!(cond)) return 0xBAD0 + (n); } while (0)

u32 FlushCache(void);
u32 DeliverEvent(u32 ev1, u32 ev2);
u32 OpenEvent(u32 ev1, u32 ev2, u32 mode, void (*handler)(void));
u32 CloseEvent(u32 event);
u32 WaitEvent(u32 event);
u32 TestEvent(u32 event);
u32 EnableEvent(u32 event);
u32 DisableEvent(u32 event);
u32 UnDeliverEvent(u32 ev1, u32 ev2);
u32 GetC0Table(void);
u32 GetB0Table(void);
u32 ChangeClearRCnt(u32 timer, u32 flag);

/* Volatile keeps each access a real load or store. Without it the compiler could answer a read
   from the value it has just stored and the address under test would not be touched. */
#define RD32(a) (*(volatile u32 *)(a))
#define RD16(a) (*(volatile u16 *)(a))
#define RD8(a) (*(volatile u8 *)(a))

/* The loop stops at the first difference or at the end of a, so the last comparison holds only
   when both strings end together: "ab" against "abc" stops at 0 against 'c' and is unequal. */
static int text_equal(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

static volatile u32 s_probe[4];

/* Two words an entry: the first packet linked into it, then the newest (test_plumbing checks
   both). The table and the packet buffer are global because the terrain tests draw into them too. */
u32 g_test_ot[OT_ENTRIES][2];
u32 g_test_prims[TEST_PRIM_WORDS];

int test_memmap(void)
{
    /* The low 29 bits are the physical address. A probe at 0x80012340 is also seen at 0x00012340
       and, uncached, at 0xA0012340, and a store through one view must show in the others. */
    const u32 k0 = (u32)&s_probe[0], phys = k0 & 0x1FFFFFFF, k1 = phys | 0xA0000000;
    RD32(k0) = 0x12345678;
    CHECK(1, RD32(phys) == 0x12345678 && RD32(k1) == 0x12345678);
    RD32(k1) = 0x11223344;
    CHECK(2, RD32(k0) == 0x11223344);
    /* The console is little-endian: of 0x11223344 the byte at offset 0 is 0x44, the one at offset
       3 is 0x11, and the upper halfword lies at offset 2. */
    CHECK(3, RD8(k0) == 0x44 && RD8(k0 + 3) == 0x11 && RD16(k0 + 2) == 0x1122);
    /* Only the second byte may change, 0x33 to 0x80, and a signed byte load must extend its top
       bit to give -128. */
    RD8(k0 + 1) = 0x80;
    CHECK(4, *(volatile s8 *)(k0 + 1) == -128 && RD32(k0) == 0x11228044);
    RD16(k0 + 2) = 0xFFFE;
    CHECK(5, *(volatile s16 *)(k0 + 2) == -2);

    /* unaligned words: lwl/lwr and swl/swr */
    struct __attribute__((packed)) U { u8 pad; u32 word; };
    /* The two words lie in memory as 11 22 33 44 55 66 77 88, so the word one byte in takes 22 33
       44 55 and reads 0x55443322. */
    s_probe[1] = 0x44332211;
    s_probe[2] = 0x88776655;
    volatile struct U *u = (volatile struct U *)&s_probe[1];
    CHECK(6, u->word == 0x55443322);
    /* The store puts D4 C3 B2 A1 over those four bytes. The 11 before them and the 66 77 88 after
       them must survive, which gives the two words checked next. */
    u->word = 0xA1B2C3D4;
    CHECK(7, s_probe[1] == 0xB2C3D411 && s_probe[2] == 0x887766A1);

    /* scratchpad, its KSEG0 view, and the end of RAM */
    RD32(0x1F800000) = 0xCAFEF00D;
    RD32(0x1F8003FC) = 0x5A5A5A5A;
    CHECK(8, RD32(0x1F800000) == 0xCAFEF00D && RD32(0x9F8003FC) == 0x5A5A5A5A);
    /* This is address 0x801EFFF0, 64 KB below the last 16 bytes of the 2 MB of RAM. The word is
       not put back, so nothing live may lie there. */
    RD32(0x801FFFF0 - 0x10000) = 0x0BADF00D;
    CHECK(9, RD32(0x001FFFF0 - 0x10000) == 0x0BADF00D);
    CHECK(10, RD32(0x80200000) == 0);

    /* BIOS ROM identity: the kernel date and the version text */
    CHECK(11, RD32(0xBFC00100) == 0x19951204 && RD32(0xBFC00104) == 3);
    /* The date is one word of packed decimal digits, so its day, 04, comes first in memory and its
       century, 19, last. */
    CHECK(12, RD8(0xBFC00100) == 0x04 && RD8(0xBFC00103) == 0x19);
    CHECK(13, RD8(0xBFC7FF32) == 'S' && RD8(0xBFC7FF33) == 'y' && RD8(0xBFC7FF52) == 'A');
    CHECK(14, RD32(0xBFC00000) == 0);
    /* root counter 2 reads 0 */
    CHECK(15, RD16(0x1F801120) == 0);
    return GOOD;
}

/* The four helpers below leave LO and HI here, so a result must be checked before the next
   operation overwrites it. */
static u32 div_lo, div_hi;
/* Naming $zero as the destination makes the assembler emit the bare instruction. The ordinary
   macro form adds its own tests for a zero divisor and for overflow, which would trap before the
   hardware's answer could be read. */
static void sdiv(s32 a, s32 b)
{
    __asm__ volatile("div $zero, %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(div_lo), "=r"(div_hi) : "r"(a), "r"(b));
}
static void udiv(u32 a, u32 b)
{
    __asm__ volatile("divu $zero, %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(div_lo), "=r"(div_hi) : "r"(a), "r"(b));
}
/* For a product, LO takes the low 32 bits and HI the high 32. The signed and unsigned forms differ
   in HI once an operand has its top bit set. */
static void smul(s32 a, s32 b)
{
    __asm__ volatile("mult %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(div_lo), "=r"(div_hi) : "r"(a), "r"(b));
}
static void umul(u32 a, u32 b)
{
    __asm__ volatile("multu %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(div_lo), "=r"(div_hi) : "r"(a), "r"(b));
}

int test_alu(void)
{
    /* the console's answers, division by zero and the one overflowing quotient included */
    static const struct { s32 a, b; u32 lo, hi; } sdivs[] = {
        {7, 2, 3, 1}, {-7, 2, (u32)-3, (u32)-1}, {7, -2, (u32)-3, 1}, {5, 0, 0xFFFFFFFF, 5},
        {-5, 0, 1, (u32)-5}, {0, 0, 0xFFFFFFFF, 0}, {(s32)0x80000000, -1, 0x80000000, 0},
    };
    /* The row's index goes into the check number, 1 to 7 here, so the result names the failing
       case. Dividing by zero leaves the dividend in HI, and in LO -1 for a dividend of zero or
       more and 1 for a negative one. */
    for (unsigned i = 0; i < sizeof sdivs / sizeof sdivs[0]; i++) {
        sdiv(sdivs[i].a, sdivs[i].b);
        CHECK(1 + i, div_lo == sdivs[i].lo && div_hi == sdivs[i].hi);
    }
    static const struct { u32 a, b, lo, hi; } udivs[] = {
        {7, 2, 3, 1}, {0xFFFFFFFF, 0x10, 0x0FFFFFFF, 0xF}, {5, 0, 0xFFFFFFFF, 5},
    };
    for (unsigned i = 0; i < sizeof udivs / sizeof udivs[0]; i++) {
        udiv(udivs[i].a, udivs[i].b);
        CHECK(16 + i, div_lo == udivs[i].lo && div_hi == udivs[i].hi);
    }
    /* (2^31 - 1) squared is 2^62 - 2^32 + 1: the high word is 2^30 - 1, or 0x3FFFFFFF, and the low
       word 1. */
    smul(0x7FFFFFFF, 0x7FFFFFFF);
    CHECK(20, div_lo == 1 && div_hi == 0x3FFFFFFF);
    smul(-1, 1);
    CHECK(21, div_lo == 0xFFFFFFFF && div_hi == 0xFFFFFFFF);
    /* (2^32 - 1) squared is 2^64 - 2^33 + 1, so the high word is 0xFFFFFFFE. A signed multiply of
       the same bits would be -1 times -1, with a high word of 0. */
    umul(0xFFFFFFFF, 0xFFFFFFFF);
    CHECK(22, div_lo == 1 && div_hi == 0xFFFFFFFE);

    /* The operands are volatile so that the shifts and comparisons below run on the processor
       instead of being worked out by the compiler. */
    volatile s32 neg = (s32)0x80000000, one = 1, minus1 = -1, zero = 0;
    volatile u32 sh33 = 33, sh36 = 36;
    CHECK(30, (neg >> 31) == -1 && ((u32)neg >> 31) == 1);
    CHECK(31, ((u32)one << (sh33 & 31)) == 2);
    u32 v;
    /* C leaves a shift by 32 or more undefined, so the raw instruction is used. It takes the low
       five bits of the amount: 33 acts as 1. */
    __asm__ volatile("sllv %0, %1, %2" : "=r"(v) : "r"((u32)one), "r"((u32)sh33));
    CHECK(32, v == 2);
    /* Here 36 acts as 4, and the arithmetic shift copies the sign bit down: 0x80000000 becomes
       0xF8000000. */
    __asm__ volatile("srav %0, %1, %2" : "=r"(v) : "r"((u32)neg), "r"((u32)sh36));
    CHECK(33, v == 0xF8000000);
    CHECK(34, (minus1 < zero) && !((u32)minus1 < (u32)zero));
    CHECK(35, (u32)(0x7FFFFFFF + (u32)one) == 0x80000000);
    CHECK(36, (u32)((s32)(s16)(u16)0x8001) == 0xFFFF8001);
    volatile u32 bits = 0xF0F0F0F0;
    CHECK(37, (bits & 0xFF00FF00) == 0xF000F000 && (bits | 0x0F) == 0xF0F0F0FF &&
              (bits ^ 0xFFFFFFFF) == 0x0F0F0F0F && ~(bits | 0x0F0F0F0F) == 0);
    return GOOD;
}

int test_bios(void)
{
    CHECK(1, GetC0Table() == 0x674 && GetB0Table() == 0x874);
    CHECK(2, FlushCache() == 0);
    CHECK(3, ChangeClearRCnt(3, 0) == 0);
    CHECK(4, RD32(0x80000060) == 2 && RD32(0x80000068) == 0xFF);
    static const struct { u32 at, lo; } vectors[] = {
        {0xA0, 0x250805C4}, {0xB0, 0x250805E0}, {0xC0, 0x25080600},
    };
    /* Each vector is the same four-word jump, and only the second word differs: its low half is
       the target, 0x5C4 for the vector at 0xA0. The failed check is 5, 6 or 7 for the A, B and C
       vectors. */
    for (unsigned i = 0; i < 3; i++) {
        u32 at = 0x80000000 | vectors[i].at;
        CHECK(5 + i, RD32(at) == 0x3C080000 && RD32(at + 4) == vectors[i].lo &&
                     RD32(at + 8) == 0x01000008 && RD32(at + 12) == 0);
    }
    CHECK(8, RD32(0x80000000) == 0x3C1A0000 && RD32(0x80000080) == 0x3C1A0000);
    return GOOD;
}

#define EV_CLASS 0xF2000003u
#define EV_CODE 0x0002u
#define EV_CLASS_HANDLER 0xF2000001u
/* Volatile because the handler changes it from inside DeliverEvent, where the compiler can't see
   the write. */
static volatile int s_handler_runs;
static void event_handler(void) { s_handler_runs++; }

int test_events(void)
{
    /* Mode 0x2000 with no handler marks the event as delivered, to be asked for with TestEvent or
       WaitEvent. The second event below uses mode 0x1000, which calls its handler on delivery
       instead. */
    u32 e = OpenEvent(EV_CLASS, EV_CODE, 0x2000, 0);
    /* A handle is 0xF1000000 plus the event's slot. Slots 1 to 31 pass; slot 0 fails the check. */
    CHECK(1, (e & 0xFFFF0000) == 0xF1000000 && (e & 0xFFFF) >= 1 && (e & 0xFFFF) <= 31);
    CHECK(2, TestEvent(e) == 0);
    DeliverEvent(EV_CLASS, EV_CODE);
    CHECK(3, TestEvent(e) == 0);            /* disabled: nothing delivered */
    CHECK(4, EnableEvent(e) == 1);
    DeliverEvent(EV_CLASS, EV_CODE);
    CHECK(5, TestEvent(e) == 1);
    CHECK(6, TestEvent(e) == 0);            /* TestEvent consumes the delivery */
    DeliverEvent(EV_CLASS, EV_CODE + 1);
    CHECK(7, TestEvent(e) == 0);            /* another event of the class */
    DeliverEvent(EV_CLASS, EV_CODE);
    /* The delivery has to come first, since WaitEvent blocks until there is one. It consumes the
       delivery as TestEvent does, so the TestEvent after it must find nothing. */
    CHECK(8, WaitEvent(e) == 1 && TestEvent(e) == 0);
    DeliverEvent(EV_CLASS, EV_CODE);
    /* Takes back a delivery nobody has asked for yet, so the event reads as not delivered although
       it is still enabled. */
    UnDeliverEvent(EV_CLASS, EV_CODE);
    CHECK(9, TestEvent(e) == 0);

    s_handler_runs = 0;
    u32 h = OpenEvent(EV_CLASS_HANDLER, EV_CODE, 0x1000, event_handler);
    CHECK(10, h != e && (h & 0xFFFF0000) == 0xF1000000);
    /* Opening an event does not enable it: this delivery must not reach the handler. The count is
       cleared before and compared after each step, so a missing call and an extra one both show. */
    DeliverEvent(EV_CLASS_HANDLER, EV_CODE);
    CHECK(11, s_handler_runs == 0);
    EnableEvent(h);
    DeliverEvent(EV_CLASS_HANDLER, EV_CODE);
    CHECK(12, s_handler_runs == 1);
    DeliverEvent(EV_CLASS_HANDLER, EV_CODE);
    CHECK(13, s_handler_runs == 2);
    DisableEvent(h);
    DeliverEvent(EV_CLASS_HANDLER, EV_CODE);
    CHECK(14, s_handler_runs == 2);
    /* Both handles are given back so that a repeated run doesn't use up the slots. A closed handle
       must then read as not delivered. */
    CHECK(15, CloseEvent(e) == 1 && CloseEvent(h) == 1);
    CHECK(16, TestEvent(e) == 0);
    return GOOD;
}

static volatile int s_vsync_runs;
static void vsync_handler(void) { s_vsync_runs++; }

int test_vsync_callback(void)
{
    s_vsync_runs = 0;
    VSyncCallback(vsync_handler);
    /* VSync(-1) returns the count of vertical blanks so far, and every later check measures from
       this start. No blank may fall between registering the callback and this line, or the
       callback's count would be one ahead. */
    u32 start = (u32)VSync(-1);
    VSync(0);
    CHECK(1, s_vsync_runs == 1 && (u32)VSync(-1) == start + 1);
    VSync(1);
    CHECK(2, s_vsync_runs == 2 && (u32)VSync(-1) == start + 2);
    /* The wait counts from the previous VSync's return, so start + 2 becomes start + 5. The
       counter must match exactly, while for the callback's runs a lower bound is enough. */
    VSync(3);
    CHECK(3, s_vsync_runs >= 3 && (u32)VSync(-1) == start + 5);
    CHECK(4, (u32)VSync(-1) == start + 5);   /* VSync(-1) only reads the counter */
    /* Removing the callback must stop its count but not the blank counter: the next wait leaves
       runs as it was and brings the counter to start + 6. */
    VSyncCallback(0);
    int runs = s_vsync_runs;
    VSync(0);
    CHECK(5, s_vsync_runs == runs && (u32)VSync(-1) == start + 6);
    return GOOD;
}

int test_ot(void)
{
    /* a three-entry ordering table with a flat triangle and a tile; the walk leaves it as it was */
    static u32 ot[3], tri[5], tile[4];
    /* 0x00FFFFFF ends a list. Each higher entry links to the one below it, so a walk started at
       ot[2] passes ot[1] and ends at ot[0]. */
    ot[0] = 0x00FFFFFF;
    ot[1] = (u32)&ot[0] & 0x00FFFFFF;
    ot[2] = (u32)&ot[1] & 0x00FFFFFF;
    /* The top byte is the number of words after the tag and the low 24 bits are the link. The
       packet must take over the entry's old link before the entry is pointed at the packet; the
       other way round it would link to itself and the walk would not end. */
    tri[0] = (4u << 24) | (ot[1] & 0x00FFFFFF);
    tri[1] = 0x20000000 | 0x0000FF;
    /* A vertex has y in its upper half and x in its lower, so the corners are (10, 10), (60, 10)
       and (10, 60). */
    tri[2] = (10 << 16) | 10;
    tri[3] = (10 << 16) | 60;
    tri[4] = (60 << 16) | 10;
    ot[1] = (u32)tri & 0x00FFFFFF;
    tile[0] = (3u << 24) | (ot[2] & 0x00FFFFFF);
    tile[1] = 0x60000000 | 0x00FF00;
    tile[2] = (100 << 16) | 100;
    tile[3] = (16 << 16) | 16;
    ot[2] = (u32)tile & 0x00FFFFFF;
    /* One exclusive-or over the table and both tags: if the walk changes a single one of these
       words, the value differs. DrawSync(0) waits for the drawing to end before the comparison. */
    const u32 before = ot[0] ^ ot[1] ^ ot[2] ^ tri[0] ^ tile[0];
    DrawOTag(&ot[2]);
    CHECK(1, DrawSync(0) == 0);
    CHECK(2, (ot[0] ^ ot[1] ^ ot[2] ^ tri[0] ^ tile[0]) == before);

    /* the drawing environment's packet, without and with the background fill */
    DRAWENV env;
    /* The texture window and the fill flag must start at zero, because the first expected packet
       has an empty window word and no fill. */
    memset(&env, 0, sizeof env);
    env.clip = (RECT){16, 8, 320, 240};
    env.ofs[0] = 16;
    env.ofs[1] = 8;
    env.tpage = 0x10A;
    env.dtd = 1;
    env.dfe = 1;
    PutDrawEnv(&env);
    /* Worked from the fields: the clip's corner (16, 8) packs as 8 << 10 | 16 = 0x2010, its last
       pixel (335, 247) as 0x3DD4F and the offset as 8 << 11 | 16 = 0x4010. The page word is 0x10A
       with 0x200 for dtd and 0x400 for dfe, 0x70A. */
    static const u32 plain[] = {0x06FFFFFF, 0xE3002010, 0xE403DD4F, 0xE5004010, 0xE100070A,
                                0xE2000000, 0xE6000000};
    for (unsigned i = 0; i < 7; i++)
        CHECK(3 + i, (&env.dr_env.tag)[i] == plain[i]);
    env.tw = (RECT){8, 16, 32, 64};
    env.isbg = 1;
    env.r0 = 0x10;
    env.g0 = 0x20;
    env.b0 = 0x30;
    PutDrawEnv(&env);
    /* The fill adds three words, so the length goes from 6 to 9: colour with blue highest, corner,
       then size. The window is in steps of 8: masks (256 - 32) / 8 = 28 and (256 - 64) / 8 = 24,
       offsets 1 and 2, packed as 28 | 24 << 5 | 1 << 10 | 2 << 15 = 0x1071C. */
    static const u32 filled[] = {0x09FFFFFF, 0xE3002010, 0xE403DD4F, 0xE5004010, 0xE100070A,
                                 0xE201071C, 0xE6000000, 0x02302010, 0x00080010, 0x00F00140};
    for (unsigned i = 0; i < 10; i++)
        CHECK(10 + i, (&env.dr_env.tag)[i] == filled[i]);

    DR_MODE mode;
    memset(&mode, 0, sizeof mode);
    RECT tw = {8, 16, 32, 64};
    /* The second argument sets 0x400 and the third 0x200 over the page 0x10C, giving 0x50C here
       and 0x30C in the next call. A null window gives a zero word there, not an empty window
       command. */
    SetDrawMode(&mode, 1, 0, 0x10C, &tw);
    CHECK(20, (mode.tag >> 24) == 2 && mode.code[0] == 0xE100050C && mode.code[1] == 0xE201071C);
    SetDrawMode(&mode, 0, 1, 0x10C, 0);
    CHECK(21, mode.code[0] == 0xE100030C && mode.code[1] == 0);
    return GOOD;
}

int test_image(void)
{
    static u16 pixels[16 * 4], back[16 * 4];
    /* The step is odd, so the 64 pixels all differ and a shifted or swapped one is caught. Bit 15
       is kept clear. */
    for (int i = 0; i < 16 * 4; i++)
        pixels[i] = (u16)((i * 0x0421 + 7) & 0x7FFF);
    RECT at = {800, 300, 16, 4};
    LoadImage(&at, (u32 *)pixels);
    /* Image transfers are queued, so each is waited for before its buffer is read or its rectangle
       used again. */
    DrawSync(0);
    StoreImage(&at, (u32 *)back);
    DrawSync(0);
    for (int i = 0; i < 16 * 4; i++)
        CHECK(1, back[i] == pixels[i]);
    MoveImage(&at, 832, 300);
    DrawSync(0);
    RECT moved = {832, 300, 16, 4};
    /* The buffer still holds the same pixels from the first read. Without clearing it, a read that
       delivered nothing would pass the check. */
    memset(back, 0, sizeof back);
    StoreImage(&moved, (u32 *)back);
    DrawSync(0);
    for (int i = 0; i < 16 * 4; i++)
        CHECK(2, back[i] == pixels[i]);
    /* 255 in each channel is cut to five bits, 31, which packs to 0x7FFF. The copy at x 832 lies
       outside the cleared rectangle and is read again afterwards to show that it was left alone. */
    ClearImage(&at, 255, 255, 255);
    DrawSync(0);
    StoreImage(&at, (u32 *)back);
    DrawSync(0);
    for (int i = 0; i < 16 * 4; i++)
        CHECK(3, back[i] == 0x7FFF);
    StoreImage(&moved, (u32 *)back);
    DrawSync(0);
    for (int i = 0; i < 16 * 4; i++)
        CHECK(4, back[i] == pixels[i]);
    return GOOD;
}

int test_gte(void)
{
    /* RTPS: identity rotation, translation (10, -20, 1000), H = 1000, offset (160, 120) */
    MATRIX m = {{{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}}, {10, -20, 1000}};
    /* 4096 stands for 1.0. This loads the rotation; the translation goes separately into control
       registers 5 to 7, the screen offset as 16.16 fixed point into 24 and 25, and H into 26. */
    gte_set_rot(&m);
    gte_ctc2(10, 5);
    gte_ctc2((u32)-20, 6);
    gte_ctc2(1000, 7);
    gte_ctc2(160 << 16, 24);
    gte_ctc2(120 << 16, 25);
    gte_ctc2(1000, 26);
    SVECTOR v = {100, 50, 0, 0};
    gte_mtc2(gte_pack(v.vx, v.vy), 0);
    gte_mtc2(v.vz, 1);
    gte_cmd(GTE_RTPS);
    CHECK(1, (s32)gte_mfc2(9) == 110 && (s32)gte_mfc2(10) == 30 && (s32)gte_mfc2(11) == 1000);
    CHECK(2, gte_mfc2(19) == 1000);
    u32 sxy = gte_mfc2(14);
    /* H and the depth are both 1000, so the scale is 1 and the point lands at (160 + 110, 120 +
       30) = (270, 150). The GTE's division is approximate, so one pixel either way is accepted. */
    s32 sx = (s16)(sxy & 0xFFFF), sy = (s16)(sxy >> 16);
    CHECK(3, sx >= 269 && sx <= 271 && sy >= 149 && sy <= 151);

    /* RTPT: three points on the axis project to the centre at their depths */
    gte_ctc2(0, 5);
    gte_ctc2(0, 6);
    /* The z translation is still 1000, so depths of 0, 1000 and -500 become 1000, 2000 and 500.
       With x and y at 0 the scale doesn't matter and all three land on the offset itself. */
    SVECTOR a = {0, 0, 0, 0}, b = {0, 0, 1000, 0}, c = {0, 0, -500, 0};
    gte_ldv3(&a, &b, &c);
    gte_cmd(GTE_RTPT);
    CHECK(4, gte_mfc2(17) == 1000 && gte_mfc2(18) == 2000 && gte_mfc2(19) == 500);
    CHECK(5, gte_mfc2(12) == ((120u << 16) | 160) && gte_mfc2(13) == ((120u << 16) | 160) &&
             gte_mfc2(14) == ((120u << 16) | 160));

    /* NCLIP over a right triangle, SXYP pushing the screen FIFO */
    gte_mtc2(0, 12);
    /* The corners are (0, 0), (10, 0) and (0, 10). NCLIP gives twice the signed area, 10 x 10 =
       100; the opposite winding would give -100. */
    gte_mtc2(10, 13);
    gte_mtc2(10u << 16, 14);
    gte_cmd(GTE_NCLIP);
    CHECK(6, gte_mfc2(24) == 100);
    /* A write to register 15 moves 13 into 12 and 14 into 13, and puts the new point into 14. */
    gte_mtc2((7u << 16) | 3, 15);
    CHECK(7, gte_mfc2(12) == 10 && gte_mfc2(13) == (10u << 16) && gte_mfc2(14) == ((7u << 16) | 3));

    /* AVSZ3: (ZSF3 * (SZ1 + SZ2 + SZ3)) >> 12 */
    gte_ctc2(0x155, 29);
    /* 0x155 is 341, about 4096 / 12. The depths add up to 1800, 341 x 1800 = 613800, and shifted
       down by 12 that is 149. */
    gte_mtc2(300, 17);
    gte_mtc2(600, 18);
    gte_mtc2(900, 19);
    gte_cmd(GTE_AVSZ3);
    CHECK(8, gte_mfc2(24) == 613800 && gte_mfc2(7) == 149);

    /* lighting: one light along z, white in the colour matrix, no ambient */
    MATRIX light = {{{0, 0, 4096}, {0, 0, 0}, {0, 0, 0}}, {0, 0, 0}};
    MATRIX colour = {{{4096, 0, 0}, {4096, 0, 0}, {4096, 0, 0}}, {0, 0, 0}};
    gte_set_light(&light);
    gte_set_color(&colour);
    gte_set_back(0, 0, 0);
    gte_ldrgb(0x34402010);
    /* The normal is (0, 0, 1.0), along the light, so the light's strength is 1.0 and the vertex
       colour comes through unchanged, its command byte 0x34 included. */
    gte_mtc2(0, 0);
    gte_mtc2(4096, 1);
    gte_cmd(GTE_NCCS);
    CHECK(9, gte_mfc2(22) == 0x34402010);
    /* A normal half as long halves the light: 0x40, 0x20 and 0x10 become 0x20, 0x10 and 0x08. NCS
       then leaves the vertex colour out and gives the light alone, half of white, 0x80 a channel. */
    gte_mtc2(2048, 1);
    gte_cmd(GTE_NCCS);
    CHECK(10, gte_mfc2(22) == 0x34201008);
    gte_cmd(GTE_NCS);
    CHECK(11, gte_mfc2(22) == 0x34808080);

    /* leading-zero count */
    gte_mtc2(0x00F00000, 30);
    CHECK(12, gte_mfc2(31) == 8);
    /* For a word with its top bit set the GTE counts the leading ones instead, so this gives 8 as
       well. */
    gte_mtc2(0xFF000000, 30);
    CHECK(13, gte_mfc2(31) == 8);
    return GOOD;
}

static volatile int s_cd_callback_status;
static void cd_callback(int status, u8 *result) { (void)result; s_cd_callback_status = status; }

int test_cd(void)
{
    CHECK(1, CdInit() != 0);
    CdlLOC loc;
    /* Positions start two seconds, 150 sectors, into the disc, at 75 sectors a second, and are
       packed decimal. Sector 23 is 173 in all, 2 seconds and 23; sector 4500 is 4650, 62 seconds
       exactly. */
    CdIntToPos(23, &loc);
    CHECK(2, loc.minute == 0x00 && loc.second == 0x02 && loc.sector == 0x23);
    CHECK(3, CdPosToInt(&loc) == 23);
    CdIntToPos(4500, &loc);
    CHECK(4, loc.minute == 0x01 && loc.second == 0x02 && loc.sector == 0x00);
    CHECK(5, CdPosToInt(&loc) == 4500);

    static u32 sector[512];
    CHECK(6, cd_read(23, sector, 2048) == 0);
    const char *cnf = (const char *)sector;
    CHECK(7, cnf[0] == 'B' && cnf[1] == 'O' && cnf[2] == 'O' && cnf[3] == 'T');

    /* a read of our own: Setloc, ReadN, and the callback reports completion */
    CdIntToPos(DEMO_LBA_WAD, &loc);
    u8 result[8];
    CHECK(8, CdControl(CdlSetloc, (u8 *)&loc, result) != 0);
    /* Set before the callback is registered, so the loop below can't take an old status for this
       read's. CdRead starts from the position the Setloc above gave. */
    s_cd_callback_status = -1;
    CdReadCallback(cd_callback);
    CHECK(9, CdRead(1, sector, CdlModeSpeed) != 0);
    /* The wait is bounded: a read that never completes falls out of the loop and fails check 10
       instead of hanging the test. */
    for (int i = 0; i < 100000 && s_cd_callback_status < 0; i++)
        CdSync(1, result);
    CHECK(10, s_cd_callback_status == CdlComplete);
    /* Registering a callback returns the one before it, so this both checks that ours was in place
       and removes it. */
    CHECK(11, CdReadCallback(0) == (void *)cd_callback);
    /* the WAD table: the title screen's entry is sector-aligned and not empty */
    CHECK(12, sector[DEMO_WAD_TITLESCREEN / 4] % 2048 == 0 && sector[DEMO_WAD_TITLESCREEN / 4 + 1] > 0);
    /* The table's constants are byte offsets, hence the division by 4. An entry is a pair of
       words, the file's offset and then its size. */
    CHECK(13, sector[DEMO_WAD_LEVEL0 / 4] % 2048 == 0 && sector[DEMO_WAD_LEVEL0 / 4 + 1] > 0);
    return GOOD;
}

int test_overlay(void)
{
    const OverlayHeader *h = (const OverlayHeader *)DEMO_OVERLAY_WINDOW;
    /* The title is loaded twice with a level between, so the third round shows that a load
       replaces what the window held. Each round takes three check numbers: the load, the magic
       word in the window, and a call into the overlay's own code. */
    static const int scenes[] = {SCENE_TITLE, SCENE_LEVEL_10, SCENE_TITLE};
    static const u32 magics[] = {DEMO_MAGIC_TITLESCREEN, DEMO_MAGIC_LEVEL_10, DEMO_MAGIC_TITLESCREEN};
    for (int i = 0; i < 3; i++) {
        CHECK(1 + 3 * i, overlay_load(scenes[i]) == 0);
        CHECK(2 + 3 * i, RD32(DEMO_OVERLAY_WINDOW) == magics[i]);
        CHECK(3 + 3 * i, h->selftest() == (int)(0x1000 + magics[i]));
    }
    CHECK(10, overlay_load(15) != 0);   /* a level the disc does not have */
    CHECK(11, overlay_load(SCENE_LEVEL_11) == 0 && RD32(DEMO_OVERLAY_WINDOW) == DEMO_MAGIC_LEVEL_11 &&
                  h->selftest() == 0x1000 + DEMO_MAGIC_LEVEL_11);
    CHECK(12, overlay_load(SCENE_LEVEL_12) == 0 && RD32(DEMO_OVERLAY_WINDOW) == DEMO_MAGIC_LEVEL_12 &&
                  h->selftest() == 0x1000 + DEMO_MAGIC_LEVEL_12);
    CHECK(13, overlay_load(SCENE_LEVEL_13) == 0 && RD32(DEMO_OVERLAY_WINDOW) == DEMO_MAGIC_LEVEL_13 &&
                  h->selftest() == 0x1000 + DEMO_MAGIC_LEVEL_13);
    CHECK(15, overlay_load(SCENE_LEVEL_14) == 0 && RD32(DEMO_OVERLAY_WINDOW) == DEMO_MAGIC_LEVEL_14 &&
                  h->selftest() == 0x1000 + DEMO_MAGIC_LEVEL_14);
    CHECK(14, overlay_load(SCENE_CREDITS) == 0 && RD32(DEMO_OVERLAY_WINDOW) == DEMO_MAGIC_CREDITS &&
                  h->selftest() == 0x1000 + DEMO_MAGIC_CREDITS);
    CHECK(15, overlay_load(SCENE_TUMBRO) == 0 && RD32(DEMO_OVERLAY_WINDOW) == DEMO_MAGIC_TUMBRO &&
                  h->selftest() == 0x1000 + DEMO_MAGIC_TUMBRO);
    CHECK(16, overlay_load(64) != 0);   /* level 64's slot holds the Tumbro demo, not a level */
    return GOOD;
}

int test_pad(void)
{
    static u8 buf1[34], buf2[34];
    PadInitDirect(buf1, buf2);
    PadStartCom();
    VSync(0);
    /* The first byte is the port's status, 0x00 with a pad answering and 0xFF without one. Both
       pass, so the test runs with nothing plugged in. */
    CHECK(1, buf1[0] == 0x00 || buf1[0] == 0xFF);
    /* a mode switch takes seven VBLs; the pad refuses another one until then */
    CHECK(2, PadSetMainMode(0, 1, 0) == 1);
    CHECK(3, PadSetMainMode(0, 1, 0) == 0);
    for (int i = 0; i < 6; i++)
        VSync(0);
    /* Six blanks after the accepted switch a request is still refused, and one blank later it is
       taken. The refused requests must not start the wait again, or check 5 would fail. */
    CHECK(4, PadSetMainMode(0, 1, 0) == 0);
    VSync(0);
    CHECK(5, PadSetMainMode(0, 1, 0) == 1);
    /* Lets the switch just accepted run its seven blanks before communication is stopped. */
    for (int i = 0; i < 7; i++)
        VSync(0);
    PadStopCom();
    return GOOD;
}

int test_card(void)
{
    static char name[] = "BASCUS-00000TDTEST";
    static char missing[] = "BASCUS-00000NOFILE";
    static u32 out[32], in[32];
    int cmd = -1, result = -1;
    MemCardInit(0);
    MemCardStart();
    /* MemCardExist only starts the command; MemCardSync(0) waits for it and reports which command
       ended (1 here, 2 for the accept, 4 for the write) and its result. Result 4 leads to a format
       before the card is used. */
    CHECK(1, MemCardExist(0) == 1);
    MemCardSync(0, &cmd, &result);
    CHECK(2, cmd == 1 && (result == 0 || result == 3 || result == 4));
    if (result == 4)
        CHECK(3, MemCardFormat(0) == 0);
    CHECK(4, MemCardAccept(0) == 1);
    MemCardSync(0, &cmd, &result);
    CHECK(5, cmd == 2 && result == 0);
    /* The test leaves its file on the card, so a later run finds it and gets 6. The second create
       must get 6 in either case. */
    int created = MemCardCreateFile(0, name, 1);
    CHECK(6, created == 0 || created == 6);
    CHECK(7, MemCardCreateFile(0, name, 1) == 6);
    /* The blank counter goes into the data so that what an earlier run left in the file can't pass
       for this run's write. */
    for (int i = 0; i < 32; i++)
        out[i] = 0xC0DE0000u + (u32)i * 0x01010101u + (u32)VSync(-1);
    CHECK(8, MemCardWriteFile(0, name, out, 0, 128) == 0);
    MemCardSync(0, &cmd, &result);
    CHECK(9, cmd == 4 && result == 0);
    CHECK(10, MemCardReadFile(0, name, in, 0, 128) == 0);
    for (int i = 0; i < 32; i++)
        CHECK(11, in[i] == out[i]);
    CHECK(12, MemCardReadFile(0, name, in, 8192 - 64, 128) == 5);   /* past the file's block */
    CHECK(13, MemCardReadFile(0, missing, in, 0, 128) == 5);
    MemCardStop();
    return GOOD;
}

int test_spu(void)
{
    static u8 out[256], in[256];
    /* The step of 7 is odd, so the 256 bytes are all different and a shifted transfer can't match. */
    for (int i = 0; i < 256; i++)
        out[i] = (u8)(i * 7 + 3);
    SpuInit();
    SpuSetTransferMode(0);
    CHECK(1, SpuSetTransferStartAddr(0x1010) != 0);
    CHECK(2, SpuWrite(out, 256) == 256);
    /* The write has to be complete before the start address is set again for reading the same
       bytes back. */
    CHECK(3, SpuIsTransferCompleted(1) == 1);
    CHECK(4, SpuSetTransferStartAddr(0x1010) != 0);
    CHECK(5, SpuRead(in, 256) == 256);
    SpuIsTransferCompleted(1);
    for (int i = 0; i < 256; i++)
        CHECK(6, in[i] == out[i]);
    CHECK(7, SpuSetTransferStartAddr(0x100) == 0);   /* inside the SPU's reserved area */

    /* Two different volumes, so that left and right exchanged would show. */
    SpuSetVoiceVolume(0, 0x1234, 0x0567);
    s16 left = 0, right = 0;
    SpuGetVoiceVolume(0, &left, &right);
    CHECK(8, left == 0x1234 && right == 0x0567);
    SpuSetKey(1, 1 << 0);
    /* Key status also tells of the envelope: 1 is on, 3 on with the envelope at zero, 0 off, 2
       released but still fading. Which one comes back depends on the moment of asking, so both
       values of a pair pass. */
    int on = SpuGetKeyStatus(1 << 0);
    CHECK(9, on == 1 || on == 3);
    SpuSetKey(0, 1 << 0);
    int off = SpuGetKeyStatus(1 << 0);
    CHECK(10, off == 0 || off == 2);
    return GOOD;
}

int test_printf(void)
{
    static char buf[128];
    static const struct { const char *want; int n; } plain[] = {
        {"   ab|7   |0x1234", 17},
        {"-5 4000000000 beef BEEF Q %", 27},
        {"1,2,3,4,5,6", 11},
        {"00000ABC|ab    |(null)", 22},
    };
    /* The precision cuts "abc" to "ab" before the width pads it to 5. With the padded 7, the
       pointer's 0x form and the two bars that makes 5 + 1 + 4 + 1 + 6 = 17 characters. */
    CHECK(1, sprintf(buf, "%5.2s|%-4d|%p", "abc", 7, (void *)0x1234) == plain[0].n &&
             text_equal(buf, plain[0].want));
    CHECK(2, sprintf(buf, "%d %u %x %X %c %%", -5, 4000000000u, 0xBEEF, 0xBEEF, 'Q') ==
                 plain[1].n && text_equal(buf, plain[1].want));
    /* arguments past a3 come from the stack */
    CHECK(3, sprintf(buf, "%d,%d,%d,%d,%d,%d", 1, 2, 3, 4, 5, 6) == plain[2].n &&
             text_equal(buf, plain[2].want));
    CHECK(4, sprintf(buf, "%08X|%-6s|%s", 0xABC, "ab", (char *)0) == plain[3].n &&
             text_equal(buf, plain[3].want));
    CHECK(5, printf("demo: printf %d\n", 42) == 16);
    CHECK(6, strlen("hello") == 5 && strlen("") == 0);
    static char dst[8];
    /* Six bytes, so the terminating zero is copied too and text_equal finds the end. */
    CHECK(7, memcpy(dst, "copy!", 6) == dst && text_equal(dst, "copy!"));
    srand(1);
    /* The library's generator is seed x 1103515245 + 12345, of which bits 16 to 30 are returned:
       from seed 1 that is 1103527590 >> 16 = 16838. */
    CHECK(8, rand() == 16838);
    return GOOD;
}

/* The patched call sites (sites.S). In the compiled game each returns what its replaced
   instructions compute, and the drawn-flag stores happen only while the latches the other
   sites set allow them; on the console every store would land. */
u32 site_cone_widen_permoby(u32 a, u32 b, u32 c, u32 d);
u32 site_cone_widen_shaded(u32 a, u32 b);
void site_dist_gate_lower(s32 x);
void site_dist_gate_upper(s32 x);
void site_mwasdrawn_clear_store(volatile u8 *object, u32 value);
void site_mwasdrawn_store(volatile u8 *object, u32 value);
void site_part_drawn_store(volatile u8 *particle, u32 value);
u32 site_part_cull_sx1(u32 a, u32 b);
u32 site_part_cull_sx2(u32 a, u32 b);
u32 site_part_cull_4vert(u32 a);
u32 site_sparkle_canon_sx(void);

/* With H = 1000, depth 1000 and the X offset 160, a point at x lands on screen X 160 + x. */
static void project_one(s16 x)
{
    gte_mtc2(gte_pack(x, 0), 0);
    gte_mtc2(1000, 1);
    gte_cmd(GTE_RTPS);
}

/* Pushes all three screen points at once and so replaces everything the four-vertex site looks at.
   The depth comes from the vertices, so the translation must be zero. */
static void project_three(s16 x0, s16 x1, s16 x2)
{
    SVECTOR a = {x0, 0, 1000, 0}, b = {x1, 0, 1000, 0}, c = {x2, 0, 1000, 0};
    gte_ldv3(&a, &b, &c);
    gte_cmd(GTE_RTPT);
}

int test_patch_points(void)
{
    /* The drawn byte is at 0x2E. The bytes on both sides of it are filled with 0xEE to show at the
       end that the stores are one byte wide. */
    static volatile u8 object[0x30], particle[2];
    object[0x2D] = object[0x2F] = 0xEE;

    /* the cone and distance latches gate the object's drawn byte */
    site_mwasdrawn_clear_store(object, 0x101);
    CHECK(1, object[0x2E] == 0x01);
    site_mwasdrawn_store(object, 2);
    CHECK(2, object[0x2E] == 2);
    /* The return value is the replaced subtraction, 500 - 100 = 400, whatever the latch says. The
       latch is seen only through the next store: outside the cone it must leave the byte at 2. */
    CHECK(3, site_cone_widen_permoby(500, 100, 300, 200) == 400); /* 1600 - 1500: outside */
    site_mwasdrawn_store(object, 3);
    CHECK(4, object[0x2E] == 2);
    CHECK(5, site_cone_widen_permoby(100, 50, 300, 200) == 50);   /* 200 - 1500: inside */
    site_mwasdrawn_store(object, 4);
    CHECK(6, object[0x2E] == 4);
    /* A lower distance above 0 and an upper one below 0 let the store through. The lower gate at
       exactly 0 refuses, as the next steps show. */
    site_dist_gate_lower(5);
    site_dist_gate_upper(-5);
    site_mwasdrawn_store(object, 5);
    CHECK(7, object[0x2E] == 5);
    site_dist_gate_lower(0);
    /* Both calls to this site return the first argument less 102: 0 here and 298 for 400 below.
       The store that follows needs the cone and the distance to agree, so being inside the cone is
       not enough. */
    CHECK(8, site_cone_widen_shaded(102, 0) == 0);               /* inside, but too near */
    site_mwasdrawn_store(object, 6);
    CHECK(9, object[0x2E] == 5);
    /* This store lands although the drawn store just before it was refused: it does not wait for
       the latches. */
    site_mwasdrawn_clear_store(object, 7);
    CHECK(10, object[0x2E] == 7);
    site_dist_gate_upper(0);
    site_mwasdrawn_store(object, 8);
    CHECK(11, object[0x2E] == 7);
    site_mwasdrawn_clear_store(object, 9);
    CHECK(12, site_cone_widen_shaded(400, 200) == 298);          /* 1600 - 600 - 639: outside */
    site_mwasdrawn_store(object, 10);
    CHECK(13, object[0x2E] == 9 && object[0x2D] == 0xEE && object[0x2F] == 0xEE);

    /* the particle latch follows the projected screen X of the last vertices */
    MATRIX m = {{{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}}, {0, 0, 0}};
    gte_set_rot(&m);
    gte_ctc2(0, 5);
    gte_ctc2(0, 6);
    gte_ctc2(0, 7);
    gte_ctc2(160 << 16, 24);
    gte_ctc2(120 << 16, 25);
    gte_ctc2(1000, 26);
    /* Each projection pushes the screen FIFO, so 760 ends up in register 13 and 260 in register
       14. The sx1 site looks at the older point and refuses the particle's store; the sx2 site
       looks at the newer and allows it. */
    project_one(600);  /* 760: off the screen */
    project_one(100);  /* 260 */
    particle[1] = 0xEE;
    CHECK(14, site_part_cull_sx1(9, 4) == 5);
    site_part_drawn_store(particle, 1);
    CHECK(15, particle[0] == 0);
    CHECK(16, site_part_cull_sx2(9, 4) == 5);
    site_part_drawn_store(particle, 2);
    CHECK(17, particle[0] == 2);
    CHECK(18, site_sparkle_canon_sx() == gte_mfc2(14) << 16);

    project_three(-300, 700, -160);  /* -140, 860, 0: none on the screen */
    /* The result is the argument shifted left by 16, its upper bits lost. Of the three points the
       last is at X 0, which still counts as off the screen. */
    CHECK(19, site_part_cull_4vert(0x12345) == 0x23450000);
    site_part_drawn_store(particle, 3);
    CHECK(20, particle[0] == 2);
    /* The screen X values are -140, 260 and 860: a single vertex on the screen is enough for the
       particle to count as drawn. */
    project_three(-300, 100, 700);
    CHECK(21, site_part_cull_4vert(1) == 0x10000);
    site_part_drawn_store(particle, 4);
    CHECK(22, particle[0] == 4 && particle[1] == 0xEE);
    CHECK(23, site_sparkle_canon_sx() == gte_mfc2(14) << 16);
    return GOOD;
}

/* The program's stub for this SDK function reports it and stops. */
int fail_stub_hit(void)
{
    _96_init();
    return 0xBAD;
}

/* A volatile count gives the endless loop a side effect, so the compiler has to keep it. */
static volatile u32 s_spins;
__attribute__((noinline)) static void spin_once(void) { s_spins++; }

/* Never reaches a VBL: only the hang watchdog ends this. */
int fail_hang(void)
{
    for (;;)
        spin_once();
}

static volatile int s_depth;

/* Calls itself without end; the count after the call keeps it a real recursion after
   compiling, so only the host stack's end stops it. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int fail_recurse(void)
{
    s_depth++;
    int r = fail_recurse();
    s_depth--;
    return r;
}
#pragma GCC diagnostic pop

static volatile int s_never_done;
static void never_called(int status, u8 *result) { (void)status; (void)result; s_never_done = 1; }

/* Waits on CdSync(1) for a read that was never issued, so its callback never comes. */
int fail_cdsync_spin(void)
{
    u8 result[8];
    s_never_done = 0;
    CdReadCallback(never_called);
    while (!s_never_done)
        CdSync(1, result);
    return 0xBAD;
}

/* The plumbing stage: each required function with a drawing role writes its known packet
   (its callees' after it) through the primitive cursor into the table's last entry; a full
   buffer takes nothing; the chain handed to DrawOTag visits every packet once, the last
   entry's first. */
static void plumbing_hero(void) { func_80023AC4(11, -22, 33); }
/* Wrappers like this give the functions that take arguments the plain type the call table needs. */
static void plumbing_add_prim(void) { func_800168DC(0); }
static void plumbing_clear(void) { func_800190D4(-1, 0, 0, 0); }

static u32 s_plumb_table[OT_ENTRIES][2];
static u32 s_plumb_prims[40 * 5];
/* One mark for each word of the packet buffer, so a chain that comes back to a packet is caught
   instead of being walked forever. */
static u8 s_plumb_seen[40 * 5];

int test_plumbing(void)
{
    static const struct {
        void (*fn)(void);
        u32 writes[4];
    } calls[] = {
        {plumbing_add_prim, {0x800168DC}}, {func_80017FE4, {0x80017FE4}},
        {func_800181AC, {0x800181AC}}, {func_80018880, {0x80018880}},
        {func_800189F0, {0x800189F0}}, {plumbing_clear, {0x800190D4}},
        {func_8001C694, {0x8001C694, 0x8004F000}},
        {func_8001F798, {0x8001F798}}, {func_80020F34, {0x80020F34}},
        {func_80022A2C, {0x80022A2C}}, {plumbing_hero, {0x80023AC4}},
        {func_800258F0, {0x800258F0}}, {func_8004EBA8, {0x8004EBA8}},
        {func_8004F000, {0x8004F000}}, {func_8004F4BC, {0x8004F4BC}},
        {func_8004FEA0, {0x8004FEA0}}, {func_80050240, {0x80050240}},
        {func_80050BE0, {0x80050BE0, 0x8004F4BC, 0x8004FEA0, 0x80050240}},
        {func_800573C8, {0x800573C8}}, {func_800580F4, {0x800580F4}},
        {func_800584C4, {0x800584C4}}, {func_80058864, {0x80058864}},
        {func_80058D64, {0x80058D64}}, {func_80059A48, {0x80059A48}},
        {func_80059F8C, {0x80059F8C}},
    };
    u8 *const prims = (u8 *)s_plumb_prims, *const prims_end = prims + sizeof s_plumb_prims;
    memset(s_plumb_table, 0, sizeof s_plumb_table);
    g_ot = s_plumb_table;
    g_prim_cursor = prims;
    g_prim_end = prims_end;
    u32 packets = 0;
    /* The terrain hook is among these calls and writes its known packet only while no terrain is
       set, so the terrain state must be clear here. */
    for (unsigned c = 0; c < sizeof calls / sizeof calls[0]; c++) {
        u8 *const at = g_prim_cursor;
        calls[c].fn();
        /* The list of expected packets ends at its first zero. func_8001C694 has two, so the
           cursor must move on by 40 bytes, its own packet first and its callee's after it. */
        unsigned n = 0;
        while (n < 4 && calls[c].writes[n])
            n++;
        CHECK(1, g_prim_cursor == at + 20 * n);
        for (unsigned k = 0; k < n; k++) {
            const u32 *p = (const u32 *)(at + 20 * k);
            CHECK(2, (p[0] >> 24) == 4);
            CHECK(3, p[1] == (PLUMBING_COMMAND | (calls[c].writes[k] & 0xFFFF)));
            CHECK(4, p[2] == PLUMBING_VERTEX && p[3] == PLUMBING_VERTEX && p[4] == PLUMBING_VERTEX);
        }
        /* The entry's second word follows the newest packet. Its first word, checked after the
           loop, must still be the very first packet. */
        CHECK(5, s_plumb_table[OT_ENTRIES - 1][1] == (u32)(at + 20 * (n - 1)));
        packets += n;
    }
    CHECK(6, RD32(DEMO_HERO_RECORD) == 11 && RD32(DEMO_HERO_RECORD + 4) == (u32)-22 &&
                 RD32(DEMO_HERO_RECORD + 8) == 33);
    CHECK(7, s_plumb_table[OT_ENTRIES - 1][0] == (u32)prims);
    for (int e = 0; e < OT_ENTRIES - 1; e++)
        CHECK(8, s_plumb_table[e][0] == 0 && s_plumb_table[e][1] == 0);

    /* less room than a packet: nothing written, nothing linked */
    u32 *const full = (u32 *)g_prim_cursor;
    for (int i = 0; i < 5; i++)
        full[i] = 0xA5A5A5A5u;
    /* Leaves 16 bytes where a packet takes 20. The pattern written just before shows whether a
       part of the packet was stored all the same. */
    g_prim_end = (u8 *)full + 16;
    const u32 newest = s_plumb_table[OT_ENTRIES - 1][1];
    func_800168DC(0);
    CHECK(9, g_prim_cursor == (u8 *)full && s_plumb_table[OT_ENTRIES - 1][1] == newest);
    for (int i = 0; i < 5; i++)
        CHECK(10, full[i] == 0xA5A5A5A5u);

    /* two entries more, then the chain */
    g_prim_end = prims_end;
    u32 *mid = gfx_alloc(8), *front_a = gfx_alloc(8), *front_b = gfx_alloc(8);
    CHECK(11, mid && front_a && front_b);
    /* One packet goes into a middle entry and two into entry 0. The chain runs from the last entry
       down to entry 0, and within an entry from the newest packet to the oldest. */
    gfx_link(1000, mid, 1);
    gfx_link(0, front_a, 1);
    gfx_link(0, front_b, 1);
    packets += 3;
    u32 *p = gfx_chain();
    CHECK(12, (u32)p == newest);
    u32 visited = 0, mid_at = 0;
    memset(s_plumb_seen, 0, sizeof s_plumb_seen);
    for (;;) {
        /* The bounds come first, because the index into the marks is taken from this pointer. */
        CHECK(13, (u8 *)p >= prims && (u8 *)p < prims_end);
        const u32 word = (u32)(p - s_plumb_prims);
        CHECK(14, !s_plumb_seen[word]);
        s_plumb_seen[word] = 1;
        visited++;
        if (p == mid)
            mid_at = visited;
        if ((*p & 0x00FFFFFF) == 0x00FFFFFF)
            break;
        /* A link keeps 24 address bits, so the KSEG0 bit is put back to make a pointer of it. */
        p = (u32 *)(0x80000000u | (*p & 0x00FFFFFF));
    }
    /* Of the packets, mid is third from the end, followed by front_b and then front_a, which was
       linked first into entry 0 and so ends the chain. */
    CHECK(15, visited == packets && mid_at == packets - 2 && p == front_a);

    /* an empty table gives a list of no packet */
    memset(s_plumb_table, 0, sizeof s_plumb_table);
    p = gfx_chain();
    /* A length of 0 in the top byte and the end mark in the link: DrawOTag can be given this word
       and has nothing to draw. */
    CHECK(16, *p == 0x00FFFFFF);
    return GOOD;
}
