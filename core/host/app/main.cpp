// core/host/app/main.cpp: the program's entry and its start-up order.
#include "core/disc/disc_tasks.h"
#include "core/disc/library.h"
#include "core/disc/recomp_extract.h"
#include "core/disc/recomp_module.h"
#include "core/disc/recomp_toolchain.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/config.h"
#include "core/host/settings/keymap.h"
#include "core/host/app/input.h"
#include "core/host/app/game_host.h"
#include "core/host/app/mods_host.h"
#include "core/host/app/session.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/host/base/workpool.h"
#include "core/mods/mod_build.h"
#include "core/mods/mods.h"
#include "core/packs/sfxdump.h"
#include "core/host/app/run_loop.h"
#include "core/host/app/splash.h"
#include "core/native/canon_hook.h"
#include "core/native/interp_capture.h"
#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The library's answer for this start: the options record's disc points into it, and its module
// path is empty when the library chose no entry.
static LibraryChoice s_library;

// The mods reach the key map through this table.
static void mod_binding_text(const char *mod_id, const char *name, char *out, size_t size)
{
    snprintf(out, size, "%s", keymap_mod_binding_text(mod_id, name, "(unbound)"));
}
static void declare_mod_binding(const char *mod_id, const char *name, const char *key,
                                const char *source)
{
    keymap_declare_mod_binding(mod_id, name, key, source);
}
static int mod_binding_down(const char *mod_id, const char *name)
{
    KeymapSource sources[4];
    int count = 0;
    if (!keymap_mod_binding_sources(mod_id, name, sources, 4, &count)) return -1;
    for (int i = 0; i < count; i++)
        if (keymap_source_pressed(&sources[i])) return 1;
    return 0;
}
static const ModKeymapOps MOD_KEYMAP = {declare_mod_binding, keymap_set_mod_enabled, mod_binding_text,
                                        mod_binding_down};


// The splash's progress screen and task runner, installed for the library step and the module
// build.
static const DiscTaskOps SPLASH_TASKS = {splash_progress, tindrel_run_task, nullptr};
static const DiscTaskOps BUILD_TASKS = {splash_progress, tindrel_run_task, host_quit_requested};
static const DiscTaskOps RUN_TASKS = {nullptr, nullptr, host_quit_requested};

// Names the running disc for the [disc.SERIAL] and [disc.SHA] tables.
static void disc_identity(const char *disc_path, char *serial, size_t serial_size, char *sha,
                          size_t sha_size)
{
    library_disc_identity(disc_path, serial, serial_size, sha, sha_size);
}

// The library step: an ingest, or the entry to boot. Several installed versions with the screens
// on show the version chooser; a disc dropped on it is ingested. 0, or -1 (exit 1).
static int resolve_library(HostOptions *opts)
{
    const LibraryRequest request = {opts->ingest, opts->disc, opts->exe_path, splash_enabled(), 1};
    if (library_resolve_disc(&request, &s_library) != 0) return -1;
    if (s_library.kind == LIBRARY_CHOOSE) {
        size_t pick = 0; // the most recent, when the window cannot open
        if (splash_init() == 0) {
            const std::vector<std::string> names = library_entry_names(s_library.versions);
            std::vector<const char *> labels;
            for (const std::string &name : names) labels.push_back(name.c_str());
            const int chosen = splash_choose_version(labels.data(), (int)labels.size());
            if (chosen == -1) return -1;
            if (chosen == -2) {
                opts->ingest = splash_dropped_path();
                return resolve_library(opts);
            }
            pick = (size_t)chosen;
        }
        const LibraryEntry entry = s_library.versions[pick];
        library_boot_entry(&request, entry, &s_library);
    }
    if (s_library.kind == LIBRARY_BOOT) opts->disc = s_library.disc;
    return 0;
}

