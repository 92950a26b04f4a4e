// core/rhi/rhi_spirv.cpp: SPIRV-Tools' validator and parser over modules from the override
// folder, and the comparison of an override's interface with the built-in module's. A module
// that a driver accepts unchecked can crash it or make it allocate without bound; one with
// another interface draws garbage with the pipeline layout built for the built-in.
#include "core/rhi/rhi_spirv.h"
#include <cstdio>
#include <cstring>
#include <new>
#include <spirv-tools/libspirv.h>
#include <vector>

// The SPIR-V opcodes, storage classes and decorations the interface check reads.
enum {
    OP_ENTRY_POINT = 15,
    OP_TYPE_POINTER = 32,
    OP_VARIABLE = 59,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
};
enum { SC_UNIFORM_CONSTANT = 0, SC_INPUT = 1, SC_UNIFORM = 2, SC_OUTPUT = 3, SC_PUSH_CONSTANT = 9, SC_STORAGE_BUFFER = 12 };
enum { DEC_LOCATION = 30, DEC_BINDING = 33, DEC_DESCRIPTOR_SET = 34, DEC_OFFSET = 35 };

// One OpDecorate that carries a literal; value is its first literal word, such as the Location or
// Binding number.
struct SpirvDecoration {
    uint32_t target, decoration, value;
};
// pointer_type is the id of an OpTypePointer, not of the block itself; resolve goes through
// SpirvPointer to reach the structure.
struct SpirvVariable {
    uint32_t id, pointer_type, storage;
};
struct SpirvPointer {
    uint32_t id, pointee;
};
// The member's index is not kept, because resolve only wants the largest offset of a structure.
struct SpirvMemberOffset {
    uint32_t structure, offset;
};

// Everything gathered in one pass; resolved once the whole module is read.
struct SpirvGathered {
    int has_main;
    uint32_t model;
    // Ids listed after the name in the entry point; an Input or Output variable counts only when
    // its id is here.
    std::vector<uint32_t> interface_ids;
    std::vector<SpirvDecoration> decorations;
    std::vector<SpirvVariable> variables;
    std::vector<SpirvPointer> pointers;
    std::vector<SpirvMemberOffset> offsets;
};

// The literal string at words[at..end) is "main" (terminated within the operand).
static bool names_main(const uint32_t *words, size_t at, size_t end)
{
    // SPIR-V packs strings with the first character in the lowest byte, so "main" is the word
    // 0x6E69616D followed by a zero word. Two words are enough: comparing five bytes includes the
    // terminator, and "mainly" fails on its fifth.
    char name[8] = {};
    for (size_t w = at; w < end && w < at + 2; w++)
        for (int b = 0; b < 4; b++) name[(w - at) * 4 + (size_t)b] = (char)(words[w] >> (8 * b));
    return memcmp(name, "main", 5) == 0;
}

// Parser callback, called once per instruction with user pointing at the SpirvGathered. It only
// records: names, decorations and types may come before or after what they refer to, so nothing is
// looked up here.
static spv_result_t on_instruction(void *user, const spv_parsed_instruction_t *in)
{
    SpirvGathered &g = *(SpirvGathered *)user;
    const uint32_t *w = in->words;
    const size_t n = in->num_words;
    switch (in->opcode) {
    case OP_ENTRY_POINT:
        // OpEntryPoint model id "name" interface-ids...: the parser gives the name as operand 2.
        if (n >= 4 && in->num_operands >= 3 && !g.has_main &&
            names_main(w, in->operands[2].offset, in->operands[2].offset + in->operands[2].num_words)) {
            // The first entry point called "main" wins; the has_main test keeps the ids of a
            // second one from mixing with these.
            g.has_main = 1;
            g.model = w[1];
            // The interface ids start right after the name, whose length in words varies, and run
            // to the end of the instruction.
            for (size_t i = (size_t)in->operands[2].offset + in->operands[2].num_words; i < n; i++)
                g.interface_ids.push_back(w[i]);
        }
        break;
    case OP_TYPE_POINTER:
        // Word 1 is the pointer's own id and word 3 the type pointed to; word 2, the storage
        // class, is also on the variable.
        if (n >= 4) g.pointers.push_back({w[1], w[3]});
        break;
    case OP_VARIABLE:
        // OpVariable puts its type in word 1 and its result id in word 2, hence the swapped order.
        if (n >= 4) g.variables.push_back({w[2], w[1], w[3]});
        break;
    case OP_DECORATE:
        // Decorations without a literal, such as Block, are three words long and drop out here.
        if (n >= 4) g.decorations.push_back({w[1], w[2], w[3]});
        break;
    case OP_MEMBER_DECORATE:
        // Word 2 is the member index; word 3 is the decoration and word 4 its value.
        if (n >= 5 && w[3] == DEC_OFFSET) g.offsets.push_back({w[1], w[4]});
        break;
    default:
        break;
    }
    // Any other result would stop the parse and make rhi_spirv_interface fail.
    return SPV_SUCCESS;
}

