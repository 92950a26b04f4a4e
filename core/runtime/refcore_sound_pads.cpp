// core/runtime/refcore_sound_pads.cpp: see refcore_sound_pads.h.
#include "core/runtime/refcore_sound_pads.h"
#include "refcore/refx_pad.h"
#include "refcore/refx_spu.h"
#include "refcore/refx_xa.h"

// Binds RefCore's sound and pad functions into two constant tables, one for each SDK library, and
// hands out their addresses. Nothing is called or set up here; control goes straight from a table
// entry to the RefCore function of the same name.
static const SpuOps REFCORE_SPU = {
    .SpuInit = SpuInit,
    .SpuSetCommonAttr = SpuSetCommonAttr,
    .SpuSetVoiceAttr = SpuSetVoiceAttr,
    .SpuSetVoiceVolume = SpuSetVoiceVolume,
    .SpuGetVoiceVolume = SpuGetVoiceVolume,
    .SpuSetKey = SpuSetKey,
    .SpuGetKeyStatus = SpuGetKeyStatus,
    .SpuGetAllKeysStatus = SpuGetAllKeysStatus,
    .SpuRead = SpuRead,
    .SpuWrite = SpuWrite,
    .SpuSetTransferMode = SpuSetTransferMode,
    .SpuSetTransferStartAddr = SpuSetTransferStartAddr,
    .SpuIsTransferCompleted = SpuIsTransferCompleted,
    .RefX_SPU_SetMasterVolume = RefX_SPU_SetMasterVolume,
    .RefX_SPU_GetLastResyncMask = RefX_SPU_GetLastResyncMask,
    .RefX_SPU_GetLastResyncMicros = RefX_SPU_GetLastResyncMicros,
    .RefX_SPUAL_StopSpareSources = RefX_SPUAL_StopSpareSources,
    .RefX_XA_SetVolume = RefX_XA_SetVolume,
    .RefX_SPU_SetMute = RefX_SPU_SetMute,
    .RefX_XA_SetGainOverride = RefX_XA_SetGainOverride,
    .RefX_SPU_Tick = RefX_SPU_Tick,
    .RefX_SPUAL_HoldCapture = RefX_SPUAL_HoldCapture,
    .RefX_SPUAL_ReadCapture = RefX_SPUAL_ReadCapture,
    .RefX_SPUAL_GetCaptureStats = RefX_SPUAL_GetCaptureStats,
    .RefX_SPU_SaveState = RefX_SPU_SaveState,
    .RefX_SPU_LoadStateEx = RefX_SPU_LoadStateEx,
    .RefX_SPU_SaveRAM = RefX_SPU_SaveRAM,
    .RefX_SPU_LoadRAM = RefX_SPU_LoadRAM,
    .RefX_SPU_CheckState = RefX_SPU_CheckState,
    .RefX_SPU_LoadRAMFrom = RefX_SPU_LoadRAMFrom,
    .RefX_SPU_RestartVoices = RefX_SPU_RestartVoices,
};

// Designated initializers must follow the field order of PadOps, and a field without a line here
// would be null without a compile error. The same holds for the sound table.
static const PadOps REFCORE_PADS = {
    .PadInitDirect = PadInitDirect,
    .PadStartCom = PadStartCom,
    .PadStopCom = PadStopCom,
    .PadGetState = PadGetState,
    .PadInfoMode = PadInfoMode,
    .PadSetActAlign = PadSetActAlign,
    .PadSetAct = PadSetAct,
};

// Gives the address of the static table, not a copy, so the caller may keep the pointer and has
// nothing to free.
const SpuOps *refcore_spu_ops(void) { return &REFCORE_SPU; }
// Independent of the sound table: either one can be fetched first or alone.
const PadOps *refcore_pad_ops(void) { return &REFCORE_PADS; }
