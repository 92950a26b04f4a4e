// core/host/settings/knob.cpp: the settings table: filling and extending it, binding it to the
// options record, the values as the menus show them and as the configuration takes them, and
// saving the changed rows into the [saved] block.
#include "core/host/settings/knob.h"
#include "core/host/base/log.h"
#include "core/host/base/ops_idle.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/config.h"
#include "core/host/settings/knob_internal.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// Holds the settings in one static table that is filled from the built-in rows on first use and
// can then take extra rows. knob_sync_from_options binds the options record and takes each row's
// start value; saving later compares the present values with those starts and hands only the
// differing rows to the configuration. Formatting for the menus and for the configuration share
// one path, apart from a special case for one key. The same static object keeps the services that
// rows use to reach other subsystems, with idle entries filling the gaps. Nothing is locked, so
// all calls must stay on one thread.
static const char TAG[] = "knobs";

// Menu thread (the boot before the menus start). The services are a full copy: every entry
// the program left null holds the idle one.
struct KnobTable {
    KnobRow rows[KNOB_MAX_ROWS];
    int count;                  // 0 until filled
    // Borrowed, not copied; null until the first sync and after a reset.
    const HostOptions *options; // bound by knob_sync_from_options
    int default_w, default_h;
    // Tells a filled services table from the zeroed one, whose entries are all null and must not
    // be called.
    int services_set;
    KnobServices services;
};
// Static storage starts zeroed, which is the unfilled state that fill and knob_services test for.
static KnobTable s_knobs;

// The count doubles as the filled mark, so repeated calls cost nothing and never overwrite edited
// or added rows. Functions that search or extend the table call this first; otherwise they would
// find no rows.
static void fill(void)
{
    if (s_knobs.count) return;
    memcpy(s_knobs.rows, knob_builtin_rows(), sizeof(KnobRow) * KNOB_BUILTIN_ROWS);
    s_knobs.count = KNOB_BUILTIN_ROWS;
}

// Each call rebuilds the whole table and does not merge with an earlier registration: an entry
// that is null this time goes back to idle even if it was set before. The caller's struct is read
// only during the call, but the functions it points to must stay callable.
void knob_set_services(const KnobServices *services)
{
    const KnobServices *idle = knob_idle_services();
    KnobServices *out = &s_knobs.services;
// Picks the caller's entry when both the struct and the entry are non-null. A new member of
// KnobServices needs a TAKE here, or it stays null in the table, and a matching line in
// knob_services_idle_entries.
#define TAKE(entry) out->entry = services && services->entry ? services->entry : idle->entry
    TAKE(request_fullscreen_toggle); TAKE(render_fps); TAKE(set_render_fps); TAKE(tick_scale);
    TAKE(set_tick_scale); TAKE(runahead_ticks); TAKE(set_runahead_ticks); TAKE(mute);
    TAKE(set_mute); TAKE(sfx_level); TAKE(set_sfx_level); TAKE(music_level); TAKE(set_music_level);
    TAKE(vibration); TAKE(set_vibration); TAKE(recording_available); TAKE(mouse_enabled);
    TAKE(mouse_set_enabled); TAKE(disc_cache_active); TAKE(load_delay); TAKE(rewind_configure);
    TAKE(toast_enabled); TAKE(toast_set_enabled); TAKE(toast_anchor); TAKE(toast_set_anchor);
    TAKE(toast_default_duration); TAKE(toast_set_default_duration); TAKE(freecam_active);
    TAKE(freecam_toggle); TAKE(camlock_active); TAKE(camlock_toggle);
    TAKE(freecam_mouse_sensitivity); TAKE(freecam_set_mouse_sensitivity); TAKE(native_is_active);
    TAKE(native_is_fullscreen); TAKE(native_get_aspect); TAKE(native_set_aspect);
    TAKE(native_get_fov); TAKE(native_set_fov); TAKE(native_get_ssaa); TAKE(native_set_ssaa);
    TAKE(native_get_vsync); TAKE(native_set_vsync); TAKE(native_get_perf_stats);
    TAKE(native_set_perf_stats); TAKE(native_get_perf_position); TAKE(native_set_perf_position);
    TAKE(native_get_version_osd); TAKE(native_set_version_osd); TAKE(native_get_vertex_precision);
    TAKE(native_set_vertex_precision); TAKE(native_get_raster_quantize);
    TAKE(native_set_raster_quantize); TAKE(native_get_terrain_visibility);
    TAKE(native_set_terrain_visibility); TAKE(native_get_notex); TAKE(native_set_notex);
    TAKE(native_get_dither); TAKE(native_set_dither); TAKE(native_get_texture_mapping);
    TAKE(native_set_texture_mapping); TAKE(native_set_fps_in_record);
    TAKE(native_effective_fov); TAKE(native_perf_stats_on); TAKE(native_toggle_perf_stats);
    TAKE(nolod_extended);
    TAKE(nolod_fog_scale); TAKE(nolod_toggle); TAKE(nolod_fog_on); TAKE(nolod_set_fog);
    TAKE(nolod_set_fog_scale); TAKE(tercache_enabled);
#undef TAKE
    s_knobs.services_set = 1;
}

