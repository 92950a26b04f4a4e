// core/host/app/bk2.cpp: reading and writing ".bk2" movies with libzip. Entries are found by
// their exact names and inflated into memory with every size checked; an archive is written
// through libzip's close, which writes a temporary file beside the target and renames it.
#include "core/host/app/bk2.h"
#include "core/host/app/input.h"
#include "core/host/base/log.h"
#include "core/platform/safe_write.h"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zip.h>

// Turns the text log inside a zip archive into one PadFrame array per player, and recorded pad
// entries back into such an archive. Both loaders open the archive in their own way and share
// load_archive, which parses the log in two passes (count, then fill) and then checks the header;
// the caller's movie is filled only when both succeed. bk2_write measures one row, builds the log
// in a single buffer, zips it in memory and hands the bytes to the safe writer. COLUMNS serves
// both directions, so changing its order changes what is read and what is written.
static const char TAG[] = "bk2";
static const char TAG_REC[] = "bk2-record";
static const char INPUT_LOG[] = "Input Log.txt";
static const char HEADER[] = "Header.txt";
static const char SYNC_SETTINGS[] = "SyncSettings.json";
// Malformed rows reported one by one; later ones show up only in the total.
enum { MALFORMED_LOGGED = 3 };

// One button column. The letter is what gets written, but it does not identify the button: 'L'
// stands for Left, L2 and L3, so the parser goes by position.
struct Bk2Column {
    uint16_t bit;
    char letter;
    const char *name;
};
// Column order of the log and of every button list.
static const Bk2Column COLUMNS[BK2_BUTTONS] = {
    {0x0010, 'U', "Up"},     {0x0040, 'D', "Down"},     {0x0080, 'L', "Left"},
    {0x0020, 'R', "Right"},  {0x0001, 's', "Select"},   {0x0008, 'S', "Start"},
    {0x8000, 'Q', "Square"}, {0x1000, 'T', "Triangle"}, {0x2000, 'O', "Circle"},
    {0x4000, 'X', "Cross"},  {0x0400, 'l', "L1"},       {0x0800, 'r', "R1"},
    {0x0100, 'L', "L2"},     {0x0200, 'R', "R2"},       {0x0002, 'L', "L3"},
    {0x0004, 'R', "R3"},
};

// Buttons are active low: a set bit is a released button, so 0xFFFF is nothing pressed. 0x80 is a
// centred stick axis.
static const PadFrame NEUTRAL = {0xFFFF, {0x80, 0x80, 0x80, 0x80}};

static bool is_neutral(const PadFrame &f)
{
    return f.buttons == 0xFFFF && f.sticks[0] == 0x80 && f.sticks[1] == 0x80 &&
           f.sticks[2] == 0x80 && f.sticks[3] == 0x80;
}

// Unlike PadFrame.buttons, a set bit in mask means that the button is listed. 0x4010 gives "Up
// Cross" with names and "UX" without, in column order.
void bk2_button_list(char *out, size_t size, uint16_t mask, int names)
{
    if (!out || size == 0) return;
    size_t n = 0;
    out[0] = 0;
    for (const Bk2Column &c : COLUMNS) {
        if (!(mask & c.bit)) continue;
        const char letter[2] = {c.letter, 0};
        const char *text = names ? c.name : letter;
        const int w = snprintf(out + n, size - n, "%s%s", names && n ? " " : "", text);
        // snprintf returns the length it wanted, so a value that reaches the remaining space means
        // the text was cut; the list ends there, still terminated.
        if (w < 0 || (size_t)w >= size - n) {
            out[size - 1] = 0;
            return;
        }
        n += (size_t)w;
    }
}

// ---- parsing ----

