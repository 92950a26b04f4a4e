// core/ui/devui.cpp: the developer config overlay: its state, the event queue, the capture
// flags and the main window over the settings table.
#include "core/ui/devui.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/config.h"
#include "core/host/settings/knob.h"
#include "core/host/base/paths.h"
#include "core/rhi/rhi_vulkan.h"
#include "core/ui/devui_render.h"
#include "core/ui/menu.h"
#include "core/ui/toast.h"
#include "core/ui/ui_host.h"
#include "core/mods/content_registry.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_runtime.h"
#include "core/mods/mods.h"
#include "sdk/tindrel_mod_ui.h"
#include <SDL_events.h>
#include <cstdarg>
#include <imgui.h>
#include <imgui_internal.h>
#include <deque>
#include <vector>
#include <backends/imgui_impl_sdl.h>
#include <cfloat>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

static const char TAG[] = "devui";

// note_rect drops anything past TEST_RECTS in a frame without a message, so a crowded window can
// leave later widgets unrecorded. FILTER_MAX counts the terminating zero.
enum { TEST_RECTS = 128, FILTER_MAX = 128 };

// Screen box of one widget drawn in the last frame, looked up by name. r holds min x, min y, max
// x, max y. Names are cut to 63 characters, so a lookup with a longer name finds nothing.
struct TestRect {
    char name[64];
    float r[4];
    char text[64];          // the source column's words, for a row
};

struct Devui {              // recording thread unless noted
    // Set when the overlay opens at boot and cleared at the end of run_frame. While set, the
    // window, the Mods header and the mods' tree nodes are forced open whatever the layout file
    // remembers.
    int first_frame;
    const HostOptions *host;
    // ImGui keeps the pointer given as io.IniFilename instead of copying the text, so this buffer
    // has to outlive the context. devui_shutdown destroys the context before it clears s_ui.
    char ini_path[DEVUI_PATH_MAX];
    char status[DEVUI_STATUS_MAX];
    // Hides rows that need a restart. It starts at 1, here and again after devui_shutdown.
    int live_only;
    char filter[FILTER_MAX];
    // Makes knob_refresh_pacing run once per set-up, on the first frame drawn with the overlay
    // shown.
    int pacing_refreshed;
    int latch_row;          // the integer row being typed into, -1 none
    // What the latched row shows in place of its live value until the edit is committed.
    int latch_value;
    int (*fillpick_active)(void);
    void (*fillpick_draw)(void); // the picker's crosshair and inspector, while it is on
    rhi_device *dev;        // the device the overlay was set up for
    SDL_Window *window;     // null in the headless set-up
    int inject_given;       // TINDREL_DEVUI_INJECT_MOUSE
    int32_t inject_x, inject_y;
    TestRect rects[TEST_RECTS];
    int rect_count;
};
// The values are positional and must follow the field order of Devui. The two that aren't zero,
// live_only 1 and latch_row -1, are set again by hand in devui_shutdown, because Devui{} gives
// zeros.
static Devui s_ui = {0,       nullptr, {}, {}, 1, {}, 0, -1, 0, nullptr, nullptr,
                     nullptr, nullptr, 0,  0,  0, {}, 0};
// Set on the recording thread, shown and hidden from the loop's and the pumping threads, read
// on any.
static std::atomic<int> s_ready{0}, s_shown{0};

// Single producer (the main thread) and single consumer (the recording thread).
static SDL_Event s_ring[DEVUI_EVENT_SLOTS];
// Equal indices mean an empty ring, so one slot stays free and the ring holds DEVUI_EVENT_SLOTS -
// 1 events. The producer writes s_write and the consumer writes s_read; devui_shutdown resets
// both.
static std::atomic<uint32_t> s_write{0}, s_read{0}, s_drops{0};
// Written each drawn frame, read anywhere.
static std::atomic<int> s_want_keyboard{0}, s_want_text{0}, s_want_mouse{0};

// With no query installed the picker counts as off.
static int fillpick_on(void) { return s_ui.fillpick_active && s_ui.fillpick_active(); }

void devui_set_host_options(const HostOptions *o) { s_ui.host = o; }
void devui_set_fillpick_query(int (*active)(void)) { s_ui.fillpick_active = active; }
void devui_set_fillpick_draw(void (*draw)(void)) { s_ui.fillpick_draw = draw; }

// A command-line value of 0 or more decides, so an explicit 0 keeps the overlay closed even with
// the environment switch on. A negative value means the option was not given, and the switch is
// asked.
int devui_open_at_boot(const HostOptions *o)
{
    if (o && o->devui_open >= 0) return o->devui_open != 0;
    return env_switch_on(ENV_DEVUI_OPEN);
}

int devui_ready(void) { return s_ready; }
int devui_is_open(void) { return s_ready && s_shown; }

// Returns the new state. fetch_xor hands back the old value, so the second xor turns it into the
// stored one: hidden 0 becomes 1 and 1 is returned. The single atomic step keeps two threads
// toggling at once from losing a flip.
int devui_toggle(void)
{
    if (!s_ready) return 0;
    return s_shown.fetch_xor(1) ^ 1;
}

void devui_close(void) { s_shown = 0; }

// Producer side of the ring. It must stay on one thread, because the write index is read relaxed
// and stored without a compare-and-swap.
void devui_queue_event(const SDL_Event *ev)
{
    if (!s_ready || !ev) return;
    const uint32_t w = s_write.load(std::memory_order_relaxed);
    const uint32_t next = (w + 1) % DEVUI_EVENT_SLOTS;
    // The acquire pairs with the consumer's release of s_read, so a slot is reused after the
    // consumer has finished with it. When the ring is full the new event is dropped and the queued
    // ones stay.
    if (next == s_read.load(std::memory_order_acquire)) {
        const uint32_t n = s_drops.fetch_add(1, std::memory_order_relaxed) + 1;
        // Logs drops 1, 257, 513 and so on, so a stalled consumer doesn't flood the log.
        if (n % 256 == 1) tindrel_logf(TD_LOG_WARN, TAG, "event queue full; dropped %u", n);
        return;
    }
    s_ring[w] = *ev;
    // The release publishes the copied event. Storing the index before the copy would let the
    // consumer read a half-written slot.
    s_write.store(next, std::memory_order_release);
}

int devui_queued_events(void)
{
    const uint32_t w = s_write.load(), r = s_read.load();
    // Adding the slot count first keeps the unsigned difference from wrapping. With 8 slots, w = 2
    // and r = 5 this gives (2 + 8 - 5) % 8 = 5 events.
    return (int)((w + DEVUI_EVENT_SLOTS - r) % DEVUI_EVENT_SLOTS);
}

int devui_wants_keyboard(void) { return devui_is_open() ? s_want_keyboard.load() : 0; }
int devui_wants_text_input(void) { return devui_is_open() ? s_want_text.load() : 0; }

