// core/host/settings/cli_usage.cpp: the usage text of --help, one entry per documented option.
#include "core/host/settings/cli.h"
#include <cstdio>

// Column, counted from 0, at which every description begins. The layout in print_entry adds up to
// it: 2 spaces of indent, a left part padded to 26, and 1 space, which makes 29.
enum { USAGE_COLUMN = 29 };

// One row of the help listing. It is display text only: parsing goes through cli_option_table, so
// a row added here creates no option, and an option without a row can still be accepted.
struct UsageEntry {
    // Option and its value as shown, printed with %-*s. Padding counts bytes, so keep it plain
    // ASCII and within 26 characters; the longest now, "--terrain-visibility MODE", has 25.
    const char *left;
    // Null marks a row whose description depends on the run; cli_print_usage builds that text
    // itself.
    const char *text; // continuation lines separated by '\n'
};

// Rows print in this order. Defaults and ranges are written out by hand and nothing here ties them
// to the parser, so a changed default or limit must be edited here too.
static const UsageEntry USAGE[] = {
    {"--disc PATH", "disc image to boot (.cue/.bin/.img/.iso); default: the library's entry"},
    {"--disc-cache 0|1", "hold the disc image in memory (default 1)"},
    {"--load-delay N", "VBLs each level load waits, N >= 0 (default: the game's own delay)"},
    {"--run-recomp HEX", "run one translated function at this guest address"},
    {"--renderer MODE", nullptr},
    {"--window WxH", "window size, e.g. 1280x720 (default: the game's picture at 2x)"},
    {"--aspect W:H|auto", "picture aspect, e.g. 16:9 (default auto: follow the window)"},
    {"--fov DEG", "field of view, 30..120; 0 (the default) keeps the game's projection"},
    {"--ssaa N", "supersampling factor 1..4 (default 1 = off)"},
    {"--vsync 0|1", "wait for the display's refresh (default: the present mode decides)"},
    {"--fullscreen 0|1", "start fullscreen (default 0)"},
    {"--background [0|1]", "keep running while the window is in the background (default off)"},
    {"--perf-stats LEVEL", "performance overlay: off | fps | detailed (default fps)"},
    {"--show-fps 0|1", "the same as --perf-stats off | fps"},
    {"--perf-position ANCHOR",
     "corner of the performance overlay (default top-right); ANCHOR is one of\n"
     "top-left, top-center, top-right, bottom-left, bottom-center, bottom-right"},
    {"--osd on|off", "on-screen notifications (default on)"},
    {"--osd-position ANCHOR", "corner of the notifications (default top-left)"},
    {"--osd-timeout SECONDS", "how long a notification stays, (0, 30] (default 3)"},
    {"--version-osd on|off", "show the version notice at start (default on)"},
    {"--rewind N", "rewind window in seconds (default 0 = off)"},
    {"--runahead N", "frames of run-ahead, 0..3 (default 0)"},
    {"--render-fps N",
     "present rate, 0..1000 (default: the display's refresh rate;\n"
     "0 = the legacy pacer that matches the simulation)"},
    {"--tick-scale F", "engine speed multiplier, 0.05..8 (default 1.0)"},
    {"--lod MODE", "terrain detail: original | extended (default original)"},
    {"--terrain-visibility MODE", "terrain culling: game | frustum (default frustum)"},
    {"--terrain-cache 0|1", "keep terrain on the GPU between frames (default 1)"},
    {"--fog-scale N", "fog distance scale, 0.25..128 (default: the game's fog)"},
    {"--vertex-precision MODE", "vertex positions: subpixel | integer (default subpixel)"},
    {"--raster-quantize N", "snap vertices to a grid: 0 (off) or a multiplier 1..16 (default off)"},
    {"--extract-threads N", "terrain extraction threads: 0 (auto), 1 (serial) or 2..8 (default 0)"},
    {"--dither N", "15-bit dither as on the console, non-zero = on (default 0)"},
    {"--refcore-native-raster N",
     "let the reference renderer rasterize ordering tables, non-zero = on\n(default 0)"},
    {"--texture-mapping MODE", "perspective | affine (the console's look) (default perspective)"},
    {"--sfxpack-dir PATH", "folder of sound-effect packs"},
    {"--texpack-dir PATH", "folder of texture packs"},
    {"--controller-db PATH", "extra gamepad mapping database (gamecontrollerdb.txt format)"},
    {"--mods-dir PATH", "folder of mods"},
    {"--mods ID[,ID...]", "the mods to enable"},
    {"--card1 PATH", "memory card image in port A"},
    {"--card2 PATH", "memory card image in port B"},
    {"--card-dir PATH", "folder of the memory card images"},
    {"--no-card", "start with both card ports empty"},
    {"--card-unformatted", "new card images start unformatted"},
    {"--adopt-saves", "take over card saves made under another mod set"},
    {"--mute 0|1", "silence all sound (default 0)"},
    {"--sfx N", "sound-effect level 0..10, on | off (default: the game's own setting)"},
    {"--music N", "music level 0..10, on | off (default: the game's own setting)"},
    {"--vibration N", "vibration level 0..10, on | off (default: the game's own setting)"},
    {"--mouse 0|1", "mouse look (default on)"},
    {"--input-lock [0|1]", "keep the mouse and keyboard in the window (default off)"},
    {"--mouse-sensitivity S", "mouse-look scale 0..100 (default 1.0)"},
    {"--skip-to-level L", "boot straight into level L (a number or a name)"},
    {"--skip-to-cutscene C", "start a cutscene from a level: credits | credits_100 | full_credits"},
    {"--cheats A,B,...", "arm cheats: 99_lives, unlock_all_levels"},
    {"--bk2 PATH", "replay a BizHawk movie; PATH.args holds its launch arguments"},
    {"--bk2-frame-offset N", "frames to shift the movie's input by (default 0)"},
    {"--bk2-stop-on-end", "end the run when the movie ends"},
    {"--bk2-record [PATH]", "record a BizHawk movie (default: bk2/<date>-<time>.bk2)"},
};

