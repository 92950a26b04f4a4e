// core/runtime/cd_controller.cpp: the console's CD-ROM controller behind the byte registers
// 0x1F801800..0x1F801803 for game code that drives it directly, and the replay of a reference
// trace's CD-ROM traffic (".cdirq"): under a schedule the controller answers commands and
// register reads as the reference console did, and the drive model answers the commands the
// CD replacements issue. Without a replay the controller answers from its table and the drive
// model answers nothing.
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/runtime/cd_internal.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char TAG[] = "cdrom";

enum : uint32_t {
    REG_BASE = 0x1F801800u,
    FIFO_BYTES = 16,
    IRQ_QUEUE = 8,
    LINE_MAX = 511,
    CONSUMED_CMD = 255,
    CONSUMED_RECORD = 0xFFFFFFFFu,
    REPLAY_MAX_BYTES = 256u << 20,
};
// The GetID answer's licence letters: the console maker's North-American region.
static const char NA_LICENCE_REGION[4] = {'T', 'C', 'W', 'A'};

struct Irq {
    uint32_t due;
    uint8_t code, len;
    uint8_t bytes[FIFO_BYTES];
};
struct CmdRow {
    uint32_t record, vblank, issuer;
    uint8_t command, nparams;
    uint8_t params[FIFO_BYTES];
    uint32_t first_irq, nirq;
};
struct IrqRow {
    uint32_t record, vblank;
    uint8_t kind, len;
    uint8_t bytes[FIFO_BYTES];
};
struct ReadRow {
    uint32_t record;
    uint8_t reg, value;
};

// Simulation thread. The replay tables are malloc'd and kept for the process.
struct Controller {
    uint8_t index;
    uint8_t params[FIFO_BYTES];
    uint32_t nparams;
    uint8_t resp[FIFO_BYTES];
    uint32_t resp_size, resp_pos;
    uint8_t irq_enable, irq_current;
    Irq queue[IRQ_QUEUE];
    uint32_t queued;
    uint32_t vbl_total;
    int32_t image_sectors;
    int loaded;
    CmdRow *cmds;
    IrqRow *irqs;
    ReadRow *reads;
    uint32_t ncmds, nirqs, nreads, cap_cmds, cap_irqs, cap_reads;
    uint32_t cmd_cursor, query_cursor, read_cursor;
    uint32_t last_answered; // command row index + 1; 0 = none
    uint32_t last_record, last_vblank;
    uint8_t last_status;
    uint32_t raw_threshold;
    uint32_t commands, replayed, tabled;
    uint32_t reads_replayed, reads_model, reads_unmade;
    uint32_t queries_answered, queries_unmade;
};
static Controller s_ctl = {.raw_threshold = 0xFFFFFFFFu};

static int replay_on(void)
{
    return s_ctl.loaded && cd_sched()->active();
}

static int is_raw(const CmdRow &r)
{
    return r.issuer >= s_ctl.raw_threshold && (r.issuer & 0x1FE00000u) == 0;
}

static void present_next(void)
{
    if (s_ctl.irq_current || !s_ctl.queued || s_ctl.queue[0].due > s_ctl.vbl_total) return;
    const Irq &h = s_ctl.queue[0];
    s_ctl.irq_current = h.code;
    memcpy(s_ctl.resp, h.bytes, h.len);
    s_ctl.resp_size = h.len;
    s_ctl.resp_pos = 0;
    memmove(s_ctl.queue, s_ctl.queue + 1, (s_ctl.queued - 1) * sizeof(Irq));
    s_ctl.queued--;
}

static void irq_push(uint32_t due, uint8_t code, const uint8_t *bytes, uint32_t len)
{
    if (s_ctl.queued >= IRQ_QUEUE) {
        tindrel_logf(TD_LOG_WARN, TAG, "interrupt queue full; dropping INT%u", (unsigned)code);
        return;
    }
    Irq &q = s_ctl.queue[s_ctl.queued++];
    q.due = due;
    q.code = code;
    q.len = (uint8_t)(len < FIFO_BYTES ? len : FIFO_BYTES);
    memcpy(q.bytes, bytes, q.len);
}

static uint8_t bcd(uint32_t v)
{
    return (uint8_t)(((v / 10) % 10) << 4 | (v % 10));
}

