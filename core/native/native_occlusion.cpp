// core/native/native_occlusion.cpp: the occlusion grid, its update and its test.
#include "core/native/native_occlusion.h"
#include "core/host/base/env_switches.h"
#include "core/native/native_scene_ring.h"
#include "core/native/native_layout.h"
#include "core/native/native_prepass.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

enum { CELLS = NATIVE_OCCL_GRID_W * NATIVE_OCCL_GRID_H };

const float FAR_DEPTH = 3.4e38f;
// About 0.35 degrees between the two bases.
const float TURN_DEFAULT = 2.9999626f;

// One grid with its mapping, camera and stamp.
struct GridBuffer {
    std::atomic<float> depth[CELLS];
    std::atomic<float> map[4]; // x scale, x offset, y scale, y offset
    std::atomic<float> camera[NATIVE_CAMERA_FLOATS];
    std::atomic<int32_t> camera_valid;
    std::atomic<uint32_t> stamp;
};

// What the grid update writes and the tests read from the other thread. Grids are published
// whole: grid n (1, 2, ...) lies in grids[(n - 1) & 1], written while the other buffer holds the
// newest, and published counts them. A test reads the newest and keeps its answer only when no
// grid was published meanwhile (the writer fences before it writes over the older buffer), so
// cells, mapping, camera and stamp always come from one frame.
struct SharedGrid {
    GridBuffer grids[2];
    std::atomic<uint32_t> published;
    std::atomic<uint32_t> present;
    std::atomic<int32_t> hold;
    // The scene camera being built: the feeders set it, the update queues it.
    std::atomic<float> scene_camera[NATIVE_CAMERA_FLOATS];
    std::atomic<int32_t> scene_camera_valid;
};
SharedGrid s_grid;

// Display-owner thread.
struct QueueEntry {
    float map[4];
    uint32_t present;
    float camera[NATIVE_CAMERA_FLOATS];
    int32_t camera_valid;
    int32_t drawn; // the grid target was drawn from this frame's pre-pass
};
struct CameraQueue {
    QueueEntry entries[NATIVE_OCCL_QUEUE];
    uint32_t submitted, consumed;
    uint8_t readback[NATIVE_OCCL_READBACK_BYTES];
};
CameraQueue s_queue;

// Simulation thread.
struct TestState {
    uint32_t counters[NATIVE_OCCL_COUNTERS];
    float last_depth;
};
TestState s_test;

// Read once each; the update reads the debug switch too.
struct Switches {
    std::atomic<int> read{0};
    float move_sq = 576.0f, turn = TURN_DEFAULT, slack = 1500.0f;
    int camdbg = 0;
};
Switches s_sw;

float number_or(EnvSwitch s, float fallback)
{
    return (float)env_switch_float(s, fallback);
}

const Switches &switches(void)
{
    static std::atomic_flag busy = ATOMIC_FLAG_INIT;
    if (s_sw.read.load(std::memory_order_acquire)) return s_sw;
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
    if (!s_sw.read.load(std::memory_order_relaxed)) {
        const float move = number_or(ENV_OCCL_CAM_MOVE, 24.0f);
        s_sw.move_sq = move * move;
        // NaN is no number the getter passes: unset and refused texts keep the default.
        const double deg = env_switch_float(ENV_OCCL_CAM_TURN, NAN);
        s_sw.turn = std::isnan(deg) ? TURN_DEFAULT : (float)(1.0 + 2.0 * cos(deg * M_PI / 180.0));
        s_sw.slack = number_or(ENV_MOBY_OCCL_SLACK, 1500.0f);
        s_sw.camdbg = env_switch_on(ENV_OCCL_CAMDBG);
        s_sw.read.store(1, std::memory_order_release);
    }
    busy.clear(std::memory_order_release);
    return s_sw;
}

int count(int which, int answer)
{
    s_test.counters[which]++;
    return answer;
}

float load(const std::atomic<float> &a)
{
    return a.load(std::memory_order_relaxed);
}

