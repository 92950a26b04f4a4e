// tests/shaders/shader_interface_test.cpp: the built-in shader modules as the build leaves them
// in <build>/shaders. Each passes Vulkan 1.0 validation; its disassembly shows the interface of
// its program (inputs and outputs with location, type and interpolation, images with set and
// binding, push and uniform blocks with member offsets, specialization constants by id); and in
// every built-in pipeline the vertex program feeds each input of the fragment program.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- What a module's disassembly shows ----

struct Var {
    // The type is the spelling that Reader::type_name gives, such as "vec4", so it compares
    // directly with the strings in the tables.
    std::string name, type, qual;  // qual: "", "flat" or "noperspective"
};
struct Member {
    std::string name, type;
    int offset;
};
// The name is that of the struct type and not of the variable. A block declared without an
// instance name leaves the variable's name empty, so the variable could not identify it.
struct Block {
    std::string name;
    int set = -1, binding = -1;  // -1 for the push block
    std::vector<Member> members;
    int size = 0;                // last member's offset plus its size
};
struct Image {
    std::string type;
    int set, binding;
};
struct SpecConstant {
    std::string name, type, value;
};
// Variables are keyed by location, images by variable name and specialization constants by SpecId.
// Blocks keep the order in which the disassembly declares their variables.
struct Module {
    std::string model, entry;
    std::map<int, Var> inputs, outputs;  // by location
    std::set<std::string> builtin_inputs;
    std::map<std::string, Image> images;
    std::vector<Block> push, ubos;
    std::map<int, SpecConstant> specs;
};

// One instruction. The line "%9 = OpVariable %8 Input" gives result "%9", op "OpVariable" and args
// {"%8", "Input"}. The result is empty for an instruction that defines nothing, such as OpStore.
// Where an instruction has both a result and a result type, args[0] is that type and its operands
// start at args[1]; the indexing further down relies on this.
struct Inst {
    std::string result, op;
    std::vector<std::string> args;  // quoted strings without their quotes
};

// Splits the text into one Inst per line, with no check that the opcodes or ids mean anything.
// Blank lines and lines that hold nothing but a comment leave no entry, so the vector holds
// instructions alone, in module order.
std::vector<Inst> parse_disassembly(const std::string &text)
{
    std::vector<Inst> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> tokens;
        size_t i = 0;
        while (i < line.size()) {
            // The cast matters: isspace takes the value of an unsigned char, and passing it a
            // negative char is undefined.
            if (isspace((unsigned char)line[i])) {
                i++;
            } else if (line[i] == '"') {
                size_t end = line.find('"', i + 1);
                // A string left open runs to the end of the line; i then becomes size() + 1, which
                // still ends the loop.
                if (end == std::string::npos) end = line.size();
                tokens.push_back(line.substr(i + 1, end - i - 1));
                i = end + 1;
            } else if (line[i] == ';') {
                // A semicolon starts a comment only where a token would begin. One inside a quoted
                // name or in the middle of a word stays part of that token.
                break;
            } else {
                size_t end = i;
                while (end < line.size() && !isspace((unsigned char)line[end])) end++;
                tokens.push_back(line.substr(i, end - i));
                i = end;
            }
        }
        if (tokens.empty()) continue;
        Inst inst;
        size_t k = 0;
        // A result line has at least three tokens: id, equals sign and opcode. Skipping two of
        // them puts the opcode first in both forms, so the rest of the code need not care which
        // form a line had.
        if (tokens.size() >= 3 && tokens[1] == "=") {
            inst.result = tokens[0];
            k = 2;
        }
        inst.op = tokens[k++];
        inst.args.assign(tokens.begin() + k, tokens.end());
        out.push_back(inst);
    }
    return out;
}

// Lookup tables over a module's instructions, keyed by id with its percent sign. read_module fills
// them in a first pass; the methods only read them, so they give full answers only after that pass
// is complete.
struct Reader {
    std::map<std::string, Inst> defs;
    std::map<std::string, std::string> names;
    std::map<std::string, std::map<int, std::string>> member_names;
    std::map<std::string, std::map<int, int>> member_offsets;
    std::map<std::string, std::vector<std::vector<std::string>>> decorations;

    // Returns the first decoration of that kind as its own word list, {"Location", "4"} for
    // example, or null if the id has none. The pointer refers into the decorations map and is good
    // as long as that id's list does not change.
    const std::vector<std::string> *decoration(const std::string &id, const char *what) const
    {
        auto it = decorations.find(id);
        if (it == decorations.end()) return nullptr;
        for (const auto &d : it->second)
            if (!d.empty() && d[0] == what) return &d;
        return nullptr;
    }
    // Returns -1 when the decoration is missing or has no operand. Zero cannot serve for that,
    // because location 0, set 0, binding 0 and SpecId 0 all occur in the tables.
    int decoration_int(const std::string &id, const char *what) const
    {
        const auto *d = decoration(id, what);
        return d && d->size() > 1 ? atoi((*d)[1].c_str()) : -1;
    }
    // Spells a type as GLSL does, following ids recursively: a vector of four 32-bit floats
    // becomes "vec4", one of two 64-bit floats "dvec2". Types without a case here, arrays among
    // them, come back as their opcode, which is why the tables write "OpTypeArray" as a member
    // type. An id without a definition gives "?".
    std::string type_name(const std::string &id) const
    {
        auto it = defs.find(id);
        if (it == defs.end()) return "?";
        const Inst &t = it->second;
        if (t.op == "OpTypeFloat") return t.args[0] == "32" ? "float" : "double";
        // The second operand of OpTypeInt is its signedness: 1 for signed, 0 for unsigned.
        if (t.op == "OpTypeInt") return t.args[1] == "1" ? "int" : "uint";
        if (t.op == "OpTypeBool") return "bool";
        if (t.op == "OpTypeVector") {
            std::string c = type_name(t.args[0]);
            std::string prefix = c == "float"    ? ""
                                 : c == "double" ? "d"
                                 : c == "int"    ? "i"
                                 : c == "uint"   ? "u"
                                                 : "b";
            return prefix + "vec" + t.args[1];
        }
        // OpTypeSampledImage refers to an OpTypeImage, whose first operand is the type a sample
        // yields and whose second is the dimension. An unsigned integer image of dimension 2D
        // therefore reads "usampler2D".
        if (t.op == "OpTypeSampledImage") {
            auto img = defs.find(t.args[0]);
            if (img == defs.end()) return "?";
            std::string c = type_name(img->second.args[0]);
            std::string prefix = c == "float" ? "" : c == "int" ? "i" : "u";
            return prefix + "sampler" + img->second.args[1];
        }
        if (t.op == "OpTypeStruct")
            return "struct " + (names.count(id) ? names.at(id) : std::string());
        return t.op;
    }
    // Size in bytes of a scalar or vector: 32 / 8 = 4 for a float, 2 * 8 = 16 for a dvec2.
    // Anything else counts as 0, so a block that ends in an array is sized only up to where that
    // array starts.
    int type_size(const std::string &id) const
    {
        auto it = defs.find(id);
        if (it == defs.end()) return 0;
        const Inst &t = it->second;
        if (t.op == "OpTypeFloat" || t.op == "OpTypeInt") return atoi(t.args[0].c_str()) / 8;
        if (t.op == "OpTypeVector") return type_size(t.args[0]) * atoi(t.args[1].c_str());
        return 0;
    }
    // Joins the struct's member types with the names and offsets that were collected separately
    // under the same struct id. A member without a name gets an empty one and a member without an
    // offset gets -1. The struct id must be defined, or at() throws.
    Block block(const std::string &struct_id) const
    {
        Block b;
        b.name = names.count(struct_id) ? names.at(struct_id) : "";
        const Inst &s = defs.at(struct_id);
        for (size_t i = 0; i < s.args.size(); i++) {
            Member m;
            auto mn = member_names.find(struct_id);
            m.name = mn != member_names.end() && mn->second.count((int)i) ? mn->second.at((int)i) : "";
            m.type = type_name(s.args[i]);
            auto mo = member_offsets.find(struct_id);
            m.offset = mo != member_offsets.end() && mo->second.count((int)i) ? mo->second.at((int)i)
                                                                             : -1;
            b.members.push_back(m);
            // Overwritten for each member, so the last one decides. For PsxMaterial that is bpp at
            // offset 16 plus 4 bytes, 20 in all.
            b.size = m.offset + type_size(s.args[i]);
        }
        return b;
    }
};

