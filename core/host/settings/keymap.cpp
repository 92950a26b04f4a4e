// core/host/settings/keymap.cpp: binding slots, the parser of binding texts, configuration and
// mod bindings, the conflict check and the per-VBL evaluation.
#include "core/host/settings/keymap.h"
#include "core/host/base/ops_idle.h"
#include "core/host/settings/keymap_internal.h"
#include "core/host/base/log.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Turns binding texts into sources, keeps one slot of sources per built-in action and one row per
// mod action, and evaluates the slots once per update. Start-up loads the defaults first, then
// lays configuration values over them by priority, then runs the conflict check. From then on
// keymap_update_frame computes levels, counted presses, wheel pulses and motion through the
// installed readers, and the keymap_action_* queries return what it stored. The *_with queries and
// keymap_source_pressed read their sources live instead. All state sits in s_km; the fields that
// two threads touch during play are atomics.
static const char TAG[] = "keys";
enum {
    // Longer items are cut to this length before they are looked up, so an overlong name is judged
    // by its first 63 characters.
    ITEM_MAX = 63,              // characters of one comma-separated item
    NAME_DISTANCE_MAX = 32,
    // The comparison is strict: a signed axis value of 16384 is not yet a press, 16385 is. This
    // threshold serves an axis used as a button; AXIS_DEAD serves one read as a value.
    AXIS_PRESS = 16384,         // half travel
    AXIS_DEAD = 8000,
    MOD_ROWS_FIRST = 32,
    // Sizes the per-update press tables, which are indexed by key code. key_code() maps anything
    // outside 1..511 to 0, so no larger code ever indexes them.
    KEY_CODES = 512,            // SDL's scancodes
    PRESSES_OWED_MAX = 8,       // counted presses waiting their update; a longer burst is cut
};

// The type decides which rules parse_item applies to the name, and the code is what ends up in the
// parsed source.
struct MouseName {
    const char *name;
    uint8_t type;
    int16_t code;
};
// Codes 0 to 4 are buttons that can be held and are read through the mouse_button reader. Codes 5
// and 6 are wheel directions, which have no level: source_pressed refuses button codes above 4 and
// mouse_pulses turns them into pulses. Motion codes index the two motion totals.
static const MouseName MOUSE_NAMES[] = {
    {"left", KEYMAP_SRC_MOUSE_BUTTON, 0},   {"middle", KEYMAP_SRC_MOUSE_BUTTON, 1},
    {"right", KEYMAP_SRC_MOUSE_BUTTON, 2},  {"x1", KEYMAP_SRC_MOUSE_BUTTON, 3},
    {"x2", KEYMAP_SRC_MOUSE_BUTTON, 4},     {"wheel_up", KEYMAP_SRC_MOUSE_BUTTON, 5},
    {"wheel_down", KEYMAP_SRC_MOUSE_BUTTON, 6}, {"x", KEYMAP_SRC_MOUSE_MOTION, 0},
    {"y", KEYMAP_SRC_MOUSE_MOTION, 1},
};

// What an update's evaluation read besides the readers' levels and counts. While none of it
// moves, the input stamp stays and the last evaluation left nothing to settle (no edge, tap or
// owed press), another evaluation would compute the levels and presses the key map holds.
struct Evaluated {
    // valid stays 0 until the first evaluation has been recorded, so a zeroed record never passes
    // for a match.
    int valid, settled;
    uint32_t stamp, bindings;
    int captured, exempt, owner;
    // The list as the evaluation left it, with pruned slots already at 0, so that it compares
    // equal to the live list while nobody appends.
    int16_t consumed[KEYMAP_CONSUMED_MAX];
};

// Configuration state: main thread during start-up; the per-update part belongs to the
// simulation thread; the consumed keys are atomic slots (0 = free) because the main thread's
// event filter appends while the simulation thread prunes.
struct Keymap {
    // Indexed by action, in the order of the keymap_actions() table; row(i) and slots[i] describe
    // the same action.
    KeymapSlot slots[KEYMAP_ACTION_COUNT];
    KeymapReaders readers;
    KeymapNameProviders names;
    int report_requested;
    // A heap array that grows by realloc. A pointer into it, including the one keymap_mod_rows
    // returns, does not survive the registration of a new row or a reload of the defaults.
    KeymapModBinding *mods;
    int mod_count, mod_capacity;
    KeymapNote notes[KEYMAP_MAX_NOTES];
    int note_count;
    // Set by the simulation thread every VBL, read also by the pumping thread's pad sampler.
    std::atomic<int> captured, exempt;
    // An action is newly pressed when held is 1 and held_before is 0. The two are shifted only by
    // a full evaluation; an update that skips it relies on them being equal already.
    uint8_t held[KEYMAP_ACTION_COUNT], held_before[KEYMAP_ACTION_COUNT];
    // Counted key presses: whether a key source was down at the last update, whether this
    // update fired a counted press, and the presses owed (counted, not yet fired; -1 when a
    // key's edge fired before its count arrived).
    uint8_t key_held[KEYMAP_ACTION_COUNT], tapped[KEYMAP_ACTION_COUNT];
    // Kept within -1..PRESSES_OWED_MAX by fire_presses, which is why eight bits are enough.
    int8_t owed[KEYMAP_ACTION_COUNT];
    int32_t pulses[KEYMAP_ACTION_COUNT];
    int64_t motion[KEYMAP_ACTION_COUNT];
    // Running totals as of the last update. Differences against them give each update's notches
    // and motion, so the readers must report totals and not deltas.
    int64_t wheel_prev, motion_prev[2];
    std::atomic<int16_t> consumed[KEYMAP_CONSUMED_MAX];
    // A cached answer to whether an active binding uses the left mouse button, recomputed by
    // refresh_left_click so that keymap_left_click_bound need not walk the slots and rows.
    std::atomic<int> left_click;
    // Bumped by every change of the slots or readers (main thread, before the simulation).
    uint32_t bindings;
    Evaluated last;
    // Pulses and motion last one update. This flag makes mouse_pulses run once more after the
    // mouse stops, to put them back to 0.
    int pulsing;                 // some action holds pulses or motion of the last update
};
static Keymap s_km;

static const KeymapAction *row(int i) { return &keymap_actions()[i]; }
static int valid_index(int i) { return i >= 0 && i < KEYMAP_ACTION_COUNT; }

const KeymapSlot *keymap_slot(int index) { return valid_index(index) ? &s_km.slots[index] : nullptr; }
const KeymapModBinding *keymap_mod_rows(int *count)
{
    *count = s_km.mod_count;
    return s_km.mods;
}
const KeymapNote *keymap_notes(int *count)
{
    *count = s_km.note_count;
    return s_km.notes;
}
// A provider set without code_from_name counts as none at all, and the SDL names are used for the
// whole set instead of mixing the two.
const KeymapNameProviders *keymap_name_providers(void)
{
    return s_km.names.code_from_name ? &s_km.names : keymap_sdl_names();
}

// Copies the table, and null clears every reader. The bindings count must move here: without it,
// an unchanged input stamp could let keymap_update_frame keep levels that the previous readers
// gave.
void keymap_set_readers(const KeymapReaders *r)
{
    s_km.readers = r ? *r : KeymapReaders{};
    s_km.bindings++;
}
void keymap_set_name_providers(const KeymapNameProviders *p)
{
    s_km.names = p ? *p : KeymapNameProviders{};
}

// Cuts src to fit and always terminates, so size must be at least 1. A null src gives an empty
// string.
static void copy_text(char *dst, size_t size, const char *src)
{
    size_t n = 0;
    for (; src && src[n] && n + 1 < size; n++) dst[n] = src[n];
    dst[n] = 0;
}

