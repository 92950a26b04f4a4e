// core/mods/mod_build.cpp: the build key, the compiler's command and its cached products under
// "<mod>/.build", the stale compile and the tool mode.
#include "core/mods/mod_build.h"
#include "core/disc/disc_tasks.h"
#include "core/disc/recomp_toolchain.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/host/base/sha256.h"
#include "core/mods/mods_internal.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

// The SDK files that take part in the key, in this order; a missing one adds nothing.
static const char *const SDK_FILES[] = {
    "tindrel_mod_api.h",      "tindrel_mod_ui.h",      "tindrel_sdk_symbols.h", "tindrel_sdk_wrappers.h",
    "psx_runtime.h",          "tindrel_game_structs.h", "tindrel_mod_abi.c",    "tindrel_imgui.h",
    "tindrel_imgui_table.h",  "tindrel_imgui_macros.h", "tindrel_imgui_c.h",    "imconfig.h",
};
// This text only serves to measure the command in compile_into; the flags that run are spelled out
// again in its argument vector, so change both together.
static const char COMPILE_FLAGS[] = "-shared -fPIC -O2 -g -fno-strict-aliasing -Wall";

// Boot thread, or the task thread while the stale compile runs (nothing else then).
struct BuildState {
    char program_dir[MOD_PATH_BYTES];
    // The 8 extra bytes leave room for "/sdk" after the longest program folder.
    char sdk_dir[MOD_PATH_BYTES + 8];
    // Lets program_dir() resolve the folder on first use when nobody has set it.
    int program_dir_set;
    int sdk_warned; // the missing-SDK warning, once per process
    // The compiler's version line, probed once per compiler.
    char version_for[MOD_PATH_BYTES];
    char version_line[256];
    int version_probed;
    // The key's prefix (api, version line, SDK bytes) for one SDK folder and fingerprint.
    char prefix_sdk[MOD_PATH_BYTES];
    char prefix_version[256];
    uint64_t prefix_fingerprint;
    // A hash state that is still open: each mod's key continues from a copy, and this one is not
    // finalised.
    Sha256Ctx prefix;
    int prefix_valid;
};
static BuildState s_build;

// Takes the given folder, else the executable's, else the current one. The SDK folder is derived
// here as well, so the two change together.
void mods_set_program_dir(const char *program_dir)
{
    if (program_dir && *program_dir) {
        mods_copy(s_build.program_dir, sizeof s_build.program_dir, program_dir);
    } else if (paths_exe_dir(s_build.program_dir, sizeof s_build.program_dir) != 0) {
        mods_copy(s_build.program_dir, sizeof s_build.program_dir, ".");
    }
    snprintf(s_build.sdk_dir, sizeof s_build.sdk_dir, "%s/sdk", s_build.program_dir);
    s_build.program_dir_set = 1;
}

static const char *program_dir(void)
{
    if (!s_build.program_dir_set) mods_set_program_dir(nullptr);
    return s_build.program_dir;
}

const char *mods_sdk_dir(void)
{
    // Called for its effect: it fills sdk_dir when no program folder has been set yet.
    program_dir();
    return s_build.sdk_dir;
}

// One header stands for the whole SDK; the other files are not looked for.
int mods_sdk_present(const char *sdk_folder)
{
    return mods_is_file((std::string(sdk_folder) + "/tindrel_mod_api.h").c_str());
}

static void warn_no_sdk(const char *sdk_folder)
{
    // Several build paths can reach this in one start, and the latch keeps it to one message.
    if (s_build.sdk_warned) return;
    s_build.sdk_warned = 1;
    tindrel_logf(TD_LOG_WARN, MODS_TAG,
                 "no sdk/ next to the exe (%s): this build was packaged without the mod SDK — source mods are not compiled; a prebuilt .build/<id>.so still loads as-is",
                 sdk_folder);
}

