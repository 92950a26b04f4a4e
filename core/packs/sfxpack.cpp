// core/packs/sfxpack.cpp: see sfxpack.h.
#include "core/packs/sfxpack.h"
#include "core/host/base/containers.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/packs/pack_host.h"
#include "core/packs/wav.h"
#include <SDL.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#define XXH_INLINE_ALL
#include <xxhash.h>

// Swaps the SPU's stock samples for WAV files or mod sounds at the moment a voice starts.
// sfxpack_load_all fills one entry table by scanning folders, and registrations add decoded sounds
// to the same table. The hook hashes the sample's ADPCM bytes in SPU RAM, asks pick for the best
// enabled entry, decodes a file on its first use and hands out its PCM with a rate the voice then
// scales by pitch. All state lives in s_sp without locks, and cached keys stay right only while
// SPU RAM writes are reported through sfxpack_invalidate_range or sfxpack_reset_cache.
static const char TAG[] = "sfxpack";

enum { MISS_KEYS = 64, VERIFY_LINES = 8, NAMES_MAX = 8, REGISTER_MAX = 0x100000 };

struct SfxPackSource {
    char path[512];
    char label[80];
    char owner[64];
};

// One replacement sound, from a file or a registration. Files enter the table with only their name
// and stamp; load_entry fills the PCM fields when pick first chooses them.
struct SfxPackEntry {
    int32_t kind;
    uint64_t key;
    int32_t pitch;
    int32_t flat;
    char name[64];
    int32_t source; // -1: a mod registered it
    char owner[64];
    // 1 for a sound registered with pitch 0: its PCM counts as 44100 Hz at pitch 4096, so rate_for
    // must not divide by the game's base pitch.
    int32_t natural;
    char path[640];
    // Low 32 bits of the file's time and size. They are compared only for equality, to tell
    // whether loaded PCM is still current.
    uint32_t stamp_time, stamp_size;
    // A failed file stays at -1, and is not tried again at each voice start, until a scan finds
    // its stamp changed.
    int32_t state; // 0 not loaded, 1 loaded, -1 failed
    // Allocated with malloc and owned by the entry; only release frees it.
    int16_t *pcm;
    int32_t count, rate, loop_start, loop_length;
};

// The key of the sample starting at addr. The length is kept as well, so that
// sfxpack_invalidate_range can tell which RAM writes touch it.
struct SfxKeyCacheEntry {
    uint32_t live, addr;
    uint64_t key;
    int32_t length;
};

// Simulation thread.
struct SfxPackState {
    char dir[512];
    ModVec sources; // SfxPackSource, "sfx_src"
    ModVec entries; // SfxPackEntry, "sfx_entry"
    int ready;
    // Mod asset roots known at the last full load; the hook loads again when the host reports
    // more.
    int roots_seen;
    SfxKeyCacheEntry keys[SFXPACK_KEY_SLOTS];
    // Borrowed from the caller of sfxpack_set_oneshot, never freed here.
    const int16_t *oneshot;
    int oneshot_count, oneshot_rate;
    SfxVoicePitchQuery pitch_query;
    SfxSoundNameQuery name_query;
    // -1 means the environment has not been asked yet; the first use stores the answer, so later
    // changes to the variable go unseen until sfxpack_reset.
    int log_switch = -1, verify_switch = -1;
    uint64_t missed[MISS_KEYS];
    int missed_count;
    int verify_lines;
    SfxPackStats stats;
};
static SfxPackState s_sp;

static void tables(void)
{
    if (s_sp.ready) return;
    mod_vec_init(&s_sp.sources, sizeof(SfxPackSource), 17, "sfx_src", 17);
    mod_vec_init(&s_sp.entries, sizeof(SfxPackEntry), 4096, "sfx_entry", 4096);
    s_sp.ready = 1;
}

// Zero before tables() has run, which lets the hook and the reset work on an uninitialised state.
static size_t entry_count(void) { return s_sp.ready ? mod_vec_count(&s_sp.entries) : 0; }
static SfxPackEntry *entry_at(size_t i) { return (SfxPackEntry *)mod_vec_get(&s_sp.entries, i); }
static SfxPackSource *source_at(int i) { return i < 0 ? nullptr : (SfxPackSource *)mod_vec_get(&s_sp.sources, (size_t)i); }

