// The device: construction and teardown on lavapipe, the device pick, driver text and
// display-timing choices over tables, the headless frame, the balloon, and rhi-probe.
#include "tests/core/rhi/rhi_test_support.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>

// lavapipe: one CPU device, one heap, one memory type with flags 0xF.
TEST(RhiDevice, HeadlessConstructionOnLavapipe)
{
    // The callback runs with the device alive, and the string it leaves behind is searched below
    // for the lines logged meanwhile.
    const std::string out = with_device(640, 480, [](rhi_device *dev) {
        // The full name is matched, LLVM version and vector width included, so a machine with
        // another lavapipe build or another SIMD width fails here without any change in the code
        // under test.
        EXPECT_STREQ(rhi_device_name(dev), "llvmpipe (LLVM 15.0.6, 256 bits)");
        EXPECT_EQ(rhi_is_software_device(dev), 1);
        EXPECT_EQ(rhi_is_headless(dev), 1);
        EXPECT_EQ(rhi_has_shader_float64(dev), 1);
        EXPECT_GE(rhi_max_image_dimension(dev), 4096u);
        EXPECT_STRNE(rhi_driver_version(dev), "unknown");
        // A headless device never sets its present mode: code 0 is IMMEDIATE.
        EXPECT_STREQ(rhi_present_mode_name(dev), "immediate");
        EXPECT_EQ(rhi_is_vsync(dev), 0);
        // The two vsync getters answer differently without a swapchain: rhi_is_vsync gives a plain
        // 0, while rhi_get_vsync gives -1, the same value it has for a null device.
        EXPECT_EQ(rhi_get_vsync(dev), -1);
        EXPECT_EQ(rhi_swapchain_image_count(dev), 0u);
        // Both start at 0, so 640 and 480 can only have come from the call.
        uint32_t w = 0, h = 0;
        rhi_swapchain_size(dev, &w, &h);
        EXPECT_EQ(w, 640u);
        EXPECT_EQ(h, 480u);
        rhi_imgui_info info;
        EXPECT_FALSE(rhi_imgui_init_info(dev, &info));
        EXPECT_FALSE(dev->present_id_enabled);
        EXPECT_EQ(dev->stage_images[0], VK_NULL_HANDLE);
        // The uniform stride is rounded up to this alignment: with 16, a block of 100 bytes takes
        // 112.
        EXPECT_EQ(dev->ubo_alignment, 16u);
    });
    EXPECT_EQ(count_lines(out, "[rhi/vk] validation layer enabled"), 1) << out;
    EXPECT_EQ(count_lines(out, "[rhi/vk] frames in flight = 2"), 1) << out;
    // Only the start of the line is matched; what follows the colon is left open.
    EXPECT_EQ(count_lines(out, "[rhi/vk] memory heap 0: "), 1) << out;
    EXPECT_EQ(count_lines(out, "[rhi/vk] memory type 0: flags f heap 0"), 1) << out;
    EXPECT_EQ(
        count_lines(out, "[rhi/vk] display timing: present_id absent, present_wait absent -> off"),
        1)
        << out;
    EXPECT_EQ(count_lines(out, "[rhi/vk] device='llvmpipe (LLVM 15.0.6, 256 bits)' (headless) "
                               "format=44 640x480 images=0"),
              1)
        << out;
}

TEST(RhiDevice, NullDeviceGettersGiveTheirDefaults)
{
    // Strings come back as text and not as null, so a caller can print them unchecked. "unknown"
    // and "none" are distinct from the empty device name.
    EXPECT_STREQ(rhi_device_name(nullptr), "");
    EXPECT_STREQ(rhi_driver_version(nullptr), "unknown");
    EXPECT_STREQ(rhi_present_mode_name(nullptr), "none");
    EXPECT_EQ(rhi_get_vsync(nullptr), -1);
    EXPECT_EQ(rhi_max_image_dimension(nullptr), 0u);
    EXPECT_EQ(rhi_is_vsync(nullptr), 0);
    EXPECT_EQ(rhi_frame_active(nullptr), 0);
    EXPECT_EQ(rhi_fence_skips(nullptr), 0u);
    EXPECT_EQ(rhi_refresh_hz(nullptr), 0.0f);
    // Starting from 7 shows that the call writes both outputs even without a device; untouched
    // they would add up to 14.
    uint32_t w = 7, h = 7;
    rhi_swapchain_size(nullptr, &w, &h);
    EXPECT_EQ(w + h, 0u);
    rhi_imgui_info info;
    EXPECT_FALSE(rhi_imgui_init_info(nullptr, &info));
    // There is no result to compare: the check is that the call returns.
    rhi_wait_idle(nullptr);
}