// Works in two passes. The first fills the Reader from every instruction; the second turns entry
// point, specialization constants and variables into the Module. Since names, decorations and
// types are all known before the second pass starts, it does not depend on where they stand in the
// text.
Module read_module(const std::string &disassembly)
{
    std::vector<Inst> insts = parse_disassembly(disassembly);
    Reader r;
    for (const Inst &i : insts) {
        if (!i.result.empty()) r.defs[i.result] = i;
        if (i.op == "OpName" && i.args.size() == 2) r.names[i.args[0]] = i.args[1];
        if (i.op == "OpMemberName" && i.args.size() == 3)
            r.member_names[i.args[0]][atoi(i.args[1].c_str())] = i.args[2];
        // The target id goes into the key and the rest of the words are stored, so one id can
        // carry several decorations, such as Location and Flat on the same variable.
        if (i.op == "OpDecorate" && i.args.size() >= 2)
            r.decorations[i.args[0]].push_back({i.args.begin() + 1, i.args.end()});
        // Offset is a member decoration with exactly four arguments: struct id, member index, the
        // word Offset and the value. Other member decorations are passed over.
        if (i.op == "OpMemberDecorate" && i.args.size() == 4 && i.args[2] == "Offset")
            r.member_offsets[i.args[0]][atoi(i.args[1].c_str())] = atoi(i.args[3].c_str());
    }
    Module m;
    for (const Inst &i : insts) {
        // Arguments are the execution model, the function's id, then the quoted name; the ids of
        // the interface variables follow and are not needed here.
        if (i.op == "OpEntryPoint" && i.args.size() >= 3) {
            m.model = i.args[0];
            m.entry = i.args[2];
        }
        if (i.op == "OpSpecConstantTrue" || i.op == "OpSpecConstantFalse" ||
            i.op == "OpSpecConstant") {
            int id = r.decoration_int(i.result, "SpecId");
            // A specialization constant without a SpecId cannot be set from outside the module, so
            // it is not part of the interface.
            if (id < 0) continue;
            std::string value = i.op == "OpSpecConstantTrue"    ? "true"
                                : i.op == "OpSpecConstantFalse" ? "false"
                                                                : i.args.at(1);
            m.specs[id] = {r.names[i.result], r.type_name(i.args.at(0)), value};
        }
        if (i.op != "OpVariable" || i.args.size() < 2) continue;
        const std::string &storage = i.args[1];
        // A variable's first argument is a pointer type, and that pointer's second argument is the
        // type it points to. The pointee is what the interface tables describe.
        const Inst &ptr = r.defs.at(i.args[0]);
        const std::string &pointee = ptr.args.at(1);
        const std::string name = r.names[i.result];
        if (storage == "Input" || storage == "Output") {
            const auto *builtin = r.decoration(i.result, "BuiltIn");
            // Built-in outputs are not recorded; the tables list only the built-in inputs a
            // program reads.
            if (builtin && storage == "Input") m.builtin_inputs.insert(builtin->at(1));
            int location = r.decoration_int(i.result, "Location");
            // Variables without a location end here, which drops built-ins and the vertex
            // programs' output block that holds the position. Without this they would all collect
            // under key -1.
            if (location < 0) continue;
            std::string qual = r.decoration(i.result, "Flat")            ? "flat"
                               : r.decoration(i.result, "NoPerspective") ? "noperspective"
                                                                          : "";
            (storage == "Input" ? m.inputs : m.outputs)[location] = {name, r.type_name(pointee),
                                                                     qual};
        } else if (storage == "UniformConstant") {
            m.images[name] = {r.type_name(pointee), r.decoration_int(i.result, "DescriptorSet"),
                              r.decoration_int(i.result, "Binding")};
        } else if (storage == "Uniform") {
            // Both the layout and the block's name come from the struct type, while set and
            // binding are decorations of the variable. Push blocks have neither, so they keep the
            // -1 defaults of Block.
            Block b = r.block(pointee);
            b.set = r.decoration_int(i.result, "DescriptorSet");
            b.binding = r.decoration_int(i.result, "Binding");
            m.ubos.push_back(b);
        } else if (storage == "PushConstant") {
            m.push.push_back(r.block(pointee));
        }
    }
    return m;
}

std::string module_path(const std::string &file)
{
    return test_binary_dir() + "/shaders/" + file + ".spv";
}

// Disassembles a built module and reads its interface. With --raw-id the tool prints plain numeric
// ids, so names come only from OpName. A failed run is recorded as a test failure but does not
// stop the caller, because the fatal ASSERT macros cannot be used in a function that returns a
// value; whatever was printed is still parsed.
Module load_module(const std::string &file)
{
    RunResult run = test_run({TD_SPIRV_DIS, "--raw-id", module_path(file)}, test_home());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return read_module(run.output);
}

// ---- The programs' interface tables ----

struct ExpVar {
    // The order of entries in a list has no meaning, since expect_vars looks each one up by
    // location. That is why quad_in can list location 3 before 1.
    int location;
    const char *type, *name, *qual;
};
struct ExpImage {
    const char *name, *type;
    int set, binding;
};
struct ExpMember {
    const char *name, *type;
    int offset;
};
struct ExpBlock {
    const char *name;
    int set, binding;  // -1, -1 for the push block
    std::vector<ExpMember> members;
    int size;
};
// What a program should look like. An empty list is a statement too: InterfacesMatchTheirTables
// compares counts or whole sets, so a module with an input, image, block or constant that its row
// does not name fails.
struct ExpModule {
    const char *file, *model;
    std::vector<ExpVar> in, out;
    std::vector<const char *> builtins;  // built-in inputs the program reads
    std::vector<ExpImage> images;
    std::vector<ExpBlock> push;  // none or one
    std::vector<ExpBlock> ubos;
    std::vector<int> specs;
};

// Specialization constants shared by all programs: id, name, type, default.
const struct {
    int id;
    const char *name, *type, *value;
} SPECS[] = {
    {0, "DEPTH_AFFINE", "bool", "false"}, {1, "AFFINE_UV", "bool", "false"},
    {2, "NOTEX", "bool", "false"},        {3, "MOBY_TRUESCOPE", "bool", "true"},
    {4, "SLOT_CONTEST", "bool", "false"}, {5, "STP_SELECT", "int", "0"},
};

