// core/runtime/sdk_geom.cpp: the geometry replacements (InitGeom, SetGeomOffset, SetGeomScreen,
// SetTransMatrix, MulMatrix0, MulMatrix) on the reference renderer's LIBGTE: the context's GTE
// registers go into the reference GTE for the call and come back afterwards. Matrices are
// read and written only when they lie inside one mapped region.
#include "core/host/base/log.h"
#include "core/runtime/gte.h"
#include "core/runtime/sdk_gpu_internal.h"
#include "recomp/src/psx_runtime.h"
#include "refcore/gte_interp.h"
#include "refcore/libgte.h"
#include <cstring>

static const char TAG[] = "thunks";

enum : uint32_t {
    MATRIX_3X3_BYTES = 18,    // nine 16-bit elements
    MATRIX_RESULT_BYTES = 20, // the elements and the half-word after them
    MATRIX_BYTES = 32,
};

struct GeomState { // simulation thread
    uint32_t refusals;
};
static GeomState s_geom;

static void load_gte(const CPUState *cpu)
{
    uint32_t regs[64];
    gte_words_export(cpu->cop2_data, regs);
    memcpy(regs + 32, cpu->cop2_ctrl, sizeof cpu->cop2_ctrl);
    GTE_SetRegisters(regs);
}

static void store_gte(CPUState *cpu)
{
    uint32_t regs[64];
    GTE_GetRegisters(regs);
    memcpy(cpu->cop2_data, regs, sizeof cpu->cop2_data);
    memcpy(cpu->cop2_ctrl, regs + 32, sizeof cpu->cop2_ctrl);
    gte_words_import(cpu->cop2_data, cpu->cop2_ctrl);
}

// The matrix at addr (its first n bytes; the rest zero); 0, or -1 (logged) when not mapped.
static int read_matrix(const char *call, uint32_t addr, uint32_t n, GteMatrix *m)
{
    memset(m, 0, sizeof *m);
    const uint8_t *src = gpu_guest_range(addr, n);
    if (!src) {
        if (gpu_refusal_due(&s_geom.refusals))
            tindrel_logf(TD_LOG_WARN, TAG,
                         "%s: matrix at 0x%08X (%u bytes) is not inside mapped memory; call "
                         "refused (%u refused so far)",
                         call, addr, n, s_geom.refusals);
        return -1;
    }
    memcpy(m, src, n);
    return 0;
}

// The 3x3 part of the product and, after it, the last element's sign as the SDK leaves it.
static void write_product(CPUState *cpu, uint32_t addr, const GteMatrix &m)
{
    const int16_t *e = &m.m[0][0];
    for (int i = 0; i < 9; i++)
        cpu->write16(cpu, addr + 2 * i, (uint16_t)e[i]);
    cpu->write16(cpu, addr + MATRIX_3X3_BYTES, (uint16_t)(m.m[2][2] >> 15));
}

extern "C" void psyq_InitGeom(CPUState *cpu)
{
    load_gte(cpu);
    InitGeom();
    store_gte(cpu);
}

extern "C" void psyq_SetGeomOffset(CPUState *cpu)
{
    load_gte(cpu);
    SetGeomOffset((int)cpu->gpr[4], (int)cpu->gpr[5]);
    store_gte(cpu);
}

extern "C" void psyq_SetGeomScreen(CPUState *cpu)
{
    load_gte(cpu);
    SetGeomScreen((int)cpu->gpr[4]);
    store_gte(cpu);
}

extern "C" void psyq_SetTransMatrix(CPUState *cpu)
{
    GteMatrix m;
    if (read_matrix("SetTransMatrix", cpu->gpr[4], MATRIX_BYTES, &m) != 0) return;
    load_gte(cpu);
    SetTransMatrix(&m);
    store_gte(cpu);
}

extern "C" void psyq_MulMatrix0(CPUState *cpu)
{
    GteMatrix m0, m1, out;
    const uint32_t result = cpu->gpr[6];
    if (read_matrix("MulMatrix0", cpu->gpr[4], MATRIX_3X3_BYTES, &m0) != 0 ||
        read_matrix("MulMatrix0", cpu->gpr[5], MATRIX_3X3_BYTES, &m1) != 0 ||
        read_matrix("MulMatrix0", result, MATRIX_RESULT_BYTES, &out) != 0)
        return;
    load_gte(cpu);
    MulMatrix0(&m0, &m1, &out);
    store_gte(cpu);
    write_product(cpu, result, out);
}

extern "C" void psyq_MulMatrix(CPUState *cpu)
{
    GteMatrix m0, m1;
    const uint32_t target = cpu->gpr[4];
    if (read_matrix("MulMatrix", target, MATRIX_RESULT_BYTES, &m0) != 0 ||
        read_matrix("MulMatrix", cpu->gpr[5], MATRIX_3X3_BYTES, &m1) != 0)
        return;
    load_gte(cpu);
    MulMatrix(&m0, &m1);
    store_gte(cpu);
    write_product(cpu, target, m0);
}