int bk2_parse_pad(const char *text, size_t len, PadFrame *out)
{
    *out = NEUTRAL;
    // Filled on the side, so that a row failing halfway leaves *out neutral instead of half
    // parsed.
    PadFrame f = NEUTRAL;
    size_t i = 0;
    for (int k = 0; k < 4; k++) {
        while (i < len && (text[i] == ' ' || text[i] == '\t')) i++;
        bool negative = false;
        if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        // A stick field needs at least one digit after its optional sign; an empty field is
        // malformed.
        if (i >= len || text[i] < '0' || text[i] > '9') return -1;
        int value = 0;    // saturates: only 0..255 matters
        while (i < len && text[i] >= '0' && text[i] <= '9') {
            // Growth stops once the value passes 255, so a long run of digits cannot overflow:
            // "99999" stays at 999 and is stored as 255.
            if (value < 256) value = value * 10 + (text[i] - '0');
            i++;
        }
        while (i < len && text[i] != ',') i++;
        // Each stick value needs its comma, the fourth included. Text between the digits and the
        // comma is skipped, so "128.5," reads as 128.
        if (i >= len) return -1;
        i++;
        f.sticks[k] = negative ? 0 : (uint8_t)(value > 255 ? 255 : value);
    }
    // i is at most len here, so the subtraction cannot wrap. Bytes after the last button column,
    // such as the extra '.' that bk2_format_row writes, are not looked at.
    if (len - i < BK2_BUTTONS) return -1;
    // A letter presses its column whatever letter it is; any other byte (a NUL, a digit, a
    // blank) is no mnemonic, and the row is malformed rather than every button held.
    for (int k = 0; k < BK2_BUTTONS; k++) {
        const char c = text[i + (size_t)k];
        if (c == '.') continue;
        if ((c < 'A' || c > 'Z') && (c < 'a' || c > 'z')) return -1;
        // Pressing clears the bit: a letter in the tenth column (Cross, 0x4000) turns 0xFFFF into
        // 0xBFFF.
        f.buttons &= (uint16_t)~COLUMNS[k].bit;
    }
    *out = f;
    return 0;
}

// Walks the lines of text: each call gives the next non-empty line (one trailing carriage
// return removed). 0 at the end.
struct LineWalk {
    // Not necessarily null-terminated; len is the limit for each search.
    const char *text;
    size_t len, pos;
};
static int next_line(LineWalk *w, const char **line, size_t *n)
{
    while (w->pos < w->len) {
        const char *start = w->text + w->pos;
        const void *nl = memchr(start, '\n', w->len - w->pos);
        size_t l = nl ? (size_t)((const char *)nl - start) : w->len - w->pos;
        // The position moves past the line feed before the empty-line test, so skipping a blank
        // line still makes progress.
        w->pos += l + (nl ? 1 : 0);
        if (l && start[l - 1] == '\r') l--;
        if (!l) continue;
        *line = start;
        *n = l;
        return 1;
    }
    return 0;
}

// Reads line[0] unchecked, which relies on next_line never returning an empty line. A line
// starting with "|[" is not counted as a frame.
static bool is_frame_line(const char *line, size_t n) { return line[0] == '|' && (n < 2 || line[1] != '['); }

// Parses one frame line into p1/p2: 0 good, -1 malformed. two: a second player parsed.
static int parse_frame(const char *line, size_t n, PadFrame *p1, PadFrame *p2, bool *two)
{
    *p1 = NEUTRAL;
    *p2 = NEUTRAL;
    *two = false;
    // Field 0 is the console's, 1 the first player's, 2 the second player's; further fields are
    // ignored.
    const char *field[3];
    size_t flen[3];
    int fields = 0;
    // Starts after the leading bar, which is_frame_line has already confirmed.
    size_t i = 1;
    while (fields < 3 && i < n) {
        const char *start = line + i;
        const void *bar = memchr(start, '|', n - i);
        const size_t l = bar ? (size_t)((const char *)bar - start) : n - i;
        field[fields] = start;
        flen[fields++] = l;
        // Steps over the closing bar. Without one, i ends at n + 1, which just ends the loop; a
        // row ending in a bar yields no extra empty field.
        i += l + 1;
    }
    PadFrame a, b;
    if (fields < 2 || bk2_parse_pad(field[1], flen[1], &a) != 0) return -1;
    *p1 = a;
    // A second field that does not parse does not spoil the row: the second player stays neutral
    // and two stays false.
    if (fields == 3 && bk2_parse_pad(field[2], flen[2], &b) == 0) {
        *p2 = b;
        *two = true;
    }
    return 0;
}

