// core/runtime/memcard.cpp: the memory-card images, their directory and files, the SDK's card
// library and the BIOS's frame access, and the mod-set tag sidecars.
#include "core/runtime/memcard.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/platform/fs.h"
#include "core/platform/safe_write.h"
#include "core/platform/pid.h"
#include "core/runtime/mods_services.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

static const char TAG[] = "memcard";

enum : uint32_t {
    DIR_FREE = 0xA0,
    DIR_FIRST = 0x51,
    DIR_MIDDLE = 0x52,
    DIR_LAST = 0x53,
    NEXT_NONE = 0xFFFF,
    DIR_FRAMES = 15,      // directory frames 1..15 describe blocks 1..15
    TAG_MAX = 1023,
};
enum { SYNC_EXIST = 1, SYNC_ACCEPT = 2, SYNC_READ = 3, SYNC_WRITE = 4 };

struct CardSlot {
    int removed;      // 0: inserted (the default)
    int loaded;       // image below is valid
    int has_file;     // path names the file the card is flushed to (else memory only)
    int tag_read, tag_checked, warned;
    int claimed;      // the lock was tried (or the scratch copy made) for path
    int lock_fd;      // the card's lock while held_lock
    int held_lock;
    int read_only;    // another running program holds the card: it is read, never written
    int refused_told; // the refused-save line was given
    int memory_only;  // no card directory, or no replay copy: the card lives in memory only
    char path[1280];
    char lock_path[PLAT_SAFE_PATH_MAX + 8]; // while held_lock
    char explicit_path[1024];
    char tag[TAG_MAX + 1];
    uint8_t image[MEMCARD_BYTES];
};
struct CardState { // simulation thread
    int32_t last_cmd, last_result, done; // the SDK sync record; -1 = none
    int new_card[2];
    int adopt, unformatted, speculating;
    int release_armed;     // the exit handler that removes the held locks is registered
    const char *scratch;   // the run whose cards are copies (null: the player's are written)
    char scratch_dir[1200]; // the copies' folder once made
    char dir[1024];
    CardSlot slot[2];
};
static CardState s_card = {.last_cmd = -1, .last_result = -1, .done = -1};

static void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static void set_checksum(uint8_t *frame)
{
    uint8_t x = 0;
    for (int i = 0; i < 127; i++) x ^= frame[i];
    frame[127] = x;
}
static uint8_t *dir_frame(uint8_t *img, int n) { return img + n * MEMCARD_FRAME_BYTES; }

static void format_image(uint8_t *img)
{
    memset(img, 0, MEMCARD_BYTES);
    img[0] = 'M';
    img[1] = 'C';
    set_checksum(img);
    for (int n = 1; n <= (int)DIR_FRAMES; n++) {
        uint8_t *f = dir_frame(img, n);
        wr32(f, DIR_FREE);
        f[8] = f[9] = 0xFF;
        set_checksum(f);
    }
}

static int has_header(const uint8_t *img) { return img[0] == 'M' && img[1] == 'C'; }

// ---- Paths and sidecars ----

static int card_dir(char *buf, size_t size)
{
    const char *env = env_switch_text(ENV_CARD_DIR);
    const char *dir = s_card.dir[0] ? s_card.dir : env && *env ? env : nullptr;
    if (!dir) return paths_dir_for("cards", buf, size, 1);
    if ((size_t)snprintf(buf, size, "%s", dir) >= size) return -1;
    if (plat_mkdir_p(buf) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot create card directory %s: %s", buf,
                     strerror(errno));
        return -1;
    }
    return 0;
}

static int form_path(int n, char *out, size_t size)
{
    const CardSlot &c = s_card.slot[n];
    if (c.explicit_path[0]) return (size_t)snprintf(out, size, "%s", c.explicit_path) < size ? 0 : -1;
    char dir[1024];
    if (card_dir(dir, sizeof dir) != 0) return -1;
    return (size_t)snprintf(out, size, "%s%ccard%d.mcr", dir, '/', n + 1) < size ? 0 : -1;
}

