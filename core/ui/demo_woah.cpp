// core/ui/demo_woah.cpp: the demo's cheat state, its three hooks, the one-shot hand-over and the
// decoder thread (the bank's page scan and the SPU ADPCM decode).
#include "core/ui/demo_woah.h"
#include "core/disc/iso_reader.h"
#include "core/disc/recomp_module.h"
#include "core/host/base/crash_stack.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/host/settings/cli.h"
#include "core/packs/sfxpack.h"
#include "core/runtime/memory.h"
#include "recomp/src/psx_cpu.h"
#include <SDL.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// Replaces the end of the demo's cheat sequence with a sound decoded from the disc. The first tick
// with the demo overlay active starts one decoder thread, which scans the bank page by page,
// decodes the first matching entry and publishes it through an atomic flag. While the cheat is
// entered, one hook holds back the teardown and another hands the sound over at the first blip and
// mutes the repeats; the third puts the changed guest word back. The hooks never wait for the
// decoder: a sound that is not ready is simply not handed over.
static const char TAG[] = "game";
static const char BANK[] = "S0/S000000D.NSF";

enum : uint32_t {
    DEMO_SCENE = kelto_title_c_address,    // 3 while the demo runs
    DEMO_CHEAT = kelto_demo_cheat_address, // both bits of CHEAT_BITS while the cheat is entered
    CHEAT_BITS = 0x14u,
    TEARDOWN = kelto_teardown_address, // bit 0x40 suppresses the load-and-execute teardown
    TEARDOWN_BIT = 0x40u,
    BLIP_SOUND = 9,
    REG_A0 = 4,
    ONESHOT_TICKS = 30,
    PAGE_MAGIC = 0x00031234u,
    ENTRY_A = 0x0100FFFFu,
    ENTRY_B = 0x14DA0049u,
    ENTRY_C = 12,
    ENTRY_BYTES = 24,
    MAX_ENTRIES = 256,
    BLOCK_BYTES = 16,
    BLOCK_SAMPLES = 28,
};
enum { THREAD_NONE = 0, THREAD_RUNNING = 1, THREAD_FAILED = 2 };

struct Decoded { // written by the decoder before ready is set; read-only after
    std::vector<int16_t> pcm;
    std::atomic<int> ready;
};
static Decoded s_sound;

// running goes to 1 before the thread is created and back to 0 at each of its exits;
// demo_woah_wait_decoder sleeps on the change.
struct DecoderWait { // the decoder's end, for tests
    std::mutex lock;
    std::condition_variable done;
    int running;
};
static DecoderWait s_wait;

struct WoahState { // simulation thread
    // The decoder thread reads this path without a lock, so it must not change while that thread
    // runs.
    char disc[1024];
    int thread;
    uint32_t saved_word;
    int word_changed;
    int played;
    unsigned muted;
    int pending_ticks;
    uint32_t (*overlay_query)(void);
};
static WoahState s_woah;

static uint32_t module_overlay(void)
{
    return recomp_module_handle() ? recomp_call_get_active_overlay_magic() : 0;
}
static uint32_t active_overlay(void)
{
    return s_woah.overlay_query ? s_woah.overlay_query() : module_overlay();
}

// ---- The bank ----

int demo_woah_find_entry(const uint8_t *page, size_t page_bytes, uint32_t *start, uint32_t *end)
{
    if (!page || page_bytes < 16 || le32(page) != PAGE_MAGIC) return 0;
    const uint32_t count = le32(page + 8);
    // The table of 4-byte offsets follows a 16-byte header: 256 entries need 1040 bytes. The sum
    // is made in 64 bits and checked before any offset is read.
    if (count < 1 || count > MAX_ENTRIES || 16 + 4 * (uint64_t)count > page_bytes) return 0;
    for (uint32_t i = 0; i < count; i++) {
        // Offsets add in 64 bits: a 32-bit sum near 2^32 would wrap back into the page.
        const uint64_t offset = le32(page + 16 + 4 * i);
        if (offset + ENTRY_BYTES > page_bytes) continue;
        const uint8_t *e = page + offset;
        if (le32(e) != ENTRY_A || le32(e + 4) != ENTRY_B || le32(e + 8) != ENTRY_C) continue;
        const uint64_t s = le32(e + 16), t = le32(e + 20);
        // Both bounds count from the entry, not from the page: an entry at 0x100 with bounds 0x30
        // and 0x130 gives the page range 0x130 to 0x230. An empty or reversed range is passed over
        // and the search goes on.
        if (s >= t || offset + t > page_bytes) continue;
        *start = (uint32_t)(offset + s);
        *end = (uint32_t)(offset + t);
        return 1;
    }
    return 0;
}

