// core/host/base/log.cpp: level filter, plain and JSON lines on stderr, and the log file fed by
// the "tindrel-log" thread from a pipe that replaces stderr.
#include "core/host/base/log.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/paths.h"
#include "core/platform/clock.h"
#include "core/platform/fs.h"
#include "core/platform/logpipe.h"
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum {
    LOG_MSG_MAX = 1024,
    LOG_TAG_MAX = 31,
    LOG_ITEM_MAX = 63,
    LOG_PATH_MAX = 1024,
};
static const long long LOG_FILE_CAP = 16777216;
static const char TRUNC_LINE[] = "\n[log truncated: size cap reached]\n";
static const int64_t FOLD_WINDOW_NS = 1000000000;
// Starts a line (or the rest of one) that only the log file gets: the pipe thread drops it and
// keeps the line off the terminal up to its line feed.
static const char FILE_ONLY_MARK = '\x1e';
static std::atomic<TdLogFold *> s_fold_sites; // every site that folded a line, newest first

struct TagLevel {
    TagLevel *next;
    char tag[LOG_TAG_MAX + 1];
    unsigned level;
};

// Filter, format and origin are written only by tindrel_log_configure (main thread, before
// other threads start); every thread reads them.
struct LogFilter {
    TagLevel *head;
    unsigned default_level;
    int format;
    int colour; // -1 undecided, 0 off, 1 on
    int configured;
    unsigned terminal_level; // lines below it reach only the log file, while one is open
    double origin_s;
};
static LogFilter s_filter = {nullptr, TD_LOG_INFO, TD_LOG_PLAIN, -1, 0, TD_LOG_WARN, 0.0};

// The file side: written by tindrel_log_open_file and the exit handler on the main thread;
// bytes_written, truncated and the escape state only by the pipe thread.
struct LogFile {
    char path[LOG_PATH_MAX];
    int running;
    int file_fd;
    long long bytes_written;
    int truncated;
    int esc_state; // 0 text, 1 after ESC, 2 inside a control sequence
    int file_only; // inside a line the terminal does not get
    PlatLogPipe pipe;
};
static LogFile s_file;
// 1 while the pipe runs and lines below the terminal's level are marked; read by every thread.
static std::atomic<int> s_marking;

static const char *level_name(unsigned level)
{
    static const char *const names[] = {"trace", "debug", "info", "warn", "error"};
    return level < 5 ? names[level] : "?";
}

static double now_s(void) { return (double)plat_now_ns() / 1e9; }

double tindrel_log_seconds(void) { return now_s() - s_filter.origin_s; }

static void free_tags(void)
{
    TagLevel *t = s_filter.head;
    while (t) {
        TagLevel *n = t->next;
        free(t);
        t = n;
    }
    s_filter.head = nullptr;
}

static int level_from_name(const char *name, unsigned *out)
{
    static const char *const names[] = {"trace", "debug", "info", "warn", "error"};
    for (unsigned i = 0; i < 5; i++) {
        if (strcmp(name, names[i]) == 0) {
            *out = i;
            return 0;
        }
    }
    return -1;
}

int tindrel_log_levels_valid(const char *levels)
{
    if (!levels) return 1;
    for (const char *p = levels; *p;) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        const char *colon = (const char *)memchr(p, ':', len);
        char level[8];
        const size_t level_len = colon ? len - (size_t)(colon + 1 - p) : 0;
        unsigned ignored;
        if (len) {
            if (!colon || colon == p || level_len >= sizeof level) return 0;
            memcpy(level, colon + 1, level_len);
            level[level_len] = 0;
            if (level_from_name(level, &ignored) != 0) return 0;
        }
        if (!end) break;
        p = end + 1;
    }
    return 1;
}

