// core/runtime/gpu_drawotag.cpp: DrawOTag: one walk of the game's ordering table into a host
// chain of RefX_OTTag records, which the reference renderer parses and draws while it still
// rasterises ordering tables. The walk also feeds the object-ranking and UI-sprite observers,
// drops packets a native render path already drew, marks a submitted frame and ends the fast
// boot at the first real frame. Every guest byte it reads lies inside one mapped region.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/host/base/paths.h"
#include "core/host/base/profiler.h"
#include "core/platform/fs.h"
#include "core/runtime/game_sdk.h"
#include "core/runtime/memory.h"
#include "core/runtime/native_services.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/sdk_gpu.h"
#include "core/runtime/sdk_gpu_internal.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/refx.h"
#include "refcore/refx_parser.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each psyq_DrawOTag call restarts the record list and scratch buffer in s_ot, then walk() follows
// the guest links and copies every packet it keeps through add_record. Only after the walk are the
// records linked to each other, and rasterise() then hands the first one to the parser. The chain
// stays in place until the next call, which is what sdk_gpu_last_chain relies on. The renderer's
// callbacks come from s_native, which starts out filled with idle functions, so the walk calls
// them without null checks. The counts from the walk feed the statistics and decide when the fast
// boot ends.
static const char TAG[] = "thunks";

enum : uint32_t {
    OT_END = 0xFFFFFFu, // the last entry's link field
    OT_HEADER_BYTES = 12u,
    GARBAGE_LENGTH = 32u, // longer tag lengths are traced as garbage
    GARBAGE_TRACE_MAX = 80u,
    DUMP_WORDS = 16u,
    RECORD_MAX_WORDS = 0xFFFFu, // a record's word count is 16 bits
};

// records points into scratch, and both start again at each call, while the ring, totals and
// switches last until sdk_gpu_reset. Zero is not a neutral value for truncate, where it means that
// no record is kept, so read_env has to run before the first walk.
struct OtState { // simulation thread; zero is a fresh process
    alignas(8) uint8_t scratch[OT_SCRATCH_BYTES];
    RefX_OTTag *records[OT_MAX_RECORDS];
    uint32_t record_count;
    size_t scratch_used;
    uint32_t recent[OT_RECENT_COUNT];
    uint32_t calls;
    uint64_t prims_total;
    // Statistics since the last report.
    uint32_t stat_calls, stat_prims, stat_anchors, hist[16], stat_frame;
    uint32_t max_records;
    size_t max_scratch;
    uint32_t high_water_frame;
    // Diagnostics, read once.
    int env_read;
    int dump_armed, dump_first, dump_last;
    int garbage_trace;
    int truncate; // -1 off
    int truncate_logged;
    uint32_t garbage_seen;
    FILE *dump;
    int dump_failed;
    uint32_t dump_calls;
    int prof_name; // -1 until interned
    uint32_t refusals;
};
static OtState s_ot;

// ---- The native renderer's services: an idle renderer until one registers ----

static int no_isolation(void)
{
    return 0;
}
static int keep_prim(uint32_t)
{
    return 1;
}
static void no_area(int, int, int, int) {}
static void no_snapshot_area(int, int, int, int, int, int, int) {}
static void no_rank_begin(uint32_t) {}
static void no_rank_record(uint32_t, const uint32_t *, uint32_t) {}
static void no_step(void) {}
// The idle answers let each packet through: nothing is isolated and the filter keeps what it is
// asked about. A new member of NativeServices needs an entry here as well as in
// native_services_set_ops and native_services_idle_entries, since one left out here would be null
// when called.
static const NativeServices NO_NATIVE = {
    .render_path_isolating_for_ot = no_isolation,
    .render_path_filter_prim = keep_prim,
    .native_note_display_env = no_area,
    .native_note_draw_env = no_area,
    .fbsnap_note_draw_env = no_snapshot_area,
    .native_scene_set_drawenv_clear = no_area,
    .moby_native_rank_begin = no_rank_begin,
    .moby_native_rank_record = no_rank_record,
    .moby_native_rank_end = no_step,
    .ui_sprite_native_drawotag_check = no_step,
    .ui_sprite_native_drawotag_feed = no_step,
};
static NativeServices s_native = NO_NATIVE; // filled by native_services_set_ops

