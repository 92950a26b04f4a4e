// core/mods/mod_build.h: compiling source mods against the SDK beside the program, the build
// key that decides when to compile again, the stale compile before boot and the
// --compile-mods tool mode. Boot thread, or "tindrel-task" while the stale compile runs.
#pragma once
#include "core/host/base/containers.h"
#include "core/mods/mod_manifest.h"
#include "core/mods/mod_select.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The progress screen and the task runner the program hands the stale compile (the disc's
// task table has the same shapes). total <= 0 means no count.
typedef void (*ModsProgressFn)(const char *text, int done, int total);
typedef int (*ModsTaskJobFn)(void *user);
typedef int (*ModsRunTaskFn)(ModsTaskJobFn job, void *user);

// Sets where "sdk" and "recomp/tools" are looked up (null: the program's own folder) and the
// SDK folder "<dir>/sdk" that mods_sdk_dir returns.
void mods_set_program_dir(const char *program_dir);
// The SDK folder (set by mods_set_program_dir, else beside the program).
const char *mods_sdk_dir(void);
// 1 when "<sdk>/tindrel_mod_api.h" is a regular file.
int mods_sdk_present(const char *sdk_folder);

// The compiler into out: $TINDREL_MOD_CC when set and not empty, else
// "recomp/tools/bin/tindrel-cc" below the program folder when it exists, else $TINDREL_CC when
// set and not empty, else "". 0 when one was found, -1 otherwise.
int mod_find_compiler(char *out, size_t size);
// The ".c" files of "<mod>/src" (names of 3 characters or more, case-sensitive), as
// "<src>/<name>", sorted with strcmp. The count, or -1 when the folder cannot be opened.
int mod_list_sources(const char *mod_folder, std::vector<std::string> *out);
// The build key of the mod: SHA-256 over the api version, the compiler's version line, the
// SDK files, the sources' bytes and then src/'s ".h" files' bytes, as 64 lowercase hex digits.
// 0, or -1 when the mod has no sources (or one cannot be read; logged).
int mod_build_key(const char *mod_folder, const char *sdk_folder, char out[65]);
// A cheap change detector over the SDK files' times and sizes.
uint64_t mod_sdk_fingerprint(const char *sdk_folder);
// 1 when "<mod>/.build/<id>.so" exists and "<mod>/.build/<id>.hash" holds exactly key.
int mod_build_up_to_date(const char *mod_folder, const char *id, const char *key);
// Compiles the mod's sources and the SDK's tindrel_mod_abi.c into "<mod>/.build/<id>.so"
// (its path into out_object), the compiler's output into ".build/compile.log"; with write_hash
// the key goes to ".build/<id>.hash" after a successful compile, and a failed compile removes
// it. 0, or -1 (logged under "mods").
int mod_compile(const char *mod_folder, const char *id, const char *sdk_folder, const char *key,
                char *out_object, size_t out_size, int write_hash);

// A hot reload's compile into "<mod>/.build/<object_name>" (the running object stays
// mapped): no hash file is written or removed. 0, or -1 (logged under "mods").
int mod_compile_staged(const char *mod_folder, const char *id, const char *sdk_folder, const char *object_name,
                       char *out_object, size_t out_size);
// The missing-SDK warning, once per process.
void mods_warn_no_sdk(const char *sdk_folder);

// The queue of the stale compile.
struct ModCompileJob {
    std::vector<ModSelectionRow> rows;
    std::vector<std::string> keys;  // indexed like rows
    std::vector<uint32_t> queued;   // row indexes to compile
    std::string sdk_folder;
    ModsProgressFn progress;        // may be null
};
// Compiles every queued row (write-hash on), reporting "COMPILING MODS" (i, total) before each
// and (total, total) at the end. 0.
int mod_compile_all(ModCompileJob *job);

// Compiles the selected source mods (enabled or not) whose key changed, through run_task (or
// inline when it is null) behind progress. The number of stale mods queued.
int mods_compile_stale_before_boot(const ModsRequest *request, ModsProgressFn progress,
                                   ModsRunTaskFn run_task);
// --compile-mods: every mod of the folder with sources, up to date or compiled. The number of
// failed compiles, or -1 (no compiler, no mods folder, no SDK).
int mods_compile_only(const ModsRequest *request);

enum { MOD_BUILD_DECLARATIVE = 0, MOD_BUILD_OBJECT = 1 };
// The object a loading mod uses: builds a stale source mod, takes a cached or prebuilt object.
// MOD_BUILD_OBJECT with rec->object_path (and rec->build_key for source mods) set,
// MOD_BUILD_DECLARATIVE for a mod without sources or object, -1 when the mod is disabled
// (logged).
int mod_build_decide(ModRecord *rec);
