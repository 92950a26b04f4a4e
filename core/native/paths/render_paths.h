// core/native/paths/render_paths.h: the render-path registry. Each native render path is named
// by a RenderPath index (its bit in every path mask); while the game runs a frame the paths'
// hooks record the guest primitive ranges their draw functions produced (intervals) or declare
// themselves drawn (marks). The frame end latches both into the drawn mask, audits that every
// path that fed native triangles also left such a record, and keeps the intervals one more frame
// for the DrawOTag filter, which drops the primitives of paths outside an isolation list.
// Everything here runs on the simulation thread (hooks and filter on the game fiber, the frame
// end on the host side); nothing locks.
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;

enum RenderPath : uint32_t {
    RP_CYCLORAMA = 0,
    RP_KELTO = 1,
    RP_MOBY = 2,
    RP_TERRAIN = 3,
    RP_SHADOW = 4,
    RP_FLAME = 5,
    RP_PARTICLES = 6,
    RP_TRACER = 7,
    RP_TRANSITION = 8,
    RP_PORTAL = 9,
    RP_GLOW = 10,
    RP_SPARKLE = 11,
    RP_COUNT = 12,
};
enum { RP_MAX_INTERVALS = 1024 };

// The path's name as options, census lines and messages spell it; null for path >= RP_COUNT.
const char *render_path_name(uint32_t path);

// One recorded primitive range [begin, end) of guest addresses.
struct PolybufInterval {
    uint32_t begin, end;
    uint32_t path;
};

// ---- Registry (game fiber) ----

// Records [begin, end) for path in this frame's table; ignored when begin >= end or when the
// table already holds RP_MAX_INTERVALS.
void render_path_add_interval(uint32_t path, uint32_t begin, uint32_t end);
// The path declares itself drawn this frame without an interval; ignored for path >= RP_COUNT.
void render_path_mark_drawn(uint32_t path);
// Drawn mask = the marks OR the bit of every interval of this frame's table.
void render_path_latch_drawn(void);
// 1 when path's bit is in the latched drawn mask; 0 for path >= RP_COUNT.
int render_path_drawn_canon(uint32_t path);
// When this frame's table holds intervals it replaces the previous table; then this frame's
// table and the marks are emptied. A frame without intervals keeps the previous table.
void render_path_rollover(void);
// 1 without an isolation list; else 0 for path >= RP_COUNT, else the path's isolation bit.
int render_path_enabled(uint32_t path);
// The isolating flag (the second entry point is the DrawOTag replacement's).
int render_path_isolating(void);
int render_path_isolating_for_ot(void);
// Whether a drawing packet at guest_addr is kept: the first interval holding it in this frame's
// table, else in the previous table, decides (1 without an isolation list, else its path's
// isolation bit); an address in no interval gives 0. The DrawOTag replacement asks only while
// isolating.
int render_path_prim_kept(uint32_t guest_addr);
int render_path_filter_prim(uint32_t guest_addr);
// The tables as they stand (tests and the census): *count intervals each.
const PolybufInterval *render_path_intervals(int previous, size_t *count);

// ---- Isolation list ----

// Clears the flag and mask, then parses text when it is non-empty; the first also tells the
// native renderer the new flag.
void render_path_set_isolation(const char *text);
void render_path_set_isolation_quiet(const char *text);
// Sets the isolating flag and ORs the listed paths into the mask: names are separated by runs
// of " " and ",", at most 31 characters each (a longer one is cut and its rest read as the next
// name), matched exactly. Prints an "unknown path" line per unknown name and one "isolating:"
// line (stderr).
void render_path_parse_isolation(const char *text);
// "(all)" without a list, "(none)" when the list matched nothing, else the mask's names joined
// by ","; cut to size (snprintf), never overrun.
void render_path_describe(char *buf, size_t size);
// The "render_paths" setting's text and its setter: no text, empty text or text starting with
// "(" turns isolation off; other text is parsed as a list. The setter returns 0.
void render_path_setting_get(char *buf, size_t size);
int render_path_setting_set(const char *text);

// ---- Boot, frame end, exit ----

// The module's init: with list (the --render-paths text or the configuration's "render_paths";
// null = no options) the flag and mask are cleared and a non-empty list parsed; the native
// renderer is told the flag; then render_path_frame_end becomes the native renderer's frame-end
// hook. Boot, once.
void render_path_init(const char *list);
// Once per game frame: latch, the TINDREL_RP_CENSUS line, the feed audit (DEFECT lines; with
// TINDREL_RENDER_PATH_FEED_ASSERT on the first one aborts), rollover, then the frame-end ops.
void render_path_frame_end(void);
// The feed audit's exit line (stderr); registered with atexit on the first audited frame.
void render_path_audit_report(void);

// What the frame end runs after the rollover, in this order; each entry belongs to a path or
// service that comes later. Null entries (or a null table) do nothing. Boot.
struct PathFrameEndOps {
    void (*canon_tick_end)(void);
    void (*cyclorama_native_clear_from_drawenv)(void);
    void (*ui_sprite_native_backdrop_check)(void);
};
void path_frame_end_set_ops(const PathFrameEndOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void path_frame_end_idle_entries(OpsIdleList *out);

// Tests: empties the registry (tables, marks, drawn mask, isolation, audit counters, the last
// audited scene frame, the cached switches) and the frame-end ops.
void render_path_reset_for_test(void);
