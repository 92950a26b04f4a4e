// core/runtime/bios.cpp: the BIOS tables at 0xA0/0xB0/0xC0, kernel events, the memory-card
// BIOS, the low-RAM kernel words and the SYSCALL export.
#include "core/runtime/bios.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/runtime/dispatch.h"
#include "core/runtime/memcard.h"
#include "core/runtime/memory.h"
#include "core/runtime/psxtrace_schedule.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_runtime.h"
#include <cstdlib>
#include <cstring>

// Answers the guest's BIOS calls: psx_bios_call looks up the table and function in BIOS_ROWS, and
// the row's function takes its arguments from a0 to a3 and leaves its result in v0. Card calls
// only queue a command on a port; bios_card_tick later carries it out and reports the outcome
// through bios_deliver_event. That either runs a guest handler or marks an event ready for
// b0_test_event to collect. A port takes commands only after b0_init_card has made it idle, and
// they progress only after b0_start_card. The state shared by all of this is s_b.
static const char TAG[] = "bios";

enum { CENSUS_KEYS = 128 };
// The three final statuses 1, 33 and 17 all have bit 0 set, so a port counts as idle again after
// an error or a timeout as well as after success.
enum : uint32_t {
    CARD_IDLE = 1, CARD_DONE = 1, CARD_ERROR = 33, CARD_TIMEOUT = 17,
    CARD_EVENT_DONE = 4, CARD_EVENT_ERROR = 0x8000, CARD_EVENT_TIMEOUT = 0x100,
    CARD_SECTOR_MAX = 1024,
};
enum { CARD_INFO = 1, CARD_READ = 2, CARD_WRITE = 3 };

struct EventSlot {
    uint32_t cls, code, mode, handler, in_use, enabled, ready;
};
struct CardPort {
    uint32_t status;  // bit 0 set: idle; 0, 2 or 4 while an info, read or write is pending
    uint32_t info;    // queued by the info or directory call
    uint32_t command; // CARD_INFO, CARD_READ, CARD_WRITE; 0 when none
    uint32_t sector, buffer, channel;
};
struct BiosState { // simulation thread; zero is a fresh machine
    EventSlot events[BIOS_EVENT_SLOTS];
    int depth;                 // deliveries running inside event handlers
    uint32_t depth_drops;
    int census_read, census;   // TINDREL_BIOS_CENSUS: 0 off, 1 first call of each, 2 all
    uint32_t census_keys[CENSUS_KEYS];
    int census_count;
    uint32_t card_active, poll_port, timeout_pending, last_port;
    CardPort port[2];
};
static BiosState s_b;

static void v0(CPUState *cpu, uint32_t v) { cpu->gpr[2] = v; }

// Reads the switch once and keeps the answer until bios_reset. Unset, empty or "0" gives 0, "2"
// gives 2, and any other text gives 1.
static int census(void)
{
    if (!s_b.census_read) {
        s_b.census_read = 1;
        const char *e = env_switch_text(ENV_BIOS_CENSUS);
        s_b.census = !e || !*e || strcmp(e, "0") == 0 ? 0 : strcmp(e, "2") == 0 ? 2 : 1;
    }
    return s_b.census;
}

static void census_call(CPUState *cpu, uint32_t table, uint32_t fn)
{
    const int mode = census();
    if (!mode) return;
    if (mode == 1) {
        // The function number is already masked to 8 bits, so keys cannot collide: table 0xB0,
        // function 0x08 gives 0xB008.
        const uint32_t key = table << 8 | fn;
        for (int i = 0; i < s_b.census_count; i++)
            if (s_b.census_keys[i] == key) return;
        // With the key list full, mode 1 leaves further new functions unlogged.
        if (s_b.census_count >= CENSUS_KEYS) return;
        s_b.census_keys[s_b.census_count++] = key;
    }
    tindrel_logf(TD_LOG_INFO, TAG, "0x%02X(0x%02X) a0=0x%08X a1=0x%08X a2=0x%08X a3=0x%08X ra=0x%08X",
                 table, fn, cpu->gpr[4], cpu->gpr[5], cpu->gpr[6], cpu->gpr[7], cpu->gpr[31]);
}

