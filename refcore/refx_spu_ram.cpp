// refcore/refx_spu_ram.cpp: SPU RAM and its transfer address, the LIBSPU transfer and allocator
// calls, the upload of a voice's decoded sample into its OpenAL buffer, the play-head lookup,
// the bytes each voice's sample occupies, and the re-upload of playing voices that a write
// overlaps. Owns the SPU's state record.
#include "refcore/refx_imports.h"
#include "refcore/refx_spu_internal.h"
#include <cstdlib>
#include <cstring>

// Sound data enters through a transfer offset that each read or write moves on, and a write then
// looks for active voices whose byte range it overlaps. Uploading a voice walks its 16-byte blocks
// up to the end flag, decodes them into one shared buffer, and offers the result to the
// replacement hook before the decoded samples go to OpenAL. The play-head walk reads the same
// block flags and feeds both the remaining-time count and the byte range that the overlap test
// relies on. Transfers are bounded by SPU_RAM_BYTES, block walks by SPU_REALMEMSIZE. Resyncing
// runs under the state's mutex.
SpuState g_RefX_SPU;

// A block of 16 bytes decodes to 28 samples. Its second byte holds the flags the walks here test:
// bit 0 ends the sample, bit 1 makes that end repeat, bit 2 marks the loop start.
static const uint32_t BLOCK = 16, BLOCK_SAMPLES = 28;

// ---- LIBSPU ----

int SpuInit(void)
{
    ResetCallback();
    return RefX_SPUAL_InitSound();
}

void SpuShutdown(void) { RefX_SPUAL_ShutdownSound(); }
void SpuSetCommonAttr(const void *attr) {}

uint32_t SpuRead(void *dst, uint32_t len) { return RefX_SPU_Read(dst, len); }

uint32_t SpuWrite(const void *src, uint32_t len)
{
    const uint32_t n = RefX_SPU_Write(src, len);
    // The callback runs inside this call, after the copy and after the resync has released the
    // mutex, so it sees the new bytes and may itself call back into the SPU.
    if (g_RefX_SPU.transfer_callback) g_RefX_SPU.transfer_callback();
    return n;
}

int SpuSetTransferMode(int mode) { return mode != 0; }
int SpuSetTransferStartAddr(uint32_t addr) { return RefX_SPU_SetTransferAddr(addr); }
// Transfers are plain copies that finish before SpuRead or SpuWrite returns, so there is nothing
// to wait for.
int SpuIsTransferCompleted(int flag) { return 1; }

// Hands back the previous callback so a caller can restore it later; null turns the notification
// off.
void (*SpuSetTransferCallback(void (*cb)(void)))(void)
{
    void (*prev)(void) = g_RefX_SPU.transfer_callback;
    g_RefX_SPU.transfer_callback = cb;
    return prev;
}

int SpuAllocReset(void)
{
    g_RefX_SPU.alloc_top = 0;
    return 0;
}

int SpuAlloc(int size)
{
    const uint32_t old = g_RefX_SPU.alloc_top;
    g_RefX_SPU.alloc_top = old + (uint32_t)size;
    // The sum is made in 64 bits so that a huge or negative size cannot wrap round and pass the
    // test. A request ending exactly at SPU_RAM_BYTES still succeeds.
    return (uint64_t)old + (uint32_t)size <= SPU_RAM_BYTES ? (int)old : -1;
}

void SpuAllocClear(void) { g_RefX_SPU.alloc_top = 0; }

// ---- SPU RAM ----

uint8_t *RefX_SPU_GetRAM(int *size)
{
    // The size given is the limit of the block walks, not SPU_RAM_BYTES, up to which transfers may
    // copy.
    if (size) *size = SPU_REALMEMSIZE;
    return g_RefX_SPU.ram;
}

void RefX_SPU_SetSampleReplacementHook(RefX_SampleReplacementHook hook) { g_RefX_SPU.hook = hook; }

