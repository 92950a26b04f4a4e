// core/host/base/paths.cpp: portable versus per-user folders, the write probe and the version.
#include "core/host/base/paths.h"
#include "core/host/base/log.h"
#include "core/platform/fs.h"
#include "core/platform/pid.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Decides where written files go and builds the folder paths for it. One cached decision, portable
// or per-user, is made by trying to create a file beside the executable, and both directory
// lookups ask for it before they choose a base folder. Setting a new request or a test answer
// clears that decision, so the next lookup decides again. Paths are built in local buffers and
// copied to the caller only when they fit, so a failed lookup leaves the caller's buffer as it
// was.
static const char TAG[] = "paths";
enum { PATH_MAX_LEN = 1024, NOTED_MAX = 4 };

// Main thread (and the simulation thread once start-up is done); no lock.
struct PathsState {
    int request;           // -1 automatic, 0 off, 1 on
    int decision;          // -1 undecided, else 0 or 1
    int probe_for_test;    // -1 real probe, else the injected answer
    int noted_count;
    // Holds kinds of up to 15 characters. A longer one would be stored cut and would not match on
    // the next lookup.
    char noted[NOTED_MAX][16];
};
static PathsState s_paths = {-1, -1, -1, 0, {}};

int paths_exe_dir(char *buf, size_t size)
{
    char exe[PATH_MAX_LEN];
    if (plat_exe_path(exe, sizeof exe) != 0 || !exe[0]) return -1;
    char *slash = strrchr(exe, '/');
    if (!slash) return -1;
    size_t len = (size_t)(slash - exe);
    // For "/opt/t/app" the length is 6 and the result "/opt/t"; for "/app" it is 0, which would
    // otherwise give an empty path.
    if (len == 0) len = 1; // the root directory keeps its "/"
    if (len >= size) return -1;
    memcpy(buf, exe, len);
    buf[len] = 0;
    return 0;
}

// A result that does not fit is cut without a sign, so callers use a buffer with room to spare and
// check the length afterwards.
void paths_join(char *buf, size_t size, const char *dir, const char *name)
{
    size_t dl = strlen(dir);
    const char *sep = (dl > 0 && (dir[dl - 1] == '/' || dir[dl - 1] == '\\')) ? "" : "/";
    snprintf(buf, size, "%s%s%s", dir, sep, name);
}

// The test for ".." looks anywhere in the name, so "a..b" is refused as well.
int paths_plain_name(const char *name)
{
    return !strchr(name, '/') && !strchr(name, '\\') && !strstr(name, "..");
}

static int make_tindrel_base(char *buf, size_t size, int create, const char *base,
                             const char *var)
{
    if (strlen(base) >= PATH_MAX_LEN) {
        tindrel_logf(TD_LOG_ERROR, TAG, "per-user base path too long");
        return -1;
    }
    // A base of at most 1023 bytes plus "/tindrel" takes 1032 bytes with its terminator, so this
    // join is not cut.
    char out[PATH_MAX_LEN + 16];
    paths_join(out, sizeof out, base, "tindrel");
    if (strlen(out) >= size) {
        tindrel_logf(TD_LOG_ERROR, TAG, "per-user tindrel path too long");
        return -1;
    }
    // The base comes first with its parents, because the second call makes just the one folder
    // below it.
    if (create && (plat_mkdir_p(base) != 0 || plat_mkdir(out) != 0)) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot create %s: %s", out, strerror(errno));
        return -1;
    }
    memcpy(buf, out, strlen(out) + 1);
    return 0;
}

int paths_user_base(char *buf, size_t size, int create, const char *var, const char *fallback)
{
    // Twice the accepted length on purpose: a value cut to 2047 bytes is still over the limit, so
    // make_tindrel_base refuses it instead of using a shortened path.
    char base[PATH_MAX_LEN * 2];
    const char *v = getenv(var);
    // A variable that is set but empty counts as not set.
    if (v && *v) {
        snprintf(base, sizeof base, "%s", v);
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home) {
            tindrel_logf(TD_LOG_ERROR, TAG, "neither %s nor HOME set", var);
            return -1;
        }
        snprintf(base, sizeof base, "%s/%s", home, fallback);
    }
    return make_tindrel_base(buf, size, create, base, var);
}

int paths_user_config_base(char *buf, size_t size, int create)
{
    return paths_user_base(buf, size, create, "XDG_CONFIG_HOME", ".config");
}

int paths_user_data_base(char *buf, size_t size, int create)
{
    return paths_user_base(buf, size, create, "XDG_DATA_HOME", ".local/share");
}

void paths_set_portable(int value)
{
    s_paths.request = value < 0 ? -1 : (value > 0 ? 1 : 0);
    s_paths.decision = -1;
}

void paths_set_probe_result_for_test(int result)
{
    s_paths.probe_for_test = result < 0 ? -1 : (result ? 1 : 0);
    // Without this, a decision made earlier would hide the new answer.
    s_paths.decision = -1;
}

