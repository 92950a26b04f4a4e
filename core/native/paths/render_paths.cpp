// core/native/paths/render_paths.cpp: the render-path registry, the isolation list, the frame
// end with its census and feed audit, and the audit's exit report.
#include "core/native/paths/render_paths.h"
#include "core/host/base/log.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/ops_idle.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/runtime/ops_take.h"
#include "core/runtime/vbl.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Records which render paths drew in a frame and which guest addresses belong to them, and decides
// which paths an isolation list lets through. During a frame callers add address intervals or set
// marks in the one shared registry. The frame end merges both into the drawn mask, runs the census
// and the feed audit against it, and only then moves the intervals to the previous table and calls
// the installed frame-end entries. Address lookups try the current table, then the previous one.
// The entries of this table are indexed by path number, so their order must follow the RP_
// constants.
static const char *const NAMES[RP_COUNT] = {
    "cyclorama", "kelto",  "moby",       "terrain", "shadow", "flame",
    "particles", "tracer", "transition", "portal",  "glow",   "sparkle",
};

// The paths whose triangles each scene tag group accepts; the lowest one is charged. The
// transition path has no group and is never audited.
static const uint32_t GROUP_PATHS[16] = {
    0,
    1u << RP_MOBY,
    1u << RP_TERRAIN,
    1u << RP_KELTO,
    1u << RP_FLAME,
    (1u << RP_PARTICLES) | (1u << RP_GLOW) | (1u << RP_SPARKLE),
    1u << RP_CYCLORAMA,
    1u << RP_SHADOW,
    1u << RP_TRACER,
    1u << RP_PORTAL,
};

// Both switch markers are negative so that neither can be taken for a frame number.
enum { NAME_MAX_CHARS = 31, SWITCH_UNREAD = -2, SWITCH_OFF = -1 };

// A table's intervals sorted by begin, built at the first lookup after the table changed. The
// cursor only moves forward within a frame, so a table's intervals are normally disjoint, and
// then the one interval holding an address (also the first recorded) is found by binary search;
// a table with overlaps is searched in recorded order.
struct SortedTable {
    PolybufInterval iv[RP_MAX_INTERVALS];
    // disjoint means something only while valid is set; whoever changes the table's contents must
    // clear valid.
    uint8_t valid, disjoint;
};

struct Registry {
    // The tables keep the order of recording, which the search of overlapping intervals relies on.
    PolybufInterval cur[RP_MAX_INTERVALS], prev[RP_MAX_INTERVALS];
    size_t cur_count, prev_count;
    SortedTable cur_sorted, prev_sorted;
    // marks gathers bits during the frame; drawn is the mask of the last frame latched. Bit i
    // stands for path i in both.
    uint32_t marks, drawn;
    uint8_t isolating;
    uint32_t iso_mask;
    // Running totals for the exit report, which the rollover leaves alone.
    uint32_t fed_frames[RP_COUNT], unmarked_frames[RP_COUNT], unmarked_tris[RP_COUNT];
    int64_t last_audited; // scene frame; -1 before the first audit
    // Switches read once: SWITCH_UNREAD, SWITCH_OFF, else the value.
    int64_t census_first, census_last;
    int feed_assert;
    int64_t ivdump_frame;
    int initialised; // the fields above hold their start values
};
static Registry s_rp;
static int s_exit_registered; // once a process, whatever the tests reset

// Stands in for an entry that is not installed, so the frame end can call all three without a null
// test.
static void no_step(void) {}
static const PathFrameEndOps NO_FRAME_END = {no_step, no_step, no_step};
static PathFrameEndOps s_frame_end_ops = NO_FRAME_END;

// Zeroed memory is not a usable start: 0 would mean that scene frame 0 was audited and that the
// switches were already read. Repeated calls do nothing until a reset clears initialised.
static void ensure_state(void)
{
    if (s_rp.initialised) return;
    s_rp.last_audited = -1;
    s_rp.census_first = s_rp.census_last = SWITCH_UNREAD;
    s_rp.feed_assert = SWITCH_UNREAD;
    s_rp.ivdump_frame = SWITCH_UNREAD;
    s_rp.initialised = 1;
}

const char *render_path_name(uint32_t path)
{
    return path < RP_COUNT ? NAMES[path] : nullptr;
}

