// core/host/settings/cli.cpp: HostOptions defaults, the options table and the option loop over the
// (sidecar-extended, configuration-spliced) argument vector, the recording post-step and the
// environment fallbacks. Diagnostics go to stderr as one "tindrel: " line; the logger is not
// configured yet.
#include "core/host/settings/cli.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli_internal.h"
#include "core/host/settings/config.h"
#include "core/host/base/paths.h"
#include "core/platform/fs.h"
#include "core/ui/names/cheat_names.h"
#include "core/ui/names/toast_names.h"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ctime>

// Turns the command line into a filled HostOptions. cli_options_init sets the defaults, cli_parse
// puts sidecar and configuration arguments into the vector, and run_option_loop looks each
// argument up in OPTIONS and calls its handler, which checks the text and writes a field.
// Recording paths and environment fallbacks come last, because they depend on what the loop left
// unset. The game's resolvers and two flags live in the static s_cli, so cli_set_game_resolvers
// must run before cli_parse and parses must not overlap. cli_options_release frees what a parse
// allocated.
enum {
    SSAA_MAX = 4,
    RUNAHEAD_MAX = 3,
    RECORD_CFR_MAX_MULTIPLE = 16,
};
static const double TICK_RATE_HZ = 29.91305272674094; // 1125000/37609: one frame per two VBLs
static const double OSD_TIMEOUT_MAX_S = 30.0;
// The settings rows' ranges: a tick scale or render rate outside them would make a frame
// period of zero (or near it) in the frame loop.
static const double TICK_SCALE_MIN = 0.05, TICK_SCALE_MAX = 8.0;
static const int RENDER_FPS_MAX = 1000;
// A window side past the largest image side desktop Vulkan devices (lavapipe among them) offer
// is no window any display makes.
static const long WINDOW_SIDE_MAX = 16384;
static const double ASPECT_MIN = 0.25, ASPECT_MAX = 4.0;

// The game's resolvers and what the run's parse has seen.
struct CliState {
    // Null until cli_set_game_resolvers is called; each name given to --skip-to-level or
    // --skip-to-cutscene is then refused as unknown.
    CliResolver level;
    CliResolver cutscene;
    int pose_from_cli;    // --player-pose was among the parsed arguments
    int load_delay_typed; // --load-delay was, so TINDREL_LOAD_DELAY is not in force
};
static CliState s_cli;

#define FIELD(f) offsetof(HostOptions, f)

// The offset carries no type, so T must match the member's width: h_switch32 on a uint8_t member
// would also write the three bytes after it. Rows whose handler names its member directly hold
// offset 0, and such handlers must not call this.
template <class T> static T *field(HostOptions *o, const CliOption *opt)
{
    return (T *)((char *)o + opt->offset);
}

// ---- value handlers, by how the option reads its value ----

static int h_string(HostOptions *o, const CliOption *opt, const char *v)
{
    *field<const char *>(o, opt) = v;
    // Only the pointer was kept, not a copy, so the argument vector's texts must outlive the
    // options.
    return 0;
}
// Keeps --config and --no-config known to the option loop, which steps over them, and over the
// value of the first, without touching HostOptions.
static int h_ignore(HostOptions *, const CliOption *, const char *) { return 0; }
// The whole text as one integer in base, read as atoi and strtol read one (leading blanks and a
// sign); trailing blanks are let be. Text that is no number, or a number with more behind it, is
// refused: atoi reads "abc" as 0 and "60abc" as 60, and 0 turns a limit off unseen. 0, or -1
// (*out saturated on overflow, errno ERANGE).
static int whole_int(const char *v, int base, long long *out)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so a stale ERANGE would make fits
    // refuse a good number.
    errno = 0;
    const long long n = strtoll(v, &end, base);
    if (end == v) return -1;
    while (isspace((unsigned char)*end)) end++;
    // Only blanks may follow the digits: "60 " passes, "60abc" stops at the a and is refused.
    if (*end) return -1;
    *out = n;
    return 0;
}
// A number that does not fit the option's 32 bits is refused: cut to them it would reach the
// program as another value ("--frame-limit 4294967301" would be 5).
static int fits(const CliOption *opt, const char *v, long long lo, long long hi, int base)
{
    long long n = 0;
    // errno is still what strtoll left, so a saturated value is refused even where hi could hold
    // it.
    if (whole_int(v, base, &n) == 0 && errno != ERANGE && n >= lo && n <= hi) return 1;
    fprintf(stderr, "tindrel: %s expects a number from %lld to %lld, got: %s\n", opt->name, lo, hi, v);
    return 0;
}
static int h_atoi(HostOptions *o, const CliOption *opt, const char *v)
{
    // Once the range is proved, atoi can read the text again; on a number too large for int its
    // result would be undefined.
    if (!fits(opt, v, INT32_MIN, INT32_MAX, 10)) return -1;
    *field<int32_t>(o, opt) = atoi(v);
    return 0;
}
static int h_ulong(HostOptions *o, const CliOption *opt, const char *v)
{
    // strtoul reads "-1" as the largest value: a sign is refused with the rest.
    if (!fits(opt, v, 0, UINT32_MAX, 0)) return -1;
    *field<uint32_t>(o, opt) = (uint32_t)strtoul(v, nullptr, 0);
    return 0;
}
static int h_nonzero(HostOptions *o, const CliOption *opt, const char *v)
{
    *field<int32_t>(o, opt) = atoi(v) != 0;
    return 0;
}
static int h_switch8(HostOptions *o, const CliOption *opt, const char *)
{
    *field<uint8_t>(o, opt) = 1;
    return 0;
}
static int h_switch32(HostOptions *o, const CliOption *opt, const char *)
{
    *field<int32_t>(o, opt) = 1;
    return 0;
}

// 1 or 0 for "1"/"on" and "0"/"off", else -1.
static int onoff_value(const char *v)
{
    // Null comes from cli_values_taken when an option ends the vector, and counts as no match.
    if (!v) return -1;
    if (strcmp(v, "1") == 0 || strcmp(v, "on") == 0) return 1;
    if (strcmp(v, "0") == 0 || strcmp(v, "off") == 0) return 0;
    return -1;
}
// Also serves --show-fps, whose row points at perf_stats: 0 and 1 are the same values that
// h_perf_stats stores for off and fps.
static int h_onoff(HostOptions *o, const CliOption *opt, const char *v)
{
    int b = onoff_value(v);
    if (b < 0) {
        fprintf(stderr, "tindrel: %s expects 0|1 (on|off also accepted), got: %s\n", opt->name, v);
        return -1;
    }
    *field<int32_t>(o, opt) = b;
    return 0;
}
// The rule of h_onoff for a one-byte member, where a four-byte store would spill into its
// neighbours.
static int h_onoff8(HostOptions *o, const CliOption *opt, const char *v)
{
    int b = onoff_value(v);
    if (b < 0) {
        fprintf(stderr, "tindrel: %s expects 0|1 (on|off also accepted), got: %s\n", opt->name, v);
        return -1;
    }
    *field<uint8_t>(o, opt) = (uint8_t)b;
    return 0;
}
// Differs from h_onoff only in its message. Its rows are ARG_ONE_OR_EMPTY, so a missing value
// arrives as "" and is refused here rather than by the option loop.
static int h_onoff_words(HostOptions *o, const CliOption *opt, const char *v)
{
    int b = onoff_value(v);
    if (b < 0) {
        fprintf(stderr, "tindrel: %s expects on|off, got: %s\n", opt->name, v);
        return -1;
    }
    *field<int32_t>(o, opt) = b;
    return 0;
}
// --input-lock, --background: the value is optional (the loop only hands over 1/on/0/off).
static int h_onoff_opt(HostOptions *o, const CliOption *opt, const char *v)
{
    *field<int32_t>(o, opt) = v ? onoff_value(v) : 1;
    return 0;
}