TEST(RhiDevice, ZeroSizeBecomesOne)
{
    // Vulkan does not allow an image extent of 0, so a request for 0x0 has to be raised to 1x1
    // before anything is created from it.
    with_device(0, 0, [](rhi_device *dev) {
        uint32_t w = 0, h = 0;
        rhi_swapchain_size(dev, &w, &h);
        EXPECT_EQ(w, 1u);
        EXPECT_EQ(h, 1u);
    });
}

TEST(RhiDevicePick, ScoreTable)
{
    const VkPhysicalDeviceType D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                               I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
                               V = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU,
                               C = VK_PHYSICAL_DEVICE_TYPE_CPU, O = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    // Each device is its type and its queue family index, with -1 for no usable family. The wanted
    // value is a position in the list, not a family: in the fourth case the integrated device has
    // family 2 but the answer is 3.
    const struct {
        const char *what;
        std::vector<rhi_vk_device_facts> devices;
        int want;
    } cases[] = {
        {"a CPU-only machine picks its CPU device", {{C, 0}}, 0},
        {"two discrete GPUs: the first", {{D, 0}, {D, 0}}, 0},
        {"discrete beats integrated listed first", {{I, 0}, {D, 1}}, 1},
        {"integrated beats virtual, other and CPU", {{C, 0}, {O, 0}, {V, 0}, {I, 2}}, 3},
        {"other beats CPU", {{C, 0}, {O, 0}}, 1},
        {"a device without a family is skipped", {{D, -1}, {C, 0}}, 1},
        {"no device with a family", {{D, -1}, {I, -1}}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // -2 is neither a list position nor the -1 for "none", so a result that was never assigned
        // cannot pass.
        int got = -2;
        // The captured text is dropped here; the messages for a failed pick are compared in the
        // next test.
        test_capture_stderr(
            [&] { got = rhi_vk_choose_device(c.devices.data(), (uint32_t)c.devices.size(), 0); });
        EXPECT_EQ(got, c.want);
    }
}

// A windowed device needs a graphics family that can present; a headless one graphics alone.
TEST(RhiDevicePick, FamilyThatCannotPresent)
{
    // Family 0 has no graphics, families 1 and 2 both do, so the answer shows whether the graphics
    // bit and the present support were looked at together.
    const VkQueueFamilyProperties fam[3] = {
        {VK_QUEUE_TRANSFER_BIT, 1, 0, {1, 1, 1}},
        {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1, 0, {1, 1, 1}},
        {VK_QUEUE_GRAPHICS_BIT, 1, 0, {1, 1, 1}}};
    const VkBool32 none[3] = {0, 0, 0};
    // Family 0 can present but has no graphics and family 1 has graphics but cannot present. Only
    // family 2 has both, so it is the answer when presenting is required.
    const VkBool32 third[3] = {1, 0, 1};
    EXPECT_EQ(rhi_vk_first_family(fam, none, 3, 1), -1);
    // Without the need to present, the support table does not count and the first graphics family
    // wins, ahead of family 2.
    EXPECT_EQ(rhi_vk_first_family(fam, none, 3, 0), 1);
    EXPECT_EQ(rhi_vk_first_family(fam, third, 3, 1), 2);
    // A headless caller has no surface and so no support table: null is accepted when presenting
    // is not required. The count of 1 leaves just the transfer family, hence -1.
    EXPECT_EQ(rhi_vk_first_family(fam, nullptr, 1, 0), -1);

    // The result of the family search goes straight into the device facts: the same discrete GPU
    // is refused as windowed with -1 and accepted as headless with family 1.
    rhi_vk_device_facts windowed = {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                                    rhi_vk_first_family(fam, none, 3, 1)};
    std::string out =
        test_capture_stderr([&] { EXPECT_EQ(rhi_vk_choose_device(&windowed, 1, 1), -1); });
    EXPECT_EQ(out, "[rhi/vk] no device with a graphics+present queue\n");
    rhi_vk_device_facts headless = {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                                    rhi_vk_first_family(fam, none, 3, 0)};
    out = test_capture_stderr([&] { EXPECT_EQ(rhi_vk_choose_device(&headless, 1, 0), 0); });
    EXPECT_EQ(out, "");
    // With no family either way, the last argument now only selects the wording, which must not
    // mention presenting for a headless device.
    windowed.family = -1;
    out = test_capture_stderr([&] { rhi_vk_choose_device(&windowed, 1, 0); });
    EXPECT_EQ(out, "[rhi/vk] no device with a graphics queue\n");
}

TEST(RhiDevicePick, DriverTextPerVendor)
{
    // Vendor 0x10DE packs four fields of 10, 8, 8 and 6 bits, so all bits set gives the largest
    // value of each: 1023.255.255.63. The other vendors here use Vulkan's own packing and print
    // three fields. Decoding with the wrong layout would still give plausible numbers, so the
    // vendor has to be tested first.
    const struct {
        uint32_t vendor, version;
        const char *want;
    } cases[] = {
        // 0x10DE: bits 22-31, 14-21, 6-13, 0-5.
        {0x10DE, (535u << 22) | (104u << 14) | (5u << 6) | 3u, "535.104.5.3"},
        {0x10DE, 0xFFFFFFFFu, "1023.255.255.63"},
        {0x1002, VK_MAKE_API_VERSION(0, 2, 0, 279), "2.0.279"},
        {0x10005, VK_MAKE_API_VERSION(0, 0, 0, 1), "0.0.1"},
        {0x8086, VK_MAKE_API_VERSION(0, 22, 3, 6), "22.3.6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        char text[64];
        rhi_vk_driver_text(c.vendor, c.version, text, sizeof text);
        EXPECT_STREQ(text, c.want);
    }
}

TEST(RhiDevicePick, DisplayTimingWish)
{
    // The first text has a veto: a leading '0' there ends the matter. Otherwise one text that is
    // set, not empty and does not start with '0' is enough, whichever of the three it is.
    const struct {
        const char *present_timing, *pace_flip_log, *eager_lattice;
        int want;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0},
        {"1", nullptr, nullptr, 1},
        {"0", nullptr, "1", 0}, // "0" switches it off whatever the others say
        {"0", "1", "1", 0},
        {nullptr, nullptr, "1", 1},
        {"", "yes", nullptr, 1}, // empty counts as unset
        {nullptr, "0", "", 0},
        {"off", nullptr, nullptr, 1}, // only a leading '0' is off
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.present_timing ? c.present_timing : "-") << "/"
                                        << (c.pace_flip_log ? c.pace_flip_log : "-") << "/"
                                        << (c.eager_lattice ? c.eager_lattice : "-"));
        EXPECT_EQ(rhi_vk_timing_wanted(c.present_timing, c.pace_flip_log, c.eager_lattice), c.want);
    }
    // The wish alone is not enough: both extensions must be there too. Each of the last three rows
    // clears exactly one of the three inputs, and each one turns the result off.
    const struct {
        int id, wait, wanted, enabled;
        const char *line;
    } lines[] = {
        {1, 1, 1, 1,
         "[rhi/vk] display timing: present_id available, present_wait available -> ENABLED (costs "
         "pacing; measurement runs only)\n"},
        {1, 0, 1, 0, "[rhi/vk] display timing: present_id available, present_wait absent -> off\n"},
        {0, 1, 1, 0, "[rhi/vk] display timing: present_id absent, present_wait available -> off\n"},
        {1, 1, 0, 0,
         "[rhi/vk] display timing: present_id available, present_wait available -> off\n"},
    };
    for (const auto &l : lines) {
        SCOPED_TRACE(l.line);
        int enabled = -1;
        const std::string out =
            test_capture_stderr([&] { enabled = rhi_vk_timing_line(l.id, l.wait, l.wanted); });
        // The return value and the printed line are compared separately, since the log must not
        // claim ENABLED while the caller is told 0.
        EXPECT_EQ(enabled, l.enabled);
        EXPECT_EQ(out, l.line);
    }
}

