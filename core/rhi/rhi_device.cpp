// core/rhi/rhi_device.cpp: the device, windowed or headless: the instance with the validation
// layer when installed, the device pick, the per-frame objects, the samplers, set layouts and
// descriptor pool, the memory log, one-shot command buffers, and rhi_destroy.
#include "core/rhi/rhi_vulkan_internal.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include <SDL.h>
#include <SDL_vulkan.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds and tears down the Vulkan device that the renderer shares. Creation runs in a fixed
// order: loader, instance, surface, physical and logical device, swapchain or headless size,
// render passes, then command buffers, synchronization objects and descriptor layouts. Small
// functions make the choices from plain facts, so they need no device. Handles are null until made
// and are set back to null on failure, which lets rhi_destroy clean up after a creation that
// stopped halfway. The counters in the shared state outlive any one device.
rhi_vk_shared_state rhi_vk_shared;

// Returns the result unchanged, so a call can be wrapped inside a condition. The extension is cut
// from the file name: "rhi_device.cpp" is printed as core/rhi/rhi_device, followed by the line.
VkResult rhi_vk_report(VkResult r, const char *call, const char *file, int line)
{
    if (r != VK_SUCCESS) {
        const char *dot = strrchr(file, '.');
        const int stem = dot ? (int)(dot - file) : (int)strlen(file);
        fprintf(stderr, "[rhi/vk] %s failed: VkResult=%d (core/rhi/%.*s:%d)\n", call, (int)r, stem,
                file, line);
    }
    return r;
}

// A switch value is on when set, non-empty and not beginning with '0'.
static int switch_on(const char *value)
{
    return value && value[0] && value[0] != '0';
}

// ---------------------------------------------------------------------------------------------
// Choices over device facts

int rhi_vk_device_score(VkPhysicalDeviceType type)
{
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return 0;
    default:
        return 1;
    }
}