// ---- Events ----

// The slot of a handle that is open, or null.
static EventSlot *open_slot(uint32_t handle)
{
    // Bits 5 to 15 must be zero, so the index below stays within 0..31: 0xF1000003 means slot 3,
    // while 0xF1000023 is refused instead of wrapping to it.
    if ((handle & 0xFFFF0000u) != BIOS_EVENT_HANDLE || (handle & 0xFFE0u)) return nullptr;
    EventSlot *e = &s_b.events[handle & 0x1F];
    return e->in_use ? e : nullptr;
}

// Runs guest code in the middle of another guest call, so v0, v1, a0 to a3 and ra are put back
// afterwards. Other registers and memory keep what the handler left in them.
static void run_handler(CPUState *cpu, uint32_t handler)
{
    uint32_t saved[7] = {cpu->gpr[2], cpu->gpr[3], cpu->gpr[4], cpu->gpr[5],
                         cpu->gpr[6], cpu->gpr[7], cpu->gpr[31]};
    cpu->gpr[31] = PSX_CALLBACK_RA;
    if (!psx_recomp_module()->dispatch_fn(cpu, handler))
        tindrel_logf(TD_LOG_WARN, TAG, "event handler 0x%08X has no compiled body", handler);
    cpu->gpr[2] = saved[0];
    cpu->gpr[3] = saved[1];
    for (int i = 0; i < 4; i++) cpu->gpr[4 + i] = saved[2 + i];
    cpu->gpr[31] = saved[6];
}

void bios_deliver_event(CPUState *cpu, uint32_t cls, uint32_t code)
{
    // A callback event stays eligible while its handler runs, so a handler that delivers its
    // own event would recurse until the stack ends.
    if (s_b.depth >= BIOS_EVENT_DEPTH_MAX) {
        const uint32_t n = ++s_b.depth_drops;
        // True for powers of two only, so drops 1, 2, 4, 8 and so on are logged and a runaway
        // handler cannot flood the log.
        if ((n & (n - 1)) == 0)
            tindrel_logf(TD_LOG_WARN, TAG,
                         "event (0x%08X, 0x%04X) delivered %d deep inside event handlers — "
                         "dropped (#%u)",
                         cls, code, s_b.depth, n);
        return;
    }
    s_b.depth++;
    // The walk sees live slots: a handler may open, close or enable events, and the slots after
    // its own are then judged by their new state.
    for (EventSlot &e : s_b.events) {
        if (!e.in_use || !e.enabled || e.ready || e.cls != cls || e.code != code) continue;
        if (e.mode == BIOS_MODE_CALLBACK) {
            if (e.handler) run_handler(cpu, e.handler);
        } else if (e.mode == BIOS_MODE_READY) {
            e.ready = 1;
        }
    }
    s_b.depth--;
}

static void b0_deliver_event(CPUState *cpu)
{
    bios_deliver_event(cpu, cpu->gpr[4], cpu->gpr[5]);
    v0(cpu, 0);
}

static void b0_open_event(CPUState *cpu)
{
    const uint32_t cls = cpu->gpr[4], code = cpu->gpr[5], mode = cpu->gpr[6], fn = cpu->gpr[7];
    if (census())
        tindrel_logf(TD_LOG_INFO, TAG, "OpenEvent(class=0x%08X spec=0x%04X mode=0x%04X func=0x%08X)",
                     cls, code, mode, fn);
    // Starts at 1 and takes the lowest free slot, so a closed event's handle can be handed out
    // again.
    for (uint32_t i = 1; i < BIOS_EVENT_SLOTS; i++) {
        EventSlot &e = s_b.events[i];
        if (e.in_use) continue;
        // A new event starts disabled and gets no deliveries until b0_enable_event.
        e = {cls, code, mode, fn, 1, 0, 0};
        v0(cpu, BIOS_EVENT_HANDLE | i);
        return;
    }
    tindrel_logf(TD_LOG_WARN, TAG, "OpenEvent: all %d slots in use", (int)BIOS_EVENT_SLOTS);
    v0(cpu, 0xFFFFFFFFu);
}