// The table is filled on the first call and lives until the process ends, so the reference
// returned here and the pointers from find_module stay good. The two TerrainGlobals layouts
// describe the same set 5, binding 0, so members in both must keep equal offsets, such as fog at
// 144 and hd_lad at 4992. In the fragment view pad_rim covers everything between, from 160 to
// 4992, or 4832 bytes; adding a member there on the vertex side that moves hd_lad means changing
// both.
const std::vector<ExpModule> &modules()
{
    // The locations and types agree with VERTEX_LAYOUT, which PipelinePairsMatch holds the vertex
    // programs to.
    const std::vector<ExpVar> scene_in = {
        {0, "vec3", "inPos", ""}, {1, "vec2", "inUV", ""},  {2, "vec4", "inColor", ""},
        {3, "vec2", "inRank", ""}, {4, "float", "inW", ""}, {5, "float", "inKoff", ""},
    };
    const std::vector<ExpVar> out_color = {{0, "vec4", "outColor", ""}};
    const std::vector<ExpVar> sample_in = {{0, "vec2", "vUV", ""}, {1, "vec4", "vColor", ""}};
    // quad.vert writes vQ at location 3, where psx_scene.vert writes it at 2. This is why the two
    // families need separate input lists and cannot swap fragment programs freely.
    const std::vector<ExpVar> quad_in = {
        {0, "vec4", "vColor", ""}, {3, "float", "vQ", ""}, {1, "vec2", "vUV", ""}};
    const std::vector<ExpVar> psx_in = {
        {0, "vec2", "vUV", ""}, {2, "float", "vQ", ""}, {1, "vec4", "vColor", ""}};
    const std::vector<ExpVar> hd_in = {
        {0, "vec2", "vUVq", ""}, {2, "float", "vQ", ""}, {1, "vec4", "vColorq", ""}};
    // Takes the first list by value and appends to that copy, so the shared lists can be extended
    // for one row without changing for the others.
    auto plus = [](std::vector<ExpVar> a, const std::vector<ExpVar> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // These take sets 1 to 4 and leave set 0 to the program's own texture. A pipeline with them
    // needs a layout of five sets even when, as with quad_key.frag, nothing is bound at set 0.
    const std::vector<ExpImage> keys = {
        {"u_actorkey", "sampler2D", 1, 0}, {"u_hpkey", "sampler2D", 2, 0},
        {"u_mobykey", "sampler2D", 3, 0},  {"u_mobyrank", "sampler2D", 4, 0},
    };
    // Puts the program's set 0 image in front of the key images; with vram that makes five images
    // in sets 0 to 4.
    auto with_keys = [&](ExpImage first) {
        std::vector<ExpImage> v = {first};
        v.insert(v.end(), keys.begin(), keys.end());
        return v;
    };
    const ExpImage vram = {"u_vram", "usampler2D", 0, 0};
    const ExpBlock material = {"PsxMaterial", -1, -1,
                               {{"tpage_x", "int", 0}, {"tpage_y", "int", 4}, {"clut_x", "int", 8},
                                {"clut_y", "int", 12}, {"bpp", "int", 16}},
                               20};
    // The scene programs' block goes on with one console pixel in target pixels, which places
    // the texel the console takes at a pixel's corner at any internal resolution.
    ExpBlock scene_material = material;
    // The shared block ends at 20, so the two floats go at 20 and 24 and the size becomes 28. The
    // first 20 bytes stay as in PsxMaterial for the other programs, and the block keeps the same
    // name.
    scene_material.members.push_back({"pixel_w", "float", 20});
    scene_material.members.push_back({"pixel_h", "float", 24});
    scene_material.size = 28;
    // Four floats fill bytes 0 to 15, so the first vec4 falls on 16 without a gap. Five vec4 of 16
    // bytes each then take the block to 16 + 80 = 96.
    const ExpBlock hd_rect = {"HdRect", -1, -1,
                              {{"u0", "float", 0}, {"v0", "float", 4}, {"uw", "float", 8},
                               {"vh", "float", 12}, {"fogA", "vec4", 16}, {"fogB", "vec4", 32},
                               {"fogAN", "vec4", 48}, {"fogBN", "vec4", 64},
                               {"fogLad", "vec4", 80}},
                              96};
    // terrain.frag's view of the terrain block: padding from sdv to rim_pv, no cover members
    // (the reader sizes a block up to its last member's offset when that member is an array).
    const ExpBlock terrain_globals = {
        "TerrainGlobals", 5, 0,
        {{"mrow0", "vec4", 0}, {"mrow1", "vec4", 16}, {"mrow2", "vec4", 32},
         {"dcam_xy", "dvec2", 48}, {"dcam_zf", "dvec2", 64}, {"dof_xy", "dvec2", 80},
         {"dH", "dvec2", 96}, {"dnear", "dvec2", 112}, {"dspare", "dvec2", 128},
         {"fog", "ivec4", 144}, {"pad_rim", "OpTypeArray", 160}, {"hd_lad", "vec4", 4992},
         {"hd_ent", "OpTypeArray", 5008}},
        5008};
    // The vertex programs' whole terrain block, the sector records and the push block.
    const ExpBlock terrain_globals_vert = {
        "TerrainGlobals", 5, 0,
        {{"mrow0", "vec4", 0}, {"mrow1", "vec4", 16}, {"mrow2", "vec4", 32},
         {"dcam_xy", "dvec2", 48}, {"dcam_zf", "dvec2", 64}, {"dof_xy", "dvec2", 80},
         {"dH", "dvec2", 96}, {"dnear", "dvec2", 112}, {"dspare", "dvec2", 128},
         {"fog", "ivec4", 144}, {"sdv", "OpTypeArray", 160}, {"rim_cnt", "ivec4", 2208},
         {"tv_zero", "ivec4", 2224}, {"rim_oxyH", "dvec4", 2240}, {"rim_knobs", "dvec4", 2272},
         {"rim_abc", "OpTypeArray", 2304}, {"rim_O", "OpTypeArray", 2496},
         {"rim_U", "OpTypeArray", 2688}, {"rim_W", "OpTypeArray", 2880},
         {"rim_nrm", "OpTypeArray", 3072}, {"rim_bbox", "OpTypeArray", 3264},
         {"rim_pv", "OpTypeArray", 3456}, {"hd_lad", "vec4", 4992},
         {"hd_ent", "OpTypeArray", 5008}, {"cov_cnt", "ivec4", 31632},
         {"cov_margin", "dvec4", 31648}, {"cov_abc", "OpTypeArray", 31680},
         {"cov_bbox", "OpTypeArray", 31872}, {"cov_poly", "OpTypeArray", 31968}},
        31968};
    // The size is 0 because the only member is an array at offset 0 and Reader::type_size does not
    // measure arrays. It says nothing of how large the buffer is.
    const ExpBlock terrain_sectors = {"TerrainSectors", 6, 0, {{"sec", "OpTypeArray", 0}}, 0};
    const ExpBlock terrain_pc = {"TerrainPC", -1, -1,
                                 {{"cbase", "vec4", 0}, {"cdims", "vec4", 16},
                                  {"sel", "ivec4", 32}},
                                 48};
    // Inputs shared by the three terrain vertex programs. terrain_anim.vert and terrain_near.vert
    // add four more at locations 9 to 12, with different types and names.
    const std::vector<ExpVar> terrain_in = {
        {0, "ivec4", "inPos", ""},       {1, "uvec4", "inUV", ""},  {2, "vec4", "inColFar", ""},
        {3, "vec4", "inColNear", ""},    {4, "uvec4", "inMat", ""}, {5, "uint", "inFaceFlags", ""},
        {6, "ivec4", "inC0", ""},        {7, "ivec4", "inC1", ""},  {8, "ivec4", "inC2", ""}};
    // The three terrain vertex programs share this list, so a fragment program of the terrain
    // cache can follow any of them. Integer values must be flat, as Vulkan does not interpolate
    // them.
    const std::vector<ExpVar> terrain_out = {
        {0, "vec2", "vUV", ""},          {1, "vec4", "vColor", ""}, {2, "uvec2", "vMat", "flat"},
        {3, "float", "vKoff", "flat"},   {4, "float", "vQ", ""},    {5, "uint", "vHd", "flat"}};
    ExpBlock decal = {"PC", -1, -1, {}, 120};
    {
        const char *names[] = {"col0x", "col0y", "col0z", "col1x", "col1y", "col1z", "col2x",
                               "col2y", "col2z", "cam_pos_up", "ofx", "ofy", "h", "ground_up",
                               "wall_height", "steep_nup", "mode", "band", "plat_eps",
                               "plat_slack", "uax", "ubx", "vay", "vby", "pvw", "pvh", "fax",
                               "fbx", "fay", "fby"};
        int offset = 0;
        // Thirty floats packed without gaps: the first at 0, ground_up at 13 * 4 = 52, the last,
        // fby, at 116, which gives the 120 bytes declared above.
        for (const char *n : names) {
            decal.members.push_back({n, "float", offset});
            offset += 4;
        }
    }
    // The textured decal's block: the same without ground_up, every later member 4 bytes
    // earlier, then the texture-page and CLUT words.
    ExpBlock decal_tex = {"PC", -1, -1, {}, 124};
    // Leaving out ground_up at 52 closes the gap behind it: wall_height moves from 56 to 52 and
    // fby from 116 to 112. Members before it keep their offsets. The next free byte is then 116,
    // where tpage goes, and clut at 120 ends the block at 124. Vulkan guarantees no more than 128
    // bytes of push constants, so one more 4-byte word is all that fits on every device.
    for (const ExpMember &m : decal.members) {
        if (std::string(m.name) == "ground_up") continue;
        decal_tex.members.push_back({m.name, m.type, m.offset > 52 ? m.offset - 4 : m.offset});
    }
    decal_tex.members.push_back({"tpage", "int", 116});
    decal_tex.members.push_back({"clut", "int", 120});
    const ExpBlock ssaa = {"PC", -1, -1, {{"ssaa", "int", 0}}, 4};
    const ExpBlock grid = {
        "PC", -1, -1, {{"gw", "int", 0}, {"gh", "int", 4}, {"pvw", "int", 8}, {"pvh", "int", 12}},
        16};
    // td_window ends at byte 40, but a vec4 must start at a multiple of 16, so td_scene_rect sits
    // at 48 and 8 bytes stay unused. A member inserted among the earlier ones can therefore shift
    // the rest by more than its own size.
    const ExpBlock engine = {"td_engine_ubo", 3, 0,
                             {{"td_time", "float", 0}, {"td_alpha", "float", 4},
                              {"td_tick", "uint", 8}, {"td_present", "uint", 12},
                              {"td_canonical", "uint", 16}, {"td_aspect", "float", 20},
                              {"td_resolution", "vec2", 24}, {"td_window", "vec2", 32},
                              {"td_scene_rect", "vec4", 48}, {"td_scene_grid", "vec4", 64}},
                             80};
    // Shares set 3 with the engine block and takes binding 1 there. The two scalars and the vec2
    // fill the first 16 bytes, so the vec4 follows without a gap.
    const ExpBlock rq = {"rq_params", 3, 1,
                         {{"rq_scale", "float", 0}, {"rq_od_ok", "float", 4},
                          {"rq_od_uvmax", "vec2", 8}, {"rq_od_affine", "vec4", 16}},
                         32};
    // The same two values sit at 4 and 5 after quad.vert but at 3 and 4 after psx_scene.vert,
    // following the place of vQ in each. Both are flat, and the writing vertex program must say so
    // too.
    const std::vector<ExpVar> key_in = {{4, "float", "vKoff", "flat"}, {5, "vec2", "vRank", "flat"}};
    const std::vector<ExpVar> psx_key_in = {{3, "float", "vKoff", "flat"},
                                            {4, "vec2", "vRank", "flat"}};
    const char *V = "Vertex", *F = "Fragment";

    // Rows are positional, in the order of ExpModule's fields: file, model, inputs, outputs,
    // built-ins, images, push, uniform blocks, SpecIds. The empty braces in the middle hold
    // places, so take care to keep their number when editing a row. A new shader needs a row here,
    // or EveryModuleBuiltAndValid reports it as unexpected.
    static const std::vector<ExpModule> table = {
        {"quad.vert", V, scene_in,
         {{0, "vec4", "vColor", ""}, {1, "vec2", "vUV", ""}, {3, "float", "vQ", ""},
          {4, "float", "vKoff", "flat"}, {5, "vec2", "vRank", "flat"}},
         {}, {}, {}, {}, {0, 1}},
        {"quad.frag", F, quad_in, out_color, {}, {}, {}, {}, {}},
        {"quad_key.frag", F, plus(quad_in, key_in), out_color, {"FragCoord"}, keys, {}, {},
         {0, 3, 4}},
        {"psx_sample.vert", V,
         {{0, "vec3", "inPos", ""}, {1, "vec2", "inUV", ""}, {2, "vec4", "inColor", ""}},
         sample_in, {}, {}, {}, {}, {}},
        {"psx_scene.vert", V, scene_in,
         {{0, "vec2", "vUV", ""}, {1, "vec4", "vColor", ""}, {2, "float", "vQ", ""},
          {3, "float", "vKoff", "flat"}, {4, "vec2", "vRank", "flat"}},
         {}, {}, {}, {}, {0, 1}},
        {"psx_sample.frag", F, sample_in, out_color, {}, {vram}, {material}, {}, {}},
        {"psx_scene.frag", F, psx_in, out_color, {}, {vram}, {scene_material}, {}, {2, 5}},
        {"psx_scene_key.frag", F, plus(psx_in, psx_key_in), out_color, {"FragCoord"},
         with_keys(vram), {scene_material}, {}, {0, 2, 3, 4}},
        {"psx_key_cutout.frag", F, {{1, "vec2", "vUV", ""}, {3, "float", "vQ", ""}}, out_color,
         {}, {vram}, {material}, {}, {}},
        {"blit.frag", F, sample_in, out_color, {}, {{"u_tex", "sampler2D", 0, 0}}, {}, {}, {}},
        {"freeze_overlay.frag", F, sample_in, out_color, {}, {{"u_tex", "sampler2D", 0, 0}}, {},
         {}, {}},
        {"resolve.frag", F, sample_in, out_color, {}, {{"uSrc", "sampler2D", 0, 0}}, {ssaa}, {},
         {}},
        {"overlay_resolve.frag", F, sample_in, out_color, {}, {{"uSrc", "sampler2D", 0, 0}},
         {ssaa}, {}, {}},
        // DEPTH_AFFINE: quad.vert writes the decal's depth in either form.
        {"shadow_decal.frag", F, quad_in, out_color, {"FragCoord"},
         {{"uOpaqueDepth", "sampler2D", 0, 0}}, {decal}, {}, {0}},
        {"shadow_decal_tex.vert", V,
         {{0, "vec3", "inPos", ""}, {4, "float", "inW", ""}, {1, "vec2", "inUV", ""},
          {2, "vec4", "inColor", ""}},
         sample_in, {}, {}, {}, {}, {}},
        {"shadow_decal_tex.frag", F, sample_in, out_color, {"FragCoord"},
         {{"uOpaqueDepth", "sampler2D", 0, 0}, {"u_vram", "usampler2D", 1, 0}}, {decal_tex}, {},
         {}},
        {"prepass.vert", V,
         {{0, "vec3", "inPos", ""}, {4, "float", "inW", ""}, {2, "vec4", "inColor", ""},
          {1, "vec2", "inUV", ""}},
         {{0, "vec4", "vColor", ""}, {1, "vec2", "vUV", ""},
          {2, "vec2", "vScreenPSX", "noperspective"}},
         {}, {}, {}, {}, {}},
        {"terrain_key.vert", V,
         {{0, "vec3", "inPos", ""}, {5, "float", "inKoff", ""}, {4, "float", "inW", ""},
          {2, "vec4", "inColor", ""}, {1, "vec2", "inUV", ""}},
         {{0, "vec4", "vColor", ""}, {1, "vec2", "vUV", ""},
          {2, "vec2", "vScreenPSX", "noperspective"}, {3, "float", "vQ", ""}},
         {}, {}, {}, {}, {1}},
        {"occl_downsample.frag", F, sample_in, out_color, {"FragCoord"},
         {{"uDepth", "sampler2D", 0, 0}}, {grid}, {}, {}},
        {"hd_tex.frag", F, hd_in, out_color, {}, {{"u_hd", "sampler2D", 0, 0}}, {hd_rect}, {}, {}},
        {"hd_tex_cutout.frag", F, plus(hd_in, psx_key_in), out_color, {"FragCoord"},
         with_keys({"u_hd", "sampler2D", 0, 0}), {hd_rect}, {}, {0, 3, 4}},
        {"postfx_fs.vert", V, {}, {{0, "vec2", "uv", ""}}, {"VertexIndex"}, {}, {}, {}, {}},
        {"raster_quantize.frag", F, {{0, "vec2", "td_uv", ""}}, {{0, "vec4", "td_color", ""}}, {},
         {{"td_prev_pass", "sampler2D", 0, 0}, {"td_scene_depth", "sampler2D", 1, 0}}, {},
         {engine, rq}, {}},
        {"psx_dither.frag", F, {{0, "vec2", "td_uv", ""}}, {{0, "vec4", "td_color", ""}}, {},
         {{"td_prev_pass", "sampler2D", 0, 0}}, {}, {engine}, {}},
        {"moby_rank.vert", V,
         {{3, "vec2", "inRank", ""}, {0, "vec3", "inPos", ""}, {4, "float", "inW", ""},
          {1, "vec2", "inUV", ""}},
         {{0, "vec2", "vRank", "flat"}, {1, "vec2", "vUV", ""}, {2, "float", "vQ", ""},
          {3, "float", "vVz", ""}},
         {}, {}, {}, {}, {1}},
        {"moby_rank.frag", F, {{0, "vec2", "vRank", "flat"}, {3, "float", "vVz", ""}}, out_color,
         {}, {}, {}, {}, {}},
        {"moby_rank_cutout.frag", F,
         {{1, "vec2", "vUV", ""}, {2, "float", "vQ", ""}, {0, "vec2", "vRank", "flat"},
          {3, "float", "vVz", ""}},
         out_color, {}, {vram}, {material}, {}, {}},
        {"terrain.vert", V, terrain_in, terrain_out, {}, {}, {terrain_pc},
         {terrain_globals_vert, terrain_sectors}, {0, 1}},
        {"terrain_anim.vert", V,
         plus(terrain_in, {{9, "ivec4", "inPrevPos", ""}, {10, "ivec4", "inPrevC0", ""},
                           {11, "ivec4", "inPrevC1", ""}, {12, "ivec4", "inPrevC2", ""}}),
         terrain_out, {}, {}, {terrain_pc}, {terrain_globals_vert, terrain_sectors}, {0, 1}},
        {"terrain_near.vert", V,
         plus(terrain_in, {{9, "uvec4", "inCtxAUV", ""}, {10, "uvec2", "inCtxACol", ""},
                           {11, "uvec4", "inCtxBUV", ""}, {12, "uvec2", "inCtxBCol", ""}}),
         terrain_out, {"VertexIndex"}, {}, {terrain_pc}, {terrain_globals_vert, terrain_sectors},
         {0, 1}},
        {"terrain_prepass.frag", F, {}, out_color, {}, {}, {}, {}, {}},
        {"terrain.frag", F,
         {{0, "vec2", "vUV", ""}, {1, "vec4", "vColor", ""}, {2, "uvec2", "vMat", "flat"},
          {3, "float", "vKoff", "flat"}, {4, "float", "vQ", ""}, {5, "uint", "vHd", "flat"}},
         out_color, {"FragCoord"},
         {vram, {"u_hpkey", "sampler2D", 1, 0}, {"u_mobykey", "sampler2D", 2, 0},
          {"u_hdatlas", "sampler2D", 4, 0}},
         {}, {terrain_globals}, {0, 4}},
        {"terrain_key_cache.frag", F,
         {{2, "uvec2", "vMat", "flat"}, {0, "vec2", "vUV", ""}, {4, "float", "vQ", ""}}, out_color,
         {}, {vram}, {}, {}, {}},
        {"devui.vert", V,
         {{0, "vec2", "inPos", ""}, {1, "vec2", "inUV", ""}, {2, "vec4", "inColor", ""}},
         sample_in, {}, {}, {{"Transform", -1, -1, {{"scale", "vec2", 0}, {"translate", "vec2", 8}}, 16}},
         {}, {}},
        {"devui.frag", F, sample_in, out_color, {}, {{"u_atlas", "sampler2D", 0, 0}}, {}, {}, {}},
    };
    return table;
}

// Compares by content, since std::string is on the left. Returns null for a name that has no row,
// which PipelinePairsMatch uses to catch a mistyped program.
const ExpModule *find_module(const std::string &file)
{
    for (const ExpModule &m : modules())
        if (file == m.file) return &m;
    return nullptr;
}

// Equal counts, together with a match for each wanted location, make the two lists the same as
// long as a row does not repeat a location. The checks do not stop at a mismatch, so one run shows
// all the differences of a program.
void expect_vars(const char *what, const std::vector<ExpVar> &want, const std::map<int, Var> &got)
{
    EXPECT_EQ(got.size(), want.size()) << what << ": number of located variables";
    for (const ExpVar &w : want) {
        SCOPED_TRACE(std::string(what) + " " + w.name);
        auto it = got.find(w.location);
        if (it == got.end()) {
            ADD_FAILURE() << "nothing at location " << w.location;
            continue;
        }
        EXPECT_EQ(it->second.name, w.name) << "location " << w.location;
        EXPECT_EQ(it->second.type, w.type);
        EXPECT_EQ(it->second.qual, w.qual);
    }
}

// Compares a block member by member in declaration order, so two members that trade places fail
// even if the size stays the same.
void expect_block(const ExpBlock &want, const Block &got)
{
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.set, want.set);
    EXPECT_EQ(got.binding, want.binding);
    EXPECT_EQ(got.size, want.size) << "block size in bytes";
    // Fatal because the loop below indexes both lists with one counter. It leaves only this
    // helper; the calling test goes on with its next check.
    ASSERT_EQ(got.members.size(), want.members.size());
    for (size_t i = 0; i < want.members.size(); i++) {
        EXPECT_EQ(got.members[i].name, want.members[i].name) << "member " << i;
        EXPECT_EQ(got.members[i].type, want.members[i].type) << want.members[i].name;
        EXPECT_EQ(got.members[i].offset, want.members[i].offset) << want.members[i].name;
    }
}

