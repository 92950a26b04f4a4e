// core/disc/recomp_stamps.h: the two texts that identify a built game module, both FNV-1a 64
// hashes: the codegen stamp ("fnv1a-<16 hex>-O2": recompiler, manifest, module sources and
// compiler) names a library entry's module folder; the rom stamp ("fnv1a:<16 hex>") names the
// game code the module was translated from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint64_t { RECOMP_FNV_BASIS = 0xcbf29ce484222325ull };

uint64_t recomp_fnv1a_bytes(const void *data, size_t n, uint64_t hash);
// Continues hash over the file's bytes; unchanged when the file cannot be opened.
uint64_t recomp_fnv1a_file(const std::string &path, uint64_t hash);
// Continues hash over a folder tree: every regular file in path order (component by
// component), its path relative to the folder ("/"-joined) then its bytes.
uint64_t recomp_fnv1a_dir(const std::string &folder, uint64_t hash);
// The codegen stamp of the program in exe_dir; empty when no recompiler is found or the
// compiler's version (or -march macros) query fails. The compiler's answers are cached in the
// "cache" folder under its file's path, size and modification time, so a start with a built
// module runs no compiler. With no compiler found, the bundled compiler's cached answer (same
// -march) still joins the stamp, with a warning: the folder of the module it built keeps its
// name.
std::string recomp_codegen_stamp(const std::string &exe_dir);
// The compiler's part of that stamp into *part: its answer, or with no compiler found the
// bundled compiler's cached answer ("" when none is on record; both logged as warnings). 0, or
// -1 when the compiler did not answer.
int recomp_compiler_answer(const std::string &exe_dir, std::string *part);
// The codegen stamp of the program in exe_dir with answer as the compiler's part; empty when
// no recompiler is found. A module folder holding its compiler's answer is checked with it:
// the folder's name comes back when the recompiler, manifest and sources are unchanged.
std::string recomp_codegen_stamp_for(const std::string &exe_dir, const std::string &answer);
// The file in a module's stamp folder that holds the answer of the compiler that built it.
inline constexpr char RECOMP_COMPILER_ANSWER_FILE[] = "compiler.txt";
// The running program's codegen stamp into buf (cut to size - 1). 0, or -1 when the stamp is
// empty (no recompiler found, or the compiler did not answer); buf is then untouched.
int recomp_codegen_stamp_text(char *buf, size_t size);
// The rom stamp of inputs/PSX.EXE then inputs/<name>.ovl for each overlay name in order.
std::string recomp_rom_stamp(const std::string &inputs, const std::vector<std::string> &overlays);