static void b0_close_event(CPUState *cpu)
{
    if (EventSlot *e = open_slot(cpu->gpr[4])) *e = {};
    v0(cpu, 1);
}

// Does not block: it clears the ready mark and answers 1 whether or not the event had been
// delivered.
static void b0_wait_event(CPUState *cpu)
{
    if (EventSlot *e = open_slot(cpu->gpr[4])) e->ready = 0;
    v0(cpu, 1);
}

// Answers 1 once per ready mark: the test consumes it, and only then can a further delivery mark
// the event again. A bad handle answers 0.
static void b0_test_event(CPUState *cpu)
{
    EventSlot *e = open_slot(cpu->gpr[4]);
    const uint32_t was = e && e->ready;
    if (was) e->ready = 0;
    v0(cpu, was);
}

static void b0_enable_event(CPUState *cpu)
{
    // Enabling drops an old ready mark, so a test afterwards sees only deliveries made since.
    if (EventSlot *e = open_slot(cpu->gpr[4])) e->enabled = 1, e->ready = 0;
    v0(cpu, 1);
}

static void b0_disable_event(CPUState *cpu)
{
    if (EventSlot *e = open_slot(cpu->gpr[4])) e->enabled = 0, e->ready = 0;
    v0(cpu, 1);
}

static void b0_undeliver_event(CPUState *cpu)
{
    for (EventSlot &e : s_b.events)
        if (e.in_use && e.cls == cpu->gpr[4] && e.code == cpu->gpr[5] && e.mode == BIOS_MODE_READY)
            e.ready = 0;
    v0(cpu, 0);
}

// ---- The memory-card BIOS ----

static uint32_t card_port_of(uint32_t channel) { return (channel >> 4) & 1; }

// Records a command for bios_card_tick and answers 1; no data moves here. It answers 0, leaving
// the port as it was, when the port is still busy or a read or write names a sector above 1024.
static uint32_t card_queue(uint32_t channel, uint32_t kind, uint32_t sector, uint32_t buffer)
{
    // Bit 4 of the channel picks the port: 0x00 is port 0, 0x10 is port 1.
    const uint32_t p = card_port_of(channel);
    CardPort &c = s_b.port[p];
    const PsxtraceScheduleOps *sched = psxtrace_schedule();
    if (census())
        tindrel_logf(TD_LOG_INFO, TAG,
                     "card command %u on port %d queued at record %u, position %u (flip %u, "
                     "flags %u)",
                     kind, (int)p, sched->psxtrace_current_record(),
                     sched->psxtrace_sched_position(), s_b.poll_port, c.status);
    if (!(c.status & CARD_IDLE)) return 0;
    if (kind != CARD_INFO && sector > CARD_SECTOR_MAX) return 0;
    // Pending statuses 0, 2 and 4 leave bit 0 clear, which is what keeps a second command off the
    // port until card_complete.
    c = {kind == CARD_INFO ? 0u : kind == CARD_READ ? 2u : 4u, kind == CARD_INFO, kind, sector,
         buffer, channel};
    return 1;
}

// Frees the port before any event goes out, so a handler can queue the next command from inside
// the delivery. An info command yields two events, the info class first and then the card class.
static void card_complete(CPUState *cpu, uint32_t p, uint32_t status, uint32_t code)
{
    CardPort &c = s_b.port[p];
    s_b.timeout_pending = 0;
    s_b.last_port = p;
    c.status = status;
    c.command = 0;
    if (c.info) {
        // Cleared before the delivery, because the handler may queue another info command, whose
        // mark must survive.
        c.info = 0;
        bios_deliver_event(cpu, BIOS_CLASS_CARD_INFO, code);
    }
    bios_deliver_event(cpu, BIOS_CLASS_CARD, code);
}

