// core/runtime/thunk_state.cpp: ThunkState: the SDK replacements' state gathered into one
// record and put back, and the record's self-test.
#include "core/runtime/thunk_state.h"
#include "core/host/base/env_switches.h"
#include "core/host/base/log.h"
#include "core/runtime/bios.h"
#include "core/runtime/cd.h"
#include "core/runtime/sdk.h"
#include "core/runtime/vbl.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Gathers state that the SDK replacements keep in several places (the CdThunk, the callback
// tables, the pad countdown, the card block) into one flat record, and puts it back. Saving writes
// the current version; loading takes the record's length from its version word, so shorter old
// layouts still load. A separate entry restores five fields from three loose words. The self-test
// runs save and load on the live state and compares the records.
static_assert(BIOS_CARD_WORDS * 4 == sizeof(ThunkState::bios_card), "card block is 7 words");
static_assert(PSX_INTERRUPT_LINES == 11 && PSX_DMA_CHANNELS == 7, "callback tables");

struct ThunkSelftest { // simulation thread
    int reset_seen;
};
static ThunkSelftest s_selftest;

// What the one-bit mode flag of version 1 records and of the packed word expands to; from version
// 2 the record holds the mode word itself.
enum : uint32_t { CD_MODE_FLAG_ON = 0xC8u, CD_MODE_FLAG_OFF = 0x80u };

void thunk_state_save(ThunkState *out)
{
    ThunkState t;
    memset(&t, 0, sizeof t);
    const CdThunk *cd = cd_thunk();
    t.version = THUNK_STATE_VERSION;
    t.cd_read_callback = cd->cd_read_callback;
    t.vsync_callback = psx_vsync_callback();
    t.cd_mode = cd->cd_mode;
    t.xa_filter_file = cd->xa_filter_file;
    t.xa_filter_channel = cd->xa_filter_channel;
    memcpy(t.interrupt_callbacks, psx_interrupt_callbacks(), sizeof t.interrupt_callbacks);
    memcpy(t.dma_callbacks, psx_dma_callbacks(), sizeof t.dma_callbacks);
    t.setloc_sector = (uint32_t)cd->setloc_sector;
    t.cd_streaming = cd->cd_streaming;
    t.deferred_owed_vbls = cd->deferred_owed_vbls;
    t.deferred_pending = cd->deferred_pending;
    t.load_delay_budget = cd->load_delay_budget;
    t.load_open = cd->load_open;
    // ThunkState is packed, so a pointer to one of its members need not be aligned; the values
    // pass through locals instead.
    uint32_t countdown, start;
    sdk_pad_countdown_get(&countdown, &start);
    t.pad_countdown = countdown;
    t.pad_countdown_start = start;
    uint32_t card[BIOS_CARD_WORDS];
    bios_card_pack(card);
    memcpy(t.bios_card, card, sizeof t.bios_card);
    t.sched_record = cd->sched_record;
    t.sched_vbl = cd->sched_vbl;
    t.sched_position = cd->sched_position;
    *out = t;
}

uint32_t thunk_state_size(uint32_t version)
{
    // Indexed by version: 3 gives 104, while 0 and anything past the table give 0, which the
    // loader treats as unknown.
    static const uint32_t SIZES[] = {0, 96, 100, 104, 120, THUNK_STATE_BYTES};
    return version < sizeof SIZES / sizeof SIZES[0] ? SIZES[version] : 0;
}

