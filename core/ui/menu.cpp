// core/ui/menu.cpp: the settings menu's rows, cursor, applies and pointer handler.
#include "core/ui/menu.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/host/settings/config.h"
#include "core/host/settings/knob.h"
#include "core/ui/freecam.h"
#include "core/ui/toast.h"
#include "core/ui/ui_host.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "menu";

struct MenuRowInfo {
    const char *label;
    const char *key;
};
static const MenuRowInfo ROWS[MENU_ROWS] = {
    {"DISPLAY", "menu.display"},   {"ASPECT", "menu.aspect"},     {"FPS", "menu.fps"},
    {"FOV", "menu.fov"},           {"SHOW FPS", "menu.showfps"},  {"VSYNC", "menu.vsync"},
    {"SSAA", "menu.ssaa"},         {"WOBBLE", "menu.wobble"},     {"PIXELATION", "menu.pixelation"},
    {"TEXTURES", "menu.texmap"},   {"DITHER", "menu.dither"},     {"LOD", "menu.lod"},
    {"FREECAM", "menu.freecam"},   {"SETTINGS", "menu.settings"}, {"EXIT GAME", "menu.quit"},
};

struct AspectChoice {
    const char *label;
    float ratio;
};
static const AspectChoice ASPECTS[] = {{"AUTO", 0.0f},        {"4:3", 4.0f / 3.0f},
                                       {"16:10", 1.6f},       {"16:9", 16.0f / 9.0f},
                                       {"21:9", 7.0f / 3.0f}, {"32:9", 32.0f / 9.0f}};
static const char *const SSAA_LABELS[] = {"OFF", "2X", "3X", "4X"};
static const int SSAA_FACTORS[] = {1, 2, 3, 4};
static const char *const PIXELATION_LABELS[] = {"OFF", "1X", "2X", "4X", "8X", "16X"};
static const int PIXELATION_VALUES[] = {0, 1, 2, 4, 8, 16};
enum { ASPECT_COUNT = 6, FOV_COUNT = 19, SSAA_COUNT = 4, PIXELATION_COUNT = 6 };

// Model fields are written on the simulation thread; the builder's thread reads them.
struct MenuState {
    std::atomic<int> open{0};
    std::atomic<int> cursor{0};
    std::atomic<int> index[MENU_ROWS] = {0, 0, 0, 0, 1, 1}; // rows 1..12; show-FPS and vsync on
    std::atomic<int> fog{1};
    std::atomic<int> exit_arm{0};          // 0, 1 armed, 2 exit requested
    std::atomic<int> settings_result{0};   // 0 idle, -1 failed, -2 cleared, n saved
    int settings_choice = 0;
    int fps[MENU_FPS_MAX] = {};
    std::atomic<int> fps_count{0};
    uint64_t clicks[5] = {};
    int64_t wheel = 0;
    float last_x = -1.0f, last_y = -1.0f;
    std::atomic<float> close_rect[4] = {};
    std::atomic<int> close_hover{0};
    std::atomic<float> value_height{0.0f};
    std::atomic<uint32_t> blink{0};
};
static MenuState s_menu;

void menu_reset(void)
{
    s_menu.open = 0;
    s_menu.cursor = 0;
    for (int i = 0; i < MENU_ROWS; i++)
        s_menu.index[i] = i == MENU_ROW_SHOWFPS || i == MENU_ROW_VSYNC ? 1 : 0;
    s_menu.fog = 1;
    s_menu.exit_arm = 0;
    s_menu.settings_result = 0;
    s_menu.settings_choice = 0;
    memset(s_menu.fps, 0, sizeof s_menu.fps);
    s_menu.fps_count = 0;
    memset(s_menu.clicks, 0, sizeof s_menu.clicks);
    s_menu.wheel = 0;
    s_menu.last_x = s_menu.last_y = -1.0f;
    for (std::atomic<float> &c : s_menu.close_rect) c = 0.0f;
    s_menu.close_hover = 0;
    s_menu.value_height = 0.0f;
    s_menu.blink = 0;
}