const KnobServices *knob_services(void)
{
    // Installs the idle entries on first use, so code that runs before the program registers its
    // services still gets callable functions.
    if (!s_knobs.services_set) knob_set_services(nullptr);
    return &s_knobs.services;
}

// The result points at the live rows, not a copy, so edits through it change the table.
// knob_add_row can shift rows, so a pointer to a single row should be looked up again after one is
// added.
KnobRow *knob_table(int *out_count)
{
    fill();
    if (out_count) *out_count = s_knobs.count;
    return s_knobs.rows;
}

int knob_add_row(const KnobRow *row)
{
    if (!row) return -1;
    fill();
    // The built-in rows take 59 of the 75 places, which leaves 16 for added rows.
    if (s_knobs.count >= KNOB_MAX_ROWS) {
        tindrel_logf(TD_LOG_WARN, TAG, "no room for row \"%s\" (extra capacity %d)",
                     row->key ? row->key : "?", KNOB_EXTRA_ROWS);
        return -1;
    }
    // The loop runs on to the last row of the same section, so added rows keep their order. With
    // sections A, A, B, a new A row gets index 2 and B moves to 3. A null or unknown section
    // leaves the position at the end.
    int at = s_knobs.count;
    for (int i = 0; i < s_knobs.count; i++)
        if (row->section && s_knobs.rows[i].section &&
            strcmp(row->section, s_knobs.rows[i].section) == 0)
            at = i + 1;
    // The ranges overlap, which memmove allows. The capacity check above guarantees room for the
    // last row, and an insertion at the end moves zero bytes.
    memmove(&s_knobs.rows[at + 1], &s_knobs.rows[at], sizeof(KnobRow) * (size_t)(s_knobs.count - at));
    // The struct copy shares its string and choice pointers with the caller, so those must outlive
    // the table. Origin and start value are not worked out here; the next knob_sync_from_options
    // does that.
    s_knobs.rows[at] = *row;
    s_knobs.count++;
    return 0;
}

static uint32_t origin_of(const char *key)
{
    const char *label = config_key_origin(key);
    if (strcmp(label, "default") == 0) return KNOB_ORIGIN_DEFAULT;
    const size_t n = strlen(label);
    // A label counts as environment when it is "env" or ends in ".env": "local.env" has 9
    // characters, so the comparison starts at index 5. The length test keeps the pointer from
    // starting before a shorter label. Any other label, such as a configuration layer's, counts as
    // set.
    if (strcmp(label, "env") == 0 || (n >= 4 && strcmp(label + n - 4, ".env") == 0))
        return KNOB_ORIGIN_ENV;
    return KNOB_ORIGIN_SET;
}

// A live getter wins over the stored value, so a change made elsewhere in the program is seen
// without a new sync.
static double value_of(const KnobRow *row) { return row->get ? row->get(row) : row->value; }