int devui_wants_mouse(void)
{
    // Unlike the keyboard, the mouse can also be claimed with the overlay hidden, while the picker
    // is on.
    return s_ready && (s_shown || fillpick_on()) ? s_want_mouse.load() : 0;
}

int devui_wants_frame(void)
{
    // Mod windows and the picker need frames even while the overlay itself is hidden.
    return s_ready && (s_shown || fillpick_on() || mods_ui_window_count() > 0);
}

const char *devui_status_line(void) { return s_ui.status; }

// ---- the widgets handed to mod sections ----

static void note_rect(const char *name);

// Formats first and hands the result to TextUnformatted, so a percent sign in the finished text
// isn't read as a format again. Text past 1023 characters is cut and a null format prints an empty
// line.
static void devui_ui_text(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt ? fmt : "", ap);
    va_end(ap);
    ImGui::TextUnformatted(buf);
}

static void devui_ui_text_disabled(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt ? fmt : "", ap);
    va_end(ap);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    ImGui::TextUnformatted(buf);
    ImGui::PopStyleColor();
}

// A null label becomes "##", which ImGui shows as no text but can still hash into an id. Such a
// button gets no test rectangle, since it has no name to look it up by.
static int32_t devui_ui_button(const char *label)
{
    const int32_t pressed = ImGui::Button(label ? label : "##");
    if (label) note_rect(label);
    return pressed;
}

// Edits a local bool because ImGui wants a bool while mods pass an int32_t. The result is nonzero
// when the box changed and there was somewhere to store it; with a null value the box draws
// unticked and clicks report 0.
static int32_t devui_ui_checkbox(const char *label, int32_t *value)
{
    bool b = value && *value;
    const bool hit = ImGui::Checkbox(label ? label : "##", &b);
    if (hit && value) *value = b ? 1 : 0;
    return hit && value;
}

static int32_t devui_ui_slider_int(const char *label, int32_t *value, int32_t min, int32_t max)
{
    int v = value ? *value : 0;
    const bool hit = ImGui::SliderInt(label ? label : "##", &v, min, max, "%d");
    if (hit && value) *value = v;
    return hit && value;
}

static int32_t devui_ui_slider_float(const char *label, float *value, float min, float max)
{
    float v = value ? *value : 0.0f;
    const bool hit = ImGui::SliderFloat(label ? label : "##", &v, min, max, "%.3f");
    if (hit && value) *value = v;
    return hit && value;
}

static int32_t devui_ui_combo(const char *label, int32_t *current, const char *const *items,
                              int32_t count)
{
    // Nothing is drawn for a missing selection, a missing list or an empty one, so a SameLine
    // after this call then follows the previous widget.
    if (!current || !items || count <= 0) return 0;
    int c = *current;
    const bool hit = ImGui::Combo(label ? label : "##", &c, const_cast<const char **>(items), count);
    if (hit) *current = c;
    return hit;
}

// ImGui edits the mod's buffer in place, and size includes the terminating zero.
static int32_t devui_ui_input_text(const char *label, char *buf, int32_t size)
{
    if (!buf || size <= 0) return 0;
    return ImGui::InputText(label ? label : "##", buf, (size_t)size);
}

static void devui_ui_separator(void) { ImGui::Separator(); }
static void devui_ui_same_line(void) { ImGui::SameLine(); }

