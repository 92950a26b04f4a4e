// core/disc/iso_reader.cpp: ISO 9660 over raw or plain sectors, and the cue sheet's BINARY
// file. Every extent, size and name length read from the disc is checked against the image
// or the record before it drives an allocation or a read.
#include "core/disc/iso_reader.h"
#include "core/host/base/le_bytes.h"
#include <cstring>
#include <filesystem>
#include <new>

namespace fs = std::filesystem;

static const uint32_t PVD_LBA = 16;
static const size_t RECORD_MIN_BYTES = 33; // fixed part of a directory record, name length at 32

static std::string upper_ascii(const std::string &s)
{
    std::string u = s;
    for (char &c : u)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return u;
}

static uint64_t blocks_for(uint64_t bytes)
{
    return (bytes + ISOReader::SECTOR_BYTES - 1) / ISOReader::SECTOR_BYTES;
}

// The image a cue sheet names: the first line holding "FILE" and "BINARY" with a quoted name
// starting at or after "FILE". Relative names are taken from the cue sheet's folder. Without
// such a line the cue sheet itself stays the image (and fails the volume check later).
static bool cue_binary_target(const std::string &cue_path, std::string &image)
{
    std::ifstream cue(cue_path);
    if (!cue.is_open()) return false;
    image = cue_path;
    std::string line;
    while (std::getline(cue, line)) {
        const size_t file_at = line.find("FILE");
        if (file_at == std::string::npos || line.find("BINARY") == std::string::npos) continue;
        const size_t q1 = line.find('"', file_at);
        if (q1 == std::string::npos) continue;
        const size_t q2 = line.find('"', q1 + 1);
        if (q2 == std::string::npos) continue;
        const fs::path name = line.substr(q1 + 1, q2 - q1 - 1);
        image = name.is_absolute() ? name.string()
                                   : (fs::path(cue_path).parent_path() / name).string();
        break;
    }
    return true;
}

static bool is_cue_name(const std::string &path)
{
    if (path.size() < 4) return false;
    const std::string ext = path.substr(path.size() - 4);
    return ext == ".cue" || ext == ".CUE";
}

ISOReader::ISOReader() = default;

ISOReader::~ISOReader() { Close(); }

void ISOReader::Close()
{
    if (stream_.is_open()) stream_.close();
    stream_.clear();
    open_ = false;
    layout_size_ = UINT64_MAX;
}

bool ISOReader::Open(const std::string &path)
{
    Close();
    // Regular files only (links followed): opening a FIFO or a device would wait for a writer
    // or read forever.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::string image = path;
    if (is_cue_name(path) && !cue_binary_target(path, image)) return false;
    if (!fs::is_regular_file(image, ec)) return false;
    image_path_ = image;
    stream_.open(image, std::ios::binary | std::ios::in);
    if (!stream_.is_open()) {
        stream_.clear();
        return false;
    }
    open_ = true;
    if (!ReadPrimaryVolume()) {
        Close();
        return false;
    }
    return true;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t *buffer)
{
    if (!open_ || !buffer) return false;
    return ReadSectorUnchecked(lba, buffer);
}

