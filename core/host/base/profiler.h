// core/host/base/profiler.h: the span profiler. While a trace is open ("TDPR" version 2, written by
// td_prof_open), instrumented places record named spans, accumulated spans, counters, GPU
// zones and function summaries; data records are buffered per thread (48 KiB) and written in
// blocks, name records at once. While no trace is open every call costs one flag test.
// Recording calls run on any thread and touch only that thread's block without locking
// (at most 16 producing threads; begin/end pairs stay on one thread). A name id below 0
// makes every recording call do nothing.
//
// File layout (little-endian): a 32-byte header {"TDPR", u8 version 2 at 4, u32 1000000 at 8
// (microseconds), zeros}; then records. A name record is u8 1, u16 id, u16 length, the bytes.
// Every other record is 32 bytes, kind at byte 0, the producing thread's index at byte 28:
//   2 frame:    u8 present kind, u32@4 frame, u32@8 game tick, u32@12 spans since the
//               thread's last frame record, u64@16 now (us)
//   3 span:     u8 depth, u16@2 name, u64@8 start (us), u32@16 duration (us), u32@20 calls
//               (0 for a plain span)
//   4 GPU zone: u8 depth, u16@2 name, u32@8 start in the GPU frame (us), u32@12 duration
//               (us), u64@16 renderer frame
//   5 counter:  u16@2 name, u32@4 frame, u64@8 value
//   6 function: u16@2 name, u32@4 guest address, u64@8 self (us), u64@16 total (us),
//               u32@24 calls (0xffffffff when larger)
#pragma once
#include <cstdint>

enum {
    TD_PROF_VERSION = 2,
    TD_PROF_HEADER_BYTES = 32,
    TD_PROF_RECORD_BYTES = 32,
    TD_PROF_MAX_NAMES = 8192,
    TD_PROF_MAX_THREADS = 16,
    TD_PROF_STACK_DEPTH = 32,
    TD_PROF_MAX_ACCUMS = 64,
    TD_PROF_THREAD_BUFFER_BYTES = 49152,
};
enum {
    TD_PROF_REC_NAME = 1,
    TD_PROF_REC_FRAME = 2,
    TD_PROF_REC_SPAN = 3,
    TD_PROF_REC_GPU_ZONE = 4,
    TD_PROF_REC_COUNTER = 5,
    TD_PROF_REC_FUNC = 6,
};

// Opens a trace at path and starts recording. A null or empty path returns 0 and records
// nothing. 0, or -1 with a "[profile] ..." line on stderr. A trace already open is closed
// first. Resets the frame number and the names; every thread's buffer, span stack and
// accumulators start empty. Called by the frame loop once at start.
int td_prof_open(const char *path);
// Stops recording, writes every thread's accumulators and buffer, closes the file and forgets
// the names. Harmless when nothing is open.
void td_prof_close(void);
// 1 while recording.
int td_prof_enabled(void);
// The profiler's clock in microseconds (CLOCK_MONOTONIC, as the pacer). Any thread.
uint64_t td_prof_now_us(void);

// The id of name, interning it (and writing its name record) on first sight: -1 when not
// recording, for a null name, or once 8192 names are taken. Takes the lock: callers cache
// the id.
int td_prof_name_id(const char *name);
// Opens a span on the calling thread. Beyond 32 nested spans the span is dropped (one message
// per thread) and its td_prof_end closes nothing.
void td_prof_begin(int name_id);
// Closes the innermost open span and writes it. With none open: one message per thread.
void td_prof_end(void);
// Writes a span of duration_us that ends now.
void td_prof_complete(int name_id, uint64_t duration_us);
// Adds duration_us to this thread's accumulator of name_id; written as one span per frame
// with the call count. At most 64 names per thread per frame (then dropped, one message).
void td_prof_accum(int name_id, uint64_t duration_us);
// Writes a counter value for the current frame.
void td_prof_counter(int name_id, uint64_t value);
// Writes one GPU timer zone of the renderer's last GPU frame (times rounded to whole us).
void td_prof_gpu_zone(int name_id, int depth, uint64_t renderer_frame, double start_us,
                      double duration_us);
// Writes a per-function summary of the function-trace report.
void td_prof_func_summary(int name_id, uint32_t guest_addr, uint64_t calls, uint64_t self_us,
                          uint64_t total_us);
// Writes this thread's accumulators (as spans) and buffer to the file.
void td_prof_flush_thread(void);
// Ends a frame on the calling thread: accumulators as spans, the frame record (present kind 0
// canonical, 1 in-between), the buffer to the file; advances the frame number. Returns the
// number of the frame that ended, or the current number unchanged when not recording.
uint32_t td_prof_frame_end(uint32_t game_tick, int present_kind);
