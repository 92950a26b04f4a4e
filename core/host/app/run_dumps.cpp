// core/host/app/run_dumps.cpp: see run_dumps.h.
#include "core/host/app/run_dumps.h"
#include "core/host/app/boot.h"
#include "core/host/app/native_display.h"
#include "core/host/app/present_thread.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/screenshot.h"
#include "core/host/settings/cli.h"
#include "core/runtime/memory.h"
#include "refcore/refgpu.h"
#include "refcore/refx_gpu.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A VRAM image is 1024 x 512 16-bit words, so a full dump is 1,048,576 bytes. PATH_BYTES bounds
// the expanded screenshot path on the stack.
enum { PATH_BYTES = 4096, VRAM_W = 1024, VRAM_H = 512 };
static const char TAG_SHOT[] = "screenshot";

// Progress of the one-shot dumps and of the present sequence. The done flags are set before the
// work starts, so a dump that fails is not tried again.
struct RunDumps {               // simulation thread
    const HostOptions *opts;
    bool ram_done, vram_done, vram_read;
    const char *vram_path;      // TINDREL_VRAM_DUMP, null: none
    // 64-bit, so that the -1 sentinel fits beside every unsigned 32-bit frame number.
    int64_t vram_frame;         // -1: never
    int present_index, captured;
    int intermediates;          // native in-between presents captured
    // Size of the first picture written, against which later ones are compared; 0 while there is
    // none.
    int extent_w, extent_h;
    bool mixed;
};
static RunDumps s_dumps;

// Clears all progress and keeps the options pointer itself, so the options must outlive the run.
// Until this has run, the null pointer makes the entry points below do nothing.
void run_dumps_init(const HostOptions *o)
{
    s_dumps = RunDumps{};
    s_dumps.opts = o;
    s_dumps.vram_frame = -1;
}

// The two files are independent: a RAM dump that fails is logged and the CPU dump still follows.
static void ram_and_cpu_dump(uint32_t frame)
{
    static const char T[] = "ram-dump";
    const HostOptions *o = s_dumps.opts;
    const char *path = o->ram_dump_output && *o->ram_dump_output ? o->ram_dump_output
                                                                  : "./ram.bin";
    if (FILE *f = fopen(path, "wb")) {
        const size_t n = fwrite(psx_ram_base(), 1, PSX_RAM_BYTES, f);
        // Buffered bytes may only reach the disk at the close, so a failed close counts as a
        // failed write and is logged as 0 bytes.
        const bool closed = fclose(f) == 0;
        if (n == PSX_RAM_BYTES && closed)
            tindrel_logf(TD_LOG_INFO, T, "wrote %zu bytes to %s on frame %u (target=%d)", n, path,
                         frame, o->ram_dump_on_frame);
        else
            tindrel_logf(TD_LOG_ERROR, T, "short write to %s: %zu of %zu bytes", path,
                         closed ? n : 0, (size_t)PSX_RAM_BYTES);
    } else {
        tindrel_logf(TD_LOG_ERROR, T, "fopen %s failed: %s", path, strerror(errno));
    }
    const char *cpu_path = o->halt_cpu_dump_output;
    if (!cpu_path || !*cpu_path) return;
    // "CSv1", r0..r31 (r0 as 0), then 0 for pc, hi and lo and the zeroed COP0 and GTE blocks.
    const CPUState *cpu = psx_cpu_context();
    uint8_t buf[CSV1_BYTES] = {'C', 'S', 'v', '1'};
    // Register r lands at byte 4 + 4 * r: r1 at 8, r31 at 128. The loop skips r0, whose slot at
    // byte 4 keeps the initializer's zero.
    for (int r = 1; r < 32; r++) memcpy(buf + 4 + 4 * r, &cpu->gpr[r], 4);
    FILE *f = fopen(cpu_path, "wb");
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, T, "fopen %s failed: %s", cpu_path, strerror(errno));
        return;
    }
    const size_t n = fwrite(buf, 1, sizeof buf, f);
    // The close stands first in the condition so that it runs after a short write too.
    if (fclose(f) != 0 || n != sizeof buf) {
        tindrel_logf(TD_LOG_ERROR, T, "short write to %s: %zu of %zu bytes", cpu_path, n,
                     sizeof buf);
        return;
    }
    tindrel_logf(TD_LOG_INFO, T, "cpu wrote %zu bytes to %s (sp=0x%08X gp=0x%08X)", n, cpu_path,
                 cpu->gpr[29], cpu->gpr[28]);
}