// Stores the same value as --lod extended; whichever of the two comes later in the vector wins.
static int h_no_lod(HostOptions *o, const CliOption *, const char *)
{
    o->lod = 1;
    return 0;
}
// Leaves the same text in log_file as --log-file off would.
static int h_no_log_file(HostOptions *o, const CliOption *, const char *)
{
    o->log_file = "off";
    return 0;
}
// Clears both slots that cli_options_init marks present; no option sets them again, so its place
// among the arguments does not matter.
static int h_no_card(HostOptions *o, const CliOption *, const char *)
{
    o->card_present[0] = o->card_present[1] = 0;
    return 0;
}
static int h_bk2_frame_offset(HostOptions *o, const CliOption *opt, const char *v)
{
    if (!fits(opt, v, INT32_MIN, INT32_MAX, 10)) return -1;
    o->bk2_frame_offset = atoi(v);
    // 0 is a valid offset, so a separate flag tells a typed 0 from no option at all.
    o->bk2_frame_offset_set = 1;
    return 0;
}

// Named choices: the first name is stored as 0, the second as 1.
static int choice2(const char *v, const char *a, const char *b)
{
    // An exact, case-sensitive match. The callers store the result as it is, so swapping the two
    // names in a call would change what the stored number means.
    if (strcmp(v, a) == 0) return 0;
    if (strcmp(v, b) == 0) return 1;
    return -1;
}
static int h_renderer(HostOptions *o, const CliOption *, const char *v)
{
    int c = choice2(v, "refcore", "vk");
    if (c < 0) {
        fprintf(stderr, "tindrel: --renderer expects refcore|vk, got: %s\n", v);
        return -1;
    }
    o->renderer = c;
    return 0;
}
static int h_vertex_precision(HostOptions *o, const CliOption *, const char *v)
{
    int c = choice2(v, "subpixel", "integer");
    if (c < 0) {
        fprintf(stderr, "tindrel: --vertex-precision expects subpixel|integer, got: %s\n", v);
        return -1;
    }
    o->vertex_precision = c;
    return 0;
}
static int h_texture_mapping(HostOptions *o, const CliOption *, const char *v)
{
    int c = choice2(v, "perspective", "affine");
    if (c < 0) {
        fprintf(stderr, "tindrel: --texture-mapping expects perspective|affine, got: %s\n", v);
        return -1;
    }
    o->texture_mapping = c;
    return 0;
}
static int h_lod(HostOptions *o, const CliOption *, const char *v)
{
    int c = choice2(v, "original", "extended");
    if (c < 0) {
        fprintf(stderr, "tindrel: --lod expects original|extended, got: %s\n", v);
        return -1;
    }
    o->lod = c;
    return 0;
}
static int h_terrain_visibility(HostOptions *o, const CliOption *, const char *v)
{
    int c = choice2(v, "game", "frustum");
    if (c < 0) {
        fprintf(stderr, "tindrel: --terrain-visibility expects game|frustum, got: %s\n", v);
        return -1;
    }
    o->terrain_visibility = c;
    return 0;
}
static int h_log_format(HostOptions *o, const CliOption *, const char *v)
{
    int c = choice2(v, "plain", "json");
    if (c < 0) {
        fprintf(stderr, "tindrel: unknown --log-format value: %s\n", v);
        return -1;
    }
    o->log_json = c;
    return 0;
}
static int h_log_level(HostOptions *o, const CliOption *opt, const char *v)
{
    if (!tindrel_log_levels_valid(v)) {
        fprintf(stderr,
                "tindrel: --log-level expects TAG:LEVEL[,TAG:LEVEL...] (LEVEL one of "
                "trace|debug|info|warn|error, TAG * for every tag), got: %s\n",
                v);
        return -1;
    }
    return h_string(o, opt, v);
}
static int h_perf_stats(HostOptions *o, const CliOption *, const char *v)
{
    // The row index is the stored value, so the order of the rows matters: "detailed" and "2" both
    // give 2.
    static const char *const names[3][2] = {{"off", "0"}, {"fps", "1"}, {"detailed", "2"}};
    for (int i = 0; i < 3; i++)
        if (strcmp(v, names[i][0]) == 0 || strcmp(v, names[i][1]) == 0) {
            o->perf_stats = i;
            return 0;
        }
    fprintf(stderr, "tindrel: --perf-stats expects off|fps|detailed (0|1|2 also accepted), got: %s\n",
            v);
    return -1;
}
static int h_anchor(HostOptions *o, const CliOption *opt, const char *v)
{
    int a = toast_anchor_from_name(v);
    if (a < 0) {
        fprintf(stderr,
                "tindrel: %s expects one of "
                "top-left|top-center|top-right|bottom-left|bottom-center|bottom-right, got: %s\n",
                opt->name, v);
        return -1;
    }
    *field<int32_t>(o, opt) = a;
    return 0;
}

// ---- checked numbers ----

// Tells the configuration report what a clamping option holds (or that it took its text).
static void note_in_effect(const char *flag, int clamped, double value)
{
    char text[32];
    snprintf(text, sizeof text, "%g", value);
    // Null says that the option's own text holds; after a clamp the number in use is sent instead,
    // so --ssaa 8 reports "4".
    config_note_in_effect(flag, clamped ? text : nullptr);
}

