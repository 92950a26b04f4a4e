// core/runtime/sdk_gpu.cpp: the GPU replacements besides DrawOTag: graph reset and sync, the
// image transfers, the display and drawing environments and the draw mode, forwarded to the
// reference renderer's LIBGPU with the game's structures copied across and mirrored where the
// SDK would have left them. Rectangles go to the reference renderer unchanged (its VRAM rules
// wrap and cut them); guest buffers that do not lie inside one mapped region are refused.
#include "core/host/base/log.h"
#include "core/runtime/game_sdk.h"
#include "core/runtime/native_services.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/sdk_gpu_internal.h"
#include "core/runtime/thunk_state.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx.h"
#include "refcore/refx_gpu.h"
#include <cstring>

// Serves the game's graphics calls by taking arguments from the context's registers and stack,
// copying guest structures into host records and calling the host function of the same name. A
// call whose structure or buffer is refused returns before the host call and before any guest
// write. The two Put calls also copy the environment into the graphics-library block when there is
// one, and report it to the native services. Several calls end by writing their stack residue,
// which needs the caller's registers still in place.
static const char TAG[] = "thunks";

enum : uint32_t {
    GUEST_RECT_BYTES = 8,
    GUEST_DISPENV_BYTES = 20,
    GUEST_DRAWENV_BYTES = 92,
    // Of the 92 guest bytes, 28 are fields, 4 are the packet's tag and the remaining 60 hold its
    // words.
    GUEST_DRAWENV_FIELDS = 28, // the fields before the packet
    GUEST_DRAWENV_TAG = 28,
    BLOCK_DRAWENV = 16, // offsets of the copies in the graphics-library block
    BLOCK_DISPENV = 108,
    V0_REFUSED = 0xFFFFFFFFu,
};
// DISPENV and RECT are copied whole, so their sizes must match; DRAWENV is copied only up to
// dr_env, because the host packet header is laid out differently from the guest tag.
static_assert(sizeof(RECT) == GUEST_RECT_BYTES && sizeof(DISPENV) == GUEST_DISPENV_BYTES &&
                  offsetof(DRAWENV, dr_env) == GUEST_DRAWENV_FIELDS,
              "the host records keep the SDK's field layout");

struct GpuState { // simulation thread
    uint32_t refusals;
};
static GpuState s_gpu;

static void refuse_because(const char *call, const char *what, uint32_t addr, uint64_t bytes,
                           const char *why)
{
    if (gpu_refusal_due(&s_gpu.refusals))
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%s: %s at 0x%08X (%llu bytes) %s; call refused (%u refused so far)", call,
                     what, addr, (unsigned long long)bytes, why, s_gpu.refusals);
}

static void refuse(const char *call, const char *what, uint32_t addr, uint64_t bytes)
{
    refuse_because(call, what, addr, bytes, "is not inside mapped memory");
}

// Copies a guest structure into dst; 0, or -1 (logged) when it is not wholly mapped.
static int read_guest(const char *call, const char *what, uint32_t addr, void *dst, uint32_t n)
{
    // The whole range is checked before copying, so a refused read leaves dst untouched.
    const uint8_t *src = gpu_guest_range(addr, n);
    if (!src) {
        refuse(call, what, addr, n);
        return -1;
    }
    memcpy(dst, src, n);
    return 0;
}

// Words and bytes into the game's memory go through the context's callbacks, so the tools
// that watch guest writes see them.
static void write_guest(CPUState *cpu, uint32_t addr, const void *src, uint32_t n)
{
    const uint8_t *b = (const uint8_t *)src;
    uint32_t i = 0;
    // Goes word by word, with bytes only for a tail that does not fill a word. The range is not
    // checked here; callers passing a game pointer have checked it first.
    for (; i + 4 <= n; i += 4) {
        uint32_t w;
        memcpy(&w, b + i, 4);
        cpu->write32(cpu, addr + i, w);
    }
    for (; i < n; i++)
        cpu->write8(cpu, addr + i, b[i]);
}

static uint64_t image_bytes(const RECT &r)
{
    // A width or height of zero or less counts as no pixels; 64 by 32 gives 4096 bytes.
    return r.w > 0 && r.h > 0 ? 2ull * (uint64_t)r.w * (uint64_t)r.h : 0;
}