void native_services_set_ops(const NativeServices *ops)
{
    // Starting from the idle table drops the previous renderer's callbacks, so a null ops
    // unregisters it completely.
    s_native = NO_NATIVE;
    if (!ops) return;
    ops_take(&s_native.render_path_isolating_for_ot, ops->render_path_isolating_for_ot);
    ops_take(&s_native.render_path_filter_prim, ops->render_path_filter_prim);
    ops_take(&s_native.native_note_display_env, ops->native_note_display_env);
    ops_take(&s_native.native_note_draw_env, ops->native_note_draw_env);
    ops_take(&s_native.fbsnap_note_draw_env, ops->fbsnap_note_draw_env);
    ops_take(&s_native.native_scene_set_drawenv_clear, ops->native_scene_set_drawenv_clear);
    ops_take(&s_native.moby_native_rank_begin, ops->moby_native_rank_begin);
    ops_take(&s_native.moby_native_rank_record, ops->moby_native_rank_record);
    ops_take(&s_native.moby_native_rank_end, ops->moby_native_rank_end);
    ops_take(&s_native.ui_sprite_native_drawotag_check, ops->ui_sprite_native_drawotag_check);
    ops_take(&s_native.ui_sprite_native_drawotag_feed, ops->ui_sprite_native_drawotag_feed);
}

void native_services_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, render_path_isolating_for_ot);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, render_path_filter_prim);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, native_note_display_env);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, native_note_draw_env);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, fbsnap_note_draw_env);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, native_scene_set_drawenv_clear);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, moby_native_rank_begin);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, moby_native_rank_record);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, moby_native_rank_end);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, ui_sprite_native_drawotag_check);
    OPS_IDLE_NOTE(out, s_native, NO_NATIVE, ui_sprite_native_drawotag_feed);
}

const NativeServices *native_services(void)
{
    // Callers get the live table, so a pointer they keep also shows later registrations.
    return &s_native;
}

static int env_on(const char *name)
{
    const char *e = env_switch_named(name);
    // Only the first character is tested: unset, empty, "0" and "01" are off, while "1" and "no"
    // are on.
    return e && *e && *e != '0';
}

static void read_env(void)
{
    s_ot.env_read = 1;
    s_ot.truncate = -1;
    s_ot.prof_name = -1;
    s_ot.garbage_trace = env_on("TINDREL_OT_GARBAGE_TRACE");
    int first, last;
    const char *frames = env_switch_text(ENV_OT_DUMP_FRAMES);
    // Both numbers are required: "100-120" arms the dump, "100" alone leaves it off. A reversed
    // range such as "50-10" becomes the single frame 50.
    if (frames && sscanf(frames, "%d-%d", &first, &last) == 2) {
        if (last < first) last = first;
        s_ot.dump_armed = 1;
        s_ot.dump_first = first;
        s_ot.dump_last = last;
        tindrel_logf(TD_LOG_INFO, TAG, "OT dump armed for frames [%d,%d]", first, last);
    }
    const int64_t n = env_switch_int(ENV_OT_TRUNCATE, -1);
    // The cap is applied in 64 bits before the value is narrowed to int, and it also keeps the
    // walk inside the records array. 0 is a valid setting and keeps no record at all.
    if (n >= 0) s_ot.truncate = n > (int64_t)OT_MAX_RECORDS ? (int)OT_MAX_RECORDS : (int)n;
}