int RefX_SPU_SetTransferAddr(uint32_t addr)
{
    // The address is stored even when it is out of range; the result only reports that, and
    // inside_image later keeps the copies within bounds.
    g_RefX_SPU.transfer_offset = addr;
    g_RefX_SPU.transfer_set = 1;
    return addr >= SPU_TRANSFER_LO && addr <= SPU_RAM_BYTES;
}

// The bytes of [transfer, transfer + len) that lie inside the image: none before a transfer
// address was set or past the image's end (the console's sound RAM has nothing there).
static uint32_t inside_image(uint32_t len)
{
    const SpuState &s = g_RefX_SPU;
    if (!s.transfer_set || s.transfer_offset >= SPU_RAM_BYTES) return 0;
    // The offset is below SPU_RAM_BYTES here, so the subtraction leaves at least one byte of room.
    const uint64_t room = SPU_RAM_BYTES - s.transfer_offset;
    return len < room ? len : (uint32_t)room;
}

// Only logs: the transfer still goes ahead as far as SPU_RAM_BYTES.
static void warn_past_realmem(const char *what, uint32_t len)
{
    if (!g_RefX_SPU.transfer_set) return;
    const uint64_t end = g_RefX_SPU.transfer_offset + len;
    if (end > SPU_REALMEMSIZE)
        RefX_Log("[Ref-X] SPU WARNING: %s exceeded SPU_REALMEMSIZE by %d bytes!\n", what,
                 (int)(end - SPU_REALMEMSIZE));
}

uint32_t RefX_SPU_Read(void *dst, uint32_t len)
{
    SpuState &s = g_RefX_SPU;
    warn_past_realmem("SpuRead", len);
    const uint32_t n = dst ? inside_image(len) : 0;
    if (n) memcpy(dst, s.ram + s.transfer_offset, n);
    // Whatever lies outside the image reads as zeros, so the caller's buffer is filled for its
    // whole length.
    if (dst && n < len) memset((uint8_t *)dst + n, 0, len - n);
    // Moves on by the full length, not by the bytes copied, so a null destination skips data and
    // back-to-back transfers stay contiguous.
    if (s.transfer_set) s.transfer_offset += len;
    return len;
}

static void resync_voices(uint64_t lo, uint64_t hi);

uint32_t RefX_SPU_Write(const void *src, uint32_t len)
{
    SpuState &s = g_RefX_SPU;
    warn_past_realmem("SpuWrite", len);
    const uint32_t n = src ? inside_image(len) : 0;
    // Kept before the offset moves on, because the resync needs the range that was just written.
    const uint64_t at = s.transfer_offset;
    if (n) memcpy(s.ram + at, src, n);
    // Cleared on every write, also on those that return early below, so the mask describes the
    // latest write alone.
    s.last_resync_mask = 0;
    if (s.transfer_set) s.transfer_offset += len;
    if (!s.initialised || len == 0 || n == 0) return len;
    resync_voices(at, at + n);
    return len;
}

// Counts resynced voices, not writes: one write that overlaps three active voices adds three.
int RefX_SPU_GetResyncCount(void) { return g_RefX_SPU.resync_count; }
uint32_t RefX_SPU_GetLastResyncMask(void) { return g_RefX_SPU.last_resync_mask; }
uint32_t RefX_SPU_GetLastResyncMicros(void) { return g_RefX_SPU.last_resync_micros; }
int RefX_SPU_GetHeadBoundBreaks(void) { return g_RefX_SPU.head_bound_breaks; }

SpuVoice *RefX_SPU_GetVoice(int i)
{
    return i >= 0 && i < SPU_VOICE_COUNT ? &g_RefX_SPU.voices[i] : nullptr;
}

// ---- Uploads ----

static int grow_decode_buffer(int samples)
{
    SpuState &s = g_RefX_SPU;
    if (samples <= s.decode_capacity) return 0;
    int16_t *p = (int16_t *)realloc(s.decode, (size_t)samples * sizeof(int16_t));
    if (!p) return -1;
    s.decode = p;
    s.decode_capacity = samples;
    return 0;
}

