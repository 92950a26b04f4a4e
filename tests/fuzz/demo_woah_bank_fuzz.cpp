// The demo cheat sound's bank page scan and ADPCM decoder over arbitrary bytes taken as one
// page of their own size: every entry offset, start and end, the blocks' flags and filters.
#include "core/ui/demo_woah.h"
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so a read past the page is a read past the allocation.
    std::vector<uint8_t> page(data, data + size);
    uint32_t start = 0, end = 0;
    if (!demo_woah_find_entry(page.data(), page.size(), &start, &end)) return 0;
    const size_t len = end - start;
    std::vector<int16_t> pcm(len / 16 * 28);
    demo_woah_decode_adpcm(page.data() + start, len, pcm.data(), pcm.size());
    return 0;
}
