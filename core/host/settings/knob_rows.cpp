// core/host/settings/knob_rows.cpp: the settings table's built-in rows: what each setting is
// called, how it is carried, its help text, and the getters and setters that read and change
// it through the registered services; and the values the rows take from the options record.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/knob_internal.h"
#include <cmath>
#include <cstdio>
#include <cstring>

// Turns a request on a settings row into a call on the registered service and a value kept in the
// row. A set function converts the double to the service's unit, passes it on and stores the
// request or the service's answer in row->value; a refusal returns -1 and leaves row->value alone.
// Get functions ask the service, the options record or, while the renderer is inactive,
// row->value. BUILTIN ties functions, help texts and ranges to string keys, and BINDINGS uses the
// same keys to take start values from the options record. svc() asks for the services anew on each
// call.
static const KnobServices *svc(void) { return knob_services(); }

// Parallel to ASPECTS: the position of a name is the row's value and also the index of its ratio,
// so both lists must change together. New entries belong at the end, since reordering changes what
// a numeric row value means. The row's maximum of 5 and the count of 6 in aspect_index follow the
// length too.
static const char *const CH_ASPECT[] = {"auto", "4:3", "16:10", "16:9", "21:9", "32:9"};
// Entry 0 is the automatic setting and not a ratio to compare with, which is why aspect_index
// starts its search at entry 1.
static const float ASPECTS[] = {0.0f, 4.0f / 3.0f, 16.0f / 10.0f, 16.0f / 9.0f, 21.0f / 9.0f,
                                32.0f / 9.0f};
// The row value is the position in this list and the service wants the factor, which is one
// higher: "off" is index 0 and factor 1, "4x" is index 3 and factor 4. set_ssaa and ssaa_index
// convert between the two.
static const char *const CH_SSAA[] = {"off", "2x", "3x", "4x"};
static const char *const CH_PERF[] = {"off", "fps", "detailed"};
static const char *const CH_ANCHOR[] = {"top-left", "top-center", "top-right", "bottom-left",
                                        "bottom-center", "bottom-right"};
static const char *const CH_PRECISION[] = {"subpixel", "integer"};
static const char *const CH_VISIBILITY[] = {"game", "frustum"};
static const char *const CH_MAPPING[] = {"perspective", "affine"};
static const char *const CH_LOD[] = {"original", "extended"};
// The index is what the options record holds in its renderer field. get_renderer answers 1, "vk",
// when no record is bound, so reordering the names would change that fallback.
static const char *const CH_RENDERER[] = {"refcore", "vk"};

// ---- shared pieces ----

static int live(void) { return svc()->native_is_active(); }
// The finite test is needed as well as the comparison, because infinity equals its own floor and
// would otherwise pass as a whole number.
static int is_whole(double v) { return std::isfinite(v) && v == std::floor(v); }
// A choice index of the row, or -1.
static int choice_of(const KnobRow *row, double v)
{
    // The checks run before the cast, so the cast only sees a whole number inside the row's list.
    // For a row with four choices, 3 gives 3, while 4, -1, 1.5 and NaN all give -1. The limit
    // comes from the row, so a longer choice list needs no change here.
    return is_whole(v) && v >= 0 && v < row->choice_count ? (int)v : -1;
}
// Searches the entries from first up to but not including count and returns an index into the
// whole array, not one relative to first. The range must hold at least one entry, as first is
// returned without a check.
static int nearest(const float *values, int first, int count, double v)
{
    int best = first;
    // The strict comparison keeps the earlier entry on a tie: among the factors 1, 2, 3 and 4, a
    // value of 2.5 is equally far from 2 and 3 and gives index 1, the factor 2.
    for (int i = first + 1; i < count; i++)
        if (std::fabs(values[i] - v) < std::fabs(values[best] - v)) best = i;
    return best;
}
static int aspect_index(double ratio)
{
    // A ratio of zero or less is the automatic setting. A positive ratio goes to the nearest
    // preset, however far away it is: 1.5 lies 0.167 from 4:3 and 0.1 from 16:10, so it gives
    // index 2. A custom ratio is therefore shown as a preset, though the service may be using the
    // exact number.
    return ratio <= 0 ? 0 : nearest(ASPECTS, 1, 6, ratio);
}
static int ssaa_index(double factor)
{
    static const float FACTORS[] = {1, 2, 3, 4};
    // Lifting small factors to 1 makes an unset 0 read as "off". A factor above 4 gives index 3,
    // since 4 is the nearest entry.
    return nearest(FACTORS, 0, 4, factor < 1 ? 1 : factor);
}
// Rounds to the nearest whole number with halves away from zero, so 2.5 gives 3 and -1.5 gives -2;
// a plain cast would turn 2.999 into 2. The argument must be finite and fit an int, because lround
// has no defined result for NaN or infinity. The setters test for that before they call it.
static int to_int(double v) { return (int)std::lround(v); }

// ---- text getters ----

static void put(char *buf, size_t size, const char *text) { snprintf(buf, size, "%s", text); }

// The options record's path field of the row, by key; null without a bound record.
static const char *options_path(const KnobRow *row, int *known)
{
    // The result and *known answer different questions. *known is 1 only when a record is bound
    // and the row's key is in the list; the result may still be null then, meaning the record has
    // the field but holds no path. Callers need both to tell an unset path from a row this
    // function does not serve.
    const HostOptions *o = knob_bound_options();
    *known = o != nullptr;
    if (!o) return nullptr;
    // Maps a row key to a member pointer, so one loop can read any of these fields from the bound
    // record. The keys must match those in BUILTIN exactly. A row that uses text_options_path but
    // is absent here gets *known = 0 and shows only its environment variable or "(default)".
    const struct { const char *key; const char *HostOptions::*field; } PATHS[] = {
        {"disc", &HostOptions::disc},           {"texpack_dir", &HostOptions::texpack_dir},
        {"controller_db", &HostOptions::controller_db},
        {"sfxpack_dir", &HostOptions::sfxpack_dir}, {"mods_dir", &HostOptions::mods_dir},
        {"mods", &HostOptions::mods},           {"card_dir", &HostOptions::card_dir},
        {"bk2", &HostOptions::bk2},             {"record", &HostOptions::record},
    };
    for (const auto &p : PATHS)
        if (strcmp(p.key, row->key) == 0) return o->*p.field;
    *known = 0;
    return nullptr;
}

