// tests/core/disc/disc_images.cpp: making and inspecting disc images with the system's tools.
#include "tests/core/disc/disc_images.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

// Runs a 32-bit generator whose unsigned arithmetic wraps by definition, so a seed gives the same
// bytes on each run. The multiplier is odd, so different seeds start from different states. A
// shorter request with the same seed is a prefix of a longer one.
std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after very short
        // periods.
        s[i] = (char)(x >> 16);
    }
    return s;
}

void write_tree(const std::string &dir, const std::vector<TreeFile> &files)
{
    for (const TreeFile &f : files) {
        // For a path with a trailing slash only the folder is made and the entry's bytes are
        // ignored.
        if (!f.path.empty() && f.path.back() == '/')
            fs::create_directories(dir + "/" + f.path);
        else
            test_write_file(dir + "/" + f.path, f.bytes);
    }
}

const char *iso_tool_name(IsoTool tool)
{
    switch (tool) {
    case IsoTool::Genisoimage: return "genisoimage";
    case IsoTool::GenisoimageRockRidge: return "genisoimage_rr";
    case IsoTool::XorrisoMkisofs: return "xorriso_mkisofs";
    case IsoTool::XorrisoRockRidge: return "xorriso_rr";
    }
    return "?";
}

// Success needs both exit code 0 and an existing output file. A failure text starts with "exit N:
// ", so it is never empty, even when the tool printed nothing.
std::string make_iso(IsoTool tool, const std::string &src_dir, const std::string &out,
                     const std::string &volume_id)
{
    std::vector<std::string> argv;
    switch (tool) {
    case IsoTool::Genisoimage:
        argv = {"/usr/bin/genisoimage", "-quiet", "-o", out, "-V", volume_id, src_dir};
        break;
    case IsoTool::GenisoimageRockRidge:
        argv = {"/usr/bin/genisoimage", "-quiet", "-R", "-o", out, "-V", volume_id, src_dir};
        break;
    case IsoTool::XorrisoMkisofs:
        argv = {"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-o", out, "-V", volume_id,
                src_dir};
        break;
    case IsoTool::XorrisoRockRidge:
        // xorriso's own commands run in the order given, so the output device is set before the
        // folder is mapped onto the root of the image.
        argv = {"/usr/bin/xorriso", "-report_about", "SORRY", "-outdev", out, "-volid",
                volume_id, "-map", src_dir, "/"};
        break;
    }
    RunResult r = test_run(argv, test_home());
    if (r.exit_code != 0 || !fs::exists(out)) return "exit " + std::to_string(r.exit_code) + ": " + r.output;
    return "";
}

std::string wrap_raw(const std::string &plain)
{
    // A trailing partial block is dropped by the division: 5000 bytes give 2 sectors, 4704 raw
    // bytes.
    const size_t blocks = plain.size() / 2048;
    std::string raw(blocks * 2352, '\0');
    for (size_t n = 0; n < blocks; n++) {
        char *s = &raw[n * 2352];
        for (int i = 1; i <= 10; i++) s[i] = (char)0xff; // sync: 00, ten ff, 00
        const size_t lba = n + 150;                     // two seconds of lead-in
        // At 75 frames a second and 4500 a minute, block 0 becomes 150, which is 00:02:00, and
        // block 4350 becomes 4500, which is 01:00:00.
        const unsigned m = (unsigned)(lba / 4500), sec = (unsigned)(lba / 75 % 60),
                       f = (unsigned)(lba % 75);
        // The header holds binary-coded decimal, one digit per nibble: 59 is stored as 0x59, not
        // 0x3b.
        s[12] = (char)((m / 10) << 4 | m % 10);
        s[13] = (char)((sec / 10) << 4 | sec % 10);
        s[14] = (char)((f / 10) << 4 | f % 10);
        s[15] = 2;          // Mode 2
        // The four subheader bytes at 16 are repeated at 20, so the submode goes into both copies.
        s[18] = s[22] = 8;  // subheader submode: data, Form 1
        plain.copy(s + 24, 2048, n * 2048);
    }
    return raw;
}

std::vector<IsoinfoEntry> isoinfo_list(const std::string &iso, const std::string &dir)
{
    RunResult r = test_run({"/usr/bin/isoinfo", "-l", "-i", iso}, test_home());
    std::vector<IsoinfoEntry> out;
    std::istringstream in(r.output);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            // The heading must match to the last character, so a subfolder needs its closing
            // slash: "/DATA" finds nothing where "/DATA/" does. Entries count until the next
            // heading.
            inside = line.substr(21) == dir;
            continue;
        }
        const size_t lb = line.find('['), rb = line.find(']');
        if (!inside || lb == std::string::npos || rb == std::string::npos) continue;
        IsoinfoEntry e;
        unsigned flags = 0;
        // The brackets hold the block number in decimal and the flags in hex; flag bit 2 marks a
        // directory.
        sscanf(line.c_str() + lb + 1, "%u %x", &e.lba, &flags);
        e.directory = (flags & 2) != 0;
        std::istringstream fields(line.substr(0, lb));
        std::string perm, a, b, c;
        // The size is the fifth column, after the permissions and three numbers; the date behind
        // it stays unread.
        fields >> perm >> a >> b >> c >> e.size;
        std::string name = line.substr(rb + 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        e.name = name;
        out.push_back(e);
    }
    return out;
}

std::string isoinfo_extract(const std::string &iso, const std::string &path)
{
    RunResult r = test_run({"/usr/bin/isoinfo", "-i", iso, "-x", path}, test_home());
    return r.output;
}

// Overwrites four existing bytes, lowest first, so 0xFFFFFFF0 becomes F0 FF FF FF. The string does
// not grow: offset + 3 must lie inside it.
void put_le32(std::string &bytes, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; i++) bytes[offset + i] = (char)(v >> (8 * i));
}
