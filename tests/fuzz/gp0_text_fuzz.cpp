// The GP0 packet text format and RefCore's checked chain walk over what it builds.
#include "refcore/refx_gpu.h"
#include "refcore/refx_parser.h"
#include "tools/gp0-dump/gp0_text.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char err[256];
    Gp0Chain chain;
    if (gp0_text_parse((const char *)data, size, &chain, err, sizeof err) != 0) return 0;
    DISPENV d;
    SetDefDispEnv(&d, 0, 0, 320, 240);
    PutDispEnv(&d);
    DRAWENV e;
    SetDefDrawEnv(&e, 0, 0, 320, 240);
    PutDrawEnv(&e);
    ClearSplits();
    ParsePrimitivesLinkedListIn(chain.first, 0, chain.buf, chain.bytes);
    ClearSplits();
    gp0_chain_free(&chain);
    return 0;
}