// The 128-byte guest buffer of a card transfer, only inside RAM.
static uint8_t *card_buffer(uint32_t addr)
{
    // Drops the segment bits, so 0x80010000 and 0xA0010000 both reach RAM offset 0x10000.
    const uint32_t p = addr & 0x1FFFFFFFu;
    // The first test keeps the subtraction from wrapping; the second keeps the whole frame inside
    // RAM.
    if (p >= PSX_RAM_BYTES || PSX_RAM_BYTES - p < MEMCARD_FRAME_BYTES) return nullptr;
    return psx_ram_base() + p;
}

// Returns 0 for success; the caller turns any other value into a card error. An info command
// transfers nothing and succeeds once the card is present.
static int card_run(const CardPort &c, uint32_t p)
{
    if (c.command == CARD_INFO) return 0;
    uint8_t *buf = card_buffer(c.buffer);
    if (!buf) return -1;
    return c.command == CARD_READ ? memcard_read_frame((int)p, c.sector, buf)
                                  : memcard_write_frame((int)p, c.sector, buf);
}

// Handles at most one port per call. A tick the schedule knows to be unserviced does nothing, and
// one it cannot answer for counts as serviced. Otherwise the polled port alternates and its
// pending command runs to completion at once, except that a missing card takes a later tick to
// report its timeout.
void bios_card_tick(CPUState *cpu)
{
    if (!s_b.card_active) return;
    const PsxtraceScheduleOps *sched = psxtrace_schedule();
    const uint32_t ref = sched->psxtrace_ref_vblank();
    int known;
    const int serviced = sched->psxtrace_sio0_vblank(ref + 1, &known);
    if (!s_b.timeout_pending) {
        if (known && !serviced) return;
        // The flip comes before the look, so after b0_init_card the first tick that gets here
        // polls port 1, the next port 0.
        s_b.poll_port ^= 1;
        const uint32_t p = s_b.poll_port;
        const CardPort &c = s_b.port[p];
        if (c.status & CARD_IDLE) return;
        if (census())
            tindrel_logf(TD_LOG_INFO, TAG,
                         "card command on port %d started at record %u, position %u", (int)p,
                         sched->psxtrace_current_record(), sched->psxtrace_sched_position());
        if (!memcard_card_present((int)p)) {
            // The port stays busy and poll_port is not flipped while this is set, so the timeout
            // is reported on the port that caused it.
            s_b.timeout_pending = 1;
            return;
        }
        if (card_run(c, p) == 0)
            card_complete(cpu, p, CARD_DONE, CARD_EVENT_DONE);
        else
            card_complete(cpu, p, CARD_ERROR, CARD_EVENT_ERROR);
        return;
    }
    int known_next;
    const int serviced_next = sched->psxtrace_sio0_vblank(ref + 2, &known_next);
    // The timeout is held back only while both of the next two VBLANKs are known to be unserviced;
    // one serviced or unknown answer lets it through.
    if (known && !serviced && known_next && !serviced_next) return;
    if (census())
        tindrel_logf(
            TD_LOG_INFO, TAG, "card timeout on port %d delivered at record %u, position %u",
            (int)s_b.poll_port, sched->psxtrace_current_record(), sched->psxtrace_sched_position());
    card_complete(cpu, s_b.poll_port, CARD_TIMEOUT, CARD_EVENT_TIMEOUT);
}

static void a0_card_info(CPUState *cpu) { v0(cpu, card_queue(cpu->gpr[4], CARD_INFO, 0, 0)); }

// Also stops the card ticks and discards pending commands without delivering events, so
// b0_start_card has to follow.
static void b0_init_card(CPUState *cpu)
{
    s_b.card_active = s_b.poll_port = s_b.timeout_pending = s_b.last_port = 0;
    s_b.port[0] = s_b.port[1] = {};
    s_b.port[0].status = s_b.port[1].status = CARD_IDLE;
    v0(cpu, 1);
}