static int h_ssaa(HostOptions *o, const CliOption *, const char *v)
{
    int n = atoi(v);
    // Text without a leading number reads as 0 and is refused here, while a value above the
    // maximum is only lowered: 8 becomes 4 with a line on stderr.
    if (n < 1) {
        fprintf(stderr, "tindrel: --ssaa expects 1..%d (1 = off), got: %s\n", SSAA_MAX, v);
        return -1;
    }
    const int given = n;
    if (n > SSAA_MAX) {
        fprintf(stderr, "tindrel: --ssaa %s exceeds the %dx maximum (VRAM); using %dx\n", v, SSAA_MAX,
                SSAA_MAX);
        n = SSAA_MAX;
    }
    note_in_effect("--ssaa", given != n, n);
    o->ssaa = n;
    return 0;
}
// The whole decimal number that v is (digits only, at least one) into *out, saturated at
// LONG_MAX. 0, or -1 for anything else ("1e9" and "1.5e3" among them, which atoi reads as 1).
static int whole_digits(const char *v, size_t len, long *out)
{
    // v may run on past len, as "1280x720" does with len 4; it is enough that the first len
    // characters are digits.
    if (!len || strspn(v, "0123456789") < len) return -1;
    long n = 0;
    // Stops multiplying once another digit could overflow. LONG_MAX is itself above that limit, so
    // n stays there for the remaining digits and the callers' range checks see a huge number, not
    // a wrapped one.
    for (size_t i = 0; i < len; i++) n = n > (LONG_MAX - 9) / 10 ? LONG_MAX : n * 10 + (v[i] - '0');
    *out = n;
    return 0;
}
static int h_render_fps(HostOptions *o, const CliOption *, const char *v)
{
    long n = 0;
    if (whole_digits(v, strlen(v), &n) != 0) {
        fprintf(stderr, "tindrel: --render-fps expects a non-negative integer\n");
        return -1;
    }
    if (n > RENDER_FPS_MAX) {
        fprintf(stderr, "tindrel: --render-fps expects 0..%d, got: %s\n", RENDER_FPS_MAX, v);
        return -1;
    }
    // 0 is accepted and differs from the -1 that cli_options_init leaves when no rate was given.
    o->render_fps = n;
    return 0;
}
static int h_tick_scale(HostOptions *o, const CliOption *, const char *v)
{
    double f = atof(v);
    // Written as a negated test so that NaN fails it too; infinity passes here and is refused by
    // the range test below.
    if (!(f > 0)) {
        fprintf(stderr, "tindrel: --tick-scale expects a positive number (e.g. 0.5), got: %s\n", v);
        return -1;
    }
    if (!(f >= TICK_SCALE_MIN && f <= TICK_SCALE_MAX)) {
        fprintf(stderr, "tindrel: --tick-scale expects a number in 0.05..8, got: %s\n", v);
        return -1;
    }
    o->tick_scale = f;
    return 0;
}
static int h_window(HostOptions *o, const CliOption *, const char *v)
{
    // Splits at the first x; "1280x720x2" leaves "720x2" for the height, which whole_digits
    // refuses.
    const char *x = strchr(v, 'x');
    long w = 0, h = 0;
    if (!x || whole_digits(v, (size_t)(x - v), &w) != 0 || whole_digits(x + 1, strlen(x + 1), &h) != 0 ||
        w <= 0 || h <= 0) {
        fprintf(stderr, "tindrel: --window expects WxH (e.g. 1280x720), got: %s\n", v);
        return -1;
    }
    if (w > WINDOW_SIDE_MAX || h > WINDOW_SIDE_MAX) {
        fprintf(stderr, "tindrel: --window expects each side in 1..%ld, got: %s\n", WINDOW_SIDE_MAX, v);
        return -1;
    }
    // The side limit above keeps both numbers well inside int32_t, so the casts lose nothing.
    o->window_w = (int32_t)w;
    o->window_h = (int32_t)h;
    return 0;
}
static int h_aspect(HostOptions *o, const CliOption *, const char *v)
{
    if (strcmp(v, "auto") == 0) {
        // 0 stands for auto; a typed ratio cannot produce it, as the lowest one accepted is 0.25.
        o->aspect = 0;
        return 0;
    }
    const char *colon = strchr(v, ':');
    long w = 0, h = 0;
    if (!colon || whole_digits(v, (size_t)(colon - v), &w) != 0 ||
        whole_digits(colon + 1, strlen(colon + 1), &h) != 0 || w <= 0 || h <= 0) {
        fprintf(stderr, "tindrel: --aspect expects W:H (e.g. 16:9) or auto, got: %s\n", v);
        return -1;
    }
    // The window is sized from the ratio: past 4:1 it outgrows any display, under 1:4 it is a
    // sliver (and extreme ratios overflow the width).
    const double ratio = (double)w / (double)h;
    // 16:9 gives about 1.78 and passes; 5:1 gives 5 and is refused rather than clamped.
    if (ratio < ASPECT_MIN || ratio > ASPECT_MAX) {
        fprintf(stderr, "tindrel: --aspect expects a ratio from 1:4 to 4:1, got: %s\n", v);
        return -1;
    }
    o->aspect = (float)ratio;
    return 0;
}
static int h_fov(HostOptions *o, const CliOption *, const char *v)
{
    // The whole text as atof reads a number: "wide", "60abc" and "" would be 0 or 60 unseen.
    char *end = nullptr;
    double d = strtod(v, &end);
    while (end != v && isspace((unsigned char)*end)) end++;
    if (end == v || *end) {
        fprintf(stderr, "tindrel: --fov expects degrees in [30,120] (0 = the game's projection), got: %s\n", v);
        return -1;
    }
    // 0 is the game's own projection (the default), which the settings menu saves as 0.
    const int clamped = d != 0 && !(d >= 30 && d <= 120);
    if (clamped) {
        fprintf(stderr, "tindrel: --fov clamped to [30,120]; got %.2f\n", d);
        d = d > 120 ? 120 : 30; // NaN lands on the lower bound
    }
    // d is now the value in use: a typed 200 has become 120, and the report is told 120.
    note_in_effect("--fov", clamped, d);
    o->fov = (float)d;
    return 0;
}
static int h_fog_scale(HostOptions *o, const CliOption *, const char *v)
{
    double d = atof(v);
    // Unlike in h_fov, 0 has no meaning of its own, and text without a number, which atof reads as
    // 0, ends up at 0.25. NaN fails the range test and lands there too.
    const int clamped = !(d >= 0.25 && d <= 128);
    if (clamped) {
        fprintf(stderr, "tindrel: --fog-scale clamped to [0.25,128]; got %.2f\n", d);
        d = d > 128 ? 128 : 0.25;
    }
    note_in_effect("--fog-scale", clamped, d);
    o->fog_scale = (float)d;
    return 0;
}
static int h_raster_quantize(HostOptions *o, const CliOption *, const char *v)
{
    long n = strtol(v, nullptr, 10);
    // Out of range is refused, not clamped. The -1 from cli_options_init therefore remains the
    // mark of an option not given, since no accepted text stores it.
    if (n < 0 || n > 16) {
        fprintf(stderr,
                "tindrel: --raster-quantize expects 0 (off) or a grid multiplier in [1,16], got: %s\n",
                v);
        return -1;
    }
    o->raster_quantize = (int32_t)n;
    return 0;
}
static int h_extract_threads(HostOptions *o, const CliOption *, const char *v)
{
    long n = strtol(v, nullptr, 10);
    // 8 is also the cap in workpool_count_for, so an accepted count is not lowered there.
    if (n < 0 || n > 8) {
        fprintf(stderr,
                "tindrel: --extract-threads expects 0 (auto), 1 (serial) or a count in [2,8], got: %s\n",
                v);
        return -1;
    }
    o->extract_threads = (int32_t)n;
    return 0;
}
// The load delay in VBLs, checked like TINDREL_LOAD_DELAY's row: atoi would wrap 99999999999
// to another delay and read "abc" as none. 0, or -1 with the line naming what carried the text
// (when name is set).
static int parse_load_delay(const char *name, const char *v, int32_t *out)
{
    int64_t n = 0;
    const EnvCheck check = env_switch_check_int(ENV_LOAD_DELAY, v, &n);
    if (check == ENV_CHECK_OK) {
        *out = (int32_t)n;
        return 0;
    }
    // cli_options_init passes no name and wants no message, because --load-delay may still replace
    // the variable. *out keeps its old value on every failure.
    if (!name) return -1;
    char range[48];
    if (check == ENV_CHECK_BELOW) fprintf(stderr, "tindrel: %s must be >= 0\n", name);
    else
        fprintf(stderr, "tindrel: %s expects a whole number of VBLs %s, got: %s\n", name,
                env_switch_range_text(ENV_LOAD_DELAY, range, sizeof range), v);
    return -1;
}
static int h_load_delay(HostOptions *o, const CliOption *opt, const char *v)
{
    if (parse_load_delay(opt->name, v, &o->load_delay) != 0) return -1;
    // From here on cli_apply_env_fallbacks leaves the variable alone, even when its text is bad.
    s_cli.load_delay_typed = 1;
    return 0;
}
// A decimal number that fills the whole text (an empty text reads as 0), into *out.
static int whole_number(const char *v, double *out)
{
    char *end = nullptr;
    double d = strtod(v, &end);
    // strtod leaves end at v both for an empty text and for one that is no number; only the empty
    // one passes, as 0. --osd-timeout therefore tests for "" itself, while --mouse-sensitivity
    // takes it as 0.
    if (end == v && *v) return -1;
    if (*end) return -1;
    *out = *v ? d : 0.0;
    return 0;
}
static int h_osd_timeout(HostOptions *o, const CliOption *, const char *v)
{
    double s = 0;
    // The negated range also turns away NaN, for which both comparisons are false.
    if (!*v || whole_number(v, &s) != 0 || !(s > 0 && s <= OSD_TIMEOUT_MAX_S)) {
        fprintf(stderr, "tindrel: --osd-timeout expects seconds in (0, %.0f], got: %s\n",
                OSD_TIMEOUT_MAX_S, v);
        return -1;
    }
    // Rounds to the nearest millisecond: 2.5 gives 2500 and the upper limit gives 30000.
    o->osd_timeout_ms = (int32_t)(s * 1000 + 0.5);
    return 0;
}
static int h_runahead(HostOptions *o, const CliOption *opt, const char *v)
{
    if (!fits(opt, v, INT32_MIN, INT32_MAX, 10)) return -1;
    const int n = atoi(v);
    // Clamped on both sides: -2 becomes 0 and 5 becomes 3. Only text that is no number, or one
    // that does not fit 32 bits, is refused.
    o->runahead = n < 0 ? 0 : n > RUNAHEAD_MAX ? RUNAHEAD_MAX : n;
    if (o->runahead != n)
        fprintf(stderr, "tindrel: --runahead clamped to [0,%d]; got %d, using %d\n",
                RUNAHEAD_MAX, n, o->runahead);
    note_in_effect("--runahead", o->runahead != n, o->runahead);
    return 0;
}
static int h_rewind_hold(HostOptions *o, const CliOption *, const char *v)
{
    // The first number is stored before the second is read, so "40" leaves 40 in rewind_hold_a and
    // is then refused; after a failed parse the fields are not to be used.
    if (sscanf(v, "%d:%d", &o->rewind_hold_a, &o->rewind_hold_n) < 2) {
        fprintf(stderr, "tindrel: --rewind-hold expects A:N, got: %s\n", v);
        return -1;
    }
    return 0;
}
static int h_nonneg(HostOptions *o, const CliOption *opt, const char *v)
{
    long long n = 0;
    if (whole_int(v, 10, &n) != 0 || n < 0) {
        fprintf(stderr, "tindrel: %s expects a non-negative integer\n", opt->name);
        return -1;
    }
    // whole_int lets a number too large for long long through in saturated form; this catches it,
    // and anything else above INT32_MAX, with the range in the message.
    if (!fits(opt, v, 0, INT32_MAX, 10)) return -1;
    *field<int32_t>(o, opt) = (int32_t)n;
    return 0;
}
static int h_record_cfr(HostOptions *o, const CliOption *, const char *v)
{
    double fps = atof(v);
    double r = fps / TICK_RATE_HZ;
    long n = 0;
    // Bounds r before lround, whose result is unspecified when the value does not fit a long; NaN
    // and infinity fail here as well.
    int ok = fps > 0 && r < RECORD_CFR_MAX_MULTIPLE + 1;
    if (ok) {
        n = lround(r);
        // Allows half a percent around a multiple: 60 gives r 2.0058 and n 2, a difference of
        // 0.0058 against 0.01, and passes; 25 gives r 0.836 and n 1, a difference of 0.164 against
        // 0.005, and is refused.
        ok = n >= 1 && n <= RECORD_CFR_MAX_MULTIPLE && fabs(r - (double)n) <= 0.005 * (double)n;
    }
    if (!ok) {
        fprintf(stderr,
                "tindrel: --record-cfr expects an integer multiple of the NTSC tick rate 1125000/37609 "
                "(29.913, 59.826, 119.652, ... up to %dx), got: %s\n",
                RECORD_CFR_MAX_MULTIPLE, v);
        return -1;
    }
    // Taken from n, not from the text, so that one tick spans exactly n output frames: 60 is
    // stored as about 59.826.
    o->record_cfr = (double)n * TICK_RATE_HZ;
    if (fabs(o->record_cfr - fps) > 0.001)
        fprintf(stderr, "tindrel: --record-cfr %s -> %.6f fps (NTSC %ldx)\n", v, o->record_cfr, n);
    return 0;
}
static int h_mouse_sensitivity(HostOptions *o, const CliOption *, const char *v)
{
    double s = 0;
    // Negative text is refused, which keeps the default of -1 free to mean that no sensitivity was
    // given.
    if (whole_number(v, &s) != 0 || !(s >= 0 && s <= 100)) {
        fprintf(stderr, "tindrel: --mouse-sensitivity expects a number in 0..100, got: %s\n", v);
        return -1;
    }
    o->mouse_sensitivity = (float)s;
    return 0;
}
static int h_level(HostOptions *o, const CliOption *opt, const char *v)
{
    return cli_parse_level(opt->name, v, field<int32_t>(o, opt));
}

