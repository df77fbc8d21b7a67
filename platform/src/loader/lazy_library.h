#pragma once
// Forwarders for system libraries that only some work needs (the crypto library, libzip): the
// program calls the library's functions as declared by its headers, and platform defines them to open
// the library by its soname on the first call and go on into it. When the library or the function
// cannot be had, a forwarder returns its fallback, the library's own failure value.

#include <dlfcn.h>

namespace quelvarn::platform {

// A second dlopen of an open library only counts a reference, so each forwarder may ask on its own.
inline void* lazy_symbol(char const* soname, char const* name) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    return handle ? dlsym(handle, name) : nullptr;
}

} // namespace quelvarn::platform

// Defines `ret name params` to call the library's `name` with `args`, or to return `fallback`.
#define QUELVARN_FORWARD(soname, ret, name, params, args, fallback)                                                    \
    extern "C" ret name params {                                                                                       \
        static auto const real = reinterpret_cast<decltype(&name)>(::quelvarn::platform::lazy_symbol(soname, #name));  \
        return real ? real args : fallback;                                                                            \
    }
