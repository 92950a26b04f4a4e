// tests/core/platform/fiber_regs_x86_64.S: calls a function with chosen values in every
// callee-saved register, MXCSR and the x87 control word, and reports what they hold after it
// returns, so a switch that loses any of them shows.
//
// void td_call_with_pattern(void (*fn)(void *) /* rdi */, void *arg /* rsi */,
//                           const uint64_t in[8] /* rdx */, uint64_t out[8] /* rcx */)
// in/out: rbx, rbp, r12, r13, r14, r15, MXCSR, x87 control word.

    .text
    .globl td_call_with_pattern
    .type td_call_with_pattern, @function
    .p2align 4
td_call_with_pattern:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $24, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rcx, 8(%rsp)
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %r11
    ldmxcsr 48(%r11)
    fldcw 56(%r11)
    movq 0(%r11), %rbx
    movq 8(%r11), %rbp
    movq 16(%r11), %r12
    movq 24(%r11), %r13
    movq 32(%r11), %r14
    movq 40(%r11), %r15
    callq *%rax
    movq 8(%rsp), %rcx
    movq %rbx, 0(%rcx)
    movq %rbp, 8(%rcx)
    movq %r12, 16(%rcx)
    movq %r13, 24(%rcx)
    movq %r14, 32(%rcx)
    movq %r15, 40(%rcx)
    movq $0, 48(%rcx)
    stmxcsr 48(%rcx)
    movq $0, 56(%rcx)
    fnstcw 56(%rcx)
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $24, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size td_call_with_pattern, .-td_call_with_pattern

    .section .note.GNU-stack, "", @progbits