// The dump goes to TINDREL_OT_DUMP_PATH or "ot-dump.txt" in the logs folder, never through a
// symbolic link planted at that name.
static void open_dump(void)
{
    char path[1024];
    const char *env = env_switch_text(ENV_OT_DUMP_PATH);
    if (env && *env) {
        snprintf(path, sizeof path, "%s", env);
    } else {
        char dir[1024];
        if (paths_dir_for("logs", dir, sizeof dir, 1) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "OT dump: no logs folder; dump off");
            // Remembered so that later calls in the armed range do not try to open the file again
            // and repeat the message.
            s_ot.dump_failed = 1;
            return;
        }
        paths_join(path, sizeof path, dir, "ot-dump.txt");
    }
    FILE *f = plat_fopen_write_nofollow(path);
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, TAG, "OT dump: cannot open %s for writing (%s); dump off", path,
                     strerror(errno));
        s_ot.dump_failed = 1;
        return;
    }
    s_ot.dump = f;
    tindrel_logf(TD_LOG_INFO, TAG, "OT dump opened path=%s fp=%p frame=%u", path, (void *)f,
                 tindrel_frame);
    fputs("# frame,slot,call,psx_addr,plen,code,payload_words(hex)\n", f);
}

// Word count of a kept packet by its command code; 0 for an unrecognised one.
static uint32_t packet_words(uint32_t code, const uint8_t *payload, uint32_t length)
{
    // For polygons and rectangles, bits 2 and 3 of the code pick the length from a small table:
    // 0x2C gives b23 = 3 and so 9 words, 0x64 gives b23 = 1 and so 4. Lines use b13, bits 1 to 3:
    // 0x4C gives 6 and so 6 words.
    const uint32_t b23 = (code >> 2) & 3, b13 = (code >> 1) & 7;
    switch (code >> 4) {
    case 0x0:
        return code == 0x00 ? 3 : code == 0x01 ? 5 : 0;
    case 0x2: {
        static const uint8_t n[4] = {4, 7, 5, 9};
        return n[b23];
    }
    case 0x3: {
        static const uint8_t n[4] = {6, 9, 8, 12};
        return n[b23];
    }
    case 0x4:
        return b13 == 0 ? 3 : b13 == 4 ? 5 : b13 == 6 ? 6 : 0;
    case 0x5:
        return b13 == 0 ? 4 : b13 == 4 ? 7 : b13 == 6 ? 9 : 0;
    case 0x6: {
        static const uint8_t n[4] = {3, 4, 2, 0};
        return n[b23];
    }
    case 0x7: {
        static const uint8_t n[4] = {2, 3, 2, 3};
        return n[b23];
    }
    case 0xE: {
        // An environment packet has no fixed length, so its leading words are counted while bits
        // 24 to 27 hold 1 to 6. Stopping at the tag's length keeps the reads inside the payload
        // that walk() has already checked.
        const uint32_t max = length < DUMP_WORDS ? length : DUMP_WORDS;
        uint32_t n = 0;
        for (; n < max; n++) {
            uint32_t w;
            memcpy(&w, payload + 4 * n, 4);
            const uint32_t nib = (w >> 24) & 0x0F;
            if (nib < 1 || nib > 6) break;
        }
        return n;
    }
    default:
        return 0;
    }
}

// Only reports. The caller leaves the word count at 0, so the entry becomes an anchor and the walk
// goes on along its link.
static void refuse(uint32_t addr, uint32_t tag, const char *why)
{
    if (gpu_refusal_due(&s_ot.refusals))
        tindrel_logf(TD_LOG_WARN, TAG,
                     "DrawOTag: entry 0x%08X (tag 0x%08X) %s; kept as an empty entry "
                     "(%u refused so far)",
                     addr, tag, why, s_ot.refusals);
}

// length is the one in the guest tag, while count is the number of words copied into the record,
// so the two can differ. At most 16 words are printed, and words may be null when count is 0.
static void dump_line(int slot, uint32_t addr, uint32_t length, uint32_t code,
                      const uint32_t *words, uint32_t count)
{
    fprintf(s_ot.dump, "%u,%d,%u,0x%08X,%u,0x%02X", tindrel_frame, slot, s_ot.dump_calls, addr,
            length, code);
    for (uint32_t i = 0; i < count && i < DUMP_WORDS; i++)
        fprintf(s_ot.dump, ",%08X", words[i]);
    fputc('\n', s_ot.dump);
}