// Writes bytes to path through the safe writer (a link at path keeps pointing at the card it
// names). 0, or -1 with a log line.
static int write_replace(const char *path, const void *bytes, size_t n)
{
    PlatSafeFile sf;
    if (plat_safe_open(&sf, path) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "fopen %s for write failed: %s", path, strerror(errno));
        return -1;
    }
    if (fwrite(bytes, 1, n, sf.f) != n) {
        tindrel_logf(TD_LOG_ERROR, TAG, "short write to %s: %s", path, strerror(errno));
        plat_safe_abort(&sf);
        return -1;
    }
    if (plat_safe_commit(&sf) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "short write to %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

static void read_sidecar(int n)
{
    CardSlot &c = s_card.slot[n];
    c.tag_read = 1;
    c.tag[0] = 0;
    if (!c.has_file) return;
    char side[1400];
    if ((size_t)snprintf(side, sizeof side, "%s.modset", c.path) >= sizeof side) return;
    FILE *f = fopen(side, "rb");
    if (!f) return;
    size_t len = fread(c.tag, 1, TAG_MAX, f);
    fclose(f);
    while (len > 0 && (c.tag[len - 1] == '\n' || c.tag[len - 1] == '\r' || c.tag[len - 1] == ' '))
        len--;
    c.tag[len] = 0;
}

static void write_sidecar(int n, const char *tag)
{
    CardSlot &c = s_card.slot[n];
    snprintf(c.tag, sizeof c.tag, "%s", tag);
    c.tag_read = 1;
    if (c.read_only) return;
    char side[1400], text[TAG_MAX + 2];
    if ((size_t)snprintf(side, sizeof side, "%s.modset", c.path) >= sizeof side) return;
    const int len = snprintf(text, sizeof text, "%s\n", c.tag);
    if (write_replace(side, text, (size_t)len) != 0)
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s: %s", side, strerror(errno));
}

static const char *tag_word(const char *tag) { return *tag ? tag : "vanilla"; }

static void load_time_tag_check(int n)
{
    CardSlot &c = s_card.slot[n];
    c.tag_checked = 1;
    read_sidecar(n);
    const char *running = mods_services()->mods_modset_tag();
    if (strcmp(c.tag, running) == 0) return;
    if (s_card.adopt) {
        write_sidecar(n, running);
        tindrel_logf(TD_LOG_INFO, TAG, "card %d: modset tag adopted (\"%s\")", n + 1,
                     tag_word(running));
    } else if (!c.tag[0]) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "card %d holds VANILLA progress but mods are active (%s) — saving will mix "
                     "modded progress into it; pass --adopt-saves to accept and tag",
                     n + 1, running);
    } else if (*running) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "card %d modset MISMATCH: tagged \"%s\", running \"%s\" — pass "
                     "--adopt-saves to accept",
                     n + 1, c.tag, running);
    } else {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "card %d is tagged with modset \"%s\" but no mods are active — its progress "
                     "may depend on them; pass --adopt-saves to re-tag as vanilla",
                     n + 1, c.tag);
    }
}

static void write_time_tag_check(int n)
{
    CardSlot &c = s_card.slot[n];
    if (!c.has_file) return;
    if (!c.tag_read) read_sidecar(n);
    const char *running = mods_services()->mods_modset_tag();
    if (strcmp(c.tag, running) == 0) return;
    if (!c.tag[0]) {
        write_sidecar(n, running);
        tindrel_logf(TD_LOG_INFO, TAG, "card %d: first save under modset \"%s\" — tagged", n + 1,
                     running);
    } else if (!c.warned) {
        c.warned = 1;
        tindrel_logf(TD_LOG_WARN, TAG,
                     "card %d written under a modset that does not match its tag (\"%s\" vs "
                     "running \"%s\"); tag unchanged — pass --adopt-saves to re-tag",
                     n + 1, c.tag, tag_word(running));
    }
}

// ---- Loading and flushing ----

// 0, or -1 when the card's file could not be written: the change then lives in memory only and
// the game is told the card did not take it, so a lost save is never reported as saved.
static int flush(int n)
{
    CardSlot &c = s_card.slot[n];
    if (c.read_only) return -1;
    if (s_card.speculating) {
        tindrel_logf(TD_LOG_WARN, TAG, "flush during speculative tick suppressed (slot %d)", n);
        return 0;
    }
    if (!c.has_file) return 0;
    if (write_replace(c.path, c.image, MEMCARD_BYTES) != 0) return -1;
    write_time_tag_check(n);
    return 0;
}

