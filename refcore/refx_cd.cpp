// refcore/refx_cd.cpp: LIBCD over a raw-sector disc image: image access, the ISO 9660 lookup,
// the cue sheet, the command calls, the read queue, the "CDSpooler" thread and the queue's
// savestate blob.
#include "refcore/refx_cd.h"
#include "refcore/refx.h"
#include <SDL.h>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

// Serves the PSX disc calls from a disc image, a file or a block of memory, read through one
// shared cursor. Commands turn BCD positions into sectors and seek the cursor; CdRead only queues
// a request, and CdReadSync copies from wherever the cursor then stands, so the seek has to come
// first. Streaming runs on its own thread, which takes seek and pause commands from a
// mutex-guarded slot, reads sector after sector into one buffer and calls the ready callback.
// Files are found by walking ISO 9660 directories, and savestates store queued destinations as
// guest addresses.
enum : int32_t {
    IMAGE_NAME_BYTES = 2048,
    ROOT_DIR_SECTOR = 22,
    SECTOR_DATA_OFFSET = 24,
    DATA_BYTES = 2048,
    MODE1_OFFSET = 16,
    MODE1_BYTES = 2336,
    CUE_MAX_BYTES = 65536,
};
enum SpoolCommand { SPOOL_NONE, SPOOL_PAUSE, SPOOL_SEEK };

static const char MEMORY_NAME[] = "_MEMORY";

// Written by the simulation thread (and the boot thread before the game runs) unless said.
// The spooler thread reads the image, the spool buffer and the flags. The image lock guards
// the image (cursor, file position); the CD mutex guards the spool command and the callbacks.
// Both are recursive (SDL2 mutexes are).
struct CdState {
    int configured;
    char image_name[IMAGE_NAME_BYTES];
    int track;
    int sector_size;
    int32_t frame_count;
    // The sector recorded by CdControl and CdControlB and advanced by CdSync. It is separate from
    // the image cursor, which seeks and reads move.
    int32_t position;
    int last_command;
    // Selects what CdReadSync copies from each sector: 0 gives 2048 bytes from offset 24, 1 gives
    // 2336 bytes from offset 16.
    int read_mode;
    CdReadRequest queue[CD_QUEUE_SLOTS];
    int queue_ready; // the slots have been marked free once
    int32_t reserved[2];
    CdImage image;
    SDL_mutex *image_lock;
    SDL_mutex *cd_mutex;
    // Holds one command at a time: a newer one replaces a command the spooler has not picked up
    // yet.
    SpoolCommand spool_command;       // guarded by cd_mutex
    int32_t spool_sector;             // guarded by cd_mutex
    CdReadyCallbackFn ready;          // guarded by cd_mutex
    CdSyncCallbackFn sync;            // guarded by cd_mutex
    CdReadyCallbackFn read_cb;        // stored, never called
    SDL_Thread *spooler;              // simulation thread only
    std::atomic<int> spooler_running; // 1 from the ReadS that starts a thread to its end
    // Cleared before each ready callback and set by CdGetSector, so the spooler can tell whether
    // the callback fetched the sector.
    std::atomic<int> sector_taken;
    std::atomic<RefX_CDFS_ReadObserver> observer;
    uint8_t spool_buffer[CD_RAW_SECTOR_BYTES]; // spooler thread (and its callbacks)
    uint8_t result_block[8];
    // Host address at which the guest memory starts; guest_base is the guest address of the same
    // byte. The savestate functions translate queued destinations between the two.
    uint8_t *guest_host;
    uint64_t guest_bytes;
    uint32_t guest_base;
};
// The sector size must never be zero, because the frame counts are found by dividing by it; the
// setters ignore sizes that are not positive.
static CdState s_cd = {.track = 1, .sector_size = CD_RAW_SECTOR_BYTES};

// Creates each mutex on first need and may be called repeatedly. If creation fails the pointer
// stays null, and lock and unlock then do nothing.
static void ensure_locks(void)
{
    if (!s_cd.image_lock && !(s_cd.image_lock = SDL_CreateMutex()))
        RefX_Log_Error("[Ref-X] [%s] - SDL_CreateMutex failed: %s\n", "RefX_CD", SDL_GetError());
    if (!s_cd.cd_mutex && !(s_cd.cd_mutex = SDL_CreateMutex()))
        RefX_Log_Error("[Ref-X] [%s] - SDL_CreateMutex failed: %s\n", "RefX_CD", SDL_GetError());
}
static void lock(SDL_mutex *m)
{
    if (m) SDL_LockMutex(m);
}
static void unlock(SDL_mutex *m)
{
    if (m) SDL_UnlockMutex(m);
}

static int have_image(void)
{
    return s_cd.image.file || s_cd.image.base;
}

// The queue starts with every slot free, before any CdInit.
static void queue_ensure(void)
{
    // State 0 means pending and 1 means free, so the zeroed static queue would otherwise look full
    // of pending reads with null destinations.
    if (s_cd.queue_ready) return;
    s_cd.queue_ready = 1;
    for (CdReadRequest &q : s_cd.queue)
        q.state = 1;
}

