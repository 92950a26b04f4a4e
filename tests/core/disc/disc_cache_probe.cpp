// disc_cache_probe: runs one disc cache scenario in its own process (the cache lives once per
// process) and prints what it saw as "key=value" lines; the cache's log lines go to stderr.
//   disc_cache_probe SCENARIO DIR
// The loader is steered through link-time wraps: madvise (a gate that holds the loader before
// a chosen chunk's pull and records which chunk each pull is for), SDL_CondWait (tells when a reader
// waits) and SDL_CreateThread (refused in the inline scenario). The CD emulation's two calls
// are recorded by the versions below; the disc-wait records go to a real pace log, read back
// at the end.
#include "core/disc/disc_cache.h"
#include "core/host/base/pace.h"
#include "refcore/refx_cd.h"
#include "core/host/base/log.h"
#include <SDL.h>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

static const int64_t MIB8 = DISC_CACHE_CHUNK_BYTES;

struct Probe {
    std::mutex m;
    std::condition_variable cv;
    int allow = INT_MAX;      // image reads let through before the gate holds the loader
    int reads = 0;
    bool held = false;        // the loader is held at the gate
    std::vector<long> order;  // chunk of each read, in order
    int waiting = 0;          // readers inside SDL_CondWait now
    int waits = 0;            // SDL_CondWait calls in all
    bool refuse_thread = false;
    RefX_CDFS_ReadObserver observer = nullptr;
    int observer_sets = 0;
    RefX_CDFS_CopyCheck copy_check = nullptr;
    const uint8_t *memory = nullptr;
    uint64_t memory_bytes = 0;
    int init_mem_calls = 0, track = -1, sector_size = -1;
    std::string pace_log;
    int short_at = -1; // the pull (counted from 0) that fails once
};
static Probe g;

// The loader pulls each chunk in with one MADV_POPULATE_READ over the image's mapping.
extern "C" int __real_madvise(void *p, size_t n, int advice);
extern "C" int __wrap_madvise(void *p, size_t n, int advice)
{
    if (advice != 22) return __real_madvise(p, n, advice); // MADV_POPULATE_READ
    {
        std::unique_lock<std::mutex> l(g.m);
        g.order.push_back(((const uint8_t *)p - g.memory) / MIB8);
        const int index = g.reads++;
        if (index >= g.allow) {
            g.held = true;
            g.cv.notify_all();
            g.cv.wait(l, [&] { return index < g.allow; });
            g.held = false;
        }
        // One pull that fails although the file holds its bytes.
        if (index == g.short_at) {
            errno = EFAULT;
            return -1;
        }
    }
    return __real_madvise(p, n, advice);
}

extern "C" int __real_SDL_CondWait(SDL_cond *c, SDL_mutex *m);
extern "C" int __wrap_SDL_CondWait(SDL_cond *c, SDL_mutex *m)
{
    // Counted while the reader still holds the cache's lock: the loader can land a chunk only
    // after the real wait below has released it.
    {
        std::lock_guard<std::mutex> l(g.m);
        g.waiting++;
        g.waits++;
        g.cv.notify_all();
    }
    const int rc = __real_SDL_CondWait(c, m);
    std::lock_guard<std::mutex> l(g.m);
    g.waiting--;
    return rc;
}

extern "C" SDL_Thread *__real_SDL_CreateThread(SDL_ThreadFunction fn, const char *name, void *data);
extern "C" SDL_Thread *__wrap_SDL_CreateThread(SDL_ThreadFunction fn, const char *name, void *data)
{
    if (g.refuse_thread) {
        SDL_SetError("no threads here");
        return nullptr;
    }
    return __real_SDL_CreateThread(fn, name, data);
}

void RefX_CDFS_SetReadObserver(RefX_CDFS_ReadObserver observer)
{
    std::lock_guard<std::mutex> l(g.m);
    g.observer = observer;
    g.observer_sets++;
}

void RefX_CDFS_SetCopyCheck(RefX_CDFS_CopyCheck check)
{
    std::lock_guard<std::mutex> l(g.m);
    g.copy_check = check;
}

void RefX_CDFS_Init_Mem(const uint8_t *base, uint64_t size, int track, int sector_size)
{
    std::lock_guard<std::mutex> l(g.m);
    g.memory = base;
    g.memory_bytes = size;
    g.track = track;
    g.sector_size = sector_size;
    g.init_mem_calls++;
}