void tindrel_log_parse_levels(const char *levels)
{
    if (!levels) return;
    const char *p = levels;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char item[LOG_ITEM_MAX + 1];
        size_t cut = len > (size_t)LOG_ITEM_MAX ? (size_t)LOG_ITEM_MAX : len;
        memcpy(item, p, cut);
        item[cut] = 0;
        char *colon = strchr(item, ':');
        unsigned level;
        if (colon) {
            *colon = 0;
            if (level_from_name(colon + 1, &level) == 0) {
                if (strcmp(item, "*") == 0) {
                    s_filter.default_level = level;
                } else if (TagLevel *t = (TagLevel *)calloc(1, sizeof(TagLevel))) {
                    size_t tl = strlen(item);
                    if (tl > LOG_TAG_MAX) tl = LOG_TAG_MAX;
                    memcpy(t->tag, item, tl);
                    t->level = level;
                    t->next = s_filter.head;
                    s_filter.head = t;
                }
            }
        }
        if (!end) break;
        p = end + 1;
    }
}

static void fold_report_at_exit(void) { tindrel_log_fold_report(); }

void tindrel_log_configure(int format, const char *levels)
{
    static int registered;
    if (!registered) {
        atexit(fold_report_at_exit); // without a log file; with one its handler reports first
        registered = 1;
    }
    s_filter.format = format == TD_LOG_JSON ? TD_LOG_JSON : TD_LOG_PLAIN;
    if (s_filter.origin_s == 0.0) s_filter.origin_s = now_s();
    s_filter.configured = 1;
    free_tags();
    s_filter.default_level = TD_LOG_INFO;
    const char *env = env_switch_text(ENV_LOG);
    if (env && *env) tindrel_log_parse_levels(env);
    if (levels && *levels) tindrel_log_parse_levels(levels);
    s_filter.terminal_level = TD_LOG_WARN;
    const char *terminal = env_switch_text(ENV_LOG_TERMINAL);
    if (terminal && *terminal && level_from_name(terminal, &s_filter.terminal_level) != 0)
        tindrel_logf(TD_LOG_WARN, "log",
                     "TINDREL_LOG_TERMINAL=%s is not one of trace, debug, info, warn, error — the terminal shows warn and above",
                     terminal);
}

static unsigned min_level_for(const char *tag)
{
    const char *t = tag ? tag : "";
    for (const TagLevel *e = s_filter.head; e; e = e->next)
        if (strcmp(e->tag, t) == 0) return e->level;
    return s_filter.default_level;
}

int tindrel_log_enabled(unsigned level, const char *tag) { return level >= min_level_for(tag); }

// Appends s as a JSON string to out at *pos, never past cap - 1 bytes.
static void json_string(char *out, size_t cap, size_t *pos, const char *s)
{
    size_t p = *pos;
    auto put = [&](const char *bytes, size_t n) {
        if (p + n < cap) {
            memcpy(out + p, bytes, n);
            p += n;
        }
    };
    put("\"", 1);
    for (const unsigned char *c = (const unsigned char *)s; *c; c++) {
        switch (*c) {
        case '\t': put("\\t", 2); break;
        case '\n': put("\\n", 2); break;
        case '\r': put("\\r", 2); break;
        case '"': put("\\\"", 2); break;
        case '\\': put("\\\\", 2); break;
        default:
            if (*c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", *c);
                put(esc, 6);
            } else {
                put((const char *)c, 1);
            }
        }
    }
    put("\"", 1);
    *pos = p;
}

// The mark that keeps a line of this level off the terminal, or "" when the terminal gets it:
// without a log file the terminal is the only copy and gets every line.
static const char *file_only_mark(unsigned level)
{
    static const char mark[] = {FILE_ONLY_MARK, 0};
    return s_marking.load(std::memory_order_relaxed) && level < s_filter.terminal_level ? mark : "";
}

