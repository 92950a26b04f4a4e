// core/runtime/sdk_spu.cpp: the SDK's sound calls: forwarded to the reference SPU (the table
// the program registers) with host pointers, with the runtime's own master and CD volume
// scaling, sound-pack invalidation on uploads, the sound-effect trace and the SPU write dump.
#include "core/host/base/env_switches.h"
#include "core/host/base/ops_idle.h"
#include "core/runtime/game_sound.h"
#include "core/runtime/mods_services.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/refx_sound_pads.h"
#include "core/runtime/sdk.h"
#include "core/runtime/sdk_internal.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Forwards the guest's sound calls through s_ops, which starts as NO_SPU so that calls work before
// a table is registered. Guest buffers become host pointers first, and one that is not mapped is
// passed on as null. s_spu.transfer follows the SPU RAM offset: SpuSetTransferStartAddr sets it,
// reads and writes advance it, and a state load restores it. Uploads use that offset to choose
// which sound-pack entries to invalidate, and the trace and dump use it to label transfers. The
// common attributes set the master and CD factors, whose product scales XA and music playback.
enum : uint32_t { SPU_VOICES = 24, SPU_TRANSFER_LO = 0x1010u, SPU_RAM_BYTES = 0x200000u };

// ---- The absent SPU: reads give zeros, everything else is dropped ----

static int no_init(void)
{
    return 0;
}
static void no_attr(const void *) {}
static void no_set_volume(int, int16_t, int16_t) {}
static void no_get_volume(int, int16_t *left, int16_t *right)
{
    // The pointers come from sdk_guest_range, so either can be null on its own.
    if (left) *left = 0;
    if (right) *right = 0;
}
static void no_set_key(int, uint32_t) {}
static int no_key_status(uint32_t)
{
    return 0;
}
static void no_all_keys(uint8_t out[24])
{
    if (out) memset(out, 0, SPU_VOICES);
}
static uint32_t no_read(void *dst, uint32_t len)
{
    if (dst) memset(dst, 0, len);
    // Reports the whole length as transferred, just as no_write does.
    return len;
}
static uint32_t no_write(const void *, uint32_t len)
{
    return len;
}
static int no_transfer_mode(int mode)
{
    // Reduces the mode to 0 or 1.
    return mode != 0;
}
static int no_transfer_start(uint32_t addr)
{
    // Both ends are accepted: 0x1010 and 0x200000 give 1, while 0x1000 gives 0.
    return addr >= SPU_TRANSFER_LO && addr <= SPU_RAM_BYTES;
}
static int no_transfer_done(int)
{
    // Reporting completion at once lets a guest loop that waits for a transfer finish.
    return 1;
}
static void no_gain(float) {}
static uint32_t no_u32(void)
{
    return 0;
}
static void no_stop(void) {}
static void no_tick(int) {}
static void no_hold(int) {}
static int no_mute(int)
{
    return 0;
}
static int no_read_capture(int16_t *, int)
{
    return 0;
}
static void no_capture_stats(uint64_t *rendered, uint64_t *dropped)
{
    if (rendered) *rendered = 0;
    if (dropped) *dropped = 0;
}
static int no_save_state(void *blob, int size)
{
    // The size must match exactly; otherwise the blob is left untouched and -1 is returned.
    if (!blob || size != SDK_SPU_STATE_BYTES) return -1;
    memset(blob, 0, SDK_SPU_STATE_BYTES);
    // sdk_spu_state_load takes the transfer offset from the first word, so an otherwise zero blob
    // must still carry it for a save and load to keep the offset.
    const uint32_t t = sdk_spu_transfer_address();
    memcpy(blob, &t, 4);
    return 0;
}
static int no_load_state(const void *blob, int size, int)
{
    // Only validates: nothing is restored here, and the caller still takes the transfer offset
    // from the blob.
    return blob && size == SDK_SPU_STATE_BYTES ? 0 : -1;
}
static int no_save_ram(void *dst, int size)
{
    if (!dst || size != SDK_SPU_RAM_BYTES) return -1;
    memset(dst, 0, SDK_SPU_RAM_BYTES);
    return 0;
}
static int no_load_ram(const void *src, int size)
{
    return src && size == SDK_SPU_RAM_BYTES ? 0 : -1;
}
static int no_check_state(const void *blob, int size)
{
    return blob && size == SDK_SPU_STATE_BYTES ? 0 : -1;
}
// The absent SPU keeps no RAM: nothing is read.
static int no_load_ram_from(int (*read)(void *, void *, int), void *)
{
    // The reader is not called; only a null one is refused.
    return read ? 0 : -1;
}
static void no_restart(void) {}
static const SpuOps NO_SPU = {
    .SpuInit = no_init,
    .SpuSetCommonAttr = no_attr,
    .SpuSetVoiceAttr = no_attr,
    .SpuSetVoiceVolume = no_set_volume,
    .SpuGetVoiceVolume = no_get_volume,
    .SpuSetKey = no_set_key,
    .SpuGetKeyStatus = no_key_status,
    .SpuGetAllKeysStatus = no_all_keys,
    .SpuRead = no_read,
    .SpuWrite = no_write,
    .SpuSetTransferMode = no_transfer_mode,
    .SpuSetTransferStartAddr = no_transfer_start,
    .SpuIsTransferCompleted = no_transfer_done,
    .RefX_SPU_SetMasterVolume = no_gain,
    .RefX_SPU_GetLastResyncMask = no_u32,
    .RefX_SPU_GetLastResyncMicros = no_u32,
    .RefX_SPUAL_StopSpareSources = no_stop,
    .RefX_XA_SetVolume = no_gain,
    .RefX_SPU_SetMute = no_mute,
    .RefX_XA_SetGainOverride = no_gain,
    .RefX_SPU_Tick = no_tick,
    .RefX_SPUAL_HoldCapture = no_hold,
    .RefX_SPUAL_ReadCapture = no_read_capture,
    .RefX_SPUAL_GetCaptureStats = no_capture_stats,
    .RefX_SPU_SaveState = no_save_state,
    .RefX_SPU_LoadStateEx = no_load_state,
    .RefX_SPU_SaveRAM = no_save_ram,
    .RefX_SPU_LoadRAM = no_load_ram,
    .RefX_SPU_CheckState = no_check_state,
    .RefX_SPU_LoadRAMFrom = no_load_ram_from,
    .RefX_SPU_RestartVoices = no_restart,
};
static SpuOps s_ops = NO_SPU; // the registered table, filled by sdk_spu_set_ops

