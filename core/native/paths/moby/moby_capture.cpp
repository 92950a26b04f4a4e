// core/native/paths/moby/moby_capture.cpp: the moby path's row, descriptors, verification switch,
// draw-list copy and primitive capture.
#include "core/native/paths/moby/moby_capture.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_registry.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_pass.h"
#include "core/native/paths/moby/moby_services.h"
#include "core/native/paths/path_camera.h"
#include "core/native/paths/path_srend.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum { MAX_HOOKS = 5, PRIM_MAX_TAG = 24 };

struct SrendRun {
    SrendState state;
    int32_t gate_result;
    int32_t ran;
    uint32_t epoch;
};

struct ListCopy {
    uint32_t words[MOBY_LIST_WORDS];
    uint32_t word_count, record_count, base;
    int32_t ended;
    int32_t appended;
    int32_t exists;
    int32_t busy;
};

static const MobyGameOps *s_ops_override;
static FeatureHook s_hooks[MAX_HOOKS + 1];
static SrendRun s_run_a, s_run_b;
static const char *s_pass_name = "";
static NativeCamera s_path_camera, s_console_camera;

static bool s_verify_read;
static MobyVerifyWindow s_verify;

static ListCopy s_list;

static MobyPrimRecord s_prims[MOBY_PRIM_RECORDS];
static int32_t s_prim_count;
static uint32_t s_seen[256], s_undecoded[256];
static uint8_t s_warned[256];
static MobyPrimTri s_tris[MOBY_PRIM_TRIS];
static int32_t s_tri_count;

static const MobyGameOps &ops(void)
{
    return s_ops_override ? *s_ops_override : moby_game_ops();
}

const MobyGameOps &moby_native_ops(void)
{
    return ops();
}

int moby_native_sim_capture_current(void)
{
    return s_run_a.ran && canon_is_current_epoch(s_run_a.epoch);
}

static int list_hook(CPUState *cpu, uint32_t addr)
{
    return moby_native_list_capture(cpu, addr);
}

static void gate_srend(CPUState *cpu, uint32_t)
{
    typedef int32_t (*Gate)(CPUState *);
    const Gate gate = (Gate)ops().srend_gate;
    s_run_a.gate_result = gate ? gate(cpu) : 0;
    if (!host_picture_speculative()) {
        s_run_a.ran = 1;
        s_run_a.epoch = canon_capture_epoch();
    }
}

static void gate_pre_call(CPUState *cpu, uint32_t, uint32_t)
{
    s_pass_name = "SIM";
    path_camera_snapshot(cpu, &s_path_camera);
    path_camera_copy(&s_path_camera, &s_console_camera);
    moby_native_main_sink()->count = 0;
}

static const SrendDesc DESC_A = {.path = RP_MOBY,
                                 .span = "moby.srend",
                                 .srend = gate_srend,
                                 .verify_enabled = moby_native_verify_enabled,
                                 .pre_call = gate_pre_call,
                                 .state = &s_run_a.state};
static const SrendDesc DESC_B = {.path = RP_MOBY,
                                 .span = "moby.srend",
                                 .verify_enabled = moby_native_verify_enabled,
                                 .state = &s_run_b.state};

static const FeatureModule MODULE = {"moby_native", moby_native_init, s_hooks};

const FeatureModule *moby_native_module(void)
{
    return &MODULE;
}

const SrendDesc *moby_native_srend_desc(void)
{
    return &DESC_A;
}

const SrendDesc *moby_native_shaded_desc(void)
{
    return &DESC_B;
}

int32_t moby_native_srend_gate_result(void)
{
    return s_run_a.gate_result;
}

const MobyGameOps &moby_native_row_ops(void)
{
    return ops();
}

const char *moby_native_pass_name(void)
{
    return s_pass_name;
}

void moby_native_set_pass_name(const char *name)
{
    s_pass_name = name ? name : "";
}

void moby_native_init(const HostOptions *)
{
    const GameProfile &gp = game_profile();
    const MobyGameOps &o = ops();
    const bool inert = !o.model_open || !o.next_delta || !o.face_walk || !o.record_read;
    if (inert && env_switch_text(ENV_MOBY_CENSUS))
        fputs("[moby-native] feeder inert: no moby_game decoder slots\n", stderr);
    struct Candidate {
        uint32_t addr;
        int (*fn)(CPUState *, uint32_t);
        bool srend;
    };
    const Candidate cands[MAX_HOOKS] = {
        {gp.moby_list_hook, list_hook, false},
        {gp.moby_reveal_hook, moby_native_reveal_hook, false},
        {gp.moby_spec_hook, moby_native_spec_hook, false},
        {gp.moby_shaded_hook, moby_native_shaded_hook, false},
        {o.srend_gate ? gp.moby_srend_hook : 0u, moby_native_srend_hook, true},
    };
    int n = 0;
    for (const Candidate &c : cands)
        if (c.addr && (!inert || c.srend)) s_hooks[n++] = {c.addr, c.fn, 0};
    for (; n <= MAX_HOOKS; n++)
        s_hooks[n] = {0, nullptr, 0};
}