// Frames on a headless device: begin waits on its fence, end submits without semaphores and
// flips the slot; the frame counter counts begins; an end without a begin does nothing.
TEST(RhiFrame, HeadlessFrames)
{
    with_device(64, 32, [](rhi_device *dev) {
        EXPECT_EQ(rhi_current_command_buffer(dev), VK_NULL_HANDLE);
        // An end without a begin must not flip the slot, or the loop below would start at slot 1.
        rhi_end_frame(dev);
        EXPECT_EQ(dev->frame, 0u);
        // Taken as a baseline so that the test does not depend on where the counter starts. Inside
        // the loop begin number i has already been counted, hence the + 1.
        const uint64_t start = rhi_frame_counter(dev);
        for (int i = 0; i < 5; i++) {
            SCOPED_TRACE(i);
            // Two frames are in flight, so the slots alternate 0, 1, 0, 1, 0 over the five turns.
            EXPECT_EQ(dev->frame, (uint32_t)(i & 1));
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            EXPECT_EQ(rhi_frame_active(dev), 1);
            EXPECT_NE(rhi_current_command_buffer(dev), VK_NULL_HANDLE);
            EXPECT_EQ(rhi_frame_counter(dev), start + i + 1);
            rhi_end_frame(dev);
            EXPECT_EQ(rhi_frame_active(dev), 0);
        }
        // No frame was given up: a begin that skips would also have failed the assertion in the
        // loop.
        EXPECT_EQ(rhi_fence_skips(dev), 0u);
        EXPECT_EQ(rhi_acquire_skips(dev), 0u);
        rhi_wait_idle(dev);
    });
}