// ---- parsing ----

static int is_mod_namespace(const char *ns) { return strncmp(ns, "mod.", 4) == 0; }
// Accepts exactly pad, pad2, pad3 and pad4. The first port is plain "pad", so "pad1" is not a
// namespace, although "pad1:" is a valid prefix in a source text.
static int is_pad_namespace(const char *ns)
{
    return strcmp(ns, "pad") == 0 || (strncmp(ns, "pad", 3) == 0 && ns[3] >= '2' && ns[3] <= '4' &&
                                      ns[4] == 0);
}

// The host row named action, for the mouse rules (null for pad and mod namespaces).
static const KeymapAction *host_row(const char *ns, const char *action)
{
    // Only the first KEYMAP_HOST_ACTIONS rows are searched, so the host rows must stay at the
    // front of the action table.
    if (strcmp(ns, "host") != 0 || !action) return nullptr;
    for (int i = 0; i < KEYMAP_HOST_ACTIONS; i++)
        if (strcmp(row(i)->name, action) == 0) return row(i);
    return nullptr;
}

// Returns -1 for an empty name without asking the provider, so an item such as "pad:" with nothing
// after it ends as an unknown name.
static int lookup_code(int type, const char *name)
{
    const KeymapNameProviders *p = keymap_name_providers();
    if (!p->code_from_name || !*name) return -1;
    return p->code_from_name(type, name);
}

// One item (trimmed, not empty, not "none") into *out. 0, or -1 (logged).
static int parse_item(const char *item, KeymapSource *out, const char *label, const char *ns,
                      const char *action)
{
    memset(out, 0, sizeof *out);
    const char *rest = nullptr;
    int pad = -1;
    // Pad 0 means no port was named: the source follows the port of the row or the caller's
    // default pad. "pad2:south" stores 2, which source_port and pad_value read as a one-based
    // port.
    if (strncmp(item, "pad:", 4) == 0) {
        pad = 0;
        rest = item + 4;
    } else if (strncmp(item, "pad", 3) == 0 && item[3] >= '1' && item[3] <= '4' && item[4] == ':') {
        pad = item[3] - '0';
        rest = item + 5;
    }
    if (pad >= 0) {
        const int negated = rest[0] == '-';
        const char *name = rest + negated;
        // Buttons are tried before axes, so a name known as both becomes a button. Button and axis
        // code 0 are valid here, unlike key code 0.
        const int button = lookup_code(KEYMAP_SRC_BUTTON, name);
        if (button >= 0) {
            if (negated) {
                tindrel_logf(TD_LOG_ERROR, TAG, "%s: %s.%s: '-' inverts an axis, and '%s' is a button",
                             label, ns, action, name);
                return -1;
            }
            *out = KeymapSource{KEYMAP_SRC_BUTTON, 0, (int16_t)button, (uint8_t)pad, 0};
            return 0;
        }
        // A '-' in front of the name becomes direction -1. Every later reading multiplies the raw
        // value by it, so a raw -20000 counts as +20000 and passes the press threshold.
        const int axis = lookup_code(KEYMAP_SRC_AXIS, name);
        if (axis >= 0) {
            *out = KeymapSource{KEYMAP_SRC_AXIS, (int8_t)(negated ? -1 : 1), (int16_t)axis,
                                (uint8_t)pad, 0};
            return 0;
        }
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: %s.%s: no gamepad button or axis named '%s'", label, ns,
                     action, rest);
        return -1;
    }
    if (strncmp(item, "mouse:", 6) == 0) {
        rest = item + 6;
        // Refused for the pad namespaces before the name is looked at, so even a misspelt mouse
        // name gets this message there.
        if (is_pad_namespace(ns)) {
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: %s.%s: mouse sources bind host and mod actions only; the pad domains "
                         "reach the game as gamepad codes",
                         label, ns, action);
            return -1;
        }
        const int negated = rest[0] == '-';
        const char *name = rest + negated;
        const MouseName *m = nullptr;
        for (const MouseName &c : MOUSE_NAMES)
            if (strcasecmp(c.name, name) == 0) m = &c;
        if (!m) {
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: %s.%s: no mouse button or axis named '%s' (left right middle x1 x2 "
                         "wheel_up wheel_down x y)",
                         label, ns, action, name);
            return -1;
        }
        const KeymapAction *host = host_row(ns, action);
        // Motion has no level to hold, so it is admitted only for host rows that carry
        // KEYMAP_FLAG_MOUSE_MOTION. Elsewhere source_pressed and value_in would read it as
        // nothing.
        if (m->type == KEYMAP_SRC_MOUSE_MOTION) {
            if (is_mod_namespace(ns)) {
                tindrel_logf(TD_LOG_ERROR, TAG,
                             "%s: %s.%s: 'mouse:%s' is motion; a mod reads motion through "
                             "mouse_read, not a binding",
                             label, ns, action, m->name);
                return -1;
            }
            if (!host || !(host->flags & KEYMAP_FLAG_MOUSE_MOTION)) {
                tindrel_logf(TD_LOG_ERROR, TAG,
                             "%s: %s.%s: 'mouse:%s' is a displacement and %s reads a %s; only "
                             "look_axis_x and look_axis_y take mouse motion",
                             label, ns, action, m->name, action,
                             host && keymap_kind_axis(host->kind) ? "level axis" : "button");
                return -1;
            }
            *out = KeymapSource{KEYMAP_SRC_MOUSE_MOTION, (int8_t)(negated ? -1 : 1), m->code, 0, 0};
            return 0;
        }
        if (negated) {
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: %s.%s: '-' inverts an axis, and 'mouse:%s' is a button",
                         label, ns, action, m->name);
            return -1;
        }
        // Wheel directions exist only as pulses for a single update. A mod binding, an axis row or
        // a level row would never see them, so the text is rejected here instead of producing a
        // binding that does nothing.
        if (m->code >= KEYMAP_MOUSE_WHEEL_UP) {
            if (is_mod_namespace(ns)) {
                tindrel_logf(TD_LOG_ERROR, TAG,
                             "%s: %s.%s: 'mouse:%s' is a pulse and a mod binding is read as a level",
                             label, ns, action, m->name);
                return -1;
            }
            if (host && (keymap_kind_axis(host->kind) || (host->flags & KEYMAP_FLAG_LEVEL))) {
                tindrel_logf(TD_LOG_ERROR, TAG, "%s: %s.%s: 'mouse:%s' is a pulse and %s is read as a level",
                             label, ns, action, m->name, action);
                return -1;
            }
        }
        *out = KeymapSource{KEYMAP_SRC_MOUSE_BUTTON, 0, m->code, 0, 0};
        return 0;
    }
    // Without a prefix the whole item is the key name, including a leading '-'.
    const int sc = lookup_code(KEYMAP_SRC_KEY, item);
    // Code 0 is refused along with failures, because 0 marks a free slot in the consumed list and
    // "no key" in key_code().
    if (sc <= 0) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: %s.%s: no key named '%s' (gamepad bindings need a pad prefix, e.g. "
                     "\"pad:south\" for player 1 or \"pad2:south\" for player 2)",
                     label, ns, action, item);
        return -1;
    }
    *out = KeymapSource{KEYMAP_SRC_KEY, 0, (int16_t)sc, 0, 0};
    return 0;
}

