// tools/mkdisc/disc_image.cpp: the ISO 9660 structures of the data track. Every date is the
// same fixed one, so the same files always give the same image.
#include "tools/mkdisc/disc_image.h"

#include "tools/mkdisc/cd_sector.h"

#include <algorithm>
#include <cstring>

namespace {

// Lays out an ISO 9660 volume in memory and wraps it into raw sectors. disc_build gives each file
// its sectors, rejects clashes, puts the directories behind the files, and only then allocates the
// image and fills in descriptors, path tables, directories and data. Image and submode bytes are
// both indexed by sector number, and disc_raw reads them together to make Form 1 sectors. It then
// lays the Form 2 bodies over the sectors of files that carry them, which disc_form2_file
// prepares.
constexpr uint32_t kSector = CD_SECTOR_DATA;
// Each path table is followed by its copy, so these also take sectors 19 and 21.
constexpr uint32_t kPvdLba = 16, kPathL = 18, kPathM = 20;
const uint8_t kDate7[7] = {126, 1, 1, 0, 0, 0, 0};   // 2026-01-01 00:00:00 GMT
// Sixteen digits: year, month, day, hour, minute, second and hundredths.
const char kDate17[] = "2026010100000000";

// Stores the value little-endian and then big-endian, as ISO 9660 does for numbers of this kind:
// 2048 becomes 00 08 08 00.
void both16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
void both32(uint8_t *p, uint32_t v)
{
    // The second half mirrors the first: 22 becomes 16 00 00 00 00 00 00 16 in hexadecimal.
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
        p[7 - i] = (uint8_t)(v >> (8 * i));
    }
}
void text(uint8_t *p, size_t len, const std::string &s)
{
    // Fields are padded with spaces and have no terminator; longer text is cut at len.
    memset(p, ' ', len);
    memcpy(p, s.data(), std::min(len, s.size()));
}

