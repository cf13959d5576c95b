// The machine context switch of the task kernel, x86-64 System V.
//
// A suspended context is its stack pointer. At that address lies the point
// to resume at; above it the SSE control-and-status word and the x87 control
// word (8 bytes), then r15, r14, r13, r12, rbx, rbp and the return address
// into the code that called the switch:
//
//     sp + 0    resume point
//     sp + 8    MXCSR (4 bytes), x87 control word (2 bytes), 2 unused
//     sp + 16   r15, r14, r13, r12, rbx, rbp
//     sp + 64   return address
//
// A fresh context (makeContext) looks the same to the switch: its first word
// is the resume point zvt_pal_context_start, followed by the entry function
// and its argument.
//
// Only the callee-saved state is kept: the switch is an ordinary call for the
// compiler, which already assumes every other register is lost across it. The
// caller's red zone needs no reservation either: a call ends it, and nothing
// here writes below the stack pointer.

#if defined(__x86_64__)

#if defined(__CET__)
#define ZVT_ENDBR endbr64
#else
#define ZVT_ENDBR
#endif

        .text

// STM::PAL::Transfer STM::PAL::switchContext(void* target, void* value)
//   rdi = target stack pointer, rsi = value.
//   The target receives rax = our suspended stack pointer, rdx = value,
//   which is the Transfer return value in the target's view.
        .globl  _ZN3STM3PAL13switchContextEPvS1_
        .type   _ZN3STM3PAL13switchContextEPvS1_, @function
        .p2align 4
_ZN3STM3PAL13switchContextEPvS1_:
        .cfi_startproc
        ZVT_ENDBR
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
        // The call left rsp at 8 mod 16; after six pushes and these 8 bytes
        // the control words sit 16-byte aligned.
        subq    $8, %rsp
        .cfi_adjust_cfa_offset 8
        stmxcsr (%rsp)
        fnstcw  4(%rsp)
        leaq    .Lresume(%rip), %r8
        pushq   %r8
        .cfi_adjust_cfa_offset 8
        movq    %rsp, %rax
        // From here on rsp leaves this stack; a debugger stopped in the next
        // instructions still finds our frame through rax.
        .cfi_def_cfa_register %rax
        movq    %rsi, %rdx
        movq    %rdi, %rsp
        popq    %r8
        jmpq    *%r8

.Lresume:
        // Running on the resumed stack: rsp points at its control words.
        .cfi_def_cfa %rsp, 64
        ZVT_ENDBR
        ldmxcsr (%rsp)
        fldcw   4(%rsp)
        addq    $8, %rsp
        .cfi_adjust_cfa_offset -8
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
        // Not ret: the return-stack predictor expects the caller of the
        // switch that entered this code, which ran on another stack, so a
        // ret would mispredict on every switch. An indirect jump is
        // predicted from the branch history instead.
        popq    %r8
        .cfi_adjust_cfa_offset -8
        .cfi_register %rip, %r8
        jmpq    *%r8
        .cfi_endproc
        .size   _ZN3STM3PAL13switchContextEPvS1_, .-_ZN3STM3PAL13switchContextEPvS1_

// The first code of a fresh context. The switch popped the resume point, so
// rsp (16-byte aligned) points at the entry function with its argument above;
// rax:rdx is the Transfer the switch handed over.
//
// The frame pointer and both words are cleared before the call: the entry's
// frame then links to a null frame, where frame-pointer walks stop, and the
// unwind table marks this code as the outermost frame for debuggers and the
// exception unwinder.
        .globl  zvt_pal_context_start
        .hidden zvt_pal_context_start
        .type   zvt_pal_context_start, @function
        .p2align 4
zvt_pal_context_start:
        .cfi_startproc
        .cfi_undefined %rip
        ZVT_ENDBR
        xorl    %ebp, %ebp
        movq    (%rsp), %rcx
        movq    8(%rsp), %rdi
        movq    $0, (%rsp)
        movq    $0, 8(%rsp)
        movq    %rax, %rsi
        // rsp is still 16-byte aligned, as the call into the entry requires.
        callq   *%rcx
        // The entry must never return: there is no caller to return to.
        ud2
        .cfi_endproc
        .size   zvt_pal_context_start, .-zvt_pal_context_start

#endif  // __x86_64__

        .section .note.GNU-stack,"",@progbits
