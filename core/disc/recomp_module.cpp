// core/disc/recomp_module.cpp: the game module loader, its attach step and the trampolines.
#include "core/disc/recomp_module.h"
#include "core/disc/disc.h"
#include "core/disc/recomp_build.h"
#include "core/disc/disc_tasks.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/platform/dynlib.h"
#include "core/platform/fs.h"
#include "core/runtime/dispatch.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

static const char TAG[] = "recomp";
static const char DEFAULT_MODULE[] = "kelto1-recomp.so";
static const char BUILD_LOCK[] = ".tindrel-build.lock";
static const char MISSING_SYMBOLS[] = "is missing symbols the host needs";

enum {
#define RECOMP_INDEX(a) IDX_func_##a,
    RECOMP_REQUIRED_GUEST_FUNCS(RECOMP_INDEX)
#undef RECOMP_INDEX
    IDX_set_active_overlay_by_magic,
    IDX_get_active_overlay_magic,
    IDX_overlay_find,
    IDX_COUNT
};
static_assert((int)IDX_COUNT == (int)RECOMP_REQUIRED_EXPORTS);

// Binding order: the order in which missing names are reported.
static const char *const REQUIRED[IDX_COUNT] = {
#define RECOMP_NAME(a) "func_" #a,
    RECOMP_REQUIRED_GUEST_FUNCS(RECOMP_NAME)
#undef RECOMP_NAME
    "kelto_set_active_overlay_by_magic",
    "kelto_get_active_overlay_magic",
    "kelto_overlay_find",
};

struct ModuleState { // main thread writes before the game runs; the trampolines only read
    void *handle;             // the accepted module; never unloaded
    void *entries[IDX_COUNT]; // its bound exports
    int missing;
    RecompBuildFn builder_for_test;
    RecompRomStampFn rom_stamper_for_test;
};
static ModuleState s_mod;

void *recomp_module_handle(void) { return s_mod.handle; }
int recomp_module_missing_exports(void) { return s_mod.missing; }
void recomp_module_set_builder_for_test(RecompBuildFn fn) { s_mod.builder_for_test = fn; }
void recomp_module_set_rom_stamper_for_test(RecompRomStampFn fn) { s_mod.rom_stamper_for_test = fn; }