// Appends a record of count words copied from src (none for an anchor). Null when the scratch
// is exhausted.
static RefX_OTTag *add_record(const uint8_t *src, uint32_t count, uint64_t reserve_bytes)
{
    // Rounds the record up to a multiple of 4 bytes: 9 words give 12 + 36 = 48. reserve_bytes must
    // cover count words once rounded, because the copy below checks nothing itself.
    const uint64_t bytes = (OT_HEADER_BYTES + reserve_bytes + 3) & ~(uint64_t)3;
    // Compared against the space left rather than a sum; scratch_used never passes
    // OT_SCRATCH_BYTES, so the subtraction cannot wrap.
    if (bytes > OT_SCRATCH_BYTES - s_ot.scratch_used) return nullptr;
    RefX_OTTag *rec = (RefX_OTTag *)(s_ot.scratch + s_ot.scratch_used);
    // Each record ends the chain by itself until psyq_DrawOTag links it to its successor.
    rec->next = RefX_OTTerminator();
    rec->len = (uint16_t)count;
    rec->pgxp = 0xFFFF;
    if (count) memcpy(RefX_PacketWords(rec), src, (size_t)count * 4);
    s_ot.scratch_used += (size_t)bytes;
    // There is no bounds check here: walk() visits at most OT_MAX_RECORDS entries and adds at most
    // one record for each.
    s_ot.records[s_ot.record_count++] = rec;
    return rec;
}

// prims and anchors split the records that were kept, and drawing is the part of prims with codes
// 0x20 to 0x7F. An entry counts in only one of drawing, dropped and cut, so their sum is the
// number of drawing packets met, less one lost to a refusal, an unknown length or a full scratch.
struct WalkCounts {
    uint32_t prims, anchors, drawing;
    uint32_t dropped; // drawing packets an isolation list left out
    uint32_t cut;     // drawing packets past the truncation count (counted during the fast boot)
};

