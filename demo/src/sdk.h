/* The console SDK calls the demo makes, with the SDK's own names, records and argument order.
   Their bodies (sdk.S) are placeholders: on the PC every one of them is replaced by the
   program's implementation, and the recompiler never translates them. */
#pragma once
#include <stdint.h>

/* The records below take their byte layout from these fixed widths, which the size asserts further
   down check for four of them. */
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;

typedef struct { s16 x, y, w, h; } RECT;
typedef struct { RECT disp; RECT screen; u8 isinter, isrgb24, pad0, pad1; } DISPENV;
typedef struct { u32 tag; u32 code[15]; } DR_ENV;
/* The fields before dr_env fill 28 bytes (8 + 4 + 8 + 2 + 6), so the 64-byte packet starts
   word-aligned and the total is 92. */
typedef struct {
    RECT clip;
    s16 ofs[2];
    RECT tw;
    u16 tpage;
    u8 dtd, dfe, isbg, r0, g0, b0;
    DR_ENV dr_env;
} DRAWENV;
typedef struct { u32 tag; u32 code[2]; } DR_MODE;
/* Rotation entries are fixed point with 4096 as 1.0. The nine halfwords end at byte 18, so two
   bytes of padding put t at +20. */
typedef struct { s16 m[3][3]; s32 t[3]; } MATRIX;
typedef struct { s32 vx, vy, vz, pad; } VECTOR;
typedef struct { s16 vx, vy, vz, pad; } SVECTOR;
/* The bytes are binary-coded decimal, so second 12 is stored as 0x12. */
typedef struct { u8 minute, second, sector, track; } CdlLOC;
typedef struct { s16 left, right; } SpuVolume;
/* Here voice is a set of voice bits, and mask picks which of the other fields take effect. */
typedef struct {
    u32 voice, mask;
    SpuVolume volume, volmode, volumex;
    u16 pitch, note, sample_note;
    s16 envx;
    u32 addr, loop_addr;
    s32 a_mode, s_mode, r_mode;
    u16 ar, dr, sr, rr, sl, adsr1, adsr2;
} SpuVoiceAttr;
typedef struct { SpuVolume volume; s32 reverb, mix; } SpuExtAttr;
typedef struct { u32 mask; SpuVolume mvol, mvolmode, mvolx; SpuExtAttr cd, ext; } SpuCommonAttr;

_Static_assert(sizeof(DRAWENV) == 92, "DRAWENV layout");
_Static_assert(sizeof(DISPENV) == 20, "DISPENV layout");
_Static_assert(sizeof(MATRIX) == 32, "MATRIX layout");
_Static_assert(sizeof(SpuVoiceAttr) == 64, "SpuVoiceAttr layout");

enum {
    CdlNop = 0x01, CdlSetloc = 0x02, CdlReadN = 0x06, CdlPause = 0x09, CdlSetfilter = 0x0D,
    CdlSetmode = 0x0E, CdlReadS = 0x1B,
    /* CdlComplete is a status to compare with a CdSync result, not a command, though it equals
       CdlSetloc. The mode values are bits to be combined for CdlSetmode: 0x80 | 0x40 | 0x08 gives
       0xC8. */
    CdlComplete = 2, CdlModeSF = 0x08, CdlModeRT = 0x40, CdlModeSpeed = 0x80,
};
enum {
    /* The voice and common bits reuse the same values, so each set belongs only in its own
       record's mask. */
    SPU_VOICE_VOLL = 1 << 0, SPU_VOICE_VOLR = 1 << 1, SPU_VOICE_PITCH = 1 << 4,
    SPU_VOICE_WDSA = 1 << 7, SPU_VOICE_ADSR_ADSR1 = 1 << 17, SPU_VOICE_ADSR_ADSR2 = 1 << 18,
    SPU_COMMON_MVOLL = 1 << 0, SPU_COMMON_MVOLR = 1 << 1,
};

/* graphics */
int ResetGraph(int mode);
int SetGraphDebug(int level);
void SetDispMask(int mask);
int DrawSync(int mode);
int ClearImage(RECT *rect, u8 r, u8 g, u8 b);
/* The rectangle counts 16-bit VRAM pixels, so 16 x 1 takes 32 bytes. The transfer is queued: leave
   the data alone until DrawSync(0) returns. */
