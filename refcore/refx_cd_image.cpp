// refcore/refx_cd_image.cpp: LIBCD's disc image and its sectors: image selection and access
// (a file, or the program's in-memory image behind the read observer), the cue sheet, positions
// and the ISO 9660 lookup. The state record of LIBCD lives here.
#include "refcore/refx_cd_internal.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char MEMORY_NAME[] = "_MEMORY";

// Fields not named here start at zero: no locks, no image, nothing configured. lock() and unlock()
// do nothing on a null mutex, so calls made before ensure_locks() still run, but without
// exclusion.
CdState g_RefX_CD = {.track = 1, .sector_size = CD_RAW_SECTOR_BYTES};

// ---- Image access ----

void RefX_CDFS_Init(const char *name, int track, int sector_size)
{
    ensure_locks();
    // A null name counts as the empty one. It still marks the record configured, and with no
    // memory image set, CdInit then turns to the cue sheet.
    const size_t n = name ? strlen(name) : 0;
    // The longest accepted name has 2047 characters, so that the n + 1 bytes copied below,
    // terminator included, fill at most the 2048 of image_name. A refused name leaves the record
    // untouched.
    if (n >= IMAGE_NAME_BYTES) {
        RefX_Log_Error("[Ref-X] [%s] - image name of %zu characters refused\n", "RefX_CDFS_Init",
                       n);
        return;
    }
    g_RefX_CD.configured = 1;
    memcpy(g_RefX_CD.image_name, name ? name : "", n + 1);
    if (track > 0) g_RefX_CD.track = track;
    if (sector_size > 0) g_RefX_CD.sector_size = sector_size;
}

void RefX_CDFS_Init_Mem(const uint8_t *base, uint64_t size, int track, int sector_size)
{
    ensure_locks();
    lock(g_RefX_CD.image_lock);
    g_RefX_CD.configured = 1;
    memcpy(g_RefX_CD.image_name, MEMORY_NAME, sizeof MEMORY_NAME);
    // The read, seek and tell paths test the file before the memory base, so a file left open here
    // would hide the new memory image.
    if (g_RefX_CD.image.file) fclose(g_RefX_CD.image.file);
    g_RefX_CD.image.file = nullptr;
    g_RefX_CD.image.base = base;
    g_RefX_CD.image.cursor = base;
    g_RefX_CD.image.length = base ? size : 0;
    if (track > 0) g_RefX_CD.track = track;
    // Zero or less keeps the current size. The size therefore stays positive, and the frame
    // divisions here and in OpenBinaryImageFile need no check for zero.
    if (sector_size > 0) g_RefX_CD.sector_size = sector_size;
    // The image is whole in memory: its length is known before CdInit.
    const uint64_t frames = g_RefX_CD.image.length / (uint64_t)g_RefX_CD.sector_size;
    // A part sector at the end is dropped by the division. The clamp keeps the count inside
    // int32_t, the type that sector numbers are compared in.
    g_RefX_CD.frame_count = frames > INT32_MAX ? INT32_MAX : (int32_t)frames;
    unlock(g_RefX_CD.image_lock);
}

void RefX_CDFS_SetReadObserver(RefX_CDFS_ReadObserver observer)
{
    // An atomic store, because the spooler thread may be inside a read. A read loads the pointer
    // once and keeps that one for its whole length.
    g_RefX_CD.observer.store(observer);
}

void RefX_CDFS_SetCopyCheck(RefX_CDFS_CopyCheck check)
{
    g_RefX_CD.copy_check.store(check);
}

// 1 when the copy check fails the range just copied from memory.
static int copy_lost(uint64_t offset, uint64_t end)
{
    // Asked after the memcpy, where the observer is asked before it. With no check installed, the
    // copy counts as good.
    RefX_CDFS_CopyCheck check = g_RefX_CD.copy_check.load();
    return check && check((int64_t)offset, (int64_t)end) != 0;
}