static void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// Drops the PCM but leaves the state alone: a caller that keeps the entry must set state or pcm
// again, or the hook would hand out a null buffer.
static void release(SfxPackEntry *e)
{
    free(e->pcm);
    e->pcm = nullptr;
    e->count = 0;
}

// The PCM has to go before the tables, since the entries hold the only pointers to it. The hook
// stays installed in RefCore and finds no entries afterwards.
void sfxpack_reset(void)
{
    if (s_sp.ready) {
        for (size_t i = 0; i < entry_count(); i++) release(entry_at(i));
        mod_vec_free(&s_sp.sources);
        mod_vec_free(&s_sp.entries);
    }
    s_sp = SfxPackState{};
}

// Rounds to the nearest Hz by adding half of 4096 before the shift: pitch 1000 is 10766.6 Hz and
// gives 10767. The product is 64-bit because large pitch words would overflow 32 bits.
uint32_t sfx_pitch_to_hz(uint32_t pitch) { return (uint32_t)(((uint64_t)pitch * 44100u + 2048u) >> 12); }

// ---- names ----

static int all_hex(const char *s, int n)
{
    for (int i = 0; i < n; i++)
        if (!isxdigit((unsigned char)s[i])) return 0;
    return 1;
}

// Expects digits already checked by all_hex. Setting bit 0x20 folds upper case to lower, so "F"
// and "f" both give 15.
static uint64_t hex_value(const char *s, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        const char c = s[i];
        v = v << 4 | (uint64_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

// Splits a file name into target and options. "jump-0123456789abcdef-p1000.wav" gives that key
// with pitch 0x1000 (4096), and "door-flat.wav" gives the name "door" with flat set. Anything that
// does not end in a key, or a key and pitch, is taken as a sound name.
int sfxpack_parse_name(const char *file_name, SfxPackName *out)
{
    *out = SfxPackName{SFXPACK_NOT_A_FILE, 0, -1, 0, {}};
    const int len = file_name ? (int)strlen(file_name) : 0;
    if (len <= 4 || strcasecmp(file_name + len - 4, ".wav") != 0) return SFXPACK_NOT_A_FILE;
    int n = len - 4;
    // The suffix comes off first because the key and pitch tests below need their text to reach
    // exactly to n. A bare "-flat.wav" has n equal to 5 and stays a name.
    if (n > 5 && strncasecmp(file_name + n - 5, "-flat", 5) == 0) {
        out->flat = 1;
        n -= 5;
    }
    // The key may start the name or follow a dash, so a label can itself contain dashes. Sixteen
    // hex digits with other text after them do not count, and the search goes on.
    for (int k = 0; n >= 16 && k <= n - 16; k++) {
        if ((k != 0 && file_name[k - 1] != '-') || !all_hex(file_name + k, 16)) continue;
        const char *p = file_name + k + 16;
        if (k + 16 == n) {
            out->kind = SFXPACK_KEYED;
            out->key = hex_value(file_name + k, 16);
            return SFXPACK_KEYED;
        }
        if (k + 22 == n && p[0] == '-' && p[1] == 'p' && all_hex(p + 2, 4)) {
            out->kind = SFXPACK_KEYED;
            out->key = hex_value(file_name + k, 16);
            out->pitch = (int32_t)hex_value(p + 2, 4);
            return SFXPACK_KEYED;
        }
    }
    // The limit of 63 characters holds for sound names only, as they must fit the name field; a
    // keyed file may carry a longer label.
    if (n > 63) {
        out->flat = 0;
        return SFXPACK_NOT_A_FILE;
    }
    out->kind = SFXPACK_NAMED;
    memcpy(out->name, file_name, (size_t)n);
    out->name[n] = 0;
    return SFXPACK_NAMED;
}

// The inverse of sfxpack_parse_name for keyed files. Key and pitch are zero-padded because the
// parser wants exactly 16 and 4 digits, and the pitch is cut to 16 bits so that it cannot grow a
// fifth.
int sfxpack_key_file_name(char *buf, size_t size, const char *label, uint64_t key, int pitch)
{
    if (!buf || size == 0) return -1;
    const int labelled = label && *label;
    const char *l = labelled ? label : "", *dash = labelled ? "-" : "";
    const int n = pitch < 0 ? snprintf(buf, size, "%s%s%016llx.wav", l, dash, (unsigned long long)key)
                            : snprintf(buf, size, "%s%s%016llx-p%04x.wav", l, dash, (unsigned long long)key,
                                       (unsigned)(uint16_t)pitch);
    return n <= 0 || (size_t)n >= size ? -1 : 0;
}

// ---- sources ----

static int add_source(const char *path, const char *label, const char *owner)
{
    SfxPackSource *s = (SfxPackSource *)mod_vec_push(&s_sp.sources);
    if (!s) {
        tindrel_logf(TD_LOG_ERROR, TAG, "source table allocation failed");
        return -1;
    }
    copy_text(s->path, sizeof s->path, path);
    copy_text(s->label, sizeof s->label, label);
    copy_text(s->owner, sizeof s->owner, owner);
    return (int)mod_vec_count(&s_sp.sources) - 1;
}

// Any file system error returns 0, which callers treat as a missing file. A directory whose name
// ends in ".wav" is turned away here too.
static int file_stamp(const char *path, uint32_t *time, uint32_t *size)
{
    std::error_code ec;
    const std::filesystem::path p(path);
    if (!std::filesystem::is_regular_file(p, ec) || ec) return 0;
    const uintmax_t bytes = std::filesystem::file_size(p, ec);
    if (ec) return 0;
    const auto when = std::filesystem::last_write_time(p, ec);
    if (ec) return 0;
    *time = (uint32_t)when.time_since_epoch().count();
    *size = (uint32_t)bytes;
    return 1;
}

// Flat is left out on purpose of the comparison: "door.wav" and "door-flat.wav" aim at the same
// sound, so one overrides the other.
static int same_target(const SfxPackEntry &a, const SfxPackEntry &b)
{
    if (a.kind != b.kind) return 0;
    return a.kind == SFXPACK_KEYED ? a.key == b.key && a.pitch == b.pitch : !strcmp(a.name, b.name);
}

// Adds or refreshes the entries of one folder without decoding anything. A missing folder is no
// error, so optional packs need no check beforehand.
void sfxpack_scan_dir(int source)
{
    const SfxPackSource *src = source_at(source);
    if (!src) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(src->path, ec);
    if (ec) return;
    int files = 0;
    for (const auto &de : it) {
        const std::string file = de.path().filename().string();
        SfxPackName parsed;
        if (!sfxpack_parse_name(file.c_str(), &parsed)) continue;
        char path[640];
        // A path that does not fit is skipped, since a shortened one would name another file.
        if ((size_t)snprintf(path, sizeof path, "%s/%s", src->path, file.c_str()) >= sizeof path) continue;
        uint32_t time = 0, size = 0;
        if (!file_stamp(path, &time, &size)) continue;
        SfxPackEntry *e = nullptr;
        // A file keeps its entry across scans when both source index and path match, and with it
        // the PCM already decoded.
        for (size_t i = 0; i < entry_count() && !e; i++)
            if (entry_at(i)->source == source && !strcmp(entry_at(i)->path, path)) e = entry_at(i);
        // An edited file loses its PCM and goes back to not loaded, so the next voice start that
        // picks it reads the new contents. A file that failed earlier gets its second chance the
        // same way.
        if (e && (e->stamp_time != time || e->stamp_size != size)) {
            release(e);
            e->state = 0;
        }
        if (!e) {
            e = (SfxPackEntry *)mod_vec_push(&s_sp.entries);
            if (!e) {
                tindrel_logf(TD_LOG_ERROR, TAG, "entry table allocation failed");
                break;
            }
            e->source = source;
            copy_text(e->path, sizeof e->path, path);
        }
        e->kind = parsed.kind;
        e->key = parsed.key;
        e->pitch = parsed.pitch;
        e->flat = parsed.flat;
        memcpy(e->name, parsed.name, sizeof e->name);
        e->stamp_time = time;
        e->stamp_size = size;
        files++;
        // This only reports the override in the log. Both entries stay in the table, and pick
        // decides between them at each voice start.
        for (size_t i = 0; i < entry_count(); i++) {
            const SfxPackEntry *o = entry_at(i);
            if (o != e && o->source >= 0 && o->source < source && same_target(*o, *e)) {
                tindrel_logf(TD_LOG_INFO, TAG, "%s overrides \"%s\" (was %s)", src->label, file.c_str(),
                             source_at(o->source)->label);
                break;
            }
        }
    }
    if (files) tindrel_logf(TD_LOG_INFO, TAG, "%s: %d file%s (%s)", src->label, files, files == 1 ? "" : "s", src->path);
}

void sfxpack_set_dir(const char *dir) { copy_text(s_sp.dir, sizeof s_sp.dir, dir); }

void sfxpack_load_all(void)
{
    tables();
    size_t kept = 0;
    // Packs the surviving entries to the front: registered sounds, and files that can still be
    // stamped. With A, B and C where B is deleted, C moves to slot 1 and kept ends at 2. The
    // struct copy hands the PCM pointer over, so the slots cut off by the truncation must not be
    // released.
    for (size_t i = 0; i < entry_count(); i++) {
        SfxPackEntry *e = entry_at(i);
        uint32_t t, s;
        if (e->source < 0 || file_stamp(e->path, &t, &s)) {
            if (kept != i) *entry_at(kept) = *e;
            kept++;
        } else {
            release(e);
        }
    }
    mod_vec_truncate(&s_sp.entries, kept);
    mod_vec_clear(&s_sp.sources);

    char base[512];
    const char *env = env_switch_text(ENV_SFXPACK_DIR);
    // The user pack is added only beside the default folder; a base named by the setter or the
    // environment replaces both.
    const int default_base = !s_sp.dir[0] && !(env && *env);
    if (s_sp.dir[0]) {
        copy_text(base, sizeof base, s_sp.dir);
    } else if (env && *env) {
        copy_text(base, sizeof base, env);
    } else {
        char *sdl = SDL_GetBasePath();
        snprintf(base, sizeof base, "%sassets/sfx", sdl ? sdl : "./");
        SDL_free(sdl);
    }
    // The source table was just cleared, so the base pack gets index 0, the index scanned next.
    if (add_source(base, "base pack", "") < 0) return;
    sfxpack_scan_dir(0);
    char assets[512];
    if (default_base && paths_writable_dir_for("assets", assets, sizeof assets, 0) == 0) {
        char user[600];
        snprintf(user, sizeof user, "%s/sfx", assets);
        const int i = add_source(user, "user pack", "");
        if (i >= 0) sfxpack_scan_dir(i);
    }
    const PackHostOps *host = pack_host();
    const int roots = host->mod_asset_root_count();
    for (int r = 0; r < roots; r++) {
        const char *owner = nullptr;
        const char *root = host->mod_asset_root_get(r, &owner);
        if (!root) continue;
        char path[600], label[80];
        snprintf(path, sizeof path, "%s/sfx", root);
        snprintf(label, sizeof label, "mod %s", owner ? owner : "?");
        const int i = add_source(path, label, owner ? owner : "");
        if (i >= 0) sfxpack_scan_dir(i);
    }
    // Must follow the scan of the roots, or the hook's comparison would ask for another load at
    // the next voice start.
    s_sp.roots_seen = roots;
    s_sp.stats.active = entry_count() > 0;
    s_sp.stats.files = (int32_t)entry_count();
}

// A refused folder only brings a warning, and the other sources are still loaded. The hook goes in
// even with no files, because one-shots and mod registrations may arrive later.
void sfxpack_init(void)
{
    const char *env = env_switch_text(ENV_SFXPACK_DIR);
    const char *named = s_sp.dir[0] ? s_sp.dir : env && *env ? env : nullptr;
    if (named)
        if (const char *why = pack_folder_refusal(named))
            tindrel_logf(TD_LOG_WARN, TAG, "%s %s: %s \xe2\x80\x94 no base pack",
                         s_sp.dir[0] ? "--sfxpack-dir" : "TINDREL_SFXPACK_DIR", named, why);
    sfxpack_load_all();
    RefX_SPU_SetSampleReplacementHook(sfxpack_voice_hook);
    const int files = (int)entry_count(), sources = (int)mod_vec_count(&s_sp.sources);
    if (files)
        tindrel_logf(TD_LOG_INFO, TAG, "sfx pack active: %d file%s (%d source%s)", files, files == 1 ? "" : "s",
                     sources, sources == 1 ? "" : "s");
}

// ---- the voice hook ----

static int speculating(void) { return pack_host()->runahead_speculating(); }

// Given to RefCore as the release callback, but it frees nothing: the PCM still belongs to the
// entry and serves later voices.
static void on_uploaded(RefX_SampleReplacement *r)
{
    if (r && r->longer && !speculating()) s_sp.stats.rings_out++;
}

// The cached key of the sample at addr, or 0 with no key (no end flag inside SPU RAM).
static int sample_key(uint32_t addr, uint64_t *key, int *length)
{
    // A hit skips both the search for the end block and the hash.
    for (const SfxKeyCacheEntry &k : s_sp.keys)
        if (k.live && k.addr == addr) {
            *key = k.key;
            *length = k.length;
            return 1;
        }
    int size = 0;
    const uint8_t *ram = RefX_SPU_GetRAM(&size);
    if (!ram || addr >= (uint32_t)size) return 0;
    const int l = RefX_SPU_FindSampleEnd(ram + addr, size - (int)addr);
    // Byte 1 of each 16-byte ADPCM block holds the flags, and bit 0 marks the end. For a length of
    // 64 the test reads byte 49, in the last block, and so rejects a search that ran out of RAM.
    if (l < 16 || !(ram[addr + (uint32_t)l - 15] & 1)) return 0;
    // The slot to overwrite when none is free. The mask needs a power of two: with 1024 slots,
    // address 0x12345 falls on slot 0x345. Lookups compare every slot, so a sample may sit
    // anywhere.
    SfxKeyCacheEntry *slot = &s_sp.keys[addr & (SFXPACK_KEY_SLOTS - 1)];
    for (SfxKeyCacheEntry &k : s_sp.keys)
        if (!k.live) {
            slot = &k;
            break;
        }
    *slot = SfxKeyCacheEntry{1, addr, XXH3_64bits(ram + addr, (size_t)l), l};
    *key = slot->key;
    *length = l;
    return 1;
}

static const char *owner_of(const SfxPackEntry &e)
{
    if (e.source < 0) return e.owner;
    const SfxPackSource *s = source_at(e.source);
    return s ? s->owner : "";
}

// The best entry for the sample, or null.
static SfxPackEntry *pick(int keyed, uint64_t key, uint32_t gp, const char *const *names, int name_count)
{
    SfxPackEntry *best = nullptr;
    int best_priority = 0;
    for (size_t i = 0; i < entry_count(); i++) {
        SfxPackEntry *e = entry_at(i);
        int priority = 0;
        if (e->kind == SFXPACK_KEYED) {
            if (!keyed || e->key != key) continue;
            priority = e->pitch < 0 ? 3 : gp > 0 && (uint32_t)e->pitch == gp ? 4 : 2;
        } else {
            int named = 0;
            for (int n = 0; n < name_count && !named; n++) named = names[n] && !strcmp(names[n], e->name);
            if (!named) continue;
            priority = 1;
        }
        const char *owner = owner_of(*e);
        // The host is asked at each pick, so switching a mod on or off takes effect at the next
        // voice start without a scan. Packs without an owner skip the test.
        if (owner[0] && !pack_host()->mod_enabled(owner)) continue;
        // At equal rank the later entry wins, except that a file never displaces a registered
        // sound. best cannot be null in the second half, because every rank is above the initial
        // 0.
        if (priority > best_priority || (priority == best_priority && (e->source < 0 || best->source >= 0))) {
            best = e;
            best_priority = priority;
        }
    }
    return best;
}

// A picked file's first load: any WAV SDL reads, converted to mono signed 16-bit at its rate.
static void load_entry(SfxPackEntry *e)
{
    SDL_AudioSpec fmt;
    Uint8 *bytes = nullptr;
    Uint32 length = 0;
    char why[160];
    SDL_RWops *rw = wav_open(e->path, why, sizeof why);
    if (!rw) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s: %s", e->path, why);
        e->state = -1;
        return;
    }
    // The argument 1 makes SDL close rw on success and on failure alike, so it must not be closed
    // here.
    if (!SDL_LoadWAV_RW(rw, 1, &fmt, &bytes, &length)) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s: %s", e->path, SDL_GetError());
        e->state = -1;
        return;
    }
    // The loader hands an empty "data" chunk back as no buffer at all.
    if (!bytes || !length) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s: no samples in its \"data\" chunk", e->path);
        SDL_FreeWAV(bytes);
        e->state = -1;
        return;
    }
    SDL_AudioCVT cvt;
    uint8_t *buf = nullptr;
    // Source and target rate are the same, so only format and channels change; pitch is left to
    // rate_for and the voice.
    const int built = SDL_BuildAudioCVT(&cvt, fmt.format, fmt.channels, fmt.freq, AUDIO_S16LSB, 1, fmt.freq);
    if (built >= 0) {
        cvt.len = (int)length;
        // SDL converts in place, and a middle step can need more room than the input, hence the
        // factor len_mult.
        buf = (uint8_t *)malloc((size_t)length * (size_t)(cvt.len_mult > 0 ? cvt.len_mult : 1));
        if (buf) {
            memcpy(buf, bytes, length);
            cvt.buf = buf;
            // Zero means that no conversion is needed. SDL_ConvertAudio is then not called, and
            // the converted length has to be set by hand.
            if (built == 0) cvt.len_cvt = cvt.len;
            else if (SDL_ConvertAudio(&cvt) != 0) cvt.len_cvt = 0;
        }
    }
    SDL_FreeWAV(bytes);
    if (built < 0 || !buf || cvt.len_cvt < 2) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s: cannot convert (%s)", e->path, SDL_GetError());
        free(buf);
        e->state = -1;
        return;
    }
    if (fmt.channels > 1)
        tindrel_logf(TD_LOG_WARN, TAG, "%s: %d channels downmixed to mono (the SPU voice is mono; pan is the game's)",
                     e->path, (int)fmt.channels);
    // The buffer passes to the entry. A 16-bit stereo file of 4000 bytes becomes 2000 bytes of
    // mono, a count of 1000.
    e->pcm = (int16_t *)buf;
    e->count = cvt.len_cvt / 2;
    e->rate = fmt.freq;
    e->loop_start = e->loop_length = 0;
    int start = 0, loop = 0;
    if (wav_read_smpl_loop(e->path, &start, &loop)) {
        e->loop_start = start;
        e->loop_length = loop;
    }
    e->state = 1;
}

