// core/host/base/log.h: the program's one logging entry. Every subsystem, the runtime exports and
// the game module (through the exported tindrel_logf) log here. Works before configuration
// with its defaults (info, plain).
#pragma once
#include <cstdarg>
#include <cstdint>

enum {
    TD_LOG_TRACE = 0,
    TD_LOG_DEBUG = 1,
    TD_LOG_INFO = 2,
    TD_LOG_WARN = 3,
    TD_LOG_ERROR = 4,
};
enum { TD_LOG_PLAIN = 0, TD_LOG_JSON = 1 };

extern "C" {
// Formats one message (cut to 1023 bytes) and writes it as one line on stderr when the tag's
// level lets it through. A line of the same level, tag and text written 20 times within one
// second is held back for the rest of that second; the count of held-back lines is written
// the next time the line comes after it, and at a flush or the exit. Any thread; no
// allocation (a spin lock guards the table of recent lines). A null tag prints "-".
void tindrel_logf(unsigned level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Writes a diagnostic line as it stands (its own bracketed name, no time, level or tag; the text
// ends with its line feed) on stderr, past the tag filter. Any thread.
void tindrel_log_line(unsigned level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
}
// While a log file is open it gets every line that passes the filter, and the terminal only those
// of TINDREL_LOG_TERMINAL's level and above (default warn): what a player can act on. Without a
// log file the terminal gets every line.

// Stores the format, sets the clock origin once, rebuilds the tag filter from TINDREL_LOG and
// then levels (levels win), and reads the terminal's level. Main thread, before other threads
// start.
void tindrel_log_configure(int format, const char *levels);
// Adds "tag:level,..." items to the filter; bad items are skipped; "*" sets the default.
void tindrel_log_parse_levels(const char *levels);
// 1 when every item of levels is "tag:level" with a tag and one of trace, debug, info, warn,
// error (empty items and a null text pass), else 0. Any thread.
int tindrel_log_levels_valid(const char *levels);
// 1 when a message of this level and tag would be written.
int tindrel_log_enabled(unsigned level, const char *tag);
// Opens the log file (path, else TINDREL_LOG_FILE, else logs/tindrel.log) and turns stderr
// into a pipe drained by the "tindrel-log" thread. 0, or -1 (no log file; stderr unchanged).
// A second call while the thread runs returns 0.
int tindrel_log_open_file(const char *path);
// Path of the open log file, or "" when no log thread runs.
const char *tindrel_log_path(void);
// The descriptors a crash report writes to: the terminal (the stderr in place before the log
// pipe, else 2) and the log file (-1 without one). Async-signal-safe.
void tindrel_log_crash_fds(int *terminal_fd, int *file_fd);
// Writes the held-back counts and flushes stderr; when the log thread runs, copies out
// everything logged so far on the calling thread, so it has reached the terminal and the file
// when this returns.
void tindrel_log_flush(void);
// Seconds since the log clock's origin (the first configuration).
double tindrel_log_seconds(void);

// One call site's repeat fold, for lines whose text changes from one to the next (a duration,
// a count), which tindrel_logf's hold-back of identical lines cannot match; a static record of
// that site (zero-initialised, name set): the site's line prints at most once a second; the lines in between are counted, their number is
// logged just before the next line that prints, and the site's total at exit.
struct TdLogFold {
    const char *name;    // what the exit total calls the line
    // Read and written only atomically, by tindrel_log_fold (a plain header for every includer).
    int64_t printed_ns;  // when the last line printed (0: never)
    uint32_t held;       // folded since that line
    int listed;          // on the exit report's list
    uint64_t total;      // folded in all
    TdLogFold *next;     // that list, written once when listed
};
// 1 when the site's line may print now (a "folded ..." line for the lines held since its last
// print is logged first), 0 when the line is folded. Any thread; no lock, no allocation.
int tindrel_log_fold(TdLogFold *site);
// Logs each site's total of folded lines (tag "log"); at exit, also when nothing was folded (it
// then prints nothing). Called by the log's exit handler; harmless twice.
void tindrel_log_fold_report(void);
