// core/host/settings/keymap_report.cpp: sources as text and the --keys-report table.
#include "core/host/settings/keymap_internal.h"
#include <cstring>

// Turns input sources into text and prints the key map as a table. keymap_report goes through the
// actions, then the mod rows, then the notes on shared inputs, and ends with fixed help text. For
// the first two, binding_text joins a row's sources, each rendered by keymap_source_text with
// names from the name providers. Nothing here changes the key map.
enum { BINDING_TEXT_MAX = 159, ORIGIN_COLUMN_MAX = 63 };

// Null means either that no lookup is installed or that the lookup has no name for the code; the
// callers print "?" for both.
static const char *provided_name(int type, int code)
{
    const KeymapNameProviders *p = keymap_name_providers();
    return p->name_from_code ? p->name_from_code(type, code) : nullptr;
}

char *keymap_source_text(const KeymapSource *s, int with_layout, char *out, size_t size)
{
    const char *name = nullptr;
    switch (s->type) {
    case KEYMAP_SRC_KEY: {
        name = provided_name(KEYMAP_SRC_KEY, s->code);
        if (!name) name = "?";
        if (!with_layout) {
            snprintf(out, size, "%s", name);
            break;
        }
        const KeymapNameProviders *p = keymap_name_providers();
        const char *layout = p->layout_key_name ? p->layout_key_name(s->code) : nullptr;
        if (!layout) layout = "?";
        // The layout name is shown only when it differs: scancode name "Q" with layout name "A"
        // gives "Q [A]", equal names give "Q" alone, and a missing layout name gives "Q [?]".
        if (strcmp(layout, name) == 0) snprintf(out, size, "%s", name);
        else snprintf(out, size, "%s [%s]", name, layout);
        break;
    }
    case KEYMAP_SRC_BUTTON:
    case KEYMAP_SRC_AXIS: {
        name = provided_name(s->type, s->code);
        // Pad 0 prints as plain "pad:" without a number. Eight bytes hold a pad number of up to
        // three digits, as in "pad123:" with its terminator.
        char prefix[8] = "pad:";
        if (s->pad) snprintf(prefix, sizeof prefix, "pad%d:", s->pad);
        snprintf(out, size, "%s%s%s", prefix, s->type == KEYMAP_SRC_AXIS && s->direction < 0 ? "-" : "",
                 name ? name : "?");
        break;
    }
    case KEYMAP_SRC_MOUSE_BUTTON:
    case KEYMAP_SRC_MOUSE_MOTION:
        snprintf(out, size, "mouse:%s%s",
                 s->type == KEYMAP_SRC_MOUSE_MOTION && s->direction < 0 ? "-" : "",
                 keymap_mouse_source_name(s->type, s->code));
        break;
    default: snprintf(out, size, "?"); break;
    }
    return out;
}

// The sources joined by ", " (at most 159 characters), "-" for none.
static void binding_text(const KeymapSource *sources, int count, char *out, size_t size)
{
    if (count == 0) {
        snprintf(out, size, "-");
        return;
    }
    char all[BINDING_TEXT_MAX + 1] = "";
    size_t len = 0;
    for (int k = 0; k < count; k++) {
        char one[96];
        keymap_source_text(&sources[k], 1, one, sizeof one);
        const int w = snprintf(all + len, sizeof all - len, "%s%s", k ? ", " : "", one);
        // snprintf returns the length it wanted, so this test sees a cut. With len 150 and 12 more
        // characters, 162 is past the 160-byte buffer: the first 159 characters stay, terminated,
        // and the remaining sources are dropped.
        if (w < 0 || len + (size_t)w >= sizeof all) {
            len = sizeof all - 1;
            break;
        }
        len += (size_t)w;
    }
    snprintf(out, size, "%s", all);
}

// The widths are minimums: a binding longer than 42 characters pushes the later columns right and
// is not cut.
static const char LINE[] = "  %-22s %-42s %-16s %s\n";

void keymap_report(FILE *out)
{
    if (!out) out = stdout;
    const KeymapAction *actions = keymap_actions();
    fputs("tindrel keymap\n", out);
    fprintf(out, LINE, "action", "binding", "from", "purpose");
    int ns = -1;
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++) {
        const KeymapAction &a = actions[i];
        const KeymapSlot *sl = keymap_slot(i);
        // A heading is printed whenever the namespace differs from the previous row's, so the
        // actions of one namespace must be adjacent in the table to share one heading.
        if (keymap_kind_namespace(a.kind) != ns) {
            ns = keymap_kind_namespace(a.kind);
            fprintf(out, "\n  [keys.%s]\n", keymap_namespace_name(ns));
        }
        char binding[BINDING_TEXT_MAX + 1], origin[ORIGIN_COLUMN_MAX + 40];
        binding_text(sl->sources, sl->count, binding, sizeof binding);
        // This test comes before the unbound one and asks for a negative priority, the built-in
        // default. A dev action that a layer set to nothing carries that layer's priority, and so
        // reads "unbound at" instead.
        if ((a.flags & KEYMAP_FLAG_DEV) && sl->count == 0 && sl->priority < 0)
            snprintf(origin, sizeof origin, "dev (default %s)", a.default_binding);
        else if (sl->unbound)
            snprintf(origin, sizeof origin, "unbound at %.*s", ORIGIN_COLUMN_MAX, sl->origin);
        else
            snprintf(origin, sizeof origin, "%.*s", ORIGIN_COLUMN_MAX, sl->origin);
        fprintf(out, LINE, a.name, binding, origin, a.description);
        if (sl->shadowed[0] && strcmp(sl->shadowed, sl->origin) != 0)
            fprintf(out, "  %-22s   (shadowed %s)\n", "", sl->shadowed);
    }
    int mods = 0;
    const KeymapModBinding *rows = keymap_mod_rows(&mods);
    if (mods > 0) {
        fputs("\n  [keys.mod.*]\n", out);
        for (int i = 0; i < mods; i++) {
            char name[80], binding[BINDING_TEXT_MAX + 1];
            snprintf(name, sizeof name, "%s.%s", rows[i].mod_id, rows[i].action);
            binding_text(rows[i].sources, rows[i].count, binding, sizeof binding);
            const int declared = rows[i].flags & KEYMAP_MOD_DECLARED;
            fprintf(out, LINE, name, binding, declared ? "mod default" : "config",
                    declared ? "mod binding (mod.toml key)" : "mod binding override");
        }
    }
    int notes = 0;
    const KeymapNote *list = keymap_notes(&notes);
    if (notes > 0) {
        fputs("\n  shared inputs:\n", out);
        for (int i = 0; i < notes; i++) {
            // Both members of a note index the same action table as the first loop.
            const KeymapAction &a = actions[list[i].first], &b = actions[list[i].second];
            fprintf(out, "    %s.%s + %s.%s%s%s\n", keymap_namespace_name(keymap_kind_namespace(a.kind)),
                    a.name, keymap_namespace_name(keymap_kind_namespace(b.kind)), b.name,
                    list[i].note ? " — intentional: " : "  <-- unintended",
                    list[i].note ? list[i].note : "");
        }
    }
    // The dev config overlay's ready line names M, which no dev action gets by default.
    fputs("\n    devui, the dev config overlay, has no key until tindrel.toml binds one (devui = \"M\"\n"
          "    under [keys.host]); --devui-open opens it at boot, Escape closes it, the key reopens it.\n",
          out);
    fputs("\n  Rebind in tindrel.toml, e.g.\n    [keys.host]\n    fillpick = \"P\"      # bind a dev "
          "instrument\n    rewind   = \"none\"   # unbind\n",
          out);
}