void RefX_CD_SetGuestMemory(uint8_t *host_base, uint64_t bytes, uint32_t guest_base)
{
    // The savestate code uses these three to turn queue destinations into guest addresses and
    // back: a read into host_base + 0x100 is saved as guest_base + 0x100. A null host base gives
    // zero bytes, so no destination falls inside the range.
    g_RefX_CD.guest_host = host_base;
    g_RefX_CD.guest_bytes = host_base ? bytes : 0;
    g_RefX_CD.guest_base = guest_base;
}

CdImage *RefX_CD_Image(void)
{
    return &g_RefX_CD.image;
}

// Works like fread: the result counts whole items, while the cursor moves by bytes. With size
// 2048, count 2 and 3000 bytes left in memory, 3000 bytes are copied, the cursor moves 3000 and
// the result is 1.
uint64_t RefX_CDFS_Read(void *dst, uint64_t size, uint64_t count, CdImage *image)
{
    if (!image || !dst || size == 0 || count == 0) return 0;
    lock(g_RefX_CD.image_lock);
    uint64_t got = 0;
    if (image->file) {
        got = fread(dst, (size_t)size, (size_t)count, image->file);
    } else if (image->base && count <= UINT64_MAX / size) {
        // Cannot overflow: the condition of this branch has already bounded count by UINT64_MAX /
        // size.
        const uint64_t bytes = size * count;
        const uint64_t off = (uint64_t)(image->cursor - image->base);
        RefX_CDFS_ReadObserver obs = g_RefX_CD.observer.load();
        // The observer is given the full requested range, even where it runs past the image's end;
        // RefX_CDFS_ReadAt gives it the clipped one. A nonzero answer means that nothing is copied
        // and the cursor stays.
        if (obs && obs((int64_t)off, (int64_t)(off + bytes), count, 0) != 0) {
            // A failed read: the image no longer holds the range.
        } else if (off < image->length) {
            const uint64_t n = bytes < image->length - off ? bytes : image->length - off;
            memcpy(dst, image->cursor, (size_t)n);
            // The cursor moves after the copy has passed its check, so a lost copy returns 0 and
            // leaves the position as it was. The bytes already written to dst are then not to be
            // used.
            if (!copy_lost(off, off + n)) {
                image->cursor += n;
                got = n / size;
            }
        }
    }
    unlock(g_RefX_CD.image_lock);
    return got;
}

// Reads at an absolute offset and leaves the image position alone: a file's position is saved and
// put back, and the memory cursor is not used. Sequential readers sharing the image go on from
// where they were.
uint64_t RefX_CDFS_ReadAt(CdImage *image, uint64_t offset, void *dst, uint64_t bytes)
{
    if (!image || !dst || bytes == 0) return 0;
    lock(g_RefX_CD.image_lock);
    uint64_t got = 0;
    if (image->file) {
        const long keep = ftell(image->file);
        // If ftell failed there would be no position to return to, so the read is not tried at
        // all.
        if (keep >= 0 && offset <= INT64_MAX && fseeko(image->file, (off_t)offset, SEEK_SET) == 0)
            got = fread(dst, 1, (size_t)bytes, image->file);
        if (keep >= 0) fseek(image->file, keep, SEEK_SET);
    } else if (image->base && offset < image->length) {
        // Clipped to the image's end: at offset 900 of a 1000-byte image, a request for 400 bytes
        // yields 100.
        const uint64_t n = bytes < image->length - offset ? bytes : image->length - offset;
        RefX_CDFS_ReadObserver obs = g_RefX_CD.observer.load();
        if (!obs || obs((int64_t)offset, (int64_t)(offset + n), n, 0) == 0) {
            memcpy(dst, image->base + offset, (size_t)n);
            if (!copy_lost(offset, offset + n)) got = n;
        }
    }
    unlock(g_RefX_CD.image_lock);
    return got;
}