// keymap_parse_sources; *saw_none (when given) tells whether a "none" item was written.
static int parse_sources(const char *const *texts, int n, KeymapSource out[KEYMAP_MAX_SOURCES],
                         int *out_count, const char *label, const char *ns, const char *action,
                         int *saw_none)
{
    // The texts are read as one list: {"a, b", "c"} gives the same sources as {"a, b, c"}. Sources
    // are gathered in got and copied out only when every item parsed, so after -1 the caller's out
    // and out_count are untouched.
    if (saw_none) *saw_none = 0;
    label = label ? label : "config";
    ns = ns ? ns : "?";
    action = action ? action : "?";
    KeymapSource got[KEYMAP_MAX_SOURCES];
    int count = 0;
    for (int t = 0; t < n; t++) {
        const char *p = texts && texts[t] ? texts[t] : "";
        while (*p) {
            const char *end = strchr(p, ',');
            const size_t len = end ? (size_t)(end - p) : strlen(p);
            char item[ITEM_MAX + 1];
            // Only the copy is cut. p advances by the full len, so the rest of an overlong item is
            // not taken for another item.
            const size_t keep = len < (size_t)ITEM_MAX ? len : (size_t)ITEM_MAX;
            memcpy(item, p, keep);
            item[keep] = 0;
            p += len + (end ? 1 : 0);
            char *b = item;
            while (*b == ' ' || *b == '\t') b++;
            size_t blen = strlen(b);
            while (blen && (b[blen - 1] == ' ' || b[blen - 1] == '\t')) b[--blen] = 0;
            // Stray commas and blank items are skipped, so "a,,b" is two sources and an empty text
            // is none.
            if (!*b) continue;
            // "none" adds no source and does not stop the parse: "none, f1" yields the f1 key with
            // saw_none set, which lets a value drop the gamepad sources that a plain "f1" would
            // keep.
            if (strcasecmp(b, "none") == 0) {
                if (saw_none) *saw_none = 1;
                continue;
            }
            KeymapSource src;
            // Parsing comes before the capacity check, so an unknown name fails the whole value
            // even when it stands beyond the last source that fits.
            if (parse_item(b, &src, label, ns, action) != 0) return -1;
            if (count == KEYMAP_MAX_SOURCES) {
                tindrel_logf(TD_LOG_WARN, TAG, "%s: %s.%s: more than %d sources; ignoring the rest",
                             label, ns, action, KEYMAP_MAX_SOURCES);
                continue;
            }
            got[count++] = src;
        }
    }
    if (out) memcpy(out, got, sizeof(KeymapSource) * (size_t)count);
    if (out_count) *out_count = count;
    return 0;
}

int keymap_parse_sources(const char *const *texts, int n, KeymapSource out[KEYMAP_MAX_SOURCES],
                         int *out_count, const char *label, const char *ns, const char *action)
{
    return parse_sources(texts, n, out, out_count, label, ns, action, nullptr);
}

// Mouse sources are not gamepad sources, so they do not stop keep_gamepad_sources from carrying
// the old ones over.
static int is_gamepad_source(const KeymapSource &s)
{
    return s.type == KEYMAP_SRC_BUTTON || s.type == KEYMAP_SRC_AXIS;
}

// A player who rebinds a button to a key still holds the gamepad: a value made of keys (and
// other non-gamepad sources) keeps the gamepad sources of the binding it replaces, after its
// own. A value that names a gamepad source, or writes "none", replaces the binding whole.
static void keep_gamepad_sources(const KeymapSlot &before, KeymapSource got[KEYMAP_MAX_SOURCES],
                                 int *count, const char *label, const char *ns, const char *action)
{
    int keys = 0;
    for (int i = 0; i < *count; i++) {
        // One gamepad source is enough to leave the value exactly as written, even if it names a
        // different button from the old binding.
        if (is_gamepad_source(got[i])) return;
        keys += got[i].type == KEYMAP_SRC_KEY;
    }
    // At least one key is required. A value of mouse sources alone, or an empty one, replaces the
    // binding whole, gamepad sources included.
    if (!keys) return;
    int dropped = 0;
    for (int i = 0; i < before.count; i++) {
        if (!is_gamepad_source(before.sources[i])) continue;
        if (*count == KEYMAP_MAX_SOURCES) {
            dropped++;
            continue;
        }
        // Example: a slot holding a key and pad:south, given the value "f1", ends as f1 followed
        // by pad:south. The old key goes and the button stays.
        got[(*count)++] = before.sources[i];
    }
    if (dropped)
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%s: %s.%s: no room for %d gamepad source(s) of the binding it replaces "
                     "(at most %d sources); name the gamepad input in the value to choose",
                     label, ns, action, dropped, KEYMAP_MAX_SOURCES);
}

// ---- slots ----

static void refresh_left_click(void)
{
    // Must run after every change to slots, mod rows or their enabled state, otherwise
    // keymap_left_click_bound goes on answering for the earlier bindings.
    int bound = 0;
    auto is_left = [](const KeymapSource &s) {
        return s.type == KEYMAP_SRC_MOUSE_BUTTON && s.code == 0;
    };
    for (const KeymapSlot &sl : s_km.slots)
        for (int k = 0; k < sl.count; k++) bound |= is_left(sl.sources[k]);
    for (int i = 0; i < s_km.mod_count; i++) {
        const KeymapModBinding &m = s_km.mods[i];
        // Rows of a disabled mod keep their sources but do not count, which is why
        // keymap_set_mod_enabled refreshes as well.
        if (!m.enabled) continue;
        for (int k = 0; k < m.count; k++) bound |= is_left(m.sources[k]);
    }
    s_km.left_click.store(bound, std::memory_order_release);
}

// Starts the configuration from nothing: mod rows, notes, capture, levels and owed presses are all
// dropped. It has to come before keymap_apply_config and the mod registrations, whose results it
// would erase. The installed readers and name providers stay, and the providers must already be in
// place, since the default texts are parsed with them.
void keymap_load_defaults(void)
{
    free(s_km.mods);
    s_km.mods = nullptr;
    s_km.mod_count = s_km.mod_capacity = 0;
    s_km.note_count = 0;
    s_km.captured.store(0, std::memory_order_relaxed);
    s_km.exempt.store(KEYMAP_NO_ACTION, std::memory_order_relaxed);
    memset(s_km.held, 0, sizeof s_km.held);
    memset(s_km.held_before, 0, sizeof s_km.held_before);
    memset(s_km.key_held, 0, sizeof s_km.key_held);
    memset(s_km.tapped, 0, sizeof s_km.tapped);
    memset(s_km.owed, 0, sizeof s_km.owed);
    memset(s_km.pulses, 0, sizeof s_km.pulses);
    memset(s_km.motion, 0, sizeof s_km.motion);
    s_km.pulsing = 0;
    s_km.wheel_prev = s_km.motion_prev[0] = s_km.motion_prev[1] = 0;
    for (auto &c : s_km.consumed) c.store(0);
    // The record of the last evaluation is not cleared. The changed count is what keeps the next
    // update from matching it.
    s_km.bindings++;
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++) {
        KeymapSlot &sl = s_km.slots[i];
        memset(&sl, 0, sizeof sl);
        // Below any priority of 0 or more, so such a configuration value replaces a default.
        sl.priority = -1;
        copy_text(sl.origin, sizeof sl.origin, "default");
        const KeymapAction *a = row(i);
        // Development actions start without sources and without a parse; only configuration can
        // bind them.
        if (a->flags & KEYMAP_FLAG_DEV) continue;
        const char *text = a->default_binding;
        if (keymap_parse_sources(&text, 1, sl.sources, &sl.count, "built-in defaults",
                                 keymap_namespace_name(keymap_kind_namespace(a->kind)), a->name) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "built-in default for %s.%s is unparseable: %s",
                         keymap_namespace_name(keymap_kind_namespace(a->kind)), a->name, text);
            sl.count = 0;
        }
    }
    refresh_left_click();
}

