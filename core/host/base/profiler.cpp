// core/host/base/profiler.cpp: the span profiler and its "TDPR" trace.
#include "core/host/base/profiler.h"
#include "core/platform/clock.h"
#include <SDL.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns timing calls into fixed-size records that collect in a block owned by the calling thread
// and reach one trace file under a shared lock. A call tests the recording flag, finds or creates
// its thread's block, builds a record and appends it; a full buffer, a flush, a frame end or a
// close writes it out. Names are interned first and go straight to the file, so a name's record
// stands ahead of the records that use its id. Opening a trace resets names and blocks before it
// raises the flag, and closing lowers the flag before it drains the blocks.
enum { FILE_BUFFER_BYTES = 256 * 1024, NAME_HASH_SLOTS = 16384 };

// An open span; its duration is worked out only when it ends.
struct ProfSpan {
    uint32_t name_id;
    uint64_t start_us;
};

// Sums many short calls under one name. start_us belongs to the first call, so the written span
// shows where the work began and how much there was, not one unbroken stretch.
struct ProfAccum {
    uint32_t name_id;
    uint64_t start_us;
    uint64_t total_us;
    uint32_t calls;
};

// Allocated on a thread's first recording call and kept in the thread table from then on, across
// traces and after the thread ends, so a close can still write what it left.
struct ProfThreadBlock {
    uint32_t index;
    // Moves in steps of 32 bytes; the buffer holds exactly 1536 records, so none is split.
    uint64_t len;
    uint8_t buf[TD_PROF_THREAD_BUFFER_BYTES];
    ProfSpan stack[TD_PROF_STACK_DEPTH];
    uint32_t depth;
    ProfAccum accums[TD_PROF_MAX_ACCUMS];
    uint32_t accum_count;
    uint32_t spans_since_frame;
    // Not cleared by reset_block, so each message appears once per thread for the whole run, not
    // once per trace.
    uint8_t warned_overflow, warned_unbalanced, warned_accum;
    // Begins dropped past the stack's depth; their ends are matched here first, so the open
    // spans below keep their own ends.
    uint32_t dropped;
};

// recording is read without the lock by every recording call; file, names and the thread
// table are guarded by lock; frame is advanced by the frame loop's thread.
struct Prof {
    std::atomic<int> recording;
    FILE *file;
    char *file_buffer;
    SDL_mutex *lock;
    char *names[TD_PROF_MAX_NAMES];
    int name_count;
    // At most 8192 names share 16384 slots, so at least half stay empty and a search always meets
    // an empty one.
    int16_t name_hash[NAME_HASH_SLOTS]; // id + 1, 0 empty
    std::atomic<uint32_t> frame;
    ProfThreadBlock *threads[TD_PROF_MAX_THREADS];
    int thread_count;
    int warned_threads;
};
static Prof s_prof;

static thread_local ProfThreadBlock *tl_block;
static thread_local int tl_refused; // this thread came after the sixteenth

uint64_t td_prof_now_us(void) { return (uint64_t)plat_now_ns() / 1000; }
int td_prof_enabled(void) { return s_prof.recording.load(std::memory_order_acquire); }

// Copies bytes because some fields are unaligned, such as the id at offset 1 of a name record. The
// host's byte order goes into the file, so the little-endian layout needs a little-endian machine.
static void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
static uint32_t clamp32(uint64_t v) { return v > 0xffffffffu ? 0xffffffffu : (uint32_t)v; }

// Takes the lock only until the thread has its block or is refused. After a failed allocation
// neither is remembered, so the next call tries again.
static ProfThreadBlock *block(void)
{
    if (tl_block) return tl_block;
    if (tl_refused || !s_prof.lock) return nullptr;
    SDL_LockMutex(s_prof.lock);
    ProfThreadBlock *b = nullptr;
    if (s_prof.thread_count < TD_PROF_MAX_THREADS) {
        b = (ProfThreadBlock *)calloc(1, sizeof *b);
        if (b) {
            // The index is the block's place in the thread table and marks its records, so it must
            // not change.
            b->index = (uint32_t)s_prof.thread_count;
            s_prof.threads[s_prof.thread_count++] = b;
        }
    } else {
        tl_refused = 1;
        if (!s_prof.warned_threads) {
            s_prof.warned_threads = 1;
            fprintf(stderr, "[profile] more than %d producer threads; dropping records\n",
                    TD_PROF_MAX_THREADS);
        }
    }
    SDL_UnlockMutex(s_prof.lock);
    tl_block = b;
    return b;
}

// Under the lock.
static void write_buffer_locked(ProfThreadBlock *b)
{
    // With no file open the buffered bytes are discarded.
    if (s_prof.file && b->len) fwrite(b->buf, 1, (size_t)b->len, s_prof.file);
    b->len = 0;
}