void sdk_spu_set_ops(const SpuOps *ops)
{
    // Starting over from NO_SPU means nothing from an earlier registration survives, and a null
    // table brings the absent SPU back. A new entry needs its own line here, in NO_SPU and in
    // sdk_spu_idle_entries, or the registered function is not taken up.
    s_ops = NO_SPU;
    if (!ops) return;
    ops_take(&s_ops.SpuInit, ops->SpuInit);
    ops_take(&s_ops.SpuSetCommonAttr, ops->SpuSetCommonAttr);
    ops_take(&s_ops.SpuSetVoiceAttr, ops->SpuSetVoiceAttr);
    ops_take(&s_ops.SpuSetVoiceVolume, ops->SpuSetVoiceVolume);
    ops_take(&s_ops.SpuGetVoiceVolume, ops->SpuGetVoiceVolume);
    ops_take(&s_ops.SpuSetKey, ops->SpuSetKey);
    ops_take(&s_ops.SpuGetKeyStatus, ops->SpuGetKeyStatus);
    ops_take(&s_ops.SpuGetAllKeysStatus, ops->SpuGetAllKeysStatus);
    ops_take(&s_ops.SpuRead, ops->SpuRead);
    ops_take(&s_ops.SpuWrite, ops->SpuWrite);
    ops_take(&s_ops.SpuSetTransferMode, ops->SpuSetTransferMode);
    ops_take(&s_ops.SpuSetTransferStartAddr, ops->SpuSetTransferStartAddr);
    ops_take(&s_ops.SpuIsTransferCompleted, ops->SpuIsTransferCompleted);
    ops_take(&s_ops.RefX_SPU_SetMasterVolume, ops->RefX_SPU_SetMasterVolume);
    ops_take(&s_ops.RefX_SPU_GetLastResyncMask, ops->RefX_SPU_GetLastResyncMask);
    ops_take(&s_ops.RefX_SPU_GetLastResyncMicros, ops->RefX_SPU_GetLastResyncMicros);
    ops_take(&s_ops.RefX_SPUAL_StopSpareSources, ops->RefX_SPUAL_StopSpareSources);
    ops_take(&s_ops.RefX_XA_SetVolume, ops->RefX_XA_SetVolume);
    ops_take(&s_ops.RefX_SPU_SetMute, ops->RefX_SPU_SetMute);
    ops_take(&s_ops.RefX_XA_SetGainOverride, ops->RefX_XA_SetGainOverride);
    ops_take(&s_ops.RefX_SPU_Tick, ops->RefX_SPU_Tick);
    ops_take(&s_ops.RefX_SPUAL_HoldCapture, ops->RefX_SPUAL_HoldCapture);
    ops_take(&s_ops.RefX_SPUAL_ReadCapture, ops->RefX_SPUAL_ReadCapture);
    ops_take(&s_ops.RefX_SPUAL_GetCaptureStats, ops->RefX_SPUAL_GetCaptureStats);
    ops_take(&s_ops.RefX_SPU_SaveState, ops->RefX_SPU_SaveState);
    ops_take(&s_ops.RefX_SPU_LoadStateEx, ops->RefX_SPU_LoadStateEx);
    ops_take(&s_ops.RefX_SPU_SaveRAM, ops->RefX_SPU_SaveRAM);
    ops_take(&s_ops.RefX_SPU_LoadRAM, ops->RefX_SPU_LoadRAM);
    ops_take(&s_ops.RefX_SPU_CheckState, ops->RefX_SPU_CheckState);
    ops_take(&s_ops.RefX_SPU_LoadRAMFrom, ops->RefX_SPU_LoadRAMFrom);
    ops_take(&s_ops.RefX_SPU_RestartVoices, ops->RefX_SPU_RestartVoices);
}