static void walk(uint32_t addr, int dumping, WalkCounts *c)
{
    // Asked once, so the answer holds for the whole table.
    const int isolating = s_native.render_path_isolating_for_ot();
    const uint32_t record_cap = s_ot.truncate >= 0 ? (uint32_t)s_ot.truncate : OT_MAX_RECORDS;
    uint32_t prev_addr = 0, prev_tag = 0;
    // Every visited entry counts, kept or dropped, so a cycle through dropped packets ends too.
    for (uint32_t visited = 0; visited < OT_MAX_RECORDS && addr != 0; visited++) {
        // Past the truncation count the walk goes on only while the fast boot waits for the
        // game's first drawing: a count of 0 must not keep the frame counter at rest.
        const int cut = s_ot.record_count >= record_cap;
        if (cut && !psx_fast_boot_active()) break;
        // Only the tag is checked first, because the packet's length is not known until it has
        // been read.
        const uint8_t *entry = gpu_guest_range(addr, 4);
        if (!entry) break; // an entry outside mapped memory ends the walk quietly
        uint32_t tag;
        memcpy(&tag, entry, 4);
        // A tag of 0x09123456 means 9 payload words and a link to 0x123456.
        const uint32_t next = tag & 0xFFFFFFu, length = tag >> 24;
        // May be null although the tag was readable, when the packet runs over the end of its
        // region. That case is refused further down, not here, so that its link is still followed.
        const uint8_t *payload = gpu_guest_range(addr, 4 + 4 * (uint64_t)length);
        uint32_t code = 0;
        if (length) {
            const uint8_t *first = gpu_guest_range(addr + 4, 4);
            // The command is the top byte of the first payload word, which is byte 3 in
            // little-endian memory.
            if (first) code = first[3];
        }
        if (length > GARBAGE_LENGTH && s_ot.garbage_trace &&
            s_ot.garbage_seen < GARBAGE_TRACE_MAX) {
            s_ot.garbage_seen++;
            tindrel_logf(TD_LOG_WARN, TAG,
                         "OT-garbage f=%u slot=%d addr=0x%08X tag=0x%08X plen=%u code=0x%02X "
                         "next=0x%06X <- prev addr=0x%08X tag=0x%08X",
                         tindrel_frame, (int)s_ot.record_count, addr, tag, length, code, next,
                         prev_addr, prev_tag);
        }
        const int drawing = code >= 0x20 && code <= 0x7F;
        c->cut += (uint32_t)(cut && drawing);
        // The filter is asked only about drawing packets, so environment changes and image loads
        // still reach the renderer while one path is isolated. A dropped packet leaves no record,
        // not even an anchor.
        const int dropped =
            !cut && isolating && length > 0 && drawing && !s_native.render_path_filter_prim(addr);
        c->dropped += (uint32_t)dropped;
        if (!dropped && !cut) {
            uint32_t count = 0;
            uint64_t reserve = 0;
            if (length > 0 && !payload) {
                refuse(addr, tag, "runs past the end of its memory region");
            } else if (length > 0 && code >= 0xA0 && code <= 0xAF) {
                // An image load: its pixels follow the packet's three words.
                if (length < 3) {
                    refuse(addr, tag, "is an image load shorter than 3 words");
                } else {
                    uint32_t size;
                    // The third payload word holds the width in its low half and the height in its
                    // high half; the 4 skips the tag and the 8 the two words before it.
                    memcpy(&size, payload + 4 + 8, 4);
                    const uint64_t pixel_bytes = 2ull * (size & 0xFFFF) * (size >> 16);
                    // Takes the larger of the real image size and the tag's length. A 16 by 16
                    // image needs 12 + 512 = 524 bytes, or 131 words, however short the tag says
                    // it is.
                    const uint64_t need =
                        12 + pixel_bytes > 4ull * length ? 12 + pixel_bytes : 4ull * length;
                    const uint64_t words = (need + 3) / 4;
                    // A 512 by 256 image has 262144 bytes of pixels and needs 65539 words, more
                    // than a record's 16-bit count can hold, so it is refused.
                    if (words > RECORD_MAX_WORDS || !gpu_guest_range(addr + 4, words * 4)) {
                        refuse(addr, tag, "is an image load whose pixels do not fit");
                    } else {
                        count = (uint32_t)words;
                        reserve = need;
                    }
                }
            } else if (length > 0) {
                count = packet_words(code, payload + 4, length);
                // A packet shorter than its command copies the words that follow it, as the
                // console's GPU would read them; never stale scratch.
                if (count > length && !gpu_guest_range(addr + 4, 4ull * count)) {
                    refuse(addr, tag, "is shorter than its command and ends its region");
                    count = 0;
                }
                // Space is set aside for the longer of the two lengths, though only count words
                // are copied.
                reserve = 4ull * (count > length ? count : length);
            }
            // A refused or unrecognised packet takes up just a header in the scratch.
            if (count == 0) reserve = 0;
            // The source is null only when the payload was refused, and count is then 0, so
            // nothing is read through it.
            RefX_OTTag *rec = add_record(payload ? payload + 4 : nullptr, count, reserve);
            if (!rec) {
                tindrel_logf(TD_LOG_WARN, TAG, "DrawOTag scratch overflow at slot %d (PSX 0x%08X)",
                             (int)s_ot.record_count, addr);
                // The walk ends here, but the records already added are still linked and drawn.
                break;
            }
            if (count) {
                c->prims++;
                s_ot.hist[code >> 4]++;
                if (drawing) c->drawing++;
                // Ranking gets flat and shaded polygons only, and reads the copied words, not
                // guest memory.
                if (code >= 0x20 && code <= 0x3F)
                    game_rank_record(code, RefX_PacketWords(rec), count * 4);
            } else {
                c->anchors++;
            }
            if (dumping)
                dump_line((int)s_ot.record_count - 1, addr, length, code,
                          count ? RefX_PacketWords(rec) : nullptr, count);
        }
        // Must be tested on the bare 24-bit link, before the segment bits are added below.
        if (next == OT_END) break;
        prev_addr = addr;
        prev_tag = tag;
        // Links hold 24 bits, so 0x123456 becomes the address 0x80123456. A link of 0 becomes
        // 0x80000000, so the loop's test for 0 concerns only the address passed in.
        addr = next | 0x80000000u;
    }
}

