// core/disc/disc_cache.h: the whole disc image in memory for the reference renderer's CD
// emulation: a private read-only mapping of the file, which the "tindrel-disc" thread pulls in
// in 8 MiB chunks in order while the game starts; a read of a chunk not yet loaded makes the
// loader fetch it next and the reader wait.
// One cache per process: once started it stays active, and its memory is never freed.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t DISC_CACHE_CHUNK_BYTES = 8388608; // 8 MiB

// Opens the image (1 byte to 2^31 - 1 bytes), hands its memory, the read observer and the copy
// check to the CD emulation and starts the loader (on the calling thread, returning when all
// is loaded, when no thread can be made). 1 when the cache runs, also when it already ran; 0
// when it did not start (each reason logged under "cd"); the caller then reads the image file
// directly, and a later call tries again. Boot thread.
int disc_cache_open(const char *image_path);

// The read observer: returns once every byte of [start, end) (image offsets, end clamped to
// the image) is in memory, or the cache was stopped: 0, or -1 when part of the range is no
// longer in the image file (it was cut while the game ran), which fails the read. A wait is
// counted, written to the pace log and logged; failed reads are logged. Any reader thread;
// returns at once when nothing is missing.
int disc_cache_wait_range(int64_t start, int64_t end, uint64_t count, uint64_t reserved);

// The copy check, after a reader's copy of [start, end): 0, or -1 when the file lost part of
// the range meanwhile (the fault guard put zero pages under the copy), which fails the read;
// logged as a failed read. Stays installed after a stop. Any reader thread; never waits.
int disc_cache_check_copy(int64_t start, int64_t end);

// 1 once the cache has started, for the rest of the process (also after a stop). Any thread.
int disc_cache_active(void);

// Stops the loader (after the chunk it is reading), releases waiting readers and removes the
// observer from the CD emulation; the in-memory image stays installed. Harmless when the cache
// is not active or already stopped. Simulation or main thread, at shutdown.
void disc_cache_stop(void);

// Writes each statistic whose pointer is not null: waits counted, their total time, the image
// size and the time the load took (0 until the loader has finished).
void disc_cache_stats(uint64_t *misses, int64_t *total_wait_ns, size_t *image_bytes,
                      int64_t *fill_ns);

// The loader's body; the argument is ignored. Returns 0 when the image is in memory or the
// cache was stopped.
int disc_cache_fill_thread(void *arg);