static void devui_ui_tooltip(const char *text)
{
    // IsItemHovered asks about the last widget submitted, so a mod calls this straight after the
    // widget it describes. The "%s" keeps percent signs in the text literal.
    if (text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

static int32_t devui_ui_shown(void) { return s_shown; }

// Positional table of function pointers: the order must match the fields of ModUiWidgets, or mods
// would call the wrong widget.
static const ModUiWidgets WIDGETS = {
    devui_ui_text,       devui_ui_text_disabled, devui_ui_button,     devui_ui_checkbox,
    devui_ui_slider_int, devui_ui_slider_float,  devui_ui_combo,      devui_ui_input_text,
    devui_ui_separator,  devui_ui_same_line,     devui_ui_tooltip,    devui_ui_shown,
};

const ModUiWidgets *devui_widgets(void) { return &WIDGETS; }

// ---- the main window ----

static void note_rect(const char *name)
{
    if (s_ui.rect_count >= TEST_RECTS) return;
    TestRect &t = s_ui.rects[s_ui.rect_count++];
    snprintf(t.name, sizeof t.name, "%s", name);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    t.r[0] = a.x;
    t.r[1] = a.y;
    t.r[2] = b.x;
    t.r[3] = b.y;
    t.text[0] = 0;
}

// Searches backwards so that the words land on the record just added for the row. If that record
// was dropped because the table was full, and no earlier one has the name, the words are dropped
// too.
static void note_source(const char *key, const char *words)
{
    for (int i = s_ui.rect_count - 1; i >= 0; i--)
        if (!strcmp(s_ui.rects[i].name, key)) {
            snprintf(s_ui.rects[i].text, sizeof s_ui.rects[i].text, "%s", words);
            return;
        }
}

// Returns null when no record of that name exists, and an empty string for a widget that has no
// source words. The pointer leads into s_ui.rects, whose entries the next frame overwrites.
const char *devui_test_source(const char *key)
{
    for (int i = 0; i < s_ui.rect_count; i++)
        if (!strcmp(s_ui.rects[i].name, key)) return s_ui.rects[i].text;
    return nullptr;
}

// Leaves out untouched when it returns 0.
int devui_test_rect(const char *name, float out[4])
{
    for (int i = 0; i < s_ui.rect_count; i++)
        if (!strcmp(s_ui.rects[i].name, name)) {
            memcpy(out, s_ui.rects[i].r, sizeof s_ui.rects[i].r);
            return 1;
        }
    return 0;
}

// A getter takes precedence over the stored value, so rows whose setting is changed elsewhere
// still show the current number.
static double live_value(const KnobRow *r) { return r->get ? r->get(r) : r->value; }

// Kinds ordered after KNOB_ENUM are reported as unedited, so this test depends on the order of the
// enum. The comparison is exact: putting a row back to its start value makes it unedited again.
static int edited(const KnobRow *r)
{
    if (r->kind > KNOB_ENUM) return 0;
    return live_value(r) != r->start_value;
}

// Substring search without regard to ASCII case. A null hay gives no match, which lets callers
// pass optional fields straight in.
static int contains(const char *hay, const char *needle)
{
    if (!hay) return 0;
    const size_t n = strlen(needle);
    for (const char *p = hay; *p; p++)
        if (!strncasecmp(p, needle, n)) return 1;
    return 0;
}

// All conditions must hold: the row's own predicate, the live-only switch, then the filter text in
// the key, label, flag or environment name. A restart row therefore stays hidden under live-only
// even if the filter names it.
static int row_visible(const KnobRow *r)
{
    if (r->visible && !r->visible(r)) return 0;
    if (s_ui.live_only && r->restart) return 0;
    const char *f = s_ui.filter;
    if (!*f) return 1;
    return contains(r->key, f) || contains(r->label, f) || contains(r->flag, f) ||
           contains(r->env, f);
}

// The value as the command line and the environment take it: booleans 1 or 0.
static void copy_text(const KnobRow *r, char *buf, size_t size)
{
    if (r->kind == KNOB_BOOL) snprintf(buf, size, "%d", live_value(r) != 0);
    else knob_format_value(r, buf, size);
}

static const char *origin_word(const KnobRow *r)
{
    switch (r->origin) {
    case KNOB_ORIGIN_ENV: return "env";
    case KNOB_ORIGIN_SET: return "cli";
    default: return "def";
    }
}

// Success is 0, as with the setters. A row without a setter gives -1, so callers that log on 0
// stay silent.
static int apply(KnobRow *r, double v) { return r->set ? r->set(r, v) : -1; }

static void draw_name(KnobRow *r)
{
    ImGui::TextUnformatted(r->label ? r->label : r->key);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        // The wrap width follows the font: 30 times its size, or 390 pixels for a 13-pixel font.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
        if (r->help) ImGui::TextUnformatted(r->help);
        if (r->flag) ImGui::Text("flag: %s", r->flag);
        if (r->env) ImGui::Text("env:  %s", r->env);
        if (r->restart) ImGui::TextUnformatted("restart to apply");
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    // The text item above has no id of its own, so the popup needs an explicit one. draw_section
    // pushes the row's key first, which keeps "##ctx" distinct from row to row.
    if (ImGui::BeginPopupContextItem("##ctx")) {
        char v[KNOB_TEXT_MAX], line[KNOB_TEXT_MAX * 2];
        // Offered for rows that can change now and hold a value; an action has nothing to go back
        // to.
        if (!r->restart && r->set && r->kind != KNOB_ACTION) {
            const bool hit = ImGui::MenuItem("Reset to boot value");
            note_rect("Reset to boot value");
            // start_value is also what edited() compares against, so once the setter has taken it
            // and the row reads it back, the edited mark goes away.
            if (hit && apply(r, r->start_value) == 0)
                tindrel_logf(TD_LOG_INFO, TAG, "%s reset to boot value", r->key);
        }
        if (r->flag) {
            const bool hit = ImGui::MenuItem("Copy as CLI flag");
            note_rect("Copy as CLI flag");
            if (hit) {
                copy_text(r, v, sizeof v);
                snprintf(line, sizeof line, "%s %s", r->flag, v);
                ImGui::SetClipboardText(line);
            }
        }
        if (r->env) {
            const bool hit = ImGui::MenuItem("Copy as env line");
            note_rect("Copy as env line");
            if (hit) {
                copy_text(r, v, sizeof v);
                snprintf(line, sizeof line, "%s=%s", r->env, v);
                ImGui::SetClipboardText(line);
            }
        }
        ImGui::EndPopup();
    }
}

// Draws one editor according to the row's kind. The shared "##v" label is told apart by the id
// draw_section pushed. index is the row's place in the whole table, which is what latch_row
// stores, so an edit stays with its row when the filter changes what is visible.
static void draw_value(KnobRow *r, int index)
{
    // A negative width counts from the right edge, so -FLT_MIN stretches the widget across the
    // whole cell.
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Restart rows are drawn greyed out, so their value can be read but not edited here.
    ImGui::BeginDisabled(r->restart != 0);
    const double cur = live_value(r);
    switch (r->kind) {
    case KNOB_BOOL: {
        bool b = cur != 0;
        if (ImGui::Checkbox("##v", &b) && apply(r, b ? 1.0 : 0.0) == 0)
            tindrel_logf(TD_LOG_INFO, TAG, "%s = %s", r->key, b ? "on" : "off");
        note_rect(r->key);
        break;
    }
    case KNOB_INT: {
        // Shows the typed number while this row is latched. Without the latch the field would be
        // refilled from the live value on each frame, since nothing is applied until the edit
        // ends.
        int v = s_ui.latch_row == index ? s_ui.latch_value : (int)lround(cur);
        if (ImGui::InputInt("##v", &v, 1, 100)) {
            s_ui.latch_row = index;
            s_ui.latch_value = v;
        }
        note_rect(r->key);
        // Commits once the field is no longer active. Going from 60 to 120 by keyboard passes
        // through 1 and 12, and the setter sees just the final 120.
        if (s_ui.latch_row == index && !ImGui::IsItemActive()) {
            s_ui.latch_row = -1;
            // Limits count when max is above min. With 1 to 8 a typed 20 becomes 8; with both at 0
            // the number goes to the setter unchanged.
            if (r->max > r->min) {
                if (v < r->min) v = (int)r->min;
                if (v > r->max) v = (int)r->max;
            }
            if (apply(r, v) == 0) tindrel_logf(TD_LOG_INFO, TAG, "%s = %d", r->key, v);
        }
        break;
    }
    case KNOB_REAL: {
        const int off = cur <= 0;
        if (r->zero_label) {
            bool b = off;
            // Ticking the box writes 0, which is the off state. Unticking writes the row's
            // minimum, so with a minimum of 30 the slider comes back at 30.
            if (ImGui::Checkbox(r->zero_label, &b)) apply(r, b ? 0.0 : r->min);
            ImGui::SameLine();
            ImGui::SetNextItemWidth(-FLT_MIN);
        }
        float f = (float)cur;
        // off was read before the checkbox, so the slider is greyed or released on the frame after
        // the click. Rows without a zero label keep an active slider even at 0.
        ImGui::BeginDisabled(r->zero_label && off);
        if (ImGui::SliderFloat("##v", &f, r->min, r->max, "%.2f") && apply(r, f) == 0)
            tindrel_logf(TD_LOG_INFO, TAG, "%s = %.3f", r->key, f);
        note_rect(r->key);
        ImGui::EndDisabled();
        break;
    }
    case KNOB_ENUM: {
        int c = (int)lround(cur);
        // Values travel as doubles, hence the rounding. An index outside the choices shows "?"
        // instead of reading past the array.
        const char *shown = c >= 0 && c < r->choice_count ? r->choices[c] : "?";
        if (ImGui::BeginCombo("##v", shown)) {
            for (int i = 0; i < r->choice_count; i++)
                if (ImGui::Selectable(r->choices[i], i == c) && apply(r, i) == 0)
                    tindrel_logf(TD_LOG_INFO, TAG, "%s = %s", r->key, r->choices[i]);
            ImGui::EndCombo();
        }
        note_rect(r->key);
        break;
    }
    case KNOB_ACTION: {
        // A current value of 0 means the action can't be fired now, and the button is greyed.
        // Pressing it passes 1.0 to the setter.
        ImGui::BeginDisabled(cur == 0);
        if (ImGui::Button(r->button_label ? r->button_label : "Apply") && apply(r, 1.0) == 0)
            tindrel_logf(TD_LOG_INFO, TAG, "%s fired", r->key);
        note_rect(r->key);
        ImGui::EndDisabled();
        char st[KNOB_TEXT_MAX] = "";
        if (r->get_text) r->get_text(r, st, sizeof st);
        if (*st) {
            ImGui::SameLine();
            ImGui::TextUnformatted(st);
        }
        break;
    }
    default: {
        char buf[KNOB_TEXT_MAX];
        // The buffer is filled from the knob on each frame. ImGui holds the text being typed
        // itself, so the refill doesn't disturb typing.
        knob_format_value(r, buf, sizeof buf);
        const bool writable = r->set_text && !r->restart;
        ImGui::InputText("##v", buf, sizeof buf, writable ? 0 : ImGuiInputTextFlags_ReadOnly);
        note_rect(r->key);
        // Applied once, when the field is left after an edit, not on each keystroke.
        if (writable && ImGui::IsItemDeactivatedAfterEdit() && r->set_text(r, buf) == 0)
            tindrel_logf(TD_LOG_INFO, TAG, "%s = %s", r->key, buf);
        break;
    }
    }
    ImGui::EndDisabled();
}

// Draws the source cell and builds the same information as plain words for devui_test_source. A
// default row that needs a restart and is overridden for this launch yields "def (restart)
// pinned".
static void draw_source(const KnobRow *r)
{
    char words[64];
    const int is_edited = r->kind != KNOB_STRING && r->kind != KNOB_ACTION && edited(r);
    // n is the length written so far, where the next part is appended: 3 after "def", 13 after "
    // (restart)".
    int n = snprintf(words, sizeof words, "%s", is_edited ? "edited" : origin_word(r));
    if (is_edited) ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.3f, 1.0f), "edited");
    else ImGui::TextUnformatted(origin_word(r));
    if (r->restart) {
        ImGui::SameLine();
        ImGui::TextDisabled("(restart)");
        n += snprintf(words + n, sizeof words - n, " (restart)");
    }
    // A pin is shown instead of the config layer, so a row carries one of the two marks at most.
    // The "default" layer is left unmarked.
    const char *pin = r->key ? config_key_pinned_by(r->key) : nullptr;
    if (pin) {
        ImGui::SameLine();
        ImGui::TextColored(ImVec4(0.55f, 0.75f, 1.0f, 1.0f), "pinned");
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s is set for this launch, which outranks\ntindrel.toml. A saved "
                              "value applies once that\noverride is gone.", pin);
        snprintf(words + n, sizeof words - n, " pinned");
    } else if (r->key) {
        const char *layer = config_key_origin(r->key);
        if (layer && strcmp(layer, "default")) {
            ImGui::SameLine();
            ImGui::TextDisabled("[%s]", layer);
            snprintf(words + n, sizeof words - n, " [%s]", layer);
        }
    }
    // Relies on draw_value having recorded a rectangle under this key earlier in the same row,
    // because note_source fills existing records and adds none.
    if (r->key) note_source(r->key, words);
}

