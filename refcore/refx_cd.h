// refcore/refx_cd.h: RefCore's LIBCD: the SDK's CD-ROM calls answered from a disc image of raw
// sectors (a file, or an image the program holds in memory), the read queue, the "CDSpooler"
// streaming thread and the read queue's savestate blob.
// The SDK calls run on the simulation thread; the spooler thread reads the image beside them.
// The image lock serialises every seek and read of the image between the two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Called before each read from an in-memory image with the byte range [offset, end) about to
// be copied, the element count and 0; it returns before the copy: 0 lets the read go on, -1
// fails it (nothing is copied; the read returns 0 elements). Reader's thread.
typedef int (*RefX_CDFS_ReadObserver)(int64_t offset, int64_t end, uint64_t count,
                                      uint64_t reserved);
// Called after each copy from an in-memory image with the byte range [offset, end) just
// copied: 0 keeps the read, -1 fails it (the image lost part of the range while it was copied;
// the read returns 0 elements and the cursor stays). Reader's thread.
typedef int (*RefX_CDFS_CopyCheck)(int64_t offset, int64_t end);

// The one open disc image: a file, or an in-memory image (base, cursor, length).
struct CdImage {
    FILE *file;
    const uint8_t *base;
    const uint8_t *cursor;
    uint64_t length;
};

// A disc position in BCD, as the SDK's CdlLOC.
struct CdlLOC {
    uint8_t minute, second, sector, track;
};
struct CdlFILE {
    CdlLOC pos;
    uint32_t size; // bytes
    char name[16];
};

enum {
    CD_QUEUE_SLOTS = 128,
    CD_RAW_SECTOR_BYTES = 2352,
    CD_STATE_BLOB_BYTES = 3084,
    CD_DISK_ERROR = 5, // CdlDiskError: the status a callback gets for a read the disc failed
};

// One slot of the read queue: mode (stored), 4 bytes of alignment, the destination (advanced
// by each sector copied), state (1 free, 0 pending), sectors remaining.
struct CdReadRequest {
    int32_t mode;
    uint8_t align[4];
    uint8_t *dst;
    int32_t state;
    int32_t remaining;
};
static_assert(sizeof(CdReadRequest) == 24, "a queue slot is 24 bytes");

// The read queue's savestate form. The slots keep their 24-byte layout, but a destination is
// stored as a guest address (see RefX_CD_SetGuestMemory), never as a host pointer.
struct CdStateBlobSlot {
    int32_t mode;
    uint8_t align[4];
    uint32_t dst_guest; // guest address; 0 for a free slot
    uint32_t dst_high;  // 0 (the upper half of the stored pointer's place)
    int32_t state;
    int32_t remaining;
};
struct CdStateBlob {
    CdStateBlobSlot slots[CD_QUEUE_SLOTS];
    int32_t reserved[2];
    int32_t read_mode;
};
static_assert(sizeof(CdStateBlobSlot) == 24, "a blob slot is 24 bytes");
static_assert(offsetof(CdStateBlob, reserved) == 3072, "reserved words at 3072");
static_assert(offsetof(CdStateBlob, read_mode) == 3080, "read mode at 3080");
static_assert(sizeof(CdStateBlob) == CD_STATE_BLOB_BYTES, "CdStateBlob is 3084 bytes");

// ---- Image selection (boot thread, before the game reads) ----

// Selects the image file name; track and sector_size replace the current ones only when
// positive. sector_size is 2352 for raw sectors (the default) or 2048 for a plain image, whose
// sectors are read as data sectors of the same position. A name of 2048 characters or more is
// refused (logged) and nothing changes.
void RefX_CDFS_Init(const char *name, int track, int sector_size);
// Selects an in-memory image of size bytes at base (the program's disc cache).
void RefX_CDFS_Init_Mem(const uint8_t *base, uint64_t size, int track, int sector_size);
// Installs the read observer (null removes it). Any thread.
void RefX_CDFS_SetReadObserver(RefX_CDFS_ReadObserver observer);
// Installs the copy check (null removes it). Any thread.
void RefX_CDFS_SetCopyCheck(RefX_CDFS_CopyCheck check);

// The guest RAM the program's reads land in: the read queue's blob stores destinations inside
// it as guest_base + offset, and a loaded blob's destinations must lie inside it.
void RefX_CD_SetGuestMemory(uint8_t *host_base, uint64_t bytes, uint32_t guest_base);

// ---- Image access (any thread; each call holds the image lock) ----

// Reads count elements of size bytes at the cursor: fread for a file; for memory the observer
// first (which may fail the read), then a copy cut at the image end, then the copy check
// (which may fail it too). Returns the whole elements read.
uint64_t RefX_CDFS_Read(void *dst, uint64_t size, uint64_t count, CdImage *image);
// Reads up to bytes at an absolute offset, cut at the image end, leaving the cursor where it
// was (the memory path passes the observer before the copy and the copy check after it, either
// of which may fail the read); the bytes read.
uint64_t RefX_CDFS_ReadAt(CdImage *image, uint64_t offset, void *dst, uint64_t bytes);
// fseek for a file; for memory SEEK_SET/SEEK_CUR/SEEK_END, refused (-1, cursor kept) when
// the target lies outside [0, length]. 0 on success.
int RefX_CDFS_Seek(CdImage *image, int32_t offset, int whence);
int32_t RefX_CDFS_Tell(CdImage *image);
// The open image (the XA player's reads go through it).
CdImage *RefX_CD_Image(void);

