// tools/psxrecomp/inputs.h: the recompiler's inputs: the code image (PS-X EXE or raw overlay)
// and the three lists (SDK functions, extra entry points, channel sites). Parsers work on
// bytes already in memory, report the first problem as text and never trust a size or an
// offset they have not checked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RecompImage {
    uint32_t base = 0;            // guest address of bytes[0]
    std::vector<uint8_t> bytes;   // the code and data as loaded
    uint32_t entry = 0;           // initial pc of a PS-X EXE
    bool has_entry = false;       // false for raw images
    bool contains(uint32_t addr, uint32_t len = 4) const;
    uint32_t word(uint32_t addr) const; // little-endian; addr must be contained
};

struct ExternalSymbol {
    std::string name;
    uint32_t addr;
};

// One argument of a channel site: the CPU context, a register (plus an offset) or a constant.
struct SiteArg {
    enum Kind { CPU, REG, CONST } kind;
    int reg;          // REG
    uint32_t value;   // REG: the offset added; CONST: the constant
};

struct ChannelSite {
    uint32_t addr;
    std::string name;
    int result;       // register number, or -1 for none
    std::vector<SiteArg> args;
    uint32_t span;    // number of instructions replaced
    int line;         // source line, for messages
};

// 0 on success; -1 with *err set ("reason") on a malformed image.
int image_from_exe(const uint8_t *data, size_t size, RecompImage *out, std::string *err);
int image_from_raw(const uint8_t *data, size_t size, uint32_t load_addr, RecompImage *out,
                   std::string *err);

// The list parsers: 0 on success, -1 with *err set to "LINE: reason".
int parse_external_symbols(const std::string &text, std::vector<ExternalSymbol> *out,
                           std::string *err);
int parse_extra_funcs(const std::string &text, std::vector<uint32_t> *out, std::string *err);
int parse_channel_sites(const std::string &text, std::vector<ChannelSite> *out,
                        std::string *err);

// Shared helpers: a number in hex (0x) or decimal that fits 32 bits; a register name.
bool parse_u32(const std::string &s, uint32_t *out);
int parse_register(const std::string &s); // 0..31, or -1
bool is_c_identifier(const std::string &s);