static int choice_count(int row)
{
    switch (row) {
    case MENU_ROW_ASPECT: return ASPECT_COUNT;
    case MENU_ROW_FPS: return s_menu.fps_count;
    case MENU_ROW_FOV: return FOV_COUNT;
    case MENU_ROW_SSAA: return SSAA_COUNT;
    case MENU_ROW_PIXELATION: return PIXELATION_COUNT;
    default: return 2;
    }
}

// The first of the values nearest to v.
static int nearest_int(const int *values, int count, double v)
{
    int best = 0;
    for (int i = 1; i < count; i++)
        if (fabs(values[i] - v) < fabs(values[best] - v)) best = i;
    return best;
}

// ---- values ----

static const char *flag_text(int row, int on)
{
    switch (row) {
    case MENU_ROW_TEXTURES: return on ? "AFFINE" : "CORRECT";
    case MENU_ROW_DITHER: return on ? "15-BIT" : "OFF";
    case MENU_ROW_LOD: return on ? "EXTENDED" : "ORIGINAL";
    default: return on ? "ON" : "OFF";
    }
}

void menu_row_value_text(int row, char *buf, size_t size)
{
    if (!buf || size == 0) return;
    buf[0] = 0;
    if (row < 0 || row >= MENU_ROWS) return;
    const KnobServices *k = knob_services();
    const int i = s_menu.index[row];
    switch (row) {
    case MENU_ROW_DISPLAY:
        snprintf(buf, size, "%s", k->native_is_fullscreen() ? "FULLSCREEN" : "WINDOWED");
        break;
    case MENU_ROW_ASPECT: snprintf(buf, size, "%s", ASPECTS[i].label); break;
    case MENU_ROW_FPS:
        if (i >= s_menu.fps_count) break;
        if (s_menu.fps[i] > 999999) snprintf(buf, size, "UNLIMITED");
        else snprintf(buf, size, "%d", s_menu.fps[i]);
        break;
    case MENU_ROW_FOV:
        if (i == 0) {
            snprintf(buf, size, "DEFAULT");
        } else {
            float v = 0, h = 0;
            k->native_effective_fov(&v, &h);
            snprintf(buf, size, "%.0fV %.0fH", v, h);
        }
        break;
    case MENU_ROW_SSAA: snprintf(buf, size, "%s", SSAA_LABELS[i]); break;
    case MENU_ROW_PIXELATION: snprintf(buf, size, "%s", PIXELATION_LABELS[i]); break;
    case MENU_ROW_SETTINGS: {
        const int r = s_menu.settings_result;
        if (r == 0) snprintf(buf, size, "SAVE");
        else if (r == -1) snprintf(buf, size, "FAILED");
        else if (r == -2) snprintf(buf, size, "CLEARED");
        else snprintf(buf, size, "SAVED %d", r);
        break;
    }
    case MENU_ROW_EXIT: break;
    default: snprintf(buf, size, "%s", flag_text(row, i)); break;
    }
}

void menu_row_value(int row, char *buf, size_t size) { menu_row_value_text(row, buf, size); }

const char *menu_title(void) { return "SETTINGS"; }

const char *menu_row_label(int row)
{
    if (row < 0 || row >= MENU_ROWS) return "";
    if (row == MENU_ROW_EXIT && s_menu.exit_arm == 1) return "REALLY EXIT?";
    return ROWS[row].label;
}

int menu_row_is_exit(int row) { return row == MENU_ROW_EXIT; }

static void log_row(const char *what, int row)
{
    char value[16];
    menu_row_value_text(row, value, sizeof value);
    tindrel_logf(TD_LOG_INFO, TAG, "%s: [%s] = %s", what, menu_row_label(row), value);
}

