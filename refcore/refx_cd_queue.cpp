// refcore/refx_cd_queue.cpp: LIBCD's read queue (CdRead, CdReadSync), the "CDSpooler"
// streaming thread and the queue's savestate blob.
#include "refcore/refx_cd_internal.h"
#include "refcore/refx_imports.h"
#include <cstring>

// The queue starts with every slot free, before any CdInit.
static void queue_ensure(void)
{
    if (g_RefX_CD.queue_ready) return;
    g_RefX_CD.queue_ready = 1;
    for (CdReadRequest &q : g_RefX_CD.queue)
        q.state = 1;
}

int CdRead(int sectors, uint8_t *dst, int mode)
{
    queue_ensure();
    if (sectors <= 0 || !dst) {
        RefX_Log_Error("[Ref-X] [%s] - refused a read of %d sectors into %p\n", "CdRead", sectors,
                       (void *)dst);
        return 0;
    }
    for (CdReadRequest &q : g_RefX_CD.queue) {
        if (q.state != 1) continue;
        q.state = 0;
        q.remaining = sectors;
        q.dst = dst;
        q.mode = mode;
        return 1;
    }
    RefX_Log_Error("[Ref-X] [%s] - out of command queue\n", "CdRead");
    return 0;
}

int CdReadSync(int mode, uint8_t *)
{
    queue_ensure();
    CdReadRequest *q = nullptr;
    for (CdReadRequest &r : g_RefX_CD.queue)
        if (r.state == 0) {
            q = &r;
            break;
        }
    if (!q) return -1;
    uint8_t sec[CD_RAW_SECTOR_BYTES];
    for (;;) {
        if (refx_cd_read_raw_sector(sec) != 0) {
            RefX_Log_Error("[Ref-X] [%s] - read failed with %d sectors left\n", "CdReadSync",
                           (int)q->remaining);
            q->state = 1;
            q->remaining = 0;
            return -1;
        }
        if (g_RefX_CD.read_mode == 0) {
            memcpy(q->dst, sec + SECTOR_DATA_OFFSET, DATA_BYTES);
            q->dst += DATA_BYTES;
        } else if (g_RefX_CD.read_mode == 1) {
            memcpy(q->dst, sec + MODE1_OFFSET, MODE1_BYTES);
            q->dst += MODE1_BYTES;
        }
        if (--q->remaining <= 0) {
            q->state = 1;
            return 0;
        }
        if (mode == 1) return q->remaining;
    }
}

// ---- Streaming ----

void _eCdControlF_ReadS(int sector)
{
    ensure_locks();
    lock(g_RefX_CD.cd_mutex);
    g_RefX_CD.spool_command = SPOOL_SEEK;
    g_RefX_CD.spool_sector = sector;
    // A running thread decides to end only under this lock and only with no seek pending, so it
    // takes this command up. This is also the path of a ready callback restarting the stream.
    if (g_RefX_CD.spooler_running.load()) {
        unlock(g_RefX_CD.cd_mutex);
        return;
    }
    // The old thread is past its end decision: it takes no lock and calls no callback again.
    SDL_Thread *old = g_RefX_CD.spooler;
    // Marked running and the handle stored under the lock, before the new thread's first step
    // can take it: a ReadS from its callbacks finds it running and never starts a second one.
    g_RefX_CD.spooler_running.store(1);
    g_RefX_CD.spooler = SDL_CreateThread(RefX_CD_SpoolerThread, "CDSpooler", nullptr);
    if (!g_RefX_CD.spooler) {
        g_RefX_CD.spooler_running.store(0);
        RefX_Log_Error("[Ref-X] [%s] - SDL_CreateThread failed: %s\n", "_eCdControlF_ReadS",
                       SDL_GetError());
    }
    unlock(g_RefX_CD.cd_mutex);
    if (old) SDL_WaitThread(old, nullptr);
}

int RefX_CD_SpoolerStep(void)
{
    int paused = 0;
    lock(g_RefX_CD.cd_mutex);
    if (g_RefX_CD.spool_command == SPOOL_PAUSE) {
        RefX_Log_Info("[Ref-X] CD: 'CdlPause'\n");
        g_RefX_CD.spool_command = SPOOL_NONE;
        paused = 1;
    } else if (g_RefX_CD.spool_command == SPOOL_SEEK) {
        RefX_Log_Info("[Ref-X] CD: 'CdlReadS' at %d\n", (int)g_RefX_CD.spool_sector);
        refx_cd_seek_sector(g_RefX_CD.spool_sector);
        g_RefX_CD.spool_command = SPOOL_NONE;
    }
    const CdReadyCallbackFn ready = g_RefX_CD.ready;
    const CdSyncCallbackFn sync = g_RefX_CD.sync;
    unlock(g_RefX_CD.cd_mutex);
    const int lost = refx_cd_read_raw_sector(g_RefX_CD.spool_buffer) != 0;
    g_RefX_CD.sector_taken.store(0);
    if (!ready) return 0;
    // A sector the image lost is never handed out: the callback hears of the error and the
    // stream ends, as the drive stops on a disc error.
    if (lost) {
        ready(CD_DISK_ERROR, g_RefX_CD.result_block);
        return 0;
    }
    ready(1, g_RefX_CD.result_block);
    if (g_RefX_CD.sector_taken.load() && sync) sync();
    // A pause still hands out the sector under the head; then the loop ends.
    return !paused;
}