// Records the baseline that changed compares against. Action rows have no value to save, and a
// string row without a getter keeps its present start text.
static void take_start(KnobRow *row)
{
    if (row->kind == KNOB_ACTION) return;
    if (row->kind == KNOB_STRING) {
        if (row->get_text) row->get_text(row, row->start_text, sizeof row->start_text);
        return;
    }
    row->start_value = value_of(row);
}

// The options are bound before the loop so that knob_bound_options already returns the new record
// to anything called from it. Within a row, the value is set before take_start, which falls back
// on it when there is no getter. A null record keeps the stored values but still renews origins
// and starts. A second call moves the baseline, so earlier edits no longer count as changes.
void knob_sync_from_options(const HostOptions *o)
{
    fill();
    s_knobs.options = o;
    for (int i = 0; i < s_knobs.count; i++) {
        KnobRow *row = &s_knobs.rows[i];
        row->origin = origin_of(row->key);
        if (o) row->value = knob_bound_value(row, o);
        take_start(row);
    }
}

int knob_bind_text(const char *key, KnobTextFn get_text, KnobSetTextFn set_text)
{
    if (!key) return -1;
    fill();
    for (int i = 0; i < s_knobs.count; i++) {
        KnobRow *row = &s_knobs.rows[i];
        if (!row->key || strcmp(row->key, key) != 0) continue;
        // The start text is not taken again here; knob_sync_from_options reads it through
        // whichever getter is installed by then.
        row->get_text = get_text;
        row->set_text = set_text;
        if (set_text) row->restart = 0;
        return 0;
    }
    return -1;
}

void knob_refresh_pacing(void)
{
    fill();
    for (int i = 0; i < s_knobs.count; i++) {
        KnobRow *row = &s_knobs.rows[i];
        // The getter test comes first, so rows without one are skipped before their key is
        // compared. A row that has a getter needs a non-null key.
        if (!row->get || (strcmp(row->key, "render_fps") != 0 &&
                          strcmp(row->key, "tick_scale") != 0 && strcmp(row->key, "runahead") != 0))
            continue;
        row->value = row->start_value = row->get(row);
    }
}

// Action and string rows are handled first because their text does not come from a number. For the
// other kinds the value is read once and formatted by kind.
void knob_format_value(const KnobRow *row, char *buf, size_t size)
{
    if (!buf || !size) return;
    if (row->kind == KNOB_ACTION) {
        if (row->get_text) return row->get_text(row, buf, size);
        snprintf(buf, size, "%s", row->button_label ? row->button_label : "Apply");
        return;
    }
    if (row->kind == KNOB_STRING) {
        if (row->get_text) return row->get_text(row, buf, size);
        snprintf(buf, size, "?");
        return;
    }
    const double v = value_of(row);
    switch (row->kind) {
    case KNOB_BOOL: snprintf(buf, size, "%s", v != 0 ? "on" : "off"); return;
    case KNOB_INT: snprintf(buf, size, "%d", (int)std::lround(v)); return;
    // Three significant digits: 1.3333 gives "1.33". knob_config_text uses the same text, so a
    // saved real value is rounded this way too.
    case KNOB_REAL: snprintf(buf, size, "%.3g", v); return;
    default: break;
    }
    const long i = std::lround(v);
    // A choice name is used only for an exact index in range: 1.0 gives the name at index 1, while
    // 1.4 rounds to 1, fails the equality test and prints the number "1".
    if (row->choices && i >= 0 && i < row->choice_count && (double)i == v)
        snprintf(buf, size, "%s", row->choices[i]);
    else
        snprintf(buf, size, "%d", (int)i);
}

int knob_config_text(const KnobRow *row, char *buf, size_t size)
{
    if (!row || !buf || !size || row->kind == KNOB_ACTION || config_key_index(row->key) < 0)
        return -1;
    // This row holds a choice index from 0 to 3, but the configuration takes the index plus one: 2
    // is written as "3". A fraction or an index out of range is written as "1".
    if (strcmp(row->key, "ssaa") == 0) {
        const double v = value_of(row);
        const int i = v >= 0 && v <= 3 && v == std::floor(v) ? (int)v : 0;
        snprintf(buf, size, "%d", i + 1);
        return 0;
    }
    knob_format_value(row, buf, size);
    // The text is already in the buffer when this refuses it, so callers must go by the return
    // value.
    return buf[0] == '(' ? -1 : 0;
}