// Writes one formatted line to stderr (then the pipe carries it to the terminal and the file).
static void write_line(unsigned level, const char *tag, const char *msg, double t)
{
    const char *mark = file_only_mark(level);
    if (s_filter.format == TD_LOG_JSON) {
        // Worst case every message byte becomes a six-byte escape.
        char line[LOG_MSG_MAX * 6 + LOG_TAG_MAX * 6 + 96];
        int n = snprintf(line, sizeof line, "%s{\"t\":%.4f,\"level\":\"%s\",\"subsystem\":", mark, t,
                         level_name(level));
        size_t pos = n > 0 ? (size_t)n : 0;
        json_string(line, sizeof line, &pos, tag ? tag : "");
        memcpy(line + pos, ",\"msg\":", 7);
        pos += 7;
        json_string(line, sizeof line, &pos, msg);
        memcpy(line + pos, "}\n", 3);
        fputs(line, stderr);
    } else {
        if (s_filter.colour < 0) s_filter.colour = plat_isatty(2);
        const char *pre = "", *post = "";
        if (s_filter.colour == 1) {
            static const char *const colours[] = {"\033[90m", "\033[36m", "", "\033[33m",
                                                  "\033[1;31m"};
            if (level < 5 && level != TD_LOG_INFO) {
                pre = colours[level];
                post = "\033[0m";
            }
        }
        fprintf(stderr, "%s%s%8.4f [%-5s] %s: %s%s\n", mark, pre, t, level_name(level), tag ? tag : "-",
                msg, post);
    }
    fflush(stderr);
}

// ---- repeated lines ----
// A guest stuck in a loop (a scene load that keeps missing its overlay) logs the same few lines
// thousands of times a second: on the terminal they are gigabytes, and the file's cap only
// hides them there. A line whose text (level, tag and message) was written REPEAT_BURST times
// within one window is held back until the window ends; its next appearance after that, the
// slot's reuse, a flush or the exit writes how many were held back. Any thread: the slots are
// guarded by one spin lock, held for a scan of the table only.
enum { REPEAT_SLOTS = 64, REPEAT_BURST = 20, REPEAT_TEXT = 160 };
static const double REPEAT_WINDOW_S = 1.0;
struct RepeatSlot {
    uint64_t hash; // 0: free
    double window_start, last_seen;
    uint32_t count, held;
    unsigned level;
    char text[REPEAT_TEXT]; // "tag: message", cut
};
struct RepeatTable {
    std::atomic_flag lock;
    std::atomic<int> exit_registered;
    RepeatSlot slots[REPEAT_SLOTS];
};
static RepeatTable s_repeat;

struct HeldNote {
    uint32_t held;
    unsigned level;
    char text[REPEAT_TEXT];
};

static void repeat_lock(void)
{
    while (s_repeat.lock.test_and_set(std::memory_order_acquire)) {
    }
}
static void repeat_unlock(void) { s_repeat.lock.clear(std::memory_order_release); }

static void take_held(RepeatSlot *slot, HeldNote *note)
{
    note->held = slot->held;
    note->level = slot->level;
    memcpy(note->text, slot->text, sizeof note->text);
    slot->held = 0;
}

static void write_held(const HeldNote *note, double t)
{
    if (!note->held) return;
    char msg[LOG_MSG_MAX];
    snprintf(msg, sizeof msg, "%u more line(s) like this one were held back: %s", note->held,
             note->text);
    write_line(note->level, "log", msg, t);
}

static void repeat_flush_all(void)
{
    const double t = tindrel_log_seconds();
    for (int i = 0; i < REPEAT_SLOTS; i++) {
        HeldNote note = {};
        repeat_lock();
        if (s_repeat.slots[i].held) take_held(&s_repeat.slots[i], &note);
        repeat_unlock();
        write_held(&note, t);
    }
}

// "tag: message" into out, cut to fit (the held-back note names the line by its start).
static void join_cut(char *out, size_t size, const char *tag, const char *msg)
{
    size_t at = 0;
    for (const char *part : {tag, ": ", msg})
        for (const char *p = part; *p && at + 1 < size; p++) out[at++] = *p;
    out[at] = 0;
}