int clampi(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// The cell of a unit-square coordinate moved by a margin of cells, clamped to the grid.
int margin_cell(float t, int cells, int margin)
{
    const float at = floorf((float)cells * fminf(fmaxf(t, -1.0f), 2.0f));
    return clampi((int)at + margin, 0, cells - 1);
}

// A test's verdict over one grid, and what the camera debug line prints.
struct Verdict {
    int counter, answer;
    float deepest;
    int inbound;
    uint32_t age;
    float dist_sq, trace, g[3];
};

void judge(const GridBuffer &grid, float x0, float y0, float x1, float y1, float view_depth,
           const NativeOcclCamera *camera, Verdict *v)
{
    *v = Verdict{};
    const auto verdict = [v](int counter, int answer) {
        v->counter = counter;
        v->answer = answer;
    };
    if (s_grid.hold.load(std::memory_order_relaxed) > 0) return verdict(NATIVE_OCCL_HELD, 0);
    const uint32_t present = s_grid.present.load(std::memory_order_relaxed);
    v->age = present - grid.stamp.load(std::memory_order_relaxed);
    if (v->age > 8) return verdict(NATIVE_OCCL_STALE, 0);

    const float xs = load(grid.map[0]), xo = load(grid.map[1]), ys = load(grid.map[2]),
                yo = load(grid.map[3]);
    float tx0 = xs * x0 + xo, tx1 = xs * x1 + xo, ty0 = ys * y0 + yo, ty1 = ys * y1 + yo;
    if (tx0 > tx1) std::swap(tx0, tx1);
    if (ty0 > ty1) std::swap(ty0, ty1);
    if (view_depth > 256.0f && (tx1 < 0 || tx0 > 1 || ty1 < 0 || ty0 > 1))
        return verdict(NATIVE_OCCL_OFFSCREEN, 1);

    const Switches &sw = switches();
    if (!camera || !camera->valid || !grid.camera_valid.load(std::memory_order_relaxed))
        return verdict(NATIVE_OCCL_CAMERA_GATE, 0);
    float g[NATIVE_CAMERA_FLOATS];
    for (int i = 0; i < NATIVE_CAMERA_FLOATS; i++)
        g[i] = load(grid.camera[i]);
    const float *q = camera->v;
    const float dx = g[0] - q[0], dy = g[1] - q[1], dz = g[2] - q[2];
    v->dist_sq = dx * dx + dy * dy + dz * dz;
    if (v->dist_sq > sw.move_sq) return verdict(NATIVE_OCCL_CAMERA_GATE, 0);
    for (int i = 3; i < NATIVE_CAMERA_FLOATS; i++)
        v->trace += g[i] * q[i];
    if (v->trace < sw.turn) return verdict(NATIVE_OCCL_CAMERA_GATE, 0);
    v->inbound = 1;
    memcpy(v->g, g, sizeof v->g);

    const float d = view_depth - sw.slack;
    if (d <= 1.0f) return verdict(NATIVE_OCCL_NEAR, 0);
    const int c0 = margin_cell(tx0, NATIVE_OCCL_GRID_W, -1);
    const int c1 = margin_cell(tx1, NATIVE_OCCL_GRID_W, 1);
    const int r0 = margin_cell(ty0, NATIVE_OCCL_GRID_H, -1);
    const int r1 = margin_cell(ty1, NATIVE_OCCL_GRID_H, 1);
    for (int r = r0; r <= r1; r++)
        for (int c = c0; c <= c1; c++) {
            const float cell = load(grid.depth[r * NATIVE_OCCL_GRID_W + c]);
            if (cell >= d) return verdict(NATIVE_OCCL_VISIBLE, 0);
            if (cell > v->deepest) v->deepest = cell;
        }
    verdict(NATIVE_OCCL_HIDDEN, 1);
}

} // namespace

void native_set_scene_camera(const float *record)
{
    if (record)
        for (int i = 0; i < NATIVE_CAMERA_FLOATS; i++)
            s_grid.scene_camera[i].store(record[i], std::memory_order_relaxed);
    s_grid.scene_camera_valid.store(record ? 1 : 0, std::memory_order_release);
}

int native_scene_camera(float out[NATIVE_CAMERA_FLOATS])
{
    const int valid = s_grid.scene_camera_valid.load(std::memory_order_acquire);
    for (int i = 0; i < NATIVE_CAMERA_FLOATS; i++)
        out[i] = valid ? load(s_grid.scene_camera[i]) : 0.0f;
    return valid;
}