// Returns -1 so that callers can report and fail in one statement; a null or zero-sized why just
// loses the text.
static int reason(char *why, size_t why_size, const char *text)
{
    if (why && why_size) snprintf(why, why_size, "%s", text);
    return -1;
}

// The decoration's value for target, or -1 when it has none.
static int64_t decoration_of(const SpirvGathered &g, uint32_t target, uint32_t decoration)
{
    // The wider return type keeps every 32-bit value apart from -1, even 0xFFFFFFFF.
    for (const SpirvDecoration &d : g.decorations)
        if (d.target == target && d.decoration == decoration) return d.value;
    return -1;
}

static bool in_interface(const SpirvGathered &g, uint32_t id)
{
    for (uint32_t i : g.interface_ids)
        if (i == id) return true;
    return false;
}

// Turns the gathered lists into *out. On failure *out keeps what was filled in so far, so callers
// must go by the return value.
static int resolve(const SpirvGathered &g, RhiSpirvInterface *out, char *why, size_t why_size)
{
    out->has_main = g.has_main;
    out->model = g.model;
    for (const SpirvVariable &v : g.variables) {
        if ((v.storage == SC_INPUT || v.storage == SC_OUTPUT) && in_interface(g, v.id)) {
            const int64_t location = decoration_of(g, v.id, DEC_LOCATION);
            if (location < 0) continue; // a built-in variable, or a block with member locations
            // The masks have 64 bits, and shifting by 64 or more is undefined. Location 3, for
            // example, sets bit 3, mask 0x8.
            if (location >= 64) return reason(why, why_size, "an interface location of 64 or more");
            (v.storage == SC_INPUT ? out->inputs : out->outputs) |= 1ull << location;
        } else if (v.storage == SC_UNIFORM_CONSTANT || v.storage == SC_UNIFORM ||
                   v.storage == SC_STORAGE_BUFFER) {
            const int64_t set = decoration_of(g, v.id, DEC_DESCRIPTOR_SET);
            const int64_t binding = decoration_of(g, v.id, DEC_BINDING);
            // With neither decoration the variable is no descriptor; with just one, the other
            // counts as 0.
            if (set < 0 && binding < 0) continue;
            // Tested before the write below, which would otherwise run past the fixed array.
            if (out->descriptor_count == RHI_SPIRV_MAX_DESCRIPTORS)
                return reason(why, why_size, "more descriptors than any built-in module uses");
            auto &d = out->descriptors[out->descriptor_count++];
            d.set = set < 0 ? 0 : (uint32_t)set;
            d.binding = binding < 0 ? 0 : (uint32_t)binding;
            d.storage = v.storage;
        } else if (v.storage == SC_PUSH_CONSTANT) {
            out->push_constants = 1;
            // Follows variable to pointer type to structure to member offsets. Members at 0, 16
            // and 64 give push_max_offset 64: the start of the last member, not the size of the
            // block.
            for (const SpirvPointer &p : g.pointers) {
                if (p.id != v.pointer_type) continue;
                for (const SpirvMemberOffset &m : g.offsets)
                    if (m.structure == p.pointee && m.offset > out->push_max_offset)
                        out->push_max_offset = m.offset;
            }
        }
    }
    return 0;
}

// The first line of a diagnostic, cut to fit.
static void first_line(const spv_diagnostic diag, const char *prefix, char *why, size_t why_size)
{
    // Callers check why first; diag may be null, for instance when memory ran out before a message
    // was made.
    const char *text = diag && diag->error ? diag->error : "no reason given";
    const size_t len = strcspn(text, "\r\n");
    snprintf(why, why_size, "%s%.*s", prefix, (int)(len > 160 ? 160 : len), text);
}