size_t demo_woah_decode_adpcm(const uint8_t *data, size_t len, int16_t *out, size_t cap)
{
    static const int FILTERS[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
    // The last two output samples feed the filter and carry over from block to block, so blocks
    // have to be decoded in order.
    int s1 = 0, s2 = 0;
    size_t n = 0;
    for (size_t at = 0; at + BLOCK_BYTES <= len && n + BLOCK_SAMPLES <= cap; at += BLOCK_BYTES) {
        const uint8_t *b = data + at;
        if (b[1] & 1) break;
        const int filter = b[0] >> 4, shift = b[0] & 15;
        // The header nibble can hold 0 to 15 but the table has five rows; higher values decode
        // without prediction.
        const int f0 = filter <= 4 ? FILTERS[filter][0] : 0;
        const int f1 = filter <= 4 ? FILTERS[filter][1] : 0;
        for (int i = 0; i < (int)BLOCK_SAMPLES; i++) {
            const int nibble = (b[2 + i / 2] >> ((i & 1) * 4)) & 15;
            // Moves the nibble to the top of the word and shifts it back to extend its sign: 15
            // becomes -1, 7 stays 7.
            const int raw = (int32_t)((uint32_t)nibble << 28) >> 28;
            // Filter factors are in 64ths and 32 rounds the sum: filter 1 after a sample of 1000
            // adds (60000 + 32) >> 6 = 938. A nibble of 7 with shift 4 adds 28672 >> 4 = 1792.
            int v = ((raw * 4096) >> shift) + ((s1 * f0 + s2 * f1 + 32) >> 6);
            // Clamped before it enters the history, so the next prediction works from the sample
            // really output.
            v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
            out[n++] = (int16_t)v;
            s2 = s1;
            s1 = v;
        }
    }
    return n;
}

// Every way out of the decoder, and a failed thread start, must come through here, or
// demo_woah_wait_decoder would block forever.
static void decoder_finished(void)
{
    std::lock_guard<std::mutex> g(s_wait.lock);
    s_wait.running = 0;
    s_wait.done.notify_all();
}

int demo_woah_decode(void *)
{
    crash_thread_init();
    ISOReader iso;
    IsoDirEntry entry;
    std::vector<uint8_t> bank;
    if (iso.Open(s_woah.disc) && iso.FindFile(BANK, entry) && !entry.directory) {
        bank.resize(iso.ReadableBytes(entry.lba, entry.size));
        // Shrinks the buffer to the bytes really read. The scan then takes whole pages only, so a
        // short tail is ignored: 150000 bytes give two pages of 65536.
        bank.resize(iso.ReadFile(BANK, bank.data(), (uint32_t)bank.size()));
    }
    uint32_t start = 0, end = 0;
    const uint8_t *page = nullptr;
    for (size_t at = 0; at + DEMO_WOAH_PAGE_BYTES <= bank.size(); at += DEMO_WOAH_PAGE_BYTES)
        if (demo_woah_find_entry(bank.data() + at, DEMO_WOAH_PAGE_BYTES, &start, &end)) {
            page = bank.data() + at;
            break;
        }
    if (!page) {
        tindrel_logf(TD_LOG_WARN, TAG, "tumbro-woah: sound entry not found in %s", s_woah.disc);
        decoder_finished();
        return 0;
    }
    const size_t len = end - start;
    // Sized for whole blocks, then cut to what was decoded: 40 bytes hold 2 blocks, at most 56
    // samples.
    std::vector<int16_t> pcm(len / BLOCK_BYTES * BLOCK_SAMPLES);
    pcm.resize(demo_woah_decode_adpcm(page + start, len, pcm.data(), pcm.size()));
    if (pcm.empty()) {
        tindrel_logf(TD_LOG_WARN, TAG, "tumbro-woah: ADPCM decode produced no audio");
        decoder_finished();
        return 0;
    }
    s_sound.pcm = std::move(pcm);
    // The release store comes after the samples are in place and pairs with the acquire load in
    // demo_woah_samples, so a reader that sees 1 also sees the finished vector.
    s_sound.ready.store(1, std::memory_order_release);
    tindrel_logf(TD_LOG_INFO, TAG, "tumbro-woah: decoded %u frames from %s",
                 (unsigned)s_sound.pcm.size(), s_woah.disc);
    decoder_finished();
    return 0;
}

const int16_t *demo_woah_samples(size_t *count)
{
    const int ready = s_sound.ready.load(std::memory_order_acquire);
    if (count) *count = ready ? s_sound.pcm.size() : 0;
    return ready ? s_sound.pcm.data() : nullptr;
}

void demo_woah_wait_decoder(void)
{
    std::unique_lock<std::mutex> g(s_wait.lock);
    s_wait.done.wait(g, [] { return !s_wait.running; });
}

// ---- The module ----

void demo_woah_init(const HostOptions *opts)
{
    const char *disc = opts ? opts->disc : nullptr;
    snprintf(s_woah.disc, sizeof s_woah.disc, "%s", disc ? disc : "");
}

void demo_woah_set_overlay_query(uint32_t (*query)(void)) { s_woah.overlay_query = query; }

void demo_woah_reset(void)
{
    // The decoder reads the path and writes the sound, so it has to end before either is cleared.
    demo_woah_wait_decoder();
    s_woah = WoahState{};
    s_sound.ready.store(0);
    s_sound.pcm.clear();
}

unsigned demo_woah_muted_blips(void) { return s_woah.muted; }

int demo_woah_cheat_entered(CPUState *cpu)
{
    return active_overlay() == DEMO_WOAH_OVERLAY_MAGIC && cpu->read32(cpu, DEMO_SCENE) == 3 &&
           (cpu->read32(cpu, DEMO_CHEAT) & CHEAT_BITS) == CHEAT_BITS;
}

static void start_decoder(void)
{
    {
        std::lock_guard<std::mutex> g(s_wait.lock);
        // Set before the thread exists: a quick decoder could otherwise finish first, and a late 1
        // would leave waiters blocked.
        s_wait.running = 1;
    }
    SDL_Thread *t = SDL_CreateThread(demo_woah_decode, "tindrel-tumbrowoah", nullptr);
    if (!t) {
        tindrel_logf(TD_LOG_WARN, TAG, "tumbro-woah: cannot start the decoder: %s", SDL_GetError());
        // Any value but THREAD_NONE stops the tick from trying again, so a failed start is logged
        // once.
        s_woah.thread = THREAD_FAILED;
        decoder_finished();
        return;
    }
    SDL_DetachThread(t);
    s_woah.thread = THREAD_RUNNING;
}

void demo_woah_tick(void)
{
    if (active_overlay() != DEMO_WOAH_OVERLAY_MAGIC) return;
    if (s_woah.thread == THREAD_NONE && s_woah.disc[0]) start_decoder();
    CPUState *cpu = psx_cpu_context();
    // Once the cheat bits are gone, the next entry of the cheat may play the sound again.
    if ((cpu->read32(cpu, DEMO_CHEAT) & CHEAT_BITS) != CHEAT_BITS) s_woah.played = 0;
    if (!sfxpack_oneshot_pending()) return;
    // A sound still pending after 30 ticks is dropped, so it cannot replace some much later sound.
    if (++s_woah.pending_ticks >= (int)ONESHOT_TICKS) {
        sfxpack_clear_oneshot();
        s_woah.pending_ticks = 0;
    }
}

int demo_woah_loadexec_hook(CPUState *cpu, uint32_t)
{
    if (!demo_woah_cheat_entered(cpu)) return 0;
    // The word is saved on the first call only; a second save would store the changed word, and
    // the restore would then keep the bit set.
    if (!s_woah.word_changed) {
        s_woah.saved_word = cpu->read32(cpu, TEARDOWN);
        cpu->write32(cpu, TEARDOWN, s_woah.saved_word | TEARDOWN_BIT);
        s_woah.word_changed = 1;
    }
    return 1;
}

int demo_woah_blip_hook(CPUState *cpu, uint32_t)
{
    if (cpu->gpr[REG_A0] != BLIP_SOUND || !demo_woah_cheat_entered(cpu)) return 0;
    if (s_woah.played) {
        s_woah.muted++;
        return 1;
    }
    // Set even when the sound is not ready: the first blip then plays as usual and its repeats are
    // still muted.
    s_woah.played = 1;
    size_t count = 0;
    if (const int16_t *pcm = demo_woah_samples(&count)) {
        sfxpack_set_oneshot(pcm, (int)count, DEMO_WOAH_RATE);
        // The count may be left over from an earlier sound that was taken in time; each new one
        // gets its full 30 ticks.
        s_woah.pending_ticks = 0;
        tindrel_logf(TD_LOG_INFO, TAG,
                     "tumbro demo cheat: suppressing LoadExec teardown, playing the woah in place "
                     "of the blip (%u repeat blip(s) muted so far)",
                     s_woah.muted);
    }
    return 0;
}

int demo_woah_restore_hook(CPUState *cpu, uint32_t)
{
    if (s_woah.word_changed) {
        cpu->write32(cpu, TEARDOWN, s_woah.saved_word);
        s_woah.word_changed = 0;
    }
    return 1;
}