int RefX_CD_SpoolerThread(void *)
{
    // Without its alternate stack a fault here would go unreported; the thread runs on.
    plat_crash_thread_init();
    RefX_Log_Warning("[Ref-X] Running CD thread...\n");
    g_RefX_CD.sector_taken.store(0);
    for (;;) {
        while (RefX_CD_SpoolerStep() == 1) {
        }
        if (g_RefX_CD.spooler_ending_for_test) g_RefX_CD.spooler_ending_for_test();
        // The end is decided under the lock ReadS takes: a ReadS that came while the loop
        // ended (and found the thread still running) is taken up here instead of being lost.
        lock(g_RefX_CD.cd_mutex);
        const int again = g_RefX_CD.spool_command == SPOOL_SEEK;
        if (!again) g_RefX_CD.spooler_running.store(0);
        unlock(g_RefX_CD.cd_mutex);
        if (!again) break;
    }
    RefX_Log_Info("[Ref-X] CD thread work done.\n");
    return 0;
}

void RefX_CD_SetSpoolerEndingHookForTest(void (*hook)(void))
{
    g_RefX_CD.spooler_ending_for_test = hook;
}

void RefX_CD_Shutdown(void)
{
    // A ReadS from the spooler's callbacks keeps this thread going (it never starts another):
    // the wait lasts until the stream is left paused.
    ensure_locks();
    lock(g_RefX_CD.cd_mutex);
    SDL_Thread *t = g_RefX_CD.spooler;
    g_RefX_CD.spooler = nullptr;
    if (t) g_RefX_CD.spool_command = SPOOL_PAUSE;
    unlock(g_RefX_CD.cd_mutex);
    if (t) SDL_WaitThread(t, nullptr);
}

// ---- Savestate ----

int RefX_CD_StateSize(void)
{
    return CD_STATE_BLOB_BYTES;
}

void RefX_CD_SaveState(CdStateBlob *out)
{
    queue_ensure();
    memset(out, 0, sizeof *out);
    for (int i = 0; i < CD_QUEUE_SLOTS; i++) {
        const CdReadRequest &q = g_RefX_CD.queue[i];
        CdStateBlobSlot &b = out->slots[i];
        b.mode = q.mode;
        memcpy(b.align, q.align, sizeof b.align);
        b.state = q.state;
        b.remaining = q.remaining;
        if (q.state != 0) continue;
        const uint8_t *g = g_RefX_CD.guest_host;
        if (g && q.dst >= g && q.dst < g + g_RefX_CD.guest_bytes) {
            b.dst_guest = g_RefX_CD.guest_base + (uint32_t)(q.dst - g);
        } else {
            RefX_Log_Warning("[Ref-X] CD: pending read %d outside guest memory saved as free\n", i);
            b.state = 1;
        }
    }
    memcpy(out->reserved, g_RefX_CD.reserved, sizeof out->reserved);
    out->read_mode = g_RefX_CD.read_mode;
}

int RefX_CD_LoadState(const CdStateBlob *in)
{
    if (in->read_mode != 0 && in->read_mode != 1) {
        RefX_Log_Error("[Ref-X] [%s] - read mode %d in the CD state refused\n", "RefX_CD_LoadState",
                       (int)in->read_mode);
        return 0;
    }
    const uint64_t stride = in->read_mode == 0 ? DATA_BYTES : MODE1_BYTES;
    CdReadRequest queue[CD_QUEUE_SLOTS];
    memset(queue, 0, sizeof queue);
    for (int i = 0; i < CD_QUEUE_SLOTS; i++) {
        const CdStateBlobSlot &b = in->slots[i];
        CdReadRequest &q = queue[i];
        q.mode = b.mode;
        memcpy(q.align, b.align, sizeof q.align);
        q.state = b.state;
        q.remaining = b.remaining;
        if (b.state != 0) continue;
        q.state = 1;
        q.remaining = 0;
        const uint32_t off =
            ((uint32_t)b.dst_guest & 0x1FFFFFFFu) - (g_RefX_CD.guest_base & 0x1FFFFFFFu);
        const uint64_t need = (uint64_t)(b.remaining > 0 ? b.remaining : 0) * stride;
        if (!g_RefX_CD.guest_host || b.remaining <= 0 || b.dst_high != 0 || off >= g_RefX_CD.guest_bytes ||
            need > g_RefX_CD.guest_bytes - off) {
            RefX_Log_Warning("[Ref-X] CD: pending read %d to 0x%08X dropped from the CD state\n", i,
                             b.dst_guest);
            continue;
        }
        q.state = 0;
        q.remaining = b.remaining;
        q.dst = g_RefX_CD.guest_host + off;
    }
    memcpy(g_RefX_CD.queue, queue, sizeof queue);
    g_RefX_CD.queue_ready = 1;
    memcpy(g_RefX_CD.reserved, in->reserved, sizeof g_RefX_CD.reserved);
    g_RefX_CD.read_mode = in->read_mode;
    return 1;
}

void RefX_CD_PositionWords(uint32_t out[CD_POSITION_WORDS])
{
    out[0] = (uint32_t)g_RefX_CD.position;
    out[1] = (uint32_t)g_RefX_CD.sector_size;
    out[2] = (uint32_t)g_RefX_CD.track;
    out[3] = (uint32_t)g_RefX_CD.frame_count;
    out[4] = (uint32_t)g_RefX_CD.last_command;
    out[5] = g_RefX_CD.spooler_running.load() ? 0u : 1u;
}

void RefX_CD_SetPositionWords(const uint32_t in[CD_POSITION_WORDS])
{
    g_RefX_CD.position = (int32_t)in[0];
    g_RefX_CD.last_command = (int)(in[4] & 0xFF);
}