void path_frame_end_set_ops(const PathFrameEndOps *ops)
{
    // Starting from the idle table keeps no entry of an earlier install; null ops therefore leaves
    // all three idle.
    s_frame_end_ops = NO_FRAME_END;
    if (!ops) return;
    ops_take(&s_frame_end_ops.canon_tick_end, ops->canon_tick_end);
    ops_take(&s_frame_end_ops.cyclorama_native_clear_from_drawenv,
             ops->cyclorama_native_clear_from_drawenv);
    ops_take(&s_frame_end_ops.ui_sprite_native_backdrop_check,
             ops->ui_sprite_native_backdrop_check);
}

void path_frame_end_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_frame_end_ops, NO_FRAME_END, canon_tick_end);
    OPS_IDLE_NOTE(out, s_frame_end_ops, NO_FRAME_END, cyclorama_native_clear_from_drawenv);
    OPS_IDLE_NOTE(out, s_frame_end_ops, NO_FRAME_END, ui_sprite_native_backdrop_check);
}

void render_path_reset_for_test(void)
{
    // This clears initialised too, so the next ensure_state puts the start values back.
    memset(&s_rp, 0, sizeof s_rp);
    s_frame_end_ops = NO_FRAME_END;
}

// ---- Switches ----

// A decimal number at the start of text; -1 for no digits, a sign or more than 10 digits.
static int64_t parse_frame_number(const char *text, const char **rest)
{
    int64_t v = 0;
    int digits = 0;
    const char *p = text;
    // Reading stops at an eleventh digit: enough to tell that the number is too long, while v
    // still fits 64 bits.
    while (*p >= '0' && *p <= '9' && digits < 11)
        v = v * 10 + (*p++ - '0'), digits++;
    *rest = p;
    // A ten-digit number above 4294967295 is refused too, since frames are 32-bit.
    if (digits == 0 || digits > 10 || v > 0xFFFFFFFFll) return -1;
    return v;
}

// TINDREL_RP_CENSUS: "F" or "F-G"; absent, empty, negative or not a number: off.
static void read_census(void)
{
    // Set to off first, so each early return below leaves the census off and the switch counts as
    // read.
    s_rp.census_first = s_rp.census_last = SWITCH_OFF;
    const char *t = env_switch_text(ENV_RP_CENSUS);
    if (!t || !*t) return;
    const char *rest = nullptr;
    const int64_t first = parse_frame_number(t, &rest);
    if (first < 0) return;
    // A lone "120" covers that frame only, and "120-130" covers eleven frames. A reversed pair is
    // stored as it is and matches no frame.
    int64_t last = first;
    if (*rest == '-') {
        last = parse_frame_number(rest + 1, &rest);
        if (last < 0) return;
    }
    s_rp.census_first = first;
    s_rp.census_last = last;
}

static int64_t ivdump_frame(void)
{
    if (s_rp.ivdump_frame == SWITCH_UNREAD) {
        s_rp.ivdump_frame = SWITCH_OFF;
        const char *t = env_switch_text(ENV_RENDER_PATH_IVDUMP);
        const char *rest = nullptr;
        // The parser's -1 for bad text equals SWITCH_OFF, so it needs no case of its own.
        if (t && *t) s_rp.ivdump_frame = parse_frame_number(t, &rest);
    }
    return s_rp.ivdump_frame;
}