// ISO 9660 lookup of a backslash path with its ";1" suffix; out, or null.
CdlFILE *RefX_CDFS_FindFile(CdlFILE *out, const char *path);
// Opens the selected image: 1, or 0 (logged).
int OpenBinaryImageFile(void);
// Reads "IMAGE.CUE" from the working directory and opens the image it names: 1, or 0 (logged)
// when the sheet is missing.
int ParseCueSheet(void);
// The cue-sheet text parser behind ParseCueSheet: 1 with the file name (quotes removed),
// track, mode and sector size; 0 when the text does not start with "FILE"; -1 when a field is
// missing or out of range (track 1..99, sector size 1..2352). text need not end in a NUL.
int RefX_CD_ParseCueText(const char *text, size_t len, char *name, size_t name_cap, int *track,
                         int *mode, int *sector_size);

// ---- Positions ----

// BCD minute, second, frame to a sector ((m x 60 + s) x 75 + f - 150); null gives the current
// sector (the image position divided by the sector size).
int RefX_CD_LocToSector(const uint8_t *loc);
// 1 with the sector when the three bytes are BCD and the position lies at or after 00:02:00
// and inside the image; else 0.
int RefX_CD_CheckedSector(const uint8_t *loc, int32_t *sector);
// Sectors in the open image (0 before one is open).
int32_t RefX_CD_FrameCount(void);
int CdPosToInt(const CdlLOC *p);
CdlLOC *CdIntToPos(int sector, CdlLOC *out);

// ---- LIBCD (simulation thread) ----

int CdInit(void);
CdlFILE *CdSearchFile(CdlFILE *out, const char *path);
// The bytes queued for the file (nbytes, or its size when 0); -1 when it is not found, or when
// the image lost a sector of a file whose last part sector is read here.
int CdReadFile(const char *path, uint8_t *dst, int nbytes);
// Command calls: the last command becomes the command's low byte. A Setloc, ReadN or ReadS
// whose position is not BCD, lies before 00:02:00 or outside the image is refused (logged, 0).
int CdControl(uint8_t command, const uint8_t *param);
int CdControlB(uint8_t command, const uint8_t *param);
int CdControlF(uint8_t command, const uint8_t *param);
// Queues a read of sectors x 2048 bytes (read mode 0; 2336 in read mode 1) into dst, which
// must hold them: 1, or 0 when the queue is full (logged).
int CdRead(int sectors, uint8_t *dst, int mode);
// Performs the first pending request: 0 when it completed, -1 with none; in mode 1 it returns
// after one sector with the sectors remaining. A sector the image no longer holds fails the
// request: nothing of that sector is copied, the slot is freed and the result is -1 (logged).
// Sectors past the image's end read as zeros.
int CdReadSync(int mode, uint8_t *result);
int CdSync(int mode, uint8_t *result);
int CdLastCom(void);
// Sets the last command word (the SDK replacements record the commands they answer).
void RefX_CD_SetLastCom(int command);
int CdGetSector(void *dst, int words);
typedef void (*CdReadyCallbackFn)(int status, uint8_t *result);
typedef void (*CdSyncCallbackFn)(void);
CdReadyCallbackFn CdReadyCallback(CdReadyCallbackFn f);
CdSyncCallbackFn CdSyncCallback(CdSyncCallbackFn f);
CdReadyCallbackFn CdReadCallback(CdReadyCallbackFn f);

// ---- Streaming ----

// Starts streaming at a sector: the running spooler picks it up, else a new "CDSpooler"
// thread starts.
void _eCdControlF_ReadS(int sector);
// One spooler step: 1 while it should go on. A sector the image lost goes to the ready
// callback as CD_DISK_ERROR instead of data, and the stream ends. Spooler thread.
int RefX_CD_SpoolerStep(void);
int RefX_CD_SpoolerThread(void *arg);
// Tests only: hook runs on the spooler thread each time its loop ends, before the thread
// decides under the CD mutex whether a ReadS came meanwhile (null: none).
void RefX_CD_SetSpoolerEndingHookForTest(void (*hook)(void));
// Pauses the spooler and waits for its thread. Harmless when none runs.
void RefX_CD_Shutdown(void);

// ---- Savestate ----

// The position words in savestate order: the current sector, the sector size, the track mode,
// the image length in sectors, the last command code and the streaming thread's stop flag (1
// while no streaming read runs). Simulation thread.
enum { CD_POSITION_WORDS = 6 };
void RefX_CD_PositionWords(uint32_t out[CD_POSITION_WORDS]);
// Restores the run's own words: the current sector and the last command. The image's words
// (sector size, track mode, length) describe the open image and stay; the stop flag follows the
// spooler thread, which a restore does not start or stop.
void RefX_CD_SetPositionWords(const uint32_t in[CD_POSITION_WORDS]);

int RefX_CD_StateSize(void);
// Copies the queue (destinations as guest addresses; a pending slot outside the guest memory
// is saved free, with a warning), the reserved words and the read mode.
void RefX_CD_SaveState(CdStateBlob *out);
// 1 when restored. A read mode other than 0 or 1 refuses the blob (0, nothing changed); a
// pending slot whose remaining sectors do not lie inside the guest memory is dropped.
int RefX_CD_LoadState(const CdStateBlob *in);
