// core/disc/disc_cache.cpp: the disc image mapped into memory and pulled in by the
// "tindrel-disc" thread, in order, chunk by chunk, serving a waiting reader's chunk first at
// every chunk boundary. A part of the image that the file no longer holds (it was cut while the
// game ran) fails the reads of it; it never reaches a reader as zeros, also when the cut comes
// while the reader copies (the copy check after the copy sees the loss the fault guard noted).
#include "core/disc/disc_cache.h"
#include "core/disc/disc.h"
#include "core/host/base/crash_stack.h"
#include "core/host/base/log.h"
#include "core/host/base/pace.h"
#include "core/host/base/pacer.h"
#include "core/platform/crash.h"
#include "core/platform/memory.h"
#include "refcore/refx_cd.h"
#include <SDL.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

static const char TAG[] = "cd";
static const char TAG_BOOT[] = "boot";
static const long long IMAGE_MAX_BYTES = 2147483647; // the CD emulation's 32-bit size

// Zero means inactive. The loader pulls a chunk's pages in outside the lock and publishes them
// by setting the chunk's resident flag under it. lock guards stop, resident, resident_count,
// short_read, lost_from, request, next_chunk, misses, failed_reads and total_wait_ns; the rest is
// written before the loader starts.
struct DiscCache {
    std::atomic<int> active;  // 0 -> 1 once, never back
    int stop;
    uint8_t *memory;          // the image's private read-only mapping; never unmapped: the CD
                              // emulation reads it until the process ends
    size_t size;
    long chunks;
    uint8_t *resident;        // one flag per chunk
    uint8_t *short_read;      // per chunk: 1 pulled in short (tried again when read), 2 given up
    size_t lost_from;         // image offset from which the file no longer holds the image
    char *path;               // the image, for the log lines
    long resident_count;
    long request;             // the chunk a waiting reader needs next, -1 none
    long next_chunk;          // where the in-order scan resumes
    SDL_mutex *lock;
    SDL_cond *landed;         // broadcast after each chunk and on stop
    SDL_Thread *thread;
    int64_t start_ns;
    std::atomic<int64_t> fill_ns;
    uint64_t misses;
    uint64_t failed_reads;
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

// Pulls the chunk's pages in from the file (the page cache's pages, mapped: nothing is copied
// or zeroed). 1 when the whole chunk came in.
static int pull_chunk(long chunk)
{
    const size_t at = (size_t)chunk * DISC_CACHE_CHUNK_BYTES;
    return plat_populate_read(s_cache.memory + at, chunk_bytes(chunk)) == 0;
}

// 1 when the chunk was pulled in whole.
static int load_chunk(long chunk)
{
    if (pull_chunk(chunk)) return 1;
    // Marked: the first reader that needs the chunk pulls it in again from the file.
    tindrel_logf(TD_LOG_WARN, TAG, "disc cache: short read of chunk %ld; falling back to "
                 "the file for it (%s)", chunk, strerror(errno));
    return 0;
}

// The image size the file holds now; 0 when it cannot be told.
static size_t file_holds(void)
{
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(s_cache.path, ec);
    return ec ? 0 : (size_t)n;
}

// A chunk the loader pulled in short is pulled in again before any reader copies from it;
// what the file no longer holds is lost for good. Caller holds the lock.
static void reread_short(long chunk)
{
    if (s_cache.short_read[chunk] != 1) return;
    if (pull_chunk(chunk)) {
        s_cache.short_read[chunk] = 0;
        tindrel_logf(TD_LOG_INFO, TAG, "disc cache: chunk %ld read again from %s", chunk,
                     s_cache.path);
        return;
    }
    s_cache.short_read[chunk] = 2;
    const size_t holds = file_holds();
    const size_t at = (size_t)chunk * DISC_CACHE_CHUNK_BYTES;
    const size_t from = holds > at ? holds : at;
    if (from < s_cache.lost_from) s_cache.lost_from = from;
    tindrel_logf(TD_LOG_ERROR, TAG, "disc cache: chunk %ld: %s holds only %zu of the image's %zu "
                 "bytes; reads past byte %zu fail", chunk, s_cache.path, holds, s_cache.size,
                 s_cache.lost_from);
}

// 1 when [start, end) reaches into what the file no longer holds: a chunk given up, or pages
// the fault guard replaced because the file was cut under them. Caller holds the lock.
static int range_lost(int64_t end)
{
    const size_t guard = plat_bus_guard_lost();
    if (guard < s_cache.lost_from) {
        s_cache.lost_from = guard;
        tindrel_logf(TD_LOG_ERROR, TAG, "disc cache: %s was cut while the game ran; reads past "
                     "byte %zu fail", s_cache.path, guard);
    }
    return (size_t)end > s_cache.lost_from;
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
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image_path, ec)) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: cannot open %s", image_path);
        return 0;
    }
    const uintmax_t file_size = std::filesystem::file_size(image_path, ec);
    if (ec || file_size < 1 || file_size > (uintmax_t)IMAGE_MAX_BYTES) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: image size %lld unusable",
                     ec ? -1LL : (long long)file_size);
        return 0;
    }
    size_t size = 0;
    uint8_t *memory = static_cast<uint8_t *>(plat_map_file(image_path, &size));
    if (!memory) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: cannot map %s (%s)", image_path, strerror(errno));
        return 0;
    }
    if (size > (size_t)IMAGE_MAX_BYTES) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: image size %zu unusable", size);
        plat_unmap_file(memory, size);
        return 0;
    }
    const long chunks = (long)((size + DISC_CACHE_CHUNK_BYTES - 1) / DISC_CACHE_CHUNK_BYTES);
    uint8_t *resident = static_cast<uint8_t *>(calloc((size_t)chunks, 1));
    uint8_t *short_read = static_cast<uint8_t *>(calloc((size_t)chunks, 1));
    char *path = strdup(image_path);
    // Made once; a failed open before this point leaves nothing to clean up for the retry.
    if (resident && short_read && path && !s_cache.lock) s_cache.lock = SDL_CreateMutex();
    if (resident && short_read && path && !s_cache.landed) s_cache.landed = SDL_CreateCond();
    if (!resident || !short_read || !path || !s_cache.lock || !s_cache.landed ||
        plat_bus_guard(memory, size) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "disc cache: cannot set up its state for %s (%s)",
                     image_path, resident && short_read && path ? SDL_GetError() : "out of memory");
        plat_unmap_file(memory, size);
        free(resident);
        free(short_read);
        free(path);
        return 0;
    }
    s_cache.memory = memory;
    s_cache.size = size;
    s_cache.chunks = chunks;
    s_cache.stop = 0;
    s_cache.resident = resident;
    s_cache.short_read = short_read;
    s_cache.lost_from = SIZE_MAX;
    s_cache.path = path;
    s_cache.resident_count = 0;
    s_cache.request = -1;
    s_cache.next_chunk = 0;
    s_cache.start_ns = pacer_now_ns();

    // From here on the CD emulation reads from memory, each read passing the observer first.
    RefX_CDFS_SetReadObserver(disc_cache_wait_range);
    RefX_CDFS_SetCopyCheck(disc_cache_check_copy);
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

