// spirv_locations_fuzz: the fuzzer's bytes as SPIR-V words (a module from TINDREL_SHADER_DIR
// or a mod), read for the input locations of their entry points, for their interface, and
// checked as an override of an embedded module. The words are copied into an allocation of
// their exact size, so a read past the end is caught.
#include "core/rhi/rhi_spirv.h"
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
    RhiSpirvInterface in;
    char why[256];
    rhi_spirv_interface(words, count, &in, why, sizeof why);
    // An embedded module chosen by the input's size, empty rows included.
    const rhi_shader_row &row = rhi_shader_table[size % RHI_SHADER_COUNT];
    rhi_spirv_check_override(words, count, row.words, row.words ? row.size_bytes / 4 : 0, why,
                             sizeof why);
    free(words);
    return 0;
}