static void b0_start_card(CPUState *cpu)
{
    s_b.card_active = 1;
    const PsxtraceScheduleOps *sched = psxtrace_schedule();
    if (census())
        tindrel_logf(TD_LOG_INFO, TAG, "StartCARD at record %u, position %u",
                     sched->psxtrace_current_record(), sched->psxtrace_sched_position());
    v0(cpu, 1);
}

static void b0_stop_card(CPUState *cpu)
{
    s_b.card_active = 0;
    v0(cpu, 1);
}

static void b0_card_write(CPUState *cpu)
{
    v0(cpu, card_queue(cpu->gpr[4], CARD_WRITE, cpu->gpr[5], cpu->gpr[6]));
}

static void b0_card_read(CPUState *cpu)
{
    v0(cpu, card_queue(cpu->gpr[4], CARD_READ, cpu->gpr[5], cpu->gpr[6]));
}

// Reports the port that completed last, not the one queued last; before any completion that is
// port 0.
static void b0_card_channel(CPUState *cpu) { v0(cpu, s_b.port[s_b.last_port].channel); }
static void b0_card_status(CPUState *cpu) { v0(cpu, s_b.port[card_port_of(cpu->gpr[4])].status); }

static void b0_card_wait(CPUState *cpu)
{
    const uint32_t status = s_b.port[card_port_of(cpu->gpr[4])].status;
    if (!(status & CARD_IDLE))
        tindrel_logf(TD_LOG_WARN, TAG, "_card_wait on a pending command returns without waiting");
    v0(cpu, status);
}

static void answer_0(CPUState *cpu) { v0(cpu, 0); }
static void answer_1(CPUState *cpu) { v0(cpu, 1); }
static void b0_c0_table(CPUState *cpu) { v0(cpu, 0x674); }
static void b0_b0_table(CPUState *cpu) { v0(cpu, 0x874); }

struct BiosRow {
    uint32_t table, fn;
    void (*run)(CPUState *cpu);
};
static const BiosRow BIOS_ROWS[] = {
    {0xA0, 0x44, answer_0},         // FlushCache
    {0xA0, 0x70, answer_0},         // _bu_init
    {0xA0, 0xAB, a0_card_info},     // _card_info
    {0xA0, 0xAC, a0_card_info},     // _card_load (directory)
    {0xB0, 0x07, b0_deliver_event},
    {0xB0, 0x08, b0_open_event},
    {0xB0, 0x09, b0_close_event},
    {0xB0, 0x0A, b0_wait_event},
    {0xB0, 0x0B, b0_test_event},
    {0xB0, 0x0C, b0_enable_event},
    {0xB0, 0x0D, b0_disable_event},
    {0xB0, 0x20, b0_undeliver_event},
    {0xB0, 0x4A, b0_init_card},
    {0xB0, 0x4B, b0_start_card},
    {0xB0, 0x4C, b0_stop_card},
    {0xB0, 0x4E, b0_card_write},
    {0xB0, 0x4F, b0_card_read},
    {0xB0, 0x50, answer_1},
    {0xB0, 0x5B, answer_1},
    {0xB0, 0x54, answer_0},         // error queries
    {0xB0, 0x55, answer_0},
    {0xB0, 0x56, b0_c0_table},
    {0xB0, 0x57, b0_b0_table},
    {0xB0, 0x58, b0_card_channel},
    {0xB0, 0x5C, b0_card_status},
    {0xB0, 0x5D, b0_card_wait},
};

// A row sets v0 and leaves v1 alone. A function without a row still counts as handled and answers
// 0 in both, which covers the whole 0xC0 table, as it has no rows.
int psx_bios_call(CPUState *cpu, uint32_t addr)
{
    if (!cpu || (addr != 0xA0 && addr != 0xB0 && addr != 0xC0)) return 0;
    const uint32_t fn = cpu->gpr[9] & 0xFF;
    census_call(cpu, addr, fn);
    for (const BiosRow &r : BIOS_ROWS) {
        if (r.table != addr || r.fn != fn) continue;
        r.run(cpu);
        return 1;
    }
    cpu->gpr[2] = cpu->gpr[3] = 0;
    return 1;
}