// Keeps the last two decimal digits: 59 becomes 0x59, while 100 becomes 0x00.
static uint8_t to_bcd(int v)
{
    return (uint8_t)(((v / 10) % 10) << 4 | (v % 10));
}
static int is_bcd(uint8_t b)
{
    return (b & 0x0F) <= 9 && (b >> 4) <= 9;
}
// Does not check the digits: 0x59 gives 59, but 0x1F gives 25. Use is_bcd first where the input
// may be malformed.
static int from_bcd(uint8_t b)
{
    return (b >> 4) * 10 + (b & 0x0F);
}

// ---- Image access ----

void RefX_CDFS_Init(const char *name, int track, int sector_size)
{
    ensure_locks();
    const size_t n = name ? strlen(name) : 0;
    if (n >= IMAGE_NAME_BYTES) {
        RefX_Log_Error("[Ref-X] [%s] - image name of %zu characters refused\n", "RefX_CDFS_Init",
                       n);
        return;
    }
    s_cd.configured = 1;
    // A null name stores an empty string, which sends CdInit to the cue sheet unless a memory
    // image is set.
    memcpy(s_cd.image_name, name ? name : "", n + 1);
    if (track > 0) s_cd.track = track;
    if (sector_size > 0) s_cd.sector_size = sector_size;
}

void RefX_CDFS_Init_Mem(const uint8_t *base, uint64_t size, int track, int sector_size)
{
    ensure_locks();
    lock(s_cd.image_lock);
    s_cd.configured = 1;
    memcpy(s_cd.image_name, MEMORY_NAME, sizeof MEMORY_NAME);
    // Reads and seeks prefer an open file over memory, so a file left open here would hide the new
    // image.
    if (s_cd.image.file) fclose(s_cd.image.file);
    s_cd.image.file = nullptr;
    // The memory is borrowed, not copied, and has to stay valid for as long as the image is in
    // use.
    s_cd.image.base = base;
    s_cd.image.cursor = base;
    s_cd.image.length = base ? size : 0;
    if (track > 0) s_cd.track = track;
    if (sector_size > 0) s_cd.sector_size = sector_size;
    // The image is whole in memory: its length is known before CdInit.
    const uint64_t frames = s_cd.image.length / (uint64_t)s_cd.sector_size;
    // The division leaves out a trailing partial sector, and the clamp keeps a huge image within
    // the 32-bit count.
    s_cd.frame_count = frames > INT32_MAX ? INT32_MAX : (int32_t)frames;
    unlock(s_cd.image_lock);
}

void RefX_CDFS_SetReadObserver(RefX_CDFS_ReadObserver observer)
{
    s_cd.observer.store(observer);
}

void RefX_CD_SetGuestMemory(uint8_t *host_base, uint64_t bytes, uint32_t guest_base)
{
    s_cd.guest_host = host_base;
    s_cd.guest_bytes = host_base ? bytes : 0;
    s_cd.guest_base = guest_base;
}

CdImage *RefX_CD_Image(void)
{
    return &s_cd.image;
}

// Returns whole items, as fread does. A memory read is cut at the end of the image: asking for 4
// items of 4 bytes with 10 bytes left copies 10, moves the cursor by 10 and returns 2.
uint64_t RefX_CDFS_Read(void *dst, uint64_t size, uint64_t count, CdImage *image)
{
    if (!image || !dst || size == 0 || count == 0) return 0;
    lock(s_cd.image_lock);
    uint64_t got = 0;
    if (image->file) {
        // The observer below is not told of file reads; it sees memory images only.
        got = fread(dst, (size_t)size, (size_t)count, image->file);
    } else if (image->base && count <= UINT64_MAX / size) {
        const uint64_t bytes = size * count;
        const uint64_t off = (uint64_t)(image->cursor - image->base);
        // The observer gets the requested byte range before it is cut to the image, and runs while
        // the image lock is held.
        if (RefX_CDFS_ReadObserver obs = s_cd.observer.load())
            obs((int64_t)off, (int64_t)(off + bytes), count, 0);
        if (off < image->length) {
            const uint64_t n = bytes < image->length - off ? bytes : image->length - off;
            memcpy(dst, image->cursor, (size_t)n);
            image->cursor += n;
            got = n / size;
        }
    }
    unlock(s_cd.image_lock);
    return got;
}

int RefX_CDFS_Seek(CdImage *image, int32_t offset, int whence)
{
    if (!image) return -1;
    lock(s_cd.image_lock);
    int rc = 0;
    if (image->file) {
        rc = fseek(image->file, offset, whence) == 0 ? 0 : -1;
    } else if (image->base) {
        int64_t target;
        switch (whence) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = (int64_t)(image->cursor - image->base) + offset;
            break;
        case SEEK_END:
            target = (int64_t)image->length + offset;
            break;
        default:
            target = (int64_t)(image->cursor - image->base);
            break;
        }
        // A memory seek may land exactly on the end, where a read returns 0. A target beyond
        // either end fails and leaves the cursor unmoved.
        if (target < 0 || (uint64_t)target > image->length)
            rc = -1;
        else
            image->cursor = image->base + target;
    }
    unlock(s_cd.image_lock);
    return rc;
}

int32_t RefX_CDFS_Tell(CdImage *image)
{
    if (!image) return -1;
    lock(s_cd.image_lock);
    int32_t pos = 0;
    if (image->file)
        pos = (int32_t)ftell(image->file);
    else if (image->base)
        pos = (int32_t)(image->cursor - image->base);
    unlock(s_cd.image_lock);
    return pos;
}