int mod_find_compiler(char *out, size_t size)
{
    const char *mod_cc = mods_env(ENV_MOD_CC);
    // The environment's compiler wins over the search and is taken as given, without a check that
    // it exists.
    const std::string found = mod_cc ? std::string(mod_cc) : recomp_find_compiler(program_dir());
    mods_copy(out, size, found);
    // A path that does not fit with its terminator counts as no compiler, since the cut text would
    // name something else.
    return found.empty() || found.size() >= size ? -1 : 0;
}

// The first line of "<compiler> --version" (at most 255 characters; "" without a compiler).
static const char *compiler_version_line(const char *compiler)
{
    if (!*compiler) return "";
    // Keyed by the compiler's path, so the process is started once per compiler and not once per
    // mod.
    if (s_build.version_probed && !strcmp(s_build.version_for, compiler)) return s_build.version_line;
    std::string out;
    recomp_run_command({compiler, "--version"}, RECOMP_OUTPUT_CAPTURE, &out);
    // Stops at either line end, so a "\r\n" leaves no stray character in the key. Without a line
    // end, the whole output is the line.
    const size_t end = out.find_first_of("\r\n");
    mods_copy(s_build.version_line, sizeof s_build.version_line, out.substr(0, end));
    mods_copy(s_build.version_for, sizeof s_build.version_for, compiler);
    s_build.version_probed = 1;
    return s_build.version_line;
}

uint64_t mod_sdk_fingerprint(const char *sdk_folder)
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (const char *name : SDK_FILES) {
        const fs::path p = fs::path(sdk_folder) / name;
        std::error_code ec1, ec2;
        const auto when = fs::last_write_time(p, ec1);
        const auto size = fs::file_size(p, ec2);
        if (!ec1 && !ec2) {
            const int64_t secs =
                std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
            // Whole seconds and the size become one number: 2 seconds and 10 bytes give 2000016.
            h ^= (uint64_t)secs * 1000003ull + (uint64_t)size;
        }
        // Runs for a missing file too, so the position in SDK_FILES counts and the same time and
        // size under another name give another result.
        h *= 0x100000001b3ull;
    }
    return h;
}

// Absorbs the file's bytes. 0, or -1 when it cannot be read.
static int hash_file(Sha256Ctx *ctx, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) sha256_update(ctx, buf, got);
    // fread returns 0 both at the end and on an error; only ferror tells them apart. Bytes
    // absorbed before an error stay in ctx, so a caller that needs the whole file must drop it.
    const int bad = ferror(f);
    fclose(f);
    return bad ? -1 : 0;
}

// The part of the key that all mods share. It is rebuilt when the SDK folder, the compiler's
// version line or the fingerprint changes. The result points into s_build and must be copied
// before more is absorbed.
static const Sha256Ctx *key_prefix(const char *sdk_folder)
{
    char compiler[MOD_PATH_BYTES];
    // The result is not checked: without a compiler the version line is empty and the key is made
    // without it.
    mod_find_compiler(compiler, sizeof compiler);
    const char *version = compiler_version_line(compiler);
    const uint64_t fingerprint = mod_sdk_fingerprint(sdk_folder);
    if (s_build.prefix_valid && !strcmp(s_build.prefix_sdk, sdk_folder) &&
        !strcmp(s_build.prefix_version, version) && s_build.prefix_fingerprint == fingerprint)
        return &s_build.prefix;
    Sha256Ctx *ctx = &s_build.prefix;
    sha256_init(ctx);
    // Four bytes with the version in the first, so raising the API version makes each mod's cached
    // object stale.
    const uint8_t api[4] = {MOD_API_VERSION & 0xff, 0, 0, 0};
    sha256_update(ctx, api, sizeof api);
    sha256_update(ctx, version, strlen(version));
    for (const char *name : SDK_FILES) hash_file(ctx, (std::string(sdk_folder) + "/" + name).c_str());
    mods_copy(s_build.prefix_sdk, sizeof s_build.prefix_sdk, sdk_folder);
    mods_copy(s_build.prefix_version, sizeof s_build.prefix_version, version);
    s_build.prefix_fingerprint = fingerprint;
    // Set last, once the prefix and the three values it is compared by are all in place.
    s_build.prefix_valid = 1;
    return ctx;
}

