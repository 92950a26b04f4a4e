#include "tests/support/disc_loader_hold.h"
#include "core/disc/disc_cache.h"
#include "refcore/refx_cd.h"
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
    s_release = true;
    s_cv.notify_all();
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