// Finds the first queue family that can draw and, for a window, also present. The renderer uses
// one queue for both, so a device with those abilities in separate families gives -1. Headless
// devices ignore can_present, which may then be null.
int rhi_vk_first_family(const VkQueueFamilyProperties *families, const VkBool32 *can_present,
                        uint32_t count, int windowed)
{
    for (uint32_t i = 0; i < count; i++) {
        if (!(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
        if (windowed && !(can_present && can_present[i])) continue;
        return (int)i;
    }
    return -1;
}

// Takes the highest score among devices with a usable family. Scores of 3, 4, 4 give index 1: the
// comparison is strict, so the first of equals wins.
int rhi_vk_choose_device(const rhi_vk_device_facts *facts, uint32_t count, int windowed)
{
    // Starting below 0 lets a CPU device, which scores 0, be chosen when it is alone.
    int best = -1, best_score = -1;
    for (uint32_t i = 0; i < count; i++) {
        if (facts[i].family < 0) continue;
        const int score = rhi_vk_device_score(facts[i].type);
        if (score > best_score) {
            best = (int)i;
            best_score = score;
        }
    }
    if (best < 0)
        fprintf(stderr, "[rhi/vk] no device with a graphics%s queue\n", windowed ? "+present" : "");
    return best;
}

void rhi_vk_driver_text(uint32_t vendor_id, uint32_t v, char *out, size_t cap)
{
    if (vendor_id == 0x10DE)
        snprintf(out, cap, "%u.%u.%u.%u", (v >> 22) & 0x3FF, (v >> 14) & 0xFF, (v >> 6) & 0xFF,
                 v & 0x3F);
    else
        snprintf(out, cap, "%u.%u.%u", VK_API_VERSION_MAJOR(v), VK_API_VERSION_MINOR(v),
                 VK_API_VERSION_PATCH(v));
}

// A present_timing text that is set decides alone, so "0" turns timing off even when one of the
// other switches is on. Otherwise either of the other two turns it on.
int rhi_vk_timing_wanted(const char *present_timing, const char *pace_flip_log,
                         const char *eager_lattice)
{
    if (present_timing && present_timing[0]) return switch_on(present_timing);
    return switch_on(pace_flip_log) || switch_on(eager_lattice);
}

// Logs the decision and returns it: timing needs both extensions as well as the wish for it.
int rhi_vk_timing_line(int has_present_id, int has_present_wait, int wanted)
{
    const int enabled = wanted && has_present_id && has_present_wait;
    tindrel_log_line(TD_LOG_INFO, "[rhi/vk] display timing: present_id %s, present_wait %s -> %s\n",
            has_present_id ? "available" : "absent", has_present_wait ? "available" : "absent",
            enabled ? "ENABLED (costs pacing; measurement runs only)" : "off");
    return enabled;
}

// ---------------------------------------------------------------------------------------------
// Instance and device

static VKAPI_ATTR VkBool32 VKAPI_CALL rhi_vk_debug_callback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT *data, void *user)
{
    if (severity & (VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT))
        fprintf(stderr, "[rhi/vk] validation: %s\n", data && data->pMessage ? data->pMessage : "");
    return VK_FALSE;
}

static void rhi_vk_log_memory(VkPhysicalDevice physical)
{
    VkPhysicalDeviceMemoryProperties mp;
    VK(vkGetPhysicalDeviceMemoryProperties)(physical, &mp);
    // Shifting by 20 turns bytes into MiB, so a heap of 8589934592 bytes prints as 8192.
    for (uint32_t i = 0; i < mp.memoryHeapCount; i++)
        tindrel_log_line(TD_LOG_INFO, "[rhi/vk] memory heap %u: %llu MiB flags %x\n", i,
                (unsigned long long)(mp.memoryHeaps[i].size >> 20), mp.memoryHeaps[i].flags);
    for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
        tindrel_log_line(TD_LOG_INFO, "[rhi/vk] memory type %u: flags %x heap %u\n", i,
                mp.memoryTypes[i].propertyFlags, mp.memoryTypes[i].heapIndex);
}

static int has_extension(const VkExtensionProperties *exts, uint32_t n, const char *name)
{
    for (uint32_t i = 0; i < n; i++)
        if (strcmp(exts[i].extensionName, name) == 0) return 1;
    return 0;
}

// Chooses the physical device, records its facts in dev, and creates the logical device with just
// the features and extensions in use. Needs the instance functions loaded and, for a window, the
// surface made, as presentation support is asked per surface. Returns 0 on failure and leaves what
// was made to rhi_destroy.
static int rhi_vk_pick_device(rhi_device *dev)
{
    uint32_t n = 0;
    VK(vkEnumeratePhysicalDevices)(dev->instance, &n, nullptr);
    if (n == 0) {
        fprintf(stderr, "[rhi/vk] no Vulkan physical devices\n");
        return 0;
    }
    VkPhysicalDevice *phys = (VkPhysicalDevice *)calloc(n, sizeof *phys);
    rhi_vk_device_facts *facts = (rhi_vk_device_facts *)calloc(n, sizeof *facts);
    if (!phys || !facts) {
        free(phys);
        free(facts);
        fprintf(stderr, "[rhi/vk] no Vulkan physical devices\n");
        return 0;
    }
    VK(vkEnumeratePhysicalDevices)(dev->instance, &n, phys);
    const int windowed = !dev->headless;
    for (uint32_t i = 0; i < n; i++) {
        VkPhysicalDeviceProperties p;
        VK(vkGetPhysicalDeviceProperties)(phys[i], &p);
        facts[i].type = p.deviceType;
        uint32_t nf = 0;
        VK(vkGetPhysicalDeviceQueueFamilyProperties)(phys[i], &nf, nullptr);
        // Asks for at least one element, as calloc of zero may return null and would look like a
        // shortage of memory.
        VkQueueFamilyProperties *fam = (VkQueueFamilyProperties *)calloc(nf ? nf : 1, sizeof *fam);
        VkBool32 *present = (VkBool32 *)calloc(nf ? nf : 1, sizeof *present);
        // A device whose families cannot be read keeps -1, and rhi_vk_choose_device passes over
        // it.
        facts[i].family = -1;
        if (fam && present) {
            VK(vkGetPhysicalDeviceQueueFamilyProperties)(phys[i], &nf, fam);
            // The support flags stay zero when headless: there is no surface to ask about.
            for (uint32_t f = 0; windowed && f < nf; f++)
                VK(vkGetPhysicalDeviceSurfaceSupportKHR)(phys[i], f, dev->surface, &present[f]);
            facts[i].family = rhi_vk_first_family(fam, present, nf, windowed);
        }
        free(fam);
        free(present);
    }
    const int pick = rhi_vk_choose_device(facts, n, windowed);
    if (pick < 0) {
        free(phys);
        free(facts);
        return 0;
    }
    dev->physical = phys[pick];
    dev->gfx_family = (uint32_t)facts[pick].family;
    free(phys);
    free(facts);

    VkPhysicalDeviceProperties props;
    VK(vkGetPhysicalDeviceProperties)(dev->physical, &props);
    snprintf(dev->gpu_name, sizeof dev->gpu_name, "%s", props.deviceName);
    rhi_vk_driver_text(props.vendorID, props.driverVersion, dev->driver_version,
                       sizeof dev->driver_version);
    dev->cpu_device = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;

    VkFormatProperties fp;
    // Prefers 32-bit float depth with stencil and falls back to 24-bit. Vulkan requires a device
    // to support at least one of the two as a depth-stencil attachment, so the second test settles
    // it.
    VK(vkGetPhysicalDeviceFormatProperties)(dev->physical, VK_FORMAT_D32_SFLOAT_S8_UINT, &fp);
    if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) {
        dev->depth_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    } else {
        VK(vkGetPhysicalDeviceFormatProperties)(dev->physical, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
        dev->depth_format =
            (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
                ? VK_FORMAT_D24_UNORM_S8_UINT
                : VK_FORMAT_D32_SFLOAT_S8_UINT;
    }

    VkPhysicalDeviceFeatures offered, enabled;
    VK(vkGetPhysicalDeviceFeatures)(dev->physical, &offered);
    // Features are enabled only where offered, because asking for an unsupported one makes
    // vkCreateDevice fail. The flags kept in dev record what was granted.
    memset(&enabled, 0, sizeof enabled);
    enabled.depthBiasClamp = offered.depthBiasClamp;
    enabled.shaderFloat64 = offered.shaderFloat64;
    dev->depth_bias_clamp = offered.depthBiasClamp != 0;
    dev->shader_float64 = offered.shaderFloat64 != 0;

    uint32_t ne = 0;
    VK(vkEnumerateDeviceExtensionProperties)(dev->physical, nullptr, &ne, nullptr);
    VkExtensionProperties *exts = (VkExtensionProperties *)calloc(ne ? ne : 1, sizeof *exts);
    if (exts)
        VK(vkEnumerateDeviceExtensionProperties)(dev->physical, nullptr, &ne, exts);
    else
        ne = 0;
    const int has_id = has_extension(exts, ne, "VK_KHR_present_id");
    const int has_wait = has_extension(exts, ne, "VK_KHR_present_wait");
    const int has_maintenance4 = has_extension(exts, ne, "VK_KHR_maintenance4");
    free(exts);
    const int wanted = rhi_vk_timing_wanted(env_switch_text(ENV_PRESENT_TIMING),
                                            env_switch_text(ENV_PACE_FLIP_LOG),
                                            env_switch_text(ENV_EAGER_LATTICE));
    const int timing = rhi_vk_timing_line(has_id, has_wait, wanted);

    // Four entries are exactly enough: the swapchain, the two timing extensions and maintenance4.
    // Another extension needs a larger array.
    const char *ext_names[4];
    uint32_t ext_count = 0;
    VkPhysicalDevicePresentIdFeaturesKHR id_features = {};
    id_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR;
    id_features.presentId = VK_TRUE;
    VkPhysicalDevicePresentWaitFeaturesKHR wait_features = {};
    wait_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR;
    wait_features.presentWait = VK_TRUE;
    // The feature structures form a linked list through pNext. They are locals of this function,
    // so the list is valid only until it returns, which covers vkCreateDevice.
    wait_features.pNext = &id_features;
    const void *chain = nullptr;
    // A headless device shows nothing, so it takes neither the swapchain nor the timing extensions
    // that depend on it.
    if (windowed) {
        ext_names[ext_count++] = "VK_KHR_swapchain";
        if (timing) {
            ext_names[ext_count++] = "VK_KHR_present_id";
            ext_names[ext_count++] = "VK_KHR_present_wait";
            chain = &wait_features;
            dev->present_id_enabled = 1;
        }
    }
    // Relaxed interface matching: the built-in programs pair vertex stages with fragment
    // stages that leave some of their outputs unread, which a Vulkan 1.2 device without
    // maintenance4 reports as a performance warning on every such pipeline.
    VkPhysicalDeviceMaintenance4FeaturesKHR m4 = {};
    m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES_KHR;
    if (has_maintenance4) {
        // An extension can be listed while its feature is off, so the feature is queried too. The
        // query fills m4, and the same structure then serves as the request to enable it.
        VkPhysicalDeviceFeatures2 f2 = {};
        f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        f2.pNext = &m4;
        VK(vkGetPhysicalDeviceFeatures2)(dev->physical, &f2);
        if (m4.maintenance4) {
            // Linked in front of the timing structures only after the query, which needed m4 to
            // end its own chain.
            m4.pNext = (void *)chain;
            chain = &m4;
            ext_names[ext_count++] = "VK_KHR_maintenance4";
        }
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = dev->gfx_family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    di.pNext = chain;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = ext_count;
    di.ppEnabledExtensionNames = ext_count ? ext_names : nullptr;
    di.pEnabledFeatures = &enabled;
    const VkResult r = VK(vkCreateDevice)(dev->physical, &di, nullptr, &dev->device);
    if (r != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateDevice failed: %d\n", (int)r);
        // A null device makes rhi_destroy skip the device's objects and release just the surface,
        // messenger and instance.
        dev->device = VK_NULL_HANDLE;
        dev->present_id_enabled = 0;
        return 0;
    }
    return 1;
}

// Makes the two samplers, the three set layouts and the descriptor pool, in that order, stopping
// at the first failure. A handle whose creation failed is put back to null, since its value is not
// to be relied on and rhi_destroy tests it.
static int rhi_vk_create_samplers_and_layouts(rhi_device *dev)
{
    VkSamplerCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = VK_FILTER_NEAREST;
    si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.minLod = 0.0f;
    // A maximum level of 0 keeps sampling on the base image, whatever mipmaps a texture has.
    si.maxLod = 0.0f;
    if (VK(vkCreateSampler)(dev->device, &si, nullptr, &dev->sampler_nearest) != VK_SUCCESS) {
        dev->sampler_nearest = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateSampler failed\n");
        return 0;
    }
    // The linear sampler reuses the structure, so it differs from the nearest one in its two
    // filters alone.
    si.magFilter = VK_FILTER_LINEAR;
    si.minFilter = VK_FILTER_LINEAR;
    if (VK(vkCreateSampler)(dev->device, &si, nullptr, &dev->sampler_linear) != VK_SUCCESS) {
        dev->sampler_linear = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateSampler (linear) failed\n");
        return 0;
    }

    VkDescriptorSetLayoutBinding tb = {};
    tb.binding = 0;
    tb.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    tb.descriptorCount = 1;
    tb.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &tb;
    if (VK(vkCreateDescriptorSetLayout)(dev->device, &li, nullptr, &dev->texture_layout) !=
        VK_SUCCESS) {
        dev->texture_layout = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateDescriptorSetLayout failed\n");
        return 0;
    }
    VkDescriptorSetLayoutBinding ub[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        ub[i].binding = i;
        // Dynamic descriptors let one set serve all blocks of a uniform buffer, with the block
        // chosen by an offset at bind time.
        ub[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        ub[i].descriptorCount = 1;
        ub[i].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    li.bindingCount = 2;
    li.pBindings = ub;
    if (VK(vkCreateDescriptorSetLayout)(dev->device, &li, nullptr, &dev->ubo_layout) !=
        VK_SUCCESS) {
        dev->ubo_layout = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateDescriptorSetLayout (ubo) failed\n");
        return 0;
    }
    // Still points at ub, so the layout takes just its first entry: binding 0, seen by both shader
    // stages.
    li.bindingCount = 1;
    if (VK(vkCreateDescriptorSetLayout)(dev->device, &li, nullptr, &dev->ubo1_layout) !=
        VK_SUCCESS) {
        dev->ubo1_layout = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateDescriptorSetLayout (ubo1) failed\n");
        return 0;
    }

    VkPhysicalDeviceProperties props;
    VK(vkGetPhysicalDeviceProperties)(dev->physical, &props);
    // Kept for rhi_vk_ubo_stride, which spaces uniform blocks so that each starts at a permitted
    // offset.
    dev->ubo_alignment = props.limits.minUniformBufferOffsetAlignment
                             ? props.limits.minUniformBufferOffsetAlignment
                             : 256;
    dev->max_bound_sets = props.limits.maxBoundDescriptorSets;

    // Room for 4096 textures and 64 uniform descriptors. A uniform object uses three of the
    // latter, two in its pair set and one in its single set, so 21 objects take 63. maxSets is the
    // sum of both, enough even if each set held one descriptor.
    const VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4096},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 64},
    };
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without this flag sets could not be freed singly, as rhi_destroy_ubo does.
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = 4160;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    if (VK(vkCreateDescriptorPool)(dev->device, &pi, nullptr, &dev->descriptor_pool) !=
        VK_SUCCESS) {
        dev->descriptor_pool = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateDescriptorPool failed\n");
        return 0;
    }
    return 1;
}

// Gives null on failure, after VK_REPORT has printed it; rhi_vk_create stores the result without
// testing it.
VkSemaphore rhi_vk_make_semaphore(rhi_device *dev)
{
    VkSemaphoreCreateInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore s = VK_NULL_HANDLE;
    if (VK_REPORT(vkCreateSemaphore, dev->device, &si, nullptr, &s) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return s;
}

// Starts signalled so that the first wait on it returns at once, before any work has been
// submitted with it.
VkFence rhi_vk_make_signalled_fence(rhi_device *dev)
{
    VkFenceCreateInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence f = VK_NULL_HANDLE;
    if (VK_REPORT(vkCreateFence, dev->device, &fi, nullptr, &f) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return f;
}

// Takes one set from the shared pool. A null result means the pool could not supply it; nothing is
// printed here, so the caller reports it.
VkDescriptorSet rhi_vk_alloc_set(rhi_device *dev, VkDescriptorSetLayout layout)
{
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = dev->descriptor_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (VK(vkAllocateDescriptorSets)(dev->device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    return set;
}

// Does the work for both public create functions. Failures before the instance call just free the
// record; from there on they go through rhi_destroy, which copes with whatever part exists. Width
// and height are read only when headless.
static rhi_device *rhi_vk_create(SDL_Window *window, const char *application_name, int headless,
                                 uint32_t width, uint32_t height, int vsync_mode)
{
    rhi_device *dev = (rhi_device *)calloc(1, sizeof *dev);
    if (!dev) return nullptr;
    dev->window = window;
    dev->headless = (uint8_t)(headless != 0);
    dev->vsync_mode = vsync_mode;
    dev->next_present_id = 1;

    // Must come first: Vulkan functions are reached through pointers, and none is set until the
    // loader library has been found.
    if (volkInitialize() != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] volkInitialize failed — no Vulkan loader found\n");
        free(dev);
        return nullptr;
    }

    const char *extensions[16];
    uint32_t ext_count = 0;
    if (!dev->headless) {
        unsigned int n = 0;
        // The first call asks for the count, the second for the names. The limit of 15 keeps one
        // of the 16 entries free for the debug extension added below.
        if (!SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr) || n > 15 ||
            !SDL_Vulkan_GetInstanceExtensions(window, &n, extensions)) {
            fprintf(stderr, "[rhi/vk] SDL_Vulkan_GetInstanceExtensions failed: %s\n",
                    n > 15 ? "too many extensions" : SDL_GetError());
            free(dev);
            return nullptr;
        }
        ext_count = n;
    }
    int validation = 0;
    uint32_t nl = 0;
    VK(vkEnumerateInstanceLayerProperties)(&nl, nullptr);
    VkLayerProperties *layers = (VkLayerProperties *)calloc(nl ? nl : 1, sizeof *layers);
    // Accepts positive results too: VK_INCOMPLETE still delivers usable entries. The array is
    // zeroed, so entries left unfilled compare as empty names.
    if (layers && VK(vkEnumerateInstanceLayerProperties)(&nl, layers) >= 0) {
        for (uint32_t i = 0; i < nl; i++)
            if (strcmp(layers[i].layerName, "VK_LAYER_KHRONOS_validation") == 0) validation = 1;
    }
    free(layers);
    if (validation) extensions[ext_count++] = "VK_EXT_debug_utils";
    const char *layer_name = "VK_LAYER_KHRONOS_validation";

    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = application_name ? application_name : "tindrel";
    app.applicationVersion = VK_MAKE_API_VERSION(0, 0, 1, 0);
    app.pEngineName = "tindrel-rhi";
    app.engineVersion = VK_MAKE_API_VERSION(0, 0, 1, 0);
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ii.pApplicationInfo = &app;
    // Validation turns itself on wherever the layer is installed; there is no separate switch for
    // it here.
    ii.enabledLayerCount = validation ? 1 : 0;
    ii.ppEnabledLayerNames = validation ? &layer_name : nullptr;
    ii.enabledExtensionCount = ext_count;
    ii.ppEnabledExtensionNames = ext_count ? extensions : nullptr;
    const VkResult ir = VK(vkCreateInstance)(&ii, nullptr, &dev->instance);
    if (ir != VK_SUCCESS) {
        fprintf(stderr, "[rhi/vk] vkCreateInstance failed: %d\n", (int)ir);
        dev->instance = VK_NULL_HANDLE;
        rhi_destroy(dev);
        return nullptr;
    }
    if (validation) {
        // Extension functions have to be looked up through the instance. A missing one just leaves
        // the layer without this callback.
        PFN_vkCreateDebugUtilsMessengerEXT create = (PFN_vkCreateDebugUtilsMessengerEXT)VK(
            vkGetInstanceProcAddr)(dev->instance, "vkCreateDebugUtilsMessengerEXT");
        if (create) {
            VkDebugUtilsMessengerCreateInfoEXT mi = {};
            mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                             VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                             VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
            mi.pfnUserCallback = rhi_vk_debug_callback;
            if (create(dev->instance, &mi, nullptr, &dev->messenger) != VK_SUCCESS)
                dev->messenger = VK_NULL_HANDLE;
        }
        tindrel_log_line(TD_LOG_INFO, "[rhi/vk] validation layer enabled\n");
    }
    // Loads the functions that need an instance. The device search below calls them, so it cannot
    // move above this line.
    volkLoadInstance(dev->instance);

    if (!dev->headless && !SDL_Vulkan_CreateSurface(window, dev->instance, &dev->surface)) {
        dev->surface = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] SDL_Vulkan_CreateSurface failed: %s\n", SDL_GetError());
        rhi_destroy(dev);
        return nullptr;
    }
    if (!rhi_vk_pick_device(dev)) {
        rhi_destroy(dev);
        return nullptr;
    }
    // Replaces the device functions with pointers fetched from this device, which avoids the
    // loader's dispatch. The pointers are global, so they belong to the device loaded last.
    volkLoadDevice(dev->device);
    VK(vkGetDeviceQueue)(dev->device, dev->gfx_family, 0, &dev->gfx_queue);
    if (dev->headless) {
        dev->color_format = VK_FORMAT_B8G8R8A8_UNORM;
        // No swapchain images, so the loop that makes render_done semaphores runs zero times. A
        // size of 0 becomes 1 just below, as Vulkan images cannot have an empty extent.
        dev->image_count = 0;
        dev->width = width ? width : 1;
        dev->height = height ? height : 1;
        memset(dev->images, 0, sizeof dev->images);
        memset(dev->image_fences, 0, sizeof dev->image_fences);
    } else if (!rhi_vk_create_swapchain(dev)) {
        rhi_destroy(dev);
        return nullptr;
    }

    // Comes after the colour format and size are settled, by the swapchain or by the headless
    // branch. Stage images are made for windows alone.
    if (!rhi_vk_create_render_passes(dev) || !rhi_vk_create_offscreen(dev) ||
        (!dev->headless && !rhi_vk_create_stage_images(dev))) {
        rhi_destroy(dev);
        return nullptr;
    }

    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets each command buffer be reset and recorded again on its own, without resetting the whole
    // pool.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = dev->gfx_family;
    if (VK(vkCreateCommandPool)(dev->device, &pi, nullptr, &dev->command_pool) != VK_SUCCESS) {
        dev->command_pool = VK_NULL_HANDLE;
        fprintf(stderr, "[rhi/vk] vkCreateCommandPool failed\n");
        rhi_destroy(dev);
        return nullptr;
    }
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = dev->command_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = RHI_FRAMES;
    if (VK(vkAllocateCommandBuffers)(dev->device, &ai, dev->cmd) != VK_SUCCESS) {
        memset(dev->cmd, 0, sizeof dev->cmd);
        fprintf(stderr, "[rhi/vk] vkAllocateCommandBuffers failed\n");
        rhi_destroy(dev);
        return nullptr;
    }

    tindrel_log_line(TD_LOG_INFO, "[rhi/vk] frames in flight = %d\n", RHI_FRAMES);
    // Each frame in flight has its own semaphore and fence, so the CPU can prepare one frame while
    // the GPU works on another.
    for (int i = 0; i < RHI_FRAMES; i++) {
        dev->img_avail[i] = rhi_vk_make_semaphore(dev);
        dev->in_flight[i] = rhi_vk_make_signalled_fence(dev);
    }
    // One per swapchain image rather than per frame: presentation may still be waiting on a
    // semaphore until its image is acquired again.
    for (uint32_t i = 0; i < dev->image_count; i++)
        dev->render_done[i] = rhi_vk_make_semaphore(dev);

    // Same pool and level as the frame buffers; just the count changes.
    ai.commandBufferCount = RHI_STAGES;
    if (VK(vkAllocateCommandBuffers)(dev->device, &ai, dev->stage_cmd) != VK_SUCCESS) {
        memset(dev->stage_cmd, 0, sizeof dev->stage_cmd);
        fprintf(stderr, "[rhi/vk] vkAllocateCommandBuffers (present step) failed\n");
        rhi_destroy(dev);
        return nullptr;
    }
    for (int i = 0; i < RHI_STAGES; i++) {
        dev->pimg_avail[i] = rhi_vk_make_semaphore(dev);
        dev->pfence[i] = rhi_vk_make_signalled_fence(dev);
    }

    if (!rhi_vk_create_samplers_and_layouts(dev)) {
        rhi_destroy(dev);
        return nullptr;
    }
    rhi_vk_create_gpu_timers(dev);

    rhi_vk_log_memory(dev->physical);
    const char *balloon = env_switch_text(ENV_RHI_BALLOON);
    // Runs last, after the device's own objects are made. rhi_destroy frees the allocations listed
    // in dev->balloon.
    if (balloon && balloon[0]) rhi_vk_balloon(dev, balloon);

    tindrel_log_line(TD_LOG_INFO, "[rhi/vk] device='%s'%s format=%d %ux%u images=%u\n", dev->gpu_name,
            dev->headless ? " (headless)" : "", (int)dev->color_format, dev->width, dev->height,
            dev->image_count);
    return dev;
}

// The zero width and height are placeholders, as a windowed device does not read them.
rhi_device *rhi_create(SDL_Window *window, const char *application_name, int vsync_mode)
{
    rhi_claim_display();
    return rhi_vk_create(window, application_name, 0, 0, 0, vsync_mode);
}

// Passes no window, which rules out surface, swapchain and stage images, and -1 as the vsync mode.
rhi_device *rhi_create_headless(const char *application_name, uint32_t width, uint32_t height)
{
    rhi_claim_display();
    return rhi_vk_create(nullptr, application_name, 1, width, height, -1);
}

// Releases what rhi_vk_create made, in an order where nothing is destroyed before the objects that
// depend on it. Buffers and uniform objects owned by callers keep a pointer to the device, so they
// have to be destroyed before this call. The ring counters are printed on request even for a null
// device.
void rhi_destroy(rhi_device *dev)
{
    if (env_switch_on(ENV_RING_GEN_DBG))
        fprintf(
            stderr,
            "[rhi/vk] ring generations: bumps %llu overflows %llu slot requests %llu binds %llu\n",
            (unsigned long long)rhi_vk_shared.ring_bumps,
            (unsigned long long)rhi_vk_shared.ring_overflows,
            (unsigned long long)rhi_vk_shared.ring_slot_requests,
            (unsigned long long)rhi_vk_shared.ring_binds);
    if (!dev) return;
    // Waiting for the device could block on that frame, and destroying it would pull objects from
    // under the driver, so the record and its handles are left in place.
    if (rhi_late_frames_running()) {
        fprintf(stderr, "[rhi/vk] a frame past its GPU budget is still in the driver: the device is "
                        "left to the process exit\n");
        return;
    }
    if (const int running = rhi_pipeline_builds_running()) {
        // A driver call still uses the device, its render pass and layouts: destroying any of
        // them under it is undefined. The process exit takes them back.
        fprintf(stderr,
                "[rhi/vk] %d pipeline build(s) still in the driver: the device is left to the "
                "process exit\n",
                running);
        return;
    }
    VkDevice d = dev->device;
    if (d) {
        // Vulkan forbids destroying objects the GPU still uses, so everything below relies on this
        // wait.
        VK(vkDeviceWaitIdle)(d);
        for (int i = 0; i < dev->balloon_count; i++)
            VK(vkFreeMemory)(d, dev->balloon[i], nullptr);
        dev->balloon_count = 0;

        // These buffers are children of the device and must go before it. Those never created are
        // null, which rhi_destroy_buffer accepts.
        rhi_destroy_buffer(dev, dev->screen_readback);
        for (int i = 0; i < RHI_FRAMES; i++) {
            rhi_destroy_buffer(dev, dev->frame_capture[i].buffer);
            rhi_destroy_buffer(dev, dev->target_capture[i].buffer);
        }
        rhi_vk_destroy_swapchain_resources(dev);

        const VkRenderPass passes[4] = {dev->rp_main_clear, dev->rp_main_load, dev->rp_rt,
                                        dev->rp_rt_ds};
        for (VkRenderPass rp : passes)
            if (rp) VK(vkDestroyRenderPass)(d, rp, nullptr);
        // Destroying the pool also frees the sets allocated from it, so they are not released one
        // by one.
        if (dev->descriptor_pool) VK(vkDestroyDescriptorPool)(d, dev->descriptor_pool, nullptr);
        if (dev->texture_layout) VK(vkDestroyDescriptorSetLayout)(d, dev->texture_layout, nullptr);
        if (dev->ubo_layout) VK(vkDestroyDescriptorSetLayout)(d, dev->ubo_layout, nullptr);
        if (dev->ubo1_layout) VK(vkDestroyDescriptorSetLayout)(d, dev->ubo1_layout, nullptr);
        if (dev->sampler_nearest) VK(vkDestroySampler)(d, dev->sampler_nearest, nullptr);
        if (dev->sampler_linear) VK(vkDestroySampler)(d, dev->sampler_linear, nullptr);

        for (int i = 0; i < RHI_STAGES; i++) {
            if (dev->pimg_avail[i]) VK(vkDestroySemaphore)(d, dev->pimg_avail[i], nullptr);
            if (dev->pfence[i]) VK(vkDestroyFence)(d, dev->pfence[i], nullptr);
        }
        for (int i = 0; i < RHI_FRAMES; i++) {
            if (dev->img_avail[i]) VK(vkDestroySemaphore)(d, dev->img_avail[i], nullptr);
            if (dev->in_flight[i]) VK(vkDestroyFence)(d, dev->in_flight[i], nullptr);
            if (dev->gpu_qp[i]) VK(vkDestroyQueryPool)(d, dev->gpu_qp[i], nullptr);
        }
        // Takes the frame and stage command buffers with it.
        if (dev->command_pool) VK(vkDestroyCommandPool)(d, dev->command_pool, nullptr);
        VK(vkDestroyDevice)(d, nullptr);
    }
    // Surface and messenger belong to the instance, so they go before it, and the surface goes
    // after the swapchain that used it. This part also runs when no logical device was made.
    if (dev->instance) {
        if (dev->surface) VK(vkDestroySurfaceKHR)(dev->instance, dev->surface, nullptr);
        if (dev->messenger) {
            PFN_vkDestroyDebugUtilsMessengerEXT destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)VK(
                vkGetInstanceProcAddr)(dev->instance, "vkDestroyDebugUtilsMessengerEXT");
            if (destroy) destroy(dev->instance, dev->messenger, nullptr);
        }
        VK(vkDestroyInstance)(dev->instance, nullptr);
    }
    free(dev);
}

void rhi_wait_idle(rhi_device *dev)
{
    // Skips the wait while a late frame is pending, so returning from here does not by itself
    // prove that the GPU is idle.
    if (dev && dev->device && !rhi_vk_late_frame_pending(dev)) VK(vkDeviceWaitIdle)(dev->device);
}

// Allocates and opens a command buffer for work submitted once. Pass a non-null result to
// rhi_vk_end_one_shot, which submits and frees it; null means the allocation failed and there is
// nothing to end.
VkCommandBuffer rhi_vk_begin_one_shot(rhi_device *dev)
{
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = dev->command_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (VK(vkAllocateCommandBuffers)(dev->device, &ai, &cmd) != VK_SUCCESS) return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK(vkBeginCommandBuffer)(cmd, &bi);
    return cmd;
}

// Submits the buffer and blocks until the queue is empty, so the results are ready on return when
// the submission succeeded. The wait covers earlier work on the queue too, which makes this costly
// inside a frame.
void rhi_vk_end_one_shot(rhi_device *dev, VkCommandBuffer cmd)
{
    VK(vkEndCommandBuffer)(cmd);
    VkSubmitInfo si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    VK_REPORT(vkQueueSubmit, dev->gfx_queue, 1, &si, VK_NULL_HANDLE);
    // The buffer may not be freed while the GPU is executing it. The wait also stands in for a
    // fence, as none is passed to the submit.
    VK(vkQueueWaitIdle)(dev->gfx_queue);
    VK(vkFreeCommandBuffers)(dev->device, dev->command_pool, 1, &cmd);
}
