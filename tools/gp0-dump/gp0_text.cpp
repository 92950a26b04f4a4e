// tools/gp0-dump/gp0_text.cpp: reader of the GP0 packet text format.
#include "tools/gp0-dump/gp0_text.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns text into a linked chain of GP0 packets, one packet for each line that holds words, and
// supplies the file reading, rectangle parsing and environment setup around it. gp0_read_file
// hands over a text buffer that the caller frees; gp0_text_parse copies its words into one block
// owned by the chain, which gp0_chain_free releases. The limits bound the words of a packet, whose
// count is stored in 16 bits, and the size of the text.
enum { MAX_PACKET_WORDS = 0xFFFF, MAX_TEXT_BYTES = 64 << 20 };

static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Words of one line into words[] (at most cap); the count, or -1 with err set.
static long parse_line(const char *s, const char *end, uint32_t *words, long cap, int line,
                       char *err, size_t err_size)
{
    long n = 0;
    while (s < end) {
        while (s < end && (*s == ' ' || *s == '\t' || *s == '\r')) s++;
        // A # ends the line, so a line holding only a comment gives 0 words and makes no packet.
        if (s >= end || *s == '#') break;
        if (end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
        uint32_t v = 0;
        int digits = 0;
        while (s < end && hexval(*s) >= 0) {
            // Digits are counted, not value, so leading zeros count too: 000000001 is refused.
            if (++digits > 8) {
                snprintf(err, err_size, "line %d: word longer than 8 hex digits", line);
                return -1;
            }
            v = v << 4 | (uint32_t)hexval(*s++);
        }
        // Catches a bare "0x", which leaves no digits, and a word running into another character,
        // such as "12g". A # may follow directly, as in "12#note".
        if (digits == 0 || (s < end && *s != ' ' && *s != '\t' && *s != '\r' && *s != '#')) {
            snprintf(err, err_size, "line %d: not a hex word", line);
            return -1;
        }
        if (n >= cap) {
            snprintf(err, err_size, "line %d: more than %d words in one packet", line,
                     MAX_PACKET_WORDS);
            return -1;
        }
        words[n++] = v;
    }
    return n;
}

// Overwrites out without freeing it, so a chain that still owns a buffer must go through
// gp0_chain_free first. On failure out is left as an empty chain with no buffer.
int gp0_text_parse(const char *text, size_t n, Gp0Chain *out, char *err, size_t err_size)
{
    memset(out, 0, sizeof *out);
    out->first = RefX_OTTerminator();
    if (n > MAX_TEXT_BYTES) {
        snprintf(err, err_size, "input larger than %d MiB", MAX_TEXT_BYTES >> 20);
        return -1;
    }
    // Each word takes at least two characters of text, so the buffer below always suffices.
    const size_t cap = 12 * (n / 2 + 1) + 4 * (n / 2 + 1);
    // The worst case is one word per line, 16 bytes each with the header: "1\n2\n" is 4
    // characters, giving a buffer of 48 bytes for the 32 used.
    uint8_t *buf = (uint8_t *)calloc(1, cap);
    uint32_t *words = (uint32_t *)malloc(sizeof(uint32_t) * MAX_PACKET_WORDS);
    if (!buf || !words) {
        free(buf);
        free(words);
        snprintf(err, err_size, "out of memory");
        return -1;
    }
    size_t used = 0;
    RefX_OTTag *prev = nullptr;
    const char *s = text, *end = text + n;
    int line = 0, clip_start = 0;
    while (s < end) {
        line++;
        const char *eol = (const char *)memchr(s, '\n', (size_t)(end - s));
        if (!eol) eol = end;
        const long count = parse_line(s, eol, words, MAX_PACKET_WORDS, line, err, err_size);
        if (count < 0) {
            free(buf);
            free(words);
            return -1;
        }
        if (count > 0) {
            // Records lie back to back, a 12-byte header and then the words. The block is never
            // resized, so the links between records stay valid.
            RefX_OTTag *p = (RefX_OTTag *)(buf + used);
            p->next = RefX_OTTerminator();
            p->len = (uint16_t)count;
            p->pgxp = 0xFFFF;
            memcpy(buf + used + 12, words, (size_t)count * 4);
            used += 12 + (size_t)count * 4;
            if (prev) prev->next = p;
            else out->first = p;
            prev = p;
            out->packets++;
            for (long i = 0; i < count; i++) {
                const uint32_t code = words[i] >> 24;
                if (code == 0xE3) {
                    out->clip[0] = (int)(words[i] & 0x3FF);
                    out->clip[1] = (int)((words[i] >> 10) & 0x3FF);
                    clip_start = 1;
                } else if (code == 0xE4 && clip_start) {
                    // Width and height are measured from the stored start corner, which is why an
                    // E4 word counts only once an E3 word has been seen. Later words replace
                    // earlier ones.
                    out->clip[2] = (int)(words[i] & 0x3FF) - out->clip[0];
                    out->clip[3] = (int)((words[i] >> 10) & 0x3FF) - out->clip[1];
                }
            }
        }
        // The last line may lack a newline; s then lands on end and the loop stops.
        s = eol < end ? eol + 1 : end;
    }
    free(words);
    // An empty or negative area becomes 0 by 0, so callers can test the width alone.
    if (out->clip[2] <= 0 || out->clip[3] <= 0) out->clip[2] = out->clip[3] = 0;
    out->buf = buf;
    out->bytes = used;
    return 0;
}

void gp0_chain_free(Gp0Chain *c)
{
    free(c->buf);
    // Clearing the pointer makes a second call harmless, as free accepts null.
    memset(c, 0, sizeof *c);
}

int gp0_read_file(const char *path, char **text, size_t *n, char *err, size_t err_size)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(err, err_size, "cannot open %s: %s", path, strerror(errno));
        return -1;
    }
    size_t cap = 4096, len = 0;
    // The extra byte keeps room for the terminator written after the last read, even when the
    // buffer is full.
    char *buf = (char *)malloc(cap + 1);
    while (buf) {
        if (len == cap) {
            // Doubling from 4096 reaches the limit exactly after 14 steps, so the capacity never
            // passes it.
            if (cap >= (size_t)MAX_TEXT_BYTES) {
                snprintf(err, err_size, "%s: larger than %d MiB", path, MAX_TEXT_BYTES >> 20);
                free(buf);
                fclose(f);
                return -1;
            }
            char *nb = (char *)realloc(buf, cap * 2 + 1);
            if (!nb) break;
            buf = nb;
            cap *= 2;
        }
        const size_t got = fread(buf + len, 1, cap - len, f);
        len += got;
        if (got == 0) break;
    }
    const int failed = !buf || ferror(f);
    fclose(f);
    if (failed) {
        free(buf);
        snprintf(err, err_size, "cannot read %s", path);
        return -1;
    }
    buf[len] = 0;
    *text = buf;
    *n = len;
    return 0;
}