// Hands each entry to the macro together with its NO_SPU counterpart, so the list has to match the
// one in sdk_spu_set_ops.
void sdk_spu_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuInit);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuSetCommonAttr);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuSetVoiceAttr);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuSetVoiceVolume);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuGetVoiceVolume);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuSetKey);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuGetKeyStatus);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuGetAllKeysStatus);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuRead);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuWrite);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuSetTransferMode);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuSetTransferStartAddr);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, SpuIsTransferCompleted);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_SetMasterVolume);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_GetLastResyncMask);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_GetLastResyncMicros);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPUAL_StopSpareSources);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_XA_SetVolume);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_SetMute);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_XA_SetGainOverride);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_Tick);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPUAL_HoldCapture);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPUAL_ReadCapture);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPUAL_GetCaptureStats);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_SaveState);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_LoadStateEx);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_SaveRAM);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_LoadRAM);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_CheckState);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_LoadRAMFrom);
    OPS_IDLE_NOTE(out, s_ops, NO_SPU, RefX_SPU_RestartVoices);
}

struct SpuThunks { // simulation thread
    // Offset in SPU RAM of the next read or write, kept here independently of the registered SPU.
    uint32_t transfer;
    float master, cd;    // 1.0 at start: see the initialiser
    int trace;           // -1 unread
    // The status last seen for each voice, so that the trace prints changes rather than each poll.
    uint8_t last_key[SPU_VOICES];
    // One-time marks: the switch has been read, and the folder has been emptied.
    int dump_read, dump_cleaned;
    // An empty string means that no dump is written.
    char dump_dir[1024];
};
static SpuThunks s_spu = {.master = 1.0f, .cd = 1.0f, .trace = -1};

int sdk_spu_state_save(void *blob, int size)
{
    return s_ops.RefX_SPU_SaveState(blob, size);
}

int sdk_spu_state_load(const void *blob, int size, int keep)
{
    // The table's function judges the blob and its size first, so a refused blob leaves the
    // transfer offset unchanged.
    if (s_ops.RefX_SPU_LoadStateEx(blob, size, keep) != 0) return -1;
    memcpy(&s_spu.transfer, blob, 4); // the blob's first word: the transfer offset
    return 0;
}

int sdk_spu_state_check(const void *blob, int size)
{
    return s_ops.RefX_SPU_CheckState(blob, size);
}

int sdk_spu_ram_save(void *dst, int size)
{
    return s_ops.RefX_SPU_SaveRAM(dst, size);
}

int sdk_spu_ram_load(const void *src, int size)
{
    return s_ops.RefX_SPU_LoadRAM(src, size);
}

