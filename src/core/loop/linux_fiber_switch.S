// The synchronous fiber switch of linux_fiber.cpp for x86-64 and AArch64.
//
//   void tq_fiber_switch(void** save, void* resume)
//
// Pushes what a called function must preserve for its caller (callee-saved registers and the
// floating-point control modes) on the current stack, stores the stack pointer in *save, loads
// `resume` as the stack pointer, pops the same frame from there and returns into whatever switched
// away last on that stack. Caller-saved registers need no saving: the compiler already treats them
// as lost across the call. The signal mask is left alone, which spares the system call that
// glibc's swapcontext makes on every switch.
//
//   tq_fiber_start
//
// Where a created fiber's first switch returns to. CreateFiber lays out a first frame whose
// callee-saved registers carry the entry routine and its argument (x86-64: rbx and r12; AArch64:
// x19 and x20), a zero frame pointer and this address as the return address. Its return address
// is marked undefined so that unwinders (exceptions, backtraces) stop here instead of walking into
// whatever lies above the fiber's stack.
//
// The frame layouts must match the initial frames built in linux_fiber.cpp.

#if defined(__x86_64__)

// Frame, from the saved stack pointer up: MXCSR (4 bytes), x87 control word (2), padding to 16,
// r15, r14, r13, r12, rbx, rbp, return address.
    .text
    .p2align 4
    .globl  tq_fiber_switch
    .hidden tq_fiber_switch
    .type   tq_fiber_switch, @function
tq_fiber_switch:
    .cfi_startproc
    pushq   %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    pushq   %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    pushq   %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r12, 0
    pushq   %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r13, 0
    pushq   %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r14, 0
    pushq   %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r15, 0
    subq    $16, %rsp
    .cfi_adjust_cfa_offset 16
    stmxcsr (%rsp)
    fnstcw  4(%rsp)

    movq    %rsp, (%rdi)
    movq    %rsi, %rsp

    ldmxcsr (%rsp)
    fldcw   4(%rsp)
    addq    $16, %rsp
    .cfi_adjust_cfa_offset -16
    popq    %r15
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r15
    popq    %r14
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r14
    popq    %r13
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r13
    popq    %r12
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r12
    popq    %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    popq    %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbp
    // Not `ret`: after the change of stacks it would miss the return-address predictor every time.
    popq    %r8
    .cfi_adjust_cfa_offset -8
    .cfi_register %rip, %r8
    jmpq    *%r8
    .cfi_endproc
    .size   tq_fiber_switch, .-tq_fiber_switch

    .p2align 4
    .globl  tq_fiber_start
    .hidden tq_fiber_start
    .type   tq_fiber_start, @function
tq_fiber_start:
    .cfi_startproc
    .cfi_undefined %rip
    movq    %r12, %rdi
    callq   *%rbx
    ud2 // the entry routine never returns
    .cfi_endproc
    .size   tq_fiber_start, .-tq_fiber_start

#elif defined(__aarch64__)

// Frame, from the saved stack pointer up: x19 .. x28, x29, x30 (the return address), d8 .. d15,
// FPCR, padding to 16 (176 bytes).
    .text
    .p2align 4
    .globl  tq_fiber_switch
    .hidden tq_fiber_switch
    .type   tq_fiber_switch, %function
tq_fiber_switch:
    .cfi_startproc
    sub     sp, sp, #176
    .cfi_def_cfa_offset 176
    stp     x19, x20, [sp, #0]
    stp     x21, x22, [sp, #16]
    stp     x23, x24, [sp, #32]
    stp     x25, x26, [sp, #48]
    stp     x27, x28, [sp, #64]
    stp     x29, x30, [sp, #80]
    .cfi_offset x19, -176
    .cfi_offset x20, -168
    .cfi_offset x21, -160
    .cfi_offset x22, -152
    .cfi_offset x23, -144
    .cfi_offset x24, -136
    .cfi_offset x25, -128
    .cfi_offset x26, -120
    .cfi_offset x27, -112
    .cfi_offset x28, -104
    .cfi_offset x29, -96
    .cfi_offset x30, -88
    stp     d8, d9, [sp, #96]
    stp     d10, d11, [sp, #112]
    stp     d12, d13, [sp, #128]
    stp     d14, d15, [sp, #144]
    mrs     x9, fpcr
    str     x9, [sp, #160]

    mov     x10, sp
    str     x10, [x0]
    mov     sp, x1

    // Writing FPCR may stall the pipeline on some cores; fibers rarely differ in it.
    ldr     x10, [sp, #160]
    cmp     x9, x10
    b.eq    1f
    msr     fpcr, x10
1:
    ldp     d8, d9, [sp, #96]
    ldp     d10, d11, [sp, #112]
    ldp     d12, d13, [sp, #128]
    ldp     d14, d15, [sp, #144]
    ldp     x19, x20, [sp, #0]
    ldp     x21, x22, [sp, #16]
    ldp     x23, x24, [sp, #32]
    ldp     x25, x26, [sp, #48]
    ldp     x27, x28, [sp, #64]
    ldp     x29, x30, [sp, #80]
    add     sp, sp, #176
    .cfi_def_cfa_offset 0
    .cfi_restore x19
    .cfi_restore x20
    .cfi_restore x21
    .cfi_restore x22
    .cfi_restore x23
    .cfi_restore x24
    .cfi_restore x25
    .cfi_restore x26
    .cfi_restore x27
    .cfi_restore x28
    .cfi_restore x29
    .cfi_restore x30
    // `ret`, unlike x86-64's jump, because a `br` to a return site would fault where branch target
    // identification is enforced.
    ret
    .cfi_endproc
    .size   tq_fiber_switch, .-tq_fiber_switch

    .p2align 4
    .globl  tq_fiber_start
    .hidden tq_fiber_start
    .type   tq_fiber_start, %function
tq_fiber_start:
    .cfi_startproc
    .cfi_undefined x30
    mov     x0, x20
    blr     x19
    brk     #0 // the entry routine never returns
    .cfi_endproc
    .size   tq_fiber_start, .-tq_fiber_start

#endif

// No executable stack for the objects this file goes into. Deliberately no property note for
// shadow stacks or branch target identification: the switch maintains neither, so a binary that
// links it must not claim them.
    .section .note.GNU-stack, "", %progbits