// The index also serves as a port number in source_port: 0 is the host namespace and the others
// are the pad ports. Case is ignored here, whereas action names must match exactly.
static int namespace_index(const char *ns)
{
    for (int i = 0; i < 5; i++)
        if (strcasecmp(ns, keymap_namespace_name(i)) == 0) return i;
    return -1;
}

// Insertions, deletions and substitutions cost 1; both names at most 32 characters, else 99.
static int edit_distance(const char *a, const char *b)
{
    // Works row by row, keeping only the previous row of the table: prev[j] is the cost of turning
    // the first i-1 characters of a into the first j of b. "freecma" against "freecam" costs 2,
    // because a swap is two substitutions.
    const size_t la = strlen(a), lb = strlen(b);
    if (la > NAME_DISTANCE_MAX || lb > NAME_DISTANCE_MAX) return 99;
    int prev[NAME_DISTANCE_MAX + 1], cur[NAME_DISTANCE_MAX + 1];
    for (size_t j = 0; j <= lb; j++) prev[j] = (int)j;
    for (size_t i = 1; i <= la; i++) {
        cur[0] = (int)i;
        for (size_t j = 1; j <= lb; j++) {
            const int sub = prev[j - 1] + (a[i - 1] != b[j - 1]);
            const int del = prev[j] + 1, ins = cur[j - 1] + 1;
            cur[j] = sub < del ? (sub < ins ? sub : ins) : (del < ins ? del : ins);
        }
        memcpy(prev, cur, sizeof(int) * (lb + 1));
    }
    return prev[lb];
}

// Replaces one slot with a configured value. An unknown name or an unparseable text returns -1 and
// leaves the slot as it was. A value of lower priority than the current one returns 0 without
// being parsed, so its mistakes are not logged; at equal priority the later call wins.
int keymap_apply_config(const char *ns, const char *action, const char *const *texts, int n,
                        int priority, const char *origin, const char *file_label)
{
    if (!ns || !action) return -1;
    file_label = file_label ? file_label : "config";
    const int nsi = namespace_index(ns);
    if (nsi < 0) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s: unknown [keys] namespace '%s' (expected pad, pad2, pad3, pad4, host or "
                     "mod.<id>)",
                     file_label, ns);
        return -1;
    }
    const char *ns_name = keymap_namespace_name(nsi);
    int found = -1;
    for (int i = 0; i < KEYMAP_ACTION_COUNT && found < 0; i++)
        if (keymap_kind_namespace(row(i)->kind) == nsi && strcmp(row(i)->name, action) == 0)
            found = i;
    if (found < 0) {
        const char *suggest = nullptr;
        // Only a distance of 3 or less earns a suggestion, and the first row wins a tie. The 99
        // returned for overlong names can never qualify.
        int best = 4;
        for (int i = 0; i < KEYMAP_ACTION_COUNT; i++) {
            if (keymap_kind_namespace(row(i)->kind) != nsi) continue;
            const int d = edit_distance(action, row(i)->name);
            if (d < best) {
                best = d;
                suggest = row(i)->name;
            }
        }
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: [keys.%s] unknown action '%s'%s%s%s", file_label, ns_name,
                     action, suggest ? " (did you mean '" : "", suggest ? suggest : "",
                     suggest ? "'?)" : "");
        return -1;
    }
    KeymapSlot &sl = s_km.slots[found];
    if (priority < sl.priority) return 0;
    KeymapSource got[KEYMAP_MAX_SOURCES];
    int count = 0, saw_none = 0;
    if (parse_sources(texts, n, got, &count, file_label, ns_name, action, &saw_none) != 0)
        return -1;
    // Has to run while sl still holds the binding being replaced, since the gamepad sources come
    // from there. saw_none switches it off.
    if (!saw_none) keep_gamepad_sources(sl, got, &count, file_label, ns_name, action);
    // Remembers whose value was overridden, before origin is rewritten below. An untouched default
    // without sources hid nothing, so it is not recorded.
    if (sl.priority >= 0 || sl.count > 0) copy_text(sl.shadowed, sizeof sl.shadowed, sl.origin);
    memcpy(sl.sources, got, sizeof got);
    sl.count = count;
    sl.priority = priority;
    // Set for an explicit "none" and for an empty text alike.
    sl.unbound = count == 0;
    copy_text(sl.origin, sizeof sl.origin, origin ? origin : "config");
    // Forces a full evaluation on the next update, which also takes the press counts of newly
    // bound keys.
    s_km.bindings++;
    refresh_left_click();
    return 0;
}

// ---- mod bindings ----

static KeymapModBinding *find_mod_row(const char *mod_id, const char *action)
{
    // The strlen tests keep an id or action too long for its field from matching a row that merely
    // shares its first characters.
    for (int i = 0; i < s_km.mod_count; i++)
        if (strncmp(s_km.mods[i].mod_id, mod_id, sizeof s_km.mods[i].mod_id - 1) == 0 &&
            strlen(mod_id) < sizeof s_km.mods[i].mod_id &&
            strncmp(s_km.mods[i].action, action, sizeof s_km.mods[i].action - 1) == 0 &&
            strlen(action) < sizeof s_km.mods[i].action)
            return &s_km.mods[i];
    return nullptr;
}

// Adds or replaces the row of one mod action. A higher priority already in place wins, and an
// equal one is replaced. With KEYMAP_MOD_DECLARED a text that fails to parse still leaves a row
// without sources, so the action exists and can be overridden, while the return value stays -1.
// The bindings count is not touched, because the per-update evaluation covers only the built-in
// slots.
int keymap_register_binding(const char *mod_id, const char *action, const char *const *texts,
                            int n, int priority, unsigned flags, const char *label)
{
    if (!mod_id || !action) return -1;
    char ns[64];
    snprintf(ns, sizeof ns, "mod.%s", mod_id);
    KeymapSource got[KEYMAP_MAX_SOURCES];
    int count = 0;
    const int parse_failed =
        keymap_parse_sources(texts, n, got, &count, label ? label : "config", ns, action) != 0;
    if (parse_failed) {
        if (!(flags & KEYMAP_MOD_DECLARED)) return -1;
        count = 0;
    }
    KeymapModBinding *m = find_mod_row(mod_id, action);
    if (m) {
        if (m->priority > priority) return parse_failed ? -1 : 0;
    } else {
        if (s_km.mod_count == s_km.mod_capacity) {
            // Capacity goes 32, 64, 128 and so on. The old array stays valid and owned by s_km if
            // realloc fails, because the result is stored only after the check.
            const int cap = s_km.mod_capacity ? s_km.mod_capacity * 2 : MOD_ROWS_FIRST;
            void *grown = realloc(s_km.mods, sizeof(KeymapModBinding) * (size_t)cap);
            if (!grown) {
                tindrel_logf(TD_LOG_WARN, TAG, "out of memory registering %s.%s", ns, action);
                return -1;
            }
            s_km.mods = (KeymapModBinding *)grown;
            s_km.mod_capacity = cap;
        }
        m = &s_km.mods[s_km.mod_count++];
        memset(m, 0, sizeof *m);
        copy_text(m->mod_id, sizeof m->mod_id, mod_id);
        copy_text(m->action, sizeof m->action, action);
        // Set only for new rows, so replacing a binding does not switch a disabled mod back on.
        m->enabled = 1;
    }
    memcpy(m->sources, got, sizeof got);
    m->count = count;
    m->priority = priority;
    m->flags = (uint8_t)flags;
    refresh_left_click();
    return parse_failed ? -1 : 0;
}