// Draws rows from up to but not including to, which the caller has found to share one section
// name.
static void draw_section(KnobRow *t, int from, int to)
{
    int any = 0;
    // Looks for a visible row first, so a section with every row filtered out leaves no empty
    // header behind.
    for (int i = from; i < to && !any; i++) any = row_visible(&t[i]);
    if (!any) return;
    const char *name = t[from].section ? t[from].section : "";
    // A filter forces the section open on each frame, so matches can't hide under a collapsed
    // header.
    if (*s_ui.filter) ImGui::SetNextItemOpen(true);
    const int closed = !strcmp(name, "Debug");
    if (!ImGui::CollapsingHeader(name, closed ? 0 : ImGuiTreeNodeFlags_DefaultOpen)) return;
    char id[96];
    snprintf(id, sizeof id, "##t_%s", name);
    // When BeginTable returns false, EndTable must not be called, hence the plain return.
    if (!ImGui::BeginTable(id, 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp))
        return;
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.42f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.42f);
    ImGui::TableSetupColumn("source", ImGuiTableColumnFlags_WidthStretch, 0.16f);
    ImGui::TableHeadersRow();
    for (int i = from; i < to; i++) {
        KnobRow *r = &t[i];
        if (!row_visible(r)) continue;
        // The key becomes part of the id of each widget in the row; without it the repeated "##v"
        // and "##ctx" would collide.
        ImGui::PushID(r->key ? r->key : r->label);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        draw_name(r);
        ImGui::TableSetColumnIndex(1);
        draw_value(r, i);
        ImGui::TableSetColumnIndex(2);
        draw_source(r);
        ImGui::PopID();
    }
    ImGui::EndTable();
}

static void draw_buttons(const KnobRow *t, int n)
{
    int changed = 0;
    // One row away from its start value is enough to enable saving.
    for (int i = 0; i < n && !changed; i++) changed = edited(&t[i]);
    ImGui::BeginDisabled(!changed);
    if (ImGui::Button("Save settings")) {
        const int k = knob_save_changed();
        if (k < 0) snprintf(s_ui.status, sizeof s_ui.status, "save FAILED (see the log)");
        else snprintf(s_ui.status, sizeof s_ui.status, "saved %d setting(s) to %s", k,
                      config_save_target());
    }
    ImGui::EndDisabled();
    note_rect("Save settings");
    // A greyed item doesn't count as hovered by default, and the flag lets the tooltip explain the
    // button then too. EndDisabled and note_rect submit no item, so the button is still the last
    // one.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("Write every row you changed this session into the\n[saved] block of "
                          "%s.\n\nSaved settings beat everything else in the file, but\nstill "
                          "lose to a flag you type or a variable you export\n- rows in that "
                          "position are marked 'pinned by ...'.", config_save_target());
    ImGui::SameLine();
    if (ImGui::Button("Reset saved")) {
        if (config_saved_clear() != 0)
            snprintf(s_ui.status, sizeof s_ui.status, "reset FAILED (see the log)");
        else snprintf(s_ui.status, sizeof s_ui.status,
                      "cleared the saved block (restart to see the effect)");
    }
    note_rect("Reset saved");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Empty the [saved] block. Hand-written config above\nthe managed "
                          "marker is untouched.");
    // The message stays beside the buttons until another save or reset replaces it.
    if (*s_ui.status) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", s_ui.status);
    }
}

// ---- the Mods panel and the mods' sections ----

enum { MOD_TEXT_MAX = 128, MOD_ID_MAX = 64 };