// The files of "<mod>/src" ending in suffix, sorted. The count, or -1 without the folder.
static int list_src(const char *mod_folder, const char *suffix, std::vector<std::string> *out)
{
    const std::string src = std::string(mod_folder) + "/src";
    std::error_code ec;
    fs::directory_iterator it(src, ec), end;
    if (ec) return -1;
    std::vector<std::string> found;
    const size_t suffix_len = strlen(suffix);
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // At least three characters means a name before the two-character suffix: "a.c" passes,
        // ".c" does not. It also keeps the subtraction from going below zero.
        if (name.size() < 3 || name.compare(name.size() - suffix_len, suffix_len, suffix) != 0) continue;
        const std::string path = src + "/" + name;
        if (!mods_is_file(path.c_str())) continue;
        found.push_back(path);
    }
    // The file system lists entries in no fixed order, while the key depends on the order in which
    // files are hashed.
    std::sort(found.begin(), found.end(),
              [](const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    // Appended and not assigned: mod_build_key collects the headers behind the sources in the same
    // list.
    out->insert(out->end(), found.begin(), found.end());
    return (int)found.size();
}

int mod_list_sources(const char *mod_folder, std::vector<std::string> *out)
{
    return list_src(mod_folder, ".c", out);
}

// Continues the shared prefix with the bytes of the mod's sources, then its headers, and writes 64
// hex digits. Any failure after the first line leaves out as an empty string.
int mod_build_key(const char *mod_folder, const char *sdk_folder, char out[65])
{
    out[0] = '\0';
    std::vector<std::string> files;
    // Covers both a missing src folder (-1) and one without ".c" files (0); headers alone do not
    // make a build.
    if (mod_list_sources(mod_folder, &files) <= 0) return -1;
    list_src(mod_folder, ".h", &files);
    // A copy by value: absorbing this mod's files and finalising must not touch the cached prefix
    // the next mod starts from.
    Sha256Ctx ctx = *key_prefix(sdk_folder);
    for (const std::string &f : files) {
        if (hash_file(&ctx, f.c_str()) != 0) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: cannot read %s", mod_folder, f.c_str());
            return -1;
        }
    }
    uint8_t digest[32];
    sha256_final(&ctx, digest);
    sha256_hex(digest, out);
    return 0;
}

// Needs both the object and a matching hash file, so deleting the hash is enough to force a
// compile.
int mod_build_up_to_date(const char *mod_folder, const char *id, const char *key)
{
    const std::string base = std::string(mod_folder) + "/.build/" + id;
    return mods_is_file((base + ".so").c_str()) && mods_hash_file_matches((base + ".hash").c_str(), key);
}