int RefX_CDFS_Seek(CdImage *image, int32_t offset, int whence)
{
    if (!image) return -1;
    lock(g_RefX_CD.image_lock);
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
            // An unknown whence resolves to the current position, so on a memory image the call
            // succeeds without moving.
            target = (int64_t)(image->cursor - image->base);
            break;
        }
        // A target equal to the length is accepted, as the position just past the last byte; a
        // read there yields 0. A refused target leaves the cursor in place.
        if (target < 0 || (uint64_t)target > image->length)
            rc = -1;
        else
            image->cursor = image->base + target;
    }
    unlock(g_RefX_CD.image_lock);
    return rc;
}

int32_t RefX_CDFS_Tell(CdImage *image)
{
    // A null image gives -1, while an image record with neither file nor memory gives 0.
    if (!image) return -1;
    lock(g_RefX_CD.image_lock);
    int32_t pos = 0;
    if (image->file)
        pos = (int32_t)ftell(image->file);
    else if (image->base)
        pos = (int32_t)(image->cursor - image->base);
    unlock(g_RefX_CD.image_lock);
    return pos;
}

int refx_cd_seek_sector(int32_t sector)
{
    // The frame count itself is accepted: it is the position after the last whole sector.
    // RefX_CD_CheckedSector is stricter and refuses it, so commands with a checked position do not
    // land there.
    if (sector < 0 || sector > g_RefX_CD.frame_count) return -1;
    lock(g_RefX_CD.image_lock);
    int rc = -1;
    // Widened before the product: sector 1000000 of 2352 bytes lies at 2352000000, more than an
    // int32_t holds.
    const int64_t off = (int64_t)sector * g_RefX_CD.sector_size;
    if (g_RefX_CD.image.file)
        rc = fseeko(g_RefX_CD.image.file, (off_t)off, SEEK_SET) == 0 ? 0 : -1;
    else if (g_RefX_CD.image.base && (uint64_t)off <= g_RefX_CD.image.length) {
        g_RefX_CD.image.cursor = g_RefX_CD.image.base + off;
        rc = 0;
    }
    unlock(g_RefX_CD.image_lock);
    return rc;
}

// A plain image holds only the 2048 user bytes of each sector: the rest of the raw sector is
// made around them as a Mode 2 Form 1 data sector (sync, the sector's BCD address, the
// subheader; EDC and ECC left zero).
static void plain_sector_frame(uint8_t *buf, int32_t sector)
{
    // Bytes 0 and 11 of the sync pattern stay zero, which relies on the caller having cleared the
    // buffer.
    memset(buf + 1, 0xFF, 10);
    // Disc addresses start 150 frames (two seconds) before sector 0. Sector 22 gives n = 172,
    // which is minute 0, second 2, frame 22, stored as 00 02 22 in BCD. RefX_CDFS_FindFile takes a
    // file's position from these bytes, so they must agree with RefX_CD_LocToSector.
    const int n = sector + 150;
    buf[12] = to_bcd(n / 4500);
    buf[13] = to_bcd(n / 75 % 60);
    buf[14] = to_bcd(n % 75);
    buf[15] = 2;
    // The subheader stands twice, in bytes 16 to 19 and 20 to 23, and the submode is the third
    // byte of each copy.
    buf[18] = buf[22] = 0x08; // submode: data
}

