/*
 * Wraps madvise so that a prefault of the image mapping at or past the second chunk blocks on a
 * condition variable until a test opens the gate; other calls go straight through to the real one.
 */
#include "tests/support/disc_loader_hold.h"
#include "core/disc/disc_cache.h"
#include "refcore/refx_cd.h"
#include "tests/support/test_env.h"
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace {

constexpr int MADV_POPULATE_READ_ADVICE = 22;

std::mutex s_m;
std::condition_variable s_cv;
bool s_release;

} // namespace

void disc_loader_release(void)
{
    std::lock_guard<std::mutex> l(s_m);
    // The flag is never cleared, so one release lets every later pull through, and one made before
    // the loader arrives is not lost.
    s_release = true;
    s_cv.notify_all();
}

std::string disc_loader_image(const std::string &dir, uint8_t (*pattern)(int sector, int i))
{
    constexpr int RAW = 2352, FRAMES = 3700;
    std::string img((size_t)FRAMES * RAW, '\0');
    for (int s = 0; s < FRAMES; s++)
        for (int i = 0; i < RAW; i++)
            img[(size_t)s * RAW + i] = (char)pattern(s, i);
    const std::string path = dir + "/disc.bin";
    test_write_file(path, img);
    return path;
}

extern "C" int __real_madvise(void *p, size_t n, int advice);
extern "C" int __wrap_madvise(void *p, size_t n, int advice)
{
    const uint8_t *base = RefX_CD_Image()->base;
    if (advice == MADV_POPULATE_READ_ADVICE && base &&
        (const uint8_t *)p - base >= (ptrdiff_t)DISC_CACHE_CHUNK_BYTES) {
        std::unique_lock<std::mutex> l(s_m);
        s_cv.wait(l, [] { return s_release; });
    }
    return __real_madvise(p, n, advice);
}