void run_dumps_pass(uint32_t frame)
{
    const HostOptions *o = s_dumps.opts;
    // The negative test must come before the cast, which would turn -1 into 4294967295. A target
    // of 300 fires on the first pass at 300 or later, so a skipped number does not lose the dump.
    if (!o || s_dumps.ram_done || o->ram_dump_on_frame < 0 ||
        frame < (uint32_t)o->ram_dump_on_frame)
        return;
    s_dumps.ram_done = true;
    ram_and_cpu_dump(frame);
}

// Run once, at the first canonical present. An explicit frame switch wins, then the first
// screenshot frame; with neither, vram_frame stays -1 and a path alone dumps nothing.
static void read_vram_switches(void)
{
    s_dumps.vram_read = true;
    const char *path = env_switch_text(ENV_VRAM_DUMP);
    if (!path || !*path) return;
    s_dumps.vram_path = path;
    const char *f = env_switch_text(ENV_VRAM_DUMP_FRAME);
    const HostOptions *o = s_dumps.opts;
    if (f && *f) s_dumps.vram_frame = env_switch_int(ENV_VRAM_DUMP_FRAME, s_dumps.vram_frame);
    else if (o->screenshot_frame_count > 0) s_dumps.vram_frame = o->screenshot_frames[0];
}

static void vram_dump(uint32_t frame, uint32_t tick)
{
    static const char T[] = "vram-dump";
    s_dumps.vram_done = true;
    const char *path = s_dumps.vram_path;
    uint16_t *vram = (uint16_t *)malloc((size_t)VRAM_W * VRAM_H * 2);
    if (!vram) {
        tindrel_logf(TD_LOG_WARN, T, "out of memory for %s", path);
        return;
    }
    GR_ReadVRAM(vram, 0, 0, VRAM_W, VRAM_H);
    FILE *f = fopen(path, "wb");
    if (!f) {
        tindrel_logf(TD_LOG_WARN, T, "cannot open %s", path);
        free(vram);
        return;
    }
    const size_t want = (size_t)VRAM_W * VRAM_H * 2;
    const size_t n = fwrite(vram, 1, want, f);
    const bool ok = fclose(f) == 0 && n == want;
    free(vram);
    tindrel_logf(TD_LOG_INFO, T, "wrote %s (1024x512 u16) on frame %u tick %u%s", path, frame,
                 tick, ok ? "" : " (SHORT WRITE)");
}

// 1 when the present sequence takes a picture at this frame, with its path.
static int sequence_due(uint32_t frame, char *path, size_t size)
{
    const HostOptions *o = s_dumps.opts;
    // With a start of 100 and a count of 3, presents from frame 100 on are taken until three
    // pictures are written; failed ones do not use up the count.
    if (!o || o->screenshot_presents_start < 0 || frame < (uint32_t)o->screenshot_presents_start ||
        s_dumps.captured >= o->screenshot_presents_count)
        return 0;
    const char *tmpl = o->screenshot_output && *o->screenshot_output ? o->screenshot_output
                                                                      : "./screenshot.png";
    screenshot_expand_template(tmpl, (int)frame, s_dumps.present_index, path, size);
    return 1;
}