void menu_row_toast(int row)
{
    if (row < 0 || row >= MENU_ROWS) return;
    char value[16];
    menu_row_value_text(row, value, sizeof value);
    if (value[0]) toast_post("host", ROWS[row].key, 0, "%s: %s", menu_row_label(row), value);
    else toast_post("host", ROWS[row].key, 0, "%s", menu_row_label(row));
}

// ---- start ----

static void build_fps_list(int r)
{
    const int n = r > 60 ? r : 60;
    int count = 0;
    s_menu.fps[count++] = 30;
    s_menu.fps[count++] = 60;
    if (r > 120)
        for (int v = 120; v < n && count < MENU_FPS_MAX; v += 60) s_menu.fps[count++] = v;
    if (r > 60 && count < MENU_FPS_MAX) s_menu.fps[count++] = r;
    if (count < MENU_FPS_MAX) s_menu.fps[count++] = MENU_FPS_UNLIMITED;
    s_menu.fps_count = count;
}

void menu_init_from_options(const HostOptions *o, int refresh_hz)
{
    const KnobServices *k = knob_services();
    build_fps_list(refresh_hz > 0 ? refresh_hz : 60);
    const float aspect = o ? o->aspect : 0.0f, fov = o ? o->fov : 0.0f;
    int a = 0;
    if (aspect > 0) {
        a = 1;
        for (int i = 2; i < ASPECT_COUNT; i++)
            if (fabsf(ASPECTS[i].ratio - aspect) < fabsf(ASPECTS[a].ratio - aspect)) a = i;
    }
    s_menu.index[MENU_ROW_ASPECT] = a;
    int f = 0;
    if (fov > 0) {
        f = (int)((fov - 30) / 5 + 0.5f) + 1;
        f = f < 1 ? 1 : f > 18 ? 18 : f;
    }
    s_menu.index[MENU_ROW_FOV] = f;
    const int fps = k->render_fps();
    s_menu.index[MENU_ROW_FPS] = nearest_int(s_menu.fps, s_menu.fps_count, fps > 0 ? fps : 30);
    s_menu.index[MENU_ROW_VSYNC] = o && o->vsync ? 1 : 0;
    s_menu.index[MENU_ROW_SHOWFPS] = o && o->perf_stats ? 1 : 0;
    const int ssaa = o && o->ssaa > 0 ? o->ssaa : 1;
    s_menu.index[MENU_ROW_SSAA] = nearest_int(SSAA_FACTORS, SSAA_COUNT, ssaa);
    s_menu.index[MENU_ROW_WOBBLE] = k->native_get_vertex_precision() != 0;
    s_menu.index[MENU_ROW_PIXELATION] =
        nearest_int(PIXELATION_VALUES, PIXELATION_COUNT, k->native_get_raster_quantize());
    s_menu.index[MENU_ROW_TEXTURES] = k->native_get_texture_mapping() != 0;
    s_menu.index[MENU_ROW_DITHER] = o && o->dither ? 1 : 0;
    s_menu.index[MENU_ROW_LOD] = o && o->lod == 1 ? 1 : 0;
    s_menu.fog = k->nolod_fog_on() != 0;
    s_menu.cursor = 0;
}

// ---- model ----

int menu_is_open(void) { return s_menu.open; }
int menu_cursor_row(void) { return s_menu.cursor; }

void menu_sample_input(void)
{
    const UiHostOps *h = ui_host();
    for (int b = 0; b < 5; b++) s_menu.clicks[b] = h->input_mouse_clicks(b);
    s_menu.wheel = h->input_mouse_wheel();
    float x = 0, y = 0, s = 0;
    h->input_snapshot_mouse(&x, &y, &s);
    s_menu.last_x = x;
    s_menu.last_y = y;
}

