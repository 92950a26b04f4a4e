// core/ui/devui.cpp: the developer config overlay: its state, the event queue, the capture
// flags and the main window over the settings table.
#include "core/ui/devui.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/config.h"
#include "core/host/settings/knob.h"
#include "sdk/tindrel_mod_ui.h"
#include <SDL_events.h>
#include <cstdarg>
#include <imgui.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

static const char TAG[] = "devui";

enum { TEST_RECTS = 128, FILTER_MAX = 128 };

struct TestRect {
    char name[64];
    float r[4];
    char text[64];          // the source column's words, for a row
};

struct Devui {              // recording thread unless noted
    int ready, shown, first_frame;
    const HostOptions *host;
    char ini_path[DEVUI_PATH_MAX];
    char status[DEVUI_STATUS_MAX];
    int live_only;
    char filter[FILTER_MAX];
    int pacing_refreshed;
    int latch_row;          // the integer row being typed into, -1 none
    int latch_value;
    int (*fillpick_active)(void);
    void (*fillpick_draw)(void); // the picker's crosshair and inspector, while it is on
    TestRect rects[TEST_RECTS];
    int rect_count;
};
static Devui s_ui = {0, 0, 0, nullptr, {}, {}, 1, {}, 0, -1, 0, nullptr, {}, 0};

// Single producer (the main thread) and single consumer (the recording thread).
static SDL_Event s_ring[DEVUI_EVENT_SLOTS];
static std::atomic<uint32_t> s_write{0}, s_read{0}, s_drops{0};
// Written each drawn frame, read anywhere.
static std::atomic<int> s_want_keyboard{0}, s_want_text{0}, s_want_mouse{0};

static int fillpick_on(void) { return s_ui.fillpick_active && s_ui.fillpick_active(); }

void devui_set_host_options(const HostOptions *o) { s_ui.host = o; }
void devui_set_fillpick_query(int (*active)(void)) { s_ui.fillpick_active = active; }
void devui_set_fillpick_draw(void (*draw)(void)) { s_ui.fillpick_draw = draw; }

int devui_open_at_boot(const HostOptions *o)
{
    if (o && o->devui_open >= 0) return o->devui_open != 0;
    return env_switch_on(ENV_DEVUI_OPEN);
}

int devui_ready(void) { return s_ui.ready; }
int devui_is_open(void) { return s_ui.ready && s_ui.shown; }

int devui_toggle(void)
{
    if (!s_ui.ready) return 0;
    s_ui.shown = !s_ui.shown;
    return s_ui.shown;
}

void devui_close(void) { s_ui.shown = 0; }

void devui_queue_event(const SDL_Event *ev)
{
    if (!s_ui.ready || !ev) return;
    const uint32_t w = s_write.load(std::memory_order_relaxed);
    const uint32_t next = (w + 1) % DEVUI_EVENT_SLOTS;
    if (next == s_read.load(std::memory_order_acquire)) {
        const uint32_t n = s_drops.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 256 == 1) tindrel_logf(TD_LOG_WARN, TAG, "event queue full; dropped %u", n);
        return;
    }
    s_ring[w] = *ev;
    s_write.store(next, std::memory_order_release);
}

int devui_queued_events(void)
{
    const uint32_t w = s_write.load(), r = s_read.load();
    return (int)((w + DEVUI_EVENT_SLOTS - r) % DEVUI_EVENT_SLOTS);
}

int devui_wants_keyboard(void) { return devui_is_open() ? s_want_keyboard.load() : 0; }
int devui_wants_text_input(void) { return devui_is_open() ? s_want_text.load() : 0; }

int devui_wants_mouse(void)
{
    return s_ui.ready && (s_ui.shown || fillpick_on()) ? s_want_mouse.load() : 0;
}

int devui_wants_frame(void) { return s_ui.ready && (s_ui.shown || fillpick_on()); }

const char *devui_status_line(void) { return s_ui.status; }

// ---- the widgets handed to mod sections ----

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

static int32_t devui_ui_button(const char *label) { return ImGui::Button(label ? label : "##"); }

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
    if (!current || !items || count <= 0) return 0;
    int c = *current;
    const bool hit = ImGui::Combo(label ? label : "##", &c, const_cast<const char **>(items), count);
    if (hit) *current = c;
    return hit;
}

static int32_t devui_ui_input_text(const char *label, char *buf, int32_t size)
{
    if (!buf || size <= 0) return 0;
    return ImGui::InputText(label ? label : "##", buf, (size_t)size);
}