// Strings are compared as text read into a buffer of the same size as the start text, so both are
// cut at the same length. A setting changed and then put back to its start value counts as
// unchanged.
static int changed(KnobRow *row)
{
    if (row->kind == KNOB_STRING && row->get_text) {
        char now[KNOB_TEXT_MAX];
        row->get_text(row, now, sizeof now);
        return strcmp(now, row->start_text) != 0;
    }
    return value_of(row) != row->start_value;
}

int knob_save_changed(void)
{
    fill();
    int stored = 0;
    for (int i = 0; i < s_knobs.count; i++) {
        KnobRow *row = &s_knobs.rows[i];
        if (row->kind == KNOB_ACTION || !changed(row)) continue;
        char text[KNOB_TEXT_MAX];
        // A changed row that has no configuration form is skipped without failing the save.
        if (knob_config_text(row, text, sizeof text) != 0) continue;
        if (config_saved_set(row->key, text) == 0) stored++;
    }
    // The file is written even when no row was stored. The start values stay as they were, so a
    // later call stores the same changed rows again.
    return config_save() == 0 ? stored : -1;
}

int knob_env_epoch(void) { return 1; }

void knob_set_default_window(int width, int height)
{
    s_knobs.default_w = width;
    s_knobs.default_h = height;
}

const HostOptions *knob_bound_options(void) { return s_knobs.options; }

// Both pointers must be non-null. The size reads 0 by 0 until knob_set_default_window has been
// called.
void knob_default_window(int *width, int *height)
{
    *width = s_knobs.default_w;
    *height = s_knobs.default_h;
}

void knob_reset(void)
{
    // Zeroing also drops added rows, bound text functions and registered services; the next use
    // fills the built-in rows afresh. Row pointers held from before then refer to cleared or
    // refilled rows.
    memset(&s_knobs, 0, sizeof s_knobs);
    knob_idle_reset();
}

// Reads the idle table directly instead of calling knob_services, so producing the list does not
// itself install the services.
void knob_services_idle_entries(OpsIdleList *out)
{
    // Before the program registers its services every entry is the idle one.
    const KnobServices &now = s_knobs.services_set ? s_knobs.services : *knob_idle_services();
    // The entries follow the order of the TAKE list in knob_set_services; keeping the two in step
    // makes a forgotten entry easy to spot.
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), request_fullscreen_toggle);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), render_fps);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), set_render_fps);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), tick_scale);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), set_tick_scale);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), runahead_ticks);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), set_runahead_ticks);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), mute);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), set_mute);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), sfx_level);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), set_sfx_level);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), music_level);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), set_music_level);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), vibration);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), set_vibration);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), recording_available);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), mouse_enabled);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), mouse_set_enabled);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), disc_cache_active);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), load_delay);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), rewind_configure);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), toast_enabled);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), toast_set_enabled);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), toast_anchor);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), toast_set_anchor);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), toast_default_duration);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), toast_set_default_duration);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), freecam_active);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), freecam_toggle);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), camlock_active);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), camlock_toggle);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), freecam_mouse_sensitivity);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), freecam_set_mouse_sensitivity);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_is_active);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_is_fullscreen);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_aspect);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_aspect);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_fov);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_fov);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_ssaa);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_ssaa);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_vsync);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_vsync);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_perf_stats);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_perf_stats);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_perf_position);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_perf_position);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_version_osd);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_version_osd);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_vertex_precision);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_vertex_precision);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_raster_quantize);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_raster_quantize);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_terrain_visibility);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_terrain_visibility);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_notex);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_notex);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_dither);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_dither);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_get_texture_mapping);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_texture_mapping);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_set_fps_in_record);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_effective_fov);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_perf_stats_on);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), native_toggle_perf_stats);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), nolod_extended);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), nolod_fog_scale);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), nolod_toggle);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), nolod_fog_on);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), nolod_set_fog);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), nolod_set_fog_scale);
    OPS_IDLE_NOTE(out, now, (*knob_idle_services()), tercache_enabled);
}