int rhi_spirv_interface(const uint32_t *words, size_t count, RhiSpirvInterface *out, char *why,
                        size_t why_size)
{
    *out = RhiSpirvInterface{};
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_0);
    if (!ctx) return reason(why, why_size, "SPIRV-Tools context unavailable");
    int rc = -1;
    spv_diagnostic diag = nullptr;
    // The vectors in on_instruction can throw in the middle of the parse. Catching here lets the
    // diagnostic and the context be released on every path.
    try {
        SpirvGathered g = {};
        if (spvBinaryParse(ctx, &g, words, count, nullptr, on_instruction, &diag) != SPV_SUCCESS) {
            if (why && why_size) first_line(diag, "unreadable: ", why, why_size);
        } else {
            rc = resolve(g, out, why, why_size);
        }
    } catch (const std::bad_alloc &) {
        rc = reason(why, why_size, "out of memory reading the module");
    }
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return rc;
}

static bool has_descriptor(const RhiSpirvInterface &in, uint32_t set, uint32_t binding,
                           uint32_t storage)
{
    for (uint32_t i = 0; i < in.descriptor_count; i++)
        if (in.descriptors[i].set == set && in.descriptors[i].binding == binding &&
            in.descriptors[i].storage == storage)
            return true;
    return false;
}

// Validates first and compares interfaces only after that, so resolve's reading of the override
// rests on a module the validator has accepted.
int rhi_spirv_check_override(const uint32_t *words, size_t count, const uint32_t *builtin,
                             size_t builtin_count, char *why, size_t why_size)
{
    if (!words || count == 0) return reason(why, why_size, "empty");
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_0);
    if (!ctx) return reason(why, why_size, "SPIRV-Tools context unavailable");
    spv_const_binary_t binary = {words, count};
    spv_diagnostic diag = nullptr;
    spv_result_t valid = SPV_ERROR_INTERNAL;
    try {
        valid = spvValidate(ctx, &binary, &diag);
    } catch (const std::bad_alloc &) {
        valid = SPV_ERROR_OUT_OF_MEMORY;
    }
    if (valid != SPV_SUCCESS && why && why_size) first_line(diag, "not valid SPIR-V: ", why, why_size);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    // Leaves only after diag and ctx are released; the reason was copied into why above.
    if (valid != SPV_SUCCESS) return -1;
    if (!builtin || builtin_count == 0) return 0;

    RhiSpirvInterface mine, theirs;
    if (rhi_spirv_interface(words, count, &mine, why, why_size) != 0) return -1;
    if (rhi_spirv_interface(builtin, builtin_count, &theirs, why, why_size) != 0) return -1;
    char text[160];
    if (!mine.has_main || mine.model != theirs.model) {
        snprintf(text, sizeof text, "no entry point \"main\" of the built-in's execution model %u",
                 theirs.model);
        return reason(why, why_size, text);
    }
    // A subset is enough: an override may ignore an input. With mine 0b1011 and theirs 0b0011 the
    // rest is 0b1000, and the message names location 3. The rest is non-zero here, as
    // __builtin_ctzll needs.
    if (mine.inputs & ~theirs.inputs) {
        snprintf(text, sizeof text, "reads input location %d, which the built-in's stage does not get",
                 __builtin_ctzll(mine.inputs & ~theirs.inputs));
        return reason(why, why_size, text);
    }
    // Outputs must match exactly, unlike inputs, so leaving one out is refused as well.
    if (mine.outputs != theirs.outputs) {
        snprintf(text, sizeof text, "writes output locations 0x%llx, the built-in 0x%llx",
                 (unsigned long long)mine.outputs, (unsigned long long)theirs.outputs);
        return reason(why, why_size, text);
    }
    for (uint32_t i = 0; i < mine.descriptor_count; i++) {
        const auto &d = mine.descriptors[i];
        // Storage is part of the match, so a storage buffer where the built-in has a uniform
        // buffer is refused. Descriptors the override leaves out are fine.
        if (!has_descriptor(theirs, d.set, d.binding, d.storage)) {
            snprintf(text, sizeof text,
                     "uses descriptor set %u binding %u (storage class %u), which the built-in does not",
                     d.set, d.binding, d.storage);
            return reason(why, why_size, text);
        }
    }
    // For example, a largest offset of 64 is refused against a built-in whose largest is 48, while
    // 32 passes.
    if (mine.push_constants && (!theirs.push_constants || mine.push_max_offset > theirs.push_max_offset)) {
        snprintf(text, sizeof text, "uses push constants %s",
                 theirs.push_constants ? "further into the block than the built-in" : "and the built-in has none");
        return reason(why, why_size, text);
    }
    return 0;
}