struct TableDelay {
    uint8_t command;
    uint32_t vbls;
};
static const TableDelay COMPLETION_DELAYS[] = {
    {0x0A, 48}, {0x1E, 30}, {0x1A, 2}, {0x16, 33}, {0x15, 33},
    {0x09, 2},  {0x08, 2},  {0x0C, 2}, {0x07, 2},
};

static void table_answer(uint8_t c)
{
    uint8_t ack[FIFO_BYTES] = {CD_STATUS_IDLE};
    uint32_t len = 1;
    if (c == 0x13) {
        ack[1] = 0x01, ack[2] = 0x01, len = 3;
    } else if (c == 0x14) {
        if (s_ctl.nparams == 0 || s_ctl.params[0] == 0) {
            const uint32_t sectors = (uint32_t)(s_ctl.image_sectors > 0 ? s_ctl.image_sectors : 0);
            const uint32_t seconds = (sectors + 150) / 75;
            ack[1] = bcd(seconds / 60), ack[2] = bcd(seconds % 60), len = 3;
        } else {
            ack[1] = 0x00, ack[2] = 0x02, len = 3;
        }
    } else if (c == 0x19 && s_ctl.nparams > 0 && s_ctl.params[0] == 0x05) {
        ack[0] = 0x82, ack[1] = 0x00, ack[2] = 0x00, len = 3;
    } else if (c == 0x19 && s_ctl.nparams > 0 && s_ctl.params[0] == 0x20) {
        ack[0] = 0x94, ack[1] = 0x09, ack[2] = 0x19, ack[3] = 0xC0, len = 4;
    }
    irq_push(s_ctl.vbl_total + 1, 3, ack, len);
    for (const TableDelay &d : COMPLETION_DELAYS) {
        if (d.command != c) continue;
        uint8_t done[FIFO_BYTES] = {CD_STATUS_IDLE};
        uint32_t n = 1;
        if (c == 0x1A) {
            const uint8_t id[8] = {0x02,
                                   0x00,
                                   0x20,
                                   0x00,
                                   (uint8_t)NA_LICENCE_REGION[0],
                                   (uint8_t)NA_LICENCE_REGION[1],
                                   (uint8_t)NA_LICENCE_REGION[2],
                                   (uint8_t)NA_LICENCE_REGION[3]};
            memcpy(done, id, sizeof id);
            n = sizeof id;
        }
        irq_push(s_ctl.vbl_total + d.vbls + 1, 2, done, n);
    }
    s_ctl.tabled++;
}

// The replay's answer to a direct command: 1 when the reference's row answered.
static int replay_answer(uint8_t c)
{
    uint32_t i = s_ctl.cmd_cursor;
    while (i < s_ctl.ncmds && !is_raw(s_ctl.cmds[i]))
        i++;
    if (i >= s_ctl.ncmds) {
        s_ctl.cmd_cursor = s_ctl.ncmds;
        cd_sched()->fail("CD-ROM command 0x%02X beyond the reference's %u rows", (unsigned)c,
                         s_ctl.ncmds);
        return 0;
    }
    s_ctl.cmd_cursor = i + 1;
    const CmdRow &r = s_ctl.cmds[i];
    if (r.command != c) {
        cd_sched()->fail("CD-ROM command 0x%02X, the reference issued 0x%02X (record %u)",
                         (unsigned)c, (unsigned)r.command, r.record);
        return 0;
    }
    for (uint32_t k = 0; k < r.nirq; k++) {
        const IrqRow &q = s_ctl.irqs[r.first_irq + k];
        irq_push(s_ctl.vbl_total + 1 + (q.vblank - r.vblank), q.kind, q.bytes, q.len);
    }
    s_ctl.replayed++;
    return 1;
}

static void command_write(uint8_t c)
{
    s_ctl.commands++;
    if (env_switch_on(ENV_CDROM_LOG))
        tindrel_logf(TD_LOG_INFO, TAG,
                     "command 0x%02X (%u params) at vbl %u: replay=%d sched=%d next_row=%u/%u "
                     "raw_min=0x%08X",
                     (unsigned)c, s_ctl.nparams, s_ctl.vbl_total, s_ctl.loaded,
                     cd_sched()->active(), s_ctl.cmd_cursor, s_ctl.ncmds, s_ctl.raw_threshold);
    if (!(replay_on() && replay_answer(c))) table_answer(c);
    s_ctl.nparams = 0;
    present_next();
}