static void text_options_path(const KnobRow *row, char *buf, size_t size)
{
    int known = 0;
    const char *v = options_path(row, &known);
    // The record comes before the environment. A field holding an empty string is a deliberate "no
    // path" and shows "(none)", while a null field falls through to the row's environment variable
    // and then to "(default)". Testing the pointer before the character matters, as *v on a null
    // field would crash.
    if (known && v) return put(buf, size, *v ? v : "(none)");
    const char *env = row->env ? env_switch_named(row->env) : nullptr;
    put(buf, size, env ? env : "(default)");
}

static void text_env(const KnobRow *row, char *buf, size_t size)
{
    // A row without a variable name counts as unset. A set variable is shown as it is, even when
    // its text is empty; an unset one shows the row's default in the brackets, so TERRAIN_HDFOLD,
    // with the default text "1", reads "(unset - 1)".
    const char *v = row->env ? env_switch_named(row->env) : nullptr;
    if (v) return put(buf, size, v);
    if (row->default_text && *row->default_text)
        snprintf(buf, size, "(unset - %s)", row->default_text);
    else
        put(buf, size, "(unset)");
}

static void text_window(const KnobRow *, char *buf, size_t size)
{
    const HostOptions *o = knob_bound_options();
    int w = 0, h = 0;
    // The width and height start at 0 and the call reports 0 x 0 when the boot stored no size, so
    // w > 0 below tells whether there is a default to print.
    knob_default_window(&w, &h);
    // A size in the options record wins and is printed bare, such as 1280x720. Without one the
    // boot's size is printed with "(default)" after it, and with neither only that word appears.
    // Only the width decides in both tests; the height is taken to come with it.
    if (o && o->window_w > 0) snprintf(buf, size, "%dx%d", o->window_w, o->window_h);
    else if (w > 0) snprintf(buf, size, "%dx%d (default)", w, h);
    else put(buf, size, "(default)");
}

static void text_cheats(const KnobRow *, char *buf, size_t size)
{
    const HostOptions *o = knob_bound_options();
    // The tests run from left to right, so the record and its cheats pointer are known to be
    // non-null before the first character is read. No record, a null list and an empty list all
    // show "(none)".
    put(buf, size, o && o->cheats && *o->cheats ? o->cheats : "(none)");
}

// Bool rows forwarded to a service taking or giving on/off; a live getter reads the renderer's
// or the notifications' value only while the renderer runs.
#define SET_BOOL(name, call)                                                                 \
    static int set_##name(KnobRow *row, double v)                                            \
    {                                                                                        \
        svc()->call(v != 0);                                                                 \
        row->value = v != 0;                                                                 \
        return 0;                                                                            \
    }
// Falling back to row->value keeps the user's choice visible while the renderer is inactive. The
// idle toast_enabled, for example, returns 0 at all times, so without the fallback a notifications
// row switched on would read as off. That is also why SET_BOOL stores the value in the row after
// calling the service.
#define GET_LIVE_BOOL(name, call)                                                            \
    static double get_##name(const KnobRow *row) { return live() ? svc()->call() != 0 : row->value; }

// ---- value getters and setters, by row ----

static double get_fullscreen(const KnobRow *) { return svc()->native_is_fullscreen() ? 1 : 0; }
static int set_fullscreen(KnobRow *row, double v)
{
    const int want = v != 0;
    // The service offers only a toggle, so the wanted state is compared with the current one
    // first; asking for the state already in force must not send a request, or the window would
    // flip the wrong way. The != 0 turns the service's answer into 0 or 1, so it can be compared
    // with want.
    if (want != (svc()->native_is_fullscreen() != 0)) svc()->request_fullscreen_toggle();
    row->value = want;
    return 0;
}

static double get_aspect(const KnobRow *row)
{
    // The service reports a ratio and the row holds an index, so the answer goes through
    // aspect_index. While the renderer is inactive the row's own index is returned, which needs no
    // conversion.
    return live() ? aspect_index(svc()->native_get_aspect()) : row->value;
}
static int set_aspect(KnobRow *row, double v)
{
    const int i = choice_of(row, v);
    // Checked before ASPECTS is read, so a bad index can neither reach past the array nor change
    // the service or the row.
    if (i < 0) return -1;
    svc()->native_set_aspect(ASPECTS[i]);
    row->value = i;
    return 0;
}

static double get_fov(const KnobRow *) { return svc()->native_get_fov(); }
static int set_fov(KnobRow *row, double v)
{
    // Zero selects the game's projection and is let through although the row's range begins at 30,
    // so 0 and 30 to 120 pass while 10 does not. NaN fails every comparison and is refused by the
    // outer negation.
    if (!(v == 0 || (v >= 30 && v <= 120))) return -1;
    svc()->native_set_fov((float)v);
    row->value = v;
    return 0;
}

static double get_ssaa(const KnobRow *row)
{
    return live() ? ssaa_index(svc()->native_get_ssaa()) : row->value;
}
static int set_ssaa(KnobRow *row, double v)
{
    const int i = choice_of(row, v);
    if (i < 0) return -1;
    // Index to factor: choice 2, "3x", is sent as 3. The row keeps the index, and get_ssaa turns
    // the factor in force back into one.
    svc()->native_set_ssaa(i + 1);
    row->value = i;
    return 0;
}

static double get_vsync(const KnobRow *row)
{
    // A negative mode means no presentation mode is in force, as the idle service reports. The
    // row's value is then shown instead, so the choice survives until there is a device to report
    // one.
    const int mode = live() ? svc()->native_get_vsync() : -1;
    return mode >= 0 ? mode : row->value;
}
// The generated setter passes 0 or 1 and does not wait for the swapchain to change, so while the
// renderer runs get_vsync may differ from row->value until the new mode is in force.
SET_BOOL(vsync, native_set_vsync)

// An enum row forwarded as its index: getter live while the renderer runs.
#define LIVE_ENUM(name, getter, setter)                                                      \
    static double get_##name(const KnobRow *row) { return live() ? svc()->getter() : row->value; } \
    static int set_##name(KnobRow *row, double v)                                            \
    {                                                                                        \
        const int i = choice_of(row, v);                                                     \
        if (i < 0) return -1;                                                                \
        svc()->setter(i);                                                                    \
        row->value = i;                                                                      \
        return 0;                                                                            \
    }
LIVE_ENUM(perf_stats, native_get_perf_stats, native_set_perf_stats)
LIVE_ENUM(perf_position, native_get_perf_position, native_set_perf_position)
LIVE_ENUM(osd_position, toast_anchor, toast_set_anchor)
LIVE_ENUM(vertex_precision, native_get_vertex_precision, native_set_vertex_precision)
LIVE_ENUM(texture_mapping, native_get_texture_mapping, native_set_texture_mapping)
#undef LIVE_ENUM

