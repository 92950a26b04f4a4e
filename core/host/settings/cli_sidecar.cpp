// core/host/settings/cli_sidecar.cpp: a movie's launch-arguments file ("<movie>.args"): read,
// split into words, stripped of what a shared file may not carry and put in front of the typed
// arguments; and the text a recording writes for it.
#include "core/host/settings/cli_internal.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

enum {
    SIDECAR_MAX_BYTES = 4096,
    SIDECAR_MAX_TOKENS = 64,
};

// The sidecar-extended vector and its words, allocated for the run: the options record's strings
// point into them. Freed by cli_sidecar_release.
struct SidecarState {
    char **argv;
    char *tokens[SIDECAR_MAX_TOKENS + 1]; // one more for a trailing option's implied value
    int token_count;
};
static SidecarState s_sidecar;

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits text into at most SIDECAR_MAX_TOKENS heap tokens. 0, or -1 (printed).
static int tokenize_args(const char *text, size_t len, char **tokens, int *count)
{
    *count = 0;
    size_t i = 0;
    for (;;) {
        while (i < len && is_blank(text[i])) i++;
        if (i >= len) return 0;
        if (text[i] == '#') {
            while (i < len && text[i] != '\n') i++;
            continue;
        }
        if (*count >= SIDECAR_MAX_TOKENS) {
            fprintf(stderr, "tindrel: too many tokens in args file (max %d)\n", SIDECAR_MAX_TOKENS);
            return -1;
        }
        char *tok = (char *)malloc(len - i + 1); // a token never outgrows the rest of the text
        if (!tok) {
            fprintf(stderr, "tindrel: out of memory reading the bk2 sidecar\n");
            return -1;
        }
        tokens[(*count)++] = tok;
        size_t n = 0;
        while (i < len && !is_blank(text[i])) {
            if (text[i] != '"') {
                tok[n++] = text[i++];
                continue;
            }
            i++;
            for (;;) {
                if (i >= len) {
                    fprintf(stderr, "tindrel: unterminated quote in args file\n");
                    return -1;
                }
                if (text[i] == '"') {
                    i++;
                    break;
                }
                if (text[i] == '\\' && i + 1 < len && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    tok[n++] = text[i + 1];
                    i += 2;
                    continue;
                }
                tok[n++] = text[i++];
            }
        }
        tok[n] = 0;
    }
}

// Drops what a launch-arguments file may not carry, walking the tokens as the option loop will
// (so an option's value is never mistaken for an option): options that load code or choose a
// written path, with their values, and bare disc paths (they mean --ingest). An option left
// without its value at the end never reaches into the typed arguments: one that needs a value is
// dropped, one whose value may be left out gets what leaving it out means ("" or "1").
// tokens has room for one more than *count.
static int drop_unsafe_tokens(const char *path, char **tokens, int *count)
{
    int out = 0;
    const int n = *count;
    for (int i = 0; i < n;) {
        const CliOption *opt = cli_find_option(tokens[i]);
        const int take = opt ? cli_values_taken(opt, i, n, tokens) : 0;
        const int last = i + take + 1 == n;
        const char *why = nullptr;
        if (opt && opt->sidecar_drop)
            why = "a movie's launch arguments may not load code or choose where files are written";
        else if (!opt && tokens[i][0] != '-' && cli_is_disc_image_name(tokens[i]))
            why = "a bare disc path means --ingest; a movie names its disc with --disc";
        else if (opt && opt->arity == ARG_ONE && !take)
            why = "its value is missing at the end of the file";
        if (why) {
            fprintf(stderr, "tindrel: bk2 sidecar %s: dropped %s (%s)\n", path, tokens[i], why);
            for (int k = 0; k <= take; k++) free(tokens[i + k]);
        } else {
            for (int k = 0; k <= take; k++) tokens[out++] = tokens[i + k];
            const char *implied = nullptr;
            if (opt && last && !take && opt->arity == ARG_ONE_OR_EMPTY) implied = "";
            if (opt && last && !take && opt->arity == ARG_ONOFF_OPT) implied = "1";
            if (implied) {
                char *value = strdup(implied);
                if (!value) {
                    fprintf(stderr, "tindrel: out of memory reading the bk2 sidecar\n");
                    *count = out;
                    return -1;
                }
                tokens[out++] = value;
            }
        }
        i += take + 1;
    }
    *count = out;
    return 0;
}