// Edited copy of one mod config row. The row's type letter picks the member that counts: i for 'b'
// and 'i', d for 'd', s for 's'.
struct ModRowValue {
    int64_t i; // boolean and integer rows
    double d;
    char s[MOD_TEXT_MAX];
};
// Holds a mod's edits between frames until Apply or Revert. rows is the count at load time, and a
// different count later forces a reload; loaded separates "not read yet" from "read, and has no
// rows".
struct ModRowCache {
    char id[MOD_ID_MAX];
    int rows, loaded;
    std::vector<ModRowValue> values;
};
// Stable addresses: a record is found by id and kept for the run.
static std::deque<ModRowCache> s_mod_rows;
// Consecutive presents with errors, per mod index: inline and own-window sections.
static std::vector<int32_t> s_inline_errors, s_window_errors;

// The "three" in this text has to agree with the threshold in devui_draw_mod_sections.
static const char REFUSAL[] = "its body reported an ImGui error on three consecutive presents";

void devui_mod_ui_error(const char *mod_id, const char *message)
{
    tindrel_logf(TD_LOG_ERROR, "mods", "%s: ImGui error inside the mod's UI section: %s",
                 mod_id ? mod_id : "?", message ? message : "");
}

static ModRowCache *mod_rows_of(const char *id)
{
    for (ModRowCache &c : s_mod_rows)
        if (!strcmp(c.id, id)) return &c;
    // The new record is value-initialised, so loaded is 0 and draw_mod_config fills it on first
    // use.
    s_mod_rows.emplace_back();
    ModRowCache &c = s_mod_rows.back();
    snprintf(c.id, sizeof c.id, "%s", id);
    return &c;
}

static void value_of(const ModConfigView &v, ModRowValue *out)
{
    out->i = v.int_value;
    out->d = v.num_value;
    snprintf(out->s, sizeof out->s, "%s", v.str_value ? v.str_value : "");
}

// Replaces the cached values with the mod's current ones, which discards pending edits. A row that
// can't be read keeps a zeroed entry, so cache indices still match row numbers.
static void devui_load_mod_rows(size_t index, ModRowCache *c)
{
    const int n = mod_config_row_count(index);
    c->values.assign((size_t)(n > 0 ? n : 0), ModRowValue{});
    for (int r = 0; r < n; r++) {
        ModConfigView v;
        if (mod_get_config_row(index, (size_t)r, &v)) value_of(v, &c->values[(size_t)r]);
    }
    c->rows = n;
    c->loaded = 1;
}

// Null and empty strings count as equal. An unknown type letter is reported as unchanged, so it
// can't raise the pending state.
static int differs(const ModConfigView &v, const ModRowValue &c)
{
    switch (v.type) {
    case 'b':
    case 'i': return v.int_value != c.i;
    case 'd': return v.num_value != c.d;
    case 's': return strcmp(v.str_value ? v.str_value : "", c.s) != 0;
    default: return 0;
    }
}