// ---- lists ----

static int is_list_sep(char c) { return c == ' ' || c == ','; }

// Reads decimal frame numbers separated by spaces and commas into list/count.
static int read_frame_list(const char *opt, const char *v, int32_t *list, int32_t *count)
{
    *count = 0;
    // The count has just been reset, so a repeated option replaces the earlier list instead of
    // adding to it.
    const char *p = v;
    for (;;) {
        while (*p && is_list_sep(*p)) p++;
        if (!*p) return 0;
        char *end = nullptr;
        errno = 0;
        long n = strtol(p, &end, 10);
        // A number must end at a separator or at the end of the text, so "12x" is refused; errno
        // catches one too large for long.
        if (end == p || (*end && !is_list_sep(*end)) || n < 0 || n > INT32_MAX || errno) {
            fprintf(stderr, "tindrel: %s expects N[,N2,...], got: %s\n", opt, v);
            return -1;
        }
        // Tested before the store, so a list of exactly CLI_MAX_FRAMES numbers is accepted and one
        // more is refused.
        if (*count >= CLI_MAX_FRAMES) {
            fprintf(stderr, "tindrel: %s supports up to %d frames\n", opt, CLI_MAX_FRAMES);
            return -1;
        }
        list[(*count)++] = (int32_t)n;
        p = end;
    }
}
static int h_screenshot_on(HostOptions *o, const CliOption *opt, const char *v)
{
    // Index 16 is the first letter after "--screenshot-on-", f for frame or t for tick; renaming
    // either option would break this test.
    const uint8_t tick = opt->name[16] == 't';
    // Both options share one list, and a single flag says what its numbers count. Only a change of
    // kind is refused; the same option given again replaces the list.
    if (o->screenshot_frame_count > 0 && o->screenshot_on_tick != tick) {
        fprintf(stderr, "tindrel: --screenshot-on-frame and --screenshot-on-tick are mutually exclusive\n");
        return -1;
    }
    o->screenshot_on_tick = tick;
    return read_frame_list(opt->name, v, o->screenshot_frames, &o->screenshot_frame_count);
}
static int h_intermediate(HostOptions *o, const CliOption *opt, const char *v)
{
    // Implies --screenshot-native-only, which no option turns off again.
    o->screenshot_native_only = 1;
    return read_frame_list(opt->name, v, o->intermediate_frames, &o->intermediate_frame_count);
}
// Reads one unsigned decimal number at *p; 0 and advances, or -1.
static int read_uint(const char **p, int32_t *out)
{
    // Tested by hand because strtol would also take leading blanks and a sign, and '-' is the
    // range mark here.
    if (**p < '0' || **p > '9') return -1;
    char *end = nullptr;
    long n = strtol(*p, &end, 10);
    *out = n > INT32_MAX ? INT32_MAX : (int32_t)n;
    *p = end;
    return 0;
}
static int h_unlock_frames(HostOptions *o, const CliOption *, const char *v)
{
    o->unlock_frames = v;
    o->unlock_range_count = 0;
    const char *p = v;
    while (o->unlock_range_count < CLI_MAX_UNLOCK_RANGES) {
        while (*p && is_list_sep(*p)) p++;
        int32_t a = 0, b = 0;
        // This is also the normal way out, since no digit is found at the end of the text.
        if (read_uint(&p, &a) != 0) break;
        b = a;
        if (*p == '-') {
            p++;
            if (read_uint(&p, &b) != 0) break;
        }
        if (*p && !is_list_sep(*p)) break;
        // The ends may come in either order: "20-10,7" is stored as 10..20 and then 7..7, so first
        // is never above last.
        o->unlock_ranges[o->unlock_range_count].first = a < b ? a : b;
        o->unlock_ranges[o->unlock_range_count].last = a < b ? b : a;
        o->unlock_range_count++;
    }
    return 0;
}

