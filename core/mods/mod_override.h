// core/mods/mod_override.h: override chains. For every guest address somebody overrides there
// is one chain of override functions, newest first; a call of that address runs the newest
// enabled link, whose base() runs the next one and, past the last, the guest function itself.
// Guest code and so every chain runs on the simulation thread; the frame stack and the
// pass-through mark are per thread.
#pragma once
#include "core/runtime/dispatch.h"
#include "recomp/src/psx_cpu.h"
#include <cstdint>

struct ModRecord;
typedef void (*ModOverrideFunc)(CPUState *cpu);

// Adds a link at the chain's front; owner (a text that outlives the link) or null. A link
// starts in the owner's remembered enabled state. 0, or -1 (address 0, null function, or no
// memory; logged).
int mod_override_chain_add(uint32_t guest_addr, ModOverrideFunc fn, const char *owner);
// 1 when a link handled the call, 0 when the normal dispatch goes on.
int mod_override_dispatch(CPUState *cpu, uint32_t guest_addr);
// 1 once any link was ever added: until then the game's hook skips the dispatch.
int mod_override_chains_exist(void);
// Names through mark the address of every chain with an enabled link: the calls the dispatch
// may claim. Adding or enabling a link marks its address in the entry gate at once; removing
// or disabling one rebuilds the gate's marks.
void mod_override_claims(PsxClaimMark mark);
// Service slot 3: the next enabled link of the running override, or the guest function.
void mod_override_base(CPUState *cpu);
// Removes every link of owner (compared by text), keeping the others' order.
void mod_override_remove_owner(const char *owner);
// Remembers owner's state for later links and flips its present links.
void mod_override_set_owner_enabled(const char *owner, int enabled);
// The owner of the link running on this thread ("?" without one) with the chain's address in
// *guest_addr; null outside any override. No allocation, no lock: the crash report asks it.
const char *mod_override_current_owner(uint32_t *guest_addr);
// Every link's call is timed for its owner's time report (on by default); off, the chains run
// untimed (the benchmark's reference). Simulation thread.
void mod_override_set_timing_for_tests(int on);

// Links enabled over all chains.
int mod_override_enabled_links(void);

// Arms the warning for overrides of the guest's render functions (the native renderer in a
// window draws the world without them). Boot thread.
void mod_override_arm_render_warnings(int armed);
void mod_warn_render_override(const ModRecord *mod, uint32_t guest_addr);

// Service slots 1 and 2 (fenced): link fn at a raw guest address, or at an SDK symbol's.
int32_t mod_svc_override_addr(ModRecord *mod, uint32_t guest_addr, ModOverrideFunc fn);
int32_t mod_svc_override_name(ModRecord *mod, const char *sdk_name, ModOverrideFunc fn);

// Drops every chain, link and owner state (tests).
void mod_override_reset(void);
