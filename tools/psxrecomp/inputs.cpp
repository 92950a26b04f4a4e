// tools/psxrecomp/inputs.cpp: the code image and the list parsers.
#include "tools/psxrecomp/inputs.h"

#include <algorithm>
#include <cstring>
#include <set>

// The sum is done in 64 bits so that a range ending at the top of the address space works:
// 0xFFFFFFFC plus 4 stays 0x100000000 instead of wrapping to 0. The end is exclusive, so with base
// 0x80010000 and 8 bytes the last address that passes with the default length is 0x80010004.
bool RecompImage::contains(uint32_t addr, uint32_t len) const
{
    const uint64_t lo = base, hi = (uint64_t)base + bytes.size();
    return (uint64_t)addr >= lo && (uint64_t)addr + len <= hi;
}

// The vector index is not checked, and an address below base would wrap in the subtraction, so
// call contains() first. Joining the bytes by shifts makes the result independent of the host's
// byte order and alignment rules.
uint32_t RecompImage::word(uint32_t addr) const
{
    const uint8_t *p = &bytes[addr - base];
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static const size_t EXE_HEADER_BYTES = 2048;

// The size check must come first, because the magic and the header fields are read straight from
// the buffer. The image is built in a local and moved out only at the end, so a rejected file
// leaves *out as it was.
int image_from_exe(const uint8_t *data, size_t size, RecompImage *out, std::string *err)
{
    if (size < EXE_HEADER_BYTES) {
        *err = "too small for a PS-X EXE header (" + std::to_string(size) + " < 2048 bytes)";
        return -1;
    }
    if (memcmp(data, "PS-X EXE", 8) != 0) {
        *err = "bad magic: not a PS-X EXE";
        return -1;
    }
    const uint32_t pc = le32(data + 16), load = le32(data + 24), payload = le32(data + 28);
    // Widened to 64 bits so that a payload size near 0xFFFFFFFF cannot wrap to a small sum and
    // pass. A file longer than the header asks for is accepted and the surplus is ignored.
    if ((uint64_t)payload + EXE_HEADER_BYTES > size) {
        *err = "truncated: header payload size " + std::to_string(payload) + " + 2048 > file size " +
               std::to_string(size);
        return -1;
    }
    if (load & 3) {
        *err = "load address is not word-aligned";
        return -1;
    }
    // Ending exactly at 0x100000000 is allowed; one byte more would have no 32-bit address.
    if ((uint64_t)load + payload > 0x100000000ull) {
        *err = "payload runs past the end of the address space";
        return -1;
    }
    RecompImage img;
    img.base = load;
    // Rounds the payload down to whole words, so a size of 10 keeps 8 bytes. With the aligned base
    // this leaves no partial word at the end.
    img.bytes.assign(data + EXE_HEADER_BYTES, data + EXE_HEADER_BYTES + (payload & ~3u));
    img.entry = pc;
    img.has_entry = true;
    // Needs base and bytes already set, since contains() reads them. It asks for a full
    // instruction at pc, so a pc equal to the end of the payload is refused, and so is any pc when
    // the payload is empty.
    if ((pc & 3) || !img.contains(pc)) {
        *err = "initial pc is outside the loaded image";
        return -1;
    }
    *out = std::move(img);
    return 0;
}

// There is no header to read, so the caller supplies the address, and entry and has_entry keep
// their defaults. As with an EXE, one to three trailing bytes are dropped and *out changes only on
// success.
int image_from_raw(const uint8_t *data, size_t size, uint32_t load_addr, RecompImage *out,
                   std::string *err)
{
    if (load_addr & 3) {
        *err = "load address is not word-aligned";
        return -1;
    }
    if ((uint64_t)load_addr + size > 0x100000000ull) {
        *err = "image runs past the end of the address space";
        return -1;
    }
    RecompImage img;
    img.base = load_addr;
    img.bytes.assign(data, data + (size & ~(size_t)3));
    *out = std::move(img);
    return 0;
}

// Takes digits only: a sign, a blank or a suffix makes it fail, and *out is written only on
// success. A leading zero does not mean octal, so "010" gives 10.
bool parse_u32(const std::string &s, uint32_t *out)
{
    if (s.empty())
        return false;
    uint64_t v = 0;
    size_t i = 0;
    // The length test sends a bare "0x" to the decimal branch, where the 'x' is rejected, so a
    // prefix without digits is not read as 0.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        i = 2;
        for (; i < s.size(); i++) {
            const char c = s[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v * 16 + d;
            // Checking after each digit keeps v within 32 bits before the next step, so the 64-bit
            // accumulator cannot overflow however long the string is.
            if (v > 0xFFFFFFFFull) return false;
        }
    } else {
        for (; i < s.size(); i++) {
            const char c = s[i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
            if (v > 0xFFFFFFFFull) return false;
        }
    }
    *out = (uint32_t)v;
    return true;
}

// Checks spelling only, with ASCII ranges that do not depend on the locale. C keywords pass.
bool is_c_identifier(const std::string &s)
{
    if (s.empty())
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!(alpha || (i > 0 && digit)))
            return false;
    }
    return true;
}

