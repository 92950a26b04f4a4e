// tools/imgui-table-gen: writes the mods' ImGui table from its slot list (core/mods/mod_imgui_list.h):
// the host entries and the table record, the table's figures, and the SDK's tindrel_imgui_table.h
// and tindrel_imgui_macros.h, whose committed copies it checks.
//   imgui-table-gen LIST OUT_DIR SDK_DIR    write OUT_DIR/{mod_imgui_entries.inc,mod_imgui_figures.h};
//                                           exit 1 when SDK_DIR's two headers differ from the list's
//   imgui-table-gen LIST --write SDK_DIR    write the two SDK headers anew (after a change of the list)
#include "core/host/base/sha256.h"
#include <imgui.h>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Turns the slot list into four generated texts. parse_list reads the rows into Slot records in
// list order, and that order becomes the member order of the table on both sides, so moving a row
// moves a slot. main hashes the normalized rows into a fingerprint, which goes into both the SDK
// table header and the host's figures. It renders the SDK headers first, then either writes them
// or compares them with the copies on disk. The host files are written only when both copies
// match.
struct Slot {
    std::string result, name, params, call, vform, wflags, pair;
    std::string row; // whitespace collapsed, the fingerprint's input
};

// Splits at commas outside parentheses and square brackets, so "int, (float a, int b), f(a, b)"
// gives three fields. Quotes, braces and angle brackets do not shield a comma. The last piece is
// pushed even when empty, so the result has at least one element.
static std::vector<std::string> split_top(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : s) {
        if (c == '(' || c == '[') depth++;
        if (c == ')' || c == ']') depth--;
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    for (std::string &f : out) {
        // A blank field has no first character to find and becomes the empty string; b is used
        // only when a is a real position.
        size_t a = f.find_first_not_of(" \t"), b = f.find_last_not_of(" \t");
        f = a == std::string::npos ? "" : f.substr(a, b - a + 1);
    }
    return out;
}

