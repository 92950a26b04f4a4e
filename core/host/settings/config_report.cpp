// core/host/settings/config_report.cpp: --config-report, the table of what each setting resolved
// to, where it won and what it beat.
#include "core/host/settings/config.h"
#include "core/host/settings/config_internal.h"
#include "core/host/base/paths.h"
#include <cstdio>
#include <initializer_list>

// Takes a snapshot of the last resolution and prints it as text without changing any of it. The
// sources come first, then the storage folders, then one table row for each resolved schema key,
// and last the raw flags and variables outside the schema. The "unregistered" heading waits for
// the first such entry, so an empty section prints nothing.
void config_report(FILE *out)
{
    if (!out) out = stderr;
    ConfigResolutionView v;
    config_resolution_view(&v);
    const ConfigKeyRow *schema = config_schema(nullptr);
    fprintf(out, "tindrel config\n");
    if (v.no_config) {
        fprintf(out, "  files: (--no-config: none read)\n");
    } else {
        fprintf(out, "  files:");
        int shown = 0;
        for (int f = 0; f < v.file_count; f++) {
            if (!v.paths[f][0]) continue;
            fprintf(out, "%s %s%s", shown ? "," : "", v.paths[f], v.read[f] ? "" : " (absent)");
            shown++;
        }
        fprintf(out, "%s\n", shown ? "" : " (none)");
    }
    fprintf(out, "  scope: game=%s serial=%s sha=%s\n", v.game_id[0] ? v.game_id : "-",
            v.serial[0] ? v.serial : "-", v.sha[0] ? v.sha : "-");
    fprintf(out, "  save target: %s\n", config_save_target());
    fprintf(out, "  layout: %s\n", paths_portable() ? "portable (next to the exe)" : "per-user directories");
    char dir[CFG_PATH_MAX];
    for (const char *kind : {"cards", "states", "logs"})
        if (paths_dir_for(kind, dir, sizeof dir, 0) == 0) fprintf(out, "  %-8s %s\n", kind, dir);
    for (const char *kind : {"library", "mods", "assets", "bk2", "screenshots"})
        if (paths_writable_dir_for(kind, dir, sizeof dir, 0) == 0) fprintf(out, "  %-8s %s\n", kind, dir);
    fprintf(out, "\n  %-22s %-14s %-26s %s\n", "knob", "value", "won at", "shadowed");
    for (int i = 0; i < v.result_count; i++) {
        const ConfigKeyResult *r = &v.results[i];
        // Sized for the clamped form: at most 31 + 15 + 511 + 1 characters plus the terminator is
        // 559, and the buffer holds 560. Lengthening the wording means enlarging the 16.
        char value[CFG_VALUE_MAX + CFG_IN_EFFECT_MAX + 16];
        if (r->in_effect[0])
            snprintf(value, sizeof value, "%s (clamped from %s)", r->in_effect, r->value);
        else
            snprintf(value, sizeof value, "%s", r->value[0] ? r->value : "(set)");
        // The result's key is used as a table index with no range check, so each result must carry
        // a real schema row.
        fprintf(out, "  %-22s %-14s %-26s %s\n", schema[r->key].key, value, r->origin,
                r->shadowed[0] ? r->shadowed : "-");
    }
    int header = 0;
    for (int i = 0; i < v.entry_count; i++) {
        const ConfigEntry *e = &v.entries[i];
        // Schema keys already had their row above. Priorities of 6000 and up are the pinned ones
        // and are left out, as are beaten entries.
        if (e->key >= 0 || e->priority > CONFIG_PINNED_PRIORITY - 1 || config_entry_shadowed(e)) continue;
        if (!header) fprintf(out, "\n  unregistered:\n");
        header = 1;
        fprintf(out, "    %-30s %-14s %s\n", e->name,
                e->off ? "(suppressed)" : e->value[0] ? e->value : "(flag)", e->origin);
    }
    fprintf(out, "\n");
}
