// core/ui/credits_skip.cpp: cutscene names and the start of the credits roll from a level.
#include "core/ui/credits_skip.h"
#include "core/host/base/game_addresses.h"
#include "core/host/base/host_flags.h"
#include "core/host/base/log.h"
#include "core/ui/names/named_value.h"
#include "recomp/src/psx_cpu.h"
#include "recomp/src/psx_runtime.h"
#include <cstddef>

// Starts the game's credits routine once, from inside a hook on guest code. Arming only sets
// flags; each call of the hook then tests the guest's state, and the first one that finds a ready
// level outside the demo disarms the skip, prepares the guest words and calls the routine.
enum : uint32_t {
    GAME_STATE = kelto_game_state_address,
    LEVEL = kelto_level_address,
    DEMO_TIMER = kelto_demo_timer_address,
    LEVEL_READY = kelto_level_ready_address,
    RETURN_LEVEL = kelto_return_level_address,
    COMPLETION = kelto_completion_address,
    CREDITS_ROUTINE = kelto_credits_routine_address,
    REG_A0 = 4,
    REG_RA = 31,
};

struct CutsceneName {
    const char *name;
    int32_t value;
};

// Two names share the value 2, so both select the full roll.
static const CutsceneName CUTSCENES[] = {
    {"credits", 1},
    {"credits_100", 2},
    {"full_credits", 2},
};

struct CreditsSkip { // simulation thread (the boot arms it before the loop starts)
    int armed;
    int full;
};
static CreditsSkip s_skip;

int credits_skip_parse(const char *text)
{
    const NamedTable table = {CUTSCENES, sizeof(CutsceneName),
                              sizeof CUTSCENES / sizeof CUTSCENES[0],
                              offsetof(CutsceneName, name), offsetof(CutsceneName, value)};
    return named_value_parse(text, "cutscene", &table, nullptr, 0);
}

// full is a plain flag, not the parse result: passing on the 1 that "credits" parses to would
// select the full roll.
void credits_skip_arm(int full)
{
    s_skip.armed = 1;
    s_skip.full = full ? 1 : 0;
}

int credits_skip_pending(void) { return s_skip.armed; }
void credits_skip_reset(void) { s_skip = CreditsSkip{}; }

int credits_skip_hook(CPUState *cpu, uint32_t addr)
{
    if (!s_skip.armed || host_speculating() || cpu->read32(cpu, GAME_STATE) != 0) return 0;
    const uint32_t level = cpu->read32(cpu, LEVEL);
    if (level == 0 || cpu->read32(cpu, DEMO_TIMER) != 0 || cpu->read32(cpu, LEVEL_READY) == 0)
        return 0;
    // Disarmed before the call, because the guest code run below could reach the hooked address
    // again and start a second roll.
    s_skip.armed = 0;
    cpu->write32(cpu, RETURN_LEVEL, level);
    if (s_skip.full) cpu->write32(cpu, COMPLETION, 10);
    cpu->gpr[REG_A0] = s_skip.full ? 1 : 0;
    // The called routine may change ra, but the hooked routine still runs after this hook and
    // needs its own return address.
    const uint32_t ra = cpu->gpr[REG_RA];
    call_by_address(cpu, CREDITS_ROUTINE);
    cpu->gpr[REG_RA] = ra;
    tindrel_logf(TD_LOG_INFO, "skip-to-cutscene",
                 "%s credits started from level %u; the roll returns there",
                 s_skip.full ? "full (100%)" : "short", level);
    return 0;
}