// A path as one line of a response file: quoted, with '"' and '\' escaped.
static std::string rsp_quote(const std::string &path)
{
    std::string q = "\"";
    for (char c : path) {
        // Example: a"b becomes "a\"b", so the quote inside does not end the path.
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"\n";
}

static std::string absolute(const std::string &path)
{
    std::error_code ec;
    // Works on the text alone after making it absolute: /m/x/../y becomes /m/y. On an error the
    // path is used as given.
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

// A quit stopped the build (or came before it): no failure of the mod's, so no disable and the
// last compile's log stays.
static void log_interrupted(const char *id)
{
    tindrel_logf(TD_LOG_WARN, MODS_TAG,
                 "%s: build interrupted by the quit — not disabled; it compiles again at the next start", id);
}

// Compiles into object_name below ".build" ("<id>.so" when null).
static int compile_into(const char *mod_folder, const char *id, const char *sdk_folder, const char *key,
                        const char *object_name, char *out_object, size_t out_size, int write_hash)
{
    // Absolute, so that the paths in the response file and on the command line do not depend on
    // the folder the compiler runs in.
    const std::string folder = absolute(mod_folder), sdk = absolute(sdk_folder);
    std::vector<std::string> sources;
    if (mod_list_sources(folder.c_str(), &sources) <= 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: no .c sources in src/", id);
        return -1;
    }
    char compiler[MOD_PATH_BYTES];
    if (mod_find_compiler(compiler, sizeof compiler) != 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "%s: no compiler — expected the bundled toolchain at recomp/tools/ next to the exe, or set TINDREL_MOD_CC",
                     id);
        return -1;
    }
    const std::string build = folder + "/.build";
    const std::string object = build + "/" + (object_name ? std::string(object_name) : std::string(id) + ".so");
    const std::string hash = build + "/" + id + ".hash";
    const std::string rsp = build + "/sources.rsp", log = build + "/compile.log";
    std::error_code ec;
    // The error is not looked at here; a folder that could not be made shows up when the response
    // file cannot be opened.
    fs::create_directories(build, ec);
    FILE *f = fopen(rsp.c_str(), "wb");
    bool ok = f != nullptr;
    // Runs one step past the sources to add the SDK's tindrel_mod_abi.c, which is built into each
    // mod. With two sources, steps 0 and 1 write them and step 2 writes the SDK file.
    for (size_t i = 0; ok && i <= sources.size(); i++) {
        const std::string line = rsp_quote(i < sources.size() ? sources[i] : sdk + "/tindrel_mod_abi.c");
        ok = fwrite(line.data(), 1, line.size(), f) == line.size();
    }
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    if (f && fclose(f) != 0) ok = false;
    if (!ok) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: cannot write %s", id, rsp.c_str());
        return -1;
    }
    // The command as the one text a shell would have seen; its argument vector is what runs.
    const int command_len = snprintf(nullptr, 0, "\"%s\" %s -I\"%s\" -o \"%s\" @\"%s\"", compiler,
                                     COMPILE_FLAGS, sdk.c_str(), object.c_str(), rsp.c_str());
    // The sources sit in the response file, so their number does not lengthen the command; only
    // the folder and compiler paths do.
    if (command_len > 8191) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: compile command too long (%d bytes) — disabled", id,
                     command_len);
        return -1;
    }
    // Asked right before the compiler starts, so a quit does not have to wait for another compile.
    if (disc_tasks_stop_due()) {
        log_interrupted(id);
        return -1;
    }
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: compiling %d source file%s", id, (int)sources.size(),
                 sources.size() == 1 ? "" : "s");
    // Linked beside the object and renamed over it once the compile succeeded: a compiler that
    // outlives the program (its linker, say) never writes the object a later start loads.
    const std::string partial = object + ".partial";
    const std::vector<std::string> argv = {compiler, "-shared", "-fPIC", "-O2", "-g",
                                           "-fno-strict-aliasing", "-Wall", "-I" + sdk, "-o", partial,
                                           "@" + rsp};
    std::string output;
    const int rc = recomp_run_command(argv, RECOMP_OUTPUT_CAPTURE, &output);
    // Done before the reasons are told apart, so neither an interrupted nor a failed compile
    // leaves its partial file.
    if (rc != 0) remove(partial.c_str());
    // A compiler stopped by the quit also returns nonzero; this must be tested before the log is
    // replaced and the hash removed, or the mod would look broken.
    if (rc != 0 && disc_tasks_stop_due()) {
        log_interrupted(id);
        return -1;
    }
    // Written after a success as well, so warnings can be read there. Failing to open it does not
    // fail the build.
    if (FILE *lf = fopen(log.c_str(), "wb")) {
        fwrite(output.data(), 1, output.size(), lf);
        fclose(lf);
    }
    if (rc != 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: compile failed (see %s/compile.log) — disabled", id,
                     build.c_str());
        // Keeps an older object from passing as up to date until a compile succeeds again. A
        // staged compile leaves the hash alone, since it did not touch "<id>.so".
        if (!object_name) remove(hash.c_str());
        return -1;
    }
    // Both names are in ".build", so the move stays within one file system and needs no copy.
    if (rename(partial.c_str(), object.c_str()) != 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: cannot move %s to %s: %s — disabled", id, partial.c_str(),
                     object.c_str(), strerror(errno));
        remove(partial.c_str());
        if (!object_name) remove(hash.c_str());
        return -1;
    }
    // Must follow the rename: the other way round, a stop in between would pair the new hash with
    // the old object. If the write fails the object is still used, and without a matching hash it
    // is compiled again next time.
    if (write_hash && mods_write_hash_file(hash.c_str(), key) != 0)
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: cannot write %s", id, hash.c_str());
    if (out_object) mods_copy(out_object, out_size, object);
    return 0;
}