// Passes no flags, so a bad text leaves the existing row alone, and a successful override also
// clears the declared flag on the row.
int keymap_apply_mod_override(const char *mod_id, const char *action, const char *const *texts,
                              int n, int priority, const char *file_label)
{
    return keymap_register_binding(mod_id, action, texts, n, priority, 0, file_label);
}

// Declares at priority 0. An override of higher priority therefore stands whether it was applied
// before or after the declaration.
int keymap_declare_mod_binding(const char *mod_id, const char *action, const char *text,
                               const char *label)
{
    return keymap_register_binding(mod_id, action, &text, 1, 0, KEYMAP_MOD_DECLARED, label);
}

void keymap_set_mod_enabled(const char *mod_id, int enabled)
{
    if (!mod_id) return;
    for (int i = 0; i < s_km.mod_count; i++)
        if (strcmp(s_km.mods[i].mod_id, mod_id) == 0) s_km.mods[i].enabled = enabled ? 1 : 0;
    refresh_left_click();
}

// Returns whether the row exists, not how many sources it has: an unbound action gives 1 with
// *out_count at 0. Enabled or not makes no difference here. A negative max copies nothing.
int keymap_mod_binding_sources(const char *mod_id, const char *action, KeymapSource *out, int max,
                               int *out_count)
{
    const KeymapModBinding *m = mod_id && action ? find_mod_row(mod_id, action) : nullptr;
    if (!m) return 0;
    const int n = max < m->count ? (max < 0 ? 0 : max) : m->count;
    if (out && n) memcpy(out, m->sources, sizeof(KeymapSource) * (size_t)n);
    if (out_count) *out_count = n;
    return 1;
}

// Names the first source only. The text lives in a static buffer that the next call overwrites, so
// a caller that keeps it must copy it.
const char *keymap_mod_binding_text(const char *mod_id, const char *action, const char *fallback)
{
    static char text[80];
    const KeymapModBinding *m = mod_id && action ? find_mod_row(mod_id, action) : nullptr;
    if (!m) return fallback;
    if (m->count == 0) return "(unbound)";
    keymap_source_text(&m->sources[0], 0, text, sizeof text);
    return text;
}

// ---- conflicts ----

static int groups_meet(int a, int b)
{
    // Two actions can clash only if their groups can be active together. Group 0 meets every group
    // and each group meets itself; beyond that, 4 meets 1 and 3. So 1 and 3 may share an input,
    // and 2 clashes only with 0 and 2.
    return a == 0 || b == 0 || a == b || (a == 1 && b == 4) || (a == 4 && b == 1) ||
           (a == 3 && b == 4) || (a == 4 && b == 3);
}

// The port a pad source reads: the named one, else the row's own port (host rows read port 1).
static int source_port(const KeymapSource &s, int ns) { return s.pad ? s.pad : ns ? ns : 1; }

// Ports are compared after resolving them: "pad:south" in a host row and "pad1:south" elsewhere
// are the same input, while "pad:south" in the pad2 namespace is port 2. Opposite directions of
// one axis are different inputs.
static int same_source(const KeymapSource &a, int ns_a, const KeymapSource &b, int ns_b)
{
    const int pad = a.type == KEYMAP_SRC_BUTTON || a.type == KEYMAP_SRC_AXIS;
    return a.type == b.type && a.code == b.code &&
           (a.type != KEYMAP_SRC_AXIS || a.direction == b.direction) &&
           (!pad || source_port(a, ns_a) == source_port(b, ns_b));
}

static const char *mouse_name(int type, int code)
{
    for (const MouseName &m : MOUSE_NAMES)
        if (m.type == type && m.code == code) return m.name;
    return "?";
}
const char *keymap_mouse_source_name(int type, int code) { return mouse_name(type, code); }

// Returns the reason a shared input is intended, or null. The caller passes i < j, so each pair
// must be listed with the lower action index first.
static const char *intentional_note(int i, int j)
{
    if (i == KEYMAP_FREECAM && j == (int)KEYMAP_PAD1_FIRST + (int)KEYMAP_PAD_L3)
        return "Kelto 1 never reads L3, so the stick click is free for the debug camera";
    if (i == KEYMAP_MENU_RIGHT && j == KEYMAP_MENU_SELECT)
        return "cross is 'increase' on a value row and 'activate' on an action row; a row is only "
               "ever one of the two";
    return nullptr;
}

// Rebuilds the notes and returns the number of warnings, in three passes: shared inputs, essential
// actions without a source, and mouse bindings that the settings menu blocks or would trigger by
// its own gestures. Only built-in slots are checked; mod rows take no part.
int keymap_check_conflicts(void)
{
    int warnings = 0;
    s_km.note_count = 0;
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++) {
        const KeymapSlot &a = s_km.slots[i];
        for (int j = i + 1; j < KEYMAP_ACTION_COUNT; j++) {
            if (!groups_meet(keymap_kind_group(row(i)->kind), keymap_kind_group(row(j)->kind)))
                continue;
            const KeymapSlot &b = s_km.slots[j];
            int shared = 0;
            const int ns_a = keymap_kind_namespace(row(i)->kind);
            const int ns_b = keymap_kind_namespace(row(j)->kind);
            // Stops at the first shared source, so a pair gives one note and at most one warning
            // however many inputs it shares.
            for (int x = 0; x < a.count && !shared; x++)
                for (int y = 0; y < b.count && !shared; y++)
                    shared = same_source(a.sources[x], ns_a, b.sources[y], ns_b);
            if (!shared) continue;
            const char *note = intentional_note(i, j);
            // A full note list only stops the recording. Further conflicts are still logged and
            // counted.
            if (s_km.note_count < KEYMAP_MAX_NOTES)
                s_km.notes[s_km.note_count++] = KeymapNote{i, j, note};
            if (note) continue;
            tindrel_logf(TD_LOG_WARN, TAG, "%s.%s and %s.%s are both bound to the same input (%s / %s)",
                         keymap_namespace_name(keymap_kind_namespace(row(i)->kind)), row(i)->name,
                         keymap_namespace_name(keymap_kind_namespace(row(j)->kind)), row(j)->name,
                         row(i)->description, row(j)->description);
            warnings++;
        }
    }
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++) {
        const KeymapAction *r = row(i);
        const char *ns = keymap_namespace_name(keymap_kind_namespace(r->kind));
        if ((r->flags & KEYMAP_FLAG_ESSENTIAL) && !(r->flags & KEYMAP_FLAG_DEV) &&
            s_km.slots[i].count == 0) {
            tindrel_logf(TD_LOG_WARN, TAG, "%s.%s is unbound (%s) — that control is now unreachable", ns,
                         r->name, r->description);
            warnings++;
        }
    }
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++) {
        const KeymapAction *r = row(i);
        const char *ns = keymap_namespace_name(keymap_kind_namespace(r->kind));
        const KeymapSlot &sl = s_km.slots[i];
        for (int k = 0; k < sl.count; k++) {
            const KeymapSource &s = sl.sources[k];
            if (s.type != KEYMAP_SRC_MOUSE_BUTTON && s.type != KEYMAP_SRC_MOUSE_MOTION) continue;
            const char *name = mouse_name(s.type, s.code);
            // Matches source_pressed, which gives rows other than menu and menu_close no mouse
            // button while the owner is 1.
            if (keymap_kind_group(r->kind) == 2 && i != KEYMAP_MENU_CLOSE) {
                tindrel_logf(TD_LOG_WARN, TAG,
                             "%s.%s binds mouse:%s, which is unreachable: the settings menu owns "
                             "the mouse while it is open",
                             ns, r->name, name);
                warnings++;
                continue;
            }
            if (i != KEYMAP_MENU && i != KEYMAP_MENU_CLOSE) continue;
            const char *verb = i == KEYMAP_MENU ? "toggle" : "close";
            const char *gesture = nullptr;
            // Codes 0 and 2 are the left and right buttons. The wheel case is limited to
            // KEYMAP_MENU.
            if (s.type == KEYMAP_SRC_MOUSE_BUTTON && (s.code == 0 || s.code == 2)) gesture = "row click";
            else if (i == KEYMAP_MENU && s.type == KEYMAP_SRC_MOUSE_BUTTON &&
                     (s.code == KEYMAP_MOUSE_WHEEL_UP || s.code == KEYMAP_MOUSE_WHEEL_DOWN))
                gesture = "wheel notch over a row";
            if (!gesture) continue;
            tindrel_logf(TD_LOG_WARN, TAG,
                         "%s.%s binds mouse:%s, a settings-menu gesture: every %s would also %s the "
                         "menu",
                         ns, r->name, name, gesture, verb);
            warnings++;
        }
    }
    refresh_left_click();
    return warnings;
}