static void devui_ui_separator(void) { ImGui::Separator(); }
static void devui_ui_same_line(void) { ImGui::SameLine(); }

static void devui_ui_tooltip(const char *text)
{
    if (text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

static int32_t devui_ui_shown(void) { return s_ui.shown; }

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

static void note_source(const char *key, const char *words)
{
    for (int i = s_ui.rect_count - 1; i >= 0; i--)
        if (!strcmp(s_ui.rects[i].name, key)) {
            snprintf(s_ui.rects[i].text, sizeof s_ui.rects[i].text, "%s", words);
            return;
        }
}

const char *devui_test_source(const char *key)
{
    for (int i = 0; i < s_ui.rect_count; i++)
        if (!strcmp(s_ui.rects[i].name, key)) return s_ui.rects[i].text;
    return nullptr;
}

int devui_test_rect(const char *name, float out[4])
{
    for (int i = 0; i < s_ui.rect_count; i++)
        if (!strcmp(s_ui.rects[i].name, name)) {
            memcpy(out, s_ui.rects[i].r, sizeof s_ui.rects[i].r);
            return 1;
        }
    return 0;
}

static double live_value(const KnobRow *r) { return r->get ? r->get(r) : r->value; }

static int edited(const KnobRow *r)
{
    if (r->kind > KNOB_ENUM) return 0;
    return live_value(r) != r->start_value;
}

static int contains(const char *hay, const char *needle)
{
    if (!hay) return 0;
    const size_t n = strlen(needle);
    for (const char *p = hay; *p; p++)
        if (!strncasecmp(p, needle, n)) return 1;
    return 0;
}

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

static int apply(KnobRow *r, double v) { return r->set ? r->set(r, v) : -1; }

static void draw_name(KnobRow *r)
{
    ImGui::TextUnformatted(r->label ? r->label : r->key);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
        if (r->help) ImGui::TextUnformatted(r->help);
        if (r->flag) ImGui::Text("flag: %s", r->flag);
        if (r->env) ImGui::Text("env:  %s", r->env);
        if (r->restart) ImGui::TextUnformatted("restart to apply");
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    if (ImGui::BeginPopupContextItem("##ctx")) {
        char v[KNOB_TEXT_MAX], line[KNOB_TEXT_MAX * 2];
        if (!r->restart && r->set && r->kind != KNOB_ACTION) {
            const bool hit = ImGui::MenuItem("Reset to boot value");
            note_rect("Reset to boot value");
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

static void draw_value(KnobRow *r, int index)
{
    ImGui::SetNextItemWidth(-FLT_MIN);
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
        int v = s_ui.latch_row == index ? s_ui.latch_value : (int)lround(cur);
        if (ImGui::InputInt("##v", &v, 1, 100)) {
            s_ui.latch_row = index;
            s_ui.latch_value = v;
        }
        note_rect(r->key);
        if (s_ui.latch_row == index && !ImGui::IsItemActive()) {
            s_ui.latch_row = -1;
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
            if (ImGui::Checkbox(r->zero_label, &b)) apply(r, b ? 0.0 : r->min);
            ImGui::SameLine();
            ImGui::SetNextItemWidth(-FLT_MIN);
        }
        float f = (float)cur;
        ImGui::BeginDisabled(r->zero_label && off);
        if (ImGui::SliderFloat("##v", &f, r->min, r->max, "%.2f") && apply(r, f) == 0)
            tindrel_logf(TD_LOG_INFO, TAG, "%s = %.3f", r->key, f);
        note_rect(r->key);
        ImGui::EndDisabled();
        break;
    }
    case KNOB_ENUM: {
        int c = (int)lround(cur);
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
        knob_format_value(r, buf, sizeof buf);
        const bool writable = r->set_text && !r->restart;
        ImGui::InputText("##v", buf, sizeof buf, writable ? 0 : ImGuiInputTextFlags_ReadOnly);
        note_rect(r->key);
        if (writable && ImGui::IsItemDeactivatedAfterEdit() && r->set_text(r, buf) == 0)
            tindrel_logf(TD_LOG_INFO, TAG, "%s = %s", r->key, buf);
        break;
    }
    }
    ImGui::EndDisabled();
}

static void draw_source(const KnobRow *r)
{
    char words[64];
    const int is_edited = r->kind != KNOB_STRING && r->kind != KNOB_ACTION && edited(r);
    int n = snprintf(words, sizeof words, "%s", is_edited ? "edited" : origin_word(r));
    if (is_edited) ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.3f, 1.0f), "edited");
    else ImGui::TextUnformatted(origin_word(r));
    if (r->restart) {
        ImGui::SameLine();
        ImGui::TextDisabled("(restart)");
        n += snprintf(words + n, sizeof words - n, " (restart)");
    }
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
    if (r->key) note_source(r->key, words);
}

static void draw_section(KnobRow *t, int from, int to)
{
    int any = 0;
    for (int i = from; i < to && !any; i++) any = row_visible(&t[i]);
    if (!any) return;
    const char *name = t[from].section ? t[from].section : "";
    if (*s_ui.filter) ImGui::SetNextItemOpen(true);
    const int closed = !strcmp(name, "Debug");
    if (!ImGui::CollapsingHeader(name, closed ? 0 : ImGuiTreeNodeFlags_DefaultOpen)) return;
    char id[96];
    snprintf(id, sizeof id, "##t_%s", name);
    if (!ImGui::BeginTable(id, 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp))
        return;
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.42f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.42f);
    ImGui::TableSetupColumn("source", ImGuiTableColumnFlags_WidthStretch, 0.16f);
    ImGui::TableHeadersRow();
    for (int i = from; i < to; i++) {
        KnobRow *r = &t[i];
        if (!row_visible(r)) continue;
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
    if (*s_ui.status) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", s_ui.status);
    }
}