// Fills the voice's buffer and attaches it, looping between the points when they are given.
static void fill_source(SpuVoice *v, const int16_t *pcm, int count, int rate, int loops,
                        const ALint *points)
{
    // OpenAL refuses new data for a buffer that is attached to a source, so it is detached first
    // and attached again at the end.
    alSourcei(v->al_source, AL_BUFFER, 0);
    alBufferData(v->al_buffer, AL_FORMAT_MONO16, pcm, count * (ALsizei)sizeof(int16_t), rate);
    if (points) alBufferiv(v->al_buffer, AL_LOOP_POINTS_SOFT, points);
    alSourcei(v->al_source, AL_LOOPING, loops ? AL_TRUE : AL_FALSE);
    alSourcei(v->al_source, AL_BUFFER, (ALint)v->al_buffer);
}

// The replacement the hook offers for a decoded sample of n samples: its count, or 0 when there
// is none (no hook, skipped, refused or incomplete).
static int upload_replacement(SpuVoice *v, int flags, int n, int ll)
{
    SpuState &s = g_RefX_SPU;
    // Bit 0 of the flags keeps the hook out; resync_voices sets it so that a playing voice is
    // refilled from RAM.
    if (!s.hook || (flags & 1)) return 0;
    RefX_SampleReplacement r;
    memset(&r, 0, sizeof r);
    // The index comes from pointer distance, so the voice must be an element of the state's own
    // array.
    const int index = (int)(v - s.voices);
    if (!s.hook(index, v->attributes.addr, n, ll > 0, &r) || !r.samples || r.count <= 0 ||
        r.rate == 0)
        return 0;
    // Converts the original length to the replacement's rate, rounded up, and compares. With n =
    // 2800 and a rate of 48000 the limit is 3048, so 3049 samples count as longer. Looping samples
    // do not take part.
    const int longer = ll == 0 && (int64_t)r.count > ((int64_t)n * r.rate + 44099) / 44100;
    r.longer = longer;
    v->replaced_longer = (uint32_t)longer;
    v->replaced = 1;
    v->unity_pitch = r.unity_pitch ? 1 : 0;
    if (v->al_source) {
        const int64_t loop_end = (int64_t)r.loop_start + r.loop_length;
        // Loop points outside the replacement are dropped, and the whole buffer then loops.
        const int fits = r.loop_length > 0 && r.loop_start >= 0 && loop_end <= r.count;
        const ALint points[2] = {r.loop_start, (ALint)loop_end};
        fill_source(v, r.samples, r.count, r.rate, ll > 0, ll > 0 && fits ? points : nullptr);
        // Pitch is fixed point with 4096 as normal speed, so 2048 plays at 0.5.
        alSourcef(v->al_source, AL_PITCH,
                  v->unity_pitch ? 1.0f : (float)v->attributes.pitch / 4096.0f);
    }
    // Read before release, which receives the whole record and may change it.
    const int count = r.count;
    if (r.release) r.release(&r);
    return count;
}

// Returns the number of samples the voice now has, or 0 when there is nothing to play. The count
// comes back even if the voice has no OpenAL source, in which case nothing is uploaded.
int RefX_SPUAL_UploadVoice(SpuVoice *v, int flags)
{
    SpuState &s = g_RefX_SPU;
    if (!v) return 0;
    v->replaced = 0;
    const uint32_t start = v->attributes.addr;
    if (start >= SPU_REALMEMSIZE) return 0;
    uint32_t bytes = 0;
    // The block with the end flag is included; without one the sample runs to the last whole block
    // of real memory. Three blocks make 48 bytes and 84 samples.
    for (uint32_t a = start; a + BLOCK <= SPU_REALMEMSIZE; a += BLOCK) {
        bytes += BLOCK;
        if (s.ram[a + 1] & 1) break;
    }
    const int samples = (int)(bytes / BLOCK * BLOCK_SAMPLES);
    if (samples == 0 || grow_decode_buffer(samples) != 0) return 0;
    int ls = 0, ll = 0;
    const int n = RefX_SPU_DecodeADPCM(s.ram + start, (int)bytes, s.decode, &ls, &ll);
    if (n == 0) return 0;
    if (const int count = upload_replacement(v, flags, n, ll)) return count;
    v->replaced_longer = 0;
    v->unity_pitch = 0;
    if (!v->al_source) return n;
    // The loop address's byte distance from the start goes onto the sample index as it is.
    const int64_t l0 = ls + ((int64_t)v->attributes.loop_addr - (int64_t)start);
    const ALint points[2] = {(ALint)l0, (ALint)(l0 + ll)};
    // When this fails for a looping sample, AL_LOOPING is still set and the whole buffer repeats.
    const int use_points = ll > 0 && l0 > 54 && l0 + ll <= n;
    fill_source(v, s.decode, n, SPU_CAPTURE_RATE, ll > 0, use_points ? points : nullptr);
    return n;
}