GET_LIVE_BOOL(osd, toast_enabled)
SET_BOOL(osd, toast_set_enabled)

static double get_version_osd(const KnobRow *) { return svc()->native_get_version_osd() != 0; }
// This getter asks the service without testing live(), which works because the idle renderer
// stores the flag as well. The same holds for the field of view, untextured, terrain visibility
// and level-of-detail rows.
SET_BOOL(version_osd, native_set_version_osd)

static double get_osd_timeout(const KnobRow *row)
{
    // The service counts in milliseconds and the row in seconds. Dividing by 1000.0 and not 1000
    // keeps the fraction, so 2500 reads as 2.5 and not 2.
    return live() ? svc()->toast_default_duration() / 1000.0 : row->value;
}
static int set_osd_timeout(KnobRow *row, double v)
{
    // Writing the test as !(v > 0) also refuses NaN, which v <= 0 would let through. Infinity
    // passes that test and is caught by the second. The row's 0.5 to 30 range is not checked here,
    // so a direct call with 0.1 is accepted.
    if (!(v > 0) || !std::isfinite(v)) return -1;
    svc()->toast_set_default_duration((int)std::lround(v * 1000));
    row->value = v;
    return 0;
}

static double get_raster_quantize(const KnobRow *row)
{
    return live() ? svc()->native_get_raster_quantize() : row->value;
}
static int set_raster_quantize(KnobRow *row, double v)
{
    if (!std::isfinite(v)) return -1;
    // The service gets the rounded number and the row stores the same one, so 2.6 becomes 3 in
    // both. Any limit the service applies shows only through the getter while the renderer runs;
    // the row is not read back.
    svc()->native_set_raster_quantize(to_int(v));
    row->value = to_int(v);
    return 0;
}

// Shows the number of workers running now, not a stored request. The row has no set function and
// is marked as needing a restart, so a new count is not applied from here.
static double get_extract_threads(const KnobRow *) { return workpool_worker_count(); }
static double get_terrain_cache(const KnobRow *) { return svc()->tercache_enabled() != 0; }

static double get_terrain_visibility(const KnobRow *)
{
    // Comparing with 1 keeps the result a valid index into CH_VISIBILITY whatever number the
    // service returns.
    return svc()->native_get_terrain_visibility() == 1;
}
// The row is a choice list, yet the on/off setter fits because it has just two choices, "game" at
// 0 and "frustum" at 1. A third choice would need the index check of choice_of, as this setter
// turns every nonzero value into 1.
SET_BOOL(terrain_visibility, native_set_terrain_visibility)

static double get_notex(const KnobRow *) { return svc()->native_get_notex() != 0; }
SET_BOOL(notex, native_set_notex)

GET_LIVE_BOOL(dither, native_get_dither)
SET_BOOL(dither, native_set_dither)

static double get_lod(const KnobRow *) { return svc()->nolod_extended() != 0; }
static int set_lod(KnobRow *row, double v)
{
    // The -1 says that no fog scale is given, leaving the service to choose. The idle service then
    // uses 100 for extended and 1 for original, unless the fog was set by hand. Changing this row
    // can therefore change what the fog and fog scale rows show.
    svc()->nolod_toggle(v != 0, -1.0f);
    row->value = v != 0;
    return 0;
}

static double get_fog(const KnobRow *) { return svc()->nolod_fog_on() != 0; }
// Switching the fog also changes the number behind the fog scale row, since both rows act on one
// service value. In the idle service, off stores 100 and on stores 1, so an earlier scale of 2 is
// not brought back by switching off and on.
SET_BOOL(fog, nolod_set_fog)

static double get_fog_scale(const KnobRow *) { return svc()->nolod_fog_scale(); }
static int set_fog_scale(KnobRow *row, double v)
{
    if (!std::isfinite(v)) return -1;
    svc()->nolod_set_fog_scale((float)v);
    // Read back and not copied from v, because the service may limit the scale. The idle service
    // stops at 100, so a request for 128 leaves 100 in the row, the value in force.
    row->value = svc()->nolod_fog_scale();
    return 0;
}

static double get_renderer(const KnobRow *)
{
    const HostOptions *o = knob_bound_options();
    // Reads the record and not the running renderer, as the choice is made at start. Without a
    // record it returns 1, the index of "vk" in CH_RENDERER.
    return o ? o->renderer : 1;
}

static double get_render_fps(const KnobRow *) { return svc()->render_fps(); }
static int set_render_fps(KnobRow *row, double v)
{
    if (!std::isfinite(v)) return -1;
    svc()->set_render_fps(to_int(v));
    // Stores the target the service reports after the call, which can differ from the request: the
    // help text says vsync limits the rate to the display's refresh. With the idle service this
    // stores 0.
    row->value = svc()->render_fps();
    return 0;
}

static double get_tick_scale(const KnobRow *) { return svc()->tick_scale(); }
static int set_tick_scale(KnobRow *row, double v)
{
    if (!(v > 0) || !std::isfinite(v)) return -1;
    // Here the set call itself returns the scale to keep, so no second call is needed. The test
    // above refuses zero, negative values, NaN and infinity before they reach the service.
    row->value = svc()->set_tick_scale(v);
    return 0;
}

static double get_runahead(const KnobRow *) { return svc()->runahead_ticks(); }
static int set_runahead(KnobRow *row, double v)
{
    // Zero is allowed and means no runahead; negative values and NaN fail v >= 0, and infinity
    // fails the finite test.
    if (!(v >= 0) || !std::isfinite(v)) return -1;
    svc()->set_runahead_ticks(to_int(v));
    // The row keeps the request while get_runahead shows what the service has in force. If the
    // service refuses a request for 2 and stays at 0, row->value is 2 and the getter answers 0.
    row->value = to_int(v);
    return 0;
}

static int set_rewind(KnobRow *row, double v)
{
    if (!(v >= 0) || !std::isfinite(v)) return -1;
    // Sent on even when the window is unchanged. The help text says applying clears the rewind
    // history, so a caller that merely wants to refresh the row should not go through this setter.
    // The row has no get function, so row->value is its only record of the setting.
    svc()->rewind_configure(to_int(v));
    row->value = to_int(v);
    return 0;
}

static double get_mute(const KnobRow *) { return svc()->mute() != 0; }
SET_BOOL(mute, set_mute)