int bk2_parse_input_log(const char *text, size_t len, Bk2Movie *out)
{
    *out = Bk2Movie{};
    // The first pass only counts, so both arrays can be allocated once at their final size.
    int64_t count = 0;
    const char *line;
    size_t n;
    LineWalk w = {text, text ? len : 0, 0};
    while (next_line(&w, &line, &n))
        if (is_frame_line(line, n)) count++;
    if (count == 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "no input frames found in Input Log.txt");
        return -1;
    }
    Bk2Movie m = {};
    // Both arrays are allocated even for a one-player movie; p2 then holds neutral frames.
    m.p1 = (PadFrame *)malloc((size_t)count * sizeof(PadFrame));
    m.p2 = (PadFrame *)malloc((size_t)count * sizeof(PadFrame));
    if (!m.p1 || !m.p2) {
        free(m.p1);
        free(m.p2);
        tindrel_logf(TD_LOG_ERROR, TAG, "out of memory (%lld frames)", (long long)count);
        return -1;
    }
    // -1 means not found yet; it is replaced before the movie is handed out.
    m.first_input_frame = -1;
    int64_t stored = 0, malformed = 0;
    w = LineWalk{text, len, 0};
    while (stored < count && next_line(&w, &line, &n)) {
        if (!is_frame_line(line, n)) continue;
        bool two = false;
        // A malformed row still takes its place as a neutral frame, because parse_frame resets
        // both players first. Dropping it would move all later input one frame earlier.
        if (parse_frame(line, n, &m.p1[stored], &m.p2[stored], &two) != 0) {
            if (malformed++ < MALFORMED_LOGGED)
                tindrel_logf(TD_LOG_ERROR, TAG, "malformed frame at index %lld (skipped)",
                             (long long)stored);
        }
        // One row with a readable second player is enough to mark the whole movie.
        if (two) m.second_player = 2;
        // Only the first player counts here; input from the second alone does not set the frame.
        if (m.first_input_frame < 0 && !is_neutral(m.p1[stored])) m.first_input_frame = stored;
        stored++;
    }
    m.frame_count = stored;
    // A movie without first-player input gets its frame count, one past the last index.
    if (m.first_input_frame < 0) m.first_input_frame = stored;
    if (malformed)
        tindrel_logf(TD_LOG_ERROR, TAG, "%lld malformed frame(s) total", (long long)malformed);
    // Mostly neutral frames would replay as a run nobody played.
    if (malformed * 2 > stored) {
        // With 10 frames, 5 malformed ones still load and 6 are refused.
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%lld of %lld frame(s) are malformed (more than half) — not loaded",
                     (long long)malformed, (long long)stored);
        bk2_free(&m);
        return -1;
    }
    *out = m;
    return 0;
}

// ---- reading the archive ----

// The value of the header's first "KEY value" line (at the start of the text or after a line
// feed, one trailing CR and trailing blanks dropped) into *value; false when the key is absent.
static bool header_value(const char *text, size_t len, const char *key, const char **value,
                         size_t *value_len)
{
    const size_t k = strlen(key);
    // The strict bound keeps text[i + k], the blank after the key, inside the text.
    for (size_t i = 0; i + k < len; i++) {
        // Requiring the blank stops a key from matching a longer one that begins the same way, as
        // "Core" would match "CoreVersion".
        if ((i > 0 && text[i - 1] != '\n') || memcmp(text + i, key, k) != 0 || text[i + k] != ' ')
            continue;
        const char *v = text + i + k + 1;
        const char *end = (const char *)memchr(v, '\n', len - (size_t)(v - text));
        size_t n = end ? (size_t)(end - v) : len - (size_t)(v - text);
        if (n && v[n - 1] == '\r') n--;
        while (n && (v[n - 1] == ' ' || v[n - 1] == '\t')) n--;
        *value = v;
        *value_len = n;
        return true;
    }
    return false;
}