// Accepts a name with or without '$', a number after '$', or a number after 'r': "a0", "$a0", "$4"
// and "r4" all give 4. The index in the table is the register number, so its order must not
// change.
int parse_register(const std::string &in)
{
    static const char *const names[32] = {
        "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
        "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    std::string s = in;
    const bool dollar = !s.empty() && s[0] == '$';
    if (dollar)
        s = s.substr(1);
    // Register 30 has two names; the table holds only "fp".
    if (s == "s8")
        return 30;
    for (int i = 0; i < 32; i++)
        if (s == names[i])
            return i;
    std::string digits = s;
    // A bare number is not a register. parse_site_arg relies on this to read "4" as a constant and
    // "$4" as a register.
    if (!dollar) {
        if (s.size() < 2 || s[0] != 'r')
            return -1;
        digits = s.substr(1);
    }
    if (digits.empty() || digits.size() > 2)
        return -1;
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v < 32 ? v : -1;
}

// Splits the text into lines with comments removed and blank-separated fields.
struct Line {
    int number;
    std::vector<std::string> fields;
    std::string text; // without the comment, trimmed
};

// Blank and comment-only lines are dropped but still counted, so the numbers in messages match the
// source. Each returned line has at least one field, which lets callers index fields[0] and
// text[0] without a test.
static std::vector<Line> split_lines(const std::string &text)
{
    std::vector<Line> lines;
    size_t pos = 0;
    int number = 0;
    // After the last line pos becomes size + 1, which ends the loop even when that line was blank
    // and skipped the break below.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string raw = text.substr(pos, end - pos);
        number++;
        pos = end + 1;
        const size_t hash = raw.find('#');
        if (hash != std::string::npos)
            raw.resize(hash);
        Line l;
        l.number = number;
        std::string cur;
        for (char c : raw) {
            // Counting '\r' as a blank makes files with CRLF line ends parse like the others.
            if (c == ' ' || c == '\t' || c == '\r') {
                if (!cur.empty())
                    l.fields.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!cur.empty())
            l.fields.push_back(cur);
        if (l.fields.empty())
            continue;
        // Rejoining the fields with single blanks turns tabs and runs of blanks into one space, so
        // users of text need to handle only ' '.
        for (size_t i = 0; i < l.fields.size(); i++)
            l.text += (i ? " " : "") + l.fields[i];
        lines.push_back(l);
        if (end == text.size())
            break;
    }
    return lines;
}

static int fail(std::string *err, int line, const std::string &why)
{
    *err = std::to_string(line) + ": " + why;
    return -1;
}

// Names and addresses must both be unique, so the list maps one to one. A text with no entries
// succeeds with an empty list, even without the header.
int parse_external_symbols(const std::string &text, std::vector<ExternalSymbol> *out,
                           std::string *err)
{
    std::vector<ExternalSymbol> syms;
    std::set<std::string> names;
    std::set<uint32_t> addrs;
    bool in_table = false;
    for (const Line &l : split_lines(text)) {
        if (l.text[0] == '[') {
            // Another table name and a second [functions] header get the same error.
            if (l.text != "[functions]" || in_table)
                return fail(err, l.number, "expected one table header [functions]");
            in_table = true;
            continue;
        }
        if (!in_table)
            return fail(err, l.number, "entry before the [functions] header");
        // NAME = VALUE, blanks around "=" optional.
        const size_t eq = l.text.find('=');
        if (eq == std::string::npos)
            return fail(err, l.number, "expected NAME = ADDRESS");
        std::string name = l.text.substr(0, eq), value = l.text.substr(eq + 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (!is_c_identifier(name))
            return fail(err, l.number, "'" + name + "' is not a C identifier");
        uint32_t addr;
        if (!parse_u32(value, &addr))
            return fail(err, l.number, "'" + value + "' is not a 32-bit number");
        if (addr & 3)
            return fail(err, l.number, "address " + value + " is not word-aligned");
        if (!names.insert(name).second)
            return fail(err, l.number, "name " + name + " listed twice");
        if (!addrs.insert(addr).second)
            return fail(err, l.number, "address " + value + " listed twice");
        syms.push_back({name, addr});
    }
    *out = std::move(syms);
    return 0;
}

// A repeated address is dropped silently, unlike in the symbol list, and the first occurrences
// keep their order.
int parse_extra_funcs(const std::string &text, std::vector<uint32_t> *out, std::string *err)
{
    std::vector<uint32_t> addrs;
    std::set<uint32_t> seen;
    for (const Line &l : split_lines(text)) {
        if (l.fields.size() != 1)
            return fail(err, l.number, "expected one address per line");
        uint32_t a;
        if (!parse_u32(l.fields[0], &a))
            return fail(err, l.number, "'" + l.fields[0] + "' is not a 32-bit number");
        if (a & 3)
            return fail(err, l.number, "address " + l.fields[0] + " is not word-aligned");
        if (seen.insert(a).second)
            addrs.push_back(a);
    }
    *out = std::move(addrs);
    return 0;
}

static bool parse_site_arg(const std::string &s, SiteArg *out)
{
    if (s == "cpu") {
        *out = {SiteArg::CPU, 0, 0};
        return true;
    }
    // The search starts at index 1, so a leading sign is not taken as the operator. "-5" therefore
    // matches neither a register nor a number and is rejected.
    const size_t op = s.find_first_of("+-", 1);
    const std::string regpart = op == std::string::npos ? s : s.substr(0, op);
    const int reg = parse_register(regpart);
    if (reg >= 0) {
        uint32_t off = 0;
        if (op != std::string::npos) {
            if (!parse_u32(s.substr(op + 1), &off))
                return false;
            // Subtraction is stored as an addition modulo 2^32: "sp-4" becomes register 29 with
            // offset 0xFFFFFFFC.
            if (s[op] == '-')
                off = 0u - off;
        }
        *out = {SiteArg::REG, reg, off};
        return true;
    }
    uint32_t v;
    if (!parse_u32(s, &v))
        return false;
    *out = {SiteArg::CONST, 0, v};
    return true;
}

// A line "0x80010000 foo v0 a0 16 span=2" gives result 2, register 4 and constant 16 as arguments,
// and two replaced instructions. The fields are checked line by line, and overlaps once the whole
// list is known.
int parse_channel_sites(const std::string &text, std::vector<ChannelSite> *out, std::string *err)
{
    std::vector<ChannelSite> sites;
    for (const Line &l : split_lines(text)) {
        if (l.fields.size() < 3)
            return fail(err, l.number, "expected ADDRESS NAME RESULT [ARG ...] [span=N]");
        ChannelSite site;
        site.line = l.number;
        site.span = 1;
        if (!parse_u32(l.fields[0], &site.addr) || (site.addr & 3))
            return fail(err, l.number, "'" + l.fields[0] + "' is not a word-aligned address");
        if (!is_c_identifier(l.fields[1]))
            return fail(err, l.number, "'" + l.fields[1] + "' is not a C identifier");
        site.name = l.fields[1];
        if (l.fields[2] == "-") {
            // Uses -1 because 0 is a real register number.
            site.result = -1;
        } else {
            site.result = parse_register(l.fields[2]);
            if (site.result < 0)
                return fail(err, l.number, "result '" + l.fields[2] + "' is neither a register nor -");
        }
        size_t nargs = l.fields.size();
        // The span is recognised only as the last field; anywhere else it goes to parse_site_arg
        // and fails as a bad argument. Lowering nargs keeps it out of the arguments.
        if (nargs > 3 && l.fields.back().compare(0, 5, "span=") == 0) {
            const std::string v = l.fields.back().substr(5);
            if (!parse_u32(v, &site.span) || site.span == 0 || site.span > 64)
                return fail(err, l.number, "span must be 1..64");
            nargs--;
        }
        for (size_t i = 3; i < nargs; i++) {
            SiteArg a;
            if (!parse_site_arg(l.fields[i], &a))
                return fail(err, l.number, "bad argument '" + l.fields[i] + "'");
            site.args.push_back(a);
        }
        if (site.args.size() > 8)
            return fail(err, l.number, "at most 8 arguments");
        sites.push_back(site);
    }
    // Sorts pointers so that sites keeps the order of the file. They point into sites, which must
    // not grow while they are in use.
    std::vector<const ChannelSite *> order;
    for (const ChannelSite &s : sites)
        order.push_back(&s);
    std::sort(order.begin(), order.end(),
              [](const ChannelSite *a, const ChannelSite *b) { return a->addr < b->addr; });
    // After sorting, comparing neighbours is enough to find an overlap. A site at 0x80010000 with
    // span 2 ends at 0x80010008, so one at 0x80010004 is refused; equal addresses fail too, as a
    // span is at least 1. The message is placed on the later source line and names the earlier
    // one.
    for (size_t i = 1; i < order.size(); i++)
        if ((uint64_t)order[i - 1]->addr + 4ull * order[i - 1]->span > order[i]->addr)
            return fail(err, std::max(order[i]->line, order[i - 1]->line),
                        "overlaps the site of line " +
                            std::to_string(std::min(order[i]->line, order[i - 1]->line)));
    *out = std::move(sites);
    return 0;
}