int native_occlusion_test(float x0, float y0, float x1, float y1, float view_depth,
                          const NativeOcclCamera *camera)
{
    Verdict v;
    for (;;) {
        const uint32_t seq = s_grid.published.load(std::memory_order_acquire);
        if (!seq) return count(NATIVE_OCCL_NO_GRID, 0);
        judge(s_grid.grids[(seq - 1) & 1], x0, y0, x1, y1, view_depth, camera, &v);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s_grid.published.load(std::memory_order_relaxed) == seq) break;
    }
    if (v.inbound && switches().camdbg)
        fprintf(stderr,
                "[occl-inbound] sframe=%u age=%u d=%.1f tr=%.5f gcam=(%.0f,%.0f,%.0f) "
                "qcam=(%.0f,%.0f,%.0f)\n",
                (unsigned)native_scene_frame(), v.age, sqrt(v.dist_sq), v.trace, v.g[0], v.g[1],
                v.g[2], camera->v[0], camera->v[1], camera->v[2]);
    if (v.counter == NATIVE_OCCL_HIDDEN) s_test.last_depth = v.deepest;
    return count(v.counter, v.answer);
}

float native_occl_cell(int col, int row)
{
    if (col < 0 || col >= NATIVE_OCCL_GRID_W || row < 0 || row >= NATIVE_OCCL_GRID_H) return 0;
    const uint32_t seq = s_grid.published.load(std::memory_order_acquire);
    return seq ? load(s_grid.grids[(seq - 1) & 1].depth[row * NATIVE_OCCL_GRID_W + col]) : 0.0f;
}

float native_occl_last_depth(void)
{
    return s_test.last_depth;
}

int32_t native_occl_grid_age(void)
{
    const uint32_t seq = s_grid.published.load(std::memory_order_acquire);
    if (!seq) return -1;
    return (int32_t)(s_grid.present.load(std::memory_order_relaxed) -
                     s_grid.grids[(seq - 1) & 1].stamp.load(std::memory_order_relaxed));
}

void native_occl_counters(uint32_t out[NATIVE_OCCL_COUNTERS])
{
    memcpy(out, s_test.counters, sizeof s_test.counters);
}

void native_occl_hold(int32_t frames)
{
    int32_t h = s_grid.hold.load(std::memory_order_relaxed);
    while (h < frames && !s_grid.hold.compare_exchange_weak(h, frames, std::memory_order_relaxed)) {
    }
}

int32_t native_occl_hold_frames(void)
{
    return s_grid.hold.load(std::memory_order_relaxed);
}

float native_occl_decode(uint32_t d24)
{
    if (d24 > 0xFFFFEFu) return FAR_DEPTH;
    return (float)(1.0 / (1.0 - d24 / 16777215.0));
}

void native_occl_tick(void)
{
    int32_t h = s_grid.hold.load(std::memory_order_relaxed);
    while (h > 0 && !s_grid.hold.compare_exchange_weak(h, h - 1, std::memory_order_relaxed)) {
    }
    s_grid.present.fetch_add(1, std::memory_order_relaxed);
}

// One delivered read-back decoded into the grid, with the camera queued for its frame: written
// into the older buffer, then published.
static void take_grid(const uint8_t *rgba, const QueueEntry &e)
{
    const uint32_t seq = s_grid.published.load(std::memory_order_relaxed);
    GridBuffer &g = s_grid.grids[seq & 1];
    // Orders the last publish before these writes: a test that sees any of them sees the count
    // move on and reads again.
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < CELLS; i++) {
        const uint8_t *t = &rgba[i * 4];
        const uint32_t d = (uint32_t)t[0] << 16 | (uint32_t)t[1] << 8 | t[2];
        g.depth[i].store(native_occl_decode(d), std::memory_order_relaxed);
    }
    for (int i = 0; i < 4; i++)
        g.map[i].store(e.map[i], std::memory_order_relaxed);
    for (int i = 0; i < NATIVE_CAMERA_FLOATS; i++)
        g.camera[i].store(e.camera[i], std::memory_order_relaxed);
    g.camera_valid.store(e.camera_valid, std::memory_order_relaxed);
    g.stamp.store(e.present, std::memory_order_relaxed);
    s_grid.published.store(seq + 1, std::memory_order_release);
    if (switches().camdbg) {
        const uint32_t present = s_grid.present.load(std::memory_order_relaxed);
        fprintf(stderr,
                "[occl-grid] sframe=%u present=%u stamp=%u age=%u valid=%d "
                "gcam=(%.0f,%.0f,%.0f)\n",
                (unsigned)native_scene_frame(), present, e.present, present - e.present,
                e.camera_valid, e.camera[0], e.camera[1], e.camera[2]);
    }
}

