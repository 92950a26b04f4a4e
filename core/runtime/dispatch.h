// core/runtime/dispatch.h: the doors between the game module and the host: module
// registration, guest calls by address (with the stub-miss tracker), the overridable-entry
// dispatch with its diagnostics (hang watchdog, halt-at-pc, reference anchor) and the game's
// override hook. Simulation thread (registration: the loading thread, before the game runs).
#pragma once
#include "recomp/src/psx_runtime.h"
#include <cstdint>

enum {
    HANG_RING_A = 4096, // first entries of the current VBL
    HANG_RING_B = 4096, // the previous VBL's copy of ring A
    HANG_RING_C = 512,  // the latest entries, across VBLs
    HANG_TRACE_BYTES = 104476,
    STUB_MISS_TRACKER = 64,
};
#define HANG_THRESHOLD_DEFAULT 50000000u

// Registers the module's descriptor: 0, or -1 (logged) for a null descriptor or another ABI
// version, keeping the previous one.
int tindrel_recomp_register(const RecompModuleDescriptor *desc);
// The registered descriptor; before registration a built-in one whose dispatch aborts.
const RecompModuleDescriptor *psx_recomp_module(void);

// The game override hook: asked last by psx_override_dispatch; non-zero claims the call.
// Set this way, the hook is asked on every entry (compiled code always calls out).
typedef int (*PsxOverrideHook)(CPUState *cpu, uint32_t addr);
void psx_override_hook_set(PsxOverrideHook hook);

// Declared claims: a hook whose owners can list every address it may claim is set with that
// list, and compiled code then calls out only on entries of listed addresses (the entry gate
// marks them in a hash table: a mark means "maybe", the hook decides). The list function
// names every address it may claim now through mark. An owner whose claims grow calls
// psx_override_claim before guest code can reach the new address; one whose claims shrink
// may call psx_override_claims_rebuild (until then a dropped address only costs a call out).
typedef void (*PsxClaimMark)(uint32_t addr);
typedef void (*PsxClaimList)(PsxClaimMark mark);
void psx_override_hook_set_declared(PsxOverrideHook hook, PsxClaimList claims);
void psx_override_claim(uint32_t addr);
void psx_override_claims_rebuild(void);

// Leaves guest code for the host fiber without counting a frame; returns when the frame loop
// next runs the game fiber. Does nothing while no host fiber exists.
void psx_host_yield(void);

// Pad-read probe: each entry of addr (0 = off) runs the pace statistics' pad-read probe.
void psx_pad_read_probe_set(uint32_t addr);

// Halt-at-pc: on the hits-th entry of addr (0 = off) writes RAM to ram_path (NULL:
// "./ram.bin") and, with cpu_path, the register file, then ends the process with code 0.
void psx_halt_at_pc_set(uint32_t addr, uint32_t hits, const char *ram_path,
                        const char *cpu_path);

// Reference anchor: entries of addr (0 = off) are counted; from the hits-th on the anchor
// step and the callback run.
typedef void (*PsxAnchorCallback)(uint32_t addr);
void psx_anchor_set(uint32_t addr, uint32_t hits, PsxAnchorCallback callback);
uint32_t psx_anchor_hit_count(void);
// The hit from which the anchor step runs (1 unless set).
uint32_t psx_anchor_hit_target(void);

// The latest guest entry the dispatch saw (compiled entries and stub misses alike): its address
// and return address; both 0 before any.
void psx_last_entry(uint32_t *pc, uint32_t *ra);

// Stub-miss tracker: the count of misses recorded for addr (0 when not recorded).
uint32_t psx_stub_miss_count(uint32_t addr);
