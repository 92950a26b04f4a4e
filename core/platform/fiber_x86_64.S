// core/platform/fiber_x86_64.S: the register swap behind plat_fiber_switch (System V x86-64).
// Saved on the leaving fiber's stack, top down: return address, rbp, rbx, r12..r15, then one
// quadword holding MXCSR (low 4 bytes) and the x87 control word (next 2 bytes). The stack
// pointer is stored in the first field of the fiber record.
//
// In sanitizer builds the swap is plat_fiber_swap and a C wrapper adds the fiber annotations
// around it; otherwise the swap itself is plat_fiber_switch, so a switch is one call.

#if defined(TD_SANITIZE)
#define FIBER_SWAP plat_fiber_swap
#else
#define FIBER_SWAP plat_fiber_switch
#endif

    .text

// void FIBER_SWAP(PlatFiber *from /* rdi */, PlatFiber *to /* rsi */)
    .globl FIBER_SWAP
    .type FIBER_SWAP, @function
    .p2align 4
FIBER_SWAP:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq (%rsi), %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size FIBER_SWAP, .-FIBER_SWAP

// First code of a new fiber, reached by the swap's ret with the stack 16-byte aligned:
// r12 holds the C start function, r13 its argument (the fiber record). The start function
// never returns; ud2 catches one that does.
    .globl plat_fiber_trampoline
    .hidden plat_fiber_trampoline
    .type plat_fiber_trampoline, @function
    .p2align 4
plat_fiber_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    xorl %ebp, %ebp
    movq %r13, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size plat_fiber_trampoline, .-plat_fiber_trampoline

    .section .note.GNU-stack, "", @progbits