// ---- Where a voice plays ----

int RefX_SPU_FindPlayHead(uint32_t start, uint32_t loop, uint64_t position, uint32_t *block,
                          uint32_t *sample, uint32_t *loop_out)
{
    SpuState &s = g_RefX_SPU;
    uint64_t rest = position >> 12, first_rest = 0;
    uint64_t addr = start;
    uint32_t loop_addr = loop, passes = 0;
    for (uint32_t visited = 0; visited < SPU_PLAYHEAD_BLOCKS; visited++) {
        if (addr + BLOCK > SPU_REALMEMSIZE) break;
        const uint8_t flags = s.ram[addr + 1];
        // A loop-start flag met on the way overrides the loop address passed in.
        if (flags & 4) loop_addr = (uint32_t)addr;
        if (rest <= 27) {
            if (block) *block = (uint32_t)addr;
            if (sample) *sample = (uint32_t)rest;
            if (loop_out) *loop_out = loop_addr;
            return 1;
        }
        rest -= BLOCK_SAMPLES;
        if (!(flags & 1)) {
            addr += BLOCK;
            continue;
        }
        if (!(flags & 2)) return 0;
        // The first two arrivals at the repeating end measure one loop; from the second on
        // the position is taken modulo it, so a far position starts inside the loop.
        if (passes == 0) first_rest = rest;
        else if (passes == 1 && first_rest != rest) rest %= first_rest - rest;
        passes++;
        addr = loop_addr;
    }
    s.head_bound_breaks++;
    return -1;
}

// Sets how many output samples the voice still lasts, as counted down by RefX_SPU_Tick: -1 means
// no known end, and 1 ends it at the next tick with a nonzero pitch. An undecided play head leaves
// the old value.
void RefX_SPU_UpdateRemaining(SpuVoice *v)
{
    SpuState &s = g_RefX_SPU;
    uint32_t block = 0, sample = 0;
    const int found = RefX_SPU_FindPlayHead(v->attributes.addr, v->attributes.loop_addr,
                                            v->position, &block, &sample, nullptr);
    if (found < 0) return;
    if (found == 0) {
        v->remaining = 1;
        return;
    }
    uint64_t blocks = 0;
    uint8_t flags = 0;
    int ended = 0;
    for (uint64_t a = block; blocks < SPU_REMAINING_BLOCKS && a + BLOCK <= SPU_REALMEMSIZE;
         a += BLOCK) {
        blocks++;
        flags = s.ram[a + 1];
        if (flags & 1) {
            ended = 1;
            break;
        }
    }
    const uint16_t pitch = v->attributes.pitch;
    if (!ended || (flags & 2) || pitch == 0) {
        v->remaining = -1;
        return;
    }
    // Two blocks left with the head at sample 4 give 52 samples: 52 ticks at pitch 0x1000, 26 at
    // 0x2000.
    const uint64_t d = blocks * BLOCK_SAMPLES - sample;
    const uint64_t scaled = d << 12;
    // The division would give 0 here, which RefX_SPU_Tick does not count down, so the voice would
    // not end by this count.
    if (scaled < pitch) {
        v->remaining = 1;
        return;
    }
    const uint64_t r = scaled / pitch;
    v->remaining = r > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)r;
}