// Waits for a condition on the probe's state; a hang guard, not a measurement.
static void await(const char *what, std::function<bool()> pred)
{
    std::unique_lock<std::mutex> l(g.m);
    if (!g.cv.wait_for(l, std::chrono::seconds(30), pred)) {
        printf("timeout=%s\n", what);
        fflush(stdout);
        _exit(3);
    }
}

static void set_allow(int n)
{
    std::lock_guard<std::mutex> l(g.m);
    g.allow = n;
    g.cv.notify_all();
}

static void await_fill(void)
{
    for (int i = 0; i < 30000; i++) {
        int64_t fill = 0;
        disc_cache_stats(nullptr, nullptr, nullptr, &fill);
        if (fill > 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    printf("timeout=fill\n");
    _exit(3);
}

static void print_order(void)
{
    std::lock_guard<std::mutex> l(g.m);
    std::string s;
    for (long c : g.order) s += (s.empty() ? "" : ",") + std::to_string(c);
    printf("order=%s\n", s.c_str());
}

static void print_stats(void)
{
    uint64_t misses = 0;
    int64_t wait_ns = 0, fill_ns = 0;
    size_t bytes = 0;
    disc_cache_stats(&misses, &wait_ns, &bytes, &fill_ns);
    // The disc-wait records of the pace log (kind 12: waited at byte 16, end offset at 24).
    pace_log_close();
    std::ifstream f(g.pace_log, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int pace_records = 0;
    int64_t pace_waited = 0, pace_end = 0;
    uint32_t first = 0;
    if (log.size() >= PACE_HEADER_BYTES) memcpy(&first, log.data() + 8, 4);
    for (size_t at = first; first && at + PACE_RECORD_BYTES <= log.size(); at += PACE_RECORD_BYTES) {
        if (log[at] != PACE_REC_DISC_WAIT) continue;
        pace_records++;
        memcpy(&pace_waited, log.data() + at + 16, 8);
        memcpy(&pace_end, log.data() + at + 24, 8);
    }
    std::lock_guard<std::mutex> l(g.m);
    printf("misses=%llu\nwait_positive=%d\nimage_bytes=%zu\nactive=%d\n",
           (unsigned long long)misses, wait_ns > 0, bytes, disc_cache_active());
    printf("pace_records=%d\npace_end=%lld\npace_waited_positive=%d\n", pace_records,
           (long long)pace_end, pace_waited > 0);
    printf("waits=%d\nobserver=%s\nobserver_sets=%d\ninit_mem_calls=%d\n", g.waits,
           !g.observer ? "null" : g.observer == disc_cache_wait_range ? "cache" : "other",
           g.observer_sets, g.init_mem_calls);
}

static std::string make_image(const std::string &path, int64_t bytes, bool sparse)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!sparse) {
        std::string chunk(1 << 20, '\0');
        for (int64_t at = 0; at < bytes; at += (int64_t)chunk.size()) {
            for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (char)((at + (int64_t)i) * 7 / 5);
            f.write(chunk.data(), (std::streamsize)std::min<int64_t>(chunk.size(), bytes - at));
        }
    }
    f.close();
    fs::resize_file(path, (uintmax_t)bytes);
    return path;
}

static bool memory_matches_file(const std::string &path, int64_t from, int64_t to)
{
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if ((int64_t)bytes.size() < to) return false;
    return memcmp(g.memory + from, bytes.data() + from, (size_t)(to - from)) == 0;
}

// A reader thread of the CD emulation, calling the installed observer.
static std::thread reader(int64_t start, int64_t end, bool *done)
{
    return std::thread([=] {
        g.observer(start, end, 1, 0);
        std::lock_guard<std::mutex> l(g.m);
        *done = true;
        g.cv.notify_all();
    });
}

static int two_chunks(const std::string &dir)
{
    const std::string path = make_image(dir + "/two.bin", MIB8 + 1, false);
    printf("open=%d\n", disc_cache_open(path.c_str()));
    await_fill();
    const int64_t size = MIB8 + 1;
    printf("memory_bytes=%llu\ntrack=%d\nsector_size=%d\n", (unsigned long long)g.memory_bytes,
           g.track, g.sector_size);
    printf("content=%d\n", memory_matches_file(path, 0, size));
    print_order();
    // Resident data, clamped ends and empty ranges: none of these waits.
    const int64_t ranges[][2] = {{0, size}, {size - 1, size + 100}, {size, size + 10},
                                 {size + 5, size}, {-5, 10}, {MIB8, MIB8}};
    for (const auto &r : ranges) disc_cache_wait_range(r[0], r[1], 1, 0);
    printf("reopen=%d\n", disc_cache_open((dir + "/missing.bin").c_str()));
    disc_cache_stop();
    disc_cache_stop();
    print_stats();
    return 0;
}

static int request_first(const std::string &dir)
{
    const std::string path = make_image(dir + "/three.bin", 2 * MIB8 + 1, true);
    set_allow(0);
    printf("open=%d\n", disc_cache_open(path.c_str()));
    await("loader at chunk 0", [] { return g.held; });
    bool done = false;
    std::thread t = reader(2 * MIB8, 2 * MIB8 + 1, &done);
    await("reader waiting", [] { return g.waiting > 0; });
    set_allow(2); // chunk 0 and the requested chunk; hold the next read until the reader is out
    await("reader served", [&] { return done; });
    t.join();
    set_allow(INT_MAX);
    await_fill();
    print_order();
    print_stats();
    return 0;
}

static int boundaries(const std::string &dir)
{
    const std::string path = make_image(dir + "/three.bin", 2 * MIB8 + 1, true);
    set_allow(1); // chunk 0 lands; the loader is held reading chunk 1
    printf("open=%d\n", disc_cache_open(path.c_str()));
    await("loader at chunk 1", [] { return g.held; });
    bool done = false, done2 = false;
    std::thread t = reader(0, MIB8, &done); // ends exactly where chunk 1 begins
    await("boundary read", [&] { return done || g.waiting > 0; });
    {
        std::lock_guard<std::mutex> l(g.m);
        printf("boundary_waited=%d\n", g.waiting > 0);
    }
    std::thread t2 = reader(MIB8 - 10, MIB8 + 10, &done2); // resident chunk 0, missing chunk 1
    await("spanning reader waiting", [&] { return g.waiting > (done ? 0 : 1); });
    set_allow(2); // chunk 1 lands; chunk 2 stays held until the spanning reader is out
    await("spanning reader served", [&] { return done2; });
    t2.join();
    set_allow(INT_MAX);
    t.join();
    await_fill();
    print_order();
    print_stats();
    return 0;
}

static int stop_waiting(const std::string &dir)
{
    const std::string path = make_image(dir + "/three.bin", 2 * MIB8 + 1, true);
    set_allow(0);
    printf("open=%d\n", disc_cache_open(path.c_str()));
    await("loader at chunk 0", [] { return g.held; });
    bool done = false, released_by_stop = false;
    std::thread t = reader(2 * MIB8, 2 * MIB8 + 1, &done);
    await("reader waiting", [] { return g.waiting > 0; });
    // The loader stays held until the reader is out, so only the stop can release it.
    std::thread opener([&] {
        await("reader released", [&] { return done; });
        {
            std::lock_guard<std::mutex> l(g.m);
            released_by_stop = g.held;
        }
        set_allow(INT_MAX);
    });
    disc_cache_stop();
    t.join();
    opener.join();
    printf("released_by_stop=%d\n", released_by_stop);
    print_order();
    print_stats();
    return 0;
}

static int failures(const std::string &dir)
{
    disc_cache_wait_range(0, 100, 1, 0); // never opened: nothing to wait for
    disc_cache_stop();
    printf("open_null=%d\n", disc_cache_open(nullptr));
    printf("open_missing=%d\n", disc_cache_open((dir + "/missing.bin").c_str()));
    printf("open_empty=%d\n", disc_cache_open(make_image(dir + "/empty.bin", 0, true).c_str()));
    printf("open_2g=%d\n",
           disc_cache_open(make_image(dir + "/2g.bin", 2147483648LL, true).c_str()));
    printf("active_after_failures=%d\n", disc_cache_active());
    printf("open_one_byte=%d\n", disc_cache_open(make_image(dir + "/one.bin", 1, false).c_str()));
    await_fill();
    print_order();
    print_stats();
    return 0;
}

static int inline_load(const std::string &dir)
{
    g.refuse_thread = true;
    const std::string path = make_image(dir + "/two.bin", MIB8 + 1, false);
    printf("open=%d\n", disc_cache_open(path.c_str()));
    int64_t fill = 0;
    disc_cache_stats(nullptr, nullptr, nullptr, &fill);
    printf("filled_at_return=%d\n", fill > 0);
    printf("content=%d\n", memory_matches_file(path, 0, MIB8 + 1));
    disc_cache_stop();
    print_order();
    print_stats();
    return 0;
}

// The image shrinks to 1.5 chunks under the loader, and later to one chunk after it is all in
// memory: nothing crashes, the part still in the file reads, reads of what it lost fail.
static int short_read(const std::string &dir)
{
    const std::string path = make_image(dir + "/three.bin", 2 * MIB8 + 1, false);
    set_allow(1);
    printf("open=%d\n", disc_cache_open(path.c_str()));
    await("loader at chunk 1", [] { return g.held; });
    const std::string before = [&] {
        std::ifstream f(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }();
    const int64_t cut = MIB8 + MIB8 / 2;
    fs::resize_file(path, (uintmax_t)cut);
    set_allow(INT_MAX);
    await_fill();
    printf("whole_read=%d\n", disc_cache_wait_range(0, 2 * MIB8 + 1, 1, 0));
    printf("head_read=%d\n", disc_cache_wait_range(0, cut, 1, 0));
    printf("tail_read=%d\n", disc_cache_wait_range(cut, cut + 2352, 1, 0));
    printf("head=%d\n", memcmp(g.memory, before.data(), (size_t)cut) == 0);
    // Cut again under pages already in memory: touching them faults, the guard takes the fault.
    fs::resize_file(path, (uintmax_t)MIB8);
    uint64_t sum = 0;
    for (int64_t i = MIB8; i < cut; i += 4096) sum += g.memory[i];
    printf("touched=%d\n", sum == 0);
    printf("second_cut_read=%d\n", disc_cache_wait_range(MIB8, MIB8 + 2352, 1, 0));
    printf("before_cut_read=%d\n", disc_cache_wait_range(MIB8 - 2352, MIB8, 1, 0));
    print_order();
    print_stats();
    return 0;
}

// The loader's read of chunk 1 comes back short once: the reader gets the chunk read again
// from the file, never zeros.
static int short_once(const std::string &dir)
{
    const std::string path = make_image(dir + "/two.bin", 2 * MIB8, false);
    g.short_at = 1;
    printf("open=%d\n", disc_cache_open(path.c_str()));
    await_fill();
    printf("read=%d\n", disc_cache_wait_range(0, 2 * MIB8, 1, 0));
    printf("content=%d\n", memory_matches_file(path, 0, 2 * MIB8));
    disc_cache_stop();
    print_stats();
    return 0;
}

// The image is cut after the observer let a read of chunk 1 go on and before the reader
// copies: the copy faults onto the guard's zero pages, and the copy check after it fails the
// read; a range before the cut still reads. The check stays installed after a stop.
static int cut_during_copy(const std::string &dir)
{
    const std::string path = make_image(dir + "/copy.bin", 2 * MIB8, false);
    printf("open=%d\n", disc_cache_open(path.c_str()));
    await_fill();
    printf("copy_check=%s\n", g.copy_check == disc_cache_check_copy ? "cache" : "other");
    const int64_t at = MIB8 + 4096, end = at + 2352;
    printf("observer=%d\n", g.observer(at, end, 1, 0));
    fs::resize_file(path, (uintmax_t)MIB8);
    std::vector<uint8_t> copy((size_t)(end - at), 0xEE);
    memcpy(copy.data(), g.memory + at, copy.size());
    printf("copied_zeros=%d\n",
           std::all_of(copy.begin(), copy.end(), [](uint8_t b) { return b == 0; }));
    printf("after_copy=%d\n", g.copy_check(at, end));
    printf("head_copy=%d\n", g.copy_check(0, 2352));
    printf("observer_after=%d\n", g.observer(at, end, 1, 0));
    disc_cache_stop();
    printf("check_after_stop=%s\n", g.copy_check == disc_cache_check_copy ? "cache" : "other");
    printf("after_stop=%d\n", g.copy_check(at, end));
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3) return 2;
    tindrel_log_configure(TD_LOG_PLAIN, nullptr);
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string s = argv[1], dir = argv[2];
    g.pace_log = dir + "/pace.tdpl";
    if (pace_log_open(g.pace_log.c_str(), nullptr) != 0) return 3;
    const struct {
        const char *name;
        int (*run)(const std::string &);
    } scenarios[] = {
        {"two-chunks", two_chunks},     {"request-first", request_first},
        {"boundaries", boundaries},     {"stop-waiting", stop_waiting},
        {"failures", failures},         {"inline", inline_load},
        {"short-read", short_read},
        {"short-once", short_once},     {"cut-during-copy", cut_during_copy},
    };
    for (const auto &sc : scenarios)
        if (s == sc.name) return sc.run(dir);
    return 2;
}