static void draw_main_window(void)
{
    const ImGuiIO &io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(24, 24), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(540, io.DisplaySize.y - 96), ImGuiCond_FirstUseEver);
    if (s_ui.first_frame) ImGui::SetNextWindowCollapsed(false);
    bool open = true;
    if (!ImGui::Begin("tindrel config", &open)) {
        ImGui::End();
        if (!open) s_ui.shown = 0;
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
    for (int from = 0; from < n;) {
        int to = from + 1;
        while (to < n && t[to].section && t[from].section && !strcmp(t[to].section, t[from].section))
            to++;
        draw_section(t, from, to);
        from = to;
    }
    ImGui::End();
    if (!open) s_ui.shown = 0;
}

// Steps 3, 5 and 7 of a drawn frame, between the back ends' new frame and the recording.
static void run_frame(void)
{
    if (s_ui.shown && !s_ui.pacing_refreshed) {
        s_ui.pacing_refreshed = 1;
        knob_refresh_pacing();
    }
    s_ui.rect_count = 0;
    ImGui::NewFrame();
    if (s_ui.shown) draw_main_window();
    if (fillpick_on() && s_ui.fillpick_draw) s_ui.fillpick_draw();
    s_ui.first_frame = 0;
    ImGui::Render();
    const ImGuiIO &io = ImGui::GetIO();
    const int shown = s_ui.shown;
    s_want_keyboard.store(shown && (io.WantCaptureKeyboard || io.WantTextInput));
    s_want_text.store(shown && io.WantTextInput);
    s_want_mouse.store(io.WantCaptureMouse && (shown || fillpick_on()));
}

static void start_context(void)
{
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui::StyleColorsDark();
    ImGui::GetStyle().Alpha = 1.0f;
    ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w = 0.96f;
    if (s_ui.host) knob_sync_from_options(s_ui.host);
}

int devui_init_headless(int w, int h)
{
    if (s_ui.ready) return 1;
    start_context();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2((float)w, (float)h);
    // Without a back end each named key is its own index in io.KeysDown.
    for (int k = 0; k < ImGuiKey_COUNT; k++) io.KeyMap[k] = k;
    unsigned char *px = nullptr;
    int tw = 0, th = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
    s_ui.ready = 1;
    if (devui_open_at_boot(s_ui.host)) s_ui.shown = s_ui.first_frame = 1;
    return 1;
}

void devui_load_ini_headless(const char *data, size_t size)
{
    // The loader reads a size of 0 as "up to a terminating zero", which a file's bytes lack.
    if (s_ui.ready && data && size) ImGui::LoadIniSettingsFromMemory(data, size);
}

void devui_frame_headless(float dt)
{
    if (!s_ui.ready) return;
    s_read.store(s_write.load(std::memory_order_acquire), std::memory_order_release);
    ImGui::GetIO().DeltaTime = dt > 0 ? dt : 1.0f / 60.0f;
    run_frame();
}

void devui_shutdown(void)
{
    if (!s_ui.ready) return;
    ImGui::DestroyContext();
    const HostOptions *host = s_ui.host;
    int (*fillpick)(void) = s_ui.fillpick_active;
    void (*fillpick_draw)(void) = s_ui.fillpick_draw;
    s_ui = Devui{};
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