int sdk_spu_ram_load_from(int (*read)(void *ctx, void *dst, int size), void *ctx)
{
    return s_ops.RefX_SPU_LoadRAMFrom(read, ctx);
}

void sdk_spu_restart_voices(void) { s_ops.RefX_SPU_RestartVoices(); }

static int trace_on(void)
{
    // The switch is read once and cached; sdk_spu_reset puts -1 back, so the next call reads it
    // again.
    if (s_spu.trace < 0) {
        s_spu.trace = env_switch_on(ENV_SFX_END_LOG);
    }
    return s_spu.trace;
}

// Host pointer of the guest buffer and the bytes of it that are mapped, at most len.
static uint8_t *guest_buffer(uint32_t addr, uint32_t len, uint32_t *mapped)
{
    // A request of 0x800 bytes with 0x200 left in the region gives 0x200; an unmapped address
    // gives null and 0.
    uint32_t left;
    uint8_t *h = sdk_guest_region(addr, &left);
    *mapped = h ? (len < left ? len : left) : 0;
    return h;
}

void psyq_SpuInit(CPUState *cpu)
{
    s_ops.SpuInit();
    game_sound_setup();
}

// A volume pair at +at: the mean of its non-negative halves.
static uint32_t volume_mean(CPUState *cpu, uint32_t attr, uint32_t at)
{
    // The casts restore the sign, and a negative half counts as 0 rather than lowering the mean:
    // 0x4000 and -0x4000 give 0x2000.
    const int32_t l = (int16_t)cpu->read16(cpu, attr + at), r = (int16_t)cpu->read16(cpu, attr + at + 2);
    return (uint32_t)((l > 0 ? l : 0) + (r > 0 ? r : 0)) >> 1;
}

void psyq_SpuSetCommonAttr(CPUState *cpu)
{
    const uint32_t attr = cpu->gpr[4];
    // Null reaches the SPU unless all 40 bytes of the structure are mapped.
    s_ops.SpuSetCommonAttr(sdk_guest_range(attr, 40));
    const uint32_t mask = cpu->read32(cpu, attr);
    // The first word's bits say which fields are valid, so a factor whose bits are clear keeps its
    // earlier value. Here 0x4000 on both sides gives 1.0, and 0x7FFF almost 2.0.
    if (mask & 3) {
        s_spu.master = (float)volume_mean(cpu, attr, 4) / 16384.0f;
        s_ops.RefX_SPU_SetMasterVolume(s_spu.master);
    }
    // The CD pair has another scale: 0x7FFF on both sides comes to just under 1.0.
    if (mask & 0xC0) s_spu.cd = (float)volume_mean(cpu, attr, 16) / 32768.0f;
    // Either factor changes the product, so a change of master volume alone also updates XA and
    // music: master 0.5 with cd 0.5 gives 0.25.
    if (mask & 0xC3) {
        s_ops.RefX_XA_SetVolume(s_spu.cd * s_spu.master);
        mods_services()->musicwav_set_volume(s_spu.cd * s_spu.master);
    }
}

void psyq_SpuSetVoiceAttr(CPUState *cpu)
{
    const uint32_t attr = cpu->gpr[4];
    // The trace reads guest memory only when it is on and bit 0x80 of the mask at +4 is set, the
    // case in which it reports the address at +28.
    if (trace_on() && (cpu->read32(cpu, attr + 4) & 0x80)) {
        const uint32_t voices = cpu->read32(cpu, attr), addr = cpu->read32(cpu, attr + 28);
        const uint32_t pitch = cpu->read16(cpu, attr + 20);
        const char *names[1] = {nullptr};
        const char *name = kelto_voice_sound_names(addr, names, 1) > 0 ? names[0] : nullptr;
        // The word at +0 is a voice mask, so one call can print several lines: 0x5 reports voices
        // 0 and 2.
        for (int v = 0; v < (int)SPU_VOICES; v++)
            if (voices >> v & 1)
                fprintf(stderr, "[sfx-attr f=%u v=%d addr=%#x pitch=%#x name=%s]\n", tindrel_frame,
                        v, addr, pitch, name ? name : "-");
    }
    s_ops.SpuSetVoiceAttr(sdk_guest_range(attr, 64));
}

void psyq_SpuSetVoiceVolume(CPUState *cpu)
{
    // Only the low 16 bits of each volume register count, read as signed: 0xFFFF becomes -1.
    s_ops.SpuSetVoiceVolume((int)cpu->gpr[4], (int16_t)cpu->gpr[5], (int16_t)cpu->gpr[6]);
}