// A raw image holds the sync pattern at the start of every sector; the volume descriptor's
// sector 16 tells the layouts apart where the size cannot (147 x k plain blocks are also
// 128 x k raw sectors).
static const uint8_t SYNC[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

bool ISOReader::IsRaw(uint64_t image_size)
{
    if (image_size % RAW_SECTOR_BYTES != 0) return false;
    if (image_size % SECTOR_BYTES != 0) return true;
    if (layout_size_ == image_size) return layout_raw_;
    uint8_t sync[sizeof SYNC] = {};
    stream_.clear();
    stream_.seekg((std::streamoff)PVD_LBA * RAW_SECTOR_BYTES, std::ios::beg);
    stream_.read(reinterpret_cast<char *>(sync), sizeof sync);
    const bool raw = stream_.gcount() == (std::streamsize)sizeof sync &&
                     memcmp(sync, SYNC, sizeof SYNC) == 0;
    stream_.clear();
    layout_size_ = image_size;
    layout_raw_ = raw;
    return raw;
}

bool ISOReader::ReadSectorUnchecked(uint32_t lba, uint8_t *buffer)
{
    // The size is measured on every read: the layout follows the image as it is now.
    stream_.clear();
    stream_.seekg(0, std::ios::end);
    const std::streamoff image_size = stream_.tellg();
    stream_.clear();
    if (image_size < 0) return false;
    const bool raw = IsRaw((uint64_t)image_size);
    const uint64_t offset = raw ? (uint64_t)lba * RAW_SECTOR_BYTES + RAW_USER_DATA_OFFSET
                                : (uint64_t)lba * SECTOR_BYTES;
    stream_.seekg((std::streamoff)offset, std::ios::beg);
    if (stream_.fail()) {
        stream_.clear();
        return false;
    }
    stream_.read(reinterpret_cast<char *>(buffer), SECTOR_BYTES);
    const bool whole = stream_.gcount() == SECTOR_BYTES;
    stream_.clear();
    return whole;
}

uint64_t ISOReader::ImageBlocks()
{
    if (!open_) return 0;
    stream_.clear();
    stream_.seekg(0, std::ios::end);
    const std::streamoff image_size = stream_.tellg();
    stream_.clear();
    if (image_size <= 0) return 0;
    const uint64_t n = (uint64_t)image_size;
    return IsRaw(n) ? n / RAW_SECTOR_BYTES : n / SECTOR_BYTES;
}

uint32_t ISOReader::SectorBytes()
{
    if (!open_) return 0;
    stream_.clear();
    stream_.seekg(0, std::ios::end);
    const std::streamoff image_size = stream_.tellg();
    stream_.clear();
    if (image_size <= 0) return 0;
    return IsRaw((uint64_t)image_size) ? RAW_SECTOR_BYTES : SECTOR_BYTES;
}

uint32_t ISOReader::ReadableBytes(uint32_t lba, uint32_t size)
{
    const uint64_t blocks = ImageBlocks();
    if (lba >= blocks) return 0;
    const uint64_t avail = (blocks - lba) * SECTOR_BYTES;
    return avail < size ? (uint32_t)avail : size;
}

bool ISOReader::ReadPrimaryVolume()
{
    if (!open_) return false;
    uint8_t pvd[SECTOR_BYTES];
    if (!ReadSectorUnchecked(PVD_LBA, pvd)) return false;
    if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0) return false;
    std::string id;
    for (int i = 40; i < 72; i++)
        if (pvd[i] != 0x00 && pvd[i] != 0x20) id += (char)pvd[i];
    volume_id_ = id;
    // Little-endian halves of the root directory record at byte 156.
    root_lba_ = le32(pvd + 158);
    root_size_ = le32(pvd + 166);
    return true;
}

bool ISOReader::ParseDirectoryRecord(const uint8_t *record, size_t avail, IsoDirEntry &entry)
{
    if (!record || avail < RECORD_MIN_BYTES) return false;
    const size_t length = record[0];
    if (length <= 32 || length > avail) return false;
    const size_t name_len = record[32];
    // The name must lie inside the record: a crafted length would read past it.
    if (name_len == 0 || RECORD_MIN_BYTES + name_len > length) return false;
    IsoDirEntry e;
    e.lba = le32(record + 2);
    e.size = le32(record + 10);
    e.directory = (record[25] & 0x02) != 0;
    const uint8_t *name = record + RECORD_MIN_BYTES;
    if (name_len == 1 && name[0] == 0x00) {
        e.name = ".";
    } else if (name_len == 1 && name[0] == 0x01) {
        e.name = "..";
    } else {
        size_t n = 0;
        while (n < name_len && name[n] != ';') n++;
        e.name.assign(reinterpret_cast<const char *>(name), n);
    }
    entry = std::move(e);
    return true;
}