// ---- environment exports and game resolvers ----

static int h_export(HostOptions *, const CliOption *opt, const char *v)
{
    // The variable is the option's name in upper case after "--", with "-" as "_".
    char name[48] = "TINDREL_";
    size_t n = strlen(name);
    // --freecam-path gives TINDREL_FREECAM_PATH. The letter arithmetic holds only for lower-case
    // letters, so an option with a digit in its name cannot use this handler.
    for (const char *p = opt->name + 2; *p && n + 1 < sizeof name; p++)
        name[n++] = *p == '-' ? '_' : (char)(*p - 'a' + 'A');
    name[n] = 0;
    // The last argument overwrites a variable that is already set, so the command line wins; the
    // switches are then read again so that lookups after this one, such as that in
    // finish_recording, see the new text.
    setenv(name, v, 1);
    env_switches_reread();
    return 0;
}
static int h_player_pose(HostOptions *o, const CliOption *opt, const char *v)
{
    // Lets finish_recording tell this pose from one the environment supplied, since both end up in
    // the same variable.
    s_cli.pose_from_cli = 1;
    return h_export(o, opt, v);
}
// named: the refusal of an empty or "-" text names it after the list (a missing value reaches
// here as an empty text).
static int resolve_game_id(const char *v, CliResolver fn, const char *opt, const char *what,
                           int named, int32_t *out)
{
    // The two rows that come here take whatever argument follows, so in "--skip-to-level
    // --headless" the text is "--headless"; it is refused here and never looked up as a name.
    if (!*v || v[0] == '-') {
        if (fn) fn("");
        if (named) fprintf(stderr, "tindrel: %s: unknown %s '%s'\n", opt, what, v);
        return -1;
    }
    int id = fn ? fn(v) : -1;
    if (id < 0) {
        fprintf(stderr, "tindrel: %s: unknown %s '%s'\n", opt, what, v);
        return -1;
    }
    *out = id;
    return 0;
}
static int h_skip_to_level(HostOptions *o, const CliOption *opt, const char *v)
{
    return resolve_game_id(v, s_cli.level, opt->name, "level", 1, &o->skip_to_level);
}
static int h_skip_to_cutscene(HostOptions *o, const CliOption *opt, const char *v)
{
    return resolve_game_id(v, s_cli.cutscene, opt->name, "cutscene", 0, &o->skip_to_cutscene);
}
static int h_cheats(HostOptions *o, const CliOption *, const char *v)
{
    if (cheats_option(v) != 0) return -1;
    o->cheats = v;
    return 0;
}
static int h_bk2_record(HostOptions *o, const CliOption *, const char *v)
{
    // The request is kept apart from the path because a bare --bk2-record has none; the "" then
    // makes finish_recording choose a file name.
    o->bk2_record_requested = 1;
    o->bk2_record = v ? v : "";
    return 0;
}
static int h_help(HostOptions *o, const CliOption *, const char *)
{
    cli_print_usage(o, o->argv && o->argv[0] ? o->argv[0] : "tindrel");
    // The nonzero return ends the option loop after the usage text, so no later option is read and
    // cli_parse returns 3.
    return -1;
}

