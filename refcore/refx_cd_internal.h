// refcore/refx_cd_internal.h: what the three files of LIBCD share: the one state record of the
// disc image, the read queue and the spooler (owned by refx_cd_image.cpp), its locks, the BCD
// helpers and the sector steps of the image. Threads as the record says.
#pragma once
#include "refcore/refx.h"
#include "refcore/refx_cd.h"
#include <SDL.h>
#include <atomic>
#include <cstdint>

enum : int32_t {
    IMAGE_NAME_BYTES = 2048,
    ROOT_DIR_SECTOR = 22,
    SECTOR_DATA_OFFSET = 24,
    DATA_BYTES = 2048,
    MODE1_OFFSET = 16,
    MODE1_BYTES = 2336,
    CUE_MAX_BYTES = 65536,
};
enum SpoolCommand { SPOOL_NONE, SPOOL_PAUSE, SPOOL_SEEK };

// Written by the simulation thread (and the boot thread before the game runs) unless said.
// The spooler thread reads the image, the spool buffer and the flags. The image lock guards
// the image (cursor, file position); the CD mutex guards the spool command and the callbacks.
// Both are recursive (SDL2 mutexes are).
struct CdState {
    int configured;
    char image_name[IMAGE_NAME_BYTES];
    int track;
    int sector_size;
    int32_t frame_count;
    int32_t position;
    int last_command;
    int read_mode;
    CdReadRequest queue[CD_QUEUE_SLOTS];
    int queue_ready; // the slots have been marked free once
    int32_t reserved[2];
    CdImage image;
    SDL_mutex *image_lock;
    SDL_mutex *cd_mutex;
    SpoolCommand spool_command;       // guarded by cd_mutex
    int32_t spool_sector;             // guarded by cd_mutex
    CdReadyCallbackFn ready;          // guarded by cd_mutex
    CdSyncCallbackFn sync;            // guarded by cd_mutex
    CdReadyCallbackFn read_cb;        // stored, never called
    SDL_Thread *spooler;              // written under cd_mutex by the simulation thread
    std::atomic<int> spooler_running; // 1 from the ReadS that starts a thread to its end
                                      // decision; both taken under cd_mutex
    void (*spooler_ending_for_test)(void); // called as the thread's loop ends
    std::atomic<int> sector_taken;
    std::atomic<RefX_CDFS_ReadObserver> observer;
    std::atomic<RefX_CDFS_CopyCheck> copy_check;
    uint8_t spool_buffer[CD_RAW_SECTOR_BYTES]; // spooler thread (and its callbacks)
    uint8_t result_block[8];
    uint8_t *guest_host;
    uint64_t guest_bytes;
    uint32_t guest_base;
};
extern CdState g_RefX_CD;

static inline void ensure_locks(void)
{
    if (!g_RefX_CD.image_lock && !(g_RefX_CD.image_lock = SDL_CreateMutex()))
        RefX_Log_Error("[Ref-X] [%s] - SDL_CreateMutex failed: %s\n", "RefX_CD", SDL_GetError());
    if (!g_RefX_CD.cd_mutex && !(g_RefX_CD.cd_mutex = SDL_CreateMutex()))
        RefX_Log_Error("[Ref-X] [%s] - SDL_CreateMutex failed: %s\n", "RefX_CD", SDL_GetError());
}
static inline void lock(SDL_mutex *m)
{
    if (m) SDL_LockMutex(m);
}
static inline void unlock(SDL_mutex *m)
{
    if (m) SDL_UnlockMutex(m);
}

static inline int have_image(void)
{
    return g_RefX_CD.image.file || g_RefX_CD.image.base;
}


static inline uint8_t to_bcd(int v)
{
    return (uint8_t)(((v / 10) % 10) << 4 | (v % 10));
}
static inline int is_bcd(uint8_t b)
{
    return (b & 0x0F) <= 9 && (b >> 4) <= 9;
}
static inline int from_bcd(uint8_t b)
{
    return (b >> 4) * 10 + (b & 0x0F);
}

// Positions the image at a sector: 0, or -1 when it lies outside the image.
int refx_cd_seek_sector(int32_t sector);
// Reads the raw sector at the image position: 0, with bytes past the image's end read as
// zero; -1 (logged) when the image no longer holds a sector inside its extent.
int refx_cd_read_raw_sector(uint8_t *buf);