static uint8_t model_read(uint32_t reg)
{
    switch (reg) {
    case 0: {
        uint8_t v = s_ctl.index;
        if (s_ctl.nparams == 0) v |= 0x08;
        if (s_ctl.nparams < FIFO_BYTES) v |= 0x10;
        if (s_ctl.resp_pos < s_ctl.resp_size) v |= 0x20;
        return v;
    }
    case 1:
        return s_ctl.resp_pos < s_ctl.resp_size ? s_ctl.resp[s_ctl.resp_pos++] : 0;
    case 2:
        return 0;
    default:
        return (uint8_t)((s_ctl.index & 1 ? s_ctl.irq_current : s_ctl.irq_enable) | 0xE0);
    }
}

// The reference's value for a register read at the current record: 1 with it.
static int replay_read(uint32_t reg, uint8_t *value)
{
    const uint32_t cur = cd_sched()->current_record();
    for (; s_ctl.read_cursor < s_ctl.nreads; s_ctl.read_cursor++) {
        const uint32_t rec = s_ctl.reads[s_ctl.read_cursor].record;
        if (rec != CONSUMED_RECORD && rec >= cur) break;
        if (rec != CONSUMED_RECORD) s_ctl.reads_unmade++;
    }
    for (uint32_t i = s_ctl.read_cursor; i < s_ctl.nreads; i++) {
        ReadRow &r = s_ctl.reads[i];
        if (r.record == CONSUMED_RECORD) continue;
        if (r.record != cur) break;
        if (r.reg != reg) continue;
        *value = r.value;
        r.record = CONSUMED_RECORD;
        while (s_ctl.read_cursor < s_ctl.nreads &&
               s_ctl.reads[s_ctl.read_cursor].record == CONSUMED_RECORD)
            s_ctl.read_cursor++;
        s_ctl.reads_replayed++;
        if (reg == 3 && (r.value & 7) && !s_ctl.irq_current && s_ctl.queued) {
            s_ctl.queue[0].due = 0;
            present_next();
        }
        if (reg == 1 && s_ctl.resp_pos < s_ctl.resp_size) s_ctl.resp_pos++;
        return 1;
    }
    return 0;
}

int cdrom_reg_read(uint32_t addr, uint8_t *value)
{
    const uint32_t reg = (addr & 0x1FFFFFFFu) - REG_BASE;
    if (reg > 3) return 0;
    if (replay_on() && s_ctl.nreads && replay_read(reg, value)) return 1;
    if (replay_on() && s_ctl.nreads) s_ctl.reads_model++;
    *value = model_read(reg);
    return 1;
}

int cdrom_reg_write(uint32_t addr, uint8_t v)
{
    const uint32_t reg = (addr & 0x1FFFFFFFu) - REG_BASE;
    if (reg > 3) return 0;
    switch (reg) {
    case 0:
        s_ctl.index = v & 3;
        break;
    case 1:
        if (s_ctl.index == 0) command_write(v);
        break;
    case 2:
        if (s_ctl.index == 0 && s_ctl.nparams < FIFO_BYTES)
            s_ctl.params[s_ctl.nparams++] = v;
        else if (s_ctl.index == 1)
            s_ctl.irq_enable = v & 0x1F;
        break;
    default:
        if (s_ctl.index != 1) break;
        s_ctl.irq_current &= (uint8_t) ~(v & 0x1F);
        if (v & 0x40) s_ctl.nparams = 0;
        present_next();
        break;
    }
    return 1;
}

void cdrom_vbl_step(uint32_t n)
{
    s_ctl.vbl_total += n;
    present_next();
}

void cdrom_set_raw_threshold(uint32_t threshold)
{
    s_ctl.raw_threshold = threshold;
}
void cdrom_set_image_sectors(int32_t sectors)
{
    s_ctl.image_sectors = sectors;
}

// ---- Drive model ----

