// core/disc/disc_cache.cpp: the disc image loaded into memory by the "tindrel-disc" thread,
// in order, chunk by chunk, serving a waiting reader's chunk first at every chunk boundary.
#include "core/disc/disc_cache.h"
#include "core/disc/disc.h"
#include "core/host/base/crash_stack.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/platform/memory.h"
#include "refcore/refx_cd.h"
#include <SDL.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "cd";
static const char TAG_BOOT[] = "boot";
static const long long IMAGE_MAX_BYTES = 2147483647; // the CD emulation's 32-bit size

// Zero means inactive. The loader alone uses file; it writes a chunk's bytes outside the lock
// and publishes them by setting the chunk's resident flag under it, so a reader touches a chunk
// only after seeing its flag under the lock. lock guards stop, resident, resident_count,
// request, next_chunk, misses and total_wait_ns; the rest is written before the loader starts.
struct DiscCache {
    std::atomic<int> active;  // 0 -> 1 once, never back
    int stop;
    FILE *file;
    uint8_t *memory;          // never freed: the CD emulation reads it until the process ends;
                              // fresh anonymous memory, so bytes never read stay zero
    size_t size;
    long chunks;
    uint8_t *resident;        // one flag per chunk
    uint8_t *short_read;      // per chunk: 1 read short (to be read again from the file), 2 given up
    char *path;               // the image, for those second reads
    long resident_count;
    long request;             // the chunk a waiting reader needs next, -1 none
    long next_chunk;          // where the in-order scan resumes
    SDL_mutex *lock;
    SDL_cond *landed;         // broadcast after each chunk and on stop
    SDL_Thread *thread;
    int64_t start_ns;
    std::atomic<int64_t> fill_ns;
    uint64_t misses;
    int64_t total_wait_ns;
};
static DiscCache s_cache;

static size_t whole_mib(size_t bytes) { return bytes >> 20; }

static size_t chunk_bytes(long chunk)
{
    const size_t at = (size_t)chunk * DISC_CACHE_CHUNK_BYTES;
    const size_t left = s_cache.size - at;
    return left < DISC_CACHE_CHUNK_BYTES ? left : DISC_CACHE_CHUNK_BYTES;
}

// The next chunk to load, or -1 when every chunk is in memory or the loader is stopped.
// Caller holds the lock.
static long choose_chunk(void)
{
    if (s_cache.stop) return -1;
    if (s_cache.request >= 0 && !s_cache.resident[s_cache.request]) return s_cache.request;
    while (s_cache.next_chunk < s_cache.chunks && s_cache.resident[s_cache.next_chunk])
        s_cache.next_chunk++;
    return s_cache.next_chunk < s_cache.chunks ? s_cache.next_chunk : -1;
}

// Reads want bytes at at into memory from its own stream of the image; the bytes read.
static size_t read_from(FILE *f, size_t at, size_t want)
{
    if (fseek(f, (long)at, SEEK_SET) != 0) return 0;
    return fread(s_cache.memory + at, 1, want, f);
}

// 1 when the chunk was read whole.
static int load_chunk(long chunk)
{
    const size_t at = (size_t)chunk * DISC_CACHE_CHUNK_BYTES;
    const size_t want = chunk_bytes(chunk);
    size_t got = 0;
    // One batched fault-in per chunk: faulting page by page on first write costs more than
    // the copy from the page cache.
    plat_prefault_write(s_cache.memory + at, want);
    got = read_from(s_cache.file, at, want);
    if (got != want) {
        // Marked: the first reader that needs the chunk reads it again from the file.
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: short read of chunk %ld; falling back to "
                     "the file for it", chunk);
        return 0;
    }
    return 1;
}

// A chunk the loader read short is read again from the image file before any reader copies
// from it. Caller holds the lock.
static void reread_short(long chunk)
{
    if (s_cache.short_read[chunk] != 1) return;
    const size_t at = (size_t)chunk * DISC_CACHE_CHUNK_BYTES;
    const size_t want = chunk_bytes(chunk);
    FILE *f = fopen(s_cache.path, "rb");
    const size_t got = f ? read_from(f, at, want) : 0;
    if (f) fclose(f);
    if (got == want) {
        s_cache.short_read[chunk] = 0;
        tindrel_logf(TD_LOG_INFO, TAG, "disc cache: chunk %ld read again from %s", chunk,
                     s_cache.path);
        return;
    }
    s_cache.short_read[chunk] = 2;
    tindrel_logf(TD_LOG_ERROR, TAG, "disc cache: chunk %ld: %s holds only %zu of its %zu bytes; "
                 "the rest reads as zeros", chunk, s_cache.path, got, want);
}

int disc_cache_fill_thread(void *arg)
{
    crash_thread_init();
    for (;;) {
        SDL_LockMutex(s_cache.lock);
        const long chunk = choose_chunk();
        SDL_UnlockMutex(s_cache.lock);
        if (chunk < 0) break;
        const int whole = load_chunk(chunk);
        SDL_LockMutex(s_cache.lock);
        if (!whole) s_cache.short_read[chunk] = 1;
        s_cache.resident[chunk] = 1;
        s_cache.resident_count++;
        if (s_cache.request == chunk) s_cache.request = -1;
        SDL_CondBroadcast(s_cache.landed);
        SDL_UnlockMutex(s_cache.lock);
    }
    fclose(s_cache.file);
    s_cache.file = nullptr;
    const int64_t fill = pacer_now_ns() - s_cache.start_ns;
    s_cache.fill_ns.store(fill);
    tindrel_logf(TD_LOG_INFO, TAG, "disc cache: %zu MB resident in %.2f s",
                 whole_mib(s_cache.size), (double)fill / 1e9);
    return 0;
}