// A zero extent is how both callers report failure. The index then stays put, so the next due
// present reuses it and the numbering has no gaps.
static void sequence_record(const char *path, uint32_t frame, const char *kind, int w, int h)
{
    if (w <= 0 || h <= 0) {
        tindrel_logf(TD_LOG_WARN, TAG_SHOT, "could not write %s on frame %u (present=%d)", path,
                     frame, s_dumps.present_index);
        return;
    }
    tindrel_logf(TD_LOG_INFO, TAG_SHOT, "wrote %s on frame %u (present=%d, kind=%s, extent=%dx%d)",
                 path, frame, s_dumps.present_index, kind, w, h);
    s_dumps.present_index++;
    s_dumps.captured++;
    if (!s_dumps.extent_w) {
        s_dumps.extent_w = w;
        s_dumps.extent_h = h;
    } else if ((w != s_dumps.extent_w || h != s_dumps.extent_h) && !s_dumps.mixed) {
        // Latched, so the warning appears once; the report reads it again at the end.
        s_dumps.mixed = true;
        tindrel_logf(TD_LOG_WARN, TAG_SHOT,
                     "present sequence mixes extents: %dx%d and %dx%d; presents from this run "
                     "are not comparable",
                     s_dumps.extent_w, s_dumps.extent_h, w, h);
    }
}

// The reference picture, while the native renderer does not show its own.
static void present_sequence(uint32_t frame)
{
    char path[PATH_BYTES];
    // The ownership test is the reverse of the one in run_dumps_native_present, so the two paths
    // do not both take pictures while ownership stays the same.
    if (native_display()->owns_display() || !sequence_due(frame, path, sizeof path)) return;
    int w = 0, h = 0;
    refgpu_screenshot(path, &w, &h);
    sequence_record(path, frame, "refcore-canonical", w, h);
}

void run_dumps_native_present(uint32_t frame, int intermediate)
{
    char path[PATH_BYTES];
    if (!native_display()->owns_display() || !sequence_due(frame, path, sizeof path)) return;
    const char *kind = intermediate ? "native-intermediate" : "native-canonical";
    int32_t w = 0, h = 0;
    // The write must stay between begin and end, and the value begin returns has to be handed back
    // to end, on failure too.
    const int paused = present_thread_capture_begin();
    if (native_display()->write_frame_png(path, kind, &w, &h) != 0) w = h = 0;
    present_thread_capture_end(paused);
    // Comparing the count before and after tells whether the picture was really written; only then
    // does it count as an intermediate.
    const int before = s_dumps.captured;
    sequence_record(path, frame, kind, w, h);
    if (intermediate && s_dumps.captured > before) s_dumps.intermediates++;
}

void run_dumps_canonical_present(uint32_t frame, uint32_t tick)
{
    const HostOptions *o = s_dumps.opts;
    if (!o) return;
    if (!s_dumps.vram_read) read_vram_switches();
    // The tick option changes only when the VRAM dump fires; the present sequence below goes by
    // frame.
    const uint32_t key = o->screenshot_on_tick ? tick : frame;
    if (s_dumps.vram_path && !s_dumps.vram_done && s_dumps.vram_frame >= 0 &&
        key >= (uint64_t)s_dumps.vram_frame)
        vram_dump(frame, tick);
    present_sequence(frame);
}

void run_dumps_report(void)
{
    const HostOptions *o = s_dumps.opts;
    if (!o || o->screenshot_presents_start < 0) return;
    // Mixed extents take precedence over the note that no intermediate present was captured, so
    // only one of them is printed.
    const char *note = s_dumps.mixed ? " (MIXED EXTENTS)"
                       : s_dumps.intermediates == 0 ? " (VACUOUS: no intermediate)"
                                                    : "";
    tindrel_logf(TD_LOG_INFO, TAG_SHOT, "present sequence: %d captured, %d native-intermediate, "
                 "extent %dx%d%s",
                 s_dumps.captured, s_dumps.intermediates, s_dumps.extent_w, s_dumps.extent_h, note);
}
