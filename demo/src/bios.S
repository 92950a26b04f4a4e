# Kernel calls: the console's BIOS is entered by jumping to 0xA0, 0xB0 or 0xC0 with the
# function number in t1; the kernel returns to the caller's ra.
    .set noreorder
    .text

    .macro bios table, number, name
    .globl \name
    .type \name, @function
    .ent \name
\name:
    li $t2, \table
    jr $t2
    li $t1, \number
    .end \name
    .size \name, . - \name
    .endm

    bios 0xA0, 0x44, FlushCache
    bios 0xB0, 0x07, DeliverEvent
    bios 0xB0, 0x08, OpenEvent
    bios 0xB0, 0x09, CloseEvent
    bios 0xB0, 0x0A, WaitEvent
    bios 0xB0, 0x0B, TestEvent
    bios 0xB0, 0x0C, EnableEvent
    bios 0xB0, 0x0D, DisableEvent
    bios 0xB0, 0x20, UnDeliverEvent
    bios 0xB0, 0x56, GetC0Table
    bios 0xB0, 0x57, GetB0Table
    bios 0xC0, 0x0A, ChangeClearRCnt