int disc_cache_open(const char *image_path)
{
    if (s_cache.active.load()) return 1;
    if (!image_path) return 0;
    FILE *f = fopen(image_path, "rb");
    if (!f) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: cannot open %s", image_path);
        return 0;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return 0;
    }
    const long long size = ftell(f);
    if (size < 1 || size > IMAGE_MAX_BYTES) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: image size %lld unusable", size);
        fclose(f);
        return 0;
    }
    const long chunks = (long)((size + DISC_CACHE_CHUNK_BYTES - 1) / DISC_CACHE_CHUNK_BYTES);
    uint8_t *memory = static_cast<uint8_t *>(plat_large_alloc((size_t)size));
    uint8_t *resident = static_cast<uint8_t *>(calloc((size_t)chunks, 1));
    uint8_t *short_read = static_cast<uint8_t *>(calloc((size_t)chunks, 1));
    char *path = strdup(image_path);
    if (fseek(f, 0, SEEK_SET) != 0 || !memory || !resident || !short_read || !path) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: cannot allocate %lld bytes", size);
        plat_large_free(memory, (size_t)size);
        free(resident);
        free(short_read);
        free(path);
        fclose(f);
        return 0;
    }
    // Made once; a failed open before this point leaves nothing to clean up for the retry.
    if (!s_cache.lock) s_cache.lock = SDL_CreateMutex();
    if (!s_cache.landed) s_cache.landed = SDL_CreateCond();
    if (!s_cache.lock || !s_cache.landed) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: cannot create its lock (%s)", SDL_GetError());
        plat_large_free(memory, (size_t)size);
        free(resident);
        free(short_read);
        free(path);
        fclose(f);
        return 0;
    }
    s_cache.memory = memory;
    s_cache.size = (size_t)size;
    s_cache.chunks = chunks;
    s_cache.file = f;
    s_cache.stop = 0;
    s_cache.resident = resident;
    s_cache.short_read = short_read;
    s_cache.path = path;
    s_cache.resident_count = 0;
    s_cache.request = -1;
    s_cache.next_chunk = 0;
    s_cache.start_ns = pacer_now_ns();

    // From here on the CD emulation reads from memory, each read passing the observer first.
    RefX_CDFS_SetReadObserver(disc_cache_wait_range);
    RefX_CDFS_Init_Mem(memory, (uint64_t)size, 0, disc_image_sector_bytes(image_path));

    s_cache.thread = SDL_CreateThread(disc_cache_fill_thread, "tindrel-disc", nullptr);
    if (!s_cache.thread) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: SDL_CreateThread failed (%s); loading inline",
                     SDL_GetError());
        disc_cache_fill_thread(nullptr);
    }
    s_cache.active.store(1);
    tindrel_logf(TD_LOG_INFO, TAG_BOOT, "disc cache: %s (%zu MB) loading in the background",
                 image_path, whole_mib(s_cache.size));
    return 1;
}

// First chunk of [first, last] not in memory, -1 when all are. Caller holds the lock.
static long first_missing(long first, long last)
{
    for (long c = first; c <= last; c++)
        if (!s_cache.resident[c]) return c;
    return -1;
}

void disc_cache_wait_range(int64_t start, int64_t end, uint64_t count, uint64_t reserved)
{
    if (!s_cache.resident) return; // never opened
    if (end > (int64_t)s_cache.size) end = (int64_t)s_cache.size;
    if (start < 0) start = 0;
    if (start >= end) return;
    const long first = (long)(start / DISC_CACHE_CHUNK_BYTES);
    const long last = (long)((end - 1) / DISC_CACHE_CHUNK_BYTES);

    SDL_LockMutex(s_cache.lock);
    if (first_missing(first, last) < 0 || s_cache.stop) {
        for (long c = first; c <= last; c++)
            if (s_cache.resident[c]) reread_short(c);
        SDL_UnlockMutex(s_cache.lock);
        return;
    }
    const int64_t t0 = pacer_now_ns();
    for (;;) {
        const long missing = first_missing(first, last);
        if (missing < 0 || s_cache.stop) break;
        s_cache.request = missing;
        SDL_CondWait(s_cache.landed, s_cache.lock);
    }
    for (long c = first; c <= last; c++)
        if (s_cache.resident[c]) reread_short(c);
    const int64_t waited = pacer_now_ns() - t0;
    s_cache.misses++;
    s_cache.total_wait_ns += waited;
    const long resident = s_cache.resident_count;
    SDL_UnlockMutex(s_cache.lock);

    pace_note_disc_wait(waited, end);
    tindrel_logf(TD_LOG_WARN, TAG,
                 "disc cache miss: read [%zu,%zu) waited %.2f ms (%zu/%zu chunks resident)",
                 (size_t)start, (size_t)end, (double)waited / 1e6, (size_t)resident,
                 (size_t)s_cache.chunks);
}

int disc_cache_active(void) { return s_cache.active.load(); }

void disc_cache_stop(void)
{
    if (!s_cache.active.load()) return;
    SDL_LockMutex(s_cache.lock);
    s_cache.stop = 1;
    SDL_CondBroadcast(s_cache.landed);
    SDL_UnlockMutex(s_cache.lock);
    if (s_cache.thread) {
        SDL_WaitThread(s_cache.thread, nullptr);
        s_cache.thread = nullptr;
    }
    RefX_CDFS_SetReadObserver(nullptr);
}

void disc_cache_stats(uint64_t *misses, int64_t *total_wait_ns, size_t *image_bytes,
                      int64_t *fill_ns)
{
    if (misses) *misses = s_cache.misses;
    if (total_wait_ns) *total_wait_ns = s_cache.total_wait_ns;
    if (image_bytes) *image_bytes = s_cache.size;
    if (fill_ns) *fill_ns = s_cache.fill_ns.load();
}