int mod_compile(const char *mod_folder, const char *id, const char *sdk_folder, const char *key,
                char *out_object, size_t out_size, int write_hash)
{
    return compile_into(mod_folder, id, sdk_folder, key, nullptr, out_object, out_size, write_hash);
}

// Builds under another object name with an empty key and writes no hash, so the regular object and
// its hash stay as they were. The response file and compile.log are shared with the regular
// compile.
int mod_compile_staged(const char *mod_folder, const char *id, const char *sdk_folder, const char *object_name,
                       char *out_object, size_t out_size)
{
    return compile_into(mod_folder, id, sdk_folder, "", object_name, out_object, out_size, 0);
}

void mods_warn_no_sdk(const char *sdk_folder) { warn_no_sdk(sdk_folder); }

// Compiles one mod after the other. A failed mod does not stop the rest and is not reported in the
// result; mod_build_decide meets it again at boot.
int mod_compile_all(ModCompileJob *job)
{
    const int total = (int)job->queued.size();
    for (int i = 0; i < total; i++) {
        // Reports how many are finished before this one: three mods give 0, 1 and 2, and the call
        // after the loop gives 3 of 3.
        if (job->progress) job->progress("COMPILING MODS", i, total);
        // An index into rows and keys alike, which is why the two must keep the same length and
        // order.
        const uint32_t r = job->queued[i];
        mod_compile(job->rows[r].folder, job->rows[r].id, job->sdk_folder.c_str(), job->keys[r].c_str(),
                    nullptr, 0, 1);
    }
    if (job->progress) job->progress("COMPILING MODS", total, total);
    return 0;
}

// Gives mod_compile_all the signature the task runner takes.
static int compile_job(void *user)
{
    return mod_compile_all((ModCompileJob *)user);
}

static int has_src(const char *folder)
{
    return mods_is_dir((std::string(folder) + "/src").c_str());
}

