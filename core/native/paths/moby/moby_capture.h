// core/native/paths/moby/moby_capture.h: the object ("moby") path's entry: the "moby_native" feature
// row with its init and hook list, the path's two hook-runner descriptors, the verification
// switch and its frame window, the dormant draw-list capture with its accessors, and the
// capture of the primitives the game wrote during a moby draw (decoded packets, then fanned into
// triangles), the reference the native geometry is verified and ranked against. Simulation
// thread.
#pragma once
#include "core/runtime/feature_modules.h"
#include <cstdint>

struct CPUState;
struct MobyGameOps;
struct SrendDesc;

enum : uint32_t {
    MOBY_PRIM_RECORDS = 8192,
    MOBY_PRIM_TRIS = 16384,
    MOBY_PRIM_RAW = 20,
    MOBY_LIST_WORDS = 17408,
    MOBY_LIST_RECORDS = 1024,
    MOBY_LIST_RECORD_WORDS = 14,
};

// One captured primitive packet.
struct MobyPrimRecord {
    uint8_t code;   // GP0 command byte
    uint8_t length; // tag length byte (payload words)
    int32_t vertex_count; // 3 or 4 decoded, 0 when the code was not decoded
    float x[4], y[4];
    uint32_t colour[4]; // 24-bit, R in the low byte; flat polygons repeat the first
    int32_t u[4], v[4];
    int32_t clut, tpage; // high halves of the first and second texture words
    int32_t textured, gouraud, quad;
    uint32_t raw[MOBY_PRIM_RAW]; // the packet's first words, tag first
    int32_t raw_count;           // min(length + 1, 20)
};

struct MobyPrimTri {
    float x[3], y[3];
    uint32_t colour[3];
    int32_t u[3], v[3];
    int32_t textured, clut, tpage;
};

struct MobyPrimCapture {
    const MobyPrimRecord *records;
    int32_t count;
    const uint32_t *seen;      // 256 counters by code, for the run
    const uint32_t *undecoded; // 256 counters by code, for the run
};

// The verification window of TINDREL_MOBY_VERIFY, parsed once.
struct MobyVerifyWindow {
    int32_t on;
    int32_t default_window; // "1" or no leading number: from TINDREL_MOBY_VERIFY_FRAME
    uint32_t start, end;
};

// ---- The row ----

// The row ("moby_native") and its init: candidates from the profile's list, reveal, special
// (environment-mapped), shaded and srend hooks, in that order, registered when their address is non-zero and the
// path is not inert (slots 0, 1, 3 or 4 of the operation table missing), the srend hook only
// when the table has the gate, whatever the inert decision.
const FeatureModule *moby_native_module(void);
void moby_native_init(const HostOptions *opts);
// Path descriptors A (the srend hook's) and B (the shaded hook's game draw).
const SrendDesc *moby_native_srend_desc(void);
const SrendDesc *moby_native_shaded_desc(void);
// The srend gate's result from descriptor A's last draw (0 before any), and the operation table
// the row and its descriptors read (the test's while one is set).
int32_t moby_native_srend_gate_result(void);
const MobyGameOps &moby_native_row_ops(void);
// The pass name the last pre-call set ("SIM"), or "".
const char *moby_native_pass_name(void);
// The moby pass names itself ("REG", "SPEC", ...) before its walk; name must outlive the pass.
void moby_native_set_pass_name(const char *name);

// The operation table the moby steps read (the test table when one is set, else the game's).
const MobyGameOps &moby_native_ops(void);
// 1 when the srend gate's capture was taken in the current canonical epoch.
int moby_native_sim_capture_current(void);

// ---- Verification ----

int moby_native_verify_enabled(void);
MobyVerifyWindow moby_native_verify_window(void);

// ---- Draw-list capture (dormant for this game) ----

// 1 when it ran the game's function and copied the list, 0 when it declined.
int moby_native_list_capture(CPUState *cpu, uint32_t addr);
// The word at addr from the copy when addr is word-aligned inside it, else from guest memory.
uint32_t moby_native_list_word(CPUState *cpu, uint32_t addr);
void moby_native_list_matrix(CPUState *cpu, uint32_t addr, int32_t out[9]);
// A zeroed record after the copy's records, the list ended again behind it; null when refused.
uint32_t *moby_native_list_append(uint32_t *out_addr);
int moby_native_list_contains(CPUState *cpu, uint32_t object);
int moby_native_list_stub(void);
uint32_t moby_native_list_base(void);

// ---- Primitive capture ----

// Decodes the packets in [begin, end), replacing the capture.
void moby_native_prim_decode(CPUState *cpu, uint32_t begin, uint32_t end);
// Fans the capture into triangles, replacing them; their count.
int32_t moby_native_prim_tris(void);
MobyPrimCapture moby_native_prim_capture(void);
const MobyPrimTri *moby_native_prim_tri_list(int32_t *count);

// ---- Tests ----

// The operation table the init reads (null: the game's).
void moby_native_set_ops_for_test(const MobyGameOps *ops);
// Drops the cached switches, the capture, the counters and the draw-list copy.
void moby_native_capture_reset_for_test(void);
