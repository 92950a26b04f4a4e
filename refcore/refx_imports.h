// refcore/refx_imports.h: the few services of the program that RefCore uses. RefCore includes
// nothing else of the program; the program (or, for tools and tests, refx_standalone.cpp)
// provides these at link time.
#pragma once
#include <cstdint>

// The program's frame counter, advanced at each host yield of the VBL tick; the render-probe
// summary prints it. Simulation thread.
extern uint32_t tindrel_frame;

// 1 when the path ends in ".png" in any case (at least 4 characters), else 0 (also for null).
int screenshot_path_is_png(const char *path);

// The platform layer's terminal test, monotonic clock and crash stacks (core/platform).
int plat_isatty(int fd);                   // 1 when the descriptor is a terminal
int64_t plat_now_ns(void);                 // CLOCK_MONOTONIC in nanoseconds
void plat_sleep_until_ns(int64_t deadline_ns); // sleeps to an absolute monotonic deadline
int plat_crash_thread_init(void); // the calling thread's alternate signal stack: 0 or -1
void plat_set_thread_name(const char *name); // names the calling thread (15 bytes at most)
void plat_thread_name(char out[16]);         // the calling thread's name
