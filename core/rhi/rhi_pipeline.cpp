// core/rhi/rhi_pipeline.cpp: graphics pipelines built from rhi_pipeline_desc and rebuilt in
// place, the specialization constants, and the shader lookup: the embedded table and the
// TINDREL_SHADER_DIR override, checked before the driver sees it.
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/host/base/env_switches.h"
#include "core/rhi/rhi_spirv.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// Shared by every device.
static struct {
    // The index is the specialization constant id that rhi_vk_prepare_pipeline hands to both
    // stages, so the order here has to match the shaders. Plain integers with no lock: they are
    // read while a pipeline is being prepared, on the thread that prepares it.
    uint32_t constants[5]; // DEPTH_AFFINE, AFFINE_UV, NOTEX, MOBY_TRUESCOPE, SLOT_CONTEST
    // Holds the caller's pointer, not a copy, so the text has to stay alive until another name or
    // null is stored.
    std::atomic<const char *> withheld_shader; // set by a test, read by the device's thread
} s_pipeline = {.constants = {0, 0, 0, 1, 0}};

// ---------------------------------------------------------------------------------------------
// Pipelines

void rhi_set_spec_depth_affine(int on)
{
    // Any nonzero argument is stored as 1. A new value reaches pipelines prepared from now on;
    // those already made keep the old one until rhi_rebuild_pipelines runs.
    s_pipeline.constants[0] = on != 0;
}
void rhi_set_spec_affine_uv(int on)
{
    s_pipeline.constants[1] = on != 0;
}
void rhi_set_spec_notex(int on)
{
    s_pipeline.constants[2] = on != 0;
}
void rhi_set_spec_moby_truescope(int on)
{
    s_pipeline.constants[3] = on != 0;
}
void rhi_set_spec_slot_contest(int on)
{
    s_pipeline.constants[4] = on != 0;
}

// Fills kinds with the layout type of each descriptor set and returns how many sets the pipeline
// layout has. All seven entries are written, but those at or past the returned count carry no
// meaning. The vertex and set flags are tested in order, so psx_vertex wins over seven_sets, and
// that over fullscreen and ubo_set3.
uint32_t rhi_vk_pipeline_sets(const rhi_pipeline_desc *d, uint8_t kinds[7])
{
    memset(kinds, RHI_SET_TEXTURE, 7);
    if (d->psx_vertex) {
        kinds[3] = RHI_SET_UBO;
        kinds[5] = kinds[6] = RHI_SET_UBO1;
        return 7;
    }
    if (d->seven_sets) {
        kinds[3] = RHI_SET_UBO;
        return 7;
    }
    if (d->fullscreen || d->ubo_set3) {
        kinds[3] = RHI_SET_UBO;
        return 4;
    }
    // A layout's position in the array is its set number, so the highest used set decides the
    // count and lower unused ones still take a slot. With just uses_set[2] on, the answer is 3 and
    // sets 0 and 1 are texture sets.
    if (d->uses_set[4]) return 5;
    if (d->uses_set[3]) return 4;
    if (d->uses_set[2]) return 3;
    if (!d->uses_set[0]) return 0;
    return d->uses_set[1] ? 2 : 1;
}

// Turns a blend mode number into the state of the one colour attachment. The write mask is set
// before the mode is looked at, so color_writes also holds for mode 0, which leaves blending off.
VkPipelineColorBlendAttachmentState rhi_vk_blend_state(uint32_t mode, int color_writes)
{
    VkPipelineColorBlendAttachmentState b = {};
    b.colorWriteMask = color_writes ? (VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                       VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT)
                                    : 0;
    if (mode == 0) return b;
    b.blendEnable = VK_TRUE;
    // Defaults that pass the source through unchanged. Each case below overrides just the factors
    // it needs, so in modes 1 and 2 the source alpha still replaces the destination alpha.
    b.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    b.dstColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    b.colorBlendOp = VK_BLEND_OP_ADD;
    b.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    b.alphaBlendOp = VK_BLEND_OP_ADD;
    switch (mode) {
    case 1:
        b.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        break;
    case 2:
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        break;
    case 3: // destination minus source
        // Reverse subtract computes destination times its factor minus source times its factor: a
        // destination of 0.75 and a source of 0.25 give 0.5.
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        b.colorBlendOp = VK_BLEND_OP_REVERSE_SUBTRACT;
        b.alphaBlendOp = VK_BLEND_OP_REVERSE_SUBTRACT;
        break;
    case 5: // the source over the destination by its alpha, the alpha too
        b.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        break;
    case 4: // destination plus a quarter of the source (blend constants 0.25)
        // The factor comes from blendConstants, which rhi_vk_prepare_pipeline sets to 0.25: a
        // source of 0.8 over a destination of 0.5 gives 0.5 + 0.2 = 0.7. Changing those constants
        // changes this mode.
        b.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_COLOR;
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
        b.srcAlphaBlendFactor = VK_BLEND_FACTOR_CONSTANT_ALPHA;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        break;
    default: // blending on, the source unchanged
        break;
    }
    return b;
}

// Fills *st and returns whether the stencil test is to be enabled. Mode 1 marks pixels by writing
// 1, mode 2 draws where the stencil holds 1 and mode 3 draws where it does not. Any other mode
// returns 0 with *st zeroed.
int rhi_vk_stencil_state(uint32_t mode, VkStencilOpState *st)
{
    memset(st, 0, sizeof *st);
    if (mode < 1 || mode > 3) return 0;
    st->failOp = VK_STENCIL_OP_KEEP;
    // A fragment that fails the depth test leaves the stencil alone, so mode 1 marks just the
    // pixels whose fragments pass it.
    st->depthFailOp = VK_STENCIL_OP_KEEP;
    st->reference = 1;
    st->compareMask = 0xFF;
    st->passOp = mode == 1 ? VK_STENCIL_OP_REPLACE : VK_STENCIL_OP_KEEP;
    st->writeMask = mode == 1 ? 0xFF : 0;
    st->compareOp = mode == 1   ? VK_COMPARE_OP_ALWAYS
                    : mode == 2 ? VK_COMPARE_OP_EQUAL
                                : VK_COMPARE_OP_NOT_EQUAL;
    return 1;
}