int gp0_parse_rect(const char *s, int out[4])
{
    int v[4];
    char tail;
    // The trailing %c matches only if something follows the fourth number, so "0,0,320,240x" gives
    // 5 conversions and is refused.
    if (!s || sscanf(s, "%d,%d,%d,%d%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return 0;
    if (v[0] < 0 || v[1] < 0 || v[2] <= 0 || v[3] <= 0 || v[0] + v[2] > VRAM_WIDTH ||
        v[1] + v[3] > VRAM_HEIGHT)
        return 0;
    // Copied only after every check has passed, so a refused text leaves the caller's rectangle as
    // it was.
    memcpy(out, v, sizeof v);
    return 1;
}

// The one rectangle d, as x, y, width and height, serves both the display and the drawing
// environment, so what is drawn is also the area shown.
void gp0_set_environments(const int d[4], int clear_background)
{
    DISPENV disp;
    SetDefDispEnv(&disp, d[0], d[1], d[2], d[3]);
    PutDispEnv(&disp);
    PutDispEnv(&disp);
    DRAWENV draw;
    SetDefDrawEnv(&draw, d[0], d[1], d[2], d[3]);
    draw.dfe = 1;
    draw.dtd = 0;
    draw.isbg = (uint8_t)clear_background;
    PutDrawEnv(&draw);
}