void psyq_SpuGetVoiceVolume(CPUState *cpu)
{
    // The two outputs are checked separately, so one unmapped address does not stop the other from
    // being filled.
    s_ops.SpuGetVoiceVolume((int)cpu->gpr[4], (int16_t *)sdk_guest_range(cpu->gpr[5], 2),
                            (int16_t *)sdk_guest_range(cpu->gpr[6], 2));
}

void psyq_SpuSetKey(CPUState *cpu)
{
    s_ops.SpuSetKey((int)cpu->gpr[4], cpu->gpr[5]);
    if (trace_on())
        fprintf(stderr, "[spu-key f=%u vbl=%d on=%d mask=%#x ra=%#x]\n", tindrel_frame,
                (int)tindrel_vbl.load(std::memory_order_relaxed), (int)cpu->gpr[4], cpu->gpr[5],
                cpu->gpr[31]);
}

void psyq_SpuGetKeyStatus(CPUState *cpu)
{
    const uint32_t bit = cpu->gpr[4];
    const int status = s_ops.SpuGetKeyStatus(bit);
    cpu->gpr[2] = (uint32_t)status;
    // Only a query for a single voice is traced. Zero has to be excluded before __builtin_ctz,
    // whose result for it is undefined; 0x10 gives voice 4.
    if (!trace_on() || bit == 0 || (bit & (bit - 1))) return;
    const int v = __builtin_ctz(bit);
    // The range check comes first because it guards the last_key index.
    if (v >= (int)SPU_VOICES || s_spu.last_key[v] == status) return;
    // Stored for all statuses although only 1 and 3 are printed, so that a return to 1 after
    // another value shows up as a change.
    s_spu.last_key[v] = (uint8_t)status;
    if (status == 1 || status == 3)
        fprintf(stderr, "[sfx-key f=%u v=%d %s]\n", tindrel_frame, v, status == 1 ? "on" : "reset");
}

void psyq_SpuGetAllKeysStatus(CPUState *cpu)
{
    s_ops.SpuGetAllKeysStatus(sdk_guest_range(cpu->gpr[4], 24));
}

void psyq_SpuRead(CPUState *cpu)
{
    const uint32_t dst = cpu->gpr[4], size = cpu->gpr[5];
    uint32_t n;
    uint8_t *h = guest_buffer(dst, size, &n);
    cpu->gpr[2] = s_ops.SpuRead(h, n);
    if (trace_on())
        fprintf(stderr, "[spu-read f=%u spu=%#x dst=%#x len=%#x ra=%#x]\n", tindrel_frame,
                s_spu.transfer, dst, size, cpu->gpr[31]);
    // Advanced after the trace line, which shows where the read began, and by the mapped bytes
    // rather than the size asked for.
    s_spu.transfer += n;
}