// 1 when a probe file can be created (and is removed again) in dir. The probe's name carries
// the process id and a count: a probe left behind by a crash, or another instance probing at the
// same moment, is another file and never makes the folder look read-only.
static int dir_accepts_probe(const char *dir)
{
    static unsigned s_probe_count; // main thread only
    char probe[PATH_MAX_LEN + 64];
    char name[64];
    for (int tries = 0; tries < 16; tries++) {
        // The count runs on between tries and calls, so process 812 tries "-812-0" and, if that
        // exists, "-812-1".
        snprintf(name, sizeof name, ".tindrel-write-probe-%d-%u", plat_getpid(), s_probe_count++);
        paths_join(probe, sizeof probe, dir, name);
        // Exclusive creation: never truncates or writes through a file or link already there.
        FILE *f = fopen(probe, "wx");
        if (!f) {
            // Only a name already taken is worth another try. Any other error, or sixteen taken
            // names in a row, counts as not writable.
            if (errno == EEXIST) continue;
            return 0;
        }
        fclose(f);
        remove(probe);
        return 1;
    }
    return 0;
}

// Called directly, it probes again and replaces the cached decision whatever the request says. The
// injected test answer counts only once the executable's folder has been found.
int paths_portable_probe(void)
{
    char dir[PATH_MAX_LEN];
    if (paths_exe_dir(dir, sizeof dir) != 0) {
        tindrel_logf(TD_LOG_WARN, TAG, "cannot locate the executable; using the per-user directories");
        s_paths.decision = 0;
        return 0;
    }
    int ok = s_paths.probe_for_test >= 0 ? s_paths.probe_for_test : dir_accepts_probe(dir);
    if (!ok)
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%s is not writable; config, cards and savestates go to the per-user "
                     "directories instead",
                     dir);
    s_paths.decision = ok;
    return ok;
}

int paths_portable(void)
{
    if (s_paths.decision >= 0) return s_paths.decision;
    // Only 0 skips the probe. A request of 1 takes the same way as -1, so asking for portable
    // folders in a read-only place still ends in the per-user ones.
    if (s_paths.request == 0) {
        s_paths.decision = 0;
        return 0;
    }
    return paths_portable_probe();
}

// Tests and marks in one call: 0 the first time a kind is seen, 1 afterwards. Once the table is
// full, a further kind is not stored and gets 0 each time.
static int kind_noted(const char *kind)
{
    for (int i = 0; i < s_paths.noted_count; i++)
        if (strcmp(s_paths.noted[i], kind) == 0) return 1;
    if (s_paths.noted_count < NOTED_MAX) {
        snprintf(s_paths.noted[s_paths.noted_count], sizeof s_paths.noted[0], "%s", kind);
        s_paths.noted_count++;
    }
    return 0;
}

int paths_dir_for(const char *kind, char *buf, size_t size, int create)
{
    const int portable = paths_portable();
    char base[PATH_MAX_LEN];
    if (portable ? paths_exe_dir(base, sizeof base) != 0
                 : paths_user_data_base(base, sizeof base, create) != 0)
        return -1;
    char path[PATH_MAX_LEN * 2];
    paths_join(path, sizeof path, base, kind);
    // The second limit holds even for a larger caller buffer, so a returned path fits any buffer
    // of PATH_MAX_LEN.
    if (strlen(path) >= size || strlen(path) >= PATH_MAX_LEN) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s-dir path too long", kind);
        return -1;
    }
    if (create) {
        // Must run before the folder is created below, since a missing folder is the sign that the
        // location is new. The kind is marked on its first portable creation even if no message
        // follows.
        if (portable && !kind_noted(kind) && !plat_is_dir(path)) {
            char user[PATH_MAX_LEN], old[PATH_MAX_LEN * 2];
            // Passes create as 0, so looking for old files does not make a per-user folder.
            if (paths_user_data_base(user, sizeof user, 0) == 0) {
                paths_join(old, sizeof old, user, kind);
                if (plat_is_dir(old))
                    tindrel_logf(TD_LOG_INFO, TAG,
                                 "%s now live in %s; the previous location %s still holds the "
                                 "old files",
                                 kind, path, old);
            }
        }
        if (plat_mkdir_p(path) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "cannot create %s: %s", path, strerror(errno));
            return -1;
        }
    }
    memcpy(buf, path, strlen(path) + 1);
    return 0;
}

// Unlike paths_dir_for, per-user mode first tries a folder of this kind beside the executable. If
// "/opt/t/mods" exists and is writable it is used, even when "/opt/t" itself is not.
int paths_writable_dir_for(const char *kind, char *buf, size_t size, int create)
{
    const int portable = paths_portable();
    char base[PATH_MAX_LEN];
    char path[PATH_MAX_LEN * 2];
    if (!portable) {
        char exe[PATH_MAX_LEN];
        if (paths_exe_dir(exe, sizeof exe) == 0) {
            paths_join(path, sizeof path, exe, kind);
            // The folder must already exist; it is not created here. This probe always touches the
            // disk, as the injected test answer applies only to the portable decision.
            if (plat_is_dir(path) && strlen(path) < size && dir_accepts_probe(path)) {
                memcpy(buf, path, strlen(path) + 1);
                return 0;
            }
        }
        if (paths_user_data_base(base, sizeof base, create) != 0) return -1;
    } else if (paths_exe_dir(base, sizeof base) != 0) {
        return -1;
    }
    paths_join(path, sizeof path, base, kind);
    if (strlen(path) >= size || strlen(path) >= PATH_MAX_LEN) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s-dir path too long", kind);
        return -1;
    }
    if (create && plat_mkdir_p(path) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot create %s: %s", path, strerror(errno));
        return -1;
    }
    memcpy(buf, path, strlen(path) + 1);
    return 0;
}

const char *tindrel_version(void) { return "v0.4.1"; }
int tindrel_build_is_release(void) { return 1; }
int tindrel_build_is_shared(void) { return 1; }
