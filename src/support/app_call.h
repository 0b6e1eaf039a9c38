// Calls into the application: app_call(fn, args...) calls the application's
// function fn through the OS layer's guard (plat_call_app), with each
// argument passed as the type fn declares. Every callback of the library is
// called so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace app_call_detail {

template <class T>
intptr_t to_word(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(value);
    else
        return static_cast<intptr_t>(value);
}

template <class T>
T from_word(intptr_t word)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(word);
    else
        return static_cast<T>(word);
}

template <class R, class... P>
struct Typed {
    template <size_t... I>
    static intptr_t invoke(R (*fn)(P...), const intptr_t *args, std::index_sequence<I...>)
    {
        if constexpr (std::is_void_v<R>) {
            fn(from_word<P>(args[I])...);
            return 0;
        } else {
            return to_word<R>(fn(from_word<P>(args[I])...));
        }
    }
    static intptr_t call(void (*raw)(), const intptr_t *args)
    {
        return invoke(reinterpret_cast<R (*)(P...)>(raw), args, std::index_sequence_for<P...>{});
    }
};

} // namespace app_call_detail

template <class R, class... P, class... A>
R app_call(R (*fn)(P...), A... args)
{
    static_assert(sizeof...(P) == sizeof...(A), "app_call: one argument per parameter");
    static_assert(sizeof...(P) <= 6, "app_call: at most six arguments");
    const intptr_t words[sizeof...(P) + 1] = {app_call_detail::to_word<P>(static_cast<P>(args))..., 0};
    intptr_t r = plat_call_app(reinterpret_cast<void (*)()>(fn), words, static_cast<int>(sizeof...(P)),
                               &app_call_detail::Typed<R, P...>::call);
    if constexpr (!std::is_void_v<R>)
        return app_call_detail::from_word<R>(r);
}