// ---- Verification ----

static uint32_t parse_decimal(const char *s, const char **end)
{
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10u + (uint32_t)(*s++ - '0');
    *end = s;
    return v;
}

MobyVerifyWindow moby_native_verify_window(void)
{
    if (s_verify_read) return s_verify;
    s_verify_read = true;
    s_verify = {};
    const char *text = env_switch_text(ENV_MOBY_VERIFY);
    if (!text || !*text || text[0] == '0') return s_verify;
    s_verify.on = 1;
    if (strcmp(text, "1") == 0 || text[0] < '0' || text[0] > '9') {
        const char *f = env_switch_text(ENV_MOBY_VERIFY_FRAME);
        const uint32_t start = f && *f ? (uint32_t)strtoul(f, nullptr, 10) : 2000u;
        s_verify.default_window = 1;
        s_verify.start = start;
        s_verify.end = start + 12u;
        return s_verify;
    }
    const char *rest;
    const uint32_t n = parse_decimal(text, &rest);
    uint32_t m = n;
    if (*rest == '-' && rest[1] >= '0' && rest[1] <= '9') m = parse_decimal(rest + 1, &rest);
    s_verify.start = n;
    s_verify.end = m < n ? n : m;
    return s_verify;
}

int moby_native_verify_enabled(void)
{
    return moby_native_verify_window().on;
}

// ---- Draw-list capture ----

int moby_native_list_capture(CPUState *cpu, uint32_t addr)
{
    if (!moby_native_verify_enabled() && !native_owns_display() && !render_path_isolating()) return 0;
    if (s_list.busy) return 0;
    s_list.busy = 1;
    psx_recomp_module()->dispatch_fn(cpu, addr);
    s_list.busy = 0;

    const GameProfile &gp = game_profile();
    const uint32_t stride = gp.draw_stride;
    if (stride == 0 || stride % 4 != 0) return 1;
    uint32_t base = gp.draw_list;
    if (!base) base = cpu->read32(cpu, gp.level_data_end) - gp.moby_list_base_offset;
    if (!(base & 0x80000000u)) return 1;

    const uint32_t per = stride / 4;
    uint32_t words = 0, records = 0;
    int32_t ended = 0;
    while (records < MOBY_LIST_RECORDS) {
        const uint32_t rec = base + records * stride;
        const uint32_t first = cpu->read32(cpu, rec);
        if (first == 0) {
            if (words + 1 > MOBY_LIST_WORDS) break;
            s_list.words[words++] = 0;
            ended = 1;
            break;
        }
        if (words + per > MOBY_LIST_WORDS) break;
        for (uint32_t k = 0; k < per; k++)
            s_list.words[words + k] = cpu->read32(cpu, rec + 4u * k);
        words += per;
        records++;
    }
    s_list.word_count = words;
    s_list.record_count = records;
    s_list.base = base;
    s_list.ended = ended;
    s_list.appended = 0;
    s_list.exists = 1;
    return 1;
}

uint32_t moby_native_list_base(void)
{
    return s_list.exists ? s_list.base : game_profile().draw_list;
}

uint32_t moby_native_list_word(CPUState *cpu, uint32_t addr)
{
    if (s_list.exists && (addr & 3u) == 0 && addr >= s_list.base) {
        const uint32_t index = (addr - s_list.base) / 4u;
        if (index < s_list.word_count) return s_list.words[index];
    }
    return cpu->read32(cpu, addr);
}

void moby_native_list_matrix(CPUState *cpu, uint32_t addr, int32_t out[9])
{
    uint32_t w[5];
    for (int k = 0; k < 5; k++)
        w[k] = moby_native_list_word(cpu, addr + 4u * (uint32_t)k);
    path_matrix_from_words(w[0], w[1], w[2], w[3], w[4], out);
}

uint32_t *moby_native_list_append(uint32_t *out_addr)
{
    if (!s_list.exists || !s_list.ended) return nullptr;
    const uint32_t index = s_list.record_count + (uint32_t)s_list.appended;
    if (index >= MOBY_LIST_RECORDS || index * MOBY_LIST_RECORD_WORDS + 28u >= MOBY_LIST_WORDS + 1u)
        return nullptr;
    uint32_t *rec = &s_list.words[index * MOBY_LIST_RECORD_WORDS];
    memset(rec, 0, (MOBY_LIST_RECORD_WORDS + 1) * sizeof(uint32_t));
    s_list.word_count = index * MOBY_LIST_RECORD_WORDS + 15u;
    s_list.appended++;
    if (out_addr) *out_addr = s_list.base + 56u * index;
    return rec;
}

int moby_native_list_contains(CPUState *cpu, uint32_t object)
{
    if (!s_list.exists) return 0;
    const uint32_t total = s_list.record_count + (uint32_t)s_list.appended;
    const auto read = ops().record_read;
    if (!read) return 0;
    for (uint32_t i = 0; i < total; i++) {
        const uint32_t rec = s_list.base + 56u * i;
        if (moby_native_list_word(cpu, rec) == 0) break;
        MobyDrawInfo info;
        if (!read(cpu, rec, &info)) break;
        if ((uint32_t)info.words[5] == object) return 1;
    }
    return 0;
}