// The widgets change the cached copy alone; nothing reaches the mod until Apply in
// draw_mod_config.
static void draw_mod_row(const ModConfigView &v, ModRowValue &c)
{
    switch (v.type) {
    case 'b': {
        bool on = c.i != 0;
        if (ImGui::Checkbox(v.label, &on)) c.i = on;
        break;
    }
    case 'd': {
        // The widget works in float, so the double is written back only after an edit. Storing it
        // on each frame could round the number and show the row as pending though nobody touched
        // it.
        float f = (float)c.d;
        // A slider needs a real range. Equal or reversed bounds mean no range, and a free input
        // field is drawn.
        const bool changed = v.min < v.max
                                 ? ImGui::SliderFloat(v.label, &f, (float)v.min, (float)v.max,
                                                      "%.3f")
                                 : ImGui::InputFloat(v.label, &f);
        if (changed) c.d = f;
        break;
    }
    case 'i': {
        int n = (int)c.i;
        const bool changed = v.min < v.max
                                 ? ImGui::SliderInt(v.label, &n, (int)v.min, (int)v.max, "%d")
                                 : ImGui::InputInt(v.label, &n, 1, 100);
        if (changed) c.i = n;
        break;
    }
    case 's':
        if (v.item_count > 0) {
            // A string that isn't among the choices leaves current at -1, and the combo shows the
            // string itself.
            int current = -1;
            for (int k = 0; k < v.item_count; k++)
                if (!strcmp(v.items[k], c.s)) current = k;
            if (ImGui::BeginCombo(v.label, current >= 0 ? v.items[current] : c.s)) {
                for (int k = 0; k < v.item_count; k++)
                    if (ImGui::Selectable(v.items[k], k == current))
                        snprintf(c.s, sizeof c.s, "%s", v.items[k]);
                ImGui::EndCombo();
            }
        } else {
            ImGui::InputText(v.label, c.s, sizeof c.s);
        }
        break;
    default: break;
    }
    if (v.help && v.help[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", v.help);
}

static void draw_mod_config(size_t index, const ModInfo &info)
{
    ModRowCache *c = mod_rows_of(info.id);
    const int n = mod_config_row_count(index);
    // A changed row count means the cached indices no longer fit, so the values are read again and
    // pending edits are lost.
    if (!c->loaded || c->rows != n) devui_load_mod_rows(index, c);
    int pending = 0;
    const char *group = "";
    for (int r = 0; r < c->rows; r++) {
        ModConfigView v;
        if (!mod_get_config_row(index, (size_t)r, &v)) continue;
        const char *g = v.group ? v.group : "";
        // A heading is drawn when the group differs from that of the row before. Rows with groups
        // "", "A", "A", "B" get two headings, while a group split by another one gets its heading
        // twice.
        if (strcmp(g, group)) {
            group = g;
            ImGui::Separator();
            if (*g) ImGui::TextDisabled("%s", g);
        }
        // Compared before the widget runs, so the buttons appear on the frame after the first
        // edit.
        pending |= differs(v, c->values[(size_t)r]);
        ImGui::PushID(r);
        draw_mod_row(v, c->values[(size_t)r]);
        ImGui::PopID();
    }
    if (!pending) return;
    if (ImGui::Button("Apply")) {
        // Every readable row is sent, not just the changed ones. k advances past readable rows
        // only, which keeps the front of the array dense.
        std::vector<ConfigWrite> edits((size_t)c->rows);
        int k = 0;
        for (int r = 0; r < c->rows; r++) {
            ModConfigView v;
            if (!mod_get_config_row(index, (size_t)r, &v)) continue;
            const ModRowValue &val = c->values[(size_t)r];
            edits[(size_t)k++] = {((const ModConfigRow *)v.row)->key, v.type, val.i, val.d, val.s};
        }
        // The cache isn't reloaded here; the pending state ends once the mod's values read back
        // equal to it.
        if (k > 0 && mod_config_apply(index, k, edits.data()) == 0)
            tindrel_logf(TD_LOG_INFO, TAG, "mod %s: config applied", info.id);
    }
    note_rect("Apply");
    ImGui::SameLine();
    if (ImGui::Button("Revert")) devui_load_mod_rows(index, c);
    note_rect("Revert");
    ImGui::SameLine();
    ImGui::TextDisabled("(pending)");
}

// What a section may change of the GUI outside its own widgets, kept around the run.
struct SectionState {
    ImGuiStyle style;
    float item_width, text_wrap, indent;
};

// Runs a mod's section with the GUI state saved around it, then counts presents with errors. Both
// section kinds share this path; own_window picks the body to run and the counter to use.
void devui_draw_mod_sections(size_t index, const char *mod_id, int own_window, int no_input)
{
    SectionState saved = {ImGui::GetStyle(), 0, 0, 0};
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    if (window) {
        saved.item_width = window->DC.ItemWidth;
        saved.text_wrap = window->DC.TextWrapPos;
        saved.indent = window->DC.Indent.x;
    }
    // Keeps equal labels in different mods from sharing an id.
    ImGui::PushID(mod_id);
    if (own_window)
        mod_ui_window_draw(index, &WIDGETS, no_input);
    else
        mod_draw_status(index, &WIDGETS);
    ImGui::PopID();
    ImGui::GetStyle() = saved.style;
    // The layout fields are put back only if the section ended in the window it started in;
    // otherwise they are left alone.
    if (window && ImGui::GetCurrentWindow() == window) {
        window->DC.ItemWidth = saved.item_width;
        window->DC.TextWrapPos = saved.text_wrap;
        window->DC.Indent.x = saved.indent;
    }
    ModInfo info;
    if (!mod_get_info(index, &info)) return;
    std::vector<int32_t> &counts = own_window ? s_window_errors : s_inline_errors;
    if (counts.size() <= index) counts.resize(index + 1, 0);
    // One drawn present without errors starts the count again: error, error, none, error leaves it
    // at 1. A section that isn't drawn, such as one under a closed tree node, neither adds to the
    // count nor clears it.
    if (!info.imgui_errors) {
        counts[index] = 0;
        return;
    }
    char message[96];
    snprintf(message, sizeof message, "%u refused or left-open call(s)", info.imgui_errors);
    devui_mod_ui_error(mod_id, message);
    // The third such present in a row hands the section to mod_ui_section_refuse. The count then
    // goes back to 0, so another refusal would take three more.
    if (++counts[index] >= 3) {
        mod_ui_section_refuse(index, REFUSAL);
        counts[index] = 0;
    }
}

static int mod_matches(const ModInfo &m)
{
    return !s_ui.filter[0] || contains(m.id, s_ui.filter) || contains(m.name, s_ui.filter);
}

static void mod_tooltip(const ModInfo &m, int locked)
{
    // The checkbox is greyed while the mod is locked, and the flag is what lets the tooltip give
    // the reason then.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    ImGui::Text("%s v%s", m.id, m.version ? m.version : "");
    if (!m.sim_mutative)
        ImGui::TextUnformatted("writes no guest RAM (outside the save modset tag)");
    if (!m.started && !m.enabled)
        ImGui::TextUnformatted("not started yet - enabling runs the mod at the next tick boundary");
    if (m.has_assets)
        ImGui::TextUnformatted("asset overlay: textures/music follow the toggle; level data "
                               "applies at the next level load");
    if (locked) ImGui::TextUnformatted("can't be turned off while you're inside its level");
    if (!m.config_rows && !m.has_ui) ImGui::TextUnformatted("no controls registered");
    if (m.imgui_calls)
        ImGui::Text("ImGui: %llu calls last present", (unsigned long long)m.imgui_calls);
    ImGui::EndTooltip();
}

static void draw_mod_worlds(const ModInfo &m)
{
    static const char *const MODES[2] = {"own slot", "replace donor"};
    const int n = custom_level_count();
    for (int k = 0; k < n; k++) {
        CustomLevelView v;
        // Keeps the levels owned by this mod; a level without an owner is listed under none.
        if (!custom_level_info(k, &v) || !v.owner || strcmp(v.owner, m.id)) continue;
        ImGui::PushID(k);
        ImGui::BeginDisabled(!v.playable || !m.enabled);
        const char *label = v.occupant ? "In slot" : "Warp";
        // The select call runs when the button is pressed. Of its results only -2 is reported to
        // the player, as a toast.
        if (ImGui::Button(label) && custom_level_select_warp(k) == -2)
            toast_post("host", "devui.warp", 0, "%s", custom_level_no_entry_text());
        note_rect(label);
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::TextUnformatted(v.name ? v.name : "");
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            // Five levels make a world and numbering starts at 7: k 0 to 4 show World 7, k 5 to 9
            // show World 8.
            ImGui::Text("Custom World %d - donor level %d", k / 5 + 7, v.donor);
            static const char SHARED[] =
                "time-shares the free level slot (id 65); per-level progress is shared between "
                "custom levels until real extra worlds land";
            ImGui::TextUnformatted(!v.playable  ? "level files not derived yet"
                                   : v.replace ? "serves over its donor level's own entry"
                                               : SHARED);
            ImGui::EndTooltip();
        }
        ImGui::SameLine();
        ImGui::SetNextItemWidth(8 * ImGui::GetFontSize());
        int mode = v.replace ? 1 : 0;
        // mode is an index into MODES, so 1 means replacing the donor. The setter is called only
        // when the selection changes.
        if (ImGui::Combo("##m", &mode, MODES, 2)) custom_level_set_replace(k, mode);
        ImGui::PopID();
    }
}

static int owns_world(const char *id)
{
    const int n = custom_level_count();
    for (int k = 0; k < n; k++) {
        CustomLevelView v;
        if (custom_level_info(k, &v) && v.owner && !strcmp(v.owner, id)) return 1;
    }
    return 0;
}

void devui_draw_mods_panel(void)
{
    const size_t n = mods_count();
    int any = 0;
    for (size_t i = 0; i < n && !any; i++) {
        ModInfo m;
        // The panel disappears entirely when no mod passes the filter.
        any = mod_get_info(i, &m) && mod_matches(m);
    }
    if (!any) return;
    if (s_ui.filter[0] || s_ui.first_frame) ImGui::SetNextItemOpen(true);
    if (!ImGui::CollapsingHeader("Mods", ImGuiTreeNodeFlags_DefaultOpen)) return;
    for (size_t i = 0; i < n; i++) {
        ModInfo m;
        if (!mod_get_info(i, &m) || !mod_matches(m)) continue;
        ImGui::PushID(m.id);
        // An enabled mod can't be switched off from inside its own level, so its checkbox is
        // greyed until the player leaves.
        const int locked = m.enabled && mod_inside_own_level(m.id);
        bool on = m.enabled != 0;
        ImGui::BeginDisabled(locked != 0);
        // This is a request, not the change itself. The box is drawn from m.enabled on each frame,
        // so it shows the state the runtime reports.
        if (ImGui::Checkbox("##en", &on) && mod_toggle_request(m.id, on) == 0)
            tindrel_logf(TD_LOG_INFO, TAG, "mod %s -> %s", m.id, on ? "enabled" : "disabled");
        ImGui::EndDisabled();
        char key[MOD_ID_MAX + 8];
        snprintf(key, sizeof key, "mod:%s", m.id);
        note_rect(key);
        // These words say whether the checkbox can be used, not whether the mod is on.
        note_source(key, locked ? "disabled" : "enabled");
        mod_tooltip(m, locked);
        ImGui::SameLine();
        const int world = owns_world(m.id);
        const char *name = m.name && m.name[0] ? m.name : m.id;
        // Only an enabled mod with levels, config rows or a section gets a tree node; the others
        // show just the name, dimmed when the mod is off.
        if (m.enabled && (world || m.config_rows || m.has_ui)) {
            if (s_ui.first_frame) ImGui::SetNextItemOpen(true);
            if (ImGui::TreeNode("##node", "%s", name)) {
                if (m.config_rows) draw_mod_config(i, m);
                if (m.has_ui) devui_draw_mod_sections(i, m.id, 0, 0);
                if (world) draw_mod_worlds(m);
                ImGui::TreePop();
            }
        } else if (m.enabled) {
            ImGui::TextUnformatted(name);
        } else {
            ImGui::TextDisabled("%s", name);
        }
        ImGui::PopID();
    }
}

// Step 5's own windows: each enabled mod whose section asks for one, under its id, taking no
// input while the overlay is hidden.
static void draw_mod_windows(void)
{
    // Called whether the overlay is shown or not, but mod windows stay away while the menu is
    // open.
    if (mods_ui_window_count() <= 0 || menu_is_open()) return;
    const size_t n = mods_count();
    for (size_t i = 0; i < n; i++) {
        ModInfo m;
        if (mod_get_info(i, &m) && m.enabled && m.own_window)
            devui_draw_mod_sections(i, m.id, 1, !s_shown);
    }
}

static void draw_main_window(void)
{
    const ImGuiIO &io = ImGui::GetIO();
    // FirstUseEver applies when the layout file has no entry for this window, so a position the
    // user chose is kept.
    ImGui::SetNextWindowPos(ImVec2(24, 24), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(540, io.DisplaySize.y - 96), ImGuiCond_FirstUseEver);
    if (s_ui.first_frame) ImGui::SetNextWindowCollapsed(false);
    bool open = true;
    if (!ImGui::Begin("tindrel config", &open)) {
        // End must be called even when Begin returns false for a collapsed window. The close
        // button is checked on this path too.
        ImGui::End();
        if (!open) s_shown = 0;
        return;
    }
    bool live = s_ui.live_only != 0;
    if (ImGui::Checkbox("live editable only", &live)) s_ui.live_only = live;
    note_rect("live editable only");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 60);
    ImGui::InputText("filter", s_ui.filter, sizeof s_ui.filter);
    note_rect("filter");
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Live rows apply immediately; grayed rows need a restart. Right-click "
                          "a row to copy it as a CLI flag / env line.");
    int n = 0;
    KnobRow *t = knob_table(&n);
    draw_buttons(t, n);
    int mods_drawn = 0;
    for (int from = 0; from < n;) {
        int to = from + 1;
        // Groups neighbouring rows of equal section name. The table must keep a section's rows
        // together, or its header appears twice; a row without a section forms a group of its own.
        while (to < n && t[to].section && t[from].section && !strcmp(t[to].section, t[from].section))
            to++;
        // The Mods panel goes just ahead of the Debug section, or at the end if the table has
        // none.
        if (!mods_drawn && t[from].section && !strcmp(t[from].section, "Debug")) {
            devui_draw_mods_panel();
            mods_drawn = 1;
        }
        draw_section(t, from, to);
        from = to;
    }
    if (!mods_drawn) devui_draw_mods_panel();
    ImGui::End();
    if (!open) s_shown = 0;
}