TEST(RhiFrame, StallTotalsAreTakenAndZeroed)
{
    with_device(16, 16, [](rhi_device *dev) {
        uint64_t all[5];
        // The totals belong to no particular device, so whatever earlier tests left in them is
        // taken and thrown away first.
        rhi_take_stall_stats(all, 5);
        // Four frames over two slots: from the third begin on, the slot has been submitted before
        // and its fence is a real one to wait for.
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(rhi_begin_frame(dev), 1);
            rhi_end_frame(dev);
        }
        uint64_t first[5] = {0, 0, 0, 0, 0};
        rhi_take_stall_stats(first, 1);
        EXPECT_GT(first[0], 0u); // the fence waits were measured
        EXPECT_EQ(first[1], 0u); // only the first total was copied
        // The nines show that all five entries are written, and the 0 in the first shows that the
        // previous call cleared the total it returned.
        uint64_t again[5] = {9, 9, 9, 9, 9};
        rhi_take_stall_stats(again, 5);
        EXPECT_EQ(again[0], 0u);
        for (int i = 1; i < 5; i++)
            EXPECT_EQ(again[i], 0u) << i; // headless: nothing else stalls
        // A null array is accepted whatever the count; there is nothing to compare afterwards.
        rhi_take_stall_stats(nullptr, 5);
    });
}