// Compiles the selected mods whose key no longer matches, ahead of the boot. Returns how many were
// queued, not how many succeeded; a missing compiler, mods folder or SDK gives 0, and
// mod_build_decide settles those mods later.
int mods_compile_stale_before_boot(const ModsRequest *request, ModsProgressFn progress,
                                   ModsRunTaskFn run_task)
{
    mods_set_program_dir(request ? request->program_dir : nullptr);
    char compiler[MOD_PATH_BYTES], dir[MOD_PATH_BYTES];
    if (mod_find_compiler(compiler, sizeof compiler) != 0) return 0;
    if (mods_dir(request, dir, sizeof dir) != 0) return 0;
    ModVec rows;
    mod_vec_init(&rows, sizeof(ModSelectionRow), 16, nullptr, 0);
    mods_select_quietly(request, dir, &rows);
    ModCompileJob job;
    job.progress = progress;
    job.sdk_folder = mods_sdk_dir();
    for (size_t i = 0; i < mod_vec_count(&rows); i++)
        job.rows.push_back(*(const ModSelectionRow *)mod_vec_get(&rows, i));
    mod_vec_free(&rows);
    if (job.rows.empty()) return 0;
    if (!mods_sdk_present(job.sdk_folder.c_str())) {
        // Looks for one selected mod with sources before warning: binary and declarative mods do
        // not need the SDK.
        for (const ModSelectionRow &r : job.rows)
            if (has_src(r.folder)) {
                warn_no_sdk(job.sdk_folder.c_str());
                break;
            }
        return 0;
    }
    // Parallel to rows; a mod that is skipped below keeps an empty key and is not queued.
    job.keys.resize(job.rows.size());
    for (size_t i = 0; i < job.rows.size(); i++) {
        const ModSelectionRow &r = job.rows[i];
        char key[65];
        if (!has_src(r.folder) || mod_build_key(r.folder, job.sdk_folder.c_str(), key) != 0) continue;
        job.keys[i] = key;
        if (!mod_build_up_to_date(r.folder, r.id, key)) job.queued.push_back((uint32_t)i);
    }
    const int queued = (int)job.queued.size();
    if (!queued) return 0;
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "%d mod%s stale — compiling before boot", queued,
                 queued == 1 ? "" : "s");
    // The job lives on this stack frame, so the runner must return only after the task has
    // finished.
    if (run_task) run_task(compile_job, &job);
    else mod_compile_all(&job);
    return queued;
}

// Tool mode: goes through all mods the scan finds, not just the selected ones. Returns the number
// of failed compiles, 0 also when there is nothing to do, or -1 when the compiler, folder or SDK
// is missing.
int mods_compile_only(const ModsRequest *request)
{
    mods_set_program_dir(request ? request->program_dir : nullptr);
    char compiler[MOD_PATH_BYTES], dir[MOD_PATH_BYTES];
    if (mod_find_compiler(compiler, sizeof compiler) != 0) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG,
                     "--compile-mods: no compiler — expected the bundled toolchain at recomp/tools/ next to the exe, or set TINDREL_MOD_CC");
        return -1;
    }
    if (mods_dir(request, dir, sizeof dir) != 0) {
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "--compile-mods: no mods dir resolvable");
        return -1;
    }
    ModVec ids;
    mod_vec_init(&ids, sizeof(ModId), 16, nullptr, 0);
    mods_scan(dir, request ? request->game_id : nullptr, &ids);
    std::vector<std::string> sorted;
    for (size_t i = 0; i < mod_vec_count(&ids); i++) sorted.push_back(((const ModId *)mod_vec_get(&ids, i))->id);
    mod_vec_free(&ids);
    // Sorted by bytes, so the order of compiles and messages does not hang on the folder listing.
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string &a, const std::string &b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    if (sorted.empty()) {
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "--compile-mods: nothing to compile in %s", dir);
        return 0;
    }
    const char *sdk = mods_sdk_dir();
    if (!mods_sdk_present(sdk)) {
        warn_no_sdk(sdk);
        tindrel_logf(TD_LOG_ERROR, MODS_TAG, "--compile-mods: no SDK at %s", sdk);
        return -1;
    }
    int compiled = 0, up_to_date = 0, failed = 0;
    for (const std::string &id : sorted) {
        ModSelectionRow row = {};
        mod_locate(dir, id.c_str(), &row);
        // Mods without sources are in none of the three counts.
        if (!has_src(row.folder)) continue;
        char key[65];
        if (mod_build_key(row.folder, sdk, key) != 0) {
            continue; // no ".c" file: nothing to compile
        } else if (mod_build_up_to_date(row.folder, id.c_str(), key)) {
            up_to_date++;
        } else if (mod_compile(row.folder, id.c_str(), sdk, key, nullptr, 0, 1) == 0) {
            compiled++;
        } else {
            failed++;
        }
    }
    tindrel_logf(TD_LOG_INFO, MODS_TAG, "--compile-mods: %d compiled, %d up to date, %d failed (%s)",
                 compiled, up_to_date, failed, dir);
    return failed;
}

