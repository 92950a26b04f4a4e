// core/disc/iso_reader.h: files of a PlayStation disc image through its ISO 9660 file system.
// Reads .bin images of raw 2352-byte sectors, plain 2048-byte-sector .iso/.img images (told
// apart by the size, and by sector 16's sync pattern where the size fits both), and a cue sheet
// naming a BINARY file. Only the primary volume descriptor's root directory and the
// directories directly below it are reachable. The reader logs nothing: callers report failures
// with their own messages. One reader belongs to one thread; each user makes its own, on the
// stack, and several may read the same image at once.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// One directory record as the reader returns it.
struct IsoDirEntry {
    std::string name;   // file identifier up to its first ';' ("." and ".." for self and parent)
    uint32_t lba = 0;   // first logical block of the extent
    uint32_t size = 0;  // data length in bytes
    bool directory = false;
};

class ISOReader {
public:
    static constexpr uint32_t SECTOR_BYTES = 2048;
    static constexpr uint32_t RAW_SECTOR_BYTES = 2352;     // raw CD sector
    static constexpr uint32_t RAW_USER_DATA_OFFSET = 24;   // sync 12, header 4, subheader 8

    ISOReader();
    ~ISOReader();
    ISOReader(const ISOReader &) = delete;
    ISOReader &operator=(const ISOReader &) = delete;

    // Opens a disc image, or the image a cue sheet (name ending ".cue" or ".CUE") names, and
    // reads its primary volume descriptor. Closes any open image first. true when open; false
    // for anything but a regular file (a FIFO or a device is never opened).
    bool Open(const std::string &path);
    // Closes the image; harmless when closed.
    void Close();

    // Reads the 2048 user bytes of logical block lba into buffer. false when the reader is
    // closed, the buffer is null or the block is not wholly inside the image.
    bool ReadSector(uint32_t lba, uint8_t *buffer);

    // Parses the directory record at record, of which avail bytes are readable. false for a
    // record of 32 bytes or less, a name of length 0, or a record or name that would reach
    // past avail or past the record's own length.
    static bool ParseDirectoryRecord(const uint8_t *record, size_t avail, IsoDirEntry &entry);
    // The entries of the directory extent [lba, lba + size bytes), "." and ".." left out, in
    // recorded order. Empty when closed, for lba or size 0, for an extent that does not lie
    // wholly inside the image, or when any of its blocks cannot be read.
    std::vector<IsoDirEntry> ReadDirectory(uint32_t lba, uint32_t size);
    // "" lists the root; a name lists that directory of the root (case-insensitive).
    std::vector<IsoDirEntry> ListDirectory(const std::string &path);
    // Looks up "NAME" in the root or "DIR/NAME" (either separator) one level below it, ASCII
    // case-insensitively; the first match, file or directory, goes to entry.
    bool FindFile(const std::string &path, IsoDirEntry &entry);
    // Copies up to length bytes of the file (clamped to its size) into buffer, block by
    // block; stops at the first block that cannot be read. Returns the bytes copied.
    uint32_t ReadFile(const std::string &path, void *buffer, uint32_t length);
    // The found entry's size, 0 when not found.
    uint32_t GetFileSize(const std::string &path);
    // The bytes of the extent [lba, lba + size) that lie in whole blocks inside the image: at
    // most size. Callers size a buffer for a file by this, never by the size the disc claims.
    uint32_t ReadableBytes(uint32_t lba, uint32_t size);

    // The bytes one sector takes in the image as it is now: RAW_SECTOR_BYTES or SECTOR_BYTES;
    // 0 when closed.
    uint32_t SectorBytes();

    bool IsOpen() const { return open_; }
    std::string GetVolumeId() const { return volume_id_; }
    std::string GetImagePath() const { return image_path_; }
    uint32_t GetRootLBA() const { return root_lba_; }

private:
    bool ReadSectorUnchecked(uint32_t lba, uint8_t *buffer);
    bool ReadPrimaryVolume();
    // ReadDirectory's walk over an extent already checked against the image.
    std::vector<IsoDirEntry> WalkDirectory(uint32_t lba, uint32_t size);
    // Whole logical blocks in the image under its current layout; 0 when unknown.
    uint64_t ImageBlocks();
    // Raw 2352-byte sectors or plain 2048-byte blocks: by the size, and where the size allows
    // both, by the sync pattern at the start of sector 16. Decided again when the size changes.
    bool IsRaw(uint64_t image_size);

    std::ifstream stream_;
    bool open_ = false;
    std::string volume_id_;
    std::string image_path_;
    uint32_t root_lba_ = 0;
    uint32_t root_size_ = 0;
    uint64_t layout_size_ = UINT64_MAX; // the image size IsRaw last decided for
    bool layout_raw_ = false;
};