// A damaged card file is kept under a new name so that a fresh card never overwrites it.
static int move_aside(const char *path)
{
    char aside[1400];
    for (int i = 0; i < 100; i++) {
        if (i == 0)
            snprintf(aside, sizeof aside, "%s.bad", path);
        else
            snprintf(aside, sizeof aside, "%s.bad%d", path, i);
        if (plat_is_file(aside) || plat_is_dir(aside)) continue;
        if (plat_rename(path, aside) != 0) break;
        tindrel_logf(TD_LOG_WARN, TAG, "%s: kept the damaged card as %s", path, aside);
        return 0;
    }
    tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot move the damaged card aside: %s", path,
                 strerror(errno));
    return -1;
}

// ---- Claiming a card: its lock, or a replay's scratch copy ----

// Copies src over dst through a temporary file, or removes dst when src does not exist. 0, or
// -1 with a log line.
static int copy_or_clear(const char *src, const char *dst)
{
    std::error_code ec;
    if (!std::filesystem::exists(src, ec)) {
        std::filesystem::remove(dst, ec);
        return 0;
    }
    std::string bytes;
    FILE *f = fopen(src, "rb");
    if (f) {
        char buf[8192];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= MEMCARD_BYTES)
            bytes.append(buf, got);
        const int bad = ferror(f);
        fclose(f);
        if (!bad) return write_replace(dst, bytes.data(), bytes.size());
    }
    tindrel_logf(TD_LOG_ERROR, TAG, "cannot read %s: %s", src, strerror(errno));
    return -1;
}

// The replay's scratch folder: "replay-cards/<pid>" in the cache folder. Folders of programs
// that no longer run are what an earlier replay left; they go. 0, or -1 with a log line.
static int scratch_folder(void)
{
    if (s_card.scratch_dir[0]) return 0;
    char cache[1024];
    if (paths_dir_for("cache", cache, sizeof cache, 1) != 0) return -1;
    const std::string root = std::string(cache) + "/replay-cards";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const int pid = atoi(it->path().filename().string().c_str());
        std::error_code gone;
        if (pid > 0 && pid != plat_getpid() && !plat_process_alive(pid))
            std::filesystem::remove_all(it->path(), gone);
    }
    const std::string dir = root + "/" + std::to_string(plat_getpid());
    if ((size_t)snprintf(s_card.scratch_dir, sizeof s_card.scratch_dir, "%s", dir.c_str()) >=
            sizeof s_card.scratch_dir ||
        plat_mkdir_p(s_card.scratch_dir) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot create the replay's card folder %s: %s",
                     dir.c_str(), strerror(errno));
        s_card.scratch_dir[0] = 0;
        return -1;
    }
    return 0;
}

// A replayed movie or a virtual gamepad's run plays on copies of the cards (and their
// sidecars), so nothing it saves reaches the player's own; path then names the copy.
static void to_scratch(int n)
{
    CardSlot &c = s_card.slot[n];
    char copy[sizeof c.path], src_side[sizeof c.path + 8], dst_side[sizeof c.path + 8];
    if (scratch_folder() != 0 ||
        (size_t)snprintf(copy, sizeof copy, "%s/card%d.mcr", s_card.scratch_dir, n + 1) >= sizeof copy ||
        (size_t)snprintf(src_side, sizeof src_side, "%s.modset", c.path) >= sizeof src_side) {
        c.memory_only = 1;
    } else {
        snprintf(dst_side, sizeof dst_side, "%s.modset", copy);
        if (copy_or_clear(c.path, copy) != 0 || copy_or_clear(src_side, dst_side) != 0)
            c.memory_only = 1;
    }
    if (c.memory_only) {
        tindrel_logf(TD_LOG_WARN, TAG, "card %d: no copy of %s for the %s; the %s's card "
                     "lives in memory only", n + 1, c.path, s_card.scratch, s_card.scratch);
        return;
    }
    tindrel_logf(TD_LOG_INFO, TAG, "card %d: the %s plays on a copy of %s (%s); your card is "
                 "not written", n + 1, s_card.scratch, c.path, copy);
    snprintf(c.path, sizeof c.path, "%s", copy);
}

