// refcore/refx_cd_libcd.cpp: LIBCD's calls: CdInit, the file search and whole-file read, the
// three command calls, CdSync, the last command, the streamed sector and the callbacks.
#include "refcore/refx_cd_internal.h"
#include <cstring>

// Checks a command's position; logs the refusal.
static int command_sector(const char *fn, const uint8_t *param, int32_t *sector)
{
    // *sector is written only when 1 is returned, so callers must not use it after a refusal. A
    // null param stands for the current image position.
    if (RefX_CD_CheckedSector(param, sector)) return 1;
    if (param)
        RefX_Log_Error("[Ref-X] [%s] - position %02X:%02X:%02X is not on the disc\n", fn,
                       param[0], param[1], param[2]);
    else
        RefX_Log_Error("[Ref-X] [%s] - the current position is not on the disc\n", fn);
    return 0;
}

// ---- LIBCD ----

int CdInit(void)
{
    ensure_locks();
    g_RefX_CD.position = 0;
    if (g_RefX_CD.configured) {
        // A memory image or a stored name is opened directly; the cue sheet is the fallback. Only
        // a sheet that cannot be opened makes CdInit fail, since the result of OpenBinaryImageFile
        // is not looked at.
        if (g_RefX_CD.image.base || g_RefX_CD.image_name[0])
            OpenBinaryImageFile();
        else if (!ParseCueSheet())
            return 0;
    }
    // Drops reads that are still pending. State 1 marks a free slot and 0 a pending one, so
    // clearing alone would leave each slot looking busy.
    memset(g_RefX_CD.queue, 0, sizeof g_RefX_CD.queue);
    for (CdReadRequest &q : g_RefX_CD.queue)
        q.state = 1;
    g_RefX_CD.queue_ready = 1;
    return 1;
}

CdlFILE *CdSearchFile(CdlFILE *out, const char *path)
{
    if (!out) return nullptr;
    // Cleared before the checks, so a caller refused below finds zeros and not an old position.
    memset(out, 0, sizeof *out);
    if (!g_RefX_CD.configured) return nullptr;
    if (!have_image()) {
        RefX_Log_Warning("[Ref-X] WARNING - CD subsystem is not initialized yet!\n");
        return nullptr;
    }
    // The lookup seeks in the same image that the spooler reads from in sequence, and would move
    // the stream to another place.
    if (g_RefX_CD.spooler_running.load()) {
        RefX_Log_Warning("[Ref-X] CdSearchFile called while in 'CdlReadS'\n");
        return nullptr;
    }
    return RefX_CDFS_FindFile(out, path);
}

// Returns the bytes wanted or -1. For a size of 5000 and nbytes 0, two sectors go straight to dst
// and 904 bytes follow through the buffer to dst + 4096. When the count is a multiple of 2048 the
// read is merely queued on return, and the caller has to finish it with CdReadSync.
int CdReadFile(const char *path, uint8_t *dst, int nbytes)
{
    CdlFILE f;
    if (!CdSearchFile(&f, path)) return -1;
    // Command 2 seeks to the file and also sets read mode 0, in which each sector delivers 2048
    // bytes. The arithmetic below depends on that.
    CdControlB(2, &f.pos.minute);
    // Never more than the caller's buffer: nbytes when given, else the file's size.
    const uint32_t want = nbytes > 0 && (uint32_t)nbytes < f.size ? (uint32_t)nbytes : f.size;
    const int whole = (int)(want / 2048);
    if (whole > 0) CdRead(whole, dst, 0);
    if (want % 2048) {
        // The last part sector goes through a sector of our own, copied once it has landed.
        static uint8_t last[2048];
        // The whole sectors must be read first, as the part sector follows them in the image. With
        // none queued the result may be -1 for an empty queue, which is why head counts only when
        // whole is above 0.
        const int head = CdReadSync(0, nullptr);
        CdRead(1, last, 0);
        // A sector the image lost fails the whole file.
        if ((whole > 0 && head != 0) || CdReadSync(0, nullptr) != 0) return -1;
        memcpy(dst + (size_t)whole * 2048, last, want % 2048);
    }
    return (int)want;
}

// The shared start of the three command calls: 0 when there is nothing to command.
static int command_ready(void)
{
    // A record that was never configured is turned away silently; one configured but without an
    // image gets a warning.
    if (!g_RefX_CD.configured) return 0;
    if (!have_image()) {
        RefX_Log_Warning("[Ref-X] WARNING - CD subsystem is not initialized yet!\n");
        return 0;
    }
    return 1;
}

int CdControl(uint8_t command, const uint8_t *param)
{
    // Recorded even if the command is then refused, as in CdControlF. CdControlB records it after
    // success.
    g_RefX_CD.last_command = command;
    if (!command_ready()) return 0;
    int32_t sector;
    switch (command) {
    case 1:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 14:
        return 1;
    // Setfilter: the SDK replacement keeps the XA file and channel for the XA player; the drive
    // model has nothing to do (CdControlB and CdControlF take it silently too).
    case 13:
        return 1;
    case 2:
        if (!command_sector("CdControl", param, &sector)) return 0;
        // The result needs no test for range: command_sector has already placed the sector below
        // the frame count.
        refx_cd_seek_sector(sector);
        return 1;
    case 27:
        if (!command_sector("CdControl", param, &sector)) return 0;
        refx_cd_seek_sector(sector);
        // Command 27 also sets the position that CdSync reports and advances; command 2 moves just
        // the image.
        g_RefX_CD.position = sector;
        return 1;
    default:
        RefX_Log_Error("[Ref-X] [%s] - Unhandled command 0x%02X!\n", "CdControl", command);
        return 1;
    }
}

