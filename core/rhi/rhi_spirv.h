// core/rhi/rhi_spirv.h: checks of SPIR-V modules that come from outside the program (the
// TINDREL_SHADER_DIR override folder) before any reaches the driver: SPIRV-Tools' validator
// (Vulkan 1.0, the target the embedded modules are built for), then the module's interface
// against the embedded module it stands in for. Pure functions; any thread.
#pragma once
#include <cstddef>
#include <cstdint>

enum { RHI_SPIRV_MAX_DESCRIPTORS = 32 };

// What a pipeline relies on of a module's entry point "main".
struct RhiSpirvInterface {
    int has_main;              // an OpEntryPoint named "main"
    uint32_t model;            // its execution model (0 vertex, 4 fragment)
    uint64_t inputs, outputs;  // bit n: an Input / Output variable of main's interface at Location n
    uint32_t descriptor_count; // descriptors[0 .. count - 1], in declaration order
    struct {
        uint32_t set, binding;
        uint32_t storage; // storage class: 0 UniformConstant, 2 Uniform, 12 StorageBuffer
    } descriptors[RHI_SPIRV_MAX_DESCRIPTORS];
    int push_constants;         // a PushConstant variable is declared
    uint32_t push_max_offset;   // the largest member Offset of its block
};

// Reads the interface of words (count 32-bit words) into *out (zeroed first). 0, or -1 with a
// reason in why (at most why_size bytes, terminated) when SPIRV-Tools cannot parse the words,
// a Location is 64 or more, or there are more than RHI_SPIRV_MAX_DESCRIPTORS descriptors.
int rhi_spirv_interface(const uint32_t *words, size_t count, RhiSpirvInterface *out, char *why,
                        size_t why_size);

// 0 when an override module may stand in for the built-in one: it validates, and its main has
// the built-in's execution model, reads no input location the built-in does not, writes the
// same output locations, uses only descriptors the built-in declares (same set, binding and
// kind) and push constants only where the built-in has them and no further into the block.
// Without a built-in module (builtin null or builtin_count 0) only the validator decides. -1
// with a one-line reason in why otherwise.
int rhi_spirv_check_override(const uint32_t *words, size_t count, const uint32_t *builtin,
                             size_t builtin_count, char *why, size_t why_size);