// A level row (-1..10) forwarded to the frame loop's value.
#define LEVEL(name, getter, setter)                                                          \
    static double get_##name(const KnobRow *) { return svc()->getter(); }                    \
    static int set_##name(KnobRow *row, double v)                                            \
    {                                                                                        \
        if (!std::isfinite(v)) return -1;                                                    \
        svc()->setter(to_int(v));                                                            \
        row->value = svc()->getter();                                                        \
        return 0;                                                                            \
    }
LEVEL(sfx, sfx_level, set_sfx_level)
LEVEL(music, music_level, set_music_level)
LEVEL(vibration, vibration, set_vibration)
#undef LEVEL

static double get_mouse(const KnobRow *) { return svc()->mouse_enabled() != 0; }
// The mute and mouse rows read their getters straight from the service without the live() test,
// because their state does not belong to the renderer. While the idle services are in force both
// read 0, whatever was last set.
SET_BOOL(mouse, mouse_set_enabled)

static double get_mouse_sensitivity(const KnobRow *) { return svc()->freecam_mouse_sensitivity(); }
static int set_mouse_sensitivity(KnobRow *row, double v)
{
    // The range test alone is enough here: NaN fails both comparisons and infinity fails the upper
    // one, so no separate finite test is needed. Zero is accepted.
    if (!(v >= 0 && v <= 100)) return -1;
    svc()->freecam_set_mouse_sensitivity((float)v);
    row->value = v;
    return 0;
}

static double get_disc_cache(const KnobRow *) { return svc()->disc_cache_active() != 0; }
static double get_load_delay(const KnobRow *) { return svc()->load_delay(); }

static double get_skip_to_level(const KnobRow *)
{
    const HostOptions *o = knob_bound_options();
    // Without a bound record the answer is 0, which the row's help text gives as off. The row is
    // read only, since the jump happens at boot.
    return o ? o->skip_to_level : 0;
}
static double get_skip_to_cutscene(const KnobRow *)
{
    const HostOptions *o = knob_bound_options();
    return o ? o->skip_to_cutscene : 0;
}

static double get_freecam(const KnobRow *) { return svc()->freecam_active() != 0; }
static int set_freecam(KnobRow *row, double v)
{
    const int want = v != 0;
    // The toggle is called only when the state has to change, and its result is the state
    // afterwards. Asking for on while off calls it: 1 means success and 0 means the camera
    // refused, so -1 is returned and row->value stays as it was. Asking for the state in force
    // skips the toggle and succeeds. With the idle service, on is refused and off succeeds.
    if (want != (svc()->freecam_active() != 0) && (svc()->freecam_toggle() != 0) != want)
        return -1; // the camera refused to engage (or to release)
    row->value = want;
    return 0;
}

static double get_camlock(const KnobRow *) { return svc()->camlock_active() != 0; }
static int set_camlock(KnobRow *row, double v)
{
    const int want = v != 0;
    // Nothing to change, so neither toggle runs. Without this early return the code below would
    // flip a lock already in the wanted state, and would release the free camera for no reason.
    if (want == (svc()->camlock_active() != 0)) {
        row->value = want;
        return 0;
    }
    // The lock holds the presented view, so the free camera lets go of it first.
    if (want && svc()->freecam_active()) svc()->freecam_toggle();
    // The toggle returns the state afterwards, so a result other than want is a refusal, and the
    // row keeps its old value.
    if ((svc()->camlock_toggle() != 0) != want) return -1;
    row->value = want;
    return 0;
}

// The row has no get function, so the value stored here is the one the table can show. The start
// value comes from bind_record_fps_overlay.
SET_BOOL(record_fps_overlay, native_set_fps_in_record)

static int recording_shown(const KnobRow *)
{
    const HostOptions *o = knob_bound_options();
    // All three must hold: a service that can record, a bound record, and a non-empty path in it.
    // The recording rows use this as their visibility test, so they appear only in a run started
    // with a recording file.
    return svc()->recording_available() && o && o->record && *o->record;
}

#undef SET_BOOL
#undef GET_LIVE_BOOL

// ---- help texts of the rows ----
static const char HELP_INPUT_LOCK[] =
    "Ignore every host input device: the keyboard (game keys and every hotkey, this overlay's "
    "included), the mouse (as Mouse off) and gamepads. A bk2 replay and the scripted injection "
    "stream still drive the run, and closing the window still exits. Display-only: switched on "
    "from here it would take away the input needed to switch it off.";
static const char HELP_RUNAHEAD[] =
    "Present-timeline lead of N sim ticks (latency cut, ~N extra ticks of CPU). Applies next "
    "host iteration; the mod-capability gate can refuse (row falls back to 0). Presents snap "
    "for one tick on change.";
static const char HELP_REWIND[] =
    "Backspace-rewind window in seconds (0 = off). APPLYING CLEARS the accumulated rewind "
    "history; ~2 MiB per second.";
static const char HELP_RENDER_FPS[] =
    "Target present rate (0 = legacy match-sim pacer). Above ~30 arms sub-tick interpolation; "
    "vsync clamps to refresh. Shows the live pacer target (an unset launch value resolves to "
    "display refresh).";
// The limits in this text are also written in set_fov, which enforces them, and as the minimum and
// maximum of the row. A change to the range has to be made in all three places.
static const char HELP_FOV[] =
    "Vertical FOV of the visible band in degrees, 30-120 (0 = the game's projection, 55). The "
    "horizontal FOV follows the Hor+ aspect: 74 at 4:3, 90 at 16:9 for the default. Native "
    "renderer only; applies at the next present.";
// Matches how the row is built: it is marked as needing a restart and has a getter but no setter,
// so the overlay shows the delay in force and cannot change it in a running game.
static const char HELP_LOAD_DELAY[] =
    "VBLs of guest time every level load waits: the load's disc reads land at once and their "
    "completion is deferred, so the game's own wait runs for the same count on every machine "
    "(0 = instant). Omitted = the game's default. A bk2 records the value and replays only "
    "under it. Boot-latched; a load in flight reads the value it started with.";