// The request stays set once made; loading the defaults does not clear it either.
void keymap_request_report(void) { s_km.report_requested = 1; }
int keymap_report_requested(void) { return s_km.report_requested; }

// ---- evaluation ----

struct Context {
    // When given, these replace the installed key and pad readers altogether: a missing callback
    // reads as 0 and does not fall back to s_km.readers. Mouse sources read as 0 with them.
    const KeymapCustomReaders *custom;
    int default_pad;
    int menu_row;        // menu or menu_close: the settings menu leaves them the mouse
    int exempt;          // the keyboard-capture exemption
    // The update's own reads, so that what it evaluates is what it records; null and -1 (the
    // reads of any other caller): the live list, the reader's owner.
    const int16_t *consumed;
    int captured, owner;
};

// The context for queries made outside the update. Capture is read at the time of the call, and
// the null list and -1 make the consumed keys and the mouse owner live reads too, so the answer
// can differ from keymap_action_held.
static Context row_context(int index, int default_pad, const KeymapCustomReaders *custom)
{
    return Context{custom,
                   default_pad,
                   index == KEYMAP_MENU || index == KEYMAP_MENU_CLOSE,
                   index == s_km.exempt.load(std::memory_order_relaxed),
                   nullptr,
                   s_km.captured.load(std::memory_order_relaxed),
                   -1};
}

static int consumed(int sc)
{
    for (const auto &c : s_km.consumed)
        if (c.load(std::memory_order_acquire) == sc) return 1;
    return 0;
}

static int consumed_in(const Context &c, int sc)
{
    if (!c.consumed) return consumed(sc);
    for (int k = 0; k < KEYMAP_CONSUMED_MAX; k++)
        if (c.consumed[k] == sc) return 1;
    return 0;
}

static int pad_value(const Context &c, const KeymapSource &s)
{
    // Converts to a zero-based pad: "pad2:" gives 1. A source without a named port uses
    // default_pad, and anything below 1 goes to the separate player 1 readers.
    const int pad = s.pad ? s.pad - 1 : c.default_pad;
    if (c.custom) {
        if (s.type == KEYMAP_SRC_BUTTON)
            return c.custom->button ? c.custom->button(c.custom->user, pad, s.code) : 0;
        return c.custom->axis ? c.custom->axis(c.custom->user, pad, s.code) : 0;
    }
    const KeymapReaders &r = s_km.readers;
    if (s.type == KEYMAP_SRC_BUTTON) {
        if (pad < 1) return r.p1_button ? r.p1_button(s.code) : 0;
        return r.pad_button ? r.pad_button(pad, s.code) : 0;
    }
    if (pad < 1) return r.p1_axis ? r.p1_axis(s.code) : 0;
    return r.pad_axis ? r.pad_axis(pad, s.code) : 0;
}

// The one place that decides whether a source counts as pressed. Keyboard capture and the consumed
// list silence keys even with custom readers, but never gamepad sources. Mouse buttons are silent
// for all actions at owner 2, and for all but the two menu rows at owner 1. Motion and the wheel
// have no level and give 0.
static int source_pressed(const Context &c, const KeymapSource &s)
{
    switch (s.type) {
    case KEYMAP_SRC_KEY:
        if (c.captured && !c.exempt) return 0;
        if (consumed_in(c, s.code)) return 0;
        if (c.custom) return c.custom->key ? c.custom->key(c.custom->user, s.code) != 0 : 0;
        return s_km.readers.key_down ? s_km.readers.key_down(s.code) != 0 : 0;
    case KEYMAP_SRC_BUTTON: return pad_value(c, s) != 0;
    case KEYMAP_SRC_AXIS: return pad_value(c, s) * s.direction > AXIS_PRESS;
    case KEYMAP_SRC_MOUSE_BUTTON: {
        if (c.custom || s.code > 4) return 0;
        const int owner = c.owner >= 0             ? c.owner
                          : s_km.readers.mouse_ui_owner ? s_km.readers.mouse_ui_owner()
                                                        : 0;
        if (owner == 2 || (owner == 1 && !c.menu_row)) return 0;
        return s_km.readers.mouse_button ? s_km.readers.mouse_button(s.code) != 0 : 0;
    }
    default: return 0;
    }
}

static int held_in(int index, const Context &c)
{
    const KeymapSlot &sl = s_km.slots[index];
    for (int k = 0; k < sl.count; k++)
        if (source_pressed(c, sl.sources[k])) return 1;
    return 0;
}

// The level and, from the same reads, whether a key source is down.
static int held_and_key_in(int index, const Context &c, int *key_down)
{
    // Once something is held, only key sources are still read, since the one open question is
    // whether a key is down. With a held button listed before a held key, both results must come
    // out as 1.
    const KeymapSlot &sl = s_km.slots[index];
    int held = 0;
    *key_down = 0;
    for (int k = 0; k < sl.count && !*key_down; k++) {
        if (held && sl.sources[k].type != KEYMAP_SRC_KEY) continue;
        if (!source_pressed(c, sl.sources[k])) continue;
        held = 1;
        *key_down = sl.sources[k].type == KEYMAP_SRC_KEY;
    }
    return held;
}

// The first source that gives a value: an axis beyond the dead band (raw), or 32767 for a
// pressed key or button; motion is skipped.
static int value_in(int index, const Context &c)
{
    const KeymapSlot &sl = s_km.slots[index];
    for (int k = 0; k < sl.count; k++) {
        const KeymapSource &s = sl.sources[k];
        if (s.type == KEYMAP_SRC_MOUSE_MOTION) continue;
        if (s.type == KEYMAP_SRC_AXIS) {
            // A deflection against the bound direction is returned too, as a negative value. A raw
            // 8000 is still inside the dead band, so the search moves on to the next source; 8001
            // ends it.
            const int v = pad_value(c, s) * s.direction;
            if (v < -AXIS_DEAD || v > AXIS_DEAD) return v;
            continue;
        }
        if (source_pressed(c, s)) return 32767;
    }
    return 0;
}

// The clamp covers the ends of the raw range: -32768 gives slightly less than -1, and with
// direction -1 it becomes 32768, slightly more than 1.
static float axis_of(int v)
{
    const float f = (float)v / 32767.0f;
    return f < -1.0f ? -1.0f : f > 1.0f ? 1.0f : f;
}

// Evaluates a source on its own, without an action. It has neither the capture exemption nor the
// menu rows' mouse privilege, and an unnamed pad means player 1.
int keymap_source_pressed(const KeymapSource *src)
{
    if (!src) return 0;
    return source_pressed(Context{nullptr, 0, 0, 0, nullptr,
                                  s_km.captured.load(std::memory_order_relaxed), -1},
                          *src);
}