// locked tells whether the caller already holds the lock. The thread index is stamped here for
// every kind of record, so the builders leave byte 28 alone.
static void append(ProfThreadBlock *b, uint8_t rec[TD_PROF_RECORD_BYTES], int locked)
{
    rec[28] = (uint8_t)b->index;
    // At 49120 bytes one more record fits exactly; at 49152 the buffer is written out first.
    if (b->len + TD_PROF_RECORD_BYTES > TD_PROF_THREAD_BUFFER_BYTES) {
        if (!locked) SDL_LockMutex(s_prof.lock);
        write_buffer_locked(b);
        if (!locked) SDL_UnlockMutex(s_prof.lock);
    }
    memcpy(b->buf + b->len, rec, TD_PROF_RECORD_BYTES);
    b->len += TD_PROF_RECORD_BYTES;
    if (rec[0] == TD_PROF_REC_SPAN) b->spans_since_frame++;
}

static void span_record(ProfThreadBlock *b, int name_id, uint32_t depth, uint64_t start_us,
                        uint64_t duration_us, uint32_t calls, int locked)
{
    uint8_t r[TD_PROF_RECORD_BYTES] = {};
    r[0] = TD_PROF_REC_SPAN;
    r[1] = (uint8_t)depth;
    put16(r + 2, (uint16_t)name_id);
    put64(r + 8, start_us);
    put32(r + 16, clamp32(duration_us));
    // A count of 0 marks a plain span; accumulated spans carry at least 1.
    put32(r + 20, calls);
    append(b, r, locked);
}

// Goes through span_record, so accumulated spans also count towards spans_since_frame.
static void write_accums(ProfThreadBlock *b, int locked)
{
    for (uint32_t i = 0; i < b->accum_count; i++) {
        const ProfAccum &a = b->accums[i];
        span_record(b, (int)a.name_id, 0, a.start_us, a.total_us, a.calls, locked);
    }
    b->accum_count = 0;
}

static void reset_block(ProfThreadBlock *b)
{
    b->len = 0;
    b->depth = 0;
    b->dropped = 0;
    b->accum_count = 0;
    b->spans_since_frame = 0;
}

// The hash must be cleared along with the names, or its entries would point at freed text.
// Numbering starts again at 0, so an id from one trace must not be used in the next.
static void forget_names(void)
{
    for (int i = 0; i < s_prof.name_count; i++) free(s_prof.names[i]);
    s_prof.name_count = 0;
    memset(s_prof.name_hash, 0, sizeof s_prof.name_hash);
}

int td_prof_open(const char *path)
{
    // Returns before anything is touched, so a trace already open keeps running.
    if (!path || !*path) return 0;
    // Created once and kept for later traces; a null lock means no trace was ever opened.
    if (!s_prof.lock && !(s_prof.lock = SDL_CreateMutex())) {
        fprintf(stderr, "[profile] mutex create failed\n");
        return -1;
    }
    td_prof_close();
    FILE *f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "[profile] fopen %s failed\n", path);
        return -1;
    }
    char *fbuf = (char *)malloc(FILE_BUFFER_BYTES);
    // Has to come before the first write to the stream. If the allocation failed, the stream keeps
    // its default buffer.
    if (fbuf) setvbuf(f, fbuf, _IOFBF, FILE_BUFFER_BYTES);
    uint8_t header[TD_PROF_HEADER_BYTES] = {'T', 'D', 'P', 'R', TD_PROF_VERSION};
    put32(header + 8, 1000000);
    if (fwrite(header, 1, sizeof header, f) != sizeof header) {
        fprintf(stderr, "[profile] fopen %s failed\n", path);
        fclose(f);
        free(fbuf);
        return -1;
    }
    SDL_LockMutex(s_prof.lock);
    s_prof.file = f;
    s_prof.file_buffer = fbuf;
    s_prof.frame.store(0, std::memory_order_relaxed);
    forget_names();
    for (int i = 0; i < s_prof.thread_count; i++) reset_block(s_prof.threads[i]);
    // Raised last with release, so a thread that sees it also sees the new file and the emptied
    // tables.
    s_prof.recording.store(1, std::memory_order_release);
    SDL_UnlockMutex(s_prof.lock);
    fprintf(stderr, "[profile] tracing to %s\n", path);
    return 0;
}

void td_prof_close(void)
{
    if (!s_prof.lock) return;
    // Lowered before the lock is taken, so calls that start from now on turn back at their flag
    // test.
    s_prof.recording.store(0, std::memory_order_release);
    SDL_LockMutex(s_prof.lock);
    if (s_prof.file) {
        for (int i = 0; i < s_prof.thread_count; i++) {
            // Accumulators go first because they become records in the same buffer that the next
            // line writes.
            write_accums(s_prof.threads[i], 1);
            write_buffer_locked(s_prof.threads[i]);
        }
        // The stream still flushes through its buffer here, so the buffer is freed only
        // afterwards.
        fclose(s_prof.file);
        s_prof.file = nullptr;
        free(s_prof.file_buffer);
        s_prof.file_buffer = nullptr;
        forget_names();
    }
    SDL_UnlockMutex(s_prof.lock);
}

