// core/native/native_ui_services.h: what the native renderer and the render paths use of the
// in-game overlays and developer tools, as the table the program registers once at boot.
// Without a table, or for a null entry, the idle answers hold: the level table has no rows, the
// settings menu is closed, notifications are off and none is live, a posted notification is only
// logged (under "osd"), there is no developer overlay, the glitch marks keep nothing (the latest
// walk is a zero record), the camera lock never engages, and the notification layout places
// each box at its corner 0.012 from the window's edges, boxes of one corner stacked in call order.
// Rendering thread, except where an entry says so.
#pragma once
#include <cstddef>
#include <cstdint>

struct OpsIdleList;
struct rhi_device;
struct SDL_Window;
struct NativeOptions;

// One row of the level warp's table of levels.
struct NativeLevelRow {
    const char *slug;
    const char *title;
    int32_t level_id;
};

// The settings menu's panel in window-height units from the window's left and top edges (the
// menu text's panel units: the panel is 1.0 high), its row geometry (first row's top, row
// height, row count) and the menu text's places: each row's centre line, the title's centre
// line and height, the row text height, the labels' right edge, the values' left edge, and the
// close box's top-left corner and size.
enum { NATIVE_MENU_ROWS = 15 };
struct NativeMenuLayout {
    float x0, y0, x1, y1;
    float row_top, row_height;
    int32_t rows;
    float row_centre[NATIVE_MENU_ROWS];
    float title_y, title_size;
    float row_size;
    float label_edge, value_x;
    float close_x, close_y, close_size;
};

// A live notification as the renderer publishes it (height in window-height units), and where
// the animation has it: fade (alpha 0..1), slide (0 outside, 1 in place) and its smoothed stack
// offset in window-height units.
struct NativeToastHeight {
    uint32_t id;
    float height;
};
// A live notification's text for the host text builder.
struct NativeToastText {
    uint32_t id;
    char text[64];
};
struct ToastPlacement {
    uint32_t id;
    float alpha, slide, stack;
};

// One pass of the notification layout: the usable band between left and right (window-height
// units) and how far each of the six corners is filled already.
struct NativeToastLayout {
    float left, right;
    float used[6];
};
constexpr float NATIVE_TOAST_MARGIN = 0.012f; // the idle layout's margin from the edges

// The terrain face under the fill picker's crosshair, as the terrain reports it (zeroed, then the
// level and its label always set).
struct FillPickTarget {
    int32_t valid;
    uint32_t level;
    char label[24];
    int32_t sector, face;
    int32_t tag; // 1 FILL, 0 NOFILL
    int32_t has_verdict;
    int32_t lp_id2; // the third id of the LP hit
    double lp_depth;
    int32_t hp_valid;
    int32_t hp_sector, hp_face;
    double hp_depth;
};
// The glitch marks' terrain-walk record: walk ordinal (1-based), tick, sectors, triangles, near
// faces, near triangles, occluded, sub-tick index.
struct NativeWalkRecord {
    uint32_t ordinal, tick;
    int32_t sectors, tris, near_faces, near_tris, occluded, subtick;
};
static_assert(sizeof(NativeWalkRecord) == 32, "a walk record is 32 bytes");

// The terrain build's census of one walk, handed to the glitch marks: 0.0, guest frame, sectors
// walked, triangles output, near faces, their subdivided triangles, sectors occluded in the
// build, in-between flag.
struct NativeWalkCensus {
    float zero;
    uint32_t frame;
    int32_t sectors, tris, near_faces, near_tris, occluded, inter;
};

// The glitch marks' record of one present: composed-frame serial, scene frame (the tick), scene
// stamp, alpha, scene type (0 canonical, 1 intermediate, 2 inline), paired flag, what it shows
// (0 scene, 1 vram-fb, 2 refcore-ref, 3 clear), occlusion grid age (-1: no grid), triangles,
// retained terrain sectors, the scene camera (valid flag, position, 3 x 3 basis) and the walk
// record of the scene shown.
struct NativePresentRecord {
    uint32_t serial, tick, stamp;
    float alpha;
    int32_t type, paired, shows, grid_age, tris, sectors;
    int32_t camera_valid;
    float camera[12];
    NativeWalkRecord walk;
};
static_assert(sizeof(NativePresentRecord) == 124, "a present record is 124 bytes");
static_assert(offsetof(NativePresentRecord, camera) == 44 && offsetof(NativePresentRecord, walk) == 92,
              "present record layout");