// Expands to two fields of the row, the list and its length. The argument must be a real array, as
// sizeof on a pointer would give a wrong count. The comma inside does no harm in ROW, because the
// macro's arguments are split before this one is expanded.
#define CHOICES(c) c, (int32_t)(sizeof c / sizeof c[0])
#define NO_CHOICES nullptr, 0
// key, label, section, flag, env, help, kind, restart, choices, count, min, max,
// get, set, get_text, set_text, (origin, start value, start text, value), default text,
// button label, visibility, zero label.
#define ROW(key, label, section, flag, env, help, kind, restart, choices, min, max, get, set,   \
            text, deftext, visible, zero)                                                      \
    {key, label, section, flag, env, help, kind, restart, choices, min, max, get, set, text,   \
     nullptr, 0, 0, {0}, 0, deftext, nullptr, visible, zero}
// The common shapes: an on/off switch that applies at once, an on/off read at start (get may be
// null), and a text read at start (shown by text).
#define BOOL_ROW(key, label, section, flag, env, help, get, set)                              \
    ROW(key, label, section, flag, env, help, KNOB_BOOL, LIVE, NO_CHOICES, 0, 1, get, set,     \
        nullptr, nullptr, nullptr, nullptr)
// Has no set function, so the value cannot be changed through the row. Where get is null too, as
// for the background row, only the value bound at start is available.
#define START_BOOL_ROW(key, label, section, flag, env, help, get)                             \
    ROW(key, label, section, flag, env, help, KNOB_BOOL, RESTART, NO_CHOICES, 0, 1, get,       \
        nullptr, nullptr, nullptr, nullptr, nullptr)
// Has neither get nor set: the text function is the only source of what is shown, and it must cope
// with no options record being bound.
#define TEXT_ROW(key, label, section, flag, env, help, text)                                  \
    ROW(key, label, section, flag, env, help, KNOB_STRING, RESTART, NO_CHOICES, 0, 0, nullptr, \
        nullptr, text, nullptr, nullptr, nullptr)
// A choice list and a number in a range, both applying at once.
#define ENUM_ROW(key, label, section, flag, env, help, choices, max, get, set)                \
    ROW(key, label, section, flag, env, help, KNOB_ENUM, LIVE, CHOICES(choices), 0, max, get,  \
        set, nullptr, nullptr, nullptr, nullptr)
// The minimum and maximum are only data in the row. Several setters accept more than that, so the
// range has to be enforced by whoever calls them or by the service.
#define VALUE_ROW(key, label, section, flag, env, help, kind, min, max, get, set)             \
    ROW(key, label, section, flag, env, help, kind, LIVE, NO_CHOICES, min, max, get, set,      \
        nullptr, nullptr, nullptr, nullptr)
