// core/runtime/sdk_card.cpp: the SDK's memory-card calls, served by the memory cards with the
// guest's names and buffers turned into host ones (a buffer that is not mapped for the whole
// transfer is refused).
#include "core/runtime/memcard.h"
#include "core/runtime/sdk_internal.h"
#include "recomp/src/psx_runtime.h"

// Each handler is a thin adapter between the guest's calling convention and the memcard_sdk
// functions. It takes its arguments from gpr[4] to gpr[7], with a fifth through sdk_arg, and puts
// any answer it has in gpr[2]. The file calls first turn guest addresses into a host name and a
// host pointer, while Sync copies its two result words in and out by value.
void psyq_MemCardInit(CPUState *cpu)
{
    memcard_sdk_init();
    game_card_mirror(cpu);
    game_stack_residue(cpu, GAME_RESIDUE_MEMCARDINIT);
}

void psyq_MemCardStart(CPUState *cpu) {}
void psyq_MemCardStop(CPUState *cpu) { memcard_sdk_stop(); }
void psyq_MemCardExist(CPUState *cpu) { cpu->gpr[2] = (uint32_t)memcard_sdk_exist((int)cpu->gpr[4]); }
void psyq_MemCardAccept(CPUState *cpu) { cpu->gpr[2] = (uint32_t)memcard_sdk_accept((int)cpu->gpr[4]); }

static void file_name(uint32_t addr, char out[MEMCARD_NAME_MAX + 1])
{
    sdk_guest_string(addr, out, MEMCARD_NAME_MAX + 1);
}

// A zero or negative count asks for an empty range: cast directly, -1 would become a length of
// 0xFFFFFFFF. The callers still pass on the signed count unchanged.
static uint8_t *file_buffer(uint32_t addr, int32_t count)
{
    return sdk_guest_range(addr, count > 0 ? (uint32_t)count : 0);
}

void psyq_MemCardReadFile(CPUState *cpu)
{
    char name[MEMCARD_NAME_MAX + 1];
    file_name(cpu->gpr[5], name);
    // Registers carry only the first four arguments, so the count, at index 4, comes through
    // sdk_arg.
    const int32_t offset = (int32_t)cpu->gpr[7], count = (int32_t)sdk_arg(cpu, 4);
    cpu->gpr[2] = (uint32_t)memcard_sdk_read_file((int)cpu->gpr[4], name,
                                                  file_buffer(cpu->gpr[6], count), offset, count);
}

void psyq_MemCardWriteFile(CPUState *cpu)
{
    char name[MEMCARD_NAME_MAX + 1];
    file_name(cpu->gpr[5], name);
    const int32_t offset = (int32_t)cpu->gpr[7], count = (int32_t)sdk_arg(cpu, 4);
    cpu->gpr[2] = (uint32_t)memcard_sdk_write_file((int)cpu->gpr[4], name,
                                                   file_buffer(cpu->gpr[6], count), offset, count);
}

void psyq_MemCardCreateFile(CPUState *cpu)
{
    char name[MEMCARD_NAME_MAX + 1];
    file_name(cpu->gpr[5], name);
    cpu->gpr[2] = (uint32_t)memcard_sdk_create_file((int)cpu->gpr[4], name, (int32_t)cpu->gpr[6]);
}

void psyq_MemCardFormat(CPUState *cpu) { cpu->gpr[2] = (uint32_t)memcard_sdk_format((int)cpu->gpr[4]); }

// Either pointer may be unmapped, and its word is then neither read nor written. Mapped words are
// loaded first, so a value the sync leaves alone goes back unchanged.
void psyq_MemCardSync(CPUState *cpu)
{
    const uint32_t cmd_at = cpu->gpr[5], result_at = cpu->gpr[6];
    const int has_cmd = sdk_guest_range(cmd_at, 4) != nullptr;
    const int has_result = sdk_guest_range(result_at, 4) != nullptr;
    int32_t cmd = has_cmd ? (int32_t)cpu->read32(cpu, cmd_at) : 0;
    int32_t result = has_result ? (int32_t)cpu->read32(cpu, result_at) : 0;
    cpu->gpr[2] = (uint32_t)memcard_sdk_sync((int)cpu->gpr[4], &cmd, &result);
    if (has_cmd) cpu->write32(cpu, cmd_at, (uint32_t)cmd);
    // Written last, so if both pointers are equal the guest sees the result.
    if (has_result) cpu->write32(cpu, result_at, (uint32_t)result);
}