std::vector<IsoDirEntry> ISOReader::ReadDirectory(uint32_t lba, uint32_t size)
{
    if (!open_ || lba == 0 || size == 0) return {};
    // The extent comes from the disc: it must lie inside the image before it sizes a buffer.
    if (ReadableBytes(lba, size) != size) return {};
    try {
        return WalkDirectory(lba, size);
    } catch (const std::bad_alloc &) {
        return {}; // an image-sized directory the machine cannot hold
    }
}

std::vector<IsoDirEntry> ISOReader::WalkDirectory(uint32_t lba, uint32_t size)
{
    const uint64_t blocks = blocks_for(size);
    std::vector<uint8_t> buf((size_t)(blocks * SECTOR_BYTES), 0);
    for (uint64_t i = 0; i < blocks; i++)
        if (!ReadSectorUnchecked((uint32_t)(lba + i), buf.data() + i * SECTOR_BYTES)) return {};

    std::vector<IsoDirEntry> entries;
    size_t offset = 0;
    while (offset < size) {
        const uint8_t length = buf[offset];
        if (length == 0) {
            if (offset % SECTOR_BYTES == 0) break;
            offset = (offset / SECTOR_BYTES + 1) * SECTOR_BYTES; // records never cross a sector
            continue;
        }
        if (offset + length > buf.size()) break;
        IsoDirEntry e;
        if (ParseDirectoryRecord(buf.data() + offset, buf.size() - offset, e) && e.name != "." &&
            e.name != "..")
            entries.push_back(std::move(e));
        offset += length;
    }
    return entries;
}

std::vector<IsoDirEntry> ISOReader::ListDirectory(const std::string &path)
{
    if (!open_) return {};
    std::vector<IsoDirEntry> root = ReadDirectory(root_lba_, root_size_);
    if (path.empty()) return root;
    const std::string want = upper_ascii(path);
    for (const IsoDirEntry &e : root) {
        if (!e.directory || upper_ascii(e.name) != want) continue;
        return ReadDirectory(e.lba, e.size == 0 ? SECTOR_BYTES : e.size);
    }
    return {};
}

bool ISOReader::FindFile(const std::string &path, IsoDirEntry &entry)
{
    if (!open_) return false;
    size_t sep = path.find('/');
    if (sep == std::string::npos) sep = path.find('\\');
    std::string dir, name = path;
    if (sep != std::string::npos) {
        dir = path.substr(0, sep);
        name = path.substr(sep + 1);
    }
    const std::string want = upper_ascii(name);
    for (const IsoDirEntry &e : ListDirectory(dir)) {
        if (upper_ascii(e.name) == want) {
            entry = e;
            return true;
        }
    }
    return false;
}

uint32_t ISOReader::ReadFile(const std::string &path, void *buffer, uint32_t length)
{
    IsoDirEntry e;
    if (!buffer || !FindFile(path, e)) return 0;
    if (length > e.size) length = e.size;
    uint8_t *dst = static_cast<uint8_t *>(buffer);
    uint8_t sector[SECTOR_BYTES];
    const uint64_t blocks = blocks_for(length);
    uint32_t copied = 0;
    for (uint64_t i = 0; i < blocks; i++) {
        // Block numbers past 2^32 - 1 do not exist; never let them wrap to the disc's start.
        if ((uint64_t)e.lba + i > UINT32_MAX) break;
        if (!ReadSectorUnchecked((uint32_t)(e.lba + i), sector)) break;
        const uint32_t want = length - copied;
        const uint32_t n = want < SECTOR_BYTES ? want : SECTOR_BYTES;
        memcpy(dst + copied, sector, n);
        copied += n;
    }
    return copied;
}

uint32_t ISOReader::GetFileSize(const std::string &path)
{
    IsoDirEntry e;
    return FindFile(path, e) ? e.size : 0;
}
