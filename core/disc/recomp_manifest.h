// core/disc/recomp_manifest.h: what the program reads of the recompiler manifest
// ("manifest.toml": the expected digests and the overlays with their names and magics) and
// the retail check on the extracted game code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RecompOverlayEntry {
    std::string name;   // one of the names the extraction writes (checked on reading)
    int32_t magic = 0;  // the first u32 at the overlay window while it is loaded
    std::string sha256; // expected digest, lowercase hex; empty = not checked
};

struct RecompManifest {
    std::string main_sha256;
    std::vector<RecompOverlayEntry> overlays; // in manifest order
};

// Reads manifest.toml line by line (unindented lines, exact prefixes). False when the file
// cannot be opened, holds no overlay, or names an overlay the extraction never writes (names
// become file names and C identifiers); that last case is logged with the name.
bool recomp_manifest_read(const std::string &path, RecompManifest *out);
// True for "titlescreen", "credits" and "level_<id>" with the extraction's 36 level ids.
bool recomp_overlay_name_known(const std::string &name);
// The SHA-256 of a file as 64 lowercase hex digits; "" when it cannot be opened.
std::string recomp_sha256_file_hex(const std::string &path);
// Compares inputs/PSX.EXE and inputs/<name>.ovl with the manifest's digests, printing the
// NOTE and WARNING lines on stderr. Returns the number of differing files; never fails.
int recomp_retail_check(const RecompManifest &m, const std::string &inputs);