// Lists what the build produced by program name: "quad.vert.spv" becomes "quad.vert", the form
// used in the table.
std::vector<std::string> built_modules(void)
{
    std::vector<std::string> files;
    std::error_code ec;
    // With the error_code overload a missing directory gives an empty range and does not throw.
    // The result is then an empty list, and the set comparison in EveryModuleBuiltAndValid names
    // all programs as missing.
    for (const auto &e : std::filesystem::directory_iterator(test_binary_dir() + "/shaders", ec)) {
        std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".spv") == 0)
            files.push_back(name.substr(0, name.size() - 4));
    }
    return files;
}

// ---- Tests ----

// The build compiles exactly the programs of the table, and every module is SPIR-V that the
// Vulkan 1.0 rules accept.
TEST(ShaderModules, EveryModuleBuiltAndValid)
{
    // Comparing sets catches both directions: a row whose program was not built, and a built
    // module without a row, for instance one left over from a renamed shader.
    std::set<std::string> want, got;
    for (const ExpModule &m : modules()) want.insert(m.file);
    for (const std::string &f : built_modules()) got.insert(f);
    EXPECT_EQ(got, want);
    for (const ExpModule &m : modules()) {
        SCOPED_TRACE(m.file);
        std::string bytes = test_read_file(module_path(m.file));
        // A SPIR-V module starts with a header of five 32-bit words, 20 bytes. The check is fatal
        // because the copy of the first word below needs at least 4 bytes to read.
        ASSERT_GE(bytes.size(), 20u);
        EXPECT_EQ(bytes.size() % 4, 0u);
        // Copied with memcpy, as the string's bytes need not be aligned for a uint32_t. The
        // comparison is in the byte order of the machine that runs the test.
        uint32_t magic;
        memcpy(&magic, bytes.data(), 4);
        EXPECT_EQ(magic, 0x07230203u);
        RunResult run = test_run({TD_SPIRV_VAL, "--target-env", "vulkan1.0",
                                  module_path(m.file)}, test_home());
        EXPECT_EQ(run.exit_code, 0) << run.output;
    }
}

