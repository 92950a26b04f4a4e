// core/host/app/mod_guard.h: the watch over a mod's load and entry. A mod's constructors and
// entry run on the boot thread (or the simulation thread, for a mod enabled live) before any
// loop can look at the stop request or the run's limits, so a mod that never returns would hold
// the program forever. A thread of its own watches them instead.
#pragma once

struct HostOptions;

// The longest a mod's load or entry may take before the program gives up on it.
enum { MOD_GUARD_LIMIT_S = 10 };

// Starts the watch (once; later calls do nothing). From then on, while a mod's load or entry
// runs (mod_loading_now), every 50 ms: a quit request or --max-runtime-seconds passed since this
// call ends the program with its exit line ("tindrel-exit: reason=user-quit ...", code 0); a
// load or entry older than MOD_GUARD_LIMIT_S (the time its shader compiles took not counted)
// logs "mod %s: entry did not return within %d s ..." and ends the program with code 1. The mod's marker stays, so the next start leaves it
// disabled. Boot thread; o must outlive the run.
void mod_guard_start(const HostOptions *o);