// A line of several parts, written to stderr with one call so that other threads' output cannot
// land inside it.
struct LineBuf {
    char text[512];
    size_t used;
};
static void line_add(LineBuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void line_add(LineBuf *b, const char *fmt, ...)
{
    // After a cut, used equals the buffer size; later parts are then dropped and the terminated
    // text stays as it was.
    if (b->used >= sizeof b->text) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(b->text + b->used, sizeof b->text - b->used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote, so the count is held to the room
    // that was left.
    if (n > 0)
        b->used += (size_t)n < sizeof b->text - b->used ? (size_t)n : sizeof b->text - b->used;
}
static void line_put(const LineBuf *b)
{
    tindrel_log_line(TD_LOG_INFO, "%s", b->text);
}

// ---- Registry ----

void render_path_add_interval(uint32_t path, uint32_t begin, uint32_t end)
{
    ensure_state();
    // Intervals are half-open, so begin == end is empty and is ignored like a reversed pair. Once
    // the table is full, further intervals are dropped without a message. The path is not checked
    // here, which is why readers compare it with RP_COUNT.
    if (begin >= end || s_rp.cur_count >= RP_MAX_INTERVALS) return;
    s_rp.cur[s_rp.cur_count++] = {begin, end, path};
    s_rp.cur_sorted.valid = 0;
    if (ivdump_frame() == (int64_t)tindrel_frame) {
        const char *name = render_path_name(path);
        fprintf(stderr, "[render-paths] ivdump f=%u path=%s [0x%08X,0x%08X)\n", tindrel_frame,
                name ? name : "?", begin, end);
    }
}

// Lets a path that records no interval count as drawn.
void render_path_mark_drawn(uint32_t path)
{
    if (path < RP_COUNT) s_rp.marks |= 1u << path;
}

// Has to run before the rollover, which empties both of its sources. The mask is replaced, not
// added to, so it describes one frame.
void render_path_latch_drawn(void)
{
    uint32_t mask = s_rp.marks;
    for (size_t i = 0; i < s_rp.cur_count; i++)
        if (s_rp.cur[i].path < RP_COUNT) mask |= 1u << s_rp.cur[i].path;
    s_rp.drawn = mask;
}

// Answers from the last latch, so the result stays steady while the next frame is being recorded.
int render_path_drawn_canon(uint32_t path)
{
    return path < RP_COUNT && (s_rp.drawn >> path & 1u);
}

void render_path_rollover(void)
{
    // A frame without intervals leaves the previous table in place, so older addresses can still
    // be found.
    if (s_rp.cur_count > 0) {
        memcpy(s_rp.prev, s_rp.cur, s_rp.cur_count * sizeof s_rp.cur[0]);
        s_rp.prev_count = s_rp.cur_count;
        s_rp.prev_sorted.valid = 0;
    }
    s_rp.cur_count = 0;
    s_rp.cur_sorted.valid = 0;
    s_rp.marks = 0;
}

// Without isolation even an unknown path number is enabled; with it, such a number is refused.
int render_path_enabled(uint32_t path)
{
    if (!s_rp.isolating) return 1;
    return path < RP_COUNT && (s_rp.iso_mask >> path & 1u);
}

int render_path_isolating(void)
{
    return s_rp.isolating;
}
int render_path_isolating_for_ot(void)
{
    return s_rp.isolating;
}

// Returns the interval holding addr, or null. The result may point into the sorted copy, which is
// rebuilt at the first lookup after the table changes, so it should not be kept.
static const PolybufInterval *find(const PolybufInterval *table, size_t count, SortedTable *sorted,
                                   uint32_t addr)
{
    if (count == 0) return nullptr;
    if (!sorted->valid) {
        std::copy(table, table + count, sorted->iv);
        std::sort(
            sorted->iv, sorted->iv + count,
            [](const PolybufInterval &a, const PolybufInterval &b) { return a.begin < b.begin; });
        sorted->disjoint = 1;
        // Touching intervals still count as disjoint: [0x100,0x200) and [0x200,0x300) pass because
        // the end is exclusive.
        for (size_t i = 1; i < count && sorted->disjoint; i++)
            if (sorted->iv[i - 1].end > sorted->iv[i].begin) sorted->disjoint = 0;
        sorted->valid = 1;
    }
    if (sorted->disjoint) {
        // Finds the first interval that begins after addr; only the one before it can hold addr.
        // With [0x100,0x180) and [0x200,0x280), 0x1C0 selects the first, lies past its end and
        // gives null.
        const PolybufInterval *it =
            std::upper_bound(sorted->iv, sorted->iv + count, addr,
                             [](uint32_t a, const PolybufInterval &iv) { return a < iv.begin; });
        if (it == sorted->iv) return nullptr;
        return addr < it[-1].end ? &it[-1] : nullptr;
    }
    for (size_t i = 0; i < count; i++)
        if (table[i].begin <= addr && addr < table[i].end) return &table[i];
    return nullptr;
}

// An address in neither table is not kept, even without isolation. The previous table matters
// right after a rollover, when the current one is empty.
int render_path_prim_kept(uint32_t guest_addr)
{
    const PolybufInterval *iv = find(s_rp.cur, s_rp.cur_count, &s_rp.cur_sorted, guest_addr);
    if (!iv) iv = find(s_rp.prev, s_rp.prev_count, &s_rp.prev_sorted, guest_addr);
    if (!iv) return 0;
    if (!s_rp.isolating) return 1;
    return iv->path < RP_COUNT && (s_rp.iso_mask >> iv->path & 1u);
}

int render_path_filter_prim(uint32_t guest_addr)
{
    return render_path_prim_kept(guest_addr);
}

// Hands out the live table itself, whose contents change with the next interval or rollover; count
// must not be null.
const PolybufInterval *render_path_intervals(int previous, size_t *count)
{
    *count = previous ? s_rp.prev_count : s_rp.cur_count;
    return previous ? s_rp.prev : s_rp.cur;
}

// ---- Isolation list ----

void render_path_parse_isolation(const char *text)
{
    // Isolation is on from here even if no name matches, in which case no path is enabled. Bits
    // are added to iso_mask without clearing it; set_isolation does that first.
    s_rp.isolating = 1;
    const char *p = text ? text : "";
    for (;;) {
        while (*p == ' ' || *p == ',')
            p++;
        if (!*p) break;
        char name[NAME_MAX_CHARS + 1];
        size_t n = 0;
        // A word of more than 31 characters is split, and its remainder is read as the next name.
        // The longest known name has 10.
        while (*p && *p != ' ' && *p != ',' && n < NAME_MAX_CHARS)
            name[n++] = *p++;
        name[n] = '\0';
        int found = 0;
        for (uint32_t i = 0; i < RP_COUNT; i++) {
            if (strcmp(name, NAMES[i]) == 0) {
                s_rp.iso_mask |= 1u << i;
                found = 1;
                break;
            }
        }
        if (!found)
            fprintf(stderr,
                    "[render-paths] unknown path '%s' (known: cyclorama,kelto,moby,terrain,shadow,"
                    "flame,particles,tracer,transition,portal,glow,sparkle)\n",
                    name);
    }
    LineBuf line = {};
    line_add(&line, "[render-paths] isolating:");
    for (uint32_t i = 0; i < RP_COUNT; i++)
        if (s_rp.iso_mask >> i & 1u) line_add(&line, " %s", NAMES[i]);
    line_add(&line, "%s\n", s_rp.iso_mask ? "" : " (none matched — nothing will render)");
    line_put(&line);
}

// Null or empty text turns isolation off. tell decides whether the native settings hear of the new
// state.
static void set_isolation(const char *text, int tell)
{
    s_rp.isolating = 0;
    s_rp.iso_mask = 0;
    if (text && *text) render_path_parse_isolation(text);
    if (tell) native_set_path_isolation(s_rp.isolating);
}

void render_path_set_isolation(const char *text)
{
    set_isolation(text, 1);
}
void render_path_set_isolation_quiet(const char *text)
{
    set_isolation(text, 0);
}

// Lists the names in path order, not in the order they were given, separated by commas and without
// spaces, a form the parser accepts again.
void render_path_describe(char *buf, size_t size)
{
    if (!buf || size == 0) return;
    if (!s_rp.isolating) {
        snprintf(buf, size, "(all)");
        return;
    }
    if (!s_rp.iso_mask) {
        snprintf(buf, size, "(none)");
        return;
    }
    buf[0] = '\0';
    size_t used = 0;
    for (uint32_t i = 0; i < RP_COUNT; i++) {
        if (!(s_rp.iso_mask >> i & 1u)) continue;
        const int n = snprintf(buf + used, size - used, "%s%s", used ? "," : "", NAMES[i]);
        if (n < 0 || (size_t)n >= size - used) return; // cut: snprintf ended it
        used += (size_t)n;
    }
}

void render_path_setting_get(char *buf, size_t size)
{
    render_path_describe(buf, size);
}

int render_path_setting_set(const char *text)
{
    // A leading '(' catches the describe texts "(all)" and "(none)"; handing either back turns
    // isolation off.
    if (!text || !*text || text[0] == '(')
        set_isolation(nullptr, 1);
    else
        set_isolation(text, 1);
    return 0;
}

// ---- Boot, frame end, exit ----

void render_path_init(const char *list)
{
    ensure_state();
    if (list)
        render_path_set_isolation(list);
    else
        native_set_path_isolation(0);
    native_set_frame_end_hook(render_path_frame_end);
}

// An empty mask gives RP_COUNT, which callers must test before using it as an index.
static uint32_t lowest_path(uint32_t mask)
{
    for (uint32_t i = 0; i < RP_COUNT; i++)
        if (mask >> i & 1u) return i;
    return RP_COUNT;
}

static void census(void)
{
    if (s_rp.census_first == SWITCH_UNREAD) read_census();
    if (s_rp.census_first < 0) return;
    const int64_t f = tindrel_frame;
    if (f < s_rp.census_first || f > s_rp.census_last) return;
    uint32_t counts[16];
    native_scene_tag_group_counts(counts);
    LineBuf line = {};
    line_add(&line, "[rp-census f=%u CANON] drawn:", tindrel_frame);
    for (uint32_t i = 0; i < RP_COUNT; i++)
        if (s_rp.drawn >> i & 1u) line_add(&line, " %s", NAMES[i]);
    line_add(&line, " | tris:");
    for (int g = 1; g < 16; g++) {
        if (!counts[g]) continue;
        // A group shared by several paths is shown under its lowest path number, and one that no
        // path accepts is shown as untagged.
        const uint32_t p = lowest_path(GROUP_PATHS[g]);
        line_add(&line, " %s=%u", p < RP_COUNT ? NAMES[p] : "untagged", counts[g]);
    }
    line_add(&line, " scene=%u\n", (uint32_t)native_scene_frame());
    line_put(&line);
}

static int feed_assert_on(void)
{
    if (s_rp.feed_assert == SWITCH_UNREAD) {
        const char *t = env_switch_text(ENV_RENDER_PATH_FEED_ASSERT);
        // Any text that does not begin with '0' turns the assertion on.
        s_rp.feed_assert = t && *t && *t != '0';
    }
    return s_rp.feed_assert;
}

static void feed_audit(void)
{
    const int32_t scene = native_scene_frame();
    // One scene frame can still be current at several frame ends; auditing it again would count
    // its triangles twice.
    if (scene == -1 || scene == s_rp.last_audited) return;
    s_rp.last_audited = scene;
    // Registered at the first audit, so a process that audits no scene prints no report at exit.
    if (!s_exit_registered) {
        s_exit_registered = 1;
        atexit(render_path_audit_report);
    }
    const int assert_on = feed_assert_on();
    uint32_t counts[16];
    native_scene_tag_group_counts(counts);
    for (int g = 1; g < 16; g++) {
        const uint32_t accepted = GROUP_PATHS[g];
        if (!accepted || !counts[g]) continue;
        const uint32_t p = lowest_path(accepted);
        s_rp.fed_frames[p]++;
        // One drawn path is enough to clear the whole group; otherwise all its triangles are
        // charged to the lowest one.
        if (accepted & s_rp.drawn) continue;
        s_rp.unmarked_tris[p] += counts[g];
        // The message appears once per path and later cases are only counted. With the assertion
        // on, the first case ends the process.
        if (s_rp.unmarked_frames[p]++ == 0 || assert_on) {
            fprintf(stderr,
                    "[render-paths] DEFECT f=%u path=%s fed %u native tris with no polybuf "
                    "interval and no render_path_mark_drawn; sub-tick presents drop it\n",
                    tindrel_frame, NAMES[p], counts[g]);
            if (assert_on) {
                fflush(stderr);
                // abort does not run atexit handlers, so the audit report is not printed on this
                // way out.
                abort();
            }
        }
    }
}

// The order matters: the census and audit read the mask that the latch has just made, and the
// rollover must follow the latch. The three entries run last and find the current table empty but
// the drawn mask still set.
void render_path_frame_end(void)
{
    ensure_state();
    render_path_latch_drawn();
    census();
    feed_audit();
    render_path_rollover();
    s_frame_end_ops.canon_tick_end();
    s_frame_end_ops.cyclorama_native_clear_from_drawenv();
    s_frame_end_ops.ui_sprite_native_backdrop_check();
}

// The totals count path-frames, not frames: one scene that fed three groups with different lowest
// paths adds three. Only paths with an unmarked frame are listed by name.
void render_path_audit_report(void)
{
    uint32_t fed = 0, unmarked = 0;
    for (uint32_t i = 0; i < RP_COUNT; i++) {
        fed += s_rp.fed_frames[i];
        unmarked += s_rp.unmarked_frames[i];
    }
    LineBuf line = {};
    line_add(&line, "render-paths: feed audit: fed_path_frames=%u unmarked_path_frames=%u", fed,
             unmarked);
    for (uint32_t i = 0; i < RP_COUNT; i++)
        if (s_rp.unmarked_frames[i])
            line_add(&line, " %s=%u(%u tris)", NAMES[i], s_rp.unmarked_frames[i],
                     s_rp.unmarked_tris[i]);
    line_add(&line, "\n");
    line_put(&line);
}
