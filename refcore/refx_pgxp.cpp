// refcore/refx_pgxp.cpp: the PGXP cache lookup over the GTE's recorded vertices.
#include "refcore/refx_pgxp.h"
#include "refcore/refx.h"

// Finds a recorded vertex by key, scanning up to 512 cache entries from 8 places before the hint
// and returning the first match.
enum { LOOKUP_SPAN = 512, LOOKUP_WARN_PASSED = 256, HINT_LEAD = 8 };

int PGXP_GetCacheData(PgxpCacheEntry *out, uint32_t key, uint16_t hint)
{
    if (!out) return 0;
    if (hint != PGXP_NO_HINT) {
        const PgxpCacheEntry *cache = PGXP_Cache();
        const uint16_t start = hint < HINT_LEAD ? 0 : (uint16_t)(hint - HINT_LEAD);
        // A hint of 100 scans 92 to 603; one near the top wraps, so the cache must cover every
        // 16-bit index.
        uint16_t at = start; // 16 bits: the index after 0xFFFF is 0
        for (int passed = 0; passed < LOOKUP_SPAN; passed++, at++) {
            if (cache[at].key != key) continue;
            *out = cache[at];
            if (passed > LOOKUP_WARN_PASSED)
                RefX_Log_Warning("PGXP_GetCacheData lookup IS inefficient: hint: %d, start: %d, "
                                 "found: %d, cycles: %d\n",
                                 hint, (uint16_t)(hint - HINT_LEAD), at, passed);
            return 1;
        }
    }
    // Without a hint or a match the caller gets these defaults, while out->key keeps its old
    // value.
    out->x = 0;
    out->y = 0;
    out->z = 1.0f;
    out->h = 0;
    out->ofx = 0;
    return 0;
}