// Steps 3, 5 and 7 of a drawn frame, between the back ends' new frame and the recording.
static void run_frame(void)
{
    if (s_shown && !s_ui.pacing_refreshed) {
        s_ui.pacing_refreshed = 1;
        knob_refresh_pacing();
    }
    // Cleared at the start, so between frames the test lookups see the widgets of the frame drawn
    // last.
    s_ui.rect_count = 0;
    ImGui::NewFrame();
    if (s_shown) draw_main_window();
    draw_mod_windows();
    if (fillpick_on() && s_ui.fillpick_draw) s_ui.fillpick_draw();
    s_ui.first_frame = 0;
    ImGui::Render();
    const ImGuiIO &io = ImGui::GetIO();
    // Read once, because another thread may hide the overlay in between and the three flags should
    // agree on one state.
    const int shown = s_shown;
    s_want_keyboard.store(shown && (io.WantCaptureKeyboard || io.WantTextInput));
    s_want_text.store(shown && io.WantTextInput);
    // WantCaptureMouse is also true over a mod's window, so the second test keeps a hidden overlay
    // from claiming the mouse unless the picker is on.
    s_want_mouse.store(io.WantCaptureMouse && (shown || fillpick_on()));
}

static void start_context(void)
{
    s_ui.inject_given = devui_parse_inject_mouse(env_switch_text(ENV_DEVUI_INJECT_MOUSE),
                                                 &s_ui.inject_x, &s_ui.inject_y);
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsDark();
    ImGui::GetStyle().Alpha = 1.0f;
    ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w = 0.96f;
    // Options set after this point don't reach the knobs through this call, so
    // devui_set_host_options belongs before either init function.
    if (s_ui.host) knob_sync_from_options(s_ui.host);
}

// Sets up a context without window or renderer, for devui_frame_headless. devui_attach_headless
// can add a renderer afterwards, which devui_draw needs. Calling it when already set up changes
// nothing and returns 1.
int devui_init_headless(int w, int h)
{
    if (s_ready) return 1;
    start_context();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2((float)w, (float)h);
    // Without a back end each named key is its own index in io.KeysDown.
    for (int k = 0; k < ImGuiKey_COUNT; k++) io.KeyMap[k] = k;
    unsigned char *px = nullptr;
    int tw = 0, th = 0;
    // Called for its side effect of building the font atlas, without which ImGui::NewFrame
    // asserts. The pixels themselves aren't used here.
    io.Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
    s_ready = 1;
    if (devui_open_at_boot(s_ui.host)) s_shown = s_ui.first_frame = 1;
    return 1;
}

// Accepts exactly "x,y" with optional signs and no spaces: "12,-5" gives 12 and -5, while "12, 5"
// and "12,5x" return 0. Both outputs are left untouched on failure.
int devui_parse_inject_mouse(const char *text, int32_t *x, int32_t *y)
{
    if (!text) return 0;
    auto number = [](const char *&p, int32_t *out) {
        const char *start = p;
        if (*p == '-' || *p == '+') p++;
        if (*p < '0' || *p > '9') return 0;
        int64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Checked after each digit, so v stays far below the int64_t limit however long the
            // number is. The limit is on the magnitude, which means -2147483648 is refused as
            // well.
            if (v > INT32_MAX) return 0;
        }
        *out = (int32_t)(*start == '-' ? -v : v);
        return 1;
    };
    const char *p = text;
    int32_t a, b;
    if (!number(p, &a) || *p++ != ',' || !number(p, &b) || *p) return 0;
    *x = a;
    *y = b;
    return 1;
}