int refx_cd_read_raw_sector(uint8_t *buf)
{
    // Cleared first, so that whatever a short read leaves out is zero and not the previous sector.
    memset(buf, 0, CD_RAW_SECTOR_BYTES);
    // Held across the tell and the read, so that the position in `at` is the one the bytes come
    // from. Both calls take the lock again, which a recursive mutex allows.
    lock(g_RefX_CD.image_lock);
    const int64_t at = RefX_CDFS_Tell(&g_RefX_CD.image);
    uint64_t want = CD_RAW_SECTOR_BYTES, got;
    if (g_RefX_CD.sector_size != DATA_BYTES) {
        got = RefX_CDFS_Read(buf, 1, CD_RAW_SECTOR_BYTES, &g_RefX_CD.image);
    } else {
        want = DATA_BYTES;
        // The user bytes go to offset 24, where a raw Mode 2 Form 1 sector has them, so callers
        // use the same offset for plain and raw images.
        plain_sector_frame(buf, (int32_t)(at / DATA_BYTES));
        got = RefX_CDFS_Read(buf + SECTOR_DATA_OFFSET, 1, DATA_BYTES, &g_RefX_CD.image);
    }
    unlock(g_RefX_CD.image_lock);
    // Short inside the image's extent as it was opened: the image lost the sector (a file cut
    // or a failed read), which must not pass as data. Past the extent the image just ends.
    const int64_t extent = (int64_t)g_RefX_CD.frame_count * g_RefX_CD.sector_size;
    // With 100 frames of 2352 bytes the extent is 235200. A short read at sector 99 ends exactly
    // at the extent and is a loss; one at sector 100 would end at 237552, so it returns 0 with the
    // missing bytes zero.
    if (got >= want || at < 0 || at + (int64_t)want > extent) return 0;
    RefX_Log_Error("[Ref-X] [%s] - sector %lld could not be read from the image\n",
                   "refx_cd_read_raw_sector", (long long)(at / g_RefX_CD.sector_size));
    return -1;
}

// Seeks and reads as one step, so that the spooler cannot move the image in between.
static int read_sector_at(int32_t sector, uint8_t *buf)
{
    lock(g_RefX_CD.image_lock);
    int rc = refx_cd_seek_sector(sector);
    if (rc == 0) rc = refx_cd_read_raw_sector(buf);
    unlock(g_RefX_CD.image_lock);
    return rc;
}

int OpenBinaryImageFile(void)
{
    lock(g_RefX_CD.image_lock);
    // A memory image needs no opening: its frames are counted again with the current sector size
    // and the cursor goes back to the start. image_name serves just the log here.
    if (g_RefX_CD.image.base && !g_RefX_CD.image.file) {
        const uint64_t frames = g_RefX_CD.image.length / (uint64_t)g_RefX_CD.sector_size;
        g_RefX_CD.frame_count = frames > INT32_MAX ? INT32_MAX : (int32_t)frames;
        g_RefX_CD.image.cursor = g_RefX_CD.image.base;
        unlock(g_RefX_CD.image_lock);
        RefX_Log_Info("[Ref-X] Using '%s' image, sector size: %d, frames: %d\n", g_RefX_CD.image_name,
                      g_RefX_CD.sector_size, (int)g_RefX_CD.frame_count);
        return 1;
    }
    if (g_RefX_CD.image.file) fclose(g_RefX_CD.image.file);
    g_RefX_CD.image.file = nullptr;
    // Cleared before the open, so that after a failure no sector of the former image still counts
    // as on the disc.
    g_RefX_CD.frame_count = 0;
    FILE *f = fopen(g_RefX_CD.image_name, "rb");
    if (!f) {
        unlock(g_RefX_CD.image_lock);
        RefX_Log_Error("[Ref-X] [%s] - CD image '%s' not found.\n", "OpenBinaryImageFile",
                       g_RefX_CD.image_name);
        return 0;
    }
    int64_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) size = (int64_t)ftello(f);
    rewind(f);
    // A size that could not be found, or an empty file, gives zero frames; the file still becomes
    // the image and the call returns 1.
    const int64_t frames = size > 0 ? size / g_RefX_CD.sector_size : 0;
    g_RefX_CD.frame_count = frames > INT32_MAX ? INT32_MAX : (int32_t)frames;
    g_RefX_CD.image.file = f;
    unlock(g_RefX_CD.image_lock);
    RefX_Log_Info("[Ref-X] Using '%s' image, sector size: %d, frames: %d\n", g_RefX_CD.image_name,
                  g_RefX_CD.sector_size, (int)g_RefX_CD.frame_count);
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
    // Works on copies, so *p and *out change only on success. Six digits keep the value at 999999
    // or less, well inside an int.
    size_t i = *p;
    int v = 0, digits = 0;
    while (i < len && isdigit((unsigned char)t[i]) && digits < 6)
        v = v * 10 + (t[i++] - '0'), digits++;
    if (!digits) return 0;
    *p = i;
    *out = v;
    return 1;
}

