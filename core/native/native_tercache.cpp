// core/native/native_tercache.cpp: the idle table of the retained terrain cache and its
// registration.
#include "core/native/native_tercache.h"
#include "core/host/base/ops_idle.h"
#include <cstring>

// Holds the renderer's one table of terrain cache functions, which starts out filled with
// do-nothing answers. Registration resets that table and then lays the program's non-null entries
// over it, so callers can call through any entry without a null check. Registration must come
// before the renderer comes up, because entries are replaced without a lock.
static int no_init(rhi_device *)
{
    return 0;
}
static void no_shutdown(rhi_device *) {}
static int zero(void)
{
    return 0;
}
// Kept apart from zero because a nonempty answer of 0 means no state or an empty one, while -1
// means the cache is off.
static int off(void)
{
    return -1;
}
static void no_step(void) {}
static void no_select(uint32_t) {}
static void no_census(int32_t *valid, int32_t *flag2, int32_t *flag4, int32_t *flag0x200,
                      int32_t bins[8])
{
    for (int32_t *p : {valid, flag2, flag4, flag0x200})
        if (p) *p = 0;
    // bins is a pointer here despite its array form, so the size comes from the element: 8 x 4 =
    // 32 bytes.
    if (bins) memset(bins, 0, 8 * sizeof bins[0]);
}
static void no_sectors(char *buffer, int32_t size)
{
    // An empty string is still written, so a caller can print its buffer; a size of 0 leaves no
    // room even for the terminator.
    if (buffer && size > 0) buffer[0] = '\0';
}
static int32_t no_camera(char *buffer, int32_t size)
{
    if (buffer && size > 0) buffer[0] = '\0';
    return 0;
}
static void no_draw(uint32_t, const NativeLayoutParams *, rhi_texture *, rhi_texture *,
                    rhi_texture *, int)
{
}

static const TercacheOps IDLE = {
    .tercache_init = no_init,
    .tercache_shutdown = no_shutdown,
    .tercache_enabled = zero,
    .tercache_level_arenas = no_step,
    .tercache_select_state = no_select,
    .tercache_state_selected = zero,
    .tercache_state_nonempty = off,
    .tercache_state_kind = zero,
    .tercache_sector_census = no_census,
    .tercache_dump_sectors = no_sectors,
    .tercache_dump_camera = no_camera,
    .tercache_draw = no_draw,
};
static TercacheOps s_ops = IDLE; // written at boot, before the renderer comes up

// Both parameters share F, so pairing entries of different signatures fails to compile.
template <typename F> static void take(F *dst, F src)
{
    if (src) *dst = src;
}

void native_tercache_set_ops(const TercacheOps *ops)
{
    // Starting from idle keeps entries of an earlier table from surviving. A table with only
    // tercache_draw set leaves the other eleven idle.
    s_ops = IDLE;
    if (!ops) return;
    take(&s_ops.tercache_init, ops->tercache_init);
    take(&s_ops.tercache_shutdown, ops->tercache_shutdown);
    take(&s_ops.tercache_enabled, ops->tercache_enabled);
    take(&s_ops.tercache_level_arenas, ops->tercache_level_arenas);
    take(&s_ops.tercache_select_state, ops->tercache_select_state);
    take(&s_ops.tercache_state_selected, ops->tercache_state_selected);
    take(&s_ops.tercache_state_nonempty, ops->tercache_state_nonempty);
    take(&s_ops.tercache_state_kind, ops->tercache_state_kind);
    take(&s_ops.tercache_sector_census, ops->tercache_sector_census);
    take(&s_ops.tercache_dump_sectors, ops->tercache_dump_sectors);
    take(&s_ops.tercache_dump_camera, ops->tercache_dump_camera);
    take(&s_ops.tercache_draw, ops->tercache_draw);
}

// A new table entry needs a line here, in IDLE and in native_tercache_set_ops; without the last, a
// registered function is never called.
void native_tercache_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_init);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_shutdown);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_enabled);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_level_arenas);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_select_state);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_state_selected);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_state_nonempty);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_state_kind);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_sector_census);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_dump_sectors);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_dump_camera);
    OPS_IDLE_NOTE(out, s_ops, IDLE, tercache_draw);
}

const TercacheOps *native_tercache(void)
{
    return &s_ops;
}