bool valid_dir(const std::string &d)
{
    if (d.empty() || d.size() > 8)
        return false;
    for (char c : d)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool valid_name(const std::string &n)
{
    // The dot is required, so a name without an extension is refused. The npos test comes before
    // the length arithmetic that depends on a real position. "SYSTEM.CNF" has its dot at 6,
    // leaving 10 - 6 - 1 = 3 characters of extension.
    size_t dot = n.find('.');
    if (n.empty() || dot == 0 || dot == std::string::npos || n.find('.', dot + 1) != std::string::npos ||
        dot > 8 || n.size() - dot - 1 > 3 || n.size() - dot - 1 == 0)
        return false;
    for (char c : n)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            return false;
    return true;
}

// A directory record; the identifier is padded to an even record length.
std::vector<uint8_t> dir_record(const std::string &id, uint32_t lba, uint32_t size, bool dir)
{
    // 33 fixed bytes plus the identifier, with a pad byte when its length is even. "SYSTEM.CNF;1"
    // has 12 characters and gives 46; the one-byte identifiers of "." and ".." give 34. The
    // longest valid name gives 48, so the length fits its single byte.
    size_t len = 33 + id.size() + ((id.size() % 2 == 0) ? 1 : 0);
    std::vector<uint8_t> r(len, 0);
    r[0] = (uint8_t)len;
    both32(&r[2], lba);
    both32(&r[10], size);
    memcpy(&r[18], kDate7, 7);
    r[25] = dir ? 2 : 0;
    both16(&r[28], 1);
    r[32] = (uint8_t)id.size();
    memcpy(&r[33], id.data(), id.size());
    return r;
}

// Rounds up, so 2049 bytes take 2 sectors. Zero bytes give 0, which is why the callers raise the
// result to at least 1.
uint32_t sectors_of(size_t bytes) { return (uint32_t)((bytes + kSector - 1) / kSector); }

// "S0/NAME.EXT" -> "S0"; "" for a file of the root.
std::string dir_of(const std::string &path)
{
    const size_t slash = path.find('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}
// Without a slash find returns npos, and adding 1 wraps to 0, so the whole name is kept. With two
// slashes the leaf still contains one, which valid_name refuses.
std::string leaf_of(const std::string &path) { return path.substr(path.find('/') + 1); }

// The path table: the root, then the directories in name order, all children of the root.
std::vector<uint8_t> path_table(const std::vector<std::pair<std::string, uint32_t>> &dirs, bool big_endian)
{
    std::vector<uint8_t> t;
    auto add = [&t, big_endian](const std::string &id, uint32_t lba) {
        const size_t at = t.size();
        // Eight fixed bytes, the identifier and a pad to even length; the root's entry takes 10.
        t.resize(at + 8 + id.size() + id.size() % 2, 0);
        t[at] = (uint8_t)id.size();
        for (int i = 0; i < 4; i++)
            t[at + 2 + (big_endian ? 3 - i : i)] = (uint8_t)(lba >> (8 * i));
        t[at + (big_endian ? 7 : 6)] = 1;   // parent: the root, record 1
        memcpy(&t[at + 8], id.data(), id.size());
    };
    // The root must come first, as the other entries name record 1 as their parent.
    add(std::string(1, '\0'), DISC_ROOT_LBA);
    for (const auto &d : dirs)
        add(d.first, d.second);
    return t;
}

}  // namespace

// The files are taken by value, so sectors assigned here are not visible to the caller. The
// outputs are touched only after the last check has passed; on -1 they keep what they held.
int disc_build(const std::string &volume_id, std::vector<DiscFile> files, std::vector<uint8_t> *iso,
               std::vector<uint8_t> *submodes, std::string *err)
{
    if (volume_id.empty() || volume_id.size() > 32) {
        *err = "the volume identifier must be 1 to 32 characters";
        return -1;
    }
    // place the files: fixed sectors as given, the others after the one before them
    uint32_t next = DISC_FIRST_FILE_LBA;
    for (DiscFile &f : files) {
        const std::string dir = dir_of(f.name), leaf = leaf_of(f.name);
        // The slash is tested separately because dir_of gives "" both for a root file and for
        // "/A.B"; the latter is refused here.
        if (!valid_name(leaf) || (f.name.find('/') != std::string::npos && !valid_dir(dir))) {
            *err = "bad file name \"" + f.name + "\" (8.3 upper-case letters, digits and _, in the "
                   "root or one directory below it)";
            return -1;
        }
        if (f.data.size() > 0x7FFFFFFF) {
            *err = f.name + " is too large";
            return -1;
        }
        // Each 2336-byte body must have its 2048-byte share in data: two sectors mean 4672 and
        // 4096 bytes. The sector has to be fixed because disc_raw finds these files by the
        // caller's own lba.
        if (!f.form2.empty() && (f.lba == 0 || f.form2.size() % CD_FORM2_BODY != 0 ||
                                 f.data.size() != f.form2.size() / CD_FORM2_BODY * kSector)) {
            *err = f.name + ": Form 2 sectors need a fixed sector and whole sectors";
            return -1;
        }
        if (f.lba == 0)
            f.lba = next;
        if (f.lba < DISC_FIRST_FILE_LBA) {
            *err = f.name + ": sector " + std::to_string(f.lba) + " is inside the volume's own structures";
            return -1;
        }
        // The mark only moves forward, so a file fixed at a lower sector does not pull later ones
        // back. A file of 5000 bytes at 100 moves it to 103. An empty file still takes one sector.
        next = std::max(next, f.lba + std::max(1u, sectors_of(f.data.size())));
    }
    for (size_t i = 0; i < files.size(); i++)
        for (size_t j = i + 1; j < files.size(); j++) {
            const DiscFile &a = files[i], &b = files[j];
            uint32_t a_end = a.lba + std::max(1u, sectors_of(a.data.size()));
            uint32_t b_end = b.lba + std::max(1u, sectors_of(b.data.size()));
            if (a.name == b.name) {
                *err = a.name + " is given twice";
                return -1;
            }
            // The ends are exclusive, so a file ending at 25 and another starting at 25 do not
            // clash.
            if (a.lba < b_end && b.lba < a_end) {
                *err = a.name + " and " + b.name + " overlap";
                return -1;
            }
        }
    // the directories below the root, one sector each after the files, in name order
    std::vector<std::pair<std::string, uint32_t>> dirs;
    for (const DiscFile &f : files)
        if (!dir_of(f.name).empty())
            dirs.emplace_back(dir_of(f.name), 0);
    std::sort(dirs.begin(), dirs.end());
    // The sectors are all still 0 here, so equal names make equal pairs and unique can drop them.
    // Numbering has to wait until after this.
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (auto &d : dirs)
        d.second = next++;
    const uint32_t total = next;

    // each directory: ".", "..", then its files and directories in name order
    auto listing = [&](const std::string &dir, uint32_t self, std::vector<uint8_t> *out) {
        // The key is the name without its version suffix, so files and directories sort by plain
        // name.
        std::vector<std::pair<std::string, std::vector<uint8_t>>> entries;
        for (const DiscFile &f : files)
            if (dir_of(f.name) == dir)
                entries.emplace_back(leaf_of(f.name),
                                     dir_record(leaf_of(f.name) + ";1", f.lba, (uint32_t)f.data.size(), false));
        // Only the root lists directories. Their names have no dot and file names need one, so the
        // two never collide.
        if (dir.empty())
            for (const auto &d : dirs)
                entries.emplace_back(d.first, dir_record(d.first, d.second, kSector, true));
        std::sort(entries.begin(), entries.end());
        *out = dir_record(std::string(1, '\0'), self, kSector, true);
        // With a single level below the root, the parent is the root in each case, the root's own
        // included.
        const std::vector<uint8_t> up = dir_record(std::string(1, '\1'), DISC_ROOT_LBA, kSector, true);
        out->insert(out->end(), up.begin(), up.end());
        for (const auto &e : entries)
            out->insert(out->end(), e.second.begin(), e.second.end());
        // Records are packed without regard to sector ends, which is right only while they all fit
        // in one sector.
        return out->size() <= kSector;
    };
    std::vector<uint8_t> root;
    if (!listing("", DISC_ROOT_LBA, &root)) {
        *err = "too many files for a one-sector root directory";
        return -1;
    }
    std::vector<std::vector<uint8_t>> subdirs(dirs.size());
    for (size_t i = 0; i < dirs.size(); i++)
        if (!listing(dirs[i].first, dirs[i].second, &subdirs[i])) {
            *err = "too many files for the one-sector directory " + dirs[i].first;
            return -1;
        }
    const std::vector<uint8_t> path_l = path_table(dirs, false), path_m = path_table(dirs, true);
    // Measuring one table is enough, as the two differ only in byte order.
    if (path_l.size() > kSector) {
        *err = "too many directories for a one-sector path table";
        return -1;
    }

    // The zero fill covers gaps between files, the ends of partly used sectors and the descriptor
    // bytes not set below.
    iso->assign((size_t)total * kSector, 0);
    submodes->assign(total, CD_SUBMODE_DATA);
    uint8_t *img = iso->data();

    uint8_t *pvd = img + kPvdLba * kSector;
    pvd[0] = 1;
    memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    text(pvd + 8, 32, "PLAYSTATION");
    text(pvd + 40, 32, volume_id);
    both32(pvd + 80, total);
    both16(pvd + 120, 1);
    both16(pvd + 124, 1);
    both16(pvd + 128, kSector);
    both32(pvd + 132, (uint32_t)path_l.size());
    // The first pair locates the little-endian table and its copy, the second the big-endian ones,
    // and each number is stored in its table's byte order.
    for (int i = 0; i < 4; i++) {
        pvd[140 + i] = (uint8_t)(kPathL >> (8 * i));
        pvd[144 + i] = (uint8_t)((kPathL + 1) >> (8 * i));
        pvd[148 + 3 - i] = (uint8_t)(kPathM >> (8 * i));
        pvd[152 + 3 - i] = (uint8_t)((kPathM + 1) >> (8 * i));
    }
    std::vector<uint8_t> root_rec = dir_record(std::string(1, '\0'), DISC_ROOT_LBA, kSector, true);
    // The field is exactly 34 bytes, the length dir_record gives for a one-byte identifier.
    memcpy(pvd + 156, root_rec.data(), 34);
    text(pvd + 190, 128, "");
    text(pvd + 318, 128, "");
    text(pvd + 446, 128, "");
    text(pvd + 574, 128, "PLAYSTATION");
    text(pvd + 702, 37, "");
    text(pvd + 739, 37, "");
    text(pvd + 776, 37, "");
    // Four dates of 17 bytes fill 813 to 880. The last byte of each, the offset from GMT, stays
    // zero from the fill.
    for (int d = 0; d < 4; d++)
        memcpy(pvd + 813 + 17 * d, kDate17, 16);
    pvd[881] = 1;

    uint8_t *term = img + (kPvdLba + 1) * kSector;
    term[0] = 255;
    memcpy(term + 1, "CD001", 5);
    term[6] = 1;
    (*submodes)[kPvdLba + 1] = CD_SUBMODE_LAST;

    // path tables, each with its copy: {id length, 0, extent, parent, id, pad} a directory
    for (uint32_t copy = 0; copy < 2; copy++) {
        memcpy(img + (kPathL + copy) * kSector, path_l.data(), path_l.size());
        memcpy(img + (kPathM + copy) * kSector, path_m.data(), path_m.size());
        (*submodes)[kPathL + copy] = (*submodes)[kPathM + copy] = CD_SUBMODE_LAST;
    }

    memcpy(img + DISC_ROOT_LBA * kSector, root.data(), root.size());
    (*submodes)[DISC_ROOT_LBA] = CD_SUBMODE_LAST;
    for (size_t i = 0; i < dirs.size(); i++) {
        memcpy(img + (size_t)dirs[i].second * kSector, subdirs[i].data(), subdirs[i].size());
        (*submodes)[dirs[i].second] = CD_SUBMODE_LAST;
    }

    // The last sector of each file gets the end mark: 5000 bytes at sector 30 mark sector 32.
    // Taking at least one sector keeps the subtraction from running below the file's start.
    for (const DiscFile &f : files) {
        if (!f.data.empty())
            memcpy(img + (size_t)f.lba * kSector, f.data.data(), f.data.size());
        (*submodes)[f.lba + std::max(1u, sectors_of(f.data.size())) - 1] = CD_SUBMODE_LAST;
    }
    return 0;
}

std::vector<uint8_t> disc_raw(const std::vector<uint8_t> &iso, const std::vector<uint8_t> &submodes,
                              const std::vector<DiscFile> *files)
{
    const size_t n = iso.size() / kSector;
    std::vector<uint8_t> raw(n * CD_SECTOR_RAW);
    for (size_t i = 0; i < n; i++)
        cd_sector_mode2_form1(&raw[i * CD_SECTOR_RAW], (uint32_t)i,
                              i < submodes.size() ? submodes[i] : (uint8_t)CD_SUBMODE_DATA, &iso[i * kSector]);
    // A null files pointer ends the loop before its first pass.
    for (size_t k = 0; files && k < files->size(); k++) {
        const DiscFile &f = (*files)[k];
        const size_t count = f.form2.size() / CD_FORM2_BODY;
        for (size_t i = 0; i < count && f.lba + i < n; i++) {
            uint8_t *sector = &raw[(f.lba + i) * CD_SECTOR_RAW];
            // Replaces everything after the 16 bytes of sync and header, which stay from the Form
            // 1 pass. That includes the EDC, so the body must bring its own.
            memcpy(sector + 16, &f.form2[i * CD_FORM2_BODY], CD_FORM2_BODY);
        }
    }
    return raw;
}

DiscFile disc_form2_file(const std::string &name, uint32_t lba, std::vector<uint8_t> form2)
{
    DiscFile f{name, lba, {}, std::move(form2)};
    // Bytes beyond the last whole body are not carried into data, but they stay in form2, where
    // disc_build refuses the file for them.
    const size_t count = f.form2.size() / CD_FORM2_BODY;
    f.data.resize(count * kSector);
    // Skips the 8 subheader bytes and copies the first 2048 of the 2324 user bytes; the other 276
    // survive only in form2.
    for (size_t i = 0; i < count; i++)
        memcpy(&f.data[i * kSector], &f.form2[i * CD_FORM2_BODY + 8], kSector);
    return f;
}

std::string disc_cue(const std::string &bin_file_name)
{
    // The track starts at time zero because the raw image begins with sector 0 and has no pregap
    // in it.
    return "FILE \"" + bin_file_name + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
}