// The pixel buffer of a transfer: null with *ok = 0 when refused. Pixels are 16-bit, so an odd
// address is refused as well.
static uint8_t *image_buffer(const char *call, uint32_t addr, const RECT &r, int *ok)
{
    *ok = 1;
    // A zero address is not a refusal: null goes on to the host call with *ok still 1, so callers
    // must test ok and not the pointer.
    if (addr == 0) return nullptr;
    const uint64_t bytes = image_bytes(r);
    if (addr & 1) {
        refuse_because(call, "pixel buffer", addr, bytes, "starts inside a 16-bit pixel");
        *ok = 0;
        return nullptr;
    }
    uint8_t *p = gpu_guest_range(addr, bytes);
    if (!p) {
        refuse(call, "pixel buffer", addr, bytes);
        *ok = 0;
    }
    return p;
}

void sdk_gpu_hold_pictures(int on) { RefX_HoldPictures(on); }
void sdk_gpu_replace_held_picture(void) { RefX_ReplaceHeldPicture(); }

extern "C" void psyq_ResetGraph(CPUState *cpu)
{
    thunk_state_selftest_at_reset();
    const int mode = (int)cpu->gpr[4];
    cpu->gpr[2] = (uint32_t)ResetGraph(mode);
    game_graphics_reset_mirror(cpu, mode);
    // Stores the return address and saved registers just below the stack pointer, where the SDK
    // function's own frame would have left them; gpr[29] itself does not move.
    game_stack_residue(cpu, GAME_RESIDUE_RESETGRAPH);
}

extern "C" void psyq_SetDispMask(CPUState *cpu)
{
    SetDispMask((int)cpu->gpr[4]);
    game_stack_residue(cpu, GAME_RESIDUE_SETDISPMASK);
}

extern "C" void psyq_SetGraphDebug(CPUState *cpu)
{
    cpu->gpr[2] = (uint32_t)SetGraphDebug((int)cpu->gpr[4]);
    game_stack_residue(cpu, GAME_RESIDUE_SETGRAPHDEBUG);
}

extern "C" void psyq_DrawSync(CPUState *cpu)
{
    cpu->gpr[2] = (uint32_t)DrawSync((int)cpu->gpr[4]);
    game_stack_residue(cpu, GAME_RESIDUE_DRAWSYNC);
}

extern "C" void psyq_ClearImage(CPUState *cpu)
{
    const uint32_t rect_addr = cpu->gpr[4];
    // Only the low byte of each colour argument counts, so 0x1FF becomes 0xFF.
    const uint8_t r = (uint8_t)cpu->gpr[5], g = (uint8_t)cpu->gpr[6], b = (uint8_t)cpu->gpr[7];
    RECT rect;
    if (read_guest("ClearImage", "RECT", rect_addr, &rect, sizeof rect) != 0) {
        cpu->gpr[2] = V0_REFUSED;
        return;
    }
    game_clear_mirror(cpu, rect_addr, r, g, b);
    // The result is not tested because the same address and size passed the check above.
    read_guest("ClearImage", "RECT", rect_addr, &rect, sizeof rect); // as the mirror left it
    cpu->gpr[2] = (uint32_t)ClearImage(&rect, r, g, b);
    game_stack_residue(cpu, GAME_RESIDUE_CLEARIMAGE);
}

extern "C" void psyq_LoadImage(CPUState *cpu)
{
    RECT rect;
    int ok;
    if (read_guest("LoadImage", "RECT", cpu->gpr[4], &rect, sizeof rect) != 0) {
        cpu->gpr[2] = V0_REFUSED;
        return;
    }
    // The RECT has to be read first, since its width and height decide how many bytes must be
    // mapped.
    const uint8_t *pixels = image_buffer("LoadImage", cpu->gpr[5], rect, &ok);
    if (!ok) {
        cpu->gpr[2] = V0_REFUSED;
        return;
    }
    cpu->gpr[2] = (uint32_t)LoadImage(&rect, (const uint16_t *)pixels);
}

extern "C" void psyq_StoreImage(CPUState *cpu)
{
    RECT rect;
    int ok;
    if (read_guest("StoreImage", "RECT", cpu->gpr[4], &rect, sizeof rect) != 0) {
        cpu->gpr[2] = V0_REFUSED;
        return;
    }
    // The host call gets a pointer straight into guest memory, so the whole pixel area must lie in
    // one region beforehand.
    uint8_t *dst = image_buffer("StoreImage", cpu->gpr[5], rect, &ok);
    if (!ok) {
        cpu->gpr[2] = V0_REFUSED;
        return;
    }
    cpu->gpr[2] = (uint32_t)StoreImage(&rect, (uint16_t *)dst);
}

extern "C" void psyq_MoveImage(CPUState *cpu)
{
    RECT rect;
    if (read_guest("MoveImage", "RECT", cpu->gpr[4], &rect, sizeof rect) != 0) {
        cpu->gpr[2] = V0_REFUSED;
        return;
    }
    cpu->gpr[2] = (uint32_t)MoveImage(&rect, (int)cpu->gpr[5], (int)cpu->gpr[6]);
}