// Describes the vertex buffers as bindings and attributes for the vertex format the flags select;
// fullscreen yields none of either. The caller's arrays must hold 2 bindings and 13 attributes,
// which the psx format with a second stream fills exactly: 9 + 4 = 13.
void rhi_vk_vertex_layout(const rhi_pipeline_desc *d, VkVertexInputBindingDescription bindings[2],
                          uint32_t *binding_count, VkVertexInputAttributeDescription attrs[13],
                          uint32_t *attr_count)
{
    uint32_t nb = 0, na = 0;
    auto attr = [&](uint32_t loc, uint32_t binding, VkFormat f, uint32_t off) {
        attrs[na++] = {loc, binding, f, off};
    };
    if (d->fullscreen) {
    } else if (d->ui_vertex) {
        bindings[nb++] = {0, sizeof(rhi_ui_vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        attr(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
        attr(1, 0, VK_FORMAT_R32G32_SFLOAT, 8);
        attr(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16);
    } else if (d->psx_vertex) {
        bindings[nb++] = {0, sizeof(rhi_psx_vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        attr(0, 0, VK_FORMAT_R16G16B16A16_SINT, 0);
        attr(1, 0, VK_FORMAT_R8G8B8A8_UINT, 8);
        attr(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 12);
        attr(3, 0, VK_FORMAT_R8G8B8A8_UNORM, 16);
        attr(4, 0, VK_FORMAT_R32G32B32A32_UINT, 20);
        attr(5, 0, VK_FORMAT_R32_UINT, 36);
        attr(6, 0, VK_FORMAT_R16G16B16A16_SINT, 40);
        attr(7, 0, VK_FORMAT_R16G16B16A16_SINT, 48);
        attr(8, 0, VK_FORMAT_R16G16B16A16_SINT, 56);
        if (d->second_stream24) {
            // The stride is the sum of the four attributes: 4 + 8 + 4 + 8 = 24 bytes, at offsets
            // 0, 4, 12 and 16. When both second-stream flags are set, this layout wins over the
            // 32-byte one.
            bindings[nb++] = {1, 24, VK_VERTEX_INPUT_RATE_VERTEX};
            attr(9, 1, VK_FORMAT_R8G8B8A8_UINT, 0);
            attr(10, 1, VK_FORMAT_R32G32_UINT, 4);
            attr(11, 1, VK_FORMAT_R8G8B8A8_UINT, 12);
            attr(12, 1, VK_FORMAT_R32G32_UINT, 16);
        } else if (d->second_stream32) {
            bindings[nb++] = {1, 32, VK_VERTEX_INPUT_RATE_VERTEX};
            // Four 8-byte attributes at locations 9 to 12 and offsets 0, 8, 16 and 24, which fill
            // the 32-byte stride.
            for (uint32_t i = 0; i < 4; i++)
                attr(9 + i, 1, VK_FORMAT_R16G16B16A16_SINT, 8 * i);
        }
    } else {
        bindings[nb++] = {0, sizeof(rhi_vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        attr(0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0);
        attr(1, 0, VK_FORMAT_R32G32_SFLOAT, 12);
        attr(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 20);
        // Location 5 comes between 2 and 3 because the list follows the byte offsets in the
        // vertex. Vulkan matches attributes by location, so their order in the array does not
        // matter.
        attr(5, 0, VK_FORMAT_R32_SFLOAT, 24);
        attr(3, 0, VK_FORMAT_R32G32_SFLOAT, 28);
        attr(4, 0, VK_FORMAT_R32_SFLOAT, 36);
    }
    *binding_count = nb;
    *attr_count = na;
}

// Returns a bit mask of the input locations a SPIR-V module's entry points read, bit n for
// location n. UINT64_MAX stands for unknown, so a caller that filters with the mask then keeps
// everything; 0 is a real answer, a module with no located inputs.
uint64_t rhi_vk_spirv_input_locations(const uint32_t *words, size_t count)
{
    if (!words || count < 5 || words[0] != 0x07230203u) return UINT64_MAX;
    // Three passes over the instructions: the entry points' interface ids, which of them are
    // Input variables, and their Location decorations.
    struct iface {
        uint32_t id;
        uint8_t input;
    };
    const size_t cap = 256;
    iface ids[256];
    size_t ni = 0;
    uint64_t mask = 0;
    // One pass is not enough because SPIR-V places decorations before the variables they name: a
    // Location turns up before it is known whether its target is an Input.
    for (int pass = 0; pass < 3; pass++) {
        for (size_t i = 5; i < count;) {
            // The first word of an instruction holds its length in words in the high half and its
            // opcode in the low half: 0x0004003B is opcode 59, four words long.
            const uint32_t op = words[i] & 0xFFFF, n = words[i] >> 16;
            // A zero length would loop forever and one running past the end would read outside the
            // array, so either makes the whole answer unknown.
            if (n == 0 || i + n > count) return UINT64_MAX;
            if (pass == 0 && op == 15 && n > 3) { // OpEntryPoint model id "name" interface...
                size_t k = i + 3;
                // The name is packed four bytes to a word and ends in the first word that has a
                // zero byte. "main" fills one word, so its terminator sits in the next: k goes
                // from i + 3 to i + 4, and the interface ids start at i + 5.
                while (k < i + n && (words[k] >> 24) && (words[k] >> 16 & 0xFF) &&
                       (words[k] >> 8 & 0xFF) && (words[k] & 0xFF))
                    k++; // the word holding the name's terminating zero
                for (k++; k < i + n && ni < cap; k++)
                    ids[ni++] = {words[k], 0};
            } else if (pass == 1 && op == 59 && n >= 4 && words[i + 3] == 1) { // OpVariable Input
                for (size_t k = 0; k < ni; k++)
                    if (ids[k].id == words[i + 2]) ids[k].input = 1;
            } else if (pass == 2 && op == 71 && n >= 4 && words[i + 2] == 30) { // Location
                for (size_t k = 0; k < ni; k++)
                    if (ids[k].input && ids[k].id == words[i + 1] && words[i + 3] < 64)
                        mask |= 1ull << words[i + 3];
            }
            i += n;
        }
    }
    return mask;
}

static VkShaderModule rhi_vk_create_shader_module(rhi_device *dev, const void *bytes, size_t size,
                                                  const char *label)
{
    // Copied so the words are 4-byte aligned whatever the source.
    uint32_t *copy = (uint32_t *)malloc(size ? size : 4);
    // An empty source still asks for 4 bytes, so a null here means out of memory and not a legal
    // malloc(0) result.
    if (!copy) {
        fprintf(stderr, "[rhi/vk] oom for shader: %s\n", label);
        return VK_NULL_HANDLE;
    }
    memcpy(copy, bytes, size);
    VkShaderModuleCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = size;
    ci.pCode = copy;
    VkShaderModule m = VK_NULL_HANDLE;
    if (VK(vkCreateShaderModule)(dev->device, &ci, nullptr, &m) != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateShaderModule failed: %s\n", label);
        m = VK_NULL_HANDLE;
    }
    // Vulkan reads the code during the call and does not keep the pointer, so the copy can go
    // whether the module was made or not.
    free(copy);
    return m;
}

// Index of name in the embedded table, or -1. The same index selects the override_refused slot, so
// a name without a row has no record of past refusals.
static int embedded_row(const char *name)
{
    for (int i = 0; i < RHI_SHADER_COUNT; i++)
        if (strcmp(rhi_shader_table[i].name, name) == 0) return i;
    return -1;
}

// Says why the override at path is not used, once per file content for an embedded row.
static void refuse_override(rhi_device *dev, int row, const void *bytes, size_t size,
                            const char *path, const char *why)
{
    uint64_t digest = 0xcbf29ce484222325ull; // FNV-1a
    for (size_t i = 0; i < size; i++)
        digest = (digest ^ ((const uint8_t *)bytes)[i]) * 0x100000001b3ull;
    digest |= 1; // never 0, which means "none refused"
    // The same bytes were already reported for this row, so a rebuild that meets an unchanged bad
    // file stays quiet, while an edited file has a new digest and is reported again. A name
    // without a row is reported each time.
    if (row >= 0 && dev->override_refused[row] == digest) return;
    if (row >= 0) dev->override_refused[row] = digest;
    if (why)
        fprintf(stderr, "[rhi/vk] TINDREL_SHADER_DIR: %s refused (%s); using embedded\n", path,
                why);
    else
        fprintf(stderr, "[rhi/vk] bad SPIR-V size %zu: %s\n", size, path);
}

// An override file read whole: 1 with *out made from it (null when the driver refused it),
// or 0 when it is refused (said once) and the embedded module is to be used. It is validated
// and, where an embedded module of its name exists, must have that module's interface.
static int override_module(rhi_device *dev, int row, const void *bytes, size_t size,
                           const char *path, VkShaderModule *out, uint64_t *inputs)
{
    // SPIR-V is a stream of 4-byte words, so a file of, say, 1022 bytes cannot be a module. The
    // null reason makes refuse_override print the size message.
    if (size % 4) {
        refuse_override(dev, row, bytes, size, path, nullptr);
        return 0;
    }
    // Aligned for the validator whatever malloc gave.
    std::vector<uint32_t> words(size / 4);
    memcpy(words.data(), bytes, size);
    // A row may exist without words; then the check gets null and 0 for the embedded side and
    // there is no interface to compare with.
    const rhi_shader_row *builtin =
        row >= 0 && rhi_shader_table[row].words ? &rhi_shader_table[row] : nullptr;
    char why[256];
    if (rhi_spirv_check_override(words.data(), words.size(), builtin ? builtin->words : nullptr,
                                 builtin ? builtin->size_bytes / 4 : 0, why, sizeof why) != 0) {
        refuse_override(dev, row, bytes, size, path, why);
        return 0;
    }
    // Forgets the last refusal, so if the same bad content comes back after a good file it is
    // reported again.
    if (row >= 0) dev->override_refused[row] = 0;
    *out = rhi_vk_create_shader_module(dev, bytes, size, path);
    *inputs = rhi_vk_spirv_input_locations(words.data(), words.size());
    // Returned even when the driver made no module: the caller then gets null and the pipeline
    // fails, rather than the embedded shader taking over unnoticed.
    return 1;
}

void rhi_withhold_shader_for_tests(const char *name)
{
    s_pipeline.withheld_shader.store(name);
}

// Finds a module by name: a withheld name fails at once, then the override directory is tried,
// then the embedded table. A missing, unreadable or refused file falls through to the table. Null
// means the stage has no shader, and *inputs is then not to be relied on.
static VkShaderModule rhi_vk_load_shader(rhi_device *dev, const char *name, uint64_t *inputs)
{
    if (!name) return VK_NULL_HANDLE;
    const char *withheld = s_pipeline.withheld_shader.load();
    if (withheld && strcmp(withheld, name) == 0) {
        fprintf(stderr, "[rhi/vk] shader %s withheld for a test\n", name);
        return VK_NULL_HANDLE;
    }
    const int row = embedded_row(name);
    const char *dir = env_switch_text(ENV_SHADER_DIR);
    if (dir && dir[0]) {
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", dir, name);
        FILE *f = fopen(path, "rb");
        if (!f) {
            fprintf(stderr, "[rhi/vk] TINDREL_SHADER_DIR: %s not found; using embedded\n", path);
        } else {
            long size = -1;
            if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
            // An empty file or a failed seek leaves bytes null, so it takes the same path as a
            // short read: a message, then the embedded module. free accepts the null.
            void *bytes = size > 0 && fseek(f, 0, SEEK_SET) == 0 ? malloc((size_t)size) : nullptr;
            const int read_whole = bytes && fread(bytes, 1, (size_t)size, f) == (size_t)size;
            fclose(f);
            if (read_whole) {
                VkShaderModule m = VK_NULL_HANDLE;
                const int used = override_module(dev, row, bytes, (size_t)size, path, &m, inputs);
                free(bytes);
                // With used at 0 the refusal has been reported and nothing was written to m or
                // *inputs, so control goes on to the embedded table.
                if (used) return m;
            } else {
                free(bytes);
                fprintf(stderr, "[rhi/vk] TINDREL_SHADER_DIR: failed to read %s; using embedded\n",
                        path);
            }
        }
    }
    if (row >= 0 && rhi_shader_table[row].words && rhi_shader_table[row].size_bytes) {
        const rhi_shader_row &r = rhi_shader_table[row];
        *inputs = rhi_vk_spirv_input_locations(r.words, r.size_bytes / 4);
        return rhi_vk_create_shader_module(dev, r.words, r.size_bytes, name);
    }
    fprintf(stderr, "[rhi/vk] no embedded shader: %s\n", name);
    return VK_NULL_HANDLE;
}

// The stage's module, and in *inputs the locations its entry point reads (all when unknown).
static VkShaderModule stage_module(rhi_device *dev, const uint32_t *words, size_t count,
                                   const char *name, const char *label, uint64_t *inputs)
{
    *inputs = UINT64_MAX;
    // Words given by the caller take precedence over the name, and they reach the driver without
    // the override directory or the withheld name being consulted.
    if (words) {
        if (!count) {
            fprintf(stderr, "[rhi/vk] bad SPIR-V size %zu: %s\n", (size_t)0, label);
            return VK_NULL_HANDLE;
        }
        *inputs = rhi_vk_spirv_input_locations(words, count);
        return rhi_vk_create_shader_module(dev, words, count * 4, label);
    }
    return rhi_vk_load_shader(dev, name, inputs);
}

// Everything vkCreateGraphicsPipelines reads, in one record so that the call can run on a
// thread of its own; the create-info points into the record, which is never copied once filled.
struct rhi_vk_pipeline_info {
    VkShaderModule vs, fs;
    // The five shared constants followed by the pipeline's own stp_select, each 4 bytes wide.
    uint32_t constant_values[6];
    VkSpecializationMapEntry entries[6];
    VkSpecializationInfo specialization;
    VkPipelineShaderStageCreateInfo stages[2];
    VkVertexInputBindingDescription bindings[2];
    VkVertexInputAttributeDescription attrs[13];
    VkPipelineVertexInputStateCreateInfo vi;
    VkPipelineInputAssemblyStateCreateInfo ia;
    VkPipelineViewportStateCreateInfo vp;
    VkPipelineRasterizationStateCreateInfo rs;
    VkPipelineMultisampleStateCreateInfo ms;
    VkPipelineColorBlendAttachmentState blend;
    VkPipelineColorBlendStateCreateInfo cb;
    VkPipelineDepthStencilStateCreateInfo ds;
    // Viewport, scissor and depth bias; the last is counted just for pipelines that use a bias.
    VkDynamicState dyn_states[3];
    VkPipelineDynamicStateCreateInfo dyn;
    VkPushConstantRange push;
    VkPipelineLayout layout;
    VkGraphicsPipelineCreateInfo gi;
};

// The modules, the layout and the create-info of p in *info: 0, or -1 with nothing left made.
static int rhi_vk_prepare_pipeline(rhi_device *dev, rhi_pipeline *p, rhi_vk_pipeline_info *info)
{
    const rhi_pipeline_desc &d = p->desc;
    rhi_vk_pipeline_info &in = *info;
    // Leaves each pNext, flags and unset field at zero, as the create-infos need. It also wipes
    // the handles of an earlier preparation, so a caller reusing the record must have destroyed
    // those first.
    memset(&in, 0, sizeof in);
    uint64_t vs_inputs, fs_inputs;
    in.vs = stage_module(dev, p->vertex_words, p->vertex_word_count, d.vertex_shader,
                         "(mod vert)", &vs_inputs);
    in.fs = stage_module(dev, p->fragment_words, p->fragment_word_count, d.fragment_shader,
                         "(mod frag)", &fs_inputs);
    // Used on each failure path below. Either handle may be null, because both stages are
    // attempted before the results are looked at.
    auto drop_modules = [&] {
        if (in.vs) VK(vkDestroyShaderModule)(dev->device, in.vs, nullptr);
        if (in.fs) VK(vkDestroyShaderModule)(dev->device, in.fs, nullptr);
    };
    if (!in.vs || !in.fs) {
        drop_modules();
        return -1;
    }

    for (int i = 0; i < 5; i++)
        in.constant_values[i] = s_pipeline.constants[i];
    in.constant_values[5] = d.stp_select;
    // Id, byte offset and size: entry 5, stp_select, sits at offset 20. Both stages share this
    // map; Vulkan ignores ids that a shader does not declare.
    for (uint32_t i = 0; i < 6; i++)
        in.entries[i] = {i, 4 * i, 4};
    in.specialization = {6, in.entries, sizeof in.constant_values, in.constant_values};
    for (int i = 0; i < 2; i++) {
        in.stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        in.stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        in.stages[i].module = i ? in.fs : in.vs;
        in.stages[i].pName = "main";
        in.stages[i].pSpecializationInfo = &in.specialization;
    }

    uint32_t nb = 0, na = 0;
    rhi_vk_vertex_layout(&d, in.bindings, &nb, in.attrs, &na);
    // Locations the vertex shader does not read are left out: a layer warns about attributes
    // that no shader consumes.
    uint32_t kept = 0;
    // Compacts the array in place; kept never runs ahead of i, so no entry is overwritten before
    // it is read. If the shader reads locations 0 and 2, the mask is 5 and those two attributes
    // move to slots 0 and 1. An unknown mask keeps them all.
    for (uint32_t i = 0; i < na; i++)
        if (vs_inputs & (1ull << in.attrs[i].location)) in.attrs[kept++] = in.attrs[i];
    na = kept;
    in.vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    in.vi.vertexBindingDescriptionCount = nb;
    in.vi.pVertexBindingDescriptions = nb ? in.bindings : nullptr;
    in.vi.vertexAttributeDescriptionCount = na;
    in.vi.pVertexAttributeDescriptions = na ? in.attrs : nullptr;

    in.ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    in.ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    in.vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    in.vp.viewportCount = 1;
    in.vp.scissorCount = 1;
    in.rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    in.rs.polygonMode = VK_POLYGON_MODE_FILL;
    in.rs.cullMode = VK_CULL_MODE_NONE;
    in.rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    in.rs.depthBiasEnable = d.depth_bias ? VK_TRUE : VK_FALSE;
    in.rs.lineWidth = 1.0f;
    in.ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    in.ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    in.blend = rhi_vk_blend_state(d.blend_mode, !d.color_writes_off);
    in.cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    in.cb.attachmentCount = 1;
    in.cb.pAttachments = &in.blend;
    // Read by blend mode 4 alone, through its constant colour and constant alpha factors.
    for (float &c : in.cb.blendConstants)
        c = 0.25f;
    in.ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    in.ds.depthTestEnable = d.depth_test ? VK_TRUE : VK_FALSE;
    // Depth is written just when it is also tested. A pipeline that should write depth regardless
    // of what is there needs depth_test together with depth_always.
    in.ds.depthWriteEnable = d.depth_test && !d.depth_write_off ? VK_TRUE : VK_FALSE;
    in.ds.depthCompareOp = d.depth_always ? VK_COMPARE_OP_ALWAYS : VK_COMPARE_OP_LESS_OR_EQUAL;
    in.ds.stencilTestEnable = rhi_vk_stencil_state(d.stencil_mode, &in.ds.front) ? VK_TRUE : VK_FALSE;
    // Culling is off, so triangles of both windings are drawn and need the same stencil behaviour.
    in.ds.back = in.ds.front;
    in.dyn_states[0] = VK_DYNAMIC_STATE_VIEWPORT;
    in.dyn_states[1] = VK_DYNAMIC_STATE_SCISSOR;
    in.dyn_states[2] = VK_DYNAMIC_STATE_DEPTH_BIAS;
    in.dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    // A state listed as dynamic has to be set in the command buffer before a draw, so depth bias
    // is listed just where depthBiasEnable is on.
    in.dyn.dynamicStateCount = d.depth_bias ? 3 : 2;
    in.dyn.pDynamicStates = in.dyn_states;

    // Cleared first because a record is prepared again on each rebuild. The stages are kept on p
    // because Vulkan wants a push constant call to name the same stages as the layout's range.
    p->push_stages = 0;
    if (d.push_constant_size) {
        in.push.stageFlags = d.psx_vertex ? (VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT)
                             : d.ui_vertex ? VK_SHADER_STAGE_VERTEX_BIT
                                           : VK_SHADER_STAGE_FRAGMENT_BIT;
        in.push.size = d.push_constant_size;
        p->push_stages = in.push.stageFlags;
    }
    uint8_t kinds[7];
    const uint32_t nsets = rhi_vk_pipeline_sets(&d, kinds);
    // Going over the device's limit is invalid use of Vulkan, not an error vkCreatePipelineLayout
    // has to return, so it is caught here. A psx pipeline needs 7 sets, and a device that allows 4
    // cannot have it.
    if (nsets > dev->max_bound_sets) {
        fprintf(stderr, "[rhi/vk] pipeline needs %u descriptor sets, device allows %u\n", nsets,
                dev->max_bound_sets);
        drop_modules();
        return -1;
    }
    // Seven is the most rhi_vk_pipeline_sets returns. The array can be local because the driver
    // reads it during the layout call, whereas the structures gi points to must live until the
    // pipeline is built.
    VkDescriptorSetLayout layouts[7];
    for (uint32_t i = 0; i < nsets; i++)
        layouts[i] = kinds[i] == RHI_SET_UBO    ? dev->ubo_layout
                     : kinds[i] == RHI_SET_UBO1 ? dev->ubo1_layout
                                                : dev->texture_layout;
    VkPipelineLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = nsets;
    li.pSetLayouts = nsets ? layouts : nullptr;
    li.pushConstantRangeCount = d.push_constant_size ? 1 : 0;
    li.pPushConstantRanges = d.push_constant_size ? &in.push : nullptr;
    if (VK(vkCreatePipelineLayout)(dev->device, &li, nullptr, &in.layout) != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreatePipelineLayout failed\n");
        drop_modules();
        return -1;
    }
    in.gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    in.gi.stageCount = 2;
    in.gi.pStages = in.stages;
    in.gi.pVertexInputState = &in.vi;
    in.gi.pInputAssemblyState = &in.ia;
    in.gi.pViewportState = &in.vp;
    in.gi.pRasterizationState = &in.rs;
    in.gi.pMultisampleState = &in.ms;
    in.gi.pDepthStencilState = &in.ds;
    in.gi.pColorBlendState = &in.cb;
    in.gi.pDynamicState = &in.dyn;
    in.gi.layout = in.layout;
    // Vulkan lets the pipeline be used in any render pass compatible with this one, not just in
    // this one.
    in.gi.renderPass = dev->rp_main_clear;
    in.gi.subpass = 0;
    return 0;
}

// The driver's build of a prepared pipeline; the modules are destroyed after it. Any thread.
static VkResult rhi_vk_create_prepared(VkDevice device, rhi_vk_pipeline_info *info,
                                       VkPipeline *out)
{
    *out = VK_NULL_HANDLE;
    const VkResult r =
        VK(vkCreateGraphicsPipelines)(device, VK_NULL_HANDLE, 1, &info->gi, nullptr, out);
    // A finished pipeline no longer needs its modules, and a failed one has no use for them, so
    // both go whatever r says. The layout stays with the caller.
    VK(vkDestroyShaderModule)(device, info->vs, nullptr);
    VK(vkDestroyShaderModule)(device, info->fs, nullptr);
    info->vs = info->fs = VK_NULL_HANDLE;
    return r;
}

// Builds the pipeline on the calling thread. The two outputs are written on success alone, which
// lets rhi_rebuild_pipelines keep an old pipeline when its replacement fails.
static int rhi_vk_build_pipeline(rhi_device *dev, rhi_pipeline *p, VkPipeline *out_pipeline,
                                 VkPipelineLayout *out_layout)
{
    rhi_vk_pipeline_info info;
    if (rhi_vk_prepare_pipeline(dev, p, &info) != 0) return -1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = rhi_vk_create_prepared(dev->device, &info, &pipeline);
    if (r != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateGraphicsPipelines failed: %d\n", (int)r);
        VK(vkDestroyPipelineLayout)(dev->device, info.layout, nullptr);
        return -1;
    }
    *out_pipeline = pipeline;
    *out_layout = info.layout;
    return 0;
}

// Frees the record and its copies, not the Vulkan objects, and does not unlink it. The names in
// desc point at vertex_name and fragment_name, so they must not be freed separately.
static void free_pipeline_copies(rhi_pipeline *p)
{
    free(p->vertex_name);
    free(p->fragment_name);
    free(p->vertex_words);
    free(p->fragment_words);
    free(p);
}

static char *dup_text(const char *s)
{
    if (!s) return nullptr;
    const size_t n = strlen(s) + 1;
    char *c = (char *)malloc(n);
    if (c) memcpy(c, s, n);
    return c;
}

// A pipeline record holding its own copies of the description's names and of the words; null
// when out of memory.
static rhi_pipeline *new_pipeline_record(const rhi_pipeline_desc *desc, const uint32_t *vw,
                                         size_t vn, const uint32_t *fw, size_t fn)
{
    // Zeroed memory lets free_pipeline_copies run on a half-filled record, and leaves the list
    // links and Vulkan handles null.
    rhi_pipeline *p = (rhi_pipeline *)calloc(1, sizeof *p);
    if (!p) return nullptr;
    p->desc = *desc;
    const uint32_t *words[2] = {vw, fw};
    const size_t counts[2] = {vn, fn};
    uint32_t **copies[2] = {&p->vertex_words, &p->fragment_words};
    size_t *copy_counts[2] = {&p->vertex_word_count, &p->fragment_word_count};
    char **names[2] = {&p->vertex_name, &p->fragment_name};
    const char **desc_names[2] = {&p->desc.vertex_shader, &p->desc.fragment_shader};
    for (int i = 0; i < 2; i++) {
        // Each stage chooses by itself: words with a nonzero count are copied and the name is
        // dropped, otherwise the name is copied. If copying a name runs out of memory it stays
        // null, and the build then fails for want of a shader.
        if (words[i] && counts[i]) {
            *copies[i] = (uint32_t *)malloc(counts[i] * 4);
            if (!*copies[i]) {
                free_pipeline_copies(p);
                return nullptr;
            }
            memcpy(*copies[i], words[i], counts[i] * 4);
            *copy_counts[i] = counts[i];
            *desc_names[i] = nullptr;
        } else {
            *names[i] = dup_text(*desc_names[i]);
            *desc_names[i] = *names[i];
        }
    }
    return p;
}

// Puts p at the head of the device's list, which rhi_rebuild_pipelines walks. p->prev must already
// be null, as it is in a new record.
static void link_pipeline(rhi_device *dev, rhi_pipeline *p)
{
    p->next = dev->pipelines;
    if (dev->pipelines) dev->pipelines->prev = p;
    dev->pipelines = p;
}

// Creates and links a pipeline before returning. It is linked last, so a failed build leaves the
// device's list untouched and just the copies to free.
static rhi_pipeline *rhi_vk_create_pipeline(rhi_device *dev, const rhi_pipeline_desc *desc,
                                            const uint32_t *vw, size_t vn, const uint32_t *fw,
                                            size_t fn)
{
    if (!dev || !dev->device || !desc) return nullptr;
    rhi_pipeline *p = new_pipeline_record(desc, vw, vn, fw, fn);
    if (!p) return nullptr;
    if (rhi_vk_build_pipeline(dev, p, &p->pipeline, &p->layout) != 0) {
        free_pipeline_copies(p);
        return nullptr;
    }
    link_pipeline(dev, p);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Builds on a thread of their own

enum { BUILD_RUNNING, BUILD_DONE, BUILD_ABANDONED };

// One build in flight. While it is RUNNING the worker uses info, and the starting side may touch
// just state, under the lock. Once DONE the starting side owns the record; once ABANDONED the
// worker does and deletes it. info is filled in place here, so the pointers inside it stay valid.
struct rhi_pipeline_build {
    rhi_pipeline *p; // the copies; the pipeline and layout are put in when it is taken
    rhi_vk_pipeline_info info;
    VkDevice device;     // the worker's only way to the device
    uint32_t generation; // the device's rebuild generation when prepared
    int delay_ms;        // the test switch's wait before the driver call
    VkResult result;     // the worker's answer, with pipeline, once DONE
    VkPipeline pipeline;
    int state; // guarded by s_builds.lock
};

static struct {
    std::mutex lock;
    std::atomic<int> running; // builds whose worker has not yet made its last device call
} s_builds;

// The worker whose build was abandoned frees what it made; the device stays while any runs.
static void drop_build(rhi_pipeline_build *b, VkPipeline pipeline)
{
    // b->device is used because an abandoned build may finish with no rhi_device at hand. The
    // pipeline goes first, then its layout, then the copies and the record.
    if (pipeline) VK(vkDestroyPipeline)(b->device, pipeline, nullptr);
    VK(vkDestroyPipelineLayout)(b->device, b->info.layout, nullptr);
    free_pipeline_copies(b->p);
    delete b;
}

// Runs the driver call off the caller's thread, then publishes the result or, if the build was
// abandoned meanwhile, cleans up after it.
static void build_worker(rhi_pipeline_build *b)
{
    if (b->delay_ms > 0) {
        fprintf(stderr, "[rhi/vk] pipeline build waits %d ms (TINDREL_MOD_PIPELINE_TEST_DELAY_MS)\n",
                b->delay_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(b->delay_ms));
    }
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r = rhi_vk_create_prepared(b->device, &b->info, &pipeline);
    int abandoned;
    {
        std::lock_guard<std::mutex> hold(s_builds.lock);
        // Read and changed under one hold of the lock, so either this thread sees ABANDONED or the
        // other side sees DONE. Exactly one of them frees the build.
        abandoned = b->state == BUILD_ABANDONED;
        if (!abandoned) {
            b->result = r;
            b->pipeline = pipeline;
            b->state = BUILD_DONE;
        }
    }
    if (abandoned) drop_build(b, r == VK_SUCCESS ? pipeline : VK_NULL_HANDLE);
    // Counted down after drop_build, whose destroy calls still need the device. b must not be
    // touched here: once DONE is published, a poll on another thread may already have deleted it.
    s_builds.running.fetch_sub(1);
}

// The test switch: each build on a worker waits this long before the driver call (0..1 hour).
static int build_delay_ms(void)
{
    return (int)env_switch_int(ENV_MOD_PIPELINE_TEST_DELAY_MS, 0);
}

// Prepares b->p on the caller's thread and hands the driver call to a new thread: 0, or -1
// with the layout and modules freed (b->p kept).
static int launch_build(rhi_device *dev, rhi_pipeline_build *b)
{
    // Shader files, the shared constants and the device's fields are read here on the caller's
    // thread; the worker gets just the filled record.
    if (rhi_vk_prepare_pipeline(dev, b->p, &b->info) != 0) return -1;
    b->device = dev->device;
    b->generation = dev->pipeline_generation;
    b->state = BUILD_RUNNING;
    // Counted before the thread starts, so a worker can never be running while the count misses
    // it. The catch below takes it back.
    s_builds.running.fetch_add(1);
    try {
        // Nobody joins the thread; rhi_pipeline_builds_running is how a caller learns that the
        // workers are finished with the device.
        std::thread(build_worker, b).detach();
    } catch (const std::system_error &e) {
        s_builds.running.fetch_sub(1);
        fprintf(stderr, "[rhi/vk] cannot start a pipeline build thread: %s\n", e.what());
        // The worker would have destroyed the modules after its driver call, but it never started,
        // so that falls to this path.
        VK(vkDestroyShaderModule)(dev->device, b->info.vs, nullptr);
        VK(vkDestroyShaderModule)(dev->device, b->info.fs, nullptr);
        VK(vkDestroyPipelineLayout)(dev->device, b->info.layout, nullptr);
        return -1;
    }
    return 0;
}

// Starts a build and returns at once with a handle to poll or abandon. Null means nothing was
// started and nothing is left to free. The description's names and the words are copied, so the
// caller may release its own after the call.
rhi_pipeline_build *rhi_pipeline_build_start(rhi_device *dev, const rhi_pipeline_desc *desc,
                                             const uint32_t *vertex_words, size_t vertex_word_count,
                                             const uint32_t *fragment_words,
                                             size_t fragment_word_count)
{
    if (!dev || !dev->device || !desc) return nullptr;
    rhi_pipeline_build *b = new (std::nothrow) rhi_pipeline_build();
    if (!b) return nullptr;
    b->p = new_pipeline_record(desc, vertex_words, vertex_word_count, fragment_words,
                               fragment_word_count);
    b->delay_ms = build_delay_ms();
    // launch_build has already freed what it made when it fails, which leaves the copies and the
    // build itself.
    if (!b->p || launch_build(dev, b) != 0) {
        if (b->p) free_pipeline_copies(b->p);
        delete b;
        return nullptr;
    }
    return b;
}

// Returns 0 while the build is going and 1 when it is over. With 1, *out is the linked pipeline or
// null on failure, and b has been deleted either way, so it must not be polled or abandoned again.
int rhi_pipeline_build_poll(rhi_device *dev, rhi_pipeline_build *b, rhi_pipeline **out)
{
    *out = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_builds.lock);
        if (b->state != BUILD_DONE) return 0;
    }
    // Done: the worker has let go of the record.
    rhi_pipeline *p = b->p;
    if (b->result != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateGraphicsPipelines failed: %d\n", (int)b->result);
        VK(vkDestroyPipelineLayout)(b->device, b->info.layout, nullptr);
        free_pipeline_copies(p);
        delete b;
        return 1;
    }
    // A build in flight is not in the device's list, so rhi_rebuild_pipelines cannot reach it.
    // Prepared at generation 3 and finished when the device is at 4, it holds old constants; it is
    // discarded and launched again from its copies.
    if (b->generation != dev->pipeline_generation) {
        // A rebuild changed the constants while this one was in the driver: built again.
        VK(vkDestroyPipeline)(b->device, b->pipeline, nullptr);
        // Must come before launch_build, which clears info and would lose this handle.
        VK(vkDestroyPipelineLayout)(b->device, b->info.layout, nullptr);
        // The same b is running again, so the caller sees 0 and goes on polling.
        if (launch_build(dev, b) == 0) return 0;
        free_pipeline_copies(p);
        delete b;
        return 1;
    }
    p->pipeline = b->pipeline;
    p->layout = b->info.layout;
    link_pipeline(dev, p);
    delete b;
    *out = p;
    return 1;
}

// Gives up a build without waiting for the driver. If it is still running, the worker frees it
// later; if it is done, it is freed here. The caller must not use b afterwards in either case.
// Null is ignored.
void rhi_pipeline_build_abandon(rhi_pipeline_build *b)
{
    if (!b) return;
    {
        std::lock_guard<std::mutex> hold(s_builds.lock);
        if (b->state != BUILD_DONE) {
            b->state = BUILD_ABANDONED;
            return;
        }
    }
    drop_build(b, b->result == VK_SUCCESS ? b->pipeline : VK_NULL_HANDLE);
}

// Abandoned builds count until their worker has cleaned up. The figure can also stay above zero
// for a moment after a poll has returned 1, since the worker counts down after publishing its
// result.
int rhi_pipeline_builds_running(void)
{
    return s_builds.running.load();
}

// With no words given, both stages are looked up by the names in the description.
rhi_pipeline *rhi_create_pipeline(rhi_device *dev, const rhi_pipeline_desc *desc)
{
    return rhi_vk_create_pipeline(dev, desc, nullptr, 0, nullptr, 0);
}

// A stage whose words are null or whose count is 0 falls back to the name in the description, so
// one stage can be given as words and the other by name.
rhi_pipeline *rhi_create_pipeline_spirv(rhi_device *dev, const rhi_pipeline_desc *desc,
                                        const uint32_t *vertex_words, size_t vertex_word_count,
                                        const uint32_t *fragment_words, size_t fragment_word_count)
{
    return rhi_vk_create_pipeline(dev, desc, vertex_words, vertex_word_count, fragment_words,
                                  fragment_word_count);
}

// Unlinks p, destroys its Vulkan objects and frees the record. It does not wait for the device,
// and Vulkan requires that submitted work using the pipeline has finished by then. A null device
// or pipeline is ignored.
void rhi_destroy_pipeline(rhi_device *dev, rhi_pipeline *p)
{
    if (!dev || !p) return;
    if (p->prev)
        p->prev->next = p->next;
    else if (dev->pipelines == p)
        dev->pipelines = p->next;
    if (p->next) p->next->prev = p->prev;
    if (dev->bound_layout == p->layout) {
        // Binds after this one would name a destroyed layout.
        dev->bound_layout = VK_NULL_HANDLE;
        dev->bound_push_stages = 0;
    }
    if (p->pipeline) VK(vkDestroyPipeline)(dev->device, p->pipeline, nullptr);
    if (p->layout) VK(vkDestroyPipelineLayout)(dev->device, p->layout, nullptr);
    free_pipeline_copies(p);
}

// Builds each linked pipeline again with the current constants and shader files, swapping the
// handles inside the record so that callers' rhi_pipeline pointers stay valid. Returns how many
// failed, 0 also when there is no device.
int rhi_rebuild_pipelines(rhi_device *dev)
{
    if (!dev || !dev->device) return 0;
    // The old pipelines are destroyed in the loop, and the GPU must not be using them then.
    VK(vkDeviceWaitIdle)(dev->device);
    // Marks builds still on a worker as out of date; rhi_pipeline_build_poll compares this number
    // with the one they were prepared under.
    dev->pipeline_generation++;
    int rebuilt = 0, failed = 0;
    for (rhi_pipeline *p = dev->pipelines; p; p = p->next) {
        VkPipeline pipeline;
        VkPipelineLayout layout;
        // On failure p keeps its old pipeline and layout, so it still draws, with the old
        // constants, and the loop goes on to the next.
        if (rhi_vk_build_pipeline(dev, p, &pipeline, &layout) != 0) {
            failed++;
            continue;
        }
        // Has to come before p->layout is replaced, as the comparison needs the old handle.
        // Without it bound_layout would go on naming a layout destroyed just below.
        if (dev->bound_layout == p->layout) dev->bound_layout = layout;
        VK(vkDestroyPipeline)(dev->device, p->pipeline, nullptr);
        VK(vkDestroyPipelineLayout)(dev->device, p->layout, nullptr);
        p->pipeline = pipeline;
        p->layout = layout;
        rebuilt++;
    }
    fprintf(stderr, "[rhi/vk] rebuilt %d pipelines (%d failed)\n", rebuilt, failed);
    return failed;
}