// 1 when the line is to be written now; *note receives a count of held-back lines to write first.
static int repeat_admit(unsigned level, const char *tag, const char *msg, double t, HeldNote *note)
{
    uint64_t h = 1469598103934665603ull ^ level;
    for (const char *p = tag ? tag : "-"; *p; p++) h = (h ^ (uint8_t)*p) * 1099511628211ull;
    h = (h ^ 0xFF) * 1099511628211ull;
    for (const char *p = msg; *p; p++) h = (h ^ (uint8_t)*p) * 1099511628211ull;
    if (!h) h = 1;
    note->held = 0;
    repeat_lock();
    RepeatSlot *slot = nullptr, *oldest = &s_repeat.slots[0];
    for (RepeatSlot &r : s_repeat.slots) {
        if (r.hash == h) {
            slot = &r;
            break;
        }
        if (r.last_seen < oldest->last_seen || !r.hash) oldest = &r;
    }
    if (!slot) {
        slot = oldest;
        if (slot->held) take_held(slot, note);
        slot->hash = h;
        slot->count = 0;
        slot->window_start = t;
        slot->level = level;
        join_cut(slot->text, sizeof slot->text, tag ? tag : "-", msg);
    } else if (t - slot->window_start >= REPEAT_WINDOW_S) {
        if (slot->held) take_held(slot, note);
        slot->count = 0;
        slot->window_start = t;
    }
    slot->last_seen = t;
    const int admit = ++slot->count <= REPEAT_BURST;
    if (!admit) slot->held++;
    repeat_unlock();
    if (!admit && !s_repeat.exit_registered.exchange(1)) atexit(repeat_flush_all);
    return admit;
}

extern "C" void tindrel_logf(unsigned level, const char *tag, const char *fmt, ...)
{
    if (level < min_level_for(tag)) return;
    char msg[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
    va_end(ap);
    const double t = tindrel_log_seconds();
    HeldNote note;
    const int admit = repeat_admit(level, tag, msg, t, &note);
    write_held(&note, t);
    if (admit) write_line(level, tag, msg, t);
}

extern "C" void tindrel_log_line(unsigned level, const char *fmt, ...)
{
    char text[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    va_end(ap);
    fprintf(stderr, "%s%s", file_only_mark(level), text);
    fflush(stderr);
}

int tindrel_log_fold(TdLogFold *site)
{
    const int64_t now = plat_now_ns();
    std::atomic_ref<int64_t> printed(site->printed_ns);
    std::atomic_ref<uint32_t> held(site->held);
    int64_t last = printed.load(std::memory_order_relaxed);
    // One thread wins the window's print; the others (and later lines of the window) fold.
    if ((last != 0 && now - last < FOLD_WINDOW_NS) || !printed.compare_exchange_strong(last, now)) {
        held.fetch_add(1, std::memory_order_relaxed);
        std::atomic_ref<uint64_t>(site->total).fetch_add(1, std::memory_order_relaxed);
        if (std::atomic_ref<int>(site->listed).exchange(1) == 0) {
            TdLogFold *head = s_fold_sites.load();
            do site->next = head;
            while (!s_fold_sites.compare_exchange_weak(head, site));
        }
        return 0;
    }
    const uint32_t folded = held.exchange(0, std::memory_order_relaxed);
    // Each window's count is a debug line: a player's terminal gets the totals at exit.
    if (folded)
        tindrel_logf(TD_LOG_DEBUG, "log", "folded %u more \"%s\" line(s) of the last %.1f s", folded,
                     site->name ? site->name : "?", (double)(now - last) / 1e9);
    return 1;
}

void tindrel_log_fold_report(void)
{
    for (TdLogFold *f = s_fold_sites.exchange(nullptr); f; f = f->next)
        tindrel_logf(TD_LOG_INFO, "log", "\"%s\": %llu repeated line(s) folded in all",
                     f->name ? f->name : "?",
                     (unsigned long long)std::atomic_ref<uint64_t>(f->total).load());
}

// Strips terminal escapes from buf in place (state carried across calls); returns the length.
static size_t strip_escapes(char *buf, size_t n, int *state)
{
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)buf[i];
        switch (*state) {
        case 0:
            if (c == 0x1B) *state = 1;
            else buf[out++] = (char)c;
            break;
        case 1:
            *state = c == '[' ? 2 : 0;
            break;
        default:
            if (c >= 0x40 && c <= 0x7E) *state = 0;
        }
    }
    return out;
}

static void append_to_file(char *bytes, size_t n)
{
    if (s_file.file_fd < 0 || s_file.truncated) return;
    size_t kept = strip_escapes(bytes, n, &s_file.esc_state);
    if (s_file.bytes_written + (long long)kept <= LOG_FILE_CAP) {
        plat_write_all(s_file.file_fd, bytes, kept);
        s_file.bytes_written += (long long)kept;
    } else {
        plat_write_all(s_file.file_fd, TRUNC_LINE, sizeof TRUNC_LINE - 1);
        s_file.truncated = 1;
    }
}