// Positions the image at a sector: 0, or -1 when it lies outside the image.
static int seek_sector(int32_t sector)
{
    if (sector < 0 || sector > s_cd.frame_count) return -1;
    lock(s_cd.image_lock);
    int rc = -1;
    // The product needs 64 bits: with 2352-byte sectors it passes the 32-bit signed range from
    // sector 913046 on.
    const int64_t off = (int64_t)sector * s_cd.sector_size;
    if (s_cd.image.file)
        rc = fseeko(s_cd.image.file, (off_t)off, SEEK_SET) == 0 ? 0 : -1;
    else if (s_cd.image.base && (uint64_t)off <= s_cd.image.length) {
        s_cd.image.cursor = s_cd.image.base + off;
        rc = 0;
    }
    unlock(s_cd.image_lock);
    return rc;
}

// Reads the raw sector at the image position; bytes the image does not hold read as zero.
static void read_raw_sector(uint8_t *buf)
{
    memset(buf, 0, CD_RAW_SECTOR_BYTES);
    RefX_CDFS_Read(buf, 1, CD_RAW_SECTOR_BYTES, &s_cd.image);
}

// Seeks and reads as one step, so that the spooler cannot move the image in between.
static int read_sector_at(int32_t sector, uint8_t *buf)
{
    // seek_sector and RefX_CDFS_Read lock the same mutex again inside this section, which works
    // only because it is recursive.
    lock(s_cd.image_lock);
    const int rc = seek_sector(sector);
    if (rc == 0) read_raw_sector(buf);
    unlock(s_cd.image_lock);
    return rc;
}

// Makes the configured image ready and counts its sectors. A memory image is only rewound;
// otherwise any open file is closed and the named one opened. If that fails, no file is left and
// the frame count is 0, so RefX_CD_CheckedSector refuses every position.
int OpenBinaryImageFile(void)
{
    lock(s_cd.image_lock);
    if (s_cd.image.base && !s_cd.image.file) {
        const uint64_t frames = s_cd.image.length / (uint64_t)s_cd.sector_size;
        s_cd.frame_count = frames > INT32_MAX ? INT32_MAX : (int32_t)frames;
        s_cd.image.cursor = s_cd.image.base;
        unlock(s_cd.image_lock);
        RefX_Log_Info("[Ref-X] Using '%s' image, sector size: %d, frames: %d\n", s_cd.image_name,
                      s_cd.sector_size, (int)s_cd.frame_count);
        return 1;
    }
    if (s_cd.image.file) fclose(s_cd.image.file);
    s_cd.image.file = nullptr;
    s_cd.frame_count = 0;
    FILE *f = fopen(s_cd.image_name, "rb");
    if (!f) {
        unlock(s_cd.image_lock);
        RefX_Log_Error("[Ref-X] [%s] - CD image '%s' not found.\n", "OpenBinaryImageFile",
                       s_cd.image_name);
        return 0;
    }
    int64_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) size = (int64_t)ftello(f);
    rewind(f);
    const int64_t frames = size > 0 ? size / s_cd.sector_size : 0;
    s_cd.frame_count = frames > INT32_MAX ? INT32_MAX : (int32_t)frames;
    s_cd.image.file = f;
    unlock(s_cd.image_lock);
    RefX_Log_Info("[Ref-X] Using '%s' image, sector size: %d, frames: %d\n", s_cd.image_name,
                  s_cd.sector_size, (int)s_cd.frame_count);
    return 1;
}

// ---- Cue sheet ----

static int cue_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A decimal number of at most 6 digits at *p: 1 with it, else 0.
static int cue_number(const char *t, size_t len, size_t *p, int *out)
{
    // Six digits keep the value below 1000000, so it cannot overflow, and *p moves only when a
    // number was found.
    size_t i = *p;
    int v = 0, digits = 0;
    while (i < len && isdigit((unsigned char)t[i]) && digits < 6)
        v = v * 10 + (t[i++] - '0'), digits++;
    if (!digits) return 0;
    *p = i;
    *out = v;
    return 1;
}

// Returns 0 when the text does not begin with FILE, -1 when it does but cannot be read, and 1 on
// success; the outputs are written only then. For example FILE "GAME.BIN" BINARY, TRACK 01
// MODE2/2352 gives GAME.BIN, track 1, mode 2 and sector size 2352.
int RefX_CD_ParseCueText(const char *t, size_t len, char *name, size_t name_cap, int *track,
                         int *mode, int *sector_size)
{
    if (!t || len < 4 || memcmp(t, "FILE", 4) != 0) return 0;
    size_t p = 4;
    if (p < len && cue_space(t[p])) p++;
    if (p < len && cue_space(t[p])) p++;
    size_t start = p;
    while (p < len && !cue_space(t[p]))
        p++;
    size_t end = p;
    if (end > start && t[start] == '"') {
        start++;
        if (end > start && t[end - 1] == '"') end--;
    }
    // An empty name is refused, and so is one that leaves no room for its terminator.
    if (end <= start || end - start >= name_cap) return -1;
    auto skip_space = [&] {
        while (p < len && cue_space(t[p]))
            p++;
    };
    skip_space();
    // Keywords are skipped by length, not compared. p may run past the end of a short text, which
    // skip_space tolerates and the test before the track number catches.
    p += 6; // BINARY
    skip_space();
    p += 5; // TRACK
    skip_space();
    int tr = 0, md = 0, ss = 0;
    if (p >= len || !cue_number(t, len, &p, &tr)) return -1;
    skip_space();
    size_t q = p + 4; // MODE
    if (q >= len || !cue_number(t, len, &q, &md)) return -1;
    // Counted from the M of MODE2/2352, offset 4 is the mode digit and offset 6 the first digit of
    // the sector size.
    q = p + 6; // after "MODEn/"
    if (q >= len || !cue_number(t, len, &q, &ss)) return -1;
    if (tr < 1 || tr > 99 || ss < 1 || ss > CD_RAW_SECTOR_BYTES) return -1;
    memcpy(name, t + start, end - start);
    name[end - start] = 0;
    *track = tr;
    *mode = md;
    *sector_size = ss;
    return 1;
}