// At exit: the held locks go with their files, so a quit leaves no .lock beside the cards.
static void release_locks(void)
{
    for (CardSlot &c : s_card.slot) {
        if (!c.held_lock) continue;
        plat_unlock_remove_file(c.lock_path, c.lock_fd);
        c.held_lock = 0;
        c.lock_fd = -1;
    }
}

// Once per slot, with its path formed: a replay's scratch copy, or the card's lock. A card whose
// lock another running program holds (another start of Tindrel on the same card) is read-only
// for this run, so neither overwrites what the other saved; a lock dies with its process.
static void claim(int n)
{
    CardSlot &c = s_card.slot[n];
    if (c.claimed) return;
    c.claimed = 1;
    if (s_card.scratch) {
        to_scratch(n);
        return;
    }
    // The lock sits beside the card a link names, so every path to one card meets one lock.
    char target[PLAT_SAFE_PATH_MAX];
    if (plat_safe_target(c.path, target, sizeof target) != 0) snprintf(target, sizeof target, "%s", c.path);
    const std::string lock = std::string(target) + ".lock";
    const int fd = plat_try_lock_file(lock.c_str());
    if (fd >= 0) {
        c.lock_fd = fd;
        c.held_lock = 1;
        snprintf(c.lock_path, sizeof c.lock_path, "%s", lock.c_str());
        if (!s_card.release_armed) {
            s_card.release_armed = 1;
            atexit(release_locks);
        }
        char note[32];
        snprintf(note, sizeof note, "%d\n", plat_getpid());
        plat_lock_file_note(fd, note);
        return;
    }
    if (errno != EWOULDBLOCK) {
        tindrel_logf(TD_LOG_WARN, TAG,
                     "card %d: cannot lock %s (%s); a second program on this card would not be "
                     "noticed", n + 1, lock.c_str(), strerror(errno));
        return;
    }
    char holder[32] = "";
    if (FILE *f = fopen(lock.c_str(), "rb")) {
        const size_t got = fread(holder, 1, sizeof holder - 1, f);
        fclose(f);
        holder[got] = 0;
        holder[strspn(holder, "0123456789")] = 0; // a process id, nothing else reaches the log
    }
    c.read_only = 1;
    tindrel_logf(TD_LOG_WARN, TAG,
                 "card %d: %s is in use by another running Tindrel (process %s) — this run reads "
                 "it and does not save to it",
                 n + 1, c.path, holder[0] ? holder : "unknown");
}

// A save to a read-only card: refused before the card changes, said once per slot.
static int refuse_save(int n)
{
    CardSlot &c = s_card.slot[n];
    if (!c.refused_told) {
        c.refused_told = 1;
        tindrel_logf(TD_LOG_WARN, TAG, "card %d: save refused — another running Tindrel holds %s",
                     n + 1, c.path);
    }
    return MEMCARD_NO_CARD;
}

static void make_ready(int n)
{
    CardSlot &c = s_card.slot[n];
    if (c.loaded) return;
    // A claimed card keeps its path: a replay's copy is not swapped back for the player's card.
    if (!c.claimed) {
        if (form_path(n, c.path, sizeof c.path) == 0) {
            claim(n);
        } else {
            tindrel_logf(TD_LOG_WARN, TAG,
                         "card %d: no card directory; the card lives in memory only", n + 1);
            c.memory_only = 1;
        }
    }
    if (c.memory_only) {
        format_image(c.image);
        c.loaded = 1;
        c.has_file = 0;
        return;
    }
    c.has_file = 1;
    FILE *f = fopen(c.path, "rb");
    if (f) {
        const size_t got = fread(c.image, 1, MEMCARD_BYTES, f);
        uint8_t extra;
        const size_t more = got == MEMCARD_BYTES ? fread(&extra, 1, 1, f) : 0;
        const int err = ferror(f);
        fclose(f);
        if (got == MEMCARD_BYTES && more == 0 && !err) {
            c.loaded = 1;
            tindrel_logf(TD_LOG_INFO, TAG, "loaded card %d from %s", n + 1, c.path);
            if (!c.tag_checked) load_time_tag_check(n);
            return;
        }
        if (err)
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: unreadable card file — reprovisioning", c.path);
        else if (more)
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: longer than a card (over %d bytes) — reprovisioning",
                         c.path, (int)MEMCARD_BYTES);
        else
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: short read (%zu/%d) — reprovisioning", c.path, got,
                         (int)MEMCARD_BYTES);
        // The other program's card is never moved: this run works on a fresh one in memory.
        if (c.read_only || move_aside(c.path) != 0) c.has_file = 0;
    } else if (errno != ENOENT) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: cannot open the card file (%s) — reprovisioning",
                     c.path, strerror(errno));
        if (c.read_only || move_aside(c.path) != 0) c.has_file = 0;
    }
    if (s_card.unformatted)
        memset(c.image, 0, MEMCARD_BYTES);
    else
        format_image(c.image);
    c.loaded = 1;
    if (c.read_only) c.has_file = 0; // the other program provisions its own file
    flush(n);
    tindrel_logf(TD_LOG_INFO, TAG, "provisioned %s card %d at %s",
                 s_card.unformatted ? "unformatted" : "formatted", n + 1,
                 c.has_file ? c.path : "(memory only)");
}

