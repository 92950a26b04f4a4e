// core/runtime/vbl.h: the console's vertical blank as the runtime's clock: the VBL and frame
// counters, the fast-boot phase, the frame-submitted mark, the VBL tick that VSync drives and
// guest callbacks. Simulation thread (inside the game fiber), except tindrel_vbl, which any
// thread may read.
#pragma once
#include "recomp/src/psx_cpu.h"
#include <atomic>
#include <cstdint>

struct OpsIdleList;

// VBLs since the run began; advanced only by the VBL tick.
extern std::atomic<uint32_t> tindrel_vbl;
// Host yields of the VBL tick ("tindrel_frame" in log lines); the frame loop reads it.
extern uint32_t tindrel_frame;

// The guest return address a guest callback is entered with.
constexpr uint32_t PSX_CALLBACK_RA = 0xDEADBEEFu;

// Fast boot: 1 from the start until the first ordering table with more than one drawing
// primitive; while it is 1 the VBL tick never yields to the host.
int psx_fast_boot_active(void);
// Ends the fast boot (the DrawOTag replacement); logs once with the primitive count.
void psx_fast_boot_end(uint32_t drawing_prims);

// The frame-submitted mark: set by DrawOTag when an ordering table made records, taken (read
// and cleared) by the frame loop after each fiber run.
void psx_frame_submitted_set(void);
int psx_frame_submitted_take(void);

// Primitives counted by DrawOTag since the last take (the progress line's "prims_last").
void psx_prim_count_add(uint32_t n);
uint32_t psx_prim_count_take(void);

// Advances count VBLs: the counter, 735 audio frames per VBL and the audio dump, the guest
// VSync callback, and (after the fast boot, or during it when the program says a stop is due)
// one yield to the host fiber per call, whatever the count.
void psx_vbl_tick(CPUState *cpu, uint32_t count);

// What the VBL tick asks the program during the fast boot, which otherwise never yields: 1 when
// the host must get control now (a quit request, the run's time limit). Simulation thread.
// The idle table (also after psx_vbl_set_ops(nullptr)) answers 0.
struct VblHostOps {
    int (*vbl_stop_due)(void);
};
void psx_vbl_set_ops(const VblHostOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void psx_vbl_idle_entries(OpsIdleList *out);

// A place in guest execution where a run that must end takes control back from a guest that
// spins without reaching its next VBL (a loop over garbage registers, a call that keeps
// missing): the entry gate's spin step and the SDK entries a spinning game keeps calling.
// Every 256th call asks the program's stop question and, when a stop is due, switches to the
// host fiber, whose frame loop then ends the run with its reason. Game fiber only; nothing
// happens without a host fiber or on it.
void psx_stop_point(void);
// The program's stop question itself (the idle table: never). Simulation thread.
int psx_stop_due(void);

// The reference layer's own VBlank, which paces a run without a host fiber: after the fast boot
// a one-VBL tick waits for it with VSync(0), while RefX_IsRunning says it counts. The idle table
// (also after psx_vbl_set_reference_ops(nullptr)) is not running: nothing waits.
struct VblReferenceOps {
    int (*RefX_IsRunning)(void);
    int (*VSync)(int mode);
};
void psx_vbl_set_reference_ops(const VblReferenceOps *ops);
// Its entries still idle (core/host/base/ops_idle.h), read after boot by the program's listing.
void psx_vbl_reference_idle_entries(OpsIdleList *out);

// Advances tindrel_frame and switches to the host fiber; nothing happens without one.
void psx_frame_yield(void);

// Runs the guest handler at guest_addr with a0 = arg, a1 = 0 and ra = PSX_CALLBACK_RA through
// the module's dispatch; v0, v1, a0..a3 and ra are the caller's again afterwards. A handler
// without a compiled body is skipped with a warning.
void psx_invoke_guest_callback(CPUState *cpu, uint32_t guest_addr, uint32_t arg);

// The guest VSync callback (0 = none); set by VSyncCallback and by a state load.
uint32_t psx_vsync_callback(void);
void psx_vsync_callback_set(uint32_t guest_addr);

// The guest interrupt callbacks (lines 0..10) and DMA callbacks (channels 0..6), 0 = none
// (PSX_INTERRUPT_LINES, PSX_DMA_CHANNELS entries): no SDK call of this game registers one, so
// only savestate and snapshot loads fill them. Every VBL tick runs line 7's handler (the
// vertical blank's) after the VSync callback; every completed CD read runs channel 3's.
enum {
    PSX_INTERRUPT_LINES = 11,
    PSX_DMA_CHANNELS = 7,
    PSX_VBLANK_INTERRUPT_LINE = 7,
    PSX_DMA_CHANNEL_CDROM = 3,
};
uint32_t *psx_interrupt_callbacks(void);
uint32_t *psx_dma_callbacks(void);

// Back to the state of a fresh process: counters 0, fast boot on, no callback, no mark.
// For tests and a second run in one process.
void psx_vbl_reset(void);