TEST(RhiBalloon, EntryParsing)
{
    // The last column is the number of 64 MiB blocks, rounded up: 64 gives 1, 65 and 100 give 2,
    // and 0 gives none. In the fill form the size stays 0 and an amount after the dash goes into
    // release instead, as 256 does in "1:fill-256".
    const struct {
        const char *entry;
        int ok;
        unsigned long heap;
        int fill;
        uint64_t mib, release, blocks;
    } cases[] = {
        {"0:128", 1, 0, 0, 128, 0, 2},
        {"0:100", 1, 0, 0, 100, 0, 2},
        {"0:64", 1, 0, 0, 64, 0, 1},
        {"0:65", 1, 0, 0, 65, 0, 2},
        {"2:0", 1, 2, 0, 0, 0, 0},
        {"0:fill", 1, 0, 1, 0, 0, 0},
        {"1:fill-256", 1, 1, 1, 0, 256, 0},
        {"x:1", 0, 0, 0, 0, 0, 0},
        {"0", 0, 0, 0, 0, 0, 0},
        {"0:", 0, 0, 0, 0, 0, 0},
        {":5", 0, 0, 0, 0, 0, 0},
        {"0:12a", 0, 0, 0, 0, 0, 0},
        {"0:fill-", 0, 0, 0, 0, 0, 0},
        {"0:fillx", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        // Left uninitialised on purpose of the table: its fields are read only after a successful
        // parse, and refused entries leave the loop body early.
        rhi_vk_balloon_entry e;
        int r = 0;
        const std::string out =
            test_capture_stderr([&] { r = rhi_vk_parse_balloon_entry(c.entry, &e); });
        if (!c.ok) {
            EXPECT_EQ(r, -1);
            // The message quotes the whole entry, so one bad item in a longer list can be found by
            // its text.
            EXPECT_EQ(out, std::string("[rhi/vk] balloon: spec '") + c.entry +
                               "' is not <heap>:<MiB>|<heap>:fill[-<MiB>]\n");
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(e.heap, c.heap);
        EXPECT_EQ(e.fill, c.fill);
        EXPECT_EQ(e.mib, c.mib);
        EXPECT_EQ(e.release_mib, c.release);
        // A fill entry has no fixed size, so a block count computed from its 0 MiB would say
        // nothing.
        if (!c.fill) {
            EXPECT_EQ(rhi_vk_balloon_blocks(e.mib), c.blocks);
        }
    }
}

TEST(RhiBalloon, HeapChecks)
{
    // Both memory types sit on heap 0, which leaves heap 1 existing but unusable. That separates
    // the two refusals below from each other.
    VkPhysicalDeviceMemoryProperties mp = {};
    mp.memoryHeapCount = 2;
    mp.memoryTypeCount = 2;
    mp.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    mp.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0};
    int type = 0;
    std::string out = test_capture_stderr([&] { type = rhi_vk_balloon_type(&mp, 0); });
    // The result is a memory type index, not a heap index; of the two types on heap 0 the first is
    // taken.
    EXPECT_EQ(type, 0);
    EXPECT_EQ(out, "");
    out = test_capture_stderr([&] { type = rhi_vk_balloon_type(&mp, 1); });
    EXPECT_EQ(type, -1);
    EXPECT_EQ(out, "[rhi/vk] balloon: heap 1 backs no memory type\n");
    // Heap 2 equals the heap count and is the first index out of range.
    out = test_capture_stderr([&] { type = rhi_vk_balloon_type(&mp, 2); });
    EXPECT_EQ(type, -1);
    EXPECT_EQ(out, "[rhi/vk] balloon: heap 2 does not exist (2 heaps)\n");
}

// The fill form is not run: lavapipe's heap is the process's own memory.
TEST(RhiBalloon, HeldAtCreationAndFreedAtDestroy)
{
    // The switch has to be set before the device is created. Its three entries take three paths:
    // one is held, one does not parse, and one parses but names a heap lavapipe does not have. A
    // refused entry neither stops the ones after it nor fails the creation.
    set_switch("TINDREL_RHI_BALLOON", "0:128,bad,5:1");
    // Only "0:128" allocates: 128 MiB in blocks of 64 makes 2.
    const std::string out =
        with_device(16, 16, [](rhi_device *dev) { EXPECT_EQ(dev->balloon_count, 2); });
    // Cleared again so that devices created by later tests hold no balloon.
    set_switch("TINDREL_RHI_BALLOON", nullptr);
    EXPECT_EQ(
        count_lines(out, "[rhi/vk] balloon heap 0 type 0: 128 MiB held in 2 blocks, refusal 0"), 1)
        << out;
    EXPECT_EQ(count_lines(out, "[rhi/vk] balloon: spec 'bad' is not"), 1) << out;
    EXPECT_EQ(count_lines(out, "[rhi/vk] balloon: heap 5 does not exist (1 heaps)"), 1) << out;
}

TEST(RhiDevice, RingGenerationLineAtDestroy)
{
    set_switch("TINDREL_RING_GEN_DBG", "1");
    // The line is printed even for a null device, so no Vulkan setup is needed to test it.
    std::string out = test_capture_stderr([] { rhi_destroy(nullptr); });
    EXPECT_EQ(count_lines(out, "[rhi/vk] ring generations: bumps "), 1) << out;
    // The second call in the same process must see the new value: the switch is not remembered
    // from the first, and "0" is off just as a missing line shows.
    set_switch("TINDREL_RING_GEN_DBG", "0");
    out = test_capture_stderr([] { rhi_destroy(nullptr); });
    EXPECT_EQ(out, "");
    set_switch("TINDREL_RING_GEN_DBG", nullptr);
}

// rhi-probe as a user runs it.
TEST(RhiProbe, Lavapipe)
{
    // Here the probe program is run and judged by its exit code and output, so the same log lines
    // as in the headless test must also reach a user.
    const RunResult r = test_run({TD_RHI_PROBE}, test_make_dir("probe"));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(count_lines(r.output, "[rhi/vk] device='llvmpipe (LLVM 15.0.6, 256 bits)' (headless) "
                                    "format=44 640x480 images=0"),
              1)
        << r.output;
    EXPECT_EQ(count_lines(r.output, "[rhi/vk] validation layer enabled"), 1) << r.output;
    EXPECT_EQ(count_lines(r.output, "[rhi/vk] frames in flight = 2"), 1) << r.output;
    EXPECT_EQ(count_lines(r.output, "[rhi/vk] memory heap 0:"), 1) << r.output;
    EXPECT_EQ(count_lines(r.output, "[rhi/vk] memory type 0: flags f heap 0"), 1) << r.output;
    // The summary is checked in pieces, which skips the driver version and the image limit between
    // them.
    EXPECT_EQ(count_lines(r.output, "rhi-probe: device='llvmpipe (LLVM 15.0.6, 256 bits)' driver="),
              1)
        << r.output;
    EXPECT_EQ(count_lines(r.output, " software=1 float64=1 max-image="), 1) << r.output;
    EXPECT_EQ(count_lines(r.output, " present-mode=immediate vsync=0"), 1) << r.output;
    // The colon matters: it tells messages reported by the layer from the "validation layer
    // enabled" line, which is expected above.
    EXPECT_EQ(count_lines(r.output, "[rhi/vk] validation:"), 0) << r.output;
}

TEST(RhiProbe, WithoutTheValidationLayer)
{
    // The Vulkan loader reads this variable and hides the named layer, as on a machine where it is
    // not installed.
    const RunResult r = test_run({TD_RHI_PROBE}, test_make_dir("probe"),
                                 {"VK_LOADER_LAYERS_DISABLE=VK_LAYER_KHRONOS_validation"});
    // The layer is optional: without it the probe still succeeds and prints its summary.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(count_lines(r.output, "validation"), 0) << r.output;
    EXPECT_EQ(count_lines(r.output, "rhi-probe: device="), 1) << r.output;
}

TEST(RhiProbe, NoDriver)
{
    // The loader is pointed at a driver manifest that does not exist, so it finds no driver at
    // all.
    const RunResult r = test_run({TD_RHI_PROBE}, test_make_dir("probe"),
                                 {"VK_ICD_FILENAMES=/nonexistent/no_icd.json"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    // Without a driver, either the instance creation fails or it succeeds and lists no devices,
    // depending on the loader. The sum accepts either one but requires exactly one such line.
    EXPECT_EQ(count_lines(r.output, "[rhi/vk] vkCreateInstance failed: ") +
                  count_lines(r.output, "[rhi/vk] no Vulkan physical devices"),
              1)
        << r.output;
    // The probe must stop before its summary, since there is no device to describe.
    EXPECT_EQ(count_lines(r.output, "rhi-probe: device="), 0) << r.output;
}