int menu_toggle(void)
{
    if (s_menu.open) {
        s_menu.open = 0;
        s_menu.close_hover = 0;
        tindrel_logf(TD_LOG_INFO, TAG, "%s", "closed");
        return 0;
    }
    const KnobServices *k = knob_services();
    s_menu.index[MENU_ROW_SHOWFPS] = k->native_perf_stats_on() != 0;
    s_menu.index[MENU_ROW_WOBBLE] = k->native_get_vertex_precision() != 0;
    s_menu.index[MENU_ROW_PIXELATION] =
        nearest_int(PIXELATION_VALUES, PIXELATION_COUNT, k->native_get_raster_quantize());
    s_menu.index[MENU_ROW_TEXTURES] = k->native_get_texture_mapping() != 0;
    s_menu.index[MENU_ROW_DITHER] = k->native_get_dither() != 0;
    s_menu.index[MENU_ROW_LOD] = k->nolod_extended() != 0;
    s_menu.fog = k->nolod_fog_on() != 0;
    s_menu.index[MENU_ROW_FREECAM] = k->freecam_active() != 0;
    s_menu.exit_arm = 0;
    menu_sample_input();
    s_menu.open = 1;
    log_row("opened", s_menu.cursor);
    return 1;
}

void menu_cursor_set(int row)
{
    if (!s_menu.open || row < 0 || row >= MENU_ROWS || row == s_menu.cursor) return;
    s_menu.cursor = row;
    s_menu.exit_arm = 0;
    log_row("cursor", row);
}

void menu_cursor_move(int dir)
{
    if (!s_menu.open) return;
    s_menu.cursor = (s_menu.cursor + (dir > 0 ? 1 : MENU_ROWS - 1)) % MENU_ROWS;
    s_menu.exit_arm = 0;
    log_row("cursor", s_menu.cursor);
}

static void settings_action(int step)
{
    s_menu.settings_result = 0;
    s_menu.settings_choice = (s_menu.settings_choice + step + 3) % 3;
    if (s_menu.settings_choice == 1) {
        const int n = knob_save_changed();
        s_menu.settings_result = n < 0 ? -1 : n == 0 ? -2 : n;
    } else if (s_menu.settings_choice == 2) {
        s_menu.settings_result = config_saved_clear() == 0 ? -2 : -1;
    }
    s_menu.settings_choice = 0;
}

void menu_row_adjust(int dir)
{
    const int row = s_menu.cursor;
    if (row == MENU_ROW_EXIT) return;
    const int step = dir > 0 ? 1 : -1;
    const KnobServices *k = knob_services();
    bool no_camera = false; // the free camera would not engage: the game has no camera routine
    if (row == MENU_ROW_DISPLAY) {
        k->request_fullscreen_toggle();
    } else if (row == MENU_ROW_SETTINGS) {
        settings_action(step);
    } else {
        const int count = choice_count(row);
        const int i = count > 0 ? ((s_menu.index[row] + step) % count + count) % count : 0;
        s_menu.index[row] = i;
        switch (row) {
        case MENU_ROW_ASPECT: k->native_set_aspect(ASPECTS[i].ratio); break;
        case MENU_ROW_FPS:
            if (count > 0) k->set_render_fps(s_menu.fps[i]);
            break;
        case MENU_ROW_FOV: k->native_set_fov(i ? 25.0f + 5.0f * (float)i : 0.0f); break;
        case MENU_ROW_SHOWFPS: k->native_toggle_perf_stats(i); break;
        case MENU_ROW_VSYNC: k->native_set_vsync(i); break;
        case MENU_ROW_SSAA: k->native_set_ssaa(SSAA_FACTORS[i]); break;
        case MENU_ROW_WOBBLE: k->native_set_vertex_precision(i); break;
        case MENU_ROW_PIXELATION: k->native_set_raster_quantize(PIXELATION_VALUES[i]); break;
        case MENU_ROW_TEXTURES: k->native_set_texture_mapping(i); break;
        case MENU_ROW_DITHER: k->native_set_dither(i); break;
        case MENU_ROW_LOD:
            k->nolod_toggle(i, -1.0f);
            s_menu.fog = k->nolod_fog_on() != 0;
            break;
        case MENU_ROW_FREECAM:
            if ((k->freecam_active() != 0) != (i != 0)) {
                k->freecam_toggle();
                no_camera = freecam_routine_missing() != 0;
                if (no_camera) s_menu.index[row] = 0;
            }
            break;
        default: break;
        }
    }
    char value[16];
    menu_row_value_text(row, value, sizeof value);
    tindrel_logf(TD_LOG_INFO, TAG, "%s: [%s] = %s", "set", ROWS[row].label, value);
    if (no_camera)
        toast_post("host", ROWS[row].key, 0, "%s", freecam_no_routine_text());
    else
        menu_row_toast(row);
}