int thunk_state_load(const void *record, size_t size)
{
    if (!record || size < thunk_state_size(1)) return -1;
    ThunkState t;
    memset(&t, 0, sizeof t);
    // Only the version word is read first, because it decides how many bytes may be copied.
    memcpy(&t, record, 4);
    const uint32_t need = thunk_state_size(t.version);
    // A version 4 record of 110 bytes is refused since it needs 120; bytes beyond the needed size
    // are ignored. No live state has been touched yet.
    if (!need || size < need) return -1;
    memcpy(&t, record, need); // fields past the version's size stay 0

    CdThunk *cd = cd_thunk();
    cd->cd_read_callback = t.cd_read_callback;
    psx_vsync_callback_set(t.vsync_callback);
    cd->cd_mode = t.version == 1 ? (t.cd_mode ? CD_MODE_FLAG_ON : CD_MODE_FLAG_OFF) : t.cd_mode;
    cd->xa_filter_file = t.xa_filter_file;
    cd->xa_filter_channel = t.xa_filter_channel;
    memcpy(psx_interrupt_callbacks(), t.interrupt_callbacks, sizeof t.interrupt_callbacks);
    memcpy(psx_dma_callbacks(), t.dma_callbacks, sizeof t.dma_callbacks);
    // Version 1 has no sector word, so the live one is kept rather than overwritten with the
    // cleared 0.
    if (t.version >= 2) cd->setloc_sector = (int32_t)t.setloc_sector;
    cd->cd_streaming = t.cd_streaming;
    cd->deferred_owed_vbls = t.deferred_owed_vbls;
    cd->deferred_pending = t.deferred_pending;
    cd->load_delay_budget = t.load_delay_budget;
    cd->load_open = t.load_open;
    sdk_pad_countdown_set(t.pad_countdown, t.pad_countdown_start);
    uint32_t card[BIOS_CARD_WORDS];
    memcpy(card, t.bios_card, sizeof card);
    bios_card_unpack(card);
    cd->sched_record = t.sched_record;
    cd->sched_vbl = t.sched_vbl;
    cd->sched_position = t.sched_position;
    return 0;
}

// Touches just these five fields. A packed word of 0x00020101 gives mode 0xC8, filter file 1 and
// channel 2.
void thunk_state_load_v3(uint32_t cd_callback, uint32_t vsync_callback, uint32_t packed)
{
    CdThunk *cd = cd_thunk();
    cd->cd_read_callback = cd_callback;
    psx_vsync_callback_set(vsync_callback);
    cd->cd_mode = (packed & 1u) ? CD_MODE_FLAG_ON : CD_MODE_FLAG_OFF;
    cd->xa_filter_file = packed >> 8 & 0xFFu;
    cd->xa_filter_channel = packed >> 16 & 0xFFu;
}

int thunk_state_selftest(void)
{
    ThunkState first, scrambled, third;
    thunk_state_save(&first);
    // A distinct pattern in every word after the version; the card block takes what its
    // unpacking keeps, so its words are read back rather than assumed.
    uint32_t words[THUNK_STATE_BYTES / 4];
    memcpy(words, &first, sizeof words);
    // A word could only come out unchanged if the pattern were all ones, which it never is here.
    // Word 0 stays, so the load accepts the version.
    for (uint32_t i = 1; i < THUNK_STATE_BYTES / 4; i++) words[i] = ~words[i] ^ (0x5A000000u + i);
    const int scramble_ok = thunk_state_load(words, sizeof words) == 0;
    thunk_state_save(&scrambled);
    const int load = thunk_state_load(&first, sizeof first) == 0 ? 1 : 0;
    thunk_state_save(&third);

    uint32_t a[THUNK_STATE_BYTES / 4], b[THUNK_STATE_BYTES / 4];
    memcpy(a, &first, sizeof a);
    memcpy(b, &scrambled, sizeof b);
    unsigned changed = 0;
    // A field that save or load leaves out would compare equal and pull the count below 42, that
    // is 172 / 4 less the version word.
    for (uint32_t i = 1; i < THUNK_STATE_BYTES / 4; i++) changed += a[i] != b[i];
    const int identical = memcmp(&first, &third, sizeof first) == 0;
    const int pass = scramble_ok && load && identical && changed == THUNK_STATE_WORDS;
    tindrel_logf(TD_LOG_INFO, "savestate",
                 "thunk-state selftest: %s (%u bytes, scramble changed %u/%u fields, load=%d, "
                 "roundtrip=%s)",
                 pass ? "PASS" : "FAIL", (unsigned)THUNK_STATE_BYTES, changed,
                 (unsigned)THUNK_STATE_WORDS, load, identical ? "identical" : "DIFFERS");
    return pass;
}

void thunk_state_selftest_at_reset(void)
{
    if (s_selftest.reset_seen) return;
    // Set before the switch is looked at, so only the first reset can ever start the test.
    s_selftest.reset_seen = 1;
    if (!env_switch_on(ENV_THUNK_STATE_SELFTEST)) return;
    const int pass = thunk_state_selftest();
    // _Exit neither runs exit handlers nor flushes streams, so the result line has to be pushed
    // out first.
    tindrel_log_flush();
    fflush(stdout);
    fflush(stderr);
    _Exit(pass ? 0 : 3);
}