// The rate the voice is given (it multiplies a non-flat one by its pitch / 4096), and the pitch
// the rule used (0: none).
static uint32_t rate_for(const SfxPackEntry &e, uint32_t gp, uint32_t *used_pitch)
{
    *used_pitch = 0;
    uint32_t p = 0;
    // A file at 22050 Hz made for pitch 2048 gets 22050 * 4096 / 2048 = 44100, and the voice's
    // factor of 2048 / 4096 brings it back to 22050. Named files use the game's base pitch
    // instead, so a note played above it still sounds higher.
    if (!e.flat && e.kind == SFXPACK_KEYED && e.pitch > 0) p = (uint32_t)e.pitch;
    else if (!e.flat && e.kind == SFXPACK_NAMED && !e.natural && gp > 0) p = gp;
    if (!p) return (uint32_t)e.rate;
    *used_pitch = p;
    return (uint32_t)(((uint64_t)(uint32_t)e.rate * 4096u + p / 2u) / p);
}

// Compares a keyed file with the stock sample it replaces, which suits a pack of unedited dumps.
// It changes only counters and the log, never the replacement.
static void verify(const SfxPackEntry &e, uint32_t addr, int length, int decoded, uint32_t rate, uint32_t pitch)
{
    int size = 0;
    const uint8_t *ram = RefX_SPU_GetRAM(&size);
    // Each 16-byte block decodes to 28 samples, so 64 bytes need room for 112.
    const size_t room = (size_t)(length / 16) * 28;
    int16_t *stock = room ? (int16_t *)malloc(room * sizeof(int16_t)) : nullptr;
    int loop_start = 0, loop_length = 0, n = 0;
    if (stock && ram) n = RefX_SPU_DecodeSample(ram + addr, length, stock, &loop_start, &loop_length);
    // The file's rate is a whole number of Hz, and dividing by a low pitch magnifies that
    // rounding. Pitch 4096 allows 1 Hz either way, pitch 2048 allows 2.
    const uint32_t t = pitch ? (pitch + 4095u) / pitch : 1u;
    const int rate_ok = rate + t >= 44100u && rate <= 44100u + t;
    const char *reason = nullptr;
    // The counts must be found equal before memcmp, which would otherwise read past the shorter
    // buffer.
    if (!stock || n != e.count) reason = "length differs";
    else if (memcmp(stock, e.pcm, (size_t)n * sizeof(int16_t)) != 0 || n != decoded) reason = "PCM differs";
    else if (!rate_ok) reason = "rate off";
    free(stock);
    if (!reason) {
        s_sp.stats.verify_ok++;
        return;
    }
    s_sp.stats.verify_bad++;
    if (s_sp.verify_lines < VERIFY_LINES) {
        s_sp.verify_lines++;
        tindrel_logf(TD_LOG_WARN, TAG, "verify: %s: stock %d samples (loop %d+%d) vs file %d @ %u Hz — %s", e.path, n,
                     loop_start, loop_length, e.count, rate, reason);
    }
}

