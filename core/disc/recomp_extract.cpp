// core/disc/recomp_extract.cpp: the boot executable and the WAD's overlays to files.
#include "core/disc/recomp_extract.h"
#include "core/disc/disc.h"
#include "core/disc/iso_reader.h"
#include "core/host/base/game_identity.h"
#include "core/host/base/le_bytes.h"
#include "core/host/base/log.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;
// Turns a disc image into loose files for the recompiler. extract_recomp_inputs saves the boot
// executable first, then opens the image with its own reader and loads one 2048-byte table from
// the start of the WAD. Table entries go one by one to carve, which checks the range, reads whole
// sectors and hands the bytes to write_whole. A CarveContext carries the reader, folder and
// counters through those calls, and the final result comes from comparing the two counters.
static const char TAG[] = "extract";

struct CarveContext {
    ISOReader *iso;
    std::string dir;
    // Counts entries that hold data; written follows only once the file is complete, so any
    // difference means a failed carve.
    int attempted;
    int written;
};

// Writes n bytes to a new file at path; false after a log line naming the file and the
// system's reason (a full disk among them).
static bool write_whole(const std::string &path, const void *data, size_t n)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot create %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = fwrite(data, 1, n, f) == n;
    int err = ok ? 0 : errno;
    // Buffered bytes may reach the disk only at fclose, so its failure counts too; an earlier
    // fwrite error keeps its own errno.
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) tindrel_logf(TD_LOG_ERROR, TAG, "cannot write %s: %s", path.c_str(), strerror(err));
    return ok;
}

static bool carve(CarveContext *ctx, const uint8_t *entry, const std::string &name)
{
    // An entry starts with two little-endian words: the byte offset from the start of the WAD,
    // then the size in bytes.
    const int32_t offset = (int32_t)le32(entry);
    const int32_t size = (int32_t)le32(entry + 4);
    // An empty entry is success and leaves both counters alone.
    if (size <= 0) return true;
    ctx->attempted++;
    const std::string out = ctx->dir + "/" + name + ".ovl";
    bool ok = false;
    if (offset < 0 || offset % 2048 != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: unaligned WAD offset 0x%X", out.c_str(), (unsigned)offset);
    } else {
        // Rounds up to whole sectors: 5000 bytes give (5000 + 2047) / 2048 = 3. The 64-bit sum
        // keeps a size near the int32_t maximum from overflowing.
        const uint32_t sectors = (uint32_t)(((int64_t)size + 2047) / 2048);
        const uint32_t first = (uint32_t)(offset / 2048) + EXTRACT_WAD_LBA;
        // The size comes from the disc: it must lie inside the image before it sizes a buffer.
        const uint32_t readable = ctx->iso->ReadableBytes(first, (uint32_t)size);
        ok = readable == (uint32_t)size;
        if (!ok)
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: WAD entry of %d bytes at LBA %u runs past the disc",
                         out.c_str(), size, first);
        // Sized in whole sectors because each read fills 2048 bytes; only size bytes are written
        // out, so the last sector's padding stays out of the file.
        std::vector<uint8_t> buf(ok ? (size_t)sectors * 2048 : 0, 0);
        for (uint32_t s = 0; ok && s < sectors; s++) {
            if (!ctx->iso->ReadSector(first + s, &buf[(size_t)s * 2048])) {
                tindrel_logf(TD_LOG_ERROR, TAG, "%s: sector read failed at LBA %u", out.c_str(), first + s);
                ok = false;
                break;
            }
        }
        if (ok) ok = write_whole(out, buf.data(), (size_t)size);
    }
    if (!ok) {
        tindrel_logf(TD_LOG_ERROR, TAG, "carve failed: %s", name.c_str());
        return false;
    }
    ctx->written++;
    return true;
}

// The image the disc text names, as --disc resolves it: never some other .bin of its folder.
static bool open_disc(ISOReader *iso, const char *disc)
{
    char image[4096];
    return disc_resolve_image_path(disc, image, sizeof image, nullptr, 0) == 0 && iso->Open(image);
}

int extract_wad_has_credits(const char *disc)
{
    if (!disc || !*disc) return -1;
    ISOReader iso;
    uint8_t table[2048];
    if (!open_disc(&iso, disc) || !iso.ReadSector(EXTRACT_WAD_LBA, table)) return -1;
    // Tests the entry's size word, with the same limit at which carve skips an entry.
    return (int32_t)le32(table + EXTRACT_CREDITS_ENTRY + 4) > 0 ? 1 : 0;
}

int extract_recomp_inputs(const char *disc, const char *out_dir)
{
    if (!disc || !*disc || !out_dir || !*out_dir) {
        fprintf(stderr, "extract-recomp-inputs: needs --disc and a directory\n");
        return -1;
    }
    std::error_code ec;
    // The error code is not examined: if the folder is unusable, write_whole fails on the
    // executable and logs why.
    fs::create_directories(out_dir, ec);
    size_t exe_size = 0;
    uint8_t *exe = disc_load_file(disc, kelto_disc_serial(), &exe_size);
    if (!exe) return -1;
    const std::string exe_path = std::string(out_dir) + "/PSX.EXE";
    const bool ok = write_whole(exe_path, exe, exe_size);
    // Freed before ok is tested, so both outcomes release the buffer.
    free(exe);
    if (!ok) return -1;

    ISOReader iso;
    if (!open_disc(&iso, disc)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot open disc: %s", disc);
        return -1;
    }
    uint8_t table[2048];
    if (!iso.ReadSector(EXTRACT_WAD_LBA, table)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot read WAD header at LBA %u", (unsigned)EXTRACT_WAD_LBA);
        return -1;
    }
    CarveContext ctx = {&iso, out_dir, 0, 0};
    for (int i = 0; i < EXTRACT_LEVEL_OVERLAYS; i++) {
        char name[32];
        snprintf(name, sizeof name, "level_%d", (int)kelto_level_id(i));
        // Level entries start at byte 72, 16 bytes apart: i = 2 reads at 104. The result is
        // ignored so that one bad overlay does not stop the others; the counters remember it.
        carve(&ctx, table + 72 + 16 * i, name);
    }
    carve(&ctx, table + 16, "titlescreen");
    carve(&ctx, table + EXTRACT_CREDITS_ENTRY, "credits");
    tindrel_logf(TD_LOG_INFO, TAG, "recomp inputs: PSX.EXE + %d/%d overlays -> %s", ctx.written,
                 ctx.attempted, out_dir);
    return ctx.written == ctx.attempted ? 0 : -1;
}