// RESTART and LIVE are defined after the row macros that mention them, which works because a macro
// body is expanded where it is used, inside the table below. They are undefined after the table
// along with the row macros.
#define RESTART 1
#define LIVE 0
// These entries are const while the setters write row->value, so a setter must be given a writable
// copy. Keys tie the table together: PATHS and BINDINGS look rows up by the same text, and the
// compiler does not notice a mismatch. The array size is fixed, so a row too many does not
// compile, but one too few leaves a zeroed row whose null key would reach strcmp in
// knob_bound_value. Adding or removing a row means changing KNOB_BUILTIN_ROWS with it.
static const KnobRow BUILTIN[KNOB_BUILTIN_ROWS] = {
    BOOL_ROW("fullscreen", "Fullscreen", "Display", "--fullscreen", nullptr,
        "Borderless fullscreen on the current display. Applies at once: the window toggles on "
        "the next event pump.",
        get_fullscreen, set_fullscreen),
    ENUM_ROW("aspect", "Aspect ratio", "Display", "--aspect", nullptr,
        "Render aspect of the native picture: auto follows the window's shape, a preset fixes "
        "it (and resizes a window that is not fullscreen). Applies at the next present.",
        CH_ASPECT, 5, get_aspect, set_aspect),
    ROW("fov", "Field of view", "Display", "--fov", nullptr, HELP_FOV, KNOB_REAL, LIVE,
        NO_CHOICES, 30, 120, get_fov, set_fov, nullptr, nullptr, nullptr, "Original"),
    ENUM_ROW("ssaa", "Supersampling", "Display", "--ssaa", nullptr,
        "Renders at 2, 3 or 4 times the window's size and filters down; off renders at the "
        "window's size. Costs GPU time and memory with the square of the factor; the render "
        "targets are rebuilt at the next present.",
        CH_SSAA, 3, get_ssaa, set_ssaa),
    BOOL_ROW("vsync", "VSync", "Display", "--vsync", "TINDREL_PRESENT_MODE",
        "On presents in step with the display's refresh (no tearing); off presents at once "
        "(lowest latency, may tear). The swapchain is rebuilt on the next frame.",
        get_vsync, set_vsync),
    ENUM_ROW("perf_stats", "Performance stats", "Display", "--perf-stats", nullptr,
        "The performance overlay: off, a frame-rate counter, or detailed frame and pacing "
        "times. Applies at once.",
        CH_PERF, 2, get_perf_stats, set_perf_stats),
    ENUM_ROW("perf_position", "Stats position", "Display", "--perf-position", nullptr,
        "The screen corner or edge the performance overlay is drawn at. Applies at once.",
        CH_ANCHOR, 5, get_perf_position, set_perf_position),
    BOOL_ROW("osd", "Notifications", "Display", "--osd", nullptr,
        "On-screen notifications (saves, screenshots, toggles). Switching them off clears the "
        "ones shown. Applies at once.",
        get_osd, set_osd),
    BOOL_ROW("version_osd", "Version line", "Display", "--version-osd", nullptr,
        "Draws the program's version line over the picture. Applies at the next present.",
        get_version_osd, set_version_osd),
    ENUM_ROW("osd_position", "Notification position", "Display", "--osd-position", nullptr,
        "The screen corner or edge notifications appear at. Applies to the next notification.",
        CH_ANCHOR, 5, get_osd_position, set_osd_position),
    VALUE_ROW("osd_timeout", "Notification timeout", "Display", "--osd-timeout", nullptr,
        "Seconds a notification stays on screen, 0.5 to 30. Applies to the next notification.",
        KNOB_REAL, 0.5f, 30, get_osd_timeout, set_osd_timeout),
    ENUM_ROW("vertex_precision", "Vertex precision", "Display", "--vertex-precision", nullptr,
        "Integer snaps scene vertices to the console's pixel grid (its wobble); subpixel keeps "
        "them smooth. Applies at the next frame.",
        CH_PRECISION, 1, get_vertex_precision, set_vertex_precision),
    VALUE_ROW("raster_quantize", "Raster quantize", "Display", "--raster-quantize", nullptr,
        "Rounds the picture to a coarser raster, 0 (off) to 16, imitating the console's "
        "resolution. Applies at the next frame.",
        KNOB_INT, 0, 16, get_raster_quantize, set_raster_quantize),
    ROW("extract_threads", "Extraction threads", "Display", "--extract-threads", nullptr,
        "Worker threads that extract terrain and objects from the game's state, 1 to 8 (unset: "
        "half the processors). Shows the count in use; a change applies at the next start.",
        KNOB_INT, RESTART, NO_CHOICES, 1, 8, get_extract_threads, nullptr, nullptr, nullptr,
        nullptr, nullptr),
    START_BOOL_ROW("terrain_cache", "Terrain GPU cache", "Display", "--terrain-cache",
        "TINDREL_TERRAIN_CACHE",
        "Keeps the level's terrain on the GPU between frames instead of rebuilding it. Shows "
        "whether the cache runs; a change applies at the next start.",
        get_terrain_cache),
    ENUM_ROW("terrain_visibility", "Terrain visibility", "Display", "--terrain-visibility",
        "TINDREL_TERRAIN_VISIBILITY",
        "Which terrain is drawn: the game's own visibility verdict, or everything inside the "
        "view frustum (fills the wider Hor+ view). Applies at the next frame.",
        CH_VISIBILITY, 1, get_terrain_visibility, set_terrain_visibility),
    ROW("TERRAIN_HDFOLD", "TERRAIN_HDFOLD", "Display", nullptr, "TINDREL_TERRAIN_HDFOLD",
        "The terrain's high-detail fold setting, read from its environment variable at start "
        "(1 while unset). A change applies at the next start.",
        KNOB_STRING, RESTART, NO_CHOICES, 0, 0, nullptr, nullptr, text_env, "1", nullptr,
        nullptr),
    BOOL_ROW("notex", "Untextured (lighting)", "Display", nullptr, "TINDREL_NOTEX",
        "Draws the scene without textures to show its lighting alone. Applies at the next "
        "frame.",
        get_notex, set_notex),
    BOOL_ROW("dither", "Dither (15-bit)", "Display", "--dither", nullptr,
        "Reduces the picture to the console's 15-bit colour with its 4x4 ordered dither. "
        "Applies at the next frame.",
        get_dither, set_dither),
    ENUM_ROW("texture_mapping", "Texture mapping", "Display", "--texture-mapping", nullptr,
        "Perspective-correct textures, or the console's affine mapping (textures warp across "
        "large polygons). The scene pipelines are rebuilt before the next frame.",
        CH_MAPPING, 1, get_texture_mapping, set_texture_mapping),
    ENUM_ROW("lod", "LOD", "Display", "--lod", nullptr,
        "Level of detail: the game's original distances, or extended detail that draws far "
        "terrain at full detail (and pushes the fog back unless it was set by hand). Applies at "
        "once.",
        CH_LOD, 1, get_lod, set_lod),
    BOOL_ROW("fog", "Fog", "Display", nullptr, nullptr,
        "Distance fog: on restores the configured fog distance, off pushes it out of sight. "
        "Applies at once; not saved (Fog scale is).",
        get_fog, set_fog),
    VALUE_ROW("fog_scale", "Fog scale", "Display", "--fog-scale", nullptr,
        "Multiplies the fog distance, 0.25 to 128 (1 = the game's; 100 and above: no fog). "
        "Applies at once.",
        KNOB_REAL, 0.25f, 128, get_fog_scale, set_fog_scale),
    ROW("renderer", "Renderer", "Display", "--renderer", nullptr,
        "The picture: refcore (the reference renderer's window) or vk (the native renderer). "
        "A change applies at the next start.",
        KNOB_ENUM, RESTART, CHOICES(CH_RENDERER), 0, 1, get_renderer, nullptr, nullptr, nullptr,
        nullptr, nullptr),
    TEXT_ROW("window", "Window size", "Display", "--window", nullptr,
        "The window's size at start in pixels, WxH (unset: the default size shown). A change "
        "applies at the next start.",
        text_window),
    START_BOOL_ROW("background", "Background window", "Display", "--background",
        "TINDREL_BACKGROUND",
        "Opens the window behind the others, for runs that should not take the focus. A change "
        "applies at the next start.",
        nullptr),
    VALUE_ROW("render_fps", "Render FPS", "Pacing", "--render-fps", nullptr, HELP_RENDER_FPS,
        KNOB_INT, 0, 1000, get_render_fps, set_render_fps),
    VALUE_ROW("tick_scale", "Tick scale", "Pacing", "--tick-scale", nullptr,
        "Game speed multiplier, 0.05 to 8 (1 = the console's speed). Applies at the next host "
        "iteration.",
        KNOB_REAL, 0.05f, 8, get_tick_scale, set_tick_scale),
    VALUE_ROW("runahead", "Runahead", "Pacing", "--runahead", nullptr, HELP_RUNAHEAD,
        KNOB_INT, 0, 3, get_runahead, set_runahead),
    ROW("rewind", "Rewind window", "Pacing", "--rewind", nullptr, HELP_REWIND, KNOB_INT, LIVE,
        NO_CHOICES, 0, 600, nullptr, set_rewind, nullptr, nullptr, nullptr, nullptr),
    BOOL_ROW("mute", "Mute", "Audio", "--mute", nullptr,
        "Silences the program's sound output; the game keeps its own volume settings. Applies "
        "at once.",
        get_mute, set_mute),
    VALUE_ROW("sfx", "SFX volume", "Audio", "--sfx", nullptr,
        "Sound-effect volume 0 to 10, written into the game's own options (-1 leaves the "
        "game's setting alone). Applies at the next tick.",
        KNOB_INT, -1, 10, get_sfx, set_sfx),
    VALUE_ROW("music", "Music volume", "Audio", "--music", nullptr,
        "Music volume 0 to 10, written into the game's own options (-1 leaves the game's "
        "setting alone). Applies at the next tick.",
        KNOB_INT, -1, 10, get_music, set_music),
    VALUE_ROW("vibration", "Vibration", "Input", "--vibration", "TINDREL_VIBRATION",
        "Gamepad rumble strength 0 to 10 (0 off; -1 follows the game's vibration option). "
        "Applies to the next rumble.",
        KNOB_INT, -1, 10, get_vibration, set_vibration),
    BOOL_ROW("mouse", "Mouse", "Input", "--mouse", "TINDREL_MOUSE",
        "Lets the game, the free camera and mods see the mouse; off ignores it (menus still "
        "take it). Applies at once.",
        get_mouse, set_mouse),
    START_BOOL_ROW("input_lock", "Input lock", "Input", "--input-lock", "TINDREL_INPUT_LOCK",
        HELP_INPUT_LOCK,
        nullptr),
    VALUE_ROW("mouse_sensitivity", "Mouse sensitivity", "Input", "--mouse-sensitivity", nullptr,
        "Mouse-look speed of the free camera and the camera lock, 0 to 100 (1 = the default). "
        "Applies at once.",
        KNOB_REAL, 0, 100, get_mouse_sensitivity, set_mouse_sensitivity),
    TEXT_ROW("disc", "Disc image", "Paths", "--disc", nullptr,
        "The disc image this run boots (a .cue, .bin, .img or .iso). A change applies at the "
        "next start.",
        text_options_path),
    START_BOOL_ROW("disc_cache", "Disc cache", "Paths", "--disc-cache", "TINDREL_DISC_CACHE",
        "Loads the disc image into memory in the background so reads never wait on the drive. "
        "Shows whether the cache runs; a change applies at the next start.",
        get_disc_cache),
    ROW("load_delay", "Load delay (VBLs)", "Paths", "--load-delay", "TINDREL_LOAD_DELAY",
        HELP_LOAD_DELAY, KNOB_INT, RESTART, NO_CHOICES, 0, 3600, get_load_delay, nullptr,
        nullptr, nullptr, nullptr, nullptr),
    TEXT_ROW("texpack_dir", "Texture pack dir", "Paths", "--texpack-dir", "TINDREL_TEXPACK_DIR",
        "Folder of replacement textures. A change applies at the next start.",
        text_options_path),
    TEXT_ROW("controller_db", "Controller DB", "Paths", "--controller-db", "TINDREL_CONTROLLER_DB",
        "A gamepad mapping database added to the built-in one. A change applies at the next "
        "start.",
        text_options_path),
    TEXT_ROW("sfxpack_dir", "Sound pack dir", "Paths", "--sfxpack-dir", "TINDREL_SFXPACK_DIR",
        "Folder of replacement sound effects. A change applies at the next start.",
        text_options_path),
    TEXT_ROW("mods_dir", "Mods dir", "Paths", "--mods-dir", "TINDREL_MODS_DIR",
        "Folder the mods are found in. A change applies at the next start.",
        text_options_path),
    TEXT_ROW("mods", "Enabled mods", "Paths", "--mods", "TINDREL_MODS",
        "The mods to load, by id, instead of the folder's enabled list. A change applies at "
        "the next start.",
        text_options_path),
    TEXT_ROW("card_dir", "Memory card dir", "Paths", "--card-dir", "TINDREL_CARD_DIR",
        "Folder of the memory card images. A change applies at the next start.",
        text_options_path),
    TEXT_ROW("FONT_CACHE", "FONT_CACHE", "Paths", nullptr, "TINDREL_FONT_CACHE",
        "Where the glyph cache of the game's font is kept, from its environment variable. A "
        "change applies at the next start.",
        text_env),
    ROW("skip_to_level", "Skip to level", "Gameplay", "--skip-to-level", nullptr,
        "Boots straight into the numbered level, 0 (off) to 99. Applies at the next start.",
        KNOB_INT, RESTART, NO_CHOICES, 0, 99, get_skip_to_level, nullptr, nullptr, nullptr,
        nullptr, nullptr),
    ROW("skip_to_cutscene", "Skip to cutscene", "Gameplay", "--skip-to-cutscene", nullptr,
        "Boots straight into the numbered cutscene, 0 (off) to 99. Applies at the next start.",
        KNOB_INT, RESTART, NO_CHOICES, 0, 99, get_skip_to_cutscene, nullptr, nullptr, nullptr,
        nullptr, nullptr),
    BOOL_ROW("freecam", "Free camera", "Gameplay", nullptr, "TINDREL_FREECAM",
        "Detaches the camera from the game to fly it freely; refused while a bk2 movie replays "
        "or records. Applies at once.",
        get_freecam, set_freecam),
    TEXT_ROW("freecam_pose", "Free camera pose", "Gameplay", "--freecam-pose",
        "TINDREL_FREECAM_POSE",
        "The pose the free camera starts at, from its environment variable. A change applies "
        "at the next start.",
        text_env),
    TEXT_ROW("player_pose", "Player pose", "Gameplay", "--player-pose", "TINDREL_PLAYER_POSE",
        "Places the hero at a position once the game is in a level, from its environment "
        "variable. A change applies at the next start.",
        text_env),
    BOOL_ROW("camlock", "Camera lock (render)", "Gameplay", nullptr, "TINDREL_CAMLOCK",
        "Holds the presented view where it is while the game's own camera moves on (releases "
        "the free camera first). Applies at once.",
        get_camlock, set_camlock),
    TEXT_ROW("bk2", "bk2 replay", "Gameplay", "--bk2", nullptr,
        "A BizHawk movie to replay from the start. A change applies at the next start.",
        text_options_path),
    TEXT_ROW("cheats", "Cheats at launch", "Gameplay", "--cheats", nullptr,
        "Cheats armed at start, by name. A change applies at the next start.",
        text_cheats),
    ROW("record", "Record video", "Recording", "--record", nullptr,
        "The video file the run is recorded to. A change applies at the next start.",
        KNOB_STRING, RESTART, NO_CHOICES, 0, 0, nullptr, nullptr, text_options_path, nullptr,
        recording_shown, nullptr),
    ROW("record_cfr", "Constant-rate capture", "Recording", "--record-cfr", nullptr,
        "Records at a constant frame rate, a multiple of the game's tick rate, 0 to 480 (0 = "
        "the variable present rate). A change applies at the next start.",
        KNOB_REAL, RESTART, NO_CHOICES, 0, 480, nullptr, nullptr, nullptr, nullptr,
        recording_shown, nullptr),
    ROW("record_frames", "Capture frame budget", "Recording", "--record-frames", nullptr,
        "Stops the recording after this many frames, 0 (no limit) to 1000000. A change applies "
        "at the next start.",
        KNOB_INT, RESTART, NO_CHOICES, 0, 1000000, nullptr, nullptr, nullptr, nullptr,
        recording_shown, nullptr),
    ROW("record_fps_overlay", "FPS overlay in recording", "Recording", "--record-fps-overlay",
        "TINDREL_FPS_IN_RECORD",
        "Burns the frame-rate counter into the recorded video. Applies to the next recorded "
        "frame.",
        KNOB_BOOL, LIVE, NO_CHOICES, 0, 1, nullptr, set_record_fps_overlay, nullptr, nullptr,
        recording_shown, nullptr),
};
#undef ROW
#undef BOOL_ROW
#undef START_BOOL_ROW
#undef TEXT_ROW
#undef ENUM_ROW
#undef VALUE_ROW
#undef RESTART
#undef LIVE
#undef CHOICES
#undef NO_CHOICES