// Logs a key once, and stops for good after 64 different keys so that a long session cannot flood
// the log.
static void note_miss(uint64_t key, uint32_t addr, uint32_t gp, int length)
{
    for (int i = 0; i < s_sp.missed_count; i++)
        if (s_sp.missed[i] == key) return;
    if (s_sp.missed_count >= MISS_KEYS) return;
    s_sp.missed[s_sp.missed_count++] = key;
    tindrel_logf(TD_LOG_INFO, TAG, "no file for %016llx (addr %#x, base pitch %#x, %d bytes)", (unsigned long long)key,
                 addr, gp, length);
}

// Returns 1 with out filled, or 0 to leave the stock sample playing. Speculative starts get the
// same answer but touch neither the counters nor the pending one-shot, which is left for the real
// start.
int sfxpack_voice_hook(int voice, uint32_t spu_addr, int decoded_samples, int, RefX_SampleReplacement *out)
{
    const int speculative = speculating();
    if (!speculative) s_sp.stats.keyed++;
    if (s_sp.oneshot) {
        out->samples = s_sp.oneshot;
        out->count = s_sp.oneshot_count;
        out->rate = s_sp.oneshot_rate;
        out->loop_start = out->loop_length = 0;
        out->unity_pitch = 1;
        out->release = nullptr;
        if (!speculative) {
            s_sp.stats.replaced++;
            s_sp.oneshot = nullptr;
        }
        return 1;
    }
    if (s_sp.log_switch < 0) s_sp.log_switch = env_switch_on(ENV_SFXPACK_LOG);
    if (entry_count() == 0) return 0;
    // Has to come before pick, since a load moves and releases entries and would leave e pointing
    // at the wrong one.
    if (pack_host()->mod_asset_root_count() > s_sp.roots_seen) sfxpack_load_all();

    uint64_t key = 0;
    int length = 0;
    const int keyed = sample_key(spu_addr, &key, &length);
    if (keyed && !speculative) s_sp.stats.resolved++;
    const uint32_t gp = s_sp.pitch_query && voice >= 0 ? s_sp.pitch_query((uint32_t)voice) : 0;
    const char *names[NAMES_MAX] = {};
    int name_count = s_sp.name_query ? s_sp.name_query(spu_addr, names, NAMES_MAX) : 0;
    if (name_count > NAMES_MAX) name_count = NAMES_MAX;

    SfxPackEntry *e = pick(keyed, key, gp, names, name_count);
    if (e && e->state == 0) load_entry(e);
    if (!e || e->state != 1) {
        if (keyed && !speculative && s_sp.log_switch) note_miss(key, spu_addr, gp, length);
        return 0;
    }
    uint32_t used_pitch = 0;
    const uint32_t rate = rate_for(*e, gp, &used_pitch);
    out->samples = e->pcm;
    out->count = e->count;
    out->rate = (int32_t)rate;
    out->loop_start = e->loop_start;
    out->loop_length = e->loop_length;
    out->unity_pitch = e->flat;
    out->release = on_uploaded;
    if (speculative) return 1;
    s_sp.stats.replaced++;
    if (s_sp.verify_switch < 0) s_sp.verify_switch = env_switch_on(ENV_SFXPACK_VERIFY);
    if (s_sp.verify_switch && keyed && e->kind == SFXPACK_KEYED) verify(*e, spu_addr, length, decoded_samples, rate, used_pitch);
    return 1;
}

