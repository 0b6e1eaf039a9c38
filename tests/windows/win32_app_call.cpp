// The call thunk of the Win32 backend (plat_call_app): __cdecl and __stdcall
// functions of every arity the library uses get their arguments in order and
// give their result back, and the caller's stack pointer is where it was
// after each call, however the function cleaned up. app_call, the typed
// front of the core, goes the same way.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>

#include "platform/platform.h"
#include "support/app_call.h"

namespace {

// A result that depends on every argument and its place.
intptr_t mix(std::initializer_list<intptr_t> args)
{
    intptr_t r = 7;
    for (intptr_t a : args)
        r = r * 31 + a;
    return r;
}

intptr_t __cdecl c0() { return mix({}); }
intptr_t __cdecl c1(intptr_t a) { return mix({a}); }
intptr_t __cdecl c2(intptr_t a, intptr_t b) { return mix({a, b}); }
intptr_t __cdecl c3(intptr_t a, intptr_t b, intptr_t c) { return mix({a, b, c}); }
intptr_t __cdecl c4(intptr_t a, intptr_t b, intptr_t c, intptr_t d) { return mix({a, b, c, d}); }
intptr_t __cdecl c5(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) { return mix({a, b, c, d, e}); }
intptr_t __cdecl c6(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f)
{
    return mix({a, b, c, d, e, f});
}
intptr_t __stdcall s0() { return mix({}); }
intptr_t __stdcall s1(intptr_t a) { return mix({a}); }
intptr_t __stdcall s2(intptr_t a, intptr_t b) { return mix({a, b}); }
intptr_t __stdcall s3(intptr_t a, intptr_t b, intptr_t c) { return mix({a, b, c}); }
intptr_t __stdcall s4(intptr_t a, intptr_t b, intptr_t c, intptr_t d) { return mix({a, b, c, d}); }
intptr_t __stdcall s5(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) { return mix({a, b, c, d, e}); }
intptr_t __stdcall s6(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e, intptr_t f)
{
    return mix({a, b, c, d, e, f});
}

// The typed call that a backend without a guard would make: never taken on
// i386, where the thunk calls fn itself.
intptr_t never_called(void (*)(), const intptr_t *) { return -12345; }

struct Case {
    const char *name;
    void (*fn)();
    int count;
};

const Case kCases[] = {
    {"cdecl/0", reinterpret_cast<void (*)()>(c0), 0},   {"cdecl/1", reinterpret_cast<void (*)()>(c1), 1},
    {"cdecl/2", reinterpret_cast<void (*)()>(c2), 2},   {"cdecl/3", reinterpret_cast<void (*)()>(c3), 3},
    {"cdecl/4", reinterpret_cast<void (*)()>(c4), 4},   {"cdecl/5", reinterpret_cast<void (*)()>(c5), 5},
    {"cdecl/6", reinterpret_cast<void (*)()>(c6), 6},   {"stdcall/0", reinterpret_cast<void (*)()>(s0), 0},
    {"stdcall/1", reinterpret_cast<void (*)()>(s1), 1}, {"stdcall/2", reinterpret_cast<void (*)()>(s2), 2},
    {"stdcall/3", reinterpret_cast<void (*)()>(s3), 3}, {"stdcall/4", reinterpret_cast<void (*)()>(s4), 4},
    {"stdcall/5", reinterpret_cast<void (*)()>(s5), 5}, {"stdcall/6", reinterpret_cast<void (*)()>(s6), 6},
};

// The stack pointer of the caller, read right before and right after the
// call from the same frame.
__attribute__((noinline)) intptr_t call_and_measure(const Case &c, const intptr_t *args, uintptr_t *drift)
{
    uintptr_t before, after;
    asm volatile("movl %%esp, %0" : "=r"(before));
    intptr_t r = plat_call_app(c.fn, args, c.count, never_called);
    asm volatile("movl %%esp, %0" : "=r"(after));
    *drift = after - before;
    return r;
}

TEST(Win32AppCall, EitherConventionGetsItsArgumentsInOrderAndLeavesTheStackAsItWas)
{
    const intptr_t args[6] = {1, -2, 0x7fffffff, static_cast<intptr_t>(0x80000000u), 40000, 6};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        intptr_t expected = 7;
        for (int i = 0; i < c.count; i++)
            expected = expected * 31 + args[i];
        uintptr_t drift = 1;
        EXPECT_EQ(expected, call_and_measure(c, args, &drift));
        EXPECT_EQ(0u, drift);
        // Many calls in a row: a drift of even 4 bytes a call would walk
        // the stack away.
        for (int i = 0; i < 10000; i++)
            call_and_measure(c, args, &drift);
        EXPECT_EQ(0u, drift);
    }
}

// The library's own callback shapes through app_call, with the __stdcall
// function cast to the __cdecl type as an application's binding does.
int __stdcall stdcall_decode(const char *data, int length, void *user)
{
    *static_cast<int *>(user) += length + (data[0] == 'X' ? 1000 : 0);
    return 5;
}
void __stdcall stdcall_progress(int done, int total, void *user) { *static_cast<int *>(user) = done * 100 + total; }
int __cdecl cdecl_decode(const char *data, int length, void *user)
{
    *static_cast<int *>(user) += length + (data[0] == 'X' ? 1000 : 0);
    return 6;
}

TEST(Win32AppCall, TheLibrarysCallbackTypesTakeStdcallFunctions)
{
    typedef int(__cdecl * Decode)(const char *, int, void *);
    typedef void(__cdecl * Progress)(int, int, void *);
    int sum = 0;
    for (int i = 0; i < 1000; i++) {
        EXPECT_EQ(5, app_call(reinterpret_cast<Decode>(stdcall_decode), "X12", 3, static_cast<void *>(&sum)));
        EXPECT_EQ(6, app_call(static_cast<Decode>(cdecl_decode), "X12", 3, static_cast<void *>(&sum)));
    }
    EXPECT_EQ(2 * 1000 * 1003, sum);
    int progress = 0;
    app_call(reinterpret_cast<Progress>(stdcall_progress), 7, 9, static_cast<void *>(&progress));
    EXPECT_EQ(709, progress);
}

} // namespace