// Ignores case, so "true" matches "True"; the lengths must be equal, and v needs no terminator.
static bool value_is(const char *v, size_t n, const char *want)
{
    if (n != strlen(want)) return false;
    for (size_t i = 0; i < n; i++)
        if (tolower((unsigned char)v[i]) != tolower((unsigned char)want[i])) return false;
    return true;
}

// The header's checks and its load delay: a movie of another platform, or one that starts from
// a savestate (which this program cannot restore), would replay from power-on as a different
// run. The load delay is read whole and kept to what --load-delay accepts (0..INT_MAX), so the
// advice that names it can be followed. 0, or -1 with a line.
static int read_header(const char *text, size_t len, const char *name, Bk2Movie *m)
{
    const char *v;
    size_t n;
    // A header without a Platform line passes; only a stated, different platform is refused.
    if (header_value(text, len, "Platform", &v, &n) && !value_is(v, n, "PSX")) {
        // The value points into the header and has no terminator, so its length is passed along,
        // limited to 32 bytes to keep the log line short.
        tindrel_logf(TD_LOG_ERROR, TAG, "%s is a movie of platform \"%.*s\", not PSX — not loaded",
                     name, (int)(n > 32 ? 32 : n), v);
        return -1;
    }
    if (header_value(text, len, "StartsFromSavestate", &v, &n) && value_is(v, n, "True")) {
        tindrel_logf(TD_LOG_ERROR, TAG,
                     "%s starts from a savestate, which cannot be restored here — not loaded", name);
        return -1;
    }
    if (header_value(text, len, "Core", &v, &n) && !value_is(v, n, "Octoshock") &&
        !value_is(v, n, "Nymashock"))
        tindrel_logf(TD_LOG_WARN, TAG,
                     "%s was recorded with core \"%.*s\"; it replays as an Octoshock movie", name,
                     (int)(n > 32 ? 32 : n), v);
    // Stays 0 when the header has no LoadDelay line.
    m->load_delay = 0;
    if (header_value(text, len, "LoadDelay", &v, &n)) {
        long long delay = 0;
        size_t i = 0;
        while (i < n && v[i] >= '0' && v[i] <= '9' && delay <= INT_MAX) delay = delay * 10 + (v[i++] - '0');
        // The digit loop stops at the first other byte or once the value passes INT_MAX, which
        // long long holds easily. i != n therefore catches "12a" and "-1", and the last test
        // catches a number just over the limit.
        if (n == 0 || i != n || delay > INT_MAX) {
            tindrel_logf(TD_LOG_ERROR, TAG,
                         "%s: LoadDelay \"%.*s\" is not a whole number of VBLs 0..%d — not loaded",
                         name, (int)(n > 32 ? 32 : n), v, INT_MAX);
            return -1;
        }
        m->load_delay = (int)delay;
    }
    return 0;
}

static void log_read_error(const char *entry, const char *name, zip_error_t *err)
{
    tindrel_logf(TD_LOG_ERROR, TAG, "cannot read '%s' in %s: %s", entry, name, zip_error_strerror(err));
}