// ---- registrations, one-shots, queries, invalidation ----

int sfxpack_register_adpcm(const char *owner, const char *name, const void *data, uint32_t size, uint16_t pitch)
{
    if (!name || !*name || strlen(name) >= 64 || size < 16 || size > REGISTER_MAX || !data) return -1;
    const size_t room = (size_t)(size / 16) * 28;
    int16_t *pcm = (int16_t *)malloc(room * sizeof(int16_t));
    int loop_start = 0, loop_length = 0;
    const int n = pcm ? RefX_SPU_DecodeSample((const uint8_t *)data, (int)size, pcm, &loop_start, &loop_length) : 0;
    if (n <= 0) {
        free(pcm);
        return -1;
    }
    if (!owner) owner = "";
    tables();
    SfxPackEntry *e = nullptr;
    for (size_t i = 0; i < entry_count() && !e; i++) {
        SfxPackEntry *o = entry_at(i);
        if (o->source < 0 && !strcmp(o->owner, owner) && !strcmp(o->name, name)) e = o;
    }
    if (e) {
        release(e);
    } else if (!(e = (SfxPackEntry *)mod_vec_push(&s_sp.entries))) {
        tindrel_logf(TD_LOG_ERROR, TAG, "entry table allocation failed");
        free(pcm);
        return -1;
    } else {
        e->source = -1;
        copy_text(e->owner, sizeof e->owner, owner);
    }
    e->kind = SFXPACK_NAMED;
    copy_text(e->name, sizeof e->name, name);
    e->pitch = -1;
    // A pitch fixes the playback rate: 2048 gives a flat 22050 Hz whatever the voice does. Pitch 0
    // gives 44100 Hz, which the voice's own pitch then scales.
    e->flat = pitch > 0;
    e->natural = pitch == 0;
    e->rate = pitch > 0 ? (int32_t)sfx_pitch_to_hz(pitch) : 44100;
    e->pcm = pcm;
    e->count = n;
    e->loop_start = loop_start;
    e->loop_length = loop_length;
    e->state = 1;
    s_sp.stats.active = 1;
    return 0;
}