// ---- Set-up ----

void memcard_set_dir(const char *dir) { snprintf(s_card.dir, sizeof s_card.dir, "%s", dir ? dir : ""); }

void memcard_set_paths(const char *path1, const char *path2)
{
    const char *paths[2] = {path1, path2};
    for (int n = 0; n < 2; n++) {
        CardSlot &c = s_card.slot[n];
        const char *p = paths[n] ? paths[n] : "";
        if ((size_t)snprintf(c.explicit_path, sizeof c.explicit_path, "%s", p) >=
            sizeof c.explicit_path) {
            tindrel_logf(TD_LOG_ERROR, TAG, "card %d: path too long, ignored", n + 1);
            c.explicit_path[0] = 0;
            continue;
        }
        if (*p) c.removed = 0;
    }
}

void memcard_set_inserted(int slot, int inserted)
{
    if (slot == 0 || slot == 1) s_card.slot[slot].removed = !inserted;
}

void memcard_set_scratch(const char *run) { s_card.scratch = run; }
void memcard_set_adopt(int adopt) { s_card.adopt = adopt != 0; }
void memcard_set_provision_unformatted(int unformatted) { s_card.unformatted = unformatted != 0; }
void memcard_set_speculating(int on) { s_card.speculating = on != 0; }

void memcard_check_tags_at_boot(void)
{
    for (int n = 0; n < 2; n++) {
        CardSlot &c = s_card.slot[n];
        if (c.removed || c.tag_checked) continue;
        if (!c.claimed && form_path(n, c.path, sizeof c.path) != 0) continue;
        // Claimed at boot, so of two programs started on one card the first keeps it.
        claim(n);
        if (c.memory_only || !plat_is_file(c.path)) continue;
        c.has_file = 1;
        load_time_tag_check(n);
    }
}

void memcard_reset(void)
{
    for (CardSlot &c : s_card.slot) {
        if (c.held_lock) plat_unlock_remove_file(c.lock_path, c.lock_fd);
        c.removed = c.loaded = c.has_file = c.tag_read = c.tag_checked = c.warned = 0;
        c.claimed = c.held_lock = c.read_only = c.refused_told = c.memory_only = 0;
        c.path[0] = c.lock_path[0] = c.explicit_path[0] = c.tag[0] = 0;
    }
    s_card.scratch = nullptr;
    s_card.scratch_dir[0] = 0;
    s_card.last_cmd = s_card.last_result = s_card.done = -1;
    s_card.new_card[0] = s_card.new_card[1] = 0;
    s_card.adopt = s_card.unformatted = s_card.speculating = 0;
    s_card.dir[0] = 0;
}

// ---- Files ----

static int slot_of_channel(int channel) { return (channel >> 4) & 1; }

static void sync_note(int32_t cmd, int32_t result)
{
    s_card.last_cmd = cmd;
    s_card.last_result = result;
    s_card.done = 1;
}

// The directory frame (1..15) of the file's first block, or 0.
static int find_file(const uint8_t *img, const char *name)
{
    if (!name[0]) return 0;
    for (int n = 1; n <= (int)DIR_FRAMES; n++) {
        const uint8_t *f = img + n * MEMCARD_FRAME_BYTES;
        if (le32(f) == DIR_FIRST && strncmp((const char *)f + 10, name, MEMCARD_NAME_MAX) == 0)
            return n;
    }
    return 0;
}