// Turns each run of whitespace into one space and drops it at both ends. Realigning columns in the
// list therefore leaves the fingerprint alone, but adding a space where there was none changes it.
static std::string collapse(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (isspace((unsigned char)c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

static bool read_file(const std::string &path, std::string &out)
{
    // Binary mode keeps line endings as they are, so the comparison in main is byte for byte.
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

static bool write_file(const std::string &path, const std::string &text)
{
    // The text goes to a neighbouring file that is then renamed over the target, so a failed write
    // leaves the old contents in place.
    const std::string tmp = path + ".tmp";
    {
        // The enclosing block ends the stream's life, flushing and closing the file before the
        // rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f || !(f << text)) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

static bool parse_list(const std::string &path, std::vector<Slot> &slots)
{
    std::string text;
    if (!read_file(path, text)) {
        fprintf(stderr, "imgui-table-gen: cannot read %s\n", path.c_str());
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        line_no++;
        const std::string row = collapse(line);
        // A match at position 0 means the line starts with the macro name. Indentation is already
        // gone, and other lines, such as comments, are skipped. A row must therefore fit on one
        // line.
        if (row.rfind("TD_IMGUI_SLOT(", 0) != 0) continue;
        if (row.back() != ')') {
            fprintf(stderr, "%s:%d: a row ends with its closing parenthesis\n", path.c_str(), line_no);
            return false;
        }
        // The prefix is 14 characters long; together with the closing parenthesis that makes the
        // 15 taken off the length.
        const std::vector<std::string> f = split_top(row.substr(14, row.size() - 15));
        // The field count is tested first because the later tests index f[2]. They also guarantee
        // that params holds at least "()", which params_of relies on when it strips two
        // characters.
        if (f.size() != 7 || f[2].empty() || f[2].front() != '(' || f[2].back() != ')') {
            fprintf(stderr, "%s:%d: a row has seven fields, the third in parentheses\n", path.c_str(), line_no);
            return false;
        }
        slots.push_back(Slot{f[0], f[1], f[2], f[3], f[4], f[5], f[6], row});
    }
    // A list without rows is an error, so a wrong input file cannot produce an empty table.
    if (slots.empty()) {
        fprintf(stderr, "imgui-table-gen: %s has no rows\n", path.c_str());
        return false;
    }
    return true;
}

// The name a C parameter declares: "float v[2]" -> v, "bool (*getter)(void*, int)" -> getter.
static std::string param_name(const std::string &decl)
{
    const size_t star = decl.find("(*");
    // A function pointer has its name in the middle, so it is handled before the general case. In
    // "bool (*getter)(void*, int)" the "(*" is at 5 and the next ")" at 13, which leaves the 6
    // characters from 7 on.
    if (star != std::string::npos) return decl.substr(star + 2, decl.find(')', star) - star - 2);
    // Cuts off an array suffix; without a bracket find gives npos and the whole declaration stays.
    std::string d = decl.substr(0, decl.find('['));
    while (!d.empty() && d.back() == ' ') d.pop_back();
    // Walks back over identifier characters from the end: "float v" stops at the space and yields
    // "v".
    size_t b = d.size();
    while (b > 0 && (isalnum((unsigned char)d[b - 1]) || d[b - 1] == '_')) b--;
    return d.substr(b);
}

static std::vector<std::string> params_of(const Slot &s)
{
    // Drops the outer parentheses that parse_list has checked.
    const std::string inner = s.params.substr(1, s.params.size() - 2);
    // Without this test split_top would report one empty parameter for "()". A row without
    // parameters is written "()", since "(void)" would count as one.
    if (collapse(inner).empty()) return {};
    return split_top(inner);
}

static std::string upper(std::string s)
{
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// "OPEN(window)" -> kind OPEN, args {window}.
static void pair_parts(const std::string &pair, std::string &kind, std::vector<std::string> &args)
{
    kind.clear();
    args.clear();
    const size_t p = pair.find('(');
    // With no parenthesis the kind stays empty, which lets host_entries tell "-" and malformed
    // fields from real pairs.
    if (p == std::string::npos) return;
    kind = pair.substr(0, p);
    // Takes the last character to be the closing parenthesis. As split_top returns at least one
    // element, pa[0] exists whenever a kind was found.
    args = split_top(pair.substr(p + 1, pair.size() - p - 2));
}

static void hex_bytes(std::string &out, const uint8_t *b, int n)
{
    // The longest piece, such as ", 0xff", needs six characters and the terminator.
    char buf[8];
    for (int i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%s0x%02x", i ? ", " : "", b[i]);
        out += buf;
    }
}

// Writes one wrapper function a slot, then the record type, its initializer and the name list.
// Each wrapper runs its refusals first (section, arguments, pairing) and returns a zero value from
// them. Only then does it count the call, adjust flags, call ImGui and record an opened pair. On
// false, out holds partial text that the caller must drop.
static bool host_entries(const std::vector<Slot> &slots, std::string &out)
{
    out = "// Generated by tools/imgui-table-gen from core/mods/mod_imgui_list.h; included by mod_imgui_table.cpp.\n";
    for (const Slot &s : slots) {
        const bool is_void = s.result == "void";
        // The same return expression serves void entries too, as C++ lets a void function return a
        // void expression.
        const std::string zero = "td_imgui_zero<" + s.result + ">()";
        const std::vector<std::string> ps = params_of(s);
        const bool variadic = !ps.empty() && ps.back() == "...";
        // The arguments ImGui asserts on are checked first: an overload of td_imgui_args_ok for
        // the entry's tag (mod_imgui_table.cpp), else the catch-all that accepts everything.
        std::string args = "(struct t_" + s.name + " *)nullptr, \"" + s.name + "\"";
        // For a variadic row the bound stops one short, because "..." has no name to pass on.
        for (size_t i = 0; i + (variadic ? 1 : 0) < ps.size(); i++) args += ", " + param_name(ps[i]);
        out += "struct t_" + s.name + ";\n";
        out += "static " + s.result + " e_" + s.name + s.params + "\n{\n";
        out += "    if (!mod_ui_in_section()) {\n        mod_ui_report_dropped_call(\"" + s.name + "\");\n        return " +
               zero + ";\n    }\n";
        out += "    if (!td_imgui_args_ok(" + args + ")) return " + zero + ";\n";
        std::string kind;
        std::vector<std::string> pa;
        pair_parts(s.pair, kind, pa);
        // The close is checked ahead of the ImGui call, so a refused one never reaches it. The
        // count is pasted as source text: CLOSE_N(color, count) passes the wrapper's own count
        // parameter, while CLOSE(color) passes 1.
        if (kind == "CLOSE" || kind == "CLOSE_N") {
            const std::string count = kind == "CLOSE_N" && pa.size() == 2 ? pa[1] : "1";
            out += "    if (!mod_imgui_pair_close(MOD_IMGUI_PAIR_" + upper(pa[0]) + ", " + count + ", \"" + s.name +
                   "\")) return " + zero + ";\n";
        } else if (!kind.empty()) {
            // Room is asked for before the call, since the opening is recorded only after it, when
            // a refusal would come too late.
            out += "    if (!mod_imgui_pair_room(\"" + s.name + "\")) return " + zero + ";\n";
        } else if (s.pair != "-") {
            fprintf(stderr, "imgui-table-gen: %s: unknown pair field %s\n", s.name.c_str(), s.pair.c_str());
            return false;
        }
        // Placed after the refusals, so only calls that go through are counted.
        out += "    mod_ui_count_call();\n";
        if (s.wflags != "-") {
            // The field is a zero-based parameter index: 2 picks flags in "(const char* name,
            // bool* p_open, ImGuiWindowFlags flags)". A negative number becomes huge in the cast
            // and fails the range test below.
            const size_t i = (size_t)atoi(s.wflags.c_str());
            if (i >= ps.size()) {
                fprintf(stderr, "imgui-table-gen: %s: window-flags index %s past its parameters\n", s.name.c_str(),
                        s.wflags.c_str());
                return false;
            }
            // Changes the wrapper's parameter in place, so the row's call expression must pass
            // that parameter by name for the flag to take effect.
            out += "    if (mod_ui_no_input()) " + param_name(ps[i]) + " |= ImGuiWindowFlags_NoInputs;\n";
        }
        if (variadic) {
            if (ps.size() < 2) {
                fprintf(stderr, "imgui-table-gen: %s: a variadic row needs a named parameter\n", s.name.c_str());
                return false;
            }
            // va_start takes the last named parameter, which is the one just before "...".
            out += "    va_list args;\n    va_start(args, " + param_name(ps[ps.size() - 2]) + ");\n";
        }
        // The call field is pasted in as an expression; the result is held in r because va_end and
        // the pair record still have to run before the return.
        out += std::string("    ") + (is_void ? "" : s.result + " r = ") + s.call + ";\n";
        if (variadic) out += "    va_end(args);\n";
        if (kind == "OPEN") out += "    mod_imgui_pair_open(MOD_IMGUI_PAIR_" + upper(pa[0]) + ");\n";
        // For calls that need their closing call only when they returned true. It reads r, so the
        // row must have a result.
        if (kind == "OPEN_IF") out += "    if (r) mod_imgui_pair_open(MOD_IMGUI_PAIR_" + upper(pa[0]) + ");\n";
        // Here pa[0] is the flags expression. With NoTreePushOnOpen set, ImGui pushes nothing even
        // for an open node, so no close is due.
        if (kind == "OPEN_TREE")
            out += "    if (r && !(" + pa[0] + " & ImGuiTreeNodeFlags_NoTreePushOnOpen)) mod_imgui_pair_open(MOD_IMGUI_PAIR_TREE);\n";
        if (!is_void) out += "    return r;\n";
        out += "}\n\n";
    }
    // The record, its positional initializer and the name list are separate passes over the same
    // vector; their orders must stay equal, or a slot would point at another slot's entry.
    out += "struct ModImGuiTableRecord {\n";
    for (const Slot &s : slots) out += "    " + s.result + " (*" + s.name + ")" + s.params + ";\n";
    out += "};\n\nstatic constexpr ModImGuiTableRecord s_table = {\n";
    for (const Slot &s : slots) out += "    e_" + s.name + ",\n";
    out += "};\n\nstatic constexpr const char *const s_slot_names[] = {\n";
    for (const Slot &s : slots) out += "    \"" + s.name + "\",\n";
    out += "};\n";
    return true;
}

static std::string sdk_header(const std::vector<Slot> &slots, const uint8_t fingerprint[32])
{
    std::string out =
        "/* tindrel_imgui_table.h: the host's ImGui table as a mod sees it, one member a slot in slot\n"
        " * order. Written by the build from the host's slot list (tools/imgui-table-gen); the build\n"
        " * refuses a copy that no longer matches the list, so never edit it by hand. */\n"
        "#ifndef TINDREL_IMGUI_TABLE_H\n#define TINDREL_IMGUI_TABLE_H\n#include \"tindrel_imgui_c.h\"\n\n";
    char buf[160];
    snprintf(buf, sizeof buf, "#define TINDREL_IMGUI_VERSION_NUM %du\n#define TINDREL_IMGUI_VERSION \"%s\"\n",
             IMGUI_VERSION_NUM, IMGUI_VERSION);
    out += buf;
    // A slot is one function pointer, counted as 8 bytes: 200 slots give 1600.
    snprintf(buf, sizeof buf, "#define TINDREL_IMGUI_SLOT_COUNT %zuu\n#define TINDREL_IMGUI_TABLE_BYTES %zuu\n",
             slots.size(), slots.size() * 8);
    out += buf;
    out += "#define TINDREL_IMGUI_FINGERPRINT \\\n    { ";
    // Four lines of eight bytes; all but the last end in a backslash, which keeps them inside the
    // macro.
    for (int row = 0; row < 4; row++) {
        hex_bytes(out, fingerprint + row * 8, 8);
        out += row < 3 ? ", \\\n      " : " }\n\n";
    }
    out += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\ntypedef struct ModImGuiTable {\n";
    // In C before C23 empty parentheses declare no prototype, so "()" is spelled "(void)" in this
    // header.
    for (const Slot &s : slots) out += "    " + s.result + " (*" + s.name + ")" + (s.params == "()" ? "(void)" : s.params) + ";\n";
    out += "} ModImGuiTable;\n\n#ifdef __cplusplus\n}\n#endif\n#endif\n";
    return out;
}

static std::string sdk_macros(const std::vector<Slot> &slots)
{
    std::string out =
        "/* tindrel_imgui_macros.h: short spellings of the ImGui table's calls, through the pointer that\n"
        " * tindrel_imgui.h declares: ImGui_Text(\"x %d\", x) calls tindrel_imgui->ImGui_Text. Written by the\n"
        " * build from the host's slot list with tindrel_imgui_table.h. */\n"
        "#ifndef TINDREL_IMGUI_MACROS_H\n#define TINDREL_IMGUI_MACROS_H\n#include \"tindrel_imgui.h\"\n\n";
    // The macros take no parameters, so variadic calls and taking the pointer both work. The
    // include comes ahead of them because a later declaration using one of these names would be
    // rewritten.
    for (const Slot &s : slots) out += "#define " + s.name + " (tindrel_imgui->" + s.name + ")\n";
    out += "\n#endif\n";
    return out;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: imgui-table-gen LIST OUT_DIR SDK_DIR | LIST --write SDK_DIR\n");
        return 2;
    }
    std::vector<Slot> slots;
    if (!parse_list(argv[1], slots)) return 1;
    Sha256Ctx ctx;
    sha256_init(&ctx);
    // Hashes whole rows, so a change to a call or pair field alters the fingerprint as much as a
    // signature does, and so does a new order. Comments between rows do not count. The newline
    // marks where each row ends.
    for (const Slot &s : slots) {
        sha256_update(&ctx, s.row.data(), s.row.size());
        sha256_update(&ctx, "\n", 1);
    }
    uint8_t fingerprint[32];
    sha256_final(&ctx, fingerprint);
    const std::string sdk_dir = argv[3];
    // Rendered before the mode is chosen, so writing and checking use the same text.
    const std::string files[2][2] = {{sdk_dir + "/tindrel_imgui_table.h", sdk_header(slots, fingerprint)},
                                     {sdk_dir + "/tindrel_imgui_macros.h", sdk_macros(slots)}};
    if (std::string(argv[2]) == "--write") {
        for (const auto &f : files)
            if (!write_file(f[0], f[1])) {
                fprintf(stderr, "imgui-table-gen: cannot write %s\n", f[0].c_str());
                return 1;
            }
        return 0;
    }
    std::string entries;
    // Runs before the comparison, so a bad row is reported first and nothing has been written yet.
    if (!host_entries(slots, entries)) return 1;
    std::string gen = "// Generated by tools/imgui-table-gen: the table's figures for the binder.\n#pragma once\n";
    char buf[160];
    snprintf(buf, sizeof buf, "enum { MOD_IMGUI_SLOT_COUNT = %zu, MOD_IMGUI_TABLE_BYTES = %zu };\n", slots.size(),
             slots.size() * 8);
    gen += buf;
    gen += "static constexpr unsigned char MOD_IMGUI_FINGERPRINT[32] = {";
    hex_bytes(gen, fingerprint, 32);
    gen += "};\n";
    const std::string out_dir = argv[2];
    for (const auto &f : files) {
        std::string committed;
        // An unreadable copy counts as a mismatch. Leaving here keeps the host files from moving
        // ahead of the headers that mods compile against.
        if (!read_file(f[0], committed) || committed != f[1]) {
            fprintf(stderr,
                    "imgui-table-gen: %s does not match the slot list %s (its slots, signatures or fingerprint "
                    "differ); after changing the list, write the SDK headers anew with: imgui-table-gen %s --write %s\n",
                    f[0].c_str(), argv[1], argv[1], sdk_dir.c_str());
            return 1;
        }
    }
    if (!write_file(out_dir + "/mod_imgui_entries.inc", entries) || !write_file(out_dir + "/mod_imgui_figures.h", gen)) {
        fprintf(stderr, "imgui-table-gen: cannot write into %s\n", out_dir.c_str());
        return 1;
    }
    return 0;
}