// Gives the bytes up to and including the end block. The continue flag is the end block's repeat
// bit, or 1 when no end block was found.
uint32_t RefX_SPU_SampleSpan(uint32_t addr, int *continues)
{
    SpuState &s = g_RefX_SPU;
    uint32_t bytes = 0;
    int cont = 1;
    for (uint64_t a = addr; a + BLOCK <= SPU_REALMEMSIZE; a += BLOCK) {
        bytes += BLOCK;
        const uint8_t flags = s.ram[a + 1];
        if (flags & 1) {
            cont = (flags >> 1) & 1;
            break;
        }
    }
    if (continues) *continues = cont;
    return bytes;
}

void RefX_SPU_UpdateVoiceRange(SpuVoice *v)
{
    const uint32_t start = v->attributes.addr;
    int cont = 1;
    v->range_start = start;
    v->range_end = start + RefX_SPU_SampleSpan(start, &cont);
    uint32_t loop = v->attributes.loop_addr, found_loop = 0;
    if (RefX_SPU_FindPlayHead(start, loop, v->position, nullptr, nullptr, &found_loop) == 1)
        loop = found_loop;
    if (!cont || loop >= SPU_REALMEMSIZE || (loop >= v->range_start && loop < v->range_end))
        return;
    // The range is one interval, so it also covers a gap between the two parts. A sample at 0x2000
    // to 0x2040 with a loop at 0x3000 to 0x3020 gives 0x2000 to 0x3020.
    const uint32_t loop_end = loop + RefX_SPU_SampleSpan(loop, nullptr);
    if (loop < v->range_start) v->range_start = loop;
    if (loop_end > v->range_end) v->range_end = loop_end;
}

// The active voices whose sample bytes [lo, hi) overlaps: their lengths and ranges again, and
// the playing or paused ones re-uploaded from the new bytes at the same time offset.
static void resync_voices(uint64_t lo, uint64_t hi)
{
    SpuState &s = g_RefX_SPU;
    spu_lock(s.mutex);
    for (int i = 0; i < SPU_VOICE_COUNT; i++) {
        SpuVoice *v = &s.voices[i];
        // Both ranges are half open, so a write that stops exactly where a voice begins does not
        // touch it.
        if (!v->adsr_phase || v->range_end <= lo || v->range_start >= hi) continue;
        RefX_SPU_UpdateRemaining(v);
        RefX_SPU_UpdateVoiceRange(v);
        ALint state = 0;
        // For a replaced voice the state stays 0 and the upload is skipped, as its sound does not
        // come from RAM.
        if (v->al_source && !v->replaced)
            alGetSourcei(v->al_source, AL_SOURCE_STATE, &state);
        if (state == AL_PLAYING || state == AL_PAUSED) {
            ALfloat offset = 0.0f;
            // Must be read before the stop, which loses the play position.
            alGetSourcef(v->al_source, AL_SEC_OFFSET, &offset);
            const int64_t t0 = plat_now_ns();
            alSourceStop(v->al_source);
            const int count = RefX_SPUAL_UploadVoice(v, 1);
            if (count > 0) {
                const float last = (float)(count - 1) / (float)SPU_CAPTURE_RATE;
                // The new sample may be shorter, and OpenAL rejects an offset beyond the buffer,
                // so it is held to the last sample.
                offset = offset < 0.0f ? 0.0f : offset > last ? last : offset;
                alSourcef(v->al_source, AL_SEC_OFFSET, offset);
                alSourcePlay(v->al_source);
                // The source was stopped, so it has to be started before it can be paused again at
                // the offset.
                if (state == AL_PAUSED) alSourcePause(v->al_source);
            }
            s.last_resync_micros = (uint32_t)((plat_now_ns() - t0) / 1000);
        }
        s.resync_count++;
        s.last_resync_mask |= 1u << i;
    }
    spu_unlock(s.mutex);
}
