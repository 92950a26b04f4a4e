// core/packs/texpack_decode.cpp: the decode of pack entries' PNGs into RGBA8 with stb_image: on the
// thread "tindrel-texdec", fed by a fixed ring with urgent requests in front, and the prefetch of
// every enabled entry within the decoded-image budget; on the requester's thread when no thread
// can run.
#include "core/host/base/env_switches.h"
#include "core/packs/texpack_internal.h"
#include "core/platform/fs.h"
#include <SDL.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
// Private to this file: tests and tools link their own copy of the reader.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace {

enum { RING_SLOTS = 8193, SIDE_MAX = 16384 };
const uint64_t BUDGET = 256ull << 20;
const uint64_t DECODED_MAX = 256ull << 20;
const long FILE_MAX = 1L << 28;
const uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A queued request: the index, and the entry and its source resolved by the requester (which holds
// the texpack lock), so the thread never reads the tables themselves.
struct Request {
    int32_t index;
    TexPackEntry *entry;
    const TexPackSource *source;
};

// Everything below the lock and cond is guarded by the decode lock.
struct DecodeState {
    SDL_mutex *lock;
    SDL_cond *cond;
    std::atomic<SDL_Thread *> thread;
    Request ring[RING_SLOTS];
    int head, tail;
    int busy, stop;
    uint64_t resident;
    int32_t pending;
    uint64_t start_ns;
    uint32_t decoded;
    uint32_t turned_away;
    int budget_printed;
    uint64_t budget;
    int no_thread; // test seams: requests decode on the requester's thread; the thread takes nothing
    int hold;
};
DecodeState s_dec = {nullptr, nullptr, {nullptr}, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, BUDGET, 0, 0};

uint64_t now_ns(void)
{
    const uint64_t t = SDL_GetPerformanceCounter(), f = SDL_GetPerformanceFrequency();
    return f ? (uint64_t)((t / f) * 1000000000ull + (t % f) * 1000000000ull / f) : 0;
}

// The whole file, or null with the reason (not a regular file, unreadable, empty, or over
// 256 MiB: no pack image is that large).
uint8_t *read_file(const char *path, size_t *size, char *why, size_t why_size)
{
    PlatReadFail fail;
    uint8_t *data = plat_read_whole_file(path, (size_t)FILE_MAX, size, &fail);
    const long len = (long)*size;
    if (fail == PLAT_READ_OPEN) snprintf(why, why_size, "%s", errno == EINVAL ? "not a regular file" : strerror(errno));
    else if (fail == PLAT_READ_SEEK) snprintf(why, why_size, "cannot be read");
    else if (fail == PLAT_READ_TOO_LARGE) snprintf(why, why_size, "%ld bytes, over the %ld MiB a pack image may have", len, FILE_MAX >> 20);
    else if (fail == PLAT_READ_NO_MEMORY) snprintf(why, why_size, "no memory for %ld bytes", len);
    else if (fail == PLAT_READ_SHORT) snprintf(why, why_size, "read failed");
    else if (len == 0) {
        snprintf(why, why_size, "empty file");
        free(data);
        data = nullptr;
    }
    if (!data) *size = 0;
    return data;
}

void decode(TexPackEntry *e, const TexPackSource *src)
{
    char path[704], why[160] = "path too long";
    uint8_t *pixels = nullptr;
    int w = 0, h = 0;
    const int fits = src && (size_t)snprintf(path, sizeof path, "%s/%s%s", src->path, e->name, e->named ? ".png" : "") < sizeof path;
    if (fits) pixels = texpack_png_load(path, &w, &h, why, sizeof why);
    if (!pixels) {
        // Said once: a failed entry is never decoded again.
        if (src)
            fprintf(stderr, "[texpack] %s/%s%s: %s \xe2\x80\x94 the stock texture stays\n", src->path, e->name,
                    e->named ? ".png" : "", why);
        e->failed = 1;
        __atomic_store_n(&e->status, 3, __ATOMIC_RELEASE);
        return;
    }
    e->pixels = pixels;
    e->width = w;
    e->height = h;
    __atomic_store_n(&e->status, 2, __ATOMIC_RELEASE);
    if (s_dec.lock) SDL_LockMutex(s_dec.lock);
    s_dec.decoded++;
    s_dec.resident += (uint64_t)w * (uint64_t)h * 4;
    if (s_dec.lock) SDL_UnlockMutex(s_dec.lock);
}

int decode_thread(void *)
{
    texpack_decode_thread();
    return 0;
}

} // namespace