int moby_native_list_stub(void)
{
    return 0;
}

// ---- Primitive capture ----

void moby_native_prim_decode(CPUState *cpu, uint32_t begin, uint32_t end)
{
    s_prim_count = 0;
    uint32_t cursor = begin;
    for (uint32_t packets = 0; cursor < end && packets < MOBY_PRIM_RECORDS; packets++) {
        const uint32_t tag = cpu->read32(cpu, cursor);
        const uint32_t len = tag >> 24;
        if (len < 1 || len > PRIM_MAX_TAG) break;
        if (s_prim_count < (int32_t)MOBY_PRIM_RECORDS) {
            MobyPrimRecord &r = s_prims[s_prim_count];
            memset(&r, 0, sizeof r);
            const uint32_t word1 = cpu->read32(cpu, cursor + 4u);
            r.code = (uint8_t)(word1 >> 24);
            r.length = (uint8_t)len;
            r.raw_count = (int32_t)(len + 1 < MOBY_PRIM_RAW ? len + 1 : MOBY_PRIM_RAW);
            for (int32_t k = 0; k < r.raw_count; k++)
                r.raw[k] = cpu->read32(cpu, cursor + 4u * (uint32_t)k);
            if ((r.code & 0xE0) == 0x20) {
                r.gouraud = (r.code >> 4) & 1;
                r.textured = (r.code >> 2) & 1;
                r.quad = (r.code >> 3) & 1;
                const int32_t n = r.quad ? 4 : 3;
                r.vertex_count = n;
                r.colour[0] = r.raw[1] & 0xFFFFFFu;
                // At most 2 + 4 x 3 - 1 = 13 words: inside raw (zeroed past the packet).
                int32_t w = 2;
                for (int32_t i = 0; i < n; i++) {
                    if (i > 0) r.colour[i] = r.gouraud ? r.raw[w++] & 0xFFFFFFu : r.colour[0];
                    const uint32_t xy = r.raw[w++];
                    r.x[i] = (float)(int16_t)(xy & 0xFFFFu);
                    r.y[i] = (float)(int16_t)(xy >> 16);
                    if (r.textured) {
                        const uint32_t uv = r.raw[w++];
                        r.u[i] = (int32_t)(uv & 0xFFu);
                        r.v[i] = (int32_t)((uv >> 8) & 0xFFu);
                        if (i == 0) r.clut = (int32_t)(uv >> 16);
                        if (i == 1) r.tpage = (int32_t)(uv >> 16);
                    }
                }
            }
            s_seen[r.code]++;
            if (r.vertex_count == 0) {
                s_undecoded[r.code]++;
                if (!s_warned[r.code]) {
                    s_warned[r.code] = 1;
                    fprintf(stderr,
                            "native: WARNING undecoded moby prim code 0x%02X (vbl=%u) — polys "
                            "dropped from the native feed; add a decoder or explicitly cull\n",
                            r.code, tindrel_vbl.load());
                }
            }
            s_prim_count++;
        }
        cursor += (len + 1) * 4u;
    }
}

int32_t moby_native_prim_tris(void)
{
    s_tri_count = 0;
    for (int32_t i = 0; i < s_prim_count; i++) {
        const MobyPrimRecord &r = s_prims[i];
        if (r.vertex_count < 3) continue;
        if (s_tri_count >= (int32_t)MOBY_PRIM_TRIS) break;
        static const int CORNERS[2][3] = {{0, 1, 2}, {1, 3, 2}};
        const int halves = r.quad ? 2 : 1;
        for (int h = 0; h < halves && s_tri_count < (int32_t)MOBY_PRIM_TRIS; h++) {
            MobyPrimTri &t = s_tris[s_tri_count++];
            for (int k = 0; k < 3; k++) {
                const int c = CORNERS[h][k];
                t.x[k] = r.x[c];
                t.y[k] = r.y[c];
                t.colour[k] = r.colour[c];
                t.u[k] = r.u[c];
                t.v[k] = r.v[c];
            }
            t.textured = r.textured;
            t.clut = r.clut;
            t.tpage = r.tpage;
        }
    }
    return s_tri_count;
}

MobyPrimCapture moby_native_prim_capture(void)
{
    return {s_prims, s_prim_count, s_seen, s_undecoded};
}

const MobyPrimTri *moby_native_prim_tri_list(int32_t *count)
{
    *count = s_tri_count;
    return s_tris;
}

// ---- Tests ----

void moby_native_set_ops_for_test(const MobyGameOps *o)
{
    s_ops_override = o;
}

void moby_native_capture_reset_for_test(void)
{
    s_verify_read = false;
    s_verify = {};
    memset(&s_list, 0, sizeof s_list);
    s_prim_count = 0;
    s_tri_count = 0;
    memset(s_seen, 0, sizeof s_seen);
    memset(s_undecoded, 0, sizeof s_undecoded);
    memset(s_warned, 0, sizeof s_warned);
    s_pass_name = "";
    s_run_a = {};
    s_run_b = {};
}
