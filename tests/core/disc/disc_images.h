// tests/core/disc/disc_images.h: disc images for the disc tests, made by the system's
// genisoimage and xorriso, wrapped into raw 2352-byte sectors, and read back with isoinfo.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TreeFile {
    std::string path;  // relative, "/" between folders ("DATA/A.TXT"); a trailing "/" is a folder
    std::string bytes;
};

// Deterministic bytes that differ per seed.
std::string pattern_bytes(size_t n, unsigned seed);

// Writes the files below dir.
void write_tree(const std::string &dir, const std::vector<TreeFile> &files);

// The image-making tools the tests use, each with its own layout of sectors.
enum class IsoTool { Genisoimage, GenisoimageRockRidge, XorrisoMkisofs, XorrisoRockRidge };
const char *iso_tool_name(IsoTool tool);
// Makes a plain 2048-byte-sector image of the folder; "" on success, else the tool's output.
std::string make_iso(IsoTool tool, const std::string &src_dir, const std::string &out,
                     const std::string &volume_id);

// Wraps a plain image into raw Mode 2 Form 1 sectors (sync, header, subheader, 2048 bytes,
// EDC/ECC left zero).
std::string wrap_raw(const std::string &plain_bytes);

// One line of isoinfo's listing (without -R or -J).
struct IsoinfoEntry {
    std::string name;  // as isoinfo prints it, version suffix included
    uint32_t lba;
    uint32_t size;
    bool directory;
};
// The listing of one directory ("/" or "/DATA/"), "." and ".." included, in printed order.
std::vector<IsoinfoEntry> isoinfo_list(const std::string &iso, const std::string &dir);
// The file's bytes as isoinfo extracts them (path with version, "/DATA/A.TXT;1").
std::string isoinfo_extract(const std::string &iso, const std::string &path);

// Little-endian u32 write into bytes at offset.
void put_le32(std::string &bytes, size_t offset, uint32_t v);