// FNV-1a over the bytes. The cast keeps characters from 0x80 up from being sign-extended, which
// would change the hash.
static uint32_t name_hash(const char *s)
{
    uint32_t h = 2166136261u;
    for (; *s; s++) h = (h ^ (uint8_t)*s) * 16777619u;
    return h;
}

int td_prof_name_id(const char *name)
{
    if (!td_prof_enabled() || !name) return -1;
    int id = -1;
    SDL_LockMutex(s_prof.lock);
    // Tested again under the lock, since the trace may have closed after the flag was read.
    if (s_prof.file) {
        uint32_t slot = name_hash(name) % NAME_HASH_SLOTS;
        // Linear probing with wrap-around: if two names hash to slot 16383, the second lands in
        // slot 0. The loop stops at the name or at the empty slot where it will be stored.
        for (; s_prof.name_hash[slot]; slot = (slot + 1) % NAME_HASH_SLOTS) {
            const int have = s_prof.name_hash[slot] - 1;
            if (strcmp(s_prof.names[have], name) == 0) {
                id = have;
                break;
            }
        }
        char *copy = nullptr;
        // The copy is made only for a new name with room left. If it fails, the slot stays empty
        // and the result is -1.
        if (id < 0 && s_prof.name_count < TD_PROF_MAX_NAMES && (copy = strdup(name))) {
            id = s_prof.name_count++;
            s_prof.names[id] = copy;
            s_prof.name_hash[slot] = (int16_t)(id + 1);
            size_t len = strlen(name);
            // The length field has 16 bits, so only the text in the file is cut. The table keeps
            // the full name, and long names that differ late still get their own ids.
            if (len > 0xffff) len = 0xffff;
            uint8_t head[5] = {TD_PROF_REC_NAME};
            put16(head + 1, (uint16_t)id);
            put16(head + 3, (uint16_t)len);
            fwrite(head, 1, sizeof head, s_prof.file);
            fwrite(name, 1, len, s_prof.file);
        }
    }
    SDL_UnlockMutex(s_prof.lock);
    return id;
}

void td_prof_begin(int name_id)
{
    if (!td_prof_enabled() || name_id < 0) return;
    ProfThreadBlock *b = block();
    if (!b) return;
    if (b->depth >= TD_PROF_STACK_DEPTH) {
        b->dropped++;
        if (!b->warned_overflow) {
            b->warned_overflow = 1;
            fprintf(stderr, "[profile] span stack overflow on tid %d (depth>%d); dropping\n",
                    (int)b->index, TD_PROF_STACK_DEPTH);
        }
        return;
    }
    // The clock is read after all checks, so their cost stays out of the span.
    b->stack[b->depth++] = ProfSpan{(uint32_t)name_id, td_prof_now_us()};
}

void td_prof_end(void)
{
    if (!td_prof_enabled()) return;
    ProfThreadBlock *b = block();
    if (!b) return;
    // After 33 nested begins, depth is 32 and dropped is 1: the first end only clears dropped, and
    // the next 32 close the real spans.
    if (b->dropped) {
        b->dropped--;
        return;
    }
    if (!b->depth) {
        if (!b->warned_unbalanced) {
            b->warned_unbalanced = 1;
            fprintf(stderr, "[profile] unbalanced td_prof_end on tid %d; ignoring\n",
                    (int)b->index);
        }
        return;
    }
    // The depth is lowered first, so an outermost span is written with depth 0. Inner spans end
    // earlier and so stand before their parent in the file.
    const ProfSpan s = b->stack[--b->depth];
    const uint64_t now = td_prof_now_us();
    span_record(b, (int)s.name_id, b->depth, s.start_us, now - s.start_us, 0, 0);
}

void td_prof_complete(int name_id, uint64_t duration_us)
{
    if (!td_prof_enabled() || name_id < 0) return;
    ProfThreadBlock *b = block();
    if (!b) return;
    const uint64_t now = td_prof_now_us();
    // A duration longer than the clock's own reading would wrap below zero, so the start becomes
    // now instead.
    const uint64_t start = duration_us > now ? now : now - duration_us;
    span_record(b, name_id, b->depth, start, duration_us, 0, 0);
}