// The file's blocks in order from its first block. A chain holds at most 15 blocks, so one
// that has not ended after 15 steps loops; a next field outside 0..14 points off the card.
// The block count, or -1 for a damaged chain.
static int file_chain(const uint8_t *img, int first, int blocks[DIR_FRAMES])
{
    int b = first;
    for (int n = 0; n < (int)DIR_FRAMES; n++) {
        blocks[n] = b;
        const uint8_t *f = img + b * MEMCARD_FRAME_BYTES;
        const uint32_t next = (uint32_t)f[8] | (uint32_t)f[9] << 8;
        if (next == NEXT_NONE) return n + 1;
        if (next > 14) return -1;
        b = (int)next + 1;
    }
    return -1;
}

// Copies between the file's bytes [offset, offset + count) and buf. MEMCARD_DONE, or
// MEMCARD_NO_FILE (logged for a bad range or chain) when it cannot.
static int file_io(int n, const char *name, uint8_t *buf, int32_t offset, int32_t count,
                   int write)
{
    uint8_t *img = s_card.slot[n].image;
    const int first = find_file(img, name);
    if (!first) return MEMCARD_NO_FILE;
    int blocks[DIR_FRAMES];
    const int nblocks = file_chain(img, first, blocks);
    if (!buf || offset < 0 || count < 0 || nblocks < 0 ||
        (int64_t)offset + count > (int64_t)nblocks * MEMCARD_BLOCK_BYTES) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s %s ofs=%d bytes=%d out of range",
                     write ? "write" : "read", name, offset, count);
        return MEMCARD_NO_FILE;
    }
    int32_t done = 0;
    while (done < count) {
        const int32_t at = offset + done;
        const int32_t in_block = at % MEMCARD_BLOCK_BYTES;
        int32_t chunk = MEMCARD_BLOCK_BYTES - in_block;
        if (chunk > count - done) chunk = count - done;
        uint8_t *card = img + blocks[at / MEMCARD_BLOCK_BYTES] * MEMCARD_BLOCK_BYTES + in_block;
        if (write)
            memcpy(card, buf + done, (size_t)chunk);
        else
            memcpy(buf + done, card, (size_t)chunk);
        done += chunk;
    }
    return MEMCARD_DONE;
}

void memcard_sdk_init(void)
{
    s_card.last_cmd = s_card.last_result = s_card.done = -1;
    s_card.new_card[0] = s_card.new_card[1] = 1;
}

void memcard_sdk_stop(void) { s_card.last_cmd = s_card.last_result = s_card.done = -1; }

static int probe(int channel, int32_t cmd)
{
    const int n = slot_of_channel(channel);
    if (s_card.slot[n].removed) {
        sync_note(cmd, MEMCARD_NO_CARD);
        return 0;
    }
    make_ready(n);
    int32_t r = MEMCARD_DONE;
    if (!has_header(s_card.slot[n].image))
        r = MEMCARD_NOT_FORMATTED;
    else if (s_card.new_card[n]) {
        s_card.new_card[n] = 0;
        r = MEMCARD_NEW_CARD;
    }
    sync_note(cmd, r);
    return 1;
}

int memcard_sdk_exist(int channel) { return probe(channel, SYNC_EXIST); }
int memcard_sdk_accept(int channel) { return probe(channel, SYNC_ACCEPT); }

int memcard_sdk_read_file(int channel, const char *name, uint8_t *buf, int32_t offset,
                          int32_t count)
{
    const int n = slot_of_channel(channel);
    int r = MEMCARD_NO_CARD;
    if (!s_card.slot[n].removed) {
        make_ready(n);
        r = file_io(n, name, buf, offset, count, 0);
    }
    sync_note(SYNC_READ, r);
    return r;
}

int memcard_sdk_write_file(int channel, const char *name, const uint8_t *buf, int32_t offset,
                           int32_t count)
{
    const int n = slot_of_channel(channel);
    int r = MEMCARD_NO_CARD;
    if (!s_card.slot[n].removed) {
        make_ready(n);
        if (s_card.slot[n].read_only) {
            r = refuse_save(n);
        } else {
            r = file_io(n, name, const_cast<uint8_t *>(buf), offset, count, 1);
            if (r == MEMCARD_DONE && flush(n) != 0) r = MEMCARD_NO_CARD;
        }
    }
    sync_note(SYNC_WRITE, r);
    return r;
}