// Unusable input leaves a one-shot that is already pending in place; usable input replaces it.
void sfxpack_set_oneshot(const int16_t *pcm, int count, int rate)
{
    if (count <= 0 || rate == 0 || !pcm) return;
    s_sp.oneshot = pcm;
    s_sp.oneshot_count = count;
    s_sp.oneshot_rate = rate;
}
void sfxpack_clear_oneshot(void) { s_sp.oneshot = nullptr; }
int sfxpack_oneshot_pending(void) { return s_sp.oneshot != nullptr; }

void sfxpack_set_voice_pitch_query(SfxVoicePitchQuery query) { s_sp.pitch_query = query; }
void sfxpack_set_sound_name_query(SfxSoundNameQuery query) { s_sp.name_query = query; }

void sfxpack_invalidate_range(uint32_t spu_addr, uint32_t length)
{
    // Ranges are half-open and summed in 64 bits so that the end cannot wrap. A 64-byte sample at
    // 0x1000 ends at 0x1040: a write starting there keeps its key, one at 0x103F drops it.
    const uint64_t lo = spu_addr, hi = (uint64_t)spu_addr + length;
    for (SfxKeyCacheEntry &k : s_sp.keys)
        if (k.live && (uint64_t)k.addr < hi && (uint64_t)k.addr + (uint64_t)k.length > lo) k.live = 0;
}

void sfxpack_reset_cache(void)
{
    for (SfxKeyCacheEntry &k : s_sp.keys) k = SfxKeyCacheEntry{};
    sfxpack_load_all();
}

void sfxpack_get_stats(SfxPackStats *out)
{
    if (out) *out = s_sp.stats;
}