const KnobRow *knob_builtin_rows(void) { return BUILTIN; }

// ---- values from the options record ----

static double bind_vsync(const HostOptions *o)
{
    // An explicit 0 or 1 in the record wins. Any other value counts as not chosen and leaves the
    // decision to the environment.
    if (o->vsync == 0 || o->vsync == 1) return o->vsync;
    const char *mode = env_switch_text(ENV_PRESENT_MODE);
    // Only the two modes that do not wait for the refresh turn vsync off: "immediate" and
    // "mailbox" give 0. An unset variable, "fifo" or an unknown word gives 1. The comparison is
    // exact, so "Immediate" also gives 1.
    return mode && (strcmp(mode, "immediate") == 0 || strcmp(mode, "mailbox") == 0) ? 0 : 1;
}
static double bind_record_fps_overlay(const HostOptions *o)
{
    // A negative value means the option was not given; 0 and above is an explicit choice and hides
    // the environment variable.
    if (o->record_fps_overlay >= 0) return o->record_fps_overlay != 0;
    const char *e = env_switch_text(ENV_FPS_IN_RECORD);
    // Only the first character decides: "1" and "yes" switch it on, while "0", "01", an empty text
    // and an unset variable leave it off. The null test has to come first.
    return e && e[0] && e[0] != '0';
}
static double bind_raster_quantize(const HostOptions *o)
{
    // An explicit factor wins, including 0 for off. When it is negative, integer vertex precision
    // brings a factor of 1 with it: raster_quantize -1 with vertex_precision 1 gives 1, while -1
    // with subpixel gives 0.
    return o->raster_quantize >= 0 ? o->raster_quantize : o->vertex_precision == 1 ? 1 : 0;
}