// Reads entry index into a new buffer (*out, *got bytes): at most cap bytes; refuse_over: more
// than cap refuses (1), else the rest is left unread. 0, 1 (too large, nothing logged) or -1
// (logged).
static int read_entry(zip_t *za, zip_uint64_t index, const char *entry, const char *name,
                      uint64_t cap, bool refuse_over, char **out, uint64_t *got)
{
    *out = nullptr;
    *got = 0;
    zip_stat_t st;
    zip_stat_init(&st);
    // Stays 0 when the archive states no size; the buffer then starts at its minimum and grows.
    uint64_t declared = 0;
    if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared = st.size;
    // Refuses by the stated size before anything is inflated; the loop below repeats the check on
    // the bytes that really arrive.
    if (refuse_over && declared > cap) return 1;
    zip_file_t *zf = zip_fopen_index(za, index, 0);
    if (!zf) {
        log_read_error(entry, name, zip_get_error(za));
        return -1;
    }
    // Grown as bytes arrive, never past the cap: a declared size can lie.
    uint64_t capacity = declared < cap ? declared : cap;
    if (capacity < 4096) capacity = 4096;
    char *buf = (char *)malloc((size_t)capacity + 1);
    uint64_t n = 0;
    int rc = buf ? 0 : -1;
    if (!buf) tindrel_logf(TD_LOG_ERROR, TAG, "cannot read '%s' in %s: out of memory", entry, name);
    while (rc == 0) {
        if (n == capacity) {
            // Doubles up to cap + 1, not cap: the one spare byte is how a read shows that the
            // entry exceeds the cap. With a cap of 10000 the steps are 4096, 8192, 10001.
            const uint64_t grown = capacity * 2 > cap + 1 ? cap + 1 : capacity * 2;
            char *more = (char *)realloc(buf, (size_t)grown + 1);
            if (!more) {
                tindrel_logf(TD_LOG_ERROR, TAG, "cannot read '%s' in %s: out of memory", entry, name);
                rc = -1;
                break;
            }
            buf = more;
            capacity = grown;
        }
        const zip_int64_t r = zip_fread(zf, buf + n, capacity - n);
        if (r < 0) {
            log_read_error(entry, name, zip_file_get_error(zf));
            rc = -1;
            break;
        }
        if (r == 0) break;
        n += (uint64_t)r;
        // Over the cap: a strict read ends with 1, a lenient one keeps the first cap bytes and
        // succeeds.
        if (n > cap) {
            if (refuse_over) {
                rc = 1;
            } else {
                n = cap;
                break;
            }
        }
    }
    zip_fclose(zf);
    if (rc != 0) {
        // *out is still null on this path, so a caller has nothing to free after a failure.
        free(buf);
        return rc;
    }
    *out = buf;
    *got = n;
    return 0;
}

static int load_archive(zip_t *za, const char *name, Bk2Movie *out)
{
    const zip_int64_t log_index = zip_name_locate(za, INPUT_LOG, ZIP_FL_ENC_RAW);
    if (log_index < 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s has no 'Input Log.txt' entry: %s", name, zip_strerror(za));
        return -1;
    }
    char *log = nullptr;
    uint64_t log_len = 0;
    const int rc = read_entry(za, (zip_uint64_t)log_index, INPUT_LOG, name, BK2_INPUT_LOG_MAX_BYTES,
                              true, &log, &log_len);
    // read_entry does not log this result, so the message is given here; -1 has been logged
    // already.
    if (rc == 1)
        tindrel_logf(TD_LOG_ERROR, TAG, "%s: 'Input Log.txt' is larger than %llu bytes; not loaded",
                     name, (unsigned long long)BK2_INPUT_LOG_MAX_BYTES);
    if (rc != 0) return -1;
    Bk2Movie m = {};
    const int parsed = bk2_parse_input_log(log, (size_t)log_len, &m);
    // The frames are parsed copies, so the log text can go at once, before the header is read.
    free(log);
    if (parsed != 0) return -1;
    // Without its header nothing says the movie is of this platform or starts from power-on.
    const zip_int64_t header_index = zip_name_locate(za, HEADER, ZIP_FL_ENC_RAW);
    if (header_index < 0) {
        tindrel_logf(TD_LOG_ERROR, TAG, "%s has no 'Header.txt' entry: %s", name, zip_strerror(za));
        bk2_free(&m);
        return -1;
    }
    char *header = nullptr;
    uint64_t header_len = 0;
    // A header longer than the cap is cut rather than refused, so a key beyond the cap counts as
    // absent.
    if (read_entry(za, (zip_uint64_t)header_index, HEADER, name, BK2_HEADER_MAX_BYTES, false,
                   &header, &header_len) != 0) {
        bk2_free(&m);
        return -1;
    }
    const int checked = read_header(header, (size_t)header_len, name, &m);
    free(header);
    // From the parse on, m owns two arrays, so each failure after it has to free them.
    if (checked != 0) {
        bk2_free(&m);
        return -1;
    }
    *out = m;
    return 0;
}