// Prints one entry, indenting the continuation lines under the first. text must not be null, since
// the loop dereferences it at once.
static void print_entry(const char *left, const char *text)
{
    // For "--ssaa N", 8 characters get 18 blanks of padding. A left part over 26 is not cut; it
    // pushes its first description line to the right.
    fprintf(stderr, "  %-*s", USAGE_COLUMN - 3, left);
    // Written apart from the padding, so that even an overlong left part keeps a gap before its
    // description.
    fputc(' ', stderr);
    for (const char *p = text; *p; p++) {
        fputc(*p, stderr);
        // An empty string in a 29-wide field gives 29 blanks. A text ending in '\n' would
        // therefore leave a line of blanks behind it.
        if (*p == '\n') fprintf(stderr, "%*s", USAGE_COLUMN, "");
    }
    fputc('\n', stderr);
}

// Reads only window_title and default_renderer from the record, so both must be set before the
// call. argv0 goes straight to %s and must be a valid string.
void cli_print_usage(const HostOptions *o, const char *argv0)
{
    // The dash takes several bytes in UTF-8. That does no harm here because the mark lands in a
    // description, which is never padded.
    const char *mark = " — default";
    // A null title is replaced by "", since passing null to %s is undefined.
    fprintf(stderr, "Tindrel %s\n", o->window_title ? o->window_title : "");
    fprintf(stderr, "Usage: %s [options] [DISC-IMAGE]\n\n", argv0);
    // This literal is itself the format string, as are the later ones printed without arguments,
    // so a percent sign added to it must be doubled. Descriptions given to print_entry go out by
    // fputc and need no doubling.
    fprintf(stderr,
            "A bare path to a .cue/.bin/.img/.iso/.chd/.pbp means --ingest PATH. A tindrel.toml\n"
            "beside the executable and one in the configuration directory supply persistent\n"
            "settings in layers, from weakest to strongest: global, [game.ID], [disc.SERIAL],\n"
            "[disc.SHA], [saved], environment, bk2 sidecar, typed flags; inside a layer bare keys,\n"
            "then [env], then [args]. --config-report shows what won and what it beat.\n");
    // These three are printed by hand to stay beside the configuration paragraph. Adding them to
    // USAGE as well would list them twice.
    print_entry("--config PATH", "read only this configuration file (\"none\" reads none)");
    print_entry("--no-config", "read no configuration file");
    print_entry("--config-report", "print what each setting resolved to, and from where, and exit");
    fprintf(stderr,
            "\nKeys and pad buttons rebind under [keys.pad] and [keys.host] in any scope (for\n"
            "example a [keys.host] table inside [game.kelto-1]), by key name (\"F5\", \"Left Shift\"),\n"
            "by pad input with the pad: prefix (\"pad:south\", \"pad:-leftx\"), several with an\n"
            "array, none with \"none\". Keys alone keep the action's pad input (\"none, K\" binds K\n"
            "alone).\n");
    // Kept out of USAGE for the same reason: it belongs to the key-binding paragraph above it.
    print_entry("--keys-report", "print the key-binding table and exit");
    fputc('\n', stderr);
    for (const UsageEntry &e : USAGE) {
        // Must be tested before print_entry, which cannot take the null text of the --renderer
        // row.
        if (e.text) {
            print_entry(e.left, e.text);
            continue;
        }
        // The finished text is about 120 bytes with one mark in it. snprintf would cut a longer
        // one short without notice, so enlarge the buffer if the wording grows much.
        char text[256];
        // The mark follows default_renderer, not renderer, which holds the run's choice. With 1
        // the vk part reads "(native Vulkan — default)" and refcore gets an empty string; a value
        // other than 0 or 1 marks neither.
        snprintf(text, sizeof text,
                 "which rasterizer draws: vk (native Vulkan%s) | refcore\n"
                 "(the GL reference%s). The native window displays either.",
                 o->default_renderer == 1 ? mark : "", o->default_renderer == 0 ? mark : "");
        print_entry(e.left, text);
    }
    fprintf(stderr, "  (plus dev/diagnostic flags, hidden in this build)\n");
}