// Reads each built module back and compares every part of its interface with its row. The
// comparison uses names as well as numbers, so renaming a variable in a shader needs the same
// change in the table.
TEST(ShaderModules, InterfacesMatchTheirTables)
{
    for (const ExpModule &w : modules()) {
        SCOPED_TRACE(w.file);
        Module m = load_module(w.file);
        EXPECT_EQ(m.model, w.model);
        EXPECT_EQ(m.entry, "main");
        expect_vars("input", w.in, m.inputs);
        expect_vars("output", w.out, m.outputs);
        EXPECT_EQ(m.builtin_inputs, std::set<std::string>(w.builtins.begin(), w.builtins.end()));

        EXPECT_EQ(m.images.size(), w.images.size()) << "number of images";
        // Images are found by name and not by binding, so a failure tells a renamed image from one
        // that moved to another set.
        for (const ExpImage &img : w.images) {
            SCOPED_TRACE(img.name);
            auto it = m.images.find(img.name);
            if (it == m.images.end()) {
                ADD_FAILURE() << "image missing";
                continue;
            }
            EXPECT_EQ(it->second.type, img.type);
            EXPECT_EQ(it->second.set, img.set);
            EXPECT_EQ(it->second.binding, img.binding);
        }

        // Fatal, since the next line indexes both lists. In the test body this ends the whole
        // test, so programs further down the table are not checked in that run.
        ASSERT_EQ(m.push.size(), w.push.size()) << "push blocks";
        for (size_t i = 0; i < w.push.size(); i++) expect_block(w.push[i], m.push[i]);
        ASSERT_EQ(m.ubos.size(), w.ubos.size()) << "uniform blocks";
        for (const ExpBlock &b : w.ubos) {
            const Block *found = nullptr;
            // Matched by name because the order in which a module declares its uniform blocks is
            // not part of the interface. raster_quantize.frag is the fragment program with two,
            // td_engine_ubo and rq_params.
            for (const Block &g : m.ubos)
                if (g.name == b.name) found = &g;
            if (!found) {
                ADD_FAILURE() << "uniform block " << b.name << " missing";
                continue;
            }
            expect_block(b, *found);
        }

        std::set<int> ids;
        // First the exact set of ids is compared, then the details of those present. A program
        // that uses only some of the shared constants skips the others below, and an id outside
        // SPECS is already caught by the set comparison.
        for (const auto &s : m.specs) ids.insert(s.first);
        EXPECT_EQ(ids, std::set<int>(w.specs.begin(), w.specs.end())) << "SpecIds";
        for (const auto &s : SPECS) {
            auto it = m.specs.find(s.id);
            if (it == m.specs.end()) continue;
            EXPECT_EQ(it->second.name, s.name) << "SpecId " << s.id;
            EXPECT_EQ(it->second.type, s.type) << s.name;
            EXPECT_EQ(it->second.value, s.value) << s.name << " default";
        }
    }
}