int CdControlB(uint8_t command, const uint8_t *param)
{
    if (!command_ready()) return 0;
    int32_t sector;
    switch (command) {
    case 1:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
        g_RefX_CD.last_command = command;
        return 1;
    case 2:
        if (!command_sector("CdControlB", param, &sector)) return 0;
        refx_cd_seek_sector(sector);
        // Puts CdReadSync back to 2048 data bytes a sector, undoing the mode set by command 17 in
        // CdControlF.
        g_RefX_CD.read_mode = 0;
        g_RefX_CD.last_command = command;
        return 1;
    case 6:
    case 27:
        if (!command_sector("CdControlB", param, &sector)) return 0;
        refx_cd_seek_sector(sector);
        g_RefX_CD.position = sector;
        g_RefX_CD.read_mode = 0;
        g_RefX_CD.last_command = command;
        return 1;
    default:
        RefX_Log_Error("[Ref-X] [%s] - Unhandled command 0x%02X!\n", "CdControlB", command);
        return 0;
    }
}

int CdControlF(uint8_t command, const uint8_t *param)
{
    g_RefX_CD.last_command = command;
    if (!command_ready()) return 0;
    int32_t sector;
    switch (command) {
    case 2:
        if (command_sector("CdControlF", param, &sector)) refx_cd_seek_sector(sector);
        break;
    case 9:
        lock(g_RefX_CD.cd_mutex);
        // Only a request: the spooler takes it at its next step, still hands out that step's
        // sector and then ends.
        g_RefX_CD.spool_command = SPOOL_PAUSE;
        unlock(g_RefX_CD.cd_mutex);
        break;
    case 13:
        break;
    case 17:
        // From here CdReadSync copies 2336 bytes a sector from offset 16, so destinations must be
        // sized for that.
        g_RefX_CD.read_mode = 1;
        break;
    case 27:
        // Starts the spooler, or sends a running one to the new sector.
        if (command_sector("CdControlF", param, &sector)) _eCdControlF_ReadS(sector);
        break;
    default:
        RefX_Log_Error("[Ref-X] [%s] - Unhandled command 0x%02X!\n", "CdControlF", command);
        break;
    }
    // The result is 0 for success and refusal alike; a refusal shows in the log.
    return 0;
}

int CdSync(int mode, uint8_t *result)
{
    if (mode != 1) return 0;
    if (g_RefX_CD.last_command != 17) return 2;
    // Each poll after command 17 moves the reported position on by 20 sectors, apart from the
    // image's own position.
    g_RefX_CD.position += 20;
    CdlLOC loc;
    CdIntToPos(g_RefX_CD.position, &loc);
    if (result) {
        // The absolute address: the relative bytes plus the frame count's low BCD byte.
        const uint8_t frames = to_bcd(g_RefX_CD.frame_count % 100);
        result[0] = (uint8_t)g_RefX_CD.track;
        result[1] = 1;
        result[2] = loc.minute;
        result[3] = loc.second;
        result[4] = loc.sector;
        result[5] = (uint8_t)(loc.minute + frames);
        result[6] = (uint8_t)(loc.second + frames);
        result[7] = (uint8_t)(loc.sector + frames);
    }
    if (g_RefX_CD.read_mode == 1) {
        uint8_t sec[CD_RAW_SECTOR_BYTES];
        // The bytes are dropped; the call is made to move the image on by one sector.
        refx_cd_read_raw_sector(sec);
    }
    return 2;
}

int CdLastCom(void)
{
    return g_RefX_CD.last_command;
}
void RefX_CD_SetLastCom(int command)
{
    g_RefX_CD.last_command = command & 0xFF;
}

int CdGetSector(void *dst, int words)
{
    // (2352 - 24) / 4 = 582 words, so a larger request cannot read past the end of the spool
    // buffer.
    const int max_words = ((int)CD_RAW_SECTOR_BYTES - (int)SECTOR_DATA_OFFSET) / 4;
    if (dst && words > 0)
        memcpy(dst, g_RefX_CD.spool_buffer + SECTOR_DATA_OFFSET,
               (size_t)(words < max_words ? words : max_words) * 4u);
    // Tells RefX_CD_SpoolerStep that the sector was taken, without which it does not call the sync
    // callback. It is set even when nothing was copied.
    g_RefX_CD.sector_taken.store(1);
    return 1;
}

CdReadyCallbackFn CdReadyCallback(CdReadyCallbackFn f)
{
    // A callback may be set before CdInit, so the mutex is made here if need be. The spooler
    // copies the pointer under this mutex and calls it after unlocking, so the old callback can
    // still run once after this returns.
    ensure_locks();
    lock(g_RefX_CD.cd_mutex);
    const CdReadyCallbackFn old = g_RefX_CD.ready;
    g_RefX_CD.ready = f;
    unlock(g_RefX_CD.cd_mutex);
    return old;
}

CdSyncCallbackFn CdSyncCallback(CdSyncCallbackFn f)
{
    ensure_locks();
    lock(g_RefX_CD.cd_mutex);
    const CdSyncCallbackFn old = g_RefX_CD.sync;
    g_RefX_CD.sync = f;
    unlock(g_RefX_CD.cd_mutex);
    return old;
}

CdReadyCallbackFn CdReadCallback(CdReadyCallbackFn f)
{
    // Takes no lock, since the spooler does not use this field.
    const CdReadyCallbackFn old = g_RefX_CD.read_cb;
    g_RefX_CD.read_cb = f;
    return old;
}