int RefX_CD_ParseCueText(const char *t, size_t len, char *name, size_t name_cap, int *track,
                         int *mode, int *sector_size)
{
    // Returns 0 when the text does not start with FILE, -1 when the rest does not fit, and 1 with
    // all outputs set. For FILE "A.BIN" BINARY, TRACK 01 MODE2/2352 the results are A.BIN, track
    // 1, mode 2 and size 2352. The text need not end in a zero byte: len bounds each access.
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
    // Refuses an empty name, and one that would leave no room for the terminator.
    if (end <= start || end - start >= name_cap) return -1;
    auto skip_space = [&] {
        while (p < len && cue_space(t[p]))
            p++;
    };
    skip_space();
    // Keywords are stepped over by their length and not compared. p can pass len this way, so it
    // is tested against len before the text is read again.
    p += 6; // BINARY
    skip_space();
    p += 5; // TRACK
    skip_space();
    int tr = 0, md = 0, ss = 0;
    if (p >= len || !cue_number(t, len, &p, &tr)) return -1;
    skip_space();
    // p stays on the M of MODE while q runs ahead, because the sector size below is found at a
    // fixed distance from the same place.
    size_t q = p + 4; // MODE
    if (q >= len || !cue_number(t, len, &q, &md)) return -1;
    q = p + 6; // after "MODEn/"
    if (q >= len || !cue_number(t, len, &q, &ss)) return -1;
    // The last test comes before the first output is written, so a refused sheet leaves the
    // caller's values as they were.
    if (tr < 1 || tr > 99 || ss < 1 || ss > CD_RAW_SECTOR_BYTES) return -1;
    memcpy(name, t + start, end - start);
    name[end - start] = 0;
    *track = tr;
    *mode = md;
    *sector_size = ss;
    return 1;
}

// The result tells whether the sheet could be opened, not whether an image is ready. A sheet that
// is not understood, or whose image is missing, is logged and still returns 1, so CdInit goes on.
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
    // A failed allocation is treated like a sheet that cannot be parsed.
    const int rc =
        text ? RefX_CD_ParseCueText(text, len, name, sizeof name, &track, &mode, &ss) : -1;
    free(text);
    if (rc == 0) return 1;
    if (rc < 0) {
        RefX_Log_Error("[Ref-X] [%s] - %s is not a sheet this reader understands.\n",
                       "ParseCueSheet", CUE);
        return 1;
    }
    // With the name stored, a later CdInit opens this image directly and does not read the sheet
    // again.
    memcpy(g_RefX_CD.image_name, name, strlen(name) + 1);
    g_RefX_CD.track = track;
    g_RefX_CD.sector_size = ss;
    RefX_Log_Info("[Ref-X] CUE: '%s' is Mode %d image\n", name, mode);
    OpenBinaryImageFile();
    return 1;
}

// ---- Positions ----

int RefX_CD_LocToSector(const uint8_t *loc)
{
    // A null loc asks for the sector under the image position, rounded down to a whole sector.
    if (!loc) {
        const int32_t pos = RefX_CDFS_Tell(&g_RefX_CD.image);
        return g_RefX_CD.sector_size > 0 ? pos / g_RefX_CD.sector_size : 0;
    }
    // The reverse of the header address: 00:02:22 gives (0 * 60 + 2) * 75 + 22 - 150 = 22.
    // Addresses below 00:02:00 come out negative.
    return (from_bcd(loc[0]) * 60 + from_bcd(loc[1])) * 75 + from_bcd(loc[2]) - 150;
}