// Returns 0 only when the sheet cannot be opened. A sheet that cannot be used still returns 1 and
// leaves the image settings alone; later calls find out through have_image whether there is an
// image.
int ParseCueSheet(void)
{
    static const char CUE[] = "IMAGE.CUE";
    FILE *f = fopen(CUE, "rb");
    if (!f) {
        RefX_Log_Error("[Ref-X] [%s] - %s not found.\n", "ParseCueSheet", CUE);
        return 0;
    }
    char *text = (char *)malloc(CUE_MAX_BYTES);
    const size_t len = text ? fread(text, 1, CUE_MAX_BYTES, f) : 0;
    fclose(f);
    char name[IMAGE_NAME_BYTES];
    int track = 0, mode = 0, ss = 0;
    const int rc =
        text ? RefX_CD_ParseCueText(text, len, name, sizeof name, &track, &mode, &ss) : -1;
    free(text);
    if (rc == 0) return 1;
    if (rc < 0) {
        RefX_Log_Error("[Ref-X] [%s] - %s is not a sheet this reader understands.\n",
                       "ParseCueSheet", CUE);
        return 1;
    }
    // The copy fits because the parser was given a buffer of the same size as image_name.
    memcpy(s_cd.image_name, name, strlen(name) + 1);
    s_cd.track = track;
    s_cd.sector_size = ss;
    RefX_Log_Info("[Ref-X] CUE: '%s' is Mode %d image\n", name, mode);
    OpenBinaryImageFile();
    return 1;
}

// ---- Positions ----

int RefX_CD_LocToSector(const uint8_t *loc)
{
    if (!loc) {
        const int32_t pos = RefX_CDFS_Tell(&s_cd.image);
        return s_cd.sector_size > 0 ? pos / s_cd.sector_size : 0;
    }
    return (from_bcd(loc[0]) * 60 + from_bcd(loc[1])) * 75 + from_bcd(loc[2]) - 150;
}

// Checks the digits and ranges before converting, because from_bcd would turn a malformed byte
// into a plausible sector. *sector is written only on success.
int RefX_CD_CheckedSector(const uint8_t *loc, int32_t *sector)
{
    if (loc && (!is_bcd(loc[0]) || !is_bcd(loc[1]) || !is_bcd(loc[2]) || from_bcd(loc[1]) > 59 ||
                from_bcd(loc[2]) > 74))
        return 0;
    const int s = RefX_CD_LocToSector(loc);
    if (s < 0 || s >= s_cd.frame_count) return 0;
    *sector = s;
    return 1;
}

int32_t RefX_CD_FrameCount(void)
{
    return s_cd.frame_count;
}

int CdPosToInt(const CdlLOC *p)
{
    return (from_bcd(p->minute) * 60 + from_bcd(p->second)) * 75 + from_bcd(p->sector) - 150;
}

// The inverse of CdPosToInt: sector 16 is frame 166, written as 00:02:16. Sectors below -150 are
// treated as frame 0, and the track field is left as it was.
CdlLOC *CdIntToPos(int sector, CdlLOC *out)
{
    const int n = sector + 150 > 0 ? sector + 150 : 0;
    out->minute = to_bcd(n / 4500);
    out->second = to_bcd((n / 75) % 60);
    out->sector = to_bcd(n % 75);
    return out;
}

// Checks a command's position; logs the refusal.
static int command_sector(const char *fn, const uint8_t *param, int32_t *sector)
{
    if (RefX_CD_CheckedSector(param, sector)) return 1;
    if (param)
        RefX_Log_Error("[Ref-X] [%s] - position %02X:%02X:%02X is not on the disc\n", fn,
                       param[0], param[1], param[2]);
    else
        RefX_Log_Error("[Ref-X] [%s] - the current position is not on the disc\n", fn);
    return 0;
}

// ---- ISO 9660 lookup ----

static uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The next backslash-separated segment of path from *p (at most 16 characters).
static int next_segment(const char **p, char seg[17], size_t *seg_len)
{
    // Returns 0 at the end of the path. From DATA\A.DAT;1 the first call yields DATA and leaves *p
    // at A.DAT;1. A longer segment is cut to 16 characters but still skipped whole.
    const char *s = *p;
    if (!*s) return 0;
    size_t n = 0;
    while (s[n] && s[n] != '\\')
        n++;
    *seg_len = n < 16 ? n : 16;
    memcpy(seg, s, *seg_len);
    seg[*seg_len] = 0;
    *p = s[n] ? s + n + 1 : s + n;
    return 1;
}