void menu_adjust(int dir)
{
    if (s_menu.open) menu_row_adjust(dir);
}

void menu_activate(void)
{
    if (!s_menu.open || s_menu.cursor != MENU_ROW_EXIT) return;
    tindrel_logf(TD_LOG_INFO, TAG, "%s: [%s] = %s", "activate", ROWS[MENU_ROW_EXIT].label, "");
    const int arm = s_menu.exit_arm;
    if (arm == 0) {
        s_menu.exit_arm = 1;
    } else if (arm == 1) {
        s_menu.exit_arm = 2;
        tindrel_logf(TD_LOG_INFO, TAG, "%s", "exit requested");
        ui_host()->host_request_quit();
    }
}

// ---- geometry ----

constexpr float PANEL_W = 0.62f, ROW_TOP = 0.2198f, ROW_H = 0.0442f;
constexpr float CLOSE_X = 0.55f, CLOSE_Y = 0.02f, CLOSE_SIZE = 0.05f;

void menu_layout(MenuLayout *out)
{
    if (!out) return;
    memset(out, 0, sizeof *out);
    out->x1 = PANEL_W;
    out->y1 = 1.0f;
    out->rows = MENU_ROWS;
    for (int i = 0; i < MENU_ROWS - 1; i++) out->row_y[i] = ROW_TOP + (float)i * ROW_H;
    const float h = s_menu.value_height;
    out->row_y[MENU_ROW_EXIT] = h > 0 ? 0.945f - h / 2 : 0.9302f;
    out->row_height = ROW_H;
    out->title_y = 0.095f;
    out->title_height = 0.08f;
    out->value_height = 0.0296f;
    out->label_right = 0.3f;
    out->value_left = 0.335f;
    out->close_x = CLOSE_X;
    out->close_y = CLOSE_Y;
    out->close_size = CLOSE_SIZE;
}

uint32_t menu_blink_counter(void) { return s_menu.blink; }
void menu_blink_tick(void) { s_menu.blink++; }

void menu_set_value_text_height(float h) { s_menu.value_height = h > 0 ? h : 0.0f; }

void menu_set_close_rect(float x0, float y0, float x1, float y1)
{
    const float r[4] = {x0, y0, x1, y1};
    int changed = 0;
    for (int i = 0; i < 4; i++)
        if (s_menu.close_rect[i].exchange(r[i]) != r[i]) changed = 1;
    if (changed) ui_host()->input_mouse_probe_logf(TAG, "close rect [%g,%g]x[%g,%g]", x0, x1, y0, y1);
}

int menu_close_hovered(void) { return s_menu.open && s_menu.close_hover; }

int menu_fps_choices(int *out, int max)
{
    const int n = s_menu.fps_count;
    for (int i = 0; out && i < n && i < max; i++) out[i] = s_menu.fps[i];
    return n;
}

// ---- pointer ----

static int64_t notches(int64_t wheel_256)
{
    return wheel_256 >= 0 ? wheel_256 / 256 : -((-wheel_256 + 255) / 256);
}

