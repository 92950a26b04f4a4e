// core/ui/demo_woah.h: the demo of another game (Tumbro) on the disc tears itself down and blips
// when its cheat is entered; this keeps it running and plays, in place of the blip, a sound
// decoded once from that game's sound bank ("S0/S000000D.NSF") on a detached thread
// "tindrel-tumbrowoah". The feature module "tumbro-demo-woah": init, tick and three hooks run on
// the simulation thread; the decoder publishes its sound under an atomic ready flag.
#pragma once
#include "core/host/base/game_addresses.h"
#include <cstddef>
#include <cstdint>

struct CPUState;
struct HostOptions;

enum : uint32_t {
    DEMO_WOAH_LOADEXEC_HOOK = kelto_load_exec_address,
    DEMO_WOAH_BLIP_HOOK = kelto_demo_blip_address,
    DEMO_WOAH_RESTORE_HOOK = kelto_demo_restore_address,
    DEMO_WOAH_OVERLAY_MAGIC = 48,
    DEMO_WOAH_PAGE_BYTES = 0x10000,
    DEMO_WOAH_RATE = 11025,
};

// Copies the options' disc path (none: no thread ever starts).
void demo_woah_init(const HostOptions *opts);
void demo_woah_tick(void);
// 1 while the demo's cheat state holds (demo overlay active, its cheat words set).
int demo_woah_cheat_entered(CPUState *cpu);
int demo_woah_loadexec_hook(CPUState *cpu, uint32_t addr);
int demo_woah_blip_hook(CPUState *cpu, uint32_t addr);
int demo_woah_restore_hook(CPUState *cpu, uint32_t addr);
// The decoder thread's body (arg unused): reads the bank from the disc path and publishes.
int demo_woah_decode(void *arg);

// The first accepted entry of one page of page_bytes: 1 with the sound data's page-relative
// [*start, *end), else 0. Nothing outside the page is read.
int demo_woah_find_entry(const uint8_t *page, size_t page_bytes, uint32_t *start, uint32_t *end);
// SPU ADPCM of len bytes into out (room for cap samples, 28 per block): the sample count,
// stopping before the first block with the end flag or before a block that would pass len.
size_t demo_woah_decode_adpcm(const uint8_t *data, size_t len, int16_t *out, size_t cap);

// The decoded sound once ready: its samples and count (null and 0 before).
const int16_t *demo_woah_samples(size_t *count);
// Repeat blips muted so far.
unsigned demo_woah_muted_blips(void);
// Blocks until a started decoder has finished (at once when none started). Tests.
void demo_woah_wait_decoder(void);
// The active overlay's magic (null: the attached game module's). Tests.
void demo_woah_set_overlay_query(uint32_t (*query)(void));
// Back to the state before init (no decoder may be running). Tests.
void demo_woah_reset(void);