int RefX_CD_CheckedSector(const uint8_t *loc, int32_t *sector)
{
    // The digits are tested first because from_bcd would turn 0x1F into 25 without complaint.
    // Minutes have no limit of their own; the frame count bounds them below.
    if (loc && (!is_bcd(loc[0]) || !is_bcd(loc[1]) || !is_bcd(loc[2]) || from_bcd(loc[1]) > 59 ||
                from_bcd(loc[2]) > 74))
        return 0;
    const int s = RefX_CD_LocToSector(loc);
    if (s < 0 || s >= g_RefX_CD.frame_count) return 0;
    *sector = s;
    return 1;
}

int32_t RefX_CD_FrameCount(void)
{
    return g_RefX_CD.frame_count;
}

int CdPosToInt(const CdlLOC *p)
{
    return (from_bcd(p->minute) * 60 + from_bcd(p->second)) * 75 + from_bcd(p->sector) - 150;
}

CdlLOC *CdIntToPos(int sector, CdlLOC *out)
{
    // Sectors below -150 are held at 00:00:00. At the other end to_bcd keeps two digits, so sector
    // 449850, minute 100, comes out as minute 00. The track field is left as it was.
    const int n = sector + 150 > 0 ? sector + 150 : 0;
    out->minute = to_bcd(n / 4500);
    out->second = to_bcd((n / 75) % 60);
    out->sector = to_bcd(n % 75);
    return out;
}

// ---- ISO 9660 lookup ----

static uint32_t le32(const uint8_t *p)
{
    // Built byte by byte, so it needs no alignment and does not depend on the host's byte order.
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The next backslash-separated segment of path from *p (at most 16 characters).
static int next_segment(const char **p, char seg[17], size_t *seg_len)
{
    // For DATA\FILE.BIN;1 the first call gives DATA and the second FILE.BIN;1, after which the
    // path is used up and 0 is returned. A segment over 16 characters is cut in seg, but *p still
    // moves past all of it.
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

// Walks the path one segment at a time, scanning one sector of each directory. Names must match
// byte for byte, with case and any version suffix such as ;1. On success the image position has
// moved past the file's first sector, so a caller has to seek before reading.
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
        // A record has 33 fixed bytes and at least one of name, hence 34. A zero length marks the
        // end of the records, and the last test keeps a record from running out of the sector's
        // data.
        if (len == 0 || len < 34 || rec + len > end) return nullptr;
        const uint8_t *r = sec + rec;
        const int32_t id_len = r[32];
        if (33 + id_len > len) return nullptr;
        const uint8_t *id = r + 33;
        // The one-byte names 0 and 1 are the directory itself and its parent, which no path
        // segment should match.
        const int dot = id_len == 0 || (id_len == 1 && (id[0] == 0 || id[0] == 1));
        if (!dot && (size_t)id_len == seg_len && memcmp(id, seg, seg_len) == 0) {
            const uint32_t extent = le32(r + 2);
            if (extent > INT32_MAX) return nullptr;
            if (r[25] & 0x02) {
                // A path that ends on a directory finds no file. Otherwise the next segment is
                // taken, the directory's sector replaces sec and the scan starts again at its
                // first record.
                if (!next_segment(&path, seg, &seg_len)) return nullptr;
                if (read_sector_at((int32_t)extent, sec) != 0) return nullptr;
                rec = SECTOR_DATA_OFFSET;
                continue;
            }
            const int32_t n = id_len < 15 ? id_len : 15;
            memcpy(out->name, id, (size_t)n);
            out->name[n] = 0;
            // Name and size must be taken before the next read, which overwrites the sector that r
            // and id point into.
            out->size = le32(r + 10);
            // The file's first sector is read for its header: bytes 12 to 14 hold the address
            // already in BCD, on a plain image made by plain_sector_frame.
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
