// The GTE vector parser on arbitrary bytes; parsed cases run on both engines.
#include "tools/gte-check/gte_vectors.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<GteCase> cases;
    std::string error;
    if (gte_vectors_parse(reinterpret_cast<const char *>(data), size, &cases, &error) != 0) return 0;
    for (const GteCase &c : cases) {
        for (int e = 0; e < GTE_ENGINE_COUNT; e++) {
            uint32_t got[64];
            gte_vectors_run(c, e, got);
            for (int r = 0; r < 64; r++)
                if (got[r] != c.want[r]) gte_vectors_explain(c, e, r, got);
        }
    }
    return 0;
}