int recomp_module_default_path(char *buf, size_t size)
{
    char dir[4096];
    if (paths_exe_dir(dir, sizeof dir) != 0) return -1;
    const int n = snprintf(buf, size, "%s/%s", dir, DEFAULT_MODULE);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

// A module opened and checked but not yet committed.
struct OpenedModule {
    void *handle;
    const RecompModuleDescriptor *desc;
    void *entries[IDX_COUNT];
    int missing;
};

// Opens and validates one module file into *out. 0, or -1 with *reason set (the file released).
static int open_module(const char *path, OpenedModule *out, const char **reason)
{
    // A name without a folder means the file in the working directory, as the presence check
    // read it; dlopen would otherwise search the system's library folders for it.
    char local[4096];
    const char *open_path = path;
    if (!strchr(path, '/')) {
        snprintf(local, sizeof local, "./%s", path);
        open_path = local;
    }
    char err[512];
    void *h = plat_dl_open(open_path, err, sizeof err);
    if (!h) {
        tindrel_logf(TD_LOG_WARN, TAG, "%s", err);
        *reason = "cannot be loaded";
        return -1;
    }
    OpenedModule m = {};
    m.handle = h;
    m.desc = (const RecompModuleDescriptor *)plat_dl_sym(h, "tindrel_game_recomp_module");
    const char *why = nullptr;
    if (!m.desc) {
        why = "has no tindrel_game_recomp_module descriptor";
    } else if (m.desc->abi_version != TINDREL_RECOMP_ABI_VERSION) {
        why = "was built against a different module ABI";
    } else {
        for (int i = 0; i < IDX_COUNT; i++) {
            m.entries[i] = plat_dl_sym(h, REQUIRED[i]);
            if (!m.entries[i]) {
                tindrel_logf(TD_LOG_ERROR, TAG, "module is missing symbol %s", REQUIRED[i]);
                m.missing++;
            }
        }
        s_mod.missing = m.missing;
        if (m.missing) why = MISSING_SYMBOLS;
    }
    if (why) {
        plat_dl_close(h);
        *reason = why;
        return -1;
    }
    *out = m;
    return 0;
}

// Only an accepted module is committed: the exports of the module already attached stay bound
// through every refusal.
static const RecompModuleDescriptor *commit_module(const OpenedModule *m)
{
    s_mod.handle = m->handle;
    memcpy(s_mod.entries, m->entries, sizeof s_mod.entries);
    return m->desc;
}

const RecompModuleDescriptor *recomp_module_load(const char *path, const char **reason)
{
    OpenedModule m;
    if (open_module(path, &m, reason) != 0) return nullptr;
    return commit_module(&m);
}

void recomp_module_identity(const char *path, char *out, size_t size)
{
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(path, ec);
    const auto mtime = ec ? fs::file_time_type() : fs::last_write_time(path, ec);
    if (ec) {
        snprintf(out, size, "%s", "");
        return;
    }
    snprintf(out, size, "%ju:%lld", bytes, (long long)mtime.time_since_epoch().count());
}

static int build_module(const RecompBuildContext *c)
{
    if (s_mod.builder_for_test) return s_mod.builder_for_test(c->disc, c->module_path);
    return kelto1_recomp_build_module(c->disc, c->module_path);
}

int recomp_build_task(void *context)
{
    const RecompBuildContext *c = (const RecompBuildContext *)context;
    const fs::path folder = fs::path(c->module_path).parent_path();
    std::error_code ec;
    if (!folder.empty()) fs::create_directories(folder, ec);
    const std::string lock = (folder.empty() ? fs::path(".") : folder).string() + "/" + BUILD_LOCK;
    const int fd = plat_lock_file(lock.c_str());
    if (fd < 0)
        tindrel_logf(TD_LOG_WARN, TAG, "cannot lock %s: %s; building without it", lock.c_str(),
                     strerror(errno));
    char now[64];
    recomp_module_identity(c->module_path, now, sizeof now);
    int rc;
    if (now[0] && strcmp(now, c->seen) != 0) {
        tindrel_logf(TD_LOG_INFO, TAG, "%s was built by another start meanwhile", c->module_path);
        rc = 0;
    } else {
        rc = build_module(c);
    }
    plat_unlock_file(fd);
    return rc;
}

static int attach_fail(const char *path, const char *reason)
{
    fprintf(stderr,
            "tindrel: recomp module '%s' %s\n  (shared-linkage build: the module is built "
            "separately as kelto1-recomp; pass --recomp-module PATH to override)\n",
            path, reason ? reason : "could not be loaded");
    return -1;
}

// The build reads the disc: a disc that is not there is the cause to name, not the build. Said
// as the disc's file read says it, under its tag.
static int disc_missing(const char *disc)
{
    char image[4096], tried[4096] = "";
    if (disc_resolve_image_path(disc, image, sizeof image, tried, sizeof tried) == 0) return 0;
    tindrel_logf(TD_LOG_ERROR, "disc", "no disc image at --disc %s (tried: %s)", disc,
                 tried[0] ? tried : "(nothing)");
    return 1;
}

static int file_opens(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    fclose(f);
    return 1;
}

static int disc_rom_stamp(const char *disc, char *out, size_t size)
{
    if (s_mod.rom_stamper_for_test) return s_mod.rom_stamper_for_test(disc, out, size);
    return recomp_disc_rom_stamp(disc, out, size);
}

// The rom stamp check: a module translated from other game code than the disc's is refused
// (released, *reason naming both stamps). A module or a disc without a stamp passes: there is
// nothing to compare. The disc's stamp is taken once, into disc_stamp ("" until then).
static int rom_matches(OpenedModule *m, const char *disc, char *disc_stamp, size_t disc_size,
                       int *disc_known, char *why, size_t why_size, const char **reason)
{
    const char *built = m->desc->rom_stamp;
    if (!disc || !built || !*built) return 1;
    if (!*disc_known) *disc_known = disc_rom_stamp(disc, disc_stamp, disc_size) == 0 ? 1 : -1;
    if (*disc_known < 0 || !*disc_stamp || strcmp(built, disc_stamp) == 0) return 1;
    snprintf(why, why_size, "was built from other game code (module rom=%s, disc rom=%s)", built,
             disc_stamp);
    plat_dl_close(m->handle);
    *reason = why;
    return 0;
}

int recomp_module_attach(const char *module_path, const char *disc, int rebuild_allowed)
{
    char path[4096];
    if (module_path) {
        snprintf(path, sizeof path, "%s", module_path);
    } else if (recomp_module_default_path(path, sizeof path) != 0) {
        return attach_fail(DEFAULT_MODULE, "is not there");
    }
    const int may_build = rebuild_allowed && disc;
    const char *reason = nullptr;
    char disc_stamp[64] = "", why[256];
    int disc_known = 0;
    OpenedModule m;
    int have = 0;
    if (file_opens(path)) {
        have = open_module(path, &m, &reason) == 0 &&
               rom_matches(&m, disc, disc_stamp, sizeof disc_stamp, &disc_known, why, sizeof why,
                           &reason);
        if (!have) {
            if (!may_build) return attach_fail(path, reason);
            if (disc_missing(disc)) return -1;
            fprintf(stderr, "tindrel: the recomp module %s — rebuilding it from your disc\n",
                    reason);
        }
    } else {
        if (!may_build) return attach_fail(path, "is not there");
        if (disc_missing(disc)) return -1;
        fprintf(stderr, "tindrel: building the recomp module from your disc — this happens on "
                        "first boot and after an update that changes the generated code\n");
    }
    if (!have) {
        RecompBuildContext ctx = {disc, path, {}};
        recomp_module_identity(path, ctx.seen, sizeof ctx.seen);
        if (disc_tasks_run(recomp_build_task, &ctx) != 0) {
            if (disc_tasks_stop_due()) {
                fprintf(stderr, "tindrel: build interrupted by the quit — the recomp module "
                                "builds again at the next start\n");
                return RECOMP_ATTACH_INTERRUPTED;
            }
            return attach_fail(path, "could not be rebuilt");
        }
        reason = nullptr;
        if (open_module(path, &m, &reason) != 0 ||
            !rom_matches(&m, disc, disc_stamp, sizeof disc_stamp, &disc_known, why, sizeof why,
                         &reason)) {
            // Built from this disc just now and still short of the game's functions: the
            // translator skipped code it could not read, so the image, not the program, is at
            // fault, and rebuilding at the next start ends the same way.
            if (reason == MISSING_SYMBOLS) {
                fprintf(stderr,
                        "tindrel: recomp module '%s' %s: it was built from your disc just now, "
                        "so the disc image looks damaged (some of its game code does not "
                        "translate; the log names the functions). Make a new image of the disc, "
                        "or pass --recomp-module PATH\n",
                        path, reason);
                return -1;
            }
            return attach_fail(path, reason);
        }
    }
    if (tindrel_recomp_register(commit_module(&m)) != 0) return -1;
    tindrel_logf(TD_LOG_INFO, TAG, "shared recomp module attached: %s", path);
    return 0;
}

int recomp_override_hook(CPUState *cpu, uint32_t addr) { return 0; }
void recomp_override_claims(PsxClaimMark mark) {}

template <typename Fn> static inline Fn entry(int idx)
{
    return reinterpret_cast<Fn>(s_mod.entries[idx]);
}

#define RECOMP_TRAMPOLINE(a)                                                                   \
    void recomp_call_func_##a(CPUState *cpu) { entry<void (*)(CPUState *)>(IDX_func_##a)(cpu); }
RECOMP_REQUIRED_GUEST_FUNCS(RECOMP_TRAMPOLINE)
#undef RECOMP_TRAMPOLINE

void recomp_call_set_active_overlay_by_magic(uint32_t magic)
{
    entry<void (*)(uint32_t)>(IDX_set_active_overlay_by_magic)(magic);
}

uint32_t recomp_call_get_active_overlay_magic(void)
{
    return entry<uint32_t (*)(void)>(IDX_get_active_overlay_magic)();
}

const kelto_overlay_entry_t *recomp_call_overlay_find(uint32_t magic)
{
    return entry<const kelto_overlay_entry_t *(*)(uint32_t)>(IDX_overlay_find)(magic);
}