// The program's options. The sidecar column marks what a movie's launch-arguments file may
// not carry: movies and their sidecars are passed between players.
static const CliOption OPTIONS[] = {
    // stored as typed
    {"--render-paths", ARG_ONE, 0, FIELD(render_paths), h_string},
    {"--screenshot-output", ARG_ONE, 1, FIELD(screenshot_output), h_string},
    {"--ram-dump-output", ARG_ONE, 1, FIELD(ram_dump_output), h_string},
    {"--state-save-output", ARG_ONE, 1, FIELD(state_save_output), h_string},
    {"--state-load-input", ARG_ONE, 0, FIELD(state_load_input), h_string},
    {"--seed-ram", ARG_ONE, 0, FIELD(seed_ram), h_string},
    {"--seed-cpu", ARG_ONE, 0, FIELD(seed_cpu), h_string},
    {"--halt-cpu-dump-output", ARG_ONE, 1, FIELD(halt_cpu_dump_output), h_string},
    {"--log-level", ARG_ONE, 0, FIELD(log_level), h_log_level},
    {"--log-file", ARG_ONE, 1, FIELD(log_file), h_string},
    {"--disc", ARG_ONE, 0, FIELD(disc), h_string},
    {"--exe-path", ARG_ONE, 0, FIELD(exe_path), h_string},
    {"--recomp-module", ARG_ONE, 1, FIELD(recomp_module), h_string},
    {"--ingest", ARG_ONE, 0, FIELD(ingest), h_string},
    {"--extract-recomp-inputs", ARG_ONE, 1, FIELD(extract_recomp_inputs), h_string},
    {"--bk2", ARG_ONE, 0, FIELD(bk2), h_string},
    {"--record", ARG_ONE, 1, FIELD(record), h_string},
    {"--record-encoder", ARG_ONE, 0, FIELD(record_encoder), h_string},
    {"--record-pixfmt", ARG_ONE, 0, FIELD(record_pixfmt), h_string},
    {"--record-audio-encoder", ARG_ONE, 0, FIELD(record_audio_encoder), h_string},
    {"--sfxpack-dir", ARG_ONE, 0, FIELD(sfxpack_dir), h_string},
    {"--texpack-dir", ARG_ONE, 0, FIELD(texpack_dir), h_string},
    {"--controller-db", ARG_ONE, 0, FIELD(controller_db), h_string},
    {"--mods-dir", ARG_ONE, 1, FIELD(mods_dir), h_string},
    {"--mods", ARG_ONE, 1, FIELD(mods), h_string},
    {"--dump-sfx-pack", ARG_ONE, 1, FIELD(dump_sfx_pack), h_string},
    {"--dump-sfx-wads", ARG_ONE, 0, FIELD(dump_sfx_wads), h_string},
    {"--card-dir", ARG_ONE, 1, FIELD(card_dir), h_string},
    {"--card1", ARG_ONE, 1, FIELD(card1), h_string},
    {"--card2", ARG_ONE, 1, FIELD(card2), h_string},
    {"--resume-handoff", ARG_ONE, 1, FIELD(resume_handoff), h_string}, // deleted once loaded
    {"--position-log", ARG_ONE, 1, FIELD(position_log), h_string},
    {"--gameplay-hash-log", ARG_ONE, 1, FIELD(gameplay_hash_log), h_string},
    {"--psxtrace-verify", ARG_ONE, 0, FIELD(psxtrace_verify), h_string},
    {"--frame-time-log", ARG_ONE, 1, FIELD(frame_time_log), h_string},
    {"--pace-log", ARG_ONE, 1, FIELD(pace_log), h_string},
    {"--profile-out", ARG_ONE, 1, FIELD(profile_out), h_string},
    // read by the configuration; a file it names may carry any option
    {"--config", ARG_ONE, 1, 0, h_ignore},
    // signed decimal, the whole text a number
    {"--frame-limit", ARG_ONE, 0, FIELD(frame_limit), h_atoi},
    {"--max-runtime-seconds", ARG_ONE, 0, FIELD(max_runtime_seconds), h_atoi},
    {"--screenshot-presents-start", ARG_ONE, 0, FIELD(screenshot_presents_start), h_atoi},
    {"--screenshot-presents-count", ARG_ONE, 0, FIELD(screenshot_presents_count), h_atoi},
    {"--ram-dump-on-frame", ARG_ONE, 0, FIELD(ram_dump_on_frame), h_atoi},
    {"--state-save-on-frame", ARG_ONE, 0, FIELD(state_save_on_frame), h_atoi},
    {"--state-load-on-frame", ARG_ONE, 0, FIELD(state_load_on_frame), h_atoi},
    {"--state-stress", ARG_ONE, 0, FIELD(state_stress), h_atoi},
    {"--state-stress-rewind", ARG_ONE, 0, FIELD(state_stress_rewind), h_atoi},
    {"--rewind", ARG_ONE, 0, FIELD(rewind), h_nonneg}, // a window of seconds: none below 0
    {"--record-crf", ARG_ONE, 0, FIELD(record_crf), h_atoi},
    {"--bk2-frame-offset", ARG_ONE, 0, 0, h_bk2_frame_offset},
    // unsigned, decimal, 0x hexadecimal or 0 octal
    {"--halt-at-pc", ARG_ONE, 0, FIELD(halt_at_pc), h_ulong},
    {"--halt-hit", ARG_ONE, 0, FIELD(halt_hit), h_ulong},
    {"--test-recomp-call", ARG_ONE, 0, FIELD(test_recomp_call), h_ulong},
    {"--test-recomp-expect-v0", ARG_ONE, 0, FIELD(test_recomp_expect_v0), h_ulong},
    {"--test-recomp-gp", ARG_ONE, 0, FIELD(test_recomp_gp), h_ulong},
    {"--probe", ARG_ONE, 0, FIELD(probe), h_ulong},
    {"--run-recomp", ARG_ONE, 0, FIELD(run_recomp), h_ulong},
    {"--psxtrace-anchor-pc", ARG_ONE, 0, FIELD(psxtrace_anchor_pc), h_ulong},
    {"--psxtrace-anchor-hit", ARG_ONE, 0, FIELD(psxtrace_anchor_hit), h_ulong},
    // integer, non-zero = on
    {"--dither", ARG_ONE, 0, FIELD(dither), h_nonzero},
    {"--refcore-native-raster", ARG_ONE, 0, FIELD(refcore_native_raster), h_nonzero},
    {"--disc-cache", ARG_ONE, 0, FIELD(disc_cache), h_nonzero},
    {"--terrain-cache", ARG_ONE, 0, FIELD(terrain_cache), h_nonzero},
    // switches
    {"--headless", ARG_NONE, 0, FIELD(headless), h_switch8},
    {"--no-lod", ARG_NONE, 0, 0, h_no_lod},
    {"--screenshot-native-only", ARG_NONE, 0, FIELD(screenshot_native_only), h_switch8},
    {"--screenshot-freeze-backdrop", ARG_NONE, 0, FIELD(screenshot_freeze_backdrop), h_switch8},
    {"--no-log-file", ARG_NONE, 0, 0, h_no_log_file},
    {"--test-segv", ARG_NONE, 0, FIELD(test_segv), h_switch8},
    {"--debug-triangle", ARG_NONE, 0, FIELD(debug_triangle), h_switch8},
    {"--bk2-stop-on-end", ARG_NONE, 0, FIELD(bk2_stop_on_end), h_switch8},
    {"--no-record-audio", ARG_NONE, 0, FIELD(no_record_audio), h_switch8},
    {"--compile-mods", ARG_NONE, 0, FIELD(compile_mods), h_switch32},
    {"--config-report", ARG_NONE, 0, FIELD(config_report), h_switch32},
    {"--keys-report", ARG_NONE, 0, FIELD(keys_report), h_switch32},
    {"--no-card", ARG_NONE, 0, 0, h_no_card},
    {"--card-unformatted", ARG_NONE, 0, FIELD(card_unformatted), h_switch32},
    {"--adopt-saves", ARG_NONE, 0, FIELD(adopt_saves), h_switch32},
    {"--psxtrace-keep-going", ARG_NONE, 0, FIELD(psxtrace_keep_going), h_switch8},
    {"--no-config", ARG_NONE, 0, 0, h_ignore},
    // on/off
    {"--vsync", ARG_ONE, 0, FIELD(vsync), h_onoff},
    {"--fullscreen", ARG_ONE, 0, FIELD(fullscreen), h_onoff},
    {"--show-fps", ARG_ONE, 0, FIELD(perf_stats), h_onoff},
    {"--devui-open", ARG_ONE, 0, FIELD(devui_open), h_onoff},
    {"--record-fps-overlay", ARG_ONE, 0, FIELD(record_fps_overlay), h_onoff},
    {"--mute", ARG_ONE, 0, FIELD(mute), h_onoff8},
    {"--mouse", ARG_ONE, 0, FIELD(mouse), h_onoff},
    {"--osd", ARG_ONE_OR_EMPTY, 0, FIELD(osd), h_onoff_words},
    {"--version-osd", ARG_ONE_OR_EMPTY, 0, FIELD(version_osd), h_onoff_words},
    {"--input-lock", ARG_ONOFF_OPT, 0, FIELD(input_lock), h_onoff_opt},
    {"--background", ARG_ONOFF_OPT, 0, FIELD(background), h_onoff_opt},
    // named choices
    {"--renderer", ARG_ONE, 0, 0, h_renderer},
    {"--vertex-precision", ARG_ONE, 0, 0, h_vertex_precision},
    {"--texture-mapping", ARG_ONE, 0, 0, h_texture_mapping},
    {"--lod", ARG_ONE, 0, 0, h_lod},
    {"--terrain-visibility", ARG_ONE, 0, 0, h_terrain_visibility},
    {"--log-format", ARG_ONE, 0, 0, h_log_format},
    {"--perf-stats", ARG_ONE, 0, 0, h_perf_stats},
    {"--osd-position", ARG_ONE_OR_EMPTY, 0, FIELD(osd_position), h_anchor},
    {"--perf-position", ARG_ONE_OR_EMPTY, 0, FIELD(perf_position), h_anchor},
    // checked numbers
    {"--ssaa", ARG_ONE, 0, 0, h_ssaa},
    {"--render-fps", ARG_ONE, 0, 0, h_render_fps},
    {"--tick-scale", ARG_ONE, 0, 0, h_tick_scale},
    {"--window", ARG_ONE, 0, 0, h_window},
    {"--aspect", ARG_ONE, 0, 0, h_aspect},
    {"--fov", ARG_ONE, 0, 0, h_fov},
    {"--fog-scale", ARG_ONE, 0, 0, h_fog_scale},
    {"--raster-quantize", ARG_ONE, 0, 0, h_raster_quantize},
    {"--extract-threads", ARG_ONE, 0, 0, h_extract_threads},
    {"--load-delay", ARG_ONE, 0, 0, h_load_delay},
    {"--osd-timeout", ARG_ONE_OR_EMPTY, 0, 0, h_osd_timeout},
    {"--runahead", ARG_ONE, 0, 0, h_runahead},
    {"--rewind-hold", ARG_ONE, 0, 0, h_rewind_hold},
    {"--record-gop", ARG_ONE, 0, FIELD(record_gop), h_nonneg},
    {"--record-frames", ARG_ONE, 0, FIELD(record_frames), h_nonneg},
    {"--record-cfr", ARG_ONE, 0, 0, h_record_cfr},
    {"--mouse-sensitivity", ARG_ONE, 0, 0, h_mouse_sensitivity},
    {"--sfx", ARG_ONE, 0, FIELD(sfx), h_level},
    {"--music", ARG_ONE, 0, FIELD(music), h_level},
    {"--vibration", ARG_ONE, 0, FIELD(vibration), h_level},
    // lists
    {"--screenshot-on-frame", ARG_ONE, 0, 0, h_screenshot_on},
    {"--screenshot-on-tick", ARG_ONE, 0, 0, h_screenshot_on},
    {"--screenshot-intermediate-on-frame", ARG_ONE, 0, 0, h_intermediate},
    {"--unlock-frames", ARG_ONE, 0, 0, h_unlock_frames},
    // environment exports
    {"--freecam-path", ARG_ONE, 0, 0, h_export},
    {"--freecam-pose", ARG_ONE, 0, 0, h_export},
    {"--player-pose", ARG_ONE, 0, 0, h_player_pose},
    // game resolvers
    {"--skip-to-level", ARG_ONE_OR_EMPTY, 0, 0, h_skip_to_level},
    {"--skip-to-cutscene", ARG_ONE_OR_EMPTY, 0, 0, h_skip_to_cutscene},
    {"--cheats", ARG_ONE, 0, 0, h_cheats},
    // recording, help
    {"--bk2-record", ARG_PATH_OPT, 1, 0, h_bk2_record},
    {"--help", ARG_NONE, 0, 0, h_help},
    {"-h", ARG_NONE, 0, 0, h_help},
};
// Adding or removing a row breaks the build until this count is changed too.
static_assert(sizeof OPTIONS / sizeof OPTIONS[0] == 133, "132 long options and -h");