static int run_program(HostOptions &opts, int argc, char **argv)
{
    opts.window_title = kelto_game_title();
    config_set_game_id(kelto_game_id());
    config_set_disc_identity_source(disc_identity);
    cli_set_game_resolvers(kelto_parse_level, kelto_parse_cutscene);
    // The configuration's [keys] tables name keys and pad inputs.
    input_install_name_providers();
    mods_set_keymap_ops(&MOD_KEYMAP);
    const int parsed = cli_parse(&opts, argc, argv);
    if (parsed != 0) return parsed;
    if (opts.config_report) {
        config_report(stdout);
        return 0;
    }
    const ModsRequest mods = host_mods_request(&opts);
    if (opts.keys_report) {
        mods_preload_bindings(&mods);
        keymap_report(stdout);
        return 0;
    }

    tindrel_log_configure(opts.log_json ? TD_LOG_JSON : TD_LOG_PLAIN, opts.log_level);
    if (tindrel_log_open_file(opts.log_file) == 0)
        tindrel_logf(TD_LOG_INFO, "log", "log file: %s (build %s %s)", tindrel_log_path(),
                     __DATE__, __TIME__);

    host_mods_install_sdk_symbols();

    // Tool modes end the process: 0 on success, 1 on failure.
    if (opts.extract_recomp_inputs)
        return extract_recomp_inputs(opts.disc, opts.extract_recomp_inputs) == 0 ? 0 : 1;
    if (opts.compile_mods) return mods_compile_only(&mods) == 0 ? 0 : 1;
    if (opts.dump_sfx_pack) {
        if (!opts.disc && !opts.exe_path) {
            splash_set_enabled(0);
            const LibraryRequest request = {nullptr, nullptr, nullptr, 0, 0};
            if (library_resolve_disc(&request, &s_library) == 0 && s_library.kind == LIBRARY_BOOT) opts.disc = s_library.disc;
        }
        return sfxdump_main(opts.disc, opts.dump_sfx_pack, opts.dump_sfx_wads) == 0 ? 0 : 1;
    }

    // A run that opens windows needs a display that shows them: without one, the drop screen or
    // the game would wait behind a window nobody sees.
    char no_display[256];
    if (!opts.headless && !splash_display_reachable(no_display, sizeof no_display)) {
        fprintf(stderr,
                "tindrel: no display is reachable (%s): start Tindrel from a desktop session, "
                "export DISPLAY (or WAYLAND_DISPLAY and XDG_RUNTIME_DIR) from one, or pass "
                "--headless\n",
                no_display);
        return 1;
    }

    // The disc library: an ingest, or the entry to boot.
    splash_set_enabled(!opts.headless);
    splash_set_window_size(opts.window_w, opts.window_h);
    disc_tasks_set_ops(&SPLASH_TASKS);
    if (resolve_library(&opts) != 0) return 1;

    // No disc at all: the drag-a-disc screen, when a window can open.
    if (!opts.disc && !opts.exe_path && !opts.headless && splash_init() == 0) {
        const char *dropped = splash_drop_screen();
        if (!dropped) return 0;
        opts.ingest = dropped;
        if (resolve_library(&opts) != 0) return 1;
    }
    if (cli_require_game(&opts) != 0) return 3;

    // From here a termination signal asks to quit: the build's commands (each in a process group
    // of its own) are stopped with their children, and the boot and the frame loop end the run.
    host_install_signals();
    disc_tasks_set_ops(&BUILD_TASKS);

    // The game module: named, the library entry's, or the default beside the program; built
    // from the disc when missing or refused.
    const char *module = opts.recomp_module          ? opts.recomp_module
                         : s_library.module_path[0] ? s_library.module_path
                                                    : nullptr;
    const int attached = recomp_module_attach(module, opts.disc, opts.recomp_module == nullptr);
    // A quit during the build ends the program as a quit ends a playing one.
    if (attached == RECOMP_ATTACH_INTERRUPTED) return 0;
    if (attached != 0) return 1;
    library_note_booted(&s_library);
    mods_compile_stale_before_boot(&mods, splash_progress, tindrel_run_task);
    // Mods compiled later (a hot reload) still stop with the program.
    disc_tasks_set_ops(&RUN_TASKS);
    // Nothing adopts the splash window yet: the reference renderer opens its own.
    splash_close();
    // The capture tables: the interpolation regions, then the guest-state registry.
    kelto_register_interp_regions();
    canon_register_frame_hook();
    kelto_register_state_registry();
    return host_run(&opts);
}

// Mesa's software rasterisers (llvmpipe behind RefCore's GL, lavapipe behind Vulkan) each start a
// thread per processor; they get the worker pool's share instead, unless the user chose.
static void size_software_rasterisers(void)
{
    const char *set = getenv("LP_NUM_THREADS");
    if (set && *set) return;
    char count[16];
    snprintf(count, sizeof count, "%d", workpool_count_for(0, SDL_GetCPUCount()));
    setenv("LP_NUM_THREADS", count, 1);
}

int main(int argc, char **argv)
{
    size_software_rasterisers();
    HostOptions opts;
    cli_options_init(&opts);
    const int rc = run_program(opts, argc, argv);
    cli_options_release(&opts);
    return rc;
}
