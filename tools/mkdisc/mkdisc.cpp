// mkdisc: writes a console disc image from a list of files.
//
//   mkdisc --volume ID [--bin OUT.bin --cue OUT.cue] [--iso OUT.iso] --file NAME[@LBA]=PATH ...
//          [--xa-tones NAME@LBA]
//
// --bin/--cue write the raw 2352-byte Mode 2 Form 1 image and its cue sheet (both or
// neither), --iso the same track as plain 2048-byte sectors. Files are placed in the order
// given: at LBA when it is given, else after the file before; NAME may name one directory
// below the root ("S0/BANK.NSF"). --xa-tones adds the demo's music
// of Mode 2 Form 2 XA audio sectors at its fixed sector (the 2048-byte image keeps bytes 24 to
// 2071 of each). Exit 0, 1 on a failure, 2 on a usage error; outputs are written to temporary
// names and renamed.
#include "tools/mkdisc/disc_image.h"
#include "tools/mkdisc/xa_encode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 32 groups of 8 sectors: 1.7 s of channel 0, 6.8 s of channel 1.
const int XA_TONE_GROUPS = 32;

int usage(const char *why)
{
    fprintf(stderr, "mkdisc: %s\nusage: mkdisc --volume ID [--bin OUT.bin --cue OUT.cue] "
                    "[--iso OUT.iso] --file NAME[@LBA]=PATH ... [--xa-tones NAME@LBA]\n", why);
    return 2;
}

bool read_all(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool write_all(const std::string &path, const void *data, size_t size)
{
    const std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "mkdisc: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    bool ok = fwrite(data, 1, size, f) == size;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        fprintf(stderr, "mkdisc: cannot write %s: %s\n", path.c_str(), strerror(errno));
        remove(tmp.c_str());
    }
    return ok;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string volume, bin, cue, iso_path;
    std::vector<DiscFile> files;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (i + 1 >= argc)
            return usage(("missing value after " + opt).c_str());
        const char *value = argv[++i];
        if (opt == "--volume") {
            volume = value;
        } else if (opt == "--bin") {
            bin = value;
        } else if (opt == "--cue") {
            cue = value;
        } else if (opt == "--iso") {
            iso_path = value;
        } else if (opt == "--xa-tones") {
            const std::string arg = value;
            const size_t at = arg.find('@');
            char *end = nullptr;
            const unsigned long v = at == std::string::npos ? 0 : strtoul(arg.c_str() + at + 1, &end, 10);
            if (at == std::string::npos || at == 0 || v == 0 || v > 0xFFFFFF || !end || *end)
                return usage(("bad --xa-tones " + arg).c_str());
            files.push_back(disc_form2_file(arg.substr(0, at), (uint32_t)v,
                                            xa_demo_music(XA_TONE_GROUPS)));
        } else if (opt == "--file") {
            std::string arg = value;
            size_t eq = arg.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage(("bad --file " + arg).c_str());
            DiscFile f{arg.substr(0, eq), 0, {}, {}};
            size_t at = f.name.find('@');
            if (at != std::string::npos) {
                const std::string lba = f.name.substr(at + 1);
                char *end = nullptr;
                unsigned long v = strtoul(lba.c_str(), &end, 10);
                if (lba.empty() || *end || v == 0 || v > 0xFFFFFF)
                    return usage(("bad sector in --file " + arg).c_str());
                f.lba = (uint32_t)v;
                f.name.resize(at);
            }
            const std::string path = arg.substr(eq + 1);
            if (!read_all(path.c_str(), &f.data)) {
                fprintf(stderr, "mkdisc: cannot read %s: %s\n", path.c_str(), strerror(errno));
                return 1;
            }
            files.push_back(std::move(f));
        } else {
            return usage(("unknown option " + opt).c_str());
        }
    }
    if (volume.empty() || files.empty())
        return usage("--volume and at least one --file are needed");
    if (bin.empty() != cue.empty())
        return usage("--bin and --cue go together");
    if (bin.empty() && iso_path.empty())
        return usage("nothing to write: give --bin/--cue or --iso");

    std::vector<uint8_t> iso, submodes;
    std::string err;
    if (disc_build(volume, files, &iso, &submodes, &err) != 0) {
        fprintf(stderr, "mkdisc: %s\n", err.c_str());
        return 1;
    }
    if (!bin.empty()) {
        const std::vector<uint8_t> raw = disc_raw(iso, submodes, &files);
        const std::string sheet = disc_cue(base_name(bin));
        if (!write_all(bin, raw.data(), raw.size()) || !write_all(cue, sheet.data(), sheet.size()))
            return 1;
    }
    if (!iso_path.empty() && !write_all(iso_path, iso.data(), iso.size()))
        return 1;
    return 0;
}