// Starts at a fixed root directory sector and descends one path segment per matching directory,
// reusing a single sector buffer. Names must match byte for byte, including case and any version
// suffix such as ;1. One data sector is searched for each directory.
CdlFILE *RefX_CDFS_FindFile(CdlFILE *out, const char *path)
{
    if (!out || !path) return nullptr;
    uint8_t sec[CD_RAW_SECTOR_BYTES];
    if (read_sector_at(ROOT_DIR_SECTOR, sec) != 0) return nullptr;
    if (*path == '\\') path++;
    char seg[17];
    size_t seg_len;
    if (!next_segment(&path, seg, &seg_len)) return nullptr;
    int32_t rec = SECTOR_DATA_OFFSET;
    const int32_t end = SECTOR_DATA_OFFSET + DATA_BYTES;
    while (rec < end) {
        const int32_t len = sec[rec];
        // A zero length ends the records of a sector, and 34 bytes is the smallest record: 33
        // fixed bytes and a one-byte name. The range test keeps the field reads below inside the
        // buffer.
        if (len == 0 || len < 34 || rec + len > end) return nullptr;
        const uint8_t *r = sec + rec;
        const int32_t id_len = r[32];
        if (33 + id_len > len) return nullptr;
        const uint8_t *id = r + 33;
        // The one-byte names 0 and 1 stand for the directory itself and its parent, so neither can
        // match a segment.
        const int dot = id_len == 0 || (id_len == 1 && (id[0] == 0 || id[0] == 1));
        if (!dot && (size_t)id_len == seg_len && memcmp(id, seg, seg_len) == 0) {
            const uint32_t extent = le32(r + 2);
            if (extent > INT32_MAX) return nullptr;
            // Bit 1 of the flags byte marks a directory. A path that ends on one fails, as there
            // is no further segment to look for.
            if (r[25] & 0x02) {
                if (!next_segment(&path, seg, &seg_len)) return nullptr;
                if (read_sector_at((int32_t)extent, sec) != 0) return nullptr;
                rec = SECTOR_DATA_OFFSET;
                continue;
            }
            const int32_t n = id_len < 15 ? id_len : 15;
            memcpy(out->name, id, (size_t)n);
            out->name[n] = 0;
            out->size = le32(r + 10);
            // This overwrites the buffer that r and id point into, so the name and size have to be
            // copied out before it. Bytes 12 to 14 of a raw sector header are its own BCD address,
            // which becomes the file's position.
            if (read_sector_at((int32_t)extent, sec) != 0) return nullptr;
            out->pos.minute = sec[12];
            out->pos.second = sec[13];
            out->pos.sector = sec[14];
            out->pos.track = 0;
            return out;
        }
        rec += len;
    }
    return nullptr;
}

// ---- LIBCD ----

int CdInit(void)
{
    ensure_locks();
    s_cd.position = 0;
    if (s_cd.configured) {
        if (s_cd.image.base || s_cd.image_name[0])
            OpenBinaryImageFile();
        else if (!ParseCueSheet())
            return 0;
    }
    memset(s_cd.queue, 0, sizeof s_cd.queue);
    for (CdReadRequest &q : s_cd.queue)
        q.state = 1;
    s_cd.queue_ready = 1;
    return 1;
}

CdlFILE *CdSearchFile(CdlFILE *out, const char *path)
{
    if (!out) return nullptr;
    memset(out, 0, sizeof *out);
    if (!s_cd.configured) return nullptr;
    if (!have_image()) {
        RefX_Log_Warning("[Ref-X] WARNING - CD subsystem is not initialized yet!\n");
        return nullptr;
    }
    // A lookup moves the shared image cursor, which would make the spooler go on streaming from
    // the wrong sector.
    if (s_cd.spooler_running.load()) {
        RefX_Log_Warning("[Ref-X] CdSearchFile called while in 'CdlReadS'\n");
        return nullptr;
    }
    return RefX_CDFS_FindFile(out, path);
}

// Returns the number of bytes requested, or -1 when the file is not found. A 5000-byte file with
// nbytes 0 queues 2 whole sectors, then reads a third and copies its first 904 bytes. When the
// size is a multiple of 2048 the data is only queued, and the caller has to run CdReadSync before
// using it.
int CdReadFile(const char *path, uint8_t *dst, int nbytes)
{
    CdlFILE f;
    if (!CdSearchFile(&f, path)) return -1;
    // Besides seeking, this sets read mode 0, so that each sector delivers the 2048 bytes the
    // arithmetic below counts on.
    CdControlB(2, &f.pos.minute);
    // Never more than the caller's buffer: nbytes when given, else the file's size.
    const uint32_t want = nbytes > 0 && (uint32_t)nbytes < f.size ? (uint32_t)nbytes : f.size;
    const int whole = (int)(want / 2048);
    if (whole > 0) CdRead(whole, dst, 0);
    if (want % 2048) {
        // The last part sector goes through a sector of our own, copied once it has landed.
        static uint8_t last[2048];
        // The whole sectors have to land first: both requests read from the same cursor, which
        // must stand at the last sector before it is fetched.
        CdReadSync(0, nullptr);
        CdRead(1, last, 0);
        CdReadSync(0, nullptr);
        memcpy(dst + (size_t)whole * 2048, last, want % 2048);
    }
    return (int)want;
}