const CliOption *cli_option_table(size_t *count)
{
    *count = sizeof OPTIONS / sizeof OPTIONS[0];
    return OPTIONS;
}

const CliOption *cli_find_option(const char *arg)
{
    // Names must match in full and there is no "--name=value" form, so "--disc=x" finds nothing.
    for (const CliOption &opt : OPTIONS)
        if (strcmp(opt.name, arg) == 0) return &opt;
    return nullptr;
}

int cli_values_taken(const CliOption *opt, int i, int argc, char **argv)
{
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    switch (opt->arity) {
    case ARG_ONE:
    // The next argument is taken whatever it looks like: "--frame-limit -1" works, and "--disc
    // --headless" makes "--headless" the disc.
    case ARG_ONE_OR_EMPTY: return next ? 1 : 0;
    // Only 1, 0, on or off is taken as the value; in "--background game.cue" the second word stays
    // an argument of its own.
    case ARG_ONOFF_OPT: return onoff_value(next) >= 0 ? 1 : 0;
    // A leading '-' is read as the next option, so "--bk2-record --headless" records to the
    // default path.
    case ARG_PATH_OPT: return next && next[0] != '-' ? 1 : 0;
    default: return 0;
    }
}

// ---- defaults ----

void cli_options_init(HostOptions *o)
{
    // Overwrites the owned pointers without freeing them, so a HostOptions already used for a
    // parse must go through cli_options_release first.
    memset(o, 0, sizeof *o);
    o->window_title = "Tindrel";
    o->render_fps = -1;
    o->tick_scale = 1.0;
    const char *tv = env_switch_text(ENV_TERRAIN_VISIBILITY);
    // Only the exact text "game" selects 0; an unset variable or any other text gives 1, the value
    // of frustum in h_terrain_visibility.
    o->terrain_visibility = tv && strcmp(tv, "game") == 0 ? 0 : 1;
    o->raster_quantize = -1;
    o->terrain_cache = env_switch_int(ENV_TERRAIN_CACHE, 1) != 0;
    o->disc_cache = env_switch_int(ENV_DISC_CACHE, 1) != 0;
    const char *delay = env_switch_named("TINDREL_LOAD_DELAY");
    o->load_delay = -1;
    if (delay && *delay) parse_load_delay(nullptr, delay, &o->load_delay);
    o->screenshot_output = "./screenshot.png";
    o->screenshot_presents_start = -1;
    o->screenshot_presents_count = 1;
    o->ram_dump_on_frame = -1;
    o->ram_dump_output = "./ram.bin";
    o->state_save_on_frame = -1;
    o->state_save_output = "./frameN.state";
    o->state_load_on_frame = -1;
    o->rewind_hold_a = -1;
    o->renderer = 1;
    o->default_renderer = 1;
    o->ssaa = 1;
    o->perf_stats = 1;
    o->perf_position = TOAST_TOP_RIGHT;
    o->osd = 1;
    o->osd_position = TOAST_TOP_LEFT;
    o->osd_timeout_ms = 3000;
    o->version_osd = 1;
    // -1 marks a setting that was not given. For mouse, input_lock, background and vibration,
    // cli_apply_env_fallbacks tests for a value below 0 before it asks the environment.
    o->vsync = -1;
    o->devui_open = -1;
    o->sfx = o->music = o->vibration = -1;
    o->mouse_sensitivity = -1.0f;
    o->mouse = -1;
    o->input_lock = -1;
    o->background = -1;
    o->record_encoder = "libx264";
    o->record_crf = 23;
    o->record_gop = 120;
    o->record_pixfmt = "yuv420p";
    o->record_audio_encoder = "aac";
    o->record_fps_overlay = -1;
    o->card_present[0] = o->card_present[1] = 1;
}

void cli_options_release(HostOptions *o)
{
    // The owned pointers are set to null after the free, so a second release does not free them
    // twice.
    free(o->bk2_args_text);
    o->bk2_args_text = nullptr;
    // bk2_record may point at this same text and is not cleared, so it must not be read after the
    // release.
    free(o->bk2_record_owned);
    o->bk2_record_owned = nullptr;
    cli_sidecar_release();
    // Only the two flags are cleared; the resolvers stay, so another parse in the same process can
    // use them.
    s_cli.pose_from_cli = 0;
    s_cli.load_delay_typed = 0;
    config_reset();
}

void cli_set_renderer(HostOptions *o, int renderer)
{
    // Moves the choice and the default together, while --renderer changes only the first and
    // leaves default_renderer as it was.
    o->renderer = renderer;
    o->default_renderer = renderer;
}

void cli_set_game_resolvers(CliResolver level, CliResolver cutscene)
{
    s_cli.level = level;
    s_cli.cutscene = cutscene;
}

int cli_parse_level(const char *opt, const char *text, int32_t *out)
{
    if (strcmp(text, "off") == 0) {
        *out = 0;
        return 0;
    }
    if (strcmp(text, "on") == 0) {
        *out = 10;
        return 0;
    }
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    // The first test refuses an empty text. -1 passes and leaves the level looking unset, so after
    // "--vibration -1" the environment is still asked. *out is written only on success.
    if (end != text && *end == 0 && n >= -1 && n <= 10) {
        *out = (int32_t)n;
        return 0;
    }
    fprintf(stderr,
            "tindrel: %s expects 0..10 (on|off also accepted, -1 = leave the game's own setting "
            "alone), got: %s\n",
            opt, text);
    return -1;
}

// ---- the option loop ----

int cli_is_disc_image_name(const char *arg)
{
    static const char *const exts[] = {"cue", "bin", "img", "iso", "chd", "pbp"};
    // Only the text after the last dot counts: "game.CUE" matches, "game.cue.bak" does not.
    const char *dot = strrchr(arg, '.');
    if (!dot) return 0;
    for (const char *e : exts) {
        const char *a = dot + 1, *b = e;
        while (*a && *b && tolower((unsigned char)*a) == *b) a++, b++;
        // Both texts must end together, or "cu" and "cuex" would pass for "cue".
        if (!*a && !*b) return 1;
    }
    return 0;
}