// The parser itself, on a hand-written module: a mistake in it would let every table pass.
TEST(ShaderModules, DisassemblyReader)
{
    // The text puts names and decorations before the types and variables they refer to, as real
    // modules do, and starts with a comment line that the parser must drop. Ids are numeric, like
    // those load_module gets.
    const char *text = R"(; SPIR-V
               OpEntryPoint Fragment %4 "main" %9 %12
               OpName %9 "vKoff"
               OpName %12 "outColor"
               OpName %20 "PsxMaterial"
               OpMemberName %20 0 "tpage_x"
               OpMemberName %20 1 "bpp"
               OpName %22 ""
               OpName %30 "STP_SELECT"
               OpDecorate %9 Location 4
               OpDecorate %9 Flat
               OpDecorate %12 Location 0
               OpMemberDecorate %20 0 Offset 0
               OpMemberDecorate %20 1 Offset 16
               OpDecorate %30 SpecId 5
          %6 = OpTypeFloat 32
          %7 = OpTypeVector %6 4
          %8 = OpTypePointer Input %6
          %9 = OpVariable %8 Input
         %11 = OpTypePointer Output %7
         %12 = OpVariable %11 Output
         %15 = OpTypeInt 32 1
         %20 = OpTypeStruct %15 %15
         %21 = OpTypePointer PushConstant %20
         %22 = OpVariable %21 PushConstant
         %30 = OpSpecConstant %15 2
)";
    Module m = read_module(text);
    EXPECT_EQ(m.model, "Fragment");
    // Fatal because operator[] on the map would otherwise insert an empty entry and hide that
    // nothing was read at this location.
    ASSERT_EQ(m.inputs.count(4), 1u);
    EXPECT_EQ(m.inputs[4].name, "vKoff");
    EXPECT_EQ(m.inputs[4].type, "float");
    EXPECT_EQ(m.inputs[4].qual, "flat");
    ASSERT_EQ(m.outputs.count(0), 1u);
    EXPECT_EQ(m.outputs[0].type, "vec4");
    EXPECT_EQ(m.outputs[0].qual, "");
    ASSERT_EQ(m.push.size(), 1u);
    EXPECT_EQ(m.push[0].name, "PsxMaterial");
    // bpp is the last member: offset 16 plus the 4 bytes of a 32-bit int.
    EXPECT_EQ(m.push[0].size, 20);
    ASSERT_EQ(m.push[0].members.size(), 2u);
    EXPECT_EQ(m.push[0].members[1].name, "bpp");
    EXPECT_EQ(m.push[0].members[1].offset, 16);
    ASSERT_EQ(m.specs.count(5), 1u);
    EXPECT_EQ(m.specs[5].name, "STP_SELECT");
    // The value stays text. It is 2 here and not the 0 from SPECS, so the check shows that the
    // value comes from the module.
    EXPECT_EQ(m.specs[5].value, "2");
}

// The built-in pipelines pair a vertex and a fragment program on the default 40-byte vertex
// layout (the post-effects draw one triangle without vertex input and use the uniform set at
// set 3). Layout sets: how many descriptor sets the pipeline's layout has for its set flags.
struct Pair {
    // The pipeline name serves only to label failures; the two program names must be rows of
    // modules().
    const char *pipeline, *vert, *frag;
    // Sets are numbered from 0, so a layout with 5 sets covers sets 0 to 4, and each resource of
    // either program must have a set below this number.
    int layout_sets;
    int push_bytes;
};
// The counts follow from the programs: quad_key.frag reads images up to set 4 and needs 5 sets,
// the post-effects use set 3 and need 4, and quad.frag uses none. push_bytes is the size of the
// fragment program's block, for example 28 for the scene programs with pixel_w and pixel_h.
const Pair PAIRS[] = {
    {"pipe_blit", "psx_sample.vert", "blit.frag", 1, 0},
    {"pipe_vram_sample", "psx_sample.vert", "psx_sample.frag", 1, 20},
    {"pipe_ut_opaque", "quad.vert", "quad_key.frag", 5, 0},
    {"pipe_ut_alpha", "quad.vert", "quad_key.frag", 5, 0},
    {"pipe_shadow_decal", "quad.vert", "shadow_decal.frag", 1, 120},
    {"pipe_ut_sub", "quad.vert", "quad.frag", 0, 0},
    {"pipe_ut_sub_flat", "quad.vert", "quad.frag", 0, 0},
    {"pipe_prepass", "prepass.vert", "terrain_prepass.frag", 0, 0},
    {"pipe_ut_add", "quad.vert", "quad_key.frag", 5, 0},
    {"pipe_portal_inside", "quad.vert", "quad.frag", 0, 0},
    {"pipe_portal_mask", "quad.vert", "quad.frag", 0, 0},
    {"pipe_holefill_ut", "quad.vert", "quad_key.frag", 5, 0},
    {"pipe_holefill_tex", "psx_scene.vert", "psx_scene_key.frag", 5, 28},
    {"pipe_holefill_fill", "quad.vert", "quad.frag", 0, 0},
    {"pipe_tex_opaque", "psx_scene.vert", "psx_scene_key.frag", 5, 28},
    {"pipe_tex_alpha", "psx_scene.vert", "psx_scene_key.frag", 5, 28},
    {"pipe_tex_add", "psx_scene.vert", "psx_scene_key.frag", 5, 28},
    {"pipe_tex_qadd", "psx_scene.vert", "psx_scene_key.frag", 5, 28},
    {"pipe_ut_qadd", "quad.vert", "quad_key.frag", 5, 0},
    {"pipe_tex_sub", "psx_scene.vert", "psx_scene.frag", 1, 28},
    {"pipe_shadow_decal_tex", "shadow_decal_tex.vert", "shadow_decal_tex.frag", 2, 124},
    {"pipe_overlay_ut", "quad.vert", "quad.frag", 0, 0},
    {"pipe_overlay_tex", "psx_scene.vert", "psx_scene.frag", 1, 28},
    {"pipe_hd_overlay", "psx_scene.vert", "hd_tex.frag", 1, 96},
    {"pipe_hd_cutout", "psx_scene.vert", "hd_tex_cutout.frag", 5, 96},
    {"pipe_holefill_hd", "psx_scene.vert", "hd_tex_cutout.frag", 5, 96},
    {"pipe_front_ut", "quad.vert", "quad_key.frag", 5, 0},
    {"pipe_front_tex", "psx_scene.vert", "psx_scene_key.frag", 5, 28},
    {"pipe_front_hd", "psx_scene.vert", "hd_tex_cutout.frag", 5, 96},
    {"pipe_hd_alpha", "psx_scene.vert", "hd_tex.frag", 1, 96},
    {"pipe_hd_add", "psx_scene.vert", "hd_tex.frag", 1, 96},
    {"pipe_freeze_overlay", "psx_sample.vert", "freeze_overlay.frag", 1, 0},
    {"pipe_freeze_blit", "psx_sample.vert", "blit.frag", 1, 0},
    {"pipe_resolve", "psx_sample.vert", "resolve.frag", 1, 4},
    {"pipe_overlay_resolve", "psx_sample.vert", "overlay_resolve.frag", 1, 4},
    {"pipe_occl_downsample", "psx_sample.vert", "occl_downsample.frag", 1, 16},
    {"pipe_terrain_key", "terrain_key.vert", "quad.frag", 0, 0},
    {"pipe_terrain_key_cutout", "terrain_key.vert", "psx_key_cutout.frag", 1, 20},
    {"pipe_moby_rank", "moby_rank.vert", "moby_rank.frag", 0, 0},
    {"pipe_moby_rank_cutout", "moby_rank.vert", "moby_rank_cutout.frag", 1, 20},
    {"psx-dither", "postfx_fs.vert", "psx_dither.frag", 4, 0},
    {"raster-quantize", "postfx_fs.vert", "raster_quantize.frag", 4, 0},
};