// The shared start of the three command calls: 0 when there is nothing to command.
static int command_ready(void)
{
    if (!s_cd.configured) return 0;
    if (!have_image()) {
        RefX_Log_Warning("[Ref-X] WARNING - CD subsystem is not initialized yet!\n");
        return 0;
    }
    return 1;
}

// Records the command even when it is then refused. Command 2 only moves the cursor, while 27 also
// sets the position CdSync reports from. An unknown command is logged but returns 1, whereas
// CdControlB returns 0 for it.
int CdControl(uint8_t command, const uint8_t *param)
{
    s_cd.last_command = command;
    if (!command_ready()) return 0;
    int32_t sector;
    switch (command) {
    case 1:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 14:
        return 1;
    case 2:
        if (!command_sector("CdControl", param, &sector)) return 0;
        seek_sector(sector);
        return 1;
    case 27:
        if (!command_sector("CdControl", param, &sector)) return 0;
        seek_sector(sector);
        s_cd.position = sector;
        return 1;
    default:
        RefX_Log_Error("[Ref-X] [%s] - Unhandled command 0x%02X!\n", "CdControl", command);
        return 1;
    }
}

// Records the command only once it is accepted, so a refused one leaves CdLastCom unchanged. The
// seeking commands also return to read mode 0 and its 2048-byte copies.
int CdControlB(uint8_t command, const uint8_t *param)
{
    if (!command_ready()) return 0;
    int32_t sector;
    switch (command) {
    case 1:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
        s_cd.last_command = command;
        return 1;
    case 2:
        if (!command_sector("CdControlB", param, &sector)) return 0;
        seek_sector(sector);
        s_cd.read_mode = 0;
        s_cd.last_command = command;
        return 1;
    case 6:
    case 27:
        if (!command_sector("CdControlB", param, &sector)) return 0;
        seek_sector(sector);
        s_cd.position = sector;
        s_cd.read_mode = 0;
        s_cd.last_command = command;
        return 1;
    default:
        RefX_Log_Error("[Ref-X] [%s] - Unhandled command 0x%02X!\n", "CdControlB", command);
        return 0;
    }
}

// Returns 0 in every case, so the result says nothing about success. Command 27 starts streaming
// on the spooler thread instead of merely seeking.
int CdControlF(uint8_t command, const uint8_t *param)
{
    s_cd.last_command = command;
    if (!command_ready()) return 0;
    int32_t sector;
    switch (command) {
    case 2:
        if (command_sector("CdControlF", param, &sector)) seek_sector(sector);
        break;
    case 9:
        lock(s_cd.cd_mutex);
        // This only posts the request; the spooler acts on it at its next step, so a sector may
        // still be delivered after the call returns.
        s_cd.spool_command = SPOOL_PAUSE;
        unlock(s_cd.cd_mutex);
        break;
    case 13:
        break;
    case 17:
        s_cd.read_mode = 1;
        break;
    case 27:
        if (command_sector("CdControlF", param, &sector)) _eCdControlF_ReadS(sector);
        break;
    default:
        RefX_Log_Error("[Ref-X] [%s] - Unhandled command 0x%02X!\n", "CdControlF", command);
        break;
    }
    return 0;
}

// Fills the first free slot and returns 1 without reading anything; 0 means refused or full. dst
// needs room for 2048 or 2336 bytes a sector, depending on the read mode in force when CdReadSync
// runs, not when the request is queued.
int CdRead(int sectors, uint8_t *dst, int mode)
{
    queue_ensure();
    if (sectors <= 0 || !dst) {
        RefX_Log_Error("[Ref-X] [%s] - refused a read of %d sectors into %p\n", "CdRead", sectors,
                       (void *)dst);
        return 0;
    }
    for (CdReadRequest &q : s_cd.queue) {
        if (q.state != 1) continue;
        q.state = 0;
        q.remaining = sectors;
        q.dst = dst;
        q.mode = mode;
        return 1;
    }
    RefX_Log_Error("[Ref-X] [%s] - out of command queue\n", "CdRead");
    return 0;
}

// Serves the pending request in the lowest slot and returns -1 when there is none. Mode 1 reads
// one sector and returns how many remain, so a 3-sector request gives 2, 1, 0 over three calls.
// Any other mode reads the whole request before returning 0.
int CdReadSync(int mode, uint8_t *)
{
    queue_ensure();
    CdReadRequest *q = nullptr;
    for (CdReadRequest &r : s_cd.queue)
        if (r.state == 0) {
            q = &r;
            break;
        }
    if (!q) return -1;
    uint8_t sec[CD_RAW_SECTOR_BYTES];
    for (;;) {
        read_raw_sector(sec);
        if (s_cd.read_mode == 0) {
            memcpy(q->dst, sec + SECTOR_DATA_OFFSET, DATA_BYTES);
            q->dst += DATA_BYTES;
        } else if (s_cd.read_mode == 1) {
            memcpy(q->dst, sec + MODE1_OFFSET, MODE1_BYTES);
            q->dst += MODE1_BYTES;
        }
        // The count and destination are kept in the slot, so the next call, or a savestate taken
        // in between, carries on where this one stopped.
        if (--q->remaining <= 0) {
            q->state = 1;
            return 0;
        }
        if (mode == 1) return q->remaining;
    }
}