// "tindrel-devui.ini" beside the program in portable mode, else beside the per-user
// tindrel.toml (an installed program's folder is not writable).
static void ini_path(char *buf, size_t size)
{
    char dir[DEVUI_PATH_MAX];
    // An empty result marks failure; devui_init then sets no file name and the layout isn't saved.
    buf[0] = 0;
    const int found = paths_portable() ? paths_exe_dir(dir, sizeof dir) == 0
                                       : paths_user_config_base(dir, sizeof dir, 1) == 0;
    if (found) paths_join(buf, size, dir, "tindrel-devui.ini");
}

// Sets up the context, then the SDL back end, then the renderer, and undoes the finished steps in
// reverse when a later one fails. Returns 1 if the overlay is usable, including when it was
// already set up.
int devui_init(rhi_device *dev, SDL_Window *window)
{
    if (s_ready) return 1;
    rhi_imgui_info info;
    if (!dev || !window) return 0; // a headless run has no overlay
    if (!rhi_imgui_init_info(dev, &info)) {
        tindrel_logf(TD_LOG_WARN, TAG, "no windowed device; the dev config overlay is off");
        return 0;
    }
    start_context();
    ImGuiIO &io = ImGui::GetIO();
    ini_path(s_ui.ini_path, sizeof s_ui.ini_path);
    io.IniFilename = s_ui.ini_path[0] ? s_ui.ini_path : nullptr;
    if (!ImGui_ImplSDL2_InitForVulkan(window)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "the GUI's SDL back end failed; the overlay is off");
        ImGui::DestroyContext();
        return 0;
    }
    if (!devui_render_init(dev)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "the GUI's renderer failed; the overlay is off");
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        return 0;
    }
    s_ui.dev = dev;
    s_ui.window = window;
    // Set after everything above has succeeded, because the other entry points, called from other
    // threads, use this flag as their gate.
    s_ready = 1;
    const int open = devui_open_at_boot(s_ui.host);
    if (open) s_shown = s_ui.first_frame = 1;
    tindrel_logf(TD_LOG_INFO, TAG, "dev config overlay ready (M toggles)%s",
                 open ? " — open at boot (--devui-open)" : "");
    return 1;
}

// Needs devui_init_headless first and refuses a windowed set-up. Recording the device matters
// because devui_draw skips frames for a device other than s_ui.dev.
int devui_attach_headless(rhi_device *dev)
{
    if (!s_ready || s_ui.window || !devui_render_init(dev)) return 0;
    s_ui.dev = dev;
    return 1;
}

// Step 4's pointer: the injected position; else the script's latest window position; else
// none while the mouse may not be read.
static void override_pointer(void)
{
    ImGuiIO &io = ImGui::GetIO();
    const UiHostOps *host = ui_host();
    if (s_ui.inject_given) {
        io.MousePos = ImVec2((float)s_ui.inject_x, (float)s_ui.inject_y);
    } else if (host->input_mouse_inject_active()) {
        float x, y, scale;
        host->input_snapshot_mouse(&x, &y, &scale);
        io.MousePos = ImVec2(x, y);
    } else if (!host->input_mouse_usable()) {
        // ImGui reads -FLT_MAX as "no mouse", so nothing is hovered.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
}

// Per-frame entry on the recording thread: drains the event ring, decides whether a frame is
// wanted, then builds and records it.
void devui_draw(rhi_device *dev)
{
    if (!s_ready) return;
    // Pairs with the producer's release, so each event up to w is completely written. Events
    // queued after this load wait for the next call.
    const uint32_t w = s_write.load(std::memory_order_acquire);
    for (uint32_t r = s_read.load(std::memory_order_relaxed); r != w;
         r = (r + 1) % DEVUI_EVENT_SLOTS)
        if (s_ui.window) ImGui_ImplSDL2_ProcessEvent(&s_ring[r]);
    s_read.store(w, std::memory_order_release);
    // The capture flags are cleared when no frame is drawn; otherwise the answers of the last
    // drawn frame would keep holding input back from the game.
    if (!devui_wants_frame() || dev != s_ui.dev || !rhi_frame_active(dev)) {
        s_want_keyboard.store(0);
        s_want_text.store(0);
        s_want_mouse.store(0);
        return;
    }
    ImGuiIO &io = ImGui::GetIO();
    // While the overlay is hidden, the flag stops ImGui's back end from changing the mouse cursor.
    if (s_shown)
        io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    else
        io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    if (s_ui.window)
        ImGui_ImplSDL2_NewFrame();
    else
        io.DeltaTime = 1.0f / 60.0f;
    // Must come after the back end's new frame, which may set the pointer itself, and before
    // ImGui::NewFrame inside run_frame, which reads it.
    override_pointer();
    run_frame();
    devui_render_draw(dev, ImGui::GetDrawData());
}

void devui_load_ini_headless(const char *data, size_t size)
{
    // The loader reads a size of 0 as "up to a terminating zero", which a file's bytes lack.
    if (s_ready && data && size) ImGui::LoadIniSettingsFromMemory(data, size);
}

// Builds a frame without recording it. Queued events are discarded, and a dt of zero or less
// becomes 1/60 second, since ImGui expects time to advance between frames.
void devui_frame_headless(float dt)
{
    if (!s_ready) return;
    s_read.store(s_write.load(std::memory_order_acquire), std::memory_order_release);
    ImGui::GetIO().DeltaTime = dt > 0 ? dt : 1.0f / 60.0f;
    run_frame();
}

void devui_shutdown(void)
{
    if (!s_ready) return;
    // Cleared first, so the entry points on other threads stop treating the overlay as ready
    // before its parts go away.
    s_ready = 0;
    // The reverse of the set-up order: the renderer and the SDL back end keep their state in the
    // context, so it is destroyed last.
    devui_render_shutdown(s_ui.dev);
    if (s_ui.window) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    // The host options and the picker's callbacks come from setters, not from init, so they are
    // carried across the reset for a later set-up.
    const HostOptions *host = s_ui.host;
    int (*fillpick)(void) = s_ui.fillpick_active;
    void (*fillpick_draw)(void) = s_ui.fillpick_draw;
    s_ui = Devui{};
    s_shown = 0;
    s_ui.host = host;
    s_ui.fillpick_active = fillpick;
    s_ui.fillpick_draw = fillpick_draw;
    s_ui.live_only = 1;
    s_ui.latch_row = -1;
    s_write.store(0);
    s_read.store(0);
    s_drops.store(0);
    s_want_keyboard.store(0);
    s_want_text.store(0);
    s_want_mouse.store(0);
}