// The first write with TINDREL_SPU_WRITE_DUMP set empties the folder of earlier dumps.
static const char *dump_dir(void)
{
    if (!s_spu.dump_read) {
        s_spu.dump_read = 1;
        const char *e = env_switch_text(ENV_SPU_WRITE_DUMP);
        // A longer path is cut to fit dump_dir, with its NUL.
        if (e && *e) snprintf(s_spu.dump_dir, sizeof s_spu.dump_dir, "%s", e);
    }
    if (!s_spu.dump_dir[0]) return nullptr;
    if (!s_spu.dump_cleaned) {
        // Marked before the loop, so the folder is emptied at most once between resets, even when
        // listing it fails.
        s_spu.dump_cleaned = 1;
        std::error_code ec;
        // Looks at the folder itself and not at its subfolders; an error ends the loop without a
        // message.
        for (std::filesystem::directory_iterator it(s_spu.dump_dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // At least one character must come before the extension, so a file named just .bin is
            // kept.
            if (name.size() >= 5 && name.compare(name.size() - 4, 4, ".bin") == 0) {
                std::error_code rm;
                std::filesystem::remove(it->path(), rm);
            }
        }
    }
    return s_spu.dump_dir;
}

void psyq_SpuWrite(CPUState *cpu)
{
    const uint32_t src = cpu->gpr[4], size = cpu->gpr[5];
    game_sound_setup();
    // An upload of the whole bank drops the entire sound-pack cache and stops the spare sources;
    // any other size invalidates only its own range. The test for 0 keeps an empty write from
    // matching when the game has no bank size.
    if (size != 0 && size == game_sound_bank_size()) {
        mods_services()->sfxpack_reset_cache();
        s_ops.RefX_SPUAL_StopSpareSources();
    } else {
        // Needs the offset at which this write begins, so it must run before transfer is advanced
        // below.
        mods_services()->sfxpack_invalidate_range(s_spu.transfer, size);
    }
    uint32_t n;
    const uint8_t *h = guest_buffer(src, size, &n);
    cpu->gpr[2] = s_ops.SpuWrite(h, n);
    if (trace_on()) {
        fprintf(stderr, "[spu-write f=%u vbl=%d spu=%#x src=%#x len=%#x ra=%#x]\n", tindrel_frame,
                (int)tindrel_vbl.load(std::memory_order_relaxed), s_spu.transfer, src, size,
                cpu->gpr[31]);
        // Read after SpuWrite, so that it can report on this upload; a zero mask prints nothing.
        if (const uint32_t mask = s_ops.RefX_SPU_GetLastResyncMask())
            fprintf(stderr, "[spu-resync f=%u mask=%#x gap_us=%u]\n", tindrel_frame, mask,
                    s_ops.RefX_SPU_GetLastResyncMicros());
    }
    if (const char *dir = dump_dir()) {
        char path[1200];
        // The name joins the VBL count and the starting offset: VBL 120 at 0x1010 gives
        // 00000120_001010.bin. A second write with the same pair replaces the file.
        snprintf(path, sizeof path, "%s/%08d_%06x.bin", dir,
                 (int)tindrel_vbl.load(std::memory_order_relaxed), s_spu.transfer);
        if (FILE *f = fopen(path, "wb")) {
            // An unmapped source still leaves an empty file as a record of the call.
            if (h) fwrite(h, 1, n, f);
            fclose(f);
        }
    }
    // Last, because the invalidation, trace and file name above all use the starting offset. From
    // 0x1010, a write of 0x800 mapped bytes leaves 0x1810.
    s_spu.transfer += n;
}

void psyq_SpuSetTransferMode(CPUState *cpu)
{
    cpu->gpr[2] = (uint32_t)s_ops.SpuSetTransferMode((int)cpu->gpr[4]);
}

void psyq_SpuSetTransferStartAddr(CPUState *cpu)
{
    // Stored before the SPU answers and whatever it answers; the guest sees the verdict in gpr[2].
    s_spu.transfer = cpu->gpr[4];
    cpu->gpr[2] = (uint32_t)s_ops.SpuSetTransferStartAddr(cpu->gpr[4]);
}

void psyq_SpuIsTransferCompleted(CPUState *cpu)
{
    cpu->gpr[2] = (uint32_t)s_ops.SpuIsTransferCompleted((int)cpu->gpr[4]);
}

// no_save_state also calls this to fill in the first word of its blob.
uint32_t sdk_spu_transfer_address(void) { return s_spu.transfer; }

void sdk_spu_tick(uint32_t frames) { s_ops.RefX_SPU_Tick((int)frames); }

int sdk_spu_set_mute(int on) { return s_ops.RefX_SPU_SetMute(on); }

void sdk_xa_set_gain_override(float gain) { s_ops.RefX_XA_SetGainOverride(gain); }

void sdk_spu_hold_capture(int on) { s_ops.RefX_SPUAL_HoldCapture(on); }

int sdk_spu_read_capture(int16_t *stereo_frames, int n)
{
    return s_ops.RefX_SPUAL_ReadCapture(stereo_frames, n);
}

void sdk_spu_capture_stats(uint64_t *rendered, uint64_t *dropped)
{
    s_ops.RefX_SPUAL_GetCaptureStats(rendered, dropped);
}

void sdk_spu_volume_factors(float *master, float *cd)
{
    *master = s_spu.master;
    *cd = s_spu.cd;
}

void sdk_spu_reset(void)
{
    // Both factors return to 1.0, and the trace and dump switches count as unread, so the next
    // traced call or write reads them again and the dump folder is emptied afresh. The registered
    // table in s_ops is kept.
    s_spu = SpuThunks{.master = 1.0f, .cd = 1.0f, .trace = -1};
    game_sound_reset();
}