// ---- Low RAM, savestate packing, SYSCALL ----

static void put32(uint8_t *ram, uint32_t at, uint32_t v)
{
    // Stores the low byte first, as the guest expects, whatever the host's byte order or the
    // alignment of the address.
    for (int i = 0; i < 4; i++) ram[at + i] = (uint8_t)(v >> (8 * i));
}

static void put_jump(uint8_t *ram, uint32_t at, uint32_t hi, uint32_t lo, uint32_t jr)
{
    put32(ram, at, hi);
    put32(ram, at + 4, lo);
    put32(ram, at + 8, jr);
    // A zero word is a MIPS nop; it fills the delay slot, which executes before the jump takes
    // effect.
    put32(ram, at + 12, 0);
}

void bios_install_vectors(uint8_t *ram)
{
    // The exception vectors jump to 0x0C80 through k0; the three table entries through t0.
    put_jump(ram, 0x0000, 0x3C1A0000, 0x275A0C80, 0x03400008);
    put_jump(ram, 0x0080, 0x3C1A0000, 0x275A0C80, 0x03400008);
    put_jump(ram, 0x00A0, 0x3C080000, 0x250805C4, 0x01000008);
    put_jump(ram, 0x00B0, 0x3C080000, 0x250805E0, 0x01000008);
    put_jump(ram, 0x00C0, 0x3C080000, 0x25080600, 0x01000008);
    put32(ram, 0x0060, 2); // megabytes of RAM
    put32(ram, 0x0068, 0xFF);
    put32(ram, 0x068C, 0x0C80);
    put32(ram, 0x09E0, 0x43D0);
    put32(ram, 0x0CF0, 0x3C020000);
    put32(ram, 0x0CF4, 0x2442641C);
}

// Word 0 holds the flags, statuses and commands, and the others each port's sector, buffer and
// channel. The masks lose nothing: statuses go up to 33 and commands up to 3. Started with both
// ports idle and all else zero, word 0 is 0x00010101.
void bios_card_pack(uint32_t out[BIOS_CARD_WORDS])
{
    const CardPort &a = s_b.port[0], &b = s_b.port[1];
    out[0] = (s_b.card_active & 1) | (s_b.poll_port & 1) << 1 | (s_b.timeout_pending & 1) << 2 |
             (a.status & 0xFF) << 8 | (b.status & 0xFF) << 16 | (a.info & 1) << 24 |
             (b.info & 1) << 25 | (a.command & 3) << 26 | (b.command & 3) << 28 |
             (s_b.last_port & 1) << 30;
    out[1] = a.sector;
    out[2] = a.buffer;
    out[3] = a.channel;
    out[4] = b.sector;
    out[5] = b.buffer;
    out[6] = b.channel;
}

// Must mirror the shifts in bios_card_pack. Only the card fields are replaced; events and the
// census keep their values.
void bios_card_unpack(const uint32_t in[BIOS_CARD_WORDS])
{
    const uint32_t w = in[0];
    s_b.card_active = w & 1;
    s_b.poll_port = w >> 1 & 1;
    s_b.timeout_pending = w >> 2 & 1;
    s_b.last_port = w >> 30 & 1;
    // The values follow the field order of CardPort: status, info, command, sector, buffer,
    // channel.
    s_b.port[0] = {w >> 8 & 0xFF, w >> 24 & 1, w >> 26 & 3, in[1], in[2], in[3]};
    s_b.port[1] = {w >> 16 & 0xFF, w >> 25 & 1, w >> 28 & 3, in[4], in[5], in[6]};
}

// Zeroed ports lack the idle bit, so card_queue refuses commands until b0_init_card runs. The
// census switch is read again on its next use.
void bios_reset(void) { s_b = BiosState{}; }

void psx_syscall(CPUState *cpu, uint32_t code)
{
    tindrel_logf(TD_LOG_WARN, "dispatch", "syscall code=0x%X (ra=0x%08X) — ignored", code,
                 cpu ? cpu->gpr[31] : 0u);
}