int memcard_sdk_create_file(int channel, const char *name, int32_t blocks)
{
    const int n = slot_of_channel(channel);
    if (s_card.slot[n].removed) return MEMCARD_NO_CARD;
    make_ready(n);
    uint8_t *img = s_card.slot[n].image;
    if (!has_header(img)) return MEMCARD_NOT_FORMATTED;
    if (find_file(img, name)) return MEMCARD_FILE_EXISTS;
    if (s_card.slot[n].read_only) return refuse_save(n);
    const int want = blocks < 1 ? 1 : blocks;
    int taken[DIR_FRAMES], count = 0;
    for (int k = 1; k <= (int)DIR_FRAMES && count < want; k++) {
        const uint32_t state = le32(dir_frame(img, k));
        if (state == DIR_FREE || state == 0) taken[count++] = k;
    }
    if (count < want) return MEMCARD_NO_SPACE;
    for (int i = 0; i < count; i++) {
        uint8_t *f = dir_frame(img, taken[i]);
        memset(f, 0, MEMCARD_FRAME_BYTES);
        wr32(f, i == 0 ? DIR_FIRST : i == count - 1 ? DIR_LAST : DIR_MIDDLE);
        if (i == 0) {
            wr32(f + 4, (uint32_t)count * MEMCARD_BLOCK_BYTES);
            strncpy((char *)f + 10, name, MEMCARD_NAME_MAX);
        }
        const uint32_t next = i + 1 < count ? (uint32_t)taken[i + 1] - 1 : NEXT_NONE;
        f[8] = (uint8_t)next;
        f[9] = (uint8_t)(next >> 8);
        set_checksum(f);
    }
    return flush(n) == 0 ? MEMCARD_DONE : MEMCARD_NO_CARD;
}

int memcard_sdk_format(int channel)
{
    const int n = slot_of_channel(channel);
    if (s_card.slot[n].removed) return MEMCARD_NO_CARD;
    make_ready(n);
    if (s_card.slot[n].read_only) return refuse_save(n);
    format_image(s_card.slot[n].image);
    return flush(n) == 0 ? MEMCARD_DONE : MEMCARD_NO_CARD;
}

int memcard_sdk_sync(int channel, int32_t *cmd, int32_t *result)
{
    if (cmd && s_card.last_cmd != -1) *cmd = s_card.last_cmd;
    if (result && s_card.last_result != -1) *result = s_card.last_result;
    return s_card.done;
}

// ---- BIOS frames ----

static int slot_of_port(int port) { return (port & 0x10) || (port & 0xF) == 1 ? 1 : 0; }

int memcard_card_present(int port) { return !s_card.slot[slot_of_port(port)].removed; }

int memcard_read_frame(int port, uint32_t frame, uint8_t out[MEMCARD_FRAME_BYTES])
{
    const int n = slot_of_port(port);
    if (s_card.slot[n].removed || !out || frame >= MEMCARD_FRAMES) return -1;
    make_ready(n);
    memcpy(out, s_card.slot[n].image + frame * MEMCARD_FRAME_BYTES, MEMCARD_FRAME_BYTES);
    return 0;
}

int memcard_write_frame(int port, uint32_t frame, const uint8_t in[MEMCARD_FRAME_BYTES])
{
    const int n = slot_of_port(port);
    if (s_card.slot[n].removed || !in || frame >= MEMCARD_FRAMES) return -1;
    make_ready(n);
    if (s_card.slot[n].read_only) {
        refuse_save(n);
        return -1;
    }
    write_time_tag_check(n);
    memcpy(s_card.slot[n].image + frame * MEMCARD_FRAME_BYTES, in, MEMCARD_FRAME_BYTES);
    return flush(n);
}

const uint8_t *memcard_image(int slot)
{
    if (slot < 0 || slot > 1 || s_card.slot[slot].removed) return nullptr;
    make_ready(slot);
    return s_card.slot[slot].image;
}