// Pipe thread (or a flush, under the pipe's copy lock): each chunk read from the pipe goes to
// the file without its marks; the terminal keeps the bytes outside file-only lines, moved to the
// front of buf. Returns their count.
static size_t on_pipe_chunk(char *buf, size_t n, void *)
{
    char file[4096];
    size_t shown = 0, at = 0;
    while (at < n) {
        size_t kept = 0;
        for (; at < n && kept < sizeof file; at++) {
            const char c = buf[at];
            if (c == FILE_ONLY_MARK) {
                s_file.file_only = 1;
                continue;
            }
            file[kept++] = c;
            if (!s_file.file_only) buf[shown++] = c;
            if (c == '\n') s_file.file_only = 0;
        }
        append_to_file(file, kept);
    }
    return shown;
}

static void log_exit_handler(void)
{
    tindrel_log_fold_report();
    if (!s_file.running) return;
    repeat_flush_all();
    fflush(stderr);
    s_marking.store(0); // a mark after the stop would reach the terminal itself
    plat_logpipe_stop(&s_file.pipe);
    plat_close(s_file.file_fd);
    s_file.file_fd = -1;
    s_file.running = 0;
    s_file.path[0] = 0;
}

static int choose_path(const char *arg, char *out, size_t size)
{
    const char *chosen = arg ? arg : env_switch_text(ENV_LOG_FILE);
    if (chosen) {
        size_t len = strlen(chosen);
        if (len == 0 || strcmp(chosen, "off") == 0 || strcmp(chosen, "0") == 0 ||
            len >= LOG_PATH_MAX)
            return -1;
        memcpy(out, chosen, len + 1);
        return 0;
    }
    char dir[LOG_PATH_MAX];
    if (paths_dir_for("logs", dir, sizeof dir, 1) != 0) return -1;
    int n = snprintf(out, size, "%s/tindrel.log", dir);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int tindrel_log_open_file(const char *path)
{
    if (s_file.running) return 0;
    char chosen[LOG_PATH_MAX];
    if (choose_path(path, chosen, sizeof chosen) != 0) return -1;

    plat_ensure_std_fds();
    PlatLogPipe pipe;
    if (plat_logpipe_prepare(&pipe, 65536) != 0) return -1;
    s_filter.colour = plat_isatty(pipe.saved_stderr);

    char rotated[LOG_PATH_MAX + 4];
    int rn = snprintf(rotated, sizeof rotated, "%s.1", chosen);
    if (rn > 0 && (size_t)rn < sizeof rotated) {
        remove(rotated);
        rename(chosen, rotated);
    }
    int fd = plat_open_log_file(chosen);
    if (fd < 0) {
        plat_logpipe_abandon(&pipe);
        return -1;
    }
    s_file.file_fd = fd;
    s_file.bytes_written = 0;
    s_file.truncated = 0;
    s_file.esc_state = 0;
    s_file.file_only = 0;
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (plat_logpipe_start(&pipe, "tindrel-log", on_pipe_chunk, nullptr) != 0) {
        plat_close(fd);
        s_file.file_fd = -1;
        return -1;
    }
    s_file.pipe = pipe;
    memcpy(s_file.path, chosen, strlen(chosen) + 1);
    static int registered;
    if (!registered) {
        atexit(log_exit_handler);
        registered = 1;
    }
    s_file.running = 1;
    s_marking.store(1);
    return 0;
}

const char *tindrel_log_path(void) { return s_file.running ? s_file.path : ""; }

void tindrel_log_crash_fds(int *terminal_fd, int *file_fd)
{
    *terminal_fd = s_file.running ? s_file.pipe.saved_stderr : 2;
    *file_fd = s_file.running ? s_file.file_fd : -1;
}

// Called on the way out of a dying process: what was logged must reach the file and the
// terminal before the process ends, however slowly a loaded machine runs the drain thread.
void tindrel_log_flush(void)
{
    repeat_flush_all();
    fflush(stderr);
    if (s_file.running) plat_logpipe_flush();
}
