// core/host/base/screenshot.cpp: screenshot names.
#include "core/host/base/screenshot.h"
#include "core/host/base/log.h"
#include "core/host/base/paths.h"
#include "core/platform/fs.h"
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Builds and tests screenshot paths. To name a new shot, screenshot_next_path picks and creates
// the folder, makes a local-time stamp and hands both to screenshot_next_path_in, which tries
// numbered names until one is unused. The template, suffix and extension helpers work on text
// alone and never look at the disk.
static const char TAG[] = "screenshot";
enum { NAME_TRIES = 999, PATH_BYTES = 4096 };

void screenshot_expand_template(const char *tmpl, int n, int p, char *out, size_t size)
{
    if (!out || size == 0) return;
    size_t at = 0;
    out[0] = '\0';
    if (!tmpl) return;
    // The size test keeps a byte for the terminator; a number that does not fit is cut between
    // digits, so n 1234 into size 4 gives "123".
    for (const char *s = tmpl; *s && at + 1 < size;) {
        if (s[0] == '{' && (s[1] == 'n' || s[1] == 'p') && s[2] == '}') {
            char num[16];
            const int len = snprintf(num, sizeof num, "%d", s[1] == 'n' ? n : p);
            for (int i = 0; i < len && at + 1 < size; i++) out[at++] = num[i];
            s += 3;
        } else {
            out[at++] = *s++;
        }
    }
    out[at] = '\0';
}

int screenshot_path_is_png(const char *path)
{
    if (!path) return 0;
    const size_t n = strlen(path);
    if (n < 4) return 0;
    const char *ext = path + n - 4;
    return ext[0] == '.' && tolower((unsigned char)ext[1]) == 'p' &&
           tolower((unsigned char)ext[2]) == 'n' && tolower((unsigned char)ext[3]) == 'g';
}

static int exists(const char *path) { return plat_is_file(path) || plat_is_dir(path); }

int screenshot_next_path_in(const char *dir, const char *stamp, char *out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!dir || !stamp) return -1;
    char name[256], path[PATH_BYTES];
    for (int i = 1; i <= NAME_TRIES; i++) {
        if (i == 1) snprintf(name, sizeof name, "tindrel-%s.png", stamp);
        else snprintf(name, sizeof name, "tindrel-%s-%d.png", stamp, i);
        paths_join(path, sizeof path, dir, name);
        // The name is only tested, not created, so a second call with the same stamp returns the
        // same path until that file exists.
        if (exists(path)) continue;
        // Names grow with i, so once one is too long for out no later one fits.
        if (strlen(path) >= size) break;
        memcpy(out, path, strlen(path) + 1);
        return 0;
    }
    tindrel_logf(TD_LOG_ERROR, TAG, "no free filename for %s/tindrel-%s", dir, stamp);
    return -1;
}

int screenshot_next_path(char *out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = '\0';
    char dir[PATH_BYTES];
    if (paths_writable_dir_for("screenshots", dir, sizeof dir, 0) != 0)
        snprintf(dir, sizeof dir, "%s", "screenshots");
    if (plat_mkdir_p(dir) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "could not create %s: %s", dir, strerror(errno));
        return -1;
    }
    char stamp[64];
    const time_t now = time(nullptr);
    struct tm local;
    // Any failure to read or format the time falls back to a fixed stamp; the numbered names still
    // keep such shots apart.
    if (now == (time_t)-1 || !localtime_r(&now, &local) ||
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local) == 0)
        snprintf(stamp, sizeof stamp, "%s", "screenshot");
    return screenshot_next_path_in(dir, stamp, out, size);
}

void screenshot_reference_path(const char *path, char *out, size_t size)
{
    screenshot_path_with_suffix(path, "-og", out, size);
}

void screenshot_path_with_suffix(const char *path, const char *suffix, char *out, size_t size)
{
    if (!out || size == 0) return;
    if (!path) path = "";
    // Only a dot inside the file name starts an extension ("./shot" has none).
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    const char *dot = strrchr(name, '.');
    // No dot, or only a leading one as in ".hidden", means no extension, and the suffix goes at
    // the end. Otherwise "a/b.png" with "-og" becomes "a/b-og.png".
    if (!dot || dot == name) {
        snprintf(out, size, "%s%s", path, suffix);
        return;
    }
    snprintf(out, size, "%.*s%s%s", (int)(dot - path), path, suffix, dot);
}