extern "C" void psyq_PutDispEnv(CPUState *cpu)
{
    const uint32_t env_addr = cpu->gpr[4];
    DISPENV env;
    // This call has no result, so a refusal leaves gpr[2] as it was.
    if (read_guest("PutDispEnv", "DISPENV", env_addr, &env, sizeof env) != 0) return;
    // A zero block address means there is nowhere to keep the copy, and only that step is skipped.
    if (const uint32_t block = game_graphics_block())
        write_guest(cpu, block + BLOCK_DISPENV, &env, sizeof env);
    PutDispEnv(&env);
    native_services()->native_note_display_env(env.disp.x, env.disp.y, env.disp.w, env.disp.h);
    game_stack_residue(cpu, GAME_RESIDUE_PUTDISPENV);
}

static uint32_t pair16(int lo, int hi)
{
    // The casts to 16 bits stop a negative low half from spreading into the high one: pair16(-1,
    // 2) is 0x0002FFFF.
    return (uint32_t)(uint16_t)lo | (uint32_t)(uint16_t)hi << 16;
}

// The drawing environment's packet: its words after the tag, and the tag itself.
static uint32_t drawenv_packet(const DRAWENV &e, uint32_t words[9], uint32_t *tag)
{
    const RECT &c = e.clip;
    uint32_t n = 0;
    // Top left corner of the drawing area, y above x in ten bits each: x 0, y 240 gives
    // 0xE303C000.
    words[n++] = 0xE3000000u | (uint32_t)(c.y & 0x3FF) << 10 | (uint32_t)(c.x & 0x3FF);
    // The bottom right corner is inclusive, hence the - 1: a 320 by 240 clip at 0, 240 ends at
    // 319, 479 and gives 0xE4077D3F.
    words[n++] = 0xE4000000u | (uint32_t)((c.y + c.h - 1) & 0x3FF) << 10 |
                 (uint32_t)((c.x + c.w - 1) & 0x3FF);
    // The drawing offset is signed, and the mask keeps its low 11 bits in two's complement, so -1
    // becomes 0x7FF.
    words[n++] = 0xE5000000u | (uint32_t)(e.ofs[1] & 0x7FF) << 11 | (uint32_t)(e.ofs[0] & 0x7FF);
    // The mask 0x9FF clears bits 9 and 10 of tpage, which come from dtd and dfe instead.
    words[n++] = 0xE1000000u | (uint32_t)(e.dfe & 1) << 10 | (uint32_t)(e.dtd & 1) << 9 |
                 (uint32_t)(e.tpage & 0x9FF);
    // The window is in units of 8 pixels. Its size is negated to form a mask: a width of 64 gives
    // -8, or 0x18 in five bits, while 0 and 256 both give 0, which is no masking.
    words[n++] = 0xE2000000u | (uint32_t)((e.tw.y >> 3) & 0x1F) << 15 |
                 (uint32_t)((e.tw.x >> 3) & 0x1F) << 10 | (uint32_t)((-e.tw.h >> 3) & 0x1F) << 5 |
                 (uint32_t)((-e.tw.w >> 3) & 0x1F);
    words[n++] = 0xE6000000u;
    // A background clear adds a fill command with colour, position and size, taking the packet
    // from six words to nine, the full length of words.
    if (e.isbg) {
        words[n++] = 0x02000000u | (uint32_t)e.b0 << 16 | (uint32_t)e.g0 << 8 | e.r0;
        words[n++] = pair16(c.x, c.y);
        words[n++] = pair16(c.w, c.h);
    }
    *tag = e.isbg ? 0x09FFFFFFu : 0x06FFFFFFu;
    // The same 6 or 9 stands in the top byte of the tag, whose low 24 bits mark the end of a list.
    return n;
}