int cdrom_drive_query(uint8_t c, uint8_t out[16], uint32_t *count)
{
    if (!replay_on()) return 0;
    const uint32_t cur = cd_sched()->current_record();
    while (s_ctl.query_cursor < s_ctl.ncmds && s_ctl.cmds[s_ctl.query_cursor].record < cur) {
        const CmdRow &r = s_ctl.cmds[s_ctl.query_cursor++];
        if (!is_raw(r) && r.command == c) s_ctl.queries_unmade++;
    }
    for (uint32_t i = s_ctl.query_cursor; i < s_ctl.ncmds; i++) {
        CmdRow &r = s_ctl.cmds[i];
        if (r.record != cur) break;
        if (is_raw(r) || r.command != c) continue;
        if (r.nirq == 0) return 0;
        const IrqRow &first = s_ctl.irqs[r.first_irq];
        const IrqRow &last = s_ctl.irqs[r.first_irq + r.nirq - 1];
        memcpy(out, first.bytes, first.len);
        *count = first.len;
        s_ctl.last_answered = i + 1;
        s_ctl.last_record = last.record;
        s_ctl.last_vblank = last.vblank;
        s_ctl.last_status = last.len ? last.bytes[0] : first.len ? first.bytes[0] : 0;
        r.command = CONSUMED_CMD;
        while (s_ctl.query_cursor < s_ctl.ncmds &&
               s_ctl.cmds[s_ctl.query_cursor].command == CONSUMED_CMD)
            s_ctl.query_cursor++;
        s_ctl.queries_answered++;
        return 1;
    }
    return 0;
}

int cdrom_drive_row(uint32_t i, CdDriveRow *row)
{
    if (!s_ctl.last_answered) return 0;
    const CmdRow &r = s_ctl.cmds[s_ctl.last_answered - 1];
    if (i >= r.nirq) return 0;
    const IrqRow &q = s_ctl.irqs[r.first_irq + i];
    *row = {q.record, q.vblank, q.kind, (uint8_t)(q.len ? q.bytes[0] : 0)};
    return 1;
}

uint8_t cdrom_last_status(void)
{
    return s_ctl.last_status;
}

void cdrom_last_answer(uint32_t *record, uint32_t *vblank)
{
    *record = s_ctl.last_record;
    *vblank = s_ctl.last_vblank;
}

// ---- Replay file ----

template <typename T> static int grow(T **rows, uint32_t *cap, uint32_t n, uint32_t initial)
{
    if (n < *cap) return 1;
    const uint32_t next = *cap ? *cap * 2 : initial;
    if (next <= *cap) return 0;
    T *p = (T *)realloc(*rows, (size_t)next * sizeof(T));
    if (!p) return 0;
    *rows = p;
    *cap = next;
    return 1;
}

// Reads up to max " %x" bytes from s; the count read.
static uint32_t hex_bytes(const char *s, uint32_t want, uint8_t *out)
{
    uint32_t got = 0;
    while (got < want) {
        unsigned v;
        int used = 0;
        if (sscanf(s, " %x%n", &v, &used) != 1) break;
        out[got++] = (uint8_t)v;
        s += used;
    }
    return got;
}

static void replay_free(void)
{
    free(s_ctl.cmds);
    free(s_ctl.irqs);
    free(s_ctl.reads);
    s_ctl.cmds = nullptr;
    s_ctl.irqs = nullptr;
    s_ctl.reads = nullptr;
    s_ctl.ncmds = s_ctl.nirqs = s_ctl.nreads = 0;
    s_ctl.cap_cmds = s_ctl.cap_irqs = s_ctl.cap_reads = 0;
    s_ctl.cmd_cursor = s_ctl.query_cursor = s_ctl.read_cursor = 0;
    s_ctl.last_answered = 0;
    s_ctl.loaded = 0;
}