static void report(void)
{
    if (s_ot.record_count > s_ot.max_records) s_ot.max_records = s_ot.record_count;
    if (s_ot.scratch_used > s_ot.max_scratch) s_ot.max_scratch = s_ot.scratch_used;
    // The unsigned difference still works when the frame counter wraps.
    if (tindrel_frame - s_ot.high_water_frame >= 1000) {
        s_ot.high_water_frame = tindrel_frame;
        tindrel_logf(TD_LOG_INFO, TAG, "OT high-water: max_slots=%d max_scratch=%zu KB",
                     (int)s_ot.max_records, s_ot.max_scratch / 1024);
    }
}

static void rasterise(void)
{
    if (!g_RefX_OTRasterize) return;
    if (RefX_BeginScene()) ClearSplits();
    // With no records, records[0] may still point at an older call's data, so the parser must not
    // be given it.
    if (s_ot.record_count == 0) return;
    ClearSplits();
    if (RefX_DisplayMasked()) return; // SetDispMask(0): nothing is drawn
    // The scratch start and the bytes in use go along as the bounds of the chain.
    ParsePrimitivesLinkedListIn(s_ot.records[0], 0, s_ot.scratch, s_ot.scratch_used);
    DrawAllSplits();
}

static void statistics(const WalkCounts &c)
{
    s_ot.stat_calls++;
    s_ot.stat_prims += c.prims;
    s_ot.stat_anchors += c.anchors;
    // Calls add up until at least 60 frames have passed since the last report, then all the
    // counters start again from zero.
    if (tindrel_frame - s_ot.stat_frame < 60) return;
    const uint32_t *h = s_ot.hist;
    tindrel_logf(TD_LOG_DEBUG, TAG,
                 "DrawOTag@f%u calls=%u prims=%u anchors=%u hist 0x:%u 1x:%u 2x:%u 3x:%u 4x:%u "
                 "5x:%u 6x:%u 7x:%u 8x:%u 9x:%u Ax:%u Bx:%u Cx:%u Dx:%u Ex:%u Fx:%u",
                 tindrel_frame, s_ot.stat_calls, s_ot.stat_prims, s_ot.stat_anchors, h[0], h[1],
                 h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11], h[12], h[13], h[14],
                 h[15]);
    s_ot.stat_frame = tindrel_frame;
    s_ot.stat_calls = s_ot.stat_prims = s_ot.stat_anchors = 0;
    memset(s_ot.hist, 0, sizeof s_ot.hist);
}