int bk2_load(const char *path, Bk2Movie *out)
{
    *out = Bk2Movie{};
    int code = 0;
    zip_t *za = zip_open(path, ZIP_RDONLY, &code);
    if (!za) {
        // There is no archive handle to ask when opening fails, so the message is built from the
        // code alone.
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot open %s as zip: %s", path, zip_error_strerror(&err));
        zip_error_fini(&err);
        return -1;
    }
    const int rc = load_archive(za, path, out);
    // Closes without writing anything back. The movie keeps its own arrays and does not depend on
    // the archive.
    zip_discard(za);
    return rc;
}

int bk2_load_buffer(const void *data, size_t size, const char *name, Bk2Movie *out)
{
    *out = Bk2Movie{};
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free data: it stays the caller's and must remain readable until
    // this function returns.
    zip_source_t *src = zip_source_buffer_create(data, size, 0, &err);
    zip_t *za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (!za) {
        tindrel_logf(TD_LOG_ERROR, TAG, "cannot open %s as zip: %s", name, zip_error_strerror(&err));
        // A failed open does not take over the source, so it is released here; after a successful
        // one it belongs to the archive.
        if (src) zip_source_free(src);
        zip_error_fini(&err);
        return -1;
    }
    zip_error_fini(&err);
    const int rc = load_archive(za, name, out);
    zip_discard(za);   // frees the source too
    return rc;
}

void bk2_free(Bk2Movie *movie)
{
    // Null is accepted, and the movie is zeroed after freeing, so a second call only frees null
    // pointers.
    if (!movie) return;
    free(movie->p1);
    free(movie->p2);
    *movie = Bk2Movie{};
}

// ---- writing ----

static char *put_byte_field(char *p, uint8_t v)   // "%5d," of 0..255
{
    p[0] = ' ';
    p[1] = ' ';
    p[2] = v >= 100 ? (char)('0' + v / 100) : ' ';
    // Tests the whole value, not the digit, so 105 keeps its middle zero; 7 comes out as four
    // blanks and "7,".
    p[3] = v >= 10 ? (char)('0' + v / 10 % 10) : ' ';
    p[4] = (char)('0' + v % 10);
    p[5] = ',';
    return p + 6;
}

// Writes one row without a terminator and without a bounds check, so out must have room for it.
// The width depends only on the player count: 54 bytes for one player, 96 for two. bk2_write
// relies on this to size its buffer.
size_t bk2_format_row(char *out, const PsxPadRecord entry[4], int players)
{
    static const char CONSOLE[] = "|    1,...|";
    char *p = out;
    memcpy(p, CONSOLE, sizeof CONSOLE - 1);
    p += sizeof CONSOLE - 1;
    for (int k = 0; k < players && k < 2; k++) {
        const PsxPadRecord &r = entry[k];
        for (int s = 0; s < 4; s++) p = put_byte_field(p, r.sticks[s]);
        // A set bit is a released button and becomes '.', the inverse of what bk2_parse_pad reads.
        // The '.' written after the loop fills the MODE column named in the log key.
        for (const Bk2Column &c : COLUMNS) *p++ = (r.buttons & c.bit) ? '.' : c.letter;
        *p++ = '.';
        *p++ = '|';
    }
    *p++ = '\n';
    return (size_t)(p - out);
}

static const char HEADER_TEXT[] = "MovieVersion BizHawk v2.0\r\n"
                                  "Author tindrel\r\n"
                                  "emuVersion tindrel-bk2-record\r\n"
                                  "Platform PSX\r\n"
                                  "Core Octoshock\r\n"
                                  "rerecordCount 0\r\n";
static const char SYNC_TEXT[] = "{\"EnableLEC\":false,\"FIOConfig\":{\"Multitaps\":[false,false],"
                                "\"Memcards\":[true,false],\"Devices8\":[2,0,0,0,2,0,0,0]}}";