// Every chunk's declared length lies within the file (the decoder grows its buffer to a data
// chunk's declared length before reading it, so a damaged length would ask for gigabytes), and
// no data chunk is empty. 0, or -1 with the reason.
static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int png_chunks_fit(const uint8_t *data, size_t size, char *why, size_t why_size)
{
    size_t off = sizeof PNG_SIGNATURE;
    while (off + 12 <= size) {
        const uint32_t len = be32(data + off);
        if (len > size - off - 12) {
            snprintf(why, why_size, "chunk \"%.4s\" at byte %zu claims %u bytes, past the end of the file (%zu bytes)",
                     (const char *)data + off + 4, off, len, size);
            return -1;
        }
        if (!memcmp(data + off + 4, "IEND", 4)) return 0;
        // The decoder copies an empty data chunk into the buffer it has not made yet.
        if (len == 0 && !memcmp(data + off + 4, "IDAT", 4)) {
            snprintf(why, why_size, "empty \"IDAT\" chunk at byte %zu", off);
            return -1;
        }
        off += 12 + (size_t)len;
    }
    if (off == size) return 0;
    snprintf(why, why_size, "truncated chunk at byte %zu of %zu", off, size);
    return -1;
}

static uint8_t *decode_memory(const uint8_t *data, size_t size, int *width, int *height, char *why, size_t why_size)
{
    if (!data || size < sizeof PNG_SIGNATURE || memcmp(data, PNG_SIGNATURE, sizeof PNG_SIGNATURE)) {
        snprintf(why, why_size, "not a PNG (no PNG signature)");
        return nullptr;
    }
    if (size > 0x7FFFFFFF) {
        snprintf(why, why_size, "%zu bytes, over what the decoder reads", size);
        return nullptr;
    }
    if (png_chunks_fit(data, size, why, why_size) != 0) return nullptr;
    int w = 0, h = 0, channels = 0;
    // The header's own sides, before the decoder reads them: its header reader turns down sides
    // whose product wraps its int as an "unknown image type". The chunks fit the file, and the
    // decoder reads only a PNG whose first chunk is this one, so every image it reads was
    // measured here.
    if (size >= 33 && !memcmp(data + 12, "IHDR", 4)) {
        const uint32_t iw = be32(data + 16), ih = be32(data + 20);
        if (iw > SIDE_MAX || ih > SIDE_MAX || (uint64_t)iw * ih * 4 > DECODED_MAX) {
            snprintf(why, why_size, "%ux%u pixels, past %d a side or %llu MiB decoded", iw, ih, (int)SIDE_MAX,
                     (unsigned long long)(DECODED_MAX >> 20));
            return nullptr;
        }
    }
    if (!stbi_info_from_memory(data, (int)size, &w, &h, &channels)) {
        snprintf(why, why_size, "unreadable PNG header (%s)", stbi_failure_reason());
        return nullptr;
    }
    uint8_t *pixels = stbi_load_from_memory(data, (int)size, &w, &h, &channels, 4);
    if (!pixels) {
        snprintf(why, why_size, "PNG decode failed (%s)", stbi_failure_reason());
        return nullptr;
    }
    *width = w;
    *height = h;
    return pixels;
}

uint8_t *texpack_png_decode_memory(const uint8_t *data, size_t size, int *width, int *height)
{
    char why[160];
    return decode_memory(data, size, width, height, why, sizeof why);
}

uint8_t *texpack_png_load(const char *path, int *width, int *height, char *why, size_t why_size)
{
    size_t size = 0;
    uint8_t *file = read_file(path, &size, why, why_size);
    uint8_t *pixels = file ? decode_memory(file, size, width, height, why, why_size) : nullptr;
    free(file);
    return pixels;
}

uint8_t *texpack_png_decode_file(const char *path, int *width, int *height)
{
    char why[160];
    return texpack_png_load(path, width, height, why, sizeof why);
}

void texpack_png_free(uint8_t *pixels) { stbi_image_free(pixels); }

void texpack_decode_entry(int index)
{
    TexPackEntry *e = texpack_entry_at(index);
    if (!e) return;
    decode(e, texpack_source_at(e->source));
}

void texpack_decoder_start(void)
{
    if (s_dec.thread.load(std::memory_order_acquire) || s_dec.no_thread) return;
    if (!s_dec.lock) s_dec.lock = SDL_CreateMutex();
    if (!s_dec.cond) s_dec.cond = SDL_CreateCond();
    if (!s_dec.lock || !s_dec.cond) return;
    SDL_LockMutex(s_dec.lock);
    s_dec.stop = 0;
    SDL_UnlockMutex(s_dec.lock);
    s_dec.thread.store(SDL_CreateThread(decode_thread, "tindrel-texdec", nullptr), std::memory_order_release);
}