// One line of the replay (NUL-terminated, at most LINE_MAX characters): 0, or -1 out of memory.
static int parse_line(const char *line)
{
    unsigned ignored, a, b, c, d, e;
    int used = 0;
    if (line[0] == 'C' &&
        sscanf(line, "C %u %u %u %x %x %u%n", &ignored, &a, &b, &c, &d, &e, &used) == 6) {
        if (!grow(&s_ctl.cmds, &s_ctl.cap_cmds, s_ctl.ncmds, 256)) return -1;
        CmdRow &r = s_ctl.cmds[s_ctl.ncmds++];
        memset(&r, 0, sizeof r);
        r.record = a, r.vblank = b, r.issuer = c, r.command = (uint8_t)d;
        r.nparams = (uint8_t)hex_bytes(line + used, e < FIFO_BYTES ? e : FIFO_BYTES, r.params);
        r.first_irq = s_ctl.nirqs;
        return 0;
    }
    if (line[0] == 'I' && s_ctl.ncmds &&
        sscanf(line, "I %u %u %u %u %u%n", &ignored, &a, &b, &c, &d, &used) == 5) {
        if (!grow(&s_ctl.irqs, &s_ctl.cap_irqs, s_ctl.nirqs, 1024)) return -1;
        IrqRow &q = s_ctl.irqs[s_ctl.nirqs++];
        memset(&q, 0, sizeof q);
        q.record = a, q.vblank = b, q.kind = (uint8_t)c;
        q.len = (uint8_t)hex_bytes(line + used, d < FIFO_BYTES ? d : FIFO_BYTES, q.bytes);
        s_ctl.cmds[s_ctl.ncmds - 1].nirq++;
        return 0;
    }
    unsigned ignored2, ignored3;
    if (line[0] == 'R' &&
        sscanf(line, "R %u %u %u %x %u %x", &ignored, &a, &ignored2, &ignored3, &b, &c) == 6 &&
        b <= 3) {
        if (!grow(&s_ctl.reads, &s_ctl.cap_reads, s_ctl.nreads, 4096)) return -1;
        s_ctl.reads[s_ctl.nreads++] = {a, (uint8_t)b, (uint8_t)c};
    }
    return 0;
}

int cdrom_replay_parse(const char *text, size_t len)
{
    replay_free();
    static const char MAGIC[] = "psxtrace-cdirq";
    if (!text || len < sizeof MAGIC - 1 || memcmp(text, MAGIC, sizeof MAGIC - 1) != 0) return 0;
    char line[LINE_MAX + 1];
    size_t p = 0;
    int first = 1;
    while (p < len) {
        size_t n = 0;
        while (p + n < len && text[p + n] != '\n')
            n++;
        const size_t keep = n < (size_t)LINE_MAX ? n : (size_t)LINE_MAX;
        memcpy(line, text + p, keep);
        line[keep] = 0;
        p += n + 1;
        if (first) {
            first = 0;
            continue;
        }
        if (parse_line(line) != 0) {
            tindrel_logf(TD_LOG_ERROR, TAG, "controller replay: out of memory");
            replay_free();
            return 0;
        }
    }
    s_ctl.loaded = 1;
    return 1;
}

int cdrom_replay_open(const char *trace_path)
{
    if (!trace_path) return 0;
    char path[4096];
    if (snprintf(path, sizeof path, "%s.cdirq", trace_path) >= (int)sizeof path) return 0;
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    rewind(f);
    if (size < 0 || (unsigned long)size > REPLAY_MAX_BYTES) {
        fclose(f);
        if (size > 0)
            tindrel_logf(TD_LOG_ERROR, TAG, "%s: larger than %u bytes", path, REPLAY_MAX_BYTES);
        return 0;
    }
    char *text = (char *)malloc((size_t)size + 1);
    const size_t got = text ? fread(text, 1, (size_t)size, f) : 0;
    fclose(f);
    const int ok = text && cdrom_replay_parse(text, got);
    free(text);
    if (!ok) return 0;
    tindrel_logf(
        TD_LOG_INFO, TAG,
        "controller replay: %u commands, %u interrupts, %u reads by the game's own code from %s",
        s_ctl.ncmds, s_ctl.nirqs, s_ctl.nreads, path);
    return 1;
}

void cdrom_replay_summary(void)
{
    if (!s_ctl.commands && !s_ctl.queries_answered) return;
    tindrel_logf(
        TD_LOG_INFO, TAG,
        "controller: %u commands from the game's own code (%u replayed from the reference, "
        "%u answered from the table); reads: %u replayed, %u answered by the model, %u of "
        "the reference's unmade; library queries: %u answered from the reference's "
        "responses, %u of the reference's unmade",
        s_ctl.commands, s_ctl.replayed, s_ctl.tabled, s_ctl.reads_replayed, s_ctl.reads_model,
        s_ctl.reads_unmade, s_ctl.queries_answered, s_ctl.queries_unmade);
}

void cdrom_reset(void)
{
    replay_free();
    const int32_t sectors = s_ctl.image_sectors;
    s_ctl = Controller{};
    s_ctl.raw_threshold = 0xFFFFFFFFu;
    s_ctl.image_sectors = sectors;
}