// Ends in the middle of the LogKey line; the players' keys and a line end complete it.
static const char LOG_HEAD[] = "[Input]\r\nLogKey:#Disc Select|Open|Close|Reset|";
static const char LOG_TAIL[] = "[/Input]\r\n";
enum { LOG_KEY_PLAYER_MAX = 512 };

// Names the columns in the order bk2_format_row writes them: four stick axes, the buttons as in
// COLUMNS, then MODE. The two must change together. The returned length leaves out the terminator.
static size_t log_key_player(char *out, int p)
{
    const int n = snprintf(out, LOG_KEY_PLAYER_MAX,
                           "#P%d LStick X|P%d LStick Y|P%d RStick X|P%d RStick Y|P%d Up|P%d Down|"
                           "P%d Left|P%d Right|P%d Select|P%d Start|P%d Square|P%d Triangle|"
                           "P%d Circle|P%d Cross|P%d L1|P%d R1|P%d L2|P%d R2|P%d L3|P%d R3|P%d MODE|",
                           p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p);
    return n > 0 ? (size_t)n : 0;
}

// zlib's default level, the one Info-ZIP's zip uses; libzip's own default deflates much slower.
enum { DEFLATE_LEVEL = 6 };

// Adds a text entry, deflated at the default level: 0, or -1 (the caller logs).
static int add_text(zip_t *za, const char *entry, const char *text, size_t len)
{
    // The text is not copied: libzip reads it during zip_close, so the caller must keep it alive
    // until then.
    zip_source_t *src = zip_source_buffer(za, text, len, 0);
    if (!src) return -1;
    const zip_int64_t index = zip_file_add(za, entry, src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive owns the source only after a successful add.
        zip_source_free(src);
        return -1;
    }
    return zip_set_file_compression(za, (zip_uint64_t)index, ZIP_CM_DEFLATE, DEFLATE_LEVEL);
}

