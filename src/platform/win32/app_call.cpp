// Calls into the application through a small thunk.
//
// The header types every callback __cdecl, but an application written in
// another language (or a C one that forgot the convention) often hands in a
// __stdcall function, which removes its own arguments from the stack before
// it returns. Called as __cdecl, the caller then removes them a second time:
// the stack pointer drifts by the size of the arguments with every call, and
// the thread fails later, often only when it returns from its entry function.
//
// The thunk keeps the stack pointer in a callee-saved register (esi) across
// the call and puts it back afterwards, so that it does not matter which of
// the two conventions fn uses: both take their arguments the same way (pushed
// right to left, results in eax), and only the clean-up differs. The stack is
// aligned to 16 bytes at the call, as GCC's code expects it.
#include "platform/platform.h"

#if defined(__i386__)

extern "C" intptr_t win32_call_thunk(void (*fn)(), const intptr_t *args, int count);

// intptr_t win32_call_thunk(fn, args, count), cdecl:
//   8(%ebp) fn, 12(%ebp) args, 16(%ebp) count.
asm(R"(
    .text
    .p2align 4
    .globl _win32_call_thunk
    .def _win32_call_thunk; .scl 2; .type 32; .endef
_win32_call_thunk:
    .cfi_startproc
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    .cfi_offset %esi, -12
    .cfi_offset %edi, -16
    .cfi_offset %ebx, -20
    movl %esp, %esi
    movl 12(%ebp), %edx
    movl 16(%ebp), %ecx
    testl %ecx, %ecx
    jns 1f
    xorl %ecx, %ecx
1:
    leal 0(,%ecx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
2:
    testl %ecx, %ecx
    jz 3f
    decl %ecx
    movl (%edx,%ecx,4), %edi
    movl %edi, (%esp,%ecx,4)
    jmp 2b
3:
    movl 8(%ebp), %eax
    call *%eax
    movl %esi, %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_endproc
)");

intptr_t plat_call_app(void (*fn)(), const intptr_t *args, int count, PlatAppTrampoline typed_call)
{
    (void)typed_call;
    if (count > 6)
        count = 6;
    return win32_call_thunk(fn, args, count);
}

#else

// Other Windows targets have one calling convention: the typed call is right.
intptr_t plat_call_app(void (*fn)(), const intptr_t *args, int count, PlatAppTrampoline typed_call)
{
    (void)count;
    return typed_call(fn, args);
}

#endif