struct NativeUiServices {
    // The level warp's table of levels and its row count. Simulation thread.
    const NativeLevelRow *(*levelwarp_level_table)(size_t *out_count);
    // The settings menu: open, and its layout.
    int (*menu_is_open)(void);
    void (*menu_layout)(NativeMenuLayout *out);
    // Notifications: enabled, any visible, the anchor corner (0 top-left, 1 top-centre, 2
    // top-right, 3 bottom-left, 4 bottom-centre, 5 bottom-right), and the animation advanced to
    // now_ns for the given live toasts (at most capacity placements).
    int (*toast_enabled)(void);
    int (*toast_any_live)(void);
    int32_t (*toast_anchor)(void);
    int (*toast_animate)(int64_t now_ns, const NativeToastHeight *toasts, int count,
                         ToastPlacement *out, int capacity);
    // The right edge of the open menu panel at a window aspect (0 when closed) and its layout.
    float (*toast_menu_inset)(float aspect, NativeMenuLayout *out);
    // A layout pass between left and right, and one box of it at a corner: its top-left corner.
    void (*toast_layout_begin)(NativeToastLayout *layout, float left, float right);
    void (*toast_layout_place)(NativeToastLayout *layout, int corner, float width, float height,
                               uint32_t flags, float *x, float *y);
    // Posts a notification (duration 0: the default). Any thread.
    void (*toast_post)(const char *source, const char *key, int duration_ms, const char *fmt,
                       ...) __attribute__((format(printf, 4, 5)));
    // The developer overlay: made after the device exists, destroyed at shutdown, recorded into
    // the open main pass.
    void (*devui_init)(rhi_device *dev, SDL_Window *window, const NativeOptions *opts);
    void (*devui_shutdown)(void);
    void (*devui_draw)(rhi_device *dev);
    // Whether the developer overlay must be drawn this frame.
    int (*devui_wants_frame)(void);
    // The fill-tag picker's generation: moves on whenever its tags change (idle 0). Simulation
    // thread.
    uint32_t (*fillpick_generation)(void);
    // The fill-tag picker (idle: off, no verdicts, no preview, targets dropped): on; its preview
    // of untagged LP candidates on; the verdict recorded for a face (1 FILL, 0 NOFILL, -1 none);
    // the face under the crosshair stored (null clears it). Simulation thread.
    int (*fillpick_enabled)(void);
    int (*fillpick_preview_active)(void);
    int (*fillpick_verdict_of)(uint32_t level, int32_t sector, int32_t face);
    void (*fillpick_set_target)(const FillPickTarget *target);
    // The picker's current target face (level, sector, face): 1, or 0 without one (idle: 0).
    int (*fillpick_get_target)(uint32_t *level, int32_t *sector, int32_t *face);
    // The glitch marks: the latest terrain-walk record (zeros when none; simulation thread, when a
    // scene is published) and one present's record (display-owner thread, once per present).
    void (*glitch_mark_latest_walk)(NativeWalkRecord *out);
    void (*glitch_mark_record_present)(const NativePresentRecord *record);
    // The terrain build's record of every walk (idle: dropped). Simulation thread.
    void (*glitch_mark_record_walk)(const NativeWalkCensus *record);
    // The live notifications' texts, oldest first (at most capacity; idle: none). Simulation
    // thread.
    int (*toast_snapshot)(NativeToastText *out, int capacity);
    // The settings menu's text (idle: no menu): its title, a row's label and value text (empty
    // outside the rows), whether a row is the exit button, the cursor row, the blink counter and
    // its advance, and what the text builder settled on: the value text height and the close
    // box's rectangle; whether the pointer is over the close box. Simulation thread.
    const char *(*menu_title)(void);
    const char *(*menu_row_label)(int row);
    void (*menu_row_value)(int row, char *buf, size_t size);
    int (*menu_row_is_exit)(int row);
    int (*menu_cursor_row)(void);
    uint32_t (*menu_blink_counter)(void);
    void (*menu_blink_tick)(void);
    void (*menu_set_value_text_height)(float height);
    void (*menu_set_close_rect)(float x0, float y0, float x1, float y1);
    int (*menu_close_hovered)(void);
    // The camera lock (idle: never active, no pose, toggling engages nothing): active; toggled
    // (the new state); a pose held; the pose moved by input or a script; the pose held at
    // (x, y, z, yaw, pitch); the held pose (each output may be null; idle zeros); one flight
    // step, elapsed in canonical tick periods. Simulation thread.
    int (*camlock_active)(void);
    int (*camlock_toggle)(void);
    int (*camlock_has_pose)(void);
    int (*camlock_pose_moved)(void);
    void (*camlock_set_pose)(double x, double y, double z, double yaw, double pitch);
    void (*camlock_get_pose)(double *x, double *y, double *z, double *yaw, double *pitch);
    void (*camlock_update)(double elapsed);
};
// Copies the table; null entries (or a null table) take the idle answers.
void native_ui_services_set_ops(const NativeUiServices *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void native_ui_services_idle_entries(OpsIdleList *out);
// The registered table with every entry set. Never null.
const NativeUiServices *native_ui_services(void);