extern "C" void psyq_DrawOTag(CPUState *cpu)
{
    psx_stop_point(); // a game spinning over garbage registers draws again and again
    if (!s_ot.env_read) read_env();
    // Read once and kept, so that begin and end stay paired even if the profiler is switched
    // during the call.
    const int profiling = td_prof_enabled();
    if (profiling) {
        if (s_ot.prof_name < 0) s_ot.prof_name = td_prof_name_id("psyq.drawotag");
        td_prof_begin(s_ot.prof_name);
    }
    // Register 4 is a0, the first argument in the MIPS calling convention; register 31, logged
    // below, is the return address.
    const uint32_t ot = cpu->gpr[4];
    // From here on, a chain returned earlier by sdk_gpu_last_chain is no longer valid.
    s_ot.record_count = 0;
    s_ot.scratch_used = 0;
    // The ring holds this table before the sprite release ranks against it.
    if (s_ot.recent[0] != ot) {
        // A table drawn twice in a row takes one slot only: drawing A, A, B leaves B, A at the
        // front. The ranges overlap, hence memmove.
        memmove(s_ot.recent + 1, s_ot.recent, sizeof s_ot.recent - sizeof s_ot.recent[0]);
        s_ot.recent[0] = ot;
    }
    game_rank_begin(tindrel_frame);
    s_native.ui_sprite_native_drawotag_check();
    s_native.ui_sprite_native_drawotag_feed();

    const int in_dump_range = s_ot.dump_armed && (int)tindrel_frame >= s_ot.dump_first &&
                              (int)tindrel_frame <= s_ot.dump_last;
    if (in_dump_range) {
        if (!s_ot.dump && !s_ot.dump_failed) open_dump();
        s_ot.dump_calls++;
    }

    s_ot.calls++;
    // Logs call 1, then 4097, 8193 and so on.
    if ((s_ot.calls - 1) % 4096 == 0)
        tindrel_logf(TD_LOG_INFO, TAG, "DrawOTag(#%u) ot=0x%08X ra=0x%08X", s_ot.calls, ot,
                     cpu->gpr[31]);
    if (s_ot.truncate >= 0 && !s_ot.truncate_logged) {
        s_ot.truncate_logged = 1;
        tindrel_logf(TD_LOG_INFO, TAG, "OT truncate armed: submitting first %d slots only",
                     s_ot.truncate);
    }

    WalkCounts c = {};
    // Only calls inside the armed range write dump lines.
    walk(ot, in_dump_range && s_ot.dump, &c);

    // Flushed after each call so that the lines are on disk if the run ends abruptly.
    if (in_dump_range && s_ot.dump) fflush(s_ot.dump);
    game_rank_end();
    // Joins the records in walk order, and the last one keeps its terminator. Writing the test as
    // i + 1 avoids an unsigned wrap when there are none.
    for (uint32_t i = 0; i + 1 < s_ot.record_count; i++)
        s_ot.records[i]->next = s_ot.records[i + 1];
    report();
    rasterise();

    s_ot.prims_total += c.prims;
    psx_prim_count_add(c.prims);
    if (s_ot.record_count) psx_frame_submitted_set();
    // The game's own count: an isolation list that keeps one packet, or a truncation that
    // keeps none, must not hold the fast boot.
    const uint32_t game_drawing = c.drawing + c.dropped + c.cut;
    // One drawing packet alone does not end the fast boot. With an isolation list that kept 1 and
    // dropped 40, the count is 41 and it does.
    if (game_drawing > 1 && psx_fast_boot_active()) psx_fast_boot_end(game_drawing);
    statistics(c);
    if (profiling) td_prof_end();
}

uint32_t thunk_recent_ot(int slot)
{
    // Slot 0 is the newest table; a slot outside the ring gives 0.
    return slot >= 0 && slot < (int)OT_RECENT_COUNT ? s_ot.recent[slot] : 0;
}

uint64_t psx_gpu_prims_total(void)
{
    return s_ot.prims_total;
}

// Either out pointer may be null. The chain belongs to s_ot and lasts only until the next DrawOTag
// or reset.
const RefX_OTTag *sdk_gpu_last_chain(uint32_t *records, size_t *bytes)
{
    if (records) *records = s_ot.record_count;
    if (bytes) *bytes = s_ot.scratch_used;
    return s_ot.record_count ? s_ot.records[0] : RefX_OTTerminator();
}

void sdk_gpu_reset(void)
{
    // The file has to be closed before the memset wipes its handle. Clearing env_read also makes
    // the next call read the switches again, while the registered native services stay as they
    // are.
    if (s_ot.dump) fclose(s_ot.dump);
    memset(&s_ot, 0, sizeof s_ot);
}
