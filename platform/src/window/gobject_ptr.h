/*
 * Deleters that let unique_ptr own one GObject reference or one g_free block; GObjectUnref skips
 * null, so an empty GObjectPtr releases nothing.
 */
#pragma once
// GObject references with one owner.

#include <memory>

#include <glib-object.h>

namespace quelvarn::platform {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};

template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

} // namespace quelvarn::platform