// Modes other than 1 return 0 at once, and mode 1 returns 2. Only after command 17 does a call
// have an effect: it moves the recorded position on by 20 sectors and describes it in result, when
// given.
int CdSync(int mode, uint8_t *result)
{
    if (mode != 1) return 0;
    if (s_cd.last_command != 17) return 2;
    s_cd.position += 20;
    CdlLOC loc;
    CdIntToPos(s_cd.position, &loc);
    if (result) {
        // The absolute address: the relative bytes plus the frame count's low BCD byte.
        const uint8_t frames = to_bcd(s_cd.frame_count % 100);
        result[0] = (uint8_t)s_cd.track;
        result[1] = 1;
        result[2] = loc.minute;
        result[3] = loc.second;
        result[4] = loc.sector;
        result[5] = (uint8_t)(loc.minute + frames);
        result[6] = (uint8_t)(loc.second + frames);
        result[7] = (uint8_t)(loc.sector + frames);
    }
    if (s_cd.read_mode == 1) {
        uint8_t sec[CD_RAW_SECTOR_BYTES];
        // The bytes are dropped; the read matters because it moves the image cursor on by one raw
        // sector.
        read_raw_sector(sec);
    }
    return 2;
}

int CdLastCom(void)
{
    return s_cd.last_command;
}
void RefX_CD_SetLastCom(int command)
{
    s_cd.last_command = command & 0xFF;
}

// Meant for the ready callback, while the buffer holds the sector just read; the next spooler step
// overwrites it. The copy starts at the sector's data and is limited to what the buffer holds
// after offset 24. Even a call without a destination marks the sector as taken.
int CdGetSector(void *dst, int words)
{
    const int max_words = ((int)CD_RAW_SECTOR_BYTES - (int)SECTOR_DATA_OFFSET) / 4;
    if (dst && words > 0)
        memcpy(dst, s_cd.spool_buffer + SECTOR_DATA_OFFSET,
               (size_t)(words < max_words ? words : max_words) * 4u);
    s_cd.sector_taken.store(1);
    return 1;
}

// The spooler copies the pointer under the mutex but calls it after unlocking, so the old callback
// may still run once after this returns.
CdReadyCallbackFn CdReadyCallback(CdReadyCallbackFn f)
{
    ensure_locks();
    lock(s_cd.cd_mutex);
    const CdReadyCallbackFn old = s_cd.ready;
    s_cd.ready = f;
    unlock(s_cd.cd_mutex);
    return old;
}

CdSyncCallbackFn CdSyncCallback(CdSyncCallbackFn f)
{
    ensure_locks();
    lock(s_cd.cd_mutex);
    const CdSyncCallbackFn old = s_cd.sync;
    s_cd.sync = f;
    unlock(s_cd.cd_mutex);
    return old;
}

CdReadyCallbackFn CdReadCallback(CdReadyCallbackFn f)
{
    const CdReadyCallbackFn old = s_cd.read_cb;
    s_cd.read_cb = f;
    return old;
}

// ---- Streaming ----

void _eCdControlF_ReadS(int sector)
{
    ensure_locks();
    lock(s_cd.cd_mutex);
    // Posted before the thread is looked at: a running spooler just seeks to the new sector, and a
    // new one finds its starting point waiting. It also replaces a pause that has not been picked
    // up.
    s_cd.spool_command = SPOOL_SEEK;
    s_cd.spool_sector = sector;
    unlock(s_cd.cd_mutex);
    if (s_cd.spooler && s_cd.spooler_running.load()) return;
    // The earlier thread has finished or is finishing; it is joined to release its handle before a
    // new one takes its place.
    if (s_cd.spooler) {
        SDL_WaitThread(s_cd.spooler, nullptr);
        s_cd.spooler = nullptr;
    }
    // Marked running before the thread exists, so that a second ReadS never waits for a
    // thread that has yet to start.
    s_cd.spooler_running.store(1);
    s_cd.spooler = SDL_CreateThread(RefX_CD_SpoolerThread, "CDSpooler", nullptr);
    if (!s_cd.spooler) {
        s_cd.spooler_running.store(0);
        RefX_Log_Error("[Ref-X] [%s] - SDL_CreateThread failed: %s\n", "_eCdControlF_ReadS",
                       SDL_GetError());
    }
}

// One round of streaming: take a posted command, read a sector, deliver it. Returns 0 when no
// ready callback is set, which ends the thread. A pause clears the running flag, yet this round
// still reads and delivers one sector before the loop stops.
int RefX_CD_SpoolerStep(void)
{
    lock(s_cd.cd_mutex);
    if (s_cd.spool_command == SPOOL_PAUSE) {
        RefX_Log_Info("[Ref-X] CD: 'CdlPause'\n");
        s_cd.spool_command = SPOOL_NONE;
        s_cd.spooler_running.store(0);
    } else if (s_cd.spool_command == SPOOL_SEEK) {
        RefX_Log_Info("[Ref-X] CD: 'CdlReadS' at %d\n", (int)s_cd.spool_sector);
        seek_sector(s_cd.spool_sector);
        s_cd.spool_command = SPOOL_NONE;
    }
    const CdReadyCallbackFn ready = s_cd.ready;
    const CdSyncCallbackFn sync = s_cd.sync;
    // The callbacks run without the mutex, so the simulation thread can post commands while one is
    // busy.
    unlock(s_cd.cd_mutex);
    read_raw_sector(s_cd.spool_buffer);
    s_cd.sector_taken.store(0);
    if (!ready) return 0;
    ready(1, s_cd.result_block);
    // The sync callback follows only when the ready callback fetched the sector with CdGetSector.
    if (s_cd.sector_taken.load() && sync) sync();
    return 1;
}