static int take_bare_path(HostOptions *o, const char *arg)
{
    // One disc per run: once --ingest, --disc, --exe-path or an earlier bare path has been read,
    // another bare path becomes an unknown argument. Only arguments to its left count, as later
    // ones have not been handled yet.
    if (arg[0] == '-' || o->ingest || o->disc || o->exe_path || !cli_is_disc_image_name(arg)) return 0;
    // A disc image's name that names nothing is a disc the player meant: the library says it
    // is missing (exit 1) instead of the option loop calling it an unknown argument.
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is not "not found";
    // the regular-file test below turns it away.
    const auto st = std::filesystem::symlink_status(arg, ec);
    if (st.type() == std::filesystem::file_type::not_found) {
        o->ingest = arg;
        return 1;
    }
    // Regular files only (links followed): opening a FIFO would wait for a writer.
    if (!std::filesystem::is_regular_file(arg, ec)) return 0;
    // Opened only to learn whether it can be read; a file that cannot goes back to the loop as an
    // unknown argument.
    FILE *f = fopen(arg, "rb");
    if (!f) return 0;
    fclose(f);
    o->ingest = arg;
    return 1;
}

static int run_option_loop(HostOptions *o, int argc, char **argv)
{
    // Handlers run in vector order, so a plain field set twice keeps the later value.
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const CliOption *opt = cli_find_option(arg);
        if (!opt) {
            if (take_bare_path(o, arg)) continue;
            const char *from = config_flag_origin(arg);
            if (from)
                fprintf(stderr, "tindrel: unknown arg: %s (from tindrel.toml [%s])\n", arg, from);
            else
                fprintf(stderr, "tindrel: unknown arg: %s\n", arg);
            return -1;
        }
        const int take = cli_values_taken(opt, i, argc, argv);
        // Null is what h_onoff_opt and h_bk2_record read as "no value given". ARG_ONE never passes
        // it on, and ARG_ONE_OR_EMPTY turns it into "" so that its handler words the refusal.
        const char *value = take ? argv[i + 1] : nullptr;
        if (opt->arity == ARG_ONE && !take) {
            fprintf(stderr, "tindrel: missing value for %s\n", opt->name);
            return -1;
        }
        if (opt->arity == ARG_ONE_OR_EMPTY && !take) value = "";
        if (opt->handle(o, opt, value) != 0) return -1;
        i += take;
    }
    return 0;
}

// ---- after the loop: recording ----

static int finish_recording(HostOptions *o)
{
    if (!o->bk2_record_requested) return 0;
    if (!o->bk2_record || !*o->bk2_record) {
        char stamp[32];
        time_t now = time(nullptr);
        struct tm tm_now;
        if (!localtime_r(&now, &tm_now) || strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm_now) == 0)
            snprintf(stamp, sizeof stamp, "recording");
        char dir[2048];
        if (paths_writable_dir_for("bk2", dir, sizeof dir, 0) != 0) snprintf(dir, sizeof dir, "bk2");
        // A failure is only reported; the path is still built and the parse goes on.
        if (!plat_is_dir(dir) && plat_mkdir_p(dir) != 0)
            fprintf(stderr, "tindrel: --bk2-record: could not create %s: %s\n", dir, strerror(errno));
        // 6 covers the slash, ".bk2" and the terminator: dir "bk2" with a 15-character stamp needs
        // 3 + 15 + 6 = 24 bytes.
        size_t len = strlen(dir) + strlen(stamp) + 6;
        char *path = (char *)malloc(len);
        if (!path) {
            fprintf(stderr, "tindrel: --bk2-record: out of memory resolving default path\n");
            return -1;
        }
        snprintf(path, len, "%s/%s.bk2", dir, stamp);
        free(o->bk2_record_owned);
        // bk2_record only borrows this text, while bk2_record_owned keeps it for
        // cli_options_release; a path typed by the user is never put there and so never freed.
        o->bk2_record_owned = path;
        o->bk2_record = path;
        fprintf(stderr, "tindrel: --bk2-record: recording to %s\n", path);
    }
    free(o->bk2_args_text);
    o->bk2_args_text = cli_sidecar_args_text(o->argc, o->argv);
    if (!o->bk2_args_text) {
        fprintf(stderr, "tindrel: --bk2-record: out of memory building the launch arguments\n");
        return -1;
    }
    const char *pose = env_switch_text(ENV_PLAYER_POSE);
    // An empty variable counts as no pose, and one that --player-pose itself exported is let
    // through by the flag.
    if (pose && *pose && !s_cli.pose_from_cli) {
        fprintf(stderr,
                "tindrel: --bk2-record: TINDREL_PLAYER_POSE is set but a bk2 replays only the "
                "command line; pass --player-pose \"%s\" instead\n",
                pose);
        return -1;
    }
    return 0;
}

// ---- environment fallbacks ----

static int cli_env_bool(const char *name, int32_t *field_value)
{
    const char *v = env_switch_named(name);
    // An empty variable counts as unset and leaves the field as it was.
    if (!v || !*v) return 0;
    int b = onoff_value(v);
    if (b < 0) {
        fprintf(stderr, "tindrel: %s expects 0|1 (on|off also accepted), got: %s\n", name, v);
        return -1;
    }
    *field_value = b;
    return 0;
}

int cli_apply_env_fallbacks(HostOptions *o)
{
    const char *vib = env_switch_text(ENV_VIBRATION);
    // A variable is looked at only while no option has set the level, so command line and
    // configuration win over it, and its text is not even checked then.
    if (o->vibration < 0 && vib && *vib && cli_parse_level("TINDREL_VIBRATION", vib, &o->vibration) != 0)
        return 3;
    if (o->mouse < 0 && cli_env_bool("TINDREL_MOUSE", &o->mouse) != 0) return 3;
    if (o->input_lock < 0 && cli_env_bool("TINDREL_INPUT_LOCK", &o->input_lock) != 0) return 3;
    if (o->background < 0 && cli_env_bool("TINDREL_BACKGROUND", &o->background) != 0) return 3;
    const char *delay = env_switch_named("TINDREL_LOAD_DELAY");
    // Parses the variable a second time, now with a name, so that a bad text cli_options_init
    // passed over in silence ends the run.
    if (!s_cli.load_delay_typed && delay && *delay &&
        parse_load_delay("TINDREL_LOAD_DELAY", delay, &o->load_delay) != 0)
        return 3;
    const char *legacy = env_switch_text(ENV_INPUT_LEGACY);
    // Tested after the fallbacks, so a lock from TINDREL_INPUT_LOCK counts like one from
    // --input-lock. Any legacy text that does not begin with 0 conflicts, not just "1".
    if (o->input_lock > 0 && legacy && legacy[0] && legacy[0] != '0') {
        fprintf(stderr, "tindrel: --input-lock cannot be combined with TINDREL_INPUT_LEGACY=1\n");
        return 3;
    }
    return 0;
}

int cli_parse(HostOptions *o, int argc, char **argv)
{
    // Kept before anything is spliced in: the usage text and the recorded launch arguments are
    // made from the vector as the caller gave it.
    o->argc = argc;
    o->argv = argv;
    int n = argc;
    char **v = argv;
    if (cli_sidecar_prepend(&n, &v) != 0) return 3;
    int spliced_n = 0;
    char **spliced = nullptr;
    int rc = config_resolve(n, v, argc, &spliced_n, &spliced);
    // Below 0 ends the parse and 1 hands over a new vector to use instead of v; with any other
    // result the arguments stay as they are.
    if (rc < 0) return 3;
    if (rc == 1) {
        n = spliced_n;
        v = spliced;
    }
    if (n >= 2 && run_option_loop(o, n, v) != 0) return 3;
    if (finish_recording(o) != 0) return 3;
    return cli_apply_env_fallbacks(o);
}

int cli_require_game(const HostOptions *o)
{
    // --test-segv passes without a game. o->ingest is not looked at, so --ingest or a bare disc
    // image alone does not satisfy this test.
    if (o->test_segv || o->disc || o->exe_path) return 0;
    fprintf(stderr, "tindrel: no game found — pass --disc PATH (or --exe-path), or install a disc "
                    "into the library with --ingest PATH\n");
    return 3;
}
