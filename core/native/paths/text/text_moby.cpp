// core/native/paths/text/text_moby.cpp: the text moby key table, its batches and call sites.
#include "core/native/paths/text/text_moby.h"
#include "core/host/base/game_addresses.h"
#include "core/native/subtick_view.h"
#include "core/runtime/feature_modules.h"
#include "recomp/src/psx_cpu.h"
#include <cstring>

namespace {

// Predicts where the game will place each printed character's moby and files a key for it there,
// before any interpolation asks. A print hook reads the string and the allocation cursor, steps
// down one stride per visible character and stores address, key and expected model in an
// open-addressed table; a later lookup by address trusts the entry only while the model in memory
// still agrees. Strings printed on from where the last one ended share one batch, and a break in
// that run, or two frame marks with no print between them, empties the table.
const uint32_t kPrimWord = kelto_level_data_end_address, kCursorWord = kelto_text_cursor_address;

struct Site {
    uint32_t ra, count;
};

struct TextMobyState {
    TextMobyKeySlot slots[TEXT_MOBY_SLOTS];
    int occupied;
    uint32_t batch_d, batch_end;
    Site sites[TEXT_MOBY_SITES];
    int site_count;
    int mark_flag;
};

TextMobyState s_tm;

const FeatureHook kHooks[] = {
    {kelto_text_print_a_address, text_moby_id_hook_a, 0},
    {kelto_text_print_b_address, text_moby_id_hook_b, 0},
    {kelto_text_frame_address, text_moby_id_hook_c, 0},
    {0, nullptr, 0},
};

void clear_table(void)
{
    // The table is large, so an empty one is not wiped again; this holds because an address is
    // stored only together with a raised occupied count.
    if (s_tm.occupied) memset(s_tm.slots, 0, sizeof s_tm.slots);
    s_tm.occupied = 0;
}

uint32_t home_slot(uint32_t m)
{
    // Multiplicative hash; the mask works only while TEXT_MOBY_SLOTS is a power of two.
    return ((m * 0x9E3779B1u) >> 13) & (TEXT_MOBY_SLOTS - 1);
}

uint32_t model_of(uint32_t ch, int variant)
{
    // Model numbers follow the character codes: '0' (48) gives 260 and 'A' (65) gives 426. Other
    // characters depend on the variant's table.
    if (ch >= '0' && ch <= '9') return ch + 212;
    if (ch >= 'A' && ch <= 'Z') return ch + 361;
    if (variant == 1) return ch == '.' ? 327 : ch == '?' ? 278 : ch == '!' ? 75 : 76;
    switch (ch) {
    case '/': return 277;
    case '%': return 272;
    case '+': return 317;
    case '?': return 278;
    case '^': return 321;
    default: return 327;
    }
}

uint32_t key_hash(const uint32_t w[4])
{
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < 4; i++) h = ((h ^ w[i]) * 0x01000193u ^ (w[i] >> 16)) * 0x01000193u;
    return h;
}

} // namespace

const FeatureHook *text_moby_id_hooks(void)
{
    return kHooks;
}

void text_moby_id_record(CPUState *cpu, int variant)
{
    const uint32_t d = cpu->read32(cpu, kPrimWord), cursor = cpu->read32(cpu, kCursorWord);
    if (!(cursor & 0x80000000u)) return;
    const uint32_t ra = cpu->gpr[31];
    uint32_t b = 0;
    // The cursor moves down as text is printed, so one above the last end, or a changed primitive
    // word, means a new batch.
    if (d != s_tm.batch_d || cursor > s_tm.batch_end) {
        clear_table();
        s_tm.sites[0] = {ra, 0};
        s_tm.site_count = 1;
    } else {
        int found = -1;
        for (int i = 0; i < s_tm.site_count; i++)
            if (s_tm.sites[i].ra == ra) found = i;
        if (found >= 0) {
            // Raised before use: a site's first string has b 0, its second b 1.
            b = ++s_tm.sites[found].count;
        } else if (s_tm.site_count < TEXT_MOBY_SITES) {
            s_tm.sites[s_tm.site_count++] = {ra, 0};
        }
    }
    s_tm.mark_flag = 0;
    const uint32_t str = cpu->gpr[4];
    uint32_t f = 0;
    for (uint32_t i = 0; i < 128; i++) {
        const uint32_t ch = cpu->read8(cpu, str + i) & 0xFFu;
        if (!ch) break;
        if (ch == ' ') continue;
        const uint32_t words[4] = {ra, b, f, ch};
        const uint32_t h = key_hash(words);
        // Spaces take no moby. In "A B", A lies 88 below the cursor and B 176.
        const uint32_t m = cursor - (f + 1) * TEXT_MOBY_STRIDE;
        f++;
        // Goes on rather than stopping, so f still counts the rest and batch_end comes out right.
        if (s_tm.occupied >= TEXT_MOBY_MAX) continue;
        uint32_t at = home_slot(m);
        for (int probe = 0; probe < TEXT_MOBY_SLOTS; probe++, at = (at + 1) & (TEXT_MOBY_SLOTS - 1)) {
            TextMobyKeySlot &s = s_tm.slots[at];
            if (s.addr != m && s.addr != 0) continue;
            if (!s.addr) s_tm.occupied++;
            s.addr = m;
            // The top nibble is fixed at 5, so a key is never 0.
            s.key = (h & 0x0FFFFFFFu) | 0x50000000u;
            s.model = (uint16_t)model_of(ch, variant);
            break;
        }
    }
    s_tm.batch_end = cursor - f * TEXT_MOBY_STRIDE;
    s_tm.batch_d = d;
}

int text_moby_id_hook_a(CPUState *cpu, uint32_t)
{
    text_moby_id_record(cpu, 0);
    return 0;
}

int text_moby_id_hook_b(CPUState *cpu, uint32_t)
{
    text_moby_id_record(cpu, 1);
    return 0;
}

int text_moby_id_hook_c(CPUState *, uint32_t)
{
    // Printing lowers the flag, so finding it raised means nothing was printed since the previous
    // mark.
    if (s_tm.mark_flag) {
        clear_table();
        s_tm.site_count = 0;
    }
    s_tm.mark_flag = 1;
    return 0;
}

int text_moby_key(uint32_t addr, uint32_t *out_key)
{
    if (!s_tm.occupied || !(addr & 0x80000000u)) return 0;
    uint32_t at = home_slot(addr);
    for (int probe = 0; probe < TEXT_MOBY_SLOTS; probe++, at = (at + 1) & (TEXT_MOBY_SLOTS - 1)) {
        const TextMobyKeySlot &s = s_tm.slots[at];
        // Slots are never freed singly, so an empty one proves the address was not recorded.
        if (!s.addr) return 0;
        if (s.addr != addr) continue;
        // Both bytes of the class word must map (they may lie on either side of a mapping's end).
        const uint8_t *lo = (const uint8_t *)subtick_view_ptr(addr + 54);
        const uint8_t *hi = (const uint8_t *)subtick_view_ptr(addr + 55);
        if (!lo || !hi) return 0;
        if ((uint16_t)(lo[0] | hi[0] << 8) != s.model) return 0;
        if (out_key) *out_key = s.key;
        return 1;
    }
    return 0;
}

int text_moby_count(void)
{
    return s_tm.occupied;
}

void text_moby_reset_for_test(void)
{
    memset(&s_tm, 0, sizeof s_tm);
}