extern "C" void psyq_PutDrawEnv(CPUState *cpu)
{
    const uint32_t env_addr = cpu->gpr[4];
    uint8_t guest[GUEST_DRAWENV_BYTES];
    // All 92 bytes must be mapped, although only the first 28 are inputs, because the whole
    // structure is copied to the block below.
    if (read_guest("PutDrawEnv", "DRAWENV", env_addr, guest, sizeof guest) != 0) return;
    DRAWENV env;
    memset(&env, 0, sizeof env);
    memcpy(&env, guest, GUEST_DRAWENV_FIELDS);
    uint32_t words[9], tag;
    const uint32_t n = drawenv_packet(env, words, &tag);
    // The packet goes into the local copy first, so that both the game's structure and the block's
    // copy receive it.
    memcpy(guest + GUEST_DRAWENV_TAG, &tag, 4);
    memcpy(guest + GUEST_DRAWENV_TAG + 4, words, 4 * n);
    // Writes 28 bytes without a background clear and 40 with one; packet words beyond that keep
    // their old contents in the game's structure.
    write_guest(cpu, env_addr + GUEST_DRAWENV_TAG, guest + GUEST_DRAWENV_TAG, 4 + 4 * n);
    if (const uint32_t block = game_graphics_block())
        write_guest(cpu, block + BLOCK_DRAWENV, guest, sizeof guest);

    // The host header holds link and length in separate fields, so it is filled in here rather
    // than copied from the guest tag.
    env.dr_env.tag.next = RefX_OTTerminator();
    env.dr_env.tag.len = (uint16_t)n;
    env.dr_env.tag.pgxp = 0xFFFF;
    memcpy(env.dr_env.code, words, 4 * n);
    PutDrawEnv(&env);
    native_services()->native_note_draw_env(env.clip.x, env.clip.y, env.clip.w, env.clip.h);
    native_services()->fbsnap_note_draw_env(env.clip.x, env.clip.y, env.clip.w, env.clip.h,
                                            env.ofs[0], env.ofs[1], env.isbg);
    native_services()->native_scene_set_drawenv_clear(env.isbg, env.r0, env.g0, env.b0);
    game_stack_residue(cpu, GAME_RESIDUE_PUTDRAWENV);
}

extern "C" void psyq_SetDefDispEnv(CPUState *cpu)
{
    const uint32_t env_addr = cpu->gpr[4];
    const int h = (int)sdk_arg(cpu, 4);
    // The structure is only written, never read, so its range is checked here before write_guest
    // stores to it.
    if (!gpu_guest_range(env_addr, GUEST_DISPENV_BYTES)) {
        refuse("SetDefDispEnv", "DISPENV", env_addr, GUEST_DISPENV_BYTES);
        return;
    }
    DISPENV env;
    SetDefDispEnv(&env, (int)cpu->gpr[5], (int)cpu->gpr[6], (int)cpu->gpr[7], h);
    write_guest(cpu, env_addr, &env, sizeof env);
}

extern "C" void psyq_SetDefDrawEnv(CPUState *cpu)
{
    const uint32_t env_addr = cpu->gpr[4];
    const int h = (int)sdk_arg(cpu, 4);
    // Only the 28 bytes of fields are checked and written; the packet after them stays as it was
    // until PutDrawEnv builds it.
    if (!gpu_guest_range(env_addr, GUEST_DRAWENV_FIELDS)) {
        refuse("SetDefDrawEnv", "DRAWENV", env_addr, GUEST_DRAWENV_FIELDS);
        return;
    }
    DRAWENV env;
    // Zeroed first so that a field the host call leaves alone reaches the game as 0 and not as
    // stack contents.
    memset(&env, 0, sizeof env);
    SetDefDrawEnv(&env, (int)cpu->gpr[5], (int)cpu->gpr[6], (int)cpu->gpr[7], h);
    write_guest(cpu, env_addr, &env, GUEST_DRAWENV_FIELDS);
    game_stack_residue(cpu, GAME_RESIDUE_SETDEFDRAWENV);
}

extern "C" void psyq_SetDrawMode(CPUState *cpu)
{
    const uint32_t packet = cpu->gpr[4], tw_addr = sdk_arg(cpu, 4);
    // The packet is 12 bytes: the tag and two command words.
    if (!gpu_guest_range(packet, 12)) {
        refuse("SetDrawMode", "DR_MODE", packet, 12);
        return;
    }
    RECT tw;
    // A zero address means no texture window and passes null on, while a nonzero one that is not
    // mapped refuses the call with the packet untouched.
    if (tw_addr && read_guest("SetDrawMode", "texture window RECT", tw_addr, &tw, sizeof tw) != 0)
        return;
    DR_MODE mode;
    memset(&mode, 0, sizeof mode);
    SetDrawMode(&mode, (int)cpu->gpr[5], (int)cpu->gpr[6], (int)cpu->gpr[7],
                tw_addr ? &tw : nullptr);
    // Byte 3 of the tag is the word count, here 2. The three link bytes below it are left alone,
    // so a packet already linked into a list stays linked.
    cpu->write8(cpu, packet + 3, 2);
    cpu->write32(cpu, packet + 4, mode.code[0]);
    cpu->write32(cpu, packet + 8, mode.code[1]);
}