int LoadImage(RECT *rect, u32 *data);
int StoreImage(RECT *rect, u32 *data);
int MoveImage(RECT *rect, int x, int y);
DISPENV *PutDispEnv(DISPENV *env);
DRAWENV *PutDrawEnv(DRAWENV *env);
DISPENV *SetDefDispEnv(DISPENV *env, int x, int y, int w, int h);
DRAWENV *SetDefDrawEnv(DRAWENV *env, int x, int y, int w, int h);
void SetDrawMode(DR_MODE *p, int dfe, int dtd, int tpage, RECT *tw);
/* Drawing goes on after the return, so the table and its packets must stay unchanged until it
   finishes. */
void DrawOTag(u32 *ot);
/* geometry */
void InitGeom(void);
/* Takes whole pixels, whereas the GTE offset registers hold them shifted left by 16. */
void SetGeomOffset(int ofx, int ofy);
void SetGeomScreen(int h);
MATRIX *SetTransMatrix(MATRIX *m);
/* The product goes to m2, while MulMatrix overwrites its own m0. */
MATRIX *MulMatrix0(MATRIX *m0, MATRIX *m1, MATRIX *m2);
MATRIX *MulMatrix(MATRIX *m0, MATRIX *m1);
/* system */
int VSync(int mode);
int VSyncCallback(void (*handler)(void));
int StopCallback(void);
void __main(void);
int _96_init(void);
void _96_remove(void);
void LoadExec(char *file, u32 sp, u32 sp_size);
void exit(int code) __attribute__((noreturn));
/* CD */
int CdInit(void);
int CdControl(u8 com, u8 *param, u8 *result);
/* Waits for the command to finish; CdControlF does not even wait for the acknowledgement. */
int CdControlB(u8 com, u8 *param, u8 *result);
int CdControlF(u8 com, u8 *param);
int CdRead(int sectors, u32 *buf, int mode);
int CdSync(int mode, u8 *result);
void *CdReadCallback(void (*handler)(int status, u8 *result));
int CdLastCom(void);
int CdMix(void *attr);
int CdPosToInt(CdlLOC *p);
CdlLOC *CdIntToPos(int sector, CdlLOC *p);
/* sound */
void SpuInit(void);
void SpuSetCommonAttr(SpuCommonAttr *attr);
void SpuSetVoiceAttr(SpuVoiceAttr *attr);
/* Takes a voice number, where SpuSetKey takes a bit set: voice 5 is 5 here and 0x20 there. */
void SpuSetVoiceVolume(int voice, s16 left, s16 right);
void SpuGetVoiceVolume(int voice, s16 *left, s16 *right);
void SpuSetKey(int on, u32 voices);
int SpuGetKeyStatus(u32 voice);
void SpuGetAllKeysStatus(char *status);
u32 SpuRead(u8 *dst, u32 size);
/* Writes from the address last given to SpuSetTransferStartAddr, so set that first. */
u32 SpuWrite(u8 *src, u32 size);
int SpuSetTransferMode(int mode);
u32 SpuSetTransferStartAddr(u32 addr);
int SpuIsTransferCompleted(int flag);
/* pads */
void PadInitDirect(u8 *buf1, u8 *buf2);
void PadStartCom(void);
void PadStopCom(void);
int PadGetState(int port);
int PadInfoMode(int port, int term, int offs);
int PadSetMainMode(int port, int offs, int lock);
int PadSetActAlign(int port, u8 *table);
void PadSetAct(int port, u8 *table, int len);
/* memory cards */
void MemCardInit(int val);
void MemCardStart(void);
void MemCardStop(void);
int MemCardExist(int chan);
int MemCardAccept(int chan);
int MemCardReadFile(int chan, char *name, u32 *buf, int offset, int bytes);
int MemCardWriteFile(int chan, char *name, u32 *buf, int offset, int bytes);
int MemCardCreateFile(int chan, char *name, int blocks);
int MemCardFormat(int chan);
/* File operations run in the background; this collects which command ended and its result. */
int MemCardSync(int mode, int *cmd, int *result);
/* C library */
int rand(void);
void srand(unsigned int seed);
int printf(const char *fmt, ...);
int sprintf(char *dst, const char *fmt, ...);
void *memcpy(void *dst, const void *src, __SIZE_TYPE__ n);
__SIZE_TYPE__ strlen(const char *s);
