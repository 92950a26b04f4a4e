// spirv_locations_fuzz: the fuzzer's bytes as SPIR-V words (a module from TINDREL_SHADER_DIR
// or a mod), read for the input locations of their entry points. The words are copied into
// an allocation of their exact size, so a read past the end is caught.
#include "core/rhi/rhi_vulkan_internal.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t count = size / 4;
    uint32_t *words = (uint32_t *)malloc(count ? count * 4 : 1);
    if (!words) abort();
    memcpy(words, data, count * 4);
    // The magic is what the fuzzer would take longest to find: set it on half the inputs.
    if (count && (size & 1)) words[0] = 0x07230203u;
    volatile uint64_t mask = rhi_vk_spirv_input_locations(words, count);
    (void)mask;
    free(words);
    return 0;
}