void td_prof_accum(int name_id, uint64_t duration_us)
{
    if (!td_prof_enabled() || name_id < 0) return;
    ProfThreadBlock *b = block();
    if (!b) return;
    // Calls of 30 and 20 us under one name leave a single entry with total 50 and calls 2. It
    // waits for a frame end or flush on this thread, or for the close.
    for (uint32_t i = 0; i < b->accum_count; i++) {
        if (b->accums[i].name_id == (uint32_t)name_id) {
            b->accums[i].total_us += duration_us;
            b->accums[i].calls++;
            return;
        }
    }
    if (b->accum_count >= TD_PROF_MAX_ACCUMS) {
        if (!b->warned_accum) {
            b->warned_accum = 1;
            fprintf(stderr, "[profile] accum table full on tid %d (>%d names); dropping\n",
                    (int)b->index, TD_PROF_MAX_ACCUMS);
        }
        return;
    }
    const uint64_t now = td_prof_now_us();
    b->accums[b->accum_count++] =
        ProfAccum{(uint32_t)name_id, duration_us > now ? now : now - duration_us, duration_us, 1};
}

void td_prof_counter(int name_id, uint64_t value)
{
    if (!td_prof_enabled() || name_id < 0) return;
    ProfThreadBlock *b = block();
    if (!b) return;
    uint8_t r[TD_PROF_RECORD_BYTES] = {TD_PROF_REC_COUNTER};
    put16(r + 2, (uint16_t)name_id);
    put32(r + 4, s_prof.frame.load(std::memory_order_relaxed));
    put64(r + 8, value);
    append(b, r, 0);
}

static uint32_t round_us(double us)
{
    // Written as a negated test so that NaN gives 0 as well as zero and negative values.
    if (!(us > 0)) return 0;
    // Tested before the conversion because a larger value would not fit in 32 bits. Halves round
    // up: 2.5 gives 3.
    if (us >= 4294967295.0) return 0xffffffffu;
    return (uint32_t)llround(us);
}

void td_prof_gpu_zone(int name_id, int depth, uint64_t renderer_frame, double start_us,
                      double duration_us)
{
    if (!td_prof_enabled() || name_id < 0) return;
    ProfThreadBlock *b = block();
    if (!b) return;
    uint8_t r[TD_PROF_RECORD_BYTES] = {TD_PROF_REC_GPU_ZONE};
    // Clamped to the one byte available, since a plain cast would turn 256 into 0.
    r[1] = (uint8_t)(depth < 0 ? 0 : depth > 255 ? 255 : depth);
    put16(r + 2, (uint16_t)name_id);
    put32(r + 8, round_us(start_us));
    put32(r + 12, round_us(duration_us));
    put64(r + 16, renderer_frame);
    append(b, r, 0);
}

void td_prof_func_summary(int name_id, uint32_t guest_addr, uint64_t calls, uint64_t self_us,
                          uint64_t total_us)
{
    if (!td_prof_enabled() || name_id < 0) return;
    ProfThreadBlock *b = block();
    if (!b) return;
    uint8_t r[TD_PROF_RECORD_BYTES] = {TD_PROF_REC_FUNC};
    put16(r + 2, (uint16_t)name_id);
    put32(r + 4, guest_addr);
    put64(r + 8, self_us);
    put64(r + 16, total_us);
    // Bytes 24 to 27 are the last ones ahead of the thread index at 28, so the count is capped to
    // 32 bits.
    put32(r + 24, clamp32(calls));
    append(b, r, 0);
}

// For threads that end no frames: without it, their accumulators stay in memory until the close.
void td_prof_flush_thread(void)
{
    if (!td_prof_enabled()) return;
    ProfThreadBlock *b = block();
    if (!b) return;
    SDL_LockMutex(s_prof.lock);
    write_accums(b, 1);
    write_buffer_locked(b);
    SDL_UnlockMutex(s_prof.lock);
}

uint32_t td_prof_frame_end(uint32_t game_tick, int present_kind)
{
    const uint32_t frame = s_prof.frame.load(std::memory_order_relaxed);
    if (!td_prof_enabled()) return frame;
    ProfThreadBlock *b = block();
    if (!b) return frame;
    SDL_LockMutex(s_prof.lock);
    // Comes before the frame record so its count includes them: five ended spans and two
    // accumulated names give 7.
    write_accums(b, 1);
    uint8_t r[TD_PROF_RECORD_BYTES] = {TD_PROF_REC_FRAME};
    r[1] = (uint8_t)(present_kind ? 1 : 0);
    put32(r + 4, frame);
    put32(r + 8, game_tick);
    put32(r + 12, b->spans_since_frame);
    put64(r + 16, td_prof_now_us());
    append(b, r, 1);
    write_buffer_locked(b);
    b->spans_since_frame = 0;
    SDL_UnlockMutex(s_prof.lock);
    // A separate load and store, not an atomic increment, so only one thread may end frames.
    // Counters read this number, and those recorded from here on belong to the next frame.
    s_prof.frame.store(frame + 1, std::memory_order_relaxed);
    return frame;
}