int RefX_CD_SpoolerThread(void *)
{
    RefX_Log_Warning("[Ref-X] Running CD thread...\n");
    s_cd.sector_taken.store(0);
    while (RefX_CD_SpoolerStep() == 1 && s_cd.spooler_running.load()) {
    }
    // Leaving for want of a ready callback does not clear the flag; if it stayed set, a later
    // ReadS would take the thread for alive and start none.
    s_cd.spooler_running.store(0);
    RefX_Log_Info("[Ref-X] CD thread work done.\n");
    return 0;
}

// Asks for a pause and waits for the thread to end, so it must not be called from a spooler
// callback, which would wait for itself.
void RefX_CD_Shutdown(void)
{
    if (!s_cd.spooler) return;
    lock(s_cd.cd_mutex);
    s_cd.spool_command = SPOOL_PAUSE;
    unlock(s_cd.cd_mutex);
    SDL_WaitThread(s_cd.spooler, nullptr);
    s_cd.spooler = nullptr;
}

// ---- Savestate ----

int RefX_CD_StateSize(void)
{
    return CD_STATE_BLOB_BYTES;
}

// Host pointers mean nothing in another run, so a pending destination is saved as a guest address:
// with a guest base of 0x80000000, host offset 0x1000 becomes 0x80001000. A pending read that
// points elsewhere is saved as free.
void RefX_CD_SaveState(CdStateBlob *out)
{
    queue_ensure();
    // Clearing first leaves zeros in fields not set below, such as the destination of a free slot.
    memset(out, 0, sizeof *out);
    for (int i = 0; i < CD_QUEUE_SLOTS; i++) {
        const CdReadRequest &q = s_cd.queue[i];
        CdStateBlobSlot &b = out->slots[i];
        b.mode = q.mode;
        memcpy(b.align, q.align, sizeof b.align);
        b.state = q.state;
        b.remaining = q.remaining;
        if (q.state != 0) continue;
        const uint8_t *g = s_cd.guest_host;
        if (g && q.dst >= g && q.dst < g + s_cd.guest_bytes) {
            b.dst_guest = s_cd.guest_base + (uint32_t)(q.dst - g);
        } else {
            RefX_Log_Warning("[Ref-X] CD: pending read %d outside guest memory saved as free\n", i);
            b.state = 1;
        }
    }
    memcpy(out->reserved, s_cd.reserved, sizeof out->reserved);
    out->read_mode = s_cd.read_mode;
}

// Builds the new queue in a local copy and commits it at the end, so a refused state changes
// nothing. Only a bad read mode refuses the whole state; a pending read that does not fit guest
// memory is dropped on its own.
int RefX_CD_LoadState(const CdStateBlob *in)
{
    if (in->read_mode != 0 && in->read_mode != 1) {
        RefX_Log_Error("[Ref-X] [%s] - read mode %d in the CD state refused\n", "RefX_CD_LoadState",
                       (int)in->read_mode);
        return 0;
    }
    // This has to match what CdReadSync writes for each sector in that mode, or the range check
    // below would pass reads that overrun.
    const uint64_t stride = in->read_mode == 0 ? DATA_BYTES : MODE1_BYTES;
    CdReadRequest queue[CD_QUEUE_SLOTS];
    memset(queue, 0, sizeof queue);
    for (int i = 0; i < CD_QUEUE_SLOTS; i++) {
        const CdStateBlobSlot &b = in->slots[i];
        CdReadRequest &q = queue[i];
        q.mode = b.mode;
        memcpy(q.align, b.align, sizeof q.align);
        q.state = b.state;
        q.remaining = b.remaining;
        if (b.state != 0) continue;
        // The slot starts out free and becomes pending only after its destination has passed the
        // checks.
        q.state = 1;
        q.remaining = 0;
        // The masks drop the top three address bits, so 0x80010000 and 0x00010000 both give offset
        // 0x10000 from a base of 0x80000000. An address below the base wraps to a large value and
        // fails the size test.
        const uint32_t off =
            ((uint32_t)b.dst_guest & 0x1FFFFFFFu) - (s_cd.guest_base & 0x1FFFFFFFu);
        const uint64_t need = (uint64_t)(b.remaining > 0 ? b.remaining : 0) * stride;
        // The offset is tested before it is subtracted, so the space left cannot wrap, and
        // comparing need with that space avoids a sum that could overflow.
        if (!s_cd.guest_host || b.remaining <= 0 || b.dst_high != 0 || off >= s_cd.guest_bytes ||
            need > s_cd.guest_bytes - off) {
            RefX_Log_Warning("[Ref-X] CD: pending read %d to 0x%08X dropped from the CD state\n", i,
                             b.dst_guest);
            continue;
        }
        q.state = 0;
        q.remaining = b.remaining;
        q.dst = s_cd.guest_host + off;
    }
    memcpy(s_cd.queue, queue, sizeof queue);
    s_cd.queue_ready = 1;
    memcpy(s_cd.reserved, in->reserved, sizeof s_cd.reserved);
    s_cd.read_mode = in->read_mode;
    return 1;
}
