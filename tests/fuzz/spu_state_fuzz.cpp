// RefCore's SPU state blob, as a savestate file brings it, over arbitrary bytes: the check,
// then the load (kept or restarted) and the voices' play-head and range walks over SPU RAM.
// The first byte chooses keep; OpenAL is not started, so no voice has a source.
#include "refcore/refx_spu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static bool seeded;
    if (!seeded) {
        // Sample blocks across SPU RAM: every few blocks ends, some repeat, some start a loop.
        uint8_t *ram = RefX_SPU_GetRAM(nullptr);
        for (uint32_t b = 0; b < 0x80000 / 16; b++)
            ram[b * 16 + 1] = b % 13 == 0 ? 3 : b % 11 == 0 ? 1 : b % 7 == 0 ? 4 : 0;
        seeded = true;
    }
    const int keep = data[0] & 1;
    if (RefX_SPU_CheckState(data + 1, (int)(size - 1)) == 0)
        RefX_SPU_LoadStateEx(data + 1, (int)(size - 1), keep);
    return 0;
}