int cli_sidecar_prepend(int *argc, char ***argv)
{
    const char *movie = nullptr;
    for (int i = 1; i + 1 < *argc; i++)
        if (strcmp((*argv)[i], "--bk2") == 0) {
            movie = (*argv)[i + 1];
            break;
        }
    if (!movie) return 0;
    char path[4096];
    if (snprintf(path, sizeof path, "%s.args", movie) >= (int)sizeof path) return 0;
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
        // Never opened: a FIFO would hold the start waiting for a writer.
        fprintf(stderr, "tindrel: bk2 sidecar %s: not a regular file\n", path);
        return -1;
    }
    FILE *f = fopen(path, "rb");
    if (!f) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        fprintf(stderr, "tindrel: bk2 sidecar %s: %s\n", path, strerror(errno));
        return -1;
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 0 || size > SIDECAR_MAX_BYTES) {
        fprintf(stderr, "tindrel: %s %s rejected (size=%ld; cap %d)\n", "bk2 sidecar", path, size,
                SIDECAR_MAX_BYTES);
        fclose(f);
        return -1;
    }
    char text[SIDECAR_MAX_BYTES];
    rewind(f);
    size_t got = fread(text, 1, (size_t)size, f);
    fclose(f);
    if (got != (size_t)size) {
        fprintf(stderr, "tindrel: short read on %s\n", path);
        return -1;
    }
    int count = 0;
    if (tokenize_args(text, got, s_sidecar.tokens, &count) != 0) {
        for (int i = 0; i < count; i++) free(s_sidecar.tokens[i]);
        return -1;
    }
    const int dropped = drop_unsafe_tokens(path, s_sidecar.tokens, &count);
    s_sidecar.token_count = count;
    if (dropped != 0) return -1;
    if (count == 0) return 0;
    char **v = (char **)malloc(sizeof(char *) * (size_t)(*argc + count + 1));
    if (!v) {
        fprintf(stderr, "tindrel: out of memory prepending the bk2 sidecar\n");
        return -1;
    }
    v[0] = (*argv)[0];
    for (int i = 0; i < count; i++) v[1 + i] = s_sidecar.tokens[i];
    for (int i = 1; i < *argc; i++) v[count + i] = (*argv)[i];
    v[*argc + count] = nullptr;
    fprintf(stderr, "tindrel: %s %s -> %d arg(s) prepended\n", "bk2 sidecar", path, count);
    s_sidecar.argv = v;
    *argc += count;
    *argv = v;
    return 0;
}

// ---- the text a recording writes ----

static int needs_quotes(const char *a)
{
    if (!*a || a[0] == '#') return 1;
    for (; *a; a++)
        if (is_blank(*a) || *a == '\\' || *a == '"') return 1;
    return 0;
}

char *cli_sidecar_args_text(int argc, char **argv)
{
    static const char HEAD[] =
        "# tindrel --bk2-record: launch args auto-captured for replay via --bk2\n"
        "# (excludes --bk2* flags and anything sourced from tindrel.toml)\n";
    size_t cap = sizeof HEAD + 2;
    for (int i = 1; i < argc; i++) cap += 2 * strlen(argv[i]) + 3;
    char *text = (char *)malloc(cap);
    if (!text) return nullptr;
    size_t n = 0;
    memcpy(text, HEAD, sizeof HEAD - 1);
    n = sizeof HEAD - 1;
    int first = 1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "--bk2", 5) == 0) {
            const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
            if ((strcmp(a, "--bk2") == 0 || strcmp(a, "--bk2-frame-offset") == 0) && next) i++;
            else if (strcmp(a, "--bk2-record") == 0 && next && next[0] != '-') i++;
            continue;
        }
        if (!first) text[n++] = ' ';
        first = 0;
        if (!needs_quotes(a)) {
            size_t l = strlen(a);
            memcpy(text + n, a, l);
            n += l;
            continue;
        }
        text[n++] = '"';
        for (; *a; a++) {
            if (*a == '"' || *a == '\\') text[n++] = '\\';
            text[n++] = *a;
        }
        text[n++] = '"';
    }
    text[n++] = '\n';
    text[n] = 0;
    return text;
}

void cli_sidecar_release(void)
{
    free(s_sidecar.argv);
    s_sidecar.argv = nullptr;
    for (int i = 0; i < s_sidecar.token_count; i++) free(s_sidecar.tokens[i]);
    s_sidecar.token_count = 0;
}