// Logs a failed read: the first of them, then every 1024th.
static void note_failed_read(int64_t start, int64_t end)
{
    const uint64_t n = ++s_cache.failed_reads;
    if (n != 1 && n % 1024 != 0) return;
    tindrel_logf(TD_LOG_ERROR, TAG, "disc cache: read [%zu,%zu) failed: %s no longer holds it "
                 "(%llu failed read(s))", (size_t)start, (size_t)end, s_cache.path,
                 (unsigned long long)n);
}

int disc_cache_wait_range(int64_t start, int64_t end, uint64_t count, uint64_t reserved)
{
    if (!s_cache.resident) return 0; // never opened
    if (end > (int64_t)s_cache.size) end = (int64_t)s_cache.size;
    if (start < 0) start = 0;
    if (start >= end) return 0;
    const long first = (long)(start / DISC_CACHE_CHUNK_BYTES);
    const long last = (long)((end - 1) / DISC_CACHE_CHUNK_BYTES);

    SDL_LockMutex(s_cache.lock);
    if (first_missing(first, last) < 0 || s_cache.stop) {
        for (long c = first; c <= last; c++)
            if (s_cache.resident[c]) reread_short(c);
        const int lost = range_lost(end);
        if (lost) note_failed_read(start, end);
        SDL_UnlockMutex(s_cache.lock);
        return lost ? -1 : 0;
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
    const int lost = range_lost(end);
    if (lost) note_failed_read(start, end);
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
    return lost ? -1 : 0;
}

int disc_cache_check_copy(int64_t start, int64_t end)
{
    if (!s_cache.resident) return 0; // never opened
    if (end > (int64_t)s_cache.size) end = (int64_t)s_cache.size;
    if (start < 0) start = 0;
    if (start >= end) return 0;
    SDL_LockMutex(s_cache.lock);
    const int lost = range_lost(end);
    if (lost) note_failed_read(start, end);
    SDL_UnlockMutex(s_cache.lock);
    return lost ? -1 : 0;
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
