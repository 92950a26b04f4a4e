// core/ui/menu.h: the settings menu's model: fifteen rows, their values and what a change
// applies, the cursor, the pointer handler and the panel geometry in panel units (the panel is
// 1.0 high; x and y grow right and down). Every change posts its row's notification. The model
// runs on the simulation thread; the text builder and the frame host read the accessors on the
// thread that builds the frame.
#pragma once
#include <cstddef>
#include <cstdint>

struct HostOptions;

enum {
    MENU_ROWS = 15,
    MENU_ROW_DISPLAY = 0,
    MENU_ROW_ASPECT = 1,
    MENU_ROW_FPS = 2,
    MENU_ROW_FOV = 3,
    MENU_ROW_SHOWFPS = 4,
    MENU_ROW_VSYNC = 5,
    MENU_ROW_SSAA = 6,
    MENU_ROW_WOBBLE = 7,
    MENU_ROW_PIXELATION = 8,
    MENU_ROW_TEXTURES = 9,
    MENU_ROW_DITHER = 10,
    MENU_ROW_LOD = 11,
    MENU_ROW_FREECAM = 12,
    MENU_ROW_SETTINGS = 13,
    MENU_ROW_EXIT = 14,
    MENU_FPS_MAX = 16,
    MENU_FPS_UNLIMITED = 1000000,
};

struct MenuLayout {
    float x0, y0, x1, y1;            // the panel
    int rows;
    float row_y[MENU_ROWS];          // row centres
    float row_height;
    float title_y, title_height;
    float value_height;
    float label_right, value_left;   // the label column's right edge, the value column's left
    float close_x, close_y, close_size;
};

// Once when the frame loop starts (refresh_hz: the display's refresh in whole hertz, 60 when
// unknown): the frame-rate choices and every row's start value; cursor on row 0.
void menu_init_from_options(const HostOptions *options, int refresh_hz);
// Opens or closes; the new open flag. Opening re-reads the live rows and disarms the exit.
int menu_toggle(void);
int menu_is_open(void);
int menu_cursor_row(void);
void menu_cursor_move(int dir);
void menu_cursor_set(int row);
// The cursor row's value by one step (dir > 0: +1, else -1); while open.
void menu_adjust(int dir);
void menu_row_adjust(int dir);
// Arms the exit on EXIT GAME, then requests the quit; other rows ignore it.
void menu_activate(void);
// The pass's mouse: hover, clicks, wheel, the close box. While open.
void menu_pointer_event(void);
// Takes the mouse's present counts and position as the baseline.
void menu_sample_input(void);
// Posts the row's "LABEL: VALUE" line under its key.
void menu_row_toast(int row);
// The value text of a row into buf (16 bytes hold every value).
void menu_row_value_text(int row, char *buf, size_t size);

// For the text builder and the frame host.
const char *menu_title(void);
const char *menu_row_label(int row);           // "" outside 0..14
void menu_row_value(int row, char *buf, size_t size);
int menu_row_is_exit(int row);
void menu_layout(MenuLayout *out);
uint32_t menu_blink_counter(void);
void menu_blink_tick(void);
void menu_set_value_text_height(float h);
void menu_set_close_rect(float x0, float y0, float x1, float y1);
int menu_close_hovered(void);

// The frame-rate choices (tests): the count, the values into out (up to max).
int menu_fps_choices(int *out, int max);
// Back to the start state (tests).
void menu_reset(void);