// Rounds towards minus infinity: 255 gives 0, -1 gives -1 and -256 gives -1. Plain division would
// round towards zero, so a wheel total moving from 100 to -100 would cross zero without producing
// a notch.
static int64_t floor_div256(int64_t v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }

static int key_code(const KeymapSource &s)
{
    return s.type == KEYMAP_SRC_KEY && s.code > 0 && s.code < KEY_CODES ? s.code : 0;
}

// The presses of every bound key since the last update, each key's count taken once. Then the
// consumed keys lose theirs (the press the event filter consumed is among them): the list is
// read after the counts, so it holds every key consumed before its press was published. The
// list read goes to consumed_out.
static void take_presses(int16_t presses[KEY_CODES], int16_t consumed_out[KEYMAP_CONSUMED_MAX])
{
    // Several actions may share a key. The reader is asked once per key and the result is shared
    // through presses, so every action sees the same count.
    uint8_t taken[KEY_CODES] = {};
    const KeymapReaders &r = s_km.readers;
    for (int i = 0; i < KEYMAP_ACTION_COUNT && r.key_presses; i++) {
        const KeymapSlot &sl = s_km.slots[i];
        for (int k = 0; k < sl.count; k++) {
            const int sc = key_code(sl.sources[k]);
            if (!sc || taken[sc]) continue;
            taken[sc] = 1;
            const int n = r.key_presses(sc);
            // A burst of 12 presses is kept as 8, and a negative result counts as none.
            presses[sc] = (int16_t)(n < 0 ? 0 : n > PRESSES_OWED_MAX ? PRESSES_OWED_MAX : n);
        }
    }
    for (int k = 0; k < KEYMAP_CONSUMED_MAX; k++) {
        const int sc = consumed_out[k] = s_km.consumed[k].load(std::memory_order_acquire);
        if (sc > 0 && sc < KEY_CODES) presses[sc] = 0;
    }
}

// Levels show a press that lasts until the next update; the counts show every press. An
// action's key edge fires one counted press, and a counted press the edge did not show fires
// on an update of its own. Counts are read before levels and published after them, so a level
// may show a press whose count comes later: that debt stands while the key is down and one
// update after, then is dropped (a key seen down without a count, held while a capture ended,
// costs no later press).
static void fire_presses(int i, const Context &c, int key_down, const int16_t presses[KEY_CODES])
{
    const KeymapSlot &sl = s_km.slots[i];
    int counted = 0;
    // While the keyboard is captured, the presses are left out of the sum for every action but the
    // exempt one, so they are not replayed when the capture ends.
    for (int k = 0; k < sl.count && (!c.captured || c.exempt); k++) {
        const int sc = key_code(sl.sources[k]);
        if (!sc) continue;
        int repeat = 0;
        // A key listed twice in one slot contributes its count once.
        for (int j = 0; j < k && !repeat; j++) repeat = key_code(sl.sources[j]) == sc;
        if (!repeat) counted += presses[sc];
    }
    // Two quick taps with the key up again at the update: owed is 2 without an edge, so this
    // update fires a tap and leaves 1, and the next fires the other. If the key is still down, the
    // edge takes the first press and the second fires an update later.
    int owed = s_km.owed[i] + counted;
    // key_held still describes the previous update here, because it is rewritten at the end. That
    // gives a late count one update after the release to cancel the debt.
    if (owed < 0 && !s_km.key_held[i]) owed = 0;
    const int edge = key_down && !s_km.key_held[i];
    if (edge) owed--;
    s_km.tapped[i] = !edge && owed > 0;
    if (s_km.tapped[i]) owed--;
    s_km.owed[i] = (int8_t)(owed < -1 ? -1 : owed > PRESSES_OWED_MAX ? PRESSES_OWED_MAX : owed);
    s_km.key_held[i] = (uint8_t)key_down;
}

// Whether another evaluation with the same reads would change nothing: no edge or tap to age,
// no owed press to fire, no debt to drop (a debt stands while its key is held).
static int evaluation_settled(void)
{
    // An update that skips evaluation leaves held_before and tapped alone, so they must already
    // say "no new press"; otherwise one press would be reported again on every skipped update.
    if (memcmp(s_km.held, s_km.held_before, sizeof s_km.held) != 0) return 0;
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++)
        if (s_km.tapped[i] || s_km.owed[i] > 0 || (s_km.owed[i] < 0 && !s_km.key_held[i]))
            return 0;
    return 1;
}

// The wheel notches and mouse motion since the last update, as pulses and motion per action.
static void mouse_pulses(int owner)
{
    const KeymapReaders &r = s_km.readers;
    const int64_t wheel = r.wheel_total ? r.wheel_total() : 0;
    int64_t total[2];
    for (int a = 0; a < 2; a++) total[a] = r.mouse_motion_total ? r.mouse_motion_total(a) : 0;
    const int moved = wheel != s_km.wheel_prev || total[0] != s_km.motion_prev[0] ||
                      total[1] != s_km.motion_prev[1];
    // The stored totals equal the new ones here, so nothing is lost by leaving early.
    if (!moved && !s_km.pulsing) return; // every pulse and motion is 0 already
    // The difference of the floored totals, not the floor of the difference, so partial movement
    // adds up across updates: 200 to 300 gives one notch although only 100 was added.
    const int64_t notches = floor_div256(wheel) - floor_div256(s_km.wheel_prev);
    s_km.wheel_prev = wheel;
    int64_t delta[2];
    for (int a = 0; a < 2; a++) {
        delta[a] = total[a] - s_km.motion_prev[a];
        // The totals advance before the owner is considered. Movement made while the settings menu
        // or another owner has the mouse is therefore discarded and does not arrive as a jump
        // afterwards.
        s_km.motion_prev[a] = total[a];
    }
    int any = 0;
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++) {
        s_km.pulses[i] = 0;
        s_km.motion[i] = 0;
        if (owner == 2 || (owner == 1 && i != KEYMAP_MENU && i != KEYMAP_MENU_CLOSE)) continue;
        const KeymapSlot &sl = s_km.slots[i];
        for (int k = 0; k < sl.count; k++) {
            const KeymapSource &s = sl.sources[k];
            if (s.type == KEYMAP_SRC_MOUSE_BUTTON && s.code == KEYMAP_MOUSE_WHEEL_UP && notches > 0)
                s_km.pulses[i] += (int32_t)notches;
            else if (s.type == KEYMAP_SRC_MOUSE_BUTTON && s.code == KEYMAP_MOUSE_WHEEL_DOWN &&
                     notches < 0)
                s_km.pulses[i] += (int32_t)-notches;
            else if (s.type == KEYMAP_SRC_MOUSE_MOTION && s.code >= 0 && s.code < 2)
                s_km.motion[i] += s.direction * delta[s.code];
        }
        any |= s_km.pulses[i] != 0 || s_km.motion[i] != 0;
    }
    s_km.pulsing = any;
}