struct KnobBinding {
    const char *key;
    // A plain function pointer, so the lambdas in BINDINGS must not capture anything. The record
    // is passed in on each call.
    double (*value)(const HostOptions *o);
};
// Tests such as == 1 and >= 1 make a negative field read as off, where != 0 would read it as on,
// so the operator matters when a field is added. A negative mouse sensitivity becomes 1.0, and
// osd_timeout_ms 2500 becomes 2.5 seconds. The fog and fog_scale entries ignore the record and ask
// the services, so the level-of-detail service must be registered and configured before the table
// is bound; otherwise they take the idle values.
static const KnobBinding BINDINGS[] = {
    {"fullscreen", [](const HostOptions *o) -> double { return o->fullscreen != 0; }},
    {"aspect", [](const HostOptions *o) -> double { return aspect_index(o->aspect); }},
    {"ssaa", [](const HostOptions *o) -> double { return ssaa_index(o->ssaa); }},
    {"vsync", bind_vsync},
    {"perf_stats", [](const HostOptions *o) -> double { return o->perf_stats; }},
    {"perf_position", [](const HostOptions *o) -> double { return o->perf_position; }},
    {"osd_position", [](const HostOptions *o) -> double { return o->osd_position; }},
    {"render_fps", [](const HostOptions *o) -> double { return o->render_fps; }},
    {"rewind", [](const HostOptions *o) -> double { return o->rewind; }},
    {"tick_scale", [](const HostOptions *o) -> double { return o->tick_scale; }},
    {"runahead", [](const HostOptions *o) -> double { return o->runahead; }},
    {"fov", [](const HostOptions *o) -> double { return o->fov; }},
    {"sfx", [](const HostOptions *o) -> double { return o->sfx; }},
    {"music", [](const HostOptions *o) -> double { return o->music; }},
    {"vibration", [](const HostOptions *o) -> double { return o->vibration; }},
    {"record_cfr", [](const HostOptions *o) -> double { return o->record_cfr; }},
    {"record_frames", [](const HostOptions *o) -> double { return o->record_frames; }},
    {"renderer", [](const HostOptions *o) -> double { return o->renderer; }},
    {"skip_to_level", [](const HostOptions *o) -> double { return o->skip_to_level; }},
    {"skip_to_cutscene", [](const HostOptions *o) -> double { return o->skip_to_cutscene; }},
    {"osd", [](const HostOptions *o) -> double { return o->osd != 0; }},
    {"osd_timeout", [](const HostOptions *o) -> double { return o->osd_timeout_ms / 1000.0; }},
    {"vertex_precision", [](const HostOptions *o) -> double { return o->vertex_precision == 1; }},
    {"raster_quantize", bind_raster_quantize},
    {"dither", [](const HostOptions *o) -> double { return o->dither != 0; }},
    {"texture_mapping", [](const HostOptions *o) -> double { return o->texture_mapping == 1; }},
    {"lod", [](const HostOptions *o) -> double { return o->lod != 0; }},
    {"terrain_visibility", [](const HostOptions *o) -> double { return o->terrain_visibility != 0; }},
    {"fog", [](const HostOptions *) -> double { return svc()->nolod_fog_on() != 0; }},
    {"fog_scale", [](const HostOptions *) -> double { return svc()->nolod_fog_scale(); }},
    {"mute", [](const HostOptions *o) -> double { return o->mute; }},
    {"mouse", [](const HostOptions *o) -> double { return o->mouse != 0; }},
    {"input_lock", [](const HostOptions *o) -> double { return o->input_lock >= 1; }},
    {"background", [](const HostOptions *o) -> double { return o->background >= 1; }},
    {"mouse_sensitivity",
     [](const HostOptions *o) -> double { return o->mouse_sensitivity >= 0 ? o->mouse_sensitivity : 1.0; }},
    {"record_fps_overlay", bind_record_fps_overlay},
};

// The record must not be null, since nearly all of the bindings read it without a check. The first
// entry with an equal key answers.
double knob_bound_value(const KnobRow *row, const HostOptions *o)
{
    for (const KnobBinding &b : BINDINGS)
        if (strcmp(b.key, row->key) == 0) return b.value(o);
    // Reached by rows without a binding, such as the text rows and the ones that show a running
    // count. A misspelled key in BINDINGS ends here as well and gives 0 without any message.
    return 0;
}
