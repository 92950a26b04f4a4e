# The SDK layer: one entry per SDK function the program replaces, at a fixed place in the
# .text.sdk section (16-byte slots in this order). On the PC none of these bodies runs: the
# recompiler turns every call of them into a call of the program's replacement.
    .set noreorder
    .section .text.sdk, "ax", @progbits

    .macro sdk name
    .balign 16
    .globl \name
    .type \name, @function
    .ent \name
\name:
    jr $ra
    move $v0, $zero
    .end \name
    .size \name, . - \name
    .endm

    sdk CdControl
    sdk CdControlB
    sdk CdControlF
    sdk CdInit
    sdk CdIntToPos
    sdk CdLastCom
    sdk CdMix
    sdk CdPosToInt
    sdk CdRead
    sdk CdReadCallback
    sdk CdSync
    sdk ClearImage
    sdk DrawOTag
    sdk DrawSync
    sdk InitGeom
    sdk LoadExec
    sdk LoadImage
    sdk MemCardAccept
    sdk MemCardCreateFile
    sdk MemCardExist
    sdk MemCardFormat
    sdk MemCardInit
    sdk MemCardReadFile
    sdk MemCardStart
    sdk MemCardStop
    sdk MemCardSync
    sdk MemCardWriteFile
    sdk MoveImage
    sdk MulMatrix
    sdk MulMatrix0
    sdk PadGetState
    sdk PadInfoMode
    sdk PadInitDirect
    sdk PadSetAct
    sdk PadSetActAlign
    sdk PadSetMainMode
    sdk PadStartCom
    sdk PadStopCom
    sdk PutDispEnv
    sdk PutDrawEnv
    sdk ResetGraph
    sdk SetDefDispEnv
    sdk SetDefDrawEnv
    sdk SetDispMask
    sdk SetDrawMode
    sdk SetGeomOffset
    sdk SetGeomScreen
    sdk SetGraphDebug
    sdk SetTransMatrix
    sdk SpuGetAllKeysStatus
    sdk SpuGetKeyStatus
    sdk SpuGetVoiceVolume
    sdk SpuInit
    sdk SpuIsTransferCompleted
    sdk SpuRead
    sdk SpuSetCommonAttr
    sdk SpuSetKey
    sdk SpuSetTransferMode
    sdk SpuSetTransferStartAddr
    sdk SpuSetVoiceAttr
    sdk SpuSetVoiceVolume
    sdk SpuWrite
    sdk StopCallback
    sdk StoreImage
    sdk VSync
    sdk VSyncCallback
    sdk _96_init
    sdk _96_remove
    sdk __main
    sdk exit
    sdk printf
    sdk rand
    sdk sprintf
    sdk srand
    sdk strlen

# memcpy (a0 dst, a1 src, a2 n) -> dst: the compiler emits calls of it for structure copies.
    .balign 16
    .globl memcpy
    .type memcpy, @function
    .ent memcpy
memcpy:
    beqz $a2, 2f
    move $v0, $a0
    move $t0, $a0
1:  lbu $t1, 0($a1)
    addiu $a2, $a2, -1
    sb $t1, 0($t0)
    addiu $a1, $a1, 1
    bnez $a2, 1b
    addiu $t0, $t0, 1
2:  jr $ra
    nop
    .end memcpy
    .size memcpy, . - memcpy