// The default vertex layout: location, the input's type.
const std::map<int, std::string> VERTEX_LAYOUT = {
    {0, "vec3"}, {1, "vec2"}, {2, "vec4"}, {3, "vec2"}, {4, "float"}, {5, "float"}};

// Checks what no single module can show: that the two stages of each pipeline fit each other, the
// vertex layout and the pipeline layout.
TEST(ShaderModules, PipelinePairsMatch)
{
    std::map<std::string, Module> loaded;
    // Each module is disassembled once here, because programs such as quad.vert and psx_scene.vert
    // appear in many pairs and each load starts a process.
    for (const ExpModule &m : modules()) loaded[m.file] = load_module(m.file);
    for (const Pair &p : PAIRS) {
        SCOPED_TRACE(p.pipeline);
        // Must come before the lookups below: operator[] on an unknown name would insert an empty
        // Module, and its missing inputs and blocks would pass several checks unnoticed.
        ASSERT_TRUE(find_module(p.vert) && find_module(p.frag));
        const Module &v = loaded[p.vert], &f = loaded[p.frag];
        EXPECT_EQ(v.model, "Vertex");
        EXPECT_EQ(f.model, "Fragment");
        // A vertex program may leave parts of the layout unread, as psx_sample.vert does with
        // locations 3 to 5, but it may not read a location the layout lacks or take it as another
        // type.
        for (const auto &in : v.inputs) {
            auto it = VERTEX_LAYOUT.find(in.first);
            if (it == VERTEX_LAYOUT.end())
                ADD_FAILURE() << p.vert << " reads location " << in.first << " outside the layout";
            else
                EXPECT_EQ(in.second.type, it->second) << p.vert << " " << in.second.name;
        }
        // Goes from the fragment inputs to the vertex outputs and not the other way: an output
        // that nobody reads is allowed, such as vKoff and vRank when quad.vert is paired with
        // quad.frag, while an input that nobody writes is undefined.
        for (const auto &in : f.inputs) {
            auto out = v.outputs.find(in.first);
            if (out == v.outputs.end()) {
                ADD_FAILURE() << p.vert << " writes nothing at location " << in.first << " for "
                              << in.second.name;
                continue;
            }
            // Names are left out on purpose of the rule, since stages connect by location:
            // hd_tex.frag reads vUVq where psx_scene.vert writes vUV, and that pair is valid.
            EXPECT_EQ(out->second.type, in.second.type) << in.second.name;
            EXPECT_EQ(out->second.qual, in.second.qual) << in.second.name;
        }
        for (const Module *m : {&v, &f}) {
            for (const auto &img : m->images)
                EXPECT_LT(img.second.set, p.layout_sets) << img.first;
            for (const Block &b : m->ubos) EXPECT_LT(b.set, p.layout_sets) << b.name;
        }
        // Push constants reach only the fragment stage of these pipelines.
        EXPECT_TRUE(v.push.empty()) << p.vert;
        // The fragment blocks of these pairs end in a scalar or vector, so the size read from the
        // module covers the whole block and can be compared with the pipeline's byte count.
        EXPECT_EQ(f.push.empty() ? 0 : f.push[0].size, p.push_bytes);
    }
}

// The terrain cache's pipelines pair its three vertex programs, on the cache's own vertex
// streams, with its three fragment programs; the vertex programs take the push block.
TEST(ShaderModules, TerrainPairsMatch)
{
    // All nine combinations are tested. These programs stand apart from PAIRS because their inputs
    // differ from the default vertex layout; location 0 is an ivec4 here, for example.
    for (const char *vert : {"terrain.vert", "terrain_anim.vert", "terrain_near.vert"}) {
        const Module v = load_module(vert);
        EXPECT_FALSE(v.push.empty()) << vert;
        for (const char *frag : {"terrain.frag", "terrain_prepass.frag", "terrain_key_cache.frag"}) {
            SCOPED_TRACE(std::string(vert) + " + " + frag);
            const Module f = load_module(frag);
            EXPECT_TRUE(f.push.empty());
            // As in PipelinePairsMatch, only the inputs that the fragment program has are looked
            // up. terrain_prepass.frag has none, so its pairs pass this loop without a check.
            for (const auto &in : f.inputs) {
                auto out = v.outputs.find(in.first);
                if (out == v.outputs.end()) {
                    ADD_FAILURE() << "nothing written at location " << in.first;
                    continue;
                }
                EXPECT_EQ(out->second.type, in.second.type) << in.second.name;
                EXPECT_EQ(out->second.qual, in.second.qual) << in.second.name;
            }
        }
    }
}