void native_occl_take_readback(int delivered, const uint8_t *rgba, uint32_t width, uint32_t height)
{
    CameraQueue &q = s_queue;
    if (delivered && rgba && width == NATIVE_OCCL_GRID_W && height == NATIVE_OCCL_GRID_H &&
        q.submitted != q.consumed) {
        const QueueEntry &e = q.entries[q.consumed % NATIVE_OCCL_QUEUE];
        q.consumed++;
        // A frame that drew no grid left the target as an older frame drew it, or undrawn (zero
        // texels decode as depth 1, in front of everything); under this frame's camera that is
        // no grid at all, so the grid in force goes on ageing.
        if (e.drawn) take_grid(rgba, e);
    } else if (q.submitted != q.consumed) {
        // Nothing usable from this frame slot; the other slot's copy, recorded last frame with
        // the newest entry, is still to come, and the entries before it have no copy.
        q.consumed = q.submitted - 1;
    }
    if (q.submitted - q.consumed > NATIVE_OCCL_QUEUE - 1) q.consumed++;
}

void native_occl_queue_camera(const NativePrepassResult *prepass, int drawn)
{
    CameraQueue &q = s_queue;
    QueueEntry &e = q.entries[q.submitted % NATIVE_OCCL_QUEUE];
    e.drawn = drawn;
    e.map[0] = prepass->u_scale;
    e.map[1] = prepass->u_offset;
    e.map[2] = prepass->v_scale;
    e.map[3] = prepass->v_offset;
    e.present = s_grid.present.load(std::memory_order_relaxed);
    const NativePresentedSlot *ring = native_ring_presented_slot();
    const int slot = ring != nullptr;
    if (ring) {
        e.camera_valid = ring->camera != nullptr;
        if (ring->camera) memcpy(e.camera, ring->camera, sizeof e.camera);
    } else {
        e.camera_valid = native_scene_camera(e.camera);
    }
    if (switches().camdbg)
        fprintf(stderr,
                "[occl-queue] sframe=%u present=%u slot=%d valid=%d qcam=(%.0f,%.0f,%.0f)\n",
                (unsigned)native_scene_frame(), e.present, slot, e.camera_valid, e.camera[0],
                e.camera[1], e.camera[2]);
    q.submitted++;
}

void native_occl_grid_update(void)
{
    NativeState &g = g_native;
    native_occl_tick();
    if (!g.dev || !g.occl_grid) return;
    const NativePrepassResult *pre = native_prepass_result();
    rhi_texture *depth = native_prepass_target();
    const int draw = native_moby_occlusion_enabled() && pre->valid && depth && g.full_quad_vb;
    if (draw) {
        rhi_begin_target_pass(g.dev, g.occl_grid, 0, 0, 0, 1);
        rhi_set_viewport(g.dev, NATIVE_OCCL_GRID_W, NATIVE_OCCL_GRID_H);
        rhi_bind_pipeline(g.dev, g.pipe_occl_downsample);
        rhi_bind_target_depth_set(g.dev, depth, 0);
        const int32_t pc[4] = {NATIVE_OCCL_GRID_W, NATIVE_OCCL_GRID_H, (int32_t)pre->raster_w,
                               (int32_t)pre->raster_h};
        rhi_push_constants(g.dev, pc, sizeof pc);
        rhi_bind_vertex_buffer(g.dev, g.full_quad_vb);
        rhi_draw(g.dev, 6, 0);
        rhi_end_target_pass(g.dev, g.occl_grid);
    }
    uint32_t w = 0, h = 0;
    const int got = rhi_read_target_async(g.dev, g.occl_grid, s_queue.readback,
                                          sizeof s_queue.readback, &w, &h);
    native_occl_take_readback(got, s_queue.readback, w, h);
    native_occl_queue_camera(pre, draw);
}

void native_occl_reset_for_tests(void)
{
    for (GridBuffer &g : s_grid.grids) {
        for (auto &d : g.depth)
            d.store(0.0f);
        for (auto &m : g.map)
            m.store(0.0f);
        for (auto &c : g.camera)
            c.store(0.0f);
        g.camera_valid.store(0);
        g.stamp.store(0);
    }
    for (auto &c : s_grid.scene_camera)
        c.store(0.0f);
    s_grid.published.store(0);
    s_grid.present.store(0);
    s_grid.hold.store(0);
    s_grid.scene_camera_valid.store(0);
    memset(&s_queue, 0, sizeof s_queue);
    memset(&s_test, 0, sizeof s_test);
    s_sw.read.store(0);
}