// Picks what a mod loads, in this order: no src means the object as it is or a declarative mod; no
// SDK means the prebuilt object; then a cached object with a matching key, a fresh compile and,
// without a compiler, whatever object is there. Returns MOD_BUILD_DECLARATIVE, MOD_BUILD_OBJECT
// with object_path filled, or -1 when the mod cannot be used.
int mod_build_decide(ModRecord *rec)
{
    // The object is named by the mod's folder, as the stale compile names it.
    const std::string folder = rec->folder;
    // May differ from rec->id: files go by the folder's name, messages by the id. Using the id for
    // files would miss the object the stale compile made.
    const std::string id = fs::path(folder).filename().string();
    const std::string object = folder + "/.build/" + id + ".so";
    const std::string hash = folder + "/.build/" + id + ".hash";
    const int have_object = mods_is_file(object.c_str());
    if (!has_src(rec->folder)) {
        // Neither sources nor an object: there is no code to load, and that is no error.
        if (!have_object) return MOD_BUILD_DECLARATIVE;
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: binary-only mod (no src/), loading %s as-is", rec->id,
                     object.c_str());
        mods_copy(rec->object_path, sizeof rec->object_path, object);
        return MOD_BUILD_OBJECT;
    }
    const char *sdk = mods_sdk_dir();
    if (!mods_sdk_present(sdk)) {
        warn_no_sdk(sdk);
        if (!have_object) {
            tindrel_logf(TD_LOG_WARN, MODS_TAG,
                         "%s: has src/ but no SDK to compile it against and no prebuilt %s — disabled", rec->id,
                         object.c_str());
            return -1;
        }
        tindrel_logf(TD_LOG_INFO, MODS_TAG, "%s: no SDK, loading prebuilt %s as-is", rec->id, object.c_str());
        mods_copy(rec->object_path, sizeof rec->object_path, object);
        return MOD_BUILD_OBJECT;
    }
    char key[65];
    if (mod_build_key(rec->folder, sdk, key) != 0) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG, "%s: no .c sources in src/", rec->id);
        return -1;
    }
    // Stored before the outcome is known, so it describes the sources on disk even when an older
    // object ends up loaded below.
    mods_copy(rec->build_key, sizeof rec->build_key, key);
    if (mod_build_up_to_date(rec->folder, id.c_str(), key)) {
        tindrel_logf(TD_LOG_DEBUG, MODS_TAG, "%s: cached %s up to date (key %.12s)", rec->id, object.c_str(),
                     key);
        mods_copy(rec->object_path, sizeof rec->object_path, object);
        return MOD_BUILD_OBJECT;
    }
    char compiler[MOD_PATH_BYTES];
    if (mod_find_compiler(compiler, sizeof compiler) == 0) {
        // Fills object_path itself. A failed compile ends here and does not fall back to an older
        // object, even if one exists.
        if (mod_compile(rec->folder, id.c_str(), sdk, key, rec->object_path, sizeof rec->object_path, 1) != 0)
            return -1;
        return MOD_BUILD_OBJECT;
    }
    if (!have_object) {
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "%s: no compiler and no prebuilt %s — install the packaged toolchain (recomp/tools/), set TINDREL_MOD_CC, or build the DLL with e.g. cc -shared -fPIC -O2 -I<sdk> — disabled",
                     rec->id, object.c_str());
        return -1;
    }
    std::string stored;
    // Without a readable hash nothing is known about the object's origin, so there is no warning;
    // a recorded hash is known not to match, or the cached branch would have returned.
    if (mods_read_file(hash.c_str(), &stored) == 0 && !stored.empty())
        tindrel_logf(TD_LOG_WARN, MODS_TAG,
                     "%s: %s was built from DIFFERENT sources/SDK than what is on disk — loading it anyway (rebuild the DLL to update)",
                     rec->id, object.c_str());
    mods_copy(rec->object_path, sizeof rec->object_path, object);
    return MOD_BUILD_OBJECT;
}