// The branches of a module that lavapipe would fold its uniform values into: those whose
// condition (or selector) is computed from uniform and push-constant values alone, each a 32-bit
// load at a constant offset, with constants, through arithmetic, logic, conversions and function
// variables (a loop's counter counts as computed from what is stored into it). The driver then
// compiles the program again with the values at every pipeline bind. Returns the condition ids.
std::vector<std::string> uniform_steered_branches(const std::string &disassembly)
{
    const std::vector<Inst> insts = parse_disassembly(disassembly);
    // Holds pointers into insts, which is const and keeps its size from here on, so they stay good
    // for the whole function.
    std::map<std::string, const Inst *> defs;
    for (const Inst &i : insts)
        if (!i.result.empty()) defs[i.result] = &i;
    auto op_of = [&](const std::string &id) {
        auto it = defs.find(id);
        return it == defs.end() ? std::string() : it->second->op;
    };
    auto is_constant = [&](const std::string &id) {
        // Tests for a prefix, which takes in variants such as OpConstantTrue and
        // OpConstantComposite. Specialization constants count as constants because their values
        // are fixed when the pipeline is created, before any uniform is known.
        const std::string op = op_of(id);
        return op.rfind("OpConstant", 0) == 0 || op.rfind("OpSpecConstant", 0) == 0;
    };
    // A 32-bit scalar or vector type.
    auto width32 = [&](const std::string &type) {
        // For a vector the component type decides, so an ivec4 passes and a dvec2 does not. An
        // unknown type id gives null and counts as not 32-bit.
        const Inst *t = defs.count(type) ? defs.at(type) : nullptr;
        if (t && t->op == "OpTypeVector") t = defs.count(t->args[0]) ? defs.at(t->args[0]) : nullptr;
        return t && (t->op == "OpTypeBool" || ((t->op == "OpTypeInt" || t->op == "OpTypeFloat") && t->args[0] == "32"));
    };
    // Pointers into a uniform or push block at a constant offset; function variables and their stores.
    std::set<std::string> constant_ptr, function_var;
    // Maps a pointer to the ids of all values stored through it anywhere in the module, without
    // regard to order or control flow.
    std::map<std::string, std::vector<std::string>> stored;
    // One pass in module order is enough, since a pointer is defined before an access chain uses
    // it. A chain built on another chain also qualifies, because the first one is already in
    // constant_ptr by then.
    for (const Inst &i : insts) {
        if (i.op == "OpVariable" && i.args.size() >= 2) {
            if (i.args[1] == "Uniform" || i.args[1] == "PushConstant") constant_ptr.insert(i.result);
            if (i.args[1] == "Function" || i.args[1] == "Private") function_var.insert(i.result);
        } else if ((i.op == "OpAccessChain" || i.op == "OpInBoundsAccessChain") && i.args.size() >= 2 &&
                   constant_ptr.count(i.args[1])) {
            // Arguments 0 and 1 of an access chain are its result type and base; the indices start
            // at 2. A single index that is not a constant disqualifies the pointer, even if that
            // index is itself read from a uniform.
            bool constant = true;
            for (size_t k = 2; k < i.args.size(); k++) constant = constant && is_constant(i.args[k]);
            if (constant) constant_ptr.insert(i.result);
        } else if (i.op == "OpStore" && i.args.size() >= 2) {
            stored[i.args[0]].push_back(i.args[1]);
        }
    }
    // Per value: computed from constants and uniforms alone (shrinks to its fixpoint from all),
    // and reading a uniform (grows).
    std::map<std::string, bool> alone, reads;
    // Starting from true is what lets loops count. A counter depends on its own increment: if both
    // began as false, each would keep the other false for good. Starting from true, they fall only
    // if something outside the cycle makes them.
    for (const Inst &i : insts)
        if (!i.result.empty()) alone[i.result] = true, reads[i.result] = false;
    // Repeats until a pass changes nothing. This ends, because alone only goes from true to false
    // and reads only from false to true, so each value changes at most twice.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Inst &i : insts) {
            // Types and constants keep their starting values. A constant is thus never a uniform
            // read, and take skips constants so they neither spoil nor add anything.
            if (i.result.empty() || i.op.rfind("OpType", 0) == 0 || is_constant(i.result)) continue;
            bool a = true, r = false;
            auto take = [&](const std::string &id) {
                if (is_constant(id)) return;
                a = a && alone[id];
                r = r || reads[id];
            };
            if (i.op == "OpLoad") {
                // Three kinds of load: from a constant place in a block, which counts if it is 32
                // bits wide; from a function variable, which is as good as all the values stored
                // into it together; and from anywhere else, such as a shader input or a block at a
                // computed index, which does not count. A load through an access chain into a
                // function variable is in the last group too.
                const std::string &ptr = i.args.at(1);
                if (constant_ptr.count(ptr)) {
                    a = width32(i.args[0]);
                    r = true;
                } else if (function_var.count(ptr) && stored.count(ptr)) {
                    for (const std::string &v : stored[ptr]) take(v);
                } else {
                    a = false;
                }
            } else if (i.op == "OpPhi") {
                // After the result type, OpPhi lists pairs of value and predecessor block. The
                // step of 2 takes only the values; the block labels count as not alone and would
                // spoil each phi.
                for (size_t k = 1; k < i.args.size(); k += 2) take(i.args[k]);
            } else if (i.op == "OpVariable" || i.op == "OpFunctionCall" || i.op == "OpFunctionParameter" ||
                       i.op == "OpAccessChain" || i.op == "OpInBoundsAccessChain" || i.op == "OpUndef" ||
                       i.op == "OpFunction" || i.op == "OpLabel" || i.op == "OpExtInstImport" ||
                       i.op.find("Image") != std::string::npos) {
                // Results that are not traced further: calls, parameters, pointers, undefined
                // values and anything that touches an image. Here the value depends on more than
                // uniforms, or is not followed far enough to tell.
                a = false;
            } else {
                // Starts at 1 to pass over the result type, and takes only ids, so literal
                // operands are ignored. The id of an extended instruction set, the first operand
                // of OpExtInst, is left out because it is marked as not alone and would disqualify
                // functions such as min or floor.
                for (size_t k = 1; k < i.args.size(); k++)
                    if (i.args[k][0] == '%' && op_of(i.args[k]) != "OpExtInstImport") take(i.args[k]);
            }
            if (a != alone[i.result] || r != reads[i.result]) {
                alone[i.result] = a, reads[i.result] = r;
                changed = true;
            }
        }
    }
    std::vector<std::string> out;
    // Both conditions are needed. A branch on constants alone has alone set but reads no uniform,
    // and a branch that mixes a uniform with a shader input reads one but is not alone; neither is
    // listed. The first argument is the condition or selector, and ids come out in module order.
    for (const Inst &i : insts)
        if ((i.op == "OpBranchConditional" || i.op == "OpSwitch") && !i.args.empty() && alone[i.args[0]] &&
            reads[i.args[0]])
            out.push_back(i.args[0]);
    return out;
}

// The check on hand-written modules: a branch on a push-constant word, and a loop bounded by a
// uniform count, are found; the same read at an index known only when the program runs is not.
TEST(ShaderModules, UniformSteeredBranchReader)
{
    // Declarations shared by both texts: a push block of two ints, and the constants used to index
    // it. Ids have names here for readability; the function treats them as plain strings.
    const char *head = R"(
         %int = OpTypeInt 32 1
        %bool = OpTypeBool
       %int_0 = OpConstant %int 0
       %int_1 = OpConstant %int 1
        %blk = OpTypeStruct %int %int
        %ptr = OpTypePointer PushConstant %blk
        %pint = OpTypePointer PushConstant %int
        %fint = OpTypePointer Function %int
          %pc = OpVariable %ptr PushConstant
)";
    const std::string steered = std::string(head) + R"(
          %a = OpAccessChain %pint %pc %int_1
          %v = OpLoad %int %a
          %c = OpINotEqual %bool %v %int_0
               OpBranchConditional %c %l1 %l2
          %i = OpVariable %fint Function
               OpStore %i %int_0
         %iv = OpLoad %int %i
         %in = OpIAdd %int %iv %int_1
               OpStore %i %in
         %lc = OpSLessThan %bool %iv %v
               OpBranchConditional %lc %l3 %l4
         %cc = OpSLessThan %bool %iv %int_1
               OpBranchConditional %cc %l5 %l6
)";
    // %v is a push word at constant index 1, so %c is found. %i receives %int_0 and its own
    // increment %in, which stay alone, and comparing %iv with %v in %lc adds the uniform read. %cc
    // compares the same counter with a constant, so it reads no uniform and is not in the list.
    EXPECT_EQ(uniform_steered_branches(steered), (std::vector<std::string>{"%c", "%lc"}));
    const std::string dynamic = std::string(head) + R"(
         %za = OpAccessChain %pint %pc %int_0
          %z = OpLoad %int %za
          %k = OpIAdd %int %z %int_1
          %a = OpAccessChain %pint %pc %k
          %v = OpLoad %int %a
          %c = OpINotEqual %bool %v %int_0
               OpBranchConditional %c %l1 %l2
)";
    // %k is itself computed from a push word, but it is not a constant, so the chain %a does not
    // count as a constant place. The load %v is then not alone, and neither is %c.
    EXPECT_TRUE(uniform_steered_branches(dynamic).empty());
}

// The terrain cache's vertex programs steer no branch by uniform values alone, so lavapipe
// compiles each once, with its pipeline, and not again at each bind of a present.
TEST(ShaderModules, TerrainProgramsBranchOnNoUniformAlone)
{
    for (const char *vert : {"terrain.vert", "terrain_anim.vert", "terrain_near.vert"}) {
        SCOPED_TRACE(vert);
        RunResult run = test_run({TD_SPIRV_DIS, "--raw-id", module_path(vert)}, test_home());
        // Fatal, because text without instructions has no branches, and a failed disassembly would
        // otherwise look like a pass.
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const std::vector<std::string> steered = uniform_steered_branches(run.output);
        // Collects the condition ids for the failure message, so the branches can be looked up in
        // the module's --raw-id disassembly.
        std::string ids;
        for (const std::string &id : steered) ids += " " + id;
        EXPECT_TRUE(steered.empty()) << steered.size() << " branches:" << ids;
    }
}

} // namespace