static int hit_row(float px, float py)
{
    if (px < 0 || px > PANEL_W || py < 0 || py > 1.0f) return -1;
    MenuLayout m;
    menu_layout(&m);
    for (int i = 0; i < MENU_ROWS; i++)
        if (fabsf(py - m.row_y[i]) <= 0.5f * ROW_H) return i;
    return -1;
}

static int on_close_box(float px, float py)
{
    const float x0 = s_menu.close_rect[0], y0 = s_menu.close_rect[1];
    const float x1 = s_menu.close_rect[2], y1 = s_menu.close_rect[3];
    if (x1 > x0) return px >= x0 && px <= x1 && py >= y0 && py <= y1;
    return px >= CLOSE_X && px <= CLOSE_X + CLOSE_SIZE && py >= CLOSE_Y &&
           py <= CLOSE_Y + CLOSE_SIZE;
}

// Rows whose value the right button and the wheel leave alone.
static int inert_row(int row)
{
    return row < 0 || row == MENU_ROW_DISPLAY || row == MENU_ROW_SETTINGS || row == MENU_ROW_EXIT;
}

void menu_pointer_event(void)
{
    if (!s_menu.open) return;
    const UiHostOps *h = ui_host();
    if (h->input_mouse_ui_owner() == 2) {
        s_menu.close_hover = 0;
        menu_sample_input();
        return;
    }
    float x = 0, y = 0, s = 0;
    h->input_snapshot_mouse(&x, &y, &s);
    uint64_t clicks[5];
    for (int b = 0; b < 5; b++) clicks[b] = h->input_mouse_clicks(b);
    const int64_t wheel = h->input_mouse_wheel();
    const int64_t d = notches(wheel) - notches(s_menu.wheel);
    const uint64_t left = clicks[0] - s_menu.clicks[0], right = clicks[2] - s_menu.clicks[2];
    memcpy(s_menu.clicks, clicks, sizeof clicks);
    s_menu.wheel = wheel;
    if (s <= 0) {
        s_menu.close_hover = 0;
        return;
    }
    const float px = x / s, py = y / s;
    const int row = hit_row(px, py);
    const int close = on_close_box(px, py);
    s_menu.close_hover = close;
    if (x != s_menu.last_x || y != s_menu.last_y) {
        s_menu.last_x = x;
        s_menu.last_y = y;
        if (row >= 0 && row != s_menu.cursor) {
            menu_cursor_set(row);
            h->input_mouse_probe_logf(TAG, "hover row=%d (%g,%g)", row, px, py);
        }
    }
    for (uint64_t c = 0; c < left; c++) {
        if (close) {
            h->input_mouse_probe_logf(TAG, "click X -> close");
            menu_toggle();
            return;
        }
        if (row < 0) {
            h->input_mouse_probe_logf(TAG, "click outside rows (%g,%g) ignored", px, py);
            continue;
        }
        menu_cursor_set(row);
        if (row == MENU_ROW_EXIT) {
            h->input_mouse_probe_logf(TAG, "click row=%d -> activate", row);
            menu_activate();
        } else {
            h->input_mouse_probe_logf(TAG, "click row=%d -> adjust +1", row);
            menu_row_adjust(1);
        }
    }
    for (uint64_t c = 0; c < right; c++) {
        if (inert_row(row)) {
            h->input_mouse_probe_logf(TAG, "right click row=%d inert", row);
            continue;
        }
        menu_cursor_set(row);
        h->input_mouse_probe_logf(TAG, "right click row=%d -> adjust -1", row);
        menu_row_adjust(-1);
    }
    if (d == 0) return;
    if (inert_row(row)) {
        h->input_mouse_probe_logf(TAG, "wheel %lld row=%d inert", (long long)d, row);
        return;
    }
    menu_cursor_set(row);
    const int sign = d > 0 ? 1 : -1;
    for (int64_t i = 0; i < (d > 0 ? d : -d); i++) {
        h->input_mouse_probe_logf(TAG, "wheel row=%d -> adjust %+d", row, sign);
        menu_row_adjust(sign);
    }
}