// The finished archive in mem to path through the safe writer: 0, or -1 (logged).
static int write_archive(const char *path, zip_source_t *mem)
{
    zip_stat_t st;
    zip_stat_init(&st);
    // The source must be opened again for reading, now that zip_close has finished writing to it.
    if (zip_source_open(mem) != 0 || zip_source_stat(mem, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
        tindrel_logf(TD_LOG_ERROR, TAG_REC, "finalize failed: %s",
                     zip_error_strerror(zip_source_error(mem)));
        return -1;
    }
    std::vector<char> bytes((size_t)st.size);
    const zip_int64_t got = bytes.empty() ? 0 : zip_source_read(mem, bytes.data(), st.size);
    zip_source_close(mem);
    // Catches both a short read and the -1 of a failed one, so a partial archive never reaches the
    // disk.
    if (got != (zip_int64_t)st.size) {
        tindrel_logf(TD_LOG_ERROR, TAG_REC, "finalize failed: %s",
                     zip_error_strerror(zip_source_error(mem)));
        return -1;
    }
    if (plat_safe_write_file(path, bytes.data(), bytes.size()) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG_REC, "cannot write %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

int bk2_write(const char *path, const PsxPadRecord *entries, int64_t frames, int load_delay)
{
    if (frames < 0) frames = 0;
    // Each frame has four records in entries, with the second pad at i * 4 + 1. If it is valid in
    // a single frame, all rows get a second player, which keeps their width equal.
    int players = 1;
    for (int64_t i = 0; i < frames && players == 1; i++)
        if (entries[i * 4 + 1].valid) players = 2;

    char key[2][LOG_KEY_PLAYER_MAX];
    size_t key_len[2] = {log_key_player(key[0], 1), players == 2 ? log_key_player(key[1], 2) : 0};
    // Used only to measure a row; its values do not matter because the width is fixed.
    const PsxPadRecord neutral[4] = {};
    char probe[BK2_ROW_MAX_BYTES];
    const uint64_t row_len = bk2_format_row(probe, neutral, players);
    // The exact size of the log, with 2 for the line end after the key. 1000 one-player frames
    // take 54000 bytes of rows.
    const uint64_t bytes = sizeof LOG_HEAD - 1 + key_len[0] + key_len[1] + 2 +
                           row_len * (uint64_t)frames + sizeof LOG_TAIL - 1;
    // The comparison protects the cast where size_t is narrower than 64 bits; a size that does not
    // fit is treated as out of memory.
    char *text = bytes < SIZE_MAX ? (char *)malloc((size_t)bytes) : nullptr;
    if (!text) {
        tindrel_logf(TD_LOG_ERROR, TAG_REC, "out of memory at finalize (%zu bytes)", (size_t)bytes);
        return -1;
    }
    char *p = text;
    memcpy(p, LOG_HEAD, sizeof LOG_HEAD - 1);
    p += sizeof LOG_HEAD - 1;
    for (int k = 0; k < players; k++) {
        memcpy(p, key[k], key_len[k]);
        p += key_len[k];
    }
    *p++ = '\r';
    *p++ = '\n';
    for (int64_t i = 0; i < frames; i++) p += bk2_format_row(p, entries + i * 4, players);
    memcpy(p, LOG_TAIL, sizeof LOG_TAIL - 1);
    p += sizeof LOG_TAIL - 1;
    const size_t text_len = (size_t)(p - text);

    // The 32 spare bytes cover the longest delay line, "LoadDelay 2147483647" with its line end,
    // which is 22 bytes.
    char header[sizeof HEADER_TEXT + 32];
    int header_len = snprintf(header, sizeof header, "%s", HEADER_TEXT);
    // A delay of zero or less is not written; read_header takes the missing line as 0.
    if (load_delay > 0)
        header_len += snprintf(header + header_len, sizeof header - (size_t)header_len,
                               "LoadDelay %d\r\n", load_delay);

    // The archive is built in memory and goes to the disk through the safe writer: libzip's own
    // replacement renames without a sync and follows a link at its temporary name.
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t *mem = zip_source_buffer_create(nullptr, 0, 0, &zerr);
    zip_t *za = mem ? zip_open_from_source(mem, ZIP_TRUNCATE, &zerr) : nullptr;
    if (!za) {
        tindrel_logf(TD_LOG_ERROR, TAG_REC, "cannot open %s for write: %s", path,
                     zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        if (mem) zip_source_free(mem);
        free(text);
        return -1;
    }
    zip_error_fini(&zerr);
    zip_source_keep(mem); // the bytes stay readable after zip_close
    const char *failed = nullptr;
    // The chain stops at the first failed add. The settings entry goes in only for two players.
    if (add_text(za, HEADER, header, (size_t)header_len) != 0) failed = "Header.txt add failed";
    else if (add_text(za, INPUT_LOG, text, text_len) != 0) failed = "Input Log.txt add failed";
    else if (players == 2 && add_text(za, SYNC_SETTINGS, SYNC_TEXT, sizeof SYNC_TEXT - 1) != 0)
        failed = "SyncSettings.json add failed";
    if (failed) {
        tindrel_logf(TD_LOG_ERROR, TAG_REC, "%s", failed);
        zip_discard(za);
        // zip_discard drops the archive's reference to mem; this drops the one taken by
        // zip_source_keep.
        zip_source_free(mem);
        free(text);
        return -1;
    }
    int rc = -1;
    // The entries are compressed here, so failures to read or deflate them appear only now. A
    // failed close leaves the archive open, which is why it still has to be discarded.
    if (zip_close(za) != 0) {
        tindrel_logf(TD_LOG_ERROR, TAG_REC, "finalize failed: %s", zip_strerror(za));
        zip_discard(za);
    } else if (write_archive(path, mem) == 0) {
        tindrel_logf(TD_LOG_INFO, TAG_REC, "wrote %lld frames to %s", (long long)frames, path);
        rc = 0;
    }
    // Releases the kept reference, and with it the archive bytes, once they have been written or
    // given up. text goes last because zip_close was still reading it.
    zip_source_free(mem);
    free(text);
    return rc;
}