void texpack_decode_thread(void)
{
    for (;;) {
        SDL_LockMutex(s_dec.lock);
        while (!s_dec.stop && (s_dec.head == s_dec.tail || s_dec.hold)) SDL_CondWait(s_dec.cond, s_dec.lock);
        if (s_dec.stop) {
            SDL_UnlockMutex(s_dec.lock);
            return;
        }
        s_dec.busy = 1;
        const uint64_t resident = s_dec.resident, budget = s_dec.budget;
        const Request r = s_dec.ring[s_dec.head];
        s_dec.head = (s_dec.head + 1) % RING_SLOTS;
        SDL_UnlockMutex(s_dec.lock);

        if (r.entry) {
            if (resident < budget || __atomic_load_n(&r.entry->urgent, __ATOMIC_ACQUIRE)) {
                decode(r.entry, r.source);
            } else {
                __atomic_store_n(&r.entry->status, 0, __ATOMIC_RELEASE);
                SDL_LockMutex(s_dec.lock);
                s_dec.turned_away++;
                const int first = !s_dec.budget_printed;
                s_dec.budget_printed = 1;
                SDL_UnlockMutex(s_dec.lock);
                if (first)
                    fprintf(stderr,
                            "[texpack] prefetch budget reached (%zu MiB resident); remaining entries decode on "
                            "first draw, which shows the base texture briefly\n",
                            (size_t)(resident / 1048576));
            }
        }

        // Busy stays set until the completion line is out, so whoever waits for the thread to go
        // idle finds the line written.
        SDL_LockMutex(s_dec.lock);
        if (r.entry && s_dec.pending > 0 && --s_dec.pending == 0) {
            const uint32_t decoded = s_dec.decoded;
            const uint64_t bytes = s_dec.resident, elapsed = now_ns() - s_dec.start_ns;
            SDL_UnlockMutex(s_dec.lock);
            fprintf(stderr, "[texpack] prefetch complete: %u decoded, %zu KiB resident, %.0f ms\n", decoded,
                    (size_t)(bytes / 1024), (double)elapsed / 1000000.0);
            SDL_LockMutex(s_dec.lock);
        }
        s_dec.busy = 0;
        SDL_CondBroadcast(s_dec.cond);
        SDL_UnlockMutex(s_dec.lock);
    }
}