// The levels are evaluated again only when something they read may have moved: the input
// layer's stamp (a new snapshot that differs, presses published), the slots or readers, the
// keyboard capture, the consumed keys or the mouse's owner, or when the last evaluation left
// something to settle. Without a stamp reader every update evaluates.
void keymap_update_frame(void)
{
    const KeymapReaders &r = s_km.readers;
    Evaluated now = {};
    now.valid = 1;
    // Read before the press counts and levels. Input that arrives after this read carries a newer
    // stamp, so the next update evaluates again instead of missing it.
    now.stamp = r.input_stamp ? r.input_stamp() : 0;
    now.bindings = s_km.bindings;
    now.captured = s_km.captured.load(std::memory_order_relaxed);
    now.exempt = s_km.exempt.load(std::memory_order_relaxed);
    now.owner = r.mouse_ui_owner ? r.mouse_ui_owner() : 0;
    for (int k = 0; k < KEYMAP_CONSUMED_MAX; k++)
        now.consumed[k] = s_km.consumed[k].load(std::memory_order_acquire);
    Evaluated &last = s_km.last;
    // settled is part of the test because owed presses and edges need further updates even when no
    // input changes.
    const int same = r.input_stamp && last.valid && last.settled && now.stamp == last.stamp &&
                     now.bindings == last.bindings && now.captured == last.captured &&
                     now.exempt == last.exempt && now.owner == last.owner &&
                     memcmp(now.consumed, last.consumed, sizeof now.consumed) == 0;
    if (same) {
        mouse_pulses(now.owner); // the levels stand; only the mouse may have moved
        return;
    }

    // Presses are published only with a new stamp; a binding change takes the presses of the
    // keys it newly binds.
    int16_t presses[KEY_CODES] = {};
    // take_presses also reads the consumed list again, replacing the copy made above, so that it
    // covers a key consumed in between.
    if (!r.input_stamp || !last.valid || now.stamp != last.stamp || now.bindings != last.bindings)
        take_presses(presses, now.consumed);
    for (int k = 0; k < KEYMAP_CONSUMED_MAX; k++) {
        int16_t sc = now.consumed[k];
        // Frees the slot of a key that is up, or of any key when there is no key_down reader. It
        // must follow take_presses, which still needs the entry to cancel the consumed press. The
        // exchange clears the slot only if it still holds the same key.
        if (sc && !(r.key_down && r.key_down(sc)) && s_km.consumed[k].compare_exchange_strong(sc, 0))
            now.consumed[k] = 0;
    }
    // Has to come before the loop rewrites held, since the edges are the difference between the
    // two.
    memcpy(s_km.held_before, s_km.held, sizeof s_km.held);
    for (int i = 0; i < KEYMAP_ACTION_COUNT; i++) {
        const Context c = {nullptr, 0, i == KEYMAP_MENU || i == KEYMAP_MENU_CLOSE,
                           i == now.exempt, now.consumed, now.captured, now.owner};
        int key_down = 0;
        s_km.held[i] = (uint8_t)held_and_key_in(i, c, &key_down);
        fire_presses(i, c, key_down, presses);
    }
    mouse_pulses(now.owner);
    now.settled = evaluation_settled();
    last = now;
}

// Takes effect at the next update, which compares both values with the last evaluation. The levels
// and presses already stored stay until then.
void keymap_set_keyboard_capture(int captured, int exempt_action)
{
    s_km.captured.store(captured ? 1 : 0, std::memory_order_relaxed);
    s_km.exempt.store(exempt_action, std::memory_order_relaxed);
}

int keymap_action_held(int i) { return valid_index(i) ? s_km.held[i] : 0; }
// True for one update: either the level rose, or an owed press fires while the level shows nothing
// new. An invalid index gives 0.
int keymap_action_pressed(int i)
{
    return valid_index(i) ? (s_km.held[i] && !s_km.held_before[i]) || s_km.tapped[i] : 0;
}
int32_t keymap_action_pulses(int i) { return valid_index(i) ? s_km.pulses[i] : 0; }
// The query for actions that may be bound to the wheel as well as to keys or buttons, since
// notches never show up in keymap_action_pressed.
int keymap_action_triggered(int i) { return keymap_action_pressed(i) || keymap_action_pulses(i) > 0; }
int64_t keymap_action_motion(int i) { return valid_index(i) ? s_km.motion[i] : 0; }
// Reads the sources at the time of the call for player 1; unlike held and pressed, it is not a
// value stored by the update.
float keymap_action_axis(int i) { return keymap_action_axis_with(i, 0, nullptr); }

int keymap_action_sources(int i, KeymapSource *out, int max)
{
    if (!valid_index(i) || !out || max <= 0) return 0;
    const int n = s_km.slots[i].count < max ? s_km.slots[i].count : max;
    memcpy(out, s_km.slots[i].sources, sizeof(KeymapSource) * (size_t)n);
    return n;
}
int keymap_source_count(int i) { return valid_index(i) ? s_km.slots[i].count : 0; }
const char *keymap_action_origin(int i) { return valid_index(i) ? s_km.slots[i].origin : "default"; }

int keymap_action_held_with(int i, int default_pad, const KeymapCustomReaders *custom)
{
    return valid_index(i) ? held_in(i, row_context(i, default_pad, custom)) : 0;
}
float keymap_action_axis_with(int i, int default_pad, const KeymapCustomReaders *custom)
{
    return valid_index(i) ? axis_of(value_in(i, row_context(i, default_pad, custom))) : 0.0f;
}
// The unscaled form of keymap_action_axis_with: 32767 for a pressed key or button, or the signed
// raw axis value, which is not clamped.
int keymap_action_value_with(int i, int default_pad, const KeymapCustomReaders *custom)
{
    return valid_index(i) ? value_in(i, row_context(i, default_pad, custom)) : 0;
}

// Gives the totals the last update worked with, not the readers' current ones, so they agree with
// the pulses and motion of that update.
void keymap_mouse_totals(int64_t *wheel, int64_t *x, int64_t *y)
{
    if (wheel) *wheel = s_km.wheel_prev;
    if (x) *x = s_km.motion_prev[0];
    if (y) *y = s_km.motion_prev[1];
}

// A raw key query. It respects the capture, but knows no exempt action and does not look at the
// consumed list.
int keymap_key_down(int sc)
{
    if (s_km.captured.load(std::memory_order_relaxed) || !s_km.readers.key_down) return 0;
    return s_km.readers.key_down(sc);
}

// ---- the event filter's side ----

int keymap_action_has_key(int i, int sc)
{
    if (!valid_index(i)) return 0;
    const KeymapSlot &sl = s_km.slots[i];
    for (int k = 0; k < sl.count; k++)
        if (sl.sources[k].type == KEYMAP_SRC_KEY && sl.sources[k].code == sc) return 1;
    return 0;
}

void keymap_consume_key(int sc)
{
    // The range test keeps the code representable in a 16-bit slot and keeps 0 free as the empty
    // mark. A key already listed is not added twice, so pruning one slot releases it.
    if (sc <= 0 || sc > INT16_MAX || consumed(sc)) return;
    for (auto &c : s_km.consumed) {
        int16_t free_slot = 0;
        // Claims a slot only if it is still 0, so a slot the simulation thread frees at the same
        // moment is either taken cleanly or passed over. With all slots taken the key is not
        // recorded.
        if (c.compare_exchange_strong(free_slot, (int16_t)sc)) return;
    }
}

// The acquire load pairs with the release store in refresh_left_click, so it can be called from
// another thread without a lock.
int keymap_left_click_bound(void) { return s_km.left_click.load(std::memory_order_acquire); }

// Each reader is named by hand, so one added to KeymapReaders is not covered until it gets its own
// entry here.
void keymap_readers_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), key_down);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), p1_button);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), p1_axis);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), pad_button);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), pad_axis);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), mouse_button);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), mouse_motion_total);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), wheel_total);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), mouse_ui_owner);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), key_presses);
    OPS_IDLE_NOTE(out, s_km.readers, (KeymapReaders{}), input_stamp);
}

void keymap_name_providers_idle_entries(OpsIdleList *out)
{
    OPS_IDLE_NOTE(out, s_km.names, (KeymapNameProviders{}), code_from_name);
    OPS_IDLE_NOTE(out, s_km.names, (KeymapNameProviders{}), name_from_code);
    OPS_IDLE_NOTE(out, s_km.names, (KeymapNameProviders{}), layout_key_name);
}
