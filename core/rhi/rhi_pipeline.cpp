// core/rhi/rhi_pipeline.cpp: graphics pipelines built from rhi_pipeline_desc and rebuilt in
// place, the specialization constants, and the shader lookup: the embedded table and the
// TINDREL_SHADER_DIR override, checked before the driver sees it.
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/host/base/env_switches.h"
#include "core/rhi/rhi_spirv.h"
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Shared by every device.
static struct {
    uint32_t constants[5]; // DEPTH_AFFINE, AFFINE_UV, NOTEX, MOBY_TRUESCOPE, SLOT_CONTEST
    std::atomic<const char *> withheld_shader; // set by a test, read by the device's thread
} s_pipeline = {.constants = {0, 0, 0, 1, 0}};

// ---------------------------------------------------------------------------------------------
// Pipelines

void rhi_set_spec_depth_affine(int on)
{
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
    if (d->uses_set[4]) return 5;
    if (d->uses_set[3]) return 4;
    if (d->uses_set[2]) return 3;
    if (!d->uses_set[0]) return 0;
    return d->uses_set[1] ? 2 : 1;
}

VkPipelineColorBlendAttachmentState rhi_vk_blend_state(uint32_t mode, int color_writes)
{
    VkPipelineColorBlendAttachmentState b = {};
    b.colorWriteMask = color_writes ? (VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                       VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT)
                                    : 0;
    if (mode == 0) return b;
    b.blendEnable = VK_TRUE;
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

int rhi_vk_stencil_state(uint32_t mode, VkStencilOpState *st)
{
    memset(st, 0, sizeof *st);
    if (mode < 1 || mode > 3) return 0;
    st->failOp = VK_STENCIL_OP_KEEP;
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
            bindings[nb++] = {1, 24, VK_VERTEX_INPUT_RATE_VERTEX};
            attr(9, 1, VK_FORMAT_R8G8B8A8_UINT, 0);
            attr(10, 1, VK_FORMAT_R32G32_UINT, 4);
            attr(11, 1, VK_FORMAT_R8G8B8A8_UINT, 12);
            attr(12, 1, VK_FORMAT_R32G32_UINT, 16);
        } else if (d->second_stream32) {
            bindings[nb++] = {1, 32, VK_VERTEX_INPUT_RATE_VERTEX};
            for (uint32_t i = 0; i < 4; i++)
                attr(9 + i, 1, VK_FORMAT_R16G16B16A16_SINT, 8 * i);
        }
    } else {
        bindings[nb++] = {0, sizeof(rhi_vertex), VK_VERTEX_INPUT_RATE_VERTEX};
        attr(0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0);
        attr(1, 0, VK_FORMAT_R32G32_SFLOAT, 12);
        attr(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 20);
        attr(5, 0, VK_FORMAT_R32_SFLOAT, 24);
        attr(3, 0, VK_FORMAT_R32G32_SFLOAT, 28);
        attr(4, 0, VK_FORMAT_R32_SFLOAT, 36);
    }
    *binding_count = nb;
    *attr_count = na;
}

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
    for (int pass = 0; pass < 3; pass++) {
        for (size_t i = 5; i < count;) {
            const uint32_t op = words[i] & 0xFFFF, n = words[i] >> 16;
            if (n == 0 || i + n > count) return UINT64_MAX;
            if (pass == 0 && op == 15 && n > 3) { // OpEntryPoint model id "name" interface...
                size_t k = i + 3;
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
    free(copy);
    return m;
}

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
    if (size % 4) {
        refuse_override(dev, row, bytes, size, path, nullptr);
        return 0;
    }
    // Aligned for the validator whatever malloc gave.
    std::vector<uint32_t> words(size / 4);
    memcpy(words.data(), bytes, size);
    const rhi_shader_row *builtin =
        row >= 0 && rhi_shader_table[row].words ? &rhi_shader_table[row] : nullptr;
    char why[256];
    if (rhi_spirv_check_override(words.data(), words.size(), builtin ? builtin->words : nullptr,
                                 builtin ? builtin->size_bytes / 4 : 0, why, sizeof why) != 0) {
        refuse_override(dev, row, bytes, size, path, why);
        return 0;
    }
    if (row >= 0) dev->override_refused[row] = 0;
    *out = rhi_vk_create_shader_module(dev, bytes, size, path);
    *inputs = rhi_vk_spirv_input_locations(words.data(), words.size());
    return 1;
}

void rhi_withhold_shader_for_tests(const char *name)
{
    s_pipeline.withheld_shader.store(name);
}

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
            void *bytes = size > 0 && fseek(f, 0, SEEK_SET) == 0 ? malloc((size_t)size) : nullptr;
            const int read_whole = bytes && fread(bytes, 1, (size_t)size, f) == (size_t)size;
            fclose(f);
            if (read_whole) {
                VkShaderModule m = VK_NULL_HANDLE;
                const int used = override_module(dev, row, bytes, (size_t)size, path, &m, inputs);
                free(bytes);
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

static int rhi_vk_build_pipeline(rhi_device *dev, rhi_pipeline *p, VkPipeline *out_pipeline,
                                 VkPipelineLayout *out_layout)
{
    const rhi_pipeline_desc &d = p->desc;
    uint64_t vs_inputs, fs_inputs;
    VkShaderModule vs = stage_module(dev, p->vertex_words, p->vertex_word_count, d.vertex_shader,
                                     "(mod vert)", &vs_inputs);
    VkShaderModule fs = stage_module(dev, p->fragment_words, p->fragment_word_count,
                                     d.fragment_shader, "(mod frag)", &fs_inputs);
    auto drop_modules = [&] {
        if (vs) VK(vkDestroyShaderModule)(dev->device, vs, nullptr);
        if (fs) VK(vkDestroyShaderModule)(dev->device, fs, nullptr);
    };
    if (!vs || !fs) {
        drop_modules();
        return -1;
    }

    const uint32_t constant_values[6] = {s_pipeline.constants[0], s_pipeline.constants[1],
                                         s_pipeline.constants[2], s_pipeline.constants[3],
                                         s_pipeline.constants[4], d.stp_select};
    VkSpecializationMapEntry entries[6];
    for (uint32_t i = 0; i < 6; i++)
        entries[i] = {i, 4 * i, 4};
    VkSpecializationInfo specialization = {6, entries, sizeof constant_values, constant_values};
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        stages[i].module = i ? fs : vs;
        stages[i].pName = "main";
        stages[i].pSpecializationInfo = &specialization;
    }

    VkVertexInputBindingDescription bindings[2] = {};
    VkVertexInputAttributeDescription attrs[13] = {};
    uint32_t nb = 0, na = 0;
    rhi_vk_vertex_layout(&d, bindings, &nb, attrs, &na);
    // Locations the vertex shader does not read are left out: a layer warns about attributes
    // that no shader consumes.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < na; i++)
        if (vs_inputs & (1ull << attrs[i].location)) attrs[kept++] = attrs[i];
    na = kept;
    VkPipelineVertexInputStateCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vi.vertexBindingDescriptionCount = nb;
    vi.pVertexBindingDescriptions = nb ? bindings : nullptr;
    vi.vertexAttributeDescriptionCount = na;
    vi.pVertexAttributeDescriptions = na ? attrs : nullptr;

    VkPipelineInputAssemblyStateCreateInfo ia = {};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp = {};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = {};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.depthBiasEnable = d.depth_bias ? VK_TRUE : VK_FALSE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    const VkPipelineColorBlendAttachmentState blend =
        rhi_vk_blend_state(d.blend_mode, !d.color_writes_off);
    VkPipelineColorBlendStateCreateInfo cb = {};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    for (float &c : cb.blendConstants)
        c = 0.25f;
    VkPipelineDepthStencilStateCreateInfo ds = {};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    ds.depthTestEnable = d.depth_test ? VK_TRUE : VK_FALSE;
    ds.depthWriteEnable = d.depth_test && !d.depth_write_off ? VK_TRUE : VK_FALSE;
    ds.depthCompareOp = d.depth_always ? VK_COMPARE_OP_ALWAYS : VK_COMPARE_OP_LESS_OR_EQUAL;
    ds.stencilTestEnable = rhi_vk_stencil_state(d.stencil_mode, &ds.front) ? VK_TRUE : VK_FALSE;
    ds.back = ds.front;
    VkDynamicState dyn_states[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                    VK_DYNAMIC_STATE_DEPTH_BIAS};
    VkPipelineDynamicStateCreateInfo dyn = {};
    dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dyn.dynamicStateCount = d.depth_bias ? 3 : 2;
    dyn.pDynamicStates = dyn_states;

    VkPushConstantRange push = {};
    p->push_stages = 0;
    if (d.push_constant_size) {
        push.stageFlags = d.psx_vertex ? (VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT)
                          : d.ui_vertex ? VK_SHADER_STAGE_VERTEX_BIT
                                        : VK_SHADER_STAGE_FRAGMENT_BIT;
        push.size = d.push_constant_size;
        p->push_stages = push.stageFlags;
    }
    uint8_t kinds[7];
    const uint32_t nsets = rhi_vk_pipeline_sets(&d, kinds);
    if (nsets > dev->max_bound_sets) {
        fprintf(stderr, "[rhi/vk] pipeline needs %u descriptor sets, device allows %u\n", nsets,
                dev->max_bound_sets);
        drop_modules();
        return -1;
    }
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
    li.pPushConstantRanges = d.push_constant_size ? &push : nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (VK(vkCreatePipelineLayout)(dev->device, &li, nullptr, &layout) != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreatePipelineLayout failed\n");
        drop_modules();
        return -1;
    }
    VkGraphicsPipelineCreateInfo gi = {};
    gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dyn;
    gi.layout = layout;
    gi.renderPass = dev->rp_main_clear;
    gi.subpass = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult r =
        VK(vkCreateGraphicsPipelines)(dev->device, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline);
    drop_modules();
    if (r != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateGraphicsPipelines failed: %d\n", (int)r);
        VK(vkDestroyPipelineLayout)(dev->device, layout, nullptr);
        return -1;
    }
    *out_pipeline = pipeline;
    *out_layout = layout;
    return 0;
}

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

static rhi_pipeline *rhi_vk_create_pipeline(rhi_device *dev, const rhi_pipeline_desc *desc,
                                            const uint32_t *vw, size_t vn, const uint32_t *fw,
                                            size_t fn)
{
    if (!dev || !dev->device || !desc) return nullptr;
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
    if (rhi_vk_build_pipeline(dev, p, &p->pipeline, &p->layout) != 0) {
        free_pipeline_copies(p);
        return nullptr;
    }
    p->next = dev->pipelines;
    if (dev->pipelines) dev->pipelines->prev = p;
    dev->pipelines = p;
    return p;
}

rhi_pipeline *rhi_create_pipeline(rhi_device *dev, const rhi_pipeline_desc *desc)
{
    return rhi_vk_create_pipeline(dev, desc, nullptr, 0, nullptr, 0);
}

rhi_pipeline *rhi_create_pipeline_spirv(rhi_device *dev, const rhi_pipeline_desc *desc,
                                        const uint32_t *vertex_words, size_t vertex_word_count,
                                        const uint32_t *fragment_words, size_t fragment_word_count)
{
    return rhi_vk_create_pipeline(dev, desc, vertex_words, vertex_word_count, fragment_words,
                                  fragment_word_count);
}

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

int rhi_rebuild_pipelines(rhi_device *dev)
{
    if (!dev || !dev->device) return 0;
    VK(vkDeviceWaitIdle)(dev->device);
    int rebuilt = 0, failed = 0;
    for (rhi_pipeline *p = dev->pipelines; p; p = p->next) {
        VkPipeline pipeline;
        VkPipelineLayout layout;
        if (rhi_vk_build_pipeline(dev, p, &pipeline, &layout) != 0) {
            failed++;
            continue;
        }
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