// 1 when the request went into the ring.
static int request(int index, int urgent)
{
    TexPackEntry *e = texpack_entry_at(index);
    if (!e) return 0;
    if (urgent) __atomic_store_n(&e->urgent, (uint8_t)1, __ATOMIC_RELEASE);
    if (__atomic_load_n(&e->status, __ATOMIC_ACQUIRE) != 0) return 0;
    if (!s_dec.thread.load(std::memory_order_acquire)) texpack_decoder_start();
    if (!s_dec.thread.load(std::memory_order_acquire)) {
        texpack_decode_entry(index);
        return 0;
    }
    int32_t expected = 0;
    if (!__atomic_compare_exchange_n(&e->status, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 0;
    const Request r = {index, e, texpack_source_at(e->source)};
    int queued = 1;
    SDL_LockMutex(s_dec.lock);
    if ((s_dec.tail + 1) % RING_SLOTS == s_dec.head) {
        __atomic_store_n(&e->status, 0, __ATOMIC_RELEASE);
        queued = 0;
    } else if (urgent) {
        s_dec.head = (s_dec.head + RING_SLOTS - 1) % RING_SLOTS;
        s_dec.ring[s_dec.head] = r;
    } else {
        s_dec.ring[s_dec.tail] = r;
        s_dec.tail = (s_dec.tail + 1) % RING_SLOTS;
    }
    SDL_CondSignal(s_dec.cond);
    SDL_UnlockMutex(s_dec.lock);
    return queued;
}

void texpack_request_decode(int index, int urgent) { request(index, urgent); }

void texpack_prefetch_start(void)
{
    const int count = texpack_entry_count();
    if (count <= 0) return;
    const char *prefetch = env_switch_text_fresh(ENV_TEXPACK_PREFETCH);
    if (prefetch && prefetch[0] == '0') {
        fprintf(stderr, "[texpack] prefetch disabled; replacements decode on first draw\n");
        return;
    }
    texpack_decoder_start();
    if (s_dec.lock) {
        SDL_LockMutex(s_dec.lock);
        s_dec.start_ns = now_ns();
        s_dec.decoded = 0;
        SDL_UnlockMutex(s_dec.lock);
    }
    // The message counts every enabled entry; pending only those that went into the ring, so the
    // completion line comes even when a refresh finds most entries queued or decoded already.
    int requested = 0, queued = 0;
    for (int i = 0; i < count; i++) {
        const TexPackEntry *e = texpack_entry_at(i);
        if (!e || !texpack_source_enabled(e->source)) continue;
        queued += request(i, 0);
        requested++;
    }
    if (s_dec.lock && queued > 0) {
        SDL_LockMutex(s_dec.lock);
        s_dec.pending += queued;
        SDL_UnlockMutex(s_dec.lock);
    }
    if (requested > 0)
        fprintf(stderr, "[texpack] prefetching %d replacement%s off-tick\n", requested, requested == 1 ? "" : "s");
}

void texpack_decoder_quiesce(void)
{
    if (!s_dec.lock) return;
    SDL_LockMutex(s_dec.lock);
    s_dec.head = s_dec.tail = 0;
    s_dec.pending = 0;
    while (s_dec.busy) SDL_CondWait(s_dec.cond, s_dec.lock);
    SDL_UnlockMutex(s_dec.lock);
}

void texpack_decoder_stop(void)
{
    SDL_Thread *t = s_dec.thread.load(std::memory_order_acquire);
    if (t) {
        SDL_LockMutex(s_dec.lock);
        s_dec.stop = 1;
        s_dec.head = s_dec.tail = 0;
        s_dec.pending = 0;
        SDL_CondBroadcast(s_dec.cond);
        SDL_UnlockMutex(s_dec.lock);
        SDL_WaitThread(t, nullptr);
        s_dec.thread.store(nullptr, std::memory_order_release);
    }
    if (s_dec.lock) SDL_LockMutex(s_dec.lock);
    s_dec.resident = 0;
    if (s_dec.lock) SDL_UnlockMutex(s_dec.lock);
}

void texpack_decode_wait_idle(void)
{
    if (!s_dec.lock) return;
    SDL_LockMutex(s_dec.lock);
    while (s_dec.thread.load(std::memory_order_acquire) && !s_dec.hold && (s_dec.busy || s_dec.head != s_dec.tail))
        SDL_CondWait(s_dec.cond, s_dec.lock);
    SDL_UnlockMutex(s_dec.lock);
}

void texpack_decode_set_threaded_for_test(int threaded)
{
    if (!threaded) texpack_decoder_stop();
    s_dec.no_thread = !threaded;
}

void texpack_decode_hold_for_test(int hold)
{
    if (!s_dec.lock) return;
    SDL_LockMutex(s_dec.lock);
    s_dec.hold = hold;
    SDL_CondBroadcast(s_dec.cond);
    SDL_UnlockMutex(s_dec.lock);
}

int texpack_decode_queued_for_test(void)
{
    if (!s_dec.lock) return 0;
    SDL_LockMutex(s_dec.lock);
    const int n = (s_dec.tail - s_dec.head + RING_SLOTS) % RING_SLOTS;
    SDL_UnlockMutex(s_dec.lock);
    return n;
}

void texpack_decode_set_budget_for_test(uint64_t bytes)
{
    if (s_dec.lock) SDL_LockMutex(s_dec.lock);
    s_dec.budget = bytes ? bytes : BUDGET;
    if (s_dec.lock) SDL_UnlockMutex(s_dec.lock);
}

uint64_t texpack_decode_resident_bytes(void)
{
    if (s_dec.lock) SDL_LockMutex(s_dec.lock);
    const uint64_t r = s_dec.resident;
    if (s_dec.lock) SDL_UnlockMutex(s_dec.lock);
    return r;
}

void texpack_entry_release(TexPackEntry *e)
{
    if (!e) return;
    if (e->pixels) {
        // What the decode counted goes with the image (never below 0: a stop zeroes the count).
        const uint64_t bytes = (uint64_t)e->width * (uint64_t)e->height * 4;
        if (s_dec.lock) SDL_LockMutex(s_dec.lock);
        s_dec.resident = s_dec.resident > bytes ? s_dec.resident - bytes : 0;
        if (s_dec.lock) SDL_UnlockMutex(s_dec.lock);
    }
    stbi_image_free(e->pixels);
    e->pixels = nullptr;
    e->width = e->height = 0;
}
